/*
 * Turns exceptions and run summaries into the wording of the error boxes. The type name and the
 * message are drawn from an exception separately, and application_error_text() joins such parts
 * with the module and the address. The two full-stop rules are not interchangeable: they differ
 * for an empty message and for one ending in a character such as ")".
 */
#include "error_text.h"

#include "db/error.h"
#include "sync/run_summary.h"

#include <typeinfo>

#if defined(__GNUG__)
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#endif

namespace hcs::app {

QString program_title(const QString& program_file_name) {
    const qsizetype dot = program_file_name.indexOf(u'.');
    const QString name = dot < 0 ? program_file_name : program_file_name.left(dot);
    if (name.isEmpty())
        return name;
    // A first character outside the BMP is two code units; it stays whole.
    const qsizetype first = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    // "ActualizaHCS.exe" is cut at index 12 and becomes "Actualizahcs".
    return name.left(first) + name.mid(first).toLower();
}

namespace {

// A question or an exclamation already ends its sentence: a stop after it would be a second.
bool ends_sentence(const QString& message) {
    return message.endsWith(u'?') || message.endsWith(u'!');
}

} // namespace

QString with_full_stop(const QString& message) {
    // The empty test comes first because back() needs a character. ")" has code 41, below the 46
    // of ".", so it gets no stop.
    if (!message.isEmpty() && message.back().unicode() > u'.' && !ends_sentence(message))
        return message + u'.';
    return message;
}

QString ending_in_full_stop(const QString& message) {
    // An empty message comes back as a lone ".".
    return message.endsWith(u'.') || ends_sentence(message) ? message : message + u'.';
}

QString code_address_text(const void* address) {
    return QStringLiteral("%1")
        .arg(static_cast<qulonglong>(reinterpret_cast<quintptr>(address)), 16, 16, QChar(u'0'))
        .toUpper();
}

QString application_error_text(const QString& type_name, const QString& module, const void* address,
                               const QString& message) {
    // A single arg() call fills all four places in one pass, so a "%1" inside the message stays as
    // it is.
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
        .arg(type_name, module, code_address_text(address), ending_in_full_stop(message));
}

QString error_type_name(const std::exception& e) {
    // Through the reference, typeid gives the thrown object's own class, not std::exception.
    const char* raw = typeid(e).name();
    QString name;
#if defined(__GNUG__)
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free; if demangling fails, the raw
    // name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : raw);
#else
    name = QString::fromLatin1(raw); // MSVC: "class hcs::db::DbError"
    if (const qsizetype blank = name.lastIndexOf(u' '); blank >= 0)
        name = name.mid(blank + 1);
#endif
    if (const qsizetype scope = name.lastIndexOf(QStringLiteral("::")); scope >= 0)
        name = name.mid(scope + 2);
    return name;
}

QString error_message(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e))
        return own->message();
    return QString::fromUtf8(e.what());
}

QString run_end_text(const sync::RunSummary& summary) {
    if (summary.error.isEmpty())
        return sync::summary_message(summary);
    // No record was done, so the error stands alone; show_standard_error() adds its full stop.
    if (summary.done == 0)
        return summary.error;
    return with_full_stop(summary.error) + u'\n' + sync::summary_message(summary);
}

} // namespace hcs::app

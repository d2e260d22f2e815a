/*
 * Looks up a named section in the freetds.conf files, judges whether it has the server checked,
 * and writes a one-section file for a connection that has no such section. The lookup walks the
 * candidate files in order and stops at the first with the section's heading, filling gaps from
 * that same file's [global]. The fault check relies on the lookup having lower-cased the words it
 * compares. The writer works from the server settings alone and throws rather than write a value
 * that would read back differently. Nothing read is cached, so each lookup opens the files again.
 */
#include "freetds_conf.h"

#include "db_error.h"

#include <QFile>

namespace hcs::db {

namespace {

bool is(const QString& a, const char* b) {
    return a.compare(QLatin1StringView(b), Qt::CaseInsensitive) == 0;
}

// A value FreeTDS would read back as written: no comment sign, no bracket, no blank at an end.
bool writable(const QString& value) {
    static const QString bad = QStringLiteral(";#[]\n\r");
    for (const QChar c : value)
        if (bad.contains(c))
            return false;
    // Values are trimmed when read, so " db1" would come back as "db1".
    return value == value.trimmed();
}

} // namespace

// An unset or empty variable adds no entry. Whether a listed file exists is left to the reader,
// which skips what it cannot open.
QStringList freetds_conf_files() {
    QStringList files;
    if (const QString conf = qEnvironmentVariable("FREETDSCONF"); !conf.isEmpty())
        files << conf;
    if (const QString root = qEnvironmentVariable("FREETDS"); !root.isEmpty())
        files << root + QStringLiteral("/etc/freetds.conf");
    if (const QString home = freetds_home(); !home.isEmpty())
        files << home + QStringLiteral("/.freetds.conf");
    files << QStringLiteral("/etc/freetds/freetds.conf");
    return files;
}

std::optional<FreeTdsSection> freetds_section(const QString& section) {
    for (const QString& name : freetds_conf_files()) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QString current;
        // Gathered side by side and merged after the last line, since [global] may stand below the
        // section it completes.
        FreeTdsSection global, found;
        bool holds = false;
        // Read as FreeTDS reads it: a line opening with '[' names a section up to the first ']'
        // (what follows is ignored, blanks inside are kept); ';' or '#' opens a comment line and
        // ends a value; the blanks of a key fold into one.
        for (const QByteArray& raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(u'[')) {
                const qsizetype close = line.indexOf(u']');
                current = close < 0 ? line.mid(1) : line.mid(1, close - 1);
                // The heading alone makes this file the one that counts, even with no keys under
                // it. A heading that comes twice adds to the same section, its later values
                // replacing earlier ones.
                holds = holds || current.compare(section, Qt::CaseInsensitive) == 0;
                continue;
            }
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0 || line.startsWith(u';') || line.startsWith(u'#'))
                continue;
            FreeTdsSection* into = nullptr;
            // A lookup of "global" itself lands here too; its values reach the result through the
            // merge below.
            if (is(current, "global"))
                into = &global;
            else if (current.compare(section, Qt::CaseInsensitive) == 0)
                into = &found;
            if (into == nullptr)
                continue;
            const QString key = line.left(eq).simplified().toLower();
            QString value = line.mid(eq + 1);
            // Cut first, trim after: " db1 ; main" is cut at index 5 to " db1 ", and only the
            // later trim gives "db1".
            for (qsizetype i = 0; i < value.size(); ++i)
                if (value[i] == u';' || value[i] == u'#') {
                    value.truncate(i);
                    break;
                }
            value = value.trimmed();
            if (key == u"ca file")
                into->ca_file = value;
            else if (key == u"host")
                into->host = value;
            else if (key == u"port")
                into->port = value.toInt();
            else if (key == u"encryption")
                into->encryption = value.toLower();
            else if (key == u"check certificate hostname")
                into->check_hostname = value.toLower();
        }
        // A file without the heading is left whole, so its [global] never fills a section found in
        // a later file.
        if (!holds)
            continue;
        found.file = name;
        // An empty value counts as not given: "ca file =" in the section takes [global]'s.
        if (found.ca_file.isEmpty())
            found.ca_file = global.ca_file;
        if (found.host.isEmpty())
            found.host = global.host;
        // toInt() gives 0 for text that is no number, so such a port also falls back to
        // [global]'s.
        if (found.port == 0)
            found.port = global.port;
        if (found.encryption.isEmpty())
            found.encryption = global.encryption;
        if (found.check_hostname.isEmpty())
            found.check_hostname = global.check_hostname;
        return found;
    }
    return std::nullopt;
}

// Returns the first fault found, in the order CA, name check, encryption. Expects a merged
// section, so that a CA given only in [global] counts.
QString freetds_section_fault(const FreeTdsSection& s) {
    if (s.ca_file.isEmpty())
        return QStringLiteral("the section gives no \"ca file\", so the server's certificate "
                              "would not be checked");
    // FreeTDS checks the name unless told not to; any of its words for "no" turns it off.
    if (!s.check_hostname.isEmpty() && s.check_hostname != u"yes" && s.check_hostname != u"true" &&
        s.check_hostname != u"on" && s.check_hostname != u"1")
        return QStringLiteral("the section sets \"check certificate hostname = %1\", so a "
                              "certificate for any name would be taken")
            .arg(s.check_hostname);
    if (!s.encryption.isEmpty() && s.encryption != u"require" && s.encryption != u"required" &&
        s.encryption != u"strict")
        return QStringLiteral("the section sets \"encryption = %1\", which leaves the link "
                              "unencrypted or unchecked")
            .arg(s.encryption);
    return {};
}

QByteArray private_freetds_conf(const QString& name, const ProductionServer& server) {
    // Indexed by the numeric value of the encryption setting, so the entries must keep the order
    // of its enumerators.
    static constexpr const char* kEncryption[] = {"off", "request", "require", "require"};
    const bool verified = server.encryption == Encryption::Require;
    const QString ca = server.ca_file.isEmpty() ? QStringLiteral("system") : server.ca_file;
    // A '#' would end the value early: "db#1" would be read back as "db".
    for (const auto& [key, value] : {std::pair{"server", server.server}, {"ca_file", ca}})
        if (!writable(value))
            throw SettingsError(QStringLiteral("[production] %1 holds a ';', '#', a bracket or "
                                               "a blank at an end, which FreeTDS cannot read")
                                    .arg(QLatin1StringView(key)));
    // The four texts go in by one arg() call, so a "%3" inside the host is not taken for a
    // placeholder.
    QString text = QStringLiteral("[global]\n[%1]\n\thost = %2\n\tport = %3\n\tencryption = %4\n")
                       .arg(name, server.server, QString::number(server.port),
                            QLatin1StringView(kEncryption[static_cast<int>(server.encryption)]));
    if (verified)
        text += QStringLiteral("\tca file = %1\n\tcheck certificate hostname = yes\n").arg(ca);
    return text.toUtf8();
}

} // namespace hcs::db

#pragma once

#include <QString>
#include <exception>

namespace hcs::sync {
struct RunSummary;
}

// The texts of the program's error boxes. Pure functions, so that the rules can be checked
// without showing anything.

namespace hcs::app {

// The program's name as the standard error box shows it in its title: `program_file_name`
// (a file name without folders, e.g. "actualiza_hcs" or "ActualizaHCS.exe") up to its first
// full stop, the first character unchanged and every later letter in lower case.
QString program_title(const QString& program_file_name);

// `message` with a full stop appended when it is not empty and the code of its last
// character is greater than that of '.': after a letter or a digit, not after "." or ")", nor
// after "?" or "!", which end a sentence already ("did you mean `tls`?").
QString with_full_stop(const QString& message);

// `message` followed by a full stop unless it already ends with one (the "Application Error"
// box's rule: a message ending in ")" gets one too; one ending in "?" or "!" does not).
QString ending_in_full_stop(const QString& message);

// The text of the "Application Error" box: the line
// "Exception <type_name> in module <module> at <address>." and, on the next line, `message`
// ending in a full stop.
QString application_error_text(const QString& type_name, const QString& module, const void* address,
                               const QString& message);

// A code address as the "Application Error" box writes it: 16 upper-case hexadecimal digits.
QString code_address_text(const void* address);

// The unqualified class name of the error `e` (e.g. "DbError", "SettingsError").
QString error_type_name(const std::exception& e);

// The message that the boxes show for `e`: the message of the program's own errors
// (hcs::Error and its kinds), what() (UTF-8) for any other error.
QString error_message(const std::exception& e);

// The standard error box's message for an automatic run that was not clean: the summary of a
// run that reached its end; the error of one that ended before its first record; the error,
// with a full stop, followed by the summary of what was done before it otherwise.
QString run_end_text(const sync::RunSummary& summary);

} // namespace hcs::app

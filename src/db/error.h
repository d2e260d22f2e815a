#pragma once

#include <QString>
#include <stdexcept>

namespace hcs {

// The base of every error the program raises itself. Its message is a text a person may be
// shown as it is, in an error box: it never holds a password or a connection string. what()
// is the same text in UTF-8.
//
// The kinds below it, so that a handler catches only what it means:
// - db::DbError: a database failure (a client library's message, or the database layer's own
//   text for a query object misused, such as the closed-dataset error).
// - db::SettingsError: the settings file is missing, unreadable, unsafe or incomplete.
// - sync::RunError: a check of the program's own ended the run (a batch number or a record
//   number that is not a whole number, a stage code that is not in the stage table).
//
// Language of the texts the program writes itself: what the sync and app layers write for the
// user of a run (RunError texts, the end-of-run summary, the progress lines of the re-run, the
// log rows' descriptions) is in Spanish, the language of the production and stock data; what
// the database layer writes (DbError texts of its own, SettingsError texts) is in English, as
// the client libraries' messages that pass through it unchanged are.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const noexcept { return message_; }

private:
    QString message_;
};

} // namespace hcs

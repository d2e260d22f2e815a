#pragma once

#include <QString>
#include <stdexcept>

namespace hcs {

// The base of every error the program raises itself. Its message is a text a person may be
// shown as it is, in an error box: it never holds a password or a connection string. what()
// is the same text in UTF-8.
//
// Every error says what failed (its kind) and, once a run's start has named it, the part of the
// start it arose in (its phase). A handler decides by those, never by the class: a record's
// handling ends the record for an error that is the record's alone (ends_record()) and lets
// every other pass, to end the run; the run reads the phase for what the error kept from
// starting. The classes below are the kinds' names, for the catch clauses of the layer that
// raises them and for the "Application Error" box, which names the class:
// - db::DbError (Kind::Statement): a database failure (a client library's message, or the
//   database layer's own text for a query object misused, such as the closed-dataset error).
// - db::SettingsError (Kind::Settings): the settings file is missing, unreadable, unsafe or
//   incomplete.
// - sync::RunError (Kind::Input): a check of the program's own ended the run or the record (a
//   batch number or a record number that is not a whole number, a stage code that is not in
//   the stage table, another copy holding the run lock too long).
// - sync::JournalError (Kind::Journal): the run journal cannot be written or used.
// - sync::RunStopped (Kind::Stopped): a stop was asked for; the run ends between records.
//
// Language of the texts the program writes itself: what the sync and app layers write for the
// user of a run (RunError texts, the end-of-run summary, the progress lines of the re-run, the
// log rows' descriptions) is in Spanish, the language of the production and stock data; what
// the database layer writes (DbError texts of its own, SettingsError texts) is in English, as
// the client libraries' messages that pass through it unchanged are.
class Error : public std::runtime_error {
public:
    enum class Kind {
        Statement, // a statement failed, or a query object was asked what it cannot serve
        Settings,  // the settings cannot be read or used
        Input,     // a value the program checks itself was refused
        Journal,   // the run journal cannot be written or used
        Stopped,   // a stop was asked for
        Other,     // an error of a library, not the program's own (what() as it came)
    };
    // The part of a run's start an error arose in: what it kept from starting, or the argument
    // it refused. None once the run has reached its records, and outside a run.
    enum class Phase {
        None,
        Batch,      // the batch number was refused
        Stage,      // the stage code was refused
        Production, // reading the daily batches, the stage's volume or the record list
        Lock,       // taking the run lock (another copy held it too long)
        Stock,      // the stock server failed while the run lock was taken
        Journal,    // opening the run journal, or using it before the run's first write
    };

    explicit Error(const QString& message, Kind kind = Kind::Statement, Phase phase = Phase::None)
        : std::runtime_error(message.toStdString()), message_(message), kind_(kind), phase_(phase) {
    }
    const QString& message() const noexcept { return message_; }
    Kind kind() const noexcept { return kind_; }
    Phase phase() const noexcept { return phase_; }
    // Names the phase of an error that has none yet: the innermost phase that names one holds.
    void arose_in(Phase phase) noexcept {
        if (phase_ == Phase::None)
            phase_ = phase;
    }
    // Whether the failure is the record's alone, so that a record's handling ends the record (not
    // updated) and the run goes on: a statement that failed, or a value of the record a
    // statement cannot take. A journal fault, a stop or a settings fault ends the run.
    bool ends_record() const noexcept { return kind_ == Kind::Statement || kind_ == Kind::Input; }

private:
    QString message_;
    Kind kind_;
    Phase phase_;
};

} // namespace hcs

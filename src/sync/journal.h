#pragma once

#include "record_update.h"
#include "text_binding.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

class QFile;

namespace hcs::sync {

// A fault of the run journal: it cannot be written, or the one found cannot be used. Not a
// db::Error, so that no per-record handling takes it for a failed statement: it ends the run.
// `before_start` is true when nothing was written by the run yet.
class JournalError : public std::runtime_error {
public:
    JournalError(const QString& message, bool before_start)
        : std::runtime_error(message.toStdString()), message_(message),
          before_start_(before_start) {}
    const QString& message() const noexcept { return message_; }
    bool before_start() const noexcept { return before_start_; }

private:
    QString message_;
    bool before_start_;
};

// The run journal: one file per stock server, database, kind of run, batch and stage, in the
// user's state folder (folder()), so that a run that was interrupted (killed, stopped, the
// machine restarted, the connection lost for good) and is started again finishes the run
// instead of repeating it: a record the interrupted run finished is not written or logged
// again, and a record it had begun is checked on the stock server and finished as needed.
//
// One line of JSON per entry, appended before the run goes on: a header naming the run; before
// a record's first write, what the run decided (the statement, the new status, the log row's
// text) and the before image of every row the write changes (table, stored text, activo,
// estado), or the values of its insert, flushed to disk (fsync) before that write is sent;
// after its log row, that the record is finished and whether the log row was written, flushed
// to disk with the next entry; at a clean end, that the run is complete. A complete journal is
// renamed to NAME.TIME.done and removed after `keep_days` days; a later run of the same batch and
// stage then starts anew, as any run did before journals.
//
// Opened under the run lock, after it was taken, so that two copies never work from one journal.
class RunJournal {
public:
    enum class Kind { Automatic, Rerun };

    // Opens the journal of this run: continues an unfinished one (saying so on stderr), or
    // starts a new one. `fresh` sets an unfinished or unusable one aside first (renamed to
    // NAME.TIME.set-aside). Removes complete journals older than `keep_days` days. Throws
    // JournalError (before_start) when the folder or the file cannot be written, or when the
    // journal found cannot be read, is damaged or belongs to another run.
    static std::unique_ptr<RunJournal> open(const QString& stock_address, Kind kind, qint64 batch,
                                            const QString& stage, bool fresh, int keep_days);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // The folder of the journals: $XDG_STATE_HOME/actualiza_hcs, else
    // ~/.local/state/actualiza_hcs; on Windows actualiza_hcs in the user's local application
    // data folder.
    static QString folder();
    const QString& path() const noexcept { return path_; }

    // The per-record hooks of update_record, in the order it calls them.
    //
    // First, for every record: when the interrupted run finished it, its outcome without a
    // statement; when it had begun it, the record finished as needed (its write done again or
    // checked, its log row looked for and written when missing) and its outcome; otherwise
    // nothing, and the record goes its normal way. Throws db::Error where a check fails.
    std::optional<RecordOutcome> begin_record(RunContext& q, TextBinding& binding,
                                              const RecordNumber& nhc, FoundBy& found);
    // Before a step's update of `table` (its lookup read already): reads the before image and
    // journals the decision.
    void before_update(RunContext& q, cascade::Table table, bool as_text, const RecordNumber& nhc,
                       qint64 code, const QString& estado, const QString& log_text);
    // Before the insert fallback's insert, with the values it writes.
    void before_insert(cascade::Table table, const QString& nhc, const QString& caja,
                       const QString& fecha_hora, qint64 code, const QString& estado,
                       const QString& log_text);
    // After the log row of the record journaled last: whether it was written.
    void after_log(bool logged);

    // The end of the run: marks the journal complete when `clean` (every record updated and
    // logged); otherwise leaves it for a retry to finish.
    void finish(bool clean);

    // Records this run took over from the interrupted one: finished there, or finished here.
    int resumed() const noexcept { return resumed_; }

private:
    struct Entry; // what the journal holds of one record
    explicit RunJournal(QString path);
    void append(const QByteArray& line, bool before_start, bool durable = true);
    std::optional<RecordOutcome> finish_begun(RunContext& q, TextBinding& binding,
                                              const QString& key, Entry& e, FoundBy& found);

    QString path_;
    std::unique_ptr<QFile> file_; // open for appending; made at the first entry after the header
    QByteArray header_;           // the header of a journal not made yet
    QHash<QString, int> seen_;    // occurrences of each record number so far
    QHash<QString, std::shared_ptr<Entry>> entries_; // by record number and occurrence
    QString current_;                                // the key of the record being processed
    int position_ = 0;                               // records begun so far, from 1
    int from_ = 0; // the first record the interrupted run did not finish, from 1
    bool continued_ = false;
    int resumed_ = 0;
};

// Sets q.journal for the lifetime of the object.
class JournalInUse {
public:
    JournalInUse(RunContext& q, RunJournal& j) : q_(q) { q_.journal = &j; }
    ~JournalInUse() { q_.journal = nullptr; }
    JournalInUse(const JournalInUse&) = delete;
    JournalInUse& operator=(const JournalInUse&) = delete;

private:
    RunContext& q_;
};

} // namespace hcs::sync

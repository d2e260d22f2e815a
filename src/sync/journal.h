#pragma once

#include "cascade.h"
#include "numbers.h"
#include "run_context.h"
#include "run_error.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace hcs::sync {

class JournalFile;
class JournalFolder;

// A fault of the run journal: it cannot be written, or the one found cannot be used
// (Kind::Journal: no record's handling takes it for a failed statement; it ends the run).
// `before_start`: nothing was written by the run yet, so the error kept the run from starting
// (Phase::Journal).
class JournalError : public Error {
public:
    JournalError(const QString& message, bool before_start)
        : Error(message, Kind::Journal, before_start ? Phase::Journal : Phase::None) {}
};

// What a run decided for a record, journaled before the record's first write: which way the
// change goes, and what tells its own rows from every other afterwards (the largest ids the
// tables had before it wrote).
struct BegunRecord : cascade::Way {
    qint64 rows_before = 0; // the largest `id` of `table` before the write; 0: none
    qint64 logs_before = 0; // the largest `id` of logs before the write; 0: none
};

// What the journal holds of a record at its turn.
struct JournaledRecord {
    enum class State {
        New,      // nothing: the record goes its normal way
        Begun,    // its write may or may not have reached the server, nor its log row
        Unlogged, // written; its log row could not be written, or may not have been
        Finished, // written and logged
    };
    State state = State::New;
    BegunRecord begun; // all but New
};

// The run journal: one file per stock server, kind of run, batch list and stage, in the user's
// state folder (folder()), so that a run that was interrupted (killed, stopped, the machine
// restarted, the connection lost for good) and is started again finishes the run instead of
// repeating it: a record the interrupted run finished is not written or logged again, and one
// it had begun is checked on the stock server by ids that only its own write can have, and
// finished as needed.
//
// The journal informs, never commands: it says which records of the batch were finished or
// begun, and how a begun one was to be told apart; what a record's change is, the run decides
// again from the servers and the stage. An entry that names a record that is not at its place
// in the batch's list, a table or step the cascade does not have, or anything else, makes the
// journal unusable.
//
// One line of JSON per entry (entry_line and the reader in journal.cpp are their only home): a
// header naming the run, written to a temporary file, flushed and renamed into place, so that
// no journal exists without it; a BegunRecord flushed to disk before the record's first write;
// after its log row, that the record is finished and whether the log row was written, handed
// to the system with the next entry. A complete journal is renamed to NAME.TIME.done
// (complete()) and removed after `keep_days` days; a later run of the same batch and stage then
// starts anew.
//
// Opened under the run lock, so that two copies never work from one journal.
class RunJournal {
public:
    enum class Kind { Automatic, Rerun };
    // Which run a journal is of: the automatic run has one batch, a press of the re-run button
    // the batch list it ran.
    struct Identity {
        QString stock_address;
        Kind kind = Kind::Automatic;
        QStringList batches; // batch numbers as digits
        QString stage;
    };

    // The complete journals of `id` there are now. Taken before the run lock is waited for,
    // and handed to open(), which then tells a journal that the copy holding the lock completed
    // meanwhile from older ones.
    static QStringList completed(const Identity& id);

    // Opens the journal of this run: continues an unfinished one (saying so on stderr), or
    // starts a new one, made at the run's first write. `fresh` sets an unfinished or unusable
    // one aside first (renamed to NAME.TIME.set-aside). Removes complete journals older than
    // `keep_days` days. Throws JournalError (before_start) when the folder or the file cannot
    // be written or trusted, or when the journal found cannot be read, is damaged or belongs
    // to another run. With `read_only` (a dry run) it changes nothing on disk and writes
    // nothing; with `fresh` as well, it takes nothing over from an unfinished or unusable one,
    // as the fresh run would, and leaves it where it is. A refusal names `fresh_option` as the
    // way to set the journal aside (none when "").
    static std::unique_ptr<RunJournal> open(const Identity& id, bool fresh, int keep_days,
                                            const QStringList& completed_before,
                                            bool read_only = false,
                                            const QString& fresh_option = {});
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // The folder of the journals: $XDG_STATE_HOME/actualiza_hcs, else
    // ~/.local/state/actualiza_hcs; on Windows actualiza_hcs in the user's local application
    // data folder.
    static QString folder();
    const QString& path() const noexcept { return path_; }

    // True when no unfinished journal was found and a complete one appeared since
    // completed(): the copy this one waited for has just completed the same run.
    bool completed_meanwhile() const noexcept { return completed_meanwhile_; }

    // At the first record of each batch of the run (its number as digits), with its whole list:
    // checks every entry of the batch against the list (throws JournalError when one names a record
    // that is not at its place there).
    void begin_batch(const QString& batch, const std::vector<RecordNumber>& records);
    // First, for every record: what the journal holds of it. Throws JournalError when the
    // journal's file was removed while the run went on.
    JournaledRecord begin_record(const RecordNumber& nhc);
    // Before the first write of the record begun last.
    void before_write(const BegunRecord& w);
    // After the log row of the record begun last: whether it was written.
    void after_log(bool logged);

    // A chunk of records (sync/batch_engine.h), journaled once: the records from the next one
    // not begun, in the list's order, each with a number that no other record of the chunk has.
    // Whether the journal holds anything of a record not begun yet whose number no record between
    // it and the next one has: such a record goes on its own, through begin_record.
    bool holds(const RecordNumber& nhc) const;
    // A record of a chunk that writes, as before_chunk takes it.
    struct ChunkWrite {
        RecordNumber nhc;
        int ahead = 0; // its place after the next record not begun (0: that one)
        BegunRecord begun;
    };
    // Before the chunk's transaction commits: every record of it that writes, as before_write
    // journals one, flushed to disk together. Should the commit not be known to have happened, each
    // of them is then begun here as a record of an interrupted run is (begin_record gives its
    // entry, not counted as resumed).
    void before_chunk(const std::vector<ChunkWrite>& writes);
    // Once the chunk is done (committed, or planned by a dry run): its `records`, all of them in
    // their order, are taken as begun and finished, and those of before_chunk as finished and
    // logged, handed to the system without a wait for the disk (as after_log does).
    void after_chunk(const std::vector<RecordNumber>& records);

    // Marks the journal complete, once nothing of the run can still be lost: a later run of
    // the same batch and stage starts anew. Nothing when no record was written.
    void complete();

    // Records this run took over from the interrupted one: finished there, or finished here.
    int resumed() const noexcept { return resumed_; }

private:
    struct Entry {
        int line = 0; // in the file, from 1
        int position = 0;
        BegunRecord begun;
        bool finished = false;
        bool logged = false;
        bool this_run = false; // journaled by this run, for a chunk (before_chunk)
    };
    RunJournal() = default;
    void append(const QByteArray& line, bool durable);

    // The jobs of open(), in its order. The folder: this user's, or the other one that holds
    // the unfinished journal of the run (not for a fresh run); sets path_.
    void open_folder(bool fresh);
    // Removes the complete journals older than `keep_days` days.
    void expire(int keep_days) const;
    // The journal's whole lines (`valid`: their bytes; a torn last line is left out); nullopt
    // when there is none, or when it cannot be read (then as unusable()).
    std::optional<QList<QByteArray>> read_lines(bool fresh, qsizetype& valid);
    // Checks the lines against the run and takes their entries (`finished`: records finished);
    // the first fault found, "" when none.
    QString check(const QList<QByteArray>& lines, const Identity& id, int& finished);
    QString take_entry(const QJsonObject& o, int line, const Identity& id, int& finished);
    // A journal found that cannot be continued (`fault`), or that a fresh run does not
    // continue: refused unless `fresh`, else set aside (a dry run only says it would).
    void unusable(const QString& fault, bool fresh);
    // Continues the interrupted run: appends after the `valid` bytes, from the first record
    // of each batch not finished.
    void continue_from(qsizetype valid, int finished);
    // A new journal, made at the run's first write.
    void start_new(const Identity& id, bool fresh, const QStringList& completed_before);

    std::unique_ptr<JournalFolder> folder_;
    std::unique_ptr<JournalFile> file_; // made at the first entry after the header
    QString name_;
    QString path_;
    QByteArray header_; // the header of a journal not made yet
    bool read_only_ = false;
    QString fresh_option_;          // named by a refusal (open())
    bool wrote_ = false;            // this run wrote to the file
    QString batch_;                 // the batch in hand
    QHash<QString, int> seen_;      // occurrences of each record number so far, per batch
    QHash<QString, Entry> entries_; // by batch, occurrence and record number
    QString current_;               // the key of the record in hand
    int position_ = 0;              // records begun so far in the batch, from 1
    QHash<QString, int> from_;      // per batch: the first record not finished, from 1
    bool continued_ = false;
    bool completed_meanwhile_ = false;
    int resumed_ = 0;
};

// Sets the journal a run's records use for the lifetime of the object.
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

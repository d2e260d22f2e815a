/*
 * Keeps a line-by-line account on disk of the changes a run makes, so that a run cut short can be
 * continued without repeating them. Opening reads an unfinished journal of the same run, checks
 * every line and loads the entries, or prepares a header for a new one. Then each batch is begun,
 * and its records pass in list order, singly (begin_record, before_write, after_log) or by chunk
 * (before_chunk, after_chunk). Both ways move the same counters, position_ and seen_, by which an
 * entry finds its record again. Completing renames the file, so that the next run starts anew.
 */
#include "journal.h"

#include "journal_file.h"
#include "kill_point.h"
#include "log/printable.h"
#include "log/timestamp.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace hcs::sync {

namespace {

// Part of the header, and so of the hash in the file's name: with another number here, a journal
// left by the earlier format is no longer found under the name looked for.
constexpr int kFormat = 2;
constexpr const char* kDatabase = "Norvelo";
constexpr const char* kSuffix = ".journal";
constexpr const char* kDoneSuffix = ".done";
constexpr const char* kSetAsideSuffix = ".set-aside";

// The keys of the journal's lines.
constexpr const char* kKeyJournal = "journal"; // header: the format
constexpr const char* kKeyServer = "server";
constexpr const char* kKeyDatabase = "database";
constexpr const char* kKeyKind = "kind";
constexpr const char* kKeyBatch = "batch"; // header: the batches, joined by commas
constexpr const char* kKeyStage = "stage";
constexpr const char* kKeyStarted = "started";
constexpr const char* kKeyRecord = "record"; // a record begun: its number
constexpr const char* kKeyDone = "done";     // a record finished: its number
constexpr const char* kKeyOccurrence = "n";  // which occurrence of the number in the list
constexpr const char* kKeyPosition = "at";   // the record's place in the batch's list, from 1
constexpr const char* kKeyOp = "op";         // "update" or "insert"
constexpr const char* kKeyStep = "step";
constexpr const char* kKeyTable = "table";
constexpr const char* kKeyFormer = "former";
constexpr const char* kKeyRowsBefore = "rows_before";
constexpr const char* kKeyLogsBefore = "logs_before";
constexpr const char* kKeyLogged = "logged";
constexpr const char* kOpUpdate = "update";
constexpr const char* kOpInsert = "insert";

QString key_of(const char* k) {
    return QString::fromLatin1(k);
}

QString stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
}

const char* kind_name(RunJournal::Kind k) {
    return k == RunJournal::Kind::Automatic ? "automatic" : "rerun";
}

// The key of entries_. begin_batch(), before_write() and after_log() split it again at the
// newlines, so neither the batch nor the number may hold one. The second 345 of batch 12 has the
// parts 12, 2 and 345.
QString record_key(const QString& batch, int occurrence, const QString& nhc) {
    return batch + u'\n' + QString::number(occurrence) + u'\n' + nhc;
}

// Compact JSON escapes a newline inside a string, so an entry takes exactly one line, which is
// what read_lines() relies on when it splits the file and drops a torn end.
QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Leaves out the start time, which start_new() adds to the written line only: the hash in the name
// and the comparison in check() must come out the same at each start of the same run.
QJsonObject header_of(const RunJournal::Identity& id) {
    return {{key_of(kKeyJournal), kFormat},
            {key_of(kKeyServer), id.stock_address},
            {key_of(kKeyDatabase), QString::fromLatin1(kDatabase)},
            {key_of(kKeyKind), QString::fromLatin1(kind_name(id.kind))},
            {key_of(kKeyBatch), id.batches.join(u',')},
            {key_of(kKeyStage), id.stage}};
}

// The file's name without its suffix: the kind, the first batch, the stage and a hash of the
// whole header, so that another server, batch list or stage never shares it.
QString base_name(const RunJournal::Identity& id) {
    // A QJsonObject keeps its keys sorted, so equal identities give equal bytes and the same hash.
    // Sixteen hex digits keep 64 bits of it.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(compact(header_of(id)), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
    return QStringLiteral("%1-%2-%3-%4")
        .arg(QString::fromLatin1(kind_name(id.kind)), id.batches.value(0), id.stage, hash);
}

// `fresh_option` names how the operator sets the journal aside ("" when there is none).
[[noreturn]] void refuse(const QString& path, const QString& why, const QString& fresh_option,
                         bool before_start = true) {
    if (fresh_option.isEmpty())
        throw JournalError(
            QStringLiteral("El diario de ejecución %1 no se puede usar: %2; no se ha cambiado nada")
                .arg(path, why),
            before_start);
    throw JournalError(
        QStringLiteral("El diario de ejecución %1 no se puede usar: %2. Si no debe continuarse, "
                       "arranque el programa con %3, que lo deja a un lado (renombrado a "
                       "*%4) y empieza de nuevo; no se ha cambiado nada")
            .arg(path, why, fresh_option, QString::fromLatin1(kSetAsideSuffix)),
        before_start);
}

// Its text says that nothing has been changed and it passes before_start as true, so call it only
// while this run has written nothing; append() tests wrote_ for that.
[[noreturn]] void unwritable(const QString& path, const QString& why) {
    throw JournalError(QStringLiteral("No se puede escribir el diario de ejecución %1: %2; no se "
                                      "ha cambiado nada")
                           .arg(path, why),
                       true);
}

// The one entry line of a record begun, and the one of a record finished.
QByteArray begun_line(const QString& batch, const QString& nhc, int occurrence, int position,
                      const BegunRecord& w) {
    // The counts go as doubles, which hold whole numbers exactly up to 2^53, the same limit
    // whole() sets when they are read back.
    QJsonObject o{{key_of(kKeyRecord), nhc},
                  {key_of(kKeyOccurrence), occurrence},
                  {key_of(kKeyPosition), position},
                  {key_of(kKeyBatch), batch},
                  {key_of(kKeyOp), QString::fromLatin1(w.insert ? kOpInsert : kOpUpdate)},
                  {key_of(kKeyTable), QString::fromLatin1(cascade::table_sql(w.table).name)},
                  {key_of(kKeyRowsBefore), static_cast<double>(w.rows_before)},
                  {key_of(kKeyLogsBefore), static_cast<double>(w.logs_before)}};
    // An insert has no step and no former status; parse_begun() refuses an insert that carries
    // either key.
    if (!w.insert) {
        o.insert(key_of(kKeyStep), w.step);
        o.insert(key_of(kKeyFormer), w.former);
    }
    return compact(o);
}

QByteArray done_line(const QString& batch, const QString& nhc, int occurrence, bool logged) {
    return compact(QJsonObject{{key_of(kKeyDone), nhc},
                               {key_of(kKeyOccurrence), occurrence},
                               {key_of(kKeyBatch), batch},
                               {key_of(kKeyLogged), logged}});
}

// A whole number of the JSON, at least `least`; nullopt otherwise.
std::optional<qint64> whole(const QJsonValue& v, qint64 least) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The range is tested before the cast, which is undefined for a double that qint64 cannot
    // hold. Above 2^53 neighbouring whole numbers share one double. A 3.5 becomes 3 in the cast,
    // differs from itself and is refused; 3.0 passes.
    if (d < static_cast<double>(least) || d > 9007199254740992.0 ||
        d != static_cast<double>(static_cast<qint64>(d)))
        return std::nullopt;
    return static_cast<qint64>(d);
}

// Finds unknown keys, not absent ones: the callers notice a key that is absent by the value they
// read for it.
bool has_only(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* k : keys)
            known = known || it.key() == QLatin1StringView(k);
        if (!known)
            return false;
    }
    return true;
}

// A begun entry as the run wrote it, or the fault that makes it none.
QString parse_begun(const QJsonObject& o, const RunJournal::Identity& id, QString& batch,
                    QString& nhc, int& occurrence, int& position, BegunRecord& w) {
    const QString bad = QStringLiteral("no es una entrada de este programa");
    if (!has_only(o, {kKeyRecord, kKeyOccurrence, kKeyPosition, kKeyBatch, kKeyOp, kKeyTable,
                      kKeyRowsBefore, kKeyLogsBefore, kKeyStep, kKeyFormer}))
        return bad;
    // An absent key, or one that is no string, reads as an empty string here: an empty number is
    // refused below, and the batch has to be one of the run's own.
    nhc = o.value(key_of(kKeyRecord)).toString();
    batch = o.value(key_of(kKeyBatch)).toString();
    const auto n = whole(o.value(key_of(kKeyOccurrence)), 1);
    const auto at = whole(o.value(key_of(kKeyPosition)), 1);
    const auto rows = whole(o.value(key_of(kKeyRowsBefore)), 0);
    const auto logs = whole(o.value(key_of(kKeyLogsBefore)), 0);
    // The INT_MAX limits come before the casts to int below; the row counts stay 64 bits wide and
    // need none.
    if (nhc.isEmpty() || !n || !at || !rows || !logs || *n > INT_MAX || *at > INT_MAX)
        return bad;
    if (!id.batches.contains(batch))
        return QStringLiteral("nombra el lote \"%1\", que no es de esta ejecución").arg(batch);
    occurrence = static_cast<int>(*n);
    position = static_cast<int>(*at);
    w.rows_before = *rows;
    w.logs_before = *logs;
    const QString table = o.value(key_of(kKeyTable)).toString();
    if (table == QLatin1StringView(cascade::table_sql(cascade::Table::Act).name))
        w.table = cascade::Table::Act;
    else if (table == QLatin1StringView(cascade::table_sql(cascade::Table::Pasv).name))
        w.table = cascade::Table::Pasv;
    else
        return QStringLiteral("nombra la tabla \"%1\", que el programa no escribe").arg(table);
    const QString op = o.value(key_of(kKeyOp)).toString();
    if (op == QLatin1StringView(kOpInsert)) {
        // The insert fallback belongs to the automatic run, so an insert in the journal of a
        // re-run is a fault.
        if (id.kind != RunJournal::Kind::Automatic || o.contains(key_of(kKeyStep)) ||
            o.contains(key_of(kKeyFormer)))
            return bad;
        w.insert = true;
        return {};
    }
    // The former status may be empty but has to be there as a string, since the step's log row may
    // name it.
    if (op != QLatin1StringView(kOpUpdate) || !o.value(key_of(kKeyFormer)).isString())
        return bad;
    const auto step = whole(o.value(key_of(kKeyStep)), 1);
    // The step's upper bound is tested before it indexes kSteps, which counts from 0. The step
    // must also belong to the table named: step 2 with the Act table is refused, because that step
    // updates Pasv.
    if (!step || *step > static_cast<qint64>(std::size(cascade::kSteps)) ||
        cascade::kSteps[*step - 1].table != w.table)
        return QStringLiteral("nombra un paso de la cascada que no actualiza %1").arg(table);
    w.step = static_cast<int>(*step);
    w.former = o.value(key_of(kKeyFormer)).toString();
    return {};
}

} // namespace

QString RunJournal::folder() {
    return journal_folder();
}

RunJournal::~RunJournal() = default;

// Taken by the caller before open() and handed to it as completed_before, so that start_new() can
// tell which journals were completed in between. A folder that cannot be opened gives an empty
// list here; open() tries it again and reports the reason.
QStringList RunJournal::completed(const Identity& id) {
    QString why;
    const std::unique_ptr<JournalFolder> dir = JournalFolder::open(folder(), why);
    if (!dir)
        return {};
    const QString prefix = base_name(id) + u'.';
    QStringList out;
    for (const QString& name : dir->names(QString::fromLatin1(kDoneSuffix)))
        if (name.startsWith(prefix))
            out << name;
    return out;
}

// The one way to the file for all entries. With `durable` the line has to be on disk before the
// caller goes on, as a line begun must be before its change is sent. A read-only plan leaves here
// at once, so the callers need not ask.
void RunJournal::append(const QByteArray& line, bool durable) {
    if (read_only_)
        return;
    QString why;
    if (!file_) {
        // Made at the first record that writes, so that a batch with nothing to change leaves
        // no journal behind; its header and first entry arrive together.
        file_ = JournalFile::create(*folder_, name_, header_ + line, why);
        kill_point("journal_made");
        if (!file_)
            unwritable(path_, why);
        header_.clear();
        wrote_ = true;
        return;
    }
    why = file_->write(line, durable);
    if (!why.isEmpty()) {
        // The file can be open with nothing written yet by this run, when it continues an earlier
        // journal: the failure then still counts as before the start. After a first successful
        // write it stops a run that may already have changed records.
        if (!wrote_)
            unwritable(path_, why);
        throw JournalError(
            QStringLiteral("No se pudo escribir en el diario de ejecución %1 (%2); la ejecución "
                           "se detiene antes del siguiente cambio")
                .arg(path_, why),
            false);
    }
    wrote_ = true;
}

// A journal that passes the check is continued and returned at once. With `fresh`, a good journal
// and a faulty one alike are set aside, and a new one is started; without it a fault throws from
// unusable(), so start_new() is reached only when there was no journal to read.
std::unique_ptr<RunJournal> RunJournal::open(const Identity& id, bool fresh, int keep_days,
                                             const QStringList& completed_before, bool read_only,
                                             const QString& fresh_option) {
    std::unique_ptr<RunJournal> j(new RunJournal);
    j->read_only_ = read_only;
    j->fresh_option_ = fresh_option;
    j->name_ = base_name(id) + QString::fromLatin1(kSuffix);
    // Needs name_ and fresh_option_ set already: it looks for the file by name and may refuse with
    // the option in its text.
    j->open_folder(fresh);
    if (!read_only)
        j->expire(keep_days);
    qsizetype valid = 0;
    if (const std::optional<QList<QByteArray>> lines = j->read_lines(fresh, valid)) {
        int finished = 0;
        if (const QString fault = j->check(*lines, id, finished); !fault.isEmpty()) {
            j->entries_.clear();
            j->unusable(fault, fresh);
        } else if (fresh) {
            j->unusable(QString(), fresh);
        } else {
            j->continue_from(valid, finished);
            return j;
        }
    }
    j->start_new(id, fresh, completed_before);
    return j;
}

void RunJournal::open_folder(bool fresh) {
    QString why;
    folder_ = JournalFolder::open(folder(), why);
    if (!folder_)
        unwritable(folder(), why);
    // An unfinished journal of this run in the other folder a run of this user may keep them
    // in (the systemd unit's, or the shell's): begun there, it is continued there (one there
    // that cannot be trusted is refused: the run would repeat it). A fresh run looks only here.
    if (!fresh && !folder_->read(name_, why) && why.isEmpty()) {
        // Reached only when the file is absent from the usual folder: `why` tells that apart from
        // a file that is there but cannot be read, which stays with read_lines() to report.
        for (const QString& other : other_journal_folders()) {
            // The usual folder may be in the list too, perhaps spelled differently, hence the
            // cleaned path.
            if (QDir::cleanPath(other) == folder_->path() ||
                !QFileInfo(other + u'/' + name_).exists())
                continue;
            std::unique_ptr<JournalFolder> there = JournalFolder::open(other, why);
            if (!there)
                refuse(other + u'/' + name_, why, fresh_option_);
            std::fprintf(stderr,
                         "actualiza_hcs: the unfinished run journal of this run is in %s, "
                         "where another start of the program (the systemd unit's, or a "
                         "shell's) keeps them; it is used there\n",
                         log::printable(other).toLocal8Bit().constData());
            folder_ = std::move(there);
            break;
        }
    }
    // Set only now, since the search above may have changed the folder.
    path_ = folder_->file_path(name_);
}

void RunJournal::expire(int keep_days) const {
    // Complete journals past their days go; unfinished ones, of this run or any other, stay.
    const QDateTime expiry = QDateTime::currentDateTime().addDays(-keep_days);
    // With keep_days 30, a completed journal last modified 31 days ago is removed and one of 29
    // days stays.
    for (const QString& done : folder_->names(QString::fromLatin1(kDoneSuffix)))
        if (folder_->modified(done) < expiry)
            folder_->remove(done);
}

// Gives nullopt when there is no file, and also for an unreadable one that a fresh run has set
// aside. A file without one whole line gives an empty list instead, which check() reports as a
// fault.
std::optional<QList<QByteArray>> RunJournal::read_lines(bool fresh, qsizetype& valid) {
    QString why;
    const std::optional<QByteArray> all = folder_->read(name_, why);
    if (!why.isEmpty()) {
        unusable(QStringLiteral("no se puede leer (%1)").arg(why), fresh);
        return std::nullopt;
    }
    if (!all)
        return std::nullopt;
    // A last line without its end was being written when the run stopped: what it says was
    // not acted on (the run writes only after the line is on disk).
    valid = all->lastIndexOf('\n') + 1;
    // Two whole lines of 100 and 80 bytes and a torn one of 30 give valid = 180. The split then
    // yields three pieces, the last one empty because the text ends in a newline, and that one is
    // dropped.
    QList<QByteArray> lines = all->left(valid).split('\n');
    lines.removeLast();
    return lines;
}

QString RunJournal::check(const QList<QByteArray>& lines, const Identity& id, int& finished) {
    if (lines.isEmpty())
        return QStringLiteral("está vacío");
    const QJsonObject header = header_of(id);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int line = static_cast<int>(i + 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return QStringLiteral("la línea %1 está dañada").arg(line);
        QJsonObject o = doc.object();
        if (i == 0) {
            // The start time differs from run to run, so it is taken out before the header is
            // compared whole.
            o.remove(key_of(kKeyStarted));
            if (o != header)
                return QStringLiteral("es de otra ejecución (%1)").arg(QString::fromUtf8(lines[i]));
        } else if (const QString fault = take_entry(o, line, id, finished); !fault.isEmpty()) {
            return fault;
        }
    }
    return {};
}

QString RunJournal::take_entry(const QJsonObject& o, int line, const Identity& id, int& finished) {
    if (o.contains(key_of(kKeyRecord))) {
        Entry e;
        e.line = line;
        QString batch, nhc;
        int occurrence = 0;
        const QString bad = parse_begun(o, id, batch, nhc, occurrence, e.position, e.begun);
        const QString key = record_key(batch, occurrence, nhc);
        if (!bad.isEmpty())
            return QStringLiteral("la línea %1 %2").arg(line).arg(bad);
        // A record may be begun once in a journal, across all the runs that continue it: a second
        // begun line for it would make the next start refuse the whole file.
        if (entries_.contains(key))
            return QStringLiteral("la línea %1 repite una HC").arg(line);
        entries_.insert(key, e);
        return {};
    }
    if (o.contains(key_of(kKeyDone))) {
        const auto n = whole(o.value(key_of(kKeyOccurrence)), 1);
        // Occurrences count from 1, so the 0 used for an absent or bad one matches no entry and
        // the line is refused below.
        const auto it =
            entries_.find(record_key(o.value(key_of(kKeyBatch)).toString(), n ? int(*n) : 0,
                                     o.value(key_of(kKeyDone)).toString()));
        if (!has_only(o, {kKeyDone, kKeyOccurrence, kKeyBatch, kKeyLogged}) ||
            !o.value(key_of(kKeyLogged)).isBool())
            return QStringLiteral("la línea %1 no es de un diario").arg(line);
        // The begun line has to come first, and one done line closes the entry for good, also when
        // it says that the log row was not written.
        if (it == entries_.end() || it->finished)
            return QStringLiteral("la línea %1 termina una HC que no empezó").arg(line);
        it->finished = true;
        it->logged = o.value(key_of(kKeyLogged)).toBool();
        ++finished;
        return {};
    }
    return QStringLiteral("la línea %1 no es de un diario").arg(line);
}

// Returns only for a fresh run; otherwise it throws. The entries go because check() may have
// loaded some, and a new journal must not answer begin_record() with them.
void RunJournal::unusable(const QString& fault, bool fresh) {
    if (!fresh)
        refuse(path_, fault, fresh_option_);
    entries_.clear();
    if (read_only_) {
        // A fresh run would set it aside and start anew: so does the plan, leaving it be.
        std::fprintf(stderr, "actualiza_hcs: %s: a run would set aside the run journal %s\n",
                     fresh_option_.toLocal8Bit().constData(),
                     log::printable(path_).toLocal8Bit().constData());
        return;
    }
    // The new name drops the .journal ending, which frees name_ for the file that append() creates
    // later.
    const QString to = name_.chopped(qsizetype(std::strlen(kSuffix))) + u'.' + stamp() +
                       QString::fromLatin1(kSetAsideSuffix);
    if (const QString failed = folder_->rename(name_, to); !failed.isEmpty())
        unwritable(path_, QStringLiteral("no se pudo renombrar a %1 (%2)").arg(to, failed));
    std::fprintf(stderr, "actualiza_hcs: %s: the run journal %s is set aside as %s\n",
                 fresh_option_.toLocal8Bit().constData(),
                 log::printable(path_).toLocal8Bit().constData(),
                 log::printable(folder_->file_path(to)).toLocal8Bit().constData());
}

void RunJournal::continue_from(qsizetype valid, int finished) {
    if (!read_only_) {
        // Continued: the torn end, if any, is cut off before anything is appended.
        QString why;
        file_ = JournalFile::append_to(*folder_, name_, valid, why);
        if (!file_)
            unwritable(path_, why);
    }
    continued_ = true;
    // Per batch, the first record the interrupted run did not finish: the one it had begun, or
    // the one after the last it finished.
    QHash<QString, int> last_finished;
    // An entry finished without its log row counts as unfinished here. With entries finished at 2
    // and 5 and one only begun at 7, the batch continues from 7; without the last, from 5 + 1 = 6.
    // begin_record() uses this for its notice, while the entries themselves decide what is done
    // again.
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        const QString batch = it.key().section(u'\n', 0, 0);
        const int at = it->position;
        if (it->finished && it->logged) {
            last_finished[batch] = std::max(last_finished.value(batch), at);
        } else if (!from_.contains(batch) || at < from_.value(batch)) {
            from_[batch] = at;
        }
    }
    for (auto it = last_finished.cbegin(); it != last_finished.cend(); ++it)
        if (!from_.contains(it.key()))
            from_[it.key()] = it.value() + 1;
    std::fprintf(stderr,
                 "actualiza_hcs: %s the interrupted run of its journal %s "
                 "(%d records finished, %d begun and not finished)\n",
                 read_only_ ? "a run would continue" : "continuing",
                 log::printable(path_).toLocal8Bit().constData(), finished,
                 static_cast<int>(entries_.size()) - finished);
    std::fflush(stderr);
}

void RunJournal::start_new(const Identity& id, bool fresh, const QStringList& completed_before) {
    // No unfinished journal: one completed since the caller looked was completed by the copy
    // that held the run lock meanwhile.
    if (!fresh && !read_only_) {
        const QString prefix = name_.chopped(qsizetype(std::strlen(kSuffix))) + u'.';
        for (const QString& done : folder_->names(QString::fromLatin1(kDoneSuffix)))
            if (done.startsWith(prefix) && !completed_before.contains(done))
                completed_meanwhile_ = true;
    }
    // Only held in memory: append() writes it together with the first entry.
    QJsonObject started = header_of(id);
    started.insert(key_of(kKeyStarted), log::tdatetimetosqldate(QDateTime::currentDateTime()));
    header_ = compact(started);
}

// Starts the counters of a batch anew and, before any of its records is handled, holds each
// journaled entry of the batch against the list. Entries are found by position and occurrence, so
// a list that changed since the interruption could otherwise tie an entry to another record.
void RunJournal::begin_batch(const QString& batch, const std::vector<RecordNumber>& records) {
    batch_ = batch;
    seen_.clear();
    position_ = 0;
    QHash<QString, int> seen;
    std::vector<int> occurrence(records.size());
    // Counts equal numbers in list order, as begin_record() will: the list 7, 9, 7 gives 1, 1, 2.
    for (std::size_t i = 0; i < records.size(); ++i)
        occurrence[i] = ++seen[records[i].text()];
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        const QStringList key = it.key().split(u'\n');
        if (key.value(0) != batch_)
            continue;
        // At least 1, as parse_begun() requires, so at - 1 below cannot wrap around.
        const auto at = static_cast<std::size_t>(it->position);
        if (at > records.size() || records[at - 1].text() != key.value(2) ||
            occurrence[at - 1] != key.value(1).toInt())
            refuse(path_,
                   QStringLiteral("la línea %1 nombra la HC \"%2\", que no es la HC %3 del lote "
                                  "%4")
                       .arg(QString::number(it->line), key.value(2), QString::number(at), batch_),
                   fresh_option_, !wrote_);
    }
}

// Call it once for each record that goes on its own, in list order, also for those that turn out
// to write nothing: position_ and seen_ count them all. It sets current_, which before_write() and
// after_log() take their record from.
JournaledRecord RunJournal::begin_record(const RecordNumber& record) {
    // An entry added to a deleted file would be lost to the next run, so the run stops here,
    // before the record's change.
    if (file_ && !read_only_ && file_->removed())
        throw JournalError(
            QStringLiteral("El diario de ejecución %1 se borró mientras la ejecución seguía; la "
                           "ejecución se detiene antes del siguiente cambio")
                .arg(path_),
            false);
    const QString& nhc = record.text();
    ++position_;
    const int occurrence = ++seen_[nhc];
    current_ = record_key(batch_, occurrence, nhc);
    if (continued_ && from_.value(batch_) == position_) {
        std::fprintf(stderr, "actualiza_hcs: continuing from record %d (HC %s)\n", position_,
                     log::printable(nhc).toLocal8Bit().constData());
        std::fflush(stderr);
    }
    const auto it = entries_.constFind(current_);
    if (it == entries_.cend())
        return {};
    // An entry made by before_chunk() in this run is found here when its chunk was rolled back and
    // the records go singly. It comes back as begun, but is not counted as resumed.
    if (!it->this_run)
        ++resumed_;
    JournaledRecord r;
    r.begun = it->begun;
    r.state = !it->finished ? JournaledRecord::State::Begun
              : it->logged  ? JournaledRecord::State::Finished
                            : JournaledRecord::State::Unlogged;
    return r;
}

// Has to return before the change is sent to the stock server: the line, on disk by then, is what
// tells a later run that the change may have been made.
void RunJournal::before_write(const BegunRecord& w) {
    const QStringList key = current_.split(u'\n');
    append(begun_line(batch_, key.value(2), key.value(1).toInt(), position_, w), true);
    kill_point("before_write");
}

// The entry is handed to the system with the next record's first entry (or the end of the run)
// rather than waited for on its own: should the machine stop before it reaches the disk, the
// record is merely in doubt, and a retry checks it on the stock server, finding its write and
// its log row there. One wait for the disk per record instead of two.
void RunJournal::after_log(bool logged) {
    kill_point("after_log");
    const QStringList key = current_.split(u'\n');
    append(done_line(batch_, key.value(2), key.value(1).toInt(), logged), false);
    kill_point("between");
}

// Asks about the next occurrence of the number without moving the counters: with one 345 already
// passed, it looks for the second.
bool RunJournal::holds(const RecordNumber& nhc) const {
    return entries_.contains(record_key(batch_, seen_.value(nhc.text()) + 1, nhc.text()));
}

// Call it before the chunk's COMMIT. It leaves the counters alone, because the chunk may still be
// rolled back and its records then pass through begin_record(). For the same reason a number may
// appear only once in a chunk: two would get the same occurrence, and so the same key.
void RunJournal::before_chunk(const std::vector<ChunkWrite>& writes) {
    QByteArray lines;
    for (const ChunkWrite& w : writes) {
        const QString& nhc = w.nhc.text();
        const int occurrence = seen_.value(nhc) + 1;
        // `ahead` counts from the chunk's first record: after 40 records passed, ahead = 3 gives
        // position 44, the number begin_record() would reach there.
        const int position = position_ + 1 + w.ahead;
        lines += begun_line(batch_, nhc, occurrence, position, w.begun);
        Entry e;
        e.position = position;
        e.begun = w.begun;
        e.this_run = true;
        entries_.insert(record_key(batch_, occurrence, nhc), e);
    }
    // All the lines go in one write, with one wait for the disk for the whole chunk. A chunk that
    // changes nothing makes no journal file.
    if (!lines.isEmpty())
        append(lines, true);
}

// Takes all the chunk's records in list order, not just those that wrote, as it moves the counters
// past each of them. Call it only once the chunk is committed.
void RunJournal::after_chunk(const std::vector<RecordNumber>& records) {
    QByteArray lines;
    for (const RecordNumber& record : records) {
        const QString& nhc = record.text();
        ++position_;
        const int occurrence = ++seen_[nhc];
        current_ = record_key(batch_, occurrence, nhc);
        const auto it = entries_.find(current_);
        // Records without a change have no entry, and an entry of an earlier run is not this
        // chunk's to finish.
        if (it == entries_.end() || !it->this_run)
            continue;
        // The log rows were committed in the same transaction as the changes, hence always logged.
        lines += done_line(batch_, nhc, occurrence, true);
        it->finished = true;
        it->logged = true;
    }
    if (!lines.isEmpty())
        append(lines, false);
}

// With no file open, nothing was journaled and there is nothing to rename. The .done name is what
// completed(), start_new() and expire() look for.
void RunJournal::complete() {
    if (!file_ || read_only_)
        return;
    kill_point("completing");
    const QString failed =
        folder_->rename(name_, name_.chopped(qsizetype(std::strlen(kSuffix))) + u'.' + stamp() +
                                   QString::fromLatin1(kDoneSuffix));
    file_.reset();
    kill_point("completed");
    // A journal that could not be renamed is continued by the next run of the batch, which
    // finds every record finished and writes nothing.
    if (!failed.isEmpty())
        std::fprintf(stderr, "actualiza_hcs: the run journal %s could not be marked complete: %s\n",
                     log::printable(path_).toLocal8Bit().constData(),
                     failed.toLocal8Bit().constData());
}

} // namespace hcs::sync

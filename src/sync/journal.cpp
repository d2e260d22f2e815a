#include "journal.h"

#include "cascade.h"
#include "db/db_error.h"
#include "db/param.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "log/kill_point.h"
#include "log/log_writer.h"
#include "log/printable.h"
#include "log/timestamp.h"
#include "numbers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace hcs::sync {

namespace {

using db::Param;
namespace sql = db::stock;

constexpr int kFormat = 1;
constexpr const char* kDatabase = "Norvelo";
constexpr const char* kSuffix = ".journal";
constexpr const char* kDoneSuffix = ".done";
constexpr const char* kSetAsideSuffix = ".set-aside";
constexpr const char* kFreshOption = "--fresh";

// The keys of the journal's lines.
constexpr const char* kKeyJournal = "journal"; // header: the format
constexpr const char* kKeyServer = "server";
constexpr const char* kKeyDatabase = "database";
constexpr const char* kKeyKind = "kind";
constexpr const char* kKeyBatch = "batch";
constexpr const char* kKeyStage = "stage";
constexpr const char* kKeyStarted = "started";
constexpr const char* kKeyRecord = "record"; // a record begun: its number
constexpr const char* kKeyDone = "done";     // a record finished: its number
constexpr const char* kKeyOccurrence = "n";  // which occurrence of the number in the list
constexpr const char* kKeyPosition = "at";   // the record's place in the list, from 1
constexpr const char* kKeyOp = "op";         // "update" or "insert"
constexpr const char* kKeyTable = "table";
constexpr const char* kKeyActivo = "activo";
constexpr const char* kKeyEstado = "estado";
constexpr const char* kKeyLog = "log";
constexpr const char* kKeyTipo = "tipo";
constexpr const char* kKeyTime = "time";
constexpr const char* kKeyRows = "rows"; // update: the before image, one object per row
constexpr const char* kKeyNhc = "nhc";
constexpr const char* kKeyCaja = "caja"; // insert: the values written
constexpr const char* kKeyFechaHora = "fecha_hora";
constexpr const char* kKeyLogged = "logged";
constexpr const char* kKeyComplete = "complete";
constexpr const char* kOpUpdate = "update";
constexpr const char* kOpInsert = "insert";

QString key_of(const char* k) {
    return QString::fromLatin1(k);
}

QString now_text() {
    return log::tdatetimetosqldate(QDateTime::currentDateTime());
}

QString stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
}

const char* kind_name(RunJournal::Kind k) {
    return k == RunJournal::Kind::Automatic ? "automatic" : "rerun";
}

cascade::Table table_named(const QString& name) {
    return name == QString::fromLatin1(sql::kTablePasv) ? cascade::Table::Pasv
                                                        : cascade::Table::Act;
}

QString record_key(const QString& nhc, int occurrence) {
    return QString::number(occurrence) + u'\n' + nhc;
}

[[noreturn]] void refuse(const QString& path, const QString& why) {
    throw JournalError(
        QStringLiteral("El diario de ejecución %1 no se puede usar: %2. Si no debe continuarse, "
                       "arranque el programa con %3, que lo deja a un lado (renombrado a "
                       "*%4) y empieza de nuevo; no se ha cambiado nada")
            .arg(path, why, QString::fromLatin1(kFreshOption),
                 QString::fromLatin1(kSetAsideSuffix)),
        true);
}

[[noreturn]] void unwritable(const QString& path, const QString& why) {
    throw JournalError(QStringLiteral("No se puede escribir el diario de ejecución %1: %2; no se "
                                      "ha cambiado nada")
                           .arg(path, why),
                       true);
}

// Hands the written bytes to the system (which keeps them when the process is killed) and, when
// `durable`, waits until they are on disk (which keeps them when the machine stops).
bool flush_to_disk(QFile& f, bool durable) {
    if (!f.flush())
        return false;
    if (!durable)
        return true;
#ifdef _WIN32
    return _commit(f.handle()) == 0;
#else
    return ::fsync(f.handle()) == 0;
#endif
}

// The folder's own entry on disk, so that a file just made there survives a power loss.
void flush_folder(const QString& dir) {
#ifndef _WIN32
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir);
#endif
}

} // namespace

struct RunJournal::Entry {
    QJsonObject begun; // the line written before its first write
    bool finished = false;
    bool logged = false;
};

QString RunJournal::folder() {
#ifdef _WIN32
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/actualiza_hcs");
#else
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return state + QStringLiteral("/actualiza_hcs");
    return QDir::homePath() + QStringLiteral("/.local/state/actualiza_hcs");
#endif
}

RunJournal::RunJournal(QString path) : path_(std::move(path)) {}

RunJournal::~RunJournal() = default;

void RunJournal::append(const QByteArray& line, bool before_start, bool durable) {
    if (!file_) {
        // Made at the first record that writes, so that a batch with nothing to change leaves
        // no journal behind.
        file_ = std::make_unique<QFile>(path_);
        if (!file_->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            unwritable(path_, file_->errorString());
        file_->setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        const QByteArray header = header_;
        header_.clear();
        append(header, true);
        flush_folder(QFileInfo(path_).absolutePath());
        before_start = true;
    }
    if (file_->write(line + '\n') != line.size() + 1 || !flush_to_disk(*file_, durable)) {
        const QString why = file_->errorString();
        if (before_start)
            unwritable(path_, why);
        throw JournalError(
            QStringLiteral("No se pudo escribir en el diario de ejecución %1 (%2); la ejecución "
                           "se detiene antes del siguiente cambio")
                .arg(path_, why),
            false);
    }
}

std::unique_ptr<RunJournal> RunJournal::open(const QString& stock_address, Kind kind, qint64 batch,
                                             const QString& stage, bool fresh, int keep_days) {
    const QString dir = folder();
    if (!QDir().mkpath(dir))
        unwritable(dir, QStringLiteral("no se pudo crear la carpeta"));
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Complete journals past their days go; unfinished ones, of this run or any other, stay.
    const QDateTime expiry = QDateTime::currentDateTime().addDays(-keep_days);
    for (const QFileInfo& done :
         QDir(dir).entryInfoList({QStringLiteral("*") + QString::fromLatin1(kDoneSuffix)},
                                 QDir::Files | QDir::Hidden)) {
        if (done.lastModified() < expiry)
            QFile::remove(done.filePath());
    }

    QJsonObject header{{key_of(kKeyJournal), kFormat},
                       {key_of(kKeyServer), stock_address},
                       {key_of(kKeyDatabase), QString::fromLatin1(kDatabase)},
                       {key_of(kKeyKind), QString::fromLatin1(kind_name(kind))},
                       {key_of(kKeyBatch), QString::number(batch)},
                       {key_of(kKeyStage), stage}};
    const QByteArray identity = QJsonDocument(header).toJson(QJsonDocument::Compact);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
    const QString name =
        QStringLiteral("%1-%2-%3-%4")
            .arg(QString::fromLatin1(kind_name(kind)), QString::number(batch), stage, hash) +
        QString::fromLatin1(kSuffix);
    const QString path = dir + u'/' + name;
    std::unique_ptr<RunJournal> j(new RunJournal(path));

    auto set_aside = [&](const char* suffix) {
        const QString to = path.chopped(static_cast<qsizetype>(std::strlen(kSuffix))) + u'.' +
                           stamp() + QString::fromLatin1(suffix);
        if (!QFile::rename(path, to))
            unwritable(path, QStringLiteral("no se pudo renombrar a %1").arg(to));
        return to;
    };

    QFile existing(path);
    if (existing.exists()) {
        const auto unusable = [&](const QString& why) {
            if (!fresh)
                refuse(path, why);
            const QString to = set_aside(kSetAsideSuffix);
            std::fprintf(stderr, "actualiza_hcs: %s: the run journal %s is set aside as %s\n",
                         kFreshOption, log::printable(path).toLocal8Bit().constData(),
                         log::printable(to).toLocal8Bit().constData());
        };
        if (!existing.open(QIODevice::ReadOnly)) {
            unusable(QStringLiteral("no se puede leer (%1)").arg(existing.errorString()));
        } else {
            const QByteArray all = existing.readAll();
            existing.close();
            // A last line without its end was being written when the run stopped: what it says
            // was not acted on (the run writes only after the line is on disk).
            const qsizetype valid = all.lastIndexOf('\n') + 1;
            QList<QByteArray> lines = all.left(valid).split('\n');
            lines.removeLast();
            QString fault;
            bool complete = false;
            int finished = 0;
            for (qsizetype i = 0; i < lines.size() && fault.isEmpty(); ++i) {
                QJsonParseError error{};
                const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
                const QJsonObject o = doc.object();
                if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                    fault = QStringLiteral("la línea %1 está dañada").arg(i + 1);
                } else if (i == 0) {
                    QJsonObject found = o;
                    found.remove(key_of(kKeyStarted));
                    bool same = found.size() == header.size();
                    for (auto it = header.begin(); same && it != header.end(); ++it)
                        same = found.value(it.key()).toVariant().toString() ==
                               it.value().toVariant().toString();
                    if (!same)
                        fault = QStringLiteral("es de otra ejecución (%1)")
                                    .arg(QString::fromUtf8(lines[i]));
                } else if (o.contains(key_of(kKeyRecord)) &&
                           o.value(key_of(kKeyRecord)).isString() &&
                           o.value(key_of(kKeyOccurrence)).isDouble()) {
                    auto e = std::make_shared<Entry>();
                    e->begun = o;
                    j->entries_.insert(record_key(o.value(key_of(kKeyRecord)).toString(),
                                                  o.value(key_of(kKeyOccurrence)).toInt()),
                                       e);
                } else if (o.value(key_of(kKeyDone)).isString() &&
                           o.value(key_of(kKeyOccurrence)).isDouble()) {
                    const auto e =
                        j->entries_.value(record_key(o.value(key_of(kKeyDone)).toString(),
                                                     o.value(key_of(kKeyOccurrence)).toInt()));
                    if (!e) {
                        fault =
                            QStringLiteral("la línea %1 termina una HC que no empezó").arg(i + 1);
                    } else {
                        e->finished = true;
                        e->logged = o.value(key_of(kKeyLogged)).toBool();
                        ++finished;
                    }
                } else if (o.contains(key_of(kKeyComplete))) {
                    complete = true;
                } else {
                    fault = QStringLiteral("la línea %1 no es de un diario").arg(i + 1);
                }
            }
            if (lines.isEmpty())
                fault = QStringLiteral("está vacío");
            if (!fault.isEmpty()) {
                j->entries_.clear();
                unusable(fault);
            } else if (complete) {
                j->entries_.clear();
                set_aside(kDoneSuffix);
            } else if (fresh) {
                j->entries_.clear();
                unusable(QString());
            } else {
                // Continued: the torn end, if any, is cut off before anything is appended.
                j->file_ = std::make_unique<QFile>(path);
                if (!j->file_->open(QIODevice::ReadWrite) || !j->file_->resize(valid) ||
                    !j->file_->seek(valid))
                    unwritable(path, j->file_->errorString());
                j->continued_ = true;
                // The first record the interrupted run did not finish: the one it had begun,
                // or the one after the last it finished.
                int last_finished = 0, first_begun = 0;
                for (const std::shared_ptr<Entry>& e : std::as_const(j->entries_)) {
                    const int at = e->begun.value(key_of(kKeyPosition)).toInt();
                    if (e->finished && e->logged)
                        last_finished = std::max(last_finished, at);
                    else if (first_begun == 0 || at < first_begun)
                        first_begun = at;
                }
                j->from_ = first_begun != 0 ? first_begun : last_finished + 1;
                std::fprintf(stderr,
                             "actualiza_hcs: continuing the interrupted run of its journal %s "
                             "(%d records finished, %d begun and not finished)\n",
                             log::printable(path).toLocal8Bit().constData(), finished,
                             static_cast<int>(j->entries_.size()) - finished);
                std::fflush(stderr);
                return j;
            }
        }
    }

    header.insert(key_of(kKeyStarted), now_text());
    j->header_ = QJsonDocument(header).toJson(QJsonDocument::Compact);
    return j;
}

std::optional<RecordOutcome> RunJournal::begin_record(RunContext& q, TextBinding& binding,
                                                      const RecordNumber& record, FoundBy& found) {
    const QString& nhc = record.text();
    ++position_;
    const int occurrence = ++seen_[nhc];
    current_ = record_key(nhc, occurrence);
    const std::shared_ptr<Entry> e = entries_.value(current_);
    if (continued_ && position_ == from_) {
        std::fprintf(stderr, "actualiza_hcs: continuing from record %d (HC %s)\n", position_,
                     log::printable(nhc).toLocal8Bit().constData());
        std::fflush(stderr);
    }
    if (!e)
        return std::nullopt;
    ++resumed_;
    const bool insert = e->begun.value(key_of(kKeyOp)).toString() == QString::fromLatin1(kOpInsert);
    found = insert ? FoundBy::NoStep : FoundBy::Step;
    if (e->finished && e->logged)
        return RecordOutcome::Updated;
    return finish_begun(q, binding, current_, *e, found);
}

// A record the interrupted run began and did not finish: its write is done again where it is
// an update (the same values, so doing it twice changes nothing), or looked for and done where
// it is an insert; then its log row is looked for from the moment the record began, by its
// exact text, and written when it is not there.
std::optional<RecordOutcome> RunJournal::finish_begun(RunContext& q, TextBinding& binding,
                                                      const QString& key, Entry& e,
                                                      FoundBy& found) {
    const QJsonObject& w = e.begun;
    const RecordNumber record(w.value(key_of(kKeyRecord)).toString());
    const QString& nhc = record.text();
    const cascade::Table table = table_named(w.value(key_of(kKeyTable)).toString());
    const qint64 code = static_cast<qint64>(w.value(key_of(kKeyActivo)).toDouble());
    const QString estado = w.value(key_of(kKeyEstado)).toString();
    db::StockQuery& t = q.stock;
    if (!e.finished) {
        if (found == FoundBy::Step) {
            t.set_sql(cascade::table_sql(table).update_exact_sql);
            for (const QJsonValue row : w.value(key_of(kKeyRows)).toArray()) {
                const QString s = row.toObject().value(key_of(kKeyNhc)).toString();
                t.run({Param::number(code), Param::text(estado), Param::text(s), Param::text(s)});
            }
        } else {
            const QString caja = w.value(key_of(kKeyCaja)).toString();
            const QString fecha_hora = w.value(key_of(kKeyFechaHora)).toString();
            t.set_sql(table == cascade::Table::Act ? sql::kOwnInsertActSql
                                                   : sql::kOwnInsertPasvSql);
            t.run({Param::text(nhc), Param::text(nhc), Param::text(caja), Param::text(fecha_hora),
                   Param::number(code), Param::text(estado)});
            if (t.field(QString::fromLatin1(sql::kColCount)) == QStringLiteral("0")) {
                t.set_sql(cascade::table_sql(table).insert_sql);
                t.run({Param::text(nhc), Param::text(caja), Param::text(fecha_hora),
                       Param::number(code), Param::text(estado)});
            }
            binding.inserted(q, table, record);
        }
    }
    const QString text = w.value(key_of(kKeyLog)).toString();
    const QString tipo = w.value(key_of(kKeyTipo)).toString();
    t.set_sql(sql::kOwnLogSql);
    t.run({Param::text(QString::fromLatin1(log::kUsuario)), Param::text(tipo),
           Param::text(w.value(key_of(kKeyTime)).toString()), Param::text(text)});
    bool logged = t.field(QString::fromLatin1(sql::kColCount)) != QStringLiteral("0");
    if (!logged)
        logged = log::insert_log(text, tipo);
    current_ = key;
    e.finished = true;
    e.logged = logged;
    after_log(logged);
    return logged ? RecordOutcome::Updated : RecordOutcome::UpdatedNoLog;
}

void RunJournal::before_update(RunContext& q, cascade::Table table, bool as_text,
                               const RecordNumber& record, qint64 code, const QString& estado,
                               const QString& log_text) {
    const QString& nhc = record.text();
    db::StockQuery& t = q.stock;
    const bool act = table == cascade::Table::Act;
    if (as_text) {
        t.set_sql(act ? sql::kBeforeImageActExactSql : sql::kBeforeImagePasvExactSql);
        t.run({Param::text(nhc), Param::text(nhc)});
    } else {
        if (!record.number())
            return; // the update refuses it before writing anything
        t.set_sql(act ? sql::kBeforeImageActSql : sql::kBeforeImagePasvSql);
        t.run({Param::number(*record.number())});
    }
    QJsonArray rows;
    const auto col = [](const char* c) { return QString::fromLatin1(c); };
    for (int i = 0; i < t.row_count(); ++i) {
        const QString activo = t.field(i, col(sql::kColActivo));
        rows.append(QJsonObject{
            {key_of(kKeyNhc), t.field(i, col(sql::kColNhc))},
            {key_of(kKeyActivo), activo.isEmpty() ? QJsonValue() : QJsonValue(activo.toDouble())},
            {key_of(kKeyEstado), t.field(i, col(sql::kColEstadoNull)) == QStringLiteral("1")
                                     ? QJsonValue()
                                     : QJsonValue(t.field(i, col(sql::kColEstado)))}});
    }
    const int occurrence = seen_.value(nhc);
    QJsonObject w{{key_of(kKeyRecord), nhc},
                  {key_of(kKeyOccurrence), occurrence},
                  {key_of(kKeyPosition), position_},
                  {key_of(kKeyOp), QString::fromLatin1(kOpUpdate)},
                  {key_of(kKeyTable), QString::fromLatin1(cascade::table_sql(table).name)},
                  {key_of(kKeyActivo), static_cast<double>(code)},
                  {key_of(kKeyEstado), estado},
                  {key_of(kKeyLog), log_text},
                  {key_of(kKeyTipo), QString::fromLatin1(log::kKindUpdate)},
                  {key_of(kKeyTime), now_text()},
                  {key_of(kKeyRows), rows}};
    append(QJsonDocument(w).toJson(QJsonDocument::Compact), false);
    log::kill_point("before_write");
}

void RunJournal::before_insert(cascade::Table table, const QString& nhc, const QString& caja,
                               const QString& fecha_hora, qint64 code, const QString& estado,
                               const QString& log_text) {
    QJsonObject w{{key_of(kKeyRecord), nhc},
                  {key_of(kKeyOccurrence), seen_.value(nhc)},
                  {key_of(kKeyPosition), position_},
                  {key_of(kKeyOp), QString::fromLatin1(kOpInsert)},
                  {key_of(kKeyTable), QString::fromLatin1(cascade::table_sql(table).name)},
                  {key_of(kKeyActivo), static_cast<double>(code)},
                  {key_of(kKeyEstado), estado},
                  {key_of(kKeyLog), log_text},
                  {key_of(kKeyTipo), QString::fromLatin1(log::kKindInsert)},
                  {key_of(kKeyTime), now_text()},
                  {key_of(kKeyCaja), caja},
                  {key_of(kKeyFechaHora), fecha_hora}};
    append(QJsonDocument(w).toJson(QJsonDocument::Compact), false);
    log::kill_point("before_write");
}

// The entry goes to disk with the next record's first entry (or the end of the run) rather than
// on its own: should the machine stop before that, the record is merely in doubt, and a retry
// checks it on the stock server, finding its write and its log row there. One wait for the
// disk per record instead of two.
void RunJournal::after_log(bool logged) {
    log::kill_point("after_log");
    const qsizetype nl = current_.indexOf(u'\n');
    append(QJsonDocument(QJsonObject{{key_of(kKeyDone), current_.mid(nl + 1)},
                                     {key_of(kKeyOccurrence), current_.left(nl).toInt()},
                                     {key_of(kKeyLogged), logged}})
               .toJson(QJsonDocument::Compact),
           false, false);
    log::kill_point("between");
}

void RunJournal::finish(bool clean) {
    if (!clean || !file_)
        return;
    append(QJsonDocument(QJsonObject{{key_of(kKeyComplete), now_text()}})
               .toJson(QJsonDocument::Compact),
           false);
    file_->close();
    const QString to = path_.chopped(static_cast<qsizetype>(std::strlen(kSuffix))) + u'.' +
                       stamp() + QString::fromLatin1(kDoneSuffix);
    // Marked complete already: a journal that could not be renamed is taken as done next time.
    QFile::rename(path_, to);
}

} // namespace hcs::sync

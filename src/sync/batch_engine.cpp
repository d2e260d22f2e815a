#include "batch_engine.h"

#include "box_numbers.h"
#include "cascade.h"
#include "db/db_error.h"
#include "db/param.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "journal.h"
#include "key_order.h"
#include "kill_point.h"
#include "log/log_host.h"
#include "log/log_writer.h"
#include "log/timestamp.h"
#include "record_reads.h"
#include "run_error.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace hcs::sync {

namespace {

using db::Param;
namespace sql = db::stock;
using cascade::Table;

constexpr Table kTables[] = {Table::Act, Table::Pasv};
constexpr int kFirstChunk = 250; // records of a run's first chunk, before any is measured
constexpr int kFewestRecords = 16;
// What a record takes of the locking read's packet at most: its place and its number (at most
// 15 digits, plain), with the JSON around them.
constexpr std::uint64_t kRecordBytes = 32;

int index_of(Table t) {
    return t == Table::Act ? 0 : 1;
}

QString table_name(int i) {
    return QString::fromLatin1(cascade::table_sql(kTables[i]).name);
}

// A name the catalog gave, fit to go into a statement as it is.
bool plain_name(const QString& s) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_]+$"));
    return re.match(s).hasMatch();
}

std::string quoted_column(const std::string& column) {
    std::string out;
    key_order::add(out, "", column, '`', '`', false);
    return out;
}

// The statements of table `i` for the chunks, from its primary key and the character set and
// collation of its `nhc` ("" for a column that holds no text).
void make_statements(BatchSetup& s, const CatalogFacts& c, int i, const QString& cs,
                     const QString& coll) {
    const cascade::TableSql& t = cascade::table_sql(kTables[i]);
    const auto& key = c.stock_primary[i];
    std::string select = std::string("SELECT ") + sql::kChunkReadColumns;
    std::string order = std::string(" ORDER BY ") + sql::kChunkPlace;
    std::string columns;
    std::string on;
    for (std::size_t p = 0; p < key.size(); ++p) {
        // Appended piece by piece: a literal before a temporary string makes the Windows
        // compiler at -O3 warn of an overlap that cannot happen.
        const std::string n = std::to_string(p);
        const std::string k = std::string("k").append(n);
        const std::string column = quoted_column(key[p].first);
        select.append(", s.").append(column).append(" AS ").append(k);
        order.append(", s.").append(column).append(key[p].second ? " DESC" : "");
        columns.append(p ? ", " : "").append(k).append(" BIGINT PATH '$[").append(n).append("]'");
        on.append(p ? " AND s." : " ON s.").append(column).append(" = j.").append(k);
    }
    for (const cascade::Step& step : cascade::kSteps)
        if (step.table == kTables[i])
            select += std::string(", IFNULL(s.activo ") + step.activo + ", 0) AS c" +
                      std::to_string(step.number);
    const std::string text = s.whole[i] ? std::string(sql::kChunkNumber)
                             : cs.isEmpty()
                                 ? std::string(sql::kChunkText)
                                 : std::string("CONVERT(") + sql::kChunkText + " USING " +
                                       cs.toStdString() + ") COLLATE " + coll.toStdString();
    s.plain_read[i] = select + " FROM " + sql::kChunkRecords + " JOIN " + t.qualified +
                      " AS s ON s.nhc = " + text + order;
    s.read_sql[i] = s.plain_read[i] + " FOR UPDATE";
    s.update_sql[i] = std::string("UPDATE ") + t.qualified + " AS s JOIN " + sql::kChunkKeysOpen +
                      columns + sql::kChunkKeysClose + on + sql::kChunkUpdateSet;
    s.key_parts[i] = static_cast<int>(key.size());
}

// Why the run's records cannot go in chunks on these servers, or "" with the statements made.
QString survey_servers(RunContext& q, BatchSetup& s, const RecordList& records, bool dry_run) {
    if (!q.options.text_lookups)
        return QStringLiteral("text lookups are off ([sync] text_lookups)");
    // A dry run writes no log row: where the log writer would send them does not matter.
    if (!dry_run && (log::Frm_main == nullptr ||
                     &log::Frm_main->Qry_tolvaren_tmp().connection() != &q.stock.connection()))
        return QStringLiteral("the log rows go through another connection");
    db::StockQuery& t = q.stock;
    QString cs[2], coll[2];
    try {
        read_stock_catalog(q);
        t.set_sql(sql::kBatchCatalogSql);
        t.run();
        const auto col = [&](const QString& name) { return t.field(name); };
        for (int i = 0; i < 2; ++i) {
            const QString engine = col(QStringLiteral("engine%1").arg(i));
            if (engine != QLatin1StringView(sql::kEngineInnoDb))
                return engine.isEmpty()
                           ? QStringLiteral("%1 has no engine the catalog shows").arg(table_name(i))
                           : QStringLiteral("%1 is %2, which has no transactions")
                                 .arg(table_name(i), engine);
        }
        const QString logs_engine = col(QString::fromLatin1(sql::kColEngineLogs));
        if (logs_engine != QLatin1StringView(sql::kEngineInnoDb))
            return logs_engine.isEmpty()
                       ? QStringLiteral("logs has no engine the catalog shows")
                       : QStringLiteral("logs is %1, which has no transactions").arg(logs_engine);
        if (col(QString::fromLatin1(sql::kColSerialLogs)) == u'0')
            return QStringLiteral("logs.id is not AUTO_INCREMENT, by which a chunk's log rows "
                                  "are told");
        for (int i = 0; i < 2; ++i) {
            if (col(QStringLiteral("serial%1").arg(i)) == u'0')
                return QStringLiteral("%1.id is not AUTO_INCREMENT, by which a chunk's inserts "
                                      "are told")
                    .arg(table_name(i));
            if (q.catalog.stock_primary[i].empty())
                return QStringLiteral("%1 has no primary key the account can see")
                    .arg(table_name(i));
            if (!q.catalog.stock_key_is_primary[i])
                return QStringLiteral("the primary key of %1 is not of whole numbers")
                    .arg(table_name(i));
            cs[i] = col(QStringLiteral("cs%1").arg(i));
            s.whole[i] = col(QStringLiteral("whole%1").arg(i)) == u'1';
            coll[i] = col(QStringLiteral("coll%1").arg(i));
            if (!cs[i].isEmpty() && (!plain_name(cs[i]) || !plain_name(coll[i])))
                return QStringLiteral("the collation of nhc in %1 has no plain name")
                    .arg(table_name(i));
        }
        if (col(QString::fromLatin1(sql::kColTriggers)) != u'0')
            return QStringLiteral("a trigger on %1, %2 or logs").arg(table_name(0), table_name(1));
        if (col(QString::fromLatin1(sql::kColStatementLog)) == u'1')
            return QStringLiteral("the stock server's binary log is in statement format, which "
                                  "takes no read committed transaction");
    } catch (const db::DbError& e) {
        try {
            t.set_sql(sql::kJsonTableProbeSql);
            t.run();
        } catch (const db::DbError&) {
            return QStringLiteral("the stock server has no JSON_TABLE");
        }
        return QStringLiteral("the stock server's catalog cannot be read (%1)").arg(e.message());
    }
    const auto plain = std::find_if(records.begin(), records.end(),
                                    [](const RecordNumber& r) { return r.plain(); });
    for (const cascade::Step& step : cascade::kSteps)
        s.order_known[step.number] = first_row_by_key(q, step, *plain);
    for (int i = 0; i < 2; ++i)
        make_statements(s, q.catalog, i, cs[i], coll[i]);
    return {};
}

// The batch engine's setup for this run, made at its first batch with a record in plain form;
// null when the records go one at a time (said once on the run's notices).
BatchSetup* setup_for(RunContext& q, const RecordList& records, bool dry_run) {
    if (q.catalog.batch)
        return q.catalog.batch->refused.isEmpty() ? q.catalog.batch.get() : nullptr;
    if (std::none_of(records.begin(), records.end(),
                     [](const RecordNumber& r) { return r.plain(); }))
        return nullptr; // nothing a chunk could take: decided at a later batch
    auto s = std::make_shared<BatchSetup>();
    s->refused = survey_servers(q, *s, records, dry_run);
    s->chunk_size = kFirstChunk;
    q.catalog.batch = s;
    if (!s->refused.isEmpty()) {
        q.tell(QStringLiteral("actualiza_hcs: the records go one at a time: ") + s->refused);
        return nullptr;
    }
    return s.get();
}

QString json_text(const QJsonArray& a) {
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// One row of a locking read: a (record, row) pair.
struct PairRow {
    std::vector<qint64> key;
    QString estado;
    bool exact = false; // the exact compare holds
    bool same = false;  // identical to the insert fallback's row
    bool meets[8] = {}; // by step number: the row's `activo` meets the step's condition
};

// Why a chunk did not commit: the statements failed (rolled back, or lost with the session),
// or the COMMIT's outcome is unknown.
struct ChunkFailed {};
struct CommitUnknown {};

// What a chunk writes, and what became of its records.
struct ChunkPlan {
    std::vector<RecordResult> results;
    QJsonArray updates[2];
    QJsonArray inserts[2];
    QJsonArray logs;
    QJsonArray log_texts; // [descripcion, tipo_mensaje] of each log row, for a read-back
    std::vector<RunJournal::ChunkWrite> journaled;
    std::vector<const RecordNumber*> inserted[2];
};

class Chunk {
public:
    Chunk(RunContext& q, BatchSetup& s, TextBinding& binding, const NewStatus& status, qint64 code,
          Fallback fallback, bool dry_run)
        : q_(q), t_(q.stock), s_(s), binding_(binding), status_(status), code_(code),
          fallback_(fallback), dry_run_(dry_run) {}

    // The results of `records` (consecutive, from `first` of the list), or none when the
    // chunk did not commit and its records are to go one at a time. Throws RunError when the
    // outcome of its COMMIT cannot be told, JournalError when the journal cannot be written.
    std::optional<std::vector<RecordResult>> run(const RecordList& list, int first, int count,
                                                 const std::vector<QString>& cajas);

private:
    void run_statement(const std::string& sql, const std::vector<Param>& params, bool write);
    qint64 send_in_pieces(const std::string& sql, const QJsonArray& items,
                          const std::function<std::vector<Param>(const QString&)>& params);
    void roll_back() noexcept;
    void read_pairs(int count);
    ChunkPlan decide_all(const RecordList& list, int first, int count,
                         const std::vector<QString>& cajas);
    void write_all(ChunkPlan& p);
    // The first key value the chunk's inserts into each table generated, and its log rows'; 0:
    // none. What the rows had before it is what the journal tells the chunk's own rows by.
    qint64 first_id_[2] = {0, 0};
    qint64 first_log_id_ = 0;
    // For the sizing of the next chunk: the statements sent since the locking read, and the time
    // START TRANSACTION took.
    int sent_ = 0;
    qint64 round_trip_ns_ = 0;
    // The next chunk's size, for kLockMs, from this one's `count` records and lock time: at most
    // four times this one's, at least kFewestRecords; the most a chunk takes when the link's
    // round trips alone fill the time.
    int next_size(int count, qint64 locked_ns) const;
    bool committed_after_all(const ChunkPlan& p);

    RunContext& q_;
    db::StockQuery& t_;
    BatchSetup& s_;
    TextBinding& binding_;
    const NewStatus& status_;
    qint64 code_;
    Fallback fallback_;
    bool dry_run_;
    std::uint64_t session_ = 0;
    QString records_json_;
    std::vector<std::vector<PairRow>> pairs_[2]; // by table, by record of the chunk
};

int Chunk::next_size(int count, qint64 locked_ns) const {
    // The lock time as the link's round trips (the statements sent while the rows were locked,
    // each taking about what START TRANSACTION took) and the server's work for the records.
    const double locked_ms = double(locked_ns) / 1e6;
    const double link_ms = double(sent_) * double(round_trip_ns_) / 1e6;
    if (link_ms >= 0.75 * kLockMs)
        return kMostRecords; // the round trips alone fill it: a smaller chunk would not shorten it
    const double per_record = std::max(locked_ms - link_ms, 0.0) / count;
    const double fits = per_record > 0 ? (kLockMs - link_ms) / per_record : 4.0 * count;
    return int(
        std::clamp(std::min(fits, 4.0 * count), double(kFewestRecords), double(kMostRecords)));
}

void Chunk::run_statement(const std::string& statement, const std::vector<Param>& params,
                          bool write) {
    t_.set_sql(statement);
    ++sent_;
    if (!t_.run_in_session(session_, params))
        throw ChunkFailed{}; // the session is gone, and its transaction with it
    if (write && t_.warning_count() != 0)
        throw ChunkFailed{}; // what is stored would not be what the plan says
}

// `items` sent in as few runs of `statement` as the server's packet takes. Returns the first key
// value the runs generated (an insert's AUTO_INCREMENT: the smallest, the later runs' larger),
// or 0 when a run generated none.
qint64 Chunk::send_in_pieces(const std::string& statement, const QJsonArray& items,
                             const std::function<std::vector<Param>(const QString&)>& params) {
    if (items.isEmpty())
        return 0;
    bool generated = true;
    std::uint64_t first = 0;
    const std::uint64_t packet = t_.connection().max_packet();
    const std::uint64_t budget = packet > 4096 ? packet - 2048 : 2048;
    QJsonArray piece;
    std::uint64_t bytes = 2;
    for (const QJsonValue& item : items) {
        const std::uint64_t size =
            static_cast<std::uint64_t>(json_text(QJsonArray{item}).toUtf8().size());
        if (!piece.isEmpty() && bytes + size > budget) {
            run_statement(statement, params(json_text(piece)), true);
            generated = generated && t_.insert_id() != 0;
            first = first != 0 ? first : t_.insert_id();
            piece = QJsonArray();
            bytes = 2;
        }
        piece.append(item);
        bytes += size;
    }
    run_statement(statement, params(json_text(piece)), true);
    generated = generated && t_.insert_id() != 0;
    first = first != 0 ? first : t_.insert_id();
    return generated && first <= std::uint64_t(std::numeric_limits<qint64>::max()) ? qint64(first)
                                                                                   : 0;
}

void Chunk::roll_back() noexcept {
    try {
        t_.set_sql(sql::kRollbackSql);
        t_.run_in_session(session_);
    } catch (const Error&) {
        // A session lost now was rolled back by the server.
    }
}

void Chunk::read_pairs(int count) {
    const std::vector<Param> params{Param::number(code_), Param::text(status_.nuevo_estado),
                                    Param::text(records_json_)};
    const QString col_place = QString::fromLatin1(sql::kColPlace);
    const QString col_estado = QString::fromLatin1(sql::kColEstado);
    const QString col_exact = QString::fromLatin1(sql::kColExact);
    const QString col_same = QString::fromLatin1(sql::kColSame);
    for (int i = 0; i < 2; ++i) {
        run_statement(dry_run_ ? s_.plain_read[i] : s_.read_sql[i], params, false);
        pairs_[i].assign(std::size_t(count), {});
        for (int row = 0; row < t_.row_count(); ++row) {
            const std::optional<qint64> place = parse_whole_number(t_.field(row, col_place));
            if (!place || *place < 0 || *place >= count)
                throw ChunkFailed{};
            PairRow r;
            for (int part = 0; part < s_.key_parts[i]; ++part) {
                const std::optional<qint64> k =
                    parse_whole_number(t_.field(row, QStringLiteral("k%1").arg(part)));
                if (!k)
                    throw ChunkFailed{}; // a key no BIGINT holds: the records go one at a time
                r.key.push_back(*k);
            }
            r.estado = t_.field(row, col_estado);
            r.exact = t_.field(row, col_exact) == u'1';
            r.same = t_.field(row, col_same) == u'1';
            for (const cascade::Step& step : cascade::kSteps)
                if (step.table == kTables[i])
                    r.meets[step.number] =
                        t_.field(row, QStringLiteral("c%1").arg(step.number)) == u'1';
            pairs_[i][std::size_t(*place)].push_back(std::move(r));
        }
    }
}

ChunkPlan Chunk::decide_all(const RecordList& list, int first, int count,
                            const std::vector<QString>& cajas) {
    ChunkPlan p;
    p.results.resize(std::size_t(count));
    for (int j = 0; j < count; ++j) {
        const RecordNumber& nhc = list[std::size_t(first + j)];
        RecordResult& result = p.results[std::size_t(j)];
        RecordReads reads;
        reads.caja = cajas.empty() ? QString() : cajas[std::size_t(j)];
        // The cascade over the server's answers: a step's rows are those of its table that
        // the step's compare and condition select, the first of them the smallest by the
        // primary key (the read's order).
        bool in_doubt = false;
        for (const cascade::Step& step : cascade::kSteps) {
            for (const PairRow& r : pairs_[index_of(step.table)][std::size_t(j)]) {
                if ((step.nhc_as == cascade::NhcAs::Text || r.exact) && r.meets[step.number]) {
                    if (reads.step == nullptr) {
                        reads.step = &step;
                        reads.former = r.estado;
                    } else if (r.estado != reads.former) {
                        in_doubt = true; // which status the log names is the server's order's
                    }
                    if (s_.order_known[step.number] ||
                        step.log_text != cascade::LogText::FormerStatus)
                        break;
                }
            }
            if (reads.step != nullptr)
                break;
        }
        if (in_doubt) {
            // The status the log names is that of the first row the number-bound lookup reads,
            // as update_record() reads it: asked of the server here, in the chunk's transaction,
            // where the record's rows stand as the locking read found them.
            run_statement(reads.step->lookup_sql, {nhc_number(nhc)}, false);
            if (t_.row_count() == 0)
                throw ChunkFailed{};
            reads.former = t_.field(QString::fromLatin1(sql::kColEstado));
        }
        result.found_by = reads.step != nullptr ? FoundBy::Step : FoundBy::NoStep;
        if (reads.step == nullptr && fallback_ == Fallback::Insert) {
            const auto& pasv = pairs_[index_of(cascade::kFallbackLookupTable)][std::size_t(j)];
            reads.fallback = true;
            reads.insert_table =
                std::any_of(pasv.begin(), pasv.end(), [](const PairRow& r) { return r.exact; })
                    ? Table::Pasv
                    : Table::Act;
            const auto& into = pairs_[index_of(reads.insert_table)][std::size_t(j)];
            reads.stands = std::any_of(into.begin(), into.end(),
                                       [](const PairRow& r) { return r.exact && r.same; });
        }
        const std::optional<Change> change = decide(nhc, status_, code_, reads);
        if (!change) {
            result.outcome = RecordOutcome::NotFound;
            continue;
        }
        result.outcome = change->stands ? RecordOutcome::AlreadyDone : RecordOutcome::Updated;
        if (dry_run_)
            result.plan.change = change;
        if (change->stands || dry_run_)
            continue;
        const int i = index_of(change->way.table);
        const QString now = log::tdatetimetosqldate(QDateTime::currentDateTime());
        if (change->way.insert) {
            p.inserts[i].append(QJsonArray{j, nhc.text(), change->caja, now});
            p.inserted[i].push_back(&nhc);
        } else {
            for (const PairRow& r : pairs_[i][std::size_t(j)]) {
                if (!r.exact)
                    continue;
                QJsonArray key;
                for (const qint64 k : r.key)
                    key.append(QString::number(k)); // as text: a double holds 53 bits
                p.updates[i].append(key);
            }
        }
        p.logs.append(QJsonArray{j, change->log_text, now, QString::fromLatin1(change->log_kind)});
        p.log_texts.append(QJsonArray{change->log_text, QString::fromLatin1(change->log_kind)});
        if (q_.journal != nullptr) {
            BegunRecord begun; // the ids before its rows, once they are written (write_all)
            static_cast<cascade::Way&>(begun) = change->way;
            p.journaled.push_back({nhc, j, begun});
        }
    }
    return p;
}

void Chunk::write_all(ChunkPlan& p) {
    const Param code = Param::number(code_);
    const Param text = Param::text(status_.nuevo_estado);
    for (int i = 0; i < 2; ++i)
        send_in_pieces(s_.update_sql[i], p.updates[i], [&](const QString& json) {
            return std::vector<Param>{Param::text(json), code, text};
        });
    for (int i = 0; i < 2; ++i) {
        first_id_[i] = send_in_pieces(i == 0 ? sql::kChunkInsertActSql : sql::kChunkInsertPasvSql,
                                      p.inserts[i], [&](const QString& json) {
                                          return std::vector<Param>{code, text, Param::text(json)};
                                      });
        // An insert whose rows cannot be told by their ids: the journal could not find them.
        if (!p.inserts[i].isEmpty() && first_id_[i] == 0 && q_.journal != nullptr)
            throw ChunkFailed{};
    }
    // The inserted rows as stored: a stored text that is not the plain one sent (a trigger the
    // account cannot see rewrote it) would leave the survey untrue for the records after; the
    // records then go one at a time, whose inserts keep it true. One statement for both tables.
    const bool both = first_id_[0] != 0 && first_id_[1] != 0;
    if (first_id_[0] != 0 || first_id_[1] != 0) {
        const int i = first_id_[0] != 0 ? 0 : 1;
        run_statement(
            both     ? sql::kChunkStoredBothSql
            : i == 0 ? sql::kChunkStoredActSql
                     : sql::kChunkStoredPasvSql,
            both ? std::vector<Param>{Param::number(first_id_[0]), Param::number(first_id_[1])}
                 : std::vector<Param>{Param::number(first_id_[i])},
            false);
        const QString col_nhc = QString::fromLatin1(sql::kColNhc);
        const qsizetype inserted = (first_id_[0] != 0 ? p.inserts[0].size() : 0) +
                                   (first_id_[1] != 0 ? p.inserts[1].size() : 0);
        if (t_.row_count() < inserted)
            throw ChunkFailed{};
        for (int row = 0; row < t_.row_count(); ++row)
            if (!RecordNumber(t_.field(row, col_nhc)).plain())
                throw ChunkFailed{};
    }
    first_log_id_ = send_in_pieces(sql::kChunkLogSql, p.logs, [&](const QString& json) {
        return std::vector<Param>{Param::text(QString::fromLatin1(log::kUsuario)),
                                  Param::text(json)};
    });
    // Log rows that cannot be told by their ids: a COMMIT whose answer is lost could not be read
    // back, nor a retry find them.
    if (!p.logs.isEmpty() && first_log_id_ == 0)
        throw ChunkFailed{};
    for (RunJournal::ChunkWrite& w : p.journaled) {
        w.begun.rows_before = w.begun.insert ? first_id_[index_of(w.begun.table)] - 1 : 0;
        w.begun.logs_before = first_log_id_ - 1;
    }
}

// After a COMMIT whose answer was lost: whether the chunk's log rows stand, on a new session.
bool Chunk::committed_after_all(const ChunkPlan& p) {
    const int wanted = static_cast<int>(p.logs.size());
    int standing = 0;
    try {
        t_.set_sql(sql::kChunkLogsStandingSql);
        t_.run({Param::text(json_text(p.log_texts)), Param::number(first_log_id_ - 1),
                Param::text(QString::fromLatin1(log::kUsuario))});
        standing = t_.field(QString::fromLatin1(sql::kColCount)).toInt();
    } catch (const db::DbError& e) {
        throw RunError(QStringLiteral("No se sabe si el servidor de stock guardó los cambios de %1 "
                                      "HC: no se pudo comprobar (%2)")
                           .arg(wanted)
                           .arg(e.message()));
    }
    if (standing == wanted)
        return true;
    if (standing == 0)
        return false;
    throw RunError(QStringLiteral("El servidor de stock guardó %1 de los %2 registros de logs de "
                                  "un grupo de HC que debía guardar enteros o ninguno")
                       .arg(standing)
                       .arg(wanted));
}

std::optional<std::vector<RecordResult>> Chunk::run(const RecordList& list, int first, int count,
                                                    const std::vector<QString>& cajas) {
    db::StockConnection& c = t_.connection();
    QJsonArray records;
    for (int j = 0; j < count; ++j)
        records.append(QJsonArray{j, list[std::size_t(first + j)].text(),
                                  QString::number(*list[std::size_t(first + j)].number())});
    records_json_ = json_text(records);
    QElapsedTimer locked;
    ChunkPlan p;
    bool begun = false;
    try {
        if (!c.connected())
            c.connect();
        session_ = c.sessions();
        if (!dry_run_ && s_.read_committed_session != session_) {
            run_statement(sql::kReadCommittedSql, {}, false);
            s_.read_committed_session = session_;
        }
        if (!dry_run_) {
            QElapsedTimer trip; // a statement that does next to nothing: the link's round trip
            trip.start();
            run_statement(sql::kStartTransactionSql, {}, false);
            round_trip_ns_ = trip.nsecsElapsed();
            begun = true;
        }
        locked.start();
        sent_ = 0;
        read_pairs(count);
        p = decide_all(list, first, count, cajas);
        if (dry_run_)
            return std::move(p.results);
        write_all(p);
        if (q_.journal != nullptr && !p.journaled.empty())
            q_.journal->before_chunk(p.journaled);
    } catch (const ChunkFailed&) {
        if (begun)
            roll_back();
        return std::nullopt;
    } catch (const Error&) {
        if (begun)
            roll_back();
        return std::nullopt;
    } catch (...) {
        if (begun)
            roll_back();
        throw;
    }
    kill_point("chunk_before_commit");
    bool committed = true;
    try {
        run_statement(sql::kCommitSql, {}, false);
    } catch (const ChunkFailed&) {
        committed = false;
    } catch (const Error&) {
        committed = false;
    }
    if (!committed) {
        roll_back(); // a session that still stands ends whatever is left of the transaction
        if (p.logs.isEmpty() || !committed_after_all(p))
            return std::nullopt;
    }
    kill_point("chunk_after_commit");
    s_.chunk_size = next_size(count, locked.nsecsElapsed());
    // The binding stays true: each stored text was read back plain (write_all()), and a plain text
    // equals only its own number. A table whose insert generates no key value is taken as not
    // surveyed, as update_record does.
    for (int i = 0; i < 2; ++i)
        if (!p.inserted[i].empty() &&
            (q_.catalog.stock_stored_by_key[i].empty() || first_id_[i] == 0))
            binding_.inserted(q_, kTables[i], *p.inserted[i].front(), 0);
    return std::move(p.results);
}

} // namespace

void update_records_in_chunks(RunContext& q, TextBinding& binding, const RecordList& records,
                              const NewStatus& status, Fallback fallback, bool dry_run,
                              const RecordHooks& hooks) {
    const int n = int(records.size());
    const std::optional<qint64> code = parse_whole_number(status.nuevo_id_activo);
    BatchSetup* setup = code ? setup_for(q, records, dry_run) : nullptr;
    const auto again = [&](int i) {
        if (hooks.next)
            hooks.next(i);
    };
    // The box numbers read ahead for the chunks, from the record `boxes_first` of the list.
    std::vector<QString> boxes;
    int boxes_first = 0;
    int i = 0;
    while (i < n) {
        if (setup == nullptr) {
            again(i);
            update_one_record(q, binding, records, i, status, fallback, dry_run, hooks);
            ++i;
            continue;
        }
        // The chunk: consecutive records it can take, up to its size and the server's packet.
        const std::uint64_t packet = q.stock.connection().max_packet();
        const std::uint64_t room = packet > 1024 ? (packet - 1024) / kRecordBytes : kMostRecords;
        const int limit = int(std::clamp<std::uint64_t>(
            std::min<std::uint64_t>(room, std::uint64_t(setup->chunk_size)), 1, kMostRecords));
        const int first = i;
        int pending = -1;
        std::exception_ptr stopped;
        QSet<QString> texts;
        while (i < n && i - first < limit) {
            const RecordNumber& nhc = records[std::size_t(i)];
            if (texts.contains(nhc.text()))
                break; // the next chunk reads what this one writes for it
            try {
                again(i);
            } catch (...) {
                stopped = std::current_exception();
                break;
            }
            const bool takes = nhc.plain() &&
                               (setup->whole[0] || binding.stock_as_text(Table::Act, nhc)) &&
                               (setup->whole[1] || binding.stock_as_text(Table::Pasv, nhc)) &&
                               (q.journal == nullptr || !q.journal->holds(nhc));
            if (!takes) {
                pending = i++;
                break;
            }
            texts.insert(nhc.text());
            ++i;
        }
        const int count = (pending >= 0 ? pending : i) - first;
        // The box numbers: those of the records from the chunk's first, as many as a chunk may
        // take, read once for this chunk and the next ones; a lookup that fails cuts the chunk
        // before its record, which then goes on its own (and fails the same way).
        int taken = count;
        if (count > 0 && fallback == Fallback::Insert) {
            if (first < boxes_first || first + count > boxes_first + int(boxes.size())) {
                boxes_first = first;
                boxes.clear();
                try {
                    box_numbers(q, binding, records, first, std::min(kMostRecords, n - first),
                                boxes);
                } catch (const db::DbError&) {
                    // `boxes` holds those before the failing record.
                }
            }
            taken = std::clamp(boxes_first + int(boxes.size()) - first, 0, count);
        }
        if (taken > 0) {
            std::vector<QString> cajas;
            if (fallback == Fallback::Insert)
                cajas.assign(boxes.begin() + (first - boxes_first),
                             boxes.begin() + (first - boxes_first) + taken);
            Chunk chunk(q, *setup, binding, status, *code, fallback, dry_run);
            const std::optional<std::vector<RecordResult>> results =
                chunk.run(records, first, taken, cajas);
            if (results) {
                if (q.journal != nullptr)
                    q.journal->after_chunk(std::vector<RecordNumber>(
                        records.begin() + first, records.begin() + first + taken));
                for (int j = 0; j < taken; ++j) {
                    if (hooks.starting)
                        hooks.starting(first + j);
                    if (hooks.done)
                        hooks.done(first + j, (*results)[std::size_t(j)]);
                }
            } else {
                for (int j = 0; j < taken; ++j) {
                    again(first + j);
                    update_one_record(q, binding, records, first + j, status, fallback, dry_run,
                                      hooks);
                }
            }
        }
        // The records the box numbers cut off the chunk, each on its own.
        for (int j = taken; j < count; ++j) {
            if (j > 0)
                again(first + j);
            update_one_record(q, binding, records, first + j, status, fallback, dry_run, hooks);
        }
        if (stopped)
            std::rethrow_exception(stopped);
        if (pending >= 0) {
            if (count > 0)
                again(pending);
            update_one_record(q, binding, records, pending, status, fallback, dry_run, hooks);
        }
    }
}

} // namespace hcs::sync

#include "record_update.h"

#include "box_numbers.h"
#include "cascade.h"
#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "journal.h"
#include "key_order.h"
#include "kill_point.h"
#include "log/log_host.h"
#include "log/log_writer.h"
#include "log/timestamp.h"
#include "numbers.h"
#include "record_reads.h"
#include "run_error.h"

namespace hcs::sync {

namespace {

using db::Param;
namespace sql = db::stock;

using cascade::NhcAs;
using cascade::Step;
using cascade::table_sql;

QString step_description(const Step& step, const QString& nhc, const QString& estado_tolvaren,
                         const QString& nuevo_estado) {
    const char* middle = cascade::fixed_middle(step.log_text);
    return QString::fromUtf8(cascade::kUpdateStart) +
           QString::fromUtf8(table_sql(step.table).name) + QString::fromUtf8(cascade::kHc) + nhc +
           (middle != nullptr ? QString::fromUtf8(middle)
                              : QString::fromUtf8(cascade::kFormerBefore) + estado_tolvaren +
                                    QString::fromUtf8(cascade::kFormerAfter)) +
           nuevo_estado;
}

// The params that select the record's rows of a table by its number: the number itself, or
// the record number as exact text (twice, see stock_sql.h) where that selects the same rows.
std::vector<Param> nhc_params(bool as_text, const RecordNumber& nhc) {
    if (as_text)
        return {Param::text(nhc.text()), Param::text(nhc.text())};
    return {nhc_number(nhc)};
}

int index_of(cascade::Table table) {
    return table == cascade::Table::Act ? 0 : 1;
}

// Every row of the record in `table` gets the new status: the rows whose `nhc` equals the
// record number as a number. By the record number as exact text where that selects the same
// rows; otherwise the rows are found by the number compare (a SELECT, which only warns on a
// stored text that is no number) and updated one by one by the table's key, so that no UPDATE
// compares a stored text with a number (which fails under strict mode as soon as any row of the
// table holds a text that is no number) and no stored text has to come back as it is stored (a
// FLOAT column, a multi-byte character set). A table whose key cannot be read has each stored
// text that equals the number updated by its bytes where `nhc` holds strings, and gets the
// number-bound update where it holds numbers.
void update_rows(RunContext& q, cascade::Table table, bool as_text, const RecordNumber& nhc,
                 qint64 code, const QString& nuevo_estado) {
    db::StockQuery& t = q.stock;
    const int i = index_of(table);
    if (as_text) {
        t.set_sql(table_sql(table).update_exact_sql);
        t.run({Param::number(code), Param::text(nuevo_estado), Param::text(nhc.text()),
               Param::text(nhc.text())});
        return;
    }
    const std::string& rows_sql = q.catalog.stock_key_rows[i];
    if (rows_sql.empty() && q.catalog.stock_by_bytes[i]) {
        t.set_sql(table_sql(table).stored_bytes_sql);
        t.run({nhc_number(nhc)});
        QStringList stored;
        for (int row = 0; row < t.row_count(); ++row)
            stored << t.field(row, QString::fromLatin1(sql::kColBytes));
        t.set_sql(table_sql(table).update_bytes_sql);
        for (const QString& h : stored)
            t.run({Param::number(code), Param::text(nuevo_estado), Param::text(h), Param::text(h)});
        return;
    }
    if (rows_sql.empty()) {
        t.set_sql(table_sql(table).update_sql);
        t.run({Param::number(code), Param::text(nuevo_estado), nhc_number(nhc)});
        return;
    }
    t.set_sql(rows_sql);
    t.run({nhc_number(nhc)});
    const int parts = q.catalog.stock_key_parts[i];
    std::vector<std::vector<Param>> updates;
    for (int row = 0; row < t.row_count(); ++row) {
        std::vector<Param> params{Param::number(code), Param::text(nuevo_estado)};
        for (int part = 0; part < parts; ++part) {
            const QString value = t.field(row, QStringLiteral("k%1").arg(part));
            const std::optional<qint64> n = parse_whole_number(value);
            if (!n)
                throw RunError(QStringLiteral("La clave \"%1\" no es un número entero").arg(value));
            params.push_back(Param::number(*n));
        }
        updates.push_back(std::move(params));
    }
    t.set_sql(q.catalog.stock_key_update[i]);
    for (const std::vector<Param>& params : updates)
        t.run(params);
}

RecordOutcome logged(bool written) {
    return written ? RecordOutcome::Updated : RecordOutcome::UpdatedNoLog;
}

// The key of `table` as the catalog shows it (sync/key_order.h); none when the catalog cannot
// be read (the server's order and the number-bound update, as the number-bound statements have
// them).
key_order::TableKey table_key(db::StockQuery& t, cascade::Table table, bool* innodb) {
    std::vector<key_order::UniquePart> parts;
    try {
        t.set_sql(sql::kTableKeySql);
        t.run({Param::text(QString::fromLatin1(table_sql(table).name))});
        const auto text = [&](int row, const char* column) {
            return t.field(row, QString::fromLatin1(column)).toStdString();
        };
        for (int i = 0; i < t.row_count(); ++i)
            parts.push_back({text(i, sql::kColKeyIndex), text(i, sql::kColKeyColumn),
                             text(i, sql::kColKeyDirection) == "D",
                             text(i, sql::kColKeyNullable) == "YES", text(i, sql::kColKeyType)});
        if (innodb != nullptr)
            *innodb = t.row_count() > 0 && text(0, sql::kColKeyEngine) == sql::kEngineInnoDb;
    } catch (const db::DbError&) {
        parts.clear();
    }
    return key_order::table_key(parts);
}

// Whether `nhc` of `table` holds strings (text or bytes), by the catalog; false when the catalog
// cannot tell.
bool nhc_holds_strings(db::StockQuery& t, cascade::Table table) {
    try {
        t.set_sql(sql::kNhcColumnSql);
        t.run({Param::text(QString::fromLatin1(table_sql(table).name))});
        if (t.row_count() != 1)
            return false;
        const QString type = t.field(QString::fromLatin1(sql::kColKeyType));
        return !t.field(QString::fromLatin1(sql::kColCharset)).isEmpty() ||
               type.endsWith(QStringLiteral("binary")) || type.endsWith(QStringLiteral("blob"));
    } catch (const db::DbError&) {
        return false;
    }
}

} // namespace

void read_stock_catalog(RunContext& q) {
    CatalogFacts& c = q.catalog;
    if (c.stock_read)
        return;
    for (const cascade::Table t : {cascade::Table::Act, cascade::Table::Pasv}) {
        const int i = index_of(t);
        const key_order::TableKey key = table_key(q.stock, t, &c.stock_innodb[i]);
        c.stock_order[i] = key.order;
        c.stock_primary[i] = key.primary;
        c.stock_key_is_primary[i] =
            !key.primary.empty() && key.update_key.size() == key.primary.size();
        c.stock_key_parts[i] = static_cast<int>(key.update_key.size());
        c.stock_key_rows[i].clear();
        c.stock_key_update[i].clear();
        c.stock_by_bytes[i] = key.update_key.empty() && nhc_holds_strings(q.stock, t);
        c.stock_stored_by_key[i].clear();
        if (key.update_key.size() == 1) {
            std::string where;
            key_order::add(where, "", key.update_key.front(), '`', '`', false);
            c.stock_stored_by_key[i] = std::string(sql::kStoredNhcSelect) + table_sql(t).qualified +
                                       " WHERE " + where + " = ?";
        }
        if (!key.update_key.empty()) {
            c.stock_key_rows[i] =
                key_order::key_rows_sql(key.update_key, table_sql(t).qualified, sql::kNhcByNumber);
            c.stock_key_update[i] =
                key_order::key_update_sql(key.update_key, table_sql(t).qualified);
        }
    }
    c.stock_read = true;
}

bool first_row_by_key(RunContext& q, const Step& step, const RecordNumber& nhc) {
    if (step.log_text != cascade::LogText::FormerStatus || step.nhc_as == NhcAs::Text)
        return true;
    read_stock_catalog(q);
    CatalogFacts& c = q.catalog;
    int& known = c.step_plan_in_key_order[step.number - 1];
    if (known >= 0)
        return known == 1;
    const int i = index_of(step.table);
    bool by_key = false;
    if (!c.stock_order[i].empty() && c.stock_innodb[i]) {
        try {
            db::StockQuery& t = q.stock;
            t.set_sql(std::string(sql::kExplainPrefix) + step.lookup_sql);
            const qint64 n = nhc.number().value_or(0);
            t.run({Param::number(n)});
            by_key = t.row_count() == 1 &&
                     t.field(QString::fromLatin1(sql::kColPlanType)) ==
                         QLatin1StringView(sql::kPlanFullScan) &&
                     !t.field(QString::fromLatin1(sql::kColPlanPartitions)).contains(u',');
        } catch (const db::DbError&) {
            by_key = false;
        }
    }
    known = by_key ? 1 : 0;
    if (!by_key) {
        bool told = false;
        for (int s = 0; s < 7; ++s)
            told = told || (s != step.number - 1 && c.step_plan_in_key_order[s] == 0 &&
                            cascade::kSteps[s].table == step.table);
        if (!told)
            q.tell(QStringLiteral("actualiza_hcs: %1: the first row of a lookup is read as the "
                                  "statement by number reads it (its plan is not a scan in "
                                  "primary-key order), at the cost of a scan of the table")
                       .arg(QString::fromLatin1(table_sql(step.table).name)));
    }
    return by_key;
}

namespace {

// `sql` with the order of `table`'s lookups whose first row is read appended.
std::string first_row_lookup(RunContext& q, cascade::Table table, const char* sql) {
    read_stock_catalog(q);
    return sql + q.catalog.stock_order[index_of(table)];
}

QString insert_description(cascade::Table table, const QString& nhc, const QString& nuevo_estado) {
    return QString::fromUtf8(cascade::kInsertStart) + QString::fromUtf8(table_sql(table).name) +
           QString::fromUtf8(cascade::kHc) + nhc + QString::fromUtf8(cascade::kInsertStatus) +
           nuevo_estado;
}

// The largest ids of `table` and of logs before a write, and whether a row identical to
// (`nhc`, `code`, `estado`) stands in `table` (db/stock_sql.h).
struct BeforeWrite {
    qint64 rows_max = 0;
    qint64 logs_max = 0;
    bool same = false;
};
BeforeWrite before_write(db::StockQuery& t, cascade::Table table, const QString& nhc, qint64 code,
                         const QString& estado) {
    t.set_sql(table == cascade::Table::Act ? sql::kBeforeWriteActSql : sql::kBeforeWritePasvSql);
    t.run({Param::text(nhc), Param::text(nhc), Param::number(code), Param::text(estado)});
    const auto col = [&](const char* c) { return t.field(QString::fromLatin1(c)).toLongLong(); };
    return {col(sql::kColRowsMax), col(sql::kColLogsMax), col(sql::kColSame) > 0};
}

// The writes of a record, the same for the run and for a retry that finishes a record its
// interrupted run had begun.
void write_update(RunContext& q, const TextBinding& binding, cascade::Table table,
                  const RecordNumber& nhc, qint64 code, const QString& nuevo_estado) {
    read_stock_catalog(q); // a retry's completion comes before any lookup of the run
    update_rows(q, table, binding.stock_as_text(table, nhc), nhc, code, nuevo_estado);
}

void write_insert(RunContext& q, TextBinding& binding, cascade::Table table,
                  const RecordNumber& nhc, const QString& caja, qint64 code,
                  const QString& nuevo_estado) {
    db::StockQuery& t = q.stock;
    const QString fecha_hora = log::tdatetimetosqldate(QDateTime::currentDateTime());
    t.set_sql(table_sql(table).insert_sql);
    t.run({Param::text(nhc.text()), Param::text(caja), Param::text(fecha_hora), Param::number(code),
           Param::text(nuevo_estado)});
    binding.inserted(q, table, nhc, t.insert_id());
}

bool write_log(RunContext& q, const QString& description, const char* kind) {
    if (log::Frm_main != nullptr) // a run without the log's connection writes no log row
        kill_point("before_log");
    const bool written = log::insert_log(description, QString::fromLatin1(kind));
    if (q.journal != nullptr)
        q.journal->after_log(written);
    return written;
}

bool counted(db::StockQuery& t) {
    return t.field(QString::fromLatin1(sql::kColCount)) != QStringLiteral("0");
}

} // namespace

std::optional<Change> decide(const RecordNumber& nhc, const NewStatus& status, qint64 code,
                             const RecordReads& reads) {
    Change c;
    c.nhc = nhc;
    c.code = code;
    c.new_status = status.nuevo_estado;
    if (reads.step != nullptr) {
        c.way = {false, reads.step->number, reads.step->table, reads.former};
        c.log_text = step_description(*reads.step, nhc.text(), reads.former, status.nuevo_estado);
        c.log_kind = log::kKindUpdate;
        return c;
    }
    if (!reads.fallback)
        return std::nullopt;
    c.way = {true, 0, reads.insert_table, QString()};
    c.caja = reads.caja;
    c.log_text = insert_description(reads.insert_table, nhc.text(), status.nuevo_estado);
    c.log_kind = log::kKindInsert;
    c.stands = reads.stands;
    return c;
}

namespace {

// What apply() sends of a change: its write, its log row, or both.
enum class Part { Write = 1, Log = 2, Both = 3 };

// Sends `c`: the update of its rows or its insert, then its log row (as `parts` says); the same
// for the run and for a retry that finishes a record its interrupted run had begun. Returns
// whether the log row was written (true when it was not asked for).
bool apply(RunContext& q, TextBinding& binding, const Change& c, Part parts = Part::Both) {
    if ((int(parts) & int(Part::Write)) != 0) {
        if (c.way.insert)
            write_insert(q, binding, c.way.table, c.nhc, c.caja, c.code, c.new_status);
        else
            write_update(q, binding, c.way.table, c.nhc, c.code, c.new_status);
    }
    if ((int(parts) & int(Part::Log)) == 0)
        return true;
    return write_log(q, c.log_text, c.log_kind);
}

// A record the interrupted run began: what it was to become is decided again here, from the
// stage and the servers (the journal gives the way its change went and the ids before it);
// the write is done again where it is an update (the same values, so doing it twice changes
// nothing), or looked for among the rows written since and done where it is an insert; then
// its log row is looked for among the rows written since, by its exact text, and written when
// it is not there.
RecordOutcome finish_begun(RunContext& q, TextBinding& binding, const RecordNumber& nhc,
                           const NewStatus& status, Fallback fallback, const JournaledRecord& r,
                           qint64 code) {
    const BegunRecord& w = r.begun;
    db::StockQuery& t = q.stock;
    const bool write = r.state == JournaledRecord::State::Begun;
    if (write && w.insert && fallback != Fallback::Insert)
        return RecordOutcome::NotUpdated;
    RecordReads reads;
    if (w.insert) {
        reads.fallback = true;
        reads.insert_table = w.table;
        if (write)
            reads.caja = box_number(q, binding, nhc);
    } else {
        reads.step = &cascade::kSteps[w.step - 1];
        reads.former = w.former;
    }
    const Change change = *decide(nhc, status, code, reads);
    if (write) {
        bool done = false;
        if (w.insert) {
            t.set_sql(w.table == cascade::Table::Act ? sql::kOwnInsertActSql
                                                     : sql::kOwnInsertPasvSql);
            t.run({Param::number(w.rows_before), Param::text(nhc.text()), Param::text(nhc.text()),
                   Param::text(change.caja), Param::number(code), Param::text(change.new_status)});
            done = counted(t);
        }
        if (!done)
            apply(q, binding, change, Part::Write);
    }
    t.set_sql(sql::kOwnLogSql);
    t.run({Param::number(w.logs_before), Param::text(QString::fromLatin1(log::kUsuario)),
           Param::text(QString::fromLatin1(change.log_kind)), Param::text(change.log_text)});
    if (counted(t)) {
        if (q.journal != nullptr)
            q.journal->after_log(true);
        return RecordOutcome::Updated;
    }
    return logged(apply(q, binding, change, Part::Log));
}

} // namespace

RecordOutcome update_record(RunContext& q, TextBinding& binding, const RecordNumber& nhc,
                            const NewStatus& status, Fallback fallback, FoundBy* found_by,
                            PlannedChange* plan) {
    FoundBy ignored = FoundBy::Unknown;
    FoundBy& found = found_by != nullptr ? *found_by : ignored;
    found = FoundBy::Unknown;
    const std::optional<qint64> parsed_code = parse_whole_number(status.nuevo_id_activo);
    // What the journal of an interrupted run of the same batch holds of the record.
    const JournaledRecord journaled =
        q.journal != nullptr ? q.journal->begin_record(nhc) : JournaledRecord{};
    if (journaled.state != JournaledRecord::State::New) {
        const BegunRecord& w = journaled.begun;
        found = w.insert ? FoundBy::NoStep : FoundBy::Step;
        if (plan != nullptr) {
            Change c;
            c.way = w;
            c.nhc = nhc;
            c.new_status = status.nuevo_estado;
            plan->change = std::move(c);
            plan->resumed = true;
            return RecordOutcome::Updated;
        }
        if (journaled.state == JournaledRecord::State::Finished)
            return RecordOutcome::Updated;
        if (!parsed_code)
            return RecordOutcome::NotUpdated;
        try {
            return finish_begun(q, binding, nhc, status, fallback, journaled, *parsed_code);
        } catch (const Error& e) {
            if (!e.ends_record())
                throw;
            return RecordOutcome::NotUpdated;
        }
    }
    RecordReads reads;
    if (fallback == Fallback::Insert)
        reads.caja = box_number(q, binding, nhc);
    db::StockQuery& t = q.stock;
    const QString estado_col = QString::fromLatin1(sql::kColEstado);

    // Every stock statement that fails ends the record here: going on would let a later step
    // or the insert act on a record whose real state is unknown.
    try {
        if (!parsed_code)
            return RecordOutcome::NotUpdated;
        const qint64 code = *parsed_code;
        // The reads: the cascade's lookups up to the first that finds a row, then, when none
        // does and an insert is asked for, the fallback's lookup and the rows standing.
        for (const Step& step : cascade::kSteps) {
            const bool as_text = binding.stock_as_text(step.table, nhc);
            if (step.nhc_as == NhcAs::Text) {
                t.set_sql(first_row_lookup(q, step.table, step.lookup_sql));
                t.run({Param::text(nhc.text())});
            } else if (!first_row_by_key(q, step, nhc)) {
                t.set_sql(step.lookup_sql);
                t.run({nhc_number(nhc)});
            } else {
                t.set_sql(first_row_lookup(q, step.table,
                                           as_text ? step.lookup_exact_sql : step.lookup_sql));
                t.run(nhc_params(as_text, nhc));
            }
            if (t.row_count() == 0)
                continue;
            reads.step = &step;
            // Read before the update and the log row replace the shared query's result.
            reads.former = t.field(estado_col);
            break;
        }
        found = reads.step != nullptr ? FoundBy::Step : FoundBy::NoStep;
        BeforeWrite ids;
        if (reads.step == nullptr && fallback == Fallback::Insert) {
            const bool pasv_as_text = binding.stock_as_text(cascade::kFallbackLookupTable, nhc);
            t.set_sql(first_row_lookup(q, cascade::kFallbackLookupTable,
                                       pasv_as_text ? sql::kFallbackLookupExactSql
                                                    : sql::kFallbackLookupSql));
            t.run(nhc_params(pasv_as_text, nhc));
            reads.fallback = true;
            reads.insert_table = t.row_count() > 0 ? cascade::Table::Pasv : cascade::Table::Act;
            // A row identical to the one the insert would add (the same stored text, code and
            // status text) stands for the record: a repeated run of the batch adds no second
            // one.
            ids = before_write(t, reads.insert_table, nhc.text(), code, status.nuevo_estado);
            reads.stands = ids.same;
        }

        const std::optional<Change> change = decide(nhc, status, code, reads);
        if (!change)
            return RecordOutcome::NotFound;
        if (plan != nullptr) {
            plan->change = change;
            return change->stands ? RecordOutcome::AlreadyDone : RecordOutcome::Updated;
        }
        if (change->stands)
            return RecordOutcome::AlreadyDone;
        if (q.journal != nullptr) {
            if (!change->way.insert) {
                if (!binding.stock_as_text(change->way.table, nhc) && !nhc.number())
                    return RecordOutcome::NotUpdated; // the update cannot take it
                ids = before_write(t, change->way.table, nhc.text(), code, status.nuevo_estado);
            }
            BegunRecord begun;
            static_cast<cascade::Way&>(begun) = change->way;
            begun.rows_before = ids.rows_max;
            begun.logs_before = ids.logs_max;
            q.journal->before_write(begun);
        }
        return logged(apply(q, binding, *change));
    } catch (const Error& e) {
        // A stock statement failed, or the record number is not one it can take; anything else
        // (the journal, a stop) ends the run.
        if (!e.ends_record())
            throw;
        return RecordOutcome::NotUpdated;
    }
}

} // namespace hcs::sync

/*
 * Finds out which record numbers of a batch equal a stored text that is not in plain form, and
 * answers from those sets whether a record may be bound as text. survey() fills one Known for each
 * table; a table whose survey failed is left with an empty Known, which allows nothing, so a
 * failure costs speed and not correctness. inserted() must follow an insert of the run before the
 * next record is asked about, because the new row can add to the sets. The stock queries share
 * q.stock, so a result has to be read out before the next statement is set.
 */
#include "text_binding.h"

#include "box_order.h"
#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "numbers.h"
#include "run_lock.h"
#include "survey_chunks.h"

#include <limits>

namespace hcs::sync {

namespace {

namespace stock_sql = db::stock;
namespace production_sql = db::production;

// Adds a survey's number to `into`. false when it is no whole number (it cannot be, but a
// survey that cannot be read is no survey).
bool add_number(const QString& value, QSet<qint64>& into) {
    const std::optional<qint64> n = parse_whole_number(value);
    if (n)
        into.insert(*n);
    return n.has_value();
}

// Stops at the first value that is no whole number and leaves the earlier ones in `into`: after
// false the caller must not use the set.
bool read_numbers(const db::StockQuery& t, QSet<qint64>& into) {
    const QString column = QString::fromLatin1(stock_sql::kColSurveyNumber);
    for (int i = 0; i < t.row_count(); ++i)
        if (!add_number(t.field(i, column), into))
            return false;
    return true;
}

// The production rows are read through a cursor that p.next() moves on, so one result can be read
// this way once.
bool read_numbers(db::ProductionQuery& p, QSet<qint64>& into) {
    const QString column = QString::fromLatin1(production_sql::kColSurveyNumber);
    for (int i = 0, rows = p.row_count(); i < rows; ++i, p.next())
        if (!add_number(p.field(column), into))
            return false;
    return true;
}

// The run's first survey of loteado, sent with loteado's clustered key in one request: the key
// goes to the catalog (box_order.h), the survey to `surveyed` and `numbers` as the survey alone
// gives them. False when
// the request fails (the survey's own failure among the causes): nothing of it is kept, and
// each is then read alone.
bool survey_with_key(db::ProductionQuery& p, CatalogFacts& catalog, bool& surveyed,
                     QSet<qint64>& numbers) {
    // Collected in locals, so that an error halfway leaves the catalog and the caller's set as
    // they were.
    std::vector<LoteadoKeyPart> key;
    QSet<qint64> read;
    int rows_read = 0;
    bool whole = true;
    try {
        p.set_sql(production_sql::kSurveyWithKeySql);
        p.run();
        const QString key_col = QString::fromLatin1(production_sql::kColKeyColumn);
        const QString desc_col = QString::fromLatin1(production_sql::kColKeyDescending);
        const QString number_col = QString::fromLatin1(production_sql::kColSurveyNumber);
        for (int i = 0, rows = p.row_count(); i < rows; ++i, p.next()) {
            const QString column = p.field(key_col);
            // Key parts and survey numbers come in one result: a row with a key column name is a
            // key part, any other row carries a number.
            if (!column.isEmpty()) {
                key.push_back({column.toStdString(), p.field(desc_col) == QStringLiteral("1")});
                continue;
            }
            ++rows_read;
            // add_number() stands left of the && so that it runs for every number row; one bad
            // value keeps `whole` false to the end.
            whole = add_number(p.field(number_col), read) && whole;
        }
    } catch (const db::DbError&) {
        return false;
    }
    set_box_order(catalog, key);
    // The key rows are left out of this count. With kSurveyLimit numbers or more the list may be
    // incomplete, so loteado counts as not surveyed; the function still returns true, and the
    // survey is not sent again alone.
    surveyed = rows_read < production_sql::kSurveyLimit && whole;
    if (surveyed)
        numbers = std::move(read);
    return true;
}

// For a max_packet of 1089 a chunk holds 65 bytes (1089 - 1024); for 1088 or less, 0 included, it
// holds 64.
std::vector<QString> chunks(const std::vector<std::int64_t>& numbers, std::uint64_t max_packet) {
    std::vector<QString> out;
    for (const std::string& c : survey_chunks::make(numbers, survey_chunks::bytes_for(max_packet)))
        out.push_back(QString::fromStdString(c));
    return out;
}

} // namespace

bool TextBinding::Known::allows(const RecordNumber& nhc) const {
    // plain() is tested before number() is dereferenced. It is also needed for the answer: the
    // stock survey sends plain numbers alone, so the absence of any other number from the set
    // would prove nothing.
    return surveyed && nhc.plain() && !numbers.contains(*nhc.number());
}

TextBinding TextBinding::survey(RunContext& q, bool production,
                                const std::vector<RecordNumber>& records) {
    TextBinding b;
    std::vector<std::int64_t> plain;
    for (const RecordNumber& r : records)
        if (r.plain())
            plain.push_back(*r.number());
    db::StockQuery& t = q.stock;
    for (const cascade::Table table : {cascade::Table::Act, cascade::Table::Pasv}) {
        Known& k = b.of(table);
        try {
            // The chunks are cut once for both tables, after connecting, since their size depends
            // on the server's packet. Even a batch without plain numbers gives one chunk, so an
            // empty batch_ means that they are still to be made, as when connecting failed for the
            // first table.
            if (b.batch_.empty()) {
                if (!t.connection().connected())
                    t.connection().connect();
                b.batch_ = chunks(plain, t.connection().max_packet());
            }
            t.set_sql(cascade::table_sql(table).survey_sql);
            k.surveyed = true;
            for (const QString& chunk : b.batch_) {
                t.run({db::Param::text(chunk)});
                // Once a chunk could not be read, the results of the later ones are skipped and
                // the whole table is dropped below.
                k.surveyed = k.surveyed && read_numbers(t, k.numbers);
            }
            if (!k.surveyed)
                k = Known{};
        } catch (const db::DbError&) {
            k = Known{};
        }
    }
    if (production) {
        db::ProductionQuery& p = q.box_lookup;
        Known& k = b.production_;
        // The joint request is tried while the catalog has no box order yet. If it fails, `k` is
        // untouched and the survey goes out alone below.
        if (!box_order_read(q.catalog) && survey_with_key(p, q.catalog, k.surveyed, k.numbers))
            return b;
        try {
            p.set_sql(production_sql::kSurveySql);
            p.run();
            const int rows = p.row_count();
            // At the limit `surveyed` stays false, and every record number goes to loteado as a
            // number.
            if (rows < production_sql::kSurveyLimit)
                k.surveyed = read_numbers(p, k.numbers);
        } catch (const db::DbError&) {
            k = Known{};
        }
    }
    return b;
}

TextBinding TextBinding::survey_holding(RunLock& lock, RunContext& q, bool production,
                                        const std::vector<RecordNumber>& records) {
    if (!q.options.text_lookups)
        return TextBinding();
    for (;;) {
        TextBinding b = survey(q, production, records);
        const qint64 waited = lock.waited_ms();
        // An unchanged wait means that no other copy held the lock in between, so the survey still
        // stands. If waited_ms() went from 0 to 1500 across keep(), the loop surveys again; if
        // keep() returns false, the last survey is returned as it is.
        if (!lock.keep() || lock.waited_ms() == waited)
            return b;
    }
}

bool TextBinding::stock_as_text(cascade::Table table, const RecordNumber& nhc) const {
    return of(table).allows(nhc);
}

bool TextBinding::production_as_text(const RecordNumber& nhc) const {
    return production_.allows(nhc);
}

void TextBinding::inserted(RunContext& q, cascade::Table table,
                           const RecordNumber& /*nhc: read back*/, std::uint64_t insert_id) {
    const cascade::Table other =
        table == cascade::Table::Act ? cascade::Table::Pasv : cascade::Table::Act;
    // With neither table surveyed, allows() refuses every record already, and there is nothing to
    // keep true.
    if (!of(table).surveyed && !of(other).surveyed)
        return;
    db::StockQuery& t = q.stock;
    const auto unseen = [&] {
        of(table) = Known{};
        of(other) = Known{};
    };
    const std::string& stored_sql =
        q.catalog.stock_stored_by_key[table == cascade::Table::Act ? 0 : 1];
    // The key is bound as a signed 64-bit number, so an id above that range would turn negative in
    // the cast below and could not find its row.
    if (insert_id == 0 || stored_sql.empty() ||
        insert_id > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
        return unseen();
    try {
        t.set_sql(stored_sql);
        t.run({db::Param::number(static_cast<qint64>(insert_id))});
        if (t.row_count() != 1)
            return unseen();
        const QString stored = t.field(0, QString::fromLatin1(stock_sql::kColNhc));
        if (RecordNumber(stored).plain())
            return; // a plain text equals only the record number of its digits
        for (const cascade::Table each : {table, other}) {
            Known& k = of(each);
            if (!k.surveyed)
                continue;
            // Compares the one new text with the batch's numbers and adds the matches to the set.
            // If the row was stored as '042' and the batch lists 42, then 42 joins the set and is
            // bound as a number from here on.
            t.set_sql(cascade::table_sql(each).survey_text_sql);
            for (const QString& chunk : batch_) {
                t.run({db::Param::text(stored), db::Param::text(chunk)});
                if (!read_numbers(t, k.numbers)) {
                    // An unreadable answer drops this table alone and the loop goes on to the
                    // other; a failed statement drops both.
                    k = Known{};
                    break;
                }
            }
        }
    } catch (const db::DbError&) {
        unseen();
    }
}

} // namespace hcs::sync

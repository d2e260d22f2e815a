// Records that meet again within one list: the same record listed twice, two texts of one
// number, a record whose insert a later one finds, within a chunk and across chunks. Each case
// on both engines of update_records(), from the same starting tables, with the outcomes, the
// stock rows and the log rows written out.

#include "sync/automatic_run.h"
#include "sync/record_update.h"
#include "sync/text_binding.h"
#include "sync_fixture.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace hcs::test {
namespace {

using sync::Fallback;
using sync::RecordOutcome;

constexpr const char* kAct = "stock_hcs_act";
constexpr const char* kPasv = "stock_hcs_pasv";
// kNew and kExp repeat the texts held in kDigi and kExpor. The updates are given the latter while
// the expected rows and log texts are built from the former, so a text changed in one place must
// be changed in both.
const std::string kNew = "DIGIT. L=1789";
const std::string kExp = "EXP. L=1789";
const sync::NewStatus kDigi{"12", "DIGIT. L=1789"};
const sync::NewStatus kExpor{"4", "EXP. L=1789"};
const std::string kUpd = "UPD_FROM_NORVELO";
const std::string kIns = "INS_FROM_NORVELO";

// A stock row present before the run. It names no box: seeded rows show up as "C1" in the expected
// tables and rows the run inserts as "0", which tells the two apart.
struct Seed {
    const char* table;
    std::string nhc;
    std::string activo;
    std::string estado;
};

struct MeetCase {
    const char* name;
    sync::NewStatus status;
    std::vector<Seed> stock;
    std::vector<std::string> records;
    // One outcome per listed record, repeats included, in the list's order.
    std::vector<RecordOutcome> outcomes;
    // Compared as whole vectors, so the order counts: seeded rows first, then the inserted ones.
    std::vector<StockRow> act_after, pasv_after;
    std::vector<LogRow> logs_after;
};

// `nhc` is the record as the list writes it, not as the table stores it: a row stored as 042 and
// updated for 42 is logged as "HC 42". `middle` brings its own spaces and the closing " a ".
LogRow update_log(const char* table, const std::string& nhc, const std::string& middle,
                  const std::string& status = kNew) {
    return {std::string("Actualizo ") + table + " HC " + nhc + middle + status, kUpd};
}
LogRow insert_log(const char* table, const std::string& nhc, const std::string& status = kNew) {
    return {std::string("Inserto en ") + table + " HC " + nhc + " estado: " + status, kIns};
}
const std::string kLent = " de prestado Vintra a ";
// The middle of a log text that names the row's status before the update. When a second record
// meets a row this run has already written, that status is the new one, hence former(kNew) in some
// cases.
std::string former(const std::string& estado) {
    return " de " + estado + " a ";
}

class EnginesTest : public SyncFixture {
protected:
    // Takes the same texts that are then updated, and is called in the run step, so it comes after
    // the tables have been seeded.
    sync::TextBinding survey(const std::vector<std::string>& records) {
        std::vector<sync::RecordNumber> list;
        for (const std::string& r : records)
            list.emplace_back(QString::fromStdString(r));
        return sync::TextBinding::survey(*q_, true, list);
    }
};

// U also stands for a record that was inserted. D is a record that wrote nothing because an
// earlier one's row already holds the result, so it has no log row.
constexpr auto U = RecordOutcome::Updated;
constexpr auto D = RecordOutcome::AlreadyDone;

// clang-format off
std::vector<MeetCase> meet_cases() {
    // The new code decides what a repeat does. DIGIT writes 12, which is in step 1's list, so a
    // second 42 is found and logged again. EXP writes 4, which no step takes, so the second 42 is
    // AlreadyDone instead of being inserted twice. Finding and writing also differ: at code 12, a
    // row stored as 042 is not step 1's for 42, and the log then names the former status, yet an
    // update writes every row of the number. That is why the seeded pasv row at 4 changes too once
    // step 2 finds the inserted one.
    return {
        {"listed twice: step 1 finds it both times",
         kDigi, {{kAct, "42", "12", "Prestado"}}, {"42", "43", "42"}, {U, U, U},
         {{"42", "C1", "12", kNew}, {"43", "0", "12", kNew}}, {},
         {update_log(kAct, "42", kLent), insert_log(kAct, "43"), update_log(kAct, "42", kLent)}},
        {"listed twice: step 4's update makes it step 1's",
         kDigi, {{kAct, "42", "8", "Archivo"}}, {"42", "42"}, {U, U},
         {{"42", "C1", "12", kNew}}, {},
         {update_log(kAct, "42", former("Archivo")), update_log(kAct, "42", kLent)}},
        {"listed twice, EXPOR: the first's row stands for the second",
         kExpor, {{kAct, "42", "12", "Prestado"}}, {"42", "42"}, {U, D},
         {{"42", "C1", "4", kExp}}, {},
         {update_log(kAct, "42", kLent, kExp)}},
        {"listed twice, in neither table: the second finds the first's insert",
         kDigi, {}, {"42", "42"}, {U, U},
         {{"42", "0", "12", kNew}}, {},
         {insert_log(kAct, "42"), update_log(kAct, "42", kLent)}},
        {"listed twice, EXPOR, in neither table: the insert stands for the second",
         kExpor, {}, {"42", "42"}, {U, D},
         {{"42", "0", "4", kExp}}, {},
         {insert_log(kAct, "42", kExp)}},
        {"listed twice, only at 4 in pasv: inserted there, then step 2 finds both rows",
         kDigi, {{kPasv, "42", "4", "Exp"}}, {"42", "42"}, {U, U},
         {}, {{"42", "C1", "12", kNew}, {"42", "0", "12", kNew}},
         {insert_log(kPasv, "42"), update_log(kPasv, "42", kLent)}},
        {"42 and 042, stored 042: step 6 finds it for 42, then step 1 for 042",
         kDigi, {{kAct, "042", "7", "Otro"}}, {"42", "042"}, {U, U},
         {{"042", "C1", "12", kNew}}, {},
         {update_log(kAct, "42", former("Otro")), update_log(kAct, "042", kLent)}},
        {"042 then 42, in neither table: 42 finds 042's insert by its number",
         kDigi, {}, {"042", "42"}, {U, U},
         {{"042", "0", "12", kNew}}, {},
         {insert_log(kAct, "042"), update_log(kAct, "42", former(kNew))}},
        {"42 then 042, in neither table: 042 finds 42's insert by its number",
         kDigi, {}, {"42", "042"}, {U, U},
         {{"42", "0", "12", kNew}}, {},
         {insert_log(kAct, "42"), update_log(kAct, "042", former(kNew))}},
        {"42 and 042 both stored: each step 1, each time every row of the number",
         kDigi, {{kAct, "42", "12", "A"}, {kAct, "042", "25", "B"}}, {"42", "042"}, {U, U},
         {{"42", "C1", "12", kNew}, {"042", "C1", "12", kNew}}, {},
         {update_log(kAct, "42", kLent), update_log(kAct, "042", kLent)}},
        {"42, then \" 42\" between two 42s: each in its place in the list",
         kDigi, {{kAct, "42", "8", "Archivo"}}, {"42", " 42", "42"}, {U, U, U},
         {{"42", "C1", "12", kNew}}, {},
         {update_log(kAct, "42", former("Archivo")), update_log(kAct, " 42", former(kNew)),
          update_log(kAct, "42", kLent)}},
    };
}
// clang-format on

TEST_F(EnginesTest, RecordsThatMeetAgainInOneList) {
    // The expected values do not depend on the binding: a surveyed one and a default one must give
    // the same rows and logs.
    for (const bool surveyed : {true, false}) {
        for (const MeetCase& c : meet_cases()) {
            SCOPED_TRACE(std::string(c.name) + (surveyed ? ", surveyed" : ", as numbers"));
            on_each_engine(
                [&] {
                    admin_->reset_stock();
                    // The seeding starts from emptied tables because it serves each engine in
                    // turn, and one engine's rows would change what the next one finds.
                    for (const Seed& s : c.stock)
                        add_stock(s.table, s.nhc, s.activo, s.estado);
                },
                [&] {
                    sync::TextBinding b = surveyed ? survey(c.records) : sync::TextBinding();
                    EXPECT_EQ(outcomes(update(b, c.records, c.status, Fallback::Insert)),
                              c.outcomes);
                    EXPECT_EQ(rows(kAct), c.act_after);
                    EXPECT_EQ(rows(kPasv), c.pasv_after);
                    // The log rows are compared in order, so an engine that groups its writes must
                    // still log in the order of the list.
                    EXPECT_EQ(logs(), c.logs_after);
                });
        }
    }
}

// Lists longer than a chunk can be (2,000 records): each record listed again right after the
// next one, so that wherever a chunk ends, a record listed before the end is listed again after
// it; and distinct records with the first listed again last, several chunks later. Every other
// record is in stock_hcs_act at a lent code (step 1 each time), the others in neither table
// (inserted, then found by step 1).
TEST_F(EnginesTest, RecordsListedAgainInALaterChunk) {
    // Even, so the first record of both shapes is one of the stored ones.
    constexpr int kFirst = 500000;
    struct Shape {
        const char* name;
        int records;
        std::vector<std::string> list;
    };
    std::vector<Shape> shapes = {{"each listed again after the next", 1100, {}},
                                 {"the first listed again last", 2400, {}}};
    // Gives 0, 1, 0, 2, 1, 3, 2 and so on as offsets from kFirst. With 1100 records that makes
    // 2200 entries, each record twice, and wherever the list is cut some record lies on both
    // sides.
    for (int i = 0; i < shapes[0].records; ++i) {
        shapes[0].list.push_back(std::to_string(kFirst + i));
        if (i > 0)
            shapes[0].list.push_back(std::to_string(kFirst + i - 1));
    }
    // The last record has no next one to follow, so its second listing is added here.
    shapes[0].list.push_back(std::to_string(kFirst + shapes[0].records - 1));
    for (int i = 0; i < shapes[1].records; ++i)
        shapes[1].list.push_back(std::to_string(kFirst + i));
    // Entry 2401 repeats entry 1, with 2399 other records between them.
    shapes[1].list.push_back(std::to_string(kFirst));
    // Must agree with the "seq % 2 = 0" of the seeding statement below, or the expected rows and
    // logs describe other tables.
    const auto stored = [](const std::string& nhc) { return (std::stoi(nhc) % 2) == 0; };

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_GT(shape.list.size(), 2000u);
        std::vector<StockRow> act_after;
        std::vector<LogRow> logs_after;
        std::set<std::string> seen;
        // Stored rows are there before the run, so they come first and keep their box C1.
        for (int i = 0; i < shape.records; ++i)
            if (const std::string nhc = std::to_string(kFirst + i); stored(nhc))
                act_after.push_back({nhc, "C1", "12", kNew});
        for (const std::string& nhc : shape.list) {
            // True only at a record's first listing. For 500001 that gives an insert log, and at
            // its second listing an update log, since the inserted row is then at code 12. A
            // stored record such as 500000 gets the update log both times.
            const bool first = seen.insert(nhc).second;
            logs_after.push_back(first && !stored(nhc) ? insert_log(kAct, nhc)
                                                       : update_log(kAct, nhc, kLent));
        }
        for (int i = 0; i < shape.records; ++i) // inserted in the order of their first listing
            if (const std::string nhc = std::to_string(kFirst + i); !stored(nhc))
                act_after.push_back({nhc, "0", "12", kNew});

        on_each_engine(
            [&] {
                admin_->reset_stock();
                // MariaDB's sequence tables include both ends, hence the - 1: 1100 records run
                // from 500000 to 501099. One statement fills the table instead of a call per row.
                admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, caja, activo, estado) "
                             "SELECT seq, 'C1', 12, 'Prestado' FROM Norvelo.seq_" +
                             std::to_string(kFirst) + "_to_" +
                             std::to_string(kFirst + shape.records - 1) + " WHERE seq % 2 = 0");
            },
            [&] {
                sync::TextBinding b = survey(shape.list);
                EXPECT_EQ(outcomes(update(b, shape.list, kDigi, Fallback::Insert)),
                          std::vector<RecordOutcome>(shape.list.size(), U));
                EXPECT_EQ(rows(kAct), act_after);
                EXPECT_TRUE(rows(kPasv).empty());
                EXPECT_EQ(logs(), logs_after);
            });
        // Without this the test could pass with no record ever repeated across the end of a chunk.
        EXPECT_GE(batch_commits(), 2) << "the batch engine wrote the list in one chunk or none";
    }
}

// The dry run of a batch whose records fall to every step of the cascade, to both inserts and
// each record's planned change, in the list's order, is the same on both engines, nothing is
// written, and the run then writes what was planned: each log row the plan's text.
TEST_F(EnginesTest, ADryRunPlansWhatTheRunThenDoes) {
    // The batch is added once, outside `seed`, which sets up only the stock tables. Its boxes B1
    // to B10 appear in the plan only for the two inserts.
    for (int i = 1; i <= 10; ++i)
        add_loteado(2200, std::to_string(840000 + i), "B" + std::to_string(i));
    // One row for each of the seven steps, then two at code 4, which no step takes, so a new row
    // is planned in the table that holds the old one. 840010 already has the new status at code
    // 12, and step 1 still writes it again.
    const auto seed = [&] {
        admin_->reset_stock();
        for (const auto& [table, nhc, activo, estado] :
             std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
                 {kAct, "840001", "25", "a25"},
                 {kPasv, "840002", "3", "p3"},
                 {kAct, "840003", "16", "a16"},
                 {kAct, "840004", "1", "a1"},
                 {kPasv, "840005", "5", "p5"},
                 {kAct, "840006", "7", "a7"},
                 {kPasv, "840007", "7", "p7"},
                 {kAct, "840008", "4", "a4"},
                 {kPasv, "840009", "4", "p4"},
                 {kAct, "840010", "12", "DIGIT. L=2200"}})
            add_stock(table, nhc, activo, estado);
    };
    // Record, outcome, the way, table, former status, box, log text, whether it writes, and
    // the new status (the change's and the one the run shows).
    const std::string n = "DIGIT. L=2200";
    // Must give exactly the text that the plan callback builds below. An update has a former
    // status and an empty box, an insert the reverse.
    const auto line = [&](const std::string& nhc, const std::string& way, const char* table,
                          const std::string& former, const std::string& box,
                          const std::string& log) {
        return nhc + " 0 " + way + " " + table + " \"" + former + "\" \"" + box + "\" \"" + log +
               "\" writes " + n + "/" + n;
    };
    const auto upd = [&](const char* table, const std::string& nhc, const std::string& middle) {
        return std::string("Actualizo ") + table + " HC " + nhc + middle + n;
    };
    std::vector<std::string> expected = {
        line("840001", "step 1", kAct, "a25", "", upd(kAct, "840001", kLent)),
        line("840002", "step 2", kPasv, "p3", "", upd(kPasv, "840002", kLent)),
        line("840003", "step 3", kAct, "a16", "", upd(kAct, "840003", " de archivo hospital a ")),
        line("840004", "step 4", kAct, "a1", "", upd(kAct, "840004", former("a1"))),
        line("840005", "step 5", kPasv, "p5", "", upd(kPasv, "840005", " de archivo hospital a ")),
        line("840006", "step 6", kAct, "a7", "", upd(kAct, "840006", former("a7"))),
        line("840007", "step 7", kPasv, "p7", "", upd(kPasv, "840007", former("p7"))),
        line("840008", "insert", kAct, "", "B8", "Inserto en stock_hcs_act HC 840008 estado: " + n),
        line("840009", "insert", kPasv, "", "B9",
             "Inserto en stock_hcs_pasv HC 840009 estado: " + n),
        line("840010", "step 1", kAct, n, "", upd(kAct, "840010", kLent)),
    };
    std::sort(expected.begin(), expected.end());
    std::vector<std::vector<std::string>> plans;
    std::vector<std::string> summaries;
    on_each_engine(seed, [&] {
        const Tables seeded = tables();
        std::vector<std::string> plan, planned_logs;
        // Given a callback for the planned changes, the run only plans. The call further down has
        // no such callback and writes.
        const sync::RunSummary s = sync::automatic_run(
            *q_, {"2200", "DIGI"}, {},
            [&](const QString& nhc, RecordOutcome outcome, const sync::PlannedChange& p) {
                // Stands before the optional is read. A failure leaves only this call of the
                // callback, so the record is then absent from the plan as well.
                ASSERT_TRUE(p.change.has_value()) << nhc.toStdString();
                const sync::Change& c = *p.change;
                plan.push_back(nhc.toStdString() + " " + std::to_string(int(outcome)) + " " +
                               (c.way.insert ? "insert" : "step " + std::to_string(c.way.step)) +
                               " " + sync::cascade::table_sql(c.way.table).name + " \"" +
                               c.way.former.toStdString() + "\" \"" + c.caja.toStdString() +
                               "\" \"" + c.log_text.toStdString() + "\" " +
                               (c.stands ? "stands" : "writes") + " " + c.new_status.toStdString() +
                               "/" + p.new_status.toStdString());
                planned_logs.push_back(c.log_text.toStdString());
            });
        EXPECT_TRUE(s.dry_run);
        EXPECT_EQ(s.changed(), 10);
        // Has to come before the real run, which changes these tables.
        EXPECT_EQ(difference(tables(), seeded), "") << "a dry run wrote";
        // Sorts a copy: the content is checked against `expected`, while `plan` keeps its order
        // for the comparison between the engines.
        std::vector<std::string> sorted = plan;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected);
        plans.push_back(plan);
        summaries.push_back(summary_texts(s));

        // Starts from the tables as seeded, since the dry run left them alone, so its log rows can
        // be held against the plan, order included.
        EXPECT_TRUE(sync::automatic_run(*q_, {"2200", "DIGI"}).clean());
        std::vector<std::string> written_logs;
        for (const LogRow& l : logs())
            written_logs.push_back(l.descripcion);
        EXPECT_EQ(written_logs, planned_logs) << "the run wrote other log rows than it planned";
    });
    // Stops the test here if a run left early, as the lines below index both plans.
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1], plans[0]) << "the batch engine's plan, then the per-record one's";
    EXPECT_EQ(summaries[1], summaries[0]);
}

} // namespace
} // namespace hcs::test

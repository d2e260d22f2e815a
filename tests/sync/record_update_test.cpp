// A record's update against the real stock server and the production stand-in: one table of
// cascade cases, each naming its seed rows and the stock and log rows expected afterwards, each
// run on both engines of update_records().

#include "db/param.h"
#include "db/production.h"
#include "sync/automatic_run.h"
#include "sync/record_update.h"
#include "sync_fixture.h"

#include <QDateTime>
#include <algorithm>

namespace hcs::test {
namespace {

using sync::Fallback;
using sync::RecordOutcome;

constexpr const char* kAct = "stock_hcs_act";
constexpr const char* kPasv = "stock_hcs_pasv";
// The target code 12 is itself a code that step 1 takes. A row seeded at 12 therefore keeps its
// activo, and only its new estado and the log row show that the update ran.
const sync::NewStatus kDigi{"12", "DIGIT. L=1789"};

// One stock row put in before a case runs. An absent activo or estado stands for NULL. The box is
// not given here, so the expected rows show seeded ones with the box C1, which tells them from
// rows the fallback inserted.
struct Seed {
    const char* table;
    std::string nhc;
    Opt activo;
    Opt estado;
};

// The nhc here is the number handed to the update, and it may differ from the text in the seed:
// one case seeds 042 and updates 42. The loteado rows are entered under nhc. The three lists of
// expected rows stand for the whole contents of their tables, so an empty list means that the
// table must be empty.
struct CascadeCase {
    const char* name;
    std::string nhc;
    std::vector<Seed> stock;
    std::vector<std::pair<Opt, Opt>> loteado; // NumCaja, Incidencia of rows of the record
    std::vector<StockRow> act_after;
    std::vector<StockRow> pasv_after;
    std::vector<LogRow> logs_after;
};

// Must stay the same text as the estado in kDigi: the expected rows and log lines are built from
// this one, while the update is given the other.
const std::string kNew = "DIGIT. L=1789";
const std::string kUpd = "UPD_FROM_NORVELO";
const std::string kIns = "INS_FROM_NORVELO";

// One row per case: name, record, seed rows, loteado rows, then the rows afterwards.
// clang-format off
std::vector<CascadeCase> cascade_cases() {
    // The log wording goes by the step, not by the code. Steps 1 and 2 write "prestado Vintra" and
    // steps 3 and 5 "archivo hospital", whatever the estado was; steps 4, 6 and 7 write the row's
    // former estado. So 042 at code 12, which only step 6 finds, is logged as "Prestado". An
    // update takes every row of the record in that table, yet writes one log row. No step takes a
    // record whose only row is at 4 or NULL: the old row stays and the fallback adds a second one,
    // with the box from loteado.
    return {
        {"step 1: act, lent code",
         "123", {{kAct, "123", "12", "Prestado"}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de prestado Vintra a " + kNew, kUpd}}},
        {"step 2: pasv, lent code",
         "123", {{kPasv, "123", "25", "Prestado"}}, {},
         {}, {{"123", "C1", "12", kNew}},
         {{"Actualizo stock_hcs_pasv HC 123 de prestado Vintra a " + kNew, kUpd}}},
        {"step 3: act, hospital code",
         "123", {{kAct, "123", "16", "Hosp"}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de archivo hospital a " + kNew, kUpd}}},
        {"step 4: act 8 names its former status",
         "123", {{kAct, "123", "8", "Archivo central"}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de Archivo central a " + kNew, kUpd}}},
        {"step 5: pasv, hospital code",
         "123", {{kPasv, "123", "5", "Hosp"}}, {},
         {}, {{"123", "C1", "12", kNew}},
         {{"Actualizo stock_hcs_pasv HC 123 de archivo hospital a " + kNew, kUpd}}},
        {"step 6: act, any other code",
         "123", {{kAct, "123", "7", "Otro"}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de Otro a " + kNew, kUpd}}},
        {"step 7: pasv, any other code",
         "123", {{kPasv, "123", "7", "Otro"}}, {},
         {}, {{"123", "C1", "12", kNew}},
         {{"Actualizo stock_hcs_pasv HC 123 de Otro a " + kNew, kUpd}}},
        {"pasv 1 is found by step 7, not step 4",
         "123", {{kPasv, "123", "1", "Archivo"}}, {},
         {}, {{"123", "C1", "12", kNew}},
         {{"Actualizo stock_hcs_pasv HC 123 de Archivo a " + kNew, kUpd}}},
        {"in both tables: step 1 wins, pasv untouched",
         "123", {{kAct, "123", "12", "A"}, {kPasv, "123", "5", "P"}}, {},
         {{"123", "C1", "12", kNew}}, {{"123", "C1", "5", "P"}},
         {{"Actualizo stock_hcs_act HC 123 de prestado Vintra a " + kNew, kUpd}}},
        {"rows 12 and 4: both updated",
         "123", {{kAct, "123", "12", "A"}, {kAct, "123", "4", "B"}}, {},
         {{"123", "C1", "12", kNew}, {"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de prestado Vintra a " + kNew, kUpd}}},
        {"only row at 4 in act: fallback inserts into act",
         "123", {{kAct, "123", "4", "Exp"}}, {{"B7", std::nullopt}},
         {{"123", "C1", "4", "Exp"}, {"123", "B7", "12", kNew}}, {},
         {{"Inserto en stock_hcs_act HC 123 estado: " + kNew, kIns}}},
        {"only row at 4 in pasv: fallback inserts into pasv",
         "123", {{kPasv, "123", "4", "Exp"}}, {{"B7", "0"}},
         {}, {{"123", "C1", "4", "Exp"}, {"123", "B7", "12", kNew}},
         {{"Inserto en stock_hcs_pasv HC 123 estado: " + kNew, kIns}}},
        {"in neither table, no loteado row: caja 0",
         "123", {}, {},
         {{"123", "0", "12", kNew}}, {},
         {{"Inserto en stock_hcs_act HC 123 estado: " + kNew, kIns}}},
        {"in neither table, loteado row with an incidence: caja 0",
         "123", {}, {{"B7", "3"}},
         {{"123", "0", "12", kNew}}, {},
         {{"Inserto en stock_hcs_act HC 123 estado: " + kNew, kIns}}},
        {"in neither table, NULL NumCaja: caja empty",
         "123", {}, {{std::nullopt, std::nullopt}},
         {{"123", "", "12", kNew}}, {},
         {{"Inserto en stock_hcs_act HC 123 estado: " + kNew, kIns}}},
        {"NULL activo is found by no step",
         "123", {{kAct, "123", std::nullopt, "Nada"}}, {{"B7", std::nullopt}},
         {{"123", "C1", std::nullopt, "Nada"}, {"123", "B7", "12", kNew}}, {},
         {{"Inserto en stock_hcs_act HC 123 estado: " + kNew, kIns}}},
        {"stored 042 against 42: text steps miss, step 6 finds it",
         "42", {{kAct, "042", "12", "Prestado"}}, {},
         {{"042", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 42 de Prestado a " + kNew, kUpd}}},
        {"NULL estado: empty former status",
         "123", {{kAct, "123", "7", std::nullopt}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de  a " + kNew, kUpd}}},
        {"description with an apostrophe, a comma and a parenthesis",
         "123", {{kAct, "123", "8", "O'Donnell, sala (2)"}}, {},
         {{"123", "C1", "12", kNew}}, {},
         {{"Actualizo stock_hcs_act HC 123 de O'Donnell, sala (2) a " + kNew, kUpd}}},
    };
}
// clang-format on

class RecordUpdateTest : public SyncFixture {
protected:
    // Record numbers passed as numbers everywhere.
    sync::TextBinding numbers_;
    // The tables and loteado surveyed for `records`, as a run does it.
    sync::TextBinding survey(const std::vector<std::string>& records) {
        std::vector<sync::RecordNumber> list;
        for (const std::string& r : records)
            list.emplace_back(QString::fromStdString(r));
        // The tests call this from the body of on_each_engine, after the seed, so that the binding
        // is made from the rows the case has just put in.
        return sync::TextBinding::survey(*q_, true, list);
    }
    // The body of the test on padded and signed numbers, run once for each engine. It expects an
    // empty stock and one loteado row for each of nhcs in batch 1789.
    void check_padded_and_signed(const std::vector<std::string>& nhcs);
};

// Each case once with the record number passed as a number everywhere, and once with the
// tables surveyed, so that it goes as text where that selects the same rows.
TEST_F(RecordUpdateTest, CascadeCases) {
    // The expected rows do not depend on the binding: both ways of passing the number must leave
    // the same tables. With the two engines, each case runs four times.
    for (const bool surveyed : {false, true}) {
        for (const CascadeCase& c : cascade_cases()) {
            SCOPED_TRACE(std::string(c.name) + (surveyed ? ", surveyed" : ", as numbers"));
            on_each_engine(
                [&] {
                    // The seed runs again before the second engine, which must not start from rows
                    // the first one has already updated.
                    admin_->reset_stock();
                    // loteado is on the production side and is emptied on its own. A row left by
                    // an earlier case or by the first engine would give its box to a record that
                    // should get box 0.
                    prod_sql("DELETE FROM loteado");
                    for (const Seed& s : c.stock)
                        add_stock(s.table, s.nhc, s.activo, s.estado);
                    // Incidencia decides whether the row's box counts: with NULL or "0" the
                    // inserted row gets B7, with "3" it gets box 0 as if there were no loteado
                    // row.
                    for (const auto& [numcaja, incidencia] : c.loteado)
                        add_loteado(1789, c.nhc, numcaja, 1, incidencia);
                },
                [&] {
                    // Made anew for each engine, with numbers_ copied, so nothing one engine's
                    // update does to its binding reaches the other.
                    sync::TextBinding binding = surveyed ? survey({c.nhc}) : numbers_;
                    // Updated is also the outcome of a record the fallback inserted. Only the
                    // tables and the log code, UPD or INS, tell the two apart, which is why they
                    // are all compared below.
                    EXPECT_EQ(outcomes(update(binding, {c.nhc}, kDigi, Fallback::Insert)),
                              std::vector{RecordOutcome::Updated});
                    EXPECT_EQ(rows(kAct), c.act_after);
                    EXPECT_EQ(rows(kPasv), c.pasv_after);
                    EXPECT_EQ(logs(), c.logs_after);
                });
        }
    }
}

TEST_F(RecordUpdateTest, InsertedRowAndLogCarryTheLocalTimeOfTheRun) {
    // With the zone this far from universal time, a row stamped in universal time would miss the
    // window of a few seconds checked below by hours. In a zone near it the mistake could pass
    // unseen.
    const ScopedTimeZone far_east(kFarZone); // universal time is fourteen hours off
    on_each_engine([&] { admin_->reset_stock(); },
                   [&] {
                       sync::TextBinding binding = survey({"555"});
                       // The stored times have whole seconds. A run that starts at 10:00:05.7 may
                       // store 10:00:05, which is earlier than its own start; one second less
                       // gives 10:00:04.7 and the comparison holds. The second added afterwards
                       // gives the same room to a time rounded up.
                       const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
                       ASSERT_EQ(outcomes(update(binding, {"555"}, kDigi, Fallback::Insert)),
                                 std::vector{RecordOutcome::Updated});
                       const QDateTime after = QDateTime::currentDateTime().addSecs(1);
                       // Record 555 has no stock row, so the fallback inserts it. After the reset
                       // each of the two tables holds that single row, and a query without a
                       // condition reads the right one.
                       for (const char* sql : {"SELECT fecha_hora FROM Norvelo.stock_hcs_act",
                                               "SELECT fecha_hora FROM Norvelo.logs"}) {
                           SCOPED_TRACE(sql);
                           // The text carries no zone and is read as local time, the same terms as
                           // before and after. An invalid value ends the check here, as comparing
                           // it would say nothing about the run.
                           const QDateTime stored =
                               QDateTime::fromString(QString::fromStdString(admin_->scalar(sql)),
                                                     QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                           ASSERT_TRUE(stored.isValid());
                           EXPECT_LE(before, stored);
                           EXPECT_GE(after, stored);
                       }
                   });
}

TEST_F(RecordUpdateTest, WithoutFallbackARecordNoStepFindsIsLeftAlone) {
    for (const bool surveyed : {false, true}) {
        SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
        on_each_engine(
            [&] {
                admin_->reset_stock();
                // Code 4 is taken by no step, so 123 would go to the fallback if there were one.
                // 124 follows it in the same list to show that a record not found does not end the
                // update.
                add_stock(kAct, "123", "4", "Exp");
                add_stock(kAct, "124", "12", "Prestado");
                peer_control("clear-log");
            },
            [&] {
                sync::TextBinding binding = surveyed ? survey({"123", "124"}) : numbers_;
                // The outcomes come in the order of the records passed, one for each.
                EXPECT_EQ(outcomes(update(binding, {"123", "124"}, kDigi, Fallback::None)),
                          (std::vector{RecordOutcome::NotFound, RecordOutcome::Updated}));
                EXPECT_EQ(rows(kAct), (std::vector<StockRow>{{"123", "C1", "4", "Exp"},
                                                             {"124", "C1", "12", kNew}}));
                EXPECT_TRUE(rows(kPasv).empty());
                EXPECT_EQ(
                    logs(),
                    (std::vector<LogRow>{
                        {"Actualizo stock_hcs_act HC 124 de prestado Vintra a " + kNew, kUpd}}));
                EXPECT_EQ(peer_statements("NumCaja"), 0)
                    << "the re-run never looks up the box number";
            });
    }
}

// A record number goes to the statements that compare it as a number as the production server's
// int conversion takes it, and everywhere else as read: the inserted row and the log row keep
// the blanks and the sign. The server itself says which texts it converts.
TEST_F(RecordUpdateTest, RecordNumbersAsTheProductionServerConvertsThem) {
    struct Case {
        std::string nhc;
        bool blank; // the server would take it as 0; a record number of blanks is refused
    };
    const std::vector<Case> cases = {
        {"123456 ", false}, {" 42", false},  {"+42", false}, {"-42", false}, {"  +7  ", false},
        {"0042 ", false},   {"4 2", false},  {"++4", false}, {"4-", false},  {"+ 4", false},
        {"4\t", false},     {"0x10", false}, {"٤٢", false},  {"", true},     {"  ", true},
    };
    // One query serves for all the cases, also after a case whose conversion fails. The number is
    // bound as text, so that the server does the converting and the test holds no rules of its own
    // about which texts are numbers.
    db::ProductionQuery convert(QStringLiteral("convert"), *con_norvelo_);
    convert.set_sql("SELECT CAST(? AS bigint) AS n");
    for (const bool surveyed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("\"" + c.nhc + (surveyed ? "\", surveyed" : "\", as numbers"));
            // Stays true unless the conversion fails. It is not enough alone: the server turns a
            // blank text into 0 without an error, so the blank flag is asked as well below.
            bool server_takes = true;
            try {
                convert.run({db::Param::text(QString::fromStdString(c.nhc))});
            } catch (const db::DbError&) {
                server_takes = false;
            }
            on_each_engine(
                [&] {
                    admin_->reset_stock();
                    prod_sql("DELETE FROM loteado");
                    // The row has the record's text as it stands and box B7. An inserted row with
                    // B7 shows that the lookup found it by number; a lookup that missed would give
                    // box 0.
                    add_loteado(1789, c.nhc, "B7");
                },
                [&] {
                    // The survey stands outside the EXPECT_THROW: it must accept even a text that
                    // is no number, and only the update may fail for it.
                    sync::TextBinding b = surveyed ? survey({c.nhc}) : numbers_;
                    if (server_takes && !c.blank) {
                        EXPECT_EQ(outcomes(update(b, {c.nhc}, kDigi, Fallback::Insert)),
                                  std::vector{RecordOutcome::Updated});
                        // The text is expected with its blanks and sign: "  +7  " is looked up as
                        // 7 but stored and logged as it was read.
                        EXPECT_EQ(rows(kAct), (std::vector<StockRow>{{c.nhc, "B7", "12", kNew}}));
                        EXPECT_EQ(logs(), (std::vector<LogRow>{{"Inserto en stock_hcs_act HC " +
                                                                    c.nhc + " estado: " + kNew,
                                                                kIns}}));
                    } else {
                        // A refused number must fail before the insert. A row left in the stock
                        // table would have a record number the production server cannot match.
                        EXPECT_THROW(update(b, {c.nhc}, kDigi, Fallback::Insert), db::DbError);
                        EXPECT_TRUE(rows(kAct).empty());
                    }
                });
        }
    }
}

// The same through the record-number list of a run: each padded or signed record is inserted
// and logged with its text as the list gave it.
TEST_F(RecordUpdateTest, PaddedAndSignedRecordNumbersFromTheList) {
    // Each box is "B" and the record's own text, for instance "B+7", so a box given to the wrong
    // record shows. The loteado rows are added once, before both engines, since the seed resets
    // the stock alone.
    const std::vector<std::string> nhcs = {"123456 ", " 42", "+7", "-8"};
    for (const std::string& nhc : nhcs)
        add_loteado(1789, nhc, "B" + nhc);
    on_each_engine([&] { admin_->reset_stock(); }, [&] { check_padded_and_signed(nhcs); });
}

void RecordUpdateTest::check_padded_and_signed(const std::vector<std::string>& nhcs) {
    // The whole run instead of update() alone: it reads the records of batch 1789 from the list
    // and makes the new status from the batch and DIGI, which must come out as kNew.
    const sync::RunSummary summary = sync::automatic_run(*q_, {"1789", "DIGI"});
    EXPECT_TRUE(summary.clean());
    std::vector<std::string> inserted, logged;
    for (const StockRow& r : rows(kAct)) {
        inserted.push_back(r.nhc);
        EXPECT_EQ(r.caja, "B" + r.nhc) << "the box of its own loteado row";
    }
    for (const LogRow& l : logs())
        logged.push_back(l.descripcion);
    // Both sides are sorted before they are compared, as the order in which the server lists the
    // records is not fixed. Duplicates are kept, so a record inserted or logged twice still fails.
    std::sort(inserted.begin(), inserted.end());
    std::vector<std::string> expected_logs;
    for (const std::string& nhc : nhcs)
        expected_logs.push_back("Inserto en stock_hcs_act HC " + nhc + " estado: " + kNew);
    std::sort(logged.begin(), logged.end());
    std::sort(expected_logs.begin(), expected_logs.end());
    std::vector<std::string> expected = nhcs;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inserted, expected);
    EXPECT_EQ(logged, expected_logs);
}

// The lookup fails for the record "abc", which has no number (and a row "abc" in loteado makes
// every lookup by number fail): the records before it in the list are done, it and those after
// it are not.
TEST_F(RecordUpdateTest, FailedBoxNumberLookupEndsTheRunWithTheClosedQueryError) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<std::string> loteado;
        std::vector<StockRow> act_after;
        std::vector<LogRow> logs_after;
    };
    // In the second case 42 is updated and logged, the lookup for "abc" fails, and 43 is never
    // reached. "abc" stands at 12, which step 1 would take, and is still expected unchanged: its
    // failed lookup stops it even though an update needs no box number. The batch engine must keep
    // the same border, with 42 done and 43 not.
    const std::vector<Case> cases = {
        {"alone",
         {"abc"},
         {"abc"},
         {{"abc", "C1", "12", "Prestado"},
          {"42", "C1", "12", "Prestado"},
          {"43", "C1", "12", "Prestado"}},
         {}},
        {"between two records",
         {"42", "abc", "43"},
         {"42", "43"},
         {{"abc", "C1", "12", "Prestado"},
          {"42", "C1", "12", kNew},
          {"43", "C1", "12", "Prestado"}},
         {{"Actualizo stock_hcs_act HC 42 de prestado Vintra a " + kNew, kUpd}}},
    };
    for (const Case& c : cases) {
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (surveyed ? ", surveyed" : ", as numbers"));
            on_each_engine(
                [&] {
                    admin_->reset_stock();
                    prod_sql("DELETE FROM loteado");
                    for (const std::string& r : c.loteado)
                        add_loteado(1789, r);
                    // All three are in the stock in both cases, also when the list is "abc" alone;
                    // 42 and 43 then show that nothing outside the list is touched. The order is
                    // that of the rows in act_after.
                    for (const char* r : {"abc", "42", "43"})
                        add_stock(kAct, r, "12", "Prestado");
                },
                [&] {
                    sync::TextBinding b = surveyed ? survey(c.records) : numbers_;
                    // The error leaves no outcomes to look at, so the tables and the log have to
                    // show how far the update came.
                    EXPECT_EQ(error_of([&] { update(b, c.records, kDigi, Fallback::Insert); }),
                              "qry_sql_server: Cannot perform this operation on a closed dataset");
                    EXPECT_EQ(rows(kAct), c.act_after);
                    EXPECT_EQ(logs(), c.logs_after);
                });
        }
    }
}

// Real server-side rejections, made with triggers and renamed tables as root: each failed
// statement must leave no false log row and no duplicate row behind. Per record on purpose:
// each case fails one statement of a record's own sequence.
struct FailureCase {
    const char* name;
    const char* renamed;      // a stock table renamed for the run, or null
    const char* reject_event; // with reject_table: statements a trigger refuses, or null
    const char* reject_table;
    std::vector<Seed> stock;
    RecordOutcome outcome;
    std::vector<StockRow> act_after;
    std::vector<LogRow> logs_after;
};

TEST_F(RecordUpdateTest, FailedStockStatementsAreCountedNotHidden) {
    // In the first case steps 1 to 3 come before the one that would take code 8. Step 1 finds
    // nothing in act, and step 2 fails because pasv is away. Step 4 must then not run, nor the
    // fallback, which could add a second row for a record that has one. In the last case the stock
    // change is already made when the log row is refused, hence the outcome of its own.
    const std::vector<FailureCase> cases = {
        {"failed lookup ends the cascade: no later step, no insert",
         kPasv,
         nullptr,
         nullptr,
         {{kAct, "123", "8", "Archivo"}},
         RecordOutcome::NotUpdated,
         {{"123", "C1", "8", "Archivo"}},
         {}},
        {"failed update writes no log row",
         nullptr,
         "UPDATE",
         "stock_hcs_act",
         {{kAct, "123", "12", "Prestado"}},
         RecordOutcome::NotUpdated,
         {{"123", "C1", "12", "Prestado"}},
         {}},
        {"failed insert writes no log row",
         nullptr,
         "INSERT",
         "stock_hcs_act",
         {},
         RecordOutcome::NotUpdated,
         {},
         {}},
        {"failed log row leaves the change in place",
         nullptr,
         "INSERT",
         "logs",
         {{kAct, "123", "12", "Prestado"}},
         RecordOutcome::UpdatedNoLog,
         {{"123", "C1", "12", kNew}},
         {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        admin_->reset_stock();
        // The seed goes in before the table is renamed and the trigger made, which could otherwise
        // refuse the seed rows themselves.
        for (const Seed& s : c.stock)
            add_stock(s.table, s.nhc, s.activo, s.estado);
        // Held in optionals so that a case makes only the obstacle it names and can undo it before
        // the checks. A case that gives reject_event must give reject_table too.
        std::optional<RenamedStockTable> renamed;
        if (c.renamed)
            renamed.emplace(*admin_, c.renamed, "hcs_test_away");
        std::optional<RejectTrigger> trigger;
        if (c.reject_event)
            trigger.emplace(*admin_, c.reject_event, c.reject_table);
        EXPECT_EQ(
            sync::update_record(*q_, numbers_, sync::RecordNumber("123"), kDigi, Fallback::Insert),
            c.outcome);
        // Both obstacles go before the tables are read and before the next case resets the stock,
        // so that a failure there comes from the update and not from what the case had set up.
        renamed.reset();
        trigger.reset();
        EXPECT_EQ(rows(kAct), c.act_after);
        EXPECT_EQ(logs(), c.logs_after);
    }
}

} // namespace
} // namespace hcs::test

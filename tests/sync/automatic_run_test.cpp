// The automatic run against the real servers: daily batch, the stage table, EXPOR volumes, the
// record-number list walked once per distinct record, bad arguments, and the end-of-run count.
// The runs that reach their records run on both engines of update_records(), which must give
// the same summary (times aside) and leave the same tables.

#include "scoped_faults.h"
#include "sync/automatic_run.h"
#include "sync/globals.h"
#include "sync/run_error.h"
#include "sync_fixture.h"

#include <QTimeZone>

namespace hcs::test {
namespace {

class AutomaticRunTest : public SyncFixture {
protected:
    // The first argument is the batch number and the second the stage code.
    sync::RunSummary run(const QStringList& args) { return sync::automatic_run(*q_, args); }
    // on_each_engine() for a body that returns its run's summary; both engines' summaries must
    // be the same but for their times.
    void on_each_engine_run(const std::function<void()>& seed,
                            const std::function<sync::RunSummary()>& body) {
        // Filled by the body once for each engine, in the order in which on_each_engine() runs
        // them.
        std::vector<std::string> texts;
        on_each_engine(seed, [&] { texts.push_back(summary_texts(body())); });
        // Fatal on purpose: with fewer than two texts the indexing below would be out of range.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], texts[0]) << "the batch engine's summary, then the per-record one's";
    }
    // Kept apart from the test's lambda because ASSERT_EQ returns without a value, which a
    // function that returns a summary cannot do; the summary goes out through the reference
    // instead.
    void check_counts_before_the_error(sync::RunSummary& s);
};

// The batch does have a record in loteado, so the empty tables at the end show that the daily name
// in lotes stopped the run, and not an empty list. The last check shows that the list was not even
// asked for.
TEST_F(AutomaticRunTest, DailyBatchReadsNothingElseAndWritesNothing) {
    add_lote(1789, "NorveloDiario");
    add_loteado(1789, "123");
    const sync::RunSummary s = run({"1789", "DIGI"});
    EXPECT_TRUE(s.daily_batch);
    EXPECT_TRUE(s.clean());
    EXPECT_TRUE(rows("stock_hcs_act").empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(peer_statements("loteado"), 0);
}

TEST_F(AutomaticRunTest, EachStageCodeGivesItsStatus) {
    struct Case {
        const char* tarea;
        const char* activo;
        const char* estado;
    };
    add_lote(1789, "Otro"); // a lotes row that is not daily
    for (const Case& c : std::vector<Case>{{"DIGI", "12", "DIGIT. L=1789"},
                                           {"VERIF", "11", "VERIF. L=1789"},
                                           {"INDIZ", "9", "INDIZ. L=1789"},
                                           {"CORR", "10", "CORR. L=1789"},
                                           {"EXPOR", "4", "EXP. L=1789"},
                                           {"PREP", "3", "PREP. L=1789"}}) {
        SCOPED_TRACE(c.tarea);
        // The production rows are set once for each stage, since the run only reads them; the
        // stock rows are seeded again for each engine, since the first engine's run has changed
        // them.
        prod_sql("DELETE FROM loteado");
        add_loteado(1789, "123");
        on_each_engine_run(
            [&] {
                admin_->reset_stock();
                // For DIGI activo is 12 before and after, so the change from X to the new estado
                // is what proves the update.
                add_stock("stock_hcs_act", "123", "12", "X");
            },
            [&] {
                // A third argument is accepted and has no effect on the result.
                const sync::RunSummary s = run({"1789", c.tarea, "ignored third"});
                EXPECT_TRUE(s.clean());
                // No volume is added for this batch, so EXPOR is expected to write the batch
                // number, where the next test expects a volume name.
                EXPECT_EQ(rows("stock_hcs_act"),
                          (std::vector<StockRow>{{"123", "C1", c.activo, c.estado}}));
                // The run leaves its arguments in the globals, where other code can read them.
                EXPECT_EQ(sync::lote, "1789");
                EXPECT_EQ(sync::tarea, c.tarea);
                return s;
            });
    }
}

// Batch 1850 has two volumes, and the estado must carry Beta, the later of the two names in the
// alphabet, in place of "L=1850".
TEST_F(AutomaticRunTest, ExportTakesTheGreatestVolumeName) {
    add_volume(1850, 1, "Alfa");
    add_volume(1850, 2, "Beta");
    add_loteado(1850, "123");
    on_each_engine_run(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "123", "12", "X");
        },
        [&] {
            const sync::RunSummary s = run({"1850", "EXPOR"});
            EXPECT_TRUE(s.clean());
            EXPECT_EQ(rows("stock_hcs_act"),
                      (std::vector<StockRow>{{"123", "C1", "4", "EXP. Beta"}}));
            return s;
        });
}

TEST_F(AutomaticRunTest, UnknownStageCodeIsRefusedBeforeTheListIsRead) {
    add_loteado(1789, "123");
    add_stock("stock_hcs_act", "123", "12", "X");
    // Codes match exactly: other case, one letter more or less, an empty text, and a trailing
    // space or newline are all refused.
    for (const char* tarea : {"digi", "DIGIT", "DIG", "", "EXPOR ", "EXPOR\n"}) {
        SCOPED_TRACE(tarea);
        // Cleared for each code, so that the count below belongs to this run alone.
        peer_control("clear-log");
        const sync::RunSummary summary = run({"1789", tarea});
        // The message quotes the code just as it was given, with its blank or newline.
        EXPECT_EQ(summary.error, QStringLiteral("El código de tarea \"%1\" no es ninguno de DIGI, "
                                                "VERIF, INDIZ, CORR, EXPOR o PREP; no se ha "
                                                "cambiado nada")
                                     .arg(QString::fromUtf8(tarea)));
        EXPECT_EQ(peer_statements("loteado"), 0);
    }
    // Checked once after the loop: none of the six refusals may have touched the row.
    EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"123", "C1", "12", "X"}}));
    EXPECT_TRUE(logs().empty());
}

TEST_F(AutomaticRunTest, BatchNumberThatIsNotAWholeNumberIsRefusedBeforeAnythingIsRead) {
    // A number is refused for anything around its digits, a leading plus or a newline included,
    // for digits outside ASCII, and for twenty nines, which exceed 64 bits. A leading minus is
    // accepted, as BatchesWithoutRecordsChangeNothing shows.
    for (const char* lote :
         {"", "abc", "1789abc", " 1789", "1789 ", "1789; DROP TABLE logs", "1789' OR '1'='1",
          "99999999999999999999", "١٧٨٩", "+1789", "1789\n"}) {
        SCOPED_TRACE(lote);
        peer_control("clear-log");
        EXPECT_EQ(run({QString::fromUtf8(lote), "DIGI"}).error,
                  QStringLiteral("El número de lote \"%1\" no es un número entero válido")
                      .arg(QString::fromUtf8(lote)));
        // No statement may name the production catalog, so the check comes before lotes as well as
        // before the list.
        EXPECT_EQ(peer_statements("PRODUCCIONNORVELO"), 0);
    }
    // A missing argument is treated as an empty one and gets the same message, not an out-of-range
    // access.
    EXPECT_TRUE(run({}).error.startsWith("El número de lote \"\"")) << "argument 1 missing";
    EXPECT_TRUE(run({QString(100000, u'1'), "DIGI"}).error.startsWith("El número de lote"))
        << "100,000 digits";
    EXPECT_TRUE(logs().empty());
}

TEST_F(AutomaticRunTest, EachDistinctRecordIsUpdatedOnce) {
    // With the NULL below, batch 1789 has seven rows but three distinct numbers: 1, 2 and 3. The
    // NULL is no record, and 4 belongs to another batch, so the run must count 3.
    for (const char* nhc : {"1", "2", "2", "3", "3", "3"})
        add_loteado(1789, nhc);
    add_loteado(1789, std::nullopt);
    add_loteado(1790, "4");
    on_each_engine_run(
        [&] {
            // With the stock tables empty no record can be found there, so all three must arrive
            // through the insert.
            admin_->reset_stock();
            // Without this the second engine's count of lookups would include the first engine's.
            peer_control("clear-log");
        },
        [&] {
            const sync::RunSummary s = run({"1789", "DIGI"});
            EXPECT_TRUE(s.clean());
            EXPECT_EQ(s.records, 3);
            EXPECT_EQ(s.inserted, 3);
            EXPECT_EQ(rows("stock_hcs_act").size(), 3u);
            EXPECT_EQ(logs().size(), 3u);
            // One box-number lookup a record on its own, one a chunk on the batch engine.
            EXPECT_EQ(peer_statements("NumCaja"), engine().engine == sync::Engine::Batch ? 1 : 3);
            return s;
        });
}

// A record number is text in production and may be no plain number. Only "042" completes, matched
// with its zero and not as 42; the others end the run at the box-number lookup with their stock
// row and the log untouched.
TEST_F(AutomaticRunTest, OddRecordNumbersInTheProductionData) {
    struct Case {
        const char* name;
        std::string nhc;
        bool ends_run; // with the closed-query error of the box-number lookup
        // What stock_hcs_act must hold after the run; for the cases that end it, the seeded row
        // unchanged.
        std::vector<StockRow> act_after;
    };
    const std::string sixty(60, '7');
    const std::vector<Case> cases = {
        {"leading zero: text steps match it as stored",
         "042",
         false,
         {{"042", "C1", "12", "DIGIT. L=1789"}}},
        {"letters", "abc", true, {{"abc", "C1", "12", "X"}}},
        {"empty", "", true, {{"", "C1", "12", "X"}}},
        {"a quote", "12'3", true, {{"12'3", "C1", "12", "X"}}},
        {"sixty digits", sixty, true, {{sixty, "C1", "12", "X"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prod_sql("DELETE FROM loteado");
        add_loteado(1789, c.nhc);
        on_each_engine_run(
            [&] {
                admin_->reset_stock();
                // The row carries the same odd text as the production record, so an update that
                // matched it by mistake would show.
                add_stock("stock_hcs_act", c.nhc, "12", "X");
            },
            [&] {
                const sync::RunSummary summary = run({"1789", "DIGI"});
                EXPECT_EQ(summary.error,
                          c.ends_run
                              ? "qry_sql_server: Cannot perform this operation on a closed dataset"
                              : "");
                EXPECT_EQ(summary.clean(), !c.ends_run);
                EXPECT_EQ(rows("stock_hcs_act"), c.act_after);
                // A completed case has one change and so one log row; a run that ended at the
                // lookup has none.
                EXPECT_EQ(logs().size(), c.ends_run ? 0u : 1u);
                return summary;
            });
    }
}

// Whole numbers that name no batch with records, beside a batch that has one: the run is
// clean and changes nothing.
TEST_F(AutomaticRunTest, BatchesWithoutRecordsChangeNothing) {
    add_loteado(1789, "1");
    // All four pass the check of the number. 2147483648 is one more than the greatest signed
    // 32-bit value, and must simply find nothing instead of failing or wrapping round.
    for (const char* lote : {"1790", "-1", "0", "2147483648"}) {
        SCOPED_TRACE(lote);
        const sync::RunSummary s = run({lote, "DIGI"});
        EXPECT_TRUE(s.clean());
        EXPECT_EQ(s.records, 0);
    }
    EXPECT_TRUE(rows("stock_hcs_act").empty());
    EXPECT_TRUE(logs().empty());
}

// The record-number list fails on the server: counting its rows raises the closed-query
// error, which ends the run before any record is touched.
TEST_F(AutomaticRunTest, FailedRecordListEndsTheRunWithTheClosedQueryError) {
    add_loteado(1789, "123");
    add_stock("stock_hcs_act", "123", "12", "X");
    // Lives to the end of the test, so the checks below still run with the table away; the
    // destructor then gives it its name back.
    const RenamedPeerTable away("loteado", "loteado_away");
    // The error names qry_sql_server_2, the query of the list; a failed box-number lookup names
    // qry_sql_server instead.
    EXPECT_EQ(run({"1789", "DIGI"}).error,
              "qry_sql_server_2: Cannot perform this operation on a closed dataset");
    EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"123", "C1", "12", "X"}}));
    EXPECT_TRUE(logs().empty());
    // No box-number lookup was sent, so no record had been started.
    EXPECT_EQ(peer_statements("NumCaja"), 0);
}

TEST_F(AutomaticRunTest, FailedRecordsAreCountedAndNamed) {
    for (const char* nhc : {"1", "2", "3"})
        add_loteado(1789, nhc);
    on_each_engine_run(
        [&] {
            admin_->reset_stock();
            // Only record 2 is in stock, so it is updated, while 1 and 3 need the insert that the
            // trigger refuses.
            add_stock("stock_hcs_act", "2", "12", "X");
        },
        [&] {
            // The lambda is called on the spot so that the trigger lives for the run alone. Still
            // in place, it would refuse the row that the seed inserts for the next engine.
            const sync::RunSummary s = [&] {
                const RejectTrigger no_insert(*admin_, "INSERT", "stock_hcs_act");
                return run({"1789", "DIGI"});
            }();
            EXPECT_FALSE(s.clean());
            QStringList failed = s.not_updated;
            // Sorted because the test asks which records failed, not in what order they were
            // handled.
            failed.sort();
            EXPECT_EQ(failed, (QStringList{"1", "3"}));
            EXPECT_TRUE(s.without_log.isEmpty());
            // Only record 2 changed, so only it has a log row; a refused insert leaves none.
            EXPECT_EQ(logs().size(), 1u);
            const QString text = sync::summary_message(s);
            EXPECT_TRUE(text.contains(QStringLiteral("HC sin actualizar: 2 de 3.")))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("Cambios sin su fila en logs: 0")))
                << text.toStdString();
            return s;
        });
}

// An error after some records were dealt with: the summary keeps what was done until then,
// here a change whose log row the server refused, so that the box can still name it. The
// production stand-in drops its connections after the first record, so the second one's
// box-number lookup ends the run.
TEST_F(AutomaticRunTest, AnErrorKeepsTheCountsOfTheRecordsBeforeIt) {
    for (const char* nhc : {"5", "6", "7"})
        add_loteado(1789, nhc);
    // Covers both engines. It can stay in place during the seeds, as they only delete from logs
    // and never insert there.
    const RejectTrigger no_log(*admin_, "INSERT", "logs");
    on_each_engine_run(
        [&] {
            admin_->reset_stock();
            // Every record has a stock row, so the one that is handled counts as an update and not
            // as an insert.
            for (const char* nhc : {"5", "6", "7"})
                add_stock("stock_hcs_act", nhc, "12", "X");
        },
        [&] {
            sync::RunSummary s;
            check_counts_before_the_error(s);
            return s;
        });
}

void AutomaticRunTest::check_counts_before_the_error(sync::RunSummary& s) {
    s = sync::automatic_run(*q_, {"1789", "DIGI"}, [](const auto& so_far) {
        // The third argument of automatic_run() is called with the counts so far. New connections
        // are refused before the open ones are dropped, so that a client reconnecting at once is
        // turned away too.
        if (so_far.done == 1) {
            peer_control("refuse");
            peer_control("drop");
        }
    });
    peer_control("accept");
    EXPECT_EQ(s.error, "qry_sql_server: Cannot perform this operation on a closed dataset");
    EXPECT_EQ(s.records, 3);
    EXPECT_EQ(s.done, 1);
    // A change whose log row was refused still counts as updated; it is listed in without_log
    // besides.
    EXPECT_EQ(s.updated, 1);
    // Fatal because the expected text below reads without_log[0].
    ASSERT_EQ(s.without_log.size(), 1);
    // The two records never reached are not failures, so the text says 0 of 3 here although only
    // one was handled.
    EXPECT_TRUE(s.not_updated.isEmpty());
    EXPECT_EQ(sync::summary_message(s), "El lote 1789 se detuvo tras 1 de 3 HC.\n"
                                        "HC sin actualizar: 0 de 3.\n"
                                        "Cambios sin su fila en logs: 1. " +
                                            s.without_log[0] + ".");
    int changed = 0;
    // Counts changed rows instead of naming one, so the test does not depend on which record comes
    // first.
    for (const StockRow& r : rows("stock_hcs_act"))
        changed += r.estado == "DIGIT. L=1789" ? 1 : 0;
    EXPECT_EQ(changed, 1) << "only the record before the error";
}

// Every way a record can end is counted once: by a step, by the insert fallback, or not at
// all; found_by_no_step holds the inserted records and those whose insert failed.
TEST_F(AutomaticRunTest, CountsOfEachWayARecordEnds) {
    // Record 1 is found in stock_hcs_act and 2 in stock_hcs_pasv; 3 is in neither, and its insert
    // is refused; 4 is found by no step and is inserted into stock_hcs_pasv, which the trigger
    // does not cover.
    for (const char* nhc : {"1", "2", "3", "4"})
        add_loteado(1789, nhc);
    on_each_engine_run(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "1", "12", "X");
            add_stock("stock_hcs_pasv", "2", "7", "Y");
            add_stock("stock_hcs_pasv", "4", "4", "Z"); // only at 4: inserted into stock_hcs_pasv
        },
        [&] {
            sync::RunSummary s;
            {
                // The inner block drops the trigger before the next engine's seed, which inserts
                // record 1 into the same table.
                const RejectTrigger no_insert(*admin_, "INSERT", "stock_hcs_act");
                s = run({"1789", "VERIF"});
            }
            EXPECT_EQ(s.error, "");
            EXPECT_EQ(s.records, 4);
            // A failed record is done too: 2 updated, 1 inserted and 1 not updated make the 4.
            EXPECT_EQ(s.done, 4);
            EXPECT_EQ(s.updated, 2);
            EXPECT_EQ(s.inserted, 1);
            // Records 3 and 4: this count overlaps with inserted and not_updated, so it is no part
            // of the sum.
            EXPECT_EQ(s.found_by_no_step, 2);
            EXPECT_EQ(s.not_updated, QStringList{"3"});
            EXPECT_TRUE(s.without_log.isEmpty());
            // One log row for each change: two updates and one insert.
            EXPECT_EQ(logs().size(), 3u);
            return s;
        });
}

TEST(RunSummaryText, NamesTheFirstFewRecords) {
    sync::RunSummary s;
    s.lote = "1789";
    s.records = 30;
    // Twelve failures against a limit of ten names: the text lists 1 to 10 and sums up the other
    // two as "y 2 más".
    for (int i = 1; i <= 12; ++i)
        s.not_updated << QString::number(i);
    s.without_log << "77";
    EXPECT_EQ(sync::summary_message(s),
              "El lote 1789 no se actualizó por completo.\n"
              "HC sin actualizar: 12 de 30. 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 y 2 más.\n"
              "Cambios sin su fila en logs: 1. 77.");
    sync::lote = "otro"; // the text is the summary's, not the globals'
    EXPECT_TRUE(sync::summary_message(s).startsWith("El lote 1789 "));
}

// Checks the whole line for each kind of result, so that a program reading the job log can rely on
// names, order and format of the fields. changed is the sum of updated and inserted, 4 + 2 = 6 in
// the first case, and milliseconds are written as seconds, 1234 as 1.234.
TEST(RunSummaryText, LineForTheJobLog) {
    struct Case {
        const char* name;
        sync::RunSummary summary;
        QString line;
    };
    sync::RunSummary done;
    done.lote = "1789";
    done.tarea = "DIGI";
    done.records = 7;
    done.done = 7;
    done.updated = 4;
    done.inserted = 2;
    done.found_by_no_step = 3;
    // One entry in this list is enough to make the result "incomplete", although all 7 records are
    // done.
    done.not_updated = {"9"};
    done.without_log = {"1", "2"};
    done.milliseconds = 1234;
    done.resumed = 3;
    done.already = 1;
    // Local time with its offset, whatever the machine's zone.
    const QDateTime started(QDate(2024, 3, 5), QTime(9, 0, 7), QTimeZone(3600));
    done.started = started;
    sync::RunSummary daily;
    daily.started = started;
    daily.lote = "1800";
    daily.tarea = "DIGI";
    daily.daily_batch = true;
    sync::RunSummary failed;
    // The quote must come out with a backslash and the newline as \x0a, so the entry stays on one
    // line; %1 must stay as it is and not be taken for a placeholder when the line is put
    // together.
    failed.lote = "17\"8%1\n9";
    failed.error = "x";
    // The same instant at another offset: 09:00:07+01:00 is 08:00:07 in UTC, and four and a half
    // hours less give 03:30:07-04:30.
    failed.started = started.toOffsetFromUtc(-(4 * 3600 + 30 * 60));
    // Copied from the incomplete run with both lists emptied, so only the stopped flag sets the
    // result apart from a completed one.
    sync::RunSummary stopped = done;
    stopped.not_updated.clear();
    stopped.without_log.clear();
    stopped.stopped = true;
    stopped.waited_ms = 1001;
    sync::RunSummary refused = daily;
    refused.daily_batch = false;
    // The error is set as well, as in a real refusal; the line must still say refused with its
    // reason, and not error.
    refused.refused = "stage";
    refused.error = "x";
    // The third argument, "x", must not appear in the line, and neither must the error text
    // "down"; only the reason "mirror" does.
    sync::RunSummary not_started = sync::not_started({"1", "PREP", "x"}, "mirror", "down");
    not_started.started = started;
    sync::RunSummary already_done = daily;
    already_done.daily_batch = false;
    already_done.already_done = true;
    const Case cases[] = {
        {"incomplete run", done,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1789\" stage=\"DIGI\" "
         "result=incomplete records=7 changed=6 "
         "updated=4 inserted=2 found_by_no_step=3 not_updated=1 without_log=2 waited=0.000 "
         "seconds=1.234 resumed=3 already=1"},
        {"daily batch", daily,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1800\" stage=\"DIGI\" "
         "result=daily_batch records=0 changed=0 "
         "updated=0 inserted=0 found_by_no_step=0 not_updated=0 without_log=0 waited=0.000 "
         "seconds=0.000 resumed=0 already=0"},
        {"error, odd batch text kept on the line", failed,
         "actualiza_hcs: started=2024-03-05T03:30:07-04:30 batch=\"17\\\"8%1\\x0a9\" stage=\"\" "
         "result=error records=0 changed=0 "
         "updated=0 inserted=0 found_by_no_step=0 not_updated=0 without_log=0 waited=0.000 "
         "seconds=0.000 resumed=0 already=0"},
        {"stopped, with the wait apart", stopped,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1789\" stage=\"DIGI\" "
         "result=stopped records=7 changed=6 "
         "updated=4 inserted=2 found_by_no_step=3 not_updated=0 without_log=0 waited=1.001 "
         "seconds=1.234 resumed=3 already=1"},
        {"refused, with its reason", refused,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1800\" stage=\"DIGI\" "
         "result=refused reason=stage records=0 "
         "changed=0 updated=0 inserted=0 found_by_no_step=0 not_updated=0 without_log=0 "
         "waited=0.000 seconds=0.000 resumed=0 already=0"},
        {"not started, with its reason", not_started,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1\" stage=\"PREP\" "
         "result=not_started reason=mirror records=0 "
         "changed=0 updated=0 inserted=0 found_by_no_step=0 not_updated=0 without_log=0 "
         "waited=0.000 seconds=0.000 resumed=0 already=0"},
        {"already done by the copy it waited for", already_done,
         "actualiza_hcs: started=2024-03-05T09:00:07+01:00 batch=\"1800\" stage=\"DIGI\" "
         "result=already_done records=0 changed=0 updated=0 inserted=0 found_by_no_step=0 "
         "not_updated=0 without_log=0 waited=0.000 seconds=0.000 resumed=0 already=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync::summary_line(c.summary), c.line);
    }
    // With both lists empty the first case's summary turns from incomplete to completed, its
    // counts unchanged.
    done.not_updated.clear();
    done.without_log.clear();
    EXPECT_TRUE(sync::summary_line(done).contains(" result=completed "));
}

} // namespace
} // namespace hcs::test

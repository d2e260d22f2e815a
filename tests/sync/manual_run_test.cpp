// The manual re-run over a batch list against the real servers, through a plain view that
// holds the list and the progress lines as the window's text boxes would. The presses that reach
// their records run on both engines of update_records(), which must append the same lines in
// the same order, give the same counts and leave the same tables.

#include "checks.h"
#include "db/stock_sql.h"
#include "fake_run_view.h"
#include "sync/globals.h"
#include "sync/manual_run.h"
#include "sync/run_error.h"
#include "sync/run_lock.h"
#include "sync_fixture.h"

#include <QScopeGuard>

namespace hcs::test {
namespace {

class ManualRunTest : public SyncFixture {
protected:
    FakeRunView view;
    sync::StopRequest stop_;
    // A press over batches 1789 (records 1, 2, 3) and 1790 (record 4), every record found by
    // step 1 in stock_hcs_act, with a stop asked for while the second record's line goes out.
    sync::RunSummary press_stopped_at_the_second_record() {
        for (const char* nhc : {"1", "2", "3"}) {
            add_loteado(1789, nhc);
            add_stock("stock_hcs_act", nhc, "12", "X");
        }
        add_loteado(1790, "4");
        add_stock("stock_hcs_act", "4", "12", "X");
        q_->stop = &stop_;
        view.lines = {"1789", "1790"};
        view.on_record = [&](int n) {
            if (n == 1)
                stop_.request();
        };
        return sync::manual_run(*q_, view);
    }
    // A press over `lines` on each engine, each from the tables `seed` leaves and with a new
    // view; `check` sees each engine's view and summary. Both engines must append the same
    // lines and give the same summary (times aside).
    void on_each_engine_press(
        const std::function<void()>& seed, const QStringList& lines,
        const std::function<void(const FakeRunView&, const sync::RunSummary&)>& check) {
        std::vector<QStringList> progress;
        std::vector<std::string> summaries;
        on_each_engine(seed, [&] {
            view = FakeRunView{};
            view.lines = lines;
            const sync::RunSummary s = sync::manual_run(*q_, view);
            check(view, s);
            progress.push_back(view.progress);
            summaries.push_back(summary_texts(s));
        });
        ASSERT_EQ(progress.size(), 2u);
        EXPECT_EQ(progress[1], progress[0])
            << "the batch engine's lines, then the per-record one's";
        EXPECT_EQ(summaries[1], summaries[0]);
    }
};

TEST_F(ManualRunTest, TheExampleBatchFoundByStepOne) {
    add_loteado(1789, "123456");
    on_each_engine_press(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "123456", "12", "X");
            add_stock("stock_hcs_act", "123456", "4", "Y");
        },
        {"1789"},
        [&](const FakeRunView& v, const sync::RunSummary&) {
            EXPECT_EQ(v.progress,
                      (QStringList{"Actualizo el lote: 1789", "Actualizo la HC: 123456"}));
            EXPECT_EQ(rows("stock_hcs_act"),
                      (std::vector<StockRow>{{"123456", "C1", "4", "EXP. L=1789"},
                                             {"123456", "C1", "4", "EXP. L=1789"}}));
            EXPECT_EQ(logs(),
                      (std::vector<LogRow>{
                          {"Actualizo stock_hcs_act HC 123456 de prestado Vintra a EXP. L=1789",
                           "UPD_FROM_NORVELO"}}));
            EXPECT_EQ(v.messages, 1);
            EXPECT_EQ(sync::lote, "1789");
            EXPECT_EQ(sync::tarea, "EXPOR");
        });
}

TEST_F(ManualRunTest, RecordsNoStepFindsGetTheOjoLineAndNothingElse) {
    add_volume(1850, 1, "Alfa");
    add_volume(1850, 2, "Beta");
    add_lote(1850, "NorveloDiario"); // a daily batch is processed like any other
    add_loteado(1850, "7");
    add_loteado(1850, "8");
    on_each_engine_press(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_pasv", "7", "4", "Exp");
        },
        {"1850"},
        [&](const FakeRunView& v, const sync::RunSummary&) {
            QStringList expected = {"Actualizo el lote: 1850"};
            QStringList got = v.progress;
            ASSERT_EQ(got.size(), 5);
            EXPECT_EQ(got[0], expected[0]);
            // The server's order of the records is not fixed; each record's lines stay
            // together.
            for (int i : {1, 3}) {
                const QString nhc = got[i].mid(QStringLiteral("Actualizo la HC: ").size());
                EXPECT_EQ(got[i + 1], "OJO: No actualicé la HC " + nhc + " a EXP. Beta");
            }
            EXPECT_EQ(rows("stock_hcs_pasv"), (std::vector<StockRow>{{"7", "C1", "4", "Exp"}}));
            EXPECT_TRUE(rows("stock_hcs_act").empty());
            EXPECT_TRUE(logs().empty());
        });
}

// The record numbers and the volume's name come from the servers: their lines in the box show
// a terminal escape or a bidirectional override escaped, as every outside text is shown.
TEST_F(ManualRunTest, ServerTextsInTheBoxAreEscaped) {
    add_volume(1850, 1, "Be\x1b[2Jta\u202e");
    add_lote(1850, "NorveloDiario");
    add_loteado(1850, "7\u202e");
    on_each_engine_press(
        [&] { admin_->reset_stock(); }, {"1850"},
        [&](const FakeRunView& v, const sync::RunSummary&) {
            EXPECT_EQ(v.progress,
                      (QStringList{"Actualizo el lote: 1850", "Actualizo la HC: 7\\u202e",
                                   "OJO: No actualicé la HC 7\\u202e a EXP. "
                                   "Be\\x1b[2Jta\\u202e"}));
        });
}

// The press's counts, which its summary line gives when it is stopped: a record no step finds
// is one not updated, and none counts as found by no step or inserted (the re-run has no
// insert fallback).
TEST_F(ManualRunTest, RecordsNoStepFindsAreCountedNotUpdated) {
    add_loteado(1789, "123456");
    add_loteado(1789, "654321");
    on_each_engine_press(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "123456", "12", "X");
        },
        {"1789"},
        [&](const FakeRunView&, const sync::RunSummary& s) {
            EXPECT_EQ(s.records, 2);
            EXPECT_EQ(s.done, 2);
            EXPECT_EQ(s.updated, 1);
            EXPECT_EQ(s.inserted, 0);
            EXPECT_EQ(s.found_by_no_step, 0);
            EXPECT_EQ(s.not_updated, QStringList{"654321"});
            EXPECT_TRUE(s.without_log.isEmpty());
        });
}

// A list of batches, a record in two of them: each batch's lines and each record's, in the
// list's order, the second listing of the record finding it at 4 (no step takes it), a batch
// without records giving its line alone.
TEST_F(ManualRunTest, EveryBatchOfTheListInItsOrder) {
    add_loteado(1789, "123456");
    add_loteado(1790, "179000");
    add_loteado(1791, "123456");
    add_volume(1850, 1, "Alfa");
    add_volume(1850, 2, "Beta");
    add_loteado(1850, "700001");
    on_each_engine_press(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "123456", "12", "Prestado");
            add_stock("stock_hcs_act", "179000", "1", "Archivo");
            add_stock("stock_hcs_pasv", "700001", "5", "Hospital");
        },
        {"1789", "1790", "1791", "1900", "1850"},
        [&](const FakeRunView& v, const sync::RunSummary& s) {
            EXPECT_EQ(v.progress, (QStringList{"Actualizo el lote: 1789", "Actualizo la HC: 123456",
                                               "Actualizo el lote: 1790", "Actualizo la HC: 179000",
                                               "Actualizo el lote: 1791", "Actualizo la HC: 123456",
                                               "OJO: No actualicé la HC 123456 a EXP. L=1791",
                                               "Actualizo el lote: 1900", "Actualizo el lote: 1850",
                                               "Actualizo la HC: 700001"}));
            EXPECT_EQ(rows("stock_hcs_act"),
                      (std::vector<StockRow>{{"123456", "C1", "4", "EXP. L=1789"},
                                             {"179000", "C1", "4", "EXP. L=1790"}}));
            EXPECT_EQ(rows("stock_hcs_pasv"),
                      (std::vector<StockRow>{{"700001", "C1", "4", "EXP. Beta"}}));
            EXPECT_EQ(logs(),
                      (std::vector<LogRow>{
                          {"Actualizo stock_hcs_act HC 123456 de prestado Vintra a EXP. L=1789",
                           "UPD_FROM_NORVELO"},
                          {"Actualizo stock_hcs_act HC 179000 de Archivo a EXP. L=1790",
                           "UPD_FROM_NORVELO"},
                          {"Actualizo stock_hcs_pasv HC 700001 de archivo hospital a EXP. Beta",
                           "UPD_FROM_NORVELO"}}));
            EXPECT_EQ(s.lote, "1850");
            EXPECT_EQ(s.updated, 1);
            EXPECT_EQ(v.messages, 4);
        });
}

// Another copy holds the run lock past the waiting time: the press ends with the error that
// says so, nothing written, and the window's messages went through while it waited.
TEST_F(ManualRunTest, LockHeldByAnotherCopyEndsThePressAndTheWindowStaysResponsive) {
    add_loteado(1789, "123456");
    add_stock("stock_hcs_act", "123456", "12", "X");
    const std::string name = sql_literal(std::string(db::stock::kRunLockName));
    ASSERT_EQ(admin_->scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    const auto release = qScopeGuard([&] { admin_->scalar("SELECT RELEASE_LOCK(" + name + ")"); });
    q_->options.lock_timeout = 1;
    view.lines = {"1789"};
    const QString holder = QString::fromStdString(admin_->scalar("SELECT CONNECTION_ID()"));
    EXPECT_EQ(error_of<sync::RunError>([&] { sync::manual_run(*q_, view); }),
              QStringLiteral("El bloqueo actualiza_hcs.Norvelo del servidor de stock lo tiene la "
                             "conexión %1, de una cuenta que la de este programa no puede ver, y "
                             "no lo soltó en 1 s; no se ha cambiado nada. Cualquier cuenta del "
                             "servidor puede tomar ese bloqueo: si no es una copia de este "
                             "programa, hay que buscarla y terminarla (KILL %1)")
                  .arg(holder));
    EXPECT_EQ(view.progress, QStringList{"Actualizo el lote: 1789"});
    EXPECT_GE(view.messages, 5) << "messages go through between the asks, every 100 ms";
    EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"123456", "C1", "12", "X"}}));
    EXPECT_TRUE(logs().empty());
}

// A holder's user and host are the server's text and may hold "%1" (a quoted account name):
// every message shows them as given, with the seconds in their place.
TEST(RunLockText, KeepsTheHoldersNamesAsGiven) {
    using sync::RunLock;
    const QString user = QStringLiteral("a%1b%2"), host = QStringLiteral("h%2%3");
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"waiting", RunLock::waiting_message(7, {QStringLiteral("42"), user, host, false})},
        {"busy, own", RunLock::busy_message(7, false, {QStringLiteral("42"), user, host, true})},
        {"lost, own", RunLock::busy_message(7, true, {QStringLiteral("42"), user, host, true})},
        {"busy, other", RunLock::busy_message(7, false, {QStringLiteral("42"), user, host, false})},
        {"lost, other", RunLock::busy_message(7, true, {QStringLiteral("42"), user, host, false})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.text.contains(user + u'@' + host)) << c.text.toStdString();
        EXPECT_TRUE(c.text.contains(QStringLiteral(" 7 s"))) << c.text.toStdString();
        EXPECT_EQ(c.text.count(u'%'), 4) << c.text.toStdString();
    }
}

TEST_F(ManualRunTest, ListShapes) {
    struct Case {
        const char* name;
        QStringList lines;
        QStringList progress;
        bool fails;
    };
    add_loteado(1789, "1");
    const std::vector<Case> cases = {
        {"empty list appends nothing", {}, {}, false},
        {"batch with no records: only its line", {"1900"}, {"Actualizo el lote: 1900"}, false},
        {"empty line in the middle ends the run there",
         {"1900", "", "1789"},
         {"Actualizo el lote: 1900", "Actualizo el lote: "},
         true},
        {"a line with letters ends the run there",
         {"19a0", "1789"},
         {"Actualizo el lote: 19a0"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunView v;
        v.lines = c.lines;
        bool failed = false;
        try {
            sync::manual_run(*q_, v);
        } catch (const sync::RunError&) { // the program's own check, not a database failure
            failed = true;
        }
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(v.progress, c.progress);
        EXPECT_TRUE(logs().empty());
    }
}

// The record-number list fails on the server: the closed-query error ends the run at the
// first batch, after its line, and nothing is written.
TEST_F(ManualRunTest, FailedRecordListEndsTheRunWithTheClosedQueryError) {
    add_loteado(1789, "5");
    add_stock("stock_hcs_act", "5", "12", "X");
    view.lines = {"1789", "1790"};
    const RenamedPeerTable away("loteado", "loteado_away");
    EXPECT_EQ(error_of([&] { sync::manual_run(*q_, view); }),
              "qry_sql_server_2: Cannot perform this operation on a closed dataset");
    EXPECT_EQ(view.progress, (QStringList{"Actualizo el lote: 1789"}));
    EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"5", "C1", "12", "X"}}));
    EXPECT_TRUE(logs().empty());
}

TEST_F(ManualRunTest, FailedStockStatementGetsTheOjoLineAndNoLogRow) {
    add_loteado(1789, "5");
    const RejectTrigger no_update(*admin_, "UPDATE", "stock_hcs_act");
    on_each_engine_press(
        [&] {
            admin_->reset_stock();
            add_stock("stock_hcs_act", "5", "12", "X");
        },
        {"1789"},
        [&](const FakeRunView& v, const sync::RunSummary&) {
            EXPECT_EQ(v.progress, (QStringList{"Actualizo el lote: 1789", "Actualizo la HC: 5",
                                               "OJO: No actualicé la HC 5 a EXP. L=1789"}));
            EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"5", "C1", "12", "X"}}));
            EXPECT_TRUE(logs().empty());
        });
}

// A stop asked for while a record is in hand (where the window lets messages through, as a
// signal's wake-up would be handled): that record is finished, with its log row, and the
// press ends there; the later records and batches are left alone.
TEST_F(ManualRunTest, AStopEndsThePressAfterTheRecordInHand) {
    // One record at a time: on the batch engine a stop finishes the chunk in hand.
    q_->options.engine = sync::Engine::PerRecord;
    const sync::RunSummary s = press_stopped_at_the_second_record();
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.lote, "1789");
    EXPECT_EQ(s.records, 3);
    EXPECT_EQ(s.updated, 2);
    EXPECT_EQ(logs().size(), 2u);
    int changed = 0;
    for (const StockRow& r : rows("stock_hcs_act"))
        changed += r.activo == "4" ? 1 : 0;
    EXPECT_EQ(changed, 2);
    EXPECT_FALSE(view.progress.contains("Actualizo el lote: 1790"));
    EXPECT_EQ(admin_->scalar("SELECT IS_FREE_LOCK(" +
                             sql_literal(std::string(db::stock::kRunLockName)) + ")"),
              "1");
}

// A press after a stopped one continues its list from the journal of the whole list: the
// batch the stopped press finished is not run again (its record, updated by step 1 in
// stock_hcs_act, would otherwise be found again by step 2 in stock_hcs_pasv and logged twice),
// and the batch it was in continues after its last finished record.
TEST_F(ManualRunTest, APressAfterAStoppedPressContinuesItsList) {
    // One record at a time: on the batch engine a stop finishes the chunk in hand.
    q_->options.engine = sync::Engine::PerRecord;
    add_loteado(1789, "1");
    add_stock("stock_hcs_act", "1", "25", "prestada");
    add_stock("stock_hcs_pasv", "1", "25", "prestada");
    for (const char* nhc : {"3", "4"}) {
        add_loteado(1790, nhc);
        add_stock("stock_hcs_act", nhc, "12", "X");
    }
    sync::StopRequest stop;
    q_->stop = &stop;
    view.lines = {"1789", "1790"};
    view.on_record = [&](int n) {
        if (n == 1) // the first record of 1790
            stop.request();
    };
    ASSERT_TRUE(sync::manual_run(*q_, view).stopped);
    ASSERT_EQ(logs().size(), 2u);

    q_->stop = nullptr;
    view.on_record = {};
    const sync::RunSummary s = sync::manual_run(*q_, view);
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(s.lote, "1790");
    EXPECT_EQ(s.updated, 2);
    EXPECT_EQ(logs().size(), 3u) << "a record finished by the stopped press was logged again";
    for (const StockRow& r : rows("stock_hcs_pasv"))
        EXPECT_EQ(r.activo.value_or(""), "25") << "the finished batch was run again";

    // Complete now: a third press is a new run of the list.
    sync::manual_run(*q_, view);
    EXPECT_EQ(logs().size(), 4u);
}

// On the batch engine the stop comes between chunks: a stop asked for while the lines of a
// chunk's records go out ends the press after that chunk, each of its records with its line and
// log row, and the batches after it are left alone; the next press continues with them.
TEST_F(ManualRunTest, OnTheBatchEngineAStopEndsThePressAfterTheChunkInHand) {
    q_->options.engine = sync::Engine::Batch;
    const sync::RunSummary s = press_stopped_at_the_second_record();
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.lote, "1789");
    EXPECT_EQ(s.records, 3);
    EXPECT_EQ(s.updated, 3);
    EXPECT_EQ(view.progress.size(), 4);
    EXPECT_FALSE(view.progress.contains("Actualizo el lote: 1790"));
    EXPECT_EQ(logs().size(), 3u);
    EXPECT_EQ(rows("stock_hcs_act"), (std::vector<StockRow>{{"1", "C1", "4", "EXP. L=1789"},
                                                            {"2", "C1", "4", "EXP. L=1789"},
                                                            {"3", "C1", "4", "EXP. L=1789"},
                                                            {"4", "C1", "12", "X"}}));
    EXPECT_EQ(admin_->scalar("SELECT IS_FREE_LOCK(" +
                             sql_literal(std::string(db::stock::kRunLockName)) + ")"),
              "1");

    q_->stop = nullptr;
    view = FakeRunView{};
    view.lines = {"1789", "1790"};
    const sync::RunSummary next = sync::manual_run(*q_, view);
    EXPECT_FALSE(next.stopped);
    EXPECT_EQ(next.lote, "1790");
    EXPECT_EQ(next.updated, 1);
    EXPECT_EQ(logs().size(), 4u) << "the stopped press's batch was run again";
    EXPECT_EQ(rows("stock_hcs_act").back(), (StockRow{"4", "C1", "4", "EXP. L=1790"}));
}

} // namespace
} // namespace hcs::test

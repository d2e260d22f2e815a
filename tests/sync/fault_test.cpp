// Runs over a few hundred records while real faults hit the servers: the stock server killed
// and restarted, its connection killed from the server side, the server stopped past the read
// time-out, the production stand-in dropping its connections. Afterwards every record is
// either updated with exactly one log row or reported as not updated, no record has a
// duplicate row, and no log row exists without its change.

#include "db/stock.h"
#include "db/stock_sql.h"
#include "fake_run_view.h"
#include "sync/automatic_run.h"
#include "sync/manual_run.h"
#include "sync/run_lock.h"
#include "sync_fixture.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace hcs::test {
namespace {

using namespace std::chrono_literals;

pid_t stock_pid() {
    std::ifstream in(env("HCS_STOCK_PIDFILE").value_or(""));
    pid_t pid = 0;
    in >> pid;
    return pid;
}

void servers_sh(const std::string& command) {
    const std::string script = env("HCS_SOURCE_DIR").value_or(".") + "/tests/servers/servers.sh";
    const std::string cmd = "bash -c 'source \"" + script + "\" && " + command + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void kill_stock_server() {
    const pid_t pid = stock_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    while (::kill(pid, 0) == 0)
        std::this_thread::sleep_for(10ms);
}

void restart_stock_server() {
    servers_sh("hcs_mariadb_start stock");
}

// The account whose session holds the run lock on the stock server; "" when none does.
std::string run_lock_holder() {
    return StockAdmin().scalar(std::string("SELECT user FROM information_schema.processlist "
                                           "WHERE id = IS_USED_LOCK('") +
                               db::stock::kRunLockName + "')");
}

class FaultTest : public SyncFixture {
protected:
    static constexpr int kRecords = 300;
    const std::string kText = "EXP. L=1789";

    void SetUp() override {
        SyncFixture::SetUp();
        if (IsSkipped())
            return;
        // The faults strike between two records' statements (the batch engine's own are in
        // batch_engine_test.cpp).
        q_->options.engine = sync::Engine::PerRecord;
        // Record i: step 1 in stock_hcs_act (i % 3 == 0), step 7 in stock_hcs_pasv (1), in
        // neither table (2).
        std::string act, pasv, prod;
        for (int i = 0; i < kRecords; ++i) {
            const std::string nhc = std::to_string(500000 + i);
            if (i % 3 == 0)
                act += (act.empty() ? "" : ",") + ("('" + nhc + "', 'C', 12, 'Prestado')");
            if (i % 3 == 1)
                pasv += (pasv.empty() ? "" : ",") + ("('" + nhc + "', 'C', 7, 'Otro')");
            prod += (prod.empty() ? "" : ",") + ("(1789, '" + nhc + "', 'B', 1, NULL)");
        }
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, caja, activo, estado) VALUES " + act);
        admin_->exec("INSERT INTO Norvelo.stock_hcs_pasv (nhc, caja, activo, estado) VALUES " +
                     pasv);
        prod_sql("INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES " +
                 prod);
        view_.lines = {"1789"};
    }

    void TearDown() override {
        if (stock_pid() > 0)
            ::kill(stock_pid(), SIGCONT);
        SyncFixture::TearDown();
    }

    // The records that the run reported as not done (an OJO line).
    std::set<std::string> ojo_records() const {
        std::set<std::string> out;
        const QString prefix = QStringLiteral("OJO: No actualicé la HC ");
        for (const QString& l : view_.progress)
            if (l.startsWith(prefix))
                out.insert(l.mid(prefix.size()).section(u' ', 0, 0).toStdString());
        return out;
    }

    // Checks the rows of every record against what the run reported. `not_updated` are the
    // records reported as not updated, `without_log` those reported as changed without their
    // log row; `inserts` whether the run inserts for records that no step finds. Returns how
    // many records were updated with their log row.
    int check_records(const std::set<std::string>& not_updated, bool inserts,
                      const std::set<std::string>& without_log = {}) {
        admin_ = std::make_unique<StockAdmin>();
        std::map<std::string, int> changed, rows_of, logs_of;
        for (const char* t : {"stock_hcs_act", "stock_hcs_pasv"})
            for (const StockRow& r : rows(t)) {
                ++rows_of[r.nhc];
                if (r.estado == kText)
                    ++changed[r.nhc];
            }
        for (const LogRow& l : logs()) {
            const QString d = QString::fromStdString(l.descripcion);
            ++logs_of[d.section(QStringLiteral(" HC "), 1).section(u' ', 0, 0).toStdString()];
        }
        int updated = 0;
        for (int i = 0; i < kRecords; ++i) {
            const std::string nhc = std::to_string(500000 + i);
            SCOPED_TRACE("record " + nhc);
            const bool found = i % 3 != 2;
            EXPECT_LE(rows_of[nhc], 1) << "no duplicate row";
            EXPECT_LE(logs_of[nhc], 1) << "at most one log row";
            if (logs_of[nhc] == 1) {
                EXPECT_EQ(changed[nhc], 1) << "no log row without its change";
            }
            if (not_updated.count(nhc) != 0) {
                EXPECT_EQ(logs_of[nhc], 0) << "reported as not updated, yet logged";
            } else if (without_log.count(nhc) != 0) {
                EXPECT_EQ(changed[nhc], 1) << "reported as changed, yet not changed";
                EXPECT_EQ(logs_of[nhc], 0) << "reported as not logged, yet logged";
            } else if (found || inserts) {
                EXPECT_EQ(changed[nhc], 1) << "not reported, yet not updated";
                EXPECT_EQ(logs_of[nhc], 1) << "not reported, yet not logged";
                ++updated;
            }
        }
        return updated;
    }

    FakeRunView view_;
};

TEST_F(FaultTest, StockServerKilledAndRestartedMidBatch) {
    std::string holder_after;
    view_.on_record = [&](int r) {
        if (r == 100)
            kill_stock_server();
        if (r == 110)
            restart_stock_server();
        if (r == 112)
            holder_after = run_lock_holder();
    };
    sync::manual_run(*q_, view_);
    EXPECT_EQ(holder_after, stock_server().user.toStdString())
        << "the run lock went with the server and was taken again";
    const std::set<std::string> ojo = ojo_records();
    for (int r = 100; r < 110; ++r) {
        if (r % 3 != 2) {
            EXPECT_EQ(ojo.count(std::to_string(500000 + r)), 1u) << r << ": met the dead server";
        }
    }
    EXPECT_EQ(check_records(ojo, false), 2 * kRecords / 3 - 7) << "the rest of the batch went on";
}

TEST_F(FaultTest, ConnectionKilledFromTheServerSide) {
    std::string holder_before, holder_after;
    view_.on_record = [&](int r) {
        if (r == 151)
            holder_after = run_lock_holder();
        if (r != 150)
            return;
        holder_before = run_lock_holder();
        StockAdmin a;
        for (const Row& row :
             a.query("SELECT id FROM information_schema.processlist WHERE user = '" +
                     stock_server().user.toStdString() + "'"))
            a.exec("KILL " + *row[0]);
    };
    sync::manual_run(*q_, view_);
    const std::string user = stock_server().user.toStdString();
    EXPECT_EQ(holder_before, user);
    EXPECT_EQ(holder_after, user) << "the run lock went with the session and was taken again";
    // The lookup that met the killed connection is tried again on a new one.
    const std::set<std::string> ojo = ojo_records();
    EXPECT_EQ(check_records(ojo, false), 2 * kRecords / 3);
}

// The run lock is released only in the session that took it. Once that session is gone, the
// lock went with it: the release sends nothing, opens no session, and a server that cannot be
// reached adds no wait (here up to the connect time-out) to the end of the run.
TEST(RunLockTest, ReleasedOnlyInTheSessionThatTookIt) {
    HCS_REQUIRE_SERVERS();
    enum Loss {
        None,
        Killed,           // killed from the server side; the connection has not seen it yet
        KilledAndClosed,  // ... and the connection closed, as after a statement that met it
        KilledAndStopped, // ... and the server stopped, so that a new connection waits
    };
    const struct {
        const char* name;
        Loss loss;
    } cases[] = {
        {"session alive: released", None},
        {"session killed", Killed},
        {"session killed, connection closed", KilledAndClosed},
        {"session killed, server stopped", KilledAndStopped},
    };
    const std::string user = stock_server().user.toStdString();
    const std::string sessions_sql =
        "SELECT id FROM information_schema.processlist WHERE user = " + sql_literal(user);
    constexpr int kConnectTimeout = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::StockServer server = stock_server();
        server.connect_timeout = server.read_timeout = server.write_timeout = kConnectTimeout;
        db::StockConnection con(QStringLiteral("UniC_tolvaren"), server);
        db::StockQuery q(QStringLiteral("Qry_tolvaren_tmp"), con);
        auto lock = std::make_unique<sync::RunLock>(q, 0);
        ASSERT_EQ(run_lock_holder(), user);

        StockAdmin admin;
        if (c.loss != None) {
            for (const Row& row : admin.query(sessions_sql))
                admin.exec("KILL " + *row[0]);
            for (int i = 0; i < 100 && !admin.query(sessions_sql).empty(); ++i)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(admin.query(sessions_sql).empty()) << "the session outlived KILL";
        }
        if (c.loss == KilledAndClosed)
            con.close();
        struct Resume {
            pid_t pid = 0;
            ~Resume() {
                if (pid > 0)
                    ::kill(pid, SIGCONT);
            }
        } resume;
        if (c.loss == KilledAndStopped) {
            resume.pid = stock_pid();
            ASSERT_GT(resume.pid, 0);
            stop_process(resume.pid);
        }

        const auto start = std::chrono::steady_clock::now();
        lock.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        if (resume.pid > 0)
            ::kill(resume.pid, SIGCONT);

        EXPECT_EQ(con.sessions(), 1u) << "no session opened for the release";
        EXPECT_LT(took, std::chrono::seconds(kConnectTimeout / 2)) << "no wait for a connection";
        EXPECT_EQ(con.connected(), c.loss == None);
        EXPECT_EQ(admin.query(sessions_sql).size(), c.loss == None ? 1u : 0u);
        EXPECT_EQ(run_lock_holder(), "");
    }
}

TEST_F(FaultTest, ServerStoppedPastTheReadTimeout) {
    db::StockServer quick = stock_server();
    quick.connect_timeout = 1;
    quick.read_timeout = 1;
    quick.write_timeout = 1;
    uni_c_tolvaren_ = std::make_unique<db::StockConnection>("UniC_tolvaren", quick);
    qry_tolvaren_tmp_ = std::make_unique<db::StockQuery>("Qry_tolvaren_tmp", *uni_c_tolvaren_);
    q_.reset(new sync::RunContext{.production = *con_norvelo_,
                                  .box_lookup = *qry_sql_server_,
                                  .batch_reads = *qry_sql_server_2_,
                                  .stock = *qry_tolvaren_tmp_,
                                  .options = {}});
    q_->options.engine = sync::Engine::PerRecord;
    // Stopped before record 60, which meets it until its statements time out; resumed before
    // the next record (TearDown resumes it too).
    view_.on_record = [&](int r) {
        if (r == 60)
            stop_process(stock_pid());
        if (r == 61)
            ::kill(stock_pid(), SIGCONT);
    };
    const auto start = std::chrono::steady_clock::now();
    sync::manual_run(*q_, view_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "no hang";
    const std::set<std::string> ojo = ojo_records();
    EXPECT_EQ(ojo.count("500060"), 1u) << "the record during the stop was reported";
    EXPECT_EQ(ojo.size(), kRecords / 3 + 1u) << "every later record was updated";
    check_records(ojo, false);
}

TEST_F(FaultTest, ProductionDropsItsConnectionsBetweenTwoRecords) {
    view_.lines = {"1789", "1789"};
    view_.on_record = [](int r) {
        if (r == 100)
            peer_control("drop");
    };
    EXPECT_THROW(sync::manual_run(*q_, view_), db::DbError) << "the next batch's lookup fails";
    EXPECT_EQ(view_.progress.last(), "Actualizo el lote: 1789");
    check_records(ojo_records(), false);
    // The next run opens the production connection again.
    admin_->reset_stock();
    view_.lines = {"1789"};
    view_.on_record = nullptr;
    EXPECT_NO_THROW(sync::manual_run(*q_, view_));
}

// The stock server gone when the run asks for its lock, after the production reads: the run
// does not start, says that the stock server kept it from starting, and writes nothing.
TEST_F(FaultTest, StockServerGoneAtTheRunLockKeepsTheRunFromStarting) {
    kill_stock_server();
    const sync::RunSummary s = sync::automatic_run(*q_, {"1789", "EXPOR"});
    restart_stock_server();
    EXPECT_EQ(s.not_started, "stock") << s.error.toStdString();
    EXPECT_EQ(s.refused, "");
    EXPECT_NE(s.error, "");
    EXPECT_EQ(s.done, 0);
    admin_ = std::make_unique<StockAdmin>();
    EXPECT_TRUE(logs().empty());
}

// The server is killed from another thread while the run goes on after its 60th record, so
// that the kill may meet any statement of a record, and restarted after the 70th.
TEST_F(FaultTest, AutomaticRunThroughAStockServerRestart) {
    std::mutex m;
    std::condition_variable_any cv;
    int done = 0;
    // Joined on every way out: the destructor asks it to stop, which ends its waits.
    std::jthread fault([&](std::stop_token stop) {
        std::unique_lock lock(m);
        if (!cv.wait(lock, stop, [&] { return done >= 60; }))
            return;
        lock.unlock();
        kill_stock_server();
        lock.lock();
        cv.wait(lock, stop, [&] { return done >= 70; }); // restarted in any case
        lock.unlock();
        restart_stock_server();
    });
    const sync::RunSummary s =
        sync::automatic_run(*q_, {"1789", "EXPOR"}, [&](const sync::RunSummary& so_far) {
            {
                const std::lock_guard g(m);
                done = so_far.done;
            }
            cv.notify_all();
        });
    fault.request_stop();
    fault.join();
    EXPECT_EQ(s.error, "");
    EXPECT_FALSE(s.clean()) << "records met the dead server";
    std::set<std::string> not_updated, without_log;
    for (const QString& n : s.not_updated)
        not_updated.insert(n.toStdString());
    for (const QString& n : s.without_log)
        without_log.insert(n.toStdString());
    const int updated = check_records(not_updated, true, without_log);
    EXPECT_EQ(updated + static_cast<int>(not_updated.size() + without_log.size()), kRecords)
        << "the end-of-run counts match the rows";
}

} // namespace
} // namespace hcs::test

// The stock layer against the private MariaDB servers: parameters, results as text, error
// texts, the prepared-statement cache (seen in the server's own counters) and lost
// connections. Seeds and read-backs go through StockAdmin, as root, beside the layer.

#include "admin.h"
#include "checks.h"
#include "db/db_error.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "scoped_faults.h"
#include "test_env.h"

#include <QElapsedTimer>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace hcs::test {
namespace {

using db::Param;
using db::StockConnection;
using db::StockQuery;
namespace sql = db::stock;
// Two status lookups of the shape the per-record update sends, one on an IN list and one on <>.
const char* const kLookupStep4Sql =
    "SELECT estado FROM " HCS_STOCK_TABLE(Act) " WHERE nhc = ? AND activo IN (1, 8)";
const char* const kLookupStep6Sql =
    "SELECT estado FROM " HCS_STOCK_TABLE(Act) " WHERE nhc = ? AND activo <> 4";

constexpr const char* kConnectionIdSql = "SELECT CONNECTION_ID() AS id";

class StockTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        admin_ = std::make_unique<StockAdmin>();
        admin_->reset_stock();
        con_ = std::make_unique<StockConnection>(QStringLiteral("UniC_tolvaren"), stock_server());
        q_ = std::make_unique<StockQuery>(QStringLiteral("Qry_tolvaren_tmp"), *con_);
    }

    void add_act(const std::string& nhc, const std::string& activo, const std::string& estado) {
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, activo, estado) VALUES (" +
                     sql_literal(nhc) + ", " + activo + ", " + estado + ")");
    }

    int count(const std::string& table) {
        return std::stoi(admin_->scalar("SELECT COUNT(*) FROM Norvelo." + table));
    }

    void run(std::string_view statement, const std::vector<Param>& params = {}) {
        q_->set_sql(statement);
        q_->run(params);
    }

    QString connection_id() {
        run(kConnectionIdSql);
        return q_->field(QStringLiteral("id"));
    }

    // Kills the program's connection `id` and waits until the server has let it go.
    void kill(const QString& id) {
        admin_->exec("KILL " + id.toStdString());
        for (int i = 0; i < 100; ++i) {
            if (admin_->scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                               id.toStdString()) == "0")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "connection " << id.toStdString() << " outlived KILL";
    }

    std::unique_ptr<StockAdmin> admin_;
    std::unique_ptr<StockConnection> con_;
    std::unique_ptr<StockQuery> q_;
};

TEST_F(StockTest, RecordNumberMatchesAsNumberOrAsText) {
    add_act("042", "1", "'A'");
    const struct {
        const char* name;
        Param nhc;
        int rows;
    } cases[] = {
        {"number 42 equals '042'", Param::number(42), 1},
        {"text '42' differs from '042'", Param::text(QStringLiteral("42")), 0},
        {"text '042' equals '042'", Param::text(QStringLiteral("042")), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(kLookupStep4Sql, {c.nhc});
        EXPECT_EQ(q_->row_count(), c.rows);
        EXPECT_EQ(q_->field(QStringLiteral("estado")), c.rows ? QStringLiteral("A") : QString());
    }
}

TEST_F(StockTest, ColumnsReadAsText) {
    const QString long_estado(200, QChar(u'Ñ')); // 400 bytes: more than the first fetch takes
    add_act("7", "-12", "NULL");
    add_act("8", "1", sql_literal(long_estado.toStdString()));
    run("SELECT nhc, activo, estado, fecha_hora FROM Norvelo.stock_hcs_act WHERE nhc = ?",
        {Param::text(QStringLiteral("7"))});
    ASSERT_EQ(q_->row_count(), 1);
    EXPECT_EQ(q_->field(QStringLiteral("activo")), QStringLiteral("-12"));
    EXPECT_EQ(q_->field(QStringLiteral("estado")), QString()); // NULL
    EXPECT_EQ(q_->field(QStringLiteral("fecha_hora")), QString());
    EXPECT_EQ(q_->field(QStringLiteral("ESTADO")), QString()) << "names match in any case";

    run("SELECT estado, COUNT(*) AS n, SUM(activo) AS total FROM Norvelo.stock_hcs_act "
        "WHERE nhc = ? GROUP BY estado",
        {Param::number(8)});
    EXPECT_EQ(q_->field(QStringLiteral("estado")), long_estado);
    EXPECT_EQ(q_->field(QStringLiteral("n")), QStringLiteral("1"));
    EXPECT_EQ(q_->field(QStringLiteral("total")), QStringLiteral("1")); // a DECIMAL

    run(kLookupStep6Sql, {Param::number(999)});
    EXPECT_EQ(q_->row_count(), 0);
    EXPECT_EQ(q_->field(QStringLiteral("estado")), QString()) << "no rows reads as empty";
}

TEST_F(StockTest, FailedRunHoldsNoResult) {
    add_act("5", "1", "'A'");
    run(kLookupStep4Sql, {Param::number(5)});
    ASSERT_EQ(q_->row_count(), 1);

    // The account holds privileges on its tables only, so the server does not tell it
    // whether another table exists.
    q_->set_sql("SELECT estado FROM Norvelo.no_such_table WHERE nhc = ?");
    EXPECT_EQ(error_of([&] { q_->run({Param::number(5)}); }),
              QStringLiteral("SELECT command denied to user 'hcs_app'@'127.0.0.1' for table "
                             "`Norvelo`.`no_such_table`"));
    EXPECT_EQ(q_->row_count(), 0);
    EXPECT_EQ(error_of([&] { q_->field(QStringLiteral("estado")); }),
              QStringLiteral("Qry_tolvaren_tmp: Field 'estado' not found"));

    // A good result without the column, and a statement that returns no result.
    run(kLookupStep4Sql, {Param::number(5)});
    EXPECT_EQ(error_of([&] { q_->field(QStringLiteral("activo")); }),
              QStringLiteral("Qry_tolvaren_tmp: Field 'activo' not found"));
    run(sql::kUpdateActSql, {Param::number(3), Param::text(QStringLiteral("B")), Param::number(5)});
    EXPECT_EQ(q_->row_count(), 0);
    EXPECT_EQ(error_of([&] { q_->field(QStringLiteral("estado")); }),
              QStringLiteral("Qry_tolvaren_tmp: Field 'estado' not found"));

    // Replacing the statement discards the result.
    run(kLookupStep6Sql, {Param::number(5)});
    ASSERT_EQ(q_->row_count(), 1);
    q_->set_sql(kLookupStep6Sql);
    EXPECT_EQ(q_->row_count(), 0);

    EXPECT_EQ(error_of([&] { run(kLookupStep6Sql); }),
              QStringLiteral("0 parameters given, the statement takes 1"));
}

TEST_F(StockTest, ValuesAreStoredVerbatim) {
    const QString values[] = {
        QStringLiteral("O'Brien \"el Mayor\""), QStringLiteral("a;b"),
        QStringLiteral("back\\slash \\' \\0"),  QStringLiteral("'; DROP TABLE logs; --"),
        QStringLiteral("Ñandú ĳ € 😀"), // 😀 needs the four-byte utf8mb4
    };
    int n = 0;
    for (const QString& v : values) {
        SCOPED_TRACE(v.toStdString());
        ++n;
        run(sql::kInsertLogSql, {Param::text(QStringLiteral("automata")), Param::text(v),
                                 Param::text(QStringLiteral("2024-3-5 7:08:09")),
                                 Param::text(QStringLiteral("UPD_FROM_NORVELO"))});
        run(sql::kInsertActSql,
            {Param::text(v), Param::text(v), Param::text(QStringLiteral("2024-3-5 7:08:09")),
             Param::number(4), Param::text(v)});
        EXPECT_EQ(admin_->scalar("SELECT descripcion FROM Norvelo.logs ORDER BY id DESC LIMIT 1"),
                  v.toStdString());
        EXPECT_EQ(count("logs"), n);
        EXPECT_EQ(count("stock_hcs_act"), n);

        // Read back through the layer, found by the same text.
        run("SELECT caja, estado FROM Norvelo.stock_hcs_act WHERE nhc = ?", {Param::text(v)});
        ASSERT_EQ(q_->row_count(), 1);
        EXPECT_EQ(q_->field(QStringLiteral("caja")), v);
        EXPECT_EQ(q_->field(QStringLiteral("estado")), v);
    }
    EXPECT_EQ(admin_->scalar("SELECT fecha_hora FROM Norvelo.logs LIMIT 1"), "2024-03-05 07:08:09");
}

// Re-running a statement sends one COM_STMT_EXECUTE and nothing else: no new prepare, no
// reset, no close. The server's global counters see every session; this test is the only
// client of the server while it runs.
TEST_F(StockTest, PreparedStatementsAreExecutedAgain) {
    add_act("1", "1", "'A'");
    add_act("1", "8", "'B'");
    auto counters = [&] {
        std::map<std::string, long> c;
        for (const Row& r : admin_->query("SHOW GLOBAL STATUS LIKE 'Com_stmt%'"))
            c[*r[0]] = std::stol(*r[1]);
        return c;
    };
    con_->connect();
    const auto before = counters();
    for (int i = 0; i < 3; ++i) {
        run(kLookupStep4Sql, {Param::number(1)});
        EXPECT_EQ(q_->row_count(), 2);
        run(sql::kUpdateActSql,
            {Param::number(8), Param::text(QStringLiteral("C")), Param::number(2)});
        run(kLookupStep4Sql, {Param::number(2)}); // same text, other value
        EXPECT_EQ(q_->row_count(), 0);
    }
    const auto after = counters();
    const std::map<std::string, long> expected = {
        {"Com_stmt_prepare", 2}, {"Com_stmt_execute", 9}, {"Com_stmt_reset", 0},
        {"Com_stmt_close", 0},   {"Com_stmt_fetch", 0},   {"Com_stmt_send_long_data", 0},
    };
    for (const auto& [name, delta] : expected)
        EXPECT_EQ(after.at(name) - before.at(name), delta) << name;
}

// The server kills the program's connection while it is idle. The next run meets the dead
// connection: a statement that only reads is sent again on a new connection; a write already
// sent for execution is not, since it might have been applied; one that never got past
// preparing is. Either way the run after that works on a new connection.
TEST_F(StockTest, KilledConnection) {
    const struct {
        const char* name;
        const char* statement;
        bool prepared_before; // executed once before the kill
        bool fails;
    } cases[] = {
        {"prepared SELECT is sent again", kLookupStep6Sql, true, false},
        {"prepared INSERT is not sent again", sql::kInsertLogSql, true, true},
        {"INSERT lost while preparing is sent", sql::kInsertLogSql, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admin_->reset_stock();
        add_act("3", "1", "'A'");
        con_ = std::make_unique<StockConnection>(QStringLiteral("UniC_tolvaren"), stock_server());
        q_ = std::make_unique<StockQuery>(QStringLiteral("Qry_tolvaren_tmp"), *con_);
        const bool insert = std::string_view(c.statement) == sql::kInsertLogSql;
        const std::vector<Param> params =
            insert ? std::vector<Param>{Param::text(QStringLiteral("automata")),
                                        Param::text(QStringLiteral("d")),
                                        Param::text(QStringLiteral("2024-1-1 0:00:00")),
                                        Param::text(QStringLiteral("INS_FROM_NORVELO"))}
                   : std::vector<Param>{Param::number(3)};
        int inserted = 0;
        if (c.prepared_before) {
            run(c.statement, params);
            inserted += insert;
        }
        const QString killed = connection_id();
        kill(killed);

        q_->set_sql(c.statement);
        if (c.fails) {
            const QString e = error_of([&] { q_->run(params); });
            EXPECT_FALSE(e.isEmpty());
            EXPECT_EQ(q_->row_count(), 0);
            EXPECT_FALSE(con_->connected());
        } else {
            ASSERT_NO_THROW(q_->run(params));
            inserted += insert;
            if (!insert) {
                EXPECT_EQ(q_->field(QStringLiteral("estado")), QStringLiteral("A"));
            }
        }
        EXPECT_EQ(count("logs"), inserted) << "a write is applied exactly once";

        run(c.statement, params);
        inserted += insert;
        EXPECT_EQ(count("logs"), inserted);
        EXPECT_NE(connection_id(), killed);
    }
}

// A server that stops answering: the read time-out ends the statement, which fails after its
// one further try. Over TLS the same comes as a TLS error. Each try that timed out is stopped on
// the server (KILL QUERY over a second connection) before the next: none goes on running there
// after the client gave up on it.
TEST_F(StockTest, ReadTimeoutEndsTheStatement) {
    for (const auto& [tls, message] :
         {std::pair{db::StockTls::Off, "Lost connection to server during query"},
          std::pair{db::StockTls::Prefer, "TLS/SSL error: Connection timed out (110)"}}) {
        SCOPED_TRACE(message);
        db::StockServer s = stock_server();
        s.read_timeout = 1;
        s.tls = tls;
        StockConnection con(QStringLiteral("UniC_tolvaren"), s);
        StockQuery q(QStringLiteral("Qry_tolvaren_tmp"), con);
        q.set_sql("SELECT SLEEP(?) AS s");
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(error_of([&] { q.run({Param::number(10)}); }), QString::fromLatin1(message));
        // Ended by the time-out (seconds at most, tries included), not by the statement.
        EXPECT_LT(t.elapsed(), 8000);
        EXPECT_FALSE(con.connected());
        // A write that waits for a row lock another session holds: left to itself on the
        // server it would wait on after the client gave up on it (a SLEEP the server ends once
        // it sees the client gone), and then apply when the lock is released, although the
        // program has reported it failed.
        {
            admin_->reset_stock();
            add_act("3", "1", "'A'");
            admin_->exec("START TRANSACTION");
            admin_->exec("SELECT id FROM Norvelo.stock_hcs_act WHERE nhc = '3' FOR UPDATE");
            struct Rollback {
                StockAdmin& admin;
                ~Rollback() { admin.exec("ROLLBACK"); }
            } rollback{*admin_};
            q.set_sql(sql::kUpdateActExactSql);
            EXPECT_EQ(error_of([&] {
                          q.run({Param::number(12), Param::text(QStringLiteral("B")),
                                 Param::text(QStringLiteral("3")),
                                 Param::text(QStringLiteral("3"))});
                      }),
                      QString::fromLatin1(message));
            const std::string waiting =
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE%' "
                "AND USER = " +
                sql_literal(s.user.toStdString());
            for (int i = 0; i < 100 && admin_->scalar(waiting) != "0"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(admin_->scalar(waiting), "0") << "a timed-out statement runs on";
        }
        EXPECT_EQ(admin_->scalar("SELECT estado FROM Norvelo.stock_hcs_act"), "A");
        q.set_sql("SELECT SLEEP(?) AS s");
        q.run({Param::number(0)});
        EXPECT_EQ(q.field(QStringLiteral("s")), QStringLiteral("0"));
    }
}

// The program's account loses one privilege; a new connection's statement fails with the
// server's message.
TEST_F(StockTest, DeniedStatementCarriesTheServerMessage) {
    const RevokedGrant no_select(*admin_, "SELECT");
    EXPECT_EQ(error_of([&] { run(kLookupStep6Sql, {Param::number(1)}); }),
              QStringLiteral("SELECT command denied to user 'hcs_app'@'127.0.0.1' for table "
                             "`Norvelo`.`stock_hcs_act`"));
    EXPECT_EQ(q_->row_count(), 0);
    EXPECT_EQ(error_of([&] { q_->field(QStringLiteral("estado")); }),
              QStringLiteral("Qry_tolvaren_tmp: Field 'estado' not found"));
    // Other statements of the connection still work.
    run(sql::kInsertLogSql,
        {Param::text(QStringLiteral("automata")), Param::text(QStringLiteral("d")),
         Param::text(QStringLiteral("2024-1-1 0:00:00")),
         Param::text(QStringLiteral("UPD_FROM_NORVELO"))});
    EXPECT_EQ(count("logs"), 1);
}

// Connecting fails with the client library's text, never with the password in it, both from
// connect() and from a run that opens the connection.
class StockConnectTest : public ::testing::Test {
protected:
    static constexpr const char* kNoDbUser = "hcs_nodb";

    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        admin_ = std::make_unique<StockAdmin>("mirror");
        // An account that exists but may not open Norvelo.
        admin_->exec(std::string("CREATE USER IF NOT EXISTS '") + kNoDbUser +
                     "'@'127.0.0.1' IDENTIFIED BY " + sql_literal(nodb_password_));
    }
    void TearDown() override {
        if (admin_)
            admin_->exec(std::string("DROP USER IF EXISTS '") + kNoDbUser + "'@'127.0.0.1'");
    }

    std::unique_ptr<StockAdmin> admin_;
    const std::string nodb_password_ = "NoDb-pass-7731";
};

TEST_F(StockConnectTest, FailuresAreClearAndHideThePassword) {
    SilentServer silent;
    const struct {
        const char* name;
        std::function<void(db::StockServer&)> change;
        QString message;
    } cases[] = {
        {"unreachable server", [](db::StockServer& s) { s.port = closed_port(); },
         // followed by the errno, which depends on how the library waited for the connect
         QStringLiteral("Can't connect to server on '127.0.0.1' (")},
        {"server that never answers",
         [&](db::StockServer& s) {
             s.port = silent.port();
             s.connect_timeout = 1;
         },
         QStringLiteral("Lost connection to server at 'handshake: reading initial communication "
                        "packet', system error: 110")},
        {"refused login",
         [](db::StockServer& s) { s.password = QStringLiteral("Wrong-pass-5150"); },
         QStringLiteral("Access denied for user 'hcs_mirror'@'127.0.0.1' (using password: YES)")},
        {"no rights on Norvelo",
         [&](db::StockServer& s) {
             s.user = QString::fromLatin1(kNoDbUser);
             s.password = QString::fromStdString(nodb_password_);
         },
         QStringLiteral("Access denied for user 'hcs_nodb'@'127.0.0.1' to database 'Norvelo'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::StockServer s = mirror_server();
        c.change(s);
        StockConnection con(QStringLiteral("UniConnection1"), s);
        QElapsedTimer t;
        t.start();
        const QString e = error_of([&] { con.connect(); });
        EXPECT_TRUE(e.startsWith(QStringLiteral("stock server %1:%2: ").arg(s.host).arg(s.port) +
                                 c.message))
            << e.toStdString();
        EXPECT_LT(t.elapsed(), 4000);
        EXPECT_FALSE(e.contains(s.password));
        EXPECT_FALSE(con.connected());

        StockQuery q(QStringLiteral("Qry_tolvaren_tmp"), con);
        q.set_sql(kConnectionIdSql);
        EXPECT_EQ(error_of([&] { q.run(); }), e) << "run() opens the connection";
    }

    // The same account on the right settings works.
    StockConnection con(QStringLiteral("UniConnection1"), mirror_server());
    con.connect();
    EXPECT_TRUE(con.connected());
}

} // namespace
} // namespace hcs::test

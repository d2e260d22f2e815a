// The production side of the database layer, through the real FreeTDS ODBC driver to the
// production stand-in.

#include "admin.h"
#include "checks.h"
#include "db/db_error.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "test_env.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace hcs::test {
namespace {

using db::Param;
using db::ProductionConnection;
using db::ProductionQuery;

// A driver's message ends the error text with one stop of its own kind.
TEST(DriverSentence, EndsWithOneStop) {
    // Full stops and blanks at the end shrink to one full stop, while a question or exclamation
    // mark already counts as the stop. "Really?." therefore loses its last character, and "Login
    // failed" gains one.
    const struct {
        const char* message;
        const char* sentence;
    } cases[] = {
        {"Login failed", "Login failed."},
        {"Login failed for user 'x'.", "Login failed for user 'x'."},
        {"Login failed...  ", "Login failed."},
        {"Is the server paused?", "Is the server paused?"},
        {"Try again later!", "Try again later!"},
        {"Really?.", "Really?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db::driver_sentence(QString::fromUtf8(c.message)), QString::fromUtf8(c.sentence))
            << c.message;
}

TEST(OdbcConnectionString, BracesEveryValueAndRefusesClosingBraces) {
    // Driver, port and encryption stay at the struct's defaults, so the first string also pins
    // those: FreeTDS, 1433 and request.
    db::ProductionServer s;
    s.server = "db;host";
    s.user = "u";
    s.password = "p;w=d{x";
    s.catalog = "PRODUCCIONNORVELO";
    s.workstation_id = "PC 1";
    const std::string cs = db::odbc_connection_string(s);
    // The password holds a semicolon, an equals sign and an opening brace, all of which lose their
    // meaning inside braces, so it must come through as {p;w=d{x}. The parts are searched one by
    // one, which leaves their order open.
    for (const char* part : {"DRIVER={FreeTDS}", ";SERVER={db;host}", ";PORT=1433", ";UID={u}",
                             ";PWD={p;w=d{x}", ";DATABASE={PRODUCCIONNORVELO}", ";WSID={PC 1}",
                             ";TDS_Version=7.4", ";ClientCharset=UTF-8", ";Encryption=request"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(cs.find(part), std::string::npos) << cs;
    }
    s.driver = "ODBC Driver 18 for SQL Server";
    s.encryption = db::Encryption::Require;
    const std::string ms = db::odbc_connection_string(s);
    for (const char* part : {"DRIVER={ODBC Driver 18 for SQL Server}", ";SERVER={db;host,1433}",
                             ";PWD={p;w=d{x}", ";Encrypt=yes;TrustServerCertificate=no"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(ms.find(part), std::string::npos) << ms;
    }
    // "Encryption=" does not match the "Encrypt=yes" that is expected here, so the search finds
    // just the FreeTDS spelling.
    for (const char* part : {"PORT=", "TDS_Version", "ClientCharset", "Encryption="}) {
        SCOPED_TRACE(part);
        EXPECT_EQ(ms.find(part), std::string::npos) << "a FreeTDS keyword for another driver";
    }
    // Off and request both map to Encrypt=no, which still encrypts the login when it can.
    for (const auto mode : {db::Encryption::Off, db::Encryption::Request}) {
        s.encryption = mode;
        EXPECT_NE(db::odbc_connection_string(s).find(";Encrypt=no"), std::string::npos);
    }
    // A freetds.conf section stands in for SERVER and PORT.
    s.driver = "FreeTDS";
    // The encryption is still request from the loop above. The string builder accepts that beside
    // a section; the rule that a section needs require belongs to the settings loader. The search
    // for "SERVER=" below does not hit "SERVERNAME=", because the equals sign must follow at once.
    s.freetds_section = "norvelo";
    const std::string section = db::odbc_connection_string(s);
    EXPECT_NE(section.find(";SERVERNAME={norvelo}"), std::string::npos) << section;
    EXPECT_EQ(section.find("SERVER="), std::string::npos) << section;
    EXPECT_EQ(section.find("PORT="), std::string::npos) << section;

    // A closing brace would end the braced value early and let the rest be read as further
    // keywords. The call is made twice because EXPECT_THROW swallows the exception, and the
    // message has to be looked at too.
    s.password = "a}b";
    EXPECT_THROW(db::odbc_connection_string(s), db::SettingsError);
    try {
        db::odbc_connection_string(s);
    } catch (const db::SettingsError& e) {
        EXPECT_FALSE(e.message().contains("a}b")) << "the password is not shown";
    }
}

class ProductionTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        peer_reset(PeerTables::Empty);
    }
    // GoogleTest builds a new fixture object per test, so a test may change its copy, as the
    // time-out test does, without touching the next one.
    db::ProductionServer server_ = production_server();
};

TEST_F(ProductionTest, ConnectFailuresAreClearAndHideThePassword) {
    struct Case {
        const char* name;
        std::function<void(db::ProductionServer&)> change;
        QString expected; // part of the message
    };
    const std::vector<Case> cases = {
        {"wrong password", [](auto& s) { s.password += "x"; },
         "Login failed for user '" + server_.user + "'."},
        {"unknown database", [](auto& s) { s.catalog = "NOEXISTE"; },
         "Cannot open database \"NOEXISTE\" requested by the login. The login failed."},
        {"nothing listening", [](auto& s) { s.port = closed_port(); },
         "Unable to connect to data source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db::ProductionServer s = server_;
        c.change(s);
        // Building the connection reports no failure; connect() does. In the wrong-password case
        // the text sent is the right password plus "x", so the search for the right one below
        // would find a leak of either.
        ProductionConnection con("con_norvelo", s);
        const QString m = error_of([&] { con.connect(); });
        EXPECT_TRUE(m.contains(c.expected)) << m.toStdString();
        EXPECT_FALSE(m.contains(server_.password)) << m.toStdString();
        EXPECT_FALSE(con.connected());
    }
}

TEST_F(ProductionTest, StatementsResultsAndValues) {
    // Lot 1789 has record 123 twice and record 7 once, and record 9 belongs to lot 1790. The
    // record list below must therefore give two rows, not three or four. Lot 1789 exists in lotes,
    // but under another text than NorveloDiario, so the daily batch query finds 1800 and not 1789.
    peer_control("sql INSERT INTO loteado VALUES (1789, '123', 'Ñandú', 1, NULL), "
                 "(1789, '123', NULL, 1, 0), (1789, '7', 'B', 0, NULL), (1790, '9', 'C', 1, NULL)");
    peer_control("sql INSERT INTO lotes VALUES (1800, 'NorveloDiario'), (1789, 'Otro')");
    ProductionConnection con("con_norvelo", server_);
    ProductionQuery q("qry_sql_server_2", con); // a run opens the connection

    q.set_sql(db::production::kDailyBatchSql);
    q.run({Param::number(1800)});
    EXPECT_EQ(q.row_count(), 1);
    q.run({Param::number(1789)});
    EXPECT_EQ(q.row_count(), 0);
    EXPECT_EQ(q.field("DAT"), "") << "no rows reads empty";

    q.set_sql(db::production::kRecordListSql);
    q.run({Param::number(1789)});
    ASSERT_EQ(q.row_count(), 2);
    QStringList nhcs;
    // After two rows next() has been called twice, which leaves the query past its last row for
    // the check that follows the loop.
    for (int i = 0; i < 2; ++i, q.next())
        nhcs << q.field("NHC");
    nhcs.sort();
    EXPECT_EQ(nhcs, (QStringList{"123", "7"}));
    EXPECT_EQ(q.field("NHC"), "") << "past the end";

    q.set_sql(db::production::kBoxNumberSql);
    q.run({Param::number(123)});
    ASSERT_EQ(q.row_count(), 2);
    QStringList boxes{q.field("NumCaja")};
    q.next();
    // Field names are matched without regard to case: the first row was read as NumCaja.
    boxes << q.field("numcaja");
    boxes.sort();
    EXPECT_EQ(boxes, (QStringList{"", QStringLiteral("Ñandú")})) << "NULL reads empty";

    q.set_sql("SELECT idlote, DAT FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE DAT = ?");
    q.run({Param::text(QStringLiteral("NorveloDiario"))});
    ASSERT_EQ(q.row_count(), 1);
    EXPECT_EQ(q.field("idlote"), "1800") << "an integer reads as its digits";
}

TEST_F(ProductionTest, ClosedQueryAndFailedStatementErrors) {
    ProductionConnection con("con_norvelo", server_);
    con.connect();
    ProductionQuery q("qry_sql_server", con);
    q.set_sql(db::production::kBoxNumberSql);
    // Setting the text does not open the query; only a run that succeeds does.
    EXPECT_EQ(error_of([&] { q.row_count(); }),
              "qry_sql_server: Cannot perform this operation on a closed dataset");

    q.set_sql("SELECT x FROM [PRODUCCIONNORVELO].[dbo].[noexiste] WHERE x = ?");
    const QString m = error_of([&] { q.run({Param::number(1)}); });
    EXPECT_TRUE(m.contains("Invalid object name")) << m.toStdString();
    // The failed run leaves the query closed. row_count() then reports the closed dataset, whereas
    // field() reports an unknown field, since there are no columns to look in.
    EXPECT_EQ(error_of([&] { q.row_count(); }),
              "qry_sql_server: Cannot perform this operation on a closed dataset");
    EXPECT_EQ(error_of([&] { q.field("NumCaja"); }), "qry_sql_server: Field 'NumCaja' not found");

    // A text in the column that is no whole number fails the comparison with a number.
    peer_control("sql INSERT INTO loteado VALUES (1789, 'abc', 'B', 1, NULL)");
    q.set_sql(db::production::kBoxNumberSql);
    // The server converts the column to the number's type, not the number to text, so a row that
    // was not asked for can fail the whole statement.
    const QString conv = error_of([&] { q.run({Param::number(42)}); });
    EXPECT_TRUE(conv.contains("Conversion failed when converting the varchar value 'abc' to data "
                              "type "))
        << conv.toStdString();
    EXPECT_TRUE(con.connected()) << "a statement error keeps the connection";
}

TEST_F(ProductionTest, PreparedOnceThenOneRequestPerRun) {
    peer_control("sql INSERT INTO loteado VALUES (1789, '1', 'B', 1, NULL)");
    ProductionConnection con("con_norvelo", server_);
    con.connect();
    ProductionQuery q("qry_sql_server", con);
    // Clearing the log after the connection is open keeps the login out of the counts below.
    peer_control("clear-log");
    for (int i = 0; i < 5; ++i) {
        q.set_sql(db::production::kBoxNumberSql);
        q.run({Param::number(1)});
        EXPECT_EQ(q.row_count(), 1);
    }
    int requests = 0, unprepare = 0;
    // Setting the same text again must not prepare it again. Five runs may leave exactly five log
    // lines naming the column; a separate prepare that carried the text would make six.
    for (const std::string& l : peer_log_lines()) {
        if (l.find("NumCaja") != std::string::npos)
            ++requests;
        if (l.find("sp_unprepare") != std::string::npos || l.find("sp_cursor") != std::string::npos)
            ++unprepare;
    }
    EXPECT_EQ(requests, 5);
    EXPECT_EQ(unprepare, 0);
}

// Record numbers go as varchar with a small room each (a chunk binds 2,000 of them); a longer
// value binds anew with room for it and comes back whole, and shorter ones then reuse that.
TEST_F(ProductionTest, VarcharValuesOfAnyLengthArriveWhole) {
    ProductionConnection con("con_norvelo", server_);
    ProductionQuery q("qry_sql_server", con);
    q.set_sql("SELECT j.v AS v FROM (VALUES (?), (?)) AS j (v)");
    const QString long_text = QString(200, QLatin1Char('9')) + QStringLiteral("1");
    // The order matters, because the third run checks what the second left behind. The first value
    // has 200 nines and a 1, so 201 characters, which exceed the room of 64. Only that parameter
    // grows, and it keeps 201 for the short "5".
    const std::vector<std::pair<QStringList, std::string>> runs = {
        {{"42", "43"}, "[\"varchar(64)\", \"varchar(64)\"]"},
        {{long_text, "1"}, "[\"varchar(201)\", \"varchar(64)\"]"},
        {{"5", "6"}, "[\"varchar(201)\", \"varchar(64)\"]"},
    };
    for (const auto& [values, types] : runs) {
        SCOPED_TRACE(values.join(' ').toStdString());
        peer_control("clear-log");
        q.run({Param::varchar(values[0]), Param::varchar(values[1])});
        QStringList got;
        for (int i = 0, n = q.row_count(); i < n; ++i, q.next())
            got << q.field("v");
        got.sort();
        QStringList want = values;
        want.sort();
        EXPECT_EQ(got, want);
        const std::vector<std::string> lines = peer_statement_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\"types\": " + types), std::string::npos) << lines.back();
    }
}

TEST_F(ProductionTest, DroppedConnectionFailsOneStatementThenReconnects) {
    peer_control("sql INSERT INTO loteado VALUES (1789, '1', 'B', 1, NULL)");
    ProductionConnection con("con_norvelo", server_);
    con.connect();
    ProductionQuery q("qry_sql_server", con);
    q.set_sql(db::production::kBoxNumberSql);
    q.run({Param::number(1)});
    peer_control("drop");
    // The lost statement is reported, not repeated silently. The next run, with no new set_sql()
    // or connect(), has to open a connection and prepare the kept text on it.
    EXPECT_THROW(q.run({Param::number(1)}), db::DbError);
    EXPECT_FALSE(con.connected());
    q.run({Param::number(1)});
    EXPECT_EQ(q.row_count(), 1);
    EXPECT_TRUE(con.connected());
}

TEST_F(ProductionTest, ServerThatStopsAnsweringEndsInAnErrorNotAHang) {
    std::ifstream pidfile(env("HCS_PEER_PIDFILE").value_or(""));
    pid_t pid = 0;
    pidfile >> pid;
    // Without a readable pid file the number stays 0, and kill() takes 0 as the caller's whole
    // process group, so the test must end here.
    ASSERT_GT(pid, 0);
    server_.query_timeout = 1;
    ProductionConnection con("con_norvelo", server_);
    con.connect();
    ProductionQuery q("qry_sql_server_2", con);
    q.set_sql(db::production::kDailyBatchSql);
    // The connection is already open, so it is the statement that waits and not the login.
    // error_of() takes the exception, which lets the test go on to wake the server; otherwise it
    // would stay stopped for later tests.
    stop_process(pid);
    const auto start = std::chrono::steady_clock::now();
    const QString m = error_of([&] { q.run({Param::number(1)}); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGCONT);
    EXPECT_FALSE(m.isEmpty());
    // The bound is far above the time-out of 1 second, so a slow machine does not fail the test
    // but a hang does.
    EXPECT_LT(waited, std::chrono::seconds(15)) << m.toStdString();
    // Once the server answers again, the next statement runs (on a new connection if need be).
    q.run({Param::number(1)});
    EXPECT_EQ(q.row_count(), 0);
}

} // namespace
} // namespace hcs::test

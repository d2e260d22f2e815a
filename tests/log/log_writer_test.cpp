// The log writer against the real stock server: the row it writes, and that it never throws.

#include "admin.h"
#include "db/stock.h"
#include "log/log_host.h"
#include "log/log_writer.h"
#include "test_env.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <memory>

namespace hcs::test {
namespace {

// The fixture is itself the LogHost: insert_log gets its query through the global Frm_main, so the
// tests drive the writer without a main window.
class LogWriterTest : public ::testing::Test, public log::LogHost {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        admin_ = std::make_unique<StockAdmin>();
        admin_->reset_stock();
        log::Frm_main = this;
    }
    // The global would otherwise point to a destroyed fixture once the test ends.
    void TearDown() override { log::Frm_main = nullptr; }
    db::StockQuery& Qry_tolvaren_tmp() override { return query_; }

    std::unique_ptr<StockAdmin> admin_; // connects in SetUp, once the servers are known to be up
    // Built in this order, before SetUp runs: server_ feeds connection_ and connection_ feeds
    // query_, so the declarations must not be swapped.
    db::StockServer server_ = stock_server();
    db::StockConnection connection_{"UniC_tolvaren", server_};
    db::StockQuery query_{"Qry_tolvaren_tmp", connection_};
};

TEST_F(LogWriterTest, WritesOneRowWithTheFourValues) {
    const ScopedTimeZone far_east(kFarZone);
    // The quote would end the literal early in a statement pasted together without quoting, and
    // the ñ shows a wrong character set.
    const QString descripcion = QStringLiteral("Actualizo HC 1 de O'Brien, (sala 2); --ñ");
    EXPECT_TRUE(log::insert_log(descripcion, "UPD_FROM_NORVELO"));
    EXPECT_TRUE(log::insert_log("segunda", "INS_FROM_NORVELO"));
    const auto rows = admin_->query(
        "SELECT usuario, descripcion, tipo_mensaje, fecha_hora FROM Norvelo.logs ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "automata");
    EXPECT_EQ(rows[0][1], descripcion.toStdString());
    EXPECT_EQ(rows[0][2], "UPD_FROM_NORVELO");
    EXPECT_EQ(rows[1][2], "INS_FROM_NORVELO");
    const QDateTime stored = QDateTime::fromString(QString::fromStdString(*rows[0][3]),
                                                   QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_LE(std::abs(stored.secsTo(QDateTime::currentDateTime())), 5) << "local time";
    // The universal clock time, read as if it were local. In a zone 14 hours ahead, 10:00
    // universal is stored as 00:00 of the next day, 50400 s away and above the limit of 46800; a
    // writer using universal time would give about 0.
    const QDateTime utc_as_local(QDateTime::currentDateTimeUtc().date(),
                                 QDateTime::currentDateTimeUtc().time());
    EXPECT_GE(std::abs(stored.secsTo(utc_as_local)), 13 * 3600) << "not universal time";
}

TEST_F(LogWriterTest, FailureIsReportedNotThrown) {
    server_.port = closed_port();
    db::StockConnection down("UniC_tolvaren", server_);
    db::StockQuery q("Qry_tolvaren_tmp", down);
    struct Host : log::LogHost {
        db::StockQuery* q;
        db::StockQuery& Qry_tolvaren_tmp() override { return *q; }
    } host;
    host.q = &q;
    log::Frm_main = &host;
    EXPECT_FALSE(log::insert_log("x", "UPD_FROM_NORVELO"));
    log::Frm_main = nullptr;
    EXPECT_FALSE(log::insert_log("x", "UPD_FROM_NORVELO")) << "no main window";
    // Read over admin_'s own connection, which neither failure touches.
    EXPECT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
}

} // namespace
} // namespace hcs::test

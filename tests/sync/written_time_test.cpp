// The time that a run writes into an inserted stock row and into its log row: the local time
// of the run as the unpadded timestamp text. The columns are VARCHAR here, so the text is kept
// as written, and the run takes place in a zone far from UTC whose hour has one digit, so that
// a padded text or universal time cannot pass. On both engines of update_records().

#include "log/timestamp.h"
#include "sync/record_update.h"
#include "sync_fixture.h"

#include <QDateTime>
#include <cstdlib>
#include <set>

namespace hcs::test {
namespace {

// A TZ value at least ten hours from UTC in which the hour now is below 9 (one digit, with
// time to spare before it reaches 10).
std::string far_zone_with_a_one_digit_hour() {
    const int utc_hour = QDateTime::currentDateTimeUtc().time().hour();
    for (int local_hour = 0; local_hour < 9; ++local_hour)
        for (int east :
             {local_hour - utc_hour, local_hour - utc_hour + 24, local_hour - utc_hour - 24})
            if (std::abs(east) >= 10 && std::abs(east) <= 24)
                return "HCS" + std::to_string(-east); // POSIX: the offset west of UTC
    return kFarZone; // not reached: some hour below 9 is always ten hours away
}

class WrittenTimeTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (IsSkipped())
            return;
        for (const char* table : {"stock_hcs_act", "logs"})
            columns_.push_back(std::make_unique<ScopedColumnType>(*admin_, table, "fecha_hora",
                                                                  "VARCHAR(32) NULL"));
    }
    void TearDown() override {
        columns_.clear();
        SyncFixture::TearDown();
    }

    void check_written_times();

    std::vector<std::unique_ptr<ScopedColumnType>> columns_;
};

TEST_F(WrittenTimeTest, InsertedRowAndLogRowHoldTheUnpaddedLocalTime) {
    const std::string zone = far_zone_with_a_one_digit_hour();
    const ScopedTimeZone far(zone.c_str());
    SCOPED_TRACE("TZ=" + zone);

    on_each_engine([&] { admin_->reset_stock(); }, [&] { check_written_times(); });
}

void WrittenTimeTest::check_written_times() {
    const QDateTime before = QDateTime::currentDateTime();
    sync::TextBinding binding = sync::TextBinding::survey(*q_, true, {sync::RecordNumber("555")});
    ASSERT_EQ(outcomes(update(binding, {"555"}, {"12", "DIGIT. L=1789"}, sync::Fallback::Insert)),
              std::vector{sync::RecordOutcome::Updated});
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_LT(before.time().hour(), 10) << "the zone was chosen for a one-digit hour";

    std::set<std::string> texts; // each second of the run, as the timestamp text
    for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1))
        texts.insert(log::tdatetimetosqldate(t).toStdString());
    for (const char* sql :
         {"SELECT fecha_hora FROM Norvelo.stock_hcs_act", "SELECT fecha_hora FROM Norvelo.logs"}) {
        SCOPED_TRACE(sql);
        const std::string stored = admin_->scalar(sql);
        EXPECT_TRUE(texts.count(stored))
            << "stored \"" << stored << "\", the run wrote between \"" << *texts.begin()
            << "\" and \"" << *texts.rbegin() << "\"";
    }
}

} // namespace
} // namespace hcs::test

// The re-run button and the stop signal with the whole program as a process, in a real window
// on a private X server (Xvfb), against the private servers of ./test.sh: a press of the
// button killed at any point of either of its batches and pressed again in a new program, and
// a stop signal that comes while the program connects or while a box of its start is open.

#include "admin.h"
#include "program_run.h"
#include "test_env.h"
#include "x_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {
namespace {

using namespace std::chrono_literals;

class PressTest : public XProgramTest {
protected:
    PressTest() { stderr_kept_ = true; }

    QString journals() const { return dir_.filePath(QStringLiteral("state/actualiza_hcs")); }
    QStringList journal_files(const QString& pattern) const {
        return QDir(journals()).entryList({pattern}, QDir::Files);
    }

    bool killed() { return !running() && program_.exitStatus() == QProcess::CrashExit; }

    // The lines of stderr that carry the summary of a run.
    QStringList summary_lines() const {
        return err_.split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral(" result="));
    }
};

#ifdef HCS_KILL_POINTS
// Two batches of the button's list, with records to update in both (and records that no step
// finds, which a press leaves alone).
constexpr int kFirstBatch = 1790;
constexpr int kSecondBatch = 1791;
constexpr int kRecords = 5; // three of them updated by a press (seed_retry_batch)
constexpr int kUpdated = 2 * 3;

class PressRetryTest : public PressTest {
protected:
    void fixture() {
        ASSERT_TRUE(write_settings_file(config(), settings_text() + per_record_sync()));
        admin_->reset_stock();
        QDir(dir_.filePath(QStringLiteral("state"))).removeRecursively();
        peer_reset();
        seed_retry_batch(*admin_, kFirstBatch, 930000, kRecords);
        seed_retry_batch(*admin_, kSecondBatch, 930100, kRecords);
    }
};

// The sweep of a press: every kill point of every record the press changes, in its first
// batch and in its second (the journal entry on disk and nothing sent, the write done and its
// log row not, the log row written and the journal not told, the record finished and
// journaled, the last of these also between the two batches), the making of the journal's
// file, and the end of the press before its journal is marked complete. Each time the next
// press, in a new program, leaves the stock and log tables of one press that was never
// interrupted: a batch or record that the interrupted press finished is neither written nor
// logged again.
TEST_F(PressRetryTest, APressKilledAtAnyPointIsFinishedByTheNextPress) {
    fixture();
    press_rerun({});
    ASSERT_EQ(wait_exit(), 2) << "the failed automatic run sets the exit status";
    const std::string expected = stock_snapshot(*admin_);
    ASSERT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), std::to_string(kUpdated))
        << expected;

    QStringList points{QStringLiteral("journal_made:1"), QStringLiteral("completing:1")};
    for (int n = 1; n <= kUpdated; ++n)
        for (const char* point : {"before_write", "before_log", "after_log", "between"})
            points << QStringLiteral("%1:%2").arg(QLatin1StringView(point)).arg(n);
    for (const QString& point : points) {
        SCOPED_TRACE("killed at " + point.toStdString());
        fixture();
        press_rerun(point);
        wait_exit(); // the end of the press (`completing`) comes after its last batch is read
        ASSERT_TRUE(killed()) << "the press was not killed: " << err_.toStdString();
        EXPECT_EQ(journal_files(QStringLiteral("*.journal")).size(), 1);
        EXPECT_TRUE(journal_files(QStringLiteral("*.tmp")).isEmpty());

        press_rerun({});
        EXPECT_EQ(wait_exit(), 2) << err_.toStdString();
        EXPECT_TRUE(err_.contains(QStringLiteral("continuing the interrupted run of its journal")))
            << err_.toStdString();
        EXPECT_EQ(stock_snapshot(*admin_), expected);
        EXPECT_TRUE(journal_files(QStringLiteral("*.journal")).isEmpty())
            << "the press's journal was not marked complete";
        EXPECT_EQ(journal_files(QStringLiteral("*.done")).size(), 1);
    }
}
#endif

// A loopback port that holds every connection made to it until release(), then relays each
// to port `target` (or, with `target` 0, closes it): the program is known to wait in its connect
// meanwhile.
class HeldPort {
public:
    explicit HeldPort(int target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0 || done_)
                    return;
                if (!std::exchange(connected_, true))
                    first_.set_value();
                relays_.emplace_back([this, client] { relay(client); });
            }
        });
    }
    ~HeldPort() {
        done_ = true;
        release();
        ::shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread& t : relays_)
            t.join();
        ::close(listener_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }
    // True once a connection came within `timeout`.
    bool wait_connected(std::chrono::milliseconds timeout) {
        return first_future_.wait_for(timeout) == std::future_status::ready;
    }
    void release() {
        if (!std::exchange(released_flag_, true))
            released_.set_value();
    }

private:
    void relay(int client) {
        released_future_.wait();
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (target_ != 0 && !done_ &&
            ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[16384];
            for (bool closed = false; !closed && !done_ && ::poll(fds, 2, 100) >= 0;) {
                for (int i = 0; i < 2 && !closed; ++i) {
                    if (fds[i].revents == 0)
                        continue;
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    closed = n <= 0 || ::write(fds[1 - i].fd, buf, size_t(n)) != n;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    bool connected_ = false;
    bool released_flag_ = false;
    std::promise<void> first_;
    std::shared_future<void> first_future_ = first_.get_future().share();
    std::promise<void> released_;
    std::shared_future<void> released_future_ = released_.get_future().share();
    std::thread accepter_;
    std::vector<std::thread> relays_;
};

// When a stop signal comes before the run began, and how the program then ends.
struct EarlyStop {
    const char* name;
    const char* closed_section; // whose server is made unreachable, or ""
    // The stock connection held until the signal came, then relayed to the server (or lost).
    enum { NotHeld, HeldThenRelayed, HeldThenLost } stock = NotHeld;
    const char* stage;
    const char* box_title; // the box open when the signal comes, or ""
    int status;
    const char* result;
};

void PrintTo(const EarlyStop& c, std::ostream* os) {
    *os << c.name;
}

class EarlyStopTest : public PressTest, public ::testing::WithParamInterface<EarlyStop> {};

// A stop signal before the run began: while the program connects (before its window exists),
// or while a box of its start is open. One signal closes the box as its button does (also a
// box that comes after the signal) and ends the program with one summary line, its last line
// on stderr: stopped (status 3) when a run would have followed, before anything is written;
// the box's own outcome when the start failed (an "Application Error") or the run was refused
// (the unknown stage's box).
TEST_P(EarlyStopTest, OneSignalEndsTheProgram) {
    const EarlyStop& c = GetParam();
    const QString box = QString::fromLatin1(c.box_title);
    std::map<std::string, int> ports;
    if (*c.closed_section != '\0')
        ports[c.closed_section] = closed_port();
    std::unique_ptr<HeldPort> held;
    if (c.stock != EarlyStop::NotHeld) {
        held = std::make_unique<HeldPort>(c.stock == EarlyStop::HeldThenRelayed
                                              ? std::stoi(env("HCS_STOCK_PORT").value_or("0"))
                                              : 0);
        ASSERT_NE(held->port(), 0);
        ports["stock"] = held->port();
    }
    ASSERT_TRUE(write_settings_file(config(), settings_text(ports) + per_record_sync()));
    start({QStringLiteral("1789"), QString::fromLatin1(c.stage)});

    if (held)
        ASSERT_TRUE(held->wait_connected(30s)) << "the program did not connect";
    else
        ASSERT_TRUE(wait_window(box, 60s).has_value()) << "no box " << c.box_title;
    ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
    if (held) {
        std::this_thread::sleep_for(300ms); // the signal taken before the connection goes on
        held->release();
    }
    EXPECT_EQ(wait_exit(20s), c.status) << err_.toStdString();
    const QStringList summaries = summary_lines();
    ASSERT_EQ(summaries.size(), 1) << err_.toStdString();
    EXPECT_TRUE(summaries[0].contains(QLatin1StringView(c.result))) << err_.toStdString();
    EXPECT_TRUE(err_.trimmed().endsWith(summaries[0])) << "not the last line";
    EXPECT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
    if (!box.isEmpty()) {
        EXPECT_EQ(x_->seen_named(box).size(), 1u) << "the box came again";
    }
    if (box != kStandardBoxTitle) {
        EXPECT_TRUE(x_->seen_named(kStandardBoxTitle).empty()) << "a box came after the signal";
    }
}

constexpr const char* kStopped = " result=stopped records=0 changed=0 ";

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyStopTest,
    ::testing::Values(
        EarlyStop{"while_connecting", "", EarlyStop::HeldThenRelayed, "DIGI", "", 3, kStopped},
        // Its "Application Error" box closes as it opens, from the signal that came before.
        EarlyStop{"while_connecting_then_lost", "", EarlyStop::HeldThenLost, "DIGI", "", 1,
                  " result=not_started reason=stock "},
        EarlyStop{"production_connection_box", "production", EarlyStop::NotHeld, "DIGI",
                  "actualiza_hcs", 3, kStopped},
        EarlyStop{"stock_connection_application_error", "stock", EarlyStop::NotHeld, "DIGI",
                  "Application Error", 1, " result=not_started reason=stock "},
        EarlyStop{"unknown_stage_box", "", EarlyStop::NotHeld, "none", "actualiza_hcs", 2,
                  " result=refused reason=stage "}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace hcs::test

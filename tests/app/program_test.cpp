// The whole program as a process, in a real window on a private X server (Xvfb), against the
// private servers of ./test.sh: a normal start, the start failures with their
// "Application Error" box, and an unreachable production server with its two standard boxes.

#include "admin.h"
#include "db/stock_sql.h"
#include "program_run.h"
#include "test_env.h"
#include "x_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBoxTimeout = 60s;

int peer_lines(bool logins) {
    int n = 0;
    for (const std::string& line : peer_log_lines())
        if ((line.find("\"kind\": \"login\"") != std::string::npos) == logins)
            ++n;
    return n;
}

// How the settings file is left: readable by its owner only, readable by all, or missing.
enum class Mode { Private, Shared, None };

class ProgramTest : public XProgramTest {
protected:
    // Writes the settings file into the private per-user configuration folder.
    void write_settings(const std::map<std::string, int>& ports, Mode mode = Mode::Private) {
        if (mode == Mode::None)
            return;
        ASSERT_TRUE(write_settings_file(config(), settings_text(ports) + per_record_sync()));
        if (mode == Mode::Shared)
            QFile::setPermissions(dir_.filePath(QStringLiteral("config/actualiza_hcs.ini")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                      QFile::ReadOther);
    }

    static QString artifact(const char* file) {
        QDir().mkpath(QStringLiteral(HCS_ARTIFACTS_DIR));
        return QStringLiteral(HCS_ARTIFACTS_DIR "/") + QLatin1StringView(file);
    }
};

// A normal start shows the window at the screen's top-left corner and ends by itself.
class NormalStart : public ProgramTest, public ::testing::WithParamInterface<QStringList> {};

TEST_P(NormalStart, ShowsTheWindowAndExitsZero) {
    write_settings({});
    start(GetParam());
    ASSERT_EQ(wait_exit(), 0);
    const auto windows = x_->seen_named(kCaption);
    ASSERT_EQ(windows.size(), 1u) << "the main window was not shown";
    EXPECT_EQ(windows[0].geometry, QRect(0, 0, 659, 522));
    EXPECT_TRUE(x_->seen_named(kStandardBoxTitle).empty()) << "an error box was shown";
    EXPECT_TRUE(x_->seen_named(kApplicationError).empty());
}

INSTANTIATE_TEST_SUITE_P(Batches, NormalStart,
                         ::testing::Values(QStringList{"1800", "DIGI"},
                                           QStringList{"1789", "DIGI"}),
                         [](const auto& p) { return p.param.join(u'_').toStdString(); });

// A start that fails shows one "Application Error" box and no window, and exits 1 after OK.
struct StartFailure {
    const char* name;
    const char* closed_section; // the section whose server is made unreachable, or ""
    Mode settings;
    bool production_contacted; // con_norvelo connected before the failure
};

void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class StartFails : public ProgramTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFails, WithOneApplicationErrorBoxAndExitOne) {
    const StartFailure& c = GetParam();
    std::map<std::string, int> ports;
    if (*c.closed_section != '\0')
        ports[c.closed_section] = closed_port();
    write_settings(ports, c.settings);
    start({"1789", "DIGI"});

    const auto box = wait_window(kApplicationError);
    ASSERT_TRUE(box.has_value()) << "no Application Error box";
    if (std::string(c.name) == "stock_down")
        x_->screenshot(box->id, artifact("application-error.png"));
    // Every window mapped during the program's life is recorded, so the checks after its end
    // cover the time the box was up.
    ASSERT_TRUE(x_->press_key(box->id, QStringLiteral("Return")));
    ASSERT_EQ(wait_exit(), 1);

    EXPECT_EQ(x_->seen_named(kApplicationError).size(), 1u);
    EXPECT_TRUE(x_->seen_named(kCaption).empty()) << "the main window was shown";
    EXPECT_TRUE(x_->seen_named(kStandardBoxTitle).empty());
    EXPECT_EQ(peer_lines(false), 0) << "a statement reached the production database";
    EXPECT_EQ(peer_lines(true) > 0, c.production_contacted);
    EXPECT_EQ(StockAdmin().scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    ::testing::Values(StartFailure{"stock_down", "stock", Mode::Private, false},
                      StartFailure{"mirror_down", "stock_mirror", Mode::Private, true},
                      StartFailure{"settings_readable_by_others", "", Mode::Shared, false},
                      StartFailure{"no_settings_file", "", Mode::None, false}),
    [](const auto& p) { return std::string(p.param.name); });

// An unreachable production server: two standard error boxes, both for the connection, then
// the window stays open until it is closed, and the exit status says the run failed.
TEST_F(ProgramTest, ProductionDownShowsTwoBoxesAndTheWindowStaysOpen) {
    write_settings({{"production", closed_port()}});
    start({"1789", "DIGI"});

    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const auto box = wait_window(kStandardBoxTitle);
        ASSERT_TRUE(box.has_value()) << "no standard error box";
        EXPECT_TRUE(x_->seen_named(kCaption).empty()) << "window shown before the box";
        ASSERT_TRUE(x_->press_key(box->id, QStringLiteral("Return")));
        ASSERT_TRUE(x_->wait_unmapped(box->id, 10s));
    }

    const auto window = wait_window(kCaption, 30s);
    ASSERT_TRUE(window.has_value()) << "the main window was not shown";
    EXPECT_EQ(window->geometry, QRect(0, 0, 659, 522));
    // Ten ticks of the close timer: a timer armed by mistake would have closed it by then.
    EXPECT_FALSE(x_->wait_unmapped(window->id, 1s)) << "the window did not stay open";
    ASSERT_EQ(program_.state(), QProcess::Running) << "the window did not stay open";
    EXPECT_EQ(x_->seen_named(kStandardBoxTitle).size(), 2u);
    EXPECT_TRUE(x_->screenshot(window->id, artifact("main-window.png")));

    x_->request_close(window->id);
    EXPECT_EQ(wait_exit(20s), 2);
    EXPECT_EQ(StockAdmin().scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
}

#ifdef HCS_KILL_POINTS
// The re-run button: a press killed between a record's write and its log row, then the
// program started again and the button pressed again, leaves the tables of one press that was
// never interrupted (a press that only ran the cascade again would find that record at its new
// status and leave its log row missing).
TEST_F(ProgramTest, AnInterruptedRerunIsFinishedByTheNextPress) {
    constexpr int kBatch = 1790; // in the button's list
    write_settings({});
    const auto fixture = [this] {
        StockAdmin admin;
        admin.reset_stock();
        QDir(dir_.filePath(QStringLiteral("state"))).removeRecursively();
        peer_reset();
        seed_retry_batch(admin, kBatch, 920000, 10);
    };
    fixture();
    press_rerun({});
    ASSERT_EQ(wait_exit(30s), 2) << "the failed automatic run sets the exit status";
    const std::string expected = stock_snapshot(*std::make_unique<StockAdmin>());
    ASSERT_NE(expected.find("log | automata"), std::string::npos) << expected;

    fixture();
    press_rerun(QStringLiteral("before_log:3"));
    ASSERT_EQ(wait_exit(30s), -1) << "the press was not killed";
    press_rerun({});
    ASSERT_EQ(wait_exit(30s), 2);
    StockAdmin admin;
    EXPECT_EQ(stock_snapshot(admin), expected);
}
#endif
// A stop signal while the window stays open after a refused run and no run goes on: the window
// closes as its close button would close it, with the status of the run it showed.
TEST_F(ProgramTest, AStopSignalOutsideARunClosesTheWindow) {
    write_settings({});
    start({"1789", "digi"});
    const auto box = wait_window(kStandardBoxTitle);
    ASSERT_TRUE(box.has_value()) << "no standard error box";
    ASSERT_TRUE(x_->press_key(box->id, QStringLiteral("Return")));
    const auto window = wait_window(kCaption, 30s);
    ASSERT_TRUE(window.has_value()) << "the main window was not shown";
    EXPECT_FALSE(x_->wait_unmapped(window->id, 1s)) << "the window did not stay open";
    ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
    EXPECT_EQ(wait_exit(20s), 2);
}

// A stop signal during a press of the re-run (here while the press waits for the run lock that
// another session holds): the press stops, and the program ends with the stopped status.
TEST_F(ProgramTest, AStopSignalDuringAPressStopsItAndEndsTheProgram) {
    write_settings({});
    StockAdmin holder;
    const std::string name = std::string("'") + db::stock::kRunLockName + "'";
    ASSERT_EQ(holder.scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    start({"1789", "digi"}); // refused before the lock: the window stays open
    const auto box = wait_window(kStandardBoxTitle);
    ASSERT_TRUE(box.has_value()) << "no standard error box";
    ASSERT_TRUE(x_->press_key(box->id, QStringLiteral("Return")));
    const auto window = wait_window(kCaption, 30s);
    ASSERT_TRUE(window.has_value()) << "the main window was not shown";
    ASSERT_TRUE(x_->press_key(window->id, QStringLiteral("space"))); // btn1 has the focus
    // The press asks for the lock until the holder lets it go or a signal stops it: it is
    // still waiting when the signal comes.
    QElapsedTimer t;
    t.start();
    while (program_.state() == QProcess::Running && t.elapsed() < 1500)
        x_->poll();
    ASSERT_EQ(program_.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
    EXPECT_EQ(wait_exit(20s), 3);
    holder.exec("DO RELEASE_LOCK(" + name + ")");
    EXPECT_EQ(StockAdmin().scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
}

} // namespace
} // namespace hcs::test

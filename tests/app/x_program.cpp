/*
 * Runs the program as a child process on a private X display and lets a test follow it from
 * outside, through its windows, its stderr and its exit status. One display serves the whole
 * suite, while the servers and the list of seen windows are reset for each case. A test calls
 * start() first; the waits that follow all lean on running(), so they end early once the process
 * is gone.
 */
#include "x_program.h"

#include "admin.h"
#include "test_env.h"

#include <QElapsedTimer>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {

using namespace std::chrono_literals;

XSession* XProgramTest::x_ = nullptr;
std::string XProgramTest::x_why_;

void XProgramTest::SetUpTestSuite() {
    if (!servers_available())
        return;
    QString why;
    // The static raw pointer takes ownership here, and TearDownTestSuite deletes it; on failure it
    // stays null and x_why_ holds the reason for the skip message.
    x_ = XSession::start(&why).release();
    if (x_ == nullptr)
        x_why_ = why.toStdString();
}

void XProgramTest::TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
}

void XProgramTest::SetUp() {
    ProgramRunTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before the servers are touched.
    if (IsSkipped() || HasFatalFailure())
        return;
    if (x_ == nullptr)
        GTEST_SKIP() << "needs Xvfb: " << x_why_;
    admin_->reset_stock();
    peer_reset();
    x_->clear_seen();
}

void XProgramTest::TearDown() {
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished(5000);
    }
}

void XProgramTest::start(const QStringList& args, const QString& kill_at) {
    QProcessEnvironment e = program_environment(dir_.path(), config());
    e.remove(QStringLiteral("QT_QPA_PLATFORM")); // a real window, through xcb
    e.insert(QStringLiteral("DISPLAY"), x_->display_name());
    e.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
    if (!kill_at.isEmpty())
        e.insert(QStringLiteral("HCS_KILL_AT"), kill_at);
    x_->clear_seen();
    err_.clear();
    program_.setProcessEnvironment(e);
    program_.setProcessChannelMode(stderr_kept_ ? QProcess::SeparateChannels
                                                : QProcess::ForwardedErrorChannel);
    program_.start(QStringLiteral(HCS_PROGRAM), args);
    ASSERT_TRUE(program_.waitForStarted(10000)) << program_.errorString().toStdString();
}

bool XProgramTest::running() {
    // With no event loop running, this zero-length wait lets QProcess notice an exit; state()
    // alone could go on reporting a running process.
    program_.waitForFinished(0);
    if (stderr_kept_)
        err_ += QString::fromLocal8Bit(program_.readAllStandardError());
    return program_.state() != QProcess::NotRunning;
}

int XProgramTest::wait_exit(std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (running() && t.elapsed() < timeout.count()) {
        program_.waitForFinished(5);
        x_->poll();
    }
    // Takes in window events that arrived between the loop's last poll and the exit.
    x_->poll();
    if (running() || program_.exitStatus() != QProcess::NormalExit)
        return -1;
    return program_.exitCode();
}

std::optional<SeenWindow> XProgramTest::wait_window(const QString& name,
                                                    std::chrono::milliseconds timeout) {
    return x_->wait_for([&](const SeenWindow& w) { return w.name == name; }, timeout,
                        [this] { return running(); });
}

void XProgramTest::press_rerun(const QString& kill_at) {
    start({QStringLiteral("1789"), QStringLiteral("none")}, kill_at);
    const auto box = wait_window(kStandardBoxTitle);
    ASSERT_TRUE(box.has_value()) << "no box for the unknown stage";
    ASSERT_TRUE(x_->press_key(box->id, QStringLiteral("Return")));
    ASSERT_TRUE(x_->wait_unmapped(box->id, 10s));
    const auto window = wait_window(kCaption, 30s);
    ASSERT_TRUE(window.has_value()) << "the main window was not shown";
    // Cleared before the key press, so that a matching line below can only come from the re-run.
    peer_control("clear-log");
    ASSERT_TRUE(x_->press_key(window->id, QStringLiteral("Return")));
    QElapsedTimer t;
    t.start();
    for (bool last_read = false; !last_read && t.elapsed() < 120000;) {
        program_.waitForFinished(50);
        if (!running())
            return;
        for (const std::string& l : peer_statement_lines())
            last_read = last_read || (l.find("loteado") != std::string::npos &&
                                      l.find("1967") != std::string::npos);
    }
    x_->request_close(window->id);
}

} // namespace hcs::test

#pragma once

// The program as a process in a real window on a private X server (XSession), against the
// private servers of ./test.sh: the base of the tests that watch and answer its windows.

#include "program_run.h"
#include "x_session.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>

namespace hcs::test {

// The titles of the main window and of the program's boxes.
inline const QString kCaption = QStringLiteral("Actualización HCs Bexora Norvelo");
inline const QString kStandardBoxTitle = QStringLiteral("actualiza_hcs");
inline const QString kApplicationError = QStringLiteral("Application Error");

// One X server for the whole suite (skipped without it, or without the servers); before each
// case the stock tables emptied, the stand-in reset and no window seen yet. The program runs
// in program_, its state folder under dir_; a program still running at the end is killed.
class XProgramTest : public ProgramRunTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the program with `args` in a real window, through xcb; `kill_at`, when given,
    // names the kill point where it kills itself. Forgets the windows and the stderr seen so
    // far.
    void start(const QStringList& args, const QString& kill_at = {});
    // Whether the program still runs; takes in what it wrote to stderr (err_) when its stderr
    // is kept (stderr_kept_).
    bool running();
    // Waits for the program to end, watching its windows meanwhile; its exit status, or -1
    // when it did not end normally in time.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits for a mapped window named `name` while the program runs.
    std::optional<SeenWindow>
    wait_window(const QString& name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // With the program started on a stage it refuses (its automatic run fails, its window stays
    // open): answers the box, presses the re-run button (which has the focus) and returns once
    // the press has read the list's last batch and the window was asked to close, or the
    // program has ended.
    void press_rerun(const QString& kill_at);

    static XSession* x_;
    static std::string x_why_;
    // The program's stderr kept in err_ (set before start()); otherwise it goes to the test's.
    bool stderr_kept_ = false;
    QProcess program_;
    QString err_; // the program's stderr so far, when kept
};

} // namespace hcs::test

#pragma once

// Running the program itself as a process, as a job would: its settings file from the private
// servers of ./test.sh in a private configuration folder, and the environment it starts in.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace hcs::test {

// The settings file's text for the servers of ./test.sh. `ports` replaces the port of a
// section ("stock", "stock_mirror", "production"); `extra_stock` is added to [stock] as
// written (e.g. "lock_timeout=1\n").
QString settings_text(const std::map<std::string, int>& ports = {},
                      const QString& extra_stock = QString());

// The settings' [sync] section for the tests whose kill points are those of a record's own
// statements: the records go one at a time (engine = per-record), with `more` keys of [sync].
QString per_record_sync(const QString& more = QString());

// Writes `text` as actualiza_hcs.ini, readable by its owner only, into `config_dir` (made when
// missing). False when it cannot.
bool write_settings_file(const QString& config_dir, const QString& text);

// The LSAN_OPTIONS for the program: the suppressions of the other tests, and the session-bus
// client that Qt's platform support loads, which keeps its buffers until the process ends.
// The suppressions file is written into `dir`.
QString program_lsan_options(const QString& dir);

// The test's environment with the program's settings read from `config_dir`, its runtime
// folder in `dir`, and the sanitizer options it needs.
QProcessEnvironment program_environment(const QString& dir, const QString& config_dir);

// How a program run ended: its exit status, or -1 when it was killed (by the test after the
// time-out, or by a signal of its own), and what it wrote to stderr.
struct Outcome {
    int status = -1;
    bool crashed = false; // ended by a signal
    QString err;
};

// `err` without the lines that warn of a link in clear ("actualiza_hcs: warning: "), which the
// test servers always cause (their mirror offers no TLS; security_test.cpp checks them): the
// program's other lines, for the tests that count them.
QString without_link_warnings(const QString& err);

// Starts the program with `args` in environment `e`; false when it did not start.
bool start_program(QProcess& p, const QProcessEnvironment& e, const QStringList& args);

// Waits up to `timeout_ms` for the program to end (then kills it).
Outcome finish_program(QProcess& p, int timeout_ms = 120000);

// `e` for a run whose journals go to `state` (XDG_STATE_HOME), killed at `kill_at`
// (HCS_KILL_AT, a kill point of the test build) unless it is "".
QProcessEnvironment with_journals(QProcessEnvironment e, const QString& state,
                                  const QString& kill_at = QString());

// Waits until process `p` is stopped (by its kill point's SIGSTOP); false when it ended first.
bool wait_until_stopped(const QProcess& p);

class StockAdmin;

// A batch of production records for the tests of an interrupted run, in the stand-in's
// loteado, with their rows in the stock tables as `admin` sees them: records `first` ..
// `first + count - 1`, each in turn without a row (inserted into stock_hcs_act), lent (step 1),
// at status 7 in stock_hcs_act (step 6, former status in its log row), at status 1 in
// stock_hcs_pasv (step 7), and with a row at 4 in stock_hcs_pasv only (inserted there).
// `production` false seeds the stock rows alone (a second stock server).
void seed_retry_batch(StockAdmin& admin, int batch, int first, int count, bool production = true);

// The two stock tables and the log table, each row's columns in row order, times and ids
// aside: what one run leaves behind, for comparing runs of the same batch on the same fixture.
std::string stock_snapshot(StockAdmin& admin);

// The base of the tests that run the program as a job: skipped without the servers of
// ./test.sh; a private folder (dir_) whose "config" folder the program reads its settings
// from; the stock server's administrator (admin_). A test writes the settings file itself
// unless its fixture's SetUp does.
class ProgramRunTest : public ::testing::Test {
protected:
    void SetUp() override;

    QString config() const { return dir_.filePath(QStringLiteral("config")); }

    // A job's environment: program_environment() on the offscreen platform.
    virtual QProcessEnvironment job_env() const;

    // Runs the program with `args` to its end (finish_program's time-out); a program that did
    // not start fails the test and gives an Outcome of status -1.
    Outcome run(const QStringList& args, const QProcessEnvironment& e);
    Outcome run(const QStringList& args) { return run(args, job_env()); }

    QTemporaryDir dir_;
    std::unique_ptr<StockAdmin> admin_;
};

} // namespace hcs::test

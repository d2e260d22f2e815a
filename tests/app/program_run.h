#pragma once

// Running the program itself as a process, as a job would: its settings file from the private
// servers of ./test.sh in a private configuration folder, and the environment it starts in.

#include <QProcessEnvironment>
#include <QString>
#include <map>
#include <string>

namespace hcs::test {

// The settings file's text for the servers of ./test.sh. `ports` replaces the port of a
// section ("stock", "stock_mirror", "production"); `extra_stock` is added to [stock] as
// written (e.g. "lock_timeout=1\n").
QString settings_text(const std::map<std::string, int>& ports = {},
                      const QString& extra_stock = QString());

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

} // namespace hcs::test

#pragma once

#include <QString>

// What the program writes for the log of the job that started it: its own lines on stderr, and
// nothing of the toolkit's own chatter.

namespace hcs::app {

// Writes `line` and a line end to stderr at once (not buffered behind a later crash), with any
// control character in it escaped (sync::printable): one line, whatever its texts from outside.
void job_line(const QString& line);

// From here on, the toolkit's debug, information and warning messages (such as that
// XDG_RUNTIME_DIR is not set, which every job started by cron would log) are dropped, unless
// the environment variable ACTUALIZA_HCS_QT_MESSAGES is set to 1; critical and fatal ones are
// written as the toolkit writes them. The program's own lines do not go through this.
void quiet_toolkit_messages();

} // namespace hcs::app

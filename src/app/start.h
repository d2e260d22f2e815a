#pragma once

#include "usage.h"

// The program's start and end, on the application object that main() has made.

namespace hcs::app {

// For `command` (a run: CommandLine::Action::Run, as parse_command_line() read the arguments):
// reads the settings, creates the main window (connections, automatic run), shows it, runs
// the message loop until the window has closed, destroys the window and returns the exit
// status (ExitStatus). A start that fails is shown in the "Application Error" box and
// returns kExitStartFailed without showing the window.
int run(const CommandLine& command);

} // namespace hcs::app

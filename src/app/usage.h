#pragma once

#include <QString>
#include <QStringList>
#include <span>

// The command line: what it asks for, read once at the start, and the texts that describe it
// (--help, the usage line of a refusal, --version).
//
// Options may stand before, between and after the batch number and the stage code; "--" ends
// them, so that every later argument is an argument. An argument that starts with '-' is an
// option unless it is "-" alone or '-' and a digit (a negative batch number such as -5).

namespace hcs::app {

// The option that sets an unfinished or unusable run journal aside; the run journal's refusal
// names it (RunOptions::fresh_option).
inline constexpr const char* kFreshOption = "--fresh";

// One option the program knows. This table is the one home of the options: the parser takes
// only these, --help lists them, and the README and the manual page are checked against it.
struct OptionInfo {
    const char* names; // "--dry-run", or "-h, --help"
    const char* value; // the name of its value ("NAME"), "" when it takes none
    const char* help;  // what it does, one line
};
std::span<const OptionInfo> options();

// What a command line asks for.
struct CommandLine {
    enum class Action {
        Run,     // the automatic run of `arguments`, in the window
        DryRun,  // --dry-run: what that run would do, written nowhere
        Help,    // -h, --help: usage_text() on stdout
        Version, // -V, --version: version_text() on stdout
        Refused, // an option the program does not know, or one without its value
    };
    Action action = Action::Run;
    // --fresh: the run sets aside an unfinished or unusable run journal of its batch and stage
    // and runs anew.
    bool fresh = false;
    // The arguments that are not options, in order: the batch number and the stage code
    // (further ones are ignored). The summary line names the first two, also for a refusal.
    QStringList arguments;
    // Refused: why, naming the option as given (and the known option it is near, if any).
    QString refusal;
    // How many of the arguments come before the "--" that ends the options (all of them when
    // there is none): the part of the command line that Qt may read its own options from.
    qsizetype before_options_end = 0;
};

// Reads `args` (without the program name). A refusal takes precedence over everything; then the
// first of --help and --version given; then --dry-run. Qt's own -platform NAME and -display NAME
// (also with two dashes) are accepted and left to Qt, which reads them from the command line.
CommandLine parse_command_line(const QStringList& args);

// The one line that a refusal prints after its reason: the command forms and where to learn more.
QString usage_line();

// The usage text: the command forms, options, the summary line, every exit status with each of
// its cases, and the settings files looked for (`settings_places`, in order) and their keys.
QString usage_text(const QStringList& settings_places);

// "actualiza_hcs VERSION".
QString version_text();

} // namespace hcs::app

/*
 * Turns the argument list into a CommandLine and builds the texts that describe the options.
 * parse_command_line() goes through the arguments once, collecting flags, plain arguments and the
 * first refusal, and picks the action only after the last one, so that precedence does not hang on
 * where an option stands. The option table feeds options() and the help text, while the parser
 * makes its own comparisons and uses known_names() for the hint of a refusal.
 */
#include "usage.h"

#include "db/settings_keys.h"
#include "exit_status.h"

namespace hcs::app {

namespace {

constexpr const char* kDryRun = "--dry-run";

// clang-format off
constexpr OptionInfo kOptions[] = {
    {kDryRun, "", "read what the run would read, under the run lock, and write nothing; no "
                  "window; one tab-separated line per record on stdout"},
    {kFreshOption, "", "set aside an unfinished or unusable run journal of this batch and stage "
                 "(renamed NAME.TIME.set-aside, kept) and run the batch anew"},
    {"-h, --help", "", "this text"},
    {"-V, --version", "", "the program's version"},
    {"-platform", "NAME", "Qt's: the platform plugin to use, as QT_QPA_PLATFORM"},
    {"-display", "NAME", "Qt's: the X display to show the window on, as DISPLAY"},
};
// clang-format on

bool is_option(const QString& arg) {
    // "--" passes this test too, so the parser looks for it among the options. An empty argument
    // and "-" alone fail on the length, before arg[1] is read.
    return arg.size() > 1 && arg[0] == u'-' && !arg[1].isDigit();
}

// Qt's options that take a value, in the forms Qt reads (one dash or two).
bool is_qt_option(const QString& arg) {
    // Cutting one dash makes "--platform" equal to "-platform". The whole argument must match, so
    // "-platform=offscreen" counts as an unknown option.
    QString name = arg.startsWith(QStringLiteral("--")) ? arg.mid(1) : arg;
    return name == QStringLiteral("-platform") || name == QStringLiteral("-display");
}

// Every name the parser knows, for the hint of a refusal.
QStringList known_names() {
    // Kept by hand beside the table, whose entries hold pairs such as "-h, --help"; a new option
    // needs an entry in both and a branch in the parser.
    return {kDryRun, kFreshOption, "--help", "-h", "--version", "-V", "-platform", "-display"};
}

// `text` broken into lines of at most `width` characters, each after `indent`.
QString wrapped(const QString& text, qsizetype indent, qsizetype width) {
    QString out;
    QString line;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        // With indent 8 and width 80, 72 characters are left: a line of 60 takes a word of 11 (60
        // + 1 + 11 = 72) and breaks before one of 12. A word longer than the room is not cut but
        // gets a line of its own.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width - indent) {
            out += QString(indent, u' ') + line + u'\n';
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return out + QString(indent, u' ') + line + u'\n';
}

} // namespace

std::span<const OptionInfo> options() {
    return kOptions;
}

CommandLine parse_command_line(const QStringList& args) {
    CommandLine c;
    c.before_options_end = args.size();
    bool options_end = false;
    bool help = false;
    bool version = false;
    bool dry_run = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (options_end || !is_option(arg)) {
            c.arguments << arg;
        } else if (arg == QStringLiteral("--")) {
            options_end = true;
            // The index of the "--" is also the number of arguments before it: 2 for "7 DIGI --
            // x".
            c.before_options_end = i;
        } else if (arg == QLatin1StringView(kFreshOption)) {
            c.fresh = true;
        } else if (arg == QLatin1StringView(kDryRun)) {
            dry_run = true;
        } else if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            // The first of the two wins: for "--version --help", version is already true, so help
            // stays false.
            help = help || !version;
        } else if (arg == QStringLiteral("--version") || arg == QStringLiteral("-V")) {
            version = version || !help;
        } else if (is_qt_option(arg)) {
            // The increment stands first so that the value is skipped even after an earlier
            // refusal: "-platform offscreen 7 DIGI" leaves only 7 and DIGI as arguments.
            if (++i == args.size() && c.refusal.isEmpty())
                c.refusal = QStringLiteral("option %1 needs a value").arg(arg);
        } else if (c.refusal.isEmpty()) {
            // Only the first refusal is kept, but the loop goes on, so later arguments are still
            // collected.
            const QString near = db::closest_name(arg, known_names());
            c.refusal =
                QStringLiteral("unknown option %1").arg(arg) +
                (near.isEmpty() ? QString() : QStringLiteral(" (did you mean %1?)").arg(near));
        }
    }
    if (!c.refusal.isEmpty())
        c.action = CommandLine::Action::Refused;
    else if (help)
        c.action = CommandLine::Action::Help;
    else if (version)
        c.action = CommandLine::Action::Version;
    else if (dry_run)
        c.action = CommandLine::Action::DryRun;
    return c;
}

QString usage_line() {
    return QStringLiteral("Usage: actualiza_hcs [--dry-run] [--fresh] BATCH STAGE "
                          "(actualiza_hcs --help: every option)");
}

QString usage_text(const QStringList& settings_places) {
    QString text = QStringLiteral(
        "Usage: actualiza_hcs [--dry-run] [--fresh] BATCH STAGE\n"
        "       actualiza_hcs --help | --version\n"
        "\n"
        "Moves every record of batch BATCH (a whole number) to the stock status of stage\n"
        "STAGE (DIGI, VERIF, INDIZ, CORR, EXPOR or PREP, exactly), writes one log row per\n"
        "change, and closes itself. Further arguments are ignored. A run that fails or is\n"
        "refused leaves the window open for the re-run of its batch list; so does a start\n"
        "without arguments.\n"
        "\n"
        "Options may stand before, between or after BATCH and STAGE; \"--\" ends them. An\n"
        "unknown option is refused (exit status 1) before anything is read. A negative batch\n"
        "number (-5) is an argument, not an option.\n");
    for (const OptionInfo& o : kOptions) {
        QString name = QLatin1StringView(o.names);
        if (*o.value != 0)
            name += u' ' + QLatin1StringView(o.value);
        text += QStringLiteral("  %1\n").arg(name) + wrapped(QString::fromLatin1(o.help), 8, 80);
    }
    text += QStringLiteral(
        "\n"
        "Every run ends with one summary line on stderr:\n"
        "  actualiza_hcs: batch=\"B\" stage=\"S\" result=R [reason=W] records=N changed=N ...\n"
        "\n"
        "Exit status (a dry run ends with the status of the run it plans):\n");
    for (const auto& [status, meaning] : kExitStatuses) {
        const QString lines = wrapped(QString::fromLatin1(meaning), 5, 80);
        // The first line loses its indent of 5 because the status fills it: two spaces, one digit,
        // two spaces.
        text += QStringLiteral("  %1  ").arg(status) + lines.mid(5);
    }
    text += QStringLiteral("\nSettings file, the first found of:\n");
    for (const QString& place : settings_places)
        text += QStringLiteral("  %1\n").arg(place);
    text += QStringLiteral("\nSettings keys (default; accepted values):\n") + db::settings_help();
    return text;
}

QString version_text() {
    return QStringLiteral("actualiza_hcs " HCS_VERSION "\n");
}

} // namespace hcs::app

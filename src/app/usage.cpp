/*
 * Builds the texts the program prints about itself and tells its options from a run's arguments.
 * asks_about_itself needs no application object, so a caller can decide early; option_answer then
 * takes the settings places and gives the text. The usage text draws on the exit status table and
 * the settings help, so those parts follow their sources.
 */
#include "usage.h"

#include "db/settings_keys.h"
#include "exit_status.h"

namespace hcs::app {

QString usage_text(const QStringList& settings_places) {
    QString text = QStringLiteral(
        "Usage: actualiza_hcs BATCH STAGE\n"
        "       actualiza_hcs --dry-run BATCH STAGE\n"
        "       actualiza_hcs --help | --version\n"
        "\n"
        "Moves every record of batch BATCH (a whole number) to the stock status of stage\n"
        "STAGE (DIGI, VERIF, INDIZ, CORR, EXPOR or PREP, exactly), writes one log row per\n"
        "change, and closes itself. Further arguments are ignored. A run that fails or is\n"
        "refused leaves the window open for the re-run of its batch list.\n"
        "\n"
        "Options (first argument only):\n"
        "  --dry-run        read what the run would read, under the run lock, and write\n"
        "                   nothing; one tab-separated line per record on stdout\n"
        "  -h, --help       this text\n"
        "  -V, --version    the program's version\n"
        "\n"
        "Every run ends with one summary line on stderr:\n"
        "  actualiza_hcs: batch=\"B\" stage=\"S\" result=R [reason=W] records=N changed=N ...\n"
        "\n"
        "Exit status:\n");
    for (const auto& [status, meaning] : kExitStatuses)
        text += QStringLiteral("  %1  %2\n").arg(status).arg(QLatin1StringView(meaning));
    text += QStringLiteral("\nSettings file, the first found of:\n");
    for (const QString& place : settings_places)
        text += QStringLiteral("  %1\n").arg(place);
    text += QStringLiteral("\nSettings keys (default; accepted values):\n") + db::settings_help();
    return text;
}

QStringList run_arguments(QStringList args) {
    // Removes every occurrence, wherever it stands: 12 --fresh DIGI becomes 12 DIGI. The list is a
    // copy, so the caller's stays whole.
    args.removeAll(QLatin1StringView(kFreshOption));
    return args;
}

QString version_text() {
    return QStringLiteral("actualiza_hcs " HCS_VERSION "\n");
}

// Must accept the same spellings as option_answer, since main asks that one only after a true
// here. The match is exact, so -v counts as a run's argument.
bool asks_about_itself(const QString& first) {
    for (const char* option : {"--help", "-h", "--version", "-V"})
        if (first == QLatin1StringView(option))
            return true;
    return false;
}

std::optional<QString> option_answer(const QStringList& args, const QStringList& settings_places) {
    // value(0) is an empty string when there are no arguments, which matches no option.
    const QString first = args.value(0);
    if (first == QStringLiteral("--help") || first == QStringLiteral("-h"))
        return usage_text(settings_places);
    if (first == QStringLiteral("--version") || first == QStringLiteral("-V"))
        return version_text();
    return std::nullopt;
}

} // namespace hcs::app

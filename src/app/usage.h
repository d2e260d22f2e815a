#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The options a person or a job asks the program about itself with. None of them needs a
// display or a settings file, and none can be taken for a batch number.

namespace hcs::app {

// Anywhere among a run's arguments: the run sets aside an unfinished or unusable run journal
// of its batch and stage and runs anew. It is no batch number or stage, so it is taken out of
// the arguments before they are read as such.
inline constexpr const char* kFreshOption = "--fresh";

// `args` (without the program name) with the options that may stand anywhere taken out: the
// batch number and the stage code as a run reads them.
QStringList run_arguments(QStringList args);

// The usage text: arguments, options, exit statuses, and the settings files looked for
// (`settings_places`, in order).
QString usage_text(const QStringList& settings_places);

// "actualiza_hcs VERSION".
QString version_text();

// Whether `first`, the first argument, is one of those options.
bool asks_about_itself(const QString& first);

// When the first argument of `args` (without the program name) is --help/-h or --version/-V:
// the text to print on stdout, usage_text() or version_text(). std::nullopt for anything
// else, which is a run.
std::optional<QString> option_answer(const QStringList& args, const QStringList& settings_places);

} // namespace hcs::app

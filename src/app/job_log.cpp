/*
 * Writes the program's own lines to stderr and puts a filter in front of the toolkit's messages,
 * which hands those it lets through to the handler it replaced.
 */
#include "job_log.h"

#include "sync/run_summary.h"

#include <QtGlobal>
#include <cstdio>

namespace hcs::app {

namespace {

QtMessageHandler& previous() {
    static QtMessageHandler h = nullptr;
    return h;
}

void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    previous()(type, context, message);
}

} // namespace

void job_line(const QString& line) {
    // Escaped before the conversion, so a line break inside the text cannot split the entry.
    std::fprintf(stderr, "%s\n", sync::printable(line).toLocal8Bit().constData());
    std::fflush(stderr);
}

void quiet_toolkit_messages() {
    if (qEnvironmentVariable("ACTUALIZA_HCS_QT_MESSAGES") == QStringLiteral("1"))
        return;
    previous() = qInstallMessageHandler(quiet_handler);
}

} // namespace hcs::app

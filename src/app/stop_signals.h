#pragma once

#include "sync/run_context.h"

#include <QObject>

class QSocketNotifier;

// The stop that a job scheduler asks for: SIGTERM (systemctl stop, most schedulers), SIGINT
// (Ctrl+C) and SIGHUP (the terminal went away).
//
// The first such signal sets the program's StopRequest at once, from the handler, so that a
// run that is going on (the automatic run, which runs before the message loop, or a press of
// the re-run) ends at its next record boundary; it also wakes the message loop through a pipe,
// where the window closes itself when no run is going on. A second signal ends the program at
// once, as the signal does by default. The thread that makes the object (the one that runs
// the runs) blocks the signals while it lives, so that no statement's wait for a server is
// cut short by one; a thread of its own takes them.
//
// On Windows the same comes from the console the program was started from, when it has one:
// Ctrl+C, Ctrl+Break and closing the console (which gives the program five seconds). A
// windowed program started otherwise gets none of them; closing its window (taskkill without
// /F) closes it as the close button does.

namespace hcs::app {

// The request the program's runs look at.
sync::StopRequest& stop_request();

class StopSignals final : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; at most one object at a time.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override; // restores the default handling

signals:
    // In the message loop, once after the first signal.
    void stopSignalled();

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace hcs::app

#include "stop_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

// SIGTERM, SIGINT and SIGHUP, through a pipe that wakes the message loop.

namespace hcs::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int wake_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    if (stop_request().requested()) {
        // The second one: the program ends now, as the signal ends it by default.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    stop_request().request();
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

// The handler must not run in the thread that talks to the servers: a signal that arrives
// while a statement waits for its answer would cut that wait short (a socket read with a
// timeout is not restarted), and the record in hand would lose its write or its log row.
// So that thread blocks the signals, and this thread, which does nothing else, takes them.
// It lives until the program ends; once the default handling is back, a signal that reaches
// it ends the program as it would have without the handlers.
void start_signal_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            const sigset_t set = stop_set();
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            for (;;)
                ::pause();
        }).detach();
    });
}

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    if (::pipe(wake_pipe) != 0)
        return;
    for (int fd : wake_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = new QSocketNotifier(wake_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
        }
        emit stopSignalled();
    });
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    start_signal_thread();
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
    if (notifier_ == nullptr)
        return;
    for (int sig : kSignals)
        std::signal(sig, SIG_DFL);
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    delete notifier_;
    for (int& fd : wake_pipe) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace hcs::app

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace hcs::test {

// A variable set to nothing counts as unset. The result is a copy, so a later setenv() does not
// change it.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    return std::string(v);
}

// Looks only at whether the three ports are set; no connection is tried.
bool servers_available() {
    return env("HCS_STOCK_PORT") && env("HCS_MIRROR_PORT") && env("HCS_PROD_PORT");
}

static QString qenv(const char* name) {
    return QString::fromStdString(env(name).value_or(""));
}

db::StockServer stock_server() {
    db::StockServer s;
    s.host = qenv("HCS_STOCK_HOST");
    // toInt() gives 0 when the variable is unset or not a number.
    s.port = qenv("HCS_STOCK_PORT").toInt();
    s.user = qenv("HCS_STOCK_USER");
    s.password = qenv("HCS_STOCK_PASSWORD");
    s.connect_timeout = 5;
    s.read_timeout = 10;
    s.write_timeout = 10;
    return s;
}

db::StockServer mirror_server() {
    // Host and time limits are the stock server's; only port and account differ.
    db::StockServer s = stock_server();
    s.port = qenv("HCS_MIRROR_PORT").toInt();
    s.user = qenv("HCS_MIRROR_USER");
    s.password = qenv("HCS_MIRROR_PASSWORD");
    return s;
}

db::ProductionServer production_server() {
    db::ProductionServer p;
    p.server = qenv("HCS_PROD_HOST");
    p.port = qenv("HCS_PROD_PORT").toInt();
    p.user = qenv("HCS_PROD_USER");
    p.password = qenv("HCS_PROD_PASSWORD");
    p.catalog = QStringLiteral("PRODUCCIONNORVELO");
    p.workstation_id = QStringLiteral("TESTS");
    p.connect_timeout = 5;
    p.query_timeout = 10;
    return p;
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free one, which getsockname() then reads back.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd); // bound but never listened: connections to it are refused
    return ntohs(a.sin_port);
}

SilentServer::SilentServer() {
    // Close-on-exec keeps a program started by the test from holding the socket open after this
    // object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is 0 from the zeroed address, so the kernel picks it. Once listen() succeeds the
    // kernel completes connections by itself, without an accept().
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() {
    ::close(fd_);
}

// The old value is saved in the initialiser, before setenv() replaces it; tzset() makes the C
// library read the new one.
ScopedTimeZone::ScopedTimeZone(const char* tz) : old_(env("TZ")) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (old_)
        ::setenv("TZ", old_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

void stop_process(int pid) {
    ::kill(pid, SIGSTOP);
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Polls at steps of one millisecond, 2000 times at the most.
    for (int tries = 0; tries < 2000; ++tries) {
        bool all_stopped = true;
        for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + u'/' + tid + QStringLiteral("/stat"));
            // A thread may end between the listing and the open; it can answer nothing any more,
            // so it is passed over.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // The state follows the command name, which is in parentheses.
            const QByteArray line = stat.readAll();
            // The name may itself hold a parenthesis, so the last one counts: in "42 (a) b) T 1"
            // the state is the T two places after it. A line too short gives '?', which counts as
            // still running.
            const qsizetype close = line.lastIndexOf(')');
            const char state = close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
            // T is stopped by a signal, t is stopped by a tracer.
            if (state != 'T' && state != 't')
                all_stopped = false;
        }
        if (all_stopped)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace hcs::test

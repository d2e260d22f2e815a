#pragma once

// Where the private servers that ./test.sh starts are, read from its HCS_* environment.
// A test that needs a server calls HCS_REQUIRE_SERVERS() first: run outside ./test.sh it is
// skipped, not failed.

#include "db/settings.h"

#include <QString>
#include <optional>
#include <string>

namespace hcs::test {

std::optional<std::string> env(const char* name);
bool servers_available();

db::StockServer stock_server();  // the account the program uses, on the main stock server
db::StockServer mirror_server(); // the mirror's own account on the mirror server
db::ProductionServer production_server();

// A port on loopback where nothing listens.
int closed_port();

// A socket on loopback that listens and never accepts: TCP connects, a server's greeting never
// comes, so a client waits until its own time-out. Closed with the object.
class SilentServer {
public:
    SilentServer(); // throws std::runtime_error when it cannot listen
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// While alive, the process runs in the time zone `tz` (a TZ value such as "HCS-14", fourteen
// hours east of UTC); the destructor brings back the zone it found, also when a test fails.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// A zone fourteen hours east of UTC, so that local time cannot pass for universal time.
inline constexpr const char* kFarZone = "HCS-14";

// Stops process `pid` with SIGSTOP and returns once every one of its threads has stopped
// (kill() only queues the signal: a thread already running could still answer a request).
void stop_process(int pid);

} // namespace hcs::test

#define HCS_REQUIRE_SERVERS()                                                                      \
    do {                                                                                           \
        if (!::hcs::test::servers_available())                                                     \
            GTEST_SKIP() << "needs the private servers of ./test.sh";                              \
    } while (0)

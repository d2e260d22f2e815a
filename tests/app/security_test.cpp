// The program's own protections as a job meets them: one warning on stderr for each link that
// is not verified, what an attacker in the path gets in each mode, no core file when the process is
// killed by a signal that dumps core, and texts from outside escaped on stderr.

#include "admin.h"
#include "log/printable.h"
#include "program_run.h"
#include "test_env.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {
namespace {

constexpr int kTimeoutMs = 120000;

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        ASSERT_TRUE(dir_.isValid());
        admin_ = std::make_unique<StockAdmin>();
    }

    QString config() const { return dir_.filePath(QStringLiteral("config")); }

    QProcessEnvironment job_env() const {
        QProcessEnvironment e = program_environment(dir_.path(), config());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return e;
    }

    Outcome run(const QStringList& args) {
        QProcess p;
        EXPECT_TRUE(start_program(p, job_env(), args)) << p.errorString().toStdString();
        return finish_program(p, kTimeoutMs);
    }

    QTemporaryDir dir_;
    std::unique_ptr<StockAdmin> admin_;
};

// The test servers: the main stock server offers TLS (which prefer takes without checking who
// answers), the mirror none, and the production stand-in encrypts the login only under the
// default encryption = request.
TEST_F(SecurityTest, EachUnverifiedLinkIsNamedOnce) {
    const QString host = QString::fromStdString(*env("HCS_STOCK_HOST"));
    const QString stock = QStringLiteral("stock server %1:%2 link is in clear")
                              .arg(host, QString::fromStdString(*env("HCS_STOCK_PORT")));
    const QString stock_unchecked =
        QStringLiteral("stock server %1:%2 link is encrypted, but the server's identity is not "
                       "checked (tls = prefer)")
            .arg(host, QString::fromStdString(*env("HCS_STOCK_PORT")));
    const QString mirror = QStringLiteral("mirror server %1:%2 link is in clear")
                               .arg(host, QString::fromStdString(*env("HCS_MIRROR_PORT")));
    const QString production =
        QStringLiteral("production server %1:%2 link is in clear after the login")
            .arg(QString::fromStdString(*env("HCS_PROD_HOST")),
                 QString::fromStdString(*env("HCS_PROD_PORT")));
    const struct {
        const char* name;
        QString extra_stock;
        QStringList in_clear;
    } cases[] = {
        {"defaults", QString(), {stock_unchecked, mirror, production}},
        {"stock without TLS", QStringLiteral("tls=off\n"), {stock, mirror, production}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admin_->reset_stock();
        peer_reset();
        ASSERT_TRUE(write_settings_file(config(), settings_text({}, c.extra_stock)));
        const Outcome o = run({QStringLiteral("1789"), QStringLiteral("DIGI")});
        EXPECT_EQ(o.status, 0) << o.err.toStdString();
        const QStringList warnings =
            o.err.split(u'\n').filter(QStringLiteral("actualiza_hcs: warning: "));
        EXPECT_EQ(warnings.size(), c.in_clear.size()) << o.err.toStdString();
        for (const QString& link : c.in_clear)
            EXPECT_EQ(warnings.filter(link).size(), 1) << link.toStdString() << "\n"
                                                       << o.err.toStdString();
    }
}

// A listening socket that never answers: a stock server that keeps the program waiting for
// its greeting until connect_timeout.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A core file would hold the passwords. The program is killed with SIGQUIT, whose default
// action dumps core, while it waits for a stock server, with the core size limit it inherits
// raised as far as it goes and the sanitizer told to leave core files alone.
TEST_F(SecurityTest, AKilledRunLeavesNoCore) {
    const SilentServer silent;
    ASSERT_TRUE(write_settings_file(config(), settings_text({{"stock", silent.port()}})));
    const QString cwd = dir_.filePath(QStringLiteral("cwd"));
    ASSERT_TRUE(QDir().mkpath(cwd));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    QProcessEnvironment e = job_env();
    e.insert(QStringLiteral("ASAN_OPTIONS"),
             e.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":disable_coredump=0"));
    QProcess p;
    p.setWorkingDirectory(cwd);
    const bool started = start_program(p, e, {QStringLiteral("1789"), QStringLiteral("DIGI")});
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(started) << p.errorString().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past main(), into connect
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGQUIT), 0);
    const Outcome o = finish_program(p, kTimeoutMs);
    EXPECT_TRUE(o.crashed) << o.err.toStdString();
    EXPECT_EQ(QDir(cwd).entryList(QDir::Files | QDir::Hidden), QStringList())
        << "a core file was written";
}

// Texts from outside reach stderr escaped, whatever their class: C0 controls, DEL, C1 controls
// (U+009B is a terminal's CSI) and bidirectional overrides and isolates. Through each path: an
// argument in the box of a refused run and in its summary line, in the lines of a dry run, and
// a journal's path in the journal's message when a killed run is continued.
TEST_F(SecurityTest, TextsFromOutsideAreEscapedOnStderr) {
    const struct {
        const char* name;
        QString raw;
        QString escaped;
    } classes[] = {
        {"C0", QStringLiteral("\x1b[2J\r"), QStringLiteral("\\x1b[2J\\x0d")},
        {"DEL", QStringLiteral("\x7f"), QStringLiteral("\\x7f")},
        {"C1", QString(QChar(0x9b)) + QStringLiteral("31m"), QStringLiteral("\\x9b31m")},
        {"bidi", QString(QChar(0x202e)) + QChar(0x2066) + QChar(0x061c),
         QStringLiteral("\\u202e\\u2066\\u061c")},
    };
    const auto clean = [](const Outcome& o) {
        for (const QChar c : o.err)
            if (c != u'\n' && log::is_unprintable(c.unicode()))
                return false;
        return true;
    };
    ASSERT_TRUE(write_settings_file(config(), settings_text()));
    for (const auto& k : classes) {
        SCOPED_TRACE(k.name);
        const QString batch = QStringLiteral("17") + k.raw + QStringLiteral("9");
        for (const QStringList& args :
             {QStringList{batch, QStringLiteral("DIGI")},
              QStringList{QStringLiteral("--dry-run"), batch, QStringLiteral("DIGI")}}) {
            SCOPED_TRACE(args.first().toStdString());
            const Outcome o = run(args);
            EXPECT_EQ(o.status, 2) << o.err.toStdString();
            // Outside the summary line too.
            const QStringList lines = o.err.split(u'\n', Qt::SkipEmptyParts);
            EXPECT_GE(lines.filter(QStringLiteral("17") + k.escaped + QStringLiteral("9")).size(),
                      2)
                << o.err.toStdString();
            EXPECT_TRUE(clean(o)) << o.err.toStdString();
        }

        SCOPED_TRACE("the journal's message");
        admin_->reset_stock();
        peer_reset();
        const QString state = dir_.filePath(QStringLiteral("state") + k.raw);
        QProcessEnvironment e = job_env();
        e.insert(QStringLiteral("XDG_STATE_HOME"), state);
        QProcessEnvironment killed = e;
        killed.insert(QStringLiteral("HCS_KILL_AT"), QStringLiteral("between:1"));
        {
            QProcess p;
            ASSERT_TRUE(start_program(p, killed, {QStringLiteral("1789"), QStringLiteral("DIGI")}));
            ASSERT_TRUE(finish_program(p, kTimeoutMs).crashed);
        }
        QProcess p;
        ASSERT_TRUE(start_program(p, e, {QStringLiteral("1789"), QStringLiteral("DIGI")}));
        const Outcome o = finish_program(p, kTimeoutMs);
        EXPECT_EQ(o.status, 0) << o.err.toStdString();
        EXPECT_TRUE(
            o.err.contains(QStringLiteral("continuing the interrupted run of its journal ") +
                           dir_.filePath(QStringLiteral("state")) + k.escaped))
            << o.err.toStdString();
        EXPECT_TRUE(clean(o)) << o.err.toStdString();
    }
}

} // namespace
} // namespace hcs::test

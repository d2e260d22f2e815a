// The program's own protections as a job meets them: one warning on stderr for each link that
// is not verified, what an attacker in the path gets in each mode, no core file when the process is
// killed by a signal that dumps core, and texts from outside escaped on stderr.

#include "admin.h"
#include "log/printable.h"
#include "program_run.h"
#include "test_env.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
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

using SecurityTest = ProgramRunTest;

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

// ---------------------------------------------------------------------------------------------
// An attacker in the network path who ends the program's TLS with a certificate of its own: a
// self-signed one for the right name, or one from the right authority for another name. For the
// stock server and the mirror, a proxy that relays the session to the real server (and so gives
// the attacker a working session as the account); for production, a stand-in of its own, which
// decrypts and logs the login it receives.

QString qenv(const char* name) {
    return QString::fromStdString(env(name).value_or(""));
}

// Runs `program` with `args`; its output when it ends with status 0, nullopt otherwise.
bool run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok =
        p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << program.toStdString() << ": " << p.readAll().toStdString();
    return ok;
}

// The attacker's certificates, made with the openssl tool.
struct AttackerCertificates {
    QTemporaryDir dir;
    QString pem(const char* name) const {
        return dir.filePath(QString::fromLatin1(name) + QStringLiteral(".pem"));
    }
    QString key(const char* name) const {
        return dir.filePath(QString::fromLatin1(name) + QStringLiteral(".key"));
    }

    AttackerCertificates() {
        const QString tls = qenv("HCS_RUN_DIR") + QStringLiteral("/tls/");
        run_tool(QStringLiteral("openssl"),
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=localhost", "-keyout", key("self_signed"), "-out", pem("self_signed")});
        run_tool(QStringLiteral("openssl"),
                 {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=attacker.local", "-keyout",
                  key("wrong_name"), "-out", dir.filePath(QStringLiteral("wrong_name.csr"))});
        run_tool(QStringLiteral("openssl"),
                 {"x509", "-req", "-in", dir.filePath(QStringLiteral("wrong_name.csr")), "-CA",
                  tls + QStringLiteral("ca.pem"), "-CAkey", tls + QStringLiteral("ca.key"),
                  "-CAcreateserial", "-CAserial", dir.filePath(QStringLiteral("ca.srl")), "-days",
                  "2", "-out", pem("wrong_name")});
    }
};

// A helper process of the test (a proxy or a stand-in), stopped with the object.
class Helper {
public:
    Helper(const QStringList& args, const QString& port_file) {
        p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p_.start(QStringLiteral("python3"), args);
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            QFile f(port_file);
            if (f.open(QIODevice::ReadOnly))
                port_ = f.readAll().trimmed().toInt();
            if (port_ == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Helper() {
        p_.kill();
        p_.waitForFinished(5000);
    }
    int port() const { return port_; }

private:
    QProcess p_;
    int port_ = 0;
};

// The README's Security table of `heading` (its first column's name): for each mode, what a
// proxy with a certificate of its own gets (the fourth column) and whether a run warns (the
// fifth).
struct ReadmeRow {
    QString attacker_gets;
    bool warns = false;
};
std::map<QString, ReadmeRow> readme_attacker_rows(const QString& heading) {
    QFile readme(qenv("HCS_SOURCE_DIR") + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(readme.readAll());
    static const QRegularExpression row(QStringLiteral(
        "(?m)^\\| `([a-z-]+)`[^|]* \\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\|$"));
    std::map<QString, ReadmeRow> rows;
    bool in_table = false;
    for (const QString& line : text.split(u'\n')) {
        if (line.startsWith(QStringLiteral("| `%1` | a listener gets |").arg(heading))) {
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        if (!line.startsWith(u'|'))
            break;
        if (const auto m = row.match(line); m.hasMatch())
            rows[m.captured(1)] = {m.captured(4).trimmed(), m.captured(5).trimmed() == u"yes"};
    }
    return rows;
}

// The exit status the README gives in a cell: "(exit N)".
int readme_exit(const QString& cell) {
    static const QRegularExpression exit(QStringLiteral("\\(exit (\\d)\\)"));
    const auto m = exit.match(cell);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST_F(SecurityTest, AnAttackerWithItsOwnCertificateGetsWhatTheReadmeSays) {
    const AttackerCertificates certs;
    const QString ca = qenv("HCS_TLS_CA");
    const std::map<QString, ReadmeRow> stock_rows = readme_attacker_rows(QStringLiteral("tls"));
    const std::map<QString, ReadmeRow> production_rows =
        readme_attacker_rows(QStringLiteral("encryption"));
    ASSERT_EQ(stock_rows.size(), 4u) << "README's Security table of tls";
    ASSERT_EQ(production_rows.size(), 4u) << "README's Security table of encryption";
    const auto section = [](const QString& name, const QString& host, int port, const QString& user,
                            const QString& password, const QString& extra) {
        return QStringLiteral("[%1]\nhost=%2\nport=%3\nuser=%4\npassword=%5\n%6")
            .arg(name, host, QString::number(port), user, password, extra);
    };
    enum Link { Stock, Mirror, Production };
    for (const Link link : {Stock, Mirror, Production}) {
        const std::map<QString, ReadmeRow>& rows =
            link == Production ? production_rows : stock_rows;
        for (const auto& [mode, readme] : rows) {
            for (const char* cert : {"self_signed", "wrong_name"}) {
                const char* names[] = {"stock", "mirror", "production"};
                SCOPED_TRACE(std::string(names[link]) + " " + mode.toStdString() + ", " + cert);
                admin_->reset_stock();
                peer_reset();
                QTemporaryDir work;
                const QString capture = work.filePath(QStringLiteral("capture"));
                const QString port_file = work.filePath(QStringLiteral("port"));
                const QString tool = qenv("HCS_SOURCE_DIR") + QStringLiteral("/tests/");
                std::unique_ptr<Helper> attacker;
                if (link == Production)
                    attacker = std::make_unique<Helper>(
                        QStringList{tool + QStringLiteral("peer/tds_peer.py"), "--port-file",
                                    port_file, "--user", qenv("HCS_PROD_USER"), "--password-env",
                                    "HCS_PROD_PASSWORD", "--fixture",
                                    tool + QStringLiteral("fixtures/production.sql"),
                                    "--statement-log", capture, "--control",
                                    work.filePath(QStringLiteral("control")), "--tls-cert",
                                    certs.pem(cert), "--tls-key", certs.key(cert)},
                        port_file);
                else
                    attacker = std::make_unique<Helper>(
                        QStringList{tool + QStringLiteral("attacker/mariadb_tls_proxy.py"),
                                    "--target-port",
                                    qenv(link == Stock ? "HCS_STOCK_PORT" : "HCS_MIRROR_PORT"),
                                    "--cert", certs.pem(cert), "--key", certs.key(cert),
                                    "--port-file", port_file, "--capture", capture},
                        port_file);
                ASSERT_NE(attacker->port(), 0) << "the attacker did not start";
                const auto port_of = [&](Link l, const char* var) {
                    return l == link ? attacker->port() : qenv(var).toInt();
                };
                const QString stock_tls = link == Stock
                                              ? QStringLiteral("tls=%1\nca_file=%2\n").arg(mode, ca)
                                              : QString();
                const QString mirror_tls =
                    link == Mirror ? QStringLiteral("tls=%1\nca_file=%2\n").arg(mode, ca)
                                   : QStringLiteral("tls=off\n");
                const QString text =
                    section(QStringLiteral("stock"), QStringLiteral("localhost"),
                            port_of(Stock, "HCS_STOCK_PORT"), qenv("HCS_STOCK_USER"),
                            qenv("HCS_STOCK_PASSWORD"),
                            stock_tls + QStringLiteral("connect_timeout=5\n")) +
                    section(QStringLiteral("stock_mirror"), QStringLiteral("localhost"),
                            port_of(Mirror, "HCS_MIRROR_PORT"), qenv("HCS_MIRROR_USER"),
                            qenv("HCS_MIRROR_PASSWORD"), mirror_tls) +
                    QStringLiteral("[production]\nserver=localhost\nport=%1\nuser=%2\n"
                                   "password=%3\ncatalog=PRODUCCIONNORVELO\nconnect_timeout=5\n%4")
                        .arg(QString::number(port_of(Production, "HCS_PROD_PORT")),
                             qenv("HCS_PROD_USER"), qenv("HCS_PROD_PASSWORD"),
                             link == Production
                                 ? QStringLiteral("encryption=%1\n%2")
                                       .arg(mode, mode == u"require"
                                                      ? QStringLiteral("ca_file=%1\n").arg(ca)
                                                      : QString())
                                 : QString());
                ASSERT_TRUE(write_settings_file(config(), text));
                const Outcome o = run({QStringLiteral("1789"), QStringLiteral("DIGI")});

                QFile f(capture);
                const QByteArray got = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                const QByteArray user = qenv(link == Stock    ? "HCS_STOCK_USER"
                                             : link == Mirror ? "HCS_MIRROR_USER"
                                                              : "HCS_PROD_USER")
                                            .toUtf8();
                const bool got_login =
                    link == Production ? got.contains("\"kind\": \"login\"") && got.contains(user)
                                       : got.contains(user);
                EXPECT_EQ(got_login, !readme.attacker_gets.startsWith(u"nothing"))
                    << "README says: " << readme.attacker_gets.toStdString() << "\n"
                    << o.err.toStdString();
                EXPECT_EQ(o.status, readme_exit(readme.attacker_gets)) << o.err.toStdString();
                const QString linked =
                    QStringLiteral("%1 server localhost:%2 link is ")
                        .arg(QLatin1StringView(names[link]), QString::number(attacker->port()));
                const QStringList warnings = o.err.split(u'\n')
                                                 .filter(QStringLiteral("actualiza_hcs: warning: "))
                                                 .filter(linked);
                EXPECT_EQ(warnings.size(), readme.warns ? 1 : 0) << o.err.toStdString();
            }
        }
    }
}

// Any account of the stock server can take the run lock, even one without a grant: the run that
// cannot get it says who holds it, as far as its account may see, and whether that is its own
// account, and changes nothing.
TEST_F(SecurityTest, TheLockNamesItsHolder) {
    admin_->reset_stock();
    admin_->exec("CREATE OR REPLACE USER 'hcs_nogrant'@'127.0.0.1' IDENTIFIED BY 'pw-nogrant'");
    const auto drop =
        qScopeGuard([&] { admin_->exec("DROP USER IF EXISTS 'hcs_nogrant'@'127.0.0.1'"); });
    ASSERT_TRUE(
        write_settings_file(config(), settings_text({}, QStringLiteral("lock_timeout=1\n"))));
    const struct {
        const char* name;
        QString user;
        QString password;
        const char* says; // %1: the holder's connection id
    } cases[] = {
        {"an account without grants", QStringLiteral("hcs_nogrant"), QStringLiteral("pw-nogrant"),
         "El bloqueo actualiza_hcs.Norvelo del servidor de stock lo tiene la conexión %1, de una "
         "cuenta que la de este programa no puede ver, y no lo soltó en 1 s; no se ha cambiado "
         "nada. Cualquier cuenta del servidor puede tomar ese bloqueo: si no es una copia de este "
         "programa, hay que buscarla y terminarla (KILL %1)"},
        {"the program's own account", qenv("HCS_STOCK_USER"), qenv("HCS_STOCK_PASSWORD"),
         "Otra copia del programa está actualizando el stock (bloqueo actualiza_hcs.Norvelo del "
         "servidor de stock, conexión %1 de hcs_app@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder: the server's own client, which needs no database, in a session that
        // sleeps with the lock until it is killed.
        QProcess holder;
        holder.start(QStringLiteral("mariadb"),
                     {"--no-defaults", "--unbuffered", "-N", "-h", qenv("HCS_STOCK_HOST"), "-P",
                      qenv("HCS_STOCK_PORT"), "-u", c.user, "-p" + c.password, "-e",
                      "SELECT CONNECTION_ID(), GET_LOCK('actualiza_hcs.Norvelo', 0); "
                      "SELECT SLEEP(120)"});
        QString id;
        const auto stop = qScopeGuard([&] {
            // The server keeps a sleeping session, and its lock, until it is killed there.
            if (!id.isEmpty())
                admin_->exec("KILL " + id.toStdString());
            holder.kill();
            holder.waitForFinished(5000);
        });
        QByteArray first;
        while (!first.contains('\n') && holder.waitForReadyRead(10000))
            first += holder.readAllStandardOutput();
        const QStringList fields = QString::fromUtf8(first).trimmed().split(u'\t');
        ASSERT_EQ(fields.size(), 2) << first.toStdString();
        id = fields[0];
        ASSERT_EQ(fields[1], QStringLiteral("1")) << "the lock was not taken";
        const Outcome o = run({QStringLiteral("1789"), QStringLiteral("DIGI")});
        EXPECT_EQ(o.status, 2) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says).arg(id))) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QStringLiteral("result=not_started reason=lock")));
        EXPECT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), "0");
    }
}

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
    ASSERT_TRUE(write_settings_file(config(), settings_text() + per_record_sync()));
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

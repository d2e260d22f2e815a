// What travels on the wire: TLS on the stock connections against the private MariaDB servers
// (the main one offers TLS with the run's throw-away certificate, the mirror offers none), TLS
// inside PRELOGIN against the production stand-in, a fake stock server that asks for the
// password itself, captures of the production bytes, and passwords of every awkward kind
// written in the settings file and logging in to the real servers.

#include "admin.h"
#include "checks.h"
#include "db/db_error.h"
#include "db/production.h"
#include "db/settings.h"
#include "db/stock.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace hcs::test {
namespace {

using db::StockTls;

// The message of the DbError that `f` throws; "" when it throws none.
std::string failure_of(const std::function<void()>& f) {
    return thrown_message(f).value_or(QString()).toStdString();
}

bool contains(const std::string& haystack, const QByteArray& needle) {
    return !needle.isEmpty() &&
           haystack.find(needle.constData(), 0, static_cast<std::size_t>(needle.size())) !=
               std::string::npos;
}

// A listening socket on a free loopback port.
int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Relays every connection made to port() on to `target_port` on loopback, and keeps a copy of
// all bytes that passed in either direction: what someone on the network would capture. With
// `strip_tls`, it is a man in the middle who clears the TLS flag of a MariaDB server's greeting
// so that the client believes the server offers none.
class WireCapture {
public:
    explicit WireCapture(int target_port, bool strip_tls = false)
        : target_(target_port), strip_tls_(strip_tls) {
        listener_ = listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~WireCapture() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // What the clients sent.
    std::string client_bytes() {
        std::lock_guard lock(mutex_);
        return client_bytes_;
    }

private:
    // Clears CLIENT_SSL in the greeting's lower capability flags: after the 4-byte header, the
    // protocol version, the server's version (NUL-ended), the thread id (4), the first part of
    // the scramble (8) and a filler byte.
    static void strip(char* packet, std::size_t size) {
        std::size_t at = 5;
        while (at < size && packet[at] != '\0')
            ++at;
        at += 1 + 4 + 8 + 1;
        if (at + 1 < size)
            packet[at + 1] = static_cast<char>(packet[at + 1] & ~0x08); // 0x0800
    }

    void serve() {
        std::vector<std::pair<int, int>> links; // client, server
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto [c, s] : links) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({s, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            std::vector<std::pair<int, int>> open;
            for (std::size_t i = 0; i < links.size(); ++i) {
                bool closed = false;
                for (int side = 0; side < 2 && !closed; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int from = side == 0 ? links[i].first : links[i].second;
                    const int to = side == 0 ? links[i].second : links[i].first;
                    char buffer[16384];
                    const ssize_t n = ::read(from, buffer, sizeof buffer);
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    if (side == 1 && strip_tls_ && !greeted_[links[i].second]) {
                        greeted_[links[i].second] = true;
                        strip(buffer, static_cast<std::size_t>(n));
                    }
                    {
                        std::lock_guard lock(mutex_);
                        bytes_.append(buffer, static_cast<std::size_t>(n));
                        if (side == 0)
                            client_bytes_.append(buffer, static_cast<std::size_t>(n));
                    }
                    if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                        closed = true;
                }
                if (closed)
                    ::close(links[i].first), ::close(links[i].second);
                else
                    open.push_back(links[i]);
            }
            links = std::move(open);
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(target_));
                if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    links.emplace_back(c, s);
                else
                    ::close(c), ::close(s);
            }
        }
        for (auto [c, s] : links)
            ::close(c), ::close(s);
    }

    int target_;
    bool strip_tls_;
    std::map<int, bool> greeted_; // by the server side's descriptor
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string bytes_;
    std::string client_bytes_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Stock connections

class StockTlsTest : public ::testing::Test {
protected:
    void SetUp() override { HCS_REQUIRE_SERVERS(); }

    // The TLS cipher of the connection as the server reports it for the session, "" in clear.
    static QString session_cipher(db::StockConnection& con) {
        db::StockQuery q(QStringLiteral("Qry_tolvaren_tmp"), con);
        q.set_sql("SELECT VARIABLE_VALUE AS v FROM information_schema.SESSION_STATUS "
                  "WHERE VARIABLE_NAME = 'SSL_CIPHER'");
        q.run();
        return q.field(QStringLiteral("v"));
    }
};

TEST_F(StockTlsTest, EveryModeAgainstServersWithAndWithoutTls) {
    const QString ca = QString::fromStdString(*env("HCS_TLS_CA"));
    const QString other_ca = QString::fromStdString(*env("HCS_TLS_OTHER_CA"));
    enum Server { Tls, Plain }; // the main stock server offers TLS, the mirror none
    const struct {
        const char* name;
        StockTls mode;
        Server server;
        const char* host; // the certificate names "localhost" only
        QString ca_file;
        bool encrypted;      // when it connects
        const char* refusal; // part of the error, or nullptr when it connects
    } cases[] = {
        {"off", StockTls::Off, Tls, "127.0.0.1", {}, false, nullptr},
        {"prefer, TLS offered", StockTls::Prefer, Tls, "127.0.0.1", {}, true, nullptr},
        {"prefer, none offered", StockTls::Prefer, Plain, "127.0.0.1", {}, false, nullptr},
        {"require, TLS offered", StockTls::Require, Tls, "127.0.0.1", {}, true, nullptr},
        {"require, none offered",
         StockTls::Require,
         Plain,
         "127.0.0.1",
         {},
         false,
         "does not offer TLS, which the settings require"},
        {"verify-full", StockTls::VerifyFull, Tls, "localhost", ca, true, nullptr},
        {"verify-full, wrong name", StockTls::VerifyFull, Tls, "127.0.0.1", ca, false,
         "Validation of SSL server certificate failed"},
        {"verify-full, another CA", StockTls::VerifyFull, Tls, "localhost", other_ca, false,
         "certificate"},
        {"verify-full, none offered", StockTls::VerifyFull, Plain, "localhost", ca, false,
         "SSL is required, but the server does not support it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::StockServer s = c.server == Tls ? stock_server() : mirror_server();
        s.host = QString::fromLatin1(c.host);
        s.tls = c.mode;
        s.ca_file = c.ca_file;
        // As the window makes them: the main server's connection and the mirror's.
        const bool mirror = c.server == Plain;
        db::StockConnection con(mirror ? QStringLiteral("UniConnection1")
                                       : QStringLiteral("UniC_tolvaren"),
                                s, mirror ? QStringLiteral("mirror") : QStringLiteral("stock"));
        const std::string error = failure_of([&] { con.connect(); });
        if (c.refusal != nullptr) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            // Whoever refuses, the text names the server by its role and address first.
            const std::string named = (mirror ? "mirror" : "stock") + std::string(" server ") +
                                      c.host + ":" + std::to_string(s.port) + ": ";
            EXPECT_EQ(error.substr(0, named.size()), named) << error;
            EXPECT_FALSE(con.connected());
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(!session_cipher(con).isEmpty(), c.encrypted) << session_cipher(con).toStdString();
    }
}

// The README's table of what a man in the middle who strips TLS from the greeting gets, for
// each `tls`: "nothing" or the login. The proxy sits between the program and the main server
// (which offers TLS) and relays whatever the client sends.
std::map<std::string, std::string> readme_stripping_column() {
    QFile readme(
        QFileInfo(QStringLiteral(__FILE__)).dir().filePath(QStringLiteral("../../README.md")));
    if (!readme.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read README.md");
    std::map<std::string, std::string> rows;
    static const QRegularExpression row(
        QStringLiteral("^\\| `([a-z-]+)` \\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\|$"));
    bool in_table = false;
    for (const QString& line : QString::fromUtf8(readme.readAll()).split(u'\n')) {
        if (line.startsWith(QStringLiteral("| `tls` | a listener gets |"))) {
            in_table = true;
            continue;
        }
        if (in_table && !line.startsWith(u'|'))
            break;
        if (const auto m = row.match(line); in_table && m.hasMatch())
            rows[m.captured(1).toStdString()] = m.captured(3).trimmed().toStdString();
    }
    return rows;
}

TEST_F(StockTlsTest, StrippedGreetingGetsTheLoginOnlyBelowVerifyFull) {
    const std::map<std::string, std::string> readme = readme_stripping_column();
    const struct {
        const char* mode_name;
        StockTls mode;
        const char* refusal; // nullptr: the session opens, in clear
    } cases[] = {
        {"off", StockTls::Off, nullptr},
        {"prefer", StockTls::Prefer, nullptr},
        {"require", StockTls::Require,
         "the server does not offer TLS, which the settings require; nothing was sent to it."},
        {"verify-full", StockTls::VerifyFull,
         "SSL is required, but the server does not support it"},
    };
    ASSERT_EQ(readme.size(), std::size(cases)) << "README's Security table has a row per mode";
    const int port = std::stoi(*env("HCS_STOCK_PORT"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode_name);
        WireCapture proxy(port, true);
        db::StockServer s = stock_server();
        s.host = QStringLiteral("localhost");
        s.port = proxy.port();
        s.tls = c.mode;
        s.ca_file = QString::fromStdString(*env("HCS_TLS_CA"));
        db::StockConnection con(QStringLiteral("UniC_tolvaren"), s);
        const std::string error = failure_of([&] { con.connect(); });
        if (c.refusal == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(session_cipher(con), QString()) << "the proxy let TLS through";
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
        con.close();
        const bool got_login = contains(proxy.client_bytes(), s.user.toUtf8());
        const auto row = readme.find(c.mode_name);
        ASSERT_NE(row, readme.end()) << "no README row";
        EXPECT_EQ(got_login, row->second.rfind("nothing", 0) != 0)
            << "README says: " << row->second;
        if (c.mode == StockTls::Require || c.mode == StockTls::VerifyFull) {
            EXPECT_EQ(proxy.client_bytes(), "") << "a byte of the login reached the proxy";
        }
    }
}

// An account that needs a client certificate signed by the run's CA.
TEST_F(StockTlsTest, ClientCertificateIsPresented) {
    StockAdmin admin;
    const std::string password = "pw-x509-" + std::to_string(::getpid());
    admin.exec("CREATE OR REPLACE USER 'hcs_x509'@'127.0.0.1' IDENTIFIED BY " +
               sql_literal(password) + " REQUIRE SUBJECT '/CN=hcs_client'");
    admin.exec("GRANT SELECT ON Norvelo.stock_hcs_act TO 'hcs_x509'@'127.0.0.1'");
    struct Drop {
        StockAdmin& admin;
        ~Drop() { admin.exec("DROP USER IF EXISTS 'hcs_x509'@'127.0.0.1'"); }
    } drop{admin};

    for (const bool with_cert : {true, false}) {
        SCOPED_TRACE(with_cert ? "with the certificate" : "without");
        db::StockServer s = stock_server();
        s.user = QStringLiteral("hcs_x509");
        s.password = QString::fromStdString(password);
        s.tls = StockTls::Require;
        if (with_cert) {
            s.cert_file = QString::fromStdString(*env("HCS_TLS_CLIENT_CERT"));
            s.key_file = QString::fromStdString(*env("HCS_TLS_CLIENT_KEY"));
        }
        db::StockConnection con(QStringLiteral("UniC_tolvaren"), s);
        const std::string error = failure_of([&] { con.connect(); });
        if (with_cert)
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find("Access denied"), std::string::npos) << error;
    }
}

// A server that asks for the password itself, in its greeting or by switching the method
// after the client's first answer, as a fake or spoofed server would.
class FakeStockServer {
public:
    explicit FakeStockServer(bool switch_later) : switch_later_(switch_later) {
        listener_ = listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStockServer() {
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Everything the client sent; complete once the client has given up.
    std::string received() {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    static std::string packet(std::uint8_t seq, const std::string& payload) {
        std::string p(4, '\0');
        p[0] = static_cast<char>(payload.size() & 0xFF);
        p[1] = static_cast<char>((payload.size() >> 8) & 0xFF);
        p[2] = static_cast<char>((payload.size() >> 16) & 0xFF);
        p[3] = static_cast<char>(seq);
        return p + payload;
    }

    std::string greeting() const {
        const std::string scramble = "abcdefghijklmnopqrst"; // 20 bytes
        // LONG_PASSWORD, CONNECT_WITH_DB, PROTOCOL_41, TRANSACTIONS, SECURE_CONNECTION,
        // PLUGIN_AUTH; no SSL.
        const std::uint32_t caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000;
        std::string g;
        g += '\x0a';
        g += std::string("5.5.5-10.11.0-MariaDB") + '\0';
        g += std::string("\x01\x00\x00\x00", 4);
        g += scramble.substr(0, 8) + '\0';
        g += static_cast<char>(caps & 0xFF);
        g += static_cast<char>((caps >> 8) & 0xFF);
        g += '\x2d'; // utf8mb4
        g += std::string("\x02\x00", 2);
        g += static_cast<char>((caps >> 16) & 0xFF);
        g += static_cast<char>((caps >> 24) & 0xFF);
        g += '\x15';
        g += std::string(10, '\0');
        g += scramble.substr(8) + '\0';
        g += std::string(switch_later_ ? "mysql_native_password" : "mysql_clear_password") + '\0';
        return g;
    }

    void read_all(int fd) {
        char buffer[4096];
        while (readable(fd, 3000)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            received_.append(buffer, static_cast<std::size_t>(n));
            if (switch_later_ && !switched_) {
                // The method switch: 0xFE, the plugin's name, its data.
                switched_ = true;
                const std::string sw = std::string("\xfe") + "mysql_clear_password" + '\0';
                ::send(fd, packet(2, sw).data(), packet(2, sw).size(), MSG_NOSIGNAL);
            }
        }
    }

    void serve() {
        if (!readable(listener_, 10000))
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const std::string g = packet(0, greeting());
        ::send(fd, g.data(), g.size(), MSG_NOSIGNAL);
        read_all(fd);
        ::close(fd);
    }

    bool switch_later_;
    bool switched_ = false;
    int port_ = 0;
    int listener_ = -1;
    std::string received_;
    std::thread thread_;
};

TEST(FakeStockServerTest, AskingForThePasswordGetsNone) {
    const QString password = QStringLiteral("pw-Fake-9-Clear");
    for (const bool switch_later : {false, true}) {
        for (const StockTls mode : {StockTls::Off, StockTls::Prefer, StockTls::Require}) {
            SCOPED_TRACE(testing::Message()
                         << (switch_later ? "switch after the answer" : "asked in the greeting")
                         << ", mode " << static_cast<int>(mode));
            FakeStockServer fake(switch_later);
            db::StockServer s;
            s.host = QStringLiteral("127.0.0.1");
            s.port = fake.port();
            s.user = QStringLiteral("hcs_app");
            s.password = password;
            s.tls = mode;
            s.connect_timeout = s.read_timeout = s.write_timeout = 5;
            db::StockConnection con(QStringLiteral("UniC_tolvaren"), s);
            const std::string error = failure_of([&] { con.connect(); });
            const std::string got = fake.received();
            if (mode == StockTls::Require) {
                // Its greeting offers no TLS: refused before the client answers at all.
                EXPECT_NE(error.find("the server does not offer TLS"), std::string::npos) << error;
                EXPECT_EQ(got, "");
                continue;
            }
            EXPECT_NE(error.find("restricted_auth"), std::string::npos) << error;
            // Asked in the greeting, the client answers nothing at all; asked later, its first
            // answer (with the user name and the hashed reply) has reached the switch.
            EXPECT_EQ(got.find("hcs_app") != std::string::npos, switch_later);
            EXPECT_FALSE(contains(got, password.toUtf8())) << "the password was sent";
        }
    }
}

// A refused connection is named in the system's words, not by an errno number (Connector/C
// gives that of its non-blocking connect, 115, for a refused one).
TEST(FakeStockServerTest, ARefusedConnectionSaysSo) {
    db::StockServer s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = closed_port();
    s.user = QStringLiteral("hcs_app");
    s.password = QStringLiteral("pw");
    s.connect_timeout = 5;
    for (const StockTls mode : {StockTls::Off, StockTls::Require}) {
        SCOPED_TRACE(static_cast<int>(mode));
        s.tls = mode;
        db::StockConnection con(QStringLiteral("UniC_tolvaren"), s);
        const std::string error = failure_of([&] { con.connect(); });
        EXPECT_NE(error.find("(Connection refused)"), std::string::npos) << error;
        EXPECT_EQ(error.find("(11"), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------------------------
// Production connection

// The freetds.conf that FreeTDS reads, pointed at a private file for one test and put back.
class FreeTdsConf {
public:
    explicit FreeTdsConf(const QByteArray& text) {
        const char* old = std::getenv("FREETDSCONF");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        const QString path = dir_.filePath(QStringLiteral("freetds.conf"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            throw std::runtime_error("cannot write freetds.conf");
        f.close();
        ::setenv("FREETDSCONF", QFile::encodeName(path).constData(), 1);
    }
    ~FreeTdsConf() {
        if (had_)
            ::setenv("FREETDSCONF", old_.c_str(), 1);
        else
            ::unsetenv("FREETDSCONF");
    }

private:
    QTemporaryDir dir_;
    bool had_ = false;
    std::string old_;
};

// The stand-in offers TLS again when a test ends, however it ends.
struct PeerTlsOn {
    ~PeerTlsOn() {
        try {
            peer_control("tls on");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
};

// The "encryption" of the stand-in's last login: none, login or full.
std::string last_login_encryption() {
    std::string found;
    for (const std::string& line : peer_log_lines())
        if (line.find("\"kind\": \"login\"") != std::string::npos) {
            const std::string key = "\"encryption\": \"";
            const std::size_t at = line.find(key);
            found = at == std::string::npos
                        ? "?"
                        : line.substr(at + key.size(),
                                      line.find('"', at + key.size()) - at - key.size());
        }
    return found;
}

// The password as LOGIN7 carries it: UTF-16LE, each byte's halves swapped and XOR 0xA5.
QByteArray obfuscated(const QString& password) {
    QByteArray out;
    for (const char16_t ch : password.toStdU16String())
        for (const int shift : {0, 8}) {
            const auto b = static_cast<std::uint8_t>((ch >> shift) & 0xFF);
            out += static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
        }
    return out;
}

class ProductionTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        peer_control("accept");
        peer_control("tls on");
        peer_control("clear-log");
    }
    PeerTlsOn restore_;
};

TEST_F(ProductionTlsTest, EveryModeAgainstAStandInWithAndWithoutTls) {
    const std::string port = *env("HCS_PROD_PORT");
    const QString ca = QString::fromStdString(*env("HCS_TLS_CA"));
    const FreeTdsConf conf(
        QStringLiteral("[right]\n host = localhost\n port = %1\n ca file = %2\n"
                       "[other_ca]\n host = localhost\n port = %1\n"
                       " ca file = %3\n"
                       "[wrong_name]\n host = 127.0.0.1\n port = %1\n"
                       " ca file = %2\n"
                       "[no_ca]\n host = localhost\n port = %1\n"
                       "[any_name]\n host = 127.0.0.1\n port = %1\n"
                       " ca file = %2\n check certificate hostname = no\n"
                       "[in_clear]\n host = localhost\n port = %1\n"
                       " ca file = %2\n encryption = off\n"
                       // FreeTDS ends a value at ';' or '#' and a section's name at ']'.
                       "[header_comment] ; the run's CA\n host = localhost\n port = %1\n"
                       " ca file = %2 ; the run's CA\n"
                       "[no_ca_above]\n host = localhost\n port = %1\n"
                       "[below] ; its keys are its own\n ca file = %2\n"
                       "[ca_commented_out]\n host = localhost\n port = %1\n ca file = # %2\n")
            .arg(QString::fromStdString(port), ca, QString::fromStdString(*env("HCS_TLS_OTHER_CA")))
            .toUtf8());
    using db::Encryption;
    enum Login { Right, WrongPassword, WrongUser, WrongCatalog };
    const struct {
        const char* name;
        bool offered;
        Encryption mode;
        const char* section;
        const char* server; // without a section: the host connected to
        bool ca_file;       // without a section: the run's CA as ca_file (else the system's)
        Login login;
        const char* encryption; // the stand-in's log; nullptr when the connection must fail
        const char* why;        // part of the error: what failed, in the operator's words
    } cases[] = {
        {"off", true, Encryption::Off, "", "127.0.0.1", false, Right, "none", nullptr},
        {"request", true, Encryption::Request, "", "127.0.0.1", false, Right, "login", nullptr},
        {"require, ca_file", true, Encryption::Require, "", "localhost", true, Right, "full",
         nullptr},
        {"require-unverified", true, Encryption::RequireUnverified, "", "127.0.0.1", false, Right,
         "full", nullptr},
        {"off, none offered", false, Encryption::Off, "", "127.0.0.1", false, Right, "none",
         nullptr},
        {"request, none offered", false, Encryption::Request, "", "127.0.0.1", false, Right, "none",
         nullptr},
        {"require, none offered", false, Encryption::Require, "", "localhost", true, Right, nullptr,
         "the server does not offer TLS"},
        {"require-unverified, none offered", false, Encryption::RequireUnverified, "", "127.0.0.1",
         false, Right, nullptr, "the server does not offer TLS"},
        // The run's CA is in no system store.
        {"require, the system's store", true, Encryption::Require, "", "localhost", false, Right,
         nullptr, "its certificate was refused: not signed by an authority of the system's store"},
        {"require, ca_file, wrong name", true, Encryption::Require, "", "127.0.0.1", true, Right,
         nullptr, "or not naming the host 127.0.0.1"},
        {"checked certificate", true, Encryption::Require, "right", "", false, Right, "full",
         nullptr},
        {"another CA", true, Encryption::Require, "other_ca", "", false, Right, nullptr,
         "its certificate was refused: not signed by the section's ca file"},
        {"wrong name", true, Encryption::Require, "wrong_name", "", false, Right, nullptr,
         "not naming the host 127.0.0.1"},
        {"checked, none offered", false, Encryption::Require, "right", "", false, Right, nullptr,
         "the server does not offer TLS"},
        // FreeTDS would check nothing and send the login to any certificate.
        {"section without a CA file", true, Encryption::Require, "no_ca", "", false, Right, nullptr,
         "gives no \"ca file\""},
        {"section that checks no name", true, Encryption::Require, "any_name", "", false, Right,
         nullptr, "\"check certificate hostname = no\""},
        {"section in clear", true, Encryption::Require, "in_clear", "", false, Right, nullptr,
         "\"encryption = off\""},
        {"a ca file that is a comment", true, Encryption::Require, "ca_commented_out", "", false,
         Right, nullptr, "gives no \"ca file\""},
        {"the ca file of the next, commented header", true, Encryption::Require, "no_ca_above", "",
         false, Right, nullptr, "gives no \"ca file\""},
        {"comments after the header and the ca file", true, Encryption::Require, "header_comment",
         "", false, Right, "full", nullptr},
        // The right certificate: the server's own answer is the cause, not the certificate.
        {"right certificate, wrong password", true, Encryption::Require, "right", "", false,
         WrongPassword, nullptr, "Login failed for user"},
        {"right certificate, wrong user", true, Encryption::Require, "right", "", false, WrongUser,
         nullptr, "Login failed for user 'hcs_nobody'"},
        {"right certificate, wrong catalog", true, Encryption::Require, "right", "", false,
         WrongCatalog, nullptr, "Cannot open database \"NO_SUCH_DB\""},
        {"ca_file, wrong password", true, Encryption::Require, "", "localhost", true, WrongPassword,
         nullptr, "Login failed for user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_control(c.offered ? "tls on" : "tls off");
        peer_control("clear-log");
        db::ProductionServer p = production_server();
        p.encryption = c.mode;
        p.freetds_section = QString::fromLatin1(c.section);
        if (p.freetds_section.isEmpty())
            p.server = QString::fromLatin1(c.server);
        else
            p.server = QStringLiteral("not-used.example"), p.port = 1;
        if (c.ca_file)
            p.ca_file = ca;
        if (c.login == WrongPassword)
            p.password += QStringLiteral("-wrong");
        else if (c.login == WrongUser)
            p.user = QStringLiteral("hcs_nobody");
        else if (c.login == WrongCatalog)
            p.catalog = QStringLiteral("NO_SUCH_DB");
        db::ProductionConnection con(QStringLiteral("con_norvelo"), p);
        const std::string error = failure_of([&] { con.connect(); });
        if (c.encryption == nullptr) {
            ASSERT_NE(error, "");
            if (c.login == Right) {
                EXPECT_EQ(last_login_encryption(), "") << "no login reached the stand-in";
            }
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
            // The host and port the connection used, and one full stop.
            const bool checked_here = std::string(c.why).find('"') != std::string::npos;
            if (!checked_here) {
                const std::string used =
                    "production server " +
                    std::string(!*c.section                              ? c.server
                                : std::string(c.section) == "wrong_name" ? "127.0.0.1"
                                                                         : "localhost") +
                    ":" + port + ": ";
                EXPECT_EQ(error.substr(0, used.size()), used) << error;
            }
            EXPECT_EQ(error.find(".."), std::string::npos) << error;
            EXPECT_EQ(error.find(".)."), std::string::npos) << error;
            EXPECT_EQ(error.back(), '.') << error;
            if (c.login != Right) {
                EXPECT_EQ(error.find("certificate"), std::string::npos) << error;
            }
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(last_login_encryption(), c.encryption);
        // Packets of 4096 bytes, as the server was always reached with.
        const std::vector<std::string> log = peer_log_lines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("\"packet_size\": 4096"), std::string::npos) << log.back();
    }
}

// An environment variable set (or unset, for nullptr) for one test and put back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QString* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, QFile::encodeName(*value).constData(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool write_file(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Files the user (or whoever can write the user's home or environment) controls name no driver
// and no freetds.conf other than the one checked: a planted ~/.odbcinst.ini and an ODBCSYSINI
// folder whose sections name the real driver's path point at a library that does not exist,
// which the driver manager would report ("Can't open lib"); FREETDS names a folder whose
// freetds.conf holds the section without a "ca file", which FreeTDS would read first.
TEST_F(ProductionTlsTest, NoUserFileNamesTheDriverOrTheFreeTdsConf) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString evil = dir.filePath(QStringLiteral("evil.so"));
    const QByteArray planted =
        QStringLiteral("[FreeTDS]\nDriver=%1\n[%2]\nDriver=%1\n")
            .arg(evil, QStringLiteral("/usr/lib/" HCS_TEST_LIBRARY_ARCH "/odbc/libtdsodbc.so"))
            .toUtf8();
    ASSERT_TRUE(write_file(dir.filePath(QStringLiteral(".odbcinst.ini")), planted));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("sys/etc")));
    ASSERT_TRUE(write_file(dir.filePath(QStringLiteral("sys/odbcinst.ini")), planted));
    const QString port = QString::fromStdString(*env("HCS_PROD_PORT"));
    ASSERT_TRUE(
        write_file(dir.filePath(QStringLiteral("sys/etc/freetds.conf")),
                   QStringLiteral("[right]\n host = localhost\n port = %1\n").arg(port).toUtf8()));
    const QString home = dir.path();
    const QString sys = dir.filePath(QStringLiteral("sys"));
    const ScopedVariable h("HOME", &home), s("ODBCSYSINI", &sys), i("ODBCINSTINI", nullptr);
    const FreeTdsConf conf(QStringLiteral("[right]\n host = localhost\n port = %1\n ca file = %2\n")
                               .arg(port, QString::fromStdString(*env("HCS_TLS_CA")))
                               .toUtf8());
    db::ProductionServer p = production_server();
    p.encryption = db::Encryption::Require;
    {
        SCOPED_TRACE("a planted odbcinst.ini, FREETDS beside FREETDSCONF");
        const ScopedVariable f("FREETDS", &sys);
        p.freetds_section = QStringLiteral("right");
        db::ProductionConnection con(QStringLiteral("con_norvelo"), p);
        EXPECT_EQ(failure_of([&] { con.connect(); }), "");
        EXPECT_EQ(last_login_encryption(), "full");
        p.freetds_section.clear();
        p.server = QStringLiteral("localhost");
        p.ca_file = QString::fromStdString(*env("HCS_TLS_CA"));
        db::ProductionConnection without_section(QStringLiteral("con_norvelo"), p);
        EXPECT_EQ(failure_of([&] { without_section.connect(); }), "");
    }
    {
        SCOPED_TRACE("FREETDS alone: its file is the one FreeTDS reads, and it is checked");
        const ScopedVariable c("FREETDSCONF", nullptr);
        const ScopedVariable f("FREETDS", &sys);
        p.freetds_section = QStringLiteral("right");
        peer_control("clear-log");
        db::ProductionConnection con(QStringLiteral("con_norvelo"), p);
        const std::string error = failure_of([&] { con.connect(); });
        EXPECT_NE(error.find("gives no \"ca file\""), std::string::npos) << error;
        EXPECT_NE(error.find((sys + QStringLiteral("/etc/freetds.conf")).toStdString()),
                  std::string::npos)
            << error;
        EXPECT_EQ(last_login_encryption(), "");
    }
}

// unixODBC reads HOME once per process, at its first lookup of a driver: a later connection of
// the same process (a re-run, a reconnect) looks for ~/.odbcinst.ini wherever the first one
// pointed HOME. A folder planted where the first connection's private folder was, once it is
// gone, names no driver for the second. (ctest runs each test in a process of its own, so the
// first connection here is the process's first.)
TEST_F(ProductionTlsTest, ALaterConnectionReadsNoFilePlantedWhereTheFirstOnesFolderWas) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString tmp_path = tmp.path();
    const ScopedVariable t("TMPDIR", &tmp_path);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto close_watch = qScopeGuard([&] { ::close(watch); });
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(tmp_path).constData(), IN_CREATE), 0);
    {
        db::ProductionConnection first(QStringLiteral("con_norvelo"), production_server());
        ASSERT_EQ(failure_of([&] { first.connect(); }), "");
    }
    QStringList made;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_ISDIR) != 0 && event->len > 0)
                made << QFile::decodeName(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ASSERT_FALSE(made.isEmpty()) << "the first connection made no private folder";
    const QByteArray planted =
        QStringLiteral("[FreeTDS]\nDriver=%1\n[%2]\nDriver=%1\n")
            .arg(tmp.filePath(QStringLiteral("evil.so")),
                 QStringLiteral("/usr/lib/" HCS_TEST_LIBRARY_ARCH "/odbc/libtdsodbc.so"))
            .toUtf8();
    for (const QString& name : made) {
        ASSERT_FALSE(QFileInfo::exists(tmp.filePath(name))) << "the private folder was kept";
        ASSERT_TRUE(QDir(tmp_path).mkdir(name));
        ASSERT_TRUE(write_file(tmp.filePath(name + QStringLiteral("/.odbcinst.ini")), planted));
    }
    // The driver manager keeps each answer it read for 20 seconds, and drops one stale answer
    // per lookup: re-runs come later, and a few of them.
    std::this_thread::sleep_for(std::chrono::seconds(21));
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE(run);
        db::ProductionConnection later(QStringLiteral("con_norvelo"), production_server());
        ASSERT_EQ(failure_of([&] { later.connect(); }), "");
    }
}

// A TDSDUMP file would hold every statement and record number: it is made private before
// FreeTDS writes it, and a link in its place is refused.
TEST_F(ProductionTlsTest, DumpFileIsPrivate) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dump = dir.filePath(QStringLiteral("tds.dump"));
    const QString link = dir.filePath(QStringLiteral("link.dump"));
    ASSERT_TRUE(QFile::link(dump, link));
    for (const auto& [path, refused] : {std::pair{dump, false}, std::pair{link, true}}) {
        SCOPED_TRACE(path.toStdString());
        QFile::remove(dump);
        const ScopedVariable v("TDSDUMP", &path);
        db::ProductionConnection con(QStringLiteral("con_norvelo"), production_server());
        const std::string error = failure_of([&] { con.connect(); });
        con.close();
        if (refused) {
            EXPECT_NE(error.find("TDSDUMP"), std::string::npos) << error;
            EXPECT_FALSE(QFile::exists(dump)) << "the link was followed";
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(QFile(dump).permissions() &
                      ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                  QFileDevice::Permissions())
            << "readable by others";
        EXPECT_GT(QFileInfo(dump).size(), 0) << "FreeTDS wrote nothing: the test shows nothing";
    }
}

// Whatever a capture of the wire holds, it is not the password: not as UTF-16, not as the
// obfuscated form of LOGIN7 (which anyone can decode). With off it is there, which shows that
// the capture would see it.
TEST_F(ProductionTlsTest, PasswordNeverCrossesTheWireInClear) {
    const QString password = QString::fromStdString(*env("HCS_PROD_PASSWORD"));
    QByteArray utf16(reinterpret_cast<const char*>(password.utf16()), password.size() * 2);
    for (const auto& [mode, visible] :
         {std::pair{db::Encryption::Off, true}, std::pair{db::Encryption::Request, false},
          std::pair{db::Encryption::Require, false}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        WireCapture wire(std::stoi(*env("HCS_PROD_PORT")));
        db::ProductionServer p = production_server();
        p.port = wire.port();
        p.encryption = mode;
        if (mode == db::Encryption::Require) {
            p.server = QStringLiteral("localhost");
            p.ca_file = QString::fromStdString(*env("HCS_TLS_CA"));
        }
        db::ProductionConnection con(QStringLiteral("con_norvelo"), p);
        ASSERT_EQ(failure_of([&] { con.connect(); }), "");
        con.close();
        const std::string bytes = wire.bytes();
        ASSERT_GT(bytes.size(), 100u);
        EXPECT_EQ(contains(bytes, obfuscated(password)), visible);
        EXPECT_FALSE(contains(bytes, utf16));
        EXPECT_FALSE(contains(bytes, password.toUtf8()));
    }
}

// ---------------------------------------------------------------------------------------------
// Passwords as written in the settings file, logging in to the real servers.

// Gives the stand-in's account a new password; an error never shows it.
void set_peer_password(const std::string& password) {
    try {
        peer_control("password " + password);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("the stand-in refused a new password");
    }
}

TEST_F(ProductionTlsTest, AwkwardPasswordsLogInAsWritten) {
    StockAdmin admin;
    admin.exec("CREATE OR REPLACE USER 'hcs_pw'@'127.0.0.1'");
    admin.exec("GRANT SELECT ON Norvelo.stock_hcs_act TO 'hcs_pw'@'127.0.0.1'");
    struct Restore {
        StockAdmin& admin;
        ~Restore() {
            try {
                admin.exec("DROP USER IF EXISTS 'hcs_pw'@'127.0.0.1'");
                set_peer_password(*env("HCS_PROD_PASSWORD"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } restore{admin};

    const struct {
        const char* written; // as in the file
        const char* password;
        bool production; // also tried on the stand-in
    } cases[] = {
        {"@@p", "@@p", true},
        {"@Invalid()", "@Invalid()", true},
        {"se;cr,et", "se;cr,et", true},
        {R"(back\slash\\)", R"(back\slash\\)", true},
        {R"(q"uo'te`)", R"(q"uo'te`)", true},
        {"k=v=w", "k=v=w", true},
        {"#hash;", "#hash;", true},
        {"Ñandú€ ß", "Ñandú€ ß", true},
        {R"(""quoted"")", R"("quoted")", true},
        {R"(" padded ")", " padded ", false}, // the stand-in's control line drops the spaces
        {"{braces{", "{braces{", true},
    };
    QTemporaryDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const QString password = QString::fromUtf8(c.password);
        admin.exec("ALTER USER 'hcs_pw'@'127.0.0.1' IDENTIFIED BY " + sql_literal(c.password));
        const QString path = dir.filePath(QString::number(++n));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            const QByteArray text =
                QStringLiteral("[stock]\nhost = 127.0.0.1\nport = %1\nuser = hcs_pw\n"
                               "password = %2\n[stock_mirror]\nhost = 127.0.0.1\nuser = m\n"
                               "password = mirror-own\n"
                               "[production]\nserver = 127.0.0.1\nport = %3\nuser = %4\n"
                               "password = %2\ncatalog = PRODUCCIONNORVELO\n")
                    .arg(QString::fromStdString(*env("HCS_STOCK_PORT")),
                         QString::fromUtf8(c.written),
                         QString::fromStdString(*env("HCS_PROD_PORT")),
                         QString::fromStdString(*env("HCS_PROD_USER")))
                    .toUtf8();
            ASSERT_EQ(f.write(text), text.size());
        }
        const db::Settings s = db::load_settings_file(path);
        EXPECT_EQ(s.stock.password, password);
        EXPECT_EQ(s.production.password, password);

        db::StockConnection stock(QStringLiteral("UniC_tolvaren"), s.stock);
        EXPECT_EQ(failure_of([&] { stock.connect(); }), "");
        if (!c.production)
            continue;
        set_peer_password(c.password);
        db::ProductionConnection prod(QStringLiteral("con_norvelo"), s.production);
        EXPECT_EQ(failure_of([&] { prod.connect(); }), "");
    }
}

} // namespace
} // namespace hcs::test

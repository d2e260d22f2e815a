#include "tls_probe.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace hcs::db {

namespace {

// A TCP connection with send and receive time-outs; closed with the object.
class Link {
public:
    Link(const QString& host, int port, int timeout_seconds) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo(host.toUtf8().constData(),
                                         QByteArray::number(port).constData(), &hints, &found);
            rc != 0) {
            error_ = QString::fromLocal8Bit(::gai_strerror(rc));
            return;
        }
        for (const addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            const timeval limit{timeout_seconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
            } else {
                error_ = QString::fromLocal8Bit(std::strerror(errno));
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
    }
    ~Link() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool open() const { return fd_ >= 0; }
    const QString& error() const { return error_; }

    bool send(const unsigned char* data, std::size_t size) {
        return ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    // Reads until `want(got)` says the message is whole, or `room` bytes.
    template <typename Whole> std::size_t read(unsigned char* into, std::size_t room, Whole whole) {
        std::size_t got = 0;
        while (got < room && !whole(got)) {
            const ssize_t n = ::recv(fd_, into + got, room - got, 0);
            if (n <= 0)
                return 0;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    int fd_ = -1;
    QString error_;
};

} // namespace

TlsProbe greeting_offers_tls(const QString& host, int port, int timeout_seconds) {
    Link link(host, port, timeout_seconds);
    if (!link.open())
        return {std::nullopt, link.error()};
    // A packet: 3 bytes of length, 1 of sequence, then the payload.
    unsigned char greeting[1024];
    const std::size_t got = link.read(greeting, sizeof greeting, [&](std::size_t n) {
        return n >= 4 && n >= 4 + (std::size_t(greeting[0]) | std::size_t(greeting[1]) << 8 |
                                   std::size_t(greeting[2]) << 16);
    });
    // Protocol 10: the server's version (NUL-ended), the thread id (4), the first part of the
    // scramble (8), a filler, then the lower capability flags (CLIENT_SSL is 0x0800).
    if (got < 5 || greeting[4] != 0x0A)
        return {};
    std::size_t at = 5;
    while (at < got && greeting[at] != 0)
        ++at;
    at += 1 + 4 + 8 + 1;
    if (at + 2 > got)
        return {};
    return {(greeting[at + 1] & 0x08) != 0, {}};
}

TlsProbe prelogin_offers_tls(const QString& host, int port, int timeout_seconds) {
    Link link(host, port, timeout_seconds);
    if (!link.open())
        return {std::nullopt, link.error()};
    // A PRELOGIN packet: VERSION (6 bytes at 11) and ENCRYPTION (1 byte at 17, ENCRYPT_ON),
    // after an 8-byte header (type 0x12, end of message, length 26).
    static const unsigned char prelogin[] = {
        0x12, 0x01, 0x00, 26,   0x00, 0x00, 0x01, 0x00,                // header
        0x00, 0x00, 11,   0x00, 6,    0x01, 0x00, 17,   0x00, 1, 0xFF, // options
        0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,                            // version
        0x01,                                                          // encryption: on
    };
    if (!link.send(prelogin, sizeof prelogin))
        return {};
    unsigned char answer[512];
    const std::size_t got = link.read(answer, sizeof answer, [&](std::size_t n) {
        return n >= 8 && n >= (std::size_t(answer[2]) << 8 | answer[3]);
    });
    if (got < 8)
        return {};
    const unsigned char* options = answer + 8;
    const std::size_t size = got - 8;
    for (std::size_t at = 0; at + 5 <= size && options[at] != 0xFF; at += 5) {
        const std::size_t offset = std::size_t(options[at + 1]) << 8 | options[at + 2];
        if (options[at] == 0x01 && offset < size)
            return {options[offset] != 0x02, {}}; // ENCRYPT_NOT_SUP
    }
    return {};
}

} // namespace hcs::db

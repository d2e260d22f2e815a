#pragma once

#include <QByteArray>
#include <QString>
#include <string>

// Overwriting the program's own copies of a password once the client library has it, so that
// they are not left in freed memory (or a core file, where one is written despite the
// process's settings). The settings and the connections keep the copy that a reconnect needs,
// and the client libraries keep their own.

namespace hcs::db {

template <typename Char> void wipe_chars(Char* p, std::size_t n) noexcept {
    volatile Char* v = p; // not optimised away before the memory is freed
    for (std::size_t i = 0; i < n; ++i)
        v[i] = Char{};
}

inline void wipe(QByteArray& secret) noexcept {
    if (!secret.isEmpty() && !secret.isDetached())
        secret.clear(); // another copy shares the bytes; only this reference goes
    else if (!secret.isEmpty())
        wipe_chars(secret.data(), static_cast<std::size_t>(secret.size()));
    secret.clear();
}

inline void wipe(QString& secret) noexcept {
    if (!secret.isEmpty() && secret.isDetached())
        wipe_chars(reinterpret_cast<char16_t*>(secret.data()),
                   static_cast<std::size_t>(secret.size()));
    secret.clear();
}

inline void wipe(std::string& secret) noexcept {
    wipe_chars(secret.data(), secret.size());
    secret.clear();
}

} // namespace hcs::db

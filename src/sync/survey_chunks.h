#pragma once

// The survey's record numbers as it binds them (sync/text_binding.h), without Qt: the program
// and the benchmark's floor client make them here.

#include <cstdint>
#include <string>
#include <vector>

namespace hcs::sync::survey_chunks {

// What a chunk leaves of the server's packet (max_allowed_packet) for the rest of the
// statement's packet, and the smallest chunk made whatever the packet.
inline constexpr std::uint64_t kPacketRoom = 1024;
inline constexpr std::uint64_t kSmallest = 64;

// The bytes of one chunk for a server that takes `max_packet` bytes in one packet (0: unknown).
inline std::uint64_t bytes_for(std::uint64_t max_packet) {
    return max_packet > kPacketRoom + kSmallest ? max_packet - kPacketRoom : kSmallest;
}

// `numbers` as JSON arrays of at most `bytes` bytes each (a number longer than that alone in
// its array); one empty array for no numbers, so that the survey still reads the column's type.
inline std::vector<std::string> make(const std::vector<std::int64_t>& numbers,
                                     std::uint64_t bytes) {
    std::vector<std::string> out;
    std::string json;
    for (const std::int64_t n : numbers) {
        const std::string digits = std::to_string(n);
        if (!json.empty() && json.size() + digits.size() + 2 > bytes) {
            out.push_back(json + ']');
            json.clear();
        }
        json += json.empty() ? '[' : ',';
        json += digits;
    }
    out.push_back(json.empty() ? std::string("[]") : json + ']');
    return out;
}

} // namespace hcs::sync::survey_chunks

#pragma once

// Kill points, for the tests of a run that is killed part-way and started again. Built only
// where HCS_KILL_POINTS is defined (the test build); elsewhere kill_point() is nothing.
//
// HCS_KILL_AT=NAME:N in the environment makes the process kill itself (SIGKILL, as `kill -9`
// does) the N-th time it passes the point NAME, counted from 1 in this process;
// HCS_KILL_AT=NAME:N:stop stops it there instead (SIGSTOP), for the test to act while it
// waits, until a SIGCONT. The points:
//   box_lookup   the box-number lookup of a record has run, nothing of the record is written
//   before_write the record's journal entry is on disk, its first write not yet sent
//   before_log   the record's write is done, its log row not yet sent
//   after_log    its log row is written, the journal not yet told
//   between      the record is finished and journaled, the next not begun
//   journal_made the journal's file was made, with its header and first entry, on disk
//   completing   the run is over and its summary line written; its journal not marked complete
//   completed    its journal is marked complete (renamed *.done)
//   chunk_before_commit  a chunk's writes are sent and its records journaled; COMMIT not sent
//   chunk_after_commit   the chunk committed; the journal not yet told

#ifdef HCS_KILL_POINTS
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

namespace hcs::sync {

#ifdef HCS_KILL_POINTS
inline void kill_point(const char* name) {
    static const std::string wanted = [] {
        const char* v = std::getenv("HCS_KILL_AT");
        return std::string(v != nullptr ? v : "");
    }();
    static long passes = 0;
    const std::size_t colon = wanted.find(':');
    if (colon == std::string::npos || wanted.compare(0, colon, name) != 0)
        return;
    char* end = nullptr;
    if (++passes == std::strtol(wanted.c_str() + colon + 1, &end, 10))
        std::raise(std::strcmp(end, ":stop") == 0 ? SIGSTOP : SIGKILL);
}
#else
inline void kill_point(const char*) {}
#endif

} // namespace hcs::sync

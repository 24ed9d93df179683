// What each descriptor number of the program is to this library: one byte per number, read
// without a lock on every call that takes a descriptor (a plain descriptor costs one load).
#pragma once

#include <atomic>
#include <cstdint>

namespace preload::fds {

enum Kind : uint8_t {
    Linux = 0,      // the host's: every call goes to the host as it is
    Ours = 1,       // a socket of the manager (a descriptor of the client library)
    Inherited = 2,  // a manager socket this process got from another (fork, exec): taken over on first use
    Epoll = 3,      // an epoll set that holds sockets of ours
    Internal = 4,   // the library's own (message-passing regions, wake-ups): hidden from the program
};

// Another process may hold the same socket (after fork, exec or descriptor passing): closing
// it then only lets go of it, and the manager closes the socket once nobody holds it.
constexpr uint8_t kShared = 0x10;
constexpr uint8_t kKindMask = 0x0f;

constexpr unsigned kChunk = 4096;
constexpr unsigned kChunks = 256;  // numbers up to 2^20

extern std::atomic<std::atomic<uint8_t> *> g_chunks[kChunks];

inline uint8_t raw(int fd)
{
    if (fd < 0 || unsigned(fd) >= kChunk * kChunks)
        return 0;
    std::atomic<uint8_t> *c = g_chunks[unsigned(fd) / kChunk].load(std::memory_order_acquire);
    return c ? c[unsigned(fd) % kChunk].load(std::memory_order_acquire) : 0;
}

inline Kind kind(int fd) { return Kind(raw(fd) & kKindMask); }
inline bool shared(int fd) { return raw(fd) & kShared; }
// A socket of ours or one to take over: the calls that must look closer.
inline bool manager_side(int fd)
{
    Kind k = kind(fd);
    return k == Ours || k == Inherited;
}

void set(int fd, Kind k, bool is_shared = false);
void mark_shared(int fd);
inline void clear(int fd) { set(fd, Linux); }

// Calls f(fd) for every number whose kind is k (a snapshot: f may change the table).
template <typename F> void each(Kind k, F f)
{
    for (unsigned c = 0; c < kChunks; ++c) {
        std::atomic<uint8_t> *chunk = g_chunks[c].load(std::memory_order_acquire);
        if (!chunk)
            continue;
        for (unsigned i = 0; i < kChunk; ++i)
            if ((chunk[i].load(std::memory_order_relaxed) & kKindMask) == k)
                f(int(c * kChunk + i));
    }
}

}  // namespace preload::fds

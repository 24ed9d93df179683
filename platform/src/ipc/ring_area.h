// The ring areas of a client connection's region, for the rings that keep their own rules
// (datagram rings, dgring.cpp): where an area lies in this process's mapping, the lock its
// writers (send) or readers (receive) hold, and the word that says whether the server took it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "signal_hold.h"

namespace plat::ipc {

struct CoidObj;

struct RingArea {
    CoidObj *ref = nullptr;  // the connection, referenced until ring_area_put
    uint8_t *hdr = nullptr;  // the header page; the data follows it
    uint64_t off = 0;        // the area's offset in the region
    size_t len = 0;          // header page and data
    std::mutex *m = nullptr;
    std::atomic<int> *on = nullptr;  // -1 never offered, 0 refused, 1 taken
};

// The send (rx false) or receive area of a live connection of this process to another's
// server; false with *err EBADF.
bool ring_area_get(int coid, bool rx, RingArea *out, int *err);
void ring_area_put(RingArea *a);
// Tells the server to look at the connection's rings (the ring frame, at most one on its way).
void ring_area_kick(RingArea *a);

// A blocking reader's wait on a receive ring's bell, for the stream ring and the datagram ring
// alike: the header's words it sleeps on, and the looks at the header that say whether the
// server lets readers wait, whether the socket is non-blocking (no wait begins) and whether the
// ring holds something for a read of len.
struct ReaderWait {
    const void *hdr = nullptr;
    uint32_t *bell = nullptr;
    uint32_t *sleeping = nullptr;
    const uint64_t *timeo_ns = nullptr;
    bool (*may_wait)(const void *hdr) = nullptr;
    bool (*nonblock)(const void *hdr) = nullptr;
    bool (*ready)(const void *hdr, size_t len) = nullptr;
    size_t len = 0;
};
// What one read's waits share: the application's signals held from the first sleep on, and the
// receive timeout's deadline taken there.
struct ReaderWaitState {
    std::optional<SignalHold> hold;
    int64_t deadline = -2;  // not yet taken
};
// Waits until the ring may hold something (0), the read is to go by message (1: the server lets
// no reader wait, the connection ends or was never allowed to wait), a signal ends the read as a
// kernel's socket read (-EINTR) or its receive timeout passed (-ETIMEDOUT).
int ring_area_wait(RingArea *a, ReaderWaitState &st, const ReaderWait &w);

}  // namespace plat::ipc

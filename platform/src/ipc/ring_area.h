// The ring areas of a client connection's region, for the rings that keep their own rules
// (datagram rings, dgring.cpp): where an area lies in this process's mapping, the lock its
// writers (send) or readers (receive) hold, and the word that says whether the server took it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

}  // namespace plat::ipc

// The fake interface: an Ethernet interface on the real interface layer, for tests that drive
// the stack with frames a test makes and judge the frames the stack sends. Frames injected go
// through the interface's input routine (ether_input) in the calling thread, the way a driver's
// receive work hands them over; what the stack queues for sending is taken by the interface's
// start routine, which keeps the start contract, and collected.
//
//   auto *fif = korvan_test::fake_if_attach("fake0", mac);  // stack context
//   fif->inject(frame);                                       // any tracked thread
//   auto sent = fif->take_sent();                             // any thread
//   korvan_test::fake_if_detach(fif);                         // stack context
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sys/kern/interrupt.h"
#include "sys/netif/if_ether.h"

namespace korvan_test {

struct fake_if {
    struct etherif ec;              // the interface (its softc points back here)
    std::array<uint8_t, 6> mac{};
    // What the start routine took off the send queue, oldest first.
    mutable std::mutex sent_mutex;
    std::vector<std::vector<uint8_t>> sent;
    // Calls of init and stop, and ioctls the driver saw.
    int inits = 0, stops = 0;
    std::vector<unsigned long> ioctls;
    // Set by a test: the start routine leaves packets queued (as a busy card would).
    bool hold_output = false;

    struct ifnet *ifp() { return &ec.ec_if; }
    // Hands one frame to the interface's input routine, as a driver does from its receive
    // work. flags: extra mbuf flags (M_HASFCS ...). split: the first mbuf holds only that many
    // bytes (0: the whole frame in one mbuf).
    void inject(std::span<const uint8_t> frame, uint32_t flags = 0, size_t split = 0);
    // The frames sent so far, removed from the record.
    std::vector<std::vector<uint8_t>> take_sent();
    size_t sent_count() const;
};

// A source of received frames on a receive thread: an interrupt entry whose receive work
// injects `per_run` copies of a frame each time it runs, the way a driver's receive work does.
// kick() queues the entry from any thread (as a driver's interrupt side does).
struct fake_source {
    struct ient ient;
    fake_if *fif = nullptr;
    std::vector<uint8_t> frame;
    int per_run = 1;
    uint64_t runs = 0;              // receive-work runs so far (read with an atomic load)
    // When set, the receive work runs this instead of injecting the frame.
    std::function<void(fake_if *)> work;
    void kick();
};
// Registers a source (stack context); remove it before the interface goes (stack context).
fake_source *fake_if_add_source(fake_if *fif, std::span<const uint8_t> frame, int per_run);
void fake_if_remove_source(fake_source *src);

// Attaches an Ethernet interface named `name` with that address: UP and RUNNING, SIMPLEX,
// BROADCAST and MULTICAST unless flags says otherwise. Stack context.
fake_if *fake_if_attach(const std::string &name, const std::array<uint8_t, 6> &mac,
                        int flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
// Detaches and frees it. Stack context.
void fake_if_detach(fake_if *fif);

}  // namespace korvan_test

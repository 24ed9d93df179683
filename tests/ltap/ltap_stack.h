// The stack side of the TAP driver tests, apart from the host's network headers: bringing an
// interface up, taking what reaches its input hooks, sending whole frames through its output.
#pragma once

#include <cstdint>
#include <vector>

namespace ltap_stack {

using frame = std::vector<uint8_t>;

// Stack context: SIOCSIFFLAGS with UP through the interface ioctl, then a hook on the
// interface's own input list that takes every frame. 0 or an errno.
int up_and_capture(const char *ifname);
// The frames taken so far (any thread), and how many were handed over off receive threads.
std::vector<frame> captured();
int captured_off_receive_threads();
// Stack context: the frame's payload through the interface's output, with its destination
// and type (AF_UNSPEC); the source is the interface's. 0 or an errno (ENXIO: no interface).
int send(const char *ifname, const frame &f);

struct counts {
    uint64_t ipackets, ierrors, ibytes, opackets, oerrors, obytes;
};
counts counters(const char *ifname);
// Stack context: the interface's link state is down (false also when there is no interface).
bool link_is_down(const char *ifname);

}  // namespace ltap_stack

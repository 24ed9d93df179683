// A Linux TUN or TAP device of the test's own (the relay's other end), apart from the host's
// network headers, which name things the stack's headers name too.
#pragma once

#include <string>

namespace linux_tun {

// Opens /dev/net/tun as `name` (IFF_NO_PI; tap: Ethernet frames, else IP packets),
// non-blocking: the descriptor, or -1 with errno.
int open_device(const std::string &name, bool tap);

}  // namespace linux_tun

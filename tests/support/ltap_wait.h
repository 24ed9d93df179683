// Waiting for the TAP driver's interface. The driver module loads when the manager's first
// thread starts, after the manager has attached its paths, so a path that exists says nothing
// of ltap0: a fixture that moves the Linux TAP into a namespace or configures ltap0 waits until
// the interface answers (the Linux device is made before the interface is attached).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "plat/clib.h"

namespace ltap_wait {

// True once the manager (reached through KORVAN_ROOT) has an interface of this name; false
// after timeout_s without.
inline bool wait_for_interface(const std::string &ifname, int timeout_s = 30)
{
    constexpr unsigned long kGetFlags = 0xc0906911u;   // SIOCGIFFLAGS, the 144-byte request
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        if (s >= 0) {
            uint8_t ifr[144] = {};
            std::memcpy(ifr, ifname.data(), ifname.size() < 15 ? ifname.size() : 15);
            int rc = clib_ioctl(s, kGetFlags, ifr);
            clib_close(s);
            if (rc == 0)
                return true;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ltap_wait

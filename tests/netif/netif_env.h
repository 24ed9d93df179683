// Test support of the interface tests: a scenario in a running stack (a child process), and
// small builders of frames and addresses.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_if.h"
#include "stack_child.h"
#include "sys/netif/if.h"

namespace netif_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Runs a scenario in a stack started with `args` (after the program name); its failures are
// reported in the child and make it exit 1.
inline void run(const std::vector<std::string> &args, const std::function<void()> &scenario, int timeout_s = 120)
{
    int status = stack_test::run_stack(args, scenario, timeout_s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// An Ethernet frame: destination, source, type, then the payload (padded to 60 bytes unless
// asked not to).
inline Bytes frame(const Mac &dst, const Mac &src, uint16_t type, size_t payload_len, bool pad = true)
{
    Bytes f;
    f.reserve(14 + payload_len + 60);
    for (uint8_t b : dst)
        f.push_back(b);
    for (uint8_t b : src)
        f.push_back(b);
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    for (size_t i = 0; i < payload_len; i++)
        f.push_back(static_cast<uint8_t>(i));
    if (pad && f.size() < 60)
        f.resize(60, 0);
    return f;
}

// An IPv4 socket address (16 bytes) of a.b.c.d.
inline std::array<uint8_t, 16> sin(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}

inline struct sockaddr *sa(std::array<uint8_t, 16> &s) { return reinterpret_cast<struct sockaddr *>(s.data()); }

}  // namespace netif_test

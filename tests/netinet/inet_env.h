// The IPv4 tests in a running stack: the fake interface with addresses set through the address
// ioctls, frames built the way a peer would send them, and the frames the stack sends, judged by
// the packet checker. Scenarios run in a child process (stack_child.h); stack state is read and
// changed in the stack context (in_stack).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_if.h"
#include "pktcheck.h"
#include "stack_child.h"

struct ifnet;

namespace inet_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Addr = std::array<uint8_t, 4>;

inline constexpr Mac kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline constexpr Mac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr Addr kOurAddr = {192, 0, 2, 2};
inline constexpr Addr kPeerAddr = {192, 0, 2, 1};

// Runs a scenario in a stack of its own; its failures fail the test.
void run(const std::function<void()> &scenario, const std::vector<std::string> &args = {});

// Stack context: an address request of the address ioctls, as root (0 or the errno).
int add_address(struct ifnet *ifp, Addr addr, int prefixlen, Addr brd = {0, 0, 0, 0}, Addr dst = {0, 0, 0, 0});
int delete_address(struct ifnet *ifp, Addr addr);
int in_ioctl(struct ifnet *ifp, unsigned long cmd, void *req);

// An interface attached and given an address (stack context): the fake interface, its sent
// frames cleared.
korvan_test::fake_if *attach_with_address(const std::string &name, const Mac &mac, Addr addr, int prefixlen);

// A value read in the stack context.
template <class F>
auto in_stack_value(F f) -> decltype(f())
{
    decltype(f()) v{};
    stack_test::in_stack([&] { v = f(); });
    return v;
}

// Hands frames to the interface's input (stack context) and lets the stack take them in.
void inject(korvan_test::fake_if *fif, const Bytes &frame);
void inject_all(korvan_test::fake_if *fif, const std::vector<Bytes> &frames);
// The frames sent once at least n have been (bounded wait); fewer when the time runs out.
std::vector<Bytes> wait_sent(korvan_test::fake_if *fif, size_t n, int timeout_s = 10);
// The frames sent within a short settling time (for checks that nothing more is sent).
std::vector<Bytes> settle_sent(korvan_test::fake_if *fif, int ms = 300);

// Frames.
Bytes ether(const Mac &dst, const Mac &src, uint16_t type, const Bytes &payload);
Bytes arp_packet(uint16_t op, const Mac &sha, Addr spa, const Mac &tha, Addr tpa);
// An IPv4 header (checksum computed) in front of a payload; fields in host order.
struct Ip {
    Addr src = kPeerAddr, dst = kOurAddr;
    uint8_t p = 1, ttl = 64, tos = 0;
    uint16_t id = 0x1234, off = 0;   // off: flags and offset in 8-byte units, as on the wire
    Bytes options;
    int len_delta = 0;               // added to the total length field
    bool bad_sum = false;
    int version = 4;
    int hlen_override = 0;           // header length field in bytes, 0: the real one
};
Bytes ipv4(const Ip &h, const Bytes &payload);
Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest, const Bytes &data);
Bytes echo_request(uint16_t id, uint16_t seq, size_t datalen);
Bytes udp_datagram(uint16_t sport, uint16_t dport, const Bytes &data, Addr src, Addr dst);

// Counters read in the stack context.
uint64_t ipstat_of(int i);
uint64_t icmpstat_of(int i);
uint64_t arpstat_of(int i);

}  // namespace inet_test

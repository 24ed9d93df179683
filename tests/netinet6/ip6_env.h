// IPv6 in a running stack with the fake interface: packets built the way a peer on the link
// would send them (the fixed header, extension headers with their options, ICMPv6 messages
// with their checksums), the interface brought up with its link-local address and
// 2001:db8::1/64 ready for use, the counters, a clock the test steps by hand, and the
// neighbour-information request. Scenarios run in a child process (inet_env.h's run); stack
// state is read and changed in the stack context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "fake_if.h"
#include "inet_env.h"
#include "pktcheck.h"

struct ifnet;
struct mbuf;
struct ip6_pktopts;

namespace ip6_test {

using Bytes = std::vector<uint8_t>;
using Ip6 = std::array<uint8_t, 16>;
using inet_test::Mac;

inline constexpr Mac kOurMac = inet_test::kOurMac;    // 02:00:00:00:00:01
inline constexpr Mac kPeerMac = inet_test::kPeerMac;  // 02:00:00:00:00:02

Ip6 a6(std::string_view text);
extern const Ip6 kOurLL;     // fe80::ff:fe00:1 (from kOurMac)
extern const Ip6 kOurAddr;   // 2001:db8::1
extern const Ip6 kPeerLL;    // fe80::ff:fe00:2
extern const Ip6 kPeerAddr;  // 2001:db8::2
// The solicited-node group of an address and its Ethernet address.
Ip6 solicited(const Ip6 &a);
Mac group_mac(const Ip6 &group);

// ---- Packets ------------------------------------------------------------------------------

// The fixed header in front of a payload; plen -1: the payload's length.
struct Hdr {
    Ip6 src = kPeerAddr, dst = kOurAddr;
    uint8_t nxt = 58, hlim = 64;
    int plen = -1;
    unsigned version = 6;
};
Bytes ip6(const Hdr &h, const Bytes &payload);
// One option (type, then length and data; Pad1 is the single byte 0).
Bytes opt(uint8_t type, const Bytes &data);
Bytes pad1();
// A hop-by-hop or destination-options header holding the options, padded with PadN (or Pad1)
// to a multiple of 8 unless pad is false.
Bytes opts_header(uint8_t nxt, const Bytes &options, bool pad = true);
// A routing header: type, segments left and the addresses (16 each; raw length byte len_byte
// when not -1).
Bytes routing_header(uint8_t nxt, uint8_t type, uint8_t segleft, const std::vector<Ip6> &addrs, int len_byte = -1);
Bytes frag_header(uint8_t nxt, uint32_t offset, bool more, uint32_t id);
// An ICMPv6 message with its checksum over the pseudo-header of src and dst.
Bytes icmp6(const Ip6 &src, const Ip6 &dst, uint8_t type, uint8_t code, uint32_t rest, const Bytes &body);
Bytes echo_request(const Ip6 &src, const Ip6 &dst, uint16_t id, uint16_t seq, const Bytes &data);
// A neighbour solicitation or advertisement body: the target, then a link-layer option.
Bytes nd_body(const Ip6 &target, uint8_t opt_type, const Mac *lladdr);
// An Ethernet frame of type IPv6.
Bytes frame(const Mac &dst, const Mac &src, const Bytes &packet);
// A frame from the peer to us.
Bytes to_us(const Bytes &packet);
Bytes cat(std::initializer_list<Bytes> parts);

// ---- The stack (stack context) -----------------------------------------------------------

// Attaches fake0 with IPv6 (duplicate address detection off), gives it 2001:db8::1/64 and
// lets the stack learn the peer's link-layer address (a solicitation from 2001:db8::2); the
// sent frames are cleared. Call from the scenario (not in stack context).
korvan_test::fake_if *bring_up();
// An address request as root (0 or the errno).
int add_address(struct ifnet *ifp, const Ip6 &addr, int plen, int flags = 0);
int in6_ioctl(struct ifnet *ifp, unsigned long cmd, void *req);
// Sends a packet of this host with ip6_output (its scoped addresses given the zones of ifp,
// in clusters as a transport hands a large one over): the errno. prepare sees the chain first.
int send(struct ifnet *ifp, const Bytes &pkt, struct ip6_pktopts *opts = nullptr, int flags = 0,
         const std::function<void(struct mbuf *)> &prepare = nullptr);
uint64_t ip6stat_of(int i);
uint64_t icmp6stat_of(int i);
// The neighbour cache's view of an address on ifp: state (-99 when it has no entry), probes.
struct Neighbour {
    int state = -99;
    int asked = 0;
    int isrouter = 0;
};
Neighbour neighbour(struct ifnet *ifp, const Ip6 &a);

// The clock stands still until the test steps it; stepping runs the callouts of every tick
// and the packets they send. From the scenario (not in stack context).
void freeze_clock();
void advance_ms(uint64_t ms);

// ---- What was sent --------------------------------------------------------------------------

// The IPv6 packets of the frames (Ethernet header removed).
std::vector<Bytes> packets_of(const std::vector<Bytes> &frames);
// The ICMPv6 messages of a type among the frames (IPv6 header and ICMPv6 message each).
std::vector<Bytes> icmp6_of_type(const std::vector<Bytes> &frames, uint8_t type);
// Every interface that comes up reports its groups (multicast listener messages behind a
// hop-by-hop header), and repeats them within 10 s; checks of other traffic leave them out.
bool is_listener_message(const Bytes &frame);
std::vector<Bytes> without_listener_messages(std::vector<Bytes> frames);
// wait_sent counting and returning only the frames that are not listener messages.
std::vector<Bytes> wait_sent_others(korvan_test::fake_if *fif, size_t n, int timeout_s = 10);

}  // namespace ip6_test

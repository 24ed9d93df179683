// The flow-cache tests in a running stack: a router between two fake interfaces (fake0,
// 192.0.2.2/24 with the peer 192.0.2.1; fake1, 198.51.100.2/24 with the hosts 198.51.100.9 and
// .10 known to ARP), packets handed in and taken through input at once so that every step's
// frames are known when it returns, and the cache's own state read in the stack context.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "inet_env.h"
#include "sys/netinet/in.h"

namespace flow_test {

using inet_test::Addr;
using inet_test::Bytes;
using inet_test::Mac;
using korvan_test::fake_if;

inline constexpr Addr kFar = {198, 51, 100, 9};
inline constexpr Addr kGw2 = {198, 51, 100, 10};
inline constexpr Addr kOutAddr = {198, 51, 100, 2};
inline constexpr Addr kRemote = {203, 0, 113, 5};
inline constexpr Mac kFarMac = {0x02, 0, 0, 0, 0, 0x09};
inline constexpr Mac kGw2Mac = {0x02, 0, 0, 0, 0, 0x0a};

struct Router {
    fake_if *in = nullptr, *out = nullptr;
};

// Both interfaces with their neighbours learnt, forwarding on (stack context).
Router make_router();
void drop_router(Router &r);

struct sockaddr_in sin_of(Addr a);

// An ARP reply from a neighbour, so that the stack (re)learns its address.
Bytes arp_reply(const Mac &from, Addr from_addr, const Mac &to, Addr to_addr);
// A UDP packet (payload of n bytes), with what a row changes in its header.
Bytes udp_packet(Addr src, Addr dst, size_t n, const std::function<void(inet_test::Ip &)> &tweak = {});
// An Ethernet frame of an IPv4 packet from the peer to us.
Bytes from_peer(const Bytes &packet, const Mac &dst = inet_test::kOurMac);

// Stack context: hands the frame in, then takes everything queued through input.
void feed(fake_if *fif, const Bytes &frame);
// The same from outside the stack context.
void step(fake_if *fif, const Bytes &frame);

// Stack context: a statistic with what the flows counted since the last tick folded in (the
// packets received, forwarded and fast-forwarded), and the last of them.
uint64_t ipstat_now(int i);
uint64_t fast_forwarded();
int flows();
// The flows' sources (host order), newest first.
std::vector<uint32_t> flow_sources();

// net.inet.ip.maxflows through the sysctl engine (stack context).
int set_maxflows(int v);

}  // namespace flow_test

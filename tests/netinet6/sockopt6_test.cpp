// The IPv6 level of the socket options and the ancillary data, through the socket layer of a
// running stack: every option of level 41 with the values it takes and refuses, by user and by
// socket kind (the RFC 2292 mode that locks out the newer forms, the privileged options, the
// multicast record that goes back to its defaults, the joins with their limit, the checksum of
// raw sockets, the ICMPv6 filter); control messages of a send (each accepted one seen in what
// arrives, each malformed one refused with its error); the control messages a socket receives,
// checked field by field, in both numberings; and the path-MTU notice.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_if.h"
#include "plat/byteorder.h"
#include "sock6_lab.h"
#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"

using namespace socktest;
using namespace sock6;

namespace {

constexpr int kV6 = IPPROTO_IPV6;

// Every option value here is compared byte for byte, so an int is written out with int_bytes both
// for what is set and for what is read back. The rows that want a wrong length build their value
// with bytes() instead: bytes({9, 0}) is two bytes where the hop limit wants an int, and is
// refused with EINVAL.
Bytes i32(int v)
{
    return int_bytes(v);
}
Bytes bytes(std::initializer_list<uint8_t> b)
{
    return Bytes(b);
}

// Lays out a packet information record by hand: 16 bytes of address, then the interface index as a
// little-endian 32-bit word at offset 16, 20 bytes in all. pktinfo("::1", 1) thus has a 1 in byte
// 15, the end of the address, and a 1 in byte 16, the start of the index. The address "::" and the
// index 0 leave the source and the interface unspecified.
Bytes pktinfo(const std::string &addr, uint32_t index)
{
    Bytes b(20, 0);
    Ip6 a = a6(addr);
    std::memcpy(b.data(), a.data(), 16);
    put_le32(b.data(), 16, index);
    return b;
}

// A membership request has the same layout as the packet information, address first and interface
// index after it, so the one builder serves both. Rows that need a truncated request use bytes().
Bytes mreq(const std::string &group, uint32_t index)
{
    return pktinfo(group, index);
}

// An options header (hop-by-hop or destination options) of 8 bytes: a PadN of 4.
Bytes opts_header()
{
    // Byte 0 is the next header, left 0 for the stack to fill in on a send. Byte 1 counts the
    // 8-byte units after the first, so 0 means 8 bytes. The option is type 1 (PadN) with length 4:
    // 2 bytes of header, 2 of option type and length and 4 of padding make the 8. Changing one of
    // these without the others makes a header that disagrees with its own length.
    return bytes({0, 0, 1, 4, 0, 0, 0, 0});
}

// A type 0 routing header with one address.
Bytes rthdr(uint8_t len_byte, uint8_t segleft, uint8_t type = 0)
{
    // The length byte counts 8-byte units after the first 8 bytes, and an address takes two of
    // them: 2 gives 8 + 16 = 24 bytes with one address, 0 gives the bare 8 bytes. segleft is
    // stored unchecked, so a row can build a header that contradicts itself, such as rthdr(2, 2),
    // which has two segments left but one address and is refused.
    Bytes b(8 + 16 * size_t(len_byte / 2), 0);
    b[1] = len_byte;
    b[2] = type;
    b[3] = segleft;
    // The 8-byte header of length 0 has no room for an address, and copying 16 bytes into it would
    // write past the vector. Only the first address is filled in.
    if (b.size() >= 24)
        std::memcpy(b.data() + 8, a6("::1").data(), 16);
    return b;
}

// A socket of a kind for a row.
enum Kind {
    kUdp,
    kTcp,
    kRaw,
    kIcmp6
};

// kUdp goes through the default branch. The raw kinds are used only in rows with uid 0. The socket
// is made for the given client, whose uid decides the privileged options.
std::unique_ptr<Sock> make(Kind k, Client &c)
{
    switch (k) {
    case kTcp:
        return std::make_unique<Sock>(SOCK_STREAM, 0, c, AF_INET6);
    case kRaw:
        return std::make_unique<Sock>(SOCK_RAW, 253, c, AF_INET6);
    case kIcmp6:
        return std::make_unique<Sock>(SOCK_RAW, IPPROTO_ICMPV6, c, AF_INET6);
    default:
        return std::make_unique<Sock>(SOCK_DGRAM, 0, c, AF_INET6);
    }
}

// One step of a row: a set (value) or a read (expected value), and its errno.
struct Step {
    bool set;
    int level, name;
    Bytes value;
    int error;
};
// Shorthand for the IPv6 level, which the rows use almost throughout. A step at another level,
// such as the UDP options or the ICMPv6 filter, is written out as a braced Step, with its members
// in declaration order.
Step set(int name, Bytes v, int error = 0)
{
    return {true, kV6, name, std::move(v), error};
}
// With a nonzero error the value is ignored, which is why the refused reads pass {}. With error 0
// an empty value is a real expectation: the option must read back with no bytes, as the sticky
// headers do before they are set and after they are cleared.
Step get(int name, Bytes v, int error = 0)
{
    return {false, kV6, name, std::move(v), error};
}

// A row is a sequence on one socket, so the order of its steps matters: a read sees what the
// earlier sets left behind. The uid is part of the case, since the same option may give EPERM for
// 1000 and be accepted for 0.
struct OptCase {
    const char *what;
    Kind kind;
    uint32_t uid;
    std::vector<Step> steps;
};

// Each row gets a client and a socket of its own, so that sticky options, memberships and the RFC
// 2292 mode of one row cannot reach the next. The client is declared before the socket and is
// therefore destroyed after it.
void run_steps(const OptCase &c)
{
    SCOPED_TRACE(c.what);
    Client client(c.uid);
    std::unique_ptr<Sock> s = make(c.kind, client);
    // A failed assertion returns from run_steps only; the loop in the test goes on with the next
    // row.
    ASSERT_EQ(s->error, 0);
    int n = 0;
    for (const Step &st : c.steps) {
        // The count starts at 1, so "step 4" in a failure is the fourth entry of the row's list,
        // sets and reads counted together.
        SCOPED_TRACE("step " + std::to_string(++n));
        if (st.set) {
            // An expectation and not an assertion: the later steps still run after a mismatch, so
            // one wrong step may bring further failures in the reads that follow it.
            EXPECT_EQ(setopt6(*s, st.level, st.name, st.value), st.error);
            continue;
        }
        Bytes got;
        EXPECT_EQ(getopt6(*s, st.level, st.name, &got), st.error);
        // A refused read has no value to compare.
        if (st.error == 0) {
            EXPECT_EQ(got, st.value);
        }
    }
}

TEST(Ip6Options, EveryOptionOfLevel41)
{
    scenario({}, [] {
        in_stack([] {
            uint32_t lo = loopback()->if_index;
            // An interface with IFF_BROADCAST but without IFF_MULTICAST. It gives the rows an
            // index that exists and still cannot carry multicast, which is EADDRNOTAVAIL, as
            // against index 999, which names no interface and is ENXIO.
            korvan_test::fake_if *quiet = korvan_test::fake_if_attach("nomc0", {2, 0, 0, 0, 0, 9}, IFF_BROADCAST);
            uint32_t nomc = quiet->ifp()->if_index;
            std::vector<Step> joins;
            // Twenty different groups, because joining the same one twice gives EADDRINUSE and
            // would not add to the count. The decimal number is read as hexadecimal digits in the
            // address, so i = 9 gives ff05::100:10, whose last group is 0x10; the addresses stay
            // distinct. The twenty-first join, appended after the loop, is the one that meets the
            // limit.
            for (int i = 0; i < 20; ++i)
                joins.push_back(set(IPV6_JOIN_GROUP, mreq("ff05::100:" + std::to_string(i + 1), lo)));
            joins.push_back(set(IPV6_JOIN_GROUP, mreq("ff05::200:1", lo), ETOOMANYREFS));
            // Rows that need care when edited: -1 puts a hop limit back to its default, while -2
            // and 256 fall outside the range. One RFC 2292 switch also shows through the newer
            // names, and IPV6_2292DSTOPTS turns on both IPV6_RECVDSTOPTS and
            // IPV6_RECVRTHDRDSTOPTS. On a stream, setting IPV6_RECVPATHMTU or IPV6_DONTFRAG
            // succeeds yet reads back 0, so success alone proves nothing there. IPV6_OTCLASS takes
            // a single byte, writes the value that IPV6_TCLASS reads, and cannot itself be read.
            const OptCase cases[] = {
                {"unicast hop limit",
                 kUdp,
                 1000,
                 {get(IPV6_UNICAST_HOPS, i32(-1)), set(IPV6_UNICAST_HOPS, i32(9)), get(IPV6_UNICAST_HOPS, i32(9)),
                  set(IPV6_UNICAST_HOPS, i32(256), EINVAL), set(IPV6_UNICAST_HOPS, i32(-2), EINVAL),
                  set(IPV6_UNICAST_HOPS, bytes({9, 0}), EINVAL), set(IPV6_UNICAST_HOPS, i32(-1)),
                  get(IPV6_UNICAST_HOPS, i32(-1))}},
                {"multicast interface",
                 kUdp,
                 1000,
                 {get(IPV6_MULTICAST_IF, i32(0)), set(IPV6_MULTICAST_IF, i32(int(lo))),
                  get(IPV6_MULTICAST_IF, i32(int(lo))), set(IPV6_MULTICAST_IF, i32(999), ENXIO),
                  set(IPV6_MULTICAST_IF, i32(int(nomc)), EADDRNOTAVAIL), set(IPV6_MULTICAST_IF, i32(0)),
                  get(IPV6_MULTICAST_IF, i32(0))}},
                {"multicast hop limit and loopback, back to the defaults",
                 kUdp,
                 1000,
                 {get(IPV6_MULTICAST_HOPS, i32(1)), get(IPV6_MULTICAST_LOOP, i32(1)), set(IPV6_MULTICAST_HOPS, i32(5)),
                  get(IPV6_MULTICAST_HOPS, i32(5)), set(IPV6_MULTICAST_HOPS, i32(256), EINVAL),
                  set(IPV6_MULTICAST_LOOP, i32(0)), get(IPV6_MULTICAST_LOOP, i32(0)),
                  set(IPV6_MULTICAST_LOOP, i32(2), EINVAL), set(IPV6_MULTICAST_LOOP, i32(1)),
                  set(IPV6_MULTICAST_HOPS, i32(-1)), get(IPV6_MULTICAST_HOPS, i32(1))}},
                {"joining and leaving groups",
                 kUdp,
                 1000,
                 {set(IPV6_JOIN_GROUP, mreq("ff02::1:3", lo)), set(IPV6_JOIN_GROUP, mreq("ff02::1:3", lo), EADDRINUSE),
                  set(IPV6_JOIN_GROUP, mreq("::", lo), EACCES), set(IPV6_JOIN_GROUP, mreq("2001:db8::1", lo), EINVAL),
                  set(IPV6_JOIN_GROUP, mreq("ff02::1:4", 999), ENXIO),
                  set(IPV6_JOIN_GROUP, mreq("ff02::1:4", nomc), EADDRNOTAVAIL),
                  set(IPV6_JOIN_GROUP, mreq("ff02::1:4", 0), EADDRNOTAVAIL),
                  set(IPV6_JOIN_GROUP, bytes({0xff, 2}), EINVAL), get(IPV6_JOIN_GROUP, {}, EOPNOTSUPP),
                  set(IPV6_LEAVE_GROUP, mreq("ff02::1:3", lo)),
                  set(IPV6_LEAVE_GROUP, mreq("ff02::1:3", lo), EADDRNOTAVAIL), get(IPV6_LEAVE_GROUP, {}, EOPNOTSUPP)}},
                {"joining all groups as root", kUdp, 0, {set(IPV6_JOIN_GROUP, mreq("::", lo))}},
                {"twenty groups and no more", kUdp, 1000, joins},
                {"the RFC 2292 forms lock out the newer ones",
                 kUdp,
                 1000,
                 {set(IPV6_2292PKTINFO, i32(1)), get(IPV6_2292PKTINFO, i32(1)), get(IPV6_RECVPKTINFO, i32(1)),
                  set(IPV6_RECVPKTINFO, i32(1), EINVAL), set(IPV6_PKTINFO, pktinfo("::", 0), EINVAL),
                  set(IPV6_HOPLIMIT, i32(3), EINVAL), set(IPV6_2292HOPOPTS, i32(1), EPERM),
                  set(IPV6_2292DSTOPTS, i32(1), EPERM), set(IPV6_2292RTHDR, i32(1)), get(IPV6_RECVRTHDR, i32(1)),
                  get(IPV6_2292PKTOPTIONS, {})}},
                {"the RFC 2292 receive switches as root",
                 kUdp,
                 0,
                 {set(IPV6_2292HOPOPTS, i32(1)), set(IPV6_2292DSTOPTS, i32(1)), get(IPV6_RECVDSTOPTS, i32(1)),
                  get(IPV6_RECVRTHDRDSTOPTS, i32(1)), get(IPV6_2292DSTOPTS, i32(1))}},
                {"IPv6-only",
                 kUdp,
                 1000,
                 {get(IPV6_V6ONLY, i32(1)), set(IPV6_V6ONLY, i32(0)), get(IPV6_V6ONLY, i32(0))}},
                {"no IPsec policy without IPsec",
                 kUdp,
                 1000,
                 {set(IPV6_IPSEC_POLICY, bytes({2, 0, 0, 0}), ENOPROTOOPT), get(IPV6_IPSEC_POLICY, {}, ENOPROTOOPT)}},
                {"translated addresses are root's",
                 kUdp,
                 1000,
                 {set(IPV6_FAITH, i32(1), EPERM), get(IPV6_FAITH, i32(0))}},
                {"translated addresses as root", kUdp, 0, {set(IPV6_FAITH, i32(1)), get(IPV6_FAITH, i32(1))}},
                {"sticky packet information",
                 kUdp,
                 1000,
                 {get(IPV6_PKTINFO, pktinfo("::", 0)), set(IPV6_PKTINFO, pktinfo("::1", lo)),
                  get(IPV6_PKTINFO, pktinfo("::1", lo)), set(IPV6_PKTINFO, pktinfo("::1", 999), ENXIO),
                  set(IPV6_PKTINFO, bytes({0, 0, 0}), EINVAL), set(IPV6_PKTINFO, pktinfo("::", 0)),
                  get(IPV6_PKTINFO, pktinfo("::", 0))}},
                {"a stream takes no source in its packet information",
                 kTcp,
                 1000,
                 {set(IPV6_PKTINFO, pktinfo("::1", 0), EINVAL), set(IPV6_PKTINFO, pktinfo("::", lo))}},
                {"the next hop, hop-by-hop and destination options are root's",
                 kUdp,
                 1000,
                 {set(IPV6_NEXTHOP, name6("fe80::1", 0, loopback()->if_index), EPERM),
                  set(IPV6_HOPOPTS, opts_header(), EPERM), set(IPV6_DSTOPTS, opts_header(), EPERM),
                  set(IPV6_RTHDRDSTOPTS, opts_header(), EPERM), set(IPV6_RECVHOPOPTS, i32(1), EPERM),
                  set(IPV6_RECVDSTOPTS, i32(1), EPERM), set(IPV6_RECVRTHDRDSTOPTS, i32(1), EPERM)}},
                {"sticky extension headers as root",
                 kUdp,
                 0,
                 {get(IPV6_HOPOPTS, {}), set(IPV6_HOPOPTS, opts_header()), get(IPV6_HOPOPTS, opts_header()),
                  set(IPV6_HOPOPTS, bytes({0, 1, 1, 4, 0, 0, 0, 0}), EINVAL), set(IPV6_DSTOPTS, opts_header()),
                  get(IPV6_DSTOPTS, opts_header()), set(IPV6_RTHDRDSTOPTS, opts_header()),
                  get(IPV6_RTHDRDSTOPTS, opts_header()), set(IPV6_HOPOPTS, {}), get(IPV6_HOPOPTS, {})}},
                {"the next hop as root",
                 kUdp,
                 0,
                 {set(IPV6_NEXTHOP, name6("::", 0), EINVAL), set(IPV6_NEXTHOP, name6("ff02::1", 0), EINVAL),
                  set(IPV6_NEXTHOP, bytes({16, 24, 0, 0}), EINVAL), set(IPV6_NEXTHOP, name6("::1", 0)),
                  get(IPV6_NEXTHOP, name6("::1", 0)), set(IPV6_NEXTHOP, {}), get(IPV6_NEXTHOP, {})}},
                {"routing headers",
                 kUdp,
                 1000,
                 {set(IPV6_RTHDR, rthdr(2, 2), EINVAL), set(IPV6_RTHDR, rthdr(2, 1)), get(IPV6_RTHDR, rthdr(2, 1)),
                  set(IPV6_RTHDR, rthdr(2, 1, 2), EINVAL), set(IPV6_RTHDR, rthdr(0, 0), EINVAL),
                  set(IPV6_RTHDR, bytes({0, 2, 0}), EINVAL), set(IPV6_RTHDR, {}), get(IPV6_RTHDR, {})}},
                {"the receive switches",
                 kUdp,
                 1000,
                 {set(IPV6_RECVPKTINFO, i32(1)), get(IPV6_RECVPKTINFO, i32(1)), set(IPV6_RECVHOPLIMIT, i32(1)),
                  get(IPV6_RECVHOPLIMIT, i32(1)), set(IPV6_RECVRTHDR, i32(1)), get(IPV6_RECVRTHDR, i32(1)),
                  set(IPV6_RECVTCLASS, i32(1)), get(IPV6_RECVTCLASS, i32(1)), set(IPV6_RECVTCLASS, i32(0)),
                  get(IPV6_RECVTCLASS, i32(0)), set(IPV6_RECVPATHMTU, i32(1)), get(IPV6_RECVPATHMTU, i32(1))}},
                {"a stream asks for no path-MTU notices",
                 kTcp,
                 1000,
                 {set(IPV6_RECVPATHMTU, i32(1)), get(IPV6_RECVPATHMTU, i32(0))}},
                {"minimum MTU, traffic class and don't-fragment",
                 kUdp,
                 1000,
                 {get(IPV6_USE_MIN_MTU, i32(-1)), set(IPV6_USE_MIN_MTU, i32(1)), get(IPV6_USE_MIN_MTU, i32(1)),
                  set(IPV6_USE_MIN_MTU, i32(2), EINVAL), get(IPV6_TCLASS, i32(0)), set(IPV6_TCLASS, i32(0x28)),
                  get(IPV6_TCLASS, i32(0x28)), set(IPV6_TCLASS, i32(256), EINVAL), set(IPV6_OTCLASS, bytes({0x30})),
                  get(IPV6_TCLASS, i32(0x30)), get(IPV6_OTCLASS, {}, EINVAL), set(IPV6_OTCLASS, i32(7), EINVAL),
                  get(IPV6_DONTFRAG, i32(0)), set(IPV6_DONTFRAG, i32(1)), get(IPV6_DONTFRAG, i32(1))}},
                {"a stream is never kept from fragments",
                 kTcp,
                 1000,
                 {set(IPV6_DONTFRAG, i32(1)), get(IPV6_DONTFRAG, i32(0))}},
                {"the path MTU needs a connection",
                 kUdp,
                 1000,
                 {get(IPV6_PATHMTU, {}, ENOTCONN), set(IPV6_PATHMTU, i32(1280), ENOPROTOOPT)}},
                {"the hop limit is not sticky",
                 kUdp,
                 1000,
                 {set(IPV6_HOPLIMIT, i32(3), ENOPROTOOPT), get(IPV6_HOPLIMIT, {}, ENOPROTOOPT)}},
                {"checksums are raw sockets'", kUdp, 1000, {set(IPV6_CHECKSUM, i32(2), ENOPROTOOPT)}},
                {"a raw socket's checksum offset",
                 kRaw,
                 0,
                 {get(IPV6_CHECKSUM, i32(-1)), set(IPV6_CHECKSUM, i32(4)), get(IPV6_CHECKSUM, i32(4)),
                  set(IPV6_CHECKSUM, i32(3), EINVAL), set(IPV6_CHECKSUM, i32(-1)), get(IPV6_CHECKSUM, i32(-1)),
                  set(IPV6_CHECKSUM, bytes({2}), EINVAL)}},
                {"an ICMPv6 socket's checksum is at 2",
                 kIcmp6,
                 0,
                 {get(IPV6_CHECKSUM, i32(2)), set(IPV6_CHECKSUM, i32(4), EINVAL), set(IPV6_CHECKSUM, i32(2)),
                  get(IPV6_CHECKSUM, i32(2))}},
                {"unknown options and levels",
                 kUdp,
                 1000,
                 {set(99, i32(1), ENOPROTOOPT),
                  get(99, {}, ENOPROTOOPT),
                  {true, IPPROTO_UDP, 100, i32(3), EINVAL},
                  {false, IPPROTO_UDP, 100, {}, EINVAL},
                  {true, IPPROTO_UDP, 101, i32(1), ENOPROTOOPT}}},
                {"the ICMPv6 filter of raw sockets",
                 kIcmp6,
                 0,
                 {{false, IPPROTO_ICMPV6, ICMP6_FILTER, Bytes(32, 0xff), 0},
                  {true, IPPROTO_ICMPV6, ICMP6_FILTER, Bytes(32, 0), 0},
                  {false, IPPROTO_ICMPV6, ICMP6_FILTER, Bytes(32, 0), 0},
                  {true, IPPROTO_ICMPV6, ICMP6_FILTER, Bytes(31, 0), EMSGSIZE},
                  {true, IPPROTO_ICMPV6, 99, Bytes(4, 0), ENOPROTOOPT}}},
            };
            for (const OptCase &c : cases)
                run_steps(c);
            // The multicast record goes when it holds only the defaults again.
            Client user(1000);
            // This part looks into the protocol control block, which the option calls cannot show:
            // a read gives the default 1 both with no record and with a record that holds 1.
            Sock s(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(setopt6(s, kV6, IPV6_MULTICAST_HOPS, i32(5)), 0);
            // A value other than the default needs a record to hold it; putting the hop limit back
            // with -1 must then free the record and clear the pointer.
            EXPECT_NE(sotoin6pcb(s.so)->in6p_moptions, nullptr);
            ASSERT_EQ(setopt6(s, kV6, IPV6_MULTICAST_HOPS, i32(-1)), 0);
            EXPECT_EQ(sotoin6pcb(s.so)->in6p_moptions, nullptr);
            ASSERT_EQ(setopt6(s, kV6, IPV6_JOIN_GROUP, mreq("ff02::1:5", lo)), 0);
            // ff02::1:5 is link-local, so the group alone does not say which link is meant, and
            // index 0 leaves that open. The refused call must keep the membership, or the leave by
            // index just after it would fail.
            ASSERT_EQ(setopt6(s, kV6, IPV6_LEAVE_GROUP, mreq("ff02::1:5", 0)), EADDRNOTAVAIL)
                << "without a default zone the group names no interface's";
            ASSERT_EQ(setopt6(s, kV6, IPV6_LEAVE_GROUP, mreq("ff02::1:5", lo)), 0);
            // The membership alone kept the record alive, the other members being at their
            // defaults, so leaving the last group frees it too.
            EXPECT_EQ(sotoin6pcb(s.so)->in6p_moptions, nullptr);
            // Detached only after the rows that use its index have run.
            korvan_test::fake_if_detach(quiet);
        });
    });
}

// The path MTU of a connection, at most what a payload length can say.
TEST(Ip6Options, ThePathMtuOfAConnection)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user, AF_INET6);
            // The connection comes first because IPV6_PATHMTU on an unconnected socket gives
            // ENOTCONN, which the option table checks.
            ASSERT_EQ(connect6(s, "::1", 9), 0);
            Bytes v;
            ASSERT_EQ(getopt6(s, kV6, IPV6_PATHMTU, &v), 0);
            // The record is a 28-byte IPv6 socket address followed by the 32-bit MTU, hence 32
            // bytes with the MTU at offset 28.
            ASSERT_EQ(v.size(), 32u);
            EXPECT_EQ(v[0], 0) << "the address is left zero";
            // The payload length field of IPv6 has 16 bits, so the value is capped at 65535: an
            // interface MTU of 16384 would be reported as it is, one of 70000 as 65535.
            EXPECT_EQ(get_le32(v.data(), 28), std::min<uint32_t>(uint32_t(loopback()->if_mtu), 65535u));
        });
    });
}

// A case that leaves out the last member gets an empty std::function, which tests false just like
// an explicit nullptr. The error decides how many datagrams must arrive: one for 0, none for the
// others.
struct CmsgCase {
    const char *what;
    uint32_t uid;
    Bytes ctl;
    int error;
    std::function<void(const Got &)> check;  // on what arrived (nullptr: nothing to check)
};

// One message at the IPv6 level; cases with several messages or with another level call control()
// directly.
Bytes cmsg6(int type, const Bytes &data)
{
    return control({{kV6, type, data}});
}

// A header as it stands in a packet: its next-header byte names what follows.
Bytes chained(Bytes h, uint8_t nxt)
{
    // The header is taken by value, so the caller's copy keeps its next-header byte. The stack
    // writes this byte when it builds the packet: opts_header() is sent with 0 there and arrives
    // with 17 when UDP follows.
    h[0] = nxt;
    return h;
}

Bytes cut(Bytes b, size_t n)
{
    // Used to shorten a header without touching the length it states: rthdr(2, 1) says 24 bytes,
    // and cut to 16 it ends in the middle of its address.
    b.resize(n);
    return b;
}

// A control buffer whose first message claims len bytes.
Bytes claims(uint32_t len, const Bytes &data = i32(7))
{
    // Only the length word at the start is overwritten; the buffer keeps its real size. So the
    // claim can fall short of the message header (0 or 5), cover the header and no data
    // (CMSG_HDRLEN), or run past the end (200). A length of 0 matters most to code that walks the
    // messages, since it would never move forward.
    Bytes b = cmsg6(IPV6_HOPLIMIT, data);
    put_le32(b.data(), 0, len);
    return b;
}

TEST(Ip6Options, ControlMessagesOfASend)
{
    scenario({}, [] {
        in_stack([] {
            // The receiver is root because IPV6_RECVDSTOPTS and IPV6_RECVHOPOPTS give EPERM to
            // other users. The senders have their own clients, with the uid of each case.
            Client rxc(0);
            Sock rx(SOCK_DGRAM, 0, rxc, AF_INET6);
            ASSERT_EQ(bind6(rx, "::1", 7100), 0);
            // Without these switches the datagram would arrive with no control messages, and the
            // checks would find nothing to compare.
            for (int o : {IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_RECVPKTINFO, IPV6_RECVDSTOPTS, IPV6_RECVHOPOPTS})
                ASSERT_EQ(setopt6(rx, kV6, o, i32(1)), 0);
            // The wanted value is captured by copy, since the returned checker runs long after
            // this call has ended. A failed ASSERT_NE leaves only the checker, before the null
            // pointer is read.
            auto hlim = [](int want) {
                return [want](const Got &g) {
                    const Cmsg *c = g.find(kV6, IPV6_HOPLIMIT);
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->data, i32(want));
                };
            };
            // The accepted cases are judged by what the receiver reports, so a message that was
            // taken but not applied still fails. In the row with two levels, the foreign message
            // stands first and the hop limit behind it must still take effect, which shows that
            // the walk steps over it instead of stopping.
            const CmsgCase cases[] = {
                {"a hop limit", 1000, cmsg6(IPV6_HOPLIMIT, i32(7)), 0, hlim(7)},
                {"a traffic class", 1000, cmsg6(IPV6_TCLASS, i32(0x28)), 0,
                 [](const Got &g) {
                     const Cmsg *c = g.find(kV6, IPV6_TCLASS);
                     ASSERT_NE(c, nullptr);
                     EXPECT_EQ(c->data, i32(0x28));
                 }},
                {"a source by packet information", 1000, cmsg6(IPV6_PKTINFO, pktinfo("::1", 0)), 0, nullptr},
                {"two messages", 1000, control({{kV6, IPV6_HOPLIMIT, i32(9)}, {kV6, IPV6_TCLASS, i32(4)}}), 0, hlim(9)},
                {"the RFC 2292 hop limit", 1000, cmsg6(IPV6_2292HOPLIMIT, i32(11)), 0, hlim(11)},
                {"destination options as root", 0, cmsg6(IPV6_DSTOPTS, opts_header()), 0,
                 [](const Got &g) {
                     const Cmsg *c = g.find(kV6, IPV6_DSTOPTS);
                     ASSERT_NE(c, nullptr);
                     EXPECT_EQ(c->data, chained(opts_header(), 17)) << "in front of UDP";
                 }},
                {"hop-by-hop options as root", 0, cmsg6(IPV6_HOPOPTS, opts_header()), 0,
                 [](const Got &g) {
                     const Cmsg *c = g.find(kV6, IPV6_HOPOPTS);
                     ASSERT_NE(c, nullptr);
                     EXPECT_EQ(c->data, chained(opts_header(), 17));
                 }},
                {"messages of other levels are left to their levels", 1000,
                 control({{0xffff, 99, i32(1)}, {kV6, IPV6_HOPLIMIT, i32(12)}}), 0, hlim(12)},
                {"a source that is not ours", 1000, cmsg6(IPV6_PKTINFO, pktinfo("2001:db8::77", 0)), EADDRNOTAVAIL},
                {"an interface that is not there", 1000, cmsg6(IPV6_PKTINFO, pktinfo("::", 999)), ENXIO},
                {"a hop limit of the wrong length", 1000, cmsg6(IPV6_HOPLIMIT, bytes({7, 0})), EINVAL},
                {"a hop limit out of range", 1000, cmsg6(IPV6_HOPLIMIT, i32(300)), EINVAL},
                {"hop-by-hop options unprivileged", 1000, cmsg6(IPV6_HOPOPTS, opts_header()), EPERM},
                {"a routing header shorter than it says", 1000, cmsg6(IPV6_RTHDR, cut(rthdr(2, 1), 16)), EINVAL},
                {"an unknown type", 1000, cmsg6(99, i32(1)), ENOPROTOOPT},
                {"a length of 0", 1000, claims(0), EINVAL},
                {"a length inside the header", 1000, claims(5), EINVAL},
                {"a length of the header alone", 1000, claims(uint32_t(CMSG_HDRLEN)), EINVAL},
                {"a length past the buffer", 1000, claims(200), EINVAL},
                {"less than a header left", 1000, Bytes(8, 0), EINVAL},
            };
            for (const CmsgCase &c : cases) {
                SCOPED_TRACE(c.what);
                Client tx(c.uid);
                // A new socket for each case, so a value can only come from the control message
                // and not from an option set earlier.
                Sock s(SOCK_DGRAM, 0, tx, AF_INET6);
                EXPECT_EQ(send6(s, {'c'}, name6("::1", 7100), c.ctl), c.error);
                // The receiver is emptied after every send, also after a refused one. A datagram
                // that went out in spite of the error is then counted against the case that sent
                // it and not the next.
                std::vector<Got> got = received6(rx);
                // This has to be an assertion, since the check below reads got[0].
                ASSERT_EQ(got.size(), c.error == 0 ? 1u : 0u);
                if (c.error == 0 && c.check)
                    c.check(got[0]);
            }
        });
    });
}

// What a socket receives about a packet, field by field: packet information, hop limit,
// traffic class, the extension headers in their order, the receive time; in the RFC 2292
// numbering once the socket asked that way.
TEST(Ip6Options, ControlMessagesReceivedFieldByField)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            const Ip6 lo = a6("::1");
            // The two destination options headers carry different padding, 1s and 2s, so that the
            // checks can tell them apart and see their order. The routing header has no segments
            // left: the packet is at its final destination and the chain goes on behind it. dst2
            // already has 17, UDP, as its next header; the other three get theirs below.
            Bytes hbh = {0, 0, 1, 4, 0, 0, 0, 0}, dst1 = {0, 0, 1, 4, 1, 1, 1, 1}, rh = rthdr(2, 0),
                  dst2 = {17, 0, 1, 4, 2, 2, 2, 2};
            // The chain: hop-by-hop, destination options, routing header (nothing left to visit),
            // destination options, UDP.
            hbh[0] = 60;
            // 43 is the routing header and 60 a destination options header, so each byte names the
            // header placed directly after it in the payload. A change in the order of insertion
            // needs these bytes changed as well.
            dst1[0] = 43;
            rh[0] = 60;
            // The whole packet is built by hand, so the expected control data is known to the
            // byte. The headers take 8 + 8 + 24 + 8 = 48 bytes, and the UDP datagram follows them.
            // The next header 0 in the fixed header stands for hop-by-hop options, which must come
            // first. Hop limit 7 and traffic class 0x28 are the values looked for later.
            auto packet = [&](uint16_t port) {
                Bytes u = udp6(lo, 9, lo, port, {'f', 'b', 'f'});
                Pkt6 p{lo, lo};
                p.nxt = 0;
                p.hlim = 7;
                p.tclass = 0x28;
                p.payload = hbh;
                for (const Bytes *h : {&dst1, &rh, &dst2})
                    p.payload.insert(p.payload.end(), h->begin(), h->end());
                p.payload.insert(p.payload.end(), u.begin(), u.end());
                return p.build();
            };
            // The options to switch on, and the message type expected for each kind of
            // information. Traffic class has no member because it has no RFC 2292 form; the checks
            // below treat it apart.
            struct Mode {
                const char *what;
                std::vector<int> options;
                int pktinfo, hoplimit, hopopts, dstopts, rthdr;
            } modes[] = {
                {"RFC 3542",
                 {IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_RECVHOPOPTS, IPV6_RECVDSTOPTS,
                  IPV6_RECVRTHDR},
                 IPV6_PKTINFO,
                 IPV6_HOPLIMIT,
                 IPV6_HOPOPTS,
                 IPV6_DSTOPTS,
                 IPV6_RTHDR},
                {"RFC 2292",
                 {IPV6_2292PKTINFO, IPV6_2292HOPLIMIT, IPV6_2292HOPOPTS, IPV6_2292DSTOPTS, IPV6_2292RTHDR},
                 IPV6_2292PKTINFO,
                 IPV6_2292HOPLIMIT,
                 IPV6_2292HOPOPTS,
                 IPV6_2292DSTOPTS,
                 IPV6_2292RTHDR},
            };
            // Raised before each bind, so the modes use 7201 and 7202, and the packet built
            // afterwards goes to the same port.
            uint16_t port = 7200;
            for (const Mode &m : modes) {
                SCOPED_TRACE(m.what);
                // Root, because the switches for hop-by-hop and destination options are privileged
                // in both numberings.
                Sock s(SOCK_DGRAM, 0, root, AF_INET6);
                ASSERT_EQ(bind6(s, "::", ++port), 0);
                for (int o : m.options)
                    ASSERT_EQ(setopt6(s, kV6, o, i32(1)), 0);
                // The RFC 2292 socket can no longer ask for the traffic class. The receive time is
                // asked for only in the other mode, so both messages are expected there and
                // nowhere else.
                if (m.pktinfo == IPV6_2292PKTINFO)
                    ASSERT_EQ(setopt6(s, kV6, IPV6_RECVTCLASS, i32(1)), EINVAL) << "the newer forms are locked out";
                else
                    ASSERT_EQ(s.setopt(SOL_SOCKET, SO_TIMESTAMP, 1), 0);
                inject6(loopback(), packet(port));
                std::vector<Got> got = received6(s);
                ASSERT_EQ(got.size(), 1u);
                const Got &g = got[0];
                EXPECT_EQ(g.data, (Bytes{'f', 'b', 'f'}));
                EXPECT_EQ(g.from.addr, lo);
                EXPECT_EQ(g.from.port, 9);
                // Level and type are compared as one list, which catches a missing, doubled or
                // misplaced message at once. The RFC 3542 socket should have eight: time, packet
                // information, hop limit, traffic class, hop-by-hop, destination options, routing
                // header, destination options. The RFC 2292 socket has the same without the time
                // and the traffic class, six.
                std::vector<std::pair<int, int>> order;
                for (const Cmsg &c : g.control)
                    order.push_back({c.level, c.type});
                std::vector<std::pair<int, int>> want;
                if (m.pktinfo == IPV6_PKTINFO)
                    want.push_back({0xffff, 2});
                want.insert(want.end(), {{kV6, m.pktinfo}, {kV6, m.hoplimit}});
                if (m.pktinfo == IPV6_PKTINFO)
                    want.push_back({kV6, IPV6_TCLASS});
                // The destination options type stands twice, on either side of the routing header,
                // since the packet has such a header in both places and each gives a message of
                // its own.
                want.insert(want.end(), {{kV6, m.hopopts}, {kV6, m.dstopts}, {kV6, m.rthdr}, {kV6, m.dstopts}});
                EXPECT_EQ(order, want) << "the order of the messages";
                const Cmsg *pi = g.find(kV6, m.pktinfo);
                ASSERT_NE(pi, nullptr);
                // The socket is bound to "::", so the address here comes from the packet, and the
                // index is that of the interface it was injected on.
                EXPECT_EQ(pi->data, pktinfo("::1", loopback()->if_index));
                EXPECT_EQ(g.find(kV6, m.hoplimit)->data, i32(7));
                // Present only in the RFC 3542 mode; the comparison of the order above already
                // fails if it is missing there.
                if (const Cmsg *tc = g.find(kV6, IPV6_TCLASS)) {
                    EXPECT_EQ(tc->data, i32(0x28));
                }
                // The data is the entire header as it stood in the packet, next-header byte
                // included, and not just its options.
                EXPECT_EQ(g.find(kV6, m.hopopts)->data, hbh);
                EXPECT_EQ(g.find(kV6, m.rthdr)->data, rh);
                // find() hands back a single message, so the two of the same type are collected
                // here in their order of arrival. Comparing the lists also checks that the header
                // before the routing header comes first.
                std::vector<Bytes> dsts;
                for (const Cmsg &c : g.control)
                    if (c.type == m.dstopts)
                        dsts.push_back(c.data);
                EXPECT_EQ(dsts, (std::vector<Bytes>{dst1, dst2}));
                if (const Cmsg *ts = g.find(0xffff, 2)) {
                    EXPECT_EQ(ts->data.size(), 8u) << "a receive time of two 32-bit words";
                }
            }
        });
    });
}

// A packet-too-big reaches the sockets that asked for path-MTU notices: an unconnected one, and
// one connected to the destination; a socket connected elsewhere hears nothing.
TEST(Ip6Options, PathMtuNotices)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            // Each socket that must stay silent differs from a receiving one in a single
            // condition: elsewhere asked for notices but is connected to another address, and deaf
            // is unconnected like wants but never asked.
            Sock wants(SOCK_DGRAM, 0, user, AF_INET6), connected(SOCK_DGRAM, 0, user, AF_INET6),
                elsewhere(SOCK_DGRAM, 0, user, AF_INET6), deaf(SOCK_DGRAM, 0, user, AF_INET6);
            for (Sock *s : {&wants, &connected, &elsewhere})
                ASSERT_EQ(setopt6(*s, kV6, IPV6_RECVPATHMTU, i32(1)), 0);
            uint32_t lo = loopback()->if_index;
            ASSERT_EQ(bind6(wants, "::", 7300), 0);
            // A link-local destination needs its interface, hence the scope argument; the notice
            // must match this connection by address and zone.
            ASSERT_EQ(connect6(connected, "fe80::5", 9, lo), 0);
            ASSERT_EQ(connect6(elsewhere, "::1", 9), 0);
            ASSERT_EQ(bind6(deaf, "::", 7301), 0);
            // The destination as the stack keeps it: its zone embedded.
            struct sockaddr_in6 dst;
            struct in6_addr d;
            std::memcpy(d.s6_addr, a6("fe80::5").data(), 16);
            // Kept apart from d, which the next call changes: the checks below need the address
            // without its zone.
            Ip6 plain = a6("fe80::5");
            // Writes the zone of the loopback interface into the address itself. A notice for the
            // plain fe80::5 would not have the form in which the stack holds a link-local
            // destination.
            in6_setscope(&d, loopback(), nullptr);
            sockaddr_in6_init(&dst, &d);
            uint32_t mtu = 1400;
            // Everything but the MTU pointer is zero, so the notice comes with no packet that
            // caused it. The pointer refers to a local variable, which outlives the call below.
            struct ip6ctlparam p = {};
            p.ip6c_cmdarg = &mtu;
            // The input function is called directly, in place of an ICMPv6 message sent through
            // the stack, so only the delivery to the sockets is tested here.
            udp6_ctlinput(PRC_MSGSIZE, reinterpret_cast<struct sockaddr *>(&dst), &p);
            for (Sock *s : {&wants, &connected}) {
                std::vector<Got> got = received6(*s);
                // Exactly one notice per socket, and an assertion because got[0] is read next.
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(got[0].data.empty()) << "a notice carries no data";
                const Cmsg *c = got[0].find(kV6, IPV6_PATHMTU);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->data.size(), 32u);
                // The record opens with a socket address: length in byte 0, family in byte 1, port
                // and flow information up to byte 7, the address in 8 to 23 and the scope ID in 24
                // to 27. The MTU fills 28 to 31.
                EXPECT_EQ(c->data[1], AF_INET6);
                EXPECT_EQ(Bytes(c->data.begin() + 8, c->data.begin() + 24), Bytes(plain.begin(), plain.end()))
                    << "the zone moved out of the address";
                EXPECT_EQ(get_le32(c->data.data(), 24), lo) << "into the scope ID";
                EXPECT_EQ(get_le32(c->data.data(), 28), 1400u);
                // The sender address given with the notice is the destination concerned, and it
                // too has its zone in the scope ID and not in the address.
                EXPECT_EQ(got[0].from.addr, plain);
                EXPECT_EQ(got[0].from.scope, lo);
            }
            EXPECT_TRUE(received6(elsewhere).empty());
            EXPECT_TRUE(received6(deaf).empty());
        });
    });
}

}  // namespace

// UDP and raw IPv6 sockets in a running stack: UDP's send errors, anonymous ports, IPv4-mapped
// destinations that leave as IPv4, the port unreachable that refuses a connected socket, and a
// jumbo datagram on the wire; raw sockets by protocol (any, one, ICMPv6 with its filter), copies
// for every matching socket when one buffer is full, the checksum a socket asks to be kept,
// the parameter problem for a next header nobody handles (pointing at the byte that named it,
// also behind an extension header in a buffer of its own) and silence for "no next header".
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_if.h"
#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sock6_lab.h"
#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/socket/socket.h"

using namespace socktest;
using namespace sock6;
namespace pk = korvan_test::pkt;

namespace {

const Ip6 kLo = a6("::1");

Bytes shorter_name()
{
    Bytes b = name6("::1", 0);
    b.pop_back();
    return b;
}

// ---- UDP ------------------------------------------------------------------------------------

TEST(Udp6Sockets, SendErrorsAndAnonymousPorts)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock rx(SOCK_DGRAM, 0, user, AF_INET6), s(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(bind6(rx, "::1", 7400), 0);
            EXPECT_EQ(send6(s, {'x'}, name6("::1", 0)), EADDRNOTAVAIL) << "port 0";
            EXPECT_EQ(send6(s, {'x'}), ENOTCONN) << "no destination and no connection";
            Bytes v4name = {16, AF_INET, 0x1c, 0xe8, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(send6(s, {'x'}, v4name), EINVAL) << "a name of the wrong length";
            Bytes wrong = name6("::1", 7400);
            wrong[1] = AF_INET;
            EXPECT_EQ(send6(s, {'x'}, wrong), EAFNOSUPPORT);
            uint64_t sent = udp6stat[UDP6_STAT_OPACKETS];
            ASSERT_EQ(send6(s, {'a'}, name6("::1", 7400)), 0);
            EXPECT_EQ(udp6stat[UDP6_STAT_OPACKETS], sent + 1);
            End l = local6(s);
            EXPECT_NE(l.port, 0) << "an anonymous port";
            EXPECT_EQ(l.addr, a6("::")) << "the local address stays unspecified";
            std::vector<Got> got = received6(rx);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].from.port, l.port);
            EXPECT_EQ(got[0].from.addr, kLo);

            ASSERT_EQ(connect6(s, "::1", 7400), 0);
            EXPECT_EQ(send6(s, {'x'}, name6("::1", 7400)), EISCONN);
            EXPECT_EQ(send6(s, {'b'}), 0);
            EXPECT_EQ(received6(rx).size(), 1u);
        });
    });
}

// A dual-stack socket speaks IPv4 to an IPv4-mapped destination, with a full checksum (which
// IPv4 input checks here); an IPv6-only socket, or one bound to an IPv6 address, may not.
TEST(Udp6Sockets, MappedDestinationsLeaveAsIpv4)
{
    scenario({}, [] {
        in_stack([] {
            udp_do_loopback_cksum = 1;
            Client user(1000);
            Sock four(SOCK_DGRAM, 0, user);
            ASSERT_EQ(four.bind(ip("127.0.0.1"), 7401), 0);
            Sock dual(SOCK_DGRAM, 0, user, AF_INET6), only(SOCK_DGRAM, 0, user, AF_INET6),
                bound6(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(dual.setopt(IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
            ASSERT_EQ(bound6.setopt(IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
            ASSERT_EQ(bind6(bound6, "::1", 0), 0);
            uint64_t badsum = udpstat[UDP_STAT_BADSUM], sent4 = udpstat[UDP_STAT_OPACKETS];
            ASSERT_EQ(send6(dual, {'m', '4'}, name6("::ffff:127.0.0.1", 7401)), 0);
            EXPECT_EQ(udpstat[UDP_STAT_OPACKETS], sent4 + 1) << "counted as IPv4 output";
            std::vector<Datagram> got = received(four);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, (Bytes{'m', '4'}));
            EXPECT_EQ(got[0].src, ip("127.0.0.1"));
            EXPECT_EQ(got[0].sport, local6(dual).port);
            EXPECT_EQ(udpstat[UDP_STAT_BADSUM], badsum) << "the checksum is right";
            EXPECT_EQ(send6(only, {'x'}, name6("::ffff:127.0.0.1", 7401)), EINVAL);
            EXPECT_EQ(send6(bound6, {'x'}, name6("::ffff:127.0.0.1", 7401)), EINVAL);
            EXPECT_EQ(send6(dual, Bytes(70000, 'j'), name6("::ffff:127.0.0.1", 7401)), EMSGSIZE);
            // The answer comes back to the dual-stack socket from the mapped address.
            ASSERT_EQ(four.send_to({'r'}, ip("127.0.0.1"), local6(dual).port), 0);
            std::vector<Got> back = received6(dual);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].from.addr, a6("::ffff:127.0.0.1"));
            EXPECT_EQ(back[0].from.port, 7401);
            udp_do_loopback_cksum = 0;
        });
    });
}

// A datagram to a closed port is answered with port unreachable, which becomes the error of a
// connected socket; a flood of them is answered at the configured rate only.
TEST(Udp6Sockets, PortUnreachableRefusesAConnectedSocket)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000);
            Sock s(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(connect6(s, "::1", 7402), 0);
            ASSERT_EQ(send6(s, {'?'}), 0);
            EXPECT_EQ(s.take_error(), ECONNREFUSED);
            EXPECT_EQ(s.take_error(), 0);
            // Unconnected sockets hear nothing of it.
            Sock u(SOCK_DGRAM, 0, user, AF_INET6);
            ASSERT_EQ(send6(u, {'?'}, name6("::1", 7402)), 0);
            EXPECT_EQ(u.take_error(), 0);

            uint64_t errors = icmp6stat[ICMP6_STAT_OUTHIST + ICMP6_DST_UNREACH],
                     toofreq = icmp6stat[ICMP6_STAT_TOOFREQ], noport = udp6stat[UDP6_STAT_NOPORT];
            int limit = icmp6errppslim;
            icmp6errppslim = 10;
            for (int i = 0; i < 200; ++i) {
                Pkt6 p{a6("2001:db8::7"), kLo};
                p.payload = udp6(p.src, 9, kLo, uint16_t(7500 + i), {'f'});
                inject6(loopback(), p.build());
            }
            EXPECT_EQ(udp6stat[UDP6_STAT_NOPORT] - noport, 200u) << "every one counted";
            uint64_t answered = icmp6stat[ICMP6_STAT_OUTHIST + ICMP6_DST_UNREACH] - errors;
            EXPECT_LE(answered, 30u) << "the errors are rate-limited";
            EXPECT_GE(icmp6stat[ICMP6_STAT_TOOFREQ] - toofreq, 170u);
            icmp6errppslim = limit;
        });
    });
}

// A datagram longer than a payload length can say leaves with UDP length 0 behind a jumbo
// payload option, on a link that carries it whole.
TEST(Udp6Sockets, AJumboDatagramOnTheWire)
{
    inet_test::run([] {
        korvan_test::fake_if *f = ip6_test::bring_up();
        stack_test::in_stack([&] {
            f->ifp()->if_mtu = 80000;
            Client root(0);
            Sock s(SOCK_DGRAM, 0, root, AF_INET6);
            ASSERT_EQ(setopt6(s, SOL_SOCKET, SO_SNDBUF, int_bytes(100000)), 0);
            EXPECT_EQ(send6(s, Bytes(70000, 'j'), name6("2001:db8::2", 7403)), 0);
        });
        std::vector<ip6_test::Bytes> sent = ip6_test::wait_sent_others(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        const ip6_test::Bytes &fr = sent[0];
        ASSERT_GE(fr.size(), 14u + 40 + 8 + 8);
        EXPECT_EQ(get_be16(fr.data(), 14 + 4), 0) << "no payload length";
        EXPECT_EQ(fr[14 + 6], 0) << "a hop-by-hop header first";
        EXPECT_EQ(fr[14 + 40], 17) << "then UDP";
        EXPECT_EQ(fr[14 + 40 + 2], 0xc2) << "the jumbo payload option";
        EXPECT_EQ(get_be32(fr.data(), 14 + 40 + 4), 8u + 8 + 70000);
        EXPECT_EQ(get_be16(fr.data(), 14 + 48 + 4), 0) << "UDP length 0";
        EXPECT_EQ(fr.size(), 14u + 40 + 8 + 8 + 70000);
    });
}

// ---- Raw sockets --------------------------------------------------------------------------------

Bytes packet(uint8_t nxt, const Bytes &payload, const Ip6 &src = kLo)
{
    Pkt6 p{src, kLo};
    p.nxt = nxt;
    p.payload = payload;
    return p.build();
}

// An ICMPv6 error that reached a raw ICMPv6 socket: type, code and the pointer or MTU word.
struct Icmp6Seen {
    int type = -1, code = -1;
    uint32_t word = 0;
};
std::vector<Icmp6Seen> icmp6_seen(Sock &s)
{
    std::vector<Icmp6Seen> out;
    for (const Got &g : received6(s))
        if (g.data.size() >= 8)
            out.push_back({g.data[0], g.data[1], get_be32(g.data.data(), 4)});
    return out;
}

TEST(Raw6Sockets, ByProtocol)
{
    scenario({}, [] {
        in_stack([] {
            Client user(1000), root(0);
            Sock denied(SOCK_RAW, 89, user, AF_INET6);
            EXPECT_NE(denied.error, 0) << "raw sockets are root's";
            Sock any(SOCK_RAW, 0, root, AF_INET6), ospf(SOCK_RAW, 89, root, AF_INET6),
                other(SOCK_RAW, 253, root, AF_INET6);
            ASSERT_EQ(any.error, 0);
            uint64_t in = rip6stat[RIP6_STAT_IPACKETS];
            inject6(loopback(), packet(89, {'o', 's', 'p', 'f'}));
            inject6(loopback(), packet(253, {'x'}));
            EXPECT_EQ(rip6stat[RIP6_STAT_IPACKETS] - in, 2u);
            std::vector<Got> a = received6(any), o = received6(ospf), t = received6(other);
            ASSERT_EQ(a.size(), 2u) << "protocol 0 takes every protocol";
            ASSERT_EQ(o.size(), 1u);
            EXPECT_EQ(o[0].data, (Bytes{'o', 's', 'p', 'f'})) << "the payload without the IPv6 header";
            EXPECT_EQ(o[0].from.addr, kLo);
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(t[0].data, Bytes{'x'});

            // Bound and connected raw sockets take only their ends' packets.
            Sock bound(SOCK_RAW, 89, root, AF_INET6), conn(SOCK_RAW, 89, root, AF_INET6);
            ASSERT_EQ(bind6(bound, "::1", 0), 0);
            ASSERT_EQ(connect6(conn, "2001:db8::9", 0), EHOSTUNREACH) << "no route there";
            ASSERT_EQ(connect6(conn, "::1", 0), 0);
            inject6(loopback(), packet(89, {'1'}, a6("::1")));
            EXPECT_EQ(received6(bound).size(), 1u);
            EXPECT_EQ(received6(conn).size(), 1u);
            EXPECT_EQ(bind6(bound, "::ffff:127.0.0.1", 0), EADDRNOTAVAIL) << "no mapped addresses";
            EXPECT_EQ(bind6(bound, "2001:db8::9", 0), EADDRNOTAVAIL);
            received6(any);
            received6(ospf);
        });
    });
}

TEST(Raw6Sockets, EveryMatchingSocketGetsACopy)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock full(SOCK_RAW, 253, root, AF_INET6), roomy(SOCK_RAW, 253, root, AF_INET6);
            full.so->so_rcv.sb_hiwat = 64;  // room for no packet and its name
            uint64_t fullsock = rip6stat[RIP6_STAT_FULLSOCK];
            inject6(loopback(), packet(253, Bytes(100, 'p')));
            EXPECT_EQ(rip6stat[RIP6_STAT_FULLSOCK] - fullsock, 1u) << "socket buffer full, once";
            EXPECT_TRUE(received6(full).empty());
            std::vector<Got> got = received6(roomy);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, Bytes(100, 'p'));
        });
    });
}

// A socket that keeps a checksum at an offset: sends fill it, received ones must be right.
TEST(Raw6Sockets, TheChecksumAtTheSocketsOffset)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock s(SOCK_RAW, 253, root, AF_INET6), rx(SOCK_RAW, 253, root, AF_INET6);
            for (Sock *x : {&s, &rx})
                ASSERT_EQ(x->setopt(IPPROTO_IPV6, IPV6_CHECKSUM, 2), 0);
            EXPECT_EQ(send6(s, {1, 2, 3}, name6("::1", 0)), EINVAL) << "no room for the checksum";
            ASSERT_EQ(send6(s, {1, 2, 0, 0, 5}, name6("::1", 0)), 0);
            std::vector<Got> got = received6(rx);
            ASSERT_EQ(got.size(), 1u) << "the receiver checked the checksum the sender filled";
            ASSERT_EQ(got[0].data.size(), 5u);
            EXPECT_EQ(sum6(kLo, kLo, 253, got[0].data), 0);
            received6(s);
            uint64_t bad = rip6stat[RIP6_STAT_BADSUM];
            inject6(loopback(), packet(253, {1, 2, 0xde, 0xad, 5}));
            EXPECT_TRUE(received6(rx).empty()) << "a wrong checksum";
            EXPECT_EQ(rip6stat[RIP6_STAT_BADSUM] - bad, 2u) << "both sockets checked it";
        });
    });
}

// ICMPv6 through raw sockets: an echo request answered by the stack, the filter that keeps a
// type from one socket but not from another.
TEST(Raw6Sockets, IcmpWithItsFilter)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock ping(SOCK_RAW, IPPROTO_ICMPV6, root, AF_INET6), blind(SOCK_RAW, IPPROTO_ICMPV6, root, AF_INET6);
            Bytes filter(32, 0xff);
            filter[129 >> 3] = uint8_t(~(1u << (129 & 7)));
            ASSERT_EQ(setopt6(blind, IPPROTO_ICMPV6, ICMP6_FILTER, filter), 0);
            Bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
            ASSERT_EQ(send6(ping, echo, name6("::1", 0)), 0);
            std::vector<Icmp6Seen> a = icmp6_seen(ping), b = icmp6_seen(blind);
            ASSERT_EQ(a.size(), 2u) << "the request and the reply";
            EXPECT_EQ(a[0].type, 128);
            EXPECT_EQ(a[1].type, 129);
            EXPECT_EQ(a[1].word, 0x12340001u);
            ASSERT_EQ(b.size(), 1u) << "the filter keeps the reply out";
            EXPECT_EQ(b[0].type, 128);
        });
    });
}

// A next header nobody handles gets a parameter problem pointing at the byte that named it,
// behind an extension header in a buffer of its own too; "no next header" gets nothing.
TEST(Raw6Sockets, NextHeadersNobodyHandles)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            Sock icmp(SOCK_RAW, IPPROTO_ICMPV6, root, AF_INET6);
            Bytes filter(32, 0);
            filter[0] = 1 << ICMP6_PARAM_PROB;
            ASSERT_EQ(setopt6(icmp, IPPROTO_ICMPV6, ICMP6_FILTER, filter), 0);
            const Ip6 far = kLo;  // the errors come back over lo0
            uint64_t nosock = rip6stat[RIP6_STAT_NOSOCK];
            inject6(loopback(), packet(252, {'?', '?', '?', '?', '?', '?', '?', '?'}, far));
            std::vector<Icmp6Seen> e = icmp6_seen(icmp);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0].type, ICMP6_PARAM_PROB);
            EXPECT_EQ(e[0].code, ICMP6_PARAMPROB_NEXTHEADER);
            EXPECT_EQ(e[0].word, 6u) << "the fixed header's next-header byte";
            // Behind destination options that sit in a buffer of their own.
            Bytes dst = {251, 0, 1, 4, 0, 0, 0, 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
            inject6(loopback(), packet(60, dst, far), 0, 40);
            e = icmp6_seen(icmp);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0].word, 40u) << "the destination options' next-header byte";
            inject6(loopback(), packet(59, {'n', 'o', 'n', 'e'}, far));
            EXPECT_TRUE(icmp6_seen(icmp).empty()) << "no next header: silence";
            EXPECT_EQ(rip6stat[RIP6_STAT_NOSOCK] - nosock, 3u);
        });
    });
}

TEST(Raw6Sockets, BindsAndSends)
{
    scenario({}, [] {
        in_stack([] {
            Client root(0);
            ASSERT_EQ(ip6_test::add_address(loopback(), ip6_test::a6("2001:db8:fe::1"), 64), 0);
            struct in6_addr a;
            std::memcpy(a.s6_addr, a6("2001:db8:fe::1").data(), 16);
            in6ifa_ifpwithaddr(loopback(), &a)->ia6_flags |= IN6_IFF_DEPRECATED;
            Sock s(SOCK_RAW, 253, root, AF_INET6);
            EXPECT_EQ(bind6(s, "2001:db8:fe::1", 0), EADDRNOTAVAIL) << "a deprecated address";
            EXPECT_EQ(send6(s, {'x'}), ENOTCONN);
            EXPECT_EQ(send6(s, {'x'}, shorter_name()), EINVAL);
            ASSERT_EQ(connect6(s, "::1", 0), 0);
            EXPECT_EQ(send6(s, {'x'}, name6("::1", 0)), EISCONN);
            uint64_t out = rip6stat[RIP6_STAT_OPACKETS];
            EXPECT_EQ(send6(s, {'y'}), 0);
            EXPECT_EQ(rip6stat[RIP6_STAT_OPACKETS] - out, 1u);
            std::vector<Got> got = received6(s);
            ASSERT_EQ(got.size(), 1u) << "its own packet, from its connection";
            EXPECT_EQ(got[0].data, Bytes{'y'});
        });
    });
}

}  // namespace

// gif interfaces over IPv6 in a running stack with the fake interface: IPv4 and IPv6 carried
// under one outer IPv6 header (next header 4 or 41, hop limit gifhlim, the traffic class by
// the ECN rule with and without link1, a congestion mark carried in), tunnel packets
// fragmented at the 1280-byte minimum, the checks of received tunnel packets (the address
// pair, the ingress filter and link2), the encapsulation table's choice among several
// tunnels, a tunnel routed into itself or without a route refused, the cached outer route
// looked up again at or past its time and dropped on a packet-too-big message about the
// tunnel's packets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_gif.h"
#include "sys/netinet/in_gif.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_gif.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/route/route.h"
#include "sys/route/rtsock_wire.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;
using Addr = inet_test::Addr;

namespace {

constexpr Addr kInnerOurs = {198, 51, 100, 2}, kInnerPeer = {198, 51, 100, 1};
const Ip6 kThird = a6("2001:db8::3");
const Ip6 kFarAway = a6("2001:db8:99::9");

struct sockaddr_in6 sin6(const Ip6 &a)
{
    struct sockaddr_in6 s;
    std::memset(&s, 0, sizeof s);
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    std::memcpy(s.sin6_addr.s6_addr, a.data(), 16);
    return s;
}

// Stack context: gifN's tunnel from src to dst (0 or the errno).
int set_tunnel(struct ifnet *gif, const Ip6 &src, const Ip6 &dst)
{
    struct sockaddr_in6 s = sin6(src), d = sin6(dst);
    return gif_set_tunnel(gif, reinterpret_cast<struct sockaddr *>(&s), reinterpret_cast<struct sockaddr *>(&d));
}

struct ifnet *make_gif(const char *name)
{
    struct ifnet *ifp = nullptr;
    in_stack([&] {
        ASSERT_EQ(if_clone_create(name), 0);
        ifp = ifunit(name);
    });
    return ifp;
}

struct gif_softc *softc(struct ifnet *gif)
{
    return static_cast<struct gif_softc *>(gif->if_softc);
}

// fake0 (2001:db8::1/64, the peer 2001:db8::2 resolved) and gif0 from 2001:db8::1 to
// 2001:db8::2 with the IPv4 point-to-point inner pair 198.51.100.2 -> 198.51.100.1.
struct Rig {
    korvan_test::fake_if *f = nullptr;
    struct ifnet *gif = nullptr;
    Rig()
    {
        f = bring_up();
        gif = make_gif("gif0");
        in_stack([&] {
            EXPECT_EQ(set_tunnel(gif, kOurAddr, kPeerAddr), 0);
            EXPECT_EQ(inet_test::add_address(gif, kInnerOurs, 32, {0, 0, 0, 0}, kInnerPeer), 0);
        });
    }
};

// An outer IPv6 tunnel packet to us carrying `inner` (next header 4 or 41), in a frame to dst.
Bytes tunnelled(const Bytes &inner, uint8_t nxt, const Ip6 &src = kPeerAddr, const Mac &dst = kOurMac,
                uint8_t tclass = 0)
{
    Hdr h;
    h.src = src;
    h.dst = kOurAddr;
    h.nxt = nxt;
    Bytes p = ip6(h, inner);
    put_be32(p.data(), 0, 6u << 28 | static_cast<uint32_t>(tclass) << 20);
    return frame(dst, kPeerMac, p);
}

Bytes inner_echo4(uint16_t id, uint8_t tos = 0)
{
    inet_test::Ip h;
    h.src = kInnerPeer;
    h.dst = kInnerOurs;
    h.tos = tos;
    return inet_test::ipv4(h, inet_test::echo_request(id, 1, 32));
}

// An inner IPv6 packet of `len` bytes of payload with no next header (59), traffic class tc.
Bytes inner6(size_t len, uint8_t tc = 0, const Ip6 &src = a6("2001:db8:77::1"), const Ip6 &dst = a6("2001:db8:77::2"))
{
    Hdr h;
    h.src = src;
    h.dst = dst;
    h.nxt = 59;
    Bytes p = ip6(h, Bytes(len, 0x5a));
    put_be32(p.data(), 0, 6u << 28 | static_cast<uint32_t>(tc) << 20);
    return p;
}

// Sends a whole inner packet into the tunnel as the family's output would (gif's output).
int send_inner(struct ifnet *gif, const Bytes &pkt, int af)
{
    int e = 0;
    in_stack([&] {
        struct mbuf *m = m_devget(const_cast<char *>(reinterpret_cast<const char *>(pkt.data())),
                                  static_cast<int>(pkt.size()), 0, nullptr, nullptr);
        uint8_t dst[28] = {16, static_cast<uint8_t>(af)};
        e = gif->if_output(gif, m, reinterpret_cast<struct sockaddr *>(dst), nullptr);
    });
    return e;
}

// The sent frames that are tunnel packets of ours with next header nxt (the interface's own
// IPv6 through the tunnel, neighbour discovery and listener messages inside, left out).
std::vector<Bytes> tunnel_frames(const std::vector<Bytes> &frames, uint8_t nxt)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames)
        if (f.size() >= 14 + 40 + 40 && get_be16(f.data(), 12) == 0x86dd && f[14 + 6] == nxt &&
            !(nxt == 41 && (f[14 + 40 + 6] == 58 || f[14 + 40 + 6] == 0)))
            out.push_back(f);
    return out;
}

std::vector<Bytes> wait_tunnel(korvan_test::fake_if *f, uint8_t nxt, size_t n)
{
    std::vector<Bytes> got;
    for (int i = 0; i < 50 && got.size() < n; i++) {
        std::vector<Bytes> more = tunnel_frames(settle_sent(f, 100), nxt);
        got.insert(got.end(), more.begin(), more.end());
    }
    return got;
}

uint64_t nogif()
{
    return ip6stat_of(IP6_STAT_NOGIF);
}

TEST(Gif6, CarriesBothFamiliesUnderAnOuterIpv6Header)
{
    run([] {
        Rig r;
        struct Row {
            const char *what;
            bool link1;
            uint8_t inner_tc, outer_tc;
        };
        // Without link1 the inner traffic class goes out whole; with it the ECN bits stay out of
        // the outer header.
        const std::vector<Row> rows = {{"ECN not cared for", false, 0xb9, 0xb9}, {"ECN allowed", true, 0xb9, 0xb8}};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            in_stack([&] {
                if (row.link1)
                    r.gif->if_flags |= IFF_LINK1;
                else
                    r.gif->if_flags &= ~IFF_LINK1;
            });
            settle_sent(r.f, 50);
            ASSERT_EQ(send_inner(r.gif, inner6(100, row.inner_tc), AF_INET6), 0);
            std::vector<Bytes> sent = wait_tunnel(r.f, 41, 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).type(0x86dd) /
                                               pk::ipv6()
                                                   .src(kOurAddr)
                                                   .dst(kPeerAddr)
                                                   .next_header(41)
                                                   .hop_limit(30)
                                                   .traffic_class(row.outer_tc)
                                                   .flow_label(0)
                                                   .payload_length(140) /
                                               pk::ipv6().traffic_class(row.inner_tc).next_header(59)));
        }
        in_stack([&] { r.gif->if_flags &= ~IFF_LINK1; });
        // IPv4 inside: an echo request through the tunnel is answered through it, protocol 4.
        settle_sent(r.f, 50);
        uint64_t v4_before = inet_test::ipstat_of(IP_STAT_TOTAL);
        inject(r.f, tunnelled(inner_echo4(0x61, 0x10), 4));
        std::vector<Bytes> sent = wait_tunnel(r.f, 4, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) /
                                           pk::ipv6().src(kOurAddr).dst(kPeerAddr).next_header(4).hop_limit(30) /
                                           pk::ipv4().src({198, 51, 100, 2}).dst({198, 51, 100, 1}).protocol(1) /
                                           pk::icmp().type(0).id(0x61).seq(1)));
        EXPECT_EQ(inet_test::ipstat_of(IP_STAT_TOTAL), v4_before + 1);
        // With ECN allowed, a congestion mark on the outer header marks the inner IPv4 header,
        // whose checksum is mended: IPv4 input takes it and answers.
        in_stack([&] { r.gif->if_flags |= IFF_LINK1; });
        uint64_t badsum = inet_test::ipstat_of(IP_STAT_BADSUM);
        inject(r.f, tunnelled(inner_echo4(0x62, 0x02), 4, kPeerAddr, kOurMac, 0x03));
        sent = wait_tunnel(r.f, 4, 1);
        ASSERT_EQ(sent.size(), 1u) << "the marked request is answered";
        EXPECT_TRUE(
            pk::check(sent[0], pk::ether() / pk::ipv6().next_header(4) / pk::ipv4() / pk::icmp().type(0).id(0x62)));
        EXPECT_EQ(inet_test::ipstat_of(IP_STAT_BADSUM), badsum);
        in_stack([&] { r.gif->if_flags &= ~IFF_LINK1; });
        // IPv6 inside, received: onto IPv6 input as received on gif0.
        uint64_t v6_before = ip6stat_of(IP6_STAT_TOTAL), ipackets = in_stack_value([&] { return r.gif->if_ipackets; });
        inject(r.f, tunnelled(inner6(16), 41));
        EXPECT_TRUE(stack_test::eventually([&] { return ip6stat_of(IP6_STAT_TOTAL) >= v6_before + 2; }, 5))
            << "the outer packet and the inner one";
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_ipackets; }), ipackets + 1);
        // The hop limit follows the setting.
        in_stack([] { ip6_gif_hlim = 7; });
        ASSERT_EQ(send_inner(r.gif, inner6(8), AF_INET6), 0);
        sent = wait_tunnel(r.f, 41, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv6().next_header(41).hop_limit(7) / pk::ipv6()));
        in_stack([] { ip6_gif_hlim = 30; });
        EXPECT_EQ(in_stack_value([] { return gif_output_depth; }), 0);
    });
}

TEST(Gif6, TunnelPacketsAreFragmentedAtTheMinimumMtu)
{
    run([] {
        Rig r;
        settle_sent(r.f, 50);
        // fake0's MTU is 1500: a 1340-byte tunnel packet would fit, but tunnels send at 1280.
        const Bytes inner = inner6(1260);
        ASSERT_EQ(send_inner(r.gif, inner, AF_INET6), 0);
        std::vector<Bytes> frags = wait_tunnel(r.f, 44, 2);
        ASSERT_EQ(frags.size(), 2u);
        Bytes joined;
        for (size_t k = 0; k < frags.size(); k++) {
            const Bytes &f = frags[k];
            EXPECT_LE(f.size() - 14, 1280u) << "fragment " << k;
            const uint8_t *fh = f.data() + 14 + 40;
            EXPECT_EQ(fh[0], 41) << "the fragment header names the inner IPv6";
            uint16_t offlg = get_be16(fh, 2);
            EXPECT_EQ((offlg & 1) != 0, k == 0) << "more fragments";
            EXPECT_EQ(static_cast<size_t>(offlg & 0xfff8), joined.size());
            joined.insert(joined.end(), f.begin() + 14 + 48, f.end());
        }
        EXPECT_EQ(joined, inner) << "the inner packet, cut and put together";
    });
}

TEST(Gif6, ReceivedTunnelPacketsAreChecked)
{
    run([] {
        Rig r;
        korvan_test::fake_if *f1 = in_stack_value([&] {
            return inet_test::attach_with_address("fake1", inet_test::kOtherMac, {203, 0, 113, 2}, 24);
        });
        struct Row {
            const char *what;
            Ip6 tunnel_dst;
            bool on_other, link2, accepted;
        };
        // The far end must be routed through the interface its packets come in on, unless link2:
        // kPeerAddr is reached through fake0, kFarAway through nothing.
        const std::vector<Row> rows = {
            {"from the far end on the interface the route to it uses", kPeerAddr, false, false, true},
            {"from the far end on another interface", kPeerAddr, true, false, false},
            {"the same with the ingress filter off (link2)", kPeerAddr, true, true, true},
            {"from a far end with no route", kFarAway, false, false, false},
            {"the same with link2", kFarAway, false, true, true},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            in_stack([&] {
                EXPECT_EQ(set_tunnel(r.gif, kOurAddr, row.tunnel_dst), 0);
                if (row.link2)
                    r.gif->if_flags |= IFF_LINK2;
                else
                    r.gif->if_flags &= ~IFF_LINK2;
            });
            uint64_t dropped = nogif(), ipackets = in_stack_value([&] { return r.gif->if_ipackets; });
            uint64_t v4_before = inet_test::ipstat_of(IP_STAT_TOTAL);
            inject(row.on_other ? f1 : r.f,
                   tunnelled(inner_echo4(0x70), 4, row.tunnel_dst, row.on_other ? inet_test::kOtherMac : kOurMac));
            if (row.accepted) {
                EXPECT_TRUE(
                    stack_test::eventually([&] { return inet_test::ipstat_of(IP_STAT_TOTAL) == v4_before + 1; }, 5));
                EXPECT_EQ(nogif(), dropped);
                EXPECT_EQ(in_stack_value([&] { return r.gif->if_ipackets; }), ipackets + 1);
            } else {
                EXPECT_TRUE(stack_test::eventually([&] { return nogif() == dropped + 1; }, 5))
                    << "counted no gif tunnel";
                EXPECT_EQ(in_stack_value([&] { return r.gif->if_ipackets; }), ipackets);
            }
            settle_sent(r.f, 50);
            f1->take_sent();
        }
        // A gif that is down takes nothing.
        in_stack([&] {
            EXPECT_EQ(set_tunnel(r.gif, kOurAddr, kPeerAddr), 0);
            r.gif->if_flags &= ~(IFF_UP | IFF_LINK2);
        });
        uint64_t dropped = nogif();
        inject(r.f, tunnelled(inner_echo4(0x71), 4));
        EXPECT_TRUE(stack_test::eventually([&] { return nogif() == dropped + 1; }, 5));
        in_stack([&] { korvan_test::fake_if_detach(f1); });
    });
}

TEST(Gif6, TheTableChoosesAmongSeveralTunnels)
{
    run([] {
        Rig r;
        struct ifnet *gif1 = make_gif("gif1");
        struct ifnet *gif2 = make_gif("gif2");
        in_stack([&] {
            EXPECT_EQ(set_tunnel(gif1, kOurAddr, kThird), 0);
            gif1->if_flags |= IFF_UP;
            EXPECT_EQ(set_tunnel(gif2, kOurAddr, kPeerAddr), EADDRNOTAVAIL) << "gif0 has that pair";
        });
        struct Row {
            const Ip6 &from;
            struct ifnet *to;
        };
        const Row rows[] = {{kPeerAddr, r.gif}, {kThird, gif1}, {kPeerAddr, r.gif}};
        for (const Row &row : rows) {
            uint64_t in0 = in_stack_value([&] { return r.gif->if_ipackets; });
            uint64_t in1 = in_stack_value([&] { return gif1->if_ipackets; });
            inject(r.f, tunnelled(inner6(8), 41, row.from));
            struct ifnet *other = row.to == r.gif ? gif1 : r.gif;
            uint64_t other_before = row.to == r.gif ? in1 : in0;
            uint64_t to_before = row.to == r.gif ? in0 : in1;
            EXPECT_TRUE(stack_test::eventually(
                [&] { return in_stack_value([&] { return row.to->if_ipackets; }) == to_before + 1; }, 5))
                << row.to->if_xname;
            EXPECT_EQ(in_stack_value([&] { return other->if_ipackets; }), other_before);
        }
        // With gif1 gone its pair is no tunnel's: raw input has it, not gif.
        in_stack([] { EXPECT_EQ(if_clone_destroy("gif1"), 0); });
        uint64_t dropped = nogif(), in0 = in_stack_value([&] { return r.gif->if_ipackets; });
        inject(r.f, tunnelled(inner6(8), 41, kThird));
        settle_sent(r.f, 200);
        EXPECT_EQ(nogif(), dropped);
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_ipackets; }), in0);
    });
}

// A route through the default router to a far end, for the route-cache cases.
void default_route_via_peer()
{
    struct sockaddr_in6 dst = sin6(Ip6{}), gw = sin6(kPeerAddr), mask = sin6(Ip6{});
    ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&dst), reinterpret_cast<struct sockaddr *>(&gw),
                        reinterpret_cast<struct sockaddr *>(&mask), RTF_GATEWAY | RTF_STATIC, nullptr),
              0);
}

TEST(Gif6, RoutesIntoTheTunnelAndNoRouteAreRefused)
{
    run([] {
        Rig r;
        auto output = [&](int af, const Bytes &inner) {
            return in_stack_value([&] {
                struct mbuf *m = m_devget(const_cast<char *>(reinterpret_cast<const char *>(inner.data())),
                                          static_cast<int>(inner.size()), 0, nullptr, nullptr);
                return in6_gif_output(r.gif, af, m);
            });
        };
        in_stack([&] { EXPECT_EQ(set_tunnel(r.gif, kOurAddr, kFarAway), 0); });
        EXPECT_EQ(output(AF_INET6, inner6(8)), ENETUNREACH) << "no route to the far end";
        // The far end routed into gif0 itself: inside the prefix of gif0's inner address.
        in_stack([&] {
            EXPECT_EQ(ip6_test::add_address(r.gif, a6("2001:db8:77::2"), 64), 0);
            EXPECT_EQ(set_tunnel(r.gif, kOurAddr, a6("2001:db8:77::9")), 0);
        });
        EXPECT_EQ(output(AF_INET6, inner6(8)), ENETUNREACH) << "a route into the tunnel itself";
        EXPECT_EQ(output(AF_INET, inner_echo4(1)), ENETUNREACH);
        EXPECT_EQ(output(99, inner6(8)), EAFNOSUPPORT) << "an inner family gif has no use for";
        EXPECT_TRUE(tunnel_frames(settle_sent(r.f, 100), 41).empty());
        EXPECT_EQ(in_stack_value([] { return gif_output_depth; }), 0);
    });
}

TEST(Gif6, CachedRouteRefreshedAtItsTimeAndDroppedOnPacketTooBig)
{
    run([] {
        Rig r;
        in_stack([&] {
            default_route_via_peer();
            EXPECT_EQ(set_tunnel(r.gif, kOurAddr, kFarAway), 0);
        });
        struct gif_softc *sc = softc(r.gif);
        ASSERT_EQ(send_inner(r.gif, inner6(8), AF_INET6), 0);
        ASSERT_EQ(wait_tunnel(r.f, 41, 1).size(), 1u);
        struct rtentry *first = in_stack_value([&] { return sc->gif_ro.ro_rt; });
        ASSERT_NE(first, nullptr);
        // A host route to the far end appears: the cached route stays until its time, and is
        // looked up again once the time is past (not only when the clock meets it exactly).
        in_stack([&] {
            struct sockaddr_in6 dst = sin6(kFarAway), gw = sin6(kPeerAddr);
            ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&dst),
                                reinterpret_cast<struct sockaddr *>(&gw), nullptr, RTF_GATEWAY | RTF_HOST | RTF_STATIC,
                                nullptr),
                      0);
        });
        ASSERT_EQ(send_inner(r.gif, inner6(8), AF_INET6), 0);
        ASSERT_EQ(wait_tunnel(r.f, 41, 1).size(), 1u);
        EXPECT_EQ(in_stack_value([&] { return sc->gif_ro.ro_rt; }), first);
        in_stack([&] { sc->gif_route_expire = static_cast<int32_t>(TIME.tv_sec) - 3; });
        ASSERT_EQ(send_inner(r.gif, inner6(8), AF_INET6), 0);
        ASSERT_EQ(wait_tunnel(r.f, 41, 1).size(), 1u);
        in_stack([&] {
            ASSERT_NE(sc->gif_ro.ro_rt, nullptr);
            EXPECT_NE(sc->gif_ro.ro_rt->rt_flags & RTF_HOST, 0) << "the host route now";
        });
        // A packet too big from the router about a tunnel packet to the far end: the cached
        // route goes; one about another destination leaves it.
        auto too_big_about = [&](const Ip6 &dst) {
            Hdr q;
            q.src = kOurAddr;
            q.dst = dst;
            q.nxt = 41;
            Bytes quoted = ip6(q, inner6(1240));
            quoted.resize(1232);
            Hdr h;
            h.src = kPeerLL;
            h.dst = kOurAddr;
            h.nxt = 58;
            inject(r.f, to_us(ip6(h, icmp6(kPeerLL, kOurAddr, 2, 0, 1280, quoted))));
            settle_sent(r.f, 200);
        };
        too_big_about(a6("2001:db8:98::8"));
        EXPECT_NE(in_stack_value([&] { return sc->gif_ro.ro_rt; }), nullptr) << "another destination";
        too_big_about(kFarAway);
        EXPECT_EQ(in_stack_value([&] { return sc->gif_ro.ro_rt; }), nullptr) << "the tunnel's far end";
        ASSERT_EQ(send_inner(r.gif, inner6(8), AF_INET6), 0);
        EXPECT_EQ(wait_tunnel(r.f, 41, 1).size(), 1u) << "looked up again";
        EXPECT_NE(in_stack_value([&] { return sc->gif_ro.ro_rt; }), nullptr);
    });
}

}  // namespace

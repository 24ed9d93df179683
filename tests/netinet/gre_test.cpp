// gre interfaces in a running stack with the fake interface: GRE (47) both ways with the outer
// header and GRE header judged byte by byte, the optional words a receiver strips and the bad
// headers it drops and counts, minimal encapsulation (55) both ways with its 8- and 12-byte
// forwarding headers and checksums, what reaches raw sockets, the mode flags and commands, the
// outer route that avoids the tunnel's own host route, and output routed into a tunnel again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <tuple>

#include "inet_env.h"
#include "plat/byteorder.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/gre_wire.h"
#include "sys/netif/if_gre.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"
#include "sys/route/rtsock_wire.h"
#include "sys/socket/socket.h"

using namespace inet_test;
using gre_stats_t = struct gre_stats;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

using gre_counter = uint64_t gre_stats_t::*;

constexpr Addr kInnerOurs = {198, 51, 100, 2}, kInnerPeer = {198, 51, 100, 1};

pk::Ip4 ip(Addr a)
{
    return {a[0], a[1], a[2], a[3]};
}
Bytes ip_frame(const Bytes &pkt)
{
    return ether(kOurMac, kPeerMac, 0x0800, pkt);
}

template <class F>
int as_root(F f)
{
    struct lwp *p0 = stk_ctl.proc0;
    proc0_getprivs(p0);
    int e = f();
    proc0_remprivs(p0);
    return e;
}

struct ifreq req(const char *name)
{
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.ifr_name, name);
    return r;
}

int gre_cmd(struct ifnet *ifp, uint32_t cmd, struct ifreq *r)
{
    return as_root([&] { return ifp->if_ioctl(ifp, cmd, r); });
}

int set_addr(struct ifnet *ifp, uint32_t cmd, Addr a, uint16_t port = 0, uint8_t len = 16)
{
    struct ifreq r = req(ifp->if_xname);
    uint8_t s[8] = {len, AF_INET, uint8_t(port >> 8), uint8_t(port), a[0], a[1], a[2], a[3]};
    std::memcpy(&r.ifr_addr, s, 8);
    return gre_cmd(ifp, cmd, &r);
}

int set_proto(struct ifnet *ifp, int proto)
{
    struct ifreq r = req(ifp->if_xname);
    r.ifr_flags = proto;
    return gre_cmd(ifp, GRESPROTO, &r);
}

// fake0 (192.0.2.2/24, the peer resolved) and gre0 from 192.0.2.2 to 192.0.2.1 with the
// point-to-point inner pair 198.51.100.2 -> 198.51.100.1.
struct Rig {
    fake_if *f = nullptr;
    struct ifnet *gre = nullptr;
    Rig()
    {
        f = in_stack_value([&] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        inject(f, ether(kOurMac, kPeerMac, 0x0806, arp_packet(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr)));
        settle_sent(f, 50);
        in_stack([&] {
            ASSERT_EQ(if_clone_create("gre0"), 0);
            gre = ifunit("gre0");
            EXPECT_EQ(set_addr(gre, GRESADDRS, kOurAddr), 0);
            EXPECT_EQ(set_addr(gre, GRESADDRD, kPeerAddr), 0);
            EXPECT_EQ(add_address(gre, kInnerOurs, 32, {0, 0, 0, 0}, kInnerPeer), 0);
        });
    }
};

Bytes outer(uint8_t proto, const Bytes &payload, Addr src = kPeerAddr, Bytes options = {})
{
    Ip h;
    h.src = src;
    h.dst = kOurAddr;
    h.p = proto;
    h.options = options;
    return ipv4(h, payload);
}

Bytes inner_echo(uint16_t id, Addr src = kInnerPeer, Addr dst = kInnerOurs, uint8_t tos = 0)
{
    Ip h;
    h.src = src;
    h.dst = dst;
    h.tos = tos;
    h.id = id;
    return ipv4(h, echo_request(id, 1, 24));
}

// A GRE header with the optional words its flags ask for; a checksum over header and payload.
Bytes gre(uint16_t flags, uint16_t ptype, const Bytes &payload, bool bad_sum = false)
{
    Bytes g = {uint8_t(flags >> 8), uint8_t(flags), uint8_t(ptype >> 8), uint8_t(ptype)};
    if (flags & (GRE_CP | GRE_RP))
        g.insert(g.end(), 4, 0);
    if (flags & GRE_KP)
        g.insert(g.end(), {0, 0, 0x12, 0x34});
    if (flags & GRE_SP)
        g.insert(g.end(), {0, 0, 0, 7});
    g.insert(g.end(), payload.begin(), payload.end());
    if (flags & GRE_CP) {
        uint16_t sum = in_cksum_buf(g.data(), g.size());
        std::memcpy(&g[4], &sum, 2);
        if (bad_sum)
            g[4] ^= 1;
    }
    return g;
}

// The minimal forwarding header (RFC 2004) for the inner destination and, with S, source.
Bytes mobile(uint8_t proto, Addr dst, const Addr *src, bool bad_sum = false)
{
    Bytes h = {proto, uint8_t(src != nullptr ? 0x80 : 0), 0, 0, dst[0], dst[1], dst[2], dst[3]};
    if (src != nullptr)
        h.insert(h.end(), src->begin(), src->end());
    uint16_t sum = in_cksum_buf(h.data(), h.size());
    std::memcpy(&h[2], &sum, 2);
    if (bad_sum)
        h[2] ^= 0x40;
    return h;
}

size_t ihl_of(const Bytes &frame)
{
    return static_cast<size_t>(frame[14] & 0x0f) * 4;
}

int send_inner(struct ifnet *ifp, const Bytes &pkt, int af = AF_INET)
{
    int e = 0;
    in_stack([&] {
        struct mbuf *m = m_devget(const_cast<char *>(reinterpret_cast<const char *>(pkt.data())),
                                  static_cast<int>(pkt.size()), 0, nullptr, nullptr);
        uint8_t dst[16] = {16, static_cast<uint8_t>(af)};
        e = ifp->if_output(ifp, m, reinterpret_cast<struct sockaddr *>(dst), nullptr);
    });
    return e;
}

TEST(Gre, CarriesIpv4BothWaysOverGre)
{
    run([] {
        Rig r;
        in_stack([&] {
            EXPECT_EQ(r.gre->if_type, IFT_TUNNEL);
            EXPECT_EQ(r.gre->if_mtu, 1476u);
            EXPECT_EQ(r.gre->if_hdrlen, 24);
            EXPECT_EQ(r.gre->if_flags & (IFF_POINTOPOINT | IFF_MULTICAST | IFF_LINK0 | IFF_LINK2 | IFF_RUNNING),
                      IFF_POINTOPOINT | IFF_MULTICAST | IFF_LINK0 | IFF_RUNNING);
        });
        inject(r.f, ip_frame(outer(47, gre(0, 0x0800, inner_echo(0x31, kInnerPeer, kInnerOurs, 0xb8)))));
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        pk::Ipv4Fields o{};
        EXPECT_TRUE(pk::check(
            sent[0], pk::ether().dst(kPeerMac) /
                         pk::ipv4().src(ip(kOurAddr)).dst(ip(kPeerAddr)).protocol(47).ttl(30).tos(0xb8).into(&o)));
        size_t g = 14 + ihl_of(sent[0]);
        EXPECT_EQ(get_be16(sent[0].data(), g), 0) << "no checksum, key, sequence or routing";
        EXPECT_EQ(get_be16(sent[0].data(), g + 2), 0x0800);
        Bytes inner(sent[0].begin() + static_cast<long>(g + 4), sent[0].end());
        EXPECT_TRUE(pk::check(inner, pk::ipv4().src(ip(kInnerOurs)).dst(ip(kInnerPeer)).tos(0xb8) /
                                         pk::icmp().type(0).id(0x31)));
        EXPECT_EQ(o.total_length, 20 + 4 + 20 + 8 + 24);
        in_stack([&] {
            EXPECT_EQ(r.gre->if_ipackets, 1u);
            EXPECT_EQ(r.gre->if_opackets, 1u);
            EXPECT_EQ(r.gre->if_obytes, 24u + 20 + 8 + 24);
        });
        // IPv6 leaves with its protocol type and TOS 0; another family is refused.
        Bytes v6(40 + 8, 0);
        v6[0] = 0x60;
        v6[5] = 8;
        v6[6] = 59;
        EXPECT_EQ(send_inner(r.gre, v6, AF_INET6), 0);
        sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().protocol(47).tos(0)));
        EXPECT_EQ(get_be16(sent[0].data(), 14 + 20 + 2), 0x86dd);
        EXPECT_EQ(send_inner(r.gre, v6, 7), EAFNOSUPPORT);
    });
}

TEST(Gre, ReceiversStripOptionalWordsAndDropBadHeaders)
{
    run([] {
        Rig r;
        struct {
            const char *what;
            uint16_t flags;
            bool bad_sum;
            int cut;  // bytes taken off the end of the GRE packet
            bool answered;
            gre_counter counter;
        } const cases[] = {
            {"no optional words", 0, false, 0, true, nullptr},
            {"a key", GRE_KP, false, 0, true, nullptr},
            {"a sequence number", GRE_SP, false, 0, true, nullptr},
            {"checksum, key and sequence", GRE_CP | GRE_KP | GRE_SP, false, 0, true, nullptr},
            {"a checksum that does not hold", GRE_CP, true, 0, false, &gre_stats_t::gs_cksum},
            {"version 1", 0x0001, false, 0, false, &gre_stats_t::gs_version},
            {"version 7 with a key", GRE_KP | 0x0007, false, 0, false, &gre_stats_t::gs_version},
            {"strict source route", GRE_SSR, false, 0, false, &gre_stats_t::gs_version},
            {"a recursion count", 0x0300, false, 0, false, &gre_stats_t::gs_version},
            {"reserved flags", 0x0040, false, 0, false, &gre_stats_t::gs_version},
        };
        uint16_t id = 1;
        for (const auto &c : cases) {
            struct gre_stats before = in_stack_value([] { return gre_stats; });
            uint64_t ierrors = in_stack_value([&] { return r.gre->if_ierrors; });
            Bytes g = gre(c.flags, 0x0800, inner_echo(id), c.bad_sum);
            g.resize(g.size() - static_cast<size_t>(c.cut));
            inject(r.f, ip_frame(outer(47, g)));
            auto sent = c.answered ? wait_sent(r.f, 1, 5) : settle_sent(r.f);
            ASSERT_EQ(sent.size(), c.answered ? 1u : 0u) << c.what;
            if (c.answered) {
                Bytes inner(sent[0].begin() + 14 + 24, sent[0].end());
                EXPECT_TRUE(pk::check(inner, pk::ipv4() / pk::icmp().type(0).id(id))) << c.what;
            }
            struct gre_stats after = in_stack_value([] { return gre_stats; });
            if (c.counter != nullptr) {
                EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.what;
                EXPECT_EQ(in_stack_value([&] { return r.gre->if_ierrors; }), ierrors + 1) << c.what;
            }
            id++;
        }
        // Shorter than its flags say: a key announced, the packet ends within the header.
        struct gre_stats before = in_stack_value([] { return gre_stats; });
        inject(r.f, ip_frame(outer(47, {0x20, 0x00, 0x08, 0x00, 0x00, 0x00})));
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(in_stack_value([] { return gre_stats.gs_short; }), before.gs_short + 1);
        // A protocol type we do not carry is not ours to drop: it goes on to raw input.
        inject(r.f, ip_frame(outer(47, gre(0, 0x6558, Bytes(20, 0)))));
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(in_stack_value([] { return gre_stats.gs_ethertype; }), before.gs_ethertype + 1);
        // The GRE header is read after options of the outer header.
        inject(r.f, ip_frame(outer(47, gre(GRE_KP, 0x0800, inner_echo(99)), kPeerAddr,
                                   {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP})));
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u) << "outer options";
    });
}

// A raw socket of a protocol, made as the superuser, and what it has received.
struct RawSocket {
    struct socket *so = nullptr;
    explicit RawSocket(int proto)
    {
        in_stack(
            [&] { EXPECT_EQ(as_root([&] { return socreate(AF_INET, &so, SOCK_RAW, proto, stk_ctl.proc0); }), 0); });
    }
    ~RawSocket()
    {
        in_stack([&] {
            if (so != nullptr)
                soclose(so);
        });
    }
    size_t queued()
    {
        return in_stack_value([&] { return static_cast<size_t>(so->so_rcv.sb_cc); });
    }
};

TEST(Gre, WhatNoTunnelTakesReachesRawSockets)
{
    run([] {
        Rig r;
        RawSocket raw47(47), raw55(55), raw4(4);
        struct {
            const char *what;
            Bytes packet;
            RawSocket *raw;
            bool reaches;
        } cases[] = {
            {"GRE of a configured pair", outer(47, gre(0, 0x0800, inner_echo(1))), &raw47, false},
            {"GRE with the routing bit", outer(47, gre(GRE_RP, 0x0800, inner_echo(2))), &raw47, true},
            {"GRE from a pair no interface has", outer(47, gre(0, 0x0800, inner_echo(3)), {192, 0, 2, 9}), &raw47,
             true},
            {"IP in IP that no tunnel claims", outer(4, inner_echo(4)), &raw4, true},
            {"minimal encapsulation to a GRE-mode interface", outer(55, mobile(1, kInnerOurs, nullptr)), &raw55, false},
        };
        for (auto &c : cases) {
            size_t before = c.raw->queued();
            inject(r.f, ip_frame(c.packet));
            settle_sent(r.f);
            EXPECT_EQ(c.raw->queued() > before, c.reaches) << c.what;
        }
        // The interface down: its pair's GRE goes to raw sockets too.
        in_stack([&] { r.gre->if_flags &= ~IFF_UP; });
        size_t before = raw47.queued();
        inject(r.f, ip_frame(outer(47, gre(0, 0x0800, inner_echo(5)))));
        settle_sent(r.f);
        EXPECT_GT(raw47.queued(), before) << "a down interface claims nothing";
    });
}

TEST(Gre, MinimalEncapsulationBothWays)
{
    run([] {
        Rig r;
        in_stack([&] {
            ASSERT_EQ(set_proto(r.gre, IPPROTO_MOBILE), 0);
            EXPECT_EQ(r.gre->if_flags & (IFF_LINK0 | IFF_LINK2), 0);
            EXPECT_NE(r.gre->if_flags & IFF_RUNNING, 0);
        });
        // From our own address: 8 bytes; forwarded (another source): 12 bytes and the S bit.
        struct {
            Addr src;
            size_t size;
        } const outs[] = {{kOurAddr, 8}, {{203, 0, 113, 7}, 12}};
        for (const auto &c : outs) {
            Bytes pkt = inner_echo(7, c.src, {198, 51, 100, 77});
            ASSERT_EQ(send_inner(r.gre, pkt), 0);
            auto sent = wait_sent(r.f, 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(
                pk::check(sent[0], pk::ether() / pk::ipv4()
                                                     .protocol(55)
                                                     .src(ip(kOurAddr))
                                                     .dst(ip(kPeerAddr))
                                                     .total_length(static_cast<uint16_t>(pkt.size() + c.size))));
            const uint8_t *mob = sent[0].data() + 14 + 20;
            EXPECT_EQ(mob[0], 1) << "the tunnelled packet's protocol";
            EXPECT_EQ(mob[1], c.size == 12 ? 0x80 : 0x00);
            EXPECT_EQ(pk::internet_checksum({mob, c.size}), 0) << "the forwarding header's checksum holds";
            EXPECT_EQ(Bytes(mob + 4, mob + 8), (Bytes{198, 51, 100, 77}));
            if (c.size == 12) {
                EXPECT_EQ(Bytes(mob + 8, mob + 12), Bytes(c.src.begin(), c.src.end()));
            }
            Bytes payload(sent[0].begin() + 14 + 20 + static_cast<long>(c.size), sent[0].end());
            EXPECT_EQ(payload, Bytes(pkt.begin() + 20, pkt.end()));
        }
        // Options or fragments have no place in the forwarding header: refused, counted.
        Ip h;
        h.src = kInnerOurs;
        h.dst = kInnerPeer;
        h.options = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP};
        int drops = in_stack_value([&] { return r.gre->if_snd.ifq_drops; });
        EXPECT_EQ(send_inner(r.gre, ipv4(h, echo_request(1, 1, 8))), EINVAL);
        h.options = {};
        h.off = 0x2000;
        EXPECT_EQ(send_inner(r.gre, ipv4(h, echo_request(1, 1, 8))), EINVAL);
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(in_stack_value([&] { return r.gre->if_snd.ifq_drops; }), drops + 2);

        // Input: the packet comes back whole, 8 or 12 bytes shorter, its header checksum right,
        // and is answered; a bad forwarding-header checksum is dropped.
        in_stack([&] {
            struct sockaddr_in dst, gw, mask;
            sockaddr_in_init(&dst, 0, 0);
            sockaddr_in_init(&gw, hton32(0xc0000201), 0);
            sockaddr_in_init(&mask, 0, 0);
            ASSERT_EQ(
                rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), RTF_GATEWAY | RTF_STATIC, nullptr), 0);
        });
        Addr far = {203, 0, 113, 7};
        struct {
            const char *what;
            const Addr *src;
            bool bad;
            Addr reply_to;
        } const ins[] = {{"8 bytes", nullptr, false, kPeerAddr},
                         {"12 bytes: the original source replaces the outer one", &far, false, far},
                         {"a bad checksum", nullptr, true, kPeerAddr}};
        uint16_t id = 40;
        for (const auto &c : ins) {
            Bytes echo = echo_request(id, 1, 16);
            Bytes pkt = outer(55,
                              [&] {
                                  Bytes b = mobile(1, kInnerOurs, c.src, c.bad);
                                  b.insert(b.end(), echo.begin(), echo.end());
                                  return b;
                              }(),
                              kPeerAddr, {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL});
            uint64_t cksum = in_stack_value([] { return gre_stats.gs_cksum; });
            inject(r.f, ip_frame(pkt));
            auto sent = c.bad ? settle_sent(r.f) : wait_sent(r.f, 1, 5);
            if (c.bad) {
                EXPECT_TRUE(sent.empty()) << c.what;
                EXPECT_EQ(in_stack_value([] { return gre_stats.gs_cksum; }), cksum + 1);
                continue;
            }
            // The answer is plain IPv4 from the address asked (gre0's), straight to the source.
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_TRUE(pk::check(sent[0],
                                  pk::ether() / pk::ipv4().protocol(1).dst(ip(c.reply_to)) / pk::icmp().type(0).id(id)))
                << c.what;
            id++;
        }
        EXPECT_EQ(in_stack_value([&] { return r.gre->if_ipackets; }), 3u);
    });
}

TEST(Gre, ModesCommandsAndRoutes)
{
    run([] {
        Rig r;
        in_stack([&] {
            struct ifnet *g = r.gre;
            struct ifreq q = req("gre0");
            // An unsupported protocol is refused and changes nothing.
            EXPECT_EQ(set_proto(g, 99), EPROTONOSUPPORT);
            ASSERT_EQ(gre_cmd(g, GREGPROTO, &q), 0);
            EXPECT_EQ(q.ifr_flags, IPPROTO_GRE);
            EXPECT_NE(g->if_flags & IFF_LINK0, 0);
            // The mode by flags: link0 alone GRE, neither minimal, both UDP, link2 alone nothing.
            struct {
                int flags, proto;
            } const modes[] = {{0, IPPROTO_MOBILE},
                               {IFF_LINK0, IPPROTO_GRE},
                               {IFF_LINK2, IPPROTO_GRE},
                               {IFF_LINK0 | IFF_LINK2, IPPROTO_UDP},
                               {IFF_LINK0, IPPROTO_GRE}};
            for (const auto &c : modes) {
                q.ifr_flags = (g->if_flags & ~(IFF_LINK0 | IFF_LINK2)) | c.flags;
                EXPECT_EQ(as_root([&] { return ifioctl(nullptr, SIOCSIFFLAGS, &q, stk_ctl.proc0); }), 0);
                ASSERT_EQ(gre_cmd(g, GREGPROTO, &q), 0);
                EXPECT_EQ(q.ifr_flags, c.proto) << "flags 0x" << std::hex << c.flags;
            }
            // GRESADDRD port 0: refused in UDP mode, accepted in GRE mode.
            ASSERT_EQ(set_proto(g, IPPROTO_UDP), 0);
            EXPECT_EQ(set_addr(g, GRESADDRD, kPeerAddr, 0), EINVAL);
            ASSERT_EQ(set_proto(g, IPPROTO_GRE), 0);
            EXPECT_EQ(set_addr(g, GRESADDRD, kPeerAddr, 0), 0);
            // MTU floor, the addresses read back, a family that is not IPv4.
            q.ifr_mtu = 575;
            EXPECT_EQ(gre_cmd(g, SIOCSIFMTU, &q), EINVAL);
            q.ifr_mtu = 9000;
            EXPECT_EQ(gre_cmd(g, SIOCSIFMTU, &q), 0);
            ASSERT_EQ(gre_cmd(g, GREGADDRD, &q), 0);
            EXPECT_EQ(std::memcmp(q.ifr_ifru.ifru_space + 4, kPeerAddr.data(), 4), 0);
            struct ifreq six = req("gre0");
            six.ifr_addr.sa_family = AF_INET6;
            six.ifr_addr.sa_len = 28;
            EXPECT_EQ(gre_cmd(g, GRESADDRS, &six), EAFNOSUPPORT);
            // An IPv4 address of any length but its own is refused and leaves the tunnel as it was.
            auto *sc = static_cast<struct gre_softc *>(g->if_softc);
            auto ends = [sc] { return std::make_tuple(sc->g_src.s_addr, sc->g_srcport, sc->g_dst.s_addr, sc->g_dstport); };
            constexpr Addr kOther = {192, 0, 2, 99};
            for (uint32_t cmd : {GRESADDRS, GRESADDRD}) {
                const char *name = cmd == GRESADDRS ? "GRESADDRS" : "GRESADDRD";
                const auto before = ends();
                for (uint8_t len : {0, 8, 15, 17, 255}) {
                    EXPECT_EQ(set_addr(g, cmd, kOther, 7, len), EINVAL) << name << " length " << int(len);
                    EXPECT_EQ(ends(), before) << name << " length " << int(len) << " changed the tunnel";
                }
                ASSERT_EQ(set_addr(g, cmd, kOther, 7, 16), 0) << name;
                EXPECT_EQ((cmd == GRESADDRS ? sc->g_src : sc->g_dst).s_addr, hton32(0xc0000263)) << name;
                ASSERT_EQ(set_addr(g, cmd, cmd == GRESADDRS ? kOurAddr : kPeerAddr, 0), 0) << name;
                EXPECT_EQ(ends(), before) << name << " restored";
            }
            struct if_laddrreq l;
            std::memset(&l, 0, sizeof l);
            std::strcpy(l.iflr_name, "gre0");
            ASSERT_EQ(gre_cmd(g, SIOCGLIFPHYADDR, reinterpret_cast<struct ifreq *>(&l)), 0);
            EXPECT_EQ(std::memcmp(l.addr + 4, kOurAddr.data(), 4), 0);
            EXPECT_EQ(std::memcmp(l.dstaddr + 4, kPeerAddr.data(), 4), 0);
            // Without privileges a setting is refused.
            q.ifr_flags = IPPROTO_MOBILE;
            EXPECT_EQ(g->if_ioctl(g, GRESPROTO, &q), EPERM);
            // No second address: not running.
            EXPECT_EQ(gre_cmd(g, SIOCDIFPHYADDR, &q), 0);
            EXPECT_EQ(gre_cmd(g, SIOCGLIFPHYADDR, reinterpret_cast<struct ifreq *>(&l)), EADDRNOTAVAIL);
        });

        // A far remote end whose host route goes through the tunnel: the flipped lookup finds
        // the default route beside it; without one (or with link1) the interface does not run.
        in_stack([&] {
            struct ifnet *g = r.gre;
            EXPECT_EQ(add_address(g, {198, 51, 100, 20}, 32, {0, 0, 0, 0}, {203, 0, 113, 9}), 0);
            EXPECT_EQ(set_addr(g, GRESADDRS, kOurAddr), 0);
            EXPECT_EQ(set_addr(g, GRESADDRD, {203, 0, 113, 9}), 0);
            EXPECT_EQ(g->if_flags & IFF_RUNNING, 0) << "only the route through the tunnel";
            struct sockaddr_in dst, gw, mask;
            sockaddr_in_init(&dst, 0, 0);
            sockaddr_in_init(&gw, hton32(0xc0000201), 0);
            sockaddr_in_init(&mask, 0, 0);
            ASSERT_EQ(
                rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), RTF_GATEWAY | RTF_STATIC, nullptr), 0);
            EXPECT_EQ(set_addr(g, GRESADDRD, {203, 0, 113, 9}), 0);
            EXPECT_NE(g->if_flags & IFF_RUNNING, 0) << "the default route beside the host route";
            auto *sc = static_cast<struct gre_softc *>(g->if_softc);
            ASSERT_NE(sc->route.ro_rt, nullptr);
            EXPECT_EQ(sc->route.ro_rt->rt_ifp, r.f->ifp());
            EXPECT_EQ(reinterpret_cast<struct sockaddr_in *>(&sc->route.ro_dst)->sin_addr.s_addr, hton32(0xcb007109))
                << "the cache holds the true remote address";
            g->if_flags |= IFF_LINK1;
            EXPECT_EQ(set_addr(g, GRESADDRD, {203, 0, 113, 9}), 0);
            EXPECT_EQ(g->if_flags & IFF_RUNNING, 0) << "link1: no flipped lookup";
            g->if_flags &= ~IFF_LINK1;
            EXPECT_EQ(set_addr(g, GRESADDRD, {203, 0, 113, 9}), 0);
        });
        // Sent: out through fake0 to the default gateway.
        ASSERT_EQ(send_inner(r.gre, inner_echo(3, kInnerOurs, {203, 0, 113, 9})), 0);
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) / pk::ipv4().protocol(47).dst({203, 0, 113, 9})));

        // The cached route drops out and output must look the remote up again: it finds the
        // host route through the tunnel, and the nested output is refused instead of recursing.
        in_stack([&] {
            auto *sc = static_cast<struct gre_softc *>(r.gre->if_softc);
            rtfree(sc->route.ro_rt);
            sc->route.ro_rt = nullptr;
        });
        uint64_t oerrors = in_stack_value([&] { return r.gre->if_oerrors; });
        EXPECT_NE(send_inner(r.gre, inner_echo(4, kInnerOurs, {203, 0, 113, 9})), 0);
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(in_stack_value([&] { return r.gre->if_oerrors; }), oerrors + 2) << "the inner and the outer output";
        EXPECT_EQ(in_stack_value([] { return gre_output_depth; }), 0);
    });
}

TEST(Gre, InternetChecksumOfBuffers)
{
    // RFC 1071's example bytes, an odd length (the last byte is the high half of a word), and
    // bytes holding their own checksum.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(gre_in_cksum(rfc, 8), static_cast<uint16_t>(~0xddf2));
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(gre_in_cksum(odd, 3), static_cast<uint16_t>(~(0x1234 + 0x5600)));
    uint8_t mob[12] = {1, 0x80, 0, 0, 198, 51, 100, 1, 203, 0, 113, 7};
    put_be16(mob, 2, gre_in_cksum(mob, 12));
    EXPECT_EQ(gre_in_cksum(mob, 12), 0);
    EXPECT_EQ(pk::internet_checksum({mob, 12}), 0) << "the checker's own sum agrees";
}

}  // namespace

namespace {

int kicker_result = -1;

// A proc acting for the superuser: destroys gre0 (it waits for the UDP proc to end).
void destroy_proc(void *)
{
    curlwp->l_cred = PROC0_PRIVS;
    if_clone_destroy("gre0");
    curlwp->l_cred = nullptr;
    kthread_exit(0);
}

// A proc that asks gre0 to come up again while the destroy waits.
void kicker_proc(void *arg)
{
    auto *ifp = static_cast<struct ifnet *>(arg);
    curlwp->l_cred = PROC0_PRIVS;
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.ifr_name, "gre0");
    kicker_result = ifp->if_ioctl(ifp, SIOCSIFADDR, &r);
    curlwp->l_cred = nullptr;
    kthread_exit(0);
}

TEST(Gre, UdpModeProcAndADestroyThatWaitsForIt)
{
    run([] {
        Rig r;
        in_stack([&] {
            ASSERT_EQ(set_proto(r.gre, IPPROTO_UDP), 0);
            EXPECT_EQ(r.gre->if_flags & (IFF_LINK0 | IFF_LINK2), IFF_LINK0 | IFF_LINK2);
            EXPECT_EQ(set_addr(r.gre, GRESADDRS, kOurAddr, 4754), 0);
            EXPECT_EQ(set_addr(r.gre, GRESADDRD, kPeerAddr, 4754), 0);
        });
        ASSERT_TRUE(stack_test::eventually(
            [&] { return in_stack_value([&] { return r.gre->if_flags & IFF_RUNNING; }) != 0; }, 10))
            << "the proc made its socket";
        // Out: a UDP datagram from port 4754 to the remote's 4754 holding the GRE header and the
        // inner packet.
        Bytes pkt = inner_echo(9, kInnerOurs, kInnerPeer);
        ASSERT_EQ(send_inner(r.gre, pkt), 0);
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(
            pk::check(sent[0], pk::ether() / pk::ipv4().protocol(17).ttl(30).src(ip(kOurAddr)).dst(ip(kPeerAddr)) /
                                   pk::udp().sport(4754).dport(4754) / pk::payload([&] {
                                       Bytes g = {0, 0, 0x08, 0x00};
                                       g.insert(g.end(), pkt.begin(), pkt.end());
                                       return g;
                                   }())));
        // In: a datagram to the port wakes the proc through the upcall, and it is answered.
        Bytes in = gre(0, 0x0800, inner_echo(10));
        inject(r.f, ip_frame([&] {
                   Ip h;
                   h.src = kPeerAddr;
                   h.dst = kOurAddr;
                   h.p = 17;
                   return ipv4(h, udp_datagram(4754, 4754, in, kPeerAddr, kOurAddr));
               }()));
        sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().protocol(17) / pk::udp().dport(4754)));
        EXPECT_EQ(get_be16(sent[0].data(), 14 + 20 + 8 + 4 + 20), 0x0000) << "an echo reply inside";
        // Destroyed while the proc runs, with a request to come up again in between: the
        // request finds the interface dying, and the destroy ends once the proc has.
        kicker_result = -1;
        in_stack([&] {
            ASSERT_EQ(kthread_create1(destroy_proc, nullptr, nullptr), 0);
            ASSERT_EQ(kthread_create1(kicker_proc, r.gre, nullptr), 0);
        });
        EXPECT_TRUE(stack_test::eventually([] { return in_stack_value([] { return ifunit("gre0") == nullptr; }); }, 10))
            << "the destroy waited for the proc, which ended";
        EXPECT_EQ(kicker_result, ENXIO);
    });
}

}  // namespace

namespace {

// Random GRE and minimal-encapsulation packets of the configured pair (flags, lengths cut
// anywhere, forwarding headers with any bytes): none may crash the stack or leave it unable to
// answer through the tunnel afterwards.
TEST(Gre, RandomTunnelPacketsAreTakenOrDroppedCleanly)
{
    run([] {
        Rig r;
        struct ifnet *mob = nullptr;
        in_stack([&] {
            ASSERT_EQ(if_clone_create("gre1"), 0);
            mob = ifunit("gre1");
            ASSERT_EQ(set_proto(mob, IPPROTO_MOBILE), 0);
            EXPECT_EQ(set_addr(mob, GRESADDRS, kOurAddr), 0);
            EXPECT_EQ(set_addr(mob, GRESADDRD, kPeerAddr), 0);
            EXPECT_EQ(add_address(mob, {198, 51, 100, 30}, 32, {0, 0, 0, 0}, {198, 51, 100, 31}), 0);
        });
        std::mt19937 rng(2890);
        for (int round = 0; round < 20; round++) {
            std::vector<Bytes> frames;
            for (int i = 0; i < 50; i++) {
                Bytes inner = inner_echo(static_cast<uint16_t>(i));
                Bytes body;
                uint8_t proto;
                if (rng() % 2) {
                    proto = 47;
                    auto flags = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() & 0xb000);
                    body = gre(flags, rng() % 4 ? 0x0800 : static_cast<uint16_t>(rng()), inner, rng() % 2);
                } else {
                    proto = 55;
                    Addr src = {203, 0, 113, 7};
                    body = mobile(static_cast<uint8_t>(rng() % 3 ? 1 : rng()), kInnerOurs, rng() % 2 ? &src : nullptr,
                                  rng() % 3 == 0);
                    body.insert(body.end(), inner.begin() + 20, inner.end());
                    if (rng() % 4 == 0)
                        body[1] = static_cast<uint8_t>(rng());
                }
                body.resize(rng() % 4 == 0 ? rng() % (body.size() + 1) : body.size());
                frames.push_back(ip_frame(outer(proto, body)));
            }
            inject_all(r.f, frames);
            settle_sent(r.f, 30);
        }
        // Still answering through the tunnel.
        inject(r.f, ip_frame(outer(47, gre(0, 0x0800, inner_echo(0x7777)))));
        auto sent = wait_sent(r.f, 1, 5);
        bool answered = false;
        for (const Bytes &f : sent)
            answered |= f.size() > 14 + 24 + 20 + 6 && get_be16(f.data(), 14 + 24 + 20 + 4) == 0x7777;
        EXPECT_TRUE(answered);
    });
}

}  // namespace

namespace {

// A remote end on a /31 beside our own address, its host route through the tunnel: the flipped
// address is ours, and whatever route that finds, the interface runs only over a route that
// leads to the remote end.
TEST(Gre, FlippedLookupOnASlash31)
{
    run([] {
        Rig r;
        fake_if *f1 = in_stack_value([&] { return attach_with_address("fake1", kOtherMac, {203, 0, 113, 0}, 31); });
        in_stack([&] {
            struct ifnet *g = r.gre;
            EXPECT_EQ(add_address(g, {198, 51, 100, 40}, 32, {0, 0, 0, 0}, {203, 0, 113, 1}), 0);
            EXPECT_EQ(set_addr(g, GRESADDRS, {203, 0, 113, 0}), 0);
            EXPECT_EQ(set_addr(g, GRESADDRD, {203, 0, 113, 1}), 0);
            auto *sc = static_cast<struct gre_softc *>(g->if_softc);
            if (g->if_flags & IFF_RUNNING) {
                ASSERT_NE(sc->route.ro_rt, nullptr);
                EXPECT_EQ(sc->route.ro_rt->rt_ifp, f1->ifp()) << "the /31 itself, not a route of our own address";
            } else {
                EXPECT_EQ(sc->route.ro_rt, nullptr);
            }
            korvan_test::fake_if_detach(f1);
        });
    });
}

}  // namespace

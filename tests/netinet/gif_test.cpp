// gif interfaces over IPv4 in a running stack with the fake interface: IPv4 (and IPv6) carried
// both ways with the outer header judged byte by byte, ECN at both tunnel ends, the checks of
// received tunnel packets (address pair, broadcast source, the ingress filter and link2), the
// configuration commands and their errors, a tunnel refused when routed into itself or into
// another gif (the depth guard given back on every way out), and the outer route looked up
// again once its time is up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "inet_env.h"
#include "log_capture.h"
#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_gif.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_gif.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/rtsock_wire.h"
#include "sys/route/route.h"
#include "sys/standin/inet6.h"

using namespace inet_test;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

constexpr Addr kInnerOurs = {198, 51, 100, 2}, kInnerPeer = {198, 51, 100, 1};

pk::Ip4 ip(Addr a)
{
    return {a[0], a[1], a[2], a[3]};
}

Bytes ip_frame(const Bytes &pkt, const Mac &dst = kOurMac, const Mac &src = kPeerMac)
{
    return ether(dst, src, 0x0800, pkt);
}

// Runs an interface ioctl as the superuser would (the interface layer's path).
int as_root(const std::function<int()> &f)
{
    struct lwp *p0 = stk_ctl.proc0;
    proc0_getprivs(p0);
    int e = f();
    proc0_remprivs(p0);
    return e;
}

int ifioctl_root(unsigned long cmd, void *req)
{
    return as_root([&] { return ifioctl(nullptr, cmd, req, stk_ctl.proc0); });
}

// The tunnel-address request: name, source at 16, destination at 32.
struct PhyReq {
    uint8_t b[64] = {};
    PhyReq(const char *name, Addr src, Addr dst, uint8_t slen = 16, uint8_t dlen = 16, uint8_t saf = AF_INET,
           uint8_t daf = AF_INET)
    {
        std::strncpy(reinterpret_cast<char *>(b), name, 15);
        uint8_t s[8] = {slen, saf, 0, 0, src[0], src[1], src[2], src[3]};
        uint8_t d[8] = {dlen, daf, 0, 0, dst[0], dst[1], dst[2], dst[3]};
        std::memcpy(b + 16, s, 8);
        std::memcpy(b + 32, d, 8);
    }
};

int set_tunnel(const char *name, Addr src, Addr dst)
{
    PhyReq r(name, src, dst);
    return ifioctl_root(SIOCSIFPHYADDR, r.b);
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

// fake0 (192.0.2.2/24, the peer 192.0.2.1 resolved) and gif0 from 192.0.2.2 to 192.0.2.1 with
// the point-to-point inner pair 198.51.100.2 -> 198.51.100.1.
struct Rig {
    fake_if *f = nullptr;
    struct ifnet *gif = nullptr;
    Rig()
    {
        f = in_stack_value([&] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        inject(f, ether(kOurMac, kPeerMac, 0x0806, arp_packet(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr)));
        settle_sent(f, 50);
        gif = make_gif("gif0");
        in_stack([&] {
            EXPECT_EQ(set_tunnel("gif0", kOurAddr, kPeerAddr), 0);
            EXPECT_EQ(add_address(gif, kInnerOurs, 32, {0, 0, 0, 0}, kInnerPeer), 0);
        });
    }
};

// An outer tunnel packet from the peer carrying `inner` (protocol 4 or 41).
Bytes tunnelled(const Bytes &inner, uint8_t proto = 4, uint8_t outer_tos = 0, Addr src = kPeerAddr)
{
    Ip outer;
    outer.src = src;
    outer.dst = kOurAddr;
    outer.p = proto;
    outer.tos = outer_tos;
    return ipv4(outer, inner);
}

Bytes inner_echo(uint16_t id, uint8_t tos = 0, Addr src = kInnerPeer, Addr dst = kInnerOurs)
{
    Ip h;
    h.src = src;
    h.dst = dst;
    h.tos = tos;
    return ipv4(h, echo_request(id, 1, 32));
}

// Sends a whole inner IPv4 packet into the tunnel as the inet layer would (gif's output).
int send_inner(struct ifnet *gif, const Bytes &pkt, int af = AF_INET)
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

TEST(Gif, CarriesIpv4BothWaysUnderOneOuterHeader)
{
    run([] {
        Rig r;
        in_stack([&] {
            EXPECT_EQ(r.gif->if_type, IFT_GIF);
            ASSERT_NE(r.gif->if_sadl, nullptr);
            EXPECT_EQ(r.gif->if_sadl->sdl_type, 240) << "the type clients see in its link-level address";
            EXPECT_EQ(r.gif->if_mtu, 1280u);
            EXPECT_EQ(r.gif->if_flags & (IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING | IFF_UP),
                      IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING | IFF_UP);
        });
        Bytes req = inner_echo(0x51);
        inject(r.f, ip_frame(tunnelled(req)));
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        pk::Ipv4Fields outer{};
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac).type(0x0800) /
                                           pk::ipv4()
                                               .src(ip(kOurAddr))
                                               .dst(ip(kPeerAddr))
                                               .protocol(4)
                                               .ttl(30)
                                               .tos(0)
                                               .df(false)
                                               .mf(false)
                                               .into(&outer) /
                                           pk::ipv4().src(ip(kInnerOurs)).dst(ip(kInnerPeer)).protocol(1) /
                                           pk::icmp().type(0).id(0x51).seq(1)));
        EXPECT_EQ(outer.total_length, 20 + 20 + 8 + 32);
        in_stack([&] {
            EXPECT_EQ(r.gif->if_ipackets, 1u);
            EXPECT_EQ(r.gif->if_opackets, 1u);
            EXPECT_EQ(r.gif->if_obytes, 20u + 8 + 32);
            EXPECT_EQ(r.gif->if_oerrors, 0u);
        });
        // An IPv6 packet over the IPv4 outer side leaves as protocol 41 with its traffic class's
        // ECN bits carried out (no link1).
        Bytes v6(40 + 8, 0);
        v6[0] = 0x60 | 0x0;
        v6[1] = 0x3 << 4;  // traffic class 0x03
        v6[5] = 8;
        v6[6] = 59;
        v6[7] = 64;
        EXPECT_EQ(send_inner(r.gif, v6, AF_INET6), 0);
        sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().protocol(41).tos(0x03).ttl(30) /
                                           pk::ipv6().traffic_class(0x03).next_header(59)));
        // And one received goes to the IPv6 input queue as received on gif0.
        uint64_t v6_before = in_stack_value([] { return ip6stat[IP6_STAT_TOTAL]; });
        inject(r.f, ip_frame(tunnelled(v6, 41)));
        EXPECT_TRUE(stack_test::eventually(
            [&] { return in_stack_value([] { return ip6stat[IP6_STAT_TOTAL]; }) == v6_before + 1; }, 5));
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_ipackets; }), 2u);
        // gif_output_depth is back to 0 after all of it.
        EXPECT_EQ(in_stack_value([] { return gif_output_depth; }), 0);
    });
}

TEST(Gif, EcnAtBothEnds)
{
    run([] {
        Rig r;
        // Ingress: the outer TOS from the inner one, by mode.
        struct {
            bool link1;
            uint8_t inner, outer;
        } const ingress[] = {
            {false, 0x03, 0x03}, {false, 0xb9, 0xb9}, {true, 0x03, 0x00}, {true, 0xb9, 0xb8}, {true, 0x02, 0x00}};
        for (const auto &c : ingress) {
            in_stack([&] {
                if (c.link1)
                    r.gif->if_flags |= IFF_LINK1;
                else
                    r.gif->if_flags &= ~IFF_LINK1;
            });
            ASSERT_EQ(send_inner(r.gif, inner_echo(1, c.inner, kInnerOurs, kInnerPeer)), 0);
            auto sent = wait_sent(r.f, 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().protocol(4).tos(c.outer) / pk::ipv4().tos(c.inner)))
                << "link1 " << c.link1 << " inner 0x" << std::hex << int(c.inner);
        }
        // Egress: the inner packet, forwarded on to the peer's own address, shows what
        // decapsulation made of its TOS.
        in_stack([] { ipforwarding = 1; });
        struct {
            bool link1;
            uint8_t outer, inner, after;
        } const egress[] = {{true, 0x01, 0xb8, 0xbb}, {true, 0x02, 0x00, 0x03},  {true, 0x03, 0x01, 0x03},
                            {true, 0x00, 0x02, 0x02}, {false, 0x03, 0x00, 0x00}, {false, 0x03, 0x02, 0x02}};
        for (const auto &c : egress) {
            in_stack([&] {
                if (c.link1)
                    r.gif->if_flags |= IFF_LINK1;
                else
                    r.gif->if_flags &= ~IFF_LINK1;
            });
            Ip h;
            h.src = kInnerPeer;
            h.dst = {192, 0, 2, 1};
            h.tos = c.inner;
            h.p = 17;
            inject(r.f, ip_frame(tunnelled(ipv4(h, udp_datagram(9, 9, Bytes(4, 1), kInnerPeer, {192, 0, 2, 1})), 4,
                                           c.outer)));
            uint64_t badsum = ipstat_of(IP_STAT_BADSUM);
            auto sent = wait_sent(r.f, 1, 5);
            EXPECT_EQ(ipstat_of(IP_STAT_BADSUM), badsum) << "the mark keeps the inner header's checksum right";
            ASSERT_EQ(sent.size(), 1u) << "link1 " << c.link1 << " outer 0x" << std::hex << int(c.outer);
            EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().src(ip(kInnerPeer)).tos(c.after).ttl(63)))
                << "link1 " << c.link1 << " outer 0x" << std::hex << int(c.outer) << " inner 0x" << int(c.inner);
        }
    });
}

TEST(Gif, ReceivedTunnelPacketsAreChecked)
{
    run([] {
        Rig r;
        fake_if *f1 = in_stack_value([&] { return attach_with_address("fake1", kOtherMac, {203, 0, 113, 2}, 24); });
        in_stack([] { ipforwarding = 1; });
        // The forwarded inner packet shows that the tunnel took it.
        auto inner_to_peer = [](uint16_t id) {
            Ip h;
            h.src = kInnerPeer;
            h.dst = {192, 0, 2, 1};
            h.id = id;
            return ipv4(h, echo_request(id, 1, 8));
        };
        struct {
            const char *what;
            fake_if *on;
            int set_flags, clear_flags;
            bool delivered;
        } const cases[] = {
            {"the right pair on the interface the route to the peer uses", nullptr, 0, 0, true},
            {"the right pair on another interface", f1, 0, 0, false},
            {"the same with link2 (no ingress filter)", f1, IFF_LINK2, 0, true},
            {"a gif that is down", nullptr, 0, IFF_UP, false},
        };
        uint16_t id = 100;
        for (const auto &c : cases) {
            in_stack([&] { r.gif->if_flags = (r.gif->if_flags | c.set_flags) & ~c.clear_flags; });
            uint64_t nogif = ipstat_of(IP_STAT_NOGIF);
            fake_if *on = c.on != nullptr ? c.on : r.f;
            Mac to = on == r.f ? kOurMac : kOtherMac;
            inject(on, ether(to, kPeerMac, 0x0800, tunnelled(inner_to_peer(id))));
            auto sent = c.delivered ? wait_sent(r.f, 1, 5) : settle_sent(r.f);
            EXPECT_EQ(sent.size(), c.delivered ? 1u : 0u) << c.what;
            if (c.delivered && !sent.empty()) {
                EXPECT_TRUE(pk::check(sent[0], pk::ether() / pk::ipv4().id(id).src(ip(kInnerPeer)))) << c.what;
            }
            EXPECT_EQ(ipstat_of(IP_STAT_NOGIF), nogif + (c.delivered ? 0 : 1)) << c.what;
            in_stack([&] { r.gif->if_flags = (r.gif->if_flags | c.clear_flags) & ~c.set_flags; });
            f1->take_sent();
            id++;
        }
        // A tunnel whose remote end is fake0's broadcast address accepts nothing from it.
        in_stack([&] { EXPECT_EQ(set_tunnel("gif0", kOurAddr, {192, 0, 2, 255}), 0); });
        uint64_t nogif = ipstat_of(IP_STAT_NOGIF);
        inject(r.f, ip_frame(tunnelled(inner_to_peer(200), 4, 0, {192, 0, 2, 255})));
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(ipstat_of(IP_STAT_NOGIF), nogif + 1);
        // An inner protocol the tunnel does not carry never reaches it: only 4 and 41 are
        // handed to the encapsulation table.
        in_stack([&] { korvan_test::fake_if_detach(f1); });
    });
}

TEST(Gif, ConfigurationCommands)
{
    run([] {
        Rig r;
        in_stack([&] {
            // MTU limits.
            struct {
                int mtu, error;
            } const mtus[] = {{1279, EINVAL}, {1280, 0}, {8192, 0}, {8193, EINVAL}, {-1, EINVAL}};
            for (const auto &c : mtus) {
                struct ifreq q;
                std::memset(&q, 0, sizeof q);
                std::strcpy(q.ifr_name, "gif0");
                q.ifr_mtu = c.mtu;
                EXPECT_EQ(ifioctl_root(SIOCSIFMTU, &q), c.error) << c.mtu;
                if (c.error == 0) {
                    EXPECT_EQ(r.gif->if_mtu, static_cast<uint64_t>(c.mtu));
                }
            }
            struct ifreq q;
            std::memset(&q, 0, sizeof q);
            std::strcpy(q.ifr_name, "gif0");
            q.ifr_mtu = 1400;
            EXPECT_NE(r.gif->if_ioctl(r.gif, SIOCSIFMTU, &q), 0) << "a caller without privileges is refused";

            // Address checks of the setting commands.
            struct {
                const char *what;
                uint32_t cmd;
                PhyReq req;
                int error;
            } const bad[] = {
                {"families differ", SIOCSIFPHYADDR, PhyReq("gif0", kOurAddr, kPeerAddr, 16, 16, AF_INET, AF_INET6),
                 EINVAL},
                {"an unknown family", SIOCSIFPHYADDR, PhyReq("gif0", kOurAddr, kPeerAddr, 16, 16, 7, 7), EAFNOSUPPORT},
                {"a short IPv4 address", SIOCSIFPHYADDR, PhyReq("gif0", kOurAddr, kPeerAddr, 8, 16), EINVAL},
                {"IPv6 lengths through the IPv4 command", SIOCSIFPHYADDR,
                 PhyReq("gif0", kOurAddr, kPeerAddr, 28, 28, AF_INET6, AF_INET6), EAFNOSUPPORT},
                {"IPv4 through the IPv6 command", SIOCSIFPHYADDR_IN6, PhyReq("gif0", kOurAddr, kPeerAddr),
                 EAFNOSUPPORT},
            };
            for (const auto &c : bad) {
                PhyReq req = c.req;
                if (c.cmd == SIOCSIFPHYADDR_IN6)
                    std::memmove(req.b + 44, req.b + 32, 12);  // that form's destination
                EXPECT_EQ(ifioctl_root(c.cmd, req.b), c.error) << c.what;
            }

            // The addresses read back, in both request forms.
            struct ifreq g;
            std::memset(&g, 0, sizeof g);
            std::strcpy(g.ifr_name, "gif0");
            ASSERT_EQ(ifioctl_root(SIOCGIFPSRCADDR, &g), 0);
            EXPECT_EQ(std::memcmp(g.ifr_ifru.ifru_space + 4, kOurAddr.data(), 4), 0);
            ASSERT_EQ(ifioctl_root(SIOCGIFPDSTADDR, &g), 0);
            EXPECT_EQ(std::memcmp(g.ifr_ifru.ifru_space + 4, kPeerAddr.data(), 4), 0);
            struct if_laddrreq l;
            std::memset(&l, 0, sizeof l);
            std::strcpy(l.iflr_name, "gif0");
            ASSERT_EQ(ifioctl_root(SIOCGLIFPHYADDR, &l), 0);
            EXPECT_EQ(l.addr[0], 16);
            EXPECT_EQ(std::memcmp(l.addr + 4, kOurAddr.data(), 4), 0);
            EXPECT_EQ(std::memcmp(l.dstaddr + 4, kPeerAddr.data(), 4), 0);

            // A second gif may not take the same pair; it stays as it was.
            struct ifnet *gif1 = nullptr;
            ASSERT_EQ(if_clone_create("gif1"), 0);
            gif1 = ifunit("gif1");
            EXPECT_EQ(set_tunnel("gif1", kOurAddr, kPeerAddr), EADDRNOTAVAIL);
            std::strcpy(g.ifr_name, "gif1");
            EXPECT_EQ(ifioctl_root(SIOCGIFPSRCADDR, &g), EADDRNOTAVAIL);
            EXPECT_EQ(gif1->if_flags & IFF_RUNNING, 0);
            EXPECT_EQ(set_tunnel("gif1", kOurAddr, {192, 0, 2, 3}), 0);
            EXPECT_NE(gif1->if_flags & IFF_RUNNING, 0);
            // Sending on a gif that is up without tunnel addresses: ENETDOWN, an output error.
            std::strcpy(q.ifr_name, "gif1");
            EXPECT_EQ(ifioctl_root(SIOCDIFPHYADDR, &q), 0);
            EXPECT_EQ(gif1->if_flags & IFF_RUNNING, 0);
            gif1->if_flags |= IFF_UP;
        });
        struct ifnet *gif1 = in_stack_value([] { return ifunit("gif1"); });
        EXPECT_EQ(send_inner(gif1, inner_echo(5, 0, kInnerOurs, kInnerPeer)), ENETDOWN);
        EXPECT_EQ(in_stack_value([&] { return gif1->if_oerrors; }), 1u);
        in_stack([] { EXPECT_EQ(if_clone_destroy("gif1"), 0); });

        // A new tunnel that cannot be attached (the encapsulation table already holds its IPv6
        // pair for another receiver) leaves the old one working.
        in_stack([&] {
            struct if_laddrreq l;
            std::memset(&l, 0, sizeof l);
            std::strcpy(l.iflr_name, "gif0");
            uint8_t s6[28] = {28, AF_INET6}, d6[28] = {28, AF_INET6}, m6[28] = {28};
            s6[8] = d6[8] = 0x20;
            s6[23] = 2;
            d6[23] = 1;
            std::memset(m6 + 8, 0xff, 16);
            std::memcpy(l.addr, s6, 28);
            std::memcpy(l.dstaddr, d6, 28);
            auto sa = [](const uint8_t *b) { return reinterpret_cast<const struct sockaddr *>(b); };
            const struct encaptab *holder =
                encap_attach(AF_INET6, -1, sa(s6), sa(m6), sa(d6), sa(m6), nullptr, nullptr);
            ASSERT_NE(holder, nullptr);
            EXPECT_NE(ifioctl_root(SIOCSLIFPHYADDR, &l), 0);
            EXPECT_NE(r.gif->if_flags & IFF_RUNNING, 0);
            EXPECT_EQ(encap_detach(holder), 0);
        });
        inject(r.f, ip_frame(tunnelled(inner_echo(0x77))));
        auto sent = wait_sent(r.f, 1);
        ASSERT_EQ(sent.size(), 1u) << "the old tunnel still receives and answers";
        EXPECT_TRUE(
            pk::check(sent[0], pk::ether() / pk::ipv4().protocol(4) / pk::ipv4() / pk::icmp().type(0).id(0x77)));
        // Destroyed with its tunnel set: its entry leaves the table, its pair goes to raw input.
        uint64_t nogif = ipstat_of(IP_STAT_NOGIF);
        in_stack([] { EXPECT_EQ(if_clone_destroy("gif0"), 0); });
        inject(r.f, ip_frame(tunnelled(inner_echo(0x78))));
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(ipstat_of(IP_STAT_NOGIF), nogif);
    });
}

TEST(Gif, RoutesIntoTunnelsAreRefused)
{
    run([] {
        Rig r;
        korvan_test::LogCapture log;
        // No route to the outer destination.
        in_stack([&] { EXPECT_EQ(set_tunnel("gif0", kOurAddr, {203, 0, 113, 9}), 0); });
        EXPECT_EQ(send_inner(r.gif, inner_echo(1, 0, kInnerOurs, kInnerPeer)), 0) << "queued; the drain counts it";
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_oerrors; }), 1u);
        // The outer destination routed into gif0 itself.
        in_stack([&] { EXPECT_EQ(set_tunnel("gif0", kOurAddr, kInnerPeer), 0); });
        EXPECT_EQ(send_inner(r.gif, inner_echo(2, 0, kInnerOurs, kInnerPeer)), 0);
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_oerrors; }), 2u);
        EXPECT_TRUE(settle_sent(r.f).empty());

        // gif0's outer destination through gif1 and gif1's through gif0: each inner output is
        // refused with EIO and logged with depth 2; the guard holds for every packet.
        struct ifnet *gif1 = make_gif("gif1");
        in_stack([&] {
            EXPECT_EQ(set_tunnel("gif0", kOurAddr, {203, 0, 113, 1}), 0);
            EXPECT_EQ(set_tunnel("gif1", kOurAddr, {203, 0, 113, 2}), 0);
            EXPECT_EQ(add_address(gif1, {198, 51, 100, 9}, 32, {0, 0, 0, 0}, {203, 0, 113, 1}), 0);
            EXPECT_EQ(add_address(r.gif, {198, 51, 100, 10}, 32, {0, 0, 0, 0}, {203, 0, 113, 2}), 0);
        });
        // Two packets wait on gif0's queue when the third comes, so one drain sends all three:
        // every one of them must meet the guard, not only the first.
        in_stack([&] {
            for (uint16_t id : {10, 11}) {
                Bytes pkt = inner_echo(id, 0, kInnerOurs, kInnerPeer);
                uint32_t af = AF_INET;
                pkt.insert(pkt.begin(), reinterpret_cast<uint8_t *>(&af), reinterpret_cast<uint8_t *>(&af) + 4);
                struct mbuf *m =
                    m_devget(reinterpret_cast<char *>(pkt.data()), static_cast<int>(pkt.size()), 0, nullptr, nullptr);
                ASSERT_EQ(ifq_put(&r.gif->if_snd, m, nullptr), 0);
            }
        });
        EXPECT_EQ(send_inner(r.gif, inner_echo(12, 0, kInnerOurs, kInnerPeer)), 0);
        EXPECT_TRUE(settle_sent(r.f).empty());
        EXPECT_EQ(log.count("gif_output: recursively called too many times(2)"), 3) << log.text();
        EXPECT_EQ(log.count("times(3)"), 0) << "no packet nested deeper";
        EXPECT_EQ(in_stack_value([] { return gif_output_depth; }), 0);
        EXPECT_EQ(in_stack_value([&] { return gif1->if_oerrors; }), 3u);
        EXPECT_EQ(in_stack_value([&] { return r.gif->if_oerrors; }), 5u);
    });
}

TEST(Gif, OuterRouteIsLookedUpAgainWhenItsTimeIsUp)
{
    run([] {
        Rig r;
        in_stack([&] {
            // A tunnel to a far host through the default route (the peer).
            struct sockaddr_in dst, gw, mask;
            sockaddr_in_init(&dst, 0, 0);
            sockaddr_in_init(&gw, hton32(0xc0000201), 0);
            sockaddr_in_init(&mask, 0, 0);
            ASSERT_EQ(
                rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), RTF_GATEWAY | RTF_STATIC, nullptr), 0);
            EXPECT_EQ(set_tunnel("gif0", kOurAddr, {203, 0, 113, 9}), 0);
        });
        ASSERT_EQ(send_inner(r.gif, inner_echo(1, 0, kInnerOurs, kInnerPeer)), 0);
        ASSERT_EQ(wait_sent(r.f, 1).size(), 1u);
        auto *sc = static_cast<struct gif_softc *>(in_stack_value([&] { return r.gif->if_softc; }));
        struct rtentry *first = in_stack_value([&] { return sc->gif_ro.ro_rt; });
        ASSERT_NE(first, nullptr);
        // A host route to the far end appears: the cached route stays until its time is up.
        in_stack([&] {
            struct sockaddr_in dst, gw;
            sockaddr_in_init(&dst, hton32(0xcb007109), 0);
            sockaddr_in_init(&gw, hton32(0xc0000201), 0);
            ASSERT_EQ(
                rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), nullptr, RTF_GATEWAY | RTF_HOST | RTF_STATIC, nullptr),
                0);
        });
        ASSERT_EQ(send_inner(r.gif, inner_echo(2, 0, kInnerOurs, kInnerPeer)), 0);
        ASSERT_EQ(wait_sent(r.f, 1).size(), 1u);
        EXPECT_EQ(in_stack_value([&] { return sc->gif_ro.ro_rt; }), first);
        EXPECT_GE(in_stack_value([&] { return sc->gif_route_expire; }) -
                      in_stack_value([] { return int32_t(TIME.tv_sec); }),
                  GIF_ROUTE_TTL - 1);
        in_stack([&] { sc->gif_route_expire = static_cast<int32_t>(TIME.tv_sec); });
        ASSERT_EQ(send_inner(r.gif, inner_echo(3, 0, kInnerOurs, kInnerPeer)), 0);
        ASSERT_EQ(wait_sent(r.f, 1).size(), 1u);
        in_stack([&] {
            ASSERT_NE(sc->gif_ro.ro_rt, first);
            EXPECT_NE(sc->gif_ro.ro_rt->rt_flags & RTF_HOST, 0) << "the host route now";
        });
    });
}

}  // namespace

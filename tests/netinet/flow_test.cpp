// The fast-forward flow cache in a running stack with two fake interfaces: a forwarded flow's
// next packets leave from the receiving thread exactly as forwarding sent the first; what the
// cache must leave to input (options, link broadcasts, TTL 1, bad checksums, short packets,
// too big for the next hop, ICMP) goes there; maxflows bounds it and a write trims it; idle
// flows expire on the slow clock; any change of routes, gateways, neighbours, MTUs or the
// outgoing interface is seen by the very next packet; filters on the IPv4 hooks see every
// packet; redirects are still sent; the per-thread tables take flows in and let them go in two
// passes; and a script of traffic and changes gives the same frames with the cache and without.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "flow_env.h"
#include "stack_child.h"
#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"

using namespace flow_test;
using inet_test::Ip;
using inet_test::kOtherMac;
using inet_test::kOurAddr;
using inet_test::kOurMac;
using inet_test::kPeerAddr;
using inet_test::kPeerMac;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

pk::Ip4 ip(Addr a) { return {a[0], a[1], a[2], a[3]}; }

int add_route(Addr dst, Addr mask, Addr gw, int flags = RTF_GATEWAY)
{
    struct sockaddr_in d = sin_of(dst), m = sin_of(mask), g = sin_of(gw);
    return rtrequest(RTM_ADD, sintosa(&d), sintosa(&g), (flags & RTF_HOST) ? nullptr : sintosa(&m),
                     RTF_UP | RTF_STATIC | flags, nullptr);
}

int delete_route(Addr dst, Addr mask, int flags = RTF_GATEWAY)
{
    struct sockaddr_in d = sin_of(dst), m = sin_of(mask);
    return rtrequest(RTM_DELETE, sintosa(&d), nullptr, (flags & RTF_HOST) ? nullptr : sintosa(&m), flags, nullptr);
}

// The route a lookup of dst finds, without keeping a reference.
struct rtentry *route_to(Addr dst)
{
    struct sockaddr_in d = sin_of(dst);
    struct rtentry *rt = rtalloc1(sintosa(&d), 0, nullptr);
    if (rt != nullptr)
        rtfree(rt);
    return rt;
}

int set_if_mtu(fake_if *f, int mtu)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, f->ifp()->if_xname, sizeof ifr.ifr_name);
    ifr.ifr_mtu = mtu;
    return f->ifp()->if_ioctl(f->ifp(), SIOCSIFMTU, &ifr);
}

const Bytes kFlow = from_peer(udp_packet(kPeerAddr, kFar, 100));

TEST(FlowCache, NextPacketsLeaveFromTheCacheAsForwardingSentTheFirst)
{
    inet_test::run([] {
        Router r = make_router();
        in_stack([&] {
            feed(r.in, kFlow);
            auto first = r.out->take_sent();
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(ipstat[IP_STAT_FORWARD], 1u);
            EXPECT_EQ(flows(), 1);
            EXPECT_EQ(fast_forwarded(), 0u);
            uint64_t received = ipstat[IP_STAT_TOTAL];

            feed(r.in, kFlow);
            auto second = r.out->take_sent();
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0], first[0]) << "the cache sends what forwarding sent";
            EXPECT_TRUE(pk::check(second[0], pk::ether().dst(kFarMac).src(kOtherMac) /
                                                 pk::ipv4().ttl(63).src(ip(kPeerAddr)).dst(ip(kFar)) /
                                                 pk::udp().sport(4000).dport(5000) / pk::payload_size(100)));
            EXPECT_EQ(ipstat[IP_STAT_TOTAL], received) << "it did not go through input";
            EXPECT_EQ(fast_forwarded(), 1u);

            // The slow tick folds the uses into the statistics and the route's use count, and
            // keeps the neighbour in use for ARP.
            struct rtentry *nh = route_to(kFar);
            ASSERT_NE(nh, nullptr);
            long use0 = nh->rt_use;
            nh->rt_rmx.rmx_pksent = 0;
            ipflow_slowtimo();
            EXPECT_EQ(ipstat[IP_STAT_FASTFORWARD], 1u);
            EXPECT_EQ(ipstat[IP_STAT_FORWARD], 2u);
            EXPECT_EQ(ipstat[IP_STAT_TOTAL], received + 1);
            EXPECT_EQ(nh->rt_use, use0 + 1);
            EXPECT_EQ(nh->rt_rmx.rmx_pksent, static_cast<uint32_t>(TIME.tv_sec));

            // The reverse direction is a flow of its own.
            Bytes back = inet_test::ether(kOtherMac, kFarMac, 0x0800, udp_packet(kFar, kPeerAddr, 30));
            feed(r.out, back);
            feed(r.out, back);
            EXPECT_EQ(r.in->take_sent().size(), 2u);
            EXPECT_EQ(flows(), 2);
            EXPECT_EQ(fast_forwarded(), 2u);
        });
        drop_router(r);
    });
}

// What must go through input although a flow of the same hosts exists, each with the counter
// that shows input handled it.
TEST(FlowCache, PacketsTheCacheLeavesToInput)
{
    inet_test::run([] {
        Router r = make_router();
        auto udp = [](size_t n, std::function<void(Ip &)> tweak) { return udp_packet(kPeerAddr, kFar, n, tweak); };
        struct row {
            const char *name;
            Bytes frame;
            std::function<uint64_t()> counter;
            size_t out;   // frames that leave by fake1
        };
        auto ip_counter = [](int i) { return [i] { return ipstat_now(i); }; };
        auto icmp_out = [](int type) { return [type] { return icmpstat[ICMP_STAT_OUTHIST + type]; }; };
        const std::vector<row> rows = {
            {"header with options", from_peer(udp(40, [](Ip &h) { h.options = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}; })),
             ip_counter(IP_STAT_FORWARD), 1},
            {"link-level broadcast", from_peer(udp(40, {}), inet_test::kBroadcastMac), ip_counter(IP_STAT_CANTFORWARD), 0},
            {"TTL 1", from_peer(udp(40, [](Ip &h) { h.ttl = 1; })), icmp_out(ICMP_TIMXCEED), 0},
            {"bad header checksum", from_peer(udp(40, [](Ip &h) { h.bad_sum = true; })), ip_counter(IP_STAT_BADSUM), 0},
            {"shorter than its total length", from_peer(udp(40, [](Ip &h) { h.len_delta = 8; })),
             ip_counter(IP_STAT_TOOSHORT), 0},
            {"larger than the next hop's MTU", from_peer(udp(1200, {})), ip_counter(IP_STAT_FRAGMENTED), 2},
            {"larger than the MTU with DF", from_peer(udp(1200, [](Ip &h) { h.off = IP_DF; })),
             icmp_out(ICMP_UNREACH), 0},
        };
        in_stack([&] {
            ASSERT_EQ(set_if_mtu(r.out, 1000), 0);
            feed(r.in, kFlow);
            feed(r.in, kFlow);
            ASSERT_EQ(fast_forwarded(), 1u) << "the flow is in the cache";
            r.out->take_sent();
        });
        for (const row &w : rows) {
            in_stack([&] {
                SCOPED_TRACE(w.name);
                uint64_t before = w.counter(), fast = fast_forwarded();
                feed(r.in, w.frame);
                EXPECT_EQ(w.counter(), before + 1);
                EXPECT_EQ(fast_forwarded(), fast);
                EXPECT_EQ(r.out->take_sent().size(), w.out);
                r.in->take_sent();
                // The flow is still there for the packets it may take.
                feed(r.in, kFlow);
                EXPECT_EQ(fast_forwarded(), fast + 1);
                r.out->take_sent();
            });
        }
        // ICMP never makes a flow (though it crosses).
        in_stack([&] {
            ipflow_invalidate_all();
            Ip h;
            h.src = kPeerAddr;
            h.dst = kFar;
            Bytes echo = from_peer(inet_test::ipv4(h, inet_test::echo_request(9, 1, 32)));
            feed(r.in, echo);
            feed(r.in, echo);
            EXPECT_EQ(r.out->take_sent().size(), 2u);
            EXPECT_EQ(flows(), 0);
        });
        drop_router(r);
    });
}

TEST(FlowCache, MaxflowsBoundsTheCacheAndAWriteTrimsIt)
{
    inet_test::run([] {
        Router r = make_router();
        auto from = [](uint8_t host) { return from_peer(udp_packet({192, 0, 2, host}, kFar, 20)); };
        in_stack([&] {
            // By default 256: more triples than that leave the cache at 256 flows, and the
            // newest of them is in it.
            EXPECT_EQ(ip_maxflows, IPFLOW_MAX);
            for (uint8_t h = 1; h <= 150; h++)
                for (uint8_t tos : {0x00, 0x10})
                    feed(r.in, from_peer(udp_packet({192, 0, 2, h}, kFar, 20, [tos](Ip &p) { p.tos = tos; })));
            EXPECT_EQ(flows(), IPFLOW_MAX);
            EXPECT_EQ(flow_sources().front(), 0xc0000296u);
            EXPECT_EQ(r.out->take_sent().size(), 300u);
            ipflow_invalidate_all();

            // One flow at most: a second one replaces the first.
            ASSERT_EQ(set_maxflows(1), 0);
            feed(r.in, from(1));
            feed(r.in, from(3));
            EXPECT_EQ(flows(), 1);
            EXPECT_EQ(flow_sources(), std::vector<uint32_t>{0xc0000203});
            uint64_t fast = fast_forwarded();
            feed(r.in, from(3));
            EXPECT_EQ(fast_forwarded(), fast + 1);

            // Six flows, of which the later ones carry more: trimmed to two, the busiest stay.
            ASSERT_EQ(set_maxflows(256), 0);
            for (uint8_t h = 10; h < 15; h++)
                feed(r.in, from(h));
            EXPECT_EQ(flows(), 6);
            for (uint8_t h = 10; h < 15; h++)
                for (int k = 0; k < h - 9; k++)
                    feed(r.in, from(h));
            ASSERT_EQ(set_maxflows(2), 0);
            EXPECT_EQ(flows(), 2);
            EXPECT_EQ(flow_sources(), (std::vector<uint32_t>{0xc000020e, 0xc000020d}));
            EXPECT_EQ(ip_maxflows, 2);

            // None at all.
            ASSERT_EQ(set_maxflows(0), 0);
            EXPECT_EQ(flows(), 0);
            fast = fast_forwarded();
            feed(r.in, from(20));
            feed(r.in, from(20));
            EXPECT_EQ(flows(), 0);
            EXPECT_EQ(fast_forwarded(), fast);
            EXPECT_EQ(r.out->take_sent().size(), 3u + 5 + 15 + 2);
            ASSERT_EQ(set_maxflows(256), 0);
        });
        drop_router(r);
    });
}

TEST(FlowCache, IdleFlowsExpireOnTheSlowClockBusyOnesLiveOn)
{
    inet_test::run([] {
        Router r = make_router();
        Bytes quiet = from_peer(udp_packet(kPeerAddr, kFar, 20));
        Bytes busy = from_peer(udp_packet({192, 0, 2, 3}, kFar, 20));
        in_stack([&] {
            // The clock is the slow tick count; here it is moved by hand.
            unsigned t0 = pfslowtimo_now;
            feed(r.in, quiet);
            feed(r.in, busy);
            EXPECT_EQ(flows(), 2);
            for (unsigned t = 1; t < IPFLOW_TIMER; t++) {
                pfslowtimo_now = t0 + t;
                feed(r.in, busy);
                ipflow_slowtimo();
                EXPECT_EQ(flows(), 2) << "tick " << t;
            }
            pfslowtimo_now = t0 + IPFLOW_TIMER;
            ipflow_slowtimo();
            EXPECT_EQ(flow_sources(), std::vector<uint32_t>{0xc0000203}) << "the quiet one expired";
            pfslowtimo_now = t0 + 2 * IPFLOW_TIMER - 2;
            ipflow_slowtimo();
            EXPECT_EQ(flows(), 1);
            pfslowtimo_now = t0 + 2 * IPFLOW_TIMER - 1;
            ipflow_slowtimo();
            EXPECT_EQ(flows(), 0) << "ten ticks after its last packet";
        });
        drop_router(r);
    });
}

// A flow to 203.0.113.5 through the gateway 198.51.100.9 is in the cache; then something
// changes, and the next packet must leave as forwarding would send it now.
TEST(FlowCache, TheNextPacketAfterAChangeLeavesAsForwardingSendsIt)
{
    const Mac kNewMac = {0x02, 0, 0, 0, 0, 0x19};
    const Addr kNet = {203, 0, 113, 0}, kMask24 = {255, 255, 255, 0};
    struct expect {
        Mac out_mac;        // where the packet goes (zero: it does not leave by fake1)
        int icmp_type = -1; // the error the sender gets instead
        int icmp_code = -1;
        int mtu = 0;
    };
    struct row {
        const char *name;
        std::function<void(Router &)> change;
        expect e;
    };
    const std::vector<row> rows = {
        {"the gateway changed",
         [](Router &) {
             struct sockaddr_in gw = sin_of(kGw2);
             struct rtentry *rt = route_to(kRemote);
             ASSERT_NE(rt, nullptr);
             ASSERT_EQ(rt_setgate(rt, rt_key(rt), sintosa(&gw)), 0);
         },
         {kGw2Mac}},
        {"a more specific route came",
         [&](Router &) { ASSERT_EQ(add_route(kRemote, {}, kGw2, RTF_GATEWAY | RTF_HOST), 0); }, {kGw2Mac}},
        {"the route went", [&](Router &) { ASSERT_EQ(delete_route(kNet, kMask24), 0); },
         {{}, ICMP_UNREACH, ICMP_UNREACH_NET}},
        {"the gateway's link address changed",
         [&](Router &r) { feed(r.out, arp_reply(kNewMac, kFar, kOtherMac, kOutAddr)); }, {kNewMac}},
        {"the route's MTU was lowered", [](Router &) { rt_set_mtu(route_to(kRemote), 576); },
         {{}, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 576}},
        {"the interface's MTU was lowered", [](Router &r) { ASSERT_EQ(set_if_mtu(r.out, 576), 0); },
         {{}, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 576}},
        {"the interface went down", [](Router &r) { if_down(r.out->ifp()); },
         {{}, ICMP_UNREACH, ICMP_UNREACH_HOST}},
    };
    inet_test::run([&] {
        Router r = make_router();
        Bytes p = from_peer(udp_packet(kPeerAddr, kRemote, 972, [](Ip &h) { h.off = IP_DF; }));
        for (const row &w : rows) {
            in_stack([&] {
                SCOPED_TRACE(w.name);
                ASSERT_EQ(add_route(kNet, kMask24, kFar), 0);
                feed(r.in, p);
                feed(r.in, p);
                uint64_t fast = fast_forwarded();
                ASSERT_GE(fast, 1u);
                auto before = r.out->take_sent();
                ASSERT_EQ(before.size(), 2u);
                EXPECT_TRUE(pk::check(before[1], pk::ether().dst(kFarMac) / pk::ipv4().dst(ip(kRemote)).ttl(63)));

                w.change(r);
                r.out->take_sent();
                r.in->take_sent();
                feed(r.in, p);
                auto out = r.out->take_sent();
                auto back = r.in->take_sent();
                if (w.e.out_mac != Mac{}) {
                    ASSERT_EQ(out.size(), 1u);
                    EXPECT_TRUE(pk::check(out[0], pk::ether().dst(w.e.out_mac).src(kOtherMac) /
                                                      pk::ipv4().dst(ip(kRemote)).ttl(63)));
                    EXPECT_TRUE(back.empty());
                } else {
                    EXPECT_TRUE(out.empty());
                    ASSERT_EQ(back.size(), 1u);
                    auto icmp = pk::icmp().type(static_cast<uint8_t>(w.e.icmp_type)).code(static_cast<uint8_t>(w.e.icmp_code));
                    if (w.e.mtu != 0)
                        icmp.mtu(static_cast<uint32_t>(w.e.mtu));
                    EXPECT_TRUE(pk::check(back[0], pk::ether().dst(kPeerMac) / pk::ipv4().dst(ip(kPeerAddr)) / icmp));
                }
                // And again, once forwarding has made the flow anew (or not).
                uint64_t fast_after = fast_forwarded();
                feed(r.in, p);
                EXPECT_EQ(r.out->take_sent().size(), out.size());
                EXPECT_EQ(fast_forwarded(), fast_after + out.size());

                // Back as it was.
                r.in->take_sent();
                if_up(r.out->ifp());
                EXPECT_EQ(set_if_mtu(r.out, 1500), 0);
                delete_route(kRemote, {}, RTF_GATEWAY | RTF_HOST);
                delete_route(kNet, kMask24);
                feed(r.out, arp_reply(kFarMac, kFar, kOtherMac, kOutAddr));
                ipflow_invalidate_all();
                EXPECT_EQ(flows(), 0);
            });
        }
        drop_router(r);
    });
}

// The interface a flow leaves by is detached (its memory goes): the flow's next packets are
// input's (no route any more), nothing reads the interface that went, and the next slow tick
// takes the flow away.
TEST(FlowCache, AnInterfaceDetachedUnderItsFlows)
{
    inet_test::run([] {
        Router r = make_router();
        in_stack([&] {
            Bytes p = from_peer(udp_packet(kPeerAddr, kFar, 100));
            feed(r.in, p);
            feed(r.in, p);
            ASSERT_EQ(r.out->take_sent().size(), 2u);
            ASSERT_EQ(flows(), 1);
            uint64_t fast = fast_forwarded();

            korvan_test::fake_if_detach(r.out);
            r.out = nullptr;
            feed(r.in, p);
            EXPECT_EQ(fast_forwarded(), fast);
            auto back = r.in->take_sent();
            ASSERT_EQ(back.size(), 1u);
            EXPECT_TRUE(pk::check(back[0], pk::ether().dst(kPeerMac) / pk::ipv4().dst(ip(kPeerAddr)) /
                                               pk::icmp().type(ICMP_UNREACH).code(ICMP_UNREACH_NET)));
            ipflow_slowtimo();
            EXPECT_EQ(flows(), 0);
            korvan_test::fake_if_detach(r.in);
        });
    });
}

// Counts what passes the IPv4 input hook, and refuses UDP to port 22.
struct port_filter {
    int seen = 0;
    static int hook(void *arg, struct mbuf **mp, struct ifnet *, int)
    {
        auto *self = static_cast<port_filter *>(arg);
        self->seen++;
        uint8_t h[24];
        m_copydata(*mp, 0, sizeof h, h);
        if (h[9] == 17 && get_be16(h, 22) == 22) {
            m_freem(*mp);
            *mp = nullptr;
        }
        return 0;
    }
};

Bytes to_port(uint16_t port)
{
    Bytes pkt = udp_packet(kPeerAddr, kFar, 20);
    put_be16(pkt.data(), 22, port);
    pkt[26] = pkt[27] = 0;   // no UDP checksum
    return from_peer(pkt);
}

TEST(FlowCache, FiltersOnTheIpv4HooksSeeEveryPacket)
{
    inet_test::run([] {
        Router r = make_router();
        port_filter f;
        in_stack([&] {
            // A flow made before the filter came: from then on its packets meet the filter.
            feed(r.in, to_port(80));
            feed(r.in, to_port(80));
            ASSERT_EQ(fast_forwarded(), 1u);
            r.out->take_sent();
            ASSERT_EQ(pfil_add_hook(port_filter::hook, &f, PFIL_IN, &inet_pfil_hook), 0);
            feed(r.in, to_port(80));
            feed(r.in, to_port(22));
            EXPECT_EQ(f.seen, 2);
            EXPECT_EQ(r.out->take_sent().size(), 1u) << "port 22 refused although the hosts had a flow";
            EXPECT_EQ(fast_forwarded(), 1u);

            // While the filter sits no flow is made: what it allowed once makes no path around it.
            ipflow_invalidate_all();
            for (int k = 0; k < 3; k++)
                feed(r.in, to_port(80));
            EXPECT_EQ(flows(), 0);
            feed(r.in, to_port(22));
            EXPECT_EQ(f.seen, 6);
            EXPECT_EQ(r.out->take_sent().size(), 3u);

            // A hook on output counts as well.
            ASSERT_EQ(pfil_remove_hook(port_filter::hook, &f, PFIL_IN, &inet_pfil_hook), 0);
            ASSERT_EQ(pfil_add_hook(port_filter::hook, &f, PFIL_OUT, &inet_pfil_hook), 0);
            feed(r.in, to_port(80));
            feed(r.in, to_port(80));
            EXPECT_EQ(flows(), 0);
            EXPECT_EQ(f.seen, 8);
            ASSERT_EQ(pfil_remove_hook(port_filter::hook, &f, PFIL_OUT, &inet_pfil_hook), 0);

            // Without filters the cache takes the flow again.
            feed(r.in, to_port(22));
            feed(r.in, to_port(22));
            EXPECT_EQ(fast_forwarded(), 2u);
            EXPECT_EQ(r.out->take_sent().size(), 4u);
        });
        drop_router(r);
    });
}

// A packet that leaves by the link it came from, to a host of the sender's subnet: with
// redirects off the cache takes the flow; once they are on, the sender gets its redirect.
TEST(FlowCache, RedirectsAreStillSent)
{
    inet_test::run([] {
        Router r = make_router();
        const Mac kNearMac = {0x02, 0, 0, 0, 0, 0x4d};
        const Addr kNear = {192, 0, 2, 77};
        Bytes p = from_peer(udp_packet(kPeerAddr, kRemote, 20));
        in_stack([&] {
            feed(r.in, arp_reply(kNearMac, kNear, kOurMac, kOurAddr));
            ASSERT_EQ(add_route({203, 0, 113, 0}, {255, 255, 255, 0}, kNear), 0);
            ipsendredirects = 0;
            feed(r.in, p);
            feed(r.in, p);
            EXPECT_EQ(fast_forwarded(), 1u);
            auto sent = r.in->take_sent();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE(pk::check(sent[1], pk::ether().dst(kNearMac).src(kOurMac) / pk::ipv4().ttl(63)));

            ipsendredirects = 1;
            uint64_t redirects = ipstat[IP_STAT_REDIRECTSENT];
            feed(r.in, p);
            sent = r.in->take_sent();
            EXPECT_EQ(sent.size(), 2u);
            int redirect = 0, forwarded = 0;
            for (const Bytes &b : sent) {
                redirect += pk::matches(b, pk::ether().dst(kPeerMac) / pk::ipv4() / pk::icmp().type(5).code(1).rest(0xc000024d));
                forwarded += pk::matches(b, pk::ether().dst(kNearMac) / pk::ipv4().ttl(63));
            }
            EXPECT_EQ(redirect, 1);
            EXPECT_EQ(forwarded, 1);
            EXPECT_EQ(ipstat[IP_STAT_REDIRECTSENT], redirects + 1);
            EXPECT_EQ(fast_forwarded(), 1u);
        });
        drop_router(r);
    });
}

// Slots other than the stack holder's, owned by simulated threads on the holder's thread
// (their real owners are idle receive threads that see no frame), so that each takes its
// pending flows and drops removed ones exactly when the test says.
struct sim {
    alignas(64) struct work_thread wt;
    explicit sim(struct ipflow_slot *slot, uint32_t flags = WT_CORE | WT_FLOW)
    {
        std::memset(&wt, 0, sizeof wt);
        wt.flags = flags;
        wt.tidx = -1;
        wt.flow_slot = slot;
    }
    // The packet as Ethernet input hands it on, through the fast path on this "thread".
    int forward(const Bytes &frame, struct ifnet *rcvif)
    {
        struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(frame.data())) + 14,
                                  static_cast<int>(frame.size() - 14), 0, rcvif, nullptr);
        if (m == nullptr)
            return -1;
        struct work_thread *saved = nw_wtp_self;
        nw_wtp_self = &wt;
        int done = ipflow_fastforward(m);
        nw_wtp_self = saved;
        if (!done)
            m_freem(m);
        return done;
    }
};

TEST(FlowCache, ThreadsTakeFlowsFromTheirPendingListsAndLetThemGoInTwoPasses)
{
    inet_test::run(
        [] {
            Router r = make_router();
            in_stack([&] {
                ASSERT_EQ(ipflow_nslots, 4);
                struct work_thread *holder = nw_thread_istracked();
                ASSERT_TRUE(holder->flags & WT_FLOW);
                auto *own = static_cast<struct ipflow_slot *>(holder->flow_slot);
                std::vector<struct ipflow_slot *> others;
                for (int i = 0; i < 4; i++)
                    if (&ipflow_threads[i] != own)
                        others.push_back(&ipflow_threads[i]);
                sim a(others[0]), b(others[1]);
                uint32_t out0 = ipflow_pool.pr_nout;

                // Made by the holder: in its own table at once, pending for the others.
                feed(r.in, kFlow);
                ASSERT_EQ(flows(), 1);
                struct ipflow *f = ipflowlist.lh_first;
                EXPECT_NE(own->buckets[f->ipf_hashval], nullptr);
                EXPECT_EQ(others[0]->pending.first, f);
                EXPECT_EQ(__atomic_load_n(&others[0]->work, __ATOMIC_ACQUIRE), 1);
                EXPECT_EQ(f->ipf_pending, 3);
                r.out->take_sent();
                // A takes it in with its first packet and forwards it.
                EXPECT_EQ(a.forward(kFlow, r.in->ifp()), 1);
                EXPECT_EQ(r.out->take_sent().size(), 1u);
                EXPECT_EQ(others[0]->pending.first, nullptr);
                EXPECT_EQ(others[0]->work, 0);
                EXPECT_EQ(f->ipf_pending, 2);

                // Removed while A holds it and B never took it: B never sees it, and it stays
                // allocated until A lets go.
                ipflow_invalidate_all();
                EXPECT_EQ(flows(), 0);
                EXPECT_EQ(own->buckets[f->ipf_hashval], nullptr) << "the holder let go at once";
                EXPECT_EQ(others[1]->pending.first, nullptr);
                ipflow_walk_freelist();
                EXPECT_EQ(ipflow_pool.pr_nout, out0 + 1) << "freed while a thread holds it";
                EXPECT_EQ(b.forward(kFlow, r.in->ifp()), 0);
                EXPECT_EQ(ipflow_pool.pr_nout, out0 + 1);
                EXPECT_EQ(a.forward(kFlow, r.in->ifp()), 0) << "A dropped it before its lookup";
                ipflow_walk_freelist();
                EXPECT_EQ(ipflow_pool.pr_nout, out0) << "the last holder let it go";

                // A thread that comes after the flow was made starts with it pending.
                void *slot = a.wt.flow_slot;
                ASSERT_EQ(ipflow_deregister(slot), 0);
                EXPECT_EQ(ipflow_deregister(slot), EINVAL) << "no longer in use";
                feed(r.in, kFlow);
                ASSERT_EQ(flows(), 1);
                sim later(nullptr);
                ASSERT_EQ(ipflow_register(&later.wt.flow_slot), 0);
                EXPECT_EQ(later.wt.flow_slot, slot) << "the slot that was free";
                r.out->take_sent();
                EXPECT_EQ(later.forward(kFlow, r.in->ifp()), 1);
                EXPECT_EQ(r.out->take_sent().size(), 1u);
                // A slot given back with flows in its table: they go back to pending.
                ASSERT_EQ(ipflow_deregister(slot), 0);
                EXPECT_NE(others[0]->pending.first, nullptr);
                sim again(nullptr);
                ASSERT_EQ(ipflow_register(&again.wt.flow_slot), 0);
                EXPECT_EQ(again.forward(kFlow, r.in->ifp()), 1);

                // Every slot in use: none to take. Threads that cannot hold the stack take none.
                sim extra(nullptr);
                EXPECT_EQ(ipflow_register(&extra.wt.flow_slot), EAGAIN);
                sim oob(nullptr, WT_OOB | WT_FLOW);
                EXPECT_EQ(ipflow_register(&oob.wt.flow_slot), 1);
                EXPECT_EQ(ipflow_deregister(nullptr), 1);
                struct ipflow_slot bogus = {};
                EXPECT_EQ(ipflow_deregister(&bogus), EINVAL);
                // A thread without a slot leaves its packets to input.
                sim none(nullptr, WT_CORE);
                EXPECT_EQ(none.forward(kFlow, r.in->ifp()), 0);
                ipflow_invalidate_all();
                EXPECT_EQ(again.forward(kFlow, r.in->ifp()), 0);
                ipflow_walk_freelist();
                EXPECT_EQ(ipflow_pool.pr_nout, out0);
            });
            drop_router(r);
        },
        {"-t", "4"});
}

// ---- The cache on and off give the same frames ----

// Frames of a step, as "in:" or "out:" and hex, one a line. Errors the stack makes itself
// carry an identification from its sequential counter, seeded from the clock: theirs (and the
// header checksum) are left out.
void record(std::ostream &log, const char *where, const std::vector<Bytes> &frames)
{
    for (Bytes f : frames) {
        if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00) {
            const uint8_t *src = f.data() + 26;
            if (std::memcmp(src, kOurAddr.data(), 4) == 0 || std::memcmp(src, kOutAddr.data(), 4) == 0)
                f[18] = f[19] = f[24] = f[25] = 0;
        }
        log << where << ':';
        for (uint8_t b : f) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", b);
            log << h;
        }
        log << '\n';
    }
}

// Traffic of several flows both ways with everything the cache must notice in between.
void script(Router &r, std::ostream &log)
{
    auto go = [&](fake_if *f, const Bytes &frame) {
        feed(f, frame);
        record(log, "in", r.in->take_sent());
        record(log, "out", r.out->take_sent());
    };
    auto udp_from = [](uint8_t host, Addr dst, size_t n, uint8_t tos = 0) {
        return from_peer(udp_packet({192, 0, 2, host}, dst, n, [tos](Ip &h) { h.tos = tos; }));
    };
    Bytes tcp_like = udp_packet(kPeerAddr, kGw2, 60, [](Ip &h) {
        h.p = 6;
        h.id = 77;
    });
    const Bytes back = inet_test::ether(kOtherMac, kFarMac, 0x0800, udp_packet(kFar, kPeerAddr, 48));
    ASSERT_EQ(add_route({203, 0, 113, 0}, {255, 255, 255, 0}, kFar), 0);
    for (int round = 0; round < 3; round++) {
        for (uint8_t h : {1, 3, 4})
            go(r.in, udp_from(h, kFar, 30 + h));
        go(r.in, udp_from(1, kRemote, 200, 0x10));
        go(r.in, from_peer(tcp_like));
        go(r.out, back);
    }
    go(r.in, from_peer(udp_packet(kPeerAddr, kFar, 40, [](Ip &h) { h.ttl = 1; })));
    go(r.in, from_peer(udp_packet(kPeerAddr, kFar, 40, [](Ip &h) { h.options = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}; })));
    go(r.in, from_peer(udp_packet(kPeerAddr, kFar, 64, [](Ip &h) { h.off = IP_MF; })));
    go(r.in, from_peer(udp_packet(kPeerAddr, kFar, 64, [](Ip &h) { h.off = 8; })));
    // A smaller table than the flows.
    ASSERT_EQ(set_maxflows(2), 0);
    for (int round = 0; round < 2; round++)
        for (uint8_t h : {1, 3, 4, 5})
            go(r.in, udp_from(h, kFar, 24));
    ASSERT_EQ(set_maxflows(256), 0);
    // Routes and neighbours change under the flows.
    struct sockaddr_in gw = sin_of(kGw2);
    struct rtentry *rt = route_to(kRemote);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt_setgate(rt, rt_key(rt), sintosa(&gw)), 0);
    go(r.in, udp_from(1, kRemote, 200, 0x10));
    go(r.in, udp_from(1, kRemote, 200, 0x10));
    go(r.out, arp_reply({0x02, 0, 0, 0, 0, 0x1a}, kGw2, kOtherMac, kOutAddr));
    go(r.in, udp_from(1, kRemote, 200, 0x10));
    go(r.in, from_peer(tcp_like));
    ASSERT_EQ(set_if_mtu(r.out, 1000), 0);
    for (int k = 0; k < 2; k++) {
        go(r.in, udp_from(3, kFar, 1200));
        go(r.in, from_peer(udp_packet({192, 0, 2, 3}, kFar, 1200, [](Ip &h) { h.off = IP_DF; })));
        go(r.in, udp_from(3, kFar, 900));
    }
    ASSERT_EQ(delete_route({203, 0, 113, 0}, {255, 255, 255, 0}), 0);
    go(r.in, udp_from(1, kRemote, 200, 0x10));
    go(r.in, udp_from(1, kRemote, 200, 0x10));
    if_down(r.out->ifp());
    go(r.in, udp_from(4, kFar, 24));
    if_up(r.out->ifp());
    for (int k = 0; k < 3; k++) {
        go(r.in, udp_from(4, kFar, 24));
        go(r.out, back);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The script in a stack with the cache on or off, its frames written to path.
void run_script(bool on, const std::string &path)
{
    std::vector<std::string> args;
    if (!on)
        args = {"-p", "tcpip", "fastforward=0"};
    inet_test::run(
        [&] {
            Router r = make_router();
            in_stack([&] {
                std::ofstream log(path);
                ASSERT_TRUE(log.is_open()) << "cannot write " << path;
                script(r, log);
                uint64_t fast = fast_forwarded();
                if (on)
                    EXPECT_GT(fast, 20u) << "the cache took part";
                else
                    EXPECT_EQ(fast, 0u);
            });
            drop_router(r);
        },
        args);
}

TEST(FlowCache, TheSameFramesWithTheCacheAndWithout)
{
    const char *root = std::getenv("KORVAN_TEST_ROOT");
    std::string base =
        std::string(root != nullptr ? root : "/tmp") + "/flow-script-" + std::to_string(stack_test::test_pid());
    for (bool on : {true, false})
        run_script(on, base + (on ? "-on" : "-off"));
    std::string with = read_file(base + "-on"), without = read_file(base + "-off");
    std::remove((base + "-on").c_str());
    std::remove((base + "-off").c_str());
    ASSERT_FALSE(without.empty());
    std::istringstream a(with), b(without);
    std::string la, lb;
    int line = 0;
    while (true) {
        bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
        line++;
        if (!ga && !gb)
            break;
        ASSERT_EQ(la, lb) << "frame " << line << " differs (first with the cache, then without)";
    }
    EXPECT_GE(line, 50) << "frames compared";
}

}  // namespace

// IPv6's row of the fast-forward flow cache in a running stack with two fake interfaces: fake0
// (2001:db8::1/64, the peer 2001:db8::2 on it) and fake1 (2001:db8:1::1/64, the reachable
// neighbour 2001:db8:1::2 on it). A forwarded flow's next packets leave from the receiving
// thread exactly as forwarding sent the first; what forwarding must answer or look at (hop
// limit 1, too big for the next link, hop-by-hop options, ICMPv6, a redirect) still reaches
// it; and any change of routes, addresses, the interface, its MTU, the neighbour or the
// forwarding switch is seen by the very next packet.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/route/route.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::run;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

constexpr Mac kMac1 = {0x02, 0, 0, 0, 0x01, 0x01};      // fake1
constexpr Mac kNeighMac = {0x02, 0, 0, 0, 0x01, 0x02};  // 2001:db8:1::2 on fake1
constexpr Mac kMovedMac = {0x02, 0, 0, 0, 0x01, 0x09};  // the same neighbour on a new card
const Ip6 kAddr1 = a6("2001:db8:1::1");
const Ip6 kNeigh = a6("2001:db8:1::2");

// Stack context: hands the frame in, then takes everything queued through input.
void feed(fake_if *f, const Bytes &frame)
{
    f->inject(frame);
    while (process_pkts(&stk_ctl, nw_thread_istracked()) > 0) {
    }
}

// Stack context: a neighbour advertisement from the neighbour on fake1 (solicited or not).
void advertise(fake_if *f1, const Mac &mac, bool solicited)
{
    uint32_t flags = (solicited ? 0x40000000u : 0) | 0x20000000u;
    feed(f1, frame(kMac1, mac,
                   ip6({kNeigh, kAddr1, 58, 255}, icmp6(kNeigh, kAddr1, 136, 0, flags, nd_body(kNeigh, 2, &mac)))));
}

struct Lab {
    fake_if *f0, *f1;
};

// fake1 up with its address, forwarding on, the neighbour reachable (it answered a probe).
Lab router()
{
    Lab l;
    l.f0 = bring_up();
    l.f1 = in_stack_value([] {
        fake_if *f = korvan_test::fake_if_attach("fake1", kMac1);
        in6_if_up(f->ifp());
        EXPECT_EQ(add_address(f->ifp(), kAddr1, 64), 0);
        ip6_forwarding = 1;
        return f;
    });
    in_stack([&] {
        Ip6 group = solicited(kAddr1);
        feed(l.f1,
             frame(group_mac(group), kNeighMac,
                   ip6({kNeigh, group, 58, 255}, icmp6(kNeigh, group, 135, 0, 0, nd_body(kAddr1, 1, &kNeighMac)))));
        advertise(l.f1, kNeighMac, true);
        l.f0->take_sent();
        l.f1->take_sent();
    });
    EXPECT_EQ(neighbour(l.f1->ifp(), kNeigh).state, ND6_LLINFO_REACHABLE);
    return l;
}

Bytes udp_body(size_t n)
{
    return cat({{0x9c, 0x40, 0x23, 0x28, uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0}, Bytes(n, 0x5a)});
}

Bytes packet(uint8_t hlim = 64, size_t n = 100, uint8_t nxt = 17, const Bytes &payload = {})
{
    Hdr h;
    h.src = kPeerAddr;
    h.dst = kNeigh;
    h.nxt = nxt;
    h.hlim = hlim;
    return ip6(h, payload.empty() ? udp_body(n) : payload);
}

// Stack context: the IPv6 flows, and the packets they sent since the last slow tick.
int flows6()
{
    int n = 0;
    for (struct ipflow *f = ipflowlist.lh_first; f != nullptr; f = f->ipf_list.le_next)
        n += f->ipf_key.family == AF_INET6;
    return n;
}

uint64_t fast6()
{
    uint64_t n = 0;
    for (struct ipflow *f = ipflowlist.lh_first; f != nullptr; f = f->ipf_list.le_next)
        if (f->ipf_key.family == AF_INET6)
            n += __atomic_load_n(&f->ipf_uses, __ATOMIC_RELAXED);
    return n;
}

// The UDP packets among the frames (Ethernet header kept).
std::vector<Bytes> udp_frames(const std::vector<Bytes> &frames)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames)
        if (f.size() > 54 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 17)
            out.push_back(f);
    return out;
}

// ICMPv6 errors (types below 128) among the frames: their types.
std::vector<int> errors_of(const std::vector<Bytes> &frames)
{
    std::vector<int> out;
    for (const Bytes &p : packets_of(frames))
        if (p.size() > 40 && p[6] == 58 && p[40] < 128)
            out.push_back(p[40]);
    return out;
}

int set_mtu(fake_if *f, int mtu)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, f->ifp()->if_xname, sizeof ifr.ifr_name);
    ifr.ifr_mtu = mtu;
    return f->ifp()->if_ioctl(f->ifp(), SIOCSIFMTU, &ifr);
}

TEST(Flow6, NextPacketsLeaveFromTheCacheAsForwardingSentTheFirst)
{
    run([] {
        Lab l = router();
        in_stack([&] {
            const Bytes frame0 = to_us(packet());
            feed(l.f0, frame0);
            auto first = udp_frames(l.f1->take_sent());
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(flows6(), 1) << "forwarding made the flow";
            uint64_t received = ip6stat[IP6_STAT_TOTAL], forwarded = ip6stat[IP6_STAT_FORWARD];

            feed(l.f0, frame0);
            auto second = udp_frames(l.f1->take_sent());
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0], first[0]) << "the cache sends what forwarding sent";
            EXPECT_TRUE(pk::check(second[0], pk::ether().dst(kNeighMac).src(kMac1) / pk::ipv6().hop_limit(63)));
            EXPECT_EQ(ip6stat[IP6_STAT_TOTAL], received) << "it did not go through input";
            EXPECT_EQ(fast6(), 1u);

            // A frame with padding after the packet leaves without it.
            Bytes padded = frame0;
            padded.insert(padded.end(), 7, 0xee);
            feed(l.f0, padded);
            auto third = udp_frames(l.f1->take_sent());
            ASSERT_EQ(third.size(), 1u);
            EXPECT_EQ(third[0], first[0]);

            // The slow tick folds the uses into the statistics.
            ipflow_slowtimo();
            EXPECT_EQ(ip6stat[IP6_STAT_FORWARD], forwarded + 2);
            EXPECT_EQ(ip6stat[IP6_STAT_TOTAL], received + 2);

            // Another traffic class, and the reverse direction, are flows of their own.
            Bytes other = packet();
            other[0] = 0x60 | 0x02;  // traffic class 0x20
            feed(l.f0, to_us(other));
            EXPECT_EQ(flows6(), 2);
            EXPECT_EQ(udp_frames(l.f1->take_sent()).size(), 1u);
        });
    });
}

// What the flow's key matches but forwarding must still see: the answer its sender is owed,
// or the options only input reads.
struct LeftCase {
    const char *name;
    std::function<Bytes()> make;
    std::function<void(Lab &)> before;  // stack context, after the flow was made
    bool forwarded;
    int error;  // ICMPv6 error type back on fake0, or -1
};

TEST(Flow6, WhatForwardingMustAnswerStillReachesIt)
{
    const LeftCase cases[] = {
        {"hop limit 1", [] { return packet(1); }, nullptr, false, 3},
        {"too big for the next link", [] { return packet(64, 1400); },
         [](Lab &l) { EXPECT_EQ(set_mtu(l.f1, 1280), 0); }, false, 2},
        {"a hop-by-hop header",
         [] {
             return packet(64, 100, 0, opts_header(17, {opt(1, {0, 0})}, true));
         },
         nullptr, false, -1},
    };
    for (const LeftCase &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            Lab l = router();
            in_stack([&] {
                feed(l.f0, to_us(packet()));
                ASSERT_EQ(flows6(), 1);
                l.f1->take_sent();
                l.f0->take_sent();
                if (c.before)
                    c.before(l);
                uint64_t received = ip6stat[IP6_STAT_TOTAL];
                feed(l.f0, to_us(c.make()));
                EXPECT_EQ(ip6stat[IP6_STAT_TOTAL], received + 1) << "it went through input";
                EXPECT_EQ(fast6(), 0u);
                auto out = l.f1->take_sent();
                EXPECT_EQ(udp_frames(out).size(), c.forwarded ? 1u : 0u);
                auto errs = errors_of(l.f0->take_sent());
                if (c.error < 0) {
                    EXPECT_TRUE(errs.empty());
                } else {
                    ASSERT_EQ(errs.size(), 1u);
                    EXPECT_EQ(errs[0], c.error);
                }
            });
        });
    }
}

// A packet that leaves by the link it came in on owes its sender a redirect, every time.
TEST(Flow6, PacketsBackOutOfTheirLinkKeepTheirRedirects)
{
    run([] {
        Lab l = router();
        in_stack([&] {
            struct sockaddr_in6 d, m, g;
            struct in6_addr net, mask, gw;
            std::memcpy(&net, a6("2001:db8:5::").data(), 16);
            std::memcpy(&mask, a6("ffff:ffff:ffff:ffff::").data(), 16);
            std::memcpy(&gw, kPeerAddr.data(), 16);
            sockaddr_in6_init(&d, &net);
            sockaddr_in6_init(&m, &mask);
            sockaddr_in6_init(&g, &gw);
            ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&d),
                                reinterpret_cast<struct sockaddr *>(&g), reinterpret_cast<struct sockaddr *>(&m),
                                RTF_UP | RTF_STATIC | RTF_GATEWAY, nullptr),
                      0);
            feed(l.f0, frame(kOurMac, kPeerMac,
                             ip6({kPeerAddr, kOurAddr, 58, 255},
                                 icmp6(kPeerAddr, kOurAddr, 136, 0, 0x60000000u, nd_body(kPeerAddr, 2, &kPeerMac)))));
            ASSERT_EQ(neighbour(l.f0->ifp(), kPeerAddr).state, ND6_LLINFO_REACHABLE);
            l.f0->take_sent();
            uint64_t redirects = ip6stat[IP6_STAT_REDIRECTSENT];
            Hdr h;
            h.src = kPeerAddr;
            h.dst = a6("2001:db8:5::1");
            h.nxt = 17;
            for (int i = 0; i < 2; i++)
                feed(l.f0, to_us(ip6(h, udp_body(20))));
            EXPECT_EQ(udp_frames(l.f0->take_sent()).size(), 2u) << "both forwarded";
            EXPECT_EQ(ip6stat[IP6_STAT_REDIRECTSENT], redirects + 2) << "forwarding owed both a redirect";
            EXPECT_EQ(flows6(), 0);
        });
    });
}

TEST(Flow6, Icmp6MakesNoFlow)
{
    run([] {
        Lab l = router();
        in_stack([&] {
            Bytes echo = ip6({kPeerAddr, kNeigh, 58, 64}, echo_request(kPeerAddr, kNeigh, 7, 1, Bytes(32, 1)));
            feed(l.f0, to_us(echo));
            feed(l.f0, to_us(echo));
            EXPECT_EQ(flows6(), 0);
            EXPECT_EQ(packets_of(l.f1->take_sent()).size() >= 2, true);
        });
    });
}

// A change after the flow was made, and where the next packet must go.
struct ChangeCase {
    const char *name;
    std::function<void(Lab &)> change;  // stack context
    // What fake1 sends of the next packet: nothing, or a frame to this Ethernet address.
    bool out_fake1;
    Mac to;
};

TEST(Flow6, EveryChangeIsSeenByTheNextPacket)
{
    const ChangeCase cases[] = {
        {"a route sends the destination elsewhere",
         [](Lab &) {
             struct sockaddr_in6 d, g;
             struct in6_addr a, gw;
             std::memcpy(&a, kNeigh.data(), 16);
             std::memcpy(&gw, kPeerAddr.data(), 16);
             sockaddr_in6_init(&d, &a);
             sockaddr_in6_init(&g, &gw);
             EXPECT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&d),
                                 reinterpret_cast<struct sockaddr *>(&g), nullptr,
                                 RTF_UP | RTF_STATIC | RTF_GATEWAY | RTF_HOST, nullptr),
                       0);
         },
         false,
         {}},
        {"the destination becomes our own address",
         [](Lab &l) { EXPECT_EQ(add_address(l.f0->ifp(), kNeigh, 128), 0); },
         false,
         {}},
        {"the outgoing interface goes down", [](Lab &l) { if_down(l.f1->ifp()); }, false, {}},
        {"forwarding is turned off", [](Lab &) { ip6_forwarding = 0; }, false, {}},
        {"the neighbour moves to another link-layer address", [](Lab &l) { advertise(l.f1, kMovedMac, false); }, true,
         kMovedMac},
        {"the MTU grows again", [](Lab &l) { EXPECT_EQ(set_mtu(l.f1, 1500), 0); }, true, kNeighMac},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            Lab l = router();
            in_stack([&] {
                const Bytes pkt = to_us(packet());
                feed(l.f0, pkt);
                feed(l.f0, pkt);
                ASSERT_EQ(fast6(), 1u) << "the flow is in use";
                l.f1->take_sent();
                c.change(l);
                l.f1->take_sent();
                uint64_t fast = fast6();
                feed(l.f0, pkt);
                auto out = udp_frames(l.f1->take_sent());
                if (!c.out_fake1) {
                    EXPECT_TRUE(out.empty());
                    EXPECT_EQ(fast6(), fast) << "the cache did not send it";
                } else {
                    ASSERT_EQ(out.size(), 1u);
                    EXPECT_TRUE(pk::check(out[0], pk::ether().dst(c.to).src(kMac1) / pk::ipv6().hop_limit(63)));
                }
            });
        });
    }
}

// A flow in use keeps its neighbour checked: when the reachable time runs out the stack probes
// it (unicast solicitations) while the packets keep leaving; an answer keeps the flow going, and
// a neighbour that stops answering loses its entry, and the flow with it, so that forwarding
// resolves the address anew.
TEST(Flow6, NeighbourDetectionGoesOnUnderAFlow)
{
    run([] {
        Lab l = router();
        freeze_clock();
        const Bytes pkt = to_us(packet());
        struct Phase {
            size_t fed = 0, forwarded = 0, unicast_probes = 0, multicast_probes = 0;
        };
        auto drive = [&](bool answer) {
            Phase p;
            for (int step = 0; step < 120; step++) {
                in_stack([&] {
                    feed(l.f0, pkt);
                    p.fed++;
                    std::vector<Bytes> sent = l.f1->take_sent();
                    p.forwarded += udp_frames(sent).size();
                    for (const Bytes &ns : icmp6_of_type(sent, 135)) {
                        if (ns[24] == 0xff) {
                            p.multicast_probes++;
                        } else {
                            p.unicast_probes++;
                            if (answer)
                                advertise(l.f1, kNeighMac, true);
                        }
                    }
                });
                advance_ms(500);
            }
            return p;
        };
        Phase answered = drive(true);
        EXPECT_GE(answered.unicast_probes, 1u) << "the neighbour was checked";
        EXPECT_EQ(answered.forwarded, answered.fed) << "every packet left meanwhile";
        EXPECT_EQ(answered.multicast_probes, 0u);

        Phase silent = drive(false);
        EXPECT_GE(silent.unicast_probes, 1u);
        EXPECT_GE(silent.multicast_probes, 1u) << "the entry went and output asked for the address again";
        EXPECT_LT(silent.forwarded, silent.fed) << "packets wait for the address instead of leaving";
    });
}

}  // namespace

// The neighbour cache on a clock the test steps: resolution with its solicitations, the held
// packet and its replacement, the address-unreachable error after the last try, reachable to
// stale to delay to probe and what ends each; the bound of entries that senders make by
// asking, with their short life; the prefix list's sysctl form; a tentative address kept out
// of source selection.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netif/if_dl.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

const Ip6 kNew = a6("2001:db8::3");
const Mac kNewMac = {0x02, 0, 0, 0, 0, 3};

Bytes our_echo(const Ip6 &dst, uint16_t seq)
{
    return ip6({kOurAddr, dst}, echo_request(kOurAddr, dst, 0x55, seq, {'n', 'u', 'd'}));
}

// The advertisement kNew sends: solicited or not, with its link-layer address.
Bytes advert(bool solicited, bool override_flag, const Mac &mac = kNewMac)
{
    uint32_t flags = (solicited ? 0x40000000u : 0) | (override_flag ? 0x20000000u : 0);
    const Ip6 dst = solicited ? kOurAddr : a6("ff02::1");
    return frame(solicited ? kOurMac : group_mac(dst), mac,
                 ip6({kNew, dst, 58, 255}, icmp6(kNew, dst, 136, 0, flags, nd_body(kNew, 2, &mac))));
}

// The solicitations among frames: how many, and whether they went to the group (else to kNew).
struct Solicits {
    size_t to_group = 0, to_neighbour = 0;
};
Solicits solicits_of(const std::vector<Bytes> &frames)
{
    Solicits s;
    for (const Bytes &p : icmp6_of_type(frames, 135)) {
        EXPECT_EQ(Ip6(*reinterpret_cast<const Ip6 *>(p.data() + 48)), kNew) << "the target";
        EXPECT_EQ(p[7], 255);
        if (p[24] == 0xff)
            s.to_group++;
        else
            s.to_neighbour++;
    }
    return s;
}

TEST(Ipv6Neighbours, ResolutionHeldPacketsAndTheLastTry)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        // The first packet starts resolution: one solicitation to the group, the packet held.
        ASSERT_EQ(send(ifp, our_echo(kNew, 1)), 0);
        Solicits s = solicits_of(wait_sent_others(f, 1));
        EXPECT_EQ(s.to_group, 1u);
        Neighbour n = in_stack_value([&] { return neighbour(ifp, kNew); });
        EXPECT_EQ(n.state, ND6_LLINFO_INCOMPLETE);
        EXPECT_EQ(n.asked, 1);
        // A second one takes the first one's place (one packet held), and asks nothing more.
        ASSERT_EQ(send(ifp, our_echo(kNew, 2)), 0);
        EXPECT_TRUE(f->take_sent().empty());
        // A second apart, two more solicitations; a second after the third the entry goes and
        // the held packet is reported unreachable (to ourselves, its sender).
        uint64_t unreach = icmp6stat_of(ICMP6_STAT_OUTHIST + 1);
        uint64_t now_ms = 0;
        for (int i = 2; i <= 3; i++) {
            uint64_t due = (i - 1) * 1000ull;
            advance_ms(due - 100 - now_ms);
            EXPECT_TRUE(without_listener_messages(f->take_sent()).empty()) << "not before the second is up";
            advance_ms(200);
            now_ms = due + 100;
            EXPECT_EQ(solicits_of(f->take_sent()).to_group, 1u) << "solicitation " << i;
            EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, kNew); }).asked, i);
        }
        advance_ms(1000);
        EXPECT_TRUE(solicits_of(f->take_sent()).to_group == 0) << "no fourth";
        EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, kNew); }).state, -99) << "the entry is gone";
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_OUTHIST + 1), unreach + 1) << "one unreachable, for the held packet";

        // Again, answered this time: the held packet (the last one) leaves for the new address.
        ASSERT_EQ(send(ifp, our_echo(kNew, 3)), 0);
        ASSERT_EQ(send(ifp, our_echo(kNew, 4)), 0);
        f->take_sent();
        inject(f, advert(true, true));
        std::vector<Bytes> sent = wait_sent_others(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kNewMac) / pk::ipv6().dst(kNew) / pk::icmp6().type(128).seq(4)));
        EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, kNew); }).state, ND6_LLINFO_REACHABLE);
    });
}

TEST(Ipv6Neighbours, ReachableStaleDelayProbe)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        auto state = [&] { return in_stack_value([&] { return neighbour(ifp, kNew); }).state; };
        ASSERT_EQ(send(ifp, our_echo(kNew, 1)), 0);
        inject(f, advert(true, true));
        ASSERT_EQ(state(), ND6_LLINFO_REACHABLE);
        // Reachable for the drawn reachable time (14 to 44 s from the 30 s base), then stale.
        uint32_t reachable = in_stack_value([&] { return ND_IFINFO(ifp)->reachable; });
        EXPECT_GE(reachable, 14u);
        EXPECT_LE(reachable, 44u);
        advance_ms(reachable * 1000ull - 1000);
        EXPECT_EQ(state(), ND6_LLINFO_REACHABLE);
        advance_ms(2000);
        EXPECT_EQ(state(), ND6_LLINFO_STALE);
        // A packet to a stale neighbour goes at once and starts the delay; 5 s on, probes.
        f->take_sent();
        ASSERT_EQ(send(ifp, our_echo(kNew, 2)), 0);
        EXPECT_EQ(icmp6_of_type(f->take_sent(), 128).size(), 1u) << "sent without waiting";
        EXPECT_EQ(state(), ND6_LLINFO_DELAY);
        advance_ms(4900);
        EXPECT_EQ(state(), ND6_LLINFO_DELAY);
        advance_ms(200);
        EXPECT_EQ(state(), ND6_LLINFO_PROBE);
        Solicits s = solicits_of(f->take_sent());
        EXPECT_EQ(s.to_neighbour, 1u) << "the first probe goes to the neighbour itself";
        EXPECT_EQ(s.to_group, 0u);
        ASSERT_EQ(send(ifp, our_echo(kNew, 3)), 0);
        EXPECT_EQ(icmp6_of_type(f->take_sent(), 128).size(), 1u) << "sent at once while probing too";
        // An answer ends the probing.
        inject(f, advert(true, false));
        EXPECT_EQ(state(), ND6_LLINFO_REACHABLE);
        // Unanswered: three probes a second apart, then the entry goes.
        advance_ms(reachable * 1000ull + 1000);
        ASSERT_EQ(state(), ND6_LLINFO_STALE);
        ASSERT_EQ(send(ifp, our_echo(kNew, 4)), 0);
        advance_ms(5100);
        f->take_sent();
        for (int i = 2; i <= 3; i++) {
            advance_ms(1000);
            EXPECT_EQ(solicits_of(f->take_sent()).to_neighbour, 1u) << "probe " << i;
        }
        advance_ms(1000);
        EXPECT_EQ(state(), -99);
    });
}

// What advertisements change: an unsolicited one with override replaces the address (stale);
// without override it leaves the address and makes a reachable entry stale; one for a target
// the cache does not hold creates nothing.
TEST(Ipv6Neighbours, AdvertisementsAndTheOverrideFlag)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        auto state = [&] { return in_stack_value([&] { return neighbour(ifp, kNew); }).state; };
        inject(f, advert(false, true));
        EXPECT_EQ(state(), -99) << "unsolicited, for an address the cache does not hold";
        ASSERT_EQ(send(ifp, our_echo(kNew, 1)), 0);
        inject(f, advert(true, true));
        ASSERT_EQ(state(), ND6_LLINFO_REACHABLE);
        const Mac other = {0x02, 0, 0, 0, 0, 0x33};
        inject(f, advert(false, false, other));
        EXPECT_EQ(state(), ND6_LLINFO_STALE) << "another address without override: only doubt";
        f->take_sent();
        ASSERT_EQ(send(ifp, our_echo(kNew, 2)), 0);
        std::vector<Bytes> sent = without_listener_messages(f->take_sent());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kNewMac))) << "the address kept";
        inject(f, advert(false, true, other));
        EXPECT_EQ(state(), ND6_LLINFO_STALE);
        ASSERT_EQ(send(ifp, our_echo(kNew, 3)), 0);
        sent = without_listener_messages(f->take_sent());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(other))) << "replaced by the override";
    });
}

// Solicitations from made-up senders: at the bound no more entries and no answers to new
// senders (each would need resolution of its own), the neighbours in use stay; the entries
// they made go once probing them finds nobody there.
TEST(Ipv6Neighbours, EntriesThatSendersMakeAreBounded)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        constexpr int kBound = 50, kSenders = 200;
        in_stack([] { nd6_maxlearned = kBound; });
        uint64_t refused0 = in_stack_value([] { return nd6_refused; });
        int inuse0 = in_stack_value([] { return nd6_inuse; });
        size_t answers = 0;
        for (int i = 0; i < kSenders; i++) {
            Ip6 src = a6("2001:db8::1:0");
            src[14] = static_cast<uint8_t>(i >> 8);
            src[15] = static_cast<uint8_t>(i);
            Mac mac = {0x02, 0x10, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            Ip6 group = solicited(kOurAddr);
            inject(f, frame(group_mac(group), mac,
                            ip6({src, group, 58, 255}, icmp6(src, group, 135, 0, 0, nd_body(kOurAddr, 1, &mac)))));
        }
        answers = icmp6_of_type(settle_sent(f, 300), 136).size();
        EXPECT_EQ(in_stack_value([] { return nd6_learned; }), kBound);
        EXPECT_EQ(in_stack_value([] { return nd6_refused; }) - refused0, uint64_t(kSenders - kBound));
        EXPECT_EQ(answers, size_t(kBound)) << "only the senders it could learn are answered";
        EXPECT_EQ(in_stack_value([] { return nd6_inuse; }) - inuse0, kBound);
        EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, kPeerAddr); }).state, ND6_LLINFO_REACHABLE);
        // The known peer is still answered.
        inject(f, to_us(ip6({kPeerAddr, kOurAddr}, echo_request(kPeerAddr, kOurAddr, 1, 1, {}))));
        EXPECT_EQ(icmp6_of_type(wait_sent_others(f, 1), 129).size(), 1u);
        // Our answers put them in delay; unanswered probes end them and give their memory back.
        advance_ms(10000);
        EXPECT_EQ(in_stack_value([] { return nd6_learned; }), 0);
        EXPECT_EQ(in_stack_value([] { return nd6_inuse; }), inuse0);
        EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, kPeerAddr); }).state, ND6_LLINFO_REACHABLE);
    });
}

// net.inet6.icmp6.nd6_prlist in the stack's own memory: the size always comes back, ENOMEM
// when it exceeds the buffer, records only while they fit.
TEST(Ipv6Neighbours, PrefixListSysctlRecords)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        ASSERT_EQ(in_stack_value([&] { return add_address(f->ifp(), a6("2001:db8:77::1"), 48); }), 0);
        in_stack([] {
            size_t need = 0;
            ASSERT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, nullptr, &need, nullptr, 0, nullptr), 0);
            ASSERT_GE(need, 2u * ND6_PRLIST_RECLEN) << "fe80::/64 and the two prefixes";
            std::vector<uint8_t> buf(need + 10, 0xee);
            size_t len = need - 1;
            EXPECT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, buf.data(), &len, nullptr, 0, nullptr), ENOMEM);
            EXPECT_EQ(len, need) << "the size needed, all the same";
            EXPECT_EQ(buf[need - ND6_PRLIST_RECLEN], 0xee) << "the record that did not fit is not written";
            len = need;
            EXPECT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, buf.data(), &len, nullptr, 0, nullptr), 0);
            bool found = false;
            for (size_t at = 0; at < need; at += ND6_PRLIST_RECLEN)
                found |= buf[at + 8] == 0x20 && buf[at + 13] == 0x77 && buf[at + 32] == 48;
            EXPECT_TRUE(found);
            int one = 1;
            EXPECT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, nullptr, &len, &one, sizeof one, nullptr), EPERM);
            EXPECT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, buf.data(), nullptr, nullptr, 0, nullptr), EINVAL);
            EXPECT_EQ(nd6_sysctl(23, nullptr, &len, nullptr, 0, nullptr), ENOPROTOOPT);
        });
    });
}

// An advertisement's target that stops being a router takes the routes through it along, also
// when a proxy (another sender) says so.
TEST(Ipv6Neighbours, RouterFlagLossFlushesRoutesThroughTheTarget)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        const Ip6 router = a6("fe80::3"), proxy = a6("fe80::4"), far = a6("2001:db8:99::1");
        auto na = [&](const Ip6 &src, uint32_t flags, const Ip6 &dst) {
            return frame(dst[0] == 0xff ? group_mac(dst) : kOurMac, kNewMac,
                         ip6({src, dst, 58, 255}, icmp6(src, dst, 136, 0, flags, nd_body(router, 2, &kNewMac))));
        };
        ASSERT_EQ(send(ifp, ip6({kOurLL, router}, echo_request(kOurLL, router, 1, 1, {}))), 0);
        inject(f, na(router, 0xe0000000u, kOurLL));  // router, solicited, override
        ASSERT_EQ(in_stack_value([&] { return neighbour(ifp, router); }).isrouter, 1);
        auto route_via_router = [&] {
            return in_stack_value([&] {
                struct sockaddr_in6 dst;
                struct in6_addr a;
                std::memcpy(a.s6_addr, far.data(), 16);
                sockaddr_in6_init(&dst, &a);
                struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&dst), 0, nullptr);
                bool via = rt != nullptr && (rt->rt_flags & RTF_GATEWAY) && (rt->rt_flags & RTF_HOST);
                if (rt != nullptr)
                    rtfree(rt);
                return via;
            });
        };
        in_stack([&] {
            struct sockaddr_in6 dst, gw;
            struct in6_addr a, g;
            std::memcpy(a.s6_addr, far.data(), 16);
            std::memcpy(g.s6_addr, router.data(), 16);
            in6_setscope(&g, ifp, nullptr);
            sockaddr_in6_init(&dst, &a);
            sockaddr_in6_init(&gw, &g);
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&dst),
                                reinterpret_cast<struct sockaddr *>(&gw), nullptr,
                                RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &rt),
                      0);
            if (rt != nullptr)
                rt->rt_refcnt--;
        });
        ASSERT_TRUE(route_via_router());
        inject(f, na(proxy, 0x20000000u, a6("ff02::1")));  // from another sender, no router flag
        EXPECT_EQ(in_stack_value([&] { return neighbour(ifp, router); }).isrouter, 0);
        EXPECT_FALSE(route_via_router()) << "the route through the former router is gone";
    });
}

// A proxied address (an announce route with the link-layer address to give): solicitations
// for it are answered with that address, solicited, without the router or override flags.
TEST(Ipv6Neighbours, ProxyAdvertisementsForAnnouncedRoutes)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        struct ifnet *ifp = f->ifp();
        const Ip6 proxied = a6("2001:db8::50");
        const Mac given = {0x02, 0, 0, 0, 0, 0x50};
        in_stack([&] {
            struct sockaddr_in6 dst;
            struct in6_addr a;
            std::memcpy(a.s6_addr, proxied.data(), 16);
            sockaddr_in6_init(&dst, &a);
            union {
                struct sockaddr_dl sdl;
                uint8_t room[64];
            } gw;
            ASSERT_NE(sockaddr_dl_init(&gw.sdl, sizeof gw, static_cast<uint16_t>(ifp->if_index), ifp->if_type, nullptr,
                                       0, given.data(), 6),
                      nullptr);
            gw.sdl.sdl_len = sizeof(struct sockaddr_dl);  // (a manual entry's gateway is a whole one)
            // The entry comes from the route hook (a link-info flag here would ask for an empty
            // gateway, to be resolved).
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&dst),
                                reinterpret_cast<struct sockaddr *>(&gw), nullptr,
                                RTF_UP | RTF_HOST | RTF_STATIC | RTF_ANNOUNCE, &rt),
                      0);
            if (rt != nullptr)
                rt->rt_refcnt--;
        });
        const Ip6 group = solicited(proxied);
        f->take_sent();
        inject(f, frame(group_mac(group), kPeerMac,
                        ip6({kPeerAddr, group, 58, 255},
                            icmp6(kPeerAddr, group, 135, 0, 0, nd_body(proxied, 1, &kPeerMac)))));
        std::vector<Bytes> na = icmp6_of_type(wait_sent_others(f, 1), 136);
        ASSERT_EQ(na.size(), 1u);
        EXPECT_TRUE(pk::check(frame(kPeerMac, kOurMac, na[0]), pk::ether() / pk::ipv6().dst(kPeerAddr).hop_limit(255) /
                                                                   pk::icmp6().type(136).rest(0x40000000) /
                                                                   pk::payload(nd_body(proxied, 2, &given))))
            << "solicited only, with the proxied link-layer address";
    });
}

// Lifetimes in seconds end when they say, for the address (deprecated, then gone) and for its
// prefix, though the stack counts in its own units of 1.07 s.
TEST(Ipv6Neighbours, LifetimesEndWhenTheySay)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        const Ip6 a = a6("2001:db8:40::1");
        in_stack([&] {
            struct in6_aliasreq r;
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.ifra_name, ifp->if_xname, sizeof r.ifra_name);
            struct in6_addr x, m;
            std::memcpy(x.s6_addr, a.data(), 16);
            sockaddr_in6_init(&r.ifra_addr, &x);
            in6_prefixlen2mask(&m, 64);
            sockaddr_in6_init(&r.ifra_prefixmask, &m);
            r.ifra_lifetime.ia6t_vltime = 100;
            r.ifra_lifetime.ia6t_pltime = 50;
            ASSERT_EQ(in6_ioctl(ifp, SIOCAIFADDR_IN6, &r), 0);
        });
        auto flags = [&]() {
            return in_stack_value([&]() -> int {
                struct in6_addr x;
                std::memcpy(x.s6_addr, a.data(), 16);
                struct in6_ifaddr *ia = in6ifa_ifpwithaddr(ifp, &x);
                return ia != nullptr ? ia->ia6_flags : -1;
            });
        };
        auto prefix_there = [&] {
            return in_stack_value([&] {
                for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
                    if (pr->ndpr_prefix.sin6_addr.s6_addr[5] == 0x40 && pr->ndpr_plen == 64)
                        return true;
                return false;
            });
        };
        advance_ms(47000);
        EXPECT_EQ(flags() & IN6_IFF_DEPRECATED, 0) << "preferred for 50 s";
        advance_ms(6000);
        EXPECT_NE(flags() & IN6_IFF_DEPRECATED, 0);
        advance_ms(44000);
        EXPECT_NE(flags(), -1) << "valid for 100 s";
        EXPECT_TRUE(prefix_there());
        advance_ms(6000);
        EXPECT_EQ(flags(), -1);
        EXPECT_FALSE(prefix_there()) << "the prefix's lifetime counted in the same units";
    });
}

// A tentative address is no source: an answer to a global sender goes from the link-local
// address while the global one is still being probed.
TEST(Ipv6Neighbours, TentativeAddressesAreNoSource)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        const Ip6 fresh = a6("2001:db8::99");
        in_stack([&] {
            ip6_dad_count = 1;
            EXPECT_EQ(add_address(f->ifp(), fresh, 64), 0);
            ip6_dad_count = 0;
        });
        // The own global address goes away, so that only the tentative one could serve.
        in_stack([&] {
            struct in6_ifreq r;
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.ifr_name, f->ifp()->if_xname, sizeof r.ifr_name);
            struct in6_addr a;
            std::memcpy(a.s6_addr, kOurAddr.data(), 16);
            sockaddr_in6_init(&r.ifr_ifru.ifru_addr, &a);
            EXPECT_EQ(in6_ioctl(f->ifp(), SIOCDIFADDR_IN6, &r), 0);
        });
        f->take_sent();
        inject(f, to_us(ip6({kPeerAddr, kOurLL}, echo_request(kPeerAddr, kOurLL, 1, 1, {}))));
        std::vector<Bytes> replies = icmp6_of_type(wait_sent_others(f, 1), 129);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(Ip6(*reinterpret_cast<const Ip6 *>(replies[0].data() + IP6H_SRC)), kOurLL)
            << "not the tentative global address";
    });
}

}  // namespace

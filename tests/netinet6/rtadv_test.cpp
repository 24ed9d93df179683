// Router advertisements on a host, in running stacks with the fake interface and a clock the
// test steps: what an advertisement configures (and that nothing happens while they are not
// accepted), the hostile ones and what they count, address lifetimes with the two-hour rule,
// the default-router list with preferences, reachability and lifetime 0, prefixes that go
// off-link and come back, temporary addresses and their successors, the bounds of what a
// flood of routers and prefixes can make the host hold, the listings, and the solicitations
// sent when an interface comes up (and the router's side of them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fake_if.h"
#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/route/rt_learned.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using stack_test::in_stack;

namespace {

// The address is the one this MAC yields: flipping the 0x02 bit of the first byte and putting
// ff:fe in the middle turns 02:00:00:00:00:03 into the identifier ::ff:fe00:3. The same rule gives
// kSlaac from kOurMac.
const Ip6 kR2LL = a6("fe80::ff:fe00:3");
const Mac kR2Mac = {0x02, 0, 0, 0, 0, 3};
const Ip6 kAllNodes = a6("ff02::1");
// Our address on 2001:db8:a::/64 from the interface identifier of kOurMac.
const Ip6 kSlaac = a6("2001:db8:a::ff:fe00:1");

// ---- Advertisements.

Bytes pio(const Ip6 &prefix, uint8_t plen, uint8_t flags, uint32_t vl, uint32_t pl, uint8_t len_units = 4)
{
    // The option is written at its full 32 bytes first, so the fixed offsets below hold whatever
    // length the caller claims. Bytes 12 to 15 are reserved and stay zero.
    Bytes o(32, 0);
    o[0] = 3;
    o[1] = len_units;
    o[2] = plen;
    o[3] = flags;
    put_be32(o.data(), 4, vl);
    put_be32(o.data(), 8, pl);
    std::memcpy(o.data() + 16, prefix.data(), 16);
    // The length byte counts units of 8 bytes. Five units give a 40-byte option with eight zero
    // bytes at the end; fewer than four still leave 32 bytes in the buffer, so only the length
    // byte differs.
    o.resize(static_cast<size_t>(len_units) * 8 < 32 ? 32 : static_cast<size_t>(len_units) * 8, 0);
    return o;
}
Bytes sll(const Mac &mac, uint8_t len_units = 1)
{
    // len_units must be at least 1, because the type and length bytes are written without a check
    // and size - 2 is unsigned. One unit has room for exactly the 6 bytes of the MAC; two units
    // leave eight zero bytes after it, which makes the option well formed but of the wrong length
    // for Ethernet.
    Bytes o(static_cast<size_t>(len_units) * 8, 0);
    o[0] = 1;
    o[1] = len_units;
    std::memcpy(o.data() + 2, mac.data(), std::min<size_t>(6, o.size() - 2));
    return o;
}
Bytes mtu_opt(uint32_t mtu)
{
    Bytes o(8, 0);
    o[0] = 5;
    o[1] = 1;
    put_be32(o.data(), 4, mtu);
    return o;
}
// Flags of a prefix option: 0x80 says the prefix is on the link, 0x40 that hosts may form
// addresses from it. They are independent, so a prefix can be offered with either one alone.
constexpr uint8_t kL = 0x80, kA = 0x40;
// Router preference is a two-bit signed field under the mask 0x18 of the advertisement's flags: 01
// is high, 11 is low, and 00, the default of Ra, is medium.
constexpr uint8_t kHigh = 0x08, kLow = 0x18;

// The defaults describe an advertisement a host accepts, so a test sets only what it is about.
// ra_from and several tests fill the struct by position (src, mac, flags, lifetime, options), so
// the order of these fields must not change.
struct Ra {
    Ip6 src = kPeerLL;
    Mac mac = kPeerMac;
    uint8_t flags = 0;
    uint16_t lifetime = 1800;
    Bytes options;
    // The hop limit of the packet itself. Neighbour discovery demands 255, which a packet that has
    // crossed a router can no longer have.
    uint8_t hlim = 255;
    // The hop limit the router recommends for the host's own packets. Here and in the two timers
    // below, 0 means the router leaves the value unspecified.
    uint8_t chlim = 0;
    uint32_t reachable = 0, retrans = 0;
};
Bytes ra(const Ra &r)
{
    // The second word of the ICMPv6 header holds the recommended hop limit, the flags and the
    // router lifetime, from the top down. A hop limit of 32, no flags and 1800 s give 0x20000708.
    uint32_t rest = (uint32_t(r.chlim) << 24) | (uint32_t(r.flags) << 16) | r.lifetime;
    // The eight zero bytes hold the places of the reachable time and the retransmission timer,
    // filled in next; the options must start right after them.
    Bytes body = cat({Bytes(8, 0), r.options});
    put_be32(body.data(), 0, r.reachable);
    put_be32(body.data(), 4, r.retrans);
    return frame(group_mac(kAllNodes), r.mac,
                 ip6({r.src, kAllNodes, 58, r.hlim}, icmp6(r.src, kAllNodes, 134, 0, rest, body)));
}
// An advertisement from a router with its link-layer address and the prefixes.
Bytes ra_from(const Ip6 &src, const Mac &mac, uint16_t lifetime, const Bytes &prefixes, uint8_t flags = 0)
{
    return ra({src, mac, flags, lifetime, cat({sll(mac), prefixes})});
}

// ---- What the stack holds (stack context).

struct in6_addr in_zone(const Ip6 &a, struct ifnet *ifp)
{
    struct in6_addr x;
    std::memcpy(x.s6_addr, a.data(), 16);
    // The stack keeps the zone of a link-local address inside the address, so a lookup with the
    // bare bytes from the wire would not match. Without an interface the address is left as it is,
    // which suits global destinations.
    if (ifp != nullptr)
        in6_setscope(&x, ifp, nullptr);
    return x;
}
// The address's flags, or -1 when the interface does not have it.
int addr_flags(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_addr x = in_zone(a, ifp);
    struct in6_ifaddr *ia = in6ifa_ifpwithaddr(ifp, &x);
    // Since -1 has every bit set, a check that some flag is clear also fails when the address is
    // missing.
    return ia != nullptr ? ia->ia6_flags : -1;
}
struct in6_ifaddr *addr_of(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_addr x = in_zone(a, ifp);
    return in6ifa_ifpwithaddr(ifp, &x);
}
struct nd_prefix *prefix_of(struct ifnet *ifp, const Ip6 &p, int plen)
{
    struct nd_prefixctl k;
    // The key is zeroed and then given only an interface, a prefix and a length, so no stack
    // garbage gets into the lookup.
    std::memset(&k, 0, sizeof k);
    k.ndpr_ifp = ifp;
    struct in6_addr x = in_zone(p, ifp);
    sockaddr_in6_init(&k.ndpr_prefix, &x);
    k.ndpr_plen = static_cast<uint8_t>(plen);
    return nd6_prefix_lookup(&k);
}
// The gateway of the route an off-link destination takes, or all zeros without one.
Ip6 default_gateway()
{
    struct sockaddr_in6 dst;
    // This destination lies in none of the prefixes the tests advertise, so a gateway route found
    // for it can only be the default route.
    struct in6_addr far = in_zone(a6("2001:db8:ffff::1"), nullptr);
    sockaddr_in6_init(&dst, &far);
    struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&dst), 0, nullptr);
    Ip6 gw{};
    if (rt == nullptr)
        return gw;
    // A route without an IPv6 gateway gives the same all-zero result as no route at all, so
    // callers can compare with Ip6{} in both cases.
    if ((rt->rt_flags & RTF_GATEWAY) && rt->rt_gateway->sa_family == AF_INET6) {
        struct in6_addr g = csatosin6(rt->rt_gateway)->sin6_addr;
        in6_clearscope(&g);
        std::memcpy(gw.data(), g.s6_addr, 16);
    }
    // rtalloc1 returned the route with a reference held, which has to be given back. The gateway
    // was copied into gw before this, so the result does not depend on the route living on.
    rtfree(rt);
    return gw;
}
int router_count()
{
    // Walking the list gives a count independent of the learned counter, and FloodsAreBounded
    // compares the two.
    int n = 0;
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next)
        n++;
    return n;
}
// The routers' addresses in list order.
std::vector<Ip6> router_order()
{
    std::vector<Ip6> out;
    for (struct nd_defrouter *dr = nd_defrouter_head; dr != nullptr; dr = dr->dr_next) {
        // The zone is cleared in a copy; the entry in the list must keep its own, or the stack
        // would no longer find the router.
        struct in6_addr a = dr->rtaddr;
        in6_clearscope(&a);
        Ip6 x;
        std::memcpy(x.data(), a.s6_addr, 16);
        out.push_back(x);
    }
    return out;
}
// The neighbour entry of a router goes (as when resolution of it failed).
void forget_neighbour(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_addr x = in_zone(a, ifp);
    // The 0 asks for an existing entry only, so a neighbour the host does not know is left alone
    // instead of being created and freed. The router itself stays in the default-router list and
    // merely counts as unreachable.
    if (struct rtentry *rt = nd6_lookup(&x, 0, ifp))
        nd6_free(rt, 0);
}

void accept_advertisements()
{
    in_stack([] { ip6_accept_rtadv = 1; });
}

// ---- Tests.

TEST(Ipv6RouterAdvertisements, IgnoredUntilAcceptedThenTheyConfigureTheInterface)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        // The same advertisement is injected before and after acceptance is switched on. Each
        // value in it differs from what the host starts with, so any that leaked through the first
        // time would show.
        Ra r;
        r.chlim = 32;
        r.reachable = 20000;
        r.retrans = 2000;
        r.options = cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800), mtu_opt(1400)});
        inject(f, ra(r));
        in_stack([&] {
            EXPECT_EQ(ND_IFINFO(ifp)->chlim, ND6_DEF_HLIM) << "not even the hop limit";
            EXPECT_EQ(router_count(), 0);
            EXPECT_EQ(prefix_of(ifp, a6("2001:db8:a::"), 64), nullptr);
            EXPECT_EQ(addr_flags(ifp, kSlaac), -1);
        });
        accept_advertisements();
        inject(f, ra(r));
        in_stack([&] {
            const struct nd_ifinfo *nd = ND_IFINFO(ifp);
            EXPECT_EQ(nd->chlim, 32);
            EXPECT_EQ(nd->basereachable, 20000u);
            // The reachable time is drawn at random around the base, so only a range can be
            // checked. A base of 20000 ms is 20 s, which gives 10 to 30 s, and the lower bound
            // leaves one more second for rounding.
            EXPECT_GE(nd->reachable, 9u) << "half to one and a half times the base (in whole seconds)";
            EXPECT_LE(nd->reachable, 30u);
            EXPECT_EQ(nd->retrans, 2000u);
            EXPECT_EQ(nd6_linkmtu(ifp), 1400u);
            EXPECT_EQ(router_order(), std::vector<Ip6>{kPeerLL});
            EXPECT_EQ(default_gateway(), kPeerLL) << "the default route through the router's link-local address";
            struct nd_prefix *pr = prefix_of(ifp, a6("2001:db8:a::"), 64);
            ASSERT_NE(pr, nullptr);
            EXPECT_NE(pr->ndpr_stateflags & NDPRF_ONLINK, 0u);
            // The one reference is that of the autoconfigured address made from the prefix. With
            // temporary addresses enabled it would be 2, as TemporaryAddresses checks.
            EXPECT_EQ(pr->ndpr_refcnt, 1);
            // The prefix must be tied to the router that advertised it;
            // PrefixesGoOffLinkAndComeBack depends on that tie when the router becomes
            // unreachable.
            ASSERT_NE(pr->ndpr_advrtrs, nullptr);
            int fl = addr_flags(ifp, kSlaac);
            ASSERT_NE(fl, -1) << "an address from the interface identifier";
            EXPECT_NE(fl & IN6_IFF_AUTOCONF, 0);
            EXPECT_EQ(addr_of(ifp, kSlaac)->ia6_lifetime.ia6t_vltime, 3600u);
            EXPECT_EQ(addr_of(ifp, kSlaac)->ia6_lifetime.ia6t_pltime, 1800u);
        });
        // Again, and with MTUs the link cannot take: nothing more is made, the MTU stays.
        for (uint32_t mtu : {1279u, 9000u}) {
            // 1279 is one below the smallest MTU IPv6 allows, 1280, and 9000 is too large for the
            // link. The rest of the advertisement is repeated unchanged, so this loop also tests
            // renewal.
            r.options = cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800), mtu_opt(mtu)});
            inject(f, ra(r));
        }
        in_stack([&] {
            EXPECT_EQ(nd6_linkmtu(ifp), 1400u);
            int autoconf = 0;
            for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
                autoconf += (ia->ia6_flags & IN6_IFF_AUTOCONF) != 0;
            EXPECT_EQ(autoconf, 1) << "a second identical advertisement makes no second address";
            EXPECT_EQ(router_count(), 1);
        });
    });
}

// Advertisements a host must not take: each is counted where it is refused and changes what
// the table says (nothing, or only what comes before the fault).
TEST(Ipv6RouterAdvertisements, HostileAdvertisementsAreCountedDrops)
{
    // Router and address are separate expectations because the faults reach differently far: some
    // refuse the whole message, others spoil one option and leave the router accepted.
    struct Case {
        const char *name;
        Ra ra;
        int counter;   // icmp6stat slot that must move by one (-1: none)
        bool router;   // the router is entered all the same
        bool address;  // kSlaac is made
    };
    // A faultless prefix travels with the faulty part in the header and option cases. Whether
    // kSlaac appears then tells if the message was dropped as a whole or only the bad option was
    // passed over.
    const Bytes good = pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800);
    auto with = [](Bytes opts, uint8_t hlim = 255, Ip6 src = kPeerLL) {
        Ra r;
        r.options = std::move(opts);
        r.hlim = hlim;
        r.src = src;
        return r;
    };
    // A wrong hop limit, source or option length drops the whole message. In "option past the end"
    // the good prefix comes first, yet no address is made: the last option claims 5 units, 40
    // bytes, with only 8 left, and the options are checked before any is used. A link-layer option
    // of the wrong size is counted but costs neither router nor prefix. Unusable prefix options
    // move no counter checked here, and only the address is missing; a /48, for instance, plus a
    // 64-bit identifier does not make 128 bits.
    const std::vector<Case> cases = {
        {"hop limit 64", with(cat({sll(kPeerMac), good}), 64), ICMP6_STAT_BADRA, false, false},
        {"hop limit 254", with(cat({sll(kPeerMac), good}), 254), ICMP6_STAT_BADRA, false, false},
        {"global source", with(cat({sll(kPeerMac), good}), 255, kPeerAddr), ICMP6_STAT_BADRA, false, false},
        {"option of length 0", with(cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0}, good})), ICMP6_STAT_ND_BADOPT, false, false},
        {"option past the end", with(cat({good, Bytes{3, 5, 0, 0, 0, 0, 0, 0}})), ICMP6_STAT_ND_BADOPT, false, false},
        {"link-layer option of the wrong length", with(cat({sll(kPeerMac, 2), good})), ICMP6_STAT_BADRA, true, true},
        {"prefix of length 48", with(cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 48, kL | kA, 3600, 1800)})), -1, true,
         false},
        {"prefix of length 129", with(cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 129, kL | kA, 3600, 1800)})), -1,
         true, false},
        {"link-local prefix", with(cat({sll(kPeerMac), pio(a6("fe80::"), 64, kL | kA, 3600, 1800)})), -1, true, false},
        {"multicast prefix", with(cat({sll(kPeerMac), pio(a6("ff02::"), 64, kL | kA, 3600, 1800)})), -1, true, false},
        {"prefix option of 40 bytes", with(cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800, 5)})),
         -1, true, false},
        {"preferred above valid", with(cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 64, kL | kA, 100, 200)})), -1, true,
         false},
        {"autonomous without valid lifetime", with(cat({sll(kPeerMac), pio(a6("2001:db8:a::"), 64, kA, 0, 0)})), -1,
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own run, so a router or address made by one cannot satisfy or spoil
        // the expectations of the next.
        run([&] {
            korvan_test::fake_if *f = bring_up();
            freeze_clock();
            struct ifnet *ifp = f->ifp();
            accept_advertisements();
            // Only the difference is checked, so the counter need not start at zero. For the cases
            // without a counter, -1 must not be used as a slot number.
            uint64_t before = c.counter >= 0 ? icmp6stat_of(c.counter) : 0;
            inject(f, ra(c.ra));
            if (c.counter >= 0) {
                EXPECT_EQ(icmp6stat_of(c.counter) - before, 1u);
            }
            in_stack([&] {
                EXPECT_EQ(router_count(), c.router ? 1 : 0);
                EXPECT_EQ(addr_flags(ifp, kSlaac) != -1, c.address);
                // The cases leave the recommended hop limit at 0, unspecified, so the default must
                // stay even where the router is entered.
                EXPECT_EQ(ND_IFINFO(ifp)->chlim, ND6_DEF_HLIM);
            });
        });
    }
}

// Address lifetimes from advertisements on the stepped clock: deprecated when the preferred
// lifetime ends (no source then), gone when the valid one does; the two-hour rule against
// unauthenticated advertisements that cut the valid lifetime short.
TEST(Ipv6RouterAdvertisements, LifetimesAndTheTwoHourRule)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        const Ip6 p1 = a6("2001:db8:a::"), p2 = a6("2001:db8:b::"), p3 = a6("2001:db8:c::");
        const Ip6 a1 = kSlaac, a2 = a6("2001:db8:b::ff:fe00:1"), a3 = a6("2001:db8:c::ff:fe00:1");
        // Three prefixes for three outcomes: p1 runs out within the test, p2 has more than two
        // hours left and p3 less. The router's own 9000 s outlast all the steps below.
        inject(f, ra_from(kPeerLL, kPeerMac, 9000,
                          cat({pio(p1, 64, kL | kA, 100, 50), pio(p2, 64, kL | kA, 10800, 10800),
                               pio(p3, 64, kL | kA, 3600, 3600)})));
        // A later advertisement tries to cut every lifetime down to 600 s.
        inject(f,
               ra_from(kPeerLL, kPeerMac, 9000, cat({pio(p2, 64, kL | kA, 600, 600), pio(p3, 64, kL | kA, 600, 600)})));
        // The clock is frozen, so no time has passed and the lifetimes can be compared exactly.
        // The offered 600 s are below two hours: with 10800 s left the valid lifetime drops to
        // 7200, with 3600 s left it is not touched. The second advertisement leaves out p1, whose
        // 100 and 50 s simply run on.
        in_stack([&] {
            EXPECT_EQ(addr_of(ifp, a2)->ia6_lifetime.ia6t_vltime, 7200u) << "3 h left: cut to 2 h only";
            EXPECT_EQ(addr_of(ifp, a2)->ia6_lifetime.ia6t_pltime, 600u) << "the preferred lifetime is taken";
            EXPECT_EQ(addr_of(ifp, a3)->ia6_lifetime.ia6t_vltime, 3600u) << "1 h left: unchanged";
        });
        // The checks for a1 fall at 45, 55 and 105 s, five seconds to either side of its 50 s
        // preferred lifetime and five after its 100 s valid one. The margin leaves the expiry
        // timer time to run.
        advance_ms(45000);
        EXPECT_EQ(in_stack_value([&] { return addr_flags(ifp, a1); }) & IN6_IFF_DEPRECATED, 0);
        advance_ms(10000);
        EXPECT_NE(in_stack_value([&] { return addr_flags(ifp, a1); }) & IN6_IFF_DEPRECATED, 0);
        // A deprecated address is no source while another serves.
        in_stack([&] {
            // The destination is in the same /64 as a1, which would otherwise make a1 the closest
            // match. Another source being chosen shows that deprecation weighs more than the
            // matching prefix.
            struct in6_addr dst = in_zone(a6("2001:db8:a::99"), ifp);
            struct in6_ifaddr *src = in6_ifawithifp(ifp, &dst);
            ASSERT_NE(src, nullptr);
            struct in6_addr x = in_zone(a1, ifp);
            EXPECT_FALSE(in6_are_addr_equal(IA6_IN6(src), &x));
        });
        advance_ms(50000);
        in_stack([&] {
            EXPECT_EQ(addr_flags(ifp, a1), -1) << "valid for 100 s";
            EXPECT_EQ(prefix_of(ifp, p1, 64), nullptr);
            // a3 still has most of its hour left, so its presence shows that expiry took only what
            // was due.
            EXPECT_NE(addr_flags(ifp, a3), -1);
        });
    });
}

// The default-router list: preference order (also when a router's changes), the installed
// router kept while reachable unless a preferred one is, round robin among unreachable ones,
// lifetime 0 and expiry.
TEST(Ipv6RouterAdvertisements, DefaultRouterSelection)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        const Ip6 r3 = a6("fe80::ff:fe00:4");
        const Mac m3 = {0x02, 0, 0, 0, 0, 4};
        // This router has medium preference and the next one low, so r3 is listed behind it and
        // does not replace it.
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, {}));
        inject(f, ra_from(r3, m3, 1800, {}, kLow));
        in_stack([&] {
            EXPECT_EQ(default_gateway(), kPeerLL) << "the first heard";
            EXPECT_EQ(router_order(), (std::vector<Ip6>{kPeerLL, r3}));
        });
        inject(f, ra_from(kR2LL, kR2Mac, 1800, {}, kHigh));
        in_stack([&] {
            EXPECT_EQ(router_order(), (std::vector<Ip6>{kR2LL, kPeerLL, r3})) << "in order of preference";
            EXPECT_EQ(default_gateway(), kR2LL) << "a reachable router of higher preference replaces it";
        });
        // Lifetime 0 from another router's address takes only that router.
        inject(f, ra({kPeerLL, kR2Mac, 0, 0, {}}));
        // The advertisement came with the Ethernet address of the second router but the IPv6
        // source kPeerLL, and kPeerLL is the one that left: a router is known by its source
        // address, not by its MAC.
        in_stack([&] {
            EXPECT_EQ(router_order(), (std::vector<Ip6>{kR2LL, r3}));
            EXPECT_EQ(default_gateway(), kR2LL);
        });
        inject(f, ra({kR2LL, kR2Mac, kHigh, 0, {}}));
        in_stack([&] {
            EXPECT_EQ(router_order(), std::vector<Ip6>{r3});
            EXPECT_EQ(default_gateway(), r3) << "the installed router left: another is installed at once";
        });
        // Unreachable routers take turns.
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, {}));
        // Without neighbour entries neither router counts as reachable. Their preferences still
        // differ, medium against low, yet selection must alternate, so that a dead router of
        // higher preference cannot hold the default route for good.
        in_stack([&] {
            forget_neighbour(ifp, kPeerLL);
            forget_neighbour(ifp, r3);
            std::vector<Ip6> seen;
            // Two routers and four selections: the first and third agreeing, and the second and
            // fourth, shows that the turn wraps around at the end of the list.
            for (int i = 0; i < 4; i++) {
                defrouter_select();
                seen.push_back(default_gateway());
            }
            EXPECT_NE(seen[0], seen[1]);
            EXPECT_EQ(seen[0], seen[2]);
            EXPECT_EQ(seen[1], seen[3]);
        });
        // A router whose preference changes moves in the list, and a reachable router of higher
        // preference takes the default route.
        inject(f, ra_from(r3, m3, 1800, {}, kHigh));
        // The advertisement carried the link-layer address of r3, so r3 has a neighbour entry
        // again, while kPeerLL is still without one. Its entry moved from low to high preference
        // and was not added a second time.
        in_stack([&] {
            EXPECT_EQ(router_order(), (std::vector<Ip6>{r3, kPeerLL}));
            EXPECT_EQ(default_gateway(), r3);
        });
        // Lifetimes end.
        inject(f, ra_from(kPeerLL, kPeerMac, 20, {}));
        // The renewed lifetime of 20 s replaces the earlier 1800 s and has ended after 25 s. By
        // then r3 has about 1775 s left, so the next step of 1800 s takes it past its end too.
        advance_ms(25000);
        in_stack([&] { EXPECT_EQ(router_order(), std::vector<Ip6>{r3}); });
        advance_ms(1800 * 1000);
        in_stack([&] {
            EXPECT_EQ(router_count(), 0);
            EXPECT_EQ(default_gateway(), Ip6{}) << "no default route without routers";
        });
    });
}

// A prefix whose only router becomes unreachable while another router's prefix stays: its
// route goes and its address is detached (a prefix configured by hand stays); back again, the
// route returns and the address is probed anew.
TEST(Ipv6RouterAdvertisements, PrefixesGoOffLinkAndComeBack)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        const Ip6 p1 = a6("2001:db8:a::"), p2 = a6("2001:db8:b::");
        const Ip6 a1 = kSlaac, a2 = a6("2001:db8:b::ff:fe00:1");
        // Each prefix comes from one router only, so losing kPeerLL leaves p1 without a reachable
        // router while p2 keeps one.
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, pio(p1, 64, kL | kA, 3600, 3600)));
        inject(f, ra_from(kR2LL, kR2Mac, 1800, pio(p2, 64, kL | kA, 3600, 3600)));
        in_stack([&] {
            // No clock step or explicit recheck follows: freeing the neighbour entry of a router
            // must by itself bring the prefixes, their addresses and the default route up to date.
            forget_neighbour(ifp, kPeerLL);
            EXPECT_NE(prefix_of(ifp, p1, 64)->ndpr_stateflags & NDPRF_DETACHED, 0u);
            EXPECT_EQ(prefix_of(ifp, p1, 64)->ndpr_stateflags & NDPRF_ONLINK, 0u) << "its route went";
            EXPECT_NE(addr_flags(ifp, a1) & IN6_IFF_DETACHED, 0);
            EXPECT_EQ(addr_flags(ifp, a2) & IN6_IFF_DETACHED, 0);
            EXPECT_NE(prefix_of(ifp, p2, 64)->ndpr_stateflags & NDPRF_ONLINK, 0u);
            // The whole flag word is compared, so this also proves that the prefix was not marked
            // detached.
            EXPECT_EQ(prefix_of(ifp, a6("2001:db8::"), 64)->ndpr_stateflags, uint32_t(NDPRF_ONLINK))
                << "the prefix configured by hand stays on the link";
            EXPECT_EQ(default_gateway(), kR2LL);
        });
        // One probe is asked for only now, before the router returns, so that the address coming
        // back has to pass duplicate detection and can be seen tentative.
        in_stack([] { ip6_dad_count = 1; });
        // Empties the record of sent packets, so that a probe found below must have been sent
        // after the prefix came back.
        f->take_sent();
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, pio(p1, 64, kL | kA, 3600, 3600)));
        in_stack([&] {
            EXPECT_EQ(prefix_of(ifp, p1, 64)->ndpr_stateflags, uint32_t(NDPRF_ONLINK));
            int fl = addr_flags(ifp, a1);
            EXPECT_EQ(fl & IN6_IFF_DETACHED, 0);
            EXPECT_NE(fl & IN6_IFF_TENTATIVE, 0) << "probed again";
        });
        advance_ms(1500);
        bool probed = false;
        // The offsets count from the IPv6 header: the source fills bytes 8 to 23, and the target
        // of a solicitation starts at 40 + 8 = 48. A link-local source has 0xfe in byte 8, so two
        // zeros at the ends of the source tell it from ::.
        for (const Bytes &p : icmp6_of_type(f->take_sent(), 135))
            probed |= std::memcmp(p.data() + 48, a1.data(), 16) == 0 && p[8] == 0 && p[23] == 0;
        EXPECT_TRUE(probed) << "a detection probe from :: for the address";
        EXPECT_EQ(in_stack_value([&] { return addr_flags(ifp, a1); }) & IN6_IFF_TENTATIVE, 0);
    });
}

// Temporary addresses: made beside each autoconfigured address when enabled, with the
// temporary lifetimes less the desynchronisation; none for a prefix about to be deprecated; a
// successor before the address is deprecated, and only one.
TEST(Ipv6RouterAdvertisements, TemporaryAddresses)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        // The factor is random, so it is read once and used in the exact comparison further down:
        // a factor of 100, say, must give a preferred lifetime of 86300 s.
        int desync = in_stack_value([] { return ip6_desync_factor; });
        EXPECT_GE(desync, 0);
        EXPECT_LT(desync, 600);
        in_stack([] { ip6_use_tempaddr = 1; });
        // Matches on the first 8 bytes, the /64 prefix. The pointers are the stack's own objects:
        // they are read only in stack context and only while the address has not yet expired.
        auto temporaries = [&](const Ip6 &prefix) {
            return in_stack_value([&] {
                std::vector<struct in6_ifaddr *> out;
                for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
                    if ((ia->ia6_flags & IN6_IFF_TEMPORARY) && ia->ia_ifp == ifp &&
                        std::memcmp(IA6_IN6(ia)->s6_addr, prefix.data(), 8) == 0)
                        out.push_back(ia);
                return out;
            });
        };
        const Ip6 p1 = a6("2001:db8:a::"), p2 = a6("2001:db8:b::"), p3 = a6("2001:db8:c::");
        // 0xffffffff means an infinite lifetime, so for p1 the limits of temporary addresses alone
        // decide: 604800 s is seven days and 86400 s one day.
        inject(f, ra_from(kPeerLL, kPeerMac, 9000,
                          cat({pio(p1, 64, kL | kA, 0xffffffff, 0xffffffff), pio(p2, 64, kL | kA, 100, 4)})));
        std::vector<struct in6_ifaddr *> t1 = temporaries(p1);
        ASSERT_EQ(t1.size(), 1u);
        in_stack([&] {
            EXPECT_EQ(t1[0]->ia6_lifetime.ia6t_vltime, 604800u);
            EXPECT_EQ(t1[0]->ia6_lifetime.ia6t_pltime, uint32_t(86400 - desync));
            EXPECT_NE(t1[0]->ia6_flags & IN6_IFF_AUTOCONF, 0);
            EXPECT_EQ(t1[0]->ia6_ndpr, prefix_of(ifp, p1, 64));
            EXPECT_EQ(prefix_of(ifp, p1, 64)->ndpr_refcnt, 2) << "the public and the temporary address";
            EXPECT_NE(std::memcmp(IA6_IN6(t1[0])->s6_addr + 8, kSlaac.data() + 8, 8), 0) << "a random identifier";
        });
        EXPECT_TRUE(temporaries(p2).empty()) << "4 s of preferred lifetime: no temporary address";
        // Short temporary lifetimes: the successor comes before the first is deprecated.
        in_stack([] {
            ip6_temp_preferred_lifetime = 100;
            ip6_temp_valid_lifetime = 300;
            ip6_desync_factor = 10;
        });
        inject(f, ra_from(kPeerLL, kPeerMac, 9000, pio(p3, 64, kL | kA, 3600, 3600)));
        std::vector<struct in6_ifaddr *> t3 = temporaries(p3);
        ASSERT_EQ(t3.size(), 1u);
        // The smaller of two limits counts: 100 s less the factor of 10 gives 90, well below the
        // 3600 s of the prefix.
        EXPECT_EQ(in_stack_value([&] { return t3[0]->ia6_lifetime.ia6t_pltime; }), 90u);
        // The first address is deprecated at 90 s. At 80 s it has 10 s left and stands alone; at
        // 88 s, with 2 s left, the successor must exist although the first is still preferred; at
        // 93 s the first is deprecated.
        advance_ms(80000);
        EXPECT_EQ(temporaries(p3).size(), 1u);
        advance_ms(8000);
        std::vector<struct in6_ifaddr *> now = temporaries(p3);
        ASSERT_EQ(now.size(), 2u) << "the successor, made the regeneration advance before";
        // The bare prefix must not turn up as an address, as it would if the successor had been
        // made with an identifier of zeros.
        EXPECT_EQ(in_stack_value([&] { return addr_flags(ifp, a6("2001:db8:c::")); }), -1);
        int first_flags = in_stack_value([&] { return t3[0]->ia6_flags; });
        EXPECT_EQ(first_flags & IN6_IFF_DEPRECATED, 0);
        advance_ms(5000);
        EXPECT_NE(in_stack_value([&] { return t3[0]->ia6_flags; }) & IN6_IFF_DEPRECATED, 0);
        EXPECT_EQ(temporaries(p3).size(), 2u) << "a still-preferred successor exists: no third";
        // Renewals of the prefix do not stretch a temporary address past its own limits.
        inject(f, ra_from(kPeerLL, kPeerMac, 9000, pio(p3, 64, kL | kA, 3600, 3600)));
        in_stack([&] {
            // The expiry is an absolute time, so the clock is subtracted to get what is left.
            // About 93 s of the 300 have gone, leaving some 207, whereas the renewed prefix would
            // offer 3600.
            uint32_t t = static_cast<uint32_t>(TIME.tv_sec);
            EXPECT_LE(t3[0]->ia6_lifetime.ia6t_expire - t, tireal_ti_small(300)) << "ends by its valid limit";
        });
        // The addresses are copied by value because the objects behind the pointers go away during
        // the next clock step; afterwards they can only be looked up by address.
        std::vector<Ip6> before;
        for (struct in6_ifaddr *ia : temporaries(p3)) {
            Ip6 x;
            std::memcpy(x.data(), in_stack_value([&] { return *IA6_IN6(ia); }).s6_addr, 16);
            before.push_back(x);
        }
        advance_ms(300 * 1000);
        EXPECT_EQ(in_stack_value([&] { return addr_flags(ifp, before[0]); }), -1) << "the first one is gone";
    });
}

// A flood of made-up routers with prefixes each: routers, prefixes and addresses stop at their
// bounds, the refusals counted; when the lifetimes end everything is given back.
TEST(Ipv6RouterAdvertisements, FloodsAreBounded)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        struct Counts {
            int routers, prefixes, addrs;
            uint64_t rr, pr, ar;
        };
        // The six numbers are read in one visit to the stack, so they belong to the same moment.
        auto counts = [] {
            return in_stack_value([] {
                return Counts{*nd6_rtr_bound.learned, *nd6_pfx_bound.learned, *nd6_autoaddr_bound.learned,
                              *nd6_rtr_bound.refused, *nd6_pfx_bound.refused, *nd6_autoaddr_bound.refused};
            });
        };
        // The bounds are far below the 50 routers and 200 prefixes to come. The address bound is
        // lower than the prefix bound, so that it is reached by itself and not merely because
        // prefixes ran out.
        in_stack([] {
            nd6_rtr_maxlearned = 8;
            nd6_pfx_maxlearned = 20;
            nd6_autoaddr_maxlearned = 15;
        });
        // The stack may hold neighbour entries already, so the later checks compare with these
        // starting values.
        int inuse0 = in_stack_value([] { return nd6_inuse; }), learned0 = in_stack_value([] { return nd6_learned; });
        constexpr int kRouters = 50, kPrefixes = 4;
        for (int i = 0; i < kRouters; i++) {
            Ip6 src = a6("fe80::1:0");
            src[14] = static_cast<uint8_t>(i >> 8);
            src[15] = static_cast<uint8_t>(i);
            Mac mac = {0x02, 0x20, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            Bytes prefixes;
            for (int j = 0; j < kPrefixes; j++) {
                Ip6 p = a6("2001:db8:1000::");
                // Router and prefix number go into the fourth group, which makes each /64
                // distinct: i = 2 and j = 3 give 2001:db8:1000:203::/64.
                p[6] = static_cast<uint8_t>(i);
                p[7] = static_cast<uint8_t>(j);
                prefixes = cat({prefixes, pio(p, 64, kL | kA, 60, 60)});
            }
            inject(f, ra_from(src, mac, 30, prefixes));
        }
        Counts c = counts();
        EXPECT_EQ(c.routers, 8);
        // Each of the 42 routers over the bound is refused once. Of the 50 * 4 = 200 prefixes 20
        // are kept and 180 refused.
        EXPECT_EQ(c.rr, uint64_t(kRouters - 8));
        EXPECT_EQ(c.prefixes, 20);
        EXPECT_EQ(c.pr, uint64_t(kRouters * kPrefixes - 20));
        EXPECT_EQ(c.addrs, 15);
        // An address is tried only for a prefix that was kept: 20 prefixes, 15 addresses, 5
        // refusals. Were it tried for refused prefixes too, this count would be far higher.
        EXPECT_EQ(c.ar, 5u);
        in_stack([&] { EXPECT_EQ(router_count(), 8); });
        EXPECT_LE(in_stack_value([] { return nd6_learned; }) - learned0, 8)
            << "neighbour entries only for the routers kept";
        // 70 s is past both the 30 s of the routers and the 60 s of the prefixes and their
        // addresses.
        advance_ms(70000);
        c = counts();
        EXPECT_EQ(c.routers, 0);
        EXPECT_EQ(c.prefixes, 0);
        EXPECT_EQ(c.addrs, 0);
        in_stack([&] {
            EXPECT_EQ(router_count(), 0);
            int autoconf = 0;
            for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
                autoconf += (ia->ia6_flags & IN6_IFF_AUTOCONF) != 0;
            EXPECT_EQ(autoconf, 0);
            // Prefixes configured by hand may remain in the list; only learned ones on this
            // interface must be gone.
            for (struct nd_prefix *pr = nd_prefix_head; pr != nullptr; pr = pr->ndpr_next)
                EXPECT_TRUE(pr->ndpr_ifp != ifp || !pr->ndpr_learned);
        });
        EXPECT_EQ(in_stack_value([] { return nd6_learned; }), learned0) << "their neighbour entries went with them";
        EXPECT_LE(in_stack_value([] { return nd6_inuse; }), inuse0 + 1)
            << "(but the one the default route made for its gateway)";
    });
}

// The router and prefix lists as the sysctl nodes and the ioctls give them.
TEST(Ipv6RouterAdvertisements, ListingsOfRoutersAndPrefixes)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        freeze_clock();
        struct ifnet *ifp = f->ifp();
        accept_advertisements();
        // Both routers advertise the same prefix, so the prefix list must show one record with two
        // routers. Their lifetimes and preferences differ, so the router records cannot be mixed
        // up.
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800), kHigh));
        inject(f, ra_from(kR2LL, kR2Mac, 600, pio(a6("2001:db8:a::"), 64, kL | kA, 3600, 1800)));
        in_stack([&] {
            // A call without a buffer only reports the size needed; the second call then fills a
            // buffer of exactly that size.
            size_t need = 0;
            ASSERT_EQ(nd6_sysctl(ND6_SYSCTL_DRLIST, nullptr, &need, nullptr, 0, nullptr), 0);
            ASSERT_EQ(need, 2u * ND6_DRLIST_RECLEN);
            std::vector<uint8_t> b(need);
            ASSERT_EQ(nd6_sysctl(ND6_SYSCTL_DRLIST, b.data(), &need, nullptr, 0, nullptr), 0);
            // A record starts with a sockaddr_in6: length 28, family, the address at byte 8 and
            // the scope ID at 24. Flags, lifetime, expiry and interface index follow from byte 28
            // on.
            EXPECT_EQ(b[0], 28);
            EXPECT_EQ(b[1], AF_INET6);
            EXPECT_EQ(std::memcmp(b.data() + 8, kPeerLL.data(), 16), 0) << "no zone inside the address";
            EXPECT_EQ(get_le32(b.data(), 24), ifp->if_index) << "the zone as scope ID";
            EXPECT_EQ(b[28], kHigh);
            EXPECT_EQ(get_le16(b.data(), 30), 1800);
            uint32_t t = static_cast<uint32_t>(TIME.tv_sec);
            EXPECT_GT(get_le32(b.data(), 32), t);
            EXPECT_EQ(get_le16(b.data(), 36), ifp->if_index);
            // Records are 40 bytes long, so the lifetime of the second router is at 40 + 30.
            EXPECT_EQ(get_le16(b.data(), 40 + 30), 600);
            // The prefix with its two routers after it.
            ASSERT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, nullptr, &need, nullptr, 0, nullptr), 0);
            std::vector<uint8_t> p(need);
            ASSERT_EQ(nd6_sysctl(ND6_SYSCTL_PRLIST, p.data(), &need, nullptr, 0, nullptr), 0);
            bool found = false;
            // Records vary in length: a fixed part, then one 28-byte sockaddr_in6 per router. The
            // router count is read before anything is compared because the step to the next record
            // needs it; two routers add 56 bytes.
            for (size_t at = 0; at + ND6_PRLIST_RECLEN <= need;) {
                int routers = get_le16(p.data(), at + 58);
                // The address of the prefix starts at byte 8 of the record, so byte 13 is its
                // sixth byte, 0x0a in 2001:db8:a::. Byte 32 is the prefix length.
                if (p[at + 13] == 0x0a && p[at + 32] == 64) {
                    found = true;
                    EXPECT_EQ(routers, 2);
                    EXPECT_EQ(get_le32(p.data(), at + 36), 3600u);
                    EXPECT_EQ(get_le32(p.data(), at + 48), uint32_t(NDPRF_ONLINK));
                    EXPECT_EQ(get_le32(p.data(), at + 52), 1u) << "one address made from it";
                    std::vector<Ip6> rs;
                    for (int i = 0; i < routers; i++) {
                        Ip6 r;
                        std::memcpy(r.data(), p.data() + at + ND6_PRLIST_RECLEN + 28 * i + 8, 16);
                        rs.push_back(r);
                    }
                    EXPECT_EQ(rs, (std::vector<Ip6>{kR2LL, kPeerLL})) << "the latest at the head";
                }
                at += ND6_PRLIST_RECLEN + 28 * static_cast<size_t>(routers);
            }
            EXPECT_TRUE(found);
            // The ioctl forms.
            std::vector<uint8_t> dr(296, 0xee);
            // The buffer is 16 bytes of interface name and ten entries of 28 bytes. Filling it
            // with 0xee beforehand makes entries the call does not clear stand out; the third
            // entry, at 16 + 56, is the first unused one.
            std::memcpy(dr.data(), ifp->if_xname, 16);
            ASSERT_EQ(in6_ioctl(ifp, SIOCGDRLST_IN6, dr.data()), 0);
            EXPECT_EQ(std::memcmp(dr.data() + 16, kPeerLL.data(), 16), 0);
            EXPECT_EQ(dr[16 + 16], kHigh);
            EXPECT_EQ(std::memcmp(dr.data() + 16 + 28, kR2LL.data(), 16), 0);
            EXPECT_EQ(get_le16(dr.data(), 16 + 28 + 18), 600);
            EXPECT_EQ(dr[16 + 56], 0) << "the rest cleared";
            std::vector<uint8_t> pl(2016, 0xee);
            std::memcpy(pl.data(), ifp->if_xname, 16);
            ASSERT_EQ(in6_ioctl(ifp, SIOCGPRLST_IN6, pl.data()), 0);
            bool with_routers = false;
            for (int i = 0; i < 10; i++) {
                // Ten entries of 200 bytes follow the name. Here the prefix is a bare address at
                // the start of the entry, so the byte 0x0a is at 5; the length is at 20, the
                // router count at 38 and the router addresses from 40 on, 16 bytes each.
                const uint8_t *e = pl.data() + 16 + 200 * i;
                if (e[5] == 0x0a && e[20] == 64) {
                    with_routers = get_le16(e, 38) == 2 && std::memcmp(e + 40, kR2LL.data(), 16) == 0 &&
                                   std::memcmp(e + 56, kPeerLL.data(), 16) == 0;
                }
            }
            EXPECT_TRUE(with_routers);
            // Flushing the routers takes the default route along.
            std::vector<uint8_t> req(288, 0);
            std::memcpy(req.data(), ifp->if_xname, 16);
            ASSERT_EQ(in6_ioctl(ifp, SIOCSRTRFLUSH_IN6, req.data()), 0);
            EXPECT_EQ(router_count(), 0);
            EXPECT_EQ(default_gateway(), Ip6{});
        });
    });
}

// Solicitations when an interface comes up on a host taking advertisements: three, four
// seconds apart after a delay below one second; from :: without a link-layer option while the
// link-local address is tentative, from it with the option after. An advertisement ends them.
// A router only learns a soliciting host's link-layer address.
TEST(Ipv6RouterAdvertisements, SolicitationsOnBringUpAndTheRoutersSide)
{
    run([] {
        freeze_clock();
        accept_advertisements();
        const Mac mac = {0x02, 0, 0, 0, 0, 0x11};
        korvan_test::fake_if *f = in_stack_value([&] {
            // The probe keeps the link-local address tentative for a while after the interface
            // comes up, which is what forces the first solicitation to use :: as its source. It
            // must be set before in6_if_up starts the detection.
            ip6_dad_count = 1;
            korvan_test::fake_if *fif = korvan_test::fake_if_attach("fake1", mac);
            in6_if_up(fif->ifp());
            return fif;
        });
        struct Rs {
            uint64_t at_ms;
            bool from_unspecified, with_option;
        };
        std::vector<Rs> seen;
        // Packets are collected every 100 ms, so the times are exact to one step, which the
        // tolerance of 200 ms allows for. Three solicitations are out by about 9 s at the latest;
        // a fourth would come by 13 s and be caught within the 14 s.
        for (uint64_t ms = 0; ms <= 14000; ms += 100) {
            for (const Bytes &p : icmp6_of_type(f->take_sent(), 133)) {
                EXPECT_EQ(p[7], 255);
                EXPECT_EQ(p[24], 0xff);
                EXPECT_EQ(p[39], 0x02) << "to all routers";
                bool unspec = std::all_of(p.begin() + 8, p.begin() + 24, [](uint8_t b) { return b == 0; });
                // The IPv6 header takes 40 bytes and the solicitation 8, so anything beyond 48 is
                // an option.
                seen.push_back({ms, unspec, p.size() > 48});
            }
            advance_ms(100);
        }
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_LE(seen[0].at_ms, 1000u);
        EXPECT_TRUE(seen[0].from_unspecified);
        EXPECT_FALSE(seen[0].with_option) << "no link-layer option without a source address";
        for (int i = 1; i < 3; i++) {
            EXPECT_NEAR(double(seen[i].at_ms - seen[i - 1].at_ms), 4000.0, 200.0);
            EXPECT_FALSE(seen[i].from_unspecified);
            EXPECT_TRUE(seen[i].with_option);
        }
        // Brought up again, an advertisement ends the solicitations.
        in_stack([&] { in6_if_up(f->ifp()); });
        // 1.1 s is past the longest initial delay but well before the second solicitation four
        // seconds later, so exactly one has been sent. The 10 s after the advertisement would have
        // shown the other two.
        advance_ms(1100);
        EXPECT_EQ(icmp6_of_type(f->take_sent(), 133).size(), 1u);
        inject(f, ra_from(kPeerLL, kPeerMac, 1800, {}));
        advance_ms(10000);
        EXPECT_TRUE(icmp6_of_type(f->take_sent(), 133).empty());

        // The router's side: forwarding on and advertisements off.
        const Ip6 routers = a6("ff02::2");
        // The interface must join the all-routers group here, or solicitations sent to ff02::2
        // would not be taken in and the counters below would not move.
        in_stack([&] {
            ip6_forwarding = 1;
            ip6_accept_rtadv = 0;
            struct in6_addr g = in_zone(routers, f->ifp());
            int error = 0;
            ASSERT_NE(in6_addmulti(&g, f->ifp(), &error, 0), nullptr);
        });
        const Ip6 host = a6("fe80::ff:fe00:77");
        const Mac hmac = {0x02, 0, 0, 0, 0, 0x77};
        auto rs = [&](uint8_t hlim, const Bytes &opts) {
            return frame(group_mac(routers), hmac,
                         ip6({host, routers, 58, hlim}, icmp6(host, routers, 133, 0, 0, opts)));
        };
        uint64_t bad = icmp6stat_of(ICMP6_STAT_BADRS);
        inject(f, rs(64, sll(hmac)));
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADRS) - bad, 1u);
        inject(f, rs(255, sll(hmac, 2)));
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADRS) - bad, 2u) << "a link-layer option of the wrong length";
        // This is checked before the valid solicitation, which does make an entry: a refused one
        // must teach the router nothing about its sender.
        EXPECT_EQ(in_stack_value([&] { return neighbour(f->ifp(), host); }).state, -99);
        inject(f, rs(255, sll(hmac)));
        Neighbour n = in_stack_value([&] { return neighbour(f->ifp(), host); });
        // The entry is stale, not reachable: the solicitation told the router the host's
        // link-layer address but did not confirm that packets sent there arrive.
        EXPECT_EQ(n.state, ND6_LLINFO_STALE);
        EXPECT_EQ(n.isrouter, 0);
        in_stack([] { ip6_forwarding = 0; });
    });
}

}  // namespace

// IPv6 forwarding, redirects and path-MTU discovery in a running stack with two fake
// interfaces: fake0 (2001:db8::1/64, the peer 2001:db8::2 on it) and fake1 (2001:db8:1::1/64,
// the neighbour 2001:db8:1::2 on it). Forwarding: hop limits, the errors with their codes and
// MTU, zones, redirects sent for packets that leave by the link they came in on. As a host:
// redirects checked as RFC 4861 asks (accepted ones make a route, bad ones are counted and
// change nothing) and bounded in number, learned path MTUs with their floor and expiry.
#include <gtest/gtest.h>

#include <cstring>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
namespace pk = korvan_test::pkt;

namespace {

// Each test builds a running stack with router() or host(), injects hand-made Ethernet frames,
// collects what the fake interfaces sent, and checks that output along with the counters and the
// route table. Packets are read at fixed offsets: the IPv6 header fills bytes 0 to 39, and in
// packets without extension headers the ICMPv6 header starts at 40 and its body at 48. Counters
// are compared as differences from a value read just before the injection. Set-up frames must be
// drained before a test injects its own, since the checks count packets. Lifetimes are tested by
// freezing the clock before the state is made and then advancing it by hand.
constexpr Mac kMac1 = {0x02, 0, 0, 0, 0x01, 0x01};      // fake1
constexpr Mac kNeighMac = {0x02, 0, 0, 0, 0x01, 0x02};  // 2001:db8:1::2 on fake1
const Ip6 kAddr1 = a6("2001:db8:1::1");
const Ip6 kNeigh = a6("2001:db8:1::2");

struct lab {
    korvan_test::fake_if *f0, *f1;
};

// A solicitation from addr (with its link-layer address) for our own address on f: the stack
// learns the neighbour.
void learn(korvan_test::fake_if *f, const Mac &ourmac, const Ip6 &ours, const Ip6 &addr, const Mac &mac)
{
    // A solicitation goes to the solicited-node group of the address asked for, and must carry hop
    // limit 255 to be accepted. The source link-layer option (type 1) is what teaches the stack
    // the sender's MAC address.
    Ip6 group = solicited(ours);
    inject(f, frame(group_mac(group), mac,
                    ip6({addr, group, 58, 255}, icmp6(addr, group, 135, 0, 0, nd_body(ours, 1, &mac)))));
    (void)ourmac;
    // Waiting for a frame before emptying the list keeps the answer to this solicitation out of
    // what the caller counts later.
    wait_sent_others(f, 1);
    f->take_sent();
}

// Sets up the forwarding tests: both interfaces up, forwarding on, and a neighbour entry made on
// each side. With 2001:db8:1::2 already known, a forwarded packet can leave fake1 at once instead
// of waiting for address resolution.
lab router()
{
    lab l;
    l.f0 = bring_up();
    l.f1 = in_stack_value([] {
        korvan_test::fake_if *fif = korvan_test::fake_if_attach("fake1", kMac1);
        in6_if_up(fif->ifp());
        EXPECT_EQ(add_address(fif->ifp(), kAddr1, 64), 0);
        ip6_forwarding = 1;
        return fif;
    });
    learn(l.f1, kMac1, kAddr1, kNeigh, kNeighMac);
    learn(l.f0, kOurMac, kOurAddr, kPeerLL, kPeerMac);
    return l;
}

Bytes udp_body(size_t n)
{
    // The UDP header is 8 bytes: ports 40000 and 9000, the length of header plus data in network
    // order, and a checksum field of 0. For n = 100 the length is 108, bytes 0x00 0x6c; for n =
    // 1400 it is 1408, bytes 0x05 0x80.
    return cat({{0x9c, 0x40, 0x23, 0x28, uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0}, Bytes(n, 0x5a)});
}

Bytes udp_packet(const Ip6 &src, const Ip6 &dst, uint8_t hlim, size_t n = 100)
{
    Hdr h;
    h.src = src;
    h.dst = dst;
    h.nxt = 17;
    h.hlim = hlim;
    return ip6(h, udp_body(n));
}

uint32_t be32(const Bytes &b, size_t at)
{
    return get_be32(b.data(), at);
}

// ---- Forwarding ---------------------------------------------------------------------------

struct ForwardCase {
    const char *name;
    Ip6 src, dst;
    uint8_t hlim;
    bool forwarded;
    int type, code;  // the error back on fake0 (-1: none)
    // The ip6stat slot that must rise by exactly one for this packet. IP6_STAT_TOTAL means that no
    // counter is checked for the row.
    uint64_t counter;
};

TEST(Forward6, HopLimitsErrorsAndZones)
{
    // Hop limits 2 and 1 mark the border: 2 leaves as 1, while 1 would become 0 and so brings back
    // time exceeded (type 3, code 0). No route gives unreachable code 0, and leaving the source's
    // zone gives code 2. A packet from the unspecified address gets no error, as there is no
    // address to send one to.
    const ForwardCase cases[] = {
        {"a packet to the other link", kPeerAddr, kNeigh, 64, true, -1, 0, IP6_STAT_FORWARD},
        {"hop limit 2 still goes", kPeerAddr, kNeigh, 2, true, -1, 0, IP6_STAT_FORWARD},
        {"hop limit 1", kPeerAddr, kNeigh, 1, false, 3, 0, IP6_STAT_TOTAL},
        {"hop limit 0", kPeerAddr, kNeigh, 0, false, 3, 0, IP6_STAT_TOTAL},
        {"no route", kPeerAddr, a6("2001:db8:99::1"), 64, false, 1, 0, IP6_STAT_NOROUTE},
        {"a link-local source leaves its link", kPeerLL, kNeigh, 64, false, 1, 2, IP6_STAT_BADSCOPE},
        {"the unspecified source", a6("::"), kNeigh, 64, false, -1, 0, IP6_STAT_CANTFORWARD},
    };
    run([&] {
        lab l = router();
        for (const ForwardCase &c : cases) {
            SCOPED_TRACE(c.name);
            uint64_t before = ip6stat_of(static_cast<int>(c.counter));
            Bytes pkt = udp_packet(c.src, c.dst, c.hlim);
            inject(l.f0, to_us(pkt));
            // Both interfaces are collected for every case, also when nothing is expected on one
            // of them, so a stray packet shows up in its own case and not in the next.
            std::vector<Bytes> out = settle_sent(l.f1, 200);
            std::vector<Bytes> back = settle_sent(l.f0, 200);
            std::vector<Bytes> fwd;
            // Byte 6 is the next header. Taking only UDP (17) leaves out neighbour discovery and
            // listener messages that the stack sends on fake1 by itself.
            for (const Bytes &p : packets_of(out))
                if (p[6] == 17)
                    fwd.push_back(p);
            if (c.forwarded) {
                ASSERT_EQ(fwd.size(), 1u);
                EXPECT_EQ(fwd[0][7], c.hlim - 1) << "one hop older";
                // The comparison starts at byte 8, just past the hop limit in byte 7, so it covers
                // both addresses and the whole payload.
                EXPECT_EQ(Bytes(fwd[0].begin() + 8, fwd[0].end()), Bytes(pkt.begin() + 8, pkt.end()))
                    << "addresses and payload unchanged";
                EXPECT_TRUE(pk::check(frame(kNeighMac, kMac1, fwd[0]),
                                      pk::ether().dst(kNeighMac).src(kMac1) / pk::ipv6().hop_limit(c.hlim - 1)));
            } else {
                EXPECT_TRUE(fwd.empty());
            }
            std::vector<Bytes> errors;
            // ICMPv6 types below 128 are errors and the rest are informational, so neighbour
            // discovery (133 to 137) is not taken for an error here.
            for (const Bytes &p : packets_of(back))
                if (p[6] == 58 && p.size() > 40 && p[40] < 128)
                    errors.push_back(p);
            if (c.type < 0) {
                EXPECT_TRUE(errors.empty());
            } else if (errors.empty()) {
                ADD_FAILURE() << "no error; bad scope " << ip6stat_of(IP6_STAT_BADSCOPE) << " cannot forward "
                              << ip6stat_of(IP6_STAT_CANTFORWARD) << " errors " << icmp6stat_of(ICMP6_STAT_ERROR)
                              << " too freq " << icmp6stat_of(ICMP6_STAT_TOOFREQ) << " canterror "
                              << icmp6stat_of(ICMP6_STAT_CANTERROR) << " outhist "
                              << icmp6stat_of(ICMP6_STAT_OUTHIST + 1) << " on fake1 " << out.size() << " "
                              << (out.empty() ? "" : pk::hexdump(out[0]));
            } else {
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0][40], c.type);
                EXPECT_EQ(errors[0][41], c.code);
                // The error has 40 bytes of IPv6 header and 8 of ICMPv6 header, so the quoted
                // packet's own header lies in bytes 48 to 87.
                Bytes quoted(pkt.begin(), pkt.begin() + 40);
                // With hop limit 64 and no route, the quote shows 63. Packets that arrive with 1
                // or 0 are refused before the hop limit is lowered and are quoted unchanged, which
                // also keeps this uint8_t from wrapping from 0 to 255.
                if (c.hlim > 1)
                    quoted[7]--;
                EXPECT_EQ(Bytes(errors[0].begin() + 48, errors[0].begin() + 88), quoted)
                    << "the packet quoted as it came (its hop limit one lower once it was counted)";
            }
            if (c.counter != IP6_STAT_TOTAL) {
                EXPECT_EQ(ip6stat_of(static_cast<int>(c.counter)), before + 1);
            }
        }
    });
}

TEST(Forward6, PacketTooBigCarriesTheNextLinksMtu)
{
    run([] {
        lab l = router();
        // 1280 is the smallest MTU that IPv6 allows on a link. Only fake1 is lowered, so the
        // packets still come in whole on fake0.
        stack_test::in_stack([&] { l.f1->ifp()->if_mtu = 1280; });
        struct Row {
            size_t payload;
            bool fits;
        } rows[] = {{1232, true}, {1233, false}, {1400, false}};
        // The IPv6 and UDP headers add 48 bytes: a payload of 1232 makes exactly 1280 and fits,
        // 1233 makes 1281 and is the first size refused, and 1400 makes 1448.
        for (const Row &r : rows) {
            SCOPED_TRACE(r.payload);
            Bytes pkt = udp_packet(kPeerAddr, kNeigh, 64, r.payload);
            inject(l.f0, to_us(pkt));
            std::vector<Bytes> out = packets_of(without_listener_messages(settle_sent(l.f1, 200)));
            std::vector<Bytes> ptb = icmp6_of_type(settle_sent(l.f0, 200), 2);
            EXPECT_EQ(out.size(), r.fits ? 1u : 0u);
            ASSERT_EQ(ptb.size(), r.fits ? 0u : 1u);
            if (!r.fits) {
                // The MTU field is bytes 4 to 7 of the ICMPv6 header, hence offset 44 in the
                // packet.
                EXPECT_EQ(be32(ptb[0], 44), 1280u) << "the MTU of the link it would leave by";
                // An error must itself fit the minimum MTU, so the quote is cut: 1281 bytes quoted
                // whole with 48 bytes of headers would come to 1329.
                EXPECT_LE(ptb[0].size(), 1280u);
                EXPECT_TRUE(
                    pk::check(frame(kPeerMac, kOurMac, ptb[0]),
                              pk::ether() / pk::ipv6().src(kOurAddr).dst(kPeerAddr) / pk::icmp6().type(2).mtu(1280)));
            }
        }
    });
}

// The route input caches for forwarding holds only until the routes change: once an address
// of ours covers a destination that was forwarded a moment ago, packets to it are ours.
TEST(Forward6, ACachedRouteYieldsToANewAddress)
{
    run([] {
        lab l = router();
        const Ip6 dst = a6("2001:db8:99::1");
        // Adds a /64 route to dst through the neighbour on fake1. Without it the first ping would
        // meet no route, as the same address does in HopLimitsErrorsAndZones, and no route would
        // have been used for forwarding.
        stack_test::in_stack([&] {
            struct in6_addr d = {}, g;
            std::memcpy(d.s6_addr, dst.data(), 16);
            std::memcpy(g.s6_addr, kNeigh.data(), 16);
            struct in6_addr m;
            in6_prefixlen2mask(&m, 64);
            struct sockaddr_in6 ds, gs, ms;
            sockaddr_in6_init(&ds, &d);
            sockaddr_in6_init(&gs, &g);
            sockaddr_in6_init(&ms, &m);
            EXPECT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&ds),
                                reinterpret_cast<struct sockaddr *>(&gs), reinterpret_cast<struct sockaddr *>(&ms),
                                RTF_GATEWAY | RTF_STATIC, nullptr),
                      0);
        });
        Hdr h;
        h.dst = dst;
        Bytes ping = ip6(h, echo_request(kPeerAddr, dst, 7, 1, {1, 2, 3, 4}));
        inject(l.f0, to_us(ping));
        EXPECT_EQ(icmp6_of_type(without_listener_messages(settle_sent(l.f1, 200)), 128).size(), 1u)
            << "forwarded through 2001:db8:1::2";
        // The address is added as a /128 on fake1, so it covers the one destination just
        // forwarded, while the pings keep arriving on fake0.
        stack_test::in_stack([&] { EXPECT_EQ(add_address(l.f1->ifp(), dst, 128), 0); });
        // Collects whatever fake1 sends on gaining the address, so that the next look at fake1
        // concerns the second ping.
        settle_sent(l.f1, 100);
        Bytes again = ip6(h, echo_request(kPeerAddr, dst, 7, 2, {1, 2, 3, 4}));
        inject(l.f0, to_us(again));
        // If input still used the route from the first ping, this request would leave by fake1
        // again. The empty list here and the reply on fake0 below together show that the route was
        // looked up anew.
        EXPECT_TRUE(icmp6_of_type(without_listener_messages(settle_sent(l.f1, 200)), 128).empty());
        std::vector<Bytes> replies = icmp6_of_type(settle_sent(l.f0, 200), 129);
        ASSERT_EQ(replies.size(), 1u) << "answered as ours";
        // Bytes 8 to 23 are the source address: the reply must come from the new address and not
        // from another one of ours.
        EXPECT_TRUE(std::equal(replies[0].begin() + 8, replies[0].begin() + 24, dst.begin()));
    });
}

TEST(Forward6, RedirectForAPacketBackOutOfItsLink)
{
    run([] {
        lab l = router();
        const Ip6 other = a6("2001:db8::3");
        // The stack must know the MAC address of 2001:db8::3 beforehand, both to pass the packet
        // on and to put the target's link-layer address into the redirect.
        learn(l.f0, kOurMac, kOurAddr, other, {0x02, 0, 0, 0, 0, 0x03});
        uint64_t sent0 = ip6stat_of(IP6_STAT_REDIRECTSENT);
        // 1400 bytes of payload make a 1448-byte packet, too large to be quoted whole in a
        // redirect of at most 1280 bytes. The test therefore also covers the cutting of the
        // redirected header.
        Bytes pkt = udp_packet(kPeerAddr, other, 64, 1400);
        inject(l.f0, to_us(pkt));
        // Two frames are due on fake0: the redirect to the sender and the packet itself on its way
        // to the other host.
        std::vector<Bytes> frames = wait_sent_others(l.f0, 2);
        std::vector<Bytes> rd = icmp6_of_type(frames, 137);
        ASSERT_EQ(rd.size(), 1u);
        const Bytes &r = rd[0];
        EXPECT_LE(r.size(), 1280u);
        EXPECT_EQ(r[7], 255) << "hop limit";
        // Hosts accept a redirect only from their first-hop router's link-local address, so a
        // global source here would make it useless.
        EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, kOurLL.begin())) << "from our link-local address";
        EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, kPeerAddr.begin())) << "to the sender";
        // The redirect's body holds the target in bytes 48 to 63 and the destination in 64 to 79.
        // When both are equal, the destination is on the link itself and no better router is being
        // named.
        EXPECT_TRUE(std::equal(r.begin() + 48, r.begin() + 64, other.begin())) << "target: the destination itself";
        EXPECT_TRUE(std::equal(r.begin() + 64, r.begin() + 80, other.begin()));
        // Options: the target's link-layer address, then the redirected header.
        size_t at = 80;
        bool tlla = false, header = false;
        while (at + 8 <= r.size()) {
            // An option's length byte counts units of 8 bytes. The link-layer option has length 1,
            // so it takes bytes 80 to 87 and the walk goes on at 88. A length of 0 would keep the
            // loop in place for ever, hence the assertion after this.
            size_t len = r[at + 1] * 8u;
            ASSERT_GT(len, 0u);
            if (r[at] == 2) {
                tlla = true;
                EXPECT_EQ(Mac({r[at + 2], r[at + 3], r[at + 4], r[at + 5], r[at + 6], r[at + 7]}),
                          Mac({2, 0, 0, 0, 0, 3}));
            }
            if (r[at] == 4) {
                header = true;
                EXPECT_EQ(len % 8, 0u);
                EXPECT_EQ(at + len, r.size()) << "the redirected header is the last option";
                Bytes head = pkt;
                // The redirect quotes the packet after forwarding has lowered its hop limit, so
                // the expected copy goes from 64 to 63.
                head[7]--;
                // The quoted bytes start 8 bytes into the option, after its type, its length and 6
                // reserved bytes. Comparing up to r.end() works because this option is the last
                // one.
                EXPECT_TRUE(std::equal(r.begin() + at + 8, r.end(), head.begin())) << "the packet's head";
            }
            at += len;
        }
        // The walk must end exactly at the packet's end, which rules out trailing bytes and an
        // option that claims more than is there.
        EXPECT_EQ(at, r.size());
        EXPECT_TRUE(tlla && header);
        EXPECT_TRUE(pk::check(frame(kPeerMac, kOurMac, r),
                              pk::ether() / pk::ipv6().hop_limit(255) / pk::icmp6().type(137).code(0)));
        EXPECT_EQ(ip6stat_of(IP6_STAT_REDIRECTSENT), sent0 + 1);
        // And the packet itself went on, back out of fake0.
        int forwarded = 0;
        for (const Bytes &p : packets_of(frames))
            forwarded += p[6] == 17;
        EXPECT_EQ(forwarded, 1);

        // With redirects switched off the packet goes and nothing else.
        stack_test::in_stack([] { ip6_sendredirects = 0; });
        inject(l.f0, to_us(pkt));
        frames = without_listener_messages(settle_sent(l.f0, 300));
        EXPECT_TRUE(icmp6_of_type(frames, 137).empty());
        EXPECT_EQ(packets_of(frames).size(), 1u);
    });
}

// ---- Redirects taken in as a host ---------------------------------------------------------

const Ip6 kFar = a6("2001:db8:5::1");
// A router other than the default one, so a route through it can come only from a redirect that
// was taken in.
const Ip6 kRouter2 = a6("fe80::ff:fe00:9");

// A redirect (hop limit 255 unless changed) from src for dst through target, with options.
Bytes redirect(const Ip6 &src, const Ip6 &target, const Ip6 &dst, const Bytes &options, uint8_t hlim = 255)
{
    // Target and destination, 16 bytes each, follow the 8-byte ICMPv6 header, so the options start
    // at byte 80 of the packet.
    Bytes body = cat({Bytes(target.begin(), target.end()), Bytes(dst.begin(), dst.end()), options});
    Hdr h;
    h.src = src;
    h.dst = kOurLL;
    h.hlim = hlim;
    return ip6(h, icmp6(src, kOurLL, 137, 0, 0, body));
}

Bytes tlla(const Mac &m, int units = 1)
{
    // The option's length byte and its real size both follow units. With units = 2 it is a
    // well-formed 16-byte option, yet wrong for Ethernet, where 2 bytes of option header and a
    // 6-byte address fill exactly 8.
    Bytes o = {2, uint8_t(units), m[0], m[1], m[2], m[3], m[4], m[5]};
    o.resize(static_cast<size_t>(units) * 8, 0);
    return o;
}

// The gateway of the route the table gives for a, empty when it has none of IPv6.
struct RouteView {
    // host and dynamic both set mark a route made by a redirect or a path-MTU report. A plain
    // neighbour entry has host alone, and the default route has neither.
    bool found = false, host = false, dynamic = false;
    Ip6 gateway{};
    uint64_t mtu = 0;
};

RouteView route_of(const Ip6 &a, korvan_test::fake_if *f)
{
    return in_stack_value([&] {
        RouteView v;
        struct sockaddr_in6 sa;
        struct in6_addr x;
        std::memcpy(x.s6_addr, a.data(), 16);
        // Link-local addresses are kept in the table with their zone embedded, so the zone has to
        // be set before the lookup for such an address to match.
        in6_setscope(&x, f->ifp(), nullptr);
        sockaddr_in6_init(&sa, &x);
        struct rtentry *rt = rtalloc1(reinterpret_cast<struct sockaddr *>(&sa), 0, nullptr);
        if (rt == nullptr)
            return v;
        v.found = true;
        v.host = (rt->rt_flags & RTF_HOST) != 0;
        v.dynamic = (rt->rt_flags & RTF_DYNAMIC) != 0;
        v.mtu = rt->rt_rmx.rmx_mtu;
        // A neighbour entry's gateway is not an IPv6 address, so v.gateway then stays all zeros,
        // which OnLinkDestinationIsANeighbourNotARoute relies on.
        if (rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_INET6) {
            struct in6_addr g = reinterpret_cast<const struct sockaddr_in6 *>(rt->rt_gateway)->sin6_addr;
            // Takes the embedded zone out again, so that the result compares equal to plain
            // constants such as kPeerLL and kRouter2.
            in6_clearscope(&g);
            std::memcpy(v.gateway.data(), g.s6_addr, 16);
        }
        // Gives back the reference that rtalloc1 took. Everything the caller needs has been copied
        // into v by now, so no pointer into the route is kept.
        rtfree(rt);
        return v;
    });
}

// fake0 up as a host whose default route goes through the peer's link-local address.
korvan_test::fake_if *host()
{
    korvan_test::fake_if *f = bring_up();
    stack_test::in_stack([f] {
        struct in6_addr any = {}, gw;
        std::memcpy(gw.s6_addr, kPeerLL.data(), 16);
        // fe80:: addresses exist on every link, so the gateway needs fake0's zone before it goes
        // into the table.
        in6_setscope(&gw, f->ifp(), nullptr);
        struct sockaddr_in6 d, g, mask;
        sockaddr_in6_init(&d, &any);
        sockaddr_in6_init(&g, &gw);
        // The all-zero address serves as both destination and mask, which makes ::/0, the default
        // route. Any destination without a closer route therefore shows kPeerLL as its gateway.
        sockaddr_in6_init(&mask, &any);
        EXPECT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&d), reinterpret_cast<struct sockaddr *>(&g),
                            reinterpret_cast<struct sockaddr *>(&mask), RTF_GATEWAY | RTF_STATIC, nullptr),
                  0);
    });
    return f;
}

struct RedirectCase {
    const char *name;
    Bytes packet;
    bool accepted;  // the destination's route goes through the target afterwards
    int bad;        // the bad-redirect counter's step
};

TEST(Redirect6In, CheckedAsRfc4861Asks)
{
    const Mac r2mac = {2, 0, 0, 0, 0, 9};
    // All rows but the last differ from the good redirect in a single point. The target must be a
    // router's link-local address or the destination itself, which is why 2001:db8::9 for kFar is
    // refused. The option of length 0 is refused as well, but without a step of the bad-redirect
    // counter.
    const RedirectCase cases[] = {
        {"from a global address", redirect(kPeerAddr, kRouter2, kFar, tlla(r2mac)), false, 1},
        {"hop limit 64", redirect(kPeerLL, kRouter2, kFar, tlla(r2mac), 64), false, 1},
        {"not from the current first hop", redirect(a6("fe80::ff:fe00:7"), kRouter2, kFar, tlla(r2mac)), false, 1},
        {"a group destination", redirect(kPeerLL, kRouter2, a6("ff05::1"), tlla(r2mac)), false, 1},
        {"a global target that is not the destination", redirect(kPeerLL, a6("2001:db8::9"), kFar, tlla(r2mac)), false,
         1},
        {"a link-layer option of the wrong length", redirect(kPeerLL, kRouter2, kFar, tlla(r2mac, 2)), false, 1},
        {"an option of length 0", redirect(kPeerLL, kRouter2, kFar, Bytes{2, 0, 0, 0, 0, 0, 0, 0}), false, 0},
        {"a good one", redirect(kPeerLL, kRouter2, kFar, tlla(r2mac)), true, 0},
    };
    for (const RedirectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has a run and a host() of its own, so the default route is added anew and a
        // route or neighbour from one case cannot decide another.
        run([&] {
            korvan_test::fake_if *f = host();
            uint64_t bad0 = icmp6stat_of(ICMP6_STAT_BADREDIRECT);
            inject(f, to_us(c.packet));
            settle_sent(f, 100);
            RouteView v = route_of(kFar, f);
            ASSERT_TRUE(v.found);
            // A refused redirect leaves no trace in the table: the lookup for kFar still ends at
            // the default route and its gateway kPeerLL.
            EXPECT_EQ(v.gateway, c.accepted ? kRouter2 : kPeerLL);
            EXPECT_EQ(v.host && v.dynamic, c.accepted);
            EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADREDIRECT) - bad0, static_cast<uint64_t>(c.bad));
            if (c.accepted) {
                Neighbour n = neighbour(f->ifp(), kRouter2);
                EXPECT_NE(n.state, -99) << "the target is a neighbour now";
                // The target differs from the destination, so it has to be a router, and its
                // neighbour entry is marked as one.
                EXPECT_EQ(n.isrouter, 1);
            }
        });
    }
}

TEST(Redirect6In, OnLinkDestinationIsANeighbourNotARoute)
{
    run([] {
        korvan_test::fake_if *f = host();
        const Ip6 near = a6("2001:db8:6::1");
        // Target and destination are the same address, which says that it can be reached directly
        // on this link although no prefix of ours covers it.
        inject(f, to_us(redirect(kPeerLL, near, near, tlla({2, 0, 0, 0, 0, 0x0a}))));
        settle_sent(f, 100);
        Neighbour n = neighbour(f->ifp(), near);
        EXPECT_NE(n.state, -99);
        // Being named as one's own target does not make a node a router, unlike kRouter2 in the
        // test above.
        EXPECT_EQ(n.isrouter, 0);
        RouteView v = route_of(near, f);
        EXPECT_TRUE(v.found && v.host && !v.dynamic) << "the neighbour's own entry, no gateway route";
        EXPECT_EQ(v.gateway, Ip6());
    });
}

TEST(Redirect6In, BoundedInNumberAndExpiring)
{
    run([] {
        korvan_test::fake_if *f = host();
        // Frozen before the redirects arrive, so that their lifetime runs only through advance_ms
        // and a slow test run cannot expire them early.
        freeze_clock();
        stack_test::in_stack([] { icmp6_redirect_maxroutes = 2; });
        const Ip6 dsts[] = {a6("2001:db8:5::1"), a6("2001:db8:5::2"), a6("2001:db8:5::3")};
        uint64_t bad0 = icmp6stat_of(ICMP6_STAT_BADREDIRECT);
        // The redirects carry no options: the link-layer address is optional, and the first two
        // are accepted without it.
        for (const Ip6 &d : dsts)
            inject(f, to_us(redirect(kPeerLL, kRouter2, d, {})));
        settle_sent(f, 100);
        EXPECT_EQ(route_of(dsts[0], f).gateway, kRouter2);
        EXPECT_EQ(route_of(dsts[1], f).gateway, kRouter2);
        EXPECT_EQ(route_of(dsts[2], f).gateway, kPeerLL) << "past the bound";
        // The third redirect is valid in itself, but with two routes already made it is refused
        // and counted as bad.
        EXPECT_EQ(icmp6stat_of(ICMP6_STAT_BADREDIRECT) - bad0, 1u);
        // 600 of those seconds are 600 * 1.073741824, about 644.2 s, so 600 s of clock would fall
        // short while 660 s passes the expiry with some 16 s to spare.
        advance_ms(660 * 1000);  // 600 of the route timers' seconds (2^30 ns each)
        EXPECT_EQ(route_of(dsts[0], f).gateway, kPeerLL) << "gone after 600 s";
        EXPECT_EQ(route_of(dsts[1], f).gateway, kPeerLL);
    });
}

TEST(Redirect6In, IgnoredByARouter)
{
    run([] {
        korvan_test::fake_if *f = host();
        // Forwarding is switched on after host() has set the default route, so the redirect is one
        // that a host would take in and only the router role can be the reason for ignoring it.
        stack_test::in_stack([] { ip6_forwarding = 1; });
        inject(f, to_us(redirect(kPeerLL, kRouter2, kFar, {})));
        settle_sent(f, 100);
        EXPECT_EQ(route_of(kFar, f).gateway, kPeerLL);
    });
}

// ---- Path MTU -----------------------------------------------------------------------------

// A packet too big from the peer about a packet of ours to dst.
Bytes too_big(const Ip6 &dst, uint32_t mtu)
{
    Bytes quoted = udp_packet(kOurAddr, dst, 63, 1400);
    // The quoted packet is 1448 bytes long and is cut to 1232, which with 48 bytes of headers
    // makes a report of exactly 1280. Its destination is the address for which the stack learns
    // the MTU.
    quoted.resize(1232);
    Hdr h;
    h.src = kPeerAddr;
    h.dst = kOurAddr;
    return ip6(h, icmp6(kPeerAddr, kOurAddr, 2, 0, mtu, quoted));
}

TEST(PathMtu6, LearnedFromPacketTooBig)
{
    // An mtu of 0 means that the route carries no learned value. The 1600 row makes a host route
    // but sets no MTU on it and does not move the change counter, since a report can only lower
    // what the link allows.
    struct Row {
        const char *name;
        uint32_t reported;
        bool route;    // a dynamic host route is made
        uint64_t mtu;  // its MTU
    } rows[] = {
        {"1400 behind a 1500-byte link", 1400, true, 1400},
        {"1280 exactly", 1280, true, 1280},
        {"not below 1280 (an unmatched report is ignored)", 1000, false, 0},
        {"no larger than the link", 1600, true, 0},
    };
    run([&] {
        korvan_test::fake_if *f = host();
        freeze_clock();
        int i = 0;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            Ip6 dst = a6("2001:db8:7::1");
            // Each row gets a destination of its own, 2001:db8:7::1 to ::4, so a route made by one
            // row cannot satisfy the next.
            dst[15] = static_cast<uint8_t>(++i);
            uint64_t changes = icmp6stat_of(ICMP6_STAT_PMTUCHG);
            inject(f, to_us(too_big(dst, r.reported)));
            settle_sent(f, 100);
            RouteView v = route_of(dst, f);
            EXPECT_EQ(v.host && v.dynamic, r.route);
            // Without a host route, route_of describes the default route, whose MTU says nothing
            // about the report.
            if (r.route) {
                EXPECT_EQ(v.mtu, r.mtu);
            }
            EXPECT_EQ(icmp6stat_of(ICMP6_STAT_PMTUCHG) - changes, r.mtu != 0 ? 1u : 0u);
        }
        // A report matched to a connection below the floor: 1280, never less.
        Ip6 dst = a6("2001:db8:7::99");
        // Calls the update directly with 1 as its second argument, the matched case, because the
        // injected reports belong to no connection. The same 1000 that was ignored above now makes
        // a route, with the MTU raised to 1280.
        stack_test::in_stack([&] {
            Bytes quoted = udp_packet(kOurAddr, dst, 63, 100);
            uint32_t mtu = 1000;
            struct ip6ctlparam p;
            std::memset(&p, 0, sizeof p);
            struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
            m->m_pkthdr.rcvif = f->ifp();
            p.ip6c_m = m;
            p.ip6c_finaldst = dst.data();
            p.ip6c_cmdarg = &mtu;
            icmp6_mtudisc_update(&p, 1);
            // The mbuf was allocated here and the update does not take it over, so the test frees
            // it.
            m_freem(m);
        });
        EXPECT_EQ(route_of(dst, f).mtu, 1280u);
        advance_ms(660 * 1000);  // 600 of the route timers' seconds (2^30 ns each)
        // ::1 is the destination of the first row, which had a dynamic host route with MTU 1400.
        // After the expiry the lookup falls back to the default route.
        RouteView v = route_of(a6("2001:db8:7::1"), f);
        EXPECT_FALSE(v.host && v.dynamic) << "learned MTUs age out after 600 s";
    });
}

}  // namespace

// Source address selection in a running stack with two fake interfaces: a table of the rules
// (the same address, scope, deprecated addresses, the outgoing interface, the labels of the
// policy table, interfaces that are up, then the longest match and the list order; temporary
// addresses have no rule of their own), the packet information's and the bound address, the
// source a socket's datagram carries on the wire, the hop limit, and the policy table's add,
// delete and listing operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sock_env.h"
#include "sys/kern/copy.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::run;
using inet_test::wait_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

// The last bytes show up in the expected addresses: 02:00:00:00:00:11 becomes the interface
// identifier 0:ff:fe00:11 (ff:fe put in the middle, the 0x02 bit of the first byte flipped), so
// fake1's link-local address is fe80::ff:fe00:11. Changing this address breaks the rows that name
// it.
constexpr inet_test::Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
// Used by the one row that attaches a third interface, fake2; it must differ from the other
// addresses so that the link-local addresses stay distinct.
constexpr inet_test::Mac kThirdMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x21};

// The result carries no zone. A caller that hands a link-local address to the stack must still
// embed one with in6_setscope.
struct in6_addr addr_of(const Ip6 &a)
{
    struct in6_addr r;
    std::memcpy(r.s6_addr, a.data(), 16);
    return r;
}

// The stack keeps a link-local address with its zone index embedded in the address bytes. That is
// cleared on a copy, so the result compares equal to the plain text form a6() gives and the
// stack's own record stays as it was.
Ip6 ip6_of(const struct in6_addr &a)
{
    struct in6_addr c = a;
    in6_clearscope(&c);
    Ip6 r;
    std::memcpy(r.data(), c.s6_addr, 16);
    return r;
}

// The stack's record of an own address.
struct in6_ifaddr *own(const Ip6 &a, struct ifnet *ifp)
{
    // The zone has to be embedded before the lookup, or a link-local address would not equal the
    // stored one. The rows dereference the result directly, so the address must already be on that
    // interface.
    struct in6_addr k = addr_of(a);
    in6_setscope(&k, ifp, nullptr);
    return in6ifa_ifpwithaddr(ifp, &k);
}

// The interfaces of a row: fake0 (fe80::ff:fe00:1 and 2001:db8::1/64, from bring_up) and
// fake1 (its link-local address and 2001:db8:1::1/64), both up.
struct World {
    // Plain pointers to the attached interfaces: a World frees nothing, and each run() makes a new
    // one.
    korvan_test::fake_if *f0 = nullptr, *f1 = nullptr;
    struct ifnet *if0() const { return f0->ifp(); }
    struct ifnet *if1() const { return f1->ifp(); }
};

// Called from the body of run(), not from inside in_stack(), since it enters the stack itself. The
// order matters: fake0 gets its addresses before fake1, and a tie between candidates is settled by
// which address came first.
World make_world()
{
    World w;
    w.f0 = bring_up();
    w.f1 = in_stack_value([] {
        korvan_test::fake_if *f = korvan_test::fake_if_attach("fake1", kOtherMac);
        in6_if_up(f->ifp());
        EXPECT_EQ(add_address(f->ifp(), a6("2001:db8:1::1"), 64), 0);
        return f;
    });
    return w;
}

// A static route in the stack (stack context).
void add_route(const Ip6 &dst, int plen, const Ip6 &gw, struct ifnet *ifp)
{
    // The gateway is usually link-local, so it needs the zone of ifp; the destination is taken as
    // global and gets none. A failed ASSERT_EQ returns from this helper only, and the row that
    // called it goes on to its selection.
    struct sockaddr_in6 d, g, m;
    struct in6_addr da = addr_of(dst), ga = addr_of(gw), ma;
    in6_prefixlen2mask(&ma, plen);
    in6_setscope(&ga, ifp, nullptr);
    sockaddr_in6_init(&d, &da);
    sockaddr_in6_init(&g, &ga);
    sockaddr_in6_init(&m, &ma);
    ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr *>(&d), reinterpret_cast<struct sockaddr *>(&g),
                        reinterpret_cast<struct sockaddr *>(&m), RTF_UP | RTF_GATEWAY | RTF_STATIC, nullptr),
              0);
}

// The prefix is stored as given, without applying the mask, which lets a test pass an address with
// bits beyond plen. Zeroing the whole structure first also starts the use counter at 0.
struct in6_addrpolicy policy(const char *prefix, int plen, int label)
{
    struct in6_addrpolicy p;
    std::memset(&p, 0, sizeof p);
    struct in6_addr a = addr_of(a6(prefix)), m;
    in6_prefixlen2mask(&m, plen);
    sockaddr_in6_init(&p.addr, &a);
    sockaddr_in6_init(&p.addrmask, &m);
    p.label = label;
    return p;
}

struct Selected {
    // Stays all zeros when no source was found, so error has to be checked as well to tell that
    // case apart.
    Ip6 src{};
    int error = 0;
    std::string ifname;
};

// The source chosen for dst (its zone from zone_if for a scoped one); stack context.
Selected select(const Ip6 &dst, struct ifnet *zone_if, struct ip6_pktopts *opts = nullptr,
                const struct in6_addr *laddr = nullptr)
{
    struct sockaddr_in6 sa;
    struct in6_addr d = addr_of(dst);
    // A null zone_if leaves the destination without a zone, which suits global destinations. For a
    // global one an interface given here changes nothing, so the table can pass one for each row.
    if (zone_if != nullptr)
        in6_setscope(&d, zone_if, nullptr);
    sockaddr_in6_init(&sa, &d);
    // An empty route cache for each call makes the selection look up its own route instead of
    // reusing that of an earlier destination.
    struct route_cache ro;
    std::memset(&ro, 0, sizeof ro);
    struct ifnet *ifp = nullptr;
    Selected s;
    const struct in6_addr *src = in6_selectsrc(&sa, opts, nullptr, &ro, laddr, &ifp, &s.error);
    // Copied out before the route is released below, with the zone cleared so that it can be
    // compared with a plain address.
    if (src != nullptr)
        s.src = ip6_of(*src);
    if (ifp != nullptr)
        s.ifname = ifp->if_xname;
    // The selection may leave a referenced route in the cache; without this release each call
    // would leak a reference.
    if (ro.ro_rt != nullptr)
        rtfree(ro.ro_rt);
    return s;
}

struct SrcCase {
    const char *what;
    // Runs in the stack after make_world and before the selection, and may add addresses, routes,
    // policies or even interfaces. An empty function means the plain World is enough.
    std::function<void(World &)> setup;
    const char *dst;
    bool zone_on_fake1;  // a scoped destination's zone: fake1's (else fake0's)
    const char *expect;  // nullptr: no source (EADDRNOTAVAIL)
};

TEST(SourceSelection, TheRulesInTheirOrder)
{
    // The addresses are picked so that one rule decides. Longest match: 2001:db8::ff00:9 shares
    // 124 bits with ::ff00:1 but 96 with ::1. Tie: 2001:db8::4:9 shares 109 bits with both ::1 and
    // ::2:1. Outgoing interface: 2001:db8:1::3 shares 127 bits with fake0's ::2 and 126 with
    // fake1's ::1, yet fake1's wins because the route leaves there. Check these counts again when
    // an address changes.
    const SrcCase cases[] = {
        {"the destination is an own address", nullptr, "2001:db8::1", false, "2001:db8::1"},
        {"a link-local destination gets the link-local source of its interface", nullptr, "fe80::2", false,
         "fe80::ff:fe00:1"},
        {"the other interface's link-local zone", nullptr, "fe80::2", true, "fe80::ff:fe00:11"},
        {"a global destination prefers a global source to a link-local one", nullptr, "2001:db8::9", false,
         "2001:db8::1"},
        {"longest match among addresses of the outgoing interface",
         [](World &w) { EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64), 0); }, "2001:db8::ff00:9", false,
         "2001:db8::ff00:1"},
        {"a tie keeps the earlier address of the list",
         [](World &w) { EXPECT_EQ(add_address(w.if0(), a6("2001:db8::2:1"), 64), 0); }, "2001:db8::4:9", false,
         "2001:db8::1"},
        {"a deprecated address loses although it matches longer",
         [](World &w) {
             EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64), 0);
             // The flag is set on the record by hand, so no lifetime has to run out. The address
             // would win on length, 124 bits against 96, so its loss shows that deprecation is
             // judged before the match.
             own(a6("2001:db8::ff00:1"), w.if0())->ia6_flags |= IN6_IFF_DEPRECATED;
         },
         "2001:db8::ff00:9", false, "2001:db8::1"},
        {"a deprecated address is taken when it is the only one of its zone",
         [](World &w) { own(a6("fe80::ff:fe00:11"), w.if1())->ia6_flags |= IN6_IFF_DEPRECATED; }, "fe80::9", true,
         "fe80::ff:fe00:11"},
        {"never when deprecated addresses may not be used: a wider scope of the zone then",
         [](World &w) {
             // The zone limits the candidates to fake1's addresses. With its link-local one ruled
             // out, fake1's global address is taken, and not fake0's link-local address, although
             // that has the fitting scope.
             own(a6("fe80::ff:fe00:11"), w.if1())->ia6_flags |= IN6_IFF_DEPRECATED;
             ip6_use_deprecated = 0;
         },
         "fe80::9", true, "2001:db8:1::1"},
        {"and nothing when the zone has no other address",
         [](World &w) {
             // Both addresses of fake1 are ruled out now. Those of fake0 are still usable but lie
             // outside the destination's zone, so the selection fails instead of borrowing one.
             own(a6("fe80::ff:fe00:11"), w.if1())->ia6_flags |= IN6_IFF_DEPRECATED;
             own(a6("2001:db8:1::1"), w.if1())->ia6_flags |= IN6_IFF_DEPRECATED;
             ip6_use_deprecated = 0;
         },
         "fe80::9", true, nullptr},
        {"an address of the outgoing interface beats a longer match elsewhere",
         [](World &w) { EXPECT_EQ(add_address(w.if0(), a6("2001:db8:1::2"), 128), 0); }, "2001:db8:1::3", false,
         "2001:db8:1::1"},
        {"the label of the destination's policy",
         [](World &w) {
             EXPECT_EQ(add_address(w.if0(), a6("2001:db8:7::1"), 64), 0);
             // Neither interface has 2001:db8:9::/48 on its link, so this route is what makes
             // fake0 the outgoing interface and puts both of its global addresses on equal terms.
             add_route(a6("2001:db8:9::"), 48, kPeerLL, w.if0());
             // The destination and 2001:db8:7::1 both get label 7, while 2001:db8::1 gets label 1.
             // The label has to decide here, because the match is equal at 44 bits, as the next
             // row shows.
             for (auto p : {policy("2001:db8:7::", 48, 7), policy("2001:db8:9::", 48, 7), policy("2001:db8::", 48, 1)})
                 EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &p), 0);
         },
         "2001:db8:9::5", false, "2001:db8:7::1"},
        {"without policies the same pair is a tie",
         [](World &w) {
             // In the third group 0, 7 and 9 first differ in the 13th bit, so 2001:db8::1 and
             // 2001:db8:7::1 each share 32 + 12 = 44 bits with 2001:db8:9::5, and the earlier
             // address stays.
             EXPECT_EQ(add_address(w.if0(), a6("2001:db8:7::1"), 64), 0);
             add_route(a6("2001:db8:9::"), 48, kPeerLL, w.if0());
         },
         "2001:db8:9::5", false, "2001:db8::1"},
        {"an interface that is up beats one that is down",
         [](World &w) {
             // The outgoing interface has no global address: fake1's (down) and fake2's compete.
             korvan_test::fake_if *f2 = korvan_test::fake_if_attach("fake2", kThirdMac);
             in6_if_up(f2->ifp());
             EXPECT_EQ(add_address(f2->ifp(), a6("2001:db8:2::1"), 64), 0);
             // Without the rule fake1 would win: its 2001:db8:1::1 shares 45 bits with
             // 2001:db8:5::9, as many as fake2's 2001:db8:2::1, and comes earlier in the list. The
             // address added here shares 44.
             EXPECT_EQ(add_address(w.if1(), a6("2001:db8:9::1"), 64), 0);
             add_route(a6("2001:db8:5::"), 48, kPeerLL, w.if0());
             struct in6_aliasreq del;
             std::memset(&del, 0, sizeof del);
             // Six bytes take the terminating null along with the name.
             std::memcpy(del.ifra_name, "fake0", 6);
             struct in6_addr a = addr_of(kOurAddr);
             sockaddr_in6_init(&del.ifra_addr, &a);
             // With its global address gone, fake0 is left with a link-local one, whose scope is
             // too small for a global destination, so the choice moves to the other interfaces.
             EXPECT_EQ(in6_ioctl(w.if0(), SIOCDIFADDR_IN6, &del), 0);
             // Clearing just the flag leaves fake1's addresses in the list, where they still
             // compete and must lose for being on an interface that is down.
             w.if1()->if_flags &= ~IFF_UP;
         },
         "2001:db8:5::9", false, "2001:db8:2::1"},
        {"a temporary address has no preference: the longer match wins",
         [](World &w) { EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64, IN6_IFF_TEMPORARY), 0); },
         "2001:db8::ff00:9", false, "2001:db8::ff00:1"},
        {"and no avoidance either: the public address wins a longer match",
         [](World &w) { EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64, IN6_IFF_TEMPORARY), 0); },
         "2001:db8::9", false, "2001:db8::1"},
        {"anycast and tentative addresses are never sources",
         [](World &w) {
             EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64, IN6_IFF_ANYCAST), 0);
             EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:2"), 64), 0);
             // Marked after the add, which was given no flag. Both new addresses share 124 bits
             // with the destination against 96 for 2001:db8::1, so either would win if it were let
             // in as a candidate.
             own(a6("2001:db8::ff00:2"), w.if0())->ia6_flags |= IN6_IFF_TENTATIVE;
         },
         "2001:db8::ff00:9", false, "2001:db8::1"},
    };
    for (const SrcCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row runs with its own World, so the addresses, routes and flags one setup leaves
        // behind do not reach the next row.
        run([&] {
            World w = make_world();
            in_stack([&] {
                if (c.setup)
                    c.setup(w);
                Selected s = select(a6(c.dst), c.zone_on_fake1 ? w.if1() : w.if0());
                if (c.expect == nullptr) {
                    EXPECT_EQ(s.error, EADDRNOTAVAIL);
                    // Leaves the lambda, not the test: the source is empty here and the checks
                    // below do not apply, but the remaining rows still run.
                    return;
                }
                EXPECT_EQ(s.error, 0);
                EXPECT_EQ(s.src, a6(c.expect));
            });
        });
    }
}

// What comes before the rules: the packet information's own address (checked), then a bound
// address as it is; and the interface the selection reports.
TEST(SourceSelection, PacketInformationAndTheBoundAddress)
{
    run([] {
        World w = make_world();
        in_stack([&] {
            EXPECT_EQ(add_address(w.if0(), a6("2001:db8::a1"), 64, IN6_IFF_ANYCAST), 0);
            EXPECT_EQ(add_address(w.if0(), a6("2001:db8::a2"), 64), 0);
            own(a6("2001:db8::a2"), w.if0())->ia6_flags |= IN6_IFF_TENTATIVE;
            struct ip6_pktopts opts;
            // Has to come before the packet information is attached, since it resets the options.
            // The structure pi is attached by pointer, so the later changes to it are seen by each
            // selection without attaching it again.
            ip6_initpktopts(&opts);
            struct in6_pktinfo pi = {};
            opts.ip6po_pktinfo = &pi;
            // Index 0 names no interface. The first row takes fake1's address although the
            // destination is on fake0's link: it is enough that the address is an own one. Then
            // come an anycast, a tentative and a foreign address, all refused, and last the
            // unspecified address, which leaves the choice to the rules.
            struct Row {
                const char *pktinfo;
                uint32_t index;
                const char *expect;
                int error;
            } rows[] = {
                {"2001:db8:1::1", 0, "2001:db8:1::1", 0},
                {"2001:db8::a1", 0, nullptr, EADDRNOTAVAIL},
                {"2001:db8::a2", 0, nullptr, EADDRNOTAVAIL},
                {"2001:db8::77", 0, nullptr, EADDRNOTAVAIL},
                {"::", 0, "2001:db8::1", 0},
            };
            for (const Row &r : rows) {
                SCOPED_TRACE(r.pktinfo);
                pi.ipi6_addr = addr_of(a6(r.pktinfo));
                pi.ipi6_ifindex = r.index;
                Selected s = select(a6("2001:db8::9"), nullptr, &opts);
                EXPECT_EQ(s.error, r.error);
                if (r.expect != nullptr) {
                    EXPECT_EQ(s.src, a6(r.expect));
                }
            }
            // The packet information's interface is the outgoing one, route or not.
            pi.ipi6_addr = in6addr_any;
            pi.ipi6_ifindex = w.if1()->if_index;
            // No route covers 2001:db8:77::9, so fake1 can come from the index alone. The source
            // follows from it: 2001:db8::1 and 2001:db8:1::1 both share 41 bits with the
            // destination, and the earlier one on fake0 would win the tie.
            Selected s = select(a6("2001:db8:77::9"), nullptr, &opts);
            EXPECT_EQ(s.ifname, "fake1");
            EXPECT_EQ(s.src, a6("2001:db8:1::1"));
            // A bound address is the source, whatever the rules would say.
            struct in6_addr bound = addr_of(a6("2001:db8::a2"));
            Selected b = select(a6("2001:db8::9"), nullptr, nullptr, &bound);
            // This is the tentative address that was refused as packet information above. As a
            // bound address it is taken without that check.
            EXPECT_EQ(b.src, a6("2001:db8::a2"));
            // No route and no interface: no source.
            Selected none = select(a6("2001:db9::1"), nullptr);
            // The failure is that of the route, not EADDRNOTAVAIL: with no outgoing interface
            // known, the addresses are not the reason.
            EXPECT_EQ(none.error, EHOSTUNREACH);
        });
    });
}

// The peer at addr makes itself known (a solicitation from it, which the stack answers).
void learn(korvan_test::fake_if *f, const Ip6 &addr)
{
    // A neighbour solicitation (ICMPv6 type 135) is accepted only with hop limit 255. Its source
    // link-layer option gives the stack kPeerMac for addr, so a later datagram to addr can leave
    // at once instead of waiting for address resolution.
    inet_test::inject(f, frame(group_mac(solicited(kOurAddr)), kPeerMac,
                               ip6({addr, solicited(kOurAddr), 58, 255},
                                   icmp6(addr, solicited(kOurAddr), 135, 0, 0, nd_body(kOurAddr, 1, &kPeerMac)))));
    wait_sent(f, 1);
    // The stack's answer is thrown away, so that the frames counted later do not include it.
    // Waiting for it first also makes sure the solicitation has been handled.
    f->take_sent();
}

// The source a datagram of an unbound socket carries, seen on the frame the interface sends;
// and the hop limit: the socket's own, else the interface's.
TEST(SourceSelection, TheChosenSourceOnTheWire)
{
    run([] {
        World w = make_world();
        in_stack([&] { EXPECT_EQ(add_address(w.if0(), a6("2001:db8::ff00:1"), 64), 0); });
        learn(w.f0, a6("2001:db8::ff00:2"));
        learn(w.f0, kPeerLL);
        struct Row {
            const char *dst;
            bool link_local;
            const char *src;
            int hops;  // -1: the socket's default
        } rows[] = {
            {"2001:db8::2", false, "2001:db8::1", -1},
            {"2001:db8::ff00:2", false, "2001:db8::ff00:1", 9},
            {"fe80::ff:fe00:2", true, "fe80::ff:fe00:1", -1},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.dst);
            in_stack([&] {
                socktest::Client root(0);
                socktest::Sock s(SOCK_DGRAM, 0, root, AF_INET6);
                ASSERT_EQ(s.error, 0);
                // With -1 the option is never set, so the frame has to show the default hop limit.
                if (r.hops >= 0) {
                    ASSERT_EQ(s.setopt(IPPROTO_IPV6, IPV6_UNICAST_HOPS, r.hops), 0);
                }
                struct sockaddr_in6 to;
                struct in6_addr d = addr_of(a6(r.dst));
                sockaddr_in6_init(&to, &d);
                to.sin6_port = hton16(7);
                // The zone is given as an application would give it, in the scope id, and is not
                // embedded in the address. Without it a link-local destination would not say which
                // of the two interfaces is meant.
                to.sin6_scope_id = r.link_local ? w.if0()->if_index : 0;
                socktest::Bytes name(reinterpret_cast<uint8_t *>(&to), reinterpret_cast<uint8_t *>(&to) + sizeof to);
                struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
                std::memcpy(mtod(nam, void *), name.data(), name.size());
                nam->m_len = int(name.size());
                struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
                // Both lengths have to be set: m_len is that of this one buffer, the header's that
                // of the whole packet, and here they are the same 3 bytes.
                m->m_len = m->m_pkthdr.len = 3;
                std::memcpy(mtod(m, void *), "src", 3);
                EXPECT_EQ(s.so->so_proto->pr_usrreq(s.so, PRU_SEND, m, nam, nullptr, &root.l), 0);
                // The address buffer stays with the caller and is freed here. The data buffer went
                // to the send with the packet and must not be freed again.
                m_freem(nam);
            });
            // Waits outside in_stack(), after the block that sent the datagram has ended.
            std::vector<Bytes> sent = ip6_test::wait_sent_others(w.f0, 1);
            ASSERT_EQ(sent.size(), 1u);
            int hops = r.hops >= 0 ? r.hops : ND6_DEF_HLIM;
            // The addresses are compared in their plain form, so the link-local row also shows
            // that the zone embedded inside the stack does not reach the wire.
            EXPECT_TRUE(pk::check(
                sent[0], pk::ether().type(0x86dd) /
                             pk::ipv6().src(a6(r.src)).dst(a6(r.dst)).next_header(17).hop_limit(uint8_t(hops)) /
                             pk::udp().dport(7) / pk::payload_size(3)));
        }
    });
}

// The policy table: added to and taken from by its operation, listed whole (the size of a
// short buffer and ENOMEM), and a lookup counted on the entry it chose.
TEST(SourceSelection, ThePolicyTable)
{
    run([] {
        in_stack([] {
            // The second prefix lies inside the first, so an address in 2001:db8:8::/48 matches
            // both entries and the lookups below can tell the longest match from the first one.
            struct in6_addrpolicy a = policy("2001:db8::", 32, 5), b = policy("2001:db8:8::", 48, 6);
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &a), 0);
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &a), EEXIST);
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &b), 0);
            struct in6_addrpolicy na = policy("2001:db8:5::", 48, -1);
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &na), EINVAL) << "label -1 is no label";
            struct in6_addrpolicy holes = policy("2001:db8:5::", 48, 3);
            // Turns the /48 mask into ffff:ffff:ffff::1, whose set bits are no longer one run from
            // the front.
            holes.addrmask.sin6_addr.s6_addr[15] = 1;
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &holes), EINVAL) << "a mask with holes";
            EXPECT_EQ(in6_src_ioctl(0x8048756eu, &a), EOPNOTSUPP);
            // The unmasked bits of the address are cleared as it is stored.
            struct in6_addrpolicy dirty = policy("2001:db8:6::ff", 48, 4), clean = policy("2001:db8:6::", 48, 4);
            EXPECT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &dirty), 0);
            // Deleting by the clean form finds the entry only if the trailing ff was dropped on
            // the way in. It also brings the table back to the two entries that the size checks
            // below count on.
            EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &clean), 0);
            EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &clean), ESRCH);

            // The longest match wins the lookup, and is counted.
            struct sockaddr_in6 key;
            struct in6_addr k = addr_of(a6("2001:db8:8::1"));
            sockaddr_in6_init(&key, &k);
            EXPECT_EQ(lookup_addrsel_policy(&key)->label, 6);
            k = addr_of(a6("2001:db8:9::1"));
            sockaddr_in6_init(&key, &k);
            // Only the /32 entry covers this address. It is the single lookup counted there, since
            // the one before went to the /48 entry; the listing expects exactly this use count of
            // 1.
            EXPECT_EQ(lookup_addrsel_policy(&key)->label, 5);
            k = addr_of(a6("2001:db9::1"));
            sockaddr_in6_init(&key, &k);
            EXPECT_EQ(lookup_addrsel_policy(&key)->label, -1) << "no match: the default policy";

            // The listing, as a module hands it a client's buffer (a stack address here, copied
            // plainly): the size alone, then a buffer one entry short.
            size_t len = 0;
            EXPECT_EQ(in6_src_sysctl(nullptr, &len, nullptr, 0), 0);
            EXPECT_EQ(len, 2 * sizeof(struct in6_addrpolicy));
            struct in6_addrpolicy got;
            len = sizeof got;
            socktest::Client root(0);
            // The copy to the buffer goes by the flags of the current lwp, so the client's stands
            // in for the call. It has to be put back at once: root ends with this block, and
            // curlwp would be left pointing at a dead object.
            struct lwp *saved = curlwp;
            curlwp = &root.l;
            curlwp->l_segflg |= LCOPY_PLAIN;
            EXPECT_EQ(in6_src_sysctl(&got, &len, nullptr, 0), ENOMEM) << "one entry short";
            curlwp = saved;
            // On ENOMEM the length reports the whole table, two entries, not the one that was
            // copied, so a caller can retry with a buffer of that size.
            EXPECT_EQ(len, 2 * sizeof(struct in6_addrpolicy)) << "the size needed";
            EXPECT_EQ(got.label, 5) << "the first entry was copied";
            EXPECT_EQ(got.use, 1u) << "its lookup was counted";
            EXPECT_EQ(std::memcmp(&got.addr.sin6_addr, &a.addr.sin6_addr, 16), 0);
            EXPECT_EQ(in6_src_sysctl(&got, &len, &a, sizeof a), EPERM) << "the listing is read-only";
            // Empties the table, so that the listing through the node starts from nothing.
            EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &a), 0);
            EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &b), 0);

            // The same listing through its node, net.inet6.ip6.addrctlpolicy (its number is the
            // engine's pick: found by name among the children).
            std::vector<struct sysctlnode> kids(256);
            // In and out: the size of the buffer before the call, the bytes filled in after it,
            // from which the loop below gets the number of children.
            size_t klen = kids.size() * sizeof(struct sysctlnode);
            struct sysctlnode q = {};
            // The query is refused unless the node passed in carries the version of the structure.
            q.sysctl_flags = SYSCTL_VERS_1;
            const int qname[] = {CTL_NET, PF_INET6, IPPROTO_IPV6, CTL_QUERY};
            ASSERT_EQ(sysctl_dispatch(qname, 4, kids.data(), &klen, &q, sizeof q, qname, nullptr, nullptr), 0);
            int num = -1;
            for (size_t i = 0; i < klen / sizeof(struct sysctlnode); i++)
                if (std::strcmp(kids[i].sysctl_name, "addrctlpolicy") == 0)
                    num = kids[i].sysctl_num;
            ASSERT_GE(num, 0) << "no node addrctlpolicy";
            const int lname[] = {CTL_NET, PF_INET6, IPPROTO_IPV6, num};
            // Starts above zero, so that the 0 checked below must have been written by the call.
            // Nothing is copied for an empty table, so curlwp can stay as it is.
            len = sizeof got;
            EXPECT_EQ(sysctl_dispatch(lname, 4, &got, &len, nullptr, 0, lname, nullptr, nullptr), 0);
            EXPECT_EQ(len, 0u) << "empty again";
            ASSERT_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &b), 0);
            // The call before set the length to 0, so it has to be given again. The entry is
            // cleared too, as it still holds label 5 from the first listing and must not pass for
            // a new result.
            len = sizeof got;
            std::memset(&got, 0, sizeof got);
            curlwp = &root.l;
            curlwp->l_segflg |= LCOPY_PLAIN;
            EXPECT_EQ(sysctl_dispatch(lname, 4, &got, &len, nullptr, 0, lname, nullptr, nullptr), 0);
            curlwp = saved;
            EXPECT_EQ(len, sizeof got);
            EXPECT_EQ(got.label, 6);
            EXPECT_EQ(std::memcmp(&got.addr.sin6_addr, &b.addr.sin6_addr, 16), 0);
            EXPECT_EQ(sysctl_dispatch(lname, 4, nullptr, nullptr, &b, sizeof b, lname, nullptr, nullptr), EPERM)
                << "read-only";
            // Succeeds only if the refused write left the entry in place, and leaves the table
            // empty.
            EXPECT_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &b), 0);
        });
    });
}

}  // namespace

// IPv4 addresses and ARP in a running stack with the fake interface: the address ioctls and
// their routes (the prefix route handed between addresses of one prefix, the own address
// through the loopback interface), classful masks, broadcast tests, memberships counted for
// the driver, the prefix forms; ARP answers, the cache, gratuitous and duplicate addresses,
// hostile packets table by table, resolution with its held packet, retries and hold-down, and
// reverse ARP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "inet_env.h"
#include "plat/byteorder.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/arp_wire.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"

using namespace inet_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

// The bytes are copied as they stand, so s_addr is in network order on any host; comparisons with
// a host-order constant need ntoh32 first.
struct in_addr a4(Addr a)
{
    struct in_addr r;
    std::memcpy(&r.s_addr, a.data(), 4);
    return r;
}

// The route a lookup finds for an address (no cloning), released at once.
struct rtentry *route_of(Addr a, int report = 0)
{
    // With report 0 the lookup leaves the table as it is, so an entry found this way was made by
    // something else. With report 1 it may clone a host route from the prefix route, as the
    // loopback check in the first test needs.
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, a4(a).s_addr, 0);
    struct rtentry *rt = rtalloc1(sintosa(&sin), report, nullptr);
    // The reference is given back before the return, so the pointer is good only as long as the
    // table keeps the route. Callers use it within the same stack block and must not release it
    // again.
    if (rt != nullptr)
        rtfree(rt);
    return rt;
}

pk::Ip4 ip(Addr a) { return {a[0], a[1], a[2], a[3]}; }

// Follows one address from its announcement to its removal. The first stack block only configures;
// the frames are collected between the blocks, and the second looks at the tables and then
// deletes.
TEST(Addresses, SetAnnouncesInstallsRoutesAndDeleteRemovesThem)
{
    run([] {
        fake_if *fif = nullptr;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            ASSERT_EQ(add_address(fif->ifp(), kOurAddr, 24), 0);
        });
        // The address is announced: a request for itself, from itself, broadcast.
        auto sent = wait_sent(fif, 1);
        // At least one frame, not exactly one: only the first has to be the announcement.
        ASSERT_GE(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kBroadcastMac).src(kOurMac).type(0x0806) /
                                           pk::arp().htype(1).ptype(0x0800).hlen(6).plen(4).op(1).sha(kOurMac)
                                               .spa(ip(kOurAddr)).tha({0, 0, 0, 0, 0, 0}).tpa(ip(kOurAddr))));
        in_stack([&] {
            struct in_ifaddr *ia = in_ifaddr_lookup(a4(kOurAddr));
            ASSERT_NE(ia, nullptr);
            EXPECT_EQ(ia->ia_ifp, fif->ifp());
            EXPECT_EQ(ia->ia_broadaddr.sin_addr.s_addr, a4({192, 0, 2, 255}).s_addr);
            EXPECT_TRUE(ia->ia_flags & IFA_ROUTE);
            struct rtentry *net = route_of({192, 0, 2, 77});
            ASSERT_NE(net, nullptr);
            EXPECT_EQ(net->rt_ifp, fif->ifp());
            EXPECT_TRUE(net->rt_flags & RTF_CLONING) << "the prefix route of an Ethernet address clones";
            // Our own address, once looked up, is a permanent route through the loopback.
            struct rtentry *own = route_of(kOurAddr, 1);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(own->rt_ifp, lo0ifp);
            // An expiry of 0 marks an entry that does not time out; the entry learned from a peer
            // in the ARP test below has one above 0.
            EXPECT_EQ(own->rt_rmx.rmx_expire, 0u);
            EXPECT_TRUE(own->rt_flags & RTF_LLINFO);
            // Joined 224.0.0.1 on the multicast interface (told to the driver).
            EXPECT_NE(in_lookup_multi(a4({224, 0, 0, 1}), fif->ifp()), nullptr);

            // From here on net and own may point at freed routes. The checks after the deletion
            // therefore look everything up again by address.
            ASSERT_EQ(delete_address(fif->ifp(), kOurAddr), 0);
            EXPECT_EQ(in_ifaddr_lookup(a4(kOurAddr)), nullptr);
            struct rtentry *gone = route_of({192, 0, 2, 77});
            // A null result or a route over another interface will both do, since a wider route
            // could still match the address.
            EXPECT_TRUE(gone == nullptr || gone->rt_ifp != fif->ifp()) << "the prefix route went with it";
            EXPECT_EQ(in_lookup_multi(a4({224, 0, 0, 1}), fif->ifp()), nullptr);
            // The second deletion finds no such address on the interface, and that is an error,
            // not a silent success.
            EXPECT_EQ(delete_address(fif->ifp(), kOurAddr), EADDRNOTAVAIL);
            fake_if_detach(fif);
        });
    });
}

// Two interfaces carry addresses of one prefix. The one configured first owns the prefix route,
// and the other must take it over when the owner is deleted.
TEST(Addresses, PrefixRouteMovesToTheOtherAddressOfThePrefix)
{
    run([] {
        in_stack([] {
            fake_if *a = fake_if_attach("fake0", kOurMac);
            fake_if *b = fake_if_attach("fake1", kOtherMac);
            ASSERT_EQ(add_address(a->ifp(), {198, 51, 100, 1}, 24), 0);
            ASSERT_EQ(add_address(b->ifp(), {198, 51, 100, 2}, 24), 0);
            struct in_ifaddr *ia1 = in_ifaddr_lookup(a4({198, 51, 100, 1}));
            struct in_ifaddr *ia2 = in_ifaddr_lookup(a4({198, 51, 100, 2}));
            EXPECT_TRUE(ia1->ia_flags & IFA_ROUTE);
            EXPECT_FALSE(ia2->ia_flags & IFA_ROUTE) << "one route per prefix";
            EXPECT_EQ(route_of({198, 51, 100, 50})->rt_ifp, a->ifp());
            ASSERT_EQ(delete_address(a->ifp(), {198, 51, 100, 1}), 0);
            // Checked with an assertion first, because the next line reads through the pointer.
            ASSERT_NE(route_of({198, 51, 100, 50}), nullptr);
            EXPECT_EQ(route_of({198, 51, 100, 50})->rt_ifp, b->ifp()) << "the route went over to the other address";
            EXPECT_TRUE(ia2->ia_flags & IFA_ROUTE);
            // Another mask of the same network is a route of its own.
            ASSERT_EQ(add_address(a->ifp(), {198, 51, 100, 129}, 25), 0);
            EXPECT_TRUE(in_ifaddr_lookup(a4({198, 51, 100, 129}))->ia_flags & IFA_ROUTE);
            EXPECT_EQ(route_of({198, 51, 100, 200})->rt_ifp, a->ifp());
            EXPECT_EQ(route_of({198, 51, 100, 20})->rt_ifp, b->ifp());
            fake_if_detach(a);
            fake_if_detach(b);
        });
    });
}

TEST(Addresses, ClassfulMasksBroadcastsAndTheBroadcastTest)
{
    run([] {
        in_stack([] {
            fake_if *f = fake_if_attach("fake0", kOurMac);
            // No mask given: the classful one. (These never leave the process.)
            struct Case {
                Addr addr;
                // In host order, so the check converts the stored mask before it compares.
                uint32_t mask;
                Addr brd;
            } const cases[] = {
                {{192, 0, 2, 9}, 0xffffff00u, {192, 0, 2, 255}},
                {{169, 254, 3, 4}, 0xffff0000u, {169, 254, 255, 255}},
                {{10, 1, 2, 3}, 0xff000000u, {10, 255, 255, 255}},
            };
            for (const Case &c : cases) {
                ASSERT_EQ(add_address(f->ifp(), c.addr, -1), 0);
                struct in_ifaddr *ia = in_ifaddr_lookup(a4(c.addr));
                ASSERT_NE(ia, nullptr);
                EXPECT_EQ(ntoh32(ia->ia_subnetmask), c.mask);
                EXPECT_EQ(ia->ia_broadaddr.sin_addr.s_addr, a4(c.brd).s_addr);
                ASSERT_EQ(delete_address(f->ifp(), c.addr), 0);
            }
            // The broadcast test of a /24 and a /31 on a broadcast interface.
            ASSERT_EQ(add_address(f->ifp(), {192, 0, 2, 9}, 24), 0);
            ASSERT_EQ(add_address(f->ifp(), {198, 51, 100, 0}, 31), 0);
            struct B {
                Addr a;
                int want;
            } const bc[] = {
                {{0, 0, 0, 0}, 1},           {{255, 255, 255, 255}, 1}, {{192, 0, 2, 255}, 1},
                {{192, 0, 2, 0}, 1},         {{192, 0, 2, 9}, 0},       {{192, 0, 2, 10}, 0},
                {{198, 51, 100, 0}, 0},      {{203, 0, 113, 255}, 0},
            };
            for (const B &b : bc)
                EXPECT_EQ(in_broadcast(a4(b.a), f->ifp()), b.want)
                    << int(b.a[0]) << "." << int(b.a[1]) << "." << int(b.a[2]) << "." << int(b.a[3]);
            hostzeroisbroadcast = 0;
            EXPECT_EQ(in_broadcast(a4({192, 0, 2, 0}), f->ifp()), 0) << "the subnet number is no broadcast then";
            hostzeroisbroadcast = 1;
            EXPECT_EQ(in_broadcast(a4({192, 0, 2, 255}), lo0ifp), 0) << "no broadcast on a non-broadcast interface";
            EXPECT_STREQ(in_fmtaddr(a4({192, 0, 2, 1})), "192.0.2.1");
            const char *first = in_fmtaddr(a4({203, 0, 113, 7}));
            EXPECT_STREQ(first, "203.0.113.7");
            // Called for its side effect: the result is dropped, and the string that first points
            // at changes under it.
            in_fmtaddr(a4({198, 51, 100, 1}));
            EXPECT_STREQ(first, "198.51.100.1") << "one buffer, overwritten";
            EXPECT_STREQ(intoa(a4({10, 0, 0, 255}).s_addr), "10.0.0.255");
            EXPECT_STREQ(intoa(a4({0, 0, 0, 0}).s_addr), "0.0.0.0");
            fake_if_detach(f);
        });
    });
}

// Two joins of one group share a single record with a count, and the driver hears only of the
// first join and the last leave.
TEST(Addresses, MembershipsAreCountedAndTheDriverToldOnce)
{
    run([] {
        in_stack([] {
            fake_if *f = attach_with_address("fake0", kOurMac, kOurAddr, 24);
            // Counts how often the driver was given this command since the interface was attached.
            auto count = [&](unsigned long cmd) {
                int n = 0;
                for (unsigned long c : f->ioctls)
                    n += c == cmd;
                return n;
            };
            // Starting values, because configuring the address already joined 224.0.0.1. The later
            // checks compare against these and not against zero.
            int adds = count(SIOCADDMULTI), dels = count(SIOCDELMULTI);
            struct in_addr g = a4({239, 1, 2, 3});
            struct in_multi *m1 = in_addmulti(&g, f->ifp());
            struct in_multi *m2 = in_addmulti(&g, f->ifp());
            ASSERT_NE(m1, nullptr);
            EXPECT_EQ(m1, m2);
            EXPECT_EQ(count(SIOCADDMULTI), adds + 1);
            in_delmulti(m2);
            EXPECT_EQ(count(SIOCDELMULTI), dels) << "one reference left";
            EXPECT_NE(in_lookup_multi(g, f->ifp()), nullptr);
            // The last reference: m1 and m2 are the same record and must not be used after this,
            // so the check below looks the group up by address.
            in_delmulti(m1);
            EXPECT_EQ(count(SIOCDELMULTI), dels + 1);
            EXPECT_EQ(in_lookup_multi(g, f->ifp()), nullptr);
            fake_if_detach(f);
        });
    });
}

// Walks the requests that carry a prefix length through get, add and delete on one interface. The
// steps build on each other: the address added with /28 must still be there for the delete.
TEST(Addresses, PrefixFormsOfTheRequests)
{
    run([] {
        in_stack([] {
            fake_if *f = attach_with_address("fake0", kOurMac, kOurAddr, 24);
            // Builds one request for fake0. The whole socket address is copied into r.addr, so the
            // IPv4 bytes start at offset 4, behind the length, the family and the port.
            auto req = [](Addr a, uint32_t plen, uint32_t flags) {
                struct if_laddrreq_in r;
                std::memset(&r, 0, sizeof r);
                std::strcpy(r.iflr_name, "fake0");
                struct sockaddr_in s;
                uint32_t v;
                std::memcpy(&v, a.data(), 4);
                sockaddr_in_init(&s, v, 0);
                std::memcpy(r.addr, &s, sizeof s);
                r.prefixlen = plen;
                r.flags = flags;
                return r;
            };
            struct if_laddrreq_in r = req({192, 0, 2, 2}, 24, 0x8000);
            // Under /24 the last byte must be zero when the prefix flag is given; here it is 2.
            EXPECT_EQ(in_ioctl(f->ifp(), SIOCGLIFADDR, &r), EINVAL) << "host bits set with the prefix flag";
            r = req({192, 0, 2, 0}, 33, 0x8000);
            EXPECT_EQ(in_ioctl(f->ifp(), SIOCGLIFADDR, &r), EINVAL) << "prefix length 33";
            r = req({192, 0, 2, 0}, 24, 0x8000);
            ASSERT_EQ(in_ioctl(f->ifp(), SIOCGLIFADDR, &r), 0);
            EXPECT_EQ(std::memcmp(r.addr + 4, kOurAddr.data(), 4), 0);
            EXPECT_EQ(r.prefixlen, 24u);
            r = req({198, 51, 100, 7}, 28, 0);
            ASSERT_EQ(in_ioctl(f->ifp(), SIOCALIFADDR, &r), 0);
            struct in_ifaddr *ia = in_ifaddr_lookup(a4({198, 51, 100, 7}));
            ASSERT_NE(ia, nullptr);
            // 28 leading ones leave 32 - 28 = 4 zero bits, hence the final f0.
            EXPECT_EQ(ntoh32(ia->ia_subnetmask), 0xfffffff0u);
            r = req({198, 51, 100, 7}, 28, 0x8000);
            EXPECT_EQ(in_ioctl(f->ifp(), SIOCALIFADDR, &r), EINVAL) << "add with the prefix flag";
            r = req({198, 51, 100, 7}, 0, 0);
            // Without the prefix flag the whole address selects the entry. The interface's first
            // address survives this, since the deletion further down still finds it.
            ASSERT_EQ(in_ioctl(f->ifp(), SIOCDLIFADDR, &r), 0);
            EXPECT_EQ(in_ifaddr_lookup(a4({198, 51, 100, 7})), nullptr);
            // Deleting with family 0 means IPv4; another family is refused.
            struct ifreq d;
            std::memset(&d, 0, sizeof d);
            std::strcpy(d.ifr_name, "fake0");
            d.ifr_addr.sa_len = 16;
            d.ifr_addr.sa_family = AF_INET6;
            EXPECT_EQ(in_ioctl(f->ifp(), SIOCDIFADDR, &d), EAFNOSUPPORT);
            d.ifr_addr.sa_family = AF_UNSPEC;
            // sa_data starts behind the length and family bytes, so two more bytes of port are
            // skipped to reach the address.
            std::memcpy(d.ifr_addr.sa_data + 2, kOurAddr.data(), 4);
            EXPECT_EQ(in_ioctl(f->ifp(), SIOCDIFADDR, &d), 0);
            // Without the right to: EPERM.
            struct in_aliasreq ar;
            std::memset(&ar, 0, sizeof ar);
            sockaddr_in_init(&ar.ifra_addr, a4({192, 0, 2, 50}).s_addr, 0);
            EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, &ar, f->ifp(), nullptr), EPERM);
            // The same request with an interface gave EPERM, so the missing interface is noticed
            // before the right to make the change is checked.
            EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, &ar, nullptr, nullptr), EINVAL) << "no interface";
            fake_if_detach(f);
        });
    });
}

// ---- ARP --------------------------------------------------------------------------------------

Bytes arp_frame(const Mac &dst, const Mac &src, const Bytes &arp) { return ether(dst, src, 0x0806, arp); }

// One broadcast request has two effects to check: the answer on the wire and the cache entry for
// the asker. A second request, for another host, must have neither.
TEST(Arp, AnswersRequestsForOurAddressAndLearnsTheAsker)
{
    run([] {
        fake_if *f = in_stack_value([] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        inject(f, arp_frame(kBroadcastMac, kPeerMac, arp_packet(1, kPeerMac, kPeerAddr, {}, kOurAddr)));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The answer turns the request round: the asker becomes the target, and our own addresses
        // fill the sender fields.
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac).type(0x0806) /
                                           pk::arp().htype(1).ptype(0x0800).hlen(6).plen(4).op(2).sha(kOurMac)
                                               .spa(ip(kOurAddr)).tha(kPeerMac).tpa(ip(kPeerAddr))));
        EXPECT_EQ(sent[0].size(), 42u) << "28 bytes of ARP behind the Ethernet header, nothing of the request's padding";
        in_stack([&] {
            // This lookup does not clone, so an entry found here came from the request that was
            // received.
            struct rtentry *rt = route_of(kPeerAddr);
            ASSERT_NE(rt, nullptr);
            ASSERT_TRUE(rt->rt_flags & RTF_LLINFO);
            // The gateway of a link-layer entry is a link-level address. The flag is asserted
            // before the cast, and a length of 0 in place of 6 would mean an entry not yet
            // resolved.
            auto *sdl = reinterpret_cast<struct sockaddr_dl *>(rt->rt_gateway);
            ASSERT_EQ(sdl->sdl_alen, 6);
            EXPECT_EQ(std::memcmp(CLLADDR(sdl), kPeerMac.data(), 6), 0);
            EXPECT_GT(rt->rt_rmx.rmx_expire, 0u);
        });
        // A request for somebody else teaches nothing and is not answered.
        inject(f, arp_frame(kBroadcastMac, kOtherMac, arp_packet(1, kOtherMac, {192, 0, 2, 7}, {}, {192, 0, 2, 8})));
        EXPECT_TRUE(settle_sent(f).empty());
        // The lookup may come back with the prefix route, so a route alone proves nothing; what
        // must be absent is the link-layer flag of an ARP entry.
        EXPECT_TRUE(in_stack_value([] { return route_of({192, 0, 2, 7}) == nullptr ||
                                                !(route_of({192, 0, 2, 7})->rt_flags & RTF_LLINFO); }));
        in_stack([&] { fake_if_detach(f); });
    });
}

// Each row carries one defect and names the counter that must go up by exactly one, with no frame
// sent.
TEST(Arp, HostilePacketsAreDroppedCountedAndNeverAnswered)
{
    struct Case {
        const char *name;
        Bytes arp;
        // The Ethernet source, kept apart from the sender hardware address inside the packet, so
        // that a row can make the two differ.
        Mac src;
        int counter;
    };
    // Works on a copy and changes one byte. The ARP header has the hardware type at 0, the
    // protocol type at 2, the two lengths at 4 and 5 and the operation at 6.
    auto with = [](Bytes a, size_t at, uint8_t v) {
        a[at] = v;
        return a;
    };
    // Also sent unchanged at the end, to show that the damaged copies were refused for their
    // damage.
    const Bytes good = arp_packet(1, kPeerMac, kPeerAddr, {}, kOurAddr);
    // This packet is consistent in itself: 8 + 16 + 4 + 16 + 4 = 48 bytes, as its length fields
    // say, with our address as the target at offset 44. Nothing is cut short, so the hardware
    // length of 16 is what gets it refused.
    Bytes longhw = {0x00, 0x01, 0x08, 0x00, 16, 4, 0, 1};
    longhw.resize(8 + 16 + 4 + 16 + 4, 0x41);
    std::memcpy(longhw.data() + 8 + 16 + 4 + 16, kOurAddr.data(), 4);
    const std::vector<Case> cases = {
        {"hardware length 255", with(good, 4, 255), kPeerMac, ARP_STAT_RCVBADLEN},
        {"hardware length 16 (longer than ours)", longhw, kPeerMac, ARP_STAT_RCVBADLEN},
        {"protocol length 0", with(good, 5, 0), kPeerMac, ARP_STAT_RCVBADLEN},
        {"protocol length 16", with(good, 5, 16), kPeerMac, ARP_STAT_RCVBADLEN},
        {"protocol length 2", with(good, 5, 2), kPeerMac, ARP_STAT_RCVBADLEN},
        {"truncated", Bytes(good.begin(), good.begin() + 7), kPeerMac, ARP_STAT_RCVBADLEN},
        {"protocol type 0x86dd", with(good, 2, 0x86), kPeerMac, ARP_STAT_RCVBADPROTO},
        {"target 0.0.0.0", arp_packet(1, kPeerMac, kPeerAddr, {}, {0, 0, 0, 0}), kPeerMac, ARP_STAT_RCVZEROTPA},
        {"our own hardware address", arp_packet(1, kOurMac, kPeerAddr, {}, kOurAddr), kOurMac, ARP_STAT_RCVLOCALSHA},
        {"broadcast hardware address", arp_packet(1, kBroadcastMac, kPeerAddr, {}, kOurAddr), kPeerMac,
         ARP_STAT_RCVBCASTSHA},
    };
    run([&] {
        fake_if *f = in_stack_value([] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        for (const Case &c : cases) {
            uint64_t before = arpstat_of(c.counter);
            // A short packet is not padded: its length is what the test asks for.
            Bytes frame = ether(kBroadcastMac, c.src, 0x0806, c.arp);
            // The row of 7 ARP bytes becomes a frame of 14 + 7 = 21 bytes.
            if (c.arp.size() < 28)
                frame.resize(14 + c.arp.size());
            inject(f, frame);
            auto sent = settle_sent(f, 100);
            EXPECT_TRUE(sent.empty()) << c.name << ": answered";
            EXPECT_EQ(arpstat_of(c.counter), before + 1) << c.name;
        }
        // Afterwards a sound request is still answered, and no entry came of the bad ones.
        inject(f, arp_frame(kBroadcastMac, kPeerMac, good));
        EXPECT_EQ(wait_sent(f, 1).size(), 1u);
        in_stack([&] { fake_if_detach(f); });
    });
}

// The packets of this test run in sequence against one cache, and the counters are compared with
// absolute values. A packet added earlier in the test would shift the later totals.
TEST(Arp, ProbesDuplicatesAndConflicts)
{
    run([] {
        fake_if *f = in_stack_value([] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        // An address probe (sender 0.0.0.0) is answered and makes no entry.
        inject(f, arp_frame(kBroadcastMac, kPeerMac, arp_packet(1, kPeerMac, {0, 0, 0, 0}, {}, kOurAddr)));
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac) /
                                           pk::arp().op(2).spa(ip(kOurAddr)).tpa({0, 0, 0, 0}).tha(kPeerMac)));
        EXPECT_EQ(arpstat_of(ARP_STAT_RCVZEROSPA), 1u);
        // Someone else claims our address: counted, and our answer claims it back.
        inject(f, arp_frame(kBroadcastMac, kOtherMac, arp_packet(1, kOtherMac, kOurAddr, {}, kOurAddr)));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The answer goes to the claimant itself and pairs our address with our hardware address.
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kOtherMac) / pk::arp().op(2).sha(kOurMac).spa(ip(kOurAddr))));
        EXPECT_EQ(arpstat_of(ARP_STAT_RCVLOCALSPA), 1u);
        // The peer learns a new hardware address: the entry is overwritten.
        inject(f, arp_frame(kBroadcastMac, kPeerMac, arp_packet(1, kPeerMac, kPeerAddr, {}, kOurAddr)));
        // The answer is thrown away, but waiting for it takes it off the queue, and the entry with
        // the first hardware address has to exist before the next request can overwrite it.
        wait_sent(f, 1);
        inject(f, arp_frame(kBroadcastMac, kOtherMac, arp_packet(1, kOtherMac, kPeerAddr, {}, kOurAddr)));
        wait_sent(f, 1);
        // Only the second of the two requests changed an existing entry; the first one created it.
        EXPECT_EQ(arpstat_of(ARP_STAT_RCVOVER), 1u);
        in_stack([&] {
            auto *sdl = reinterpret_cast<struct sockaddr_dl *>(route_of(kPeerAddr)->rt_gateway);
            EXPECT_EQ(std::memcmp(CLLADDR(sdl), kOtherMac.data(), 6), 0);
            fake_if_detach(f);
        });
    });
}

// A packet for an address, sent through IPv4 output in the stack context.
int send_ip(Addr dst, size_t payload)
{
    // Must run in the stack context, and gives back the error from output, which the hold-down
    // test counts. Payloads are one repeated byte, so the length alone tells one packet from
    // another.
    Ip h;
    h.src = kOurAddr;
    h.dst = dst;
    // A protocol number set aside for experiments, so the frame checks can recognise the packet by
    // it.
    h.p = 253;
    Bytes pkt = ipv4(h, Bytes(payload, 0x5a));
    struct mbuf *m = m_devget(reinterpret_cast<char *>(pkt.data()), static_cast<int>(pkt.size()), 0, nullptr, nullptr);
    // With IP_RAWOUTPUT the header goes out as built above. The mbuf belongs to ip_output from
    // here on, also when it returns an error.
    return ip_output(m, nullptr, nullptr, IP_RAWOUTPUT, nullptr, nullptr);
}

// While an address is unresolved its entry holds one packet, and a newer packet pushes out the
// older. Three sizes show which one survives.
TEST(Arp, ResolutionHoldsOnlyTheLastPacketAndSendsItOnTheAnswer)
{
    run([] {
        fake_if *f = in_stack_value([] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        in_stack([] {
            // Being held is not an error: all three calls report success although nothing but a
            // request can go out yet.
            EXPECT_EQ(send_ip(kPeerAddr, 10), 0);
            EXPECT_EQ(send_ip(kPeerAddr, 20), 0);
            EXPECT_EQ(send_ip(kPeerAddr, 30), 0);
        });
        auto sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u) << "one request within one TIME unit";
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kBroadcastMac) /
                                           pk::arp().op(1).sha(kOurMac).spa(ip(kOurAddr)).tpa(ip(kPeerAddr))
                                               .tha({0, 0, 0, 0, 0, 0})));
        EXPECT_EQ(arpstat_of(ARP_STAT_DFRTOTAL), 3u);
        // The three counters add up: 3 packets deferred, 2 dropped when a newer one came, and 1
        // sent once the answer is in.
        EXPECT_EQ(arpstat_of(ARP_STAT_DFRDROPPED), 2u);
        inject(f, arp_frame(kOurMac, kPeerMac, arp_packet(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr)));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).src(kOurMac).type(0x0800) /
                                           pk::ipv4().dst(ip(kPeerAddr)).protocol(253) / pk::payload(Bytes(30, 0x5a))))
            << "the last packet, once";
        EXPECT_EQ(arpstat_of(ARP_STAT_DFRSENT), 1u);
        // Now resolved: sent at once.
        in_stack([] { EXPECT_EQ(send_ip(kPeerAddr, 5), 0); });
        EXPECT_EQ(wait_sent(f, 1).size(), 1u);
        in_stack([&] { fake_if_detach(f); });
    });
}

// Sends one packet per unit to a host that does not exist, and counts the requests on the wire and
// the errors returned to the sender separately.
TEST(Arp, UnansweredRequestsEndInAHoldDown)
{
    run([] {
        fake_if *f = in_stack_value([] { return attach_with_address("fake0", kOurMac, kOurAddr, 24); });
        // The clock is stepped by hand: one request per TIME unit, five in all.
        in_stack([] { clock_source_manual(1000000000000ull); });
        int requests = 0, refused = 0;
        // Eight units are more than the five tries, so the last rounds show that the requests
        // stop.
        for (int unit = 0; unit < 8; unit++) {
            in_stack([&] {
                int error = send_ip({192, 0, 2, 99}, 1);
                refused += error != 0;
                // 1 << 30 is one TIME unit on this clock. The clock is moved after the packet, so
                // each round sends within a unit of its own.
                clock_source_step(1ull << 30);
                currtime_vyo(1);
            });
            requests += static_cast<int>(settle_sent(f, 50).size());
        }
        EXPECT_EQ(requests, 5) << "arp_maxtries requests";
        // Only a lower bound, because the number of refusals depends on how many of the remaining
        // units the hold-down lasts.
        EXPECT_GE(refused, 1) << "then the route is rejected for a while";
        in_stack([] {
            // Looked up while the stepped clock is still in force, before the platform's clock
            // comes back.
            struct rtentry *rt = route_of({192, 0, 2, 99});
            ASSERT_NE(rt, nullptr);
            EXPECT_TRUE(rt->rt_flags & RTF_REJECT);
            clock_source_platform();
        });
        in_stack([&] { fake_if_detach(f); });
    });
}

// Reverse ARP: a kernel thread asks who we are; the request goes out as RARP (type 0x8035,
// operation 3, both hardware addresses ours, no protocol addresses). An answer for another
// hardware address wakes the asker without an answer (ENETUNREACH); the answer for ours gives
// the server's and our address.
TEST(Arp, ReverseArpAsksAndTakesTheAnswerForOurHardwareAddress)
{
    // Shared by the kernel thread and the test. The plain members are written before done is set,
    // and the test reads them only after it has seen done; that order is what makes the reads
    // valid.
    struct Exchange {
        std::atomic<bool> done{false};
        // No errno value is -1, so a call that did not return cannot pass for a result.
        int error = -1;
        struct in_addr server {}, self {};
        struct ifnet *ifp = nullptr;
    };
    auto ask = [](void *arg) {
        auto *x = static_cast<Exchange *>(arg);
        x->error = revarpwhoarewe(x->ifp, &x->server, &x->self);
        // Must stay the last access to x, which is a local of the test's loop: once done is seen,
        // the pass may end and x goes with it.
        x->done = true;
    };
    const Addr server = {192, 0, 2, 9}, assigned = {192, 0, 2, 42};
    run([&] {
        fake_if *f = in_stack_value([] { return fake_if_attach("fake0", kOurMac); });
        // The interface gets no address in this test, as a host asking who it is has none, so the
        // flags are set by hand.
        in_stack([&] { f->ifp()->if_flags |= IFF_UP | IFF_RUNNING; });
        for (bool ours : {false, true}) {
            SCOPED_TRACE(ours ? "the answer for us" : "an answer for another");
            Exchange x;
            x.ifp = f->ifp();
            in_stack([&] {
                struct lwp *l = nullptr;
                ASSERT_EQ(kthread_create1(ask, &x, &l), 0);
            });
            auto sent = wait_sent(f, 1);
            // A lower bound, since the asker may repeat its request while it waits.
            ASSERT_GE(sent.size(), 1u);
            EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kBroadcastMac).src(kOurMac).type(0x8035) /
                                               pk::arp().htype(1).ptype(0x0800).hlen(6).plen(4).op(3).sha(kOurMac)
                                                   .spa({0, 0, 0, 0}).tha(kOurMac).tpa({0, 0, 0, 0})));
            EXPECT_FALSE(x.done) << "waiting for an answer";
            const Mac &target = ours ? kOurMac : kOtherMac;
            // Operation 4 is the reverse reply. The Ethernet destination is ours in both passes,
            // so the frame gets as far as the ARP code each time and the target hardware address
            // inside decides.
            inject(f, ether(kOurMac, kPeerMac, 0x8035, arp_packet(4, kPeerMac, server, target, assigned)));
            ASSERT_TRUE(stack_test::eventually([&] { return x.done.load(); }, 10));
            if (!ours) {
                EXPECT_EQ(x.error, ENETUNREACH);
                // Clears away repeated requests of this pass, so that the next pass finds its own
                // request first.
                settle_sent(f, 100);
                continue;
            }
            EXPECT_EQ(x.error, 0);
            EXPECT_EQ(std::memcmp(&x.server, server.data(), 4), 0);
            EXPECT_EQ(std::memcmp(&x.self, assigned.data(), 4), 0);
        }
        // Nobody asking: an answer changes nothing and wakes nobody.
        inject(f, ether(kOurMac, kPeerMac, 0x8035, arp_packet(4, kPeerMac, server, kOurMac, assigned)));
        // The same answer that succeeded above, now with no thread waiting; sending nothing is the
        // expected result.
        EXPECT_TRUE(settle_sent(f, 100).empty());
        in_stack([&] { fake_if_detach(f); });
    });
}

// Entries that senders of packets for us make are bounded: at net.inet.arp.maxlearned input
// answers but makes no more (counted as refused), the entries there stay, and a neighbour we
// talk to gets its entry from output all the same. An entry output uses no longer counts. The
// timer (on a stepped clock) asks again for the used entries shortly before they expire and
// frees the learned ones at their expiry.
TEST(Arp, LearnedEntriesAreBoundedAndExpireUnlessUsed)
{
    // With 20 askers and room for 8, the other 12 must be answered but not remembered.
    constexpr int kBound = 8, kAskers = 20;
    // Asker i has the address 192.0.2.(100 + i) and a hardware address ending in i, so a frame or
    // an entry can be traced back to its index.
    auto asker = [](int i) { return Addr{192, 0, 2, static_cast<uint8_t>(100 + i)}; };
    auto asker_mac = [](int i) { return Mac{0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)}; };
    // The host flag rules out the prefix route, which a lookup finds for any address of the
    // network that has no entry.
    auto is_entry = [](Addr a) {
        return in_stack_value([a] {
            struct rtentry *rt = route_of(a);
            return rt != nullptr && (rt->rt_flags & RTF_HOST) && (rt->rt_flags & RTF_LLINFO);
        });
    };
    auto learned = [] { return in_stack_value([] { return arp_learned; }); };
    run([&] {
        fake_if *f = in_stack_value([] {
            arpt_prune = 1000000;   // the timer runs when the test says
            arp_maxlearned = kBound;
            return attach_with_address("fake0", kOurMac, kOurAddr, 24);
        });
        in_stack([] { clock_source_manual(2000000000000ull); });
        // Kept for the whole test: frames 19 and 1 are sent again later, once there is room for
        // them.
        std::vector<Bytes> flood;
        for (int i = 0; i < kAskers; i++)
            flood.push_back(arp_frame(kBroadcastMac, asker_mac(i), arp_packet(1, asker_mac(i), asker(i), {}, kOurAddr)));
        inject_all(f, flood);
        auto sent = wait_sent(f, kAskers);
        EXPECT_EQ(sent.size(), size_t(kAskers)) << "every request answered";
        // The answers are expected in the order of the requests.
        for (size_t i = 0; i < sent.size(); i++)
            EXPECT_TRUE(pk::check(sent[i], pk::ether().dst(asker_mac(int(i))) / pk::arp().op(2).tpa(ip(asker(int(i))))));
        EXPECT_EQ(learned(), kBound);
        EXPECT_EQ(in_stack_value([] { return arp_refused; }), uint64_t(kAskers - kBound));
        // The first eight keep their places; later askers do not push earlier ones out.
        for (int i = 0; i < kAskers; i++)
            EXPECT_EQ(is_entry(asker(i)), i < kBound) << i;
        // Our peer, beyond the bound: output makes its entry and resolves it.
        in_stack([] { EXPECT_EQ(send_ip(kPeerAddr, 10), 0); });
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kBroadcastMac) / pk::arp().op(1).tpa(ip(kPeerAddr))));
        inject(f, arp_frame(kOurMac, kPeerMac, arp_packet(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr)));
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(kPeerMac).type(0x0800)));
        EXPECT_EQ(learned(), kBound) << "output's entries are not learned ones";
        // A learned entry used for output leaves room for one more asker.
        in_stack([&] { EXPECT_EQ(send_ip(asker(0), 10), 0); });
        sent = wait_sent(f, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(pk::check(sent[0], pk::ether().dst(asker_mac(0)).type(0x0800))) << "resolved from the request";
        // 8 - 1 = 7: use by output takes the entry out of the count, but the entry itself stays in
        // the cache.
        EXPECT_EQ(learned(), kBound - 1);
        // Asker 19 was refused during the flood; now it takes the free place and brings the count
        // back to 8.
        inject(f, flood[kAskers - 1]);
        EXPECT_EQ(wait_sent(f, 1).size(), 1u);
        EXPECT_TRUE(is_entry(asker(kAskers - 1)));
        EXPECT_EQ(learned(), kBound);

        // Shortly before expiry the used entries are asked for again, the others are not.
        uint32_t keep = in_stack_value([] { return tireal_ti_small(uint32_t(arpt_keep)); });
        // Stands in for the passing of time: it moves the clock by whole TIME units, the same
        // shift by 30 as in the hold-down test, and then runs the ARP timer once by hand.
        auto step_and_prune = [](uint32_t units) {
            in_stack([units] {
                clock_source_step(uint64_t(units) << 30);
                currtime_vyo(1);
                arptimer(nullptr);
            });
        };
        // Stops half a refresh interval before expiry: late enough for the timer to ask again,
        // early enough that no entry has expired.
        step_and_prune(keep - uint32_t(arpt_refresh) / 2);
        sent = wait_sent(f, 2);
        // Two requests for ten entries: the peer and asker 0 were used for output, while askers 1
        // to 7 and 19 were only learned.
        ASSERT_EQ(sent.size(), 2u);
        std::vector<Addr> asked;
        for (const Bytes &fr : sent) {
            // The target address sits at 14 + 8 + 6 + 4 + 6 = 38, so bytes 38 to 41 are read and
            // the frame must have at least 42.
            ASSERT_GE(fr.size(), 42u);
            EXPECT_TRUE(pk::check(fr, pk::ether().dst(kBroadcastMac) / pk::arp().op(1).spa(ip(kOurAddr))));
            asked.push_back({fr[38], fr[39], fr[40], fr[41]});
        }
        // The two requests may come in either order, so each address is searched for.
        EXPECT_NE(std::find(asked.begin(), asked.end(), kPeerAddr), asked.end());
        EXPECT_NE(std::find(asked.begin(), asked.end(), asker(0)), asked.end());
        // The two answers renew the entries. Without them these would reach their first expiry in
        // the next step as well.
        inject(f, arp_frame(kOurMac, kPeerMac, arp_packet(2, kPeerMac, kPeerAddr, kOurMac, kOurAddr)));
        inject(f, arp_frame(kOurMac, asker_mac(0), arp_packet(2, asker_mac(0), asker(0), kOurMac, kOurAddr)));
        // Past the first expiry: the learned entries are gone, the refreshed ones stay.
        step_and_prune(uint32_t(arpt_refresh));
        // The clock now stands at keep - refresh/2 + refresh, half a refresh interval past the
        // first expiry. The renewed entries count from their answers, so none is due for a request
        // yet.
        EXPECT_TRUE(settle_sent(f, 100).empty());
        EXPECT_EQ(learned(), 0);
        // Starts at 1 because asker 0 was used for output and renewed; it is checked on its own
        // below.
        for (int i = 1; i < kAskers; i++)
            EXPECT_FALSE(is_entry(asker(i))) << i;
        EXPECT_TRUE(is_entry(asker(0)));
        EXPECT_TRUE(is_entry(kPeerAddr));
        // Room again: a new asker is learned.
        inject(f, flood[1]);
        EXPECT_EQ(wait_sent(f, 1).size(), 1u);
        EXPECT_TRUE(is_entry(asker(1)));
        // The expired entries gave their places back, so the count starts again from this one
        // asker.
        EXPECT_EQ(learned(), 1);
        in_stack([&] {
            clock_source_platform();
            fake_if_detach(f);
        });
    });
}

}  // namespace

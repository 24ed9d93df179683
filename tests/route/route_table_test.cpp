// The routing table in a running stack with the fake interface: interface routes, routes
// through gateways, cloning and clone replacement, references and the purge of an interface's
// routes, the output-time check, timers, redirects and the expiry conversions.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "fake_if.h"
#include "log_capture.h"
#include "netif_env.h"
#include "stack_child.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/route/route.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;

namespace {

struct test_addr {
    struct ifaddr ifa;
    std::array<uint8_t, 16> addr, mask;
};

struct ifaddr *add_addr(struct ifnet *ifp, std::array<uint8_t, 16> addr, std::array<uint8_t, 16> mask)
{
    auto *t = static_cast<test_addr *>(malloc_bsd(sizeof(test_addr), M_IFADDR, M_ZERO));
    t->addr = addr;
    t->mask = mask;
    t->ifa.ifa_addr = sa(t->addr);
    t->ifa.ifa_netmask = sa(t->mask);
    ifa_insert(ifp, &t->ifa);
    return &t->ifa;
}

std::array<uint8_t, 16> mask_len(int n)
{
    std::array<uint8_t, 16> m = {16, 2};
    for (int i = 0; i < n; i++)
        m[4 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return m;
}

// Until the IPv4 domain attaches its table, the tests make one the way it would.
void ensure_inet_table()
{
    if (rt_tables[AF_INET] == nullptr) {
        ASSERT_EQ(rn_inithead(reinterpret_cast<void **>(&rt_tables[AF_INET]), 32), 1);
    }
}

int count_routes(struct radix_node *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}
int table_size()
{
    int n = 0;
    rt_tables[AF_INET]->rnh_walktree(rt_tables[AF_INET], count_routes, &n);
    return n;
}

TEST(RouteTable, ClonesGatewaysReferencesAndPurge)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            int trash0 = rttrash;
            const int routes0 = table_size();   // lo0's 127.0.0.1 is there from start-up
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            struct ifaddr *ifa = add_addr(ifp, sin(192, 0, 2, 1), mask_len(24));
            // The interface route, cloning.
            auto net = sin(192, 0, 2, 0), m24 = mask_len(24), m16 = mask_len(16);
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(net), ifa->ifa_addr, sa(m24), RTF_CLONING, &rt), 0);
            ASSERT_NE(rt, nullptr);
            EXPECT_EQ(rt->rt_ifp, ifp);
            EXPECT_EQ(rt->rt_refcnt, 1);
            rtfree(rt);
            EXPECT_EQ(rtrequest(RTM_ADD, sa(net), ifa->ifa_addr, sa(m24), RTF_CLONING, nullptr), EEXIST);
            // A lookup with report clones a host route; the second finds the same one.
            auto host = sin(192, 0, 2, 9);
            struct rtentry *c1 = rtalloc1(sa(host), 1, nullptr);
            ASSERT_NE(c1, nullptr);
            EXPECT_TRUE(c1->rt_flags & RTF_CLONED);
            EXPECT_TRUE(c1->rt_flags & RTF_HOST);
            EXPECT_NE(c1->rt_parent, nullptr);
            struct rtentry *c2 = rtalloc1(sa(host), 1, nullptr);
            EXPECT_EQ(c1, c2);
            rtfree(c2);
            rtfree(c1);
            // A route through a gateway holds the gateway's (cloned) route.
            auto far = sin(198, 51, 100, 0), gw = sin(192, 0, 2, 254);
            ASSERT_EQ(rtrequest(RTM_ADD, sa(far), sa(gw), sa(m24), RTF_GATEWAY | RTF_STATIC, &rt), 0);
            ASSERT_NE(rt->rt_gwroute, nullptr);
            EXPECT_TRUE(rt->rt_gwroute->rt_flags & RTF_CLONED);
            rtfree(rt);
            // A host route replaces the clone in its way.
            EXPECT_EQ(rtrequest(RTM_ADD, sa(host), ifa->ifa_addr, nullptr, RTF_HOST | RTF_STATIC, nullptr), 0);
            struct rtentry *h = rtalloc1(sa(host), 0, nullptr);
            ASSERT_NE(h, nullptr);
            EXPECT_FALSE(h->rt_flags & RTF_CLONED);
            rtfree(h);
            // Deleting with the wrong mask finds nothing.
            EXPECT_EQ(rtrequest(RTM_DELETE, sa(far), nullptr, sa(m16), 0, nullptr), ESRCH);
            // A held route outlives its deletion until released.
            struct rtentry *held = rtalloc1(sa(far), 0, nullptr);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(rtrequest(RTM_DELETE, sa(far), nullptr, sa(m24), 0, nullptr), 0);
            EXPECT_FALSE(held->rt_flags & RTF_UP);
            EXPECT_EQ(rttrash, trash0 + 1);
            rtfree(held);
            EXPECT_EQ(rttrash, trash0);
            // The interface goes: every route through it goes, none left in the trash.
            EXPECT_GT(table_size(), routes0);
            fake_if_detach(fif);
            EXPECT_EQ(table_size(), routes0);
            EXPECT_EQ(rttrash, trash0);
        });
    });
}

// A route of a departing interface that will not be deleted is reported and passed over: the
// purge neither walks for ever nor leaves the interface's other routes behind.
TEST(RouteTable, PurgeReportsARouteThatWillNotGoAndRemovesTheRest)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            const int routes0 = table_size();
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            struct ifaddr *ifa = add_addr(ifp, sin(192, 0, 2, 1), mask_len(24));
            auto net = sin(192, 0, 2, 0), m24 = mask_len(24);
            ASSERT_EQ(rtrequest(RTM_ADD, sa(net), ifa->ifa_addr, sa(m24), RTF_CLONING, nullptr), 0);
            auto h1 = sin(192, 0, 2, 7), h2 = sin(192, 0, 2, 8), h3 = sin(192, 0, 2, 9);
            struct rtentry *stuck = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h1), ifa->ifa_addr, nullptr, RTF_HOST | RTF_STATIC, nullptr), 0);
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h2), ifa->ifa_addr, nullptr, RTF_HOST | RTF_STATIC, &stuck), 0);
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h3), ifa->ifa_addr, nullptr, RTF_HOST | RTF_STATIC, nullptr), 0);
            ASSERT_EQ(table_size(), routes0 + 4);
            // Its deletion is refused (as for a route the table no longer holds as up).
            stuck->rt_flags &= ~RTF_UP;
            korvan_test::LogCapture cap;
            ether_ifdetach(ifp);
            if_detach(ifp);
            EXPECT_EQ(cap.count("fake0: warning: unable to delete rtentry @ "), 1) << cap.text();
            EXPECT_EQ(table_size(), routes0 + 1) << "only the route that would not go is left";
            stuck->rt_flags |= RTF_UP;
            rtfree(stuck);
            EXPECT_EQ(rtrequest(RTM_DELETE, sa(h2), nullptr, nullptr, 0, nullptr), 0);
            EXPECT_EQ(table_size(), routes0);
            delete fif;
        });
    });
}

TEST(RouteTable, OutputCheckTable)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifaddr *ifa = add_addr(fif->ifp(), sin(192, 0, 2, 1), mask_len(24));
            auto h_past = sin(192, 0, 2, 20), h_future = sin(192, 0, 2, 21), h_never = sin(192, 0, 2, 22);
            auto h_up = sin(192, 0, 2, 23);
            struct Case {
                std::array<uint8_t, 16> *dst;
                int flags;
                int64_t expire_from_now;   // 0: never
                int noctxt;
                int want;
            };
            Case cases[] = {
                {&h_up, RTF_HOST, 0, 0, 0},
                {&h_never, RTF_HOST | RTF_REJECT, 0, 0, EHOSTDOWN},
                {&h_past, RTF_HOST | RTF_REJECT, -5, 0, 0},
                {&h_future, RTF_HOST | RTF_REJECT, 100, 1, EHOSTDOWN},
            };
            for (Case &c : cases) {
                struct rtentry *rt = nullptr;
                ASSERT_EQ(rtrequest(RTM_ADD, sa(*c.dst), ifa->ifa_addr, nullptr, c.flags, &rt), 0);
                if (c.expire_from_now != 0)
                    rt->rt_rmx.rmx_expire = static_cast<uint32_t>(static_cast<int64_t>(rt_time_now()) + c.expire_from_now);
                struct rtentry *use = nullptr, *rt0 = rt;
                EXPECT_EQ(rt_check(&use, &rt0, sa(*c.dst), c.noctxt), c.want) << int((*c.dst)[7]);
                rtfree(rt);
            }
            // A route no longer up, with no stack context: unreachable.
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h_up), ifa->ifa_addr, nullptr, RTF_HOST, nullptr), EEXIST);
            rt = rtalloc1(sa(h_up), 0, nullptr);
            ASSERT_EQ(rtrequest(RTM_DELETE, sa(h_up), nullptr, nullptr, RTF_HOST, nullptr), 0);
            struct rtentry *use = nullptr, *rt0 = rt;
            EXPECT_EQ(rt_check(&use, &rt0, sa(h_up), 1), EHOSTUNREACH);
            rtfree(rt);
            fake_if_detach(fif);
        });
    });
}

void count_action(struct rtentry *, struct rttimer *) {}

TEST(RouteTable, TimersReplaceAndExpire)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifaddr *ifa = add_addr(fif->ifp(), sin(192, 0, 2, 1), mask_len(24));
            auto h = sin(192, 0, 2, 30);
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h), ifa->ifa_addr, nullptr, RTF_HOST, &rt), 0);
            struct rttimer_queue *q = rt_timer_queue_create(0);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(rt_timer_add(rt, count_action, q), 0);
            EXPECT_EQ(rt_timer_add(rt, count_action, q), 0);
            EXPECT_EQ(rt_timer_count(q), 1u) << "the same action replaces its timer";
            EXPECT_EQ(rt_timer_add(rt, nullptr, q), 0);
            EXPECT_EQ(rt_timer_count(q), 2u);
            rtfree(rt);
            // Due timers run: the one without action deletes the route.
            mono_time.tv_sec += 5;
            rt_timer_timer(nullptr);
            EXPECT_EQ(rt_timer_count(q), 0u);
            EXPECT_EQ(rtalloc1(sa(h), 0, nullptr), nullptr);
            rt_timer_queue_destroy(q, 0);
            free_bsd(q, M_RTABLE);
            fake_if_detach(fif);
        });
    });
}

// A route whose gateway lies inside its own prefix finds itself as the gateway's route: the
// output check refuses it, and the self-reference it took goes with the route's deletion.
TEST(RouteTable, GatewayInsideItsOwnPrefix)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            int trash0 = rttrash;
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifaddr *ifa = add_addr(fif->ifp(), sin(192, 0, 2, 1), mask_len(24));
            auto net = sin(198, 51, 100, 0), gw = sin(198, 51, 100, 1), dst = sin(198, 51, 100, 7);
            auto m24 = mask_len(24);
            struct rt_addrinfo info;
            std::memset(&info, 0, sizeof info);
            info.rti_info[RTAX_DST] = sa(net);
            info.rti_info[RTAX_GATEWAY] = sa(gw);
            info.rti_info[RTAX_NETMASK] = sa(m24);
            info.rti_ifa = ifa;
            info.rti_flags = RTF_GATEWAY | RTF_STATIC;
            struct rtentry *rt = nullptr;
            ASSERT_EQ(rtrequest1(RTM_ADD, &info, &rt), 0);
            EXPECT_EQ(rt->rt_gwroute, nullptr) << "outside the tree while its gateway was looked up";
            // Setting the gateway again, now that the route is in the tree, finds the route itself.
            int refs = rt->rt_refcnt;
            ASSERT_EQ(rt_setgate(rt, rt_key(rt), sa(gw)), 0);
            EXPECT_EQ(rt->rt_gwroute, rt);
            EXPECT_EQ(rt->rt_refcnt, refs + 1);
            struct rtentry *use = nullptr, *rt0 = rt;
            EXPECT_EQ(rt_check(&use, &rt0, sa(dst), 0), EHOSTUNREACH);
            EXPECT_EQ(rt->rt_gwroute, nullptr) << "a gateway route through a gateway is dropped";
            EXPECT_EQ(rt->rt_refcnt, refs);
            // Once more, and deleted while it holds itself: freed once, nothing left behind.
            ASSERT_EQ(rt_setgate(rt, rt_key(rt), sa(gw)), 0);
            ASSERT_EQ(rt->rt_gwroute, rt);
            rtfree(rt);
            EXPECT_EQ(rtrequest(RTM_DELETE, sa(net), nullptr, sa(m24), 0, nullptr), 0);
            EXPECT_EQ(rttrash, trash0) << "the route's reference to itself went with it";
            EXPECT_EQ(rtalloc1(sa(dst), 0, nullptr), nullptr);
            fake_if_detach(fif);
        });
    });
}

// A timer of a route that was deleted while held runs after a new route took the same key and
// mask: the deletion it asks for touches only its own (gone) route.
TEST(RouteTable, DeletingAHeldRouteTwiceSparesItsSuccessor)
{
    run({}, [] {
        in_stack([] {
            ensure_inet_table();
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifaddr *ifa = add_addr(fif->ifp(), sin(192, 0, 2, 1), mask_len(24));
            auto h = sin(192, 0, 2, 40);
            struct rtentry *old = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h), ifa->ifa_addr, nullptr, RTF_HOST, &old), 0);
            struct rttimer_queue *q = rt_timer_queue_create(0);
            ASSERT_NE(q, nullptr);
            ASSERT_EQ(rt_timer_add(old, nullptr, q), 0);
            ASSERT_EQ(rtrequest(RTM_DELETE, sa(h), nullptr, nullptr, RTF_HOST, nullptr), 0);
            struct rtentry *successor = nullptr;
            ASSERT_EQ(rtrequest(RTM_ADD, sa(h), ifa->ifa_addr, nullptr, RTF_HOST, &successor), 0);
            rtfree(successor);
            EXPECT_EQ(rtdeletemsg(old), ESRCH);
            mono_time.tv_sec += 5;
            rt_timer_timer(nullptr);
            struct rtentry *now = rtalloc1(sa(h), 0, nullptr);
            EXPECT_EQ(now, successor);
            if (now != nullptr)
                rtfree(now);
            rtfree(old);
            rt_timer_queue_destroy(q, 0);
            free_bsd(q, M_RTABLE);
            fake_if_detach(fif);
        });
    });
}

TEST(RouteTable, ExpiryConversionsTruncateIn64Bits)
{
    EXPECT_EQ(rt_expire_to_time(100), 93u);
    EXPECT_EQ(rt_expire_to_seconds(93), 99u);
    // Epoch-sized seconds do not wrap.
    EXPECT_EQ(rt_expire_to_time(1800000000ull), 1676380634u);
    EXPECT_EQ(rt_expire_to_seconds(1676380634u), 1799999999u);
}

}  // namespace

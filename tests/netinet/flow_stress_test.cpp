// The flow cache under traffic from receive threads while the stack context changes what the
// flows were made from: routes deleted and added, gateways changed, neighbours relearnt,
// route MTUs set and cleared, maxflows written down to one and back, every flow invalidated.
// With two and with four receive threads; run under ThreadSanitizer and AddressSanitizer too:
// no race, no use after free, every frame that leaves is a sound packet one hop older, and
// forwarding is right afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "flow_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/route.h"

using namespace flow_test;
using inet_test::Ip;
using inet_test::kOtherMac;
using inet_test::kOurMac;
using inet_test::kPeerAddr;
using inet_test::kPeerMac;
using korvan_test::fake_if_add_source;
using korvan_test::fake_if_remove_source;
using korvan_test::fake_source;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

const Addr kNet = {203, 0, 113, 0}, kMask = {255, 255, 255, 0};

int net_route(int req, Addr gw)
{
    struct sockaddr_in d = sin_of(kNet), m = sin_of(kMask), g = sin_of(gw);
    return rtrequest(req, sintosa(&d), req == RTM_ADD ? sintosa(&g) : nullptr, sintosa(&m),
                     RTF_UP | RTF_STATIC | RTF_GATEWAY, nullptr);
}

// Frames one receive work hands in: several flows through the gateway route and to the
// directly attached host.
std::vector<Bytes> outbound_batch()
{
    std::vector<Bytes> b;
    for (uint8_t k = 0; k < 8; k++) {
        Addr src = {192, 0, 2, static_cast<uint8_t>(1 + k % 4)};
        Addr dst = k % 2 ? Addr{203, 0, 113, static_cast<uint8_t>(5 + k % 3)} : kFar;
        b.push_back(from_peer(udp_packet(src, dst, 64 + k)));
    }
    return b;
}

std::vector<Bytes> inbound_batch()
{
    std::vector<Bytes> b;
    for (uint8_t k = 0; k < 4; k++)
        b.push_back(inet_test::ether(kOtherMac, kFarMac, 0x0800,
                                     udp_packet(kFar, {192, 0, 2, static_cast<uint8_t>(1 + k)}, 32 + k)));
    return b;
}

// A frame that left: an IPv4 packet one hop older with every checksum right.
bool sound(const Bytes &f, const Mac &src)
{
    return pk::matches(f, pk::ether().src(src).type(0x0800) / pk::ipv4().ttl(63) / pk::udp());
}

class FlowStress : public ::testing::TestWithParam<int> {};

TEST_P(FlowStress, RoutesFlapUnderTrafficFromReceiveThreads)
{
    const int threads = GetParam();
    inet_test::run(
        [] {
            Router r = make_router();
            std::vector<fake_source *> sources;
            in_stack([&] {
                ASSERT_EQ(net_route(RTM_ADD, kFar), 0);
                const std::vector<Bytes> out = outbound_batch(), in = inbound_batch();
                for (fake_if *f : {r.in, r.out}) {
                    fake_source *src = fake_if_add_source(f, {}, 1);
                    ASSERT_NE(src, nullptr);
                    const std::vector<Bytes> batch = f == r.in ? out : in;
                    src->work = [batch](fake_if *fif) {
                        for (int n = 0; n < 4; n++)
                            for (const Bytes &b : batch)
                                fif->inject(b);
                    };
                    sources.push_back(src);
                }
            });
            std::atomic<bool> stop{false};
            std::thread kicker([&] {
                while (!stop.load()) {
                    for (fake_source *s : sources)
                        s->kick();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            size_t left = 0, bad = 0;
            auto judge = [&](fake_if *f, const Mac &src) {
                for (const Bytes &b : f->take_sent()) {
                    left++;
                    // (ICMP errors of the moments without a route are the stack's own.)
                    if (b.size() > 23 && b[23] == 17 && !sound(b, src))
                        bad++;
                }
            };
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
            int round = 0;
            for (; std::chrono::steady_clock::now() < deadline && round < 2000; round++) {
                in_stack([&] {
                    switch (round % 6) {
                    case 0:
                        EXPECT_EQ(net_route(RTM_DELETE, {}), 0);
                        EXPECT_EQ(net_route(RTM_ADD, kGw2), 0);
                        break;
                    case 1: {
                        struct sockaddr_in d = sin_of(kRemote), g = sin_of(kFar);
                        struct rtentry *rt = rtalloc1(sintosa(&d), 0, nullptr);
                        ASSERT_NE(rt, nullptr);
                        EXPECT_EQ(rt_setgate(rt, rt_key(rt), sintosa(&g)), 0);
                        rtfree(rt);
                        break;
                    }
                    case 2:
                        EXPECT_EQ(set_maxflows(1), 0);
                        EXPECT_LE(flows(), 1);
                        EXPECT_EQ(set_maxflows(IPFLOW_MAX), 0);
                        break;
                    case 3:
                        ipflow_invalidate_all();
                        break;
                    case 4: {
                        // The route's MTU comes and goes (path-MTU discovery, a metric set),
                        // never below what the traffic needs.
                        struct sockaddr_in d = sin_of(kRemote);
                        struct rtentry *rt = rtalloc1(sintosa(&d), 0, nullptr);
                        ASSERT_NE(rt, nullptr);
                        rt_set_mtu(rt, round % 4 == 0 ? 1400 : 0);
                        rtfree(rt);
                        break;
                    }
                    default: {
                        // The gateway answers from another address now and then. (Straight to
                        // ARP: fake1's receive work is its source's, on a receive thread.)
                        Mac mac = (round / 6) % 2 ? kGw2Mac : Mac{0x02, 0, 0, 0, 0, 0x1a};
                        Bytes a = inet_test::arp_packet(2, mac, kGw2, kOtherMac, kOutAddr);
                        struct mbuf *m = m_devget(reinterpret_cast<char *>(a.data()), static_cast<int>(a.size()), 0,
                                                  r.out->ifp(), nullptr);
                        ASSERT_NE(m, nullptr);
                        arpintr1(m);
                        break;
                    }
                    }
                });
                judge(r.out, kOtherMac);
                judge(r.in, kOurMac);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stop = true;
            kicker.join();
            uint64_t runs = 0;
            for (fake_source *s : sources)
                runs += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
            in_stack([&] {
                for (fake_source *s : sources)
                    fake_if_remove_source(s);
            });
            judge(r.out, kOtherMac);
            judge(r.in, kOurMac);
            EXPECT_GT(runs, 20u);
            EXPECT_GE(round, 5) << "changes made under the traffic";
            EXPECT_GT(left, 200u);
            EXPECT_EQ(bad, 0u) << "of " << left << " frames";
            uint64_t fast = inet_test::in_stack_value([] { return ipstat[IP_STAT_FASTFORWARD]; });
            EXPECT_GT(fast, 0u) << "the receive threads sent from the cache";

            // Afterwards: a packet of a flow goes where the table says, by the cache too.
            in_stack([&] {
                ipflow_invalidate_all();
                EXPECT_EQ(flows(), 0);
                EXPECT_EQ(net_route(RTM_DELETE, {}), 0);
                EXPECT_EQ(net_route(RTM_ADD, kFar), 0);
                Bytes p = from_peer(udp_packet(kPeerAddr, kRemote, 80));
                uint64_t before = fast_forwarded();
                for (int k = 0; k < 3; k++)
                    feed(r.in, p);
                auto sent = r.out->take_sent();
                ASSERT_EQ(sent.size(), 3u);
                for (const Bytes &b : sent)
                    EXPECT_TRUE(pk::check(b, pk::ether().dst(kFarMac).src(kOtherMac) / pk::ipv4().ttl(63) / pk::udp()));
                EXPECT_EQ(fast_forwarded(), before + 2);
            });
            drop_router(r);
        },
        {"-t", std::to_string(threads)});
}

INSTANTIATE_TEST_SUITE_P(ReceiveThreads, FlowStress, ::testing::Values(2, 4));

}  // namespace

// Packet-filter hooks (heads, ordering, partial failures, the walk's ending rules, hooks added
// and removed while receive threads run the Ethernet head) and the loopback interface (its
// properties, the cloner, looutput to the input queues, the queueing path with a stub
// discipline, MTU limits).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "netif_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/pfil.h"
#include "sys/standin/inet6.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

// The trace of a walk: each lettered hook appends its letter, and the tests clear the string
// before every run they check.
std::string order;
int hook_a(void *, struct mbuf **, struct ifnet *, int) { return order += "A", 0; }
int hook_b(void *, struct mbuf **, struct ifnet *, int) { return order += "B", 0; }
int hook_fail(void *, struct mbuf **, struct ifnet *, int) { return order += "F", EPERM; }
// Frees the packet, clears the caller's pointer and still returns 0, so it is the null pointer and
// not an error that has to end the walk.
int hook_eat(void *, struct mbuf **mp, struct ifnet *, int)
{
    order += "E";
    m_freem(*mp);
    *mp = nullptr;
    return 0;
}

// A 20-byte packet in a single buffer, with the buffer length and the packet length in agreement.
// Its contents are not set, as the tests look only at lengths, marks and queues.
struct mbuf *pkt()
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 20;
    return m;
}

TEST(Pfil, HeadsHooksAndTheWalk)
{
    run({}, [] {
        in_stack([] {
            // The head is a local that registration refers to by address, as the lookup below
            // shows, so it has to be unregistered before this scope ends.
            struct pfil_head h{};
            h.ph_type = PFIL_TYPE_AF;
            h.ph_key = reinterpret_cast<void *>(99);
            ASSERT_EQ(pfil_head_register(&h), 0);
            struct pfil_head dup{};
            dup.ph_type = PFIL_TYPE_AF;
            dup.ph_key = reinterpret_cast<void *>(99);
            EXPECT_EQ(pfil_head_register(&dup), EEXIST);
            EXPECT_EQ(pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void *>(99)), &h);
            EXPECT_EQ(pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void *>(98)), nullptr);

            // A then B on both lists: in runs B, A; out runs A, B.
            ASSERT_EQ(pfil_add_hook(hook_a, nullptr, PFIL_ALL, &h), 0);
            ASSERT_EQ(pfil_add_hook(hook_b, nullptr, PFIL_ALL, &h), 0);
            // One packet serves several walks, because hooks A and B neither free nor replace it.
            struct mbuf *m = pkt();
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_IN), 0);
            EXPECT_EQ(order, "BA");
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_OUT), 0);
            EXPECT_EQ(order, "AB");
            // Direction 4 runs nothing.
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, 4), 0);
            EXPECT_EQ(order, "");

            // The same pair twice: EEXIST. In+out where out already has it: neither changes.
            EXPECT_EQ(pfil_add_hook(hook_a, nullptr, PFIL_IN, &h), EEXIST);
            // The consuming hook goes on the out list alone. Adding it to both lists then fails on
            // the out side, and the in walk below would show an E if the in list had kept a
            // half-made addition.
            ASSERT_EQ(pfil_add_hook(hook_eat, nullptr, PFIL_OUT, &h), 0);
            EXPECT_EQ(pfil_add_hook(hook_eat, nullptr, PFIL_ALL, &h), EEXIST);
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_IN), 0);
            EXPECT_EQ(order, "BA") << "the in list was left as it was";

            // A hook that consumes ends the walk and clears the caller's pointer.
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_OUT), 0);
            EXPECT_EQ(order, "ABE");
            EXPECT_EQ(m, nullptr);
            // An error ends it too.
            ASSERT_EQ(pfil_remove_hook(hook_eat, nullptr, PFIL_OUT, &h), 0);
            // Additions to the in list go to its front, so the failing hook runs before B and A,
            // and a trace of just F proves that the error stopped the walk. The earlier packet was
            // consumed, so a fresh one is needed.
            ASSERT_EQ(pfil_add_hook(hook_fail, nullptr, PFIL_IN, &h), 0);
            m = pkt();
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_IN), EPERM);
            EXPECT_EQ(order, "F");
            // The failing hook left the packet alone and the pointer is still set, so the test
            // frees it.
            m_freem(m);

            // Removal stops at the first list without the pair: in is done, out gives ENOENT.
            EXPECT_EQ(pfil_remove_hook(hook_fail, nullptr, PFIL_ALL, &h), ENOENT);
            // The walk confirms the half-done removal: the trace is BA again, without F, although
            // the call returned ENOENT.
            m = pkt();
            order.clear();
            EXPECT_EQ(pfil_run_hooks(&h, &m, nullptr, PFIL_IN), 0);
            EXPECT_EQ(order, "BA");
            m_freem(m);
            // Hooks A and B are still on both lists; they are released before the head is
            // unregistered and its storage goes away.
            pfil_head_free_hooks(&h);
            EXPECT_EQ(pfil_head_unregister(&h), 0);
            EXPECT_EQ(pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void *>(99)), nullptr);
        });
    });
}

// A plain tally from several receive threads. Relaxed order is enough, since no other data is
// published through it.
std::atomic<uint64_t> counted;
int count_hook(void *, struct mbuf **, struct ifnet *, int)
{
    counted.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The Ethernet head is walked by receive threads without a lock; hooks come and go meanwhile.
TEST(Pfil, HooksComeAndGoWhileReceiveThreadsRunTheEthernetHead)
{
    run({"-t", "3"}, [] {
        // Two interfaces, each with its own receive work, so that two receive threads walk the
        // shared Ethernet head at once.
        fake_if *fifs[2] = {};
        korvan_test::fake_source *src[2] = {};
        in_stack([&] {
            // The payload makes 14 + 40 = 54 bytes, which frame pads to 60.
            Bytes f = frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40);
            for (int i = 0; i < 2; i++) {
                fifs[i] = fake_if_attach("fake" + std::to_string(i), kOurMac);
                src[i] = korvan_test::fake_if_add_source(fifs[i], f, 16);
            }
        });
        fake_if *fif = fifs[0];
        std::atomic<bool> stop{false}, kicker_done{false};
        // Kicks both sources without pause so that traffic overlaps the hook changes. kicker_done
        // is set after the last use of src, which tells the teardown that the sources may go.
        std::thread kicker([&] {
            while (!stop.load()) {
                src[0]->kick();
                src[1]->kick();
                std::this_thread::yield();
            }
            kicker_done = true;
        });
        // Adding and removing are separate in_stack calls, so in each round there is a gap between
        // them in which the hooks are in place and can be met by a walk.
        for (int round = 0; round < 50; round++) {
            in_stack([&] {
                ASSERT_EQ(pfil_add_hook(count_hook, nullptr, PFIL_IN, &eth_input_pfil_hook), 0);
                ASSERT_EQ(pfil_add_hook(count_hook, nullptr, PFIL_IN, &fif->ifp()->if_pfil), 0);
            });
            in_stack([&] {
                ASSERT_EQ(pfil_remove_hook(count_hook, nullptr, PFIL_IN, &eth_input_pfil_hook), 0);
                ASSERT_EQ(pfil_remove_hook(count_hook, nullptr, PFIL_IN, &fif->ifp()->if_pfil), 0);
            });
        }
        EXPECT_TRUE(eventually([] { return counted.load() > 0; })) << "the hooks saw traffic";
        // The order matters: the kicker is stopped and seen to be finished before its sources are
        // removed, and the sources are gone before their interfaces are detached. Waiting only for
        // stop to be set would let a last kick reach a removed source.
        in_stack([&] {
            stop = true;
            while (!kicker_done.load())
                std::this_thread::yield();
            for (auto *s : src)
                korvan_test::fake_if_remove_source(s);
            // A hook left on the interface's own head goes with the interface.
            ASSERT_EQ(pfil_add_hook(count_hook, nullptr, PFIL_IN, &fif->ifp()->if_pfil), 0);
            fake_if_detach(fifs[0]);
            fake_if_detach(fifs[1]);
        });
        kicker.join();
    });
}

TEST(Loopback, PropertiesClonesAndMtu)
{
    run({}, [] {
        in_stack([] {
            ASSERT_NE(lo0ifp, nullptr);
            EXPECT_STREQ(lo0ifp->if_xname, "lo0");
            EXPECT_EQ(lo0ifp->if_mtu, 33192u);
            EXPECT_EQ(lo0ifp->if_flags & (IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST),
                      IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST);
            EXPECT_EQ(lo0ifp->if_type, IFT_LOOP);
            EXPECT_EQ(lo0ifp->if_dlt, 0);
            EXPECT_NE(lo0ifp->if_sadl, nullptr) << "a link address without an address";
            // The first loopback interface cannot be destroyed, unlike lo1 below. A second create
            // of the same unit, a name without a unit and an unknown prefix each fail with their
            // own check.
            EXPECT_EQ(if_clone_destroy("lo0"), EPERM);
            EXPECT_EQ(if_clone_create("lo1"), 0);
            EXPECT_EQ(if_clone_create("lo1"), EEXIST);
            EXPECT_EQ(if_clone_create("lo"), EINVAL);
            EXPECT_EQ(if_clone_create("xy1"), EINVAL);
            struct ifnet *lo1 = ifunit("lo1");
            ASSERT_NE(lo1, nullptr);
            struct ifreq ifr{};
            // 65960 is the largest MTU accepted. The next value is refused, and so is -1, which as
            // an unsigned number is 4294967295; neither failure changes the MTU already set.
            ifr.ifr_mtu = 65960;
            EXPECT_EQ(loioctl(lo1, SIOCSIFMTU, &ifr), 0);
            ifr.ifr_mtu = 65961;
            EXPECT_EQ(loioctl(lo1, SIOCSIFMTU, &ifr), EINVAL);
            ifr.ifr_mtu = -1;
            EXPECT_EQ(loioctl(lo1, SIOCSIFMTU, &ifr), EINVAL) << "compared unsigned";
            EXPECT_EQ(lo1->if_mtu, 65960u);
            ifr.ifr_addr.sa_family = AF_INET;
            EXPECT_EQ(loioctl(lo1, SIOCADDMULTI, &ifr), 0);
            ifr.ifr_addr.sa_family = AF_APPLETALK;
            EXPECT_EQ(loioctl(lo1, SIOCADDMULTI, &ifr), EAFNOSUPPORT);
            EXPECT_EQ(loioctl(lo1, SIOCGIFFLAGS, &ifr), EINVAL);
            EXPECT_EQ(if_clone_destroy("lo1"), 0);
            EXPECT_EQ(ifunit("lo1"), nullptr);
            EXPECT_EQ(if_clone_destroy("lo1"), ENXIO);
        });
    });
}

struct sockaddr family(int af)
{
    struct sockaddr sa{};
    sa.sa_len = 16;
    sa.sa_family = static_cast<uint8_t>(af);
    return sa;
}

// Lengths and counters are compared with values taken beforehand, so packets already queued do not
// matter. The unsupported family is counted as output before it is refused, hence three packets
// out but two in.
TEST(Loopback, OutputReachesTheInputQueues)
{
    run({}, [] {
        in_stack([] {
            struct ifnet *lo = lo0ifp;
            int ip = ipintrq.len, ip6 = ip6intrq.len;
            uint64_t opk = lo->if_opackets, ipk = lo->if_ipackets;
            struct sockaddr in4 = family(AF_INET), in6 = family(AF_INET6), odd = family(AF_APPLETALK);
            EXPECT_EQ(looutput(lo, pkt(), &in4, nullptr), 0);
            EXPECT_EQ(ipintrq.len, ip + 1);
            EXPECT_EQ(ipintrq.tail->m_pkthdr.rcvif, lo);
            EXPECT_EQ(looutput(lo, pkt(), &in6, nullptr), 0);
            EXPECT_EQ(ip6intrq.len, ip6 + 1);
            EXPECT_TRUE(ip6intrq.tail->m_flags & M_LOOP) << "IPv6 packets carry the looped-back mark";
            EXPECT_EQ(looutput(lo, pkt(), &odd, nullptr), EAFNOSUPPORT);
            EXPECT_EQ(lo->if_opackets, opk + 3);
            EXPECT_EQ(lo->if_ipackets, ipk + 2);
        });
    });
}

// A stub discipline: a FIFO of its own, so that the queueing path and lostart run.
struct ifq stub_q;
// The comma expression runs ifq_init during static initialization, so the queue is ready before a
// test starts; the constant itself carries no information.
const int stub_q_ready = (ifq_init(&stub_q, 8), 1);
// Checks that looutput hands the discipline packet attributes with an IP family, then stores the
// packet in stub_q whichever interface queue was passed.
int stub_enqueue(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa)
{
    EXPECT_NE(pa, nullptr);
    if (pa != nullptr) {
        EXPECT_TRUE(pa->pattr_af == AF_INET || pa->pattr_af == AF_INET6);
    }
    (void)q;
    return ifq_put(&stub_q, m, pa);
}
// ALTDQ_REMOVE takes the head packet off the queue; other operations only look at it and leave it
// there.
struct mbuf *stub_dequeue(struct ifq *, int op) { return op == ALTDQ_REMOVE ? ifq_get(&stub_q) : ifq_poll(&stub_q); }
// Treats every request as a purge, which is what the teardown below relies on to free the packet
// left behind.
int stub_request(struct ifq *, int, void *)
{
    ifq_purge(&stub_q);
    return 0;
}

TEST(Loopback, TheQueueingPathStripsTheFamilyWordAndStopsOnAFullInputQueue)
{
    run({}, [] {
        in_stack([] {
            ASSERT_EQ(if_clone_create("lo2"), 0);
            struct ifnet *lo = ifunit("lo2");
            struct ifq *q = &lo->if_snd;
            ASSERT_TRUE(q->altq_flags & ALTQF_READY);
            // The callbacks and the discipline pointer are in place before the enabled flag is set
            // and the queue is switched over, so the queue is not used with half of them missing.
            q->altq_enqueue = stub_enqueue;
            q->altq_dequeue = stub_dequeue;
            q->altq_request = stub_request;
            q->altq_disc = &stub_q;
            q->altq_flags |= ALTQF_ENABLED;
            ifq_set_discipline(q, &ifq_altq);
            int ip = ipintrq.len;
            struct sockaddr in4 = family(AF_INET);
            // The packet makes the whole trip in this one call: the 4-byte family word goes on in
            // front, making 24 bytes, it passes through stub_q, and lostart takes the word off
            // again before the input queue gets 20 bytes.
            EXPECT_EQ(looutput(lo, pkt(), &in4, nullptr), 0);
            EXPECT_EQ(ipintrq.len, ip + 1);
            EXPECT_EQ(ipintrq.tail->m_pkthdr.len, 20) << "the family word is gone again";
            EXPECT_EQ(stub_q.ifq_len, 0);
            // A full input queue: lostart stops and the rest stays queued for the next start.
            int maxlen = ipintrq.maxlen;
            // Lowering the limit to the present length makes the queue full without adding packets
            // to it.
            ipintrq.maxlen = ipintrq.len;
            int drops = ipintrq.drops;
            // One already waiting in the discipline (with its family word), then one more.
            struct mbuf *waiting = m_prepend(pkt(), 4, M_DONTWAIT);
            // The packet length has to count the family word too, 20 + 4 = 24, so that it is 20
            // again once the word is stripped.
            waiting->m_pkthdr.len += 4;
            uint32_t af = AF_INET;
            std::memcpy(mtod(waiting, void *), &af, sizeof af);
            // Put straight into stub_q, since stub_enqueue would report the missing attributes as
            // a failure.
            ASSERT_EQ(ifq_put(&stub_q, waiting, nullptr), 0);
            // The new packet makes two in stub_q. lostart takes the waiting one, the full input
            // queue drops it, and the loop ends there, which leaves one packet queued and one more
            // drop. The call itself still returns 0.
            EXPECT_EQ(looutput(lo, pkt(), &in4, nullptr), 0);
            EXPECT_EQ(ipintrq.drops, drops + 1);
            EXPECT_EQ(stub_q.ifq_len, 1) << "left queued after the early stop";
            // The input queue is shared by the whole stack, so its limit is restored first. The
            // interface then goes back to the plain FIFO, the leftover packet is purged and the
            // pointer to stub_q is cleared, all before lo2 is destroyed.
            ipintrq.maxlen = maxlen;
            q->altq_flags &= ~ALTQF_ENABLED;
            ifq_set_discipline(q, &ifq_fifo);
            stub_request(q, ALTRQ_PURGE, nullptr);
            q->altq_disc = nullptr;
            EXPECT_EQ(if_clone_destroy("lo2"), 0);
        });
    });
}

}  // namespace

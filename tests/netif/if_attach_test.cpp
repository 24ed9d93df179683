// Interfaces in a running stack: indexes and their reuse, the link address record, address
// lookups, promiscuous-mode counting, link-state changes from any thread, the watchdog, and
// detach: queued input dropped and counted, addresses purged, nothing of the interface left,
// also while two receive threads deliver frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core_env.h"
#include "log_capture.h"
#include "netif_env.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_loop.h"
#include "sys/socket/domain.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

// The first octet 0x02 marks a locally administered unicast address. Only the low eight bits of n
// are kept, so numbers from 0 to 255 give distinct addresses.
Mac mac_n(int n) { return {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(n)}; }

// An address of the test's own making on an interface (as a protocol would add one).
struct test_addr {
    // Placed first, so that a pointer to the ifaddr is also the address of the whole allocated
    // block. The pointers inside it refer to the arrays below, so a record must not be copied or
    // moved.
    struct ifaddr ifa;
    std::array<uint8_t, 16> addr, mask, dst;
};

// Builds the record and its socket addresses in one allocation and links it to the interface. The
// callers keep the returned pointer only to compare it with lookup results; they leave the record
// to the interface's detach and never free it themselves.
struct ifaddr *add_addr(struct ifnet *ifp, std::array<uint8_t, 16> addr, const std::array<uint8_t, 16> *mask,
                        const std::array<uint8_t, 16> *dst = nullptr)
{
    // Zeroed memory leaves the netmask and destination pointers null when the caller passes none.
    auto *t = static_cast<test_addr *>(malloc_bsd(sizeof(test_addr), M_IFADDR, M_ZERO));
    t->addr = addr;
    t->ifa.ifa_addr = sa(t->addr);
    if (mask != nullptr) {
        t->mask = *mask;
        t->ifa.ifa_netmask = sa(t->mask);
    }
    if (dst != nullptr) {
        t->dst = *dst;
        t->ifa.ifa_dstaddr = sa(t->dst);
    }
    ifa_insert(ifp, &t->ifa);
    return &t->ifa;
}

// An IPv4 frame from the peer to us (the stand-in IPv4 input queue takes it).
Bytes ipv4_frame() { return frame(kOurMac, kPeerMac, ETHERTYPE_IP, 40); }

TEST(Attach, IndexesGrowByEightAndTheLowestFreeIsReused)
{
    run({}, [] {
        // The interface tables belong to the stack context, so the tests attach, detach and
        // inspect them inside such callbacks. A failed ASSERT in here leaves only the callback.
        in_stack([] {
            // lo0 took index 1 at start-up: the tables have 8 slots.
            ASSERT_NE(lo0ifp, nullptr);
            EXPECT_EQ(lo0ifp->if_index, 1);
            EXPECT_EQ(if_indexlim, 8);
            std::vector<fake_if *> fifs;
            // Indexes 2 to 7 fit the first eight slots, as slot 0 counts too. The seventh attach,
            // with i = 6, gets index 8 and makes the tables grow to 16.
            for (int i = 0; i < 7; i++) {
                fifs.push_back(fake_if_attach("fake" + std::to_string(i), mac_n(i)));
                EXPECT_EQ(fifs.back()->ifp()->if_index, i + 2);
                EXPECT_EQ(if_indexlim, i + 2 < 8 ? 8 : 16) << "after the attach that got index " << i + 2;
            }
            EXPECT_EQ(if_index, 8);
            // Detach indexes 3, 5 and 6: the next attach gets 3, if_index stays.
            for (int idx : {3, 5, 6}) {
                // The first fake interface has index 2, so index 3 is element 1 of the vector, and
                // 5 and 6 are elements 3 and 4.
                fake_if_detach(fifs[static_cast<size_t>(idx - 2)]);
                // Cleared so that the final loop does not detach this interface a second time.
                fifs[static_cast<size_t>(idx - 2)] = nullptr;
                EXPECT_EQ(ifindex2ifnet[idx], nullptr);
            }
            fake_if *again = fake_if_attach("again0", mac_n(9));
            EXPECT_EQ(again->ifp()->if_index, 3);
            // if_index is the highest index handed out, not a count: filling a hole does not raise
            // it, and the detaches above did not lower it.
            EXPECT_EQ(if_index, 8);
            EXPECT_EQ(ifunit("3"), again->ifp()) << "a numeric name is an index";
            // Index 5 was freed as well, but the single new attach took the lower hole, so this
            // slot is still empty.
            EXPECT_EQ(ifunit("5"), nullptr);
            fake_if_detach(again);
            for (fake_if *f : fifs)
                if (f != nullptr)
                    fake_if_detach(f);
        });
    });
}

TEST(Attach, EthernetInterfacesHaveOneLinkAddressRecordHeldThreeTimes)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            struct ifaddr *ll = ifp->if_lladdr;
            ASSERT_NE(ll, nullptr);
            // Three separate references lead to one record, which is why detach has to give up
            // each of them before the count can reach zero.
            EXPECT_EQ(ifnet_addrs[ifp->if_index], ll);
            EXPECT_EQ(ifp->if_addrlist.tqh_first, ll) << "the link address is on the list";
            EXPECT_EQ(ll->ifa_refcnt, 3) << "list, index table and the interface";
            auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(ll->ifa_addr);
            EXPECT_EQ(sdl->sdl_family, AF_LINK);
            EXPECT_EQ(sdl->sdl_index, ifp->if_index);
            EXPECT_EQ(sdl->sdl_type, IFT_ETHER);
            EXPECT_EQ(sdl->sdl_nlen, 5);
            // The name has no terminator; the hardware address follows it directly in sdl_data.
            // The length must therefore be given when building the string.
            EXPECT_EQ(std::string(sdl->sdl_data, 5), "fake0");
            EXPECT_EQ(sdl->sdl_alen, 6);
            EXPECT_EQ(std::memcmp(CLLADDR(sdl), kOurMac.data(), 6), 0);
            // Eight fixed bytes, five of name and six of address make 19, with no padding counted.
            EXPECT_EQ(sdl->sdl_len, 8 + 5 + 6);
            auto *mask = reinterpret_cast<const struct sockaddr_dl *>(ll->ifa_netmask);
            // The mask ends after the name, at 13 bytes, so the hardware address takes no part in
            // a masked comparison.
            EXPECT_EQ(mask->sdl_len, 8 + 5);
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(static_cast<uint8_t>(mask->sdl_data[i]), 0xff);
            EXPECT_EQ(ifp->if_mtu, 1500u);
            EXPECT_EQ(ifp->if_hdrlen, 14);
            EXPECT_EQ(ifp->if_dlt, 1);
            EXPECT_EQ(ifp->if_broadcastaddr, etherbroadcastaddr);
            // The interface's link address is found by its index through ifa_ifwithnet.
            EXPECT_EQ(ifa_ifwithnet(ll->ifa_addr, nullptr), ll);
            fake_if_detach(fif);
        });
    });
}

TEST(Attach, AddressLookups)
{
    run({}, [] {
        in_stack([] {
            fake_if *a = fake_if_attach("fake0", mac_n(1));
            fake_if *b = fake_if_attach("fake1", mac_n(2));
            auto m16 = sin(255, 255, 0, 0), m24 = sin(255, 255, 255, 0);
            auto bc = sin(192, 0, 2, 255);
            struct ifaddr *a1 = add_addr(a->ifp(), sin(192, 0, 2, 1), &m24, &bc);
            // This /16 also covers b1's /24, which lets the lookups show that the longer mask
            // wins. It is added after a1, and the case without any match relies on that order when
            // it expects the last address of the family.
            struct ifaddr *a2 = add_addr(a->ifp(), sin(198, 51, 0, 1), &m16);
            struct ifaddr *b1 = add_addr(b->ifp(), sin(198, 51, 100, 1), &m24);
            struct ifaddr *b_link = b->ifp()->if_lladdr;
            ASSERT_NE(b_link, nullptr);
            auto q = [](uint8_t x, uint8_t y, uint8_t z, uint8_t w) {
                // The lookups take a pointer, so the address must outlive this call. Each call
                // overwrites the one buffer, which works because every lookup has finished with it
                // before the next q() runs.
                static std::array<uint8_t, 16> s;
                s = sin(x, y, z, w);
                return sa(s);
            };
            // The lookups run while the array is being filled, when both interfaces are still
            // active; the loop afterwards only compares stored pointers. A case that needs another
            // interface state has to come after the loop.
            struct Case {
                const char *what;
                struct ifaddr *got, *want;
            } cases[] = {
                {"own address", ifa_ifwithaddr(q(192, 0, 2, 1), nullptr), a1},
                {"broadcast address of a BROADCAST interface", ifa_ifwithaddr(q(192, 0, 2, 255), nullptr), a1},
                {"all-ones on one interface", ifa_ifwithaddr(q(255, 255, 255, 255), a->ifp()), a1},
                {"all-ones without an interface", ifa_ifwithaddr(q(255, 255, 255, 255), nullptr), nullptr},
                {"other address", ifa_ifwithaddr(q(192, 0, 2, 2), nullptr), nullptr},
                {"network: the most specific mask", ifa_ifwithnet(q(198, 51, 100, 7), nullptr), b1},
                {"network: only the /16 matches", ifa_ifwithnet(q(198, 51, 7, 7), nullptr), a2},
                {"network limited to one interface", ifa_ifwithnet(q(198, 51, 100, 7), a->ifp()), a2},
                {"no network", ifa_ifwithnet(q(203, 0, 113, 1), nullptr), nullptr},
                {"link address by its index", ifa_ifwithnet(b_link->ifa_addr, nullptr), b_link},
                {"link address, search limited to its interface", ifa_ifwithnet(b_link->ifa_addr, b->ifp()), b_link},
                {"link address, search limited to another", ifa_ifwithnet(b_link->ifa_addr, a->ifp()), nullptr},
                {"ladd falls back to the network", ifa_ifwithladdr(q(192, 0, 2, 9), nullptr), a1},
                {"not point-to-point", ifa_ifwithdstaddr(q(192, 0, 2, 255), nullptr), nullptr},
                // lo0, first on the list, has had 127.0.0.1 since start-up.
                {"first address of the family", ifa_ifwithaf(AF_INET), ifa_ifwithaddr(q(127, 0, 0, 1), nullptr)},
                {"interface address for a matching net", ifaof_ifpforaddr(q(198, 51, 9, 9), a->ifp()), a2},
                {"no match gives the last of the family", ifaof_ifpforaddr(q(203, 0, 113, 1), a->ifp()), a2},
            };
            for (const Case &c : cases)
                EXPECT_EQ(c.got, c.want) << c.what;
            // Inactive interfaces are skipped.
            if_deactivate(b->ifp());
            EXPECT_EQ(ifa_ifwithnet(q(198, 51, 100, 7), nullptr), a2);
            // The interface is still attached here, but a lookup by name no longer returns it.
            EXPECT_EQ(ifunit("fake1"), nullptr);
            fake_if_detach(a);
            fake_if_detach(b);
        });
    });
}

// A driver ioctl that fails the second time it is called.
int failing_second(struct ifnet *ifp, unsigned long cmd, void *data)
{
    // Kept for the life of the process and not per interface, so the planned failure is available
    // to one sequence only. A second test using this handler in the same process would not see its
    // second call fail.
    static int calls;
    auto *fif = static_cast<fake_if *>(ifp->if_softc);
    // Recorded before the result is decided, so a failed request counts in ioctls too.
    fif->ioctls.push_back(cmd);
    (void)data;
    return ++calls == 2 ? EIO : 0;
}

// Walks the user count through 0, 1, 2, 1 and a refused step to 0. Only the first and the last of
// these steps change the mode, so they are the driver's two calls, and the second one is made to
// fail.
TEST(Attach, PromiscuousUsersAreCountedAndAFailedDriverRestoresTheState)
{
    run({}, [] {
        in_stack([] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            // Installed after the attach, so that nothing the attach may request uses up one of
            // the handler's counted calls.
            ifp->if_ioctl = failing_second;
            EXPECT_EQ(ifpromisc(ifp, 1), 0);
            EXPECT_EQ(ifpromisc(ifp, 1), 0);
            EXPECT_EQ(ifp->if_pcount, 2);
            EXPECT_TRUE(ifp->if_flags & IFF_PROMISC);
            EXPECT_EQ(fif->ioctls.size(), 1u) << "only the step from 0 to 1 reaches the driver";
            EXPECT_EQ(ifpromisc(ifp, 0), 0);
            EXPECT_TRUE(ifp->if_flags & IFF_PROMISC) << "one user left";
            EXPECT_EQ(ifpromisc(ifp, 0), EIO) << "the driver fails the step to 0";
            // The refused step must put back both count and flag. With the count left at 0 and the
            // flag set, the remaining user could no longer be released properly.
            EXPECT_EQ(ifp->if_pcount, 1);
            EXPECT_TRUE(ifp->if_flags & IFF_PROMISC) << "restored";
            EXPECT_EQ(fif->ioctls.size(), 2u);
            // Taken out before the detach, so that a request made on the way down does not reach
            // the counting handler.
            ifp->if_ioctl = if_nullioctl;
            fake_if_detach(fif);
        });
    });
}

// Takes one change along three ways: applied directly in the stack context, queued from receive
// work, and queued for an interface that is gone before the queue is drained. The last one matters
// because indexes are reused.
TEST(Attach, LinkStateChangesFromAnyThreadAreAppliedOnceAndNeverToANewcomer)
{
    run({"-t", "2"}, [] {
        fake_if *fif = nullptr;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            EXPECT_EQ(fif->ifp()->if_link_state, LINK_STATE_UNKNOWN);
            if_link_state_change(fif->ifp(), LINK_STATE_UP);
            EXPECT_EQ(fif->ifp()->if_link_state, LINK_STATE_UP) << "applied at once in the stack context";
        });
        // From a driver's receive work (never counted as the stack context): deferred through
        // the queue and applied by the stack.
        korvan_test::fake_source *src = nullptr;
        in_stack([&] {
            // The source has no frame to deliver; it serves only to run the function set below on
            // a receive thread.
            src = korvan_test::fake_if_add_source(fif, Bytes{}, 0);
            src->work = [](fake_if *f) { if_link_state_change(f->ifp(), LINK_STATE_DOWN); };
        });
        // Kicked from the test's own thread, outside any callback, so the stack is free to take
        // the queued change.
        src->kick();
        EXPECT_TRUE(eventually([&] {
            int s = 0;
            // The state is read in the stack context, and each poll is a new callback, which
            // leaves the stack room to drain its queue in between.
            in_stack([&] { s = fif->ifp()->if_link_state; });
            return s == LINK_STATE_DOWN;
        }));
        // The source's work uses the interface, so it has to be gone before the detach in the next
        // callback.
        in_stack([&] { korvan_test::fake_if_remove_source(src); });
        in_stack([&] {
            // A change queued while running receive work (not counted as the stack context)
            // for an interface that then goes, while the next attach takes its index.
            struct work_thread *wtp = wtp_self();
            unsigned idx = fif->ifp()->if_index;
            // With this cleared, the thread does not count as the stack context and the change is
            // queued instead of applied. It is set back right after the call, because the rest of
            // the callback needs stack context again.
            wtp->intr_ready = 0;
            if_link_state_change(fif->ifp(), LINK_STATE_UP);
            wtp->intr_ready = 1;
            // The whole sequence stays in one callback, so the queue cannot be drained between
            // queuing the change and detaching the interface.
            EXPECT_EQ(linkstate_intrq.len, 1);
            fake_if_detach(fif);
            EXPECT_EQ(linkstate_intrq.len, 0) << "dropped with its interface";
            fif = fake_if_attach("fake1", kOurMac);
            // The newcomer must really have the old index; otherwise the check in the next
            // callback would prove nothing.
            EXPECT_EQ(fif->ifp()->if_index, idx);
        });
        // A separate callback, so that anything still queued could have been processed before the
        // state is read.
        in_stack([&] {
            EXPECT_EQ(fif->ifp()->if_link_state, LINK_STATE_UNKNOWN) << "the old interface's change never arrives";
            fake_if_detach(fif);
        });
    });
}

// Atomic because the stack raises it while the test's thread polls it.
std::atomic<int> watchdog_calls;
void count_watchdog(struct ifnet *) { watchdog_calls++; }

TEST(Attach, TheWatchdogFiresWhenItsTimerRunsOut)
{
    run({}, [] {
        fake_if *fif = nullptr;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            fif->ifp()->if_watchdog = count_watchdog;
            // The timer counts seconds, so two ticks must pass before the single expected call;
            // the ten-second limit below leaves room for a slow machine.
            fif->ifp()->if_timer = 2;
        });
        EXPECT_TRUE(eventually([] { return watchdog_calls.load() == 1; }, 10));
        // Longer than one tick of a one-second timer, so a watchdog that was still armed would
        // have fired again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        EXPECT_EQ(watchdog_calls.load(), 1) << "a timer that ran out stays off";
        in_stack([&] {
            EXPECT_EQ(fif->ifp()->if_timer, 0);
            fake_if_detach(fif);
        });
    });
}

TEST(Attach, DetachDropsQueuedInputAndRemovesAddressesNoProtocolPurges)
{
    run({}, [] {
        in_stack([] {
            // In place before the detach, since the warning is looked for in what was logged
            // during its lifetime.
            korvan_test::LogCapture log;
            fake_if *keep = fake_if_attach("fake0", mac_n(1));
            fake_if *gone = fake_if_attach("fake1", kOurMac);
            auto m24 = sin(255, 255, 255, 0);
            add_addr(gone->ifp(), sin(192, 0, 2, 1), &m24);
            // The queue is shared by all interfaces, so the checks work with differences from
            // these values and not with absolute numbers.
            int before_len = ipintrq.len, before_drops = ipintrq.drops;
            // Queued now, drained only after this callback: the stack context is ours.
            for (int i = 0; i < 3; i++)
                gone->inject(ipv4_frame());
            // Addressed to this interface's own MAC, because ipv4_frame() is made for kOurMac,
            // which the other interface has.
            Bytes to_keep = frame(mac_n(1), kPeerMac, ETHERTYPE_IP, 40);
            keep->inject(to_keep);
            EXPECT_EQ(ipintrq.len, before_len + 4);
            // Kept only to be compared with the queued packets' receive interface; it must not be
            // followed after the detach.
            struct ifnet *gone_ifp = gone->ifp();
            fake_if_detach(gone);
            // Of the four frames, three came from the detached interface and count as drops; the
            // one from the other interface stays queued.
            EXPECT_EQ(ipintrq.len, before_len + 1);
            EXPECT_EQ(ipintrq.drops, before_drops + 3);
            for (struct mbuf *m = ipintrq.head; m != nullptr; m = m->m_nextpkt)
                EXPECT_NE(m->m_pkthdr.rcvif, gone_ifp);
            // No protocol of family 2 exists yet: the address went with the warning.
            EXPECT_TRUE(log.contains("if_detach: WARNING: AF 2 not purged"));
            fake_if_detach(keep);
        });
    });
}

// A family whose protocol is asked to purge an interface's addresses and leaves them: detach
// still ends, removing the address itself with the warning.
int purge_calls;
// Reports success without removing anything, so detach cannot rely on the return value and must
// look at whether the address is still there.
int ignoring_usrreq(struct socket *, int req, struct mbuf *, struct mbuf *, struct mbuf *, struct lwp *)
{
    if (req == PRU_PURGEIF)
        purge_calls++;
    return 0;
}
// Static storage, because domain_attach is given pointers to these, which must stay valid beyond
// the callback.
struct protosw stubborn_protosw[1];
struct domain stubborn_domain;

TEST(Attach, DetachEndsWhenAProtocolLeavesItsAddress)
{
    run({}, [] {
        in_stack([] {
            stubborn_protosw[0].pr_type = SOCK_DGRAM;
            stubborn_protosw[0].pr_domain = &stubborn_domain;
            stubborn_protosw[0].pr_usrreq = ignoring_usrreq;
            stubborn_domain.dom_family = AF_APPLETALK;
            stubborn_domain.dom_name = "stubborn";
            stubborn_domain.dom_protosw = stubborn_protosw;
            // Points one past the last entry, the usual end marker for a walk over the protocol
            // table; here the table has one entry.
            stubborn_domain.dom_protoswNPROTOSW = stubborn_protosw + 1;
            domain_attach(&stubborn_domain);
            korvan_test::LogCapture log;
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            // The first byte is the length of the socket address and the second its family. Both
            // happen to be 16, and the warning below prints the family.
            std::array<uint8_t, 16> at = {16, AF_APPLETALK, 1, 2, 3};
            // The same address is added twice as two separate records. Detach must therefore ask
            // and warn twice, and a loop that kept retrying the first record would never end.
            add_addr(fif->ifp(), at, nullptr);
            add_addr(fif->ifp(), at, nullptr);
            fake_if_detach(fif);
            EXPECT_EQ(purge_calls, 2) << "asked once for each address it left";
            EXPECT_EQ(log.count("if_detach: WARNING: AF 16 not purged"), 2);
        });
    });
}

// Frames arrive on two receive threads (two interfaces, each with its own receive work) while
// one of the interfaces goes: its source is removed first (as a driver's detach does), then
// the interface; the other goes on.
TEST(Attach, DetachWhileTwoReceiveThreadsDeliver)
{
    run({"-t", "3"}, [] {
        fake_if *fif[2] = {};
        korvan_test::fake_source *src[2] = {};
        in_stack([&] {
            for (int i = 0; i < 2; i++) {
                fif[i] = fake_if_attach("fake" + std::to_string(i), kOurMac);
                src[i] = korvan_test::fake_if_add_source(fif[i], ipv4_frame(), 8);
            }
        });
        // Checked before the kicker thread starts: leaving the function early with a joinable
        // thread would end the process.
        ASSERT_NE(src[0], nullptr);
        ASSERT_NE(src[1], nullptr);
        std::atomic<bool> stop{false}, kicker_done{false}, first_gone{false};
        std::thread kicker([&] {
            while (!stop.load()) {
                if (!first_gone.load())
                    src[0]->kick();
                src[1]->kick();
                std::this_thread::yield();
            }
            kicker_done = true;
        });
        // Waits until both sources have run more than 20 times, so that the detach meets real
        // traffic. The counter is a plain field written by the receive threads, hence the atomic
        // read; relaxed order is enough, as only its progress matters.
        EXPECT_TRUE(eventually([&] {
            return __atomic_load_n(&src[0]->runs, __ATOMIC_RELAXED) > 20 &&
                   __atomic_load_n(&src[1]->runs, __ATOMIC_RELAXED) > 20;
        }));
        in_stack([&] {
            // The last kicks of the first may still be on the receive queues: the removal
            // takes them off; the second interface's frames keep coming.
            first_gone = true;
            // Saved for the comparison below; once the interface is detached, only the pointer's
            // value may be used.
            struct ifnet *ifp = fif[0]->ifp();
            korvan_test::fake_if_remove_source(src[0]);
            fake_if_detach(fif[0]);
            {
                // The other interface's receive thread appends meanwhile: look under its lock.
                ex_section g(&stk_ctl.pkt_ex, wtp_self());
                for (struct mbuf *m = ipintrq.head; m != nullptr; m = m->m_nextpkt)
                    EXPECT_NE(m->m_pkthdr.rcvif, ifp);
            }
            EXPECT_EQ(ifunit("fake0"), nullptr);
        });
        // Taken after the detach, so the 20 further runs show that the remaining interface is
        // still served and not just that it ran earlier.
        uint64_t before = __atomic_load_n(&src[1]->runs, __ATOMIC_RELAXED);
        EXPECT_TRUE(eventually([&] { return __atomic_load_n(&src[1]->runs, __ATOMIC_RELAXED) > before + 20; }));
        // The kicker still uses the second source, so it must be stopped and joined before that
        // source is removed.
        stop = true;
        kicker.join();
        in_stack([&] {
            korvan_test::fake_if_remove_source(src[1]);
            fake_if_detach(fif[1]);
            // The stack still works: a new interface attaches and takes frames.
            fake_if *again = fake_if_attach("fake2", kOurMac);
            // Both sources are gone and the callback holds the stack context, so one injected
            // frame must lengthen the queue by exactly one.
            int n = ipintrq.len;
            again->inject(ipv4_frame());
            EXPECT_EQ(ipintrq.len, n + 1);
            fake_if_detach(again);
        });
    });
}

}  // namespace

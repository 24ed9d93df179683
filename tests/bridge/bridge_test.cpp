// A bridge in a running stack with fake members: the forwarding pattern as a table of frames
// (flooding, learning, one port for known unicast, local delivery on any member, own-source
// drops, BPDUs never forwarded, filters); the table (limit, moving and busy stations, static
// entries, aging, trimming, a learn request outliving its member); the control table's checks;
// and bridge output from the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "bridge_env.h"
#include "sys/kern/copy.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/pfil.h"

using namespace bridge_test;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

const Mac kA = mac(0xa1, 0x06), kB = mac(0xb1, 0x06), kC = mac(0xc1, 0x06), kA2 = mac(0xa2, 0x06);
// The three fake members are attached with these addresses, so the bridge has to treat them as its
// own: a frame to kM2 is delivered locally, and one from kM1 arriving on another port is dropped.
// The kA to kC addresses stand for stations outside.
const Mac kM0 = mac(0x10), kM1 = mac(0x11), kM2 = mac(0x12);
const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The low bit of the first byte is set, which marks a group address, so the bridge has to flood
// this frame as it does a broadcast.
const Mac kMcast = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
const Mac kGroup = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// What a test works on: the members by index, so f[1] is "fake1", and the bridge they joined. The
// struct owns neither by destructor; teardown_three releases them.
struct three {
    fake_if *f[3];
    struct bridge_softc *sc;
};

// Attaches the members, makes the bridge and joins them in one stack job, so no other stack work
// sees a half-built setup. The result is heap allocated, and teardown_three must get it back.
three *setup_three()
{
    auto *t = new three;
    in_stack([&] {
        t->f[0] = fake_if_attach("fake0", kM0);
        t->f[1] = fake_if_attach("fake1", kM1);
        t->f[2] = fake_if_attach("fake2", kM2);
        t->sc = make_bridge();
        for (auto *f : t->f)
            EXPECT_EQ(add(t->sc, f->ifp()->if_xname), 0);
    });
    return t;
}

// The bridge goes first, which releases its members, and then the interfaces are detached. It
// detaches whatever f[] holds at that time, so a test that replaces a member must store the new
// pointer there.
void teardown_three(three *t)
{
    in_stack([&] {
        destroy_bridge();
        for (auto *f : t->f)
            fake_if_detach(f);
    });
    delete t;
}

// Which members sent a frame equal to `f` (taking every member's sent frames).
std::set<int> senders(three *t, const Bytes &f)
{
    // A set tells which members sent the frame, not how often. Sent frames that differ from `f`
    // are taken and thrown away as well, so a second call for another frame would find nothing.
    std::set<int> out;
    for (int i = 0; i < 3; i++)
        for (const Bytes &s : t->f[i]->take_sent())
            if (s == f)
                out.insert(i);
    return out;
}

// The rows run in order against one bridge and build on each other's table entries. The frame to
// kC in the second last group comes from the port kC was just learned on, so it must go nowhere;
// with no entry for kC it would flood to fake1.
TEST(BridgeForwarding, FramesGoWhereTheTableSays)
{
    run({}, [] {
        three *t = setup_three();
        local_log local;
        in_stack([&] {
            // Learning alone leaves out discover, so unknown unicast passes fake2 by while
            // broadcast and multicast still reach it. This is why the flood of kB's frame expects
            // {1} and not {1, 2}.
            EXPECT_EQ(set_flags(t->sc, "fake2", IFBIF_LEARNING), 0) << "fake2 without discover";
            for (auto *f : t->f)
                local.watch(f);
        });
        struct row {
            const char *what;
            // Index of the member that receives the frame.
            int on;
            Bytes frame;
            std::set<int> out;          // members that must send it, none else
            const char *local;          // member a local delivery names, or null for none
            Mac learn;                  // source to wait for behind `on` (zero: none)
        } rows[] = {
            {"broadcast floods everywhere else", 0, frame(kBcast, kA, ETHERTYPE_ARP), {1, 2}, "fake0", kA},
            {"unknown unicast floods to discover ports", 0, frame(kB, kA, ETHERTYPE_IP), {1}, nullptr, {}},
            {"learned unicast goes to one port", 1, frame(kA, kB, ETHERTYPE_IP), {0}, nullptr, kB},
            {"the reply too", 0, frame(kB, kA, ETHERTYPE_IP), {1}, nullptr, {}},
            {"multicast floods everywhere else", 1, frame(kMcast, kB, ETHERTYPE_IP), {0, 2}, "fake1", {}},
            {"an unknown type is bridged", 0, frame(kB, kA, 0x88b5), {1}, nullptr, {}},
            {"a BPDU is never forwarded", 0, config_bpdu(kA, 1, 0, 1, 0x8001, 0, 5120, 512, 3840), {}, nullptr, {}},
            {"a member's address is delivered locally on that member", 0, frame(kM2, kA, ETHERTYPE_IP), {}, "fake2", {}},
            {"our own source on another port is dropped", 0, frame(kB, kM1, ETHERTYPE_IP), {}, nullptr, {}},
            {"a station behind the receiving port stays there", 0, frame(kA2, kC, ETHERTYPE_IP), {1}, nullptr, kC},
            {"... and its neighbour's frame to it is not sent back", 0, frame(kC, kA2, ETHERTYPE_IP), {}, nullptr, {}},
            {"oversize frames stop before the bridge", 0, frame(kB, kA, ETHERTYPE_IP, 1501), {}, nullptr, {}},
        };
        for (const row &r : rows) {
            // Forwarding is done when the stack job returns, so the sent frames are read without
            // waiting. Learning is served later and has its own wait below.
            in_stack([&] { t->f[r.on]->inject(r.frame); });
            EXPECT_EQ(senders(t, r.frame), r.out) << r.what;
            // Taken for every row, also where no delivery is expected, so that a stray one is
            // blamed on its own row and not on the next.
            auto got = local.take();
            if (r.local == nullptr) {
                EXPECT_TRUE(got.empty()) << r.what << ": delivered locally on " << (got.empty() ? "" : got[0].first);
            } else {
                // An assertion and not an expectation, because got[0] is read next.
                ASSERT_EQ(got.size(), 1u) << r.what;
                EXPECT_EQ(got[0].first, r.local) << r.what;
            }
            // A zero address means there is nothing to wait for. Where a source is given, the next
            // rows may depend on its entry, so the loop must not run on before it is in the table.
            if (r.learn != Mac{}) {
                EXPECT_TRUE(learned(r.learn, t->f[r.on]->ifp()->if_xname)) << r.what;
            }
        }
        // The log is unhooked while the interfaces still exist; teardown detaches them.
        in_stack([&] {
            for (auto *f : t->f)
                local.unwatch(f);
        });
        teardown_three(t);
    });
}

// A filter on the bridge sees forwarded frames in both directions and may take them.
int drop_type_88b6(void *, struct mbuf **mp, struct ifnet *, int)
{
    // Copied out because the Ethernet header need not be contiguous in the mbuf chain. Bytes 12
    // and 13 hold the type in network order.
    uint8_t h[14];
    m_copydata(*mp, 0, 14, h);
    if (h[12] == 0x88 && h[13] == 0xb6) {
        // A hook that takes a packet frees it and clears the caller's pointer, so that the caller
        // neither forwards nor frees it again.
        m_freem(*mp);
        *mp = nullptr;
    }
    // Zero in both cases: the null mbuf, not an error code, says that the frame was taken.
    return 0;
}

TEST(BridgeForwarding, FiltersOnTheBridgeSeeForwardedFrames)
{
    run({}, [] {
        three *t = setup_three();
        // Hooked on the bridge interface's own filter list, not on a member's, so it sees the
        // frames the bridge forwards.
        in_stack([&] { EXPECT_EQ(pfil_add_hook(drop_type_88b6, nullptr, PFIL_IN, &t->sc->sc_if.if_pfil), 0); });
        // The two frames differ in nothing but the type. The second shows that forwarding still
        // works while the filter drops the first.
        Bytes taken = frame(kBcast, kA, 0x88b6), passed = frame(kBcast, kA, 0x88b5);
        // Which members sent each of the two frames.
        auto outcome = [&] {
            // Both frames are sorted in one pass, since take_sent empties the member's list;
            // calling senders() twice would lose the second frame.
            std::set<int> t_out, p_out;
            for (int i = 0; i < 3; i++)
                for (const Bytes &s : t->f[i]->take_sent()) {
                    if (s == taken)
                        t_out.insert(i);
                    if (s == passed)
                        p_out.insert(i);
                }
            return std::make_pair(t_out, p_out);
        };
        in_stack([&] {
            t->f[0]->inject(taken);
            t->f[0]->inject(passed);
        });
        EXPECT_EQ(outcome(), std::make_pair(std::set<int>{}, std::set<int>{1, 2})) << "inbound filter";
        in_stack([&] {
            // The inbound hook goes before the outbound one is added, so the second result is owed
            // to the outbound direction alone.
            EXPECT_EQ(pfil_remove_hook(drop_type_88b6, nullptr, PFIL_IN, &t->sc->sc_if.if_pfil), 0);
            EXPECT_EQ(pfil_add_hook(drop_type_88b6, nullptr, PFIL_OUT, &t->sc->sc_if.if_pfil), 0);
            t->f[0]->inject(taken);
            t->f[0]->inject(passed);
        });
        EXPECT_EQ(outcome(), std::make_pair(std::set<int>{}, std::set<int>{1, 2})) << "outbound filter";
        // Removed while the bridge still exists, because the filter list is part of its softc.
        in_stack([&] { pfil_remove_hook(drop_type_88b6, nullptr, PFIL_OUT, &t->sc->sc_if.if_pfil); });
        teardown_three(t);
    });
}

TEST(BridgeForwarding, OutputFromTheStackFloodsOrUsesTheTable)
{
    run({}, [] {
        three *t = setup_three();
        in_stack([&] { t->f[1]->inject(frame(kBcast, kB, ETHERTYPE_ARP)); });
        // Drops the flooded copies of the broadcast above, so that the counts below start from
        // zero.
        for (auto *f : t->f)
            f->take_sent();
        ASSERT_TRUE(learned(kB, "fake1"));
        // Sends one frame from the stack through member `on`, the way a protocol would, with a
        // ready link header given in the socket address.
        auto send = [&](int on, const Mac &dst) {
            // 46 bytes are the smallest Ethernet payload: with the 14 byte header they make a 60
            // byte frame.
            Bytes payload(46, 0x5a);
            in_stack([&] {
                // M_DONTWAIT may return null. The assertion leaves just the inner job.
                struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
                ASSERT_NE(m, nullptr);
                std::memcpy(mtod(m, uint8_t *), payload.data(), payload.size());
                m->m_len = m->m_pkthdr.len = static_cast<int>(payload.size());
                // An AF_UNSPEC address carries the Ethernet header in its data: length and family
                // in bytes 0 and 1, destination in 2 to 7, source in 8 to 13, type in 14 and 15.
                uint8_t sa[16] = {16, AF_UNSPEC};
                std::memcpy(sa + 2, dst.data(), 6);
                std::memcpy(sa + 2 + 6, kM0.data(), 6);
                // Byte 15 stays zero from the initializer, so the type reads 0x0800, IPv4.
                sa[14] = 0x08;
                // ether_output takes over the mbuf, so it is not freed here.
                EXPECT_EQ(ether_output(t->f[on]->ifp(), m, reinterpret_cast<struct sockaddr *>(sa), nullptr), 0);
            });
        };
        // Frames sent per member in index order. Taking them empties the lists, so each call
        // counts what was sent since the one before.
        auto count_sent = [&] {
            std::vector<size_t> n;
            for (auto *f : t->f)
                n.push_back(f->take_sent().size());
            return n;
        };
        // Handed to fake0, yet expected on fake1, where kB was learned: the bridge and not the
        // chosen member picks the port.
        send(0, kB);
        EXPECT_EQ(count_sent(), (std::vector<size_t>{0, 1, 0})) << "a known station: its port only";
        send(0, kBcast);
        EXPECT_EQ(count_sent(), (std::vector<size_t>{1, 1, 1})) << "broadcast: every member, ours too";
        send(2, kC);
        EXPECT_EQ(count_sent(), (std::vector<size_t>{1, 1, 1})) << "unknown: flooded";
        in_stack([&] { bridge_stop(&t->sc->sc_if, 1); });
        // kB was learned behind fake1, but with the bridge stopped the frame must leave through
        // fake2, the member it was given to.
        send(2, kB);
        EXPECT_EQ(count_sent(), (std::vector<size_t>{0, 0, 1})) << "a stopped bridge: the member itself";
        teardown_three(t);
    });
}

// One long scenario on a single table. The parts share entries: kA ends up behind fake1, kC is
// static on fake2, and the aging part relies on both, so a part can't be moved or dropped alone.
TEST(BridgeTable, LimitMovesStaticEntriesAgingAndTrimming)
{
    run({}, [] {
        three *t = setup_three();
        // 200 sources: learning stops at the limit, and a static entry is refused there.
        in_stack([&] {
            for (int i = 0; i < 200; i++)
                t->f[0]->inject(frame(kBcast, mac(static_cast<uint8_t>(i), 0x0a), ETHERTYPE_IP));
        });
        // Learn requests are served after the frames are forwarded, so the count is polled until
        // it reaches the limit of 100.
        EXPECT_TRUE(eventually([&] {
            uint32_t n = 0;
            in_stack([&] { n = t->sc->sc_brtcnt; });
            return n == 100;
        }));
        in_stack([&] {
            // Checked again in a later job, so that a count that merely passed through 100 on its
            // way up has another chance to show.
            EXPECT_EQ(t->sc->sc_brtcnt, 100u);
            // The limit holds for static entries too when the table is full: the request is
            // refused and no learned entry makes way.
            EXPECT_EQ(static_addr(t->sc, "fake1", kC), ENOSPC);
            // All entries here are learned ones, so this flush must empty the table. Mode 1, used
            // further down, takes static entries as well.
            bridge_rtflush(t->sc, 0);
            EXPECT_EQ(t->sc->sc_brtcnt, 0u);
        });
        // A station that moves is found behind its new port at once, and traffic follows it.
        in_stack([&] { t->f[0]->inject(frame(kBcast, kA, ETHERTYPE_ARP)); });
        ASSERT_TRUE(learned(kA, "fake0"));
        in_stack([&] { t->f[1]->inject(frame(kBcast, kA, ETHERTYPE_ARP)); });
        EXPECT_TRUE(learned(kA, "fake1")) << "a moved station keeps its old port";
        for (auto *f : t->f)
            f->take_sent();
        Bytes to_a = frame(kA, kB, ETHERTYPE_IP);
        // Sent from fake2, so a stale entry would send it to fake0 and a missing one to both; just
        // fake1 proves the move.
        in_stack([&] { t->f[2]->inject(to_a); });
        EXPECT_EQ(senders(t, to_a), std::set<int>{1});
        // A station heard late in its entry's life lives on.
        int32_t before = 0;
        in_stack([&] {
            struct bridge_rtnode *brt = entry(t->sc, kA);
            ASSERT_NE(brt, nullptr);
            // Brings the expiry close and sends a frame in the same job, so aging cannot remove
            // the entry in between.
            brt->brt_expire = static_cast<int32_t>(mono_time.tv_sec) + 10;
            before = brt->brt_expire;
            t->f[1]->inject(frame(kBcast, kA, ETHERTYPE_ARP));
        });
        EXPECT_TRUE(eventually([&] {
            int32_t now_exp = 0;
            in_stack([&] { now_exp = entry(t->sc, kA)->brt_expire; });
            // If the clock stood at 500, `before` is 510 and the refreshed expiry has to pass
            // 1510. A small bump would not do; the entry must get a full lifetime again.
            return now_exp > before + 1000;
        })) << "a busy station's entry was not refreshed";
        // A static entry is not moved by learning.
        in_stack([&] {
            EXPECT_EQ(static_addr(t->sc, "fake2", kC), 0);
            // Expiry 0 marks an entry that never ages, so it must not be read as a time long past.
            EXPECT_EQ(entry(t->sc, kC)->brt_expire, 0);
            t->f[0]->inject(frame(kBcast, kC, ETHERTYPE_ARP));
            // This frame is a marker. It follows kC's, so once kB is learned the request for kC
            // has been handled too, and where(kC) can be checked without a wait.
            t->f[0]->inject(frame(kBcast, kB, ETHERTYPE_ARP));
        });
        ASSERT_TRUE(learned(kB, "fake0"));
        EXPECT_EQ(where(kC), "fake2");
        // An entry past its expiry that aging has not reached yet lists 0 seconds left (the
        // difference would wrap to a huge count).
        in_stack([&] {
            bridge_rtflush(t->sc, 1);
            // Enters kB directly instead of through a frame, so the entry exists at once within
            // this job.
            ASSERT_EQ(bridge_rtupdate(t->sc, kB.data(), t->f[0]->ifp(), 0, 0), 0);
            entry(t->sc, kB)->brt_expire = static_cast<int32_t>(mono_time.tv_sec) - 30;
            // Room for the request header and exactly one record, which is enough because the full
            // flush left kB alone in the table.
            uint8_t buf[sizeof(struct bridge_list_req) + sizeof(struct bridge_addr_req)] = {};
            auto *req = reinterpret_cast<struct bridge_list_req *>(buf);
            // Goes in as the room for records and comes back as the bytes written.
            req->ifbic_len = sizeof(struct bridge_addr_req);
            curlwp->l_segflg |= LCOPY_PLAIN;   // the entry is written straight behind the request
            ASSERT_EQ(control(t->sc, BRCMD_RTS, sizeof *req, buf, true), 0);
            ASSERT_EQ(req->ifbic_len, sizeof(struct bridge_addr_req));
            struct bridge_addr_req a;
            // Copied out because the bytes behind the header need not be aligned for the struct.
            std::memcpy(&a, buf + sizeof *req, sizeof a);
            EXPECT_EQ(std::memcmp(a.ifba_dst, kB.data(), 6), 0);
            EXPECT_STREQ(a.ifba_ifsname, "fake0");
            // Without the clamp, 30 seconds past would show as 2^32 - 30, or 4294967266.
            EXPECT_EQ(a.ifba_expire, 0u);
            // The flush took the others: back as they were for the aging below.
            EXPECT_EQ(static_addr(t->sc, "fake2", kC), 0);
            EXPECT_EQ(bridge_rtupdate(t->sc, kA.data(), t->f[1]->ifp(), 0, 0), 0);
        });
        // Aging: expired dynamic entries go, static ones stay.
        in_stack([&] {
            // An expiry equal to the present second already counts as expired. Aging is called
            // directly, so the test does not wait for a timer.
            entry(t->sc, kB)->brt_expire = static_cast<int32_t>(mono_time.tv_sec);
            bridge_rtage(t->sc);
            EXPECT_EQ(entry(t->sc, kB), nullptr);
            EXPECT_NE(entry(t->sc, kC), nullptr);
            EXPECT_NE(entry(t->sc, kA), nullptr);
        });
        // Trimming: expired entries first, then the newest dynamic ones; static ones stay even
        // above the limit.
        in_stack([&] {
            // The full flush also removes the static kC, so the count starts at zero: two static
            // and ten dynamic entries make 12.
            bridge_rtflush(t->sc, 1);
            EXPECT_EQ(static_addr(t->sc, "fake2", kC), 0);
            EXPECT_EQ(static_addr(t->sc, "fake2", kA), 0);
            for (uint8_t i = 0; i < 10; i++)
                EXPECT_EQ(bridge_rtupdate(t->sc, mac(i, 0x0e).data(), t->f[0]->ifp(), 0, 0), 0);
            entry(t->sc, mac(1, 0x0e))->brt_expire = static_cast<int32_t>(mono_time.tv_sec) - 5;
            // From 12 down to 6: the expired entry 1 goes, leaving 11, then the five newest, 9
            // down to 5. Entries 0, 2, 3 and 4 stay with the two static ones.
            EXPECT_EQ(param(t->sc, BRCMD_SCACHE, 6), 0);
            EXPECT_EQ(t->sc->sc_brtcnt, 6u);
            EXPECT_EQ(entry(t->sc, mac(1, 0x0e)), nullptr) << "the expired one went first";
            for (uint8_t i : {0, 2, 3, 4})
                EXPECT_NE(entry(t->sc, mac(i, 0x0e)), nullptr) << "oldest dynamic entry " << int(i) << " stays";
            EXPECT_EQ(entry(t->sc, mac(9, 0x0e)), nullptr) << "the newest goes";
            // A limit below the number of static entries is accepted. The last four dynamic
            // entries go and the count stays at 2.
            EXPECT_EQ(param(t->sc, BRCMD_SCACHE, 1), 0);
            EXPECT_EQ(t->sc->sc_brtcnt, 2u) << "both static entries above the limit";
        });
        teardown_three(t);
    });
}

// Learning is put off to a later stack job, so a request can outlive the membership it was made
// under. It must be checked against the members when it is served.
TEST(BridgeTable, LearnRequestForAMemberThatLeftCreatesNothing)
{
    run({}, [] {
        three *t = setup_three();
        in_stack([&] {
            // The request is queued, and the member leaves before the stack serves it.
            t->f[1]->inject(frame(kBcast, kB, ETHERTYPE_ARP));
            // Deleted in the same job as the frame, which keeps the stack from serving the request
            // first.
            EXPECT_EQ(del(t->sc, "fake1"), 0);
        });
        // A later learn request on another member serves as the marker: when kA is in the table,
        // kB's request has been served as well and its absence means something.
        in_stack([&] { t->f[0]->inject(frame(kBcast, kA, ETHERTYPE_ARP)); });
        ASSERT_TRUE(learned(kA, "fake0"));
        EXPECT_EQ(where(kB), "") << "an entry behind a non-member";
        in_stack([&] {
            EXPECT_EQ(t->f[1]->ifp()->if_bridge, nullptr);
            // Joining raised the promiscuous count and leaving must lower it again, or the
            // interface would stay promiscuous.
            EXPECT_EQ(t->f[1]->ifp()->if_pcount, 0) << "promiscuous mode off again";
            // The interface must be able to join again after leaving, and teardown gets its usual
            // three members.
            EXPECT_EQ(add(t->sc, "fake1"), 0);
        });
        teardown_three(t);
    });
}

// Everything runs in one stack job. The first table passes raw command, length and direction, and
// the later parts reuse `p`, `l` and the second bridge set up on the way.
TEST(BridgeControl, RequestsAreCheckedBeforeTheyRun)
{
    run({}, [] {
        three *t = setup_three();
        in_stack([&] {
            struct bridge_softc *sc = t->sc;
            auto r = member_req("fake0");
            struct bridge_param p = {};
            // A zero length asks how much room the list needs.
            struct bridge_list_req l = {0, 0};
            struct row {
                const char *what;
                uint32_t cmd, len;
                void *arg;
                // Direction of the request: true for a get, false for a set. It must match the
                // command, whatever the other fields say.
                bool get;
                int err;
            } rows[] = {
                {"index 23", BRCMD_COUNT, 24, &r, false, EINVAL},
                {"a get with the set code", BRCMD_GIFFLAGS, 24, &r, false, EINVAL},
                {"a set with the get code", BRCMD_ADD, 24, &r, true, EINVAL},
                {"a wrong length", BRCMD_ADD, 23, &r, false, EINVAL},
                {"a length past the header", BRCMD_GCACHE, 32, &p, true, EINVAL},
                {"an existing member", BRCMD_ADD, 24, &r, false, EEXIST},
                {"cache size read", BRCMD_GCACHE, 4, &p, true, 0},
                {"member list size", BRCMD_GIFS, 8, &l, true, 0},
            };
            for (const row &x : rows)
                EXPECT_EQ(control(sc, x.cmd, x.len, x.arg, x.get), x.err) << x.what;
            // Filled in by the "cache size read" row; 100 is the default limit that the table test
            // also meets.
            EXPECT_EQ(p.ifbrp_csize, 100u);
            // Three members at 24 bytes each, 72 in all. The address list below answers
            // differently: with no room it reports 0, not the size needed.
            EXPECT_EQ(l.ifbic_len, 3u * 24u) << "the size the member list needs";
            struct bridge_list_req rl = {0, 0};
            EXPECT_EQ(ctl(sc, BRCMD_RTS, &rl, true), 0);
            EXPECT_EQ(rl.ifbic_len, 0u) << "an address list with no room writes nothing";
            // Values.
            for (uint32_t cmd : {BRCMD_SHT, BRCMD_SFD, BRCMD_SMA})
                EXPECT_EQ(seconds(sc, cmd, 0), EINVAL) << "0 s for command " << cmd;
            EXPECT_EQ(param(sc, BRCMD_STO, 0x40000000u), EINVAL) << "a lifetime that makes expiry negative";
            // An accepted value is read back below, which shows that it was stored and not merely
            // let through.
            EXPECT_EQ(param(sc, BRCMD_STO, 600), 0);
            EXPECT_EQ(ctl(sc, BRCMD_GTO, &p, true), 0);
            EXPECT_EQ(p.ifbrp_ctime, 600u);
            EXPECT_EQ(seconds(sc, BRCMD_SFD, 4), 0);
            EXPECT_EQ(ctl(sc, BRCMD_GFD, &p, true), 0);
            EXPECT_EQ(p.ifbrp_seconds, 4u);
            // Members.
            EXPECT_EQ(add(sc, "nothere0"), ENOENT);
            EXPECT_EQ(add(sc, "lo0"), EINVAL) << "not Ethernet (nor of the bridge's MTU)";
            EXPECT_EQ(del(sc, "nothere0"), ENOENT);
            struct bridge_addr_req a = {};
            std::memcpy(a.ifba_dst, kC.data(), 6);
            EXPECT_EQ(ctl(sc, BRCMD_DADDR, &a, false), ENOENT);
            // A fourth interface outside `t`, so this test has to detach it itself.
            fake_if *big = fake_if_attach("fake9", mac(0x19));
            big->ifp()->if_mtu = 9000;
            EXPECT_EQ(add(sc, "fake9"), EINVAL) << "another MTU";
            // Back to the bridge's MTU, because fake9 joins the second bridge below.
            big->ifp()->if_mtu = 1500;
            struct bridge_softc *other = make_bridge("bridge1");
            EXPECT_EQ(add(other, "fake0"), EBUSY) << "a member of another bridge";
            // Transmit offload is hidden while bridged (frames the bridge sends ask for none)
            // and comes back when the interface leaves.
            big->ifp()->if_capabilities_tx = big->ifp()->if_capenable_tx = IFCAP_CSUM_TCPv4 | IFCAP_TSOv4;
            // The checksum flags are derived from the enabled capabilities. As the test sets those
            // by hand, it must bring the flags in line, or there would be nothing to hide and
            // restore.
            big->ifp()->if_csum_flags_tx = if_csum_flags_of(big->ifp()->if_capenable_tx);
            EXPECT_EQ(add(other, "fake9"), 0);
            EXPECT_EQ(big->ifp()->if_capenable_tx, 0u);
            EXPECT_EQ(big->ifp()->if_csum_flags_tx, 0u);
            EXPECT_EQ(del(other, "fake9"), 0);
            EXPECT_EQ(big->ifp()->if_capenable_tx, static_cast<uint64_t>(IFCAP_CSUM_TCPv4 | IFCAP_TSOv4));
            EXPECT_NE(big->ifp()->if_csum_flags_tx, 0u);
            // Joins afresh, so the checks below see the defaults of a new member.
            EXPECT_EQ(add(other, "fake9"), 0);
            EXPECT_EQ(member_info(other, "fake9").ifbr_ifsflags, static_cast<uint32_t>(IFBIF_LEARNING | IFBIF_DISCOVER));
            EXPECT_EQ(member_info(other, "fake9").ifbr_priority, 128);
            EXPECT_EQ(member_info(other, "fake9").ifbr_path_cost, 55);
            // The port number is the low 8 bits of the interface index: index 261 would give port
            // 5.
            EXPECT_EQ(member_info(other, "fake9").ifbr_portno, big->ifp()->if_index & 0xff);
            // Destroyed with fake9 still a member on purpose, to see that the interface is let go
            // without a delete request.
            destroy_bridge("bridge1");
            EXPECT_EQ(big->ifp()->if_bridge, nullptr) << "destroy lets its members go";
            fake_if_detach(big);
            // Unknown commands.
            EXPECT_EQ(bridge_ioctl(&sc->sc_if, SIOCGIFMEDIA, &r), ENOTTY);
            // A packet routed to the bridge interface itself is dropped and counted.
            struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
            ASSERT_NE(m, nullptr);
            m->m_len = m->m_pkthdr.len = 60;
            uint64_t oerrors = sc->sc_if.if_oerrors;
            // Returns 0 although the packet is dropped, so the error counter is the one sign of
            // it. The output routine consumes the mbuf.
            EXPECT_EQ(sc->sc_if.if_output(&sc->sc_if, m, nullptr, nullptr), 0);
            EXPECT_EQ(sc->sc_if.if_oerrors, oerrors + 1);
            for (auto *f : t->f)
                EXPECT_EQ(f->take_sent().size(), 0u);
        });
        teardown_three(t);
    });
}

// An interface that vanishes without a delete request must take its membership and its entries
// with it, learned and static, since they would point at an interface that is gone.
TEST(BridgeControl, MemberDetachLeavesNoEntryBehind)
{
    run({}, [] {
        three *t = setup_three();
        in_stack([&] { t->f[2]->inject(frame(kBcast, kC, ETHERTYPE_ARP)); });
        ASSERT_TRUE(learned(kC, "fake2"));
        in_stack([&] {
            // Adds a static entry beside the learned one; a flush of dynamic entries alone would
            // leave it behind.
            EXPECT_EQ(static_addr(t->sc, "fake2", kA), 0);
            fake_if_detach(t->f[2]);
            // The same name and address come back, so a leftover matched by name would show. The
            // new pointer replaces the old one for teardown to detach.
            t->f[2] = fake_if_attach("fake2", kM2);
            EXPECT_EQ(entry(t->sc, kC), nullptr);
            EXPECT_EQ(entry(t->sc, kA), nullptr);
            // The new interface shares the name but has not joined, so the lookup must find
            // nothing.
            EXPECT_EQ(bridge_lookup_member(t->sc, "fake2"), nullptr);
        });
        // Traffic goes on between the others.
        Bytes f = frame(kBcast, kB, ETHERTYPE_ARP);
        in_stack([&] { t->f[1]->inject(f); });
        // Only fake0 sends it: fake1 received it, and the new fake2 is no member.
        EXPECT_EQ(senders(t, f), std::set<int>{0});
        teardown_three(t);
    });
}

}  // namespace

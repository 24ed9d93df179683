// The spanning tree on fake members, with BPDUs made by the test: a bridge alone becomes root
// and says so on every port; a superior BPDU makes it a non-root bridge with a root port that
// forwards after two forward delays; a better path on another port blocks that port (and the
// port relays nothing); a notification is acknowledged; malformed BPDUs and a bounded storm
// change nothing; link down disables a port at the next tick; only a forwarding port relays
// (a learning port learns and drops, listening and blocking ports neither learn nor relay, and
// nothing is relayed or flooded out of a port that does not forward).
#include <gtest/gtest.h>

#include <unistd.h>

#include "bridge_env.h"

using namespace bridge_test;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

// Address bytes at or above 0x80: no sign extension may reach the priority.
const Mac kM0 = {0x82, 0x90, 0xa0, 0xb0, 0xc0, 0xd0};
const Mac kM1 = {0x86, 0x90, 0xa0, 0xb0, 0xc0, 0xd1};
const Mac kPeer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kOther = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr uint64_t kOurId = 0x80008290a0b0c0d0ull;
constexpr uint64_t kRootId = 0x1000021122334455ull;   // priority 4096, kPeer
constexpr uint64_t kMiddleId = 0x2000021122334466ull; // priority 8192, kOther
constexpr uint16_t kSec = 256;

struct two {
    fake_if *f[2];
    struct bridge_softc *sc;
};

two *setup(uint8_t fwd_delay = 1)
{
    auto *t = new two;
    in_stack([&] {
        t->f[0] = fake_if_attach("fake0", kM0);
        t->f[1] = fake_if_attach("fake1", kM1);
        t->sc = make_bridge();
        for (auto *f : t->f) {
            EXPECT_EQ(add(t->sc, f->ifp()->if_xname), 0);
            EXPECT_EQ(set_flags(t->sc, f->ifp()->if_xname, IFBIF_LEARNING | IFBIF_DISCOVER | IFBIF_STP), 0);
        }
        EXPECT_EQ(seconds(t->sc, BRCMD_SHT, 1), 0);
        EXPECT_EQ(seconds(t->sc, BRCMD_SFD, fwd_delay), 0);
        // What went out with the defaults before the settings.
        for (auto *f : t->f)
            f->take_sent();
    });
    return t;
}

void teardown(two *t)
{
    in_stack([&] {
        destroy_bridge();
        for (auto *f : t->f)
            fake_if_detach(f);
    });
    delete t;
}

uint8_t state_of(two *t, int i)
{
    uint8_t s = 0xff;
    in_stack([&] { s = member_info(t->sc, t->f[i]->ifp()->if_xname).ifbr_state; });
    return s;
}

bool reaches(two *t, int i, uint8_t state, int timeout_s = 15)
{
    return eventually([&] { return state_of(t, i) == state; }, timeout_s);
}

void inject(two *t, int i, const Bytes &f)
{
    in_stack([&] { t->f[i]->inject(f); });
}

Bytes superior(uint16_t port = 0x8001, uint8_t flags = 0)
{
    return config_bpdu(kPeer, kRootId, 0, kRootId, port, 0, 20 * kSec, 2 * kSec, 1 * kSec, flags);
}

TEST(BridgeStp, AloneItIsRootAndSaysSoOnEveryPort)
{
    run({}, [] {
        two *t = setup();
        EXPECT_TRUE(reaches(t, 0, BSTP_IFSTATE_FORWARDING));
        EXPECT_TRUE(reaches(t, 1, BSTP_IFSTATE_FORWARDING));
        in_stack([&] {
            EXPECT_EQ(t->sc->sc_stp.sc_bridge_id, kOurId) << std::hex << t->sc->sc_stp.sc_bridge_id;
            EXPECT_EQ(t->sc->sc_stp.sc_root_port, nullptr);
            EXPECT_EQ(t->sc->sc_stp.sc_root_path_cost, 0u);
        });
        for (int i = 0; i < 2; i++) {
            auto sent = t->f[i]->take_sent();
            auto cfg = configs_in(sent);
            ASSERT_GE(cfg.size(), 2u) << "a BPDU every hello time on fake" << i;
            for (const auto &c : cfg) {
                EXPECT_EQ(c.root, kOurId);
                EXPECT_EQ(c.bridge, kOurId);
                EXPECT_EQ(c.cost, 0u);
                EXPECT_EQ(c.message_age, 0);
                EXPECT_EQ(c.hello_time, 1 * kSec);
                EXPECT_EQ(c.forward_delay, 1 * kSec);
                EXPECT_EQ(c.max_age, 20 * kSec);
                EXPECT_EQ(c.port >> 8, 0x80);
                EXPECT_EQ(c.port & 0xff, t->f[i]->ifp()->if_index & 0xff);
            }
            for (const Bytes &f : sent)
                if (bpdu_is_group_addr(f.data())) {
                    EXPECT_EQ(f.size(), static_cast<size_t>(BPDU_MIN_FRAME_LEN)) << "padded to the minimum";
                    EXPECT_EQ(std::memcmp(f.data() + 6, t->f[i]->mac.data(), 6), 0) << "the member's address";
                }
        }
        teardown(t);
    });
}

TEST(BridgeStp, SuperiorBpduMakesARootPortAndABetterPathBlocks)
{
    run({}, [] {
        two *t = setup();
        inject(t, 0, superior());
        EXPECT_TRUE(eventually([&] {
            uint64_t root = 0;
            in_stack([&] { root = t->sc->sc_stp.sc_designated_root; });
            return root == kRootId;
        }));
        in_stack([&] {
            ASSERT_NE(t->sc->sc_stp.sc_root_port, nullptr);
            EXPECT_EQ(t->sc->sc_stp.sc_root_port->bif_ifp, t->f[0]->ifp());
            EXPECT_EQ(t->sc->sc_stp.sc_root_path_cost, 55u);
            EXPECT_FALSE(t->sc->sc_stp.sc_hello_timer.active) << "a non-root bridge originates no hellos";
            EXPECT_EQ(member_info(t->sc, "fake0").ifbr_state, BSTP_IFSTATE_LISTENING);
        });
        // Our BPDU on the designated port carries the root's id and our own.
        // (It may wait for the port's hold time.)
        std::vector<struct bpdu_config> cfg;
        EXPECT_TRUE(eventually([&] {
            for (const auto &c : configs_in(t->f[1]->take_sent()))
                if (c.root == kRootId)
                    cfg.push_back(c);
            return !cfg.empty();
        }, 5));
        ASSERT_FALSE(cfg.empty());
        EXPECT_EQ(cfg.back().bridge, kOurId);
        EXPECT_EQ(cfg.back().cost, 55u);
        // One hop from the root, plus the time the root's BPDU has been held here.
        EXPECT_GE(cfg.back().message_age, 1 * kSec);
        EXPECT_LE(cfg.back().message_age, 4 * kSec);
        EXPECT_TRUE(reaches(t, 0, BSTP_IFSTATE_LEARNING, 5));
        EXPECT_TRUE(reaches(t, 0, BSTP_IFSTATE_FORWARDING, 5));
        // A bridge closer to the root than us on fake1's segment: fake1 blocks.
        inject(t, 0, superior());
        inject(t, 1, config_bpdu(kOther, kRootId, 0, kMiddleId, 0x8002, 1 * kSec, 20 * kSec, 2 * kSec, 1 * kSec));
        EXPECT_TRUE(reaches(t, 1, BSTP_IFSTATE_BLOCKING, 5));
        for (auto *f : t->f)
            f->take_sent();
        const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        Bytes data = frame(bcast, mac(0x33, 0x06), 0x88b5);
        inject(t, 0, data);
        inject(t, 1, data);
        for (auto *f : t->f)
            for (const Bytes &s : f->take_sent())
                EXPECT_NE(s, data) << "relayed through a blocking port";
        teardown(t);
    });
}

TEST(BridgeStp, NotificationIsAcknowledgedAndBadBpdusChangeNothing)
{
    run({}, [] {
        two *t = setup();
        EXPECT_TRUE(reaches(t, 0, BSTP_IFSTATE_FORWARDING));
        t->f[0]->take_sent();
        Bytes tcn(BPDU_MIN_FRAME_LEN, 0);
        bpdu_tcn_write(tcn.data(), kPeer.data());
        inject(t, 0, tcn);
        EXPECT_TRUE(eventually([&] {
            for (const auto &c : configs_in(t->f[0]->take_sent()))
                if ((c.flags & (BPDU_FLAG_TCA | BPDU_FLAG_TC)) == (BPDU_FLAG_TCA | BPDU_FLAG_TC))
                    return true;
            return false;
        }, 5)) << "no acknowledgment with the topology change flag after the notification";
        // Superior by content, but not a BPDU we take: nothing moves.
        Bytes v2 = superior();
        v2[BPDU_ETHER_HDR_LEN + BPDU_VERSION_OFF] = 2;
        Bytes shortened = superior();
        put_be16(shortened.data(), BPDU_LEN_OFF, BPDU_CONFIG_LEN - 1);
        Bytes whole = superior();
        Bytes runt(whole.begin(), whole.begin() + BPDU_ETHER_HDR_LEN + BPDU_CONFIG_LEN - 1);
        Bytes snap = superior();
        snap[BPDU_ETHER_HDR_LEN] = 0xaa;
        for (const Bytes *b : {&v2, &shortened, &runt, &snap})
            inject(t, 0, *b);
        // The queue is served between requests: let it run before looking.
        for (int i = 0; i < 5; i++)
            in_stack([] {});
        usleep(200000);
        in_stack([&] {
            EXPECT_EQ(t->sc->sc_stp.sc_designated_root, kOurId) << "a malformed BPDU took effect";
            EXPECT_EQ(t->sc->sc_stp.sc_root_port, nullptr);
        });
        // A storm of good BPDUs is bounded by the queue and leaves one sound tree.
        in_stack([&] {
            Bytes s = superior();
            for (int i = 0; i < 2000; i++)
                t->f[0]->inject(s);
        });
        EXPECT_TRUE(eventually([&] {
            uint64_t root = 0;
            in_stack([&] { root = t->sc->sc_stp.sc_designated_root; });
            return root == kRootId;
        }));
        in_stack([&] {
            ASSERT_NE(t->sc->sc_stp.sc_root_port, nullptr);
            EXPECT_EQ(t->sc->sc_stp.sc_root_port->bif_ifp, t->f[0]->ifp());
            EXPECT_GT(bridgeintrq.drops, 0) << "the storm went past the queue's limit";
        });
        teardown(t);
    });
}

TEST(BridgeStp, LinkDownDisablesThePortAtTheNextTick)
{
    run({}, [] {
        two *t = setup();
        EXPECT_TRUE(reaches(t, 1, BSTP_IFSTATE_FORWARDING));
        in_stack([&] { if_link_state_change(t->f[1]->ifp(), LINK_STATE_DOWN); });
        EXPECT_TRUE(reaches(t, 1, BSTP_IFSTATE_DISABLED, 5));
        in_stack([&] { if_link_state_change(t->f[1]->ifp(), LINK_STATE_UNKNOWN); });
        EXPECT_TRUE(reaches(t, 1, BSTP_IFSTATE_FORWARDING, 8)) << "link state unknown counts as up";
        // A parameter change restarts the tree: the ports start over.
        in_stack([&] {
            EXPECT_EQ(seconds(t->sc, BRCMD_SMA, 10), 0);
            EXPECT_NE(member_info(t->sc, "fake0").ifbr_state, BSTP_IFSTATE_FORWARDING);
        });
        teardown(t);
    });
}

// The port states as a table, set on the ports of a settled tree (both forwarding, no timer
// running, so nothing moves them back): a frame in on fake0, what leaves fake1, and whether
// fake0 learned its source.
TEST(BridgeStp, OnlyAForwardingPortRelays)
{
    run({}, [] {
        two *t = setup();
        ASSERT_TRUE(reaches(t, 0, BSTP_IFSTATE_FORWARDING));
        ASSERT_TRUE(reaches(t, 1, BSTP_IFSTATE_FORWARDING));
        const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const Mac known = mac(0xb1, 0x06), unknown = mac(0xc1, 0x06);
        in_stack([&] { EXPECT_EQ(static_addr(t->sc, "fake1", known), 0); });
        auto set_states = [&](uint8_t in, uint8_t out) {
            in_stack([&] {
                bif_state_set(bridge_lookup_member_if(t->sc, t->f[0]->ifp()), in);
                bif_state_set(bridge_lookup_member_if(t->sc, t->f[1]->ifp()), out);
            });
        };
        enum kind { BCAST, UNKNOWN, KNOWN, STACK_BCAST };
        constexpr uint8_t FWD = BSTP_IFSTATE_FORWARDING, LRN = BSTP_IFSTATE_LEARNING,
                          LSN = BSTP_IFSTATE_LISTENING, BLK = BSTP_IFSTATE_BLOCKING;
        struct row {
            const char *what;
            uint8_t in, out;
            kind k;
            bool relayed, learns;
        } rows[] = {
            {"forwarding to forwarding: broadcast", FWD, FWD, BCAST, true, true},
            {"forwarding to forwarding: unknown unicast", FWD, FWD, UNKNOWN, true, true},
            {"forwarding to forwarding: known unicast", FWD, FWD, KNOWN, true, true},
            {"learning in: broadcast learned and dropped", LRN, FWD, BCAST, false, true},
            {"learning in: unknown unicast learned and dropped", LRN, FWD, UNKNOWN, false, true},
            {"learning in: known unicast learned and dropped", LRN, FWD, KNOWN, false, true},
            {"listening in: broadcast", LSN, FWD, BCAST, false, false},
            {"listening in: unknown unicast", LSN, FWD, UNKNOWN, false, false},
            {"listening in: known unicast", LSN, FWD, KNOWN, false, false},
            {"blocking in: broadcast", BLK, FWD, BCAST, false, false},
            {"blocking in: known unicast", BLK, FWD, KNOWN, false, false},
            {"to a learning port: broadcast", FWD, LRN, BCAST, false, true},
            {"to a learning port: unknown unicast", FWD, LRN, UNKNOWN, false, true},
            {"to a learning port: known unicast", FWD, LRN, KNOWN, false, true},
            {"to a listening port: broadcast", FWD, LSN, BCAST, false, true},
            {"to a listening port: unknown unicast", FWD, LSN, UNKNOWN, false, true},
            {"to a listening port: known unicast", FWD, LSN, KNOWN, false, true},
            {"to a blocking port: broadcast", FWD, BLK, BCAST, false, true},
            {"to a blocking port: known unicast", FWD, BLK, KNOWN, false, true},
            {"the stack's broadcast: out of a forwarding port", FWD, FWD, STACK_BCAST, true, false},
            {"the stack's broadcast: not out of a learning port", FWD, LRN, STACK_BCAST, false, false},
            {"the stack's broadcast: not out of a listening port", FWD, LSN, STACK_BCAST, false, false},
        };
        uint8_t n = 0;
        for (const row &r : rows) {
            n++;
            const Mac src = mac(n, 0x0a), sentinel = mac(n, 0x0e);
            set_states(r.in, r.out);
            for (auto *f : t->f)
                f->take_sent();
            Bytes sent;
            if (r.k == STACK_BCAST) {
                // Sent by the stack on fake0: the bridge floods it over the members.
                sent = frame(bcast, kM0, ETHERTYPE_IP);
                in_stack([&] {
                    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
                    ASSERT_NE(m, nullptr);
                    std::memcpy(mtod(m, uint8_t *), sent.data() + 14, sent.size() - 14);
                    m->m_len = m->m_pkthdr.len = static_cast<int>(sent.size() - 14);
                    uint8_t sa[16] = {16, AF_UNSPEC};
                    std::memcpy(sa + 2, bcast.data(), 6);
                    std::memcpy(sa + 2 + 6, kM0.data(), 6);
                    sa[14] = 0x08;
                    EXPECT_EQ(ether_output(t->f[0]->ifp(), m, reinterpret_cast<struct sockaddr *>(sa), nullptr), 0)
                        << r.what;
                });
            } else {
                const Mac &dst = r.k == BCAST ? bcast : r.k == KNOWN ? known : unknown;
                sent = frame(dst, src, 0x88b5);
                in_stack([&] { t->f[0]->inject(sent); });
            }
            size_t out = 0;
            for (const Bytes &s : t->f[1]->take_sent())
                out += s == sent;
            EXPECT_EQ(out, r.relayed ? 1u : 0u) << r.what;
            // Learn requests are served in order: once a later source from a forwarding fake0
            // is learned, the row's source is learned or never will be.
            set_states(FWD, FWD);
            in_stack([&] { t->f[0]->inject(frame(bcast, sentinel, 0x88b5)); });
            ASSERT_TRUE(learned(sentinel, "fake0")) << r.what;
            EXPECT_EQ(where(src), r.learns ? "fake0" : "") << r.what;
        }
        teardown(t);
    });
}

}  // namespace

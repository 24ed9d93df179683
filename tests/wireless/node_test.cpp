// Node tables: reference counts under random lookups, frees, key-map entries and leaves;
// association ids and the station limit; the inactivity timeline of a silent station; the
// power-save queue's ageing, bound and TIM bit; the table's bound under a flood of made-up
// senders, and its memory back after.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sys/mem/mbuf.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// The number goes into the last two bytes, high byte first, so station(300) ends in 01:2c. Numbers
// from 0 to 65535 give different addresses.
Mac station(int i) { return {0x02, 0x5a, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; }

// A limit of 3 leaves two usable ids, 1 and 2, because numbering starts at 1 and the limit itself
// is not handed out. The third station is therefore the one refused.
TEST(Ieee80211Nodes, AssociationIdsUpToTheLimit)
{
    in_fresh_stack([] {
        fake_radio_options o;
        o.max_aid = 3;
        fake_radio *ap = make_ap("wt0", o);
        EXPECT_EQ(associate(ap, station(1)), 0);
        EXPECT_EQ(associate(ap, station(2)), 0);
        // Association ids are carried with their two top bits set, so id 1 reads 0xc001.
        EXPECT_EQ(sta_node(ap, station(1))->ni_associd, 0xc001);
        EXPECT_EQ(sta_node(ap, station(2))->ni_associd, 0xc002);
        EXPECT_EQ(associate(ap, station(3)), IEEE80211_STATUS_TOO_MANY_STATIONS);
        EXPECT_EQ(sta_node(ap, station(3)), nullptr) << "a refused station leaves the table";
        EXPECT_EQ(ap->ic.ic_sta_assoc, 2);
        // A leaving station's id is free again.
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_DISASSOC, ap->mac, station(1), ap->mac, Bytes{8, 0}));
        EXPECT_EQ(sta_node(ap, station(1)), nullptr);
        EXPECT_EQ(associate(ap, station(3)), 0);
        // Station 3 gets id 1, the lowest free one, while station 2 still holds id 2.
        EXPECT_EQ(sta_node(ap, station(3))->ni_associd, 0xc001);
        fake_radio_detach(ap);
    });
}

// What the test holds of each node, to check the counts against.
struct held {
    struct ieee80211_node *ni;
    int refs;
};

// Adds up who should hold the node: the test's own lookups, the table as long as the node is in
// it, and the key map if a slot points to it. A node held twice, in the table and in the map, must
// count 4; once out of both it must count 2.
int expected_refs(fake_radio *ap, const held &h)
{
    struct ieee80211_node_table *nt = &ap->ic.ic_sta;
    int n = h.refs;
    if (h.ni->ni_table == nt)
        n++;
    // A node without a key has an index outside the map, so the range is checked before the slot
    // is read. The slot also has to point back to this very node to count.
    uint16_t ix = h.ni->ni_ucastkey.wk_rxkeyix;
    if (nt->nt_keyixmap != nullptr && ix < nt->nt_keyixmax && nt->nt_keyixmap[ix] == h.ni)
        n++;
    return n;
}

TEST(Ieee80211Nodes, ReferenceCountsUnderRandomOperations)
{
    in_fresh_stack([] {
        fake_radio_options o;
        o.keymax = 16;
        fake_radio *ap = make_ap("wt0", o);
        struct ieee80211com *ic = &ap->ic;
        // Keyed by pointer and not by address: a held node lives on after its station leaves, and
        // the same station can then get a second node.
        std::map<struct ieee80211_node *, held> mine;
        // The seed is fixed, so a failure at some step comes back at the same step in the next
        // run.
        std::mt19937 rng(80211);
        for (int step = 0; step < 4000; step++) {
            // Just six stations, so that the operations keep meeting on the same nodes.
            Mac sta = station(static_cast<int>(rng() % 6));
            // This pointer is borrowed: the checks at the end of the step count no reference for
            // it, and it is looked up afresh in each step.
            struct ieee80211_node *ni = sta_node(ap, sta);
            switch (rng() % 7) {
            case 0:   // authenticate (makes the node when it is missing)
                ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, sta, ap->mac, auth_body(0, 1, 0)));
                break;
            case 1:   // a lookup, held
                if ((ni = ieee80211_find_node(&ic->ic_sta, sta.data())) != nullptr) {
                    // The first hold creates the entry with 0 and every hold then adds 1, so
                    // taking the same node again raises the count of the existing entry.
                    auto &h = mine.try_emplace(ni, held{ni, 0}).first->second;
                    h.refs++;
                }
                break;
            case 2: {   // a lookup through the key map, held
                Bytes f = data_frame(IEEE80211_FC1_DIR_TODS, ap->mac, sta, ap->mac, {});
                uint16_t keyix = ni != nullptr ? ni->ni_ucastkey.wk_rxkeyix : IEEE80211_KEYIX_NONE;
                struct ieee80211_node *got = ieee80211_find_rxnode_withkey(ic, f.data(), static_cast<int>(f.size()), keyix);
                // A sender without a node yields the access point's own node, also with a
                // reference. The test keeps no account of that node, so the reference goes back at
                // once.
                if (got == ic->ic_bss)
                    ieee80211_free_node(got);
                else
                    mine.try_emplace(got, held{got, 0}).first->second.refs++;
                break;
            }
            case 3: {   // one held reference dropped
                if (mine.empty())
                    break;
                auto it = std::next(mine.begin(), static_cast<long>(rng() % mine.size()));
                // The pointer is copied because erasing the entry below makes the iterator
                // unusable.
                struct ieee80211_node *victim = it->first;
                bool last_of_ours = --it->second.refs == 0;
                if (last_of_ours)
                    mine.erase(it);
                // If the station has already left and this was the last reference, the node is
                // gone after this call. The entry is erased before it, so the checks below do not
                // touch freed memory.
                ieee80211_free_node(victim);
                break;
            }
            case 4:   // a pairwise key (a key-map slot)
                if (ni != nullptr && ieee80211_key_is_none(&ni->ni_ucastkey)) {
                    ic->ic_crypto_key_update_begin(ic);
                    // A new key can be refused, for instance when the slots are used up; the node
                    // then stays without one and its expected count does not change.
                    if (ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV,
                                                &ni->ni_ucastkey)) {
                        ni->ni_ucastkey.wk_keylen = 5;
                        EXPECT_EQ(ieee80211_crypto_setkey(ic, &ni->ni_ucastkey, ni->ni_macaddr), 1);
                    }
                    ic->ic_crypto_key_update_end(ic);
                }
                break;
            case 5:   // the key deleted
                if (ni != nullptr)
                    ieee80211_node_delucastkey(ni);
                break;
            case 6:   // the station leaves
                // Leaving takes away the table's reference, but not those in mine: a held node
                // stays valid and goes on being checked.
                if (ni != nullptr)
                    ieee80211_node_leave(ic, ni);
                break;
            }
            // Checked after every step, so the step in the message is the one that broke the
            // count. This loop also reaches nodes that are no longer in the table.
            for (auto &[p, h] : mine)
                ASSERT_EQ(p->ni_refcnt, expected_refs(ap, h)) << "step " << step;
            struct ieee80211_node *n;
            IEEE80211_NODE_FOREACH(n, &ic->ic_sta)
            {
                // The remaining nodes of the table, of which the test holds nothing. The access
                // point's own node is left out, as it has holders that expected_refs does not
                // know.
                if (n != ic->ic_bss && mine.find(n) == mine.end()) {
                    ASSERT_EQ(n->ni_refcnt, expected_refs(ap, held{n, 0})) << "step " << step;
                }
            }
        }
        // Everything still held is given back before the radio and its tables go away.
        for (auto &[p, h] : mine)
            for (int i = 0; i < h.refs; i++)
                ieee80211_free_node(p);
        fake_radio_detach(ap);
    });
}

// Data frames the AP sent to sta, null data first.
int nulldata_to(const std::vector<Bytes> &frames, const Mac &sta)
{
    int n = 0;
    for (const Bytes &f : frames)
        if (fc_type(f) == IEEE80211_FC0_TYPE_DATA && fc_subtype(f) == IEEE80211_FC0_SUBTYPE_NODATA &&
            mac_at(f, IEEE80211_ADDR1_OFF) == sta)
            n++;
    return n;
}

TEST(Ieee80211Nodes, SilentStationIsProbedThenTimedOut)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        const Mac sta = station(1);
        ASSERT_EQ(associate(ap, sta), 0);
        struct ieee80211_node *ni = sta_node(ap, sta);
        ieee80211_node_authorize(ni);
        // The last frame heard reloads its inactivity: 300 s from now.
        ap->input(data_frame(IEEE80211_FC1_DIR_TODS, ap->mac, sta, ap->mac, snap(0x0800, Bytes(20, 0x45))));
        ap->take_sent();
        std::vector<int> probes, deauths;
        int elapsed = 0;
        // The limit of 400 only ends the loop if the station never times out; the checks below
        // then fail instead of the test hanging.
        while (sta_node(ap, sta) != nullptr && elapsed < 400) {
            // One inactivity run per round, so elapsed is exact to 15 s and the frames taken next
            // belong to that run alone.
            ap->tick(15);
            elapsed += 15;
            auto sent = ap->take_sent();
            if (nulldata_to(sent, sta) != 0)
                probes.push_back(elapsed);
            for (const Bytes &f : sent)
                if (fc_type(f) == IEEE80211_FC0_TYPE_MGT && fc_subtype(f) == IEEE80211_FC0_SUBTYPE_DEAUTH &&
                    mac_at(f, IEEE80211_ADDR1_OFF) == sta)
                    deauths.push_back(le16_at(f, IEEE80211_HDR_LEN));
        }
        EXPECT_EQ(sta_node(ap, sta), nullptr);
        // 300 s are 20 runs of 15 s. If the last run falls at 300, the probes were sent at 270 and
        // 285, with two runs and one run left.
        ASSERT_EQ(probes.size(), 2u) << "probed at inactivity 2 and 1";
        EXPECT_EQ(probes[1] - probes[0], 15);
        // The station may go at 300 or 315, depending on where its last frame fell between two
        // runs.
        EXPECT_GE(elapsed, 300);
        EXPECT_LE(elapsed, 315);
        EXPECT_EQ(elapsed - probes[1], 15);
        // Exactly one deauthentication in the whole time, sent when the station is removed.
        EXPECT_EQ(deauths, std::vector<int>{IEEE80211_REASON_AUTH_EXPIRE});
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_NODE_TIMEOUT], 1u);
        fake_radio_detach(ap);
    });
}

// An Ethernet frame for dst, queued on the AP's interface (its start routine takes it).
void send_to(fake_radio *ap, const Mac &dst, int id)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    // The ASSERT ends only this function; the caller goes on with one frame fewer in the queue.
    ASSERT_NE(m, nullptr);
    uint8_t *p = mtod(m, uint8_t *);
    std::memcpy(p, dst.data(), 6);
    std::memcpy(p + 6, ap->mac.data(), 6);
    p[12] = 0x08;
    p[13] = 0x00;
    // 14 bytes of header and 46 of payload make 60, the shortest Ethernet frame without its
    // checksum. Filling the payload with id makes the frames distinguishable.
    std::memset(p + 14, id, 46);
    m->m_len = m->m_pkthdr.len = 60;
    // The queue takes the mbuf over, so it is neither used nor freed here afterwards.
    ifq_enqueue(ap->ifp(), m, nullptr);
}

bool tim_bit(fake_radio *ap, const Mac &sta)
{
    // The two top bits are masked off before the id is used as a bit number: 0xc001 becomes 1,
    // which is bit 1 of byte 0.
    unsigned aid = sta_node(ap, sta)->ni_associd & IEEE80211_AID_MASK;
    return (ap->ic.ic_tim_bitmap[aid / 8] >> (aid % 8)) & 1;
}

void sleep_and_queue(fake_radio *ap, const Mac &sta, uint16_t listen, int frames)
{
    // The body is written out because the listen interval, bytes 2 and 3 in little-endian order,
    // is what decides how long frames are kept for the station.
    Bytes body = {0x21, 0x04, static_cast<uint8_t>(listen), static_cast<uint8_t>(listen >> 8)};
    body = body + ssid_ie("wt") + rates_ie({0x82, 0x84, 0x8b, 0x96});
    ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, sta, ap->mac, auth_body(0, 1, 0)));
    ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ap->mac, sta, ap->mac, body));
    // The power-management bit on this empty frame is what puts the station to sleep. It has to
    // follow the association, and the frames queued below have to follow it, or they would be sent
    // at once.
    ap->input(data_frame(IEEE80211_FC1_DIR_TODS | IEEE80211_FC1_PWR_MGT, ap->mac, sta, ap->mac, {}, 16));
    ap->take_sent();
    for (int i = 0; i < frames; i++)
        send_to(ap, sta, i);
}

TEST(Ieee80211Nodes, PowerSaveQueueAgesBoundsAndDrains)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        struct ieee80211com *ic = &ap->ic;
        const Mac sleeper = station(1);
        // Listen interval 100 at beacon interval 100: frames keep (100 x 100 x 4) / 1024 = 39 s.
        sleep_and_queue(ap, sleeper, 100, 3);
        struct ieee80211_node *ni = sta_node(ap, sleeper);
        EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_PWR_MGT);
        EXPECT_EQ(ic->ic_ps_sta, 1);
        EXPECT_EQ(ni->ni_savedq.ifq_len, 3);
        EXPECT_TRUE(tim_bit(ap, sleeper));
        EXPECT_TRUE(ap->take_sent().empty()) << "nothing goes to a sleeping station";
        // Ageing runs every 15 s: 39 -> 24 -> 9 -> dropped.
        std::vector<int> lens;
        for (int run = 0; run < 3; run++) {
            ap->tick(15);
            // Reading ni after the ticks is fine: 45 s are far below the 300 s of silence after
            // which the station would be removed.
            lens.push_back(ni->ni_savedq.ifq_len);
        }
        EXPECT_EQ(lens, (std::vector<int>{3, 3, 0}));
        EXPECT_FALSE(tim_bit(ap, sleeper)) << "the TIM bit clears with the queue";
        EXPECT_EQ(ni->ni_stats.ns_ps_discard, 3u);

        // The 51st frame for a sleeper is dropped; waking flushes the 50 with more-data marks.
        const Mac other = station(2);
        // A listen interval of 10 keeps frames for only about 3 s (10 x 100 x 4 / 1024), but no
        // tick runs between queueing and waking, so none is lost to age.
        sleep_and_queue(ap, other, 10, 51);
        struct ieee80211_node *on = sta_node(ap, other);
        EXPECT_EQ(on->ni_savedq.ifq_len, IEEE80211_PS_MAX_QUEUE);
        EXPECT_EQ(on->ni_savedq.ifq_drops, 1);
        // The same kind of frame without the power-management bit tells the access point that the
        // station is awake.
        ap->input(data_frame(IEEE80211_FC1_DIR_TODS, ap->mac, other, ap->mac, {}, 32));
        std::vector<Bytes> out;
        for (const Bytes &f : ap->take_sent())
            if (fc_type(f) == IEEE80211_FC0_TYPE_DATA && mac_at(f, IEEE80211_ADDR1_OFF) == other)
                out.push_back(f);
        ASSERT_EQ(out.size(), 50u);
        // Frames 0 to 48 announce that more follows; frame 49, the last, must not, or the station
        // would wait for another.
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_EQ((out[i][1] & IEEE80211_FC1_MORE_DATA) != 0, i + 1 < out.size()) << "frame " << i;
        EXPECT_EQ(on->ni_savedq.ifq_len, 0);
        EXPECT_FALSE(on->ni_flags & IEEE80211_NODE_PWR_MGT);
        // Both stations were asleep and one woke up, so the first sleeper is the one still
        // counted.
        EXPECT_EQ(ic->ic_ps_sta, 1);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Nodes, FloodOfMadeUpSendersIsBounded)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        struct ieee80211com *ic = &ap->ic;
        struct ieee80211_node_table *nt = &ic->ic_sta;
        for (int i = 0; i < 10000; i++) {
            // Every round has a new address made from the counter, so no sender is ever found in
            // the table from an earlier round.
            Mac sta = {0x02, 0x77, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                       0x01};
            ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_PROBE_REQ, kBroadcast, sta, kBroadcast,
                                 ssid_ie("") + rates_ie({0x82, 0x84})));
            // This is the frame that asks for a node; the probe before it should take up no room.
            ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, sta, ap->mac, auth_body(0, 1, 0)));
            // Checked in every round, since a bound that was passed for a moment would not show in
            // the final count.
            ASSERT_LE(nt->nt_count, nt->nt_maxnodes);
            // Emptied now and then so that the answers do not pile up over 10000 rounds.
            if (i % 256 == 0)
                ap->take_sent();
        }
        EXPECT_EQ(nt->nt_count, nt->nt_maxnodes);
        EXPECT_GT(ic->ic_stats[IEEE80211_STAT_RX_NODEALLOC], 9000u);
        ap->take_sent();
        // Authenticated strangers that never associate age out: the table is the AP's own again.
        ap->tick(60);
        // The one node left is the access point's own.
        EXPECT_EQ(nt->nt_count, 1);
        EXPECT_EQ(associate(ap, station(1)), 0) << "a real station still gets in";
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Nodes, LookupByZeroAddressAndSsid)
{
    in_fresh_stack([] {
        fake_radio *fr = fake_radio_attach("wt0", kStaMac);
        struct ieee80211_node_table *nt = &fr->ic.ic_scan;
        const char *ssids[] = {"alpha", "beta", "beta"};
        std::vector<struct ieee80211_node *> made;
        for (int i = 0; i < 3; i++) {
            // The table keeps the node, and the test only remembers the pointer to compare with,
            // so these are not freed here.
            struct ieee80211_node *ni = ieee80211_alloc_node(nt, station(10 + i).data());
            // An SSID is stored with its length and without a closing zero, which is why the
            // lookups below pass 4 for "beta".
            ni->ni_esslen = static_cast<uint8_t>(std::strlen(ssids[i]));
            std::memcpy(ni->ni_essid, ssids[i], ni->ni_esslen);
            made.push_back(ni);
        }
        const Mac zero{};
        // An all-zero address matches by SSID alone. "alpha" is passed over, and the first of the
        // two "beta" nodes is the answer.
        struct ieee80211_node *ni = ieee80211_find_node_with_ssid(nt, zero.data(), 4, reinterpret_cast<const uint8_t *>("beta"));
        EXPECT_EQ(ni, made[1]) << "the first node of the list with that SSID";
        ieee80211_free_node(ni);
        // With a real address both have to match, so the second "beta" node is found although the
        // first comes earlier.
        ni = ieee80211_find_node_with_ssid(nt, station(12).data(), 4, reinterpret_cast<const uint8_t *>("beta"));
        EXPECT_EQ(ni, made[2]);
        ieee80211_free_node(ni);
        // The address exists but belongs to "alpha", so nothing is found and there is no reference
        // to give back.
        EXPECT_EQ(ieee80211_find_node_with_ssid(nt, station(10).data(), 4, reinterpret_cast<const uint8_t *>("beta")),
                  nullptr);
        fake_radio_detach(fr);
    });
}

}  // namespace

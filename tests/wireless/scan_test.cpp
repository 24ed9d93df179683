// Scanning and joining: which network a station chooses among those it heard (signal, rates,
// privacy, kind, SSID and BSSID wishes), the channel walk, an IBSS made
// when nobody answers, and the quiet channel an access point without a channel picks.
#include <gtest/gtest.h>

#include <cstring>

#include "wireless_env.h"

using namespace wireless_test;

namespace {

// n becomes the last byte, so a BSSID tells which beacon it came from: an index into heard in one
// test, a channel number in another.
Mac bss_mac(uint8_t n)
{
    return {0x02, 0x00, 0x00, 0x00, 0xbb, n};
}

Bytes ds(uint8_t chan)
{
    return ie(IEEE80211_ELEMID_DSPARMS, Bytes{chan});
}

// Rows fill the fields from the left and leave the rest at these defaults, an open infrastructure
// network, so the field order matters. In rates the top bit marks a basic rate and the other bits
// count 500 kbit/s: 0x96 is 11 Mbit/s.
struct candidate {
    int rssi;
    uint16_t capinfo = IEEE80211_CAPINFO_ESS;
    std::string ssid = "net";
    Bytes rates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};  // 11g: up to 18 Mbit/s
};

const Bytes kRates11b = {0x82, 0x84, 0x8b, 0x96};

TEST(Ieee80211Scan, StationChoosesTheBestNetworkItMayJoin)
{
    // In the row on rates, signal 53 with 11 Mbit/s loses to 50 with 18 Mbit/s: a lead of 3 does
    // not outweigh speed. The rows on privacy, kind, SSID and BSSID give the unsuitable network
    // the much stronger signal, so the winner shows that suitability comes before signal.
    struct row {
        const char *what;
        std::vector<candidate> heard;
        int winner;  // index into heard, -1: none joined
        std::string want_ssid = "";
        int want_bssid = -1;
        bool privacy = false;
    } rows[] = {
        {"the stronger signal", {{20}, {60}}, 1},
        {"within 5 of each other: the faster rates", {{53, IEEE80211_CAPINFO_ESS, "net", kRates11b}, {50}}, 1},
        {"a network with privacy is no choice for a station without",
         {{70, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY}, {20}},
         1},
        {"nor is an IBSS for a station", {{70, IEEE80211_CAPINFO_IBSS}, {20}}, 1},
        {"the SSID asked for", {{20, IEEE80211_CAPINFO_ESS, "home"}, {70, IEEE80211_CAPINFO_ESS, "cafe"}}, 0, "home"},
        {"the BSSID asked for", {{20}, {70}}, 0, "", 0},
        {"privacy asked for and only open networks", {{70}, {20}}, -1, "", -1, true},
        {"privacy asked for", {{70}, {20, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY}}, 1, "", -1, true},
    };
    in_fresh_stack([&] {
        for (const auto &r : rows) {
            fake_radio_options o;
            // A fixed channel makes the scan one channel long, so a single ieee80211_next_scan
            // ends it and forces the choice.
            o.channel = 6;
            o.ssid = r.want_ssid;
            fake_radio *sta = fake_radio_attach("wt0", kStaMac, o);
            struct ieee80211com *ic = &sta->ic;
            if (r.want_bssid >= 0) {
                IEEE80211_ADDR_COPY(ic->ic_des_bssid, bss_mac(static_cast<uint8_t>(r.want_bssid)).data());
                ic->ic_flags |= IEEE80211_F_DESBSSID;
            }
            if (r.privacy)
                ic->ic_flags |= IEEE80211_F_PRIVACY;
            sta->up();
            ASSERT_EQ(ic->ic_state, IEEE80211_S_SCAN) << r.what;
            for (size_t i = 0; i < r.heard.size(); i++) {
                const candidate &c = r.heard[i];
                Mac b = bss_mac(static_cast<uint8_t>(i));
                // An 802.11 supported-rates element holds at most 8 rates; the lists here have 8
                // or 4, so nothing is cut.
                Bytes rates(c.rates.begin(), c.rates.begin() + std::min<long>(8, static_cast<long>(c.rates.size())));
                sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, b, b,
                                      beacon_body(100, c.capinfo,
                                                  ssid_ie(c.ssid) + ie(IEEE80211_ELEMID_RATES, rates) + ds(6))),
                           c.rssi);
            }
            // Drops what the scan itself sent, so the authentication frames counted below come
            // from the choice alone.
            sta->take_sent();
            ieee80211_next_scan(ic);  // the only channel done: choose
            if (r.winner < 0) {
                // With no match, neither the state nor a frame on the air may show an attempt to
                // join.
                EXPECT_NE(ic->ic_state, IEEE80211_S_AUTH) << r.what;
                EXPECT_TRUE(sta->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_AUTH).empty()) << r.what;
            } else {
                EXPECT_EQ(ic->ic_state, IEEE80211_S_AUTH) << r.what;
                Mac want = bss_mac(static_cast<uint8_t>(r.winner));
                EXPECT_TRUE(IEEE80211_ADDR_EQ(ic->ic_bss->ni_bssid, want.data())) << r.what;
                auto auth = sta->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_AUTH);
                // This has to be an ASSERT because auth[0] is read next; it returns from the
                // lambda, so a failure skips the remaining rows.
                ASSERT_EQ(auth.size(), 1u) << r.what;
                EXPECT_EQ(mac_at(auth[0], IEEE80211_ADDR1_OFF), want) << r.what;
            }
            // Gives up the name wt0, which the next row attaches again.
            fake_radio_detach(sta);
        }
    });
}

// The channels a radio's scan visits, in order, until it leaves SCAN or stops scanning.
std::vector<unsigned> walk(fake_radio *fr, const std::function<void(unsigned)> &on_channel = {})
{
    struct ieee80211com *ic = &fr->ic;
    std::vector<unsigned> seen;
    // The radio must be up already. The limit of 40 is well over the 14 channels and ends the loop
    // if a scan never finishes; the state and IEEE80211_F_SCAN are both tested because either can
    // end the scan.
    for (int i = 0; i < 40 && ic->ic_state == IEEE80211_S_SCAN && (ic->ic_flags & IEEE80211_F_SCAN); i++) {
        // The channel is noted before ieee80211_next_scan moves on, and on_channel runs while the
        // radio is still there, so frames it feeds in count for this channel.
        unsigned c = ieee80211_chan2ieee(ic, ic->ic_curchan);
        seen.push_back(c);
        if (on_channel)
            on_channel(c);
        ieee80211_next_scan(ic);
    }
    return seen;
}

// A scan's order from channel 1 over 1 to 14: on from the channel after it, channel 1 last.
std::vector<unsigned> scan_order_from_1()
{
    std::vector<unsigned> v;
    for (unsigned c = 2; c <= 14; c++)
        v.push_back(c);
    v.push_back(1);
    return v;
}

TEST(Ieee80211Scan, IbssIsMadeWhenNobodyIsHeard)
{
    in_fresh_stack([] {
        fake_radio_options o;
        o.opmode = IEEE80211_M_IBSS;
        o.ssid = "adhoc";
        fake_radio *fr = fake_radio_attach("wt0", kStaMac, o);
        struct ieee80211com *ic = &fr->ic;
        fr->up();
        EXPECT_TRUE(ic->ic_flags & IEEE80211_F_ASCAN) << "an IBSS station probes";
        // No channel was given, so the scan covers 1 to 14. The step after channel 1 has found
        // nobody and creates the network, which ends the walk.
        EXPECT_EQ(walk(fr), scan_order_from_1());
        EXPECT_FALSE(fr->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_REQ).empty());
        ASSERT_EQ(ic->ic_state, IEEE80211_S_RUN);
        struct ieee80211_node *bss = ic->ic_bss;
        EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SIBSS);
        // One comparison checks two things: the IBSS bit is set and the ESS bit is clear.
        EXPECT_EQ(bss->ni_capinfo & (IEEE80211_CAPINFO_IBSS | IEEE80211_CAPINFO_ESS), IEEE80211_CAPINFO_IBSS);
        EXPECT_TRUE(bss->ni_bssid[0] & 0x02) << "a locally administered BSSID";
        EXPECT_FALSE(bss->ni_bssid[0] & 0x01) << "never a group address";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bss->ni_essid), bss->ni_esslen), "adhoc");
        EXPECT_EQ(bss->ni_chan, ic->ic_ibss_chan);
        fake_radio_detach(fr);
    });
}

TEST(Ieee80211Scan, AccessPointWithoutAChannelTakesAQuietOne)
{
    // In the first row channel 9 is heard at only 5 and still loses to the silent channel 3:
    // silence beats a weak signal.
    struct row {
        const char *what;
        unsigned unheard;  // a channel nobody is heard on (0: every channel heard)
        unsigned weakest;  // the channel whose strongest signal is weakest
        unsigned chosen;
    } rows[] = {
        {"a channel nobody uses", 3, 9, 3},
        {"every channel in use: the weakest", 0, 9, 9},
    };
    in_fresh_stack([&] {
        for (const auto &r : rows) {
            fake_radio_options o;
            o.opmode = IEEE80211_M_HOSTAP;
            o.ssid = "wt";
            fake_radio *ap = fake_radio_attach("wt0", kApMac, o);
            struct ieee80211com *ic = &ap->ic;
            ap->up();
            EXPECT_FALSE(ic->ic_flags & IEEE80211_F_ASCAN) << r.what << ": an access point listens";
            auto seen = walk(ap, [&](unsigned c) {
                if (c == r.unheard)
                    return;
                Mac b = bss_mac(static_cast<uint8_t>(c));
                // Channel 9 is heard at 5 and the others at 41 to 54, so there is no tie for the
                // weakest.
                int rssi = c == r.weakest ? 5 : 40 + static_cast<int>(c);
                ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, b, b,
                                     beacon_body(100, IEEE80211_CAPINFO_ESS,
                                                 ssid_ie("n") + rates_ie({0x82}) + ds(static_cast<uint8_t>(c)))),
                          rssi);
            });
            EXPECT_EQ(seen, scan_order_from_1()) << r.what;
            EXPECT_TRUE(ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_REQ).empty()) << r.what;
            EXPECT_EQ(ic->ic_state, IEEE80211_S_RUN) << r.what;
            EXPECT_EQ(ieee80211_chan2ieee(ic, ic->ic_bss->ni_chan), r.chosen) << r.what;
            // The walk over 14 channels counts as one passive scan; each row attaches a new radio,
            // so counts do not add up across rows.
            EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_PASSIVE_SCANS], 1u) << r.what;
            fake_radio_detach(ap);
        }
    });
}

}  // namespace

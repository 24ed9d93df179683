// Management frame input: beacons and their bounds (intervals, element lengths, elements past
// the frame), probe requests and SSID hiding, shared-key authentication (whose third frame must
// come encrypted), associations from strangers, WPA and RSN elements (the cipher chosen, the
// suites checked), the answer during TKIP countermeasures, and a station following its access
// point's protection.
#include <gtest/gtest.h>

#include "sys/mem/malloc.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// The tests replace the last byte to get a separate network for each beacon.
const Mac kBssA = {0x02, 0x00, 0x00, 0x00, 0xb5, 0x01};
// A second station, apart from kStaMac, so that one station's refused exchange leaves nothing
// behind for the other's.
Mac kSta2Mac()
{
    return {0x02, 0x00, 0x00, 0x00, 0x05, 0x02};
}

// The element in which a sender names its own channel. The receiver compares it with the channel
// it is listening on, so ds(6) suits a radio on channel 6 and ds(7) does not.
Bytes ds(uint8_t chan)
{
    return ie(IEEE80211_ELEMID_DSPARMS, Bytes{chan});
}

// A station scanning channel 6, its scan table empty.
fake_radio *scanning_sta(const std::string &name)
{
    fake_radio_options o;
    o.channel = 6;
    fake_radio *sta = fake_radio_attach(name, kStaMac, o);
    sta->up();
    // Whatever bringing the interface up sent is thrown away, so later reads start from an empty
    // list.
    sta->take_sent();
    return sta;
}

// Feeds one beacon per row to a scanning station, then looks at two things on their own: the
// statistic the beacon counted and whether its sender got into the scan table.
TEST(Ieee80211Mgmt, BeaconsWithinTheirBounds)
{
    in_fresh_stack([] {
        fake_radio *sta = scanning_sta("wt0");
        struct ieee80211com *ic = &sta->ic;
        // A complete set of elements for this radio. A row either appends to it or builds its own
        // list with one thing wrong, so that a single check is responsible for the result.
        const Bytes good = ssid_ie("net") + rates_ie({0x82, 0x84}) + ds(6);
        // The limits are tried from both sides for the interval (25 and 1000 kept, 20 and 1001
        // not). The fixed part of a beacon is 8 bytes of timestamp, 2 of interval and 2 of
        // capabilities, so 11 bytes are one short. The element past the end claims 40 bytes and
        // brings one. Channel 200 differs from 6 as well, but is counted as a channel the radio
        // lacks and not as a mismatch.
        struct row {
            const char *what;
            Bytes body;
            int stat;   // the statistic counted, or -1
            // Not the opposite of having a statistic: the oversized ERP element is counted, yet
            // the beacon around it is kept.
            bool kept;  // taken into the scan table
        } rows[] = {
            {"interval 25", beacon_body(25, 1, good), -1, true},
            {"interval 1000", beacon_body(1000, 1, good), -1, true},
            {"interval 20", beacon_body(20, 1, good), IEEE80211_STAT_RX_BADBINTVAL, false},
            {"interval 1001", beacon_body(1001, 1, good), IEEE80211_STAT_RX_BADBINTVAL, false},
            {"no rates", beacon_body(100, 1, ssid_ie("net") + ds(6)), IEEE80211_STAT_RX_ELEM_MISSING, false},
            {"no SSID", beacon_body(100, 1, rates_ie({0x82}) + ds(6)), IEEE80211_STAT_RX_ELEM_MISSING, false},
            {"an SSID of 33 bytes", beacon_body(100, 1, ssid_ie(std::string(33, 's')) + rates_ie({0x82}) + ds(6)),
             IEEE80211_STAT_RX_ELEM_TOOBIG, false},
            {"16 rates", beacon_body(100, 1, ssid_ie("net") + ie(IEEE80211_ELEMID_RATES, Bytes(16, 0x82)) + ds(6)),
             IEEE80211_STAT_RX_ELEM_TOOBIG, false},
            {"an ERP element of 2 bytes (the element dropped)",
             beacon_body(100, 1, good + ie(IEEE80211_ELEMID_ERP, Bytes{0, 0})), IEEE80211_STAT_RX_ELEM_TOOBIG, true},
            {"an element past the end", beacon_body(100, 1, good + Bytes{IEEE80211_ELEMID_SSID, 40, 'x'}),
             IEEE80211_STAT_RX_ELEM_TOOSMALL, false},
            {"a fixed part of 11 bytes", Bytes(11, 0), IEEE80211_STAT_RX_ELEM_TOOSMALL, false},
            {"another channel", beacon_body(100, 1, ssid_ie("net") + rates_ie({0x82}) + ds(7)),
             IEEE80211_STAT_RX_CHANMISMATCH, false},
            {"a channel the radio lacks", beacon_body(100, 1, ssid_ie("net") + rates_ie({0x82}) + ds(200)),
             IEEE80211_STAT_RX_BADCHAN, false},
        };
        uint8_t n = 0;
        for (const auto &r : rows) {
            Mac bss = kBssA;
            // Each row gets its own BSSID, ending in 1, 2, 3 and so on. With a shared one, a
            // refused beacon would seem kept because an earlier row's node was found.
            bss[5] = ++n;
            // Several rows share a statistic, so the test compares the growth over one frame
            // instead of the total.
            uint32_t before = r.stat >= 0 ? ic->ic_stats[r.stat] : 0;
            sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, bss, bss, r.body));
            struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_scan, bss.data());
            EXPECT_EQ(ni != nullptr, r.kept) << r.what;
            // The lookup returned the node with a reference, which has to be given back.
            if (ni != nullptr)
                ieee80211_free_node(ni);
            if (r.stat >= 0) {
                EXPECT_EQ(ic->ic_stats[r.stat], before + 1) << r.what;
            }
        }
        // An element the layer does not know is counted and the beacon kept.
        Mac bss = kBssA;
        bss[5] = 0x77;
        sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, bss, bss,
                              beacon_body(100, 1, good + ie(99, Bytes{1, 2, 3}))));
        // The total can be compared directly, since none of the rows above carries an element of
        // an unknown type.
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_ELEM_UNKNOWN], 1u);
        fake_radio_detach(sta);
    });
}

TEST(Ieee80211Mgmt, ProbeRequestsAndSsidHiding)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        // Sends one probe request and returns the number of probe responses it drew. Sender and
        // rates stay the same, so the SSID alone decides.
        auto probe = [&](const std::string &ssid) {
            ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_PROBE_REQ, kBroadcast, kStaMac, kBroadcast,
                                 ssid_ie(ssid) + rates_ie({0x82, 0x84, 0x8b, 0x96})));
            return ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_RESP).size();
        };
        EXPECT_EQ(probe(""), 1u) << "a wildcard probe";
        EXPECT_EQ(probe("wt"), 1u);
        EXPECT_EQ(probe("other"), 0u);
        // The flag is set directly in the layer's state, and the access point goes on running with
        // its SSID unchanged.
        ap->ic.ic_flags |= IEEE80211_F_HIDESSID;
        EXPECT_EQ(probe(""), 0u) << "hidden: only probes that name the SSID";
        EXPECT_EQ(probe("wt"), 1u);
        // Two probes went unanswered and both count here: the one for "other", and the wildcard
        // sent while the SSID was hidden.
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_RX_SSIDMISMATCH], 2u);
        EXPECT_EQ(sta_node(ap, kStaMac), nullptr) << "a probe makes no node";
        fake_radio_detach(ap);
    });
}

// A WEP default key of 5 bytes on a radio, privacy on.
void wep_key(fake_radio *fr, uint8_t fill)
{
    // Called for two radios with the same fill byte, this gives both the same key, which is how
    // the test makes them share a secret. The ASSERTs leave only this function, not the test that
    // called it.
    struct ieee80211com *ic = &fr->ic;
    struct ieee80211_key *k = &ic->ic_nw_keys[0];
    // The cipher has to be attached to the key slot first; length and bytes are filled in after
    // that, and setkey then puts the finished key into use.
    ASSERT_EQ(ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k), 1);
    k->wk_keylen = 5;
    std::memset(k->wk_key, fill, 5);
    ASSERT_EQ(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr), 1);
    // The transmit index must name the slot filled above, ic_nw_keys[0].
    ic->ic_def_txkey = 0;
    ic->ic_flags |= IEEE80211_F_PRIVACY;
}

// The (sequence, status) of the authentication frames sent to `to`.
std::vector<std::pair<int, int>> auth_answers(fake_radio *fr, const Mac &to)
{
    // An authentication body begins with three little-endian 16-bit fields: algorithm, sequence
    // and status. Sequence is therefore 2 bytes and status 4 bytes past the header.
    std::vector<std::pair<int, int>> out;
    for (const Bytes &f : fr->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_AUTH))
        if (mac_at(f, IEEE80211_ADDR1_OFF) == to)
            out.emplace_back(le16_at(f, IEEE80211_HDR_LEN + 2), le16_at(f, IEEE80211_HDR_LEN + 4));
    // The remaining frames are discarded, so the next call reports only answers to what is sent
    // after this one.
    fr->take_sent();
    return out;
}

// Runs the four-frame shared-key exchange twice. The first station returns the challenge in clear
// and is refused; the second returns it encrypted with the common key and is let in.
TEST(Ieee80211Mgmt, SharedKeyNeedsTheEncryptedResponse)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        wep_key(ap, 0x5a);
        ap->ic.ic_bss->ni_authmode = IEEE80211_AUTH_SHARED;
        // Plays frame 1 (shared-key algorithm, sequence 1) and returns the challenge text of frame
        // 2. The result is empty if no answer carries a challenge.
        auto ask = [&](const Mac &sta) {
            ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, sta, ap->mac, auth_body(1, 1, 0)));
            Bytes challenge;
            for (const Bytes &f : ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_AUTH))
                challenge = find_ie(f, IEEE80211_HDR_LEN + 6, IEEE80211_ELEMID_CHALLENGE);
            ap->take_sent();
            return challenge;
        };
        // An eavesdropper answers the challenge it saw in clear: refused.
        Bytes seen = ask(kStaMac);
        // The clear answer below is only worth trying with a full challenge; with an empty one the
        // refusal would prove nothing about encryption.
        ASSERT_EQ(seen.size(), 128u);
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kStaMac, ap->mac,
                             auth_body(1, 3, 0) + ie(IEEE80211_ELEMID_CHALLENGE, seen)));
        EXPECT_EQ(auth_answers(ap, kStaMac), (std::vector<std::pair<int, int>>{{4, IEEE80211_STATUS_CHALLENGE}}));
        EXPECT_FALSE(ieee80211_node_is_authorized(sta_node(ap, kStaMac)));
        // A station with the key encrypts its answer: accepted. The station's side is a second
        // radio sharing the key, whose layer builds and encrypts the third frame.
        fake_radio_options o;
        o.ssid = "wt";
        // This radio never scans or joins. It is there to build frame 3 with the layer's own code,
        // and the frames are carried across by hand.
        fake_radio *sta = fake_radio_attach("wt1", kSta2Mac(), o);
        wep_key(sta, 0x5a);
        sta->ic.ic_bss->ni_authmode = IEEE80211_AUTH_SHARED;
        // The temporary node stands for the access point on the station's side, so it gets that
        // address as its BSSID as well as its MAC. The reference it comes with is held until the
        // end of the test.
        struct ieee80211_node *bss = ieee80211_tmp_node(&sta->ic, ap->mac.data());
        IEEE80211_ADDR_COPY(bss->ni_bssid, ap->mac.data());
        Bytes challenge = ask(kSta2Mac());
        // The buffer is handed over to the node and the test does not free it, which is why it
        // comes from the kernel's allocator and not from new.
        bss->ni_challenge = static_cast<uint8_t *>(malloc_bsd(128, M_DEVBUF, 0));
        std::memcpy(bss->ni_challenge, challenge.data(), 128);
        sta->ic.ic_send_mgmt(&sta->ic, bss, IEEE80211_FC0_SUBTYPE_AUTH, 3);
        auto frames = sta->take_sent();
        ASSERT_EQ(frames.size(), 1u);
        // The second frame-control byte holds the protected bit. Without this check, a frame sent
        // in clear would only show up as a refusal further down.
        EXPECT_TRUE(frames[0][1] & IEEE80211_FC1_PROTECTED);
        ap->input(frames[0]);
        EXPECT_EQ(auth_answers(ap, kSta2Mac()), (std::vector<std::pair<int, int>>{{4, 0}}));
        EXPECT_TRUE(ieee80211_node_is_authorized(sta_node(ap, kSta2Mac())));
        // A sequence past the exchange is out of order.
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kSta2Mac(), ap->mac, auth_body(1, 5, 0)));
        // The answer carries the received sequence plus one: 5 comes back as 6, with the status
        // for a wrong sequence.
        EXPECT_EQ(auth_answers(ap, kSta2Mac()), (std::vector<std::pair<int, int>>{{6, IEEE80211_STATUS_SEQUENCE}}));
        // The node was made on the station's own state, so it is released before that radio is
        // detached.
        ieee80211_free_node(bss);
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Mgmt, AssociationFromAStrangerIsDeauthenticated)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        // No authentication precedes this frame, so the access point knows nothing of the sender
        // and answers with a deauthentication in place of an association response.
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ap->mac, kStaMac, ap->mac, assoc_body(0x0001, "wt")));
        auto sent = ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_DEAUTH);
        ASSERT_EQ(sent.size(), 1u);
        // The reason code is the first field of a deauthentication body, directly after the
        // header.
        EXPECT_EQ(le16_at(sent[0], IEEE80211_HDR_LEN), IEEE80211_REASON_ASSOC_NOT_AUTHED);
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_RX_ASSOC_NOTAUTH], 1u);
        // Other refusals: no ESS bit (status 10), an SSID of another network.
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kStaMac, ap->mac, auth_body(0, 1, 0)));
        ap->take_sent();
        EXPECT_EQ(associate(ap, kStaMac, {}, 0x0000), IEEE80211_STATUS_CAPINFO);
        // The refused station does not keep the node that its authentication made.
        EXPECT_EQ(sta_node(ap, kStaMac), nullptr);
        fake_radio_detach(ap);
    });
}

// An RSN element: group CCMP, the given pairwise suites, PSK.
Bytes rsn_ie(std::initializer_list<uint8_t> pairwise, bool truncated = false)
{
    // Version 1, the group suite (00-0f-ac type 4 is CCMP), then the number of pairwise suites as
    // a little-endian 16-bit value. That count is at byte 6 of the body and so at byte 8 of the
    // finished element, behind its id and length.
    Bytes b = {1, 0, 0x00, 0x0f, 0xac, 4, static_cast<uint8_t>(pairwise.size()), 0};
    for (uint8_t p : pairwise)
        b = b + Bytes{0x00, 0x0f, 0xac, p};
    // Ending after the pairwise suites leaves a correct element length but no key management list.
    if (truncated)
        return ie(IEEE80211_ELEMID_RSN, b);
    // One key management suite (00-0f-ac type 2 is PSK) and two bytes of capabilities, all zero.
    b = b + Bytes{1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
    return ie(IEEE80211_ELEMID_RSN, b);
}

TEST(Ieee80211Mgmt, RsnElementsChooseCcmpAndAreChecked)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        struct ieee80211com *ic = &ap->ic;
        ic->ic_flags |= IEEE80211_F_WPA2 | IEEE80211_F_PRIVACY;
        // Set to the group suite that rsn_ie writes, so that the rows differ only in the parts
        // they mean to test.
        ic->ic_bss->ni_rsn.rsn_mcastcipher = IEEE80211_CIPHER_AES_CCM;
        struct row {
            const char *what;
            Bytes rsn;
            // The sign tells the two outcomes apart: 0 and above is the status of an association
            // response, below 0 means that a deauthentication is expected and no response comes.
            int result;  // association status, or the deauthentication's reason (negated)
            int ucast;
        } rows[] = {
            {"TKIP and CCMP offered: CCMP", rsn_ie({RSN_CSE_TKIP, RSN_CSE_CCMP}), 0, IEEE80211_CIPHER_AES_CCM},
            {"TKIP only", rsn_ie({RSN_CSE_TKIP}), 0, IEEE80211_CIPHER_TKIP},
            {"a suite count past the element",
             [] {
                 Bytes b = rsn_ie({RSN_CSE_CCMP});
                 // The count says nine suites, which need 36 bytes, while only 12 bytes follow it
                 // in the element.
                 b[8] = 9;
                 return b;
             }(),
             -IEEE80211_REASON_IE_INVALID, 0},
            {"no key management", rsn_ie({RSN_CSE_CCMP}, true), -IEEE80211_REASON_IE_INVALID, 0},
            {"nothing we offer", rsn_ie({RSN_CSE_WRAP}), -IEEE80211_REASON_IE_INVALID, 0},
            {"no element while WPA2 is on", Bytes{}, -IEEE80211_REASON_RSN_REQUIRED, 0},
        };
        uint8_t n = 0;
        for (const auto &r : rows) {
            Mac sta = kStaMac;
            // A new station for each row, so no node or cipher choice is left over from the row
            // before.
            sta[5] = ++n;
            int status = associate(ap, sta, r.rsn);
            if (r.result >= 0) {
                EXPECT_EQ(status, r.result) << r.what;
                struct ieee80211_node *ni = sta_node(ap, sta);
                ASSERT_NE(ni, nullptr) << r.what;
                EXPECT_EQ(ni->ni_rsn.rsn_ucastcipher, r.ucast) << r.what;
                // An accepted station's node holds on to the element it associated with.
                EXPECT_NE(ni->ni_wpa_ie, nullptr) << r.what;
            } else {
                // With no association response to read, associate returns -1.
                EXPECT_EQ(status, -1) << r.what;
                EXPECT_EQ(sta_node(ap, sta), nullptr) << r.what;
            }
        }
        // One for each row with a negative result, the missing element included; the two accepted
        // rows add nothing.
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_ASSOC_BADWPAIE], 4u);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Mgmt, CountermeasuresRefuseWithTheNextSequence)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        // The state is switched on by hand, without the Michael failures that lead to it in use.
        ap->ic.ic_flags |= IEEE80211_F_COUNTERM;
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kStaMac, ap->mac, auth_body(0, 1, 0)));
        // The answer to sequence 1 has to be sequence 2, or the station could not match the
        // refusal to its request.
        EXPECT_EQ(auth_answers(ap, kStaMac), (std::vector<std::pair<int, int>>{{2, IEEE80211_STATUS_UNSPECIFIED}}));
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_RX_AUTH_COUNTERMEASURES], 1u);
        EXPECT_EQ(sta_node(ap, kStaMac), nullptr);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Mgmt, StationFollowsItsAccessPointsProtection)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        fake_radio_options o;
        o.ssid = "wt";
        fake_radio *sta = fake_radio_attach("wt1", kStaMac, o);
        scan_until_joined(sta, ap);
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        // Protection exists for 802.11g stations that share a channel with 802.11b ones, so the
        // flag is meaningful only in this mode.
        ASSERT_EQ(sta->ic.ic_curmode, IEEE80211_MODE_11G);
        EXPECT_FALSE(sta->ic.ic_flags & IEEE80211_F_USEPROT);
        // The name and channel of the network the station has joined. Together with kApMac as
        // sender and BSSID, they make the forged beacons count as its own access point's.
        const Bytes elems = ssid_ie("wt") + rates_ie({0x82, 0x84, 0x8b, 0x96}) + ds(6);
        // Bit 1 of the ERP byte (0x02) is the use-protection bit. The beacon is fed straight to
        // the station, so the real access point's settings play no part.
        sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, kApMac, kApMac,
                              beacon_body(100, 0x0421, elems + ie(IEEE80211_ELEMID_ERP, Bytes{0x02}))));
        EXPECT_TRUE(sta->ic.ic_flags & IEEE80211_F_USEPROT) << "protection on at that beacon";
        // The same beacon with the bit clear: the flag has to follow in both directions, not just
        // be switched on.
        sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, kApMac, kApMac,
                              beacon_body(100, 0x0421, elems + ie(IEEE80211_ELEMID_ERP, Bytes{0x00}))));
        EXPECT_FALSE(sta->ic.ic_flags & IEEE80211_F_USEPROT);
        // Set by hand to a value other than 0, so that the reset by the next beacon can be seen.
        sta->ic.ic_bmiss_count = 1;
        sta->input(
            mgmt_frame(IEEE80211_FC0_SUBTYPE_BEACON, kBroadcast, kApMac, kApMac, beacon_body(100, 0x0421, elems)));
        EXPECT_EQ(sta->ic.ic_bmiss_count, 0) << "a beacon of the own BSS clears the miss count";
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

}  // namespace

// Frame output: data encapsulation by operating mode (directions and addresses), sequence
// numbers per traffic identifier, QoS headers, what privacy does to data and EAPOL frames,
// the elements of beacons and association responses, the beacon's TIM, and 802.11b durations.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/netif/if.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

const Mac kFar = {0x02, 0x00, 0x00, 0x00, 0xfa, 0x01};  // a host behind the other end

// An Ethernet frame from src to dst of an Ethernet type, queued on the radio's interface (its
// start routine takes it). An IPv4 payload carries the type-of-service byte given.
void send_eth(fake_radio *fr, const Mac &dst, const Mac &src, uint16_t type, uint8_t tos = 0, int len = 60)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    uint8_t *p = mtod(m, uint8_t *);
    std::memset(p, 0, static_cast<size_t>(len));
    std::memcpy(p, dst.data(), 6);
    std::memcpy(p + 6, src.data(), 6);
    p[12] = static_cast<uint8_t>(type >> 8);
    p[13] = static_cast<uint8_t>(type);
    p[14] = 0x45;
    p[15] = tos;
    m->m_len = m->m_pkthdr.len = len;
    ifq_enqueue(fr->ifp(), m, nullptr);
}

std::vector<Bytes> data_frames(fake_radio *fr)
{
    std::vector<Bytes> out;
    for (const Bytes &f : fr->take_sent())
        if (fc_type(f) == IEEE80211_FC0_TYPE_DATA)
            out.push_back(f);
    return out;
}

uint16_t seq_of(const Bytes &f)
{
    return le16_at(f, IEEE80211_SEQ_OFF) >> IEEE80211_SEQ_SEQ_SHIFT;
}

TEST(Ieee80211Output, DirectionsAndAddressesByMode)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        fake_radio_options o;
        o.ssid = "wt";
        fake_radio *sta = fake_radio_attach("wt1", kStaMac, o);
        scan_until_joined(sta, ap);
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        sta->take_sent();
        ap->take_sent();
        struct row {
            const char *what;
            fake_radio *from;
            Mac dst, src;
            uint8_t dir;
            Mac a1, a2, a3;
        } rows[] = {
            {"station to a host behind its AP", sta, kFar, kStaMac, IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kFar},
            {"AP to its station, for a host behind it", ap, kStaMac, kFar, IEEE80211_FC1_DIR_FROMDS, kStaMac, kApMac,
             kFar},
            {"AP to every station", ap, kBroadcast, kApMac, IEEE80211_FC1_DIR_FROMDS, kBroadcast, kApMac, kApMac},
        };
        for (const auto &r : rows) {
            send_eth(r.from, r.dst, r.src, ETHERTYPE_IP);
            auto frames = data_frames(r.from);
            ASSERT_EQ(frames.size(), 1u) << r.what;
            const Bytes &f = frames[0];
            EXPECT_EQ(f[1] & IEEE80211_FC1_DIR_MASK, r.dir) << r.what;
            EXPECT_EQ(mac_at(f, IEEE80211_ADDR1_OFF), r.a1) << r.what;
            EXPECT_EQ(mac_at(f, IEEE80211_ADDR2_OFF), r.a2) << r.what;
            EXPECT_EQ(mac_at(f, IEEE80211_ADDR3_OFF), r.a3) << r.what;
            EXPECT_EQ(Bytes(f.begin() + IEEE80211_HDR_LEN, f.begin() + IEEE80211_HDR_LEN + 8),
                      (Bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00}))
                << r.what << ": an RFC 1042 header with the Ethernet type";
            EXPECT_EQ(f.size(), static_cast<size_t>(IEEE80211_HDR_LEN + 8 + 60 - 14)) << r.what;
        }
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Output, SequenceNumbersPerTrafficIdentifier)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        associate_authorized(ap, kStaMac);
        struct ieee80211_node *ni = sta_node(ap, kStaMac);
        ASSERT_NE(ni, nullptr);
        ni->ni_flags |= IEEE80211_NODE_QOS;
        uint16_t seq0 = ni->ni_txseqs[0];
        // Management frames to the node take its first counter.
        ieee80211_send_mgmt(&ap->ic, ni, IEEE80211_FC0_SUBTYPE_PROBE_RESP, 0);
        auto mgmt = ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_RESP);
        ASSERT_EQ(mgmt.size(), 1u);
        EXPECT_EQ(seq_of(mgmt[0]), seq0);
        EXPECT_EQ(ni->ni_txseqs[0], seq0 + 1);
        ap->take_sent();
        struct row {
            const char *what;
            uint8_t tos;
            int tid;
        } rows[] = {
            {"best effort", 0x00, 0}, {"voice", 0xe0, 6},       {"video", 0xa0, 5},
            {"background", 0x20, 1},  {"voice again", 0xb8, 6}, {"best effort again", 0x00, 0},
        };
        uint16_t expect[IEEE80211_NUM_TID + 1] = {};
        std::memcpy(expect, ni->ni_txseqs, sizeof expect);
        for (const auto &r : rows) {
            send_eth(ap, kStaMac, kFar, ETHERTYPE_IP, r.tos);
            auto frames = data_frames(ap);
            ASSERT_EQ(frames.size(), 1u) << r.what;
            const Bytes &f = frames[0];
            EXPECT_EQ(fc_subtype(f), IEEE80211_FC0_SUBTYPE_QOS) << r.what;
            EXPECT_EQ(f[IEEE80211_HDR_LEN] & IEEE80211_QOS_TID_MASK, r.tid) << r.what;
            EXPECT_EQ(seq_of(f), expect[r.tid]) << r.what;
            expect[r.tid]++;
            EXPECT_EQ(Bytes(f.begin() + IEEE80211_HDR_LEN + 2, f.begin() + IEEE80211_HDR_LEN + 5),
                      (Bytes{0xaa, 0xaa, 0x03}))
                << r.what << ": the LLC header after the two QoS bytes";
        }
        // EAPOL never goes as QoS data (keys may be missing on the station's other queues).
        send_eth(ap, kStaMac, kApMac, ETHERTYPE_PAE);
        auto eapol = data_frames(ap);
        ASSERT_EQ(eapol.size(), 1u);
        EXPECT_EQ(fc_subtype(eapol[0]), IEEE80211_FC0_SUBTYPE_DATA);
        EXPECT_EQ(seq_of(eapol[0]), expect[0]);
        fake_radio_detach(ap);
    });
}

// A WEP key of 5 bytes as default transmit key.
void set_wep(fake_radio *fr)
{
    struct ieee80211com *ic = &fr->ic;
    struct ieee80211_key *k = &ic->ic_nw_keys[0];
    ASSERT_EQ(ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k), 1);
    k->wk_keylen = 5;
    std::memset(k->wk_key, 0x33, 5);
    ASSERT_EQ(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr), 1);
    ic->ic_def_txkey = 0;
}

TEST(Ieee80211Output, PrivacyWithoutAKeySendsOnlyEapol)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        associate_authorized(ap, kStaMac);
        struct ieee80211com *ic = &ap->ic;
        ic->ic_flags |= IEEE80211_F_PRIVACY;
        send_eth(ap, kStaMac, kFar, ETHERTYPE_IP);
        EXPECT_TRUE(data_frames(ap).empty()) << "no cleartext while privacy is on";
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_TX_NODEFKEY], 1u);
        send_eth(ap, kStaMac, kApMac, ETHERTYPE_PAE);
        auto eapol = data_frames(ap);
        ASSERT_EQ(eapol.size(), 1u) << "EAPOL sets the keys up and goes in clear";
        EXPECT_FALSE(eapol[0][1] & IEEE80211_FC1_PROTECTED);
        // With a key, data is protected: IV with the key id, then the cipher text.
        set_wep(ap);
        send_eth(ap, kStaMac, kFar, ETHERTYPE_IP);
        auto data = data_frames(ap);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_TRUE(data[0][1] & IEEE80211_FC1_PROTECTED);
        EXPECT_EQ(data[0].size(), static_cast<size_t>(IEEE80211_HDR_LEN + 4 + 8 + 46 + 4));
        EXPECT_EQ(data[0][IEEE80211_HDR_LEN + 3], 0) << "key id 0";
        EXPECT_NE(Bytes(data[0].begin() + IEEE80211_HDR_LEN + 4, data[0].begin() + IEEE80211_HDR_LEN + 7),
                  (Bytes{0xaa, 0xaa, 0x03}))
            << "the LLC header is not in clear";
        // EAPOL under WEP without WPA is sent in clear (802.1X sets the keys over it).
        send_eth(ap, kStaMac, kApMac, ETHERTYPE_PAE);
        eapol = data_frames(ap);
        ASSERT_EQ(eapol.size(), 1u);
        EXPECT_FALSE(eapol[0][1] & IEEE80211_FC1_PROTECTED);
        fake_radio_detach(ap);
    });
}

// The elements of a frame body from `off`, in order, as (id, length).
std::vector<std::pair<int, int>> elements(const Bytes &f, size_t off)
{
    std::vector<std::pair<int, int>> out;
    while (off + 2 <= f.size()) {
        out.emplace_back(f[off], f[off + 1]);
        off += 2u + f[off + 1];
    }
    return out;
}

TEST(Ieee80211Output, BeaconElementsAndTheTim)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        struct ieee80211com *ic = &ap->ic;
        struct ieee80211_beacon_offsets bo {};
        struct mbuf *m = ieee80211_beacon_alloc(ic, ic->ic_bss, &bo);
        ASSERT_NE(m, nullptr);
        auto flat = [&] {
            Bytes b(static_cast<size_t>(m->m_pkthdr.len));
            m_copydata(m, 0, m->m_pkthdr.len, b.data());
            return b;
        };
        Bytes b = flat();
        EXPECT_EQ(fc_subtype(b), IEEE80211_FC0_SUBTYPE_BEACON);
        EXPECT_EQ(mac_at(b, IEEE80211_ADDR1_OFF), kBroadcast);
        EXPECT_EQ(le16_at(b, IEEE80211_HDR_LEN + 8), 100) << "beacon interval";
        EXPECT_EQ(le16_at(b, IEEE80211_HDR_LEN + 10) & IEEE80211_CAPINFO_ESS, IEEE80211_CAPINFO_ESS);
        // SSID, rates, DS, TIM, ERP and extended rates in 11g.
        auto ids = elements(b, IEEE80211_HDR_LEN + 12);
        ASSERT_GE(ids.size(), 6u);
        EXPECT_EQ(ids[0], (std::pair<int, int>{IEEE80211_ELEMID_SSID, 2}));
        EXPECT_EQ(ids[1].first, IEEE80211_ELEMID_RATES);
        EXPECT_EQ(ids[2], (std::pair<int, int>{IEEE80211_ELEMID_DSPARMS, 1}));
        EXPECT_EQ(ids[3], (std::pair<int, int>{IEEE80211_ELEMID_TIM, 4}));
        EXPECT_EQ(find_ie(b, IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_DSPARMS), Bytes{6});
        EXPECT_EQ(find_ie(b, IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_ERP).size(), 1u);
        // A station with frames pending only at association id 17: the partial bitmap starts
        // at byte 2 (an even offset) and is one byte long.
        ASSERT_NE(ic->ic_tim_bitmap, nullptr);
        ic->ic_tim_bitmap[17 / 8] |= 1u << (17 % 8);
        ic->ic_ps_pending = 1;
        ic->ic_flags |= IEEE80211_F_TIMUPDATE;
        int before = m->m_pkthdr.len;
        ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0);
        b = flat();
        EXPECT_EQ(m->m_pkthdr.len, before) << "a one-byte bitmap as before";
        Bytes tim = find_ie(b, IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_TIM);
        ASSERT_EQ(tim.size(), 4u);
        EXPECT_EQ(tim[2], 2) << "bitmap control: offset 2";
        EXPECT_EQ(tim[3], 0x02) << "bit 1 of byte 2 is aid 17";
        // Pending at 17 and 40: bytes 2 to 5, and the frame's elements after the TIM moved.
        ic->ic_tim_bitmap[40 / 8] |= 1u << (40 % 8);
        ic->ic_flags |= IEEE80211_F_TIMUPDATE;
        EXPECT_EQ(ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0), 1) << "the TIM's length changed";
        b = flat();
        EXPECT_EQ(m->m_pkthdr.len, before + 3);
        tim = find_ie(b, IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_TIM);
        EXPECT_EQ(tim, (Bytes{tim[0], tim[1], 2, 0x02, 0, 0, 0x01}));
        EXPECT_EQ(find_ie(b, IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_ERP).size(), 1u) << "the trailer kept";
        EXPECT_EQ(elements(b, IEEE80211_HDR_LEN + 12).size(), ids.size());
        // Nothing pending: back to one zero byte at offset 0.
        std::memset(ic->ic_tim_bitmap, 0, ic->ic_tim_len);
        ic->ic_ps_pending = 0;
        ic->ic_flags |= IEEE80211_F_TIMUPDATE;
        ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0);
        tim = find_ie(flat(), IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_TIM);
        EXPECT_EQ(tim, (Bytes{tim[0], tim[1], 0, 0}));
        m_freem(m);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Output, AssociationResponseAndProbeResponseElements)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kStaMac, ap->mac, auth_body(0, 1, 0)));
        ap->take_sent();
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ap->mac, kStaMac, ap->mac, assoc_body(0x0421, "wt")));
        auto resp = ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
        ASSERT_EQ(resp.size(), 1u);
        EXPECT_EQ(le16_at(resp[0], IEEE80211_HDR_LEN + 2), 0) << "status";
        EXPECT_EQ(le16_at(resp[0], IEEE80211_HDR_LEN + 4), 0xc001) << "aid 1 with its two top bits";
        auto ids = elements(resp[0], IEEE80211_HDR_LEN + 6);
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[0], (std::pair<int, int>{IEEE80211_ELEMID_RATES, 8}));
        EXPECT_EQ(ids[1], (std::pair<int, int>{IEEE80211_ELEMID_XRATES, 4}));
        // A probe response names the network and its channel; privacy shows in the capability.
        ap->ic.ic_flags |= IEEE80211_F_PRIVACY;
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_PROBE_REQ, kBroadcast, kOtherMac, kBroadcast,
                             ssid_ie("") + rates_ie({0x82})));
        auto probe = ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_RESP);
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_EQ(le16_at(probe[0], IEEE80211_HDR_LEN + 10) & (IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY),
                  IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY);
        EXPECT_EQ(find_ie(probe[0], IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_SSID), (Bytes{'w', 't'}));
        EXPECT_EQ(find_ie(probe[0], IEEE80211_HDR_LEN + 12, IEEE80211_ELEMID_DSPARMS), Bytes{6});
        fake_radio_detach(ap);
    });
}

// A 24-byte unicast data header (the duration rules look at its kind and address 1).
Bytes header_to(const Mac &a1)
{
    Bytes h(IEEE80211_HDR_LEN, 0);
    h[0] = IEEE80211_FC0_TYPE_DATA;
    std::copy(a1.begin(), a1.end(), h.begin() + IEEE80211_ADDR1_OFF);
    return h;
}

TEST(Ieee80211Output, DurationsOf80211b)
{
    // Long preamble: 202 us; short: 106 us. ACK time = preamble + 224 / control rate.
    struct row {
        const char *what;
        Mac a1;
        int len;
        uint32_t flags;
        size_t fraglen, rate;
        int npkt;
        uint16_t rts0, data0, plcp0, rtsn, datan, plcpn;
    } rows[] = {
        // (24 + 1480) x 8 x 2 / 22 = 1093.8 -> 1094; ACK 202 + 56; RTS 2 x 202 + 56 + 1094 + 258.
        {"1500 bytes at 11 Mbit/s", kApMac, 1500, 0, 2346, 22, 1, 1812, 258, 1094, 1812, 258, 1094},
        // A group address has no acknowledgement: (24 + 104) x 8 x 2 / 2 = 1024.
        {"broadcast 124 bytes at 1 Mbit/s", kBroadcast, 124, 0, 2346, 2, 1, 2 * 202 + 112 + 1024, 0, 1024,
         2 * 202 + 112 + 1024, 0, 1024},
        // Short preamble at 2 Mbit/s, 1000 payload bytes in 256-byte fragments: 4 packets, the
        // first 260 bytes on the air, the last 232 + 4 = 236.
        {"fragments at 2 Mbit/s", kApMac, 1024, IEEE80211_F_SHPREAMBLE, 256, 4, 4, 2 * 106 + 112 + 1136 + 218, 218,
         1136, 2 * 106 + 112 + 1040 + 218, 218, 1040},
    };
    for (const auto &r : rows) {
        Bytes h = header_to(r.a1);
        struct ieee80211_duration d0 {
        }, dn{};
        int npkt = -1;
        ASSERT_EQ(ieee80211_compute_duration(h.data(), nullptr, r.len, r.flags, r.fraglen, r.rate, &d0, &dn, &npkt, 0),
                  0)
            << r.what;
        EXPECT_EQ(npkt, r.npkt) << r.what;
        EXPECT_EQ(d0.d_rts_dur, r.rts0) << r.what;
        EXPECT_EQ(d0.d_data_dur, r.data0) << r.what;
        EXPECT_EQ(d0.d_plcp_len, r.plcp0) << r.what;
        EXPECT_EQ(dn.d_rts_dur, r.rtsn) << r.what;
        EXPECT_EQ(dn.d_data_dur, r.datan) << r.what;
        EXPECT_EQ(dn.d_plcp_len, r.plcpn) << r.what;
    }
    Bytes h = header_to(kApMac);
    struct ieee80211_duration d0 {
    }, dn{};
    EXPECT_EQ(ieee80211_compute_duration(h.data(), nullptr, 100, 0, 2346, 12, &d0, &dn, nullptr, 0), -1)
        << "an OFDM rate has no 802.11b duration";
}

}  // namespace

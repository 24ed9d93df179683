// The 802.11 wire format on byte fixtures: frames made once with scapy and pasted in as hex,
// read through the accessors at every alignment; elements walked only where they lie inside
// the frame; the LLC/SNAP header written and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/wireless/ieee80211_wire.h"

extern "C" int ieee80211_wire_c_hdrsize(const unsigned char *frame);

namespace {

std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Dot11(type=2, subtype=8, FCfield='to-DS+retry', a1 ..0a:01, a2 ..05:01, a3 ..0e:01, SC=123<<4|3)
//   / Dot11QoS(TID=5) / LLC / SNAP(code=0x0800) / b'\x45'
const std::string kQosData = "88090000020000000a01020000000501020000000e01b3070500aaaa03000000080045";
// Dot11 beacon from 02:00:00:00:0a:01, interval 100, ESS+privacy, SSID "wire", 4 rates, RSN.
const std::string kBeacon =
    "80000000ffffffffffff020000000a01020000000a017000000000000000000064001100000477697265010482848b96301401"
    "00000fac040100000fac040100000fac020000";
// Dot11 data, to-DS+from-DS, four addresses.
const std::string kFourAddr = "080300000200000000010200000000020200000000030000020000000004";

template <typename F>
void at_every_alignment(const std::vector<uint8_t> &frame, F &&check)
{
    for (size_t shift = 0; shift < 8; shift++) {
        std::vector<uint8_t> buf(frame.size() + shift);
        std::memcpy(buf.data() + shift, frame.data(), frame.size());
        check(buf.data() + shift, frame.size());
    }
}

TEST(Ieee80211Wire, QosDataFrameFields)
{
    at_every_alignment(hex(kQosData), [](const uint8_t *f, size_t n) {
        ASSERT_EQ(n, 35u);
        EXPECT_EQ(ieee80211_fc_type(f), IEEE80211_FC0_TYPE_DATA);
        EXPECT_EQ(ieee80211_fc_subtype(f), IEEE80211_FC0_SUBTYPE_QOS);
        EXPECT_EQ(ieee80211_fc_dir(f), IEEE80211_FC1_DIR_TODS);
        EXPECT_TRUE(f[1] & IEEE80211_FC1_RETRY);
        EXPECT_TRUE(ieee80211_is_qosdata(f));
        EXPECT_EQ(ieee80211_hdrsize_of(f), 26);
        EXPECT_EQ(ieee80211_qos_tid(f), 5);
        uint16_t seq = ieee80211_get_seq(f);
        EXPECT_EQ(seq >> IEEE80211_SEQ_SEQ_SHIFT, 123);
        EXPECT_EQ(seq & IEEE80211_SEQ_FRAG_MASK, 3);
        EXPECT_EQ(f[IEEE80211_ADDR1_OFF + 5], 0x01);
        EXPECT_EQ(f[IEEE80211_ADDR2_OFF + 4], 0x05);
        EXPECT_EQ(f[IEEE80211_ADDR3_OFF + 4], 0x0e);
        EXPECT_TRUE(llc_is_rfc1042(f + 26));
        EXPECT_EQ(get_be16(f, 26 + 6), 0x0800);
        EXPECT_EQ(ieee80211_wire_c_hdrsize(f), 26);
    });
}

TEST(Ieee80211Wire, HeaderSizesByKind)
{
    auto four = hex(kFourAddr);
    EXPECT_EQ(ieee80211_fc_dir(four.data()), IEEE80211_FC1_DIR_DSTODS);
    EXPECT_EQ(ieee80211_hdrsize_of(four.data()), 30);
    EXPECT_FALSE(ieee80211_is_qosdata(four.data()));
    auto beacon = hex(kBeacon);
    EXPECT_EQ(ieee80211_hdrsize_of(beacon.data()), 24);
    EXPECT_FALSE(ieee80211_is_qosdata(beacon.data()));
    // A QoS bit on a management frame is no QoS data.
    beacon[0] |= IEEE80211_FC0_SUBTYPE_QOS;
    EXPECT_FALSE(ieee80211_is_qosdata(beacon.data()));
}

TEST(Ieee80211Wire, BeaconElementsWalkInsideTheFrame)
{
    at_every_alignment(hex(kBeacon), [](const uint8_t *f, size_t n) {
        const uint8_t *body = f + IEEE80211_HDR_LEN;
        EXPECT_EQ(get_le16(body, 8), 100);
        EXPECT_EQ(get_le16(body, 10), IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY);
        std::vector<int> ids;
        const uint8_t *end = f + n;
        const uint8_t *p = body + IEEE80211_BEACON_FIXED_LEN;
        for (const uint8_t *e; (e = ieee80211_ie_at(p, end)) != nullptr; p = e + 2 + e[1])
            ids.push_back(e[0]);
        EXPECT_EQ(p, end);
        EXPECT_EQ(ids, (std::vector<int>{IEEE80211_ELEMID_SSID, IEEE80211_ELEMID_RATES, IEEE80211_ELEMID_RSN}));
    });
}

TEST(Ieee80211Wire, ElementsPastTheEndAreRefused)
{
    const uint8_t buf[] = {0, 4, 'a', 'b', 'c', 'd', 1, 3, 0x82, 0x84};
    const uint8_t *end = buf + sizeof buf;
    struct row {
        size_t at;
        size_t len;
        bool whole;
    } rows[] = {
        {0, sizeof buf, true},  // an SSID of 4 bytes
        {0, 5, false},          // its body cut short
        {0, 1, false},          // only the id
        {0, 0, false},          // nothing
        {6, 4, false},          // rates claiming 3 bytes, 2 there
        {2, 8, false},          // 'a' with length 'b' (98) runs past the end
    };
    for (const auto &r : rows) {
        const uint8_t *e = ieee80211_ie_at(buf + r.at, buf + r.at + r.len);
        EXPECT_EQ(e != nullptr, r.whole) << "at " << r.at << " len " << r.len;
    }
    EXPECT_EQ(ieee80211_ie_at(nullptr, end), nullptr);
    const uint8_t empty_ssid[] = {0, 0};
    EXPECT_NE(ieee80211_ie_at(empty_ssid, empty_ssid + 2), nullptr);
}

TEST(Ieee80211Wire, VendorElementsByOuiAndType)
{
    const uint8_t wpa[] = {221, 6, 0x00, 0x50, 0xf2, 0x01, 0x01, 0x00};
    const uint8_t wme[] = {221, 7, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x00};
    const uint8_t other[] = {221, 4, 0x00, 0x10, 0x18, 0x02};
    const uint8_t shortie[] = {221, 3, 0x00, 0x50, 0xf2};
    EXPECT_TRUE(ieee80211_is_wpa_ie(wpa));
    EXPECT_FALSE(ieee80211_is_wme_ie(wpa));
    EXPECT_TRUE(ieee80211_is_wme_ie(wme));
    EXPECT_FALSE(ieee80211_is_wpa_ie(other));
    EXPECT_FALSE(ieee80211_is_wpa_ie(shortie));
}

// Beacons from 02:00:00:00:0a:01 (SSID "ps", two rates) whose TIM element shows frames buffered
// for some stations: the bitmap's first byte is at an offset, and only its bytes are there.
TEST(Ieee80211Wire, TimBitsByAssociationId)
{
    struct row {
        const char *what, *frame;
        std::vector<uint16_t> buffered;  // of the association ids 1..40 (flag bits set: 0xc000)
    } rows[] = {
        {"offset 2, station 17",
         "80000000ffffffffffff020000000a01020000000a0100000000000000000000640000010002707301028284050400010202",
         {17}},
        {"offset 0, group traffic, stations 1, 7 and 8",
         "80000000ffffffffffff020000000a01020000000a010000000000000000000064000001000270730102828405050001018201",
         {1, 7, 8}},
        {"no bitmap byte",
         "80000000ffffffffffff020000000a01020000000a01000000000000000000006400000100027073010282840503000100",
         {}},
    };
    for (const auto &r : rows) {
        at_every_alignment(hex(r.frame), [&](const uint8_t *f, size_t n) {
            const uint8_t *tim = ieee80211_beacon_tim(f, n);
            ASSERT_NE(tim, nullptr) << r.what;
            EXPECT_EQ(tim[0], IEEE80211_ELEMID_TIM);
            std::vector<uint16_t> seen;
            for (uint16_t aid = 1; aid <= 40; aid++)
                if (ieee80211_tim_has_aid(tim, static_cast<uint16_t>(aid | IEEE80211_AID_FLAGS)))
                    seen.push_back(aid);
            EXPECT_EQ(seen, r.buffered) << r.what;
            // Cut inside the TIM: the element is not in the frame.
            EXPECT_EQ(ieee80211_beacon_tim(f, n - 1), nullptr) << r.what;
        });
    }
    auto beacon = hex(kBeacon);
    EXPECT_EQ(ieee80211_beacon_tim(beacon.data(), beacon.size()), nullptr) << "a beacon without TIM";
    EXPECT_EQ(ieee80211_beacon_tim(beacon.data(), IEEE80211_HDR_LEN + 4), nullptr) << "shorter than its fixed fields";
}

TEST(Ieee80211Wire, SnapAndSequenceWrittenAndRead)
{
    uint8_t llc[LLC_SNAP_LEN];
    llc_put_rfc1042(llc, ETHERTYPE_PAE);
    EXPECT_TRUE(llc_is_rfc1042(llc));
    EXPECT_EQ(get_be16(llc, 6), ETHERTYPE_PAE);
    llc[3] = 0xf8;  // bridge-tunnel OUI: not RFC 1042
    EXPECT_FALSE(llc_is_rfc1042(llc));
    uint8_t wh[IEEE80211_HDR_LEN] = {};
    ieee80211_put_seq(wh, static_cast<uint16_t>(4095 << IEEE80211_SEQ_SEQ_SHIFT | 15));
    EXPECT_EQ(wh[IEEE80211_SEQ_OFF], 0xff);
    EXPECT_EQ(wh[IEEE80211_SEQ_OFF + 1], 0xff);
    EXPECT_EQ(ieee80211_get_seq(wh), 0xffff);
}

}  // namespace

// Test support of the 802.11 tests: scenarios in a running stack (a child process), fake
// radios that hear each other, and small readers of the frames the layer sent.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_radio.h"
#include "sys/mem/mbuf.h"
#include "stack_child.h"

namespace wireless_test {

inline constexpr Mac kApMac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
inline constexpr Mac kStaMac = {0x02, 0x00, 0x00, 0x00, 0x05, 0x01};
inline constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x0e, 0x01};

// Runs fn in the stack context of a fresh stack (a child process); its failures fail the test.
inline void in_fresh_stack(const std::function<void()> &fn, int timeout_s = 120)
{
    int status = stack_test::run_stack(
        {}, [&] { stack_test::in_stack(fn); }, timeout_s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// Frames between radios until none is left (each radio hears what the others sent).
inline void pump(std::vector<fake_radio *> radios, int rounds = 32)
{
    for (int r = 0; r < rounds; r++) {
        bool any = false;
        for (fake_radio *from : radios) {
            for (const Bytes &f : from->take_sent()) {
                any = true;
                for (fake_radio *to : radios)
                    if (to != from)
                        to->input(f);
            }
        }
        if (!any)
            return;
    }
}

inline uint8_t fc_subtype(const Bytes &f)
{
    return f[0] & IEEE80211_FC0_SUBTYPE_MASK;
}
inline uint8_t fc_type(const Bytes &f)
{
    return f[0] & IEEE80211_FC0_TYPE_MASK;
}
inline uint16_t le16_at(const Bytes &f, size_t off)
{
    return static_cast<uint16_t>(f[off] | f[off + 1] << 8);
}
inline Mac mac_at(const Bytes &f, size_t off)
{
    Mac m;
    std::copy(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off) + 6, m.begin());
    return m;
}
// The body of an element with this id in a management body from `off` on, or empty.
inline Bytes find_ie(const Bytes &f, size_t off, uint8_t id)
{
    while (off + 2 <= f.size()) {
        uint8_t len = f[off + 1];
        if (off + 2 + len > f.size())
            break;
        if (f[off] == id)
            return Bytes(f.begin() + static_cast<long>(off) + 2, f.begin() + static_cast<long>(off) + 2 + len);
        off += 2u + len;
    }
    return {};
}

}  // namespace wireless_test

namespace wireless_test {

// An access point on channel 6 with SSID "wt", running.
inline fake_radio *make_ap(const std::string &name, fake_radio_options o = {})
{
    o.opmode = IEEE80211_M_HOSTAP;
    if (o.channel == 0)
        o.channel = 6;
    if (o.ssid.empty())
        o.ssid = "wt";
    fake_radio *ap = fake_radio_attach(name, kApMac, o);
    ap->up();
    return ap;
}

inline Bytes auth_body(uint16_t alg, uint16_t seq, uint16_t status)
{
    return {static_cast<uint8_t>(alg),      static_cast<uint8_t>(alg >> 8), static_cast<uint8_t>(seq),
            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(status),   static_cast<uint8_t>(status >> 8)};
}

inline Bytes assoc_body(uint16_t capinfo, const std::string &ssid, const Bytes &extra = {})
{
    Bytes b = {static_cast<uint8_t>(capinfo), static_cast<uint8_t>(capinfo >> 8), 10, 0};
    return b + ssid_ie(ssid) + rates_ie({0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}) +
           ie(IEEE80211_ELEMID_XRATES, Bytes{0x30, 0x48, 0x60, 0x6c}) + extra;
}

// A station's open-system authentication and association with ap (frames from sta); the
// association response's status, or -1 when none came.
inline int associate(fake_radio *ap, const Mac &sta, const Bytes &extra = {}, uint16_t capinfo = 0x0421)
{
    ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, sta, ap->mac, auth_body(0, 1, 0)));
    ap->input(mgmt_frame(
        IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ap->mac, sta, ap->mac,
        assoc_body(capinfo,
                   ap->ic.ic_bss->ni_esslen != 0
                       ? std::string(reinterpret_cast<char *>(ap->ic.ic_bss->ni_essid), ap->ic.ic_bss->ni_esslen)
                       : std::string(),
                   extra)));
    int status = -1;
    for (const Bytes &f : ap->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_ASSOC_RESP))
        if (mac_at(f, IEEE80211_ADDR1_OFF) == sta)
            status = le16_at(f, IEEE80211_HDR_LEN + 2);
    ap->take_sent();
    return status;
}

inline struct ieee80211_node *sta_node(fake_radio *ap, const Mac &sta)
{
    struct ieee80211_node *ni = ieee80211_find_node(&ap->ic.ic_sta, sta.data());
    if (ni != nullptr)
        ieee80211_free_node(ni);  // the table keeps it; the test only looks
    return ni;
}

// Walks the station's scan channel by channel (the driver's dwell timer does this) with the AP
// answering, until it is past SCAN.
inline void scan_until_joined(fake_radio *sta, fake_radio *ap)
{
    sta->up();
    for (int i = 0; i < 40 && sta->ic.ic_state == IEEE80211_S_SCAN; i++) {
        pump({sta, ap});
        if (sta->ic.ic_state == IEEE80211_S_SCAN)
            ieee80211_next_scan(&sta->ic);
    }
    pump({sta, ap});
}

}  // namespace wireless_test

namespace wireless_test {

// What the layer hands up to the interface's input routine, in place of Ethernet input.
struct up_capture {
    static std::vector<Bytes> &frames()
    {
        static std::vector<Bytes> f;
        return f;
    }
    static void input(struct ifnet *, struct mbuf *m)
    {
        Bytes b(static_cast<size_t>(m->m_pkthdr.len));
        m_copydata(m, 0, m->m_pkthdr.len, b.data());
        frames().push_back(b);
        m_freem(m);
    }
    explicit up_capture(fake_radio *fr)
    {
        fr->ifp()->if_input = input;
        frames().clear();
    }
    std::vector<Bytes> take()
    {
        std::vector<Bytes> out;
        out.swap(frames());
        return out;
    }
};

// An associated, authorized station of ap (its data goes up).
inline void associate_authorized(fake_radio *ap, const Mac &sta)
{
    EXPECT_EQ(associate(ap, sta), 0);
    if (struct ieee80211_node *ni = sta_node(ap, sta))
        ieee80211_node_authorize(ni);
}

}  // namespace wireless_test

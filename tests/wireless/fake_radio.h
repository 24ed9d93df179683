// The fake radio: an 802.11 instance on the real layer with no medium, for tests that drive the
// layer with frames they make and judge the frames it sends. Frames handed to input() go
// through ieee80211_input with the node the layer finds for them, as a driver's receive path
// hands them over; everything the layer sends (management frames, encapsulated and protected
// data frames) is taken by the start routine and collected as it would go on the air. Every
// state change and send_mgmt call is recorded. The watchdog is stepped by the test (a stepped
// clock of whole seconds). Stack context throughout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

namespace wireless_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

struct mgmt_call {
    int subtype;
    int arg;
    Mac to;
};

struct fake_radio_options {
    int opmode = IEEE80211_M_STA;
    uint32_t caps = IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_AHDEMO | IEEE80211_C_MONITOR |
                    IEEE80211_C_PMGT | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE | IEEE80211_C_WPA1 |
                    IEEE80211_C_WPA2 | IEEE80211_C_TXPMGT;
    bool band_bg = true;    // 2.4 GHz channels 1 to 14 with 11b and 11g rates
    bool band_a = false;    // 5 GHz channels 36 to 48 with 11a rates
    bool cck_only = false;  // 2.4 GHz channels with CCK only (an 11b radio)
    int max_aid = 128;
    int channel = 0;  // desired channel (0: none)
    int keymax = 0;   // hardware key slots (0: none; keys get the default slots)
    std::string ssid;
};

struct fake_radio {
    struct etherif ec;  // the interface (its softc points here)
    struct ieee80211com ic;
    Mac mac{};
    std::vector<Bytes> sent;  // frames as they would go on the air, oldest first
    std::vector<mgmt_call> mgmt_calls;
    std::vector<std::pair<int, int>> states;  // (new state, arg) of every newstate call
    int (*layer_send_mgmt)(struct ieee80211com *, struct ieee80211_node *, int, int) = nullptr;
    int (*layer_newstate)(struct ieee80211com *, enum ieee80211_state, int) = nullptr;
    bool hold_output = false;  // the start routine leaves frames queued
    std::vector<bool> slots;   // hardware key slots in use

    struct ifnet *ifp() { return &ec.ec_if; }
    // One received frame; the result of ieee80211_input.
    int input(std::span<const uint8_t> frame, int rssi = 50, uint32_t mflags = 0);
    // The frames sent so far, removed from the record.
    std::vector<Bytes> take_sent();
    // The management frames of one subtype among what was sent (taken).
    std::vector<Bytes> take_sent_mgmt(int subtype);
    // n watchdog seconds.
    void tick(int seconds);
    // Brings the interface up and the layer to its first state (SCAN, or RUN in monitor mode).
    void up();
};

// Attaches a radio named `name` (stack context); detach frees it.
fake_radio *fake_radio_attach(const std::string &name, const Mac &mac, const fake_radio_options &opts = {});
void fake_radio_detach(fake_radio *fr);

// Frames between two radios until neither sends more (at most `rounds` exchanges).
void fake_radio_exchange(fake_radio *a, fake_radio *b, int rounds = 32);

// Frame builders (802.11 byte layouts; no stack types).
Bytes mgmt_frame(uint8_t subtype, const Mac &a1, const Mac &a2, const Mac &a3, std::span<const uint8_t> body,
                 uint16_t seq = 0, uint8_t fc1 = 0);
Bytes data_frame(uint8_t fc1, const Mac &a1, const Mac &a2, const Mac &a3, std::span<const uint8_t> body,
                 uint16_t seq = 0, int qos_tid = -1);
Bytes ie(uint8_t id, std::span<const uint8_t> body);
Bytes ssid_ie(const std::string &ssid);
Bytes rates_ie(std::initializer_list<uint8_t> rates);
Bytes operator+(Bytes a, const Bytes &b);
// A beacon body: time stamp 0, interval, capability, then elements.
Bytes beacon_body(uint16_t bintval, uint16_t capinfo, const Bytes &elements);
// An RFC 1042 SNAP payload of an Ethernet type.
Bytes snap(uint16_t type, std::span<const uint8_t> payload);

inline constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace wireless_test

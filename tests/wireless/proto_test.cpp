// The state machine and protocol parameters: a station and an access point (fake radios that
// hear each other) through scan, authentication, association and run, and the frames each
// transition sends (leaving, roaming after a deauthentication, beacon misses, management
// timeouts); rate negotiation; 11g ERP; WME parameter sets; the SSID printer.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sys/kern/printf.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// The name must differ from that of other radios attached at the time, but the address is fixed at
// kStaMac, so a test has one such station at once. The caller detaches the radio it gets back.
fake_radio *make_sta(const std::string &name, const std::string &ssid = "wt")
{
    fake_radio_options o;
    o.ssid = ssid;
    return fake_radio_attach(name, kStaMac, o);
}

// Keeps the order of the calls and any repeats, so comparing the result with a list also catches a
// frame sent twice or too early.
std::vector<int> subtypes_of(const std::vector<mgmt_call> &calls)
{
    std::vector<int> v;
    for (const auto &c : calls)
        v.push_back(c.subtype);
    return v;
}

// The whole join as seen from both ends. The expected list holds two frames only, so the probe
// requests of the scan do not count among mgmt_calls; they are looked for in take_sent instead.
TEST(Ieee80211States, StationJoinsTheAccessPoint)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        fake_radio *sta = make_sta("wt1");
        scan_until_joined(sta, ap);
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        EXPECT_EQ(subtypes_of(sta->mgmt_calls),
                  (std::vector<int>{IEEE80211_FC0_SUBTYPE_AUTH, IEEE80211_FC0_SUBTYPE_ASSOC_REQ}));
        EXPECT_EQ(sta->mgmt_calls[0].arg, 1) << "authentication sequence 1";
        // Each recorded entry is a pair whose first half is the state entered. Entries for SCAN
        // are dropped because their number depends on how long the scan runs, while the three
        // states after it must come once each and in this order.
        std::vector<int> states;
        for (auto &s : sta->states)
            if (s.first != IEEE80211_S_SCAN)
                states.push_back(s.first);
        EXPECT_EQ(states, (std::vector<int>{IEEE80211_S_AUTH, IEEE80211_S_ASSOC, IEEE80211_S_RUN}));
        EXPECT_EQ(sta->ic.ic_curchan, &sta->ic.ic_channels[6]);
        // Association id 1 with the two top bits set: 0xc000 | 1 = 0xc001. The station's BSS node
        // and the access point's node for the station must hold the same form, so both are
        // compared with the same value.
        EXPECT_EQ(sta->ic.ic_bss->ni_associd, 0xc001);
        EXPECT_TRUE(ieee80211_node_is_authorized(sta->ic.ic_bss));
        EXPECT_EQ(sta_node(ap, kStaMac)->ni_associd, 0xc001);
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

// What a station sends on its way to INIT depends on the state it leaves: once associated it
// disassociates, and before that it deauthenticates, each with its own reason code.
TEST(Ieee80211States, LeavingSendsTheReasonOfTheState)
{
    in_fresh_stack([] {
        struct row {
            const char *what;
            int state_before;
            int subtype;
            int reason;
        } rows[] = {
            {"RUN -> INIT disassociates (leaving the BSS)", IEEE80211_S_RUN, IEEE80211_FC0_SUBTYPE_DISASSOC,
             IEEE80211_REASON_ASSOC_LEAVE},
            {"ASSOC -> INIT deauthenticates (leaving)", IEEE80211_S_ASSOC, IEEE80211_FC0_SUBTYPE_DEAUTH,
             IEEE80211_REASON_AUTH_LEAVE},
        };
        // Each row attaches a new pair under the same names, so both radios are detached at the
        // end of the loop body, before the next row attaches its own.
        for (const auto &r : rows) {
            fake_radio *ap = make_ap("wt0");
            fake_radio *sta = make_sta("wt1");
            scan_until_joined(sta, ap);
            ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN) << r.what;
            // The state is written directly, without a transition, so that no frame is sent and
            // the BSS node from the join stays in place. The ASSOC row thus needs no join stopped
            // halfway.
            sta->ic.ic_state = r.state_before;
            // The join left its own authentication and association calls here. Without the clear,
            // the check for exactly one call below would count them too.
            sta->mgmt_calls.clear();
            sta->take_sent();
            sta->ic.ic_newstate(&sta->ic, IEEE80211_S_INIT, -1);
            ASSERT_EQ(sta->mgmt_calls.size(), 1u) << r.what;
            EXPECT_EQ(sta->mgmt_calls[0].subtype, r.subtype) << r.what;
            EXPECT_EQ(sta->mgmt_calls[0].arg, r.reason) << r.what;
            EXPECT_EQ(sta->mgmt_calls[0].to, kApMac) << r.what;
            fake_radio_detach(sta);
            fake_radio_detach(ap);
        }
    });
}

TEST(Ieee80211States, AccessPointGoingDownDisassociatesEveryStation)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        // The two addresses differ in their fifth byte only, which is enough to give the access
        // point two station nodes.
        const Mac a = {0x02, 0, 0, 0, 0x51, 1}, b = {0x02, 0, 0, 0, 0x52, 1};
        ASSERT_EQ(associate(ap, a), 0);
        ASSERT_EQ(associate(ap, b), 0);
        ap->mgmt_calls.clear();
        ap->ic.ic_newstate(&ap->ic, IEEE80211_S_INIT, -1);
        std::vector<Mac> told;
        for (const auto &c : ap->mgmt_calls) {
            EXPECT_EQ(c.subtype, IEEE80211_FC0_SUBTYPE_DISASSOC);
            EXPECT_EQ(c.arg, IEEE80211_REASON_ASSOC_LEAVE);
            told.push_back(c.to);
        }
        EXPECT_EQ(told.size(), 2u);
        // The count of associated stations must return to 0 along with the frames, which shows
        // that the stations were taken off the books and not merely told.
        EXPECT_EQ(ap->ic.ic_sta_assoc, 0);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211States, DeauthenticationInRunRoamsOrNotByTheSetting)
{
    in_fresh_stack([] {
        // Setting 1 makes the station authenticate again by itself; setting 2 leaves that to
        // someone else. The state becomes AUTH either way, so only the frames sent tell the two
        // apart.
        for (int roaming : {1, 2}) {
            fake_radio *ap = make_ap("wt0");
            fake_radio *sta = make_sta("wt1");
            scan_until_joined(sta, ap);
            ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
            sta->ic.ic_roaming = roaming;
            sta->mgmt_calls.clear();
            // The body is the reason code in little-endian order: bytes 2, 0 are reason 2.
            // Addresses 2 and 3 are those of the access point the station has joined.
            sta->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_DEAUTH, kStaMac, kApMac, kApMac, Bytes{2, 0}));
            EXPECT_EQ(sta->ic.ic_state, IEEE80211_S_AUTH);
            if (roaming == 1) {
                ASSERT_EQ(sta->mgmt_calls.size(), 1u);
                EXPECT_EQ(sta->mgmt_calls[0].subtype, IEEE80211_FC0_SUBTYPE_AUTH);
                EXPECT_EQ(sta->mgmt_calls[0].arg, 1) << "a fresh authentication";
            } else
                EXPECT_TRUE(sta->mgmt_calls.empty()) << "manual roaming only leaves";
            // The old association id is dropped under both settings, as it means nothing once the
            // access point has deauthenticated the station.
            EXPECT_EQ(sta->ic.ic_bss->ni_associd, 0);
            fake_radio_detach(sta);
            fake_radio_detach(ap);
        }
    });
}

TEST(Ieee80211States, BeaconMissesProbeThenRescan)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        fake_radio *sta = make_sta("wt1");
        scan_until_joined(sta, ap);
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        // The steps below rest on this limit. With 2, the first miss brings the count to 1 and
        // only probes; the second reaches 2, starts the scan and sets the count back to 0.
        ASSERT_EQ(sta->ic.ic_bmiss_max, 2);
        // Empties the queue of probe requests left from the scan, so that the one probe found
        // below comes from the beacon miss.
        sta->take_sent();
        ieee80211_beacon_miss(&sta->ic);
        auto probes = sta->take_sent_mgmt(IEEE80211_FC0_SUBTYPE_PROBE_REQ);
        ASSERT_EQ(probes.size(), 1u) << "the first miss probes the BSS";
        EXPECT_EQ(mac_at(probes[0], IEEE80211_ADDR1_OFF), kApMac) << "a directed probe";
        EXPECT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        ieee80211_beacon_miss(&sta->ic);
        EXPECT_EQ(sta->ic.ic_state, IEEE80211_S_SCAN) << "the second consecutive miss rescans";
        EXPECT_EQ(sta->ic.ic_bmiss_count, 0);
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

// Stops the join after the station's first authentication frame, then lets the management timer
// run out.
TEST(Ieee80211States, ManagementTimeoutRescansAndCountsAFailure)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        fake_radio *sta = make_sta("wt1");
        sta->up();
        // The access point is deaf: the station's authentication goes unanswered.
        for (int i = 0; i < 40 && sta->ic.ic_state == IEEE80211_S_SCAN; i++) {
            for (const Bytes &f : ap->take_sent())
                sta->input(f);
            for (const Bytes &f : sta->take_sent())
                if (fc_subtype(f) == IEEE80211_FC0_SUBTYPE_PROBE_REQ)
                    ap->input(f);
            for (const Bytes &f : ap->take_sent())
                sta->input(f);
            // The state is tested again because the frames just delivered may have taken the
            // station out of the scan, and a channel step would then be out of place.
            if (sta->ic.ic_state == IEEE80211_S_SCAN)
                ieee80211_next_scan(&sta->ic);
        }
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_AUTH);
        EXPECT_EQ(sta->ic.ic_mgt_timer, 5);
        // The entry comes from the scan table, where failures of a candidate are counted. The
        // lookup holds a reference, which keeps the entry valid through the rescan, so ni_fails
        // can still be read; it is given back below.
        struct ieee80211_node *cand = ieee80211_find_node(&sta->ic.ic_scan, kApMac.data());
        ASSERT_NE(cand, nullptr);
        // Five ticks use up the timer of 5 exactly.
        sta->tick(5);
        EXPECT_EQ(sta->ic.ic_state, IEEE80211_S_SCAN);
        EXPECT_EQ(cand->ni_fails, 1);
        ieee80211_free_node(cand);
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

// Rates are in units of 500 kbit/s, so 2 is 1 Mbit/s and 108 is 54 Mbit/s; bit 0x80 marks a basic
// rate. On success ieee80211_fix_rate returns the last usable rate without that bit. On failure it
// returns the offending rate with the bit set, which is how a caller tells the two apart: rates 3
// and 5 with none usable give 5 | 0x80.
TEST(Ieee80211Protocol, RateNegotiation)
{
    in_fresh_stack([] {
        fake_radio *fr = fake_radio_attach("wt0", kStaMac);
        struct ieee80211com *ic = &fr->ic;
        struct ieee80211_node *ni = ieee80211_tmp_node(ic, kOtherMac.data());
        ni->ni_chan = &ic->ic_channels[6];
        ASSERT_EQ(ieee80211_setmode(ic, IEEE80211_MODE_11G), 0);   // 11g basic rates 1, 2, 5.5, 11
        struct row {
            const char *what;
            int opmode;
            // An index into the radio's own rate set, not a rate, with -1 for none. Index 4 stands
            // for rate 12 here: the last row lists rate 4 but lacks 12, and so fails.
            int fixed;
            std::vector<uint8_t> rates;
            int flags;
            int result;
            std::vector<uint8_t> after;
        } rows[] = {
            {"sorted", IEEE80211_M_STA, -1, {108, 2, 22, 12}, IEEE80211_F_DOSORT, 108, {2, 12, 22, 108}},
            {"negotiated takes our basic bits", IEEE80211_M_STA, -1, {2, 4, 12}, IEEE80211_F_DONEGO, 12,
             {0x82, 0x84, 12}},
            {"unsupported rates deleted", IEEE80211_M_STA, -1, {2, 3, 4, 5}, IEEE80211_F_DONEGO | IEEE80211_F_DODEL, 4,
             {0x82, 0x84}},
            {"unsupported rates skipped without delete", IEEE80211_M_STA, -1, {2, 3}, IEEE80211_F_DONEGO, 2, {0x82, 3}},
            {"nothing usable", IEEE80211_M_STA, -1, {3, 5}, IEEE80211_F_DONEGO | IEEE80211_F_DODEL,
             5 | IEEE80211_RATE_BASIC, {}},
            {"a host AP refuses a basic rate it lacks", IEEE80211_M_HOSTAP, -1, {2, 4, 3 | 0x80}, IEEE80211_F_DONEGO,
             3 | IEEE80211_RATE_BASIC, {0x82, 0x84, 0x83}},
            {"a station ignores it", IEEE80211_M_STA, -1, {2, 4, 3 | 0x80}, IEEE80211_F_DONEGO, 4, {0x82, 0x84, 0x83}},
            {"the fixed rate present", IEEE80211_M_STA, 4, {2, 4, 12}, IEEE80211_F_DOFRATE, 12, {2, 4, 12}},
            {"the fixed rate missing", IEEE80211_M_STA, 4, {2, 4, 11}, IEEE80211_F_DOFRATE, 11 | IEEE80211_RATE_BASIC,
             {2, 4, 11}},
        };
        for (const auto &r : rows) {
            ic->ic_opmode = r.opmode;
            ic->ic_fixed_rate = r.fixed;
            // ieee80211_fix_rate edits the node's set in place, so each row starts from a cleared
            // one and nothing stays behind from a longer row before it.
            std::memset(&ni->ni_rates, 0, sizeof ni->ni_rates);
            ni->ni_rates.rs_nrates = static_cast<uint8_t>(r.rates.size());
            std::memcpy(ni->ni_rates.rs_rates, r.rates.data(), r.rates.size());
            EXPECT_EQ(ieee80211_fix_rate(ni, r.flags), r.result) << r.what;
            // Only the first rs_nrates entries count, since deleting rates shortens the set: 2, 3,
            // 4, 5 becomes 0x82, 0x84 with a count of 2.
            std::vector<uint8_t> got(ni->ni_rates.rs_rates, ni->ni_rates.rs_rates + ni->ni_rates.rs_nrates);
            EXPECT_EQ(got, r.after) << r.what;
        }
        ic->ic_fixed_rate = -1;
        ic->ic_opmode = IEEE80211_M_STA;
        ieee80211_free_node(ni);
        fake_radio_detach(fr);
    });
}

// An ERP set must hold 2, 4, 11, 12, 22, 24 and 48 in rising order, with other rates allowed
// between them. In the third row 18 comes while 22 is awaited; it is smaller and is passed over.
// In the second row 22 comes while 12 is awaited, and the set is refused.
TEST(Ieee80211Protocol, ErpRateSetsAndBasicRates)
{
    struct ieee80211com ic = {};
    struct row {
        std::vector<uint8_t> rates;
        bool erp;
    } rows[] = {
        {{2, 4, 11, 12, 22, 24, 48}, true},
        {{2, 4, 11, 22, 12, 24, 48}, false},   // unsorted: 22 is met before 12
        {{2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108}, true},
        {{2, 4, 11, 22}, false},
        {{2, 4, 11, 22, 12, 24, 36}, false},   // 48 missing
        {{4, 2, 11, 22, 12, 24, 48}, false},   // 4 before 2: a larger rate met first
    };
    for (const auto &r : rows) {
        struct ieee80211_rateset rs = {};
        rs.rs_nrates = static_cast<uint8_t>(r.rates.size());
        std::memcpy(rs.rs_rates, r.rates.data(), r.rates.size());
        EXPECT_EQ(ieee80211_iserp_rateset(&ic, &rs) != 0, r.erp);
    }
    struct ieee80211_rateset g = {12, {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108}};
    ieee80211_set11gbasicrates(&g, IEEE80211_MODE_11G);
    std::vector<uint8_t> got(g.rs_rates, g.rs_rates + g.rs_nrates);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 48, 72, 96, 108}));
    // The same set goes through a second time to show that old marks are cleared as well as new
    // ones set: 0x82 returns to 2, while 12, 24 and 48 become 0x8c, 0x98 and 0xb0.
    ieee80211_set11gbasicrates(&g, IEEE80211_MODE_11A);
    got.assign(g.rs_rates, g.rs_rates + g.rs_nrates);
    EXPECT_EQ(got, (std::vector<uint8_t>{2, 4, 11, 22, 0x8c, 18, 0x98, 36, 0xb0, 72, 96, 108}));
}

TEST(Ieee80211Protocol, WmeParameterSetsByModeAndStations)
{
    in_fresh_stack([] {
        fake_radio_options o;
        o.caps |= IEEE80211_C_WME;
        fake_radio *ap = make_ap("wt0", o);
        struct ieee80211com *ic = &ap->ic;
        ic->ic_flags |= IEEE80211_F_WME;
        // Both pointers lead into the radio's own advertised parameters, so they show the new
        // values after each update without being fetched again.
        const struct wmeParams *be = &ic->ic_wme.wme_bssChanParams.cap_wmeParams[WME_AC_BE];
        const struct wmeParams *vo = &ic->ic_wme.wme_bssChanParams.cap_wmeParams[WME_AC_VO];
        ieee80211_wme_initparams(ic);
        // 11g: advertised voice 2/2/3/47; best effort the non-aggressive row, and with one
        // station (or none) cwmin from the lone-station table.
        EXPECT_EQ(vo->wmep_aifsn, 2);
        // Contention windows are kept as exponents: 2 means 2^2 - 1 = 3 slots, and best effort's 3
        // and 10 mean 7 and 1023.
        EXPECT_EQ(vo->wmep_logcwmin, 2);
        EXPECT_EQ(vo->wmep_txopLimit, 47);
        EXPECT_EQ(be->wmep_aifsn, 2);
        EXPECT_EQ(be->wmep_logcwmin, 3);
        EXPECT_EQ(be->wmep_logcwmax, 10);
        EXPECT_EQ(be->wmep_txopLimit, 0) << "no bursting: txop 0";
        // The low four bits hold the count of parameter changes, by which stations notice a new
        // set.
        uint8_t cap = ic->ic_wme.wme_bssChanParams.cap_info;
        ASSERT_EQ(associate(ap, kStaMac), 0);
        ASSERT_EQ(associate(ap, kOtherMac), 0);
        ieee80211_wme_updateparams(ic);
        EXPECT_EQ(be->wmep_logcwmin, 4) << "two stations: the non-aggressive row's cwmin";
        uint8_t cap2 = ic->ic_wme.wme_bssChanParams.cap_info;
        EXPECT_NE(cap2, cap);
        // The count goes up on every call, even though the stations are the same. Twenty calls
        // take it once round and 4 further: from 1 it would go to 21 & 0x0f = 5.
        for (int i = 0; i < 20; i++)
            ieee80211_wme_updateparams(ic);
        EXPECT_EQ(ic->ic_wme.wme_bssChanParams.cap_info, (cap2 + 20) & 0x0f) << "the count wraps modulo 16";
        EXPECT_TRUE(ic->ic_flags & IEEE80211_F_WMEUPDATE);
        // 11b rows: own voice 1/3/4/102.
        ASSERT_EQ(ieee80211_setmode(ic, IEEE80211_MODE_11B), 0);
        // These are the parameters the access point uses itself, apart from the advertised set
        // checked above. The mode change alone must refresh them, as no WME function is called in
        // between.
        EXPECT_EQ(ic->ic_wme.wme_chanParams.cap_wmeParams[WME_AC_VO].wmep_txopLimit, 102);
        EXPECT_EQ(ic->ic_wme.wme_chanParams.cap_wmeParams[WME_AC_VO].wmep_logcwmin, 3);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Protocol, SsidPrinter)
{
    in_fresh_stack([] {
        // The capture must exist before the first print, as the checks at the end read the text of
        // both calls from it.
        korvan_test::LogCapture log;
        std::string long_ssid(33, 'x');
        // The printer writes no line end of its own: its callers finish the line.
        ieee80211_print_essid(reinterpret_cast<const uint8_t *>(long_ssid.data()), 33);
        nw_printf("\n");
        // One unprintable byte, 0x7f, turns the whole name into hexadecimal, the letters included:
        // 'a', 0x7f, 'b' prints as 0x617f62. The array has no terminating zero, so the length
        // passed is what bounds the read.
        const uint8_t odd[] = {'a', 0x7f, 'b'};
        ieee80211_print_essid(odd, 3);
        nw_printf("\n");
        EXPECT_TRUE(log.contains("\"" + std::string(32, 'x') + "\"")) << log.text();
        EXPECT_FALSE(log.contains(std::string(33, 'x'))) << "at most 32 bytes";
        EXPECT_TRUE(log.contains("0x617f62")) << log.text();
    });
}

}  // namespace

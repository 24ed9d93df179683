// 802.11 instances: frequency and channel conversions, rates and media words, the modes a
// channel table gives, media changes (phy mode, fixed rate, operating mode), instance numbers
// taken and given back, the watchdog and the rate lines printed at attach.
#include <gtest/gtest.h>

#include <cerrno>

#include "log_capture.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_media.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// The two tables check the conversions in both directions. Rows with flags 0 leave the function to
// pick the band from the number alone, so 2484 gives channel 14 and 5240 gives channel 48 without
// a band flag.
TEST(Ieee80211Attach, FrequencyAndChannelConversions)
{
    // Up to channel 13 the 2 GHz step is 5 MHz from 2407, so 2472 gives (2472 - 2407) / 5 = 13.
    // Channel 14 stands apart at 2484, and from 2512 on the step is 20 MHz: 2532 gives 15 + 20 /
    // 20 = 16.
    struct row {
        unsigned freq, flags, chan;
    } to_chan[] = {
        {2484, IEEE80211_CHAN_2GHZ, 14}, {2412, IEEE80211_CHAN_2GHZ, 1},  {2472, 0, 13},
        {5180, IEEE80211_CHAN_5GHZ, 36}, {2484, 0, 14},                   {5240, 0, 48},
        {2512, IEEE80211_CHAN_2GHZ, 15}, {2532, 0, 16},
        // Below the 2 GHz base a frequency has no channel (the formula would underflow).
        {2400, 0, 0},                    {2300, IEEE80211_CHAN_2GHZ, 0}, {4000, IEEE80211_CHAN_5GHZ, 0},
    };
    for (const auto &r : to_chan)
        EXPECT_EQ(ieee80211_mhz2ieee(r.freq, r.flags), r.chan) << r.freq << " MHz, flags 0x" << std::hex << r.flags;
    // The inverse follows the same pieces: channel 20 gives 2512 + (20 - 15) * 20 = 2612, and
    // channel 36 without a flag falls to the 5 GHz formula, 5000 + 36 * 5 = 5180.
    struct back {
        unsigned chan, flags, freq;
    } to_freq[] = {
        {14, IEEE80211_CHAN_2GHZ, 2484}, {1, IEEE80211_CHAN_2GHZ, 2412}, {36, IEEE80211_CHAN_5GHZ, 5180},
        {14, 0, 2484},                   {13, 0, 2472},                  {20, 0, 2612},
        {36, 0, 5180},
    };
    for (const auto &r : to_freq)
        EXPECT_EQ(ieee80211_ieee2mhz(r.chan, r.flags), r.freq) << "channel " << r.chan;
}

TEST(Ieee80211Attach, RatesAndMediaWords)
{
    struct ieee80211com ic = {};
    // Rates count in units of 500 kbit/s, so 108 is 54 Mbit/s. The mode picks the table: 12 is
    // OFDM6 in 11g but has no word in 11b, where the result is 0. The basic-rate bit must be
    // masked off before the lookup, or the 11g row with rate 2 would find nothing.
    struct row {
        int rate, mode, word;
    } rows[] = {
        {22, IEEE80211_MODE_11B, 0x87},
        {108, IEEE80211_MODE_11A, 0x91},
        {3, IEEE80211_MODE_11B, 0},
        {2 | IEEE80211_RATE_BASIC, IEEE80211_MODE_11G, IFM_IEEE80211 | IFM_IEEE80211_DS1},
        {12, IEEE80211_MODE_11G, IFM_IEEE80211 | IFM_IEEE80211_OFDM6},
        {12, IEEE80211_MODE_11B, 0},
        {44, IEEE80211_MODE_11B, IFM_IEEE80211 | IFM_IEEE80211_DS22},
        {108, IEEE80211_MODE_AUTO, IFM_IEEE80211 | IFM_IEEE80211_OFDM54},
        {4, IEEE80211_MODE_FH, IFM_IEEE80211 | IFM_IEEE80211_FH2},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ieee80211_rate2media(&ic, r.rate, r.mode), r.word) << "rate " << r.rate << " mode " << r.mode;
    // In auto mode the phy type settles which word rate 2 gets, since both frequency hopping and
    // direct sequence have a 1 Mbit/s rate.
    ic.ic_phytype = IEEE80211_T_FH;
    EXPECT_EQ(ieee80211_rate2media(&ic, 2, IEEE80211_MODE_AUTO), IFM_IEEE80211 | IFM_IEEE80211_FH1);
    // Indexed by media subtype: -1 stands for automatic selection and 0 for a subtype without a
    // rate. The mapping is not one to one, as subtypes 3 and 8 both give rate 2, so a rate cannot
    // be turned back into its word without the mode or phy type.
    const int subtype_rate[] = {-1, 0, 0, 2, 4, 4, 11, 22, 2, 44, 12, 18, 24, 36, 48, 72, 96, 108, 144};
    for (int s = 0; s < 19; s++)
        EXPECT_EQ(ieee80211_media2rate(IFM_IEEE80211 | s), subtype_rate[s]) << "subtype " << s;
    // Subtype 19 is one past the last table entry and must give 0 instead of reading beyond the
    // table.
    EXPECT_EQ(ieee80211_media2rate(IFM_IEEE80211 | 19), 0);
    EXPECT_EQ(ieee80211_media2rate(IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_IEEE80211_OFDM24), 48);
}

// Goes through the interface's own ioctl handler, so the word is checked against the media list
// built at attach. The raw result comes back: 0 for no change, EINVAL for a refused word,
// ENETRESET when the change calls for a restart.
int set_media(fake_radio *fr, int word)
{
    struct ifreq ifr = {};
    ifr.ifr_media = word;
    return fr->ifp()->if_ioctl(fr->ifp(), SIOCSIFMEDIA, &ifr);
}

TEST(Ieee80211Attach, ModesFollowTheChannelTable)
{
    in_fresh_stack([] {
        fake_radio_options cck;
        cck.cck_only = true;
        fake_radio *b = fake_radio_attach("wt0", kStaMac, cck);
        EXPECT_EQ(b->ic.ic_modecaps, (1u << IEEE80211_MODE_AUTO) | (1u << IEEE80211_MODE_11B));
        // 11a is refused on both paths: the media list has no such word, and the direct mode
        // change finds the mode missing from the capabilities.
        EXPECT_EQ(set_media(b, IFM_IEEE80211 | IFM_IEEE80211_11A), EINVAL);
        EXPECT_EQ(ieee80211_setmode(&b->ic, IEEE80211_MODE_11A), EINVAL);
        fake_radio_options abg;
        abg.band_a = true;
        fake_radio *all = fake_radio_attach("wt1", kApMac, abg);
        EXPECT_EQ(all->ic.ic_modecaps, (1u << IEEE80211_MODE_AUTO) | (1u << IEEE80211_MODE_11A) |
                                           (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G));
        // The first present channel is current; 11a's channels are the active set in 11a.
        EXPECT_EQ(all->ic.ic_curchan, &all->ic.ic_channels[1]);
        // Auto mode had channel 1 as current. Entering 11a rebuilds the active set from the 5 GHz
        // channels, so the IBSS channel has to move to one of them, here 36.
        ASSERT_EQ(ieee80211_setmode(&all->ic, IEEE80211_MODE_11A), 0);
        EXPECT_FALSE(ieee80211_chan_isset(all->ic.ic_chan_active, 1));
        EXPECT_TRUE(ieee80211_chan_isset(all->ic.ic_chan_active, 36));
        EXPECT_EQ(all->ic.ic_ibss_chan, &all->ic.ic_channels[36]);
        // The best rate sets the interface's speed: 54 Mbit/s.
        EXPECT_EQ(all->ifp()->if_baudrate, 54000000u);
        fake_radio_detach(b);
        fake_radio_detach(all);
    });
}

TEST(Ieee80211Attach, MediaChangesPhyModeRateAndOperatingMode)
{
    in_fresh_stack([] {
        fake_radio_options abg;
        abg.band_a = true;
        fake_radio *fr = fake_radio_attach("wt0", kApMac, abg);
        struct ieee80211com *ic = &fr->ic;
        // The rows run in order on one radio, so the expected values are the state left after the
        // whole sequence so far. A refused word must leave the previous row's state untouched, as
        // the two EINVAL rows show. The fixed rate is an index into the mode's rate set, not a
        // speed: 11 Mbit/s is entry 3 of 1, 2, 5.5, 11, and -1 means no fixed rate.
        struct row {
            const char *what;
            int word;
            int result;
            int mode, opmode, fixed_rate;
        } rows[] = {
            {"auto, nothing changes", IFM_IEEE80211, 0, IEEE80211_MODE_AUTO, IEEE80211_M_STA, -1},
            {"auto with 54 Mbit/s locks to 11a (searched first)", IFM_IEEE80211 | IFM_IEEE80211_OFDM54, ENETRESET,
             IEEE80211_MODE_11A, IEEE80211_M_STA, 7},
            {"11b at 11 Mbit/s", IFM_IEEE80211 | IFM_IEEE80211_11B | IFM_IEEE80211_DS11, ENETRESET, IEEE80211_MODE_11B,
             IEEE80211_M_STA, 3},
            {"11b at 54 Mbit/s is no word of the list", IFM_IEEE80211 | IFM_IEEE80211_11B | IFM_IEEE80211_OFDM54,
             EINVAL, IEEE80211_MODE_11B, IEEE80211_M_STA, 3},
            {"host AP in auto picks 11a", IFM_IEEE80211 | IFM_IEEE80211_HOSTAP, ENETRESET, IEEE80211_MODE_11A,
             IEEE80211_M_HOSTAP, -1},
            {"the same again", IFM_IEEE80211 | IFM_IEEE80211_HOSTAP, 0, IEEE80211_MODE_11A, IEEE80211_M_HOSTAP, -1},
            {"11g ad hoc", IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_IEEE80211_ADHOC, ENETRESET, IEEE80211_MODE_11G,
             IEEE80211_M_IBSS, -1},
            {"ad-hoc demo", IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_IEEE80211_ADHOC | IFM_FLAG0, ENETRESET,
             IEEE80211_MODE_11G, IEEE80211_M_AHDEMO, -1},
            {"monitor", IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_IEEE80211_MONITOR, ENETRESET, IEEE80211_MODE_11G,
             IEEE80211_M_MONITOR, -1},
            {"turbo on 11b", IFM_IEEE80211 | IFM_IEEE80211_11B | IFM_IEEE80211_TURBO, EINVAL, IEEE80211_MODE_11G,
             IEEE80211_M_MONITOR, -1},
        };
        for (const auto &r : rows) {
            EXPECT_EQ(set_media(fr, r.word), r.result) << r.what;
            EXPECT_EQ(ic->ic_curmode, r.mode) << r.what;
            EXPECT_EQ(ic->ic_opmode, r.opmode) << r.what;
            EXPECT_EQ(ic->ic_fixed_rate, r.fixed_rate) << r.what;
        }
        // The sequence passed through ad hoc mode on its way to monitor, so the flag must not
        // survive the later changes of operating mode.
        EXPECT_FALSE(ic->ic_flags & IEEE80211_F_IBSSON);
        fake_radio_detach(fr);
    });
}

TEST(Ieee80211Attach, InstanceNumbersAreTheLowestFree)
{
    in_fresh_stack([] {
        std::vector<fake_radio *> radios;
        // Fills the instance number space: 256 radios take 0 to 255 in order. The last address
        // byte carries the index, so the addresses stay distinct.
        for (int i = 0; i < 256; i++) {
            Mac mac = {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            radios.push_back(fake_radio_attach("wt" + std::to_string(i), mac));
            ASSERT_EQ(radios.back()->ic.ic_vap, i);
        }
        // The numbers are released out of order, so handing out the most recently freed one first
        // would fail the ascending check below.
        for (int i : {200, 7, 33})
            fake_radio_detach(radios[static_cast<size_t>(i)]);
        for (int want : {7, 33, 200}) {
            fake_radio *again = fake_radio_attach("wtx" + std::to_string(want), kOtherMac);
            EXPECT_EQ(again->ic.ic_vap, want);
            // The new radio takes the slot of the detached one, so the final loop detaches each
            // live radio exactly once.
            radios[static_cast<size_t>(want)] = again;
        }
        // The three newcomers share one address, and the lookup is expected to return the last one
        // attached, which holds number 200.
        EXPECT_EQ(ieee80211_find_vap(kOtherMac.data()), &radios[200]->ic);
        for (fake_radio *fr : radios)
            fake_radio_detach(fr);
        // With the radios gone no bit may stay set in the map, or a later attach would skip that
        // number.
        for (uint8_t byte : ieee80211_vapmap)
            EXPECT_EQ(byte, 0);
    });
}

TEST(Ieee80211Attach, WatchdogRunsOnlyWhileATimerDoes)
{
    in_fresh_stack([] {
        fake_radio *fr = fake_radio_attach("wt0", kStaMac);
        struct ieee80211com *ic = &fr->ic;
        struct ifnet *ifp = fr->ifp();
        // Clears whatever attach left armed, so a non-zero value after the ticks could come only
        // from the watchdog.
        ifp->if_timer = 0;
        fr->tick(3);
        EXPECT_EQ(ifp->if_timer, 0) << "no timer runs in INIT";
        // The state is written directly, without a transition, so the recorded list holds just
        // what the watchdog itself starts. A management timer of 2 counts to 1 on the first tick,
        // which must rearm the interface timer, and expires on the second.
        ic->ic_state = IEEE80211_S_AUTH;
        ic->ic_mgt_timer = 2;
        fr->states.clear();
        fr->tick(1);
        EXPECT_EQ(ic->ic_mgt_timer, 1);
        EXPECT_EQ(ifp->if_timer, 1);
        EXPECT_TRUE(fr->states.empty());
        fr->tick(1);
        ASSERT_FALSE(fr->states.empty());
        EXPECT_EQ(fr->states[0].first, IEEE80211_S_SCAN) << "a management timeout rescans";
        fake_radio_detach(fr);
    });
}

TEST(Ieee80211Attach, RateLinesAtAttach)
{
    in_fresh_stack([] {
        // The capture must exist before the attach and the announcement so that their lines are
        // caught.
        korvan_test::LogCapture log;
        fake_radio *fr = fake_radio_attach("wt0", kStaMac);
        ieee80211_announce(&fr->ic);
        EXPECT_TRUE(log.contains("wt0: 11b rates: 1Mbps 2Mbps 5.5Mbps 11Mbps")) << log.text();
        EXPECT_TRUE(log.contains("wt0: 11g rates: 1Mbps 2Mbps 5.5Mbps 11Mbps 6Mbps 9Mbps 12Mbps 18Mbps 24Mbps "
                                 "36Mbps 48Mbps 54Mbps"))
            << log.text();
        fake_radio_detach(fr);
    });
}

}  // namespace

// The 802.11 instance: attach and detach, the channel and phy-mode model, the media glue and
// the conversions between frequencies, channel numbers, rates and media words, the
// once-a-second watchdog.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_media.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {
// Connects an 802.11 driver's instance to the network stack and keeps its channels, phy mode and
// media selection in step. ieee80211_ifattach derives the supported modes from the driver's
// channel table and puts the instance on the global lists; ieee80211_media_init comes after it, as
// it needs those modes and finds the instance by its interface. From then on
// ieee80211_media_change turns a selected media word into phy mode, rate index and operating mode,
// and ieee80211_media_status reports the current state as such a word. Rates are in units of 500
// kb/s.
struct ieee80211com *ieee80211_list;
// A second list of the same instances, linked both ways and searched by address, while
// ieee80211_list is searched by interface.
struct ieee80211com *ieee80211com_head;
// One bit per id, 256 in all; vap_alloc sets a bit and ieee80211_ifdetach clears it.
uint8_t ieee80211_vapmap[32];
const char *const ieee80211_phymode_name[IEEE80211_MODE_MAX] = {"auto", "11a", "11b", "11g", "FH", "turboA",
                                                                "turboG"};
}

namespace {

// The channel flags each phy mode requires (auto: any channel without the turbo bit).
constexpr uint16_t kChanFlags[IEEE80211_MODE_MAX] = {
    0, IEEE80211_CHAN_A, IEEE80211_CHAN_B, IEEE80211_CHAN_G, IEEE80211_CHAN_FHSS, IEEE80211_CHAN_T,
    IEEE80211_CHAN_TG,
};

// The media mode word of each phy mode.
constexpr int kModeWord[IEEE80211_MODE_MAX] = {
    IFM_AUTO,           IFM_IEEE80211_11A, IFM_IEEE80211_11B, IFM_IEEE80211_11G, IFM_IEEE80211_FH,
    IFM_IEEE80211_11A | IFM_IEEE80211_TURBO, IFM_IEEE80211_11G | IFM_IEEE80211_TURBO,
};

// Flags of 0 mark an unused slot of the channel table. A specific mode needs its full set of flag
// bits, not just one of them.
bool channel_suits(const struct ieee80211_channel *c, int mode)
{
    if (c->ic_flags == 0)
        return false;
    if (mode == IEEE80211_MODE_AUTO)
        return (c->ic_flags & IEEE80211_CHAN_TURBO) == 0;
    return (c->ic_flags & kChanFlags[mode]) == kChanFlags[mode];
}

// Walks the links rather than the instances, so the head needs no special case. An instance that
// is not on the list just gets its link cleared.
void list_remove(struct ieee80211com *ic)
{
    for (struct ieee80211com **pp = &ieee80211_list; *pp != nullptr; pp = &(*pp)->ic_list_next)
        if (*pp == ic) {
            *pp = ic->ic_list_next;
            break;
        }
    ic->ic_list_next = nullptr;
}

// ic_all_prev holds the address of the pointer that leads to this instance, either the head or the
// predecessor's ic_all_next, so all_remove can unlink without a search.
void all_insert(struct ieee80211com *ic)
{
    ic->ic_all_next = ieee80211com_head;
    if (ieee80211com_head != nullptr)
        ieee80211com_head->ic_all_prev = &ic->ic_all_next;
    ieee80211com_head = ic;
    ic->ic_all_prev = &ieee80211com_head;
}

void all_remove(struct ieee80211com *ic)
{
    // Null means not on the list, which makes a second removal harmless.
    if (ic->ic_all_prev == nullptr)
        return;
    *ic->ic_all_prev = ic->ic_all_next;
    if (ic->ic_all_next != nullptr)
        ic->ic_all_next->ic_all_prev = ic->ic_all_prev;
    ic->ic_all_next = nullptr;
    ic->ic_all_prev = nullptr;
}

// Gives the lowest free id. Id 20, for example, is bit 4 of byte 2.
int vap_alloc()
{
    for (int i = 0; i < 256; i++)
        if (!(ieee80211_vapmap[i / 8] & (1u << (i % 8)))) {
            ieee80211_vapmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            return i;
        }
    panic("vap table full");
}

// A mode counts as supported when at least one channel carries its full set of flags; one channel
// can contribute several modes. Auto is set regardless.
void derive_modes(struct ieee80211com *ic)
{
    std::memset(ic->ic_chan_avail, 0, sizeof ic->ic_chan_avail);
    ic->ic_modecaps = 1u << IEEE80211_MODE_AUTO;
    for (int i = 0; i <= IEEE80211_CHAN_MAX; i++) {
        struct ieee80211_channel *c = &ic->ic_channels[i];
        if (c->ic_flags == 0)
            continue;
        ieee80211_chan_set(ic->ic_chan_avail, static_cast<unsigned>(i));
        for (int mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++)
            if ((c->ic_flags & kChanFlags[mode]) == kChanFlags[mode])
                ic->ic_modecaps |= static_cast<uint16_t>(1u << mode);
        // Falls back to the lowest used channel when the driver has chosen none.
        if (ic->ic_curchan == nullptr)
            ic->ic_curchan = c;
    }
}

struct ieee80211com *instance_of(struct ifnet *ifp, const char *who)
{
    struct ieee80211com *ic = ieee80211_find_ifp(ifp);
    if (ic == nullptr)
        printf("%s: no 802.11 instance!\n", who);
    return ic;
}

// The rate table of media subtypes: key = 7-bit rate | mode tag.
struct rate_media {
    // 0x2000b is rate 11, or 5.5 Mbps, under the 11b tag 0x20000; ieee80211_rate2media builds the
    // same key to search the table.
    int key;
    int subtype;
};
// The rows tagged 0x30000 hold both DS and OFDM rates and serve 11g, turbo G and auto. No key
// occurs twice, so the order of rows does not matter.
constexpr rate_media kRateMedia[] = {
    {0x40002, IFM_IEEE80211_FH1},   {0x40004, IFM_IEEE80211_FH2},   {0x20002, IFM_IEEE80211_DS1},
    {0x20004, IFM_IEEE80211_DS2},   {0x2000b, IFM_IEEE80211_DS5},   {0x20016, IFM_IEEE80211_DS11},
    {0x2002c, IFM_IEEE80211_DS22},  {0x30002, IFM_IEEE80211_DS1},   {0x1000c, IFM_IEEE80211_OFDM6},
    {0x10012, IFM_IEEE80211_OFDM9}, {0x10018, IFM_IEEE80211_OFDM12}, {0x10024, IFM_IEEE80211_OFDM18},
    {0x10030, IFM_IEEE80211_OFDM24}, {0x10048, IFM_IEEE80211_OFDM36}, {0x10060, IFM_IEEE80211_OFDM48},
    {0x1006c, IFM_IEEE80211_OFDM54}, {0x30004, IFM_IEEE80211_DS2},  {0x3000b, IFM_IEEE80211_DS5},
    {0x30016, IFM_IEEE80211_DS11},  {0x3000c, IFM_IEEE80211_OFDM6}, {0x30012, IFM_IEEE80211_OFDM9},
    {0x30018, IFM_IEEE80211_OFDM12}, {0x30024, IFM_IEEE80211_OFDM18}, {0x30030, IFM_IEEE80211_OFDM24},
    {0x30048, IFM_IEEE80211_OFDM36}, {0x30060, IFM_IEEE80211_OFDM48}, {0x3006c, IFM_IEEE80211_OFDM54},
};
static_assert(sizeof kRateMedia / sizeof kRateMedia[0] == 27, "27 rows");

// Indexed by media subtype, so the entries must stay in subtype order. Neither -1 nor 0 is a
// usable rate, and ieee80211_media_change refuses both.
constexpr int kMediaRate[] = {-1, 0, 0, 2, 4, 4, 11, 22, 2, 44, 12, 18, 24, 36, 48, 72, 96, 108, 144};

void add_media(struct ieee80211com *ic, int mword)
{
    ifmedia_add(&ic->ic_media, mword, 0, nullptr);
}

// A media word with the operating-mode variants the driver's capabilities allow.
void add_with_variants(struct ieee80211com *ic, int word, int mode_word)
{
    add_media(ic, word | mode_word);
    if (ic->ic_caps & IEEE80211_C_IBSS)
        add_media(ic, word | mode_word | IFM_IEEE80211_ADHOC);
    if (ic->ic_caps & IEEE80211_C_HOSTAP)
        add_media(ic, word | mode_word | IFM_IEEE80211_HOSTAP);
    // This variant is the ad-hoc bit plus IFM_FLAG0, the pair that ieee80211_media_change looks
    // for.
    if (ic->ic_caps & IEEE80211_C_AHDEMO)
        add_media(ic, word | mode_word | IFM_IEEE80211_ADHOC | IFM_FLAG0);
    if (ic->ic_caps & IEEE80211_C_MONITOR)
        add_media(ic, word | mode_word | IFM_IEEE80211_MONITOR);
}

// The phy mode a media word names (-1 when none fits).
int mode_of_media(struct ieee80211com *ic, int mword)
{
    int mode;
    switch (IFM_MODE(mword)) {
    case IFM_AUTO:
        mode = IEEE80211_MODE_AUTO;
        break;
    case IFM_IEEE80211_11A:
        mode = IEEE80211_MODE_11A;
        break;
    case IFM_IEEE80211_11B:
        mode = IEEE80211_MODE_11B;
        break;
    case IFM_IEEE80211_11G:
        mode = IEEE80211_MODE_11G;
        break;
    case IFM_IEEE80211_FH:
        mode = IEEE80211_MODE_FH;
        break;
    default:
        return -1;
    }
    // Turbo exists just for 11a and 11g; with another mode the word is invalid.
    if (mword & IFM_IEEE80211_TURBO) {
        if (mode == IEEE80211_MODE_11A)
            mode = IEEE80211_MODE_TURBO_A;
        else if (mode == IEEE80211_MODE_11G)
            mode = IEEE80211_MODE_TURBO_G;
        else
            return -1;
    }
    // A mode the radio has no channel for is refused like an unknown one.
    return (ic->ic_modecaps & (1u << mode)) ? mode : -1;
}

// The stored rates are masked before comparing, so an entry of 0x8c matches 12. The rate passed in
// must be masked already.
int rate_index(const struct ieee80211_rateset *rs, int rate)
{
    for (int i = 0; i < rs->rs_nrates; i++)
        if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == rate)
            return i;
    return -1;
}

}  // namespace

extern "C" {

void if_printf(struct ifnet *ifp, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut off.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printf("%s: %s", ifp->if_xname, buf);
}

struct ieee80211com *ieee80211_find_ifp(const struct ifnet *ifp)
{
    for (struct ieee80211com *ic = ieee80211_list; ic != nullptr; ic = ic->ic_list_next)
        if (ic->ic_ifp == ifp)
            return ic;
    return nullptr;
}

int ieee80211_default_reset(struct ifnet *) { return ENETRESET; }

// The driver must have set ic_ifp, its address, channels, rates and capabilities before this call.
// A zero beacon or listen interval is replaced by a default.
int ieee80211_ifattach(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    ieee80211_init();
    ether_ifattach(ifp, ic->ic_myaddr);
    bpfattach2(ifp, DLT_IEEE802_11, IEEE80211_HDR4_LEN, &ic->ic_rawbpf);
    ieee80211_crypto_attach(ic);

    // Must come before ieee80211_setmode, which refuses modes missing from ic_modecaps.
    derive_modes(ic);
    // A current mode the channels do not support falls back to auto.
    if (!(ic->ic_modecaps & (1u << ic->ic_curmode)))
        ic->ic_curmode = IEEE80211_MODE_AUTO;
    ic->ic_des_chan = IEEE80211_CHAN_ANYC;
    ieee80211_setmode(ic, ic->ic_curmode);

    if (ic->ic_bintval == 0)
        ic->ic_bintval = 100;
    // Seven beacon intervals: 700 for the default interval of 100.
    ic->ic_bmisstimeout = static_cast<uint16_t>(7 * ic->ic_bintval);
    ic->ic_dtim_period = 1;
    ic->ic_beacon_lock[0] = 0;
    if (ic->ic_lintval == 0)
        ic->ic_lintval = ic->ic_bintval;
    ic->ic_txpowlimit = 100;

    all_insert(ic);
    ieee80211_node_attach(ic);
    ieee80211_proto_attach(ic);
    ic->ic_vap = vap_alloc();
    ic->ic_list_next = ieee80211_list;
    ieee80211_list = ic;
    // The result is returned, but the instance stays attached whatever it is, and
    // ieee80211_ifdetach takes it down.
    int err = ieee80211_sysctl_attach(ic);
    // Gives the instance a callable handler when the driver supplies none.
    if (ic->ic_reset == nullptr)
        ic->ic_reset = ieee80211_default_reset;
    return err;
}

// The instance leaves the interface list first, so ieee80211_find_ifp no longer returns it while
// its parts are taken down. The address list still holds it until all_remove.
void ieee80211_ifdetach(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    list_remove(ic);
    if (ic->ic_vap < 0 || ic->ic_vap >= 256)
        panic("invalid vap id %d", ic->ic_vap);
    // A clear bit means the id is not in use, as after an earlier detach, and ends in a panic
    // rather than releasing it twice.
    if (!(ieee80211_vapmap[ic->ic_vap / 8] & (1u << (ic->ic_vap % 8))))
        panic("vap id %d not allocated", ic->ic_vap);
    ieee80211_vapmap[ic->ic_vap / 8] &= static_cast<uint8_t>(~(1u << (ic->ic_vap % 8)));
    ieee80211_sysctl_detach(ic);
    ieee80211_proto_detach(ic);
    ieee80211_crypto_detach(ic);
    ieee80211_node_detach(ic);
    all_remove(ic);
    ifmedia_delete_instance(&ic->ic_media, IFM_INSTANCE_ANY);
    bpfdetach(ifp);
    ether_ifdetach(ifp);
}

// Both failure checks come before the first change, so EINVAL leaves the instance as it was. A
// mode outside the table is a caller's error and panics.
int ieee80211_setmode(struct ieee80211com *ic, int mode)
{
    if (mode < 0 || mode >= IEEE80211_MODE_MAX)
        panic("Unexpected mode %u", static_cast<unsigned>(mode));
    if (!(ic->ic_modecaps & (1u << mode))) {
        if (ic->ic_debug != 0)
            printf("%s: mode %u not supported (caps 0x%x)\n", __func__, static_cast<unsigned>(mode),
                   ic->ic_modecaps);
        return EINVAL;
    }
    // The lowest suitable channel proves that the mode can be used, and serves below as the
    // fallback for ic_ibss_chan.
    int first = -1;
    for (int i = 0; i <= IEEE80211_CHAN_MAX; i++)
        if (channel_suits(&ic->ic_channels[i], mode)) {
            first = i;
            break;
        }
    if (first < 0) {
        if (ic->ic_debug != 0)
            printf("%s: no channels found for mode %u\n", __func__, static_cast<unsigned>(mode));
        return EINVAL;
    }
    std::memset(ic->ic_chan_active, 0, sizeof ic->ic_chan_active);
    for (int i = 0; i <= IEEE80211_CHAN_MAX; i++)
        if (channel_suits(&ic->ic_channels[i], mode))
            ieee80211_chan_set(ic->ic_chan_active, static_cast<unsigned>(i));
    // A channel still active in the new mode is kept; otherwise the first suitable one replaces
    // it.
    if (ic->ic_ibss_chan == nullptr ||
        !ieee80211_chan_isset(ic->ic_chan_active, ieee80211_chan2ieee(ic, ic->ic_ibss_chan)))
        ic->ic_ibss_chan = &ic->ic_channels[first];
    // A desired channel the new mode lacks is given up in favour of any channel.
    if (ic->ic_des_chan != IEEE80211_CHAN_ANYC &&
        !ieee80211_chan_isset(ic->ic_chan_active, ieee80211_chan2ieee(ic, ic->ic_des_chan)))
        ic->ic_des_chan = IEEE80211_CHAN_ANYC;
    if (mode == IEEE80211_MODE_11G)
        ieee80211_set11gbasicrates(&ic->ic_sup_rates[IEEE80211_MODE_11G], IEEE80211_MODE_11G);
    else if (mode == IEEE80211_MODE_11B)
        ieee80211_set11gbasicrates(&ic->ic_sup_rates[IEEE80211_MODE_11B], IEEE80211_MODE_11B);
    // ieee80211_ifattach calls this before ieee80211_node_attach, so ic_bss may still be null.
    if (ic->ic_bss != nullptr)
        ic->ic_bss->ni_rates = ic->ic_sup_rates[mode];
    // Stored before the two calls below, which receive just the instance and would otherwise find
    // the old mode in it.
    ic->ic_curmode = static_cast<uint16_t>(mode);
    ieee80211_reset_erp(ic);
    ieee80211_wme_initparams(ic);
    return 0;
}

// The order of the tests matters: turbo A comes before the plain 5 GHz test, which would report
// such a channel as 11a.
int ieee80211_chan2mode(struct ieee80211com *ic, const struct ieee80211_channel *chan)
{
    uint16_t f = chan->ic_flags;
    if ((f & IEEE80211_CHAN_T) == IEEE80211_CHAN_T)
        return IEEE80211_MODE_TURBO_A;
    if (f & IEEE80211_CHAN_5GHZ)
        return IEEE80211_MODE_11A;
    if ((f & IEEE80211_CHAN_FHSS) == IEEE80211_CHAN_FHSS)
        return IEEE80211_MODE_FH;
    // A channel of this kind can serve several modes, so the current mode decides; 11g is the
    // answer when that is neither turbo G nor 11b.
    if (f & (IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN)) {
        if (ic->ic_curmode == IEEE80211_MODE_TURBO_G)
            return IEEE80211_MODE_TURBO_G;
        if (ic->ic_curmode == IEEE80211_MODE_11B)
            return IEEE80211_MODE_11B;
        return IEEE80211_MODE_11G;
    }
    return IEEE80211_MODE_11B;
}

// The number is the index in ic_channels, so the pointer must come from this instance's own table.
// Null or a foreign pointer prints a message and gives 0.
unsigned ieee80211_chan2ieee(struct ieee80211com *ic, const struct ieee80211_channel *c)
{
    // Tested first because the marker for any channel is not an entry of the table.
    if (c == IEEE80211_CHAN_ANYC)
        return IEEE80211_CHAN_ANY;
    if (c >= &ic->ic_channels[0] && c <= &ic->ic_channels[IEEE80211_CHAN_MAX])
        return static_cast<unsigned>(c - ic->ic_channels);
    if (c == nullptr)
        printf("invalid channel (NULL)\n");
    else
        printf("invalid channel freq %u flags %x\n", c->ic_freq, c->ic_flags);
    return 0;
}

/*
 * Frequency to channel number. Frequencies below 2407 MHz without a band bit would underflow
 * the 2 GHz formula and give a garbage number: they give channel 0 (none) instead.
 */
unsigned ieee80211_mhz2ieee(unsigned freq, unsigned flags)
{
    if (flags & IEEE80211_CHAN_2GHZ) {
        // Channel 14 lies off the 5 MHz grid, which would put it at 2477.
        if (freq == 2484)
            return 14;
        // 2437 gives (2437 - 2407) / 5 = 6.
        if (freq < 2484)
            return freq >= 2407 ? (freq - 2407) / 5 : 0;
        // Above channel 14 the step is 20 MHz: 2512 gives 15 and 2532 gives 16. The gap between
        // 2484 and 2512 gives 0.
        return freq >= 2512 ? 15 + (freq - 2512) / 20 : 0;
    }
    if (flags & IEEE80211_CHAN_5GHZ)
        return freq >= 5000 ? (freq - 5000) / 5 : 0;
    // Without a band bit the frequency itself selects the formula, with 5000 MHz as the border:
    // 5180 gives 36.
    if (freq == 2484)
        return 14;
    if (freq < 2484)
        return freq >= 2407 ? (freq - 2407) / 5 : 0;
    if (freq < 5000)
        return freq >= 2512 ? 15 + (freq - 2512) / 20 : 0;
    return (freq - 5000) / 5;
}

// The reverse of ieee80211_mhz2ieee: channel 6 gives 2437 at 2 GHz and channel 36 gives 5180 at 5
// GHz.
unsigned ieee80211_ieee2mhz(unsigned chan, unsigned flags)
{
    if (flags & IEEE80211_CHAN_2GHZ) {
        if (chan == 14)
            return 2484;
        if (chan < 14)
            return 2407 + chan * 5;
        return 2512 + (chan - 15) * 20;
    }
    if (flags & IEEE80211_CHAN_5GHZ)
        return 5000 + chan * 5;
    if (chan == 14)
        return 2484;
    if (chan < 14)
        return 2407 + chan * 5;
    // Without a band bit, 15 to 26 are read as 2 GHz channels, up to 2732 MHz, and 27 onwards as 5
    // GHz ones.
    if (chan < 27)
        return 2512 + (chan - 15) * 20;
    return 5000 + chan * 5;
}

// Returns 0 when the mode has no subtype for the rate, and callers skip such rates. The result
// carries no mode bits; callers add those.
int ieee80211_rate2media(struct ieee80211com *ic, int rate, int mode)
{
    int tag;
    switch (mode) {
    case IEEE80211_MODE_11A:
    case IEEE80211_MODE_TURBO_A:
        tag = 0x10000;
        break;
    case IEEE80211_MODE_11B:
        tag = 0x20000;
        break;
    case IEEE80211_MODE_FH:
        tag = 0x40000;
        break;
    case IEEE80211_MODE_AUTO:
        // Auto has no rates of its own, so the radio type picks the FH rows or the mixed ones.
        tag = ic->ic_phytype == IEEE80211_T_FH ? 0x40000 : 0x30000;
        break;
    default:
        tag = 0x30000;
        break;
    }
    // Rate 0x8c in 11a mode becomes 0x0c | 0x10000 = 0x1000c, which is OFDM6.
    int key = (rate & IEEE80211_RATE_VAL) | tag;
    for (const auto &r : kRateMedia)
        if (r.key == key)
            return r.subtype | IFM_IEEE80211;
    return 0;
}

int ieee80211_media2rate(int mword)
{
    int sub = IFM_SUBTYPE(mword);
    // A subtype past the end of the table gives 0.
    return sub < static_cast<int>(sizeof kMediaRate / sizeof kMediaRate[0]) ? kMediaRate[sub] : 0;
}

// Offers the supported modes, each with its rates, then the distinct rates once more without a
// mode, and finally selects the word that describes the current state.
void ieee80211_media_init(struct ieee80211com *ic, ifm_change_cb_t change, ifm_stat_cb_t status)
{
    struct ifnet *ifp = ic->ic_ifp;
    ieee80211_node_lateattach(ic);
    ifmedia_init(&ic->ic_media, 0, change, status);
    // Room for the full rate set of each mode, so the list of distinct rates cannot outgrow it
    // while the sets keep to IEEE80211_RATE_MAXSIZE.
    uint8_t seen[IEEE80211_RATE_MAXSIZE * IEEE80211_MODE_MAX];
    int nseen = 0;
    int maxrate = 0;
    for (int mode = IEEE80211_MODE_AUTO; mode < IEEE80211_MODE_MAX; mode++) {
        if (!(ic->ic_modecaps & (1u << mode)))
            continue;
        int mw = kModeWord[mode];
        add_with_variants(ic, IFM_IEEE80211, mw);
        if (mode == IEEE80211_MODE_AUTO)
            continue;
        const struct ieee80211_rateset *rs = &ic->ic_sup_rates[mode];
        for (int i = 0; i < rs->rs_nrates; i++) {
            int rate = rs->rs_rates[i];
            int w = ieee80211_rate2media(ic, rate, mode);
            // A rate without a media subtype is not offered and does not count towards the
            // maximum.
            if (w == 0)
                continue;
            add_with_variants(ic, w, mw);
            // Masked, so that the same rate with and without its top bit is listed once.
            int r = rate & IEEE80211_RATE_VAL;
            bool have = false;
            for (int j = 0; j < nseen; j++)
                have = have || seen[j] == r;
            if (!have)
                seen[nseen++] = static_cast<uint8_t>(r);
            if (r > maxrate)
                maxrate = r;
        }
    }
    // These words fix a rate but leave the mode open; ieee80211_media_change then looks for a mode
    // that has the rate.
    for (int i = 0; i < nseen; i++) {
        int w = ieee80211_rate2media(ic, seen[i], IEEE80211_MODE_AUTO);
        if (w == 0)
            continue;
        add_with_variants(ic, w, 0);
    }
    struct ifmediareq imr;
    std::memset(&imr, 0, sizeof imr);
    // Finds the instance through the interface list, so ieee80211_ifattach must have run.
    ieee80211_media_status(ifp, &imr);
    ifmedia_set(&ic->ic_media, imr.ifm_active);
    // A maximum of 108 gives 54 * 1000000 bits per second; with no usable rate the interface keeps
    // its value.
    if (maxrate != 0)
        ifp->if_baudrate = static_cast<uint64_t>(maxrate / 2) * 1000000ull;
}

void ieee80211_media_status(struct ifnet *ifp, struct ifmediareq *imr)
{
    struct ieee80211com *ic = instance_of(ifp, __func__);
    if (ic == nullptr)
        return;
    imr->ifm_status = IFM_AVALID;
    imr->ifm_active = IFM_IEEE80211;
    if (ic->ic_state == IEEE80211_S_RUN)
        imr->ifm_status |= IFM_ACTIVE;
    // The fixed rate is an index into the current mode's rate set, not a rate; -1 means none is
    // fixed.
    if (ic->ic_fixed_rate != -1) {
        const struct ieee80211_rateset *rs = &ic->ic_sup_rates[ic->ic_curmode];
        imr->ifm_active |= ieee80211_rate2media(ic, rs->rs_rates[ic->ic_fixed_rate], ic->ic_curmode);
    } else if (ic->ic_opmode == IEEE80211_M_STA && ic->ic_bss != nullptr) {
        struct ieee80211_node *ni = ic->ic_bss;
        // The index is checked against the rate set before use; out of range, no rate is reported.
        if (ni->ni_txrate >= 0 && ni->ni_txrate < ni->ni_rates.rs_nrates)
            imr->ifm_active |= ieee80211_rate2media(ic, ni->ni_rates.rs_rates[ni->ni_txrate], ic->ic_curmode);
    }
    switch (ic->ic_opmode) {
    case IEEE80211_M_HOSTAP:
        imr->ifm_active |= IFM_IEEE80211_HOSTAP;
        break;
    case IEEE80211_M_MONITOR:
        imr->ifm_active |= IFM_IEEE80211_MONITOR;
        break;
    case IEEE80211_M_IBSS:
        imr->ifm_active |= IFM_IEEE80211_ADHOC;
        break;
    default:
        break;
    }
    // Auto is reported by leaving the mode bits out.
    if (ic->ic_curmode != IEEE80211_MODE_AUTO)
        imr->ifm_active |= kModeWord[ic->ic_curmode];
}

// Mode, rate and operating mode are worked out in full before the first change, so an unusable
// word leaves the instance as it was. Returns ENETRESET when something changed and 0 when the word
// matches the current state.
int ieee80211_media_change(struct ifnet *ifp)
{
    struct ieee80211com *ic = instance_of(ifp, __func__);
    if (ic == nullptr || ic->ic_media.ifm_cur == nullptr)
        return EINVAL;
    int mword = ic->ic_media.ifm_cur->ifm_media;
    int newphymode = mode_of_media(ic, mword);
    if (newphymode < 0)
        return EINVAL;
    // Stays -1, no fixed rate, when the word leaves the rate to auto.
    int newrate = -1;
    if (IFM_SUBTYPE(mword) != IFM_AUTO) {
        int rate = ieee80211_media2rate(mword);
        if (rate <= 0)
            return EINVAL;
        if (newphymode != IEEE80211_MODE_AUTO) {
            newrate = rate_index(&ic->ic_sup_rates[newphymode], rate);
            if (newrate < 0)
                return EINVAL;
        } else {
            // A fixed rate without a mode takes the first supported mode whose set has it. If both
            // 11a and 11g have 108, 11a wins. Mode and index are kept together, since the index
            // means nothing in another set.
            for (int mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX && newrate < 0; mode++) {
                if (!(ic->ic_modecaps & (1u << mode)))
                    continue;
                newrate = rate_index(&ic->ic_sup_rates[mode], rate);
                if (newrate >= 0)
                    newphymode = mode;
            }
            if (newrate < 0)
                return EINVAL;
        }
    }
    int newopmode;
    // Tested before the plain ad-hoc case, which would also match this word.
    if ((mword & IFM_IEEE80211_ADHOC) && (mword & IFM_FLAG0))
        newopmode = IEEE80211_M_AHDEMO;
    else if (mword & IFM_IEEE80211_HOSTAP) {
        newopmode = IEEE80211_M_HOSTAP;
        // An access point does not stay on auto: 11a is preferred, then the first supported mode
        // from 11b on. A mode found through a fixed rate is kept.
        if (newphymode == IEEE80211_MODE_AUTO) {
            if (ic->ic_modecaps & (1u << IEEE80211_MODE_11A))
                newphymode = IEEE80211_MODE_11A;
            else
                for (int mode = IEEE80211_MODE_11B; mode < IEEE80211_MODE_MAX; mode++)
                    if (ic->ic_modecaps & (1u << mode)) {
                        newphymode = mode;
                        break;
                    }
        }
    } else if (mword & IFM_IEEE80211_ADHOC)
        newopmode = IEEE80211_M_IBSS;
    else if (mword & IFM_IEEE80211_MONITOR)
        newopmode = IEEE80211_M_MONITOR;
    else
        newopmode = IEEE80211_M_STA;

    int error = 0;
    if (ic->ic_curmode != newphymode) {
        // Runs before the rate and operating mode are stored, so its failure leaves those two
        // unchanged.
        if (int err = ieee80211_setmode(ic, newphymode))
            return err;
        error = ENETRESET;
    }
    if (ic->ic_fixed_rate != newrate) {
        ic->ic_fixed_rate = newrate;
        error = ENETRESET;
    }
    if (ic->ic_opmode != newopmode) {
        ic->ic_opmode = newopmode;
        // IEEE80211_F_IBSSON is kept in step with the operating mode: set for IBSS and cleared for
        // the others.
        if (newopmode == IEEE80211_M_IBSS)
            ic->ic_flags |= IEEE80211_F_IBSSON;
        else
            ic->ic_flags &= ~IEEE80211_F_IBSSON;
        // Repeated here because ieee80211_setmode, if it ran above, made these calls under the old
        // operating mode.
        ieee80211_reset_erp(ic);
        ieee80211_wme_initparams(ic);
        error = ENETRESET;
    }
    return error;
}

// Each timer counts calls of this function; 0 means stopped, and the step from 1 to 0 fires its
// action once.
void ieee80211_watchdog(struct ieee80211com *ic)
{
    struct ieee80211_node_table *nt = &ic->ic_scan;
    struct ieee80211_node_table *st = &ic->ic_sta;
    // In the INIT state the timers stand still.
    if (ic->ic_state != IEEE80211_S_INIT) {
        // When the management timer runs out, the instance goes back to scanning.
        if (ic->ic_mgt_timer != 0 && --ic->ic_mgt_timer == 0)
            ic->ic_newstate(ic, IEEE80211_S_SCAN, 0);
        if (nt->nt_inact_timer != 0 && --nt->nt_inact_timer == 0)
            nt->nt_timeout(nt);
        if (st->nt_inact_timer != 0 && --st->nt_inact_timer == 0)
            st->nt_timeout(st);
    }
    // Evaluated after the actions above, so a timer they restart counts too. With no timer left,
    // if_timer is not set again and the calls stop until something else sets it.
    if (ic->ic_mgt_timer != 0 ||
        (ic->ic_state != IEEE80211_S_INIT && (nt->nt_inact_timer != 0 || st->nt_inact_timer != 0)))
        ic->ic_ifp->if_timer = 1;
}

// Prints one line per supported mode, leaving out auto and the rates without a media subtype.
void ieee80211_announce(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    for (int mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++) {
        if (!(ic->ic_modecaps & (1u << mode)))
            continue;
        char line[256];
        int n = std::snprintf(line, sizeof line, "%s rates: ", ieee80211_phymode_name[mode]);
        const struct ieee80211_rateset *rs = &ic->ic_sup_rates[mode];
        const char *sep = "";
        // snprintf returns the length it wanted, so n can pass the end of the buffer; the test
        // stops the loop before the remaining size would wrap around.
        for (int i = 0; i < rs->rs_nrates && n < static_cast<int>(sizeof line); i++) {
            if (ieee80211_rate2media(ic, rs->rs_rates[i], mode) == 0)
                continue;
            int rate = rs->rs_rates[i] & IEEE80211_RATE_VAL;
            // Rate 11 prints as 5.5Mbps and 108 as 54Mbps.
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s%d%sMbps", sep, rate / 2,
                               (rate & 1) ? ".5" : "");
            sep = " ";
        }
        if_printf(ifp, "%s\n", line);
    }
}

// New instances go to the head of this list, so if two share an address the one attached last is
// found.
struct ieee80211com *ieee80211_find_vap(const uint8_t *mac)
{
    for (struct ieee80211com *ic = ieee80211com_head; ic != nullptr; ic = ic->ic_all_next)
        if (IEEE80211_ADDR_EQ(mac, ic->ic_myaddr))
            return ic;
    return nullptr;
}

}  // extern "C"

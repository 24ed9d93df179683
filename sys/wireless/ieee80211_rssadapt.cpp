// RSSADAPT: per destination an average of the received signal and, per frame-length class and
// rate, the signal a frame must exceed to be sent at that rate. Failures raise the threshold of
// the rate used; successes (at most once per raise interval) let the next rate's threshold
// decay towards the current one.
#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_ratectl.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {
int ieee80211_rssadapt_debug;
}

namespace {

// Shared by all destinations and functions here, so the limit of four messages a second covers
// them together.
struct timeval debug_last;
int debug_count;

// The level is tested first, so calls made while debugging is off do not use up the quota.
bool debug_ok() { return ieee80211_rssadapt_debug > 0 && ppsratecheck(&debug_last, &debug_count, 4); }

// Selects the row of ra_rate_thresh: 128 bytes is class 0, 129 to 1024 class 1, and anything
// longer class 2, which has no upper limit.
int length_class(unsigned len) { return len <= 128 ? 0 : (len <= 1024 ? 1 : 2); }

int rate_mbps(const struct ieee80211_rateset *rs, int i) { return (rs->rs_rates[i] & IEEE80211_RATE_VAL) / 2; }
int rate_half(const struct ieee80211_rateset *rs, int i) { return (rs->rs_rates[i] & 1) ? 5 : 0; }

}  // namespace

extern "C" {

void ieee80211_rssadapt_updatestats(struct ieee80211_rssadapt *ra)
{
    // Works on ten times the packet count, averaged with the previous value. One packet after an
    // idle spell gives (10 + 0) / 2 = 5, and so an interval of 10000000 / 50 = 200000
    // microseconds.
    ra->ra_pktrate = ((ra->ra_nfail + ra->ra_nok) * 10 + ra->ra_pktrate) / 2;
    ra->ra_nfail = ra->ra_nok = 0;
    // Zero is split off to avoid dividing by it; an idle destination waits ten seconds.
    long interval = ra->ra_pktrate == 0 ? 10000000 : 10000000 / (10 * static_cast<long>(ra->ra_pktrate));
    // Busy destinations stop at a tenth of a second: a packet rate of 20 would give 50000.
    if (interval < 100000)
        interval = 100000;
    ra->ra_raise_interval.tv_sec = interval / 1000000;
    ra->ra_raise_interval.tv_usec = interval % 1000000;
}

void ieee80211_rssadapt_input(struct ieee80211com *, struct ieee80211_node *ni, struct ieee80211_rssadapt *ra, int rssi)
{
    int old = ra->ra_avg_rssi;
    // The average carries eight fraction bits, the same scale as the thresholds, so the two
    // compare directly. Starting from 0, two frames at 40 give 5120 and then 7680.
    ra->ra_avg_rssi = static_cast<uint16_t>((ra->ra_avg_rssi + (rssi << 8)) / 2);
    if (debug_ok())
        printf("%s: src %s rssi %d avg %d -> %d\n", __func__, ether_sprintf(ni->ni_macaddr), rssi, old,
               ra->ra_avg_rssi);
}

void ieee80211_rssadapt_lower_rate(struct ieee80211com *, struct ieee80211_node *ni, struct ieee80211_rssadapt *ra,
                                   const struct ieee80211_rssdesc *id)
{
    const struct ieee80211_rateset *rs = &ni->ni_rates;
    // Counted before the range check, so a failure with a bad index still shortens the next raise
    // interval.
    ra->ra_nfail++;
    if (id->id_rateidx < 0 || id->id_rateidx >= rs->rs_nrates) {
        printf("ieee80211_rssadapt_lower_rate: %s rate #%d > #%d out of bounds\n", ether_sprintf(ni->ni_macaddr),
               id->id_rateidx, rs->rs_nrates - 1);
        return;
    }
    // The threshold moves halfway to the signal at which the frame failed: 4096 and a signal of 40
    // give (4096 + 10240) / 2 = 7168.
    uint16_t *th = &ra->ra_rate_thresh[length_class(id->id_len)][id->id_rateidx];
    int old = *th;
    *th = static_cast<uint16_t>((*th + (id->id_rssi << 8)) / 2);
    if (debug_ok())
        printf("%s: dst %s rssi %d threshold[%d, %d.%d] %d -> %d\n", __func__, ether_sprintf(ni->ni_macaddr),
               id->id_rssi, id->id_len, rate_mbps(rs, id->id_rateidx), rate_half(rs, id->id_rateidx), old, *th);
}

void ieee80211_rssadapt_raise_rate(struct ieee80211com *, struct ieee80211_rssadapt *ra,
                                   const struct ieee80211_rssdesc *id)
{
    struct ieee80211_node *ni = id->id_node;
    const struct ieee80211_rateset *rs = &ni->ni_rates;
    ra->ra_nok++;
    // A passed check restarts the interval, even when one of the returns below then leaves the
    // thresholds alone.
    if (!ratecheck(&ra->ra_last_raise, &ra->ra_raise_interval))
        return;
    int cls = length_class(id->id_len);
    int i = id->id_rateidx;
    // The top rate has no successor, and thr[i + 1] must stay inside the rate set.
    if (i < 0 || i + 1 >= rs->rs_nrates)
        return;
    uint16_t *thr = ra->ra_rate_thresh[cls];
    if (thr[i + 1] <= thr[i])
        return;
    int old = thr[i + 1];
    // A zero threshold offers no level to approach, so the average signal stands in.
    int t = thr[i] != 0 ? thr[i] : ra->ra_avg_rssi;
    // One sixteenth of the gap is closed each time: 4096 below 8192 gives (4096 + 122880) / 16 =
    // 7936.
    thr[i + 1] = static_cast<uint16_t>((t + 15 * thr[i + 1]) / 16);
    if (debug_ok()) {
        printf("%s: threshold[%d, %d.%d] decay %d ", __func__, 1 << (cls == 0 ? 7 : cls == 1 ? 10 : 11),
               rate_mbps(rs, i + 1), rate_half(rs, i + 1), old);
        printf("-> %d\n", thr[i + 1]);
        printf("%s: dst %s thresholds\n", __func__, ether_sprintf(ni->ni_macaddr));
        static const int kLens[IEEE80211_RSSADAPT_BKTS] = {128, 1024, 2048};
        for (int c = 0; c < IEEE80211_RSSADAPT_BKTS; c++) {
            printf("%d-byte", kLens[c]);
            for (int j = 0; j < rs->rs_nrates; j++)
                printf(", T[%d.%d] = %d", rate_mbps(rs, j), rate_half(rs, j), ra->ra_rate_thresh[c][j]);
            printf("\n");
        }
    }
}

int ieee80211_rssadapt_choose(struct ieee80211_rssadapt *ra, const struct ieee80211_rateset *rs, const void *wh,
                              unsigned len, int fixed_rate, const char *dvname, int do_not_adapt)
{
    uint8_t need = ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_CTL ? IEEE80211_RATE_BASIC : 0;
    if (fixed_rate >= 0 && fixed_rate < rs->rs_nrates) {
        if ((rs->rs_rates[fixed_rate] & need) == need)
            return fixed_rate;
        // Only a control frame whose fixed rate is not basic gets here, since a need of 0 accepts
        // any rate. The search below then looks for a basic one.
        need = IEEE80211_RATE_BASIC;
    }
    int cls = length_class(len);
    const uint16_t *thr = ra->ra_rate_thresh[cls];
    int i;
    // Runs from the highest index down, so the first rate whose threshold lies below the average
    // wins; do_not_adapt takes the first that meets need.
    for (i = rs->rs_nrates - 1; i >= 0; i--) {
        if ((rs->rs_rates[i] & need) != need)
            continue;
        if (do_not_adapt || thr[i] < ra->ra_avg_rssi)
            break;
    }
    // No rate qualified, so index 0 is used even if it lacks the basic flag.
    if (i < 0)
        i = 0;
    if (dvname != nullptr && debug_ok())
        printf("%s: dst %s threshold[%d, %d.%d] %d < %d\n", dvname,
               ether_sprintf(static_cast<const uint8_t *>(wh) + IEEE80211_ADDR1_OFF), len, rate_mbps(rs, i),
               rate_half(rs, i), thr[i], ra->ra_avg_rssi);
    return i;
}

}  // extern "C"

/*
 * Transmit-rate selection for drivers: AMRR (rates from transmit counts and retries) and
 * RSSADAPT (rates from the received signal, with per-rate thresholds that failures raise and
 * successes let decay). A driver keeps the per-node records in its enlarged node record.
 */
#ifndef SYS_WIRELESS_IEEE80211_RATECTL_H
#define SYS_WIRELESS_IEEE80211_RATECTL_H

#include <stdint.h>
#include <sys/time.h>

#include "sys/wireless/ieee80211_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ieee80211com;
struct ieee80211_node;
struct ieee80211_rateset;

/* AMRR. */
struct ieee80211_amrr {
    uint32_t amrr_min_success_threshold;
    uint32_t amrr_max_success_threshold;
};
struct ieee80211_amrr_node {
    int32_t  amn_success;
    int32_t  amn_recovery;
    uint32_t amn_success_threshold;
    uint32_t amn_txcnt;
    uint32_t amn_retrycnt;
};
void ieee80211_amrr_node_init(const struct ieee80211_amrr *amrr, struct ieee80211_amrr_node *amn);
int  ieee80211_amrr_choose(const struct ieee80211_amrr *amrr, struct ieee80211_node *ni,
                           struct ieee80211_amrr_node *amn);

/*
 * RSSADAPT. The thresholds are kept for every rate a rate set can hold: a rate index is never
 * past the table, whatever the node negotiated.
 */
#define IEEE80211_RSSADAPT_BKTS 3
struct ieee80211_rssadapt {
    uint16_t ra_avg_rssi;             /* average signal << 8 */
    uint32_t ra_nfail;
    uint32_t ra_nok;
    uint32_t ra_pktrate;
    uint16_t ra_rate_thresh[IEEE80211_RSSADAPT_BKTS][IEEE80211_RATE_MAXSIZE];
    struct timeval ra_last_raise;
    struct timeval ra_raise_interval;
};
struct ieee80211_rssdesc {
    unsigned id_len;
    int      id_rateidx;
    struct ieee80211_node *id_node;
    uint8_t  id_rssi;
};
extern int ieee80211_rssadapt_debug;
void ieee80211_rssadapt_updatestats(struct ieee80211_rssadapt *ra);
void ieee80211_rssadapt_input(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_rssadapt *ra,
                              int rssi);
void ieee80211_rssadapt_lower_rate(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_rssadapt *ra,
                                   const struct ieee80211_rssdesc *id);
void ieee80211_rssadapt_raise_rate(struct ieee80211com *ic, struct ieee80211_rssadapt *ra,
                                   const struct ieee80211_rssdesc *id);
int  ieee80211_rssadapt_choose(struct ieee80211_rssadapt *ra, const struct ieee80211_rateset *rs, const void *wh,
                               unsigned len, int fixed_rate, const char *dvname, int do_not_adapt);

#ifdef __cplusplus
}
#endif

#endif

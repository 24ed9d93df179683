// AMRR: a node's transmit rate moves one step up after enough periods with few retries and one
// step down after a period with many, the number of periods needed doubling after a rise that
// failed at once.
#include "sys/kern/printf.h"
#include "sys/wireless/ieee80211_ratectl.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// The integer division makes the limit coarse: with 11 to 19 frames the quotient is 1, so a single
// retry already spoils the period, while 40 frames allow up to 3 retries.
bool is_success(const struct ieee80211_amrr_node *amn)
{
    return amn->amn_txcnt > 10 && amn->amn_retrycnt < amn->amn_txcnt / 10;
}

// There is no minimum frame count here, so a quiet period can fail too: 9 frames with 4 retries
// give 4 > 3.
bool is_failure(const struct ieee80211_amrr_node *amn) { return amn->amn_retrycnt > amn->amn_txcnt / 3; }

}  // namespace

extern "C" {

void ieee80211_amrr_node_init(const struct ieee80211_amrr *amrr, struct ieee80211_amrr_node *amn)
{
    amn->amn_success = 0;
    amn->amn_recovery = 0;
    amn->amn_txcnt = amn->amn_retrycnt = 0;
    amn->amn_success_threshold = amrr->amrr_min_success_threshold;
}

int ieee80211_amrr_choose(const struct ieee80211_amrr *amrr, struct ieee80211_node *ni,
                          struct ieee80211_amrr_node *amn)
{
    struct ieee80211com *ic = ni->ni_ic;
    int old = ni->ni_txrate;
    bool debug = ieee80211_debug_on(ic, IEEE80211_MSG_XRATE);
    if (is_success(amn)) {
        amn->amn_success++;
        if (static_cast<uint32_t>(amn->amn_success) >= amn->amn_success_threshold &&
            ni->ni_txrate + 1 < ni->ni_rates.rs_nrates) {
            // Remembers that the rate has just risen. A period that is neither good nor bad leaves
            // the mark alone, so the next clear verdict decides whether the rise held.
            amn->amn_recovery = 1;
            amn->amn_success = 0;
            ni->ni_txrate++;
            if (debug)
                printf("AMRR increasing rate %d (txcnt=%d retrycnt=%d)\n",
                       ni->ni_rates.rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL, amn->amn_txcnt, amn->amn_retrycnt);
        } else
            amn->amn_recovery = 0;
    } else if (is_failure(amn)) {
        amn->amn_success = 0;
        if (ni->ni_txrate > 0) {
            if (amn->amn_recovery) {
                // A failed rise makes the next attempt wait longer, up to the maximum: a threshold
                // of 8 with a maximum of 10 becomes 16 and is cut to 10.
                amn->amn_success_threshold *= 2;
                if (amn->amn_success_threshold > amrr->amrr_max_success_threshold)
                    amn->amn_success_threshold = amrr->amrr_max_success_threshold;
            } else
                amn->amn_success_threshold = amrr->amrr_min_success_threshold;
            ni->ni_txrate--;
            if (debug)
                printf("AMRR decreasing rate %d (txcnt=%d retrycnt=%d)\n",
                       ni->ni_rates.rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL, amn->amn_txcnt, amn->amn_retrycnt);
        }
        amn->amn_recovery = 0;
    }
    bool changed = ni->ni_txrate != old;
    // Ten or fewer frames are kept and added to the next period's, unless the rate changed,
    // because the counts then describe the old rate.
    if (amn->amn_txcnt > 10 || changed)
        amn->amn_txcnt = amn->amn_retrycnt = 0;
    return changed;
}

}  // extern "C"

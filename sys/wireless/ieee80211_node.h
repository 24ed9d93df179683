/*
 * 802.11 nodes: every peer the layer knows (the own BSS, an access point found by scanning, an
 * associated station, an ad-hoc neighbour) and the two node tables of an instance, "scan"
 * (scan candidates and the BSS node) and "station" (associated stations, or "neighbor" in an
 * IBSS). Lookups and allocations return a node with a reference added, which the caller drops
 * with ieee80211_free_node; the BSS pointer and each key-map entry hold one each. Stack context.
 */
#ifndef SYS_WIRELESS_IEEE80211_NODE_H
#define SYS_WIRELESS_IEEE80211_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netif/if.h"
#include "sys/wireless/ieee80211_crypto.h"
#include "sys/wireless/ieee80211_ioctl.h"
#include "sys/wireless/ieee80211_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ieee80211com;
struct ieee80211_channel;

/* A rate set: count, then rates (500 kbit/s in the low 7 bits, 0x80 basic). */
struct ieee80211_rateset {
    uint8_t rs_nrates;
    uint8_t rs_rates[IEEE80211_RATE_MAXSIZE];
};
static_assert(sizeof(struct ieee80211_rateset) == 16, "a rate set is 16 bytes");

/* Negotiated security of a node (ciphers by number, key management by suite value). */
struct ieee80211_rsnparms {
    uint8_t  rsn_mcastcipher;
    uint8_t  rsn_mcastkeylen;
    uint8_t  rsn_ucastcipherset;      /* bit n: cipher n */
    uint8_t  rsn_ucastcipher;
    uint8_t  rsn_ucastkeylen;
    uint8_t  rsn_keymgmtset;          /* WPA_ASE_8021X | WPA_ASE_PSK */
    uint8_t  rsn_keymgmt;
    uint8_t  rsn_pad;
    uint16_t rsn_caps;
};
static_assert(sizeof(struct ieee80211_rsnparms) == 10, "security parameters are 10 bytes");


/* Node flags. */
#define IEEE80211_NODE_AUTH  0x01     /* authorized (the 802.1X port is open) */
#define IEEE80211_NODE_QOS   0x02     /* a WME station */
#define IEEE80211_NODE_ERP   0x04     /* an ERP (11g) station */
#define IEEE80211_NODE_PWR_MGT 0x10   /* in power save */
#define IEEE80211_NODE_AREF  0x20     /* has authenticated (host AP); holds a reference */

#define IEEE80211_PS_MAX_QUEUE 50     /* frames held for a sleeping station */
#define IEEE80211_NODE_HASHSIZE 32
#define IEEE80211_INACT_WAIT 15       /* seconds between inactivity runs */

struct ieee80211_node_table;

struct ieee80211_node {
    struct ieee80211com *ni_ic;
    struct ieee80211_node_table *ni_table;     /* null once reclaimed */
    struct ieee80211_node *ni_list_next;       /* the table's node list (tail insertion) */
    struct ieee80211_node **ni_list_prev;
    struct ieee80211_node *ni_hash_next;       /* one of the 32 hash chains (head insertion) */
    struct ieee80211_node **ni_hash_prev;
    int32_t  ni_refcnt;
    uint32_t ni_scangen;
    uint8_t  ni_authmode;                      /* IEEE80211_AUTH_* */
    uint16_t ni_flags;                         /* IEEE80211_NODE_* */
    uint16_t ni_associd;                       /* 0xc000 | aid, 0 when not associated */
    uint16_t ni_txpower;
    uint16_t ni_vlan;
    uint8_t *ni_challenge;                     /* shared-key challenge (128 bytes) */
    uint8_t *ni_wpa_ie;                        /* saved WPA/RSN element */
    uint8_t *ni_wme_ie;                        /* saved WME element */
    uint16_t ni_txseqs[IEEE80211_NUM_TID + 1]; /* next sequence numbers; 0 also non-QoS */
    uint16_t ni_rxseqs[IEEE80211_NUM_TID + 1]; /* last received: 0 non-QoS, TID + 1 QoS */
    uint32_t ni_rxfragstamp;                   /* tick of the last fragment */
    struct mbuf *ni_rxfrag[3];                 /* fragments under reassembly (the first used) */
    struct ieee80211_rsnparms ni_rsn;
    struct ieee80211_key ni_ucastkey;          /* pairwise key */
    uint32_t ni_rstamp;
    uint8_t  ni_rssi;
    uint8_t  ni_macaddr[IEEE80211_ADDR_LEN];
    uint8_t  ni_bssid[IEEE80211_ADDR_LEN];
    uint8_t  ni_tstamp[8];
    uint16_t ni_intval;
    uint16_t ni_capinfo;
    uint8_t  ni_esslen;
    uint8_t  ni_essid[IEEE80211_NWID_LEN];
    struct ieee80211_rateset ni_rates;
    struct ieee80211_channel *ni_chan;
    uint16_t ni_fhdwell;
    uint8_t  ni_fhindex;
    uint8_t  ni_erp;
    uint16_t ni_timoff;
    uint8_t  ni_dtim_period;
    uint8_t  ni_dtim_count;
    int32_t  ni_fails;
    int16_t  ni_inact;                         /* count-down in 15-second units */
    uint16_t ni_inact_reload;
    int32_t  ni_txrate;                        /* index into ni_rates */
    struct ifq ni_savedq;                      /* power-save queue */
    int32_t  ni_psq_tailage;                   /* age of its last frame (ages are delta-coded) */
    struct ieee80211_nodestats ni_stats __attribute__((aligned(8)));
};

struct ieee80211_node_table {
    struct ieee80211com *nt_ic;
    int32_t  nt_nodelock[2];                   /* nesting count, owner word */
    struct ieee80211_node *nt_node_first;      /* the node list */
    struct ieee80211_node **nt_node_last;
    struct ieee80211_node *nt_hash[IEEE80211_NODE_HASHSIZE];
    const char *nt_name;
    int32_t  nt_scanlock[2];
    uint32_t nt_scangen;                       /* starts at 1 */
    int32_t  nt_inact_timer;                   /* watchdog seconds to the next timeout run */
    int32_t  nt_inact_init;                    /* inactivity given to new nodes */
    int32_t  nt_keyixmax;
    struct ieee80211_node **nt_keyixmap;       /* by receive key index (station table only) */
    void   (*nt_timeout)(struct ieee80211_node_table *nt);
    /*
     * How many nodes the table may hold, and holds. A flood of frames from made-up addresses
     * (probe requests, authentications, beacons of invented networks) can then only fill it,
     * never the manager's memory: a table at its bound takes no new node.
     */
    int32_t  nt_count;
    int32_t  nt_maxnodes;
};

#define IEEE80211_NODE_HASH(addr) ((addr)[IEEE80211_ADDR_LEN - 1] % IEEE80211_NODE_HASHSIZE)
#define IEEE80211_SCAN_TABLE_MAX 512  /* scan candidates */
#define IEEE80211_STA_TABLE_SPARE 256 /* station-table room beyond the association ids */

/* Nodes of a table in list order. */
#define IEEE80211_NODE_FOREACH(ni, nt) for ((ni) = (nt)->nt_node_first; (ni) != NULL; (ni) = (ni)->ni_list_next)

static inline struct ieee80211_node *ieee80211_ref_node(struct ieee80211_node *ni)
{
    ni->ni_refcnt++;
    return ni;
}
static inline int ieee80211_node_is_authorized(const struct ieee80211_node *ni)
{
    return (ni->ni_flags & IEEE80211_NODE_AUTH) != 0;
}

void ieee80211_node_attach(struct ieee80211com *ic);
void ieee80211_node_lateattach(struct ieee80211com *ic);
void ieee80211_node_detach(struct ieee80211com *ic);
void ieee80211_node_table_reset(struct ieee80211_node_table *nt);
void ieee80211_reset_bss(struct ieee80211com *ic);

struct ieee80211_node *ieee80211_alloc_node(struct ieee80211_node_table *nt, const uint8_t *mac);
struct ieee80211_node *ieee80211_tmp_node(struct ieee80211com *ic, const uint8_t *mac);
struct ieee80211_node *ieee80211_dup_bss(struct ieee80211_node_table *nt, const uint8_t *mac);
struct ieee80211_node *ieee80211_fakeup_adhoc_node(struct ieee80211_node_table *nt, const uint8_t *mac);
struct ieee80211_node *ieee80211_find_node(struct ieee80211_node_table *nt, const uint8_t *mac);
struct ieee80211_node *ieee80211_find_rxnode(struct ieee80211com *ic, const void *wh, int len);
struct ieee80211_node *ieee80211_find_rxnode_withkey(struct ieee80211com *ic, const void *wh, int len, uint16_t keyix);
struct ieee80211_node *ieee80211_find_txnode(struct ieee80211com *ic, const uint8_t *mac);
struct ieee80211_node *ieee80211_find_node_with_channel(struct ieee80211_node_table *nt, const uint8_t *mac,
                                                        struct ieee80211_channel *chan);
struct ieee80211_node *ieee80211_find_node_with_ssid(struct ieee80211_node_table *nt, const uint8_t *mac,
                                                     unsigned ssidlen, const uint8_t *ssid);
void ieee80211_free_node(struct ieee80211_node *ni);
int  ieee80211_node_dectestref(struct ieee80211_node *ni);
void ieee80211_node_authorize(struct ieee80211_node *ni);
void ieee80211_node_unauthorize(struct ieee80211_node *ni);
void ieee80211_node_join(struct ieee80211com *ic, struct ieee80211_node *ni, int resp);
void ieee80211_node_leave(struct ieee80211com *ic, struct ieee80211_node *ni);
int  ieee80211_node_delucastkey(struct ieee80211_node *ni);
/* Removes a node from its table (the table's references go; the node lives while held). */
void ieee80211_node_reclaim(struct ieee80211_node_table *nt, struct ieee80211_node *ni);

typedef void ieee80211_iter_func(void *arg, struct ieee80211_node *ni);
void ieee80211_iterate_nodes(struct ieee80211_node_table *nt, ieee80211_iter_func *f, void *arg);
void ieee80211_dump_nodes(struct ieee80211_node_table *nt);
void ieee80211_dump_node(struct ieee80211_node_table *nt, struct ieee80211_node *ni);
int  ieee80211_getrssi(struct ieee80211com *ic);
int  ieee80211_get_rate(struct ieee80211_node *ni);
void ieee80211_set_tim(struct ieee80211_node *ni, int set);
void ieee80211_timeout_stations(struct ieee80211_node_table *nt);
void ieee80211_timeout_scan_candidates(struct ieee80211_node_table *nt);
/* Frees every frame of a node's power-save queue; how many there were. */
int  ieee80211_node_psq_drain(struct ieee80211_node *ni);
/* The power-save queue: the next frame (null when empty), and a frame saved with its age
 * (false when the queue is full: the frame was freed and the drop counted). */
struct mbuf *ieee80211_node_psq_get(struct ieee80211_node *ni);
int  ieee80211_node_psq_put(struct ieee80211_node *ni, struct mbuf *m, int age);

/* The default node operations of an instance. */
struct ieee80211_node *ieee80211_node_alloc_default(struct ieee80211_node_table *nt);
void ieee80211_node_free_default(struct ieee80211_node *ni);
void ieee80211_node_cleanup_default(struct ieee80211_node *ni);
uint8_t ieee80211_node_getrssi_default(const struct ieee80211_node *ni);

/* The table lock's counters (the layer never blocks on them). */
void ieee80211_node_lock(struct ieee80211_node_table *nt);
void ieee80211_node_unlock(struct ieee80211_node_table *nt);
void ieee80211_node_lock_assert(const struct ieee80211_node_table *nt, const char *func);

#ifdef __cplusplus
}

/* A held table lock for the scope. */
class ieee80211_node_table_guard {
public:
    explicit ieee80211_node_table_guard(struct ieee80211_node_table *nt) : nt_(nt) { ieee80211_node_lock(nt_); }
    ~ieee80211_node_table_guard() { release(); }
    void release()
    {
        if (nt_ != nullptr)
            ieee80211_node_unlock(nt_);
        nt_ = nullptr;
    }
    ieee80211_node_table_guard(const ieee80211_node_table_guard &) = delete;
    ieee80211_node_table_guard &operator=(const ieee80211_node_table_guard &) = delete;

private:
    struct ieee80211_node_table *nt_;
};
#endif

#endif

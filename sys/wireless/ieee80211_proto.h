/*
 * The protocol side of an 802.11 instance: the states and the default state-change operation
 * with the frames each transition sends, the registries of authenticators and of the MAC
 * access-control policy, 11g ERP (slot time, preamble, protection, basic rates), WME
 * parameter sets, beacon misses, rate-set negotiation and two debug printers. Stack context.
 */
#ifndef SYS_WIRELESS_IEEE80211_PROTO_H
#define SYS_WIRELESS_IEEE80211_PROTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ieee80211com;
struct ieee80211_node;
struct ieee80211_rateset;
struct ieee80211req;

enum ieee80211_state {
    IEEE80211_S_INIT = 0,
    IEEE80211_S_SCAN = 1,
    IEEE80211_S_AUTH = 2,
    IEEE80211_S_ASSOC = 3,
    IEEE80211_S_RUN = 4,
};
#define IEEE80211_S_MAX 5
extern const char *const ieee80211_state_name[IEEE80211_S_MAX];

/* Authentication modes (a node's ni_authmode, the authenticator registry's index). */
#define IEEE80211_AUTH_NONE   0
#define IEEE80211_AUTH_OPEN   1
#define IEEE80211_AUTH_SHARED 2
#define IEEE80211_AUTH_8021X  3
#define IEEE80211_AUTH_AUTO   4
#define IEEE80211_AUTH_WPA    5
#define IEEE80211_AUTH_MAX    6

struct ieee80211_authenticator {
    const char *ia_name;
    int  (*ia_attach)(struct ieee80211com *ic);
    void (*ia_detach)(struct ieee80211com *ic);
    void (*ia_node_join)(struct ieee80211com *ic, struct ieee80211_node *ni);
    void (*ia_node_leave)(struct ieee80211com *ic, struct ieee80211_node *ni);
};

/* A MAC access-control policy (none is built in; a module may register one). */
struct ieee80211_aclator {
    const char *iac_name;
    int  (*iac_attach)(struct ieee80211com *ic);
    void (*iac_detach)(struct ieee80211com *ic);
    int  (*iac_check)(struct ieee80211com *ic, const uint8_t *mac);
    int  (*iac_add)(struct ieee80211com *ic, const uint8_t *mac);
    int  (*iac_remove)(struct ieee80211com *ic, const uint8_t *mac);
    int  (*iac_flush)(struct ieee80211com *ic);
    int  (*iac_setpolicy)(struct ieee80211com *ic, int policy);
    int  (*iac_getpolicy)(struct ieee80211com *ic);
    int  (*iac_setioctl)(struct ieee80211com *ic, struct ieee80211req *req);
    int  (*iac_getioctl)(struct ieee80211com *ic, struct ieee80211req *req);
};

/* WME: access categories, per-category parameters, channel-access records. */
#define WME_AC_BE 0
#define WME_AC_BK 1
#define WME_AC_VI 2
#define WME_AC_VO 3
#define WME_NUM_AC 4
extern const char *const ieee80211_wme_acnames[5];
#define WME_F_AGGRMODE 0x00000001u

struct wmeParams {
    uint8_t wmep_acm;
    uint8_t wmep_aifsn;
    uint8_t wmep_logcwmin;
    uint8_t wmep_logcwmax;
    uint8_t wmep_txopLimit;           /* units of 32 us */
    uint8_t wmep_noackPolicy;
};
struct chanAccParams {
    uint8_t cap_info;                 /* parameter-set count in the low 4 bits */
    struct wmeParams cap_wmeParams[WME_NUM_AC];
};
struct ieee80211_wme_state {
    uint32_t wme_flags;
    uint32_t wme_hipri_traffic;
    uint32_t wme_hipri_switch_thresh;
    uint32_t wme_hipri_switch_hysteresis;
    struct wmeParams wme_params[WME_NUM_AC];
    struct chanAccParams wme_wmeChanParams;    /* own, as configured */
    struct chanAccParams wme_wmeBssChanParams; /* advertised, as configured */
    struct chanAccParams wme_chanParams;       /* own, in force */
    struct chanAccParams wme_bssChanParams;    /* advertised, in force */
    int (*wme_update)(struct ieee80211com *ic);
};

/* ieee80211_fix_rate flags. */
#define IEEE80211_F_DOSORT 0x01
#define IEEE80211_F_DOFRATE 0x02
#define IEEE80211_F_DONEGO 0x04
#define IEEE80211_F_DODEL  0x08

void ieee80211_proto_attach(struct ieee80211com *ic);
void ieee80211_proto_detach(struct ieee80211com *ic);
int  ieee80211_newstate(struct ieee80211com *ic, enum ieee80211_state nstate, int arg);
void ieee80211_authenticator_register(int type, const struct ieee80211_authenticator *auth);
void ieee80211_authenticator_unregister(int type);
const struct ieee80211_authenticator *ieee80211_authenticator_get(int auth);
void ieee80211_external_auth_setup(void);
void ieee80211_aclator_register(const struct ieee80211_aclator *acl);
void ieee80211_aclator_unregister(const struct ieee80211_aclator *acl);
const struct ieee80211_aclator *ieee80211_aclator_get(const char *name);

void ieee80211_reset_erp(struct ieee80211com *ic);
void ieee80211_set_shortslottime(struct ieee80211com *ic, int onoff);
int  ieee80211_iserp_rateset(struct ieee80211com *ic, const struct ieee80211_rateset *rs);
void ieee80211_set11gbasicrates(struct ieee80211_rateset *rs, int mode);
void ieee80211_wme_initparams(struct ieee80211com *ic);
void ieee80211_wme_updateparams(struct ieee80211com *ic);
void ieee80211_wme_updateparams_locked(struct ieee80211com *ic);
void ieee80211_beacon_miss(struct ieee80211com *ic);
int  ieee80211_fix_rate(struct ieee80211_node *ni, int flags);
void ieee80211_dump_pkt(const uint8_t *buf, int len, int rate, int rssi);
void ieee80211_print_essid(const uint8_t *essid, int len);
/* The beacon/TIM lock (a counter: the layer never blocks on it). */
void ieee80211_beacon_lock(struct ieee80211com *ic);
void ieee80211_beacon_unlock(struct ieee80211com *ic);

#ifdef __cplusplus
}
#endif

#endif

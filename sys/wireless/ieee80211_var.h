/*
 * The 802.11 link layer: the instance record a wireless driver embeds in its softc and fills
 * (ieee80211com), the channel and phy-mode model, and the functions drivers call. The layer
 * has no thread and no timer of its own: it runs on the driver's calls (attach, frame input,
 * ioctls, the once-a-second watchdog, the output calls of its start routine, state changes),
 * all in the stack context.
 *
 * A driver, in order: fills ic_ifp, ic_myaddr, ic_channels, ic_sup_rates, ic_caps,
 * ic_phytype and optionally ic_opmode, ic_curmode, ic_curchan, ic_bintval, ic_lintval and the
 * optional operations; calls ieee80211_ifattach; overrides what it needs (wraps ic_newstate
 * and ic_recv_mgmt, node operations, key operations and ic_keymax, ic_max_aid, wme_update);
 * calls ieee80211_media_init; then serves ieee80211_input, ieee80211_ioctl and
 * ieee80211_watchdog; and finally ieee80211_ifdetach.
 */
#ifndef SYS_WIRELESS_IEEE80211_VAR_H
#define SYS_WIRELESS_IEEE80211_VAR_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netif/if.h"
#include "sys/netif/if_media.h"
#include "sys/wireless/ieee80211_crypto.h"
#include "sys/wireless/ieee80211_node.h"
#include "sys/wireless/ieee80211_proto.h"
#include "sys/wireless/ieee80211_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the record that joins a driver to the 802.11 layer, with the bit values and functions
   both sides use on it. Control crosses in two directions: the driver calls the plain functions
   with its ieee80211com, and the layer calls back through the function pointers held in that
   record. Received frames enter at ieee80211_input, outgoing data goes through ieee80211_encap,
   and management frames wait in ic_mgtq with their destination node kept in the packet header.
   Channel numbers index both the channel table and its bitmaps, while phy modes index the rate
   sets. The mbuf definition is included near the end, since the declarations before it need no
   more than a forward declaration. */
struct mbuf;
struct sysctllog;
struct ifmediareq;

/* Phy modes (ic_curmode, the index of ic_sup_rates). */
enum ieee80211_phymode {
    /* The values serve as array indexes and as bit positions, so they must stay dense and small.
       IEEE80211_MODE_11G is 3: it picks ic_sup_rates[3] and stands as 1 << 3 = 0x8 in ic_modecaps. */
    IEEE80211_MODE_AUTO = 0,
    IEEE80211_MODE_11A = 1,
    IEEE80211_MODE_11B = 2,
    IEEE80211_MODE_11G = 3,
    IEEE80211_MODE_FH = 4,
    IEEE80211_MODE_TURBO_A = 5,
    IEEE80211_MODE_TURBO_G = 6,
};
/* One more than the highest mode, 6. It sizes ic_sup_rates and ieee80211_phymode_name, so a new
   mode needs this raised and a name added at the matching index. The 16 bits of ic_modecaps leave
   room for modes 0 to 15. */
#define IEEE80211_MODE_MAX 7
extern const char *const ieee80211_phymode_name[IEEE80211_MODE_MAX];

/* Operating modes (ic_opmode). */
/* Settings' bounds. */
#define IEEE80211_MTU_MIN       32
#define IEEE80211_MTU_MAX       2290
#define IEEE80211_RTS_MIN       1
#define IEEE80211_RTS_MAX       2346
#define IEEE80211_FRAG_MIN      256
#define IEEE80211_FRAG_MAX      2346
#define IEEE80211_TXPOWER_MIN   1
#define IEEE80211_TXPOWER_MAX   99

/* Roaming (ic_roaming). */
#define IEEE80211_ROAMING_DEVICE 0
#define IEEE80211_ROAMING_AUTO   1
#define IEEE80211_ROAMING_MANUAL 2

/* The numbers have gaps (2, 4, 5 and 7 are not used), so an operating mode is not a dense table
   index. They are plain values and not bits: IEEE80211_M_AHDEMO, 3, has the bit of
   IEEE80211_M_STA, 1, set, so compare with == and do not mask. */
enum ieee80211_opmode {
    IEEE80211_M_IBSS = 0,
    IEEE80211_M_STA = 1,
    IEEE80211_M_AHDEMO = 3,
    IEEE80211_M_HOSTAP = 6,
    IEEE80211_M_MONITOR = 8,
};

/* Phy types (ic_phytype). */
#define IEEE80211_T_DS 0
#define IEEE80211_T_FH 1

/* A channel: frequency (MHz) and flags; flags 0 means absent. */
struct ieee80211_channel {
    uint16_t ic_freq;
    uint16_t ic_flags;
};
/* The highest channel number, not a count. The table therefore has IEEE80211_CHAN_MAX + 1 = 256
   slots, and the bitmaps need 256 / 8 = 32 bytes; the two constants have to change together. */
#define IEEE80211_CHAN_MAX   255
#define IEEE80211_CHAN_BYTES 32                   /* bitmap of channel numbers 0..255 */
/* Lies outside the table and the bitmaps, so it must be handled before a number is used as an
   index. Given to ieee80211_chan_isset it would select byte 65535 / 8 = 8191 of a 32-byte map. */
#define IEEE80211_CHAN_ANY   0xffff               /* "any channel" as a number */
/* The address 1 is a marker and not an object. It is not null, so a null test lets it through;
   compare with this constant before reading ic_freq or ic_flags. */
#define IEEE80211_CHAN_ANYC  ((struct ieee80211_channel *)1)  /* ... and as a pointer */
#define IEEE80211_CHAN_TURBO   0x0010
#define IEEE80211_CHAN_CCK     0x0020
#define IEEE80211_CHAN_OFDM    0x0040
#define IEEE80211_CHAN_2GHZ    0x0080
#define IEEE80211_CHAN_5GHZ    0x0100
#define IEEE80211_CHAN_PASSIVE 0x0200
#define IEEE80211_CHAN_DYN     0x0400
#define IEEE80211_CHAN_GFSK    0x0800
/* These kinds combine several bits, so test one with (flags & KIND) == KIND. A is 0x0140 and G is
   0x00c0: they share the OFDM bit 0x0040, and a plain nonzero test would take a G channel for an A
   channel. T and TG contain all the bits of A and G, so turbo has to be tested first where the
   difference matters. */
#define IEEE80211_CHAN_A  (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM)
#define IEEE80211_CHAN_B  (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK)
#define IEEE80211_CHAN_G  (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM)
#define IEEE80211_CHAN_FHSS (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK)
#define IEEE80211_CHAN_T  (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO)
#define IEEE80211_CHAN_TG (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO)
/* This and the next two tests read through c, so the caller must pass a real table entry, not null
   or IEEE80211_CHAN_ANYC. An absent entry has flags 0 and answers 0 to all three. */
static inline int ieee80211_is_chan_5ghz(const struct ieee80211_channel *c) { return (c->ic_flags & IEEE80211_CHAN_5GHZ) != 0; }
static inline int ieee80211_is_chan_2ghz(const struct ieee80211_channel *c) { return (c->ic_flags & IEEE80211_CHAN_2GHZ) != 0; }
static inline int ieee80211_is_chan_passive(const struct ieee80211_channel *c) { return (c->ic_flags & IEEE80211_CHAN_PASSIVE) != 0; }

/* Capabilities (ic_caps); the cipher bits are 1 << cipher number. */
#define IEEE80211_C_WEP       0x00000001
#define IEEE80211_C_TKIP      0x00000002
#define IEEE80211_C_AES       0x00000004
#define IEEE80211_C_AES_CCM   0x00000008
#define IEEE80211_C_CKIP      0x00000020
#define IEEE80211_C_IBSS      0x00000100
#define IEEE80211_C_PMGT      0x00000200
#define IEEE80211_C_HOSTAP    0x00000400
#define IEEE80211_C_AHDEMO    0x00000800
#define IEEE80211_C_TXPMGT    0x00002000
#define IEEE80211_C_SHSLOT    0x00004000
#define IEEE80211_C_SHPREAMBLE 0x00008000
#define IEEE80211_C_MONITOR   0x00010000
#define IEEE80211_C_TKIPMIC   0x00020000
#define IEEE80211_C_WPA1      0x00800000
#define IEEE80211_C_WPA2      0x01000000
#define IEEE80211_C_BURST     0x02000000
#define IEEE80211_C_WME       0x04000000
#define IEEE80211_C_TXFRAG    0x40000000
/* The union of the five cipher bits: 0x01 + 0x02 + 0x04 + 0x08 + 0x20 = 0x2f. Bit 0x10 has no
   cipher capability here, and IEEE80211_C_TKIPMIC lies outside the mask, so masking with this
   drops it. */
#define IEEE80211_C_CRYPTO    0x0000002f

/* State bits of ic_flags. */
#define IEEE80211_F_PRIVACY   0x00000010
#define IEEE80211_F_PUREG     0x00000020
#define IEEE80211_F_SCAN      0x00000080
#define IEEE80211_F_ASCAN     0x00000100
#define IEEE80211_F_SIBSS     0x00000200
#define IEEE80211_F_SHSLOT    0x00000400
#define IEEE80211_F_PMGTON    0x00000800
#define IEEE80211_F_DESBSSID  0x00001000
#define IEEE80211_F_WME       0x00002000
#define IEEE80211_F_IBSSON    0x00020000
#define IEEE80211_F_SHPREAMBLE 0x00040000
#define IEEE80211_F_DATAPAD   0x00080000
#define IEEE80211_F_USEPROT   0x00100000
#define IEEE80211_F_USEBARKER 0x00200000
#define IEEE80211_F_TIMUPDATE 0x00400000
#define IEEE80211_F_WPA1      0x00800000
#define IEEE80211_F_WPA2      0x01000000
/* A two-bit mask, 0x01800000. A nonzero result of ic_flags & IEEE80211_F_WPA means that at least
   one version is on; to require both, compare the result with the mask. */
#define IEEE80211_F_WPA       (IEEE80211_F_WPA1 | IEEE80211_F_WPA2)
#define IEEE80211_F_DROPUNENC 0x02000000
#define IEEE80211_F_COUNTERM  0x04000000
#define IEEE80211_F_HIDESSID  0x08000000
#define IEEE80211_F_NOBRIDGE  0x10000000
#define IEEE80211_F_WMEUPDATE 0x20000000
/* ic_flags_ext. */
#define IEEE80211_FEXT_PROBECHAN 0x00020000  /* a probe waits for a beacon on a passive channel */

/* Debug-mask bits (ic_debug, ieee80211_debug). */
#define IEEE80211_MSG_DEBUG    0x40000000
#define IEEE80211_MSG_DUMPPKTS 0x20000000
#define IEEE80211_MSG_CRYPTO   0x10000000
#define IEEE80211_MSG_INPUT    0x08000000
#define IEEE80211_MSG_XRATE    0x04000000
#define IEEE80211_MSG_ELEMID   0x02000000
#define IEEE80211_MSG_NODE     0x01000000
#define IEEE80211_MSG_ASSOC    0x00800000
#define IEEE80211_MSG_AUTH     0x00400000
#define IEEE80211_MSG_SCAN     0x00200000
#define IEEE80211_MSG_OUTPUT   0x00100000
#define IEEE80211_MSG_STATE    0x00080000
#define IEEE80211_MSG_POWER    0x00040000
#define IEEE80211_MSG_WPA      0x00001000
#define IEEE80211_MSG_ACL      0x00000800
#define IEEE80211_MSG_WME      0x00000400
#define IEEE80211_MSG_INACT    0x00000080
/* Has all bits set, so as an argument to ieee80211_debug_on it matches when ic_debug has any bit
   at all, and still yields 0 when ic_debug is 0. */
#define IEEE80211_MSG_ANY      0xffffffff

/* The statistics block: 97 counters, by index. */
enum ieee80211_stat {
    /* Each number is a fixed slot of ic_stats, which is why they are written out. Unnamed slots
       (34 to 36, 47, 48, 55 to 57, 78, 82 to 86 and 88 to 96) still take up space, so a new
       counter can use one of them without moving the others. IEEE80211_STAT_COUNT must stay above
       the highest index. */
    IEEE80211_STAT_RX_BADVERSION = 0, IEEE80211_STAT_RX_TOOSHORT = 1, IEEE80211_STAT_RX_WRONGBSS = 2,
    IEEE80211_STAT_RX_DUP = 3, IEEE80211_STAT_RX_WRONGDIR = 4, IEEE80211_STAT_RX_MCASTECHO = 5,
    IEEE80211_STAT_RX_NOTASSOC = 6, IEEE80211_STAT_RX_NOPRIVACY = 7, IEEE80211_STAT_RX_UNENCRYPTED = 8,
    IEEE80211_STAT_RX_WEPFAIL = 9, IEEE80211_STAT_RX_DECAP = 10, IEEE80211_STAT_RX_MGTDISCARD = 11,
    IEEE80211_STAT_RX_CTL = 12, IEEE80211_STAT_RX_BEACON = 13, IEEE80211_STAT_RX_RSTOOBIG = 14,
    IEEE80211_STAT_RX_ELEM_MISSING = 15, IEEE80211_STAT_RX_ELEM_TOOBIG = 16, IEEE80211_STAT_RX_ELEM_TOOSMALL = 17,
    IEEE80211_STAT_RX_ELEM_UNKNOWN = 18, IEEE80211_STAT_RX_BADCHAN = 19, IEEE80211_STAT_RX_CHANMISMATCH = 20,
    IEEE80211_STAT_RX_NODEALLOC = 21, IEEE80211_STAT_RX_SSIDMISMATCH = 22, IEEE80211_STAT_RX_AUTH_UNSUPPORTED = 23,
    IEEE80211_STAT_RX_AUTH_FAIL = 24, IEEE80211_STAT_RX_AUTH_COUNTERMEASURES = 25, IEEE80211_STAT_RX_ASSOC_BSS = 26,
    IEEE80211_STAT_RX_ASSOC_NOTAUTH = 27, IEEE80211_STAT_RX_ASSOC_CAPMISMATCH = 28,
    IEEE80211_STAT_RX_ASSOC_NORATE = 29, IEEE80211_STAT_RX_ASSOC_BADWPAIE = 30, IEEE80211_STAT_RX_DEAUTH = 31,
    IEEE80211_STAT_RX_DISASSOC = 32, IEEE80211_STAT_RX_BADSUBTYPE = 33, IEEE80211_STAT_RX_BADAUTH = 37,
    IEEE80211_STAT_RX_UNAUTH = 38, IEEE80211_STAT_RX_BADKEYID = 39, IEEE80211_STAT_RX_CCMPREPLAY = 40,
    IEEE80211_STAT_RX_CCMPFORMAT = 41, IEEE80211_STAT_RX_CCMPMIC = 42, IEEE80211_STAT_RX_TKIPREPLAY = 43,
    IEEE80211_STAT_RX_TKIPFORMAT = 44, IEEE80211_STAT_RX_TKIPMIC = 45, IEEE80211_STAT_RX_TKIPICV = 46,
    IEEE80211_STAT_RX_ACL = 49, IEEE80211_STAT_TX_NOBUF = 50, IEEE80211_STAT_TX_NONODE = 51,
    IEEE80211_STAT_TX_UNKNOWNMGT = 52, IEEE80211_STAT_TX_BADCIPHER = 53, IEEE80211_STAT_TX_NODEFKEY = 54,
    IEEE80211_STAT_ACTIVE_SCANS = 58, IEEE80211_STAT_PASSIVE_SCANS = 59, IEEE80211_STAT_NODE_TIMEOUT = 60,
    IEEE80211_STAT_CRYPTO_NOMEM = 61, IEEE80211_STAT_CRYPTO_TKIP = 62, IEEE80211_STAT_CRYPTO_TKIPENMIC = 63,
    IEEE80211_STAT_CRYPTO_TKIPDEMIC = 64, IEEE80211_STAT_CRYPTO_TKIPCM = 65, IEEE80211_STAT_CRYPTO_CCMP = 66,
    IEEE80211_STAT_CRYPTO_WEP = 67, IEEE80211_STAT_CRYPTO_SETKEY_CIPHER = 68, IEEE80211_STAT_CRYPTO_SETKEY_NOKEY = 69,
    IEEE80211_STAT_CRYPTO_DELKEY = 70, IEEE80211_STAT_CRYPTO_BADCIPHER = 71, IEEE80211_STAT_CRYPTO_NOCIPHER = 72,
    IEEE80211_STAT_CRYPTO_ATTACHFAIL = 73, IEEE80211_STAT_CRYPTO_SWFALLBACK = 74,
    IEEE80211_STAT_CRYPTO_KEYFAIL = 75, IEEE80211_STAT_CRYPTO_ENMICFAIL = 76, IEEE80211_STAT_IBSS_CAPMISMATCH = 77,
    IEEE80211_STAT_PS_UNASSOC = 79, IEEE80211_STAT_PS_BADAID = 80, IEEE80211_STAT_PS_QEMPTY = 81,
    IEEE80211_STAT_RX_BADBINTVAL = 87,
    IEEE80211_STAT_COUNT = 97,
};

struct ieee80211_beacon_offsets;

/* One per wireless interface, embedded in the driver's softc. Field order follows the design. */
struct ieee80211com {
    /* The record lives inside the softc, so the list links point into driver memory. That memory
       must stay valid until the record is off both this list and the ieee80211com_head list. */
    struct ieee80211com *ic_list_next;        /* ieee80211_list, newest first */
    struct ifnet *ic_ifp;                     /* driver: the interface (Ethernet type) */
    uint32_t ic_stats[IEEE80211_STAT_COUNT];
    struct sysctllog *ic_sysctllog;
    uint32_t ic_debug;
    int32_t  ic_vap;                          /* 0..255 */
    int32_t  ic_beacon_lock[2];               /* nesting count, owner word */
    struct ieee80211com *ic_all_next;         /* ieee80211com_head, newest first */
    /* A pointer to a pointer, in the manner of the BSD LIST macros: it refers to the link that
       points at this record, be it the head or the previous record's ic_all_next. A record can so
       be unlinked without walking the list or treating the first one specially. */
    struct ieee80211com **ic_all_prev;
    int  (*ic_reset)(struct ifnet *ifp);
    void (*ic_recv_mgmt)(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni, int subtype, int rssi,
                         uint32_t rstamp);
    int  (*ic_send_mgmt)(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int arg);
    /* A driver that wraps this has to save the old pointer before storing its own, and call the
       saved one from its function; otherwise the layer's own part of the state change is lost. The
       same holds for ic_recv_mgmt. */
    int  (*ic_newstate)(struct ieee80211com *ic, enum ieee80211_state nstate, int arg);
    void (*ic_newassoc)(struct ieee80211_node *ni, int isnew);
    void (*ic_updateslot)(struct ifnet *ifp);
    void (*ic_set_tim)(struct ieee80211_node *ni, int set);
    uint8_t  ic_myaddr[IEEE80211_ADDR_LEN];
    struct ieee80211_rateset ic_sup_rates[IEEE80211_MODE_MAX];
    struct ieee80211_channel ic_channels[IEEE80211_CHAN_MAX + 1];
    uint8_t  ic_chan_avail[IEEE80211_CHAN_BYTES];
    uint8_t  ic_chan_active[IEEE80211_CHAN_BYTES];
    uint8_t  ic_chan_scan[IEEE80211_CHAN_BYTES];
    struct ieee80211_node_table ic_scan;
    struct ifq ic_mgtq;                       /* management frames for the driver's start */
    uint32_t ic_flags;
    /* A word of its own, with its own bit numbers: IEEE80211_FEXT_PROBECHAN has the same value,
       0x00020000, as IEEE80211_F_IBSSON in ic_flags. Testing the wrong word compiles and gives an
       unrelated answer. */
    uint32_t ic_flags_ext;
    uint32_t ic_caps;
    /* Holds 1 << mode, while ic_curmode holds the mode number itself. With 11b and 11g present the
       bits are 0x4 | 0x8 = 0xc. */
    uint16_t ic_modecaps;                     /* bit per phy mode */
    uint16_t ic_curmode;
    int32_t  ic_phytype;
    int32_t  ic_opmode;                       /* enum ieee80211_opmode */
    int32_t  ic_state;                        /* enum ieee80211_state */
    int32_t  ic_protmode;                     /* 0 off, 1 CTS-to-self, 2 RTS/CTS */
    int32_t  ic_roaming;                      /* 0 device, 1 automatic, 2 manual */
    struct ieee80211_node_table ic_sta;
    uint32_t *ic_aid_bitmap;
    uint16_t ic_max_aid;
    uint16_t ic_sta_assoc;
    uint16_t ic_ps_sta;
    uint16_t ic_ps_pending;
    uint8_t *ic_tim_bitmap;
    uint16_t ic_tim_len;
    uint8_t  ic_dtim_period;
    uint8_t  ic_dtim_count;
    struct ifmedia ic_media;
    void    *ic_rawbpf;                       /* the raw 802.11 tap */
    struct ieee80211_node *ic_bss;
    struct ieee80211_channel *ic_ibss_chan;
    struct ieee80211_channel *ic_curchan;
    /* Has a meaning only together with ic_curmode: the same index can name another rate once the
       mode changes. Check for -1 before indexing, as the type is signed and the value would
       otherwise reach in front of the rate array. */
    int32_t  ic_fixed_rate;                   /* index into ic_sup_rates[ic_curmode], -1 none */
    int32_t  ic_mcast_rate;
    uint16_t ic_rtsthreshold;
    uint16_t ic_fragthreshold;
    uint8_t  ic_bmiss_count;
    int32_t  ic_bmiss_max;
    struct ieee80211_node *(*ic_node_alloc)(struct ieee80211_node_table *nt);
    void (*ic_node_free)(struct ieee80211_node *ni);
    void (*ic_node_cleanup)(struct ieee80211_node *ni);
    uint8_t (*ic_node_getrssi)(const struct ieee80211_node *ni);
    uint16_t ic_lintval;
    uint16_t ic_bintval;
    uint16_t ic_unused16[4];
    uint16_t ic_txpowlimit;
    uint16_t ic_bmisstimeout;
    uint16_t ic_nonerpsta;
    uint16_t ic_longslotsta;
    int32_t  ic_mgt_timer;
    int32_t  ic_unused_int;
    /* The length decides where the SSID ends. ic_des_essid has exactly 32 bytes, so a full-length
       SSID leaves no room for a terminating zero, and an SSID may itself contain zero bytes;
       string functions must not be used on it. */
    int32_t  ic_des_esslen;
    uint8_t  ic_des_essid[IEEE80211_NWID_LEN];
    struct ieee80211_channel *ic_des_chan;
    uint8_t  ic_des_bssid[IEEE80211_ADDR_LEN];
    uint8_t *ic_opt_ie;
    uint16_t ic_opt_ie_len;
    int32_t  ic_inact_init;
    int32_t  ic_inact_auth;
    int32_t  ic_inact_run;
    int32_t  ic_inact_probe;
    struct ieee80211_wme_state ic_wme;
    void    *ic_unused_word;
    struct ieee80211_key ic_nw_keys[IEEE80211_WEP_NKID];
    uint16_t ic_def_txkey;
    uint16_t ic_keymax;
    /* The key is const here, so an implementation cannot record its choice in it. It reports the
       slots through keyix and rxkeyix, two values because transmit and receive may use different
       ones. */
    int  (*ic_crypto_key_alloc)(struct ieee80211com *ic, const struct ieee80211_key *k, uint16_t *keyix,
                                uint16_t *rxkeyix);
    int  (*ic_crypto_key_delete)(struct ieee80211com *ic, const struct ieee80211_key *k);
    int  (*ic_crypto_key_set)(struct ieee80211com *ic, const struct ieee80211_key *k, const uint8_t *mac);
    void (*ic_crypto_key_update_begin)(struct ieee80211com *ic);
    void (*ic_crypto_key_update_end)(struct ieee80211com *ic);
    const struct ieee80211_authenticator *ic_auth;
    void    *ic_unused_word2;
    const struct ieee80211_aclator *ic_acl;
};

/* Both address macros work on 6 bytes from each pointer, whatever the type, so the caller must
   know that many are there. For the copy, the two ranges must not overlap, as memcpy requires. The
   string functions come in through ieee80211_wire.h. */
#define IEEE80211_ADDR_EQ(a, b) (memcmp((a), (b), IEEE80211_ADDR_LEN) == 0)
#define IEEE80211_ADDR_COPY(dst, src) memcpy((dst), (src), IEEE80211_ADDR_LEN)
/* No bounds check: which must be below IEEE80211_STAT_COUNT. The counters are 32 bits wide and
   wrap from 4294967295 to 0, so a reader should work with differences. */
#define IEEE80211_STAT(ic, which) ((ic)->ic_stats[(which)]++)

/* Channel c is bit c % 8 of byte c / 8, low bit first. Channel 11 is byte 1, bit 3, mask 0x08. The
   functions do not check c: 255 is the last bit of byte 31, and 256 would already fall behind a
   32-byte map. */
static inline int ieee80211_chan_isset(const uint8_t *map, unsigned c) { return (map[c / 8] >> (c % 8)) & 1; }
static inline void ieee80211_chan_set(uint8_t *map, unsigned c) { map[c / 8] |= (uint8_t)(1u << (c % 8)); }
/* The complement is computed in unsigned int and cut back to one byte. For channel 11, ~0x08 is
   0xfffffff7 and the cast leaves 0xf7, which clears that bit and keeps its seven neighbours. */
static inline void ieee80211_chan_clr(uint8_t *map, unsigned c) { map[c / 8] &= (uint8_t)~(1u << (c % 8)); }
/* The channel number of a channel of ic's table, 0xffff for ANYC. */
unsigned ieee80211_chan2ieee(struct ieee80211com *ic, const struct ieee80211_channel *c);
/* True when any of the given bits is on, so several message kinds can be ORed into one call. It
   looks at the instance's ic_debug and not at the global ieee80211_debug. */
static inline int ieee80211_debug_on(const struct ieee80211com *ic, uint32_t bits) { return (ic->ic_debug & bits) != 0; }

/* The lists of instances (the second is exported for drivers) and the instance-number map. */
extern struct ieee80211com *ieee80211_list;
extern struct ieee80211com *ieee80211com_head;
/* 32 bytes are 256 bits, one for each value ic_vap can take (0 to 255). Widening that range means
   enlarging this map. */
extern uint8_t ieee80211_vapmap[32];
extern int ieee80211_debug;

/* Attach, channels and media. */
int  ieee80211_ifattach(struct ieee80211com *ic);
void ieee80211_ifdetach(struct ieee80211com *ic);
void ieee80211_media_init(struct ieee80211com *ic, ifm_change_cb_t change, ifm_stat_cb_t status);
int  ieee80211_media_change(struct ifnet *ifp);
void ieee80211_media_status(struct ifnet *ifp, struct ifmediareq *req);
void ieee80211_watchdog(struct ieee80211com *ic);
void ieee80211_announce(struct ieee80211com *ic);
struct ieee80211com *ieee80211_find_vap(const uint8_t *mac);
struct ieee80211com *ieee80211_find_ifp(const struct ifnet *ifp);
int  ieee80211_setmode(struct ieee80211com *ic, int mode);
int  ieee80211_chan2mode(struct ieee80211com *ic, const struct ieee80211_channel *chan);
unsigned ieee80211_mhz2ieee(unsigned freq, unsigned flags);
/* The flags are needed because a channel number alone is ambiguous between bands. Number 7 is 2407
   + 5 * 7 = 2442 MHz in the 2.4 GHz band but 5000 + 5 * 7 = 5035 MHz in the 5 GHz band. */
unsigned ieee80211_ieee2mhz(unsigned chan, unsigned flags);
int  ieee80211_rate2media(struct ieee80211com *ic, int rate, int mode);
int  ieee80211_media2rate(int mword);
int  ieee80211_default_reset(struct ifnet *ifp);
void if_printf(struct ifnet *ifp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Scanning and joining. */
void ieee80211_begin_scan(struct ieee80211com *ic, int reset);
int  ieee80211_next_scan(struct ieee80211com *ic);
void ieee80211_end_scan(struct ieee80211com *ic);
void ieee80211_cancel_scan(struct ieee80211com *ic);
void ieee80211_probe_curchan(struct ieee80211com *ic, int force);
/* Must come before the prototypes that take it. Without this line the struct would first be named
   inside a parameter list, where C gives it prototype scope, and it would not be the same type as
   the definition further down. */
struct ieee80211_scanparams;
void ieee80211_add_scan(struct ieee80211com *ic, const struct ieee80211_scanparams *sp, const void *wh, int subtype,
                        int rssi, uint32_t rstamp);
int  ieee80211_match_bss(struct ieee80211com *ic, struct ieee80211_node *ni);
int  ieee80211_sta_join(struct ieee80211com *ic, struct ieee80211_node *selbs);
void ieee80211_sta_leave(struct ieee80211com *ic, struct ieee80211_node *ni);
int  ieee80211_create_ibss(struct ieee80211com *ic, struct ieee80211_channel *chan);
int  ieee80211_ibss_merge(struct ieee80211_node *ni);
struct ieee80211_node *ieee80211_add_neighbor(struct ieee80211com *ic, const void *wh,
                                              const struct ieee80211_scanparams *sp);
void ieee80211_init_neighbor(struct ieee80211com *ic, struct ieee80211_node *ni, const void *wh,
                             const struct ieee80211_scanparams *sp, int isnew);
struct ieee80211_node *ieee80211_refine_node_for_beacon(struct ieee80211com *ic, struct ieee80211_node *ni,
                                                        struct ieee80211_channel *chan, const uint8_t *ssid);
int  ieee80211_setupscan(struct ieee80211com *ic, const uint8_t chanlist[IEEE80211_CHAN_BYTES]);

/* What a beacon or probe response tells (pointers into the frame). */
struct ieee80211_scanparams {
    /* The pointer members borrow the received frame's memory, so this record must not be used
       after that mbuf is freed or its data is moved. Anything a node is to keep beyond the frame
       has to be copied out. */
    uint16_t capinfo;
    uint16_t fhdwell;
    uint8_t  chan;
    uint8_t  bchan;
    uint8_t  fhindex;
    uint8_t  erp;
    uint16_t bintval;
    uint16_t timoff;
    const uint8_t *tim;
    const uint8_t *tstamp;
    const uint8_t *country;
    const uint8_t *ssid;
    const uint8_t *rates;
    const uint8_t *xrates;
    const uint8_t *wpa;
    const uint8_t *wme;
};

/* Frame input. */
int  ieee80211_input(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni, int rssi, uint32_t rstamp);
int  ieee80211_hdrspace(struct ieee80211com *ic, const void *wh);
/* Has the same signature as the ic_recv_mgmt hook, as ieee80211_send_mgmt has that of
   ic_send_mgmt. Function and hook have to change together, along with any driver function that
   wraps them. */
void ieee80211_recv_mgmt(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni, int subtype, int rssi,
                         uint32_t rstamp);
/* Takes the address of the owner's pointer, so that the stored element itself can be replaced. No
   length is passed: an element is 2 + ie[1] bytes long, so the caller must first know that it lies
   wholly inside its frame, which is what ieee80211_ie_at checks. */
void ieee80211_saveie(uint8_t **iep, const uint8_t *ie);
int  ieee80211_setup_rates(struct ieee80211_node *ni, const uint8_t *rates, const uint8_t *xrates, int flags);
int  ieee80211_parse_wmeparams(struct ieee80211com *ic, const uint8_t *frm, const void *wh);
/* A suite selector is IEEE80211_SUITE_LEN = 4 bytes, three of OUI and one of type, and no
   remaining length is passed. The caller has to make sure that four bytes are left in the element
   before calling this or ieee80211_rsn_cipher. */
int  ieee80211_wpa_cipher(const uint8_t *sel, uint8_t *keylen);
int  ieee80211_rsn_cipher(const uint8_t *sel, uint8_t *keylen);
void ieee80211_send_error(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *mac, int subtype, int arg);
void ieee80211_note(struct ieee80211com *ic, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ieee80211_note_mac(struct ieee80211com *ic, const uint8_t *mac, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ieee80211_note_frame(struct ieee80211com *ic, const void *wh, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ieee80211_discard_frame(struct ieee80211com *ic, uint32_t bits, const void *wh, const char *kind, const char *fmt,
                             ...) __attribute__((format(printf, 5, 6)));
void ieee80211_discard_mac(struct ieee80211com *ic, uint32_t bits, const uint8_t *mac, const char *kind,
                           const char *fmt, ...) __attribute__((format(printf, 5, 6)));
/* In the format attribute, 5 is the position of fmt and 6 that of the first variable argument,
   counted from 1. Adding or removing a parameter before fmt means adjusting both, or the compiler
   checks the wrong argument. */
void ieee80211_discard_ie(struct ieee80211com *ic, uint32_t bits, const void *wh, const char *name, const char *fmt,
                          ...) __attribute__((format(printf, 5, 6)));
/* The largest management frame read (the largest MPDU with some slack). */
#define IEEE80211_MGT_MAX_LEN 2400
const char *ieee80211_mgt_subtype_name(int subtype);
/* Reassembly bounds: one sequence number (16 fragments) and the largest MSDU with headers. */
#define IEEE80211_FRAG_MAX_BYTES 2400

/* Frame output and management frames. */
struct mbuf *ieee80211_encap(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni);
int  ieee80211_send_mgmt(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int arg);
int  ieee80211_send_probereq(struct ieee80211_node *ni, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                             const uint8_t *ssid, size_t ssidlen, const uint8_t *optie, size_t optielen);
int  ieee80211_send_nulldata(struct ieee80211_node *ni);
void ieee80211_pwrsave(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m);
int  ieee80211_classify(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni);
struct mbuf *ieee80211_getmgtframe(uint8_t **frm, unsigned pktlen);
int  m_append(struct mbuf *m, int len, const void *cp);
/* The management queue's bound: frames the driver has not yet taken. */
#define IEEE80211_MGTQ_MAX 64

/* A management frame's destination node travels in the packet header's receive-interface slot. */
static inline struct ieee80211_node *ieee80211_mgt_node(struct mbuf *m);

/* Packet-header flags and marks of 802.11 frames. */
#define M_LINK0_ENCRYPT M_LINK0       /* encrypt this management frame */
#define M_MORE_DATA     M_LINK7       /* more power-save frames follow */
#define M_PWR_SAV       M_PROTO1      /* bypass power-save queueing */
#define M_WME_AC_SHIFT  13            /* the access category in flag bits 13-14 (M_LINK1, M_LINK2) */
/* 3 << 13 is 0x6000, the bits of M_LINK1 and M_LINK2. Those two flags therefore cannot carry
   another meaning on a frame whose access category is in use. */
#define M_WME_AC_MASK   (3u << M_WME_AC_SHIFT)
#define M_WME_GETAC(m)  (((m)->m_flags & M_WME_AC_MASK) >> M_WME_AC_SHIFT)
/* Clears the old category before setting the new one; ORing alone would turn 1 followed by 2 into
   3. ac must be 0 to 3, as 4 << 13 = 0x8000 would set a flag outside the field. m is evaluated
   twice, so it must have no side effects. */
#define M_WME_SETAC(m, ac) ((m)->m_flags = ((m)->m_flags & ~M_WME_AC_MASK) | ((uint32_t)(ac) << M_WME_AC_SHIFT))
/* A power-save queued frame's age (seconds, delta-coded along the queue) in its header's data word. */
#define M_AGE_GET(m)    ((m)->m_pkthdr.csum_data)
/* Borrows the checksum word, so a queued frame cannot hold checksum data there at the same time.
   The value is stored as unsigned: a negative age such as -1 becomes 4294967295, so a difference
   must be checked before it is stored. */
#define M_AGE_SET(m, v) ((m)->m_pkthdr.csum_data = (uint32_t)(v))

/* Beacons: the driver keeps these offsets into its beacon frame. */
struct ieee80211_beacon_offsets {
    /* Despite the struct's name these are pointers into one particular beacon frame. They go stale
       when that mbuf is freed or replaced, and ieee80211_beacon_update must get the frame they
       were filled for. A TIM's bitmap varies in length, so when it changes size the bytes behind
       it have to move, and the pointers to them as well. */
    uint8_t *bo_caps;
    uint8_t *bo_tim;
    uint8_t *bo_wme;
    uint8_t *bo_trailer;
    uint16_t bo_tim_len;
    uint16_t bo_trailer_len;
};
struct mbuf *ieee80211_beacon_alloc(struct ieee80211com *ic, struct ieee80211_node *ni,
                                    struct ieee80211_beacon_offsets *bo);
int  ieee80211_beacon_update(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_beacon_offsets *bo,
                             struct mbuf *m, int mcast);

/* 802.11b durations. */
struct ieee80211_duration {
    uint16_t d_rts_dur;
    uint16_t d_data_dur;
    uint16_t d_plcp_len;
    uint8_t  d_residue;
};
/* The header is const here, so the durations come back through d0 and dn, and writing them into a
   frame is left to the caller. */
int ieee80211_compute_duration(const void *wh, const struct ieee80211_key *wk, int len, uint32_t icflags,
                               size_t fraglen, size_t rate, struct ieee80211_duration *d0,
                               struct ieee80211_duration *dn, int *npktp, int debug);

/* Sysctl, events and glue. */
void ieee80211_init(void);
int  ieee80211_sysctl_attach(struct ieee80211com *ic);
void ieee80211_sysctl_detach(struct ieee80211com *ic);
void ieee80211_notify_node_join(struct ieee80211com *ic, struct ieee80211_node *ni, int newassoc);
void ieee80211_notify_node_leave(struct ieee80211com *ic, struct ieee80211_node *ni);
void ieee80211_notify_scan_done(struct ieee80211com *ic);
/* rsc is 64 bits wide because TKIP and CCMP sequence counters have 48 bits and would not fit in a
   uint32_t. */
void ieee80211_notify_replay_failure(struct ieee80211com *ic, const void *wh, const struct ieee80211_key *k,
                                     uint64_t rsc);
void ieee80211_notify_michael_failure(struct ieee80211com *ic, const void *wh, unsigned keyix);
void ieee80211_load_module(const char *name);
void get_random_bytes(void *buf, size_t len);
void m_align(struct mbuf *m, int len);

/* The ioctl entry (ieee80211_ioctl.h has the requests). */
int ieee80211_ioctl(struct ieee80211com *ic, unsigned long cmd, void *data);

/* Routing-socket events. */
#define RTM_IEEE80211_ASSOC   100
/* These numbers reach user processes in routing-socket messages, so changing one breaks programs
   that were built with the old value. New events should take unused numbers. */
#define RTM_IEEE80211_REASSOC 101
#define RTM_IEEE80211_DISASSOC 102
#define RTM_IEEE80211_JOIN    103
#define RTM_IEEE80211_LEAVE   104
#define RTM_IEEE80211_SCAN    105
#define RTM_IEEE80211_REPLAY  106
#define RTM_IEEE80211_MICHAEL 107

#ifdef __cplusplus
}
#endif

#include "sys/mem/mbuf.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Declared earlier, but the body has to wait until here: it reads a member of struct mbuf, which
   is an incomplete type until mbuf.h has been included. */
static inline struct ieee80211_node *ieee80211_mgt_node(struct mbuf *m)
{
    /* Valid only for management frames whose sender put a node into rcvif. On a received frame the
       slot holds an interface, and the cast through void * hides the mismatch from the compiler.
       Code that expects an interface must not be given such a frame while the node is still in the
       slot. */
    return (struct ieee80211_node *)(void *)m->m_pkthdr.rcvif;
}
#ifdef __cplusplus
}
#endif

#endif

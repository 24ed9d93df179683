/*
 * The 802.11 ioctls as clients send them: command numbers, request types and the records
 * exchanged, in the platform's byte layout (little-endian, the sizes asserted). A pointer
 * field holds, in a command, the offset of its data from the start of the client's message
 * (the data placed behind the argument); clients fill it through the embedded-pointer query.
 * No stack types: the tools include this header.
 */
#ifndef SYS_WIRELESS_IEEE80211_IOCTL_H
#define SYS_WIRELESS_IEEE80211_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Direct commands. */
#define SIOCS80211NWID    0xc09069e6u /* ifreq, data -> ieee80211_nwid */
#define SIOCG80211NWID    0xc09069e7u
#define SIOCS80211NWKEY   0x803869e8u /* ieee80211_nwkey */
#define SIOCG80211NWKEY   0xc03869e9u
#define SIOCS80211POWER   0x801869eau /* ieee80211_power */
#define SIOCG80211POWER   0xc01869ebu
#define SIOCS80211BSSID   0x801669f0u /* ieee80211_bssid */
#define SIOCG80211BSSID   0xc01669f1u
#define SIOCS80211CHANNEL 0x801269eeu /* ieee80211chanreq */
#define SIOCG80211CHANNEL 0xc01269efu
#define SIOCS80211        0x801c69f4u /* ieee80211req */
#define SIOCG80211        0xc01c69f5u
#define SIOCG80211STATS   0xc09069f6u /* ifreq: buffer at 16, its length at 20 */
#define SIOCG80211ZSTATS  0xc09069f7u /* the same, then the counters are zeroed */
#define SIOCSIFGENERIC_WI 0x80906939u /* ifreq, data -> ieee80211_wireq (WaveLAN style) */
#define SIOCGIFGENERIC_WI 0xc090693au

#define IEEE80211_IOC_NWID_LEN 32
#define IEEE80211_CHAN_ANY_IOC 0xffff /* "any channel" in channel requests */

struct ieee80211_nwid {
    uint8_t i_len;
    uint8_t i_nwid[IEEE80211_IOC_NWID_LEN];
};

struct ieee80211chanreq {
    char i_name[16];
    uint16_t i_channel;
};

struct ieee80211_bssid {
    char i_name[16];
    uint8_t i_bssid[6];
};

struct ieee80211_power {
    char i_name[16];
    int32_t i_enabled;
    int32_t i_maxsleep;
};

/* WEP keys: wep-on, the default key id 1..4, and four keys (length -1: keep the key). */
struct ieee80211_nwkey_key {
    int32_t i_keylen;
    uint32_t i_keydat; /* pointer field */
};
#define IEEE80211_IOC_NWKEYS 4
struct ieee80211_nwkey {
    char i_name[16];
    int32_t i_wepon;
    int32_t i_defkid;
    struct ieee80211_nwkey_key i_key[IEEE80211_IOC_NWKEYS];
};
#define IEEE80211_NWKEY_OPEN 0
#define IEEE80211_NWKEY_WEP  1

/* The get and set requests. */
struct ieee80211req {
    char i_name[16];
    uint16_t i_type;
    int16_t i_val;
    int16_t i_len;
    uint16_t i_pad;
    uint32_t i_data; /* pointer field */
};

/* Request types. */
enum {
    IEEE80211_IOC_SSID = 1,
    IEEE80211_IOC_NUMSSIDS = 2,
    IEEE80211_IOC_WEP = 3,
    IEEE80211_IOC_WEPKEY = 4,
    IEEE80211_IOC_NUMWEPKEYS = 5,
    IEEE80211_IOC_WEPTXKEY = 6,
    IEEE80211_IOC_AUTHMODE = 7,
    IEEE80211_IOC_CHANNEL = 9,
    IEEE80211_IOC_POWERSAVE = 10,
    IEEE80211_IOC_POWERSAVESLEEP = 11,
    IEEE80211_IOC_RTSTHRESHOLD = 12,
    IEEE80211_IOC_PROTMODE = 13,
    IEEE80211_IOC_TXPOWER = 14,
    IEEE80211_IOC_BSSID = 15,
    IEEE80211_IOC_ROAMING = 16,
    IEEE80211_IOC_PRIVACY = 17,
    IEEE80211_IOC_DROPUNENCRYPTED = 18,
    IEEE80211_IOC_WPAKEY = 19,
    IEEE80211_IOC_DELKEY = 20,
    IEEE80211_IOC_MLME = 21,
    IEEE80211_IOC_OPTIE = 22,
    IEEE80211_IOC_SCAN_REQ = 23,
    IEEE80211_IOC_SCAN_RESULTS = 24,
    IEEE80211_IOC_COUNTERMEASURES = 25,
    IEEE80211_IOC_WPA = 26,
    IEEE80211_IOC_CHANLIST = 27,
    IEEE80211_IOC_WME = 28,
    IEEE80211_IOC_HIDESSID = 29,
    IEEE80211_IOC_APBRIDGE = 30,
    IEEE80211_IOC_MCASTCIPHER = 31,
    IEEE80211_IOC_MCASTKEYLEN = 32,
    IEEE80211_IOC_UCASTCIPHERS = 33,
    IEEE80211_IOC_UCASTCIPHER = 34,
    IEEE80211_IOC_UCASTKEYLEN = 35,
    IEEE80211_IOC_DRIVER_CAPS = 36,
    IEEE80211_IOC_KEYMGTALGS = 37,
    IEEE80211_IOC_RSNCAPS = 38,
    IEEE80211_IOC_WPAIE = 39,
    IEEE80211_IOC_STA_STATS = 40,
    IEEE80211_IOC_MACCMD = 41,
    IEEE80211_IOC_CHANINFO = 42,
    IEEE80211_IOC_TXPOWMAX = 43,
    IEEE80211_IOC_STA_TXPOW = 44,
    IEEE80211_IOC_STA_INFO = 45,
    IEEE80211_IOC_WME_CWMIN = 46,
    IEEE80211_IOC_WME_CWMAX = 47,
    IEEE80211_IOC_WME_AIFS = 48,
    IEEE80211_IOC_WME_TXOPLIMIT = 49,
    IEEE80211_IOC_WME_ACM = 50,
    IEEE80211_IOC_WME_ACKPOLICY = 51,
    IEEE80211_IOC_DTIM_PERIOD = 52,
    IEEE80211_IOC_BEACON_INTERVAL = 53,
    IEEE80211_IOC_ADDMAC = 54,
    IEEE80211_IOC_DELMAC = 55,
    IEEE80211_IOC_PUREG = 56,
    IEEE80211_IOC_MCAST_RATE = 72,
    IEEE80211_IOC_FRAGTHRESHOLD = 73,
};
#define IEEE80211_IOC_TYPE_MAX 73
#define IEEE80211_WMEPARAM_BSS 0x8000 /* in i_len of the WME requests: the advertised set */
#define IEEE80211_WMEPARAM_VAL 0x7fff

/* WEP request values (type 3). */
#define IEEE80211_WEP_OFF   0
#define IEEE80211_WEP_ON    1 /* privacy and dropping unencrypted frames */
#define IEEE80211_WEP_MIXED 2 /* privacy only */

/* A key (types 19 and get 19). */
#define IEEE80211_KEYIX_PAIRWISE 0xffff
#define IEEE80211_KEY_DEFAULT    0x80 /* the default transmit key */
struct ieee80211req_key {
    uint8_t ik_type; /* cipher */
    uint8_t ik_pad;
    uint16_t ik_keyix;
    uint8_t ik_keylen;
    uint8_t ik_flags;
    uint8_t ik_macaddr[6];
    uint16_t ik_pad2;
    uint64_t ik_keyrsc;
    uint64_t ik_keytsc;
    uint8_t ik_keydata[32];
};

struct ieee80211req_del_key {
    uint8_t idk_keyix; /* 255: the pairwise key of the station */
    uint8_t idk_macaddr[6];
};

#define IEEE80211_MLME_ASSOC       1
#define IEEE80211_MLME_DISASSOC    2
#define IEEE80211_MLME_DEAUTH      3
#define IEEE80211_MLME_AUTHORIZE   4
#define IEEE80211_MLME_UNAUTHORIZE 5
struct ieee80211req_mlme {
    uint8_t im_op;
    uint8_t im_ssid_len;
    uint16_t im_reason;
    uint8_t im_macaddr[6];
    uint8_t im_ssid[IEEE80211_IOC_NWID_LEN];
};

struct ieee80211req_sta_txpow {
    uint8_t it_macaddr[6];
    uint8_t it_txpow;
};

#define IEEE80211_IOC_WPAIE_MAX 256
struct ieee80211req_wpaie {
    uint8_t wpa_macaddr[6];
    uint8_t wpa_ie[IEEE80211_IOC_WPAIE_MAX];
};

/* A node's statistics, as the station-statistics request gives them (160 bytes, 8-aligned). */
struct ieee80211_nodestats {
    uint32_t ns_rx_data, ns_rx_mgmt, ns_rx_ctrl, ns_rx_ucast, ns_rx_mcast;
    uint32_t ns_pad;
    uint64_t ns_rx_bytes;
    uint64_t ns_rx_beacons;
    uint32_t ns_rx_proberesp, ns_rx_dup, ns_rx_noprivacy, ns_rx_wepfail, ns_rx_demicfail, ns_rx_decap, ns_rx_defrag,
        ns_rx_disassoc, ns_rx_deauth, ns_rx_decryptcrc, ns_rx_unauth, ns_rx_unencrypted;
    uint32_t ns_tx_data, ns_tx_mgmt, ns_tx_ucast, ns_tx_mcast;
    uint64_t ns_tx_bytes;
    uint32_t ns_tx_probereq, ns_tx_novlantag, ns_tx_vlanmismatch, ns_ps_discard, ns_tx_assoc, ns_tx_assoc_fail,
        ns_tx_auth, ns_tx_auth_fail, ns_tx_deauth, ns_tx_deauth_code, ns_tx_disassoc, ns_tx_disassoc_code;
};
struct ieee80211req_sta_stats {
    uint8_t is_macaddr[6];
    uint16_t is_pad;
    struct ieee80211_nodestats is_stats __attribute__((aligned(8)));
};

/* Channel information: a count, then frequency and flags per available channel. */
struct ieee80211_chaninfo_entry {
    uint16_t ic_freq;
    uint16_t ic_flags;
};
#define IEEE80211_CHANINFO_MAX 255

/* A scan result's fixed part (the SSID and the saved elements follow; length 4-aligned). */
#define IEEE80211_SR_RATES 15
struct ieee80211req_scan_result {
    uint16_t isr_len;
    uint16_t isr_freq;
    uint16_t isr_flags;
    uint8_t isr_noise;
    uint8_t isr_rssi;
    uint8_t isr_intval;
    uint8_t isr_capinfo;
    uint8_t isr_erp;
    uint8_t isr_bssid[6];
    uint8_t isr_nrates;
    uint8_t isr_rates[IEEE80211_SR_RATES];
    uint8_t isr_ssid_len;
    uint8_t isr_ie_len;
    uint8_t isr_pad[5];
};

/* A station's information (the saved elements follow; length 4-aligned). */
struct ieee80211req_sta_info {
    uint16_t isi_len;
    uint16_t isi_freq;
    uint16_t isi_flags;
    uint16_t isi_state; /* the node's flags */
    uint8_t isi_authmode;
    uint8_t isi_rssi;
    uint8_t isi_capinfo;
    uint8_t isi_erp;
    uint8_t isi_macaddr[6];
    uint8_t isi_nrates;
    uint8_t isi_rates[IEEE80211_SR_RATES];
    uint8_t isi_txrate;
    uint8_t isi_pad;
    uint16_t isi_ie_len;
    uint16_t isi_associd;
    uint16_t isi_txpower;
    uint16_t isi_vlan;
    uint16_t isi_txseqs[17];
    uint16_t isi_rxseqs[17];
    uint16_t isi_inact;
};

/* The statistics block of SIOCG80211STATS: 97 counters. */
#define IEEE80211_IOC_STATS_LEN (97 * 4)

/* WaveLAN-style records: the length in 16-bit words counting the type word, the record id,
 * the value. */
#define IEEE80211_WI_MAXLEN 512
struct ieee80211_wireq {
    uint16_t wi_len;
    uint16_t wi_type;
    uint16_t wi_val[IEEE80211_WI_MAXLEN];
};
#define IEEE80211_WI_SCAN_ENTRY 76

#ifdef __cplusplus
static_assert(sizeof(struct ieee80211_nwid) == 33, "nwid");
static_assert(sizeof(struct ieee80211chanreq) == 18, "channel request");
static_assert(sizeof(struct ieee80211_bssid) == 22, "bssid request");
static_assert(sizeof(struct ieee80211_power) == 24, "power request");
static_assert(sizeof(struct ieee80211_nwkey) == 56, "WEP key request");
static_assert(sizeof(struct ieee80211req) == 28 && offsetof(struct ieee80211req, i_data) == 24, "request");
static_assert(sizeof(struct ieee80211req_key) == 64 && offsetof(struct ieee80211req_key, ik_keyrsc) == 16 &&
                  offsetof(struct ieee80211req_key, ik_keydata) == 32,
              "key record");
static_assert(sizeof(struct ieee80211req_del_key) == 7, "key deletion");
static_assert(sizeof(struct ieee80211req_mlme) == 42, "MLME record");
static_assert(sizeof(struct ieee80211req_sta_txpow) == 7, "station transmit power");
static_assert(sizeof(struct ieee80211req_wpaie) == 262, "WPA element record");
static_assert(sizeof(struct ieee80211_nodestats) == 160, "node statistics");
static_assert(sizeof(struct ieee80211req_sta_stats) == 168 && offsetof(struct ieee80211req_sta_stats, is_stats) == 8,
              "station statistics");
static_assert(sizeof(struct ieee80211req_scan_result) == 40, "scan result");
static_assert(sizeof(struct ieee80211req_sta_info) == 114 && offsetof(struct ieee80211req_sta_info, isi_ie_len) == 36,
              "station information");
static_assert(sizeof(struct ieee80211_wireq) == 1028, "WaveLAN record");
#endif

#ifdef __cplusplus
}
#endif

#endif

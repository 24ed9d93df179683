/*
 * IEEE 802.11 frames on the wire: the MAC header (frame control, duration, up to four
 * addresses, sequence control, QoS control), the control frames a station meets, the fixed
 * parts of management bodies, information elements and their identifiers, capability bits,
 * status and reason codes, cipher and key-management suites, the WME elements and the
 * LLC/SNAP header of data frames. Multi-byte fields of 802.11 are little-endian (the LLC type
 * is big-endian). No stack types: the logic of the 802.11 layer lives in the other files of
 * this folder, and this header alone can be tested on byte fixtures and fuzzed.
 */
#ifndef SYS_WIRELESS_IEEE80211_WIRE_H
#define SYS_WIRELESS_IEEE80211_WIRE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IEEE80211_ADDR_LEN 6
#define IEEE80211_CRC_LEN  4          /* the frame check sequence some radios hand over */

/* Frame control, first byte: version, type, subtype. */
#define IEEE80211_FC0_VERSION_MASK  0x03
#define IEEE80211_FC0_VERSION_0     0x00
#define IEEE80211_FC0_TYPE_MASK     0x0c
#define IEEE80211_FC0_TYPE_MGT      0x00
#define IEEE80211_FC0_TYPE_CTL      0x04
#define IEEE80211_FC0_TYPE_DATA     0x08
#define IEEE80211_FC0_SUBTYPE_MASK  0xf0
#define IEEE80211_FC0_SUBTYPE_SHIFT 4
/* Management subtypes. */
#define IEEE80211_FC0_SUBTYPE_ASSOC_REQ    0x00
#define IEEE80211_FC0_SUBTYPE_ASSOC_RESP   0x10
#define IEEE80211_FC0_SUBTYPE_REASSOC_REQ  0x20
#define IEEE80211_FC0_SUBTYPE_REASSOC_RESP 0x30
#define IEEE80211_FC0_SUBTYPE_PROBE_REQ    0x40
#define IEEE80211_FC0_SUBTYPE_PROBE_RESP   0x50
#define IEEE80211_FC0_SUBTYPE_BEACON       0x80
#define IEEE80211_FC0_SUBTYPE_ATIM         0x90
#define IEEE80211_FC0_SUBTYPE_DISASSOC     0xa0
#define IEEE80211_FC0_SUBTYPE_AUTH         0xb0
#define IEEE80211_FC0_SUBTYPE_DEAUTH       0xc0
#define IEEE80211_FC0_SUBTYPE_ACTION       0xd0
/* Control subtypes. */
#define IEEE80211_FC0_SUBTYPE_PS_POLL      0xa0
#define IEEE80211_FC0_SUBTYPE_RTS          0xb0
#define IEEE80211_FC0_SUBTYPE_CTS          0xc0
#define IEEE80211_FC0_SUBTYPE_ACK          0xd0
#define IEEE80211_FC0_SUBTYPE_CF_END       0xe0
#define IEEE80211_FC0_SUBTYPE_CF_END_ACK   0xf0
/* Data subtypes (bit 0x80 marks QoS data, 0x40 frames without a body). */
#define IEEE80211_FC0_SUBTYPE_DATA         0x00
#define IEEE80211_FC0_SUBTYPE_NODATA       0x40
#define IEEE80211_FC0_SUBTYPE_QOS          0x80
#define IEEE80211_FC0_SUBTYPE_QOS_NULL     0xc0

/* Frame control, second byte. */
#define IEEE80211_FC1_DIR_MASK   0x03
#define IEEE80211_FC1_DIR_NODS   0x00  /* station to station (IBSS), and management */
#define IEEE80211_FC1_DIR_TODS   0x01  /* station to access point */
#define IEEE80211_FC1_DIR_FROMDS 0x02  /* access point to station */
#define IEEE80211_FC1_DIR_DSTODS 0x03  /* four addresses */
#define IEEE80211_FC1_MORE_FRAG  0x04
#define IEEE80211_FC1_RETRY      0x08
#define IEEE80211_FC1_PWR_MGT    0x10
#define IEEE80211_FC1_MORE_DATA  0x20
#define IEEE80211_FC1_PROTECTED  0x40
#define IEEE80211_FC1_ORDER      0x80

/* Where the header's fields stand. */
#define IEEE80211_FC_OFF      0
#define IEEE80211_DUR_OFF     2       /* duration, or a PS-Poll's association id */
#define IEEE80211_ADDR1_OFF   4
#define IEEE80211_ADDR2_OFF   10
#define IEEE80211_ADDR3_OFF   16
#define IEEE80211_SEQ_OFF     22
#define IEEE80211_ADDR4_OFF   24
#define IEEE80211_HDR_LEN     24      /* three addresses */
#define IEEE80211_HDR4_LEN    30      /* four addresses */
#define IEEE80211_QOS_LEN     2       /* QoS control, after the addresses */
#define IEEE80211_MIN_LEN     16      /* the shortest frame the layer reads (a PS-Poll) */
#define IEEE80211_ACK_LEN     10      /* frame control, duration, receiver */
#define IEEE80211_PSPOLL_LEN  16      /* frame control, aid, BSSID, transmitter */

/* Sequence control (little-endian): fragment number below, sequence number above. */
#define IEEE80211_SEQ_FRAG_MASK  0x000f
#define IEEE80211_SEQ_SEQ_MASK   0xfff0
#define IEEE80211_SEQ_SEQ_SHIFT  4
#define IEEE80211_SEQ_RANGE      4096
/* QoS control, first byte. */
#define IEEE80211_QOS_TID_MASK   0x0f
#define IEEE80211_QOS_NOACK      0x20
#define IEEE80211_NUM_TID        16
/* Association ids carry the two top bits in frames. */
#define IEEE80211_AID_FLAGS      0xc000
#define IEEE80211_AID_MASK       0x3fff
#define IEEE80211_AID_MAX        2007

/* The header as a record of bytes (alignment 1: it may overlay a frame anywhere). */
struct ieee80211_frame {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
};
struct ieee80211_qosframe {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
    uint8_t i_qos[2];
};
struct ieee80211_frame_addr4 {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
    uint8_t i_addr4[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(struct ieee80211_frame) == IEEE80211_HDR_LEN, "the 802.11 header is 24 bytes");
static_assert(offsetof(struct ieee80211_frame, i_addr1) == IEEE80211_ADDR1_OFF, "address 1 at 4");
static_assert(offsetof(struct ieee80211_frame, i_addr2) == IEEE80211_ADDR2_OFF, "address 2 at 10");
static_assert(offsetof(struct ieee80211_frame, i_addr3) == IEEE80211_ADDR3_OFF, "address 3 at 16");
static_assert(offsetof(struct ieee80211_frame, i_seq) == IEEE80211_SEQ_OFF, "sequence control at 22");
static_assert(sizeof(struct ieee80211_qosframe) == IEEE80211_HDR_LEN + IEEE80211_QOS_LEN, "QoS header 26 bytes");
static_assert(sizeof(struct ieee80211_frame_addr4) == IEEE80211_HDR4_LEN, "four-address header 30 bytes");
static_assert(offsetof(struct ieee80211_frame_addr4, i_addr4) == IEEE80211_ADDR4_OFF, "address 4 at 24");

static inline uint8_t ieee80211_fc_type(const void *wh) { return ((const uint8_t *)wh)[0] & IEEE80211_FC0_TYPE_MASK; }
static inline uint8_t ieee80211_fc_subtype(const void *wh) { return ((const uint8_t *)wh)[0] & IEEE80211_FC0_SUBTYPE_MASK; }
static inline uint8_t ieee80211_fc_dir(const void *wh) { return ((const uint8_t *)wh)[1] & IEEE80211_FC1_DIR_MASK; }
static inline int ieee80211_is_qosdata(const void *wh)
{
    const uint8_t *f = (const uint8_t *)wh;
    return (f[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_QOS)) ==
           (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS);
}
static inline int ieee80211_is_multicast(const uint8_t *addr) { return (addr[0] & 0x01) != 0; }
static inline uint16_t ieee80211_get_seq(const void *wh) { return get_le16(wh, IEEE80211_SEQ_OFF); }
static inline void ieee80211_put_seq(void *wh, uint16_t seq) { put_le16(wh, IEEE80211_SEQ_OFF, seq); }
/* The unpadded header of a data or management frame: 24, 30 with four addresses, + 2 for QoS. */
static inline int ieee80211_hdrsize_of(const void *wh)
{
    int size = ieee80211_fc_dir(wh) == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN;
    if (ieee80211_is_qosdata(wh))
        size += IEEE80211_QOS_LEN;
    return size;
}
/* The TID of a QoS data frame (its QoS control follows the addresses). */
static inline int ieee80211_qos_tid(const void *wh)
{
    return ((const uint8_t *)wh)[ieee80211_hdrsize_of(wh) - IEEE80211_QOS_LEN] & IEEE80211_QOS_TID_MASK;
}

/* Rates: 500 kbit/s units in the low 7 bits; 0x80 marks a basic rate. */
#define IEEE80211_RATE_BASIC   0x80
#define IEEE80211_RATE_VAL     0x7f
#define IEEE80211_RATE_SIZE    8      /* rates in the rates element; the rest go to extended rates */
#define IEEE80211_RATE_MAXSIZE 15     /* rates a rate set holds */
#define IEEE80211_NWID_LEN     32     /* the longest SSID */

/* Information elements: id, length, body. */
#define IEEE80211_ELEMID_SSID      0
#define IEEE80211_ELEMID_RATES     1
#define IEEE80211_ELEMID_FHPARMS   2
#define IEEE80211_ELEMID_DSPARMS   3
#define IEEE80211_ELEMID_CFPARMS   4
#define IEEE80211_ELEMID_TIM       5
#define IEEE80211_ELEMID_IBSSPARMS 6
#define IEEE80211_ELEMID_COUNTRY   7
#define IEEE80211_ELEMID_CHALLENGE 16
#define IEEE80211_ELEMID_ERP       42
#define IEEE80211_ELEMID_RSN       48
#define IEEE80211_ELEMID_XRATES    50
#define IEEE80211_ELEMID_VENDOR    221
#define IEEE80211_IE_HDR_LEN       2
#define IEEE80211_CHALLENGE_LEN    128

/*
 * The element at p when it lies wholly before end (its body included); else null. A walk over
 * a body: for (p = body; (e = ieee80211_ie_at(p, end)) != NULL; p = e + 2 + e[1]).
 */
static inline const uint8_t *ieee80211_ie_at(const uint8_t *p, const uint8_t *end)
{
    if (p == NULL || end - p < IEEE80211_IE_HDR_LEN || end - p < IEEE80211_IE_HDR_LEN + p[1])
        return NULL;
    return p;
}

/* Capability information. */
#define IEEE80211_CAPINFO_ESS            0x0001
#define IEEE80211_CAPINFO_IBSS           0x0002
#define IEEE80211_CAPINFO_CF_POLLABLE    0x0004
#define IEEE80211_CAPINFO_CF_POLLREQ     0x0008
#define IEEE80211_CAPINFO_PRIVACY        0x0010
#define IEEE80211_CAPINFO_SHORT_PREAMBLE 0x0020
#define IEEE80211_CAPINFO_PBCC           0x0040
#define IEEE80211_CAPINFO_CHNL_AGILITY   0x0080
#define IEEE80211_CAPINFO_SHORT_SLOTTIME 0x0400
#define IEEE80211_CAPINFO_DSSSOFDM       0x2000

/* ERP element bits. */
#define IEEE80211_ERP_NON_ERP_PRESENT 0x01
#define IEEE80211_ERP_USE_PROTECTION  0x02
#define IEEE80211_ERP_LONG_PREAMBLE   0x04

/* Authentication algorithms and the body's fixed part. */
#define IEEE80211_AUTH_ALG_OPEN   0x0000
#define IEEE80211_AUTH_ALG_SHARED 0x0001
#define IEEE80211_AUTH_OPEN_REQUEST   1
#define IEEE80211_AUTH_OPEN_RESPONSE  2
#define IEEE80211_AUTH_SHARED_REQUEST   1
#define IEEE80211_AUTH_SHARED_CHALLENGE 2
#define IEEE80211_AUTH_SHARED_RESPONSE  3
#define IEEE80211_AUTH_SHARED_PASS      4

/* Fixed parts of management bodies, in bytes. */
#define IEEE80211_BEACON_FIXED_LEN   12  /* time stamp 8, interval 2, capability 2 */
#define IEEE80211_AUTH_FIXED_LEN     6   /* algorithm, sequence, status */
#define IEEE80211_ASSOCREQ_FIXED_LEN 4   /* capability, listen interval */
#define IEEE80211_REASSOCREQ_FIXED_LEN 10 /* and the current access point */
#define IEEE80211_ASSOCRESP_FIXED_LEN 6  /* capability, status, association id */
#define IEEE80211_REASON_LEN         2

/* Status codes. */
#define IEEE80211_STATUS_SUCCESS      0
#define IEEE80211_STATUS_UNSPECIFIED  1
#define IEEE80211_STATUS_CAPINFO      10
#define IEEE80211_STATUS_NOT_ASSOCED  11
#define IEEE80211_STATUS_OTHER        12
#define IEEE80211_STATUS_ALG          13
#define IEEE80211_STATUS_SEQUENCE     14
#define IEEE80211_STATUS_CHALLENGE    15
#define IEEE80211_STATUS_TIMEOUT      16
#define IEEE80211_STATUS_TOOMANY      17
#define IEEE80211_STATUS_BASIC_RATE   18
#define IEEE80211_STATUS_TOO_MANY_STATIONS 5  /* the access point has no room */

/* Reason codes. */
#define IEEE80211_REASON_UNSPECIFIED     1
#define IEEE80211_REASON_AUTH_EXPIRE     2
#define IEEE80211_REASON_AUTH_LEAVE      3
#define IEEE80211_REASON_ASSOC_EXPIRE    4
#define IEEE80211_REASON_ASSOC_TOOMANY   5
#define IEEE80211_REASON_NOT_AUTHED      6
#define IEEE80211_REASON_NOT_ASSOCED     7
#define IEEE80211_REASON_ASSOC_LEAVE     8
#define IEEE80211_REASON_ASSOC_NOT_AUTHED 9
#define IEEE80211_REASON_RSN_REQUIRED    11
#define IEEE80211_REASON_RSN_INCONSISTENT 12
#define IEEE80211_REASON_IE_INVALID      13
#define IEEE80211_REASON_MIC_FAILURE     14

/* Vendor elements and suites: WPA (00:50:f2 type 1), RSN (element 48, 00:0f:ac). */
#define WPA_OUI_BYTES   0x00, 0x50, 0xf2
#define RSN_OUI_BYTES   0x00, 0x0f, 0xac
#define WPA_OUI_TYPE    0x01
#define WPA_VERSION     1
#define RSN_VERSION     1
#define WPA_CSE_NULL    0x00
#define WPA_CSE_WEP40   0x01
#define WPA_CSE_TKIP    0x02
#define WPA_CSE_CCMP    0x04
#define WPA_CSE_WEP104  0x05
#define WPA_ASE_8021X   0x01
#define WPA_ASE_PSK     0x02
#define RSN_CSE_NULL    0x00
#define RSN_CSE_WEP40   0x01
#define RSN_CSE_TKIP    0x02
#define RSN_CSE_WRAP    0x03
#define RSN_CSE_CCMP    0x04
#define RSN_CSE_WEP104  0x05
#define RSN_ASE_8021X   0x01
#define RSN_ASE_PSK     0x02
#define IEEE80211_SUITE_LEN 4
/* The WME elements (00:50:f2 type 2): information (subtype 0), parameters (subtype 1). */
#define WME_OUI_TYPE        0x02
#define WME_INFO_OUI_SUBTYPE  0x00
#define WME_PARAM_OUI_SUBTYPE 0x01
#define WME_VERSION         1
#define WME_INFO_LEN        7   /* the information element's body */
#define WME_PARAM_LEN       24  /* the parameter element's body */
#define WME_QOSINFO_COUNT   0x0f

/* True when a vendor element's body begins with oui and type (and the body is long enough). */
static inline int ieee80211_vendor_is(const uint8_t *ie, uint8_t o0, uint8_t o1, uint8_t o2, uint8_t type)
{
    return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && ie[2] == o0 && ie[3] == o1 && ie[4] == o2 &&
           ie[5] == type;
}
static inline int ieee80211_is_wpa_ie(const uint8_t *ie) { return ieee80211_vendor_is(ie, WPA_OUI_BYTES, WPA_OUI_TYPE); }
static inline int ieee80211_is_wme_ie(const uint8_t *ie) { return ieee80211_vendor_is(ie, WPA_OUI_BYTES, WME_OUI_TYPE); }

/* A TIM element: id, length, DTIM count, DTIM period, bitmap control, then the partial bitmap. */
#define IEEE80211_TIM_FIXED_LEN 3     /* count, period, bitmap control */
#define IEEE80211_TIM_BITCTL_MCAST 0x01
#define IEEE80211_TIM_BITCTL_OFFSET 0xfe /* the first bitmap byte's index (even) */

/* True when a TIM element (wholly inside its frame) shows frames buffered for association id aid. */
static inline int ieee80211_tim_has_aid(const uint8_t *tim, uint16_t aid)
{
    if (tim[1] < IEEE80211_TIM_FIXED_LEN + 1)
        return 0;
    unsigned a = aid & IEEE80211_AID_MASK;
    unsigned byte = a / 8, first = tim[4] & IEEE80211_TIM_BITCTL_OFFSET;
    unsigned n = (unsigned)tim[1] - IEEE80211_TIM_FIXED_LEN;
    if (byte < first || byte >= first + n)
        return 0;
    return (tim[2 + IEEE80211_TIM_FIXED_LEN + (byte - first)] >> (a % 8)) & 1;
}

/* The TIM element of a beacon of len bytes (header included), or NULL. */
static inline const uint8_t *ieee80211_beacon_tim(const uint8_t *f, size_t len)
{
    if (len < IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED_LEN)
        return NULL;
    const uint8_t *end = f + len, *e;
    for (const uint8_t *p = f + IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED_LEN; (e = ieee80211_ie_at(p, end)) != NULL;
         p = e + IEEE80211_IE_HDR_LEN + e[1])
        if (e[0] == IEEE80211_ELEMID_TIM)
            return e;
    return NULL;
}

/* The LLC/SNAP header of an encapsulated Ethernet frame (RFC 1042), then the type. */
#define LLC_SNAP_LEN 8
static inline int llc_is_rfc1042(const uint8_t *llc)
{
    return llc[0] == 0xaa && llc[1] == 0xaa && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 && llc[5] == 0;
}
static inline void llc_put_rfc1042(uint8_t *llc, uint16_t ethertype)
{
    llc[0] = 0xaa;
    llc[1] = 0xaa;
    llc[2] = 0x03;
    llc[3] = llc[4] = llc[5] = 0;
    put_be16(llc, 6, ethertype);
}
#define ETHERTYPE_PAE 0x888e          /* EAPOL, the 802.1X port's own frames */

#ifdef __cplusplus
}
#endif

#endif

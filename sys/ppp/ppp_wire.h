/*
 * PPP as it stands on the wire: the HDLC-like framing of asynchronous lines (RFC 1662: flag,
 * escape, the control-character map, the 16-bit frame check sequence), the PPP header and the
 * protocol numbers, the header of the control protocols (RFC 1661) with a bounded option walk,
 * the option numbers of LCP, IPCP (RFC 1332, 1877), IPv6CP (RFC 5072) and CCP (RFC 1962, 1977,
 * 1979, 3078), and the Multilink fragment header (RFC 1990). Nothing here knows the stack's
 * records, so it can be tested on byte fixtures and fuzzed alone; plain C.
 */
#ifndef SYS_PPP_PPP_WIRE_H
#define SYS_PPP_PPP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Asynchronous framing ------------------------------------------------------------- */

#define PPP_FLAG       0x7e    /* frame delimiter */
#define PPP_ESCAPE     0x7d    /* the next byte is XORed with PPP_TRANS */
#define PPP_TRANS      0x20
#define PPP_ALLSTATIONS 0xff   /* the address field */
#define PPP_UI         0x03    /* the control field: unnumbered information */
#define PPP_INITFCS    0xffff  /* the check sequence starts here */
#define PPP_GOODFCS    0xf0b8  /* what a frame with its check sequence leaves */
#define PPP_FCS_LEN    2

/* The PPP header with address and control: address, control, protocol (big-endian). */
#define PPP_HDRLEN     4
#define PPPH_ADDR      0
#define PPPH_CONTROL   1
#define PPPH_PROTO     2

static inline uint8_t  ppph_address(const void *h) { return ((const uint8_t *)h)[PPPH_ADDR]; }
static inline uint8_t  ppph_control(const void *h) { return ((const uint8_t *)h)[PPPH_CONTROL]; }
static inline uint16_t ppph_protocol(const void *h) { return get_be16(h, PPPH_PROTO); }
static inline void ppph_put(void *h, uint8_t address, uint8_t control, uint16_t protocol)
{
    ((uint8_t *)h)[PPPH_ADDR] = address;
    ((uint8_t *)h)[PPPH_CONTROL] = control;
    put_be16(h, PPPH_PROTO, protocol);
}

/* Protocol numbers. A one-byte protocol field holds an odd value; a two-byte one an even high byte. */
#define PPP_IP         0x0021
#define PPP_VJC_COMP   0x002d  /* Van Jacobson compressed TCP/IP */
#define PPP_VJC_UNCOMP 0x002f  /* Van Jacobson uncompressed TCP/IP */
#define PPP_MP         0x003d  /* Multilink fragment */
#define PPP_IPV6       0x0057
#define PPP_COMPFRAG   0x00fb  /* compressed fragment */
#define PPP_COMP       0x00fd  /* compressed datagram */
#define PPP_IPCP       0x8021
#define PPP_IPV6CP     0x8057
#define PPP_CCP        0x80fd
#define PPP_LCP        0xc021
#define PPP_PAP        0xc023
#define PPP_LQR        0xc025
#define PPP_CHAP       0xc223

/* A byte that can only be the second byte of a protocol field (protocol fields end odd). */
static inline int ppp_proto_byte_is_last(uint8_t b) { return (b & 1) != 0; }

/*
 * The frame check sequence (RFC 1662, appendix C): fcs = (fcs >> 8) ^ table[(fcs ^ b) & 0xff],
 * started at PPP_INITFCS; the complement is sent, low byte first.
 */
static const uint16_t ppp_fcstab[256] = {
    0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf, 0x8c48, 0x9dc1, 0xaf5a, 0xbed3,
    0xca6c, 0xdbe5, 0xe97e, 0xf8f7, 0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c, 0x75b7, 0x643e,
    0x9cc9, 0x8d40, 0xbfdb, 0xae52, 0xdaed, 0xcb64, 0xf9ff, 0xe876, 0x2102, 0x308b, 0x0210, 0x1399,
    0x6726, 0x76af, 0x4434, 0x55bd, 0xad4a, 0xbcc3, 0x8e58, 0x9fd1, 0xeb6e, 0xfae7, 0xc87c, 0xd9f5,
    0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5, 0x453c, 0xbdcb, 0xac42, 0x9ed9, 0x8f50,
    0xfbef, 0xea66, 0xd8fd, 0xc974, 0x4204, 0x538d, 0x6116, 0x709f, 0x0420, 0x15a9, 0x2732, 0x36bb,
    0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868, 0x99e1, 0xab7a, 0xbaf3, 0x5285, 0x430c, 0x7197, 0x601e,
    0x14a1, 0x0528, 0x37b3, 0x263a, 0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72,
    0x6306, 0x728f, 0x4014, 0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9, 0xef4e, 0xfec7, 0xcc5c, 0xddd5,
    0xa96a, 0xb8e3, 0x8a78, 0x9bf1, 0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738,
    0xffcf, 0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862, 0x9af9, 0x8b70, 0x8408, 0x9581, 0xa71a, 0xb693,
    0xc22c, 0xd3a5, 0xe13e, 0xf0b7, 0x0840, 0x19c9, 0x2b52, 0x3adb, 0x4e64, 0x5fed, 0x6d76, 0x7cff,
    0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036, 0x18c1, 0x0948, 0x3bd3, 0x2a5a,
    0x5ee5, 0x4f6c, 0x7df7, 0x6c7e, 0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e, 0xf2a7, 0xc03c, 0xd1b5,
    0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd, 0xb58b, 0xa402, 0x9699, 0x8710,
    0xf3af, 0xe226, 0xd0bd, 0xc134, 0x39c3, 0x284a, 0x1ad1, 0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c,
    0xc60c, 0xd785, 0xe51e, 0xf497, 0x8028, 0x91a1, 0xa33a, 0xb2b3, 0x4a44, 0x5bcd, 0x6956, 0x78df,
    0x0c60, 0x1de9, 0x2f72, 0x3efb, 0xd68d, 0xc704, 0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232,
    0x5ac5, 0x4b4c, 0x79d7, 0x685e, 0x1ce1, 0x0d68, 0x3ff3, 0x2e7a, 0xe70e, 0xf687, 0xc41c, 0xd595,
    0xa12a, 0xb0a3, 0x8238, 0x93b1, 0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb, 0x0e70, 0x1ff9,
    0xf78f, 0xe606, 0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330, 0x7bc7, 0x6a4e, 0x58d5, 0x495c,
    0x3de3, 0x2c6a, 0x1ef1, 0x0f78,
};

static inline uint16_t ppp_fcs_byte(uint16_t fcs, uint8_t b)
{
    return (uint16_t)((fcs >> 8) ^ ppp_fcstab[(fcs ^ b) & 0xff]);
}

/* The check sequence over a run of bytes, continuing from fcs. */
static inline uint16_t pppfcs(uint16_t fcs, const uint8_t *p, size_t n)
{
    while (n-- > 0)
        fcs = ppp_fcs_byte(fcs, *p++);
    return fcs;
}

/* The 256-bit transmit map: bit c % 32 of word c / 32 set means byte c is sent escaped. */
#define PPP_XMAP_WORDS 8
static inline int ppp_xmap_has(const uint32_t *map, uint8_t c) { return (map[c >> 5] >> (c & 0x1f)) & 1; }

/* ---- Control protocols (LCP, IPCP, IPv6CP, CCP, PAP, CHAP) ----------------------------- */

#define CP_HDRLEN 4
#define CPH_CODE  0
#define CPH_ID    1
#define CPH_LEN   2     /* u16, covers the header and the data */

static inline uint8_t  cph_code(const void *h) { return ((const uint8_t *)h)[CPH_CODE]; }
static inline uint8_t  cph_id(const void *h) { return ((const uint8_t *)h)[CPH_ID]; }
static inline uint16_t cph_len(const void *h) { return get_be16(h, CPH_LEN); }
static inline void cph_put(void *h, uint8_t code, uint8_t id, uint16_t len)
{
    ((uint8_t *)h)[CPH_CODE] = code;
    ((uint8_t *)h)[CPH_ID] = id;
    put_be16(h, CPH_LEN, len);
}

/* Codes (RFC 1661, 1962). */
#define CP_CONF_REQ   1
#define CP_CONF_ACK   2
#define CP_CONF_NAK   3
#define CP_CONF_REJ   4
#define CP_TERM_REQ   5
#define CP_TERM_ACK   6
#define CP_CODE_REJ   7
#define CP_PROTO_REJ  8
#define CP_ECHO_REQ   9
#define CP_ECHO_REPLY 10
#define CP_DISC_REQ   11
#define CP_RESET_REQ  14   /* CCP */
#define CP_RESET_ACK  15   /* CCP */

/* An option: type, length (covering both), value. */
#define CPOPT_HDRLEN 2

/*
 * Walks the options of a list of len bytes. *off is where the next option starts (0 first).
 * Returns 1 with the option's type and length, 0 at the end of the list, or -1 for an option
 * whose length is below 2 (which no walk can step over) or runs past the list.
 */
static inline int cp_option_next(const uint8_t *p, size_t len, size_t *off, uint8_t *type, uint8_t *olen)
{
    if (*off >= len)
        return 0;
    if (len - *off < CPOPT_HDRLEN)
        return -1;
    uint8_t l = p[*off + 1];
    if (l < CPOPT_HDRLEN || l > len - *off)
        return -1;
    *type = p[*off];
    *olen = l;
    *off += l;
    return 1;
}

/* LCP options and their lengths. */
#define LCP_OPT_MRU       1
#define LCP_OPT_ASYNCMAP  2
#define LCP_OPT_AUTH      3
#define LCP_OPT_QUALITY   4
#define LCP_OPT_MAGIC     5
#define LCP_OPT_PFC       7
#define LCP_OPT_ACFC      8
#define LCP_OPT_MRRU      17   /* Multilink maximum reconstructed receive unit */
#define LCP_OPT_SSNHF     18   /* Multilink short sequence number header format */
#define LCP_OPT_EPDISC    19   /* Multilink endpoint discriminator */
#define LCP_LEN_MRU       4
#define LCP_LEN_ASYNCMAP  6
#define LCP_LEN_PAP       4
#define LCP_LEN_CHAP      5
#define LCP_LEN_MAGIC     6
#define CHAP_MD5          5
#define CHAP_MSCHAPV2     0x81

/* IPCP options. */
#define IPCP_OPT_ADDRESSES 1
#define IPCP_OPT_COMPRESS  2
#define IPCP_OPT_ADDRESS   3
#define IPCP_OPT_PRIDNS    129
#define IPCP_OPT_SECDNS    131
#define IPCP_LEN_ADDRESS   6
#define IPCP_LEN_VJ        6    /* protocol 0x002d, max slot id, compress slot id */

/* IPv6CP options. */
#define IPV6CP_OPT_IFID     1
#define IPV6CP_OPT_COMPRESS 2
#define IPV6CP_LEN_IFID     10

/* CCP options. */
#define CCP_OPT_MPPE        18
#define CCP_OPT_BSDCOMP     21
#define CCP_OPT_DEFLATE_DRAFT 24
#define CCP_OPT_DEFLATE     26
#define CCP_LEN_BSDCOMP     3
#define CCP_LEN_DEFLATE     4
#define CCP_LEN_MPPE        6
#define BSD_VERSION(b)      ((b) >> 5)   /* the third byte of the BSD-Compress option */
#define BSD_NBITS(b)        ((b) & 0x1f)
#define BSD_CURRENT_VERSION 1
#define BSD_MIN_BITS        9
#define BSD_MAX_BITS        15
#define DEFLATE_METHOD(b)   ((b) & 0x0f) /* the third byte of the Deflate option */
#define DEFLATE_SIZE(b)     (((b) >> 4) + 8)
#define DEFLATE_METHOD_VAL  8
#define DEFLATE_CHK_SEQUENCE 0
#define DEFLATE_MIN_SIZE    9
#define DEFLATE_MAX_SIZE    15

/* ---- Multilink fragments --------------------------------------------------------------- */

/* After the protocol 0x003d: long form flags and 24-bit sequence, short form flags and 12 bits. */
#define MP_BEGIN       0x80
#define MP_END         0x40
#define MP_FLAGS_MASK  0xf0
#define MP_LONG_HDRLEN  4    /* bytes after the protocol field */
#define MP_SHORT_HDRLEN 2
#define MP_LONG_SEQ_MASK  0x00ffffffu
#define MP_SHORT_SEQ_MASK 0x0fffu

/* h: the first byte after the protocol field, with at least the form's header length. */
static inline uint8_t mp_flags(const uint8_t *h) { return (uint8_t)(h[0] & MP_FLAGS_MASK); }
static inline uint32_t mp_seq(const uint8_t *h, int shortseq)
{
    if (shortseq)
        return ((uint32_t)(h[0] & 0x0f) << 8) | h[1];
    return ((uint32_t)h[1] << 16) | ((uint32_t)h[2] << 8) | h[3];
}
static inline void mp_put(uint8_t *h, int shortseq, uint8_t flags, uint32_t seq)
{
    if (shortseq) {
        h[0] = (uint8_t)(flags | ((seq >> 8) & 0x0f));
        h[1] = (uint8_t)seq;
        return;
    }
    h[0] = flags;
    h[1] = (uint8_t)(seq >> 16);
    h[2] = (uint8_t)(seq >> 8);
    h[3] = (uint8_t)seq;
}

#ifdef __cplusplus
}
#endif

#endif

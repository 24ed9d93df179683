/*
 * PPP over Ethernet (RFC 2516) on the wire: the 6-byte header after the Ethernet header, the
 * discovery codes and the tags. Network byte order throughout.
 *
 *   0  version and type (0x11)
 *   1  code
 *   2  session id (0 during discovery)
 *   4  payload length
 *   6  payload: tags (discovery) or a PPP packet, protocol field first (session)
 */
#ifndef SYS_PPP_PPPOE_WIRE_H
#define SYS_PPP_PPPOE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETHERTYPE_PPPOEDISC 0x8863
#define ETHERTYPE_PPPOE     0x8864

#define PPPOE_HEADERLEN 6
#define PPPOE_VERTYPE   0x11
#define PPPOE_OVERHEAD  (PPPOE_HEADERLEN + 2)   /* header and PPP protocol: MTU = Ethernet MTU - 8 */

#define PPPOEH_VERTYPE  0
#define PPPOEH_CODE     1
#define PPPOEH_SESSION  2
#define PPPOEH_PLEN     4

#define PPPOE_CODE_SESSION 0x00
#define PPPOE_CODE_PADI    0x09
#define PPPOE_CODE_PADO    0x07
#define PPPOE_CODE_PADR    0x19
#define PPPOE_CODE_PADS    0x65
#define PPPOE_CODE_PADT    0xa7

#define PPPOE_TAG_HDRLEN  4
#define PPPOE_TAG_EOL     0x0000
#define PPPOE_TAG_SNAME   0x0101
#define PPPOE_TAG_ACNAME  0x0102
#define PPPOE_TAG_HUNIQUE 0x0103
#define PPPOE_TAG_ACCOOKIE 0x0104
#define PPPOE_TAG_VENDOR  0x0105
#define PPPOE_TAG_RELAYSID 0x0110
#define PPPOE_TAG_SNAME_ERR 0x0201
#define PPPOE_TAG_ACSYS_ERR 0x0202
#define PPPOE_TAG_GENERIC_ERR 0x0203

static inline uint8_t  pppoeh_vertype(const void *h) { return ((const uint8_t *)h)[PPPOEH_VERTYPE]; }
static inline uint8_t  pppoeh_code(const void *h) { return ((const uint8_t *)h)[PPPOEH_CODE]; }
static inline uint16_t pppoeh_session(const void *h) { return get_be16(h, PPPOEH_SESSION); }
static inline uint16_t pppoeh_plen(const void *h) { return get_be16(h, PPPOEH_PLEN); }
static inline void pppoeh_put(void *h, uint8_t code, uint16_t session, uint16_t plen)
{
    uint8_t *p = (uint8_t *)h;
    p[PPPOEH_VERTYPE] = PPPOE_VERTYPE;
    p[PPPOEH_CODE] = code;
    put_be16(p, PPPOEH_SESSION, session);
    put_be16(p, PPPOEH_PLEN, plen);
}

/* A tag header: type and length, then `length` value bytes. */
static inline uint16_t pppoe_tag_type(const void *t) { return get_be16(t, 0); }
static inline uint16_t pppoe_tag_len(const void *t) { return get_be16(t, 2); }
static inline void pppoe_tag_put(void *t, uint16_t type, uint16_t len)
{
    put_be16(t, 0, type);
    put_be16(t, 2, len);
}

#ifdef __cplusplus
}
#endif

#endif

/*
 * IPv6 on the wire (RFC 8200): the fixed header, the extension headers and their options, with
 * named offsets, sizes and big-endian accessors over byte pointers; the address classes the
 * stack tests (RFC 4291, RFC 4007); and the two walkers every reader of a header chain uses:
 * ip6_ext_next over the chain of extension headers, ip6_opt_next over the options of a
 * hop-by-hop or destination-options header. Nothing here knows an mbuf or any other record of
 * the stack: a chain is read through a caller's read function, so the layouts and the walkers
 * can be checked on byte fixtures alone.
 */
#ifndef SYS_NETINET6_IP6_WIRE_H
#define SYS_NETINET6_IP6_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IP6_HDR_LEN 40
#define IP6_MMTU    1280 /* the smallest link MTU IPv6 runs on */
#define IP6_MAXPACKET 65535 /* the largest payload without a jumbo payload option */

/* Offsets. */
#define IP6H_FLOW 0  /* u32: version (top nibble), traffic class, flow label */
#define IP6H_PLEN 4  /* u16: payload length (what follows this header) */
#define IP6H_NXT  6  /* u8: next header */
#define IP6H_HLIM 7  /* u8: hop limit */
#define IP6H_SRC  8  /* 16 bytes */
#define IP6H_DST  24 /* 16 bytes */

#define IP6_VERSION 6
#define IP6_FLOWLABEL_MASK 0x000fffffu
#define IP6_TCLASS_SHIFT   20

/* Next-header values of the extension headers that may stand between this header and an upper
   layer: each begins with its own next-header byte, and all but the fragment header (8 bytes)
   give their length in their second byte. */
#define IP6_NXT_HOPOPTS  0  /* (length + 1) * 8 bytes */
#define IP6_NXT_ROUTING  43 /* (length + 1) * 8 bytes */
#define IP6_NXT_FRAGMENT 44 /* 8 bytes */
#define IP6_NXT_DSTOPTS  60 /* (length + 1) * 8 bytes */
#define IP6_NXT_AH       51 /* (length + 2) * 4 bytes */
#define IP6_NXT_ESP      50
#define IP6_NXT_ICMP6    58
#define IP6_NXT_NONE     59
#define IP6_NXT_IPV6     41

static inline uint32_t ip6h_flow(const void *h)
{
    return get_be32(h, IP6H_FLOW);
}
static inline unsigned ip6h_version(const void *h)
{
    return get_be32(h, IP6H_FLOW) >> 28;
}
static inline uint16_t ip6h_plen(const void *h)
{
    return get_be16(h, IP6H_PLEN);
}
static inline uint8_t ip6h_nxt(const void *h)
{
    return ((const uint8_t *)h)[IP6H_NXT];
}
static inline uint8_t ip6h_hlim(const void *h)
{
    return ((const uint8_t *)h)[IP6H_HLIM];
}
static inline const uint8_t *ip6h_src(const void *h)
{
    return (const uint8_t *)h + IP6H_SRC;
}
static inline const uint8_t *ip6h_dst(const void *h)
{
    return (const uint8_t *)h + IP6H_DST;
}

static inline void ip6h_set_flow(void *h, uint32_t v)
{
    put_be32(h, IP6H_FLOW, v);
}
static inline void ip6h_set_plen(void *h, uint16_t v)
{
    put_be16(h, IP6H_PLEN, v);
}
static inline void ip6h_set_nxt(void *h, uint8_t v)
{
    ((uint8_t *)h)[IP6H_NXT] = v;
}
static inline void ip6h_set_hlim(void *h, uint8_t v)
{
    ((uint8_t *)h)[IP6H_HLIM] = v;
}

/* The fixed header of a packet built here: version 6, the given traffic class and flow label. */
static inline void ip6h_init(void *h, uint8_t tclass, uint32_t flowlabel, uint16_t plen, uint8_t nxt, uint8_t hlim,
                             const uint8_t src[16], const uint8_t dst[16])
{
    ip6h_set_flow(h, (uint32_t)IP6_VERSION << 28 | (uint32_t)tclass << IP6_TCLASS_SHIFT |
                         (flowlabel & IP6_FLOWLABEL_MASK));
    ip6h_set_plen(h, plen);
    ip6h_set_nxt(h, nxt);
    ip6h_set_hlim(h, hlim);
    memcpy((uint8_t *)h + IP6H_SRC, src, 16);
    memcpy((uint8_t *)h + IP6H_DST, dst, 16);
}

/* ---- Extension headers. */

/* The two bytes every extension header but the fragment header begins with. */
#define IP6E_NXT 0
#define IP6E_LEN 1

/* Fragment header (8 bytes). */
#define IP6F_LEN    8
#define IP6F_NXT    0
#define IP6F_RSV    1
#define IP6F_OFFLG  2 /* u16: offset in 8-byte units << 3, two reserved bits, more-fragments bit */
#define IP6F_IDENT  4 /* u32 */
#define IP6F_OFF_MASK 0xfff8u
#define IP6F_MORE     0x0001u
static inline uint16_t ip6f_offlg(const void *f)
{
    return get_be16(f, IP6F_OFFLG);
}
/* The fragment's offset in bytes. */
static inline uint32_t ip6f_offset(const void *f)
{
    return ip6f_offlg(f) & IP6F_OFF_MASK;
}
static inline int ip6f_more(const void *f)
{
    return (ip6f_offlg(f) & IP6F_MORE) != 0;
}
static inline void ip6f_init(void *f, uint8_t nxt, uint32_t offset, int more, uint32_t ident)
{
    uint8_t *p = (uint8_t *)f;
    p[IP6F_NXT] = nxt;
    p[IP6F_RSV] = 0;
    put_be16(p, IP6F_OFFLG, (uint16_t)((offset & IP6F_OFF_MASK) | (more ? IP6F_MORE : 0)));
    put_be32(p, IP6F_IDENT, ident);
}

/* Routing header: next header, length, type, segments left, then type-specific data. */
#define IP6R_TYPE     2
#define IP6R_SEGLEFT  3
#define IP6R_HEAD_LEN 4
#define IP6R0_ADDRS   8 /* type 0: 4 reserved bytes, then the addresses */
#define IP6R_TYPE0    0

/* The length in bytes that a header's own fields give it (the fragment header: 8). */
static inline uint32_t ip6e_hdrlen(uint8_t type, const uint8_t head[2])
{
    if (type == IP6_NXT_FRAGMENT)
        return IP6F_LEN;
    if (type == IP6_NXT_AH)
        return ((uint32_t)head[IP6E_LEN] + 2) * 4;
    return ((uint32_t)head[IP6E_LEN] + 1) * 8;
}

/* Is this next-header value an extension header the chain walker steps over. */
static inline int ip6_nxt_is_ext(uint8_t nxt)
{
    return nxt == IP6_NXT_HOPOPTS || nxt == IP6_NXT_ROUTING || nxt == IP6_NXT_FRAGMENT ||
           nxt == IP6_NXT_DSTOPTS || nxt == IP6_NXT_AH;
}

/*
 * Walking the chain of extension headers. The packet is read through rd (len bytes at off into
 * buf; 0 when the packet holds them), so a walk works alike over a flat buffer and over
 * buffers chained in any shape. A walk starts from the fixed header (ip6_ext_walk_start) and
 * each step reports one extension header; it ends at the first value that is no extension
 * header (w->nxt and w->off then name what follows the last header: the upper layer), at a
 * fragment header that is not the first fragment (the rest is not a header chain), or with -1
 * when a header runs past the packet or more than `max` headers were stepped over (max 0: no
 * bound but the packet's length, since every step advances).
 */
typedef int (*ip6_read_fn)(const void *pkt, uint32_t off, void *buf, uint32_t len);

struct ip6_chain_walk {
    uint32_t off;     /* where the next header starts */
    uint8_t nxt;      /* its type */
    uint32_t prev_off; /* offset of the byte that names it (6: the fixed header's field) */
    uint32_t pktlen;  /* bytes of the packet */
    unsigned steps;   /* extension headers stepped over */
};

struct ip6_ext {
    uint8_t type;        /* this header's type */
    uint8_t nxt;         /* the type of what follows */
    uint32_t off;        /* where it starts */
    uint32_t len;        /* its length */
    uint8_t head[4];     /* its first four bytes (routing: type and segments left) */
    uint16_t frag_offlg; /* a fragment header's offset field as on the wire, else 0 */
};

static inline void ip6_ext_walk_start(struct ip6_chain_walk *w, uint8_t first_nxt, uint32_t pktlen)
{
    w->off = IP6_HDR_LEN;
    w->nxt = first_nxt;
    w->prev_off = IP6H_NXT;
    w->pktlen = pktlen;
    w->steps = 0;
}

/* Starts at any header (off, type) of the chain. */
static inline void ip6_ext_walk_at(struct ip6_chain_walk *w, uint32_t off, uint8_t type, uint32_t pktlen)
{
    ip6_ext_walk_start(w, type, pktlen);
    w->off = off;
    w->prev_off = 0;
}

/* 1 with the header in *e and the walk past it; 0 at the end of the chain; -1 malformed. */
static inline int ip6_ext_next(const void *pkt, ip6_read_fn rd, struct ip6_chain_walk *w, struct ip6_ext *e,
                               unsigned max)
{
    if (!ip6_nxt_is_ext(w->nxt))
        return 0;
    if (max != 0 && w->steps >= max)
        return -1;
    uint8_t head[8];
    uint32_t need = w->nxt == IP6_NXT_FRAGMENT ? IP6F_LEN : 2;
    if (w->off > w->pktlen || w->pktlen - w->off < need || rd(pkt, w->off, head, need) != 0)
        return -1;
    if (w->nxt == IP6_NXT_FRAGMENT && (get_be16(head, IP6F_OFFLG) & IP6F_OFF_MASK) != 0)
        return 0;
    uint32_t len = ip6e_hdrlen(w->nxt, head);
    if (w->pktlen - w->off < len)
        return -1;
    e->type = w->nxt;
    e->nxt = head[IP6E_NXT];
    e->off = w->off;
    e->len = len;
    memset(e->head, 0, sizeof e->head);
    e->frag_offlg = 0;
    if (w->nxt == IP6_NXT_FRAGMENT) {
        memcpy(e->head, head, 4);
        e->frag_offlg = get_be16(head, IP6F_OFFLG);
    } else if (len >= 4 && rd(pkt, w->off, e->head, 4) != 0) {
        return -1;
    } else if (len < 4) {
        memcpy(e->head, head, 2);
    }
    w->prev_off = w->off + IP6E_NXT;
    w->off += len;
    w->nxt = head[IP6E_NXT];
    w->steps++;
    return 1;
}

/* A packet held in one flat buffer, for ip6_ext_next. */
struct ip6_flat {
    const uint8_t *p;
    size_t len;
};
static inline int ip6_read_flat(const void *pkt, uint32_t off, void *buf, uint32_t len)
{
    const struct ip6_flat *f = (const struct ip6_flat *)pkt;
    if (off > f->len || f->len - off < len)
        return -1;
    memcpy(buf, f->p + off, len);
    return 0;
}

/* ---- Options of hop-by-hop and destination-options headers (type, length, data). */

#define IP6OPT_PAD1     0x00
#define IP6OPT_PADN     0x01
#define IP6OPT_JUMBO    0xc2 /* data: the 32-bit payload length */
#define IP6OPT_RTALERT  0x05 /* data: a 16-bit value */
#define IP6OPT_JUMBO_LEN   4
#define IP6OPT_RTALERT_LEN 2
/* What a node that does not know the option does, from the top two bits of its type. */
#define IP6OPT_TYPE(t)      ((t) & 0xc0)
#define IP6OPT_TYPE_SKIP    0x00
#define IP6OPT_TYPE_DISCARD 0x40
#define IP6OPT_TYPE_FORCEICMP 0x80
#define IP6OPT_TYPE_ICMP    0xc0
/* The option may change on the way (third bit). */
#define IP6OPT_MUTABLE      0x20

struct ip6_opt {
    uint8_t type;
    uint8_t len;         /* the length byte: data bytes after type and length */
    uint32_t pos;        /* offset of the type byte in the option block */
    uint32_t left;       /* bytes of the block from the type byte on */
    const uint8_t *data; /* the data (len bytes when left >= len + 2) */
};

/*
 * 1 with the next option in *o (Pad1 is stepped over, every other type is reported, PadN
 * included); 0 at the end of the block; -1 when an option's type and length bytes do not both
 * fit (the readers count that as too small). The walk moves past the option's stated length,
 * so an option that claims more than is left ends the walk after it is reported: the reader
 * decides from o->left whether its data was there.
 */
static inline int ip6_opt_next(const uint8_t *opts, size_t optlen, size_t *pos, struct ip6_opt *o)
{
    size_t i = *pos;
    while (i < optlen && opts[i] == IP6OPT_PAD1)
        i++;
    if (i >= optlen) {
        *pos = optlen;
        return 0;
    }
    if (optlen - i < 2) {
        *pos = optlen;
        return -1;
    }
    o->type = opts[i];
    o->len = opts[i + 1];
    o->pos = (uint32_t)i;
    o->left = (uint32_t)(optlen - i);
    o->data = opts + i + 2;
    *pos = i + 2 + o->len;
    return 1;
}
static inline int ip6_opt_fits(const struct ip6_opt *o)
{
    return (uint32_t)o->len + 2 <= o->left;
}

/* ---- Address classes (RFC 4291) and zones (RFC 4007). */

#define IP6_ADDR_LEN 16

static inline int ip6_addr_is_multicast(const uint8_t a[16])
{
    return a[0] == 0xff;
}
/* ::ffff:a.b.c.d, an IPv4 address in IPv6 form. */
static inline int ip6_addr_is_v4mapped(const uint8_t a[16])
{
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0)
            return 0;
    return a[10] == 0xff && a[11] == 0xff;
}
static inline int ip6_addr_is_unspecified(const uint8_t a[16])
{
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0)
            return 0;
    return 1;
}
static inline int ip6_addr_is_loopback(const uint8_t a[16])
{
    for (int i = 0; i < 15; ++i)
        if (a[i] != 0)
            return 0;
    return a[15] == 1;
}
/* ::a.b.c.d, the old IPv4-compatible form (::/96 other than :: and ::1). */
static inline int ip6_addr_is_v4compat(const uint8_t a[16])
{
    for (int i = 0; i < 12; ++i)
        if (a[i] != 0)
            return 0;
    return !(a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1);
}
static inline int ip6_addr_is_linklocal(const uint8_t a[16])
{
    return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}
static inline int ip6_addr_is_sitelocal(const uint8_t a[16])
{
    return a[0] == 0xfe && (a[1] & 0xc0) == 0xc0;
}
/* The scope nibble of a multicast address. */
static inline unsigned ip6_mc_scope(const uint8_t a[16])
{
    return a[1] & 0x0f;
}
#define IP6_MC_SCOPE_INTFACELOCAL 1
#define IP6_MC_SCOPE_LINKLOCAL    2
static inline int ip6_addr_is_mc_linklocal(const uint8_t a[16])
{
    return ip6_addr_is_multicast(a) && ip6_mc_scope(a) == IP6_MC_SCOPE_LINKLOCAL;
}
static inline int ip6_addr_is_mc_intfacelocal(const uint8_t a[16])
{
    return ip6_addr_is_multicast(a) && ip6_mc_scope(a) == IP6_MC_SCOPE_INTFACELOCAL;
}
/*
 * The addresses whose zone the stack keeps in their second 16-bit word while they are inside
 * it: link-local unicast (fe80::/10) and interface-local or link-local multicast. That word is
 * zero on the wire and left out of checksums.
 */
static inline int ip6_addr_embeds_zone(const uint8_t a[16])
{
    return ip6_addr_is_linklocal(a) || ip6_addr_is_mc_intfacelocal(a) || ip6_addr_is_mc_linklocal(a);
}
static inline uint16_t ip6_addr_zone_word(const uint8_t a[16])
{
    return get_be16(a, 2);
}
/* The solicited-node group of an address: ff02::1:ffXX:XXXX (its last 24 bits). */
static inline void ip6_solicited_node(uint8_t out[16], const uint8_t a[16])
{
    static const uint8_t head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    memcpy(out, head, sizeof head);
    memcpy(out + 13, a + 13, 3);
}
static inline int ip6_addr_is_solicited_node(const uint8_t a[16])
{
    static const uint8_t head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    return a[0] == 0xff && a[1] == 0x02 && memcmp(a + 4, head + 4, 9) == 0;
}
/* ff02::1, all nodes on the link. */
static inline int ip6_addr_is_allnodes_ll(const uint8_t a[16])
{
    static const uint8_t g[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    return a[0] == g[0] && a[1] == g[1] && memcmp(a + 4, g + 4, 12) == 0;
}

#ifdef __cplusplus
}
#endif

#endif

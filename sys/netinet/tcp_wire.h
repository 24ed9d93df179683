/*
 * The TCP header and its options as they stand on the wire (RFC 9293, 7323, 2018, 3168):
 * named offsets, the flag bits, the option kinds and layouts, a decoded host-order form of the
 * fixed header, an option walker and a parser that summarises an option block, and writers for
 * the options this stack sends. Nothing here knows the stack's records, so it can be tested on
 * byte fixtures and fuzzed alone; plain C, so drivers and C modules can use it too.
 */
#ifndef SYS_NETINET_TCP_WIRE_H
#define SYS_NETINET_TCP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed header: 20 bytes, then up to 40 bytes of options. */
#define TCPH_SPORT  0     /* u16 source port */
#define TCPH_DPORT  2     /* u16 destination port */
#define TCPH_SEQ    4     /* u32 sequence number */
#define TCPH_ACK    8     /* u32 acknowledgement number */
#define TCPH_OFF    12    /* u8: data offset in 32-bit words (high nibble), reserved (low) */
#define TCPH_FLAGS  13    /* u8 */
#define TCPH_WIN    14    /* u16 window */
#define TCPH_SUM    16    /* u16 checksum */
#define TCPH_URP    18    /* u16 urgent pointer */
#define TCP_HDR_LEN    20
#define TCP_HDR_MAXLEN 60
#define TCP_MAXOLEN    (TCP_HDR_MAXLEN - TCP_HDR_LEN)

/* Flag bits. */
#define TH_FIN  0x01
#define TH_SYN  0x02
#define TH_RST  0x04
#define TH_PUSH 0x08
#define TH_ACK  0x10
#define TH_URG  0x20
#define TH_ECE  0x40
#define TH_CWR  0x80

/* Option kinds and their lengths. */
#define TCPOPT_EOL             0
#define TCPOPT_NOP             1
#define TCPOPT_MAXSEG          2
#define TCPOLEN_MAXSEG         4
#define TCPOPT_WINDOW          3
#define TCPOLEN_WINDOW         3
#define TCPOPT_SACK_PERMITTED  4
#define TCPOLEN_SACK_PERMITTED 2
#define TCPOPT_SACK            5
#define TCPOLEN_SACK_BLOCK     8   /* one block: left and right edge */
#define TCPOPT_TIMESTAMP       8
#define TCPOLEN_TIMESTAMP      10
/* The usual timestamp block: two no-operations ahead of the option. */
#define TCPOLEN_TSTAMP_APPA    12
/* The largest window shift (RFC 7323). */
#define TCP_MAX_WINSHIFT       14
/* The largest unscaled window. */
#define TCP_MAXWIN             65535

/* Field access on a header in a buffer (at least TCP_HDR_LEN bytes). */
static inline uint16_t tcph_sport(const void *t) { return get_be16(t, TCPH_SPORT); }
static inline uint16_t tcph_dport(const void *t) { return get_be16(t, TCPH_DPORT); }
static inline uint32_t tcph_seq(const void *t) { return get_be32(t, TCPH_SEQ); }
static inline uint32_t tcph_ack(const void *t) { return get_be32(t, TCPH_ACK); }
/* Header length in bytes. */
static inline unsigned tcph_hlen(const void *t) { return (unsigned)(((const uint8_t *)t)[TCPH_OFF] >> 4) << 2; }
static inline uint8_t  tcph_flags(const void *t) { return ((const uint8_t *)t)[TCPH_FLAGS]; }
static inline uint16_t tcph_win(const void *t) { return get_be16(t, TCPH_WIN); }
static inline uint16_t tcph_sum(const void *t) { return get_be16(t, TCPH_SUM); }
static inline uint16_t tcph_urp(const void *t) { return get_be16(t, TCPH_URP); }

static inline void tcph_set_sport(void *t, uint16_t v) { put_be16(t, TCPH_SPORT, v); }
static inline void tcph_set_dport(void *t, uint16_t v) { put_be16(t, TCPH_DPORT, v); }
static inline void tcph_set_seq(void *t, uint32_t v) { put_be32(t, TCPH_SEQ, v); }
static inline void tcph_set_ack(void *t, uint32_t v) { put_be32(t, TCPH_ACK, v); }
/* The data offset from a header length in bytes (a multiple of 4); the reserved nibble cleared. */
static inline void tcph_set_hlen(void *t, unsigned hlen) { ((uint8_t *)t)[TCPH_OFF] = (uint8_t)((hlen >> 2) << 4); }
static inline void tcph_set_flags(void *t, uint8_t v) { ((uint8_t *)t)[TCPH_FLAGS] = v; }
static inline void tcph_set_win(void *t, uint16_t v) { put_be16(t, TCPH_WIN, v); }
static inline void tcph_set_sum(void *t, uint16_t v) { put_be16(t, TCPH_SUM, v); }
static inline void tcph_set_urp(void *t, uint16_t v) { put_be16(t, TCPH_URP, v); }
/* The checksum as the Internet checksum returns it (already in network order). */
static inline void tcph_set_sum_raw(void *t, uint16_t raw) { memcpy((uint8_t *)t + TCPH_SUM, &raw, sizeof raw); }
static inline uint16_t tcph_sum_raw(const void *t)
{
    uint16_t raw;
    memcpy(&raw, (const uint8_t *)t + TCPH_SUM, sizeof raw);
    return raw;
}
/* The ports as they stand in memory (network order, as socket addresses keep them). */
static inline uint16_t tcph_sport_raw(const void *t)
{
    uint16_t raw;
    memcpy(&raw, (const uint8_t *)t + TCPH_SPORT, sizeof raw);
    return raw;
}
static inline uint16_t tcph_dport_raw(const void *t)
{
    uint16_t raw;
    memcpy(&raw, (const uint8_t *)t + TCPH_DPORT, sizeof raw);
    return raw;
}
static inline void tcph_set_sport_raw(void *t, uint16_t raw)
{
    memcpy((uint8_t *)t + TCPH_SPORT, &raw, sizeof raw);
}
static inline void tcph_set_dport_raw(void *t, uint16_t raw)
{
    memcpy((uint8_t *)t + TCPH_DPORT, &raw, sizeof raw);
}
/* Clears the reserved nibble, keeping the data offset. */
static inline void tcph_clear_reserved(void *t)
{
    ((uint8_t *)t)[TCPH_OFF] &= 0xf0;
}

/* The fixed header as a record overlaid on a packet: byte fields, alignment 1. */
struct tcp_wire_hdr {
    uint8_t th_sport[2];
    uint8_t th_dport[2];
    uint8_t th_seq[4];
    uint8_t th_ack[4];
    uint8_t th_offx2;
    uint8_t th_flags;
    uint8_t th_win[2];
    uint8_t th_sum[2];
    uint8_t th_urp[2];
};

/* The fixed header in host order. Ports are host order too. */
struct tcphdr {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    uint8_t  th_off;     /* header length in bytes (4 x the data-offset field) */
    uint8_t  th_x2;      /* the reserved nibble */
    uint8_t  th_flags;
    uint16_t th_win;     /* as sent: not scaled */
    uint16_t th_sum;
    uint16_t th_urp;
};

static inline void tcp_hdr_decode(const uint8_t *p, struct tcphdr *th)
{
    th->th_sport = tcph_sport(p);
    th->th_dport = tcph_dport(p);
    th->th_seq = tcph_seq(p);
    th->th_ack = tcph_ack(p);
    th->th_off = (uint8_t)tcph_hlen(p);
    th->th_x2 = (uint8_t)(p[TCPH_OFF] & 0x0f);
    th->th_flags = tcph_flags(p);
    th->th_win = tcph_win(p);
    th->th_sum = tcph_sum(p);
    th->th_urp = tcph_urp(p);
}

static inline void tcp_hdr_encode(const struct tcphdr *th, uint8_t *p)
{
    tcph_set_sport(p, th->th_sport);
    tcph_set_dport(p, th->th_dport);
    tcph_set_seq(p, th->th_seq);
    tcph_set_ack(p, th->th_ack);
    p[TCPH_OFF] = (uint8_t)(((th->th_off / 4u) << 4) | (th->th_x2 & 0x0f));
    tcph_set_flags(p, th->th_flags);
    tcph_set_win(p, th->th_win);
    tcph_set_sum(p, th->th_sum);
    tcph_set_urp(p, th->th_urp);
}

/*
 * Walking an option block. An end-of-options stops the walk; a no-operation is one byte and is
 * stepped over; every other kind needs a length byte between 2 and the bytes left, else the
 * walk stops there (a malformed block is never read past its end).
 */
struct tcp_opt {
    uint8_t kind;
    uint8_t len;             /* the whole option, kind and length bytes included */
    const uint8_t *data;     /* len - 2 bytes of value */
};

/* The values of the options of a known kind and length (the walker gives their data). */
static inline uint16_t tcp_opt_mss(const struct tcp_opt *o)
{
    return get_be16(o->data, 0);
}
static inline uint8_t tcp_opt_wscale(const struct tcp_opt *o)
{
    return o->data[0];
}
static inline uint32_t tcp_opt_ts_val(const struct tcp_opt *o)
{
    return get_be32(o->data, 0);
}
static inline uint32_t tcp_opt_ts_ecr(const struct tcp_opt *o)
{
    return get_be32(o->data, 4);
}
/* The i-th block (left and right edge) of a SACK option given from its kind byte on. */
static inline void tcp_sack_block(const uint8_t *opt, unsigned i, uint32_t *left, uint32_t *right)
{
    *left = get_be32(opt, 2 + TCPOLEN_SACK_BLOCK * (size_t)i);
    *right = get_be32(opt, 6 + TCPOLEN_SACK_BLOCK * (size_t)i);
}

/* 1 with the next option in *o and *pos moved past it; 0 at the end of the walk. */
static inline int tcp_opt_next(const uint8_t *opts, size_t optlen, size_t *pos, struct tcp_opt *o)
{
    size_t i = *pos;
    while (i < optlen) {
        uint8_t kind = opts[i];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (optlen - i < 2)
            break;
        uint8_t len = opts[i + 1];
        if (len < 2 || len > optlen - i)
            break;
        o->kind = kind;
        o->len = len;
        o->data = opts + i + 2;
        *pos = i + len;
        return 1;
    }
    *pos = optlen;
    return 0;
}

/* What an option block holds: the first option of each kind with its proper length. */
#define TCPOF_MSS       0x01
#define TCPOF_WSCALE    0x02
#define TCPOF_SACKPERM  0x04
#define TCPOF_TS        0x08
#define TCPOF_SACK      0x10

struct tcp_opts {
    uint32_t present;        /* TCPOF_* */
    uint16_t mss;
    uint8_t  wscale;         /* as received (may exceed TCP_MAX_WINSHIFT) */
    uint32_t ts_val;
    uint32_t ts_ecr;
    uint16_t sack_off;       /* the first SACK option: its offset in the block and its length */
    uint8_t  sack_len;
};

/* Parses an option block into *out; returns how many options the walk saw. */
static inline int tcp_opts_parse(const uint8_t *opts, size_t optlen, struct tcp_opts *out)
{
    memset(out, 0, sizeof *out);
    size_t pos = 0;
    struct tcp_opt o;
    int n = 0;
    while (tcp_opt_next(opts, optlen, &pos, &o)) {
        n++;
        switch (o.kind) {
        case TCPOPT_MAXSEG:
            if (o.len == TCPOLEN_MAXSEG && !(out->present & TCPOF_MSS)) {
                out->present |= TCPOF_MSS;
                out->mss = tcp_opt_mss(&o);
            }
            break;
        case TCPOPT_WINDOW:
            if (o.len == TCPOLEN_WINDOW && !(out->present & TCPOF_WSCALE)) {
                out->present |= TCPOF_WSCALE;
                out->wscale = tcp_opt_wscale(&o);
            }
            break;
        case TCPOPT_SACK_PERMITTED:
            if (o.len == TCPOLEN_SACK_PERMITTED)
                out->present |= TCPOF_SACKPERM;
            break;
        case TCPOPT_TIMESTAMP:
            if (o.len == TCPOLEN_TIMESTAMP && !(out->present & TCPOF_TS)) {
                out->present |= TCPOF_TS;
                out->ts_val = tcp_opt_ts_val(&o);
                out->ts_ecr = tcp_opt_ts_ecr(&o);
            }
            break;
        case TCPOPT_SACK:
            if (!(out->present & TCPOF_SACK)) {
                out->present |= TCPOF_SACK;
                out->sack_off = (uint16_t)(o.data - 2 - opts);
                out->sack_len = o.len;
            }
            break;
        default:
            break;
        }
    }
    return n;
}

/*
 * The common case of a segment after the handshake: exactly the 12-byte block NOP, NOP,
 * timestamp (or longer with an end-of-options right behind it). 1 with the two values.
 */
static inline int tcp_opts_ts_fast(const uint8_t *opts, size_t optlen, uint32_t *val, uint32_t *ecr)
{
    if (optlen < TCPOLEN_TSTAMP_APPA)
        return 0;
    if (optlen > TCPOLEN_TSTAMP_APPA && opts[TCPOLEN_TSTAMP_APPA] != TCPOPT_EOL)
        return 0;
    if (opts[0] != TCPOPT_NOP || opts[1] != TCPOPT_NOP || opts[2] != TCPOPT_TIMESTAMP ||
        opts[3] != TCPOLEN_TIMESTAMP)
        return 0;
    *val = get_be32(opts, 4);
    *ecr = get_be32(opts, 8);
    return 1;
}

/* Option writers: each writes its bytes at p and returns how many. */
static inline size_t tcp_put_mss(uint8_t *p, uint16_t mss)
{
    p[0] = TCPOPT_MAXSEG;
    p[1] = TCPOLEN_MAXSEG;
    put_be16(p, 2, mss);
    return 4;
}

/* NOP, then the window-scale option: 4 bytes. */
static inline size_t tcp_put_wscale(uint8_t *p, uint8_t shift)
{
    p[0] = TCPOPT_NOP;
    p[1] = TCPOPT_WINDOW;
    p[2] = TCPOLEN_WINDOW;
    p[3] = shift;
    return 4;
}

/* SACK permitted, then two NOPs: 4 bytes. */
static inline size_t tcp_put_sackperm(uint8_t *p)
{
    p[0] = TCPOPT_SACK_PERMITTED;
    p[1] = TCPOLEN_SACK_PERMITTED;
    p[2] = TCPOPT_NOP;
    p[3] = TCPOPT_NOP;
    return 4;
}

/* NOP, NOP, timestamp: 12 bytes. */
static inline size_t tcp_put_timestamp(uint8_t *p, uint32_t val, uint32_t ecr)
{
    p[0] = TCPOPT_NOP;
    p[1] = TCPOPT_NOP;
    p[2] = TCPOPT_TIMESTAMP;
    p[3] = TCPOLEN_TIMESTAMP;
    put_be32(p, 4, val);
    put_be32(p, 8, ecr);
    return TCPOLEN_TSTAMP_APPA;
}

/* NOP, NOP, SACK with n blocks (left, right pairs): 8 x n + 4 bytes. */
static inline size_t tcp_put_sack(uint8_t *p, const uint32_t (*blocks)[2], unsigned n)
{
    p[0] = TCPOPT_NOP;
    p[1] = TCPOPT_NOP;
    p[2] = TCPOPT_SACK;
    p[3] = (uint8_t)(TCPOLEN_SACK_BLOCK * n + 2);
    for (unsigned i = 0; i < n; i++) {
        put_be32(p, 4 + 8 * i, blocks[i][0]);
        put_be32(p, 8 + 8 * i, blocks[i][1]);
    }
    return 8u * n + 4u;
}

#ifdef __cplusplus
}  /* extern "C" */
static_assert(TCPH_URP + 2 == TCP_HDR_LEN, "the fixed header is 20 bytes");
static_assert(sizeof(struct tcp_wire_hdr) == TCP_HDR_LEN && alignof(struct tcp_wire_hdr) == 1, "byte fields");
static_assert(offsetof(struct tcp_wire_hdr, th_seq) == TCPH_SEQ && offsetof(struct tcp_wire_hdr, th_ack) == TCPH_ACK &&
                  offsetof(struct tcp_wire_hdr, th_offx2) == TCPH_OFF && offsetof(struct tcp_wire_hdr, th_flags) == TCPH_FLAGS &&
                  offsetof(struct tcp_wire_hdr, th_win) == TCPH_WIN && offsetof(struct tcp_wire_hdr, th_sum) == TCPH_SUM &&
                  offsetof(struct tcp_wire_hdr, th_urp) == TCPH_URP,
              "record fields at the named offsets");
static_assert(TCP_HDR_MAXLEN == 60, "a 4-bit data offset reaches 60 bytes");
static_assert(4 + 4 + 12 + 4 <= TCP_MAXOLEN, "the SYN's options fit");
static_assert(12 + 4 + 3 * TCPOLEN_SACK_BLOCK <= TCP_MAXOLEN, "timestamps and three SACK blocks fit");
#endif

#endif

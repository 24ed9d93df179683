/*
 * TCP sequence numbers: unsigned 32-bit values compared modulo 2^32, a before b when the signed
 * difference a - b is negative. Timestamps compare the same way.
 */
#ifndef SYS_NETINET_TCP_SEQ_H
#define SYS_NETINET_TCP_SEQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t tcp_seq;

static inline int seq_lt(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) < 0; }
static inline int seq_leq(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) <= 0; }
static inline int seq_gt(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) > 0; }
static inline int seq_geq(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) >= 0; }
static inline tcp_seq seq_min(tcp_seq a, tcp_seq b) { return seq_lt(a, b) ? a : b; }
static inline tcp_seq seq_max(tcp_seq a, tcp_seq b) { return seq_gt(a, b) ? a : b; }

#define SEQ_LT(a, b)  seq_lt((a), (b))
#define SEQ_LEQ(a, b) seq_leq((a), (b))
#define SEQ_GT(a, b)  seq_gt((a), (b))
#define SEQ_GEQ(a, b) seq_geq((a), (b))
#define SEQ_MIN(a, b) seq_min((a), (b))
#define SEQ_MAX(a, b) seq_max((a), (b))

/* Timestamps: a older than b. */
#define TSTMP_LT(a, b)  seq_lt((a), (b))
#define TSTMP_GEQ(a, b) seq_geq((a), (b))

#ifdef __cplusplus
}
#endif

#endif

/*
 * The filter machine of capture descriptors: the interpreter of classic filter programs over a
 * contiguous buffer or an mbuf chain, the validator every program passes before a descriptor
 * takes it, and big-endian reads from mbuf chains.
 *
 * The interpreter allocates nothing and keeps its scratch words on its stack; it reads chains in
 * place. It runs in whatever thread captures, on programs the validator accepted.
 */
#ifndef SYS_NETIF_BPF_FILTER_H
#define SYS_NETIF_BPF_FILTER_H

#include <stdint.h>

#include "sys/netif/bpf_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/*
 * Runs the program over a packet of `wirelen` bytes on the wire: the snapshot length to keep,
 * 0 to reject. buflen > 0: `pkt` is a contiguous buffer of that many bytes; buflen == 0: `pkt`
 * is an mbuf chain (struct mbuf *). A null program accepts everything (0xffffffff).
 */
uint32_t bpf_filter(const struct bpf_insn *pc, const uint8_t *pkt, uint32_t wirelen, uint32_t buflen);

/* 1 when the program of `len` instructions may be run, 0 when not. */
int bpf_validate(const struct bpf_insn *f, int len);

/*
 * Big-endian word and half-word at byte offset k of the chain; on a read past the chain's end
 * they return 0 and set *err to 1 (else 0).
 */
uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err);
uint16_t m_xhalf(const struct mbuf *m, uint32_t k, int *err);

#ifdef __cplusplus
}
#endif

#endif

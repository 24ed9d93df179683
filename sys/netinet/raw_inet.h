/*
 * What raw sockets of IPv4 and IPv6 share: the walk that offers a received packet to every
 * raw block of a family that takes it, and the rule by which a block's ends admit a packet.
 * Each family keeps its own records, entry points and tables (rip_input over rawcbtable,
 * rip6_input over raw6cbtable) and decides what else a block must agree to (its protocol, a
 * checksum). Stack context only.
 */
#ifndef SYS_NETINET_RAW_INET_H
#define SYS_NETINET_RAW_INET_H

#include "sys/netinet/in_family.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct inpcb_hdr;
struct inpcbtable;

/* How a delivery walk ended. */
enum raw_outcome {
    RAW_NOBODY,    /* no block took the packet: it is still the caller's */
    RAW_DELIVERED, /* the last taker has the packet itself */
    RAW_REFUSED,   /* the last taker's policy refused the packet itself, which is freed */
};

/* A family's part of a walk: whether a block takes the packet, and the delivery of a packet (a
   copy, or the packet itself for the last taker) to a block, false when the block's policy
   refused it (the delivery frees it then). */
struct raw_walk {
    int family;
    int (*takes)(struct inpcb_hdr *pcb, void *arg);
    int (*deliver)(struct inpcb_hdr *pcb, struct mbuf *m, void *arg);
    void *arg;
};

/* Offers m to the blocks of w->family in t, in the table's order: each taker but the last gets
   a copy (none when no copy can be made), the last the packet itself. */
enum raw_outcome raw_deliver_all(struct inpcbtable *t, const struct raw_walk *w, struct mbuf *m);

/* Whether a raw block's ends admit a packet's (e as received: src the peer): a specified local
   address must be the packet's destination, a specified foreign address its source. */
int raw_ends_take(const struct inpcb_hdr *pcb, const struct inet_ends *e);

#ifdef __cplusplus
}
#endif

#endif

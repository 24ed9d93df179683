/*
 * The packet classifier of the disciplines: filter tables that map a packet's flow to a class
 * token, the extraction of a packet's flow, and the DS field of IPv4 and IPv6 headers.
 *
 * A table is read by whatever thread enqueues (before it takes the send-queue lock) and
 * changed in the stack context. Changes exclude each other with the table's lock; a classifier
 * walks without it (the links are read and written whole and in order), and a change frees the
 * filters it unlinked only once no walk that may still stand on them is left, so a filter is
 * never freed while a classifier walks past it.
 */
#ifndef SYS_ALTQ_ALTQ_CLASSIFY_H
#define SYS_ALTQ_ALTQ_CLASSIFY_H

#include <stdint.h>

#include "sys/altq/altq_wire.h"
#include "sys/kern/exclusion.h"
#include "sys/netif/ifq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

#define ACC_FILTER_TABLESIZE 257 /* 256 hashed buckets and the wildcard bucket */
#define ACC_WILDCARD_INDEX   256

struct acc_filter {
    struct acc_filter *f_next;
    struct acc_filter **f_prevp;
    struct acc_filter *f_unlinked_next; /* unlinked filters waiting for walks to end */
    void *f_class; /* the class token the discipline gave */
    uint32_t f_handle;
    uint32_t f_fbmask;
    union altq_filter f_filter;
};

struct acc_table {
    uint32_t acc_fbmask; /* the field bits of every filter ever added */
    struct acc_filter *acc_filters[ACC_FILTER_TABLESIZE];
    ex_lock_t acc_lock;
};

/* A new table (zeroed storage is not yet one: its lock needs this). */
void acc_table_init(struct acc_table *t);
void acc_table_fini(struct acc_table *t);

/* 0, EINVAL (family neither 2 nor 24) or ENOMEM; the handle out. */
int acc_add_filter(struct acc_table *t, const union altq_filter *filter, void *cls, uint32_t *phandle);
/* 0 or EINVAL (no such handle). */
int acc_delete_filter(struct acc_table *t, uint32_t handle);
/* Every filter of the class, or every filter with `all` (the field-bit union is reset then). */
int acc_discard_filters(struct acc_table *t, void *cls, int all);
/* The class token of the first matching filter, or null. Any thread. */
void *acc_classify(void *clfier, struct mbuf *m, int af);
/* The number of filters in the table (tests, statistics). */
int acc_filter_count(struct acc_table *t);

/* 1 with the flow filled in (IPv4 or IPv6), else 0 (family 0). */
int altq_extractflow(struct mbuf *m, int af, struct flowinfo *flow, uint32_t filt_bmask);

/* The DS byte of the header the attributes name, or 0. */
uint8_t read_dsfield(struct mbuf *m, struct altq_pktattr *pa);
/* Replaces the DS field (the two low bits stay), the IPv4 header checksum updated. */
void write_dsfield(struct mbuf *m, struct altq_pktattr *pa, uint8_t dsfield);
/* Whether len bytes at hdr lie inside one buffer of the packet. */
int altq_hdr_in_packet(struct mbuf *m, const char *hdr, int len);
/* RFC 1624: the checksum of a header whose 16-bit word old became new. */
uint16_t altq_cksum_adjust(uint16_t cksum, uint16_t oldw, uint16_t neww);

/* The classifier's hash of a 32-bit value read as a host word. */
static inline int acc_hash32(uint32_t v)
{
    uint32_t x = v + (v >> 16);
    return (int)((x + (x >> 8)) & 0xff);
}

/* Forget the fragment cache (tests). */
void altq_fragcache_reset(void);

#ifdef __cplusplus
}
#endif

#endif

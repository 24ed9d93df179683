/*
 * The bound on neighbour entries that a link's senders can make a cache hold by asking: an
 * entry made on a sender's word alone (an ARP request, a neighbour solicitation or
 * advertisement for us) counts as learned until the host uses it or the neighbour confirms
 * it. At the bound no more are made, so a flood of made-up senders neither fills memory nor
 * pushes out the neighbours in use; the refusals are counted. ARP and neighbour discovery
 * each keep one record of their own variables (their sysctl names stay theirs).
 * Stack context only.
 */
#ifndef SYS_ROUTE_RT_LEARNED_H
#define SYS_ROUTE_RT_LEARNED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sysctllog;

struct rt_learned {
    int *learned;      /* entries counted as learned now */
    int *max;          /* the bound (0: input makes none) */
    uint64_t *refused; /* entries not made because the bound was reached */
};

/* 1 when input may make one more learned entry; 0 at the bound (counted as refused). */
int rt_learned_admit(const struct rt_learned *b);
/* The entry (its flag) counts as learned, or no longer: each is idempotent. */
void rt_learned_take(const struct rt_learned *b, int *flag);
void rt_learned_release(const struct rt_learned *b, int *flag);

/* The three nodes under an existing parent (family pf, node parent): <prefix>maxlearned
   (read-write, not below 0), <prefix>learned and <prefix>refused (read-only); what names the
   entries in their descriptions ("ARP entries", "Neighbour entries"). */
void rt_learned_sysctl_setup(struct sysctllog **log, const struct rt_learned *b, int pf, int parent, const char *prefix,
                             const char *what);

#ifdef __cplusplus
}
#endif

#endif

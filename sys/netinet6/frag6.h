// IPv6 fragment reassembly: the queues held and the fragments stored in them, for the
// statistics and the tests; the entry points are declared with IPv6 input's (ip6_var.h).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Reassembly queues held, and fragments stored in them. */
extern int frag6_nfragpackets;
extern int frag6_nfrags;

/* Slow-timer runs a queue waits for its missing fragments (about 60 seconds). */
#define IP6_FRAGTTL 120

#ifdef __cplusplus
}
#endif

/*
 * The multicast listener protocol's entries for ICMPv6: its set-up and the input of queries
 * and reports (already checked to hold the whole message). The calls of the membership code
 * are in in6_var.h. Stack context.
 */
#ifndef SYS_NETINET6_MLD6_VAR_H
#define SYS_NETINET6_MLD6_VAR_H

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

void mld_init(void);
/* Consumes the packet; off: where the message starts. */
void mld_input(struct mbuf *m, int off);

#ifdef __cplusplus
}
#endif

#endif

/*
 * What control blocks, UDP and raw IPv4 sockets need of IPsec until it is built: the
 * per-socket policy state, the inbound policy check and the statistics block. Every definition is weak: the IPsec subsystem's own replaces it. Each
 * is called only while `zyxvyo_ipsec_enabled` is set.
 */
#ifndef SYS_STANDIN_IPSEC_PCB_H
#define SYS_STANDIN_IPSEC_PCB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct pcbpolicy;
struct inpcb;
struct mbuf;

int  ipsec_init_policy(struct socket *so, struct pcbpolicy **policyp);
void ipsec4_delete_pcbpolicy(struct inpcb *inp);
void ipsec_pcbconn(struct pcbpolicy *pcbsp);
void ipsec_pcbdisconn(struct pcbpolicy *pcbsp);
/* Nonzero when the inbound policy rejects the packet for the block (or by address without
   one); it has then counted one inbound policy violation. */
int  ipsec4_in_reject(struct mbuf *m, struct inpcb *inp);
struct in6pcb;
int  ipsec6_in_reject(struct mbuf *m, struct in6pcb *in6p);

/* The IPsec statistics block; its first counter counts inbound policy violations. */
#define NEWIPSECSTAT_NSTATS 64
extern uint64_t newipsecstat[NEWIPSECSTAT_NSTATS];

#ifdef __cplusplus
}
#endif

#endif

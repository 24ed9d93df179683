/*
 * Raw IPv4 sockets (type SOCK_RAW in the inet domain): packets of any protocol sent with or
 * without a header the client builds, and copies of received packets of a protocol. Their
 * control blocks live in `rawcbtable`. Stack context only.
 */
#ifndef SYS_NETINET_RAW_IP_H
#define SYS_NETINET_RAW_IP_H

#include "sys/netinet/in_pcb.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct sockaddr;

extern struct inpcbtable rawcbtable;
extern int rip_sendspace;     /* 8192 */
extern int rip_recvspace;     /* 8192 */

void  rip_init(void);
/* (m, header length, protocol): delivers a received packet to every matching socket. */
void  rip_input(struct mbuf *m, ...);
/* (m, control block): sends; consumes the packet. */
int   rip_output(struct mbuf *m, ...);
void *rip_ctlinput(int cmd, const struct sockaddr *sa, void *v);
int   rip_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int   rip_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
int   rip_bind(struct inpcb *inp, struct mbuf *nam);
int   rip_connect(struct inpcb *inp, struct mbuf *nam);
void  rip_disconnect(struct inpcb *inp);
int   rip_pcbnotify(struct inpcbtable *table, struct in_addr faddr, struct in_addr laddr, int proto, int error,
                    in_pcb_notify_fn notify);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Generic raw sockets: the common base of message sockets that carry no network protocol of
 * their own (the routing socket, the key-management socket). Each socket has a control block
 * on one list, newest first; a protocol allocates the block (usually as the first member of a
 * larger block of its own, malloc type M_PCB), hangs it on the socket and calls raw_attach;
 * raw_input delivers a message to every socket that listens for its family and protocol.
 * Stack context only.
 */
#ifndef SYS_SOCKET_RAW_CB_H
#define SYS_SOCKET_RAW_CB_H

#include <stdint.h>
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;

/* What a raw socket listens for: its domain's family and a protocol (0: every protocol). */
struct sockproto {
    uint16_t sp_family;
    uint16_t sp_protocol;
};

struct rawcb {
    struct rawcb  *rcb_next;       /* next block on the list */
    struct rawcb **rcb_prevp;      /* the pointer that points to this block (null: not listed) */
    struct socket *rcb_socket;     /* owning socket */
    struct sockaddr *rcb_faddr;    /* foreign-address filter, or none */
    struct sockaddr *rcb_laddr;    /* local-address filter, or none */
    struct sockproto rcb_proto;
};

#define sotorawcb(so) ((struct rawcb *)(so)->so_pcb)

/* The list of every raw control block, newest first (exported). */
extern struct rawcb *rawcb;
/* Buffer space each raw socket reserves (exported). */
extern unsigned long raw_sendspace;
extern unsigned long raw_recvspace;

/* Empties the list. */
void raw_init(void);
/*
 * The protocol has hung its block on the socket already (else ENOBUFS): reserves the buffer
 * space, records the socket, the family of the socket's domain and the protocol, and puts the
 * block at the head of the list. 0 or an errno.
 */
int  raw_attach(struct socket *so, int proto);
/* The socket loses its block and is freed when nothing else holds it; the block leaves the
 * list (a block that never got on it is fine) and is freed (M_PCB). */
void raw_detach(struct rawcb *rp);
/* Detaches the block once no file refers to the socket any more. */
void raw_disconnect(struct rawcb *rp);
/* Control events from below mean nothing to raw sockets: 0. */
void *raw_ctlinput(int cmd, const struct sockaddr *sa, void *param);
/* The local or foreign filter address into nam (its length byte gives the length). */
void raw_setsockaddr(struct rawcb *rp, struct mbuf *nam);
void raw_setpeeraddr(struct rawcb *rp, struct mbuf *nam);
/* The generic user requests (PRU_* of sys/socket/domain.h). */
int  raw_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l);
/*
 * Delivers m to every socket whose block matches proto (family equal; protocol 0 or equal),
 * whose local filter (when set) equals dst and whose foreign filter (when set) equals src over
 * the filter's length: copies to all but the last match, m itself to the last; m is consumed.
 * A full receiver drops its copy silently and the others still get theirs.
 */
void raw_input(struct mbuf *m, ...);
/* The same with the arguments named (raw_input is the protocol switch's input slot). */
void raw_input1(struct mbuf *m, const struct sockproto *proto, const struct sockaddr *src,
                const struct sockaddr *dst);

#ifdef __cplusplus
}
#endif

#endif

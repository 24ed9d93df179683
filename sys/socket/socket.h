/*
 * The socket record: the protocol-independent half of every socket. It links a client's open
 * file to a protocol control block through the protocol switch, holds the two socket buffers,
 * the queues of connections waiting for accept, the options and state, and the notify lists
 * through which select, poll and notification clients are served. Stack context only.
 */
#ifndef SYS_SOCKET_SOCKET_H
#define SYS_SOCKET_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "plat/iofunc.h"
#include "sys/kern/lwp.h"
#include "sys/mem/pool.h"
#include "sys/socket/sbsize.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct lwp;
struct uio;
struct file;
struct knote;

/* State bits (so_state). */
#define SS_NOFDREF          0x0001  /* no file refers to the socket any more */
#define SS_ISCONNECTED      0x0002
#define SS_ISCONNECTING     0x0004
#define SS_ISDISCONNECTING  0x0008
#define SS_CANTSENDMORE     0x0010
#define SS_CANTRCVMORE      0x0020
#define SS_RCVATMARK        0x0040  /* the receive position is at the out-of-band mark */
#define SS_NBIO             0x0080  /* non-blocking */
#define SS_ASYNC            0x0100  /* SIGIO to the owner */
#define SS_ISCONFIRMING     0x0200  /* the connection awaits confirmation */
#define SS_MORETOCOME       0x0400  /* more data follows the current send */
#define SS_ISDISCONNECTED   0x0800
#define SS_ISAPIPE          0x1000  /* the local address was chosen by the protocol's connect */

/* A queue of sockets waiting for accept (first, last link). */
struct soqhead {
    struct socket  *tqh_first;
    struct socket **tqh_last;
};

/* The socket's notify lists, in the platform notification service's order. */
#define SO_NOTIFY_INPUT  IOFUNC_NOTIFY_INPUT
#define SO_NOTIFY_OUTPUT IOFUNC_NOTIFY_OUTPUT
#define SO_NOTIFY_OBAND  IOFUNC_NOTIFY_OBAND
#define SO_NOTIFY_COUNT  IOFUNC_NOTIFY_COUNT

/* The user record a socket's buffer reservations are charged to. */
struct so_uidrec {
    uint32_t ui_uid;               /* effective user id of the creator */
    struct uidinfo ui_acct;        /* bytes reserved under it */
};

typedef int so_send_t(struct socket *so, struct mbuf *addr, struct uio *uio, struct mbuf *top,
                      struct mbuf *control, int flags, struct lwp *l);
typedef int so_receive_t(struct socket *so, struct mbuf **paddr, struct uio *uio, struct mbuf **mp0,
                         struct mbuf **controlp, int *flagsp);

struct socket {
    int16_t  so_type;              /* SOCK_* */
    int16_t  so_options;           /* SO_* option bits */
    int32_t  so_linger;            /* seconds (32 bits: every accepted value fits) */
    uint16_t so_state;             /* SS_* */
    void    *so_pcb;               /* the protocol's control block; null once detached */
    const struct protosw *so_proto;
    struct socket *so_head;        /* the listener whose queue holds this one */
    struct soqhead *so_onq;        /* the queue it is on */
    struct soqhead so_q0;          /* connections still being established */
    struct soqhead so_q;           /* connections ready for accept */
    struct socket  *so_qe_next;    /* place on its queue */
    struct socket **so_qe_prev;
    int16_t  so_q0len;
    int16_t  so_qlen;
    int16_t  so_qlimit;
    int16_t  so_timeo;             /* its address: wait channel of connection-state changes */
    uint16_t so_error;             /* pending error, reported once */
    pid_t    so_pgid;              /* owner receiving SIGIO and SIGURG */
    int32_t  so_rcvid;             /* receive id the owner's signals go through */
    int32_t  so_ctlcnt;            /* control records taken from the receive buffer */
    int32_t  so_oobmark;           /* bytes before the out-of-band mark */
    struct sockbuf so_snd;
    struct sockbuf so_rcv;
    void   (*so_upcall)(struct socket *so, void *arg, int how);
    void    *so_upcallarg;
    so_send_t    *so_send;         /* sosend, inherited by accepted sockets */
    so_receive_t *so_receive;      /* soreceive */
    struct so_uidrec *so_uidinfo;  /* the record reservations are charged to: so_uidrec */
    iofunc_notify_t so_notify[SO_NOTIFY_COUNT];   /* input, output, out-of-band */
    struct so_uidrec so_uidrec;    /* the socket's own user record */
    struct so_ring *so_ring;       /* the send ring a client offered (so_ring.h), or none */
    struct so_rxring *so_rxring;   /* the receive ring a client offered (so_rxring.h), or none */
    struct so_dgring *so_dgring;   /* the datagram rings a client offered (so_dgring.h), or none */
};

extern struct pool socket_pool;    /* "sockpl" */
extern int somaxconn;              /* exported, option `somaxconn` (128) */

/* Life cycle. */
int  socreate(int dom, struct socket **aso, int type, int proto, struct lwp *l);
int  sobind(struct socket *so, struct mbuf *nam, struct lwp *l);
int  solisten(struct socket *so, int backlog);
int  soconnect(struct socket *so, struct mbuf *nam, struct lwp *l);
int  soconnect2(struct socket *so1, struct socket *so2);
int  sodisconnect(struct socket *so);
int  soaccept(struct socket *so, struct mbuf *nam);
int  soshutdown(struct socket *so, int how);
void sorflush(struct socket *so);
int  soclose(struct socket *so);
void sofree(struct socket *so);
int  soabort(struct socket *so);
void soinit(void);

/* Options: the mbuf given to sosetopt is consumed; sogetopt hands one out. */
int  sosetopt(struct socket *so, int level, int optname, struct mbuf *m0);
int  sogetopt(struct socket *so, int level, int optname, struct mbuf **mp);

/* SIGURG to the owner and the out-of-band notify list. */
void sohasoutofband(struct socket *so);

/* Kernel-event filters (nothing in the stack arms them; a module may). */
int  soo_kqfilter(struct file *fp, struct knote *kn);

/* Sending and receiving: the socket's so_send and so_receive. */
int  sosend(struct socket *so, struct mbuf *addr, struct uio *uio, struct mbuf *top,
            struct mbuf *control, int flags, struct lwp *l);
int  soreceive(struct socket *so, struct mbuf **paddr, struct uio *uio, struct mbuf **mp0,
               struct mbuf **controlp, int *flagsp);

/*
 * Time-out conversions of SO_SNDTIMEO and SO_RCVTIMEO: the stored tick count (0 for none) for
 * a time value, or EDOM; and the time value a stored tick count reports.
 */
int  so_timeo_from_tv(const struct so_timeval *tv, int32_t *ticks);
void so_timeo_to_tv(int32_t ticks, struct so_timeval *tv);

/*
 * The reply-gathering words of a read's proc (three words of the request layer), set by the
 * read handler before it calls the receive: the chain to free after the reply, the vector's
 * count (its capacity on the way in, the pieces used on the way out) and the vector. With them
 * a receive into the client's message hands out pointers into the socket buffer's mbufs
 * instead of copying; the handler replies with the pieces, then frees the chain. A receive that
 * ran out of pieces wrote them to the client itself and leaves the count at 0.
 */
static inline void so_reply_set(struct lwp *l, struct mbuf **chainp, int *countp, iov_t *iov)
{
    l->l_req_words[0] = (uintptr_t)chainp;
    l->l_req_words[1] = (uintptr_t)countp;
    l->l_req_words[2] = (uintptr_t)iov;
}
static inline void so_reply_clear(struct lwp *l) { so_reply_set(l, NULL, NULL, NULL); }
static inline struct mbuf **so_reply_chain(const struct lwp *l) { return (struct mbuf **)l->l_req_words[0]; }
static inline int *so_reply_count(const struct lwp *l) { return (int *)l->l_req_words[1]; }
static inline iov_t *so_reply_iov(const struct lwp *l) { return (iov_t *)l->l_req_words[2]; }

/* The socket's notify lists (socket_notify.cpp). */
void so_notify_trigger(struct socket *so, int which);
void so_notify_clear(struct socket *so);
int  soo_poll(struct file *fp, int events, struct lwp *l);
int  soo_close1(struct file *fp, struct lwp *l);

#ifdef __cplusplus
}
#endif

#endif

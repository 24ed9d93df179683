/*
 * Socket buffers: a queue of records (each a chain of mbufs) with byte and storage accounting
 * against limits. Protocols append received data and wake the socket; sosend and soreceive
 * wait here. Stack context only: the buffer lock serialises procs that sleep in the middle of
 * a send or receive.
 */
#ifndef SYS_SOCKET_SOCKBUF_H
#define SYS_SOCKET_SOCKBUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct sockaddr;
struct knote;
struct so_user;

/* Buffer flags (sb_flags). */
#define SB_LOCK     0x001   /* locked by a send or receive */
#define SB_WANT     0x002   /* someone waits for the lock */
#define SB_WAIT     0x004   /* someone waits for data or space */
#define SB_SEL      0x008   /* a notify client is armed on this buffer */
#define SB_ASYNC    0x010   /* SIGIO to the owner */
#define SB_UPCALL   0x020   /* call the socket's upcall */
#define SB_NOINTR   0x040   /* lock and data waits cannot be interrupted */
#define SB_KNOTE    0x100   /* kernel-event notes present */
#define SB_NOTIFY   (SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL | SB_KNOTE)   /* 0x13c: someone to wake */

/* Storage charged per mbuf besides its external storage. */
#define SB_MSIZE_CHARGE 256

struct sockbuf {
    struct knote *sb_klist;        /* kernel-event notes on this buffer */
    void     *sb_sel[3];           /* the platform's selection record (not used here) */
    struct so_user *sb_user;       /* the user charged with its storage (so_user.h), or none */
    uint32_t  sb_cc;               /* data bytes; its address is the wait channel of sbwait */
    unsigned long sb_hiwat;        /* most data bytes */
    uint32_t  sb_mbcnt;            /* storage charged */
    uint32_t  sb_mbmax;            /* most storage: min(2 x hiwat, sb_max) */
    int32_t   sb_lowat;
    struct mbuf *sb_mb;            /* first mbuf of the first record */
    struct mbuf *sb_mbtail;        /* last mbuf of the last record */
    struct mbuf *sb_lastrecord;    /* first mbuf of the last record */
    int32_t   sb_flags;            /* SB_*; its address is the wait channel of the lock */
    int32_t   sb_timeo;            /* ticks a wait may last, 0 for no limit */
    int32_t   sb_overflowed;       /* appends refused for lack of space (protocols count) */
};

/* Limits. */
extern unsigned long sb_max;       /* exported, kern.sbmax (262144) */
extern unsigned long sb_max_adj;   /* sb_max x mclbytes / (mclbytes + 256): most any buffer reserves */
extern long sock_loan_thresh;      /* exported (-1) */

/* Free space: min(hiwat - cc, mbmax - mbcnt); may be negative. */
long sbspace(const struct sockbuf *sb);

/* Reservation. */
int  sb_max_set(unsigned long n);
int  sbreserve(struct sockbuf *sb, unsigned long cc, struct socket *so);
int  soreserve(struct socket *so, unsigned long sndcc, unsigned long rcvcc);
void sbrelease(struct sockbuf *sb, struct socket *so);

/* Appending (the caller wakes the socket). */
void sbappend(struct sockbuf *sb, struct mbuf *m);
void sbappendstream(struct sockbuf *sb, struct mbuf *m);
void sbappendrecord(struct sockbuf *sb, struct mbuf *m0);
int  sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control);
int  sbappendaddrchain(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, int sbprio);
int  sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level);
void sbinsertoob(struct sockbuf *sb, struct mbuf *m0);
void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n);

/* Accounting of one mbuf entering or leaving the buffer. */
void sballoc(struct sockbuf *sb, struct mbuf *m);
void sbfree(struct sockbuf *sb, struct mbuf *m);

/* Taking out. */
void sbdrop(struct sockbuf *sb, int len);
void sbdroprecord(struct sockbuf *sb);
void sbflush(struct sockbuf *sb);
/* After the first mbuf of the first record went, makes nextrecord the first record again. */
void sbsync(struct sockbuf *sb, struct mbuf *nextrecord);

/* Waiting and locking (they sleep: a proc only). */
int  sb_lock(struct sockbuf *sb);
void sbunlock(struct sockbuf *sb);
int  sbwait(struct sockbuf *sb);

/*
 * What a wait for data or room depends on: the buffer's first and last mbuf, its byte and
 * storage counts and limits, and the socket's state and pending error. A proc may let other
 * procs run between its look at the buffer and its sleep: a wake-up it causes lets the woken
 * run first (the unlock's wake-up of procs waiting for the lock, a protocol request's wake-up
 * of the peer's writer). What they append, take or report meanwhile wakes nobody, because
 * nobody waits yet; a view taken at the look and compared before the sleep shows it.
 */
struct sb_view {
    const struct mbuf *sv_mb;
    const struct mbuf *sv_mbtail;
    unsigned long sv_hiwat;
    uint32_t sv_cc;
    uint32_t sv_mbcnt;
    uint32_t sv_mbmax;
    int32_t  sv_lowat;
    uint16_t sv_state;
    uint16_t sv_error;
};
void sb_view_take(struct sb_view *v, const struct socket *so, const struct sockbuf *sb);
/* sbwait, unless the buffer or the socket changed since *seen: then 0 at once, for the caller
   to look again. */
int  sbwait_unchanged(struct sockbuf *sb, const struct socket *so, const struct sb_view *seen);
/* Lets go of the lock of a buffer the caller has just found nothing to do in and waits on it,
   unless what the unlock let other procs do changed it: then 0 at once, as above. */
int  sbunlock_wait(struct sockbuf *sb, const struct socket *so);

/* Wake-ups. */
#define SOWAKE_RCV 1
#define SOWAKE_SND 2
void sowakeup(struct socket *so, struct sockbuf *sb, int code);
void sorwakeup(struct socket *so);
void sowwakeup(struct socket *so);

/* Connection states. */
void soisconnecting(struct socket *so);
void soisconnected(struct socket *so);
void soisdisconnecting(struct socket *so);
void soisdisconnected(struct socket *so);
void socantsendmore(struct socket *so);
void socantrcvmore(struct socket *so);

/* New connections and the two accept queues (q: 0 incomplete, 1 complete). */
struct socket *sonewconn(struct socket *head, int connstatus);
void soqinsque(struct socket *head, struct socket *so, int q);
int  soqremque(struct socket *so, int q);

#ifdef __cplusplus
}
#endif

#endif

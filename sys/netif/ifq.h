/*
 * The interface send queue and the disciplines that run it.
 *
 * Every send queue is run by a discipline, never by no one: the plain FIFO (drop-tail up to
 * ifq_maxlen) from the start, and a queueing discipline in its place while one is enabled.
 * Link layers and drivers only ever call the operations below; head, tail and length are
 * touched by the FIFO and by no other code. Everything here is called with the queue's lock
 * held (the interface's send-queue lock, if_snd_enter) and interrupt work deferred, unless
 * noted.
 *
 *   enqueue   ifq_put        through the discipline in force; a refusal counts one drop
 *   dequeue   ifq_get        through the token-bucket regulator when one is installed, else
 *             ifq_poll       the discipline (poll: the packet the next get returns, left there)
 *   purge     ifq_purge      every queued packet freed
 *   request   the discipline's request operation (ALTRQ_*), which purge uses
 *   classify  ifq_classify   the packet attributes a discipline reads (before the lock)
 *
 * A queueing discipline plugs in through the ALTQ members: altq_attach stores its operations
 * there, and enabling it (with the queue purged) puts ifq_altq in force, whose operations
 * call them; disabling purges through it and puts ifq_fifo back (ifq_set_discipline). The
 * regulator (altq_tbr) stands in front of whichever discipline is in force: tbr_dequeue takes
 * from the discipline through ifq_disc_dequeue.
 */
#ifndef SYS_NETIF_IFQ_H
#define SYS_NETIF_IFQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct ifq;

/* ALTQ flags of the send queue. */
#define ALTQF_READY    0x01 /* a discipline may be attached (set by the creator) */
#define ALTQF_ENABLED  0x02
#define ALTQF_CLASSIFY 0x04
/* Dequeue operations and requests. */
#define ALTDQ_REMOVE 1
#define ALTDQ_POLL   2
#define ALTRQ_PURGE  1

/* What a link layer's classifier fills in for the discipline in force before the enqueue. */
struct altq_pktattr {
    void *pattr_class; /* the classifier's result, or null */
    int pattr_af;      /* 2, 24 or 0 */
    char *pattr_hdr;   /* the network header, or null */
};

struct tb_regulator;

/* A discipline: the three operations that run a queue. */
struct ifq_discipline {
    const char *name;
    /* 0, or an errno (ENOBUFS) after which the packet is freed. */
    int (*enqueue)(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);
    /* ALTDQ_REMOVE or ALTDQ_POLL: the next packet, or null. */
    struct mbuf *(*dequeue)(struct ifq *q, int op);
    /* ALTRQ_PURGE: frees every queued packet. 0 or an errno. */
    int (*request)(struct ifq *q, int req, void *arg);
    /* Whether it reads packet attributes (the FIFO does not: senders skip filling them). */
    int wants_attributes;
};

/* The plain drop-tail list. */
extern const struct ifq_discipline ifq_fifo;
/* The queueing discipline attached through the ALTQ members (altq_enqueue, ...). */
extern const struct ifq_discipline ifq_altq;

/* The send queue. The ALTQ members are the queueing-discipline view of the same queue. */
struct ifq {
    struct mbuf *ifq_head; /* the FIFO's packets, linked through their next-packet link */
    struct mbuf *ifq_tail;
    int32_t ifq_len;    /* packets queued, whoever holds them */
    int32_t ifq_maxlen; /* 0 after if_deactivate: the FIFO refuses every packet */
    int32_t ifq_drops;
    int32_t altq_type;  /* discipline type, 0 when none */
    int32_t altq_flags; /* ALTQF_* */
    void *altq_disc;    /* discipline state */
    struct ifnet *altq_ifp;
    int (*altq_enqueue)(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);
    struct mbuf *(*altq_dequeue)(struct ifq *q, int op);
    int (*altq_request)(struct ifq *q, int req, void *arg);
    void *altq_clfier; /* classifier state */
    void *(*altq_classify)(void *clfier, struct mbuf *m, int af);
    struct tb_regulator *altq_tbr;
    void *altq_cdnr;                       /* conditioner */
    const struct ifq_discipline *ifq_disc; /* in force: ifq_fifo unless a discipline is enabled */
};

/* An empty queue run by the FIFO, with its limit (if_attach does this for the send queue). */
void ifq_init(struct ifq *q, int maxlen);

int ifq_put(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);
struct mbuf *ifq_get(struct ifq *q);
struct mbuf *ifq_poll(struct ifq *q);
void ifq_purge(struct ifq *q);
/*
 * Attributes of a packet whose data begins at its network header (family af) for the
 * discipline in force: nothing for the FIFO; else the family, the header and, while the queue
 * classifies, the class. Called by the sender before it takes the lock.
 */
void ifq_classify(struct ifq *q, struct mbuf *m, int af, struct altq_pktattr *pa);
/* Whether the discipline in force reads attributes (the FIFO does not). Any thread. */
int ifq_wants_attributes(const struct ifq *q);
/* Whether something other than the FIFO decides when packets leave: an enabled discipline or
 * a regulator. Any thread. */
int ifq_regulated(const struct ifq *q);

/* The discipline's own dequeue, behind any regulator (tbr_dequeue uses it). */
struct mbuf *ifq_disc_dequeue(struct ifq *q, int op);
/* Puts d in force (altq_enable and altq_disable, with the queue purged). */
void ifq_set_discipline(struct ifq *q, const struct ifq_discipline *d);

static inline int altq_is_enabled(const struct ifq *q)
{
    return (q->altq_flags & ALTQF_ENABLED) != 0;
}
static inline int altq_is_attached(const struct ifq *q)
{
    return q->altq_disc != 0;
}
static inline int tbr_is_on(const struct ifq *q)
{
    return q->altq_tbr != 0;
}

/*
 * The queueing disciplines' hooks (sys/altq defines them): the regulator's dequeue (with the
 * send-queue lock held), and disable (which takes that lock itself) and detach of interface
 * removal.
 */
struct mbuf *tbr_dequeue(struct ifq *q, int op);
int altq_disable(struct ifq *q);
int altq_detach(struct ifq *q);

#ifdef __cplusplus
}
#endif

#endif

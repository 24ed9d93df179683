/*
 * The queueing-discipline framework on an interface's send queue.
 *
 * A discipline keeps one state per interface and installs its operations in the queue with
 * altq_attach; altq_enable purges the plain FIFO and puts the discipline in force
 * (ifq_set_discipline), altq_disable purges the discipline and puts the FIFO back. Enqueue,
 * dequeue and the purge request run with the send-queue lock held and interrupt work deferred;
 * device commands run in the stack context and take that lock around whatever the operations
 * read. Everything here has C linkage for driver and packet-filter modules.
 *
 * Classes reach the send queue as tokens, never as pointers: the classify operation runs
 * before the sender takes the queue's lock, so what it returns is a handle that the
 * discipline's enqueue looks up under the lock (a class deleted meanwhile is simply not found).
 */
#ifndef SYS_ALTQ_ALTQ_H
#define SYS_ALTQ_ALTQ_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netif/ifq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct lwp;

/* Discipline types: the index of each discipline's device in the device table. */
#define ALTQT_NONE   0 /* the common device "altq", no discipline */
#define ALTQT_CBQ    1
#define ALTQT_WFQ    2
#define ALTQT_AFMAP  3
#define ALTQT_FIFOQ  4
#define ALTQT_RED    5
#define ALTQT_RIO    6
#define ALTQT_LOCALQ 7
#define ALTQT_HFSC   8
#define ALTQT_CDNR   9
#define ALTQT_BLUE   10
#define ALTQT_PRIQ   11
#define ALTQT_NOQ    12
#define ALTQT_MAX    13

/* The conditioner's flag of the send queue (the other ALTQF_* are the queue's, netif/ifq.h). */
#define ALTQF_CNDTNING 0x08

/* Address families as the network headers name them. */
#define ALTQ_AF_INET  2
#define ALTQ_AF_INET6 24

/* Class tokens: what a classify operation returns and a filter carries (0 is "none"). */
static inline void *altq_token(uint32_t handle)
{
    return (void *)(uintptr_t)handle;
}
static inline uint32_t altq_token_handle(const void *token)
{
    return (uint32_t)(uintptr_t)token;
}

typedef int (*altq_enqueue_fn)(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa);
typedef struct mbuf *(*altq_dequeue_fn)(struct ifq *q, int op);
typedef int (*altq_request_fn)(struct ifq *q, int req, void *arg);
typedef void *(*altq_classify_fn)(void *clfier, struct mbuf *m, int af);

/*
 * 0, ENXIO (queue not ready), EBUSY (enabled) or EEXIST (another state attached). Re-attaching
 * the state that is attached replaces its operations.
 */
int altq_attach(struct ifq *q, int type, void *disc, altq_enqueue_fn enqueue, altq_dequeue_fn dequeue,
                altq_request_fn request, void *clfier, altq_classify_fn classify);
/* 0, ENXIO (not ready) or EBUSY (enabled). */
int altq_detach(struct ifq *q);
/* Purge the plain list and put the discipline in force; 0 or ENXIO. Takes the send-queue lock. */
int altq_enable(struct ifq *q);
/* Purge the discipline and put the FIFO back; 0. Takes the send-queue lock. */
int altq_disable(struct ifq *q);
/* The state of the interface named so, when it runs a discipline of that type (type 0: null). */
void *altq_lookup(const char *name, int type);
/* Prints "altq assertion ..." and stops the manager. Internal invariants only. */
void altq_assert(const char *file, int line, const char *failedexpr) __attribute__((noreturn));
#define ALTQ_ASSERT(e) ((e) ? (void)0 : altq_assert(__FILE__, __LINE__, #e))

/* The send queue's interface lock around a command's changes (stack context). */
void altq_queue_lock(struct ifq *q);
void altq_queue_unlock(struct ifq *q);

/*
 * The input hook of the traffic conditioner: null unless it is active. IPv4 and IPv6 input
 * call it with 2 or 24 after header validation; 0 means the packet was consumed.
 */
extern int (*altq_input)(struct mbuf *m, int af);

/* The packet-filter module's queue record (128 bytes, layout fixed). The state word
 * holds a handle of the framework's, never an address. */
struct pf_queue_spec {
    char ifname[16];
    uint32_t altq_disc; /* state handle, 0 none */
    uint8_t links[8];   /* the module's own */
    uint8_t scheduler;  /* 1 CBQ, 8 HFSC, 11 PRIQ, 0 none */
    uint8_t pad29;
    uint16_t tbrsize;
    uint32_t ifbandwidth;
    char qname[16];
    char parent[16];
    uint32_t parent_qid;
    uint32_t bandwidth;
    uint8_t priority;
    uint8_t pad77;
    uint16_t qlimit;
    uint16_t flags;
    uint8_t pad82[2];
    uint8_t options[40];
    uint32_t qid;
};

int altq_add(struct pf_queue_spec *a);
int altq_remove(struct pf_queue_spec *a);
int altq_add_queue(struct pf_queue_spec *a);
int altq_remove_queue(struct pf_queue_spec *a);
int altq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes);
int altq_pfattach(struct pf_queue_spec *a);
int altq_pfdetach(struct pf_queue_spec *a);

/* Registry of states made through the packet-filter interface: handle <-> (type, state). */
uint32_t altq_pfstate_register(int type, void *state);
/* The state of that handle when it is of that type, else null. */
void *altq_pfstate_find(uint32_t handle, int type);
void altq_pfstate_forget(uint32_t handle);
/* Calls fn for every registered state of the type. */
void altq_pfstate_foreach(int type, void (*fn)(void *state, void *arg), void *arg);

/* Waits until no other thread can still be reading what the stack context just unlinked
 * (a classifier table, say): every other tracked thread passes a safe point. */
void altq_grace(void);

/*
 * Interface departures: a discipline's states of a departing interface are destroyed by the
 * function each discipline registers here (called with every other thread quiesced, after the
 * queue was disabled and detached).
 */
typedef void (*altq_ifgone_fn)(struct ifnet *ifp);
void altq_watch_interfaces(void);
void altq_on_ifgone(int type, altq_ifgone_fn fn);

/* The network authorisation a discipline's command asks (action ALTQ, the request given). */
int altq_auth(struct lwp *l, int req);

#ifdef __cplusplus
}
#endif

#endif

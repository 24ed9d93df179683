// WFQ: packets spread over hashed queues by their flow and served round robin with a byte
// quota per queue proportional to its weight; overflow drops from the head of the queue that
// is longest for its weight. The "wfq" device.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Shares one send queue among many flow queues. The classifier hashes a packet's flow into a
// token, enqueue turns the token into a queue index and drops from the relatively longest queue
// above a byte limit, and dequeue goes round a circular list of active queues, spending a byte
// quota on each. Each attached interface has one wfq_state on wfq_list. The send-queue lock covers
// queues and counts, while the state's own lock keeps hashing consistent with reconfiguration;
// where both are needed, the send-queue lock is taken first.
constexpr int kDefaultQueues = 256;
// A requested count outside 1 to 2048 is replaced by the default, not clamped.
constexpr int kMaxQueues = 2048;
constexpr int kDefaultHwm = 65536;
constexpr int kDefaultWeight = 100;
// Weights are percentages of the default quota; bounded so that a quota never wraps.
constexpr int kMaxWeight = 100000;
// Bytes granted per turn at weight 100. At the largest weight the product is 512 * 100000 =
// 51,200,000, which fits an int.
constexpr int kQuotaUnit = 512;

struct wfq {
    struct wfq *next, *prev; /* the circular active list; null when inactive */
    // Linked through m_nextpkt; tail is null exactly when the queue is empty.
    struct mbuf *head, *tail;
    int bytes;
    // Goes below zero when a packet is larger than what was left; the debt is paid off on later
    // turns.
    int quota;
    // Never below 1, because longest_weighted divides by it.
    int weight;
    struct pktcnt xmit_cnt;
    struct pktcnt drop_cnt;
};

// Maps a flow to an index from 0 to n - 1; n must be positive.
typedef uint32_t (*wfq_hash_fn)(const struct flowinfo *, int);

struct wfq_state {
    struct wfq_state *next;
    struct ifq *ifq;
    // The length of the queue array; the two change together, under both locks.
    int nums;
    // Limit on the bytes held by all queues together, not by each one.
    int hwm;
    int64_t bytes;
    // The queue whose turn it is, or null when the active list is empty.
    struct wfq *rrp;
    struct wfq *queue;
    wfq_hash_fn hash_func;
    // Selects the fields altq_extractflow fills in, so it has to suit hash_func; wfq_config sets
    // the two as a pair.
    uint32_t fbmask;
    ex_lock_t lock;  // hashing (senders, before the send-queue lock) against configure
};

struct wfq_state *wfq_list;

// Brings all four bytes into the lowest one, so a small modulus still depends on each: 0x01020304
// gives 0x01030004, which is index 4 of 256.
uint32_t fold32(uint32_t d)
{
    return d ^ (d >> 8) ^ (d >> 16) ^ (d >> 24);
}

uint32_t v6_label(const struct flowinfo *f)
{
    struct flowinfo_in6 f6;
    // Copied out because flowinfo is only a run of bytes, with no alignment promised for a 32-bit
    // read.
    std::memcpy(&f6, f, sizeof f6);
    return ntoh32(f6.fi6_flowlabel);
}

// IPv6 flows are spread by flow label, not by address, and any other family lands in queue 0.
uint32_t hashbydstaddr(const struct flowinfo *f, int n)
{
    uint32_t v = 0;
    if (f->fi_family == ALTQ_FLOW_INET) {
        struct flowinfo_in fin;
        std::memcpy(&fin, f, sizeof fin);
        v = fold32(fin.fi_dst);
    } else if (f->fi_family == ALTQ_FLOW_INET6) {
        v = v6_label(f);
    }
    return v % static_cast<uint32_t>(n);
}

uint32_t hashbysrcport(const struct flowinfo *f, int n)
{
    uint32_t p = 0;
    if (f->fi_family == ALTQ_FLOW_INET) {
        struct flowinfo_in fin;
        std::memcpy(&fin, f, sizeof fin);
        p = fin.fi_sport;
    } else if (f->fi_family == ALTQ_FLOW_INET6) {
        struct flowinfo_in6 f6;
        std::memcpy(&f6, f, sizeof f6);
        p = f6.fi6_sport;
    }
    // Folding both port bytes makes the index independent of byte order for 256 queues: port 80
    // gives 80.
    return (p ^ (p >> 8)) % static_cast<uint32_t>(n);
}

uint32_t hashfull(const struct flowinfo *f, int n)
{
    uint32_t v = 0;
    if (f->fi_family == ALTQ_FLOW_INET) {
        struct flowinfo_in fin;
        std::memcpy(&fin, f, sizeof fin);
        // XOR is symmetric, so both directions of an IPv4 conversation hash to the same queue.
        uint32_t a = fin.fi_dst ^ fin.fi_src;
        uint32_t b = static_cast<uint32_t>(fin.fi_sport ^ fin.fi_dport ^ fin.fi_proto);
        v = fold32(a) ^ b ^ (b >> 8);
    } else if (f->fi_family == ALTQ_FLOW_INET6) {
        v = v6_label(f);
    }
    return v % static_cast<uint32_t>(n);
}

// Zeroed memory makes each queue empty and inactive. The allocation does not wait, so null is a
// normal outcome callers must handle.
struct wfq *alloc_queues(int n)
{
    auto *q = static_cast<struct wfq *>(malloc_bsd(sizeof(struct wfq) * static_cast<size_t>(n), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (q != nullptr)
        for (int i = 0; i < n; i++)
            q[i].weight = kDefaultWeight;
    return q;
}

int quota_of(const struct wfq *q)
{
    // Weight 50 gives 256 bytes and weight 1 gives 5. The result is never 0, so the dequeue loop
    // always gains quota as it goes round.
    return kQuotaUnit * q->weight / 100;
}

void *wfq_classify(void *clfier, struct mbuf *m, int af)
{
    auto *wfqp = static_cast<struct wfq_state *>(clfier);
    // The mask, hash function and queue count must come from the same configuration.
    ex_section guard(&wfqp->lock, nw_thread_istracked_fast());
    struct flowinfo flow;
    altq_extractflow(m, af, &flow, wfqp->fbmask);
    // The index is shifted by one so that token 0 can mean unclassified.
    return altq_token(wfqp->hash_func(&flow, wfqp->nums) + 1);
}

void activate(struct wfq_state *wfqp, struct wfq *queue)
{
    // A linked queue always has a next, itself when alone, so non-null means already active.
    if (queue->next != nullptr)
        return;
    if (wfqp->rrp == nullptr) {
        queue->next = queue->prev = queue;
        wfqp->rrp = queue;
        // Dequeue adds quota only when it moves on to a queue, so one that starts out as the
        // current queue gets its share here.
        queue->quota += quota_of(queue);
        return;
    }
    // Inserted just before the current queue, which is the end of the round, with no quota until
    // dequeue arrives.
    queue->next = wfqp->rrp;
    queue->prev = wfqp->rrp->prev;
    wfqp->rrp->prev->next = queue;
    wfqp->rrp->prev = queue;
    queue->quota = 0;
}

struct wfq *longest_weighted(struct wfq_state *wfqp)
{
    struct wfq *best = nullptr;
    int64_t best_len = -1;
    struct wfq *q = wfqp->rrp;
    if (q == nullptr)
        return nullptr;
    do {
        // Scaled by weight: 3000 bytes at weight 100 count as 3000, but 4000 bytes at weight 200
        // count as 2000, so the first loses a packet. The 64-bit product cannot overflow.
        int64_t len = static_cast<int64_t>(q->bytes) * 100 / q->weight;
        // Emptied queues stay listed until dequeue reaches them, so an empty head has to be
        // skipped. On a tie the earlier queue in the round is kept.
        if (q->head != nullptr && len > best_len) {
            best = q;
            best_len = len;
        }
        q = q->next;
    } while (q != wfqp->rrp);
    return best;
}

// The queue must not be empty. Only the queue's own byte count is adjusted; the state's total and
// ifq_len are left to the caller.
struct mbuf *take_head(struct wfq *q)
{
    struct mbuf *m = q->head;
    q->head = m->m_nextpkt;
    if (q->head == nullptr)
        q->tail = nullptr;
    m->m_nextpkt = nullptr;
    q->bytes -= m->m_pkthdr.len;
    return m;
}

int wfq_ifenqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *wfqp = static_cast<struct wfq_state *>(ifq->altq_disc);
    uint32_t token = pa != nullptr ? altq_token_handle(pa->pattr_class) : 0;
    // The count may have shrunk since classification, so a token out of range, like a missing one,
    // falls back to queue 0.
    int idx = token >= 1 && token <= static_cast<uint32_t>(wfqp->nums) ? static_cast<int>(token - 1) : 0;
    struct wfq *queue = &wfqp->queue[idx];
    int len = m->m_pkthdr.len;
    m->m_nextpkt = nullptr;
    if (queue->tail == nullptr)
        queue->head = m;
    else
        queue->tail->m_nextpkt = m;
    queue->tail = m;
    queue->bytes += len;
    wfqp->bytes += len;
    ifq->ifq_len++;
    activate(wfqp, queue);
    int error = 0;
    // The new packet is already counted and may itself be dropped. With a limit of 65536, 65000
    // bytes held and 1500 arriving make 66500; dropping a 1000-byte head ends the loop at 65500.
    while (wfqp->bytes > wfqp->hwm) {
        struct wfq *victim = longest_weighted(wfqp);
        if (victim == nullptr)
            break;
        struct mbuf *d = take_head(victim);
        victim->drop_cnt.packets++;
        victim->drop_cnt.bytes += static_cast<uint64_t>(d->m_pkthdr.len);
        wfqp->bytes -= d->m_pkthdr.len;
        ifq->ifq_len--;
        m_freem(d);
        // ENOBUFS says the sender's queue lost a packet, perhaps an older one. The arriving packet
        // is owned here either way, so the caller must not free it.
        if (victim == queue)
            error = ENOBUFS;
    }
    return error;
}

struct mbuf *wfq_ifdequeue(struct ifq *ifq, int op)
{
    auto *wfqp = static_cast<struct wfq_state *>(ifq->altq_disc);
    // The list may still hold drained queues when no bytes remain, so the byte total is tested as
    // well.
    if (wfqp->bytes == 0 || wfqp->rrp == nullptr)
        return nullptr;
    struct wfq *queue = wfqp->rrp;
    for (;;) {
        if (queue->quota > 0) {
            if (queue->bytes <= 0) {
                // Drained: it leaves the active list.
                if (queue->next == queue) {
                    queue->next = queue->prev = nullptr;
                    wfqp->rrp = nullptr;
                    return nullptr;
                }
                struct wfq *next = queue->next;
                next->prev = queue->prev;
                queue->prev->next = next;
                queue->next = queue->prev = nullptr;
                queue = wfqp->rrp = next;
                // The successor starts its turn here, so it gets its quota as it would on a normal
                // advance.
                queue->quota += quota_of(queue);
                continue;
            }
            struct mbuf *m = queue->head;
            // Quota and links stay as they are, so a removal under the same lock hold returns this
            // very packet.
            if (op == ALTDQ_POLL)
                return m;
            take_head(queue);
            // A 1500-byte packet sent on a quota of 512 leaves -988. The next visits bring -476
            // and then 36, and only then may the queue send again.
            queue->quota -= m->m_pkthdr.len;
            queue->xmit_cnt.packets++;
            queue->xmit_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
            wfqp->bytes -= m->m_pkthdr.len;
            // ifq_len counts this discipline's packets only while it is enabled.
            if (altq_is_enabled(ifq))
                ifq->ifq_len--;
            return m;
        }
        queue = wfqp->rrp = queue->next;
        queue->quota += quota_of(queue);
    }
}

// Weights and counters survive. ifq_len is not touched, so callers clear it when the discipline is
// enabled.
void purge_all(struct wfq_state *wfqp)
{
    for (int i = 0; i < wfqp->nums; i++) {
        struct wfq *q = &wfqp->queue[i];
        while (q->head != nullptr)
            m_freem(take_head(q));
        // Null links let activate put the queue on the list again.
        q->next = q->prev = nullptr;
        q->quota = 0;
    }
    wfqp->rrp = nullptr;
    wfqp->bytes = 0;
}

// ifq_purge reaches this during altq_disable. Requests other than a purge are accepted and
// ignored.
int wfq_request(struct ifq *ifq, int req, void *)
{
    auto *wfqp = static_cast<struct wfq_state *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        purge_all(wfqp);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

// Does not unlink the state from wfq_list; callers do that first, or call it before the state was
// linked. The queue array may be null after a failed attach.
void state_free(struct wfq_state *wfqp)
{
    if (wfqp->queue != nullptr) {
        purge_all(wfqp);
        free_bsd(wfqp->queue, M_DEVBUF);
    }
    ex_destroy(&wfqp->lock);
    free_bsd(wfqp, M_DEVBUF);
}

void list_remove(struct wfq_state *wfqp)
{
    // Walking the links themselves lets the head be removed like any other entry; a state not on
    // the list changes nothing.
    for (struct wfq_state **pp = &wfq_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == wfqp) {
            *pp = wfqp->next;
            return;
        }
}

void wfq_ifgone(struct ifnet *ifp);

int wfq_ifattach(char *name)
{
    struct ifnet *ifp = ifunit(altq_ifname(name));
    if (ifp == nullptr || !(ifp->if_snd.altq_flags & ALTQF_READY))
        return ENXIO;
    auto *wfqp = static_cast<struct wfq_state *>(malloc_bsd(sizeof(struct wfq_state), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (wfqp == nullptr)
        return ENOMEM;
    // Has to precede the first failure path, since state_free destroys the lock.
    ex_init(&wfqp->lock);
    wfqp->queue = alloc_queues(kDefaultQueues);
    if (wfqp->queue == nullptr) {
        state_free(wfqp);
        return ENOMEM;
    }
    wfqp->ifq = &ifp->if_snd;
    wfqp->nums = kDefaultQueues;
    wfqp->hwm = kDefaultHwm;
    wfqp->hash_func = hashbydstaddr;
    wfqp->fbmask = FIMB4_DADDR | FIMB6_FLABEL;
    int err = altq_attach(wfqp->ifq, ALTQT_WFQ, wfqp, wfq_ifenqueue, wfq_ifdequeue, wfq_request, wfqp, wfq_classify);
    if (err != 0) {
        state_free(wfqp);
        return err;
    }
    // Listed only after the attach succeeded, so the list holds no state that a failed attach has
    // freed.
    wfqp->next = wfq_list;
    wfq_list = wfqp;
    altq_on_ifgone(ALTQT_WFQ, wfq_ifgone);
    return 0;
}

int wfq_ifdetach(struct wfq_state *wfqp)
{
    struct ifq *ifq = wfqp->ifq;
    // If the send queue now belongs to another state, it is left alone and only this state is
    // released.
    if (ifq->altq_disc == wfqp) {
        altq_queue_lock(ifq);
        purge_all(wfqp);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
        altq_queue_unlock(ifq);
        altq_disable(ifq);
        altq_grace();  // senders hash with the state before they take the lock
        altq_detach(ifq);
    }
    list_remove(wfqp);
    state_free(wfqp);
    return 0;
}

int wfq_config(struct wfq_state *wfqp, struct wfq_conf *cf)
{
    wfq_hash_fn fn;
    uint32_t fbmask;
    // The policy and limit are checked before anything changes, so a bad request leaves the
    // running setup as it was.
    switch (cf->hash_policy) {
    case WFQ_HASH_DSTADDR:
        fn = hashbydstaddr;
        fbmask = FIMB4_DADDR | FIMB6_FLABEL;
        break;
    case WFQ_HASH_SRCPORT:
        fn = hashbysrcport;
        fbmask = FIMB4_SPORT | FIMB6_SPORT;
        break;
    case WFQ_HASH_FULL:
        fn = hashfull;
        fbmask = FIMB4_ALL | FIMB6_FLABEL;
        break;
    default:
        return EINVAL;
    }
    if (cf->qlimit < 0)
        return EINVAL;
    // The substitute is written into the request, so the client can read back the count in use.
    if (cf->nqueues < 1 || cf->nqueues > kMaxQueues)
        cf->nqueues = kDefaultQueues;
    struct wfq *fresh = nullptr;
    if (cf->nqueues != wfqp->nums) {
        // Allocated before the locks are taken; a failure returns with the old queues still
        // serving.
        fresh = alloc_queues(cf->nqueues);
        if (fresh == nullptr)
            return ENOMEM;
    }
    struct wfq *old = nullptr;
    altq_queue_lock(wfqp->ifq);
    {
        ex_section guard(&wfqp->lock, nw_thread_istracked_fast());
        // A new count changes which queue a flow maps to, so waiting packets are dropped, and
        // weights and counters start afresh. An unchanged count keeps them all.
        if (fresh != nullptr) {
            purge_all(wfqp);
            if (altq_is_enabled(wfqp->ifq) && wfqp->ifq->altq_disc == wfqp)
                wfqp->ifq->ifq_len = 0;
            old = wfqp->queue;
            wfqp->queue = fresh;
            wfqp->nums = cf->nqueues;
        }
        // A lower limit drops nothing at once; the next enqueue trims down to it.
        if (cf->qlimit != 0)
            wfqp->hwm = cf->qlimit;
        wfqp->hash_func = fn;
        wfqp->fbmask = fbmask;
    }
    altq_queue_unlock(wfqp->ifq);
    free_bsd(old, M_DEVBUF);
    return 0;
}

void wfq_ifgone(struct ifnet *ifp)
{
    struct wfq_state **pp = &wfq_list;
    while (*pp != nullptr) {
        struct wfq_state *wfqp = *pp;
        // The link is advanced only past states that stay, so several states on one queue would
        // all be removed.
        if (wfqp->ifq == &ifp->if_snd) {
            *pp = wfqp->next;
            state_free(wfqp);
        } else {
            pp = &wfqp->next;
        }
    }
}

}  // namespace

extern "C" {

int wfqopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_WFQ, wfq_ifgone);
    return 0;
}

int wfqclose(uint32_t, int, int, struct lwp *)
{
    // Each detach unlinks the head, so the loop ends; closing the device removes WFQ from all
    // interfaces.
    while (wfq_list != nullptr)
        wfq_ifdetach(wfq_list);
    return 0;
}

int wfqioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Reading statistics or a queue number needs no privilege; the other commands do.
    if (cmd != WFQ_GET_STATS && cmd != WFQ_GET_QID)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_WFQ))
            return err;
    // Handled before the lookup, since no state exists yet to be found.
    if (cmd == WFQ_IF_ATTACH)
        return wfq_ifattach(static_cast<struct altq_ifreq *>(data)->ifname);
    // Unknown commands are turned away here, so they give EINVAL even when the interface has no
    // WFQ state.
    switch (cmd) {
    case WFQ_IF_DETACH:
    case WFQ_ENABLE:
    case WFQ_DISABLE:
    case WFQ_CONFIG:
    case WFQ_GET_STATS:
    case WFQ_SET_WEIGHT:
    case WFQ_GET_QID:
        break;
    default:
        return EINVAL;
    }
    // Works for all of these records because each starts with the interface name.
    auto *wfqp = static_cast<struct wfq_state *>(
        altq_lookup(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname), ALTQT_WFQ));
    if (wfqp == nullptr)
        return EBADF;
    switch (cmd) {
    case WFQ_IF_DETACH:
        return wfq_ifdetach(wfqp);
    case WFQ_ENABLE:
        return altq_enable(wfqp->ifq);
    case WFQ_DISABLE:
        return altq_disable(wfqp->ifq);
    case WFQ_CONFIG:
        return wfq_config(wfqp, static_cast<struct wfq_conf *>(data));
    case WFQ_SET_WEIGHT: {
        auto *r = static_cast<struct wfq_setweight *>(data);
        if (r->weight < 1) {
            log(LOG_ERR, "set weight in natural number\n");
            return EINVAL;
        }
        if (r->weight > kMaxWeight || r->qid < 0 || r->qid >= wfqp->nums)
            return EINVAL;
        // Enqueue and dequeue read the weight under this lock.
        altq_queue_lock(wfqp->ifq);
        int old = wfqp->queue[r->qid].weight;
        wfqp->queue[r->qid].weight = r->weight;
        altq_queue_unlock(wfqp->ifq);
        r->weight = old;
        return 0;
    }
    case WFQ_GET_STATS: {
        auto *s = static_cast<struct wfq_getstats *>(data);
        if (s->qid < 0 || s->qid >= wfqp->nums)
            return EINVAL;
        // Byte count and counters are read under one lock hold, so they belong to the same moment.
        altq_queue_lock(wfqp->ifq);
        const struct wfq &q = wfqp->queue[s->qid];
        s->bytes = static_cast<uint32_t>(q.bytes);
        s->weight = static_cast<uint32_t>(q.weight);
        s->xmit_packets = q.xmit_cnt.packets;
        s->xmit_bytes = q.xmit_cnt.bytes;
        s->drop_packets = q.drop_cnt.packets;
        s->drop_bytes = q.drop_cnt.bytes;
        altq_queue_unlock(wfqp->ifq);
        return 0;
    }
    // Only WFQ_GET_QID gets this far. The result is the plain queue index, without the one added
    // for a token, so it can be used as the qid of the other requests.
    default: {
        auto *r = static_cast<struct wfq_getqid *>(data);
        ex_section guard(&wfqp->lock, nw_thread_istracked_fast());
        r->qid = wfqp->hash_func(&r->flow, wfqp->nums);
        return 0;
    }
    }
}

}  // extern "C"

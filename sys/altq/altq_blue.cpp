// BLUE: a marking probability raised when the queue overflows and lowered when it runs
// empty; early marks (ECN) or drops by that probability; the "blue" device.
#include <cerrno>

#include "plat/byteorder.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_classq.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/ip_wire.h"

namespace {

// Runs one queue per attached interface and marks or drops arrivals with the probability
// blue_pmark / blue_max_pmark, which adapts to load. blue_enqueue hands a packet to blue_addq,
// which raises the probability on overflow; blue_getq notes when the queue runs empty, and the
// next arrival may lower it. blue_hold_time limits how often it moves. Device commands find the
// state through altq_lookup, while blue_list keeps the states for close and interface departure.
// ifq_len has to follow the queue's own length, so the enqueue, dequeue and purge operations
// adjust both.
constexpr int kDevLimit = 200;

struct blue {
    int blue_pkttime;
    int blue_flags;
    // Numerator of the probability: with blue_max_pmark 1000, a value of 125 acts on one packet in
    // eight.
    int blue_pmark;
    int blue_max_pmark;
    int blue_hold_time;
    int blue_idle;
    // Time of the last change of the probability or of the queue running empty, whichever came
    // later; the hold time is measured from it.
    struct timeval blue_last;
    struct pktcnt xmit_cnt;
    struct pktcnt drop_cnt;
    uint64_t drop_forced;
    uint64_t drop_unforced;
    uint64_t marked_packets;
};

struct blue_queue {
    struct blue_queue *next;
    struct ifq *ifq;
    class_queue_t *q;
    struct blue *blue;
};

struct blue_queue *blue_list;

int64_t usec_since(const struct timeval &then, const struct timeval &now)
{
    return (static_cast<int64_t>(now.tv_sec) - then.tv_sec) * 1000000 + (now.tv_usec - then.tv_usec);
}

// Leaves blue_pmark alone, so a reconfiguration keeps the probability reached so far.
void blue_init(struct blue *rp, int flags, int pkttime, int max_pmark, int hold_time)
{
    rp->blue_idle = 1;
    rp->blue_flags = flags;
    rp->blue_pkttime = pkttime > 0 ? pkttime : 1;
    rp->blue_max_pmark = max_pmark;
    rp->blue_hold_time = hold_time;
    altq_microtime(&rp->blue_last);
}

enum class mark_result { marked, drop };

// ECN for the packet chosen for early action: marked when it is ECN-capable, else dropped.
mark_result try_mark(struct blue *rp, struct mbuf *m, struct altq_pktattr *pa)
{
    if (!(rp->blue_flags & BLUEF_ECN) || pa == nullptr ||
        (pa->pattr_af != ALTQ_AF_INET && pa->pattr_af != ALTQ_AF_INET6))
        return mark_result::drop;
    if (!altq_hdr_in_packet(m, pa->pattr_hdr, pa->pattr_af == ALTQ_AF_INET ? IP_HDR_LEN : 4)) {
        // The header does not lie in this packet, so the attribute is cleared to keep the pointer
        // from being used again.
        pa->pattr_af = 0;
        return mark_result::drop;
    }
    auto *h = reinterpret_cast<uint8_t *>(pa->pattr_hdr);
    if (pa->pattr_af == ALTQ_AF_INET) {
        if (!(rp->blue_flags & BLUEF_ECN4) || iph_version(h) != 4)
            return mark_result::drop;
        uint8_t tos = iph_tos(h);
        // The low two TOS bits are the ECN field: 0 means not capable, so the packet is dropped,
        // while 3 is already marked and passes unchanged.
        if ((tos & 3) == 0)
            return mark_result::drop;
        if ((tos & 3) != 3) {
            // Version and TOS share the first 16-bit word of the header, so the checksum is
            // adjusted from that word's old and new values instead of being summed again.
            uint16_t oldw = get_be16(h, 0);
            iph_set_tos(h, tos | 3);
            put_be16(h, IPH_SUM, altq_cksum_adjust(iph_sum(h), oldw, get_be16(h, 0)));
        }
        return mark_result::marked;
    }
    if (!(rp->blue_flags & BLUEF_ECN6) || (h[0] >> 4) != 6)
        return mark_result::drop;
    // The IPv6 traffic class takes bits 20 to 27 of the first word, with its ECN bits at 20 and
    // 21; there is no header checksum to mend.
    uint32_t w = get_be32(h, 0);
    uint32_t ecn = (w >> 20) & 3;
    if (ecn == 0)
        return mark_result::drop;
    if (ecn != 3)
        put_be32(h, 0, w | (3u << 20));
    return mark_result::marked;
}

// Takes the packet over in each case, queueing or freeing it. Returns -1 when a packet was
// dropped; on overflow one went in and one came out, so the caller rightly leaves ifq_len as it
// was.
int blue_addq(struct blue *rp, class_queue_t *q, struct mbuf *m, struct altq_pktattr *pa)
{
    struct timeval now;
    altq_microtime(&now);
    if (rp->blue_idle) {
        rp->blue_idle = 0;
        // Whole seconds are compared. From 10.9 to 12.0 the difference is 2 and the probability
        // restarts at 1; from 10.0 to 11.9 it is 1, and the hold time decides whether to lower by
        // one.
        if (now.tv_sec - rp->blue_last.tv_sec > 1) {
            rp->blue_pmark = 1;
            rp->blue_last = now;
        } else if (usec_since(rp->blue_last, now) > rp->blue_hold_time) {
            if (--rp->blue_pmark < 0)
                rp->blue_pmark = 0;
            rp->blue_last = now;
        }
    }
    uint32_t scale = rp->blue_max_pmark > 0 ? static_cast<uint32_t>(rp->blue_max_pmark) : 1;
    // With scale 1000 and blue_pmark 200, draws 0 to 199 act. A queue holding at most one packet
    // is spared.
    if (static_cast<int64_t>(arc4random() % scale) < rp->blue_pmark && qlen(q) > 1) {
        if (try_mark(rp, m, pa) == mark_result::marked) {
            rp->marked_packets++;
        } else {
            rp->drop_unforced++;
            rp->drop_cnt.packets++;
            rp->drop_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
            m_freem(m);
            return -1;
        }
    }
    // Fullness is read before the add. The newcomer is queued when the victim is drawn, so there
    // is a victim even at limit 0, and it can be the newcomer itself.
    bool full = qlen(q) >= qlimit(q);
    _addq(q, m);
    if (!full)
        return 0;
    struct mbuf *victim = _getq_random(q);
    // With a maximum of 1000 the step is 125, taken at most once per hold time, so a burst of
    // overflow drops raises the probability once.
    if (usec_since(rp->blue_last, now) > rp->blue_hold_time) {
        rp->blue_pmark += rp->blue_max_pmark >> 3;
        if (rp->blue_pmark > rp->blue_max_pmark)
            rp->blue_pmark = rp->blue_max_pmark;
        rp->blue_last = now;
    }
    rp->drop_forced++;
    rp->drop_cnt.packets++;
    rp->drop_cnt.bytes += static_cast<uint64_t>(victim->m_pkthdr.len);
    m_freem(victim);
    return -1;
}

struct mbuf *blue_getq(struct blue *rp, class_queue_t *q)
{
    struct mbuf *m = _getq(q);
    if (m != nullptr) {
        rp->blue_idle = 0;
        rp->xmit_cnt.packets++;
        rp->xmit_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    }
    // Only the moment of running empty is stamped; later dequeues of the empty queue must not move
    // it, or the idle time would be lost.
    if (qempty(q) && !rp->blue_idle) {
        rp->blue_idle = 1;
        altq_microtime(&rp->blue_last);
    }
    return m;
}

int blue_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *bq = static_cast<struct blue_queue *>(ifq->altq_disc);
    if (blue_addq(bq->blue, bq->q, m, pa) < 0)
        return ENOBUFS;
    ifq->ifq_len++;
    return 0;
}

struct mbuf *blue_dequeue(struct ifq *ifq, int op)
{
    auto *bq = static_cast<struct blue_queue *>(ifq->altq_disc);
    if (op == ALTDQ_POLL)
        return qhead(bq->q);
    struct mbuf *m = blue_getq(bq->blue, bq->q);
    if (m != nullptr)
        ifq->ifq_len--;
    return m;
}

int blue_request(struct ifq *ifq, int req, void *)
{
    auto *bq = static_cast<struct blue_queue *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        _flushq(bq->q);
        // While the discipline is not in force, ifq_len counts the plain FIFO's packets and must
        // stay.
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

void blue_queue_free(struct blue_queue *bq)
{
    if (bq->q != nullptr) {
        _flushq(bq->q);
        free_bsd(bq->q, M_DEVBUF);
    }
    free_bsd(bq->blue, M_DEVBUF);
    free_bsd(bq, M_DEVBUF);
}

void list_remove(struct blue_queue *bq)
{
    for (struct blue_queue **pp = &blue_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == bq) {
            *pp = bq->next;
            return;
        }
    log(LOG_ERR, "blue_detach: no state found in blue_list!\n");
}

void blue_ifgone(struct ifnet *ifp);

int blue_ifattach(char *name)
{
    struct ifnet *ifp = ifunit(altq_ifname(name));
    if (ifp == nullptr)
        return ENXIO;
    auto *bq = static_cast<struct blue_queue *>(malloc_bsd(sizeof(struct blue_queue), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (bq == nullptr)
        return ENOMEM;
    bq->q = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    bq->blue = static_cast<struct blue *>(malloc_bsd(sizeof(struct blue), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (bq->q == nullptr || bq->blue == nullptr) {
        blue_queue_free(bq);
        return ENOMEM;
    }
    bq->ifq = &ifp->if_snd;
    qlimit(bq->q) = kDevLimit;
    qtype(bq->q) = Q_DROPHEAD;
    // ECN stays off until BLUE_CONFIG sets the flags. The hold time is in microseconds, so 50000
    // is 50 ms.
    blue_init(bq->blue, 0, 800, 1000, 50000);
    int err = altq_attach(bq->ifq, ALTQT_BLUE, bq, blue_enqueue, blue_dequeue, blue_request, nullptr, nullptr);
    if (err != 0) {
        blue_queue_free(bq);
        return err;
    }
    // Listed only after a successful attach, so the failure paths above can free the state without
    // unlinking it.
    bq->next = blue_list;
    blue_list = bq;
    altq_on_ifgone(ALTQT_BLUE, blue_ifgone);
    return 0;
}

int blue_ifdetach(struct blue_queue *bq)
{
    struct ifq *ifq = bq->ifq;
    if (ifq->altq_disc == bq) {
        if (altq_is_enabled(ifq))
            altq_disable(ifq);
        if (int err = altq_detach(ifq))
            return err;
    }
    list_remove(bq);
    blue_queue_free(bq);
    return 0;
}

// Runs after the queue was disabled and detached, with other threads quiesced, so it neither locks
// nor detaches.
void blue_ifgone(struct ifnet *ifp)
{
    struct blue_queue **pp = &blue_list;
    while (*pp != nullptr) {
        struct blue_queue *bq = *pp;
        if (bq->ifq == &ifp->if_snd) {
            *pp = bq->next;
            blue_queue_free(bq);
        } else {
            pp = &bq->next;
        }
    }
}

// Limit and flags are taken as given; a maximum, hold time or packet time of zero or less keeps
// the current value.
int blue_config(struct blue_queue *bq, struct blue_conf *fc)
{
    struct blue *rp = bq->blue;
    altq_queue_lock(bq->ifq);
    qlimit(bq->q) = fc->blue_limit;
    int max_pmark = fc->blue_max_pmark > 0 ? fc->blue_max_pmark : rp->blue_max_pmark;
    int hold = fc->blue_hold_time > 0 ? fc->blue_hold_time : rp->blue_hold_time;
    int pkttime = fc->blue_pkttime > 0 ? fc->blue_pkttime : rp->blue_pkttime;
    blue_init(rp, fc->blue_flags, pkttime, max_pmark, hold);
    altq_queue_unlock(bq->ifq);
    return 0;
}

void fill_stats(struct blue_queue *bq, struct blue_stats *s)
{
    const struct blue *rp = bq->blue;
    altq_queue_lock(bq->ifq);
    s->q_len = qlen(bq->q);
    s->q_limit = qlimit(bq->q);
    s->q_pmark = rp->blue_pmark;
    s->xmit_packets = rp->xmit_cnt.packets;
    s->xmit_bytes = rp->xmit_cnt.bytes;
    s->drop_packets = rp->drop_cnt.packets;
    s->drop_bytes = rp->drop_cnt.bytes;
    s->drop_forced = rp->drop_forced;
    s->drop_unforced = rp->drop_unforced;
    s->marked_packets = rp->marked_packets;
    altq_queue_unlock(bq->ifq);
}

}  // namespace

extern "C" {

int blueopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_BLUE, blue_ifgone);
    return 0;
}

int blueclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (blue_list != nullptr) {
        struct blue_queue *bq = blue_list;
        int err = blue_ifdetach(bq);
        if (err != 0) {
            if (first == 0)
                first = err;
            if (blue_list == bq) {
                blue_list = bq->next;
                blue_queue_free(bq);
            }
        }
    }
    return first;
}

int blueioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    if (cmd != BLUE_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_BLUE))
            return err;
    if (cmd == BLUE_IF_ATTACH)
        return blue_ifattach(static_cast<struct altq_ifreq *>(data)->ifname);
    if (cmd != BLUE_IF_DETACH && cmd != BLUE_ENABLE && cmd != BLUE_DISABLE && cmd != BLUE_CONFIG &&
        cmd != BLUE_GETSTATS)
        return EINVAL;
    // The data is read as an altq_ifreq whatever the command, so each request structure must begin
    // with the interface name.
    auto *bq = static_cast<struct blue_queue *>(
        altq_lookup(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname), ALTQT_BLUE));
    if (bq == nullptr)
        return EBADF;
    switch (cmd) {
    case BLUE_IF_DETACH:
        return blue_ifdetach(bq);
    case BLUE_ENABLE:
        return altq_enable(bq->ifq);
    case BLUE_DISABLE:
        return altq_disable(bq->ifq);
    case BLUE_CONFIG:
        return blue_config(bq, static_cast<struct blue_conf *>(data));
    default:
        fill_stats(bq, static_cast<struct blue_stats *>(data));
        return 0;
    }
}

}  // extern "C"

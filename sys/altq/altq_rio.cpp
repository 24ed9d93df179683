// RIO: three RED estimators over one queue, by drop precedence, and the RIO device.
#include "sys/altq/altq_rio.h"

#include <cerrno>
#include <cstring>

#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_dev.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

extern "C" {
// Runs RED over one FIFO queue with three estimators, so that packets of a higher drop precedence
// are discarded earlier as the queue grows. rio_addq works out a packet's precedence from its DS
// field and updates that estimator and those above it, so estimator 0 counts precedence 0 alone
// and estimator 2 counts the whole queue. It then drops the packet, or labels and queues it;
// rio_getq reads the label back to lower the same estimators. The device half hangs this on an
// interface's ifq: rioioctl attaches, configures and detaches the entries of rio_list, and the
// enqueue, dequeue and request hooks keep ifq_len in step.
struct redparams default_rio_params[RIO_NDROPPREC] = {{35, 45, 10}, {20, 30, 10}, {5, 15, 10}};
}

namespace {

constexpr int kDefaultWeight = 512;
constexpr int kDefaultPktTime = 800;
constexpr int kRioDevLimit = 60;
constexpr int kPrecShift = 16;  // the label's place in the mbuf flags

int label_of(const struct mbuf *m)
{
    return static_cast<int>((m->m_flags & M_ALTQ_PREC) >> kPrecShift);
}

// The label travels in the packet's own flags from rio_addq to rio_getq. p is shifted in unmasked,
// so it must fit the M_ALTQ_PREC bits; rio_dropprec yields only 0 to 2.
void set_label(struct mbuf *m, int p)
{
    m->m_flags = (m->m_flags & ~M_ALTQ_PREC) | (static_cast<uint32_t>(p) << kPrecShift);
}

// Negative when b is earlier than a. The microsecond part may borrow: from 1 s 900000 to 2 s
// 100000 gives 1000000 - 800000 = 200000.
int64_t usec_between(const struct timeval &a, const struct timeval &b)
{
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 + (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

// Each parameter falls back to its default on its own, so a given th_min of 50 can meet a default
// th_max of 45. rio_wshift must be set before this runs, since the scaled thresholds use it.
void set_prec(rio_t *rp, struct dropprec_state *prec, const struct redparams &given, const struct redparams &dflt)
{
    prec->inv_pmax = given.inv_pmax > 0 ? given.inv_pmax : dflt.inv_pmax;
    prec->th_min = given.th_min > 0 ? given.th_min : dflt.th_min;
    prec->th_max = given.th_max > 0 ? given.th_max : dflt.th_max;
    // Keeps the span at least 1, so probd, which is built from it, can't be zero. With 50 and 45,
    // th_max becomes 51.
    if (prec->th_max <= prec->th_min)
        prec->th_max = prec->th_min + 1;
    // Same scale as avg, so the two compare directly. With a shift of 9, a threshold of 35 is
    // stored as 35 << 21.
    prec->th_min_s = static_cast<int64_t>(prec->th_min) << (rp->rio_wshift + RED_FP_SHIFT);
    prec->th_max_s = static_cast<int64_t>(prec->th_max) << (rp->rio_wshift + RED_FP_SHIFT);
    // Twice the threshold span times inv_pmax, in 12-bit fixed point: for 35, 45 and 10 it is (2 *
    // 10 * 10) << 12. drop_early takes it as its second argument.
    prec->probd = (2 * static_cast<int64_t>(prec->th_max - prec->th_min) * prec->inv_pmax) << RED_FP_SHIFT;
    prec->avg = 0;
    prec->idle = 1;
    altq_microtime(&prec->last);
}

// Lowers the average for the time the estimator stood idle, as if small packets had kept leaving
// an empty queue. Called on the first arrival after idling, before that arrival enters the
// average.
void age(rio_t *rp, struct dropprec_state *prec, const struct timeval &now)
{
    prec->idle = 0;
    int64_t t = usec_between(prec->last, now);
    // After more than a minute the old average says nothing about the present load, so it restarts
    // from zero.
    if (t > 60 * 1000000LL) {
        prec->avg = 0;
        return;
    }
    // The idle time in packet times: 8000 microseconds at 800 each is 10. Less than one packet
    // time, or a clock that stepped back, leaves the average alone. rio_alloc keeps rio_pkttime
    // above zero, so the division is sound.
    int64_t n = t / rp->rio_pkttime;
    if (n > 0) {
        int ni = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
        // The 12 fraction bits are shifted out first because the factor from pow_w brings 12 of
        // its own, which leaves avg at its usual scale.
        prec->avg = (prec->avg >> RED_FP_SHIFT) * pow_w(rp->rio_wtab, ni);
    }
}

// ---- The RIO device ---------------------------------------------------------------------------------

struct rio_queue {
    struct rio_queue *next;
    struct ifq *ifq;
    class_queue_t *q;
    rio_t *rio;
};

struct rio_queue *rio_list;

// The packet is consumed on failure too: it is freed here or inside rio_addq, so the caller must
// not touch it after ENOBUFS. ifq_len grows only for a packet that was really queued.
int rio_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *rq = static_cast<struct rio_queue *>(ifq->altq_disc);
    if (!(m->m_flags & M_PKTHDR)) {
        log(LOG_ERR, "altq: packet for %s does not have pkthdr\n",
            ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?");
        m_freem(m);
        return ENOBUFS;
    }
    if (rio_addq(rq->rio, rq->q, m, pa) < 0)
        return ENOBUFS;
    ifq->ifq_len++;
    return 0;
}

struct mbuf *rio_dequeue(struct ifq *ifq, int op)
{
    auto *rq = static_cast<struct rio_queue *>(ifq->altq_disc);
    // A poll only looks at the head: the label, the estimators and ifq_len change when the packet
    // is really taken.
    if (op == ALTDQ_POLL)
        return qhead(rq->q);
    struct mbuf *m = rio_getq(rq->rio, rq->q);
    if (m != nullptr)
        ifq->ifq_len--;
    return m;
}

int rio_request(struct ifq *ifq, int req, void *)
{
    auto *rq = static_cast<struct rio_queue *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        _flushq(rq->q);
        // _flushq bypasses rio_getq, so the estimators' queue lengths have to be cleared
        // separately.
        rio_purged(rq->rio);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

struct rio_queue *rio_find(const char *name)
{
    return static_cast<struct rio_queue *>(altq_lookup(name, ALTQT_RIO));
}

// Accepts a half-built entry, as rio_ifattach passes one when an allocation fails. Packets still
// queued are flushed before the queue head is freed.
void rio_queue_free(struct rio_queue *rq)
{
    if (rq->rio != nullptr)
        rio_destroy(rq->rio);
    if (rq->q != nullptr) {
        _flushq(rq->q);
        free_bsd(rq->q, M_DEVBUF);
    }
    free_bsd(rq, M_DEVBUF);
}

void rio_unlink(struct rio_queue *rq)
{
    for (struct rio_queue **pp = &rio_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == rq) {
            *pp = rq->next;
            return;
        }
    log(LOG_ERR, "rio_detach: no state found in rio_list!\n");
}

// On a detach error the entry stays on rio_list with its memory intact, and the caller gets the
// error. An entry that is no longer the ifq's discipline skips straight to unlinking.
int rio_ifdetach(struct rio_queue *rq)
{
    struct ifq *ifq = rq->ifq;
    if (ifq->altq_disc == rq) {
        if (altq_is_enabled(ifq))
            altq_disable(ifq);
        if (int err = altq_detach(ifq))
            return err;
    }
    rio_unlink(rq);
    rio_queue_free(rq);
    return 0;
}

void rio_ifgone(struct ifnet *ifp);

int rio_ifattach(const char *name)
{
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    auto *rq = static_cast<struct rio_queue *>(malloc_bsd(sizeof(struct rio_queue), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (rq == nullptr)
        return ENOMEM;
    rq->q = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    rq->rio = rio_alloc(0, nullptr, 0, 0);
    // Both allocations are checked together; M_ZERO leaves the missing one null for
    // rio_queue_free.
    if (rq->q == nullptr || rq->rio == nullptr) {
        rio_queue_free(rq);
        return ENOMEM;
    }
    rq->ifq = &ifp->if_snd;
    qlimit(rq->q) = kRioDevLimit;
    qtype(rq->q) = Q_RIO;
    int err = altq_attach(rq->ifq, ALTQT_RIO, rq, rio_enqueue, rio_dequeue, rio_request, nullptr, nullptr);
    if (err != 0) {
        rio_queue_free(rq);
        return err;
    }
    // Listed only after altq_attach succeeded, so the failure paths above can free the entry
    // without unlinking it.
    rq->next = rio_list;
    rio_list = rq;
    altq_on_ifgone(ALTQT_RIO, rio_ifgone);
    return 0;
}

// Zero means "use the default", so the order of the thresholds is checked after the defaults are
// filled in. For precedence 0, a th_max of 30 with th_min left at 0 is paired with 35 and refused.
bool params_ok(const struct redparams &p, const struct redparams &dflt)
{
    if (p.th_min < 0 || p.th_max < 0 || p.inv_pmax < 0 || p.th_min > RED_THRESH_MAX || p.th_max > RED_THRESH_MAX ||
        p.inv_pmax > RED_INVPMAX_MAX)
        return false;
    int thmin = p.th_min != 0 ? p.th_min : dflt.th_min;
    int thmax = p.th_max != 0 ? p.th_max : dflt.th_max;
    return thmax > thmin;
}

// Replaces the whole RIO state instead of editing it. The new state is built before anything is
// touched, so a bad parameter or lack of memory leaves the running one as it was. The values in
// effect are written back to fc.
int rio_config(struct rio_conf *fc)
{
    struct rio_queue *rq = rio_find(altq_ifname(fc->ifname));
    if (rq == nullptr)
        return EBADF;
    for (int i = 0; i < RIO_NDROPPREC; i++)
        if (!params_ok(fc->q_params[i], default_rio_params[i]))
            return EINVAL;
    if (fc->rio_weight < 0 || fc->rio_weight > RED_WEIGHT_MAX || fc->rio_limit < 0 || fc->rio_pkttime < 0 ||
        fc->rio_pkttime > RED_PKTTIME_MAX)
        return EINVAL;
    rio_t *rp = rio_alloc(fc->rio_weight, fc->q_params, fc->rio_flags, fc->rio_pkttime);
    if (rp == nullptr)
        return ENOMEM;
    int thmax2 = rp->rio_precstate[2].th_max;
    // The queue must hold at least th_max of estimator 2, which counts all packets. A limit of 0
    // with the default parameters becomes 15.
    int limit = fc->rio_limit < thmax2 ? thmax2 : fc->rio_limit;
    // Flush and swap happen under one lock: the new estimators start with zero lengths, so no
    // packet counted by the old ones may remain queued. The old state is destroyed once nothing
    // points to it.
    altq_queue_lock(rq->ifq);
    _flushq(rq->q);
    if (altq_is_enabled(rq->ifq))
        rq->ifq->ifq_len = 0;
    qlimit(rq->q) = limit;
    rio_t *old = rq->rio;
    rq->rio = rp;
    altq_queue_unlock(rq->ifq);
    rio_destroy(old);
    fc->rio_limit = limit;
    for (int i = 0; i < RIO_NDROPPREC; i++) {
        fc->q_params[i].inv_pmax = rp->rio_precstate[i].inv_pmax;
        fc->q_params[i].th_min = rp->rio_precstate[i].th_min;
        fc->q_params[i].th_max = rp->rio_precstate[i].th_max;
    }
    return 0;
}

int rio_getstats_cmd(struct rio_stats *q)
{
    struct rio_queue *rq = rio_find(altq_ifname(q->ifname));
    if (rq == nullptr)
        return EBADF;
    altq_queue_lock(rq->ifq);
    rio_t *rp = rq->rio;
    for (int i = 0; i < RIO_NDROPPREC; i++) {
        // These lengths are cumulative: entry 2 covers the whole queue, entry 0 only packets of
        // precedence 0.
        q->q_len[i] = rp->rio_precstate[i].qlen;
        q->q_params[i].inv_pmax = rp->rio_precstate[i].inv_pmax;
        q->q_params[i].th_min = rp->rio_precstate[i].th_min;
        q->q_params[i].th_max = rp->rio_precstate[i].th_max;
    }
    rio_getstats(rp, q->q_stats);
    q->q_limit = qlimit(rq->q);
    q->weight = rp->rio_weight;
    q->flags = rp->rio_flags;
    altq_queue_unlock(rq->ifq);
    return 0;
}

// All three sets are checked before the copy, so a refused call changes nothing. Queues already
// configured keep their values, because set_prec copied them; only later rio_alloc calls see the
// new defaults.
int rio_setdefaults(const struct redparams *p)
{
    for (int i = 0; i < RIO_NDROPPREC; i++)
        if (p[i].th_min < 0 || p[i].th_max <= p[i].th_min || p[i].th_max > RED_THRESH_MAX || p[i].inv_pmax < 1 ||
            p[i].inv_pmax > RED_INVPMAX_MAX)
            return EINVAL;
    std::memcpy(default_rio_params, p, sizeof default_rio_params);
    return 0;
}

// Called when an interface goes away. pp points at the link to the current entry, so removal needs
// no previous pointer and the walk goes on from the same link.
void rio_ifgone(struct ifnet *ifp)
{
    struct rio_queue **pp = &rio_list;
    while (*pp != nullptr) {
        struct rio_queue *rq = *pp;
        if (rq->ifq == &ifp->if_snd) {
            *pp = rq->next;
            rio_queue_free(rq);
        } else {
            pp = &rq->next;
        }
    }
}

}  // namespace

extern "C" {

// Maps the two drop precedence bits to 0, 1 or 2: 0x08 gives 0, 0x10 gives 1 and 0x18 gives 2. A
// field with neither bit set counts as precedence 0, the last to be dropped.
int rio_dropprec(uint8_t dsfield)
{
    int d = dsfield & 0x18;
    return d == 0 ? 0 : (d >> 3) - 1;
}

rio_t *rio_alloc(int weight, const struct redparams *params, int flags, int pkttime)
{
    auto *rp = static_cast<rio_t *>(malloc_bsd(sizeof(rio_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (rp == nullptr)
        return nullptr;
    rp->rio_flags = flags;
    rp->rio_pkttime = pkttime > 0 ? pkttime : kDefaultPktTime;
    if (rp->rio_pkttime > RED_PKTTIME_MAX)
        rp->rio_pkttime = RED_PKTTIME_MAX;
    // Without a given weight, slow links get a smaller one so the average follows the queue in
    // reasonable time. A packet time of 800 means 1250 packets a second and weight 512; 10000
    // means 100 and 128; 25000 means 40 and 64.
    if (weight <= 0) {
        int npkts_per_sec = 1000000 / rp->rio_pkttime;
        weight = kDefaultWeight;
        if (npkts_per_sec < 50)
            weight = 64;
        else if (npkts_per_sec < 300)
            weight = 128;
    }
    if (weight > RED_WEIGHT_MAX)
        weight = RED_WEIGHT_MAX;
    // The averaging uses shifts, so the weight is rounded down to a power of two: 600 gives shift
    // 9 and weight 512, with a warning.
    int shift = 0;
    while ((1 << (shift + 1)) <= weight)
        shift++;
    rp->rio_wshift = shift;
    if ((1 << shift) != weight)
        log(LOG_WARNING, "invalid weight value %d for red! use %d\n", weight, 1 << shift);
    rp->rio_weight = 1 << shift;
    rp->rio_wtab = wtab_alloc(rp->rio_weight);
    if (rp->rio_wtab == nullptr)
        panic("wtab_alloc: malloc failed!");
    static const struct redparams none[RIO_NDROPPREC] = {};
    for (int i = 0; i < RIO_NDROPPREC; i++)
        set_prec(rp, &rp->rio_precstate[i], params != nullptr ? params[i] : none[i], default_rio_params[i]);
    return rp;
}

void rio_destroy(rio_t *rp)
{
    if (rp == nullptr)
        return;
    wtab_destroy(rp->rio_wtab);
    free_bsd(rp, M_DEVBUF);
}

void rio_purged(rio_t *rp)
{
    if (rp == nullptr)
        return;
    struct timeval now;
    altq_microtime(&now);
    for (struct dropprec_state &prec : rp->rio_precstate) {
        prec.qlen = 0;
        // An estimator that was already idle keeps its earlier timestamp, so the next arrival ages
        // it over the full idle time.
        if (!prec.idle) {
            prec.idle = 1;
            prec.last = now;
        }
    }
}

// Returns 0 when queued, or -1 when dropped and freed. The averages are updated before the
// decision, so a packet that is dropped still counts as an arrival.
int rio_addq(rio_t *rp, class_queue_t *q, struct mbuf *m, struct altq_pktattr *pa)
{
    int dpindex = rio_dropprec(read_dsfield(m, pa));
    struct timeval now = {0, 0};
    for (int i = dpindex; i < RIO_NDROPPREC; i++) {
        struct dropprec_state *prec = &rp->rio_precstate[i];
        if (prec->idle) {
            // A zero second means the clock has not been read yet: it is read at most once per
            // packet, and only if an estimator was idle.
            if (now.tv_sec == 0)
                altq_microtime(&now);
            age(rp, prec, now);
        }
        // Moves the average by 1/2^wshift of its distance to the current length. From 0 with 10
        // packets queued and shift 9 it adds 10 << 12, which at the scale of 2^21 is 10/512 of a
        // packet.
        prec->avg += (static_cast<int64_t>(prec->qlen) << RED_FP_SHIFT) - (prec->avg >> rp->rio_wshift);
        prec->count++;
    }
    struct dropprec_state *prec = &rp->rio_precstate[dpindex];
    bool drop = false, forced = false;
    // Only the packet's own estimator decides. With at most one packet counted there, a high
    // average left from earlier load causes no early drop.
    if (prec->avg >= prec->th_min_s && prec->qlen > 1) {
        if (prec->avg >= prec->th_max_s) {
            drop = forced = true;
        } else if (prec->old == 0) {
            prec->count = 1;
            prec->old = 1;
        } else if (drop_early((prec->avg - prec->th_min_s) >> rp->rio_wshift, prec->probd, prec->count)) {
            drop = true;
        }
    } else {
        prec->old = 0;
    }
    // A full queue forces the drop whatever the averages say.
    if (!drop && qlen(q) >= qlimit(q))
        drop = forced = true;
    struct redstats &st = rp->q_stats[dpindex];
    if (drop) {
        // count is the number of arrivals since the last drop and feeds drop_early, so it restarts
        // in each estimator that counted this packet.
        for (int i = dpindex; i < RIO_NDROPPREC; i++)
            rp->rio_precstate[i].count = 0;
        if (forced)
            st.drop_forced++;
        else
            st.drop_unforced++;
        st.drop_packets++;
        st.drop_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        m_freem(m);
        return -1;
    }
    for (int i = dpindex; i < RIO_NDROPPREC; i++)
        rp->rio_precstate[i].qlen++;
    // The precedence must be kept outside the DS field, since RIOF_CLEARDSCP may wipe that field
    // just below and rio_getq still needs it.
    set_label(m, dpindex);
    if (rp->rio_flags & RIOF_CLEARDSCP)
        write_dsfield(m, pa, 0);
    _addq(q, m);
    st.xmit_packets++;
    st.xmit_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    return 0;
}

struct mbuf *rio_getq(rio_t *rp, class_queue_t *q)
{
    struct mbuf *m = _getq(q);
    if (m == nullptr)
        return nullptr;
    int dpindex = label_of(m);
    // The label is private to the queue and is cleared before the packet leaves.
    set_label(m, 0);
    struct timeval now = {0, 0};
    for (int i = dpindex; i < RIO_NDROPPREC; i++) {
        struct dropprec_state *prec = &rp->rio_precstate[i];
        if (prec->qlen > 0)
            prec->qlen--;
        // The idle period starts when the last counted packet leaves. An upper estimator may stay
        // busy while a lower one goes idle.
        if (prec->qlen == 0 && !prec->idle) {
            prec->idle = 1;
            if (now.tv_sec == 0)
                altq_microtime(&now);
            prec->last = now;
        }
    }
    return m;
}

void rio_getstats(rio_t *rp, struct redstats *sp)
{
    for (int i = 0; i < RIO_NDROPPREC; i++) {
        sp[i] = rp->q_stats[i];
        // Dropping the weight's shift leaves 12 fraction bits. The clamp takes effect from an
        // average of 524288 packets, where 32 bits run out.
        int64_t avg = rp->rio_precstate[i].avg >> rp->rio_wshift;
        sp[i].q_avg = avg > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avg);
    }
}

int rioopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_RIO, rio_ifgone);
    return 0;
}

int rioclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (rio_list != nullptr) {
        struct rio_queue *rq = rio_list;
        int err = rio_ifdetach(rq);
        if (err != 0) {
            // Closing goes on through the list after a failure, and the first error is the one
            // reported.
            if (first == 0)
                first = err;
            if (rio_list == rq) {
                rio_list = rq->next;
                rio_queue_free(rq);
            }
        }
    }
    return first;
}

int rioioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Statistics can be read without authorisation; every other command, even an unknown one, must
    // pass altq_auth first.
    if (cmd != RIO_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_RIO))
            return err;
    switch (cmd) {
    case RIO_IF_ATTACH:
        return rio_ifattach(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname));
    case RIO_IF_DETACH:
    case RIO_ENABLE:
    case RIO_DISABLE: {
        struct rio_queue *rq = rio_find(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname));
        if (rq == nullptr)
            return EBADF;
        if (cmd == RIO_IF_DETACH)
            return rio_ifdetach(rq);
        return cmd == RIO_ENABLE ? altq_enable(rq->ifq) : altq_disable(rq->ifq);
    }
    case RIO_CONFIG:
        return rio_config(static_cast<struct rio_conf *>(data));
    case RIO_GETSTATS:
        return rio_getstats_cmd(static_cast<struct rio_stats *>(data));
    case RIO_SETDEFAULTS:
        return rio_setdefaults(static_cast<const struct redparams *>(data));
    default:
        return EINVAL;
    }
}

}  // extern "C"

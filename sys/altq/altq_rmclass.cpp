// The link-sharing class engine: classes, their estimator, WRR and PRR dequeue, borrowing,
// the cutoff and the delay action with its restart.
#include "sys/altq/altq_rmclass.h"

#include <cerrno>
#include <climits>

#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

constexpr int kFilterGain = 5;  // the estimator's averaging: 1/32
constexpr int kPower = 1 << kFilterGain;
constexpr int kIdleMax = 1 << 30;  // estimator values stay well inside 32 bits

// Strict comparison, so equal times are not "before". A zero undertime_ counts as earlier than a
// running clock, and callers use that as "no limit".
bool tv_lt(const struct timeval *a, const struct timeval *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

int clamp_int(int64_t v, int64_t lo, int64_t hi)
{
    return static_cast<int>(v < lo ? lo : (v > hi ? hi : v));
}

// At RM_MAXDEPTH the cutoff bars no lender in a tree of 32 levels or fewer; lower values stop
// rmc_under_limit from climbing past that depth.
void reset_cutoff(struct rm_ifdat *ifd)
{
    ifd->cutoff_ = RM_MAXDEPTH;
}

// The shifts in rm_ns_to_us run slightly below a true division by 1000: 1500 bytes at 800 ns give
// 1200000 ns, and 1171 + 18 + 9 = 1198 us rather than 1200.
int64_t pkt_time_us(int len, uint32_t ns_per_byte)
{
    return rm_ns_to_us(static_cast<int64_t>(len) * ns_per_byte);
}

// Estimator parameters of a class from the client's, in the class's own units.
void set_idle_params(struct rm_class *cl, uint32_t nsecPerByte, uint32_t maxidle, int minidle, uint32_t offtime)
{
    // The multiply is done in 64 bits before the division, and a signed division rounds toward
    // zero: -80 at 100 ns a byte gives -1000. A positive minimum is cut to 0 below, since the
    // estimator applies it as a floor for values at or under zero.
    int64_t mi = (static_cast<int64_t>(minidle) * static_cast<int64_t>(nsecPerByte)) / 8;
    cl->minidle_ = mi > 0 ? 0 : clamp_int(mi, -kIdleMax, 0);
    // Two 32-bit factors cannot overflow 64 bits. The result stays between 1 and kIdleMax, so even
    // a client value of 0 leaves a class some credit; 80 at 100 ns a byte gives 1000.
    uint64_t mx = (static_cast<uint64_t>(maxidle) * nsecPerByte) >> 3;
    cl->maxidle_ = mx == 0 ? 1 : clamp_int(static_cast<int64_t>(mx > kIdleMax ? kIdleMax : mx), 1, kIdleMax);
    // Starting at the ceiling gives a new or modified class its full burst credit before the
    // estimator can call it over its limit.
    cl->avgidle_ = cl->maxidle_;
    // Offtime has a finer scale than the idle values, a shift of 8 instead of 3: 2560 at 100 ns a
    // byte gives 1000 us.
    uint64_t off = (static_cast<uint64_t>(offtime) * nsecPerByte) >> 8;
    cl->offtime_ = off == 0 ? 1 : clamp_int(static_cast<int64_t>(off > kIdleMax ? kIdleMax : off), 1, kIdleMax);
}

// Turns rates into bytes per WRR round so that an average class gets one maximum packet. With
// maxpkt_ 1500 and two classes of 1000000 and 3000000 bytes a second, M_ is 4000000 / 3000 = 1333,
// and the rounds are 750 and 2250 bytes. Must run after each change of num_ or alloc_, because a
// change to one class shifts the share of its whole priority.
void wrr_set_weights(struct rm_ifdat *ifd)
{
    for (int i = 0; i < RM_MAXPRIO; i++) {
        if (ifd->num_[i] == 0)
            ifd->M_[i] = 0;
        else
            ifd->M_[i] = ifd->alloc_[i] / (static_cast<int64_t>(ifd->num_[i]) * ifd->maxpkt_);
        struct rm_class *cl = ifd->active_[i];
        if (cl == nullptr)
            continue;
        struct rm_class *clh = cl;
        do {
            // M_ is 0 when the priority's average rate is below one maximum packet a second. The
            // class then has a round of 0 bytes and is served through the second pass of
            // wrr_dequeue_next.
            int64_t w = ifd->M_[i] == 0 ? 0 : cl->allotment_ / ifd->M_[i];
            cl->w_allotment_ = clamp_int(w, 0, INT_MAX);
            cl = cl->peer_;
        } while (cl != clh);
    }
}

// Raises ancestors after a class is added. It stops at the first one already deeper than its
// child, because those above it are then high enough too: a leaf put under a depth 0 parent lifts
// that parent to 1, then a grandparent at 1 to 2.
void depth_compute(struct rm_class *cl)
{
    struct rm_class *t = cl;
    struct rm_class *p = t->parent_;
    while (p != nullptr && p->depth_ <= t->depth_) {
        p->depth_ = t->depth_ + 1;
        t = p;
        p = t->parent_;
    }
}

// The counterpart for removal, where depths can shrink: a parent is one more than its deepest
// child, or 0 with no children. The caller must have unlinked the removed class first, or its
// depth would still count.
void depth_recompute(struct rm_class *cl)
{
    for (struct rm_class *p = cl; p != nullptr; p = p->parent_) {
        if (p->children_ == nullptr) {
            p->depth_ = 0;
            continue;
        }
        int cdepth = 0;
        for (struct rm_class *t = p->children_; t != nullptr; t = t->next_)
            if (t->depth_ > cdepth)
                cdepth = t->depth_;
        // An unchanged depth means nothing changes for the ancestors either, so the walk can end
        // here.
        if (p->depth_ == cdepth + 1)
            return;
        p->depth_ = cdepth + 1;
    }
}

// ---- The class queue through its type ------------------------------------------------------------

// 0 queued; -1 the arriving packet dropped and freed (RED, RIO), its length counted.
int class_addq(struct rm_class *cl, struct mbuf *m, struct altq_pktattr *pa)
{
    int len = m->m_pkthdr.len;  // before RED or RIO may free the packet
    int r = 0;
    if (qtype(cl->q_) == Q_RIO)
        r = rio_addq(cl->rio_, cl->q_, m, pa);
    else if (qtype(cl->q_) == Q_RED)
        r = red_addq(cl->red_, cl->q_, m, pa);
    else {
        // The RED and RIO queues receive the clear-DSCP request as a flag when rmc_newclass
        // allocates them; a plain queue has to do it here.
        if (cl->flags_ & RMCF_CLEARDSCP)
            write_dsfield(m, pa, 0);
        _addq(cl->q_, m);
    }
    if (r < 0) {
        cl->stats_.drop_cnt.packets++;
        cl->stats_.drop_cnt.bytes += static_cast<uint64_t>(len);
    }
    return r;
}

// Removal goes through the discipline that queued the packet, so that RED and RIO can keep their
// own state in step. Returns null when the queue is empty.
struct mbuf *class_getq(struct rm_class *cl)
{
    if (qtype(cl->q_) == Q_RIO)
        return rio_getq(cl->rio_, cl->q_);
    if (qtype(cl->q_) == Q_RED)
        return red_getq(cl->red_, cl->q_);
    return _getq(cl->q_);
}

void drop_head(struct rm_class *cl)
{
    struct rm_ifdat *ifd = cl->ifdat_;
    ALTQ_ASSERT(qlen(cl->q_) > 0);
    struct mbuf *m = _getq(cl->q_);
    if (qtype(cl->q_) == Q_RIO && cl->rio_ != nullptr && qempty(cl->q_))
        rio_purged(cl->rio_);
    cl->stats_.drop_cnt.packets++;
    cl->stats_.drop_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    m_freem(m);
    // na_ counts the classes of a priority that hold packets. With a queue limit of 0 the packet
    // just queued is the one dropped here, and this takes back the increment rmc_queue_packet has
    // just made.
    if (qempty(cl->q_))
        ifd->na_[cl->pri_]--;
}

// ---- Satisfied classes and the cutoff --------------------------------------------------------------

bool satisfied(struct rm_class *cl, const struct timeval *now)
{
    if (cl == nullptr)
        return true;
    // A class still over its limit has had its share, so it counts as satisfied and does not hold
    // others back from borrowing.
    if (tv_lt(now, &cl->undertime_))
        return true;
    // With qthresh_ at 0, a leaf is unsatisfied when it is awake, under its limit and has at least
    // one packet waiting.
    if (cl->depth_ == 0)
        return cl->sleeping_ || qlen(cl->q_) <= cl->qthresh_;
    // An inner class has no demand of its own here; one unsatisfied descendant is enough to make
    // it unsatisfied.
    for (struct rm_class *p = cl->children_; p != nullptr; p = p->next_)
        if (!satisfied(p, now))
            return false;
    return true;
}

// Sets the cutoff to the depth of the first unsatisfied class, searching from the highest priority
// and from the ring's current position. Borrowing from above that depth is then blocked in
// rmc_under_limit. If everyone is satisfied, the cutoff is lifted.
void tl_satisfied(struct rm_ifdat *ifd, const struct timeval *now)
{
    for (int i = RM_MAXPRIO - 1; i >= 0; i--) {
        struct rm_class *bp = ifd->active_[i];
        if (bp == nullptr)
            continue;
        struct rm_class *p = bp;
        do {
            if (!satisfied(p, now)) {
                ifd->cutoff_ = p->depth_;
                return;
            }
            p = p->peer_;
        } while (p != bp);
    }
    reset_cutoff(ifd);
}

// ---- Dequeue -------------------------------------------------------------------------------------------

bool takes_now(struct rm_class *cl, struct timeval *now)
{
    // The shortcut avoids rmc_under_limit for a class without a limit. That call is not a pure
    // test: it can wake the class, record a lender in borrowed_, or run the overlimit action that
    // puts the class to sleep.
    return cl->undertime_.tv_sec == 0 || rmc_under_limit(cl, now);
}

// The packet of the chosen class: removed (and the slot recorded) or polled.
struct mbuf *serve(struct rm_ifdat *ifd, struct rm_class *cl, int op, const struct timeval &now, bool wrr,
                   struct rm_class *first)
{
    // A poll leaves the queue, the ring and the slot's class_ untouched. Remembering the class
    // makes the next remove take from the same class instead of scanning again.
    if (op == ALTDQ_POLL) {
        ifd->pollcache_ = cl;
        return qhead(cl->q_);
    }
    struct mbuf *m = class_getq(cl);
    // Callers choose a class because it has packets, so an empty result means the queue and the
    // scheduler's counts disagree.
    if (m == nullptr)
        panic(wrr ? "_rmc_wrr_dequeue_next" : "_rmc_prr_dequeue_next");
    int cpri = cl->pri_;
    if (qempty(cl->q_))
        ifd->na_[cpri]--;
    if (wrr) {
        if (cl->bytes_alloc_ > 0)
            cl->bytes_alloc_ -= m->m_pkthdr.len;
        // A class keeps its turn while it has bytes left, and may overdraw. With 2250 bytes a
        // round and 1500-byte packets it goes to 750, then -750, and the turn passes; its next
        // round starts with 1500. A class served as a borrower (first == cl) gives up its turn
        // after one packet.
        ifd->active_[cpri] = (cl->bytes_alloc_ <= 0 || first == cl) ? cl->peer_ : cl;
    } else {
        ifd->active_[cpri] = cl->peer_;
    }
    // The slot keeps what rmc_update_class_util needs to charge the packet later. qi_ is the write
    // index and qo_ the read index, both wrapping at maxqueued_.
    ifd->class_[ifd->qi_] = cl;
    ifd->curlen_[ifd->qi_] = m->m_pkthdr.len;
    ifd->now_[ifd->qi_] = now;
    ifd->qi_ = (ifd->qi_ + 1) % ifd->maxqueued_;
    ifd->queued_++;
    return m;
}

// No class is under its limit: the borrowing candidate, when the cutoff allows it.
struct rm_class *borrow_candidate(struct rm_ifdat *ifd, struct rm_class *first)
{
    reset_cutoff(ifd);
    // Without RMCF_EFFICIENT the link stays idle rather than serve a class over its limit. When
    // first is set here, the scans have already checked that it has a borrow_ class, so the
    // dereference below holds.
    if (!ifd->efficient_ || first == nullptr)
        return nullptr;
    ifd->borrowed_[ifd->qi_] = first->borrow_;
    // The packet is charged as a loan from the direct lender, and the cutoff drops to that
    // lender's depth for later packets.
    ifd->cutoff_ = first->borrow_->depth_;
    return first;
}

struct mbuf *wrr_dequeue_next(struct rm_ifdat *ifd, int op, struct timeval *now)
{
    struct rm_class *first = nullptr;
    for (;;) {
        if (op == ALTDQ_REMOVE && ifd->pollcache_ != nullptr) {
            struct rm_class *cl = ifd->pollcache_;
            // The poll may have chosen a class that is over its limit. Setting first to it makes
            // serve pass the turn on, as after a scan.
            if (ifd->efficient_ && cl->undertime_.tv_sec != 0 && !rmc_under_limit(cl, now))
                first = cl;
            ifd->pollcache_ = nullptr;
            return serve(ifd, cl, op, *now, true, first);
        }
        ifd->pollcache_ = nullptr;
        ifd->borrowed_[ifd->qi_] = nullptr;
        for (int cpri = RM_MAXPRIO - 1; cpri >= 0; cpri--) {
            // Besides saving a scan, this check guarantees a ring to walk: a nonzero count means
            // the priority has at least one class.
            if (ifd->na_[cpri] == 0)
                continue;
            // 0 is the first pass, 1 means some class could send but had no bytes left, and 2 is
            // one extra pass in which such a class may send anyway. This keeps the link from
            // idling when a round is smaller than the debt of a large packet.
            int deficit = 0;
            for (;;) {
                struct rm_class *cl = ifd->active_[cpri];
                do {
                    // No refill in the second pass, or a class would gain two rounds in one scan.
                    if (deficit < 2 && cl->bytes_alloc_ <= 0)
                        cl->bytes_alloc_ += cl->w_allotment_;
                    if (!qempty(cl->q_)) {
                        if (takes_now(cl, now)) {
                            if (cl->bytes_alloc_ > 0 || deficit > 1)
                                return serve(ifd, cl, op, *now, true, first);
                            deficit = 1;
                            // takes_now may have noted a lender for this class. It is not being
                            // served yet, so the note must not be charged to whichever class is.
                            ifd->borrowed_[ifd->qi_] = nullptr;
                        } else if (first == nullptr && cl->borrow_ != nullptr) {
                            first = cl;
                        }
                    }
                    // A class passed over keeps neither credit nor debt, so an idle class cannot
                    // save up bytes for a later burst.
                    cl->bytes_alloc_ = 0;
                    cl = cl->peer_;
                } while (cl != ifd->active_[cpri]);
                if (deficit != 1)
                    break;
                deficit = 2;
            }
        }
        // Borrowing widens one level at a time so that near lenders are tried first: with a cutoff
        // of 1 and a root depth of 3, the scan repeats at 2 and then 3. The cutoff rises on each
        // retry, which bounds the loop.
        if (first != nullptr && ifd->cutoff_ < ifd->root_->depth_) {
            ifd->cutoff_++;
            continue;
        }
        struct rm_class *cl = borrow_candidate(ifd, first);
        return cl != nullptr ? serve(ifd, cl, op, *now, true, first) : nullptr;
    }
}

// Packet round robin: the same priority order, poll handling and cutoff retries as the weighted
// form, but serve moves the ring on after each packet, whatever its size.
struct mbuf *prr_dequeue_next(struct rm_ifdat *ifd, int op, struct timeval *now)
{
    struct rm_class *first = nullptr;
    for (;;) {
        if (op == ALTDQ_REMOVE && ifd->pollcache_ != nullptr) {
            struct rm_class *cl = ifd->pollcache_;
            ifd->pollcache_ = nullptr;
            return serve(ifd, cl, op, *now, false, first);
        }
        ifd->pollcache_ = nullptr;
        ifd->borrowed_[ifd->qi_] = nullptr;
        for (int cpri = RM_MAXPRIO - 1; cpri >= 0; cpri--) {
            if (ifd->na_[cpri] == 0)
                continue;
            struct rm_class *cl = ifd->active_[cpri];
            do {
                if (!qempty(cl->q_)) {
                    if (takes_now(cl, now))
                        return serve(ifd, cl, op, *now, false, first);
                    // Remember the first class in scan order that could borrow, so the fallback
                    // keeps priority order.
                    if (first == nullptr && cl->borrow_ != nullptr)
                        first = cl;
                }
                cl = cl->peer_;
            } while (cl != ifd->active_[cpri]);
        }
        if (first != nullptr && ifd->cutoff_ < ifd->root_->depth_) {
            ifd->cutoff_++;
            continue;
        }
        struct rm_class *cl = borrow_candidate(ifd, first);
        return cl != nullptr ? serve(ifd, cl, op, *now, false, first) : nullptr;
    }
}

bool has_backlog(const struct rm_ifdat *ifd)
{
    for (int cpri = 0; cpri < RM_MAXPRIO; cpri++)
        if (ifd->na_[cpri] != 0)
            return true;
    return false;
}

// Ticks until an engine time value (at least one).
int ticks_until(const struct timeval *when)
{
    struct timeval now;
    altq_microtime(&now);
    int64_t us = (static_cast<int64_t>(when->tv_sec) - now.tv_sec) * 1000000 + (when->tv_usec - now.tv_usec);
    if (us <= 0)
        return 1;
    // Rounding up keeps the callout from firing before the time is reached: 15000 us with a 10000
    // us tick gives 2.
    int64_t t = us / tick + 1;
    // Half of INT_MAX leaves room for the extra tick the caller adds.
    return t > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(t);
}

}  // namespace

extern "C" {

int rm_tv_delta(const struct timeval *a, const struct timeval *b)
{
    int delta = static_cast<int>(a->tv_usec - b->tv_usec);
    int64_t xxs = static_cast<int64_t>(a->tv_sec) - b->tv_sec;
    if (xxs == 0)
        return delta;
    // The microsecond difference may be negative and the second corrects it: 5.1 s minus 4.9 s is
    // -800000 + 1000000 = 200000.
    if (xxs == 1)
        return delta + 1000000;
    if (xxs == 2)
        return delta + 2000000;
    return 2000000;
}

void rm_tv_add(const struct timeval *t, int64_t delta, struct timeval *out)
{
    int64_t us = static_cast<int64_t>(t->tv_usec) + delta;
    int64_t sec = static_cast<int64_t>(t->tv_sec) + us / 1000000;
    us %= 1000000;
    // Division truncates toward zero, so a negative sum leaves a negative remainder and needs a
    // borrowed second: 5 s 100 us minus 300 us becomes 4 s 999800 us. Both fields of t are read
    // before out is written, so callers may pass the same timeval for both.
    if (us < 0) {
        us += 1000000;
        sec--;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_usec = static_cast<suseconds_t>(us);
}

void rmc_root_overlimit(struct rm_class *, struct rm_class *)
{
    // rmc_under_limit lets a class without a parent through before it reaches the action, so a
    // call here means the tree is inconsistent.
    panic("rmc_root_overlimit");
}

struct rm_class *rmc_newclass(int pri, struct rm_ifdat *ifd, uint32_t nsecPerByte, rm_overlimit_fn action, int maxq,
                              struct rm_class *parent, struct rm_class *borrow, uint32_t maxidle, int minidle,
                              uint32_t offtime, int pktsize, int flags)
{
    // pri indexes the per-priority arrays and nsecPerByte is a divisor, so both are checked before
    // anything is allocated.
    if (pri >= RM_MAXPRIO || pri < 0 || nsecPerByte == 0)
        return nullptr;
    // Zeroed memory matters: undertime_ at 0 means no limit, and sleeping_, bytes_alloc_ and the
    // statistics start from 0.
    auto *cl = static_cast<struct rm_class *>(malloc_bsd(sizeof(struct rm_class), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (cl == nullptr)
        return nullptr;
    cl->q_ = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (cl->q_ == nullptr) {
        free_bsd(cl, M_DEVBUF);
        return nullptr;
    }
    callout_init(&cl->callout_);
    cl->parent_ = parent;
    cl->borrow_ = borrow;
    cl->leaf_ = 1;
    cl->ifdat_ = ifd;
    cl->pri_ = pri;
    // 1000 ns a byte becomes 1000000 bytes a second.
    cl->allotment_ = RM_NS_PER_SEC / nsecPerByte;
    cl->depth_ = 0;
    cl->qthresh_ = 0;
    cl->ns_per_byte_ = nsecPerByte;
    qlimit(cl->q_) = maxq;
    qtype(cl->q_) = Q_DROPHEAD;
    cl->flags_ = flags;
    set_idle_params(cl, nsecPerByte, maxidle, minidle, offtime);
    cl->overlimit = action;

    if (flags & (RMCF_RED | RMCF_RIO)) {
        int red_flags = 0;
        if (flags & RMCF_FLOWVALVE)
            red_flags |= REDF_FLOWVALVE;
        if (flags & RMCF_ECN)
            red_flags |= REDF_ECN;
        if (flags & RMCF_CLEARDSCP)
            red_flags |= RIOF_CLEARDSCP;
        // The packet time in microseconds: 800 ns a byte and 1500 bytes give 1200.
        int64_t pkttime = static_cast<int64_t>(nsecPerByte) * (pktsize > 0 ? pktsize : 0) / 1000;
        int pt = clamp_int(pkttime, 0, RED_PKTTIME_MAX);
        if (flags & RMCF_RED) {
            cl->red_ = red_alloc(0, 0, red_limit_share(qlimit(cl->q_), 10), red_limit_share(qlimit(cl->q_), 30),
                                 red_flags, pt);
            // The type changes only after the allocation succeeded. On failure the class still
            // works, as a plain drop-head queue. When both flags are set, RED is taken.
            if (cl->red_ != nullptr)
                qtype(cl->q_) = Q_RED;
        } else {
            cl->rio_ = rio_alloc(0, nullptr, red_flags, pt);
            if (cl->rio_ != nullptr)
                qtype(cl->q_) = Q_RIO;
        }
    }

    struct rm_class *peer = ifd->active_[pri];
    if (peer != nullptr) {
        cl->peer_ = peer;
        // Find the ring's last member, the one pointing back to active_, so that the new class
        // gets its turn after the existing ones.
        while (peer->peer_ != ifd->active_[pri])
            peer = peer->peer_;
        peer->peer_ = cl;
    } else {
        ifd->active_[pri] = cl;
        cl->peer_ = cl;
    }
    if (cl->parent_ != nullptr) {
        cl->next_ = parent->children_;
        parent->children_ = cl;
        parent->leaf_ = 0;
    }
    // Needs parent_ linked. The new class is at depth 0 and its ancestors are raised to fit.
    depth_compute(cl);
    if (ifd->wrr_) {
        ifd->num_[pri]++;
        ifd->alloc_[pri] += cl->allotment_;
        wrr_set_weights(ifd);
    }
    return cl;
}

int rmc_modclass(struct rm_class *cl, uint32_t nsecPerByte, int maxq, uint32_t maxidle, int minidle, uint32_t offtime,
                 int)
{
    if (nsecPerByte == 0)
        return EINVAL;
    struct rm_ifdat *ifd = cl->ifdat_;
    // Saved before the overwrite so that the priority's total can be adjusted by the difference
    // alone.
    int64_t old_allotment = cl->allotment_;
    cl->allotment_ = RM_NS_PER_SEC / nsecPerByte;
    cl->qthresh_ = 0;
    cl->ns_per_byte_ = nsecPerByte;
    qlimit(cl->q_) = maxq;
    set_idle_params(cl, nsecPerByte, maxidle, minidle, offtime);
    cl->minidle_ = 0;  // a modified class keeps no negative minimum
    if (ifd->wrr_) {
        ifd->alloc_[cl->pri_] += cl->allotment_ - old_allotment;
        wrr_set_weights(ifd);
    }
    return 0;
}

int rmc_init(struct ifq *ifq, struct rm_ifdat *ifd, uint32_t nsecPerByte, void (*restart)(struct ifq *), int maxq,
             int maxqueued, uint32_t maxidle, int minidle, uint32_t offtime, int flags)
{
    int mtu = ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_mtu : 0;
    if (mtu < 1) {
        log(LOG_ERR, "altq: %s: invalid MTU (interface not initialized?)\n",
            ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?");
        return EINVAL;
    }
    if (nsecPerByte == 0)
        return EINVAL;
    *ifd = rm_ifdat{};
    ifd->ifq_ = ifq;
    ifd->restart = restart;
    // A count outside 1 to RM_MAXQUEUED falls back to the maximum, because it bounds the indexes
    // into the slot arrays.
    ifd->maxqueued_ = maxqueued >= 1 && maxqueued <= RM_MAXQUEUED ? maxqueued : RM_MAXQUEUED;
    ifd->ns_per_byte_ = nsecPerByte;
    ifd->maxpkt_ = mtu;
    ifd->wrr_ = (flags & RMCF_WRR) ? 1 : 0;
    ifd->efficient_ = (flags & RMCF_EFFICIENT) ? 1 : 0;
    int64_t mtu_time = static_cast<int64_t>(mtu) * nsecPerByte;
    // Limits how far the modelled link time may run ahead of the clock: 16 maximum packets, or 4
    // when one takes over 10 ms. 1500 bytes at 800 ns give 1200 * 16 = 19200 us; at 10000 ns they
    // give 15000 * 4 = 60000 us.
    int64_t iftime = mtu_time / 1000 * (mtu_time > 10000000 ? 4 : 16);
    ifd->maxiftime_ = clamp_int(iftime, 1, kIdleMax);
    reset_cutoff(ifd);
    // The root needs ifd's rates, flags and maxpkt_ in place, since creating it also sets the
    // weights. It joins the ring of priority 0 and has neither parent nor lender.
    ifd->root_ =
        rmc_newclass(0, ifd, nsecPerByte, rmc_root_overlimit, maxq, nullptr, nullptr, maxidle, minidle, offtime, 0, 0);
    if (ifd->root_ == nullptr) {
        log(LOG_ERR, "rmc_init: root class not allocated\n");
        return ENOMEM;
    }
    ifd->root_->depth_ = 0;
    return 0;
}

void rmc_dropall(struct rm_class *cl)
{
    struct rm_ifdat *ifd = cl->ifdat_;
    // An empty class is not counted in na_, so the decrement at the end must be skipped.
    if (qempty(cl->q_))
        return;
    while (struct mbuf *m = _getq(cl->q_)) {
        cl->stats_.drop_cnt.packets++;
        cl->stats_.drop_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        m_freem(m);
    }
    if (qtype(cl->q_) == Q_RED)
        red_purged(cl->red_);
    else if (qtype(cl->q_) == Q_RIO)
        rio_purged(cl->rio_);
    ifd->na_[cl->pri_]--;
}

void rmc_delete_class(struct rm_ifdat *ifd, struct rm_class *cl)
{
    // Children would keep a pointer to the freed parent, so a tree has to be deleted from the
    // leaves up.
    ALTQ_ASSERT(cl->children_ == nullptr);
    // The callout carries this class as its argument, so it is stopped before the memory goes
    // away.
    callout_stop(&cl->callout_);
    rmc_dropall(cl);
    if (ifd->pollcache_ == cl)
        ifd->pollcache_ = nullptr;
    if (cl->parent_ != nullptr) {
        // Walking the address of the link, not the node, lets the first child and later siblings
        // be unlinked the same way.
        struct rm_class **pp = &cl->parent_->children_;
        while (*pp != nullptr && *pp != cl)
            pp = &(*pp)->next_;
        if (*pp == cl)
            *pp = cl->next_;
        if (cl->parent_->children_ == nullptr)
            cl->parent_->leaf_ = 1;
    }
    struct rm_class *p = ifd->active_[cl->pri_];
    if (p != nullptr) {
        if (p != p->peer_) {
            // The ring is singly linked, so the predecessor is found by going round. The class
            // must be in this ring or the walk does not end.
            while (p->peer_ != cl)
                p = p->peer_;
            p->peer_ = cl->peer_;
            if (ifd->active_[cl->pri_] == cl)
                ifd->active_[cl->pri_] = cl->peer_;
        } else {
            ALTQ_ASSERT(p == cl);
            ifd->active_[cl->pri_] = nullptr;
        }
    }
    depth_recompute(cl->parent_);
    if (ifd->wrr_) {
        ifd->alloc_[cl->pri_] -= cl->allotment_;
        ifd->num_[cl->pri_]--;
        wrr_set_weights(ifd);
    }
    red_destroy(cl->red_);
    rio_destroy(cl->rio_);
    free_bsd(cl->q_, M_DEVBUF);
    free_bsd(cl, M_DEVBUF);
}

int rmc_queue_packet(struct rm_class *cl, struct mbuf *m, struct altq_pktattr *pa)
{
    struct rm_ifdat *ifd = cl->ifdat_;
    int cpri = cl->pri_;
    // Taken before the enqueue: na_ may rise only when the class goes from empty to holding
    // packets.
    bool is_empty = qempty(cl->q_);
    struct timeval now;
    altq_microtime(&now);
    if (ifd->cutoff_ > 0) {
        // A class under its limit that now has a packet should not wait behind borrowers, so the
        // cutoff drops to its own depth.
        if (tv_lt(&cl->undertime_, &now)) {
            if (ifd->cutoff_ > cl->depth_)
                ifd->cutoff_ = cl->depth_;
        } else {
            // Over its limit: the lowest ancestor under its limit sets the cutoff.
            for (struct rm_class *b = cl->borrow_; b != nullptr && b->depth_ < ifd->cutoff_; b = b->borrow_)
                if (tv_lt(&b->undertime_, &now)) {
                    ifd->cutoff_ = b->depth_;
                    break;
                }
        }
    }
    if (class_addq(cl, m, pa) < 0)
        return -1;
    if (is_empty)
        ifd->na_[cpri]++;
    // Checked after queueing, so the newest packet stays: with a limit of 50, the 51st is queued
    // and the oldest is dropped.
    if (qlen(cl->q_) > qlimit(cl->q_)) {
        drop_head(cl);
        return -1;
    }
    return 0;
}

int rmc_under_limit(struct rm_class *cl, struct timeval *now)
{
    struct rm_class *p = cl;
    struct rm_ifdat *ifd = cl->ifdat_;
    ifd->borrowed_[ifd->qi_] = nullptr;
    // The root has nobody to borrow from and is not held back here.
    if (cl->parent_ == nullptr)
        return 1;
    if (cl->sleeping_) {
        // A sleeping class may be polled before its callout runs. Once its time has passed it is
        // woken here and the callout stopped, so it is not restarted a second time.
        if (tv_lt(now, &cl->undertime_))
            return 0;
        callout_stop(&cl->callout_);
        cl->sleeping_ = 0;
        cl->undertime_.tv_sec = 0;
        return 1;
    }
    struct rm_class *top = nullptr;
    // Climb the lenders until one is under its limit. p remembers the class that wants to send, cl
    // the lender being tried and top the last one found over its limit.
    while (cl->undertime_.tv_sec != 0 && tv_lt(now, &cl->undertime_)) {
        cl = cl->borrow_;
        if (cl == nullptr || cl->depth_ > ifd->cutoff_) {
            if (cl != nullptr)
                return 0;  // the cutoff stops the borrowing, with no action
            // An ancestor already at its floor is not passed on, so rmc_delay_action uses the
            // class's own offtime_ instead.
            if (top != nullptr && top->avgidle_ == top->minidle_)
                top = nullptr;
            // Set before the action, which measures the delay from this moment.
            p->overtime_ = *now;
            p->overlimit(p, top);
            return 0;
        }
        top = cl;
    }
    if (cl != p)
        ifd->borrowed_[ifd->qi_] = cl;
    return 1;
}

struct mbuf *rmc_dequeue_next(struct rm_ifdat *ifd, int op)
{
    // A full slot array refuses further dequeues until rmc_update_class_util has accounted for the
    // last packet. With RM_MAXQUEUED at 1, removals and updates must alternate.
    if (ifd->queued_ >= ifd->maxqueued_ || ifd->root_ == nullptr)
        return nullptr;
    // A dequeue that finds no class with packets chooses nothing and needs no time (drivers
    // dequeue until the queue is empty, so every burst ends with one).
    struct timeval now = {0, 0};
    if (ifd->pollcache_ != nullptr || has_backlog(ifd))
        altq_microtime(&now);
    return ifd->wrr_ ? wrr_dequeue_next(ifd, op, &now) : prr_dequeue_next(ifd, op, &now);
}

void rmc_update_class_util(struct rm_ifdat *ifd)
{
    struct rm_class *cl = ifd->class_[ifd->qo_];
    if (cl == nullptr)
        return;
    int pktlen = ifd->curlen_[ifd->qo_];
    struct rm_class *borrowed = ifd->borrowed_[ifd->qo_];
    struct rm_class *borrows = borrowed;
    cl->stats_.xmit_cnt.packets++;
    cl->stats_.xmit_cnt.bytes += static_cast<uint64_t>(pktlen);
    struct timeval *nowp = &ifd->now_[ifd->qo_];

    int64_t pkt_time = pkt_time_us(pktlen, ifd->ns_per_byte_);
    // ifnow_ models when the link finishes sending. If the packet left while earlier ones were
    // still on the wire, its time is added to the end of those, up to maxiftime_ past now;
    // otherwise it starts from now.
    if (tv_lt(nowp, &ifd->ifnow_)) {
        int iftime = rm_tv_delta(&ifd->ifnow_, nowp);
        if (iftime + pkt_time < ifd->maxiftime_)
            rm_tv_add(&ifd->ifnow_, pkt_time, &ifd->ifnow_);
        else
            rm_tv_add(nowp, ifd->maxiftime_, &ifd->ifnow_);
    } else {
        rm_tv_add(nowp, pkt_time, &ifd->ifnow_);
    }

    // The packet is charged to its class and each ancestor, since it uses part of their shares
    // too.
    for (struct rm_class *c = cl; c != nullptr; c = c->parent_) {
        int idle = rm_tv_delta(&ifd->ifnow_, &c->last_);
        if (idle >= 2000000)
            c->avgidle_ = c->maxidle_;
        int64_t ptime = pkt_time_us(pktlen, c->ns_per_byte_);
        // A running average kept at 32 times its value, so no fraction is lost. With avgidle_
        // 3200, idle 1000 and ptime 1500 the result is 3200 + 1000 - 1500 - 100 = 2600. Sending
        // faster than the class's rate makes ptime exceed idle and pulls it down.
        int64_t avgidle = static_cast<int64_t>(c->avgidle_) + idle - ptime - (c->avgidle_ >> kFilterGain);
        if (avgidle <= 0) {
            // The floor bounds how long a past burst can keep the class suspended.
            if (avgidle < c->minidle_)
                avgidle = c->minidle_;
            c->avgidle_ = static_cast<int>(avgidle);
            // The wait until the class may send again: one packet time plus 31/32 of the debt.
            // With avgidle -3200 and ptime 1000 that is 1000 + 3100 = 4100 us; with a floor of 0
            // it is just the packet time.
            int64_t tidle = ptime + (((1 - kPower) * avgidle) >> kFilterGain);
            rm_tv_add(nowp, tidle, &c->undertime_);
            c->stats_.over++;
        } else {
            c->avgidle_ = avgidle > c->maxidle_ ? c->maxidle_ : static_cast<int>(avgidle);
            c->undertime_.tv_sec = 0;
            if (c->sleeping_) {
                callout_stop(&c->callout_);
                c->sleeping_ = 0;
            }
        }
        // Classes below the lender count a borrow and the lender ends the counting: a leaf that
        // borrows from its grandparent adds one to itself and to its parent.
        if (borrows != nullptr) {
            if (borrows != c)
                c->stats_.borrows++;
            else
                borrows = nullptr;
        }
        c->last_ = ifd->ifnow_;
        c->last_pkttime_ = clamp_int(ptime, 0, kIdleMax);
    }
    if (ifd->root_ != nullptr && ifd->root_ != cl) {
        ifd->root_->stats_.xmit_cnt.packets++;
        ifd->root_->stats_.xmit_cnt.bytes += static_cast<uint64_t>(pktlen);
    }

    if (borrowed != nullptr && ifd->cutoff_ >= borrowed->depth_) {
        // If the borrower has run dry or the lender is now over its limit, the old level means
        // little and the tree is searched again. Otherwise borrowing stays open up to this lender.
        if (qlen(cl->q_) <= 0 || tv_lt(nowp, &borrowed->undertime_))
            tl_satisfied(ifd, nowp);
        else
            ifd->cutoff_ = borrowed->depth_;
    }

    // Released last, because nowp points into the slot and is used up to here.
    ifd->borrowed_[ifd->qo_] = nullptr;
    ifd->class_[ifd->qo_] = nullptr;
    ifd->qo_ = (ifd->qo_ + 1) % ifd->maxqueued_;
    ifd->queued_--;
}

void rmc_delay_action(struct rm_class *cl, struct rm_class *borrow)
{
    cl->stats_.overactions++;
    // Measured before undertime_ is moved below, so the extra delay is counted once.
    int ndelay = rm_tv_delta(&cl->undertime_, &cl->overtime_);
    if (cl->sleeping_)
        return;
    // The off time includes the packet just sent: with offtime_ 5000 and a last packet of 1200 us,
    // 3800 are added.
    int extradelay = (borrow != nullptr ? borrow->offtime_ : cl->offtime_) - cl->last_pkttime_;
    if (extradelay > 0) {
        rm_tv_add(&cl->undertime_, extradelay, &cl->undertime_);
        ndelay += extradelay;
    }
    cl->sleeping_ = 1;
    cl->stats_.delays++;
    // Short waits get a fixed 2 ticks, longer ones a tick beyond the rounded-up time, so that
    // undertime_ has passed when the callout fires.
    int t = ndelay > tick * 2 ? ticks_until(&cl->undertime_) + 1 : 2;
    callout_reset(&cl->callout_, t, rmc_restart, cl);
}

void rmc_restart(void *arg)
{
    auto *cl = static_cast<struct rm_class *>(arg);
    struct rm_ifdat *ifd = cl->ifdat_;
    struct ifq *ifq = ifd->ifq_;
    altq_queue_lock(ifq);
    // The class may have been woken by rmc_under_limit while this callout waited for the lock, so
    // the flag is checked again under it.
    if (cl->sleeping_) {
        cl->sleeping_ = 0;
        cl->undertime_.tv_sec = 0;
        // With the slots full, a dequeue would return nothing, so the class is only marked awake
        // and the lock released here.
        if (ifd->queued_ < ifd->maxqueued_ && ifd->restart != nullptr) {
            ifd->restart(ifq);  // takes over the lock
            return;
        }
    }
    altq_queue_unlock(ifq);
}

int64_t rmc_get_weight(struct rm_ifdat *ifd, int pri)
{
    return pri >= 0 && pri < RM_MAXPRIO ? ifd->M_[pri] : 0;
}

}  // extern "C"

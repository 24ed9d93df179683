// Random early detection: the average, early drops and ECN marks, the flow valve that
// penalises flows which keep sending into drops, and the RED discipline's device.
#include "sys/altq/altq_red.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_dev.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/ip_wire.h"

extern "C" {
// The three defaults apply where red_alloc is given 0 or less. red_setdefaults changes them for
// states allocated later; existing ones keep their copies.
int default_th_min = 5;
int default_th_max = 15;
int default_inv_pmax = 10;

// Indexed by a flow's drop probability in steps of 1/128. fv_alloc divides the entries by the
// upper threshold plus 5 to get the flow valve's limits. Entry 0 is not used as a limit, because
// fraction_for takes entry 1 instead.
const int32_t brtt_tab[128] = {
    0,     1262010, 877019, 703694, 598706, 525854, 471107, 427728, 392026, 361788, 335598, 312506, 291850,
    273158, 256081, 240361, 225800, 212247, 199585, 187788, 178388, 169544, 161207, 153333, 145888, 138841,
    132165, 125836, 119834, 114141, 108739, 103612, 98747,  94129,  89746,  85585,  81637,  77889,  74333,
    70957,  67752,  64711,  61824,  59084,  56482,  54013,  51667,  49440,  47325,  45315,  43406,  41591,
    39866,  38227,  36667,  35184,  33773,  32430,  31151,  29933,  28774,  27668,  26615,  25611,  24653,
    23740,  22868,  22035,  21240,  20481,  19755,  19062,  18399,  17764,  17157,  16576,  16020,  15487,
    14976,  14487,  14017,  13567,  13136,  12721,  12323,  11941,  11574,  11222,  10883,  10557,  10243,
    9942,   9652,   9372,   9103,   8844,   8594,   8354,   8122,   7898,   7682,   7474,   7273,   7079,
    6892,   6711,   6536,   6367,   6204,   6046,   5893,   5746,   5603,   5464,   5330,   5201,   5075,
    4954,   4836,   4722,   4611,   4504,   4400,   4299,   4201,   4106,   4014,   3924};
}

// The flow valve's state (the RED state points at it).
constexpr int kFvFlows = 64;
// Sets both the scale of p and its decay: each packet let through takes 1/128 off p.
constexpr int kFvPShift = 7;
constexpr int kFvPScale = 1 << (RED_FP_SHIFT + kFvPShift);  // 2^19
// The weight of the flow's share average: each update takes off 1/32 of the old value.
constexpr int kFvFShift = 5;
// A flow's share is recomputed once per this many of its packets.
constexpr int kFvFCount = 10;
constexpr int kFvBTabSize = 128;

// One tracked flow, keyed by family and addresses. A lastdrop of zero seconds marks the entry as
// unused, and an IPv4 address fills the first four bytes of its array with the rest zero.
struct red_fve {
    struct red_fve *next, *prev;
    int state;  // 0 green, 1 red
    int p;      // drop probability, scaled 2^(12+7)
    int f;      // fraction
    int count;
    uint32_t ifseq;
    struct timeval lastdrop;
    int family;
    uint8_t src[16], dst[16];
};

// Every entry is on the LRU list at all times, used or not. An entry moves to the head only
// together with a fresh lastdrop, so the list is ordered by last drop and lookups can stop at the
// first stale entry.
struct flowvalve {
    uint32_t ifseq;
    int flows;
    int pthresh;
    struct red_fve *head;  // LRU list, most recent first
    struct red_fve entries[kFvFlows];
    int p2ftab[kFvBTabSize];
    uint32_t pass, predrop, alloc, escape;
};


namespace {

constexpr int kDefaultWeight = 512;
constexpr int kDefaultPktTime = 800;
constexpr int kRedDevLimit = 60;

// Decay tables shared by RED states of equal weight; wtab_alloc and wtab_destroy count the users.
struct wtab *wtab_list;

// Microseconds from a to b, for idle ageing: whole seconds first, so that long idles do not
// wrap.
int64_t usec_between(const struct timeval &a, const struct timeval &b)
{
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 + (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

// ---- The flow valve --------------------------------------------------------------------------------

// The family and addresses of the packet the attributes describe (false when unusable).
bool flow_of(struct mbuf *m, const struct altq_pktattr *pa, int *family, uint8_t src[16], uint8_t dst[16])
{
    if (pa == nullptr || (pa->pattr_af != ALTQ_AF_INET && pa->pattr_af != ALTQ_AF_INET6))
        return false;
    int need = pa->pattr_af == ALTQ_AF_INET ? IP_HDR_LEN : 40;
    // The header pointer comes from the attributes, so it is checked to lie inside this packet
    // before addresses are read through it.
    if (!altq_hdr_in_packet(m, pa->pattr_hdr, need))
        return false;
    // Clears the twelve bytes an IPv4 address leaves over, since fv_lookup compares all sixteen.
    std::memset(src, 0, 16);
    std::memset(dst, 0, 16);
    *family = pa->pattr_af;
    if (pa->pattr_af == ALTQ_AF_INET) {
        std::memcpy(src, pa->pattr_hdr + 12, 4);
        std::memcpy(dst, pa->pattr_hdr + 16, 4);
    } else {
        std::memcpy(src, pa->pattr_hdr + 8, 16);
        std::memcpy(dst, pa->pattr_hdr + 24, 16);
    }
    return true;
}

void fv_unlink(struct flowvalve *fv, struct red_fve *e)
{
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        fv->head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

// Callers set lastdrop to the current time as well; without that the list would lose its order.
void fv_to_head(struct flowvalve *fv, struct red_fve *e)
{
    if (fv->head == e)
        return;
    fv_unlink(fv, e);
    e->next = fv->head;
    if (fv->head != nullptr)
        fv->head->prev = e;
    fv->head = e;
}

struct flowvalve *fv_alloc(const red_t *rp)
{
    auto *fv = static_cast<struct flowvalve *>(malloc_bsd(sizeof(struct flowvalve), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (fv == nullptr)
        return nullptr;
    for (int i = 0; i < kFvFlows; i++) {
        struct red_fve *e = &fv->entries[i];
        e->prev = i > 0 ? &fv->entries[i - 1] : nullptr;
        e->next = i + 1 < kFvFlows ? &fv->entries[i + 1] : nullptr;
    }
    fv->head = &fv->entries[0];
    // Flows become suspect above RED's maximum early-drop probability. With an inv_pmax of 10 this
    // is 524288 / 10 = 52428, which takes 13 drops of 4096 with no decay between them.
    fv->pthresh = kFvPScale / (rp->red_inv_pmax > 0 ? rp->red_inv_pmax : 1);
    // Needs red_thmax, so red_alloc calls this after the thresholds are set. With a threshold of
    // 15, entry 1 becomes 1262010 / 20 = 63100.
    for (int i = 0; i < kFvBTabSize; i++)
        fv->p2ftab[i] = static_cast<int>(((static_cast<int64_t>(brtt_tab[i]) << 8) / (rp->red_thmax + 5)) >> 8);
    return fv;
}

struct red_fve *fv_lookup(struct flowvalve *fv, int family, const uint8_t *src, const uint8_t *dst,
                      const struct timeval &now)
{
    int walked = 0;
    for (struct red_fve *e = fv->head; e != nullptr; e = e->next) {
        if (e->lastdrop.tv_sec == 0)
            break;
        // The list is in order of last drop, so once one entry is too old the rest are too.
        // Zeroing its time makes later lookups stop here without checking the age again.
        if (now.tv_sec - e->lastdrop.tv_sec > 3) {
            e->lastdrop.tv_sec = 0;  // unused from now on
            break;
        }
        walked++;
        if (e->family == family && std::memcmp(e->src, src, 16) == 0 && std::memcmp(e->dst, dst, 16) == 0)
            return e;
    }
    // Only a full miss has walked all live entries, so the count is refreshed here and not on a
    // hit.
    fv->flows = walked;
    return nullptr;
}

// Gives the share above which a flow with drop probability p counts as unresponsive. Bits 12 to 18
// of p are the index: 53248 gives 13. A p at or above the full scale of 0x80000 uses the last
// entry.
int fraction_for(const struct flowvalve *fv, int p)
{
    if (p >= 0x80000)
        return fv->p2ftab[127];
    int idx = (p & 0x7f000) >> 12;
    return fv->p2ftab[idx != 0 ? idx : 1];
}

// Whether the arriving packet is blocked; *found: its entry, for a drop that follows.
bool fv_checkflow(struct flowvalve *fv, struct mbuf *m, const struct altq_pktattr *pa, struct red_fve **found)
{
    *found = nullptr;
    // Counts arrivals seen by the valve, the base against which a flow's own packets are measured.
    fv->ifseq++;
    int family;
    uint8_t src[16], dst[16];
    if (!flow_of(m, pa, &family, src, dst))
        return false;
    struct timeval now;
    altq_microtime(&now);
    struct red_fve *e = fv_lookup(fv, family, src, dst, now);
    if (e == nullptr)
        return false;
    *found = e;
    if (++e->count >= kFvFCount) {
        uint32_t span = fv->ifseq - e->ifseq;
        // Ten packets of this flow out of span arrivals give its share in 12-bit fixed point,
        // added to a decaying sum. A flow that sends every packet has a span of 10 and adds 4096,
        // so f settles near 32 times the share.
        if (span != 0)
            e->f = static_cast<int>((static_cast<int64_t>(kFvFCount) << RED_FP_SHIFT) / span) + e->f - (e->f >> kFvFShift);
        e->ifseq = fv->ifseq;
        e->count = 0;
    }
    if (e->state == 0) {
        // Both tests must hold: many drops alone do not condemn a flow whose share is small.
        if (e->p > fv->pthresh && e->f > fraction_for(fv, e->p))
            e->state = 1;
    }
    if (e->state == 1) {
        // A blocked flow is released only when more than a second has passed since its last drop.
        // Blocked packets renew lastdrop below, so it has to stay quiet for that long.
        if (usec_between(e->lastdrop, now) > 1000000) {
            e->state = 0;
            e->p = 0;
            fv->escape++;
        } else {
            fv_to_head(fv, e);
            e->lastdrop = now;
            fv->predrop++;
            return true;
        }
    }
    e->p -= e->p >> kFvPShift;
    if (e->p < 0)
        e->p = 0;
    fv->pass++;
    return false;
}

void fv_dropbyred(struct flowvalve *fv, struct mbuf *m, const struct altq_pktattr *pa, struct red_fve *e)
{
    int family;
    uint8_t src[16], dst[16];
    if (!flow_of(m, pa, &family, src, dst))
        return;
    struct timeval now;
    altq_microtime(&now);
    // No entry was passed on if the valve was skipped for having no live flows, so the flow is
    // looked up here.
    if (e == nullptr)
        e = fv_lookup(fv, family, src, dst, now);
    if (e == nullptr) {
        // Reclaim the least recently used entry.
        e = fv->head;
        while (e->next != nullptr)
            e = e->next;
        e->family = family;
        std::memcpy(e->src, src, 16);
        std::memcpy(e->dst, dst, 16);
        e->state = 0;
        e->p = e->f = e->count = 0;
        // One behind the current count, so the first share computation cannot divide by zero.
        e->ifseq = fv->ifseq - 1;
        fv->flows++;
        fv->alloc++;
    }
    fv_to_head(fv, e);
    // Adds 1/128 of the full scale per drop, against the small decay for each packet that passes.
    e->p += RED_FP_ONE;
    e->lastdrop = now;
}

// ---- RED's arithmetic ------------------------------------------------------------------------------

int weight_shift(int w)
{
    int shift = 0;
    while ((1 << (shift + 1)) <= w)
        shift++;
    return shift;
}

// Decays the average as if the link had sent full packets throughout the idle time. With 800
// microseconds per packet, 80 ms idle counts as 100 - 1 = 99 packets. A clock that went backwards
// gives a negative count and leaves the average unchanged.
void age_average(red_t *rp)
{
    rp->red_idle = 0;
    struct timeval now;
    altq_microtime(&now);
    int64_t t = usec_between(rp->red_last, now);
    // After a minute of idling the old average says nothing about the queue, so it is simply
    // cleared.
    if (t > 60 * 1000000LL) {
        rp->red_avg = 0;
        return;
    }
    int64_t n = t / rp->red_pkttime - 1;
    if (n > 0) {
        int ni = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
        // The average is shifted down before the multiplication; pow_w's factor carries the same
        // 12 fraction bits and puts them back.
        rp->red_avg = (rp->red_avg >> RED_FP_SHIFT) * pow_w(rp->red_wtab, ni);
    }
}

// Counts the drop and frees the packet; the arriving packet is the one dropped.
int drop_arrival(red_t *rp, struct mbuf *m, struct altq_pktattr *pa, bool forced, struct red_fve *e)
{
    if (forced)
        rp->drop_forced++;
    else
        rp->drop_unforced++;
    rp->drop_cnt.packets++;
    rp->drop_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    // Restarts the spacing between early drops, which drop_early widens or narrows by this count.
    rp->red_count = 0;
    // Has to come before the packet is freed, since the flow is read from its header.
    if (rp->red_flowvalve != nullptr)
        fv_dropbyred(rp->red_flowvalve, m, pa, e);
    m_freem(m);
    return -1;
}

// ---- The RED device ---------------------------------------------------------------------------------

struct red_queue {
    struct red_queue *next;
    struct ifq *ifq;
    class_queue_t *q;
    red_t *red;
};

// Links the attached RED devices; red_ifattach adds a state only after the attach succeeded, so
// its failure paths need no unlinking.
struct red_queue *red_list;

int red_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *rq = static_cast<struct red_queue *>(ifq->altq_disc);
    if (!(m->m_flags & M_PKTHDR)) {
        log(LOG_ERR, "altq: packet for %s does not have pkthdr\n",
            ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?");
        m_freem(m);
        return ENOBUFS;
    }
    if (red_addq(rq->red, rq->q, m, pa) < 0)
        return ENOBUFS;
    ifq->ifq_len++;
    return 0;
}

struct mbuf *red_dequeue(struct ifq *ifq, int op)
{
    auto *rq = static_cast<struct red_queue *>(ifq->altq_disc);
    if (op == ALTDQ_POLL)
        return qhead(rq->q);
    struct mbuf *m = red_getq(rq->red, rq->q);
    // Only a packet actually returned is taken off the count, since red_getq also runs on an empty
    // queue.
    if (m != nullptr)
        ifq->ifq_len--;
    return m;
}

int red_request(struct ifq *ifq, int req, void *)
{
    auto *rq = static_cast<struct red_queue *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        _flushq(rq->q);
        // The flush bypasses red_getq, so RED has to be told that its idle time starts now.
        red_purged(rq->red);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

struct red_queue *red_find(const char *name)
{
    return static_cast<struct red_queue *>(altq_lookup(name, ALTQT_RED));
}

// Also used on a half-built state when an allocation failed in red_ifattach, so both pointers may
// be null.
void red_queue_free(struct red_queue *rq)
{
    if (rq->red != nullptr)
        red_destroy(rq->red);
    if (rq->q != nullptr) {
        _flushq(rq->q);
        free_bsd(rq->q, M_DEVBUF);
    }
    free_bsd(rq, M_DEVBUF);
}

void red_unlink(struct red_queue *rq)
{
    for (struct red_queue **pp = &red_list; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == rq) {
            *pp = rq->next;
            return;
        }
    log(LOG_ERR, "red_detach: no state found in red_list!\n");
}

int red_ifdetach(struct red_queue *rq)
{
    struct ifq *ifq = rq->ifq;
    if (ifq->altq_disc == rq) {
        if (altq_is_enabled(ifq))
            altq_disable(ifq);
        // On failure the state stays listed and intact, and the caller decides what becomes of it.
        if (int err = altq_detach(ifq))
            return err;
    }
    red_unlink(rq);
    red_queue_free(rq);
    return 0;
}

void red_ifgone(struct ifnet *ifp);

int red_ifattach(const char *name)
{
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    auto *rq = static_cast<struct red_queue *>(malloc_bsd(sizeof(struct red_queue), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (rq == nullptr)
        return ENOMEM;
    rq->q = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    // Zeroes select the defaults for weight, probability, thresholds and packet time, with neither
    // ECN nor the flow valve.
    rq->red = red_alloc(0, 0, 0, 0, 0, 0);
    if (rq->q == nullptr || rq->red == nullptr) {
        red_queue_free(rq);
        return ENOMEM;
    }
    rq->ifq = &ifp->if_snd;
    qlimit(rq->q) = kRedDevLimit;
    qtype(rq->q) = Q_RED;
    int err = altq_attach(rq->ifq, ALTQT_RED, rq, red_enqueue, red_dequeue, red_request, nullptr, nullptr);
    if (err != 0) {
        red_queue_free(rq);
        return err;
    }
    rq->next = red_list;
    red_list = rq;
    altq_on_ifgone(ALTQT_RED, red_ifgone);
    return 0;
}

// Configure: fields a client gives are checked here, before anything changes.
int red_config_check(const struct red_conf &fc)
{
    if (fc.red_weight < 0 || fc.red_weight > RED_WEIGHT_MAX)
        return EINVAL;
    if (fc.red_inv_pmax < 0 || fc.red_inv_pmax > RED_INVPMAX_MAX)
        return EINVAL;
    if (fc.red_thmin < 0 || fc.red_thmax < 0 || fc.red_thmin > RED_THRESH_MAX || fc.red_thmax > RED_THRESH_MAX)
        return EINVAL;
    // Zero stands for the default, so the thresholds are compared after substitution. A minimum of
    // 20 with the maximum left at 0 is refused when the default maximum is 15.
    int thmin = fc.red_thmin != 0 ? fc.red_thmin : default_th_min;
    int thmax = fc.red_thmax != 0 ? fc.red_thmax : default_th_max;
    if (thmax <= thmin)
        return EINVAL;
    if (fc.red_limit < 0 || fc.red_pkttime < 0 || fc.red_pkttime > RED_PKTTIME_MAX)
        return EINVAL;
    return 0;
}

int red_config(struct red_conf *fc)
{
    struct red_queue *rq = red_find(altq_ifname(fc->ifname));
    if (rq == nullptr)
        return EBADF;
    if (int err = red_config_check(*fc))
        return err;
    // Allocated before the lock is taken and before anything is flushed, so a failure leaves the
    // running configuration untouched.
    red_t *rp = red_alloc(fc->red_weight, fc->red_inv_pmax, fc->red_thmin, fc->red_thmax, fc->red_flags,
                          fc->red_pkttime);
    if (rp == nullptr)
        return ENOMEM;
    // The limit may not be below the upper threshold, or the queue would fill before RED's forced
    // drops could begin. A request of 0 with a maximum of 15 gets 15.
    int limit = fc->red_limit < rp->red_thmax ? rp->red_thmax : fc->red_limit;
    altq_queue_lock(rq->ifq);
    _flushq(rq->q);
    if (altq_is_enabled(rq->ifq))
        rq->ifq->ifq_len = 0;
    qlimit(rq->q) = limit;
    red_t *old = rq->red;
    // The new state starts with an average of 0 and fresh counters, which is consistent with the
    // queue flushed just above.
    rq->red = rp;
    altq_queue_unlock(rq->ifq);
    red_destroy(old);
    // The values in use are written back, so the client sees what its zeroes and its limit became.
    fc->red_limit = limit;
    fc->red_inv_pmax = rp->red_inv_pmax;
    fc->red_thmin = rp->red_thmin;
    fc->red_thmax = rp->red_thmax;
    return 0;
}

int red_getstats_cmd(struct red_stats *q)
{
    struct red_queue *rq = red_find(altq_ifname(q->ifname));
    if (rq == nullptr)
        return EBADF;
    altq_queue_lock(rq->ifq);
    // Read under the lock because red_config may replace and free the RED state.
    const red_t *rp = rq->red;
    q->q_len = qlen(rq->q);
    q->q_limit = qlimit(rq->q);
    // Removes the weight's scale but keeps the 12 fraction bits, so a mean of 5 packets is
    // reported as 20480.
    int64_t avg = rp->red_avg >> rp->red_wshift;
    q->q_avg = avg > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avg);
    q->xmit_packets = rp->xmit_cnt.packets;
    q->xmit_bytes = rp->xmit_cnt.bytes;
    q->drop_packets = rp->drop_cnt.packets;
    q->drop_bytes = rp->drop_cnt.bytes;
    q->drop_forced = rp->drop_forced;
    q->drop_unforced = rp->drop_unforced;
    q->marked_packets = rp->marked_packets;
    q->weight = rp->red_weight;
    q->inv_pmax = rp->red_inv_pmax;
    q->th_min = rp->red_thmin;
    q->th_max = rp->red_thmax;
    const struct flowvalve *fv = rp->red_flowvalve;
    q->fv_flows = fv != nullptr ? static_cast<uint32_t>(fv->flows) : 0;
    q->fv_pass = fv != nullptr ? fv->pass : 0;
    q->fv_predrop = fv != nullptr ? fv->predrop : 0;
    q->fv_alloc = fv != nullptr ? fv->alloc : 0;
    q->fv_escape = fv != nullptr ? fv->escape : 0;
    altq_queue_unlock(rq->ifq);
    return 0;
}

int red_setdefaults(const struct redparams *rp)
{
    if (rp->th_min < 0 || rp->th_max <= rp->th_min || rp->th_max > RED_THRESH_MAX || rp->inv_pmax < 1 ||
        rp->inv_pmax > RED_INVPMAX_MAX)
        return EINVAL;
    default_th_min = rp->th_min;
    default_th_max = rp->th_max;
    default_inv_pmax = rp->inv_pmax;
    return 0;
}

void red_ifgone(struct ifnet *ifp)
{
    struct red_queue **pp = &red_list;
    while (*pp != nullptr) {
        struct red_queue *rq = *pp;
        if (rq->ifq == &ifp->if_snd) {
            *pp = rq->next;
            red_queue_free(rq);
        } else {
            pp = &rq->next;
        }
    }
}

}  // namespace

extern "C" {

int altq_pkttime_us(int mtu, uint64_t rate)
{
    // Below 8 bits per second the rate in bytes would be 0 and the division would fail.
    if (rate < 8)
        return RED_PKTTIME_MAX;
    uint64_t bytes_per_sec = rate / 8;
    // The time to send one packet of mtu bytes: 1500 bytes at 10 Mbit/s is 1500 * 1000000 /
    // 1250000 = 1200 microseconds, then held within the allowed range.
    uint64_t us = static_cast<uint64_t>(mtu > 0 ? mtu : 1) * 1000000u / bytes_per_sec;
    if (us < RED_PKTTIME_MIN)
        us = RED_PKTTIME_MIN;
    if (us > RED_PKTTIME_MAX)
        us = RED_PKTTIME_MAX;
    return static_cast<int>(us);
}

struct wtab *wtab_alloc(int weight)
{
    for (struct wtab *w = wtab_list; w != nullptr; w = w->w_next)
        if (w->w_weight == weight) {
            w->w_refcount++;
            return w;
        }
    auto *w = static_cast<struct wtab *>(malloc_bsd(sizeof(struct wtab), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (w == nullptr)
        return nullptr;
    w->w_weight = weight;
    w->w_refcount = 1;
    w->w_next = wtab_list;
    wtab_list = w;
    // Entry 0 is (weight - 1) / weight in 12-bit fixed point, and each further entry is the square
    // of the one before, so entry i is that factor to the power 2^i. Weight 2 gives 2048, 1024,
    // 256, 16, 0.
    w->w_tab[0] = ((weight - 1) << RED_FP_SHIFT) / weight;
    for (int i = 1; i < 32; i++) {
        w->w_tab[i] = static_cast<int32_t>((static_cast<int64_t>(w->w_tab[i - 1]) * w->w_tab[i - 1]) >> RED_FP_SHIFT);
        // The first entry to reach zero sets the exponent from which pow_w can answer 0 directly;
        // for weight 2 that is 16.
        if (w->w_tab[i] == 0 && w->w_param_max == 0)
            w->w_param_max = 1 << i;
    }
    return w;
}

int wtab_destroy(struct wtab *w)
{
    // The table may still serve other RED states and is unlinked and freed only with its last
    // user.
    if (--w->w_refcount > 0)
        return 0;
    for (struct wtab **pp = &wtab_list; *pp != nullptr; pp = &(*pp)->w_next)
        if (*pp == w) {
            *pp = w->w_next;
            break;
        }
    free_bsd(w, M_DEVBUF);
    return 0;
}

int32_t pow_w(struct wtab *w, int n)
{
    if (w->w_param_max != 0 && n >= w->w_param_max)
        return 0;
    if (n <= 0)
        return RED_FP_ONE;
    int64_t val = RED_FP_ONE;
    // Multiplies the entries for the bits set in n. For weight 2 and n = 3 this is 4096 to 2048 to
    // 512, which is one eighth.
    for (int i = 0; n != 0 && i < 32; i++, n >>= 1)
        if (n & 1)
            val = (val * w->w_tab[i]) >> RED_FP_SHIFT;
    return static_cast<int32_t>(val);
}

red_t *red_alloc(int weight, int inv_pmax, int th_min, int th_max, int flags, int pkttime)
{
    auto *rp = static_cast<red_t *>(malloc_bsd(sizeof(red_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (rp == nullptr)
        return nullptr;
    rp->red_avg = 0;
    rp->red_idle = 1;
    rp->red_pkttime = pkttime > 0 ? pkttime : kDefaultPktTime;
    if (rp->red_pkttime > RED_PKTTIME_MAX)
        rp->red_pkttime = RED_PKTTIME_MAX;
    if (weight <= 0) {
        // Slow links see fewer packets, so a smaller weight lets the average follow the queue
        // sooner. A packet time of 12000 microseconds is 83 packets per second and gives 128.
        int npkts_per_sec = 1000000 / rp->red_pkttime;
        weight = kDefaultWeight;
        if (npkts_per_sec < 50)
            weight = 64;
        else if (npkts_per_sec < 300)
            weight = 128;
    }
    if (weight > RED_WEIGHT_MAX)
        weight = RED_WEIGHT_MAX;
    rp->red_inv_pmax = inv_pmax > 0 ? inv_pmax : default_inv_pmax;
    rp->red_thmin = th_min > 0 ? th_min : default_th_min;
    rp->red_thmax = th_max > 0 ? th_max : default_th_max;
    // Classes derive their thresholds from small limits: keep the band between them open.
    if (rp->red_thmax <= rp->red_thmin)
        rp->red_thmax = rp->red_thmin + 1;
    rp->red_flags = flags;
    rp->red_wshift = weight_shift(weight);
    int used = 1 << rp->red_wshift;
    if (used != weight)
        log(LOG_WARNING, "invalid weight value %d for red! use %d\n", weight, used);
    rp->red_weight = used;
    // The thresholds carry the same scale as red_avg, the weight's shift plus 12 bits, so red_addq
    // can compare them directly.
    rp->red_thmin_s = static_cast<int64_t>(rp->red_thmin) << (rp->red_wshift + RED_FP_SHIFT);
    rp->red_thmax_s = static_cast<int64_t>(rp->red_thmax) << (rp->red_wshift + RED_FP_SHIFT);
    // The base of drop_early's divisor. Thresholds 5 and 15 with an inv_pmax of 10 give 2 * 10 *
    // 10 = 200, or 819200 in fixed point.
    rp->red_probd = (2 * static_cast<int64_t>(rp->red_thmax - rp->red_thmin) * rp->red_inv_pmax) << RED_FP_SHIFT;
    rp->red_wtab = wtab_alloc(rp->red_weight);
    // The table has no fallback: age_average and red_destroy use it without a check. A flow valve
    // that cannot be allocated is just left out.
    if (rp->red_wtab == nullptr)
        panic("wtab_alloc: malloc failed!");
    altq_microtime(&rp->red_last);
    if (flags & REDF_FLOWVALVE)
        rp->red_flowvalve = fv_alloc(rp);
    return rp;
}

void red_destroy(red_t *rp)
{
    if (rp == nullptr)
        return;
    free_bsd(rp->red_flowvalve, M_DEVBUF);
    wtab_destroy(rp->red_wtab);
    free_bsd(rp, M_DEVBUF);
}

void red_purged(red_t *rp)
{
    // If already idle, the earlier start time is kept, or the idle spell would be measured too
    // short.
    if (rp != nullptr && !rp->red_idle) {
        rp->red_idle = 1;
        altq_microtime(&rp->red_last);
    }
}

// Drops with probability fp_len / (fp_probd - count * fp_len), which grows with the packets since
// the last drop. With the average 5 packets over the minimum, fp_len is 20480; against 819200 that
// is about 2.6% at count 1 and certain at count 40.
int drop_early(int64_t fp_len, int64_t fp_probd, int count)
{
    int64_t d = fp_probd - static_cast<int64_t>(count) * fp_len;
    if (d <= 0)
        return 1;
    // One 32-bit random number cannot cover a larger divisor, so two are joined.
    uint64_t r = d <= static_cast<int64_t>(UINT32_MAX)
                     ? arc4random()
                     : (static_cast<uint64_t>(arc4random()) << 32) | arc4random();
    return static_cast<int64_t>(r % static_cast<uint64_t>(d)) < fp_len;
}

// Returns 1 if the packet now carries the congestion mark, 0 if it cannot be marked and the caller
// has to drop it instead. The header is taken from the packet's tag when that is long enough, else
// from the attributes.
int mark_ecn(struct mbuf *m, struct altq_pktattr *pa, int flags)
{
    int af = 0;
    char *hdr = nullptr;
    if (struct m_tag *t = m_tag_find(m, PACKET_TAG_ALTQ_QID, nullptr); t != nullptr && t->m_tag_len >= sizeof(altq_tag)) {
        struct altq_tag at;
        std::memcpy(&at, m_tag_data(t), sizeof at);
        af = at.af;
        hdr = at.hdr;
    } else if (pa != nullptr) {
        af = pa->pattr_af;
        hdr = pa->pattr_hdr;
    } else {
        return 0;
    }
    if (af != ALTQ_AF_INET && af != ALTQ_AF_INET6)
        return 0;
    auto *h = reinterpret_cast<uint8_t *>(hdr);
    if (af == ALTQ_AF_INET) {
        if (!(flags & REDF_ECN4) || !altq_hdr_in_packet(m, hdr, IP_HDR_LEN) || iph_version(h) != 4)
            return 0;
        uint8_t tos = iph_tos(h);
        // ECN bits of 0 mean the sender does not support ECN; 3 means the packet is already marked
        // and needs no change.
        if ((tos & 3) == 0)
            return 0;
        if ((tos & 3) == 3)
            return 1;
        uint16_t oldw = get_be16(h, 0);
        iph_set_tos(h, tos | 3);
        // The type of service shares its 16-bit word with the version and header length, so the
        // checksum is adjusted from the old and new value of that word. IPv6 has no header
        // checksum to mend.
        put_be16(h, IPH_SUM, altq_cksum_adjust(iph_sum(h), oldw, get_be16(h, 0)));
        return 1;
    }
    if (!(flags & REDF_ECN6) || !altq_hdr_in_packet(m, hdr, 4) || (h[0] >> 4) != 6)
        return 0;
    uint32_t w = get_be32(h, 0);
    // In the first IPv6 word the ECN bits are the lowest two of the traffic class, at bits 20 and
    // 21.
    uint32_t ecn = (w >> 20) & 3;
    if (ecn == 0)
        return 0;
    if (ecn != 3)
        put_be32(h, 0, w | (3u << 20));
    return 1;
}

int red_addq(red_t *rp, class_queue_t *q, struct mbuf *m, struct altq_pktattr *pa)
{
    struct red_fve *e = nullptr;
    if (rp->red_flowvalve != nullptr && rp->red_flowvalve->flows > 0 &&
        fv_checkflow(rp->red_flowvalve, m, pa, &e)) {
        // Packets blocked by the flow valve show up in its predrop count and not in drop_cnt, and
        // they do not touch the average.
        m_freem(m);
        return -1;
    }
    // Has to precede the update below, so that the idle time is taken off the old average first.
    if (rp->red_idle)
        age_average(rp);
    int64_t avg = rp->red_avg;
    // Moving average without division: red_avg is the mean times the weight, in 12-bit fixed
    // point. From 0, with 10 packets queued and weight 512, it becomes 40960, a mean of 10/512.
    avg += (static_cast<int64_t>(qlen(q)) << RED_FP_SHIFT) - (avg >> rp->red_wshift);
    rp->red_avg = avg;
    rp->red_count++;

    bool drop = false, forced = false;
    // With at most one packet queued there is no early drop, even while the average is still high
    // after a burst.
    if (avg >= rp->red_thmin_s && qlen(q) > 1) {
        if (avg >= rp->red_thmax_s) {
            drop = forced = true;
        } else if (rp->red_old == 0) {
            // The first packet to find the average above the minimum is let through and only
            // starts the count.
            rp->red_count = 1;
            rp->red_old = 1;
        } else if (drop_early((avg - rp->red_thmin_s) >> rp->red_wshift, rp->red_probd, rp->red_count)) {
            if ((rp->red_flags & REDF_ECN) && mark_ecn(m, pa, rp->red_flags)) {
                rp->red_count = 0;
                rp->marked_packets++;
            } else {
                drop = true;
            }
        }
    } else {
        rp->red_old = 0;
    }
    // The hard limit holds whatever the average says, and such a drop counts as forced.
    if (!drop && qlen(q) >= qlimit(q))
        drop = forced = true;
    if (drop)
        return drop_arrival(rp, m, pa, forced, e);
    _addq(q, m);
    rp->xmit_cnt.packets++;
    rp->xmit_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    return 0;
}

// Besides taking a packet, keeps track of whether the queue is idle; red_addq relies on red_idle
// and red_last to age the average.
struct mbuf *red_getq(red_t *rp, class_queue_t *q)
{
    struct mbuf *m = _getq(q);
    if (m != nullptr && !qempty(q)) {
        rp->red_idle = 0;
        return m;
    }
    // The queue is empty now: idle from here, so the next arrival ages the average.
    if (!rp->red_idle) {
        rp->red_idle = 1;
        altq_microtime(&rp->red_last);
    }
    return m;
}

// Same scale as in red_getstats_cmd: q_avg keeps 12 fraction bits. The caller provides the
// locking.
void red_getstats(red_t *rp, struct redstats *sp)
{
    int64_t avg = rp->red_avg >> rp->red_wshift;
    sp->q_avg = avg > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avg);
    sp->xmit_packets = rp->xmit_cnt.packets;
    sp->xmit_bytes = rp->xmit_cnt.bytes;
    sp->drop_packets = rp->drop_cnt.packets;
    sp->drop_bytes = rp->drop_cnt.bytes;
    sp->drop_forced = rp->drop_forced;
    sp->drop_unforced = rp->drop_unforced;
    sp->marked_packets = rp->marked_packets;
}

int redopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_RED, red_ifgone);
    return 0;
}

int redclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (red_list != nullptr) {
        struct red_queue *rq = red_list;
        int err = red_ifdetach(rq);
        if (err != 0) {
            if (first == 0)
                first = err;
            // Without this the failed state would stay at the head and the loop would not end.
            if (red_list == rq) {  // its detach failed: it still goes
                red_list = rq->next;
                red_queue_free(rq);
            }
        }
    }
    return first;
}

int redioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Reading statistics needs no privilege; everything else, including the global defaults, does.
    if (cmd != RED_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_RED))
            return err;
    switch (cmd) {
    case RED_IF_ATTACH:
        return red_ifattach(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname));
    case RED_IF_DETACH:
    case RED_ENABLE:
    case RED_DISABLE: {
        struct red_queue *rq = red_find(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname));
        if (rq == nullptr)
            return EBADF;
        if (cmd == RED_IF_DETACH)
            return red_ifdetach(rq);
        return cmd == RED_ENABLE ? altq_enable(rq->ifq) : altq_disable(rq->ifq);
    }
    case RED_CONFIG:
        return red_config(static_cast<struct red_conf *>(data));
    case RED_GETSTATS:
        return red_getstats_cmd(static_cast<struct red_stats *>(data));
    case RED_SETDEFAULTS:
        return red_setdefaults(static_cast<const struct redparams *>(data));
    default:
        return EINVAL;
    }
}

}  // extern "C"

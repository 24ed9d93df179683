// HFSC: service curves, real-time and link-sharing scheduling with upper limits, the "hfsc"
// device and the packet-filter module's functions.
#include "sys/altq/altq_hfsc.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_dev.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Schedules the packets of a tree of classes, each with up to three service curves, and manages
// that tree for device commands and the packet filter. hfsc_enqueue picks a leaf; if its queue was
// empty, set_active enters it in the eligible list and in the active lists up the tree.
// hfsc_dequeue serves the eligible class with the earliest deadline, or else walks down from the
// root by virtual time, then charges the bytes sent to the curves. The state hangs on the send
// queue as altq_disc. The curve arithmetic needs machclk_freq set beforehand.
constexpr uint64_t kSmMask = (1ULL << SM_SHIFT) - 1;
// Slopes are fixed-point numbers with SM_SHIFT or ISM_SHIFT fraction bits. The masks cut out the
// low part of an operand so that the hfsc_seg functions can multiply in two halves.
constexpr uint64_t kIsmMask = (1ULL << ISM_SHIFT) - 1;
constexpr int kDefaultLimit = 50;

struct hfsc_if *hif_list;

// A curve with both rates zero counts as absent, whatever its d. modify_class_cmd takes such a
// curve as the order to remove one, and class_create allocates nothing for it.
bool curve_present(const struct service_curve *sc)
{
    return sc != nullptr && (sc->m1 != 0 || sc->m2 != 0);
}

// Turns bits per second into bytes per clock tick, scaled by 2^SM_SHIFT; the shift is 3 less
// because a byte has 8 bits. 8,000,000 bit/s on a 1 GHz clock is 0.001 byte per tick before
// scaling. The division rounds down, so a very low rate becomes 0, which hfsc_curve_check refuses.
uint64_t m2sm(uint32_t m)
{
    return (static_cast<uint64_t>(m) << (SM_SHIFT - 3)) / machclk_freq;
}

// The inverse slope, in ticks per byte scaled by 2^ISM_SHIFT: 8,000,000 bit/s at 1 GHz is 1000
// ticks per byte. A zero rate never delivers a byte, so it maps to HT_INFINITY instead of dividing
// by zero.
uint64_t m2ism(uint32_t m)
{
    if (m == 0)
        return HT_INFINITY;
    return (static_cast<uint64_t>(machclk_freq) << (ISM_SHIFT + 3)) / m;
}

// Milliseconds to ticks: 10 ms at 1 GHz is 10,000,000.
uint64_t d2dx(uint32_t d)
{
    return static_cast<uint64_t>(d) * machclk_freq / 1000;
}

// Undoes m2sm for the statistics. As m2sm rounds down, the reported rate can be a little below the
// configured one.
uint32_t sm2m(uint64_t sm)
{
    return static_cast<uint32_t>((sm * 8 * machclk_freq) >> SM_SHIFT);
}

uint32_t dx2d(uint64_t dx)
{
    return static_cast<uint32_t>(dx * 1000 / machclk_freq);
}

void curve_of(const struct internal_sc *isc, struct service_curve *sc)
{
    if (isc == nullptr) {
        *sc = {};
        return;
    }
    sc->m1 = sm2m(isc->sm1);
    sc->d = dx2d(isc->dx);
    sc->m2 = sm2m(isc->sm2);
}

// Holds the send queue's lock for a scope. It keeps its own copy of the queue pointer, so the
// unlock does not depend on the hfsc_if any more.
struct locked {
    explicit locked(struct hfsc_if *h) : ifq_(h->hif_ifq) { altq_queue_lock(ifq_); }
    ~locked() { altq_queue_unlock(ifq_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    struct ifq *ifq_;
};

bool is_a_parent_class(const struct hfsc_class *cl)
{
    return cl->cl_children != nullptr;
}

// True only while this state is the one on the queue and the queue is enabled. A packet-filter
// state can exist unattached, and its hif_ifq turns null when the interface goes, so both are
// tested first.
bool enabled_here(const struct hfsc_if *hif)
{
    return hif->hif_ifq != nullptr && hif->hif_ifq->altq_disc == hif && altq_is_enabled(hif->hif_ifq);
}

// ---- The eligible list (by e) and the active lists (by vt) -------------------------------------------

void ellist_remove(struct hfsc_class *cl)
{
    struct hfsc_if *hif = cl->cl_hif;
    // The flag decides and not the links, because the only member of a list has two null links as
    // well.
    if (!cl->cl_on_ellist)
        return;
    if (cl->cl_el_prev != nullptr)
        cl->cl_el_prev->cl_el_next = cl->cl_el_next;
    else
        hif->hif_el_first = cl->cl_el_next;
    if (cl->cl_el_next != nullptr)
        cl->cl_el_next->cl_el_prev = cl->cl_el_prev;
    else
        hif->hif_el_last = cl->cl_el_prev;
    cl->cl_el_next = cl->cl_el_prev = nullptr;
    cl->cl_on_ellist = 0;
}

// After the classes of equal e: from the tail, where the larger values are.
void ellist_insert(struct hfsc_class *cl)
{
    struct hfsc_if *hif = cl->cl_hif;
    struct hfsc_class *p = hif->hif_el_last;
    // With e values 10, 20 and 30 on the list, a new 20 passes the 30 and stops at the old 20,
    // behind which it goes.
    while (p != nullptr && p->cl_e > cl->cl_e)
        p = p->cl_el_prev;
    cl->cl_el_prev = p;
    cl->cl_el_next = p != nullptr ? p->cl_el_next : hif->hif_el_first;
    if (cl->cl_el_next != nullptr)
        cl->cl_el_next->cl_el_prev = cl;
    else
        hif->hif_el_last = cl;
    if (p != nullptr)
        p->cl_el_next = cl;
    else
        hif->hif_el_first = cl;
    cl->cl_on_ellist = 1;
}

// Needed whenever cl_e changes. The removal uses only the links, so it works although the class is
// no longer in its sorted place.
void ellist_update(struct hfsc_class *cl)
{
    ellist_remove(cl);
    ellist_insert(cl);
}

// The eligible class (e <= now) with the smallest deadline, the first on ties.
// The machine clock as one operation sees it: read where first needed, the same value for the
// rest of the operation. A dequeue in a tree without real-time or upper-limit curves, whose
// classes all fit at once, needs no reading at all.
class clock_reading {
public:
    clock_reading() = default;
    // Takes a time fixed beforehand: modify_class_cmd passes the one it has already read, and
    // purgeq passes 0 for no reading.
    explicit clock_reading(uint64_t t) : t_(t), have_(true) {}
    uint64_t now()
    {
        if (!have_) {
            t_ = read_machclk();
            have_ = true;
        }
        return t_;
    }

private:
    uint64_t t_ = 0;
    bool have_ = false;
};

// The list is sorted by e, so the scan ends at the first class that is not yet eligible. At time
// 100, classes with (e 50, d 300), (e 90, d 200) and (e 120, d 130) yield the second: the third
// has an earlier deadline but its e is still ahead. The strict comparison of d keeps the first on
// ties. An empty list costs no clock reading.
struct hfsc_class *ellist_get_mindl(struct hfsc_if *hif, clock_reading &clk)
{
    struct hfsc_class *best = nullptr;
    for (struct hfsc_class *p = hif->hif_el_first; p != nullptr && p->cl_e <= clk.now(); p = p->cl_el_next)
        if (best == nullptr || p->cl_d < best->cl_d)
            best = p;
    return best;
}

// The list belongs to the parent, so the class must have one. init_vf and update_vf stop before
// the root, which is therefore never on an active list.
void actlist_remove(struct hfsc_class *cl)
{
    struct hfsc_class *parent = cl->cl_parent;
    if (!cl->cl_on_actlist)
        return;
    if (cl->cl_act_prev != nullptr)
        cl->cl_act_prev->cl_act_next = cl->cl_act_next;
    else
        parent->cl_act_first = cl->cl_act_next;
    if (cl->cl_act_next != nullptr)
        cl->cl_act_next->cl_act_prev = cl->cl_act_prev;
    else
        parent->cl_act_last = cl->cl_act_prev;
    cl->cl_act_next = cl->cl_act_prev = nullptr;
    cl->cl_on_actlist = 0;
}

// Keeps the parent's active children in rising cl_vt, a newcomer behind its equals.
// actlist_firstfit relies on this order, and init_vf reads the largest virtual time from
// cl_act_last.
void actlist_insert(struct hfsc_class *cl)
{
    struct hfsc_class *parent = cl->cl_parent;
    struct hfsc_class *p = parent->cl_act_last;
    while (p != nullptr && p->cl_vt > cl->cl_vt)
        p = p->cl_act_prev;
    cl->cl_act_prev = p;
    cl->cl_act_next = p != nullptr ? p->cl_act_next : parent->cl_act_first;
    if (cl->cl_act_next != nullptr)
        cl->cl_act_next->cl_act_prev = cl;
    else
        parent->cl_act_last = cl;
    if (p != nullptr)
        p->cl_act_next = cl;
    else
        parent->cl_act_first = cl;
    cl->cl_on_actlist = 1;
}

void actlist_update(struct hfsc_class *cl)
{
    actlist_remove(cl);
    actlist_insert(cl);
}

// As the list is sorted by virtual time, the first child that fits is also the one furthest behind
// among those allowed to send. Null means that no child is active or that the limits hold all of
// them back for now.
struct hfsc_class *actlist_firstfit(struct hfsc_class *cl, clock_reading &clk)
{
    // A class without a fit time (0) fits whatever the time.
    for (struct hfsc_class *p = cl->cl_act_first; p != nullptr; p = p->cl_act_next)
        if (p->cl_f == 0 || p->cl_f <= clk.now())
            return p;
    return nullptr;
}

// Finds the earliest fit time among the active children. Times of 300 and 200 give 200, but a
// single child with 0 makes the result 0, since it may send at once. It has to run again after an
// active child's cl_f changes or a child leaves the list; its callers see to that.
void update_cfmin(struct hfsc_class *cl)
{
    if (cl->cl_act_first == nullptr) {
        cl->cl_cfmin = 0;
        return;
    }
    uint64_t cfmin = HT_INFINITY;
    for (struct hfsc_class *p = cl->cl_act_first; p != nullptr; p = p->cl_act_next) {
        if (p->cl_f == 0) {
            cl->cl_cfmin = 0;
            return;
        }
        if (p->cl_f < cfmin)
            cfmin = p->cl_f;
    }
    cl->cl_cfmin = cfmin;
}

// ---- Real time -------------------------------------------------------------------------------------------

void init_ed(struct hfsc_class *cl, int next_len)
{
    uint64_t cur_time = read_machclk();
    // A class coming back from idle gets no credit for the time it did not use: the deadline curve
    // becomes the lower of its old course and a fresh copy of cl_rsc starting now at cl_cumul.
    hfsc_rtsc_min(&cl->cl_deadline, cl->cl_rsc, cur_time, cl->cl_cumul);
    cl->cl_eligible = cl->cl_deadline;
    // With a first slope no steeper than the second, the eligible curve loses its first piece and
    // runs at sm2 right from the origin. The class thus becomes eligible early enough to keep up
    // with the steeper slope later. With a steeper first slope both curves are the same.
    if (cl->cl_rsc->sm1 <= cl->cl_rsc->sm2) {
        cl->cl_eligible.dx = 0;
        cl->cl_eligible.dy = 0;
    }
    // e is when the bytes already served fall due, and d is when the next packet's last byte does.
    // At 1 byte per tick from time 100, with cl_cumul at the curve's origin and a packet of 50
    // bytes, e is 100 and d is 150.
    cl->cl_e = hfsc_rtsc_y2x(&cl->cl_eligible, cl->cl_cumul);
    cl->cl_d = hfsc_rtsc_y2x(&cl->cl_deadline, cl->cl_cumul + static_cast<uint64_t>(next_len));
    ellist_insert(cl);
}

// Used after real-time service, when cl_cumul has grown and both times move. modify_class_cmd may
// also call it for a backlogged class that has just received its first real-time curve and is on
// no list yet, hence the insert.
void update_ed(struct hfsc_class *cl, int next_len)
{
    cl->cl_e = hfsc_rtsc_y2x(&cl->cl_eligible, cl->cl_cumul);
    cl->cl_d = hfsc_rtsc_y2x(&cl->cl_deadline, cl->cl_cumul + static_cast<uint64_t>(next_len));
    if (cl->cl_on_ellist)
        ellist_update(cl);
    else
        ellist_insert(cl);
}

// After service by link sharing cl_cumul stands still, and so does e. Only the packet at the head
// is another one, so the deadline alone follows its length, and the class keeps its place in the
// list sorted by e.
void update_d(struct hfsc_class *cl, int next_len)
{
    cl->cl_d = hfsc_rtsc_y2x(&cl->cl_deadline, cl->cl_cumul + static_cast<uint64_t>(next_len));
}

// ---- Virtual-time offsets --------------------------------------------------------------------------------

// A new backlog period of a parent raises every child's offset by the same amount: the parent
// sums those raises and each child keeps its mark of the sum, so that the raise is one addition
// whatever the number of children.
uint64_t vtoff_of(const struct hfsc_class *cl)
{
    if (cl->cl_parent == nullptr)
        return cl->cl_vtoff;
    // The mark is an earlier value of the same sum, so the difference is what was added since.
    // With cl_vtoff 0, a mark of 200 and a sum of 700 the offset is 500.
    return cl->cl_vtoff + (cl->cl_parent->cl_vtoff_sum - cl->cl_vtoff_mark);
}

void set_vtoff(struct hfsc_class *cl, uint64_t vtoff)
{
    cl->cl_vtoff = vtoff;
    // The mark has to move together with the offset, or vtoff_of would add raises that came before
    // this call.
    cl->cl_vtoff_mark = cl->cl_parent != nullptr ? cl->cl_parent->cl_vtoff_sum : 0;
}

// ---- Link sharing ----------------------------------------------------------------------------------------

void init_vf(struct hfsc_class *cl, int)
{
    bool go_active = true;
    uint64_t cur_time = 0;
    for (; cl->cl_parent != nullptr; cl = cl->cl_parent) {
        // A level without a link-sharing curve cannot be reached by link sharing: it and the
        // levels above are left as they are.
        if (cl->cl_fsc == nullptr)
            break;
        // cl_nactive is 1 for a backlogged leaf and the number of active children for an inner
        // class. Only a step from 0 to 1 is passed on to the parent. Once go_active is false, the
        // short circuit leaves the counts further up untouched.
        go_active = go_active && cl->cl_nactive++ == 0;
        struct hfsc_class *parent = cl->cl_parent;
        if (go_active) {
            struct hfsc_class *max_cl = parent->cl_act_last;
            if (max_cl != nullptr) {
                // A class joining active siblings starts halfway between cl_cvtmin and the largest
                // virtual time, so 100 and 300 give 200. It neither shuts the others out by
                // starting far behind nor has to wait for all of them.
                uint64_t vt = max_cl->cl_vt;
                if (parent->cl_cvtmin != 0)
                    vt = (parent->cl_cvtmin + vt) / 2;
                // If the parent is still in the period the class recorded, the class keeps its own
                // virtual time when that is larger, so a short idle spell gains it nothing. A
                // virtual time from another period cannot be compared and is replaced.
                if (parent->cl_vtperiod != cl->cl_parentperiod || vt > cl->cl_vt)
                    cl->cl_vt = vt;
            } else {
                // The first active child of a new backlog period of the parent.
                parent->cl_vtoff_sum += parent->cl_cvtmax;  // every child's offset grows by it
                // Virtual times can restart at 0 because the largest one of the last period has
                // just gone into the offsets. The sum of virtual time and offset, on which the
                // curve runs, does not fall back.
                cl->cl_vt = 0;
                parent->cl_cvtmax = 0;
                parent->cl_cvtmin = 0;
            }
            cl->cl_initvt = cl->cl_vt;
            uint64_t vtoff = vtoff_of(cl);
            uint64_t vt = cl->cl_vt + vtoff;
            hfsc_rtsc_min(&cl->cl_virtual, cl->cl_fsc, vt, cl->cl_total);
            // The origin is at vt when hfsc_rtsc_min has moved it there. The offset can then be
            // folded into the curve: with cl_vt 20 and offset 500, x goes from 520 to 20 and the
            // offset to 0. update_vf gets the same virtual time either way, as it subtracts the
            // offset from the curve's result.
            if (cl->cl_virtual.x == vt) {
                cl->cl_virtual.x -= vtoff;
                set_vtoff(cl, 0);
            }
            cl->cl_vtadj = 0;
            cl->cl_vtperiod++;
            cl->cl_parentperiod = parent->cl_vtperiod;
            // When the parent becomes active itself on the next round of this loop, its
            // cl_vtperiod rises by one there. Recording the higher number now makes the two agree
            // afterwards.
            if (parent->cl_nactive == 0)
                cl->cl_parentperiod++;
            cl->cl_f = 0;
            actlist_insert(cl);
            if (cl->cl_usc != nullptr) {
                // The clock is read at most once for the whole way up, and only if a class that
                // has just become active has an upper limit.
                if (cur_time == 0)
                    cur_time = read_machclk();
                hfsc_rtsc_min(&cl->cl_ulimit, cl->cl_usc, cur_time, cl->cl_total);
                cl->cl_myf = hfsc_rtsc_y2x(&cl->cl_ulimit, cl->cl_total);
                cl->cl_myfadj = 0;
            }
        }
        // A class can send when its own limit allows it and one of its children fits, so the later
        // of the two times counts. This also runs for levels that were active before, because a
        // child's new fit time reaches them through cl_cfmin.
        uint64_t f = cl->cl_myf > cl->cl_cfmin ? cl->cl_myf : cl->cl_cfmin;
        if (f != cl->cl_f) {
            cl->cl_f = f;
            update_cfmin(parent);
        }
    }
}

void update_vf(struct hfsc_class *cl, int len, clock_reading &clk)
{
    // Only the levels init_vf counted this class active at may count it passive again: none for
    // a class without a link-sharing curve, and none above a level without one. Uncounting a
    // real-time-only class would take a parent off its active list while a sibling still has a
    // backlog, and link sharing would never reach that sibling again.
    bool go_passive = qempty(cl->cl_q);
    // Charges len to the class and to each ancestor below the root. The packet must have left the
    // queue already, since an empty queue is what turns levels passive. A length of 0 charges
    // nothing and only brings the times up to date.
    for (; cl->cl_parent != nullptr; cl = cl->cl_parent) {
        cl->cl_total += static_cast<uint64_t>(len);
        if (cl->cl_fsc == nullptr) {
            go_passive = false;
            continue;
        }
        if (cl->cl_nactive == 0)
            continue;
        struct hfsc_class *parent = cl->cl_parent;
        // Mirrors the count in init_vf: a level goes down by one only if the level below has just
        // run out, so a parent with another active child stays on its list.
        go_passive = go_passive && --cl->cl_nactive == 0;
        if (go_passive) {
            // cl_cvtmax collects the largest virtual time that children had when they went idle.
            // init_vf adds it to the offsets when the next period begins.
            if (cl->cl_vt > parent->cl_cvtmax)
                parent->cl_cvtmax = cl->cl_vt;
            actlist_remove(cl);
            update_cfmin(parent);
            continue;
        }
        cl->cl_vt = hfsc_rtsc_y2x(&cl->cl_virtual, cl->cl_total) - vtoff_of(cl) + cl->cl_vtadj;
        // hfsc_dequeue raises cl_cvtmin to the virtual times it has chosen. A class that has
        // fallen behind, for instance because its limit held it back, is lifted to that floor so
        // that it does not then crowd out its siblings. At 80 with a floor of 100, cl_vtadj grows
        // by 20, which keeps the correction for later calls.
        if (cl->cl_vt < parent->cl_cvtmin) {
            cl->cl_vtadj += parent->cl_cvtmin - cl->cl_vt;
            cl->cl_vt = parent->cl_cvtmin;
        }
        // Waits until cl_vt has its final value, as the list is sorted by it.
        if (cl->cl_on_actlist)
            actlist_update(cl);
        if (cl->cl_usc != nullptr) {
            cl->cl_myf = cl->cl_myfadj + hfsc_rtsc_y2x(&cl->cl_ulimit, cl->cl_total);
            // A class that did not use its limit for a while gets no credit for it; without a
            // clock reading (a purge) there is nothing to compare with.
            uint64_t cur_time = clk.now();
            // With now at 1000, 10 units per tick and cl_myf at 900, the fit time is older than
            // 990, so 100 goes into cl_myfadj and cl_myf becomes 1000. The first test keeps the
            // subtraction from wrapping below zero.
            if (cur_time > machclk_per_tick && cl->cl_myf < cur_time - machclk_per_tick) {
                uint64_t td = cur_time - cl->cl_myf;
                cl->cl_myfadj += td;
                cl->cl_myf += td;
            }
        }
        uint64_t f = cl->cl_myf > cl->cl_cfmin ? cl->cl_myf : cl->cl_cfmin;
        if (f != cl->cl_f) {
            cl->cl_f = f;
            update_cfmin(parent);
        }
    }
}

// Runs when a queue goes from empty to its first packet, whose length init_ed needs for the
// deadline. Calling it for a class already listed would insert it twice.
void set_active(struct hfsc_class *cl, int len)
{
    if (cl->cl_rsc != nullptr)
        init_ed(cl, len);
    if (cl->cl_fsc != nullptr)
        init_vf(cl, len);
    cl->cl_period++;
}

// Leaves only the eligible list. The callers run update_vf first, which takes a class with an
// empty queue off its parent's active list.
void set_passive(struct hfsc_class *cl)
{
    if (cl->cl_rsc != nullptr)
        ellist_remove(cl);
}

// ---- Class queues ------------------------------------------------------------------------------------------

struct mbuf *class_getq(struct hfsc_class *cl)
{
    // class_create sets these types only when the matching RED or RIO state was really allocated,
    // so the pointers used here are not null.
    if (qtype(cl->cl_q) == Q_RIO)
        return rio_getq(cl->cl_rio, cl->cl_q);
    if (qtype(cl->cl_q) == Q_RED)
        return red_getq(cl->cl_red, cl->cl_q);
    return _getq(cl->cl_q);
}

// A negative result means that the packet is gone, and the drop is counted here for the three
// kinds of queue alike. Only the drop-tail queue clears the DS field at this point; RED and RIO
// were given that wish as a flag when the class was created.
int class_addq(struct hfsc_class *cl, struct mbuf *m, struct altq_pktattr *pa)
{
    int len = m->m_pkthdr.len;  // RED and RIO free what they drop
    int r = 0;
    if (qtype(cl->cl_q) == Q_RIO) {
        r = rio_addq(cl->cl_rio, cl->cl_q, m, pa);
    } else if (qtype(cl->cl_q) == Q_RED) {
        r = red_addq(cl->cl_red, cl->cl_q, m, pa);
    } else if (qlen(cl->cl_q) >= qlimit(cl->cl_q)) {
        m_freem(m);
        r = -1;
    } else {
        if (cl->cl_flags & HFCF_CLEARDSCP)
            write_dsfield(m, pa, 0);
        _addq(cl->cl_q, m);
    }
    if (r < 0) {
        cl->cl_dropcnt.packets++;
        cl->cl_dropcnt.bytes += static_cast<uint64_t>(len);
    }
    return r;
}

// Drops what is queued and takes the class out of the schedule. The curves must still be in place,
// because update_vf and set_passive test cl_fsc and cl_rsc before they unlink anything. A class
// with an empty queue is in no list, so there is nothing to do for it.
void purgeq(struct hfsc_class *cl)
{
    struct hfsc_if *hif = cl->cl_hif;
    if (qempty(cl->cl_q))
        return;
    bool enabled = enabled_here(hif);
    while (struct mbuf *m = _getq(cl->cl_q)) {
        cl->cl_dropcnt.packets++;
        cl->cl_dropcnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        m_freem(m);
        hif->hif_packets--;
        if (enabled)
            hif->hif_ifq->ifq_len--;
    }
    ALTQ_ASSERT(qlen(cl->cl_q) == 0);
    if (cl->cl_red != nullptr)
        red_purged(cl->cl_red);
    if (cl->cl_rio != nullptr)
        rio_purged(cl->cl_rio);
    clock_reading none(0);
    // The queue is empty by now, so this call counts the class passive on the way up.
    update_vf(cl, 0, none);
    set_passive(cl);
    // A remove that followed an earlier poll would otherwise take this class, find no packet and
    // panic.
    if (hif->hif_pollcache == cl)
        hif->hif_pollcache = nullptr;
}

// Depth first: the children, then the siblings, then up.
struct hfsc_class *nextclass(struct hfsc_class *cl)
{
    if (cl->cl_children != nullptr)
        return cl->cl_children;
    // Climbs until some ancestor has a further sibling; the root has none, which ends the walk.
    // For a root with children 1 and 2 and a class 1a below 1, the order is root, 1, 1a, 2.
    while (cl->cl_siblings == nullptr) {
        cl = cl->cl_parent;
        if (cl == nullptr)
            return nullptr;
    }
    return cl->cl_siblings;
}

// ---- Creating and destroying classes ---------------------------------------------------------------

struct internal_sc *isc_alloc(const struct service_curve *sc)
{
    // The conversion divides by machclk_freq, so the curve must have gone through
    // hfsc_curve_check, which starts the clock if necessary.
    auto *isc = static_cast<struct internal_sc *>(malloc_bsd(sizeof(struct internal_sc), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (isc != nullptr)
        hfsc_sc2isc(sc, isc);
    return isc;
}

// Also clears away a class that class_create could only half build, whose remaining members are
// still null. The class must already be off the tree, the lists and the table.
void class_free(struct hfsc_class *cl)
{
    red_destroy(cl->cl_red);
    rio_destroy(cl->cl_rio);
    free_bsd(cl->cl_rsc, M_DEVBUF);
    free_bsd(cl->cl_fsc, M_DEVBUF);
    free_bsd(cl->cl_usc, M_DEVBUF);
    free_bsd(cl->cl_q, M_DEVBUF);
    free_bsd(cl, M_DEVBUF);
}

// The highest lasting rate among the curves present, or 0 without any. class_create derives the
// packet time for RED and RIO from it.
uint32_t largest_m2(const struct service_curve *rsc, const struct service_curve *fsc, const struct service_curve *usc)
{
    uint32_t m = 0;
    for (const struct service_curve *sc : {rsc, fsc, usc})
        if (curve_present(sc) && sc->m2 > m)
            m = sc->m2;
    return m;
}

// Builds a class and links it below parent, or as the root when parent is null. It returns null,
// with nothing linked, if the table is full or memory runs out. The callers hold the lock, have
// checked the curves and pass a qid that no class has yet.
struct hfsc_class *class_create(struct hfsc_if *hif, const struct service_curve *rsc, const struct service_curve *fsc,
                                const struct service_curve *usc, struct hfsc_class *parent, int qlimit, int flags,
                                uint32_t qid)
{
    if (hif->hif_classes >= HFSC_MAX_CLASSES)
        return nullptr;
    auto *cl = static_cast<struct hfsc_class *>(malloc_bsd(sizeof(struct hfsc_class), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (cl == nullptr)
        return nullptr;
    cl->cl_q = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (curve_present(rsc))
        cl->cl_rsc = isc_alloc(rsc);
    if (curve_present(fsc))
        cl->cl_fsc = isc_alloc(fsc);
    if (curve_present(usc))
        cl->cl_usc = isc_alloc(usc);
    // Looked at only after all the allocations were tried, so that one class_free undoes whatever
    // succeeded.
    if (cl->cl_q == nullptr || (curve_present(rsc) && cl->cl_rsc == nullptr) ||
        (curve_present(fsc) && cl->cl_fsc == nullptr) || (curve_present(usc) && cl->cl_usc == nullptr)) {
        class_free(cl);
        return nullptr;
    }
    qlimit(cl->cl_q) = qlimit > 0 ? qlimit : kDefaultLimit;
    qtype(cl->cl_q) = Q_DROPTAIL;
    cl->cl_flags = flags;
    // RED wins if both flags are set. When its state cannot be allocated, the class is still
    // created and stays drop-tail.
    if (flags & (HFCF_RED | HFCF_RIO)) {
        int mtu = hif->hif_ifq->altq_ifp != nullptr ? hif->hif_ifq->altq_ifp->if_mtu : 1500;
        int pkttime = altq_pkttime_us(mtu, largest_m2(rsc, fsc, usc));
        int red_flags = 0;
        if (flags & HFCF_ECN)
            red_flags |= REDF_ECN;
        if (flags & HFCF_CLEARDSCP)
            red_flags |= RIOF_CLEARDSCP;
        if (flags & HFCF_RED) {
            cl->cl_red = red_alloc(0, 0, red_limit_share(qlimit(cl->cl_q), 10), red_limit_share(qlimit(cl->cl_q), 30),
                                   red_flags, pkttime);
            if (cl->cl_red != nullptr)
                qtype(cl->cl_q) = Q_RED;
        } else {
            cl->cl_rio = rio_alloc(0, nullptr, red_flags, pkttime);
            if (cl->cl_rio != nullptr)
                qtype(cl->cl_q) = Q_RIO;
        }
    }
    if (cl->cl_rsc != nullptr) {
        // The curves start at the origin for now; the first packet makes init_ed and init_vf move
        // them to the current time.
        hfsc_rtsc_init(&cl->cl_deadline, cl->cl_rsc, 0, 0);
        hfsc_rtsc_init(&cl->cl_eligible, cl->cl_rsc, 0, 0);
    }
    if (cl->cl_fsc != nullptr)
        hfsc_rtsc_init(&cl->cl_virtual, cl->cl_fsc, 0, 0);
    if (cl->cl_usc != nullptr)
        hfsc_rtsc_init(&cl->cl_ulimit, cl->cl_usc, 0, 0);

    cl->cl_id = hif->hif_classid++;
    cl->cl_handle = qid;
    cl->cl_hif = hif;
    cl->cl_parent = parent;
    set_vtoff(cl, 0);  // offsets given before it joined are not its own
    hif->hif_classes++;
    // Handles that are equal modulo HFSC_MAX_CLASSES can coexist: the later one goes to the first
    // free slot, where the scan in class_of finds it. The count checked on entry guarantees that a
    // slot is free.
    unsigned slot = qid % HFSC_MAX_CLASSES;
    if (hif->hif_class_tbl[slot] != nullptr) {
        slot = 0;
        while (slot < HFSC_MAX_CLASSES && hif->hif_class_tbl[slot] != nullptr)
            slot++;
    }
    ALTQ_ASSERT(slot < HFSC_MAX_CLASSES);
    hif->hif_class_tbl[slot] = cl;
    // If several classes carry the flag, the one created last is the default.
    if (flags & HFCF_DEFAULTCLASS)
        hif->hif_defaultclass = cl;
    if (parent == nullptr) {
        hif->hif_rootclass = cl;
    } else {
        // Appending keeps siblings in the order of creation, which nextclass and with it the
        // statistics follow.
        struct hfsc_class **pp = &parent->cl_children;
        while (*pp != nullptr)
            pp = &(*pp)->cl_siblings;
        *pp = cl;
    }
    return cl;
}

int class_destroy(struct hfsc_class *cl)
{
    // Refusing a class that has children keeps their cl_parent from pointing at freed memory.
    if (is_a_parent_class(cl))
        return EBUSY;
    struct hfsc_if *hif = cl->cl_hif;
    // Filters hold the class's token and would go on naming a handle that no longer exists.
    acc_discard_filters(&hif->hif_classifier, altq_token(cl->cl_handle), 0);
    // Done while the class is still linked, as purgeq walks up through cl_parent to correct the
    // active lists and counts there.
    purgeq(cl);
    if (cl->cl_parent != nullptr) {
        struct hfsc_class **pp = &cl->cl_parent->cl_children;
        while (*pp != nullptr && *pp != cl)
            pp = &(*pp)->cl_siblings;
        if (*pp == cl)
            *pp = cl->cl_siblings;
    }
    for (struct hfsc_class *&slot : hif->hif_class_tbl)
        if (slot == cl) {
            slot = nullptr;
            break;
        }
    hif->hif_classes--;
    if (hif->hif_pollcache == cl)
        hif->hif_pollcache = nullptr;
    if (cl == hif->hif_rootclass)
        hif->hif_rootclass = nullptr;
    if (cl == hif->hif_defaultclass)
        hif->hif_defaultclass = nullptr;
    class_free(cl);
    return 0;
}

void clear_interface(struct hfsc_if *hif)
{
    acc_discard_filters(&hif->hif_classifier, nullptr, 1);
    // Each round goes down to a leaf and destroys it. class_destroy refuses only classes with
    // children, so the tree shrinks each time until the root goes and hif_rootclass turns null.
    while (hif->hif_rootclass != nullptr) {
        struct hfsc_class *cl = hif->hif_rootclass;
        while (is_a_parent_class(cl))
            cl = cl->cl_children;
        class_destroy(cl);
    }
}

// Handle 0 stands for no class. The direct slot is the quick way; the scan is for classes that had
// to be placed elsewhere.
struct hfsc_class *class_of(struct hfsc_if *hif, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    struct hfsc_class *cl = hif->hif_class_tbl[handle % HFSC_MAX_CLASSES];
    if (cl != nullptr && cl->cl_handle == handle)
        return cl;
    for (struct hfsc_class *c : hif->hif_class_tbl)
        if (c != nullptr && c->cl_handle == handle)
            return c;
    return nullptr;
}

// ---- The send-queue operations ---------------------------------------------------------------------------

int hfsc_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *hif = static_cast<struct hfsc_if *>(ifq->altq_disc);
    // Lengths are counted from the packet header, so a packet without one cannot be accounted for.
    if (!(m->m_flags & M_PKTHDR)) {
        log(LOG_ERR, "altq: packet for %s does not have pkthdr\n",
            ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?");
        m_freem(m);
        return ENOBUFS;
    }
    struct hfsc_class *cl = nullptr;
    // A tag with a class number takes precedence over the classifier's result, even when that
    // number turns out to be unknown; such a packet goes on to the default class.
    if (struct m_tag *t = m_tag_find(m, PACKET_TAG_ALTQ_QID, nullptr); t != nullptr && t->m_tag_len >= 4) {
        uint32_t qid;
        std::memcpy(&qid, m_tag_data(t), sizeof qid);
        cl = class_of(hif, qid);
    } else if ((ifq->altq_flags & ALTQF_CLASSIFY) && pa != nullptr) {
        cl = class_of(hif, altq_token_handle(pa->pattr_class));
    }
    // Packets belong in leaves, because the walk in hfsc_dequeue goes on down from a class with
    // children. The test is repeated for the default class, which may be missing or may have been
    // given children since.
    if (cl == nullptr || is_a_parent_class(cl))
        cl = hif->hif_defaultclass;
    if (cl == nullptr || is_a_parent_class(cl)) {
        m_freem(m);
        return ENOBUFS;
    }
    int len = m->m_pkthdr.len;
    if (class_addq(cl, m, pa) != 0)
        return ENOBUFS;
    // Counted only once the packet is really queued, so the totals match what hfsc_dequeue and
    // purgeq take off again.
    ifq->ifq_len++;
    hif->hif_packets++;
    // A length of 1 means that the queue was empty before, so the class has to enter the schedule
    // now. With more packets it is there already.
    if (qlen(cl->cl_q) == 1)
        set_active(cl, len);
    return 0;
}

struct mbuf *hfsc_dequeue(struct ifq *ifq, int op)
{
    auto *hif = static_cast<struct hfsc_if *>(ifq->altq_disc);
    if (hif->hif_packets == 0 || hif->hif_rootclass == nullptr)
        return nullptr;
    clock_reading clk;
    struct hfsc_class *cl;
    bool realtime = false;
    // A remove after a poll must return the packet the poll showed, so the remembered class is
    // used once and then forgotten. Whether this counts as real-time service is worked out again
    // from cl_e.
    if (op == ALTDQ_REMOVE && hif->hif_pollcache != nullptr) {
        cl = hif->hif_pollcache;
        hif->hif_pollcache = nullptr;
        realtime = cl->cl_rsc != nullptr && cl->cl_e <= clk.now();
    } else {
        // Guaranteed service comes first; virtual times matter only when no class is eligible.
        cl = ellist_get_mindl(hif, clk);
        if (cl != nullptr) {
            realtime = true;
        } else {
            cl = hif->hif_rootclass;
            int fits = 0;
            while (is_a_parent_class(cl)) {
                cl = actlist_firstfit(cl, clk);
                // The limits hold back the classes on this level, so the result is null although
                // hif_packets is not 0. The caller cannot take null to mean an empty queue.
                if (cl == nullptr) {
                    if (fits > 0)
                        log(LOG_DEBUG, "%d fit but none found\n", fits);
                    return nullptr;
                }
                // The floor follows the virtual times chosen in this period and only rises here.
                // init_vf and update_vf place classes by it.
                if (cl->cl_parent->cl_cvtmin < cl->cl_vt)
                    cl->cl_parent->cl_cvtmin = cl->cl_vt;
                fits++;
            }
        }
        if (op == ALTDQ_POLL) {
            hif->hif_pollcache = cl;
            return qhead(cl->cl_q);
        }
    }
    struct mbuf *m = class_getq(cl);
    if (m == nullptr)
        panic("hfsc_dequeue:");
    int len = m->m_pkthdr.len;
    hif->hif_packets--;
    ifq->ifq_len--;
    cl->cl_xmitcnt.packets++;
    cl->cl_xmitcnt.bytes += static_cast<uint64_t>(len);
    // Must come after class_getq, because update_vf tells from the queue whether the class has run
    // empty.
    update_vf(cl, len, clk);
    // Bytes sent by link sharing are not charged to the real-time curve, so a class that used
    // spare bandwidth does not lose part of its guarantee.
    if (realtime)
        cl->cl_cumul += static_cast<uint64_t>(len);
    if (!qempty(cl->cl_q)) {
        if (cl->cl_rsc != nullptr) {
            int next_len = qhead(cl->cl_q)->m_pkthdr.len;
            if (realtime)
                update_ed(cl, next_len);
            else
                update_d(cl, next_len);
        }
    } else {
        set_passive(cl);
    }
    return m;
}

int hfsc_request(struct ifq *ifq, int req, void *)
{
    auto *hif = static_cast<struct hfsc_if *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        // The classes stay and only their packets go, so the tree can be walked while it is
        // purged.
        for (struct hfsc_class *cl = hif->hif_rootclass; cl != nullptr; cl = nextclass(cl))
            if (!qempty(cl->cl_q))
                purgeq(cl);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

// ---- States ------------------------------------------------------------------------------------------------

struct hfsc_if *state_alloc(struct ifq *ifq)
{
    auto *hif = static_cast<struct hfsc_if *>(malloc_bsd(sizeof(struct hfsc_if), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (hif == nullptr)
        return nullptr;
    hif->hif_ifq = ifq;
    acc_table_init(&hif->hif_classifier);
    return hif;
}

void state_free(struct hfsc_if *hif)
{
    acc_table_fini(&hif->hif_classifier);
    free_bsd(hif, M_DEVBUF);
}

void list_remove(struct hfsc_if *hif)
{
    for (struct hfsc_if **pp = &hif_list; *pp != nullptr; pp = &(*pp)->hif_next)
        if (*pp == hif) {
            *pp = hif->hif_next;
            return;
        }
}

void hfsc_ifgone(struct ifnet *ifp);

struct hfsc_if *hfsc_find(char *name)
{
    return static_cast<struct hfsc_if *>(altq_lookup(altq_ifname(name), ALTQT_HFSC));
}

int hfsc_ifattach(char *name)
{
    struct ifnet *ifp = ifunit(altq_ifname(name));
    if (ifp == nullptr)
        return ENXIO;
    struct hfsc_if *hif = state_alloc(&ifp->if_snd);
    if (hif == nullptr)
        return ENOMEM;
    // Linked before the attach, and taken off again if that fails.
    hif->hif_next = hif_list;
    hif_list = hif;
    altq_on_ifgone(ALTQT_HFSC, hfsc_ifgone);
    int err = altq_attach(&ifp->if_snd, ALTQT_HFSC, hif, hfsc_enqueue, hfsc_dequeue, hfsc_request, &hif->hif_classifier,
                          acc_classify);
    if (err != 0) {
        list_remove(hif);
        state_free(hif);
    }
    return err;
}

int hfsc_ifdetach(struct hfsc_if *hif)
{
    struct ifq *ifq = hif->hif_ifq;
    if (ifq->altq_disc == hif) {
        // Scheduling is stopped and the state taken off the queue before any class is destroyed.
        // If altq_detach refuses, the state stays listed with its classes, and the caller has to
        // deal with it, as hfscclose does.
        altq_disable(ifq);
        altq_grace();
        if (int err = altq_detach(ifq))
            return err;
    }
    {
        locked lock(hif);
        clear_interface(hif);
    }
    list_remove(hif);
    state_free(hif);
    return 0;
}

int curves_check(const struct service_curve *rsc, const struct service_curve *fsc, const struct service_curve *usc)
{
    for (const struct service_curve *sc : {rsc, fsc, usc})
        if (curve_present(sc))
            if (int err = hfsc_curve_check(sc))
                return err;
    return 0;
}

int add_class_cmd(struct hfsc_add_class *r)
{
    struct hfsc_if *hif = hfsc_find(r->ifname);
    if (hif == nullptr)
        return EBADF;
    if (int err = curves_check(&r->service_curve, nullptr, nullptr))
        return err;
    locked lock(hif);
    struct hfsc_class *parent = nullptr;
    // Only the first class may come without a parent, and it becomes the root. After that, parent
    // handle 0 finds no class and gives EINVAL.
    if (r->parent_handle != 0 || hif->hif_rootclass != nullptr) {
        parent = class_of(hif, r->parent_handle);
        if (parent == nullptr)
            return EINVAL;
    }
    // The handle is the number of the free slot, so the search starts at 1 to keep handle 0 out of
    // use. With slots 1 and 2 taken the new class gets handle 3.
    uint32_t i = 1;
    while (i < HFSC_MAX_CLASSES && hif->hif_class_tbl[i] != nullptr)
        i++;
    if (i >= HFSC_MAX_CLASSES)
        return EBUSY;
    if (class_create(hif, &r->service_curve, nullptr, nullptr, parent, r->qlimit, r->flags, i) == nullptr)
        return ENOMEM;
    r->class_handle = i;
    return 0;
}

int modify_class_cmd(struct hfsc_modify_class *r)
{
    struct hfsc_if *hif = hfsc_find(r->ifname);
    if (hif == nullptr)
        return EBADF;
    const struct service_curve *sc = &r->service_curve;
    bool present = curve_present(sc);
    if (present)
        if (int err = hfsc_curve_check(sc))
            return err;
    locked lock(hif);
    struct hfsc_class *cl = class_of(hif, r->class_handle);
    if (cl == nullptr)
        return EINVAL;
    // Every allocation first, so that nothing changes when one fails.
    struct internal_sc *rsc = nullptr, *fsc = nullptr, *usc = nullptr;
    // True only where the class lacks the curve. Existing curves are overwritten in place, so each
    // allocation made here is handed to the class further down.
    bool want_rt = (r->sctype & HFSC_REALTIMESC) && present && cl->cl_rsc == nullptr;
    bool want_ls = (r->sctype & HFSC_LINKSHARINGSC) && present && cl->cl_fsc == nullptr;
    bool want_ul = (r->sctype & HFSC_UPPERLIMITSC) && present && cl->cl_usc == nullptr;
    if ((want_rt && (rsc = isc_alloc(sc)) == nullptr) || (want_ls && (fsc = isc_alloc(sc)) == nullptr) ||
        (want_ul && (usc = isc_alloc(sc)) == nullptr)) {
        free_bsd(rsc, M_DEVBUF);
        free_bsd(fsc, M_DEVBUF);
        free_bsd(usc, M_DEVBUF);
        return ENOMEM;
    }
    uint64_t cur_time = read_machclk();
    if (r->sctype & HFSC_REALTIMESC) {
        if (!present) {
            if (cl->cl_rsc != nullptr) {
                // The purge needs cl_rsc still set, or set_passive would leave the class on the
                // eligible list without a curve.
                purgeq(cl);
                free_bsd(cl->cl_rsc, M_DEVBUF);
                cl->cl_rsc = nullptr;
            }
        } else {
            if (cl->cl_rsc == nullptr)
                cl->cl_rsc = rsc;
            hfsc_sc2isc(sc, cl->cl_rsc);
            // The new curve starts at the present time and the bytes served so far, with no debt
            // or credit from the old one.
            hfsc_rtsc_init(&cl->cl_deadline, cl->cl_rsc, cur_time, cl->cl_cumul);
            cl->cl_eligible = cl->cl_deadline;
            if (cl->cl_rsc->sm1 <= cl->cl_rsc->sm2) {
                cl->cl_eligible.dx = 0;
                cl->cl_eligible.dy = 0;
            }
        }
    }
    if (r->sctype & HFSC_LINKSHARINGSC) {
        if (!present) {
            if (cl->cl_fsc != nullptr) {
                // Again before the free: update_vf takes the class off the active list only while
                // cl_fsc is set.
                purgeq(cl);
                free_bsd(cl->cl_fsc, M_DEVBUF);
                cl->cl_fsc = nullptr;
            }
        } else {
            if (cl->cl_fsc == nullptr)
                cl->cl_fsc = fsc;
            hfsc_sc2isc(sc, cl->cl_fsc);
            // Link sharing runs in virtual time, so the origin is cl_vt and not the clock reading.
            hfsc_rtsc_init(&cl->cl_virtual, cl->cl_fsc, cl->cl_vt, cl->cl_total);
        }
    }
    if (r->sctype & HFSC_UPPERLIMITSC) {
        if (!present) {
            if (cl->cl_usc != nullptr) {
                free_bsd(cl->cl_usc, M_DEVBUF);
                cl->cl_usc = nullptr;
                // Without a limit of its own, the class's fit time depends on its children alone
                // when it is next worked out.
                cl->cl_myf = 0;
            }
        } else {
            if (cl->cl_usc == nullptr)
                cl->cl_usc = usc;
            hfsc_sc2isc(sc, cl->cl_usc);
            hfsc_rtsc_init(&cl->cl_ulimit, cl->cl_usc, cur_time, cl->cl_total);
        }
    }
    // The times of a backlogged class still come from the old curves and are worked out again
    // here, charging no bytes. After a purge above the queue is empty and this is skipped.
    if (!qempty(cl->cl_q)) {
        if (cl->cl_rsc != nullptr)
            update_ed(cl, qhead(cl->cl_q)->m_pkthdr.len);
        if (cl->cl_fsc != nullptr) {
            clock_reading at(cur_time);
            update_vf(cl, 0, at);
        }
    }
    return 0;
}

// Runs under the lock so that the values belong together. The record is copied out whole, so it is
// cleared first, padding and unused RED entries included.
void stats_of(const struct hfsc_class *cl, struct hfsc_classstats *sp)
{
    std::memset(sp, 0, sizeof *sp);
    sp->class_id = cl->cl_id;
    sp->class_handle = cl->cl_handle;
    curve_of(cl->cl_rsc, &sp->rsc);
    curve_of(cl->cl_fsc, &sp->fsc);
    curve_of(cl->cl_usc, &sp->usc);
    sp->total = cl->cl_total;
    sp->cumul = cl->cl_cumul;
    sp->d = cl->cl_d;
    sp->e = cl->cl_e;
    sp->vt = cl->cl_vt;
    sp->f = cl->cl_f;
    sp->initvt = cl->cl_initvt;
    sp->vtoff = vtoff_of(cl);
    sp->cvtmax = cl->cl_cvtmax;
    sp->myf = cl->cl_myf;
    sp->cfmin = cl->cl_cfmin;
    sp->cvtmin = cl->cl_cvtmin;
    sp->myfadj = cl->cl_myfadj;
    sp->vtadj = cl->cl_vtadj;
    sp->cur_time = read_machclk();
    sp->machclk_freq = machclk_freq;
    sp->qlength = static_cast<uint32_t>(qlen(cl->cl_q));
    sp->qlimit = static_cast<uint32_t>(qlimit(cl->cl_q));
    sp->xmit_packets = cl->cl_xmitcnt.packets;
    sp->xmit_bytes = cl->cl_xmitcnt.bytes;
    sp->drop_packets = cl->cl_dropcnt.packets;
    sp->drop_bytes = cl->cl_dropcnt.bytes;
    sp->period = cl->cl_period;
    sp->vtperiod = cl->cl_vtperiod;
    sp->parentperiod = cl->cl_parentperiod;
    sp->nactive = cl->cl_nactive;
    sp->qtype = qtype(cl->cl_q);
    // class_create makes at most one of the two, so they do not overwrite each other's entries.
    if (cl->cl_red != nullptr)
        red_getstats(cl->cl_red, &sp->red[0]);
    if (cl->cl_rio != nullptr)
        rio_getstats(cl->cl_rio, sp->red);
}

int getstats_cmd(struct hfsc_class_stats *r)
{
    struct hfsc_if *hif = hfsc_find(r->ifname);
    if (hif == nullptr)
        return EBADF;
    if (r->nskip < 0 || r->nclasses < 0)
        return EINVAL;
    struct hfsc_class *cl;
    {
        locked lock(hif);
        r->cur_time = read_machclk();
        r->machclk_freq = machclk_freq;
        r->hif_classes = hif->hif_classes;
        r->hif_packets = hif->hif_packets;
        cl = hif->hif_rootclass;
        for (int n = 0; cl != nullptr && n < r->nskip; n++)
            cl = nextclass(cl);
        // Skipping past the last class is an error, but an empty tree with nothing to skip just
        // yields no records.
        if (cl == nullptr && r->nskip > 0)
            return EINVAL;
    }
    // One record at a time, each under the lock; the walk restarts from the number reached.
    int n = 0;
    for (; n < r->nclasses; n++) {
        struct hfsc_classstats st;
        {
            locked lock(hif);
            cl = hif->hif_rootclass;
            for (int k = 0; cl != nullptr && k < r->nskip + n; k++)
                cl = nextclass(cl);
            if (cl == nullptr)
                break;
            stats_of(cl, &st);
        }
        // The copy is made from a local record with the lock already released, so a slow transfer
        // does not hold up the queue.
        if (int err = altq_copyout(&st, r->stats + static_cast<uint32_t>(n) * sizeof st, sizeof st))
            return err;
    }
    // Tells the client how many records were written. With 4 classes, nskip 2 and room for 3, it
    // is 2.
    r->nclasses = n;
    return 0;
}

// Device states are unlinked and freed. The packet filter still holds handles to its own states,
// so those lose only their classes and queue pointer, and hfsc_remove_altq frees them later.
void hfsc_ifgone(struct ifnet *ifp)
{
    struct hfsc_if **pp = &hif_list;
    while (*pp != nullptr) {
        struct hfsc_if *hif = *pp;
        if (hif->hif_ifq == &ifp->if_snd) {
            *pp = hif->hif_next;
            clear_interface(hif);
            state_free(hif);
        } else {
            pp = &hif->hif_next;
        }
    }
    altq_pfstate_foreach(
        ALTQT_HFSC,
        [](void *state, void *arg) {
            auto *hif = static_cast<struct hfsc_if *>(state);
            if (hif->hif_ifq == &static_cast<struct ifnet *>(arg)->if_snd) {
                // The classes go while hif_ifq is still set, since a purge corrects the queue's
                // length through it.
                clear_interface(hif);
                hif->hif_ifq = nullptr;
            }
        },
        ifp);
}

struct hfsc_if *pf_state(const struct pf_queue_spec *a)
{
    return static_cast<struct hfsc_if *>(altq_pfstate_find(a->altq_disc, ALTQT_HFSC));
}

}  // namespace

extern "C" {

// Computes x * sm >> SM_SHIFT in two halves, as the full product could exceed 64 bits. If the
// shift were 4, x 35 and sm 8 would give 2 * 8 + (3 * 8 >> 4) = 17, the same as 280 >> 4.
uint64_t hfsc_seg_x2y(uint64_t x, uint64_t sm)
{
    return (x >> SM_SHIFT) * sm + (((x & kSmMask) * sm) >> SM_SHIFT);
}

uint64_t hfsc_seg_y2x(uint64_t y, uint64_t ism)
{
    // Tested first because zero bytes take no time, even on a slope that never delivers any.
    if (y == 0)
        return 0;
    if (ism == HT_INFINITY)
        return HT_INFINITY;
    return (y >> ISM_SHIFT) * ism + (((y & kIsmMask) * ism) >> ISM_SHIFT);
}

void hfsc_sc2isc(const struct service_curve *sc, struct internal_sc *isc)
{
    isc->sm1 = m2sm(sc->m1);
    isc->ism1 = m2ism(sc->m1);
    isc->dx = d2dx(sc->d);
    // The height of the first piece follows from its length and slope, so the second piece starts
    // exactly where the first ends.
    isc->dy = hfsc_seg_x2y(isc->dx, isc->sm1);
    isc->sm2 = m2sm(sc->m2);
    isc->ism2 = m2ism(sc->m2);
}

void hfsc_rtsc_init(struct runtime_sc *rtsc, const struct internal_sc *isc, uint64_t x, uint64_t y)
{
    rtsc->x = x;
    rtsc->y = y;
    rtsc->sm1 = isc->sm1;
    rtsc->ism1 = isc->ism1;
    rtsc->dx = isc->dx;
    rtsc->dy = isc->dy;
    rtsc->sm2 = isc->sm2;
    rtsc->ism2 = isc->ism2;
}

// The bytes due at time x. For a curve from (100, 0) with 10 ticks at 4 bytes per tick and 1 byte
// per tick after that, x 115 gives 0 + 40 + 5 = 45. Times before the origin give the origin's y.
uint64_t hfsc_rtsc_x2y(const struct runtime_sc *rtsc, uint64_t x)
{
    if (x <= rtsc->x)
        return rtsc->y;
    if (x <= rtsc->x + rtsc->dx)
        return rtsc->y + hfsc_seg_x2y(x - rtsc->x, rtsc->sm1);
    return rtsc->y + rtsc->dy + hfsc_seg_x2y(x - rtsc->x - rtsc->dx, rtsc->sm2);
}

// The inverse of hfsc_rtsc_x2y: on a curve from (100, 0) with 10 ticks at 4 bytes and then 1 byte
// per tick, 45 bytes give 100 + 10 + 5 = 115.
uint64_t hfsc_rtsc_y2x(const struct runtime_sc *rtsc, uint64_t y)
{
    if (y < rtsc->y)
        return rtsc->x;
    if (y <= rtsc->y + rtsc->dy) {
        // The first piece is flat here, so y is the origin's own height. The answer is the end of
        // that piece, from where the curve begins to rise.
        if (rtsc->dy == 0)
            return rtsc->x + rtsc->dx;
        return rtsc->x + hfsc_seg_y2x(y - rtsc->y, rtsc->ism1);
    }
    return rtsc->x + rtsc->dx + hfsc_seg_y2x(y - rtsc->y - rtsc->dy, rtsc->ism2);
}

void hfsc_rtsc_min(struct runtime_sc *rtsc, const struct internal_sc *isc, uint64_t x, uint64_t y)
{
    if (isc->sm1 <= isc->sm2) {
        // Convex: the origin moves when the runtime curve is not below.
        uint64_t y1 = hfsc_rtsc_x2y(rtsc, x);
        if (y1 < y)
            return;
        rtsc->x = x;
        rtsc->y = y;
        return;
    }
    uint64_t y1 = hfsc_rtsc_x2y(rtsc, x);
    // The old curve is not above the new one at x. As the new one starts with its steep piece, the
    // old curve is kept.
    if (y1 <= y)
        return;
    uint64_t y2 = hfsc_rtsc_x2y(rtsc, x + isc->dx);
    // Still above at the end of the steep piece, so the new curve is the lower one and replaces
    // the old entirely.
    if (y2 >= y + isc->dy) {
        rtsc->x = x;
        rtsc->y = y;
        rtsc->dx = isc->dx;
        rtsc->dy = isc->dy;
        return;
    }
    // They intersect: dx where seg_x2y(dx, sm1) == seg_x2y(dx, sm2) + (y1 - y).
    uint64_t dx = ((y1 - y) << SM_SHIFT) / (isc->sm1 - isc->sm2);
    // While the old curve is still in its own steep piece, both rise in parallel and the crossing
    // moves back by that time. With slopes 4 and 1 and a gap of 30, dx is 10; 5 ticks left of the
    // old piece make it 15. Both curves are then 60 above y: 15 * 4, and 30 + 5 * 4 + 10 * 1.
    if (rtsc->x + rtsc->dx > x)
        dx += rtsc->x + rtsc->dx - x;
    uint64_t dy = hfsc_seg_x2y(dx, isc->sm1);
    rtsc->x = x;
    rtsc->y = y;
    rtsc->dx = dx;
    rtsc->dy = dy;
}

// An absent curve passes. This has to run before isc_alloc, as it also starts the clock on which
// the conversions depend.
int hfsc_curve_check(const struct service_curve *sc)
{
    if (!curve_present(sc))
        return 0;
    if (machclk_freq == 0)
        init_machclk();
    // A curve must keep a slope after its first piece, and its slopes must be rates the
    // clock can express: a zero slope's inverse is infinite and would wrap the deadlines.
    if (sc->m2 == 0 || m2sm(sc->m2) == 0)
        return EINVAL;
    if (sc->m1 != 0 && m2sm(sc->m1) == 0)
        return EINVAL;
    return 0;
}

int hfscopen(uint32_t, int, int, struct lwp *)
{
    if (machclk_freq == 0)
        init_machclk();
    if (machclk_freq == 0) {
        log(LOG_ERR, "hfsc: no CPU clock available!\n");
        return ENXIO;
    }
    altq_on_ifgone(ALTQT_HFSC, hfsc_ifgone);
    return 0;
}

int hfscclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (hif_list != nullptr) {
        struct hfsc_if *hif = hif_list;
        int err = hfsc_ifdetach(hif);
        if (err != 0) {
            if (first == 0)
                first = err;
            // A state whose detach failed is still at the head. Unlinking it here makes each round
            // shorten the list, so the loop ends; the first error is what the caller gets.
            if (hif_list == hif) {
                hif_list = hif->hif_next;
                {
                    locked lock(hif);
                    clear_interface(hif);
                }
                state_free(hif);
            }
        }
    }
    return first;
}

int hfscioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Statistics can be read without authorization; the other commands ask for it.
    if (cmd != HFSC_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_HFSC))
            return err;
    switch (cmd) {
    case HFSC_IF_ATTACH:
        return hfsc_ifattach(static_cast<struct altq_ifreq_arg *>(data)->ifname);
    case HFSC_IF_DETACH:
    case HFSC_ENABLE:
    case HFSC_DISABLE:
    case HFSC_CLEAR_HIERARCHY: {
        struct hfsc_if *hif = hfsc_find(static_cast<struct altq_ifreq *>(data)->ifname);
        if (hif == nullptr)
            return EBADF;
        switch (cmd) {
        case HFSC_IF_DETACH:
            return hfsc_ifdetach(hif);
        case HFSC_ENABLE:
            // Without a default class, each packet that no tag or filter assigns to a leaf would
            // be dropped.
            if (hif->hif_defaultclass == nullptr) {
                log(LOG_ERR, "hfsc: no default class\n");
                return EINVAL;
            }
            return altq_enable(hif->hif_ifq);
        case HFSC_DISABLE:
            return altq_disable(hif->hif_ifq);
        default: {
            locked lock(hif);
            clear_interface(hif);
            return 0;
        }
        }
    }
    case HFSC_ADD_CLASS:
        return add_class_cmd(static_cast<struct hfsc_add_class *>(data));
    case HFSC_DEL_CLASS: {
        auto *r = static_cast<struct altq_handle_req *>(data);
        struct hfsc_if *hif = hfsc_find(r->ifname);
        if (hif == nullptr)
            return EBADF;
        locked lock(hif);
        struct hfsc_class *cl = class_of(hif, r->handle);
        return cl == nullptr ? EINVAL : class_destroy(cl);
    }
    case HFSC_MOD_CLASS:
        return modify_class_cmd(static_cast<struct hfsc_modify_class *>(data));
    case HFSC_ADD_FILTER: {
        auto *r = static_cast<struct altq_add_filter *>(data);
        struct hfsc_if *hif = hfsc_find(r->ifname);
        if (hif == nullptr)
            return EBADF;
        locked lock(hif);
        struct hfsc_class *cl = class_of(hif, r->handle);
        if (cl == nullptr)
            return EINVAL;
        // Packets of an inner class would end up in the default class anyway, so such a filter is
        // refused.
        if (is_a_parent_class(cl)) {
            log(LOG_ERR, "hfsccmd_add_filter: not a leaf class!\n");
            return EINVAL;
        }
        return acc_add_filter(&hif->hif_classifier, &r->filter, altq_token(cl->cl_handle), &r->filter_handle);
    }
    case HFSC_DEL_FILTER: {
        auto *r = static_cast<struct altq_handle_req *>(data);
        struct hfsc_if *hif = hfsc_find(r->ifname);
        if (hif == nullptr)
            return EBADF;
        return acc_delete_filter(&hif->hif_classifier, r->handle);
    }
    case HFSC_GETSTATS:
        return getstats_cmd(static_cast<struct hfsc_class_stats *>(data));
    default:
        return EINVAL;
    }
}

int hfsc_pfattach(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    struct hfsc_if *hif = pf_state(a);
    if (ifp == nullptr || hif == nullptr || hif->hif_ifq != &ifp->if_snd)
        return EINVAL;
    // No classifier is given here; the packet filter names a packet's class by a tag, which
    // hfsc_enqueue reads.
    return altq_attach(&ifp->if_snd, ALTQT_HFSC, hif, hfsc_enqueue, hfsc_dequeue, hfsc_request, nullptr, nullptr);
}

int hfsc_add_altq(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    if (ifp == nullptr)
        return EINVAL;
    if (!(ifp->if_snd.altq_flags & ALTQF_READY))
        return ENODEV;
    struct hfsc_if *hif = state_alloc(&ifp->if_snd);
    if (hif == nullptr)
        return ENOMEM;
    uint32_t h = altq_pfstate_register(ALTQT_HFSC, hif);
    if (h == 0) {
        state_free(hif);
        return ENOMEM;
    }
    altq_on_ifgone(ALTQT_HFSC, hfsc_ifgone);
    a->altq_disc = h;
    return 0;
}

int hfsc_remove_altq(struct pf_queue_spec *a)
{
    struct hfsc_if *hif = pf_state(a);
    if (hif == nullptr)
        return EINVAL;
    // The handle is given up first, so that it no longer leads to a state about to be freed.
    altq_pfstate_forget(a->altq_disc);
    a->altq_disc = 0;
    // Null once hfsc_ifgone has run. The classes are gone by then and there is no queue to lock,
    // so only the state is left to free.
    if (hif->hif_ifq != nullptr) {
        if (hif->hif_ifq->altq_disc == hif) {
            altq_disable(hif->hif_ifq);
            altq_detach(hif->hif_ifq);
        }
        locked lock(hif);
        clear_interface(hif);
    }
    state_free(hif);
    return 0;
}

int hfsc_add_queue(struct pf_queue_spec *a)
{
    struct hfsc_if *hif = pf_state(a);
    if (hif == nullptr || hif->hif_ifq == nullptr)
        return EINVAL;
    struct hfsc_opts opts;
    std::memcpy(&opts, a->options, sizeof opts);
    if (int err = curves_check(&opts.rtsc, &opts.lssc, &opts.ulsc))
        return err;
    locked lock(hif);
    struct hfsc_class *parent = nullptr;
    // The first queue may be the root without a parent; any later one must name an existing
    // parent.
    if (a->parent_qid != 0 || hif->hif_rootclass != nullptr) {
        parent = class_of(hif, a->parent_qid);
        if (parent == nullptr)
            return EINVAL;
    }
    if (a->qid == 0)
        return EINVAL;
    // The qid is chosen by the caller here, so a second class with the same number has to be
    // refused: class_of would find only one of them.
    if (class_of(hif, a->qid) != nullptr)
        return EBUSY;
    if (class_create(hif, &opts.rtsc, &opts.lssc, &opts.ulsc, parent, a->qlimit, opts.flags, a->qid) == nullptr)
        return ENOMEM;
    return 0;
}

int hfsc_remove_queue(struct pf_queue_spec *a)
{
    struct hfsc_if *hif = pf_state(a);
    if (hif == nullptr || hif->hif_ifq == nullptr)
        return EINVAL;
    locked lock(hif);
    struct hfsc_class *cl = class_of(hif, a->qid);
    return cl == nullptr ? EINVAL : class_destroy(cl);
}

// Finds the state by interface name and not by handle. On entry *nbytes is the room in ubuf, and
// on success it becomes the size written.
int hfsc_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes)
{
    auto *hif = static_cast<struct hfsc_if *>(altq_lookup(altq_ifname(a->ifname), ALTQT_HFSC));
    if (hif == nullptr)
        return EBADF;
    if (ubuf == nullptr || *nbytes < static_cast<int>(sizeof(struct hfsc_classstats)))
        return EINVAL;
    struct hfsc_classstats st;
    {
        locked lock(hif);
        struct hfsc_class *cl = class_of(hif, a->qid);
        if (cl == nullptr)
            return EINVAL;
        stats_of(cl, &st);
    }
    std::memcpy(ubuf, &st, sizeof st);
    *nbytes = sizeof st;
    return 0;
}

}  // extern "C"

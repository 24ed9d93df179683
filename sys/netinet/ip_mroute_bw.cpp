// Bandwidth meters of forwarding-cache entries: a meter measures the packets and bytes an
// entry forwards over an interval and reports to the routing daemon when the measure reaches
// its threshold (at-or-above meters, at once) or stays at or below it (at-or-below meters, at
// the interval's end, found by a timer wheel of one-second buckets). Records are batched, up
// to BW_UPCALL_MAX in one upcall.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/clock.h"
#include "sys/netinet/ip_mroute.h"

extern "C" {
// Measures forwarded traffic per forwarding entry and queues threshold reports for the routing
// daemon. Each meter sits on its entry's list through bm_mfc_next; an at-or-below meter is also
// linked through bm_time_next into one bucket of this wheel, while at-or-above meters are judged
// purely as packets arrive. Both kinds write records into bw_upcalls, which goes out when it is
// full, after a wheel scan, or on a periodic callout. A meter must leave the wheel before it is
// freed or scheduled again.
struct bw_meter *bw_meter_timers[BW_METER_BUCKETS];
struct bw_upcall bw_upcalls[BW_UPCALL_MAX];
unsigned bw_upcalls_n;
}

namespace {

// Second of the last wheel scan. Zero after a reset, so the first scan normally covers the whole
// wheel.
time_t last_scan_sec;

struct timeval tv_of(const struct bw_time &t) { return {time_t(t.tv_sec), suseconds_t(int32_t(t.tv_usec))}; }
struct bw_time bw_time_of(const struct timeval &t) { return {uint32_t(t.tv_sec), uint32_t(t.tv_usec)}; }

// Carries surplus microseconds into seconds: 10.7 s + 3.5 s gives {13, 1200000}, then {14,
// 200000}.
struct timeval tv_add(const struct timeval &a, const struct timeval &b)
{
    struct timeval r = {a.tv_sec + b.tv_sec, a.tv_usec + b.tv_usec};
    while (r.tv_usec >= 1000000) {
        r.tv_sec++;
        r.tv_usec -= 1000000;
    }
    return r;
}

// Borrows a second while microseconds are negative: 14.2 s - 10.7 s gives {4, -500000}, then {3,
// 500000}.
struct timeval tv_sub(const struct timeval &a, const struct timeval &b)
{
    struct timeval r = {a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
    while (r.tv_usec < 0) {
        r.tv_sec--;
        r.tv_usec += 1000000;
    }
    return r;
}

bool tv_greater(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

bool is_leq(const struct bw_meter *x) { return (x->bm_flags & BW_UPCALL_LEQ) != 0; }

// The measure is at or below the threshold in a unit the meter counts.
bool at_or_below(const struct bw_meter *x)
{
    // With both units counted, one suffices: limits of 10 packets and 1000 bytes with 4 packets
    // and 6000 bytes measured still give true.
    return ((x->bm_flags & BW_UPCALL_UNIT_PACKETS) && x->bm_measured_packets <= x->bm_threshold_packets) ||
           ((x->bm_flags & BW_UPCALL_UNIT_BYTES) && x->bm_measured_bytes <= x->bm_threshold_bytes);
}

bool reached(const struct bw_meter *x)
{
    return ((x->bm_flags & BW_UPCALL_UNIT_PACKETS) && x->bm_measured_packets >= x->bm_threshold_packets) ||
           ((x->bm_flags & BW_UPCALL_UNIT_BYTES) && x->bm_measured_bytes >= x->bm_threshold_bytes);
}

// Clears the delivered flag with the counts, which lets an at-or-above meter report again. It
// leaves the wheel alone, so a scheduled meter may stay in a bucket earlier than its new deadline.
void restart(struct bw_meter *x, const struct timeval &now)
{
    x->bm_start_time = now;
    x->bm_measured_packets = 0;
    x->bm_measured_bytes = 0;
    x->bm_flags &= ~BW_METER_UPCALL_DELIVERED;
}

unsigned bucket_of(const struct timeval &deadline)
{
    // Rounds a fractional deadline up, so the bucket's second begins no earlier than the deadline:
    // 14.2 s goes to the bucket of second 15.
    return unsigned((deadline.tv_sec + (deadline.tv_usec != 0 ? 1 : 0)) % BW_METER_BUCKETS);
}

// Pushes at the head without looking for the meter, which must be off the wheel; a second link
// would corrupt the lists.
void insert(struct bw_meter *x, unsigned bucket)
{
    x->bm_time_hash = bucket;
    x->bm_time_next = bw_meter_timers[bucket];
    bw_meter_timers[bucket] = x;
}

// Interval, both thresholds and the user flags together identify a meter within its entry;
// measured counts play no part.
bool same_meter(const struct bw_meter *x, const struct bw_upcall *req)
{
    struct timeval t = tv_of(req->bu_threshold_time);
    return x->bm_threshold_time.tv_sec == t.tv_sec && x->bm_threshold_time.tv_usec == t.tv_usec &&
           x->bm_threshold_packets == req->bu_threshold_packets && x->bm_threshold_bytes == req->bu_threshold_bytes &&
           (x->bm_flags & BW_UPCALL_USER_FLAGS) == (req->bu_flags & BW_UPCALL_USER_FLAGS);
}

struct timeval now_tv()
{
    struct timeval now;
    microtime(&now);
    return now;
}

}  // namespace

extern "C" {

int add_bw_upcall(const struct bw_upcall *req)
{
    if (!(mrt_api_config & MRT_MFC_BW_UPCALL))
        return EOPNOTSUPP;
    const uint32_t f = req->bu_flags;
    if (!(f & (BW_UPCALL_UNIT_PACKETS | BW_UPCALL_UNIT_BYTES)))
        return EINVAL;
    // Exactly one direction must be given: neither and both are refused.
    if ((f & (BW_UPCALL_GEQ | BW_UPCALL_LEQ)) == 0 || (f & (BW_UPCALL_GEQ | BW_UPCALL_LEQ)) == (BW_UPCALL_GEQ | BW_UPCALL_LEQ))
        return EINVAL;
    if (req->bu_threshold_time.tv_sec < BW_UPCALL_THRESHOLD_INTERVAL_MIN_SEC ||
        (req->bu_threshold_time.tv_sec == BW_UPCALL_THRESHOLD_INTERVAL_MIN_SEC && int32_t(req->bu_threshold_time.tv_usec) < 0))
        return EINVAL;
    struct mfc *rt = mfc_find(req->bu_src, req->bu_dst);
    if (rt == nullptr)
        return EADDRNOTAVAIL;
    // Adding an identical meter succeeds without effect, and the existing one keeps its running
    // counts.
    for (struct bw_meter *x = rt->mfc_bw_meter; x != nullptr; x = x->bm_mfc_next)
        if (same_meter(x, req))
            return 0;
    auto *x = static_cast<struct bw_meter *>(malloc_bsd(sizeof(struct bw_meter), M_BWMETER, M_ZERO));
    if (x == nullptr)
        return ENOBUFS;
    x->bm_threshold_time = tv_of(req->bu_threshold_time);
    x->bm_threshold_packets = req->bu_threshold_packets;
    x->bm_threshold_bytes = req->bu_threshold_bytes;
    struct timeval now = now_tv();
    x->bm_start_time = now;
    x->bm_flags = f & BW_UPCALL_USER_FLAGS;
    // The zeroed allocation would name bucket 0, a real one. BW_METER_BUCKETS is out of range and
    // marks a meter that is off the wheel.
    x->bm_time_hash = BW_METER_BUCKETS;
    x->bm_mfc = rt;
    x->bm_mfc_next = rt->mfc_bw_meter;
    rt->mfc_bw_meter = x;
    schedule_bw_meter(x, &now);
    return 0;
}

int del_bw_upcall(const struct bw_upcall *req)
{
    if (!(mrt_api_config & MRT_MFC_BW_UPCALL))
        return EOPNOTSUPP;
    struct mfc *rt = mfc_find(req->bu_src, req->bu_dst);
    if (rt == nullptr)
        return EADDRNOTAVAIL;
    if (req->bu_flags & BW_UPCALL_DELETE_ALL) {
        // The callee frees the meters but cannot clear the entry's head, hence the assignment
        // after it.
        free_bw_list(rt->mfc_bw_meter);
        rt->mfc_bw_meter = nullptr;
        return 0;
    }
    // Walking by the address of each link lets the first meter be unlinked like the others.
    for (struct bw_meter **xp = &rt->mfc_bw_meter; *xp != nullptr; xp = &(*xp)->bm_mfc_next) {
        struct bw_meter *x = *xp;
        if (!same_meter(x, req))
            continue;
        *xp = x->bm_mfc_next;
        // Must precede the free, or the bucket would keep a pointer to released memory.
        unschedule_bw_meter(x);
        free_bsd(x, M_BWMETER);
        return 0;
    }
    return EINVAL;
}

void schedule_bw_meter(struct bw_meter *x, const struct timeval *now)
{
    if (!is_leq(x))
        return;
    // A new interval begins at now, and the deadline below is computed from that start.
    restart(x, *now);
    insert(x, bucket_of(tv_add(x->bm_start_time, x->bm_threshold_time)));
}

void unschedule_bw_meter(struct bw_meter *x)
{
    if (!is_leq(x) || x->bm_time_hash >= BW_METER_BUCKETS)
        return;
    for (struct bw_meter **p = &bw_meter_timers[x->bm_time_hash]; *p != nullptr; p = &(*p)->bm_time_next)
        if (*p == x) {
            *p = x->bm_time_next;
            x->bm_time_next = nullptr;
            x->bm_time_hash = BW_METER_BUCKETS;
            return;
        }
    // bm_time_hash named a bucket that does not hold the meter, so the wheel and the meter
    // disagree.
    panic("unschedule_bw_meter: bw_meter entry not found");
}

void free_bw_list(struct bw_meter *list)
{
    while (list != nullptr) {
        struct bw_meter *next = list->bm_mfc_next;
        unschedule_bw_meter(list);
        free_bsd(list, M_BWMETER);
        list = next;
    }
}

void bw_meter_receive_packet(struct bw_meter *x, int plen, const struct timeval *now)
{
    struct timeval delta = tv_sub(*now, x->bm_start_time);
    if (x->bm_flags & BW_UPCALL_GEQ) {
        // The comparison is strict: with a 5 s interval, a packet at exactly 5 s still counts in
        // the old one. A later packet opens the new interval and is its first.
        if (tv_greater(delta, x->bm_threshold_time))
            restart(x, *now);
        x->bm_measured_packets++;
        x->bm_measured_bytes += uint64_t(plen);
        // One report per interval: with a threshold of 3 packets, the third reports and the fourth
        // finds the flag set.
        if (!(x->bm_flags & BW_METER_UPCALL_DELIVERED) && reached(x)) {
            bw_meter_prepare_upcall(x, now);
            x->bm_flags |= BW_METER_UPCALL_DELIVERED;
        }
        return;
    }
    if (!is_leq(x))
        return;
    // A packet can arrive after the deadline but before the scan, since buckets round up to whole
    // seconds. The finished interval is judged here, before this packet is counted.
    if (tv_greater(delta, x->bm_threshold_time)) {
        if (at_or_below(x))
            bw_meter_prepare_upcall(x, now);
        // Unlinking comes first because scheduling inserts unconditionally and overwrites
        // bm_time_hash.
        unschedule_bw_meter(x);
        schedule_bw_meter(x, now);
    }
    x->bm_measured_packets++;
    x->bm_measured_bytes += uint64_t(plen);
    // Above the threshold already: nothing to report at this interval's end, measure afresh.
    if (!at_or_below(x))
        restart(x, *now);
}

// Copies the meter's state, so a queued record outlives the meter. Call it before restart, which
// wipes the counts and start time it reads.
void bw_meter_prepare_upcall(struct bw_meter *x, const struct timeval *now)
{
    // Sending empties the batch even when it fails, so the slot taken next is in range.
    if (bw_upcalls_n >= BW_UPCALL_MAX)
        bw_upcalls_send();
    struct bw_upcall *u = &bw_upcalls[bw_upcalls_n++];
    std::memset(u, 0, sizeof *u);
    u->bu_src = x->bm_mfc->mfc_origin;
    u->bu_dst = x->bm_mfc->mfc_mcastgrp;
    u->bu_threshold_time = bw_time_of(x->bm_threshold_time);
    u->bu_threshold_packets = x->bm_threshold_packets;
    u->bu_threshold_bytes = x->bm_threshold_bytes;
    // Time really elapsed, which can be shorter than the interval for at-or-above meters and
    // longer for at-or-below ones.
    u->bu_measured_time = bw_time_of(tv_sub(*now, x->bm_start_time));
    u->bu_measured_packets = x->bm_measured_packets;
    u->bu_measured_bytes = x->bm_measured_bytes;
    u->bu_flags = x->bm_flags & BW_UPCALL_USER_FLAGS;
}

void bw_upcalls_send(void)
{
    if (bw_upcalls_n == 0)
        return;
    const unsigned n = bw_upcalls_n;
    // Cleared before anything can fail: a batch that cannot be sent is lost, not retried. The
    // records stay in the array for the copy below.
    bw_upcalls_n = 0;
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
        log(LOG_WARNING, "bw_upcalls_send: cannot allocate mbuf\n");
        return;
    }
    // Starts from an empty packet that the two extending copies grow, header first and then n
    // records.
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    struct igmpmsg im;
    std::memset(&im, 0, sizeof im);
    im.im_msgtype = IGMPMSG_BW_UPCALL;
    const int len = int(sizeof im + n * sizeof(struct bw_upcall));
    if (m_copyback0(&m, 0, int(sizeof im), &im, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0 ||
        m_copyback0(&m, int(sizeof im), int(n * sizeof(struct bw_upcall)), bw_upcalls,
                    M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0 ||
        m->m_pkthdr.len != len) {
        log(LOG_WARNING, "bw_upcalls_send: cannot allocate mbuf\n");
        m_freem(m);
        return;
    }
    // Counts messages, not records, and includes those the socket then refuses.
    mrtstat.mrts_upcalls++;
    struct sockaddr_in src;
    sockaddr_in_init(&src, 0, 0);
    if (socket_send(ip_mrouter, m, &src) < 0) {
        log(LOG_WARNING, "bw_upcalls_send: ip_mrouter socket queue full\n");
        mrtstat.mrts_upq_sockfull++;
    }
}

void bw_meter_process(const struct timeval *now)
{
    if (!(mrt_api_config & MRT_MFC_BW_UPCALL))
        return;
    if (now->tv_sec == last_scan_sec)
        return;
    time_t loops = now->tv_sec - last_scan_sec;
    // A clock set back, or a gap longer than the wheel, means one full turn, visiting each bucket
    // once.
    if (loops < 0 || loops > BW_METER_BUCKETS)
        loops = BW_METER_BUCKETS;
    last_scan_sec = now->tv_sec;
    // Starts at the bucket before the first one due, as the loop advances first. Last scan 100 and
    // now 103 give three loops over seconds 101, 102 and 103. The second addition keeps a negative
    // remainder in range.
    unsigned i = unsigned(((now->tv_sec - loops) % BW_METER_BUCKETS + BW_METER_BUCKETS) % BW_METER_BUCKETS);
    for (; loops > 0; loops--) {
        i = (i + 1) % BW_METER_BUCKETS;
        struct bw_meter *list = bw_meter_timers[i];
        // The bucket is detached before the walk, since meters may be inserted into it again
        // meanwhile.
        bw_meter_timers[i] = nullptr;
        while (struct bw_meter *x = list) {
            list = x->bm_time_next;
            x->bm_time_next = nullptr;
            x->bm_time_hash = BW_METER_BUCKETS;
            struct timeval deadline = tv_add(x->bm_start_time, x->bm_threshold_time);
            // Not due yet: a packet restarted the interval without moving the meter, or the
            // interval is longer than one turn of the wheel. It is filed again with its counts
            // intact.
            if (tv_greater(deadline, *now)) {
                unsigned b = bucket_of(deadline);
                if (b == i && deadline.tv_sec == now->tv_sec)
                    b = (i + 1) % BW_METER_BUCKETS;
                insert(x, b);
                continue;
            }
            if (at_or_below(x))
                bw_meter_prepare_upcall(x, now);
            // The next interval starts at the scan's time, not at the old deadline, so lateness is
            // not made up.
            schedule_bw_meter(x, now);
        }
    }
    bw_upcalls_send();
}

void expire_bw_meter_process(void *arg)
{
    struct timeval now = now_tv();
    bw_meter_process(&now);
    // Rearms itself after hz ticks, one second; arg is the callout itself.
    callout_reset(static_cast<struct callout *>(arg), hz, expire_bw_meter_process, arg);
}

// Bounds how long a partly filled batch waits when no meter fills it.
void expire_bw_upcalls_send(void *arg)
{
    bw_upcalls_send();
    callout_reset(static_cast<struct callout *>(arg), hz, expire_bw_upcalls_send, arg);
}

// Drops queued records and empties the wheel without freeing meters. No at-or-below meter may
// still be scheduled, because its bm_time_hash would survive and unscheduling it later would
// panic.
void bw_meters_reset(void)
{
    bw_upcalls_n = 0;
    std::memset(bw_meter_timers, 0, sizeof bw_meter_timers);
    last_scan_sec = 0;
}

}  // extern "C"

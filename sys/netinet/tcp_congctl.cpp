// The congestion-control registry and the two built-in algorithms, Reno and NewReno
// (RFC 5681, 6582), with appropriate byte counting (RFC 3465).
#include <cerrno>
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_var.h"

namespace {

// Keeps a linked list of named congestion-control algorithms and supplies the window arithmetic
// behind the two built-in ones. Connections hold a pointer to an operations record rather than to
// a list entry, and the record's reference count stops unregistration while it is in use. On loss,
// the fast or slow retransmit operation lowers the threshold and window; later acknowledgements go
// through the newack operations, which end recovery or grow the window. The sign of t_partialacks
// ties these together: negative means outside recovery, zero or more means inside. NewReno reuses
// the Reno functions and adds handling of partial acknowledgements.
struct congctl_ent {
    congctl_ent *next;
    // Address of the pointer that leads to this entry, either congctl_head or the previous entry's
    // next, so unlinking needs no special case for the head.
    congctl_ent **prevp;
    char name[TCPCC_MAXLEN + 2];
    tcp_congctl *ops;
};

// Entries in registration order.
congctl_ent *congctl_head;

void copy_name(char (&dst)[TCPCC_MAXLEN + 2], const char *src)
{
    // The buffer is two bytes longer than the longest copy, so clearing it first guarantees a
    // terminator even for a name that is cut.
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, strnlen(src, TCPCC_MAXLEN));
}

// Compares only the characters copy_name keeps, so "experimental1" and "experimental2" both match
// an entry stored as "experiment", and the second cannot be registered beside the first.
congctl_ent *find_by_name(const char *name)
{
    for (congctl_ent *e = congctl_head; e != nullptr; e = e->next)
        if (std::strncmp(e->name, name, TCPCC_MAXLEN) == 0)
            return e;
    return nullptr;
}

congctl_ent *last_entry()
{
    congctl_ent *e = congctl_head;
    while (e != nullptr && e->next != nullptr)
        e = e->next;
    return e;
}

// Half the data in flight as a whole number of segments, at least two.
uint32_t half_window_segments(const tcpcb *tp)
{
    // A segment size of zero would otherwise divide by zero below.
    uint32_t seg = tp->t_segsz ? tp->t_segsz : 1;
    uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
    // Rounds down to whole segments: a window of 14600 with 1460-byte segments gives 5, while 4000
    // gives 1, which is raised to 2.
    uint32_t w = win / 2 / seg;
    return w < 2 ? 2 : w;
}

uint32_t max_cwnd(const tcpcb *tp) { return static_cast<uint32_t>(TCP_MAXWIN) << tp->snd_scale; }

}  // namespace

extern "C" {

struct tcp_congctl tcp_reno_ctl = {
    tcp_reno_fast_retransmit, tcp_reno_slow_retransmit, tcp_reno_fast_retransmit_newack,
    tcp_reno_newack, tcp_reno_congestion_exp, 0,
};
struct tcp_congctl tcp_newreno_ctl = {
    tcp_newreno_fast_retransmit, tcp_reno_slow_retransmit, tcp_newreno_fast_retransmit_newack,
    tcp_newreno_newack, tcp_reno_congestion_exp, 0,
};

struct tcp_congctl *tcp_congctl_global;
char tcp_congctl_global_name[TCPCC_MAXLEN + 2];
char tcp_congctl_avail[TCPCC_AVAIL_LEN];

int tcp_do_abc = 1;
int tcp_abc_aggressive = 1;

// Rebuilds the list of names. Names that would not fit whole are left out, so the list never
// runs past its buffer however many modules register.
void tcp_congctl_fillnames(void)
{
    size_t used = 0;
    std::memset(tcp_congctl_avail, 0, sizeof tcp_congctl_avail);
    for (congctl_ent *e = congctl_head; e != nullptr; e = e->next) {
        size_t n = std::strlen(e->name);
        size_t sep = used ? 1 : 0;
        // Skips only this name, so a shorter one later in the list can still be added; the extra 1
        // reserves the terminator.
        if (used + sep + n + 1 > sizeof tcp_congctl_avail)
            continue;
        if (sep)
            tcp_congctl_avail[used++] = ' ';
        std::memcpy(tcp_congctl_avail + used, e->name, n);
        used += n;
    }
}

int tcp_congctl_register(const char *name, struct tcp_congctl *ops)
{
    if (find_by_name(name) != nullptr)
        return EEXIST;
    auto *e = static_cast<congctl_ent *>(malloc_bsd(sizeof(congctl_ent), M_TCPCONGCTL, M_ZERO));
    if (e == nullptr)
        return ENOMEM;
    copy_name(e->name, name);
    e->ops = ops;
    if (congctl_ent *last = last_entry()) {
        last->next = e;
        e->prevp = &last->next;
    } else {
        congctl_head = e;
        e->prevp = &congctl_head;
    }
    tcp_congctl_fillnames();
    // The first algorithm registered becomes the global choice, so a non-empty list has a
    // selection.
    if (congctl_head == e && e->next == nullptr)
        tcp_congctl_select(nullptr, e->name);
    return 0;
}

int tcp_congctl_unregister(const char *name)
{
    if (congctl_head == nullptr)
        return ENOENT;
    congctl_ent *e = find_by_name(name);
    if (e == nullptr)
        return ENOENT;
    // The count belongs to the operations record, so connections using it block removal of its
    // entry.
    if ((congctl_head == e && e->next == nullptr) || e->ops == tcp_congctl_global || e->ops->refcnt != 0)
        return EBUSY;
    *e->prevp = e->next;
    if (e->next != nullptr)
        e->next->prevp = e->prevp;
    free_bsd(e, M_TCPCONGCTL);
    tcp_congctl_fillnames();
    return 0;
}

int tcp_congctl_select(struct tcpcb *tp, const char *name)
{
    congctl_ent *e = find_by_name(name);
    if (e == nullptr)
        return EINVAL;
    if (tp != nullptr) {
        // Releasing the old record before taking the new one leaves the count unchanged when both
        // are the same.
        if (tp->t_congctl != nullptr)
            tp->t_congctl->refcnt--;
        tp->t_congctl = e->ops;
        e->ops->refcnt++;
        return 0;
    }
    tcp_congctl_global = e->ops;
    copy_name(tcp_congctl_global_name, e->name);
    return 0;
}

const char *tcp_congctl_bystruct(const struct tcp_congctl *ops)
{
    for (congctl_ent *e = congctl_head; e != nullptr; e = e->next)
        if (e->ops == ops)
            return e->name;
    return nullptr;
}

void tcp_congctl_init(void)
{
    // Emptying the list first lets the built-in names register again without EEXIST if this runs
    // more than once.
    while (congctl_ent *e = congctl_head) {
        congctl_head = e->next;
        free_bsd(e, M_TCPCONGCTL);
    }
    tcp_congctl_register("reno", &tcp_reno_ctl);
    tcp_congctl_register("newreno", &tcp_newreno_ctl);
    tcp_congctl_select(nullptr, "newreno");
}

void tcp_reno_congestion_exp(struct tcpcb *tp)
{
    uint32_t w = half_window_segments(tp);
    tp->snd_ssthresh = tp->snd_cwnd = w * tp->t_segsz;
    tp->snd_recover = tp->snd_max;
    if (TCP_ECN_ALLOWED(tp))
        tp->t_flags |= TF_ECN_SND_CWR;
}

void tcp_reno_slow_retransmit(struct tcpcb *tp)
{
    // Must be computed before the window drops to one segment, or the threshold would always come
    // out at two segments.
    uint32_t w = half_window_segments(tp);
    tp->snd_cwnd = tp->t_segsz;
    tp->snd_ssthresh = w * tp->t_segsz;
    tp->t_partialacks = -1;
    tp->t_dupacks = 0;
    tp->t_bytes_acked = 0;
}

int tcp_reno_fast_retransmit(struct tcpcb *tp, const struct tcphdr *th)
{
    tcp_seq onxt = tp->snd_nxt;
    TCP_STATINC(TCP_STAT_FASTRECOVERY);
    tcp_reno_congestion_exp(tp);
    tp->t_partialacks = 0;
    tp->t_rescued = 0;
    tcp_timer_disarm(tp, TCPT_REXMT);
    tp->t_rtttime = 0;
    if (TCP_SACK_ENABLED(tp)) {
        tp->t_dupacks = static_cast<short>(tcprexmtthresh);
        tp->sack_newdata = tp->snd_nxt;
        tp->snd_cwnd = tp->t_segsz;
        tcp_sack_first_lost(tp, tp->snd_una);
        (void)tcp_output(tp);
        return 0;
    }
    // Output starts at snd_nxt, so pulling it back to the acknowledged byte with a one-segment
    // window resends just the missing segment.
    tp->snd_nxt = th->th_ack;
    tp->snd_cwnd = tp->t_segsz;
    (void)tcp_output(tp);
    // Each duplicate means a segment has left the network: a threshold of 7300 with three
    // duplicates of 1460 gives 11680.
    tp->snd_cwnd = tp->snd_ssthresh + static_cast<uint32_t>(tp->t_dupacks) * tp->t_segsz;
    if (SEQ_GT(onxt, tp->snd_nxt))
        tp->snd_nxt = onxt;
    return 0;
}

int tcp_newreno_fast_retransmit(struct tcpcb *tp, const struct tcphdr *th)
{
    // Duplicates of segments sent before the last retransmit time-out start no recovery.
    if (SEQ_LT(th->th_ack, tp->snd_high)) {
        tp->t_dupacks = 0;
        return 1;
    }
    return tcp_reno_fast_retransmit(tp, th);
}

void tcp_reno_fast_retransmit_newack(struct tcpcb *tp, const struct tcphdr *)
{
    if (tp->t_partialacks < 0) {
        tp->t_dupacks = 0;
        return;
    }
    if (tp->snd_cwnd > tp->snd_ssthresh)
        tp->snd_cwnd = tp->snd_ssthresh;
    tp->t_partialacks = -1;
    tp->t_dupacks = 0;
    tp->t_bytes_acked = 0;
}

void tcp_newreno_fast_retransmit_newack(struct tcpcb *tp, const struct tcphdr *th)
{
    if (tp->t_partialacks < 0) {
        tp->t_dupacks = 0;
        return;
    }
    if (SEQ_LT(th->th_ack, tp->snd_recover)) {
        // A partial acknowledgement: resend the next missing segment and deflate the window
        // by what was acknowledged, adding one segment back.
        if (tp->t_partialacks++ == 0)
            tcp_timer_disarm(tp, TCPT_REXMT);
        tp->t_rtttime = 0;
        tcp_seq onxt = tp->snd_nxt;
        uint32_t ocwnd = tp->snd_cwnd;
        // Relies on snd_una not having been advanced for this acknowledgement yet; otherwise the
        // difference would be zero.
        uint32_t acked = th->th_ack - tp->snd_una;
        tp->snd_nxt = th->th_ack;
        // The window still counts from the old snd_una, so the acknowledged bytes are added to
        // leave room for one segment.
        tp->snd_cwnd = tp->t_segsz + acked;
        (void)tcp_output(tp);
        tp->snd_cwnd = ocwnd;
        if (SEQ_GT(onxt, tp->snd_nxt))
            tp->snd_nxt = onxt;
        // A partial acknowledgement may cover more than the deflated window; the window then
        // stays at one segment instead of wrapping round to a huge value.
        int64_t deflated = static_cast<int64_t>(tp->snd_cwnd) - acked + tp->t_segsz;
        // With a window of 11680 and 1460-byte segments, 2920 bytes acknowledged leave 10220;
        // 20000 would give -6860, so 1460 is used.
        tp->snd_cwnd = deflated < tp->t_segsz ? tp->t_segsz : static_cast<uint32_t>(deflated);
        return;
    }
    uint32_t left = tp->snd_max - th->th_ack;
    // When little is left in flight, jumping to the threshold would release a burst: with 1460
    // outstanding and a threshold of 7300, the window becomes 2920.
    tp->snd_cwnd = left < tp->snd_ssthresh ? left + tp->t_segsz : tp->snd_ssthresh;
    tp->t_partialacks = -1;
    tp->t_dupacks = 0;
    tp->t_bytes_acked = 0;
}

void tcp_reno_newack(struct tcpcb *tp, const struct tcphdr *th)
{
    uint32_t seg = tp->t_segsz;
    uint32_t incr = seg;
    if (tcp_do_abc) {
        uint32_t acked = th->th_ack - tp->snd_una;
        if (tp->snd_cwnd < tp->snd_ssthresh) {
            // Two segments per acknowledgement are allowed only when sending new data, not while
            // snd_nxt is pulled back for a resend.
            uint32_t limit = (tcp_abc_aggressive && tp->snd_nxt == tp->snd_max) ? 2 * seg : seg;
            incr = acked < limit ? acked : limit;
        } else {
            tp->t_bytes_acked += acked;
            // One segment is added per full window acknowledged, and the surplus carries over: at
            // a window of 14600, 13140 counted plus 2920 new leaves 1460.
            if (tp->t_bytes_acked >= tp->snd_cwnd) {
                tp->t_bytes_acked -= tp->snd_cwnd;
                incr = seg;
            } else {
                incr = 0;
            }
        }
    } else if (tp->snd_cwnd >= tp->snd_ssthresh) {
        // Without byte counting, growth is spread over the acknowledgements of a window: 1460 *
        // 1460 / 14600 adds 146 each time.
        incr = tp->snd_cwnd ? seg * seg / tp->snd_cwnd : seg;
    }
    // Summed in 64 bits so the total cannot wrap before it is capped.
    uint64_t grown = static_cast<uint64_t>(tp->snd_cwnd) + incr;
    uint32_t cap = max_cwnd(tp);
    tp->snd_cwnd = grown < cap ? static_cast<uint32_t>(grown) : cap;
}

void tcp_newreno_newack(struct tcpcb *tp, const struct tcphdr *th)
{
    // Inside recovery the window is managed by the partial-acknowledgement code, so normal growth
    // waits until recovery ends.
    if (tp->t_partialacks < 0)
        tcp_reno_newack(tp, th);
}

}  // extern "C"

// TCP control blocks: the settings and statistics, protocol start, the template new blocks are
// copied from, creation, close with the route-metric save, drop, the delayed release of a block
// closed while one of its timers ran, and memory drain.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/standin/inet6.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/nlist.h"

extern "C" {

// tcp_tcpcb_template copies this, tcp_rttdflt and the RFC 1323 switches into the template, so a
// later change reaches new control blocks only once that function runs again.
int tcp_mssdflt = 536;
int tcp_rttdflt = TCPTV_SRTTDFLT;
int tcp_do_rfc1323 = 1;
int tcp_do_win_scale = 1;
int tcp_do_timestamps = 1;
int tcp_do_rfc1948 = 0;
int tcp_compat_42 = 0;
int tcp_mss_ifmtu = 0;
int tcp_init_win = 0;
int tcp_init_win_local = 4;
int tcp_hiwat_adjust = 1;
int tcbhashsize = 128;

uint64_t tcpstat[TCP_NSTATS];
struct inpcbtable tcbtable;

NLIST_EXPORT(tcpstat);
NLIST_EXPORT(tcbtable);

struct pool tcpcb_pool;
POOL_INIT(tcpcb_pool, sizeof(struct tcpcb), 0, 0, 0, "tcpcbpl", nullptr);

const char *const tcpstates[TCP_NSTATES] = {
    "CLOSED",      "LISTEN",     "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1", "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT",
};

// Indexed by connection state, in the same order as tcpstates. A closed connection maps to RST and
// ACK, which is why tcp_drop changes the state before it calls tcp_output.
const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK,
    TH_FIN | TH_ACK, TH_ACK, TH_ACK,
};

}  // extern "C"

// The size is 81 counters of 8 bytes each, so adding or removing a statistic changes what clients
// must read.
static_assert(sizeof tcpstat == 648, "tcpstat is read whole by clients");

namespace {

// Every new control block is a copy of this one, whose settings are frozen at start.
struct tcpcb tcpcb_template;

constexpr uint32_t kInitialWindowCeiling = 4380;
// The headers counted with each segment of a saved slow-start threshold.
constexpr uint32_t kMetricHeaders = 40;

// The route's metrics, in the route's units (microseconds for the round trip and its
// variance, bytes for the pipes and the threshold).
struct rt_metrics_view {
    uint32_t locks, mtu, recvpipe, sendpipe, ssthresh, rtt, rttvar;
};

// Averages a new value into a stored one; zero on either side stores the new value.
uint32_t blend(uint32_t old, uint32_t now) { return (old != 0 && now != 0) ? (old + now) / 2 : now; }

// Whether a route leads to a real destination: not the unspecified address of its family.
bool route_has_destination(const struct inet_family_ops *wire, struct rtentry *rt)
{
    union inet_address a;
    uint16_t port;
    // An address that cannot be interpreted counts as a real destination, so its metrics are still
    // saved.
    if (wire == nullptr || wire->from_sockaddr(rt_key(rt), &a, &port) != 0)
        return true;
    return !inet_addr_is_any(wire->family, &a);
}

// Folds what the connection learned into its route, averaging with what is stored and leaving each
// locked metric alone.
void save_route_metrics(struct tcpcb *tp, struct socket *so, struct rtentry *rt)
{
    struct rt_metrics *rmx = &rt->rt_rmx;
    // One unit of t_srtt is 15625 microseconds and one unit of t_rttvar is 31250: a t_srtt of 64
    // is stored as 1000000, one second.
    if (!(rmx->rmx_locks & RTV_RTT))
        rmx->rmx_rtt = blend(rmx->rmx_rtt, static_cast<uint32_t>(tp->t_srtt) * 15625u);
    if (!(rmx->rmx_locks & RTV_RTTVAR))
        rmx->rmx_rttvar = blend(rmx->rmx_rttvar, static_cast<uint32_t>(tp->t_rttvar) * 31250u);
    // With no stored threshold, a value is saved only if it is below half the route's send pipe. A
    // zero send pipe makes that comparison false, so nothing is stored then.
    if (!(rmx->rmx_locks & RTV_SSTHRESH) &&
        ((tp->snd_ssthresh != 0 && rmx->rmx_ssthresh != 0) || tp->snd_ssthresh < rmx->rmx_sendpipe / 2)) {
        // The threshold in whole segments, rounded to the nearest, then in bytes of segments
        // with their headers.
        uint32_t seg = tp->t_segsz ? tp->t_segsz : 1;
        // With a threshold of 10000 and segments of 1460, (10000 + 730) / 1460 gives 7 segments,
        // stored as 7 * 1500 = 10500 bytes.
        uint32_t pkts = (tp->snd_ssthresh + seg / 2) / seg;
        if (pkts < 2)
            pkts = 2;
        rmx->rmx_ssthresh = blend(rmx->rmx_ssthresh, pkts * (seg + kMetricHeaders));
    }
    (void)so;
}

}  // namespace

extern "C" {

struct socket *tcp_socket(const struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    return h != nullptr ? h->inph_socket : nullptr;
}

// Links the block and its pcb in both directions. The casts rely on the common header standing at
// the start of either pcb type; the pointer for the other family stays null from the template.
void tcp_link_pcb(struct tcpcb *tp, struct inpcb_hdr *h)
{
    h->inph_ppcb = tp;
    if (h->inph_af == AF_INET)
        tp->t_inpcb = reinterpret_cast<struct inpcb *>(h);
    else
        tp->t_in6pcb = reinterpret_cast<struct in6pcb *>(h);
}

void tcp_tcpcb_template(void)
{
    struct tcpcb *tp = &tcpcb_template;
    std::memset(tp, 0, sizeof *tp);
    // Negative means no recovery is under way. The zero left by memset would send tcp_sack_newack
    // down its recovery path on the first acknowledgement.
    tp->t_partialacks = -1;
    tp->snd_cwnd = tp->snd_ssthresh = static_cast<uint32_t>(TCP_MAXWIN) << TCP_MAX_WINSHIFT;
    tp->t_rttmin = TCPTV_MIN;
    tp->t_peermss = tp->t_ourmss = tp->t_segsz = static_cast<uint16_t>(tcp_mssdflt);
    tp->t_flags = 0;
    if (tcp_do_rfc1323 && tcp_do_win_scale)
        tp->t_flags |= TF_REQ_SCALE;
    if (tcp_do_rfc1323 && tcp_do_timestamps)
        tp->t_flags |= TF_REQ_TSTMP;
    // The smoothed round trip is still zero, so the first timeout comes from the variance alone: a
    // tcp_rttdflt of 3 gives 48 here and 48 / 4 = 12 below, before clamping.
    tp->t_rttvar = tcp_rttdflt * 16;
    TCPT_RANGESET(tp->t_rxtcur, ((tp->t_srtt / 8) + tp->t_rttvar) / 4, TCPTV_MIN, TCPTV_REXMTMAX);
}

void tcp_init(void)
{
    // Must come before any connection is created, since tcp_newtcpcb copies the template as it
    // stands.
    tcp_tcpcb_template();
    in_pcbinit(&tcbtable, tcbhashsize, tcbhashsize);
    if (max_protohdr < static_cast<int>(TCP_MAXHDRS))
        max_protohdr = TCP_MAXHDRS;
    // Link and TCP headers together have to fit in the data area of a single header mbuf.
    if (max_linkhdr + static_cast<int>(TCP_MAXHDRS) > MHLEN)
        panic("tcp_init");
    icmp_mtudisc_callback_register(tcp_mtudisc_callback);
    icmp6_mtudisc_callback_register(tcp6_mtudisc_callback);
    tcp_timer_init();
    syn_cache_init();
    tcp_congctl_init();
    tcp_pcblist_hook_init();
}

struct tcpcb *tcp_newtcpcb(int family, void *pcb)
{
    auto *tp = static_cast<struct tcpcb *>(pool_get(&tcpcb_pool, 0));
    if (tp == nullptr)
        return nullptr;
    std::memcpy(tp, &tcpcb_template, sizeof *tp);
    // The list heads, timers and back pointers belong to this block alone, so they are set after
    // the copy, which would overwrite them.
    TCP_TQ_INIT(&tp->segq);
    TCP_TQ_INIT(&tp->timeq);
    TCP_TQ_INIT(&tp->snd_holes);
    tp->t_sc.lh_first = nullptr;
    tp->t_family = family;
    for (int i = 0; i < TCPT_NTIMERS; i++) {
        callout_init(&tp->t_timer[i]);
        tp->t_timer[i].c_func = tcp_timer_funcs[i];
        tp->t_timer[i].c_arg = tp;
    }
    callout_init(&tp->t_delack_ch);
    tp->t_delack_ch.c_func = tcp_delack;
    tp->t_delack_ch.c_arg = tp;
    const struct inet_family_ops *ops = inet_family(family);
    auto *h = static_cast<struct inpcb_hdr *>(pcb);
    // Checked before the pcb is linked or the congestion control reference taken, so the block is
    // all there is to undo.
    if (ops == nullptr || h->inph_af != family) {
        pool_put(&tcpcb_pool, tp);
        return nullptr;
    }
    ops->pcb_default_hops(h);
    tcp_link_pcb(tp, h);
    tp->t_mtudisc = ops->mtudisc();
    tcp_check_sndbuf(h->inph_socket, tp);
    tp->ts_timebase = tcp_now;
    tp->t_keepidle = static_cast<uint32_t>(tcp_keepidle);
    tp->t_congctl = tcp_congctl_global;
    // Dropped again in tcp_close.
    tp->t_congctl->refcnt++;
    return tp;
}

// Returns null so that a caller can overwrite its own pointer, as the block may be gone.
struct tcpcb *tcp_close(struct tcpcb *tp)
{
    // Everything the close needs after the record may have gone back to the pool.
    struct inpcb_hdr *h = tcp_pcb(tp);
    const struct inet_family_ops *ops = h != nullptr ? inet_family_of(h) : nullptr;
    struct socket *so = tcp_socket(tp);

    // Only a connection that has sent well past its start updates the route: with a send buffer of
    // 32768, snd_max must be more than 524288 beyond iss.
    if (h != nullptr && so != nullptr && SEQ_LT(tp->iss + so->so_snd.sb_hiwat * 16, tp->snd_max)) {
        struct rtentry *rt = ops->pcb_route_cache(h)->ro_rt;
        if (rt != nullptr && route_has_destination(tcp_wireops(tp), rt))
            save_route_metrics(tp, so, rt);
    }
    // Makes tcp_drain pass over this block while its queue is being emptied.
    tp->t_flags |= TF_REASSEMBLING;
    (void)tcp_freeq(tp);
    tp->t_flags &= ~TF_REASSEMBLING;
    tcp_free_sackholes(tp);
    if (tp->t_congctl != nullptr)
        tp->t_congctl->refcnt--;
    tcp_canceltimers(tp);
    if (tp->t_flags & TF_DELACK) {
        tp->t_flags &= ~TF_DELACK;
        callout_stop(&tp->t_delack_ch);
    }
    syn_cache_cleanup(tp);
    if (tp->t_template != nullptr) {
        m_free(tp->t_template);
        tp->t_template = nullptr;
    }
    // A timer handler still running holds this pointer, so the block is only marked and tcp_isdead
    // releases it later. From here on only h, ops and so may be used, not tp.
    if (tcp_timers_invoking(tp) != 0)
        tp->t_flags |= TF_DEAD;
    else
        pool_put(&tcpcb_pool, tp);
    if (h != nullptr) {
        h->inph_ppcb = nullptr;
        if (so != nullptr)
            soisdisconnected(so);
        ops->pcb_detach(h);
    }
    TCP_STATINC(TCP_STAT_CLOSED);
    return nullptr;
}

int tcp_isdead(struct tcpcb *tp)
{
    int dead = (tp->t_flags & TF_DEAD) != 0;
    // The flag was read into a local first because the block may go back to the pool here. The
    // caller must not touch tp after a nonzero result.
    if (dead && tcp_timers_invoking(tp) == 0) {
        TCP_STATINC(TCP_STAT_DELAYED_FREE);
        pool_put(&tcpcb_pool, tp);
    }
    return dead;
}

struct tcpcb *tcp_drop(struct tcpcb *tp, int errno_)
{
    struct socket *so = tcp_socket(tp);
    if (so == nullptr)
        return nullptr;
    if (TCPS_HAVERCVDSYN(tp->t_state)) {
        tp->t_state = TCPS_CLOSED;
        (void)tcp_output(tp);
        TCP_STATINC(TCP_STAT_DROPS);
    } else {
        TCP_STATINC(TCP_STAT_CONNDROPS);
    }
    // A timeout is reported as the earlier soft error when there was one, since that says more
    // about the cause.
    if (errno_ == ETIMEDOUT && tp->t_softerror)
        errno_ = tp->t_softerror;
    so->so_error = static_cast<uint16_t>(errno_);
    return tcp_close(tp);
}

int tcp_freeq(struct tcpcb *tp)
{
    int freed = 0;
    while (struct tcpipqent *q = TCP_TQ_FIRST(&tp->segq)) {
        TCP_TQ_REMOVE(&tp->segq, q, ipqe_q);
        TCP_TQ_REMOVE(&tp->timeq, q, ipqe_timeq);
        m_freem(q->ipqe_m);
        tcpipqent_free(q);
        freed = 1;
    }
    tp->t_segqlen = 0;
    tp->t_segq_mbcnt = 0;
    // With the count at zero, this gives the user back whatever was charged: 8192 charged before
    // becomes a change of -8192.
    tcp_segq_charge(tp);
    return freed;
}

void tcp_drain(void)
{
    struct inpcb_hdr *end = inpcbtable_end(&tcbtable);
    for (struct inpcb_hdr *h = inpcbtable_first(&tcbtable); h != nullptr && h != end; h = h->inph_queue.cqe_next) {
        auto *tp = static_cast<struct tcpcb *>(h->inph_ppcb);
        // A set flag means the queue is already being worked on, so it must not be freed
        // underneath that work.
        if (tp == nullptr || (tp->t_flags & TF_REASSEMBLING))
            continue;
        tp->t_flags |= TF_REASSEMBLING;
        if (tcp_freeq(tp))
            TCP_STATINC(TCP_STAT_CONNSDRAINED);
        tp->t_flags &= ~TF_REASSEMBLING;
    }
}

unsigned tcp_optlen(const struct tcpcb *tp)
{
    // Timestamps take header space only when both sides agreed to them and options are not
    // switched off.
    if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        return TCPOLEN_TSTAMP_APPA;
    return 0;
}

unsigned tcp_hdrsz(const struct tcpcb *tp)
{
    return tcp_net_hdrs(tp) + tcp_optlen(tp);
}

uint32_t tcp_initial_window(const struct tcpcb *tp, uint32_t mss)
{
    // A positive setting is a number of segments; zero or less selects the computed window below.
    int iw = tcp_peer_is_local(tp) ? tcp_init_win_local : tcp_init_win;
    if (iw > 0)
        return static_cast<uint32_t>(iw) * mss;
    uint32_t two = 2 * mss > kInitialWindowCeiling ? 2 * mss : kInitialWindowCeiling;
    // The smaller of four segments and the larger of two segments and 4380 bytes: an mss of 536
    // gives 2144, 1460 gives 4380 and 4000 gives 8000.
    return 4 * mss < two ? 4 * mss : two;
}

}  // extern "C"

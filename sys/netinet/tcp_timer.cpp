// TCP timers: the slow-tick clock, the back-off table, and the handlers of the retransmit,
// persist, keepalive, 2MSL and delayed-acknowledgement timers (RFC 6298, 1122 4.2.3.6).
#include <cerrno>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_timer.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"

extern "C" {

// Runs the timed side of a TCP connection. tcp_slowtimo advances the tcp_now clock, tcp_timer_arm
// starts a timer given in slow ticks, and a handler runs on expiry: it acknowledges its callout,
// stops if the control block is dead, then resends, probes, re-arms or drops. Idle time is tcp_now
// minus t_rcvtime, unsigned so that it survives a clock wrap. tcp_timer_init must run before the
// intervals are used, since they start at zero.
const int tcp_backoff[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
// The sum of the table, 63 for the first six entries plus 7 x 64; it must change with the table,
// because tcp_timer_persist uses it as a limit.
const int tcp_totbackoff = 511;

int tcp_keepidle = 0;
int tcp_keepintvl = 0;
int tcp_keepcnt = 0;
int tcp_maxpersistidle = 0;
int tcp_maxidle;
int tcp_delack_ticks = 0;
uint32_t tcp_now;

const tcp_timer_func_t tcp_timer_funcs[TCPT_NTIMERS] = {
    tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl,
};

void tcp_timer_init(void)
{
    if (tcp_keepidle == 0)
        tcp_keepidle = TCPTV_KEEP_IDLE;
    if (tcp_keepintvl == 0)
        tcp_keepintvl = TCPTV_KEEPINTVL;
    if (tcp_keepcnt == 0)
        tcp_keepcnt = TCPTV_KEEPCNT;
    if (tcp_maxpersistidle == 0)
        tcp_maxpersistidle = TCPTV_KEEP_IDLE;
    if (tcp_delack_ticks == 0)
        tcp_delack_ticks = hz / 5;
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
}

void tcp_slowtimo(void)
{
    // Computed again so that a changed setting takes effect within a slow tick; the defaults give
    // 8 x 150 = 1200, ten minutes.
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
    tcp_iss_seq += TCP_ISSINCR;
    tcp_now++;
}

void tcp_timer_arm(struct tcpcb *tp, int timer, unsigned slowticks)
{
    // A timer is never armed for less than one clock tick (callout rule), and a slow tick is
    // half of the clock's rate.
    long ticks = static_cast<long>(slowticks) * (hz / PR_SLOWHZ_TCP);
    if (ticks > INT32_MAX / 2)
        ticks = INT32_MAX / 2;
    callout_reset(&tp->t_timer[timer], static_cast<int>(ticks), tcp_timer_funcs[timer], tp);
}

void tcp_timer_disarm(struct tcpcb *tp, int timer) { callout_stop(&tp->t_timer[timer]); }

int tcp_timer_isarmed(const struct tcpcb *tp, int timer)
{
    return (tp->t_timer[timer].c_flags & (CALLOUT_PENDING | CALLOUT_FIRED)) != 0;
}

int tcp_timers_invoking(const struct tcpcb *tp)
{
    int n = 0;
    for (int i = 0; i < TCPT_NTIMERS; i++)
        if (callout_invoking(&tp->t_timer[i]))
            n++;
    if (callout_invoking(&tp->t_delack_ch))
        n++;
    return n;
}

void tcp_canceltimers(struct tcpcb *tp)
{
    for (int i = 0; i < TCPT_NTIMERS; i++)
        tcp_timer_disarm(tp, i);
}

void tcp_delack(void *arg)
{
    auto *tp = static_cast<struct tcpcb *>(arg);
    callout_ack(&tp->t_delack_ch);
    if (tcp_isdead(tp))
        return;
    tp->t_flags |= TF_ACKNOW;
    (void)tcp_output(tp);
}

void tcp_timer_rexmt(void *arg)
{
    auto *tp = static_cast<struct tcpcb *>(arg);
    callout_ack(&tp->t_timer[TCPT_REXMT]);
    if (tcp_isdead(tp))
        return;
    if ((tp->t_flags & TF_PMTUD_PEND) && tp->t_inpcb != nullptr && SEQ_GEQ(tp->t_pmtud_th_seq, tp->snd_una) &&
        SEQ_LT(tp->t_pmtud_th_seq, tp->snd_una + tp->t_ourmss)) {
        // A fragmentation-needed report held back until now: act on it instead of backing off.
        tp->t_flags &= ~TF_PMTUD_PEND;
        tcp_apply_deferred_mtu(tp);
        return;
    }
    // The peer may discard data it has only selectively acknowledged, so a time-out forgets the
    // holes and starts over from snd_una.
    tcp_free_sackholes(tp);
    tp->snd_fack = tp->snd_una;
    // Twelve time-outs in a row are borne and the thirteenth drops the connection; the shift goes
    // back to 12 to stay a valid index into tcp_backoff.
    if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
        tp->t_rxtshift = TCP_MAXRXTSHIFT;
        TCP_STATINC(TCP_STAT_TIMEOUTDROP);
        (void)tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
        return;
    }
    TCP_STATINC(TCP_STAT_REXMTTIMEO);
    uint32_t rto = tcp_rto_base(tp);
    // With a base of 3 and a small t_rttmin, the second time-out in a row gives 3 x 4 = 12 slow
    // ticks (6 s), and the sixth gives 192, cut to 128.
    TCPT_RANGESET(tp->t_rxtcur, rto * tcp_backoff[tp->t_rxtshift], tp->t_rttmin, TCPTV_REXMTMAX);
    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    // Three time-outs in a row may mean that large packets vanish on the path (a black hole
    // for path-MTU discovery): go on without discovery.
    if (tp->t_mtudisc && tp->t_rxtshift > 2) {
        TCP_STATINC(TCP_STAT_PMTUBLACKHOLE);
        tp->t_mtudisc = 0;
    }
    // From the fourth time-out on, the smoothed time moves into the variation. Given their scales
    // of 32 and 16, srtt + 4 x rttvar is kept: an srtt of 96 is 3 ticks, and the 12 added here
    // count for 4 x 12 / 16 = 3.
    if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
        tcp_route_losing(tp);
        tp->t_rttvar += tp->t_srtt / 8;
        tp->t_srtt = 0;
    }
    tp->snd_nxt = tp->snd_una;
    tp->snd_high = tp->snd_max;
    // An acknowledgement of resent data could belong to either copy, so no round trip is timed
    // from it.
    tp->t_rtttime = 0;
    if (tp->t_state == TCPS_SYN_SENT)
        tp->t_flags |= TF_SYN_REXMT;
    tp->t_congctl->slow_retransmit(tp);
    (void)tcp_output(tp);
}

void tcp_timer_persist(void *arg)
{
    auto *tp = static_cast<struct tcpcb *>(arg);
    callout_ack(&tp->t_timer[TCPT_PERSIST]);
    if (tcp_isdead(tp))
        return;
    uint32_t idle = tcp_now - tp->t_rcvtime;
    uint32_t rto = tcp_rto_base(tp);
    if (rto < tp->t_rttmin)
        rto = tp->t_rttmin;
    // Dropping needs both the full back-off and a long silence: with a base of 3 the second limit
    // is 3 x 511 = 1533 slow ticks, about 13 minutes.
    if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
        (idle >= static_cast<uint32_t>(tcp_maxpersistidle) || idle >= rto * static_cast<uint32_t>(tcp_totbackoff))) {
        TCP_STATINC(TCP_STAT_PERSISTDROPS);
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    TCP_STATINC(TCP_STAT_PERSISTTIMEO);
    tcp_setpersist(tp);
    tp->t_force = 1;
    (void)tcp_output(tp);
    tp->t_force = 0;
}

void tcp_timer_keep(void *arg)
{
    auto *tp = static_cast<struct tcpcb *>(arg);
    callout_ack(&tp->t_timer[TCPT_KEEP]);
    if (tcp_isdead(tp))
        return;
    TCP_STATINC(TCP_STAT_KEEPTIMEO);
    // Before the connection is established this timer limits the time for setting it up, so expiry
    // ends the attempt.
    if (tp->t_state < TCPS_ESTABLISHED) {
        TCP_STATINC(TCP_STAT_KEEPDROPS);
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    struct socket *so = tcp_socket(tp);
    if (so != nullptr && (so->so_options & SO_KEEPALIVE) && tp->t_state <= TCPS_CLOSE_WAIT) {
        // With the defaults a silent peer is dropped after 1200 + 14400 slow ticks, 2 hours 10
        // minutes.
        if (tcp_maxidle > 0 && tcp_now - tp->t_rcvtime >= static_cast<uint32_t>(tcp_maxidle) + tp->t_keepidle) {
            TCP_STATINC(TCP_STAT_KEEPDROPS);
            (void)tcp_drop(tp, ETIMEDOUT);
            return;
        }
        // The probe carries a sequence number the peer has seen, so that it must answer with
        // an acknowledgement (RFC 1122 4.2.3.6).
        TCP_STATINC(TCP_STAT_KEEPPROBE);
        tcp_seq ack = tp->rcv_nxt - (tcp_compat_42 ? 1 : 0);
        (void)tcp_respond(tp, tp->t_template, nullptr, nullptr, ack, tp->snd_una - 1, 0);
        tcp_timer_arm(tp, TCPT_KEEP, static_cast<unsigned>(tcp_keepintvl));
        return;
    }
    tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
}

void tcp_timer_2msl(void *arg)
{
    auto *tp = static_cast<struct tcpcb *>(arg);
    callout_ack(&tp->t_timer[TCPT_2MSL]);
    if (tcp_isdead(tp))
        return;
    tcp_free_sackholes(tp);
    tp->snd_fack = tp->snd_una;
    // Outside TIME_WAIT the connection is closed only after more than tcp_maxidle of silence;
    // otherwise it is looked at again after tcp_keepintvl.
    if (tp->t_state == TCPS_TIME_WAIT ||
        (tcp_maxidle != 0 && tcp_now - tp->t_rcvtime > static_cast<uint32_t>(tcp_maxidle))) {
        (void)tcp_close(tp);
        return;
    }
    tcp_timer_arm(tp, TCPT_2MSL, static_cast<unsigned>(tcp_keepintvl));
}

}  // extern "C"

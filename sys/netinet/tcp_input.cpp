// TCP input: every segment addressed to this host, from the header checks and the control-block
// lookup through the listener's syn cache, header prediction, window trimming, RST, ACK and
// window processing, urgent data, data and FIN, to the output they call for (RFC 9293 3.10.7,
// RFC 7323 for timestamps and PAWS, RFC 5961 for the answers to blind RST, SYN and ACK).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/socket/so_user.h"
#include "sys/socket/socket.h"
#include "sys/device/evcnt.h"
#include "sys/netipsec/ipsec.h"

extern "C" {

int tcp_log_refused = 0;
int tcp_rst_ppslim = 100;
int tcp_ackdrop_ppslim = 100;
int tcp_ack_on_push = 0;
int tcprexmtthresh = 3;
int tcp_do_ecn = 0;
int tcp_do_sack = 1;
int tcp_do_limited_transmit = 1;
int tcp_do_loopback_cksum = 0;

}  // extern "C"

namespace {

struct timeval rst_ppslim_last;
int rst_ppslim_count;
struct timeval ackdrop_ppslim_last;
int ackdrop_ppslim_count;

// What the checksum check counts and trusts, by family: an IPv4 interface may hand over its
// sum of the data for the stack to finish; a looped-back packet needs no check unless asked.
struct csum_family {
    int family;
    struct evcnt *sw, *data, *ok, *bad;
    bool hw_data;
    bool (*looped)(const struct mbuf *m);
};

bool via_loopback_interface(const struct mbuf *m)
{
    const struct ifnet *ifp = m->m_pkthdr.rcvif;
    return ifp != nullptr && (ifp->if_flags & IFF_LOOPBACK);
}
bool marked_looped(const struct mbuf *m)
{
    return (m->m_flags & M_LOOP) != 0;
}

const csum_family csum_families[] = {
    {AF_INET, &tcp_swcsum, &tcp_hwcsum_data, &tcp_hwcsum_ok, &tcp_hwcsum_bad, true, via_loopback_interface},
    {AF_INET6, &tcp6_swcsum, &tcp6_hwcsum_data, &tcp6_hwcsum_ok, &tcp6_hwcsum_bad, false, marked_looped},
};

const csum_family *csum_family_of(int af)
{
    for (const csum_family &cf : csum_families)
        if (cf.family == af)
            return &cf;
    return nullptr;
}

// The interface's sum of the segment completed with the pseudo-header's addresses: the low 16
// bits of the sum plus the segment's length and the protocol, and the address words.
uint32_t hw_sum_with_pseudo(const struct inet_family_ops *ops, const struct mbuf *m, uint32_t v, uint32_t len)
{
    struct inet_ends e;
    struct inet_hdrinfo hi;
    if (ops->read_ends(m, &e, &hi) != 0)
        return 0;
    uint32_t sum = 0;
    size_t n = inet_addrlen(e.family);
    for (size_t i = 0; i < n; i += 2)
        sum += get_be16(&e.src, i) + get_be16(&e.dst, i);
    sum += (v + len + IPPROTO_TCP) & 0xffff;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// How processing of a segment ends.
enum class exit_kind {
    done,                 // the segment was consumed
    drop,                 // free it
    drop_after_ack,       // free it and acknowledge
    drop_after_ack_rl,    // the same within the acknowledgement budget
    drop_with_reset,      // answer with RST
    drop_with_reset_rl,   // the same within the reset budget
    restart,              // look the connection up again (a SYN that ends TIME_WAIT)
};

// One segment on its way through input.
struct segment {
    struct mbuf *m;
    int toff;              // offset of the TCP header
    int thlen;             // TCP header length
    int hdroff;            // where the data begins (grows as the front is trimmed)
    int tlen;              // data bytes
    uint8_t iptos;
    const struct inet_family_ops *wire;  // the segment's network family
    struct inet_ends ends;               // src the peer, dst this host; ports network order
    struct tcphdr th;      // host order; seq, flags and urp follow the trimming
    uint8_t tiflags;
    uint32_t tiwin;
    const uint8_t *optp;
    int optlen;
    bool ts_fast;
    struct tcp_opt_info opti;
    struct inpcb_hdr *pcb;
    struct tcpcb *tp;
    struct socket *so;
    bool dupseg;
    bool needoutput;
    bool ourfinisacked;
    bool new_sack;         // the segment's SACK blocks told of data the peer holds
    uint32_t ts_rtt;
};

void log_refused_attempt(const segment &s)
{
    char d[64], sa[64];
    s.wire->format_addr(&s.ends.dst, d, sizeof d);
    s.wire->format_addr(&s.ends.src, sa, sizeof sa);
    log(LOG_INFO, "Connection attempt to TCP %s:%d from %s:%d\n", d, s.th.th_dport, sa, s.th.th_sport);
}

// The acknowledgement choice for in-order data: delay it unless one is delayed already (then
// acknowledge at once, every second segment) or PSH asks for it.
void choose_ack(struct tcpcb *tp, uint8_t tiflags)
{
    if ((tp->t_flags & TF_DELACK) || (tcp_ack_on_push && (tiflags & TH_PUSH))) {
        tp->t_flags |= TF_ACKNOW;
    } else {
        tp->t_flags |= TF_DELACK;
        callout_reset(&tp->t_delack_ch, tcp_delack_ticks, tcp_delack, tp);
    }
}

void append_data(segment &s)
{
    if (s.so->so_state & SS_CANTRCVMORE) {
        m_freem(s.m);
    } else {
        m_adj(s.m, s.hdroff);
        sbappendstream(&s.so->so_rcv, s.m);
    }
    s.m = nullptr;
    sorwakeup(s.so);
}

void update_rtt(segment &s)
{
    struct tcpcb *tp = s.tp;
    if (s.ts_rtt)
        tcp_xmit_timer(tp, s.ts_rtt);
    else if (tp->t_rtttime && SEQ_GT(s.th.th_ack, tp->t_rtseq))
        tcp_xmit_timer(tp, tcp_now - tp->t_rtttime);
}

// Drops acknowledged bytes from the send buffer, keeping the position cache of output valid.
void drop_acked(struct tcpcb *tp, struct socket *so, uint32_t acked)
{
    if (static_cast<long>(acked) > tp->t_lastoff - tp->t_inoff)
        tp->t_lastm = nullptr;
    sbdrop(&so->so_snd, static_cast<int>(acked));
    tp->t_lastoff -= static_cast<int>(acked);
}

void pmtud_acked(struct tcpcb *tp, tcp_seq ack, uint32_t acked)
{
    if ((tp->t_flags & TF_PMTUD_PEND) && SEQ_GT(ack, tp->t_pmtud_th_seq))
        tp->t_flags &= ~TF_PMTUD_PEND;
    if (acked > tp->t_pmtud_mss_acked)
        tp->t_pmtud_mss_acked = acked;
}

void advance_una(struct tcpcb *tp, tcp_seq ack)
{
    tp->snd_una = ack;
    if (SEQ_LT(tp->snd_fack, ack))
        tp->snd_fack = ack;
    if (SEQ_LT(tp->snd_nxt, ack))
        tp->snd_nxt = ack;
    if (SEQ_LT(tp->snd_high, ack))
        tp->snd_high = ack;
}

void apply_window_scale(struct tcpcb *tp)
{
    if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
        tp->snd_scale = tp->requested_s_scale;
        tp->rcv_scale = tp->request_r_scale;
    }
}

void deliver_queued(struct tcpcb *tp)
{
    int zero = 0;
    tp->t_flags |= TF_REASSEMBLING;
    (void)tcp_reass(tp, nullptr, nullptr, &zero);
    tp->t_flags &= ~TF_REASSEMBLING;
}

// An older timestamp than the last one recorded (0: none recorded yet, as on a connection
// just made by the syn cache, whose peer's clock may stand anywhere, past half the range too).
bool ts_older(const segment &s, const struct tcpcb *tp)
{
    return tp->ts_recent != 0 && TSTMP_LT(s.opti.ts_val, tp->ts_recent);
}

// The timestamp to echo from now on (RFC 7323 4.3): the segment's, when it is not older than
// the one recorded and covers last_ack_sent, its end included, so that a pure acknowledgement
// at last_ack_sent is taken too; else a peer that only acknowledges (the receiver of a bulk
// transfer) would be echoed its first timestamp for ever. Both input paths record through here.
void record_timestamp(segment &s)
{
    struct tcpcb *tp = s.tp;
    if (!s.opti.ts_present || ts_older(s, tp))
        return;
    tcp_seq end = s.th.th_seq + static_cast<uint32_t>(s.tlen) + ((s.tiflags & (TH_SYN | TH_FIN)) ? 1 : 0);
    if (SEQ_LEQ(s.th.th_seq, tp->last_ack_sent) && SEQ_LEQ(tp->last_ack_sent, end)) {
        tp->ts_recent_age = tcp_now;
        tp->ts_recent = s.opti.ts_val;
    }
}

// Header prediction: the two one-way cases of an established connection (a pure acknowledgement
// of new data, the next in-order data with nothing new acknowledged) without the state machine.
// True when the segment was handled.
bool predicted(segment &s)
{
    struct tcpcb *tp = s.tp;
    if (tp->t_state != TCPS_ESTABLISHED || (s.tiflags & ~TH_PUSH) != TH_ACK)
        return false;
    if (s.opti.ts_present && ts_older(s, tp))
        return false;
    if (s.th.th_seq != tp->rcv_nxt || s.tiwin == 0 || s.tiwin != tp->snd_wnd || tp->snd_nxt != tp->snd_max)
        return false;
    record_timestamp(s);
    struct socket *so = s.so;
    if (s.tlen == 0) {
        if (!SEQ_GT(s.th.th_ack, tp->snd_una) || SEQ_GT(s.th.th_ack, tp->snd_max) || tp->snd_cwnd < tp->snd_wnd ||
            tp->t_partialacks >= 0)
            return false;
        TCP_STATINC(TCP_STAT_PREDACK);
        update_rtt(s);
        uint32_t acked = s.th.th_ack - tp->snd_una;
        TCP_STATINC(TCP_STAT_RCVACKPACK);
        TCP_STATADD(TCP_STAT_RCVACKBYTE, acked);
        drop_acked(tp, so, acked);
        pmtud_acked(tp, s.th.th_ack, acked);
        tp->snd_una = tp->snd_fack = s.th.th_ack;
        if (SEQ_LT(tp->snd_high, tp->snd_una))
            tp->snd_high = tp->snd_una;
        m_freem(s.m);
        s.m = nullptr;
        if (tp->snd_una == tp->snd_max)
            tcp_timer_disarm(tp, TCPT_REXMT);
        else if (!tcp_timer_isarmed(tp, TCPT_PERSIST))
            tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
        sowwakeup(so);
        if (so->so_snd.sb_cc)
            (void)tcp_output(tp);
        return true;
    }
    // Data past its user's share takes the slow path, which drops it.
    if (s.th.th_ack != tp->snd_una || !TCP_TQ_EMPTY(&tp->segq) || s.tlen > tcp_rcv_space(so) ||
        so_user_may_receive(&so->so_rcv) != 0)
        return false;
    TCP_STATINC(TCP_STAT_PREDDAT);
    tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
    TCP_STATINC(TCP_STAT_RCVPACK);
    TCP_STATADD(TCP_STAT_RCVBYTE, s.tlen);
    bool cantrcv = (so->so_state & SS_CANTRCVMORE) != 0;
    int pktlen = s.hdroff + s.tlen;
    append_data(s);
    bool output = false;
    choose_ack(tp, s.tiflags);
    if (tp->t_flags & TF_ACKNOW) {
        if (pktlen < tp->t_ourmss + 40 && 2 * so->so_rcv.sb_cc < so->so_rcv.sb_hiwat) {
            output = true;
        } else if (tcp_ack_on_push && (s.tiflags & TH_PUSH)) {
            output = true;
        } else {
            // A full segment behind a delayed acknowledgement: the pending timer answers both.
            tp->t_flags &= ~TF_ACKNOW;
        }
    }
    if (output || cantrcv)
        (void)tcp_output(tp);
    return true;
}

// A segment for a connection in SYN_SENT: the answer to our SYN (or a simultaneous open), which
// synchronizes the connection. Returns true to go on with the window update, or sets *exit.
bool syn_sent(segment &s, exit_kind *exit)
{
    struct tcpcb *tp = s.tp;
    if ((s.tiflags & TH_ACK) && (SEQ_LEQ(s.th.th_ack, tp->iss) || SEQ_GT(s.th.th_ack, tp->snd_max))) {
        *exit = exit_kind::drop_with_reset;
        return false;
    }
    if (s.tiflags & TH_RST) {
        if (s.tiflags & TH_ACK)
            s.tp = tcp_drop(tp, ECONNREFUSED);
        *exit = exit_kind::drop;
        return false;
    }
    if (!(s.tiflags & TH_SYN)) {
        *exit = exit_kind::drop;
        return false;
    }
    if (s.tiflags & TH_ACK) {
        tp->snd_una = s.th.th_ack;
        if (SEQ_LT(tp->snd_nxt, tp->snd_una))
            tp->snd_nxt = tp->snd_una;
        if (SEQ_LT(tp->snd_high, tp->snd_una))
            tp->snd_high = tp->snd_una;
        tcp_timer_disarm(tp, TCPT_REXMT);
        if ((s.tiflags & TH_ECE) && tcp_do_ecn) {
            tp->t_flags |= TF_ECN_PERMIT;
            TCP_STATINC(TCP_STAT_ECN_SHS);
        }
    }
    tp->irs = s.th.th_seq;
    tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
    tp->t_flags |= TF_ACKNOW;
    tcp_mss_from_peer(tp, s.opti.maxseg);
    if (tp->t_flags & TF_SYN_REXMT)
        tp->snd_cwnd = tp->t_peermss;
    else
        tp->snd_cwnd = tcp_initial_window(tp, tp->t_peermss);
    tcp_rmx_rtt(tp);
    if (s.tiflags & TH_ACK) {
        TCP_STATINC(TCP_STAT_CONNECTS);
        soisconnected(s.so);
        tcp_established(tp);
        apply_window_scale(tp);
        deliver_queued(tp);
        if (tp->t_rtttime)
            tcp_xmit_timer(tp, tcp_now - tp->t_rtttime);
    } else {
        tp->t_state = TCPS_SYN_RECEIVED;
    }
    s.th.th_seq++;
    if (static_cast<uint32_t>(s.tlen) > tp->rcv_wnd) {
        int todrop = s.tlen - static_cast<int>(tp->rcv_wnd);
        m_adj(s.m, -todrop);
        s.tlen = static_cast<int>(tp->rcv_wnd);
        s.tiflags &= ~TH_FIN;
        TCP_STATINC(TCP_STAT_RCVPACKAFTERWIN);
        TCP_STATADD(TCP_STAT_RCVBYTEAFTERWIN, todrop);
    }
    tp->snd_wl1 = s.th.th_seq - 1;
    tp->rcv_up = s.th.th_seq;
    return true;
}

// The checks of a synchronized connection: PAWS, trimming to the window, timestamps, RST and
// SYN. Returns true to go on with the acknowledgement, or sets *exit.
bool trim_and_check(segment &s, exit_kind *exit)
{
    struct tcpcb *tp = s.tp;
    // PAWS (RFC 7323 5): an old timestamp marks an old duplicate, unless the last one is so old
    // that the peer's clock may have wrapped since.
    if (s.opti.ts_present && !(s.tiflags & TH_RST) && tp->ts_recent && TSTMP_LT(s.opti.ts_val, tp->ts_recent)) {
        if (tcp_now - tp->ts_recent_age <= TCP_PAWS_IDLE) {
            TCP_STATINC(TCP_STAT_RCVDUPPACK);
            TCP_STATADD(TCP_STAT_RCVDUPBYTE, s.tlen);
            TCP_STATINC(TCP_STAT_PAWSDROP);
            // A D-SACK names the bytes received twice: those below the next expected sequence
            // number. Data beyond it is dropped here, not kept, and must not be reported; a
            // duplicate without data (an acknowledgement overtaken by a newer one) names none
            // and gets a plain ACK.
            int repeated = static_cast<int>(tp->rcv_nxt - s.th.th_seq);
            if (repeated > s.tlen)
                repeated = s.tlen;
            if (repeated > 0)
                tcp_new_dsack(tp, s.th.th_seq, static_cast<uint32_t>(repeated));
            *exit = exit_kind::drop_after_ack;
            return false;
        }
        tp->ts_recent = 0;
    }

    int todrop = static_cast<int>(tp->rcv_nxt - s.th.th_seq);
    if (todrop > 0) {
        if (s.tiflags & TH_SYN) {
            s.tiflags &= ~TH_SYN;
            s.th.th_seq++;
            if (s.th.th_urp > 1)
                s.th.th_urp--;
            else
                s.tiflags &= ~TH_URG;
            todrop--;
        }
        if (todrop > s.tlen || (todrop == s.tlen && !(s.tiflags & TH_FIN))) {
            if (s.tiflags & TH_RST) {
                *exit = exit_kind::drop;
                return false;
            }
            s.tiflags &= ~(TH_FIN | TH_RST);
            tp->t_flags |= TF_ACKNOW;
            todrop = s.tlen;
            TCP_STATADD(TCP_STAT_RCVDUPBYTE, todrop);
            TCP_STATINC(TCP_STAT_RCVDUPPACK);
            s.dupseg = true;
        } else if ((s.tiflags & TH_RST) && s.th.th_seq != tp->last_ack_sent) {
            *exit = exit_kind::drop_after_ack_rl;
            return false;
        } else {
            TCP_STATINC(TCP_STAT_RCVPARTDUPPACK);
            TCP_STATADD(TCP_STAT_RCVPARTDUPBYTE, todrop);
        }
        if (todrop > 0)
            tcp_new_dsack(tp, s.th.th_seq, static_cast<uint32_t>(todrop));
        s.hdroff += todrop;
        s.th.th_seq += static_cast<uint32_t>(todrop);
        s.tlen -= todrop;
        if (s.th.th_urp > todrop) {
            s.th.th_urp = static_cast<uint16_t>(s.th.th_urp - todrop);
        } else {
            s.tiflags &= ~TH_URG;
            s.th.th_urp = 0;
        }
    }

    // Data for a socket its user has closed cannot be delivered: reset the peer.
    if ((s.so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && s.tlen) {
        s.tp = tcp_close(tp);
        TCP_STATINC(TCP_STAT_RCVAFTERCLOSE);
        *exit = exit_kind::drop_with_reset;
        return false;
    }

    todrop = static_cast<int>((s.th.th_seq + static_cast<uint32_t>(s.tlen)) - (tp->rcv_nxt + tp->rcv_wnd));
    if (todrop > 0) {
        TCP_STATINC(TCP_STAT_RCVPACKAFTERWIN);
        if (todrop >= s.tlen) {
            TCP_STATADD(TCP_STAT_RCVBYTEAFTERWIN, s.tlen);
            if ((s.tiflags & TH_SYN) && tp->t_state == TCPS_TIME_WAIT && SEQ_GT(s.th.th_seq, tp->rcv_nxt)) {
                // A new connection from the same port beyond the old one's window ends the old one.
                s.tp = tcp_close(tp);
                *exit = exit_kind::restart;
                return false;
            }
            if (tp->rcv_wnd == 0 && s.th.th_seq == tp->rcv_nxt) {
                tp->t_flags |= TF_ACKNOW;
                TCP_STATINC(TCP_STAT_RCVWINPROBE);
            } else {
                *exit = exit_kind::drop_after_ack;
                return false;
            }
        } else {
            TCP_STATADD(TCP_STAT_RCVBYTEAFTERWIN, todrop);
        }
        m_adj(s.m, -todrop);
        s.tlen -= todrop;
        s.tiflags &= ~(TH_PUSH | TH_FIN);
    }

    record_timestamp(s);

    if (s.tiflags & TH_RST) {
        // Only an RST exactly at the next expected sequence ends the connection; any other is
        // answered with an acknowledgement (RFC 5961 3.2).
        if (s.th.th_seq != tp->last_ack_sent) {
            *exit = exit_kind::drop_after_ack_rl;
            return false;
        }
        switch (tp->t_state) {
        case TCPS_SYN_RECEIVED:
            s.so->so_error = ECONNREFUSED;
            goto close;
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            s.so->so_error = ECONNRESET;
        close:
            tp->t_state = TCPS_CLOSED;
            TCP_STATINC(TCP_STAT_DROPS);
            s.tp = tcp_close(tp);
            *exit = exit_kind::drop;
            return false;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT:
            s.tp = tcp_close(tp);
            *exit = exit_kind::drop;
            return false;
        default:
            break;
        }
    }

    if (s.tiflags & TH_SYN) {
        if (s.th.th_seq == tp->rcv_nxt) {
            (void)tcp_respond(tp, s.m, s.m, &s.th, 0, s.th.th_ack - 1, TH_ACK);
            s.m = nullptr;
            *exit = exit_kind::done;
            return false;
        }
        *exit = exit_kind::drop_after_ack_rl;
        return false;
    }

    if (!(s.tiflags & TH_ACK)) {
        *exit = (tp->t_flags & TF_ACKNOW) ? exit_kind::drop_after_ack : exit_kind::drop;
        return false;
    }
    return true;
}

// Limited transmit (RFC 3042): on each of the first duplicates below the threshold, one new
// segment goes out past the window, as long as the peer's window has room, so that a flight too
// small for three duplicates still gets them and recovers without the retransmit timer. The
// window itself does not change; t_limited counts the segments sent so, which are in the flight.
void limited_transmit(struct tcpcb *tp)
{
    if (tp->t_dupacks == 1)
        tp->t_limited = 0;
    uint32_t seg = static_cast<uint32_t>(tp->t_segsz);
    uint32_t allowed = static_cast<uint32_t>(tp->t_dupacks);
    if (allowed <= tp->t_limited)
        return;
    uint32_t saved_cwnd = tp->snd_cwnd;
    tcp_seq saved_max = tp->snd_max;
    tp->snd_cwnd = (tp->snd_nxt - tp->snd_una) + (allowed - tp->t_limited) * seg;
    (void)tcp_output(tp);
    uint32_t sent = tp->snd_max - saved_max;
    tp->snd_cwnd = saved_cwnd;
    if (sent > 0) {
        uint32_t segments = (sent + seg - 1) / seg;
        tp->t_limited += segments;
        TCP_STATADD(TCP_STAT_LIMITEDXMIT, segments);
    }
}

// A duplicate acknowledgement: counted toward fast retransmit, or inflating the window in
// recovery, or letting limited transmit send. Returns true to go on with the window update.
bool duplicate_ack(segment &s, exit_kind *exit)
{
    struct tcpcb *tp = s.tp;
    TCP_STATINC(TCP_STAT_RCVDUPACK);
    if (!tcp_timer_isarmed(tp, TCPT_REXMT) || s.th.th_ack != tp->snd_una) {
        tp->t_dupacks = 0;
        return true;
    }
    // Every further duplicate counts, in recovery too: each one means a segment has left the
    // network and lets one more go (RFC 5681 3.2 step 4, RFC 6675).
    tp->t_dupacks++;
    bool sack = TCP_SACK_ENABLED(tp);
    uint32_t thresh = static_cast<uint32_t>(tcprexmtthresh);
    uint32_t dupacks = static_cast<uint32_t>(tp->t_dupacks);
    // With SACK, either the SACKed data reaches past three segments or three duplicates came
    // (RFC 6675 5: the peer may fold several SACKs into one acknowledgement, or SACK small
    // segments).
    if (tp->t_partialacks < 0 &&
        (dupacks == thresh ||
         (sack && tp->snd_fack - tp->snd_una > static_cast<uint32_t>(tp->t_segsz) * thresh))) {
        if (tp->t_congctl->fast_retransmit(tp, &s.th) != 0)
            return true;
        *exit = exit_kind::drop;
        return false;
    }
    if (tp->t_partialacks >= 0 && dupacks > thresh) {
        tp->snd_cwnd += tp->t_segsz;
        (void)tcp_output(tp);
        *exit = exit_kind::drop;
        return false;
    }
    if (tp->t_partialacks < 0 && dupacks < thresh && tcp_do_limited_transmit) {
        limited_transmit(tp);
        *exit = exit_kind::drop;
        return false;
    }
    return true;
}

// The acknowledgement: what it acknowledges leaves the send buffer, the round trip and the
// congestion window learn from it, and the closing states move on. Returns true to go on with
// the window update.
bool process_ack(segment &s, exit_kind *exit)
{
    struct tcpcb *tp = s.tp;
    struct socket *so = s.so;
    if (tp->t_state == TCPS_SYN_RECEIVED) {
        if (SEQ_GT(tp->snd_una, s.th.th_ack) || SEQ_GT(s.th.th_ack, tp->snd_max)) {
            *exit = exit_kind::drop_with_reset;
            return false;
        }
        TCP_STATINC(TCP_STAT_CONNECTS);
        soisconnected(so);
        tcp_established(tp);
        apply_window_scale(tp);
        deliver_queued(tp);
        tp->snd_wl1 = s.th.th_seq - 1;
    }
    if (tp->t_state < TCPS_SYN_RECEIVED || tp->t_state > TCPS_TIME_WAIT)
        return true;

    if (SEQ_LEQ(s.th.th_ack, tp->snd_una)) {
        // A peer whose receive window grows changes the window of every acknowledgement; with
        // SACK, new SACK information makes the duplicate instead (RFC 6675 2).
        if (s.tlen == 0 && !s.dupseg && (s.tiwin == tp->snd_wnd || s.new_sack))
            return duplicate_ack(s, exit);
        // An acknowledgement older than any window the peer could still be answering is a
        // blind guess: answer it and drop the segment (RFC 5961 5.2).
        if (SEQ_LT(s.th.th_ack, tp->snd_una - tp->max_sndwnd)) {
            *exit = exit_kind::drop_after_ack;
            return false;
        }
        return true;
    }

    if (TCP_SACK_ENABLED(tp))
        tcp_sack_newack(tp, &s.th);
    else
        tp->t_congctl->fast_retransmit_newack(tp, &s.th);
    if (SEQ_GT(s.th.th_ack, tp->snd_max)) {
        TCP_STATINC(TCP_STAT_RCVACKTOOMUCH);
        *exit = exit_kind::drop_after_ack;
        return false;
    }
    uint32_t acked = s.th.th_ack - tp->snd_una;
    TCP_STATINC(TCP_STAT_RCVACKPACK);
    TCP_STATADD(TCP_STAT_RCVACKBYTE, acked);
    update_rtt(s);
    if (s.th.th_ack == tp->snd_max) {
        tcp_timer_disarm(tp, TCPT_REXMT);
        s.needoutput = true;
    } else if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    }
    tp->t_congctl->newack(tp, &s.th);
    if (acked > so->so_snd.sb_cc) {
        tp->snd_wnd -= so->so_snd.sb_cc;
        sbdrop(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
        tp->t_lastm = nullptr;
        tp->t_lastoff = tp->t_inoff = tp->t_lastlen = 0;
        s.ourfinisacked = true;
    } else {
        drop_acked(tp, so, acked);
        tp->snd_wnd -= acked;
        s.ourfinisacked = false;
    }
    sowwakeup(so);
    pmtud_acked(tp, s.th.th_ack, acked);
    advance_una(tp, s.th.th_ack);

    switch (tp->t_state) {
    case TCPS_FIN_WAIT_1:
        if (s.ourfinisacked) {
            if (so->so_state & SS_CANTRCVMORE) {
                soisdisconnected(so);
                if (tcp_maxidle > 0)
                    tcp_timer_arm(tp, TCPT_2MSL, static_cast<unsigned>(tcp_maxidle));
            }
            tp->t_state = TCPS_FIN_WAIT_2;
        }
        break;
    case TCPS_CLOSING:
        if (s.ourfinisacked) {
            tp->t_state = TCPS_TIME_WAIT;
            tcp_canceltimers(tp);
            tcp_timer_arm(tp, TCPT_2MSL, TCPTV_TWAIT);
            soisdisconnected(so);
        }
        break;
    case TCPS_LAST_ACK:
        if (s.ourfinisacked) {
            s.tp = tcp_close(tp);
            *exit = exit_kind::drop;
            return false;
        }
        break;
    case TCPS_TIME_WAIT:
        tcp_timer_arm(tp, TCPT_2MSL, TCPTV_TWAIT);
        *exit = exit_kind::drop_after_ack;
        return false;
    default:
        break;
    }
    return true;
}

// Step 29: the peer's window, from the newest segment only (RFC 9293 3.10.7.4).
void update_window(segment &s)
{
    struct tcpcb *tp = s.tp;
    if (!(s.tiflags & TH_ACK))
        return;
    if (SEQ_LT(tp->snd_wl1, s.th.th_seq) ||
        (tp->snd_wl1 == s.th.th_seq &&
         (SEQ_LT(tp->snd_wl2, s.th.th_ack) || (tp->snd_wl2 == s.th.th_ack && s.tiwin > tp->snd_wnd)))) {
        if (s.tlen == 0 && tp->snd_wl2 == s.th.th_ack && s.tiwin > tp->snd_wnd)
            TCP_STATINC(TCP_STAT_RCVWINUPD);
        tp->snd_wnd = s.tiwin;
        tp->snd_wl1 = s.th.th_seq;
        tp->snd_wl2 = s.th.th_ack;
        if (tp->snd_wnd > tp->max_sndwnd)
            tp->max_sndwnd = tp->snd_wnd;
        s.needoutput = true;
    }
}

// Urgent data: the urgent pointer moves the out-of-band mark, and the urgent byte leaves the
// stream unless the socket keeps it inline.
void process_urgent(segment &s)
{
    struct tcpcb *tp = s.tp;
    struct socket *so = s.so;
    if ((s.tiflags & TH_URG) && s.th.th_urp && !TCPS_HAVERCVDFIN(tp->t_state)) {
        if (static_cast<unsigned long>(s.th.th_urp) + so->so_rcv.sb_cc > sb_max) {
            s.th.th_urp = 0;
            s.tiflags &= ~TH_URG;
            return;
        }
        if (SEQ_GT(s.th.th_seq + s.th.th_urp, tp->rcv_up)) {
            tp->rcv_up = s.th.th_seq + s.th.th_urp;
            so->so_oobmark = static_cast<int32_t>(so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1);
            if (so->so_oobmark == 0)
                so->so_state |= SS_RCVATMARK;
            sohasoutofband(so);
            tp->t_oobflags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
        }
        if (s.th.th_urp <= static_cast<uint32_t>(s.tlen) && !(so->so_options & SO_OOBINLINE))
            tcp_pulloutofband(so, &s.th, s.m, s.hdroff);
    } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }
}

// Data for a socket whose user holds its share of buffer storage is not taken (neither in
// order nor for reassembly), nor the FIN behind it: the peer sends it again later, and the
// other users' sockets keep the clusters they need.
bool over_owners_share(segment &s)
{
    if (s.tlen == 0 || so_user_may_receive(&s.so->so_rcv) == 0)
        return false;
    TCP_STATINC(TCP_STAT_RCVMEMDROP);
    m_freem(s.m);
    s.m = nullptr;
    s.tiflags &= ~TH_FIN;
    return true;
}

// Data and FIN: in-order data straight to the receive buffer, the rest to reassembly; a FIN
// moves the state on.
void process_data_and_fin(segment &s)
{
    struct tcpcb *tp = s.tp;
    struct socket *so = s.so;
    if (!TCPS_HAVERCVDFIN(tp->t_state) && over_owners_share(s))
        return;
    if ((s.tlen || (s.tiflags & TH_FIN)) && !TCPS_HAVERCVDFIN(tp->t_state)) {
        tp->t_flags |= TF_REASSEMBLING;
        if (s.th.th_seq == tp->rcv_nxt && TCP_TQ_EMPTY(&tp->segq) && tp->t_state == TCPS_ESTABLISHED) {
            choose_ack(tp, s.tiflags);
            tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
            s.tiflags &= TH_FIN;
            TCP_STATINC(TCP_STAT_RCVPACK);
            TCP_STATADD(TCP_STAT_RCVBYTE, s.tlen);
            append_data(s);
        } else {
            m_adj(s.m, s.hdroff);
            struct tcphdr th = s.th;
            th.th_flags = s.tiflags;
            s.tiflags = static_cast<uint8_t>(tcp_reass(tp, &th, s.m, &s.tlen));
            s.m = nullptr;
            tp->t_flags |= TF_ACKNOW;
        }
        tp->t_flags &= ~TF_REASSEMBLING;
    } else {
        m_freem(s.m);
        s.m = nullptr;
        s.tiflags &= ~TH_FIN;
    }

    if (!(s.tiflags & TH_FIN))
        return;
    if (!TCPS_HAVERCVDFIN(tp->t_state)) {
        socantrcvmore(so);
        tp->t_flags |= TF_ACKNOW;
        tp->rcv_nxt++;
    }
    switch (tp->t_state) {
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_CLOSE_WAIT;
        break;
    case TCPS_FIN_WAIT_1:
        tp->t_state = TCPS_CLOSING;
        break;
    case TCPS_FIN_WAIT_2:
        tp->t_state = TCPS_TIME_WAIT;
        tcp_canceltimers(tp);
        tcp_timer_arm(tp, TCPT_2MSL, TCPTV_TWAIT);
        soisdisconnected(so);
        break;
    case TCPS_TIME_WAIT:
        tcp_timer_arm(tp, TCPT_2MSL, TCPTV_TWAIT);
        break;
    default:
        break;
    }
}

// The listening socket: RSTs and ACKs for its pending entries, SYNs into its syn cache. Returns
// true with the new connection in s when the segment completes one from the syn cache;
// otherwise sets *exit.
bool listener(segment &s, exit_kind *exit)
{
    struct sockaddr_storage src_space, dst_space;
    struct sockaddr *src = reinterpret_cast<struct sockaddr *>(&src_space);
    struct sockaddr *dst = reinterpret_cast<struct sockaddr *>(&dst_space);
    s.wire->to_sockaddr(&s.ends.src, s.ends.sport, src);
    s.wire->to_sockaddr(&s.ends.dst, s.ends.dport, dst);
    uint8_t f = s.tiflags & (TH_RST | TH_ACK | TH_SYN);
    if (f != TH_SYN) {
        if (s.tiflags & TH_RST) {
            syn_cache_reset(src, dst, &s.th);
            *exit = exit_kind::drop;
            return false;
        }
        if ((s.tiflags & TH_ACK) && !(s.tiflags & TH_SYN)) {
            struct socket *so =
                syn_cache_get(src, dst, &s.th, static_cast<unsigned>(s.toff), static_cast<unsigned>(s.tlen), s.so, s.m);
            if (so == SYN_CACHE_CONSUMED) {
                s.m = nullptr;
                *exit = exit_kind::done;
                return false;
            }
            if (so != nullptr) {
                s.so = so;
                s.pcb = static_cast<struct inpcb_hdr *>(so->so_pcb);
                s.tp = static_cast<struct tcpcb *>(s.pcb->inph_ppcb);
                s.tiwin = static_cast<uint32_t>(s.th.th_win) << s.tp->snd_scale;
                return true;
            }
        }
        TCP_STATINC(TCP_STAT_BADSYN);
        *exit = exit_kind::drop_with_reset;
        return false;
    }
    if (s.wire->dst_is_group(&s.ends, s.m->m_pkthdr.rcvif)) {
        *exit = exit_kind::drop;
        return false;
    }
    if (s.wire->dst_refused(&s.ends, s.m->m_pkthdr.rcvif) ||
        (zyxvyo_ipsec_enabled && inet_family_of(s.pcb)->pcb_in_reject(s.m, s.pcb))) {
        *exit = exit_kind::drop_with_reset;
        return false;
    }
    if (s.th.th_sport == s.th.th_dport && inet_addr_eq(s.ends.family, &s.ends.src, &s.ends.dst)) {
        TCP_STATINC(TCP_STAT_BADSYN);
        *exit = exit_kind::drop;
        return false;
    }
    if (s.so->so_qlen <= s.so->so_qlimit &&
        syn_cache_add(src, dst, &s.th, static_cast<unsigned>(s.toff), s.so, s.m, s.optp, s.optlen, &s.opti)) {
        s.m = nullptr;
        *exit = exit_kind::done;
        return false;
    }
    *exit = exit_kind::drop;
    return false;
}

// Reads the segment's headers out of the packet: its ends and lengths from the network header,
// the TCP header and its timestamp when it stands alone. False when it is dropped.
bool read_headers(segment &s)
{
    struct mbuf *m = s.m;
    struct inet_hdrinfo hi;
    s.wire = inet_family_of_packet(m);
    if (s.wire == nullptr || s.wire->read_ends(m, &s.ends, &hi) != 0)
        return false;
    s.iptos = hi.tclass;
    s.tlen = hi.total - s.toff;
    int off;
    struct mbuf *n = m_pulldown(m, s.toff, TCP_HDR_LEN, &off);
    if (n == nullptr) {
        TCP_STATINC(TCP_STAT_RCVSHORT);
        s.m = nullptr;
        return false;
    }
    const uint8_t *th = mtod(n, const uint8_t *) + off;
    s.thlen = static_cast<int>(tcph_hlen(th));
    if (s.thlen < TCP_HDR_LEN || s.thlen > s.tlen) {
        TCP_STATINC(TCP_STAT_RCVBADOFF);
        return false;
    }
    s.tlen -= s.thlen;
    if (s.thlen > TCP_HDR_LEN) {
        n = m_pulldown(m, s.toff, s.thlen, &off);
        if (n == nullptr) {
            TCP_STATINC(TCP_STAT_RCVSHORT);
            s.m = nullptr;
            return false;
        }
        th = mtod(n, const uint8_t *) + off;
    }
    tcp_hdr_decode(th, &s.th);
    s.ends.sport = hton16(s.th.th_sport);
    s.ends.dport = hton16(s.th.th_dport);
    s.tiflags = s.th.th_flags;
    s.optp = th + TCP_HDR_LEN;
    s.optlen = s.thlen - TCP_HDR_LEN;
    s.hdroff = s.toff + s.thlen;
    std::memset(&s.opti, 0, sizeof s.opti);
    s.ts_fast = !(s.tiflags & TH_SYN) &&
                tcp_opts_ts_fast(s.optp, static_cast<size_t>(s.optlen), &s.opti.ts_val, &s.opti.ts_ecr);
    if (s.ts_fast)
        s.opti.ts_present = 1;
    return true;
}

// The control block of the segment: its connection, else a listener (of either family).
struct inpcb_hdr *lookup(segment &s)
{
    int misses = 0;
    struct inpcb_hdr *pcb = s.wire->lookup(&tcbtable, &s.ends, &misses);
    TCP_STATADD(TCP_STAT_PCBHASHMISS, misses);
    return pcb;
}

// Everything after the header checks. Returns how the segment ends.
exit_kind process(segment &s)
{
    s.pcb = lookup(s);
    if (s.pcb == nullptr) {
        TCP_STATINC(TCP_STAT_NOPORT);
        if (tcp_log_refused && (s.tiflags & (TH_SYN | TH_RST | TH_ACK)) == TH_SYN)
            log_refused_attempt(s);
        return exit_kind::drop_with_reset_rl;
    }
    s.so = s.pcb->inph_socket;
    if (zyxvyo_ipsec_enabled && !(s.so->so_options & SO_ACCEPTCONN) && inet_family_of(s.pcb)->pcb_in_reject(s.m, s.pcb))
        return exit_kind::drop;
    s.tp = static_cast<struct tcpcb *>(s.pcb->inph_ppcb);
    if (s.tp == nullptr)
        return exit_kind::drop_with_reset_rl;
    // A socket bound to the port but neither listening nor connected is no connection: the
    // sender learns so from a reset (a SYN dropped here left its connect waiting to time out).
    if (s.tp->t_state == TCPS_CLOSED)
        return exit_kind::drop_with_reset_rl;
    {
        int off;
        struct mbuf *n = m_pulldown(s.m, s.toff, s.thlen, &off);
        if (n == nullptr) {
            s.m = nullptr;
            return exit_kind::drop;
        }
        if (tcp_input_checksum(s.ends.family, s.m, mtod(n, const uint8_t *) + off, s.toff, s.thlen, s.tlen) != 0)
            return exit_kind::drop;
    }
    s.tiwin = s.th.th_win;
    if (!(s.tiflags & TH_SYN))
        s.tiwin <<= s.tp->snd_scale;
    inet_family_of(s.pcb)->pcb_input_options(s.pcb, s.m, s.toff);

    exit_kind exit = exit_kind::drop;
    if (s.so->so_options & SO_ACCEPTCONN) {
        if (!listener(s, &exit))
            return exit;
    }
    struct tcpcb *tp = s.tp;

    tp->t_rcvtime = tcp_now;
    if (TCPS_HAVEESTABLISHED(tp->t_state))
        tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
    tcp_seq fack_before = tp->snd_fack;
    if (!s.ts_fast) {
        int off;
        struct mbuf *n = m_pulldown(s.m, s.toff, s.thlen, &off);
        if (n == nullptr) {
            s.m = nullptr;
            return exit_kind::drop;
        }
        s.optp = mtod(n, const uint8_t *) + off + TCP_HDR_LEN;
        (void)tcp_dooptions(tp, s.optp, s.optlen, &s.th, s.m, s.toff, &s.opti);
    }
    s.new_sack = TCP_SACK_ENABLED(tp) && SEQ_GT(tp->snd_fack, fack_before);
    if (TCP_SACK_ENABLED(tp))
        tcp_del_sackholes(tp, &s.th);

    if (TCP_ECN_ALLOWED(tp)) {
        switch (s.iptos & 0x3) {
        case 0x2:
            TCP_STATINC(TCP_STAT_ECN_ECT);
            break;
        case 0x3:
            tp->t_flags |= TF_ECN_SND_ECE;
            TCP_STATINC(TCP_STAT_ECN_CE);
            break;
        default:
            break;
        }
        if (s.tiflags & TH_CWR)
            tp->t_flags &= ~TF_ECN_SND_ECE;
        if ((s.tiflags & TH_ECE) && SEQ_GEQ(tp->snd_una, tp->snd_recover))
            tp->t_congctl->cong_exp(tp);
    }

    s.ts_rtt = 0;
    if (s.opti.ts_present && s.opti.ts_ecr) {
        uint32_t rtt = (tcp_now - tp->ts_timebase) - s.opti.ts_ecr + 1;
        s.ts_rtt = rtt > TCP_PAWS_IDLE ? 0 : rtt;
    }

    if (predicted(s))
        return exit_kind::done;

    long space = tcp_rcv_space(s.so);
    uint32_t advertised = tp->rcv_adv - tp->rcv_nxt;
    tp->rcv_wnd = static_cast<uint32_t>(space) > advertised ? static_cast<uint32_t>(space) : advertised;

    if (tp->t_state == TCPS_SYN_SENT) {
        if (!syn_sent(s, &exit))
            return exit;
        update_window(s);
        process_urgent(s);
        process_data_and_fin(s);
        if (s.needoutput || (s.tp->t_flags & TF_ACKNOW))
            (void)tcp_output(s.tp);
        return exit_kind::done;
    }
    if (tp->t_state == TCPS_SYN_RECEIVED && (s.tiflags & TH_ACK) &&
        (SEQ_LEQ(s.th.th_ack, tp->iss) || SEQ_GT(s.th.th_ack, tp->snd_max)))
        return exit_kind::drop_with_reset;
    if (!trim_and_check(s, &exit))
        return exit;
    if (!process_ack(s, &exit))
        return exit;
    update_window(s);
    process_urgent(s);
    process_data_and_fin(s);
    if (s.needoutput || (s.tp->t_flags & TF_ACKNOW))
        (void)tcp_output(s.tp);
    return exit_kind::done;
}

void drop_with_reset(segment &s)
{
    if (s.m == nullptr)
        return;
    if ((s.tiflags & TH_RST) || s.wire->dst_is_group(&s.ends, s.m->m_pkthdr.rcvif)) {
        m_freem(s.m);
        return;
    }
    struct tcpcb *tp = s.tp;
    if (s.tiflags & TH_ACK)
        (void)tcp_respond(tp, s.m, s.m, &s.th, 0, s.th.th_ack, TH_RST);
    else
        (void)tcp_respond(tp, s.m, s.m, &s.th, s.th.th_seq + static_cast<uint32_t>(s.tlen) + ((s.tiflags & TH_SYN) ? 1 : 0),
                          0, TH_RST | TH_ACK);
}

void finish(segment &s, exit_kind e)
{
    switch (e) {
    case exit_kind::done:
        return;
    case exit_kind::restart:
        return;
    case exit_kind::drop:
        break;
    case exit_kind::drop_after_ack_rl:
        if (!ppsratecheck(&ackdrop_ppslim_last, &ackdrop_ppslim_count, tcp_ackdrop_ppslim))
            break;
        m_freem(s.m);
        s.m = nullptr;
        if (s.tp != nullptr) {
            s.tp->t_flags |= TF_ACKNOW;
            (void)tcp_output(s.tp);
        }
        return;
    case exit_kind::drop_after_ack:
        if (s.tiflags & TH_RST)
            break;
        m_freem(s.m);
        s.m = nullptr;
        if (s.tp != nullptr) {
            s.tp->t_flags |= TF_ACKNOW;
            (void)tcp_output(s.tp);
        }
        return;
    case exit_kind::drop_with_reset_rl:
        if (!ppsratecheck(&rst_ppslim_last, &rst_ppslim_count, tcp_rst_ppslim))
            break;
        drop_with_reset(s);
        s.m = nullptr;
        return;
    case exit_kind::drop_with_reset:
        drop_with_reset(s);
        s.m = nullptr;
        return;
    }
    m_freem(s.m);
    s.m = nullptr;
}

}  // namespace

extern "C" {

void tcp_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int toff = va_arg(ap, int);
    va_end(ap);

    TCP_STATINC(TCP_STAT_RCVTOTAL);
    if (m->m_flags & (M_BCAST | M_MCAST | M_ANYCAST6)) {
        m_freem(m);
        return;
    }
    // A SYN that ends a TIME_WAIT connection is looked up again, so at most twice.
    for (int pass = 0; pass < 2; pass++) {
        segment s {};
        s.m = m;
        s.toff = toff;
        if (!read_headers(s)) {
            m_freem(s.m);
            return;
        }
        exit_kind e = process(s);
        if (e != exit_kind::restart) {
            finish(s, e);
            return;
        }
        m = s.m;
    }
    m_freem(m);
}

int tcp6_input(struct mbuf **mp, int *offp, int)
{
    struct mbuf *m = *mp;
    *mp = nullptr;
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr) {
        TCP_STATINC(TCP_STAT_RCVSHORT);
        return IPPROTO_DONE;
    }
    // A segment for an anycast address: anycast addresses take no connections.
    if (m->m_flags & M_ANYCAST6) {
        icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, IP6H_DST);
        return IPPROTO_DONE;
    }
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    if (ip6_addr_is_v4mapped(ip6h_src(ip6)) || ip6_addr_is_v4mapped(ip6h_dst(ip6)) ||
        ip6_addr_is_unspecified(ip6h_src(ip6)) || ip6_addr_is_multicast(ip6h_dst(ip6))) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    tcp_input(m, *offp);
    return IPPROTO_DONE;
}

int tcp_dooptions(struct tcpcb *tp, const uint8_t *cp, int cnt, const struct tcphdr *th, struct mbuf *, int,
                  struct tcp_opt_info *oi)
{
    bool syn = (th->th_flags & TH_SYN) != 0 && tp->t_state < TCPS_SYN_RECEIVED;
    size_t pos = 0;
    struct tcp_opt o;
    while (tcp_opt_next(cp, static_cast<size_t>(cnt), &pos, &o)) {
        switch (o.kind) {
        case TCPOPT_MAXSEG:
            if (o.len == TCPOLEN_MAXSEG && syn)
                oi->maxseg = tcp_opt_mss(&o);
            break;
        case TCPOPT_WINDOW:
            if (o.len == TCPOLEN_WINDOW && syn) {
                tp->t_flags |= TF_RCVD_SCALE;
                unsigned shift = tcp_opt_wscale(&o);
                if (shift > TCP_MAX_WINSHIFT) {
                    log(LOG_ERR, "TCP: invalid wscale %d, assuming %d\n", static_cast<int>(shift), TCP_MAX_WINSHIFT);
                    shift = TCP_MAX_WINSHIFT;
                }
                tp->requested_s_scale = static_cast<uint8_t>(shift);
            }
            break;
        case TCPOPT_SACK_PERMITTED:
            if (o.len == TCPOLEN_SACK_PERMITTED && syn && tcp_do_sack)
                tp->t_flags |= TF_SACK_PERMIT | TF_WILL_SACK;
            break;
        case TCPOPT_TIMESTAMP:
            if (o.len != TCPOLEN_TIMESTAMP)
                break;
            oi->ts_present = 1;
            oi->ts_val = tcp_opt_ts_val(&o);
            oi->ts_ecr = tcp_opt_ts_ecr(&o);
            if (syn) {
                tp->t_flags |= TF_RCVD_TSTMP;
                tp->ts_recent = oi->ts_val;
                tp->ts_recent_age = tcp_now;
            }
            break;
        case TCPOPT_SACK:
            tcp_sack_option(tp, th, o.data - 2, o.len);
            break;
        default:
            break;
        }
    }
    return 0;
}

int tcp_input_checksum(int af, struct mbuf *m, const uint8_t *, int toff, int off, int tlen)
{
    const csum_family *cf = csum_family_of(af);
    const struct inet_family_ops *ops = inet_family(af);
    if (cf == nullptr || ops == nullptr)
        return -1;
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    uint32_t cap = ifp != nullptr ? (ifp->if_csum_flags_rx & ops->csum_tcp) : 0;
    uint32_t mask = cap | M_CSUM_TCP_UDP_BAD | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR;
    uint32_t got = m->m_pkthdr.csum_flags & mask;
    uint32_t kind = got & ~M_CSUM_NO_PSEUDOHDR;
    if (kind == (ops->csum_tcp | M_CSUM_TCP_UDP_BAD)) {
        cf->bad->ev_count++;
        TCP_STATINC(TCP_STAT_RCVBADSUM);
        return -1;
    }
    if (cf->hw_data && kind == (ops->csum_tcp | M_CSUM_DATA)) {
        cf->data->ev_count++;
        uint32_t v = m->m_pkthdr.csum_data;
        if (got & M_CSUM_NO_PSEUDOHDR)
            v = hw_sum_with_pseudo(ops, m, v, static_cast<uint32_t>(tlen + off));
        if ((v & 0xffff) != 0xffff) {
            TCP_STATINC(TCP_STAT_RCVBADSUM);
            return -1;
        }
        return 0;
    }
    if (kind == ops->csum_tcp) {
        cf->ok->ev_count++;
        return 0;
    }
    if (cf->looped(m) && !tcp_do_loopback_cksum)
        return 0;
    cf->sw->ev_count++;
    if (ops->cksum(m, IPPROTO_TCP, toff, off + tlen) != 0) {
        TCP_STATINC(TCP_STAT_RCVBADSUM);
        return -1;
    }
    return 0;
}

void tcp_xmit_timer(struct tcpcb *tp, uint32_t rtt)
{
    TCP_STATINC(TCP_STAT_RTTUPDATED);
    if (tp->t_srtt != 0) {
        int delta = static_cast<int>(rtt << 2) - (tp->t_srtt >> 3);
        tp->t_srtt += delta;
        if (tp->t_srtt < 4)
            tp->t_srtt = 4;
        if (delta < 0)
            delta = -delta;
        tp->t_rttvar += delta - (tp->t_rttvar >> 2);
        if (tp->t_rttvar < 4)
            tp->t_rttvar = 4;
    } else {
        tp->t_srtt = static_cast<int>(rtt << 5);
        tp->t_rttvar = static_cast<int>(rtt << 3);
    }
    tp->t_rtttime = 0;
    tp->t_rxtshift = 0;
    uint32_t floor = tp->t_rttmin > rtt + 2 ? tp->t_rttmin : rtt + 2;
    TCPT_RANGESET(tp->t_rxtcur, ((tp->t_srtt >> 3) + tp->t_rttvar) >> 2, floor, TCPTV_REXMTMAX);
    tp->t_softerror = 0;
}

void tcp_pulloutofband(struct socket *so, const struct tcphdr *th, struct mbuf *m, int off)
{
    int cnt = off + th->th_urp - 1;
    struct tcpcb *tp = static_cast<struct tcpcb *>(sotoinpcb(so)->inp_ppcb);
    for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
        if (n->m_len > cnt) {
            char *cp = mtod(n, char *) + cnt;
            tp->t_iobc = *cp;
            tp->t_oobflags |= TCPOOB_HAVEDATA;
            std::memmove(cp, cp + 1, static_cast<size_t>(n->m_len - cnt - 1));
            n->m_len--;
            if (m->m_flags & M_PKTHDR)
                m->m_pkthdr.len--;
            return;
        }
        cnt -= n->m_len;
    }
    panic("tcp_pulloutofband");
}

}  // extern "C"

// TCP output: decides what a connection has to send (data, SYN, FIN, RST, an acknowledgement,
// a window update, the urgent pointer, a retransmission from the SACK scoreboard, a persist
// probe), builds the segment from the header template and the send buffer, and hands it to
// IPv4 output; repeats while full segments go out. The persist timer's arming lives here too.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"

extern "C" {

int tcp_cwm = 0;
int tcp_cwm_burstsize = 4;
int tcp_ecn_maxretries = 1;

}  // extern "C"

namespace {

// The offset of the checksum field in the TCP header, for the interface or the delayed sum.
constexpr uint32_t kTcpSumOffset = TCPH_SUM;

template <typename T>
T min_of(T a, T b) { return a < b ? a : b; }
template <typename T>
T max_of(T a, T b) { return a > b ? a : b; }

// What one call knows before its passes.
struct sizes {
    long tx;               // payload of a full segment
    long rx;               // payload of a segment the peer sends us
    unsigned optlen;       // TCP and IP option bytes every segment carries
    bool tso_possible;
};

// Adds a 16-bit value to a one's-complement sum kept as it stands in memory.
uint16_t cksum_add_net(uint16_t raw, uint16_t host_value)
{
    uint32_t sum = static_cast<uint32_t>(raw) + hton16(host_value);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The segment sizes of the call: the path's MTU (or the default MSS off the local networks
// without path-MTU discovery) less the headers and options, bounded by the peers' MSS and half
// the send buffer; a smaller size scales the windows down. False with *error when the headers
// leave no room.
bool segment_sizes(struct tcpcb *tp, struct socket *so, struct rtentry *rt, sizes *z, int *error)
{
    const long h = tcp_net_hdrs(tp);
    long size;
    if (rt == nullptr) {
        size = tcp_mssdflt;
    } else {
        const struct ifnet *ifp = rt->rt_ifp;
        if (tp->t_mtudisc && rt->rt_rmx.rmx_mtu)
            size = static_cast<long>(rt->rt_rmx.rmx_mtu) - h;
        else if (ifp != nullptr && (ifp->if_flags & IFF_LOOPBACK))
            size = static_cast<long>(ifp->if_mtu) - h;
        else if (ifp != nullptr && (tp->t_mtudisc || tcp_peer_is_local(tp)))
            size = static_cast<long>(ifp->if_mtu) - h;
        else
            size = tcp_mssdflt;
    }
    z->optlen = tcp_optlen(tp) + tcp_ip_optlen(tp);
    // Whether IPsec covers this connection is decided per connection by its policy, looked up
    // (and cached on the control block) with the header room: a super-segment must not reach
    // IPsec, which protects packets whole, but connections no policy covers keep offload.
    bool ipsec_covers = false;
    if (zyxvyo_ipsec_enabled) {
        z->optlen += static_cast<unsigned>(tcp_ipsec_hdrsiz(tp));
        ipsec_covers = !tcp_ipsec_skipped(tp);
    }
    size -= z->optlen;
    if (size < 0) {
        *error = EMSGSIZE;
        return false;
    }
    long tx = min_of(static_cast<long>(tp->t_peermss) - static_cast<long>(z->optlen), size);
    tx = min_of(tx, static_cast<long>(so->so_snd.sb_hiwat / 2));
    // Whatever the options and buffer sizes a client chose, a segment carries at least one
    // byte: a size of 0 would divide by zero and loop for ever sending empty segments.
    if (tx < 1)
        tx = 1;
    z->tx = tx;
    long rx = min_of(static_cast<long>(tp->t_ourmss) - static_cast<long>(z->optlen), size);
    z->rx = rx < 1 ? 1 : rx;
    if (static_cast<uint32_t>(tx) != tp->t_segsz) {
        if (static_cast<uint32_t>(tx) < tp->t_segsz && tp->t_segsz != 0) {
            uint32_t t = static_cast<uint32_t>(tx);
            tp->snd_cwnd = max_of((tp->snd_cwnd / tp->t_segsz) * t, t);
            tp->snd_ssthresh = max_of((tp->snd_ssthresh / tp->t_segsz) * t, t);
        }
        tp->t_segsz = static_cast<uint16_t>(tx > TCP_MAXWIN ? TCP_MAXWIN : tx);
    }
    z->tso_possible = !ipsec_covers && rt != nullptr && rt->rt_ifp != nullptr &&
                      (rt->rt_ifp->if_capenable_tx & tcp_wireops(tp)->cap_tso);
    return true;
}

void restart_window(struct tcpcb *tp, const sizes &z)
{
    bool idle = tp->snd_max == tp->snd_una;
    if (tcp_cwm) {
        uint32_t burst = (tp->snd_nxt - tp->snd_una) + static_cast<uint32_t>(z.tx) * static_cast<uint32_t>(tcp_cwm_burstsize);
        tp->snd_cwnd = min_of(tp->snd_cwnd, burst);
    } else if (idle && tcp_now - tp->t_rcvtime >= tp->t_rxtcur) {
        // After an idle period the window the connection started with is all it may send at
        // once (RFC 5681 4.1).
        tp->snd_cwnd = min_of(tp->snd_cwnd, tcp_initial_window(tp, static_cast<uint32_t>(z.tx)));
    }
}

// The options of a segment. Returns their length.
unsigned build_options(struct tcpcb *tp, uint8_t flags, int sack_blocks, uint8_t *opt)
{
    unsigned n = 0;
    if (flags & TH_SYN) {
        if (!(tp->t_flags & TF_NOOPT)) {
            n += tcp_put_mss(opt + n, tp->t_ourmss);
            if ((tp->t_flags & TF_REQ_SCALE) && (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE)))
                n += tcp_put_wscale(opt + n, tp->request_r_scale);
            if (tcp_do_sack)
                n += tcp_put_sackperm(opt + n);
        }
    }
    if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && !(flags & TH_RST) &&
        ((flags & (TH_SYN | TH_ACK)) == TH_SYN || (tp->t_flags & TF_RCVD_TSTMP)))
        n += tcp_put_timestamp(opt + n, tcp_now - tp->ts_timebase, tp->ts_recent);
    if (sack_blocks > 0) {
        uint32_t blocks[3][2];
        int k = 0;
        if (tp->rcv_sack_flags & TCPSACK_HAVED) {
            blocks[k][0] = tp->rcv_dsack_block[0];
            blocks[k][1] = tp->rcv_dsack_block[1];
            k++;
            tp->rcv_sack_flags &= ~TCPSACK_HAVED;
        }
        for (struct tcpipqent *q = TCP_TQ_FIRST(&tp->timeq); q != nullptr && k < sack_blocks && k < 3;
             q = TCP_TQ_NEXT(q, ipqe_timeq)) {
            blocks[k][0] = q->ipqe_seq;
            blocks[k][1] = q->ipqe_seq + q->ipqe_len + ((q->ipqe_flags & TH_FIN) ? 1 : 0);
            k++;
        }
        if (k > 0)
            n += static_cast<unsigned>(tcp_put_sack(opt + n, blocks, static_cast<unsigned>(k)));
    }
    return n;
}

// What a retransmission chosen from the scoreboard resends.
enum class sack_kind {
    none,
    hole,
    rescue
};

void count_segment(struct tcpcb *tp, long len, uint8_t flags, sack_kind kind)
{
    bool rexmit = kind != sack_kind::none;
    if (len) {
        if (tp->t_force && len == 1) {
            TCP_STATINC(TCP_STAT_SNDPROBE);
        } else if (rexmit || SEQ_LT(tp->snd_nxt, tp->snd_max)) {
            TCP_STATINC(TCP_STAT_SNDREXMITPACK);
            TCP_STATADD(TCP_STAT_SNDREXMITBYTE, len);
            if (tp->t_partialacks >= 0)
                TCP_STATINC(TCP_STAT_FASTREXMIT);
            if (kind == sack_kind::hole)
                TCP_STATINC(TCP_STAT_SACKREXMIT);
            else if (kind == sack_kind::rescue)
                TCP_STATINC(TCP_STAT_RESCUEREXMIT);
        } else {
            TCP_STATINC(TCP_STAT_SNDPACK);
            TCP_STATADD(TCP_STAT_SNDBYTE, len);
        }
    } else if (tp->t_flags & TF_ACKNOW) {
        TCP_STATINC(TCP_STAT_SNDACKS);
    } else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
        TCP_STATINC(TCP_STAT_SNDCTRL);
    } else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
        TCP_STATINC(TCP_STAT_SNDURG);
    } else {
        TCP_STATINC(TCP_STAT_SNDWINUP);
    }
}

// Copies len bytes of the send buffer from off behind the headers, through the position cache.
bool copy_data(struct tcpcb *tp, struct socket *so, struct mbuf *m, unsigned hdrlen, long off, long len)
{
    if (off == 0 || tp->t_lastm == nullptr || off != tp->t_lastoff + tp->t_lastlen) {
        tp->t_lastm = so->so_snd.sb_mb;
        tp->t_inoff = static_cast<int>(off);
    } else {
        tp->t_inoff += tp->t_lastlen;
    }
    while (tp->t_lastm != nullptr && tp->t_inoff >= tp->t_lastm->m_len) {
        tp->t_inoff -= tp->t_lastm->m_len;
        tp->t_lastm = tp->t_lastm->m_next;
    }
    if (tp->t_lastm == nullptr)
        panic("tp->t_lastm == NULL");
    tp->t_lastoff = static_cast<int>(off);
    tp->t_lastlen = static_cast<int>(len);
    if (len <= m_trailingspace(m) - static_cast<long>(hdrlen)) {
        m_copydata(tp->t_lastm, tp->t_inoff, static_cast<int>(len), mtod(m, char *) + hdrlen);
        m->m_len += static_cast<int>(len);
        return true;
    }
    m->m_next = m_copym(tp->t_lastm, tp->t_inoff, static_cast<int>(len), M_DONTWAIT);
    return m->m_next != nullptr;
}

// What every pass of one call shares: the connection's blocks and rows, its route and sizes.
struct output_call {
    struct inpcb_hdr *pcb;
    const struct inet_family_ops *pcbops;  // of the connection's block
    const struct inet_family_ops *wire;    // of its segments
    struct socket *so;
    struct rtentry *rt;
    unsigned nethdrs;  // network and TCP header without options
    sizes z;
};

// One pass: what it sends and how.
struct pass {
    bool sendalot = false;  // another pass follows this one
    bool use_tso = false;   // a super-segment for the interface to cut
    long txsegsize = 0;     // the payload of a full segment beside the SACK option
    int sack_blocks = 0;
    unsigned sackoptlen = 0;
    long cc = 0;   // bytes in the send buffer
    long off = 0;  // where the segment's data begins in it
    long win = 0;  // the usable window
    uint8_t flags = 0;
    long len = 0;              // data bytes of the segment
    bool sack_rxmit = false;   // a retransmission from the SACK scoreboard
    bool rescue = false;       // of them, the rescue retransmission (p is null)
    tcp_seq rescue_seq = 0;    // where the rescue retransmission starts
    bool rxmit_moved = false;  // the hole's retransmission point moved past the segment
    int sack_bytes_rxmt = 0;
    struct sackhole *p = nullptr;
    long rwin = 0;  // the receive window
};

// The blocks, rows and sizes of the call. 0, or the errno the call ends with.
int start_call(struct tcpcb *tp, output_call *c)
{
    c->wire = tcp_wireops(tp);
    if (c->wire == nullptr)
        return EAFNOSUPPORT;
    c->pcb = tcp_pcb(tp);
    if (c->pcb == nullptr)
        return EINVAL;
    c->pcbops = inet_family_of(c->pcb);
    c->so = c->pcb->inph_socket;
    c->rt = c->pcbops->pcb_rtentry(c->pcb);
    c->nethdrs = tcp_net_hdrs(tp);
    int error = 0;
    if (!segment_sizes(tp, c->so, c->rt, &c->z, &error))
        return error;
    return 0;
}

// Room for the SACK blocks to report; a full segment carries that much less data, and a D-SACK
// block must not be repeated in every piece of a super-segment.
void plan_sack_option(struct tcpcb *tp, const sizes &z, pass *ps)
{
    ps->use_tso = z.tso_possible && !(tp->t_flags & (TF_ECN_SND_CWR | TF_ECN_SND_ECE));
    ps->txsegsize = z.tx;
    ps->sack_blocks = tcp_sack_numblks(tp);
    if (ps->sack_blocks <= 0)
        return;
    ps->sackoptlen = 8u * static_cast<unsigned>(ps->sack_blocks) + 4u;
    if (static_cast<long>(ps->sackoptlen) >= ps->txsegsize) {
        ps->sack_blocks = 0;
        ps->sackoptlen = 0;
        return;
    }
    ps->txsegsize -= ps->sackoptlen;
    if (tp->rcv_sack_flags & TCPSACK_HAVED)
        ps->use_tso = false;
}

// In SACK recovery, the next hole to retransmit and how much of it the window allows.
void sack_retransmission(struct tcpcb *tp, pass *ps)
{
    ps->p = tcp_sack_output(tp, &ps->sack_bytes_rxmt);
    if (ps->p == nullptr)
        return;
    struct sackhole *p = ps->p;
    long cwin = max_of(ps->win - ps->sack_bytes_rxmt, 0l);
    if (SEQ_GT(p->end, tp->snd_recover)) {
        if (SEQ_GEQ(p->rxmit, tp->snd_recover)) {
            ps->p = nullptr;
            return;
        }
        ps->len = min_of(cwin, static_cast<long>(tp->snd_recover - p->rxmit));
    } else {
        ps->len = min_of(cwin, static_cast<long>(p->end - p->rxmit));
    }
    ps->off = static_cast<long>(p->rxmit - tp->snd_una);
    ps->len = min_of(ps->len, ps->cc - ps->off);
    if (ps->len > 0) {
        ps->sack_rxmit = true;
        ps->sendalot = true;
    }
}

// New data: as much as the window allows (in SACK recovery also what the congestion window
// leaves beside the retransmissions); the FIN waits while data stays behind.
void new_data_length(struct tcpcb *tp, bool in_sack_recovery, pass *ps)
{
    if (in_sack_recovery) {
        if (static_cast<long>(tp->snd_wnd) < ps->cc) {
            ps->len = static_cast<long>(tp->snd_wnd) - ps->off;
            ps->flags &= ~TH_FIN;
        } else {
            ps->len = ps->cc - ps->off;
        }
        if (ps->len > 0) {
            long cwin = max_of(static_cast<long>(tp->snd_cwnd) - static_cast<long>(tp->snd_nxt - tp->sack_newdata) -
                                   ps->sack_bytes_rxmt,
                               0l);
            if (ps->len > cwin) {
                ps->len = cwin;
                ps->flags &= ~TH_FIN;
            }
        }
    } else if (ps->win < ps->cc) {
        ps->len = ps->win - ps->off;
        ps->flags &= ~TH_FIN;
    } else {
        ps->len = ps->cc - ps->off;
    }
}

// More than a segment: a super-segment of whole segments whose IP packet still fits the
// family's length field, headers and options included; else one full segment. Another pass
// follows either way.
void cut_to_segments(const output_call &c, pass *ps)
{
    if (ps->len > ps->txsegsize) {
        if (ps->use_tso) {
            long room =
                static_cast<long>(c.wire->max_datagram) - static_cast<long>(c.nethdrs + c.z.optlen + ps->sackoptlen);
            ps->len = (min_of(ps->len, room) / ps->txsegsize) * ps->txsegsize;
            if (ps->len <= ps->txsegsize)
                ps->use_tso = false;
        } else {
            ps->len = ps->txsegsize;
        }
        ps->flags &= ~TH_FIN;
        ps->sendalot = true;
    } else {
        ps->use_tso = false;
    }
}

// Once per recovery, when the peer has SACKed everything sent but the holes, every hole has
// been resent and no new data may go, the segment that ends at the highest byte the peer has not
// SACKed goes again (RFC 6675's rescue retransmission), within what the congestion window
// leaves: a lost retransmission is then repaired on the next acknowledgement instead of by the
// retransmit timer. A tail the peer has not SACKed yet may still be on its way and is not
// rescued (the partial acknowledgement that leaves no hole resends it). Where holes are resent
// from stays as it was.
void rescue_retransmission(struct tcpcb *tp, pass *ps)
{
    if (tp->t_rescued || ps->sack_rxmit || ps->len > 0 || !SEQ_LT(tp->snd_una, tp->snd_max) ||
        SEQ_LT(tp->rcv_lastsack, tp->snd_max))
        return;
    long budget =
        static_cast<long>(tp->snd_cwnd) - static_cast<long>(tp->snd_nxt - tp->sack_newdata) - ps->sack_bytes_rxmt;
    if (budget <= 0 || min_of(tp->snd_wnd, tp->snd_cwnd) == 0)
        return;
    struct sackhole *last = TCP_TQ_LAST(&tp->snd_holes, tcp_sackhead);
    if (last == nullptr)
        return;
    tcp_seq end = last->end;
    tcp_seq floor = SEQ_GT(last->start, tp->snd_una) ? last->start : tp->snd_una;
    tcp_seq data_end = tp->snd_una + static_cast<uint32_t>(ps->cc);
    if (SEQ_GT(end, data_end))
        end = data_end;
    uint32_t seg = static_cast<uint32_t>(ps->txsegsize);
    tcp_seq start = SEQ_GT(end - seg, floor) ? end - seg : floor;
    if (!SEQ_LT(start, end))
        return;
    ps->len = static_cast<long>(end - start);
    ps->off = static_cast<long>(start - tp->snd_una);
    ps->rescue_seq = start;
    ps->rescue = ps->sack_rxmit = true;
    ps->flags &= ~TH_FIN;
}

// What the segment carries: the flags of the state, the data from the SACK scoreboard or the
// window, a forced probe byte, nothing with a closed window (the persist timer then runs).
void choose_length(struct tcpcb *tp, const output_call &c, pass *ps)
{
    if (TCP_SACK_ENABLED(tp) && SEQ_LT(tp->snd_nxt, tp->snd_max))
        tcp_sack_adjust(tp);
    ps->cc = static_cast<long>(c.so->so_snd.sb_cc);
    ps->off = static_cast<long>(tp->snd_nxt - tp->snd_una);
    ps->win = static_cast<long>(min_of(tp->snd_wnd, tp->snd_cwnd));
    ps->flags = tcp_outflags[tp->t_state];
    bool in_sack_recovery = TCP_SACK_ENABLED(tp) && tp->t_partialacks >= 0;
    if (in_sack_recovery)
        sack_retransmission(tp, ps);
    if (tp->t_force) {
        if (ps->win == 0) {
            if (ps->off < ps->cc)
                ps->flags &= ~TH_FIN;
            ps->win = 1;
        } else {
            tcp_timer_disarm(tp, TCPT_PERSIST);
            tp->t_rxtshift = 0;
        }
    }
    if (!ps->sack_rxmit)
        new_data_length(tp, in_sack_recovery, ps);
    if (ps->len < 0) {
        ps->len = 0;
        ps->flags &= ~TH_FIN;
        if (ps->win == 0) {
            tcp_timer_disarm(tp, TCPT_REXMT);
            tp->t_rxtshift = 0;
            tp->snd_nxt = tp->snd_una;
            if (!tcp_timer_isarmed(tp, TCPT_PERSIST))
                tcp_setpersist(tp);
        }
    }
    if (in_sack_recovery && !tp->t_force)
        rescue_retransmission(tp, ps);
    cut_to_segments(c, ps);
    if (ps->sack_rxmit && !ps->rescue &&
        SEQ_LT(ps->p->rxmit + static_cast<uint32_t>(ps->len), tp->snd_una + static_cast<uint32_t>(ps->cc)))
        ps->flags &= ~TH_FIN;
}

// Whether this pass sends: a full segment, the last of the data without Nagle's wait, a
// forced probe, half the peer's largest window, all the window the peer offers while nothing
// is in flight, a retransmission, a window update worth telling (the sender side of silly
// window avoidance), or a flag or urgent pointer to send.
bool worth_sending(struct tcpcb *tp, const output_call &c, pass *ps)
{
    struct socket *so = c.so;
    ps->rwin = tcp_rcv_space(so);
    if (ps->len) {
        bool idle = tp->snd_max == tp->snd_una;
        if (ps->len >= ps->txsegsize)
            return true;
        if (!(so->so_state & SS_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) && ps->len + ps->off >= ps->cc)
            return true;
        if (tp->t_force || ps->len >= static_cast<long>(tp->max_sndwnd / 2) || SEQ_LT(tp->snd_nxt, tp->snd_max) ||
            ps->sack_rxmit)
            return true;
        // Nothing in flight and the segment fills all the peer offers: a peer that shrank its
        // buffer below half its largest window offers no more than this whole buffer ever
        // again, and holding the bytes back for a larger window would leave each buffer's
        // worth to the persist timer.
        if (idle && ps->len >= static_cast<long>(tp->snd_wnd))
            return true;
    }
    if (ps->rwin > 0) {
        long maxwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
        long adv = min_of(ps->rwin, maxwin) - static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
        if (adv >= 2 * c.z.rx || 2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat))
            return true;
    }
    return (tp->t_flags & TF_ACKNOW) || (ps->flags & (TH_SYN | TH_FIN | TH_RST)) || SEQ_GT(tp->snd_up, tp->snd_una);
}

// Nothing to send: a timer must still bring the connection on (the retransmit timer for data
// in flight under SACK, else the persist timer for data the window holds back).
void keep_a_timer_running(struct tcpcb *tp, const pass &ps)
{
    bool rexmt = tcp_timer_isarmed(tp, TCPT_REXMT), persist = tcp_timer_isarmed(tp, TCPT_PERSIST);
    if (TCP_SACK_ENABLED(tp) && SEQ_GT(tp->snd_max, tp->snd_una) && !rexmt && !persist) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    } else if (ps.cc && !rexmt && !persist) {
        tp->t_rxtshift = 0;
        tcp_setpersist(tp);
    }
}

// A packet with room for the headers, the data copied behind them; null with *error set.
struct mbuf *segment_buffer(struct tcpcb *tp, struct socket *so, unsigned hdrlen, pass *ps, int *error)
{
    struct mbuf *m = tcp_segment_mbuf(MT_HEADER, hdrlen, 0);
    if (m == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    m->m_len = static_cast<int>(hdrlen);
    if (ps->len) {
        if (!copy_data(tp, so, m, hdrlen, ps->off, ps->len)) {
            m_freem(m);
            *error = ENOBUFS;
            return nullptr;
        }
        if (ps->off + ps->len == ps->cc)
            ps->flags |= TH_PUSH;
    }
    return m;
}

// The ECN marks of the segment: ECE and CWR on the first SYNs, ECT on new data, the echoes
// the connection owes. Returns the type of service to send with.
uint8_t ecn_marks(struct tcpcb *tp, const output_call &c, pass *ps)
{
    if (tp->t_state == TCPS_SYN_SENT && tcp_do_ecn && (ps->flags & TH_SYN)) {
        if (!(tp->t_flags & TF_SYN_REXMT)) {
            ps->flags |= TH_ECE | TH_CWR;
            tp->t_ecn_retries = static_cast<uint8_t>(tcp_ecn_maxretries);
        } else if (tp->t_ecn_retries > 0) {
            ps->flags |= TH_ECE | TH_CWR;
            tp->t_ecn_retries--;
        }
    }
    uint8_t tos = c.pcbops->pcb_tclass(c.pcb);
    if (TCP_ECN_ALLOWED(tp)) {
        if (ps->len > 0 && SEQ_GEQ(tp->snd_nxt, tp->snd_max) && !(tp->t_force && ps->len == 1)) {
            tos = static_cast<uint8_t>((tos & ~0x3) | 0x2);
            TCP_STATINC(TCP_STAT_ECN_ECT);
        }
        if (tp->t_flags & TF_ECN_SND_CWR) {
            ps->flags |= TH_CWR;
            tp->t_flags &= ~TF_ECN_SND_CWR;
        }
        if (tp->t_flags & TF_ECN_SND_ECE)
            ps->flags |= TH_ECE;
    }
    return tos;
}

// The window to advertise: none below a quarter of the buffer and a segment (silly window
// avoidance), at most what the scale can say, never moving the right edge back (RFC 9293
// 3.8.6.2.2).
uint16_t window_field(struct tcpcb *tp, const output_call &c, pass *ps)
{
    if (ps->rwin < static_cast<long>(c.so->so_rcv.sb_hiwat / 4) && ps->rwin < c.z.rx)
        ps->rwin = 0;
    long maxwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
    if (ps->rwin > maxwin)
        ps->rwin = maxwin;
    if (ps->rwin < static_cast<long>(tp->rcv_adv - tp->rcv_nxt))
        ps->rwin = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
    return static_cast<uint16_t>(ps->rwin >> tp->rcv_scale);
}

// The sequence numbers the segment moves on: snd_nxt and snd_max, the round trip it times, and
// the retransmit timer for what is now in flight. A forced probe into a closed window only
// widens snd_max.
void advance_sequence(struct tcpcb *tp, const pass &ps)
{
    if (tp->t_force && tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        if (SEQ_GT(tp->snd_nxt + static_cast<uint32_t>(ps.len), tp->snd_max))
            tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(ps.len);
        return;
    }
    tcp_seq startseq = tp->snd_nxt;
    if (ps.flags & (TH_SYN | TH_FIN))
        tp->snd_nxt++;
    if (!ps.sack_rxmit) {
        tp->snd_nxt += static_cast<uint32_t>(ps.len);
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
            tp->snd_max = tp->snd_nxt;
            if (tp->t_rtttime == 0) {
                tp->t_rtttime = tcp_now;
                tp->t_rtseq = startseq;
                TCP_STATINC(TCP_STAT_SEGSTIMED);
            }
        }
    }
    if (!tcp_timer_isarmed(tp, TCPT_REXMT) &&
        ((ps.sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una)) {
        if (tcp_timer_isarmed(tp, TCPT_PERSIST)) {
            tcp_timer_disarm(tp, TCPT_PERSIST);
            tp->t_rxtshift = 0;
        }
        tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    }
}

// Fills the segment's headers from the template: sequence and acknowledgement, options,
// window, urgent pointer, flags and the checksum left to the interface or to output.
void fill_headers(struct tcpcb *tp, const output_call &c, pass *ps, struct mbuf *m, const uint8_t *opt, unsigned optlen,
                  uint8_t *tos)
{
    if (tp->t_template == nullptr || tp->t_template->m_len < static_cast<int>(c.nethdrs))
        panic("tcp_output");
    uint8_t *net = mtod(m, uint8_t *);
    std::memcpy(net, mtod(tp->t_template, const uint8_t *), c.nethdrs);
    m->m_pkthdr.rcvif = nullptr;
    uint8_t *th = net + c.wire->hdrlen;
    *tos = ecn_marks(tp, c, ps);

    tcp_seq seq;
    if (ps->rescue) {
        seq = ps->rescue_seq;
    } else if (ps->sack_rxmit) {
        seq = ps->p->rxmit;
        ps->p->rxmit += static_cast<uint32_t>(ps->len);
        ps->rxmit_moved = true;
    } else if (ps->len || (ps->flags & (TH_SYN | TH_FIN)) || tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        seq = tp->snd_nxt;
    } else {
        seq = tp->snd_max;
    }
    tcph_set_seq(th, seq);
    tcph_set_ack(th, tp->rcv_nxt);
    std::memcpy(th + TCP_HDR_LEN, opt, optlen);
    tcph_set_hlen(th, TCP_HDR_LEN + optlen);
    tcph_set_win(th, window_field(tp, c, ps));
    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
        uint32_t urp = tp->snd_up - tp->snd_nxt;
        tcph_set_urp(th, static_cast<uint16_t>(urp > 65535 ? 65535 : urp));
        ps->flags |= TH_URG;
    } else {
        tp->snd_up = tp->snd_una;
    }
    tcph_set_flags(th, ps->flags);

    m->m_pkthdr.len = static_cast<int>(c.nethdrs + optlen + static_cast<unsigned>(ps->len));
    m->m_pkthdr.csum_data = kTcpSumOffset;
    if (ps->use_tso) {
        m->m_pkthdr.csum_flags = c.wire->csum_tso;
        m->m_pkthdr.segsz = static_cast<uint32_t>(ps->txsegsize);
    } else {
        m->m_pkthdr.csum_flags = c.wire->csum_tcp;
        tcph_set_sum_raw(th, cksum_add_net(tcph_sum_raw(th), static_cast<uint16_t>(optlen + ps->len)));
    }
}

// The segment of this pass, options and data included, with the send state moved past it;
// null with *error set.
struct mbuf *build_segment(struct tcpcb *tp, const output_call &c, pass *ps, uint8_t *tos, int *error)
{
    if (ps->flags & TH_SYN) {
        tp->snd_nxt = tp->iss;
        tp->t_ourmss =
            static_cast<uint16_t>(tcp_mss_to_advertise(c.rt != nullptr ? c.rt->rt_ifp : nullptr, tp->t_family));
    }
    uint8_t opt[TCP_MAXOLEN];
    unsigned optlen = build_options(tp, ps->flags, ps->sack_blocks, opt);
    tp->t_flags &= ~TF_REASSEMBLING;
    unsigned hdrlen = c.nethdrs + optlen;
    count_segment(tp, ps->len, ps->flags,
                  ps->rescue ? sack_kind::rescue : (ps->sack_rxmit ? sack_kind::hole : sack_kind::none));
    struct mbuf *m = segment_buffer(tp, c.so, hdrlen, ps, error);
    if (m == nullptr)
        return nullptr;
    fill_headers(tp, c, ps, m, opt, optlen, tos);
    advance_sequence(tp, *ps);
    return m;
}

int send_segment(struct tcpcb *tp, const output_call &c, struct mbuf *m, uint8_t tos)
{
    int pktlen = m->m_pkthdr.len;
    struct inet_send how = {};
    how.pcb = c.pcb;
    how.ro = c.pcbops->pcb_route_cache(c.pcb);
    how.opts = c.pcbops->pcb_options(c.pcb);
    how.so = c.so;
    how.hops = c.pcbops->pcb_hops(c.pcb);
    how.tclass = tos;
    how.flags = (tp->t_mtudisc ? INET_SEND_MTUDISC : 0) | ((c.so->so_options & SO_DONTROUTE) ? INET_SEND_DONTROUTE : 0);
    int error = c.wire->output(m, &how);
    if (error == 0 && static_cast<uint32_t>(pktlen) > tp->t_pmtud_mtu_sent)
        tp->t_pmtud_mtu_sent = static_cast<uint32_t>(pktlen);
    return error;
}

// The segment did not go out. Lack of buffers is no error to the caller: the connection
// backs off to one segment, and a timer brings the data back when nothing else will; a
// connection that had its SYN answered keeps an unreachable network as a soft error.
int output_failed(struct tcpcb *tp, const output_call &c, const pass &ps, int error)
{
    if (error == ENOBUFS) {
        TCP_STATINC(TCP_STAT_SELFQUENCH);
        tcp_quench_tcb(tp);
        if (!tcp_timer_isarmed(tp, TCPT_REXMT) && !tcp_timer_isarmed(tp, TCPT_PERSIST) &&
            (tp->snd_max != tp->snd_una || c.so->so_snd.sb_cc))
            tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
        error = 0;
    } else if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->t_state)) {
        tp->t_softerror = static_cast<short>(error);
        error = 0;
    }
    if (ps.rxmit_moved)
        ps.p->rxmit -= static_cast<uint32_t>(ps.len);
    if (tp->t_flags & TF_DELACK)
        callout_reset(&tp->t_delack_ch, tcp_delack_ticks, tcp_delack, tp);
    return error;
}

// The segment went out: the window it advertised, the acknowledgement it carried.
void segment_sent(struct tcpcb *tp, const pass &ps)
{
    TCP_STATINC(TCP_STAT_SNDTOTAL);
    if (tp->t_flags & TF_DELACK)
        TCP_STATINC(TCP_STAT_DELACK);
    if (ps.rwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<uint32_t>(ps.rwin), tp->rcv_adv))
        tp->rcv_adv = tp->rcv_nxt + static_cast<uint32_t>(ps.rwin);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags &= ~TF_ACKNOW;
    if (tp->t_flags & TF_DELACK) {
        tp->t_flags &= ~TF_DELACK;
        callout_stop(&tp->t_delack_ch);
    }
}

}  // namespace

extern "C" {

void tcp_setpersist(struct tcpcb *tp)
{
    if (tcp_timer_isarmed(tp, TCPT_REXMT))
        panic("tcp_output REXMT");
    int t = ((tp->t_srtt / 4) + tp->t_rttvar) / 8;
    if (t < static_cast<int>(tp->t_rttmin))
        t = static_cast<int>(tp->t_rttmin);
    uint32_t timeout;
    TCPT_RANGESET(timeout, static_cast<long>(t) * tcp_backoff[tp->t_rxtshift], TCPTV_PERSMIN, TCPTV_PERSMAX);
    tcp_timer_arm(tp, TCPT_PERSIST, timeout);
    if (tp->t_rxtshift < TCP_MAXRXTSHIFT)
        tp->t_rxtshift++;
}

int tcp_output(struct tcpcb *tp)
{
    output_call c;
    if (int error = start_call(tp, &c))
        return error;
    restart_window(tp, c.z);
    for (;;) {
        pass ps;
        tp->t_flags |= TF_REASSEMBLING;
        plan_sack_option(tp, c.z, &ps);
        choose_length(tp, c, &ps);
        if (!worth_sending(tp, c, &ps)) {
            keep_a_timer_running(tp, ps);
            tp->t_flags &= ~TF_REASSEMBLING;
            return 0;
        }
        int error = 0;
        uint8_t tos = 0;
        struct mbuf *m = build_segment(tp, c, &ps, &tos, &error);
        if (m != nullptr)
            error = send_segment(tp, c, m, tos);
        if (error != 0)
            return output_failed(tp, c, ps, error);
        segment_sent(tp, ps);
        if (ps.rescue)
            tp->t_rescued = 1;
        if (!ps.sendalot)
            return 0;
    }
}

}  // extern "C"

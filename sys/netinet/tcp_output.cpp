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
#include "sys/standin/ipsec.h"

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

// Per call (steps 1 to 7). False with *error when the headers leave no room.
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
    if (zyxvyo_ipsec_enabled)
        z->optlen += static_cast<unsigned>(tcp_ipsec_hdrsiz(tp));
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
    z->tso_possible = !zyxvyo_ipsec_enabled && rt != nullptr && rt->rt_ifp != nullptr &&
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

void count_segment(struct tcpcb *tp, long len, uint8_t flags, bool rexmit)
{
    if (len) {
        if (tp->t_force && len == 1) {
            TCP_STATINC(TCP_STAT_SNDPROBE);
        } else if (rexmit || SEQ_LT(tp->snd_nxt, tp->snd_max)) {
            TCP_STATINC(TCP_STAT_SNDREXMITPACK);
            TCP_STATADD(TCP_STAT_SNDREXMITBYTE, len);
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
    const struct inet_family_ops *wire = tcp_wireops(tp);
    if (wire == nullptr)
        return EAFNOSUPPORT;
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    if (pcb == nullptr)
        return EINVAL;
    const struct inet_family_ops *pcbops = inet_family_of(pcb);
    struct socket *so = pcb->inph_socket;
    struct rtentry *rt = pcbops->pcb_rtentry(pcb);
    const unsigned nethdrs = tcp_net_hdrs(tp);
    sizes z;
    int error = 0;
    if (!segment_sizes(tp, so, rt, &z, &error))
        return error;
    restart_window(tp, z);

    for (;;) {
        bool sendalot = false;
        tp->t_flags |= TF_REASSEMBLING;
        bool use_tso = z.tso_possible && !(tp->t_flags & (TF_ECN_SND_CWR | TF_ECN_SND_ECE));
        long txsegsize = z.tx;
        int sack_blocks = tcp_sack_numblks(tp);
        unsigned sackoptlen = 0;
        if (sack_blocks > 0) {
            sackoptlen = 8u * static_cast<unsigned>(sack_blocks) + 4u;
            if (static_cast<long>(sackoptlen) >= txsegsize) {
                sack_blocks = 0;
                sackoptlen = 0;
            } else {
                txsegsize -= sackoptlen;
                if (tp->rcv_sack_flags & TCPSACK_HAVED)
                    use_tso = false;
            }
        }
        if (TCP_SACK_ENABLED(tp) && SEQ_LT(tp->snd_nxt, tp->snd_max))
            tcp_sack_adjust(tp);

        long cc = static_cast<long>(so->so_snd.sb_cc);
        long off = static_cast<long>(tp->snd_nxt - tp->snd_una);
        long win = static_cast<long>(min_of(tp->snd_wnd, tp->snd_cwnd));
        uint8_t flags = tcp_outflags[tp->t_state];
        long len = 0;
        bool sack_rxmit = false;
        int sack_bytes_rxmt = 0;
        struct sackhole *p = nullptr;
        bool in_sack_recovery = TCP_SACK_ENABLED(tp) && tp->t_partialacks >= 0;

        if (in_sack_recovery) {
            p = tcp_sack_output(tp, &sack_bytes_rxmt);
            if (p != nullptr) {
                long cwin = max_of(win - sack_bytes_rxmt, 0l);
                if (SEQ_GT(p->end, tp->snd_recover)) {
                    if (SEQ_GEQ(p->rxmit, tp->snd_recover))
                        p = nullptr;
                    else
                        len = min_of(cwin, static_cast<long>(tp->snd_recover - p->rxmit));
                } else {
                    len = min_of(cwin, static_cast<long>(p->end - p->rxmit));
                }
                if (p != nullptr) {
                    off = static_cast<long>(p->rxmit - tp->snd_una);
                    len = min_of(len, cc - off);
                    if (len > 0) {
                        sack_rxmit = true;
                        sendalot = true;
                    }
                }
            }
        }
        if (tp->t_force) {
            if (win == 0) {
                if (off < cc)
                    flags &= ~TH_FIN;
                win = 1;
            } else {
                tcp_timer_disarm(tp, TCPT_PERSIST);
                tp->t_rxtshift = 0;
            }
        }
        if (!sack_rxmit) {
            if (in_sack_recovery) {
                if (static_cast<long>(tp->snd_wnd) < cc) {
                    len = static_cast<long>(tp->snd_wnd) - off;
                    flags &= ~TH_FIN;
                } else {
                    len = cc - off;
                }
                if (len > 0) {
                    long cwin = max_of(static_cast<long>(tp->snd_cwnd) - static_cast<long>(tp->snd_nxt - tp->sack_newdata) -
                                           sack_bytes_rxmt,
                                       0l);
                    if (len > cwin) {
                        len = cwin;
                        flags &= ~TH_FIN;
                    }
                }
            } else if (win < cc) {
                len = win - off;
                flags &= ~TH_FIN;
            } else {
                len = cc - off;
            }
        }
        if (len < 0) {
            len = 0;
            flags &= ~TH_FIN;
            if (win == 0) {
                tcp_timer_disarm(tp, TCPT_REXMT);
                tp->t_rxtshift = 0;
                tp->snd_nxt = tp->snd_una;
                if (!tcp_timer_isarmed(tp, TCPT_PERSIST))
                    tcp_setpersist(tp);
            }
        }
        if (len > txsegsize) {
            if (use_tso) {
                // A super-segment of whole segments whose IP packet still fits the 16-bit
                // total length, headers and options included.
                long room = static_cast<long>(wire->max_datagram) - static_cast<long>(nethdrs + z.optlen + sackoptlen);
                len = (min_of(len, room) / txsegsize) * txsegsize;
                if (len <= txsegsize)
                    use_tso = false;
            } else {
                len = txsegsize;
            }
            flags &= ~TH_FIN;
            sendalot = true;
        } else {
            use_tso = false;
        }
        if (sack_rxmit && SEQ_LT(p->rxmit + static_cast<uint32_t>(len), tp->snd_una + static_cast<uint32_t>(cc)))
            flags &= ~TH_FIN;

        long rwin = tcp_rcv_space(so);
        bool idle = tp->snd_max == tp->snd_una;
        bool send = false;
        if (len) {
            if (len >= txsegsize)
                send = true;
            else if (!(so->so_state & SS_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) && len + off >= cc)
                send = true;
            else if (tp->t_force)
                send = true;
            else if (len >= static_cast<long>(tp->max_sndwnd / 2))
                send = true;
            else if (SEQ_LT(tp->snd_nxt, tp->snd_max))
                send = true;
            else if (sack_rxmit)
                send = true;
        }
        if (!send && rwin > 0) {
            long maxwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
            long adv = min_of(rwin, maxwin) - static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
            if (adv >= 2 * z.rx || 2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat))
                send = true;
        }
        if (!send && ((tp->t_flags & TF_ACKNOW) || (flags & (TH_SYN | TH_FIN | TH_RST)) || SEQ_GT(tp->snd_up, tp->snd_una)))
            send = true;
        if (!send) {
            bool rexmt = tcp_timer_isarmed(tp, TCPT_REXMT), persist = tcp_timer_isarmed(tp, TCPT_PERSIST);
            if (TCP_SACK_ENABLED(tp) && SEQ_GT(tp->snd_max, tp->snd_una) && !rexmt && !persist) {
                tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
            } else if (cc && !rexmt && !persist) {
                tp->t_rxtshift = 0;
                tcp_setpersist(tp);
            }
            tp->t_flags &= ~TF_REASSEMBLING;
            return 0;
        }

        // Build the segment.
        if (flags & TH_SYN) {
            tp->snd_nxt = tp->iss;
            tp->t_ourmss =
                static_cast<uint16_t>(tcp_mss_to_advertise(rt != nullptr ? rt->rt_ifp : nullptr, tp->t_family));
        }
        uint8_t opt[TCP_MAXOLEN];
        unsigned optlen = build_options(tp, flags, sack_blocks, opt);
        tp->t_flags &= ~TF_REASSEMBLING;
        unsigned hdrlen = nethdrs + optlen;
        count_segment(tp, len, flags, sack_rxmit);

        uint8_t tos = 0;
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m != nullptr && max_linkhdr + static_cast<int>(hdrlen) > MHLEN) {
            m_clget(m, M_DONTWAIT);
            if (!(m->m_flags & M_EXT)) {
                m_freem(m);
                m = nullptr;
            }
        }
        if (m == nullptr) {
            error = ENOBUFS;
            goto out;
        }
        m->m_data += max_linkhdr;
        m->m_len = static_cast<int>(hdrlen);
        if (len) {
            if (!copy_data(tp, so, m, hdrlen, off, len)) {
                m_freem(m);
                error = ENOBUFS;
                goto out;
            }
            if (off + len == cc)
                flags |= TH_PUSH;
        }
        if (tp->t_template == nullptr || tp->t_template->m_len < static_cast<int>(nethdrs))
            panic("tcp_output");
        {
            uint8_t *ip = mtod(m, uint8_t *);
            std::memcpy(ip, mtod(tp->t_template, const uint8_t *), nethdrs);
            m->m_pkthdr.rcvif = nullptr;
            uint8_t *th = ip + wire->hdrlen;

            if (tp->t_state == TCPS_SYN_SENT && tcp_do_ecn && (flags & TH_SYN)) {
                if (!(tp->t_flags & TF_SYN_REXMT)) {
                    flags |= TH_ECE | TH_CWR;
                    tp->t_ecn_retries = static_cast<uint8_t>(tcp_ecn_maxretries);
                } else if (tp->t_ecn_retries > 0) {
                    flags |= TH_ECE | TH_CWR;
                    tp->t_ecn_retries--;
                }
            }
            tos = pcbops->pcb_tclass(pcb);
            if (TCP_ECN_ALLOWED(tp)) {
                if (len > 0 && SEQ_GEQ(tp->snd_nxt, tp->snd_max) && !(tp->t_force && len == 1)) {
                    tos = static_cast<uint8_t>((tos & ~0x3) | 0x2);
                    TCP_STATINC(TCP_STAT_ECN_ECT);
                }
                if (tp->t_flags & TF_ECN_SND_CWR) {
                    flags |= TH_CWR;
                    tp->t_flags &= ~TF_ECN_SND_CWR;
                }
                if (tp->t_flags & TF_ECN_SND_ECE)
                    flags |= TH_ECE;
            }

            tcp_seq seq;
            if (sack_rxmit) {
                seq = p->rxmit;
                p->rxmit += static_cast<uint32_t>(len);
            } else if (len || (flags & (TH_SYN | TH_FIN)) || tcp_timer_isarmed(tp, TCPT_PERSIST)) {
                seq = tp->snd_nxt;
            } else {
                seq = tp->snd_max;
            }
            tcph_set_seq(th, seq);
            tcph_set_ack(th, tp->rcv_nxt);
            std::memcpy(th + TCP_HDR_LEN, opt, optlen);
            tcph_set_hlen(th, TCP_HDR_LEN + optlen);

            if (rwin < static_cast<long>(so->so_rcv.sb_hiwat / 4) && rwin < z.rx)
                rwin = 0;
            long maxwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_scale;
            if (rwin > maxwin)
                rwin = maxwin;
            // The window never moves its right edge back (RFC 9293 3.8.6.2.2).
            if (rwin < static_cast<long>(tp->rcv_adv - tp->rcv_nxt))
                rwin = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
            tcph_set_win(th, static_cast<uint16_t>(rwin >> tp->rcv_scale));
            if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
                uint32_t urp = tp->snd_up - tp->snd_nxt;
                tcph_set_urp(th, static_cast<uint16_t>(urp > 65535 ? 65535 : urp));
                flags |= TH_URG;
            } else {
                tp->snd_up = tp->snd_una;
            }
            tcph_set_flags(th, flags);

            m->m_pkthdr.len = static_cast<int>(hdrlen + static_cast<unsigned>(len));
            m->m_pkthdr.csum_data = kTcpSumOffset;
            if (use_tso) {
                m->m_pkthdr.csum_flags = wire->csum_tso;
                m->m_pkthdr.segsz = static_cast<uint32_t>(txsegsize);
            } else {
                m->m_pkthdr.csum_flags = wire->csum_tcp;
                tcph_set_sum_raw(th, cksum_add_net(tcph_sum_raw(th), static_cast<uint16_t>(optlen + len)));
            }

            if (!(tp->t_force && tcp_timer_isarmed(tp, TCPT_PERSIST))) {
                tcp_seq startseq = tp->snd_nxt;
                if (flags & (TH_SYN | TH_FIN))
                    tp->snd_nxt++;
                if (!sack_rxmit) {
                    tp->snd_nxt += static_cast<uint32_t>(len);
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
                    ((sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una)) {
                    if (tcp_timer_isarmed(tp, TCPT_PERSIST)) {
                        tcp_timer_disarm(tp, TCPT_PERSIST);
                        tp->t_rxtshift = 0;
                    }
                    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                }
            } else if (SEQ_GT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_max)) {
                tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(len);
            }
        }
        {
            int pktlen = m->m_pkthdr.len;
            struct inet_send how = {};
            how.pcb = pcb;
            how.ro = pcbops->pcb_route_cache(pcb);
            how.opts = pcbops->pcb_options(pcb);
            how.so = so;
            how.hops = pcbops->pcb_hops(pcb);
            how.tclass = tos;
            how.flags =
                (tp->t_mtudisc ? INET_SEND_MTUDISC : 0) | ((so->so_options & SO_DONTROUTE) ? INET_SEND_DONTROUTE : 0);
            error = wire->output(m, &how);
            if (error == 0) {
                if (static_cast<uint32_t>(pktlen) > tp->t_pmtud_mtu_sent)
                    tp->t_pmtud_mtu_sent = static_cast<uint32_t>(pktlen);
            }
        }
    out:
        if (error != 0) {
            if (error == ENOBUFS) {
                TCP_STATINC(TCP_STAT_SELFQUENCH);
                tcp_quench_tcb(tp);
                // Nothing went out; a timer must bring the data back when nothing else will.
                if (!tcp_timer_isarmed(tp, TCPT_REXMT) && !tcp_timer_isarmed(tp, TCPT_PERSIST) &&
                    (tp->snd_max != tp->snd_una || so->so_snd.sb_cc))
                    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                error = 0;
            } else if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->t_state)) {
                tp->t_softerror = static_cast<short>(error);
                error = 0;
            }
            if (sack_rxmit)
                p->rxmit -= static_cast<uint32_t>(len);
            if (tp->t_flags & TF_DELACK)
                callout_reset(&tp->t_delack_ch, tcp_delack_ticks, tcp_delack, tp);
            return error;
        }
        TCP_STATINC(TCP_STAT_SNDTOTAL);
        if (tp->t_flags & TF_DELACK)
            TCP_STATINC(TCP_STAT_DELACK);
        if (rwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<uint32_t>(rwin), tp->rcv_adv))
            tp->rcv_adv = tp->rcv_nxt + static_cast<uint32_t>(rwin);
        tp->last_ack_sent = tp->rcv_nxt;
        tp->t_flags &= ~TF_ACKNOW;
        if (tp->t_flags & TF_DELACK) {
            tp->t_flags &= ~TF_DELACK;
            callout_stop(&tp->t_delack_ch);
        }
        if (!sendalot)
            return 0;
    }
}

}  // extern "C"

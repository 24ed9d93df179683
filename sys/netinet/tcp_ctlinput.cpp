// TCP's answers to ICMP errors and to path-MTU news: soft and hard errors, redirects, and the
// fragmentation-needed reports, which are checked against what the connection has in flight
// (RFC 5927) and held back for the retransmit timer when they would shrink the segment below
// what the peer has already acknowledged.
#include <cerrno>
#include <cstring>

#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/icmp_wire.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netipsec/ipsec.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"

namespace {

// Only the common head of the block is read: the notify functions serve IPv6 blocks too.
struct tcpcb *tcb_of(struct inpcb *inp) { return static_cast<struct tcpcb *>(inp->inp_ppcb); }

// A fragmentation-needed report: act at once, or hold it for the retransmit timer.
void message_size(const struct sockaddr_in *sin, const uint8_t *ip)
{
    const uint8_t *th = ip + iph_hlen(ip);
    struct in_addr src = {iph_src(ip)};
    struct inpcb *inp = in_pcblookup_connect(&tcbtable, sin->sin_addr, tcph_dport_raw(th), src, tcph_sport_raw(th));
    if (inp == nullptr || tcb_of(inp) == nullptr)
        return;
    struct tcpcb *tp = tcb_of(inp);
    tcp_seq seq = tcph_seq(th);
    if (SEQ_LT(seq, tp->snd_una) || SEQ_GT(seq, tp->snd_max))
        return;
    const uint8_t *icp = ip - ICMPH_DATA;
    uint32_t mtu = icmph_nextmtu(icp);
    if (mtu >= tp->t_pmtud_mtu_sent)
        return;
    if (mtu >= tcp_hdrsz(tp) + tp->t_pmtud_mss_acked) {
        tp->t_flags &= ~TF_PMTUD_PEND;
        icmp_mtudisc(icp, sin->sin_addr);
        return;
    }
    // Below what the peer has already taken: possibly forged. Keep the earliest such report
    // for the retransmit timer, which acts on it only if the segment it quotes is lost.
    if ((tp->t_flags & TF_PMTUD_PEND) && SEQ_LT(tp->t_pmtud_th_seq, seq))
        return;
    tp->t_flags |= TF_PMTUD_PEND;
    tp->t_pmtud_th_seq = seq;
    tp->t_pmtud_nextmtu = mtu;
    tp->t_pmtud_ip_len = iph_len(ip);
    tp->t_pmtud_ip_hl = static_cast<uint16_t>(iph_hlen(ip) / 4);
}

// A report of trouble on the way to a connection's peer.
void notify_tcb(struct tcpcb *tp, struct socket *so, int error)
{
    if (tp == nullptr || so == nullptr)
        return;
    // A working connection rides out unreachable reports (RFC 1122 4.2.3.9); one that is still
    // being set up takes it as its error once it has retried a while.
    if (tp->t_state == TCPS_ESTABLISHED && (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN))
        return;
    if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror)
        so->so_error = static_cast<uint16_t>(error);
    else
        tp->t_softerror = static_cast<short>(error);
    wakeup(&so->so_timeo);
    sorwakeup(so);
    sowwakeup(so);
}

// The same for an IPv6 block (in6_pcbnotify's callers hand it one).
void tcp6_notify(struct in6pcb *in6p, int error)
{
    notify_tcb(static_cast<struct tcpcb *>(in6p->in6p_ppcb), in6p->in6p_socket, error);
}

}  // namespace

extern "C" {

void *tcp_ctlinput(int cmd, const struct sockaddr *sa, void *param)
{
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
        return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS || cmd == PRC_QUENCH)
        return nullptr;
    const struct sockaddr_in *sin = csatosin(sa);
    auto *ip = static_cast<const uint8_t *>(param);
    if (PRC_IS_REDIRECT(cmd)) {
        in_pcbnotifyall(&tcbtable, sin->sin_addr, 0, in_rtchange);
        return nullptr;
    }
    if (cmd == PRC_MSGSIZE && ip != nullptr) {
        message_size(sin, ip);
        return nullptr;
    }
    int error = inetctlerrmap[cmd];
    if (cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&tcbtable, sin->sin_addr, error, tcp_notify);
        return nullptr;
    }
    if (error == 0)
        return nullptr;
    if (ip != nullptr) {
        const uint8_t *th = ip + iph_hlen(ip);
        struct in_addr src = {iph_src(ip)};
        uint16_t sport = tcph_sport_raw(th), dport = tcph_dport_raw(th);
        int n = in_pcbnotify(&tcbtable, sin->sin_addr, dport, src, sport, error, tcp_notify);
        if (n == 0 && syn_cache_count > 0 &&
            (error == ENETUNREACH || error == EHOSTDOWN || error == EHOSTUNREACH)) {
            // The quoted segment is ours: its destination is the peer the entry is keyed by
            // as source, its source our local end.
            struct sockaddr_in peer, local;
            sockaddr_in_init(&peer, sin->sin_addr.s_addr, dport);
            sockaddr_in_init(&local, src.s_addr, sport);
            syn_cache_unreach(sintosa(&peer), sintosa(&local), th);
        }
        return nullptr;
    }
    in_pcbnotifyall(&tcbtable, sin->sin_addr, error, tcp_notify);
    return nullptr;
}

void *tcp6_ctlinput(int cmd, const struct sockaddr *sa, void *param)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6))
        return nullptr;
    if (cmd < 0 || cmd >= PRC6_NCMDS)
        return nullptr;
    in6_pcb_notify_fn notify = tcp6_notify;
    auto *ip6cp = static_cast<struct ip6ctlparam *>(param);
    if (PRC_IS_REDIRECT(cmd)) {
        notify = in6_rtchange;
        ip6cp = nullptr;
    } else if (cmd == PRC_HOSTDEAD) {
        ip6cp = nullptr;
    } else if (cmd != PRC_MSGSIZE && inet6ctlerrmap[cmd] == 0) {
        return nullptr;
    }
    static const struct sockaddr_in6 zero = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
    const struct sockaddr *src = ip6cp != nullptr && ip6cp->ip6c_src != nullptr
                                     ? ip6cp->ip6c_src
                                     : reinterpret_cast<const struct sockaddr *>(&zero);
    uint8_t th[TCP_HDR_LEN];
    bool quoted = ip6cp != nullptr && ip6cp->ip6c_ip6 != nullptr && ip6cp->ip6c_m != nullptr &&
                  ip6cp->ip6c_off >= 0 && ip6cp->ip6c_m->m_pkthdr.len >= ip6cp->ip6c_off + TCP_HDR_LEN;
    if (quoted)
        m_copydata(ip6cp->ip6c_m, ip6cp->ip6c_off, TCP_HDR_LEN, th);
    const struct in6_addr *dst6 = &csatosin6(sa)->sin6_addr;
    if (cmd == PRC_MSGSIZE) {
        // The path-MTU table does the work, and calls TCP back for the connections to the
        // destination; a report about one of ours is believed more readily.
        int valid = quoted && in6_pcblookup_connect(&tcbtable, dst6, tcph_dport_raw(th), &csatosin6(src)->sin6_addr,
                                                    tcph_sport_raw(th)) != nullptr;
        if (ip6cp != nullptr)
            icmp6_mtudisc_update(ip6cp, valid);
        return nullptr;
    }
    if (!quoted) {
        in6_pcbnotify(&tcbtable, sa, 0, src, 0, cmd, nullptr, notify);
        return nullptr;
    }
    uint16_t sport = tcph_sport_raw(th), dport = tcph_dport_raw(th);
    int n = in6_pcbnotify(&tcbtable, sa, dport, src, sport, cmd, nullptr, notify);
    int error = inet6ctlerrmap[cmd];
    if (n == 0 && syn_cache_count > 0 && (error == ENETUNREACH || error == EHOSTDOWN || error == EHOSTUNREACH)) {
        struct sockaddr_in6 peer = *csatosin6(sa), local = *csatosin6(src);
        peer.sin6_port = dport;
        local.sin6_port = sport;
        syn_cache_unreach(reinterpret_cast<const struct sockaddr *>(&peer),
                          reinterpret_cast<const struct sockaddr *>(&local), th);
    }
    return nullptr;
}

void tcp6_mtudisc_callback(struct in6_addr *faddr)
{
    struct inpcb_hdr *end = inpcbtable_end(&tcbtable);
    for (struct inpcb_hdr *h = inpcbtable_first(&tcbtable), *next; h != end; h = next) {
        next = h->inph_queue.cqe_next;
        if (h->inph_af == AF_INET6 && in6_are_addr_equal(&reinterpret_cast<struct in6pcb *>(h)->in6p_faddr, faddr))
            tcp_mtudisc(reinterpret_cast<struct inpcb *>(h), EMSGSIZE);
    }
}

void tcp_notify(struct inpcb *inp, int error) { notify_tcb(tcb_of(inp), inp->inp_socket, error); }


void tcp_quench_tcb(struct tcpcb *tp)
{
    tp->snd_cwnd = tp->t_segsz;
    tp->t_bytes_acked = 0;
}

void tcp_quench(struct inpcb *inp, int)
{
    if (struct tcpcb *tp = tcb_of(inp))
        tcp_quench_tcb(tp);
}

void tcp_mtudisc(struct inpcb *inp, int error)
{
    struct tcpcb *tp = tcb_of(inp);
    if (tp == nullptr)
        return;
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    const struct inet_family_ops *pcbops = inet_family_of(pcb);
    struct rtentry *rt = pcbops->pcb_rtentry(pcb);
    if (rt != nullptr) {
        if (!(rt->rt_flags & RTF_HOST)) {
            pcbops->pcb_rtchange(pcb, error);
            rt = pcbops->pcb_rtentry(pcb);
            if (rt == nullptr)
                return;
        }
        uint32_t mtu = rt->rt_rmx.rmx_mtu;
        if (mtu != 0) {
            if (tcp_init_win)
                tp->snd_cwnd = static_cast<uint32_t>(tcp_init_win) * mtu;
            else {
                uint32_t two = 2 * mtu > 4380 ? 2 * mtu : 4380;
                tp->snd_cwnd = 4 * mtu < two ? 4 * mtu : two;
            }
        }
    }
    // Resend from the first unacknowledged byte with the new segment size.
    tp->snd_nxt = tp->sack_newdata = tp->snd_una;
    (void)tcp_output(tp);
}

void tcp_mtudisc_callback(struct in_addr faddr)
{
    in_pcbnotifyall(&tcbtable, faddr, EMSGSIZE, tcp_mtudisc);
    // IPv6 sockets whose connections speak IPv4 to the destination.
    struct in6_addr mapped = {};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    std::memcpy(mapped.s6_addr + 12, &faddr.s_addr, 4);
    tcp6_mtudisc_callback(&mapped);
}

void tcp_apply_deferred_mtu(struct tcpcb *tp)
{
    struct inpcb *inp = tp->t_inpcb;
    // The report as it came: an ICMP header with the next-hop MTU, then the quoted IP header.
    uint8_t icmp[ICMPH_DATA + IP_HDR_LEN] = {};
    icmph_set_type(icmp, ICMP_UNREACH);
    icmph_set_code(icmp, ICMP_UNREACH_NEEDFRAG);
    icmph_set_nextmtu(icmp, static_cast<uint16_t>(tp->t_pmtud_nextmtu));
    uint8_t *ip = icmp + ICMPH_DATA;
    iph_set_vhl(ip, (tp->t_pmtud_ip_hl & 0x0fu) * 4u);
    iph_set_len(ip, tp->t_pmtud_ip_len);
    iph_set_p(ip, IPPROTO_TCP);
    iph_set_src(ip, inp->inp_laddr.s_addr);
    iph_set_dst(ip, inp->inp_faddr.s_addr);
    struct in_addr faddr = inp->inp_faddr;
    icmpsrc.sin_addr = faddr;
    icmp_mtudisc(icmp, faddr);
    in_pcbnotifyall(&tcbtable, faddr, EMSGSIZE, tcp_mtudisc);
}

void tcp_route_losing(struct tcpcb *tp)
{
    if (struct inpcb_hdr *pcb = tcp_pcb(tp))
        inet_family_of(pcb)->pcb_losing(pcb);
}

int tcp_ipsec_hdrsiz(struct tcpcb *tp)
{
    // A connection whose cached outbound policy needs no IPsec pays no lookup.
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    if (pcb == nullptr || ipsec_pcb_skip_ipsec(pcb->inph_sp))
        return 0;
    struct mbuf *m = tp->t_template;
    if (tp->t_in6pcb != nullptr && m != nullptr && m->m_len >= IP_HDR_LEN && iph_version(mtod(m, uint8_t *)) == 4) {
        // An IPv6 socket talking to an IPv4-mapped peer: its packets are IPv4 ones.
        m->m_pkthdr.len = m->m_len;
        return static_cast<int>(ipsec4_hdrsiz(m, IPSEC_DIR_OUTBOUND, nullptr));
    }
    return tp->t_in6pcb != nullptr ? ipsec6_hdrsiz_tcp(tp) : ipsec4_hdrsiz_tcp(tp);
}

int tcp_ipsec_skipped(struct tcpcb *tp)
{
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    return pcb != nullptr && ipsec_pcb_skip_ipsec(pcb->inph_sp);
}

int ipsec4_hdrsiz_tcp(struct tcpcb *tp)
{
    struct mbuf *m = tp->t_template;
    if (m == nullptr || tp->t_inpcb == nullptr || m->m_len < IP_HDR_LEN || iph_version(mtod(m, uint8_t *)) != 4)
        return 0;
    m->m_pkthdr.len = m->m_len;
    return static_cast<int>(ipsec4_hdrsiz(m, IPSEC_DIR_OUTBOUND, tp->t_inpcb));
}

int ipsec6_hdrsiz_tcp(struct tcpcb *tp)
{
    struct mbuf *m = tp->t_template;
    if (m == nullptr || tp->t_in6pcb == nullptr || m->m_len < IP6_HDR_LEN || ip6h_version(mtod(m, uint8_t *)) != 6)
        return 0;
    m->m_pkthdr.len = m->m_len;
    return static_cast<int>(ipsec6_hdrsiz(m, IPSEC_DIR_OUTBOUND, tp->t_in6pcb));
}

}  // extern "C"

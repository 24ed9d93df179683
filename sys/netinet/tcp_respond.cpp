// The header template of a connection and the stand-alone segment sender: resets, keepalive
// probes and the acknowledgements that answer segments outside a connection's window.
#include <cerrno>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"

namespace {

// The one's-complement sum (not complemented, as it stands in memory) of the IPv4 pseudo-header
// of a TCP segment of `len` bytes.
uint16_t pseudo_sum(uint32_t src_raw, uint32_t dst_raw, uint16_t len)
{
    uint8_t ph[12];
    std::memcpy(ph, &src_raw, 4);
    std::memcpy(ph + 4, &dst_raw, 4);
    ph[8] = 0;
    ph[9] = IPPROTO_TCP;
    put_be16(ph, 10, len);
    return in_cksum_buf_sum(ph, sizeof ph);
}

// The headers of a received IPv4 packet made into an answer: in place when the first mbuf holds
// them and nothing shares its storage, else copied into a new header mbuf. Frees the rest.
struct mbuf *answer_headers(struct mbuf *m, unsigned iphlen, unsigned thlen)
{
    unsigned hdrs = iphlen + thlen;
    if (!(m->m_flags & M_EXT) && static_cast<unsigned>(m->m_len) >= hdrs) {
        m_freem(m->m_next);
        m->m_next = nullptr;
        m->m_len = static_cast<int>(hdrs);
        return m;
    }
    struct mbuf *n = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (n != nullptr && max_linkhdr + static_cast<int>(hdrs) > MHLEN) {
        m_clget(n, M_DONTWAIT);
        if (!(n->m_flags & M_EXT)) {
            m_freem(n);
            n = nullptr;
        }
    }
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    n->m_data += max_linkhdr;
    m_copydata(m, 0, static_cast<int>(hdrs), mtod(n, char *));
    n->m_len = static_cast<int>(hdrs);
    m_freem(m);
    return n;
}

}  // namespace

extern "C" {

struct mbuf *tcp_template(struct tcpcb *tp)
{
    struct inpcb *inp = tp->t_inpcb;
    if (inp == nullptr || tp->t_family != AF_INET)
        return nullptr;
    struct mbuf *m = tp->t_template;
    const int hdrs = static_cast<int>(TCP_IPV4_HDRS);
    if (m == nullptr || m->m_len != hdrs) {
        if (m != nullptr)
            m_freem(m);
        tp->t_template = nullptr;
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m == nullptr)
            return nullptr;
        m->m_len = hdrs;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    std::memset(ip, 0, TCP_IPV4_HDRS);
    ip[IPH_VHL] = 0x45;
    ip[IPH_P] = IPPROTO_TCP;
    put_be16(ip, IPH_LEN, TCP_HDR_LEN);
    std::memcpy(ip + IPH_SRC, &inp->inp_laddr.s_addr, 4);
    std::memcpy(ip + IPH_DST, &inp->inp_faddr.s_addr, 4);
    uint8_t *th = ip + IP_HDR_LEN;
    std::memcpy(th + TCPH_SPORT, &inp->inp_lport, 2);
    std::memcpy(th + TCPH_DPORT, &inp->inp_fport, 2);
    tcph_set_hlen(th, TCP_HDR_LEN);
    tcph_set_sum_raw(th, pseudo_sum(inp->inp_laddr.s_addr, inp->inp_faddr.s_addr, TCP_HDR_LEN));
    return m;
}

int tcp_respond(struct tcpcb *tp, struct mbuf *tmpl, struct mbuf *m, const struct tcphdr *th, tcp_seq ack,
                tcp_seq seq, int flags)
{
    long win = 0;
    struct socket *so = tp != nullptr ? tcp_socket(tp) : nullptr;
    if (so != nullptr && !(flags & TH_RST))
        win = tcp_rcv_space(so);

    uint8_t *ip;
    uint8_t *tcp;
    unsigned tlen = 0;
    if (m == nullptr) {
        // A keepalive probe built from the connection's template.
        if (tmpl == nullptr)
            return EINVAL;
        const uint8_t *t = mtod(tmpl, const uint8_t *);
        if ((t[0] >> 4) != 4)
            return EAFNOSUPPORT;
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m != nullptr) {
            m_clget(m, M_DONTWAIT);
            if (!(m->m_flags & M_EXT)) {
                m_freem(m);
                m = nullptr;
            }
        }
        if (m == nullptr)
            return ENOBUFS;
        m->m_data += max_linkhdr;
        std::memcpy(mtod(m, uint8_t *), t, TCP_IPV4_HDRS);
        m->m_len = static_cast<int>(TCP_IPV4_HDRS);
        flags = TH_ACK;
        if (tcp_compat_42) {
            // The old form of the probe carried one byte of garbage, as some peers expect.
            mtod(m, uint8_t *)[TCP_IPV4_HDRS] = 0;
            m->m_len++;
            tlen = 1;
        }
        ip = mtod(m, uint8_t *);
        tcp = ip + IP_HDR_LEN;
    } else {
        if (!(m->m_flags & M_PKTHDR)) {
            m_freem(m);
            return EINVAL;
        }
        const uint8_t *rip = mtod(m, const uint8_t *);
        if ((rip[0] >> 4) != 4) {
            m_freem(m);
            return EAFNOSUPPORT;
        }
        m->m_pkthdr.csum_flags = 0;
        unsigned iphlen = (rip[0] & 0x0f) * 4u;
        unsigned thlen = ((flags & TH_SYN) && th != nullptr && th->th_off > TCP_HDR_LEN) ? th->th_off : TCP_HDR_LEN;
        m = answer_headers(m, iphlen, thlen);
        if (m == nullptr)
            return ENOBUFS;
        ip = mtod(m, uint8_t *);
        // The answer carries no IP options: the TCP header moves up behind a plain header.
        if (iphlen != IP_HDR_LEN) {
            std::memmove(ip + IP_HDR_LEN, ip + iphlen, thlen);
            m->m_len -= static_cast<int>(iphlen - IP_HDR_LEN);
            ip[IPH_VHL] = 0x45;
        }
        uint8_t addr[4];
        std::memcpy(addr, ip + IPH_SRC, 4);
        std::memcpy(ip + IPH_SRC, ip + IPH_DST, 4);
        std::memcpy(ip + IPH_DST, addr, 4);
        tcp = ip + IP_HDR_LEN;
        uint8_t port[2];
        std::memcpy(port, tcp + TCPH_SPORT, 2);
        std::memcpy(tcp + TCPH_SPORT, tcp + TCPH_DPORT, 2);
        std::memcpy(tcp + TCPH_DPORT, port, 2);
        ip[IPH_P] = IPPROTO_TCP;
        if (!(flags & TH_SYN))
            m->m_len = static_cast<int>(IP_HDR_LEN + TCP_HDR_LEN);
    }
    unsigned thlen = static_cast<unsigned>(m->m_len) - IP_HDR_LEN - tlen;
    tcph_set_seq(tcp, seq);
    tcph_set_ack(tcp, ack);
    if (!(flags & TH_SYN)) {
        long w = tp != nullptr ? win >> tp->rcv_scale : win;
        tcph_set_win(tcp, static_cast<uint16_t>(w > TCP_MAXWIN ? TCP_MAXWIN : w));
        tcph_set_hlen(tcp, TCP_HDR_LEN);
        thlen = TCP_HDR_LEN;
    } else {
        tcp[TCPH_OFF] &= 0xf0;
    }
    tcph_set_flags(tcp, static_cast<uint8_t>(flags));
    tcph_set_urp(tcp, 0);
    m->m_pkthdr.len = m->m_len;
    m->m_pkthdr.rcvif = nullptr;

    unsigned seglen = thlen + tlen;
    // Everything of the IPv4 header but the addresses is rebuilt by IPv4 output; the checksum
    // covers the pseudo-header and the segment.
    std::memset(ip + 1, 0, IPH_SRC - 1);
    ip[IPH_VHL] = 0x45;
    ip[IPH_P] = IPPROTO_TCP;
    tcph_set_sum_raw(tcp, 0);
    tcph_set_sum_raw(tcp, static_cast<uint16_t>(in4_cksum(m, IPPROTO_TCP, IP_HDR_LEN, static_cast<int>(seglen))));
    put_be16(ip, IPH_LEN, static_cast<uint16_t>(IP_HDR_LEN + seglen));
    ip[IPH_TTL] = static_cast<uint8_t>(ip_defttl);

    struct inpcb *inp = tp != nullptr ? tp->t_inpcb : nullptr;
    struct route_cache *ro = inp != nullptr ? &inp->inp_route : nullptr;
    int ipflags = (tp != nullptr && tp->t_mtudisc) ? IP_MTUDISC : 0;
    return ip_output(m, nullptr, ro, ipflags, nullptr, inp != nullptr ? inp->inp_socket : nullptr);
}

}  // extern "C"

// The header template of a connection and the stand-alone segment sender: resets, keepalive
// probes and the acknowledgements that answer segments outside a connection's window.
#include <cerrno>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"

namespace {

// The headers of a received packet made into an answer: in place when the first mbuf holds
// them and nothing shares its storage, else copied into a new header mbuf. Frees the rest.
struct mbuf *answer_headers(struct mbuf *m, unsigned nethlen, unsigned thlen)
{
    unsigned hdrs = nethlen + thlen;
    if (!(m->m_flags & M_EXT) && static_cast<unsigned>(m->m_len) >= hdrs) {
        m_freem(m->m_next);
        m->m_next = nullptr;
        m->m_len = static_cast<int>(hdrs);
        return m;
    }
    struct mbuf *n = tcp_segment_mbuf(MT_HEADER, hdrs, 0);
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    m_copydata(m, 0, static_cast<int>(hdrs), mtod(n, char *));
    n->m_len = static_cast<int>(hdrs);
    m_freem(m);
    return n;
}

// A keepalive probe: the connection's template in a new packet. Null with *error set.
struct mbuf *probe_from_template(const struct mbuf *tmpl, const struct inet_family_ops **wire, unsigned *tlen,
                                 int *error)
{
    if (tmpl == nullptr) {
        *error = EINVAL;
        return nullptr;
    }
    *wire = inet_family_of_packet(tmpl);
    unsigned hdrs = *wire != nullptr ? (*wire)->hdrlen + TCP_HDR_LEN : 0u;
    if (*wire == nullptr || static_cast<unsigned>(tmpl->m_len) < hdrs) {
        *error = EAFNOSUPPORT;
        return nullptr;
    }
    struct mbuf *m = tcp_segment_mbuf(MT_HEADER, hdrs + 1, 1);
    if (m == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    std::memcpy(mtod(m, uint8_t *), mtod(tmpl, const uint8_t *), hdrs);
    m->m_len = static_cast<int>(hdrs);
    if (tcp_compat_42) {
        // The old form of the probe carried one byte of garbage, as some peers expect.
        mtod(m, uint8_t *)[hdrs] = 0;
        m->m_len++;
        *tlen = 1;
    }
    return m;
}

// The answer to a received segment: its headers turned around, behind a network header without
// options. Consumes m; null with *error set.
struct mbuf *answer_to(struct mbuf *m, const struct tcphdr *th, int flags, const struct inet_family_ops **wire,
                       int *error)
{
    if (!(m->m_flags & M_PKTHDR)) {
        m_freem(m);
        *error = EINVAL;
        return nullptr;
    }
    struct inet_ends e;
    struct inet_hdrinfo hi;
    *wire = inet_family_of_packet(m);
    if (*wire == nullptr || (*wire)->read_ends(m, &e, &hi) != 0) {
        m_freem(m);
        *error = EAFNOSUPPORT;
        return nullptr;
    }
    m->m_pkthdr.csum_flags = 0;
    unsigned nethlen = static_cast<unsigned>(hi.hlen);
    unsigned thlen = ((flags & TH_SYN) && th != nullptr && th->th_off > TCP_HDR_LEN) ? th->th_off : TCP_HDR_LEN;
    m = answer_headers(m, nethlen, thlen);
    if (m == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    uint8_t *net = mtod(m, uint8_t *);
    unsigned hdrlen = (*wire)->hdrlen;
    // The answer carries no network options: the TCP header moves up behind a plain header.
    if (nethlen != hdrlen) {
        std::memmove(net + hdrlen, net + nethlen, thlen);
        m->m_len -= static_cast<int>(nethlen - hdrlen);
    }
    uint8_t *tcp = net + hdrlen;
    e.sport = tcph_sport_raw(tcp);
    e.dport = tcph_dport_raw(tcp);
    inet_ends_swap(&e);
    (*wire)->put_header(net, &e, IPPROTO_TCP);
    tcph_set_sport_raw(tcp, e.sport);
    tcph_set_dport_raw(tcp, e.dport);
    if (!(flags & TH_SYN))
        m->m_len = static_cast<int>(hdrlen + TCP_HDR_LEN);
    return m;
}

}  // namespace

extern "C" {

struct mbuf *tcp_segment_mbuf(short type, unsigned room, int cluster)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, type);
    if (m != nullptr && (cluster || max_linkhdr + static_cast<int>(room) > MHLEN)) {
        m_clget(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_freem(m);
            return nullptr;
        }
    }
    if (m != nullptr)
        m->m_data += max_linkhdr;
    return m;
}

struct mbuf *tcp_template(struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    const struct inet_family_ops *wire = tcp_wireops(tp);
    if (h == nullptr || wire == nullptr)
        return nullptr;
    struct inet_ends e;
    inet_family_of(h)->pcb_ends(h, &e);
    if (e.family != wire->family)
        return nullptr;
    struct mbuf *m = tp->t_template;
    const unsigned hdrs = wire->hdrlen + TCP_HDR_LEN;
    if (m == nullptr || m->m_len != static_cast<int>(hdrs)) {
        if (m != nullptr)
            m_freem(m);
        tp->t_template = nullptr;
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m == nullptr)
            return nullptr;
        m->m_len = static_cast<int>(hdrs);
    }
    uint8_t *net = mtod(m, uint8_t *);
    std::memset(net, 0, hdrs);
    wire->put_header(net, &e, IPPROTO_TCP);
    uint8_t *th = net + wire->hdrlen;
    tcph_set_sport_raw(th, e.sport);
    tcph_set_dport_raw(th, e.dport);
    tcph_set_hlen(th, TCP_HDR_LEN);
    tcph_set_sum_raw(th, wire->pseudo_sum(&e, IPPROTO_TCP, TCP_HDR_LEN));
    return m;
}

int tcp_respond(struct tcpcb *tp, struct mbuf *tmpl, struct mbuf *m, const struct tcphdr *th, tcp_seq ack,
                tcp_seq seq, int flags)
{
    long win = 0;
    struct socket *so = tp != nullptr ? tcp_socket(tp) : nullptr;
    if (so != nullptr && !(flags & TH_RST))
        win = tcp_rcv_space(so);

    const struct inet_family_ops *wire = nullptr;
    unsigned tlen = 0;
    int error = 0;
    if (m == nullptr) {
        m = probe_from_template(tmpl, &wire, &tlen, &error);
        flags = TH_ACK;
    } else {
        m = answer_to(m, th, flags, &wire, &error);
    }
    if (m == nullptr)
        return error;
    unsigned hdrlen = wire->hdrlen;
    uint8_t *tcp = mtod(m, uint8_t *) + hdrlen;
    unsigned thlen = static_cast<unsigned>(m->m_len) - hdrlen - tlen;
    tcph_set_seq(tcp, seq);
    tcph_set_ack(tcp, ack);
    if (!(flags & TH_SYN)) {
        long w = tp != nullptr ? win >> tp->rcv_scale : win;
        tcph_set_win(tcp, static_cast<uint16_t>(w > TCP_MAXWIN ? TCP_MAXWIN : w));
        tcph_set_hlen(tcp, TCP_HDR_LEN);
        thlen = TCP_HDR_LEN;
    } else {
        tcph_clear_reserved(tcp);
    }
    tcph_set_flags(tcp, static_cast<uint8_t>(flags));
    tcph_set_urp(tcp, 0);
    m->m_pkthdr.len = m->m_len;
    m->m_pkthdr.rcvif = nullptr;

    // The checksum covers the pseudo-header and the segment; output completes the header.
    unsigned seglen = thlen + tlen;
    tcph_set_sum_raw(tcp, 0);
    tcph_set_sum_raw(
        tcp, static_cast<uint16_t>(wire->cksum(m, IPPROTO_TCP, static_cast<int>(hdrlen), static_cast<int>(seglen))));
    struct inpcb_hdr *h = tp != nullptr ? tcp_pcb(tp) : nullptr;
    struct inet_send how = {};
    how.pcb = h;
    how.ro = h != nullptr ? inet_family_of(h)->pcb_route_cache(h) : nullptr;
    how.so = h != nullptr ? h->inph_socket : nullptr;
    how.hops = -1;
    how.flags = (tp != nullptr && tp->t_mtudisc) ? INET_SEND_MTUDISC : 0;
    return wire->output(m, &how);
}

}  // extern "C"

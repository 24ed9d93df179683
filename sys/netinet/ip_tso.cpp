// Software segmentation of TCP/IPv4 packets marked for segmentation offload, for interfaces
// that cannot segment themselves. Only the headers are copied: the payload's clusters are
// shared between the packet and its segments.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"

namespace {

// The checksums of one segment: IPv4 header, then TCP over header and payload.
void segment_checksums(struct mbuf *n, unsigned iphlen, unsigned seglen)
{
    uint8_t *ip = mtod(n, uint8_t *);
    iph_set_sum_raw(ip, 0);
    iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(n, static_cast<int>(iphlen))));
    uint8_t *th = ip + iphlen;
    tcph_set_sum_raw(th, 0);
    tcph_set_sum_raw(th, static_cast<uint16_t>(in4_cksum(n, IPPROTO_TCP, static_cast<int>(iphlen), static_cast<int>(seglen))));
}

}  // namespace

extern "C" int tcp4_segment(struct mbuf *m, tcp4_segment_send_fn send, void *ctx)
{
    m->m_pkthdr.csum_flags = 0;
    const int totlen = m->m_pkthdr.len;
    if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
        return ENOMEM;
    const unsigned iphlen = iph_hlen(m->m_data);
    if (iphlen < IP_HDR_LEN) {
        m_freem(m);
        return EINVAL;
    }
    if (static_cast<unsigned>(m->m_len) < iphlen + TCP_HDR_LEN &&
        (m = m_pullup(m, static_cast<int>(iphlen + TCP_HDR_LEN))) == nullptr)
        return ENOMEM;
    const uint8_t *ip = mtod(m, const uint8_t *);
    uint16_t id = iph_id(ip);
    uint32_t seq = tcph_seq(ip + iphlen);
    const unsigned thlen = tcph_hlen(ip + iphlen);
    const int hlen = static_cast<int>(iphlen + thlen);
    const int segsz = static_cast<int>(m->m_pkthdr.segsz);
    // A segment size of 0 would never end; a header longer than the packet is no TCP packet.
    if (thlen < TCP_HDR_LEN || hlen > totlen || segsz <= 0) {
        m_freem(m);
        return EINVAL;
    }

    struct mbuf *payload = m_split(m, hlen, M_DONTWAIT);
    if (payload == nullptr) {
        m_freem(m);
        return ENOMEM;
    }
    // The payload's pieces are appended behind copies of the header: no packet header of their own.
    payload->m_flags &= ~M_PKTHDR;

    int remaining = totlen - hlen;
    int error = 0;
    while (remaining > 0) {
        struct mbuf *n = m_dup(m, 0, hlen, M_DONTWAIT);
        if (n == nullptr) {
            error = ENOMEM;
            break;
        }
        if (remaining < segsz) {
            m_freem(n);
            error = ENOMEM;
            break;
        }
        struct mbuf *piece = payload;
        payload = nullptr;
        if (remaining > segsz && (payload = m_split0(piece, segsz, M_DONTWAIT, 0)) == nullptr) {
            payload = piece;
            m_freem(n);
            error = ENOMEM;
            break;
        }
        remaining -= segsz;
        if (n->m_len < hlen && (n = m_pullup(n, hlen)) == nullptr) {
            m_freem(piece);
            error = ENOMEM;
            break;
        }
        m_cat(n, piece);
        n->m_pkthdr.len = hlen + segsz;
        uint8_t *nip = mtod(n, uint8_t *);
        iph_set_len(nip, static_cast<uint16_t>(hlen + segsz));
        iph_set_id(nip, id);
        tcph_set_seq(nip + iphlen, seq);
        segment_checksums(n, iphlen, thlen + static_cast<unsigned>(segsz));
        if ((error = send(ctx, n)) != 0)
            break;
        seq += static_cast<uint32_t>(segsz);
        id = static_cast<uint16_t>(id + 1);
    }
    m_freem(m);
    m_freem(payload);
    return error;
}

namespace {

struct tso_target {
    struct ifnet *ifp;
    const struct sockaddr *dst;
    struct rtentry *rt;
};

int send_segment(void *ctx, struct mbuf *m)
{
    auto *t = static_cast<tso_target *>(ctx);
    return t->ifp->if_output(t->ifp, m, t->dst, t->rt);
}

}  // namespace

extern "C" void in_csum_forward(struct mbuf *m)
{
    uint32_t in = m->m_pkthdr.csum_flags;
    uint32_t out = 0;
    if (in & M_CSUM_PARTIAL)
        out |= in & (M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TCPv6 | M_CSUM_UDPv6);
    if ((in & M_CSUM_PARTIAL) && m->m_pkthdr.segsz != 0)
        out |= in & (M_CSUM_TSOv4 | M_CSUM_TSOv6);
    m->m_pkthdr.csum_flags = out;
    // Output adds the network header's length above; the transport offset stays.
    m->m_pkthdr.csum_data = out != 0 ? (m->m_pkthdr.csum_data & 0xffffu) : 0;
    if (!(out & (M_CSUM_TSOv4 | M_CSUM_TSOv6)))
        m->m_pkthdr.segsz = 0;
}

extern "C" int ip_tso_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt)
{
    tso_target t{ifp, dst, rt};
    return tcp4_segment(m, send_segment, &t);
}

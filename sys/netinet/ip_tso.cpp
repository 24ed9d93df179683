// Software segmentation of TCP packets marked for segmentation offload, for interfaces that
// cannot segment themselves: the cutting both families share, and IPv4's headers. Only the
// headers are copied: the payload's clusters are shared between the packet and its segments.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"

namespace {

int ip4_net_hlen(const uint8_t *ip, int)
{
    const unsigned hl = iph_hlen(ip);
    return hl < IP_HDR_LEN ? -1 : static_cast<int>(hl);
}

// One IPv4 segment: its length, an identification counting up from the packet's, the IPv4
// header checksum, then TCP's over header and payload.
void ip4_finish(struct mbuf *n, unsigned iphlen, unsigned seglen, unsigned k)
{
    uint8_t *ip = mtod(n, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(iphlen + seglen));
    iph_set_id(ip, static_cast<uint16_t>(iph_id(ip) + k));
    iph_set_sum_raw(ip, 0);
    iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(n, static_cast<int>(iphlen))));
    uint8_t *th = ip + iphlen;
    tcph_set_sum_raw(th, 0);
    tcph_set_sum_raw(
        th, static_cast<uint16_t>(in4_cksum(n, IPPROTO_TCP, static_cast<int>(iphlen), static_cast<int>(seglen))));
}

constexpr tcp_segment_family kIp4Segments = {IP_HDR_LEN, ip4_net_hlen, ip4_finish};

// The payload's next piece of len bytes (the last one when exactly that much is left).
struct mbuf *next_piece(struct mbuf **payload, int remaining, int len)
{
    struct mbuf *piece = *payload;
    if (remaining == len) {
        *payload = nullptr;
        return piece;
    }
    struct mbuf *rest = m_split0(piece, len, M_DONTWAIT, 0);
    if (rest == nullptr)
        return nullptr;
    *payload = rest;
    return piece;
}

}  // namespace

extern "C" int tcp_segment_chain(struct mbuf *m, const struct tcp_segment_family *fam, tcp4_segment_send_fn send,
                                 void *ctx)
{
    m->m_pkthdr.csum_flags = 0;
    const int totlen = m->m_pkthdr.len;
    if (m->m_len < fam->min_hdr && (m = m_pullup(m, fam->min_hdr)) == nullptr)
        return ENOMEM;
    const int nethlen = fam->net_hlen(mtod(m, const uint8_t *), totlen);
    if (nethlen < 0) {
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < nethlen + TCP_HDR_LEN && (m = m_pullup(m, nethlen + TCP_HDR_LEN)) == nullptr)
        return ENOMEM;
    const uint8_t *th = mtod(m, const uint8_t *) + nethlen;
    uint32_t seq = tcph_seq(th);
    const unsigned thlen = tcph_hlen(th);
    const int hlen = nethlen + static_cast<int>(thlen);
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

    // A segment that ends the stream (FIN) says so in its last segment only; the other flags
    // go into every segment.
    const uint8_t flags = tcph_flags(mtod(m, const uint8_t *) + nethlen);
    int remaining = totlen - hlen;
    int error = 0;
    for (unsigned k = 0; remaining > 0; k++) {
        // Segments of segsz bytes; a shorter rest (a packet joined by the receiving interface
        // whose last segment was short) goes as a shorter last segment.
        const int len = remaining < segsz ? remaining : segsz;
        struct mbuf *n = m_dup(m, 0, hlen, M_DONTWAIT);
        if (n == nullptr) {
            error = ENOMEM;
            break;
        }
        struct mbuf *piece = next_piece(&payload, remaining, len);
        if (piece == nullptr) {
            m_freem(n);
            error = ENOMEM;
            break;
        }
        remaining -= len;
        if (n->m_len < hlen && (n = m_pullup(n, hlen)) == nullptr) {
            m_freem(piece);
            error = ENOMEM;
            break;
        }
        m_cat(n, piece);
        n->m_pkthdr.len = hlen + len;
        uint8_t *nth = mtod(n, uint8_t *) + nethlen;
        tcph_set_seq(nth, seq);
        if (remaining > 0)
            tcph_set_flags(nth, flags & static_cast<uint8_t>(~TH_FIN));
        fam->finish(n, static_cast<unsigned>(nethlen), thlen + static_cast<unsigned>(len), k);
        if ((error = send(ctx, n)) != 0)
            break;
        seq += static_cast<uint32_t>(len);
    }
    m_freem(m);
    m_freem(payload);
    return error;
}

extern "C" int tcp4_segment(struct mbuf *m, tcp4_segment_send_fn send, void *ctx)
{
    return tcp_segment_chain(m, &kIp4Segments, send, ctx);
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

// IPsec output: a policy's bundle applied to an outgoing packet, one request at a time. Each
// step picks its SA, adds the tunnel header when the step needs one, and hands the packet to
// the SA's transform, whose crypto request completes later; the finishing half then adds the
// UDP header of NAT traversal, fixes the lengths, tags the packet with the SA and either starts
// the next step or sends the packet through IPv4 or IPv6 output, where the tag lets it pass.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet/udp_wire.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/socket_defs.h"

namespace {

constexpr uint16_t kIkePort = 500;

const ipsec_proto_stats &stats(const struct ipsecrequest *isr)
{
    return ipsec_stats_of(isr->saidx.proto);
}

// A protocol outside the three switched ones counts as enabled. When ipsec_nextisr refuses a
// packet here, the protocol is therefore ESP, AH or IPComp, and the default branch of pdrops_of
// can stand for IPComp.
bool protocol_enabled(unsigned proto)
{
    switch (proto) {
    case IPPROTO_ESP:
        return esp_enable != 0;
    case IPPROTO_AH:
        return ah_enable != 0;
    case IPPROTO_IPCOMP:
        return ipcomp_enable != 0;
    default:
        return true;
    }
}

int pdrops_of(unsigned proto)
{
    switch (proto) {
    case IPPROTO_ESP:
        return ESP_STAT_PDROPS;
    case IPPROTO_AH:
        return AH_STAT_PDROPS;
    default:
        return IPCOMP_STAT_PDROPS;
    }
}

// An unset transport end-point comes from the packet itself.
void fill_endpoint(union sockaddr_union *sa, struct mbuf *m, int af, bool source)
{
    // A length other than zero marks an end-point that is already fixed, and it is kept. The
    // caller passes its own copy of the index, so the packet's address never lands in the request,
    // whose open end-point stays open for the next packet.
    if (sa->sa.sa_len != 0)
        return;
    if (af == AF_INET) {
        uint8_t a[4];
        m_copydata(m, source ? IPH_SRC : IPH_DST, 4, a);
        ipsec_sa_from_ip4(sa, a);
    } else {
        uint8_t a[16];
        m_copydata(m, source ? IP6H_SRC : IP6H_DST, 16, a);
        ipsec_sa_from_ip6(sa, a);
    }
}

// The request of the bundle that applies now, from isr on, with its SA chosen; none with
// *error set. Use-level requests without an SA are passed over.
struct ipsecrequest *ipsec_nextisr(struct mbuf *m, struct ipsecrequest *isr, int af, struct secasindex *saidx,
                                   int *error)
{
    for (;;) {
        *saidx = isr->saidx;
        // A tunnel's end-points are those of the gateways, not of the packet, so just a transport
        // request has its gaps filled from the packet. The filling must come before
        // key_checkrequest, which gets the completed index to find the SA.
        if (isr->saidx.mode == IPSEC_MODE_TRANSPORT) {
            fill_endpoint(&saidx->src, m, af, true);
            fill_endpoint(&saidx->dst, m, af, false);
        }
        *error = key_checkrequest(isr, saidx);
        if (*error != 0) {
            newipsecstat[IPSEC_STAT_OUT_NOSA]++;
            return nullptr;
        }
        if (isr->sav != nullptr)
            break;
        isr = isr->next;
        // Running off the end of the bundle is reported as EINVAL. The packet itself is untouched
        // on each failing path of this function, so freeing it stays the caller's job.
        if (isr == nullptr) {
            *error = EINVAL;
            return nullptr;
        }
    }
    unsigned proto = isr->saidx.proto;
    if (!protocol_enabled(proto)) {
        ipsec_dprintf("ipsec_nextisr: IPsec outbound packet dropped due to policy (check your sysctls)\n");
        ipsec_stats_of(proto).inc(pdrops_of(proto));
        *error = EHOSTUNREACH;
        return nullptr;
    }
    // run_transform calls through tdb_xform without looking at it, so an SA that has no transform
    // has to be turned away here.
    if (isr->sav->tdb_xform == nullptr) {
        ipsec_dprintf("ipsec_nextisr: no transform for SA\n");
        stats(isr).inc(stats(isr).noxform);
        *error = EHOSTUNREACH;
        return nullptr;
    }
    return isr;
}

// Where the transform's header goes and which byte names it, by the family of the SA's
// destination (a tunnel header of the other family may stand in front now).
void transform_offsets(struct mbuf *m, const struct secasv *sav, int *skip, int *protoff)
{
    // For IPv4 the header length is read from the packet, so options are skipped too: a first byte
    // of 0x46 means 6 words, a skip of 24, with the protocol byte at offset 9. For IPv6 the
    // transform header goes right behind the fixed 40 bytes, named by the next-header byte at
    // offset 6.
    if (sav->sah->saidx.dst.sa.sa_family == AF_INET) {
        *skip = static_cast<int>(iph_hlen(mtod(m, uint8_t *)));
        *protoff = IPH_P;
    } else {
        *skip = IP6_HDR_LEN;
        *protoff = IP6H_NXT;
    }
}

int run_transform(struct mbuf *m, struct ipsecrequest *isr)
{
    struct secasv *sav = isr->sav;
    // The transfer is recorded while the packet is still ours; xf_output takes the packet over,
    // and m must not be touched after that call.
    key_sa_recordxfer(sav, m);
    int skip, protoff;
    transform_offsets(m, sav, &skip, &protoff);
    return sav->tdb_xform->xf_output(m, isr, nullptr, skip, protoff);
}

// The tunnel header in front of the packet; the packet is gone on failure.
int add_tunnel(struct mbuf **mp, struct ipsecrequest *isr, const char *who)
{
    struct mbuf *out = nullptr;
    // ipip_output takes the old packet over, so the caller's pointer is cleared at once and set
    // again only on success. A result of no packet and no error is turned into EFAULT, because the
    // callers would otherwise go on with a null packet.
    int error = ipip_output(*mp, isr, &out, 0, 0);
    *mp = nullptr;
    if (out == nullptr && error == 0) {
        ipsec_dprintf("%s: ipip_output returns no mbuf and no error!", who);
        error = EFAULT;
    }
    if (error != 0) {
        m_freem(out);
        return error;
    }
    *mp = out;
    return 0;
}

bool ip6_dst_differs(struct mbuf *m, const union sockaddr_union &dst)
{
    uint8_t a[16];
    m_copydata(m, IP6H_DST, 16, a);
    // The packet may carry the zone inside a link-local address, while the SA's address has it
    // moved to the scope field by ipsec_sa_from_ip6. With a zone of 3 the packet starts fe 80 00
    // 03 and the SA fe 80 00 00; without clearing the two bytes the same host would look different
    // and get a needless tunnel header.
    if (ipsec_ip6_zone_embedded(a))
        a[2] = a[3] = 0;
    return std::memcmp(a, dst.sa_space + PFKEY_SIN6_ADDR, 16) != 0;
}

bool ip6_unspecified(const union sockaddr_union &sa)
{
    return ip6_addr_is_unspecified(sa.sa_space + PFKEY_SIN6_ADDR);
}

// The UDP header of NAT traversal right behind the IP header: 8 bytes, and for the non-IKE form
// 8 zero bytes more.
int insert_natt(struct mbuf **mp, const struct secasv *sav)
{
    struct mbuf *m = *mp;
    const struct secasindex &saidx = sav->sah->saidx;
    int hlen = sav->natt_type == UDP_ENCAP_ESPINUDP_NON_IKE ? UDP_HDR_LEN + UDP_NONIKE_MARKER_LEN : UDP_HDR_LEN;
    int off;
    switch (saidx.dst.sa.sa_family) {
    case AF_INET:
        // After the header's options, whatever its length.
        off = static_cast<int>(iph_hlen(mtod(m, uint8_t *)));
        break;
    case AF_INET6:
        off = IP6_HDR_LEN;
        break;
    default:
        ipsec_dprintf("ipsec_process_done : Unsupported sa_family");
        off = -1;
        break;
    }
    int roff = 0;
    // m_makespace opens the gap and may put it in a later mbuf of the chain, so the UDP header is
    // written through mi and roff and not at an offset from the start of m. An unsupported family
    // takes the same failure path by way of the negative offset. The packet is left to the caller
    // to free.
    struct mbuf *mi = off < 0 ? nullptr : m_makespace(m, off, hlen, &roff);
    if (mi == nullptr) {
        ipsec_dprintf("ipsec_process_done : failed to inject%u byte UDP for SA %s/%08lx\n", static_cast<unsigned>(hlen),
                      ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        return ENOBUFS;
    }
    uint8_t *udp = mtod(mi, uint8_t *) + roff;
    if (sav->natt_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        std::memset(udp + UDP_HDR_LEN, 0, UDP_NONIKE_MARKER_LEN);
        udph_set_sport(udp, kIkePort);
    } else {
        udph_set_sport(udp, key_portfromsaddr(&saidx.src));
    }
    udph_set_dport(udp, key_portfromsaddr(&saidx.dst));
    // The checksum stays zero, which UDP over IPv4 reads as none; for IPv6, where it is mandatory,
    // fix_ip6 fills the field later. The length is taken after the insertion: 20 bytes of IP
    // header and 100 of ESP become 128 with a plain UDP header, which gives a UDP length of 108.
    udph_set_sum(udp, 0);
    udph_set_ulen(udp, static_cast<uint16_t>(m->m_pkthdr.len - off));
    return 0;
}

int fix_ip4(struct mbuf **mp, bool natt)
{
    struct mbuf *m = *mp;
    // m_pullup frees the chain when it fails, so its null result is stored through mp as well;
    // otherwise ipsec_process_done would free the packet a second time.
    if (m->m_len < IP_HDR_LEN && (m = *mp = m_pullup(m, IP_HDR_LEN)) == nullptr)
        return ENOBUFS;
    uint8_t *ip = mtod(m, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
    if (natt)
        iph_set_p(ip, IPPROTO_UDP);
    return 0;
}

int fix_ip6(struct mbuf **mp, bool natt)
{
    struct mbuf *m = *mp;
    // The payload length field has 16 bits, so a larger packet is refused before the cast below
    // could cut its length. The lower bound keeps the subtraction from going negative.
    if (m->m_pkthdr.len < IP6_HDR_LEN || m->m_pkthdr.len - IP6_HDR_LEN > IP6_MAXPACKET)
        return ENXIO;
    if (m->m_len < IP6_HDR_LEN && (m = *mp = m_pullup(m, IP6_HDR_LEN)) == nullptr)
        return ENOBUFS;
    uint8_t *ip6 = mtod(m, uint8_t *);
    auto plen = static_cast<uint16_t>(m->m_pkthdr.len - IP6_HDR_LEN);
    ip6h_set_plen(ip6, plen);
    if (natt) {
        // IPv6 output completes the checksum from the pseudo-header sum in its field.
        uint16_t seed = in6_pseudo_sum(ip6 + IP6H_SRC, ip6 + IP6H_DST, IPPROTO_UDP, plen);
        m_copyback(m, IP6_HDR_LEN + UDPH_SUM, 2, &seed);
        m->m_pkthdr.csum_flags |= M_CSUM_UDPv6;
        // The upper half holds where the UDP header starts and the lower half the checksum's
        // offset within it, so 40 and 6 give 0x280006. The seed covers the addresses, the protocol
        // and the length, so it has to be computed after the UDP header has been inserted and the
        // final length is known.
        m->m_pkthdr.csum_data = (static_cast<uint32_t>(IP6_HDR_LEN) << 16) | UDPH_SUM;
        ip6h_set_nxt(ip6, IPPROTO_UDP);
    }
    return 0;
}

}  // namespace

extern "C" {

int ipsec4_process_packet(struct mbuf *m, struct ipsecrequest *isr, int flags, int tunalready)
{
    (void)flags;
    struct secasindex saidx;
    int error;
    isr = ipsec_nextisr(m, isr, AF_INET, &saidx, &error);
    if (isr == nullptr) {
        m_freem(m);
        return error;
    }
    struct secasv *sav = isr->sav;
    const union sockaddr_union &dst = sav->sah->saidx.dst;
    if (!tunalready) {
        bool setdf = false;
        if (dst.sa.sa_family == AF_INET) {
            if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
                return ENOBUFS;
            // A setting of 0 asks for no DF bit on the tunnel header, 1 asks for it, and other
            // values copy it from the packet. The choice is made now because after add_tunnel the
            // start of the packet is the outer header, and the inner bit is no longer at hand.
            setdf = ip4_ipsec_dfbit == 0   ? false
                    : ip4_ipsec_dfbit == 1 ? true
                                           : (iph_off(mtod(m, uint8_t *)) & IP_DF) != 0;
        }
        uint32_t pkt_dst = 0;
        m_copydata(m, IPH_DST, 4, &pkt_dst);
        uint32_t sa_dst = 0;
        if (dst.sa.sa_family == AF_INET)
            std::memcpy(&sa_dst, dst.sa_space + PFKEY_SIN_ADDR, 4);
        // Transport mode also needs a tunnel header when the SA ends at another host or in another
        // family than the packet. An SA destination of zero matches whatever the packet has and
        // adds none.
        if (isr->saidx.mode == IPSEC_MODE_TUNNEL || dst.sa.sa_family != AF_INET || (sa_dst != 0 && sa_dst != pkt_dst)) {
            int hlen = m->m_len >= IP_HDR_LEN ? static_cast<int>(iph_hlen(mtod(m, uint8_t *))) : IP_HDR_LEN;
            if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)
                return ENOBUFS;
            uint8_t *ip = mtod(m, uint8_t *);
            iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
            // The packet is about to become payload, so its length and checksum must be final
            // before it is wrapped. The checksum field lies inside the summed range and has to be
            // zero while the sum is taken.
            iph_set_sum_raw(ip, 0);
            iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(m, static_cast<int>(iph_hlen(ip)))));
            if (int e = add_tunnel(&m, isr, "ipsec4_process_packet"))
                return e;
            if (dst.sa.sa_family == AF_INET && setdf) {
                uint8_t *outer = mtod(m, uint8_t *);
                iph_set_off(outer, static_cast<uint16_t>(iph_off(outer) | IP_DF));
            }
        }
    }
    return run_transform(m, isr);
}

int ipsec6_process_packet(struct mbuf *m, struct ipsecrequest *isr)
{
    struct secasindex saidx;
    int error;
    isr = ipsec_nextisr(m, isr, AF_INET6, &saidx, &error);
    if (isr == nullptr) {
        m_freem(m);
        return error;
    }
    const union sockaddr_union &dst = isr->sav->sah->saidx.dst;
    // The same three reasons for a tunnel header as on the IPv4 side, with the unspecified address
    // as the SA destination that fits all packets. The payload length is set before wrapping,
    // since the inner header is not visited again afterwards.
    if (isr->saidx.mode == IPSEC_MODE_TUNNEL || dst.sa.sa_family != AF_INET6 ||
        (!ip6_unspecified(dst) && ip6_dst_differs(m, dst))) {
        if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
            return ENOBUFS;
        if (m->m_pkthdr.len - IP6_HDR_LEN > IP6_MAXPACKET) {
            m_freem(m);
            return ENXIO;
        }
        ip6h_set_plen(mtod(m, uint8_t *), static_cast<uint16_t>(m->m_pkthdr.len - IP6_HDR_LEN));
        if (int e = add_tunnel(&m, isr, "ipsec6_process_packet"))
            return e;
    }
    return run_transform(m, isr);
}

int ipsec_process_done(struct mbuf *m, struct ipsecrequest *isr)
{
    struct secasv *sav = isr->sav;
    if (sav == nullptr) {
        // The request lost its SA while the packet was in the crypto framework.
        newipsecstat[IPSEC_STAT_OUT_NOSA]++;
        m_freem(m);
        return EINVAL;
    }
    int af = sav->sah->saidx.dst.sa.sa_family;
    bool natt = sav->natt_type != 0;
    // The UDP header goes in before the lengths are fixed, so that the IP length covers it. On
    // success or failure this function consumes the packet: it is freed, passed to the next step
    // or sent.
    int error = natt ? insert_natt(&m, sav) : 0;
    if (error == 0) {
        switch (af) {
        case AF_INET:
            error = fix_ip4(&m, natt);
            break;
        case AF_INET6:
            error = fix_ip6(&m, natt);
            break;
        default:
            ipsec_dprintf("ipsec_process_done: unknown protocol family %u\n", static_cast<unsigned>(af));
            error = ENXIO;
            break;
        }
    }
    if (error == 0) {
        struct m_tag *tag = ipsec_done_tag_make(IPSEC_TAG_OUT_DONE, sav, true);
        if (tag == nullptr) {
            ipsec_dprintf("ipsec_process_done: could not get packet tag\n");
            error = ENOMEM;
        } else {
            m_tag_prepend(m, tag);
        }
    }
    // After a failed pullup m is already null here, which m_freem accepts.
    if (error != 0) {
        m_freem(m);
        return error;
    }
    if (isr->next != nullptr) {
        newipsecstat[IPSEC_STAT_OUT_BUNDLESA]++;
        // The next step follows the family of this SA's destination, because a tunnel may have put
        // a header of the other family in front. For IPv4, a protocol byte that now says IP in IP
        // tells the next step that a tunnel header is already there; after NAT traversal the byte
        // says UDP, so the next step decides afresh.
        if (af == AF_INET)
            return ipsec4_process_packet(m, isr->next, 0, iph_p(mtod(m, uint8_t *)) == IPPROTO_IPV4);
        return ipsec6_process_packet(m, isr->next);
    }
    // IP_RAWOUTPUT tells ip_output that the header is already complete, so it does not build its
    // own version, identification and fragment fields over it.
    if (af == AF_INET)
        return ip_output(m, nullptr, nullptr, IP_RAWOUTPUT, nullptr, nullptr);
    return ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

}  // extern "C"

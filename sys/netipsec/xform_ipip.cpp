// The IP-in-IP transform: the outer header of IPsec tunnel mode (IPv4 or IPv6 inside IPv4 or
// IPv6) added for a request's SA, and taken off again for packets that arrived under AH or ESP
// protection. Plain IP-in-IP from anywhere is never taken here: its encapsulation entry only
// matches packets that IPsec input processed. A decapsulated packet whose source is one of our
// own addresses is dropped as spoofed.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "plat/byteorder.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_ecn.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket_defs.h"

extern "C" {
void ip4_input(struct mbuf *m, ...);
int ip4_input6(struct mbuf **mp, int *offp, int proto);
}

namespace {

int ipe4_init(struct secasv *sav, const struct xformsw *xsp)
{
    sav->tdb_xform = xsp;
    return 0;
}

int ipe4_zeroize(struct secasv *sav)
{
    sav->tdb_xform = nullptr;
    return 0;
}

int ipe4_input(struct mbuf *m, struct secasv *, int, int)
{
    printf("ipe4_input: should never be called\n");
    m_freem(m);
    return EOPNOTSUPP;
}

struct xformsw ipe4_xformsw = {XF_IP4,      0,      "IPv4 Simple Encapsulation", ipe4_init, ipe4_zeroize, ipe4_input,
                               ipip_output, nullptr};

constexpr uint16_t kLastHdrFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR;

struct protosw ipe4_protosw = {SOCK_RAW,      &inetdomain, IPPROTO_IPV4, kLastHdrFlags, ip4_input, nullptr, nullptr,
                               rip_ctloutput, rip_usrreq,  nullptr,      nullptr,       nullptr,   nullptr};
struct protosw ipe4_protosw6 = {
    SOCK_RAW,
    &inet6domain,
    IPPROTO_IPV6,
    kLastHdrFlags,
    reinterpret_cast<void (*)(struct mbuf *, ...)>(reinterpret_cast<void (*)(void)>(ip4_input6)),
    nullptr,
    nullptr,
    rip6_ctloutput,
    rip6_usrreq,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Only what IPsec input took in: the packet carries the marks of AH or ESP.
int ipe4_encapcheck(struct mbuf *m, int, int, void *)
{
    return (m->m_flags & (IPSEC_M_AUTHIPHDR | IPSEC_M_DECRYPTED | IPSEC_M_AUTHIPDGM)) ? 1 : 0;
}

void stat_inc(int which)
{
    ipipstat[which]++;
}

bool ip4_nonzero(const union sockaddr_union &sa)
{
    uint32_t a;
    std::memcpy(&a, sa.sa_space + PFKEY_SIN_ADDR, 4);
    return a != 0;
}

bool ip6_specified(const union sockaddr_union &sa)
{
    return !ip6_addr_is_unspecified(sa.sa_space + PFKEY_SIN6_ADDR);
}

uint8_t inner_tos(const uint8_t *p, unsigned version)
{
    return version == 4 ? iph_tos(p) : static_cast<uint8_t>(ip6h_flow(p) >> IP6_TCLASS_SHIFT);
}

int unsupported_family(struct mbuf *m, const union sockaddr_union &dst)
{
    ipsec_dprintf("ipip_output: unsupported protocol family %u\n", static_cast<unsigned>(dst.sa.sa_family));
    stat_inc(IPIP_STAT_FAMILY);
    m_freem(m);
    return EAFNOSUPPORT;
}

int unspecified_endpoint(struct mbuf *m, const struct secasv *sav, int error)
{
    ipsec_dprintf("ipip_output: unspecified tunnel endpoint address in SA %s/%08lx\n", ipsec_sa_dst(sav),
                  ipsec_sa_spi(sav));
    stat_inc(IPIP_STAT_UNSPEC);
    m_freem(m);
    return error;
}

// len bytes in front of the packet, in the first buffer's own room when it has it; the packet
// grows by them.
struct mbuf *prepend(struct mbuf *m, int len)
{
    if (m_leadingspace(m) >= len) {
        m->m_data -= len;
        m->m_len += len;
    } else if ((m = m_prepend(m, len, M_DONTWAIT)) == nullptr) {
        ipsec_dprintf("ipip_output: M_PREPEND failed\n");
        stat_inc(IPIP_STAT_HDROPS);
        return nullptr;
    }
    m->m_pkthdr.len += len;
    return m;
}

// Whether one of our interfaces holds the address (IPv4 or IPv6, 16 bytes as the interface
// lists keep them).
bool own_address(int af, const uint8_t *addr)
{
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp)
        {
            const struct sockaddr *sa = ifa->ifa_addr;
            if (sa == nullptr || sa->sa_family != af)
                continue;
            const auto *p = reinterpret_cast<const uint8_t *>(sa);
            if (af == AF_INET ? std::memcmp(p + PFKEY_SIN_ADDR, addr, 4) == 0
                              : std::memcmp(p + PFKEY_SIN6_ADDR, addr, 16) == 0)
                return true;
        }
    }
    return false;
}

// RFC 1624: the header checksum after one 16-bit word changed from old to new (host order).
uint16_t cksum_adjust(uint16_t sum, uint16_t old_word, uint16_t new_word)
{
    uint32_t s = static_cast<uint16_t>(~sum) + static_cast<uint32_t>(static_cast<uint16_t>(~old_word)) + new_word;
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

constexpr uint8_t kEct1 = 0x01, kEct0 = 0x02;

// The inner ECN codepoint at decapsulation when ECN is allowed (RFC 6040, section 4.2): a
// congestion mark reaches an ECN-capable inner packet, ECT(1) outside turns an ECT(0) inside
// into ECT(1), and an outer ECT codepoint alone marks nothing. A not-ECN-capable inner packet
// whose outer header is marked cannot carry the mark on: false, the packet is dropped.
bool ecn_decapsulate(uint8_t outer_tos, uint8_t *tos)
{
    uint8_t outer = outer_tos & IPTOS_ECN_MASK, inner = *tos & IPTOS_ECN_MASK;
    if (inner == 0)
        return outer != IPTOS_ECN_CE;
    if (outer == IPTOS_ECN_CE || (outer == kEct1 && inner == kEct0))
        *tos = static_cast<uint8_t>((*tos & ~IPTOS_ECN_MASK) | outer);
    return true;
}

// The inner TOS or traffic class after decapsulation under the tunnel's ECN mode (only "ECN
// allowed" changes it); false: the packet must be dropped.
bool ecn_egress_tos(int mode, uint8_t outer_tos, uint8_t *tos)
{
    return mode != ECN_ALLOWED || ecn_decapsulate(outer_tos, tos);
}

// The inner header takes the outer congestion mark as the tunnel's ECN mode says; an IPv4
// header's checksum follows its changed TOS byte. False: the packet must be dropped.
bool ecn_egress(uint8_t *inner, unsigned version, uint8_t outer_tos)
{
    if (version == 4) {
        uint8_t tos = iph_tos(inner);
        if (!ecn_egress_tos(ip4_ipsec_ecn, outer_tos, &tos))
            return false;
        if (tos != iph_tos(inner)) {
            uint16_t old_word = get_be16(inner, 0);
            iph_set_tos(inner, tos);
            put_be16(inner, IPH_SUM, cksum_adjust(get_be16(inner, IPH_SUM), old_word, get_be16(inner, 0)));
        }
        return true;
    }
    uint8_t tc = inner_tos(inner, 6);
    if (!ecn_egress_tos(ip6_ipsec_ecn, outer_tos, &tc))
        return false;
    uint32_t flow = ip6h_flow(inner);
    flow = (flow & ~(0xffu << IP6_TCLASS_SHIFT)) | (static_cast<uint32_t>(tc) << IP6_TCLASS_SHIFT);
    ip6h_set_flow(inner, flow);
    return true;
}

}  // namespace

extern "C" {

void _ipip_input(struct mbuf *m, int iphlen)
{
    stat_inc(IPIP_STAT_IPACKETS);
    uint8_t v0;
    m_copydata(m, 0, 1, &v0);
    unsigned outer = v0 >> 4;
    if (outer != 4 && outer != 6) {
        ipsec_dprintf("_ipip_input: bad protocol version 0x%x (%u) for outer header\n", v0, outer);
        stat_inc(IPIP_STAT_FAMILY);
        m_freem(m);
        return;
    }
    int ohlen = outer == 4 ? IP_HDR_LEN : IP6_HDR_LEN;
    if (m->m_len < ohlen && (m = m_pullup(m, ohlen)) == nullptr) {
        ipsec_dprintf("ipip_input: m_pullup (1) failed\n");
        stat_inc(IPIP_STAT_HDROPS);
        return;
    }
    uint8_t outer_tos = inner_tos(mtod(m, uint8_t *), outer);
    m_adj(m, iphlen);
    m->m_flags &= ~IPSEC_M_TUNNEL;
    if (m->m_pkthdr.len < IP_HDR_LEN) {
        stat_inc(IPIP_STAT_HDROPS);
        m_freem(m);
        return;
    }
    m_copydata(m, 0, 1, &v0);
    unsigned inner = v0 >> 4;
    if (inner != 4 && inner != 6) {
        ipsec_dprintf("_ipip_input: bad protocol version 0x%x (%u) for inner header\n", v0, inner);
        stat_inc(IPIP_STAT_FAMILY);
        m_freem(m);
        return;
    }
    int ihlen = inner == 4 ? IP_HDR_LEN : IP6_HDR_LEN;
    if (m->m_len < ihlen && (m = m_pullup(m, ihlen)) == nullptr) {
        ipsec_dprintf("ipip_input: m_pullup (2) failed\n");
        stat_inc(IPIP_STAT_HDROPS);
        return;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    if (!ecn_egress(ip, inner, outer_tos)) {
        ipsec_dprintf("ipip_input: congestion mark on a packet that is not ECN-capable, dropped\n");
        stat_inc(IPIP_STAT_HDROPS);
        m_freem(m);
        return;
    }
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    bool loopback = rcvif != nullptr && (rcvif->if_flags & IFF_LOOPBACK);
    if (!loopback && ipip_allow != 2) {
        bool spoofed = inner == 4 ? own_address(AF_INET, ip + IPH_SRC) : own_address(AF_INET6, ip + IP6H_SRC);
        if (spoofed) {
            stat_inc(IPIP_STAT_SPOOF);
            m_freem(m);
            return;
        }
    }
    ipipstat[IPIP_STAT_IBYTES] += static_cast<uint64_t>(m->m_pkthdr.len);
    struct intrq *q = inner == 4 ? &ipintrq : &ip6intrq;
    if (intrq_enqueue(q, m, nw_thread_istracked()) != 0) {
        stat_inc(IPIP_STAT_QFULL);
        ipsec_dprintf("ipip_input: packet dropped because of full queue\n");
    }
}

void ip4_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off = va_arg(ap, int);
    va_end(ap);
    _ipip_input(m, off);
}

int ip4_input6(struct mbuf **mp, int *offp, int)
{
    _ipip_input(*mp, *offp);
    *mp = nullptr;
    return IPPROTO_DONE;
}

int ipip_output(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **mp, int, int)
{
    *mp = nullptr;
    struct secasv *sav = isr->sav;
    const union sockaddr_union &src = sav->sah->saidx.src;
    const union sockaddr_union &dst = sav->sah->saidx.dst;
    uint8_t v0;
    m_copydata(m, 0, 1, &v0);
    unsigned inner = v0 >> 4;
    if (inner != 4 && inner != 6)
        return unsupported_family(m, dst);
    uint8_t itos;
    {
        uint8_t hdr[4];
        m_copydata(m, 0, 4, hdr);
        itos = inner_tos(hdr, inner);
    }
    uint16_t inner_off = 0;
    if (inner == 4)
        m_copydata(m, IPH_OFF, 2, &inner_off);
    uint8_t otos = 0;
    ip_ecn_ingress(ECN_ALLOWED, &otos, &itos);
    switch (dst.sa.sa_family) {
    case AF_INET: {
        if (src.sa.sa_family != AF_INET || !ip4_nonzero(src) || !ip4_nonzero(dst))
            return unspecified_endpoint(m, sav, EINVAL);
        if ((m = prepend(m, IP_HDR_LEN)) == nullptr)
            return ENOBUFS;
        uint8_t *ip = mtod(m, uint8_t *);
        std::memset(ip, 0, IP_HDR_LEN);
        iph_set_vhl(ip, IP_HDR_LEN);
        iph_set_tos(ip, otos);
        iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
        iph_set_id(ip, ip_newid(1));
        iph_set_ttl(ip, static_cast<uint8_t>(ip_defttl));
        iph_set_p(ip, inner == 4 ? IPPROTO_IPV4 : IPPROTO_IPV6);
        // Only the reserved bit of the inner header carries over; DF is output's to decide.
        iph_set_off(ip, inner == 4 ? static_cast<uint16_t>(ntoh16(inner_off) & IP_RF) : 0);
        std::memcpy(ip + IPH_SRC, src.sa_space + PFKEY_SIN_ADDR, 4);
        std::memcpy(ip + IPH_DST, dst.sa_space + PFKEY_SIN_ADDR, 4);
        ipipstat[IPIP_STAT_OBYTES] += static_cast<uint64_t>(m->m_pkthdr.len - IP_HDR_LEN);
        break;
    }
    case AF_INET6: {
        if (!ip6_specified(dst) || src.sa.sa_family != AF_INET6 || !ip6_specified(src))
            return unspecified_endpoint(m, sav, ENOBUFS);
        if (inner == 6) {
            // The inner header leaves with its addresses as the wire carries them.
            if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr) {
                stat_inc(IPIP_STAT_HDROPS);
                return ENOBUFS;
            }
            uint8_t *in6 = mtod(m, uint8_t *);
            for (int off : {IP6H_SRC, IP6H_DST})
                if (ipsec_ip6_zone_embedded(in6 + off))
                    in6[off + 2] = in6[off + 3] = 0;
        }
        if ((m = prepend(m, IP6_HDR_LEN)) == nullptr)
            return ENOBUFS;
        uint8_t *ip6 = mtod(m, uint8_t *);
        // The payload length is right from the start: AH authenticates the outer header as it
        // leaves.
        ip6h_init(ip6, otos, 0, static_cast<uint16_t>(m->m_pkthdr.len - IP6_HDR_LEN),
                  inner == 4 ? IPPROTO_IPV4 : IPPROTO_IPV6, static_cast<uint8_t>(ip_defttl),
                  src.sa_space + PFKEY_SIN6_ADDR, dst.sa_space + PFKEY_SIN6_ADDR);
        ipipstat[IPIP_STAT_OBYTES] += static_cast<uint64_t>(m->m_pkthdr.len - IP6_HDR_LEN);
        break;
    }
    default:
        return unsupported_family(m, dst);
    }
    stat_inc(IPIP_STAT_OPACKETS);
    *mp = m;
    return 0;
}

void ipe4_attach(void)
{
    xform_register(&ipe4_xformsw);
    encap_attach_func(AF_INET, -1, ipe4_encapcheck, &ipe4_protosw, nullptr);
    encap_attach_func(AF_INET6, -1, ipe4_encapcheck, &ipe4_protosw6, nullptr);
}

}  // extern "C"

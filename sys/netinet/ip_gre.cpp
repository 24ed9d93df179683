// GRE and minimal-encapsulation input: the interface of a packet, GRE decapsulation (here and
// for the UDP-mode proc) and RFC 2004 decapsulation.
#include "sys/netinet/ip_gre.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/gre_wire.h"
#include "sys/netif/if_gre.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_encap_util.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/standin/inet6.h"

extern "C" void bpf_callout(int kind, void *slot, ...);

namespace {

constexpr int kBpfTapAf = 3;

void va_offset_proto(va_list ap, int *off, int *proto)
{
    *off = va_arg(ap, int);
    if (proto != nullptr)
        *proto = va_arg(ap, int);
}

// One line a second at most: a peer sending protocol types we do not carry could fill the log.
void unhandled_ethertype(uint16_t type)
{
    static struct timeval last;
    static const struct timeval interval = {1, 0};
    gre_stats.gs_ethertype++;
    if (ratecheck(&last, &interval))
        printf("%s: unhandled ethertype 0x%04x\n", "gre_input3", type);
}

int drop(struct gre_softc *sc, struct mbuf *m, uint64_t *reason)
{
    (*reason)++;
    sc->sc_if.if_ierrors++;
    m_freem(m);
    return EINVAL;
}

bool gre_checksum_ok(struct mbuf *m, int hlen)
{
    int len = m->m_pkthdr.len - hlen;
    return in4_cksum(m, 0, hlen, len) == 0;
}

}  // namespace

extern "C" {

struct gre_softc *gre_lookup(struct mbuf *m, int proto)
{
    uint8_t ip[IP_HDR_LEN];
    m_copydata(m, 0, IP_HDR_LEN, ip);
    for (struct gre_softc *sc = gre_softc_list.lh_first; sc != nullptr; sc = sc->sc_list.le_next)
        if (sc->g_dst.s_addr == iph_src(ip) && sc->g_src.s_addr == iph_dst(ip) &&
            static_cast<uint8_t>(sc->sc_proto) == static_cast<uint8_t>(proto) && (sc->sc_if.if_flags & IFF_UP))
            return sc;
    return nullptr;
}

int gre_input3(struct gre_softc *sc, struct mbuf *m, int hlen, int proto, const uint8_t *gh)
{
    struct ifnet *ifp = &sc->sc_if;
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.len);
    if (proto != IPPROTO_GRE)
        return 0;
    uint16_t flags = greh_flags(gh);
    if (flags & GRE_RP)
        return 0;
    // RFC 2784: a version other than 0, or flags this receiver does not implement, and the
    // packet is discarded.
    if (greh_version(gh) != 0 || greh_unknown_bits(flags))
        return drop(sc, m, &gre_stats.gs_version);
    int len = hlen + static_cast<int>(greh_len(flags));
    struct intrq *q;
    int af;
    switch (greh_ptype(gh)) {
    case GRE_PTYPE_IPV4:
        q = &ipintrq;
        af = AF_INET;
        break;
    case GRE_PTYPE_IPV6:
        q = &ip6intrq;
        af = AF_INET6;
        break;
    default:
        unhandled_ethertype(greh_ptype(gh));
        return 0;
    }
    if (len > m->m_pkthdr.len)
        return drop(sc, m, &gre_stats.gs_short);
    if ((flags & GRE_CP) && !gre_checksum_ok(m, hlen))
        return drop(sc, m, &gre_stats.gs_cksum);
    m_adj(m, len);
    if (ifp->if_bpf != nullptr)
        bpf_callout(kBpfTapAf, &ifp->if_bpf, af, m);
    m->m_pkthdr.rcvif = ifp;
    intrq_enqueue(q, m, nw_thread_istracked());
    return 1;
}

int gre_input2(struct mbuf *m, int hlen, int proto)
{
    struct gre_softc *sc = gre_lookup(m, proto);
    if (sc == nullptr)
        return 0;
    int need = hlen + GRE_HDR_LEN;
    if (m->m_pkthdr.len < need)
        return drop(sc, m, &gre_stats.gs_short);
    if (m->m_len < need && (m = m_pullup(m, need)) == nullptr)
        return ENOBUFS;
    return gre_input3(sc, m, hlen, proto, mtod(m, const uint8_t *) + hlen);
}

void gre_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off, proto;
    va_offset_proto(ap, &off, &proto);
    va_end(ap);
    if (gre_input2(m, off, proto) == 0)
        rip_input(m, off, proto);
}

void gre_mobile_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off;
    va_offset_proto(ap, &off, nullptr);
    va_end(ap);
    struct gre_softc *sc = gre_lookup(m, IPPROTO_MOBILE);
    if (sc == nullptr) {
        m_freem(m);
        return;
    }
    if ((m = encap_pullup_writable(m, off + MOB_HDR_LEN_S)) == nullptr)
        return;
    struct ifnet *ifp = &sc->sc_if;
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.len);
    uint8_t *ip = mtod(m, uint8_t *);
    uint8_t *mob = ip + off;
    int msize = static_cast<int>(mobh_len(mob));
    if (msize == MOB_HDR_LEN_S)
        std::memcpy(ip + IPH_SRC, mob + MOBH_SRC, 4);
    std::memcpy(ip + IPH_DST, mob + MOBH_DST, 4);
    iph_set_p(ip, mob[MOBH_PROTO]);
    if (gre_in_cksum(mob, msize) != 0) {
        drop(sc, m, &gre_stats.gs_cksum);
        return;
    }
    if (iph_len(ip) < off + msize) {
        drop(sc, m, &gre_stats.gs_short);
        return;
    }
    std::memmove(ip + msize, ip, static_cast<size_t>(off));
    m->m_data += msize;
    m->m_len -= msize;
    m->m_pkthdr.len -= msize;
    ip = mtod(m, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) - msize));
    iph_set_sum_raw(ip, 0);
    iph_set_sum_raw(ip, in_cksum_buf(ip, static_cast<size_t>(off)));
    if (ifp->if_bpf != nullptr)
        bpf_callout(kBpfTapAf, &ifp->if_bpf, AF_INET, m);
    // The packet stays received on the interface it came in on.
    intrq_enqueue(&ipintrq, m, nw_thread_istracked());
}

}  // extern "C"

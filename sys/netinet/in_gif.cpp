// gif over IPv4: the tunnel's entry in the encapsulation table, the outer header on output and
// the checks of received tunnel packets.
#include "sys/netinet/in_gif.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_gif.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_ecn.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/ip_encap_util.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"

extern "C" {
// in_gif_attach hands this entry to encap_attach together with the softc. A packet that matches a
// tunnel's address pair therefore comes in through in_gif_input, which gets its tunnel back with
// encap_getarg. Output takes another path: in_gif_output builds the outer header itself and calls
// ip_output directly.
struct protosw in_gif_protosw = {SOCK_RAW,     &inetdomain, 0,       PR_ATOMIC | PR_ADDR,
                                 in_gif_input, rip_output,  nullptr, rip_ctloutput,
                                 rip_usrreq,   nullptr,     nullptr, nullptr,
                                 nullptr};
}

namespace {

// The fixed IPv6 header without extension headers; this much must be contiguous before the traffic
// class is read or changed.
constexpr int kIp6HdrLen = 40;

struct gif_softc *gif_of(struct ifnet *ifp)
{
    return static_cast<struct gif_softc *>(ifp->if_softc);
}

const struct sockaddr_in *sin_of(const struct sockaddr *sa)
{
    return reinterpret_cast<const struct sockaddr_in *>(sa);
}

// The cached route to the outer destination, looked up again once it is GIF_ROUTE_TTL old or
// for another destination: 0, or ENETUNREACH without one or for one through the tunnel itself.
int outer_route(struct gif_softc *sc, struct in_addr dst)
{
    // ro_dst doubles as the cache key: the cached route counts only for the address stored here.
    auto *cached = reinterpret_cast<struct sockaddr_in *>(&sc->gif_ro.ro_dst);
    int32_t now = static_cast<int32_t>(TIME.tv_sec);
    if (now >= sc->gif_route_expire || cached->sin_family != AF_INET || !in_hosteq(cached->sin_addr, dst)) {
        // Age and a changed destination are handled alike: the key is rewritten and the old
        // reference dropped, and the null ro_rt then forces the lookup below. With GIF_ROUTE_TTL
        // at 10, a route found at time 100 serves until 109 and is looked up again at 110.
        std::memset(sc->gif_ro.ro_dst_space, 0, sizeof sc->gif_ro.ro_dst_space);
        sockaddr_in_init(cached, dst.s_addr, 0);
        gif_release_route(sc);
    }
    if (sc->gif_ro.ro_rt == nullptr) {
        rtalloc(&sc->gif_ro, nullptr);
        if (sc->gif_ro.ro_rt == nullptr)
            return ENETUNREACH;
        // A route through the tunnel itself would bring the wrapped packet back to in_gif_output,
        // to be wrapped again without end. Letting it go leaves ro_rt null, so the next packet
        // repeats the lookup.
        if (sc->gif_ro.ro_rt->rt_ifp == &sc->gif_if) {
            gif_release_route(sc);
            return ENETUNREACH;
        }
        sc->gif_route_expire = now + GIF_ROUTE_TTL;
    }
    return 0;
}

// The outer source is a broadcast address of one of the host's broadcast interfaces.
bool from_local_broadcast(struct in_addr src)
{
    for (struct in_ifaddr *ia = in_ifaddr_first(); ia != nullptr; ia = in_ifaddr_next(ia))
        if ((ia->ia_ifp->if_flags & IFF_BROADCAST) && in_hosteq(ia->ia_broadaddr.sin_addr, src))
            return true;
    return false;
}

// The outer addresses of a received packet against the tunnel's.
bool outer_addresses_ok(struct gif_softc *sc, struct mbuf *m, const uint8_t *ip)
{
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr || sc->gif_psrc->sa_family != AF_INET ||
        sc->gif_pdst->sa_family != AF_INET)
        return false;
    struct in_addr src = {iph_src(ip)}, dst = {iph_dst(ip)};
    // The comparison is crossed, since the peer's source is this end's destination: a tunnel from
    // A to B accepts outer packets from B to A.
    if (!in_hosteq(sin_of(sc->gif_psrc)->sin_addr, dst) || !in_hosteq(sin_of(sc->gif_pdst)->sin_addr, src))
        return false;
    // Multicast, network 0, loopback and first byte 255 cannot be the unicast address of a remote
    // tunnel end, even if the tunnel was configured with one.
    int first = in_first_byte(src.s_addr);
    if (in_multicast_n(src.s_addr) || first == 0 || first == IN_LOOPBACKNET || first == 255)
        return false;
    if (from_local_broadcast(src))
        return false;
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    // IFF_LINK2 turns the ingress filter off, and without a receiving interface there is nothing
    // to compare the route with.
    if ((sc->gif_if.if_flags & IFF_LINK2) || rcvif == nullptr)
        return true;
    // Ingress filter: the source must be reached through the interface the packet came in on.
    struct sockaddr_in s;
    sockaddr_in_init(&s, src.s_addr, 0);
    struct rtentry *rt = rtalloc1(sintosa(&s), 0, nullptr);
    // The verdict is taken while the reference from rtalloc1 is still held; rt must not be read
    // after rtfree.
    bool ok = rt != nullptr && rt->rt_ifp == rcvif;
    if (rt != nullptr)
        rtfree(rt);
    return ok;
}

void drop_nogif(struct mbuf *m)
{
    m_freem(m);
    ip_statinc(IP_STAT_NOGIF);
}

}  // namespace

extern "C" {

int gif_ecn_mode(const struct ifnet *ifp)
{
    return (ifp->if_flags & IFF_LINK1) ? ECN_ALLOWED : ECN_NOCARE;
}

void gif_release_route(struct gif_softc *sc)
{
    // Clearing the pointer makes a repeated call harmless and tells outer_route to look the route
    // up afresh.
    if (sc->gif_ro.ro_rt != nullptr) {
        rtfree(sc->gif_ro.ro_rt);
        sc->gif_ro.ro_rt = nullptr;
    }
}

int in_gif_attach(struct gif_softc *sc)
{
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr)
        return EINVAL;
    // All-ones masks at both ends make the table entry match exactly this address pair. The
    // protocol of -1 leaves the inner protocol open, because in_gif_input sorts IPv4 from IPv6
    // itself.
    struct sockaddr_in mask;
    std::memset(&mask, 0, sizeof mask);
    mask.sin_len = sizeof mask;
    mask.sin_addr.s_addr = INADDR_BROADCAST;
    sc->encap_cookie4 =
        encap_attach(AF_INET, -1, sc->gif_psrc, sintosa(&mask), sc->gif_pdst, sintosa(&mask), &in_gif_protosw, sc);
    return sc->encap_cookie4 == nullptr ? EEXIST : 0;
}

int in_gif_detach(struct gif_softc *sc)
{
    int error = encap_detach(sc->encap_cookie4);
    // The cookie is kept when encap_detach fails, so the registration can still be named in a
    // later call; the route is released either way.
    if (error == 0)
        sc->encap_cookie4 = nullptr;
    gif_release_route(sc);
    return error;
}

int in_gif_output(struct ifnet *ifp, int family, struct mbuf *m)
{
    struct gif_softc *sc = gif_of(ifp);
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr || sc->gif_psrc->sa_family != AF_INET ||
        sc->gif_pdst->sa_family != AF_INET) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    uint8_t proto, tos;
    switch (family) {
    case AF_INET:
        // m_pullup frees the packet when it fails, so this path returns without m_freem.
        if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV4;
        tos = iph_tos(mtod(m, uint8_t *));
        break;
    case AF_INET6:
        if (m->m_len < kIp6HdrLen && (m = m_pullup(m, kIp6HdrLen)) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV6;
        // The first word holds 4 bits of version, 8 of traffic class and 20 of flow label. The
        // shift drops the label and the cast drops the version: 0x6b800000 becomes 0x6b8, then
        // 0xb8.
        tos = static_cast<uint8_t>(get_be32(mtod(m, uint8_t *), 0) >> 20);
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }
    struct in_addr dst = sin_of(sc->gif_pdst)->sin_addr;
    if (in_nullhost(dst)) {
        m_freem(m);
        return ENETUNREACH;
    }
    // The header is put together outside the packet, while m still begins with the inner header,
    // and copied in once encap_prepend has made room. Fields not set below reach ip_output as
    // zero.
    uint8_t hdr[IP_HDR_LEN] = {};
    uint8_t outer_tos = 0;
    ip_ecn_ingress(gif_ecn_mode(ifp), &outer_tos, &tos);
    iph_set_tos(hdr, outer_tos);
    iph_set_len(hdr, static_cast<uint16_t>(m->m_pkthdr.len + IP_HDR_LEN));
    iph_set_ttl(hdr, static_cast<uint8_t>(ip_gif_ttl));
    iph_set_p(hdr, proto);
    iph_set_src(hdr, sin_of(sc->gif_psrc)->sin_addr.s_addr);
    iph_set_dst(hdr, dst.s_addr);
    if ((m = encap_prepend(m, IP_HDR_LEN)) == nullptr)
        return ENOBUFS;
    std::memcpy(mtod(m, void *), hdr, sizeof hdr);
    // The packet still belongs to this function until ip_output takes it, so a failed route lookup
    // has to free it here.
    if (int error = outer_route(sc, dst)) {
        m_freem(m);
        return error;
    }
    return ip_output(m, nullptr, &sc->gif_ro, 0, nullptr, nullptr);
}

void in_gif_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    auto *sc = static_cast<struct gif_softc *>(encap_getarg(m));
    if (sc == nullptr || !(sc->gif_if.if_flags & IFF_UP)) {
        drop_nogif(m);
        return;
    }
    if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
        return;
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (!outer_addresses_ok(sc, m, ip)) {
        drop_nogif(m);
        return;
    }
    // The outer TOS is saved before m_adj cuts the outer header off; ip must not be used after
    // that.
    uint8_t outer_tos = iph_tos(ip);
    m_adj(m, off);
    int mode = gif_ecn_mode(&sc->gif_if);
    int af;
    switch (proto) {
    case IPPROTO_IPV4:
        // The ECN egress step may change the inner header's TOS, so that header has to be
        // contiguous and writable first.
        if ((m = encap_pullup_writable(m, IP_HDR_LEN)) == nullptr)
            return;
        ip_ecn_egress_ip4(mode, outer_tos, mtod(m, uint8_t *));
        af = AF_INET;
        break;
    case IPPROTO_IPV6:
        if ((m = encap_pullup_writable(m, kIp6HdrLen)) == nullptr)
            return;
        ip_ecn_egress_ip6(mode, outer_tos, mtod(m, uint8_t *));
        af = AF_INET6;
        break;
    default:
        drop_nogif(m);
        return;
    }
    gif_input(m, af, &sc->gif_if);
}

}  // extern "C"

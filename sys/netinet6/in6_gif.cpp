// gif over IPv6: the tunnel's entry in the encapsulation table, the outer header on output,
// the checks of received tunnel packets and the route cache flushed on ICMPv6 errors.
#include "sys/netinet6/in6_gif.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_gif.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_gif.h"
#include "sys/netinet/ip_ecn.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/ip_encap_util.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/route/route.h"

namespace {

using input_fn = void (*)(struct mbuf *, ...);
// A function pointer may be kept under another type only if it is cast back before the call, so
// whoever calls through in6_gif_protosw has to use in6_gif_input's own three-argument form. The
// step through void (*)(void) is the usual way to avoid a compiler warning about mismatched
// function types.
input_fn as_input(int (*f)(struct mbuf **, int *, int))
{
    return reinterpret_cast<input_fn>(reinterpret_cast<void (*)(void)>(f));
}

// The first word of an IPv6 header holds the version (4 bits), the traffic class (8) and the flow
// label (20). With a class of 0x02 in6_gif_output builds 0x60200000; on input the shift gives
// 0x602, and the cast to uint8_t drops the version and leaves 0x02.
constexpr int kTclassShift = 20;
constexpr int kPrcHostdead = 6;

struct gif_softc *gif_of(struct ifnet *ifp)
{
    return static_cast<struct gif_softc *>(ifp->if_softc);
}

const struct sockaddr_in6 *sin6_of(const struct sockaddr *sa)
{
    return reinterpret_cast<const struct sockaddr_in6 *>(sa);
}

bool ipv6_tunnel(const struct gif_softc *sc)
{
    // The null tests come first because a tunnel may have no addresses yet. Callers rely on the
    // family test before they read either address through sin6_of, which casts without checking.
    return sc->gif_psrc != nullptr && sc->gif_pdst != nullptr && sc->gif_psrc->sa_family == AF_INET6 &&
           sc->gif_pdst->sa_family == AF_INET6;
}

bool same_addr(const struct in6_addr &a, const uint8_t *b)
{
    return std::memcmp(a.s6_addr, b, 16) == 0;
}

// The cached route to the outer destination, looked up again once it is GIF_ROUTE_TTL old (at
// or past the refresh time: an exact match of the clock would keep a stale route for ever) or
// for another destination: 0, or ENETUNREACH without one or for one through the tunnel itself.
int outer_route(struct gif_softc *sc, const struct in6_addr &dst)
{
    auto *cached = reinterpret_cast<struct sockaddr_in6 *>(&sc->gif_ro.ro_dst);
    int32_t now = static_cast<int32_t>(TIME.tv_sec);
    if (cached->sin6_family != AF_INET6 || !in6_are_addr_equal(&cached->sin6_addr, &dst) ||
        now >= sc->gif_route_expire) {
        std::memset(sc->gif_ro.ro_dst_space, 0, sizeof sc->gif_ro.ro_dst_space);
        sockaddr_in6_init(cached, &dst);
        // With the route released, the block below looks up the new destination. A failed lookup
        // leaves the route null as well, so the next packet tries again without waiting for the
        // refresh time.
        gif_release_route(sc);
    }
    if (sc->gif_ro.ro_rt == nullptr) {
        rtalloc(&sc->gif_ro, nullptr);
        if (sc->gif_ro.ro_rt == nullptr)
            return ENETUNREACH;
        // A route out through this same interface would hand the wrapped packet back to
        // in6_gif_output, which would wrap it again and again.
        if (sc->gif_ro.ro_rt->rt_ifp == &sc->gif_if) {
            gif_release_route(sc);
            return ENETUNREACH;
        }
        sc->gif_route_expire = now + GIF_ROUTE_TTL;
    }
    return 0;
}

// The outer addresses of a received packet against the tunnel's, and the ingress filter: the
// outer source must be reached through the interface the packet came in on.
bool outer_addresses_ok(struct gif_softc *sc, struct mbuf *m, const uint8_t *ip6)
{
    if (!ipv6_tunnel(sc))
        return false;
    // The comparison is crossed: a packet from the far end carries the tunnel's source as its
    // destination and the tunnel's destination as its source.
    if (!same_addr(sin6_of(sc->gif_psrc)->sin6_addr, ip6h_dst(ip6)) ||
        !same_addr(sin6_of(sc->gif_pdst)->sin6_addr, ip6h_src(ip6)))
        return false;
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    // Link2 turns off the ingress filter alone; the address comparison above has already been
    // made. Without a receiving interface there is nothing to compare the route with.
    if ((sc->gif_if.if_flags & IFF_LINK2) || rcvif == nullptr)
        return true;
    struct sockaddr_in6 s;
    struct in6_addr src;
    std::memcpy(src.s6_addr, ip6h_src(ip6), 16);
    sockaddr_in6_init(&s, &src);
    // The lookup returns a reference, which has to be given back whether or not the interface
    // matches.
    struct rtentry *rt = rtalloc1(reinterpret_cast<const struct sockaddr *>(&s), 0, nullptr);
    bool ok = rt != nullptr && rt->rt_ifp == rcvif;
    if (rt != nullptr)
        rtfree(rt);
    return ok;
}

// Frees the packet, so callers must return its result at once and not touch the mbuf again.
int drop_nogif(struct mbuf *m)
{
    m_freem(m);
    ip6_statinc(IP6_STAT_NOGIF);
    return IPPROTO_DONE;
}

}  // namespace

extern "C" {

// in6_gif_attach registers this entry together with the softc, and in6_gif_input gets that softc
// back through encap_getarg. The other handlers are those of raw IPv6 sockets.
struct protosw in6_gif_protosw = {SOCK_RAW,
                                  &inet6domain,
                                  0,
                                  PR_ATOMIC | PR_ADDR,
                                  as_input(in6_gif_input),
                                  rip6_output,
                                  in6_gif_ctlinput,
                                  rip6_ctloutput,
                                  rip6_usrreq,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};

int in6_gif_attach(struct gif_softc *sc)
{
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr)
        return EINVAL;
    struct sockaddr_in6 mask;
    // Address bits are all ones, so both tunnel addresses must match in full; the port, flow and
    // scope fields stay zero in the mask and take no part.
    std::memset(&mask, 0, sizeof mask);
    mask.sin6_len = sizeof mask;
    std::memset(mask.sin6_addr.s6_addr, 0xff, sizeof mask.sin6_addr.s6_addr);
    const auto *m = reinterpret_cast<const struct sockaddr *>(&mask);
    // Protocol -1 ties the entry to no single next header, which is why in6_gif_input tells 4 and
    // 41 apart itself.
    sc->encap_cookie6 = encap_attach(AF_INET6, -1, sc->gif_psrc, m, sc->gif_pdst, m, &in6_gif_protosw, sc);
    return sc->encap_cookie6 == nullptr ? EEXIST : 0;
}

int in6_gif_detach(struct gif_softc *sc)
{
    int error = encap_detach(sc->encap_cookie6);
    // On failure the cookie is kept, since the entry is still in the table and a later detach
    // needs it. The cached route goes in either case.
    if (error == 0)
        sc->encap_cookie6 = nullptr;
    gif_release_route(sc);
    return error;
}

int in6_gif_output(struct ifnet *ifp, int family, struct mbuf *m)
{
    struct gif_softc *sc = gif_of(ifp);
    if (!ipv6_tunnel(sc)) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    uint8_t proto, tos;
    switch (family) {
    case AF_INET:
        // The inner header must be contiguous before its traffic class is read. m_pullup frees the
        // chain when it fails, so there is nothing left to free here.
        if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV4;
        tos = iph_tos(mtod(m, uint8_t *));
        break;
    case AF_INET6:
        if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV6;
        tos = static_cast<uint8_t>(ip6h_flow(mtod(m, uint8_t *)) >> kTclassShift);
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }
    const struct in6_addr dst = sin6_of(sc->gif_pdst)->sin6_addr;
    static constexpr struct in6_addr kUnspecified = {};
    if (in6_are_addr_equal(&dst, &kUnspecified)) {
        m_freem(m);
        return ENETUNREACH;
    }
    uint8_t outer_tos = 0;
    ip_ecn_ingress(gif_ecn_mode(ifp), &outer_tos, &tos);
    // Built on the stack because the inner class and the addresses are settled before there is
    // room in front of the packet; it is copied in once encap_prepend has made that room.
    uint8_t hdr[IP6_HDR_LEN] = {};
    ip6h_set_flow(hdr, 6u << 28 | static_cast<uint32_t>(outer_tos) << kTclassShift);
    ip6h_set_nxt(hdr, proto);
    ip6h_set_hlim(hdr, static_cast<uint8_t>(ip6_gif_hlim));
    std::memcpy(hdr + IP6H_SRC, sin6_of(sc->gif_psrc)->sin6_addr.s6_addr, 16);
    std::memcpy(hdr + IP6H_DST, dst.s6_addr, 16);
    if ((m = encap_prepend(m, IP6_HDR_LEN)) == nullptr)
        return ENOBUFS;
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
        return ENOBUFS;
    std::memcpy(mtod(m, void *), hdr, sizeof hdr);
    if (int error = outer_route(sc, dst)) {
        m_freem(m);
        return error;
    }
    // At the minimum MTU: tunnel packets are fragmented to 1280 bytes rather than left to
    // path-MTU discovery across the tunnel.
    return ip6_output(m, nullptr, &sc->gif_ro, IPV6_MINMTU, nullptr, nullptr, nullptr);
}

int in6_gif_input(struct mbuf **mp, int *offp, int proto)
{
    struct mbuf *m = *mp;
    *mp = nullptr;
    auto *sc = static_cast<struct gif_softc *>(encap_getarg(m));
    if (sc == nullptr || !(sc->gif_if.if_flags & IFF_UP))
        return drop_nogif(m);
    // ip6 points into the first mbuf, so the whole outer header has to be there before the
    // addresses are read.
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
        return IPPROTO_DONE;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    if (!outer_addresses_ok(sc, m, ip6))
        return drop_nogif(m);
    // Read before m_adj cuts the outer headers away, after which ip6 no longer points at packet
    // data. *offp counts everything in front of the inner packet.
    const uint8_t outer_tos = static_cast<uint8_t>(ip6h_flow(ip6) >> kTclassShift);
    m_adj(m, *offp);
    const int mode = gif_ecn_mode(&sc->gif_if);
    int af;
    switch (proto) {
    case IPPROTO_IPV4:
        // The ECN egress step may change the inner header, so it must be writable as well as
        // contiguous: the mbuf storage could be shared with another chain.
        if ((m = encap_pullup_writable(m, IP_HDR_LEN)) == nullptr)
            return IPPROTO_DONE;
        ip_ecn_egress_ip4(mode, outer_tos, mtod(m, uint8_t *));
        af = AF_INET;
        break;
    case IPPROTO_IPV6:
        if ((m = encap_pullup_writable(m, IP6_HDR_LEN)) == nullptr)
            return IPPROTO_DONE;
        ip_ecn_egress_ip6(mode, outer_tos, mtod(m, uint8_t *));
        af = AF_INET6;
        break;
    default:
        return drop_nogif(m);
    }
    gif_input(m, af, &sc->gif_if);
    return IPPROTO_DONE;
}

void *in6_gif_ctlinput(int cmd, const struct sockaddr *sa, void *d)
{
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6))
        return nullptr;
    // The range test must precede the index into inet6ctlerrmap. Without d there is no offending
    // packet to tell which tunnel the error is about.
    if (cmd < 0 || cmd >= PRC6_NCMDS || cmd == kPrcHostdead || inet6ctlerrmap[cmd] == 0 || d == nullptr)
        return nullptr;
    const auto *ip6cp = static_cast<const struct ip6ctlparam *>(d);
    if (ip6cp->ip6c_ip6 == nullptr)
        return nullptr;
    const uint8_t *offending = static_cast<const uint8_t *>(ip6cp->ip6c_ip6);
    for (struct gif_softc *sc = gif_softc_list.lh_first; sc != nullptr; sc = sc->gif_list.le_next) {
        if (!(sc->gif_if.if_flags & IFF_RUNNING) || sc->gif_psrc == nullptr || sc->gif_psrc->sa_family != AF_INET6)
            continue;
        if (sc->gif_ro.ro_rt == nullptr)
            continue;
        const auto *cached = reinterpret_cast<const struct sockaddr_in6 *>(&sc->gif_ro.ro_dst);
        // The offending packet is one that was sent, so its destination is the tunnel's far end.
        // Releasing the route makes outer_route look it up again for the next packet. The loop
        // goes on, as several tunnels may share a far end.
        if (cached->sin6_family == AF_INET6 && same_addr(cached->sin6_addr, ip6h_dst(offending)))
            gif_release_route(sc);
    }
    return nullptr;
}

}  // extern "C"

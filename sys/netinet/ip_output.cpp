// IPv4 output: every packet this host originates or forwards. Options are inserted, the header
// built, the route and interface chosen (or the socket's multicast interface), the source
// filled in, multicast looped back to local members, the filters run, checksums split between
// the interface and software, large TCP packets handed to segmentation, and whatever is larger
// than the path MTU fragmented, all fragments or none.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/route/route.h"
#include "sys/netipsec/ipsec_var.h"

extern "C" {

// Parts that are not built yet: multicast routing, and the loopback checksum switches of TCP
// and UDP (off until they exist).
extern struct socket *ip_mrouter;
int ip_mforward(struct mbuf *m, struct ifnet *ifp);
extern int tcp_do_loopback_cksum;
extern int udp_do_loopback_cksum;
#pragma weak ip_mrouter
#pragma weak ip_mforward
#pragma weak tcp_do_loopback_cksum
#pragma weak udp_do_loopback_cksum

}  // extern "C"

namespace {

constexpr uint32_t kRtvMtu = 0x1;   // the route's MTU is locked
constexpr uint32_t kTransport = M_CSUM_TCPv4 | M_CSUM_UDPv4;

struct sockaddr_in *cache_dst(struct route_cache *ro) { return reinterpret_cast<struct sockaddr_in *>(&ro->ro_dst); }

// The options of a socket inserted after the 20-byte header; the packet unchanged when they do
// not fit or no mbuf can be had.
struct mbuf *insert_options(struct mbuf *m, struct mbuf *opt, unsigned *hlen)
{
    int optlen = opt->m_len - static_cast<int>(sizeof(struct in_addr));
    uint8_t *ip = mtod(m, uint8_t *);
    if (optlen <= 0 || optlen + iph_len(ip) > IP_MAXPACKET)
        return m;
    uint32_t first_hop;
    std::memcpy(&first_hop, mtod(opt, uint8_t *), sizeof first_hop);
    if (first_hop != 0)
        iph_set_dst(ip, first_hop);
    bool in_place = m_leadingspace(m) >= optlen && (!(m->m_flags & M_EXT) || (m->m_flags & M_EXT_CLUSTER));
    if (in_place) {
        m->m_data -= optlen;
        m->m_len += optlen;
        m->m_pkthdr.len += optlen;
        std::memmove(mtod(m, uint8_t *), ip, IP_HDR_LEN);
    } else {
        struct mbuf *n = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (n == nullptr)
            return m;
        m_move_pkthdr(n, m);
        n->m_pkthdr.len += optlen;
        m->m_len -= IP_HDR_LEN;
        m->m_data += IP_HDR_LEN;
        n->m_next = m;
        n->m_data += max_linkhdr;
        n->m_len = optlen + IP_HDR_LEN;
        std::memcpy(mtod(n, uint8_t *), ip, IP_HDR_LEN);
        m = n;
    }
    ip = mtod(m, uint8_t *);
    std::memcpy(ip + IP_HDR_LEN, mtod(opt, uint8_t *) + sizeof(struct in_addr), static_cast<size_t>(optlen));
    iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) + optlen));
    *hlen = IP_HDR_LEN + static_cast<unsigned>(optlen);
    return m;
}

// The source an interface address gives (through its source-selection hook when it has one).
uint32_t source_of(struct in_ifaddr *ia, const struct sockaddr_in *dst)
{
    struct ifaddr *ifa = &ia->ia_ifa;
    if (ifa->ifa_getifa != nullptr) {
        struct ifaddr *chosen = ifa->ifa_getifa(ifa, reinterpret_cast<const struct sockaddr *>(dst));
        if (chosen != nullptr && chosen->ifa_addr != nullptr && chosen->ifa_addr->sa_family == AF_INET)
            return csatosin(chosen->ifa_addr)->sin_addr.s_addr;
    }
    return ia->ia_addr.sin_addr.s_addr;
}

bool transport_checksum_needed(const struct ifnet *ifp, uint32_t flags)
{
    if (!(ifp->if_flags & IFF_LOOPBACK))
        return true;
    if ((flags & M_CSUM_UDPv4) && &udp_do_loopback_cksum != nullptr && udp_do_loopback_cksum)
        return true;
    if ((flags & M_CSUM_TCPv4) && &tcp_do_loopback_cksum != nullptr && tcp_do_loopback_cksum)
        return true;
    return false;
}

// A copy of a multicast packet for the host's own members, through the loopback path.
void mloopback(struct ifnet *ifp, struct mbuf *m, struct sockaddr_in *dst)
{
    struct mbuf *copy = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (copy == nullptr)
        return;
    unsigned hlen = iph_hlen(mtod(m, uint8_t *));
    if ((copy = m_pullup(copy, static_cast<int>(hlen))) == nullptr)
        return;
    if (copy->m_pkthdr.csum_flags & kTransport) {
        in_delayed_cksum(copy);
        copy->m_pkthdr.csum_flags &= ~kTransport;
    }
    uint8_t *ip = mtod(copy, uint8_t *);
    iph_set_sum_raw(ip, 0);
    iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(copy, static_cast<int>(hlen))));
    copy->m_pkthdr.csum_flags &= ~M_CSUM_IPv4;
    looutput(ifp, copy, reinterpret_cast<const struct sockaddr *>(dst), nullptr);
}

int run_output_filters(struct mbuf **mp, struct ifnet *ifp)
{
    if (pfil_head_is_empty_dir(&inet_pfil_hook, PFIL_OUT))
        return 0;
    int error = pfil_run_hooks(&inet_pfil_hook, mp, ifp, PFIL_OUT);
    if (error != 0)
        return error;
    return *mp == nullptr ? -1 : 0;
}

// Hands a packet that fits (or is to be segmented) to the interface.
int send_whole(struct ifnet *ifp, struct mbuf *m, struct sockaddr_in *dst, struct rtentry *rt, uint32_t sw_csum,
               unsigned hlen)
{
    uint8_t *ip = mtod(m, uint8_t *);
    iph_set_sum_raw(ip, 0);
    bool tso = (m->m_pkthdr.csum_flags & M_CSUM_TSOv4) != 0;
    if (!tso) {
        if (sw_csum & M_CSUM_IPv4) {
            iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(m, static_cast<int>(hlen))));
            m->m_pkthdr.csum_flags &= ~M_CSUM_IPv4;
        }
        if (sw_csum & kTransport) {
            if (transport_checksum_needed(ifp, sw_csum & kTransport))
                in_delayed_cksum(m);
            m->m_pkthdr.csum_flags &= ~kTransport;
        }
    }
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(dst);
    if (tso && !(ifp->if_capenable_tx & IFCAP_TSOv4))
        return ip_tso_output(ifp, m, sa, rt);
    return ifp->if_output(ifp, m, sa, rt);
}

// Fragments a packet larger than the MTU and sends every fragment; the first error.
int send_fragments(struct ifnet *ifp, struct mbuf *m, struct sockaddr_in *dst, struct rtentry *rt, uint32_t sw_csum,
                   unsigned long mtu, int *mtu_p)
{
    if (m->m_pkthdr.csum_flags & kTransport) {
        if (transport_checksum_needed(ifp, m->m_pkthdr.csum_flags & kTransport))
            in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~kTransport;
    }
    (void)sw_csum;
    if (iph_off(mtod(m, uint8_t *)) & IP_DF) {
        if (mtu_p != nullptr)
            *mtu_p = static_cast<int>(mtu);
        ip_statinc(IP_STAT_CANTFRAG);
        m_freem(m);
        return EMSGSIZE;
    }
    if (int error = ip_fragment(m, ifp, mtu))
        return error;
    int error = 0;
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(dst);
    for (struct mbuf *next; m != nullptr; m = next) {
        next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (error == 0)
            error = ifp->if_output(ifp, m, sa, rt);
        else
            m_freem(m);
    }
    if (error == 0)
        ip_statinc(IP_STAT_FRAGMENTED);
    return error;
}

struct output_args {
    struct mbuf *opt;
    struct route_cache *ro;
    int flags;
    struct ip_moptions *imo;
    struct socket *so;
    int *mtu_p;
    struct ifnet *bindif;
};

// One packet on its way out, as the steps of output fill it in.
struct outgoing {
    struct mbuf *m;
    uint8_t *ip;  // its header
    unsigned hlen;
    struct route_cache *ro;   // the caller's route cache, or a private one
    struct sockaddr_in *dst;  // where the interface sends it (a gateway, or the destination)
    struct ifnet *ifp = nullptr;
    struct in_ifaddr *ia = nullptr;
    unsigned long mtu = 0;
    bool mcast = false, lbcast = false;
    bool protect_fragments = false;  // each fragment goes back through output for IPsec
};

// The end of a step: on to the next one (no value), or the result of the call, the packet
// sent or freed.
using step = std::optional<int>;

int output(struct mbuf *m, const output_args &a);

step drop(outgoing &o, int error)
{
    m_freem(o.m);
    return error;
}

// The options inserted and the header completed; a forwarded or raw header is taken as it is.
void complete_header(outgoing &o, const output_args &a)
{
    o.hlen = IP_HDR_LEN;
    if (a.opt != nullptr)
        o.m = insert_options(o.m, a.opt, &o.hlen);
    o.ip = mtod(o.m, uint8_t *);
    if (a.flags & (IP_FORWARDING | IP_RAWOUTPUT)) {
        o.hlen = iph_hlen(o.ip);
        return;
    }
    iph_set_vhl(o.ip, o.hlen);
    iph_set_off(o.ip, 0);
    // A super-segment takes the identifications of the segments it will be cut into.
    unsigned count = 1;
    if ((o.m->m_pkthdr.csum_flags & M_CSUM_TSOv4) && o.m->m_pkthdr.segsz > 0)
        count = (iph_len(o.ip) - o.hlen + o.m->m_pkthdr.segsz - 1) / o.m->m_pkthdr.segsz;
    iph_set_id(o.ip, ip_newid(count));
    ip_statinc(IP_STAT_LOCALOUT);
}

// The cached route serves only while it is up and for this destination.
void check_cached_route(outgoing &o)
{
    struct route_cache *ro = o.ro;
    o.dst = cache_dst(ro);
    if (ro->ro_rt != nullptr &&
        (!(ro->ro_rt->rt_flags & RTF_UP) || o.dst->sin_family != AF_INET || o.dst->sin_addr.s_addr != iph_dst(o.ip))) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if (ro->ro_rt == nullptr) {
        std::memset(ro->ro_dst_space, 0, sizeof ro->ro_dst_space);
        sockaddr_in_init(o.dst, iph_dst(o.ip), 0);
    }
}

// The interface: a directly attached network's (not routing), the socket's multicast
// interface for a group or the local broadcast, else the route's.
step choose_interface(outgoing &o, const output_args &a)
{
    o.mcast = in_multicast_n(iph_dst(o.ip));
    o.lbcast = iph_dst(o.ip) == INADDR_BROADCAST;
    if (a.flags & IP_ROUTETOIF) {
        struct ifaddr *ifa = ifa_ifwithladdr(reinterpret_cast<const struct sockaddr *>(o.dst), a.bindif);
        if (ifa == nullptr) {
            ip_statinc(IP_STAT_NOROUTE);
            return drop(o, ENETUNREACH);
        }
        o.ia = ifatoia(ifa);
        o.ifp = o.ia->ia_ifp;
        o.mtu = o.ifp->if_mtu;
        iph_set_ttl(o.ip, a.bindif != nullptr ? IP_DEFTTL : 1);
        return {};
    }
    if ((o.mcast || o.lbcast) && a.imo != nullptr && a.imo->imo_multicast_ifp != nullptr) {
        o.ifp = a.imo->imo_multicast_ifp;
        o.mtu = o.ifp->if_mtu;
        o.ia = in_ifaddr_of_ifp(o.ifp);
        return {};
    }
    if (o.ro->ro_rt == nullptr)
        rtalloc(o.ro, a.bindif);
    if (o.ro->ro_rt == nullptr) {
        ip_statinc(IP_STAT_NOROUTE);
        return drop(o, EHOSTUNREACH);
    }
    struct rtentry *rt = o.ro->ro_rt;
    o.ia = ifatoia(rt->rt_ifa);
    o.ifp = rt->rt_ifp;
    o.mtu = rt->rt_rmx.rmx_mtu != 0 ? rt->rt_rmx.rmx_mtu : o.ifp->if_mtu;
    rt->rt_use++;
    if (rt->rt_flags & RTF_GATEWAY)
        o.dst = reinterpret_cast<struct sockaddr_in *>(rt->rt_gateway);
    return {};
}

// A group or the local broadcast: the TTL the socket asked for, an interface that can send it,
// the group or broadcast address itself as the link destination, a source, the copy for local
// members (or the multicast router's forwarding), and no packet at all with TTL 0 or on a
// loopback.
step group_destination(outgoing &o, const output_args &a)
{
    o.m->m_flags |= o.mcast ? M_MCAST : M_BCAST;
    if (a.imo != nullptr)
        iph_set_ttl(o.ip, a.imo->imo_multicast_ttl);
    else if (!(o.lbcast && a.bindif != nullptr))
        iph_set_ttl(o.ip, IP_DEFAULT_MULTICAST_TTL);
    if (o.ifp == nullptr || (o.mcast && !(o.ifp->if_flags & IFF_MULTICAST)) ||
        (o.lbcast && !(o.ifp->if_flags & (IFF_BROADCAST | IFF_POINTOPOINT)))) {
        ip_statinc(IP_STAT_NOROUTE);
        return drop(o, ENETUNREACH);
    }
    o.dst = cache_dst(o.ro);
    if (in_nullhost({iph_src(o.ip)}) && a.bindif == nullptr) {
        struct in_ifaddr *first = in_ifaddr_of_ifp(o.ifp);
        if (first == nullptr)
            return drop(o, EADDRNOTAVAIL);
        iph_set_src(o.ip, source_of(first, o.dst));
    }
    if (o.mcast) {
        struct in_multi *inm = in_lookup_multi({iph_dst(o.ip)}, o.ifp);
        if (inm != nullptr && (a.imo == nullptr || a.imo->imo_multicast_loop)) {
            mloopback(o.ifp, o.m, o.dst);
        } else if (&ip_mrouter != nullptr && ip_mrouter != nullptr && !(a.flags & IP_FORWARDING) &&
                   &ip_mforward != nullptr && ip_mforward(o.m, o.ifp) != 0) {
            return drop(o, 0);
        }
    }
    if (iph_ttl(o.ip) == 0 || (o.ifp->if_flags & IFF_LOOPBACK))
        return drop(o, 0);
    return {};
}

// A unicast destination: the interface's address as source when the sender left it open, no
// multicast source, and a directed broadcast only where the interface broadcasts, the socket
// allows it and it needs no fragments.
step unicast_destination(outgoing &o, const output_args &a)
{
    if (in_nullhost({iph_src(o.ip)}) && o.ia != nullptr)
        iph_set_src(o.ip, source_of(o.ia, o.dst));
    if (in_multicast_n(iph_src(o.ip))) {
        ip_statinc(IP_STAT_ODROPPED);
        return drop(o, EADDRNOTAVAIL);
    }
    if (!in_broadcast(o.dst->sin_addr, o.ifp)) {
        o.m->m_flags &= ~M_BCAST;
        return {};
    }
    if (!(o.ifp->if_flags & IFF_BROADCAST))
        return drop(o, EADDRNOTAVAIL);
    if (!(a.flags & IP_ALLOWBROADCAST))
        return drop(o, EACCES);
    if (iph_len(o.ip) > o.mtu)
        return drop(o, EMSGSIZE);
    o.m->m_flags |= M_BCAST;
    return {};
}

// The output filters, before IPsec when pfil_ipsec asks so, else after it.
step filter(outgoing &o)
{
    int error = run_output_filters(&o.m, o.ifp);
    if (error < 0)
        return 0;
    if (error > 0)
        return drop(o, error);
    o.ip = mtod(o.m, uint8_t *);
    return {};
}

// IPsec's decision: the packet protected (and sent later), dropped by policy, or on in the clear;
// a packet that must be protected fragment by fragment leaves with a smaller MTU.
step protect(outgoing &o, const output_args &a)
{
    if (!zyxvyo_ipsec_enabled)
        return {};
    int error = 0;
    unsigned long frag_mtu = 0;
    if (ip_output_ipsec(&o.m, a.flags, a.so, &error, &frag_mtu))
        return error;
    if (frag_mtu != 0 && frag_mtu < o.mtu) {
        o.mtu = frag_mtu;
        o.protect_fragments = true;
    }
    o.ip = mtod(o.m, uint8_t *);
    return {};
}

step filter_and_protect(outgoing &o, const output_args &a)
{
    if (pfil_ipsec)
        if (step r = filter(o))
            return r;
    if (step r = protect(o, a))
        return r;
    if (!pfil_ipsec)
        if (step r = filter(o))
            return r;
    return {};
}

// The fragments of a packet to be protected one by one: each goes through output again with
// its header as it stands.
int resend_fragments(outgoing &o, const output_args &a)
{
    if (o.m->m_pkthdr.csum_flags & kTransport) {
        in_delayed_cksum(o.m);
        o.m->m_pkthdr.csum_flags &= ~kTransport;
    }
    if (int error = ip_fragment(o.m, o.ifp, o.mtu))
        return error;
    int error = 0;
    for (struct mbuf *m = o.m, *next; m != nullptr; m = next) {
        next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (error != 0) {
            m_freem(m);
            continue;
        }
        output_args fa = a;
        fa.opt = nullptr;
        fa.flags = a.flags | IP_RAWOUTPUT;
        error = output(m, fa);
    }
    return error;
}

// The segments a super-segment becomes: header and segment size within the MTU.
bool tso_segments_fit(const outgoing &o)
{
    uint8_t th[TCP_HDR_LEN];
    if (o.m->m_pkthdr.len < static_cast<int>(o.hlen + TCP_HDR_LEN))
        return false;
    m_copydata(o.m, static_cast<int>(o.hlen), TCP_HDR_LEN, th);
    return o.hlen + tcph_hlen(th) + o.m->m_pkthdr.segsz <= o.mtu;
}

// The checksums split between the interface and software, then the packet whole (or for
// segmentation) or in fragments.
int transmit(outgoing &o, const output_args &a)
{
    o.m->m_pkthdr.csum_data |= static_cast<uint32_t>(o.hlen) << 16;
    if (!(o.ifp->if_flags & IFF_LOOPBACK) || ip_do_loopback_cksum)
        o.m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
    uint32_t sw_csum = o.m->m_pkthdr.csum_flags & ~o.ifp->if_csum_flags_tx;
    struct rtentry *rt = o.ro->ro_rt;
    if (o.m->m_pkthdr.csum_flags & M_CSUM_TSOv4) {
        // A forwarded super-segment is cut into segments of the size it came with: they must
        // fit the way out as they fitted the way in.
        if (!tso_segments_fit(o)) {
            if (a.mtu_p != nullptr)
                *a.mtu_p = static_cast<int>(o.mtu);
            ip_statinc(IP_STAT_CANTFRAG);
            m_freem(o.m);
            return EMSGSIZE;
        }
        return send_whole(o.ifp, o.m, o.dst, rt, sw_csum, o.hlen);
    }
    if (iph_len(o.ip) <= o.mtu)
        return send_whole(o.ifp, o.m, o.dst, rt, sw_csum, o.hlen);
    if (o.protect_fragments)
        return resend_fragments(o, a);
    return send_fragments(o.ifp, o.m, o.dst, rt, sw_csum, o.mtu, a.mtu_p);
}

step route_and_send(outgoing &o, const output_args &a)
{
    complete_header(o, a);
    check_cached_route(o);
    if (step r = choose_interface(o, a))
        return r;
    if (step r = (o.mcast || o.lbcast) ? group_destination(o, a) : unicast_destination(o, a))
        return r;
    if ((a.flags & IP_MTUDISC) && o.ro->ro_rt != nullptr && !(o.ro->ro_rt->rt_rmx.rmx_locks & kRtvMtu))
        iph_set_off(o.ip, static_cast<uint16_t>(iph_off(o.ip) | IP_DF));
    if (step r = filter_and_protect(o, a))
        return r;
    return transmit(o, a);
}

int output(struct mbuf *m, const output_args &a)
{
    // A caller without a route cache gets one for this packet only.
    struct route_cache private_ro;
    outgoing o;
    o.m = m;
    o.ro = a.ro;
    if (o.ro == nullptr) {
        std::memset(&private_ro, 0, sizeof private_ro);
        o.ro = &private_ro;
    }
    int error = *route_and_send(o, a);
    if (o.ro == &private_ro && private_ro.ro_rt != nullptr)
        rtfree(private_ro.ro_rt);
    return error;
}

}  // namespace

extern "C" {

int ip_output(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    output_args a;
    a.opt = va_arg(ap, struct mbuf *);
    a.ro = va_arg(ap, struct route_cache *);
    a.flags = va_arg(ap, int);
    a.imo = va_arg(ap, struct ip_moptions *);
    a.so = va_arg(ap, struct socket *);
    a.mtu_p = (a.flags & IP_RETURNMTU) ? va_arg(ap, int *) : nullptr;
    a.bindif = (a.flags & IP_BOUNDIF) ? va_arg(ap, struct ifnet *) : nullptr;
    va_end(ap);
    return output(m, a);
}

int ip_fragment(struct mbuf *m, struct ifnet *ifp, unsigned long mtu)
{
    uint8_t *ip = mtod(m, uint8_t *);
    const unsigned hlen = iph_hlen(ip);
    const uint32_t sw_csum = m->m_pkthdr.csum_flags & ~(ifp != nullptr ? ifp->if_csum_flags_tx : 0);
    long data = mtu > hlen ? static_cast<long>((mtu - hlen) & ~7ul) : 0;
    if (data < 8) {
        m_freem(m);
        return EMSGSIZE;
    }
    const int total = iph_len(ip);
    const uint16_t ipoff = iph_off(ip);
    const int firstlen = static_cast<int>(data);
    int error = 0, later = 0;
    struct mbuf **mnext = &m->m_nextpkt;
    for (int off = static_cast<int>(hlen) + firstlen; off < total; off += static_cast<int>(data)) {
        struct mbuf *mh = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (mh == nullptr) {
            ip_statinc(IP_STAT_ODROPPED);
            error = ENOBUFS;
            break;
        }
        *mnext = mh;
        mnext = &mh->m_nextpkt;
        mh->m_data += max_linkhdr;
        uint8_t *mhip = mtod(mh, uint8_t *);
        std::memcpy(mhip, ip, IP_HDR_LEN);
        int mhlen = IP_HDR_LEN;
        if (hlen > IP_HDR_LEN) {
            mhlen = ip_optcopy(ip, mhip) + IP_HDR_LEN;
            iph_set_hlen(mhip, static_cast<unsigned>(mhlen));
        }
        mh->m_len = mhlen;
        int len = static_cast<int>(data);
        uint16_t frag = static_cast<uint16_t>(((off - static_cast<int>(hlen)) >> 3) + (ipoff & ~IP_MF));
        if (ipoff & IP_MF)
            frag |= IP_MF;
        if (off + len >= total)
            len = total - off;
        else
            frag |= IP_MF;
        iph_set_off(mhip, frag);
        iph_set_len(mhip, static_cast<uint16_t>(len + mhlen));
        mh->m_next = m_copym(m, off, len, M_DONTWAIT);
        if (mh->m_next == nullptr) {
            ip_statinc(IP_STAT_ODROPPED);
            error = ENOBUFS;
            break;
        }
        mh->m_pkthdr.len = mhlen + len;
        mh->m_pkthdr.rcvif = nullptr;
        mh->m_flags |= m->m_flags & (M_BCAST | M_MCAST);
        iph_set_sum_raw(mhip, 0);
        if (sw_csum & M_CSUM_IPv4) {
            iph_set_sum_raw(mhip, static_cast<uint16_t>(in_cksum(mh, mhlen)));
        } else {
            mh->m_pkthdr.csum_flags = M_CSUM_IPv4;
            mh->m_pkthdr.csum_data = static_cast<uint32_t>(mhlen) << 16;
        }
        ip_statinc(IP_STAT_OFRAGMENTS);
        later++;
    }
    if (error == 0) {
        // The packet itself becomes the first fragment.
        m_adj(m, static_cast<int>(hlen) + firstlen - total);
        iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
        iph_set_off(ip, static_cast<uint16_t>(iph_off(ip) | IP_MF));
        iph_set_sum_raw(ip, 0);
        if (sw_csum & M_CSUM_IPv4) {
            iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(m, static_cast<int>(hlen))));
            m->m_pkthdr.csum_flags &= ~M_CSUM_IPv4;
        }
        // All fragments or none: the queue must take the later ones too.
        if (ifp != nullptr && ifp->if_snd.ifq_maxlen - ifp->if_snd.ifq_len < later) {
            ip_statinc(IP_STAT_ODROPPED);
            ifp->if_snd.ifq_drops++;
            error = ENOBUFS;
        }
    }
    if (error != 0) {
        for (struct mbuf *next; m != nullptr; m = next) {
            next = m->m_nextpkt;
            m_freem(m);
        }
    }
    return error;
}

int ip_optcopy(const uint8_t *src, uint8_t *dst)
{
    const uint8_t *cp = src + IP_HDR_LEN;
    uint8_t *dp = dst + IP_HDR_LEN;
    unsigned cnt = iph_hlen(src) - IP_HDR_LEN;
    for (unsigned optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL)
            break;
        if (opt == IPOPT_NOP) {
            *dp++ = IPOPT_NOP;
            optlen = 1;
            continue;
        }
        optlen = ipopt_len(cp, cnt);
        if (optlen == 0)
            break;   // malformed: nothing more is copied
        if (IPOPT_COPIED(opt)) {
            std::memcpy(dp, cp, optlen);
            dp += optlen;
        }
    }
    int len = static_cast<int>(dp - (dst + IP_HDR_LEN));
    for (; len & 3; len++)
        *dp++ = IPOPT_EOL;
    return len;
}

void in_delayed_cksum(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    int offset = static_cast<int>(iph_hlen(ip));
    uint16_t csum = static_cast<uint16_t>(in4_cksum(m, 0, offset, iph_len(ip) - offset));
    if (csum == 0 && (m->m_pkthdr.csum_flags & M_CSUM_UDPv4))
        csum = 0xffff;
    offset += static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
    if (offset + static_cast<int>(sizeof csum) > m->m_len)
        m_copyback(m, offset, sizeof csum, &csum);
    else
        std::memcpy(mtod(m, uint8_t *) + offset, &csum, sizeof csum);
}

}  // extern "C"

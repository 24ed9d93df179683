// IPv4 input: every IPv4 packet that reaches the stack context, from the input queue or from
// code that already runs there (loopback, tunnels). It is checked, filtered, its options
// processed, and delivered to its protocol, queued for reassembly, forwarded or dropped; every
// drop is counted and nothing is reported to a client.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/device/evcnt.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"

extern "C" {

struct pfil_head inet_pfil_hook;
struct route_cache ipforward_rt;
// The routing generation ipforward_rt was looked up in.
static uint32_t ipforward_rt_gen;

// Parts that are not built yet: the queueing disciplines' input hook and multicast routing.
extern int (*altq_input)(struct mbuf *m, int af);
extern struct socket *ip_mrouter;
int ip_mforward(struct mbuf *m, struct ifnet *ifp);
#pragma weak altq_input
#pragma weak ip_mrouter
#pragma weak ip_mforward

}  // extern "C"

namespace {

void drop(struct mbuf *m, int counter)
{
    ip_statinc(counter);
    m_freem(m);
}

bool is_loopback(const struct ifnet *ifp) { return ifp != nullptr && (ifp->if_flags & IFF_LOOPBACK); }

bool multicast_router_active() { return &ip_mrouter != nullptr && ip_mrouter != nullptr; }

// The header checksum, with the interface's verdict where it gave one.
bool header_checksum_ok(struct mbuf *m, struct ifnet *ifp, unsigned hlen)
{
    uint32_t rx = ifp != nullptr ? ifp->if_csum_flags_rx : 0;
    switch (m->m_pkthdr.csum_flags & ((rx & M_CSUM_IPv4) | M_CSUM_IPv4_BAD)) {
    case M_CSUM_IPv4 | M_CSUM_IPv4_BAD:
        ip_hwcsum_bad.ev_count++;
        return false;
    case M_CSUM_IPv4:
        ip_hwcsum_ok.ev_count++;
        return true;
    default:
        if (is_loopback(ifp) && !ip_do_loopback_cksum)
            return true;
        ip_swcsum.ev_count++;
        return in_cksum(m, static_cast<int>(hlen)) == 0;
    }
}

// A broadcast address of the receiving interface (or any packet while one of its
// addresses is still 0.0.0.0, as address discovery needs).
bool for_our_broadcast(struct ifnet *ifp, uint32_t dst)
{
    if (ifp == nullptr || !(ifp->if_flags & IFF_BROADCAST))
        return false;
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        struct in_ifaddr *ia = ifatoia(ifa);
        if (dst == ia->ia_broadaddr.sin_addr.s_addr || dst == ia->ia_netbroadcast || dst == ia->ia_subnet ||
            dst == ia->ia_net || in_nullhost(ia->ia_addr.sin_addr))
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

void ip_intr(struct mbuf *m)
{
    ip_input(m);
}

void ip_input(struct mbuf *m)
{
    if (in_ifaddrhead.tqh_first == nullptr) {
        m_freem(m);
        return;
    }
    ip_statinc(IP_STAT_TOTAL);
    if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr) {
        ip_statinc(IP_STAT_TOOSMALL);
        return;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    if (iph_version(ip) != IPVERSION)
        return drop(m, IP_STAT_BADVERS);
    unsigned hlen = iph_hlen(ip);
    if (hlen < IP_HDR_LEN)
        return drop(m, IP_STAT_BADHLEN);
    if (hlen > static_cast<unsigned>(m->m_len)) {
        if ((m = m_pullup(m, static_cast<int>(hlen))) == nullptr) {
            ip_statinc(IP_STAT_BADHLEN);
            return;
        }
        ip = mtod(m, uint8_t *);
    }
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (in_multicast_n(iph_src(ip)))
        return drop(m, IP_STAT_BADADDR);
    if ((in_first_byte(iph_src(ip)) == IN_LOOPBACKNET || in_first_byte(iph_dst(ip)) == IN_LOOPBACKNET) &&
        !is_loopback(ifp))
        return drop(m, IP_STAT_BADADDR);
    if (!header_checksum_ok(m, ifp, hlen))
        return drop(m, IP_STAT_BADSUM);

    const int len = iph_len(ip);
    if (len < static_cast<int>(hlen))
        return drop(m, IP_STAT_BADLEN);
    if (m->m_pkthdr.len < len)
        return drop(m, IP_STAT_TOOSHORT);
    if (m->m_pkthdr.len > len) {
        if (m->m_len == m->m_pkthdr.len) {
            m->m_len = len;
            m->m_pkthdr.len = len;
        } else {
            m_adj(m, len - m->m_pkthdr.len);
        }
    }
    m->m_flags |= M_CANFASTFWD;

    int srcrt = 0;
    if (ip_input_run_filters(&m, ifp, &srcrt) != 0 || m == nullptr)
        return;
    ip = mtod(m, uint8_t *);
    hlen = iph_hlen(ip);

    if (&altq_input != nullptr && altq_input != nullptr && altq_input(m, AF_INET) == 0)
        return;

    ip_nhops = 0;
    if (hlen > IP_HDR_LEN && ip_dooptions(m))
        return;
    ip = mtod(m, uint8_t *);

    const bool checkif = ip_checkinterface && !ipforwarding && ifp != nullptr && !is_loopback(ifp);
    const struct in_addr dst = {iph_dst(ip)};
    bool ours = false, downmatch = false;
    for (struct in_ifaddr *ia = in_ifaddr_bucket_of(dst)->lh_first; ia != nullptr && !ours; ia = ia->ia_hash.le_next) {
        if (!in_hosteq(ia->ia_addr.sin_addr, dst) || (checkif && ia->ia_ifp != ifp))
            continue;
        if (ia->ia_ifp->if_flags & IFF_UP)
            ours = true;
        else
            downmatch = true;
    }
    if (!ours && for_our_broadcast(ifp, dst.s_addr))
        ours = true;
    if (!ours && in_multicast_n(dst.s_addr)) {
        if (multicast_router_active()) {
            if (&ip_mforward != nullptr && ip_mforward(m, ifp) != 0)
                return drop(m, IP_STAT_CANTFORWARD);
            if (iph_p(ip) == IPPROTO_IGMP)
                ours = true;
            else
                ip_statinc(IP_STAT_FORWARD);
        }
        if (!ours) {
            if (in_lookup_multi(dst, ifp) == nullptr)
                return drop(m, IP_STAT_CANTFORWARD);
            ours = true;
        }
    }
    if (!ours && (dst.s_addr == INADDR_BROADCAST || dst.s_addr == INADDR_ANY))
        ours = true;
    if (!ours) {
        if (!ipforwarding)
            return drop(m, IP_STAT_CANTFORWARD);
        if (downmatch) {
            icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0);
            ip_statinc(IP_STAT_CANTFORWARD);
            return;
        }
        if (!ip_input_forward_policy(m))
            return;
        ip_forward(m, srcrt);
        return;
    }

    if (iph_is_fragment(ip)) {
        if ((m = ip_reass_packet(m)) == nullptr)
            return;
        ip = mtod(m, uint8_t *);
        hlen = iph_hlen(ip);
    }
    const uint8_t p = iph_p(ip);
    const struct protosw *pr = &inetsw[ip_protox[p]];
    if ((pr->pr_flags & PR_LASTHDR) && !ip_input_deliver_policy(m)) {
        m_freem(m);
        return;
    }
    ip_statinc(IP_STAT_DELIVERED);
    pr->pr_input(m, static_cast<int>(hlen), static_cast<int>(p));
}

int in_canforward(struct in_addr in)
{
    uint32_t a = ntoh32(in.s_addr);
    unsigned first = a >> 24;
    return !(first == 0 || first == IN_LOOPBACKNET || first >= 224);
}

struct in_ifaddr *ip_rtaddr(struct in_addr dst)
{
    auto *cached = reinterpret_cast<struct sockaddr_in *>(&ipforward_rt.ro_dst);
    // A route cached before the routes changed may not be the one a lookup finds now (a more
    // specific one came, or it was deleted): a flow of packets to one destination would keep
    // going where the table no longer sends it.
    if (ipforward_rt.ro_rt == nullptr || ipforward_rt_gen != rt_generation_now() ||
        !in_hosteq(cached->sin_addr, dst)) {
        ipforward_rt_gen = rt_generation_now();
        if (ipforward_rt.ro_rt != nullptr) {
            rtfree(ipforward_rt.ro_rt);
            ipforward_rt.ro_rt = nullptr;
        }
        std::memset(ipforward_rt.ro_dst_space, 0, sizeof ipforward_rt.ro_dst_space);
        sockaddr_in_init(cached, dst.s_addr, 0);
        rtalloc(&ipforward_rt, nullptr);
    }
    if (ipforward_rt.ro_rt == nullptr || ipforward_rt.ro_rt->rt_ifa == nullptr)
        return nullptr;
    return ifatoia(ipforward_rt.ro_rt->rt_ifa);
}

void ip_forward(struct mbuf *m, int srcrt)
{
    in_csum_forward(m);
    uint8_t *ip = mtod(m, uint8_t *);
    struct in_addr dst = {iph_dst(ip)};
    if ((m->m_flags & (M_BCAST | M_MCAST)) || !in_canforward(dst))
        return drop(m, IP_STAT_CANTFORWARD);
    if (iph_ttl(ip) <= 1) {
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0);
        return;
    }
    if (ip_rtaddr(dst) == nullptr) {
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NET, 0, 0);
        return;
    }
    struct rtentry *rt = ipforward_rt.ro_rt;

    // The start of the packet, for an ICMP error about it later (output may change or free it).
    // Copied, not shared: the packet's bytes may sit in a cluster, whose header is changed in
    // place below (the TTL) and by output (the checksum, only when it is sent), and the error
    // must quote the header as it came, with a checksum that holds.
    int copylen = iph_len(ip) < 68 ? iph_len(ip) : 68;
    struct mbuf *mcopy = m_dup(m, 0, copylen, M_DONTWAIT);
    if (mcopy != nullptr)
        mcopy = m_pullup(mcopy, static_cast<int>(iph_hlen(ip)) < copylen ? static_cast<int>(iph_hlen(ip)) : copylen);

    iph_set_ttl(ip, static_cast<uint8_t>(iph_ttl(ip) - 1));

    int type = 0, code = 0;
    uint32_t gateway = 0;
    struct in_ifaddr *ria = ifatoia(rt->rt_ifa);
    if (rt->rt_ifp == m->m_pkthdr.rcvif && !(rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)) &&
        !in_nullhost(csatosin(rt_key(rt))->sin_addr) && ipsendredirects && !srcrt &&
        (iph_src(ip) & ria->ia_subnetmask) == ria->ia_subnet) {
        gateway = (rt->rt_flags & RTF_GATEWAY) ? csatosin(rt->rt_gateway)->sin_addr.s_addr : dst.s_addr;
        type = ICMP_REDIRECT;
        code = ICMP_REDIRECT_HOST;
    }

    // The MTU output refused the packet against (the route's, else its interface's), so that
    // the sender learns the one that holds.
    int destmtu = 0;
    int flags = IP_FORWARDING | IP_RETURNMTU | (ip_directedbcast ? IP_ALLOWBROADCAST : 0);
    int error = ip_output(m, nullptr, &ipforward_rt, flags, nullptr, nullptr, &destmtu);
    if (error == 0) {
        ip_statinc(IP_STAT_FORWARD);
        if (type == 0) {
            if (mcopy != nullptr && (mcopy->m_flags & M_CANFASTFWD))
                ipflow_create(&ipforward_rt, mcopy);
            m_freem(mcopy);
            return;
        }
        ip_statinc(IP_STAT_REDIRECTSENT);
    } else {
        ip_statinc(IP_STAT_CANTFORWARD);
    }
    if (mcopy == nullptr)
        return;
    if (error != 0) {
        gateway = 0;
        switch (error) {
        case EMSGSIZE:
            type = ICMP_UNREACH;
            code = ICMP_UNREACH_NEEDFRAG;
            if (destmtu == 0 && ipforward_rt.ro_rt != nullptr && ipforward_rt.ro_rt->rt_ifp != nullptr)
                destmtu = static_cast<int>(ipforward_rt.ro_rt->rt_ifp->if_mtu);
            destmtu = ip_input_forward_ipsec_mtu(mcopy, destmtu);
            ip_statinc(IP_STAT_CANTFRAG);
            break;
        case ENOBUFS:
            m_freem(mcopy);
            return;
        default:
            type = ICMP_UNREACH;
            code = ICMP_UNREACH_HOST;
            destmtu = 0;
            break;
        }
    } else {
        destmtu = 0;
    }
    icmp_error(mcopy, type, code, gateway, destmtu);
}

}  // extern "C"

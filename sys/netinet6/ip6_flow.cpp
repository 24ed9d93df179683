// IPv6's fast path of the flow cache (ip6_flow.h): which forwarded packets make flows, and the
// receive thread's checks and header change for the packets that follow.
#include "sys/netinet6/ip6_flow.h"

#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet6/nd6.h"
#include "sys/route/route.h"

extern "C" {
extern struct pfil_head inet6_pfil_hook;
}

namespace {

constexpr uint8_t kHopOpts = 0;
constexpr uint8_t kIcmp6 = 58;

int load_int(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void fold(const struct ipflow *f, uint32_t uses, uint32_t failed)
{
    ip6stat[IP6_STAT_TOTAL] += uses;
    ip6stat[IP6_STAT_FORWARD] += uses;
    ip6stat[IP6_STAT_NXTHIST + f->ipf_key.proto] += uses;
    ip6stat[IP6_STAT_CANTFORWARD] += failed;
}

// The neighbour's entry holds while its route stands: losing it, or a new link-layer address,
// changes the routing generation.
int nexthop_ok(const struct ipflow *, uint32_t)
{
    return 1;
}

// Packets went to the neighbour: its unreachability detection runs as output's use would start
// it (a stale entry is probed after the delay), and a neighbour that stops answering takes its
// entry, and with it the flow, away.
void used(struct ipflow *f, uint32_t)
{
    nd6_flow_used(f->ipf_gwroute != nullptr ? f->ipf_gwroute : f->ipf_ro.ro_rt);
}

constexpr struct ipflow_family kIp6Row = {AF_INET6, fold, nexthop_ok, used};

bool filtered()
{
    return !pfil_head_is_empty_dir(&inet6_pfil_hook, PFIL_IN) || !pfil_head_is_empty_dir(&inet6_pfil_hook, PFIL_OUT) ||
           ipflow_conditioned();
}

// Addresses whose zone forwarding must check on every packet stay off the fast path.
bool global_unicast(const uint8_t *a)
{
    return !ip6_addr_is_multicast(a) && !ip6_addr_is_linklocal(a) && !ip6_addr_is_sitelocal(a) &&
           !ip6_addr_is_unspecified(a) && !ip6_addr_is_loopback(a);
}

void key_of(const uint8_t *ip6, struct ipflow_key *k)
{
    std::memset(k, 0, sizeof *k);
    k->family = AF_INET6;
    std::memcpy(k->dst.v6, ip6h_dst(ip6), 16);
    std::memcpy(k->src.v6, ip6h_src(ip6), 16);
    k->tclass = static_cast<uint8_t>(ip6h_flow(ip6) >> 20);
    k->proto = ip6h_nxt(ip6);
}

// The neighbour entry a packet to dst through rt leaves for, as output found it, or null.
struct rtentry *neighbour_route(struct rtentry *rt, const struct in6_addr *dst, struct ifnet *outif)
{
    if (rt->rt_flags & RTF_GATEWAY)
        return rt->rt_gwroute;
    if (rt->rt_flags & RTF_LLINFO)
        return rt;
    return nd6_lookup(dst, 0, outif);
}

bool link_usable(const struct ifnet *ifp)
{
    const struct nd_ifinfo *nd = ND_IFINFO(ifp);
    return nd != nullptr && !(__atomic_load_n(&nd->flags, __ATOMIC_RELAXED) & ND6_IFF_IFDISABLED);
}

// May the packet leave now as forwarding would send it, without an answer owed to its sender?
bool may_send(const struct ipflow *f, const struct mbuf *m, uint32_t len, uint8_t hlim)
{
    if (hlim <= 1 || !ipflow_rx_usable(f))
        return false;
    struct ifnet *ifp = f->ipf_ifp;
    if (len > nd6_linkmtu(ifp) || !link_usable(ifp))
        return false;
    // Back out of the link it came in by: forwarding decides on the redirect.
    return !(ifp == m->m_pkthdr.rcvif && load_int(&ip6_sendredirects));
}

}  // namespace

extern "C" {

void ip6flow_create(struct route_cache *ro, struct ifnet *outif, const struct mbuf *copy)
{
    ipflow_walk_freelist();
    if (!ipflow_may_make() || copy == nullptr || copy->m_len < IP6_HDR_LEN || filtered())
        return;
    const uint8_t *ip6 = mtod(copy, const uint8_t *);
    uint8_t nxt = ip6h_nxt(ip6);
    if (nxt == kHopOpts || nxt == kIcmp6 || ip6h_plen(ip6) == 0 || !global_unicast(ip6h_src(ip6)) ||
        !global_unicast(ip6h_dst(ip6)))
        return;
    struct rtentry *rt = ro->ro_rt;
    if (rt == nullptr || !(rt->rt_flags & RTF_UP) || (rt->rt_flags & RTF_REJECT) || rt->rt_ifp != outif ||
        !ipflow_link_ok(outif) || !link_usable(outif))
        return;
    struct in6_addr dst;
    std::memcpy(&dst, ip6h_dst(ip6), 16);
    struct rtentry *nh = neighbour_route(rt, &dst, outif);
    if (nh == nullptr || !(nh->rt_flags & RTF_UP) || (nh->rt_flags & (RTF_REJECT | RTF_GATEWAY)) || nh->rt_ifp != outif)
        return;
    // A neighbour whose address is known; a stale one is being probed since output used it.
    auto *ln = static_cast<const struct llinfo_nd6 *>(nh->rt_llinfo);
    uint8_t lladdr[ETHER_ADDR_LEN];
    if (ln == nullptr || ln->ln_state <= ND6_LLINFO_INCOMPLETE || !ipflow_lladdr(nh, lladdr))
        return;
    struct ipflow_key key;
    key_of(ip6, &key);
    ipflow_make(&key, &kIp6Row, ro, rt, nh, outif, lladdr, ETHERTYPE_IPV6);
}

int ip6flow_fastforward(struct mbuf *m)
{
    struct ipflow_slot *s = ipflow_rx_slot();
    if (s == nullptr)
        return 0;
    if (!stk_ctl.fastforward || !load_int(&ip6_forwarding) || load_int(&ipflow_inuse) == 0)
        return 0;
    if (m->m_len < IP6_HDR_LEN || (m->m_flags & (M_BCAST | M_MCAST)))
        return 0;
    // A checksum left to complete, or a segment the interface joined from several, takes
    // forwarding's way, which finishes it.
    if (m->m_pkthdr.csum_flags & (M_CSUM_PARTIAL | M_CSUM_TSOv4 | M_CSUM_TSOv6))
        return 0;
    uint8_t *ip6 = mtod(m, uint8_t *);
    uint32_t len = IP6_HDR_LEN + ip6h_plen(ip6);
    if (ip6h_version(ip6) != IP6_VERSION || len == IP6_HDR_LEN || len > static_cast<uint32_t>(m->m_pkthdr.len) ||
        filtered())
        return 0;
    struct ipflow_key key;
    key_of(ip6, &key);
    struct ipflow *f = ipflow_rx_lookup(s, &key);
    if (f == nullptr || !may_send(f, m, len, ip6h_hlim(ip6)))
        return 0;

    m->m_pkthdr.csum_flags = 0;
    m->m_pkthdr.csum_data = 0;
    ip6h_set_hlim(ip6, static_cast<uint8_t>(ip6h_hlim(ip6) - 1));
    return ipflow_rx_send(f, m, len);
}

}  // extern "C"

// IPv6 input: every IPv6 packet that reaches the stack context, from the input queue or from
// code that already runs there. The fixed header is checked, the filters run, the packet is
// found to be ours (an own address, a joined group) or forwarded, its hop-by-hop options are
// processed, and its header chain is walked through the protocol switch until a protocol
// consumes it. Every drop is counted; ICMPv6 errors go out only where input names them.
#include <cerrno>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_loop.h"
#include "sys/netif/pfil.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/netipsec/ipsec.h"

extern "C" {

// Takes a packet from its first buffer to a protocol's input routine, with the mbuf pointer
// reassigned whenever a step replaces, shortens or frees the chain. ip6_init must run first, since
// it fills the protocol table and sets up the queue, filter hook and timers used later. The
// one-entry cache ip6_forward_rt links the two unicast steps: route_to fills it, and ip6_forward
// sends through the same entry. A tag on the packet carries the own address that input matched to
// the protocols, which read it with ip6_getdstifaddr.
uint64_t ip6stat[IP6_NSTATS];
struct intrq ip6intrq;
struct pfil_head inet6_pfil_hook;
struct route_cache ip6_forward_rt;
struct socket *ip6_mrouter;
int ip6_desync_factor;

// Parts not built yet: the queueing disciplines' input hook, forwarding, multicast forwarding
// and the IPsec input check.
extern int (*altq_input)(struct mbuf *m, int af);
#pragma weak altq_input
#pragma weak ip6_mforward
#pragma weak frag6_init

}  // extern "C"

namespace {

struct callout nd6_timer_ch;
struct callout tmpaddr_ch;

// Consumes the packet, so callers return at once and must not touch m afterwards.
void drop(struct mbuf *m, int counter)
{
    ip6_statinc(counter);
    m_freem(m);
}

// Lies directly behind the tag header, hence the t + 1 casts; ia is null until input records an
// address.
struct ip6_aux {
    struct in6_ifaddr *ia;
};

// How the packet arrived, in buffers.
void count_buffers(const struct mbuf *m)
{
    bool chain = m->m_next != nullptr;
    if (m->m_flags & M_EXT) {
        ip6_statinc(chain ? IP6_STAT_MEXT2M : IP6_STAT_MEXT1);
        return;
    }
    if (!chain) {
        ip6_statinc(IP6_STAT_M1);
        return;
    }
    const struct ifnet *ifp = (m->m_flags & M_LOOP) ? lo0ifp : m->m_pkthdr.rcvif;
    // Interfaces without a slot of their own share slot 0, which keeps the index within 32
    // counters: interface 5 counts at IP6_STAT_M2M + 5, interface 40 at IP6_STAT_M2M + 0.
    unsigned idx = ifp != nullptr && ifp->if_index < 32 ? ifp->if_index : 0;
    ip6_statinc(IP6_STAT_M2M + static_cast<int>(idx));
}

// An unspecified source passes here because duplicate address detection sends from it; ip6_forward
// refuses it later. Mapped addresses are refused because sockets serving both families would take
// them for IPv4 peers.
bool bad_addresses(const uint8_t *ip6)
{
    return ip6_addr_is_multicast(ip6h_src(ip6)) || ip6_addr_is_unspecified(ip6h_dst(ip6)) ||
           ip6_addr_is_v4mapped(ip6h_src(ip6)) || ip6_addr_is_v4mapped(ip6h_dst(ip6));
}

// The zones of both addresses embedded for the receiving interface.
bool embed_zones(struct mbuf **mp, struct ifnet *rcvif)
{
    if (m_makewritable(mp, 0, IP6_HDR_LEN, M_DONTWAIT) != 0)
        return false;
    auto *src = reinterpret_cast<struct in6_addr *>(mtod(*mp, uint8_t *) + IP6H_SRC);
    auto *dst = reinterpret_cast<struct in6_addr *>(mtod(*mp, uint8_t *) + IP6H_DST);
    struct in6_addr s = *src, d = *dst;
    // Tried on copies, so the packet is not altered: a nonzero result means the address arrived
    // with zone bits already set, as in fe80:2::1. Those bits have meaning only inside a node, and
    // only the receiving interface may supply them.
    if (in6_clearscope(&s) || in6_clearscope(&d))
        return false;
    if (rcvif == nullptr || in6_setscope(src, rcvif, nullptr) != 0 || in6_setscope(dst, rcvif, nullptr) != 0)
        return false;
    return true;
}

// The route to a unicast destination, through the one-entry cache. A route
// cached before the routes changed may not be the one a lookup finds now (an address added
// since, whose own route says the packet is ours; a learned host route): it serves only in
// the generation it was found in.
uint32_t forward_rt_gen;

// The cache keeps the reference, so callers must not free the result, and it lasts only until the
// next refill. Unless srcrt is set, ip6_forward reuses the entry without comparing destinations,
// so nothing may refill the cache between this call and forwarding. A failed lookup leaves null,
// and the next call looks up again.
struct rtentry *route_to(const struct in6_addr &dst)
{
    auto *cached = reinterpret_cast<struct sockaddr_in6 *>(&ip6_forward_rt.ro_dst);
    if (ip6_forward_rt.ro_rt != nullptr && (ip6_forward_rt.ro_rt->rt_flags & RTF_UP) &&
        forward_rt_gen == rt_generation_now() && in6_are_addr_equal(&cached->sin6_addr, &dst)) {
        ip6_statinc(IP6_STAT_FORWARD_CACHEHIT);
        return ip6_forward_rt.ro_rt;
    }
    if (ip6_forward_rt.ro_rt != nullptr) {
        ip6_statinc(IP6_STAT_FORWARD_CACHEMISS);
        rtfree(ip6_forward_rt.ro_rt);
        ip6_forward_rt.ro_rt = nullptr;
    }
    // Taken before the lookup: if routes change while rtalloc runs, the entry already counts as
    // old and the next packet looks up afresh.
    forward_rt_gen = rt_generation_now();
    sockaddr_in6_init(cached, &dst);
    rtalloc(&ip6_forward_rt, nullptr);
    return ip6_forward_rt.ro_rt;
}

// Policy is checked only at protocols marked PR_LASTHDR, so that headers ahead of them, such as
// ESP, are processed first.
bool ipsec_rejects(struct mbuf *m, int nxt)
{
    if (!zyxvyo_ipsec_enabled || !(inet6sw[ip6_protox[nxt]].pr_flags & PR_LASTHDR))
        return false;
    return ip6_ipsec_input_reject(m) != 0;
}

void tmpaddr_timer_arm()
{
    // With a preferred lifetime of 86400, a desync factor of 500 and an advance of 5, the timer
    // fires after 85895 seconds. Settings that give zero or less are raised to one second.
    int secs = ip6_temp_preferred_lifetime - ip6_desync_factor - ip6_temp_regen_advance;
    if (secs < 1)
        secs = 1;
    callout_reset(&tmpaddr_ch, secs * hz, in6_tmpaddrtimer, nullptr);
}

}  // namespace

extern "C" {

void ip6_init(void)
{
    ip6_protox_fill();
    intrq_init(&ip6intrq, ip6_intr, IP6INTRQ_MAXLEN);
    scope6_init();
    addrsel_policy_init();
    (void)inet_family_register(&in6_family);
    nd6_init();
    // The symbol is weak, so its address is null when nothing defines it, and the call must stay
    // behind this test.
    if (&frag6_init != nullptr)
        frag6_init();
    // Gives 0 to 599 seconds and must be set before tmpaddr_timer_arm below, which subtracts it.
    ip6_desync_factor = static_cast<int>(arc4random() % 600);
    callout_init(&nd6_timer_ch);
    callout_reset(&nd6_timer_ch, hz, nd6_timer, &nd6_timer_ch);
    callout_init(&tmpaddr_ch);
    tmpaddr_timer_arm();
    inet6_pfil_hook.ph_type = PFIL_TYPE_AF;
    inet6_pfil_hook.ph_key = reinterpret_cast<void *>(static_cast<uintptr_t>(AF_INET6));
    if (int error = pfil_head_register(&inet6_pfil_hook))
        printf("ip6_init: WARNING: unable to register pfil hook, error %d\n", error);
}

void ip6_tmpaddr_timer_rearm(void) { tmpaddr_timer_arm(); }

void ip6_intr(struct mbuf *m) { ip6_input(m); }

// Owns m on every path: it is freed, handed on, or already consumed by the helper that failed.
void ip6_input(struct mbuf *m)
{
    // A packet can come through here again after decapsulation; a tag left from the earlier pass
    // would keep the new destination's address from being recorded below.
    ip6_delaux(m);
    int off = IP6_HDR_LEN;
    // All ones stands for no router alert option, since 0 is a valid alert value.
    uint32_t rtalert = ~0u;
    count_buffers(m);
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    if (rcvif != nullptr)
        in6_ifstat_inc(rcvif, IFS6_IN_RECEIVE);
    ip6_statinc(IP6_STAT_TOTAL);
    // m_pullup frees the chain when it fails, so only the counters are left to do.
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr) {
        ip6_statinc(IP6_STAT_TOOSMALL);
        in6_ifstat_inc(rcvif, IFS6_IN_HDRERR);
        return;
    }
    if (ip6h_version(mtod(m, uint8_t *)) != IP6_VERSION) {
        in6_ifstat_inc(rcvif, IFS6_IN_HDRERR);
        return drop(m, IP6_STAT_BADVERS);
    }
    int srcrt = 0;
    // Once ip6_ipsec_input_done holds, the hooks are skipped if pfil_ipsec is off; if it is on,
    // only packets marked M_DECAPSULATED skip them.
    bool filter = !(zyxvyo_ipsec_enabled && ip6_ipsec_input_done(m) &&
                    (!pfil_ipsec || (m->m_flags & M_DECAPSULATED)));
    if (filter) {
        struct in6_addr before;
        std::memcpy(&before, mtod(m, uint8_t *) + IP6H_DST, 16);
        if (pfil_run_hooks(&inet6_pfil_hook, &m, rcvif, PFIL_IN) != 0 || m == nullptr)
            return;
        // A hook may hand back a different chain, so the fixed header has to be made contiguous
        // again.
        if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
            return;
        // A destination rewritten by a filter is treated like a source route: ip6_forward then
        // checks the cached route against it, sends no redirect and creates no flow.
        srcrt = std::memcmp(&before, mtod(m, uint8_t *) + IP6H_DST, 16) != 0;
    }
    ip6_statinc(IP6_STAT_NXTHIST + ip6h_nxt(mtod(m, uint8_t *)));
    if (&altq_input != nullptr && altq_input != nullptr && altq_input(m, AF_INET6) == 0)
        return;
    if (bad_addresses(mtod(m, uint8_t *))) {
        in6_ifstat_inc(rcvif, IFS6_IN_ADDRERR);
        return drop(m, IP6_STAT_BADSCOPE);
    }
    if (!embed_zones(&m, rcvif)) {
        if (m != nullptr)
            drop(m, IP6_STAT_BADSCOPE);
        return;
    }
    const uint8_t *ip6 = mtod(m, uint8_t *);
    struct in6_addr dst;
    // Copied because fetching extension headers can move the buffers under ip6; the copy also
    // keeps the embedded zone that the lookups need.
    std::memcpy(&dst, ip6h_dst(ip6), 16);
    bool ours = false;
    struct ifnet *deliverifp = nullptr;
    if (ip6_addr_is_multicast(dst.s6_addr)) {
        in6_ifstat_inc(rcvif, IFS6_IN_MCAST);
        if (in6_lookup_multi(&dst, rcvif) != nullptr) {
            ours = true;
        } else if (ip6_mrouter == nullptr) {
            ip6_statinc(IP6_STAT_NOTMEMBER);
            in6_ifstat_inc(rcvif, IFS6_IN_DISCARD);
            return drop(m, IP6_STAT_CANTFORWARD);
        }
        deliverifp = rcvif;
    } else {
        struct rtentry *rt = route_to(dst);
        // An own address is recognised by its route: a host route on the loopback interface,
        // neither through a gateway nor cloned, whose rt_ifa is an IPv6 address. Any other result
        // leaves the packet to forwarding, if that is enabled.
        if (rt != nullptr && (rt->rt_flags & RTF_HOST) && !(rt->rt_flags & (RTF_GATEWAY | RTF_CLONED)) &&
            rt->rt_ifp != nullptr && rt->rt_ifp->if_type == IFT_LOOP && rt->rt_ifa != nullptr &&
            rt->rt_ifa->ifa_addr != nullptr && rt->rt_ifa->ifa_addr->sa_family == AF_INET6) {
            struct in6_ifaddr *ia = ifatoia6(rt->rt_ifa);
            if (ia->ia6_flags & IN6_IFF_ANYCAST)
                m->m_flags |= M_ANYCAST6;
            if (ia6_notready(ia)) {
                nd6log(LOG_INFO, "ip6_input: packet to an unready address %s->%s\n",
                       ip6_sprintf(reinterpret_cast<const struct in6_addr *>(ip6h_src(ip6))), ip6_sprintf(&dst));
                return m_freem(m);
            }
            ours = true;
            // The interface that holds the address, which need not be the one the packet arrived
            // on.
            deliverifp = ia->ia_ifp;
        } else if (!ip6_forwarding) {
            in6_ifstat_inc(rcvif, IFS6_IN_DISCARD);
            return drop(m, IP6_STAT_CANTFORWARD);
        }
    }
    if (deliverifp != nullptr && ip6_findaux(m) == nullptr) {
        if (struct in6_ifaddr *ia = in6ifa_ifpwithaddr(deliverifp, &dst)) {
            if (struct m_tag *t = ip6_addaux(m))
                reinterpret_cast<struct ip6_aux *>(t + 1)->ia = ia;
        }
    }
    uint32_t plen = ip6h_plen(ip6);
    int nxt = ip6h_nxt(ip6);
    if (nxt == IPPROTO_HOPOPTS) {
        uint8_t *hbh = static_cast<uint8_t *>(ip6_exthdr_get(&m, off, 2));
        if (hbh == nullptr) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        // The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, 2 gives 24. Two
        // bytes are fetched first to learn this, then the whole header.
        int hbhlen = (hbh[IP6E_LEN] + 1) << 3;
        if ((hbh = static_cast<uint8_t *>(ip6_exthdr_get(&m, off, hbhlen))) == nullptr) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        uint32_t jumbo = 0;
        if (ip6_process_hopopts(m, hbh + 2, hbhlen - 2, &rtalert, &jumbo) < 0)
            return;
        off += hbhlen;
        // A zero payload length beside a hop-by-hop header announces a jumbogram, whose real
        // length must come from the jumbo option.
        if (plen == 0) {
            if (jumbo == 0) {
                ip6_statinc(IP6_STAT_BADOPTIONS);
                in6_ifstat_inc(rcvif, IFS6_IN_DISCARD);
                in6_ifstat_inc(rcvif, IFS6_IN_HDRERR);
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, IP6H_PLEN);
                return;
            }
            plen = jumbo;  // the packet without the fixed header, hop-by-hop header included
        }
        if ((hbh = static_cast<uint8_t *>(ip6_exthdr_get(&m, IP6_HDR_LEN, 2))) == nullptr) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        nxt = hbh[IP6E_NXT];
        // A router has to examine packets that carry the alert, so this one is delivered here
        // instead of being forwarded.
        if (rtalert != ~0u && ip6_forwarding)
            ours = true;
    }
    if (static_cast<uint32_t>(m->m_pkthdr.len - IP6_HDR_LEN) < plen) {
        in6_ifstat_inc(rcvif, IFS6_IN_TRUNCATED);
        return drop(m, IP6_STAT_TOOSHORT);
    }
    // Cuts link padding: a 42-byte packet padded to 46 by Ethernet has want 42, and m_adj with -4
    // trims the tail.
    if (static_cast<uint32_t>(m->m_pkthdr.len) > IP6_HDR_LEN + plen) {
        int want = static_cast<int>(IP6_HDR_LEN + plen);
        if (m->m_len == m->m_pkthdr.len) {
            m->m_len = want;
            m->m_pkthdr.len = want;
        } else {
            m_adj(m, want - m->m_pkthdr.len);
        }
    }
    ip6 = mtod(m, uint8_t *);
    if (ip6_addr_is_multicast(dst.s6_addr)) {
        if (ip6_mrouter != nullptr && &ip6_mforward != nullptr && ip6_mforward(ip6, rcvif, m) != 0)
            return drop(m, IP6_STAT_CANTFORWARD);
        if (!ours)
            return m_freem(m);
    } else if (!ours) {
        if (&ip6_forward != nullptr)
            ip6_forward(m, srcrt);
        else
            drop(m, IP6_STAT_CANTFORWARD);
        return;
    }
    ip6_statinc(IP6_STAT_DELIVERED);
    in6_ifstat_inc(deliverifp, IFS6_IN_DELIVER);
    int nest = 0;
    // A handler advances off and returns the next header's number, or IPPROTO_DONE once it has
    // consumed the packet.
    while (nxt != IPPROTO_DONE) {
        // With a limit of 15 the sixteenth header drops the packet; 0 means no limit. The
        // hop-by-hop header handled above is not counted.
        if (ip6_hdrnestlimit != 0 && ++nest > ip6_hdrnestlimit)
            return drop(m, IP6_STAT_TOOMANYHDR);
        if (m->m_pkthdr.len < off) {
            in6_ifstat_inc(deliverifp, IFS6_IN_TRUNCATED);
            return drop(m, IP6_STAT_TOOSHORT);
        }
        if (ipsec_rejects(m, nxt))
            return m_freem(m);
        nxt = ip6_input_of(nxt)(&m, &off, nxt);
    }
}

struct m_tag *ip6_findaux(struct mbuf *m) { return m_tag_find(m, PACKET_TAG_INET6, nullptr); }

// Returns the existing tag if there is one, so a packet gets no second; null means no memory,
// which input tolerates by leaving the address unrecorded.
struct m_tag *ip6_addaux(struct mbuf *m)
{
    if (struct m_tag *t = ip6_findaux(m))
        return t;
    struct m_tag *t = m_tag_get(PACKET_TAG_INET6, sizeof(struct ip6_aux), M_DONTWAIT);
    if (t == nullptr)
        return nullptr;
    reinterpret_cast<struct ip6_aux *>(t + 1)->ia = nullptr;
    m_tag_prepend(m, t);
    return t;
}

void ip6_delaux(struct mbuf *m)
{
    if (struct m_tag *t = ip6_findaux(m))
        m_tag_delete(m, t);
}

struct in6_ifaddr *ip6_getdstifaddr(struct mbuf *m)
{
    struct m_tag *t = ip6_findaux(m);
    return t != nullptr ? reinterpret_cast<struct ip6_aux *>(t + 1)->ia : nullptr;
}

// Returns len contiguous bytes at off. On failure the chain is freed and *mp set to null, so
// callers just return. Success may rearrange buffers, so pointers taken earlier must be fetched
// again.
void *ip6_exthdr_get(struct mbuf **mp, int off, int len)
{
    struct mbuf *m = *mp;
    if (off >= 0 && len >= 0 && m->m_len >= off + len)
        return mtod(m, uint8_t *) + off;
    if (off < 0 || len < 0 || off + len > m->m_pkthdr.len) {
        m_freem(m);
        *mp = nullptr;
        return nullptr;
    }
    int inner = 0;
    struct mbuf *n = m_pulldown(m, off, len, &inner);
    // m_pulldown has already freed the chain here, unlike in the range check above.
    if (n == nullptr) {
        *mp = nullptr;
        return nullptr;
    }
    if (n->m_len < inner + len)
        panic("m_pulldown malfunction");
    return mtod(n, uint8_t *) + inner;
}

int ip6_read_chain(const void *pkt, uint32_t off, void *buf, uint32_t len)
{
    auto *m = static_cast<struct mbuf *>(const_cast<void *>(pkt));
    // Subtracting avoids wraparound: with a 100-byte packet, off 60 and len 0xfffffff0, the sum
    // would wrap to 44 and pass, while 40 < len refuses it.
    if (!(m->m_flags & M_PKTHDR) || off > static_cast<uint32_t>(m->m_pkthdr.len) ||
        static_cast<uint32_t>(m->m_pkthdr.len) - off < len)
        return -1;
    m_copydata(m, static_cast<int>(off), static_cast<int>(len), buf);
    return 0;
}

}  // extern "C"

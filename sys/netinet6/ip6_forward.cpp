// IPv6 forwarding (RFC 8200, RFC 4007's zone rules, RFC 4861's redirects): a unicast packet
// that is not for this node goes on with its hop limit one lower, through the route input
// already holds in the forwarding cache. Packets that would leave their source's or their
// destination's zone are refused; a packet that leaves by the link it came in on earns its
// sender a redirect; one larger than the next link gets packet too big with that link's MTU
// (IPv6 routers never fragment). Errors quote a copy of the packet's head taken before output.
#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_flow.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/netipsec/ipsec.h"

extern "C" {
extern struct pfil_head inet6_pfil_hook;
extern struct route_cache ip6_forward_rt;
}

namespace {

// A module's mark for packets that take IPv6 output's full path (and its fragmentation)
// rather than the forwarding path's link-MTU check.
constexpr int kTagFullOutput = 41;
// The most of the packet an ICMPv6 error can quote: 1280 less its own two headers.
constexpr int kQuoteMax = IP6_MMTU - IP6_HDR_LEN - ICMP6_HDR_LEN;

struct timeval log_last;

const struct in6_addr *addr_at(const struct mbuf *m, int off)
{
    return reinterpret_cast<const struct in6_addr *>(mtod(m, const uint8_t *) + off);
}

const char *ifname_of(const struct ifnet *ifp)
{
    return ifp != nullptr ? ifp->if_xname : "?";
}

// One log line per interval, whatever causes it: a flood of refused packets logs once.
bool log_allowed()
{
    struct timeval interval = {ip6_log_interval, 0};
    return ratecheck(&log_last, &interval) != 0;
}

// The packet's head for an error about it: a private copy of the fixed header (output clears
// its zones in place, and the error's destination needs them) in front of the rest, shared.
struct mbuf *head_copy(struct mbuf *m)
{
    int len = m->m_pkthdr.len < kQuoteMax ? m->m_pkthdr.len : kQuoteMax;
    struct mbuf *copy = m_copym(m, 0, len, M_DONTWAIT);
    if (copy != nullptr && m_makewritable(&copy, 0, IP6_HDR_LEN, M_DONTWAIT) != 0) {
        m_freem(copy);
        copy = nullptr;
    }
    return copy;
}

// The checksum marks a received packet may take along: a transport checksum the sender's
// host left to us (with its offsets as the driver found them) and joined segments to be cut
// again. Anything else would read as a checksum output still owes.
void keep_forwardable_marks(struct mbuf *m)
{
    uint32_t in = m->m_pkthdr.csum_flags, out = 0;
    if (in & M_CSUM_PARTIAL) {
        out = in & (M_CSUM_TCPv6 | M_CSUM_UDPv6);
        if (m->m_pkthdr.segsz != 0)
            out |= in & M_CSUM_TSOv6;
    }
    m->m_pkthdr.csum_flags = out;
    if (out == 0)
        m->m_pkthdr.csum_data = 0;
    if (!(out & M_CSUM_TSOv6))
        m->m_pkthdr.segsz = 0;
}

// The largest packet that leaves whole: joined segments are measured by the segments they
// are cut into.
uint32_t wire_length(struct mbuf *m)
{
    if (!(m->m_pkthdr.csum_flags & M_CSUM_TSOv6))
        return static_cast<uint32_t>(m->m_pkthdr.len);
    uint32_t thoff = m->m_pkthdr.csum_data >> 16;
    uint8_t th[TCP_HDR_LEN];
    if (thoff + TCP_HDR_LEN > static_cast<uint32_t>(m->m_pkthdr.len))
        return static_cast<uint32_t>(m->m_pkthdr.len);
    m_copydata(m, static_cast<int>(thoff), TCP_HDR_LEN, th);
    uint32_t whole = static_cast<uint32_t>(m->m_pkthdr.len);
    uint32_t seg = thoff + tcph_hlen(th) + m->m_pkthdr.segsz;
    return seg < whole ? seg : whole;
}

void send_error(struct mbuf **copy, int type, int code, int param)
{
    if (*copy != nullptr)
        icmp6_error(*copy, type, code, param);
    *copy = nullptr;
}

// The route to the destination: the input cache when it still holds one that is up (and, for
// a source-routed packet, is for this destination), else a new lookup.
struct rtentry *forward_route(const struct in6_addr &dst, int srcrt)
{
    struct route_cache *ro = &ip6_forward_rt;
    auto *cached = reinterpret_cast<struct sockaddr_in6 *>(&ro->ro_dst);
    bool usable = ro->ro_rt != nullptr && (ro->ro_rt->rt_flags & RTF_UP) &&
                  (!srcrt || in6_are_addr_equal(&cached->sin6_addr, &dst));
    if (!usable) {
        if (ro->ro_rt != nullptr) {
            rtfree(ro->ro_rt);
            ro->ro_rt = nullptr;
        }
        std::memset(ro->ro_dst_space, 0, sizeof ro->ro_dst_space);
        sockaddr_in6_init(cached, &dst);
        rtalloc(ro, nullptr);
    }
    return ro->ro_rt;
}

// The zone of an address as seen from an interface (0 for addresses of global scope); false
// when the interface has no zone of that scope.
bool zone_on(const struct in6_addr *a, const struct ifnet *ifp, uint32_t *zone)
{
    struct in6_addr copy = *a;
    in6_clearscope(&copy);
    return in6_setscope(&copy, ifp, zone) == 0;
}

// What the forwarding path refuses outright: link-layer group frames, group destinations and
// the unspecified source.
bool never_forwarded(const struct mbuf *m)
{
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    return (m->m_flags & (M_BCAST | M_MCAST)) || ip6_addr_is_multicast(ip6h_dst(ip6)) ||
           ip6_addr_is_unspecified(ip6h_src(ip6));
}

// Whether the packet is sent back to its own link and its sender is told of the better first
// hop. On a point-to-point link such a packet would only bounce: the sender hears the
// destination is unreachable instead (*unreach).
bool wants_redirect(const struct mbuf *m, const struct rtentry *rt, struct ifnet *rcvif, int srcrt, bool *unreach)
{
    *unreach = false;
    if (rt->rt_ifp != rcvif || srcrt || !ip6_sendredirects || (rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)))
        return false;
    if (rt->rt_ifp->if_flags & IFF_POINTOPOINT) {
        struct sockaddr_in6 dst;
        sockaddr_in6_init(&dst, addr_at(m, IP6H_DST));
        if (nd6_is_addr_neighbor(&dst, rt->rt_ifp)) {
            *unreach = true;
            return false;
        }
    }
    return true;
}

// A packet that went through ESP input or carries the full-output mark is no plain forwarded
// packet: output fragments it rather than refusing it.
bool is_plain(struct mbuf *m)
{
    return !(m->m_flags & M_DECRYPTED) && m_tag_find(m, kTagFullOutput, nullptr) == nullptr;
}

}  // namespace

extern "C" {

void ip6_forward(struct mbuf *m, int srcrt)
{
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    if (never_forwarded(m)) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        if (log_allowed()) {
            const uint8_t *ip6 = mtod(m, const uint8_t *);
            char src[IN6_ADDRSTRLEN];
            std::strncpy(src, ip6_sprintf(addr_at(m, IP6H_SRC)), sizeof src - 1);
            src[sizeof src - 1] = '\0';
            log(LOG_DEBUG, "cannot forward from %s to %s nxt %d received on %s\n", src,
                ip6_sprintf(addr_at(m, IP6H_DST)), ip6h_nxt(ip6), ifname_of(rcvif));
        }
        m_freem(m);
        return;
    }
    if (m_makewritable(&m, 0, IP6_HDR_LEN, M_DONTWAIT) != 0) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        m_freem(m);
        return;
    }
    uint8_t *ip6 = mtod(m, uint8_t *);
    if (ip6h_hlim(ip6) <= 1) {
        icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
        return;
    }
    ip6h_set_hlim(ip6, static_cast<uint8_t>(ip6h_hlim(ip6) - 1));
    keep_forwardable_marks(m);
    struct mbuf *copy = head_copy(m);

    struct in6_addr src, dst;
    std::memcpy(&src, ip6 + IP6H_SRC, 16);
    std::memcpy(&dst, ip6 + IP6H_DST, 16);
    struct rtentry *rt = forward_route(dst, srcrt);
    if (rt == nullptr || rt->rt_ifp == nullptr) {
        ip6_statinc(IP6_STAT_NOROUTE);
        send_error(&copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOROUTE, 0);
        m_freem(m);
        return;
    }
    struct ifnet *outif = rt->rt_ifp;

    // A source of link scope stays on its link, whatever the destination.
    uint32_t zone_in = 0, zone_out = 0;
    if (!zone_on(&src, outif, &zone_out) || !zone_on(&src, rcvif, &zone_in)) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        ip6_statinc(IP6_STAT_BADSCOPE);
        m_freem(copy);
        m_freem(m);
        return;
    }
    if (zone_in != zone_out) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        ip6_statinc(IP6_STAT_BADSCOPE);
        in6_ifstat_inc(outif, IFS6_IN_DISCARD);
        if (log_allowed()) {
            char s[IN6_ADDRSTRLEN];
            std::strncpy(s, ip6_sprintf(&src), sizeof s - 1);
            s[sizeof s - 1] = '\0';
            log(LOG_DEBUG, "cannot forward src %s, dst %s, nxt %d, rcvif %s, outif %s\n", s, ip6_sprintf(&dst),
                ip6h_nxt(ip6), ifname_of(rcvif), ifname_of(outif));
        }
        send_error(&copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE, 0);
        m_freem(m);
        return;
    }

    // Protection the policy asks for: IPsec output sends the packet (or refuses it) itself.
    if (zyxvyo_ipsec_enabled) {
        int error = 0;
        if (ip6_ipsec_output(&m, nullptr, IPV6_FORWARDING, &error)) {
            if (error != 0)
                ip6_statinc(IP6_STAT_CANTFORWARD);
            m_freem(copy);
            return;
        }
        ip6 = mtod(m, uint8_t *);
    }

    if (!zone_on(&dst, rcvif, &zone_in) || !zone_on(&dst, outif, &zone_out) || zone_in != zone_out) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        ip6_statinc(IP6_STAT_BADSCOPE);
        m_freem(copy);
        m_freem(m);
        return;
    }

    const struct sockaddr_in6 *nexthop = (rt->rt_flags & RTF_GATEWAY)
                                             ? reinterpret_cast<const struct sockaddr_in6 *>(rt->rt_gateway)
                                             : reinterpret_cast<const struct sockaddr_in6 *>(&ip6_forward_rt.ro_dst);
    bool unreach = false;
    bool redirect = wants_redirect(m, rt, rcvif, srcrt, &unreach);
    if (unreach) {
        send_error(&copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
        m_freem(m);
        return;
    }
    struct ifnet *origifp = (outif->if_flags & IFF_LOOPBACK) ? rcvif : outif;

    int error;
    bool plain = is_plain(m);
    if (!plain) {
        // Output takes the packet with its zones and fragments it as it must.
        error = ip6_output(m, nullptr, &ip6_forward_rt, 0, nullptr, nullptr, nullptr);
    } else {
        in6_clearscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_SRC));
        in6_clearscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_DST));
        error = pfil_run_hooks(&inet6_pfil_hook, &m, outif, PFIL_OUT);
        if (error == 0 && m == nullptr) {
            m_freem(copy);
            return;
        }
        if (error == 0) {
            uint32_t linkmtu = nd6_linkmtu(outif);
            if (wire_length(m) > linkmtu) {
                in6_ifstat_inc(outif, IFS6_IN_TOOBIG);
                send_error(&copy, ICMP6_PACKET_TOO_BIG, 0, static_cast<int>(linkmtu));
                m_freem(m);
                return;
            }
            error = ip6_output_link(outif, origifp, m, nexthop, rt);
        }
    }
    if (error == 0) {
        ip6_statinc(IP6_STAT_FORWARD);
        in6_ifstat_inc(outif, IFS6_OUT_FORWARD);
        if (!redirect) {
            // The flow's next packets may leave from the receive thread as this one left.
            if (plain && !srcrt)
                ip6flow_create(&ip6_forward_rt, outif, copy);
            m_freem(copy);
            return;
        }
        ip6_statinc(IP6_STAT_REDIRECTSENT);
    } else {
        in6_ifstat_inc(outif, IFS6_OUT_DISCARD);
        ip6_statinc(IP6_STAT_CANTFORWARD);
    }
    if (copy == nullptr)
        return;
    if (error == EMSGSIZE || error == ENOBUFS) {
        m_freem(copy);
        return;
    }
    if (error != 0) {
        send_error(&copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
        return;
    }
    icmp6_redirect_output(copy, rt);
}

}  // extern "C"

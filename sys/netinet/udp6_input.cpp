// The input half of UDP over IPv6, which shares UDP's table of control blocks: IPv6 datagrams
// checked and delivered, and IPv4 datagrams offered to IPv6 sockets through IPv4-mapped
// addresses. IPv6 registers udp6_input in its protocol switch.
#include "sys/netinet/udp_var.h"
#include "sys/netinet/udp_internal.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/device/evcnt.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/udp_wire.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/standin/inet6.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netipsec/ipsec.h"

namespace {

void udp6_statinc(int i)
{
    udp6stat[i]++;
}

bool reuses(const struct socket *so)
{
    return (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) != 0;
}

bool addr_eq(const struct in6_addr &a, const struct in6_addr &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool unspecified(const struct in6_addr &a)
{
    return ip6_addr_is_unspecified(a.s6_addr) != 0;
}
bool v4mapped(const struct in6_addr &a)
{
    return ip6_addr_is_v4mapped(a.s6_addr) != 0;
}
bool v6only(const struct in6pcb *in6p)
{
    return (in6p->in6p_flags & IN6P_IPV6_V6ONLY) != 0;
}

// Is the datagram multicast: an IPv6 multicast destination, or an IPv4 multicast one carried
// in an IPv4-mapped address.
bool multicast_dst(const struct in6_addr &dst)
{
    if (ip6_addr_is_multicast(dst.s6_addr))
        return true;
    if (!v4mapped(dst))
        return false;
    uint32_t a;
    std::memcpy(&a, dst.s6_addr + 12, 4);
    return in_multicast_n(a) != 0;
}

// An IPv6 block that takes a multicast datagram (local and foreign ends set or wildcard; a
// wildcard end takes IPv4-mapped traffic only when the block is not IPv6-only).
bool takes_multicast(const struct in6pcb *in6p, const struct sockaddr_in6 &src, const struct sockaddr_in6 &dst)
{
    if (in6p->in6p_lport != dst.sin6_port)
        return false;
    if (!unspecified(in6p->in6p_laddr)) {
        if (!addr_eq(in6p->in6p_laddr, dst.sin6_addr))
            return false;
    } else if (v4mapped(dst.sin6_addr) && v6only(in6p)) {
        return false;
    }
    if (!unspecified(in6p->in6p_faddr)) {
        if (!addr_eq(in6p->in6p_faddr, src.sin6_addr) || in6p->in6p_fport != src.sin6_port)
            return false;
    } else if (v4mapped(src.sin6_addr) && v6only(in6p)) {
        return false;
    }
    return true;
}

int deliver_multicast(struct mbuf *m, int off, struct sockaddr_in6 &src, const struct sockaddr_in6 &dst)
{
    int delivered = 0;
    struct inpcb_hdr *end = inpcbtable_end(&udbtable);
    for (struct inpcb_hdr *h = inpcbtable_first(&udbtable); h != end; h = h->inph_queue.cqe_next) {
        if (h->inph_af != AF_INET6)
            continue;
        auto *in6p = reinterpret_cast<struct in6pcb *>(h);
        if (!takes_multicast(in6p, src, dst))
            continue;
        udp6_sendup(m, off + UDP_HDR_LEN, reinterpret_cast<struct sockaddr *>(&src), h->inph_socket);
        delivered++;
        if (!reuses(h->inph_socket))
            break;
    }
    return delivered;
}

// The one IPv6 socket a unicast datagram is for: the connection, else the bound socket.
int deliver_unicast(int af, struct mbuf **mp, int off, struct sockaddr_in6 &src, const struct sockaddr_in6 &dst)
{
    struct in6pcb *in6p =
        in6_pcblookup_connect(&udbtable, &src.sin6_addr, src.sin6_port, &dst.sin6_addr, dst.sin6_port);
    if (in6p == nullptr) {
        udp_statinc(UDP_STAT_PCBHASHMISS);
        in6p = in6_pcblookup_bind(&udbtable, &dst.sin6_addr, dst.sin6_port, 0);
        if (in6p == nullptr)
            return 0;
    }
    if (int flags = in6p->in6p_flags & INP_ESPINUDP_ALL) {
        // An IPv4 datagram keeps its IPv4 header: it is taken apart as IPv4 ESP.
        int r = af == AF_INET ? udp4_espinudp(mp, off, flags) : udp6_espinudp(mp, off, flags);
        if (r != 0)
            return r;
    }
    udp6_sendup(*mp, off + UDP_HDR_LEN, reinterpret_cast<struct sockaddr *>(&src), in6p->in6p_head.inph_socket);
    return 1;
}

// The control messages an IPv6 socket asked for. They describe an IPv6 header: an IPv4
// datagram offered through a mapped address has none to describe.
void udp6_control(struct socket *so, struct mbuf *m, struct mbuf *n, struct mbuf **opts)
{
    struct in6pcb *in6p = sotoin6pcb(so);
    const uint8_t *hdr = mtod(m, const uint8_t *);
    bool ipv6 = m->m_len >= IP6_HDR_LEN && ip6h_version(hdr) == IP6_VERSION;
    if (so->so_proto->pr_domain->dom_family == AF_INET6 && ipv6 &&
        ((uint32_t(in6p->in6p_flags) & IN6P_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP)))
        ip6_savecontrol(in6p, opts, hdr, n);
}

}  // namespace

int udp6_espinudp(struct mbuf **mp, int off, int flags)
{
    return udp_espinudp(mp, off, flags, &in6_family, "udp6_espinudp");
}

namespace {

void sin6_init(struct sockaddr_in6 *sin6, const uint8_t *addr, uint16_t port_n)
{
    std::memset(sin6, 0, sizeof *sin6);
    sin6->sin6_len = sizeof *sin6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port_n;
    std::memcpy(sin6->sin6_addr.s6_addr, addr, 16);
}

}  // namespace

extern "C" {

int udp6_input_checksum(struct mbuf *m, const void *uh, int off, int len)
{
    if ((m->m_flags & M_LOOP) && !udp_do_loopback_cksum)
        return 0;
    if (udph_sum(uh) == 0) {
        udp6_statinc(UDP6_STAT_NOSUM);
        return -1;
    }
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    uint32_t caps = rcvif != nullptr ? rcvif->if_csum_flags_rx : 0;
    uint32_t flags = m->m_pkthdr.csum_flags & ((caps & M_CSUM_UDPv6) | M_CSUM_TCP_UDP_BAD | M_CSUM_DATA);
    switch (flags) {
    case M_CSUM_UDPv6:
        udp6_hwcsum_ok.ev_count++;
        return 0;
    case M_CSUM_UDPv6 | M_CSUM_TCP_UDP_BAD:
        udp6_hwcsum_bad.ev_count++;
        break;
    default:
        udp6_swcsum.ev_count++;
        if (in6_cksum(m, IPPROTO_UDP, uint32_t(off), uint32_t(len)) == 0)
            return 0;
        break;
    }
    udp6_statinc(UDP6_STAT_BADSUM);
    return -1;
}

void udp6_sendup(struct mbuf *m, int off, struct sockaddr *src, struct socket *so)
{
    static const struct udp_receiver ipv6 = {&in6_family, udp6_control, &udp6stat[UDP6_STAT_FULLSOCK]};
    udp_sendup(&ipv6, m, off, src, so);
}

int udp6_realinput(int af, struct sockaddr_in6 *src, struct sockaddr_in6 *dst, struct mbuf **mp, int off)
{
    if (af != AF_INET && af != AF_INET6)
        return 0;
    if (src->sin6_family != AF_INET6 || dst->sin6_family != AF_INET6)
        return 0;
    struct sockaddr_in6 from = *src;
    if (sa6_recoverscope(&from) != 0)
        return 0;
    if (!multicast_dst(dst->sin6_addr))
        return deliver_unicast(af, mp, off, from, *dst);
    return deliver_multicast(*mp, off, from, *dst);
}

int udp6_input(struct mbuf **mp, int *offp, int)
{
    struct mbuf *m = *mp;
    int off = *offp;
    *mp = nullptr;
    udp6_statinc(UDP6_STAT_IPACKETS);
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr) {
        ip6stat[IP6_STAT_TOOSHORT]++;
        return IPPROTO_DONE;
    }
    int ulen = m->m_pkthdr.len - off;
    int hoff;
    struct mbuf *n = ulen >= UDP_HDR_LEN ? m_pulldown(m, off, UDP_HDR_LEN, &hoff) : nullptr;
    if (n == nullptr) {
        if (ulen < UDP_HDR_LEN)
            m_freem(m);
        ip6stat[IP6_STAT_TOOSHORT]++;
        return IPPROTO_DONE;
    }
    const uint8_t *uh = mtod(n, const uint8_t *) + hoff;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    int plen = udph_ulen(uh);
    // A length field of 0 is a jumbogram's: its payload is longer than the field can say.
    if (plen == 0 ? ulen <= 0xffff : plen != ulen) {
        udp6_statinc(UDP6_STAT_BADLEN);
        m_freem(m);
        return IPPROTO_DONE;
    }
    if (udph_dport(uh) == 0 || ip6_addr_is_v4mapped(ip6h_src(ip6)) || ip6_addr_is_v4mapped(ip6h_dst(ip6))) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    if (udp6_input_checksum(m, uh, off, ulen) != 0) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    struct sockaddr_in6 src, dst;
    sin6_init(&src, ip6h_src(ip6), udph_sport_n(uh));
    sin6_init(&dst, ip6h_dst(ip6), udph_dport_n(uh));
    int delivered = udp6_realinput(AF_INET6, &src, &dst, &m, off);
    if (delivered < 0 || m == nullptr)
        return IPPROTO_DONE;
    if (delivered == 0) {
        // No error about a multicast datagram, whether the link or only its address says so
        // (a datagram decapsulated from a tunnel has lost the link-level mark).
        if ((m->m_flags & M_MCAST) || ip6_addr_is_multicast(dst.sin6_addr.s6_addr)) {
            udp6_statinc(UDP6_STAT_NOPORTMCAST);
        } else {
            udp6_statinc(UDP6_STAT_NOPORT);
            icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
            return IPPROTO_DONE;
        }
    }
    m_freem(m);
    return IPPROTO_DONE;
}

}  // extern "C"

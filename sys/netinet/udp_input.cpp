// UDP input over IPv4: length and checksum checks, delivery to one socket or to every matching
// one, ESP carried in UDP handed to IPsec, port unreachable, and control input from ICMP.
#include "sys/netinet/udp_var.h"
#include "sys/netinet/udp_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/device/evcnt.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/udp_wire.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netipsec/ipsec.h"

namespace {

// Receives IPv4 UDP datagrams and turns ICMP control messages into socket errors. udp_input trims
// and verifies the datagram, then picks shared delivery for multicast, broadcast or
// reuseport_unicast, and single-socket delivery otherwise. Multicast datagrams, and others that no
// IPv4 socket took, are offered to IPv6 sockets under mapped addresses before a port unreachable
// is considered. Sockets receive copies, so udp_input keeps the original chain until it frees it,
// passes it to icmp_error, or learns from a negative result that it is gone. Both families' blocks
// sit in udbtable.
struct in_addr ip_src_of(const uint8_t *ip) { return {iph_src(ip)}; }

bool reuses(const struct socket *so) { return (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) != 0; }

// An IPv4 block that takes a datagram sent to a broadcast or multicast address (or any address
// while unicast is delivered the same way).
bool takes_shared(const struct inpcb *inp, const struct ifnet *rcvif, const struct sockaddr_in &src,
                  const struct sockaddr_in &dst)
{
    if (inp->inp_lport != dst.sin_port)
        return false;
    if (inp->inp_bindif != nullptr && inp->inp_bindif != rcvif)
        return false;
    if (!in_nullhost(inp->inp_laddr) && !in_hosteq(inp->inp_laddr, dst.sin_addr))
        return false;
    // A connected block needs both the peer's address and port to match: one connected to a peer's
    // port 53 refuses a datagram from that peer's port 5353.
    if (!in_nullhost(inp->inp_faddr) && (!in_hosteq(inp->inp_faddr, src.sin_addr) || inp->inp_fport != src.sin_port))
        return false;
    return true;
}

// Every matching socket in list order until one that does not share its port.
int deliver_shared(struct mbuf *m, int iphlen, struct sockaddr_in &src, const struct sockaddr_in &dst)
{
    int delivered = 0;
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    struct inpcb_hdr *end = inpcbtable_end(&udbtable);
    for (struct inpcb_hdr *h = inpcbtable_first(&udbtable); h != end; h = h->inph_queue.cqe_next) {
        // The table mixes families, so this test must come before the cast to an IPv4 block.
        if (h->inph_af != AF_INET)
            continue;
        auto *inp = reinterpret_cast<struct inpcb *>(h);
        if (!takes_shared(inp, rcvif, src, dst))
            continue;
        udp4_sendup(m, iphlen + UDP_HDR_LEN, sintosa(&src), inp->inp_socket);
        delivered++;
        if (!reuses(inp->inp_socket))
            break;
    }
    return delivered;
}

// The one socket a unicast datagram is for: the connection, else the bound socket.
int deliver_unicast(struct mbuf **mp, int iphlen, struct sockaddr_in &src, const struct sockaddr_in &dst)
{
    struct inpcb *inp = in_pcblookup_connect(&udbtable, src.sin_addr, src.sin_port, dst.sin_addr, dst.sin_port);
    if (inp == nullptr) {
        udp_statinc(UDP_STAT_PCBHASHMISS);
        inp = in_pcblookup_bind(&udbtable, dst.sin_addr, dst.sin_port);
        if (inp == nullptr)
            return 0;
    }
    // A block bound to another interface ends the search: even when the connected lookup found it,
    // the bound lookup is not tried. The 0 lets udp_input go on to the IPv6 sockets.
    if (inp->inp_bindif != nullptr && inp->inp_bindif != (*mp)->m_pkthdr.rcvif)
        return 0;
    // Only a result of 0, plain UDP or IKE, goes on to the socket. 1 means the datagram was taken,
    // and -1 that the chain is gone.
    if (int flags = inp->inp_flags & INP_ESPINUDP_ALL) {
        int r = udp4_espinudp(mp, iphlen, flags);
        if (r != 0)
            return r;
    }
    udp4_sendup(*mp, iphlen + UDP_HDR_LEN, sintosa(&src), inp->inp_socket);
    // Counts as delivered even if IPsec policy or a full buffer refused the copy, so the sender
    // gets no port unreachable for a port that has a socket.
    return 1;
}

// The IPv4-mapped IPv6 socket address of an IPv4 one (length 28, family 24, ::ffff:address).
void mapped(struct sockaddr_in6 *out, const struct sockaddr_in &sin)
{
    // Clearing first matters because IPv6 multicast matching compares all 16 address bytes,
    // including the ten zeros in front of the 0xff pair.
    std::memset(out, 0, sizeof *out);
    out->sin6_len = sizeof *out;
    out->sin6_family = AF_INET6;
    out->sin6_port = sin.sin_port;
    out->sin6_addr.s6_addr[10] = 0xff;
    out->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(out->sin6_addr.s6_addr + 12, &sin.sin_addr.s_addr, 4);
}

// Is a datagram that nobody took one that must get no port unreachable: a link-level broadcast
// or multicast, or one whose IP destination is a broadcast or multicast address (a datagram
// decapsulated from a tunnel has lost the link-level marks).
bool no_error_for(const struct mbuf *m, struct in_addr dst)
{
    if (m->m_flags & (M_BCAST | M_MCAST))
        return true;
    return in_multicast_n(dst.s_addr) || in_broadcast(dst, m->m_pkthdr.rcvif);
}

// The control messages an IPv4 socket asked for.
void udp4_control(struct socket *so, struct mbuf *m, struct mbuf *n, struct mbuf **opts)
{
    struct inpcb *inp = sotoinpcb(so);
    // Runs before udp_sendup trims n, and reads the IP header from m, which keeps its headers.
    if (so->so_proto->pr_domain->dom_family == AF_INET &&
        ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP)))
        ip_savecontrol(inp, opts, mtod(m, const uint8_t *), n);
}

}  // namespace

int udp4_espinudp(struct mbuf **mp, int iphlen, int flags)
{
    return udp_espinudp(mp, iphlen, flags, &in4_family, "udp4_espinudp");
}

extern "C" {

// Returns 0 to accept and -1 to drop, leaving the chain for the caller to free.
int udp4_input_checksum(struct mbuf *m, const void *uh, int off, int len)
{
    // In IPv4 a zero checksum field means the sender computed none, so the datagram is accepted;
    // udp6_input_checksum refuses the same value.
    if (udph_sum(uh) == 0)
        return 0;
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    uint32_t caps = rcvif != nullptr ? rcvif->if_csum_flags_rx : 0;
    // The hardware's UDPv4 mark counts only if the receiving interface advertises that ability.
    // Without it, or with no interface, the switch falls to the software sum.
    uint32_t flags = m->m_pkthdr.csum_flags & ((caps & M_CSUM_UDPv4) | M_CSUM_TCP_UDP_BAD | M_CSUM_DATA);
    const uint8_t *ip = mtod(m, const uint8_t *);
    switch (flags) {
    case M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD:
        udp_hwcsum_bad.ev_count++;
        break;
    case M_CSUM_UDPv4 | M_CSUM_DATA: {
        udp_hwcsum_data.ev_count++;
        uint32_t hw = m->m_pkthdr.csum_data;
        if (m->m_pkthdr.csum_flags & M_CSUM_NO_PSEUDOHDR)
            hw = udp_pseudo_sum(iph_src(ip), iph_dst(ip), hton16(uint16_t(hw + uint32_t(len) + IPPROTO_UDP)));
        // A ones' complement sum that includes the stored checksum comes to 0xffff when the data
        // is intact.
        if ((hw ^ 0xffff) == 0)
            return 0;
        break;
    }
    case M_CSUM_UDPv4:
        udp_hwcsum_ok.ev_count++;
        return 0;
    default:
        if (rcvif != nullptr && (rcvif->if_flags & IFF_LOOPBACK) && !udp_do_loopback_cksum)
            return 0;
        udp_swcsum.ev_count++;
        if (in4_cksum(m, IPPROTO_UDP, off, len) == 0)
            return 0;
        break;
    }
    udp_statinc(UDP_STAT_BADSUM);
    return -1;
}

int udp_input_checksum(int af, struct mbuf *m, const void *uh, int off, int len)
{
    if (af == AF_INET)
        return udp4_input_checksum(m, uh, off, len);
    if (af == AF_INET6)
        return udp6_input_checksum(m, uh, off, len);
    return -1;
}

// Takes ownership of m; the one variadic argument is the IP header length, read as an int.
void udp_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int iphlen = va_arg(ap, int);
    va_end(ap);

    udp_statinc(UDP_STAT_IPACKETS);
    int off;
    struct mbuf *n = m_pulldown(m, iphlen, UDP_HDR_LEN, &off);
    // m_pulldown has already freed the chain when it fails, so there is nothing to release here.
    if (n == nullptr) {
        udp_statinc(UDP_STAT_HDROPS);
        return;
    }
    const uint8_t *uh = mtod(n, const uint8_t *) + off;
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (udph_dport(uh) == 0) {
        m_freem(m);
        return;
    }
    int ulen = udph_ulen(uh);
    int iplen = iph_len(ip);
    // IP may carry bytes beyond the UDP length, and these are cut from the tail: 60 in total with
    // a 20-byte header and a UDP length of 32 gives m_adj -8. A total of 40 would be too short for
    // that length and is dropped.
    if (iplen != iphlen + ulen) {
        if (iplen < iphlen + ulen || ulen < UDP_HDR_LEN) {
            udp_statinc(UDP_STAT_BADLEN);
            m_freem(m);
            return;
        }
        m_adj(m, iphlen + ulen - iplen);
    }
    if (udp4_input_checksum(m, uh, iphlen, ulen) != 0) {
        m_freem(m);
        return;
    }
    // Addresses and ports are copied out now because ESP handling may pull up or rewrite the
    // chain, after which uh and ip can no longer be relied on.
    struct sockaddr_in src, dst;
    sockaddr_in_init(&src, iph_src(ip), udph_sport_n(uh));
    sockaddr_in_init(&dst, iph_dst(ip), udph_dport_n(uh));

    int delivered;
    bool multicast = in_multicast_n(dst.sin_addr.s_addr);
    if (multicast || in_broadcast(dst.sin_addr, m->m_pkthdr.rcvif) || reuseport_unicast) {
        delivered = deliver_shared(m, iphlen, src, dst);
    } else {
        delivered = deliver_unicast(&m, iphlen, src, dst);
        if (delivered < 0)
            return;
    }
    // Multicast goes to IPv6 sockets even after IPv4 ones took it, and the counts are added;
    // broadcast and unicast go there only if nobody did.
    if (multicast || delivered == 0) {
        struct sockaddr_in6 src6, dst6;
        mapped(&src6, src);
        mapped(&dst6, dst);
        int r = udp6_realinput(AF_INET, &src6, &dst6, &m, iphlen);
        if (r < 0) {
            udp_statinc(UDP_STAT_HDROPS);
            return;
        }
        delivered += r;
    }
    if (delivered == 0) {
        if (no_error_for(m, dst.sin_addr)) {
            udp_statinc(UDP_STAT_NOPORTBCAST);
        } else {
            udp_statinc(UDP_STAT_NOPORT);
            // icmp_error takes over the chain, hence the return before m_freem.
            icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
            return;
        }
    }
    m_freem(m);
}

void udp4_sendup(struct mbuf *m, int off, struct sockaddr *src, struct socket *so)
{
    // Ties IPv4 delivery to its own full-buffer counter, which udp_sendup increments through the
    // pointer.
    static const struct udp_receiver ipv4 = {&in4_family, udp4_control, &udpstat[UDP_STAT_FULLSOCK]};
    udp_sendup(&ipv4, m, off, src, so);
}

void udp_notify(struct inpcb *inp, int error)
{
    struct socket *so = inp->inp_socket;
    // The error is stored before the wakeups so that readers and writers find it when they run.
    so->so_error = uint16_t(error);
    sorwakeup(so);
    sowwakeup(so);
}

void *udp_ctlinput(int cmd, const struct sockaddr *sa, void *v)
{
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
        return nullptr;
    // Keeps cmd within inetctlerrmap before it is used as an index.
    if (cmd < 0 || cmd >= PRC_NCMDS)
        return nullptr;
    int error = inetctlerrmap[cmd];
    struct in_addr faddr = csatosin(sa)->sin_addr;
    // Redirects and dead hosts are handled ahead of the zero-error test, so they reach the blocks
    // whatever the map holds. A redirect calls in_rtchange rather than setting a socket error.
    if (PRC_IS_REDIRECT(cmd)) {
        in_pcbnotifyall(&udbtable, faddr, error, in_rtchange);
        return nullptr;
    }
    if (cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
        return nullptr;
    }
    if (error == 0)
        return nullptr;
    if (v != nullptr) {
        const auto *ip = static_cast<const uint8_t *>(v);
        const uint8_t *uh = ip + iph_hlen(ip);
        // v is the header of a datagram sent from here, so its destination port is the foreign one
        // and its source the local end. Without it, every block with that foreign address is
        // notified.
        in_pcbnotify(&udbtable, faddr, udph_dport_n(uh), ip_src_of(ip), udph_sport_n(uh), error, udp_notify);
    } else {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
    }
    return nullptr;
}

}  // extern "C"

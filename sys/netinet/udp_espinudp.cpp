// What UDP over either family shares behind its entry points: a datagram handed to a socket,
// and ESP carried in UDP (RFC 3948): a datagram on a socket that asked for it is
// a NAT keep-alive, an IKE message behind its marker (left to the socket), or ESP, which leaves
// UDP's place in the packet and goes to IPsec with the ports it came on. The network header is
// the family's to rewrite.
#include "sys/netinet/udp_internal.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_family.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/udp_wire.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"

namespace {

// What follows UDP's header: -1 for a keep-alive, 0 for IKE or a datagram too short to tell,
// else the bytes of UDP header and marker that stand in front of ESP.
int esp_marker(const uint8_t *data, int len, int flags)
{
    if (len == 1 && data[0] == UDP_NATT_KEEPALIVE)
        return -1;
    if (flags & INP_ESPINUDP) {
        if (len <= UDP_NONESP_MARKER_LEN || get_be32(data, 0) == 0)
            return 0;
        return UDP_HDR_LEN;
    }
    if (len <= UDP_NONIKE_MARKER_LEN + 4 || get_be32(data, 0) != 0 || get_be32(data, 4) != 0)
        return 0;
    return UDP_HDR_LEN + UDP_NONIKE_MARKER_LEN;
}

}  // namespace

int udp_espinudp(struct mbuf **mp, int off, int flags, const struct inet_family_ops *ops, const char *who)
{
    struct mbuf *m = *mp;
    int minlen = off + 20 < m->m_pkthdr.len ? off + 20 : m->m_pkthdr.len;
    if (m->m_len < minlen) {
        *mp = m = m_pullup(m, minlen);
        if (m == nullptr) {
            log(LOG_DEBUG, "%s: m_pullup failed\n", who);
            udp_statinc(UDP_STAT_HDROPS);
            return -1;
        }
    }
    int len = m->m_len - (off + UDP_HDR_LEN);
    int skip = esp_marker(mtod(m, uint8_t *) + off + UDP_HDR_LEN, len, flags);
    if (skip <= 0)
        return skip < 0 ? 1 : 0;
    uint16_t ports[2];
    const uint8_t *uh = mtod(m, uint8_t *) + off;
    std::memcpy(&ports[0], uh + UDPH_SPORT, 2);
    std::memcpy(&ports[1], uh + UDPH_DPORT, 2);
    if (ops->strip_after(m, off, skip, IPPROTO_ESP) != 0)
        return 0;
    struct mbuf *n = m_dup(m, 0, M_COPYALL, M_DONTWAIT);
    if (n == nullptr) {
        log(LOG_DEBUG, "%s: m_dup failed\n", who);
        m_freem(m);
        *mp = nullptr;
        return -1;
    }
    struct m_tag *tag = m_tag_get(PACKET_TAG_IPSEC_NAT_T_PORTS, sizeof ports, M_DONTWAIT);
    if (tag == nullptr) {
        log(LOG_DEBUG, "%s: m_tag_get failed\n", who);
        m_freem(n);
        m_freem(m);
        *mp = nullptr;
        return -1;
    }
    std::memcpy(tag + 1, ports, sizeof ports);
    m_tag_prepend(n, tag);
    ops->ipsec_input(n, off, IPPROTO_ESP);
    return 1;
}

void udp_sendup(const struct udp_receiver *r, struct mbuf *m, int off, struct sockaddr *src, struct socket *so)
{
    if (so == nullptr)
        return;
    int family = so->so_proto->pr_domain->dom_family;
    if (family != AF_INET && family != AF_INET6)
        return;
    auto *pcb = static_cast<struct inpcb_hdr *>(so->so_pcb);
    if (zyxvyo_ipsec_enabled && r->ops->pcb_in_reject(m, pcb)) {
        newipsecstat[0]++;
        // The error is about the datagram, in its own family (an IPv4 one may reach an IPv6
        // socket through a mapped address).
        const struct inet_family_ops *wire = inet_family_of_packet(m);
        if (wire == nullptr)
            wire = r->ops;
        if (struct mbuf *n = m_copypacket(m, M_DONTWAIT))
            wire->icmp_error(n, INET_UNREACH_ADMIN);
        return;
    }
    struct mbuf *n = m_copypacket(m, M_DONTWAIT);
    if (n == nullptr)
        return;
    struct mbuf *opts = nullptr;
    r->control(so, m, n, &opts);
    m_adj(n, off);
    if (sbappendaddr(&so->so_rcv, src, n, opts) == 0) {
        m_freem(n);
        if (opts != nullptr)
            m_freem(opts);
        so->so_rcv.sb_overflowed++;
        ++*r->fullsock;
        return;
    }
    // A socket's datagram ring takes what arrived at once, whether or not anyone waits.
    if ((so->so_rcv.sb_flags & SB_NOTIFY) || so->so_dgring != nullptr)
        sorwakeup(so);
}

// UDP output over IPv4: the IPv4 and UDP headers in front of the data, the pseudo-header sum
// left for the interface or for IPv4 output to complete, and the send itself.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/udp_internal.h"
#include "sys/netinet/udp_wire.h"
#include "sys/socket/socket.h"

extern "C" {

// Puts 28 bytes of IPv4 and UDP header in front of a datagram, fills them from the control block
// and passes the chain to ip_output. The block must already hold the foreign address and port,
// which send in the user requests sees to by connecting it first. The mbuf is consumed on every
// path, so a caller must not free it, whatever is returned.
int udp_output(struct mbuf *m, struct inpcb *inp)
{
    constexpr int hdrlen = IP_HDR_LEN + UDP_HDR_LEN;
    int len = m->m_pkthdr.len;
    // At most 65507 bytes of data pass (65535 - 28), which also keeps the 16-bit length fields
    // below from wrapping.
    if (len + hdrlen > IP_MAXPACKET) {
        m_freem(m);
        return EMSGSIZE;
    }
    if (M_LEADINGSPACE(m) >= hdrlen) {
        m->m_data -= hdrlen;
        m->m_len += hdrlen;
    } else {
        m = m_prepend(m, hdrlen, M_DONTWAIT);
        // m_prepend has already freed the chain when it returns null.
        if (m == nullptr)
            return ENOBUFS;
    }
    m->m_pkthdr.len += hdrlen;

    uint8_t *ip = mtod(m, uint8_t *);
    std::memset(ip, 0, IP_HDR_LEN);
    iph_set_p(ip, IPPROTO_UDP);
    std::memcpy(ip + IPH_SRC, &inp->inp_laddr.s_addr, 4);
    std::memcpy(ip + IPH_DST, &inp->inp_faddr.s_addr, 4);
    iph_set_len(ip, uint16_t(len + hdrlen));
    iph_set_ttl(ip, inp->inp_ip.ip_ttl);
    iph_set_tos(ip, inp->inp_ip.ip_tos);

    uint8_t *uh = ip + IP_HDR_LEN;
    std::memcpy(uh + UDPH_SPORT, &inp->inp_lport, 2);
    std::memcpy(uh + UDPH_DPORT, &inp->inp_fport, 2);
    udph_set_ulen(uh, uint16_t(len + UDP_HDR_LEN));
    if (udpcksum) {
        // Length and protocol are summed into one 16-bit word: at most 65507 + 8 + 17 = 65532, so
        // nothing is cut off.
        uint16_t sum = udp_pseudo_sum(inp->inp_laddr.s_addr, inp->inp_faddr.s_addr,
                                  hton16(uint16_t(len + UDP_HDR_LEN + IPPROTO_UDP)));
        std::memcpy(uh + UDPH_SUM, &sum, 2);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        m->m_pkthdr.csum_data = UDPH_SUM;
    } else {
        udph_set_sum(uh, 0);
    }
    udp_statinc(UDP_STAT_OPACKETS);

    struct socket *so = inp->inp_socket;
    int flags = so->so_options & (SO_DONTROUTE | SO_BROADCAST);
    if (so->so_options & SO_BINDTODEVICE)
        return ip_output(m, inp->inp_options, &inp->inp_route, flags | IP_BOUNDIF, inp->inp_moptions, so,
                         inp->inp_bindif);
    return ip_output(m, inp->inp_options, &inp->inp_route, flags, inp->inp_moptions, so);
}

}  // extern "C"

// What the UDP files share: counting and the pseudo-header sum.
#pragma once

#include <stdint.h>

#include "sys/netinet/udp_var.h"

inline void udp_statinc(int i) { udpstat[i]++; }

struct mbuf;
struct inet_family_ops;
// ESP in UDP for a block with the ESP-in-UDP flags given, the UDP header at off behind the
// family's headers: 1 when the datagram was taken (a keep-alive, or ESP handed to IPsec), 0 when
// it is plain UDP, -1 when it is gone (*mp is then null). who names the caller in log lines.
int udp_espinudp(struct mbuf **mp, int off, int flags, const struct inet_family_ops *ops, const char *who);
// How a socket of one family takes a datagram: its block's row (for IPsec's verdict), the
// control messages it asked for (chained on *opts; m is the datagram, n its copy to deliver),
// and the counter of datagrams its full buffer refused.
struct socket;
struct sockaddr;
struct udp_receiver {
    const struct inet_family_ops *ops;
    void (*control)(struct socket *so, struct mbuf *m, struct mbuf *n, struct mbuf **opts);
    uint64_t *fullsock;
};
// Appends a copy of the datagram from off, with the sender's address, to the socket's receive
// buffer; a datagram IPsec's policy refuses gets the administrative ICMP error of its family.
void udp_sendup(const struct udp_receiver *r, struct mbuf *m, int off, struct sockaddr *src, struct socket *so);
// The same over IPv4 and over IPv6.
int udp4_espinudp(struct mbuf **mp, int iphlen, int flags);
int udp6_espinudp(struct mbuf **mp, int off, int flags);

// The folded sum of the pseudo-header words: both addresses as they stand in memory and a
// last word already in network order (length plus protocol).
inline uint16_t udp_pseudo_sum(uint32_t src, uint32_t dst, uint16_t last)
{
    uint32_t sum = (src & 0xffff) + (src >> 16) + (dst & 0xffff) + (dst >> 16) + last;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

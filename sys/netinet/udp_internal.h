// What the UDP files share: counting and the pseudo-header sum.
#pragma once

#include <stdint.h>

#include "sys/netinet/udp_var.h"

inline void udp_statinc(int i) { udpstat[i]++; }

struct mbuf;
// ESP in UDP over IPv4 for a block with the ESP-in-UDP flags given: 1 when the datagram was
// taken (a keep-alive, or ESP handed to IPsec), 0 when it is plain UDP, -1 when it is gone
// (*mp is then null).
int udp4_espinudp(struct mbuf **mp, int iphlen, int flags);

// The folded sum of the pseudo-header words: both addresses as they stand in memory and a
// last word already in network order (length plus protocol).
inline uint16_t udp_pseudo_sum(uint32_t src, uint32_t dst, uint16_t last)
{
    uint32_t sum = (src & 0xffff) + (src >> 16) + (dst & 0xffff) + (dst >> 16) + last;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// For the IPv6 fuzz targets: a right ICMPv6 checksum for a packet whose ICMPv6 message follows a
// chain of hop-by-hop, routing and destination-options headers, so that inputs reach past
// ICMPv6's checksum check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/ip6_wire.h"

namespace fuzz6 {

// The offset of the ICMPv6 message behind the extension headers of the packet, or 0.
inline size_t icmp6_offset(const uint8_t *p, size_t len)
{
    uint8_t nxt = p[IP6H_NXT];
    size_t off = IP6_HDR_LEN;
    for (int n = 0; n < 64 && off + 8 <= len; n++) {
        if (nxt == 58)
            return off;
        if (nxt != 0 && nxt != 43 && nxt != 60)
            return 0;
        nxt = p[off];
        off += (p[off + 1] + 1u) * 8;
    }
    return nxt == 58 && off + 8 <= len ? off : 0;
}

// Writes the ICMPv6 checksum of the packet of len bytes (as its payload length has it: input
// cuts the rest off), when it carries an ICMPv6 message.
inline void fix_icmp6_sum(uint8_t *ip6, size_t len)
{
    if (len < IP6_HDR_LEN)
        return;
    size_t plen = get_be16(ip6, IP6H_PLEN);
    if (plen != 0 && IP6_HDR_LEN + plen < len)
        len = IP6_HDR_LEN + plen;
    size_t off = icmp6_offset(ip6, len);
    if (off == 0)
        return;
    uint32_t mlen = static_cast<uint32_t>(len - off);
    ip6[off + 2] = ip6[off + 3] = 0;
    uint16_t seed = in6_pseudo_sum(ip6 + IP6H_SRC, ip6 + IP6H_DST, 58, mlen);
    uint8_t s[2];
    std::memcpy(s, &seed, 2);
    uint32_t sum = s[0] << 8 | s[1];
    for (size_t i = off; i < len; i += 2)
        sum += static_cast<uint32_t>(ip6[i] << 8 | (i + 1 < len ? ip6[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put_be16(ip6, off + 2, static_cast<uint16_t>(~sum));
}

}  // namespace fuzz6

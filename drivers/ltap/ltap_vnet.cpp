// The TAP driver's offloads on a frame's first bytes: received virtio headers as the stack's
// marks, and the virtio header of a frame to send.
#include "drivers/ltap/ltap_vnet.h"

#include <cerrno>
#include <cstring>

#include "drivers/ltap/vnet_wire.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/ether_wire.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netinet6/ip6_wire.h"

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kTcpSumOffset = 16;  // the checksum's offset in the TCP header
constexpr uint16_t kUdpSumOffset = 6;   // and in the UDP header
constexpr size_t kUdpHdrLen = 8;
constexpr size_t kIp6HdrLen = 40;

constexpr uint32_t kV4 = M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TSOv4;
constexpr uint32_t kV6 = M_CSUM_TCPv6 | M_CSUM_UDPv6 | M_CSUM_TSOv6;

// Where the network header starts: behind the Ethernet header and at most one VLAN tag; 0 when
// the frame is too short for it.
size_t network_offset(const uint8_t *frame, size_t have)
{
    if (have < ETHER_HDR_LEN + 1)
        return 0;
    if (ether_get_type(frame) != ETHERTYPE_VLAN)
        return ETHER_HDR_LEN;
    return have >= ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN + 1 ? ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN : 0;
}

uint32_t fold(uint32_t sum)
{
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

uint32_t words(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += get_be16(p, i);
    return s;
}

// The pseudo-header sum of a transport segment of l4len bytes behind the network header at ip.
uint32_t pseudo_sum(const uint8_t *ip, bool v6, uint8_t proto, uint32_t l4len)
{
    if (v6)
        return fold(words(ip + IP6H_SRC, 32) + (l4len >> 16) + (l4len & 0xffff) + proto);
    return fold(words(ip + IPH_SRC, 8) + proto + l4len);
}

// The transport protocol whose checksum field lies `off` bytes into its header.
int proto_of_offset(uint16_t off)
{
    return off == kTcpSumOffset ? kTcp : off == kUdpSumOffset ? kUdp : -1;
}

uint32_t rx_flag(bool v6, int proto)
{
    if (proto == kTcp)
        return v6 ? M_CSUM_TCPv6 : M_CSUM_TCPv4;
    return v6 ? M_CSUM_UDPv6 : M_CSUM_UDPv4;
}

}  // namespace

extern "C" {

uint32_t ltap_sum_add(uint32_t sum, const uint8_t *p, size_t n, size_t at)
{
    uint64_t s = sum;
    size_t i = 0;
    if ((at & 1) && n > 0) {
        s += p[0];  // the low half of a word that began before p
        i = 1;
    }
    for (; i + 1 < n; i += 2)
        s += get_be16(p, i);
    if (i < n)
        s += static_cast<uint32_t>(p[i]) << 8;
    while (s > 0xffffffffu)
        s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}

uint16_t ltap_sum_fold(uint32_t sum)
{
    return static_cast<uint16_t>(~fold(fold(sum)) & 0xffff);
}

int ltap_vnet_rx_marks(const uint8_t *vh, const uint8_t *frame, size_t have, size_t len, struct ltap_rx_marks *out)
{
    std::memset(out, 0, sizeof *out);
    uint8_t flags = vnet_flags(vh);
    uint8_t gso = vnet_gso_type(vh) & static_cast<uint8_t>(~VNET_GSO_ECN);
    // A checksum Linux says it checked goes unmarked: the stack checks it again. A mark of a
    // complete checksum would read, on the ways that send a received packet on (multicast
    // forwarding, registers), as one still to be computed over its field.
    if (gso == VNET_GSO_NONE && !(flags & VNET_F_NEEDS_CSUM))
        return 0;
    if (have > len)
        have = len;
    size_t eh = network_offset(frame, have);
    if (eh == 0)
        return EINVAL;
    const uint8_t *ip = frame + eh;
    unsigned version = ip[0] >> 4;
    if (version != 4 && version != 6)
        return EINVAL;
    bool v6 = version == 6;
    size_t l3min = v6 ? kIp6HdrLen : IP_HDR_LEN;
    if (have < eh + l3min)
        return EINVAL;
    int proto = -1;
    if (flags & VNET_F_NEEDS_CSUM) {
        size_t start = vnet_csum_start(vh);
        uint16_t off = vnet_csum_offset(vh);
        if (start < eh + l3min || start + off + 2 > len)
            return EINVAL;
        // IPv4's transport follows its header; IPv6's follows the fixed header and any
        // extension headers. Any other checksum (an encapsulated packet's) the driver finishes.
        proto = proto_of_offset(off);
        if (proto < 0 || (!v6 && start != eh + iph_hlen(ip))) {
            proto = -1;
            out->finish_start = static_cast<uint32_t>(start);
            out->finish_off = off;
        } else {
            out->csum_flags = rx_flag(v6, proto) | M_CSUM_PARTIAL;
            out->csum_data = static_cast<uint32_t>(start - eh) << 16 | off;
        }
    }
    if (gso == VNET_GSO_NONE)
        return 0;
    // Several TCP segments in one: the checksum is left to us, and the segment size is known.
    bool tcp4 = gso == VNET_GSO_TCPV4 && !v6, tcp6 = gso == VNET_GSO_TCPV6 && v6;
    size_t start = vnet_csum_start(vh);
    if (!(tcp4 || tcp6) || proto != kTcp || vnet_gso_size(vh) == 0 || have < start + TCP_HDR_LEN ||
        start + tcph_hlen(frame + start) > len)
        return EINVAL;
    out->csum_flags |= tcp4 ? M_CSUM_TSOv4 : M_CSUM_TSOv6;
    out->segsz = vnet_gso_size(vh);
    return 0;
}

int ltap_vnet_tx_header(uint8_t *vh, uint8_t *hdr, size_t have, size_t len, uint32_t csum_flags, uint32_t csum_data,
                        uint32_t segsz)
{
    std::memset(vh, 0, VNET_HDR_LEN);
    if (!(csum_flags & (kV4 | kV6)))
        return 0;
    if (have > len)
        have = len;
    bool v6 = (csum_flags & kV6) != 0;
    bool tso = (csum_flags & (M_CSUM_TSOv4 | M_CSUM_TSOv6)) != 0;
    size_t eh = network_offset(hdr, have);
    size_t l3len = (csum_data >> 16) & 0xffff;
    uint16_t off = static_cast<uint16_t>(csum_data & 0xffff);
    int proto = tso ? kTcp : proto_of_offset(off);
    if (eh == 0 || proto < 0 || (tso && off != kTcpSumOffset))
        return -1;
    size_t l4 = eh + l3len;
    size_t l4min = proto == kTcp ? TCP_HDR_LEN : kUdpHdrLen;
    if (l3len < (v6 ? kIp6HdrLen : IP_HDR_LEN) || have < l4 + l4min || l4 + l4min > len)
        return -1;
    uint8_t *ip = hdr + eh;
    uint32_t l3total;
    if (v6) {
        if (ip[0] >> 4 != 6)
            return -1;
        l3total = static_cast<uint32_t>(kIp6HdrLen) + ip6h_plen(ip);
    } else {
        if (iph_version(ip) != 4 || iph_hlen(ip) != l3len)
            return -1;
        l3total = iph_len(ip);
    }
    if (l3total < l3len + off + 2u || eh + l3total > len)
        return -1;
    uint32_t l4len = l3total - static_cast<uint32_t>(l3len);
    if (!v6 && (csum_flags & M_CSUM_IPv4)) {
        // Left to the interface with a segmentation frame; Linux checks it before it cuts the
        // frame (and sets each segment's own).
        put_be16(ip, IPH_SUM, 0);
        put_be16(ip, IPH_SUM, static_cast<uint16_t>(~fold(words(ip, l3len)) & 0xffff));
    }
    // The field holds the pseudo-header sum over the whole transport length, which is what
    // Linux completes, and for each segment of a segmentation frame adjusts.
    put_be16(hdr, l4 + off, static_cast<uint16_t>(pseudo_sum(ip, v6, static_cast<uint8_t>(proto), l4len)));
    vnet_set_flags(vh, VNET_F_NEEDS_CSUM);
    vnet_set_csum_start(vh, static_cast<uint16_t>(l4));
    vnet_set_csum_offset(vh, off);
    if (tso) {
        size_t thl = tcph_hlen(hdr + l4);
        if (thl < TCP_HDR_LEN || have < l4 + thl || segsz == 0 || segsz > 0xffff)
            return -1;
        vnet_set_gso_type(vh, v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        vnet_set_gso_size(vh, static_cast<uint16_t>(segsz));
        vnet_set_hdr_len(vh, static_cast<uint16_t>(l4 + thl));
    }
    return static_cast<int>(l4 + off + 2);
}

}  // extern "C"

// Weak stand-in until IPv6 fills its row of the family seam (owner: the IPv6 task): only what
// UDP's IPv6 input calls (ESP carried in UDP, the ICMPv6 errors, IPsec's verdict on a
// datagram for an IPv6 socket); every other entry is empty,
// and the row is not registered, so no transport finds it through inet_family.
#include "sys/standin/inet6.h"

#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"
#include "sys/standin/inet6_pcb.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netinet6/ip6_wire.h"

namespace {

// Where the next-header byte that names the protocol at off lies: in the fixed header, or in
// the last of the extension headers between it and off (which must end exactly at off); -1
// otherwise.
int next_header_offset(const uint8_t *ip6, int off)
{
    int at = IP6H_NXT, cur = IP6_HDR_LEN;
    while (cur < off) {
        if (cur + 2 > off)
            return -1;
        int len;
        switch (ip6[at]) {
        case IP6_NXT_HOPOPTS:
        case IP6_NXT_ROUTING:
        case IP6_NXT_DSTOPTS:
            len = (ip6[cur + 1] + 1) * 8;
            break;
        case IP6_NXT_FRAGMENT:
            len = 8;
            break;
        case IP6_NXT_AH:
            len = (ip6[cur + 1] + 2) * 4;
            break;
        default:
            return -1;
        }
        at = cur;
        cur += len;
    }
    return cur == off ? at : -1;
}

// The protocol at off takes its place behind the headers in front of it: the byte that named
// it names proto, and the payload length loses the bytes taken out.
int strip_after(struct mbuf *m, int off, int len, uint8_t proto)
{
    uint8_t *ip6 = mtod(m, uint8_t *);
    int nxt = next_header_offset(ip6, off);
    if (nxt < 0)
        return -1;
    std::memmove(ip6 + len, ip6, static_cast<size_t>(off));
    m_adj(m, len);
    ip6 = mtod(m, uint8_t *);
    ip6h_set_plen(ip6, static_cast<uint16_t>(ip6h_plen(ip6) - len));
    ip6[nxt] = proto;
    return 0;
}

void icmp_unreach(struct mbuf *m, enum inet_unreach why)
{
    icmp6_error(m, ICMP6_DST_UNREACH, why == INET_UNREACH_ADMIN ? ICMP6_DST_UNREACH_ADMIN : ICMP6_DST_UNREACH_NOPORT,
                0);
}

int pcb_in_reject(struct mbuf *m, struct inpcb_hdr *h)
{
    return ipsec6_in_reject(m, reinterpret_cast<struct in6pcb *>(h));
}

void ipsec_input(struct mbuf *m, int off, uint8_t proto)
{
    ipsec6_common_input(&m, &off, static_cast<int>(proto));
}

}  // namespace

extern "C" {

__attribute__((weak)) extern const struct inet_family_ops in6_family = {
    .family = AF_INET6,
    .hdrlen = IP6_HDR_LEN,
    .icmp_error = icmp_unreach,
    .strip_after = strip_after,
    .ipsec_input = ipsec_input,
    .pcb_in_reject = pcb_in_reject,
};

}  // extern "C"

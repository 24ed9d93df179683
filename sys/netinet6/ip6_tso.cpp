// Software segmentation of TCP/IPv6 packets marked for segmentation offload, for interfaces that
// cannot segment themselves: IPv6's side of the cutting IPv4 and IPv6 share (ip_tso.cpp). The
// packet is an IPv6 header without extension headers, then TCP; each segment gets a copy of
// both headers with its own payload length, sequence number and TCP checksum, and goes to
// neighbour-discovery output.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet6/nd6.h"

namespace {

// Only a plain IPv6 header in front of TCP: output never marks a packet with extension
// headers for segmentation.
int ip6_net_hlen(const uint8_t *ip6, int)
{
    return ip6h_nxt(ip6) == IPPROTO_TCP ? IP6_HDR_LEN : -1;
}

void ip6_finish(struct mbuf *n, unsigned, unsigned seglen, unsigned)
{
    uint8_t *ip6 = mtod(n, uint8_t *);
    ip6h_set_plen(ip6, static_cast<uint16_t>(seglen));
    uint8_t *th = ip6 + IP6_HDR_LEN;
    tcph_set_sum_raw(th, 0);
    tcph_set_sum_raw(th, static_cast<uint16_t>(in6_cksum(n, IPPROTO_TCP, IP6_HDR_LEN, seglen)));
}

constexpr tcp_segment_family kIp6Segments = {IP6_HDR_LEN, ip6_net_hlen, ip6_finish};

// Where ip6_tso_output's segments go: the caller's interface, zone interface, next hop, route.
struct ip6_tso_context {
    struct ifnet *ifp;
    struct ifnet *origifp;
    const struct sockaddr_in6 *dst;
    struct rtentry *rt;
};

}  // namespace

extern "C" {

int tcp6_segment(struct mbuf *m, tcp4_segment_send_fn send, void *ctx)
{
    return tcp_segment_chain(m, &kIp6Segments, send, ctx);
}

int ip6_tso_output_callback(void *ctx, struct mbuf *m)
{
    auto *c = static_cast<ip6_tso_context *>(ctx);
    return nd6_output(c->ifp, c->origifp, m, c->dst, c->rt);
}

int ip6_tso_output(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
                   struct rtentry *rt)
{
    ip6_tso_context c{ifp, origifp, dst, rt};
    return tcp6_segment(m, ip6_tso_output_callback, &c);
}

}  // extern "C"

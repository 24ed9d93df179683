/*
 * The Internet checksum (RFC 1071) over mbuf chains, for every protocol of the stack, and the
 * software segmentation of TCP packets (IPv4 and IPv6) that an interface cannot segment itself.
 *
 * Every form returns the 16-bit value ready to be stored in a header as it stands (the
 * complement of the folded sum, already in network order: store it with memcpy or the
 * _sum_raw/_cksum_raw setters of the wire headers). Data whose checksum field is right sums to
 * 0. A chain shorter than asked logs "cksum: out of data" and gives a non-zero value, which
 * input paths take for a bad checksum.
 */
#ifndef SYS_NETINET_IN_CKSUM_H
#define SYS_NETINET_IN_CKSUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct sockaddr;
struct rtentry;

/* The first len bytes of the chain. */
int in_cksum(struct mbuf *m, int len);
/*
 * len bytes from off; with a non-zero protocol, first the IPv4 pseudo-header made of the
 * addresses of the IPv4 header at the start of the chain, the protocol and len.
 */
int in4_cksum(struct mbuf *m, uint8_t nxt, int off, int len);
/*
 * The same with the IPv6 pseudo-header (both addresses of the IPv6 header at the start of the
 * chain, len and the next header). The second 16-bit word of a link-local unicast or an
 * interface-local or link-local multicast address, where the stack keeps the zone index, is
 * left out.
 */
int in6_cksum(struct mbuf *m, uint8_t nxt, uint32_t off, uint32_t len);

/*
 * The pseudo-header sums (folded, not complemented, as they stand in memory): IPv4's of two
 * addresses, the protocol and the length, and IPv6's of two addresses (the zone word of a
 * scoped address left out), the 32-bit length and the next header. A transport leaves one in
 * its checksum field as the seed that output (or the interface) completes; in4_cksum and
 * in6_cksum start from the same sums.
 */
uint16_t in4_pseudo_sum(const void *src, const void *dst, uint8_t proto, uint32_t len);
uint16_t in6_pseudo_sum(const uint8_t src[16], const uint8_t dst[16], uint8_t nxt, uint32_t len);

/* The folded ones'-complement sum of a flat buffer (not complemented), as in memory order. */
uint16_t in_cksum_buf_sum(const void *buf, size_t len);
/* The checksum of a flat buffer, ready to store (the complement of in_cksum_buf_sum). */
uint16_t in_cksum_buf(const void *buf, size_t len);

/*
 * Segmentation of a TCP/IPv4 packet marked for segmentation offload (segment size in the
 * packet header): segments of that size, each with its own identification (counting up from
 * the packet's), sequence number and both checksums, handed in order to send(ctx, segment).
 * A payload that is no multiple of the segment size (a packet the receiving interface joined
 * from segments whose last was short) ends with a shorter segment; a FIN goes in the last
 * segment only. Returns 0, send's first error, or ENOMEM (no memory: the segments before it
 * were sent). Consumes the packet.
 */
typedef int (*tcp4_segment_send_fn)(void *ctx, struct mbuf *m);
int tcp4_segment(struct mbuf *m, tcp4_segment_send_fn send, void *ctx);

/*
 * The segmentation both families share: what differs is the network header. net_hlen gives
 * the length of the network header in front of the TCP header (min_hdr bytes of it are
 * contiguous), or -1 when the packet is no TCP packet this family can cut; finish completes a
 * segment (the k-th, from 0) whose sequence number is set, of seglen bytes behind the network
 * header (TCP header and payload): its lengths, identification and checksums.
 */
struct tcp_segment_family {
    int min_hdr;
    int (*net_hlen)(const uint8_t *net, int pktlen);
    void (*finish)(struct mbuf *seg, unsigned nethlen, unsigned seglen, unsigned k);
};
int tcp_segment_chain(struct mbuf *m, const struct tcp_segment_family *fam, tcp4_segment_send_fn send, void *ctx);

/*
 * What a received packet's checksum marks become when it is sent on (forwarded): a checksum
 * its sender left partial (M_CSUM_PARTIAL) is to be completed on the way out, by the outgoing
 * interface or in software, and a segment the receiving interface joined from several stays
 * marked for segmentation with its segment size, so that output cuts it again. What the
 * receiving interface verified means nothing for output and goes.
 */
void in_csum_forward(struct mbuf *m);

/* Segments with tcp4_segment and hands each segment to the interface's output routine. */
int ip_tso_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);

#ifdef __cplusplus
}
#endif

#endif

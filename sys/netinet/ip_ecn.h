/*
 * ECN at tunnel ends: the explicit-congestion-notification bits (the two low bits of the IPv4
 * TOS byte, the same bits of the IPv6 traffic class) carried across an encapsulation. At
 * ingress the outer TOS is made from the inner one; at egress the inner TOS may take the
 * congestion mark from the outer one. No state, no allocation; any thread.
 *
 * The mode is the tunnel's: ECN_ALLOWED keeps the outer header free of ECN codepoints and copies
 * a mark back at egress (the limited-functionality option of RFC 3168), ECN_FORBIDDEN only
 * clears the outer bits, any other value (callers pass ECN_NOCARE) carries the inner codepoint
 * out unchanged and never marks the inner packet.
 */
#ifndef SYS_NETINET_IP_ECN_H
#define SYS_NETINET_IP_ECN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECN_ALLOWED   1
#define ECN_FORBIDDEN 0
#define ECN_NOCARE    (-1)

#define IPTOS_ECN_MASK 0x03
#define IPTOS_ECN_CE   0x03

/* Writes *outer from *inner. */
void ip_ecn_ingress(int mode, uint8_t *outer, const uint8_t *inner);
/* May set the congestion mark in *inner from *outer. */
void ip_ecn_egress(int mode, const uint8_t *outer, uint8_t *inner);
/* The same on IPv6 flow words (version, traffic class, flow label) as stored: network order.
 * Only the traffic class of the word written changes. */
void ip6_ecn_ingress(int mode, uint32_t *outer, const uint32_t *inner);
void ip6_ecn_egress(int mode, const uint32_t *outer, uint32_t *inner);
/* Egress at decapsulation on the inner header itself, from the outer TOS or traffic class:
 * an IPv4 header's TOS (its header checksum mended when it changes, so that IPv4 input does
 * not drop the marked packet as damaged), an IPv6 header's traffic class. */
void ip_ecn_egress_ip4(int mode, uint8_t outer_tos, uint8_t *ip);
void ip_ecn_egress_ip6(int mode, uint8_t outer_tos, uint8_t *ip6);

#ifdef __cplusplus
}
#endif

#endif

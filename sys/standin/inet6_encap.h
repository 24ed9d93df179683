/*
 * What the encapsulation table calls of IPv6 while IPv6 is absent: raw IPv6 input and control
 * input, raw delivery of ICMPv6 messages and the path-MTU update. Weak definitions in inet6_encap.cpp; the IPv6 subsystem's replace them.
 */
#ifndef SYS_STANDIN_INET6_ENCAP_H
#define SYS_STANDIN_INET6_ENCAP_H

#include <stdint.h>

#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct sockaddr;


#ifdef __cplusplus
}
#endif

#endif

/*
 * What the encapsulation table calls of IPv6 while part of IPv6 is absent: the path-MTU update
 * (weak definition in inet6_encap.cpp; the IPv6 subsystem's replaces it).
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

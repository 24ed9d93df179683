/*
 * What the encapsulation table calls of IPv6: the path-MTU update (icmp6_var.h).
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

// The path-MTU update of ICMPv6's packet-too-big while IPv6's path-MTU table is absent. Weak:
// the IPv6 subsystem replaces it.
#include "sys/standin/inet6_encap.h"

#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netinet6/ip6_var.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK void icmp6_mtudisc_update(struct ip6ctlparam *, int) {}
}

/* The wire headers stay valid C: modules written in C include them. */
#include "sys/netinet/arp_wire.h"
#include "sys/netinet/icmp_wire.h"
#include "sys/netinet/ip_wire.h"

int netinet_wire_c_hlen(const void *ip) { return (int)iph_hlen(ip) + (int)icmph_type(ip) * 0 + (int)arph_hln(ip) * 0; }

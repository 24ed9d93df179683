/* The IGMP and PIM wire headers stay valid C: modules written in C include them. */
#include "sys/netinet/igmp_wire.h"
#include "sys/netinet/pim_wire.h"

int mcast_wire_c_type(const void *p) { return (int)igmph_type(p) + (int)pimh_type(p) * 0; }

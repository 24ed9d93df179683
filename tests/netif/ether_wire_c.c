/* The wire header compiles as C too, for driver modules written in C. */
#include "sys/netif/ether_wire.h"

uint16_t ether_wire_c_type(const void *hdr);

uint16_t ether_wire_c_type(const void *hdr)
{
    return ether_get_type(hdr);
}

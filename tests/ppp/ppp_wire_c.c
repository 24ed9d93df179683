/* The wire headers compile as C too, for driver modules written in C. */
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/vj_wire.h"

uint16_t ppp_wire_c_fcs(const uint8_t *p, size_t n);

uint16_t ppp_wire_c_fcs(const uint8_t *p, size_t n)
{
    return pppfcs(PPP_INITFCS, p, n);
}

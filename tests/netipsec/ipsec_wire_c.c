/* The IPsec wire headers compile as C. */
#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/esp_wire.h"
#include "sys/netipsec/ipcomp_wire.h"

/* Builds an AH and an IPComp header in one buffer and returns 0 only if padding and CPI match. */
int ipsec_wire_c_check(void)
{
    unsigned char h[AH_MAX_HDR_LEN] = {0};
    ah_put_header(h, 6, 24, 0, 1, 1);
    ipcomp_put_header(h, 6, IPCOMP_CPI_DEFLATE);
    return (esp_pad_and_trailer(100, 16) == 12 && ipcomph_cpi(h) == IPCOMP_CPI_DEFLATE) ? 0 : 1;
}

// The hardware address filter of the TAP driver.
#include "drivers/ltap/ltap_filter.h"

#include <cerrno>
#include <cstring>

#include "sys/netif/ether_wire.h"

extern "C" {

enum ltap_verdict ltap_filter_frame(const struct ltap_filter *f, const uint8_t *frame, size_t len)
{
    if (len < ETHER_HDR_LEN)
        return LTAP_RUNT;
    if (f->promisc)
        return LTAP_TAKE;
    const uint8_t *dst = frame;
    if (!ether_is_multicast(dst))
        return std::memcmp(dst, f->mac, 6) == 0 ? LTAP_TAKE : LTAP_FILTERED;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dst, bcast, 6) == 0 || f->allmulti)
        return LTAP_TAKE;
    for (int i = 0; i < f->nranges; i++)
        if (std::memcmp(dst, f->ranges[i].lo, 6) >= 0 && std::memcmp(dst, f->ranges[i].hi, 6) <= 0)
            return LTAP_TAKE;
    return LTAP_FILTERED;
}

int ltap_filter_add_range(struct ltap_filter *f, const uint8_t lo[6], const uint8_t hi[6])
{
    if (!ether_is_multicast(lo) || !ether_is_multicast(hi) || std::memcmp(lo, hi, ETHER_ADDR_LEN) > 0)
        return EINVAL;
    if (f->nranges >= LTAP_MCAST_RANGES)
        return ENOSPC;
    std::memcpy(f->ranges[f->nranges].lo, lo, 6);
    std::memcpy(f->ranges[f->nranges].hi, hi, 6);
    f->nranges++;
    return 0;
}

} // extern "C"

/*
 * Reading mbstat while other threads count in it: a copy taken word by word with atomic loads,
 * for the sysctl node and anything else that hands the block out whole.
 */
#include "sys/mem/mbuf.h"

void mbstat_read(struct mbstat *out)
{
    const uint32_t *from = (const uint32_t *)&mbstat;
    uint32_t *to = (uint32_t *)out;
    for (size_t i = 0; i < sizeof *out / sizeof(uint32_t); i++)
        to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
}

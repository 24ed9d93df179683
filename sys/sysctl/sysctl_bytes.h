/*
 * Little-endian fields of the records the sysctl engine and the exported-statistics lookup
 * send to clients.
 */
#ifndef SYS_SYSCTL_SYSCTL_BYTES_H
#define SYS_SYSCTL_SYSCTL_BYTES_H

#include <stdint.h>

static inline void sysctl_put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

static inline void sysctl_put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

#endif

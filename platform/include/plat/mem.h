/* Memory requests of drivers and pools: special mappings become ordinary ones here. */
#ifndef PLAT_MEM_H
#define PLAT_MEM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of the platform's mmap that have no meaning on this host; plat_mmap drops them. */
#define PLAT_PROT_NOCACHE  0x0800
#define PLAT_MAP_PHYS      0x00010000
#define PLAT_MAP_NOX64K    0x00020000
#define PLAT_MAP_BELOW16M  0x00040000
#define PLAT_MAP_ANON      0x00080000
#define PLAT_MAP_PRIVATE   0x00000002
#define PLAT_MAP_SHARED    0x00000001

void *plat_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

#define POSIX_TYPED_MEM_ALLOCATE 0x01
int posix_typed_mem_open(const char *name, int oflag, int tflag);

/* A stable stand-in for a physical address: there is no DMA on this host. */
int mem_offset64(const void *addr, int fd, size_t len, off_t *off, size_t *contig_len);
int posix_mem_offset64(const void *addr, size_t len, off_t *off, size_t *contig_len, int *fd);

#ifdef __cplusplus
}
#endif

#endif

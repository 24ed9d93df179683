/* Memory requests of drivers and pools: special mappings become ordinary ones here. */
#ifndef PLAT_MEM_H
#define PLAT_MEM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * plat_mmap takes the platform's flags. Sharing and fixed placement keep their meaning, an
 * anonymous request (PLAT_MAP_ANON, or the host's MAP_ANONYMOUS) is anonymous, and the flags
 * that ask for uncached, physically contiguous or placed physical memory are dropped: there is
 * no DMA here. PLAT_MAP_PHYS without PLAT_MAP_ANON (mapping device memory) fails with ENXIO; an
 * unknown flag fails with EINVAL. A mapping of a typed-memory descriptor is fresh memory (see
 * below). Returns MAP_FAILED with errno on failure, as mmap does.
 */
#define PLAT_PROT_NOCACHE  0x0800
#define PLAT_MAP_SHARED    0x00000001
#define PLAT_MAP_PRIVATE   0x00000002
#define PLAT_MAP_FIXED     0x00000010
#define PLAT_MAP_STACK     0x00001000   /* the mapping holds stacks */
#define PLAT_MAP_PHYS      0x00010000
#define PLAT_MAP_NOX64K    0x00020000
#define PLAT_MAP_BELOW16M  0x00040000
#define PLAT_MAP_ANON      0x00080000

void *plat_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

/*
 * Typed memory: any absolute name ("/ram", "/memory/below4G" ...) opens a memory object (a memfd
 * named for it); each plat_mmap of that descriptor is fresh memory of the caller's sharing (the
 * offset is ignored), as with POSIX_TYPED_MEM_ALLOCATE. Names not beginning with '/' give
 * EINVAL. Returns a descriptor or -1 with errno.
 */
#define POSIX_TYPED_MEM_ALLOCATE        0x01
#define POSIX_TYPED_MEM_ALLOCATE_CONTIG 0x02
#define POSIX_TYPED_MEM_MAP_ALLOCATABLE 0x04
int posix_typed_mem_open(const char *name, int oflag, int tflag);

/*
 * A stable stand-in for a physical address: the virtual address itself, with the whole length
 * contiguous (there is no DMA on this host). mem_offset64 returns 0 or -1 with errno;
 * posix_mem_offset64 returns 0 or an errno, and gives -1 as the descriptor.
 */
int mem_offset64(const void *addr, int fd, size_t len, off_t *off, size_t *contig_len);
int posix_mem_offset64(const void *addr, size_t len, off_t *off, size_t *contig_len, int *fd);

#ifdef __cplusplus
}
#endif

#endif

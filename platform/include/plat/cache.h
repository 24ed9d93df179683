/* Cache control for drivers: DMA is coherent here (and there is none), so these do nothing. */
#ifndef PLAT_CACHE_H
#define PLAT_CACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_INIT_FLAG_IGNORE_SCAN 0x1u
#define CACHE_NOP_FLUSH 0x10000000u
#define CACHE_NOP_INVAL 0x20000000u

struct cache_ctrl {
    uint32_t flags;
    uint32_t cache_line_size;
    void (*flush)(struct cache_ctrl *cinfo, void *vaddr, uint64_t paddr, size_t len);
    void (*invalidate)(struct cache_ctrl *cinfo, void *vaddr, uint64_t paddr, size_t len);
};

int cache_init(int flags, struct cache_ctrl *cinfo, const char *dllname);
int cache_fini(struct cache_ctrl *cinfo);

#define CACHE_FLUSH(c, v, p, l) ((c)->flush((c), (v), (p), (l)))
#define CACHE_INVAL(c, v, p, l) ((c)->invalidate((c), (v), (p), (l)))

#ifdef __cplusplus
}
#endif

#endif

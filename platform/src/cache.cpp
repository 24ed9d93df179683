// Cache control for drivers: DMA is coherent on this host (and there is none), so flushing and
// invalidating do nothing, and the record says so.
#include "plat/cache.h"
#include "plat/syspage.h"

#include <cerrno>

namespace {

void nop(struct cache_ctrl *, void *, uint64_t, size_t) {}

} // namespace

extern "C" int cache_init(int, struct cache_ctrl *cinfo, const char *)
{
    if (!cinfo) {
        errno = EINVAL;
        return -1;
    }
    const syspage_entry *sp = plat_syspage();
    cinfo->flags = CACHE_NOP_FLUSH | CACHE_NOP_INVAL;
    cinfo->cache_line_size = sp->cpu_data_cache != SYSPAGE_CACHE_END ? sp->cacheattr[sp->cpu_data_cache].line_size : 64;
    cinfo->flush = nop;
    cinfo->invalidate = nop;
    return 0;
}

extern "C" int cache_fini(struct cache_ctrl *cinfo)
{
    if (!cinfo) {
        errno = EINVAL;
        return -1;
    }
    cinfo->flush = nop;
    cinfo->invalidate = nop;
    return 0;
}

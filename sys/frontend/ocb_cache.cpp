// The per-connection cache of open control blocks.
#include "sys/frontend/ocb_cache.h"

#include <cerrno>

#include "plat/syspage.h"
#include "sys/kern/host.h"

// Keeps one zeroed table of cached control blocks, indexed by server connection id. msg_init sets
// the pointer and its bound together and msg_fini clears both. Lookups go through
// ocb_cache_entry_of, which tests both before indexing.
struct ocb_cache_entry *ocb_cache;
int ocb_cache_scoid_max;

namespace {

size_t cache_bytes(int entries)
{
    return (size_t)entries * sizeof(struct ocb_cache_entry);
}

} // namespace

extern "C" int msg_init(void)
{
    int entries = (int)plat_syspage()->srvconn_max;
    // With no connections to serve the table stays null, and lookups then return null.
    if (entries <= 0)
        return 0;
    void *map = nw_host_map_zeroed(cache_bytes(entries));
    if (map == nullptr)
        return errno;
    ocb_cache = static_cast<struct ocb_cache_entry *>(map);
    ocb_cache_scoid_max = entries;
    return 0;
}

extern "C" void msg_fini(void)
{
    nw_host_unmap(ocb_cache, cache_bytes(ocb_cache_scoid_max));
    ocb_cache = nullptr;
    ocb_cache_scoid_max = 0;
}

extern "C" struct ocb_cache_entry *ocb_cache_entry_of(int32_t scoid)
{
    int32_t index = scoid & ~SIDE_CHANNEL;
    if (ocb_cache == nullptr || index < 0 || index >= ocb_cache_scoid_max)
        return nullptr;
    return &ocb_cache[index];
}

extern "C" void *ocb_local_cache_find(const struct _msg_info *info)
{
    struct ocb_cache_entry *e = ocb_cache_entry_of(info->scoid);
    if (e == nullptr || info->coid < 0 || info->coid >= OCB_CACHE_COIDS)
        return nullptr;
    // A slot counts only while node and process match the entry's, since another client can reuse
    // a connection id.
    if (e->nd != info->nd || e->pid != info->pid)
        return nullptr;
    return e->ocb[info->coid];
}

// The bindings of file records to client connections, with the cache of open control blocks
// beside them.
#include "sys/kern/client_conn.h"

#include <cerrno>
#include <cstring>

#include "plat/syspage.h"
#include "sys/kern/host.h"

// Binds open files to client connections through the framework, and keeps a table that finds such
// a file again from the ids in a message. msg_init maps the table; find, store and clear all reach
// their row through ocb_cache_entry_of, so without a table they return null or do nothing. Binding
// does not fill the table, which is left to fp_local_cache, but vyo_unbind does clear the slot.
struct ocb_cache_entry *ocb_cache;
int ocb_cache_scoid_max;
struct request_tables request_tables;

namespace {

size_t cache_bytes(int entries)
{
    return (size_t)entries * sizeof(struct ocb_cache_entry);
}

}  // namespace

extern "C" int msg_init(void)
{
    int entries = (int)plat_syspage()->srvconn_max;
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
    // With the SIDE_CHANNEL bits masked off the id is a plain array index; one that is still
    // negative is turned away below.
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
    // A row serves one client at a time, so its slots count only while both nd and pid match the
    // sender.
    if (e->nd != info->nd || e->pid != info->pid)
        return nullptr;
    return e->ocb[info->coid];
}

extern "C" void fp_local_cache(const struct _msg_info *info, struct file *fp)
{
    struct ocb_cache_entry *e = ocb_cache_entry_of(info->scoid);
    if (e == nullptr || info->coid < 0 || info->coid >= OCB_CACHE_COIDS)
        return;
    // A new client on a server connection id finds nothing of the one before it.
    if (e->nd != info->nd || e->pid != info->pid) {
        std::memset(e->ocb, 0, sizeof e->ocb);
        e->nd = info->nd;
        e->pid = info->pid;
    }
    e->ocb[info->coid] = fp;
}

extern "C" void fp_local_uncache(const struct _msg_info *info)
{
    struct ocb_cache_entry *e = ocb_cache_entry_of(info->scoid);
    if (e != nullptr && info->coid >= 0 && info->coid < OCB_CACHE_COIDS)
        e->ocb[info->coid] = nullptr;
}

extern "C" void request_tables_set(const struct request_tables *t)
{
    // The struct is copied and may go away after the call, but the tables it points to must stay.
    request_tables = *t;
}

extern "C" int vyo_bindit(resmgr_context_t *ctp, struct file *fp)
{
    if (request_tables.io == nullptr)
        return ENOSYS;
    return resmgr_open_bind(ctp, fp, request_tables.io);
}

extern "C" int vyo_unbind(resmgr_context_t *ctp)
{
    int err = _resmgr_unbind(&ctp->info);
    // A failed unbind keeps the slot, so the file that is still bound can still be found.
    if (err == 0)
        fp_local_uncache(&ctp->info);
    return err;
}

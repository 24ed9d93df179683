// The table of bindings: which open control block (OCB) each client connection (server
// connection id, connection id) is bound to, with which I/O table. An OCB counts its bindings
// and the messages in flight on it; when both are gone its close_ocb runs, once. A client's
// close of the last binding waits for the messages still in flight on the OCB (their handlers
// have run; they are being answered) and runs close_ocb itself, so that the OCB is closed when
// the close returns.
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "plat/resmgr.h"
#include "registry.h"

struct _resmgr_io_table _resmgr_io_table = {PTHREAD_MUTEX_INITIALIZER, 0};

namespace plat::rm {
namespace {

struct Binding {
    void *ocb;
    const resmgr_io_funcs_t *funcs;
    int attach_id;
    pid_t pid;
    dispatch_t *dpp;
};

struct OcbRefs {
    unsigned refs;                    // bindings plus uses in flight
    unsigned bindings;
    const resmgr_io_funcs_t *funcs;   // whose close_ocb runs when refs reach 0
};

using Key = std::pair<int32_t, int32_t>;
// Both under _resmgr_io_table.mutex.
std::map<Key, Binding> g_bindings;
std::unordered_map<void *, OcbRefs> g_ocbs;
// Signalled when a use of an OCB without bindings ends: a closing client may be waiting for it.
pthread_cond_t g_use_ended = PTHREAD_COND_INITIALIZER;

struct TableLock {
    TableLock() { pthread_mutex_lock(&_resmgr_io_table.mutex); }
    ~TableLock() { pthread_mutex_unlock(&_resmgr_io_table.mutex); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Under the lock: drops one reference; true when it was the last.
bool unref_locked(void *ocb, const resmgr_io_funcs_t **funcs)
{
    auto it = g_ocbs.find(ocb);
    if (it == g_ocbs.end())
        return false;
    if (--it->second.refs != 0) {
        if (it->second.bindings == 0)
            pthread_cond_broadcast(&g_use_ended);
        return false;
    }
    *funcs = it->second.funcs;
    g_ocbs.erase(it);
    return true;
}

// Under the lock: removes a binding from the table, with its reference; false when there is none.
bool remove_locked(int32_t scoid, int32_t coid)
{
    auto it = g_bindings.find({scoid, coid});
    if (it == g_bindings.end())
        return false;
    void *ocb = it->second.ocb;
    g_bindings.erase(it);
    _resmgr_io_table.nbindings--;
    auto o = g_ocbs.find(ocb);
    if (o != g_ocbs.end())
        o->second.bindings--;
    const resmgr_io_funcs_t *funcs = nullptr;
    // The caller holds a use reference taken before, so this is never the last one.
    unref_locked(ocb, &funcs);
    return true;
}

BindingRef view_of(const Key &k, const Binding &b)
{
    BindingRef r;
    r.found = true;
    r.ocb = b.ocb;
    r.funcs = b.funcs;
    r.attach_id = b.attach_id;
    r.pid = b.pid;
    r.scoid = k.first;
    r.coid = k.second;
    return r;
}

BindingRef ref_of(const Key &k, const Binding &b)
{
    g_ocbs[b.ocb].refs++;
    return view_of(k, b);
}

}  // namespace

BindingRef binding_get(int32_t scoid, int32_t coid)
{
    TableLock g;
    auto it = g_bindings.find({scoid, coid});
    if (it == g_bindings.end())
        return {};
    return ref_of(it->first, it->second);
}

BindingRef binding_of_scoid(int32_t scoid)
{
    TableLock g;
    auto it = g_bindings.lower_bound({scoid, INT32_MIN});
    if (it == g_bindings.end() || it->first.first != scoid)
        return {};
    return ref_of(it->first, it->second);
}

bool binding_exists(int32_t scoid, int32_t coid)
{
    TableLock g;
    return g_bindings.count({scoid, coid}) != 0;
}

void binding_release(resmgr_context_t *ctp, const BindingRef &b)
{
    if (!b.found)
        return;
    const resmgr_io_funcs_t *funcs = nullptr;
    bool last;
    {
        TableLock g;
        last = unref_locked(b.ocb, &funcs);
    }
    if (!last)
        return;
    int ignored;
    call_io_slot(funcs, _IO_RSVD_CLOSE_OCB, ctp, nullptr, b.ocb, &ignored);
}

int binding_add(int32_t scoid, int32_t coid, void *ocb, const resmgr_io_funcs_t *funcs, int attach_id, pid_t pid,
                dispatch_t *dpp)
{
    if (!ocb || !funcs)
        return EINVAL;
    TableLock g;
    auto [it, added] = g_bindings.try_emplace({scoid, coid}, Binding{ocb, funcs, attach_id, pid, dpp});
    if (!added)
        return EBUSY;
    OcbRefs &o = g_ocbs[ocb];
    if (o.refs++ == 0)
        o.funcs = funcs;
    o.bindings++;
    _resmgr_io_table.nbindings++;
    return 0;
}

bool binding_remove(int32_t scoid, int32_t coid)
{
    TableLock g;
    return remove_locked(scoid, coid);
}

void binding_close(resmgr_context_t *ctp, const BindingRef &b)
{
    const resmgr_io_funcs_t *funcs = nullptr;
    bool last = false;
    {
        TableLock g;
        remove_locked(b.scoid, b.coid);
        // When the last binding went, the messages still in flight on the OCB are past their
        // handlers and only being answered: wait for them, so that the OCB is closed here,
        // before this close is answered. (Our own use keeps the record.)
        for (auto it = g_ocbs.find(b.ocb); it != g_ocbs.end() && it->second.bindings == 0 && it->second.refs > 1;
             it = g_ocbs.find(b.ocb))
            pthread_cond_wait(&g_use_ended, &_resmgr_io_table.mutex);
        last = unref_locked(b.ocb, &funcs);
    }
    if (last) {
        int ignored;
        call_io_slot(funcs, _IO_RSVD_CLOSE_OCB, ctp, nullptr, b.ocb, &ignored);
    }
}

int binding_take_all(int32_t scoid, dispatch_t *dpp, BindingRef *out, int max)
{
    TableLock g;
    int n = 0;
    auto it = scoid >= 0 ? g_bindings.lower_bound({scoid, INT32_MIN}) : g_bindings.begin();
    while (it != g_bindings.end() && n < max) {
        if (scoid >= 0 && it->first.first != scoid)
            break;
        if (scoid < 0 && it->second.dpp != dpp) {
            ++it;
            continue;
        }
        // The binding's reference goes to the caller, whose release may close the OCB.
        out[n++] = view_of(it->first, it->second);
        if (auto o = g_ocbs.find(it->second.ocb); o != g_ocbs.end())
            o->second.bindings--;
        it = g_bindings.erase(it);
        _resmgr_io_table.nbindings--;
    }
    return n;
}

void close_taken(resmgr_context_t *ctp, BindingRef *taken, int n)
{
    for (int i = 0; i < n; ++i) {
        BindingRef &b = taken[i];
        ctp->rcvid = -1;   // a close of the framework's own: nobody to answer
        memset(&ctp->info, 0, sizeof ctp->info);
        ctp->info.scoid = b.scoid;
        ctp->info.coid = b.coid;
        ctp->info.pid = b.pid;
        ctp->id = b.attach_id;
        io_close_t m{_IO_CLOSE, 0, 0};
        int r, ignored;
        call_io_slot(b.funcs, _IO_RSVD_LOCK_OCB, ctp, nullptr, b.ocb, &ignored);
        call_io_slot(b.funcs, _IO_CLOSE, ctp, &m, b.ocb, &r);
        call_io_slot(b.funcs, _IO_RSVD_UNLOCK_OCB, ctp, nullptr, b.ocb, &ignored);
        binding_release(ctp, b);
    }
}

}  // namespace plat::rm

using namespace plat::rm;

extern "C" {

int resmgr_open_bind(resmgr_context_t *ctp, void *ocb, const resmgr_io_funcs_t *io_funcs)
{
    if (!ctp || !ocb)
        return EINVAL;
    if (!io_funcs) {
        AttachView a;
        if (!attach_by_id(ctp->id, &a) || !a.iofuncs)
            return EINVAL;
        io_funcs = a.iofuncs;
    }
    return binding_add(ctp->info.scoid, ctp->info.coid, ocb, io_funcs, ctp->id, ctp->info.pid, ctp->dpp);
}

int _resmgr_unbind(const struct _msg_info *info)
{
    if (!info)
        return EINVAL;
    BindingRef b = binding_get(info->scoid, info->coid);
    if (!b.found)
        return EBADF;
    binding_remove(info->scoid, info->coid);
    // Unbinding is not a close: the OCB's owner keeps it (no close_ocb, even for the last one).
    const resmgr_io_funcs_t *funcs = nullptr;
    TableLock g;
    unref_locked(b.ocb, &funcs);
    return 0;
}

void *_resmgr_handle(const struct _msg_info *info, const resmgr_io_funcs_t **io_funcs)
{
    if (info) {
        TableLock g;
        auto it = g_bindings.find({info->scoid, info->coid});
        if (it != g_bindings.end()) {
            if (io_funcs)
                *io_funcs = it->second.funcs;
            return it->second.ocb;
        }
    }
    errno = EBADF;
    return nullptr;
}

int _resmgr_io_table_walk(resmgr_io_visit_t visit, void *ctx)
{
    if (!visit)
        return EINVAL;
    TableLock g;
    for (auto &[key, b] : g_bindings) {
        _resmgr_io_entry e{key.first, key.second, b.ocb, b.funcs, uint32_t(b.attach_id), uint32_t(b.pid)};
        if (int r = visit(ctx, &e))
            return r;
    }
    return 0;
}

}  // extern "C"

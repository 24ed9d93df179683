// Dup and openfd: a new connection named after an existing one. The named connection must be
// the sender's own (the process the kernel says sent the request also made the connection),
// or the request must carry a key this server handed out for exactly that sender and that
// connection; anything else is EBADF, so no client can bind to another process's descriptor.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "plat/client.h"
#include "plat/resmgr.h"
#include "registry.h"

namespace plat::rm {
namespace {

struct Grant {
    int32_t scoid;
    int32_t coid;
    pid_t pid;
    uint32_t key;    // 0: free
};
constexpr int kGrants = 256;
std::mutex g_grant_mutex;
Grant g_grants[kGrants];
int g_grant_next;

uint32_t fresh_key()
{
    uint32_t k = 0;
    while (k == 0)
        if (getrandom(&k, sizeof k, 0) != ssize_t(sizeof k))
            k = 0;
    return k;
}

// The server connection whose transport the sender sent along with the request (it holds
// that connection then), or -1. Every descriptor that came is closed: holding a client's
// transport would keep its connection from ever hanging up.
int32_t transport_sent(resmgr_context_t *ctp)
{
    int fds[PLAT_MSG_FDS_MAX];
    int n = plat_msg_fds(ctp->rcvid, fds, PLAT_MSG_FDS_MAX);
    int32_t held = -1;
    for (int i = 0; i < n; ++i) {
        if (held < 0)
            held = plat_scoid_of_transport(fds[i]);
        close(fds[i]);
    }
    return held < 0 ? -1 : held;
}

}  // namespace

bool dup_key_redeem(int32_t scoid, int32_t coid, pid_t pid, uint32_t key)
{
    if (key == 0)
        return false;
    std::lock_guard<std::mutex> g(g_grant_mutex);
    for (Grant &gr : g_grants)
        if (gr.key == key && gr.scoid == scoid && gr.coid == coid && gr.pid == pid) {
            gr = Grant{};
            return true;
        }
    return false;
}

int serve_dup_or_openfd(resmgr_context_t *ctp, unsigned type)
{
    struct _io_conninfo named;
    uint32_t key;
    if (type == _IO_DUP) {
        auto *m = static_cast<struct _io_dup *>(ctp->msg);
        memcpy(&named, &m->info, sizeof named);
        memcpy(&key, &m->key, sizeof key);
    } else {
        auto *m = static_cast<struct _io_openfd *>(ctp->msg);
        memcpy(&named, &m->info, sizeof named);
        memcpy(&key, &m->key, sizeof key);
    }
    if (binding_exists(ctp->info.scoid, ctp->info.coid)) {
        reply_result(ctp, EBUSY);
        return 0;
    }
    BindingRef src = binding_get(named.scoid, named.coid);
    bool allowed = src.found && (src.pid == ctp->info.pid || dup_key_redeem(named.scoid, named.coid, ctp->info.pid, key));
    if (!allowed) {
        // A holder of the named connection's transport may name it: a child of fork, a program
        // after exec, the receiver of a passed descriptor (the named fields may then be -1).
        int32_t held = transport_sent(ctp);
        if (held >= 0 && (named.scoid < 0 || named.scoid == held)) {
            binding_release(ctp, src);
            src = binding_of_scoid(held);
            allowed = src.found;
        }
    }
    if (!allowed) {
        count(kForeignRefs);
        binding_release(ctp, src);
        reply_result(ctp, EBADF);
        return 0;
    }
    ctp->id = src.attach_id;
    int ignored, r;
    call_io_slot(src.funcs, _IO_RSVD_LOCK_OCB, ctp, nullptr, src.ocb, &ignored);
    if (type == _IO_DUP) {
        r = binding_add(ctp->info.scoid, ctp->info.coid, src.ocb, src.funcs, src.attach_id, ctp->info.pid, ctp->dpp);
        int d = 0;
        if (r == 0 && call_io_slot(src.funcs, _IO_DUP, ctp, ctp->msg, src.ocb, &d) && d != _RESMGR_DEFAULT &&
            d > 0) {
            binding_remove(ctp->info.scoid, ctp->info.coid);
            r = d;
        }
    } else if (!call_io_slot(src.funcs, _IO_OPENFD, ctp, ctp->msg, src.ocb, &r) || r == _RESMGR_DEFAULT) {
        r = ENOSYS;
    }
    call_io_slot(src.funcs, _IO_RSVD_UNLOCK_OCB, ctp, nullptr, src.ocb, &ignored);
    reply_result(ctp, r);
    binding_release(ctp, src);
    return 0;
}

}  // namespace plat::rm

using namespace plat::rm;

extern "C" int resmgr_dup_key_grant(void *record, size_t len, pid_t for_pid)
{
    if (!record || (len != sizeof(struct _io_dup) && len < sizeof(struct _io_openfd)) || for_pid <= 0)
        return EINVAL;
    struct _io_conninfo info;
    size_t info_off = len == sizeof(struct _io_dup) ? offsetof(struct _io_dup, info) : offsetof(struct _io_openfd, info);
    size_t key_off = len == sizeof(struct _io_dup) ? offsetof(struct _io_dup, key) : offsetof(struct _io_openfd, key);
    memcpy(&info, static_cast<char *>(record) + info_off, sizeof info);
    if (!binding_exists(info.scoid, info.coid))
        return EBADF;
    uint32_t key = fresh_key();
    {
        std::lock_guard<std::mutex> g(g_grant_mutex);
        g_grants[g_grant_next] = Grant{info.scoid, info.coid, for_pid, key};
        g_grant_next = (g_grant_next + 1) % kGrants;
    }
    memcpy(static_cast<char *>(record) + key_off, &key, sizeof key);
    return 0;
}

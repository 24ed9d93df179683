// The start of every request proc: the fast path to the stack's I/O handlers, or the framework.
#include "sys/proc.h"

#include <cerrno>
#include <cstdint>

#include "plat/errno.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/log.h"
#include "sys/ocb_cache.h"

/*
 * The framework's side: the open control block bound to the connection a message came on, and
 * the I/O table it was bound with (null when the connection has none); and the framework's own
 * dispatch of a request.
 */
extern "C" void *_resmgr_handle(const struct _msg_info *info, const void **io_funcs);
extern "C" int _resmgr_handler(resmgr_context_t *ctp);

namespace {

constexpr unsigned fast_types[] = {0x101, 0x102, 0x104, 0x106, 0x109, 0x10e, 0x113};

void reply_result(resmgr_context_t *ctp, int result)
{
    if (result == RESMGR_NOREPLY)
        return;
    if (result == RESMGR_DEFAULT) {
        MsgError_r(ctp->rcvid, ENOSYS);
        return;
    }
    if (result > 0) {
        MsgError_r(ctp->rcvid, result);
        return;
    }
    int parts = -result;
    if (parts > LWP_REPLY_PARTS) {
        log(LOG_ERR, "startproc: reply of %d parts for %#x", parts, (unsigned)lwp_from_ctp(ctp)->l_msgtype);
        MsgError_r(ctp->rcvid, EMSGSIZE);
        return;
    }
    MsgReplyv_r(ctp->rcvid, ctp->status, ctp->iov, parts);
}

void fast_path(resmgr_context_t *ctp, unsigned type)
{
    if (ctp->info.flags & MI_ENDIAN_DIFF) {
        MsgError_r(ctp->rcvid, EENDIAN);
        return;
    }
    void *ocb = ocb_local_cache_find(&ctp->info);
    if (ocb == nullptr) {
        const void *table = nullptr;
        ocb = _resmgr_handle(&ctp->info, &table);
        if (ocb == nullptr) {
            MsgError_r(ctp->rcvid, EBADF);
            return;
        }
        if (table != static_cast<const void *>(nw_io_funcs)) {
            _resmgr_handler(ctp);
            return;
        }
    }
    nw_io_handler_t *handler = nw_io_funcs[type - NW_IO_TYPE_BASE];
    if (handler == nullptr) {
        MsgError_r(ctp->rcvid, ENOSYS);
        return;
    }
    reply_result(ctp, handler(ctp, ctp->msg, ocb));
}

} // namespace

extern "C" int startproc_fast_type(unsigned type)
{
    for (unsigned t : fast_types)
        if (t == type)
            return 1;
    return 0;
}

extern "C" void startproc(void *)
{
    struct lwp *p = curlwp;
    resmgr_context_t *ctp = &p->l_ctp;
    p->l_held = nullptr;
    p->l_cred2 = nullptr;
    p->l_segflg = LSEG_CLIENT;
    unsigned type = ctp->msg != nullptr && ctp->size >= sizeof(uint16_t) ? *static_cast<const uint16_t *>(ctp->msg) : 0;
    p->l_msgtype = (int32_t)type;
    if (startproc_fast_type(type))
        fast_path(ctp, type);
    else
        _resmgr_handler(ctp);
    kthread_exit(0);
}

// The start of every request proc: the fast path to the stack's I/O handlers, or the framework.
#include "sys/kern/proc.h"

#include <cerrno>
#include <cstdint>

#include "plat/errno.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/log.h"

namespace {

// Each type listed here needs a case in call_handler: without one it would be answered with ENOSYS
// instead of reaching the framework.
constexpr unsigned fast_types[] = {_IO_READ, _IO_WRITE, _IO_STAT, _IO_DEVCTL, _IO_LSEEK, _IO_FDINFO, _IO_MSG};

// A slot of the table counts only when the table's size covers it and it is filled.
template <typename Fn>
bool has_slot(const resmgr_io_funcs_t &t, Fn fn, unsigned type)
{
    // The bound is inclusive: with nfuncs at 5, _IO_BASE + 5 passes and _IO_BASE + 6 does not.
    return fn != nullptr && type - _IO_BASE <= t.nfuncs;
}

int call_handler(resmgr_context_t *ctp, const resmgr_io_funcs_t &t, unsigned type, void *ocb)
{
    void *msg = ctp->msg;
// The macro returns from call_handler itself, so no case below falls through to the next.
#define NW_IO_CALL(member, msgtype)                              \
    return has_slot(t, t.member, type) ? t.member(ctp, static_cast<msgtype *>(msg), ocb) : _RESMGR_DEFAULT
    switch (type) {
    case _IO_READ:
        NW_IO_CALL(read, io_read_t);
    case _IO_WRITE:
        NW_IO_CALL(write, io_write_t);
    case _IO_STAT:
        NW_IO_CALL(stat, io_stat_t);
    case _IO_DEVCTL:
        NW_IO_CALL(devctl, io_devctl_t);
    case _IO_LSEEK:
        NW_IO_CALL(lseek, io_lseek_t);
    case _IO_FDINFO:
        NW_IO_CALL(fdinfo, io_fdinfo_t);
    case _IO_MSG:
        NW_IO_CALL(msg, io_msg_t);
    default:
        return _RESMGR_DEFAULT;
    }
#undef NW_IO_CALL
}

// Turns a handler's result into the client's reply: 5 fails the call with error 5, 0 replies with
// the status alone, and -2 sends the first two iov entries. The two _RESMGR_ values must be tested
// before the sign is read.
void reply_result(resmgr_context_t *ctp, int result)
{
    if (result == _RESMGR_NOREPLY)
        return;
    if (result == _RESMGR_DEFAULT) {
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

// A cached ocb is used with the stack's own table without a further check. On a miss the framework
// looks the ocb up, and a request belonging to another table goes to _resmgr_handler whole. Past
// that test, files cannot be null.
void fast_path(resmgr_context_t *ctp, unsigned type)
{
    if (ctp->info.flags & MI_ENDIAN_DIFF) {
        MsgError_r(ctp->rcvid, EENDIAN);
        return;
    }
    const resmgr_io_funcs_t *files = request_tables.io;
    void *ocb = files != nullptr ? ocb_local_cache_find(&ctp->info) : nullptr;
    if (ocb == nullptr) {
        const resmgr_io_funcs_t *table = nullptr;
        ocb = _resmgr_handle(&ctp->info, &table);
        if (ocb == nullptr) {
            MsgError_r(ctp->rcvid, EBADF);
            return;
        }
        if (files == nullptr || table != files) {
            _resmgr_handler(ctp);
            return;
        }
    }
    reply_result(ctp, call_handler(ctp, *files, type, ocb));
}

} // namespace

extern "C" int startproc_fast_type(unsigned type)
{
    for (unsigned t : fast_types)
        if (t == type)
            return 1;
    return 0;
}

// The argument is unused: the request is in the proc's own l_ctp, filled by the receive loop
// before pcreat.
extern "C" void startproc(void *)
{
    struct lwp *p = curlwp;
    resmgr_context_t *ctp = &p->l_ctp;
    p->l_held = nullptr;
    p->l_cred2 = nullptr;
    p->l_segflg = LSEG_CLIENT;
    // A missing message, or one under two bytes, counts as type 0 and goes to the framework.
    unsigned type = ctp->msg != nullptr && ctp->size >= sizeof(uint16_t) ? *static_cast<const uint16_t *>(ctp->msg) : 0;
    p->l_msgtype = (int32_t)type;
    if (startproc_fast_type(type))
        fast_path(ctp, type);
    else
        _resmgr_handler(ctp);
    kthread_exit(0);
}

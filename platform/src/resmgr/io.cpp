// I/O messages of a bound connection: checked for their fixed part, handed to the binding's
// I/O table with its OCB (between lock_ocb and unlock_ocb), answered. A close also ends the
// binding; the OCB's close_ocb runs once its last binding and its last message are gone.
#include <cerrno>

#include "plat/resmgr.h"
#include "registry.h"

namespace plat::rm {
namespace {

// Bytes each message type must bring at least (its fixed part).
size_t min_length(unsigned type)
{
    switch (type) {
    case _IO_READ:
    case _IO_WRITE:
    case _IO_DEVCTL:
    case _IO_LSEEK:
    case _IO_CHOWN:
    case _IO_UTIME:
    case _IO_FDINFO:
        return 16;
    case _IO_NOTIFY:
        return sizeof(struct _io_notify);
    case _IO_OPENFD:
        return sizeof(struct _io_openfd);
    case _IO_DUP:
        return sizeof(struct _io_dup);
    case _IO_CHMOD:
    case _IO_MSG:
        return 8;
    default:
        return sizeof(struct _io_hdr);
    }
}

// Types no client may send: the framework's own calls into a table.
bool framework_only(unsigned type)
{
    return type == _IO_RSVD_CLOSE_OCB || type == _IO_PULSE || type == _IO_RSVD_LOCK_OCB ||
           type == _IO_RSVD_UNLOCK_OCB;
}

int serve_other(resmgr_context_t *ctp)
{
    count(kUnknownTypes);
    BindingRef b = binding_get(ctp->info.scoid, ctp->info.coid);
    AttachView a;
    int r = ENOSYS;
    if (b.found && attach_by_id(b.attach_id, &a) && a.other_func)
        r = a.other_func(ctp, ctp->msg);
    if (r == _RESMGR_DEFAULT)
        r = ENOSYS;
    reply_result(ctp, r);
    binding_release(ctp, b);
    return 0;
}

}  // namespace

int serve_io(resmgr_context_t *ctp, unsigned type)
{
    if (type < _IO_READ || type > _IO_MAX || framework_only(type))
        return serve_other(ctp);
    if (received(ctp) < min_length(type)) {
        count(kBadMessages);
        reply_result(ctp, EBADMSG);
        return 0;
    }
    if (type == _IO_DUP || type == _IO_OPENFD)
        return serve_dup_or_openfd(ctp, type);

    BindingRef b = binding_get(ctp->info.scoid, ctp->info.coid);
    if (!b.found) {
        count(kUnbound);
        reply_result(ctp, EBADF);
        return 0;
    }
    ctp->id = b.attach_id;
    int ignored, r;
    call_io_slot(b.funcs, _IO_RSVD_LOCK_OCB, ctp, nullptr, b.ocb, &ignored);
    if (!call_io_slot(b.funcs, type, ctp, ctp->msg, b.ocb, &r))
        r = _RESMGR_DEFAULT;
    if (r == _RESMGR_DEFAULT)
        r = type == _IO_CLOSE ? 0 : ENOSYS;
    call_io_slot(b.funcs, _IO_RSVD_UNLOCK_OCB, ctp, nullptr, b.ocb, &ignored);
    if (type == _IO_CLOSE) {
        // The OCB is done with (close_ocb ran when this was its last binding) before the
        // client's close returns.
        int rcvid = ctp->rcvid;
        long status = ctp->status;
        struct _msg_info info = ctp->info;
        binding_close(ctp, b);
        ctp->rcvid = rcvid;
        ctp->status = status;
        ctp->info = info;
        reply_result(ctp, r);
        return 0;
    }
    reply_result(ctp, r);
    binding_release(ctp, b);
    return 0;
}

}  // namespace plat::rm

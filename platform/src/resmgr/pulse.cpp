// Pulses: the kernel's unblock pulse (a client interrupted while its request is held) goes to
// the unblock function of that request's binding, also when only a handler that restarts calls
// interrupted it, on a channel that asked to hear of those (MI_UNBLOCK_RESTART); the disconnect
// pulse (a client connection went) closes each binding of that connection as its client's close
// would, then gives the server connection id back to the layer. Other pulses go to the
// dispatch's pulse handlers.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plat/resmgr.h"
#include "registry.h"

namespace plat::rm {
namespace {

int serve_unblock(resmgr_context_t *ctp, const struct _pulse &p)
{
    int held = p.value.sival_int;
    struct _msg_info info;
    if (held <= 0 || MsgInfo_r(held, &info) < 0)
        return 0;   // already answered
    ctp->rcvid = held;
    ctp->info = info;
    io_pulse_t m{};
    m.type = _IO_PULSE;
    m.code = p.code;
    m.value = held;
    m.scoid = info.scoid;
    int r = _RESMGR_DEFAULT;
    BindingRef b = binding_get(info.scoid, info.coid);
    if (b.found) {
        int ignored;
        call_io_slot(b.funcs, _IO_RSVD_LOCK_OCB, ctp, nullptr, b.ocb, &ignored);
        if (!call_io_slot(b.funcs, _IO_PULSE, ctp, &m, b.ocb, &r))
            r = _RESMGR_DEFAULT;
        call_io_slot(b.funcs, _IO_RSVD_UNLOCK_OCB, ctp, nullptr, b.ocb, &ignored);
    } else {
        // A request held before its connection was bound (an open in progress).
        AttachView a;
        if (attach_of_connection(ctp->dpp, info.scoid, nullptr, &a) && a.cfuncs && a.cfuncs->nfuncs > 6 &&
            a.cfuncs->unblock)
            r = a.cfuncs->unblock(ctp, &m, a.handle, nullptr);
    }
    // Nobody keeps the request: it ends with EINTR, as the interrupted client expects. A
    // handler that restarts calls ran: the call goes on unless the server's own function ended it.
    bool restart = (info.flags & (MI_UNBLOCK_REQ | MI_UNBLOCK_RESTART)) == MI_UNBLOCK_RESTART;
    if (!restart)
        reply_result(ctp, r == _RESMGR_DEFAULT ? EINTR : r);
    binding_release(ctp, b);
    return 0;
}

int serve_disconnect(resmgr_context_t *ctp, const struct _pulse &p)
{
    int32_t scoid = p.scoid;
    BindingRef taken[16];
    int n;
    while ((n = binding_take_all(scoid, nullptr, taken, 16)) > 0) {
        for (int i = 0; i < n; ++i)
            count(kDisconnectCloses);
        close_taken(ctp, taken, n);
    }
    plat_scoid_release_r(scoid);
    return 0;
}

}  // namespace

int serve_pulse(resmgr_context_t *ctp)
{
    if (!ctp->msg)
        return -1;
    struct _pulse p;
    memcpy(&p, ctp->msg, sizeof p);
    if (p.code == PULSE_CODE_UNBLOCK)
        return serve_unblock(ctp, p);
    if (p.code == PULSE_CODE_DISCONNECT)
        return serve_disconnect(ctp, p);
    dispatch_t *dpp = ctp->dpp;
    if (!dpp)
        return 0;
    PulseHandler h{};
    {
        std::lock_guard<std::mutex> g(dpp->m);
        for (int i = 0; i < dpp->npulses; ++i)
            if (dpp->pulses[i].code == p.code)
                h = dpp->pulses[i];
    }
    if (h.func)
        h.func(ctp, p.code, p.value, h.handle);
    return 0;
}

}  // namespace plat::rm

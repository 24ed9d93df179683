// Dispatch handles and their receive contexts: receive one message or pulse on the handle's
// channel into a context of the framework's own, then serve it with _resmgr_handler.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "plat/dispatch.h"
#include "registry.h"

using namespace plat::rm;

namespace {

// Takes no ownership of chid on failure, so the caller still has to destroy a channel it made. The
// own flag is what dispatch_destroy later goes by.
dispatch_t *make_dispatch(int chid, bool own)
{
    auto *d = new (std::nothrow) _dispatch;
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->chid = chid;
    d->own_channel = own;
    d->nparts_max = kDefaultParts;
    d->msg_max_size = kDefaultMsgMax;
    d->npulses = 0;
    return d;
}

// A context and its extra reply pieces, then the receive buffer, in one block.
struct OwnContext {
    size_t parts;
    // Kept apart from ctp.msg_max_size, which dispatch_block sets again from this value before
    // each message is served.
    size_t bufsize;
    resmgr_context_t ctp;   // its iov[1] runs on into more[]
};

// resmgr_context_t already holds one iov_t, so parts = 1 adds nothing and parts = 4 adds three.
// parts must be at least 1, or the subtraction wraps.
size_t context_bytes(size_t parts) { return sizeof(OwnContext) + (parts - 1) * sizeof(iov_t); }
// Steps back from the embedded ctp to the start of the block. Only valid for a context from
// dispatch_context_alloc; any other pointer would give a wrong address to free or read.
OwnContext *own_of(dispatch_context_t *ctp)
{
    return reinterpret_cast<OwnContext *>(reinterpret_cast<char *>(ctp) - offsetof(OwnContext, ctp));
}

}  // namespace

extern "C" {

dispatch_t *_dispatch_create(int chid, unsigned)
{
    if (chid <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    return make_dispatch(chid, false);
}

dispatch_t *dispatch_create(void)
{
    int chid = ChannelCreate(CHF_UNBLOCK | CHF_DISCONNECT);
    if (chid < 0)
        return nullptr;
    dispatch_t *d = make_dispatch(chid, true);
    if (!d)
        ChannelDestroy(chid);
    return d;
}

int dispatch_destroy(dispatch_t *dpp)
{
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    detach_all_of(dpp);
    // The channel's clients go with it: close what they still hold here.
    if (dispatch_context_t *ctp = dispatch_context_alloc(dpp)) {
        BindingRef taken[16];
        int n;
        // Scoid -1 selects by dpp across all connections. Taken bindings leave the table, so each
        // batch of up to 16 makes progress and 0 ends the loop. The handlers run in close_taken,
        // after the table's lock is released.
        while ((n = binding_take_all(-1, dpp, taken, 16)) > 0)
            close_taken(ctp, taken, n);
        dispatch_context_free(ctp);
    }
    if (dpp->own_channel)
        ChannelDestroy(dpp->chid);
    delete dpp;
    return 0;
}

int dispatch_chid(const dispatch_t *dpp) { return dpp ? dpp->chid : -1; }

dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp)
{
    if (!dpp) {
        errno = EINVAL;
        return nullptr;
    }
    // Sizes are fixed here: later changes to the handle's limits reach only contexts allocated
    // afterwards.
    size_t parts = dpp->nparts_max.load() < 1 ? 1 : dpp->nparts_max.load();
    size_t bufsize = dpp->msg_max_size.load() < kDefaultMsgMax ? kDefaultMsgMax : dpp->msg_max_size.load();
    // Rounds up to a multiple of 16, so that the receive buffer starts aligned behind the pieces:
    // 100 becomes 112, 112 stays.
    size_t head = (context_bytes(parts) + 15) & ~size_t(15);
    auto *o = static_cast<OwnContext *>(calloc(1, head + bufsize));
    if (!o) {
        errno = ENOMEM;
        return nullptr;
    }
    o->parts = parts;
    o->bufsize = bufsize;
    o->ctp.dpp = dpp;
    o->ctp.msg = reinterpret_cast<char *>(o) + head;
    o->ctp.msg_max_size = bufsize;
    o->ctp.rcvid = -1;
    return &o->ctp;
}

void dispatch_context_free(dispatch_context_t *ctp)
{
    if (ctp)
        free(own_of(ctp));
}

dispatch_context_t *dispatch_block(dispatch_context_t *ctp)
{
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return nullptr;
    }
    OwnContext *o = own_of(ctp);
    int rcvid = MsgReceive(ctp->dpp->chid, ctp->msg, o->bufsize, &ctp->info);
    if (rcvid < 0)
        return nullptr;
    ctp->rcvid = rcvid;
    // A receive id of 0 means a pulse, whose size is fixed; a message's size is what was actually
    // received.
    ctp->size = rcvid == 0 ? sizeof(struct _pulse) : ctp->info.msglen;
    ctp->msg_max_size = o->bufsize;
    ctp->offset = 0;
    ctp->status = 0;
    ctp->tid = unsigned(plat_thread_id());
    return ctp;
}

int dispatch_handler(dispatch_context_t *ctp) { return _resmgr_handler(ctp); }

int dispatch_pulse_attach(dispatch_t *dpp, int code,
                          int (*func)(resmgr_context_t *ctp, int code, union sigval value, void *handle), void *handle)
{
    if (!dpp || !func || (code != PULSE_CODE_RING && (code < PULSE_CODE_MINAVAIL || code > PULSE_CODE_MAXAVAIL))) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(dpp->m);
    // A code already present is replaced in place, so registering it again works even when the
    // table is full.
    for (int i = 0; i < dpp->npulses; ++i)
        if (dpp->pulses[i].code == code) {
            dpp->pulses[i] = PulseHandler{code, func, handle};
            return 0;
        }
    if (dpp->npulses == kMaxPulseHandlers) {
        errno = ENOSPC;
        return -1;
    }
    dpp->pulses[dpp->npulses++] = PulseHandler{code, func, handle};
    return 0;
}

}  // extern "C"

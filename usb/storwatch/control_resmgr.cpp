// "/dev/storwatch" through the platform's resource-manager framework: a dispatch handle, a
// pool of at most two threads, and handlers that hand opens, closes, devctls and unblocks to
// the control device.
#include "usb/storwatch/control_resmgr.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <vector>

#include "plat/dispatch.h"
#include "plat/iofunc.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "plat/slog.h"
#include "usb/storwatch/control_device.h"
#include "usb/storwatch/mass_ctrl.h"

namespace storwatch {

namespace {

// The OCB of one open: the framework's default OCB first, then the control device's client.
struct StorwatchOcb {
    iofunc_ocb_t base;
    int client;
};

struct ControlRecord {
    dispatch_t *dpp = nullptr;
    thread_pool_attr_t pool_attr{};
    thread_pool_t *pool = nullptr;
    pthread_attr_t thread_attr;
    iofunc_attr_t attr;
    resmgr_connect_funcs_t connect_funcs;
    resmgr_io_funcs_t io_funcs;
    int chid = -1, coid = -1;
};

ControlRecord *g_rec;

int umass_io_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra) {
    if (extra) return ENOSYS;
    auto *attr = static_cast<iofunc_attr_t *>(handle);
    struct _client_info info;
    if (int rc = iofunc_client_info(ctp, 0, &info)) return rc;
    if (int rc = iofunc_open(ctp, msg, attr, nullptr, &info)) return rc;
    auto *ocb = static_cast<StorwatchOcb *>(std::calloc(1, sizeof(StorwatchOcb)));
    if (!ocb) return ENOMEM;
    ClientCredentials cred{info.pid, info.cred.euid, info.cred.egid};
    ocb->client = g_control->open(cred);
    if (ocb->client < 0) {
        int err = -ocb->client;
        std::free(ocb);
        return err;
    }
    if (int rc = iofunc_ocb_attach(ctp, msg, &ocb->base, attr, nullptr)) {
        g_control->close(ocb->client);
        std::free(ocb);
        return rc;
    }
    return 0;
}

int umass_io_close(resmgr_context_t *ctp, void *, void *ocb) {
    auto *o = static_cast<StorwatchOcb *>(ocb);
    g_control->close(o->client);
    iofunc_ocb_detach(ctp, &o->base);
    std::free(o);
    return 0;
}

int umass_io_devctl(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb) {
    int rc = iofunc_devctl_default(ctp, msg, ocb);
    if (rc != _RESMGR_DEFAULT) return rc;
    // The whole message as the client sent it, whatever its command number says.
    size_t len = ctp->info.srcmsglen;
    if (len > 4096) len = 4096;
    std::vector<uint8_t> bytes(len);
    ssize_t got = MsgRead(ctp->rcvid, bytes.data(), bytes.size(), 0);
    if (got < 0) return errno;
    bytes.resize(size_t(got));
    int rcvid = ctp->rcvid;
    g_control->devctl(static_cast<StorwatchOcb *>(ocb)->client, bytes,
                      [rcvid](int status, const std::vector<uint8_t> &reply) {
                          int sent = status ? MsgError(rcvid, status) : MsgReply(rcvid, 0, reply.data(), reply.size());
                          if (sent == -1) umass_slogf(0, SLOG_ERROR, "storwatch : reply to %d failed (%d)", rcvid, errno);
                      });
    return _RESMGR_NOREPLY;
}

int umass_io_unblock(resmgr_context_t *, io_pulse_t *, void *ocb) {
    g_control->unblock(static_cast<StorwatchOcb *>(ocb)->client);
    return _RESMGR_NOREPLY;
}

// Each client's state has a mutex of its own: nothing to lock around a message.
int umass_ocb_lock(resmgr_context_t *, void *, void *) { return 0; }

int fail(const char *what) {
    umass_slogf(0, SLOG_ERROR, "%s", what);
    return -1;
}

int umass_resmgr_init(ControlRecord &r) {
    // (The platform's daemon set-up is not called a second time here: on this host it would
    // start a new process without the USB library's threads.)
    if (!(r.dpp = dispatch_create())) return fail("Unable to allocate dispatch context");
    if (pthread_attr_init(&r.thread_attr) != 0 || pthread_attr_setstacksize(&r.thread_attr, 64 * 1024) != 0)
        return fail("Unable to alloc pool attr");
    r.pool_attr.handle = r.dpp;
    r.pool_attr.context_alloc = dispatch_context_alloc;
    r.pool_attr.block_func = dispatch_block;
    r.pool_attr.handler_func = dispatch_handler;
    r.pool_attr.context_free = dispatch_context_free;
    r.pool_attr.attr = &r.thread_attr;
    r.pool_attr.lo_water = 1;
    r.pool_attr.increment = 1;
    r.pool_attr.hi_water = 2;
    r.pool_attr.maximum = 2;
    if (!(r.pool = thread_pool_create(&r.pool_attr, 0))) return fail("Unable to initialize thread pool");
    resmgr_attr_t rattr{};
    rattr.nparts_max = 10;
    rattr.msg_max_size = 4096;
    if (resmgr_attach(r.dpp, &rattr, nullptr, _FTYPE_ANY, 0, nullptr, nullptr, nullptr) < 0)
        return fail("Unable to attach name");
    if (thread_pool_start(r.pool) != 0) return fail("Unable to initialize thread_pool");
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &r.connect_funcs, _RESMGR_IO_NFUNCS, &r.io_funcs);
    r.connect_funcs.open = umass_io_open;
    r.io_funcs.close_ocb = umass_io_close;
    r.io_funcs.devctl = umass_io_devctl;
    r.io_funcs.unblock = umass_io_unblock;
    r.io_funcs.lock_ocb = umass_ocb_lock;
    r.io_funcs.unlock_ocb = umass_ocb_lock;
    iofunc_attr_init(&r.attr, PLAT_S_IFCHR | 0666, nullptr, nullptr);
    if (resmgr_attach(r.dpp, &rattr, kControlPath, _FTYPE_ANY, 0, &r.connect_funcs, &r.io_funcs, &r.attr) < 0)
        return fail("UMASS: resmgr_attach failed");
    return 0;
}

}  // namespace

int umass_init_resmgr() {
    auto *r = new (std::nothrow) ControlRecord;
    if (!r) return ENOMEM;
    // The pool's threads start with every signal blocked: SIGTERM belongs to the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    r->chid = ChannelCreate(CHF_DISCONNECT | CHF_UNBLOCK);
    r->coid = r->chid < 0 ? -1 : ConnectAttach(0, 0, r->chid, SIDE_CHANNEL, 0);
    int rc = 0;
    if (r->coid < 0) rc = fail("Unable to attach channel and connection");
    else if (!g_control) g_control = new ControlDevice;
    if (rc == 0) rc = umass_resmgr_init(*r);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc) {
        umass_slogf(0, SLOG_ERROR, "UMASS : Resmgr Init Failure");
        return EIO;
    }
    g_rec = r;
    return 0;
}

}  // namespace storwatch

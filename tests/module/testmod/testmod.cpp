// A small module for the loader's tests, built several times with different entries
// (TM_ENTRY), versions and variants, and one whose init fails after registering one of every
// kind of object (TM_INIT_FAILS). It attaches test devices, and registers interrupt entries
// fed by eventfds through the platform's descriptor sources.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "drivers/shim/dravel_dll.h"
#include "plat/dispatch.h"
#include "plat/irq.h"
#include "plat/resmgr.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/hooks.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/module/module_load.h"
#include "sys/frontend/mount_req.h"
#include "sys/kern/proc.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"
#include "tm_state.h"

#define TM_ENTRY_LSM   1
#define TM_ENTRY_DRVR  2
#define TM_ENTRY_NONE  3
#define TM_ENTRY_OLDER 4

#ifndef TM_ENTRY
#define TM_ENTRY TM_ENTRY_DRVR
#endif
#ifndef TM_VERSION
#define TM_VERSION 1
#endif
#ifndef TM_VARIANT
#define TM_VARIANT 0
#endif
#ifndef TM_INIT_FAILS
#define TM_INIT_FAILS 0
#endif

#define TM_MAX_IENT 8

struct tm_ient {
    struct ient ient;
    int efd;
    int irq;
    std::atomic<int> runs;
    std::atomic<int> enables;
    std::atomic<int> pending_reads;  // process ops left to report unfinished
    std::atomic<int> tracked;        // ran on a tracked thread
    std::atomic<int> receive_thread; // ran on a receive thread
    std::atomic<int> core_thread_qidx;
};

extern "C" {
KORVAN_EXPORT struct tm_state tm_state;
}

namespace {

struct korvan_self *self;
tm_ient ients[TM_MAX_IENT];
int nients;

__attribute__((constructor)) void tm_ctor() { tm_state.ctor_tid = static_cast<int>(syscall(SYS_gettid)); }

int tm_attach_op(struct device *, struct device *self_dev, void *)
{
    if (int err = tm_state.fail_attach) {
        tm_state.fail_attach = 0;
        aprint_normal(": attach refused\n");
        return err;
    }
    tm_state.attaches++;
    std::snprintf(tm_state.last_options, sizeof tm_state.last_options, "%s",
                  self_dev->dv_options != nullptr ? self_dev->dv_options : "(none)");
    aprint_normal(": test device\n");
    return 0;
}

int tm_detach_op(struct device *dev, int)
{
    if (tm_state.fail_detach)
        return tm_state.fail_detach;
    tm_state.detaches++;
    log(LOG_INFO, "tm: detach %s", device_xname(dev));
    tm_state.detach_in_stack = stk_context_held_by_me();
    tm_state.detach_privs = curlwp != nullptr && curlwp->l_cred == PROC0_PRIVS;
    tm_state.detach_quiesce_depth = quiesce_depth();
    tm_state.detach_parked = quiesce_parked_count();
    return 0;
}

int tm_activate_op(struct device *, int act)
{
    if (act == DVACT_DEACTIVATE)
        tm_state.deactivates++;
    return tm_state.fail_activate;
}

struct cfattach tm_ca = {"tm", nullptr, nullptr, sizeof(struct device) + 64, nullptr, tm_attach_op, tm_detach_op, tm_activate_op};
struct cfattach tm_ca_nodetach = {"tm", nullptr, nullptr, sizeof(struct device), nullptr, tm_attach_op, nullptr, nullptr};

// The interrupt side: runs on the layer's interrupt thread, queues the entry.
const struct plat_event *tm_isr(void *area, int)
{
    return interrupt_queue(self, &static_cast<tm_ient *>(area)->ient);
}

int tm_process(void *arg, struct work_thread *wtp)
{
    auto *e = static_cast<tm_ient *>(arg);
    uint64_t v;
    while (read(e->efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    e->tracked = wtp != nullptr && nw_thread_istracked() == wtp;
    e->receive_thread = wtp != nullptr && (wtp->flags & WT_CORE) != 0;
    e->core_thread_qidx = wtp != nullptr ? wtp->qidx : -1;
    // An entry asked to report unfinished work runs again at the queue's tail.
    if (e->pending_reads > 0) {
        e->pending_reads--;
        return 0;
    }
    e->runs++;
    return 1;
}

int tm_enable(void *arg)
{
    auto *e = static_cast<tm_ient *>(arg);
    e->enables++;
    plat_irq_unmask(e->irq);
    return 0;
}

int tm_ient_add(unsigned flags)
{
    if (nients >= TM_MAX_IENT)
        return EAGAIN;
    tm_ient &e = ients[nients];
    e.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e.efd < 0)
        return errno;
    e.ient = {};
    e.ient.process = tm_process;
    e.ient.enable = tm_enable;
    e.ient.arg = &e;
    e.runs = 0;
    e.enables = 0;
    e.pending_reads = 0;
    if (int err = interrupt_entry_init(&e.ient, flags, nullptr, -1)) {
        close(e.efd);
        return err;
    }
    e.irq = plat_irq_attach_fd(e.efd, PLAT_IRQ_READ, tm_isr, &e, 0);
    if (e.irq < 0) {
        int err = errno;
        interrupt_entry_remove(&e.ient, nullptr);
        close(e.efd);
        return err;
    }
    nients++;
    return 0;
}

// A mount handler of the module's own that removes a device for an unmount request, the way
// the layer of older drivers does (the special name is the device's external name).
int tm_mount(resmgr_context_t *ctp, io_mount_t *msg, void *, io_mount_extra_t *extra)
{
    if (extra == nullptr || extra->special == nullptr)
        return EINVAL;
    return dravel_umount(ctp, msg, device_find_by_xname(extra->special), static_cast<int>(extra->flags));
}

const resmgr_connect_funcs_t tm_mount_funcs = {_RESMGR_CONNECT_NFUNCS, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, tm_mount};

// Two devices: tmu0 for the unmount, tmk0 keeps the module (and its handler) loaded.
[[maybe_unused]] int tm_umount_start()
{
    struct device *dev = nullptr;
    if (int err = dev_attach("tmu", nullptr, &tm_ca, nullptr, nullptr, &dev, nullptr))
        return err;
    dev = nullptr;
    if (int err = dev_attach("tmk", nullptr, &tm_ca, nullptr, nullptr, &dev, nullptr))
        return err;
    int id = resmgr_attach(static_cast<dispatch_t *>(stk_ctl.dpp), nullptr, nullptr, _FTYPE_MOUNT,
                           _RESMGR_FLAG_MOUNT | _RESMGR_FLAG_FTYPEONLY, &tm_mount_funcs, nullptr, nullptr);
    return id == -1 ? errno : 0;
}

struct evcnt tm_evcnt = EVCNT_INITIALIZER(EVCNT_TYPE_MISC, nullptr, "tm", "left behind");
void tm_hook(void *) {}

[[maybe_unused]] int tm_init(void *handle, struct korvan_self *selfp, char *options)
{
    self = selfp;
    tm_state.inits++;
    tm_state.handle = handle;
    tm_state.selfp = selfp;
    tm_state.init_in_stack = stk_context_held_by_me();
    tm_state.options_null = options == nullptr;
    std::snprintf(tm_state.options, sizeof tm_state.options, "%s", options != nullptr ? options : "");
    log(LOG_INFO, "tm: init %d options \"%s\"", tm_state.inits, tm_state.options);
#if TM_INIT_FAILS
    // One of everything, then a failure: the loader must remove what is left.
    struct device *dev = nullptr;
    dev_attach("tmfail", nullptr, &tm_ca, nullptr, nullptr, &dev, nullptr);
    tm_ient_add(0);
    evcnt_attach_static(&tm_evcnt);
    shutdownhook_establish(tm_hook, nullptr);
#if TM_INIT_FAILS == 2
    tm_state.fail_detach = EBUSY;     // and its device will not go
#endif
    return ENOMEM;
#else
    if (options != nullptr && std::strcmp(options, "umount") == 0)
        return tm_umount_start();
    return 0;
#endif
}

[[maybe_unused]] int tm_older_init(void *handle, char *options)
{
    tm_state.inits++;
    tm_state.handle = handle;
    tm_state.options_null = options == nullptr;
    std::snprintf(tm_state.options, sizeof tm_state.options, "%s", options != nullptr ? options : "");
    return 0;
}

} // namespace

#if TM_ENTRY == TM_ENTRY_LSM
extern "C" KORVAN_EXPORT const module_entry korvan_lsm_entry = {TM_VERSION, TM_VARIANT, tm_init};
#elif TM_ENTRY == TM_ENTRY_DRVR
extern "C" KORVAN_EXPORT const module_entry korvan_drvr_entry = {TM_VERSION, TM_VARIANT, tm_init};
#elif TM_ENTRY == TM_ENTRY_OLDER
extern "C" KORVAN_EXPORT const dravel_dll_entry dravel_dll_entry = {DRAVEL_DLL_VERSION, tm_older_init};
#endif

extern "C" {

// Stack context: a device of this module (options and parent as dev_attach takes them).
KORVAN_EXPORT int tm_attach(const char *drv, const char *options, struct device **devp, int *unit_given)
{
    return dev_attach(drv, options, &tm_ca, nullptr, unit_given, devp, nullptr);
}

KORVAN_EXPORT int tm_attach_nodetach(const char *drv, struct device **devp)
{
    *devp = nullptr;
    return dev_attach(drv, nullptr, &tm_ca_nodetach, nullptr, nullptr, devp, nullptr);
}

// The module's own code detaching a device (its last one, in the tests): the call returns
// here, into code that must still be mapped.
KORVAN_EXPORT int tm_detach_self(struct device *dev)
{
    int err = dev_detach(dev, 0);
    tm_state.detaches += 0;     // code of this module runs after the detach
    return err;
}

KORVAN_EXPORT int tm_ient_start(int n, unsigned flags)
{
    for (int i = 0; i < n; i++)
        if (int err = tm_ient_add(flags))
            return err;
    return 0;
}

KORVAN_EXPORT void tm_ient_fire(int i, int unfinished)
{
    ients[i].pending_reads = unfinished;
    uint64_t one = 1;
    ssize_t r = write(ients[i].efd, &one, sizeof one);
    (void)r;
}

KORVAN_EXPORT int tm_ient_runs(int i) { return ients[i].runs; }
KORVAN_EXPORT int tm_ient_enables(int i) { return ients[i].enables; }
KORVAN_EXPORT int tm_ient_on_receive_thread(int i) { return ients[i].tracked && ients[i].receive_thread; }
KORVAN_EXPORT int tm_ient_count(void) { return nients; }
KORVAN_EXPORT int tm_ient_fd(int i) { return ients[i].efd; }

// Stack context: a counter and a shutdown hook that nothing of the module takes back.
KORVAN_EXPORT void tm_leave_behind(void)
{
    evcnt_attach_static(&tm_evcnt);
    shutdownhook_establish(tm_hook, nullptr);
}

KORVAN_EXPORT void tm_ient_stop(void)
{
    for (int i = 0; i < nients; i++) {
        plat_irq_detach(ients[i].irq);
        interrupt_entry_remove(&ients[i].ient, nullptr);
        close(ients[i].efd);
    }
    nients = 0;
}

} // extern "C"

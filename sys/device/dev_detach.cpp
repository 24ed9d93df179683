// dev_detach and its forms: by name, from another thread (dev_remove), and deactivation.
#include "sys/device/device.h"
#include "sys/device/device_internal.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/module/module_load.h"
#include "sys/kern/proc.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"

namespace {

bool on_alldevs(const struct device *dev)
{
    for (const struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (d == dev)
            return true;
    return false;
}

void unlink_dev(struct device *dev)
{
    if (dev->dv_next != nullptr)
        dev->dv_next->dv_prevp = dev->dv_prevp;
    else
        alldevs.lastp = dev->dv_prevp;
    *dev->dv_prevp = dev->dv_next;
    dev->dv_next = nullptr;
    dev->dv_prevp = nullptr;
}

// Quiesces the other threads for the whole detach unless the device asks not to.
struct detach_quiesce {
    bool on;
    explicit detach_quiesce(bool q) : on(q)
    {
        if (on)
            quiesce_all();
    }
    ~detach_quiesce()
    {
        if (on)
            unquiesce_all();
    }
    detach_quiesce(const detach_quiesce &) = delete;
    detach_quiesce &operator=(const detach_quiesce &) = delete;
};

// Detaches a device known to be on alldevs; returns the module to close once the caller's
// code has returned (null when none is to be closed).
int detach_attached(struct device *dev, int flags, void **close_module)
{
    detach_quiesce q((dev->dv_flags & DVF_NOQUIESCE) == 0);
    struct cfattach *ca = dev->dv_cfattach;
    if (ca == nullptr || ca->ca_detach == nullptr)
        return EOPNOTSUPP;
    bool shared = false;
    for (struct device *d = alldevs.first; d != nullptr && !shared; d = d->dv_next)
        shared = d != dev && dev->dv_module != nullptr && d->dv_module == dev->dv_module;
    if (ca->ca_activate != nullptr)
        config_deactivate(dev);
    if (int err = ca->ca_detach(dev, flags))
        return err;
    for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (d->dv_parent == dev)
            panic("detached device has undetached children (%s line %d)", "sys/device_zyx", 317);
    if (dev->dv_detach_hook != nullptr)
        dev->dv_detach_hook(dev->dv_detach_arg);
    unlink_dev(dev);
    *close_module = shared ? nullptr : dev->dv_module;
    // A removal on its way still names the block: it frees it when it arrives.
    if (__atomic_load_n(&dev->dv_rem_pending, __ATOMIC_ACQUIRE))
        dev->dv_dead = 1;
    else
        device_free(dev);
    return 0;
}

} // namespace

extern "C" {

int dev_detach(struct device *dev, int flags)
{
    if (!stk_context_held_by_me())
        return EPERM;
    if (dev == nullptr || !on_alldevs(dev))
        return ENXIO;
    void *module = nullptr;
    int err = detach_attached(dev, flags, &module);
    // The module's code may be what called this: it is closed after that code has returned.
    if (module != nullptr && module_release_later(module) != 0)
        log(LOG_ERR, "dev_detach: module left loaded");
    return err;
}

int dev_detach_name(const char *xname, int flags)
{
    if (!stk_context_held_by_me())
        return EPERM;
    struct device *dev = device_find_by_xname(xname);
    return dev != nullptr ? dev_detach(dev, flags) : ENXIO;
}

int config_deactivate(struct device *dev)
{
    struct cfattach *ca = dev->dv_cfattach;
    if (ca == nullptr || ca->ca_activate == nullptr)
        return EOPNOTSUPP;
    if (!(dev->dv_flags & DVF_ACTIVE))
        return 0;
    uint32_t old = dev->dv_flags;
    dev->dv_flags &= ~DVF_ACTIVE;
    int err = ca->ca_activate(dev, DVACT_DEACTIVATE);
    if (err != 0)
        dev->dv_flags = old;
    return err;
}

void dev_remove(struct device *dev)
{
    if (dev == nullptr || dev->dv_cfattach == nullptr || dev->dv_cfattach->ca_detach == nullptr)
        return;
    // One removal at a time: a second request while one is on its way adds nothing.
    if (__atomic_exchange_n(&dev->dv_rem_pending, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    dev->dv_remreq.func = device_removal_callback;
    dev->dv_remreq.arg = dev;
    if (stk_context_callback(&dev->dv_remreq) != 0)
        __atomic_store_n(&dev->dv_rem_pending, 0, __ATOMIC_RELEASE);
}

void device_removal_callback(void *arg)
{
    auto *dev = static_cast<struct device *>(arg);
    if (dev->dv_dead) {          // detached while the removal was on its way
        device_free(dev);
        return;
    }
    __atomic_store_n(&dev->dv_rem_pending, 0, __ATOMIC_RELEASE);
    struct lwp *l = curlwp;
    int err = proc0_getprivs(l);
    if (err != 0) {
        log(LOG_ERR, "device rem: unexpected context: %d", err);
        return;
    }
    dev_detach(dev, dev->dv_detach_flags);
    proc0_remprivs(l);
}

} // extern "C"

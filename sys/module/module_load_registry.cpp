// The registry of loaded modules: which module an address belongs to (devices find the module
// that made them this way), the close that undoes a load, the close deferred to a stack-context
// callback, and the removal of what a module that failed its init left registered.
#include "sys/module/module_load.h"
#include "sys/module/module_load_internal.h"

#include <cerrno>
#include <cstring>

#include "plat/irq.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/hooks.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/oob.h"
#include "sys/kern/receive_loop.h"

namespace {

struct module_rec {
    module_rec *next;
    void *handle;
    const void *object;      // the loaded object, as the loader names it
    int refs;                // loads not yet undone
};

module_rec *modules;

module_rec *find(void *handle)
{
    for (module_rec *r = modules; r != nullptr; r = r->next)
        if (r->handle == handle)
            return r;
    return nullptr;
}

void unlink_rec(module_rec *rec)
{
    for (module_rec **pp = &modules; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == rec) {
            *pp = rec->next;
            free_bsd(rec, M_DEVBUF);
            return;
        }
}

struct later_close {
    struct stk_request req;
    void *handle;
};

void close_later_cb(void *arg)
{
    auto *lc = static_cast<later_close *>(arg);
    module_release(lc->handle);
    free_bsd(lc, M_DEVBUF);
}

} // namespace

extern "C" {

void module_register(void *handle)
{
    if (module_rec *r = find(handle)) {
        r->refs++;
        return;
    }
    const void *object = nw_dl_object_of_handle(handle);
    if (object == nullptr)
        return;
    // Without a record the module's devices never close it: it stays loaded, which is safe.
    auto *r = static_cast<module_rec *>(malloc_bsd(sizeof(module_rec), M_DEVBUF, M_ZERO));
    if (r == nullptr)
        return;
    r->handle = handle;
    r->object = object;
    r->refs = 1;
    r->next = modules;
    modules = r;
}

int module_load_refs(void *handle)
{
    module_rec *r = find(handle);
    return r != nullptr ? r->refs : 0;
}

void *module_of_address(const void *addr)
{
    const void *object = nw_dl_object_of_address(addr);
    if (object == nullptr)
        return nullptr;
    for (module_rec *r = modules; r != nullptr; r = r->next)
        if (r->object == object)
            return r->handle;
    return nullptr;
}

int module_owns(void *handle, const void *addr)
{
    module_rec *r = find(handle);
    return r != nullptr && addr != nullptr && nw_dl_object_of_address(addr) == r->object;
}

int module_release(void *handle)
{
    module_rec *r = find(handle);
    if (r == nullptr)
        return -1;
    // The close that ends its last load unmaps it: nothing registered may still reach its code.
    if (r->refs == 1 && module_scrub(handle) > 0) {
        log(LOG_ERR, "module kept loaded: it left a device that cannot be detached");
        return -1;
    }
    if (--r->refs <= 0)
        unlink_rec(r);
    return nw_dlclose(handle);
}

int module_release_later(void *handle)
{
    auto *lc = static_cast<later_close *>(malloc_bsd(sizeof(later_close), M_DEVBUF, M_ZERO));
    if (lc == nullptr)
        return ENOMEM;
    lc->req.func = close_later_cb;
    lc->req.arg = lc;
    lc->handle = handle;
    int err = stk_context_callback(&lc->req);
    if (err != 0)
        free_bsd(lc, M_DEVBUF);
    return err;
}

int module_count(void)
{
    int n = 0;
    for (module_rec *r = modules; r != nullptr; r = r->next)
        n++;
    return n;
}

int module_is_loaded(void *handle) { return find(handle) != nullptr; }

static bool on_alldevs(const struct device *dev)
{
    for (const struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (d == dev)
            return true;
    return false;
}

int module_scrub(void *handle)
{
    int kept = 0;
    // Devices: detached without closing the module again (its loader closes it). A detach may
    // take other devices with it, so each is looked for again before it is detached.
    int n = 0;
    for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        n += d->dv_module == handle || module_owns(handle, d->dv_cfattach);
    if (n > 0) {
        auto **devs = static_cast<struct device **>(malloc_bsd(sizeof(struct device *) * static_cast<size_t>(n), M_TEMP, 0));
        if (devs == nullptr)
            return n;
        int k = 0;
        for (struct device *d = alldevs.first; d != nullptr && k < n; d = d->dv_next)
            if (d->dv_module == handle || module_owns(handle, d->dv_cfattach))
                devs[k++] = d;
        for (int i = 0; i < k; i++) {
            struct device *d = devs[i];
            if (!on_alldevs(d))
                continue;
            char xname[DEVICE_XNAME_SIZE];
            std::memcpy(xname, d->dv_xname, sizeof xname);
            d->dv_module = nullptr;
            d->dv_flags &= ~DVF_NOQUIESCE;
            int err = dev_detach(d, 0);
            log(LOG_ERR, "module left device %.16s attached: %s", xname, err == 0 ? "detached" : std::strerror(err));
            kept += err != 0;
        }
        free_bsd(devs, M_TEMP);
    }
    // Interrupt entries whose record or code is the module's.
    for (struct ient *e = inter_all, *next; e != nullptr; e = next) {
        next = e->next_all;
        if (!module_owns(handle, e) && !module_owns(handle, reinterpret_cast<const void *>(e->process)) &&
            !module_owns(handle, reinterpret_cast<const void *>(e->enable)))
            continue;
        struct plat_event *ev = nullptr;
        struct oob_ctl *ctls[] = {&oob_ctl_high, &oob_ctl_low};
        for (struct oob_ctl *ctl : ctls)
            for (int i = 0; i < ctl->nreg && ev == nullptr; i++)
                if (ctl->reg[i].ient == e)
                    ev = ctl->reg[i].ev;
        interrupt_entry_remove(e, ev);
        log(LOG_ERR, "module left an interrupt entry registered: removed");
        next = inter_all;
    }
    // Descriptor sources whose handler or argument is the module's.
    n = plat_irq_detach_owned([](const void *addr, void *h) -> int { return module_owns(h, addr); }, handle);
    if (n > 0)
        log(LOG_ERR, "module left %d descriptor source(s) attached: detached", n);
    // Event counters kept in the module, or named by its texts.
    for (struct evcnt *ev = allevents.first, *next; ev != nullptr; ev = next) {
        next = ev->ev_next;
        if (module_owns(handle, ev) || module_owns(handle, ev->ev_group) || module_owns(handle, ev->ev_name)) {
            evcnt_detach(ev);
            log(LOG_ERR, "module left event counter %s %s attached: detached", ev->ev_group, ev->ev_name);
        }
    }
    // Shutdown hooks that would call into it.
    n = shutdownhook_disestablish_owned(
        [](void (*fn)(void *), void *arg, void *h) -> int {
            return module_owns(h, reinterpret_cast<const void *>(fn)) || module_owns(h, arg);
        },
        handle);
    if (n > 0)
        log(LOG_ERR, "module left %d shutdown hook(s) established: removed", n);
    return kept;
}

} // extern "C"

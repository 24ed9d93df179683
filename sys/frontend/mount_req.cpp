// Mount requests: the mount handler, which loads a module for a root client, and the detach
// of a driver instance for the layer of older drivers.
#include "sys/frontend/mount_req.h"

#include <cerrno>
#include <cstring>

#include "plat/iofunc.h"
#include "sys/device/device.h"
#include "sys/frontend/frontend.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"

namespace {

bool type_is_ours(const char *type)
{
    return std::strcmp(type, dravel_instance) == 0 || std::strcmp(type, korvan_instance) == 0 ||
           std::strcmp(type, "tcpip") == 0;
}

// The request's texts lie in the received message, which the next receive may reuse while
// this proc sleeps in the load: the load gets copies.
char *copy_text(const char *s)
{
    size_t n = std::strlen(s) + 1;
    auto *c = static_cast<char *>(malloc_bsd(n, M_TEMP, 0));
    if (c != nullptr)
        std::memcpy(c, s, n);
    return c;
}

// The client behind the request must be root, as the kernel knows it.
int client_is_root(resmgr_context_t *ctp)
{
    struct _client_info info;
    if (int err = iofunc_client_info(ctp, 0, &info))
        return err;
    return info.cred.euid == 0 ? 0 : EACCES;
}

bool on_alldevs(const struct device *dev)
{
    for (const struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        if (d == dev)
            return true;
    return false;
}

} // namespace

extern "C" {

int lsm_mount(resmgr_context_t *ctp, io_mount_t *, void *, io_mount_extra_t *extra)
{
    struct lwp *l = lwp_from_ctp(ctp);
    if (l->l_held != nullptr)
        return EINVAL;
    request_claim_cluster(l);
    if (extra == nullptr || !(extra->flags & _MOUNT_REQUEST))
        return ENOSYS;
    if (int err = client_is_root(ctp))
        return err;
    if (extra->flags & _MOUNT_UNMOUNT)
        return ENOSYS;
    if (extra->type == nullptr || !type_is_ours(extra->type))
        return ENOSYS;
    if (extra->special == nullptr || extra->special[0] == '\0')
        return EINVAL;
    char *special = copy_text(extra->special);
    char *options = extra->options != nullptr && extra->options[0] != '\0' ? copy_text(extra->options) : nullptr;
    int err = ENOMEM;
    if (special != nullptr && (options != nullptr || extra->options == nullptr || extra->options[0] == '\0'))
        err = nw_dlload_module(0, special, options);
    if (special != nullptr)
        free_bsd(special, M_TEMP);
    if (options != nullptr)
        free_bsd(options, M_TEMP);
    return err;
}

int dravel_umount(resmgr_context_t *ctp, void *, struct device *dev, int flags)
{
    if (!(flags & _MOUNT_UNMOUNT))
        return ENOSYS;
    if (ctp == nullptr)
        return EINVAL;
    if (int err = client_is_root(ctp))
        return err;
    if (!on_alldevs(dev))
        return ENXIO;
    struct lwp *l = lwp_from_ctp(ctp);
    kauth_cred_t saved = l->l_cred, saved2 = l->l_cred2;
    kauth_cred_t cred = kauth_cred_alloc();
    l->l_cred = cred;
    l->l_cred2 = cred != nullptr ? kauth_cred_hold(cred) : nullptr;
    int err = dev_detach(dev, 0);
    if (cred != nullptr) {
        kauth_cred_free(cred);
        kauth_cred_free(cred);
    }
    l->l_cred = saved;
    l->l_cred2 = saved2;
    return err;
}

} // extern "C"

// The shim module for older drivers. The loader hands it the text "<file> [options]"; the shim
// loads the older driver named first, checks its entry and calls its init with the options.
// The older driver then stays loaded, as every module does.
#include <cerrno>
#include <cstring>

#include "drivers/shim/dravel_dll.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"

namespace {

struct korvan_self *self;

int shim_init(void *, struct korvan_self *selfp, char *text)
{
    self = selfp;
    if (text == nullptr || *text == '\0') {
        log(LOG_ERR, "shim: no driver named");
        return EINVAL;
    }
    log(LOG_INFO, "shim: %s", text);
    char *options = std::strchr(text, ' ');
    if (options != nullptr) {
        *options++ = '\0';
        if (*options == '\0')
            options = nullptr;
    }
    void *h = nw_dlopen(text, MODULE_DLOPEN_FLAGS);
    if (h == nullptr) {
        const char *why = nw_dlerror();
        log(LOG_ERR, "shim: unable to load %s: %s", text, why != nullptr ? why : "unknown error");
        return ENXIO;
    }
    auto *e = static_cast<const struct dravel_dll_entry *>(nw_dlsym(h, MODULE_ENTRY_OLDER));
    if (e == nullptr || e->version != DRAVEL_DLL_VERSION || e->init == nullptr) {
        log(LOG_ERR, "shim: %s: not an older driver of version %d", text, DRAVEL_DLL_VERSION);
        nw_dlclose(h);
        return EINVAL;
    }
    int err = e->init(h, options);
    if (err != 0) {
        log(LOG_ERR, "shim: %s: init: %s", text, std::strerror(err));
        nw_dlclose(h);
    }
    return err;
}

} // namespace

extern "C" KORVAN_EXPORT const module_entry korvan_drvr_entry = {MODULE_ENTRY_VERSION, 0, shim_init};

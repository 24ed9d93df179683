// lsm-altq.so: attaches the directory of the queueing-discipline devices ("altq", "cbq",
// "hfsc" ... below it) with the tables the stack exports, at path=P of the path space
// (default /dev/altq), behind the manager's prefix.
//
//     korvan-v6-hc -p altq path=/dev/altq
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/iomsg.h"
#include "plat/resmgr.h"
#include "sys/altq/altq_dev.h"
#include "sys/kern/log.h"
#include "sys/kern/stk_ctl.h"
#include "sys/module/module_load.h"

extern "C" char *__prefix;

namespace {

constexpr const char *kDefaultPath = "/dev/altq";

// The value of `path=` in the option text, or the default.
void path_option(const char *options, char *out, size_t len)
{
    std::snprintf(out, len, "%s", kDefaultPath);
    if (options == nullptr)
        return;
    const char *p = std::strstr(options, "path=");
    if (p == nullptr || (p != options && p[-1] != ','))
        return;
    p += 5;
    size_t n = std::strcspn(p, ",");
    if (n == 0 || n >= len || p[0] != '/')
        return;
    std::memcpy(out, p, n);
    out[n] = '\0';
}

int altq_module_init(void *, struct korvan_self *, char *options)
{
    char path[128];
    path_option(options, path, sizeof path);
    char full[256];
    int n = std::snprintf(full, sizeof full, "%s%s", __prefix != nullptr ? __prefix : "", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof full)
        return ENAMETOOLONG;
    altq_drvinit();
    int id = resmgr_attach(static_cast<dispatch_t *>(stk_ctl.dpp), nullptr, full, _FTYPE_ANY, _RESMGR_FLAG_DIR,
                           &altq_cfuncs, &altq_iofuncs, &altq_dir_attr);
    if (id == -1) {
        int err = errno;
        log(LOG_ERR, "altq: cannot attach %s: %s\n", full, std::strerror(err));
        return err;
    }
    return 0;
}

}  // namespace

extern "C" KORVAN_EXPORT const module_entry korvan_lsm_entry = {MODULE_ENTRY_VERSION, 0, altq_module_init};

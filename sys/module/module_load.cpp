// The module loader: the file name's forms, the entry records and their checks, the older
// drivers run through the shim, and the init call.
#include "sys/module/module_load.h"
#include "sys/module/module_load_internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/receive_loop.h"

namespace {

constexpr const char kNmod[] = "nmod-";
constexpr const char kOmod[] = "omod-";
constexpr size_t kPrefixLen = sizeof kNmod - 1;

// Load failures go to the system log, and with -v to the console as well.
struct reporter {
    int verbose;
    void operator()(const char *fmt, ...) const __attribute__((format(printf, 2, 3)))
    {
        char text[PATH_MAX + 512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (verbose)
            log_cons(LOG_ERR, "%s", text);
        else
            log(LOG_ERR, "%s", text);
    }
};

// A bare file name (found the way the host's loader finds libraries) or an absolute path;
// anything else would depend on the directory the manager happens to run in.
const char *bad_form(const char *name)
{
    if (std::strlen(name) >= PATH_MAX)
        return "name too long";
    if (name[0] != '/' && std::strchr(name, '/') != nullptr)
        return "neither a module file name nor an absolute path";
    return nullptr;
}

const char *dl_text()
{
    const char *t = nw_dlerror();
    return t != nullptr ? t : "unknown error";
}

// "omod-" + the rest of an "nmod-" name, in a block with room for its terminator.
char *older_name(const char *name)
{
    size_t len = std::strlen(name);
    auto *alt = static_cast<char *>(malloc_bsd(len + 1, M_TEMP, 0));
    if (alt == nullptr)
        return nullptr;
    std::memcpy(alt, kOmod, kPrefixLen);
    std::memcpy(alt + kPrefixLen, name + kPrefixLen, len - kPrefixLen + 1);
    return alt;
}

bool entry_ok(const struct module_entry *e)
{
    return e->version == MODULE_ENTRY_VERSION && e->variant != MODULE_VARIANT_REFUSED;
}

char *copy_text(const char *s)
{
    size_t n = std::strlen(s) + 1;
    auto *c = static_cast<char *>(malloc_bsd(n, M_TEMP, 0));
    if (c != nullptr)
        std::memcpy(c, s, n);
    return c;
}

// Closes a module whose init failed. When this close would end its last load, whatever the
// init left registered is removed first; when something cannot be removed, the module stays
// loaded, since its code could still run.
void close_failed(const reporter &report, void *handle, const char *name)
{
    int refs = module_load_refs(handle);
    if (refs == 0) {          // not registered (no memory for the record): only the close
        nw_dlclose(handle);
        return;
    }
    if (refs == 1 && module_scrub(handle) > 0) {
        report("Unable to init %s: kept loaded: it left a device that cannot be detached\n", name);
        return;
    }
    module_release(handle);
}

// Calls a checked entry's init with a private writable copy of the text: the init may take
// the text apart (getsubopt), and the caller's text may be read-only or another request's.
int call_init(const reporter &report, void *handle, const struct module_entry *e, const char *name,
              const char *text)
{
    char *copy = nullptr;
    if (text != nullptr && (copy = copy_text(text)) == nullptr) {
        report("Unable to load %s: no mem\n", name);
        nw_dlclose(handle);
        return ENOMEM;
    }
    module_register(handle);
    int err = e->init(handle, korvan_selfp, copy);
    if (copy != nullptr)
        free_bsd(copy, M_TEMP);
    if (err != 0) {
        report("Unable to init %s: %s\n", name, std::strerror(err));
        close_failed(report, handle, name);
        return err;
    }
    return 0;
}

// An older driver: its text ("<file> <options>") goes to the shim's init.
int load_through_shim(const reporter &report, const char *name, const char *options)
{
    void *shim = nw_dlopen(MODULE_SHIM_NAME, MODULE_DLOPEN_FLAGS);
    if (shim == nullptr) {
        report("Unable to load %s: %s\n", MODULE_SHIM_NAME, dl_text());
        return ENXIO;
    }
    size_t n = std::strlen(name) + 1 + (options != nullptr && *options ? std::strlen(options) + 1 : 0);
    auto *text = static_cast<char *>(malloc_bsd(n, M_TEMP, 0));
    if (text == nullptr) {
        report("Unable to load %s: no mem\n", name);
        nw_dlclose(shim);
        return ENOMEM;
    }
    if (options != nullptr && *options)
        std::snprintf(text, n, "%s %s", name, options);
    else
        std::snprintf(text, n, "%s", name);
    int err;
    auto *e = static_cast<const struct module_entry *>(nw_dlsym(shim, MODULE_ENTRY_DRVR));
    if (e == nullptr) {
        report("Unable to load %s: %s\n", MODULE_SHIM_NAME, dl_text());
        nw_dlclose(shim);
        err = ENXIO;
    } else if (!entry_ok(e)) {
        report("Driver variant mismatch.\n");
        nw_dlclose(shim);
        err = EINVAL;
    } else {
        err = call_init(report, shim, e, name, text);
    }
    free_bsd(text, M_TEMP);
    return err;
}

int load_entry(const reporter &report, void *handle, const char *name, const char *options)
{
    if (auto *e = static_cast<const struct module_entry *>(nw_dlsym(handle, MODULE_ENTRY_LSM))) {
        if (!entry_ok(e)) {
            report("lsm variant mismatch.\n");
            nw_dlclose(handle);
            return EINVAL;
        }
        return call_init(report, handle, e, name, options);
    }
    if (auto *e = static_cast<const struct module_entry *>(nw_dlsym(handle, MODULE_ENTRY_DRVR))) {
        if (!entry_ok(e)) {
            report("Driver variant mismatch.\n");
            nw_dlclose(handle);
            return EINVAL;
        }
        return call_init(report, handle, e, name, options);
    }
    if (nw_dlsym(handle, MODULE_ENTRY_OLDER) != nullptr) {
        nw_dlclose(handle);
        return load_through_shim(report, name, options);
    }
    report("Unable to load %s: %s\n", name, dl_text());
    nw_dlclose(handle);
    return ENXIO;
}

} // namespace

extern "C" int nw_dlload_module(int verbose, const char *name, const char *options)
{
    if (name == nullptr || name[0] == '\0')
        return EINVAL;
    // A module's init runs in stack context, in the caller.
    if (!stk_context_held_by_me())
        return EPERM;
    reporter report{verbose};
    if (const char *why = bad_form(name)) {
        report("Unable to load %.*s: %s\n", PATH_MAX, name, why);
        return EINVAL;
    }
    char *alt = nullptr;
    const char *loaded = name;
    void *handle = nw_dlopen(name, MODULE_DLOPEN_FLAGS);
    if (handle == nullptr && std::strlen(name) > kPrefixLen && std::strncmp(name, kNmod, kPrefixLen) == 0) {
        alt = older_name(name);
        if (alt == nullptr) {
            report("Unable to load %s: nomem\n", name);
            return ENOMEM;
        }
        loaded = alt;
        handle = nw_dlopen(alt, MODULE_DLOPEN_FLAGS);
    }
    int err;
    if (handle == nullptr) {
        report("Unable to load %s: %s\n", loaded, dl_text());
        err = ENXIO;
    } else {
        err = load_entry(report, handle, loaded, options);
    }
    if (alt != nullptr)
        free_bsd(alt, M_TEMP);
    return err;
}

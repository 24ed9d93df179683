// dlopen and dlclose for the stack: at once in proc0, on the main thread (a blocking operation)
// from a request proc, so that a slow file system never stalls the stack. And the few other
// questions the stack asks of the host's loader.
#include "sys/kern/dl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/kern/blockop.h"
#include "sys/kern/lwp.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"

namespace {

constexpr size_t kErrMax = 512;

// What the main thread runs and hands back. The host's dlerror text is per thread: it travels
// back in the request.
struct dl_req {
    const char *file;
    int flags;
    void *handle;
    int result;
    char err[kErrMax];
};

// The last failure in stack context, for nw_dlerror.
char last_err[kErrMax];
bool have_err;

void set_err(const char *text)
{
    std::snprintf(last_err, sizeof last_err, "%s", text != nullptr ? text : "unknown error");
    have_err = true;
}

void req_err(dl_req *r, const char *text)
{
    std::snprintf(r->err, sizeof r->err, "%s", text != nullptr ? text : "unknown error");
}

// A file named by path must be a regular file: opening a FIFO or a device with dlopen could
// block the thread that loads for ever.
bool precheck(dl_req *r)
{
    if (r->file == nullptr || r->file[0] != '/')
        return true;
    int fd = open(r->file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        char text[kErrMax];
        std::snprintf(text, sizeof text, "%s: %s", r->file, std::strerror(errno));
        req_err(r, text);
        return false;
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        char text[kErrMax];
        std::snprintf(text, sizeof text, "%s: not a regular file", r->file);
        req_err(r, text);
    }
    return regular;
}

// The manager's own module directories, beside the directory of its program: where the build
// puts the modules (<build>/sys/korvan-v6-hc, <build>/modules) and where an install does
// (<prefix>/bin/korvan-v6-hc, <prefix>/lib/korvan-v6-hc).
constexpr const char *kModuleDirs[] = {"/../modules/", "/../lib/korvan-v6-hc/"};

std::string program_dir()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A bare name the host's loader did not find: the first module directory that has the file
// decides (its load's failure is the one reported).
void open_from_module_dirs(dl_req *r, int flags)
{
    std::string dir = program_dir();
    if (dir.empty())
        return;
    for (const char *sub : kModuleDirs) {
        std::string path = dir + sub + r->file;
        dl_req at = *r;
        at.file = path.c_str();
        if (access(at.file, F_OK) != 0)
            continue;
        if (!precheck(&at)) {
            req_err(r, at.err);
            return;
        }
        r->handle = dlopen(at.file, flags);
        if (r->handle == nullptr)
            req_err(r, dlerror());
        return;
    }
}

void do_open(dl_req *r)
{
    r->handle = nullptr;
    r->err[0] = '\0';
    if (!precheck(r))
        return;
    int flags = (r->flags & NW_DL_NOW ? RTLD_NOW : RTLD_LAZY) | (r->flags & NW_DL_GLOBAL ? RTLD_GLOBAL : RTLD_LOCAL);
    r->handle = dlopen(r->file, flags);
    if (r->handle != nullptr)
        return;
    req_err(r, dlerror());
    if (r->file != nullptr && std::strchr(r->file, '/') == nullptr)
        open_from_module_dirs(r, flags);
}

void do_close(dl_req *r)
{
    r->err[0] = '\0';
    r->result = dlclose(r->handle);
    if (r->result != 0) {
        r->result = -1;
        req_err(r, dlerror());
    }
}

// A request proc hands the call to the main thread; proc0, code outside any proc and threads
// that do not hold the stack context call it at once.
bool on_main_thread()
{
    struct lwp *l = curlwp;
    return stk_context_held_by_me() && l != nullptr && l != stk_ctl.proc0 && l->l_pnum != 0;
}

void run(void (*fn)(void *), dl_req *r)
{
    if (!on_main_thread()) {
        fn(r);
        return;
    }
    struct blockop bo{};
    bo.bo_func = fn;
    bo.bo_arg = r;
    bo.bo_prio = curlwp->l_priority;
    if (blockop_dispatch(&bo) != 0 && !bo.bo_done)
        req_err(r, "the blocking operation could not be queued");
}

} // namespace

extern "C" {

void nw_dlopen_blockop(void *req) { do_open(static_cast<dl_req *>(req)); }
void nw_dlclose_blockop(void *req) { do_close(static_cast<dl_req *>(req)); }

void *nw_dlopen(const char *file, int flags)
{
    dl_req r{};
    r.file = file;
    r.flags = flags;
    r.err[0] = '\0';
    std::snprintf(r.err, sizeof r.err, "not run");
    run(nw_dlopen_blockop, &r);
    if (r.handle == nullptr)
        set_err(r.err);
    return r.handle;
}

int nw_dlclose(void *handle)
{
    if (handle == nullptr) {
        set_err("no handle");
        return -1;
    }
    dl_req r{};
    r.handle = handle;
    r.result = -1;
    std::snprintf(r.err, sizeof r.err, "not run");
    run(nw_dlclose_blockop, &r);
    if (r.result != 0)
        set_err(r.err);
    return r.result == 0 ? 0 : -1;
}

void *nw_dlsym(void *handle, const char *name)
{
    dlerror();
    void *p = dlsym(handle, name);
    if (p == nullptr)
        set_err(dlerror());
    return p;
}

const char *nw_dlerror(void)
{
    if (!have_err)
        return nullptr;
    have_err = false;
    return last_err;
}

const void *nw_dl_object_of_address(const void *addr)
{
    Dl_info info;
    void *extra = nullptr;
    if (addr == nullptr || dladdr1(addr, &info, &extra, RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return extra;
}

const void *nw_dl_object_of_handle(void *handle)
{
    struct link_map *lm = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0)
        return nullptr;
    return lm;
}

void *nw_dl_self_symbol(const char *name)
{
    void *self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr)
        return nullptr;
    void *sym = dlsym(self, name);
    // The program itself stays loaded after the close: its symbols keep their addresses.
    dlclose(self);
    return sym;
}

} // extern "C"

// Which families go to the manager (KORVAN_PRELOAD_FAMILIES), the trace of decisions
// (KORVAN_PRELOAD_DEBUG), and the settings a program keeps across a change of its environment
// and hands to the programs it executes.
//
// The settings are read once, as the library starts: a program that empties its environment
// (a server that does so for its workers), or changes its user (the per-user default path
// space), still talks to the manager it was started with, and so do the programs it executes
// (their environment gets what it lacks of the settings, and the library first in LD_PRELOAD).
//
// KORVAN_PRELOAD_FAMILIES: unset or "served" (every family the manager serves: a family whose
// socket path it does not serve stays the host's), "none", or a list of families separated by
// commas or blanks ("local" or "unix", "inet", "inet6", "key", or the host's numbers),
// which then always go to the manager.
#include <cctype>
#include <cstdarg>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "plat/clib.h"
#include "plat/pathspace.h"
#include "preload.h"

namespace preload {
namespace {

struct Name {
    const char *name;
    int af;
};
constexpr Name kNames[] = {{"local", AF_UNIX}, {"unix", AF_UNIX}, {"inet", AF_INET}, {"inet6", AF_INET6}, {"key", AF_KEY}};

struct Setting {
    bool served = true;       // the default: whatever the manager serves
    bool chosen[AF_MAX] = {}; // an explicit list
};

const Setting &setting()
{
    static const Setting s = [] {
        Setting r;
        const char *v = getenv("KORVAN_PRELOAD_FAMILIES");
        if (!v || !*v || strcmp(v, "served") == 0)
            return r;
        r.served = false;
        std::string all(v);
        for (char &c : all)
            if (c == ',')
                c = ' ';
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find(' ', at);
            std::string word = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? all.size() : end + 1;
            if (word.empty() || word == "none")
                continue;
            int af = -1;
            for (const Name &n : kNames)
                if (word == n.name)
                    af = n.af;
            if (af < 0 && isdigit(static_cast<unsigned char>(word[0])))
                af = atoi(word.c_str());
            if (af > 0 && af < AF_MAX)
                r.chosen[af] = true;
            else
                fprintf(stderr, "korvan preload: KORVAN_PRELOAD_FAMILIES: no family \"%s\"\n", word.c_str());
        }
        return r;
    }();
    return s;
}

}  // namespace

bool family_to_manager(int af, int *plat_af, bool *fallback)
{
    int p = clib_af_to_plat(af);
    if (p <= 0)
        return false;
    const Setting &s = setting();
    if (!s.served && (af >= AF_MAX || !s.chosen[af]))
        return false;
    *plat_af = p;
    *fallback = s.served;
    return true;
}

namespace {

bool g_trace = false;

// "NAME=value" of each setting a new program gets when its environment lacks it.
constexpr const char *kHanded[] = {"KORVAN_SOCK_PREFIX", "KORVAN_PRELOAD_FAMILIES", "KORVAN_PRELOAD_DEBUG"};
constexpr size_t kHandedMax = std::size(kHanded) + 1;  // and the path space
const char *g_handed[kHandedMax];
size_t g_nhanded = 0;
const char *g_library = "";  // this library's file, for LD_PRELOAD

const char *keep(const std::string &s) { return (new std::string(s))->c_str(); }

__attribute__((constructor(101))) void capture_settings()
{
    clib_settings_fix();
    setting();
    g_trace = getenv("KORVAN_PRELOAD_DEBUG") != nullptr;
    g_handed[g_nhanded++] = keep(std::string("KORVAN_ROOT=") + plat_root_fix());
    for (const char *name : kHanded)
        if (const char *v = getenv(name))
            g_handed[g_nhanded++] = keep(std::string(name) + "=" + v);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&capture_settings), &info) && info.dli_fname && info.dli_fname[0] == '/')
        g_library = keep(info.dli_fname);
}

// The entry of envp named `name` ("NAME=..."), or nullptr.
const char *entry(char *const *envp, const char *name)
{
    size_t n = strcspn(name, "=");
    for (char *const *e = envp; e && *e; ++e)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e;
    return nullptr;
}

// True when the colon- or blank-separated list holds this library.
bool lists_library(const char *list)
{
    size_t len = strlen(g_library);
    for (const char *p = list; *p;) {
        size_t n = strcspn(p, ": ");
        if (n == len && strncmp(p, g_library, len) == 0)
            return true;
        p += n;
        if (*p)
            ++p;
    }
    return false;
}

}  // namespace

size_t exec_env_slots(char *const *envp)
{
    size_t n = 0;
    for (char *const *e = envp; e && *e; ++e)
        ++n;
    return (n + kHandedMax + 2) * sizeof(char *);
}

size_t exec_env_text(char *const *envp)
{
    const char *old = entry(envp, "LD_PRELOAD");
    return strlen("LD_PRELOAD=") + strlen(g_library) + 1 + (old ? strlen(old) : 0) + 1;
}

char **exec_env_fill(char *const *envp, char **slots, char *text)
{
    size_t n = 0;
    bool preload_done = !*g_library;
    for (char *const *e = envp; e && *e; ++e) {
        if (!preload_done && strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            preload_done = true;
            if (!lists_library(*e + 11)) {
                snprintf(text, exec_env_text(envp), "LD_PRELOAD=%s%s%s", g_library, (*e)[11] ? ":" : "", *e + 11);
                slots[n++] = text;
                continue;
            }
        }
        slots[n++] = *e;
    }
    if (!preload_done) {
        snprintf(text, exec_env_text(envp), "LD_PRELOAD=%s", g_library);
        slots[n++] = text;
    }
    for (size_t i = 0; i < g_nhanded; ++i)
        if (!entry(envp, g_handed[i]))
            slots[n++] = const_cast<char *>(g_handed[i]);
    slots[n] = nullptr;
    return slots;
}

void trace(const char *fmt, ...)
{
    if (!g_trace)
        return;
    char line[512];
    int n = snprintf(line, sizeof line, "korvan preload[%d]: ", int(getpid()));
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - size_t(n) - 1, fmt, ap);
    va_end(ap);
    size_t len = size_t(n) + (m < 0 ? 0 : std::min(size_t(m), sizeof line - size_t(n) - 2));
    line[len++] = '\n';
    real::write(2, line, len);
}

}  // namespace preload

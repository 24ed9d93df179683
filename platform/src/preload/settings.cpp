// Which families go to the manager (KORVAN_PRELOAD_FAMILIES), and the trace of decisions
// (KORVAN_PRELOAD_DEBUG).
//
// KORVAN_PRELOAD_FAMILIES: unset or "served" (every family the manager serves: a family whose
// socket path it does not serve stays the host's), "none", or a list of families separated by
// commas or blanks ("local" or "unix", "inet", "inet6", "key", or the host's numbers),
// which then always go to the manager.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "plat/clib.h"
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

void trace(const char *fmt, ...)
{
    static const bool on = getenv("KORVAN_PRELOAD_DEBUG") != nullptr;
    if (!on)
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

// Spin budgets of the message-passing layer.
#include "sys.h"

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace plat::ipc {
namespace {

int64_t budget(const char *env, int64_t dflt)
{
    if (const char *v = getenv(env)) {
        char *end;
        long long n = strtoll(v, &end, 10);
        if (end != v && *end == '\0' && n >= 0)
            return n;
    }
    // With one processor in the machine, polling would only keep the other side off it. (A
    // process pinned to one of several still polls: its peer runs elsewhere.)
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return 0;
    return dflt;
}

}  // namespace

int64_t orphan_grace_ns()
{
    static const int64_t v = [] {
        if (const char *e = getenv("KORVAN_IPC_ORPHAN_MS")) {
            char *end;
            long long n = strtoll(e, &end, 10);
            if (end != e && *end == '\0' && n >= 0 && n <= 3600000)
                return int64_t(n) * 1000000;
        }
        return int64_t(10) * 1000000000;
    }();
    return v;
}

int64_t server_spin_ns()
{
    static const int64_t v = budget("KORVAN_IPC_SPIN_NS", 50000);
    return v;
}

uint16_t cpu_tag()
{
    int c = sched_getcpu();
    return c < 0 || c >= 0xffff ? 0 : uint16_t(c + 1);
}

int64_t client_spin_ns()
{
    static const int64_t v = budget("KORVAN_IPC_CLIENT_SPIN_NS", 30000);
    return v;
}

}  // namespace plat::ipc

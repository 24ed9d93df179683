// Weak stand-ins for the clock, procs, shutdown hooks and blocking operations until the kernel
// services land; the real ones replace them. Without them there are no procs (the receive
// loop takes pulses only), no callouts and no hooks; the calls that need a proc abort.
#include <cstdio>
#include <cstdlib>

#include "sys/blockop.h"
#include "sys/clock.h"
#include "sys/hooks.h"
#include "sys/proc.h"

namespace {
[[noreturn]] void missing(const char *what)
{
    std::fprintf(stderr, "%s: the kernel services are not there yet\n", what);
    std::abort();
}
} // namespace

extern "C" {
__attribute__((weak)) int hardclock(struct stk_ctl *) { return 0; }
__attribute__((weak)) struct lwp *proc_take(struct stk_ctl *) { return nullptr; }
__attribute__((weak)) int add_procs(struct stk_ctl *, int, int) { return -1; }
__attribute__((weak)) int resched(struct lwp *) { missing("resched"); }
__attribute__((weak)) int pcreat(struct lwp *, void (*)(void *), void *) { missing("pcreat"); }
__attribute__((weak)) void startproc(void *) { missing("startproc"); }
__attribute__((weak)) void doshutdownhooks(void) {}
__attribute__((weak)) int blockop_main_fd(void) { return -1; }
__attribute__((weak)) int blockop_main_take(void) { return 0; }
}

// Weak stand-ins until the kernel services land; the real ones replace them. No clock has been
// read (every time is zero, so every rate check passes), no proc can sleep, nothing sleeps to be
// woken, and the kernel printf prints nothing.
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

extern "C" {
__attribute__((weak)) void time_pairs_read(struct timeval *mono, struct timeval *tod)
{
    if (mono)
        *mono = timeval{0, 0};
    if (tod)
        *tod = timeval{0, 0};
}
__attribute__((weak)) int ratecheck(struct timeval *, const struct timeval *) { return 1; }
__attribute__((weak)) int ltsleep(const void *, int, const char *, int, volatile void *)
{
    std::fprintf(stderr, "ltsleep: procs are not there yet\n");
    std::abort();
}
__attribute__((weak)) void wakeup(const void *) {}
__attribute__((weak)) int nw_printf(const char *, ...) { return -1; }
}

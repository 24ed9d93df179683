// Clocks in nanoseconds.
#include "kerncall.h"
#include "plat/fastclock.h"
#include "plat/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

}

extern "C" int ClockTime_r(clockid_t id, const uint64_t *new_ns, uint64_t *old_ns)
{
    if (!new_ns && !old_ns) {
        timespec res;
        return clock_getres(id, &res) < 0 ? -errno : 0;
    }
    if (old_ns) {
        timespec ts;
        if (clock_gettime(id, &ts) < 0)
            return -errno;
        *old_ns = static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
    }
    if (new_ns) {
        timespec ts{static_cast<time_t>(*new_ns / kNsPerSec), static_cast<long>(*new_ns % kNsPerSec)};
        if (clock_settime(id, &ts) < 0)
            return -errno;
    }
    return 0;
}

extern "C" int ClockTime(clockid_t id, const uint64_t *new_ns, uint64_t *old_ns)
{
    return plat::plain_result(ClockTime_r(id, new_ns, old_ns));
}

// ---- The fast monotonic clock ---------------------------------------------------------------------

namespace {

enum fast_state : int {
    fast_unknown,
    fast_measuring,
    fast_counter,
    fast_host
};

std::atomic<int> fast_mode{fast_unknown};
std::mutex fast_lock;
// The start of the measurement; then the counter's origin, its nanoseconds and its scale (ns a
// tick << 32), written before fast_mode becomes fast_counter and never again.
uint64_t fast_tsc_start, fast_ns_start;
uint64_t fast_tsc_origin, fast_ns_origin, fast_scale;

constexpr uint64_t kMeasureNs = 20000000;  // 20 ms
// The counter starts this far ahead of the reading it was paired with, so that no reader of
// the host clock just before sees the time go back.
constexpr uint64_t kOriginLeadNs = 1000;

uint64_t host_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

#if defined(__x86_64__)
uint64_t counter()
{
    _mm_lfence();  // not read ahead of what comes before it
    return __rdtsc();
}

bool counter_usable()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000007, &a, &b, &c, &d) || !(d & (1u << 8)))
        return false;  // no invariant counter
    FILE *f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (f == nullptr)
        return false;
    char name[32] = {};
    bool tsc = std::fgets(name, sizeof name, f) != nullptr && std::strncmp(name, "tsc", 3) == 0 &&
               (name[3] == '\n' || name[3] == '\0');
    std::fclose(f);
    return tsc;
}
#else
uint64_t counter()
{
    return 0;
}

bool counter_usable()
{
    return false;
}
#endif

// A counter reading and the host's time at the same moment: the tightest of a few tries.
void paired_reading(uint64_t *tsc, uint64_t *ns)
{
    uint64_t best = ~0ull;
    for (int i = 0; i < 5; i++) {
        uint64_t t1 = counter(), n = host_monotonic_ns(), t2 = counter();
        if (t2 - t1 < best) {
            best = t2 - t1;
            *tsc = t1 + (t2 - t1) / 2;
            *ns = n;
        }
    }
}

// One step of finding the scale, from a reader that just read the host clock at `now`.
void measure(uint64_t now)
{
    std::unique_lock<std::mutex> guard(fast_lock, std::try_to_lock);
    if (!guard.owns_lock())
        return;  // another reader is at it
    int mode = fast_mode.load(std::memory_order_relaxed);
    if (mode == fast_unknown) {
        if (!counter_usable()) {
            fast_mode.store(fast_host, std::memory_order_release);
            return;
        }
        paired_reading(&fast_tsc_start, &fast_ns_start);
        fast_mode.store(fast_measuring, std::memory_order_release);
        return;
    }
    if (mode != fast_measuring || now < fast_ns_start + kMeasureNs)
        return;  // (a reader's time may predate the start another reader took)
    uint64_t tsc = 0, ns = 0;
    paired_reading(&tsc, &ns);
    uint64_t ticks = tsc - fast_tsc_start;
    if (ticks == 0 || tsc < fast_tsc_start) {
        fast_mode.store(fast_host, std::memory_order_release);
        return;
    }
    fast_scale = static_cast<uint64_t>((static_cast<unsigned __int128>(ns - fast_ns_start) << 32) / ticks);
    // The line through both readings, from the first: a reader whose CPU's counter lags the
    // measuring one's by a few cycles does not take it for a counter that went back.
    fast_tsc_origin = fast_tsc_start;
    fast_ns_origin = fast_ns_start + kOriginLeadNs;
    fast_mode.store(fast_scale != 0 ? fast_counter : fast_host, std::memory_order_release);
}

}  // namespace

extern "C" uint64_t plat_fast_monotonic_ns(void)
{
    int mode = fast_mode.load(std::memory_order_acquire);
    if (mode == fast_counter) {
        uint64_t tsc = counter();
        if (tsc >= fast_tsc_origin)
            return fast_ns_origin +
                   static_cast<uint64_t>((static_cast<unsigned __int128>(tsc - fast_tsc_origin) * fast_scale) >> 32);
        // The counter went back (a reset across a suspension): the host's clock from now on.
        fast_mode.store(fast_host, std::memory_order_release);
        return host_monotonic_ns();
    }
    uint64_t ns = host_monotonic_ns();
    if (mode != fast_host)
        measure(ns);
    return ns;
}

extern "C" int plat_fast_monotonic_counter(void)
{
    return fast_mode.load(std::memory_order_acquire) == fast_counter;
}

// Reading time: the one source of uptime, the exported coarse pairs, the per-thread microtime
// caches, conversions between times and ticks, and rate limits.
#include "sys/kern/kern_time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "plat/kernel.h"
#include "sys/kern/clock.h"

// Turns one clock reading into the forms the stack uses. currtime_vyo reads the selected source,
// publishes the result in mono_time and TIME, and returns uptime or time of day; the microsecond
// readers, hzto and the rate limits go through it. The source is shared by all threads, while the
// microsecond caches belong to one thread each. Two units must not be mixed: pairs count 2^30 ns
// seconds and 1024 ns fractions, other timevals real seconds and microseconds.
struct timeval mono_time;
struct timeval TIME;
struct qtime_entry *qtp;

namespace {

constexpr uint64_t ns_per_sec = 1000000000ull;
constexpr uint64_t tick_mask = (1ull << TICK_SHIFT) - 1;

// ---- The time source ------------------------------------------------------------------------

enum source_kind { source_platform, source_manual, source_offset };

std::atomic<int> source{source_platform};
std::atomic<uint64_t> manual_ns{0};
std::atomic<int64_t> offset_ns{0};

uint64_t load64(const volatile uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// One read of the time record: false when it was caught in the middle of an update.
bool read_record(struct qtime_entry *q, uint64_t *up, uint64_t *adj)
{
    // With this flag nsec_stable serves as the check on nsec; without it both words are read twice
    // and must come out the same.
    if (__atomic_load_n(&q->flags, __ATOMIC_ACQUIRE) & QTIME_FLAG_CHECK_STABLE) {
        *up = load64(&q->nsec);
        *adj = load64(&q->nsec_tod_adjust);
        return *up == load64(&q->nsec_stable);
    }
    *up = load64(&q->nsec);
    *adj = load64(&q->nsec_tod_adjust);
    return *up == load64(&q->nsec) && *adj == load64(&q->nsec_tod_adjust);
}

// The time record of the system page, read until consistent; falls back on the kernel's clock
// when the record carries no time. Getting the record refreshes it here, so every retry asks
// for it again rather than waiting for another thread to finish its update.
void read_platform(uint64_t *uptime, uint64_t *adjust)
{
    for (int attempt = 0;; attempt++) {
        struct qtime_entry *q = plat_qtime();
        uint32_t inc = __atomic_load_n(&q->nsec_inc, __ATOMIC_ACQUIRE);
        uint64_t up, adj;
        // After 100 retries the last reading is taken as it stands, so the loop ends.
        if (!read_record(q, &up, &adj) && attempt < 100)
            continue;
        if (inc != 0 && up != ~0ull) {
            *uptime = up;
            *adjust = adj;
            return;
        }
        uint64_t kernel_ns = 0;
        int r = ClockTime_r(CLOCK_MONOTONIC, nullptr, &kernel_ns);
        // The record gained a time while the kernel was being asked, so it is tried again: only
        // the record supplies an adjustment. The fallback reports 0, which makes time of day equal
        // uptime.
        if (r == 0 && attempt < 3 && __atomic_load_n(&q->nsec_inc, __ATOMIC_ACQUIRE) != 0)
            continue;
        *uptime = r == 0 ? kernel_ns : 0;
        *adjust = 0;
        return;
    }
}

void read_source(uint64_t *uptime, uint64_t *adjust)
{
    // Needed even for a manual clock, which replaces only the uptime: time of day is then
    // manual_ns plus the platform's adjustment.
    read_platform(uptime, adjust);
    switch (source.load(std::memory_order_acquire)) {
    case source_manual:
        *uptime = manual_ns.load(std::memory_order_acquire);
        break;
    case source_offset:
        *uptime += (uint64_t)offset_ns.load(std::memory_order_acquire);
        break;
    default:
        break;
    }
}

// ---- The exported pairs ------------------------------------------------------------------------

// A sequence lock over mono_time and TIME: odd while a writer publishes. A writer that finds
// another one at work leaves the publishing to it. The words are stored with release and
// loaded with acquire ordering, so that a reader that sees any word of a newer publication
// also sees the sequence change.
uint32_t pairs_seq;

// Splits by shifts instead of division: 3000000000 ns becomes {2, 832535}, and the 512 ns left
// over are dropped.
void set_pair(struct timeval *tv, uint64_t ns)
{
    __atomic_store_n(&tv->tv_sec, (time_t)(ns >> COARSE_SHIFT), __ATOMIC_RELEASE);
    __atomic_store_n(&tv->tv_usec, (suseconds_t)((ns >> COARSE_FRAC_SHIFT) & COARSE_FRAC_MASK), __ATOMIC_RELEASE);
}

bool pair_is(const struct timeval *tv, uint64_t ns)
{
    return __atomic_load_n(&tv->tv_sec, __ATOMIC_RELAXED) == (time_t)(ns >> COARSE_SHIFT)
        && __atomic_load_n(&tv->tv_usec, __ATOMIC_RELAXED) == (suseconds_t)((ns >> COARSE_FRAC_SHIFT) & COARSE_FRAC_MASK);
}

void publish_pairs(uint64_t uptime, uint64_t tod)
{
    // Most reads fall in the unit of the last publication: nothing to write then.
    if (pair_is(&mono_time, uptime) && pair_is(&TIME, tod))
        return;
    uint32_t seq = __atomic_load_n(&pairs_seq, __ATOMIC_RELAXED);
    // An odd count or a lost exchange means another writer is active, and this reading goes
    // unpublished. The winner moves the count from, say, 4 to 5, and to 6 once both pairs are
    // stored.
    if ((seq & 1) || !__atomic_compare_exchange_n(&pairs_seq, &seq, seq + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    set_pair(&mono_time, uptime);
    set_pair(&TIME, tod);
    __atomic_store_n(&pairs_seq, seq + 2, __ATOMIC_RELEASE);
}

void copy_pair(struct timeval *dst, const struct timeval *src)
{
    dst->tv_sec = __atomic_load_n(&src->tv_sec, __ATOMIC_ACQUIRE);
    dst->tv_usec = __atomic_load_n(&src->tv_usec, __ATOMIC_ACQUIRE);
}

// ---- Microsecond caches, one per thread -------------------------------------------------------

struct micro_cache {
    bool     valid;
    uint64_t tick_ns;
    struct timeval tv;
};

thread_local micro_cache tod_cache;
thread_local micro_cache uptime_cache;

// Rounds down to a tick, so the divisions run once per tick and thread, and calls within one tick
// return the same value.
void cached_micro(micro_cache *cache, uint64_t ns, struct timeval *tv)
{
    uint64_t truncated = ns & ~tick_mask;
    if (!cache->valid || cache->tick_ns != truncated) {
        cache->valid = true;
        cache->tick_ns = truncated;
        cache->tv.tv_sec = (time_t)(truncated / ns_per_sec);
        cache->tv.tv_usec = (suseconds_t)((truncated % ns_per_sec) / 1000);
    }
    *tv = cache->tv;
}

// ---- Rate limits --------------------------------------------------------------------------------

uint64_t pair_to_ns(const struct timeval *tv)
{
    return ((uint64_t)tv->tv_sec << COARSE_SHIFT) + ((uint64_t)tv->tv_usec << COARSE_FRAC_SHIFT);
}

void ns_to_pair(uint64_t ns, struct timeval *tv)
{
    tv->tv_sec = (time_t)(ns >> COARSE_SHIFT);
    tv->tv_usec = (suseconds_t)((ns >> COARSE_FRAC_SHIFT) & COARSE_FRAC_MASK);
}

// Nanoseconds since `last` (a mono_time pair), negative when last lies ahead; sets now.
int64_t since(const struct timeval *last, struct timeval *now)
{
    uint64_t ns = currtime_vyo(0);
    ns_to_pair(ns, now);
    return (int64_t)(pair_to_ns(now) - pair_to_ns(last));
}

} // namespace

extern "C" void clock_source_manual(uint64_t ns)
{
    // The value goes in before the switch, so a reader that sees source_manual does not pick up
    // the time from before this call.
    manual_ns.store(ns, std::memory_order_release);
    source.store(source_manual, std::memory_order_release);
}

extern "C" void clock_source_step(uint64_t ns)
{
    manual_ns.fetch_add(ns, std::memory_order_acq_rel);
}

extern "C" void clock_source_offset(int64_t ns)
{
    offset_ns.store(ns, std::memory_order_release);
    source.store(source_offset, std::memory_order_release);
}

extern "C" void clock_source_platform(void)
{
    source.store(source_platform, std::memory_order_release);
}

extern "C" void init_time(void)
{
    qtp = plat_qtime();
}

extern "C" uint64_t currtime_vyo(int wall)
{
    uint64_t uptime, adjust;
    read_source(&uptime, &adjust);
    publish_pairs(uptime, uptime + adjust);
    return wall ? uptime + adjust : uptime;
}

extern "C" uint64_t uptime_ns(void)
{
    // Skips the time record where it can. The offset source and a failed kernel call go through
    // currtime_vyo, which also publishes the pairs.
    switch (source.load(std::memory_order_acquire)) {
    case source_manual:
        return manual_ns.load(std::memory_order_acquire);
    case source_offset:
        return currtime_vyo(0);
    default: {
        uint64_t ns = 0;
        if (ClockTime_r(CLOCK_MONOTONIC, nullptr, &ns) != 0)
            return currtime_vyo(0);
        return ns;
    }
    }
}

extern "C" void time_pairs_read(struct timeval *mono, struct timeval *tod)
{
    for (;;) {
        uint32_t seq = __atomic_load_n(&pairs_seq, __ATOMIC_ACQUIRE);
        if (seq & 1)
            continue;
        struct timeval m, t;
        copy_pair(&m, &mono_time);
        copy_pair(&t, &TIME);
        // The acquire loads in copy_pair keep this check after the copies, so a relaxed load is
        // enough. A changed count means a writer ran in between, and the copies are thrown away.
        if (__atomic_load_n(&pairs_seq, __ATOMIC_RELAXED) != seq)
            continue;
        if (mono != nullptr)
            *mono = m;
        if (tod != nullptr)
            *tod = t;
        return;
    }
}

extern "C" void microtime(struct timeval *tv)
{
    cached_micro(&tod_cache, currtime_vyo(1), tv);
}

extern "C" void getmicrotime(struct timeval *tv)
{
    microtime(tv);
}

extern "C" void getmicrouptime(struct timeval *tv)
{
    cached_micro(&uptime_cache, currtime_vyo(0), tv);
}

extern "C" void nanotime(struct timespec *ts)
{
    struct timeval tv;
    microtime(&tv);
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = tv.tv_usec * 1000;
}

extern "C" void getbinuptime(struct bintime *bt)
{
    struct timeval tv;
    microtime(&tv);
    bt->sec = tv.tv_sec;
    // The factor is 2^64 / 1000000 rounded down, so 999999 us still fits in 64 bits; 500000 us
    // gives just under 2^63.
    bt->frac = (uint64_t)tv.tv_usec * 18446744073709ull;
}

extern "C" int tvtohz(const struct timeval *tv)
{
    int64_t sec = tv->tv_sec;
    int64_t usec = tv->tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    if (sec < 0 || (sec == 0 && usec <= 0))
        return 0;
    int64_t ticks;
    if (sec > 2147) {
        if (sec > 0x7fffffff / hz)
            return INT_MAX;
        ticks = sec * hz + (usec + tick - 1) / tick + 1;
    } else {
        int64_t total = sec * 1000000 + usec;
        if (total <= 0)
            return 0;
        // Rounds up and adds one tick because the current tick is already partly over. With tick
        // at 10000, 15000 us gives 2 + 1 = 3.
        ticks = (total + tick - 1) / tick + 1;
    }
    // A time can pass the test on sec and still exceed an int: with hz 100 and tick 10000,
    // {21474836, 999999} makes 2147483701 ticks.
    return ticks > INT_MAX || ticks < 0 ? INT_MAX : (int)ticks;
}

extern "C" int hzto(const struct timeval *tv)
{
    // Cut to the pair's 1024 ns, so that a time equal to the current pair counts as passed.
    uint64_t now = currtime_vyo(1) & ~((1ull << COARSE_FRAC_SHIFT) - 1);
    int64_t diff = (int64_t)(pair_to_ns(tv) - now);
    if (diff <= 0)
        return 0;
    struct timeval rel;
    rel.tv_sec = (time_t)((uint64_t)diff / ns_per_sec);
    // Rounds up so as not to shorten the wait. A remainder of 999999488 ns gives 1000000 us, which
    // tvtohz takes without a carry into the seconds.
    rel.tv_usec = (suseconds_t)(((uint64_t)diff % ns_per_sec + 999) / 1000);
    return tvtohz(&rel);
}

extern "C" uint32_t tireal_ti_small(uint32_t n)
{
    // 0x7fffff is the largest n whose product with 512 fits in 32 bits, which the inverse needs;
    // both functions share the limit. Here 60 becomes 28876 / 512 = 56, and ti_tireal_small brings
    // 56 back to 60.
    if (n > 0x7fffff)
        return n;
    return (n * 477u + 256u) / 512u;
}

extern "C" uint32_t ti_tireal_small(uint32_t n)
{
    if (n > 0x7fffff)
        return n;
    return n * 512u / 477u;
}

extern "C" int ratecheck(struct timeval *last, const struct timeval *interval)
{
    struct timeval now;
    int64_t elapsed = since(last, &now);
    // A zero last lets the first event through. A refusal leaves last alone, so the interval runs
    // from the last allowed event; a last that lies ahead gives a negative elapsed time and is
    // refused for any interval of zero or more.
    if (timerisset(last)) {
        int64_t want = (int64_t)interval->tv_sec * (int64_t)ns_per_sec + (int64_t)interval->tv_usec * 1000;
        if (elapsed < want)
            return 0;
    }
    *last = now;
    return 1;
}

extern "C" int ppsratecheck(struct timeval *last, int *curpps, int maxpps)
{
    struct timeval now;
    int64_t elapsed = since(last, &now);
    // A new window starts on first use, after a full second, or when last lies ahead, so a clock
    // set back cannot hold events off.
    if (!timerisset(last) || elapsed >= (int64_t)ns_per_sec || elapsed < 0) {
        *last = now;
        *curpps = 0;
    }
    int allowed = maxpps < 0 || *curpps < maxpps;
    // Refused events count too, and the count stops at INT_MAX instead of wrapping. With maxpps 2,
    // the third call in a window gets 0.
    if (*curpps < INT_MAX)
        (*curpps)++;
    return allowed;
}

extern "C" int itimerfix(struct timeval *tv)
{
    if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return EINVAL;
    if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick)
        tv->tv_usec = tick;
    return 0;
}

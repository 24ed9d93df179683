// The system page, read from the host: CPUs this process may use, the cache chain of CPU 0 from
// sysfs, and the time record from the host's clocks.
#include "plat/syspage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint32_t kDefaultLine = 64;   // when the host describes no data cache

syspage_entry page;
qtime_entry qtime;
pthread_once_t page_once = PTHREAD_ONCE_INIT;
uint32_t refresh_lock;  // one refresh of the time record at a time

const char kCacheDir[] = "/sys/devices/system/cpu/cpu0/cache";

bool read_word(const char *dir, const char *name, char *buf, size_t len)
{
    char path[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    bool ok = fgets(buf, static_cast<int>(len), f) != nullptr;
    fclose(f);
    if (ok)
        buf[strcspn(buf, "\n")] = '\0';
    return ok;
}

uint32_t read_number(const char *dir, const char *name)
{
    char buf[64];
    if (!read_word(dir, name, buf, sizeof buf))
        return 0;
    char *end = nullptr;
    unsigned long v = strtoul(buf, &end, 10);
    if (end && (*end == 'K' || *end == 'k'))
        v *= 1024;
    else if (end && (*end == 'M' || *end == 'm'))
        v *= 1024 * 1024;
    return static_cast<uint32_t>(v);
}

uint32_t count_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<uint32_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// Reads every cache of CPU 0, then links the data-carrying ones (data and unified) from the
// lowest level up: the data-cache chain.
void read_caches()
{
    page.num_cacheattr = 0;
    page.cpu_data_cache = SYSPAGE_CACHE_END;
    for (int idx = 0; idx < SYSPAGE_CACHE_MAX; idx++) {
        char dir[128];
        snprintf(dir, sizeof dir, "%s/index%d", kCacheDir, idx);
        char type[32];
        if (!read_word(dir, "type", type, sizeof type))
            break;
        cacheattr_entry &e = page.cacheattr[page.num_cacheattr];
        e = cacheattr_entry{SYSPAGE_CACHE_END, 0, 0, 0, 0};
        if (strcmp(type, "Data") == 0)
            e.flags = CACHE_FLAG_DATA;
        else if (strcmp(type, "Instruction") == 0)
            e.flags = CACHE_FLAG_INSTR;
        else
            e.flags = CACHE_FLAG_DATA | CACHE_FLAG_INSTR;
        e.level = read_number(dir, "level");
        e.line_size = read_number(dir, "coherency_line_size");
        uint32_t size = read_number(dir, "size");
        e.num_lines = e.line_size ? size / e.line_size : 0;
        page.num_cacheattr++;
    }
    uint32_t *link = &page.cpu_data_cache;
    for (uint32_t level = 1; level <= 8; level++)
        for (uint32_t i = 0; i < page.num_cacheattr; i++) {
            cacheattr_entry &e = page.cacheattr[i];
            if (e.level == level && (e.flags & CACHE_FLAG_DATA)) {
                *link = i;
                link = &e.next;
            }
        }
    if (page.cpu_data_cache == SYSPAGE_CACHE_END) {
        // No description: one first-level data cache with the C library's line size.
        long line = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
        cacheattr_entry &e = page.cacheattr[0];
        e = cacheattr_entry{SYSPAGE_CACHE_END, line > 0 ? static_cast<uint32_t>(line) : kDefaultLine, 0,
                            CACHE_FLAG_DATA, 1};
        page.num_cacheattr = 1;
        page.cpu_data_cache = 0;
    }
}

uint64_t now_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

void fill_page()
{
    page.num_cpu = count_cpus();
    read_caches();
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    uint64_t inc = static_cast<uint64_t>(res.tv_sec) * kNsPerSec + static_cast<uint64_t>(res.tv_nsec);
    qtime.nsec_inc = inc ? static_cast<uint32_t>(inc) : 1;
    qtime.flags = QTIME_FLAG_CHECK_STABLE;
    page.qtime = &qtime;
    page.srvconn_max = PLAT_SRVCONN_MAX;
}

// Writes nsec_stable first and nsec last, so that a reader that finds them equal has read the
// adjustment of that same refresh (see plat/syspage.h).
void refresh_time()
{
    while (__atomic_exchange_n(&refresh_lock, 1u, __ATOMIC_ACQUIRE))
        __builtin_ia32_pause();
    uint64_t mono = now_ns(CLOCK_MONOTONIC);
    uint64_t adjust = now_ns(CLOCK_REALTIME) - mono;
    auto *stable = const_cast<uint64_t *>(&qtime.nsec_stable);
    auto *adj = const_cast<uint64_t *>(&qtime.nsec_tod_adjust);
    auto *nsec = const_cast<uint64_t *>(&qtime.nsec);
    __atomic_store_n(stable, mono, __ATOMIC_RELEASE);
    __atomic_store_n(adj, adjust, __ATOMIC_RELEASE);
    __atomic_store_n(nsec, mono, __ATOMIC_RELEASE);
    __atomic_store_n(&refresh_lock, 0u, __ATOMIC_RELEASE);
}

} // namespace

extern "C" const struct syspage_entry *plat_syspage(void)
{
    pthread_once(&page_once, fill_page);
    refresh_time();
    return &page;
}

extern "C" struct qtime_entry *plat_qtime(void)
{
    pthread_once(&page_once, fill_page);
    refresh_time();
    return &qtime;
}

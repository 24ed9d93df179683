// The system page against the host: CPUs of the affinity mask, the data-cache chain of CPU 0,
// the time record; configuration strings.
#include "plat/procmgr.h"
#include "plat/syspage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives the first line without its newline, or an empty string if the file cannot be read; the
// cache loop below uses that as its end mark.
std::string sysfs(const std::string &path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

uint64_t host_ns(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Acquire keeps later reads from moving ahead of this one, so the fields of a record that others
// refresh are read in the order written.
uint64_t load(const volatile uint64_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

TEST(Syspage, CpuCountIsTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The page is filled on first use: a child restricted to one CPU before it looks sees one.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        int cpu = 0;
        // CPU 0 may lie outside the mask, so the first allowed one is taken: a mask of CPUs 2 and
        // 3 gives 2.
        while (!CPU_ISSET(cpu, &set))
            cpu++;
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            _exit(2);
        // Status 1 means a wrong count, while 2 means that the affinity could not be set.
        _exit(plat_syspage()->num_cpu == 1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    // The parent looks at the page only after the fork; a page filled earlier would be inherited
    // by the child, with the full count in it.
    EXPECT_EQ(plat_syspage()->num_cpu, static_cast<uint32_t>(CPU_COUNT(&set)));
}

TEST(Syspage, DataCacheChainFollowsSysfsFromTheFirstLevelUp)
{
    const syspage_entry *sp = plat_syspage();
    // The chain is a list by index: cpu_data_cache names the first element of cacheattr, next the
    // following one, and SYSPAGE_CACHE_END ends it.
    ASSERT_NE(sp->cpu_data_cache, static_cast<uint32_t>(SYSPAGE_CACHE_END));
    // What the host says: every data or unified cache of CPU 0, by level.
    std::map<uint32_t, uint32_t> expected;  // level -> line size
    // The index directories are numbered from 0 without gaps, so the first one without a type ends
    // the list. Instruction caches are skipped because they share a level with a data cache: Data
    // 1, Instruction 1 and Unified 2 leave levels 1 and 2.
    for (int i = 0;; i++) {
        std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i);
        std::string type = sysfs(dir + "/type");
        if (type.empty())
            break;
        if (type != "Instruction")
            expected[static_cast<uint32_t>(std::stoul(sysfs(dir + "/level")))] =
                static_cast<uint32_t>(std::stoul(sysfs(dir + "/coherency_line_size")));
    }
    ASSERT_FALSE(expected.empty()) << "this host describes its caches in sysfs";
    uint32_t prev_level = 0;
    size_t walked = 0;
    for (uint32_t i = sp->cpu_data_cache; i != SYSPAGE_CACHE_END; i = sp->cacheattr[i].next) {
        ASSERT_LT(i, sp->num_cacheattr);
        const cacheattr_entry &e = sp->cacheattr[i];
        EXPECT_TRUE(e.flags & CACHE_FLAG_DATA);
        // Levels must rise strictly, starting above 0. No level can then occur twice, so an equal
        // count at the end means that every expected level was met.
        EXPECT_GT(e.level, prev_level);
        prev_level = e.level;
        ASSERT_TRUE(expected.count(e.level)) << "level " << e.level;
        EXPECT_EQ(e.line_size, expected[e.level]);
        EXPECT_GT(e.num_lines, 0u);
        walked++;
        // The level check above only records a failure and goes on, so this bound is what ends the
        // walk if the links form a circle.
        ASSERT_LE(walked, static_cast<size_t>(SYSPAGE_CACHE_MAX)) << "the chain loops";
    }
    EXPECT_EQ(walked, expected.size());
    EXPECT_EQ(sp->srvconn_max, static_cast<uint32_t>(PLAT_SRVCONN_MAX));
}

TEST(Syspage, TimeRecordIsUptimeAndTimeOfDayAdjustment)
{
    // The host clocks are read on both sides of plat_qtime, so the values of the record must fall
    // between the two readings.
    uint64_t mono_before = host_ns(CLOCK_MONOTONIC), real_before = host_ns(CLOCK_REALTIME);
    qtime_entry *q = plat_qtime();
    uint64_t nsec = load(q->nsec), adjust = load(q->nsec_tod_adjust), stable = load(q->nsec_stable);
    uint64_t mono_after = host_ns(CLOCK_MONOTONIC), real_after = host_ns(CLOCK_REALTIME);
    EXPECT_EQ(nsec, stable);
    EXPECT_TRUE(q->flags & QTIME_FLAG_CHECK_STABLE);
    EXPECT_GT(q->nsec_inc, 0u);
    EXPECT_LE(mono_before, nsec);
    EXPECT_LE(nsec, mono_after);
    // Uptime and time of day cannot be read at the same instant, so their sum may be off by as
    // much as the bracket is wide: with 2000 ns between the monotonic readings, 2000 ns of slack
    // are allowed on either side.
    EXPECT_LE(real_before, nsec + adjust + (mono_after - mono_before));
    EXPECT_LE(nsec + adjust, real_after + (mono_after - mono_before));
    EXPECT_EQ(plat_syspage()->qtime, q) << "one record for the process";
    // plat_qtime returns the same record again; nsec is a local copy of the earlier value, which
    // is why the two can be compared.
    EXPECT_GT(load(plat_qtime()->nsec), nsec) << "each read refreshes it";
}

TEST(Syspage, ConcurrentReadersNeverSeeATornRecord)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    std::atomic<long> torn{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                qtime_entry *q = plat_qtime();
                for (;;) {
                    // nsec and nsec_stable are read on either side of the adjustment, and only a
                    // set whose two ends agree is judged.
                    uint64_t n = load(q->nsec), a = load(q->nsec_tod_adjust), s = load(q->nsec_stable);
                    if (n != s)
                        continue;  // a refresh was under way: read again
                    uint64_t real = host_ns(CLOCK_REALTIME);
                    // Only a time ahead of the host counts as torn, with a second of tolerance. A
                    // time behind proves nothing, since the thread may have been suspended between
                    // its loads and this clock reading.
                    if (n + a > real + 1000000000ull)
                        torn++;
                    break;
                }
            }
        });
    // The main thread refreshes the same record as well, so five threads compete over it.
    for (int i = 0; i < 20000; i++)
        plat_qtime();
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}

// In a UTS namespace of its own, so that the host name is known and may be long or empty.
void confstr_checks()
{
    // An ordinary name, the shortest one, and 64 characters, the longest that Linux accepts.
    const std::string names[] = {"korvan-confstr-host", "h", std::string(64, 'n')};
    for (const std::string &host : names) {
        SCOPED_TRACE(host);
        ASSERT_EQ(sethostname(host.c_str(), host.size()), 0);
        size_t n = host.size();
        char buf[300];
        EXPECT_EQ(plat_confstr(PLAT_CS_HOSTNAME, buf, sizeof buf), n + 1);
        EXPECT_EQ(buf, host);

        memset(buf, 'z', sizeof buf);
        // Two bytes hold one character and the NUL: "korvan-confstr-host" gives "k" and still
        // returns 20. For "h" the same size is an exact fit, and 2 is returned.
        EXPECT_EQ(plat_confstr(PLAT_CS_HOSTNAME, buf, 2), n + 1) << "the full length even when cut";
        EXPECT_EQ(std::string(buf, 2), host.substr(0, 1) + '\0');
        EXPECT_EQ(buf[2], 'z') << "nothing written past the buffer";
        // Size 0 asks for the length only, and the buffer may then be null.
        EXPECT_EQ(plat_confstr(PLAT_CS_HOSTNAME, buf, 0), n + 1);
        EXPECT_EQ(plat_confstr(PLAT_CS_HOSTNAME, nullptr, 0), n + 1);
    }
    ASSERT_EQ(sethostname("", 0), 0);
    char buf[8] = "zzzzzzz";
    // The count includes the NUL, so an empty name gives 1 and 0 is left to mean an error, as for
    // the unknown name below.
    EXPECT_EQ(plat_confstr(PLAT_CS_HOSTNAME, buf, sizeof buf), 1u) << "never less than 1";
    EXPECT_STREQ(buf, "");
    errno = 0;
    EXPECT_EQ(plat_confstr(12345, buf, sizeof buf), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Confstr, HostNameWithTheLengthPlusOne)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new UTS namespace needs privileges. Without it, sethostname would rename the host
        // itself.
        if (unshare(CLONE_NEWUTS) != 0) {
            perror("unshare(CLONE_NEWUTS)");
            _exit(2);
        }
        confstr_checks();
        // Failed expectations are recorded in the child's copy of the test state, so the exit
        // status has to carry them to the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

} // namespace

// Clocks in nanoseconds.
#include "kerncall.h"
#include "plat/kernel.h"

#include <cerrno>
#include <ctime>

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

// Small wrappers over Linux calls the message-passing layer uses: futexes, the monotonic
// clock, and the spin budgets of both sides.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat::ipc {

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline timespec ns_to_timespec(int64_t ns)
{
    if (ns < 0)
        ns = 0;
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// Waits while *word == expected; shared for words in memory another process maps. A deadline
// (monotonic ns, < 0 for none) bounds it. Returns 0, or -EINTR, -ETIMEDOUT, -EAGAIN.
inline int futex_wait(std::atomic<uint32_t> *word, uint32_t expected, bool shared, int64_t deadline)
{
    int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    timespec abs;
    timespec *tp = nullptr;
    if (deadline >= 0) {
        abs = ns_to_timespec(deadline);
        tp = &abs;
    }
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, expected, tp, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    if (r == 0)
        return 0;
    return errno == ETIMEDOUT ? -ETIMEDOUT : errno == EINTR ? -EINTR : -EAGAIN;
}

inline void futex_wake(std::atomic<uint32_t> *word, int n, bool shared)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word),
            FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), n, nullptr, nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

// How long a server's receiving thread polls the connections it has just heard from, and
// how long a client polls its slot, before sleeping (nanoseconds; 0 on a single CPU).
// KORVAN_IPC_SPIN_NS and KORVAN_IPC_CLIENT_SPIN_NS override them.
int64_t server_spin_ns();
int64_t client_spin_ns();

// How long a connection whose client process went, while its transport stayed open, waits
// for a holder to be seen when not every process's descriptors could be looked at (or a copy
// travels through this process) before it ends (KORVAN_IPC_ORPHAN_MS overrides the 10 s).
int64_t orphan_grace_ns();

// A bound on polling that reads the clock (some tens of ns each time here) only once the first
// polls found nothing, and then every 16th: a quick answer costs no clock read at all.
class SpinTimer {
public:
    explicit SpinTimer(int64_t budget, int64_t deadline = -1) : budget_(budget), deadline_(deadline) {}
    // True while polling may go on.
    bool more()
    {
        if (budget_ <= 0)
            return false;
        if (++it_ < kFree || (it_ & 15) != 0)
            return true;
        int64_t t = now_ns();
        if (start_ < 0) {
            start_ = t;
            end_ = t + budget_;
            if (deadline_ >= 0 && deadline_ < end_)
                end_ = deadline_;
        }
        return t < end_;
    }
    // About how long it polled (0 when the answer came before the clock was first read).
    int64_t elapsed() const { return start_ < 0 ? 0 : now_ns() - start_ + kFreeNs; }

private:
    static constexpr unsigned kFree = 32;     // polls before the clock is read
    static constexpr int64_t kFreeNs = 1000;  // what those take, about
    int64_t budget_, deadline_;
    int64_t start_ = -1, end_ = 0;
    unsigned it_ = 0;
};

// The budget adapts to what the other side took last time: when the awaited event came after
// `last` ns (and that was within kSpinMax), the next wait polls for twice that, so that
// exchanges whose other half takes a while (a large copy) do not fall back to sleeping and
// waking every time; a long wait (a request blocked on the network) goes back to the base.
constexpr int64_t kSpinMax = 200000;

// 1 + the processor this thread runs on (0 when unknown), the form the slots carry. Polling
// for a peer that runs on the same processor only keeps it from running: a busy machine puts
// a woken peer beside its waker often enough.
uint16_t cpu_tag();

inline int64_t spin_budget(int64_t base, int64_t last)
{
    if (base <= 0)
        return 0;
    if (last <= 0 || last > kSpinMax)
        return base;
    int64_t b = 2 * last;
    return b < base ? base : b > kSpinMax ? kSpinMax : b;
}

}  // namespace plat::ipc

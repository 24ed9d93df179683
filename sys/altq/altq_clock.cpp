// The machine clock and the token-bucket regulator of the send queues.
#include "sys/altq/altq_clock.h"

#include <cerrno>

#include "plat/fastclock.h"
#include "sys/altq/altq.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

extern "C" {
uint32_t machclk_freq;
uint32_t machclk_per_tick;
int machclk_usepcc;
}

namespace {

// The machine clock (nanoseconds of the host's monotonic clock) is a counter of known rate.
constexpr uint32_t kNanoFreq = 1000000000u;

altq_clock_fn test_clock = nullptr;

struct callout tbr_callout;
// 1 while the callout is pending or its handler runs; arm_timer then leaves it alone, so it is
// never scheduled twice.
int tbr_timer;
bool tbr_callout_ready;

void tbr_timeout(void *);

void arm_timer()
{
    if (!tbr_callout_ready) {
        callout_init(&tbr_callout);
        tbr_callout_ready = true;
    }
    if (tbr_timer == 0) {
        callout_reset(&tbr_callout, 1, tbr_timeout, nullptr);
        tbr_timer = 1;
    }
}

// Every tick while a regulator exists: drivers that stopped because the bucket ran dry are
// started again.
void tbr_timeout(void *)
{
    int active = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        struct ifq *q = &ifp->if_snd;
        if (!tbr_is_on(q))
            continue;
        active++;
        struct work_thread *wtp = nw_thread_istracked_fast();
        if_snd_enter(ifp, wtp);
        // if_start is entered with the send-queue lock held and gives it up itself, so only the
        // other branch may release it here.
        if (q->ifq_len != 0 && ifp->if_start != nullptr && !(ifp->if_flags2 & IFF2_NOSTART))
            ifp->if_start(ifp);  // leaves the lock and the deferral
        else
            if_snd_leave(ifp, wtp);
    }
    // With no regulator left the timer lapses and clears its flag, and the next arm_timer starts
    // it again.
    if (active > 0)
        callout_reset(&tbr_callout, 1, tbr_timeout, nullptr);
    else
        tbr_timer = 0;
}

// The exchange happens under the send-queue lock, which tbr_dequeue also runs under, so once this
// returns no dequeue still uses *old and the caller may free it.
void swap_regulator(struct ifq *q, struct tb_regulator *next, struct tb_regulator **old)
{
    altq_queue_lock(q);
    *old = q->altq_tbr;
    __atomic_store_n(&q->altq_tbr, next, __ATOMIC_RELEASE);
    altq_queue_unlock(q);
}

}  // namespace

extern "C" {

void altq_clock_set(altq_clock_fn fn)
{
    test_clock = fn;
}

uint64_t read_machclk(void)
{
    // The platform's cheap monotonic clock: disciplines read it for every packet.
    return test_clock != nullptr ? test_clock() : plat_fast_monotonic_ns();
}

void init_machclk(void)
{
    machclk_usepcc = 1;
    if (machclk_freq == 0) {
        machclk_freq = kNanoFreq;
        machclk_per_tick = machclk_freq / static_cast<uint32_t>(hz);
        log(LOG_INFO, "altq: CPU clock: %uHz\n", machclk_freq);
    }
}

// 1234567890 ns becomes 1 s and 234567 us; what is left below a microsecond is cut off.
void altq_microtime(struct timeval *tv)
{
    uint64_t ns = read_machclk();
    tv->tv_sec = static_cast<time_t>(ns / 1000000000u);
    tv->tv_usec = static_cast<suseconds_t>((ns % 1000000000u) / 1000u);
}

int tbr_set(struct ifq *q, const struct tb_profile *profile)
{
    if (machclk_freq == 0)
        init_machclk();
    if (machclk_freq == 0) {
        log(LOG_ERR, "tbr_set: no CPU clock available!\n");
        return ENXIO;
    }
    struct tb_regulator *old = nullptr;
    if (profile->rate == 0) {
        if (q->altq_tbr == nullptr)
            return ENOENT;
        swap_regulator(q, nullptr, &old);
        free_bsd(old, M_DEVBUF);
        return 0;
    }
    // The new regulator is allocated and filled before the queue is touched, so ENOMEM leaves the
    // installed one working.
    auto *t = static_cast<struct tb_regulator *>(malloc_bsd(sizeof(struct tb_regulator), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (t == nullptr)
        return ENOMEM;
    // For 8000000 bits a second this is 1000000 bytes a second, and (1000000 << 32) / 10^9 gives a
    // tbr_rate of 4294967, about a thousandth of a byte per nanosecond. Without the 32 fraction
    // bits such a rate would round to zero.
    uint32_t bytes_per_sec = profile->rate / 8u;
    t->tbr_rate = static_cast<int64_t>(static_cast<uint64_t>(bytes_per_sec) << 32) / static_cast<int64_t>(machclk_freq);
    t->tbr_depth = static_cast<int64_t>(static_cast<uint64_t>(profile->depth) << 32);
    // At that rate a depth of 1500 bytes fills in 1500000 ticks, or 1.5 ms.
    t->tbr_filluptime = t->tbr_rate > 0 ? t->tbr_depth / t->tbr_rate : -1;
    // A new bucket starts full, so a burst of about the depth may leave at once.
    t->tbr_token = t->tbr_depth;
    t->tbr_last = read_machclk();
    t->tbr_lastop = ALTDQ_REMOVE;
    altq_watch_interfaces();
    swap_regulator(q, t, &old);
    // A replaced regulator means the timer is already running.
    if (old != nullptr)
        free_bsd(old, M_DEVBUF);
    else
        arm_timer();
    return 0;
}

int tbr_get(struct ifq *q, struct tb_profile *profile)
{
    const struct tb_regulator *t = q->altq_tbr;
    if (t == nullptr) {
        profile->rate = profile->depth = 0;
        return 0;
    }
    // This reverses the scaling of tbr_set; both divisions round down, so a rate of 8000000 reads
    // back as 7999999.
    unsigned __int128 bits = static_cast<unsigned __int128>(static_cast<uint64_t>(t->tbr_rate)) * 8u * machclk_freq;
    profile->rate = static_cast<uint32_t>(bits >> 32);
    profile->depth = static_cast<uint32_t>(static_cast<uint64_t>(t->tbr_depth) >> 32);
    return 0;
}

struct mbuf *tbr_dequeue(struct ifq *q, int op)
{
    struct tb_regulator *t = q->altq_tbr;
    if (t == nullptr)
        return ifq_disc_dequeue(q, op);
    // A packet returned by a poll is owed to the remove that follows it, tokens or not.
    bool owed = op == ALTDQ_REMOVE && t->tbr_lastop == ALTDQ_POLL;
    // Tokens are topped up only once they run out, so the clock is not read while credit remains.
    if (!owed && t->tbr_token <= 0) {
        uint64_t now = read_machclk();
        int64_t interval = static_cast<int64_t>(now - t->tbr_last);
        // A wait of at least the fill time sets the bucket full without multiplying; below it,
        // interval * tbr_rate stays within the depth and cannot overflow.
        if (interval >= t->tbr_filluptime) {
            t->tbr_token = t->tbr_depth;
        } else {
            t->tbr_token += interval * t->tbr_rate;
            if (t->tbr_token > t->tbr_depth)
                t->tbr_token = t->tbr_depth;
        }
        t->tbr_last = now;
        if (t->tbr_token <= 0)
            return nullptr;
    }
    struct mbuf *m = ifq_disc_dequeue(q, op);
    // Only a remove pays. With 100 bytes left a 1500-byte packet still goes and leaves -1400, so
    // the queue stays shut until more than 1400 bytes' worth of time has passed.
    if (op == ALTDQ_REMOVE && m != nullptr)
        t->tbr_token -= static_cast<int64_t>(static_cast<uint64_t>(m->m_pkthdr.len) << 32);
    t->tbr_lastop = op;
    return m;
}

int tbr_timer_armed(void)
{
    return tbr_timer;
}

// A departing interface's regulator goes with it (every other thread is quiesced).
void altq_tbr_ifgone(struct ifnet *ifp)
{
    // The timer is not stopped here; its next run no longer finds this regulator.
    struct tb_regulator *t = ifp->if_snd.altq_tbr;
    ifp->if_snd.altq_tbr = nullptr;
    free_bsd(t, M_DEVBUF);
}

}  // extern "C"

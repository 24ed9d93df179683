// The platform's descriptor-readiness interrupt sources: a ready descriptor calls its handler
// once and stays masked until unmasked, the handler's event is delivered, what is watched can
// change, a detach waits for a running handler, and bad arguments are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "plat/irq.h"
#include "plat/kernel.h"

namespace {

constexpr int kCode = 9;

// A channel of this process to receive the handlers' pulses on.
struct pulse_sink {
    int chid = ChannelCreate(0);
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    ~pulse_sink()
    {
        ConnectDetach(coid);
        ChannelDestroy(chid);
    }
    // The next pulse's value (waits at most 30 s).
    int next()
    {
        struct _pulse p{};
        uint64_t ns = 30ull * 1000000000ull;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        if (MsgReceivePulse(chid, &p, sizeof p, nullptr) != 0)
            return -1;
        return p.code == kCode ? p.value.sival_int : -2;
    }
};

// A source whose handler counts its calls, notes the thread of the last, and hands back a
// pulse naming the source.
struct counted {
    struct plat_event ev{};
    std::atomic<int> calls{0};
    std::atomic<pid_t> thread{0};
    int id = 0;
    bool give_event = true;
    static const struct plat_event *handler(void *area, int id)
    {
        auto *c = static_cast<counted *>(area);
        c->calls++;
        c->thread = gettid();
        c->ev.value.sival_int = id;
        return c->give_event ? &c->ev : nullptr;
    }
};

void drain(int efd)
{
    uint64_t v;
    while (read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

void bump(int efd)
{
    uint64_t one = 1;
    ASSERT_EQ(write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

TEST(PlatIrq, ReadyDescriptorRunsTheHandlerOnceUntilUnmasked)
{
    pulse_sink sink;
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    counted c;
    PEV_PULSE_INIT(&c.ev, sink.coid, 10, kCode, 0);
    c.id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, 0);
    ASSERT_GT(c.id, 0);
    bump(efd);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 1);
    // Still readable but masked: nothing more until the unmask, which finds it ready at once.
    bump(efd);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 2);
    // Drained, then unmasked: the next write is the next call.
    drain(efd);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(plat_irq_unmask(c.id), 0) << "unmasking an armed source changes nothing";
    bump(efd);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 3);
    EXPECT_EQ(plat_irq_detach(c.id), 0);
    close(efd);
}

TEST(PlatIrq, MaskedAttachAndExplicitMask)
{
    pulse_sink sink;
    int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);   // ready from the start
    counted c;
    PEV_PULSE_INIT(&c.ev, sink.coid, 10, kCode, 0);
    c.id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, PLAT_IRQ_MASKED);
    ASSERT_GT(c.id, 0);
    // A second, armed source delivers first: the masked one has not been called meanwhile.
    int efd2 = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    counted c2;
    PEV_PULSE_INIT(&c2.ev, sink.coid, 10, kCode, 0);
    c2.id = plat_irq_attach_fd(efd2, PLAT_IRQ_READ, counted::handler, &c2, 0);
    EXPECT_EQ(sink.next(), c2.id);
    EXPECT_EQ(c.calls.load(), 0);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(sink.next(), c.id);
    // Armed while not ready, then masked: it becomes ready and stays quiet, as a pulse of the
    // other source (still ready) shows; an unmask then finds it ready.
    drain(efd);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(plat_irq_mask(c.id), 0);
    EXPECT_EQ(plat_irq_mask(c.id), 0) << "masking a masked source changes nothing";
    bump(efd);
    EXPECT_EQ(plat_irq_unmask(c2.id), 0);
    EXPECT_EQ(sink.next(), c2.id);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(sink.next(), c.id);
    plat_irq_detach(c.id);
    plat_irq_detach(c2.id);
    close(efd);
    close(efd2);
}

TEST(PlatIrq, WritableHangUpAndNoEvent)
{
    pulse_sink sink;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    counted w;
    PEV_PULSE_INIT(&w.ev, sink.coid, 10, kCode, 0);
    // The write end is writable at once when asked for writability.
    w.id = plat_irq_attach_fd(p[1], PLAT_IRQ_READ, counted::handler, &w, PLAT_IRQ_MASKED);
    ASSERT_GT(w.id, 0);
    EXPECT_EQ(plat_irq_set_events(w.id, PLAT_IRQ_WRITE), 0);
    EXPECT_EQ(plat_irq_unmask(w.id), 0);
    EXPECT_EQ(sink.next(), w.id);
    plat_irq_detach(w.id);

    // The read end: a hang-up of the writer counts as readable. A handler that gives no event
    // delivers nothing; a second source's pulse shows none came before it.
    counted r;
    r.give_event = false;
    r.id = plat_irq_attach_fd(p[0], PLAT_IRQ_READ, counted::handler, &r, 0);
    close(p[1]);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 3000000 && r.calls.load() == 0; i++)
            std::this_thread::yield();
        return r.calls.load() == 1;
    }());
    int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    counted c;
    PEV_PULSE_INIT(&c.ev, sink.coid, 10, kCode, 0);
    c.id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, 0);
    EXPECT_EQ(sink.next(), c.id);
    plat_irq_detach(r.id);
    plat_irq_detach(c.id);
    close(p[0]);
    close(efd);
}

// Once a detach returns, its handler has finished and is never called again.
TEST(PlatIrq, DetachWaitsForARunningHandler)
{
    static std::mutex m;
    static std::condition_variable cv;
    static bool in_handler = false, release = false;
    static std::atomic<int> finished{0}, calls{0};
    int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    int id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, [](void *, int) -> const struct plat_event * {
        calls++;
        std::unique_lock<std::mutex> l(m);
        in_handler = true;
        cv.notify_all();
        cv.wait(l, [] { return release; });
        finished++;
        return nullptr;
    }, nullptr, 0);
    ASSERT_GT(id, 0);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [] { return in_handler; }));
    }
    std::atomic<int> seen_finished{-1};
    std::thread detacher([&] {
        plat_irq_detach(id);
        seen_finished = finished.load();
    });
    for (int i = 0; i < 10000; i++)
        std::this_thread::yield();
    EXPECT_EQ(seen_finished.load(), -1) << "the detach returned while the handler ran";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    detacher.join();
    EXPECT_EQ(seen_finished.load(), 1);
    EXPECT_EQ(plat_irq_unmask(id), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(calls.load(), 1);
    close(efd);
}

TEST(PlatIrq, DetachOwnedTakesOnlyWhatIsAccepted)
{
    pulse_sink sink;
    int e1 = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), e2 = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    counted a, b;
    PEV_PULSE_INIT(&a.ev, sink.coid, 10, kCode, 0);
    PEV_PULSE_INIT(&b.ev, sink.coid, 10, kCode, 0);
    a.id = plat_irq_attach_fd(e1, PLAT_IRQ_READ, counted::handler, &a, 0);
    b.id = plat_irq_attach_fd(e2, PLAT_IRQ_READ, counted::handler, &b, 0);
    static void *victim;
    victim = &a;
    EXPECT_EQ(plat_irq_detach_owned([](const void *addr, void *) -> int { return addr == victim; }, nullptr), 1);
    EXPECT_EQ(plat_irq_detach(a.id), -1) << "already gone";
    bump(e1);
    bump(e2);
    EXPECT_EQ(sink.next(), b.id);
    EXPECT_EQ(a.calls.load(), 0);
    EXPECT_EQ(plat_irq_detach_owned(nullptr, nullptr), 0);
    plat_irq_detach(b.id);
    close(e1);
    close(e2);
}

// A source that waits with a channel is served by the thread receiving on it: the handler runs
// there, its pulse comes without the interrupt thread, masking holds as before; moved back (or
// when its channel ends) the interrupt thread serves it again.
TEST(PlatIrq, SourceWaitingWithAChannelIsServedByItsReceiver)
{
    pulse_sink sink;
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    counted c;
    PEV_PULSE_INIT(&c.ev, sink.coid, 10, kCode, 0);
    c.id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, 0);
    ASSERT_GT(c.id, 0);
    ASSERT_EQ(plat_irq_wait_with(c.id, sink.chid), 0);
    EXPECT_EQ(plat_irq_wait_with(c.id, sink.chid), 0) << "waiting where it waits changes nothing";
    unsigned long calls0 = plat_irq_calls();
    bump(efd);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(c.thread.load(), gettid()) << "the receiving thread ran the handler";
    EXPECT_EQ(plat_irq_calls(), calls0 + 1);
    // Masked after the report, though still readable: a second source's pulse comes first.
    int efd2 = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    counted c2;
    PEV_PULSE_INIT(&c2.ev, sink.coid, 10, kCode, 0);
    c2.id = plat_irq_attach_fd(efd2, PLAT_IRQ_READ, counted::handler, &c2, PLAT_IRQ_MASKED);
    ASSERT_EQ(plat_irq_wait_with(c2.id, sink.chid), 0);
    EXPECT_EQ(plat_irq_unmask(c2.id), 0) << "a masked source moved keeps its mask until unmasked";
    EXPECT_EQ(sink.next(), c2.id);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 2);

    // Back to the interrupt thread: another thread runs the handler, the pulse still comes.
    drain(efd);
    EXPECT_EQ(plat_irq_wait_with(c.id, 0), 0);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    bump(efd);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_NE(c.thread.load(), gettid());

    // A channel that ends gives its sources back to the interrupt thread, armed as they were.
    {
        pulse_sink other;
        ASSERT_EQ(plat_irq_wait_with(c.id, other.chid), 0);
    }
    drain(efd);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    bump(efd);
    EXPECT_EQ(sink.next(), c.id);
    EXPECT_EQ(c.calls.load(), 4);

    // Detached while waiting with the channel: never called again.
    ASSERT_EQ(plat_irq_wait_with(c.id, sink.chid), 0);
    EXPECT_EQ(plat_irq_unmask(c.id), 0);
    EXPECT_EQ(plat_irq_detach(c.id), 0);
    bump(efd);
    EXPECT_EQ(plat_irq_unmask(c2.id), 0);
    EXPECT_EQ(sink.next(), c2.id);
    EXPECT_EQ(c.calls.load(), 4);
    plat_irq_detach(c2.id);
    close(efd);
    close(efd2);
}

TEST(PlatIrq, BadArgumentsAreRefused)
{
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    char path[] = "/tmp/korvan-irq-XXXXXX";
    int reg = mkstemp(path);
    unlink(path);
    const int closed = 1 << 20;     // never an open descriptor (beyond the table)
    struct row {
        int fd;
        unsigned events;
        plat_irq_handler_t handler;
        unsigned flags;
        int err;
    } rows[] = {
        {efd, PLAT_IRQ_READ, nullptr, 0, EINVAL},
        {efd, 0, counted::handler, 0, EINVAL},
        {efd, 0x4, counted::handler, 0, EINVAL},
        {efd, PLAT_IRQ_READ, counted::handler, 0x10, EINVAL},
        {-1, PLAT_IRQ_READ, counted::handler, 0, EBADF},
        {closed, PLAT_IRQ_READ, counted::handler, 0, EBADF},
        {reg, PLAT_IRQ_READ, counted::handler, 0, EPERM},
    };
    counted c;
    for (const row &r : rows) {
        errno = 0;
        EXPECT_EQ(plat_irq_attach_fd(r.fd, r.events, r.handler, &c, r.flags), -1);
        EXPECT_EQ(errno, r.err) << "fd " << r.fd << " events " << r.events;
    }
    EXPECT_EQ(plat_irq_attach_fd_r(-1, PLAT_IRQ_READ, counted::handler, &c, 0), -EBADF);
    // The same descriptor twice.
    int id = plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, PLAT_IRQ_MASKED);
    ASSERT_GT(id, 0);
    EXPECT_EQ(plat_irq_attach_fd(efd, PLAT_IRQ_READ, counted::handler, &c, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    for (int bad : {0, -1, 100000}) {
        EXPECT_EQ(plat_irq_unmask(bad), -1);
        EXPECT_EQ(plat_irq_mask(bad), -1);
        EXPECT_EQ(plat_irq_set_events(bad, PLAT_IRQ_READ), -1);
        EXPECT_EQ(plat_irq_detach(bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(plat_irq_set_events(id, 0), -1);
    EXPECT_EQ(plat_irq_set_events(id, 8), -1);
    // Waiting with a channel: an unknown source or a negative channel is EINVAL, a channel
    // that is not there ESRCH; the source stays where it was.
    struct wait_row {
        int id, chid, err;
    } waits[] = {{0, 0, EINVAL}, {100000, 1, EINVAL}, {id, -1, EINVAL}, {id, 4000, ESRCH}, {id, 1 << 20, ESRCH}};
    for (const wait_row &w : waits) {
        errno = 0;
        EXPECT_EQ(plat_irq_wait_with(w.id, w.chid), -1);
        EXPECT_EQ(errno, w.err) << "id " << w.id << " chid " << w.chid;
        EXPECT_EQ(plat_irq_wait_with_r(w.id, w.chid), -w.err);
    }
    EXPECT_EQ(plat_irq_detach(id), 0);
    EXPECT_EQ(plat_irq_detach(id), -1);
    close(efd);
    close(reg);
}

} // namespace

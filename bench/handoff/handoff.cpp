// Hand-off of the stack context between two receive threads, and the latency of a pulse from
// a driver thread to the holder, against a plain mutex hand-off between two threads measured
// in the same run.
//
// The stack runs in this process (-t 2). A hand-off round goes: the holder gives the context
// up while the other thread waits as the receiver; a callback pulse makes the receiver take
// it; once that one gave it up again, an interrupt wakes the first thread, whose entry queues
// a packet, so that it takes the context back and runs the packet's handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys/kern/clock.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/intrq.h"
#include "sys/kern/korvan_self.h"
#include "sys/init/startup.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"

#pragma weak clock_intr_destroy

namespace {

using clk = std::chrono::steady_clock;

std::atomic<long> cb_ran{0}, pkt_ran{0};
std::atomic<struct work_thread *> cb_thread{nullptr}, pkt_thread{nullptr};
struct intrq q;
struct mbuf pkt;
struct ient e0, e1;

int nothing(void *, struct work_thread *) { return 1; }
int enable(void *) { return 0; }
// Queues the packet without waking the stack: the thread that ran the entry takes the
// context itself when it is free.
int queue_packet(void *, struct work_thread *wtp)
{
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    intrq_append_locked(&q, &pkt);
    ex_unlock(&stk_ctl.pkt_ex);
    nw_defer_leave(wtp);
    return 1;
}
void on_packet(struct mbuf *)
{
    pkt_thread = nw_thread_istracked();
    pkt_ran++;
}

void call_in_stack(void (*fn)(void *))
{
    static std::mutex m;
    static std::condition_variable cv;
    static bool done;
    struct ctx {
        void (*fn)(void *);
    } c{fn};
    done = false;
    struct stk_request req{[](void *arg) {
                               static_cast<ctx *>(arg)->fn(nullptr);
                               std::lock_guard<std::mutex> g(m);
                               done = true;
                               cv.notify_all();
                           },
                           &c};
    stk_context_callback(&req);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return done; });
}

bool idle_with_receiver()
{
    ex_lock(&stk_ctl.stk_ex);
    bool r = !stk_ctl.stack_held && stk_ctl.recv_waiting;
    ex_unlock(&stk_ctl.stk_ex);
    return r;
}

template <typename P> void spin_until(P pred)
{
    while (!pred())
        __builtin_ia32_pause();
}

struct stk_request ping{[](void *) {
                            cb_thread = nw_thread_istracked();
                            cb_ran++;
                        },
                        nullptr};

double handoff_ns(int rounds)
{
    int switches = 0;
    auto t0 = clk::now();
    for (int i = 0; i < rounds; i++) {
        spin_until(idle_with_receiver);
        long c = cb_ran.load();
        stk_context_callback(&ping);
        spin_until([c] { return cb_ran.load() > c; });
        spin_until(idle_with_receiver);
        long p = pkt_ran.load();
        interrupt_queue_deliver(korvan_selfp, &e1);
        spin_until([p] { return pkt_ran.load() > p; });
        switches += cb_thread.load() != pkt_thread.load() ? 2 : 0;
    }
    auto ns = std::chrono::duration<double, std::nano>(clk::now() - t0).count();
    if (switches < rounds)
        std::fprintf(stderr, "handoff: only %d of %d rounds changed threads\n", switches / 2, rounds);
    return ns / (2.0 * rounds);
}

double pulse_to_holder_ns(int rounds)
{
    auto t0 = clk::now();
    for (int i = 0; i < rounds; i++) {
        long c = cb_ran.load();
        stk_context_callback(&ping);
        spin_until([c] { return cb_ran.load() > c; });
    }
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / rounds;
}

double mutex_handoff_ns(int rounds)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto player = [&](int me) {
        for (int i = 0; i < rounds; i++) {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return turn == me; });
            turn = 1 - me;
            cv.notify_one();
        }
    };
    auto t0 = clk::now();
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / (2.0 * rounds);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    char root[] = "/tmp/korvan-bench-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("KORVAN_ROOT", root, 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    setenv("KORVAN_SLOG", (std::string(root) + "/slog").c_str(), 1);
    char prog[] = "korvan-v6-hc", t[] = "-t", two[] = "2";
    char *args[] = {prog, t, two, nullptr};
    if (int st = korvan_start(3, args))
        return st;

    intrq_init(&q, on_packet, 16);
    for (struct ient *e : {&e0, &e1}) {
        e->process = nothing;
        e->enable = enable;
    }
    e1.process = queue_packet;
    call_in_stack([](void *) {
        if (clock_intr_destroy)
            clock_intr_destroy(&stk_ctl);
        interrupt_entry_init(&e0, 0, nullptr, -1);   // queue 0
        interrupt_entry_init(&e1, 0, nullptr, -1);   // the other receive thread's queue
    });

    handoff_ns(rounds / 10);                          // warm-up
    double handoff = handoff_ns(rounds);
    pulse_to_holder_ns(rounds / 10);
    double pulse = pulse_to_holder_ns(rounds);
    mutex_handoff_ns(rounds / 10);
    double mutex = mutex_handoff_ns(rounds);

    call_in_stack([](void *) {
        interrupt_entry_remove(&e0, nullptr);
        interrupt_entry_remove(&e1, nullptr);
    });
    cleanup();
    process_undo(-1);
    std::string cmd = std::string("rm -rf ") + root;
    (void)std::system(cmd.c_str());

    std::printf("handoff_ns %.0f\n", handoff);
    std::printf("pulse_to_holder_ns %.0f\n", pulse);
    std::printf("mutex_handoff_ns %.0f\n", mutex);
    std::printf("ratio_handoff_vs_mutex %.2f\n", handoff / mutex);
    return 0;
}

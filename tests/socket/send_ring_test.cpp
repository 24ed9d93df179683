// Send rings of TCP sockets against a running manager. A python3 program through korvan-run
// runs every write case (send_ring.py, blocking writers waiting for room among them) with rings
// and with them turned off, and must see the same; with rings the manager's counters show the bytes went through them.
// Then this process plays a client that scribbles on its ring's indices: each scribble ends that ring alone (counted),
// the socket goes on by messages with its bytes whole, and the manager serves on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "plat/ring.h"
#include "ring_env.h"
#include "tcp_pair.h"

namespace {

using SendRing = ring_test::SendRingEnv;

TEST_F(SendRing, ProgramsWriteTheSameWithAndWithoutRings)
{
    const char *cases[] = {"unconnected", "forms", "limits",   "oob",          "shutdown",     "fork",     "exit",
                           "killed",      "reset", "parallel", "wait_signals", "wait_timeout", "wait_ends"};
    struct Mode {
        const char *env;
        bool rings;
    } modes[] = {{"KORVAN_SOCK_RING=0", false}, {"KORVAN_SOCK_RING=1", true}};
    for (const Mode &m : modes) {
        uint64_t bytes = counter("bytes"), attached = counter("attached"), wakes = counter("wakes");
        std::string cmd = std::string(m.env) + " " + korvan_run() + PYTHON3 + " " + SEND_RING_SCRIPT;
        for (const char *c : cases)
            cmd += std::string(" ") + c;
        int st = 0;
        std::string out = korvan_test::out_of(cmd + " 2>&1", &st);
        EXPECT_EQ(st, 0) << m.env << "\n" << out << mgr_->log_text();
        for (const char *c : cases)
            EXPECT_NE(out.find(std::string("ok ") + c + "\n"), std::string::npos) << m.env << ": " << c << "\n" << out;
        if (m.rings) {
            // A ring takes what the send buffer has room for; a blocking write waits on it for
            // more, a non-blocking one sends the rest by message.
            EXPECT_GT(counter("attached"), attached + 8);
            EXPECT_GT(counter("bytes"), bytes + (1u << 20));
            EXPECT_GT(counter("wakes"), wakes);
        } else {
            EXPECT_EQ(counter("attached"), attached);
            EXPECT_EQ(counter("bytes"), bytes);
        }
    }
    EXPECT_EQ(counter("violations"), 0u);
}

using Pair = socket_test::TcpPair;

TEST_F(SendRing, ScribbledIndicesEndOnlyThatRing)
{
    // What the hostile client writes over its indices once its first 100 bytes were taken
    // (cons 100, limit at most 100 + the send buffer).
    struct Case {
        const char *what;
        uint64_t prod;
    } cases[] = {
        {"behind what was taken", 50},
        {"more than the ring holds", 100 + PLAT_RING_DATA + 1},
        {"past the room it was given", 100 + PLAT_RING_DATA - 1},
        {"far past everything", uint64_t(1) << 62},
        {"the largest index", ~uint64_t(0)},
    };
    uint64_t violations = counter("violations");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Pair p;
        std::string first(100, 'a');
        ASSERT_EQ(clib_write(p.c, first.data(), first.size()), 100);
        ASSERT_EQ(p.take(100), first);
        plat_ring_hdr *h = plat_ring_header(p.c);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(plat_ring_status(p.c), 1) << "no ring was taken";
        // The cons and limit words are the manager's: scribbled too, they change nothing there.
        __atomic_store_n(&h->cons, uint64_t(7), __ATOMIC_RELEASE);
        __atomic_store_n(&h->limit, ~uint64_t(0), __ATOMIC_RELEASE);
        __atomic_store_n(&h->prod, k.prod, __ATOMIC_RELEASE);
        // Any request on the socket looks at the ring first.
        int v = 0;
        uint32_t vl = sizeof v;
        EXPECT_EQ(clib_getsockopt(p.c, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl), 0);
        EXPECT_EQ(__atomic_load_n(&h->state, __ATOMIC_ACQUIRE), uint32_t(PLAT_RING_OFF));
        // The socket goes on by messages, its bytes whole.
        p.carries(20000, 'b');
    }
    EXPECT_EQ(counter("violations"), violations + sizeof cases / sizeof cases[0]);
    // Others are served as before.
    Pair q;
    q.carries(70000, 'c');
}

void on_usr1(int) {}

// The writer's socket takes no more: the send buffer and the reader's receive buffer are full.
void fill_up(const Pair &p)
{
    std::string chunk(65536, 'f');
    for (int quiet = 0; quiet < 3;) {
        if (clib_send(p.c, chunk.data(), chunk.size(), PLAT_MSG_DONTWAIT) > 0)
            quiet = 0;
        else
            ++quiet, usleep(50000);
    }
}

TEST_F(SendRing, ABlockingWriterWaitsOnItsFullRingUntilRoomOrAnEnd)
{
    // SIGPIPE ignored: the writes that meet a shut or reset socket fail with EPIPE here.
    struct sigaction ign {
    }, old_pipe{}, usr1{}, old_usr1{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    usr1.sa_handler = on_usr1;  // without SA_RESTART: it interrupts a write
    sigaction(SIGUSR1, &usr1, &old_usr1);
    struct Case {
        const char *what;
        bool timeout;  // a send timeout of 300 ms set first
        std::function<void(Pair &, pthread_t, const std::atomic<bool> &)>
            meanwhile;            // what happens while the writer waits
        std::vector<int> errnos;  // a write that put nothing ends with one of these
        bool whole;               // the write must complete
    };
    const size_t len = 2u << 20;
    Case cases[] = {
        {"the reader drains",
         false,
         [&](Pair &p, pthread_t, const std::atomic<bool> &) { EXPECT_GE(p.take(len).size(), len); },
         {},
         true},
        {"the peer resets",
         false,
         [](Pair &p, pthread_t, const std::atomic<bool> &) {
             struct {
                 int32_t onoff, linger;
             } lg{1, 0};
             EXPECT_EQ(clib_setsockopt(p.s, PLAT_SOL_SOCKET, PLAT_SO_LINGER, &lg, sizeof lg), 0);
             clib_close(p.s);
             p.s = -1;
         },
         {EPIPE, ECONNRESET},
         false},
        {"the writer's socket shuts down",
         false,
         [](Pair &p, pthread_t, const std::atomic<bool> &) { EXPECT_EQ(clib_shutdown(p.c, PLAT_SHUT_WR), 0); },
         {EPIPE},
         false},
        {"its send timeout passes", true, [](Pair &, pthread_t, const std::atomic<bool> &) {}, {EAGAIN}, false},
        {"a signal comes",
         false,
         [](Pair &, pthread_t w, const std::atomic<bool> &ended) {
             for (int i = 0; i < 300 && !ended; ++i) {
                 pthread_kill(w, SIGUSR1);
                 usleep(100000);
             }
         },
         {EINTR},
         false},
    };
    uint64_t wakes = counter("wakes");
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        Pair p;
        if (k.timeout) {
            struct {
                int32_t sec, usec;
            } tv{0, 300000};
            ASSERT_EQ(clib_setsockopt(p.c, PLAT_SOL_SOCKET, PLAT_SO_SNDTIMEO, &tv, sizeof tv), 0);
        }
        fill_up(p);
        std::string big(len, 'w');
        std::atomic<bool> ended{false};
        ssize_t n = 0;
        int err = 0;
        std::thread writer([&] {
            n = clib_write(p.c, big.data(), big.size());
            err = errno;
            ended = true;
        });
        usleep(300000);
        if (!k.timeout) {
            EXPECT_FALSE(ended.load()) << "the write did not wait for room";
        }
        std::thread side([&] { k.meanwhile(p, writer.native_handle(), ended); });
        for (int i = 0; i < 600 && !ended; ++i)
            usleep(50000);
        EXPECT_TRUE(ended.load()) << "the write still waits";
        if (!ended) {
            // Room ends it, so that the test goes on.
            clib_shutdown(p.c, PLAT_SHUT_WR);
        }
        writer.join();
        side.join();
        if (k.whole) {
            EXPECT_EQ(n, ssize_t(len));
        } else if (n < 0) {
            EXPECT_NE(std::find(k.errnos.begin(), k.errnos.end(), err), k.errnos.end()) << strerror(err);
        } else {
            EXPECT_LT(size_t(n), len) << "a write that ended early reports all";
        }
    }
    EXPECT_GT(counter("wakes"), wakes);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
}

}  // namespace

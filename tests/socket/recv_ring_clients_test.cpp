// Receive rings of TCP sockets against a running manager, with this process as the client (so
// that the sanitizer builds see both sides): every plain read form and size, reads by message
// and peeks among ring reads, threads that read one socket at once, the end of the stream after
// the ring's bytes; and a client that scribbles on its ring's index: each scribble ends that
// ring alone (counted), the socket goes on by messages with its bytes whole, and the manager
// serves on; readers asleep on an empty ring woken by bytes, the end and a shutdown.
#include <chrono>
#include <thread>

#include "plat/rxring.h"
#include "ring_env.h"
#include "stream_forms.h"
#include "tcp_pair.h"

namespace {

using Pair = socket_test::TcpPair;
using RecvRingClients = ring_test::RecvRingEnv;
using ring_test::kReadForms;
using ring_test::random_bytes;
using ring_test::read_form;

// Writes data on fd from a thread of its own, then shuts the writing side.
std::thread writer(int fd, const std::string &data)
{
    return std::thread([fd, &data] {
        size_t at = 0;
        while (at < data.size()) {
            ssize_t n = clib_write(fd, data.data() + at, data.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        clib_shutdown(fd, PLAT_SHUT_WR);
    });
}

TEST_F(RecvRingClients, EveryReadFormTakesTheStreamInOrder)
{
    const size_t sizes[] = {1, 7, 100, 1500, 4096, 65536, 65537, 300000};
    uint64_t taken = counter("taken");
    Pair p;
    std::string data = random_bytes(3u << 20, 1);
    std::thread w = writer(p.c, data);
    std::string got;
    std::vector<char> buf(300000);
    for (unsigned k = 0;; ++k) {
        size_t n = sizes[k % std::size(sizes)];
        ssize_t r = read_form(p.s, int(k % kReadForms), buf.data(), n);
        ASSERT_GE(r, 0) << "form " << k % kReadForms << ": " << strerror(errno);
        if (r == 0)
            break;
        got.append(buf.data(), size_t(r));
    }
    w.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream differs";
    EXPECT_EQ(clib_read(p.s, buf.data(), 10), 0) << "more after the end";
    p.ask();
    EXPECT_GT(counter("taken"), taken + (1u << 20)) << "the bytes did not come through the ring";
}

TEST_F(RecvRingClients, ReadsByMessageAndPeeksTakeRingBytesInTheirOrder)
{
    Pair p;
    ASSERT_EQ(clib_write(p.c, "hello world", 11), 11);
    // The first read offers the ring; wait until the manager filled it.
    char buf[64] = {};
    ASSERT_EQ(clib_read(p.s, buf, 2), 2);
    plat_rxring_hdr *h = plat_rxring_header(p.s);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 3000 && __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE) < 11; ++i) {
        p.ask();
        usleep(10000);
    }
    ASSERT_EQ(__atomic_load_n(&h->prod, __ATOMIC_ACQUIRE), 11u) << "the ring holds the rest";
    struct Step {
        const char *what;
        int flags;  // -1: a plain read
        size_t len;
        const char *want;
    } steps[] = {
        {"a peek sees the ring's bytes", PLAT_MSG_PEEK, 4, "llo "},
        {"a plain read takes them", -1, 3, "llo"},
        {"a read by message takes the next", PLAT_MSG_DONTWAIT | PLAT_MSG_WAITALL, 3, " wo"},
        {"a plain read after the claim", -1, 10, "rld"},
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(k.what);
        std::memset(buf, 0, sizeof buf);
        ssize_t r = k.flags < 0 ? clib_read(p.s, buf, k.len) : clib_recv(p.s, buf, k.len, k.flags);
        ASSERT_EQ(r, ssize_t(std::strlen(k.want))) << strerror(errno);
        EXPECT_EQ(std::string(buf, size_t(r)), k.want);
    }
    clib_shutdown(p.c, PLAT_SHUT_WR);
    EXPECT_EQ(clib_read(p.s, buf, sizeof buf), 0);
}

TEST_F(RecvRingClients, ThreadsReadingOneSocketTakeEveryByteOnce)
{
    Pair p;
    std::string data = random_bytes(4u << 20, 2);
    // Plain reads, wait-all reads by message and peeks among plain reads, at once.
    const int modes[] = {0, 1, 2};
    std::vector<std::string> chunks[std::size(modes)];
    std::vector<std::thread> readers;
    for (int m : modes)
        readers.emplace_back([&p, m, &chunks] {
            std::vector<char> buf(20000);
            for (;;) {
                if (m == 2) {
                    char peek[16];
                    (void)clib_recv(p.s, peek, sizeof peek, PLAT_MSG_PEEK | PLAT_MSG_DONTWAIT);
                }
                ssize_t r = m == 1 ? clib_recv(p.s, buf.data(), 9000, PLAT_MSG_WAITALL)
                                   : clib_read(p.s, buf.data(), m == 0 ? 4096 : 20000);
                if (r <= 0)
                    return;
                chunks[m].emplace_back(buf.data(), size_t(r));
            }
        });
    std::thread w = writer(p.c, data);
    w.join();
    for (auto &t : readers)
        t.join();
    // Merged in stream order (the next chunk of exactly one reader goes on at each point), the
    // chunks make up the stream.
    size_t at = 0, next[std::size(modes)] = {};
    while (at < data.size()) {
        int best = -1;
        for (size_t m = 0; m < std::size(modes); ++m)
            if (next[m] < chunks[m].size() && data.compare(at, chunks[m][next[m]].size(), chunks[m][next[m]]) == 0 &&
                (best < 0 || chunks[m][next[m]].size() > chunks[best][next[best]].size()))
                best = int(m);
        ASSERT_GE(best, 0) << "bytes read twice or lost at " << at << " of " << data.size();
        at += chunks[best][next[best]].size();
        next[best]++;
    }
    for (size_t m = 0; m < std::size(modes); ++m)
        EXPECT_EQ(next[m], chunks[m].size()) << "reader " << m << " got more than was sent";
}

// Blocking reads that find the ring empty sleep on it: a ping-pong of single bytes (each read
// asleep before its byte comes, woken by the fill), then readers asleep woken by the peer's end
// and by a shutdown of the reading side from another thread.
TEST_F(RecvRingClients, ReadersAsleepOnTheRingWakeForBytesTheEndAndAShutdown)
{
    uint64_t wakes = counter("wakes");
    {
        Pair p;
        char b = 0;
        ASSERT_EQ(clib_write(p.c, "x", 1), 1);
        ASSERT_EQ(clib_read(p.s, &b, 1), 1);  // the ring is offered and taken
        std::thread echo([&p] {
            char e = 0;
            for (int i = 0; i < 300; ++i)
                if (clib_read(p.c, &e, 1) != 1 || clib_write(p.c, &e, 1) != 1)
                    return;
            clib_shutdown(p.c, PLAT_SHUT_WR);
        });
        int rounds = 0;
        for (char v = 0; rounds < 300; ++rounds, ++v) {
            char got = 0;
            if (clib_write(p.s, &v, 1) != 1 || clib_read(p.s, &got, 1) != 1 || got != v)
                break;
        }
        EXPECT_EQ(rounds, 300);
        // The echo's end reaches the reader asleep on the empty ring.
        EXPECT_EQ(clib_read(p.s, &b, 1), 0);
        echo.join();
    }
    {
        Pair p;
        char b = 0;
        ASSERT_EQ(clib_write(p.c, "y", 1), 1);
        ASSERT_EQ(clib_read(p.s, &b, 1), 1);
        std::thread closer([&p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            clib_shutdown(p.s, PLAT_SHUT_RD);
        });
        EXPECT_EQ(clib_read(p.s, &b, 1), 0);
        closer.join();
    }
    EXPECT_GT(counter("wakes"), wakes);
    EXPECT_EQ(counter("violations"), 0u);
}

TEST_F(RecvRingClients, ScribbledIndexEndsOnlyThatRing)
{
    // What the hostile client writes over its index once its first 100 bytes were taken through
    // the ring and the manager saw it (the manager put 100, the client took 100).
    struct Case {
        const char *what;
        uint64_t cons;
    } cases[] = {
        {"behind what was taken", 50},
        {"past what was put", 101},
        {"more than the ring holds", 100 + PLAT_RXRING_DATA + 1},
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
        plat_rxring_hdr *h = plat_rxring_header(p.s);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(plat_rxring_status(p.s), 1) << "no receive ring was taken";
        ASSERT_EQ(__atomic_load_n(&h->cons, __ATOMIC_ACQUIRE), 100u) << "the bytes did not come through the ring";
        p.ask();
        // The manager's words, scribbled too, change nothing there.
        __atomic_store_n(&h->prod, ~uint64_t(0), __ATOMIC_RELEASE);
        __atomic_store_n(&h->lowat, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&h->cons, k.cons, __ATOMIC_RELEASE);
        p.ask();
        EXPECT_EQ(__atomic_load_n(&h->state, __ATOMIC_ACQUIRE), uint32_t(PLAT_RXRING_OFF));
        // The socket goes on by messages, its bytes whole.
        p.carries(20000, 'b');
    }
    EXPECT_EQ(counter("violations"), violations + sizeof cases / sizeof cases[0]);
    // Others are served as before, through their rings.
    Pair q;
    uint64_t taken = counter("taken");
    q.carries(70000, 'c');
    q.ask();
    EXPECT_GT(counter("taken"), taken);
}

}  // namespace

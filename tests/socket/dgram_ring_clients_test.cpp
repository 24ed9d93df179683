// Datagram rings of UDP sockets against a running manager, with this process as the client (so
// that the sanitizer builds see both sides): the send and receive forms over IPv4 and IPv6 in
// order with their addresses, threads sending on one socket while threads read another, each
// datagram taken once; and a client that scribbles on its rings: a forged record or a wild
// index ends that ring alone (counted), the socket goes on by messages with its datagrams
// whole, and the manager serves on; readers asleep on a receive ring, woken by datagrams, their
// receive timeout and a shutdown.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ring_env.h"
#include "plat/clib.h"
#include "plat/dgring.h"
#include "plat/ring.h"

namespace {

using DgramRingClients = ring_test::DgramRingEnv;

// A bound UDP socket of the manager's on loopback (IPv4 or IPv6) and its name.
struct Udp {
    int fd = -1;
    uint8_t name[32] = {};
    uint32_t namelen = sizeof name;

    explicit Udp(bool v6)
    {
        fd = clib_socket(v6 ? PLAT_AF_INET6 : PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (v6) {
            plat_sockaddr_in6 a{};
            a.sin6_len = sizeof a;
            a.sin6_family = PLAT_AF_INET6;
            a.sin6_addr[15] = 1;
            EXPECT_EQ(clib_bind(fd, &a, sizeof a), 0);
        } else {
            plat_sockaddr_in a{};
            a.sin_len = sizeof a;
            a.sin_family = PLAT_AF_INET;
            a.sin_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(clib_bind(fd, &a, sizeof a), 0);
        }
        EXPECT_EQ(clib_getsockname(fd, name, &namelen), 0);
    }
    ~Udp() { clib_close(fd); }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
};

std::string recv_one(int fd, uint8_t *from = nullptr, uint32_t *fromlen = nullptr)
{
    char buf[2048];
    ssize_t n = clib_recvfrom(fd, buf, sizeof buf, 0, from, fromlen);
    return n >= 0 ? std::string(buf, size_t(n)) : "error " + std::to_string(errno);
}

TEST_F(DgramRingClients, EverySendAndReceiveFormInOrderWithItsAddress)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        uint64_t sent = counter("sent"), taken = counter("taken");
        Udp r(v6), s(v6);
        int big = 128 << 10;  // every datagram waits in the buffer until the reads
        ASSERT_EQ(clib_setsockopt(r.fd, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &big, sizeof big), 0);
        std::vector<std::string> want;
        for (int i = 0; i < 40; ++i) {
            std::string d = "to-" + std::to_string(i) + std::string(size_t(i * 17), char('a' + i % 26));
            ASSERT_EQ(clib_sendto(s.fd, d.data(), d.size(), 0, r.name, r.namelen), ssize_t(d.size()));
            want.push_back(d);
        }
        ASSERT_EQ(clib_connect(s.fd, r.name, r.namelen), 0);
        const char *parts[] = {"connected-", "in-", "pieces"};
        struct iovec v[3] = {
            {const_cast<char *>(parts[0]), 10}, {const_cast<char *>(parts[1]), 3}, {const_cast<char *>(parts[2]), 6}};
        struct clib_msghdr m {};
        m.msg_iov = v;
        m.msg_iovlen = 3;
        ASSERT_EQ(clib_send(s.fd, "send", 4, 0), 4);
        ASSERT_EQ(clib_write(s.fd, "write", 5), 5);
        ASSERT_EQ(clib_writev(s.fd, v, 3), 19);
        ASSERT_EQ(clib_sendmsg(s.fd, &m, 0), 19);
        ASSERT_EQ(clib_send(s.fd, "", 0, 0), 0);
        for (const char *d : {"send", "write", "connected-in-pieces", "connected-in-pieces", ""})
            want.push_back(d);
        for (size_t i = 0; i < want.size(); ++i) {
            uint8_t from[32] = {};
            uint32_t fromlen = sizeof from;
            char buf[2048];
            ssize_t n = -1;
            switch (i % 4) {
            case 0:
                n = clib_recvfrom(r.fd, buf, sizeof buf, 0, from, &fromlen);
                EXPECT_EQ(fromlen, s.namelen);
                EXPECT_EQ(memcmp(from, s.name, s.namelen), 0);
                break;
            case 1:
                n = clib_read(r.fd, buf, sizeof buf);
                break;
            case 2: {
                struct iovec rv[2] = {{buf, 7}, {buf + 7, sizeof buf - 7}};
                n = clib_readv(r.fd, rv, 2);
                break;
            }
            default: {
                struct iovec rv = {buf, sizeof buf};
                struct clib_msghdr rm {};
                rm.msg_name = from;
                rm.msg_namelen = sizeof from;
                rm.msg_iov = &rv;
                rm.msg_iovlen = 1;
                n = clib_recvmsg(r.fd, &rm, 0);
                EXPECT_EQ(rm.msg_namelen, s.namelen);
                EXPECT_EQ(rm.msg_flags, 0);
                break;
            }
            }
            ASSERT_GE(n, 0) << i;
            EXPECT_EQ(std::string(buf, size_t(n)), want[i]) << i;
        }
        // A short buffer takes the datagram's start; the rest is gone, as MSG_TRUNC says.
        ASSERT_EQ(clib_send(s.fd, "0123456789", 10, 0), 10);
        ASSERT_EQ(clib_send(s.fd, "next", 4, 0), 4);
        char small[4];
        struct iovec rv = {small, sizeof small};
        struct clib_msghdr rm {};
        rm.msg_iov = &rv;
        rm.msg_iovlen = 1;
        ASSERT_EQ(clib_recvmsg(r.fd, &rm, 0), 4);
        EXPECT_EQ(std::string(small, 4), "0123");
        EXPECT_EQ(rm.msg_flags, PLAT_MSG_TRUNC);
        EXPECT_EQ(recv_one(r.fd), "next");
        EXPECT_GE(counter("sent"), sent + 40);
        EXPECT_GE(counter("taken"), taken + 40);
    }
    EXPECT_EQ(counter("violations"), 0u);
}

TEST_F(DgramRingClients, ThreadsSendingAndReadingTakeEveryDatagramOnce)
{
    Udp r(false), s(false);
    int big = 128 << 10;
    ASSERT_EQ(clib_setsockopt(r.fd, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &big, sizeof big), 0);
    ASSERT_EQ(clib_connect(s.fd, r.name, r.namelen), 0);
    constexpr int kPerSender = 3000, kSenders = 2, kReaders = 2;
    std::atomic<int> got{0};
    std::vector<std::set<int>> seen(kReaders);
    std::vector<std::thread> ts;
    for (int k = 0; k < kReaders; ++k)
        ts.emplace_back([&, k] {
            for (;;) {
                std::string d = recv_one(r.fd);
                if (d == "end" || d.rfind("error", 0) == 0)
                    return;
                EXPECT_TRUE(seen[size_t(k)].insert(std::stoi(d)).second);
                got.fetch_add(1);
            }
        });
    std::atomic<int> put{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k)
        senders.emplace_back([&, k] {
            for (int i = 0; i < kPerSender; ++i) {
                // A window, so that the reader's buffer never overflows.
                for (int w = 0; put.load() - got.load() > 64 && w < 10000; ++w)
                    usleep(100);
                std::string d = std::to_string(k * kPerSender + i);
                EXPECT_EQ(clib_send(s.fd, d.data(), d.size(), 0), ssize_t(d.size()));
                put.fetch_add(1);
            }
        });
    for (auto &t : senders)
        t.join();
    for (int w = 0; got.load() < kPerSender * kSenders && w < 3000; ++w)
        usleep(10000);
    for (int k = 0; k < kReaders; ++k)
        ASSERT_EQ(clib_send(s.fd, "end", 3, 0), 3);
    for (auto &t : ts)
        t.join();
    std::set<int> all;
    for (const auto &one : seen)
        for (int v : one)
            EXPECT_TRUE(all.insert(v).second) << v << " read twice";
    EXPECT_EQ(all.size(), size_t(kPerSender * kSenders));
}

TEST_F(DgramRingClients, ScribbledRingsEndOnlyThemselves)
{
    Udp r(false), s(false), other_r(false), other_s(false);
    ASSERT_EQ(clib_connect(s.fd, r.name, r.namelen), 0);
    ASSERT_EQ(clib_connect(other_s.fd, other_r.name, other_r.namelen), 0);
    ASSERT_EQ(clib_send(s.fd, "warm", 4, 0), 4);
    ASSERT_EQ(recv_one(r.fd), "warm");
    ASSERT_EQ(clib_send(other_s.fd, "warm", 4, 0), 4);
    ASSERT_EQ(recv_one(other_r.fd), "warm");
    uint64_t violations = counter("violations");

    // A record that claims more than the ring holds.
    plat_dgring_hdr *h = plat_dgring_header(s.fd);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(__atomic_load_n(&h->state, __ATOMIC_ACQUIRE), uint32_t(PLAT_DGRING_LIVE));
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE);
    uint8_t *rec = reinterpret_cast<uint8_t *>(h) + PLAT_RING_HDR + prod % (256u << 10);
    uint32_t len = 1u << 30;
    uint16_t addrlen = 0, kind = PLAT_DGRING_DATA;
    memcpy(rec, &len, 4);
    memcpy(rec + 4, &addrlen, 2);
    memcpy(rec + 6, &kind, 2);
    __atomic_store_n(&h->prod, prod + 64, __ATOMIC_SEQ_CST);
    int v = 0;
    uint32_t vl = sizeof v;
    ASSERT_EQ(clib_getsockopt(s.fd, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(counter("violations"), violations + 1);
    EXPECT_EQ(__atomic_load_n(&h->state, __ATOMIC_ACQUIRE), uint32_t(PLAT_DGRING_OFF));
    // The socket goes on by messages.
    ASSERT_EQ(clib_send(s.fd, "after", 5, 0), 5);
    EXPECT_EQ(recv_one(r.fd), "after");

    // A receive index past what the manager put.
    ASSERT_EQ(clib_send(s.fd, "queued", 6, 0), 6);
    usleep(200000);
    plat_dgrxring_hdr *rh = plat_dgrxring_header(r.fd);
    ASSERT_NE(rh, nullptr);
    __atomic_store_n(&rh->cons, __atomic_load_n(&rh->prod, __ATOMIC_ACQUIRE) + 4096, __ATOMIC_SEQ_CST);
    int n = 0;
    ASSERT_EQ(clib_ioctl(r.fd, PLAT_FIONREAD, &n), 0);
    EXPECT_EQ(counter("violations"), violations + 2);
    EXPECT_EQ(recv_one(r.fd), "queued") << "the datagram stays for a read by message";

    // The other pair still goes through its rings.
    uint64_t sent = counter("sent"), taken = counter("taken"), received = counter("received");
    for (int i = 0; i < 10; ++i) {
        std::string d = "other" + std::to_string(i);
        ASSERT_EQ(clib_send(other_s.fd, d.data(), d.size(), 0), ssize_t(d.size()));
    }
    usleep(200000);  // arrived and copied into the receive ring
    EXPECT_EQ(counter("received"), received + 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(recv_one(other_r.fd), "other" + std::to_string(i));
    EXPECT_GE(counter("sent"), sent + 10);
    // The manager hears of the reads from the client's pulse, after they returned.
    for (int w = 0; counter("taken") < taken + 10 && w < 100; ++w)
        usleep(50000);
    EXPECT_GE(counter("taken"), taken + 10);
    int nn = 0;
    clib_ioctl(other_r.fd, PLAT_FIONREAD, &nn);
    EXPECT_GE(counter("taken"), taken + 10) << "after a request" << sysctl("zyx.dgring");
}

// The readers counted asleep on the receive ring of fd reach n (bounded generously).
bool asleep_on_ring(int fd, uint32_t n)
{
    plat_dgrxring_hdr *h = plat_dgrxring_header(fd);
    for (int w = 0; h != nullptr && w < 2000; ++w) {
        if (__atomic_load_n(&h->sleeping, __ATOMIC_SEQ_CST) == n)
            return true;
        usleep(5000);
    }
    return false;
}

void set_rcvtimeo(int fd, long ms)
{
    struct {
        int32_t sec, usec;  // the platform's time value
    } tv{int32_t(ms / 1000), int32_t(ms % 1000 * 1000)};
    ASSERT_EQ(clib_setsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &tv, sizeof tv), 0);
}

TEST_F(DgramRingClients, ReadersAsleepOnTheRingWakeForDatagramsTimeoutsAndShutdown)
{
    constexpr int kReaders = 6;
    Udp r(false), s(false), other_r(false), other_s(false);
    ASSERT_EQ(clib_connect(s.fd, r.name, r.namelen), 0);
    ASSERT_EQ(clib_connect(other_s.fd, other_r.name, other_r.namelen), 0);
    set_rcvtimeo(r.fd, 60000);  // a bound only
    ASSERT_EQ(clib_send(s.fd, "warm", 4, 0), 4);
    ASSERT_EQ(recv_one(r.fd), "warm");
    uint64_t wakes = counter("wakes");

    // Each datagram wakes one reader, which takes it; none is read twice. While they sleep the
    // manager serves other sockets' requests (the sleepers hold none of its procs).
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> ts;
    for (int k = 0; k < kReaders; ++k)
        ts.emplace_back([&, k] { got[size_t(k)] = recv_one(r.fd); });
    ASSERT_TRUE(asleep_on_ring(r.fd, kReaders));
    for (int i = 0; i < 20; ++i) {
        std::string d = "other" + std::to_string(i);
        ASSERT_EQ(clib_send(other_s.fd, d.data(), d.size(), 0), ssize_t(d.size()));
        ASSERT_EQ(recv_one(other_r.fd), d);
    }
    for (int k = 0; k < kReaders; ++k) {
        std::string d = std::to_string(k);
        ASSERT_EQ(clib_send(s.fd, d.data(), d.size(), 0), ssize_t(d.size()));
    }
    for (auto &t : ts)
        t.join();
    ts.clear();
    std::set<std::string> all(got.begin(), got.end());
    EXPECT_EQ(all.size(), size_t(kReaders));
    for (int k = 0; k < kReaders; ++k)
        EXPECT_EQ(all.count(std::to_string(k)), 1u) << k;
    EXPECT_GT(counter("wakes"), wakes);

    // The receive timeout ends each wait with EAGAIN.
    set_rcvtimeo(r.fd, 200);
    for (int k = 0; k < kReaders; ++k)
        ts.emplace_back([&, k] { got[size_t(k)] = recv_one(r.fd); });
    for (auto &t : ts)
        t.join();
    ts.clear();
    for (const std::string &g : got)
        EXPECT_EQ(g, "error " + std::to_string(EAGAIN));

    // A shutdown of the reading side from another thread ends every wait with nothing.
    set_rcvtimeo(r.fd, 60000);
    for (int k = 0; k < kReaders; ++k)
        ts.emplace_back([&, k] {
            char buf[64];
            ssize_t n = clib_read(r.fd, buf, sizeof buf);
            got[size_t(k)] = n >= 0 ? "read " + std::to_string(n) : "error " + std::to_string(errno);
        });
    ASSERT_TRUE(asleep_on_ring(r.fd, kReaders));
    ASSERT_EQ(clib_shutdown(r.fd, PLAT_SHUT_RD), 0);
    for (auto &t : ts)
        t.join();
    for (const std::string &g : got)
        EXPECT_EQ(g, "read 0");
    EXPECT_EQ(counter("violations"), 0u);
}

}  // namespace

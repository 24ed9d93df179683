// Units of the front end that tests reach best from inside a stack (in a child process): the
// clusters a write takes from the receive vector for each size, the rules of the cache of file
// records, and the time-limit helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "stack_child.h"
#include "sys/kern/clock.h"
#include "sys/frontend/frontend.h"
#include "sys/kern/lwp.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/receive_loop.h"
#include "sys/frontend/rw_msg.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

namespace {

void in_a_stack(const std::function<void()> &fn)
{
    int status = stack_test::run_stack({"-t", "1"}, [&fn] { stack_test::in_stack(fn); });
    EXPECT_EQ(status, 0);
}

// A receive vector of n clusters, filled the way the receive loop fills it, and a proc whose
// message lies in its first cluster.
struct vector_fixture {
    struct stk_ctl sc{};
    std::vector<struct mbuf *> mbufs;
    std::vector<iov_t> iov;
    struct lwp l{};
    explicit vector_fixture(int n) : mbufs(size_t(n) + 1), iov(size_t(n))
    {
        sc.recv_max = n;
        sc.recv_start = n;
        sc.recv_mbuf = mbufs.data();
        sc.recv_iov = iov.data();
        replenish_recv_buf(&sc, nw_thread_istracked());
        EXPECT_EQ(sc.recv_avail, n);
        l.l_ctp.msg = mtod(sc.recv_mbuf[sc.recv_start], void *);
        l.l_ctp.msg_max_size = size_t(mclbytes - 12);
    }
    ~vector_fixture()
    {
        if (l.l_held != nullptr)
            m_freem(l.l_held);
        if (sc.recv_avail > 0)
            m_freem(sc.recv_mbuf[sc.recv_start]);
    }
};

struct split_case {
    int clusters_in_vector;
    size_t header;        // 16 plain, 20 + address
    size_t extra;         // address (or name and control) bytes
    int32_t nbytes;
    size_t sent;          // data bytes the client sent with the message
    int clusters;         // clusters in the chain
    bool moved_inline;
    size_t last_len;
    bool clamped;
};

void PrintTo(const split_case &c, std::ostream *os)
{
    *os << c.nbytes << " bytes (" << c.sent << " sent) after a " << c.header << "-byte header, vector of "
        << c.clusters_in_vector;
}

class WriteSplit : public ::testing::TestWithParam<split_case> {};

// With 2048-byte clusters the first holds 2036 bytes of message: R = 2020 bytes of data after
// a plain write's header.
TEST_P(WriteSplit, ChainOfTheVectorsClusters)
{
    split_case c = GetParam();
    in_a_stack([c] {
        vector_fixture v(c.clusters_in_vector);
        size_t capacity = size_t(mclbytes - 12) + size_t(c.clusters_in_vector - 1) * size_t(mclbytes);
        size_t received = c.header + c.sent < capacity ? c.header + c.sent : capacity;
        struct mbuf *spare = nullptr;
        struct write_chain wc;
        ASSERT_EQ(write_take_chain(&v.sc, &v.l, c.header, received, c.nbytes, c.extra, &spare, &wc), 0);
        EXPECT_EQ(wc.clusters, c.clusters);
        EXPECT_EQ(bool(wc.moved_inline), c.moved_inline);
        EXPECT_EQ(bool(wc.clamped), c.clamped);
        EXPECT_EQ(v.sc.recv_avail, c.clusters_in_vector - c.clusters);
        int n = 0;
        size_t total = 0;
        struct mbuf *last = nullptr;
        for (struct mbuf *m = v.l.l_held; m != nullptr; m = m->m_next) {
            n++;
            total += size_t(m->m_len);
            last = m;
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(n, c.clusters);
        EXPECT_EQ(total, wc.in_chain);
        EXPECT_EQ(size_t(last->m_len), c.last_len);
        EXPECT_EQ(!(last->m_flags & M_EXT), c.moved_inline) << "the last piece's storage";
        if (c.moved_inline && c.clusters == 1) {
            EXPECT_EQ(mtod(last, char *) - last->m_pktdat, WRITE_LEADING_SPACE);
            EXPECT_NE(spare, nullptr) << "the message's cluster stays until the send is done";
        }
        // Every piece but an inline last one is a cluster of the vector, none copied.
        for (struct mbuf *m = v.l.l_held; m != last; m = m->m_next)
            EXPECT_TRUE(m->m_flags & M_EXT);
        if (spare != nullptr)
            m_free(spare);
    });
}

constexpr size_t R = 2020;
constexpr int CL = 2048;

INSTANTIATE_TEST_SUITE_P(
    Table, WriteSplit,
    ::testing::Values(
        split_case{33, 16, 0, 0, 0, 1, true, 0, false}, split_case{33, 16, 0, 1, 1, 1, true, 1, false},
        split_case{33, 16, 0, 172, 172, 1, true, 172, false}, split_case{33, 16, 0, 173, 173, 1, false, 173, false},
        split_case{33, 16, 0, R - 1, R - 1, 1, false, R - 1, false}, split_case{33, 16, 0, R, R, 1, false, R, false},
        split_case{33, 16, 0, R + 1, R + 1, 2, true, 1, false},
        split_case{33, 16, 0, R + CL - 1, R + CL - 1, 2, false, CL - 1, false},
        split_case{33, 16, 0, R + CL, R + CL, 3, true, 0, false},
        split_case{33, 16, 0, 65507, 65507, 32, false, 65507 - (R + 30 * CL), false},
        // One filled cluster: the chain is that cluster, the rest is read from the client.
        split_case{1, 16, 0, 0, 0, 1, true, 0, false}, split_case{1, 16, 0, 172, 172, 1, true, 172, false},
        split_case{1, 16, 0, 173, 173, 1, false, 173, false}, split_case{1, 16, 0, R, R, 1, false, R, false},
        split_case{1, 16, 0, R + 1, R + 1, 1, false, R, false},
        split_case{1, 16, 0, R + CL, R + CL, 1, false, R, false},
        split_case{1, 16, 0, 65507, 65507, 1, false, R, false},
        // An address travels in the first cluster and counts against the inline limit.
        split_case{33, 36, 16, 156, 156, 1, true, 156, false}, split_case{33, 36, 16, 157, 157, 1, false, 157, false},
        // Claims beyond what was sent take only the clusters that hold what was sent.
        split_case{33, 16, 0, 5000, 100, 1, true, 100, true}, split_case{33, 16, 0, 5000, 3000, 2, false, 980, true},
        split_case{33, 16, 0, 70000, 65507, 32, false, 65507 - (R + 30 * CL), true},
        split_case{33, 16, 0, -1, 0, 1, true, 0, false}));

// The cache of file records: an entry per server connection id, 20 slots by connection id; a
// new client on an entry clears it; connection ids from 20 and entries past the table are
// never cached.
TEST(OcbCache, Rules)
{
    in_a_stack([] {
        auto info = [](int32_t scoid, int32_t coid, pid_t pid) {
            struct _msg_info i{};
            i.scoid = scoid;
            i.coid = coid;
            i.pid = pid;
            return i;
        };
        auto *f1 = reinterpret_cast<struct file *>(0x1010);
        auto *f2 = reinterpret_cast<struct file *>(0x2020);
        auto a = info(5, 3, 100), b = info(5, 4, 100), other = info(5, 3, 200);
        fp_local_cache(&a, f1);
        fp_local_cache(&b, f2);
        EXPECT_EQ(ocb_local_cache_find(&a), f1);
        EXPECT_EQ(ocb_local_cache_find(&b), f2);
        EXPECT_EQ(ocb_local_cache_find(&other), nullptr) << "another process";
        // The side-channel bit does not make another entry.
        auto side = info(5 | 0x40000000, 3, 100);
        EXPECT_EQ(ocb_local_cache_find(&side), f1);
        // A new process on the server connection id: all its slots go.
        fp_local_cache(&other, f2);
        EXPECT_EQ(ocb_local_cache_find(&other), f2);
        EXPECT_EQ(ocb_local_cache_find(&b), nullptr);
        b.pid = 200;
        EXPECT_EQ(ocb_local_cache_find(&b), nullptr) << "slot 4 was cleared";
        // A binding that ends clears its slot only.
        fp_local_cache(&b, f1);
        fp_local_uncache(&other);
        EXPECT_EQ(ocb_local_cache_find(&other), nullptr);
        EXPECT_EQ(ocb_local_cache_find(&b), f1);
        for (auto out : {info(6, 20, 100), info(6, -1, 100), info(ocb_cache_scoid_max, 1, 100), info(-3, 1, 100)}) {
            fp_local_cache(&out, f1);
            EXPECT_EQ(ocb_local_cache_find(&out), nullptr) << out.scoid << '/' << out.coid;
        }
        fp_local_uncache(&b);
    });
}

// Time limits: the time-out shrinks by the uptime gone, carried at a million microseconds;
// an invalid time-out is refused.
TEST(TimeLeft, ShrinksByTheTimeGone)
{
    in_a_stack([] {
        clock_source_manual(uint64_t(1) << 40);
        struct timeval tv{1, 500000}, start{};
        ASSERT_EQ(inittimeleft(&tv, &start), 0);
        clock_source_step(700000000ull);
        int ticks = gettimeleft(&tv, &start);
        EXPECT_EQ(tv.tv_sec, 0);
        EXPECT_EQ(tv.tv_usec, 800000);
        EXPECT_GT(ticks, 0);
        EXPECT_LE(ticks, hz);
        clock_source_step(900000000ull);
        gettimeleft(&tv, &start);
        EXPECT_EQ(tv.tv_sec, -1);
        EXPECT_EQ(tv.tv_usec, 900000);
        clock_source_platform();
        struct timeval bad{0, 1000000};
        EXPECT_EQ(inittimeleft(&bad, &start), -1);
        struct timeval neg{-1, 0};
        EXPECT_EQ(inittimeleft(&neg, &start), -1);
    });
}

} // namespace

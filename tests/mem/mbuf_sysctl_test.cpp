// kern.mbuf through the sysctl engine (the stack's own requests), and the exported variables
// that tools find by name.
#include <cerrno>

#include "mem_env.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"

namespace {

using namespace memtest;

// Every request goes through sysctl_dispatch with the full name {1, KERN_MBUF, node}, so the
// checks cover name lookup as well as the handler behind it.
class KernMbuf : public MbufTest {
protected:
    void SetUp() override
    {
        MbufTest::SetUp();
        // The static flag outlives the fixture object, so the sysctl tree and the name list are
        // set up once per process, however many tests run.
        static bool tree = false;
        if (!tree) {
            sysctl_init();
            nlist_init();
            tree = true;
        }
    }
    static int get(std::vector<int> name, void *out, size_t *len)
    {
        // A null new value with length 0 makes this a pure read; len carries the buffer size in
        // and the stored size out.
        return sysctl_dispatch(name.data(), (unsigned)name.size(), out, len, nullptr, 0, name.data(), nullptr,
                               nullptr);
    }
    static int get_int(int node, int *v)
    {
        size_t len = sizeof *v;
        return get({1, KERN_MBUF, node}, v, &len);
    }
    // A null old buffer with length 0 asks for nothing back, so the result is just the error of
    // the write.
    static int set_int(int node, int v)
    {
        std::vector<int> name{1, KERN_MBUF, node};
        size_t len = 0;
        return sysctl_dispatch(name.data(), 3, nullptr, &len, &v, sizeof v, name.data(), nullptr, nullptr);
    }
};

TEST_F(KernMbuf, ReadOnlySizes)
{
    int v = 0;
    ASSERT_EQ(get_int(MBUF_MSIZE, &v), 0);
    EXPECT_EQ(v, (int)sizeof(struct mbuf)) << "the record's real size";
    ASSERT_EQ(get_int(MBUF_MCLBYTES, &v), 0);
    EXPECT_EQ(v, mclbytes);
    EXPECT_NE(set_int(MBUF_MSIZE, 512), 0);
    EXPECT_NE(set_int(MBUF_MCLBYTES, 4096), 0);
    EXPECT_EQ(mclbytes, 2048);
}

TEST_F(KernMbuf, WritableLimitsAreChecked)
{
    int cur = 0;
    ASSERT_EQ(get_int(MBUF_NMBCLUSTERS, &cur), 0);
    EXPECT_EQ(cur, nmbclusters);
    // The cases run in order from the value read above: one below it is refused, 512 above it is
    // accepted. Each refusal comes before the accepted write to the same node.
    struct Case {
        int node, value, err;
    } cases[] = {
        {MBUF_NMBCLUSTERS, cur - 1, EINVAL},
        {MBUF_NMBCLUSTERS, cur + 512, 0},
        {MBUF_MBLOWAT, -1, EINVAL},
        {MBUF_MBLOWAT, 24, 0},
        {MBUF_MCLLOWAT, -1, EINVAL},
        {MBUF_MCLLOWAT, 4, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set_int(c.node, c.value), c.err) << c.node << " " << c.value;
    int v = 0;
    EXPECT_EQ(get_int(MBUF_NMBCLUSTERS, &v), 0);
    EXPECT_EQ(v, cur + 512);
    // The write has to reach the pools themselves, not just the variable that a later read
    // returns.
    EXPECT_EQ(mclpool.pr_hardlimit, (uint32_t)(cur + 512));
    EXPECT_EQ(mbpool.pr_minitems, 24u);
    EXPECT_EQ(mclpool.pr_minitems, 4u);
}

TEST_F(KernMbuf, StatsIsTheWholeBlock)
{
    // Holding one MT_SOOPTS mbuf during the read makes the counter at least 1, so a block of
    // zeroes cannot pass.
    struct mbuf *m = m_get(M_DONTWAIT, MT_SOOPTS);
    struct mbstat st;
    size_t len = sizeof st;
    ASSERT_EQ(get({1, KERN_MBUF, MBUF_STATS}, &st, &len), 0);
    EXPECT_EQ(len, 1052u);
    EXPECT_EQ(st.m_mtypes[MT_SOOPTS], mbstat.m_mtypes[MT_SOOPTS]);
    EXPECT_GE(st.m_mtypes[MT_SOOPTS], 1u);
    m_free(m);
}

TEST_F(KernMbuf, ExportedByName)
{
    struct Case {
        const char *name;
        void *addr;
        uint32_t size;
    } cases[] = {
        {"mbstat", &mbstat, 1052},
        {"_msize", &msize, 4},
        {"mclbytes", &mclbytes, 4},
        {"mbpool", &mbpool, (uint32_t)sizeof(struct pool)},
        {"mclpool", &mclpool, (uint32_t)sizeof(struct pool)},
    };
    for (const Case &c : cases) {
        const struct nlist_export *r = nlist_find(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        // The entry must point at the live variable; a copy with equal contents would fail here.
        EXPECT_EQ(r->n_addr, c.addr) << c.name;
        EXPECT_EQ(r->n_size, c.size) << c.name;
    }
}

} // namespace

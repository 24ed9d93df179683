// Packet tags: lookup order, copies along with packets, all-or-nothing chain copies, and the
// limits of the tag record.
#include <cerrno>

#include "mem_env.h"

namespace {

using namespace memtest;

// Each test starts from m_, one empty header mbuf. add() allocates a tag, fills its data with one
// byte and pushes it to the front of the list, so list() returns pairs of type and fill byte with
// the newest tag first. The tests build a list this way, run one operation and compare pointers or
// whole lists. After the prepend the mbuf owns the tag, and a test frees a tag itself only if it
// never attached it or has unlinked it.
class Tags : public MbufTest {
protected:
    struct mbuf *m_ = nullptr;
    void SetUp() override
    {
        // The base fixture is set up before m_ is allocated and torn down after m_ is freed.
        MbufTest::SetUp();
        m_ = m_gethdr(M_DONTWAIT, MT_DATA);
        m_->m_len = 0;
        m_->m_pkthdr.len = 0;
    }
    void TearDown() override
    {
        m_freem(m_);
        MbufTest::TearDown();
    }
    struct m_tag *add(struct mbuf *m, int type, uint8_t fill, int len = 4)
    {
        struct m_tag *t = m_tag_get(type, len, M_DONTWAIT);
        std::memset(m_tag_data(t), fill, (size_t)len);
        m_tag_prepend(m, t);
        return t;
    }
    static std::vector<std::pair<int, uint8_t>> list(struct mbuf *m)
    {
        std::vector<std::pair<int, uint8_t>> v;
        // A tag without data is listed with 0, as there is no byte to read.
        for (struct m_tag *t = m_tag_first(m); t; t = m_tag_next(m, t))
            v.emplace_back(t->m_tag_id, t->m_tag_len ? *(uint8_t *)m_tag_data(t) : 0);
        return v;
    }
};

using TagList = std::vector<std::pair<int, uint8_t>>;

TEST_F(Tags, FindContinuesAfterTheGivenTag)
{
    struct m_tag *a = add(m_, 17, 1);
    struct m_tag *b = add(m_, 1, 2);
    struct m_tag *c = add(m_, 17, 3);   // the list is now c, b, a
    EXPECT_EQ(m_tag_find(m_, 17, nullptr), c);
    // The search starts behind the given tag: c is skipped, b has type 1, so a is the next match.
    EXPECT_EQ(m_tag_find(m_, 17, c), a);
    EXPECT_EQ(m_tag_find(m_, 17, a), nullptr) << "searching from the last tag";
    EXPECT_EQ(m_tag_find(m_, 1, nullptr), b);
    EXPECT_EQ(m_tag_find(m_, 1, b), nullptr);
    // 65553 has the low 16 bits of 17, so a comparison cut to 16 bits would find c here.
    EXPECT_EQ(m_tag_find(m_, 65536 + 17, nullptr), nullptr) << "the full type argument is compared";
    EXPECT_EQ(m_tag_find(m_, 25, nullptr), nullptr);
}

TEST_F(Tags, CopyChainReplacesTheDestinationsTagsInOrder)
{
    add(m_, 1, 0xa);
    add(m_, 2, 0xb);
    add(m_, 14, 0xc);
    struct mbuf *to = m_gethdr(M_DONTWAIT, MT_DATA);
    to->m_len = 0;
    add(to, 99, 0xee);
    add(to, 98, 0xef);
    ASSERT_EQ(m_tag_copy_chain(to, m_), 1);
    EXPECT_EQ(list(to), list(m_));
    // Newest first, as in the source. Copying by plain prepending would give 1, 2, 14, and merging
    // would keep 98 and 99.
    EXPECT_EQ(list(to), (TagList{{14, 0xc}, {2, 0xb}, {1, 0xa}}));
    m_freem(to);   // its tags go with it
}

TEST_F(Tags, FailedCopyChainLeavesNoTags)
{
    add(m_, 1, 1);
    add(m_, 2, 2);
    add(m_, 3, 3);
    struct mbuf *to = m_gethdr(M_DONTWAIT, MT_DATA);
    to->m_len = 0;
    add(to, 9, 9);
    // Static because the hook is a lambda without captures; set to 0 separately so a repeated run
    // counts afresh.
    static int allocations;
    allocations = 0;
    malloc_bsd_heap_hook = [](void *block, size_t size) -> void * {
        // Block with size 0 is a free. It is neither counted nor failed, so the tags can still be
        // released.
        if (block && size == 0) {
            std::free(block);
            return nullptr;
        }
        if (!block && ++allocations == 2)
            return nullptr;   // the second copy fails
        return std::realloc(block, size);
    };
    int rc = m_tag_copy_chain(to, m_);
    malloc_bsd_heap_hook = nullptr;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m_tag_first(to), nullptr);
    EXPECT_EQ(list(m_).size(), 3u);
    m_freem(to);
}

TEST_F(Tags, DeleteOperationsRemoveEveryTag)
{
    struct m_tag *a = add(m_, 1, 1);
    add(m_, 2, 2);
    struct m_tag *c = add(m_, 3, 3);   // c, b, a
    m_tag_delete_chain(m_, c->m_tag_next);   // b and everything after it
    EXPECT_EQ(list(m_), (TagList{{3, 3}}));
    (void)a;
    add(m_, 4, 4);
    m_tag_delete_nonpersistent(m_);
    EXPECT_EQ(m_tag_first(m_), nullptr);
    struct m_tag *t = add(m_, 5, 5);
    m_tag_unlink(m_, t);
    EXPECT_EQ(m_tag_first(m_), nullptr);
    m_tag_free(t);
}

TEST_F(Tags, LengthIsBoundedByItsField)
{
    EXPECT_EQ(m_tag_get(1, -1, M_DONTWAIT), nullptr);
    EXPECT_EQ(m_tag_get(1, 65536, M_DONTWAIT), nullptr) << "would be stored truncated";
    struct m_tag *t = m_tag_get(1, 65535, M_DONTWAIT);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_tag_len, 65535);
    m_tag_free(t);
}

TEST_F(Tags, TagsTravelWithCopiesOfThePacket)
{
    add(m_, 18, 7, 40);
    m_->m_len = 20;
    m_->m_pkthdr.len = 20;
    struct mbuf *copies[] = {m_copypacket(m_, M_DONTWAIT), m_copym(m_, 0, M_COPYALL, M_DONTWAIT),
                             m_dup(m_, 0, 20, M_DONTWAIT)};
    for (struct mbuf *c : copies) {
        ASSERT_NE(c, nullptr);
        struct m_tag *t = m_tag_find(c, 18, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t, m_tag_first(m_)) << "a copy of its own";
        EXPECT_EQ(t->m_tag_len, 40);
        m_freem(c);
    }
    struct mbuf *tail = m_split(m_, 5, M_DONTWAIT);
    EXPECT_EQ(m_tag_first(tail), nullptr) << "the tail of a split has no tags";
    m_freem(tail);
}

TEST_F(Tags, AnMbufWithoutHeaderHasNoTags)
{
    struct mbuf *p = m_get(M_DONTWAIT, MT_DATA);
    p->m_len = 0;
    EXPECT_EQ(m_tag_find(p, 1, nullptr), nullptr);
    EXPECT_EQ(m_tag_first(p), nullptr);
    // m_ has no tags here, so the 0 comes from the missing packet header and not from a failed
    // allocation.
    EXPECT_EQ(m_tag_copy_chain(p, m_), 0);
    m_free(p);
}

} // namespace

// Two-pass removal: an object is freed exactly once, after every thread that held it has let
// go, and never touches what the threads have not taken yet.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core_env.h"
#include "sys/kern/tpass.h"

namespace {

constexpr int kThreads = 4;

struct object {
    struct tpass_counts counts;
    int id;
    struct tpass_link links[kThreads];
};

struct world {
    struct tpass_head removal[kThreads] = {};   // per thread: objects to drop
    struct tpass_head pending[kThreads] = {};   // per thread: insertions not yet taken
    std::vector<int> dropped[kThreads];         // callback calls: object ids per thread
    ex_lock_t lock = EX_LOCK_INITIALIZER;
    struct tpass_reminfo ri;
};

world *current;

void drop(void *obj, int tidx) { current->dropped[tidx].push_back(static_cast<object *>(obj)->id); }

void init_world(world &w)
{
    current = &w;
    w.ri.link_off = offsetof(object, links);
    w.ri.link_stride = sizeof(struct tpass_link);
    w.ri.head_stride = sizeof(struct tpass_head);
    w.ri.nthreads = kThreads;
    w.ri.callback = drop;
    w.ri.lock = &w.lock;
}

// Thread i is given the object: either it took it already (in its private structure) or the
// insertion waits on its pending list.
void give(world &w, object &o, int i, bool pending)
{
    if (!pending)
        return;
    tpass_push(&w.pending[i], &o, &w.ri, i);
    w.removal[i].count++;   // the thread's one count covers both lists
    w.pending[i].count--;
    o.counts.pending_ins++;
}

std::vector<object *> list_of(const struct tpass_head &done, int own, const struct tpass_reminfo &ri)
{
    std::vector<object *> out;
    for (void *p = done.first; p != nullptr; p = tpass_link_of(p, &ri, own)->next)
        out.push_back(static_cast<object *>(p));
    return out;
}

struct scenario {
    const char *what;
    unsigned pending_mask;  // threads whose insertion is still pending
    int own;                // the thread that starts the removal
};

class TwoPass : public ::testing::TestWithParam<scenario> {
protected:
    void SetUp() override { core_test::env_init(2); }
};

TEST_P(TwoPass, FreedOnceAfterEveryHolderLetGo)
{
    const scenario s = GetParam();
    world w;
    init_world(w);
    object o{};
    o.id = 7;
    // Another object waits on the remover's pending list: the removal must not touch it.
    object other{};
    other.id = 8;
    give(w, other, s.own, true);
    for (int i = 0; i < kThreads; i++)
        give(w, o, i, (s.pending_mask >> i) & 1);

    struct tpass_head done;
    tpass_start_rem(&o, w.removal, &done, s.own, &w.ri);

    int holders = 0;
    for (int i = 0; i < kThreads; i++)
        holders += !((s.pending_mask >> i) & 1);
    EXPECT_EQ(o.counts.pending_ins, 0) << s.what;
    EXPECT_EQ(other.counts.pending_ins, 1) << s.what << ": the other insertion stays pending";
    EXPECT_NE(tpass_link_of(&other, &w.ri, s.own)->prevp, nullptr);
    EXPECT_TRUE(w.dropped[s.own].empty() || w.dropped[s.own] == std::vector<int>{7}) << s.what;

    std::vector<object *> freed = list_of(done, s.own, w.ri);
    // Then every other thread drains its own removal list in its own time.
    int others_holding = 0;
    for (int i = 0; i < kThreads; i++)
        others_holding += i != s.own && !((s.pending_mask >> i) & 1);
    for (int i = 0; i < kThreads; i++) {
        if (i == s.own)
            continue;
        if (others_holding > 0) {
            EXPECT_TRUE(freed.empty()) << s.what << ": freed while another thread still holds it";
        }
        others_holding -= !((s.pending_mask >> i) & 1);
        struct tpass_head mine{};
        ex_lock(&w.lock);
        tpass_drain_locked(w.removal, &mine, i, &w.ri);
        ex_unlock(&w.lock);
        for (object *p : list_of(mine, i, w.ri))
            freed.push_back(p);
    }
    if (holders == 0) {
        ASSERT_EQ(list_of(done, s.own, w.ri).size(), 1u) << s.what << ": nobody held it: freed at once";
    }
    ASSERT_EQ(freed.size(), 1u) << s.what << ": freed exactly once";
    EXPECT_EQ(freed[0], &o);
    EXPECT_EQ(o.counts.pending_rem, 0);
    for (int i = 0; i < kThreads; i++) {
        bool held = !((s.pending_mask >> i) & 1);
        EXPECT_EQ(w.dropped[i].size(), held ? 1u : 0u) << s.what << ": thread " << i;
        EXPECT_EQ(w.removal[i].first, nullptr);
        EXPECT_EQ(w.removal[i].count, i == s.own ? 1 : 0) << "only the other object's insertion is left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, TwoPass,
    ::testing::Values(scenario{"every thread holds it", 0x0, 0}, scenario{"every thread holds it, last removes", 0x0, 3},
                      scenario{"nobody took it", 0xf, 1}, scenario{"only the remover holds it", 0xe, 0},
                      scenario{"two pending, two holding", 0x5, 1}, scenario{"pending on the remover only", 0x4, 2},
                      scenario{"held by one other", 0x7, 0}));

} // namespace

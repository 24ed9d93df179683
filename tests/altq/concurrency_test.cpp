// Disciplines changed while traffic flows: receive threads enqueue (classifying first, without
// the lock) and dequeue on one interface while the stack context attaches, fills, changes,
// empties, disables and detaches CBQ, HFSC, PRIQ, WFQ and RED under them. Nothing may be lost
// or freed twice, and ThreadSanitizer watches the accesses. And the classifier's table alone,
// walked by threads while its filters come and go.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "altq_harness.h"
#include "fake_if.h"
#include "stack_child.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

using namespace altq_test;

namespace {

vlink *shared_link;
std::atomic<uint64_t> sent_ok, taken, under_discipline;

void traffic(korvan_test::fake_if *)
{
    for (int i = 0; i < 400; i++) {
        pkt_spec s;
        s.dport = static_cast<uint16_t>(1000 + i % 3 * 1000);
        s.tos = i % 2 ? 0xb8 : 0;
        if (__atomic_load_n(&shared_link->ifq()->ifq_disc, __ATOMIC_ACQUIRE) == &ifq_altq)
            under_discipline++;
        if (shared_link->send(s) == 0)
            sent_ok++;
        if (i % 2 == 0)
            if (struct mbuf *m = shared_link->take()) {
                m_freem(m);
                taken++;
            }
    }
}

void cbq_round(const std::string &n)
{
    auto a = rec<altq_ifreq>(n);
    ASSERT_EQ(command(cbqioctl, CBQ_IF_ATTACH, &a), 0);
    auto add = [&](uint32_t parent, uint32_t pri, uint32_t npb, int flags) {
        auto c = rec<cbq_add_class>(n);
        c.spec = {pri, npb, 30, 200, -100, 100, parent, parent, 1000, flags};
        EXPECT_EQ(command(cbqioctl, CBQ_ADD_CLASS, &c), 0);
        return c.class_handle;
    };
    uint32_t root = add(0, 0, 800, CBQCLF_ROOTCLASS | CBQCLF_WRR);
    add(root, 1, 8000, CBQCLF_DEFCLASS);
    add(root, 6, 8000, CBQCLF_CTLCLASS);
    uint32_t a1 = add(root, 2, 2000, CBQCLF_RED);
    auto f = rec<altq_add_filter>(n);
    f.handle = a1;
    f.filter = filter4("", 32, "", 32, 2000);
    ASSERT_EQ(command(cbqioctl, CBQ_ADD_FILTER, &f), 0);
    ASSERT_EQ(command(cbqioctl, CBQ_ENABLE, &a), 0);
    // Changes under traffic: a class comes and goes, its filter with it.
    for (int i = 0; i < 5; i++) {
        uint32_t extra = add(root, 3, 4000, 0);
        auto g = rec<altq_add_filter>(n);
        g.handle = extra;
        g.filter = filter4("", 32, "", 32, 3000);
        command(cbqioctl, CBQ_ADD_FILTER, &g);
        auto d = rec<altq_handle_req>(n);
        d.handle = extra;
        EXPECT_EQ(command(cbqioctl, CBQ_DEL_CLASS, &d), 0);
    }
    ASSERT_EQ(command(cbqioctl, CBQ_IF_DETACH, &a), 0);
}

void hfsc_round(const std::string &n)
{
    auto a = rec<altq_ifreq_arg>(n);
    a.arg = 10000000;
    ASSERT_EQ(command(hfscioctl, HFSC_IF_ATTACH, &a), 0);
    auto add = [&](uint32_t parent, struct service_curve rt, int flags) {
        auto c = rec<hfsc_add_class>(n);
        c.parent_handle = parent;
        c.service_curve = rt;
        c.flags = flags;
        EXPECT_EQ(command(hfscioctl, HFSC_ADD_CLASS, &c), 0);
        return c.class_handle;
    };
    uint32_t root = add(0, {0, 0, 0}, 0);
    uint32_t d = add(root, {0, 0, 5000000}, HFCF_DEFAULTCLASS);
    auto m = rec<hfsc_modify_class>(n);
    m.class_handle = d;
    m.service_curve = {0, 0, 10000000};
    m.sctype = HFSC_LINKSHARINGSC;
    ASSERT_EQ(command(hfscioctl, HFSC_MOD_CLASS, &m), 0);
    auto e = rec<altq_ifreq>(n);
    ASSERT_EQ(command(hfscioctl, HFSC_ENABLE, &e), 0);
    for (int i = 0; i < 5; i++) {
        m.service_curve = {0, 0, static_cast<uint32_t>(1000000 * (i + 1))};
        m.sctype = i % 2 ? HFSC_UPPERLIMITSC : HFSC_REALTIMESC;
        EXPECT_EQ(command(hfscioctl, HFSC_MOD_CLASS, &m), 0);
    }
    ASSERT_EQ(command(hfscioctl, HFSC_IF_DETACH, &e), 0);
}

void priq_round(const std::string &n)
{
    auto a = rec<altq_ifreq_arg>(n);
    ASSERT_EQ(command(priqioctl, PRIQ_IF_ATTACH, &a), 0);
    auto c = rec<priq_add_class>(n);
    c.pri = 1;
    c.flags = PRCF_DEFAULTCLASS;
    ASSERT_EQ(command(priqioctl, PRIQ_ADD_CLASS, &c), 0);
    ASSERT_EQ(command(priqioctl, PRIQ_ENABLE, &a), 0);
    for (int i = 0; i < 5; i++) {
        auto hi = rec<priq_add_class>(n);
        hi.pri = 9;
        hi.flags = PRCF_RIO;
        EXPECT_EQ(command(priqioctl, PRIQ_ADD_CLASS, &hi), 0);
        auto f = rec<priq_add_filter>(n);
        f.class_handle = hi.class_handle;
        f.filter = filter4("", 32, "", 32, 0, 0, 0, 0xb8, 0xfc);
        command(priqioctl, PRIQ_ADD_FILTER, &f);
        auto d = rec<priq_delete_class>(n);
        d.handle = hi.class_handle;
        EXPECT_EQ(command(priqioctl, PRIQ_DEL_CLASS, &d), 0);
    }
    ASSERT_EQ(command(priqioctl, PRIQ_IF_DETACH, &a), 0);
}

void single_round(const std::string &n, altq_ioctl_fn fn)
{
    auto a = rec<altq_ifreq>(n);
    ASSERT_EQ(command(fn, ALTQ_IOW(ALTQ_NUM_ATTACH, 16), &a), 0);
    ASSERT_EQ(command(fn, ALTQ_IOW(ALTQ_NUM_ENABLE, 16), &a), 0);
    if (fn == wfqioctl) {
        auto c = rec<wfq_conf>(n);
        c.nqueues = 64;
        EXPECT_EQ(command(fn, WFQ_CONFIG, &c), 0);
    } else if (fn == redioctl) {
        auto c = rec<red_conf>(n);
        c.red_limit = 30;
        c.red_flags = REDF_FLOWVALVE | REDF_ECN;
        EXPECT_EQ(command(fn, RED_CONFIG, &c), 0);
    }
    ASSERT_EQ(command(fn, ALTQ_IOW(ALTQ_NUM_DISABLE, 16), &a), 0);
    ASSERT_EQ(command(fn, ALTQ_IOW(ALTQ_NUM_DETACH, 16), &a), 0);
}

TEST(AltqConcurrency, DisciplinesChangeWhileTrafficFlows)
{
    int status = stack_test::run_stack(
        {"-t", "4"},
        [] {
            korvan_test::fake_source *src[3] = {};
            stack_test::in_stack([&] {
                shared_link = new vlink("cc0", 10000000);
                for (auto &s : src) {
                    s = korvan_test::fake_if_add_source(shared_link->fif(), {}, 0);
                    s->work = traffic;
                }
            });
            const std::string n = "cc0";
            void (*rounds[])(const std::string &) = {
                cbq_round,
                hfsc_round,
                priq_round,
                [](const std::string &x) { single_round(x, wfqioctl); },
                [](const std::string &x) { single_round(x, redioctl); },
                [](const std::string &x) { single_round(x, rioioctl); },
                [](const std::string &x) { single_round(x, blueioctl); },
                [](const std::string &x) { single_round(x, fifoqioctl); },
            };
            auto pass = [&] {
                for (auto round : rounds) {
                    for (auto *s : src)
                        s->kick();
                    stack_test::in_stack([&] {
                        round(n);
                        for (auto *s : src)
                            s->kick();
                        round(n);
                    });
                }
            };
            for (int r = 0; r < 3; r++)
                pass();
            // On a loaded machine the receive threads may not have run while any discipline was
            // on: more passes until they have (what the test is about is their meeting).
            for (int r = 0; r < 100 && under_discipline.load() == 0; r++)
                pass();
            // Until the receive work has run and stopped, then nothing may be left but what the
            // FIFO holds.
            auto runs = [&] {
                uint64_t k = 0;
                for (auto *s : src)
                    k += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
                return k;
            };
            EXPECT_TRUE(stack_test::eventually([&] { return runs() > 0; }));
            uint64_t before = ~uint64_t{0};
            EXPECT_TRUE(stack_test::eventually([&] {
                uint64_t now = runs();
                bool still = now == before;
                before = now;
                return still;
            }));
            stack_test::in_stack([&] {
                for (auto *s : src)
                    korvan_test::fake_if_remove_source(s);
                EXPECT_EQ(shared_link->ifq()->altq_disc, nullptr);
                EXPECT_EQ(shared_link->ifq()->ifq_disc, &ifq_fifo);
                int left = shared_link->ifq()->ifq_len;
                int drained = 0;
                while (struct mbuf *m = shared_link->take()) {
                    m_freem(m);
                    drained++;
                }
                EXPECT_EQ(drained, left) << "the queue's count is what it holds";
                EXPECT_GT(sent_ok.load(), 0u);
                EXPECT_GT(under_discipline.load(), 0u) << "traffic met the disciplines";
                delete shared_link;
            });
        },
        300);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status 0x" << std::hex << status;
}

// Four threads classify four flows while the stack context adds and removes filters in the
// wildcard bucket and in an address's own bucket (one by one, by class), and at the end removes
// every filter. The filter present throughout always matches until the table is emptied, the
// flow nobody names never matches, a churned flow matches its own class or nothing; no walk
// reads a filter after it was freed (the sanitizer builds watch).
TEST(AltqConcurrency, ClassifierWalksWhileFiltersChange)
{
    in_fresh_stack([] {
        struct acc_table t;
        acc_table_init(&t);
        uint32_t h = 0;
        union altq_filter stable = filter4("", 32, "", 32, 1000);
        ASSERT_EQ(acc_add_filter(&t, &stable, altq_token(1), &h), 0);
        struct flow_case {
            uint16_t dport;
            const char *dst;
            uint32_t want;
            bool churned;
        };
        const flow_case cases[] = {
            {1000, "192.0.2.9", 1, false},  // the filter present throughout
            {2000, "192.0.2.9", 2, true},   // a wildcard filter that comes and goes
            {3000, "192.0.2.7", 3, true},   // one in the bucket of its address
            {4000, "192.0.2.9", 0, false},  // nobody's
        };
        std::vector<struct mbuf *> pkts;
        for (const flow_case &c : cases) {
            pkt_spec s;
            s.dst = c.dst;
            s.dport = c.dport;
            pkts.push_back(make_packet(s));
        }
        std::atomic<bool> stop{false}, emptied{false};
        std::atomic<uint64_t> walks{0}, wrong{0};
        auto walker = [&] {
            while (!stop.load()) {
                for (size_t i = 0; i < std::size(cases); i++) {
                    uint32_t got = altq_token_handle(acc_classify(&t, pkts[i], ALTQ_AF_INET));
                    bool may_miss = cases[i].churned || emptied.load();  // read after the walk
                    if (got != cases[i].want && !(got == 0 && may_miss))
                        wrong++;
                    walks++;
                }
            }
        };
        std::vector<std::thread> walkers;
        for (int i = 0; i < 4; i++)
            walkers.emplace_back(walker);
        int failed = 0;
        for (int round = 0; round < 3000 && failed == 0; round++) {
            union altq_filter wild = filter4("", 32, "", 32, 2000);
            union altq_filter addr = filter4("192.0.2.7", 32, "", 32, 3000);
            uint32_t hw = 0, ha = 0;
            failed += acc_add_filter(&t, &wild, altq_token(2), &hw) != 0;
            failed += acc_add_filter(&t, &addr, altq_token(3), &ha) != 0;
            if (round % 2 == 0) {
                failed += acc_delete_filter(&t, hw) != 0;
                failed += acc_delete_filter(&t, ha) != 0;
            } else {
                acc_discard_filters(&t, altq_token(3), 0);
                acc_discard_filters(&t, altq_token(2), 0);
            }
        }
        EXPECT_EQ(acc_filter_count(&t), 1);
        emptied.store(true);
        acc_discard_filters(&t, nullptr, 1);
        EXPECT_EQ(acc_filter_count(&t), 0);
        uint64_t at_empty = walks.load();
        while (walks.load() < at_empty + 100)
            std::this_thread::yield();
        stop.store(true);
        for (std::thread &w : walkers)
            w.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_GT(at_empty, 0u);
        for (struct mbuf *m : pkts)
            m_freem(m);
        acc_table_fini(&t);
    });
}

}  // namespace

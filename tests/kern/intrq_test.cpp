// Protocol input queues and the holder's drain of the work list.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core_env.h"
#include "sys/kern/intrq.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"

namespace {

// Packets are plain records here: the handlers only note which queue served them.
std::vector<std::string> served;
struct intrq qa, qb, qc;
// Packets are not freed; the slots are reused in turn. 512 is far more than one test has in
// flight, so a queued packet is not overwritten.
struct mbuf pkts[512];
int next_pkt;

struct mbuf *pkt()
{
    struct mbuf *m = &pkts[next_pkt++ % 512];
    *m = {};
    return m;
}

// Appending needs pkt_ex held. The first packet also puts the queue on the work list, so tests
// need no separate link step.
void put(struct intrq *q)
{
    ex_lock(&stk_ctl.pkt_ex);
    ASSERT_EQ(intrq_append_locked(q, pkt()), 0);
    ex_unlock(&stk_ctl.pkt_ex);
}

void serve_a(struct mbuf *) { served.push_back("A"); }
void serve_b(struct mbuf *) { served.push_back("B"); }
void serve_c(struct mbuf *) { served.push_back("C"); }
// A handler that hands work on to another queue, as protocol input does.
void serve_a_then_c(struct mbuf *)
{
    // The conditions below let one packet through: qc must be empty and fewer than three packets
    // served.
    served.push_back("A");
    if (qc.drops == 0 && qc.len == 0 && served.size() < 3)
        put(&qc);
}

class InputQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_test::env_init(2);
        served.clear();
        intrq_init(&qa, serve_a, 8);
        intrq_init(&qb, serve_b, 8);
        intrq_init(&qc, serve_c, 8);
        stk_ctl.pkt_worklist = nullptr;
    }
    // Runs process_pkts as the holder; returns its count.
    static int drain()
    {
        // Stays -1 if the function did not run, which no expected count matches.
        int n = -1;
        core_test::run_as_holder([&n] {
            struct work_thread *wtp = nw_thread_istracked();
            // process_pkts returns with pkt_ex held and interrupts deferred; nw_ex_leave ends
            // both, so it must follow the call.
            n = process_pkts(&stk_ctl, wtp);
            EXPECT_EQ(wtp->intr_defer, 1) << "returns inside a deferral section";
            nw_ex_leave(&stk_ctl.pkt_ex, wtp);
        });
        return n;
    }
};

// The two queues take turns at the head of the work list, so three packets each come out as A, B,
// A, B, A, B. A drained queue leaves the list and points to itself.
TEST_F(InputQueues, OnePacketPerQueuePerTurn)
{
    for (int i = 0; i < 3; i++)
        put(&qa);
    for (int i = 0; i < 3; i++)
        put(&qb);
    EXPECT_EQ(stk_ctl.pkt_worklist, &qa);
    EXPECT_TRUE(intrq_on_worklist(&qb));
    EXPECT_EQ(drain(), 6);
    EXPECT_EQ(served, (std::vector<std::string>{"A", "B", "A", "B", "A", "B"}));
    EXPECT_EQ(stk_ctl.pkt_worklist, nullptr);
    EXPECT_FALSE(intrq_on_worklist(&qa));
    EXPECT_FALSE(intrq_on_worklist(&qb));
    EXPECT_EQ(qa.next, &qa) << "self-linked again";
    EXPECT_EQ(qa.len, 0);
}

// qc is linked behind qb while A is being served, so the order is A, B, C and the returned count
// of 3 includes the packet that did not exist at the start.
TEST_F(InputQueues, WorkQueuedByAHandlerIsServedInTheSameCall)
{
    qa.handler = serve_a_then_c;
    put(&qa);
    put(&qb);
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(served, (std::vector<std::string>{"A", "B", "C"}));
}

// With a limit of 8 the ninth append returns ENOBUFS, raises drops to 1 and leaves len at 8, so
// the drain still serves eight.
TEST_F(InputQueues, FullQueueCountsADrop)
{
    ex_lock(&stk_ctl.pkt_ex);
    for (int i = 0; i < qa.maxlen; i++)
        EXPECT_EQ(intrq_append_locked(&qa, pkt()), 0);
    EXPECT_EQ(intrq_append_locked(&qa, pkt()), ENOBUFS);
    ex_unlock(&stk_ctl.pkt_ex);
    EXPECT_EQ(qa.drops, 1);
    EXPECT_EQ(qa.len, qa.maxlen);
    EXPECT_EQ(drain(), qa.maxlen);
}

// A queue that keeps its packets another way serves them through its dequeue operation.
TEST_F(InputQueues, DequeueOperationOfAQueue)
{
    static std::vector<struct mbuf *> own;
    own.clear();
    qc.dequeue = [](struct intrq *q) -> struct mbuf * {
        if (own.empty())
            return nullptr;
        struct mbuf *m = own.back();
        own.pop_back();
        q->len--;
        return m;
    };
    ex_lock(&stk_ctl.pkt_ex);
    for (int i = 0; i < 3; i++) {
        own.push_back(pkt());
        // The append function is bypassed here, so the test keeps len in step with the packets
        // itself and links the queue by hand below.
        qc.len++;
    }
    intrq_link_locked(&qc);
    ex_unlock(&stk_ctl.pkt_ex);
    put(&qa);
    EXPECT_EQ(drain(), 4);
    // qc was linked first and gives up one packet per turn: C, then A, then its two others.
    EXPECT_EQ(served, (std::vector<std::string>{"C", "A", "C", "C"}));
    EXPECT_FALSE(intrq_on_worklist(&qc));
}

} // namespace

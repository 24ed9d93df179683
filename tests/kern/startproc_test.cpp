// Requests through real client messages: the fast path's reply conventions, the other byte
// order, the framework for everything else, and service by the clients' priorities.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "kern_support.h"
#include "plat/errno.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/proc.h"

using kern_test::Stack;

namespace {

// What the test handlers do, and what they saw.
struct HandlerPlan {
    // Returned unchanged by the handler, so a case can choose the default code, an errno value, a
    // plain status reply or a number of reply parts.
    int result = 0;
    long status = 0;
    const char *data = nullptr;
};
HandlerPlan plan;
std::vector<std::string> served;
// Only the address matters: receive() plants it in the OCB cache, and the handler records the
// pointer it is given, so a test can tell that the fast path passed on the cached OCB.
int ocb_token;
void *seen_ocb;

// The layout is 2 + 2 + 12 = 16 bytes with the type first, which fits the 64-byte buffers that
// receive() supplies.
struct Request {
    uint16_t type;
    uint16_t pad;
    char tag[12];
};

// Logs the tag, then answers as `plan` directs. The first iov points straight at plan.data and
// nothing is copied, so that string must live until the reply is sent; the cases use literals. A
// result of -1 then sends that one part.
int test_handler(resmgr_context_t *ctp, void *msg, void *ocb)
{
    seen_ocb = ocb;
    served.push_back(static_cast<Request *>(msg)->tag);
    ctp->status = plan.status;
    if (plan.data != nullptr)
        SETIOV(&ctp->iov[0], plan.data, std::strlen(plan.data));
    return plan.result;
}

} // namespace

// The table files are bound with, as these tests need it: the fast-path types lead to the test
// handler.
template <typename M>
int handle(resmgr_context_t *ctp, M *msg, void *ocb)
{
    return test_handler(ctp, msg, ocb);
}
resmgr_io_funcs_t make_table()
{
    // Zeroed first, so an entry not assigned below stays null instead of holding a stray pointer.
    resmgr_io_funcs_t t = {};
    t.nfuncs = _RESMGR_IO_NFUNCS;
    t.read = handle<io_read_t>;
    t.write = handle<io_write_t>;
    t.stat = handle<io_stat_t>;
    t.devctl = handle<io_devctl_t>;
    t.lseek = handle<io_lseek_t>;
    t.fdinfo = handle<io_fdinfo_t>;
    t.msg = handle<io_msg_t>;
    return t;
}
const resmgr_io_funcs_t test_io_funcs = make_table();

namespace {

// The status starts at -2, which is neither the -1 of a failed MsgSend nor a status used in these
// tests, so finding it later means the client has not come back from its send.
struct Outcome {
    long status = -2;
    int error = 0;
    char reply[32] = {};
};

class Requests : public testing::Test {
protected:
    void SetUp() override
    {
        // The plan and the log are globals shared with the handler, so whatever the previous test
        // left must go before a request arrives.
        plan = {};
        served.clear();
        stack_ = std::make_unique<Stack>();
        ASSERT_EQ(msg_init(), 0);
        // The tables are process-wide. The old ones are kept so that TearDown can put them back
        // for tests that follow.
        saved_tables_ = request_tables;
        const struct request_tables tables = {nullptr, nullptr, &test_io_funcs};
        request_tables_set(&tables);
        chid_ = ChannelCreate(0);
        ASSERT_GT(chid_, 0);
        // A plain connection id (no side-channel bit), small enough for the OCB cache.
        coid_ = ConnectAttach(0, 0, chid_, 0, 0);
        ASSERT_GE(coid_, 0);
        ASSERT_LT(coid_, OCB_CACHE_COIDS);
    }
    void TearDown() override
    {
        // Clients go first because their threads send on coid_. A client that was never answered
        // would block the join here for ever, so each test must see its requests replied to.
        for (auto &t : clients_)
            t.join();
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
        msg_fini();
        request_tables_set(&saved_tables_);
        stack_.reset();
    }
    // A client thread at `prio` sends one request of `type`.
    Outcome *send(uint16_t type, const char *tag, int prio = 10)
    {
        // Each outcome has its own allocation, so the pointer held by the client thread and the
        // caller stays valid when the vector grows.
        outcomes_.push_back(std::make_unique<Outcome>());
        Outcome *o = outcomes_.back().get();
        clients_.emplace_back([this, o, type, tag, prio] {
            struct sched_param sp = {};
            sp.sched_priority = prio;
            SchedSet(0, 0, SCHED_NOCHANGE, &sp);
            Request r = {type, 0, {}};
            // The request is zero-filled and at most 11 characters are copied, so the tag is
            // always terminated and the handler can read it as a string.
            std::strncpy(r.tag, tag, sizeof r.tag - 1);
            o->status = MsgSend(coid_, &r, sizeof r, o->reply, sizeof o->reply);
            // errno belongs to the thread, so it has to be saved here and not in the test body.
            o->error = o->status == -1 ? errno : 0;
        });
        return o;
    }
    // The receive loop's part: one message into a free proc, queued to run startproc.
    // In-process requests all carry the layer's default priority; `prio` stands in for the
    // priority the kernel reports for a client.
    struct lwp *receive(bool cache_ocb = true, int16_t extra_flags = 0, int prio = -1)
    {
        // Does by hand what leads up to startproc: take a proc, receive into its context, bind the
        // connection, queue it. Nothing is served until the test calls stack_->run().
        struct lwp *p = proc_take(&stk_ctl);
        EXPECT_NE(p, nullptr);
        // The context keeps a raw pointer into this buffer, so the fixture owns it until the test
        // is over.
        buffers_.emplace_back(64);
        resmgr_context_t *ctp = &p->l_ctp;
        ctp->msg = buffers_.back().data();
        ctp->msg_max_size = 64;
        // Blocks until a client has sent, which also makes it safe to call straight after send()
        // has merely started the thread.
        ctp->rcvid = MsgReceive(chid_, ctp->msg, 64, &ctp->info);
        EXPECT_GT(ctp->rcvid, 0);
        ctp->size = ctp->info.msglen;
        ctp->info.flags = (int16_t)(ctp->info.flags | extra_flags);
        if (prio >= 0)
            ctp->info.priority = (int16_t)prio;
        // The connection's slot is found by scoid and then coid. The node and process ids are
        // filled in too, so that the entry matches this client; without the binding the request
        // ends in EBADF.
        if (cache_ocb) {
            struct ocb_cache_entry *e = ocb_cache_entry_of(ctp->info.scoid);
            EXPECT_NE(e, nullptr);
            EXPECT_LT(ctp->info.coid, OCB_CACHE_COIDS);
            e->nd = ctp->info.nd;
            e->pid = ctp->info.pid;
            e->ocb[ctp->info.coid] = &ocb_token;
        }
        pcreat(p, startproc, &stk_ctl);
        return p;
    }
    void join_clients()
    {
        for (auto &t : clients_)
            t.join();
        // Cleared because joining a thread twice throws, and TearDown joins whatever is still
        // listed.
        clients_.clear();
    }
    std::unique_ptr<Stack> stack_;
    struct request_tables saved_tables_ = {};
    int chid_ = -1, coid_ = -1;
    std::vector<std::thread> clients_;
    std::vector<std::unique_ptr<Outcome>> outcomes_;
    std::list<std::vector<char>> buffers_;
};

struct ResultCase {
    int result;
    long status;
    const char *data;
    long want_status;
    int want_error;
    const char *want_reply;
};

TEST_F(Requests, HandlerResultsBecomeReplies)
{
    // In order: the default code becomes ENOSYS, a positive result becomes the client's errno,
    // zero returns the status 3 without data, -1 returns status 7 with one part, and one part more
    // than LWP_REPLY_PARTS fails with EMSGSIZE.
    const ResultCase cases[] = {
        {_RESMGR_DEFAULT, 0, nullptr, -1, ENOSYS, ""},
        {EPERM, 0, nullptr, -1, EPERM, ""},
        {0, 3, nullptr, 3, 0, ""},
        {-1, 7, "hello", 7, 0, "hello"},
        {_RESMGR_NPARTS(LWP_REPLY_PARTS + 1), 0, nullptr, -1, EMSGSIZE, ""},
    };
    for (const auto &c : cases) {
        // The plan must be in place before run() calls the handler, and the join must come before
        // the outcome is read, since the client thread writes it.
        plan = {c.result, c.status, c.data};
        Outcome *o = send(0x101, "r");
        receive();
        stack_->run();
        join_clients();
        EXPECT_EQ(o->status, c.want_status) << c.result;
        EXPECT_EQ(o->error, c.want_error) << c.result;
        EXPECT_STREQ(o->reply, c.want_reply) << c.result;
        EXPECT_EQ(seen_ocb, &ocb_token);
    }
    // Five requests have been served by now, so a count of one shows that served requests do not
    // leave their procs counted as used.
    EXPECT_EQ(stk_ctl.nprocs_used, 1);
}

TEST_F(Requests, NoReplyLeavesTheClientWaiting)
{
    plan.result = _RESMGR_NOREPLY;
    Outcome *o = send(0x102, "w");
    struct lwp *p = receive();
    // Copied before run(), so that the late reply does not depend on what the proc's context holds
    // after the request was served.
    int rcvid = p->l_ctp.rcvid;
    stack_->run();
    EXPECT_EQ(o->status, -2) << "still blocked";
    // Stands in for a handler that replies later. It also frees the client, without which the join
    // below would never return.
    ASSERT_EQ(MsgReply(rcvid, 42, nullptr, 0), 0);
    join_clients();
    EXPECT_EQ(o->status, 42);
}

TEST_F(Requests, OtherByteOrderIsRefused)
{
    Outcome *o = send(0x106, "d");
    // The OCB is cached here, so the refusal can only come from the byte-order flag and not from a
    // missing binding.
    receive(true, MI_ENDIAN_DIFF);
    stack_->run();
    join_clients();
    EXPECT_EQ(o->error, EENDIAN);
    EXPECT_TRUE(served.empty());
}

TEST_F(Requests, UnboundConnectionGetsEbadf)
{
    Outcome *o = send(0x104, "s");
    receive(false);
    stack_->run();
    join_clients();
    EXPECT_EQ(o->error, EBADF);
    EXPECT_TRUE(served.empty());
}

TEST_F(Requests, OtherTypesGoToTheFramework)
{
    // A close on a connection the framework never bound: the framework answers it.
    Outcome *o = send(0x116, "close");
    receive();
    stack_->run();
    join_clients();
    EXPECT_EQ(o->status, -1);
    EXPECT_EQ(o->error, EBADF);
    EXPECT_TRUE(served.empty());
}

TEST_F(Requests, ServedByClientPriorityThenArrival)
{
    plan.result = 0;
    const struct {
        const char *tag;
        int prio;
    } clients[] = {{"10a", 10}, {"20", 20}, {"10b", 10}};
    // Sending and receiving in pairs fixes the arrival order. Starting all three threads first
    // would leave it to the scheduler.
    for (auto &c : clients) {
        send(0x113, c.tag, c.prio);
        receive(true, 0, c.prio);   // queued, not yet run
    }
    stack_->run();
    join_clients();
    // "20" arrived second but runs first; the two of priority 10 keep their order of arrival.
    EXPECT_EQ(served, (std::vector<std::string>{"20", "10a", "10b"}));
}

} // namespace

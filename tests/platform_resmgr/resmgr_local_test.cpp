// The framework over in-process connections: opens bind, I/O reaches the binding, closes end
// bindings (close_ocb once per OCB), dup names only bound connections, a pool grows to its
// maximum under load, unblock reaches the held request, and malformed messages get error replies
// while the server goes on serving.
#include "rm_fixture.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace rmtest;

namespace {

constexpr const char *kPath = "/dev/rmtest";

struct Events {
    std::mutex m;
    std::condition_variable cv;
    int close_dup = 0;
    int close_ocb = 0;
    int unblocks = 0;
    int parked = 0;       // receive id of a parked read
    bool hold_seek = false;        // hold the next message between its handler and its answer
    bool seek_held = false;
    bool close_answered = false;
    bool close_answered_while_held = false;
    void bump(int &field)
    {
        std::lock_guard<std::mutex> g(m);
        field++;
        cv.notify_all();
    }
    // Waits (with a generous bound) until pred holds under the lock.
    template <class P> bool wait(P pred)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), pred);
    }
};
Events *ev;

int count_close_dup(resmgr_context_t *ctp, io_close_t *msg, void *ocb)
{
    ev->bump(ev->close_dup);
    return iofunc_close_dup_default(ctp, msg, ocb);
}
int count_close_ocb(resmgr_context_t *ctp, void *r, void *ocb)
{
    ev->bump(ev->close_ocb);
    return iofunc_close_ocb_default(ctp, r, ocb);
}
// A read that never completes by itself: its receive id is kept for the unblock.
int parking_read(resmgr_context_t *ctp, io_read_t *, void *)
{
    std::lock_guard<std::mutex> g(ev->m);
    ev->parked = ctp->rcvid;
    ev->cv.notify_all();
    return _RESMGR_NOREPLY;
}
int counting_unblock(resmgr_context_t *ctp, io_pulse_t *msg, void *ocb)
{
    {
        std::lock_guard<std::mutex> g(ev->m);
        EXPECT_EQ(msg->type, _IO_PULSE);
        EXPECT_EQ(ctp->rcvid, ev->parked);
        ev->unblocks++;
        ev->cv.notify_all();
    }
    return iofunc_unblock_default(ctp, msg, ocb);
}

// The OCB lock's release is the last step of a message before its answer. A seek marked to be
// held waits there, so that a close of its connection meets a message still in flight; it
// waits for that close to be answered, or 300 ms at most: a correct close is answered only
// after this answer, so the wait ends by its time limit.
int holding_unlock(resmgr_context_t *ctp, void *reserved, void *ocb)
{
    int r = iofunc_unlock_ocb_default(ctp, reserved, ocb);
    std::unique_lock<std::mutex> g(ev->m);
    if (ev->hold_seek) {
        ev->hold_seek = false;
        ev->seek_held = true;
        ev->cv.notify_all();
        ev->cv.wait_for(g, std::chrono::milliseconds(300), [] { return ev->close_answered; });
        ev->close_answered_while_held = ev->close_answered;
    }
    return r;
}

void on_signal(int) {}

class LocalRm : public ::testing::Test {
protected:
    RootDir root;
    // What the server's threads use goes after them: the disconnects of the connections that
    // TearDown detaches may still be served (closing their bindings) until the pool is gone.
    Events events;
    iofunc_attr_t attr;
    resmgr_connect_funcs_t cf;
    resmgr_io_funcs_t io;
    PoolServer srv;
    int id = -1;
    std::vector<int> coids;

    void SetUp() override
    {
        ev = &events;
        iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf, _RESMGR_IO_NFUNCS, &io);
        io.close_dup = count_close_dup;
        io.close_ocb = count_close_ocb;
        io.read = parking_read;
        io.unblock = counting_unblock;
        io.unlock_ocb = holding_unlock;
        iofunc_attr_init(&attr, PLAT_S_IFNAM | 0666, nullptr, nullptr);
        attr.nbytes = 1000;
        id = resmgr_attach(srv.dpp(), nullptr, kPath, _FTYPE_ANY, 0, &cf, &io, &attr);
        ASSERT_GT(id, 0);
        srv.start();
    }
    void TearDown() override
    {
        for (int c : coids)
            ConnectDetach(c);
    }

    int connection()
    {
        int c = ConnectAttach(0, 0, srv.chid(), SIDE_CHANNEL, 0);
        EXPECT_GE(c, 0);
        coids.push_back(c);
        return c;
    }
    // Sends raw bytes; returns the status, or -errno.
    long send(int coid, const Bytes &m, void *reply = nullptr, size_t rlen = 0)
    {
        long r = MsgSend(coid, m.data(), m.size(), reply, rlen);
        return r < 0 ? -errno : r;
    }
    int open_one()
    {
        int c = connection();
        EXPECT_EQ(send(c, connect_msg(kPath, _IO_CONNECT_OPEN, 0, 3)), 0);
        return c;
    }
    int64_t seek(int coid, int64_t off, int whence)
    {
        Bytes m;
        m.u16(_IO_LSEEK).u16(0).u16(uint16_t(whence)).u16(0).u64(uint64_t(off));
        int64_t out = -1;
        long r = send(coid, m, &out, sizeof out);
        return r < 0 ? r : out;
    }
    long stat_of(int coid, struct plat_stat *st)
    {
        Bytes m;
        m.u16(_IO_STAT).u16(0).u32(0);
        return send(coid, m, st, sizeof *st);
    }
    struct _io_conninfo conninfo(int coid)
    {
        struct _server_info si;
        EXPECT_EQ(ConnectServerInfo(0, coid, &si), coid);
        struct _io_conninfo ci{};
        ci.pid = getpid();
        ci.chid = si.chid;
        ci.scoid = si.scoid;
        ci.coid = coid;
        return ci;
    }
    Bytes dup_msg(const struct _io_conninfo &ci)
    {
        Bytes m;
        m.u16(_IO_DUP).u16(60).u32(ci.nd).u32(ci.srcnd).u32(uint32_t(ci.pid)).u32(0).u32(uint32_t(ci.chid));
        m.u32(uint32_t(ci.scoid)).u32(uint32_t(ci.coid)).zeros(12).u16(0).u16(0).u32(0).u32(0).u32(0);
        return m;
    }
};

TEST_F(LocalRm, OpenBindsAndTheBindingServesItsMessages)
{
    int c = open_one();
    struct plat_stat st;
    ASSERT_EQ(stat_of(c, &st), 0);
    EXPECT_EQ(st.mode, PLAT_S_IFNAM | 0666u);
    EXPECT_EQ(st.size, 1000);
    EXPECT_EQ(st.ino, attr.inode);
    EXPECT_EQ(seek(c, 10, 0), 10);
    EXPECT_EQ(seek(c, 5, 1), 15);
    EXPECT_EQ(seek(c, -1, 2), 999);
    EXPECT_EQ(seek(c, -2000, 1), -EINVAL);

    Bytes close_msg;
    close_msg.u16(_IO_CLOSE).u16(0).u32(0);
    EXPECT_EQ(send(c, close_msg), 0);
    EXPECT_EQ(events.close_dup, 1);
    EXPECT_EQ(events.close_ocb, 1);
    EXPECT_EQ(stat_of(c, &st), -EBADF) << "a closed connection has no binding any more";
    EXPECT_EQ(attr.count, 0u);
}

TEST_F(LocalRm, OneOpenPerConnection)
{
    int c = open_one();
    EXPECT_EQ(send(c, connect_msg(kPath)), -EBUSY);
    EXPECT_EQ(seek(c, 7, 0), 7) << "the first binding stays";
}

TEST_F(LocalRm, MalformedMessagesGetErrorsAndTheServerGoesOn)
{
    std::string longpath = "/" + std::string(_IO_CONNECT_PATH_MAX + 10, 'x');
    Bytes past_path = connect_msg(kPath);
    past_path.b[20] = 200;                        // path length past the message
    Bytes unterminated = connect_msg(kPath);
    unterminated.b[32 + strlen(kPath)] = 'x';     // its zero overwritten
    Bytes embedded = connect_msg(kPath);
    embedded.b[34] = 0;                           // a zero inside the path
    Bytes zero_path = connect_msg(kPath);
    zero_path.b[20] = zero_path.b[21] = 0;
    Bytes past_extra = connect_msg(kPath, 0, 0, 1, 5, {1, 0, 6, 0});
    past_extra.b[26] = 100;                       // extra length past the message
    Bytes mount_texts = connect_msg("", _IO_CONNECT_MOUNT, _FTYPE_MOUNT, 1, _IO_CONNECT_EXTRA_MOUNT,
                                    {0, 0, 0, 0x80, 9, 0, 1, 0, 1, 0, 0, 0, 't', 'c', 0});
    Bytes two{{0x06, 0x01}};
    Bytes short_devctl;
    short_devctl.u16(_IO_DEVCTL).u16(0).u32(0x40040101);
    Bytes unknown;
    unknown.u16(0x1ff).u16(0).u32(0);
    Bytes reserved;
    reserved.u16(_IO_RSVD_CLOSE_OCB).u16(0).u32(0);
    Bytes stat_msg;
    stat_msg.u16(_IO_STAT).u16(0).u32(0);

    struct Case {
        const char *what;
        Bytes msg;
        bool open_first;
        long want;
    } cases[] = {
        {"two bytes", two, false, -EBADMSG},
        {"path length past the message", past_path, false, -EBADMSG},
        {"path without its zero", unterminated, false, -EBADMSG},
        {"zero inside the path", embedded, false, -EBADMSG},
        {"empty path length", zero_path, false, -EBADMSG},
        {"extra block past the message", past_extra, false, -EBADMSG},
        {"mount texts past the block", mount_texts, false, -EBADMSG},
        {"absurdly long path", connect_msg(longpath), false, -ENAMETOOLONG},
        {"unattached path", connect_msg("/dev/none"), false, -ENOENT},
        {"message before any open", stat_msg, false, -EBADF},
        {"unknown type", unknown, true, -ENOSYS},
        {"framework-only type", reserved, true, -ENOSYS},
        {"devctl shorter than its header", short_devctl, true, -EBADMSG},
    };
    for (auto &k : cases) {
        int c = k.open_first ? open_one() : connection();
        EXPECT_EQ(send(c, k.msg), k.want) << k.what;
    }
    struct resmgr_stats s;
    resmgr_stats_get(&s);
    EXPECT_GE(s.bad_messages, 7u);
    int c = open_one();
    EXPECT_EQ(seek(c, 3, 0), 3) << "the server still serves";
}

TEST_F(LocalRm, DupSharesTheOcbAndNamesOnlyBoundConnections)
{
    int a = open_one();
    int b = connection();
    int fresh = connection();
    EXPECT_EQ(send(b, dup_msg(conninfo(fresh))), -EBADF) << "the named connection has no binding";
    ASSERT_EQ(send(b, dup_msg(conninfo(a))), 0);
    EXPECT_EQ(seek(a, 40, 0), 40);
    EXPECT_EQ(seek(b, 2, 1), 42) << "a dup shares the offset";
    EXPECT_EQ(send(b, dup_msg(conninfo(a))), -EBUSY) << "b is bound already";
    Bytes close_msg;
    close_msg.u16(_IO_CLOSE).u16(0).u32(0);
    EXPECT_EQ(send(a, close_msg), 0);
    EXPECT_EQ(events.close_ocb, 0) << "b still holds the OCB";
    EXPECT_EQ(seek(b, 0, 1), 42);
    EXPECT_EQ(send(b, close_msg), 0);
    EXPECT_EQ(events.close_ocb, 1);
}

TEST_F(LocalRm, CloseIsAnsweredOnlyOnceTheOcbIsClosed)
{
    int c = open_one();
    {
        std::lock_guard<std::mutex> g(events.m);
        events.hold_seek = true;
    }
    std::thread seeker([&] { EXPECT_EQ(seek(c, 7, 0), 7); });
    if (!events.wait([&] { return events.seek_held; })) {
        ADD_FAILURE() << "the seek was not held";
        seeker.join();
        return;
    }
    Bytes close_msg;
    close_msg.u16(_IO_CLOSE).u16(0).u32(0);
    EXPECT_EQ(send(c, close_msg), 0);
    int closed_ocbs;
    {
        std::lock_guard<std::mutex> g(events.m);
        closed_ocbs = events.close_ocb;
        events.close_answered = true;
        events.cv.notify_all();
    }
    seeker.join();
    EXPECT_EQ(closed_ocbs, 1) << "close_ocb ran before the close was answered";
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_FALSE(events.close_answered_while_held) << "the close waited for the seek's answer";
    EXPECT_EQ(events.close_ocb, 1);
}

TEST_F(LocalRm, UnblockReachesTheBindingOfTheHeldRequest)
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    int c = open_one();
    std::atomic<long> result{1};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Bytes rd;
        rd.u16(_IO_READ).u16(0).u32(10).u32(0).u32(0);
        char buf[10];
        result = send(c, rd, buf, sizeof buf);
        done = true;
        events.bump(events.close_dup);   // only to wake the waiter below
    });
    ASSERT_TRUE(events.wait([&] { return events.parked > 0; }));
    // A signal that lands before the client sleeps is a signal without a wait to interrupt
    // (as for any blocking call), so it is sent until the call has ended.
    for (int i = 0; i < 400 && !done; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::unique_lock<std::mutex> g(events.m);
        events.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return done.load(); });
    }
    reader.join();
    EXPECT_EQ(result, -EINTR);
    EXPECT_GE(events.unblocks, 1);
}

TEST_F(LocalRm, DetachedPathAnswersEnoent)
{
    int c = connection();
    ASSERT_EQ(resmgr_detach(srv.dpp(), id, 0), 0);
    EXPECT_EQ(send(c, connect_msg(kPath)), -ENOENT);
    EXPECT_EQ(resmgr_detach(srv.dpp(), id, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocalRm, PathnameAndBoundConnections)
{
    char buf[64];
    EXPECT_EQ(resmgr_pathname(id, 0, buf, sizeof buf), int(strlen(kPath) + 1));
    EXPECT_STREQ(buf, kPath);
    EXPECT_EQ(resmgr_pathname(id, 0, buf, 5), int(strlen(kPath) + 1));
    EXPECT_STREQ(buf, "/dev");
    EXPECT_EQ(resmgr_pathname(id + 1000, 0, buf, sizeof buf), -1);

    int a = open_one();
    struct Seen {
        int n = 0;
        int32_t coid = -1;
        uint32_t attach = 0;
    } seen;
    _resmgr_io_table_walk(
        [](void *ctx, const struct _resmgr_io_entry *e) {
            auto *s = static_cast<Seen *>(ctx);
            s->n++;
            s->coid = e->coid;
            s->attach = e->word1;
            return 0;
        },
        &seen);
    EXPECT_EQ(seen.n, 1);
    EXPECT_EQ(seen.coid, a);
    EXPECT_EQ(seen.attach, uint32_t(id));
}

// A pool grows while its threads are all busy, up to its maximum, and serves what waited once
// one of them is free.
int held_handlers;
std::mutex held_m;
std::condition_variable held_cv;
bool release_held;
int holding_devctl(resmgr_context_t *ctp, io_devctl_t *, void *)
{
    std::unique_lock<std::mutex> g(held_m);
    held_handlers++;
    held_cv.notify_all();
    held_cv.wait(g, [] { return release_held; });
    ctp->status = 0;
    return _RESMGR_NPARTS(0);
}

TEST(ThreadPool, GrowsToItsMaximumWhileBusy)
{
    RootDir root;
    dispatch_t *dpp = dispatch_create();
    ASSERT_NE(dpp, nullptr);
    resmgr_connect_funcs_t cf;
    resmgr_io_funcs_t io;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf, _RESMGR_IO_NFUNCS, &io);
    io.devctl = holding_devctl;
    // The default OCB lock would serialise the four on their one attribute record.
    io.lock_ocb = nullptr;
    io.unlock_ocb = nullptr;
    iofunc_attr_t attr;
    iofunc_attr_init(&attr, PLAT_S_IFNAM | 0666, nullptr, nullptr);
    ASSERT_GT(resmgr_attach(dpp, nullptr, kPath, _FTYPE_ANY, 0, &cf, &io, &attr), 0);
    thread_pool_attr_t pa{};
    pa.handle = dpp;
    pa.block_func = dispatch_block;
    pa.handler_func = dispatch_handler;
    pa.context_alloc = dispatch_context_alloc;
    pa.context_free = dispatch_context_free;
    pa.lo_water = 1;
    pa.increment = 1;
    pa.hi_water = 2;
    pa.maximum = 3;
    thread_pool_t *pool = thread_pool_create(&pa, 0);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(thread_pool_start(pool), 0);
    held_handlers = 0;
    release_held = false;

    // Four clients, each with a devctl the server holds until released (all opened first: an
    // open has to find a free thread too).
    std::vector<int> coids;
    for (int i = 0; i < 4; ++i) {
        int c = ConnectAttach(0, 0, dispatch_chid(dpp), SIDE_CHANNEL, 0);
        ASSERT_GE(c, 0);
        Bytes open = connect_msg(kPath);
        ASSERT_EQ(MsgSend(c, open.data(), open.size(), nullptr, 0), 0);
        coids.push_back(c);
    }
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int c : coids)
        clients.emplace_back([c, &done] {
            Bytes d;
            d.u16(_IO_DEVCTL).u16(0).u32(DEVCTL_CMD(DEVDIR_NONE, 't', 1, 0)).u32(0).u32(0);
            EXPECT_EQ(MsgSend(c, d.data(), d.size(), nullptr, 0), 0);
            done++;
        });
    bool all_held;
    {
        std::unique_lock<std::mutex> g(held_m);
        all_held = held_cv.wait_for(g, std::chrono::seconds(20), [] { return held_handlers == 3; });
    }
    EXPECT_TRUE(all_held) << "three threads serve at once";   // (the clients are joined below either way)
    int total = 0, waiting = 0;
    EXPECT_EQ(thread_pool_counts(pool, &total, &waiting), 0);
    EXPECT_EQ(total, 3) << "grown to its maximum";
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(done, 0);
    {
        std::lock_guard<std::mutex> g(held_m);
        release_held = true;
        held_cv.notify_all();
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(done, 4) << "the fourth was served once a thread was free";
    EXPECT_EQ(held_handlers, 4);
    ASSERT_EQ(thread_pool_counts(pool, &total, nullptr), 0);
    EXPECT_LE(total, 3);
    Bytes close_msg;
    close_msg.u16(_IO_CLOSE).u16(0).u32(0);
    for (int c : coids) {
        EXPECT_EQ(MsgSend(c, close_msg.data(), close_msg.size(), nullptr, 0), 0);
        ConnectDetach(c);
    }
    EXPECT_EQ(thread_pool_destroy(pool), 0);
    EXPECT_EQ(dispatch_destroy(dpp), 0);
}

}  // namespace

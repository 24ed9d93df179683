// The front end's handlers on socket files, through hand-made frames sent by real clients to a
// stack in a child process (the fixture protocol family stands in for a real one): socket
// opens and the cache of file records, dup and close and their dispatch, every extended type
// of openfd, fdinfo with every room, stat, lseek, notify, and blocked requests that their own
// connection's close ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <thread>
#include <time.h>
#include <vector>

#include "stack_child.h"
#include "child_process.h"
#include "frames.h"
#include "fx_env.h"
#include "sys/kern/file.h"
#include "sys/frontend/frontend.h"
#include "sys/kern/lwp.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/served_paths.h"
#include "sys/socket/socket.h"

extern char **environ;

namespace {

using fe_test::conn_id;
using fe_test::frame;
using fe_test::fx_open;
using fe_test::get16;
using fe_test::get32;
using fe_test::open_form;
using fe_test::raw_client;

// Runs the scenario in a stack with the fixture family; the test fails when the child does.
void with_stack(const std::function<void()> &scenario, const char *threads = "1")
{
    int status = stack_test::run_stack({"-t", threads}, [&scenario] {
        fe_test::fx_attach();
        scenario();
    });
    EXPECT_EQ(status, 0);
}

// A client process (fe_client beside this test) with a socket of its own on the fixture path.
class client_process {
public:
    explicit client_process(uint16_t type) : proc_("tests/frontend/fe_client", {fe_test::kFxPath, std::to_string(type)})
    {
        int pid = 0;
        if (proc_.from() != nullptr &&
            std::fscanf(proc_.from(), "ids %d %d %d %ld", &pid, &id_.scoid, &id_.coid, &open_) == 4)
            id_.pid = pid;
    }
    long open() const { return open_; }
    conn_id id() const { return id_; }
    long close_socket()
    {
        proc_.say("close");
        long r = -1;
        return proc_.from() != nullptr && std::fscanf(proc_.from(), " close %ld", &r) == 1 ? r : -1000;
    }

private:
    fe_test::child_process proc_;
    conn_id id_{-1, -1, -1};
    long open_ = -1;
};

void *cached(const conn_id &id)
{
    void *ocb = nullptr;
    stack_test::in_stack([&] {
        struct _msg_info info{};
        info.pid = id.pid;
        info.scoid = id.scoid;
        info.coid = id.coid;
        ocb = ocb_local_cache_find(&info);
    });
    return ocb;
}

int files_open()
{
    int n = 0;
    stack_test::in_stack([&n] { n = nfiles; });
    return n;
}

TEST(SocketFiles, OpenBindsAFileAndCachesIt)
{
    with_stack([] {
        int before = files_open();
        client_process cl(fe_test::kDgram);
        ASSERT_EQ(cl.open(), 0);
        conn_id id = cl.id();
        ASSERT_LT(id.coid, OCB_CACHE_COIDS);
        EXPECT_EQ(files_open(), before + 1);
        struct file *fp = nullptr;
        stack_test::in_stack([&] {
            struct _msg_info info{};
            info.scoid = id.scoid;
            info.coid = id.coid;
            const resmgr_io_funcs_t *t = nullptr;
            fp = static_cast<struct file *>(_resmgr_handle(&info, &t));
            EXPECT_EQ(t, &nw_io_funcs);
        });
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(cached(id), fp);
        stack_test::in_stack([fp] {
            EXPECT_EQ(fp->f_type, DTYPE_SOCKET);
            EXPECT_EQ(fp->f_count, 1u);
            auto *so = static_cast<struct socket *>(fp->f_data);
            EXPECT_EQ(so->so_type, 2);
            EXPECT_EQ(so->so_proto->pr_domain->dom_family, fe_test::kFxFamily);
        });
        // Close ends the file and clears the slot.
        EXPECT_EQ(cl.close_socket(), 0);
        EXPECT_EQ(cached(id), nullptr);
        EXPECT_EQ(files_open(), before);
        // A plain open of the socket path makes no file and no cache entry.
        raw_client plain(fe_test::kFxPath);
        ASSERT_EQ(plain.send(fe_test::open_frame(fe_test::kFxPath, open_form{})), 0);
        EXPECT_EQ(files_open(), before);
    });
}

// Clients of two processes, one after the other: the entry of the second process's server
// connection holds only what the second bound.
TEST(SocketFiles, CacheEntriesFollowTheirClient)
{
    with_stack([] {
        conn_id first;
        {
            client_process a(fe_test::kDgram);
            ASSERT_EQ(a.open(), 0);
            first = a.id();
            EXPECT_NE(cached(first), nullptr);
        }   // the process ends: its connection goes, and with it its binding and slot
        EXPECT_TRUE(stack_test::eventually([&] { return cached(first) == nullptr; }));
        client_process b(fe_test::kDgram);
        ASSERT_EQ(b.open(), 0);
        EXPECT_NE(cached(b.id()), nullptr);
        conn_id old = first;
        old.pid = b.id().pid;
        if (b.id().scoid == first.scoid && b.id().coid != first.coid) {
            EXPECT_EQ(cached(old), nullptr) << "a slot of the process before";
        }
    });
}

// Connection ids from 20 on are never cached; the fast path finds their files through the
// framework all the same.
TEST(SocketFiles, ConnectionsFrom20OnAreNotCached)
{
    with_stack([] {
        std::vector<fe_test::fx_socket> socks;
        bool high = false;
        for (int i = 0; i < 40 && !high; i++) {
            socks.push_back(fx_open(fe_test::kDgram));
            ASSERT_EQ(socks.back().open, 0);
            conn_id id = fe_test::conn_of(*socks.back().c);
            if (id.coid >= OCB_CACHE_COIDS) {
                high = true;
                EXPECT_EQ(cached(id), nullptr) << id.coid;
                EXPECT_EQ(socks.back().c->send(fe_test::stat_frame(), 72), 0);
                EXPECT_EQ(socks.back().c->send(fe_test::lseek_frame(0, 0)), -ESPIPE);
            }
        }
        EXPECT_TRUE(high) << "no connection id of 20 or more";
    });
}

// Dup binds a second connection to the file: one more reference, and a close of either leaves
// the other working; the last close ends the file. Both messages are served through the
// handler table (close is its last slot, dup the one before).
TEST(SocketFiles, DupAndCloseThroughTheTable)
{
    with_stack([] {
        EXPECT_EQ(nw_io_funcs.nfuncs, 22u);
        EXPECT_EQ(reinterpret_cast<void *>(nw_io_funcs.close_dup), reinterpret_cast<void *>(tcpip_close));
        EXPECT_EQ(reinterpret_cast<void *>(nw_io_funcs.dup), reinterpret_cast<void *>(tcpip_dup));
        int before = files_open();
        auto s = fx_open(fe_test::kDgram);
        ASSERT_EQ(s.open, 0);
        struct file *fp = fe_test::file_of(*s.c);
        conn_id id = fe_test::conn_of(*s.c);
        raw_client d(fe_test::kFxPath);
        ASSERT_EQ(d.send(fe_test::dup_frame(id.pid, id.scoid, id.coid)), 0);
        EXPECT_EQ(fe_test::file_of(d), fp);
        conn_id did = fe_test::conn_of(d);
        EXPECT_EQ(cached(did), did.coid < OCB_CACHE_COIDS ? fp : nullptr);
        stack_test::in_stack([fp] { EXPECT_EQ(fp->f_count, 2u); });
        EXPECT_EQ(s.c->send(fe_test::close_frame()), 0);
        stack_test::in_stack([fp] { EXPECT_EQ(fp->f_count, 1u); });
        EXPECT_EQ(files_open(), before + 1);
        EXPECT_EQ(d.send(fe_test::stat_frame(), 72), 0);
        EXPECT_EQ(d.send(fe_test::close_frame()), 0);
        EXPECT_EQ(files_open(), before);
        // A dup naming a connection that is not bound any more.
        raw_client stale(fe_test::kFxPath);
        EXPECT_EQ(stale.send(fe_test::dup_frame(id.pid, id.scoid, id.coid)), -EBADF);
    });
}

struct openfd_case {
    uint16_t xtype;
    long want;
};

void PrintTo(const openfd_case &c, std::ostream *os) { *os << "extended type " << c.xtype; }

class Openfd : public ::testing::TestWithParam<openfd_case> {};

TEST_P(Openfd, ExtendedTypesOfADatagramSocket)
{
    openfd_case c = GetParam();
    with_stack([c] {
        auto s = fx_open(fe_test::kDgram);
        ASSERT_EQ(s.open, 0);
        conn_id id = fe_test::conn_of(*s.c);
        int before = files_open();
        raw_client n(fe_test::kFxPath);
        EXPECT_EQ(n.send(fe_test::openfd_frame(c.xtype, id.pid, id.scoid, id.coid)), c.want);
        EXPECT_EQ(files_open(), before + (c.want == 0 ? 1 : 0));
        if (c.want != 0)
            return;
        struct file *nfp = fe_test::file_of(n), *fp = fe_test::file_of(*s.c);
        ASSERT_NE(nfp, nullptr);
        conn_id nid = fe_test::conn_of(n);
        EXPECT_EQ(cached(nid), nid.coid < OCB_CACHE_COIDS ? nfp : nullptr);
        stack_test::in_stack([&] {
            auto *so = static_cast<struct socket *>(nfp->f_data);
            auto *old = static_cast<struct socket *>(fp->f_data);
            EXPECT_EQ(so->so_type, old->so_type);
            EXPECT_EQ(so->so_proto, old->so_proto);
            EXPECT_EQ(nfp->f_path, fp->f_path);
            bool paired = (so->so_state & SS_ISCONNECTED) && (old->so_state & SS_ISCONNECTED);
            EXPECT_EQ(paired, c.xtype == 1);
        });
    });
}

INSTANTIATE_TEST_SUITE_P(Table, Openfd,
                         ::testing::Values(openfd_case{0, 0}, openfd_case{1, 0}, openfd_case{2, -ENOSYS},
                                           openfd_case{3, -EOPNOTSUPP}, openfd_case{4, -EOPNOTSUPP},
                                           openfd_case{5, -ENOSYS}, openfd_case{0x100, -ENOSYS}));

// Accept: the accepted connection's file is bound to the new connection, and the reply is the
// peer's address (status: its length).
TEST(SocketFiles, AcceptAnswersWithThePeersAddress)
{
    with_stack([] {
        auto srv = fx_open(fe_test::kStream);
        ASSERT_EQ(srv.open, 0);
        ASSERT_EQ(srv.c->send(fe_test::bind_frame("srv")), 0);
        ASSERT_EQ(srv.c->send(fe_test::listen_frame(5)), 0);
        auto cli = fx_open(fe_test::kStream);
        ASSERT_EQ(cli.c->send(fe_test::bind_frame("cli")), 0);
        ASSERT_EQ(cli.c->send(fe_test::connect_frame("srv")), 0);
        conn_id id = fe_test::conn_of(*srv.c);
        raw_client acc(fe_test::kFxPath);
        std::vector<uint8_t> want = fe_test::fx_addr("cli");
        ASSERT_EQ(acc.send(fe_test::openfd_frame(3, id.pid, id.scoid, id.coid), 64), long(want.size()));
        EXPECT_EQ(std::vector<uint8_t>(acc.reply().begin(), acc.reply().begin() + long(want.size())), want);
        struct file *afp = fe_test::file_of(acc);
        ASSERT_NE(afp, nullptr);
        conn_id aid = fe_test::conn_of(acc);
        EXPECT_EQ(cached(aid), aid.coid < OCB_CACHE_COIDS ? afp : nullptr);
        stack_test::in_stack([afp] {
            EXPECT_EQ(afp->f_type, DTYPE_SOCKET);
            EXPECT_TRUE(static_cast<struct socket *>(afp->f_data)->so_state & SS_ISCONNECTED);
        });
    });
}

// The 72-byte header (zeroed; mode at 8, I/O flags 3 at 12), then the path, cut to the room
// the request gives and terminated in its last byte; status the path's length.
TEST(SocketFiles, FdinfoWithEveryRoom)
{
    with_stack([] {
        auto s = fx_open(fe_test::kDgram);
        ASSERT_EQ(s.open, 0);
        struct {
            uint32_t room;
            long status;
            const char *path;
        } cases[] = {{100, 15, "/dev/socket/31"}, {15, 15, "/dev/socket/31"}, {14, 14, "/dev/socket/3"},
                     {5, 5, "/dev"}, {1, 1, ""}, {0, 0, nullptr}};
        for (auto c : cases) {
            ASSERT_EQ(s.c->send(fe_test::fdinfo_frame(0, c.room), 200), c.status) << c.room;
            const auto &r = s.c->reply();
            for (size_t i = 0; i < 72; i++) {
                uint8_t want = i == 8 ? 0xb6 : i == 9 ? 0xc1 : i == 12 ? 3 : 0;   // 0140666, 3
                EXPECT_EQ(r[i], want) << "header byte " << i << " with room " << c.room;
            }
            if (c.path != nullptr) {
                EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + 72), c.path) << c.room;
            }
            // Nothing is written past the path the status counts.
            EXPECT_EQ(r[72 + size_t(c.status)], 0xee) << c.room;
        }
    });
}

// Fdinfo whose message buffer is too small for its header: EMSGSIZE (a request context of a
// proc of the test's own, with a small buffer).
TEST(SocketFiles, FdinfoWithoutRoomForItsHeader)
{
    with_stack([] {
        auto s = fx_open(fe_test::kDgram);
        struct file *fp = fe_test::file_of(*s.c);
        stack_test::in_stack([fp] {
            static struct lwp l;
            std::memset(&l, 0, sizeof l);
            alignas(8) char buf[64];
            io_fdinfo_t msg{0x10e, 0, 0, 100, 0};
            l.l_ctp.msg = buf;
            l.l_ctp.msg_max_size = 70;
            l.l_ctp.rcvid = -1;
            EXPECT_EQ(tcpip_fdinfo(&l.l_ctp, &msg, fp), EMSGSIZE);
            l.l_ctp.msg_max_size = 80;
            l.l_ctp.offset = 10;
            EXPECT_EQ(tcpip_fdinfo(&l.l_ctp, &msg, fp), EMSGSIZE);
        });
    });
}

// Stat: the 72-byte record of the socket (a socket node) with the file's times, which the
// open marked; lseek is never possible on a socket.
TEST(SocketFiles, StatAndLseek)
{
    with_stack([] {
        time_t t0 = time(nullptr);
        auto s = fx_open(fe_test::kDgram);
        ASSERT_EQ(s.c->send(fe_test::stat_frame(), 72), 0);
        const auto &st = s.c->reply();
        EXPECT_EQ(get32(st, 44) & 0170000u, 0140000u) << std::oct << get32(st, 44);
        for (size_t off : {32u, 36u, 40u}) {
            EXPECT_GE(int64_t(get32(st, off)), int64_t(t0) - 1) << off;
            EXPECT_LE(int64_t(get32(st, off)), int64_t(time(nullptr)) + 1) << off;
        }
        EXPECT_NE(fe_test::get64(st, 0), 0u) << "inode of the path";
        EXPECT_EQ(s.c->send(fe_test::lseek_frame(0, 0)), -ESPIPE);
        EXPECT_EQ(s.c->send(fe_test::lseek_frame(100, 2)), -ESPIPE);
    });
}

// Notify on a socket is its poll; on the crypto device, whose poll is the stub, EOPNOTSUPP.
TEST(SocketFiles, NotifyOfASocketAndOfAFileWithoutPoll)
{
    with_stack([] {
        auto s = fx_open(fe_test::kDgram);
        ASSERT_EQ(s.c->send(fe_test::notify_frame(0, 0x20000000u), 8), 0);
        EXPECT_EQ(get32(s.c->reply(), 0), 0x20000000u) << "a datagram socket can be written";
        raw_client crypto("/dev/crypto");
        ASSERT_TRUE(crypto.connected());
        ASSERT_EQ(crypto.send(fe_test::open_frame("/dev/crypto", open_form{})), 0);
        EXPECT_EQ(crypto.send(fe_test::notify_frame(0, 0x10000000u), 8), -EOPNOTSUPP);
        EXPECT_EQ(crypto.send(fe_test::fdinfo_frame(0, 100), 200), -ENOSYS);
        EXPECT_EQ(crypto.send(fe_test::lseek_frame(0, 0)), -ESPIPE);
        struct file *fp = fe_test::file_of(crypto);
        ASSERT_NE(fp, nullptr);
        stack_test::in_stack([fp] {
            EXPECT_EQ(fp->f_type, DTYPE_CRYPTO);
            EXPECT_EQ(fp->f_flag, FREAD | FWRITE);
            EXPECT_EQ(fp->f_iflags & FIF_LARVAL, 0);
            EXPECT_EQ(fp->f_path, &cryptodev_info);
        });
        EXPECT_EQ(crypto.send(fe_test::close_frame()), 0);
    });
}

using fe_test::blocked_on;

// A request blocked on a file is ended (with EBADF) when its own connection closes the file:
// a read then returns what is there, nothing (0 bytes), and an accept ECONNABORTED. One
// blocked on the same file through a dup of another connection keeps waiting, and gets the
// data that comes next.
TEST(SocketFiles, CloseEndsOnlyTheClosersBlockedRequests)
{
    with_stack([] {
        auto a = fx_open(fe_test::kDgram);
        conn_id aid = fe_test::conn_of(*a.c);
        raw_client b(fe_test::kFxPath);
        ASSERT_EQ(b.send(fe_test::openfd_frame(1, aid.pid, aid.scoid, aid.coid)), 0);   // b: a's pair
        conn_id bid = fe_test::conn_of(b);
        raw_client d(fe_test::kFxPath);
        ASSERT_EQ(d.send(fe_test::dup_frame(bid.pid, bid.scoid, bid.coid)), 0);
        struct file *bfp = fe_test::file_of(b);
        std::atomic<long> rb{1}, rd{1};
        std::thread tb([&] { rb = b.send(fe_test::io_header(0x101, 100, 0), 100); });
        std::thread td([&] { rd = d.send(fe_test::io_header(0x101, 100, 0), 100); });
        ASSERT_TRUE(stack_test::eventually([&] { return blocked_on(bfp) == 2; }));
        EXPECT_EQ(b.send(fe_test::close_frame()), 0);
        tb.join();
        EXPECT_EQ(rb.load(), 0) << "the closer's read ends with nothing read";
        EXPECT_EQ(blocked_on(bfp), 1);
        EXPECT_EQ(rd.load(), 1) << "the dup's read is still waiting";
        frame w = fe_test::io_header(0x102, 3, 0);
        w.bytes("abc", 3);
        EXPECT_EQ(a.c->send(w), 3);
        td.join();
        EXPECT_EQ(rd.load(), 3);
        EXPECT_EQ(std::string(d.reply().begin(), d.reply().begin() + 3), "abc");

        // An accept waits on the listener it names; the listener's own close ends it.
        auto l = fx_open(fe_test::kStream);
        ASSERT_EQ(l.c->send(fe_test::bind_frame("lsn")), 0);
        ASSERT_EQ(l.c->send(fe_test::listen_frame(1)), 0);
        conn_id lid = fe_test::conn_of(*l.c);
        struct file *lfp = fe_test::file_of(*l.c);
        raw_client n(fe_test::kFxPath);
        std::atomic<long> ra{1};
        std::thread ta([&] { ra = n.send(fe_test::openfd_frame(3, lid.pid, lid.scoid, lid.coid), 64); });
        ASSERT_TRUE(stack_test::eventually([&] { return blocked_on(lfp) == 1; }));
        EXPECT_EQ(l.c->send(fe_test::close_frame()), 0);
        ta.join();
        EXPECT_EQ(ra.load(), -ECONNABORTED);
    });
}

// The owner of a socket is the requesting client only; its signals reach it through the
// receive id of the request that set it.
TEST(SocketFiles, OwnerSignalsReachTheOwner)
{
    with_stack([] {
        auto a = fx_open(fe_test::kDgram);
        conn_id aid = fe_test::conn_of(*a.c);
        raw_client b(fe_test::kFxPath);
        ASSERT_EQ(b.send(fe_test::openfd_frame(1, aid.pid, aid.scoid, aid.coid)), 0);
        auto word = [](int32_t v) {
            std::vector<uint8_t> w(4);
            std::memcpy(w.data(), &v, 4);
            return w;
        };
        EXPECT_EQ(b.send(fe_test::devctl_frame(0x80040105u, word(getpid() + 1000000))), -EOPNOTSUPP);
        ASSERT_EQ(b.send(fe_test::devctl_frame(0x80040105u, word(getpid()))), 0);
        ASSERT_EQ(b.send(fe_test::devctl_frame(0x8004667du, word(1))), 0);   // asynchronous mode
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        struct timespec none{0, 0};
        while (sigtimedwait(&io, nullptr, &none) == SIGIO) {
        }
        frame w = fe_test::io_header(0x102, 1, 0);
        w.u8('x');
        ASSERT_EQ(a.c->send(w), 1);
        struct timespec wait{30, 0};
        EXPECT_EQ(sigtimedwait(&io, nullptr, &wait), SIGIO);
    });
}

} // namespace

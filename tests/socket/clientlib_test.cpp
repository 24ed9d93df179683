// The socket calls, options, ioctls, descriptor flags, descriptions, sysctl and the statistics
// lookup as a client process makes them through the client library, served by the devctl and
// private-message handlers. The server here is a small stand-in for the manager's front end:
// an open makes a socket of the fixture family, devctl and private messages go to their
// handlers in procs, a close or the client's going closes the file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "fixture_proto.h"
#include "plat/clib.h"
#include "plat/iomsg.h"
#include "sock_env.h"
#include "stack_env.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/frontend/msg_private.h"
#include "sys/sysctl/nlist.h"
#include "sys/kern/proc.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

using namespace socktest;
using fixture::AF_FX;

// The host's file-control commands, which clib_fcntl takes (the stack's own file flags share
// names with the host's <fcntl.h>, so it is not included here).
constexpr int HOST_F_GETFL = 3;
constexpr int HOST_F_SETFL = 4;
constexpr int HOST_F_SETOWN = 8;
constexpr int HOST_F_GETOWN = 9;

// Each test forks a client that runs a script of library calls, while the test process stays the
// server and answers from one loop. Sockets live in the server and are found again by the
// connection id of the client's descriptor.
class ClientLibrary : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        char root[] = "/tmp/korvan-clib-sock-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        // Set before the channel listens and before any fork, so that the server and the client,
        // which inherits the environment, work under the same temporary root.
        setenv("KORVAN_ROOT", root, 1);
        // SetUp runs once for each test, but these tables belong to the process, so they are
        // filled only the first time; the sysctl tree may already have been set up elsewhere.
        static bool tables = false;
        if (!tables) {
            nlist_init();
            if (!sysctl_setup_done())
                sysctl_init();
            tables = true;
        }
        // The disconnect flag asks for a pulse when a client goes away, which lets serve_one close
        // sockets the client left open.
        server_ = ChannelCreate(CHF_DISCONNECT);
        ASSERT_GT(server_, 0);
        ASSERT_GT(plat_channel_listen(server_, "/dev/socket/31", 0666, nullptr), 0);
        ASSERT_GT(plat_channel_listen(server_, "/dev/socket/1", 0666, nullptr), 0);
    }
    void TearDown() override
    {
        // Closes what the clients left behind while the stack environment still stands; the base
        // class is torn down last. The map is cleared after the loop because close_file leaves its
        // entries in place.
        for (auto &[scoid, fp] : files_)
            close_file(fp);
        files_.clear();
        ChannelDestroy(server_);
        std::string rm = "rm -rf " + root_;
        (void)!system(rm.c_str());
        unsetenv("KORVAN_ROOT");
        SockTest::TearDown();
    }

    // Runs script in a client process and serves it until it ends; what it wrote to its pipe.
    std::string run_client(const std::function<void(std::ostream &)> &script)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            std::ostringstream out;
            script(out);
            std::string s = out.str();
            (void)!write(fds[1], s.data(), s.size());
            // Leaves without running destructors or the test framework's exit path, which belong
            // to the parent.
            _exit(0);
        }
        // Without this the parent would itself hold a write end, and the read loop below would
        // never see the end of the pipe.
        close(fds[1]);
        int status = 0;
        // The child blocks in its library calls until the server replies, so a plain blocking
        // waitpid would deadlock. Each turn serves for at most 100 ms and then looks again whether
        // the child has ended.
        while (waitpid(child, &status, WNOHANG) == 0)
            serve_one(100);
        // Takes what is still queued after the child's end, such as disconnect pulses, without
        // waiting.
        while (serve_one(0)) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client process failed";
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        return out;
    }

private:
    // One message or pulse (waiting at most ms): false when none came.
    bool serve_one(uint64_t ms)
    {
        // Milliseconds to nanoseconds: 100 becomes 100000000, and 0 makes the receive a poll. The
        // timeout applies to the next blocking kernel call alone, so it is armed anew for each
        // message.
        uint64_t ns = ms * 1000000ull;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &ns, nullptr);
        // The filler is not zero, so a handler that reads beyond what the client sent does not
        // find convenient zeros there.
        std::vector<char> buf(MSG_MAX, 'S');
        struct _msg_info info;
        int rcvid = MsgReceive(server_, buf.data(), buf.size(), &info);
        if (rcvid < 0)
            return false;
        // A receive id of zero means a pulse, which takes no reply; a positive one is a message
        // whose sender stays blocked until it is answered.
        if (rcvid == 0) {
            struct _pulse p;
            std::memcpy(&p, buf.data(), sizeof p);
            if (p.code == PULSE_CODE_DISCONNECT) {
                // The file goes first and the id after it, so that a later client given the same
                // id cannot reach the old socket.
                drop(p.scoid);
                plat_scoid_release(p.scoid);
            }
            return true;
        }
        uint16_t type;
        std::memcpy(&type, buf.data(), sizeof type);
        // Tested before the lookup, since an open has no file yet.
        if (type == _IO_CONNECT) {
            open_socket(rcvid, info, buf.data());
            return true;
        }
        auto it = files_.find(info.scoid);
        if (it == files_.end()) {
            MsgError(rcvid, EBADF);
            return true;
        }
        struct file *fp = it->second;
        if (type == _IO_CLOSE) {
            drop(info.scoid);
            MsgReply(rcvid, 0, nullptr, 0);
            return true;
        }
        if (type != _IO_DEVCTL && type != _IO_MSG) {
            MsgError(rcvid, ENOSYS);
            return true;
        }
        // The handlers expect to run in a proc with its own request context, so one is spawned for
        // each request and the context is filled in by hand from the received message.
        spawn([&] {
            struct lwp *l = curlwp;
            resmgr_context_t *ctp = &l->l_ctp;
            ctp->rcvid = rcvid;
            ctp->info = info;
            ctp->msg = buf.data();
            ctp->msg_max_size = MSG_MAX;
            ctp->size = info.msglen;
            ctp->offset = 0;
            l->l_offset = 0;
            l->l_msgtype = type;  // as a request proc's start marks it
            int r = type == _IO_DEVCTL ? tcpip_devctl(ctp, static_cast<io_devctl_t *>(ctp->msg), fp)
                                       : tcpip_msg(ctp, static_cast<io_msg_t *>(ctp->msg), fp);
            // The result has three meanings: zero or less is success with -r reply parts, so -2
            // sends two parts and 0 sends only the status; _RESMGR_NOREPLY means that no reply is
            // sent from here; another positive value is an errno for the client.
            if (r <= 0)
                MsgReplyv(rcvid, ctp->status, ctp->iov, -r);
            else if (r != _RESMGR_NOREPLY)
                MsgError(rcvid, r);
            // Freed only after the reply, so that reply parts pointing into the held mbufs stay
            // valid while they are sent.
            if (l->l_held != nullptr) {
                m_freem(l->l_held);
                l->l_held = nullptr;
            }
            l->l_fp = nullptr;
        });
        // The proc refers to buf, info and rcvid of this call, so it must have finished before
        // they go out of scope. Scripts should therefore use only calls that complete without
        // waiting for a later message.
        EXPECT_EQ(live(), 0);
        return true;
    }
    // The family is fixed whichever path was opened; type and protocol come from the record behind
    // the path, whose offset depends on the path's length. On an error the client gets the errno
    // and no file is recorded.
    void open_socket(int rcvid, const struct _msg_info &info, const char *msg)
    {
        struct _io_connect c;
        std::memcpy(&c, msg, sizeof c);
        struct _io_connect_socket extra = {};
        std::memcpy(&extra, msg + _IO_CONNECT_EXTRA_OFF(c.path_len), sizeof extra);
        struct socket *so = nullptr;
        int error = socreate(AF_FX, &so, extra.type, extra.protocol, nullptr);
        if (error != 0) {
            MsgError(rcvid, error);
            return;
        }
        files_[info.scoid] = file_for(so);
        MsgReply(rcvid, 0, nullptr, 0);
    }
    // An unknown id is ignored, because the disconnect pulse can follow a close that has already
    // removed the file.
    void drop(int scoid)
    {
        auto it = files_.find(scoid);
        if (it != files_.end()) {
            close_file(it->second);
            files_.erase(it);
        }
    }
    int server_ = -1;
    std::string root_;
    // Open files by server connection id; an entry holds the file until drop or TearDown closes
    // it.
    std::map<int, struct file *> files_;
};

// A result line of the client: "name value".
void put(std::ostream &o, const char *name, long v) { o << name << ' ' << v << '\n'; }

// Reads name and number pairs and returns the first match, so names must be unique and hold no
// spaces. The -999 for a missing name comes with a recorded failure.
long value_of(const std::string &out, const std::string &name)
{
    std::istringstream in(out);
    std::string n;
    long v;
    while (in >> n >> v)
        if (n == name)
            return v;
    ADD_FAILURE() << name << " missing from the client's results";
    return -999;
}

struct plat_sockaddr fx_addr(const char *n)
{
    struct plat_sockaddr sa = {};
    // Two bytes for length and family and one zero byte before the name, hence the 3: "cl" gives a
    // length of 5, which the namelen check expects.
    sa.sa_len = static_cast<uint8_t>(3 + std::strlen(n));
    sa.sa_family = AF_FX;
    std::memcpy(sa.sa_data + 1, n, std::strlen(n));
    return sa;
}

TEST_F(ClientLibrary, NamesAndConnections)
{
    std::string out = run_client([](std::ostream &o) {
        int s = clib_socket(AF_FX, PLAT_SOCK_DGRAM, 0);
        put(o, "socket", s >= 0);
        struct plat_sockaddr a = fx_addr("cl");
        put(o, "bind", clib_bind(s, &a, a.sa_len));
        struct plat_sockaddr got = {};
        uint32_t len = sizeof got;
        put(o, "getsockname", clib_getsockname(s, &got, &len));
        put(o, "namelen", len);
        put(o, "samename", std::memcmp(&got, &a, a.sa_len) == 0);
        // The length is both input and output: the call before left the address's size in it, so
        // the full room is set again.
        len = sizeof got;
        // Failing calls report errno as their value. It is read while the argument is evaluated,
        // before the stream output could change it.
        put(o, "peer_unconnected", clib_getpeername(s, &got, &len) < 0 ? errno : 0);
        int s2 = clib_socket(AF_FX, PLAT_SOCK_DGRAM, 0);
        put(o, "connect", clib_connect(s2, &a, a.sa_len));
        len = sizeof got;
        put(o, "getpeername", clib_getpeername(s2, &got, &len));
        put(o, "samepeer", len == a.sa_len && std::memcmp(&got, &a, a.sa_len) == 0);
        // 256 is one more than a one-byte address length can express, and it must be refused with
        // EINVAL.
        char big[256] = {};
        put(o, "bind256", clib_bind(s2, big, sizeof big) < 0 ? errno : 0);
        int st = clib_socket(AF_FX, PLAT_SOCK_STREAM, 0);
        put(o, "shutdown_unconnected", clib_shutdown(st, PLAT_SHUT_WR) < 0 ? errno : 0);
        struct plat_sockaddr sn = fx_addr("ls");
        clib_bind(st, &sn, sn.sa_len);
        put(o, "listen", clib_listen(st, 3));
        char text[64];
        put(o, "describe", clib_describe(s, text, sizeof text) > 0 && std::strncmp(text, "FX D cl", 7) == 0);
        unsigned char vfs[168];
        put(o, "fstatvfs", clib_fstatvfs(s, vfs));
        // Seven bytes are compared, so the terminator after the six letters is checked too.
        put(o, "vfs_type", std::memcmp(vfs + 60, "korvan", 7) == 0);
        // The bitwise or evaluates all three closes even if one fails, and gives 0 only when each
        // returned 0.
        put(o, "close", clib_close(s) | clib_close(s2) | clib_close(st));
    });
    EXPECT_EQ(value_of(out, "socket"), 1);
    EXPECT_EQ(value_of(out, "bind"), 0);
    EXPECT_EQ(value_of(out, "getsockname"), 0);
    EXPECT_EQ(value_of(out, "namelen"), 5);
    EXPECT_EQ(value_of(out, "samename"), 1);
    EXPECT_EQ(value_of(out, "peer_unconnected"), ENOTCONN);
    EXPECT_EQ(value_of(out, "connect"), 0);
    EXPECT_EQ(value_of(out, "getpeername"), 0);
    EXPECT_EQ(value_of(out, "samepeer"), 1);
    EXPECT_EQ(value_of(out, "bind256"), EINVAL);
    EXPECT_EQ(value_of(out, "shutdown_unconnected"), ENOTCONN);
    EXPECT_EQ(value_of(out, "listen"), 0);
    EXPECT_EQ(value_of(out, "describe"), 1);
    EXPECT_EQ(value_of(out, "fstatvfs"), 0);
    EXPECT_EQ(value_of(out, "vfs_type"), 1);
    EXPECT_EQ(value_of(out, "close"), 0);
}

TEST_F(ClientLibrary, OptionsIoctlsAndDescriptorFlags)
{
    std::string out = run_client([](std::ostream &o) {
        int s = clib_socket(AF_FX, PLAT_SOCK_DGRAM, 0);
        int32_t v = 5000;
        put(o, "setsockopt", clib_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &v, 4));
        // Cleared between set and get, so that the 5000 checked below can only have come back from
        // the server.
        v = 0;
        uint32_t len = 4;
        put(o, "getsockopt", clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &v, &len));
        put(o, "rcvbuf", v);
        v = 7000;
        put(o, "setsockopt16", clib_setsockopt16(s, PLAT_SOL_SOCKET, PLAT_SO_SNDBUF, &v, 4));
        v = 0;
        len = 4;
        put(o, "getsockopt16", clib_getsockopt16(s, PLAT_SOL_SOCKET, PLAT_SO_SNDBUF, &v, &len));
        put(o, "sndbuf", v);
        struct so_tv {
            int32_t sec, usec;
        } tv = {1, 0}, back = {};
        // One second goes in, but the microseconds read back are 998246 and not 0: the stored
        // timeout does not return exactly as it was set.
        put(o, "settimeo", clib_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &tv, sizeof tv));
        len = sizeof back;
        clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &back, &len);
        put(o, "timeo_usec", back.usec);
        put(o, "settype", clib_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_TYPE, &v, 4) < 0 ? errno : 0);
        // Starts at -1 so that the 0 expected for an empty socket proves that the ioctl wrote its
        // result.
        int32_t n = -1;
        put(o, "fionread", clib_ioctl(s, PLAT_FIONREAD, &n));
        put(o, "nread", n);
        int32_t on = 1;
        put(o, "fionbio", clib_ioctl(s, PLAT_FIONBIO, &on));
        // The mode set through the ioctl must be visible in the descriptor flags, and clearing it
        // there must be visible on the next read: both routes act on one flag.
        int fl = clib_fcntl(s, HOST_F_GETFL);
        put(o, "nonblock", (fl & PLAT_O_NONBLOCK) != 0);
        put(o, "setfl", clib_fcntl(s, HOST_F_SETFL, fl & ~PLAT_O_NONBLOCK));
        put(o, "blocking", (clib_fcntl(s, HOST_F_GETFL) & PLAT_O_NONBLOCK) == 0);
        put(o, "setown", clib_fcntl(s, HOST_F_SETOWN, getpid()));
        put(o, "getown_is_me", clib_fcntl(s, HOST_F_GETOWN) == getpid());
        clib_close(s);
    });
    EXPECT_EQ(value_of(out, "setsockopt"), 0);
    EXPECT_EQ(value_of(out, "getsockopt"), 0);
    EXPECT_EQ(value_of(out, "rcvbuf"), 5000);
    EXPECT_EQ(value_of(out, "setsockopt16"), 0);
    EXPECT_EQ(value_of(out, "getsockopt16"), 0);
    EXPECT_EQ(value_of(out, "sndbuf"), 7000);
    EXPECT_EQ(value_of(out, "settimeo"), 0);
    EXPECT_EQ(value_of(out, "timeo_usec"), 998246);
    EXPECT_EQ(value_of(out, "settype"), ENOPROTOOPT);
    EXPECT_EQ(value_of(out, "fionread"), 0);
    EXPECT_EQ(value_of(out, "nread"), 0);
    EXPECT_EQ(value_of(out, "fionbio"), 0);
    EXPECT_EQ(value_of(out, "nonblock"), 1);
    EXPECT_EQ(value_of(out, "setfl"), 0);
    EXPECT_EQ(value_of(out, "blocking"), 1);
    EXPECT_EQ(value_of(out, "setown"), 0);
    EXPECT_EQ(value_of(out, "getown_is_me"), 1);
}

TEST_F(ClientLibrary, SysctlAndTheStatisticsLookup)
{
    // Read in the server process; the client must obtain the same number through the library, by
    // both entry points.
    long want = static_cast<long>(sb_max);
    std::string out = run_client([](std::ostream &o) {
        int name[2] = {CTL_KERN, KERN_SBMAX};
        int32_t v = 0;
        size_t len = sizeof v;
        put(o, "sysctl", clib_sysctl(name, 2, &v, &len, nullptr, 0));
        put(o, "sbmax", v);
        put(o, "sbmax_len", static_cast<long>(len));
        v = 0;
        len = sizeof v;
        put(o, "sysctl16", clib_sysctl16(name, 2, &v, &len, nullptr, 0));
        put(o, "sbmax16", v);
        // With no buffer for the value the call only reports the room it needs, 4 bytes here.
        len = 0;
        put(o, "sizeonly", clib_sysctl(name, 2, nullptr, &len, nullptr, 0));
        put(o, "needed", static_cast<long>(len));
        // The zeroed entries also terminate the names, which are copied without their final zero
        // byte.
        unsigned char e[2][NLIST_ENTRY_SIZE] = {};
        std::memcpy(e[0], "mclbytes", 8);
        std::memcpy(e[1], "nothere", 7);
        // The call succeeds although the second name is unknown; a size of 0 in that entry is what
        // marks it as not found.
        put(o, "nlist", clib_nlist(e, 2));
        uint32_t size0, size1;
        std::memcpy(&size0, e[0] + NLIST_ENTRY_SIZEOF, 4);
        std::memcpy(&size1, e[1] + NLIST_ENTRY_SIZEOF, 4);
        put(o, "size0", size0);
        put(o, "size1", size1);
    });
    EXPECT_EQ(value_of(out, "sysctl"), 0);
    EXPECT_EQ(value_of(out, "sbmax"), want);
    EXPECT_EQ(value_of(out, "sbmax_len"), 4);
    EXPECT_EQ(value_of(out, "sysctl16"), 0);
    EXPECT_EQ(value_of(out, "sbmax16"), want);
    EXPECT_EQ(value_of(out, "sizeonly"), 0);
    EXPECT_EQ(value_of(out, "needed"), 4);
    EXPECT_EQ(value_of(out, "nlist"), 0);
    EXPECT_EQ(value_of(out, "size0"), 4);
    EXPECT_EQ(value_of(out, "size1"), 0);
}

}  // namespace

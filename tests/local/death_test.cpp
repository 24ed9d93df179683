// Client processes that end. One whose thread waits in a read or an accept on a local socket:
// the manager ends those waits and frees the socket only once nothing sleeps on it any more
// (the sanitizer build's manager aborts on a use of freed memory). For each socket type and
// each blocking call, the process is killed (SIGKILL) or leaves (_exit) with the thread blocked;
// the manager then still serves, and holds no more descriptors than before. One whose sockets'
// transports live on: in a child that uses them later, or only in the manager's own buffers.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "local_env.h"
#include "plat/clib.h"

namespace {

using namespace unixtest;

struct Case {
    const char *name;
    int type;
    bool accept;  // blocked in accept on a listener (else in a read of one end of a pair)
    bool kill;    // SIGKILL from outside (else _exit from another thread)
};

const Case kCases[] = {
    {"stream read, killed", PLAT_SOCK_STREAM, false, true},
    {"stream read, exit", PLAT_SOCK_STREAM, false, false},
    {"seqpacket read, killed", PLAT_SOCK_SEQPACKET, false, true},
    {"seqpacket read, exit", PLAT_SOCK_SEQPACKET, false, false},
    {"datagram read, killed", PLAT_SOCK_DGRAM, false, true},
    {"datagram read, exit", PLAT_SOCK_DGRAM, false, false},
    {"stream accept, killed", PLAT_SOCK_STREAM, true, true},
    {"stream accept, exit", PLAT_SOCK_STREAM, true, false},
    {"seqpacket accept, killed", PLAT_SOCK_SEQPACKET, true, true},
};

// The grace of a connection whose client went while its transport lives on and whose holder
// the manager cannot see (the manager inherits the setting).
constexpr int kGraceMs = 300;

class ClientDeath : public LocalTest {
public:
    using LocalTest::client;
    using LocalTest::join;
    using LocalTest::manager_pid;
    using LocalTest::name;

protected:
    virtual int grace_ms() const { return kGraceMs; }

    void SetUp() override
    {
        setenv("KORVAN_IPC_ORPHAN_MS", std::to_string(grace_ms()).c_str(), 1);
        LocalTest::SetUp();
        unsetenv("KORVAN_IPC_ORPHAN_MS");
    }

public:

    // The manager is alive and a fresh pair carries a datagram.
    bool still_serves()
    {
        if (kill(manager_pid(), 0) != 0)
            return false;
        pid_t c = client([] {
            int sv[2];
            CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) == 0);
            CK(clib_write(sv[0], "x", 1) == 1);
            char b;
            CK(clib_read(sv[1], &b, 1) == 1);
            CK(clib_close(sv[0]) == 0 && clib_close(sv[1]) == 0);
        });
        return join(c);
    }
};

}  // namespace

TEST_F(ClientDeath, ThreadsBlockedOnALocalSocketWhenTheirProcessEnds)
{
    ASSERT_TRUE(still_serves());
    int fds0 = open_fds(manager_pid());
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = name("death-" + std::to_string(n++));
        Gate blocked;
        pid_t p = client([&] {
            int s;
            if (c.accept) {
                s = clib_socket(PLAT_AF_LOCAL, c.type, 0);
                CK(s >= 0);
                LocalAddr a = local_addr(path.c_str());
                CK(clib_bind(s, &a, addr_len(a)) == 0);
                CK(clib_listen(s, 4) == 0);
            } else {
                int sv[2];
                CK(clib_socketpair(PLAT_AF_LOCAL, c.type, 0, sv) == 0);
                s = sv[0];
            }
            std::thread([s, &c] {
                if (c.accept)
                    clib_accept(s, nullptr, nullptr);
                else {
                    char buf[64];
                    clib_read(s, buf, sizeof buf);
                }
            }).detach();
            // Let the thread's request reach the manager and sleep there.
            usleep(200000);
            blocked.post();
            if (c.kill)
                pause();
            _exit(0);
        });
        ASSERT_EQ(blocked.wait(), '!');
        if (c.kill)
            kill(p, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        ASSERT_TRUE(still_serves()) << "manager " << (kill(manager_pid(), 0) == 0 ? "alive" : "gone");
    }
    EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) <= fds0; }))
        << open_fds(manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(manager_pid());
}

namespace {

// Puts the transport of bound datagram socket d (bound to a) where only the manager's buffers
// hold it: into one end of a kernel socket pair, whose other end goes into d itself through
// the manager. Once the client closes its descriptors (or ends), nothing would ever hang the
// transport up.
void loop_into_own_buffer(int d, LocalAddr &a)
{
    int k[2];
    CK(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, k) == 0);
    // The socket's own transport into the kernel pair ...
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    struct iovec v{const_cast<char *>("t"), 1};
    struct msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &d, sizeof d);
    CK(sendmsg(k[0], &m, 0) == 1);
    // ... and the pair's other end into the socket, through the manager.
    uint8_t rc[16];
    uint32_t len = sizeof rc;
    int32_t level = PLAT_SOL_SOCKET, type = PLAT_SCM_RIGHTS;
    std::memcpy(rc, &len, 4);
    std::memcpy(rc + 4, &level, 4);
    std::memcpy(rc + 8, &type, 4);
    std::memcpy(rc + 12, &k[1], 4);
    struct iovec dv{const_cast<char *>("r"), 1};
    struct clib_msghdr cmh{};
    cmh.msg_name = &a;
    cmh.msg_namelen = addr_len(a);
    cmh.msg_iov = &dv;
    cmh.msg_iovlen = 1;
    cmh.msg_control = rc;
    cmh.msg_controllen = sizeof rc;
    CK(clib_sendmsg(d, &cmh, 0) == 1);
    // Closed behind the library's back, as a process that ends closes them: no close message
    // reaches the manager.
    close(k[0]);
    close(k[1]);
}

// A bound local datagram socket whose transport only the manager's buffers hold (its
// descriptor d is still open in the caller).
int looped_socket(const std::string &path)
{
    int d = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    CK(d >= 0);
    LocalAddr a = local_addr(path.c_str());
    CK(clib_bind(d, &a, addr_len(a)) == 0);
    loop_into_own_buffer(d, a);
    return d;
}

// A client sends the transport of its own bound datagram socket over a kernel socket pair,
// sends the pair's other end into that very socket through the manager, closes everything and
// exits. The transport then lives on inside a descriptor that only the manager's buffer holds:
// nothing would ever hang it up. The client's death ends the connection all the same.
void connections_kept_only_by_the_managers_buffers_end(ClientDeath &t)
{
    ASSERT_TRUE(t.still_serves());
    int fds0 = open_fds(t.manager_pid());
    constexpr int kLoops = 24;
    pid_t p = t.client([&] {
        for (int i = 0; i < kLoops; ++i)
            close(looped_socket(t.name("loop-" + std::to_string(i))));
    });
    ASSERT_TRUE(t.join(p));
    EXPECT_TRUE(eventually([&] { return open_fds(t.manager_pid()) <= fds0; }))
        << open_fds(t.manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(t.manager_pid());
    EXPECT_TRUE(t.still_serves());
}

// Whether this process (and so the manager it starts) may read every process's descriptors.
bool may_trace_others()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> 19) & 1;  // CAP_SYS_PTRACE
    return false;
}

// The same with a grace far beyond the wait: a manager that can read every process's
// descriptors sees that nobody holds the transports and does not wait for the grace.
class ClientDeathLongGrace : public ClientDeath {
protected:
    int grace_ms() const override { return 600000; }
};

}  // namespace

TEST_F(ClientDeath, AConnectionKeptAliveOnlyByTheManagersOwnBuffersEnds)
{
    connections_kept_only_by_the_managers_buffers_end(*this);
}

TEST_F(ClientDeathLongGrace, AConnectionKeptAliveOnlyByTheManagersOwnBuffersEndsWithoutWaitingForTheGrace)
{
    if (!may_trace_others())
        GTEST_SKIP() << "needs CAP_SYS_PTRACE: a manager without it cannot read other users' "
                        "descriptors, so it gives such connections the grace";
    connections_kept_only_by_the_managers_buffers_end(*this);
}

// A client opens sockets, forks and exits at once; its child, which inherited them, first uses
// them long after the grace (an ordinary daemon: it sleeps, or waits on something else, before
// it serves). The child holds the transports all along, so their connections live on, and its
// first calls take them over. Once the child is gone, the manager holds nothing of theirs.
TEST_F(ClientDeath, SocketsLeftToAChildWorkWhenItFirstUsesThemLongAfterItsParentWent)
{
    ASSERT_TRUE(still_serves());
    int fds0 = open_fds(manager_pid());
    const int kTypes[] = {PLAT_SOCK_STREAM, PLAT_SOCK_SEQPACKET, PLAT_SOCK_DGRAM};
    Gate used;
    pid_t p = client([&] {
        int sv[3][2];
        for (int i = 0; i < 3; ++i)
            CK(clib_socketpair(PLAT_AF_LOCAL, kTypes[i], 0, sv[i]) == 0);
        pid_t child = fork();
        CK(child >= 0);
        if (child > 0)
            _exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * kGraceMs));
        // Its first use of each (what the preloaded library does on the first call), then a
        // message through the pair. The first failing pair's number, or '!'.
        for (int i = 0; i < 3; ++i) {
            char b[8] = {};
            if (clib_takeover(sv[i][0]) != 0 || clib_takeover(sv[i][1]) != 0 ||
                clib_write(sv[i][0], "daemon", 6) != 6 || clib_read(sv[i][1], b, sizeof b) != 6 ||
                std::memcmp(b, "daemon", 6) != 0) {
                used.post(char('0' + i));
                _exit(1);
            }
        }
        used.post();
        _exit(0);
    });
    ASSERT_TRUE(join(p));
    char got = used.wait();
    EXPECT_EQ(got, '!') << (got ? "a pair failed: " + std::string(1, got) : std::string("no word from the child"));
    EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) <= fds0; }))
        << open_fds(manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(manager_pid());
}

// Looped transports that a child of the client holds as well: they live while the child does
// (it still uses them after the grace), and once it has gone without closing them at the
// manager, the manager looks again, sees only its own buffers holding them, and ends them.
TEST_F(ClientDeath, LoopedTransportsEndOnceTheChildHoldingThemGoes)
{
    ASSERT_TRUE(still_serves());
    int fds0 = open_fds(manager_pid());
    constexpr int kLoops = 8;
    Gate used;
    pid_t p = client([&] {
        int d[kLoops];
        for (int i = 0; i < kLoops; ++i)
            d[i] = looped_socket(name("held-" + std::to_string(i)));
        pid_t child = fork();
        CK(child >= 0);
        if (child > 0)
            _exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * kGraceMs));
        // Still served (its name read back; its message, and the pair's end in it, left alone).
        for (int i = 0; i < kLoops; ++i) {
            LocalAddr a{};
            uint32_t alen = sizeof a;
            if (clib_takeover(d[i]) != 0 || clib_getsockname(d[i], &a, &alen) != 0 ||
                name("held-" + std::to_string(i)) != a.path) {
                used.post('x');
                _exit(1);
            }
        }
        used.post();
        _exit(0);  // without closing them: the manager hears nothing of it
    });
    ASSERT_TRUE(join(p));
    EXPECT_EQ(used.wait(), '!');
    EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) <= fds0; }))
        << open_fds(manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(manager_pid());
    EXPECT_TRUE(still_serves());
}

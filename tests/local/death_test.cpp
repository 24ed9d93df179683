// A client process that ends while one of its threads waits in a read or an accept on a local
// socket: the manager ends those waits and frees the socket only once nothing sleeps on it any
// more (the sanitizer build's manager aborts on a use of freed memory). For each socket type and
// each blocking call, the process is killed (SIGKILL) or leaves (_exit) with the thread blocked;
// the manager then still serves, and holds no more descriptors than before.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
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

class ClientDeath : public LocalTest {
protected:
    void SetUp() override
    {
        // A connection whose client went while its transport lives on is kept this long for
        // a taker (the manager inherits the setting).
        setenv("KORVAN_IPC_ORPHAN_MS", "300", 1);
        LocalTest::SetUp();
        unsetenv("KORVAN_IPC_ORPHAN_MS");
    }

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
        std::string name = "/tmp/death-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        Gate blocked;
        pid_t p = client([&] {
            int s;
            if (c.accept) {
                s = clib_socket(PLAT_AF_LOCAL, c.type, 0);
                CK(s >= 0);
                LocalAddr a = local_addr(name.c_str());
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
        unlink(host(name).c_str());
    }
    EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) <= fds0; }))
        << open_fds(manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(manager_pid());
}

// A client sends the transport of its own bound datagram socket over a kernel socket pair,
// sends the pair's other end into that very socket through the manager, closes everything and
// exits. The transport then lives on inside a descriptor that only the manager's buffer holds:
// nothing would ever hang it up. The client's death ends the connection all the same.
TEST_F(ClientDeath, AConnectionKeptAliveOnlyByTheManagersOwnBuffersEnds)
{
    ASSERT_TRUE(still_serves());
    int fds0 = open_fds(manager_pid());
    constexpr int kLoops = 24;
    std::string name = "/tmp/loop-" + std::to_string(getpid());
    pid_t p = client([&] {
        for (int i = 0; i < kLoops; ++i) {
            std::string n = name + "-" + std::to_string(i);
            int d = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
            CK(d >= 0);
            LocalAddr a = local_addr(n.c_str());
            CK(clib_bind(d, &a, addr_len(a)) == 0);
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
            // Closed behind the library's back, as a process that ends closes it: no close
            // message reaches the manager.
            close(k[0]);
            close(k[1]);
            close(d);
        }
    });
    ASSERT_TRUE(join(p));
    for (int i = 0; i < kLoops; ++i)
        unlink(host(name + "-" + std::to_string(i)).c_str());
    EXPECT_TRUE(eventually([&] { return open_fds(manager_pid()) <= fds0; }))
        << open_fds(manager_pid()) << " descriptors, " << fds0 << " at the start:\n"
        << fd_list(manager_pid());
    EXPECT_TRUE(still_serves());
}

// Descriptors and credentials in control messages of local sockets, between client processes
// through a manager: real descriptors (pipes, files) and the manager's own sockets cross, none
// stays behind in the receiver, the sender or the manager when they are read, cut off or never
// read, and credentials come from the kernel, never from the sender.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "local_env.h"
#include "plat/clib.h"
#include "plat/uds.h"

namespace {

using namespace unixtest;

constexpr size_t kHdr = 12;

std::vector<uint8_t> rights(const std::vector<int> &fds)
{
    std::vector<uint8_t> c(kHdr + 4 * fds.size());
    uint32_t len = uint32_t(c.size());
    int32_t level = PLAT_SOL_SOCKET, type = PLAT_SCM_RIGHTS;
    std::memcpy(&c[0], &len, 4);
    std::memcpy(&c[4], &level, 4);
    std::memcpy(&c[8], &type, 4);
    std::memcpy(&c[12], fds.data(), 4 * fds.size());
    return c;
}

ssize_t send_with(int s, const char *data, std::vector<uint8_t> control, int flags = 0)
{
    struct iovec v{const_cast<char *>(data), std::strlen(data)};
    struct clib_msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = uint32_t(control.size());
    return clib_sendmsg(s, &m, flags);
}

// Waits (30 s at most) until the pipe whose write end is `w` has no reader left anywhere. The
// manager lets go of the copies it held on a thread of its own, so its close may come a little
// after the receive that made it; a write end reports POLLERR once the last reader is gone.
bool readers_gone(int w)
{
    struct pollfd p{w, 0, 0};
    int r;
    do
        r = poll(&p, 1, 30000);
    while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & POLLERR) != 0;
}

struct Received {
    ssize_t n = -1;
    std::string data;
    std::vector<int> fds;
    std::vector<uint8_t> creds;   // a credentials message's body, when one came
    int flags = 0;
};

// Receives one message with room for `room` descriptors.
Received recv_with(int s, size_t room, int flags = 0)
{
    Received r;
    char buf[256];
    struct iovec v{buf, sizeof buf};
    // Room for `room` descriptors, or for a credentials message.
    std::vector<uint8_t> control(room > 0 ? kHdr + 4 * room : 256);
    struct clib_msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = uint32_t(control.size());
    r.n = clib_recvmsg(s, &m, flags);
    if (r.n < 0)
        return r;
    r.data.assign(buf, size_t(r.n));
    r.flags = m.msg_flags;
    for (size_t off = 0; off + kHdr <= m.msg_controllen;) {
        uint32_t len;
        int32_t level, type;
        std::memcpy(&len, &control[off], 4);
        std::memcpy(&level, &control[off + 4], 4);
        std::memcpy(&type, &control[off + 8], 4);
        if (len < kHdr || off + len > m.msg_controllen)
            break;
        if (level == PLAT_SOL_SOCKET && type == PLAT_SCM_RIGHTS)
            for (size_t at = off + kHdr; at + 4 <= off + len; at += 4) {
                int fd;
                std::memcpy(&fd, &control[at], 4);
                r.fds.push_back(fd);
            }
        if (level == PLAT_SOL_SOCKET && type == PLAT_SCM_CREDS)
            r.creds.assign(control.begin() + long(off + kHdr), control.begin() + long(off + len));
        off += (len + 3) & ~3u;
    }
    return r;
}

int stream_pair_listener(const char *path)
{
    int l = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0);
    CK(l >= 0);
    LocalAddr a = local_addr(path);
    CK(clib_bind(l, &a, addr_len(a)) == 0);
    CK(clib_listen(l, 5) == 0);
    return l;
}

int connect_to(const char *path, int type = PLAT_SOCK_STREAM)
{
    int s = clib_socket(PLAT_AF_LOCAL, type, 0);
    CK(s >= 0);
    LocalAddr a = local_addr(path);
    CK(clib_connect(s, &a, addr_len(a)) == 0);
    return s;
}

std::string file_with(const std::string &dir, const char *text)
{
    std::string p = dir + "/file";
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, std::strlen(text));
        close(fd);
    }
    return p;
}

// ---- Host descriptors ----------------------------------------------------------------------

TEST_F(LocalTest, PipeAndFileCrossAndNothingStaysBehind)
{
    std::string file = file_with(root_->path(), "contents");
    Gate listening, before, sent, after, done;
    pid_t mgr = manager_pid();
    int mgr_base = passed_kind_fds(mgr);
    pid_t receiver = client([&] {
        int l = stream_pair_listener(name("rx").c_str());
        listening.post();
        int c = clib_accept(l, nullptr, nullptr);
        CK(c >= 0);
        CK(before.wait() == '!');
        int mine = open_fds(getpid());
        Received r = recv_with(c, 2);
        CK(r.n == 1 && r.data == "x");
        CK(r.fds.size() == 2);
        CK(open_fds(getpid()) == mine + 2);
        // The pipe's read end: what the sender writes after the send arrives here.
        char buf[16] = {};
        CK(read(r.fds[0], buf, 4) == 4 && std::memcmp(buf, "ping", 4) == 0);
        CK(pread(r.fds[1], buf, 8, 0) == 8 && std::memcmp(buf, "contents", 8) == 0);
        CK(close(r.fds[0]) == 0 && close(r.fds[1]) == 0);
        CK(open_fds(getpid()) == mine);
        after.post();
        CK(done.wait() == '!');
        CK(clib_close(c) == 0 && clib_close(l) == 0);
    });
    pid_t sender = client([&] {
        CK(listening.wait() == '!');
        int s = connect_to(name("rx").c_str());
        int p[2];
        CK(pipe(p) == 0);
        int f = open(file.c_str(), O_RDONLY);
        CK(f >= 0);
        int mine = open_fds(getpid());
        before.post();
        CK(send_with(s, "x", rights({p[0], f})) == 1);
        // The sender keeps its own descriptors.
        CK(open_fds(getpid()) == mine);
        CK(close(p[0]) == 0 && close(f) == 0);
        CK(write(p[1], "ping", 4) == 4);
        sent.post();
        CK(after.wait() == '!');
        // The only reader of the pipe has closed its copy, and the manager holds none.
        CK(readers_gone(p[1]));
        CK_ERR(write(p[1], "lost", 4), EPIPE);
        done.post();
        CK(clib_close(s) == 0);
    });
    EXPECT_EQ(sent.wait(), '!');
    EXPECT_TRUE(join(receiver));
    EXPECT_TRUE(join(sender));
    EXPECT_TRUE(eventually([&] { return passed_kind_fds(mgr) == mgr_base; })) << passed_kind_fds(mgr) << " vs " << mgr_base << "\n" << fd_list(mgr);
}

TEST_F(LocalTest, RightsCutToTheReceiversRoomAreClosed)
{
    Gate ready, cut_seen;
    pid_t mgr = manager_pid();
    int mgr_base = passed_kind_fds(mgr);
    clients({[&] {
                 int l = stream_pair_listener(name("cut").c_str());
                 ready.post();
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 int mine = open_fds(getpid());
                 Received r = recv_with(c, 1);
                 CK(r.n == 1);
                 CK(r.fds.size() == 1);
                 CK(r.flags & PLAT_MSG_CTRUNC);
                 CK(open_fds(getpid()) == mine + 1);
                 CK(close(r.fds[0]) == 0);
                 cut_seen.post();
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = connect_to(name("cut").c_str());
                 int p[3][2];
                 for (auto &q : p)
                     CK(pipe(q) == 0);
                 CK(send_with(s, "y", rights({p[0][0], p[1][0], p[2][0]})) == 1);
                 for (auto &q : p)
                     CK(close(q[0]) == 0);
                 CK(cut_seen.wait() == '!');
                 // No reader is left anywhere for any of the three.
                 for (auto &q : p) {
                     CK(readers_gone(q[1]));
                     CK_ERR(write(q[1], "z", 1), EPIPE);
                 }
                 CK(clib_close(s) == 0);
             }});
    EXPECT_TRUE(eventually([&] { return passed_kind_fds(mgr) == mgr_base; })) << passed_kind_fds(mgr) << " vs " << mgr_base << "\n" << fd_list(mgr);
}

TEST_F(LocalTest, RightsNeverReadGoWithTheReceiver)
{
    Gate ready, sent, closed;
    pid_t mgr = manager_pid();
    int mgr_base = passed_kind_fds(mgr);
    clients({[&] {
                 int l = stream_pair_listener(name("unread").c_str());
                 ready.post();
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 CK(sent.wait() == '!');
                 // In flight, the manager holds the descriptor.
                 int held = passed_kind_fds(mgr);
                 if (held != mgr_base + 1)
                     std::fprintf(stderr, "held %d base %d\n%s", held, mgr_base, fd_list(mgr).c_str());
                 CK(held == mgr_base + 1);
                 // A peek sees the rights and leaves them in place.
                 Received peek = recv_with(c, 1, PLAT_MSG_PEEK);
                 CK(peek.n == 1 && peek.fds.size() == 1);
                 CK(close(peek.fds[0]) == 0);
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
                 closed.post();
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = connect_to(name("unread").c_str());
                 int p[2];
                 CK(pipe(p) == 0);
                 CK(send_with(s, "q", rights({p[0]})) == 1);
                 CK(close(p[0]) == 0);
                 sent.post();
                 CK(closed.wait() == '!');
                 // The manager let go of its copy with the socket that never read it.
                 CK(readers_gone(p[1]));
                 CK_ERR(write(p[1], "z", 1), EPIPE);
                 CK(clib_close(s) == 0);
             }});
    EXPECT_TRUE(eventually([&] { return passed_kind_fds(mgr) == mgr_base; })) << passed_kind_fds(mgr) << " vs " << mgr_base << "\n" << fd_list(mgr);
}

TEST_F(LocalTest, ABadDescriptorRefusesTheWholeMessage)
{
    clients({[&] {
        int sv[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) == 0);
        int p[2];
        CK(pipe(p) == 0);
        CK(close(p[1]) == 0);
        CK_ERR(send_with(sv[0], "b", rights({p[0], p[1]})), EBADF);
        // Credentials are the manager's to give.
        std::vector<uint8_t> forged = rights({0, 0, 0, 0, 0});
        int32_t creds = PLAT_SCM_CREDS;
        std::memcpy(&forged[8], &creds, 4);
        CK_ERR(send_with(sv[0], "c", forged), EINVAL);
        CK(clib_recv(sv[1], p, 1, PLAT_MSG_DONTWAIT) == -1 && errno == EWOULDBLOCK);
        CK(clib_close(sv[0]) == 0 && clib_close(sv[1]) == 0 && close(p[0]) == 0);
    }});
}

TEST_F(LocalTest, RightsOfARefusedDatagramAreNotKept)
{
    pid_t mgr = manager_pid();
    int base = passed_kind_fds(mgr);
    clients({[&] {
        int sv[2];
        CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) == 0);
        std::string big(1500, 'f');
        // Fill the receiver until a datagram is refused.
        while (clib_send(sv[0], big.data(), big.size(), PLAT_MSG_DONTWAIT) == ssize_t(big.size())) {
        }
        CK(errno == ENOBUFS);
        // Then with the smallest ones: not even one byte has room now.
        for (int i = 0; i < 100000 && clib_send(sv[0], "s", 1, PLAT_MSG_DONTWAIT) == 1; i++) {
        }
        CK(errno == ENOBUFS);
        int p[2];
        CK(pipe(p) == 0);
        CK_ERR(send_with(sv[0], "x", rights({p[0]}), PLAT_MSG_DONTWAIT), ENOBUFS);
        CK(close(p[0]) == 0);
        // Nobody holds the read end: the manager closed its copy with the refused datagram.
        CK(readers_gone(p[1]));
        CK_ERR(write(p[1], "z", 1), EPIPE);
        CK(clib_close(sv[0]) == 0 && clib_close(sv[1]) == 0 && close(p[1]) == 0);
    }});
    EXPECT_TRUE(eventually([&] { return passed_kind_fds(mgr) == base; })) << passed_kind_fds(mgr) << " vs " << base;
}

// The soft limit of open files of a process.
long open_file_limit(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/limits").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long soft = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "Max open files", 14) == 0)
            soft = std::strtol(line + 14, nullptr, 10);
    std::fclose(f);
    return soft;
}

TEST_F(LocalTest, RightsInFlightAreLimitedPerUser)
{
    pid_t mgr = manager_pid();
    long limit = open_file_limit(mgr);
    ASSERT_GT(limit, 64);
    // A user may have a quarter of the manager's descriptors in flight (1024 at most).
    const int cap = int(std::min(1024L, limit / 4));
    const int base = passed_kind_fds(mgr);
    Gate full, other, released;
    clients({[&] {
                 become(1000, 1000);
                 int sv[2];
                 CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) == 0);
                 int room = 200000;
                 CK(clib_setsockopt(sv[1], PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &room, sizeof room) == 0);
                 int p[2];
                 CK(pipe(p) == 0);
                 std::vector<int> batch(16, p[0]);
                 int sent = 0;
                 for (;;) {
                     if (send_with(sv[0], "r", rights(batch), PLAT_MSG_DONTWAIT) != 1)
                         break;
                     sent += 16;
                     CK(sent <= cap);
                 }
                 CK(errno == ETOOMANYREFS);
                 CK(sent == cap / 16 * 16);
                 full.post();
                 CK(other.wait() == '!');
                 // Read or dropped, what was in flight counts no more.
                 CK(clib_close(sv[1]) == 0);
                 int sw[2];
                 CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sw) == 0);
                 CK(send_with(sw[0], "r", rights(batch), PLAT_MSG_DONTWAIT) == 1);
                 CK(clib_close(sw[0]) == 0 && clib_close(sw[1]) == 0 && clib_close(sv[0]) == 0);
                 released.post();
             },
             [&] {
                 CK(full.wait() == '!');
                 // Another user is not held back by the first one's rights.
                 become(1001, 1001);
                 int sv[2];
                 CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) == 0);
                 int p[2];
                 CK(pipe(p) == 0);
                 CK(send_with(sv[0], "o", rights({p[0], p[1]})) == 1);
                 Received r = recv_with(sv[1], 2);
                 CK(r.n == 1 && r.fds.size() == 2);
                 other.post();
                 CK(released.wait() == '!');
             }});
    EXPECT_TRUE(eventually([&] { return passed_kind_fds(mgr) == base; })) << passed_kind_fds(mgr) << " vs " << base;
}

// ---- The manager's own sockets -------------------------------------------------------------

TEST_F(LocalTest, ASocketOfTheManagerCrossesAndWorksInTheReceiver)
{
    Gate ready;
    clients({[&] {
                 int l = stream_pair_listener(name("sock").c_str());
                 ready.post();
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 Received r = recv_with(c, 1);
                 CK(r.n == 1 && r.fds.size() == 1);
                 int got = r.fds[0];
                 CK(clib_is_ours(got));
                 // One end of a pair the sender made: what it writes into the other end.
                 char buf[8];
                 CK(clib_read(got, buf, 5) == 5 && std::memcmp(buf, "hello", 5) == 0);
                 CK(clib_write(got, "back", 4) == 4);
                 CK(clib_close(got) == 0);
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 int s = connect_to(name("sock").c_str());
                 int sv[2];
                 CK(clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv) == 0);
                 CK(send_with(s, "s", rights({sv[1]})) == 1);
                 CK(clib_close(sv[1]) == 0);
                 CK(clib_write(sv[0], "hello", 5) == 5);
                 char buf[8];
                 CK(clib_read(sv[0], buf, 4) == 4 && std::memcmp(buf, "back", 4) == 0);
                 // The receiver closed the passed end: nothing else holds it.
                 CK(clib_read(sv[0], buf, 1) == 0);
                 CK(clib_close(sv[0]) == 0 && clib_close(s) == 0);
             }});
}

// ---- Credentials ---------------------------------------------------------------------------

TEST_F(LocalTest, CredentialsAndPeerIdentityComeFromTheKernel)
{
    Gate ready, asked, first;
    clients({[&] {
                 umask(0);  // a node another user may connect to
                 int l = stream_pair_listener(name("creds").c_str());
                 int one = 1;
                 ready.post();
                 int c = clib_accept(l, nullptr, nullptr);
                 CK(c >= 0);
                 CK(clib_setsockopt(c, 0, 1, &one, sizeof one) == 0);
                 int32_t v = 0;
                 uint32_t vlen = sizeof v;
                 CK(clib_getsockopt(c, 0, 1, &v, &vlen) == 0 && v == 1);
                 asked.post();
                 struct {
                     int32_t pid, euid, egid;
                 } id{};
                 uint32_t ilen = sizeof id;
                 CK(clib_getsockopt(c, 0, 3, &id, &ilen) == 0 && ilen == sizeof id);
                 CK(id.euid == 1000 && id.egid == 1001);
                 CK(id.pid > 0 && id.pid != getpid());
                 Received r = recv_with(c, 0);
                 CK(r.n == 5 && r.data == "creds");
                 CK(r.creds.size() >= 20);
                 uint32_t w[5];
                 std::memcpy(w, r.creds.data(), sizeof w);
                 CK(w[0] == 1000 && w[1] == 1000 && w[2] == 1001 && w[3] == 1001);
                 first.post();
                 // Only the next message after the option was set carries them.
                 Received r2 = recv_with(c, 0);
                 CK(r2.n == 4 && r2.creds.empty());
                 CK(clib_close(c) == 0 && clib_close(l) == 0);
             },
             [&] {
                 CK(ready.wait() == '!');
                 become(1000, 1001);
                 int s = connect_to(name("creds").c_str());
                 // The listener's identity is cached at its bind.
                 struct {
                     int32_t pid, euid, egid;
                 } id{};
                 uint32_t ilen = sizeof id;
                 CK(clib_getsockopt(s, 0, 3, &id, &ilen) == 0 && id.euid == 0 && id.egid == 0);
                 CK(asked.wait() == '!');
                 CK(clib_write(s, "creds", 5) == 5);
                 CK(first.wait() == '!');
                 CK(clib_write(s, "more", 4) == 4);
                 CK(clib_close(s) == 0);
             }});
}

}  // namespace

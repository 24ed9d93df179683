// A client process of the socket tests: an ordinary program that works through the client
// library against a running stack whose fixture family is family 31. It plays one role (its
// first argument) and checks what it can see itself; what the test must compare or wait for
// goes to its standard output as lines "<word> <values...>", and each failed check to its
// standard error as "FAIL <line>: <what>", making the exit status 1.
//
// Roles:
//   sink NAME          listens on NAME, accepts one stream, takes 1 MiB in one recv (wait-all)
//                      and 1 MiB in one recvmsg into 1024 scattered pieces, then waits for the
//                      end of the stream
//   source NAME        connects to NAME, writes 1 MiB in one write and 1 MiB in one sendmsg of
//                      1024 scattered pieces
//   nosignal           broken streams with SIGPIPE suppressed per call, and not suppressed
//   nosignal-dfl       the same with SIGPIPE left at its default: survives the suppressed
//                      sends, then ends by the signal of an unsuppressed one
//   blocked OP MODE    waits in OP (read, write, accept, recvfrom, recvmsg, read-timeo) with a
//                      handler of SIGUSR1 installed with SA_RESTART (MODE restart) or without;
//                      "go" on its input makes the wait's condition come true
//   nonblock           non-blocking descriptors, MSG_DONTWAIT, FIONBIO, poll readiness
//   records            datagram records, peeking, data, name and control truncation
//   timeouts           send and receive time-outs
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat/clib.h"
#include "plat/kernel.h"

namespace {

// The family under test: the fixture's (31) unless $SOCK_CLIENT_FAMILY names another (1: the
// local domain, whose names are paths).
const int kFamily = [] {
    const char *f = std::getenv("SOCK_CLIENT_FAMILY");
    return f != nullptr ? std::atoi(f) : 31;
}();
constexpr size_t kMiB = 1 << 20;

int failures = 0;

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "FAIL %d: %s (errno %d)\n", __LINE__, #cond, errno); \
            failures++;                                                               \
        }                                                                             \
    } while (0)

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hear()
{
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return {};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

struct fx_name {
    uint8_t b[128] = {};
    uint32_t len = 0;
};

// The address of a name: the fixture's is its length byte, family, a zero and the name; the
// local domain's is a path of the host's file system, in the stack's own directory (every test
// has one of its own).
fx_name name_of(const std::string &n)
{
    fx_name a;
    const char *dir = std::getenv("KORVAN_ROOT");
    std::string body = kFamily == PLAT_AF_LOCAL ? std::string(dir != nullptr ? dir : "/tmp") + "/" + n : std::string(1, '\0') + n;
    a.len = uint32_t(2 + body.size());
    a.b[0] = uint8_t(a.len);
    a.b[1] = uint8_t(kFamily);
    std::memcpy(a.b + 2, body.data(), body.size());
    return a;
}

std::string sha256(const void *p, size_t n)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
    std::string s;
    char h[3];
    for (unsigned i = 0; i < len; i++) {
        std::snprintf(h, sizeof h, "%02x", md[i]);
        s += h;
    }
    return s;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void set_timeout(int fd, int option, long ms)
{
    // The platform's time value: 32-bit seconds and microseconds.
    struct {
        int32_t sec, usec;
    } tv{int32_t(ms / 1000), int32_t(ms % 1000 * 1000)};
    CHECK(clib_setsockopt(fd, PLAT_SOL_SOCKET, option, &tv, sizeof tv) == 0);
}

// Sockets whose reads and writes are expected not to wait long: a fault ends them after a
// while instead of leaving the test to its own time limit.
void bounded(int fd)
{
    set_timeout(fd, PLAT_SO_RCVTIMEO, 20000);
    set_timeout(fd, PLAT_SO_SNDTIMEO, 20000);
}

int stream_pair(int sv[2], int type = PLAT_SOCK_STREAM)
{
    int r = clib_socketpair(kFamily, type, 0, sv);
    CHECK(r == 0);
    bounded(sv[0]);
    bounded(sv[1]);
    return r;
}

int bound_dgram(const std::string &name)
{
    int s = clib_socket(kFamily, PLAT_SOCK_DGRAM, 0);
    CHECK(s >= 0);
    bounded(s);
    fx_name a = name_of(name);
    CHECK(clib_bind(s, a.b, a.len) == 0);
    return s;
}

// ---- bulk ------------------------------------------------------------------------------------

// 1024 pieces of alternating lengths (700 and 1348: 1 MiB together) with 16 guard bytes of
// 0xcc between them, inside one larger buffer.
struct scattered {
    std::vector<uint8_t> buf;
    std::vector<struct iovec> iov;
    scattered()
    {
        buf.assign(kMiB + 1024 * 16, 0xcc);
        size_t at = 0;
        for (int i = 0; i < 1024; i++) {
            size_t len = i % 2 ? 1348 : 700;
            iov.push_back({buf.data() + at, len});
            at += len + 16;
        }
    }
    std::vector<uint8_t> gather() const
    {
        std::vector<uint8_t> out;
        for (const auto &v : iov)
            out.insert(out.end(), static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
        return out;
    }
    void scatter(const std::vector<uint8_t> &data)
    {
        size_t at = 0;
        for (auto &v : iov) {
            std::memcpy(v.iov_base, data.data() + at, v.iov_len);
            at += v.iov_len;
        }
    }
    bool guards_intact() const
    {
        for (const auto &v : iov) {
            const uint8_t *g = static_cast<uint8_t *>(v.iov_base) + v.iov_len;
            for (int k = 0; k < 16; k++)
                if (g[k] != 0xcc)
                    return false;
        }
        return true;
    }
};

int role_sink(const std::string &name)
{
    int l = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
    fx_name a = name_of(name);
    CHECK(clib_bind(l, a.b, a.len) == 0);
    CHECK(clib_listen(l, 1) == 0);
    say("ready");
    int s = clib_accept(l, nullptr, nullptr);
    CHECK(s >= 0);
    bounded(s);
    std::vector<uint8_t> buf(kMiB + 1, 0);
    ssize_t n = clib_recv(s, buf.data(), kMiB, PLAT_MSG_WAITALL);
    CHECK(buf[kMiB] == 0);
    say("recv " + std::to_string(n) + " " + sha256(buf.data(), n > 0 ? size_t(n) : 0));

    scattered in;
    struct clib_msghdr m{};
    m.msg_iov = in.iov.data();
    m.msg_iovlen = int(in.iov.size());
    ssize_t nv = clib_recvmsg(s, &m, PLAT_MSG_WAITALL);
    CHECK(in.guards_intact());
    CHECK((m.msg_flags & ~PLAT_MSG_WAITALL) == 0);   // the call's own flag comes back
    std::vector<uint8_t> got = in.gather();
    say("recvmsg " + std::to_string(nv) + " " + sha256(got.data(), nv > 0 ? size_t(nv) : 0));
    char one;
    CHECK(clib_read(s, &one, 1) == 0);
    clib_close(s);
    clib_close(l);
    return 0;
}

int role_source(const std::string &name)
{
    int s = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
    fx_name a = name_of(name);
    CHECK(clib_connect(s, a.b, a.len) == 0);
    bounded(s);
    std::vector<uint8_t> data = pattern(kMiB, 1);
    ssize_t n = clib_write(s, data.data(), data.size());
    say("write " + std::to_string(n) + " " + sha256(data.data(), data.size()));

    std::vector<uint8_t> second = pattern(kMiB, 2);
    scattered out;
    out.scatter(second);
    struct clib_msghdr m{};
    m.msg_iov = out.iov.data();
    m.msg_iovlen = int(out.iov.size());
    ssize_t nv = clib_sendmsg(s, &m, 0);
    say("sendmsg " + std::to_string(nv) + " " + sha256(second.data(), second.size()));
    clib_close(s);
    return 0;
}

// ---- SIGPIPE ---------------------------------------------------------------------------------

volatile sig_atomic_t pipes = 0;
void on_pipe(int) { pipes = pipes + 1; }

// Waits (bounded) until the handler counted `want` signals.
bool pipes_reach(int want)
{
    auto t0 = std::chrono::steady_clock::now();
    while (pipes < want && ms_since(t0) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pipes >= want;
}

// Each suppressed form fails with EPIPE and raises nothing.
void suppressed_sends(int fd)
{
    const char x = 'x';
    errno = 0;
    CHECK(clib_send(fd, &x, 1, PLAT_MSG_NOSIGNAL) == -1 && errno == EPIPE);
    errno = 0;
    CHECK(clib_sendto(fd, &x, 1, PLAT_MSG_NOSIGNAL, nullptr, 0) == -1 && errno == EPIPE);
    struct iovec v{const_cast<char *>(&x), 1};
    struct clib_msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    errno = 0;
    CHECK(clib_sendmsg(fd, &m, PLAT_MSG_NOSIGNAL) == -1 && errno == EPIPE);
}

int role_nosignal()
{
    struct sigaction sa{};
    sa.sa_handler = on_pipe;
    sigaction(SIGPIPE, &sa, nullptr);
    const char x = 'x';
    // The peer has gone.
    int sv[2];
    stream_pair(sv);
    CHECK(clib_close(sv[1]) == 0);
    suppressed_sends(sv[0]);
    CHECK(pipes == 0);
    errno = 0;
    CHECK(clib_send(sv[0], &x, 1, 0) == -1 && errno == EPIPE);
    CHECK(pipes_reach(1));
    errno = 0;
    CHECK(clib_write(sv[0], &x, 1) == -1 && errno == EPIPE);
    CHECK(pipes_reach(2));
    clib_close(sv[0]);

    // This side has shut its sending half: the same, and the peer reads the end of the stream.
    stream_pair(sv);
    CHECK(clib_shutdown(sv[0], PLAT_SHUT_WR) == 0);
    int before = pipes;
    suppressed_sends(sv[0]);
    CHECK(pipes == before);
    char c;
    CHECK(clib_read(sv[1], &c, 1) == 0);
    errno = 0;
    CHECK(clib_send(sv[0], &x, 1, 0) == -1 && errno == EPIPE);
    CHECK(pipes_reach(before + 1));
    // A message written before the peer went is still there for it; only new ones break.
    CHECK(clib_write(sv[1], "ok", 2) == 2);
    CHECK(clib_read(sv[0], &c, 1) == 1 && c == 'o');
    clib_close(sv[0]);
    clib_close(sv[1]);
    say("pipes " + std::to_string(int(pipes)));
    return 0;
}

int role_nosignal_dfl()
{
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    stream_pair(sv);
    CHECK(clib_close(sv[1]) == 0);
    suppressed_sends(sv[0]);
    say("survived");
    const char x = 'x';
    clib_send(sv[0], &x, 1, 0);
    // The signal may land just after the reply: wait for it, bounded.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    say("still alive");
    return 0;
}

// ---- blocked calls and signals ---------------------------------------------------------------

void on_usr1(int)
{
    static const char msg[] = "handled\n";
    (void)!write(1, msg, sizeof msg - 1);
}

std::string ids_of(int fd)
{
    struct _server_info si{};
    CHECK(ConnectServerInfo(0, fd, &si) == fd);
    return "ids " + std::to_string(si.scoid) + " " + std::to_string(si.coid);
}

int role_blocked(const std::string &op, const std::string &mode)
{
    struct sigaction sa{};
    sa.sa_handler = on_usr1;
    sa.sa_flags = mode == "restart" ? SA_RESTART : 0;
    sigaction(SIGUSR1, &sa, nullptr);
    // Only the waiting thread takes the signal.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    int waiter = -1, other = -1;
    int sv[2];
    fx_name peer_name = name_of("blocked-peer"), own_name = name_of("blocked-own");
    std::vector<uint8_t> big(300000, 'w');
    if (op == "read" || op == "write" || op == "read-timeo") {
        stream_pair(sv);
        waiter = sv[0];
        other = sv[1];
        // The waiter's own bounds would make its call a timed one, which a restarting handler
        // ends as on Linux: only the case about time-outs keeps one.
        set_timeout(waiter, PLAT_SO_RCVTIMEO, op == "read-timeo" ? 3000 : 0);
        set_timeout(waiter, PLAT_SO_SNDTIMEO, 0);
    } else if (op == "accept") {
        waiter = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
        CHECK(clib_bind(waiter, own_name.b, own_name.len) == 0);
        CHECK(clib_listen(waiter, 1) == 0);
        other = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
    } else {
        waiter = bound_dgram("blocked-own");
        other = bound_dgram("blocked-peer");
        set_timeout(waiter, PLAT_SO_RCVTIMEO, 0);
        set_timeout(waiter, PLAT_SO_SNDTIMEO, 0);
    }
    (void)peer_name;

    std::string result;
    std::thread t([&] {
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        char buf[100] = {};
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        long r = -1;
        if (op == "read" || op == "read-timeo") {
            r = clib_read(waiter, buf, sizeof buf);
        } else if (op == "write") {
            r = clib_write(waiter, big.data(), big.size());
        } else if (op == "accept") {
            r = clib_accept(waiter, nullptr, nullptr);
        } else if (op == "recvfrom") {
            uint8_t from[32];
            uint32_t fromlen = sizeof from;
            r = clib_recvfrom(waiter, buf, sizeof buf, 0, from, &fromlen);
        } else {
            struct iovec v{buf, sizeof buf};
            struct clib_msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            r = clib_recvmsg(waiter, &m, 0);
        }
        int err = r < 0 ? errno : 0;
        std::string text = r > 0 && op != "write" && op != "accept" ? std::string(buf, size_t(r)) : "-";
        result = "result " + std::to_string(r) + " " + std::to_string(err) + " " + text + " " +
                 std::to_string(long(ms_since(t0)));
    });
    say(ids_of(waiter));
    std::string cmd = hear();
    if (cmd == "go") {
        if (op == "read") {
            CHECK(clib_write(other, "late", 4) == 4);
        } else if (op == "write") {
            // Room comes as the peer reads; the whole write goes through.
            std::vector<uint8_t> sink(65536);
            size_t total = 0;
            while (total < big.size()) {
                ssize_t n = clib_read(other, sink.data(), sink.size());
                CHECK(n > 0);
                if (n <= 0)
                    break;
                total += size_t(n);
            }
        } else if (op == "accept") {
            CHECK(clib_connect(other, own_name.b, own_name.len) == 0);
        } else if (op == "recvfrom" || op == "recvmsg") {
            CHECK(clib_sendto(other, "late", 4, 0, own_name.b, own_name.len) == 4);
        }
    }
    t.join();
    if (op == "accept") {
        // However the wait ended, the next connection goes to the next accept.
        int late = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
        CHECK(clib_connect(late, own_name.b, own_name.len) == 0);
        struct pollfd p{waiter, POLLIN, 0};
        CHECK(clib_poll(&p, 1, 20000) == 1);
        int one = 1;
        CHECK(clib_ioctl(waiter, PLAT_FIONBIO, &one) == 0);
        int s = clib_accept(waiter, nullptr, nullptr);
        CHECK(s >= 0);
        char c = 0;
        CHECK(clib_write(late, "x", 1) == 1);
        CHECK(s >= 0 && clib_read(s, &c, 1) == 1 && c == 'x');
    }
    say(result);
    return 0;
}

// ---- non-blocking ----------------------------------------------------------------------------

int role_nonblock()
{
    char buf[200000];
    std::memset(buf, 'n', sizeof buf);
    int sv[2];
    stream_pair(sv);
    int a = sv[0], b = sv[1];
    int fl = clib_fcntl(a, F_GETFL);
    CHECK(fl >= 0);
    CHECK(clib_fcntl(a, F_SETFL, fl | PLAT_O_NONBLOCK) == 0);
    CHECK(clib_fcntl(a, F_GETFL) & PLAT_O_NONBLOCK);
    errno = 0;
    CHECK(clib_read(a, buf, 10) == -1 && errno == EWOULDBLOCK);
    struct pollfd p{a, POLLIN | POLLOUT, 0};
    CHECK(clib_poll(&p, 1, 0) == 1 && p.revents == POLLOUT);

    // A write larger than the room takes what fits; the next finds no room at all.
    ssize_t first = clib_write(a, buf, sizeof buf);
    CHECK(first > 0 && first < ssize_t(sizeof buf));
    errno = 0;
    CHECK(clib_write(a, buf, 100) == -1 && errno == EWOULDBLOCK);
    p = {a, POLLOUT, 0};
    CHECK(clib_poll(&p, 1, 0) == 0);
    struct pollfd pb{b, POLLIN, 0};
    CHECK(clib_poll(&pb, 1, 0) == 1 && (pb.revents & POLLIN));
    int queued = -1;
    CHECK(clib_ioctl(b, PLAT_FIONREAD, &queued) == 0 && queued == int(first));

    // Room made by another thread's reading wakes a poll that waits for it.
    std::atomic<long> drained{0};
    std::thread reader([&] {
        char sink[8192];
        long total = 0;
        while (total < first) {
            ssize_t n = clib_read(b, sink, sizeof sink);
            if (n <= 0)
                break;
            total += n;
        }
        drained = total;
    });
    p = {a, POLLOUT, 0};
    CHECK(clib_poll(&p, 1, 20000) == 1 && (p.revents & POLLOUT));
    reader.join();
    CHECK(drained == first);

    // MSG_DONTWAIT on a blocking descriptor, both ways.
    errno = 0;
    CHECK(clib_recv(b, buf, 10, PLAT_MSG_DONTWAIT) == -1 && errno == EWOULDBLOCK);
    ssize_t filled = 0;
    for (ssize_t n; (n = clib_send(b, buf, sizeof buf, PLAT_MSG_DONTWAIT)) > 0;)
        filled += n;
    CHECK(errno == EWOULDBLOCK);
    CHECK(filled > 0);
    errno = 0;
    CHECK(clib_send(b, buf, 1, PLAT_MSG_DONTWAIT) == -1 && errno == EWOULDBLOCK);
    // Non-blocking off again: a read finds the data.
    CHECK(clib_fcntl(a, F_SETFL, fl) == 0);
    CHECK(clib_read(a, buf, 10) == 10);

    // FIONBIO: an accept with an empty queue, a datagram read with nothing queued.
    int l = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
    fx_name ln = name_of("nb-listener");
    CHECK(clib_bind(l, ln.b, ln.len) == 0);
    CHECK(clib_listen(l, 4) == 0);
    int one = 1;
    CHECK(clib_ioctl(l, PLAT_FIONBIO, &one) == 0);
    errno = 0;
    CHECK(clib_accept(l, nullptr, nullptr) == -1 && errno == EWOULDBLOCK);
    struct pollfd pl{l, POLLIN, 0};
    CHECK(clib_poll(&pl, 1, 0) == 0);
    int c = clib_socket(kFamily, PLAT_SOCK_STREAM, 0);
    CHECK(clib_connect(c, ln.b, ln.len) == 0);
    pl = {l, POLLIN, 0};
    CHECK(clib_poll(&pl, 1, 20000) == 1 && (pl.revents & POLLIN));
    int accepted = clib_accept(l, nullptr, nullptr);
    CHECK(accepted >= 0);
    CHECK(clib_write(c, "hi", 2) == 2);
    CHECK(clib_read(accepted, buf, 10) == 2);

    int d = bound_dgram("nb-dgram");
    CHECK(clib_ioctl(d, PLAT_FIONBIO, &one) == 0);
    uint8_t from[32];
    uint32_t fromlen = sizeof from;
    errno = 0;
    CHECK(clib_recvfrom(d, buf, 100, 0, from, &fromlen) == -1 && errno == EWOULDBLOCK);
    int zero = 0;
    CHECK(clib_ioctl(d, PLAT_FIONBIO, &zero) == 0);
    CHECK((clib_fcntl(d, F_GETFL) & PLAT_O_NONBLOCK) == 0);
    say("nonblock done");
    return 0;
}

// ---- datagram records and truncation ---------------------------------------------------------

std::vector<uint8_t> cmsg(int32_t level, int32_t type, const std::string &data)
{
    std::vector<uint8_t> v(PLAT_CMSG_ALIGN(12 + data.size()), 0);
    struct plat_cmsghdr h{uint32_t(12 + data.size()), level, type};
    std::memcpy(v.data(), &h, sizeof h);
    std::memcpy(v.data() + 12, data.data(), data.size());
    return v;
}

ssize_t send_with_control(int fd, const fx_name &to, const std::string &data, const std::vector<uint8_t> &ctl)
{
    struct iovec v{const_cast<char *>(data.data()), data.size()};
    struct clib_msghdr m{};
    m.msg_name = const_cast<uint8_t *>(to.b);
    m.msg_namelen = to.len;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = const_cast<uint8_t *>(ctl.data());
    m.msg_controllen = uint32_t(ctl.size());
    return clib_sendmsg(fd, &m, 0);
}

struct received {
    ssize_t n;
    int flags;
    std::vector<uint8_t> name, control;
    std::string data;
    bool guards = true;     // nothing written past the rooms
};

received recv_with(int fd, uint32_t name_room, uint32_t ctl_room, size_t data_room, int flags = 0)
{
    std::vector<uint8_t> name(name_room + 8, 0xee), ctl(ctl_room + 8, 0xee);
    std::vector<char> data(data_room + 8, char(0xee));
    struct iovec v{data.data(), data_room};
    struct clib_msghdr m{};
    m.msg_name = name_room ? name.data() : nullptr;
    m.msg_namelen = name_room;
    m.msg_control = ctl_room ? ctl.data() : nullptr;
    m.msg_controllen = ctl_room;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    received r;
    r.n = clib_recvmsg(fd, &m, flags);
    r.flags = m.msg_flags;
    for (size_t k = 0; k < 8; k++)
        r.guards = r.guards && name[name_room + k] == 0xee && ctl[ctl_room + k] == 0xee &&
                   data[data_room + k] == char(0xee);
    r.name.assign(name.begin(), name.begin() + m.msg_namelen);
    r.control.assign(ctl.begin(), ctl.begin() + m.msg_controllen);
    r.data.assign(data.data(), r.n > 0 ? size_t(r.n) : 0);
    return r;
}

int role_records()
{
    int a = bound_dgram("rec-a"), b = bound_dgram("rec-b");
    fx_name an = name_of("rec-a"), bn = name_of("rec-b");
    std::vector<uint8_t> own(an.b, an.b + an.len);

    // Two records queued: the byte count is both; each read takes one record.
    CHECK(clib_sendto(a, "0123456789", 10, 0, bn.b, bn.len) == 10);
    CHECK(clib_sendto(a, "abcdefghijklmnopqrst", 20, 0, bn.b, bn.len) == 20);
    int queued = -1;
    CHECK(clib_ioctl(b, PLAT_FIONREAD, &queued) == 0 && queued == 30);
    char buf[64] = {};
    CHECK(clib_recv(b, buf, 5, 0) == 5 && std::memcmp(buf, "01234", 5) == 0);
    received r = recv_with(b, 32, 0, 64);
    CHECK(r.n == 20 && r.data == "abcdefghijklmnopqrst" && r.flags == 0);
    CHECK(r.name == own);

    // A short buffer: MSG_TRUNC, and the rest of the record is gone.
    CHECK(clib_sendto(a, "truncated-record", 16, 0, bn.b, bn.len) == 16);
    CHECK(clib_sendto(a, "next", 4, 0, bn.b, bn.len) == 4);
    r = recv_with(b, 32, 0, 9);
    CHECK(r.n == 9 && r.data == "truncated" && (r.flags & PLAT_MSG_TRUNC));
    CHECK(r.guards);
    r = recv_with(b, 32, 0, 64);
    CHECK(r.n == 4 && r.data == "next" && r.flags == 0);

    // Peeking leaves the record whole for the next read.
    CHECK(clib_sendto(a, "peekaboo", 8, 0, bn.b, bn.len) == 8);
    // (The flags of the result carry the call's own MSG_PEEK back.)
    r = recv_with(b, 32, 0, 4, PLAT_MSG_PEEK);
    CHECK(r.n == 4 && r.data == "peek" && r.flags == (PLAT_MSG_TRUNC | PLAT_MSG_PEEK));
    r = recv_with(b, 32, 0, 64, PLAT_MSG_PEEK);
    CHECK(r.n == 8 && r.data == "peekaboo" && (r.flags & PLAT_MSG_TRUNC) == 0);
    r = recv_with(b, 32, 0, 64);
    CHECK(r.n == 8 && r.data == "peekaboo");

    // A zero-length record is a record.
    CHECK(clib_sendto(a, "", 0, 0, bn.b, bn.len) == 0);
    CHECK(clib_sendto(a, "after", 5, 0, bn.b, bn.len) == 5);
    r = recv_with(b, 32, 0, 64);
    CHECK(r.n == 0 && r.name == own);
    r = recv_with(b, 32, 0, 64);
    CHECK(r.n == 5 && r.data == "after");

    // A name room shorter than the name: the name's first bytes, nothing past the room.
    CHECK(clib_sendto(a, "named", 5, 0, bn.b, bn.len) == 5);
    r = recv_with(b, 4, 0, 64);
    CHECK(r.n == 5 && r.data == "named" && r.guards);
    CHECK(r.name == std::vector<uint8_t>(own.begin(), own.begin() + 4));
    CHECK(clib_sendto(a, "from", 4, 0, bn.b, bn.len) == 4);
    uint8_t from[12];
    std::memset(from, 0xee, sizeof from);
    uint32_t fromlen = 4;
    CHECK(clib_recvfrom(b, buf, sizeof buf, 0, from, &fromlen) == 4);
    CHECK(std::memcmp(from, own.data(), 4) == 0 && from[4] == 0xee);

    // Control messages: two of them, whole; cut after the first; cut inside the first header;
    // and everything cut at once.
    std::vector<uint8_t> c1 = cmsg(PLAT_SOL_SOCKET, 0x40, "ctl!"), c2 = cmsg(PLAT_SOL_SOCKET, 0x41, "second-");
    std::vector<uint8_t> both = c1;
    both.insert(both.end(), c2.begin(), c2.end());
    struct control_case {
        uint32_t name_room, ctl_room;
        size_t data_room;
        int flags;
        size_t ctl_len;
        size_t data_len;
    } cases[] = {
        {32, 64, 64, 0, both.size(), 7},
        {32, uint32_t(c1.size()), 64, PLAT_MSG_CTRUNC, c1.size(), 7},
        {32, 8, 64, PLAT_MSG_CTRUNC, 8, 7},
        {32, 0, 64, 0, 0, 7},     // no control wanted: none, and no flag
        {4, 20, 3, PLAT_MSG_CTRUNC | PLAT_MSG_TRUNC, 20, 3},
    };
    for (const auto &c : cases) {
        CHECK(send_with_control(a, bn, "payload", both) == 7);
        r = recv_with(b, c.name_room, c.ctl_room, c.data_room);
        CHECK(r.n == ssize_t(c.data_len));
        CHECK(r.data == std::string("payload").substr(0, c.data_len));
        CHECK(r.flags == c.flags);
        CHECK(r.control == std::vector<uint8_t>(both.begin(), both.begin() + long(c.ctl_len)));
        CHECK(r.name == std::vector<uint8_t>(own.begin(), own.begin() + std::min<long>(c.name_room, own.size())));
        CHECK(r.guards);
        if (failures)
            std::fprintf(stderr, "  in the case of control room %u: n %zd flags %#x control %zu\n", c.ctl_room, r.n,
                         r.flags, r.control.size());
    }
    // The same in the 16-bit message form.
    CHECK(send_with_control(a, bn, "narrow", both) == 6);
    {
        std::vector<uint8_t> name(32), ctl(64);
        char data[16];
        struct iovec v{data, sizeof data};
        struct clib_msghdr m{};
        m.msg_name = name.data();
        m.msg_namelen = 32;
        m.msg_control = ctl.data();
        m.msg_controllen = uint32_t(c1.size());
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        CHECK(clib_recvmsg16(b, &m, 0) == 6);
        CHECK(m.msg_flags == PLAT_MSG_CTRUNC && m.msg_controllen == c1.size());
        CHECK(std::memcmp(ctl.data(), c1.data(), c1.size()) == 0 && std::memcmp(data, "narrow", 6) == 0);
    }

    // Records larger than the send buffer are refused whole; a record of 1024 pieces is one.
    std::vector<char> huge(100000, 'h');
    errno = 0;
    CHECK(clib_sendto(a, huge.data(), huge.size(), 0, bn.b, bn.len) == -1 && errno == EMSGSIZE);
    std::vector<char> src(1024 * 4);
    for (size_t k = 0; k < src.size(); k++)
        src[k] = char('A' + k % 26);
    std::vector<struct iovec> pieces;
    for (int k = 0; k < 1024; k++)
        pieces.push_back({src.data() + 4 * k, 4});
    struct clib_msghdr m{};
    m.msg_name = bn.b;
    m.msg_namelen = bn.len;
    m.msg_iov = pieces.data();
    m.msg_iovlen = 1024;
    CHECK(clib_sendmsg(a, &m, 0) == 4096);
    std::vector<char> whole(8192);
    CHECK(clib_recv(b, whole.data(), whole.size(), 0) == 4096 && std::memcmp(whole.data(), src.data(), 4096) == 0);
    say("records done");
    return 0;
}

// ---- time-outs -------------------------------------------------------------------------------

int role_timeouts()
{
    char buf[200000];
    std::memset(buf, 't', sizeof buf);
    // A datagram read with nothing queued.
    int d = bound_dgram("to-dgram");
    set_timeout(d, PLAT_SO_RCVTIMEO, 200);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    CHECK(clib_recv(d, buf, 100, 0) == -1 && errno == EWOULDBLOCK);
    double waited = ms_since(t0);
    CHECK(waited >= 180);
    CHECK(waited < 20000);

    // A wait-all read waits for all before it takes anything: at the time-out it fails and the
    // bytes that came stay queued for the next read.
    int sv[2];
    stream_pair(sv);
    set_timeout(sv[0], PLAT_SO_RCVTIMEO, 200);
    CHECK(clib_write(sv[1], "abc", 3) == 3);
    t0 = std::chrono::steady_clock::now();
    errno = 0;
    CHECK(clib_recv(sv[0], buf, 10, PLAT_MSG_WAITALL) == -1 && errno == EWOULDBLOCK);
    CHECK(ms_since(t0) >= 180);
    int queued = -1;
    CHECK(clib_ioctl(sv[0], PLAT_FIONREAD, &queued) == 0 && queued == 3);
    CHECK(clib_recv(sv[0], buf, 10, 0) == 3 && std::memcmp(buf, "abc", 3) == 0);
    // Bytes that come while it waits are taken as they come: the read ends when all came.
    std::thread parts([&] {
        CHECK(clib_write(sv[1], "12345", 5) == 5);
        CHECK(clib_write(sv[1], "67890", 5) == 5);
    });
    set_timeout(sv[0], PLAT_SO_RCVTIMEO, 20000);
    CHECK(clib_recv(sv[0], buf, 10, PLAT_MSG_WAITALL) == 10 && std::memcmp(buf, "1234567890", 10) == 0);
    parts.join();

    // A write into a full stream: nothing moves, and EWOULDBLOCK after the time-out.
    ssize_t filled = 0;
    for (ssize_t n; (n = clib_send(sv[1], buf, sizeof buf, PLAT_MSG_DONTWAIT)) > 0;)
        filled += n;
    CHECK(filled > 0);
    set_timeout(sv[1], PLAT_SO_SNDTIMEO, 200);
    t0 = std::chrono::steady_clock::now();
    errno = 0;
    CHECK(clib_write(sv[1], buf, 10) == -1 && errno == EWOULDBLOCK);
    CHECK(ms_since(t0) >= 180);
    CHECK(clib_ioctl(sv[0], PLAT_FIONREAD, &queued) == 0 && queued == int(filled));
    // A time-out of zero waits without limit: the read ends when data comes.
    set_timeout(sv[0], PLAT_SO_RCVTIMEO, 0);
    std::vector<char> sink(size_t(filled) + 10);
    CHECK(clib_recv(sv[0], sink.data(), size_t(filled), PLAT_MSG_WAITALL) == filled);
    std::thread late([&] { CHECK(clib_write(sv[1], "late", 4) == 4); });
    CHECK(clib_recv(sv[0], sink.data(), 4, PLAT_MSG_WAITALL) == 4);
    late.join();
    say("timeouts done");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::string role = argv[1];
    std::string arg1 = argc > 2 ? argv[2] : "", arg2 = argc > 3 ? argv[3] : "";
    int r = 2;
    if (role == "sink")
        r = role_sink(arg1);
    else if (role == "source")
        r = role_source(arg1);
    else if (role == "nosignal")
        r = role_nosignal();
    else if (role == "nosignal-dfl")
        r = role_nosignal_dfl();
    else if (role == "blocked")
        r = role_blocked(arg1, arg2);
    else if (role == "nonblock")
        r = role_nonblock();
    else if (role == "records")
        r = role_records();
    else if (role == "timeouts")
        r = role_timeouts();
    return r != 0 ? r : failures != 0 ? 1 : 0;
}

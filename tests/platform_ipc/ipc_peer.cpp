// A peer process of the message-passing tests: clients that send what a test asks for (well
// or badly), and a small server. It prints what it saw as "key value" lines.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../platform/src/ipc/wire.h"
#include "ipc_text.h"
#include "plat/client.h"
#include "plat/clib.h"
#include "plat/kernel.h"
#include "plat/pathspace.h"
#include "plat/ring.h"

namespace w = plat::ipc::wire;
using ipctest::hex;

namespace {

constexpr uint32_t kOpEcho = 1;   // reply: the payload with each byte plus one
constexpr uint32_t kOpPlain = 2;  // whatever the test's server does with it

void say(const char *key, long long v)
{
    printf("%s %lld\n", key, v), fflush(stdout);
}
void say(const char *key, const std::string &v)
{
    printf("%s %s\n", key, v.c_str()), fflush(stdout);
}

volatile sig_atomic_t handled = 0;
void on_signal(int)
{
    handled = handled + 1;
}

void interrupting(int sig, int flags = 0)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

int connect_or_die(const char *path)
{
    int coid = plat_connect(path, 0);
    if (coid < 0) {
        say("connect_errno", errno);
        exit(2);
    }
    return coid;
}

// echo PATH COUNT SIZE
int echo(const char *path, int count, size_t size)
{
    int coid = connect_or_die(path);
    std::vector<uint8_t> msg(8 + size), reply(size);
    for (int i = 0; i < count; ++i) {
        uint32_t op = kOpEcho, n = uint32_t(i);
        memcpy(msg.data(), &op, 4);
        memcpy(msg.data() + 4, &n, 4);
        for (size_t j = 0; j < size; ++j)
            msg[8 + j] = uint8_t(i + j);
        long st = MsgSend(coid, msg.data(), msg.size(), reply.data(), reply.size());
        if (st != long(size)) {
            say("bad_status", st);
            say("errno", errno);
            return 1;
        }
        for (size_t j = 0; j < size; ++j)
            if (reply[j] != uint8_t(i + j + 1)) {
                say("bad_byte", long(j));
                return 1;
            }
    }
    say("ok", count);
    ConnectDetach(coid);
    return 0;
}

// vectors PATH: sends 3 parts, takes the reply into 3 parts; twice (small and large).
int vectors(const char *path)
{
    int coid = connect_or_die(path);
    for (size_t scale : {size_t(1), size_t(1000)}) {
        size_t sl[3] = {7 * scale, 9 * scale, 20 * scale}, rl[3] = {10 * scale, 3 * scale, 40 * scale};
        std::vector<uint8_t> s[3], r[3];
        iov_t siov[3], riov[3];
        size_t k = 0;
        for (int i = 0; i < 3; ++i) {
            s[i].resize(sl[i]);
            for (auto &b : s[i])
                b = uint8_t(k++ * 7);
            r[i].assign(rl[i], 0xee);
            SETIOV(&siov[i], s[i].data(), sl[i]);
            SETIOV(&riov[i], r[i].data(), rl[i]);
        }
        long st = MsgSendv(coid, siov, 3, riov, 3);
        if (st < 0) {
            say("errno", errno);
            return 1;
        }
        // The server replies with byte i = i * 3 for the whole reply buffer.
        size_t at = 0;
        for (int i = 0; i < 3; ++i)
            for (auto b : r[i])
                if (b != uint8_t(at++ * 3)) {
                    say("bad_reply_at", long(at - 1));
                    return 1;
                }
        say("ok", long(scale));
    }
    return 0;
}

// send PATH LEN RLEN [--sigusr1] [--sigusr1-restart] [--timeout-ns N] [--poll-ns N]: op
// kOpPlain and LEN bytes (byte i = i), reply buffer RLEN bytes of 0xee; prints status, errno,
// the reply buffer and how many signals its handler saw. --poll-ns sets how long it polls for
// the reply before it sleeps.
int send_one(int argc, char **argv)
{
    const char *path = argv[2];
    size_t len = strtoul(argv[3], nullptr, 0), rlen = strtoul(argv[4], nullptr, 0);
    uint64_t tmo = 0;
    for (int i = 5; i < argc; ++i) {
        if (!strcmp(argv[i], "--sigusr1"))
            interrupting(SIGUSR1);
        if (!strcmp(argv[i], "--sigusr1-restart"))
            interrupting(SIGUSR1, SA_RESTART);
        if (!strcmp(argv[i], "--timeout-ns") && i + 1 < argc)
            tmo = strtoull(argv[++i], nullptr, 0);
        if (!strcmp(argv[i], "--poll-ns") && i + 1 < argc)
            setenv("KORVAN_IPC_CLIENT_SPIN_NS", argv[++i], 1);
    }
    int coid = connect_or_die(path);
    std::vector<uint8_t> msg(4 + len), reply(rlen, 0xee);
    uint32_t op = kOpPlain;
    memcpy(msg.data(), &op, 4);
    for (size_t i = 0; i < len; ++i)
        msg[4 + i] = uint8_t(i);
    say("pid", getpid());
    say("sending", 1);
    if (tmo)
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_SEND | TIMEOUT_REPLY, nullptr, &tmo, nullptr);
    long st = MsgSend(coid, msg.data(), msg.size(), reply.data(), reply.size());
    say("errno", st < 0 ? errno : 0);
    say("status", st);
    say("reply", hex(reply.data(), reply.size() < 256 ? reply.size() : 256));
    say("handled", handled);
    return 0;
}

// withdraw PATH N: N requests, each with a bound on the time until the server takes it
// (from just under to well past the client's polling); says how many were answered and how
// many withdrawn.
int withdraw(const char *path, int count)
{
    int coid = connect_or_die(path);
    long answered = 0, withdrawn = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t ns = 20000 + uint64_t(i % 16) * 4000;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_SEND, nullptr, &ns, nullptr);
        uint32_t req[2] = {kOpPlain, uint32_t(i)};
        long st = MsgSend_r(coid, req, sizeof req, nullptr, 0);
        if (st == 1)
            ++answered;
        else if (st == -ETIMEDOUT)
            ++withdrawn;
        else
            ++other;
    }
    say("answered", answered);
    say("withdrawn", withdrawn);
    say("other", other);
    return 0;
}

// threads PATH: one thread's request is held while another's is answered on the same
// connection.
int threads(const char *path)
{
    int coid = connect_or_die(path);
    std::atomic<long> held{-100};
    std::thread slow([&] {
        char m[8] = "slow", r[8] = {};
        held = MsgSend(coid, m, sizeof m, r, sizeof r);
    });
    // The server answers "fast" only while it still holds "slow", then releases "slow".
    char m[8] = "fast", r[8] = {};
    long st = MsgSend(coid, m, sizeof m, r, sizeof r);
    say("fast", st);
    say("fast_reply", r);
    say("slow_still_waiting", held.load() == -100 ? 1 : 0);
    char rel[8] = "release";
    MsgSend(coid, rel, sizeof rel, r, sizeof r);
    slow.join();
    say("slow", held.load());
    return 0;
}

// pulse PATH: tries to send the server a pulse, with the call and with a raw frame.
int pulse(const char *path)
{
    int coid = connect_or_die(path);
    say("pulse_result", MsgSendPulse(coid, 10, 2, 0));
    say("pulse_errno", errno);
    long st = MsgSend(coid, "ping", 4, nullptr, 0);
    say("still_served", st);
    uint8_t f[w::kFrameMax];
    size_t n = w::build_pulse(f, w::PulseEvent{0, 2, 10, 0});
    send(coid, f, n, MSG_NOSIGNAL);
    // The server ends the connection; a request or two may still be answered before it reads
    // the frame.
    for (int i = 0; i < 100000 && (st = MsgSend(coid, "ping", 4, nullptr, 0)) == 0; ++i) {
    }
    say("after_raw_pulse", st < 0 ? errno : 0);
    return 0;
}

// ring PATH: puts bytes into its stream ring by hand (the test's server publishes no room),
// pings once, rings 200 times while the server does not receive (fewer frames than its socket
// holds, so that the bell of the next request still finds room), then pings again.
int ring(const char *path)
{
    int coid = connect_or_die(path);
    uint64_t off = 0;
    size_t len = 0;
    if (plat_ring_prepare(coid, &off, &len) != 0)
        return 2;
    plat_ring_enable(coid, 1);
    plat_ring_hdr *h = plat_ring_header(coid);
    memcpy(reinterpret_cast<uint8_t *>(h) + PLAT_RING_HDR, "ringbytes", 9);
    __atomic_store_n(&h->prod, uint64_t(9), __ATOMIC_RELEASE);
    say("ring_off", (long long)off);
    say("ring_len", (long long)len);
    say("first", MsgSend(coid, "ping", 4, nullptr, 0));
    uint8_t f[w::kFrameMax];
    size_t n = w::build_ring(f);
    int sent = 0;
    for (int i = 0; i < 200; ++i)
        sent += send(coid, f, n, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(n);
    say("rang", sent);
    say("still_served", MsgSend(coid, "ping", 4, nullptr, 0));
    return 0;
}

// full PATH FILLER: fills its transport with frames of the kind FILLER (bell or ring) while
// the server does not receive, then puts bytes into its stream ring (playing the server's part
// of the header: the test's server publishes no room) and sends a request. Both wake-ups find
// the transport full; the request must still be served and the ring still rung. Bells make the
// server look at every slot and ring frames queue a ring pulse, so each filler hides the loss
// of its own kind and shows that of the other. A first request is served before, and the
// client pauses after it, so that the server stops polling its slot meanwhile.
int full(const char *path, const std::string &filler)
{
    int coid = connect_or_die(path);
    say("first", MsgSend(coid, "ping", 4, nullptr, 0));
    usleep(500000);
    uint64_t off = 0;
    size_t len = 0;
    if (plat_ring_prepare(coid, &off, &len) != 0)
        return 2;
    plat_ring_enable(coid, 1);
    plat_ring_hdr *h = plat_ring_header(coid);
    __atomic_store_n(&h->limit, uint64_t(PLAT_RING_DATA), __ATOMIC_RELEASE);
    __atomic_store_n(&h->state, uint32_t(PLAT_RING_LIVE), __ATOMIC_RELEASE);
    uint8_t f[w::kFrameMax];
    size_t n = filler == "bell" ? w::build_bell(f) : w::build_ring(f);
    long filled = 0;
    while (send(coid, f, n, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(n))
        ++filled;
    say("filled", filled);
    say("refused_errno", errno);
    iov_t v{const_cast<char *>("fullbytes"), 9};
    say("put", plat_ring_put(coid, &v, 1, 0, 9));
    say("served", MsgSend(coid, "ping", 4, nullptr, 0));
    say("last", MsgSend(coid, "last", 4, nullptr, 0));
    return 0;
}

// events PATH: asks for events (pulse to its own channel, signal SIGUSR2), gets the reply,
// then the events.
int events(const char *path)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int chid = ChannelCreate(0);
    int me = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    int coid = connect_or_die(path);
    int32_t req[2] = {me, SIGUSR2};
    long st = MsgSend(coid, req, sizeof req, nullptr, 0);
    say("replied", st);
    _pulse p;
    uint64_t tmo = 20000000000ull;
    timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &tmo, nullptr);
    if (MsgReceivePulse(chid, &p, sizeof p, nullptr) == 0) {
        say("pulse_code", p.code);
        say("pulse_value", p.value.sival_int);
    }
    siginfo_t si;
    timespec ts{20, 0};
    if (sigtimedwait(&set, &si, &ts) == SIGUSR2)
        say("signal_value", si.si_value.sival_int);
    return 0;
}

// serve PATH: a server that holds every request it gets.
int serve(const char *path)
{
    int chid = ChannelCreate(CHF_DISCONNECT);
    if (plat_channel_listen(chid, path, 0666, nullptr) < 0) {
        say("listen_errno", errno);
        return 1;
    }
    say("ready", 1);
    for (;;) {
        char buf[64];
        int rcvid = MsgReceive(chid, buf, sizeof buf, nullptr);
        if (rcvid > 0)
            say("got", rcvid);
    }
}

// watch PATH: a server that answers every request at once and says "gone SCOID" for each
// client whose connection ended.
int watch(const char *path)
{
    int chid = ChannelCreate(CHF_DISCONNECT);
    if (plat_channel_listen(chid, path, 0666, nullptr) < 0) {
        say("listen_errno", errno);
        return 1;
    }
    say("ready", 1);
    for (;;) {
        _pulse p{};
        int rcvid = MsgReceive(chid, &p, sizeof p, nullptr);
        if (rcvid > 0) {
            MsgReply(rcvid, 0, nullptr, 0);
        } else if (rcvid == 0 && p.code == PULSE_CODE_DISCONNECT) {
            say("gone", p.scoid);
            plat_scoid_release(p.scoid);
        }
    }
}

// leave PATH: connects, then leaves the connection's transport to a child of fork and exits
// at once; it says the child's pid. The child holds the transport, silent, until it is killed
// (or two minutes passed).
int leave(const char *path)
{
    int coid = connect_or_die(path);
    if (MsgSend(coid, "hi", 2, nullptr, 0) != 0)
        return 3;
    pid_t child = fork();
    if (child < 0)
        return 4;
    if (child == 0) {
        close(1);
        sleep(120);
        _exit(0);
    }
    say("holder", child);
    _exit(0);
}

// serve-events PATH: answers one request {coid, signo}, then delivers a pulse event (code 5,
// value 77) and a signal event (value 99) to its client.
int serve_events(const char *path)
{
    int chid = ChannelCreate(CHF_DISCONNECT);
    if (plat_channel_listen(chid, path, 0666, nullptr) < 0) {
        say("listen_errno", errno);
        return 1;
    }
    say("ready", 1);
    int32_t req[2];
    int rcvid = MsgReceive(chid, req, sizeof req, nullptr);
    if (rcvid <= 0)
        return 1;
    MsgReply(rcvid, 0, nullptr, 0);
    plat_event ev;
    PEV_PULSE_INIT(&ev, req[0], 15, 5, 77);
    say("pulse_sent", MsgDeliverEvent(rcvid, &ev));
    PEV_SIGNAL_CODE_INIT(&ev, req[1], 99, 0);
    say("signal_sent", MsgDeliverEvent(rcvid, &ev));
    // Stay until the client has gone (its disconnect pulse).
    _pulse p;
    uint64_t tmo = 20000000000ull;
    timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &tmo, nullptr);
    MsgReceivePulse(chid, &p, sizeof p, nullptr);
    return 0;
}

// fds PATH: sends two descriptors (write ends of two pipes of its own) with a request and takes
// one back with the reply; then tells what went through them.
int fds(const char *path)
{
    int coid = connect_or_die(path);
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0)
        return 3;
    int send_fds[2] = {a[1], b[1]};
    int got[2] = {-1, -1}, ngot = 2;
    iov_t s{const_cast<char *>("fds"), 3};
    long st = plat_sendv_fds(coid, &s, 1, nullptr, 0, send_fds, 2, got, &ngot);
    say("status", st);
    say("got", ngot);
    close(a[1]);
    close(b[1]);
    char buf[16] = {};
    ssize_t n = read(a[0], buf, sizeof buf - 1);
    say("through_first", n > 0 ? std::string(buf, size_t(n)) : "-");
    n = read(b[0], buf, sizeof buf);
    say("second_closed", n == 0 ? 1 : 0);  // the server did not take it: gone with the reply
    if (ngot == 1 && write(got[0], "from-client", 11) == 11)
        say("wrote_back", 1);
    // Descriptors of a reply that nobody asked for are closed, not left behind.
    int before = 0, after = 0;
    for (int fd = 0; fd < 1024; ++fd)
        before += fcntl(fd, F_GETFD) >= 0;
    MsgSend(coid, "more", 4, nullptr, 0);
    for (int fd = 0; fd < 1024; ++fd)
        after += fcntl(fd, F_GETFD) >= 0;
    say("leaked", after - before);
    return 0;
}

// ---- Clients that break the protocol ----------------------------------------------------------

int raw_socket(const char *path)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (plat_path_unix_connect(s, path) != 0) {
        say("connect_errno", errno);
        exit(2);
    }
    return s;
}

int send_fds(int s, const void *buf, size_t len, const int *fds, int nfds)
{
    iovec v{const_cast<void *>(buf), len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    if (nfds) {
        m.msg_control = ctl;
        m.msg_controllen = CMSG_SPACE(size_t(nfds) * sizeof(int));
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(size_t(nfds) * sizeof(int));
        memcpy(CMSG_DATA(cm), fds, size_t(nfds) * sizeof(int));
    }
    return int(sendmsg(s, &m, MSG_NOSIGNAL));
}

int region(uint64_t size, bool seal)
{
    int fd = int(syscall(SYS_memfd_create, "peer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (ftruncate(fd, off_t(size)) != 0)
        exit(3);
    if (seal)
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    return fd;
}

// What the server answered: a welcome's status, or "closed".
std::string answer(int s)
{
    uint8_t buf[64];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == ECONNRESET)
        n = recv(s, buf, sizeof buf, 0);  // the answer may wait behind a reset
    if (n <= 0)
        return "closed";
    std::span<const uint8_t> f(buf, size_t(n));
    if (w::frame_type(f) != w::kWelcome)
        return "frame";
    return std::to_string(w::parse_welcome(f).status);
}

// Waits until the server closes the connection; "disconnected" then.
std::string hangup(int s)
{
    uint8_t buf[64];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return "disconnected";
    }
}

// garbage PATH KIND
int garbage(const char *path, const std::string &kind)
{
    int s = raw_socket(path);
    uint8_t f[w::kFrameMax];
    size_t n = w::build_hello(f, w::Hello{w::kRegionMagic, w::kVersion, 8, s, 1, 10});
    if (kind == "bytes") {
        uint8_t junk[32];
        for (int i = 0; i < 32; ++i)
            junk[i] = uint8_t(i * 37 + 11);
        send_fds(s, junk, sizeof junk, nullptr, 0);
    } else if (kind == "short") {
        int fd = region(1 << 20, true);
        send_fds(s, f, n - 3, &fd, 1);
    } else if (kind == "long") {
        uint8_t big[4096] = {};
        memcpy(big, f, n);
        int fd = region(1 << 20, true);
        send_fds(s, big, sizeof big, &fd, 1);
    } else if (kind == "nofd") {
        send_fds(s, f, n, nullptr, 0);
    } else if (kind == "twofds") {
        int fds[2] = {region(1 << 20, true), region(1 << 20, true)};
        send_fds(s, f, n, fds, 2);
    } else if (kind == "pipe") {
        int p[2];
        if (pipe(p) != 0)
            return 3;
        send_fds(s, f, n, p, 1);
    } else if (kind == "unsealed") {
        int fd = region(1 << 20, false);
        send_fds(s, f, n, &fd, 1);
    } else if (kind == "small") {
        int fd = region(w::region_min(8) - 1, true);
        send_fds(s, f, n, &fd, 1);
    } else if (kind == "nslots") {
        n = w::build_hello(f, w::Hello{w::kRegionMagic, w::kVersion, 1000, s, 1, 10});
        int fd = region(1 << 20, true);
        send_fds(s, f, n, &fd, 1);
    } else if (kind == "magic") {
        n = w::build_hello(f, w::Hello{0x12345678, w::kVersion, 8, s, 1, 10});
        int fd = region(1 << 20, true);
        send_fds(s, f, n, &fd, 1);
    } else if (kind == "readonly") {
        int fd = region(1 << 20, true);
        char p[64];
        snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
        int ro = open(p, O_RDONLY);
        send_fds(s, f, n, &ro, 1);
    } else if (kind == "silent") {
        // Connects and says nothing: the server must not wait for it.
        say("answer", "held");
        pause();
    } else {
        // The rest set up properly first, then misbehave.
        int fd = region(1 << 20, true);
        auto *map = static_cast<uint8_t *>(mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        send_fds(s, f, n, &fd, 1);
        std::string a = answer(s);
        if (a != "0") {
            say("answer", a);
            return 0;
        }
        auto *slot = reinterpret_cast<w::Slot *>(map + w::slot_offset(0));
        if (kind == "range" || kind == "wrap" || kind == "reply-range" || kind == "outside" || kind == "tiny-long") {
            // An absurd length, a range that wraps, a reply buffer past the region, a tiny
            // exchange longer than the line.
            slot->send_off = kind == "wrap" ? ~uint64_t(0) - 8 : 512;
            slot->send_len = kind == "range" ? 0xffffffffu : kind == "tiny-long" ? 100 : 16;
            slot->reply_off = kind == "outside" ? uint64_t(1) << 50 : 512;
            slot->reply_len = kind == "reply-range" ? 0x7fffffffu : 16;
            slot->flags = kind == "tiny-long" ? w::kTiny : 0;
            slot->state.store(w::kPosted);
            size_t b = w::build_bell(f);
            send_fds(s, f, b, nullptr, 0);
        } else if (kind == "pulse-frame") {
            size_t b = w::build_pulse(f, w::PulseEvent{0, 2, 10, 0});
            send_fds(s, f, b, nullptr, 0);
        } else if (kind == "unknown-frame") {
            uint8_t u[4] = {99, 0, 4, 0};
            send_fds(s, u, 4, nullptr, 0);
        } else if (kind == "fd-on-bell") {
            size_t b = w::build_bell(f);
            int extra = region(4096, true);
            send_fds(s, f, b, &extra, 1);
        } else if (kind == "fds-missing" || kind == "fds-count") {
            // A request that says it brought descriptors: without them, or with a frame whose
            // count is not what came along.
            if (kind == "fds-count") {
                size_t b = w::build_fds(f, w::kFds, w::Fds{0, 3, 1});
                int one = region(4096, true);
                send_fds(s, f, b, &one, 1);
            }
            slot->tag = 1;
            slot->fds_in = 3;
            slot->send_off = 512;
            slot->send_len = 4;
            slot->reply_off = 600;
            slot->reply_len = 4;
            slot->state.store(w::kPosted);
            size_t b = w::build_bell(f);
            send_fds(s, f, b, nullptr, 0);
        } else if (kind == "hello-again") {
            int fd2 = region(1 << 20, true);
            send_fds(s, f, n, &fd2, 1);
        } else if (kind == "bell-flood") {
            // Many bells with nothing posted: only costs this client its own time.
            size_t b = w::build_bell(f);
            for (int i = 0; i < 10000; ++i)
                send(s, f, b, MSG_NOSIGNAL | MSG_DONTWAIT);
            say("answer", "flooded");
            return 0;
        }
        say("answer", hangup(s));
        return 0;
    }
    say("answer", answer(s));
    return 0;
}

// ---- Many connections of one client at once ------------------------------------------------

// A raw connection that set up properly (a region of `slots` slots, mapped in *map when
// given); -1 with the refusal's status in *status otherwise.
int raw_set_up(const char *path, uint16_t slots, int *status, uint8_t **map = nullptr)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || plat_path_unix_connect(s, path) != 0) {
        *status = errno;
        if (s >= 0)
            close(s);
        return -1;
    }
    uint64_t size = w::region_min(slots) + 4096;
    int fd = region(size, true);
    if (map)
        *map = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    uint8_t f[w::kFrameMax];
    size_t n = w::build_hello(f, w::Hello{w::kRegionMagic, w::kVersion, slots, s, 1, 10});
    send_fds(s, f, n, &fd, 1);
    close(fd);
    std::string a = answer(s);
    if (a != "0") {
        *status = a == "closed" ? -1 : atoi(a.c_str());
        close(s);
        return -1;
    }
    return s;
}

// Sends a frame with n copies of fd.
void send_copies(int s, const void *buf, size_t len, int fd, int n)
{
    iovec v{const_cast<void *>(buf), len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(w::kMaxFds * sizeof(int))] = {};
    int fds[w::kMaxFds];
    for (int i = 0; i < n; ++i)
        fds[i] = fd;
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(size_t(n) * sizeof(int));
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(size_t(n) * sizeof(int));
    memcpy(CMSG_DATA(cm), fds, size_t(n) * sizeof(int));
    sendmsg(s, &m, MSG_NOSIGNAL);
}

// flood PATH KIND COUNT: COUNT connections of one kind, kept until the process is killed:
//   empty-fds  an empty frame carrying 16 descriptors (then closed)
//   silent     connected, never a hello
//   hold       set up and then idle
//   park       set up, then 16 descriptors parked for each of 64 slots, no request posted
//   sockets    sockets of the local family through the client library
// Prints "opened N", the first refusal as "refused STATUS" (a welcome's status or an errno,
// "closed" when the server closed without a word) and "ready".
int flood(const char *path, const std::string &kind, int count)
{
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> kept;
    int opened = 0;
    long long written = 0;
    std::string refused;
    for (int i = 0; i < count && refused.empty(); ++i) {
        if (kind == "empty-fds") {
            int s = raw_socket(path);
            send_copies(s, "", 0, null_fd, w::kMaxFds);
            close(s);
            ++opened;
        } else if (kind == "silent") {
            int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (plat_path_unix_connect(s, path) != 0) {
                refused = std::to_string(errno);
                close(s);
                break;
            }
            kept.push_back(s);
            ++opened;
        } else if (kind == "hold" || kind == "park" || kind == "leave") {
            int status = 0;
            int s = raw_set_up(path, w::kMaxSlots, &status);
            if (s < 0) {
                refused = status == -1 ? "closed" : std::to_string(status);
                break;
            }
            if (kind == "park") {
                uint8_t f[w::kFrameMax];
                for (uint16_t slot = 0; slot < w::kMaxSlots; ++slot) {
                    size_t b = w::build_fds(f, w::kFds, w::Fds{slot, uint16_t(w::kMaxFds), 1});
                    send_copies(s, f, b, null_fd, w::kMaxFds);
                }
            }
            kept.push_back(s);
            ++opened;
        } else if (kind == "fill") {
            // A stream pair, each end written without blocking until it takes no more, and
            // never read.
            int sv[2];
            if (clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_STREAM, 0, sv) != 0) {
                refused = std::to_string(errno);
                break;
            }
            static char chunk[4096];
            for (int end : sv) {
                clib_fcntl(end, F_SETFL, PLAT_O_NONBLOCK);
                for (ssize_t n; (n = clib_write(end, chunk, sizeof chunk)) > 0;)
                    written += n;
                if (errno != EAGAIN && errno != EWOULDBLOCK && refused.empty())
                    refused = std::to_string(errno);
                kept.push_back(end);
            }
            ++opened;
        } else if (kind == "sockets") {
            int fd = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
            if (fd < 0) {
                refused = std::to_string(errno);
                break;
            }
            kept.push_back(fd);
            ++opened;
        } else {
            return 100;
        }
    }
    if (kind == "leave") {
        // The connections go to a child, which holds them silently (for five minutes at most);
        // their client itself ends.
        pid_t child = fork();
        if (child == 0) {
            close(1);
            alarm(300);
            for (;;)
                pause();
        }
        say("holder", child);
    }
    say("opened", opened);
    if (kind == "fill")
        say("written", written);
    if (!refused.empty())
        say("refused", refused);
    say("ready", 1);
    if (kind == "leave")
        _exit(0);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 100;
    std::string cmd = argv[1];
    if (cmd == "echo" && argc >= 5)
        return echo(argv[2], atoi(argv[3]), strtoul(argv[4], nullptr, 0));
    if (cmd == "vectors")
        return vectors(argv[2]);
    if (cmd == "send" && argc >= 5)
        return send_one(argc, argv);
    if (cmd == "threads")
        return threads(argv[2]);
    if (cmd == "withdraw" && argc >= 4)
        return withdraw(argv[2], atoi(argv[3]));
    if (cmd == "pulse")
        return pulse(argv[2]);
    if (cmd == "ring")
        return ring(argv[2]);
    if (cmd == "full" && argc >= 4)
        return full(argv[2], argv[3]);
    if (cmd == "events")
        return events(argv[2]);
    if (cmd == "fds")
        return fds(argv[2]);
    if (cmd == "serve")
        return serve(argv[2]);
    if (cmd == "watch")
        return watch(argv[2]);
    if (cmd == "leave")
        return leave(argv[2]);
    if (cmd == "serve-events")
        return serve_events(argv[2]);
    if (cmd == "garbage" && argc >= 4)
        return garbage(argv[2], argv[3]);
    if (cmd == "flood" && argc >= 5)
        return flood(argv[2], argv[3], atoi(argv[4]));
    return 100;
}

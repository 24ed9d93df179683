// A client process for the front-end tests that works through the client library, as an
// ordinary program would: one command per line on its standard input, one answer line each on
// its standard output, "<result> <errno> [details]" (errno 0 on success). Commands:
//   family N (of the sockets made next; 31 at first) | socket T | socketpair T | bind F NAME | listen F N | connect F NAME | accept F | close F
//   ids F                      the connection's (pid scoid coid) as the server names it
//   write F TEXT | writen F N (one write of N bytes) | read F N | recvall F N (MSG_WAITALL)
//   sendto F NAME TEXT | recvfrom F N ROOM
//   sendmsg F NAME TEXT CTLHEX | recvmsg F N NAMEROOM CTLROOM WIDE
//   sendbulk F NBYTES SEED CHUNK | recvbulk F CHUNK      (sha256 of what went or came)
//   timeo F rcv|snd MS
//   pending SIG | blocksig SIG | waitsig SIG SECONDS | drainsig SIG
//   handler SIG                a handler for the signal without restarts: a call that it
//                              interrupts ends with EINTR
//   setown F PID | async F 0|1
//   rawdup PID SCOID COID KEY  a connection of its own, bound by a dup with a key
//   rawread N                  a plain read on that connection
//   bg COMMAND...              runs the command in a thread; "join" prints its answer
// With the argument "sigpipe-block" the process starts with SIGPIPE blocked.
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "plat/clib.h"
#include "plat/kernel.h"

namespace {

int g_family = 31;    // the fixture family of the tests' stack, unless "family" changes it
const char *const kPath = "/dev/socket/31";

struct fx_name {
    uint8_t b[32];
    uint32_t len;
};

fx_name name_of(const std::string &n)
{
    fx_name a{};
    a.len = uint32_t(3 + n.size());
    a.b[0] = uint8_t(a.len);
    a.b[1] = uint8_t(g_family);
    std::memcpy(a.b + 3, n.data(), n.size());
    return a;
}

std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = static_cast<const uint8_t *>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s.empty() ? "-" : s;
}

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

std::string answer(long r, const std::string &details = "")
{
    std::string s = std::to_string(r) + " " + std::to_string(r < 0 ? errno : 0);
    return details.empty() ? s : s + " " + details;
}

class sha256 {
public:
    sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const void *p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string done()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        return hex(md, n);
    }

private:
    EVP_MD_CTX *ctx_;
};

// The bytes of a bulk transfer: a generator seeded by the test, so both sides can tell.
struct bulk_bytes {
    uint64_t x;
    uint8_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return uint8_t(x >> 24);
    }
};

volatile sig_atomic_t g_signals;
void on_signal(int) { g_signals = g_signals + 1; }

std::unique_ptr<fe_test::raw_client> g_raw;
std::thread g_bg;
std::string g_bg_answer;

std::string run(const std::string &line);

std::string cmd_sendbulk(int fd, long total, uint64_t seed, size_t chunk)
{
    bulk_bytes gen{seed | 1};
    sha256 h;
    std::vector<uint8_t> buf(chunk);
    long sent = 0;
    while (sent < total) {
        size_t n = std::min<size_t>(chunk, size_t(total - sent));
        for (size_t i = 0; i < n; i++)
            buf[i] = gen.next();
        size_t off = 0;
        while (off < n) {
            ssize_t w = clib_write(fd, buf.data() + off, n - off);
            if (w <= 0)
                return answer(-1, "short " + std::to_string(sent + long(off)));
            off += size_t(w);
        }
        h.add(buf.data(), n);
        sent += long(n);
    }
    return answer(sent, h.done());
}

std::string cmd_recvbulk(int fd, size_t chunk)
{
    sha256 h;
    std::vector<uint8_t> buf(chunk);
    long got = 0;
    for (;;) {
        ssize_t r = clib_read(fd, buf.data(), chunk);
        if (r < 0)
            return answer(-1, "after " + std::to_string(got));
        if (r == 0)
            break;
        h.add(buf.data(), size_t(r));
        got += r;
    }
    return answer(got, h.done());
}

std::string cmd_recvmsg(int fd, size_t n, uint32_t nameroom, uint32_t ctlroom, bool wide)
{
    std::vector<uint8_t> data(n), name(nameroom + 1), ctl(ctlroom + 1);
    struct iovec iov = {data.data(), n};
    struct clib_msghdr m = {};
    m.msg_name = nameroom ? name.data() : nullptr;
    m.msg_namelen = nameroom;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctlroom ? ctl.data() : nullptr;
    m.msg_controllen = ctlroom;
    ssize_t r = wide ? clib_recvmsg(fd, &m, 0) : clib_recvmsg16(fd, &m, 0);
    if (r < 0)
        return answer(r);
    char flags[32];
    std::snprintf(flags, sizeof flags, "%x", unsigned(m.msg_flags));
    return answer(r, std::string(flags) + " " + hex(name.data(), m.msg_name ? m.msg_namelen : 0) + " " +
                         hex(ctl.data(), m.msg_control ? m.msg_controllen : 0) + " " + hex(data.data(), size_t(r)));
}

std::string cmd_sendmsg(int fd, const std::string &to, const std::string &text, const std::string &ctlhex)
{
    fx_name a = name_of(to);
    std::vector<uint8_t> ctl = unhex(ctlhex);
    struct iovec iov = {const_cast<char *>(text.data()), text.size()};
    struct clib_msghdr m = {};
    m.msg_name = a.b;
    m.msg_namelen = a.len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.empty() ? nullptr : ctl.data();
    m.msg_controllen = uint32_t(ctl.size());
    return answer(clib_sendmsg(fd, &m, 0));
}

std::string cmd_rawdup(int32_t pid, int32_t scoid, int32_t coid, uint32_t key)
{
    g_raw = std::make_unique<fe_test::raw_client>(kPath);
    fe_test::frame f = fe_test::dup_frame(pid, scoid, coid, key);
    long r = g_raw->send(f);
    if (r < 0)
        errno = int(-r);
    return answer(r < 0 ? -1 : r);
}

std::string cmd_rawread(int32_t n)
{
    long r = g_raw->send(fe_test::io_header(0x101, n, 0), size_t(n));
    if (r < 0) {
        errno = int(-r);
        return answer(-1);
    }
    return answer(r, hex(g_raw->reply().data(), size_t(r)));
}

std::string run(const std::string &line)
{
    std::istringstream in(line);
    std::string c;
    in >> c;
    errno = 0;
    if (c == "bg") {
        std::string rest;
        std::getline(in, rest);
        // The thread takes no signals: they are for the main thread's calls.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        g_bg = std::thread([rest] { g_bg_answer = run(rest); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return answer(0, "started");
    }
    if (c == "join") {
        if (g_bg.joinable())
            g_bg.join();
        return g_bg_answer;
    }
    int fd = -1;
    if (c == "family") {
        in >> g_family;
        return answer(0);
    }
    if (c == "socket") {
        int t;
        in >> t;
        return answer(clib_socket(g_family, t, 0));
    }
    if (c == "socketpair") {
        int t, sv[2] = {-1, -1};
        in >> t;
        int r = clib_socketpair(g_family, t, 0, sv);
        return answer(r < 0 ? r : sv[0], std::to_string(sv[1]));
    }
    in >> fd;
    std::string s;
    if (c == "bind" || c == "connect") {
        in >> s;
        fx_name a = name_of(s);
        return answer(c == "bind" ? clib_bind(fd, a.b, a.len) : clib_connect(fd, a.b, a.len));
    }
    if (c == "listen") {
        int n;
        in >> n;
        return answer(clib_listen(fd, n));
    }
    if (c == "accept") {
        uint8_t peer[64];
        uint32_t len = sizeof peer;
        int r = clib_accept(fd, peer, &len);
        return answer(r, hex(peer, r < 0 ? 0 : len));
    }
    if (c == "close")
        return answer(clib_close(fd));
    if (c == "ids") {
        struct _server_info si{};
        int r = ConnectServerInfo(0, fd, &si);
        return answer(r, std::to_string(getpid()) + " " + std::to_string(si.scoid) + " " + std::to_string(si.coid));
    }
    if (c == "write") {
        in >> s;
        return answer(clib_write(fd, s.data(), s.size()));
    }
    if (c == "writen") {
        size_t n;
        in >> n;
        std::vector<uint8_t> b(n, 'w');
        return answer(clib_write(fd, b.data(), n));
    }
    if (c == "read" || c == "recvall") {
        size_t n;
        in >> n;
        std::vector<uint8_t> b(n);
        ssize_t r = c == "read" ? clib_read(fd, b.data(), n) : clib_recv(fd, b.data(), n, PLAT_MSG_WAITALL);
        return answer(r, hex(b.data(), r < 0 ? 0 : size_t(r)));
    }
    if (c == "sendto") {
        std::string text;
        in >> s >> text;
        fx_name a = name_of(s);
        return answer(clib_sendto(fd, text.data(), text.size(), 0, a.b, a.len));
    }
    if (c == "recvfrom") {
        size_t n;
        uint32_t room;
        in >> n >> room;
        std::vector<uint8_t> b(n), from(room + 8, 0xee);
        uint32_t len = room;
        ssize_t r = clib_recvfrom(fd, b.data(), n, 0, room ? from.data() : nullptr, room ? &len : nullptr);
        if (r < 0)
            return answer(r);
        // The address bytes as the library left them, the whole room and a little more.
        return answer(r, std::to_string(len) + " " + hex(from.data(), room ? room + 8 : 0) + " " +
                             hex(b.data(), size_t(r)));
    }
    if (c == "sendmsg") {
        std::string text, ctl;
        in >> s >> text >> ctl;
        return cmd_sendmsg(fd, s, text, ctl);
    }
    if (c == "recvmsg") {
        size_t n;
        uint32_t nameroom, ctlroom;
        int wide;
        in >> n >> nameroom >> ctlroom >> wide;
        return cmd_recvmsg(fd, n, nameroom, ctlroom, wide != 0);
    }
    if (c == "sendbulk") {
        long total;
        uint64_t seed;
        size_t chunk;
        in >> total >> seed >> chunk;
        return cmd_sendbulk(fd, total, seed, chunk);
    }
    if (c == "recvbulk") {
        size_t chunk;
        in >> chunk;
        return cmd_recvbulk(fd, chunk);
    }
    if (c == "timeo") {
        std::string which;
        long ms;
        in >> which >> ms;
        struct {
            int32_t sec, usec;  // the platform's time value
        } tv = {int32_t(ms / 1000), int32_t(ms % 1000 * 1000)};
        return answer(clib_setsockopt(fd, PLAT_SOL_SOCKET, which == "rcv" ? PLAT_SO_RCVTIMEO : PLAT_SO_SNDTIMEO, &tv,
                                      sizeof tv));
    }
    if (c == "lowat") {
        int n;
        in >> n;
        return answer(clib_setsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_RCVLOWAT, &n, sizeof n));
    }
    if (c == "setown") {
        int pid;
        in >> pid;
        return answer(clib_fcntl(fd, F_SETOWN, pid));
    }
    if (c == "async") {
        int on;
        in >> on;
        return answer(clib_ioctl(fd, PLAT_FIOASYNC, &on));
    }
    // The rest: the first number is a pid, a count or a signal number rather than a descriptor.
    if (c == "rawdup") {
        int32_t scoid, coid;
        uint32_t key;
        in >> scoid >> coid >> key;
        return cmd_rawdup(fd, scoid, coid, key);
    }
    if (c == "rawread")
        return cmd_rawread(fd);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, fd);
    if (c == "handler") {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        return answer(sigaction(fd, &sa, nullptr));
    }
    if (c == "blocksig")
        return answer(pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1);
    if (c == "pending") {
        sigset_t p;
        sigpending(&p);
        return answer(sigismember(&p, fd));
    }
    if (c == "drainsig") {
        struct timespec none = {0, 0};
        int n = 0;
        while (sigtimedwait(&set, nullptr, &none) == fd)
            n++;
        return answer(n);
    }
    if (c == "waitsig") {
        int secs;
        in >> secs;
        struct timespec t = {secs, 0};
        return answer(sigtimedwait(&set, nullptr, &t));
    }
    return answer(-1, "unknown command " + c);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "sigpipe-block") == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        std::string a = run(line);
        std::cout << a << std::endl;
    }
    if (g_bg.joinable())
        g_bg.join();
    return 0;
}

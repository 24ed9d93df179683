// The asynchronous line and the control device through real interfaces: the manager as a
// process, clients of its control device, the serial line a pseudo-terminal pair whose master
// the test holds and speaks raw bytes on (frames built and read by the tests' own framing
// code). The control device's answers (opens without a unit, reads and their sizes, frame
// sizes, a second attach, descriptors that are no terminal, the superuser, demand dialling and
// its bounded queue, the end of the line); the deframer's table; the encoder's bytes, escapes
// and shared flags, and its output resumed where a full line stopped it; Multilink reassembly
// and fragments; MPPE packets carried whole both ways; a unit kept for its process across a
// close; a line flooded with garbage.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // RC4 through its low-level interface, as the peer would
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <algorithm>
#include <random>
#include <tuple>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "child_run.h"
#include "manager.h"
#include "plat/byteorder.h"
#include "plat/clib.h"
#include "plat/iomsg.h"
#include "ppp_client.h"
#include "ppp_peer_env.h"

using namespace ppp_test;
using namespace ppp_client;

namespace {

constexpr char kOurs[] = "203.0.113.1";
constexpr char kPeer[] = "203.0.113.2";
constexpr uint32_t kOther = 65534;

// One of our units with its line: the control device open for writing, a pty pair whose
// slave went to the manager and whose master the test reads and writes.
struct Line {
    int ctl = -1;
    PtyPair pty;
    int unit = -1;
    Bytes rx;   // bytes read from the master and not yet taken as frames

    ~Line()
    {
        if (ctl >= 0)
            clib_close(ctl);
        if (pty.master >= 0)
            close(pty.master);
    }
    std::string ifname() const { return "ppp" + std::to_string(unit); }
    // Writes raw bytes to our unit's line.
    void send(const Bytes &b)
    {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t w = write(pty.master, b.data() + off, b.size() - off);
            if (w < 0 && errno == EAGAIN) {
                struct pollfd p = {pty.master, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            ASSERT_GT(w, 0) << std::strerror(errno);
            off += static_cast<size_t>(w);
        }
    }
    // Reads what the unit sent until `frames` whole frames are there or the time is up.
    std::vector<Frame> frames(size_t want, int timeout_ms = 10000)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<Frame> f = split_frames(rx);
            if (f.size() >= want)
                return f;
            int left = timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - t0)
                                                         .count());
            if (left <= 0)
                return f;
            struct pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, left) > 0) {
                uint8_t buf[8192];
                ssize_t n = read(pty.master, buf, sizeof buf);
                if (n > 0)
                    rx.insert(rx.end(), buf, buf + n);
            }
        }
    }
    void drain(int ms = 300)
    {
        frames(1u << 30, ms);
        rx.clear();
    }
    // A control packet from the daemon side: the next read of the control device.
    Bytes control_read(int timeout_ms = 10000)
    {
        struct pollfd p = {ctl, POLLIN, 0};
        if (clib_poll(&p, 1, timeout_ms) <= 0)
            return {};
        Bytes b(70000);
        ssize_t n = clib_read(ctl, b.data(), b.size());
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

class PppLine : public ::testing::Test {
protected:
    static inline init_test::root_dir *root = nullptr;
    static inline init_test::manager *mgr = nullptr;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        root = new init_test::root_dir;
        // Another user's client reaches the manager's nodes below it.
        (void)chmod(root->path().c_str(), 0755);
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        mgr = new init_test::manager(*root, {});
    }
    static void TearDownTestSuite()
    {
        if (mgr != nullptr) {
            int st = mgr->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        }
        delete mgr;
        delete root;
        mgr = nullptr;
        root = nullptr;
    }
    void SetUp() override
    {
        if (geteuid() != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "needs root: the line attach needs the manager's superuser";
            GTEST_SKIP() << "needs root: the line attach needs the manager's superuser";
        }
        ASSERT_TRUE(mgr->wait_path("/dev/socket/pppmgr")) << mgr->log_text();
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- manager log:\n%s\n", mgr->log_text().c_str());
    }

    // A unit with a line, its interface attached and addressed, IPv4 passing, the transmit map
    // at `xmap` for control characters and nothing else.
    std::unique_ptr<Line> line(bool addressed = true, uint32_t xmap = 0)
    {
        auto l = std::make_unique<Line>();
        l->ctl = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
        EXPECT_GE(l->ctl, 0) << std::strerror(errno);
        l->pty = open_pty_pair();
        int slave = open(l->pty.slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        EXPECT_EQ(tty_attach(l->ctl, slave), 0);
        close(slave);
        int32_t u = -1;
        EXPECT_EQ(get_int(l->ctl, kGetUnit, &u), 0);
        l->unit = u;
        int32_t idx = 0;
        EXPECT_EQ(command(l->ctl, kAttach, &idx, sizeof idx), 0);
        EXPECT_EQ(set_int(l->ctl, kSetAsyncMap, static_cast<int32_t>(xmap)), 0);
        if (addressed) {
            EXPECT_EQ(configure(l->ifname(), ip(kOurs), ip(kPeer)), 0);
            EXPECT_EQ(set_npmode(l->ctl, 0x21, NPMODE_PASS), 0);
        }
        return l;
    }
    static std::string trace_of(const Bytes &b)
    {
        std::string s;
        char t[4];
        for (uint8_t c : b) {
            std::snprintf(t, sizeof t, "%02x ", c);
            s += t;
        }
        return s;
    }
};

// An ICMP echo request from the peer to us, with its checksums.
Bytes echo_request(uint16_t seq, size_t data = 16)
{
    Bytes p(28 + data, 0);
    p[0] = 0x45;
    put_be16(p.data(), 2, static_cast<uint16_t>(p.size()));
    put_be16(p.data(), 4, seq);
    p[8] = 64;
    p[9] = 1;
    put_be32(p.data(), 12, ip(kPeer));
    put_be32(p.data(), 16, ip(kOurs));
    auto sum = [](const uint8_t *b, size_t n) {
        uint32_t s = 0;
        for (size_t i = 0; i + 1 < n; i += 2)
            s += (uint32_t(b[i]) << 8) | b[i + 1];
        if (n & 1)
            s += uint32_t(b[n - 1]) << 8;
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return static_cast<uint16_t>(~s);
    };
    put_be16(p.data(), 10, sum(p.data(), 20));
    p[20] = 8;
    put_be16(p.data(), 24, 0x77);
    put_be16(p.data(), 26, seq);
    for (size_t i = 0; i < data; i++)
        p[28 + i] = static_cast<uint8_t>(i);
    put_be16(p.data(), 22, sum(p.data() + 20, 8 + data));
    return p;
}

// Frames carrying IPv4 (0x21), from what the unit sent.
std::vector<Frame> ip_frames(const std::vector<Frame> &fs)
{
    std::vector<Frame> out;
    for (const Frame &f : fs)
        if (f.proto == 0x21)
            out.push_back(f);
    return out;
}

TEST_F(PppLine, AnOpenWithoutAUnit)
{
    int fd = clib_open("/dev/socket/pppmgr", PLAT_O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    uint8_t b[16];
    EXPECT_EQ(clib_read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, ENOSYS) << "reads need a unit";
    EXPECT_EQ(clib_write(fd, b, 8), -1);
    EXPECT_EQ(errno, EBADF) << "a read-only open";
    int32_t v;
    EXPECT_EQ(get_int(fd, kGetUnit, &v), ENOSYS) << "so do the unit's commands";
    struct plat_stat st;
    ASSERT_EQ(clib_fstat(fd, &st), 0);
    EXPECT_EQ(st.mode, 0100644u);
    EXPECT_EQ(st.nlink, 1u);
    // An open for writing has a unit but no line yet: nothing to write to.
    int rw = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    EXPECT_EQ(get_int(rw, kGetUnit, &v), 0);
    EXPECT_EQ(clib_write(rw, b, 8), -1);
    EXPECT_EQ(errno, EINVAL) << "writes need the line's PPP discipline";
    clib_close(rw);
    // The line's attach gives it a unit.
    PtyPair p = open_pty_pair();
    int slave = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(tty_attach(fd, slave), 0);
    EXPECT_EQ(get_int(fd, kGetUnit, &v), 0);
    EXPECT_GE(v, 0);
    EXPECT_EQ(tty_attach(fd, slave), ENXIO) << "a second line";
    close(slave);
    clib_close(fd);
    close(p.master);
}

TEST_F(PppLine, WhatTheAttachTakes)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct row {
        const char *what;
        int fd;
        uint16_t type;
        int err;
    } rows[] = {
        {"a pipe is no terminal", fds[0], 2, ENOTTY},
        {"no descriptor with the request", -1, 2, EBADF},
        {"a record of another type", fds[0], 3, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int ctl = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
        ASSERT_GE(ctl, 0);
        EXPECT_EQ(tty_attach(ctl, r.fd, r.type), r.err);
        clib_close(ctl);
    }
    close(fds[0]);
    close(fds[1]);
    // The attach needs the superuser; so do the setting commands (a unit of root's, reached by
    // another user through a read-only open of its own that gets no unit, can only be opened
    // for writing by root: mode 0644).
    PtyPair p = open_pty_pair();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
            setresuid(kOther, kOther, kOther) != 0)
            _exit(250);
        int fd = clib_open("/dev/socket/pppmgr", PLAT_O_RDONLY);
        if (fd < 0)
            _exit(200 + (errno & 0x1f));
        if (clib_open("/dev/socket/pppmgr", PLAT_O_RDWR) >= 0 || errno != EACCES)
            _exit(251);
        int slave = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
        _exit(tty_attach(fd, slave) & 0xff);
    }
    int st = 0;
    ASSERT_TRUE(korvan_test::wait_bounded(pid, 30000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), EPERM) << "another user's attach";
    close(p.master);
}

TEST_F(PppLine, ReadsWritesAndTheirSizes)
{
    auto l = line();
    l->drain();
    // Frame sizes: MTU + 4 is the largest.
    Bytes frame = {0xff, 0x03, 0x80, 0x21};
    Bytes big = frame;
    big.resize(1500 + 4, 0x55);
    EXPECT_EQ(clib_write(l->ctl, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    big.push_back(0x55);
    EXPECT_EQ(clib_write(l->ctl, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(clib_write(l->ctl, frame.data(), 3), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(clib_write(l->ctl, big.data(), 0), 0) << "nothing written, nothing sent";
    std::vector<Frame> out = l->frames(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 1500u + 4) << "the daemon's frame as written, whole";
    EXPECT_TRUE(out[0].fcs_ok);
    // A control packet from the line reaches the daemon with its full header; a short read
    // gets the packet's beginning and counts only what it got.
    Bytes info = {0x01, 0x07, 0x00, 0x0a, 0x03, 0x06, 0xcb, 0x00, 0x71, 0x02};
    l->send(encode_frame(0x8021, info));
    struct pollfd p = {l->ctl, POLLIN, 0};
    ASSERT_EQ(clib_poll(&p, 1, 10000), 1);
    uint8_t small[6];
    EXPECT_EQ(clib_read(l->ctl, small, 0), 0) << "a read of nothing";
    EXPECT_EQ(clib_read(l->ctl, small, sizeof small), 6);
    EXPECT_EQ(Bytes(small, small + 6), (Bytes{0xff, 0x03, 0x80, 0x21, 0x01, 0x07}));
    l->send(encode_frame(0x8021, info));
    Bytes got = l->control_read();
    Bytes want = {0xff, 0x03, 0x80, 0x21};
    want.insert(want.end(), info.begin(), info.end());
    EXPECT_EQ(got, want);
    // Non-blocking with nothing there.
    int fl = clib_fcntl(l->ctl, F_GETFL);
    ASSERT_EQ(clib_fcntl(l->ctl, F_SETFL, fl | PLAT_O_NONBLOCK), 0);
    EXPECT_EQ(clib_read(l->ctl, small, sizeof small), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(clib_fcntl(l->ctl, F_SETFL, fl), 0);
}

// A read waiting when the unit goes ends with EBADF; the line's end makes reads return 0.
TEST_F(PppLine, EndOfTheLine)
{
    auto l = line();
    close(l->pty.master);
    l->pty.master = -1;
    Bytes b = l->control_read(15000);
    EXPECT_TRUE(b.empty());
    uint8_t c;
    EXPECT_EQ(clib_read(l->ctl, &c, 1), 0) << "end of file, at once";
    struct pollfd p = {l->ctl, POLLIN, 0};
    EXPECT_EQ(clib_poll(&p, 1, 1000), 1) << "readable";
}

TEST_F(PppLine, DemandDialling)
{
    auto l = line();
    l->drain();
    ASSERT_EQ(set_npmode(l->ctl, 0x21, NPMODE_QUEUE), 0);
    int s = clib_socket(2, 2, 0);
    ASSERT_GE(s, 0);
    uint8_t sa[16] = {16, 2, 0x13, 0x89};
    put_be32(sa, 4, ip(kPeer));
    for (int i = 0; i < 300; i++)
        clib_sendto(s, "held", 4, 0, sa, sizeof sa);
    uint8_t b[8];
    ASSERT_EQ(clib_read(l->ctl, b, sizeof b), 1);
    EXPECT_EQ(b[0], 0x7e) << "the daemon hears of held traffic";
    int fl = clib_fcntl(l->ctl, F_GETFL);
    clib_fcntl(l->ctl, F_SETFL, fl | PLAT_O_NONBLOCK);
    EXPECT_EQ(clib_read(l->ctl, b, sizeof b), -1) << "once";
    EXPECT_EQ(errno, EAGAIN);
    clib_fcntl(l->ctl, F_SETFL, fl);
    EXPECT_TRUE(l->frames(1, 500).empty()) << "nothing leaves while held";
    ASSERT_EQ(set_npmode(l->ctl, 0x21, NPMODE_PASS), 0);
    std::vector<Frame> out = ip_frames(l->frames(256, 15000));
    EXPECT_EQ(out.size(), 256u) << "the held packets leave in order, at most the queue's limit";
    // Of the 300 datagrams only the queue's limit was held: no more of them follow (other
    // IPv4 traffic of the stack may). The line's frames so far, waited for a little longer.
    size_t datagrams = 0;
    for (const Frame &f : ip_frames(l->frames(300, 2000)))
        datagrams += f.info.size() >= 24 && f.info[9] == 17 && f.info[22] == 0x13 && f.info[23] == 0x89;
    EXPECT_EQ(datagrams, 256u) << "what the full queue refused stays refused";
    clib_close(s);
}

// Frames our unit must take, and those it must refuse and count.
TEST_F(PppLine, TheDeframer)
{
    auto l = line();
    l->drain();
    uint32_t st0[14], st1[14];
    ASSERT_TRUE(ppp_stats(l->ifname(), st0));
    Bytes ping = echo_request(1);
    // 0x11 is in the receive map below: where it belongs to the packet it goes escaped.
    constexpr uint32_t kEsc = 1u << 0x11;
    Bytes good = encode_frame(0x21, ping, kEsc);
    // The same packet with address/control and protocol compressed by hand.
    Bytes compressed;
    {
        Bytes body = {0x21};
        body.insert(body.end(), ping.begin(), ping.end());
        uint16_t f = static_cast<uint16_t>(~fcs16(body.data(), body.size()));
        body.push_back(static_cast<uint8_t>(f));
        body.push_back(static_cast<uint8_t>(f >> 8));
        compressed = {0x7e};
        for (uint8_t c : body) {
            if (c == 0x7d || c == 0x7e || c == 0x11) {
                compressed.push_back(0x7d);
                compressed.push_back(c ^ 0x20);
            } else {
                compressed.push_back(c);
            }
        }
        compressed.push_back(0x7e);
    }
    struct row {
        const char *what;
        Bytes bytes;
        int replies;   // echo replies that must come
        int errors;    // input errors that must be counted
    } rows[] = {
        {"a full frame", good, 1, 0},
        {"address, control and protocol compressed", compressed, 1, 0},
        {"a bad check sequence", [&] {
             Bytes b = good;
             for (size_t i = 8; i < b.size(); i++)
                 if (b[i] >= 0x20 && (b[i] < 0x7c || b[i] > 0x7f)) {
                     b[i] ^= 0x01;
                     break;
                 }
             return b;
         }(), 0, 1},
        {"an abort (escape, flag) then a good frame", [&] {
             Bytes b(good.begin(), good.begin() + 20);
             b.push_back(0x7d);
             b.insert(b.end(), good.begin(), good.end());
             return b;
         }(), 1, 0},
        {"too short", Bytes{0x7e, 0xff, 0x03, 0x21, 0x7e}, 0, 1},
        {"a control character of the receive map inside a frame", [&] {
             Bytes b(good.begin(), good.begin() + 12);
             b.push_back(0x11);
             b.insert(b.end(), good.begin() + 12, good.end());
             return b;
         }(), 1, 0},
        {"garbage between flags", Bytes{0x7e, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x7e}, 0, 1},
    };
    ASSERT_EQ(set_int(l->ctl, kSetRAsyncMap, 1 << 0x11), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        l->rx.clear();
        ASSERT_TRUE(ppp_stats(l->ifname(), st0));
        l->send(r.bytes);
        std::vector<Frame> out = ip_frames(l->frames(static_cast<size_t>(std::max(r.replies, 1)), r.replies ? 10000 : 800));
        EXPECT_EQ(out.size(), static_cast<size_t>(r.replies));
        for (const Frame &f : out) {
            EXPECT_TRUE(f.fcs_ok);
            ASSERT_GE(f.info.size(), 28u);
            EXPECT_EQ(f.info[20], 0) << "an echo reply";
        }
        ASSERT_TRUE(ppp_stats(l->ifname(), st1));
        EXPECT_EQ(st1[2] - st0[2], static_cast<uint32_t>(r.errors)) << "input errors";
    }
    // With address/control compression refused, the compressed frame is dropped and counted.
    ASSERT_EQ(set_int(l->ctl, kSetFlags, SC_REJ_COMP_AC), 0);
    ASSERT_TRUE(ppp_stats(l->ifname(), st0));
    l->rx.clear();
    l->send(compressed);
    EXPECT_TRUE(ip_frames(l->frames(1, 800)).empty());
    ASSERT_TRUE(ppp_stats(l->ifname(), st1));
    EXPECT_EQ(st1[2] - st0[2], 1u);
    ASSERT_EQ(set_int(l->ctl, kSetFlags, 0), 0);
    // The MRU's bound: MRU + 6 stored bytes are taken, one more is too big (a control packet,
    // so that its size does not depend on IP).
    ASSERT_EQ(set_int(l->ctl, kSetMru, 300), 0);
    for (size_t info_len : {size_t(300), size_t(301)}) {
        SCOPED_TRACE(info_len);
        Bytes info(info_len, 0x42);
        info[0] = 0x01;
        ASSERT_TRUE(ppp_stats(l->ifname(), st0));
        l->send(encode_frame(0x80fd, info));
        Bytes got = l->control_read(info_len == 300 ? 10000 : 800);
        ASSERT_TRUE(ppp_stats(l->ifname(), st1));
        if (info_len == 300) {
            EXPECT_EQ(got.size(), 4 + info_len) << "MRU + 6 stored bytes with the check sequence";
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(st1[2] - st0[2], 1u) << "too big";
        }
    }
}

// The bytes our unit writes: the map's escapes, the trailer escaped too, one flag between
// frames written back to back, address/control and protocol compression by the flags, and
// the rules of the whole-map command.
TEST_F(PppLine, TheEncoder)
{
    auto l = line(true, 0x000a0000);
    l->drain();
    ASSERT_EQ(set_int(l->ctl, kSetFlags, SC_COMP_PROT | SC_COMP_AC), 0);
    // An LCP frame keeps its header (its bytes 0x11 and 0x13 escaped by the map).
    Bytes lcp = {0xff, 0x03, 0xc0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x11, 0x13, 0x7d, 0x7e};
    ASSERT_EQ(clib_write(l->ctl, lcp.data(), lcp.size()), static_cast<ssize_t>(lcp.size()));
    ASSERT_EQ(clib_write(l->ctl, lcp.data(), lcp.size()), static_cast<ssize_t>(lcp.size()));
    std::vector<Frame> out = l->frames(2);
    ASSERT_EQ(out.size(), 2u);
    for (const Frame &f : out) {
        EXPECT_TRUE(f.fcs_ok);
        EXPECT_TRUE(f.has_ac) << "LCP keeps address and control";
        EXPECT_EQ(f.data, lcp);
        EXPECT_EQ(f.escaped_ctl & ~0x000a0000u, 0u) << "only the map's characters";
        EXPECT_EQ(f.escaped_ctl & 0x000a0000u, 0x000a0000u) << "both of them";
        EXPECT_EQ(f.raw_ctl & 0x000a0000u, 0u);
    }
    // An echo reply: protocol 0x21 alone, no address/control.
    l->rx.clear();
    l->send(encode_frame(0x21, echo_request(2), 0));
    out = ip_frames(l->frames(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].has_ac);
    EXPECT_TRUE(out[0].short_proto);
    // The whole map: 0x20-0x3f and 0x5e never escaped, 0x7d and 0x7e always.
    uint32_t map[8];
    std::memset(map, 0xff, sizeof map);
    map[3] = 0;
    ASSERT_EQ(command(l->ctl, kSetXAsyncMap, map, sizeof map), 0);
    uint32_t back[8];
    ASSERT_EQ(command(l->ctl, kGetXAsyncMap, back, sizeof back), 0);
    EXPECT_EQ(back[0], 0xffffffffu);
    EXPECT_EQ(back[1], 0u);
    EXPECT_EQ(back[2], 0xbfffffffu);
    EXPECT_EQ(back[3], 0x60000000u);
    EXPECT_EQ(back[4], 0xffffffffu);
}

// A line that takes nothing for a while: frames wait in the unit and leave later exactly as
// an unhindered line would have carried them (each frame whole, in order, trailers intact).
TEST_F(PppLine, OutputResumesWhereAFullLineStoppedIt)
{
    auto l = line();
    l->drain();
    std::vector<Bytes> sent;
    std::mt19937 rng(3);
    for (int i = 0; i < 60; i++) {
        Bytes f = {0xff, 0x03, 0x80, 0x21};
        size_t n = 1 + rng() % 1400;
        for (size_t k = 0; k < n; k++)
            f.push_back(static_cast<uint8_t>(rng()));   // many bytes to escape
        sent.push_back(f);
        ASSERT_EQ(clib_write(l->ctl, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }
    // Nothing was read meanwhile: the pseudo-terminal filled long before the last frame.
    std::vector<Frame> out = l->frames(sent.size(), 30000);
    ASSERT_EQ(out.size(), sent.size());
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(out[i].fcs_ok);
        EXPECT_EQ(out[i].data, sent[i]);
    }
    // And the stream is what our own encoder makes of those frames, byte for byte (frames that
    // went while the line was idle open with a flag of their own, those that waited share one).
    auto one_flag = [](const Bytes &in) {
        Bytes squeezed;
        for (uint8_t c : in)
            if (!(c == 0x7e && !squeezed.empty() && squeezed.back() == 0x7e))
                squeezed.push_back(c);
        return squeezed;
    };
    Bytes expect;
    for (const Bytes &f : sent) {
        Bytes e = encode_frame(0x8021, Bytes(f.begin() + 4, f.end()), 0);
        expect.insert(expect.end(), e.begin(), e.end());
    }
    EXPECT_EQ(one_flag(l->rx), one_flag(expect));
    size_t flags = 0, shared = 0;
    for (size_t i = 0; i < l->rx.size(); i++) {
        flags += l->rx[i] == 0x7e;
        shared += l->rx[i] == 0x7e && i > 0 && i + 1 < l->rx.size() && l->rx[i - 1] != 0x7e && l->rx[i + 1] != 0x7e;
    }
    EXPECT_GT(shared, 0u) << "frames that waited for the line share their flags";
    EXPECT_EQ(flags, 2 * sent.size() - shared) << "every frame opens and closes with a flag";
}

// Multilink: two units joined into a bundle; fragments written by the test on either line are
// reassembled into control packets read at the head; what cannot be completed is counted.
TEST_F(PppLine, MultilinkReassembly)
{
    auto a = line(false), b = line(false);
    int32_t idx = -1;
    ASSERT_EQ(command(a->ctl, kAttach, &idx, sizeof idx), 0);
    ASSERT_EQ(command(a->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(command(b->ctl, kJoin, &idx, sizeof idx), 0);
    EXPECT_EQ(command(a->ctl, kJoin, &idx, sizeof idx), EBUSY) << "a second self-join";
    int32_t mp = 0;
    ASSERT_EQ(get_int(b->ctl, kGetMpFlags, &mp), 0);
    EXPECT_EQ(mp & (SC_MP_ENABLED | SC_MP_MEMBER), int32_t(SC_MP_ENABLED | SC_MP_MEMBER));
    // A control packet of 0x80fd cut into fragments: 0x80 0xfd, then the data.
    auto frag = [](uint8_t flags, uint32_t seq, const Bytes &payload) {
        Bytes i = {flags, static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        i.insert(i.end(), payload.begin(), payload.end());
        return encode_frame(0x003d, i);
    };
    Bytes whole = {0x80, 0xfd, 0x01, 0x09, 0x00, 0x0a, 0x1a, 0x04, 0x78, 0x00, 0xaa, 0xbb};
    Bytes p1(whole.begin(), whole.begin() + 4), p2(whole.begin() + 4, whole.begin() + 8), p3(whole.begin() + 8, whole.end());
    Bytes want = {0xff, 0x03};
    want.insert(want.end(), whole.begin(), whole.end());
    uint32_t st0[14], st1[14];
    // 12, 10, 11 over both links: one packet, once 11 is there.
    ASSERT_TRUE(ppp_stats(a->ifname(), st0));
    a->send(frag(0x40, 12, p3));
    b->send(frag(0x80, 10, p1));
    EXPECT_TRUE(a->control_read(500).empty()) << "not complete yet";
    b->send(frag(0x00, 11, p2));
    EXPECT_EQ(a->control_read(), want);
    // A duplicate and a number below what the link saw: dropped, one error each.
    b->send(frag(0xc0, 11, whole));
    b->send(frag(0xc0, 9, whole));
    // A whole packet in one fragment with the next number.
    a->send(frag(0xc0, 13, whole));
    b->send(frag(0xc0, 14, whole));
    EXPECT_EQ(a->control_read(), want);
    EXPECT_EQ(a->control_read(), want);
    ASSERT_TRUE(ppp_stats(a->ifname(), st1));
    EXPECT_EQ(st1[2] - st0[2], 2u) << "the duplicate and the old one";
    // A frame whose middle is lost: kept while a link may still bring it, dropped once both
    // links passed it (one error per fragment), and the next frame comes through.
    ASSERT_TRUE(ppp_stats(a->ifname(), st0));
    a->send(frag(0x80, 20, p1));
    a->send(frag(0x40, 22, p3));
    EXPECT_TRUE(a->control_read(500).empty());
    b->send(frag(0xc0, 23, whole));
    EXPECT_EQ(a->control_read(), want) << "the frame after the lost one";
    ASSERT_TRUE(ppp_stats(a->ifname(), st1));
    EXPECT_EQ(st1[2] - st0[2], 2u) << "the lost frame's two fragments";
    // A fragment too short for its header.
    ASSERT_TRUE(ppp_stats(a->ifname(), st0));
    a->send(encode_frame(0x003d, {0xc0, 0x00}));
    a->send(frag(0xc0, 24, whole));
    EXPECT_EQ(a->control_read(), want);
    ASSERT_TRUE(ppp_stats(a->ifname(), st1));
    EXPECT_EQ(st1[2] - st0[2], 1u);
}

// Short sequence numbers through two wraps of their 12 bits, in order over both links.
TEST_F(PppLine, MultilinkShortNumbersWrap)
{
    auto a = line(false), b = line(false);
    int32_t idx = -1;
    ASSERT_EQ(command(a->ctl, kAttach, &idx, sizeof idx), 0);
    ASSERT_EQ(command(a->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(command(b->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(set_int(a->ctl, kSetFlags, SC_MP_SHORTSEQ_REQ), 0);
    Bytes whole = {0x80, 0xfd, 0x01, 0x09, 0x00, 0x06, 0x15, 0x03};
    Bytes want = {0xff, 0x03};
    want.insert(want.end(), whole.begin(), whole.end());
    int got = 0, timed_out = 0;
    constexpr int kPackets = 4500;   // two fragments each: 9000 numbers, two wraps and more
    for (int i = 0; i < kPackets; i++) {
        uint32_t s = static_cast<uint32_t>(2 * i);
        Bytes f1 = {static_cast<uint8_t>(0x80 | ((s >> 8) & 0xf)), static_cast<uint8_t>(s)};
        f1.insert(f1.end(), whole.begin(), whole.begin() + 3);
        uint32_t s2 = s + 1;
        Bytes f2 = {static_cast<uint8_t>(0x40 | ((s2 >> 8) & 0xf)), static_cast<uint8_t>(s2)};
        f2.insert(f2.end(), whole.begin() + 3, whole.end());
        a->send(encode_frame(0x003d, f1));
        b->send(encode_frame(0x003d, f2));
        if (i % 64 == 63) {
            for (int k = 0; k < 64; k++) {
                Bytes r = a->control_read();
                got += r == want;
                timed_out += r.empty();
            }
        }
    }
    while (got < kPackets) {
        Bytes r = a->control_read();
        if (r.empty())
            break;
        got += r == want;
    }
    uint32_t st[14];
    ASSERT_TRUE(ppp_stats(a->ifname(), st));
    // Reads that waited out their bound tell a wake-up that never came (the packet read later)
    // from a packet lost in the unit (counted as an input error, or not at all).
    EXPECT_EQ(got, kPackets) << "input errors " << st[2] << ", reads that waited out their 10 s " << timed_out;
}

// Fragments of ours: a packet within the member's MTU leaves as one fragment with B and E; a
// larger one is cut only between buffers, the rest on the next member, the numbers consecutive.
// A larger packet in one buffer leaves whole, and so ends its fragment (B and E): a fragment
// flagged B alone with nothing after it would hold the peer's reassembly for ever.
TEST_F(PppLine, MultilinkFragmentsGoRoundTheMembers)
{
    auto a = line(true), b = line(false);
    int32_t idx = -1;
    ASSERT_EQ(command(a->ctl, kAttach, &idx, sizeof idx), 0);
    ASSERT_EQ(command(a->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(command(b->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(set_int(b->ctl, kSetMtu, 200), 0);
    a->drain();
    b->drain();
    int s = clib_socket(2, 2, 0);
    ASSERT_GE(s, 0);
    uint8_t sa[16] = {16, 2, 0x13, 0x89};
    put_be32(sa, 4, ip(kPeer));
    // The first goes to the head's own line (the output cursor starts there), whole.
    ASSERT_EQ(clib_sendto(s, "small", 5, 0, sa, sizeof sa), 5);
    // One buffer of 1029 bytes (the datagram), past the member's 200, on the member.
    std::vector<uint8_t> whole(1000, 0x5a);
    ASSERT_EQ(clib_sendto(s, whole.data(), whole.size(), 0, sa, sizeof sa), 1000);
    // Above the unit's MTU: IP's first fragment is one buffer again and leaves whole; its second
    // is a buffer with its header and one with the data, cut between them.
    std::vector<uint8_t> big(2000, 0xa5);
    ASSERT_EQ(clib_sendto(s, big.data(), big.size(), 0, sa, sizeof sa), 2000);
    clib_close(s);
    std::vector<std::tuple<uint32_t, int, Frame>> frags;
    for (int i = 0; i < 2; i++) {
        Line *l = i == 0 ? a.get() : b.get();
        for (const Frame &f : l->frames(i == 0 ? 3 : 2))
            if (f.proto == 0x3d && f.info.size() >= 4)
                frags.emplace_back((uint32_t(f.info[1]) << 16) | (uint32_t(f.info[2]) << 8) | f.info[3], i, f);
    }
    std::sort(frags.begin(), frags.end(), [](const auto &x, const auto &y) { return std::get<0>(x) < std::get<0>(y); });
    ASSERT_EQ(frags.size(), 5u);
    for (size_t i = 1; i < frags.size(); i++)
        EXPECT_EQ(std::get<0>(frags[i]), std::get<0>(frags[0]) + i) << "consecutive numbers";
    struct want {
        int line;
        uint8_t flags;
        const char *what;
    };
    const want kWant[] = {{0, 0xc0, "the small one on the head's line, B and E"},
                          {1, 0xc0, "the one-buffer datagram whole on the member, B and E"},
                          {0, 0xc0, "IP's first fragment (one buffer) whole on the head's line"},
                          {1, 0x80, "IP's second fragment begins on the member"},
                          {0, 0x40, "and ends on the head's line"}};
    for (size_t i = 0; i < frags.size(); i++) {
        EXPECT_EQ(std::get<1>(frags[i]), kWant[i].line) << kWant[i].what;
        EXPECT_EQ(std::get<2>(frags[i]).info[0], kWant[i].flags) << kWant[i].what;
    }
    auto inside = [&](size_t first, size_t last) {
        Bytes joined;
        for (size_t i = first; i <= last; i++) {
            const Bytes &info = std::get<2>(frags[i]).info;
            joined.insert(joined.end(), info.begin() + 4, info.end());
        }
        return joined;
    };
    // Inside: the packet with its protocol compressed (a bundle always compresses its header).
    Bytes one = inside(1, 1);
    ASSERT_EQ(one.size(), 1u + 20 + 8 + 1000);
    EXPECT_EQ(one[0], 0x21);
    EXPECT_EQ(one[1], 0x45);
    EXPECT_EQ(Bytes(one.begin() + 29, one.end()), whole);
    Bytes first = inside(2, 2), second = inside(3, 4);
    ASSERT_GT(first.size(), 29u);
    ASSERT_GT(second.size(), 21u);
    EXPECT_EQ(first[0], 0x21);
    EXPECT_EQ(second[0], 0x21);
    EXPECT_EQ(first.size() - 29 + second.size() - 21, big.size()) << "the datagram's bytes in IP's two fragments";
    uint32_t st[14];
    ASSERT_TRUE(ppp_stats(a->ifname(), st));
    EXPECT_EQ(st[5], 0u) << "no output errors";
}

// A burst larger than both lines hold, with nothing read meanwhile: once the lines drain,
// every packet comes out as fragments in order, and the daemon frames written on each unit in
// the middle of it leave whole on their own lines, never inside a fragment.
TEST_F(PppLine, MultilinkOutputGoesOnAfterFullLines)
{
    auto a = line(true), b = line(false);
    int32_t idx = -1;
    ASSERT_EQ(command(a->ctl, kAttach, &idx, sizeof idx), 0);
    ASSERT_EQ(command(a->ctl, kJoin, &idx, sizeof idx), 0);
    ASSERT_EQ(command(b->ctl, kJoin, &idx, sizeof idx), 0);
    a->drain();
    b->drain();
    int s = clib_socket(2, 2, 0);
    ASSERT_GE(s, 0);
    uint8_t sa[16] = {16, 2, 0x13, 0x89};
    put_be32(sa, 4, ip(kPeer));
    std::mt19937 rng(11);
    std::vector<Bytes> sent;
    const Bytes echo_a = {0xff, 0x03, 0xc0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44};
    const Bytes echo_b = {0xff, 0x03, 0xc0, 0x21, 0x09, 0x02, 0x00, 0x08, 0x55, 0x66, 0x77, 0x88};
    for (int i = 0; i < 80; i++) {
        Bytes d(1200);
        for (uint8_t &c : d)
            c = static_cast<uint8_t>(rng());
        ASSERT_EQ(clib_sendto(s, d.data(), d.size(), 0, sa, sizeof sa), static_cast<ssize_t>(d.size())) << i;
        sent.push_back(d);
        if (i == 40) {
            ASSERT_EQ(clib_write(a->ctl, echo_a.data(), echo_a.size()), static_cast<ssize_t>(echo_a.size()));
            ASSERT_EQ(clib_write(b->ctl, echo_b.data(), echo_b.size()), static_cast<ssize_t>(echo_b.size()));
        }
    }
    clib_close(s);
    // Both lines are read together until everything is there.
    std::vector<std::pair<uint32_t, Frame>> frags;
    std::vector<Frame> own[2];
    auto t0 = std::chrono::steady_clock::now();
    size_t whole_packets = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        for (Line *l : {a.get(), b.get()}) {
            struct pollfd p = {l->pty.master, POLLIN, 0};
            uint8_t buf[8192];
            ssize_t n = poll(&p, 1, 0) > 0 ? read(l->pty.master, buf, sizeof buf) : 0;
            if (n > 0)
                l->rx.insert(l->rx.end(), buf, buf + n);
        }
        // Until every packet's last fragment and each line's daemon frame are there: the
        // daemon's frame may leave after the bundle's last fragment.
        size_t ends = 0, lines_with_own = 0;
        for (Line *l : {a.get(), b.get()}) {
            bool has_own = false;
            for (const Frame &f : split_frames(l->rx)) {
                ends += f.proto == 0x3d && !f.info.empty() && (f.info[0] & 0x40);
                has_own = has_own || f.proto == 0xc021;
            }
            lines_with_own += has_own;
        }
        whole_packets = ends;
        if (whole_packets >= sent.size() && lines_with_own == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(whole_packets, sent.size());
    for (int i = 0; i < 2; i++) {
        Line *l = i == 0 ? a.get() : b.get();
        for (const Frame &f : split_frames(l->rx)) {
            EXPECT_TRUE(f.fcs_ok) << "line " << i << " proto " << f.proto << " size " << f.data.size() << " " << trace_of(Bytes(f.data.begin(), f.data.begin() + std::min<size_t>(f.data.size(), 12)));
            if (f.proto == 0x3d && f.info.size() >= 4)
                frags.emplace_back((uint32_t(f.info[1]) << 16) | (uint32_t(f.info[2]) << 8) | f.info[3], f);
            else if (f.proto == 0xc021)
                own[i].push_back(f);
        }
    }
    ASSERT_EQ(own[0].size(), 1u) << "the head's daemon frame, once, on its own line (the member's line has "
                                 << own[1].size() << ")";
    ASSERT_EQ(own[1].size(), 1u) << "the member's daemon frame, once, on its own line";
    EXPECT_EQ(own[0][0].data, echo_a);
    EXPECT_EQ(own[1][0].data, echo_b);
    std::sort(frags.begin(), frags.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<Bytes> got;
    Bytes cur;
    for (size_t i = 0; i < frags.size(); i++) {
        const Bytes &info = frags[i].second.info;
        if (i > 0) {
            EXPECT_EQ(frags[i].first, frags[i - 1].first + 1) << "no number is missing";
        }
        if (info[0] & 0x80)
            cur.clear();
        cur.insert(cur.end(), info.begin() + 4, info.end());
        if (info[0] & 0x40)
            got.push_back(cur);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].size(), 1u + 28 + sent[i].size());
        EXPECT_EQ(got[i][0], 0x21);
        EXPECT_EQ(Bytes(got[i].begin() + 29, got[i].end()), sent[i]);
    }
    uint32_t st[14];
    ASSERT_TRUE(ppp_stats(a->ifname(), st));
    EXPECT_EQ(st[5], 0u) << "no output errors";
}

// MPPE, stateless, 128 bits, both ways with one master key: the RFC 3079 key change for
// each packet, done here independently of the stack.
struct MppeKeys {
    Bytes master, session;
    int ccount = 0xfff;
    static Bytes interim(const Bytes &master, const Bytes &session)
    {
        static const uint8_t pad1[40] = {};
        uint8_t pad2[40];
        std::memset(pad2, 0xf2, sizeof pad2);
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Update(&c, master.data(), master.size());
        SHA1_Update(&c, pad1, sizeof pad1);
        SHA1_Update(&c, session.data(), session.size());
        SHA1_Update(&c, pad2, sizeof pad2);
        uint8_t d[SHA_DIGEST_LENGTH];
        SHA1_Final(d, &c);
        return Bytes(d, d + master.size());
    }
    static Bytes rc4(const Bytes &key, const Bytes &in)
    {
        RC4_KEY k;
        RC4_set_key(&k, static_cast<int>(key.size()), key.data());
        Bytes out(in.size());
        RC4(&k, in.size(), in.data(), out.data());
        return out;
    }
    explicit MppeKeys(const Bytes &m) : master(m), session(interim(m, m)) {}
    // The key of the packet with this coherency count (counts only move forward).
    Bytes key_for(int count)
    {
        while (ccount != count) {
            Bytes i = interim(master, session);
            session = rc4(i, i);
            ccount = (ccount + 1) & 0xfff;
        }
        return session;
    }
};

// An MPPE link through the line: the unit decrypts our echo request and its reply comes back
// encrypted, every byte of it (the IP length and checksum hold after our decryption).
TEST_F(PppLine, MppeCarriesWholePackets)
{
    auto l = line();
    l->drain();
    const Bytes key = {0x8b, 0x7c, 0xdc, 0x14, 0x9b, 0x99, 0x3a, 0x1b, 0xa1, 0x18, 0xcb, 0x15, 0x3f, 0x56, 0xdc, 0xcb};
    const Bytes opt = {0x12, 0x06, 0x01, 0x00, 0x00, 0x40};
    Bytes with_key = opt;
    with_key.insert(with_key.end(), key.begin(), key.end());
    ASSERT_EQ(set_compressor(l->ctl, true, with_key), 0);
    ASSERT_EQ(set_compressor(l->ctl, false, with_key), 0);
    int32_t f = 0;
    ASSERT_EQ(get_int(l->ctl, kGetFlags, &f), 0);
    ASSERT_EQ(set_int(l->ctl, kSetFlags, f | int32_t(SC_CCP_OPEN)), 0);
    // CCP's acknowledgements both ways start both directions, as a daemon's negotiation would.
    Bytes ack = {0x02, 0x01, 0x00, 0x0a};
    ack.insert(ack.end(), opt.begin(), opt.end());
    l->send(encode_frame(0x80fd, ack));
    EXPECT_EQ(l->control_read().size(), ack.size() + 4) << "the peer's acknowledgement reaches the daemon";
    Bytes ours = {0xff, 0x03, 0x80, 0xfd};
    ours.insert(ours.end(), ack.begin(), ack.end());
    ASSERT_EQ(clib_write(l->ctl, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
    ASSERT_EQ(set_int(l->ctl, kSetFlags, f | int32_t(SC_CCP_OPEN | SC_CCP_UP)), 0);
    l->drain();

    MppeKeys rx(key), tx(key);
    for (size_t len : {16u, 56u, 100u, 1000u}) {
        SCOPED_TRACE("echo data " + std::to_string(len));
        static uint16_t seq = 0;
        seq++;
        Bytes plain = {0x00, 0x21};
        Bytes req = echo_request(seq, len);
        plain.insert(plain.end(), req.begin(), req.end());
        int next = (tx.ccount + 1) & 0xfff;
        Bytes info = {static_cast<uint8_t>(0x90 | (next >> 8)), static_cast<uint8_t>(next)};
        Bytes sealed = MppeKeys::rc4(tx.key_for(next), plain);
        info.insert(info.end(), sealed.begin(), sealed.end());
        l->send(encode_frame(0xfd, info, 0));
        std::vector<Frame> got;
        for (int i = 0; i < 50 && got.empty(); i++)
            for (const Frame &fr : l->frames(1, 200))
                if (fr.proto == 0xfd && fr.fcs_ok)
                    got.push_back(fr);
        l->rx.clear();
        ASSERT_FALSE(got.empty()) << "an encrypted reply";
        for (const Frame &fr : l->frames(1, 0))
            EXPECT_NE(fr.proto, 0x21) << "nothing in the clear";
        const Bytes &e = got[0].info;
        ASSERT_GE(e.size(), 2u + 2u + 28u);
        EXPECT_EQ(e[0] & 0x90, 0x90) << "flushed and encrypted";
        int count = ((e[0] & 0x0f) << 8) | e[1];
        Bytes reply = MppeKeys::rc4(rx.key_for(count), Bytes(e.begin() + 2, e.end()));
        ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{0x00, 0x21}));
        EXPECT_EQ(get_be16(reply.data() + 2, 2), reply.size() - 2) << "the IP packet whole";
        EXPECT_EQ(reply.size(), plain.size()) << "as long as the request";
        EXPECT_EQ(reply[2 + 20], 0) << "an echo reply";
        EXPECT_EQ(Bytes(reply.begin() + 2 + 28, reply.end()), Bytes(req.begin() + 28, req.end())) << "its data";
    }
}

// A unit marked for transfer is kept for its process across the close, with its settings;
// another process's open gets another unit.
TEST_F(PppLine, ATransferredUnitStaysWithItsProcess)
{
    int ctl = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
    ASSERT_GE(ctl, 0);
    int32_t unit = -1;
    ASSERT_EQ(get_int(ctl, kGetUnit, &unit), 0);
    ASSERT_EQ(set_int(ctl, kSetMru, 1234), 0);
    ASSERT_EQ(command(ctl, kXfer, nullptr, 0), 0);
    clib_close(ctl);
    // Another process: never this unit.
    pid_t pid = fork();
    if (pid == 0) {
        int c = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
        int32_t u = -1;
        if (c < 0 || get_int(c, kGetUnit, &u) != 0)
            _exit(250);
        _exit(u == unit ? 1 : 0);
    }
    int st = 0;
    ASSERT_TRUE(korvan_test::wait_bounded(pid, 30000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another process took the unit";
    ctl = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
    ASSERT_GE(ctl, 0);
    int32_t again = -1, mru = 0;
    ASSERT_EQ(get_int(ctl, kGetUnit, &again), 0);
    EXPECT_EQ(again, unit) << "the same process gets its unit back";
    ASSERT_EQ(get_int(ctl, kGetMru, &mru), 0);
    EXPECT_EQ(mru, 1234) << "with its settings";
    clib_close(ctl);
}

// The unit's commands: the ranges they take, the protocols they know.
TEST_F(PppLine, CommandRanges)
{
    auto l = line(false);
    struct row {
        const char *what;
        uint32_t set, get;
        int32_t value;
        int err;
        int32_t after;
    } rows[] = {
        {"MTU 63", kSetMtu, kGetMtu, 63, EINVAL, 1500},
        {"MTU 64", kSetMtu, kGetMtu, 64, 0, 64},
        {"MTU 65529", kSetMtu, kGetMtu, 65529, 0, 65529},
        {"MTU 65530", kSetMtu, kGetMtu, 65530, EINVAL, 65529},
        {"MRU 127 is ignored", kSetMru, kGetMru, 127, 0, 1500},
        {"MRU 128", kSetMru, kGetMru, 128, 0, 128},
        {"MRU 65000", kSetMru, kGetMru, 65000, 0, 65000},
        {"MRU 65001 is ignored", kSetMru, kGetMru, 65001, 0, 65000},
        {"sixteen VJ slots", kSetMaxCid, 0, 15, 0, 0},
        {"a seventeenth VJ slot", kSetMaxCid, 0, 16, EINVAL, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(set_int(l->ctl, r.set, r.value), r.err);
        if (r.get != 0) {
            int32_t v = -1;
            EXPECT_EQ(get_int(l->ctl, r.get, &v), 0);
            EXPECT_EQ(v, r.after);
        }
    }
    int32_t np[2] = {0x8021, 0};
    EXPECT_EQ(command(l->ctl, kGetNpMode, np, sizeof np), EINVAL) << "a protocol without a mode";
    EXPECT_EQ(set_compressor(l->ctl, true, {0x11, 0x03, 0x00}), EINVAL) << "no such compressor";
    EXPECT_EQ(set_compressor(l->ctl, true, {0x15, 0x01, 0x2c}), EINVAL) << "an option length below 2";
    EXPECT_EQ(set_compressor(l->ctl, true, {0x15, 0x03, 0x30}), ENOBUFS) << "BSD-Compress with 16 bits";
    EXPECT_EQ(set_compressor(l->ctl, true, {0x15, 0x03, 0x2c}), 0);
    int32_t v;
    EXPECT_EQ(get_int(l->ctl, 0x40047400u, &v), ENOTTY) << "an unknown command";
    int32_t flags = 0;
    ASSERT_EQ(set_int(l->ctl, kSetFlags, -1), 0);
    ASSERT_EQ(get_int(l->ctl, kGetFlags, &flags), 0);
    EXPECT_EQ(static_cast<uint32_t>(flags) & 0xf000ff00u, 0u) << "only the settable bits change";
    EXPECT_EQ(static_cast<uint32_t>(flags) & 0x0fff00ffu, 0x0fff00ffu);
}

// Garbage at full speed for a while: counted, the manager stays small, and the line still
// takes a good frame afterwards.
TEST_F(PppLine, AFloodOfGarbage)
{
    auto l = line();
    l->drain();
    auto rss = [] {
        FILE *f = std::fopen(("/proc/" + std::to_string(mgr->pid()) + "/status").c_str(), "r");
        long kb = 0;
        char line_buf[256];
        while (f != nullptr && std::fgets(line_buf, sizeof line_buf, f) != nullptr)
            if (std::sscanf(line_buf, "VmRSS: %ld", &kb) == 1)
                break;
        if (f != nullptr)
            std::fclose(f);
        return kb;
    };
    long before = rss();
    std::mt19937 rng(5);
    Bytes junk(1 << 16);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4)) {
        for (auto &c : junk)
            c = static_cast<uint8_t>(rng());
        l->send(junk);
        sent += junk.size();
    }
    l->send({0x7e, 0x7e});
    uint32_t st[14];
    ASSERT_TRUE(ppp_stats(l->ifname(), st));
    EXPECT_GT(st[2], 100u) << "errors counted";
    l->rx.clear();
    l->drain(500);
    l->send(encode_frame(0x21, echo_request(9), 0));
    EXPECT_EQ(ip_frames(l->frames(1)).size(), 1u) << "a good frame after " << sent << " bytes of garbage";
    long after = rss();
    EXPECT_LT(after - before, 64 * 1024) << "kB of memory more after the flood";
}

}  // namespace

// Capture devices through the client library against the manager as a process, its TAP
// interface in a network namespace of the test's own: the descriptor ioctls as a table before
// and after binding; filters refused; frames scapy sends captured byte for byte in the record
// layout; filters and snap lengths; the read time-out with and without data; non-blocking reads
// and poll; frames written through a descriptor reaching Linux, seen by a second descriptor only
// with see-sent; promiscuous mode; drops under a bounded flood into small buffers; net.bpf; and
// the capture tool writing a pcap file that tshark decodes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "capture_wait.h"
#include "child_run.h"
#include "ltap_wait.h"
#include "manager.h"
#include "plat/byteorder.h"
#include "plat/clib.h"
#include "sigio_wait.h"
#include "sys/netif/bpf_wire.h"
#include "sys/sysctl/sysctl.h"
#include "shell.h"

#define CTL_NET 4

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kPython = "/usr/bin/python3";
constexpr const char *kOurMac = "02:00:00:00:00:01";
constexpr unsigned long kFionread = 0x4004667fu;   // bytes readable

int result(long rc) { return rc < 0 ? errno : 0; }

using korvan_test::sh;
using korvan_test::out_of;

// One capture record of a read buffer.
struct record {
    struct bpf_hdr h;
    Bytes data;
    size_t offset;
};

// Parses a read buffer; a record that runs past the bytes read is a failure.
std::vector<record> records_of(const Bytes &buf, size_t n)
{
    std::vector<record> out;
    for (size_t off = 0; off + SIZEOF_BPF_HDR <= n;) {
        record r;
        std::memcpy(&r.h, buf.data() + off, sizeof r.h);
        r.offset = off;
        EXPECT_LE(off + r.h.bh_hdrlen + r.h.bh_caplen, n) << "record at " << off;
        if (off + r.h.bh_hdrlen + r.h.bh_caplen > n)
            break;
        r.data.assign(buf.begin() + static_cast<long>(off + r.h.bh_hdrlen),
                      buf.begin() + static_cast<long>(off + r.h.bh_hdrlen + r.h.bh_caplen));
        out.push_back(r);
        off += BPF_WORDALIGN(r.h.bh_hdrlen + r.h.bh_caplen);
    }
    return out;
}

class BpfDevice : public ::testing::Test {
protected:
    static init_test::root_dir *root;
    static init_test::manager *mgr;
    static std::string tap, ns;
    std::vector<int> fds;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        std::string base = "kb" + std::to_string(getpid() % 1000000);
        tap = base + "t";
        ns = base + "n";
        sh("ip netns del " + ns + " 2>/dev/null");
        sh("ip netns add " + ns);
        root = new init_test::root_dir;
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        mgr = new init_test::manager(*root, {"-d", korvan_test::build_path("modules/nmod-ltap.so"),
                                             "ifname=" + tap + ",mac=" + kOurMac + ",nooffload"});
        if (!mgr->wait_path("/dev/socket/1") || !ltap_wait::wait_for_interface("ltap0"))
            return;
        // The device moves into the namespace (the manager's descriptor stays attached); Linux
        // sends nothing of its own there (no IPv6), so what a test captures is what it sent.
        sh("ip link set " + tap + " netns " + ns);
        sh(in("sysctl -qw net.ipv6.conf." + tap + ".disable_ipv6=1"));
        sh("ip -n " + ns + " addr add 192.0.2.2/24 dev " + tap);
        sh("ip -n " + ns + " link set " + tap + " up");
        ifconfig({"ltap0", "up"});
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
        if (!ns.empty())
            sh("ip netns del " + ns + " 2>/dev/null");
    }
    static std::string in(const std::string &cmd) { return "ip netns exec " + ns + " " + cmd; }
    static korvan_test::ChildRun tool(const std::string &rel, const std::vector<std::string> &words, int ms = 20000)
    {
        std::vector<std::string> argv = {korvan_test::build_path(rel)};
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        opt.timeout_ms = ms;
        return korvan_test::run_child(argv, opt);
    }
    static korvan_test::ChildRun ifconfig(const std::vector<std::string> &words)
    {
        return tool("tools/ifconfig/ifconfig", words);
    }
    // scapy in the namespace: `frames` is a Python expression of a frame list.
    static void scapy_send(const std::string &frames)
    {
        std::string script = "from scapy.all import *\nsendp(" + frames + ", iface='" + tap + "', verbose=0)\n";
        std::string path = root->path() + "/send.py";
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(sh(in(std::string(kPython) + " " + path)), 0) << script;
    }
    static std::string udp_to_us(int dport, const std::string &payload, const std::string &dst = kOurMac)
    {
        return "Ether(dst='" + dst + "', src='02:00:00:00:00:02')/IP(src='192.0.2.2', dst='192.0.2.1')/UDP(sport=4000, dport=" +
               std::to_string(dport) + ")/Raw(b'" + payload + "')";
    }

    void SetUp() override
    {
        if (geteuid() != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "needs root: the test makes a namespace and a TAP device";
            GTEST_SKIP() << "needs root: the test makes a namespace and a TAP device";
        }
        if (access(kPython, X_OK) != 0 || sh(std::string(kPython) + " -c 'import scapy.all' 2>/dev/null") != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "python3-scapy is missing (scripts/setup installs it)";
            GTEST_SKIP() << "python3-scapy is missing (scripts/setup installs it)";
        }
        ASSERT_TRUE(mgr->wait_path("/dev/socket/1")) << mgr->log_text();
        ASSERT_TRUE(ltap_wait::wait_for_interface("ltap0", 0)) << "no ltap0\n" << mgr->log_text();
    }
    void TearDown() override
    {
        for (int fd : fds)
            clib_close(fd);
    }
    int open_bpf(int flags = PLAT_O_RDWR)
    {
        int fd = clib_open("/dev/bpf", flags);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    static int bind_to(int fd, const char *name, unsigned long cmd = BIOCSETIF)
    {
        uint8_t ifr[144] = {};
        std::strncpy(reinterpret_cast<char *>(ifr), name, 15);
        return result(clib_ioctl(fd, cmd, ifr));
    }
    static int set_filter(int fd, const std::vector<struct bpf_insn> &prog)
    {
        struct bpf_program p = {static_cast<uint32_t>(prog.size()), prog.empty() ? 0u : 1u};
        if (prog.empty())
            return result(clib_ioctl(fd, BIOCSETF, &p));
        struct clib_embed e = {offsetof(struct bpf_program, bf_insns), const_cast<struct bpf_insn *>(prog.data()),
                               prog.size() * sizeof prog[0]};
        return result(clib_ioctl_embedded(fd, BIOCSETF, &p, sizeof p, &e, 1));
    }
    static uint32_t get_u32(int fd, unsigned long cmd)
    {
        uint32_t v = 0xdeadbeef;
        EXPECT_EQ(result(clib_ioctl(fd, cmd, &v)), 0) << std::hex << cmd;
        return v;
    }
    static void set_u32(int fd, unsigned long cmd, uint32_t v) { ASSERT_EQ(result(clib_ioctl(fd, cmd, &v)), 0); }
    // A descriptor bound to ltap0, immediate, taking only UDP to `port` (tcpdump's compiler).
    int udp_capture(int port, uint32_t bufsize = 0)
    {
        int fd = open_bpf();
        if (bufsize != 0)
            set_u32(fd, BIOCSBLEN, bufsize);
        EXPECT_EQ(bind_to(fd, "ltap0"), 0);
        set_u32(fd, BIOCIMMEDIATE, 1);
        EXPECT_EQ(set_filter(fd, compiled("udp dst port " + std::to_string(port))), 0);
        return fd;
    }
    // The number of the child of `parent` so named, from a query of the tree; -1 when none.
    static int child_number(std::vector<int> parent, const char *child)
    {
        struct sysctlnode q = {};
        q.sysctl_flags = SYSCTL_VERSION;
        parent.push_back(CTL_QUERY);
        std::vector<struct sysctlnode> nodes(64);
        size_t len = nodes.size() * sizeof nodes[0];
        if (clib_sysctl(parent.data(), static_cast<unsigned>(parent.size()), nodes.data(), &len, &q, sizeof q) != 0)
            return -1;
        for (size_t i = 0; i < len / sizeof nodes[0]; i++)
            if (std::strcmp(nodes[i].sysctl_name, child) == 0)
                return nodes[i].sysctl_num;
        return -1;
    }
    static std::vector<struct bpf_insn> compiled(const std::string &expr)
    {
        std::string text = out_of("tcpdump -dd -y EN10MB '" + expr + "' 2>/dev/null");
        std::vector<struct bpf_insn> prog;
        for (char &c : text)
            if (c == '{' || c == '}' || c == ',')
                c = ' ';
        std::istringstream words(text);
        std::string a, b, c, d;
        while (words >> a >> b >> c >> d)
            prog.push_back({static_cast<uint16_t>(std::stoul(a, nullptr, 0)), static_cast<uint8_t>(std::stoul(b, nullptr, 0)),
                            static_cast<uint8_t>(std::stoul(c, nullptr, 0)), static_cast<uint32_t>(std::stoul(d, nullptr, 0))});
        EXPECT_FALSE(prog.empty()) << "tcpdump -dd " << expr;
        return prog;
    }
    // The descriptor's statistics once `capt` frames passed its filter (or after 20 s). Not a
    // count of what it received: the link also carries the IPv6 both sides send of their own.
    static struct bpf_stat_ext stats_after(int fd, uint64_t capt)
    {
        struct bpf_stat_ext st = {};
        for (int i = 0; i < 200; i++) {
            EXPECT_EQ(result(clib_ioctl(fd, BIOCGSTATS, &st)), 0);
            if (st.bs_capt >= capt)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return st;
    }
    // Reads one buffer (the descriptor's size) and parses it.
    static std::vector<record> read_records(int fd, int *err = nullptr)
    {
        uint32_t size = 0;
        clib_ioctl(fd, BIOCGBLEN, &size);
        Bytes buf(size);
        ssize_t n = clib_read(fd, buf.data(), buf.size());
        if (err != nullptr)
            *err = n < 0 ? errno : 0;
        if (n < 0)
            return {};
        return records_of(buf, static_cast<size_t>(n));
    }
};

init_test::root_dir *BpfDevice::root = nullptr;
init_test::manager *BpfDevice::mgr = nullptr;
std::string BpfDevice::tap, BpfDevice::ns;

TEST_F(BpfDevice, IoctlsBeforeAndAfterBinding)
{
    int fd = open_bpf();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(get_u32(fd, BIOCGBLEN), 32768u) << "default buffer size";
    struct {
        uint32_t ask, get;
    } sizes[] = {{16, 32}, {4u << 20, 1u << 20}, {4096, 4096}};
    for (auto s : sizes) {
        uint32_t v = s.ask;
        ASSERT_EQ(result(clib_ioctl(fd, BIOCSBLEN, &v)), 0);
        EXPECT_EQ(v, s.get) << s.ask << " is written back as used";
        EXPECT_EQ(get_u32(fd, BIOCGBLEN), s.get);
    }
    struct bpf_version ver = {};
    ASSERT_EQ(result(clib_ioctl(fd, BIOCVERSION, &ver)), 0);
    EXPECT_EQ(ver.bv_major, 1);
    EXPECT_EQ(ver.bv_minor, 1);
    uint32_t v = 0;
    struct row {
        const char *what;
        unsigned long cmd;
        int err;
    } unbound[] = {{"link type", BIOCGDLT, EINVAL}, {"promiscuous", BIOCPROMISC, EINVAL},
                   {"interface name", BIOCGETIF, EINVAL}, {"set link type", BIOCSDLT, EINVAL},
                   {"an unknown command", 0x4004427fu, EINVAL}};
    for (const row &r : unbound) {
        uint8_t arg[144] = {};
        EXPECT_EQ(result(clib_ioctl(fd, r.cmd, arg)), r.err) << r.what << " before binding";
    }
    EXPECT_EQ(bind_to(fd, "nosuch0"), ENXIO);
    EXPECT_EQ(bind_to(fd, "em"), ENXIO) << "\"em\" is looked for as em0000000000000";
    EXPECT_EQ(bind_to(fd, "ltap"), ENXIO) << "no digit: the rest of the name becomes '0's";
    EXPECT_EQ(bind_to(fd, "ltap0", BIOCSETIF_OLD), 0) << "the 32-byte request";
    EXPECT_EQ(bind_to(fd, "ltap0"), 0) << "again, the 144-byte request";
    v = 65536;
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSBLEN, &v)), EINVAL) << "buffer size after binding";
    EXPECT_EQ(get_u32(fd, BIOCGBLEN), 4096u);
    EXPECT_EQ(get_u32(fd, BIOCGDLT), static_cast<uint32_t>(DLT_EN10MB));
    uint8_t ifr[144];
    std::memset(ifr, 0xee, sizeof ifr);
    ASSERT_EQ(result(clib_ioctl(fd, BIOCGETIF, ifr)), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(ifr), "ltap0");
    uint32_t list[4] = {};
    struct bpf_dltlist dl = {4, 1};
    struct clib_embed e = {offsetof(struct bpf_dltlist, bfl_list), list, sizeof list};
    ASSERT_EQ(result(clib_ioctl_embedded(fd, BIOCGDLTLIST, &dl, sizeof dl, &e, 1)), 0);
    EXPECT_EQ(dl.bfl_len, 1u);
    EXPECT_EQ(list[0], static_cast<uint32_t>(DLT_EN10MB));
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSDLT, &(v = DLT_EN10MB))), 0) << "the same type";
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSDLT, &(v = 105))), EINVAL) << "a type the interface has no tap for";
    // Time-outs in ticks of 8403 µs: a request that rounds to 0 is one tick; the read-back is
    // what the ticks come to.
    struct {
        struct bpf_timeval set, get;
    } touts[] = {{{0, 0}, {0, 0}}, {{0, 1}, {0, 8403}}, {{1, 500000}, {1, 495777}}, {{2000000000, 0}, {18046081, 67224}}};
    for (auto t : touts) {
        struct bpf_timeval tv = t.set;
        ASSERT_EQ(result(clib_ioctl(fd, BIOCSRTIMEOUT, &tv)), 0);
        struct bpf_timeval back = {};
        ASSERT_EQ(result(clib_ioctl(fd, BIOCGRTIMEOUT, &back)), 0);
        EXPECT_EQ(back.tv_sec, t.get.tv_sec) << t.set.tv_sec << "." << t.set.tv_usec;
        EXPECT_EQ(back.tv_usec, t.get.tv_usec) << t.set.tv_sec << "." << t.set.tv_usec;
    }
    struct bpf_timeval neg = {-1, 0};
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSRTIMEOUT, &neg)), EINVAL);
    EXPECT_EQ(get_u32(fd, BIOCGSEESENT), 1u) << "see sent by default";
    set_u32(fd, BIOCSHDRCMPLT, 7);
    EXPECT_EQ(get_u32(fd, BIOCGHDRCMPLT), 1u) << "any nonzero value is 1";
    EXPECT_EQ(get_u32(fd, kFionread), 0u);
    // A read must ask for exactly the buffer size.
    Bytes buf(4096);
    EXPECT_EQ(result(clib_read(fd, buf.data(), 4095)), EINVAL);
    EXPECT_EQ(result(clib_read(fd, buf.data(), 8192)), EINVAL);
}

TEST_F(BpfDevice, FiltersTheValidatorRefuses)
{
    int fd = open_bpf();
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    std::vector<struct bpf_insn> long_prog(513, BPF_STMT(BPF_RET | BPF_K, 0));
    struct row {
        const char *what;
        std::vector<struct bpf_insn> prog;
        int err;
    } rows[] = {
        {"513 instructions", long_prog, EINVAL},
        {"512 instructions", std::vector<struct bpf_insn>(512, BPF_STMT(BPF_RET | BPF_K, 0)), 0},
        {"a jump out of range", {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0), BPF_STMT(BPF_RET | BPF_K, 0)}, EINVAL},
        {"div #0", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)}, EINVAL},
        {"scratch word 16", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, EINVAL},
        {"no return", {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0)}, EINVAL},
        {"a load past any packet (runs, rejects)", {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0xfffffff0u),
                                                    BPF_STMT(BPF_RET | BPF_A, 0)}, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(set_filter(fd, r.prog), r.err) << r.what;
    struct bpf_program none = {0, 0};
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSETF, &none)), 0) << "no program removes the filter";
    struct bpf_program bad = {3, 0};
    EXPECT_EQ(result(clib_ioctl(fd, BIOCSETF, &bad)), EINVAL) << "a count with no program";
}

TEST_F(BpfDevice, CapturesWhatLinuxSendsInTheRecordLayout)
{
    int fd = udp_capture(7001);
    ASSERT_GE(fd, 0);
    std::string frames = "[";
    for (int i = 0; i < 5; i++)
        frames += udp_to_us(7001, "frame number " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'x')) + ",";
    frames += udp_to_us(7002, "not this port") + "]";
    scapy_send(frames);
    std::vector<record> got;
    for (int tries = 0; tries < 20 && got.size() < 5; tries++) {
        std::vector<record> r = read_records(fd);
        got.insert(got.end(), r.begin(), r.end());
    }
    ASSERT_EQ(got.size(), 5u);
    uint64_t last = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const record &r = got[i];
        EXPECT_EQ(r.h.bh_hdrlen, 18u) << "Ethernet: the IPv4 header lands on a 4-byte boundary";
        EXPECT_EQ(r.offset % 4, 0u);
        EXPECT_EQ(r.h.bh_caplen, r.h.bh_datalen);
        ASSERT_GE(r.data.size(), 42u);
        EXPECT_EQ(std::memcmp(r.data.data(), "\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00", 14), 0);
        std::string text(r.data.begin() + 42, r.data.end());
        EXPECT_EQ(text.substr(0, 14), "frame number " + std::to_string(i)) << "in the order sent";
        EXPECT_EQ(get_be16(r.data.data(), 36), 7001);
        uint64_t t = uint64_t(r.h.bh_tstamp_sec) * 1000000 + r.h.bh_tstamp_usec;
        EXPECT_GE(t, last);
        last = t;
    }
    struct bpf_stat_ext st = {};
    ASSERT_EQ(result(clib_ioctl(fd, BIOCGSTATS, &st)), 0);
    // Every frame the tap saw: the six sent, and any IPv6 neighbour or listener messages
    // either side sent meanwhile (the interface's groups are reported again within 10 s of
    // its bring-up), which the filter leaves out.
    EXPECT_GE(st.bs_recv, 6u) << "every frame the tap saw";
    EXPECT_EQ(st.bs_capt, 5u) << "the filter's";
    EXPECT_EQ(st.bs_drop, 0u);
    struct bpf_stat old = {};
    ASSERT_EQ(result(clib_ioctl(fd, BIOCGSTATSOLD, &old)), 0);
    EXPECT_GE(old.bs_recv, st.bs_recv);
    EXPECT_EQ(old.bs_drop, 0u);
}

TEST_F(BpfDevice, SnapLengthAndLargeFrames)
{
    int fd = open_bpf();
    set_u32(fd, BIOCSBLEN, 1024);
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    set_u32(fd, BIOCIMMEDIATE, 1);
    // udp dst port 7003, keeping 50 bytes.
    std::vector<struct bpf_insn> prog = compiled("udp dst port 7003");
    for (struct bpf_insn &i : prog)
        if (i.code == (BPF_RET | BPF_K) && i.k != 0)
            i.k = 50;
    ASSERT_EQ(set_filter(fd, prog), 0);
    scapy_send("[" + udp_to_us(7003, std::string(300, 'y')) + "]");
    std::vector<record> r = read_records(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.bh_caplen, 50u);
    EXPECT_EQ(r[0].h.bh_datalen, 14u + 20 + 8 + 300);
    // No snap limit, but a frame larger than the buffer: cut to the buffer less the header.
    ASSERT_EQ(set_filter(fd, compiled("udp dst port 7003")), 0);
    scapy_send("[" + udp_to_us(7003, std::string(1400, 'z')) + "]");
    r = read_records(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.bh_caplen, 1024u - 18);
    EXPECT_EQ(r[0].h.bh_datalen, 14u + 20 + 8 + 1400);
}

TEST_F(BpfDevice, ReadTimeOutWithAndWithoutData)
{
    int fd = open_bpf();
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    ASSERT_EQ(set_filter(fd, compiled("udp dst port 7004")), 0);
    struct bpf_timeval tv = {0, 300000};
    ASSERT_EQ(result(clib_ioctl(fd, BIOCSRTIMEOUT, &tv)), 0);
    // Nothing comes: the read ends after the time-out with 0 bytes.
    uint32_t size = get_u32(fd, BIOCGBLEN);
    Bytes buf(size);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clib_read(fd, buf.data(), buf.size()), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // A frame arrives but fills nothing: with immediate off the reader wakes at the time-out,
    // with what is there.
    std::thread sender([] { scapy_send("[" + udp_to_us(7004, "late") + "]"); });
    ssize_t n = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (n <= 0 && std::chrono::steady_clock::now() < until)
        n = clib_read(fd, buf.data(), buf.size());
    sender.join();
    ASSERT_GT(n, 0);
    std::vector<record> r = records_of(buf, static_cast<size_t>(n));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].data.end() - 4, r[0].data.end()), "late");
}

TEST_F(BpfDevice, NonBlockingReadsAndPoll)
{
    int fd = udp_capture(7005);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(result(clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK)), 0);
    int err = 0;
    read_records(fd, &err);
    EXPECT_EQ(err, EWOULDBLOCK) << "an empty store buffer";
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(clib_poll(&p, 1, 0), 0) << "nothing to read";
    std::thread sender([] { scapy_send("[" + udp_to_us(7005, "wake the poller") + "]"); });
    p.revents = 0;
    int ready = clib_poll(&p, 1, 10000);
    sender.join();
    ASSERT_EQ(ready, 1);
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_GT(get_u32(fd, kFionread), 0u);
    std::vector<record> r = read_records(fd, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(r.size(), 1u);
    read_records(fd, &err);
    EXPECT_EQ(err, EWOULDBLOCK);
}

// In asynchronous mode the owner of an immediate descriptor gets SIGIO for a capture: here of
// a frame another descriptor sends (see-sent is on by default).
TEST_F(BpfDevice, TheOwnerIsSignalledInAsynchronousMode)
{
    int fd = open_bpf();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    set_u32(fd, BIOCIMMEDIATE, 1);
    int32_t other = getpid() + 1000000, me = getpid(), got = 0;
    EXPECT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &other)), EOPNOTSUPP) << "another process";
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &me)), 0);
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOGETOWN, &got)), 0);
    EXPECT_EQ(got, me);
    sigio_wait::Counter sigio;
    set_u32(fd, PLAT_FIOASYNC, 1);
    int writer = open_bpf();
    ASSERT_EQ(bind_to(writer, "ltap0"), 0);
    Bytes f = {0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0xb5};
    f.resize(60, 0x5a);
    ASSERT_EQ(clib_write(writer, f.data(), f.size()), 60) << std::strerror(errno);
    EXPECT_TRUE(sigio.wait_for(1)) << "the frame was captured";
    int err = 0;
    std::vector<record> r = read_records(fd, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(r.size(), 1u);
    set_u32(fd, PLAT_FIOASYNC, 0);
}

TEST_F(BpfDevice, WrittenFramesReachLinuxAndSeeSentDecides)
{
    int watcher = open_bpf();
    ASSERT_EQ(bind_to(watcher, "ltap0"), 0);
    set_u32(watcher, BIOCIMMEDIATE, 1);
    ASSERT_EQ(set_filter(watcher, compiled("ether proto 0x88b5")), 0);
    int quiet = open_bpf();
    ASSERT_EQ(bind_to(quiet, "ltap0"), 0);
    set_u32(quiet, BIOCIMMEDIATE, 1);
    set_u32(quiet, BIOCSSEESENT, 0);
    ASSERT_EQ(set_filter(quiet, compiled("ether proto 0x88b5")), 0);
    ASSERT_EQ(result(clib_fcntl(quiet, F_SETFL, PLAT_O_NONBLOCK)), 0);
    int writer = open_bpf();
    Bytes frame = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0x55, 0x55, 0x55, 0x55, 0x55, 0x88, 0xb5};
    frame.resize(60, 0xab);
    EXPECT_EQ(result(clib_write(writer, frame.data(), frame.size())), ENXIO) << "not bound";
    ASSERT_EQ(bind_to(writer, "ltap0"), 0);
    EXPECT_EQ(result(clib_write(writer, frame.data(), 13)), EMSGSIZE) << "shorter than a header";
    Bytes big(14 + 1501, 0);
    EXPECT_EQ(result(clib_write(writer, big.data(), big.size())), EMSGSIZE) << "more than the MTU";
    std::string pcap = root->path() + "/written.pcap";
    // tcpdump in the namespace sees what the manager sends; it runs until a bound.
    std::string log = root->path() + "/written.log";
    std::string cmd = in("timeout 30 tcpdump -i " + tap + " -U -c 2 -w " + pcap + " ether proto 0x88b5 2>" + log);
    std::thread dump([&] { sh(cmd); });
    EXPECT_TRUE(capture_wait::wait_for_text(log, "listening on")) << "tcpdump did not start";
    EXPECT_EQ(clib_write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    // With header complete, the source address is the frame's own.
    set_u32(writer, BIOCSHDRCMPLT, 1);
    EXPECT_EQ(clib_write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    dump.join();
    std::string seen = out_of("tshark -r " + pcap + " -T fields -e eth.src -e eth.dst -e eth.type 2>/dev/null");
    EXPECT_EQ(seen, "02:00:00:00:00:01\t02:00:00:00:00:02\t0x88b5\n02:55:55:55:55:55\t02:00:00:00:00:02\t0x88b5\n");
    std::vector<record> r;
    for (int tries = 0; tries < 10 && r.size() < 2; tries++) {
        std::vector<record> more = read_records(watcher);
        r.insert(r.end(), more.begin(), more.end());
    }
    ASSERT_EQ(r.size(), 2u) << "see sent: the host's own frames";
    EXPECT_EQ(std::memcmp(r[0].data.data() + 6, "\x02\x00\x00\x00\x00\x01", 6), 0);
    EXPECT_EQ(std::memcmp(r[1].data.data() + 6, "\x02\x55\x55\x55\x55\x55", 6), 0);
    int err = 0;
    EXPECT_TRUE(read_records(quiet, &err).empty());
    EXPECT_EQ(err, EWOULDBLOCK) << "see sent off: nothing";
}

TEST_F(BpfDevice, PromiscuousModeTakesFramesForOthers)
{
    int fd = udp_capture(7006);
    ASSERT_GE(fd, 0);
    const std::string other = "02:00:00:00:00:77";
    // A frame for us behind the one for another host: once it is here, the other was seen.
    scapy_send("[" + udp_to_us(7006, "for another host", other) + ", " + udp_to_us(7006, "for us") + "]");
    std::vector<record> first = read_records(fd);
    ASSERT_EQ(first.size(), 1u) << "the interface's filter takes only its own frames";
    EXPECT_EQ(std::memcmp(first[0].data.data(), "\x02\x00\x00\x00\x00\x01", 6), 0);
    ASSERT_EQ(result(clib_ioctl(fd, BIOCPROMISC, nullptr)), 0);
    ASSERT_EQ(result(clib_ioctl(fd, BIOCPROMISC, nullptr)), 0) << "a second time changes nothing";
    korvan_test::ChildRun r = ifconfig({"ltap0"});
    EXPECT_NE(r.out.find("PROMISC"), std::string::npos) << r.out;
    scapy_send("[" + udp_to_us(7006, "for another host", other) + "]");
    std::vector<record> got = read_records(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::memcmp(got[0].data.data(), "\x02\x00\x00\x00\x00\x77", 6), 0);
    clib_close(fd);
    fds.erase(std::find(fds.begin(), fds.end(), fd));
    r = ifconfig({"ltap0"});
    EXPECT_EQ(r.out.find("PROMISC"), std::string::npos) << "the close left promiscuous mode\n" << r.out;
}

TEST_F(BpfDevice, DropsUnderAFloodIntoSmallBuffers)
{
    // 256-byte buffers take two 100-byte records each; nobody reads while 200 frames arrive.
    int fd = udp_capture(7007, 256);
    ASSERT_GE(fd, 0);
    set_u32(fd, BIOCIMMEDIATE, 0);
    scapy_send("[" + udp_to_us(7007, std::string(40, 'f')) + "] * 200");
    struct bpf_stat_ext st = stats_after(fd, 200);
    EXPECT_GE(st.bs_recv, 200u) << "the flood and whatever IPv6 either side sent meanwhile";
    EXPECT_EQ(st.bs_capt, 200u) << "every frame of the flood passed the filter";
    EXPECT_EQ(st.bs_drop, 200u - 4) << "two buffers of two records were kept";
    ASSERT_EQ(result(clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK)), 0);
    size_t kept = 0;
    for (int i = 0; i < 3; i++)
        kept += read_records(fd).size();
    EXPECT_EQ(kept, 4u);
    // The manager's own statistics saw them too.
    korvan_test::ChildRun s = tool("tools/sysctl/sysctl", {"net.bpf.stats"});
    EXPECT_EQ(s.exit_code(), 0) << s.describe();
}

TEST_F(BpfDevice, SysctlNodes)
{
    korvan_test::ChildRun r = tool("tools/sysctl/sysctl", {"net.bpf.maxbufsize"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("1048576"), std::string::npos) << r.out;
    for (const char *bad : {"net.bpf.maxbufsize=16", "net.bpf.maxbufsize=16777217"}) {
        r = tool("tools/sysctl/sysctl", {bad});
        EXPECT_NE(r.exit_code(), 0) << bad << ": " << r.out;
    }
    r = tool("tools/sysctl/sysctl", {"net.bpf.maxbufsize=65536"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    int fd = open_bpf();
    uint32_t v = 4u << 20;
    ASSERT_EQ(result(clib_ioctl(fd, BIOCSBLEN, &v)), 0);
    EXPECT_EQ(v, 65536u);
    ASSERT_EQ(tool("tools/sysctl/sysctl", {"net.bpf.maxbufsize=1048576"}).exit_code(), 0);
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    set_u32(fd, BIOCIMMEDIATE, 1);
    // The peer records: one per descriptor, this one bound to ltap0 by this process.
    int bpf = child_number({CTL_NET}, "bpf");
    ASSERT_GT(bpf, 0);
    int peers = child_number({CTL_NET, bpf}, "peers");
    ASSERT_GT(peers, 0);
    std::vector<uint8_t> recs(BPF_PEER_LEN * 16);
    size_t len = recs.size();
    int name[] = {CTL_NET, bpf, peers, BPF_PEER_LEN, 16};
    ASSERT_EQ(result(clib_sysctl(name, 5, recs.data(), &len, nullptr, 0)), 0);
    ASSERT_EQ(len % BPF_PEER_LEN, 0u);
    bool found = false;
    for (size_t off = 0; off < len; off += BPF_PEER_LEN) {
        struct bpf_d_ext e;
        std::memcpy(&e, recs.data() + off, sizeof e);
        if (std::string(e.bde_ifname) == "ltap0" && e.bde_pid == getpid() && e.bde_immediate == 1) {
            found = true;
            EXPECT_EQ(e.bde_bufsize, 65536);
            EXPECT_EQ(e.bde_seesent, 1);
        }
    }
    EXPECT_TRUE(found) << len / BPF_PEER_LEN << " records";
    // The length alone; and one component too few.
    len = 0;
    ASSERT_EQ(result(clib_sysctl(name, 5, nullptr, &len, nullptr, 0)), 0);
    EXPECT_GE(len, size_t(BPF_PEER_LEN));
    len = recs.size();
    EXPECT_EQ(result(clib_sysctl(name, 4, recs.data(), &len, nullptr, 0)), EINVAL);
    name[3] = 0;
    EXPECT_EQ(result(clib_sysctl(name, 5, recs.data(), &len, nullptr, 0)), EINVAL) << "element size 0";
}

TEST_F(BpfDevice, CaptureToolWritesAPcapFileThatTsharkReads)
{
    std::string not_ip6 = root->path() + "/not-ip6.dd";
    ASSERT_EQ(sh("tcpdump -dd -y EN10MB not ip6 > " + not_ip6 + " 2>/dev/null"), 0);
    std::string pcap = root->path() + "/tool.pcap";
    std::thread sender([] {
        capture_wait::wait_for_listener("ltap0");
        scapy_send("[" + udp_to_us(7008, "to the tool") + ", Ether(dst='ff:ff:ff:ff:ff:ff', src='02:00:00:00:00:02')/"
                   "ARP(psrc='192.0.2.2', pdst='192.0.2.1')]");
    });
    // Without IPv6 (both sides of the link send theirs at random moments after they come up).
    korvan_test::ChildRun r = tool("tools/capture/capture", {"-i", "ltap0", "-w", pcap, "-c", "2", "-F", not_ip6});
    sender.join();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("2 packets captured"), std::string::npos) << r.out;
    std::string seen = out_of("tshark -r " + pcap + " -T fields -e frame.len -e eth.type -e udp.dstport -e arp.dst.proto_ipv4 "
                              "-Y '!_ws.malformed' 2>/dev/null");
    EXPECT_EQ(seen, "53\t0x0800\t7008\t\n42\t0x0806\t\t192.0.2.1\n") << seen;
}

// Linux pings the manager across the TAP: the capture tool, filtering ICMP with a program
// tcpdump compiled, writes both directions, which tshark decodes with their checksums right.
TEST_F(BpfDevice, APingAcrossTheInterfaceShowsBothDirections)
{
    // The address goes through an IPv4 socket's ioctl (the interface layer hands it to the
    // socket's family).
    int inet = -1;
    for (int type : {PLAT_SOCK_DGRAM, PLAT_SOCK_RAW})
        if (inet < 0)
            inet = clib_socket(PLAT_AF_INET, type, type == PLAT_SOCK_RAW ? 1 : 0);
    if (inet < 0)
        GTEST_SKIP() << "no IPv4 socket can be made yet to give ltap0 an address: " << std::strerror(errno);
    fds.push_back(inet);
    uint8_t ra[64] = {};
    std::memcpy(ra, "ltap0", 5);
    const uint8_t addr[] = {16, PLAT_AF_INET, 0, 0, 192, 0, 2, 1}, mask[] = {16, PLAT_AF_INET, 0, 0, 255, 255, 255, 0};
    std::memcpy(ra + 16, addr, sizeof addr);
    std::memcpy(ra + 48, mask, sizeof mask);
    ASSERT_EQ(result(clib_ioctl(inet, 0x8040691au, ra)), 0) << "SIOCAIFADDR";
    korvan_test::ChildRun r;
    std::string prog = root->path() + "/icmp.dd";
    ASSERT_EQ(sh("tcpdump -dd -y EN10MB icmp > " + prog + " 2>/dev/null"), 0);
    std::string pcap = root->path() + "/ping.pcap";
    std::thread pinger([] {
        capture_wait::wait_for_listener("ltap0");
        sh(in("ping -c 3 -i 0.2 -W 5 192.0.2.1 >/dev/null 2>&1"));
    });
    r = tool("tools/capture/capture", {"-i", "ltap0", "-w", pcap, "-c", "6", "-F", prog}, 60000);
    pinger.join();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    // (tshark checks ICMP checksums by itself: status 1 is good.)
    std::string seen = out_of("tshark -r " + pcap + " -o ip.check_checksum:TRUE -T fields -e ip.src -e icmp.type "
                              "-e icmp.seq -e icmp.checksum.status -Y '!_ws.malformed && !(_ws.expert.severity >= warning)' "
                              "2>/dev/null");
    EXPECT_EQ(seen, "192.0.2.2\t8\t1\t1\n192.0.2.1\t0\t1\t1\n192.0.2.2\t8\t2\t1\n192.0.2.1\t0\t2\t1\n"
                    "192.0.2.2\t8\t3\t1\n192.0.2.1\t0\t3\t1\n")
        << seen;
}

// A descriptor whose interface went may take a new buffer size; the buffers of its first
// binding go, and the next binding makes them in the new size (more than the old one holds is
// captured into them).
TEST_F(BpfDevice, ANewBufferSizeAfterTheInterfaceWent)
{
    int tapfd = clib_open("/dev/tap", PLAT_O_RDWR);
    ASSERT_GE(tapfd, 0) << std::strerror(errno);
    int fd = open_bpf();
    ASSERT_EQ(bind_to(fd, "tap0"), 0);
    EXPECT_EQ(get_u32(fd, BIOCGBLEN), 32768u);
    clib_close(tapfd);   // the unit goes, and the descriptor's tap with it
    uint8_t ifr[144] = {};
    EXPECT_EQ(result(clib_ioctl(fd, BIOCGETIF, ifr)), EINVAL) << "no longer bound";
    uint32_t size = 131072;
    ASSERT_EQ(result(clib_ioctl(fd, BIOCSBLEN, &size)), 0);
    EXPECT_EQ(size, 131072u);
    ASSERT_EQ(bind_to(fd, "ltap0"), 0);
    ASSERT_EQ(set_filter(fd, compiled("udp dst port 7009")), 0);
    scapy_send("[" + udp_to_us(7009, std::string(1400, 'b')) + "] * 60");
    struct bpf_stat_ext st = stats_after(fd, 60);
    EXPECT_EQ(st.bs_capt, 60u);
    EXPECT_EQ(st.bs_drop, 0u) << "60 records of 1460 bytes fit in 131072";
    ASSERT_EQ(result(clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK)), 0);
    size_t got = 0;
    for (int i = 0; i < 3; i++)
        got += read_records(fd).size();
    EXPECT_EQ(got, 60u);
}

// The capture tool refuses what it cannot take with a clear message before it opens anything:
// numeric options that are not wholly numbers of their range, and filter programs whose words
// are not instructions (a word too big for its field, one that is no number, an instruction
// cut short). It needs no manager for that.
TEST(CaptureTool, RefusesBadArgumentsAndPrograms)
{
    std::string dir = "/tmp/kcap" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    auto file = [&](const char *name, const char *text) {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        return path;
    };
    const std::string good = file("good.dd", "{ 0x6, 0, 0, 0x00040000 },\n");
    struct row {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } rows[] = {
        {{"-i", "ltap0", "-c", "abc"}, 2, "-c: not a number"},
        {{"-i", "ltap0", "-c", "-1"}, 2, "-c: not a number"},
        {{"-i", "ltap0", "-s", "0"}, 2, "-s: not a number from 1"},
        {{"-i", "ltap0", "-s", "65535x"}, 2, "-s: not a number"},
        {{"-i", "ltap0", "-B", "4294967296"}, 2, "-B: not a number"},
        {{"-i", "ltap0", "-t", "99999999999"}, 2, "-t: not a number"},
        {{"-i", "ltap0", "-Q", "out"}, 2, "usage: capture -i NAME"},
        {{"-c", "3"}, 2, "usage: capture -i NAME"},
        {{"-i", "ltap0", "-F", file("word.dd", "{ 0x28, 0, 0, zz },\n")}, 1, "instruction 0 is not four numbers"},
        {{"-i", "ltap0", "-F", file("wide.dd", "{ 0x28, 0, 0, 12 },\n{ 0x10006, 0, 0, 0 },\n")}, 1,
         "instruction 1 is not four numbers"},
        {{"-i", "ltap0", "-F", file("jump.dd", "{ 0x15, 256, 0, 12 },\n")}, 1, "instruction 0 is not four numbers"},
        {{"-i", "ltap0", "-F", file("cut.dd", "{ 0x28, 0, 0, 12 },\n{ 0x6, 0 }\n")}, 1, "cut short"},
        {{"-i", "ltap0", "-F", file("empty.dd", "")}, 1, "no instructions"},
        {{"-i", "ltap0", "-F", dir + "/nosuch.dd"}, 1, "No such file or directory"},
        // Good arguments get as far as the device, which this root has not.
        {{"-i", "ltap0", "-c", "0x10", "-s", "96", "-B", "1024", "-t", "0", "-d", "5", "-F", good, "-P", dir}, 1,
         "capture: " + dir + "/dev/bpf: No such file or directory"},
    };
    for (const row &r : rows) {
        std::vector<std::string> argv = {korvan_test::build_path("tools/capture/capture")};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        korvan_test::ChildOptions opt;
        opt.merge_stderr = true;
        opt.env = {"KORVAN_ROOT=" + dir};
        korvan_test::ChildRun run = korvan_test::run_child(argv, opt);
        EXPECT_EQ(run.exit_code(), r.exit) << r.args.back() << "\n" << run.describe();
        EXPECT_NE(run.out.find(r.says), std::string::npos) << r.args.back() << "\n" << run.out;
    }
    sh("rm -rf " + dir);
}

}  // namespace

// Every open of a capture, tun or tap device checks the caller's rights, the open that asks
// for neither reading nor writing too (it still gets a file whose controls act on the device:
// before, it passed, and another user could attach a capture and make the interface
// promiscuous). The host nodes are opened to everyone here, so that only the manager's own
// check stands in the way.
TEST_F(BpfDevice, EveryOpenChecksTheCallersRights)
{
    const char *const paths[] = {"/dev/bpf0", "/dev/bpf", "/dev/tun0", "/dev/tap"};
    for (const char *p : paths)
        ASSERT_EQ(chmod((root->path() + p).c_str(), 0666), 0) << p << ": " << std::strerror(errno);
    chmod(root->path().c_str(), 0755);
    struct Row {
        const char *path;
        int flags;
    };
    std::vector<Row> rows;
    for (const char *p : paths)
        for (int flags : {PLAT_O_RDONLY, PLAT_O_WRONLY, PLAT_O_RDWR, PLAT_O_ACCMODE})
            rows.push_back({p, flags});
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " flags " + std::to_string(r.flags));
        // As nobody, in a child: the open's error, and what its controls did when it opened.
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            int fd = clib_open(r.path, r.flags);
            std::string out = "open " + std::to_string(fd < 0 ? errno : 0);
            if (fd >= 0 && std::strncmp(r.path, "/dev/bpf", 8) == 0) {
                out += " setif " + std::to_string(bind_to(fd, "ltap0"));
                out += " promisc " + std::to_string(result(clib_ioctl(fd, BIOCPROMISC, nullptr)));
            }
            (void)!write(pipefd[1], out.data(), out.size());
            _exit(0);
        }
        close(pipefd[1]);
        int st = -1;
        EXPECT_TRUE(korvan_test::wait_bounded(pid, 30000, &st)) << "the child hung";
        char buf[128] = {};
        (void)!read(pipefd[0], buf, sizeof buf - 1);
        close(pipefd[0]);
        EXPECT_EQ(std::string(buf), "open " + std::to_string(EACCES)) << korvan_test::status_text(st);
        // Root may open it the same way.
        int fd = clib_open(r.path, r.flags);
        EXPECT_TRUE(fd >= 0 || errno != EACCES) << std::strerror(errno);
        if (fd >= 0)
            clib_close(fd);
    }
    korvan_test::ChildRun ifc = ifconfig({"ltap0"});
    EXPECT_EQ(ifc.out.find("PROMISC"), std::string::npos) << ifc.out;
    for (const char *p : paths)
        chmod((root->path() + p).c_str(), 0600);
}

// The TAP driver in a running stack against the Linux kernel's own stack: the test makes a
// network namespace and a TAP device, the manager (loaded with -d) attaches the device, which
// then moves into the namespace. Frames a raw socket there sends reach the driver's receive
// work (or its filter drops them); frames the driver writes reach the raw socket and the
// Linux stack, which answers an echo request. Bad options are clear errors; detach lets the
// device go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core_env.h"
#include "log_capture.h"
#include "mod_env.h"
#include "stack_child.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/module/module_load.h"
#include "sys/kern/proc.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"
#include "build_dir.h"
#include "ltap_stack.h"
#include "shell.h"

using stack_test::eventually;
using stack_test::in_stack;

namespace {

using frame = std::vector<uint8_t>;

constexpr const char *kDriver = "nmod-ltap.so";
constexpr uint16_t kTestType = 0x88b5;     // the local experimental Ethertype
const frame kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

std::string driver_path() { return korvan_test::build_path("modules/") + kDriver; }

// Runs a shell command line; its exit status.
using korvan_test::sh;

// A namespace and a TAP device of the test's own, named after the parent test process and
// passed to the child in the environment; removed by the parent.
struct netns {
    std::string ns, dev;
    bool owner = false;
    explicit netns(const char *tag)
    {
        std::string var = std::string("KORVAN_LTAP_") + tag;
        if (const char *v = std::getenv(var.c_str())) {
            ns = dev = v;
            return;
        }
        ns = dev = std::string("kv") + tag + std::to_string(getpid() % 1000000);
        setenv(var.c_str(), ns.c_str(), 1);
        owner = true;
        sh("ip netns del " + ns + " 2>/dev/null; ip link del " + dev + " 2>/dev/null");
    }
    ~netns()
    {
        if (!owner)
            return;
        sh("ip -n " + ns + " link del " + dev + " 2>/dev/null; ip link del " + dev + " 2>/dev/null; ip netns del " + ns +
           " 2>/dev/null");
    }
    std::string in(const std::string &cmd) const { return "ip netns exec " + ns + " " + cmd; }
};

void run(const std::vector<std::string> &args, const std::function<void()> &scenario)
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack(args, scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// What reaches the interface's input hooks (ether_input, after the driver's filter).
struct capture {
    // Frames of one Ethertype so far.
    std::vector<frame> of_type(uint16_t type)
    {
        std::vector<frame> out;
        for (const frame &f : ltap_stack::captured())
            if (f.size() >= 14 && (f[12] << 8 | f[13]) == type)
                out.push_back(f);
        return out;
    }
    int not_on_receive_threads() { return ltap_stack::captured_off_receive_threads(); }
};

// A raw packet socket on the device inside the namespace (made by a thread that enters it).
struct raw_socket {
    int fd = -1;
    int ifindex = 0;
    frame mac;
    explicit raw_socket(const netns &n)
    {
        std::thread t([&] {
            int nsfd = open(("/run/netns/" + n.ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
                return;
            close(nsfd);
            ifindex = static_cast<int>(if_nametoindex(n.dev.c_str()));
            fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            struct sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ALL);
            sll.sll_ifindex = ifindex;
            if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) != 0) {
                close(fd);
                fd = -1;
            }
            struct ifreq ifr{};
            std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", n.dev.c_str());
            if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
                mac.assign(ifr.ifr_hwaddr.sa_data, ifr.ifr_hwaddr.sa_data + 6);
        });
        t.join();
    }
    ~raw_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send(const frame &f) { return ::send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()); }
    // The next frame that came in (not one this socket sent) with the Ethertype, within 30 s.
    bool next_in(uint16_t type, frame &out)
    {
        for (int i = 0; i < 300; i++) {
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            frame buf(65536);
            struct sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n < 14 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            buf.resize(static_cast<size_t>(n));
            if ((buf[12] << 8 | buf[13]) == type) {
                out = buf;
                return true;
            }
        }
        return false;
    }
};

frame eth(const frame &dst, const frame &src, uint16_t type, const std::string &payload)
{
    frame f(dst);
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(f.size() < 60 ? 60 : f.size(), 0);
    return f;
}

uint16_t csum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An ICMP echo request from 192.0.2.2 to 192.0.2.1.
frame echo_request(const frame &dst, uint16_t id, uint16_t seq)
{
    uint8_t ip[20] = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 1, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1};
    const char data[] = "korvan echo";
    uint8_t icmp[8 + sizeof data] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                                     static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    std::memcpy(icmp + 8, data, sizeof data);
    uint16_t c = csum(icmp, sizeof icmp);
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c);
    uint16_t total = sizeof ip + sizeof icmp;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    c = csum(ip, sizeof ip);
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c);
    frame f(dst);
    f.insert(f.end(), kOurMac.begin(), kOurMac.end());
    f.push_back(0x08);
    f.push_back(0x00);
    f.insert(f.end(), ip, ip + sizeof ip);
    f.insert(f.end(), icmp, icmp + sizeof icmp);
    return f;
}

uint64_t counter(const char *group, const char *name)
{
    uint64_t v = ~0ull;
    in_stack([&] {
        for (struct evcnt *ev = allevents.first; ev != nullptr; ev = ev->ev_next)
            if (std::strcmp(ev->ev_group, group) == 0 && std::strcmp(ev->ev_name, name) == 0)
                v = __atomic_load_n(&ev->ev_count, __ATOMIC_RELAXED);
    });
    return v;
}

bool has_frame(capture &cap, uint16_t type, const frame &want)
{
    for (const frame &f : cap.of_type(type))
        if (f == want)
            return true;
    return false;
}

} // namespace

// Frames both ways between the driver and Linux in a namespace, with the driver's options
// `extra` (the namespace and device named after `tag`).
void frames_both_ways(const char *tag, const std::string &extra)
{
    ASSERT_EQ(geteuid(), 0u) << "the test makes a namespace and a TAP device";
    netns n(tag);
    if (n.owner) {
        ASSERT_EQ(sh("ip netns add " + n.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + n.dev + " mode tap"), 0) << "a TAP device made ahead";
    }
    run({"-d", driver_path(), "ifname=" + n.dev + ",mac=02:00:00:00:00:01" + extra}, [&n] {
        in_stack([] { ASSERT_NE(device_find_by_xname("ltap0"), nullptr) << "attached at start by -d"; });
        // The manager holds the device open; it moves into the namespace and comes up there.
        ASSERT_EQ(sh("ip link set " + n.dev + " netns " + n.ns), 0);
        ASSERT_EQ(sh(n.in("sysctl -qw net.ipv6.conf." + n.dev + ".disable_ipv6=1")), 0);
        ASSERT_EQ(sh("ip -n " + n.ns + " addr add 192.0.2.1/24 dev " + n.dev), 0);
        ASSERT_EQ(sh("ip -n " + n.ns + " link set " + n.dev + " up"), 0);
        ASSERT_EQ(sh("ip -n " + n.ns + " neigh add 192.0.2.2 lladdr 02:00:00:00:00:01 dev " + n.dev), 0);

        // Up (through the interface ioctl, as a client would), and every frame that passes the
        // filter taken at the interface's input hooks.
        static capture cap;
        int err = -1;
        in_stack([&] { err = ltap_stack::up_and_capture("ltap0"); });
        ASSERT_EQ(err, 0);
        auto send = [](const char *name, const frame &f) { return ltap_stack::send(name, f); };

        raw_socket raw(n);
        ASSERT_GE(raw.fd, 0);
        ASSERT_EQ(raw.mac.size(), 6u);

        // Linux to the driver: for us and broadcast arrive byte for byte; another station's
        // frame is dropped by the filter.
        frame to_us = eth(kOurMac, raw.mac, kTestType, "korvan ltap to us");
        frame bcast = eth({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, raw.mac, kTestType, "korvan ltap broadcast");
        frame other = eth({0x02, 0, 0, 0, 0, 0x99}, raw.mac, kTestType, "korvan ltap other");
        uint64_t filtered = counter("ltap0", "rx filtered");
        ASSERT_TRUE(raw.send(other));
        ASSERT_TRUE(raw.send(to_us));
        ASSERT_TRUE(raw.send(bcast));
        ASSERT_TRUE(eventually([&] { return has_frame(cap, kTestType, to_us) && has_frame(cap, kTestType, bcast); }))
            << cap.of_type(kTestType).size() << " test frames arrived";
        EXPECT_TRUE(eventually([&] { return counter("ltap0", "rx filtered") > filtered; }));
        for (const frame &f : cap.of_type(kTestType))
            EXPECT_NE(f, other) << "another station's frame passed the filter";
        EXPECT_EQ(cap.not_on_receive_threads(), 0) << "the receive work runs as an interrupt entry";

        // The driver to Linux: a frame arrives on the raw socket as written.
        frame out = eth(raw.mac, kOurMac, kTestType, "korvan ltap from the driver");
        in_stack([&] { err = send("ltap0", out); });
        ASSERT_EQ(err, 0);
        frame got;
        ASSERT_TRUE(raw.next_in(kTestType, got));
        EXPECT_EQ(got, out);

        // The Linux stack answers an echo request the driver sent; the reply comes back in.
        frame req = echo_request(raw.mac, 0x4b56, 7);
        in_stack([&] { err = send("ltap0", req); });
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(eventually([&] {
            for (const frame &f : cap.of_type(0x0800))
                if (f.size() >= 42 && f[23] == 1 && f[34] == 0 && f[38] == 0x4b && f[39] == 0x56 && f[41] == 7)
                    return true;
            return false;
        })) << "no echo reply from the Linux stack";
        // A frame counts once its write returned, which may come after Linux's answer to it.
        EXPECT_TRUE(eventually([] { return counter("ltap0", "tx frames") >= 2; }));
        EXPECT_GE(counter("ltap0", "rx frames"), 3u);
        EXPECT_EQ(counter("ltap0", "tx errors"), 0u);
        // The interface counted what went both ways.
        EXPECT_TRUE(eventually([&] {
            ltap_stack::counts c{};
            in_stack([&] { c = ltap_stack::counters("ltap0"); });
            return c.opackets >= 2 && c.ipackets >= 3;
        }));
        in_stack([&] {
            ltap_stack::counts c = ltap_stack::counters("ltap0");
            EXPECT_EQ(c.oerrors, 0u);
            EXPECT_EQ(send("ltap9", out), ENXIO);
        });

        // Detached: the descriptor is closed (the device made ahead stays in the namespace) and
        // the module goes; frames sent afterwards go nowhere.
        in_stack([&] { err = dev_detach_name("ltap0", 0); });
        ASSERT_EQ(err, 0);
        mod_test::flush_callbacks();
        EXPECT_FALSE(mod_test::mapped(kDriver));
        EXPECT_EQ(sh("ip -n " + n.ns + " link show " + n.dev + " >/dev/null"), 0);
        EXPECT_TRUE(raw.send(to_us));
        in_stack([] {});
    });
}

// Written by the device's transmit thread (the default).
TEST(Ltap, FramesBothWaysThroughANamespace)
{
    frames_both_ways("t", "");
}

// Written inline by the thread that queues them, inside the stack context.
TEST(Ltap, FramesBothWaysWrittenInline)
{
    frames_both_ways("w", ",txinline");
}

// CPU time this process has used so far, in seconds (every thread's).
double cpu_seconds()
{
    struct timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The Linux device goes away under the driver (its namespace is removed, and the interface in
// it): its descriptor then reads as an error for good. The driver lets go of it and reports the
// link down, instead of reading it again and again.
TEST(Ltap, DeviceRemovedUnderTheDriverIsLetGo)
{
    ASSERT_EQ(geteuid(), 0u);
    netns n("g");
    if (n.owner) {
        ASSERT_EQ(sh("ip netns add " + n.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + n.dev + " mode tap"), 0);
    }
    run({"-d", driver_path(), "ifname=" + n.dev}, [&n] {
        int err = -1;
        in_stack([&] { err = ltap_stack::up_and_capture("ltap0"); });
        ASSERT_EQ(err, 0);
        ASSERT_EQ(sh("ip link set " + n.dev + " netns " + n.ns), 0);
        ASSERT_EQ(sh("ip -n " + n.ns + " link set " + n.dev + " up"), 0);
        ASSERT_EQ(sh("ip netns del " + n.ns), 0);
        ASSERT_TRUE(eventually([] {
            bool down = false;
            in_stack([&] { down = ltap_stack::link_is_down("ltap0"); });
            return down;
        })) << "the link goes down with the device";
        // Nothing left to read: the process stays idle (a driver reading a dead descriptor in a
        // loop uses a whole CPU).
        double before = cpu_seconds();
        usleep(1000000);
        EXPECT_LT(cpu_seconds() - before, 0.3) << "CPU used over one idle second";
        uint64_t errors = counter("ltap0", "rx errors");
        usleep(200000);
        EXPECT_EQ(counter("ltap0", "rx errors"), errors) << "no more reads of the dead device";
        // Frames sent now are dropped and counted, not a reason to stop.
        frame late = eth({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kOurMac, kTestType, "after the device went");
        in_stack([&] { err = ltap_stack::send("ltap0", late); });
        in_stack([&] { err = dev_detach_name("ltap0", 0); });
        EXPECT_EQ(err, 0);
    });
}

TEST(Ltap, DeviceMadeByTheDriverGoesWithIt)
{
    ASSERT_EQ(geteuid(), 0u);
    netns n("c");   // only its device name is used: no namespace
    run({}, [&n] {
        EXPECT_NE(sh("ip link show " + n.dev + " >/dev/null 2>&1"), 0) << "not there before";
        ASSERT_EQ(mod_test::load(driver_path(), ("ifname=" + n.dev + ",promisc").c_str()), 0);
        EXPECT_EQ(sh("ip link show " + n.dev + " >/dev/null"), 0) << "made by the driver";
        korvan_test::LogCapture cap;
        // A second instance of the same module takes the next unit.
        ASSERT_EQ(mod_test::load(driver_path(), ("ifname=" + n.dev + "b").c_str()), 0);
        in_stack([] {
            EXPECT_NE(device_find_by_xname("ltap0"), nullptr);
            EXPECT_NE(device_find_by_xname("ltap1"), nullptr);
        });
        EXPECT_EQ(cap.count("ltap1: TAP " + n.dev + "b, address 02:00:00:00:00:02"), 1);
        int err = -1;
        in_stack([&] { err = dev_detach_name("ltap0", 0); });
        EXPECT_EQ(err, 0);
        EXPECT_NE(sh("ip link show " + n.dev + " >/dev/null 2>&1"), 0) << "gone with its descriptor";
        in_stack([&] { err = dev_detach_name("ltap1", 0); });
        EXPECT_EQ(err, 0);
        // Its last device closes the module once: loaded twice, it stays.
        mod_test::flush_callbacks();
        EXPECT_TRUE(mod_test::mapped(kDriver));
        in_stack([] { EXPECT_EQ(module_count(), 1); });
    });
}

// A mount request's load: the file is opened on the main thread, the driver's init and attach
// run in the requesting proc, on its own stack.
TEST(Ltap, LoadedFromARequestProc)
{
    ASSERT_EQ(geteuid(), 0u);
    netns n("p");   // only its device name is used: no namespace
    run({}, [&n] {
        static std::string options;
        static std::atomic<int> result{-1};
        options = "ifname=" + n.dev;
        in_stack([] {
            struct lwp *p = nullptr;
            ASSERT_EQ(kthread_create1(
                          [](void *) {
                              result = nw_dlload_module(0, driver_path().c_str(), options.c_str());
                              kthread_exit(0);
                          },
                          nullptr, &p),
                      0);
        });
        ASSERT_TRUE(eventually([] { return result.load() != -1; }));
        ASSERT_EQ(result.load(), 0);
        EXPECT_EQ(sh("ip link show " + n.dev + " >/dev/null"), 0) << "made by the driver";
        int err = -1;
        in_stack([&] { err = dev_detach_name("ltap0", 0); });
        EXPECT_EQ(err, 0);
        mod_test::flush_callbacks();
        EXPECT_FALSE(mod_test::mapped(kDriver));
        EXPECT_NE(sh("ip link show " + n.dev + " >/dev/null 2>&1"), 0) << "gone with the driver";
    });
}

TEST(Ltap, BadOptionsAreClearErrors)
{
    run({}, [] {
        struct row {
            const char *options;
            int err;
            const char *message;
        } rows[] = {
            {"mac=zz", EINVAL, "ltap0: bad mac address \"zz\""},
            {"mac=01:00:5e:00:00:01", EINVAL, "is not a station address"},
            {"ifname=", EINVAL, "ltap0: bad interface name \"\""},
            {"ifname=../x", EINVAL, "bad interface name"},
            {"budget=0", EINVAL, "bad budget"},
            {"bogus=1", EINVAL, "ltap0: unknown option \"bogus=1\""},
            {"unit=x", EINVAL, "ltap: bad unit number \"x\""},
            {"name=averyveryverylongname", ENAMETOOLONG, nullptr},
        };
        for (const row &r : rows) {
            korvan_test::LogCapture cap;
            EXPECT_EQ(mod_test::load(driver_path(), r.options), r.err) << r.options;
            EXPECT_EQ(cap.count(std::string("/nmod-ltap.so: ") + std::strerror(r.err)), 1) << r.options;
            if (r.message != nullptr) {
                EXPECT_EQ(cap.count(r.message), 1) << r.options;
            }
            EXPECT_FALSE(mod_test::mapped(kDriver)) << r.options;
            in_stack([] { EXPECT_EQ(alldevs.first, nullptr); });
        }
    });
}

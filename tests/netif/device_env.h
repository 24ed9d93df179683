// Test support of the tun and tap device tests: the manager as a process with a path space and
// a network namespace of the suite's own, tools run as children, IPv4 addresses given through
// an IPv4 socket, a relay that copies packets between one of the manager's devices and a Linux
// TUN or TAP device in the namespace, and packet builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "linux_tun.h"
#include "ltap_wait.h"
#include "manager.h"
#include "pktcheck.h"
#include "plat/clib.h"
#include "shell.h"

namespace device_test {

using Bytes = std::vector<uint8_t>;

inline int result(long rc) { return rc < 0 ? errno : 0; }

using korvan_test::sh;

// The manager (no driver) and a namespace, shared by a suite's tests (each test of a suite
// runs in a process of its own under ctest, so each has its own).
class DeviceSuite : public ::testing::Test {
protected:
    static inline init_test::root_dir *root = nullptr;
    static inline init_test::manager *mgr = nullptr;
    static inline std::string ns, base;
    // Set by a suite before the manager starts: the ltap driver on a TAP device (named `tap`)
    // that moves into the namespace, with the address 02:00:00:00:00:01 on our side.
    static inline bool with_tap = false;
    static inline std::string tap;
    std::vector<int> fds;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        base = "kd" + std::to_string(getpid() % 1000000);
        ns = base + "n";
        sh("ip netns del " + ns + " 2>/dev/null");
        sh("ip netns add " + ns);
        root = new init_test::root_dir;
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        std::vector<std::string> args;
        if (with_tap) {
            tap = base + "t";
            args = {"-d", korvan_test::build_path("modules/nmod-ltap.so"), "ifname=" + tap + ",mac=02:00:00:00:00:01"};
        }
        mgr = new init_test::manager(*root, args);
        if (with_tap && mgr->wait_path("/dev/tap3") && ltap_wait::wait_for_interface("ltap0")) {
            // Linux sends nothing of its own on the TAP (no IPv6): what a test sees is its own.
            sh("ip link set " + tap + " netns " + ns);
            sh(in("sysctl -qw net.ipv6.conf." + tap + ".disable_ipv6=1"));
            sh("ip -n " + ns + " link set " + tap + " up");
            ifconfig({"ltap0", "up"});
        }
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
    void SetUp() override
    {
        if (geteuid() != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "needs root: the devices need the manager's superuser, the relay a namespace";
            GTEST_SKIP() << "needs root: the devices need the manager's superuser, the relay a namespace";
        }
        // The device nodes are the last paths the start attaches.
        ASSERT_TRUE(mgr->wait_path("/dev/tap3")) << mgr->log_text();
        if (with_tap) {
            ASSERT_TRUE(ltap_wait::wait_for_interface("ltap0", 0)) << "no ltap0\n" << mgr->log_text();
        }
    }
    void TearDown() override
    {
        for (int fd : fds)
            clib_close(fd);
    }
    static std::string in(const std::string &cmd) { return "ip netns exec " + ns + " " + cmd; }
    static korvan_test::ChildRun tool(const std::string &rel, const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = {korvan_test::build_path(rel)};
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        return korvan_test::run_child(argv, opt);
    }
    static korvan_test::ChildRun ifconfig(const std::vector<std::string> &words)
    {
        return tool("tools/ifconfig/ifconfig", words);
    }
    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    void forget(int fd)
    {
        clib_close(fd);
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == fd) {
                fds.erase(it);
                break;
            }
    }
    // An IPv4 address (and a destination on a point-to-point interface) through an IPv4
    // socket's SIOCAIFADDR.
    int add_address(const std::string &ifname, const char *addr, const char *mask, const char *dst = nullptr)
    {
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (s < 0)
            return errno;
        uint8_t ra[64] = {};
        std::memcpy(ra, ifname.data(), ifname.size());
        auto put = [&](size_t off, const char *text) {
            korvan_test::pkt::Ip4 a = korvan_test::pkt::ip4(text);
            ra[off] = 16;
            ra[off + 1] = PLAT_AF_INET;
            std::memcpy(ra + off + 4, a.data(), 4);
        };
        put(16, addr);
        if (dst != nullptr)
            put(32, dst);
        put(48, mask);
        int err = result(clib_ioctl(s, 0x8040691au, ra));
        clib_close(s);
        return err;
    }
};

// Copies what one side can read to the other until stopped: the manager's device (a library
// descriptor) and a Linux TUN or TAP (a host descriptor), polled together.
class Relay {
public:
    Relay(int ours, int linux_fd) : ours_(ours), linux_(linux_fd), thread_([this] { run(); }) {}
    ~Relay()
    {
        stop_ = true;
        thread_.join();
    }
    uint64_t to_linux() const { return to_linux_; }
    uint64_t to_us() const { return to_us_; }

private:
    void run()
    {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            struct pollfd p[2] = {{ours_, POLLIN, 0}, {linux_, POLLIN, 0}};
            if (clib_poll(p, 2, 100) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                ssize_t n = clib_read(ours_, buf.data(), buf.size());
                if (n > 0 && write(linux_, buf.data(), static_cast<size_t>(n)) == n)
                    to_linux_++;
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(linux_, buf.data(), buf.size());
                if (n > 0 && clib_write(ours_, buf.data(), static_cast<size_t>(n)) == n)
                    to_us_++;
            }
        }
    }
    int ours_, linux_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> to_linux_{0}, to_us_{0};
    std::thread thread_;
};

// An IPv4 ICMP echo request, checksums right.
inline Bytes echo_request(const char *src, const char *dst, uint16_t id, uint16_t seq, size_t payload = 16)
{
    Bytes p(20 + 8 + payload, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    korvan_test::pkt::Ip4 s = korvan_test::pkt::ip4(src), d = korvan_test::pkt::ip4(dst);
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    uint16_t c = korvan_test::pkt::internet_checksum(std::span<const uint8_t>(p.data(), 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = 8;
    p[24] = static_cast<uint8_t>(id >> 8);
    p[25] = static_cast<uint8_t>(id);
    p[26] = static_cast<uint8_t>(seq >> 8);
    p[27] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < payload; i++)
        p[28 + i] = static_cast<uint8_t>(i);
    c = korvan_test::pkt::internet_checksum(std::span<const uint8_t>(p.data() + 20, p.size() - 20));
    p[22] = static_cast<uint8_t>(c >> 8);
    p[23] = static_cast<uint8_t>(c);
    return p;
}

}  // namespace device_test

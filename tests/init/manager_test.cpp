// korvan-v6-hc as a process: the paths it attaches behind its prefix, two managers side by
// side, the orderly shut-down that leaves no path behind, and a failure injected at each step
// of the start, each undone so that nothing stays attached and the process ends with status 1.
// (In the sanitizer build the manager is built with LeakSanitizer: a start that leaks ends
// with a report instead of status 1.)
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "manager.h"

namespace {

using init_test::manager;
using init_test::root_dir;

// Every path the manager attaches behind its prefix, in the order it attaches them.
std::vector<std::string> manager_paths(bool ipsec)
{
    std::vector<std::string> p{"/dev/socket/2", "/dev/socket/17", "/dev/socket/1", "/dev/socket/24"};
    if (ipsec)
        p.push_back("/dev/socket/29");
    for (const char *s : {"/dev/socket/autoconnect", "/dev/socket/config", "/dev/socket/netmanager", "/dev/crypto",
                          "/dev/bpf", "/dev/bpf0", "/dev/socket/pppmgr", "/dev/tun0", "/dev/tun1", "/dev/tun2",
                          "/dev/tun3", "/dev/tap", "/dev/tap0", "/dev/tap1", "/dev/tap2", "/dev/tap3"})
        p.push_back(s);
    return p;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The paths of a running manager: each socket node there is one of its paths or its mount node.
void expect_exactly(const root_dir &root, const std::string &prefix, bool ipsec)
{
    std::vector<std::string> want;
    for (const auto &p : manager_paths(ipsec))
        want.push_back(prefix + p);
    std::vector<std::string> got = root.socket_nodes();
    for (const auto &w : want)
        EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << " is not attached";
    for (const auto &g : got) {
        bool mine = std::find(want.begin(), want.end(), g) != want.end() || g.rfind("/dev/.mount/", 0) == 0;
        EXPECT_TRUE(mine) << g << " is attached too";
    }
}

TEST(ManagerPaths, DefaultPrefixAndSigterm)
{
    root_dir root;
    manager m(root, {"-t", "2"});
    ASSERT_TRUE(m.wait_path("/dev/tap3")) << m.log_text();
    expect_exactly(root, "", false);
    // The mount handler listens without a path of its own.
    auto nodes = root.socket_nodes();
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(), [](const std::string &n) { return n.rfind("/dev/.mount/", 0) == 0; }), 1);
    int status = m.terminate();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status) << '\n' << m.log_text();
    EXPECT_EQ(root.socket_nodes(), std::vector<std::string>{});
}

TEST(ManagerPaths, IpsecAddsTheKeySocket)
{
    root_dir root;
    manager m(root, {"-t", "1", "-p", "tcpip", "ipsec"});
    ASSERT_TRUE(m.wait_path("/dev/tap3")) << m.log_text();
    expect_exactly(root, "", true);
    int status = m.terminate();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_EQ(root.socket_nodes(), std::vector<std::string>{});
}

// Two managers in one path space, each behind a prefix of its own; ending one leaves the other.
TEST(ManagerPaths, TwoPrefixesSideBySide)
{
    root_dir root;
    manager a(root, {"-t", "1", "-p", "tcpip", "prefix=/alt"});
    manager b(root, {"-t", "2", "-p", "tcpip", "prefix=/other/net,ipsec"});
    ASSERT_TRUE(a.wait_path("/alt/dev/tap3")) << a.log_text();
    ASSERT_TRUE(b.wait_path("/other/net/dev/tap3")) << b.log_text();
    EXPECT_FALSE(root.is_socket("/dev/socket/2"));
    EXPECT_FALSE(root.is_socket("/alt/dev/socket/29"));
    EXPECT_TRUE(root.is_socket("/other/net/dev/socket/29"));
    int status = a.terminate();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    for (const auto &p : manager_paths(false))
        EXPECT_FALSE(root.is_socket("/alt" + p)) << p;
    for (const auto &p : manager_paths(true))
        EXPECT_TRUE(root.is_socket("/other/net" + p)) << p;
    status = b.terminate();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_EQ(root.socket_nodes(), std::vector<std::string>{});
}

// A second manager on the same prefix cannot take the paths of the first; its start fails and
// is undone, and the first keeps serving.
TEST(ManagerPaths, SamePrefixTwiceFailsTheSecond)
{
    root_dir root;
    manager a(root, {"-t", "1"});
    ASSERT_TRUE(a.wait_path("/dev/tap3")) << a.log_text();
    manager b(root, {"-t", "1"});
    int status = b.wait_end();
    EXPECT_TRUE(exited_with(status, 1)) << describe(status);
    EXPECT_NE(b.log_text().find("init_main: resmgr_attach: Address already in use"), std::string::npos)
        << b.log_text();
    expect_exactly(root, "", false);
    status = a.terminate();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

struct fault_case {
    const char *step;       // KORVAN_START_FAIL
    const char *logged;     // what the failure logs (null: nothing)
    bool ipsec = false;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.step; }

class StartFailure : public ::testing::TestWithParam<fault_case> {};

TEST_P(StartFailure, IsUndoneAndEndsWithStatus1)
{
    const fault_case &c = GetParam();
    root_dir root;
    std::vector<std::string> args{"-t", "2"};
    if (c.ipsec)
        args.insert(args.end(), {"-p", "tcpip", "ipsec,prefix=/f"});
    manager m(root, args, {std::string("KORVAN_START_FAIL=") + c.step});
    int status = m.wait_end();
    std::string log = m.log_text();
    EXPECT_TRUE(exited_with(status, 1)) << describe(status) << '\n' << log;
    if (c.logged != nullptr) {
        EXPECT_NE(log.find(std::string("korvan-v6-hc: init_main: ") + c.logged), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("init_main:"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("pthread_create"), std::string::npos) << log;
    EXPECT_EQ(root.socket_nodes(), std::vector<std::string>{});
}

constexpr const char *kAttach = "resmgr_attach: Input/output error";
constexpr const char *kNoMem = "Cannot allocate memory";

INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartFailure,
    ::testing::Values(fault_case{"_SC_PAGESIZE", "_SC_PAGESIZE: Input/output error"}, fault_case{"runq", nullptr},
                      fault_case{"cache_init", "cache_init: Input/output error"},
                      fault_case{"ex_init", "ex_init: Input/output error"},
                      fault_case{"ex_init pkt", "ex_init: Input/output error"},
                      fault_case{"ChannelCreate", "ChannelCreate: Input/output error"},
                      fault_case{"ConnectAttach", "ConnectAttach: Input/output error"},
                      fault_case{"_dispatch_create", "_dispatch_create: Input/output error"},
                      fault_case{"recv_mbuf", kNoMem}, fault_case{"recv_iov", kNoMem},
                      fault_case{"clock_intr_init", "clock_intr_init: Input/output error"},
                      fault_case{"path buffer", kNoMem}, fault_case{"/dev/socket/2", kAttach},
                      fault_case{"/dev/socket/17", kAttach}, fault_case{"/dev/socket/1", kAttach},
                      fault_case{"/dev/socket/24", kAttach}, fault_case{"/dev/socket/29", kAttach, true},
                      fault_case{"/dev/socket/autoconnect", kAttach}, fault_case{"/dev/socket/config", kAttach},
                      fault_case{"/dev/socket/netmanager", kAttach, true}, fault_case{"mount", kAttach},
                      fault_case{"/dev/crypto", kAttach}, fault_case{"bpf_init", "bpf_init: Input/output error"},
                      fault_case{"/dev/bpf", kAttach}, fault_case{"/dev/bpf0", kAttach, true},
                      fault_case{"quiesce_init", "quiesce_init: Input/output error"},
                      fault_case{"interrupt_init", "interrupt_init: Input/output error"},
                      fault_case{"/dev/tun0", kAttach}, fault_case{"/dev/tun3", kAttach, true},
                      fault_case{"/dev/tap", kAttach}, fault_case{"/dev/tap3", kAttach, true}));

} // namespace

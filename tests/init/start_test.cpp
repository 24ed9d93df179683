// Stack initialisation in a child process that starts the stack the way the manager does
// (korvan_start, then the first receive thread's main_init): the start options with their
// clamps, the receive vector, the 50 ms timer, the random source, the host-name watch and the
// names of the modules the command line asks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "stack_child.h"
#include "sys/kern/clock.h"
#include "sys/kern/oob.h"
#include "sys/mem/pool.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/rnd.h"
#include "sys/mem/mbuf.h"
#include "sys/init/start_options.h"
#include "sys/kern/stk_ctl.h"
#include "sys/standin/inet6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/key_var.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
extern int somaxconn;
extern int ipforwarding;
extern int reuseport_unicast;
}

namespace {

// The system log of the stack's child process: a file the parent makes before the child is
// started (the child runs the same test body and keeps the file the parent named).
class parent_log {
public:
    parent_log()
    {
        if (std::getenv("KORVAN_CORE_CHILD") != nullptr)
            return;
        char tmpl[] = "/tmp/korvan-init-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        setenv("KORVAN_SLOG", tmpl, 1);
    }
    ~parent_log()
    {
        if (path_.empty())
            return;
        unsetenv("KORVAN_SLOG");
        std::remove(path_.c_str());
    }
    std::string text() const
    {
        std::ifstream in(path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

// The values a start leaves, read in stack context.
std::map<std::string, long> start_values()
{
    const struct stk_ctl &sc = stk_ctl;
    return {
        {"clusters", sc.recv_max},
        {"recv_ctxt", start_options.recv_ctxt},
        {"mclbytes", mclbytes},
        {"mclshift", mclshift},
        {"pagesize_large", pagesize_large},
        {"threads_min", sc.threads_min},
        {"threads_max", sc.threads_max},
        {"threads_incr", sc.threads_incr},
        {"stacksize", static_cast<long>(sc.stacksize)},
        {"fastforward", sc.fastforward},
        {"ipforwarding", ipforwarding},
        {"ip6_forwarding", ip6_forwarding},
        {"somaxconn", somaxconn},
        {"rx_prio", sc.rx_prio},
        {"timer_prio", sc.timer_event.priority},
        {"oob_high", oob_ctl_high.prio},
        {"oob_low", oob_ctl_low.prio},
        {"mbuf_cache", mbuf_cache_max},
        {"pkt_cache", pkt_cache_max},
        {"cache", sc.cache},
        {"reuseport", reuseport_unicast},
        {"ipsec", zyxvyo_ipsec_enabled},
        {"pfil_ipsec", pfil_ipsec},
        {"usetime_zero", usetime_zero},
        {"enmap", dravel_enmap},
        {"random_fd_open", rnd_fd >= 0},
    };
}

struct option_case {
    std::string opts;
    std::map<std::string, long> want;
};

void PrintTo(const option_case &c, std::ostream *os) { *os << "-p tcpip " << c.opts; }

class StartOptions : public ::testing::TestWithParam<option_case> {};

// The system's page, which bounds mclbytes unless `pagesize` raises it.
const long page = sysconf(_SC_PAGESIZE);

TEST_P(StartOptions, AreParsedClampedAndApplied)
{
    const option_case c = GetParam();
    int status = stack_test::run_stack({"-t", "1", "-p", "tcpip", c.opts}, [&c] {
        std::map<std::string, long> got;
        stack_test::in_stack([&got] { got = start_values(); });
        for (const auto &[name, value] : c.want) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_EQ(got[name], value) << name << " after \"" << c.opts << '"';
        }
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartOptions,
    ::testing::Values(
        // Defaults: a vector of 65536 bytes in 2048-byte clusters is 32 clusters and one more.
        option_case{"", {{"clusters", 33}, {"recv_ctxt", 65536}, {"mclbytes", 2048}, {"mclshift", 11},
                         {"threads_min", 15}, {"threads_max", 200}, {"threads_incr", 25}, {"stacksize", 4096},
                         {"fastforward", 1}, {"ipforwarding", 0}, {"somaxconn", 128}, {"rx_prio", 21},
                         {"timer_prio", 21}, {"oob_high", 22}, {"oob_low", 18}, {"mbuf_cache", 32},
                         {"pkt_cache", 32}, {"cache", 1}, {"ipsec", 0}, {"usetime_zero", 1}, {"enmap", 1},
                         {"pagesize_large", page}, {"random_fd_open", 0}}},
        option_case{"recv_ctxt=1000", {{"recv_ctxt", 4096}, {"clusters", 3}}},
        option_case{"recv_ctxt=5000", {{"recv_ctxt", 4096}, {"clusters", 3}}},
        option_case{"recv_ctxt=0x2800", {{"recv_ctxt", 10240}, {"clusters", 6}}},
        option_case{"recv_ctxt=9999999", {{"recv_ctxt", 524288}, {"clusters", 257}}},
        option_case{"recv_ctxt=65536,mclbytes=4096", {{"mclbytes", 4096}, {"mclshift", 12}, {"clusters", 17}}},
        option_case{"mclbytes=3000", {{"mclbytes", 2048}}},
        option_case{"mclbytes=65536,pagesize=65536", {{"mclbytes", 16384}, {"mclshift", 14}, {"pagesize_large", 65536}}},
        option_case{"mclbytes=8192", {{"mclbytes", page >= 8192 ? 8192 : page}}},
        option_case{"mclbytes=8192,pagesize=8192", {{"mclbytes", 8192}, {"pagesize_large", page > 8192 ? page : 8192}}},
        option_case{"pagesize=1000000", {{"pagesize_large", 131072}}},
        option_case{"pagesize=12000", {{"pagesize_large", page > 8192 ? page : 8192}}},
        option_case{"threads_min=300", {{"threads_min", 200}, {"threads_max", 200}}},
        option_case{"threads_max=2", {{"threads_min", 15}, {"threads_max", 15}}},
        option_case{"threads_incr=1", {{"threads_incr", 4}}},
        option_case{"threads_min=2,threads_incr=0", {{"threads_min", 4}, {"threads_incr", 4}}},
        // Both limits given: neither is clamped against the other's default, whatever the order.
        option_case{"threads_min=300,threads_max=400", {{"threads_min", 300}, {"threads_max", 400}}},
        option_case{"threads_max=400,threads_min=300", {{"threads_min", 300}, {"threads_max", 400}}},
        option_case{"threads_min=300,threads_max=100", {{"threads_min", 300}, {"threads_max", 300}}},
        option_case{"threads=50", {{"threads_max", 50}}},
        option_case{"somaxconn=5", {{"somaxconn", 128}}},
        option_case{"somaxconn=1024", {{"somaxconn", 1024}}},
        option_case{"stacksize=1000", {{"stacksize", 4096}}},
        option_case{"stacksize=10001", {{"stacksize", 10008}}},
        option_case{"forward", {{"ipforwarding", 1}, {"fastforward", 1}}},
        option_case{"fastforward", {{"ipforwarding", 1}, {"fastforward", 1}}},
        option_case{"fastforward=0", {{"ipforwarding", 0}, {"fastforward", 0}}},
        option_case{"fastforward=0,forward", {{"ipforwarding", 1}, {"fastforward", 0}}},
        option_case{"fastforward=5", {{"ipforwarding", 1}, {"fastforward", 1}}},
        option_case{"forward6", {{"ip6_forwarding", 1}}},
        option_case{"rx_prio=30,timer_pulse_prio=40,oob_prio_high=50,oob_prio_low=5",
                    {{"rx_prio", 30}, {"timer_prio", 40}, {"oob_high", 50}, {"oob_low", 5}}},
        option_case{"rx_pulse_prio=33", {{"rx_prio", 33}}},
        option_case{"rx_prio=0,timer_pulse_prio=1000", {{"rx_prio", 1}, {"timer_prio", 99}}},
        option_case{"mbuf_cache=-5,pkt_cache=7", {{"mbuf_cache", 0}, {"pkt_cache", 7}}},
        option_case{"cache=0", {{"cache", 0}}},
        option_case{"reuseport_unicast", {{"reuseport", 1}}},
        option_case{"ipsec,pfil_ipsec,usetime_zero", {{"ipsec", 1}, {"pfil_ipsec", 1}, {"usetime_zero", 0}}},
        option_case{"enmap=0", {{"enmap", 0}}},
        option_case{"random", {{"random_fd_open", 1}}},
        // A numeric option without a value, or with a value that is no number, changes nothing.
        option_case{"recv_ctxt,somaxconn=lots,threads_max=", {{"recv_ctxt", 65536}, {"somaxconn", 128},
                                                              {"threads_max", 200}}},
        // Unknown items and empty ones do not stop the start.
        option_case{"nosuchvariable=3,,mclbytes=4096", {{"mclbytes", 4096}}}));

// Items that name no exported variable of 1, 2 or 4 bytes, and values that are no numbers,
// are logged with the whole item; the option string itself is left as it was.
TEST(StartLog, UnrecognizedItemsAreLoggedAndTheStartGoesOn)
{
    parent_log log;
    static char opts[] = "nosuchvariable=3,somaxconn=lots,ipsec";
    int status = stack_test::run_stack({"-t", "1", "-p", "tcpip", opts}, [] {
        stack_test::in_stack([] { EXPECT_EQ(zyxvyo_ipsec_enabled, 1); });
    });
    EXPECT_EQ(status, 0);
    std::string text = log.text();
    EXPECT_NE(text.find("tcpip: unrecognized option: \"nosuchvariable=3\""), std::string::npos) << text;
    EXPECT_NE(text.find("tcpip: unrecognized option: \"somaxconn=lots\""), std::string::npos) << text;
    EXPECT_NE(text.find("Using pseudo random generator.  See \"random\" option"), std::string::npos) << text;
    EXPECT_EQ(std::string(opts), "nosuchvariable=3,somaxconn=lots,ipsec");
}

// The 50 ms timer keeps the clock going on an idle stack: the timer pulses the self
// connection with code 7 at the timer priority, and ticks pass with nothing else to do.
TEST(StartTimer, PulsesAnIdleStack)
{
    int status = stack_test::run_stack({"-t", "1", "-p", "tcpip", "timer_pulse_prio=25"}, [] {
        struct plat_event ev{};
        uint32_t first = 0;
        stack_test::in_stack([&] {
            ev = stk_ctl.timer_event;
            first = hardclock_ticks;
        });
        EXPECT_EQ(ev.notify, PEV_PULSE);
        EXPECT_EQ(ev.coid, stk_ctl.coid);
        EXPECT_EQ(ev.code, 7);
        EXPECT_EQ(ev.priority, 25);
        EXPECT_NE(stk_ctl.timer_id, -1);
        // 20 ticks are about 170 ms, a few timer periods: the stack must have run on its own.
        EXPECT_TRUE(stack_test::eventually([first] { return tick_diff(hardclock_ticks, first) >= 20; }, 30));
    });
    EXPECT_EQ(status, 0);
}

// With `confstr_monitor` the process manager pulses the stack when the host name changes.
TEST(StartHostname, FollowsTheHostNameWithConfstrMonitor)
{
    stack_test::own_uts_namespace = true;
    int status = stack_test::run_stack({"-t", "1", "-p", "tcpip", "confstr_monitor"}, [] {
        static const char name[] = "korvan-init-watch";
        ASSERT_EQ(sethostname(name, sizeof name - 1), 0);
        EXPECT_TRUE(stack_test::eventually([] {
            bool same = false;
            stack_test::in_stack([&same] { same = std::string(hostname) == name; });
            return same;
        }));
        stack_test::in_stack([] { EXPECT_EQ(hostnamelen, static_cast<int>(sizeof name - 1)); });
    });
    stack_test::own_uts_namespace = false;
    EXPECT_EQ(status, 0);
}

// Modules named by -d and -p are loaded under their file names: "nmod-" and "lsm-" with ".so",
// an absolute name as given; the word after the name is its options unless it is an option.
// Each stack here names one that is not there, which fails its start (status 1).
TEST(StartModules, FileNamesOfTheCommandLine)
{
    struct {
        std::vector<std::string> args;
        const char *tried;
    } cases[] = {
        // A driver that is not there is tried once more as an older one ("omod-").
        {{"-d", "ether", "mac=1"}, "Unable to load omod-ether.so: "},
        {{"-d", "/opt/nmod-x.so"}, "Unable to load /opt/nmod-x.so: "},
        {{"-p", "sctp"}, "Unable to load lsm-sctp.so: "},
        {{"-d", "last"}, "Unable to load omod-last.so: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tried);
        parent_log log;
        std::vector<std::string> args{"-t", "1", "-v", "-p", "tcpip", "ipsec"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = stack_test::run_stack(args, [] {});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status 0x" << std::hex << status;
        std::string text = log.text();
        EXPECT_NE(text.find(c.tried), std::string::npos) << text;
        for (const char *name : {"tcpip", "mac=1", "ipsec.so"})
            EXPECT_EQ(text.find(std::string("lsm-") + name), std::string::npos) << name << " in\n" << text;
    }
}

} // namespace

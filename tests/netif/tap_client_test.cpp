// The TAP driver's interface seen by clients of the manager (a process of its own, loaded with
// the driver): media through SIOCGIFMEDIA with no, a short and a full count, SIOCSIFMEDIA, the
// driver-common request with its configuration and statistics bodies and their bounds, the
// link-level address, and what ifconfig shows of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "ltap_wait.h"
#include "manager.h"
#include "plat/byteorder.h"
#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_media.h"

namespace {

constexpr const char *kLocalSocketPath = "/dev/socket/1";

// Folds a call into one comparable number: 0 for success, errno for a negative return. The call is
// made as this function's argument, so errno is read before anything else can overwrite it.
int result(int rc) { return rc < 0 ? errno : 0; }

// One manager serves the whole suite, while each test opens its own socket. Interface state
// therefore carries over from test to test in the order they are declared: DriverCommonRequest
// expects the address ending in 01 and an MTU of 1500, and LinkAddressAndIfconfig later changes
// both.
class TapClients : public ::testing::Test {
protected:
    static init_test::root_dir *root;
    static init_test::manager *mgr;
    static std::string tap;
    int sock = -1;

    static void SetUpTestSuite()
    {
        // Leaves mgr null, which TearDownTestSuite checks; the skip or failure itself is reported
        // by SetUp for each test.
        if (geteuid() != 0)
            return;
        // At most 8 characters, within Linux's limit of 15 for an interface name: process 1234567
        // gives kq234567. The process number keeps test processes running side by side from
        // colliding in nearly all cases.
        tap = "kq" + std::to_string(getpid() % 1000000);
        root = new init_test::root_dir;
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        // ifname is the Linux device's name, while the tests address the interface as ltap0. The
        // mac given here is the one the later address checks compare with.
        mgr = new init_test::manager(*root, {"-d", korvan_test::build_path("modules/nmod-ltap.so"),
                                             "ifname=" + tap + ",mac=02:00:00:00:00:01"});
    }
    static void TearDownTestSuite()
    {
        if (mgr == nullptr)
            return;
        int st = mgr->terminate();
        // The log is read from mgr, so this check has to come before the delete. The manager was
        // built on *root and goes before it.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        delete mgr;
        delete root;
        // The driver made the device; it went with the manager's descriptor.
        std::system(("ip link del " + tap + " 2>/dev/null").c_str());
    }
    void SetUp() override
    {
        // Without root a developer's run skips, but a CI run fails, so that the suite cannot
        // silently stop being run there. Either way the test body does not start and sock stays
        // -1.
        if (geteuid() != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "needs root: the driver makes a TAP device";
            GTEST_SKIP() << "needs root: the driver makes a TAP device";
        }
        // The manager is a separate process and may still be starting: first its local socket has
        // to appear, then the driver's interface, before a request naming ltap0 can succeed.
        ASSERT_TRUE(mgr->wait_path(kLocalSocketPath)) << mgr->log_text();
        ASSERT_TRUE(ltap_wait::wait_for_interface("ltap0")) << "no ltap0\n" << mgr->log_text();
        sock = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        // googletest calls TearDown even after SetUp has failed or skipped, when no socket was
        // opened.
        if (sock >= 0)
            clib_close(sock);
    }
    // The zeroed request has ifm_count 0 and no list, so as it stands it asks only for the number
    // of media words and the current state.
    struct ifmediareq media_request()
    {
        struct ifmediareq r;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.ifm_name, "ltap0");
        return r;
    }
};

init_test::root_dir *TapClients::root = nullptr;
init_test::manager *TapClients::mgr = nullptr;
std::string TapClients::tap;

TEST_F(TapClients, MediaWithNoShortAndFullCounts)
{
    struct ifmediareq r = media_request();
    ASSERT_EQ(result(clib_ioctl(sock, SIOCGIFMEDIA, &r)), 0);
    EXPECT_EQ(r.ifm_count, 2) << "automatic and 1000baseT full-duplex";
    EXPECT_EQ(r.ifm_current, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(r.ifm_active, IFM_ETHER | IFM_1000_T | IFM_FDX);
    EXPECT_TRUE(r.ifm_status & IFM_AVALID);
    std::vector<int32_t> words(4, -1);
    // Describes the array the request points to: where the pointer sits in the structure, the
    // caller's buffer, and its size in bytes (4 words, 16 bytes). Both calls below use it; only r
    // is built anew.
    struct clib_embed e = {offsetof(struct ifmediareq, ifm_ulist), words.data(), words.size() * 4};
    r = media_request();
    // Room for one word where two exist gives E2BIG. With room for four, the call succeeds and the
    // count comes back as 2, the number really there.
    r.ifm_count = 1;
    // (The client library hands back no region with an error.)
    EXPECT_EQ(result(clib_ioctl_embedded(sock, SIOCGIFMEDIA, &r, sizeof r, &e, 1)), E2BIG);
    r = media_request();
    r.ifm_count = 4;
    EXPECT_EQ(result(clib_ioctl_embedded(sock, SIOCGIFMEDIA, &r, sizeof r, &e, 1)), 0);
    EXPECT_EQ(r.ifm_count, 2);
    EXPECT_EQ(words[1], IFM_ETHER | IFM_1000_T | IFM_FDX);
    // Selecting: a listed word, then one that is not there.
    struct ifreq s;
    std::memset(&s, 0, sizeof s);
    std::strcpy(s.ifr_name, "ltap0");
    s.ifr_media = IFM_ETHER | IFM_1000_T | IFM_FDX;
    EXPECT_EQ(result(clib_ioctl(sock, SIOCSIFMEDIA, &s)), 0);
    r = media_request();
    ASSERT_EQ(result(clib_ioctl(sock, SIOCGIFMEDIA, &r)), 0);
    EXPECT_EQ(r.ifm_current, IFM_ETHER | IFM_1000_T | IFM_FDX);
    s.ifr_media = IFM_ETHER | IFM_100_TX;
    EXPECT_EQ(result(clib_ioctl(sock, SIOCSIFMEDIA, &s)), EINVAL);
    // Back to automatic, which the ifconfig test further down expects to see as "autoselect".
    s.ifr_media = IFM_ETHER | IFM_AUTO;
    EXPECT_EQ(result(clib_ioctl(sock, SIOCSIFMEDIA, &s)), 0);
}

TEST_F(TapClients, DriverCommonRequest)
{
    std::vector<uint8_t> req(IFDRV_BODY_OFF + IFDRV_STATS_LEN, 0xee);
    // Builds a request: the name in bytes 0 to 15, the command at 16, the body length at 20.
    // Refilling with 0xee each time wipes the previous reply, so a byte the driver did not write
    // shows up.
    auto head = [&](uint32_t cmd, uint32_t len) {
        std::fill(req.begin(), req.end(), 0xee);
        std::memset(req.data(), 0, 16);
        std::memcpy(req.data(), "ltap0", 5);
        put_le32(req.data(), 16, cmd);
        put_le32(req.data(), 20, len);
    };
    int ret = 0;
    head(IFDRV_CMD_CONFIG, IFDRV_CONFIG_LEN);
    // clib_devctl returns the error number itself, so its value is compared directly and not
    // passed through result().
    ASSERT_EQ(clib_devctl(sock, static_cast<int>(SIOCGDRVCOMMON), req.data(), IFDRV_BODY_OFF + IFDRV_CONFIG_LEN, &ret), 0);
    // The mask keeps bits 0x200, 0x400 and 0x800; the sum 0xa00 is met only if 0x400 is clear.
    EXPECT_EQ(get_le32(req.data(), 28) & 0xe00, 0x800u | 0x200u) << "BROADCAST and MULTICAST, not PROMISC";
    EXPECT_EQ(get_le32(req.data(), 44), 1500u);
    EXPECT_EQ(get_le32(req.data(), 48), 1500u);
    EXPECT_EQ(get_le32(req.data(), 76), 6u);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(std::memcmp(req.data() + 60, mac, 6), 0);
    EXPECT_EQ(std::memcmp(req.data() + 68, mac, 6), 0);
    // head() left 0xee in this first body byte, so a 0 shows that it was written.
    EXPECT_EQ(req[24], 0) << "the body is zeroed first";
    head(IFDRV_CMD_STATS, IFDRV_STATS_LEN);
    ASSERT_EQ(clib_devctl(sock, static_cast<int>(SIOCGDRVCOMMON), req.data(), req.size(), &ret), 0);
    EXPECT_EQ(get_le32(req.data(), 1056), 0x33u);
    // Wrong lengths and commands; a reply buffer that cannot hold the body is not overrun.
    struct row {
        // In turn: a configuration length one byte short, the statistics command with the
        // configuration's length, and an unknown command with a length that is otherwise valid.
        uint32_t cmd, len;
        int err;
    } rows[] = {{IFDRV_CMD_CONFIG, IFDRV_CONFIG_LEN - 1, EINVAL}, {IFDRV_CMD_STATS, IFDRV_CONFIG_LEN, EINVAL},
                {3, IFDRV_CONFIG_LEN, ENOTTY}};
    for (const row &r : rows) {
        head(r.cmd, r.len);
        EXPECT_EQ(clib_devctl(sock, static_cast<int>(SIOCGDRVCOMMON), req.data(), req.size(), &ret), r.err)
            << r.cmd << "/" << r.len;
    }
    std::vector<uint8_t> small(IFDRV_BODY_OFF + 64, 0xee);
    std::memcpy(small.data(), "ltap0", 5);
    put_le32(small.data(), 16, IFDRV_CMD_STATS);
    // The header promises a full statistics body, but only 64 bytes of room follow it. The result
    // is left unchecked; what counts is that the flags request below still succeeds.
    put_le32(small.data(), 20, IFDRV_STATS_LEN);
    clib_devctl(sock, static_cast<int>(SIOCGDRVCOMMON), small.data(), small.size(), &ret);
    // Whatever it answered, the manager is still there for the next request.
    struct ifreq f;
    std::memset(&f, 0, sizeof f);
    std::strcpy(f.ifr_name, "ltap0");
    EXPECT_EQ(result(clib_ioctl(sock, SIOCGIFFLAGS, &f)), 0);
}

TEST_F(TapClients, LinkAddressAndIfconfig)
{
    // Runs the real ifconfig tool against this suite's manager. Its error output is merged into
    // r.out, so a failed check prints it too.
    auto ifconfig = [&](const std::vector<std::string> &words) {
        std::vector<std::string> argv = {korvan_test::build_path("tools/ifconfig/ifconfig")};
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        return korvan_test::run_child(argv, opt);
    };
    korvan_test::ChildRun r = ifconfig({"ltap0", "up"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig({"ltap0"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    // 0x8843 is MULTICAST 0x8000, SIMPLEX 0x800, RUNNING 0x40, BROADCAST 0x2 and UP 0x1, which is
    // why the interface is brought up first.
    EXPECT_NE(r.out.find("ltap0: flags=0x8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\taddress: 02:00:00:00:00:01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tmedia: Ethernet autoselect (Ethernet 1000baseT full-duplex)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tstatus: active"), std::string::npos) << r.out;
    r = ifconfig({"ltap0", "lladdr", "02:00:00:00:00:42"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig({"ltap0"});
    EXPECT_NE(r.out.find("\taddress: 02:00:00:00:00:42"), std::string::npos) << r.out;
    // The old address stays on the list as an inactive one; it can go, the active one cannot.
    struct if_laddrreq la;
    std::memset(&la, 0, sizeof la);
    std::strcpy(la.iflr_name, "ltap0");
    auto *sdl = reinterpret_cast<struct sockaddr_dl *>(la.addr);
    // The length covers the fixed part and the six address bytes, which start at the beginning of
    // sdl_data.
    sdl->sdl_len = SDL_DATA_OFF + 6;
    sdl->sdl_family = PLAT_AF_LINK;
    sdl->sdl_alen = 6;
    const uint8_t old_mac[6] = {0x02, 0, 0, 0, 0, 0x01}, new_mac[6] = {0x02, 0, 0, 0, 0, 0x42};
    std::memcpy(sdl->sdl_data, new_mac, 6);
    EXPECT_EQ(result(clib_ioctl(sock, SIOCDLIFADDR, &la)), EBUSY);
    std::memcpy(sdl->sdl_data, old_mac, 6);
    EXPECT_EQ(result(clib_ioctl(sock, SIOCDLIFADDR, &la)), 0);
    // The same request again: the entry went with the call before, so there is nothing left to
    // delete.
    EXPECT_EQ(result(clib_ioctl(sock, SIOCDLIFADDR, &la)), EADDRNOTAVAIL);
    // Only the address length changes; sdl_len still covers six bytes, so the refusal comes from
    // the 4.
    sdl->sdl_alen = 4;
    EXPECT_EQ(result(clib_ioctl(sock, SIOCALIFADDR, &la)), EINVAL) << "the interface's address length";
    r = ifconfig({"ltap0", "mtu", "9000"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe() << " (jumbo frames)";
    r = ifconfig({"ltap0", "mtu", "45"});
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
}

// Link-state changes reach routing-socket listeners once per real change: bringing the
// interface up sends the up message and the driver's link-up; bringing it up again (the driver
// is initialised again and reports the same link state) sends nothing.
TEST_F(TapClients, LinkStateMessagesOncePerChange)
{
    // Opened before any change is made, so that the messages each ifconfig run causes are queued
    // here until messages() reads them.
    int rs = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, 0);
    ASSERT_GE(rs, 0) << std::strerror(errno);
    auto ifconfig = [&](const char *word) {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        return korvan_test::run_child({korvan_test::build_path("tools/ifconfig/ifconfig"), "ltap0", word}, opt);
    };
    // The interface messages that arrive within a short while: their link states.
    auto messages = [&] {
        std::vector<int> states;
        for (;;) {
            struct pollfd p = {rs, POLLIN, 0};
            // 300 ms of silence ends the collection, as does a poll error. Each message restarts
            // the wait.
            if (clib_poll(&p, 1, 300) != 1)
                return states;
            uint8_t buf[2048];
            ssize_t n = clib_read(rs, buf, sizeof buf);
            if (n < 8)
                return states;
            // The link state is the four bytes at 20, so at least 24 bytes must have been read.
            // Messages of other types are passed over and the loop goes on.
            if (buf[3] == 0xf && n >= 16 + 8)   // RTM_IFINFO: the statistics record at 16
                states.push_back(static_cast<int>(get_le32(buf, 16 + 4)));
        }
    };
    ASSERT_EQ(ifconfig("down").exit_code(), 0);
    // Discards what "down" caused, if the interface was still up from an earlier test, so that the
    // next list holds only the messages of "up".
    messages();
    ASSERT_EQ(ifconfig("up").exit_code(), 0);
    std::vector<int> up = messages();
    ASSERT_FALSE(up.empty()) << "no interface message for up";
    EXPECT_EQ(up.back(), 2) << "the link came up";
    int link_changes = 0;
    // Counts the steps between neighbouring states: 1, 2 gives one change, and so does 1, 2, 2. A
    // lone 2 gives none and fails, since the up message has to come before the link's change.
    for (size_t i = 1; i < up.size(); i++)
        link_changes += up[i] != up[i - 1];
    EXPECT_EQ(link_changes, 1) << "one message for the link's change";
    ASSERT_EQ(ifconfig("up").exit_code(), 0);
    std::vector<int> again = messages();
    for (int st : again)
        EXPECT_EQ(st, 2);
    EXPECT_LE(again.size(), 0u) << "the same link state again sends no message";
    ASSERT_EQ(ifconfig("down").exit_code(), 0);
    std::vector<int> down = messages();
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back(), 1) << "the link went down with the driver";
    clib_close(rs);
}

}  // namespace

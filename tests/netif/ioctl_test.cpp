// Interface ioctls through the client library against the manager as a process of its own, and
// the ifconfig tool run as root and as another user: every setting command refused to a user
// who is not the superuser (the old 32-byte forms and the link-address commands too); flags a
// client cannot change; numeric and "en" names; cloners and their list; the interface list
// with and without a buffer; MTU limits of loopback; statistics; address commands for a family
// that is not there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "manager.h"
#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "test_area.h"

namespace {

// Serves as both the user id and the group id of the unprivileged clients. What the tests need of
// it is that it is not 0.
constexpr uid_t kOther = 1000;
constexpr const char *kLocalSocketPath = "/dev/socket/1";

std::string ifconfig_path() { return korvan_test::build_path("tools/ifconfig/ifconfig"); }

// Builds a request that is zero except for the name. At most sizeof ifr_name - 1 characters are
// copied, so the name always ends in a zero byte and a longer one is cut without notice. With the
// 16-byte name field, "en" and fifteen nines goes out as "en" and thirteen nines.
struct ifreq request(const char *name)
{
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, name, sizeof r.ifr_name - 1);
    return r;
}

// errno of a failed call, 0 for success.
int result(int rc) { return rc < 0 ? errno : 0; }

// One manager process serves the whole suite, while each test opens its own local datagram socket
// to it. Interfaces therefore outlive the test that made them, so a test that creates one (lo3 to
// lo7) destroys it at its end. A name left behind would turn a later create into EEXIST, and lo7
// must be absent when the superuser test looks for it.
class Ioctls : public ::testing::Test {
protected:
    static init_test::root_dir *root;
    static init_test::manager *mgr;
    int sock = -1;

    static void SetUpTestSuite()
    {
        root = new init_test::root_dir;
        // Clients running as another user have to pass through this directory, so others get read
        // and search permission. The variable set next is inherited by the children that
        // as_other_user forks; the ifconfig helper passes it explicitly.
        chmod(root->path().c_str(), 0755);
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        mgr = new init_test::manager(*root, {});
    }
    static void TearDownTestSuite()
    {
        // The manager has to end by itself with status 0, so a crash during shutdown fails the
        // suite too. Its log is read before the object is deleted, and the root directory goes
        // last because the manager was started on it.
        int st = mgr->terminate();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        delete mgr;
        delete root;
    }
    void SetUp() override
    {
        // The manager starts as a separate process, so its socket may not exist yet when the first
        // test begins. A failed assertion here makes gtest skip the test body but still run
        // TearDown.
        ASSERT_TRUE(mgr->wait_path(kLocalSocketPath)) << mgr->log_text();
        sock = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        // The descriptor is still -1 when SetUp gave up before opening the socket.
        if (sock >= 0)
            clib_close(sock);
    }

    // Hides the system's ioctl inside the tests and returns an errno value instead of -1, so a
    // call can be compared directly with 0, EPERM or ENXIO.
    int ioctl(uint32_t cmd, void *arg) { return result(clib_ioctl(sock, cmd, arg)); }

    // ifconfig with these words, as root or as the other user: exit code and output.
    korvan_test::ChildRun ifconfig(uid_t uid, const std::vector<std::string> &words)
    {
        std::vector<std::string> argv;
        if (uid != 0) {
            // The static local is filled on the first call for a non-root user and reused by the
            // later ones, so the copy is made once per test process.
            static const std::string copy = korvan_test::program_for_other_users(ifconfig_path());
            // setpriv changes the ids, drops the supplementary groups and then executes the tool.
            // For uid 1000 and the words "lo6 down" the line becomes: setpriv --reuid=1000
            // --regid=1000 --clear-groups, the copy's path, lo6 down.
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                    copy};
        } else {
            argv = {ifconfig_path()};
        }
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        // The tests search r.out for error messages as well as for listings, so both streams have
        // to end up there.
        opt.merge_stderr = true;
        return korvan_test::run_child(argv, opt);
    }

    // A request made by a child process that gave up root: its errno (0 for success).
    int as_other_user(uint32_t cmd, const void *arg, size_t len)
    {
        // The caller's argument is const, but a command may write its reply into the buffer it is
        // given. The copy is made before the fork, so the child need not allocate it.
        std::vector<uint8_t> copy(static_cast<const uint8_t *>(arg), static_cast<const uint8_t *>(arg) + len);
        pid_t pid = fork();
        if (pid == 0) {
            // The group ids go first: once the user ids are changed the process may no longer
            // change its groups. Setting the real, effective and saved ids together leaves no way
            // back to root.
            if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
                _exit(250);
            // A new socket is opened under the reduced ids, because the inherited one was opened
            // by root.
            int s = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
            if (s < 0)
                _exit(251);
            int rc = clib_ioctl(s, cmd, copy.data());
            // The errno travels in the exit status, which holds eight bits. _exit leaves out the
            // exit handlers and stdio buffers inherited from the test process. The setup failures
            // 250 and 251 match neither EPERM nor 0, so they show up as a failed expectation.
            _exit(rc < 0 ? (errno & 0xff) : 0);
        }
        int st = 0;
        // A child that hangs for 30 seconds or dies from a signal gives -1, which is no errno and
        // so matches no expected result.
        if (!korvan_test::wait_bounded(pid, 30000, &st) || !WIFEXITED(st))
            return -1;
        return WEXITSTATUS(st);
    }
};

init_test::root_dir *Ioctls::root = nullptr;
init_test::manager *Ioctls::mgr = nullptr;

TEST_F(Ioctls, SettingCommandsNeedTheSuperuser)
{
    ASSERT_EQ(geteuid(), 0u) << "the test runs clients as root and as uid " << kOther;
    struct ifreq lo = request("lo0");
    ASSERT_EQ(ioctl(SIOCGIFFLAGS, &lo), 0);
    struct if_laddrreq la;
    std::memset(&la, 0, sizeof la);
    std::strcpy(la.iflr_name, "lo0");
    // The first two address bytes are the length and the family, the same layout that the
    // link-address checks on lo4 use.
    la.addr[0] = 8;
    la.addr[1] = PLAT_AF_LINK;
    struct ifcapreq cap;
    std::memset(&cap, 0, sizeof cap);
    std::strcpy(cap.ifcr_name, "lo0");
    struct ifreq create = request("lo7");
    struct row {
        const char *what;
        uint32_t cmd;
        const void *arg;
        size_t len;
    } rows[] = {
        {"SIOCSIFFLAGS", SIOCSIFFLAGS, &lo, sizeof lo},
        {"SIOCSIFMETRIC", SIOCSIFMETRIC, &lo, sizeof lo},
        {"SIOCSIFMTU", SIOCSIFMTU, &lo, sizeof lo},
        {"SIOCADDMULTI", SIOCADDMULTI, &lo, sizeof lo},
        {"SIOCDELMULTI", SIOCDELMULTI, &lo, sizeof lo},
        {"SIOCSIFMEDIA", SIOCSIFMEDIA, &lo, sizeof lo},
        {"SIOCZIFDATA", SIOCZIFDATA, &lo, sizeof lo},
        {"SIOCSIFCAP", SIOCSIFCAP, &cap, sizeof cap},
        {"SIOCIFCREATE", SIOCIFCREATE, &create, sizeof create},
        {"SIOCIFDESTROY", SIOCIFDESTROY, &lo, sizeof lo},
        {"add link address", SIOCALIFADDR, &la, sizeof la},
        {"delete link address", SIOCDLIFADDR, &la, sizeof la},
        {"old-form SIOCSIFFLAGS", 0x80206910u, &lo, 32},
        {"old-form SIOCSIFMTU", 0x8020697fu, &lo, 32},
    };
    // The arguments name an existing interface, except for the create, so EPERM shows that the
    // privilege check answered and not a failed lookup.
    for (const row &r : rows)
        EXPECT_EQ(as_other_user(r.cmd, r.arg, r.len), EPERM) << r.what;
    // Looking is anyone's.
    EXPECT_EQ(as_other_user(SIOCGIFFLAGS, &lo, sizeof lo), 0);
    EXPECT_EQ(as_other_user(0xc0206911u, &lo, 32), 0) << "old-form SIOCGIFFLAGS";
    // And lo7 was not made by the refused create.
    struct ifreq q = request("lo7");
    // ENXIO is the answer for a name that no interface has.
    EXPECT_EQ(ioctl(SIOCGIFFLAGS, &q), ENXIO);
}

TEST_F(Ioctls, FlagsAClientCannotChange)
{
    struct ifreq r = request("lo0");
    ASSERT_EQ(ioctl(SIOCGIFFLAGS, &r), 0);
    int before = r.ifr_flags;
    ASSERT_TRUE(before & IFF_RUNNING);
    // Ask for PROMISC on and RUNNING off, and UP.
    r.ifr_flags = (before | IFF_PROMISC | IFF_UP) & ~IFF_RUNNING;
    // The call succeeds although two of the requested changes are not carried out: bits a client
    // may not change are dropped, not refused. The flags have to be read back to see what took
    // effect.
    EXPECT_EQ(ioctl(SIOCSIFFLAGS, &r), 0);
    struct ifreq g = request("lo0");
    ASSERT_EQ(ioctl(SIOCGIFFLAGS, &g), 0);
    EXPECT_TRUE(g.ifr_flags & IFF_UP);
    EXPECT_TRUE(g.ifr_flags & IFF_RUNNING) << "RUNNING is the driver's";
    EXPECT_FALSE(g.ifr_flags & IFF_PROMISC) << "PROMISC follows its users";
    // The old 32-byte form reads the same flags.
    uint8_t old[32] = {};
    std::memcpy(old, "lo0", 3);
    EXPECT_EQ(ioctl(0xc0206911u, old), 0);
    int32_t oflags;
    // In the old form the flags follow the 16-byte name. memcpy reads them from the byte array
    // without relying on its alignment.
    std::memcpy(&oflags, old + 16, 4);
    EXPECT_EQ(oflags, g.ifr_flags);
}

TEST_F(Ioctls, NamesAndIndexes)
{
    struct row {
        const char *name;
        int err;
    } rows[] = {
        {"lo0", 0}, {"1", 0}, {"1a", ENXIO}, {"0", ENXIO}, {"65535", ENXIO}, {"999999999999999", ENXIO},
        {"en0", ENXIO}, {"en999999999999999", ENXIO}, {"", ENXIO},
    };
    // A name made of digits alone is taken as an interface index: "1" finds one, while 0 and 65535
    // have none. "1a" shows that trailing characters spoil the number, and the long rows that a
    // huge number does not wrap round to a valid index.
    for (const row &r : rows) {
        struct ifreq q = request(r.name);
        EXPECT_EQ(ioctl(SIOCGIFFLAGS, &q), r.err) << '"' << r.name << '"';
    }
    // Sixteen characters without a terminator are never a name.
    struct ifreq q;
    // The name is filled directly because request() would have put a zero byte at the end.
    std::memset(q.ifr_name, 'x', sizeof q.ifr_name);
    EXPECT_EQ(ioctl(SIOCGIFFLAGS, &q), ENXIO);
}

TEST_F(Ioctls, ClonersAndTheirList)
{
    struct ifreq c = request("lo5");
    EXPECT_EQ(ioctl(SIOCIFCREATE, &c), 0);
    // The order matters: the first create made lo5, so the same request now meets an existing
    // name. The next two fail with EINVAL instead, one for a missing unit number and one for a
    // prefix that no cloner has.
    EXPECT_EQ(ioctl(SIOCIFCREATE, &c), EEXIST);
    struct ifreq bare = request("lo");
    EXPECT_EQ(ioctl(SIOCIFCREATE, &bare), EINVAL);
    struct ifreq unknown = request("zz3");
    EXPECT_EQ(ioctl(SIOCIFCREATE, &unknown), EINVAL);
    struct ifreq lo0 = request("lo0");
    // Here EPERM has nothing to do with the caller, who is root: lo0 itself may not be destroyed.
    EXPECT_EQ(ioctl(SIOCIFDESTROY, &lo0), EPERM);
    // The list: total only without a buffer, then the names.
    struct if_clonereq req = {0, 0, 0};
    EXPECT_EQ(ioctl(SIOCIFGCLONERS, &req), 0);
    ASSERT_GE(req.ifcr_total, 1);
    // Each name takes a slot of 16 bytes. The '#' filling makes slots that were not written
    // recognisable.
    std::vector<char> names(static_cast<size_t>(req.ifcr_total) * 16, '#');
    req.ifcr_count = req.ifcr_total;
    // Describes the buffer belonging to a pointer field of the request: the field's offset, the
    // memory and its size. The pointer field in the request itself stays 0.
    struct clib_embed e = {offsetof(struct if_clonereq, ifcr_buffer), names.data(), names.size()};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCIFGCLONERS, &req, sizeof req, &e, 1), 0) << std::strerror(errno);
    bool lo_there = false;
    for (int i = 0; i < req.ifcr_total; i++)
        lo_there |= std::string(&names[static_cast<size_t>(i) * 16]) == "lo";
    EXPECT_TRUE(lo_there);
    // A short count: that many names and no more.
    std::vector<char> two(32, '#');
    req.ifcr_count = 1;
    struct clib_embed e2 = {offsetof(struct if_clonereq, ifcr_buffer), two.data(), two.size()};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCIFGCLONERS, &req, sizeof req, &e2, 1), 0);
    // One name was asked for and there is room for two, so the first slot must have changed and
    // the second must still hold its filling.
    EXPECT_NE(two[0], '#');
    EXPECT_EQ(two[16], '#') << "nothing past the count";
    EXPECT_EQ(ioctl(SIOCIFDESTROY, &c), 0);
    EXPECT_EQ(ioctl(SIOCIFDESTROY, &c), ENXIO);
}

TEST_F(Ioctls, TheInterfaceList)
{
    struct ifreq c = request("lo3");
    ASSERT_EQ(ioctl(SIOCIFCREATE, &c), 0);
    // Without a buffer: only the size; with one, the records.
    struct ifconf ifc = {0, 0};
    std::vector<uint8_t> buf(4096, 0xee);
    // ifc_len works both ways: it goes in as the room available and comes back as the bytes used.
    ifc.ifc_len = static_cast<int32_t>(buf.size());
    struct clib_embed e = {offsetof(struct ifconf, ifc_buf), buf.data(), buf.size()};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCGIFCONF, &ifc, sizeof ifc, &e, 1), 0) << std::strerror(errno);
    // lo0 and the lo3 just made give at least two records. In this layout they all have the same
    // size, which is why the loop below can step by IFREQ_SIZE.
    ASSERT_GE(ifc.ifc_len, 2 * IFREQ_SIZE);
    EXPECT_EQ(ifc.ifc_len % IFREQ_SIZE, 0);
    std::vector<std::string> names;
    for (int off = 0; off < ifc.ifc_len; off += IFREQ_SIZE)
        names.emplace_back(reinterpret_cast<const char *>(buf.data() + off));
    EXPECT_NE(std::find(names.begin(), names.end(), "lo0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "lo3"), names.end());
    // A buffer for one record takes one.
    struct ifconf one = {IFREQ_SIZE, 0};
    struct clib_embed e1 = {offsetof(struct ifconf, ifc_buf), buf.data(), IFREQ_SIZE};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCGIFCONF, &one, sizeof one, &e1, 1), 0);
    EXPECT_EQ(one.ifc_len, IFREQ_SIZE);
    EXPECT_EQ(ioctl(SIOCIFDESTROY, &c), 0);
}

TEST_F(Ioctls, TheOlderInterfaceLists)
{
    // Entries are 32 bytes (name, then a 16-byte address); an address longer than that (lo0's
    // IPv6 ones, 28 bytes) is left out of the oldest list and takes 16 + its length in the other.
    struct row {
        uint32_t cmd;
        uint8_t b16, b17;   // what stands where length and family stand in the current layout
        bool long_addresses;
    } rows[] = {{OSIOCGIFCONF, PLAT_AF_LINK, 0, false}, {SIOCGIFCONF_ALT, 11, PLAT_AF_LINK, true}};
    for (const row &r : rows) {
        std::vector<uint8_t> buf(1024, 0xee);
        struct ifconf ifc = {static_cast<int32_t>(buf.size()), 0};
        struct clib_embed e = {offsetof(struct ifconf, ifc_buf), buf.data(), buf.size()};
        ASSERT_EQ(clib_ioctl_embedded(sock, r.cmd, &ifc, sizeof ifc, &e, 1), 0) << std::hex << r.cmd;
        ASSERT_GE(ifc.ifc_len, 32);
        EXPECT_STREQ(reinterpret_cast<const char *>(buf.data()), "lo0");
        EXPECT_EQ(buf[16], r.b16) << std::hex << r.cmd;
        EXPECT_EQ(buf[17], r.b17) << std::hex << r.cmd;
        int off = 0, long_entries = 0;
        while (off + 32 <= ifc.ifc_len) {
            // Byte 16 holds a length only in the newer of these two layouts. In the oldest one it
            // is the family, so the address size is taken as a fixed 16.
            uint8_t len = r.long_addresses ? buf[off + 16] : 16;
            // A length of 11 still takes the minimum entry of 32 bytes, while an IPv6 address of
            // 28 takes 16 + 28 = 44. As the size is never below 32, the walk always moves forward.
            int size = len > 16 ? 16 + len : 32;
            if (size != 32) {
                EXPECT_EQ(len, 28) << "only IPv6 addresses are longer";
                EXPECT_EQ(buf[off + 17], PLAT_AF_INET6);
                long_entries++;
            }
            off += size;
        }
        EXPECT_EQ(off, ifc.ifc_len) << std::hex << r.cmd << ": the entries fill the list exactly";
        // Compares two truth values: the oldest list must have no long entry, the other at least
        // one.
        EXPECT_EQ(long_entries > 0, r.long_addresses) << std::hex << r.cmd;
        // Without a buffer: the size needed.
        struct ifconf size_only = {0, 0};
        EXPECT_EQ(ioctl(r.cmd, &size_only), 0);
        EXPECT_EQ(size_only.ifc_len, ifc.ifc_len);
    }
}

TEST_F(Ioctls, LoopbackMtuStatisticsAndAbsentFamilies)
{
    struct ifreq c = request("lo4");
    ASSERT_EQ(ioctl(SIOCIFCREATE, &c), 0);
    struct ifreq m = request("lo4");
    m.ifr_mtu = 65960;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &m), 0);
    m.ifr_mtu = 65961;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &m), EINVAL);
    struct ifreq g = request("lo4");
    ASSERT_EQ(ioctl(SIOCGIFMTU, &g), 0);
    // The refused 65961 must leave the value set before it in place.
    EXPECT_EQ(g.ifr_mtu, 65960);
    struct ifreq d = request("lo4");
    ASSERT_EQ(ioctl(SIOCGIFDATA, &d), 0);
    struct if_data data;
    // The statistics lie inside the request itself, not behind a pointer, so they are copied out
    // of the union.
    std::memcpy(&data, d.ifr_ifru.ifru_data, sizeof data);
    EXPECT_EQ(data.ifi_type, IFT_LOOP);
    EXPECT_EQ(data.ifi_mtu, 65960u);
    struct ifreq dlt = request("lo4");
    ASSERT_EQ(ioctl(SIOCGIFDLT, &dlt), 0);
    EXPECT_EQ(dlt.ifr_dlt, 0);
    struct ifreq metric = request("lo4");
    // A negative value shows that the metric keeps its sign on the way in and out.
    metric.ifr_metric = -3;
    EXPECT_EQ(ioctl(SIOCSIFMETRIC, &metric), 0);
    struct ifreq gm = request("lo4");
    ASSERT_EQ(ioctl(SIOCGIFMETRIC, &gm), 0);
    EXPECT_EQ(gm.ifr_metric, -3);
    // The link-address commands want AF_LINK and this interface's address length.
    struct if_laddrreq la;
    std::memset(&la, 0, sizeof la);
    std::strcpy(la.iflr_name, "lo4");
    la.addr[0] = 16;
    la.addr[1] = PLAT_AF_INET;
    EXPECT_EQ(ioctl(SIOCGLIFADDR, &la), ENOTTY);
    la.addr[0] = 8;
    la.addr[1] = PLAT_AF_LINK;
    EXPECT_EQ(ioctl(SIOCGLIFADDR, &la), 0) << "the interface's link address (no address bytes)";
    EXPECT_EQ(la.flags, static_cast<uint32_t>(IFLR_ACTIVE));
    EXPECT_EQ(ioctl(SIOCDLIFADDR, &la), EBUSY) << "the active link address stays";
    // An address command for a family no protocol of this socket serves.
    uint8_t alias[64] = {};
    std::memcpy(alias, "lo4", 3);
    // After the 16-byte name come the address length and the family. The suite's socket is a local
    // one, so an IPv4 address command finds no protocol to handle it; ifconfig goes through an
    // inet socket and succeeds in the next test.
    alias[16] = 16;
    alias[17] = PLAT_AF_INET;
    EXPECT_EQ(ioctl(SIOCAIFADDR, alias), EOPNOTSUPP);
    EXPECT_EQ(ioctl(SIOCIFDESTROY, &c), 0);
}

TEST_F(Ioctls, IfconfigAsRootAndAsAnotherUser)
{
    ASSERT_EQ(geteuid(), 0u);
    // The steps of this test build on each other: lo6 is made here, has to survive the refused
    // commands, gains and loses an address, and is destroyed near the end.
    korvan_test::ChildRun r = ifconfig(0, {"lo6", "create", "mtu", "9000", "up"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig(0, {});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("lo0: flags=0x"), std::string::npos) << r.out;
    // 0x8049 is the sum of the flags listed: UP 0x1, LOOPBACK 0x8, RUNNING 0x40 and MULTICAST
    // 0x8000.
    EXPECT_NE(r.out.find("lo6: flags=0x8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 9000"), std::string::npos) << r.out;
    r = ifconfig(kOther, {"-v", "lo6"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("input: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("output: "), std::string::npos) << r.out;
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"lo6", "down"}, {"lo6", "mtu", "1000"}, {"lo6", "destroy"}, {"lo8", "create"}}) {
        // Exit code 1 means that a request was refused; 2, seen at the end of this test, means
        // that the command line itself was wrong.
        r = ifconfig(kOther, words);
        EXPECT_EQ(r.exit_code(), 1) << r.describe();
        EXPECT_NE(r.out.find("Operation not permitted"), std::string::npos) << r.out;
    }
    r = ifconfig(0, {"lo6", "mtu", "65961"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out.find("ifconfig: lo6: SIOCSIFMTU: Invalid argument"), std::string::npos) << r.out;
    // IPv4 addresses through an inet socket: the superuser's only.
    r = ifconfig(kOther, {"lo6", "inet", "192.0.2.1/24"});
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_NE(r.out.find("SIOCAIFADDR: Operation not permitted"), std::string::npos) << r.out;
    r = ifconfig(0, {"lo6", "inet", "192.0.2.1/24"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig(kOther, {"lo6"});
    // The prefix length 24 given above is listed as the mask 0xffffff00. The other user may read
    // what only root could set.
    EXPECT_NE(r.out.find("\tinet 192.0.2.1 netmask 0xffffff00\n"), std::string::npos) << r.out;
    r = ifconfig(0, {"lo6", "inet", "192.0.2.1", "-alias"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig(0, {"lo6", "inet", "192.0.2.1", "-alias"});
    EXPECT_EQ(r.exit_code(), 1) << "gone already: " << r.describe();
    r = ifconfig(0, {"lo6"});
    EXPECT_EQ(r.out.find("inet 192.0.2.1"), std::string::npos) << r.out;
    r = ifconfig(0, {"-C"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_NE(r.out.find("lo"), std::string::npos) << r.out;
    r = ifconfig(0, {"lo6", "destroy"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig(0, {"lo6"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out.find("ifconfig: lo6: SIOCGIFFLAGS:"), std::string::npos) << r.out;
    // lo6 is already gone, yet the answer is 2 and not 1: the bad number is found before the
    // missing interface matters.
    r = ifconfig(0, {"lo6", "mtu", "x"});
    EXPECT_EQ(r.exit_code(), 2) << r.out;
}

// "up" and "down" anywhere on the line, the flag set after the rest of the line.
TEST_F(Ioctls, IfconfigTakesUpAndDownAnywhereOnTheLine)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_EQ(ifconfig(0, {"lo7", "create"}).exit_code(), 0);
    // The cases run in order on the same lo7, and each starts from the state the one before it
    // left. The fourth names both "up" and "down" and is refused with 2, so the interface stays up
    // from the third. The fifth removes the address that the first one added.
    struct {
        std::vector<std::string> words;
        int exit_code;
        bool up;
        const char *shows;   // in the listing afterwards, or null
    } cases[] = {
        {{"lo7", "inet", "192.0.2.7/24", "up"}, 0, true, "\tinet 192.0.2.7 netmask 0xffffff00\n"},
        {{"lo7", "down", "mtu", "1400"}, 0, false, " mtu 1400\n"},
        {{"lo7", "mtu", "1500", "up"}, 0, true, " mtu 1500\n"},
        {{"lo7", "up", "inet", "192.0.2.8/24", "down"}, 2, true, nullptr},
        {{"lo7", "inet", "192.0.2.7", "-alias", "down"}, 0, false, nullptr},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        korvan_test::ChildRun r = ifconfig(0, c.words);
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.describe();
        r = ifconfig(0, {"lo7"});
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
        // UP is the first name in the flag list, so "<UP," is found exactly when the interface is
        // up and has another flag after it.
        EXPECT_EQ(r.out.find("<UP,") != std::string::npos, c.up) << r.out;
        if (c.shows != nullptr) {
            EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(ifconfig(0, {"lo7", "destroy"}).exit_code(), 0);
}

}  // namespace

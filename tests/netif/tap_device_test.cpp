// tap devices through the client library against the manager as a process: the cloning node's
// numbering and reuse, fixed nodes, the unit a cloning open takes when all five exist; Linux
// pinging the manager through a relay to a Linux TAP in a namespace; reads on a down interface,
// non-blocking reads, poll, a short read and bytes readable; oversize and runt writes; MTU
// limits; the MAC's sysctl node; a file whose unit was destroyed (and remade under its number)
// reaching nothing of the new unit; frames queued while no client has the unit.
#include "device_env.h"

#include <fcntl.h>

#include "plat/byteorder.h"
#include "sigio_wait.h"
#include "sys/netif/bpf_wire.h"
#include "sys/socket/socket_defs.h"

using namespace device_test;
using namespace korvan_test::pkt;

namespace {

constexpr unsigned long kTapGIfName = 0x40906500u;
constexpr unsigned long kTapGIfNameOld = 0x40206500u;

class TapDevice : public DeviceSuite {
protected:
    int open_tap(const std::string &node = "/dev/tap")
    {
        int fd = clib_open(node.c_str(), PLAT_O_RDWR);
        return fd >= 0 ? keep(fd) : -errno;
    }
    static std::string name_of(int fd, unsigned long cmd = kTapGIfName)
    {
        uint8_t r[144] = {};
        if (clib_ioctl(fd, cmd, r) < 0)
            return "error " + std::to_string(errno);
        return std::string(reinterpret_cast<char *>(r));
    }
    // A capture descriptor bound to the interface, to send frames through it (a BPF write).
    int writer_on(const std::string &ifname)
    {
        int fd = keep(clib_open("/dev/bpf", PLAT_O_RDWR));
        uint8_t ifr[144] = {};
        std::memcpy(ifr, ifname.data(), ifname.size());
        EXPECT_EQ(result(clib_ioctl(fd, BIOCSETIF, ifr)), 0) << ifname;
        return fd;
    }
    static Bytes frame(size_t len)
    {
        Bytes f = {0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x08, 0x88, 0xb5};
        f.resize(len, 0x5a);
        return f;
    }
    static std::string sysctl(const std::string &word)
    {
        return tool("tools/sysctl/sysctl", {word}).out;
    }
    // A unit that comes up sends IPv6 messages of its own (listener reports, duplicate address
    // detection, router solicitations), some at once and some within a second or so; they reach
    // the unit's client like any other frame.
    static bool own_ipv6(const uint8_t *b, ssize_t n) { return n >= 14 && get_be16(b, 12) == 0x86dd; }
    // The next frame on fd that is not one of those (up to len bytes of it), waiting up to
    // bound_ms for each: its length, or -errno (-EWOULDBLOCK when nothing else came).
    static ssize_t next_frame(int fd, uint8_t *b, size_t len, int bound_ms = 5000)
    {
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (clib_poll(&p, 1, bound_ms) <= 0)
                return -EWOULDBLOCK;
            ssize_t n = clib_read(fd, b, len);
            if (n < 0)
                return -errno;
            if (!own_ipv6(b, n))
                return n;
        }
    }
};

TEST_F(TapDevice, TheCloningNodeNumbersAndReuses)
{
    int a = open_tap(), b = open_tap();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(name_of(a), "tap0");
    EXPECT_EQ(name_of(b, kTapGIfNameOld), "tap1") << "the 32-byte request";
    EXPECT_EQ(ifconfig({"tap1"}).exit_code(), 0);
    forget(a);
    EXPECT_NE(ifconfig({"tap0"}).exit_code(), 0) << "the close destroyed tap0";
    int c = open_tap();
    EXPECT_EQ(name_of(c), "tap0") << "the lowest free number again";
    EXPECT_EQ(open_tap("/dev/tap2"), -ENXIO) << "a fixed node makes no unit";
    EXPECT_EQ(open_tap("/dev/tap1"), -EBUSY) << "tap1 is open";
    int32_t v = 0;
    EXPECT_EQ(result(clib_ioctl(c, 0x40047400u, &v)), ENOTTY);
}

TEST_F(TapDevice, WithAllFiveUnitsTheLastIsTaken)
{
    ASSERT_EQ(ifconfig({"tap4", "create"}).exit_code(), 0);
    ASSERT_EQ(ifconfig({"tap2", "create"}).exit_code(), 0);
    EXPECT_GE(open_tap("/dev/tap2"), 0) << "a fixed node opens the unit the cloner made";
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++)
        names.push_back(name_of(open_tap()));
    EXPECT_EQ(names, (std::vector<std::string>{"tap0", "tap1", "tap3"}));
    int last = open_tap();
    ASSERT_GE(last, 0) << "all five exist: unit 4, made by the cloner and closed";
    EXPECT_EQ(name_of(last), "tap4");
    EXPECT_EQ(open_tap(), -EBUSY) << "and now open";
}

TEST_F(TapDevice, LinuxPingsThroughARelay)
{
    int fd = open_tap();
    ASSERT_GE(fd, 0);
    std::string tap = name_of(fd);
    ASSERT_EQ(add_address(tap, "198.51.100.1", "255.255.255.0"), 0);
    std::string lname = base + "v";
    int lfd = linux_tun::open_device(lname, true);
    ASSERT_GE(lfd, 0) << std::strerror(errno);
    ASSERT_EQ(sh("ip link set " + lname + " netns " + ns), 0);
    sh(in("sysctl -qw net.ipv6.conf." + lname + ".disable_ipv6=1"));
    ASSERT_EQ(sh("ip -n " + ns + " addr add 198.51.100.2/24 dev " + lname), 0);
    ASSERT_EQ(sh("ip -n " + ns + " link set " + lname + " up"), 0);
    {
        Relay relay(fd, lfd);
        EXPECT_EQ(sh(in("ping -c 3 -i 0.2 -W 5 198.51.100.1 >/dev/null 2>&1")), 0) << "Linux pinged through " << tap;
        EXPECT_GE(relay.to_linux(), 4u) << "an ARP reply and three echo replies; to us " << relay.to_us();
    }
    // The MAC Linux learnt is the unit's own, with the fixed prefix.
    std::string neigh;
    FILE *p = popen(in("ip neigh show 198.51.100.1").c_str(), "r");
    char buf[256] = {};
    if (p != nullptr) {
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        neigh.assign(buf, n);
        pclose(p);
    }
    EXPECT_NE(neigh.find("lladdr f2:0b:a4:"), std::string::npos) << neigh;
    close(lfd);
}

TEST_F(TapDevice, ReadsAndWritesAtTheEdges)
{
    int fd = open_tap();
    ASSERT_GE(fd, 0);
    std::string tap = name_of(fd);
    uint8_t b[2048];
    EXPECT_EQ(result(clib_read(fd, b, sizeof b)), EHOSTDOWN) << "down";
    ASSERT_EQ(ifconfig({tap, "up"}).exit_code(), 0);
    ASSERT_EQ(result(clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK)), 0);
    // Nothing queued but the unit's own messages: a read that finds none fails at once, and
    // poll finds nothing, or one of them.
    ssize_t got = 0;
    for (int i = 0; i < 20 && (got = clib_read(fd, b, sizeof b)) >= 0; i++)
        EXPECT_TRUE(own_ipv6(b, got)) << "only the unit's own frames are queued, not one of " << got << " bytes";
    EXPECT_EQ(got < 0 ? errno : 0, EWOULDBLOCK) << "nothing queued";
    struct pollfd p = {fd, POLLIN, 0};
    if (clib_poll(&p, 1, 0) != 0) {
        got = clib_read(fd, b, sizeof b);
        EXPECT_TRUE(own_ipv6(b, got)) << "poll found a frame of " << got << " bytes";
    }
    int w = writer_on(tap);
    Bytes f = frame(100);
    ASSERT_EQ(clib_write(w, f.data(), f.size()), 100);
    p.revents = 0;
    ASSERT_EQ(clib_poll(&p, 1, 5000), 1) << "a frame waits";
    // The next frame's length, once any of the unit's own queued before it are taken.
    int32_t n = 0;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
        if (n == 100)
            break;
        got = clib_read(fd, b, sizeof b);
        ASSERT_TRUE(own_ipv6(b, got)) << "FIONREAD said " << n << ", the frame read has " << got << " bytes";
    }
    EXPECT_EQ(n, 100) << "the next frame's length";
    ASSERT_EQ(ifconfig({tap, "down"}).exit_code(), 0);
    EXPECT_EQ(result(clib_read(fd, b, sizeof b)), EHOSTDOWN) << "down, with a frame queued";
    ASSERT_EQ(ifconfig({tap, "up"}).exit_code(), 0);
    ASSERT_EQ(clib_write(w, f.data(), f.size()), 100);
    // A short read takes the head of the frame.
    got = next_frame(fd, b, 20);
    EXPECT_EQ(got, 20);
    EXPECT_EQ(std::memcmp(b, f.data(), 6), 0) << "the destination written";
    EXPECT_EQ(get_be16(b, 12), 0x88b5);
    // Writes: a runt goes to Ethernet input, which counts it; an oversize write is refused.
    Bytes runt(10, 0x02);
    EXPECT_EQ(clib_write(fd, runt.data(), runt.size()), 10);
    Bytes huge(9100, 0);
    EXPECT_EQ(result(clib_write(fd, huge.data(), huge.size())), EMSGSIZE);
    korvan_test::ChildRun r = ifconfig({"-v", tap});
    EXPECT_NE(r.out.find("multicasts, 2 errors"), std::string::npos) << "the runt and the oversize write\n" << r.out;
}

// The MTU of a tap takes 46 to the jumbo size, and decides what may be sent on it: a capture
// descriptor's write of a frame one byte over the MTU is refused, one at the MTU reaches the
// client whole.
TEST_F(TapDevice, MtuLimits)
{
    int fd = open_tap();
    ASSERT_GE(fd, 0);
    std::string tap = name_of(fd);
    ASSERT_EQ(ifconfig({tap, "up"}).exit_code(), 0);
    struct {
        const char *mtu;
        bool ok;
    } rows[] = {{"45", false}, {"9001", false}, {"46", true}, {"9000", true}, {"1000", true}};
    for (auto row : rows)
        EXPECT_EQ(ifconfig({tap, "mtu", row.mtu}).exit_code() == 0, row.ok) << row.mtu;
    EXPECT_NE(ifconfig({tap}).out.find("mtu 1000"), std::string::npos);
    int w = writer_on(tap);
    Bytes over = frame(14 + 1001);
    EXPECT_EQ(result(clib_write(w, over.data(), over.size())), EMSGSIZE);
    Bytes at = frame(14 + 1000);
    ASSERT_EQ(clib_write(w, at.data(), at.size()), static_cast<ssize_t>(at.size()));
    // The frame, past the interface's own IPv6 messages of its bring-up.
    uint8_t b[2048];
    ssize_t got = next_frame(fd, b, sizeof b);
    EXPECT_EQ(got, static_cast<ssize_t>(at.size()));
    EXPECT_EQ(std::memcmp(b, at.data(), 6), 0) << "the destination";
    EXPECT_EQ(std::memcmp(b + 12, at.data() + 12, at.size() - 12), 0) << "type and payload (the source is the tap's)";
}

// In asynchronous mode the owner gets SIGIO when a frame is queued for it.
TEST_F(TapDevice, TheOwnerIsSignalledInAsynchronousMode)
{
    int fd = open_tap();
    ASSERT_GE(fd, 0);
    std::string tap = name_of(fd);
    ASSERT_EQ(ifconfig({tap, "up"}).exit_code(), 0);
    int32_t other = getpid() + 1000000, me = getpid(), on = 1, got = 0;
    EXPECT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &other)), EOPNOTSUPP) << "another process";
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &me)), 0);
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOGETOWN, &got)), 0);
    EXPECT_EQ(got, me);
    sigio_wait::Counter sigio;
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOASYNC, &on)), 0);
    int w = writer_on(tap);
    Bytes f = frame(60);
    ASSERT_EQ(clib_write(w, f.data(), f.size()), 60);
    EXPECT_TRUE(sigio.wait_for(1)) << "the frame was queued";
    uint8_t b[128];
    EXPECT_EQ(next_frame(fd, b, sizeof b), 60);
    int32_t off = 0;
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOASYNC, &off)), 0);
}

TEST_F(TapDevice, TheMacNode)
{
    int a = open_tap(), b = open_tap();
    std::string na = name_of(a), nb = name_of(b);
    std::string ta = sysctl("net.link.tap." + na), tb = sysctl("net.link.tap." + nb);
    EXPECT_NE(ta.find("f2:0b:a4:"), std::string::npos) << ta;
    EXPECT_NE(ta, tb) << "two units, two addresses";
    korvan_test::ChildRun r = tool("tools/sysctl/sysctl", {"net.link.tap." + na + "=02:11:22:33:44:55"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = ifconfig({na});
    EXPECT_NE(r.out.find("address: 02:11:22:33:44:55"), std::string::npos) << r.out;
    r = tool("tools/sysctl/sysctl", {"net.link.tap." + na + "=0211223344"});
    EXPECT_NE(r.exit_code(), 0) << "10 characters: " << r.out;
    r = tool("tools/sysctl/sysctl", {"net.link.tap." + na + "=zz:11:22:33:44:55"});
    EXPECT_NE(r.exit_code(), 0) << "not an address: " << r.out;
    forget(a);
    EXPECT_EQ(sysctl("net.link.tap." + na).find("f2:0b"), std::string::npos) << "the node went with the unit";
}

TEST_F(TapDevice, AFileWhoseUnitWentReachesNothingOfTheNext)
{
    int old = open_tap();
    ASSERT_EQ(name_of(old), "tap0");
    ASSERT_EQ(ifconfig({"tap0", "destroy"}).exit_code(), 0);
    uint8_t b[2048];
    EXPECT_EQ(result(clib_read(old, b, sizeof b)), ENXIO);
    int fresh = open_tap();
    ASSERT_EQ(name_of(fresh), "tap0") << "a new unit under the same number";
    ASSERT_EQ(ifconfig({"tap0", "up"}).exit_code(), 0);
    int w = writer_on("tap0");
    Bytes f = frame(80);
    ASSERT_EQ(clib_write(w, f.data(), f.size()), 80);
    EXPECT_EQ(result(clib_read(old, b, sizeof b)), ENXIO) << "the old file does not see the new unit's frames";
    EXPECT_EQ(result(clib_write(old, f.data(), f.size())), ENXIO);
    EXPECT_EQ(next_frame(fresh, b, sizeof b), 80) << "the new one has it";
    forget(old);
    EXPECT_EQ(ifconfig({"tap0"}).exit_code(), 0) << "closing the old file left the new unit alone";
}

TEST_F(TapDevice, FramesQueuedWhileClosedAreDropped)
{
    ASSERT_EQ(ifconfig({"tap3", "create"}).exit_code(), 0);
    ASSERT_EQ(ifconfig({"tap3", "up"}).exit_code(), 0);
    int w = writer_on("tap3");
    Bytes f = frame(60);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(clib_write(w, f.data(), f.size()), 60);
    int fd = open_tap("/dev/tap3");
    ASSERT_GE(fd, 0);
    int32_t n = -1;
    ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
    EXPECT_EQ(n, 0) << "nothing was kept for a client that was not there";
    ASSERT_EQ(clib_write(w, f.data(), f.size()), 60);
    ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
    EXPECT_EQ(n, 60) << "with the client there, frames wait";
}

}  // namespace

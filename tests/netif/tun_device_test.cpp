// tun devices through the client library against the manager as a process: the first open
// makes the unit; reads need an address; a ping served by the test itself through the device,
// in each framing (plain, address-family word, socket-address prefix); Linux pinging the
// manager through a relay to a Linux TUN in a namespace; writes at the size limit and with bad
// framings; the mode ioctls; non-blocking reads, poll and bytes readable; a short read; a unit
// destroyed while open and revived for its client; units above 1023; the interface MTU and
// a close with packets queued; a full queue.
#include "device_env.h"

#include <fcntl.h>

#include "plat/byteorder.h"
#include "sigio_wait.h"
#include "sys/netif/if.h"
#include "sys/socket/socket_defs.h"

using namespace device_test;
using namespace korvan_test::pkt;

namespace {

constexpr unsigned long kTunSIfMode = 0x80047458u;
constexpr unsigned long kTunSLMode = 0x80047457u;
constexpr unsigned long kTunSIfHead = 0x80047442u;
constexpr unsigned long kTunGIfHead = 0x40047441u;

class TunDevice : public DeviceSuite {
protected:
    // /dev/tunN opened for reading and writing, with an address and a destination.
    int open_with_address(int unit, const char *addr, const char *dst)
    {
        int fd = keep(clib_open(("/dev/tun" + std::to_string(unit)).c_str(), PLAT_O_RDWR));
        EXPECT_GE(fd, 0) << std::strerror(errno);
        plain_framing(fd);
        EXPECT_EQ(add_address("tun" + std::to_string(unit), addr, "255.255.255.255", dst), 0);
        return fd;
    }
    // A unit keeps its framing from one client to the next: each test starts plain.
    static void plain_framing(int fd)
    {
        set_int(fd, kTunSLMode, 0);
        set_int(fd, kTunSIfHead, 0);
    }
    static Bytes read_packet(int fd, size_t room = 4096)
    {
        Bytes b(room);
        ssize_t n = clib_read(fd, b.data(), b.size());
        if (n < 0)
            return {};
        b.resize(static_cast<size_t>(n));
        return b;
    }
    static void set_int(int fd, unsigned long cmd, int32_t v) { ASSERT_EQ(result(clib_ioctl(fd, cmd, &v)), 0) << std::hex << cmd; }
};

TEST_F(TunDevice, TheFirstOpenMakesTheUnitAndReadsNeedAnAddress)
{
    EXPECT_NE(ifconfig({"tun3"}).exit_code(), 0) << "no tun3 yet";
    int fd = keep(clib_open("/dev/tun3", PLAT_O_RDWR));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    korvan_test::ChildRun r = ifconfig({"tun3"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("POINTOPOINT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mtu 1500"), std::string::npos) << r.out;
    uint8_t b[64];
    EXPECT_EQ(result(clib_read(fd, b, sizeof b)), EHOSTDOWN) << "no address yet";
    int again = clib_open("/dev/tun3", PLAT_O_RDWR);
    EXPECT_EQ(again < 0 ? errno : 0, EBUSY) << "one client at a time";
    if (again >= 0)
        clib_close(again);
}

TEST_F(TunDevice, APingServedByTheTestInEachFraming)
{
    int fd = open_with_address(0, "203.0.113.1", "203.0.113.2");
    struct framing {
        const char *what;
        unsigned long cmd;
        int32_t on;
        Bytes prefix;    // what a written packet carries in front
        size_t read_skip; // what a read packet carries in front
    } framings[] = {
        {"plain", kTunSIfHead, 0, {}, 0},
        {"address-family word", kTunSIfHead, 1, {0, 0, 0, 2}, 4},
        {"socket-address prefix", kTunSLMode, 1, {16, 2, 0, 0, 203, 0, 113, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
    };
    uint16_t seq = 1;
    for (const framing &f : framings) {
        set_int(fd, f.cmd, f.on);
        Bytes w = f.prefix;
        Bytes req = echo_request("203.0.113.2", "203.0.113.1", 0x77, seq);
        w.insert(w.end(), req.begin(), req.end());
        ASSERT_EQ(clib_write(fd, w.data(), w.size()), static_cast<ssize_t>(w.size())) << f.what << ": "
                                                                                    << std::strerror(errno);
        Bytes got = read_packet(fd);
        ASSERT_GT(got.size(), f.read_skip) << f.what;
        if (f.read_skip == 4) {
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0, 0, 0, 2})) << "big-endian family";
        }
        if (f.read_skip == 16) {
            EXPECT_EQ(got[0], 16) << "the destination's length";
            EXPECT_EQ(got[1], AF_INET);
            EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 8), (Bytes{203, 0, 113, 2}));
        }
        Bytes pkt(got.begin() + static_cast<long>(f.read_skip), got.end());
        EXPECT_TRUE(check(pkt, ipv4().src(ip4("203.0.113.1")).dst(ip4("203.0.113.2")).protocol(1) /
                                   icmp().type(0).id(0x77).seq(seq) / payload_size(16)))
            << f.what;
        seq++;
    }
    int32_t head = -1;
    ASSERT_EQ(result(clib_ioctl(fd, kTunGIfHead, &head)), 0);
    EXPECT_EQ(head, 0) << "the prefix mode turned the family word off";
}

// The capture device on a tun interface: link type 0, each packet behind a 4-byte family word
// in host order, the capture header 20 bytes so that the IPv4 header is aligned; both the
// packet the client wrote and the reply the stack routed to it.
TEST_F(TunDevice, TheCaptureDeviceSeesBothWaysWithAFamilyWord)
{
    int fd = open_with_address(3, "203.0.113.21", "203.0.113.22");
    int bpf = keep(clib_open("/dev/bpf", PLAT_O_RDWR));
    ASSERT_GE(bpf, 0);
    uint8_t ifr[144] = {};
    std::memcpy(ifr, "tun3", 4);
    ASSERT_EQ(result(clib_ioctl(bpf, 0x8090426cu, ifr)), 0);
    uint32_t v = 1;
    ASSERT_EQ(result(clib_ioctl(bpf, 0x80044270u, &v)), 0) << "immediate";
    ASSERT_EQ(result(clib_ioctl(bpf, 0x4004426au, &v)), 0);
    EXPECT_EQ(v, 0u) << "the null link type";
    Bytes req = echo_request("203.0.113.22", "203.0.113.21", 9, 1);
    ASSERT_EQ(clib_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    Bytes reply = read_packet(fd);
    ASSERT_FALSE(reply.empty());
    uint32_t size = 0;
    ASSERT_EQ(result(clib_ioctl(bpf, 0x40044266u, &size)), 0);
    Bytes buf(size);
    ssize_t n = clib_read(bpf, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    std::vector<Bytes> recs;
    for (size_t off = 0; off + 18 <= static_cast<size_t>(n);) {
        uint32_t caplen = get_le32(buf.data(), off + 8);
        uint16_t hdrlen = get_le16(buf.data(), off + 16);
        EXPECT_EQ(hdrlen, 20u);
        recs.emplace_back(buf.begin() + static_cast<long>(off + hdrlen), buf.begin() + static_cast<long>(off + hdrlen + caplen));
        off += (hdrlen + caplen + 3) & ~3u;
    }
    ASSERT_EQ(recs.size(), 2u) << "the request in, the reply out";
    for (const Bytes &r : recs)
        EXPECT_EQ(get_le32(r.data(), 0), static_cast<uint32_t>(AF_INET)) << "the family word, host order";
    EXPECT_EQ(Bytes(recs[0].begin() + 4, recs[0].end()), req);
    EXPECT_EQ(Bytes(recs[1].begin() + 4, recs[1].end()), reply);
}

TEST_F(TunDevice, LinuxPingsThroughARelay)
{
    int fd = open_with_address(1, "198.51.100.1", "198.51.100.2");
    std::string lname = base + "u";
    int lfd = linux_tun::open_device(lname, false);
    ASSERT_GE(lfd, 0) << std::strerror(errno);
    ASSERT_EQ(sh("ip link set " + lname + " netns " + ns), 0);
    ASSERT_EQ(sh("ip -n " + ns + " addr add 198.51.100.2 peer 198.51.100.1 dev " + lname), 0);
    ASSERT_EQ(sh("ip -n " + ns + " link set " + lname + " up"), 0);
    {
        Relay relay(fd, lfd);
        EXPECT_EQ(sh(in("ping -c 3 -i 0.2 -W 5 198.51.100.1 >/dev/null 2>&1")), 0) << "Linux pinged through tun1";
        EXPECT_GE(relay.to_linux(), 3u) << "to us " << relay.to_us();
        EXPECT_GE(relay.to_us(), 3u);
    }
    close(lfd);
}

TEST_F(TunDevice, WritesAtTheLimitAndWithBadFramings)
{
    int fd = open_with_address(2, "203.0.113.5", "203.0.113.6");
    Bytes big = echo_request("203.0.113.6", "203.0.113.5", 1, 1, 1500 - 28);
    EXPECT_EQ(clib_write(fd, big.data(), big.size()), 1500) << "1500 bytes pass";
    Bytes reply = read_packet(fd, 2000);
    EXPECT_EQ(reply.size(), 1500u) << "and are answered";
    Bytes bigger(1501, 0x45);
    EXPECT_EQ(result(clib_write(fd, bigger.data(), bigger.size())), EIO) << "1501 bytes";
    set_int(fd, kTunSIfHead, 1);
    Bytes af99 = {0, 0, 0, 99, 0x45};
    EXPECT_EQ(result(clib_write(fd, af99.data(), af99.size())), EAFNOSUPPORT);
    Bytes three = {0, 0, 0};
    EXPECT_EQ(result(clib_write(fd, three.data(), three.size())), EIO) << "a family word cut short";
    set_int(fd, kTunSLMode, 1);
    Bytes ten(10, 0);
    EXPECT_EQ(result(clib_write(fd, ten.data(), ten.size())), EIO) << "a socket address cut short";
    // A short read takes the head of a packet; the rest is gone.
    set_int(fd, kTunSLMode, 0);
    Bytes req = echo_request("203.0.113.6", "203.0.113.5", 2, 2, 100);
    ASSERT_EQ(clib_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    Bytes head = read_packet(fd, 20);
    EXPECT_EQ(head.size(), 20u);
    ASSERT_EQ(result(clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK)), 0);
    uint8_t b[64];
    EXPECT_EQ(result(clib_read(fd, b, sizeof b)), EWOULDBLOCK) << "nothing left of it";
}

TEST_F(TunDevice, ModesPollAndBytesReadable)
{
    int fd = keep(clib_open("/dev/tun0", PLAT_O_RDWR));
    ASSERT_GE(fd, 0);
    plain_framing(fd);
    int32_t both = IFF_POINTOPOINT | IFF_BROADCAST;
    EXPECT_EQ(result(clib_ioctl(fd, kTunSIfMode, &both)), EINVAL) << "both modes";
    int32_t none = 0;
    EXPECT_EQ(result(clib_ioctl(fd, kTunSIfMode, &none)), EINVAL) << "neither";
    int32_t bcast = IFF_BROADCAST;
    EXPECT_EQ(result(clib_ioctl(fd, kTunSIfMode, &bcast)), 0);
    korvan_test::ChildRun r = ifconfig({"tun0"});
    EXPECT_NE(r.out.find("BROADCAST"), std::string::npos) << r.out;
    int32_t p2p = IFF_POINTOPOINT;
    EXPECT_EQ(result(clib_ioctl(fd, kTunSIfMode, &p2p)), 0);
    ASSERT_EQ(add_address("tun0", "203.0.113.9", "255.255.255.255", "203.0.113.10"), 0);
    EXPECT_EQ(result(clib_ioctl(fd, kTunSIfMode, &bcast)), EBUSY) << "the interface is up";
    EXPECT_EQ(result(clib_ioctl(fd, 0x40047400u, &none)), ENOTTY) << "an unknown command";
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(clib_poll(&p, 1, 0), 0);
    Bytes req = echo_request("203.0.113.10", "203.0.113.9", 3, 3, 40);
    ASSERT_EQ(clib_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    p.revents = 0;
    ASSERT_EQ(clib_poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    int32_t n = 0;
    ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
    EXPECT_EQ(n, static_cast<int32_t>(req.size())) << "the reply waiting";
}

TEST_F(TunDevice, DestroyedWhileOpenAndRevivedForItsClient)
{
    int fd = keep(clib_open("/dev/tun1", PLAT_O_RDWR));
    ASSERT_GE(fd, 0);
    set_int(fd, kTunSIfHead, 1);
    ASSERT_EQ(ifconfig({"tun1", "destroy"}).exit_code(), 0);
    EXPECT_NE(ifconfig({"tun1"}).exit_code(), 0) << "gone from the interface list";
    uint8_t b[64];
    EXPECT_EQ(result(clib_read(fd, b, sizeof b)), ENXIO) << "the client's unit is not live";
    ASSERT_EQ(ifconfig({"tun1", "create"}).exit_code(), 0);
    int other = clib_open("/dev/tun1", PLAT_O_RDWR);
    EXPECT_EQ(other < 0 ? errno : 0, EBUSY) << "revived for the old client, still open";
    if (other >= 0)
        clib_close(other);
    int32_t head = -1;
    ASSERT_EQ(result(clib_ioctl(fd, kTunGIfHead, &head)), 0) << "the old client goes on";
    EXPECT_EQ(head, 0x400) << "with its framing kept";
    forget(fd);
    int fresh = keep(clib_open("/dev/tun1", PLAT_O_RDWR));
    EXPECT_GE(fresh, 0) << "after the close: " << std::strerror(errno);
    // Destroyed with no client and never revived: the close frees it.
    int gone = keep(clib_open("/dev/tun2", PLAT_O_RDWR));
    ASSERT_GE(gone, 0);
    ASSERT_EQ(ifconfig({"tun2", "destroy"}).exit_code(), 0);
    forget(gone);
    gone = keep(clib_open("/dev/tun2", PLAT_O_RDWR));
    EXPECT_GE(gone, 0) << "a new unit 2";
}

TEST_F(TunDevice, UnitsAbove1023AreRefused)
{
    korvan_test::ChildRun r = ifconfig({"tun1024", "create"});
    EXPECT_NE(r.exit_code(), 0) << r.out;
    EXPECT_EQ(ifconfig({"tun1023", "create"}).exit_code(), 0);
    EXPECT_EQ(ifconfig({"tun1023", "destroy"}).exit_code(), 0);
}

// The interface MTU takes 576 to 1500, and the stack fragments to it what it routes to the
// client. A close with packets queued empties the queue, takes the interface down and its
// routes with it: a sender gets an error, and the next client reads nothing of the old packets.
TEST_F(TunDevice, MtuLimitsAndACloseWithPacketsQueued)
{
    int fd = open_with_address(3, "203.0.113.41", "203.0.113.42");
    ASSERT_GE(fd, 0);
    struct {
        const char *mtu;
        bool ok;
    } rows[] = {{"575", false}, {"1501", false}, {"1500", true}, {"576", true}};
    for (auto row : rows)
        EXPECT_EQ(ifconfig({"tun3", "mtu", row.mtu}).exit_code() == 0, row.ok) << row.mtu;
    korvan_test::ChildRun r = ifconfig({"tun3"});
    EXPECT_NE(r.out.find("mtu 576"), std::string::npos) << r.out;
    int s = keep(clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0));
    ASSERT_GE(s, 0) << std::strerror(errno);
    uint8_t to[16] = {16, PLAT_AF_INET, 0, 9, 203, 0, 113, 42};
    Bytes data(1000, 0x33);
    ASSERT_EQ(clib_sendto(s, data.data(), data.size(), 0, to, sizeof to), 1000) << std::strerror(errno);
    size_t carried = 0;
    for (int i = 0; i < 2; i++) {
        Bytes frag = read_packet(fd);
        ASSERT_GE(frag.size(), 20u);
        EXPECT_LE(frag.size(), 576u) << "fragment " << i;
        EXPECT_EQ(get_be16(frag.data(), 2), frag.size());
        EXPECT_EQ((get_be16(frag.data(), 6) & 0x2000) != 0, i == 0) << "more fragments on the first only";
        carried += frag.size() - 20;
    }
    EXPECT_EQ(carried, 1008u) << "the UDP header and the data";
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(clib_sendto(s, "queued", 6, 0, to, sizeof to), 6);
    int32_t n = 0;
    ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
    EXPECT_EQ(n, 34) << "three wait";
    forget(fd);
    r = ifconfig({"tun3"});
    EXPECT_EQ(r.out.find("<UP"), std::string::npos) << "down after the close\n" << r.out;
    EXPECT_LT(clib_sendto(s, "after", 5, 0, to, sizeof to), 0) << "no route left to the far end";
    fd = keep(clib_open("/dev/tun3", PLAT_O_RDWR));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(result(clib_ioctl(fd, FIONREAD, &n)), 0);
    EXPECT_EQ(n, 0) << "the old packets went with the close";
    forget(fd);
    EXPECT_EQ(ifconfig({"tun3", "destroy"}).exit_code(), 0);
}

// In asynchronous mode the owner gets SIGIO when a packet is queued for it; the owner is only
// ever the client that asks, for itself.
TEST_F(TunDevice, TheOwnerIsSignalledInAsynchronousMode)
{
    int fd = open_with_address(1, "203.0.113.51", "203.0.113.52");
    ASSERT_GE(fd, 0);
    int32_t other = getpid() + 1000000, me = getpid(), on = 1, got = 0;
    EXPECT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &other)), EOPNOTSUPP) << "another process";
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOSETOWN, &me)), 0);
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOGETOWN, &got)), 0);
    EXPECT_EQ(got, me);
    sigio_wait::Counter sigio;
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOASYNC, &on)), 0);
    Bytes req = echo_request("203.0.113.52", "203.0.113.51", 4, 4, 40);
    ASSERT_EQ(clib_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(sigio.wait_for(1)) << "the reply was queued";
    EXPECT_EQ(read_packet(fd).size(), req.size());
    int32_t off = 0;
    ASSERT_EQ(result(clib_ioctl(fd, PLAT_FIOASYNC, &off)), 0);
}

// What cannot be queued for the client is refused to the sender: a full queue is ENOBUFS to a
// UDP socket sending to the far end, and the interface counts each as a collision.
TEST_F(TunDevice, AFullQueueIsReportedToTheSender)
{
    int fd = open_with_address(2, "203.0.113.31", "203.0.113.32");
    ASSERT_GE(fd, 0);
    int s = keep(clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0));
    ASSERT_GE(s, 0) << std::strerror(errno);
    uint8_t to[16] = {16, PLAT_AF_INET, 0, 9, 203, 0, 113, 32};
    int sent = 0, refused = 0, other = 0;
    for (int i = 0; i < 300; i++) {
        if (clib_sendto(s, "datagram", 8, 0, to, sizeof to) == 8)
            sent++;
        else if (errno == ENOBUFS)
            refused++;
        else
            other++;
    }
    EXPECT_EQ(sent, 256) << "the queue's limit";
    EXPECT_EQ(refused, 44);
    EXPECT_EQ(other, 0);
    korvan_test::ChildRun r = ifconfig({"-v", "tun2"});
    EXPECT_NE(r.out.find("errors, 44 collisions"), std::string::npos) << r.out;
}

}  // namespace

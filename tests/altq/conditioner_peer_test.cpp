// The diffserv conditioner of a running manager that routes between two Linux hosts: altqctl
// gives ltap0 (host A's side) a token-bucket meter for one UDP port (in profile marked EF, out
// of it AF13) and a plain marking element for another (AF21); host A sends bursts to host B with
// ECN-capable TOS bits, and tshark at B reads what left the manager's ltap1: the code points,
// the ECN bits kept, the IPv4 header checksums right (the mark mends them), and traffic to other
// ports untouched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_dir.h"
#include "fwd_lab.h"

namespace {

constexpr const char *kAltqctl = ALTQCTL;

constexpr int kEF = 46, kAF13 = 14, kAF21 = 18;
constexpr int kBurst = 80;
constexpr int kPayload = 972;  // 1000-byte IPv4 packets

// Host A sends `count` datagrams to B's port as fast as it can, TOS 0x02 (ECT(0)).
std::string burst(int port, int count)
{
    return "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
           "s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 2); "
           "[s.sendto(b\"x\"*" +
           std::to_string(kPayload) + ", (\"" + fwd_lab::kHostB + "\", " + std::to_string(port) + ")) for i in range(" +
           std::to_string(count) + ")]'";
}

TEST(AltqConditionerPeer, MarksSeenOnTheWireWithRightChecksums)
{
    if (std::string why = fwd_lab::missing(); !why.empty())
        GTEST_SKIP() << why;
    fwd_lab::options o;
    o.manager_args = {"-p", korvan_test::build_path("modules/lsm-altq.so")};
    fwd_lab::lab lab(o);
    ASSERT_TRUE(lab.ok()) << lab.error;
    std::string conf = "/tmp/altq-cdnr" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "interface ltap0\n"
                           "conditioner ltap0\n"
                           "tbmeter ltap0 meter 1M 30000 mark EF mark AF13\n"
                           "element ltap0 plain mark AF21\n"
                           "cfilter ltap0 meter dport 5001 proto udp\n"
                           "cfilter ltap0 plain dport 5002 proto udp\n";
    // The tool holds the configuration until told to stop; it says "configured" when it is on.
    std::string said = "/tmp/altq-cdnr" + std::to_string(getpid()) + ".out";
    pid_t tool = fork();
    if (tool == 0) {
        int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(kAltqctl, kAltqctl, "-f", conf.c_str(), "-t", "120", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string text;
    for (int i = 0; i < 300 && text.find("configured") == std::string::npos; i++) {
        usleep(100000);
        std::ifstream in(said);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(text.find("configured"), std::string::npos) << text << lab.log();
    std::string file = "/tmp/altq-cdnr" + std::to_string(getpid()) + ".pcap";
    fwd_lab::capture cap(lab.b.name(), lab.tap_b, file, "udp");
    ASSERT_TRUE(cap.ready());
    // One datagram first so that A and the manager have resolved their next hops before the
    // bursts; then every burst must have come through before the capture ends (a loaded host
    // forwards them late, and a fixed pause could end the capture first).
    fwd_lab::sh(lab.in_a(burst(5003, 1)));
    EXPECT_EQ(cap.wait_frames("udp", 1), 1u) << "the first datagram came through";
    fwd_lab::sh(lab.in_a(burst(5001, kBurst)));
    fwd_lab::sh(lab.in_a(burst(5002, 10)));
    fwd_lab::sh(lab.in_a(burst(5003, 10)));
    cap.wait_frames("udp", 1 + kBurst + 10 + 10);
    cap.stop();
    kill(tool, SIGTERM);
    int st = 0;
    waitpid(tool, &st, 0);
    unlink(conf.c_str());
    unlink(said.c_str());

    const std::vector<std::string> fields = {"udp.dstport", "ip.dsfield.dscp", "ip.dsfield.ecn", "ip.checksum.status"};
    std::map<int, std::vector<int>> dscp_by_port;
    for (const std::string &line : cap.frames("udp", fields)) {
        std::istringstream in(line);
        int port = 0, dscp = -1, ecn = -1, sum = -1;
        in >> port >> dscp >> ecn >> sum;
        EXPECT_EQ(ecn, 2) << "the ECN bits stay as sent: " << line;
        EXPECT_EQ(sum, 1) << "the IPv4 header checksum is right: " << line;
        dscp_by_port[port].push_back(dscp);
    }
    unlink(file.c_str());
    // The meter's bucket holds 30 packets and refills at 125 a second: the burst's first
    // packets are in profile, its last ones out.
    const std::vector<int> &metered = dscp_by_port[5001];
    ASSERT_EQ(metered.size(), static_cast<size_t>(kBurst)) << lab.log();
    int in_profile = 0;
    for (int d : metered) {
        EXPECT_TRUE(d == kEF || d == kAF13) << d;
        in_profile += d == kEF;
    }
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(metered[static_cast<size_t>(i)], kEF) << "packet " << i;
    EXPECT_EQ(metered.back(), kAF13);
    EXPECT_GE(in_profile, 30);
    EXPECT_LT(in_profile, kBurst);
    std::printf("metered burst: %d of %d in profile (EF), the rest AF13\n", in_profile, kBurst);
    EXPECT_EQ(dscp_by_port[5002], std::vector<int>(10, kAF21));
    std::vector<int> plain = dscp_by_port[5003];
    ASSERT_FALSE(plain.empty());
    for (int d : plain)
        EXPECT_EQ(d, 0) << "traffic no filter names is not conditioned";
}

}  // namespace

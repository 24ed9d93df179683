// UDP and raw IPv4 sockets of the manager against the Linux kernel across a TAP, with real
// programs run unmodified through korvan-run: socat and nc exchanging datagrams both ways,
// python3 clients and servers (packet information and the receive time, TTL and TOS as Linux
// reads them, a refused port, broadcasts and multicasts to every matching socket, a connected
// socket whose addresses Linux's ss confirms), dig asking dnsmasq in the namespace, iputils
// ping to the peer and to 127.0.0.1, crafted datagrams from scapy counted and dropped with the
// manager unaffected, protocol unreachable with DF, tshark judging the frames the manager
// sent, and netstat listing the sockets and the statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "peer_env.h"
#include "plat/clib.h"

using namespace peertest;

namespace {

#define SKIP_WITHOUT_PEER()                                  \
    do {                                                     \
        std::string why = cannot_run();                      \
        if (!why.empty())                                    \
            GTEST_SKIP() << why;                             \
    } while (0)

std::vector<std::string> python(const std::vector<std::string> &args)
{
    std::vector<std::string> w = {PYTHON3, UDP_PROGRAMS};
    w.insert(w.end(), args.begin(), args.end());
    return w;
}

// udp_programs.py run inside the namespace: Linux's sockets.
std::vector<std::string> linux_python(const Peer &p, const std::vector<std::string> &args)
{
    std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", p.ns(), PYTHON3, UDP_PROGRAMS};
    w.insert(w.end(), args.begin(), args.end());
    return w;
}

std::string in_ns_words(const Peer &p, const std::vector<std::string> &words)
{
    std::string cmd = "ip netns exec " + p.ns();
    for (const std::string &w : words)
        cmd += " '" + w + "'";
    return cmd;
}

// net.inet.udp.stats of the manager (KORVAN_ROOT names it).
std::vector<uint64_t> udp_stats()
{
    int name[] = {4, 2, 17, 5};
    std::vector<uint64_t> v(9, 0);
    size_t len = v.size() * 8;
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0)
        ADD_FAILURE() << "net.inet.udp.stats: " << strerror(errno);
    return v;
}

TEST(InetPeer, SocatBothWays)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // Linux receives what a client of the manager sends.
    Program linux_rx(
        merged({"/usr/sbin/ip", "netns", "exec", p.ns(), SOCAT, "-d", "-d", "-u", "UDP-RECV:7000", "STDOUT"}));
    ASSERT_TRUE(linux_rx.wait_for(kSocatBound)) << linux_rx.output();
    Program ours_tx(p.via_manager({SOCAT, "-u", "STDIN", "UDP-SENDTO:192.0.2.1:7000"}), true);
    ours_tx.write_input("from the manager\n");
    EXPECT_EQ(ours_tx.wait_exit(), 0);
    EXPECT_TRUE(linux_rx.wait_for("from the manager")) << linux_rx.output();

    // A client of the manager receives what Linux sends.
    Program ours_rx(merged(p.via_manager({SOCAT, "-d", "-d", "-u", "UDP-RECV:7001", "STDOUT"})));
    ASSERT_TRUE(ours_rx.wait_for(kSocatBound)) << ours_rx.output();
    EXPECT_EQ(p.in_ns(std::string("sh -c 'echo from linux | ") + SOCAT + " -u STDIN UDP-SENDTO:192.0.2.2:7001'"), 0);
    EXPECT_TRUE(ours_rx.wait_for("from linux")) << ours_rx.output() << p.manager().log_text();
}

TEST(InetPeer, NetcatDatagrams)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // A listening nc says "Bound on" (with -v) once its port is bound.
    Program ours(merged(p.via_manager({NETCAT, "-n", "-v", "-u", "-l", "7002"})));
    ASSERT_TRUE(ours.wait_for("Bound on")) << ours.output();
    EXPECT_EQ(p.in_ns(std::string("sh -c 'echo hello nc | timeout 3 ") + NETCAT + " -u -w1 192.0.2.2 7002'"), 0);
    EXPECT_TRUE(ours.wait_for("hello nc")) << ours.output();

    Program linux_nc(merged({"/usr/sbin/ip", "netns", "exec", p.ns(), NETCAT, "-n", "-v", "-u", "-l", "7003"}));
    ASSERT_TRUE(linux_nc.wait_for("Bound on")) << linux_nc.output();
    Program ours_tx(p.via_manager({NETCAT, "-u", "-w1", "192.0.2.1", "7003"}), true);
    ours_tx.write_input("hello linux\n");
    ours_tx.wait_exit(20);
    EXPECT_TRUE(linux_nc.wait_for("hello linux")) << linux_nc.output();
}

TEST(InetPeer, PythonClientsAndServers)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    {
        Program server(p.via_manager(python({"echo", "7004"})));
        ASSERT_TRUE(server.wait_for("ready")) << server.output();
        std::string out;
        EXPECT_EQ(shell(in_ns_words(p, python({"ask", "192.0.2.2", "7004", "ping"})), &out), 0);
        EXPECT_NE(out.find("answer ping from 192.0.2.2:7004"), std::string::npos) << out;
        shell(in_ns_words(p, python({"send", "192.0.2.2", "7004", "quit"})));
    }
    {
        Program server({"/usr/sbin/ip", "netns", "exec", p.ns(), PYTHON3, UDP_PROGRAMS, "echo", "7005"});
        ASSERT_TRUE(server.wait_for("ready"));
        Program client(p.via_manager(python({"ask", "192.0.2.1", "7005", "pong"})));
        EXPECT_EQ(client.wait_exit(), 0);
        EXPECT_NE(client.output().find("answer pong from 192.0.2.1:7005"), std::string::npos) << client.output();
        shell(in_ns_words(p, python({"send", "192.0.2.1", "7005", "quit"})));
    }
}

// IP_PKTINFO as the library builds it from the manager's destination-address and interface
// messages, and the receive time: the index it gives names the receiving interface, so a
// multicast datagram sent out of the interface of that index (ip_mreqn) reaches Linux.
TEST(InetPeer, PacketInformationAndReceiveTime)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program linux_rx(linux_python(p, {"ttlrecv", "7011", "233.252.0.11", kLinuxAddr}));
    ASSERT_TRUE(linux_rx.wait_for("ready")) << linux_rx.output();
    Program rx(p.via_manager(python({"pktinfo", "7006", "233.252.0.11", "7011"})));
    ASSERT_TRUE(rx.wait_for("ready")) << rx.output();
    EXPECT_NE(rx.output().find("option 1"), std::string::npos) << "IP_PKTINFO reads back as set\n" << rx.output();
    shell(in_ns_words(p, python({"send", kOurAddr, "7006", "info"})));
    EXPECT_EQ(rx.wait_exit(), 0);
    EXPECT_NE(rx.output().find("pktinfo 192.0.2.2 spec 192.0.2.2 index set"), std::string::npos) << rx.output();
    EXPECT_NE(rx.output().find("timestamp set"), std::string::npos) << rx.output();
    EXPECT_NE(rx.output().find("data info from 192.0.2.1"), std::string::npos) << rx.output();
    EXPECT_TRUE(linux_rx.wait_for("got by-index ttl 1 tos 0 from 192.0.2.2", 10))
        << "sent out of the interface the index names, with the multicast TTL's default\n"
        << linux_rx.output() << rx.output();
}

// IP_TTL and IP_TOS set through the library, read back, and seen by Linux on what arrives; the
// multicast TTL on a datagram to a group.
TEST(InetPeer, TtlAndTosReachTheWire)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    {
        Program linux_rx(linux_python(p, {"ttlrecv", "7012"}));
        ASSERT_TRUE(linux_rx.wait_for("ready")) << linux_rx.output();
        Program tx(p.via_manager(python({"sendopts", kLinuxAddr, "7012", "unicast", "7", "16"})));
        EXPECT_EQ(tx.wait_exit(), 0);
        EXPECT_NE(tx.output().find("ttl 7 tos 16"), std::string::npos) << tx.output();
        EXPECT_TRUE(linux_rx.wait_for("got unicast ttl 7 tos 16 from 192.0.2.2", 10)) << linux_rx.output();
    }
    {
        Program linux_rx(linux_python(p, {"ttlrecv", "7013", "233.252.0.13", kLinuxAddr}));
        ASSERT_TRUE(linux_rx.wait_for("ready")) << linux_rx.output();
        Program tx(p.via_manager(python({"sendopts", "233.252.0.13", "7013", "group", "3", "184", kOurAddr})));
        EXPECT_EQ(tx.wait_exit(), 0);
        EXPECT_NE(tx.output().find("multicast ttl 3"), std::string::npos) << tx.output();
        EXPECT_TRUE(linux_rx.wait_for("got group ttl 3 tos 184 from 192.0.2.2", 10)) << linux_rx.output();
    }
}

TEST(InetPeer, PortUnreachableFromLinuxRefusesTheConnectedSocket)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program client(p.via_manager(python({"refused", "192.0.2.1", "7999"})));
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_NE(client.output().find("refused"), std::string::npos) << client.output();
}

TEST(InetPeer, BroadcastReachesEverySharingSocket)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program rx(p.via_manager(python({"shared", "7007", "2"})));
    ASSERT_TRUE(rx.wait_for("ready")) << rx.output();
    shell(in_ns_words(p, python({"send", "192.0.2.255", "7007", "all", "bc"})));
    EXPECT_EQ(rx.wait_exit(), 0);
    EXPECT_NE(rx.output().find("socket 0 got all"), std::string::npos) << rx.output();
    EXPECT_NE(rx.output().find("socket 1 got all"), std::string::npos) << rx.output();
}

// A datagram Linux sends to a group reaches every socket of the port while one of them holds
// the group's membership on the receiving interface (and a socket bound to the group itself),
// not a socket of another port or one bound to another group; once the members leave, the
// group's datagrams reach nobody.
TEST(InetPeer, MulticastReachesEveryMatchingSocket)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    const char *group = "233.252.0.14";
    Program rx(p.via_manager(python({"groups", "7014", group, kOurAddr, "233.252.0.15"})));
    ASSERT_TRUE(rx.wait_for("ready")) << rx.output();
    shell(in_ns_words(p, python({"send", group, "7014", "all", "mc", kLinuxAddr})));
    shell(in_ns_words(p, python({"send", group, "7015", "next", "mc", kLinuxAddr})));
    ASSERT_TRUE(rx.wait_for("left")) << rx.output();
    for (const char *line : {"member 0 got all", "member 1 got all", "no membership got all",
                             "bound to the group got all", "other port got next", "bound to another group got nothing"})
        EXPECT_NE(rx.output().find(line), std::string::npos) << line << "\n" << rx.output();
    shell(in_ns_words(p, python({"send", group, "7014", "after", "mc", kLinuxAddr})));
    shell(in_ns_words(p, python({"send", kOurAddr, "7014", "end"})));
    EXPECT_EQ(rx.wait_exit(), 0);
    EXPECT_EQ(rx.output().find("after"), std::string::npos) << "nobody holds the group any more\n" << rx.output();
    EXPECT_NE(rx.output().find("got end"), std::string::npos) << rx.output();
}

// A connected datagram socket of the manager and Linux's socket connected back to it: Linux's
// ss lists the same four values as the manager's netstat and the program's getsockname.
TEST(InetPeer, LinuxSeesTheAddressesAndPortsWeUse)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program linux_side(linux_python(p, {"connectback", "7016"}));
    ASSERT_TRUE(linux_side.wait_for("ready")) << linux_side.output();
    Program ours(p.via_manager(python({"connected", kLinuxAddr, "7016"})));
    ASSERT_TRUE(ours.wait_for("answer back")) << ours.output();
    unsigned port = 0;
    size_t at = ours.output().find("local 192.0.2.2:");
    ASSERT_NE(at, std::string::npos) << ours.output();
    port = unsigned(atoi(ours.output().c_str() + at + strlen("local 192.0.2.2:")));
    EXPECT_GE(port, 49152u) << "an anonymous port";
    EXPECT_TRUE(linux_side.wait_for("peer 192.0.2.2:" + std::to_string(port) + "\n")) << linux_side.output();

    std::string ss;
    EXPECT_EQ(shell("ip netns exec " + p.ns() + " ss -u -a -n -H", &ss), 0);
    bool listed = false;
    for (size_t from = 0; from < ss.size();) {
        size_t end = ss.find('\n', from);
        std::string line = ss.substr(from, end - from);
        from = end == std::string::npos ? ss.size() : end + 1;
        std::istringstream words(line);
        std::string state, recvq, sendq, local, peer;
        words >> state >> recvq >> sendq >> local >> peer;
        if (local == "192.0.2.1:7016")
            listed = state == "ESTAB" && peer == "192.0.2.2:" + std::to_string(port);
    }
    EXPECT_TRUE(listed) << "ss lists Linux's socket connected to ours\n" << ss;

    std::string ns;
    EXPECT_EQ(shell(std::string("KORVAN_ROOT=") + p.root() + " " + NETSTAT + " -a -n", &ns), 0);
    std::string tuple = "192.0.2.2." + std::to_string(port);
    at = ns.find(tuple);
    ASSERT_NE(at, std::string::npos) << ns;
    size_t eol = ns.find('\n', at);
    EXPECT_NE(ns.substr(at, eol - at).find("192.0.2.1.7016"), std::string::npos) << ns;
}

TEST(InetPeer, DigAsksDnsmasqThroughTheManager)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // dig looks for IPv4 with a stream socket before it sends a datagram.
    int probe = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "the manager has no TCP yet: dig takes IPv4 for absent without it";
    clib_close(probe);
    std::string pidfile = p.root() + "/dnsmasq.pid";
    ASSERT_EQ(p.in_ns(std::string(DNSMASQ) + " --no-resolv --no-hosts --bind-interfaces --listen-address=192.0.2.1 "
                                             "--except-interface=lo --host-record=peer.test.example,192.0.2.77 "
                                             "--pid-file=" +
                      pidfile + " --user=root"),
              0);
    Program dig(p.via_manager({DIG, "+short", "+tries=2", "+time=3", "@192.0.2.1", "peer.test.example", "A"}));
    EXPECT_EQ(dig.wait_exit(), 0);
    EXPECT_NE(dig.output().find("192.0.2.77"), std::string::npos) << dig.output();
    shell("kill $(cat " + pidfile + ") 2>/dev/null");
}

TEST(InetPeer, PingThroughARawSocket)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    for (const char *dst : {"192.0.2.1", "127.0.0.1"}) {
        Program ping(p.via_manager({PING, "-n", "-c", "2", "-i", "0.2", "-W", "2", dst}));
        EXPECT_EQ(ping.wait_exit(), 0) << dst << "\n" << ping.output();
        EXPECT_NE(ping.output().find("2 received"), std::string::npos) << ping.output();
        EXPECT_EQ(ping.output().find("WARNING"), std::string::npos) << ping.output();
    }
}

// A row of crafted datagrams: which counter moves, whether the socket gets it.
TEST(InetPeer, CraftedDatagramsAreCountedAndDropped)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program rx(p.via_manager({SOCAT, "-u", "UDP-RECV:7100", "STDOUT"}));
    // The rows go once socat holds the port, as the manager's netstat lists it (a minute at
    // most; its own notices would mix with the datagrams it writes, which the flood counts).
    bool bound = false;
    for (int i = 0; i < 600 && !bound; i++) {
        std::string out;
        shell(std::string("KORVAN_ROOT=") + p.root() + " " + NETSTAT + " -a -n -p udp", &out);
        bound = out.find("*.7100 ") != std::string::npos;
        if (!bound)
            usleep(100000);
    }
    ASSERT_TRUE(bound) << "no socket of ours on UDP port 7100";
    struct {
        const char *row;
        int counter;            // udpstat index, -1 none
        const char *delivered;  // text that reaches the socket, or null
    } rows[] = {
        {"good", -1, "good"},
        {"zerosum", -1, "zero"},
        {"shortlen", -1, "sh"},
        {"badsum", 2, nullptr},
        {"longlen", 3, nullptr},
        {"tinylen", 3, nullptr},
        {"truncated", 1, nullptr},
    };
    for (auto &r : rows) {
        std::vector<uint64_t> before = udp_stats();
        ASSERT_EQ(p.in_ns(std::string(SCAPY_PY) + " " + HOSTILE + " row " + r.row + " >/dev/null"), 0) << r.row;
        usleep(200000);
        std::vector<uint64_t> after = udp_stats();
        if (r.counter >= 0) {
            EXPECT_EQ(after[size_t(r.counter)] - before[size_t(r.counter)], 1u) << r.row;
        }
        if (r.delivered != nullptr) {
            EXPECT_TRUE(rx.wait_for(r.delivered, 5)) << r.row << ": " << rx.output();
        }
    }
    EXPECT_EQ(rx.output().find("bad!"), std::string::npos);
    EXPECT_EQ(rx.output().find("extra"), std::string::npos) << "the tail behind the UDP length is cut";

    // A flood at one socket whose reader is held up (nobody reads socat's output meanwhile):
    // what its buffer cannot take is counted and dropped, and the socket and the manager go on.
    std::vector<uint64_t> before = udp_stats();
    size_t earlier = rx.output().size();
    ASSERT_EQ(p.in_ns(std::string(SCAPY_PY) + " " + HOSTILE + " flood 7100 2000 >/dev/null"), 0);
    for (size_t seen = 0; seen != rx.output().size();) {
        seen = rx.output().size();
        rx.drain(500);
    }
    std::vector<uint64_t> after = udp_stats();
    EXPECT_LE(after[0] - before[0], 2000u);
    EXPECT_GT(after[6] - before[6], 0u) << "datagrams the full buffer refused";
    EXPECT_EQ(after[0] - before[0] - (after[6] - before[6]), (rx.output().size() - earlier) / 1000)
        << "the rest reached the reader";
    ASSERT_EQ(p.in_ns(std::string(SCAPY_PY) + " " + HOSTILE + " row good >/dev/null"), 0);
    size_t goods = 0;
    for (int i = 0; i < 100 && goods < 2; ++i) {
        rx.drain(100);
        goods = 0;
        for (size_t at = 0; (at = rx.output().find("good", at)) != std::string::npos; at += 4)
            ++goods;
    }
    EXPECT_EQ(goods, 2u) << "a datagram after the flood still arrives";
}

TEST(InetPeer, ProtocolUnreachableWithAndWithoutDf)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    for (const char *df : {"NODF", "DF"}) {
        std::string out;
        ASSERT_EQ(shell(in_ns_words(p, {SCAPY_PY, HOSTILE, "protounreach", df}), &out), 0);
        EXPECT_NE(out.find("icmp 3 2 quoted same"), std::string::npos) << df << ": " << out;
    }
}

TEST(InetPeer, NetstatListsSocketsAndStatistics)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program server(p.via_manager(python({"echo", "7008"})));
    ASSERT_TRUE(server.wait_for("ready"));
    std::string out;
    EXPECT_EQ(shell(std::string("KORVAN_ROOT=") + p.root() + " " + NETSTAT + " -a -n", &out), 0);
    EXPECT_NE(out.find("udp"), std::string::npos) << out;
    EXPECT_NE(out.find("*.7008"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(shell(std::string("KORVAN_ROOT=") + p.root() + " " + NETSTAT + " -n", &out), 0);
    EXPECT_EQ(out.find("*.7008"), std::string::npos) << "a server only with -a\n" << out;
    out.clear();
    EXPECT_EQ(shell(std::string("KORVAN_ROOT=") + p.root() + " " + NETSTAT + " -s", &out), 0);
    EXPECT_NE(out.find("datagrams received"), std::string::npos) << out;
    EXPECT_NE(out.find("datagrams output"), std::string::npos) << out;
    shell(in_ns_words(p, python({"send", "192.0.2.2", "7008", "quit"})));
}

// Frames the manager sends, judged by tshark: no malformed packet, every checksum valid.
TEST(InetPeer, TsharkFindsNothingWrongInWhatWeSend)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    std::string cap = p.root() + "/udp.pcap";
    // tshark says on its standard error when it captures: both go to the pipe.
    Program capture({"/bin/sh", "-c",
                     "exec ip netns exec " + p.ns() + " " + TSHARK + " -q -i " + p.tap() + " -a duration:15 -w " + cap +
                         " 2>&1"});
    ASSERT_TRUE(capture.wait_for("Capture started", 60)) << capture.output();
    Program server({"/usr/sbin/ip", "netns", "exec", p.ns(), PYTHON3, UDP_PROGRAMS, "echo", "7009"});
    ASSERT_TRUE(server.wait_for("ready"));
    for (const std::string &text : {std::string("a"), std::string("bb"), std::string(1400, 'c')}) {
        Program c(p.via_manager(python({"ask", "192.0.2.1", "7009", text})));
        c.wait_exit();
    }
    Program ping(p.via_manager({PING, "-n", "-c", "1", "192.0.2.1"}));
    ping.wait_exit();
    capture.wait_exit(20);
    std::string bad;
    shell(std::string(TSHARK) + " -r " + cap +
              " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o icmp.check_checksum:TRUE"
              " -Y 'ip.src == 192.0.2.2 && (_ws.malformed || _ws.expert.severity >= warning)' 2>/dev/null",
          &bad);
    EXPECT_EQ(bad, "") << "frames of ours tshark finds fault with";
    std::string count;
    shell(std::string(TSHARK) + " -r " + cap + " -Y 'ip.src == 192.0.2.2 && (udp || icmp)' 2>/dev/null | wc -l",
          &count);
    EXPECT_GE(atoi(count.c_str()), 4) << "our datagrams were captured";
}

}  // namespace

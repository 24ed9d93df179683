// IPv4 against the Linux kernel across a TAP device: the manager (its TAP driver loaded with
// -d) has 192.0.2.2/24, the Linux side 192.0.2.1/24 in a network namespace the test makes.
// Linux pings the manager and the manager pings Linux, up to 65507 bytes, fragmented both ways;
// ARP resolves both ways (Linux's neighbour table learns our MAC); crafted fragments, errors and
// malformed ARP come from scapy; an unanswered neighbour is asked arp_maxtries times; a second
// TAP to a second namespace makes the manager a router between two Linux hosts (TTL, fragments,
// the next-hop MTU, time exceeded for traceroute, redirects Linux takes). Every frame the
// manager sent is judged by tshark, and Linux's own counters must show no header, reassembly or
// checksum errors caused by us.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "build_dir.h"
#include "mod_env.h"
#include "stack_child.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"
#include "shell.h"

using stack_test::eventually;
using stack_test::in_stack;

namespace {

using korvan_test::sh;
using korvan_test::out_of;

// The output of a command line (its standard output).

// What runs of this test that were killed left behind: namespaces, devices and captures named
// after a test process that is gone.
void remove_leftovers()
{
    auto gone = [](const std::string &name) {
        unsigned long pid = 0;
        char x = 0;
        if (name.rfind("kin", 0) != 0 || std::sscanf(name.c_str() + 3, "%lux%c", &pid, &x) != 2 || pid == 0)
            return false;
        return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;   // else it (or a namesake) runs
    };
    std::istringstream ns(out_of("ip netns list 2>/dev/null"));
    std::string line;
    while (std::getline(ns, line)) {
        std::string name = line.substr(0, line.find(' '));
        if (gone(name))
            sh("ip netns del " + name + " 2>/dev/null; ip link del " + name + " 2>/dev/null");
    }
    std::istringstream files(out_of("cd /tmp && ls -d kin*.pcap* 2>/dev/null"));
    while (std::getline(files, line))
        if (gone(line.substr(0, line.find('.'))))
            std::remove(("/tmp/" + line).c_str());
}

// A namespace with the TAP device, named after the test process, removed at the end (the
// child that runs the stack is a fork and knows them).
struct Peer {
    std::string ns, dev, pcap;
    bool owner = false;
    Peer()
    {
        static int made;
        if (made == 0)
            remove_leftovers();
        ns = dev = "kin" + std::to_string(getpid() % 100000) + "x" + std::to_string(made++);
        owner = true;
        sh("ip netns del " + ns + " 2>/dev/null; ip link del " + dev + " 2>/dev/null");
        pcap = "/tmp/" + ns + ".pcap";
    }
    ~Peer()
    {
        if (!owner)
            return;
        sh("ip -n " + ns + " link del " + dev +
           " 2>/dev/null; ip link del " + dev + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
        std::remove(pcap.c_str());
    }
    std::string in(const std::string &cmd) const { return "ip netns exec " + ns + " " + cmd; }
    std::string py(const std::string &mode, const std::string &args = "") const
    {
        return in("/usr/bin/python3 " + std::string(TAP_PEER_PY) + " " + mode + " " + dev + " " + args);
    }
};

bool can_run(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root to make a namespace and a TAP device";
        return false;
    }
    for (const char *tool : {"tshark", "tcpdump", "ping", "nstat", "/usr/bin/python3"})
        if (sh(std::string("command -v ") + tool + " >/dev/null") != 0) {
            *why = std::string(tool) + " is missing (scripts/setup installs it)";
            return false;
        }
    return true;
}

void run(const Peer &p, const std::function<void()> &scenario)
{
    mod_test::use_test_modules();
    std::string drv = korvan_test::build_path("modules/nmod-ltap.so");
    int status = stack_test::run_stack({"-d", drv, "ifname=" + p.dev + ",mac=02:00:00:00:00:01,nooffload"}, scenario, 280);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// One of our interfaces gets an address and mask (in_control's SIOCAIFADDR, as a socket's
// ioctl would bring it).
int add_address(const char *ifname, uint32_t addr, uint32_t mask)
{
    int err = -1;
    in_stack([&] {
        struct ifnet *ifp = ifunit(ifname);
        ASSERT_NE(ifp, nullptr) << ifname;
        struct in_aliasreq r;
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.ifra_name, ifname, sizeof r.ifra_name - 1);
        sockaddr_in_init(&r.ifra_addr, hton32(addr), 0);
        sockaddr_in_init(&r.ifra_mask, hton32(mask), 0);
        struct lwp *p0 = stk_ctl.proc0;
        proc0_getprivs(p0);
        err = in_control(nullptr, SIOCAIFADDR, &r, ifp, p0);
        proc0_remprivs(p0);
    });
    return err;
}

// The Linux end of a link comes up with its address (a.b.c.d/24) in the peer's namespace.
void linux_up(const Peer &p, const std::string &cidr)
{
    ASSERT_EQ(sh("ip link set " + p.dev + " netns " + p.ns), 0);
    ASSERT_EQ(sh(p.in("sysctl -qw net.ipv6.conf." + p.dev + ".disable_ipv6=1")), 0);
    ASSERT_EQ(sh("ip -n " + p.ns + " addr add " + cidr + " dev " + p.dev), 0);
    ASSERT_EQ(sh("ip -n " + p.ns + " link set " + p.dev + " up"), 0);
}

// The Linux side comes up with 192.0.2.1/24; the manager's interface gets 192.0.2.2/24.
void bring_up(const Peer &p)
{
    linux_up(p, "192.0.2.1/24");
    ASSERT_EQ(add_address("ltap0", 0xc0000202, 0xffffff00), 0);
}

// tcpdump on the Linux side of the link, writing p.pcap; stopped by its own process id.
struct Capture {
    const Peer &p;
    std::string pidfile, log;
    explicit Capture(const Peer &peer, const std::string &filter = "") : p(peer)
    {
        pidfile = p.pcap + ".pid";
        log = p.pcap + ".log";
        std::remove(log.c_str());
        sh("sh -c '" + p.in("tcpdump -i " + p.dev + " -U -s 0 -w " + p.pcap + " " + filter) + " >" + log +
           " 2>&1 & echo $! >" + pidfile + "'");
        eventually([&] { return out_of("cat " + log + " 2>/dev/null").find("listening on") != std::string::npos; },
                   10);
    }
    void stop()
    {
        if (pidfile.empty())
            return;
        sleep(1);
        std::string pid = out_of("cat " + pidfile);
        if (!pid.empty())
            sh("kill -INT " + pid + " 2>/dev/null");
        eventually([&] { return out_of("cat " + log).find("packets captured") != std::string::npos; }, 10);
        std::remove(pidfile.c_str());
        std::remove(log.c_str());
        pidfile.clear();
    }
    ~Capture() { stop(); }
};

// Linux's counters of one name (nstat, absolute).
long nstat(const Peer &p, const std::string &name)
{
    std::string out = out_of(p.in("nstat -az " + name));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string k;
        long v;
        if (w >> k >> v && k == name)
            return v;
    }
    return -1;
}

// An echo request from us to Linux, built as a socket would have it built (the header filled in
// by output). 0 or the error of output.
int ping_linux(uint16_t id, uint16_t seq, size_t datalen)
{
    size_t icmplen = 8 + datalen;
    size_t total = IP_HDR_LEN + icmplen;
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return ENOBUFS;
    m->m_pkthdr.len = m->m_len = 0;
    std::vector<uint8_t> pkt(total, 0);
    for (size_t i = 0; i < datalen; i++)
        pkt[IP_HDR_LEN + 8 + i] = static_cast<uint8_t>(i);
    pkt[IP_HDR_LEN] = ICMP_ECHO;
    put_be16(pkt.data(), IP_HDR_LEN + 4, id);
    put_be16(pkt.data(), IP_HDR_LEN + 6, seq);
    uint16_t sum = in_cksum_buf(pkt.data() + IP_HDR_LEN, icmplen);
    std::memcpy(pkt.data() + IP_HDR_LEN + 2, &sum, 2);
    iph_set_len(pkt.data(), static_cast<uint16_t>(total));
    iph_set_ttl(pkt.data(), 64);
    iph_set_p(pkt.data(), IPPROTO_ICMP);
    iph_set_dst(pkt.data(), hton32(0xc0000201));
    m_freem(m);
    m = m_devget(reinterpret_cast<char *>(pkt.data()), static_cast<int>(total), 0, nullptr, nullptr);
    if (m == nullptr)
        return ENOBUFS;
    return ip_output(m, nullptr, nullptr, 0, nullptr, nullptr);
}

uint64_t echo_replies_in() { return icmpstat[ICMP_STAT_INHIST + ICMP_ECHOREPLY]; }

// tshark's view of the frames the manager sent: the ones it flags (malformed, bad checksums,
// warnings), and how many there were.
std::string tshark_complaints(const Peer &p, int *frames, const std::string &mac = "02:00:00:00:00:01")
{
    // (tshark always verifies ICMP checksums; the others it verifies when asked.)
    std::string opts = " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE";
    std::string ours = "eth.src == " + mac;
    *frames = 0;
    std::string count = out_of("tshark -n -r " + p.pcap + opts + " -Y '" + ours + "' 2>/dev/null | wc -l");
    *frames = std::atoi(count.c_str());
    return out_of("tshark -n -r " + p.pcap + opts + " -Y '" + ours +
                  " && (_ws.malformed || _ws.expert.severity >= warning || ip.checksum.status == 0 ||"
                  " icmp.checksum.status == 0)' -T fields -e frame.number -e _ws.col.Info -e _ws.expert.message"
                  " 2>/dev/null");
}

TEST(InetTap, PingBothWaysWithFragmentsArpAndCleanFrames)
{
    std::string why;
    if (!can_run(&why))
        GTEST_SKIP() << why;
    Peer p;
    if (p.owner) {
        ASSERT_EQ(sh("ip netns add " + p.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + p.dev + " mode tap"), 0);
    }
    run(p, [&p] {
        bring_up(p);
        // Everything on the link, captured on the Linux side.
        Capture cap(p);
        long hdr0 = nstat(p, "IpInHdrErrors"), reasm0 = nstat(p, "IpReasmFails"),
             csum0 = nstat(p, "IcmpInCsumErrors");

        // We ping Linux (our first packet resolves its address), also fragmented.
        uint64_t before = 0;
        in_stack([&] { before = echo_replies_in(); });
        int seq = 0;
        for (size_t size : {size_t{56}, size_t{1472}, size_t{4000}, size_t{20000}}) {
            int err = -1;
            in_stack([&] { err = ping_linux(0x2121, static_cast<uint16_t>(++seq), size); });
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(eventually([&] {
                uint64_t n = 0;
                in_stack([&] { n = echo_replies_in(); });
                return n >= before + static_cast<uint64_t>(seq);
            }, 10)) << "no answer from Linux to our ping of " << size;
        }
        // Linux pings us (asking for our hardware address first): small, at the MTU, and
        // fragmented both ways up to the largest.
        EXPECT_EQ(sh("ip -n " + p.ns + " neigh flush dev " + p.dev), 0);
        for (int size : {0, 56, 1472, 4000, 20000, 65507})
            EXPECT_EQ(sh(p.in("ping -q -c 2 -i 0.2 -W 3 -s " + std::to_string(size) + " 192.0.2.2 >/dev/null")), 0)
                << "Linux's ping of " << size << " bytes";
        // Linux learnt our hardware address from ARP.
        std::string neigh = out_of(p.in("ip neigh show 192.0.2.1") + "; " + p.in("ip neigh show 192.0.2.2"));
        EXPECT_NE(neigh.find("02:00:00:00:00:01"), std::string::npos) << neigh;

        in_stack([] {
            EXPECT_EQ(ipstat[IP_STAT_BADSUM], 0u);
            EXPECT_GE(ipstat[IP_STAT_REASSEMBLED], 6u) << "Linux's fragmented requests and answers";
            EXPECT_GE(ipstat[IP_STAT_FRAGMENTED], 6u);
            EXPECT_GE(arpstat[ARP_STAT_RCVREQUEST], 1u) << "Linux asked for us";
            EXPECT_GE(arpstat[ARP_STAT_RCVREPLY], 1u) << "Linux answered us";
        });
        cap.stop();
        int frames = 0;
        EXPECT_EQ(tshark_complaints(p, &frames), "") << "tshark on what the manager sent";
        EXPECT_GT(frames, 40) << out_of("tshark -n -r " + p.pcap + " 2>&1 | head -20");
        EXPECT_EQ(nstat(p, "IpInHdrErrors"), hdr0);
        EXPECT_EQ(nstat(p, "IpReasmFails"), reasm0);
        EXPECT_EQ(nstat(p, "IcmpInCsumErrors"), csum0);
    });
}

TEST(InetTap, CraftedFragmentsErrorsAndHostileArp)
{
    std::string why;
    if (!can_run(&why))
        GTEST_SKIP() << why;
    Peer p;
    if (p.owner) {
        ASSERT_EQ(sh("ip netns add " + p.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + p.dev + " mode tap"), 0);
    }
    run(p, [&p] {
        bring_up(p);
        ASSERT_EQ(sh(p.in("ping -q -c 1 -W 3 192.0.2.2 >/dev/null")), 0) << "the link works";
        // Fragment sets: delivered once with the right bytes, or dropped.
        std::string frags = out_of(p.py("frags"));
        for (const char *name : {"in order", "reversed", "shuffled", "duplicates", "overlapping", "plain afterwards"})
            EXPECT_NE(frags.find(std::string("\"") + name + "\": {\"replies\": 1, \"want\": 1"), std::string::npos)
                << name << " in " << frags;
        for (const char *name : {"tiny first fragment", "last missing", "over 65535"})
            EXPECT_NE(frags.find(std::string("\"") + name + "\": {\"replies\": 0, \"want\": 0"), std::string::npos)
                << name << " in " << frags;
        in_stack([] {
            EXPECT_GE(ipstat[IP_STAT_BADFRAGS], 1u);
            EXPECT_EQ(ipstat[IP_STAT_TOOLONG], 1u);
        });
        // Errors the manager makes, with what they quote.
        std::string errs = out_of(p.py("errors"));
        EXPECT_NE(errs.find("\"code\": 2"), std::string::npos) << errs;
        size_t q = errs.find("\"quoted\": \""), s = errs.find("\"sent\": \"");
        ASSERT_NE(q, std::string::npos) << errs;
        ASSERT_NE(s, std::string::npos) << errs;
        EXPECT_EQ(errs.substr(q + 11, 56), errs.substr(s + 9, 56)) << "the header and 8 bytes, as they were sent";
        // A closed port: a connected Linux socket hears ECONNREFUSED.
        std::string refused = out_of(p.in("/usr/bin/python3 -c \"import socket,errno;s=socket.socket(2,2);"
                                          "s.settimeout(3);s.connect(('192.0.2.2',9));s.send(b'x');\n"
                                          "try:\n s.recv(10);print('none')\nexcept OSError as e:\n"
                                          " print(errno.errorcode.get(e.errno,e.errno))\""));
        EXPECT_NE(refused.find("ECONNREFUSED"), std::string::npos) << refused;
        // At most 100 errors a second. The limit's second begins with the first error after the
        // last second ended: the errors above began one, and a burst inside it would meet both
        // its rest and the whole of the next, so the burst waits for it to end.
        usleep(1100000);
        std::string burst = out_of(p.py("burst", "150"));
        int n = -1;
        std::sscanf(burst.c_str(), "{\"errors\": %d}", &n);
        EXPECT_LE(n, 100) << burst;
        EXPECT_GE(n, 90) << burst;
        // Malformed ARP is never answered.
        sleep(1);
        std::string arp = out_of(p.py("arpbad"));
        for (const char *name : {"hlen 255", "plen 0", "plen 16", "hlen 16", "truncated"})
            EXPECT_NE(arp.find(std::string("\"") + name + "\": 0"), std::string::npos) << name << " in " << arp;
        EXPECT_NE(arp.find("\"well formed\": 1"), std::string::npos) << "the same request intact is answered: " << arp;
        in_stack([] { EXPECT_GE(arpstat[ARP_STAT_RCVBADLEN], 5u); });
        // A probe from 0.0.0.0 (RFC 5227) for our address is answered to the prober's link
        // address and to 0.0.0.0, without learning anything; one for a free address is not.
        std::string probe = out_of(p.py("probe"));
        std::string mac = out_of(p.in("cat /sys/class/net/" + p.dev + "/address"));
        mac.erase(mac.find_last_not_of(" \n") + 1);
        EXPECT_NE(probe.find("\"taken\": [{\"op\": 2, \"psrc\": \"192.0.2.2\", \"pdst\": \"0.0.0.0\", \"hwsrc\": \"02:00:00:00:00:01\", "
                             "\"hwdst\": \"" + mac + "\", \"edst\": \"" + mac + "\"}]"),
                  std::string::npos)
            << probe;
        EXPECT_NE(probe.find("\"free\": []"), std::string::npos) << probe;
    });
}

TEST(InetTap, UnansweredNeighbourIsAskedFiveTimesThenHeldDown)
{
    std::string why;
    if (!can_run(&why))
        GTEST_SKIP() << why;
    Peer p;
    if (p.owner) {
        ASSERT_EQ(sh("ip netns add " + p.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + p.dev + " mode tap"), 0);
    }
    run(p, [&p] {
        bring_up(p);
        // The ARP timer first runs a second after the first route hook, and frees entries
        // whose expiry has come, an unanswered one included (its count starts again): the
        // count is watched after that first run; the next is arpt_prune seconds away.
        usleep(1500000);
        Capture cap(p, "arp");
        int refused = 0;
        for (int i = 0; i < 26; i++) {
            in_stack([&] {
                struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
                std::vector<uint8_t> pkt(28, 0);
                iph_set_len(pkt.data(), 28);
                iph_set_ttl(pkt.data(), 64);
                iph_set_p(pkt.data(), 253);
                iph_set_dst(pkt.data(), hton32(0xc0000263));   // 192.0.2.99: nobody
                m_freem(m);
                m = m_devget(reinterpret_cast<char *>(pkt.data()), 28, 0, nullptr, nullptr);
                refused += ip_output(m, nullptr, nullptr, 0, nullptr, nullptr) != 0;
            });
            usleep(300000);
        }
        cap.stop();
        std::string times = out_of("tshark -n -r " + p.pcap +
                                   " -Y 'arp.opcode == 1 && arp.dst.proto_ipv4 == 192.0.2.99' -T fields -e frame.time_relative"
                                   " 2>/dev/null");
        std::istringstream in(times);
        std::vector<double> t;
        double v;
        while (in >> v)
            t.push_back(v);
        ASSERT_EQ(t.size(), 5u) << "arp_maxtries requests: " << times
                                << out_of("tshark -n -r " + p.pcap + " 2>/dev/null");
        // One request per TIME unit (2^30 ns) at most: five requests lie in five units, so
        // more than three whole units separate the first from the last, though two
        // neighbours may straddle a unit's end.
        for (size_t k = 1; k < t.size(); k++)
            EXPECT_GE(t[k] - t[k - 1], 0.25) << "one request per packet sent at most";
        EXPECT_GT(t.back() - t.front(), 3.0 * 1.073741824) << "at most one request per TIME unit";
        EXPECT_GT(refused, 0) << "then output is refused while the entry is rejected";
    });
}

// Forwarding between two links, each to a Linux namespace of its own: A (192.0.2.1) on ltap0,
// B (198.51.100.1) on ltap1, whose MTU is 1000. Nothing crosses while forwarding is off; then
// pings cross with one hop less of TTL, large ones are fragmented to the smaller MTU, ones
// that may not be fragmented are answered with the next-hop MTU (which Linux then keeps for
// the path), traceroute sees us as the first hop, and a packet that would leave by the link it
// came from brings A a host redirect to the gateway on its own link.
TEST(InetTap, ForwardsBetweenTwoLinksWithMtuErrorsAndRedirects)
{
    std::string why;
    if (!can_run(&why))
        GTEST_SKIP() << why;
    if (sh("command -v traceroute >/dev/null") != 0)
        GTEST_SKIP() << "traceroute is missing (scripts/setup installs it)";
    Peer a, b;
    if (a.owner) {
        for (const Peer *p : {&a, &b}) {
            ASSERT_EQ(sh("ip netns add " + p->ns), 0);
            ASSERT_EQ(sh("ip tuntap add dev " + p->dev + " mode tap"), 0);
        }
    }
    run(a, [&a, &b] {
        ASSERT_EQ(mod_test::load(korvan_test::build_path("modules/nmod-ltap.so"),
                                 ("ifname=" + b.dev + ",mac=02:00:00:00:00:02,nooffload").c_str()),
                  0);
        int err = -1;
        in_stack([&] {
            struct ifnet *ifp = ifunit("ltap1");
            ASSERT_NE(ifp, nullptr);
            struct ifreq ifr;
            std::memset(&ifr, 0, sizeof ifr);
            std::strcpy(ifr.ifr_name, "ltap1");
            ifr.ifr_mtu = 1000;
            err = ifp->if_ioctl(ifp, SIOCSIFMTU, &ifr);
        });
        ASSERT_EQ(err, 0);
        linux_up(a, "192.0.2.1/24");
        linux_up(b, "198.51.100.1/24");
        ASSERT_EQ(sh("ip -n " + b.ns + " link set " + b.dev + " mtu 1000"), 0) << "the link's MTU, both ends";
        ASSERT_EQ(add_address("ltap0", 0xc0000202, 0xffffff00), 0);
        ASSERT_EQ(add_address("ltap1", 0xc6336402, 0xffffff00), 0);
        ASSERT_EQ(sh("ip -n " + a.ns + " route add 198.51.100.0/24 via 192.0.2.2"), 0);
        ASSERT_EQ(sh("ip -n " + b.ns + " route add 192.0.2.0/24 via 198.51.100.2"), 0);
        const std::string to_b = a.in("ping -q -c 2 -i 0.2 -W 2 ");

        // Forwarding off: a host drops what is not for it.
        uint64_t cant0 = 0;
        in_stack([&] {
            ipforwarding = 0;
            cant0 = ipstat[IP_STAT_CANTFORWARD];
        });
        EXPECT_NE(sh(to_b + "198.51.100.1 >/dev/null"), 0) << "crossed with forwarding off";
        in_stack([&] { EXPECT_GE(ipstat[IP_STAT_CANTFORWARD], cant0 + 2); });

        in_stack([] { ipforwarding = 1; });
        Capture cap_a(a), cap_b(b);
        uint64_t fwd0 = 0, frag0 = 0;
        in_stack([&] {
            fwd0 = ipstat[IP_STAT_FORWARD];
            frag0 = ipstat[IP_STAT_FRAGMENTED];
        });
        EXPECT_EQ(sh(to_b + "198.51.100.1 >/dev/null"), 0) << "a small ping across";
        std::string large = out_of(to_b + "-M dont -s 3000 198.51.100.1 2>&1; echo status $?");
        EXPECT_NE(large.find("status 0"), std::string::npos) << "a large one, fragmented by us: " << large;
        std::string df = out_of(a.in("ping -c 1 -W 2 -M do -s 1400 198.51.100.1 2>&1"));
        EXPECT_NE(df.find("mtu = 1000"), std::string::npos) << "the next-hop MTU in our error: " << df;
        std::string cached = out_of(a.in("ip route get 198.51.100.1"));
        EXPECT_NE(cached.find("mtu 1000"), std::string::npos) << "Linux keeps the path's MTU: " << cached;
        EXPECT_EQ(sh(to_b + "-M do -s 972 198.51.100.1 >/dev/null"), 0) << "what fits the path crosses whole";
        std::string trace = out_of(a.in("traceroute -I -n -q 1 -w 2 -m 4 198.51.100.1 2>&1"));
        EXPECT_NE(trace.find(" 1  192.0.2.2 "), std::string::npos) << trace;
        EXPECT_NE(trace.find(" 2  198.51.100.1 "), std::string::npos) << trace;

        // A redirect: 203.0.113.0/24 is reached through 192.0.2.9, on A's own link.
        ASSERT_EQ(sh(a.in("sysctl -qw net.ipv4.conf.all.accept_redirects=1 net.ipv4.conf." + a.dev +
                          ".accept_redirects=1")),
                  0);
        ASSERT_EQ(sh("ip -n " + a.ns + " neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 nud permanent dev " + a.dev), 0);
        ASSERT_EQ(sh("ip -n " + a.ns + " route add 203.0.113.0/24 via 192.0.2.2"), 0);
        in_stack([&] {
            struct sockaddr_in dst, gw, mask;
            sockaddr_in_init(&dst, hton32(0xcb007100), 0);
            sockaddr_in_init(&gw, hton32(0xc0000209), 0);
            sockaddr_in_init(&mask, hton32(0xffffff00), 0);
            EXPECT_EQ(rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), RTF_UP | RTF_GATEWAY | RTF_STATIC,
                                nullptr),
                      0);
        });
        uint64_t redirects0 = 0;
        in_stack([&] { redirects0 = ipstat[IP_STAT_REDIRECTSENT]; });
        sh(a.in("ping -q -c 1 -W 1 203.0.113.5 >/dev/null"));
        in_stack([&] { EXPECT_EQ(ipstat[IP_STAT_REDIRECTSENT], redirects0 + 1); });
        std::string redirected = out_of(a.in("ip route get 203.0.113.5"));
        EXPECT_NE(redirected.find("via 192.0.2.9"), std::string::npos) << "Linux took the redirect: " << redirected;
        cap_a.stop();
        cap_b.stop();

        in_stack([&] {
            EXPECT_GE(ipstat[IP_STAT_FORWARD], fwd0 + 10);
            EXPECT_GE(ipstat[IP_STAT_FRAGMENTED], frag0 + 2) << "the 3000-byte requests";
            EXPECT_EQ(ipstat[IP_STAT_BADSUM], 0u);
        });
        // What B saw: forwarded requests one hop older, fragments no larger than ltap1's MTU.
        std::string ttls = out_of("tshark -n -r " + b.pcap +
                                  " -Y 'eth.src == 02:00:00:00:00:02 && ip.src == 192.0.2.1' -T fields -e ip.ttl -e ip.len"
                                  " 2>/dev/null | sort | uniq -c");
        std::istringstream in(ttls);
        int count, ttl, len, big = 0, seen = 0;
        while (in >> count >> ttl >> len) {
            seen += count;
            // (traceroute's probes leave A with TTLs 1 to 4.)
            EXPECT_TRUE(ttl == 63 || (len == 60 && ttl <= 3)) << ttls;
            EXPECT_LE(len, 1000) << ttls;
            big += len == 996 ? count : 0;
        }
        EXPECT_GE(seen, 8) << ttls;
        EXPECT_GE(big, 2) << "full fragments of the large requests: " << ttls;
        // What A saw: the errors tshark decodes, quoting A's own packets.
        std::string errors = out_of("tshark -n -r " + a.pcap +
                                    " -Y 'eth.src == 02:00:00:00:00:01 && icmp.type != 0' -T fields"
                                    " -e icmp.type -e icmp.code -e icmp.mtu -e icmp.redir_gw -e ip.src -e ip.dst"
                                    " 2>/dev/null | sort -u");
        EXPECT_NE(errors.find("3,8\t4,0\t1000\t\t192.0.2.2,192.0.2.1\t192.0.2.1,198.51.100.1"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("11,8\t0,0\t\t\t192.0.2.2,192.0.2.1\t192.0.2.1,198.51.100.1"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("5,8\t1,0\t\t192.0.2.9\t192.0.2.2,192.0.2.1\t192.0.2.1,203.0.113.5"), std::string::npos)
            << errors;
        int frames = 0;
        EXPECT_EQ(tshark_complaints(a, &frames), "") << "tshark on what we sent to A";
        EXPECT_EQ(tshark_complaints(b, &frames, "02:00:00:00:00:02"), "") << "tshark on what we sent to B";
    });
}

}  // namespace

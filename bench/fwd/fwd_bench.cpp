// scripts/bench fwd: IPv4 and IPv6 packets a second forwarded by the manager between two Linux
// hosts, against the Linux kernel forwarding the same traffic in the same run. Needs root.
//
// Ours: the forwarding lab of the tests (tests/netinet/fwd_lab.h): host A and host B in
// namespaces of their own, each on a TAP device of the manager. Linux's: the same two hosts in
// namespaces joined by veth pairs to a third namespace that forwards. In A a generator blasts
// one UDP flow (payloads of 64 and 1472 bytes) at the router's link address through a packet
// socket; what B's interface received in the time is the figure. B holds a socket on the port
// that it never reads, so that it answers nothing. The manager runs with 1, 2 and 4 receive
// threads, the fast path on and off; each of our rounds is followed by one of Linux's of the
// same size, and the medians are printed:
//
//   fwd_pps_<payload>_<fast|slow>_t<threads>   ours
//   linux_fwd_pps_<payload>                    Linux's
//   cpu_us_per_pkt_<payload>_<fast|slow>_t<threads>
//                                              the manager's CPU time per forwarded packet
//   ratio_fwd_pps_vs_linux                     64-byte payloads, fast path on, our best thread
//                                              count, over Linux's (target at least 0.5)
//
// Then IPv6 (payloads of 64 and 1452 bytes, 2001:db8:1::1 to 2001:db8:2::1) with 1, 2 and 4
// receive threads, the fast path on and off:
//
//   fwd6_pps_<payload>_<fast|slow>_t<threads>, cpu_us_per_pkt6_<payload>_<fast|slow>_t<threads>,
//   linux_fwd6_pps_<payload>
//   ratio_fwd6_pps_vs_linux                    64-byte payloads, fast path on, our best thread
//                                              count, over Linux's (target at least 0.5), printed
//                                              last
//
// "bench-fwd 6" runs the IPv6 part alone.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fwd_lab.h"

using namespace fwd_lab;

namespace {

constexpr double kSeconds = 1.5;
constexpr int kRounds = 3;
constexpr int kBatch = 64;
constexpr int kSinkPort = 9000;

struct path {
    std::string ns_a, dev_a, ns_b, dev_b;
    std::string router_mac;
};

bool enter(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// An interface's rx_packets, read in the calling thread's namespace.
uint64_t rx_packets(const std::string &ifname)
{
    std::ifstream f("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(f, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != ifname)
            continue;
        std::istringstream in(line.substr(colon + 1));
        uint64_t bytes = 0, packets = 0;
        in >> bytes >> packets;
        return packets;
    }
    return 0;
}

bool parse_mac(const std::string &s, uint8_t out[6])
{
    unsigned v[6];
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(v[i]);
    return true;
}

uint16_t ip_checksum(const uint8_t *h)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One UDP datagram from 192.0.2.1 to 198.51.100.1, addressed to the router's link address.
std::vector<uint8_t> frame4(const uint8_t router[6], const uint8_t src[6], int payload)
{
    std::vector<uint8_t> f(14 + 20 + 8 + static_cast<size_t>(payload), 0x5a);
    std::memcpy(f.data(), router, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t *ip = f.data() + 14;
    size_t total = 20 + 8 + static_cast<size_t>(payload);
    const uint8_t hdr[20] = {
        0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 1};
    std::memcpy(ip, hdr, 20);
    uint16_t sum = ip_checksum(ip);
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    uint8_t *udp = ip + 20;
    size_t ulen = 8 + static_cast<size_t>(payload);
    const uint8_t uh[8] = {
        0x9c, 0x40, uint8_t(kSinkPort >> 8), uint8_t(kSinkPort & 0xff), uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
    std::memcpy(udp, uh, 8);
    return f;
}

// The same from 2001:db8:1::1 to 2001:db8:2::1, with its UDP checksum (IPv6 requires one).
std::vector<uint8_t> frame6(const uint8_t router[6], const uint8_t src[6], int payload)
{
    size_t ulen = 8 + static_cast<size_t>(payload);
    std::vector<uint8_t> f(14 + 40 + ulen, 0x5a);
    std::memcpy(f.data(), router, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    uint8_t *ip = f.data() + 14;
    const uint8_t hdr[8] = {0x60, 0, 0, 0, uint8_t(ulen >> 8), uint8_t(ulen), 17, 64};
    std::memcpy(ip, hdr, 8);
    const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(ip + 8, a, 16);
    std::memcpy(ip + 24, b, 16);
    uint8_t *udp = ip + 40;
    const uint8_t uh[8] = {
        0x9c, 0x40, uint8_t(kSinkPort >> 8), uint8_t(kSinkPort & 0xff), uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
    std::memcpy(udp, uh, 8);
    uint32_t sum = static_cast<uint32_t>(ulen) + 17;
    for (int i = 8; i < 40; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    for (size_t i = 0; i < ulen; i += 2)
        sum += static_cast<uint32_t>(udp[i] << 8 | (i + 1 < ulen ? udp[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = static_cast<uint16_t>(~sum);
    if (c == 0)
        c = 0xffff;
    udp[6] = uint8_t(c >> 8);
    udp[7] = uint8_t(c);
    return f;
}

std::string mac_of(const std::string &ns, const std::string &dev)
{
    std::string out = out_of("ip -n " + ns + " -o link show " + dev);
    size_t at = out.find("link/ether ");
    return at == std::string::npos ? "" : out.substr(at + 11, 17);
}

// Packets a second that reached B, one round.
double blast(const path &p, int payload, bool v6 = false)
{
    std::atomic<int> stage{0};
    uint64_t got = 0;
    double took = 0;
    std::atomic<bool> ok{true};
    std::thread rx([&] {
        if (!enter(p.ns_b)) {
            ok = false;
            stage = 3;
            return;
        }
        uint64_t before = rx_packets(p.dev_b);
        stage = 1;
        while (stage.load() < 2)
            usleep(1000);
        usleep(300000);  // what is still on its way
        got = rx_packets(p.dev_b) - before;
    });
    while (stage.load() == 0)
        usleep(1000);
    std::thread tx([&] {
        if (!enter(p.ns_a)) {
            ok = false;
            return;
        }
        int fd = socket(AF_PACKET, SOCK_RAW, 0);
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex(p.dev_a.c_str()));
        uint8_t router[6], src[6];
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) != 0 ||
            !parse_mac(p.router_mac, router) || !parse_mac(mac_of(p.ns_a, p.dev_a), src)) {
            ok = false;
            if (fd >= 0)
                close(fd);
            return;
        }
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        std::vector<uint8_t> f = v6 ? frame6(router, src, payload) : frame4(router, src, payload);
        struct iovec iov = {f.data(), f.size()};
        std::vector<struct mmsghdr> msgs(kBatch);
        for (auto &m : msgs) {
            std::memset(&m, 0, sizeof m);
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < kSeconds)
            sendmmsg(fd, msgs.data(), kBatch, 0);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(fd);
    });
    tx.join();
    stage = 2;
    rx.join();
    if (!ok || took <= 0)
        return -1;
    return static_cast<double>(got) / took;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// CPU time (user and system) of a process so far, in seconds.
double cpu_seconds(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close_paren + 2));
    std::string w;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> w; i++) {
        if (i == 14)
            utime = std::stod(w);
        if (i == 15)
            stime = std::stod(w);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A socket on the port in B that nobody reads: B takes the datagrams and answers nothing.
struct sink {
    pid_t pid = -1;
    explicit sink(const std::string &ns)
    {
        pid = fork();
        if (pid == 0) {
            if (!enter(ns))
                _exit(1);
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(kSinkPort);
            if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
                _exit(1);
            // And IPv6's, where the namespace has it.
            int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
            int on = 1;
            struct sockaddr_in6 a6 = {};
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(kSinkPort);
            if (s6 >= 0) {
                setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                (void)bind(s6, reinterpret_cast<struct sockaddr *>(&a6), sizeof a6);
            }
            pause();
            _exit(0);
        }
    }
    ~sink()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The Linux router: hosts in la and lb, the router in lr, veth pairs between them.
struct linux_router {
    korvan_test::Netns la{"kwla"}, lr{"kwlr"}, lb{"kwlb"};
    bool ok = false;
    path p;
    linux_router()
    {
        if (!la.ok() || !lr.ok() || !lb.ok())
            return;
        const std::vector<std::string> steps = {
            "ip -n " + lr.name() + " link add ra type veth peer name ha netns " + la.name(),
            "ip -n " + lr.name() + " link add rb type veth peer name hb netns " + lb.name(),
            lr.in("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"),
            "ip -n " + lr.name() + " link set ra address 02:00:00:00:1a:01",
            "ip -n " + lr.name() + " addr add 192.0.2.2/24 dev ra",
            "ip -n " + lr.name() + " addr add 198.51.100.2/24 dev rb",
            "ip -n " + la.name() + " addr add 192.0.2.1/24 dev ha",
            "ip -n " + lb.name() + " addr add 198.51.100.1/24 dev hb",
            "ip -n " + lr.name() + " link set ra up",
            "ip -n " + lr.name() + " link set rb up",
            "ip -n " + la.name() + " link set ha up",
            "ip -n " + lb.name() + " link set hb up",
            "ip -n " + la.name() + " route add 198.51.100.0/24 via 192.0.2.2",
            "ip -n " + lb.name() + " route add 192.0.2.0/24 via 198.51.100.2",
            "ip -n " + lr.name() + " addr add 2001:db8:1::2/64 dev ra nodad",
            "ip -n " + lr.name() + " addr add 2001:db8:2::2/64 dev rb nodad",
            "ip -n " + la.name() + " addr add 2001:db8:1::1/64 dev ha nodad",
            "ip -n " + lb.name() + " addr add 2001:db8:2::1/64 dev hb nodad",
            "ip -n " + la.name() + " -6 route add 2001:db8:2::/64 via 2001:db8:1::2",
            "ip -n " + lb.name() + " -6 route add 2001:db8:1::/64 via 2001:db8:2::2",
            la.in("ping -q -c 1 -W 2 198.51.100.1"),
            la.in("ping -6 -q -c 1 -w 10 2001:db8:2::1"),  // (link-local addresses become usable first)
        };
        for (const std::string &s : steps)
            if (sh(s + " >/dev/null 2>&1") != 0) {
                std::fprintf(stderr, "bench-fwd: failed: %s\n", s.c_str());
                return;
            }
        p = {la.name(), "ha", lb.name(), "hb", "02:00:00:00:1a:01"};
        ok = true;
    }
};

struct config {
    bool fast;
    int threads;
    std::string name(int payload) const
    {
        return std::to_string(payload) + (fast ? "_fast_t" : "_slow_t") + std::to_string(threads);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    const bool only6 = argc > 1 && std::strcmp(argv[1], "6") == 0;
    std::string why = missing();
    if (!why.empty()) {
        std::fprintf(stderr, "bench-fwd: %s\n", why.c_str());
        return 2;
    }
    const std::vector<int> payloads = {64, 1472};
    linux_router lin;
    if (!lin.ok)
        return 1;
    sink lin_sink(lin.lb.name());
    std::map<int, std::vector<double>> linux_rounds;
    double best_fast_64 = 0;
    for (bool fast : {true, false}) {
        for (int threads : {1, 2, 4}) {
            if (only6)
                break;
            config c{fast, threads};
            options o;
            o.fast = fast;
            o.threads = threads;
            lab l(o);
            if (!l.ok()) {
                std::fprintf(stderr, "bench-fwd: %s\n", l.error.c_str());
                return 1;
            }
            sh(l.in_a("ip link set " + l.tap_a + " txqueuelen 4000"));
            if (sh(l.in_a("ping -q -c 1 -W 2 198.51.100.1 >/dev/null")) != 0) {
                std::fprintf(stderr, "bench-fwd: nothing crosses the manager\n");
                return 1;
            }
            sink our_sink(l.b.name());
            path ours = {l.a.name(), l.tap_a, l.b.name(), l.tap_b, kMacA};
            for (int payload : payloads) {
                std::vector<double> r, cpu;
                for (int k = 0; k < kRounds; k++) {
                    double c0 = cpu_seconds(l.manager_pid());
                    double pps = blast(ours, payload);
                    double c1 = cpu_seconds(l.manager_pid());
                    r.push_back(pps);
                    if (pps > 0)
                        cpu.push_back((c1 - c0) * 1e6 / (pps * kSeconds));
                    linux_rounds[payload].push_back(blast(lin.p, payload));
                }
                double m = median(r);
                std::printf("fwd_pps_%s %.0f\n", c.name(payload).c_str(), m);
                std::printf("cpu_us_per_pkt_%s %.2f\n", c.name(payload).c_str(), median(cpu));
                std::fflush(stdout);
                if (fast && payload == 64)
                    best_fast_64 = std::max(best_fast_64, m);
            }
        }
    }
    double lin64 = 0;
    for (int payload : payloads) {
        if (only6)
            break;
        double m = median(linux_rounds[payload]);
        std::printf("linux_fwd_pps_%d %.0f\n", payload, m);
        if (payload == 64)
            lin64 = m;
    }
    if (!only6)
        std::printf("ratio_fwd_pps_vs_linux %.3f\n", lin64 > 0 ? best_fast_64 / lin64 : 0.0);
    std::fflush(stdout);

    const std::vector<int> payloads6 = {64, 1452};
    std::map<int, std::vector<double>> linux6;
    double best6_64 = 0;
    for (bool fast : {true, false}) {
        for (int threads : {1, 2, 4}) {
            options o;
            o.ipv6 = true;
            o.fast = fast;
            o.threads = threads;
            lab l(o);
            if (!l.ok()) {
                std::fprintf(stderr, "bench-fwd: %s\n", l.error.c_str());
                return 1;
            }
            sh(l.in_a("ip link set " + l.tap_a + " txqueuelen 4000"));
            if (sh(l.in_a(std::string("ping -6 -q -c 1 -W 2 ") + kHostB6 + " >/dev/null")) != 0) {
                std::fprintf(stderr, "bench-fwd: no IPv6 crosses the manager\n");
                return 1;
            }
            sink our_sink(l.b.name());
            path ours = {l.a.name(), l.tap_a, l.b.name(), l.tap_b, kMacA};
            for (int payload : payloads6) {
                std::vector<double> r, cpu;
                for (int k = 0; k < kRounds; k++) {
                    double c0 = cpu_seconds(l.manager_pid());
                    double pps = blast(ours, payload, true);
                    double c1 = cpu_seconds(l.manager_pid());
                    r.push_back(pps);
                    if (pps > 0)
                        cpu.push_back((c1 - c0) * 1e6 / (pps * kSeconds));
                    linux6[payload].push_back(blast(lin.p, payload, true));
                }
                std::string name = config{fast, threads}.name(payload);
                double m = median(r);
                std::printf("fwd6_pps_%s %.0f\n", name.c_str(), m);
                std::printf("cpu_us_per_pkt6_%s %.2f\n", name.c_str(), median(cpu));
                std::fflush(stdout);
                if (fast && payload == 64)
                    best6_64 = std::max(best6_64, m);
            }
        }
    }
    double lin6_64 = 0;
    for (int payload : payloads6) {
        double m = median(linux6[payload]);
        std::printf("linux_fwd6_pps_%d %.0f\n", payload, m);
        if (payload == 64)
            lin6_64 = m;
    }
    std::printf("ratio_fwd6_pps_vs_linux %.3f\n", lin6_64 > 0 ? best6_64 / lin6_64 : 0.0);
    return 0;
}

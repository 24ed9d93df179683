// scripts/bench bridge: frames a second bridged between two members, both ways at once, by
// bridge0 in the manager (two TAP members, one and four receive threads) and, in the same run,
// by a Linux bridge in a namespace between two veths. Each side's host lives in a namespace of
// its own and blasts frames at the other side's host (learned first, so each frame goes to one
// port) through a packet socket; what the other host's interface received in the time is the
// figure. Needs root.
//
//   bridge_pps_<size>_t<threads>   our bridge, 64- and 1514-byte frames, 1 and 4 receive threads
//   linux_bridge_pps_<size>        the Linux bridge, the same traffic
//   (each the median of three rounds of two seconds)
//   ratio_bridge_pps_vs_linux      the mean over both sizes of our best thread count's figure
//                                  divided by Linux's (target at least 0.5)
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "netns.h"
#include "netns_lab.h"

using namespace bridge_lab;

namespace {

constexpr double kSeconds = 2.0;
constexpr int kBatch = 64;

struct side {
    std::string ns, ifname;
    uint8_t mac[6];
};

// The rx_packets of an interface, read in the calling thread's namespace.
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

bool enter(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

int packet_socket(const std::string &ifname, int *index)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return -1;
    *index = static_cast<int>(if_nametoindex(ifname.c_str()));
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = *index;
    sll.sll_protocol = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return fd;
}

// One side of a round: in its namespace, sends frames from `me` to `peer` for the round and
// counts what its own interface received meanwhile (what the bridge forwarded from the other
// side). `go` starts the sending, `learned` says both sides announced themselves.
struct runner {
    side me, peer;
    int len;
    std::atomic<int> *ready;
    std::atomic<bool> *go;
    uint64_t received = 0;
    bool ok = false;

    void run()
    {
        if (!enter(me.ns))
            return;
        int index = 0;
        int fd = packet_socket(me.ifname, &index);
        if (fd < 0)
            return;
        std::vector<uint8_t> frame(static_cast<size_t>(len), 0x5a);
        std::memcpy(frame.data(), peer.mac, 6);
        std::memcpy(frame.data() + 6, me.mac, 6);
        frame[12] = 0x88;
        frame[13] = 0xb5;
        // A broadcast with our source: the bridge learns where we are.
        std::vector<uint8_t> hello = frame;
        std::memset(hello.data(), 0xff, 6);
        for (int k = 0; k < 3; k++) {
            send(fd, hello.data(), hello.size(), 0);
            usleep(50000);
        }
        ready->fetch_add(1);
        while (!go->load())
            usleep(1000);
        uint64_t before = rx_packets(me.ifname);
        struct iovec iov = {frame.data(), frame.size()};
        std::vector<struct mmsghdr> msgs(kBatch);
        for (auto &m : msgs) {
            std::memset(&m, 0, sizeof m);
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < kSeconds)
            sendmmsg(fd, msgs.data(), kBatch, 0);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        usleep(200000);
        received = static_cast<uint64_t>(static_cast<double>(rx_packets(me.ifname) - before) * kSeconds / took);
        close(fd);
        ok = true;
    }
};

// Frames a second bridged, both directions together.
double round_between(const side &a, const side &b, int len)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    runner ra{a, b, len, &ready, &go};
    runner rb{b, a, len, &ready, &go};
    std::thread ta([&] { ra.run(); });
    std::thread tb([&] { rb.run(); });
    for (int k = 0; k < 500 && ready.load() < 2; k++)
        usleep(10000);
    go = true;
    ta.join();
    tb.join();
    if (!ra.ok || !rb.ok)
        return -1;
    return static_cast<double>(ra.received + rb.received) / kSeconds;
}

void parse_mac(const std::string &s, uint8_t out[6])
{
    unsigned v[6] = {};
    std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(v[i]);
}

constexpr int kRounds = 3;

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Our bridge with `threads` receive threads: the median of the rounds for each size.
std::vector<double> ours(int threads, const std::vector<int> &sizes)
{
    lab l(2, threads, "kq");
    if (!l.ok()) {
        std::fprintf(stderr, "bench-bridge: %s\n", l.error.c_str());
        return {};
    }
    if (l.tool("ifconfig", {"bridge0", "create"}).exit_code() != 0 ||
        l.tool("bridgectl", {"bridge0", "add", "ltap0", "add", "ltap1"}).exit_code() != 0 ||
        l.tool("ifconfig", {"bridge0", "up"}).exit_code() != 0)
        return {};
    for (int i = 0; i < 2; i++)
        sh("ip -n " + l.ns[i] + " link set " + l.tap[i] + " mtu 1500 txqueuelen 4000");
    side a{l.ns[0], l.tap[0], {}}, b{l.ns[1], l.tap[1], {}};
    parse_mac(lab::host_mac(0), a.mac);
    parse_mac(lab::host_mac(1), b.mac);
    std::vector<double> out;
    for (int len : sizes) {
        std::vector<double> r;
        for (int k = 0; k < kRounds; k++)
            r.push_back(round_between(a, b, len));
        out.push_back(median_of(r));
    }
    return out;
}

// The Linux bridge: two host namespaces, each with a veth into the bridge's namespace.
struct linux_bridge {
    korvan_test::Netns brns{"kql"}, ha{"kqa"}, hb{"kqb"};
    bool ok = false;
    linux_bridge()
    {
        const std::string b = brns.name();
        std::string s = "ip -n " + b + " link add br0 type bridge && ip -n " + b + " link set br0 up";
        for (const auto &[h, p, mac] : {std::tuple{ha.name(), std::string("pa"), lab::host_mac(0)},
                                        std::tuple{hb.name(), std::string("pb"), lab::host_mac(1)}}) {
            s += " && ip -n " + b + " link add " + p + " type veth peer name q" + p + " netns " + h + " && ip -n " + b +
                 " link set " + p + " master br0 && ip -n " + b + " link set " + p + " up && ip -n " + h +
                 " link set q" + p + " address " + mac + " && ip netns exec " + h +
                 " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip -n " + h + " link set q" + p + " up";
        }
        ok = brns.ok() && ha.ok() && hb.ok() && sh(s) == 0;
    }
    double round(int len)
    {
        side a{ha.name(), "qpa", {}}, b{hb.name(), "qpb", {}};
        parse_mac(lab::host_mac(0), a.mac);
        parse_mac(lab::host_mac(1), b.mac);
        std::vector<double> r;
        for (int k = 0; k < kRounds; k++)
            r.push_back(round_between(a, b, len));
        return median_of(r);
    }
};

}  // namespace

int main()
{
    std::string why = missing();
    if (!why.empty()) {
        std::fprintf(stderr, "bench-bridge: %s\n", why.c_str());
        return 2;
    }
    const std::vector<int> sizes = {64, 1514};
    double best[2] = {0, 0}, lin[2] = {0, 0};
    for (int t : {1, 4}) {
        std::vector<double> v = ours(t, sizes);
        if (v.size() != sizes.size())
            return 1;
        for (size_t i = 0; i < sizes.size(); i++) {
            std::printf("bridge_pps_%d_t%d %.0f\n", sizes[i], t, v[i]);
            std::fflush(stdout);
            if (v[i] > best[i])
                best[i] = v[i];
        }
    }
    {
        linux_bridge lb;
        if (!lb.ok) {
            std::fprintf(stderr, "bench-bridge: the Linux bridge could not be made\n");
            return 1;
        }
        for (int i = 0; i < 2; i++) {
            lin[i] = lb.round(sizes[i]);
            std::printf("linux_bridge_pps_%d %.0f\n", sizes[i], lin[i]);
            std::fflush(stdout);
        }
    }
    double ratio = 0;
    for (int i = 0; i < 2; i++)
        ratio += lin[i] > 0 ? best[i] / lin[i] / 2 : 0;
    std::printf("ratio_bridge_pps_vs_linux %.3f\n", ratio);
    return 0;
}

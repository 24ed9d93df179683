// TCP through the manager against the Linux kernel's own, in the same run: bulk throughput
// (iperf3) from a client of the manager to a Linux receiver across the TAP and back, over IPv4
// and over IPv6, a 1-byte
// request/response round trip, and connections per second; against the same programs between
// two namespaces joined by a veth pair.
//
// The driver (run as root) makes a namespace with the TAP the manager's ltap driver opens, a
// second pair of namespaces with a veth, starts the manager of this build, gives its interface
// 192.0.2.2/24, and runs iperf3 and itself as the worker: the clients through korvan-run (their
// sockets are the manager's) or inside the first veth namespace, the servers inside the peer
// namespace. Runs are interleaved, the medians printed, the bulk ratio last. The manager's TAP
// takes checksums and segmentation off the stack both ways (the driver's default); with the
// argument "nooffload" it carries plain frames.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/support/host_run.h"
#include "tests/netinet/inet_client.h"

extern char **environ;

namespace {

using namespace bench_host;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kBulkSeconds = 4;
constexpr int kRounds = 5000;
constexpr double kConnSeconds = 2.0;

struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1)
        die("address");
    return a;
}

// ---- The workers -----------------------------------------------------------------------------

int listen_on(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = address("0.0.0.0", port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0 || listen(s, 512) < 0)
        die("listen");
    printf("ready\n");
    fflush(stdout);
    return s;
}

// Answers each byte with itself on every connection, one at a time, until told to stop.
int echo_worker(int port)
{
    int s = listen_on(port);
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return 0;
        int c = accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b[64];
        ssize_t n;
        while ((n = read(c, b, sizeof b)) > 0)
            if (write(c, b, size_t(n)) != n)
                break;
        close(c);
    }
}

int rr_worker(const char *ip, int port, int rounds)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = address(ip, port);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
        die("connect");
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b = 'x';
    Clock::time_point t0{};
    for (int i = 0; i < 200 + rounds; ++i) {
        if (i == 200)
            t0 = Clock::now();
        if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1)
            die("round trip");
    }
    printf("%.2f\n", std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds);
    close(s);
    return 0;
}

// Accepts and closes connections until none comes for a while.
int accept_worker(int port)
{
    int s = listen_on(port);
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return 0;
        int c = accept(s, nullptr, nullptr);
        if (c >= 0)
            close(c);
    }
}

// Connects and closes for `seconds`; prints connections a second.
int conn_worker(const char *ip, int port, double seconds)
{
    struct sockaddr_in a = address(ip, port);
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            die("socket");
        if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0)
            ++n;
        close(s);
    }
    printf("%.0f\n", double(n) / std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

// ---- The driver ------------------------------------------------------------------------------

struct Setup {
    std::string self, root, ns, tap, nsa, nsb;
    pid_t manager = -1;
};

// The receiver's rate in the iperf3 report (bits a second), 0 when it has none.
double iperf_bps(const std::string &json)
{
    size_t at = json.find("\"sum_received\"");
    if (at == std::string::npos)
        return 0;
    at = json.find("\"bits_per_second\"", at);
    if (at == std::string::npos)
        return 0;
    return atof(json.c_str() + json.find(':', at) + 1);
}

// Bulk from the client's side (reverse: from the server's side) through iperf3, over IPv4 or
// IPv6; Gbit/s.
double bulk(const Setup &s, bool ours, bool reverse, bool ipv6 = false)
{
    Proc srv = spawn(in_ns(ours ? s.ns : s.nsb, {IPERF3, "-s", "-1", "-p", "9100"}));
    usleep(400000);
    const char *to = ipv6 ? (ours ? "2001:db8::1" : "2001:db8:1::2") : (ours ? "192.0.2.1" : "198.51.100.2");
    std::vector<std::string> cli = {IPERF3, "-c", to, "-p", "9100", "-t", std::to_string(kBulkSeconds), "-J"};
    if (reverse)
        cli.push_back("-R");
    Proc c = spawn(ours ? via_manager(s.root, cli) : in_ns(s.nsa, cli));
    std::string json = all_of(c);
    finish(c);
    kill(srv.pid, SIGTERM);
    finish(srv);
    return iperf_bps(json) / 1e9;
}

double round_trip(const Setup &s, bool ours)
{
    Proc e = spawn(in_ns(ours ? s.ns : s.nsb, {s.self, "--echo", "9101"}));
    if (line_of(e) != "ready")
        die("echo server");
    std::vector<std::string> rr = {s.self, "--rr", ours ? "192.0.2.1" : "198.51.100.2", "9101", std::to_string(kRounds)};
    Proc c = spawn(ours ? via_manager(s.root, rr) : in_ns(s.nsa, rr));
    double us = atof(line_of(c).c_str());
    finish(c);
    kill(e.pid, SIGTERM);
    finish(e);
    return us;
}

double conns(const Setup &s, bool ours)
{
    Proc a = spawn(in_ns(ours ? s.ns : s.nsb, {s.self, "--accept", "9102"}));
    if (line_of(a) != "ready")
        die("accepting server");
    std::vector<std::string> cw = {s.self, "--conn", ours ? "192.0.2.1" : "198.51.100.2", "9102",
                                   std::to_string(kConnSeconds)};
    Proc c = spawn(ours ? via_manager(s.root, cw) : in_ns(s.nsa, cw));
    double rate = atof(line_of(c).c_str());
    finish(c);
    kill(a.pid, SIGTERM);
    finish(a);
    return rate;
}

void teardown(Setup &s)
{
    if (s.manager > 0) {
        kill(s.manager, SIGTERM);
        waitpid(s.manager, nullptr, 0);
    }
    sh("ip netns del " + s.ns + " 2>/dev/null");
    sh("ip netns del " + s.nsa + " 2>/dev/null");
    sh("ip netns del " + s.nsb + " 2>/dev/null");
    sh("ip link del " + s.tap + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
}

Setup *g_setup;
void on_signal(int)
{
    if (g_setup)
        teardown(*g_setup);
    _exit(1);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// offload: the manager's TAP with checksum and segmentation offload (the driver's default).
int driver(bool offload)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench-tcp: needs root (network namespaces and a TAP device)\n");
        return 2;
    }
    Setup s;
    std::string id = std::to_string(getpid());
    s.self = std::filesystem::canonical("/proc/self/exe").string();
    s.root = "/tmp/kbtcp-" + id;
    s.ns = "kbt" + id;
    s.tap = "kbt" + id + "t";
    s.nsa = "kbt" + id + "a";
    s.nsb = "kbt" + id + "b";
    g_setup = &s;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::filesystem::create_directories(s.root);

    s.manager = manager_on_new_tap(KORVAN_MANAGER, std::string(KORVAN_MODULES) + "/nmod-ltap.so", s.root, s.tap,
                                   offload ? "" : ",nooffload");
    must("ip netns add " + s.ns);
    must("ip link set " + s.tap + " netns " + s.ns);
    must("ip -n " + s.ns + " addr add 192.0.2.1/24 dev " + s.tap);
    must("ip -n " + s.ns + " link set " + s.tap + " up");
    must("ip -n " + s.ns + " link set lo up");
    if (int error = inet_client::add_address("ltap0", 0xc0000202, 24)) {
        fprintf(stderr, "bench-tcp: the manager's ltap0 takes no address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }
    // IPv6 on the same link (Linux's side without duplicate address detection; ours has passed
    // its own by the time the first IPv6 run comes).
    must("ip -n " + s.ns + " addr add 2001:db8::1/64 dev " + s.tap + " nodad");
    const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    if (int error = inet_client::add_address6("ltap0", ours6, 64)) {
        fprintf(stderr, "bench-tcp: the manager's ltap0 takes no IPv6 address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }
    must("ip netns add " + s.nsa);
    must("ip netns add " + s.nsb);
    must("ip link add kbt" + id + "va netns " + s.nsa + " type veth peer name kbt" + id + "vb netns " + s.nsb);
    must("ip -n " + s.nsa + " addr add 198.51.100.1/24 dev kbt" + id + "va");
    must("ip -n " + s.nsb + " addr add 198.51.100.2/24 dev kbt" + id + "vb");
    must("ip -n " + s.nsa + " addr add 2001:db8:1::1/64 dev kbt" + id + "va nodad");
    must("ip -n " + s.nsb + " addr add 2001:db8:1::2/64 dev kbt" + id + "vb nodad");
    must("ip -n " + s.nsa + " link set kbt" + id + "va up");
    must("ip -n " + s.nsb + " link set kbt" + id + "vb up");
    must("ip -n " + s.nsa + " link set lo up");
    must("ip -n " + s.nsb + " link set lo up");

    printf("tcp_tap_offload %d\n", offload ? 1 : 0);
    std::vector<double> otx, vtx, orx, vrx, orr, vrr, oc, vc, otx6, vtx6, orx6, vrx6;
    for (int run = 0; run < kRuns; ++run) {
        otx.push_back(bulk(s, true, false));
        vtx.push_back(bulk(s, false, false));
        orx.push_back(bulk(s, true, true));
        vrx.push_back(bulk(s, false, true));
        orr.push_back(round_trip(s, true));
        vrr.push_back(round_trip(s, false));
        oc.push_back(conns(s, true));
        vc.push_back(conns(s, false));
        otx6.push_back(bulk(s, true, false, true));
        vtx6.push_back(bulk(s, false, false, true));
        orx6.push_back(bulk(s, true, true, true));
        vrx6.push_back(bulk(s, false, true, true));
    }
    printf("tcp_bulk_send_gbps_manager %.2f\n", median(otx));
    printf("tcp_bulk_send_gbps_veth %.2f\n", median(vtx));
    printf("tcp_bulk_recv_gbps_manager %.2f\n", median(orx));
    printf("tcp_bulk_recv_gbps_veth %.2f\n", median(vrx));
    printf("tcp_rr_us_manager %.2f\n", median(orr));
    printf("tcp_rr_us_veth %.2f\n", median(vrr));
    printf("tcp_conns_per_s_manager %.0f\n", median(oc));
    printf("tcp_conns_per_s_veth %.0f\n", median(vc));
    printf("tcp6_bulk_send_gbps_manager %.2f\n", median(otx6));
    printf("tcp6_bulk_send_gbps_veth %.2f\n", median(vtx6));
    printf("tcp6_bulk_recv_gbps_manager %.2f\n", median(orx6));
    printf("tcp6_bulk_recv_gbps_veth %.2f\n", median(vrx6));
    double rr = median(vrr) > 0 ? median(orr) / median(vrr) : 0;
    // The bulk figure: the slower of the two directions against the veth's same direction.
    double bulk_tx = median(vtx) > 0 ? median(otx) / median(vtx) : 0;
    double bulk_rx = median(vrx) > 0 ? median(orx) / median(vrx) : 0;
    printf("ratio_bulk_send_vs_veth %.2f\n", bulk_tx);
    printf("ratio_bulk_recv_vs_veth %.2f\n", bulk_rx);
    printf("ratio_rr_vs_veth %.2f\n", rr);
    // IPv6: the slower direction against the veth's IPv6, and against our own IPv4 bulk.
    double bulk6_tx = median(vtx6) > 0 ? median(otx6) / median(vtx6) : 0;
    double bulk6_rx = median(vrx6) > 0 ? median(orx6) / median(vrx6) : 0;
    printf("ratio_tcp6_bulk_vs_veth %.2f\n", std::min(bulk6_tx, bulk6_rx));
    double own_tx = median(otx) > 0 ? median(otx6) / median(otx) : 0;
    double own_rx = median(orx) > 0 ? median(orx6) / median(orx) : 0;
    printf("ratio_tcp6_bulk_vs_tcp_bulk %.2f\n", std::min(own_tx, own_rx));
    teardown(s);
    printf("ratio_bulk_vs_veth %.2f\n", std::min(bulk_tx, bulk_rx));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "--echo") == 0)
        return echo_worker(atoi(argv[2]));
    if (argc >= 5 && strcmp(argv[1], "--rr") == 0)
        return rr_worker(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc >= 3 && strcmp(argv[1], "--accept") == 0)
        return accept_worker(atoi(argv[2]));
    if (argc >= 5 && strcmp(argv[1], "--conn") == 0)
        return conn_worker(argv[2], atoi(argv[3]), atof(argv[4]));
    return driver(!(argc >= 2 && strcmp(argv[1], "nooffload") == 0));
}

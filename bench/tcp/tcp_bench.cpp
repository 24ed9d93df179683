// TCP through the manager against the Linux kernel's own, in the same run: bulk throughput
// (iperf3) from a client of the manager to a Linux receiver across the TAP and back, with
// default socket buffers and with equal buffers (1 MiB each side: our kern.sbmax raised for
// those runs and iperf3's -w 1M on both stacks), over IPv4 and (default buffers) over IPv6; a
// 1-byte request/response round trip; and connections per second; against the same programs
// between two namespaces joined by a veth pair.
//
// The driver (run as root) makes a namespace with the TAP the manager's ltap driver opens, a
// second pair of namespaces with a veth, starts the manager of this build, gives its interface
// 192.0.2.2/24, and runs iperf3 and itself as the worker: the clients through korvan-run (their
// sockets are the manager's) or inside the first veth namespace, the servers inside the peer
// namespace. Runs are interleaved, the medians printed, the ratios last. The manager's TAP
// takes checksums and segmentation off the stack both ways (the driver's default); with the
// argument "nooffload" it carries plain frames. The round trip is measured a third way too,
// through a second manager whose TAP driver has the option irqthread (the TAP's readiness goes
// through the platform's interrupt thread and a pulse, as before the receive threads waited on
// it themselves). With the argument "send" or "recv" it measures bulk that way alone, the client's
// rings off (KORVAN_SOCK_RING=0) and on, at the default and at equal buffers. With "rr" it measures
// the round trip alone, a blocking read waiting on the client's receive ring (the default) and
// waiting by message in the manager (zyx.recvring.wait=0), against the veth in the same runs.
//
// CPU time is counted per GiB moved and per round trip: ours is the manager's (every thread's
// run time from /proc/<pid>/task/*/schedstat over the transfer) plus its client's (the
// client's resource usage when it is reaped); Linux's is the sender's plus the receiver's
// (both programs' resource usage: with a veth pair the receiving stack's work runs mostly in
// the sender's system calls and is part of it). The Linux program on the far side of our TAP
// is printed apart, and so is the machine's softirq time over each transfer (every CPU, other
// load included, so only a bound).
//
// Copies of each byte, from the path: sending, the client's write into its send ring (or its
// request's slot), the ring into the send buffer's clusters, and the TAP write into Linux's
// buffers (TCP output hands the clusters on by reference, the driver writes the chain as it
// lies); receiving, Linux's copy into our clusters on the TAP read, the socket's data into the
// reply area of the client's region, and the client's copy out of it. Linux over the veth: one
// on each side (into the kernel, out of it).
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
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/support/host_run.h"
#include "bench/support/tap_manager.h"
#include "plat/clib.h"
#include "tests/netinet/inet_client.h"

extern char **environ;

namespace {

using namespace bench_host;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kBulkSeconds = 3;
constexpr int kRounds = 20000;
constexpr int kWarmRounds = 200;
constexpr const char *kEqualWindow = "1M";  // equal buffers: iperf3 -w on both stacks
constexpr int kEqualSbmax = 4 << 20;        // our kern.sbmax while they run
constexpr double kConnSeconds = 2.0;

struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in a {};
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
    for (int i = 0; i < kWarmRounds + rounds; ++i) {
        if (i == kWarmRounds)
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
    // A second manager whose TAP is served through the platform's interrupt thread (the
    // driver's irqthread), for the round trip before and after the receive threads waited on
    // the TAP themselves.
    TapManager irq;
};

// Where a round trip goes: between the veth's namespaces, through the manager, or through the
// manager whose TAP the interrupt thread serves.
enum class Path {
    veth,
    manager,
    irq_thread
};

// ---- CPU time --------------------------------------------------------------------------------

// The run time of every thread of a process so far (seconds), from the scheduler's own account.
double process_run_s(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        FILE *f = fopen((t.path() / "schedstat").c_str(), "r");
        if (f == nullptr)
            continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            total += double(ns) / 1e9;
        fclose(f);
    }
    return total;
}

// The machine's softirq time so far (seconds, every CPU).
double softirq_s()
{
    FILE *f = fopen("/proc/stat", "r");
    if (f == nullptr)
        return 0;
    unsigned long long v[7] = {};
    int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    fclose(f);
    return n == 7 ? double(v[6]) / double(sysconf(_SC_CLK_TCK)) : 0;
}

// Waits for a program (and its output's end) and returns its CPU time, user and system,
// children included (seconds).
double reap(Proc &p)
{
    fclose(p.out);
    int st = 0;
    struct rusage ru {};
    if (wait4(p.pid, &st, 0, &ru) < 0)
        return 0;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A server told to stop: a short grace to end on its own, then SIGTERM.
double stop_and_reap(Proc &p, int grace_ms)
{
    for (int waited = 0; waited < grace_ms; waited += 50) {
        siginfo_t si{};
        if (waitid(P_PID, id_t(p.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == p.pid)
            return reap(p);
        usleep(50000);
    }
    kill(p.pid, SIGTERM);
    return reap(p);
}

// ---- Bulk ------------------------------------------------------------------------------------

// One iperf3 field of the receiver's sum (0 when it has none).
double iperf_sum(const std::string &json, const char *field)
{
    size_t at = json.find("\"sum_received\"");
    if (at == std::string::npos)
        return 0;
    at = json.find(std::string("\"") + field + "\"", at);
    if (at == std::string::npos)
        return 0;
    return atof(json.c_str() + json.find(':', at) + 1);
}

// What one transfer moved and cost. cpu_s: ours, the manager's and its client's; Linux, the
// client's and the server's. peer_s: the Linux server across our TAP (ours only).
struct Bulk {
    double gbps = 0, bytes = 0, cpu_s = 0, peer_s = 0, softirq_s = 0;
};

// Bulk from the client's side (reverse: from the server's side) through iperf3, over IPv4 or
// IPv6, with the stacks' own buffers or (window) iperf3's -w on both.
Bulk bulk(const Setup &s, bool ours, bool reverse, bool ipv6 = false, const char *window = nullptr, bool rings = true)
{
    Proc srv = spawn(in_ns(ours ? s.ns : s.nsb, {IPERF3, "-s", "-1", "-p", "9100"}));
    usleep(400000);
    const char *to = ipv6 ? (ours ? "2001:db8::1" : "2001:db8:1::2") : (ours ? "192.0.2.1" : "198.51.100.2");
    std::vector<std::string> cli = {IPERF3, "-c", to, "-p", "9100", "-t", std::to_string(kBulkSeconds), "-J"};
    if (reverse)
        cli.push_back("-R");
    if (window != nullptr) {
        cli.push_back("-w");
        cli.push_back(window);
    }
    double m0 = ours ? process_run_s(s.manager) : 0, q0 = softirq_s();
    std::vector<std::string> run = ours ? via_manager(s.root, cli) : in_ns(s.nsa, cli);
    if (ours && !rings)
        run.insert(run.begin(), {"/usr/bin/env", "KORVAN_SOCK_RING=0"});
    Proc c = spawn(run);
    std::string json = all_of(c);
    Bulk b;
    double client_s = reap(c);
    double m1 = ours ? process_run_s(s.manager) : 0, q1 = softirq_s();
    double server_s = stop_and_reap(srv, 2000);
    b.gbps = iperf_sum(json, "bits_per_second") / 1e9;
    b.bytes = iperf_sum(json, "bytes");
    b.softirq_s = q1 - q0;
    if (ours) {
        b.cpu_s = (m1 - m0) + client_s;
        b.peer_s = server_s;
    } else {
        b.cpu_s = client_s + server_s;
    }
    return b;
}

// Our kern.sbmax: the most any socket buffer may reserve.
int sbmax(int set = 0)
{
    int name[] = {1, 58};
    int v = 0;
    size_t len = sizeof v;
    if (clib_sysctl(name, 2, &v, &len, set > 0 ? &set : nullptr, set > 0 ? sizeof set : 0) != 0)
        die("kern.sbmax");
    return v;
}

// ---- Round trips and connections -------------------------------------------------------------

// The mean round trip (us), and the CPU time a round trip cost (us): ours the manager's and
// the client's, Linux's the client's and the echo server's.
struct RoundTrip {
    double us = 0, cpu_us = 0, client_cpu_us = 0;
};

RoundTrip round_trip(const Setup &s, Path path)
{
    bool ours = path != Path::veth;
    const std::string &root = path == Path::irq_thread ? s.irq.root : s.root;
    pid_t manager = path == Path::irq_thread ? s.irq.pid : s.manager;
    Proc e = spawn(in_ns(path == Path::veth      ? s.nsb
                         : path == Path::manager ? s.ns
                                                 : s.irq.ns,
                         {s.self, "--echo", "9101"}));
    if (line_of(e) != "ready")
        die("echo server");
    std::vector<std::string> rr = {s.self, "--rr", ours ? "192.0.2.1" : "198.51.100.2", "9101",
                                   std::to_string(kRounds)};
    double m0 = ours ? process_run_s(manager) : 0;
    Proc c = spawn(ours ? via_manager(root, rr) : in_ns(s.nsa, rr));
    RoundTrip r;
    r.us = atof(line_of(c).c_str());
    double client_s = reap(c);
    double m1 = ours ? process_run_s(manager) : 0;
    kill(e.pid, SIGTERM);
    double echo_s = reap(e);
    const double rounds = kRounds + kWarmRounds;
    r.client_cpu_us = client_s * 1e6 / rounds;
    r.cpu_us = ((ours ? m1 - m0 : echo_s) + client_s) * 1e6 / rounds;
    return r;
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
    stop_tap_manager(s.irq);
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
// Bulk one way alone (reverse: receive), the client's rings off and on, at the default buffers
// and at equal ones, against the veth in the same runs.
void one_way(const Setup &s, bool reverse)
{
    const int default_sbmax = sbmax();
    std::vector<double> off, on, veth, off_eq, on_eq, veth_eq;
    for (int run = 0; run < kRuns; ++run) {
        off.push_back(bulk(s, true, reverse, false, nullptr, false).gbps);
        on.push_back(bulk(s, true, reverse).gbps);
        veth.push_back(bulk(s, false, reverse).gbps);
        sbmax(kEqualSbmax);
        off_eq.push_back(bulk(s, true, reverse, false, kEqualWindow, false).gbps);
        on_eq.push_back(bulk(s, true, reverse, false, kEqualWindow).gbps);
        veth_eq.push_back(bulk(s, false, reverse, false, kEqualWindow).gbps);
        sbmax(default_sbmax);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    const char *way = reverse ? "recv" : "send";
    printf("tcp_bulk_%s_gbps_rings_off %.2f\n", way, median(off));
    printf("tcp_bulk_%s_gbps_rings_on %.2f\n", way, median(on));
    printf("tcp_bulk_%s_gbps_veth %.2f\n", way, median(veth));
    printf("tcp_bulk_%s_eq_gbps_rings_off %.2f\n", way, median(off_eq));
    printf("tcp_bulk_%s_eq_gbps_rings_on %.2f\n", way, median(on_eq));
    printf("tcp_bulk_%s_eq_gbps_veth %.2f\n", way, median(veth_eq));
    printf("ratio_bulk_%s_rings_on_vs_off %.2f\n", way, ratio(median(on), median(off)));
    printf("ratio_bulk_%s_eq_rings_on_vs_off %.2f\n", way, ratio(median(on_eq), median(off_eq)));
    printf("ratio_bulk_%s_vs_veth %.2f\n", way, ratio(median(on), median(veth)));
    printf("ratio_bulk_%s_eq_vs_veth %.2f\n", way, ratio(median(on_eq), median(veth_eq)));
}

// Our zyx.recvring.wait: whether blocking readers wait on their receive ring (else by message).
void ring_wait(const Setup &s, bool on)
{
    must("KORVAN_ROOT=" + s.root + " " KORVAN_SYSCTL " -q zyx.recvring.wait=" + (on ? "1" : "0") + " >/dev/null");
}

// The round trip alone: a blocking read waiting on the receive ring and waiting by message, in
// the same runs as the veth, with the CPU each cost per round trip.
void round_trips(const Setup &s)
{
    std::vector<double> ring_us, ring_cpu, ring_client, msg_us, msg_cpu, veth_us, veth_cpu;
    for (int run = 0; run < kRuns; ++run) {
        ring_wait(s, false);
        RoundTrip m = round_trip(s, Path::manager);
        ring_wait(s, true);
        RoundTrip r = round_trip(s, Path::manager);
        RoundTrip v = round_trip(s, Path::veth);
        msg_us.push_back(m.us);
        msg_cpu.push_back(m.cpu_us);
        ring_us.push_back(r.us);
        ring_cpu.push_back(r.cpu_us);
        ring_client.push_back(r.client_cpu_us);
        veth_us.push_back(v.us);
        veth_cpu.push_back(v.cpu_us);
        printf("run %d: ring wait %.1f us (cpu %.1f), message wait %.1f us (cpu %.1f), veth %.1f us (cpu %.1f)\n", run,
               r.us, r.cpu_us, m.us, m.cpu_us, v.us, v.cpu_us);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    printf("tcp_rr_us_manager_message_wait %.2f\n", median(msg_us));
    printf("tcp_rr_cpu_us_per_round_trip_manager_message_wait %.2f\n", median(msg_cpu));
    printf("tcp_rr_us_manager %.2f\n", median(ring_us));
    printf("tcp_rr_cpu_us_per_round_trip_manager %.2f\n", median(ring_cpu));
    printf("tcp_rr_cpu_us_per_round_trip_manager_client %.2f\n", median(ring_client));
    printf("tcp_rr_us_veth %.2f\n", median(veth_us));
    printf("tcp_rr_cpu_us_per_round_trip_veth %.2f\n", median(veth_cpu));
    printf("ratio_rr_cpu_per_round_trip_vs_veth %.2f\n", ratio(median(ring_cpu), median(veth_cpu)));
    printf("ratio_rr_ring_wait_vs_message_wait %.2f\n", ratio(median(ring_us), median(msg_us)));
    printf("ratio_rr_vs_veth %.2f\n", ratio(median(ring_us), median(veth_us)));
}

// one: "send" or "recv" measures that direction alone (one_way), "rr" the round trip alone
// (round_trips), else everything.
int driver(bool offload, const char *one)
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
    s.irq = {"/tmp/kbtcp-" + id + "-irq", "kbt" + id + "i", "kbt" + id + "it"};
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
    if (!start_tap_manager(s.irq, KORVAN_MANAGER, std::string(KORVAN_MODULES) + "/nmod-ltap.so",
                           std::string(offload ? "" : ",nooffload") + ",irqthread")) {
        fprintf(stderr, "bench-tcp: the second manager's ltap0 takes no address\n");
        teardown(s);
        return 1;
    }

    printf("tcp_tap_offload %d\n", offload ? 1 : 0);
    if (one != nullptr && strcmp(one, "rr") == 0) {
        round_trips(s);
        teardown(s);
        return 0;
    }
    if (one != nullptr) {
        one_way(s, strcmp(one, "recv") == 0);
        teardown(s);
        return 0;
    }
    const int default_sbmax = sbmax();
    // Every series is one figure measured once a run, the runs interleaved.
    enum {
        TX,
        RX,
        TX_EQ,
        RX_EQ,
        TX6,
        RX6,
        NBULK
    };
    std::vector<Bulk> ob[NBULK], vb[NBULK];
    std::vector<RoundTrip> orr, vrr, irr;
    std::vector<double> oc, vc;
    for (int run = 0; run < kRuns; ++run) {
        for (int k : {TX, RX}) {
            ob[k].push_back(bulk(s, true, k == RX));
            vb[k].push_back(bulk(s, false, k == RX));
        }
        sbmax(kEqualSbmax);
        for (int k : {TX_EQ, RX_EQ}) {
            ob[k].push_back(bulk(s, true, k == RX_EQ, false, kEqualWindow));
            vb[k].push_back(bulk(s, false, k == RX_EQ, false, kEqualWindow));
        }
        sbmax(default_sbmax);
        orr.push_back(round_trip(s, Path::manager));
        vrr.push_back(round_trip(s, Path::veth));
        irr.push_back(round_trip(s, Path::irq_thread));
        oc.push_back(conns(s, true));
        vc.push_back(conns(s, false));
        for (int k : {TX6, RX6}) {
            ob[k].push_back(bulk(s, true, k == RX6, true));
            vb[k].push_back(bulk(s, false, k == RX6, true));
        }
    }
    teardown(s);

    auto gbps = [](const std::vector<Bulk> &v) {
        std::vector<double> g;
        for (const Bulk &b : v)
            g.push_back(b.gbps);
        return median(g);
    };
    // CPU seconds per GiB over every run of a series (field: which CPU figure).
    auto per_gib = [](const std::vector<Bulk> &v, double Bulk::*field) {
        double cpu = 0, bytes = 0;
        for (const Bulk &b : v) {
            cpu += b.*field;
            bytes += b.bytes;
        }
        return bytes > 0 ? cpu / (bytes / double(1u << 30)) : 0;
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    struct Named {
        int k;
        const char *name;
    } const named[] = {{TX, "tcp_bulk_send"},
                       {RX, "tcp_bulk_recv"},
                       {TX_EQ, "tcp_bulk_send_equalbuf"},
                       {RX_EQ, "tcp_bulk_recv_equalbuf"},
                       {TX6, "tcp6_bulk_send"},
                       {RX6, "tcp6_bulk_recv"}};
    for (const Named &n : named) {
        printf("%s_gbps_manager %.2f\n", n.name, gbps(ob[n.k]));
        printf("%s_gbps_veth %.2f\n", n.name, gbps(vb[n.k]));
    }
    for (const Named &n : named) {
        if (n.k == TX6 || n.k == RX6)
            continue;
        printf("%s_cpu_s_per_gib_manager %.3f\n", n.name, per_gib(ob[n.k], &Bulk::cpu_s));
        printf("%s_cpu_s_per_gib_veth %.3f\n", n.name, per_gib(vb[n.k], &Bulk::cpu_s));
        printf("%s_cpu_s_per_gib_tap_peer %.3f\n", n.name, per_gib(ob[n.k], &Bulk::peer_s));
        printf("%s_softirq_s_per_gib_manager_run %.3f\n", n.name, per_gib(ob[n.k], &Bulk::softirq_s));
        printf("%s_softirq_s_per_gib_veth_run %.3f\n", n.name, per_gib(vb[n.k], &Bulk::softirq_s));
    }
    printf("tcp_copies_per_byte_send_manager 3\n");
    printf("tcp_copies_per_byte_recv_manager 3\n");
    printf("tcp_copies_per_byte_veth 2\n");

    std::vector<double> o_us, v_us, o_cpu, v_cpu, o_client;
    for (const RoundTrip &r : orr) {
        o_us.push_back(r.us);
        o_cpu.push_back(r.cpu_us);
        o_client.push_back(r.client_cpu_us);
    }
    for (const RoundTrip &r : vrr) {
        v_us.push_back(r.us);
        v_cpu.push_back(r.cpu_us);
    }
    std::vector<double> i_us, i_cpu;
    for (const RoundTrip &r : irr) {
        i_us.push_back(r.us);
        i_cpu.push_back(r.cpu_us);
    }
    printf("tcp_rr_us_manager %.2f\n", median(o_us));
    printf("tcp_rr_us_veth %.2f\n", median(v_us));
    printf("tcp_rr_cpu_us_per_round_trip_manager %.2f\n", median(o_cpu));
    printf("tcp_rr_cpu_us_per_round_trip_manager_client %.2f\n", median(o_client));
    printf("tcp_rr_cpu_us_per_round_trip_veth %.2f\n", median(v_cpu));
    // The same round trip with the TAP served through the interrupt thread (a wake-up of it and
    // its pulse to a receive thread for every frame), as before the receive threads waited on it.
    printf("tcp_rr_us_manager_irqthread %.2f\n", median(i_us));
    printf("tcp_rr_cpu_us_per_round_trip_manager_irqthread %.2f\n", median(i_cpu));
    printf("tcp_conns_per_s_manager %.0f\n", median(oc));
    printf("tcp_conns_per_s_veth %.0f\n", median(vc));

    // IPv6: the slower direction against the veth's IPv6, and against our own IPv4 bulk.
    printf("ratio_tcp6_bulk_vs_veth %.2f\n",
           std::min(ratio(gbps(ob[TX6]), gbps(vb[TX6])), ratio(gbps(ob[RX6]), gbps(vb[RX6]))));
    printf("ratio_tcp6_bulk_vs_tcp_bulk %.2f\n",
           std::min(ratio(gbps(ob[TX6]), gbps(ob[TX])), ratio(gbps(ob[RX6]), gbps(ob[RX]))));
    printf("ratio_rr_vs_irqthread %.2f\n", ratio(median(o_us), median(i_us)));
    printf("ratio_bulk_send_default_vs_veth %.2f\n", ratio(gbps(ob[TX]), gbps(vb[TX])));
    printf("ratio_bulk_recv_default_vs_veth %.2f\n", ratio(gbps(ob[RX]), gbps(vb[RX])));
    // The figures: equal buffers each way; the round trip; the CPU of both equal-buffer
    // directions together per GiB.
    std::vector<Bulk> o_eq = ob[TX_EQ], v_eq = vb[TX_EQ];
    o_eq.insert(o_eq.end(), ob[RX_EQ].begin(), ob[RX_EQ].end());
    v_eq.insert(v_eq.end(), vb[RX_EQ].begin(), vb[RX_EQ].end());
    printf("ratio_bulk_vs_veth %.2f\n", ratio(gbps(ob[TX_EQ]), gbps(vb[TX_EQ])));
    printf("ratio_bulk_recv_vs_veth %.2f\n", ratio(gbps(ob[RX_EQ]), gbps(vb[RX_EQ])));
    printf("ratio_rr_vs_veth %.2f\n", ratio(median(o_us), median(v_us)));
    printf("ratio_cpu_per_gib_vs_linux %.2f\n", ratio(per_gib(o_eq, &Bulk::cpu_s), per_gib(v_eq, &Bulk::cpu_s)));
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
    bool nooffload = argc >= 2 && strcmp(argv[1], "nooffload") == 0;
    bool one =
        argc >= 2 && (strcmp(argv[1], "send") == 0 || strcmp(argv[1], "recv") == 0 || strcmp(argv[1], "rr") == 0);
    return driver(!nooffload, one ? argv[1] : nullptr);
}

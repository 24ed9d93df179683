// UDP through the manager against the Linux kernel's own, in the same run: datagrams per second
// of 64 and 1472 bytes from a client of the manager to a Linux receiver across the TAP and from a
// Linux sender to a client of the manager, each with the client's datagram rings on and off, and
// a 1-byte request/response round trip over IPv4 and over IPv6, against the same workers between
// two namespaces joined by a veth pair.
//
// The driver (run as root) makes a namespace with the TAP the manager's ltap driver opens, a
// second pair of namespaces with a veth, starts the manager of this build, gives its interface
// 192.0.2.2/24, and runs itself as the worker: the sender and the round-trip client through
// korvan-run (their sockets are the manager's) or inside the first veth namespace, the
// receiver and the echo server inside the peer namespace. Runs are interleaved, the medians
// printed; then where a round trip through the manager spends its time (the CPU time of each
// manager thread and of the client per round trip, and with perf the manager's hottest
// functions); the round trip with the client's blocking reads waiting on their datagram receive
// ring and waiting by message (zyx.dgring.wait=0), each with the CPU time of the client and of
// the manager per round trip beside the client's over the veth; the round-trip ratio last. The round trip is measured through a second manager
// too, whose TAP driver has the option irqthread (the TAP's readiness goes through the
// platform's interrupt thread and a pulse, as before the receive threads waited on it
// themselves).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/support/host_run.h"
#include "bench/support/tap_manager.h"
#include "tests/netinet/inet_client.h"

extern char **environ;

namespace {

using namespace bench_host;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr double kBlastSeconds = 1.0;
constexpr int kRounds = 5000;

struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1)
        die("address");
    return a;
}

// An IPv4 or (with a colon in it) IPv6 address; *len its size.
struct sockaddr_storage either_address(const char *ip, int port, socklen_t *len)
{
    struct sockaddr_storage st {};
    if (strchr(ip, ':') == nullptr) {
        struct sockaddr_in a = address(ip, port);
        memcpy(&st, &a, sizeof a);
        *len = sizeof a;
        return st;
    }
    auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&st);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, ip, &a6->sin6_addr) != 1)
        die("address");
    *len = sizeof *a6;
    return st;
}

// ---- The worker ------------------------------------------------------------------------------

// Counts what arrives until 300 ms pass without a datagram after the first; prints the rate of
// the busy span. It reads as a busy receiver does: without waiting while datagrams are there,
// and polls only when there are none.
int recv_worker(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in a = address("0.0.0.0", port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
        die("bind");
    printf("ready\n");
    fflush(stdout);
    char buf[2048];
    long count = 0;
    Clock::time_point first{}, last{};
    for (;;) {
        if (recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            last = Clock::now();
            if (count++ == 0)
                first = last;
            continue;
        }
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, count ? 300 : 20000) <= 0)
            break;
    }
    double span = std::chrono::duration<double>(last - first).count();
    printf("%.0f\n", count > 1 && span > 0 ? double(count - 1) / span : 0.0);
    return 0;
}

int send_worker(const char *ip, int port, size_t size, double seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = address(ip, port);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
        die("connect");
    std::vector<char> buf(size, 'x');
    long sent = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
        for (int i = 0; i < 64; ++i)
            if (send(s, buf.data(), buf.size(), 0) > 0)
                ++sent;
    printf("%ld\n", sent);
    return 0;
}

int echo_worker(const char *any, int port)
{
    socklen_t len = 0;
    struct sockaddr_storage a = either_address(any, port, &len);
    int s = socket(a.ss_family, SOCK_DGRAM, 0);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), len) < 0)
        die("bind");
    printf("ready\n");
    fflush(stdout);
    char b[16];
    for (;;) {
        struct sockaddr_storage from {};
        socklen_t fl = sizeof from;
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return 0;
        ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
        if (n > 0)
            sendto(s, b, size_t(n), 0, reinterpret_cast<struct sockaddr *>(&from), fl);
    }
}

// CPU time of this process (user and system, every thread), microseconds.
double cpu_us()
{
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

int rr_worker(const char *ip, int port, int rounds)
{
    socklen_t len = 0;
    struct sockaddr_storage a = either_address(ip, port, &len);
    int s = socket(a.ss_family, SOCK_DGRAM, 0);
    // (An IPv6 source may still be in duplicate address detection for a moment.)
    for (int tries = 0; connect(s, reinterpret_cast<struct sockaddr *>(&a), len) < 0; ++tries) {
        if (errno != EADDRNOTAVAIL || tries == 100)
            die("connect");
        usleep(100000);
    }
    // A blocking receive with a time-out: a lost datagram is sent again.
    struct timeval tmo = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tmo, sizeof tmo);
    char b = 'x';
    // Warm up (address resolution, caches), then measure.
    for (int i = 0; i < 200 + rounds; ++i) {
        static Clock::time_point t0;
        static double cpu0;
        if (i == 200) {
            t0 = Clock::now();
            cpu0 = cpu_us();
        }
        for (;;) {
            if (send(s, &b, 1, 0) != 1)
                die("send");
            if (recv(s, &b, 1, 0) == 1)
                break;
        }
        if (i == 200 + rounds - 1)
            printf("%.2f %.2f\n", std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds,
                   (cpu_us() - cpu0) / rounds);
    }
    return 0;
}

// ---- The driver ------------------------------------------------------------------------------

struct Setup {
    std::string self, root, ns, tap, nsa, nsb;
    pid_t manager = -1;
    TapManager irq;  // the second manager, its TAP served through the interrupt thread
};

// A client of the manager, its datagram rings on or off.
std::vector<std::string> client(const Setup &s, bool rings, std::vector<std::string> words)
{
    words = via_manager(s.root, words);
    if (!rings)
        words.insert(words.begin(), {"/usr/bin/env", "KORVAN_SOCK_RING=0"});
    return words;
}

// Datagrams per second received, sent by a client of the manager (ours) to Linux across the TAP
// or between the veth's namespaces.
double blast(const Setup &s, bool ours, size_t size, bool rings = true)
{
    Proc r = spawn(in_ns(ours ? s.ns : s.nsb, {s.self, "--recv", "9000"}));
    if (line_of(r) != "ready")
        die("receiver");
    std::vector<std::string> send = {s.self,
                                     "--send",
                                     ours ? "192.0.2.1" : "198.51.100.2",
                                     "9000",
                                     std::to_string(size),
                                     std::to_string(kBlastSeconds)};
    Proc c = spawn(ours ? client(s, rings, send) : in_ns(s.nsa, send));
    line_of(c);
    finish(c);
    double pps = atof(line_of(r).c_str());
    finish(r);
    return pps;
}

// The same the other way: Linux across the TAP sends to a receiving client of the manager.
double blast_in(const Setup &s, size_t size, bool rings)
{
    Proc r = spawn(client(s, rings, {s.self, "--recv", "9002"}));
    if (line_of(r) != "ready")
        die("receiver");
    Proc c = spawn(
        in_ns(s.ns, {s.self, "--send", "192.0.2.2", "9002", std::to_string(size), std::to_string(kBlastSeconds)}));
    line_of(c);
    finish(c);
    double pps = atof(line_of(r).c_str());
    finish(r);
    return pps;
}

// The mean round trip in microseconds (and the client's own CPU time per round trip), over
// IPv4 or IPv6; irq_thread: through the second manager.
double round_trip(const Setup &s, bool ours, int rounds = kRounds, double *client_cpu_us = nullptr, bool ipv6 = false,
                  bool irq_thread = false)
{
    const std::string &root = irq_thread ? s.irq.root : s.root;
    const std::string &ns = irq_thread ? s.irq.ns : s.ns;
    Proc e = spawn(in_ns(ours ? ns : s.nsb, {s.self, "--echo", ipv6 ? "::" : "0.0.0.0", "9001"}));
    if (line_of(e) != "ready")
        die("echo server");
    const char *to = ipv6 ? (ours ? "2001:db8::1" : "2001:db8:1::2") : (ours ? "192.0.2.1" : "198.51.100.2");
    std::vector<std::string> rr = {s.self, "--rr", to, "9001", std::to_string(rounds)};
    Proc c = spawn(ours ? via_manager(root, rr) : in_ns(s.nsa, rr));
    double us = 0, cpu = 0;
    if (sscanf(line_of(c).c_str(), "%lf %lf", &us, &cpu) < 1)
        us = 0;
    if (client_cpu_us != nullptr)
        *client_cpu_us = cpu;
    finish(c);
    kill(e.pid, SIGTERM);
    finish(e);
    return us;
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

// CPU time of each of a process's threads (user and system), summed by thread name, in
// microseconds.
std::map<std::string, double> thread_cpu_us(pid_t pid)
{
    std::map<std::string, double> out;
    const double us_per_tick = 1e6 / double(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        // "tid (name) state ..." : the name may hold spaces and parentheses, so it ends at the last ')'.
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::string name = line.substr(open + 1, close - open - 1);
        std::replace(name.begin(), name.end(), ' ', '_');
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = atof(field.c_str());
            else if (i == 15)
                stime = atof(field.c_str());
        }
        out[name] += (utime + stime) * us_per_tick;
    }
    return out;
}

// The manager's CPU time in all its threads, microseconds.
double manager_cpu_us(pid_t pid)
{
    double total = 0;
    for (const auto &[name, us] : thread_cpu_us(pid))
        total += us;
    return total;
}

// A round trip through the manager with its blocking readers waiting on their datagram receive
// rings (ring_wait) or by message in the manager (zyx.dgring.wait=0), and the CPU time per round
// trip of the client and of the manager: a wait that spins shows there.
double round_trip_waiting(const Setup &s, bool ring_wait, double *client_cpu_us, double *manager_cpu)
{
    must("KORVAN_ROOT=" + s.root + " " KORVAN_SYSCTL " zyx.dgring.wait=" + (ring_wait ? "1" : "0") + " >/dev/null");
    double before = manager_cpu_us(s.manager);
    double us = round_trip(s, true, kRounds, client_cpu_us);
    *manager_cpu = (manager_cpu_us(s.manager) - before) / kRounds;
    must("KORVAN_ROOT=" + s.root + " " KORVAN_SYSCTL " zyx.dgring.wait=1 >/dev/null");
    return us;
}

// Where the time of a round trip through the manager goes: each manager thread's CPU time and
// the client's own per round trip, then (when perf can watch the manager) its hottest
// functions during the same kind of run.
void profile_round_trip(const Setup &s)
{
    const int rounds = 4 * kRounds;
    std::map<std::string, double> before = thread_cpu_us(s.manager);
    double client_cpu = 0;
    double us = round_trip(s, true, rounds, &client_cpu);
    std::map<std::string, double> after = thread_cpu_us(s.manager);
    printf("udp_rr_profile_us_per_round_trip %.2f\n", us);
    printf("udp_rr_profile_client_cpu_us %.2f\n", client_cpu);
    double total = 0;
    for (const auto &[name, cpu_us_total] : after) {
        double d = (cpu_us_total - (before.count(name) ? before[name] : 0)) / rounds;
        total += d;
        if (d >= 0.05)
            printf("udp_rr_profile_manager_cpu_us %s %.2f\n", name.c_str(), d);
    }
    printf("udp_rr_profile_manager_cpu_us all %.2f\n", total);

    if (access(PERF, X_OK) != 0 || getenv("KORVAN_BENCH_NO_PERF") != nullptr)
        return;
    std::string data = s.root + "/perf.data";
    Proc perf = spawn({PERF, "record", "-q", "-F", "2999", "-p", std::to_string(s.manager), "-o", data});
    usleep(300000);
    round_trip(s, true, rounds);
    kill(perf.pid, SIGINT);
    finish(perf);
    std::string cmd = std::string(PERF) + " report -i " + data +
                      " --stdio --no-children --sort dso,sym --percent-limit 1 2>/dev/null";
    FILE *r = popen(cmd.c_str(), "r");
    if (r == nullptr)
        return;
    char line[512];
    int shown = 0;
    while (fgets(line, sizeof line, r) != nullptr && shown < 15) {
        double pct;
        char dso[200], sym[300];
        // "    12.34%  korvan-v6-hc  [.] function"
        if (sscanf(line, " %lf%% %199s [%*[^]]] %299[^\n]", &pct, dso, sym) == 3) {
            printf("udp_rr_profile_manager_pct %.1f %s %s\n", pct, dso, sym);
            ++shown;
        }
    }
    pclose(r);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int driver(const char *self)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench-udp: needs root (network namespaces and a TAP device)\n");
        return 2;
    }
    Setup s;
    std::string id = std::to_string(getpid());
    s.self = std::filesystem::canonical("/proc/self/exe").string();
    (void)self;
    s.root = "/tmp/kbudp-" + id;
    s.ns = "kbu" + id;
    s.tap = "kbu" + id + "t";
    s.nsa = "kbu" + id + "a";
    s.nsb = "kbu" + id + "b";
    s.irq = {"/tmp/kbudp-" + id + "-irq", "kbu" + id + "i", "kbu" + id + "it"};
    g_setup = &s;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::filesystem::create_directories(s.root);

    s.manager = manager_on_new_tap(KORVAN_MANAGER, std::string(KORVAN_MODULES) + "/nmod-ltap.so", s.root, s.tap);
    // Send rings are offered only where asked for: the rings-on figures are of both rings.
    must("KORVAN_ROOT=" + s.root + " " KORVAN_SYSCTL " zyx.dgring.send=1 >/dev/null");
    must("ip netns add " + s.ns);
    must("ip link set " + s.tap + " netns " + s.ns);
    must("ip -n " + s.ns + " addr add 192.0.2.1/24 dev " + s.tap);
    must("ip -n " + s.ns + " link set " + s.tap + " up");
    if (int error = inet_client::add_address("ltap0", 0xc0000202, 24)) {
        fprintf(stderr, "bench-udp: the manager's ltap0 takes no address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }
    // IPv6 on the same link (Linux's side without duplicate address detection).
    must("ip -n " + s.ns + " addr add 2001:db8::1/64 dev " + s.tap + " nodad");
    const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    if (int error = inet_client::add_address6("ltap0", ours6, 64)) {
        fprintf(stderr, "bench-udp: the manager's ltap0 takes no IPv6 address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }

    must("ip netns add " + s.nsa);
    must("ip netns add " + s.nsb);
    must("ip link add kbu" + id + "va netns " + s.nsa + " type veth peer name kbu" + id + "vb netns " + s.nsb);
    must("ip -n " + s.nsa + " addr add 198.51.100.1/24 dev kbu" + id + "va");
    must("ip -n " + s.nsb + " addr add 198.51.100.2/24 dev kbu" + id + "vb");
    must("ip -n " + s.nsa + " addr add 2001:db8:1::1/64 dev kbu" + id + "va nodad");
    must("ip -n " + s.nsb + " addr add 2001:db8:1::2/64 dev kbu" + id + "vb nodad");
    must("ip -n " + s.nsa + " link set kbu" + id + "va up");
    must("ip -n " + s.nsb + " link set kbu" + id + "vb up");
    must("ip -n " + s.nsa + " link set lo up");
    must("ip -n " + s.nsb + " link set lo up");
    if (!start_tap_manager(s.irq, KORVAN_MANAGER, std::string(KORVAN_MODULES) + "/nmod-ltap.so", ",irqthread")) {
        fprintf(stderr, "bench-udp: the second manager's ltap0 takes no address\n");
        teardown(s);
        return 1;
    }

    std::vector<double> o64, v64, o1472, v1472, orr, vrr, orr6, vrr6, irr;
    std::vector<double> n64, n1472, i64, in64, i1472, in1472;  // rings off; into the manager
    // Round trips with the ring wait and with the wait by message, the CPU per round trip of
    // each and of Linux's client over the veth.
    std::vector<double> wrr, mrr, wcli, wmgr, mcli, mmgr, vcli;
    for (int run = 0; run < kRuns; ++run) {
        double cpu = 0, mcpu = 0;
        o64.push_back(blast(s, true, 64));
        n64.push_back(blast(s, true, 64, false));
        v64.push_back(blast(s, false, 64));
        o1472.push_back(blast(s, true, 1472));
        n1472.push_back(blast(s, true, 1472, false));
        v1472.push_back(blast(s, false, 1472));
        i64.push_back(blast_in(s, 64, true));
        in64.push_back(blast_in(s, 64, false));
        i1472.push_back(blast_in(s, 1472, true));
        in1472.push_back(blast_in(s, 1472, false));
        orr.push_back(round_trip(s, true));
        vrr.push_back(round_trip(s, false, kRounds, &cpu));
        vcli.push_back(cpu);
        wrr.push_back(round_trip_waiting(s, true, &cpu, &mcpu));
        wcli.push_back(cpu);
        wmgr.push_back(mcpu);
        mrr.push_back(round_trip_waiting(s, false, &cpu, &mcpu));
        mcli.push_back(cpu);
        mmgr.push_back(mcpu);
        irr.push_back(round_trip(s, true, kRounds, nullptr, false, true));
        orr6.push_back(round_trip(s, true, kRounds, nullptr, true));
        vrr6.push_back(round_trip(s, false, kRounds, nullptr, true));
    }
    printf("udp_pps_64_manager %.0f\n", median(o64));
    printf("udp_pps_64_veth %.0f\n", median(v64));
    printf("udp_pps_1472_manager %.0f\n", median(o1472));
    printf("udp_pps_1472_veth %.0f\n", median(v1472));
    printf("udp_pps_64_manager_norings %.0f\n", median(n64));
    printf("udp_pps_1472_manager_norings %.0f\n", median(n1472));
    printf("udp_pps_64_into_manager %.0f\n", median(i64));
    printf("udp_pps_64_into_manager_norings %.0f\n", median(in64));
    printf("udp_pps_1472_into_manager %.0f\n", median(i1472));
    printf("udp_pps_1472_into_manager_norings %.0f\n", median(in1472));
    printf("udp_rr_us_manager %.2f\n", median(orr));
    printf("udp_rr_us_veth %.2f\n", median(vrr));
    printf("udp_rr_us_manager_irqthread %.2f\n", median(irr));
    printf("udp_rr_us_manager_ring_wait %.2f\n", median(wrr));
    printf("udp_rr_us_manager_message_wait %.2f\n", median(mrr));
    printf("udp_rr_cpu_us_client_ring_wait %.2f\n", median(wcli));
    printf("udp_rr_cpu_us_manager_ring_wait %.2f\n", median(wmgr));
    printf("udp_rr_cpu_us_client_message_wait %.2f\n", median(mcli));
    printf("udp_rr_cpu_us_manager_message_wait %.2f\n", median(mmgr));
    printf("udp_rr_cpu_us_client_veth %.2f\n", median(vcli));
    printf("udp6_rr_us_manager %.2f\n", median(orr6));
    printf("udp6_rr_us_veth %.2f\n", median(vrr6));
    profile_round_trip(s);
    double ratio = median(vrr) > 0 ? median(orr) / median(vrr) : 0;
    teardown(s);
    auto ratio_of = [](const std::vector<double> &a, const std::vector<double> &b) {
        return median(b) > 0 ? median(a) / median(b) : 0;
    };
    // Datagram throughput: rings against no rings, and against Linux over the veth.
    printf("ratio_udp_pps_64_rings_vs_norings %.2f\n", ratio_of(o64, n64));
    printf("ratio_udp_pps_1472_rings_vs_norings %.2f\n", ratio_of(o1472, n1472));
    printf("ratio_udp_pps_64_into_rings_vs_norings %.2f\n", ratio_of(i64, in64));
    printf("ratio_udp_pps_1472_into_rings_vs_norings %.2f\n", ratio_of(i1472, in1472));
    printf("ratio_udp_pps_64_vs_veth %.2f\n", ratio_of(o64, v64));
    printf("ratio_udp_pps_1472_vs_veth %.2f\n", ratio_of(o1472, v1472));
    printf("ratio_udp_pps_64_into_vs_veth %.2f\n", ratio_of(i64, v64));
    printf("ratio_udp_pps_1472_into_vs_veth %.2f\n", ratio_of(i1472, v1472));
    // IPv6 against Linux's IPv6, and against our own IPv4 round trip.
    printf("ratio_udp6_rr_vs_veth %.2f\n", median(vrr6) > 0 ? median(orr6) / median(vrr6) : 0);
    printf("ratio_udp6_rr_vs_udp_rr %.2f\n", median(orr) > 0 ? median(orr6) / median(orr) : 0);
    printf("ratio_udp_rr_vs_irqthread %.2f\n", median(irr) > 0 ? median(orr) / median(irr) : 0);
    // The ring wait against the wait by message, and each against Linux.
    printf("ratio_udp_rr_ring_wait_vs_message_wait %.2f\n", ratio_of(wrr, mrr));
    printf("ratio_udp_rr_message_wait_vs_veth %.2f\n", ratio_of(mrr, vrr));
    printf("ratio_udp_rr_ring_wait_vs_veth %.2f\n", ratio_of(wrr, vrr));
    printf("ratio_udp_rr_vs_veth %.2f\n", ratio);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "--recv") == 0)
        return recv_worker(atoi(argv[2]));
    if (argc >= 6 && strcmp(argv[1], "--send") == 0)
        return send_worker(argv[2], atoi(argv[3]), size_t(atoi(argv[4])), atof(argv[5]));
    if (argc >= 4 && strcmp(argv[1], "--echo") == 0)
        return echo_worker(argv[2], atoi(argv[3]));
    if (argc >= 5 && strcmp(argv[1], "--rr") == 0)
        return rr_worker(argv[2], atoi(argv[3]), atoi(argv[4]));
    return driver(argv[0]);
}

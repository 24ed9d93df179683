// Event-driven servers through the manager against the same servers on Linux, in the same run:
// an epoll echo server of our own with 1, 10 and 100 connections in a closed loop, redis with
// redis-benchmark and nginx with wrk.
//
// The driver (run as root) makes a namespace with the TAP the manager's ltap driver opens and a
// pair of namespaces joined by a veth, starts the manager of this build and gives its interface
// 192.0.2.2/24. Our side: the servers run through korvan-run (their sockets are the manager's),
// the load comes from Linux in the TAP's namespace. Linux's side: the same servers in one veth
// namespace, the same load from the other. Runs are interleaved, the medians printed; the last
// line is the echo rate at 100 connections against Linux's.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/host_run.h"
#include "tests/netinet/inet_client.h"

namespace {

using namespace bench_host;
using Clock = std::chrono::steady_clock;

// Odd on purpose for median(): with three values it takes index 1 of the sorted list, the true
// middle.
constexpr int kRuns = 3;
// The driver hands this to the load process as text, and echo() uses it again to turn a rate back
// into a number of round trips.
constexpr double kEchoSeconds = 3.0;
// Only the load side knows this size; the server echoes whatever bytes arrive without looking for
// message borders.
constexpr int kMessage = 64;
// Keep the largest count last: the closing ratio line of driver() takes the last entry.
constexpr int kConnCounts[] = {1, 10, 100};
constexpr int kEchoPort = 9200, kRedisPort = 9201, kHttpPort = 9202;
constexpr int kRedisRequests = 40000;
constexpr int kLoadConns = 50;
constexpr int kWrkSeconds = 3;

// The port is given in host order. inet_pton does no name lookup, so `ip` must be a dotted IPv4
// address.
struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1)
        die("address");
    return a;
}

// Adds the flag to those already set, so the descriptor's other status flags survive.
void nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- The workers -----------------------------------------------------------------------------

// An echo server on one level-triggered epoll set, as event-driven servers are written: every
// readable connection is read and what came is written back (kept for EPOLLOUT when the send
// buffer is full).
int echo_server(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Each round starts a new server on the same port, and connections of the round before may
    // still be in TIME_WAIT; without this option bind could fail on them.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = address("0.0.0.0", port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0 || listen(s, 512) < 0)
        die("listen");
    // The accept loop below runs until accept4 fails. On a blocking listener it would hang there
    // once the queue was empty.
    nonblocking(s);
    int ep = epoll_create1(0);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    // echo() waits for this exact line before it starts the load, so it is printed only once the
    // socket listens. The flush matters because stdout is fully buffered when it is a pipe.
    printf("ready\n");
    fflush(stdout);
    // Bytes read but not yet written back, indexed by descriptor number. The size is also the
    // limit on descriptors: the accept loop closes a connection whose number would fall outside.
    std::vector<std::string> pending(65536);
    // Nonzero while EPOLLOUT is part of the descriptor's registered interest; it must change
    // together with the EPOLL_CTL_MOD call below.
    std::vector<char> writing(pending.size());
    struct epoll_event evs[256];
    char buf[16384];
    for (;;) {
        // Thirty seconds without an event end the server with status 0, so one left behind by its
        // driver does not stay for good. An interrupted wait ends it the same way; other errors
        // give 1.
        int n = epoll_wait(ep, evs, 256, 30000);
        if (n <= 0)
            return n == 0 || errno == EINTR ? 0 : 1;
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == s) {
                int c;
                // One event on the listener can stand for many waiting connections, so the queue
                // is drained here. Accepted sockets are made nonblocking in the same call.
                while ((c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct epoll_event cev {};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    if (c >= int(pending.size()) || epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) != 0)
                        close(c);
                }
                continue;
            }
            std::string &out = pending[size_t(fd)];
            bool gone = false;
            // epoll reports EPOLLHUP and EPOLLERR without being asked. They go through read() too,
            // which then returns 0 or an error and so marks the connection as gone.
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                // One read for each event is enough: if more than the buffer holds is waiting, the
                // level-triggered set reports the descriptor again.
                ssize_t r = read(fd, buf, sizeof buf);
                if (r > 0)
                    out.append(buf, size_t(r));
                else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    gone = true;
            }
            // Serves both cases: an echo is tried right after its read, without waiting for
            // EPOLLOUT, and an EPOLLOUT event alone arrives here with what was left over.
            if (!gone && !out.empty()) {
                ssize_t w = write(fd, out.data(), out.size());
                if (w > 0)
                    out.erase(0, size_t(w));
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    gone = true;
                // EPOLLOUT only while something waits to be sent, changed only when that changes.
                if (!out.empty() != bool(writing[size_t(fd)])) {
                    // Example: of 64 bytes 40 are taken, so 24 stay, the flag goes from 0 to 1 and
                    // EPOLLOUT is added. When a later write takes the 24, the flag returns to 0
                    // and EPOLLOUT is dropped. Left on, it would wake the loop constantly, since
                    // an idle socket is nearly always writable.
                    writing[size_t(fd)] = !out.empty();
                    struct epoll_event cev {};
                    cev.events = EPOLLIN | (out.empty() ? 0u : uint32_t(EPOLLOUT));
                    cev.data.fd = fd;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
                }
            }
            // The kernel gives a closed number to a later connection, so both slots are reset
            // before close(); otherwise the next client could receive the old one's bytes.
            if (gone) {
                out.clear();
                writing[size_t(fd)] = 0;
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

// `conns` connections, each sending a message and waiting for its echo before the next, spread
// over a few threads with an epoll set each; prints the round trips a second over `seconds`
// after a short warm-up.
int echo_load(const char *ip, int port, int conns, double seconds)
{
    struct sockaddr_in a = address(ip, port);
    // Never more threads than connections. Thread t takes connections t, t + nthreads and so on:
    // 10 connections over 4 threads give 3, 3, 2 and 2.
    int nthreads = std::min(conns, 4);
    std::atomic<long> total{0};
    // The threads echo from start to stop; `counting` only selects which round trips are added up.
    // Relaxed loads suffice as no other data is published through these flags, and `total` is read
    // after the joins.
    std::atomic<bool> counting{false}, stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t)
        threads.emplace_back([&, t] {
            int ep = epoll_create1(0);
            std::vector<int> socks;
            std::vector<int> got;
            for (int c = t; c < conns; c += nthreads) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                // Connects while the socket is still blocking, so the call returns with the
                // connection made; nonblocking mode comes after.
                if (connect(s, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != 0)
                    die("connect");
                int one = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                nonblocking(s);
                struct epoll_event ev {};
                ev.events = EPOLLIN;
                // The event carries the index into `socks` and `got`, not the descriptor, so both
                // are reached without a lookup.
                ev.data.u32 = uint32_t(socks.size());
                epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
                socks.push_back(s);
                got.push_back(0);
            }
            char msg[kMessage], buf[4096];
            memset(msg, 'e', sizeof msg);
            // Starts the closed loop. From here on a message is sent only when an echo is
            // complete, which keeps one message under way on each connection.
            for (int s : socks)
                if (write(s, msg, sizeof msg) != ssize_t(sizeof msg))
                    die("write");
            long mine = 0;
            struct epoll_event evs[64];
            while (!stop.load(std::memory_order_relaxed)) {
                // The timeout lets a thread notice `stop` within about 100 ms even when no echo
                // arrives.
                int n = epoll_wait(ep, evs, 64, 100);
                for (int i = 0; i < n; ++i) {
                    uint32_t k = evs[i].data.u32;
                    ssize_t r = read(socks[k], buf, sizeof buf);
                    if (r <= 0) {
                        if (r < 0 && errno == EAGAIN)
                            continue;
                        die("the echo ended");
                    }
                    got[k] += int(r);
                    // TCP keeps no message borders, so bytes are counted until a whole message is
                    // back: 40 bytes and then 24 make one round trip and leave `got` at 0.
                    while (got[k] >= kMessage) {
                        got[k] -= kMessage;
                        if (counting.load(std::memory_order_relaxed))
                            ++mine;
                        if (write(socks[k], msg, sizeof msg) != ssize_t(sizeof msg))
                            die("write");
                    }
                }
            }
            total += mine;
            for (int s : socks)
                close(s);
            close(ep);
        });
    // The warm-up also covers connecting, which the threads do meanwhile. echo() adds the same
    // half second when it works out CPU time for each trip, so change both together.
    usleep(500000);
    counting = true;
    auto t0 = Clock::now();
    usleep(useconds_t(seconds * 1e6));
    counting = false;
    // The measured time is the divisor, since the sleep may last longer than asked.
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto &th : threads)
        th.join();
    printf("%.0f\n", double(total.load()) / took);
    return 0;
}

// ---- The driver ------------------------------------------------------------------------------

struct Setup {
    // `self` is this program's path, run again as server and as load. `root` is the scratch
    // directory, `ns` the namespace of the TAP; in the veth pair the load runs in `nsa` and the
    // server in `nsb`.
    std::string self, root, ns, tap, nsa, nsb;
    // Stays -1 until the manager runs. teardown() must check it, because kill() with -1 signals
    // every process the caller may signal.
    pid_t manager = -1;
};

// Must agree with the number that driver() gives to ltap0.
constexpr const char *kOurAddr = "192.0.2.2";
// Must agree with the address that driver() puts on the veth end in `nsb`.
constexpr const char *kVethServer = "198.51.100.2";

// A server run as our side's (through korvan-run; with its send and receive rings unless `rings`
// is false) or as Linux's (in the veth's server namespace).
std::vector<std::string> server_side(const Setup &s, bool ours, const std::vector<std::string> &words,
                                     bool rings = true)
{
    if (!ours)
        return in_ns(s.nsb, words);
    std::vector<std::string> run = via_manager(s.root, words);
    // Goes in front of the whole command, so the variable is in the environment from the first
    // program on.
    if (!rings)
        run.insert(run.begin(), {"/usr/bin/env", "KORVAN_SOCK_RING=0"});
    return run;
}

// The load, from Linux: in the TAP's namespace against ours, in the veth's other end against Linux.
std::vector<std::string> load_side(const Setup &s, bool ours, const std::vector<std::string> &words)
{
    return in_ns(ours ? s.ns : s.nsa, words);
}

void stop(Proc &p)
{
    kill(p.pid, SIGTERM);
    finish(p);
}

// A process's processor time so far (user and system), in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so splitting starts after the last ')'.
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    // Skips the ')' and the blank, so fields[0] is field 3 of the line and field n is fields[n -
    // 3].
    size_t i = at + 2;
    while (i < stat.size()) {
        size_t j = stat.find(' ', i);
        fields.push_back(stat.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    // Fields 14 and 15 (utime, stime) are the 12th and 13th after the name.
    if (fields.size() < 13)
        return 0;
    // The kernel counts in clock ticks: at 100 ticks a second, 200 user and 50 system ticks give
    // 2.5 seconds.
    return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Round trips a second, and processor microseconds for each round trip. The manager's share stays
// 0 in Linux's runs.
struct EchoRun {
    double rps = 0, server_cpu_us = 0, manager_cpu_us = 0;
};

EchoRun echo(const Setup &s, bool ours, int conns, bool rings = true)
{
    Proc srv = spawn(server_side(s, ours, {s.self, "--server", std::to_string(kEchoPort)}, rings));
    if (line_of(srv) != "ready")
        die("echo server");
    // Read after "ready", so that the start of the server is not charged to the round trips.
    double cpu0 = cpu_seconds(srv.pid), mgr0 = cpu_seconds(s.manager);
    Proc load = spawn(load_side(s, ours,
                                {s.self, "--load", ours ? kOurAddr : kVethServer, std::to_string(kEchoPort),
                                 std::to_string(conns), std::to_string(kEchoSeconds)}));
    EchoRun r;
    r.rps = atof(line_of(load).c_str());
    finish(load);
    // Taken before stop(): once the server has been reaped, its /proc entry is gone and
    // cpu_seconds() would return 0.
    double cpu = cpu_seconds(srv.pid) - cpu0, mgr = cpu_seconds(s.manager) - mgr0;
    stop(srv);
    // Per round trip, over the warm-up too (at about the same rate).
    double trips = r.rps * (kEchoSeconds + 0.5);
    if (trips > 0) {
        r.server_cpu_us = cpu * 1e6 / trips;
        r.manager_cpu_us = ours ? mgr * 1e6 / trips : 0;
    }
    return r;
}

// redis-benchmark's GET and SET rates (requests a second), from its CSV lines.
std::pair<double, double> redis(const Setup &s, bool ours)
{
    // Protected mode is off because the clients come from another address without a password,
    // which redis would otherwise refuse.
    Proc srv = spawn(server_side(s, ours,
                                 {"/usr/bin/redis-server", "--port", std::to_string(kRedisPort), "--save", "",
                                  "--appendonly", "no", "--protected-mode", "no", "--loglevel", "warning"}));
    // Waits for the server by asking up to 100 times, 0.1 seconds apart, and then goes on whether
    // or not it answered. The text is placed inside single quotes below, so it must not contain
    // any.
    std::string cli = std::string("for i in $(seq 100); do redis-cli -h ") + (ours ? kOurAddr : kVethServer) + " -p " +
                      std::to_string(kRedisPort) + " ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done";
    sh("ip netns exec " + (ours ? s.ns : s.nsa) + " sh -c '" + cli + "'");
    Proc b = spawn(
        load_side(s, ours,
                  {"/usr/bin/redis-benchmark", "-h", ours ? kOurAddr : kVethServer, "-p", std::to_string(kRedisPort),
                   "-n", std::to_string(kRedisRequests), "-c", std::to_string(kLoadConns), "-t", "get,set", "--csv"}));
    double get = 0, set = 0;
    for (std::string l; !(l = line_of(b)).empty();) {
        // "SET","12345.67",...
        auto value = [&](const char *name) {
            // Matches the quoted name and the opening quote of the next column; atof then reads
            // from there and stops at the closing quote, giving 12345.67 for the line above.
            std::string head = std::string("\"") + name + "\",\"";
            return l.rfind(head, 0) == 0 ? atof(l.c_str() + head.size()) : 0.0;
        };
        // Each line is tried for both names and a mismatch yields 0, so the maximum keeps a rate
        // found on an earlier line.
        set = std::max(set, value("SET"));
        get = std::max(get, value("GET"));
    }
    finish(b);
    stop(srv);
    return {get, set};
}

// nginx serving a small file, wrk's requests a second.
double nginx(const Setup &s, bool ours)
{
    std::string dir = s.root + "/nginx-" + (ours ? "ours" : "linux");
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/www/index.html") << std::string(512, 'k') << "\n";
    // "daemon off" keeps the spawned process in the foreground, where stop() can reach it. The
    // high keepalive limit stops nginx from closing wrk's connections during the run, and the
    // temporary paths keep its files under the scratch directory.
    std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
                                       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n access_log off;\n keepalive_requests 1000000;\n"
                                       << " client_body_temp_path " << dir << "/body;\n proxy_temp_path " << dir
                                       << "/proxy;\n"
                                       << " fastcgi_temp_path " << dir << "/fastcgi;\n uwsgi_temp_path " << dir
                                       << "/uwsgi;\n"
                                       << " scgi_temp_path " << dir << "/scgi;\n"
                                       << " server {\n  listen " << kHttpPort << ";\n  root " << dir
                                       << "/www;\n }\n}\n";
    Proc srv = spawn(server_side(s, ours, {"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir}));
    std::string url = std::string("http://") + (ours ? kOurAddr : kVethServer) + ":" + std::to_string(kHttpPort) + "/";
    sh("ip netns exec " + (ours ? s.ns : s.nsa) + " sh -c 'for i in $(seq 100); do curl -sf -o /dev/null " + url +
       " && break; sleep 0.1; done'");
    Proc w = spawn(load_side(
        s, ours,
        {"/usr/bin/wrk", "-t2", "-c" + std::to_string(kLoadConns), "-d" + std::to_string(kWrkSeconds) + "s", url}));
    double rps = 0;
    // An empty line alone does not end this loop, only one at the end of the output, so the rate
    // is found even after blank lines.
    for (std::string l; !(l = line_of(w)).empty() || !feof(w.out);)
        if (l.rfind("Requests/sec:", 0) == 0)
            rps = atof(l.c_str() + strlen("Requests/sec:"));
    finish(w);
    stop(srv);
    return rps;
}

// Used at the end, after a failed address and from the signal handler, so it has to cope with a
// setup that is only partly made: messages of failed deletions are discarded, and remove_all
// reports through `ec` instead of throwing.
void teardown(Setup &s)
{
    if (s.manager > 0) {
        kill(s.manager, SIGTERM);
        // Reaps the manager before the namespaces and the scratch directory are removed, so it is
        // no longer running when they go.
        waitpid(s.manager, nullptr, 0);
    }
    sh("ip netns del " + s.ns + " 2>/dev/null");
    sh("ip netns del " + s.nsa + " 2>/dev/null");
    sh("ip netns del " + s.nsb + " 2>/dev/null");
    sh("ip link del " + s.tap + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
}

// Gives the handler, which takes no argument of its own, the Setup that lives on driver()'s stack.
Setup *g_setup;
void on_signal(int)
{
    if (g_setup)
        teardown(*g_setup);
    _exit(1);
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values, an empty list 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A Linux rate of 0 gives 0 instead of a division by zero.
double ratio(double ours, double linux_side)
{
    return linux_side > 0 ? ours / linux_side : 0;
}

// only_echo: the echo rounds alone (for a quick look at the readiness path).
int driver(bool only_echo)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench-events: needs root (network namespaces and a TAP device)\n");
        return 2;
    }
    Setup s;
    // The pid keeps concurrent runs apart. Interface names may have at most 15 characters: the
    // longest here, "kbe", a seven-digit pid and "va", has 12.
    std::string id = std::to_string(getpid());
    // Resolved here, because /proc/self/exe in another process would name that process's own
    // program.
    s.self = std::filesystem::canonical("/proc/self/exe").string();
    s.root = "/tmp/kbev-" + id;
    s.ns = "kbe" + id;
    s.tap = "kbe" + id + "t";
    s.nsa = "kbe" + id + "a";
    s.nsb = "kbe" + id + "b";
    // Set after the names are filled in and before the handlers are installed, so a signal finds
    // names it can delete.
    g_setup = &s;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::filesystem::create_directories(s.root);

    // The manager comes first and the TAP moves afterwards: a device is opened by name in the
    // opener's own namespace.
    s.manager = manager_on_new_tap(KORVAN_MANAGER, std::string(KORVAN_MODULES) + "/nmod-ltap.so", s.root, s.tap);
    must("ip netns add " + s.ns);
    must("ip link set " + s.tap + " netns " + s.ns);
    // Moving a device to another namespace drops its addresses and takes it down, so both are set
    // after the move.
    must("ip -n " + s.ns + " addr add 192.0.2.1/24 dev " + s.tap);
    must("ip -n " + s.ns + " link set " + s.tap + " up");
    must("ip -n " + s.ns + " link set lo up");
    // The address in host order: c0 00 02 02 is 192.0.2.2. A nonzero result is an errno value.
    if (int error = inet_client::add_address("ltap0", 0xc0000202, 24)) {
        fprintf(stderr, "bench-events: the manager's ltap0 takes no address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }
    must("ip netns add " + s.nsa);
    must("ip netns add " + s.nsb);
    must("ip link add kbe" + id + "va netns " + s.nsa + " type veth peer name kbe" + id + "vb netns " + s.nsb);
    must("ip -n " + s.nsa + " addr add 198.51.100.1/24 dev kbe" + id + "va");
    must("ip -n " + s.nsb + " addr add 198.51.100.2/24 dev kbe" + id + "vb");
    must("ip -n " + s.nsa + " link set kbe" + id + "va up");
    must("ip -n " + s.nsb + " link set kbe" + id + "vb up");
    must("ip -n " + s.nsa + " link set lo up");
    must("ip -n " + s.nsb + " link set lo up");

    constexpr size_t kCounts = std::size(kConnCounts);
    std::vector<double> ours_rps[kCounts], linux_rps[kCounts], ours_cpu[kCounts], linux_cpu[kCounts], mgr_cpu[kCounts];
    std::vector<double> ours_nr_rps[kCounts];
    std::vector<double> oget, lget, oset, lset, onginx, lnginx;
    for (int run = 0; run < kRuns; ++run) {
        for (size_t k = 0; k < kCounts; ++k) {
            // The three variants follow one another within a run, so a slow drift of the machine
            // touches them alike. Of the one without rings only the rate is kept.
            EchoRun o = echo(s, true, kConnCounts[k]);
            EchoRun l = echo(s, false, kConnCounts[k]);
            ours_nr_rps[k].push_back(echo(s, true, kConnCounts[k], false).rps);
            ours_rps[k].push_back(o.rps);
            ours_cpu[k].push_back(o.server_cpu_us);
            linux_rps[k].push_back(l.rps);
            linux_cpu[k].push_back(l.server_cpu_us);
            mgr_cpu[k].push_back(o.manager_cpu_us);
        }
        if (only_echo)
            continue;
        // redis() returns GET first and SET second; the bindings must keep that order.
        auto [og, os] = redis(s, true);
        auto [lg, ls] = redis(s, false);
        oget.push_back(og), oset.push_back(os), lget.push_back(lg), lset.push_back(ls);
        onginx.push_back(nginx(s, true));
        lnginx.push_back(nginx(s, false));
    }
    for (size_t k = 0; k < kCounts; ++k) {
        printf("epoll_echo_rps_manager_c%d %.0f\n", kConnCounts[k], median(ours_rps[k]));
        printf("epoll_echo_rps_linux_c%d %.0f\n", kConnCounts[k], median(linux_rps[k]));
        printf("epoll_echo_rps_manager_without_rings_c%d %.0f\n", kConnCounts[k], median(ours_nr_rps[k]));
        printf("epoll_echo_server_cpu_us_per_rt_manager_c%d %.2f\n", kConnCounts[k], median(ours_cpu[k]));
        printf("epoll_echo_server_cpu_us_per_rt_linux_c%d %.2f\n", kConnCounts[k], median(linux_cpu[k]));
        // The manager polls while it is busy: its processor time is an upper bound of its work.
        printf("epoll_echo_manager_cpu_us_per_rt_c%d %.2f\n", kConnCounts[k], median(mgr_cpu[k]));
        // A ratio of the two medians, not a median of the ratios of single runs.
        printf("ratio_epoll_rps_vs_linux_c%d %.2f\n", kConnCounts[k], ratio(median(ours_rps[k]), median(linux_rps[k])));
    }
    if (!only_echo) {
        printf("redis_get_rps_manager %.0f\nredis_get_rps_linux %.0f\n", median(oget), median(lget));
        printf("redis_set_rps_manager %.0f\nredis_set_rps_linux %.0f\n", median(oset), median(lset));
        printf("ratio_redis_get_vs_linux %.2f\n", ratio(median(oget), median(lget)));
        printf("nginx_wrk_rps_manager %.0f\nnginx_wrk_rps_linux %.0f\n", median(onginx), median(lnginx));
        printf("ratio_nginx_rps_vs_linux %.2f\n", ratio(median(onginx), median(lnginx)));
    }
    // Comes before the last printf, so that the ratio stays the final line even if the cleanup
    // prints something.
    teardown(s);
    constexpr size_t kLast = kCounts - 1;
    printf("ratio_epoll_rps_vs_linux %.2f\n", ratio(median(ours_rps[kLast]), median(linux_rps[kLast])));
    return 0;
}

}  // namespace

// One program in three roles: "--server port", "--load ip port conns seconds", and otherwise the
// driver, which starts the other two. argc counts the program's name, so the load needs 6; with
// fewer arguments the driver runs instead.
int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "--server") == 0)
        return echo_server(atoi(argv[2]));
    if (argc >= 6 && strcmp(argv[1], "--load") == 0)
        return echo_load(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
    return driver(argc >= 2 && strcmp(argv[1], "echo") == 0);
}

// TCP goodput under loss and reordering: the manager against the Linux kernel, and Linux
// against itself over the very same lossy path, in the same run.
//
// The driver (run as root) makes namespace L holding the manager's TAP and Linux's receiver
// (192.0.2.1), and namespace M with a second Linux (192.0.2.3). The TAP and M's veth are on
// bridge 1, L's address on bridge 2, and between the bridges either a veth pair (for loss: a
// bridge firewall drops a share of the TCP frames bridge 1 forwards, both ways) or a vde hub
// and wirefilter that delays with jitter so that frames pass each other (for reordering). So
// the manager's streams and M's cross the very same path. The veths' offloads are off, and the
// manager's TAP carries plain frames (nooffload), so that the firewall sees single segments. Each condition (no loss,
// to show what the path itself allows each side; 1 %, 3 % and 5 % loss; reordering) moves a stream each way from the
// manager's client (korvan-run) and from M, interleaved, and checks its sha256 at the far end. Goodput is the
// receiver's bytes over the time from accept to end of stream.
//
// Linux runs twice under each condition: as it runs by default, and under the rules our stack
// keeps: a retransmit time-out floor of 1 s (the route's rto_min), no RACK and no early
// retransmit or tail loss probe (net.ipv4.tcp_recovery=0, net.ipv4.tcp_early_retrans=0), and
// socket buffers of our defaults (the source's SO_SNDBUF our send space, the sink's SO_RCVBUF
// our receive space), set in both Linux namespaces for those transfers only. Each transfer
// prints its sender's retransmissions, by time-out and by fast retransmit: ours from our TCP
// statistics (retransmit time-outs, segments resent in fast recovery, of them SACK holes and
// rescue retransmissions, limited-transmit segments, segments resent in all), Linux's from the
// sending namespace's TcpExt counters (TCPTimeouts, TCPFastRetrans, TCPLossProbes) and Tcp
// RetransSegs. The last line compares us with Linux under our rules.
//
// Where the manager's time goes under loss: in retransmit time-outs of 1 to 1.5 s (500 ms
// ticks, a 1 s floor). The path's round trip is well below a millisecond, so the manager's
// flight is whatever its client has written: when a segment is lost, often only one or two
// follow it, too few for three duplicate acknowledgements or for RFC 6675's loss rule, and
// limited transmit has nothing more to send; a lost retransmission is never seen lost either.
// In a capture of 16 MiB at 1 % the two time-outs took 2.5 s of 2.9. Linux recovers such tails
// in a round trip or two (tail loss probe, RACK).
//
// Every transfer is bounded: the run has a budget (10 minutes by default) shared out among the
// transfers still to come, and no transfer takes longer than the cap. A stream that does not
// finish in its time counts with the bytes that arrived by then (and says so): at 5 % loss the
// manager's sender moves a fraction of a MiB a second, so 256 MiB would take hours. A transfer
// that cannot even start counts as 0. Every ratio and the last line are always printed.
//
//     bench-tcploss [--mib N] [--cap SECONDS] [--budget SECONDS] [--loss PCT,PCT...]
//                   [--manager PATH]
//                   (defaults: 256 MiB, 120 s per transfer at most, 600 s in all, losses of
//                   1, 3 and 5 %; 1 % is always run; the manager of this build, or another
//                   one, say an older build's, to compare with in interleaved runs)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/support/host_run.h"
#include "plat/clib.h"
#include "tests/netinet/inet_client.h"

extern char **environ;

namespace {

using namespace bench_host;

using Clock = std::chrono::steady_clock;

// A child whose output is watched for what it prints (the vde programs keep their input open:
// they read commands from it and end at its end).
struct Watched : Piped {
    std::string text;

    // Reads until the output holds `what` or the deadline passes; true when it does.
    bool wait_for(const std::string &what, double seconds)
    {
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (text.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || out < 0)
                return false;
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, int(std::min<long long>(left, 1000))) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) {
                close(out);
                out = -1;
                return text.find(what) != std::string::npos;
            }
            text.append(buf, size_t(n));
        }
        return true;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0)
            close(out);
        if (in >= 0)
            close(in);
        out = in = -1;
    }
};

Watched spawn_watched(const std::vector<std::string> &words, bool keep_input = false)
{
    return {spawn_piped(words, keep_input)};
}

struct Setup {
    std::string root, nsl, nsm, tap, vde;
    pid_t manager = -1;
    int recovery = 1, early_retrans = 3;  // Linux's own settings in a new namespace
    Watched hub, filter;
};

bool wait_link(const Setup &s, const std::string &name)
{
    for (int i = 0; i < 100; i++) {
        if (sh("ip -n " + s.nsl + " link show " + name + " >/dev/null 2>&1") == 0)
            return true;
        usleep(100000);
    }
    return false;
}

int nft(const Setup &s, const std::string &rules)
{
    std::string file = s.root + "/rules.nft";
    FILE *f = std::fopen(file.c_str(), "w");
    if (f == nullptr)
        return -1;
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    return sh("ip netns exec " + s.nsl + " nft -f " + file);
}

// Loss: the veth pair joins the bridges, and bridge 1's firewall drops per_mille / 10 % of TCP
// frames.
void set_loss(Setup &s, int per_mille)
{
    sh("ip netns exec " + s.nsl + " nft delete table bridge kl 2>/dev/null");
    if (nft(s, "table bridge kl {\n chain f {\n type filter hook forward priority 0;\n"
               " meta l4proto tcp numgen random mod 1000 < " +
                   std::to_string(per_mille) + " counter drop\n }\n}\n") != 0)
        die("bridge firewall");
}

// Reordering: the veth pair leaves, a vde hub and wirefilter take its place.
void set_reorder(Setup &s)
{
    sh("ip netns exec " + s.nsl + " nft delete table bridge kl 2>/dev/null");
    must("ip -n " + s.nsl + " link del klv1");
    s.hub = spawn_watched(in_ns(s.nsl, {VDE_SWITCH, "--hub", "--tap", "kla", "--sock", s.vde}), true);
    if (!wait_link(s, "kla"))
        die("the hub's tap");
    s.filter = spawn_watched(in_ns(s.nsl, {WIREFILTER, "-v", s.vde + ":tap://klb", "-d", "10+8", "-N"}), true);
    if (!wait_link(s, "klb"))
        die("wirefilter's tap");
    for (const std::string &c :
         {"ip -n " + s.nsl + " link set kla master klbr1", "ip -n " + s.nsl + " link set klb master klbr2",
          "ip -n " + s.nsl + " link set kla up", "ip -n " + s.nsl + " link set klb up"})
        must(c);
}

std::string field_after(const std::string &out, const std::string &word)
{
    size_t at = out.find(word);
    if (at == std::string::npos)
        return "";
    at += word.size();
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// A Linux setting in namespace ns (fallback when it cannot be read).
int linux_sysctl(const std::string &ns, const char *name, int fallback)
{
    std::string cmd = "ip netns exec " + ns + " sysctl -n " + name;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return fallback;
    int v = fallback;
    if (fscanf(f, "%d", &v) != 1)
        v = fallback;
    pclose(f);
    return v;
}

// Our default socket buffers (the TCP send and receive spaces), which Linux is told under our
// rules.
constexpr int kOurSendSpace = 22528;
constexpr int kOurRecvSpace = 32768;

// A sender's retransmissions over one transfer: time-outs, segments resent in fast recovery,
// segments resent in all. Linux adds its tail loss probes; ours tell apart the SACK holes and
// rescue retransmissions among the fast ones, the recoveries and the limited-transmit segments
// (-1: not counted by that side).
struct Rexmit {
    long timeouts = 0, fast = 0, probes = -1, segments = 0;
    long recoveries = -1, sack = -1, rescue = -1, limited = -1;
};

long minus(long a, long b) { return a >= 0 && b >= 0 ? a - b : -1; }

Rexmit operator-(const Rexmit &a, const Rexmit &b)
{
    Rexmit d;
    d.timeouts = a.timeouts - b.timeouts;
    d.segments = a.segments - b.segments;
    d.fast = minus(a.fast, b.fast);
    d.probes = minus(a.probes, b.probes);
    d.recoveries = minus(a.recoveries, b.recoveries);
    d.sack = minus(a.sack, b.sack);
    d.rescue = minus(a.rescue, b.rescue);
    d.limited = minus(a.limited, b.limited);
    return d;
}

// Our TCP statistics (net.inet.tcp.stats).
Rexmit ours_rexmit()
{
    int name[] = {4, 2, 6, 30};
    uint64_t v[81] = {};
    size_t len = sizeof v;
    Rexmit r;
    if (clib_sysctl(name, 4, v, &len, nullptr, 0) != 0 || len < 76 * sizeof v[0]) {
        fprintf(stderr, "bench-tcploss: net.inet.tcp.stats: %s\n", len < 76 * sizeof v[0] ? "too short" : strerror(errno));
        return r;
    }
    r.timeouts = long(v[10]);  // retransmit time-outs
    r.segments = long(v[21]);  // segments retransmitted
    if (len < sizeof v) {
        r.fast = -1;  // an older manager: no recovery counters
        return r;
    }
    r.recoveries = long(v[76]);  // fast recoveries
    r.fast = long(v[77]);        // segments resent in them
    r.sack = long(v[78]);        // of which SACK holes
    r.rescue = long(v[79]);      // of which rescue retransmissions
    r.limited = long(v[80]);     // limited-transmit segments
    return r;
}

// The counters of /proc/net/netstat and /proc/net/snmp in namespace ns, as "Section:Name".
std::map<std::string, long> linux_counters(const std::string &ns)
{
    std::map<std::string, long> out;
    std::string cmd = "ip netns exec " + ns + " cat /proc/net/netstat /proc/net/snmp";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    std::vector<std::string> lines;
    char buf[8192];
    while (fgets(buf, sizeof buf, f) != nullptr)
        lines.emplace_back(buf);
    pclose(f);
    // Each section is a line of names and a line of values, both led by "Section:".
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::istringstream names(lines[i]), values(lines[i + 1]);
        std::string section, vsection, name, value;
        names >> section;
        values >> vsection;
        if (section != vsection) {
            --i;  // out of step: realign on the next line
            continue;
        }
        while (names >> name && values >> value)
            out[section + name] = atol(value.c_str());
    }
    return out;
}

Rexmit linux_rexmit(const std::string &ns)
{
    std::map<std::string, long> c = linux_counters(ns);
    Rexmit r;
    r.timeouts = c["TcpExt:TCPTimeouts"];
    r.fast = c["TcpExt:TCPFastRetrans"];
    r.probes = c["TcpExt:TCPLossProbes"];
    r.segments = c["Tcp:RetransSegs"];
    return r;
}

// The sender's retransmissions of one transfer (the sender is Linux when our manager receives):
// by time-out and by fast retransmit first, then what each side tells apart.
void print_rexmit(const char *cond, const char *way, const char *who, bool ours_sends, const Rexmit &r)
{
    auto opt = [](long v) { return v >= 0 ? std::to_string(v) : std::string("-"); };
    printf("tcploss_%s_%s_rexmit_%s sender %s timeouts %ld fast %s segments %ld probes %s recoveries %s sack %s "
           "rescue %s limited %s\n",
           cond, way, who, ours_sends ? "manager" : "linux", r.timeouts, opt(r.fast).c_str(), r.segments, opt(r.probes).c_str(),
           opt(r.recoveries).c_str(), opt(r.sack).c_str(), opt(r.rescue).c_str(), opt(r.limited).c_str());
}

// One stream of mib MiB; MiB/s of goodput: of the whole stream, or of what arrived within cap
// seconds when it did not finish (0 when it did not start or its bytes were wrong). `ours`: the
// manager takes part (its client sends, or its server receives); `to_l`: the stream goes
// towards Linux in L.
// sndbuf, rcvbuf: the source's and the sink's socket buffers (0: the stack's own choice).
double transfer(const Setup &s, bool ours, bool to_l, int mib, double cap, int port, int sndbuf = 0, int rcvbuf = 0)
{
    const char *who = ours ? "manager" : "linux";
    const char *way = to_l ? "to L" : "from L";
    std::string p = std::to_string(port);
    std::vector<std::string> sink = {PYTHON3, TCP_PROGRAMS, "sink", p, std::to_string(rcvbuf)};
    Watched rx;
    if (to_l)
        rx = spawn_watched(in_ns(s.nsl, sink));
    else
        rx = spawn_watched(ours ? via_manager(s.root, sink) : in_ns(s.nsm, sink));
    if (!rx.wait_for("ready", 30)) {
        fprintf(stderr, "bench-tcploss: %s %s: the receiver did not start\n", who, way);
        rx.stop();
        return 0;
    }
    const char *far = to_l ? "192.0.2.1" : (ours ? "192.0.2.2" : "192.0.2.3");
    std::vector<std::string> source = {
        PYTHON3, TCP_PROGRAMS, "source", far, p, std::to_string(mib), std::to_string(sndbuf)};
    Watched tx;
    if (to_l)
        tx = spawn_watched(ours ? via_manager(s.root, source) : in_ns(s.nsm, source));
    else
        tx = spawn_watched(in_ns(s.nsl, source));
    double rate = 0;
    if (rx.wait_for("secs ", cap)) {
        bool whole = tx.wait_for("sha256 ", 30) && field_after(rx.text, "sha256 ") == field_after(tx.text, "sha256 ") &&
                     field_after(rx.text, "got ") == std::to_string(static_cast<long long>(mib) << 20);
        double secs = atof(field_after(rx.text, "secs ").c_str());
        if (whole && secs > 0)
            rate = mib / secs;
        else
            fprintf(stderr, "bench-tcploss: %s %s: wrong bytes\n", who, way);
    } else {
        // Not finished in its time: what arrived so far, as the receiver counts it.
        if (rx.pid > 0)
            kill(rx.pid, SIGUSR1);
        double got = 0, secs = 0;
        if (rx.wait_for("partial ", 10)) {
            got = atof(field_after(rx.text, "partial ").c_str()) / (1 << 20);
            secs = atof(field_after(rx.text.substr(rx.text.find("partial ")), "secs ").c_str());
        }
        rate = secs > 0 ? got / secs : 0;
        fprintf(stderr, "bench-tcploss: %s %s: did not finish in %.0f s (%.1f MiB arrived)\n", who, way, cap, got);
    }
    tx.stop();
    rx.stop();
    return rate;
}

// Linux under our stack's rules, or back to its defaults, in both Linux namespaces: the
// route's retransmit time-out floor of 1 s, no RACK, no early retransmit or tail loss probe.
// With reno, the route also gives Linux the congestion control our stack runs (NewReno) in
// place of its own (CUBIC), whose gentler decrease and faster growth keep more in flight.
void linux_rules(const Setup &s, bool on, bool reno = false)
{
    struct Side {
        const std::string &ns;
        const char *dev, *src;
    } sides[] = {{s.nsl, "klbr2", "192.0.2.1"}, {s.nsm, "klx", "192.0.2.3"}};
    for (const Side &d : sides) {
        must("ip netns exec " + d.ns +
             " sysctl -q -w net.ipv4.tcp_recovery=" + (on ? "0" : std::to_string(s.recovery)) +
             " net.ipv4.tcp_early_retrans=" + (on ? "0" : std::to_string(s.early_retrans)));
        must("ip -n " + d.ns + " route replace 192.0.2.0/24 dev " + d.dev + " proto kernel scope link src " + d.src +
             (on ? " rto_min 1000ms" : "") + (on && reno ? " congctl reno" : ""));
    }
}

void teardown(Setup &s)
{
    s.filter.stop();
    s.hub.stop();
    if (s.manager > 0) {
        kill(s.manager, SIGTERM);
        waitpid(s.manager, nullptr, 0);
        s.manager = -1;
    }
    sh("ip netns del " + s.nsl + " 2>/dev/null");
    sh("ip netns del " + s.nsm + " 2>/dev/null");
    sh("ip link del " + s.tap + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
    std::filesystem::remove_all(s.vde, ec);
}

Setup *g_setup;
void on_signal(int)
{
    if (g_setup)
        teardown(*g_setup);
    _exit(1);
}

// One condition of the path: loss in tenths of a percent, or reordering (-1). Its name goes
// into the printed keys: loss1 for 1 %, loss0_5 for 0.5 %.
struct Condition {
    std::string name;
    int per_mille;
};

// The conditions of a run: no loss, the losses of the list (percentages separated by commas;
// 1, 3 and 5 by default) and reordering. 1 % is always among them: the last line compares it.
std::vector<Condition> conditions_of(const std::string &losses)
{
    std::vector<Condition> out = {{"loss0", 0}};
    std::vector<int> per_mille;
    std::stringstream list(losses);
    std::string item;
    while (std::getline(list, item, ','))
        if (!item.empty())
            per_mille.push_back(int(atof(item.c_str()) * 10 + 0.5));
    if (std::find(per_mille.begin(), per_mille.end(), 10) == per_mille.end())
        per_mille.push_back(10);
    std::sort(per_mille.begin(), per_mille.end());
    for (int pm : per_mille) {
        if (pm <= 0 || pm > 1000)
            continue;
        std::string name = "loss" + std::to_string(pm / 10);
        if (pm % 10)
            name += "_" + std::to_string(pm % 10);
        out.push_back({name, pm});
    }
    out.push_back({"reorder", -1});
    return out;
}

int driver(int mib, double cap, double budget, const std::string &losses, const std::string &manager)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench-tcploss: needs root (network namespaces and a TAP device)\n");
        return 2;
    }
    Setup s;
    std::string id = std::to_string(getpid());
    s.root = "/tmp/kbtl-" + id;
    s.vde = "/tmp/kbtl-" + id + "-vde";
    s.nsl = "kbtl" + id;
    s.nsm = "kbtl" + id + "m";
    s.tap = "kbtl" + id + "t";
    g_setup = &s;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::filesystem::create_directories(s.root);

    s.manager = manager_on_new_tap(manager.c_str(), std::string(KORVAN_MODULES) + "/nmod-ltap.so", s.root, s.tap,
                                   ",mac=02:00:00:00:00:02,nooffload");
    must("ip netns add " + s.nsl);
    must("ip netns add " + s.nsm);
    must("ip link set " + s.tap + " netns " + s.nsl);
    if (int error = inet_client::add_address("ltap0", 0xc0000202, 24)) {
        fprintf(stderr, "bench-tcploss: the manager's ltap0 takes no address: %s\n", strerror(error));
        teardown(s);
        return 1;
    }
    for (const std::string &c : {
             // L answers ARP for its address only on klbr2, where it holds it: a reply from
             // klbr1 would bring M's frames to L's own stack at bridge 1, past the lossy link.
             "ip netns exec " + s.nsl + " sysctl -q -w net.ipv4.conf.all.arp_ignore=1",
             "ip -n " + s.nsl + " link add klbr1 type bridge",
             "ip -n " + s.nsl + " link add klbr2 type bridge",
             // A bridge takes its ports' address, which changes with them: the manager's ARP
             // entry would go on naming the old one.
             "ip -n " + s.nsl + " link set klbr2 address 02:00:00:00:01:02",
             "ip -n " + s.nsl + " link set " + s.tap + " master klbr1",
             "ip -n " + s.nsl + " link add klv1 type veth peer name klv2",
             "ip -n " + s.nsl + " link set klv1 master klbr1",
             "ip -n " + s.nsl + " link set klv2 master klbr2",
             "ip -n " + s.nsl + " link add klm type veth peer name klx netns " + s.nsm,
             "ip -n " + s.nsl + " link set klm master klbr1",
             "ip -n " + s.nsl + " addr add 192.0.2.1/24 dev klbr2",
             "ip -n " + s.nsm + " addr add 192.0.2.3/24 dev klx",
             "ip -n " + s.nsl + " link set " + s.tap + " up",
             "ip -n " + s.nsl + " link set klv1 up",
             "ip -n " + s.nsl + " link set klv2 up",
             "ip -n " + s.nsl + " link set klm up",
             "ip -n " + s.nsl + " link set klbr1 up",
             "ip -n " + s.nsl + " link set klbr2 up",
             "ip -n " + s.nsl + " link set lo up",
             "ip -n " + s.nsm + " link set klx up",
             "ip -n " + s.nsm + " link set lo up",
             // Segments one by one through the firewall, not 64 KiB at a time.
             "ip netns exec " + s.nsl + " " ETHTOOL " -K klv1 tso off gso off gro off",
             "ip netns exec " + s.nsl + " " ETHTOOL " -K klv2 tso off gso off gro off",
             "ip netns exec " + s.nsl + " " ETHTOOL " -K klm tso off gso off gro off",
             "ip netns exec " + s.nsm + " " ETHTOOL " -K klx tso off gso off gro off",
         })
        must(c);
    s.recovery = linux_sysctl(s.nsl, "net.ipv4.tcp_recovery", s.recovery);
    s.early_retrans = linux_sysctl(s.nsl, "net.ipv4.tcp_early_retrans", s.early_retrans);

    std::vector<Condition> conditions = conditions_of(losses);
    double ratio1 = 0;
    int port = 9300;
    const int transfers = 8 * int(conditions.size());
    int done = 0;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
    // The next transfer's bound: its share of what is left of the budget, at most the cap.
    auto bound = [&] {
        double left = std::chrono::duration<double>(end - Clock::now()).count();
        double share = left / double(transfers - done++);
        return std::max(1.0, std::min(cap, share));
    };
    // One transfer with its sender's retransmissions printed: ours counted by our statistics,
    // Linux's in the namespace that sends.
    auto measured = [&](const char *cond, const char *way, const char *who, bool ours, bool to_l, int sndbuf,
                        int rcvbuf) {
        bool ours_sends = ours && to_l;
        const std::string &sender_ns = to_l ? s.nsm : s.nsl;
        Rexmit before = ours_sends ? ours_rexmit() : linux_rexmit(sender_ns);
        double rate = transfer(s, ours, to_l, mib, bound(), port++, sndbuf, rcvbuf);
        Rexmit after = ours_sends ? ours_rexmit() : linux_rexmit(sender_ns);
        print_rexmit(cond, way, who, ours_sends, after - before);
        return rate;
    };
    for (const Condition &c : conditions) {
        const char *name = c.name.c_str();
        if (c.per_mille >= 0)
            set_loss(s, c.per_mille);
        else
            set_reorder(s);
        double ours_send = measured(name, "send", "manager", true, true, 0, 0);
        double linux_send = measured(name, "send", "linux", false, true, 0, 0);
        double ours_recv = measured(name, "recv", "manager", true, false, 0, 0);
        double linux_recv = measured(name, "recv", "linux", false, false, 0, 0);
        linux_rules(s, true);
        double rules_send = measured(name, "send", "linux_rules", false, true, kOurSendSpace, kOurRecvSpace);
        double rules_recv = measured(name, "recv", "linux_rules", false, false, kOurSendSpace, kOurRecvSpace);
        linux_rules(s, true, true);
        double reno_send = measured(name, "send", "linux_rules_reno", false, true, kOurSendSpace, kOurRecvSpace);
        double reno_recv = measured(name, "recv", "linux_rules_reno", false, false, kOurSendSpace, kOurRecvSpace);
        linux_rules(s, false);
        printf("tcploss_%s_send_mibps_manager %.2f\n", name, ours_send);
        printf("tcploss_%s_send_mibps_linux %.2f\n", name, linux_send);
        printf("tcploss_%s_send_mibps_linux_rules %.2f\n", name, rules_send);
        printf("tcploss_%s_recv_mibps_manager %.2f\n", name, ours_recv);
        printf("tcploss_%s_recv_mibps_linux %.2f\n", name, linux_recv);
        printf("tcploss_%s_recv_mibps_linux_rules %.2f\n", name, rules_recv);
        printf("tcploss_%s_send_mibps_linux_rules_reno %.2f\n", name, reno_send);
        printf("tcploss_%s_recv_mibps_linux_rules_reno %.2f\n", name, reno_recv);
        double rs = linux_send > 0 ? ours_send / linux_send : 0;
        double rr = linux_recv > 0 ? ours_recv / linux_recv : 0;
        double rs_rules = rules_send > 0 ? ours_send / rules_send : 0;
        double rr_rules = rules_recv > 0 ? ours_recv / rules_recv : 0;
        printf("ratio_%s_send_vs_linux %.2f\n", name, rs);
        printf("ratio_%s_recv_vs_linux %.2f\n", name, rr);
        printf("ratio_%s_send_vs_linux_rules %.2f\n", name, rs_rules);
        printf("ratio_%s_recv_vs_linux_rules %.2f\n", name, rr_rules);
        printf("ratio_%s_send_vs_linux_rules_reno %.2f\n", name, reno_send > 0 ? ours_send / reno_send : 0);
        printf("ratio_%s_recv_vs_linux_rules_reno %.2f\n", name, reno_recv > 0 ? ours_recv / reno_recv : 0);
        fflush(stdout);
        if (c.name == "loss1")
            ratio1 = std::min(rs_rules, rr_rules);
    }
    teardown(s);
    // The figure: the slower direction at 1 % loss, against Linux under our rules.
    printf("ratio_loss_goodput_vs_linux %.2f\n", ratio1);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int mib = 256;
    double cap = 120, budget = 600;
    std::string losses = "1,3,5";
    std::string manager = KORVAN_MANAGER;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--cap") == 0)
            cap = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--budget") == 0)
            budget = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--loss") == 0)
            losses = argv[i + 1];
        else if (strcmp(argv[i], "--manager") == 0)
            manager = argv[i + 1];
    }
    if (mib <= 0 || cap <= 0 || budget <= 0) {
        fprintf(stderr, "usage: bench-tcploss [--mib N] [--cap SECONDS] [--budget SECONDS] [--loss PCT,PCT...] [--manager PATH]\n");
        return 2;
    }
    return driver(mib, cap, budget, losses, manager);
}

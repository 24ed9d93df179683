// scripts/bench ipsec: TCP bulk (iperf3) between clients of two managers of this build whose
// TAPs a Linux bridge joins, through an ESP transport SA pair (AES-128-CBC + HMAC-SHA1-96) set
// with tools/pfkey, and the same transfer in the clear; beside it, in the same run, the crypto
// floor: the software driver's ESP transform rate over the same bytes (bench-crypto's ESP work,
// with libcrypto's EVP doing the same for reference).
//
//   tcp_clear_gbps, tcp_esp_gbps       iperf3's received rate, median of the runs
//   tcp_esp_null_gbps                  the same through ESP with the NULL cipher and no
//                                      authenticator: the IPsec steps without the transforms
//   transform_ours_mbps, transform_evp_mbps   one direction's ESP work, payload MB/s
//   ratio_esp_goodput_vs_transform    ESP goodput (MB/s) / our transform rate (target: >= 0.5)
//
// The sender's manager encrypts and the receiver's decrypts, each in its own process, so one
// transform's rate bounds the goodput.
//
// Both transfers ask for 128 KiB socket buffers (iperf3 -w, set on both ends): with the default
// 22 KiB send and 32 KiB receive buffers the few segments in flight leave each manager waking
// for a handful of frames at a time, and the ESP run (whose round trip the two transforms
// lengthen) loses a quarter of its goodput to that alone. The bridge's calls into the host's
// packet filter are switched off in its namespace: they are the host's per-frame cost, not ours.
//
// Where an ESP run's time goes: with the NULL cipher and no authenticator ESP runs near the
// clear rate (tcp_esp_null_gbps), so the IPsec steps around the transforms (policy and SA
// look-ups, header room, tags: about 3% of each manager's CPU samples under perf) cost little.
// The transforms take the rest: they run in each manager's stack context, in line with
// everything else a frame costs there: the client's socket calls arriving as messages, one TAP
// read or write per 1.5 KB frame (the host's bridge runs inside those writes) and TCP.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/support/host_run.h"
#include "tests/netinet/inet_client.h"

namespace {

using namespace bench_host;

constexpr int kRuns = 3;
constexpr int kBulkSeconds = 4;
constexpr const char *kSocketBuffer = "128K";

struct Manager {
    std::string root, tap, addr;
    pid_t pid = -1;
};

struct Setup {
    std::string ns;
    Manager a, b;
};

Setup *g_setup;

void teardown(Setup &s)
{
    for (Manager *m : {&s.a, &s.b}) {
        if (m->pid > 0) {
            kill(m->pid, SIGTERM);
            waitpid(m->pid, nullptr, 0);
            m->pid = -1;
        }
        sh("ip link del " + m->tap + " 2>/dev/null");
        std::error_code ec;
        std::filesystem::remove_all(m->root, ec);
    }
    sh("ip netns del " + s.ns + " 2>/dev/null");
}

void on_signal(int)
{
    if (g_setup)
        teardown(*g_setup);
    _exit(1);
}

void start_manager(Manager &m, const std::string &mac)
{
    std::filesystem::create_directories(m.root);
    must("ip tuntap add dev " + m.tap + " mode tap");
    setenv("KORVAN_ROOT", m.root.c_str(), 1);
    m.pid = spawn_quiet({KORVAN_MANAGER, "-p", "tcpip", "ipsec", "-d", std::string(KORVAN_MODULES) + "/nmod-ltap.so",
                         "ifname=" + m.tap + ",mac=" + mac});
    for (int i = 0; i < 200 && !std::filesystem::exists(m.root + "/dev/socket/29"); ++i)
        usleep(50000);
    for (int i = 0;
         i < 200 && inet_client::add_address("ltap0", m.addr == "192.0.2.2" ? 0xc0000202 : 0xc0000203, 24) != 0; ++i)
        usleep(50000);
}

int pfkey(const Manager &m, const std::string &conf)
{
    return sh("printf '%s' '" + conf + "' | KORVAN_ROOT=" + m.root + " " + PFKEY + " -c >/dev/null");
}

// The SAs both ways, with the given algorithms (pfkey's -E and -A words), and policies that
// require ESP for everything between the two.
std::string esp_config(const Manager &self, const Manager &peer, const std::string &algs)
{
    auto sa = [&](const std::string &src, const std::string &dst, const char *spi) {
        return "add " + src + " " + dst + " esp " + spi + " -m transport -r 32 " + algs + ";\n";
    };
    bool first = self.addr < peer.addr;
    std::string out_spi = first ? "0x5001" : "0x5002", in_spi = first ? "0x5002" : "0x5001";
    return "flush;\nspdflush;\n" + sa(self.addr, peer.addr, out_spi.c_str()) +
           sa(peer.addr, self.addr, in_spi.c_str()) + "spdadd " + self.addr + " " + peer.addr +
           " any -P out ipsec esp/transport//require;\n" + "spdadd " + peer.addr + " " + self.addr +
           " any -P in ipsec esp/transport//require;\n";
}

const std::string kAesSha1 = "-E aes-cbc 0x00112233445566778899aabbccddeeff -A hmac-sha1 "
                             "0x0123456789abcdef0123456789abcdef01234567";
// The NULL cipher without an authenticator: every IPsec step of the ESP run but the transforms.
const std::string kNull = "-E null \"\"";

bool set_sas(const Setup &s, const std::string &algs)
{
    return pfkey(s.a, esp_config(s.a, s.b, algs)) == 0 && pfkey(s.b, esp_config(s.b, s.a, algs)) == 0;
}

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

// Bulk from a client of A to an iperf3 server of B; Gbit/s received.
double bulk(const Setup &s)
{
    Proc srv = spawn(via_manager(s.b.root, {IPERF3, "-4", "-s", "-1", "-p", "9200"}));
    usleep(600000);
    Proc c = spawn(via_manager(s.a.root, {IPERF3, "-4", "-c", s.b.addr, "-p", "9200", "-t",
                                          std::to_string(kBulkSeconds), "-w", kSocketBuffer, "-J"}));
    std::string json = all_of(c);
    finish(c);
    kill(srv.pid, SIGTERM);
    finish(srv);
    return iperf_bps(json) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// bench-crypto's figures by name.
double figure(const std::string &text, const std::string &name)
{
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        at = text.rfind(name + " ", 0) == 0 ? 0 : std::string::npos;
    else
        at += 1;
    return at == std::string::npos ? 0 : atof(text.c_str() + at + name.size() + 1);
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench-ipsec: needs root (network namespaces and TAP devices)\n");
        return 2;
    }
    Setup s;
    std::string id = std::to_string(getpid());
    s.ns = "kbi" + id;
    s.a = {"/tmp/kbipsec-" + id + "a", "kbi" + id + "a", "192.0.2.2"};
    s.b = {"/tmp/kbipsec-" + id + "b", "kbi" + id + "b", "192.0.2.3"};
    g_setup = &s;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    start_manager(s.a, "02:00:00:00:00:0a");
    start_manager(s.b, "02:00:00:00:00:0b");
    must("ip netns add " + s.ns);
    must("ip -n " + s.ns + " link add name kbr0 type bridge");
    for (Manager *m : {&s.a, &s.b}) {
        must("ip link set " + m->tap + " netns " + s.ns);
        must("ip -n " + s.ns + " link set " + m->tap + " master kbr0");
        must("ip -n " + s.ns + " link set " + m->tap + " up");
    }
    must("ip -n " + s.ns + " link set kbr0 up");
    // Without the host's bridge filter module these settings do not exist, and nothing is lost.
    sh("ip netns exec " + s.ns +
       " sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0"
       " net.bridge.bridge-nf-call-arptables=0 2>/dev/null");

    std::vector<double> clear, esp, esp_null;
    for (int run = 0; run < kRuns; ++run) {
        for (Manager *m : {&s.a, &s.b})
            pfkey(*m, "flush;\nspdflush;\n");
        clear.push_back(bulk(s));
        for (auto [algs, into] : {std::pair{&kNull, &esp_null}, std::pair{&kAesSha1, &esp}}) {
            if (!set_sas(s, *algs)) {
                fprintf(stderr, "bench-ipsec: pfkey refused the SAs\n");
                teardown(s);
                return 1;
            }
            into->push_back(bulk(s));
        }
    }
    Proc cr = spawn({CRYPTO_BENCH});
    std::string crypto = "\n" + all_of(cr);
    finish(cr);
    teardown(s);

    double ours = figure(crypto, "esp_ours_mbps"), evp = figure(crypto, "esp_evp_mbps");
    double esp_mbps = median(esp) * 1e3 / 8;
    printf("tcp_clear_gbps %.3f\n", median(clear));
    printf("tcp_esp_null_gbps %.3f\n", median(esp_null));
    printf("tcp_esp_gbps %.3f\n", median(esp));
    printf("tcp_esp_mbps %.1f\n", esp_mbps);
    printf("transform_ours_mbps %.0f\n", ours);
    printf("transform_evp_mbps %.0f\n", evp);
    printf("ratio_esp_vs_clear %.2f\n", median(clear) > 0 ? median(esp) / median(clear) : 0);
    printf("ratio_esp_goodput_vs_transform %.2f\n", ours > 0 ? esp_mbps / ours : 0);
    return 0;
}

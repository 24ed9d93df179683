// The key engine at scale: N SAs and N policies (default 10 000) added over PF_KEY, each SA
// read back (GET), both databases dumped, by one client program (tests/netipsec's
// pfkey_diff_client in its bench mode, through korvan-run) against a stack started in this
// process; then, in the stack context, the lookups IPsec makes (an SA by SPI, a policy by
// address pair) and the building of dump records, timed per entry at 1, 100, 1 000 and N
// entries. Linux does the same client work with its own PF_KEY in the peer machine, three
// rounds interleaved with ours; that machine runs under software emulation, so a fixed CPU
// workload timed in both gives the emulation factor, and the ratios are printed raw and
// corrected by it. Prints "key value" lines; the last is the corrected ratio of a GET's time
// (an SA looked up by SPI through PF_KEY) to Linux's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peer_vm.h"
#include "sys/init/startup.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/key_internal.h"

namespace {

using clk = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

std::string build_dir;

void in_stack(const std::function<void()> &fn)
{
    static std::mutex m;
    static std::condition_variable cv;
    static bool done;
    done = false;
    struct stk_request req{[](void *arg) {
                               (*static_cast<const std::function<void()> *>(arg))();
                               std::lock_guard<std::mutex> g(m);
                               done = true;
                               cv.notify_all();
                           },
                           const_cast<std::function<void()> *>(&fn)};
    stk_context_callback(&req);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return done; });
}

// "key value" lines of a run of the client.
Figures figures_of(const std::string &out)
{
    Figures f;
    std::istringstream in(out);
    std::string key;
    double v;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        if (l >> key >> v)
            f[key] = v;
    }
    return f;
}

std::string run_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

Figures ours(int n, bool keep)
{
    std::string cmd = build_dir + "/tools/korvan-run/korvan-run -f key " + build_dir +
                      "/tests/netipsec/pfkey_diff_client bench " + std::to_string(n) + (keep ? " keep" : "");
    return figures_of(run_output(cmd));
}

union sockaddr_union sin4(uint32_t a)
{
    union sockaddr_union u = {};
    u.sin.sin_len = 16;
    u.sin.sin_family = 2;
    u.sin.sin_addr.s_addr = hton32(a);
    return u;
}

// In the stack context: ns per SA lookup by SPI, per policy lookup by address pair, per dump
// record built, for the n entries the client left (SPIs 0x10000 + i towards 10.1.0.1, policies
// from 10.0.i/32 to 10.1.0.0/16).
Figures engine(int n)
{
    Figures f;
    in_stack([&] {
        std::mt19937 rng(44);
        int lookups = std::max(n, 2000);
        union sockaddr_union dst = sin4(0x0a010001);
        auto t0 = clk::now();
        int found = 0;
        for (int i = 0; i < lookups; i++) {
            uint32_t spi = 0x10000u + static_cast<uint32_t>(rng() % static_cast<unsigned>(n));
            struct secasv *sav = KEY_ALLOCSA(&dst, 50, hton32(spi), 0, 0);
            if (sav != nullptr) {
                found++;
                KEY_FREESAV(&sav);
            }
        }
        f["sa_lookup_ns"] = std::chrono::duration<double, std::nano>(clk::now() - t0).count() / lookups;
        f["sa_found"] = found;
        t0 = clk::now();
        found = 0;
        for (int i = 0; i < lookups; i++) {
            int k = static_cast<int>(rng() % static_cast<unsigned>(n));
            struct secpolicyindex pkt = {};
            pkt.src = sin4(0x0a000000u | static_cast<uint32_t>(k >> 8) << 8 | static_cast<uint32_t>(k & 255));
            pkt.dst = sin4(0x0a010009);
            pkt.prefs = pkt.prefd = 32;
            pkt.ul_proto = 6;
            pkt.dir = 2;
            struct secpolicy *sp = KEY_ALLOCSP(&pkt, 2);
            if (sp != nullptr) {
                found++;
                KEY_FREESP(&sp);
            }
        }
        f["sp_lookup_ns"] = std::chrono::duration<double, std::nano>(clk::now() - t0).count() / lookups;
        f["sp_found"] = found;
        t0 = clk::now();
        key_buf out;
        int e = key_dumpsa_flat(3, 0, out);
        f["dump_build_ns"] = e == 0 ? std::chrono::duration<double, std::nano>(clk::now() - t0).count() / n : -1;
    });
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0)
        return 1;
    exe[len] = 0;
    build_dir = std::string(exe).substr(0, std::string(exe).rfind("/bench/"));
    setenv("KORVAN_BUILD_DIR", build_dir.c_str(), 0);

    char root[] = "/tmp/korvan-bench-pfkey-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("KORVAN_ROOT", root, 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    setenv("KORVAN_SLOG", (std::string(root) + "/slog").c_str(), 1);
    char prog[] = "korvan-v6-hc", p[] = "-p", tcpip[] = "tcpip", ipsec[] = "ipsec";
    char *args[] = {prog, p, tcpip, ipsec, nullptr};
    if (int st = korvan_start(4, args))
        return st;

    // The engine alone, at growing sizes: the walks are linear.
    for (int size : {1, 100, 1000, n}) {
        Figures c = ours(size, true);
        Figures e = engine(size);
        std::printf("entries %d sa_lookup_ns %.0f sp_lookup_ns %.0f dump_build_ns_per_entry %.0f\n", size,
                    e["sa_lookup_ns"], e["sp_lookup_ns"], e["dump_build_ns"]);
        if (e["sa_found"] < 1 || e["sp_found"] < 1)
            std::printf("warning: lookups found %.0f SAs and %.0f policies\n", e["sa_found"], e["sp_found"]);
        if (size == n)
            std::printf("per_head_ns %.1f (an SA lookup walks every head: one per SA here)\n",
                        e["sa_lookup_ns"] / size);
        (void)c;
    }

    // The client's figures, ours and Linux's, three rounds interleaved.
    std::vector<std::string> keys = {"add_us", "spdadd_us", "get_us", "dump_us", "spddump_us", "calib_us"};
    std::map<std::string, std::vector<double>> mine, theirs;
    korvan_test::PeerVm vm;
    std::string why = korvan_test::PeerVm::unavailable();
    std::string ns = "kpb" + std::to_string(getpid() % 100000);
    std::string overlay = std::string(root) + "/client.cpio.gz";
    bool linux_ok = why.empty();
    if (linux_ok) {
        std::system(("ip netns add " + ns + " && ip -n " + ns + " tuntap add dev " + ns + "t mode tap").c_str());
        korvan_test::PeerVmOptions o;
        o.netns = ns;
        o.tap = ns + "t";
        o.memory_mb = 512;
        linux_ok = korvan_test::PeerVm::make_overlay(
                       {{build_dir + "/tests/netipsec/pfkey_diff_client_static", "/usr/bin/pfkey-diff"}}, overlay,
                       &why);
        o.overlays = {overlay};
        linux_ok = linux_ok && vm.start(o, &why) && vm.run("modprobe af_key").status == 0;
    }
    for (int round = 0; round < 3; round++) {
        Figures m = ours(n, false);
        for (auto &k : keys)
            mine[k].push_back(m[k]);
        if (!linux_ok)
            continue;
        korvan_test::PeerResult r = vm.run("/usr/bin/pfkey-diff bench " + std::to_string(n), 600000);
        Figures l = figures_of(r.out);
        for (auto &k : keys)
            theirs[k].push_back(l[k]);
    }
    vm.stop();
    if (linux_ok || why.empty())
        std::system(("ip netns del " + ns + " 2>/dev/null").c_str());

    for (auto &k : keys)
        std::printf("ours_%s %.2f\n", k.c_str(), median(mine[k]));
    if (!linux_ok) {
        std::printf("linux unavailable: %s\n", why.c_str());
    } else {
        for (auto &k : keys)
            std::printf("linux_%s %.2f\n", k.c_str(), median(theirs[k]));
        double emulation = median(theirs["calib_us"]) / median(mine["calib_us"]);
        std::printf("emulation_factor %.2f (the peer machine's CPU workload time over ours)\n", emulation);
        for (auto &k : {"add_us", "spdadd_us", "dump_us", "spddump_us"}) {
            double raw = median(mine[k]) / median(theirs[k]);
            std::printf("ratio_%s raw %.3f corrected %.2f\n", k, raw, raw * emulation);
        }
        double raw = median(mine["get_us"]) / median(theirs["get_us"]);
        std::printf("ratio_get_us_raw %.3f\n", raw);
        std::printf("ratio_get_us_corrected %.2f\n", raw * emulation);
    }
    cleanup();
    process_undo(-1);
    std::string cmd = std::string("rm -rf ") + root;
    (void)std::system(cmd.c_str());
    return 0;
}

// A second manager of this build for a benchmark that compares two ways of running it: on a
// TAP of its own in a namespace of its own, its interface ltap0 at 192.0.2.2/24 and 2001:db8::2
// and Linux's end of the TAP at 192.0.2.1/24 and 2001:db8::1, as the benchmarks' first
// manager. The caller's KORVAN_ROOT (its first manager) and its connections to that manager are
// kept: the second one is configured from a child process.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/wait.h>

#include "bench/support/host_run.h"
#include "tests/netinet/inet_client.h"

namespace bench_host {

struct TapManager {
    std::string root, ns, tap;
    pid_t pid = -1;
};

// The manager with the TAP driver's options `options` (",name" words); false when its
// interface takes no address (then it is stopped again).
inline bool start_tap_manager(TapManager &m, const char *manager, const std::string &ltap_module,
                              const std::string &options)
{
    const char *was = getenv("KORVAN_ROOT");
    std::string caller = was != nullptr ? was : "";
    std::filesystem::create_directories(m.root);
    m.pid = manager_on_new_tap(manager, ltap_module, m.root, m.tap, options);
    if (was != nullptr)
        setenv("KORVAN_ROOT", caller.c_str(), 1);
    else
        unsetenv("KORVAN_ROOT");
    must("ip netns add " + m.ns);
    must("ip link set " + m.tap + " netns " + m.ns);
    must("ip -n " + m.ns + " addr add 192.0.2.1/24 dev " + m.tap);
    must("ip -n " + m.ns + " addr add 2001:db8::1/64 dev " + m.tap + " nodad");
    must("ip -n " + m.ns + " link set " + m.tap + " up");
    must("ip -n " + m.ns + " link set lo up");
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        setenv("KORVAN_ROOT", m.root.c_str(), 1);
        const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        _exit(inet_client::add_address("ltap0", 0xc0000202, 24) == 0 && inet_client::add_address6("ltap0", ours6, 64) == 0
                  ? 0
                  : 1);
    }
    int st = 0;
    return waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline void stop_tap_manager(TapManager &m)
{
    if (m.pid > 0) {
        kill(m.pid, SIGTERM);
        waitpid(m.pid, nullptr, 0);
        m.pid = -1;
    }
    sh("ip netns del " + m.ns + " 2>/dev/null");
    sh("ip link del " + m.tap + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(m.root, ec);
}

}  // namespace bench_host

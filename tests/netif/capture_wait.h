// Waiting for a capture to be ready before sending what it should see: a capture descriptor
// of another process bound to an interface (from the manager's net.bpf.peers), or tcpdump's
// "listening on" line in its log.
#pragma once

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "sys/netif/bpf_wire.h"
#include "sys/sysctl/sysctl.h"

namespace capture_wait {

// The number of the child of `parent` so named, from a query of the manager's tree; -1 if none.
inline int child_number(std::vector<int> parent, const char *child)
{
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    parent.push_back(CTL_QUERY);
    std::vector<struct sysctlnode> nodes(64);
    size_t len = nodes.size() * sizeof nodes[0];
    if (clib_sysctl(parent.data(), static_cast<unsigned>(parent.size()), nodes.data(), &len, &q, sizeof q) != 0)
        return -1;
    for (size_t i = 0; i < len / sizeof nodes[0]; i++)
        if (std::strcmp(nodes[i].sysctl_name, child) == 0)
            return nodes[i].sysctl_num;
    return -1;
}

// True once a descriptor of another process is bound to the interface (at most timeout_s).
inline bool wait_for_listener(const std::string &ifname, int timeout_s = 30)
{
    constexpr int kNet = 4;
    int bpf = child_number({kNet}, "bpf");
    int peers = bpf > 0 ? child_number({kNet, bpf}, "peers") : -1;
    if (peers < 0)
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        std::vector<uint8_t> recs(BPF_PEER_LEN * 64);
        size_t len = recs.size();
        int name[] = {kNet, bpf, peers, BPF_PEER_LEN, 64};
        if (clib_sysctl(name, 5, recs.data(), &len, nullptr, 0) == 0) {
            for (size_t off = 0; off + BPF_PEER_LEN <= len; off += BPF_PEER_LEN) {
                struct bpf_d_ext e;
                std::memcpy(&e, recs.data() + off, sizeof e);
                if (ifname == e.bde_ifname && e.bde_pid != getpid())
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// True once the file holds `text` (at most timeout_s).
inline bool wait_for_text(const std::string &path, const std::string &text, int timeout_s = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (s.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace capture_wait

/*
 * Creates and deletes network namespaces by running the ip command, with the owner's pid built
 * into each name. The sweep reads that pid back out of the names under /run/netns, so it and the
 * constructor must agree on the name format.
 */
#include "netns.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

#include "shell.h"

namespace korvan_test {

namespace {

constexpr char kSeparator = '-';

bool process_exists(pid_t pid)
{
    // Signal 0 only probes; EPERM means the process exists but may not be signalled by us.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

int sweep_stale_netns(const std::string &prefix)
{
    int removed = 0;
    DIR *d = opendir("/run/netns");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The separator ends the prefix: "kmr-..." is not one of "kmr6-..."'s, whose digits
        // would otherwise read as a pid that does not exist.
        std::string head = prefix + kSeparator;
        if (name.compare(0, head.size(), head) != 0)
            continue;
        // For prefix "ksw" and name "ksw-4242x0" the digits run from offset 4 up to the x at 8,
        // giving pid 4242.
        size_t x = name.find('x', head.size());
        if (x == std::string::npos || x == head.size())
            continue;
        std::string digits = name.substr(head.size(), x - head.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = pid_t(std::strtol(digits.c_str(), nullptr, 10));
        if (pid <= 0 || process_exists(pid))
            continue;
        if (sh("ip netns del " + name + " 2>/dev/null") == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

Netns::Netns(const std::string &prefix)
{
    static std::mutex mu;
    static std::map<std::string, int> made;
    int n;
    {
        std::lock_guard<std::mutex> g(mu);
        n = made[prefix]++;
    }
    sweep_stale_netns(prefix);
    name_ = prefix + kSeparator + std::to_string(getpid()) + "x" + std::to_string(n);
    // A reused pid can meet a leftover of this very name, which the sweep keeps because that pid
    // is alive.
    sh("ip netns del " + name_ + " 2>/dev/null");
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
}

Netns::~Netns()
{
    if (!name_.empty())
        sh("ip netns del " + name_ + " 2>/dev/null");
}

}  // namespace korvan_test

// ifconfig's inet6 words: IPv6 addresses with their prefix lengths, lifetimes and flags, shown
// and configured through the manager's IPv6 address requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ifconfig_inet6 {

// Interface names and indexes (the zones of link-local addresses): the index of a name (0
// when there is none) and the name of an index ("" when there is none).
struct zones {
    std::function<uint32_t(const std::string &)> index;
    std::function<std::string(uint32_t)> name;
};

// The "inet6 ADDR%ZONE prefixlen N flags... pltime P vltime V" line of one address (sa: the
// socket address the interface list gave).
void show(const std::string &ifname, const std::vector<uint8_t> &sa, const zones &z);
// The inet6 command whose address is argv[i]: 0, or the exit status of a failure.
int configure(const std::string &ifname, int argc, char **argv, int i, const zones &z);
// The usage lines.
extern const char *const kUsage;

}  // namespace ifconfig_inet6

// netstat -s for IPv4, ICMP, IPv6 and ICMPv6, from the whole values of their statistics nodes
// (64-bit little-endian counters).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace netstat {

void print_ip_statistics(const std::vector<uint8_t> &ip, std::ostream &out);
void print_icmp_statistics(const std::vector<uint8_t> &icmp, std::ostream &out);
void print_ip6_statistics(const std::vector<uint8_t> &ip6, std::ostream &out);
void print_icmp6_statistics(const std::vector<uint8_t> &icmp6, std::ostream &out);

}  // namespace netstat

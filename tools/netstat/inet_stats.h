// netstat -s for IPv4 and ICMP, from the whole values of net.inet.ip.stats and
// net.inet.icmp.stats (64-bit little-endian counters).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace netstat {

void print_ip_statistics(const std::vector<uint8_t> &ip, std::ostream &out);
void print_icmp_statistics(const std::vector<uint8_t> &icmp, std::ostream &out);

}  // namespace netstat

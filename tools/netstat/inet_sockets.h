// netstat's IPv4 listings: the UDP, raw (and, where the manager has them, TCP) control blocks
// from the "pcblist" nodes, and the IPv4, ICMP, UDP and raw-IPv4 statistics from the "stats" nodes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sysctl/sysctl_tree.h"

namespace netstat {

// One control block of a pcblist record.
struct InetSocket {
    std::string proto;          // "udp", "raw", "tcp"
    int protocol = 0;           // the protocol number of the socket
    uint32_t laddr = 0, faddr = 0;   // network order
    bool ipv6 = false;               // an IPv6 socket's record: the addresses below instead
    uint8_t laddr6[16] = {}, faddr6[16] = {};
    uint16_t lport = 0, fport = 0;   // network order
    uint64_t recvq = 0, sendq = 0;
    uint64_t pcb = 0;           // the control block as the manager shows it to this user
    int pcb_state = 0;          // 0 attached, 1 bound, 2 connected
    int tcp_state = -1;         // TCP tables only
};

// Decodes the 640-byte records of a pcblist node.
std::vector<InetSocket> decode_pcblist(const std::string &proto, const std::vector<uint8_t> &bytes);

// Reads a pcblist node ("net.inet.udp.pcblist"); 0 or an errno (ENOENT when the manager has none).
int read_pcblist(sysctl_tool::Tree &tree, sysctl_tool::Call call, const std::string &node, const std::string &proto,
                 std::vector<InetSocket> *out);

struct ListOptions {
    bool all = false;       // -a: sockets without a peer too
    bool numeric = false;   // -n: ports as numbers
    bool pcb = false;       // -A: each socket's control block (its address, or the stand-in
                            // the manager shows to those who may not read its memory)
};

// "Active Internet connections" and its lines.
void print_sockets(const std::vector<InetSocket> &socks, const ListOptions &o, std::ostream &out);

// The statistics as netstat -s prints them: IPv4, ICMP, TCP, UDP and raw IPv4 (inet), then
// IPv6 and ICMPv6 (inet6); 0 or an errno.
int print_statistics(sysctl_tool::Tree &tree, sysctl_tool::Call call, std::ostream &out, bool inet = true,
                     bool inet6 = true);

// One address and port as the listing shows it: "*" for 0.0.0.0, ".*" for port 0.
std::string endpoint(uint32_t addr, uint16_t port, const char *proto, bool numeric);
std::string endpoint6(const uint8_t addr[16], uint16_t port, const char *proto, bool numeric);

}  // namespace netstat

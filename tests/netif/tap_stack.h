// The stack side of the TAP tests, apart from the host's network headers (which name the same
// things differently): interfaces by name, frames through their output, their counters, the
// Ethernet layer's drop counters, and the input queues.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tap_stack {

using Bytes = std::vector<uint8_t>;

// Stack context unless noted. 0 or an errno.
int set_flags(const std::string &ifname, int set, int clear);   // SIOCSIFFLAGS through ifioctl
int join(const std::string &ifname, const uint8_t group[4]);    // SIOCADDMULTI of an IPv4 group
// A whole frame through the interface's output (AF_UNSPEC: destination and type from the
// frame, our source); type 0 in the frame asks for an 802.3 length.
int send_frame(const std::string &ifname, const Bytes &frame);
// An IPv4 packet (whole, header included) to an IPv4 destination, as multicast or broadcast.
int send_ipv4(const std::string &ifname, const Bytes &packet, const uint8_t dst[4], bool multicast);
// An ARP packet through the AF_ARP path (broadcast).
int send_arp(const std::string &ifname, const Bytes &arp);

struct counts {
    uint64_t ipackets, ierrors, ibytes, imcasts, iqdrops, opackets, oerrors, obytes, omcasts;
};
bool counters(const std::string &ifname, counts *c);

// The Ethernet layer's drops by reason, the input queues' drops, and the frames PPPoE took.
struct ether_counts {
    uint64_t runt, oversize, slowproto, vlan_none, promisc, len8023, unknown;
    int ip_drops, pppoe_len;
    uint64_t pppoe_absent;
};
ether_counts ether();
// Queued input of an interface that is gone (by its old record): how many packets still name it.
int queued_for(const void *ifp);
const void *record_of(const std::string &ifname);
// net.inet.ip.ifq.maxlen written and read through the sysctl engine (the stack's own call).
int ipq_set_maxlen(int v);
int ipq_get(const char *leaf, int *v);
// Detaches the device of that name (its interface with it); 0 or an errno.
int detach(const std::string &devname);

}  // namespace tap_stack

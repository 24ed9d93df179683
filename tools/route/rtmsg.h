// Routing messages as the route and netstat tools see them: splitting a buffer of messages
// into headers and addresses, addresses and flags as text, addresses and masks from text, and
// the sysctl dumps of the routing table and the interface list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/route/rtsock_wire.h"

namespace rtmsg {

using Bytes = std::vector<uint8_t>;

// The manager's address families.
constexpr int FAM_INET = 2;
constexpr int FAM_ROUTE = 17;
constexpr int FAM_LINK = 18;
constexpr int FAM_INET6 = 24;

// One message: its bytes, and the addresses its address bits name (empty when absent).
struct Message {
    Bytes raw;
    Bytes addr[RTAX_MAX];
    int type() const { return raw.size() > 3 ? raw[3] : 0; }
    int bits() const;                       // the address bits of the header
    const struct rt_msghdr *rt() const;     // route header (types 1..11), or null
    const struct ifa_msghdr *ifa() const;   // address header (12, 13), or null
    const struct if_msghdr *ifm() const;    // interface header (15), or null
    const struct oif_msghdr *oifm() const;  // old interface header (14), or null
    const struct if_announcemsghdr *ifan() const;   // announcement (16, 17), or null
};

// One message at p (avail bytes there). False, with the reason, for a malformed one.
bool parse(const uint8_t *p, size_t avail, Message *out, std::string *why);
// Every message of a buffer, one after another (a sysctl dump); stops at a malformed one.
std::vector<Message> split(const Bytes &buf);

const char *type_name(int type);
// "UP,GATEWAY,STATIC": the names of route flags, interface flags, address bits, metric bits.
std::string route_flag_names(int flags);
std::string if_flag_names(int flags);
std::string addr_bit_names(int bits);
std::string metric_names(uint32_t bits);
// netstat's flag letters: U up, G gateway, H host ...
std::string route_flag_letters(int flags);

// An address as text by its family (numbers; a scoped IPv6 address with %zone); a link address by its interface name, or
// "link#N" without one, followed by its hardware address when it has one.
std::string addr_text(const Bytes &sa);
// A netmask of a route to a destination of `family` (masks carry no family of their own):
// dotted for IPv4, a prefix length for IPv6.
std::string mask_text(const Bytes &mask, int family);
// The prefix length of a contiguous mask of `family`, or -1.
int prefix_len(const Bytes &mask, int family);
// The interface name of a link address ("" without one).
std::string dl_name(const Bytes &sdl);
uint16_t dl_index(const Bytes &sdl);

// Socket addresses from text: "198.51.100.7", "2001:db8::1", "fe80::1%ltap0"; false when it
// is none of them.
bool parse_addr(const std::string &text, int family_hint, Bytes *out);
// The mask of a prefix length for a family.
Bytes prefix_mask(int family, int len);
// A link address naming interface `index`.
Bytes link_addr(uint16_t index, const std::string &name);

// sysctl of the manager: the whole value of a node, probing its size first and trying again
// while it grows. 0 or an errno.
int sysctl_read(const std::vector<int> &name, Bytes *out);
// net.route.rtable dump (NET_RT_DUMP) and interface list (NET_RT_IFLIST) of a family (0: all).
int dump_routes(int family, std::vector<Message> *out);
int list_interfaces(std::vector<Message> *out);
// Interface names by index, from the interface list.
std::string if_name(const std::vector<Message> &iflist, uint16_t index);
// The zone of a scoped IPv6 address as text (its interface's name, else the number) and back
// (a name or a number; 0 for neither), by the manager's interface list read once.
std::string zone_text(uint32_t zone);
uint32_t zone_index(const std::string &text);

}  // namespace rtmsg

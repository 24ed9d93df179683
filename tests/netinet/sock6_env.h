// IPv6 sockets in the shared UDP table of a running stack, their ends placed where a test wants
// them (an address need not be the host's), IPv6 datagrams built byte by byte and handed to
// udp6_input as IPv6's protocol switch does, and spies on the ICMPv6 errors asked for and on
// IPv6's IPsec input. Stack context only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "sock_env.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"

namespace socktest {

struct Icmp6Error {
    int type, code;
};
// The ICMPv6 errors asked for since the last clear_spies (ICMPv6's output-error counters).
std::vector<Icmp6Error> icmp6_errors_seen();
struct EspSeen {
    int family;  // the IPsec input that took it
    Bytes packet;
    Bytes tag;
};
extern std::vector<EspSeen> esp_seen;
void clear_spies();
// A packet's bytes, and its NAT-traversal ports tag (empty: none).
Bytes bytes_of(struct mbuf *m);
Bytes tag_of(struct mbuf *m);

using Addr6 = std::array<uint8_t, 16>;
Addr6 a6(std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail = {});
Addr6 mapped4(uint32_t host_order);
extern const Addr6 kAny, kSrc6, kDst6, kOther6, kGroup6;

// An IPv6 UDP socket bound to laddr and lport without the bind's checks, with exactly the
// block flags given (IN6P_*; no IPv6-only unless asked) and socket options added.
struct Sock6 {
    Sock6(Client &c, const Addr6 &laddr, uint16_t lport, int flags = 0, int options = 0);
    Sock6(const Sock6 &) = delete;
    Sock6 &operator=(const Sock6 &) = delete;
    // Connected to faddr and fport, as a connect leaves a block.
    void connect(const Addr6 &faddr, uint16_t fport);
    struct Got {
        Bytes data;
        Bytes name;     // the source's socket address as stored
        int controls;   // control messages that came with it
    };
    // Every record in the receive buffer, taken out.
    std::vector<Got> take();
    struct in6pcb &pcb() const { return *sotoin6pcb(s.so); }

    Sock s;
};

// The socket address a receiver sees: length 28, family 24, port, address.
Bytes sin6_name(const Addr6 &a, uint16_t port);

// An IPv6 header and UDP datagram.
struct Dgram6 {
    Addr6 src = kSrc6, dst = kDst6;
    uint16_t sport = 4000, dport = 5000;
    Bytes payload = Bytes(3, '6');
    int sum = -1;   // -1 computed
    int ulen = -1;  // -1 the real one
    int plen = -1;  // IPv6 payload length field; -1 the real one
    Bytes build() const;
};

// Hands an IPv6 packet to udp6_input as IPv6 input would, UDP header at off; true when UDP
// consumed it and said it was done.
bool udp6_input_packet(const Bytes &packet, uint32_t mflags = 0, int off = 40);

}  // namespace socktest

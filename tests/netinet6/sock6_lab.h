// IPv6 sockets of a running stack as the socket tests use them: socket addresses in the
// stack's layout from text, the ends of a socket, datagrams sent with a destination and control
// messages, IPv6 packets built byte by byte and handed to IPv6 input on an interface, and what
// reached a socket's receive buffer (its sender, data and control messages). Built on the inet
// socket tests' environment (sock_env.h: scenarios, clients with a user, sockets); everything
// but `scenario` runs in the stack context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sock_env.h"

struct ifnet;

namespace sock6 {

using socktest::Bytes;
using Ip6 = std::array<uint8_t, 16>;

Ip6 a6(const std::string &text);
std::string text(const Ip6 &a);

// A sockaddr_in6 of the stack (length 28, family 24) with the port in host order.
Bytes name6(const std::string &addr, uint16_t port, uint32_t scope = 0);

int bind6(socktest::Sock &s, const std::string &addr, uint16_t port, uint32_t scope = 0);
int connect6(socktest::Sock &s, const std::string &addr, uint16_t port, uint32_t scope = 0);

// A socket's end as the socket calls give it: the address (zone cleared), port, scope ID.
struct End {
    Ip6 addr{};
    uint16_t port = 0;
    uint32_t scope = 0;
    int family = 0;
};
End local6(socktest::Sock &s);
End peer6(socktest::Sock &s);

// A control message in the stack's layout: level, type, data.
struct Cmsg {
    int level, type;
    Bytes data;
};
// Control messages as a send carries them, and raw bytes for malformed ones.
Bytes control(const std::vector<Cmsg> &msgs);
Bytes int_bytes(int v);

// Sends data (to the name, or on the connection for an empty name) with the control bytes;
// the errno. Looped-back packets are taken in before it returns.
int send6(socktest::Sock &s, const Bytes &data, const Bytes &name = {}, const Bytes &ctl = {});

struct Got {
    End from;
    Bytes data;
    std::vector<Cmsg> control;
    const Cmsg *find(int level, int type) const;
};
// Every record in the socket's receive buffer, taken out.
std::vector<Got> received6(socktest::Sock &s);

// An option value of any shape, set and read through the socket layer (the errno).
int setopt6(socktest::Sock &s, int level, int name, const Bytes &value);
int getopt6(socktest::Sock &s, int level, int name, Bytes *value);

// An IPv6 packet: fixed header, then what follows it (the next header given).
struct Pkt6 {
    Ip6 src, dst;
    uint8_t nxt = 17, hlim = 64, tclass = 0;
    Bytes payload;
    Bytes build() const;
};
// A UDP datagram (header and data) with its checksum over the pseudo-header (sum -1), or with
// the sum given.
Bytes udp6(const Ip6 &src, uint16_t sport, const Ip6 &dst, uint16_t dport, const Bytes &data, int sum = -1);
// Hands the packet to IPv6 input as received on ifp, and lets the stack take in what follows.
// With split, the first buffer of the chain holds only that many bytes.
void inject6(struct ifnet *ifp, const Bytes &packet, uint32_t mflags = 0, size_t split = 0);

// The Internet checksum over the IPv6 pseudo-header and an upper-layer message.
uint16_t sum6(const Ip6 &src, const Ip6 &dst, uint8_t nxt, const Bytes &msg);

}  // namespace sock6

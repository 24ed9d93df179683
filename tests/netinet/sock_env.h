// The inet socket tests' environment: scenarios in a running stack (a child process started
// through the manager's own start path, so that lo0 holds 127.0.0.1), sockets made and used
// through the socket layer as a client's requests would (with the credentials of a chosen
// user), datagrams built byte by byte and handed to IPv4 input, and what reached a socket's
// receive buffer taken out again. Everything but `scenario` runs in the stack context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/netinet/in.h"

struct socket;
struct inpcb;
struct ifnet;
struct mbuf;

namespace socktest {

using Bytes = std::vector<uint8_t>;

// Runs a scenario in a stack started with `args`; its failures make the child exit 1.
void scenario(const std::vector<std::string> &args, const std::function<void()> &body, int timeout_s = 120);
// Runs fn in the stack context.
void in_stack(const std::function<void()> &fn);

// A client with a user id: the proc its requests run as.
struct Client {
    explicit Client(uint32_t uid);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    struct lwp l {};
};

// Host-order addresses.
uint32_t ip(const char *dotted);
std::string dotted(uint32_t host_order);

// A socket of the inet family.
struct Sock {
    Sock(int type, int protocol, Client &c, int family = AF_INET);
    ~Sock();
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;

    int error = 0;                 // of the creation
    struct socket *so = nullptr;
    Client *client;

    struct inpcb *pcb() const;
    int bind(uint32_t addr, uint16_t port);       // host order
    int bind_raw(const Bytes &name);              // a name of any length and family
    int connect(uint32_t addr, uint16_t port);
    int connect_raw(const Bytes &name);
    int disconnect();
    int setopt(int level, int name, int value);
    int getopt(int level, int name, int *value);
    // The local and the foreign address and port (host order).
    void local(uint32_t *addr, uint16_t *port) const;
    void peer(uint32_t *addr, uint16_t *port) const;
    // A send of the user request (to addr:port, or on the connection for addr 0 and port 0).
    int send(const Bytes &data, uint32_t addr = 0, uint16_t port = 0, bool with_dst = false);
    int send_to(const Bytes &data, uint32_t addr, uint16_t port) { return send(data, addr, port, true); }
    // The pending error, taken.
    int take_error();
    // Sends settle (what lo0 looped back is taken in) unless this is cleared.
    bool settle_after = true;
};

struct Datagram {
    uint32_t src = 0;      // host order
    uint16_t sport = 0;
    Bytes data;
    std::vector<std::pair<int, Bytes>> control;   // (level << 16 | type, data)
};
// Every record in the socket's receive buffer, taken out.
std::vector<Datagram> received(Sock &s);

// An IPv4 header (20 bytes, checksum computed) over a payload.
struct Ip4 {
    uint32_t src = 0, dst = 0;   // host order
    uint8_t p = 17, ttl = 64, tos = 0;
    uint16_t id = 1, off = 0;
    int len = -1;                // total length field; -1: the real one
    Bytes build(const Bytes &payload) const;
};
// A UDP header and payload; sum: -1 computed, else that value.
Bytes udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes &payload, int sum = -1,
          int ulen = -1);
uint16_t inet_sum(const uint8_t *p, size_t n, uint32_t initial = 0);

// Runs the protocol input queues until they are empty (what lo0 looped back, and what that
// made in turn: replies, errors). Sends and injections settle by themselves.
void settle();
// Hands a packet (IPv4 header first) to IPv4 input as received on ifp, with extra mbuf flags.
void inject(struct ifnet *ifp, const Bytes &packet, uint32_t mflags = 0);
struct ifnet *loopback();
// A copy of the oldest packet lo0 looped back and IPv4 input has not taken yet (empty: none).
Bytes peek_looped();

}  // namespace socktest

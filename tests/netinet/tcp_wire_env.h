// The scripted wire: a running stack (a child process of the test) with a fake Ethernet
// interface at 192.0.2.2/24, a peer at 192.0.2.1 that the test plays, and a clock stepped by
// hand. The test builds the peer's segments, injects them, and judges every frame the stack
// sends with the packet checker; ARP requests for the peer are answered on the way. Sockets
// are made and driven in stack context through the socket layer and TCP's user requests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_if.h"
#include "pktcheck.h"
#include "stack_child.h"
#include "sys/netinet/tcp_var.h"

struct socket;

namespace tcpw {

using Bytes = std::vector<uint8_t>;

inline constexpr std::array<uint8_t, 6> kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::array<uint8_t, 6> kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr uint32_t kOurAddr = 0xc0000202;    // 192.0.2.2, host order
inline constexpr uint32_t kPeerAddr = 0xc0000201;   // 192.0.2.1

// Runs a scenario in a fresh stack with the wire set up (the child process ends with it).
void run(const std::function<void()> &scenario, int timeout_s = 180);

// A segment the peer sends. Defaults: from port 40000 to 80, window 65535, no options.
struct Seg {
    uint16_t sport = 40000, dport = 80;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t win = 65535;
    uint16_t urp = 0;
    Bytes opts;                 // padded to a multiple of four
    Bytes data;
    uint8_t tos = 0;
    uint32_t src = kPeerAddr;   // host order
    uint32_t dst = kOurAddr;
    bool bad_sum = false;       // the TCP checksum is off by one
    int data_offset = -1;       // the header-length field in bytes, when it must lie
    uint32_t mbuf_flags = 0;    // extra flags of the received mbuf (M_BCAST ...)
};
Bytes frame_of(const Seg &s);

// Option blocks as peers send them.
Bytes opt_mss(uint16_t mss);
Bytes opt_wscale(uint8_t shift);
Bytes opt_sackperm();
Bytes opt_ts(uint32_t val, uint32_t ecr);
Bytes opt_sack(const std::vector<std::pair<uint32_t, uint32_t>> &blocks);
Bytes cat(std::initializer_list<Bytes> parts);

// What the stack sent, decoded by the packet checker (which also judges the checksums).
struct Out {
    Bytes frame;
    korvan_test::pkt::TcpFields tcp;
    uint8_t tos = 0;
    uint16_t ip_len = 0;
    bool df = false;
    size_t payload = 0;
    bool well_formed = false;
    std::string problems;       // the checker's findings when not well formed
};

// The timestamp value and echo of a segment the stack sent, or -1 without the option.
int64_t ts_val_of(const Out &o);
int64_t ts_ecr_of(const Out &o);

// Injects the peer's segment and lets the stack process it (in stack context inside).
void inject(const Seg &s);
// Injects a whole frame as it stands.
void inject_frame(const Bytes &frame, uint32_t mbuf_flags = 0);
// TCP segments the stack sent since the last call (ARP requests for the peer are answered,
// other frames kept in `others`).
std::vector<Out> sent();
extern std::vector<Bytes> others;
// Steps the clock by ms (in clock ticks, running the callouts of each tick).
void advance_ms(uint64_t ms);
// Steps the clock in slow ticks.
void advance_slow(unsigned slow_ticks);

// Sockets in stack context.
// An IPv4 socket name (addresses and ports in host order) as connect and bind take it.
struct mbuf *name_of(uint32_t addr, uint16_t port);
struct socket *bound_to(uint16_t port);  // bound, neither listening nor connected
struct socket *listen_on(uint16_t port, int backlog = 5);
struct socket *connect_to(uint16_t lport, uint16_t fport, uint32_t faddr = kPeerAddr);
// The first connection waiting on a listener's accept queue, or null.
struct socket *accepted(struct socket *listener);
struct tcpcb *tcb(struct socket *so);
// Appends data to the send buffer and calls output, as a send does; 0 or the output's errno.
int send_data(struct socket *so, const Bytes &data);
// Takes everything in the receive buffer and tells the protocol, as a read does.
Bytes read_all(struct socket *so);
// Sets a TCP-level option; its errno.
int set_option(struct socket *so, int level, int opt, const void *val, size_t len);
// Closes as the last close of a file does.
void close_socket(struct socket *so);
// Reads a TCP counter.
uint64_t stat(enum tcp_stat i);

// Runs fn in stack context (a shorthand for stack_test::in_stack).
inline void in_stack(const std::function<void()> &fn) { stack_test::in_stack(fn); }

// A connection driven to ESTABLISHED from the peer's side (a SYN to a listener and the ACK of
// the SYN+ACK), with the sequence numbers both sides use.
struct Conn {
    struct socket *listener = nullptr;
    struct socket *so = nullptr;
    uint32_t peer_seq = 0;      // the peer's next sequence number
    uint32_t our_seq = 0;       // ours (the next we will send)
    uint16_t peer_port = 40000, our_port = 80;
    uint8_t wscale = 0xff;      // the shift we offered, 0xff when none
    bool ts = false;
    uint32_t ts_peer = 1000;    // the peer's next timestamp value
    uint32_t ts_ours = 0;       // the last timestamp value we sent
    // A segment of this connection from the peer, acknowledging what we sent.
    Seg seg(uint8_t flags, const Bytes &data = {}) const;
};
// The state of a connection found by its addresses and ports (the socket may be gone once
// closed), or -1 when there is none.
int conn_state(const Conn &c);
// The peer connects to a listener on our_port; options as given in its SYN.
Conn accept_conn(uint16_t our_port = 80, const Bytes &syn_opts = {}, uint16_t peer_win = 65535);
// We connect to the peer; it answers with a SYN+ACK with these options.
Conn open_conn(uint16_t our_port, uint16_t peer_port, const Bytes &synack_opts = {}, uint16_t peer_win = 65535);

}  // namespace tcpw

// A small protocol family for the socket-layer tests: stream, datagram, sequenced-packet and
// raw entries whose sockets connect back to back inside the stack (a stream connect makes the
// listener's new connection with sonewconn). Every user request is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

namespace fixture {

// The family: a number no family of the stack uses.
constexpr int AF_FX = AF_BLUETOOTH;
// A protocol-level option level and its one option.
constexpr int FX_LEVEL = 77;
constexpr int FX_OPT = 1;
// A protocol ioctl the fixture serves (writes 0x5a5a5a5a into its int argument).
constexpr unsigned long FX_IOCTL = _IOWR('x', 1, int);
// Protocol numbers of the raw entries.
constexpr int FX_RAWPROTO = 5;

// The family record (attached once by the test environment).
extern struct domain fxdomain;

// What a test can change about the fixture's behaviour.
struct Knobs {
    unsigned long sendspace = 8192;
    unsigned long recvspace = 8192;
    bool fail_attach = false;      // PRU_ATTACH answers ENOBUFS
    bool connect_pending = false;  // a stream connect stays connecting
    bool refuse_listen = false;    // PRU_LISTEN answers EINVAL
    bool slow_disconnect = false;  // a disconnect only starts (the peer never confirms it)
};
extern Knobs knobs;

// One recorded user request or option call.
struct Call {
    int req;              // PRU_*, or -1 for a control-output call
    int level = 0;
    int optname = 0;
    int op = 0;           // PRCO_* for control-output calls
    unsigned long cmd = 0;   // PRU_CONTROL
};
extern std::vector<Call> calls;
std::vector<int> requests();   // just the PRU codes, in order

// The last interface request the protocol saw (PRU_CONTROL of group 'i'): its command, the
// 144 bytes of the request and the interface. A get-address command answers with if_addr.
extern unsigned long if_cmd;
extern unsigned char if_req[144];
extern void *if_ifp;
extern unsigned char if_addr[16];

// Counts of the domain's rights operations.
extern int externalized;
extern int disposed;
extern int last_externalize_mode;

// A fixture address for name n (family AF_FX, a short name in sa_data).
struct sockaddr_storage address(const std::string &n);
// Connected pairs and listeners made directly (no file).
struct socket *make(int type, int proto = 0);
void pair(struct socket *a, struct socket *b);

// Resets knobs and records (between tests).
void reset();

}  // namespace fixture

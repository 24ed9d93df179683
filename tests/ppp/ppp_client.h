// What a client of the PPP control device does, for the test daemon and the tests: the
// serial line handed over with its descriptor, the unit's commands, a compressor set with its
// option bytes, and the interface given its point-to-point addresses through an IPv4 socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ppp_client {

// Unit and line commands, and the flag bits the tests set.
constexpr uint32_t kSetFlags = 0x80047459u, kGetFlags = 0x4004745au, kSetMtu = 0x80047448u, kGetMtu = 0x40047449u,
                   kSetMru = 0x80047452u, kGetMru = 0x40047453u, kSetMaxCid = 0x80047451u, kSetNpMode = 0x8008744bu,
                   kGetNpMode = 0xc008744cu, kSetCompress = 0x800c744du, kAttach = 0xc004743fu, kJoin = 0x8004743au,
                   kGetUnit = 0x40047456u, kGetMpFlags = 0x40047436u, kXfer = 0x0000744eu, kDetach = 0x8004743cu,
                   kSetAsyncMap = 0x80047457u, kGetAsyncMap = 0x40047458u, kSetXAsyncMap = 0x8020744fu,
                   kGetXAsyncMap = 0x40207450u, kSetRAsyncMap = 0x80047454u, kTtyAttach = 0x8050743du,
                   kInject = 0x80047445u, kFionread = 0x4004667fu, kGetIdle = 0x4008744au, kGetRawIn = 0x4040745bu;
constexpr uint32_t SC_COMP_PROT = 0x1, SC_COMP_AC = 0x2, SC_COMP_TCP = 0x4, SC_NO_TCP_CCID = 0x8,
                   SC_REJ_COMP_AC = 0x10, SC_REJ_COMP_TCP = 0x20, SC_CCP_OPEN = 0x40, SC_CCP_UP = 0x80,
                   SC_DC_ERROR = 0x4000, SC_DC_FERROR = 0x8000, SC_DEBUG = 0x10000, SC_MP_SHORTSEQ_REQ = 0x00100000;
constexpr uint32_t SC_MP_ENABLED = 0x2, SC_MP_SHORTSEQ = 0x8, SC_MP_MEMBER = 0x20, SC_MP_ATTACHED = 0x1000000;
constexpr int32_t NPMODE_PASS = 0, NPMODE_DROP = 1, NPMODE_ERROR = 2, NPMODE_QUEUE = 3;

// The descriptor goes with the attach request; 0 or the errno of the request. `type` is the
// record's type word (2 for a serial line).
int tty_attach(int ctl, int ttyfd, uint16_t type = 2);
// A devctl with an argument of `len` bytes: 0 or the errno.
int command(int ctl, uint32_t cmd, void *arg, size_t len);
int set_int(int ctl, uint32_t cmd, int32_t v);
int get_int(int ctl, uint32_t cmd, int32_t *v);
// 't' 77 with the option bytes behind the record.
int set_compressor(int ctl, bool transmit, const std::vector<uint8_t> &option);
int set_npmode(int ctl, int32_t protocol, int32_t mode);
// The interface's local and destination address (a /32), and up.
int configure(const std::string &ifname, uint32_t local, uint32_t remote);
// The unit's six counters and eight Van Jacobson counters, and the compression statistics.
bool ppp_stats(const std::string &ifname, uint32_t out[14]);
bool comp_stats(const std::string &ifname, uint32_t out[14]);
uint32_t ip(const char *dotted);
std::string ip_text(uint32_t a);

}  // namespace ppp_client

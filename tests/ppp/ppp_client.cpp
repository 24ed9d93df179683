/*
 * Builds the raw byte records that the PPP control device and the network interface calls expect,
 * and sends them. Device requests go out as a 16-byte header plus an argument through a control
 * descriptor, with the setters, getters, compressor and mode calls all funnelled through one
 * command function. Interface addresses, flags and statistics go by ioctl through a shared socket
 * instead, with the interface name in the first 16 bytes. Requests return 0 or an errno, while the
 * statistics calls return a bool and leave the output untouched on failure.
 */
#include "ppp_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/iomsg.h"

namespace ppp_client {

namespace {

// The digits after the leading 0x80 or 0xc0 give the buffer size, which must match the arrays
// below: 0x40 is the 64-byte address request, 0x90 the 144-byte flags request and 0x48 the 72
// bytes (16 + 56) of the statistics.
constexpr uint32_t kSiocAifaddr = 0x8040691au, kSiocSifflags = 0x80906910u, kSiocGifflags = 0xc0906911u;
constexpr uint32_t kPppStats = 0xc048697bu, kPppCStats = 0xc048697au;
constexpr uint16_t kDevctl = 0x106;

int inet_socket()
{
    // Opened on first use and kept for later calls. A failed open leaves a negative value, so the
    // next call tries again.
    static int s = -1;
    if (s < 0)
        s = clib_socket(2, 2, 0);
    return s;
}

void put_sin(uint8_t *p, uint32_t a)
{
    // The layout is a length byte, a family byte, two zero port bytes and the address in network
    // order: 0x0a000001 is stored as 0a 00 00 01 in bytes 4 to 7.
    std::memset(p, 0, 16);
    p[0] = 16;
    p[1] = 2;
    p[4] = uint8_t(a >> 24);
    p[5] = uint8_t(a >> 16);
    p[6] = uint8_t(a >> 8);
    p[7] = uint8_t(a);
}

void devctl_header(uint8_t *hdr, uint32_t cmd, size_t len)
{
    // Clearing first keeps the bytes that stay unset at zero: the type fills bytes 0 to 1, the
    // command 4 to 7 and the argument length 8 to 11.
    std::memset(hdr, 0, 16);
    std::memcpy(hdr, &kDevctl, 2);
    int32_t c = int32_t(cmd), n = int32_t(len);
    std::memcpy(hdr + 4, &c, 4);
    std::memcpy(hdr + 8, &n, 4);
}

bool stats(const std::string &ifname, uint32_t cmd, uint32_t out[14])
{
    uint8_t req[16 + 56] = {};
    std::snprintf(reinterpret_cast<char *>(req), 16, "%s", ifname.c_str());
    if (clib_ioctl(inet_socket(), cmd, req) < 0)
        return false;
    std::memcpy(out, req + 16, 56);
    return true;
}

}  // namespace

int tty_attach(int ctl, int ttyfd, uint16_t type)
{
    uint8_t hdr[16], rec[80] = {}, rhdr[16] = {};
    devctl_header(hdr, kTtyAttach, sizeof rec);
    std::memcpy(rec, &type, 2);
    iov_t s[2] = {{hdr, sizeof hdr}, {rec, sizeof rec}};
    iov_t r[1] = {{rhdr, sizeof rhdr}};
    // A descriptor travels beside the message rather than in its bytes; a negative ttyfd sends the
    // same record without one.
    long rc = ttyfd >= 0 ? plat_sendv_fds(ctl, s, 2, r, 1, &ttyfd, 1, nullptr, nullptr) : MsgSendv(ctl, s, 2, r, 1);
    return rc < 0 ? errno : 0;
}

int command(int ctl, uint32_t cmd, void *arg, size_t len)
{
    uint8_t hdr[16], rhdr[16] = {};
    devctl_header(hdr, cmd, len);
    // The command's top bit means the argument is sent and the next bit that it is filled by the
    // reply. kSetMtu (0x8...) only sends, kGetMtu (0x4...) only receives, kGetNpMode (0xc...) does
    // both and kXfer neither.
    iov_t s[2] = {{hdr, sizeof hdr}, {arg, (cmd & 0x80000000u) ? len : 0}};
    iov_t r[2] = {{rhdr, sizeof rhdr}, {arg, (cmd & 0x40000000u) ? len : 0}};
    return MsgSendv(ctl, s, 2, r, 2) < 0 ? errno : 0;
}

int set_int(int ctl, uint32_t cmd, int32_t v) { return command(ctl, cmd, &v, sizeof v); }
int get_int(int ctl, uint32_t cmd, int32_t *v) { return command(ctl, cmd, v, sizeof *v); }

int set_compressor(int ctl, bool transmit, const std::vector<uint8_t> &option)
{
    // The first four bytes stay zero, then come the option length, the direction and the option
    // itself, so a 3-byte option makes a 15-byte record.
    std::vector<uint8_t> rec(12 + option.size());
    uint32_t len = uint32_t(option.size());
    int32_t tx = transmit ? 1 : 0;
    std::memcpy(rec.data() + 4, &len, 4);
    std::memcpy(rec.data() + 8, &tx, 4);
    std::memcpy(rec.data() + 12, option.data(), option.size());
    return command(ctl, kSetCompress, rec.data(), rec.size());
}

int set_npmode(int ctl, int32_t protocol, int32_t mode)
{
    int32_t np[2] = {protocol, mode};
    return command(ctl, kSetNpMode, np, sizeof np);
}

int configure(const std::string &ifname, uint32_t local, uint32_t remote)
{
    uint8_t ra[64] = {};
    std::snprintf(reinterpret_cast<char *>(ra), 16, "%s", ifname.c_str());
    put_sin(ra + 16, local);
    put_sin(ra + 32, remote);
    // Third address: the all-ones mask that makes the pair a /32.
    put_sin(ra + 48, 0xffffffffu);
    if (clib_ioctl(inet_socket(), kSiocAifaddr, ra) < 0)
        return errno;
    uint8_t ifr[144] = {};   // an interface request: the name and a 128-byte union
    std::snprintf(reinterpret_cast<char *>(ifr), 16, "%s", ifname.c_str());
    // The current flags are read first, so that adding the up bit keeps the others as they are.
    if (clib_ioctl(inet_socket(), kSiocGifflags, ifr) < 0)
        return errno;
    int16_t fl;
    std::memcpy(&fl, ifr + 16, 2);
    fl |= 1;
    std::memcpy(ifr + 16, &fl, 2);
    return clib_ioctl(inet_socket(), kSiocSifflags, ifr) < 0 ? errno : 0;
}

bool ppp_stats(const std::string &ifname, uint32_t out[14]) { return stats(ifname, kPppStats, out); }
bool comp_stats(const std::string &ifname, uint32_t out[14]) { return stats(ifname, kPppCStats, out); }

uint32_t ip(const char *s)
{
    unsigned a, b, c, d;
    if (std::sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string ip_text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

}  // namespace ppp_client

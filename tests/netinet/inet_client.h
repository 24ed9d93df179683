// A client of the manager that configures an IPv4 address on one of its interfaces, through
// the client library's ioctls (the way an ifconfig does): tests and benchmarks use it to give
// the manager's side of a link its address.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/clib.h"

namespace inet_client {

constexpr uint32_t kSiocAifaddr = 0x8040691au;   // add an alias: name, address, broadcast, mask
constexpr uint32_t kSiocGifflags = 0xc0906911u;
constexpr uint32_t kSiocSifflags = 0x80906910u;
constexpr int16_t kIffUp = 0x1;

inline void put_sin(uint8_t *p, uint32_t addr_host)
{
    p[0] = 16;
    p[1] = PLAT_AF_INET;
    p[4] = uint8_t(addr_host >> 24);
    p[5] = uint8_t(addr_host >> 16);
    p[6] = uint8_t(addr_host >> 8);
    p[7] = uint8_t(addr_host);
}

// Gives the manager's interface `ifname` the address (host order) with a prefix of that length
// and brings it up: 0 or an errno.
inline int add_address(const char *ifname, uint32_t addr_host, int prefixlen)
{
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    if (s < 0)
        return errno;
    uint32_t mask = prefixlen == 0 ? 0 : ~0u << (32 - prefixlen);
    uint8_t ifr[144] = {};
    strncpy(reinterpret_cast<char *>(ifr), ifname, 15);
    int error = 0;
    if (clib_ioctl(s, kSiocGifflags, ifr) < 0) {
        error = errno;
    } else {
        int16_t flags;
        memcpy(&flags, ifr + 16, 2);
        flags = int16_t(flags | kIffUp);
        memcpy(ifr + 16, &flags, 2);
        if (clib_ioctl(s, kSiocSifflags, ifr) < 0)
            error = errno;
    }
    uint8_t req[64] = {};
    strncpy(reinterpret_cast<char *>(req), ifname, 15);
    put_sin(req + 16, addr_host);
    put_sin(req + 32, addr_host | ~mask);
    put_sin(req + 48, mask);
    if (error == 0 && clib_ioctl(s, kSiocAifaddr, req) < 0)
        error = errno;
    clib_close(s);
    return error;
}

constexpr uint32_t kSiocAifaddrIn6 = 0x8078691au;  // add an IPv6 alias (in6_aliasreq, 120 bytes)

// Gives the manager's interface `ifname` an IPv6 address (16 bytes) with a prefix of that
// length: 0 or an errno. The address is tentative until duplicate address detection passed
// (about a second; clients may not ask to skip it).
inline int add_address6(const char *ifname, const uint8_t addr[16], int prefixlen)
{
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    if (s < 0)
        return errno;
    uint8_t req[120] = {};
    strncpy(reinterpret_cast<char *>(req), ifname, 15);
    req[16] = 28;
    req[17] = PLAT_AF_INET6;
    memcpy(req + 24, addr, 16);
    uint8_t *mask = req + 72;
    mask[0] = 28;
    mask[1] = PLAT_AF_INET6;
    for (int i = 0; i < 16; ++i) {
        int bits = prefixlen - 8 * i;
        mask[8 + i] = uint8_t(bits >= 8 ? 0xff : bits <= 0 ? 0 : 0xff << (8 - bits));
    }
    put_le32(req, 112, 0xffffffffu);  // valid and preferred lifetimes: infinite
    put_le32(req, 116, 0xffffffffu);
    int error = clib_ioctl(s, kSiocAifaddrIn6, req) < 0 ? errno : 0;
    clib_close(s);
    return error;
}

}  // namespace inet_client

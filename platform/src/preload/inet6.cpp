// IPv6 sockets of the manager as a Linux program expects them: dual-stack by the host's
// default, the ICMPv6 filter with the host's meaning of its bits, the checksum option of raw
// sockets at the host's raw level, the host's path-MTU modes as the manager's don't-fragment
// and minimum-MTU options, socket addresses inside options and control messages, and the IPv6
// control messages' numbers and layout both ways.
#include "inet6.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/icmp6.h>
#include <netinet/in.h>

#include "plat/byteorder.h"
#include "plat/clib.h"
#include "preload.h"

namespace preload::inet6 {
namespace {

// The host's raw level (linux/socket.h) and the hop limit it reads as the default.
constexpr int kSolRaw = 255;
constexpr int kDefaultHops = 64;
constexpr size_t kPlatCmsgHdr = 12;

struct Info {
    int domain = 0, type = 0, protocol = 0;
};

bool info_of(int fd, Info *in)
{
    return clib_sockinfo(fd, &in->domain, &in->type, &in->protocol) == 0;
}

int put_int(int v, void *optval, socklen_t *optlen)
{
    socklen_t n = std::min<socklen_t>(*optlen, sizeof v);
    memcpy(optval, &v, n);
    *optlen = n;
    return 0;
}

int set_plat_int(int fd, int opt, int v)
{
    return clib_setsockopt(fd, PLAT_IPPROTO_IPV6, opt, &v, sizeof v);
}

int get_plat_int(int fd, int opt, int *v)
{
    uint32_t len = sizeof *v;
    return clib_getsockopt(fd, PLAT_IPPROTO_IPV6, opt, v, &len);
}

bool int_value(const void *optval, socklen_t optlen, int *v)
{
    if (optlen < sizeof(int))
        return false;
    memcpy(v, optval, sizeof *v);
    return true;
}

// The host's filter blocks the types whose bits are set; the manager's passes them.
void flip_filter(const void *in, void *out)
{
    uint32_t w[8];
    memcpy(w, in, sizeof w);
    for (uint32_t &x : w)
        x = ~x;
    memcpy(out, w, sizeof w);
}

int set_filter(int fd, const void *optval, socklen_t optlen)
{
    if (optlen < sizeof(struct icmp6_filter))
        return fail(EINVAL);
    uint8_t plat[32];
    flip_filter(optval, plat);
    return clib_setsockopt(fd, PLAT_IPPROTO_ICMPV6, PLAT_ICMP6_FILTER, plat, sizeof plat);
}

int get_filter(int fd, void *optval, socklen_t *optlen)
{
    uint8_t plat[32];
    uint32_t len = sizeof plat;
    if (clib_getsockopt(fd, PLAT_IPPROTO_ICMPV6, PLAT_ICMP6_FILTER, plat, &len) < 0)
        return -1;
    uint8_t host[32];
    flip_filter(plat, host);
    socklen_t n = std::min<socklen_t>(*optlen, sizeof host);
    memcpy(optval, host, n);
    *optlen = n;
    return 0;
}

// The host's path-MTU modes: "do" and "probe" never fragment; "don't" keeps to the minimum MTU.
int set_mtu_discover(int fd, int mode)
{
    if (mode < IPV6_PMTUDISC_DONT || mode > IPV6_PMTUDISC_PROBE)
        return fail(EINVAL);
    Info in;
    if (info_of(fd, &in) && in.type == PLAT_SOCK_STREAM)
        return 0;  // a stream follows the path's MTU as it is
    int dontfrag = mode >= IPV6_PMTUDISC_DO ? 1 : 0, minmtu = mode == IPV6_PMTUDISC_DONT ? 1 : -1;
    if (set_plat_int(fd, PLAT_IPV6_DONTFRAG, dontfrag) < 0)
        return -1;
    return set_plat_int(fd, PLAT_IPV6_USE_MIN_MTU, minmtu);
}

int get_mtu_discover(int fd, void *optval, socklen_t *optlen)
{
    int dontfrag = 0, minmtu = -1;
    if (get_plat_int(fd, PLAT_IPV6_DONTFRAG, &dontfrag) < 0 || get_plat_int(fd, PLAT_IPV6_USE_MIN_MTU, &minmtu) < 0)
        return -1;
    int mode = dontfrag ? IPV6_PMTUDISC_DO : minmtu == 1 ? IPV6_PMTUDISC_DONT : IPV6_PMTUDISC_WANT;
    return put_int(mode, optval, optlen);
}

// The manager's path-MTU record: a socket address (its layout) and the MTU.
struct PlatMtuinfo {
    uint8_t addr[28];
    uint32_t mtu;
};

int get_path_mtu(int fd, int optname, void *optval, socklen_t *optlen)
{
    PlatMtuinfo info{};
    uint32_t len = sizeof info;
    if (clib_getsockopt(fd, PLAT_IPPROTO_IPV6, PLAT_IPV6_PATHMTU, &info, &len) < 0)
        return -1;
    if (optname == IPV6_MTU)
        return put_int(int(info.mtu), optval, optlen);
    struct ip6_mtuinfo host {};
    if (clib_sockaddr_from_plat(info.addr, sizeof info.addr, &host.ip6m_addr, sizeof host.ip6m_addr) < 0)
        host.ip6m_addr.sin6_family = AF_INET6;
    host.ip6m_mtu = info.mtu;
    socklen_t n = std::min<socklen_t>(*optlen, sizeof host);
    memcpy(optval, &host, n);
    *optlen = n;
    return 0;
}

// The next hop: a socket address in each side's layout.
int set_nexthop(int fd, const void *optval, socklen_t optlen)
{
    if (optlen == 0)
        return clib_setsockopt(fd, PLAT_IPPROTO_IPV6, PLAT_IPV6_NEXTHOP, nullptr, 0);
    uint8_t plat[28];
    if (clib_sockaddr_to_plat(optval, optlen, plat, sizeof plat) < 0)
        return fail(EINVAL);
    return clib_setsockopt(fd, PLAT_IPPROTO_IPV6, PLAT_IPV6_NEXTHOP, plat, sizeof plat);
}

int get_nexthop(int fd, void *optval, socklen_t *optlen)
{
    uint8_t plat[28];
    uint32_t len = sizeof plat;
    if (clib_getsockopt(fd, PLAT_IPPROTO_IPV6, PLAT_IPV6_NEXTHOP, plat, &len) < 0)
        return -1;
    if (len == 0) {
        *optlen = 0;
        return 0;
    }
    struct sockaddr_in6 host {};
    if (clib_sockaddr_from_plat(plat, len, &host, sizeof host) < 0)
        return fail(EINVAL);
    socklen_t n = std::min<socklen_t>(*optlen, sizeof host);
    memcpy(optval, &host, n);
    *optlen = n;
    return 0;
}

bool raw_socket(int fd)
{
    Info in;
    return info_of(fd, &in) && in.type == PLAT_SOCK_RAW;
}

void put_plat_cmsg(std::vector<uint8_t> &out, int type, const void *data, size_t dlen)
{
    size_t at = out.size();
    out.resize(at + PLAT_CMSG_ALIGN(kPlatCmsgHdr + dlen), 0);
    put_le32(&out[at], 0, uint32_t(kPlatCmsgHdr + dlen));
    put_le32(&out[at + 4], 0, uint32_t(PLAT_IPPROTO_IPV6));
    put_le32(&out[at + 8], 0, uint32_t(type));
    if (dlen != 0)
        memcpy(&out[at + kPlatCmsgHdr], data, dlen);
}

// The types whose data holds a socket address.
bool carries_address(int plat_type)
{
    return plat_type == PLAT_IPV6_NEXTHOP || plat_type == PLAT_IPV6_2292NEXTHOP;
}

}  // namespace

bool is_inet6(int fd)
{
    Info in;
    return info_of(fd, &in) && in.domain == PLAT_AF_INET6;
}

void socket_created(int fd)
{
    // Linux's IPv6 sockets take IPv4 through mapped addresses unless the host says otherwise.
    int v6only = 0;
    if (FILE *f = fopen("/proc/sys/net/ipv6/bindv6only", "re")) {
        if (fscanf(f, "%d", &v6only) != 1)
            v6only = 0;
        fclose(f);
    }
    set_plat_int(fd, PLAT_IPV6_V6ONLY, v6only != 0);
}

bool setsockopt_inet6(int fd, int level, int optname, const void *optval, socklen_t optlen, int *result)
{
    if (!is_inet6(fd))
        return false;
    if (optlen && !optval) {
        *result = fail(EFAULT);
        return true;
    }
    int v;
    if (level == IPPROTO_ICMPV6 && optname == ICMP6_FILTER) {
        *result = set_filter(fd, optval, optlen);
        return true;
    }
    if (level == kSolRaw && optname == IPV6_CHECKSUM && raw_socket(fd)) {
        *result = int_value(optval, optlen, &v) ? set_plat_int(fd, PLAT_IPV6_CHECKSUM, v) : fail(EINVAL);
        return true;
    }
    if (level != IPPROTO_IPV6)
        return false;
    switch (optname) {
    case IPV6_MTU_DISCOVER:
        *result = int_value(optval, optlen, &v) ? set_mtu_discover(fd, v) : fail(EINVAL);
        return true;
    case IPV6_RECVERR:
    case IPV6_MTU:
        // No error queue (errors come as the socket's error), and the MTU is the path's.
        *result = int_value(optval, optlen, &v) ? 0 : fail(EINVAL);
        return true;
    case IPV6_NEXTHOP:
        *result = set_nexthop(fd, optval, optlen);
        return true;
    default:
        return false;
    }
}

bool getsockopt_inet6(int fd, int level, int optname, void *optval, socklen_t *optlen, int *result)
{
    if (!is_inet6(fd))
        return false;
    if (level == IPPROTO_ICMPV6 && optname == ICMP6_FILTER) {
        *result = get_filter(fd, optval, optlen);
        return true;
    }
    if (level == kSolRaw && optname == IPV6_CHECKSUM && raw_socket(fd)) {
        int v = -1;
        *result = get_plat_int(fd, PLAT_IPV6_CHECKSUM, &v) < 0 ? -1 : put_int(v, optval, optlen);
        return true;
    }
    if (level != IPPROTO_IPV6)
        return false;
    int v = 0;
    switch (optname) {
    case IPV6_UNICAST_HOPS:
        // The host reads its default where the manager says "the default".
        if (get_plat_int(fd, PLAT_IPV6_UNICAST_HOPS, &v) < 0) {
            *result = -1;
            return true;
        }
        *result = put_int(v < 0 ? kDefaultHops : v, optval, optlen);
        return true;
    case IPV6_MTU_DISCOVER:
        *result = get_mtu_discover(fd, optval, optlen);
        return true;
    case IPV6_RECVERR:
        *result = put_int(0, optval, optlen);
        return true;
    case IPV6_MTU:
    case IPV6_PATHMTU:
        *result = get_path_mtu(fd, optname, optval, optlen);
        return true;
    case IPV6_NEXTHOP:
        *result = get_nexthop(fd, optval, optlen);
        return true;
    default:
        return false;
    }
}

int control_in(int type, const uint8_t *data, size_t dlen, std::vector<uint8_t> &out)
{
    int plevel, ptype;
    if (clib_sockopt_to_plat(IPPROTO_IPV6, type, &plevel, &ptype) < 0 || plevel != PLAT_IPPROTO_IPV6)
        return fail(EINVAL);
    if (carries_address(ptype)) {
        uint8_t plat[28];
        if (clib_sockaddr_to_plat(data, uint32_t(dlen), plat, sizeof plat) < 0)
            return fail(EINVAL);
        put_plat_cmsg(out, ptype, plat, sizeof plat);
        return 0;
    }
    put_plat_cmsg(out, ptype, data, dlen);
    return 0;
}

bool control_out(int plat_type, const uint8_t *data, size_t dlen, int *type, std::vector<uint8_t> *host)
{
    int level;
    if (clib_sockopt_from_plat(PLAT_IPPROTO_IPV6, plat_type, &level, type) < 0 || level != IPPROTO_IPV6)
        return false;
    if (plat_type == PLAT_IPV6_PATHMTU) {
        if (dlen < sizeof(PlatMtuinfo))
            return false;
        PlatMtuinfo info;
        memcpy(&info, data, sizeof info);
        struct ip6_mtuinfo m {};
        if (clib_sockaddr_from_plat(info.addr, sizeof info.addr, &m.ip6m_addr, sizeof m.ip6m_addr) < 0)
            return false;
        m.ip6m_mtu = info.mtu;
        auto *p = reinterpret_cast<const uint8_t *>(&m);
        host->assign(p, p + sizeof m);
        return true;
    }
    host->assign(data, data + dlen);
    return true;
}

}  // namespace preload::inet6

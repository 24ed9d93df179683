// IPv4 sockets of the manager as a Linux program expects them: option values of the host's
// layouts and lengths, the host's options that have a counterpart of another shape (packet
// information), those the manager has no use for (error queues, path-MTU modes, the ICMP
// filter of raw sockets), and the byte order of the raw header's length and fragment fields.
#include "inet.h"

#include <algorithm>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

#include "plat/clib.h"
#include "preload.h"

namespace preload::inet {
namespace {

// The host's level of raw-socket options and its ICMP filter option (linux/icmp.h, whose
// definitions clash with the C library's interface header).
constexpr int kSolRaw = 255;
constexpr int kIcmpFilter = 1;
constexpr int kDefaultTtl = 64;
// The manager's option value of a bound interface: a name in 16 bytes, in a 32-byte record.
constexpr size_t kBindRecord = 32;

struct Info {
    int domain = 0, type = 0, protocol = 0;
};

bool info_of(int fd, Info *in) { return clib_sockinfo(fd, &in->domain, &in->type, &in->protocol) == 0; }

bool raw_inet(int fd)
{
    Info in;
    return info_of(fd, &in) && in.domain == PLAT_AF_INET && in.type == PLAT_SOCK_RAW;
}

int set_plat(int fd, int opt, const void *v, uint32_t len) { return clib_setsockopt(fd, PLAT_IPPROTO_IP, opt, v, len); }

int set_plat_int(int fd, int opt, int v) { return set_plat(fd, opt, &v, sizeof v); }

// An integer option the host also takes as a single byte.
bool int_value(const void *optval, socklen_t optlen, int *v)
{
    if (optlen >= sizeof(int)) {
        memcpy(v, optval, sizeof(int));
        return true;
    }
    if (optlen >= 1) {
        *v = *static_cast<const unsigned char *>(optval);
        return true;
    }
    return false;
}

int put_int(int v, void *optval, socklen_t *optlen)
{
    socklen_t n = std::min<socklen_t>(*optlen, sizeof v);
    memcpy(optval, &v, n);
    *optlen = n;
    return 0;
}

// The interface part of the host's multicast requests as the manager's 4-byte form: an address,
// or 0.0.0.<index> when the request names an interface by index.
uint32_t interface_word(const struct ip_mreqn *r) { return r->imr_ifindex ? htonl(uint32_t(r->imr_ifindex)) : r->imr_address.s_addr; }

int set_multicast_if(int fd, const void *optval, socklen_t optlen)
{
    uint32_t word;
    if (optlen >= sizeof(struct ip_mreqn)) {
        struct ip_mreqn r;
        memcpy(&r, optval, sizeof r);
        word = interface_word(&r);
    } else if (optlen >= sizeof(struct ip_mreq)) {
        struct ip_mreq r;
        memcpy(&r, optval, sizeof r);
        word = r.imr_interface.s_addr;
    } else if (optlen >= sizeof(struct in_addr)) {
        memcpy(&word, optval, sizeof word);
    } else {
        return fail(EINVAL);
    }
    return set_plat(fd, PLAT_IP_MULTICAST_IF, &word, sizeof word);
}

int set_membership(int fd, int plat_opt, const void *optval, socklen_t optlen)
{
    uint32_t req[2];
    if (optlen >= sizeof(struct ip_mreqn)) {
        struct ip_mreqn r;
        memcpy(&r, optval, sizeof r);
        req[0] = r.imr_multiaddr.s_addr;
        req[1] = interface_word(&r);
    } else if (optlen >= sizeof(struct ip_mreq)) {
        memcpy(req, optval, sizeof req);
    } else {
        return fail(EINVAL);
    }
    return set_plat(fd, plat_opt, req, sizeof req);
}

// The host gives the interface's name (empty: no binding).
int set_bind_device(int fd, const void *optval, socklen_t optlen)
{
    uint8_t rec[kBindRecord] = {};
    size_t n = optval ? strnlen(static_cast<const char *>(optval), std::min<size_t>(optlen, IFNAMSIZ)) : 0;
    if (n >= IFNAMSIZ)
        return fail(EINVAL);
    if (n == 0)
        memset(rec, 0xff, IFNAMSIZ);  // the manager's form of "no interface": no name in the field
    else
        memcpy(rec, optval, n);
    return clib_setsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_BINDTODEVICE, rec, sizeof rec);
}

bool set_ip(int fd, int optname, const void *optval, socklen_t optlen, int *result)
{
    int v;
    switch (optname) {
    case IP_PKTINFO:
        // One host option for two of the manager's: the destination address and the interface.
        if (!int_value(optval, optlen, &v)) {
            *result = fail(EINVAL);
            return true;
        }
        v = v != 0;
        *result = set_plat_int(fd, PLAT_IP_RECVDSTADDR, v);
        if (*result == 0)
            *result = set_plat_int(fd, PLAT_IP_RECVIF, v);
        return true;
    case IP_RECVERR:
    case IP_MTU_DISCOVER:
        // No error queue and no per-socket path-MTU modes: errors come as the socket's error,
        // and path-MTU discovery follows the manager's setting.
        *result = int_value(optval, optlen, &v) ? 0 : fail(EINVAL);
        return true;
    case IP_TOS:
    case IP_HDRINCL:
    case IP_RECVOPTS:
    case IP_RETOPTS:
    case IP_TTL: {
        if (!int_value(optval, optlen, &v)) {
            *result = fail(EINVAL);
            return true;
        }
        if (optname == IP_TTL && v == -1)
            v = kDefaultTtl;  // the host's "the default"
        if (optname == IP_TTL && (v < 1 || v > 255)) {
            *result = fail(EINVAL);
            return true;
        }
        int plevel, popt;
        clib_sockopt_to_plat(IPPROTO_IP, optname, &plevel, &popt);
        *result = set_plat_int(fd, popt, v);
        return true;
    }
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
        if (!int_value(optval, optlen, &v)) {
            *result = fail(EINVAL);
            return true;
        }
        if (optname == IP_MULTICAST_TTL && v == -1)
            v = 1;
        *result = set_plat_int(fd, optname == IP_MULTICAST_TTL ? PLAT_IP_MULTICAST_TTL : PLAT_IP_MULTICAST_LOOP, v);
        return true;
    case IP_MULTICAST_IF:
        *result = set_multicast_if(fd, optval, optlen);
        return true;
    case IP_ADD_MEMBERSHIP:
        *result = set_membership(fd, PLAT_IP_ADD_MEMBERSHIP, optval, optlen);
        return true;
    case IP_DROP_MEMBERSHIP:
        *result = set_membership(fd, PLAT_IP_DROP_MEMBERSHIP, optval, optlen);
        return true;
    default:
        return false;
    }
}

// The manager's one-byte answers as the host gives them: an int when there is room.
int get_byte_option(int fd, int plat_opt, void *optval, socklen_t *optlen)
{
    uint8_t value[8] = {};
    uint32_t vlen = sizeof value;
    if (clib_getsockopt(fd, PLAT_IPPROTO_IP, plat_opt, value, &vlen) < 0)
        return -1;
    int v = vlen >= sizeof(int) ? [&] {
        int w;
        memcpy(&w, value, sizeof w);
        return w;
    }()
                                 : value[0];
    if (*optlen >= sizeof(int))
        return put_int(v, optval, optlen);
    if (*optlen >= 1) {
        *static_cast<unsigned char *>(optval) = static_cast<unsigned char>(v);
        *optlen = 1;
    }
    return 0;
}

bool get_ip(int fd, int optname, void *optval, socklen_t *optlen, int *result)
{
    switch (optname) {
    case IP_PKTINFO: {
        int v = 0;
        uint32_t vlen = sizeof v;
        *result = clib_getsockopt(fd, PLAT_IPPROTO_IP, PLAT_IP_RECVDSTADDR, &v, &vlen);
        if (*result == 0)
            *result = put_int(v != 0, optval, optlen);
        return true;
    }
    case IP_RECVERR:
    case IP_MTU_DISCOVER:
        *result = put_int(0, optval, optlen);
        return true;
    case IP_MULTICAST_TTL:
        *result = get_byte_option(fd, PLAT_IP_MULTICAST_TTL, optval, optlen);
        return true;
    case IP_MULTICAST_LOOP:
        *result = get_byte_option(fd, PLAT_IP_MULTICAST_LOOP, optval, optlen);
        return true;
    default:
        return false;
    }
}

uint8_t *byte_at(const struct iovec *iov, size_t iovcnt, size_t at)
{
    for (size_t i = 0; i < iovcnt; ++i) {
        if (at < iov[i].iov_len)
            return static_cast<uint8_t *>(iov[i].iov_base) + at;
        at -= iov[i].iov_len;
    }
    return nullptr;
}

}  // namespace

bool is_inet(int fd)
{
    Info in;
    return info_of(fd, &in) && in.domain == PLAT_AF_INET;
}

bool setsockopt_inet(int fd, int level, int optname, const void *optval, socklen_t optlen, int *result)
{
    if (!is_inet(fd))
        return false;
    if (optlen && !optval) {
        *result = fail(EFAULT);
        return true;
    }
    if (level == IPPROTO_IP)
        return set_ip(fd, optname, optval, optlen, result);
    if (level == kSolRaw && optname == kIcmpFilter && raw_inet(fd)) {
        // Every ICMP message reaches the socket; programs that filter also check what they read.
        *result = optlen >= sizeof(uint32_t) ? 0 : fail(EINVAL);
        return true;
    }
    if (level == SOL_SOCKET && optname == SO_BINDTODEVICE) {
        *result = set_bind_device(fd, optval, optlen);
        return true;
    }
    return false;
}

bool getsockopt_inet(int fd, int level, int optname, void *optval, socklen_t *optlen, int *result)
{
    if (!is_inet(fd))
        return false;
    if (level == IPPROTO_IP)
        return get_ip(fd, optname, optval, optlen, result);
    if (level == kSolRaw && optname == kIcmpFilter && raw_inet(fd)) {
        *result = put_int(0, optval, optlen);
        return true;
    }
    if (level == SOL_SOCKET && optname == SO_BINDTODEVICE) {
        *optlen = 0;  // the manager does not tell which interface a socket is bound to
        *result = 0;
        return true;
    }
    return false;
}

size_t control_room(int fd, size_t room) { return room > kControlRoom && is_inet(fd) ? kControlRoom : room; }

int dissolve(int fd)
{
    Info in;
    if (!info_of(fd, &in) || in.type == PLAT_SOCK_STREAM)
        return fail(EAFNOSUPPORT);
    uint8_t unspec[16] = {16, PLAT_AF_UNSPEC};
    if (clib_connect(fd, unspec, sizeof unspec) == 0 || errno == EAFNOSUPPORT)
        return 0;
    return -1;
}

void socket_created(int fd, int plat_type, int protocol)
{
    if (plat_type == PLAT_SOCK_RAW && protocol == IPPROTO_RAW)
        set_plat_int(fd, PLAT_IP_HDRINCL, 1);
}

void raw_received(int fd, const struct iovec *iov, size_t iovcnt, ssize_t got)
{
    if (got < 20 || !raw_inet(fd))
        return;
    uint8_t *vhl = byte_at(iov, iovcnt, 0);
    uint8_t *len[2] = {byte_at(iov, iovcnt, 2), byte_at(iov, iovcnt, 3)};
    uint8_t *off[2] = {byte_at(iov, iovcnt, 6), byte_at(iov, iovcnt, 7)};
    if (!vhl || !len[1] || !off[1])
        return;
    unsigned hlen = (*vhl & 0x0f) * 4u;
    uint16_t payload, frag;
    uint8_t b[2] = {*len[0], *len[1]};
    memcpy(&payload, b, 2);
    b[0] = *off[0];
    b[1] = *off[1];
    memcpy(&frag, b, 2);
    uint16_t total = uint16_t(payload + hlen);
    *len[0] = uint8_t(total >> 8);
    *len[1] = uint8_t(total);
    *off[0] = uint8_t(frag >> 8);
    *off[1] = uint8_t(frag);
}

RawSend::RawSend(int fd, const struct iovec *iov, size_t iovcnt) : iov_(iov), count_(iovcnt)
{
    size_t total = 0;
    for (size_t i = 0; i < iovcnt; ++i)
        total += iov[i].iov_len;
    if (total < sizeof header_ || !raw_inet(fd))
        return;
    int incl = 0;
    uint32_t vlen = sizeof incl;
    if (clib_getsockopt(fd, PLAT_IPPROTO_IP, PLAT_IP_HDRINCL, &incl, &vlen) < 0 || !incl)
        return;
    for (size_t i = 0; i < sizeof header_; ++i)
        header_[i] = *byte_at(iov, iovcnt, i);
    uint16_t frag = uint16_t(header_[6] << 8 | header_[7]);
    memcpy(header_ + 6, &frag, 2);
    copy_.push_back({header_, sizeof header_});
    size_t skip = sizeof header_;
    for (size_t i = 0; i < iovcnt; ++i) {
        size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        copy_.push_back({static_cast<uint8_t *>(iov[i].iov_base) + skip, len - skip});
        skip = 0;
    }
    iov_ = copy_.data();
    count_ = copy_.size();
}

}  // namespace preload::inet

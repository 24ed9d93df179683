// IPv4 sockets of the manager as a Linux program expects them: option values of the host's
// layouts and lengths, the host's options that have a counterpart of another shape (packet
// information, TCP_INFO), those the manager has no use for (error queues, path-MTU modes, the
// ICMP filter of raw sockets, TCP hints such as TCP_CORK), and the byte order of the raw
// header's length and fragment fields.
#include "inet.h"

#include <algorithm>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "plat/clib.h"
#include "plat/tcp_info.h"
#include "inet6.h"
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

// ---- TCP ---------------------------------------------------------------------------------

bool tcp_socket(int fd)
{
    Info in;
    return info_of(fd, &in) && (in.domain == PLAT_AF_INET || in.domain == PLAT_AF_INET6) && in.type == PLAT_SOCK_STREAM;
}

// Hints Linux programs give that the stack has no counterpart for: taken, with no effect, and
// read back as the stack behaves (docs/preload.md lists them).
struct Hint {
    int option;
    int reads_as;  // -1: what the stack keeps (tcp_hint_value)
};
constexpr Hint kHints[] = {
    {TCP_KEEPINTVL, -1},
    {TCP_KEEPCNT, -1},
    {TCP_CORK, 0},
    {TCP_USER_TIMEOUT, 0},
    {TCP_QUICKACK, 1},
    {TCP_DEFER_ACCEPT, 0},
    {TCP_NOTSENT_LOWAT, 0},
    {TCP_WINDOW_CLAMP, 0},
    {TCP_SYNCNT, 0},
    {TCP_LINGER2, 0},
    {TCP_FASTOPEN, 0},
    {TCP_FASTOPEN_CONNECT, 0},
    {TCP_THIN_LINEAR_TIMEOUTS, 0},
};

const Hint *hint_of(int option)
{
    for (const Hint &h : kHints)
        if (h.option == option)
            return &h;
    return nullptr;
}

bool tcp_record(int fd, struct plat_tcp_info *rec)
{
    uint32_t len = sizeof *rec;
    memset(rec, 0, sizeof *rec);
    return clib_getsockopt(fd, PLAT_IPPROTO_TCP, PLAT_TCP_INFO, rec, &len) == 0;
}

// The stack's states in Linux's numbering (TCP_ESTABLISHED ...).
uint8_t linux_state(uint32_t state)
{
    constexpr uint8_t kStates[] = {TCP_CLOSE,       TCP_LISTEN,     TCP_SYN_SENT,  TCP_SYN_RECV,
                                   TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_FIN_WAIT1, TCP_CLOSING,
                                   TCP_LAST_ACK,    TCP_FIN_WAIT2,  TCP_TIME_WAIT};
    return state < std::size(kStates) ? kStates[state] : uint8_t(TCP_CLOSE);
}

// TCP_INFO as Linux lays it out, with the fields the stack keeps; the others stay 0.
int get_tcp_info(int fd, void *optval, socklen_t *optlen)
{
    struct plat_tcp_info r;
    if (!tcp_record(fd, &r))
        return -1;
    struct tcp_info t {};
    t.tcpi_state = linux_state(r.state);
    t.tcpi_retransmits = uint8_t(std::min<uint32_t>(r.backoff, 255));
    t.tcpi_backoff = uint8_t(std::min<uint32_t>(r.backoff, 255));
    if (r.options & PLAT_TCPI_OPT_TIMESTAMPS)
        t.tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (r.options & PLAT_TCPI_OPT_SACK)
        t.tcpi_options |= TCPI_OPT_SACK;
    if (r.options & PLAT_TCPI_OPT_WSCALE) {
        t.tcpi_options |= TCPI_OPT_WSCALE;
        t.tcpi_snd_wscale = uint8_t(r.snd_scale & 15);
        t.tcpi_rcv_wscale = uint8_t(r.rcv_scale & 15);
    }
    if (r.options & PLAT_TCPI_OPT_ECN)
        t.tcpi_options |= TCPI_OPT_ECN;
    t.tcpi_rto = r.rto_us;
    t.tcpi_snd_mss = r.segment_size;
    t.tcpi_rcv_mss = r.our_mss;
    t.tcpi_advmss = r.our_mss;
    t.tcpi_pmtu = r.peer_mss ? r.peer_mss + 40 : 0;
    t.tcpi_unacked = r.segment_size ? (r.unacked + r.segment_size - 1) / r.segment_size : 0;
    t.tcpi_last_data_recv = r.idle_ms;
    t.tcpi_last_ack_recv = r.idle_ms;
    t.tcpi_rtt = r.srtt_us;
    t.tcpi_rttvar = r.rttvar_us;
    // Linux counts the windows in segments.
    if (r.segment_size) {
        t.tcpi_snd_cwnd = r.snd_cwnd / r.segment_size;
        t.tcpi_snd_ssthresh = r.snd_ssthresh / r.segment_size;
    }
    t.tcpi_rcv_space = r.rcv_wnd;
    t.tcpi_rcv_ssthresh = r.rcv_wnd;
    t.tcpi_sacked = r.sack_holes;
    socklen_t n = std::min<socklen_t>(*optlen, sizeof t);
    memcpy(optval, &t, n);
    *optlen = n;
    return 0;
}

int hint_value(int fd, const Hint &h, void *optval, socklen_t *optlen)
{
    int v = h.reads_as;
    if (v < 0) {
        struct plat_tcp_info r;
        if (!tcp_record(fd, &r))
            return -1;
        v = int(h.option == TCP_KEEPINTVL ? r.keepintvl_s : r.keepcnt);
    }
    return put_int(v, optval, optlen);
}

bool set_tcp(int fd, int optname, const void *optval, socklen_t optlen, int *result)
{
    if (optname == TCP_MAXSEG) {
        // Before the connection has its segment size, Linux programs give an upper bound (often
        // the largest a link carries); the stack only lowers its segment size, so a bound at or
        // above the one in use leaves it as it is.
        int v, now = 0;
        uint32_t len = sizeof now;
        if (optlen < sizeof v) {
            *result = fail(EINVAL);
            return true;
        }
        memcpy(&v, optval, sizeof v);
        if (clib_getsockopt(fd, PLAT_IPPROTO_TCP, PLAT_TCP_MAXSEG, &now, &len) == 0 && v >= now) {
            *result = 0;
            return true;
        }
        return false;
    }
    if (hint_of(optname)) {
        *result = optlen >= sizeof(int) ? 0 : fail(EINVAL);
        return true;
    }
    return false;
}

bool get_tcp(int fd, int optname, void *optval, socklen_t *optlen, int *result)
{
    if (optname == TCP_INFO) {
        *result = get_tcp_info(fd, optval, optlen);
        return true;
    }
    if (const Hint *h = hint_of(optname)) {
        *result = hint_value(fd, *h, optval, optlen);
        return true;
    }
    return false;
}

}  // namespace

bool is_inet(int fd)
{
    Info in;
    return info_of(fd, &in) && in.domain == PLAT_AF_INET;
}

bool setsockopt_inet(int fd, int level, int optname, const void *optval, socklen_t optlen, int *result)
{
    if (level == IPPROTO_TCP && tcp_socket(fd)) {
        if (optlen && !optval) {
            *result = fail(EFAULT);
            return true;
        }
        return set_tcp(fd, optname, optval, optlen, result);
    }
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
    if (level == IPPROTO_TCP && tcp_socket(fd))
        return get_tcp(fd, optname, optval, optlen, result);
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

size_t control_room(int fd, size_t room)
{
    if (room > kControlRoom && is_inet(fd))
        return kControlRoom;
    if (room > inet6::kControlRoom && inet6::is_inet6(fd))
        return inet6::kControlRoom;
    return room;
}

int dissolve(int fd)
{
    Info in;
    if (!info_of(fd, &in) || in.type == PLAT_SOCK_STREAM)
        return fail(EAFNOSUPPORT);
    // An unspecified address of the socket's own size: IPv6 checks the length before the family,
    // and the family's refusal (after the old association went) is the dissolution.
    uint8_t unspec[28] = {};
    uint8_t size = in.domain == PLAT_AF_INET6 ? 28 : 16;
    unspec[0] = size;
    unspec[1] = PLAT_AF_UNSPEC;
    if (clib_connect(fd, unspec, size) == 0 || errno == EAFNOSUPPORT)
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

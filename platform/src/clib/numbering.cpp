// The one place where a Linux program's numbering meets the platform's: address families,
// socket types, levels and options, message and open flags, ioctl commands, socket addresses
// (the platform's carry a length byte) and the errors a server may answer with.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "plat/clib.h"
#include "plat/byteorder.h"
#include "plat/errno.h"

namespace {

// One row ties a host number to its platform number. Lookups scan from the top in either direction
// and the first match wins, so a number that occurs twice in a column would only ever reach its
// first row.
struct Pair {
    int linux_v, plat_v;
};

// A row here makes a family translatable as a number only. AF_KEY has one, yet the address
// converters below have no case for it and answer EAFNOSUPPORT.
constexpr Pair kFamilies[] = {
    {AF_UNSPEC, PLAT_AF_UNSPEC},
    {AF_UNIX, PLAT_AF_LOCAL},
    {AF_INET, PLAT_AF_INET},
    {AF_INET6, PLAT_AF_INET6},
    {AF_KEY, PLAT_AF_KEY},   // PF_KEY v2 on both sides
};

// Holds bare types; Linux also packs SOCK_NONBLOCK and SOCK_CLOEXEC into the type argument, and
// these must be stripped before a lookup.
constexpr Pair kTypes[] = {
    {SOCK_STREAM, PLAT_SOCK_STREAM}, {SOCK_DGRAM, PLAT_SOCK_DGRAM},         {SOCK_RAW, PLAT_SOCK_RAW},
    {SOCK_RDM, PLAT_SOCK_RDM},       {SOCK_SEQPACKET, PLAT_SOCK_SEQPACKET},
};

// Level and option are matched together, because option numbers repeat from one level to another.
struct OptPair {
    int level, opt, plat_level, plat_opt;
};

// For the levels listed here a missing row means the option is refused: TCP_KEEPINTVL, for
// example, has none and yields -1. Both directions use this table, so each new row must be unique
// in its host pair and in its platform pair, or the way back gives a different option.
constexpr OptPair kOptions[] = {
    {SOL_SOCKET, SO_DEBUG, PLAT_SOL_SOCKET, PLAT_SO_DEBUG},
    {SOL_SOCKET, SO_ACCEPTCONN, PLAT_SOL_SOCKET, PLAT_SO_ACCEPTCONN},
    {SOL_SOCKET, SO_REUSEADDR, PLAT_SOL_SOCKET, PLAT_SO_REUSEADDR},
    {SOL_SOCKET, SO_KEEPALIVE, PLAT_SOL_SOCKET, PLAT_SO_KEEPALIVE},
    {SOL_SOCKET, SO_DONTROUTE, PLAT_SOL_SOCKET, PLAT_SO_DONTROUTE},
    {SOL_SOCKET, SO_BROADCAST, PLAT_SOL_SOCKET, PLAT_SO_BROADCAST},
    {SOL_SOCKET, SO_LINGER, PLAT_SOL_SOCKET, PLAT_SO_LINGER},
    {SOL_SOCKET, SO_OOBINLINE, PLAT_SOL_SOCKET, PLAT_SO_OOBINLINE},
    {SOL_SOCKET, SO_REUSEPORT, PLAT_SOL_SOCKET, PLAT_SO_REUSEPORT},
    {SOL_SOCKET, SO_TIMESTAMP, PLAT_SOL_SOCKET, PLAT_SO_TIMESTAMP},
    {SOL_SOCKET, SO_BINDTODEVICE, PLAT_SOL_SOCKET, PLAT_SO_BINDTODEVICE},
    {SOL_SOCKET, SO_SNDBUF, PLAT_SOL_SOCKET, PLAT_SO_SNDBUF},
    {SOL_SOCKET, SO_RCVBUF, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF},
    {SOL_SOCKET, SO_SNDLOWAT, PLAT_SOL_SOCKET, PLAT_SO_SNDLOWAT},
    {SOL_SOCKET, SO_RCVLOWAT, PLAT_SOL_SOCKET, PLAT_SO_RCVLOWAT},
    {SOL_SOCKET, SO_SNDTIMEO, PLAT_SOL_SOCKET, PLAT_SO_SNDTIMEO},
    {SOL_SOCKET, SO_RCVTIMEO, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO},
    {SOL_SOCKET, SO_ERROR, PLAT_SOL_SOCKET, PLAT_SO_ERROR},
    {SOL_SOCKET, SO_TYPE, PLAT_SOL_SOCKET, PLAT_SO_TYPE},
    {IPPROTO_IP, IP_OPTIONS, PLAT_IPPROTO_IP, PLAT_IP_OPTIONS},
    {IPPROTO_IP, IP_HDRINCL, PLAT_IPPROTO_IP, PLAT_IP_HDRINCL},
    {IPPROTO_IP, IP_TOS, PLAT_IPPROTO_IP, PLAT_IP_TOS},
    {IPPROTO_IP, IP_TTL, PLAT_IPPROTO_IP, PLAT_IP_TTL},
    {IPPROTO_IP, IP_RECVOPTS, PLAT_IPPROTO_IP, PLAT_IP_RECVOPTS},
    {IPPROTO_IP, IP_RETOPTS, PLAT_IPPROTO_IP, PLAT_IP_RECVRETOPTS},   // the host's receive-return-options flag
    {IPPROTO_IP, IP_MULTICAST_IF, PLAT_IPPROTO_IP, PLAT_IP_MULTICAST_IF},
    {IPPROTO_IP, IP_MULTICAST_TTL, PLAT_IPPROTO_IP, PLAT_IP_MULTICAST_TTL},
    {IPPROTO_IP, IP_MULTICAST_LOOP, PLAT_IPPROTO_IP, PLAT_IP_MULTICAST_LOOP},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, PLAT_IPPROTO_IP, PLAT_IP_ADD_MEMBERSHIP},
    {IPPROTO_IP, IP_DROP_MEMBERSHIP, PLAT_IPPROTO_IP, PLAT_IP_DROP_MEMBERSHIP},
    {IPPROTO_TCP, TCP_NODELAY, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY},
    {IPPROTO_TCP, TCP_MAXSEG, PLAT_IPPROTO_TCP, PLAT_TCP_MAXSEG},
    {IPPROTO_TCP, TCP_KEEPIDLE, PLAT_IPPROTO_TCP, PLAT_TCP_KEEPIDLE},
    {IPPROTO_TCP, TCP_CONGESTION, PLAT_IPPROTO_TCP, PLAT_TCP_CONGCTL},   // the host's name for it
    {IPPROTO_IPV6, IPV6_UNICAST_HOPS, PLAT_IPPROTO_IPV6, PLAT_IPV6_UNICAST_HOPS},
    {IPPROTO_IPV6, IPV6_MULTICAST_IF, PLAT_IPPROTO_IPV6, PLAT_IPV6_MULTICAST_IF},
    {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, PLAT_IPPROTO_IPV6, PLAT_IPV6_MULTICAST_HOPS},
    {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, PLAT_IPPROTO_IPV6, PLAT_IPV6_MULTICAST_LOOP},
    {IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, PLAT_IPPROTO_IPV6, PLAT_IPV6_JOIN_GROUP},
    {IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, PLAT_IPPROTO_IPV6, PLAT_IPV6_LEAVE_GROUP},
    {IPPROTO_IPV6, IPV6_V6ONLY, PLAT_IPPROTO_IPV6, PLAT_IPV6_V6ONLY},
    {IPPROTO_IPV6, IPV6_CHECKSUM, PLAT_IPPROTO_IPV6, PLAT_IPV6_CHECKSUM},
    {IPPROTO_IPV6, IPV6_RECVPKTINFO, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVPKTINFO},
    {IPPROTO_IPV6, IPV6_PKTINFO, PLAT_IPPROTO_IPV6, PLAT_IPV6_PKTINFO},
    {IPPROTO_IPV6, IPV6_RECVHOPLIMIT, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVHOPLIMIT},
    {IPPROTO_IPV6, IPV6_HOPLIMIT, PLAT_IPPROTO_IPV6, PLAT_IPV6_HOPLIMIT},
    {IPPROTO_IPV6, IPV6_RECVHOPOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVHOPOPTS},
    {IPPROTO_IPV6, IPV6_HOPOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_HOPOPTS},
    {IPPROTO_IPV6, IPV6_RTHDRDSTOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_RTHDRDSTOPTS},
    {IPPROTO_IPV6, IPV6_RECVRTHDR, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVRTHDR},
    {IPPROTO_IPV6, IPV6_RTHDR, PLAT_IPPROTO_IPV6, PLAT_IPV6_RTHDR},
    {IPPROTO_IPV6, IPV6_RECVDSTOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVDSTOPTS},
    {IPPROTO_IPV6, IPV6_DSTOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_DSTOPTS},
    {IPPROTO_IPV6, IPV6_RECVPATHMTU, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVPATHMTU},
    {IPPROTO_IPV6, IPV6_PATHMTU, PLAT_IPPROTO_IPV6, PLAT_IPV6_PATHMTU},
    {IPPROTO_IPV6, IPV6_DONTFRAG, PLAT_IPPROTO_IPV6, PLAT_IPV6_DONTFRAG},
    {IPPROTO_IPV6, IPV6_RECVTCLASS, PLAT_IPPROTO_IPV6, PLAT_IPV6_RECVTCLASS},
    {IPPROTO_IPV6, IPV6_TCLASS, PLAT_IPPROTO_IPV6, PLAT_IPV6_TCLASS},
    {IPPROTO_IPV6, IPV6_NEXTHOP, PLAT_IPPROTO_IPV6, PLAT_IPV6_NEXTHOP},
    {IPPROTO_IPV6, IPV6_2292PKTINFO, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292PKTINFO},
    {IPPROTO_IPV6, IPV6_2292HOPOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292HOPOPTS},
    {IPPROTO_IPV6, IPV6_2292DSTOPTS, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292DSTOPTS},
    {IPPROTO_IPV6, IPV6_2292RTHDR, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292RTHDR},
    {IPPROTO_IPV6, IPV6_2292PKTOPTIONS, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292PKTOPTIONS},
    {IPPROTO_IPV6, IPV6_2292HOPLIMIT, PLAT_IPPROTO_IPV6, PLAT_IPV6_2292HOPLIMIT},
};

// Levels whose options have the same numbers on both sides when the table has no entry.
bool same_numbers_level(int level) { return level == IPPROTO_UDP || level == IPPROTO_RAW || level == IPPROTO_ICMPV6; }

// Flag rows are unsigned so that they can be combined and masked without sign trouble.
struct Bit {
    unsigned linux_v, plat_v;
};

// A flag without a row is not passed on; on the way to the platform it is reported to the caller
// as unknown.
constexpr Bit kMsgFlags[] = {
    {MSG_OOB, PLAT_MSG_OOB},         {MSG_PEEK, PLAT_MSG_PEEK},         {MSG_DONTROUTE, PLAT_MSG_DONTROUTE},
    {MSG_EOR, PLAT_MSG_EOR},         {MSG_TRUNC, PLAT_MSG_TRUNC},       {MSG_CTRUNC, PLAT_MSG_CTRUNC},
    {MSG_WAITALL, PLAT_MSG_WAITALL}, {MSG_DONTWAIT, PLAT_MSG_DONTWAIT}, {MSG_NOSIGNAL, PLAT_MSG_NOSIGNAL},
};

// The access mode is absent because it is a small number and not a set of bits, with O_RDONLY
// being 0. O_SYNC and O_DSYNC are absent because they share a bit on Linux and need an ordered
// test.
constexpr Bit kOpenFlags[] = {
    {O_APPEND, PLAT_O_APPEND},   {O_NONBLOCK, PLAT_O_NONBLOCK}, {O_CREAT, PLAT_O_CREAT},
    {O_TRUNC, PLAT_O_TRUNC},     {O_EXCL, PLAT_O_EXCL},         {O_NOCTTY, PLAT_O_NOCTTY},
    {O_ASYNC, PLAT_O_ASYNC},     {O_CLOEXEC, PLAT_O_CLOEXEC},
};

// The host's side is an unsigned long, the type of ioctl's request argument; the platform's
// command has 32 bits.
struct CmdPair {
    unsigned long linux_v;
    uint32_t plat_v;
};

// TIOCOUTQ stands for the unsent byte count, since Linux gives SIOCOUTQ the same number for
// sockets.
constexpr CmdPair kIoctls[] = {
    {FIONREAD, PLAT_FIONREAD},     {FIONBIO, PLAT_FIONBIO},       {FIOASYNC, PLAT_FIOASYNC},
    {SIOCATMARK, PLAT_SIOCATMARK}, {FIOSETOWN, PLAT_FIOSETOWN},   {FIOGETOWN, PLAT_FIOGETOWN},
    {SIOCSPGRP, PLAT_SIOCSPGRP},   {SIOCGPGRP, PLAT_SIOCGPGRP},   {TIOCOUTQ, PLAT_FIONWRITE},
};

// The array is taken by reference so that its length N is deduced, and a table can grow without a
// count to maintain. The result -1 means no row; errno is left alone, so the caller has to choose
// the error.
template <size_t N> int to_plat(const Pair (&t)[N], int v)
{
    for (const Pair &p : t)
        if (p.linux_v == v)
            return p.plat_v;
    return -1;
}

template <size_t N> int from_plat(const Pair (&t)[N], int v)
{
    for (const Pair &p : t)
        if (p.plat_v == v)
            return p.linux_v;
    return -1;
}

// Translates a set of flags row by row, in the direction chosen by to. Bits without a row never
// reach the result; they are handed back through unknown, which may be null when the caller does
// not care.
template <size_t N> unsigned map_bits(const Bit (&t)[N], unsigned v, bool to, unsigned *unknown)
{
    unsigned out = 0, seen = 0;
    for (const Bit &b : t) {
        unsigned from = to ? b.linux_v : b.plat_v, into = to ? b.plat_v : b.linux_v;
        // All bits of the row must be present, so a flag made of several bits does not match on a
        // part of them.
        if ((v & from) == from) {
            out |= into;
            seen |= from;
        }
    }
    // On Linux MSG_PEEK is 0x2, MSG_DONTWAIT 0x40 and MSG_MORE 0x8000. For v = 0x8042 the first
    // two are seen, and unknown becomes 0x8000, as MSG_MORE has no row.
    if (unknown)
        *unknown = v & ~seen;
    return out;
}


}  // namespace

extern "C" {

int clib_af_to_plat(int af) { return to_plat(kFamilies, af); }
int clib_af_from_plat(int af) { return from_plat(kFamilies, af); }

// Splits Linux's combined argument: SOCK_STREAM | SOCK_NONBLOCK returns PLAT_SOCK_STREAM and
// stores PLAT_O_NONBLOCK in *extra. The flags come out as open flags, not as part of the type.
// *extra is written even when the type itself is unknown and the result is -1.
int clib_socktype_to_plat(int type, int *extra)
{
    int oflags = 0;
    if (type & SOCK_NONBLOCK)
        oflags |= PLAT_O_NONBLOCK;
    if (type & SOCK_CLOEXEC)
        oflags |= PLAT_O_CLOEXEC;
    if (extra)
        *extra = oflags;
    return to_plat(kTypes, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// Expects a bare platform type; there are no flags to split off in this direction.
int clib_socktype_from_plat(int type) { return from_plat(kTypes, type); }

// The table comes first, and only then the levels whose numbers pass through unchanged. On -1
// neither output has been written, so a caller must check the result before using them.
int clib_sockopt_to_plat(int level, int opt, int *plevel, int *popt)
{
    for (const OptPair &o : kOptions)
        if (o.level == level && o.opt == opt) {
            *plevel = o.plat_level;
            *popt = o.plat_opt;
            return 0;
        }
    // An IPPROTO_UDP option therefore goes through with its own number, while an unlisted
    // SOL_SOCKET option is refused.
    if (!same_numbers_level(level))
        return -1;
    *plevel = level;
    *popt = opt;
    return 0;
}

// The reverse of clib_sockopt_to_plat, with the same order of table and pass-through and the same
// rule for the outputs on -1.
int clib_sockopt_from_plat(int plevel, int popt, int *level, int *opt)
{
    for (const OptPair &o : kOptions)
        if (o.plat_level == plevel && o.plat_opt == popt) {
            *level = o.level;
            *opt = o.opt;
            return 0;
        }
    if (!same_numbers_level(plevel))
        return -1;
    *level = plevel;
    *opt = popt;
    return 0;
}

// Flags that cannot be expressed do not make the call fail; the caller decides from *unknown
// whether to ignore or refuse them.
int clib_msgflags_to_plat(int flags, int *unknown)
{
    unsigned u;
    int out = int(map_bits(kMsgFlags, unsigned(flags), true, &u));
    if (unknown)
        *unknown = int(u);
    return out;
}

// Platform flags without a row are dropped here without a report.
int clib_msgflags_from_plat(int flags) { return int(map_bits(kMsgFlags, unsigned(flags), false, nullptr)); }

int clib_oflags_to_plat(int flags)
{
    int out = flags & O_ACCMODE;   // 0, 1 and 2 on both sides
    // Open flags without a row, such as O_DIRECTORY, vanish silently, because no unknown set is
    // asked for.
    out |= int(map_bits(kOpenFlags, unsigned(flags), true, nullptr));
    // Linux's O_SYNC contains the O_DSYNC bit, so the full pattern is tested first. Testing
    // O_DSYNC first, or O_SYNC for any bit, would mix up the weaker and the stronger request.
    if ((flags & O_SYNC) == O_SYNC)
        out |= PLAT_O_SYNC;
    else if (flags & O_DSYNC)
        out |= PLAT_O_DSYNC;
    return out;
}

int clib_oflags_from_plat(int flags)
{
    int out = flags & PLAT_O_ACCMODE;
    out |= int(map_bits(kOpenFlags, unsigned(flags), false, nullptr));
    // When both are set the stronger O_SYNC wins, and it brings Linux's O_DSYNC bit with it.
    if (flags & PLAT_O_SYNC)
        out |= O_SYNC;
    else if (flags & PLAT_O_DSYNC)
        out |= O_DSYNC;
    return out;
}

// A result of 0 means the command has no counterpart; it is not a command to send on.
uint32_t clib_ioctl_to_plat(unsigned long cmd)
{
    for (const CmdPair &c : kIoctls)
        if (c.linux_v == cmd)
            return c.plat_v;
    return 0;
}

// Writes the platform's form of a host address: a length byte and a family byte in place of
// Linux's two-byte family, then the same data. Returns the number of bytes written, or -1 with
// errno: EINVAL for a bad address, ENOSPC when out is too small, EAFNOSUPPORT for another family.
// Nothing is written to out on failure.
int clib_sockaddr_to_plat(const void *sa, uint32_t len, void *out, uint32_t cap)
{
    if (!sa || !out || len < sizeof(sa_family_t)) {
        errno = EINVAL;
        return -1;
    }
    sa_family_t fam;
    // Copied out bytewise because sa is an untyped pointer and need not be aligned for a
    // sa_family_t.
    memcpy(&fam, sa, sizeof fam);
    int pf = clib_af_to_plat(fam);
    uint32_t need;
    const uint8_t *data = static_cast<const uint8_t *>(sa) + 2;
    uint32_t datalen;
    switch (fam) {
    case AF_INET:
        // Only a short length is refused; a longer one, such as that of a sockaddr_storage, is
        // accepted and the excess ignored.
        if (len < sizeof(struct sockaddr_in)) {
            errno = EINVAL;
            return -1;
        }
        need = sizeof(struct plat_sockaddr_in);
        // What follows the family: 2 bytes of port, 4 of address and 8 of padding.
        datalen = 14;
        break;
    case AF_INET6:
        if (len < sizeof(struct sockaddr_in6)) {
            errno = EINVAL;
            return -1;
        }
        need = sizeof(struct plat_sockaddr_in6);
        // What follows the family: 2 bytes of port, 4 of flow information, 16 of address and 4 of
        // scope id. The bytes are copied as they stand, so port and address stay in network order.
        datalen = 26;
        break;
    case AF_UNIX: {
        const char *path = reinterpret_cast<const char *>(data);
        size_t room = len - 2;
        // The name may come without a terminator, so the search stops at the end of the given
        // length. An address of just the family gives a length of 0, as does an abstract name,
        // which begins with a zero byte.
        size_t plen = strnlen(path, room);
        // Names are paths of the host's file system: no abstract names, and at most as long
        // as the host allows (its whole sun_path, without a terminator when it is full).
        if (plen == 0 || plen > sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
            errno = EINVAL;
            return -1;
        }
        // Length byte, family byte, name and terminator: "/tmp/s" has 6 characters and needs 9
        // bytes. The longest name, 108 characters, needs 111, which still fits the length byte.
        need = uint32_t(2 + plen + 1);
        datalen = uint32_t(plen + 1);
        if (cap < need) {
            errno = ENOSPC;
            return -1;
        }
        uint8_t *o = static_cast<uint8_t *>(out);
        o[0] = uint8_t(need);
        o[1] = PLAT_AF_LOCAL;
        memcpy(o + 2, path, plen);
        o[2 + plen] = 0;
        return int(need);
    }
    // An unspecified address, used to dissolve a datagram socket's association, is the two header
    // bytes alone.
    case AF_UNSPEC:
        need = 2;
        datalen = 0;
        break;
    default:
        errno = EAFNOSUPPORT;
        return -1;
    }
    // Shared end of the fixed-size families; the local case returned earlier, after its own check
    // of cap.
    if (cap < need) {
        errno = ENOSPC;
        return -1;
    }
    uint8_t *o = static_cast<uint8_t *>(out);
    o[0] = uint8_t(need);
    o[1] = uint8_t(pf);
    memcpy(o + 2, data, datalen);
    return int(need);
}

// Restores Linux's two-byte family in front of the data, with the same results and errno values as
// the other direction. cap must hold the whole converted address: it is never cut short as
// getsockname would do, but fails with ENOSPC.
int clib_sockaddr_from_plat(const void *psa, uint32_t len, void *out, uint32_t cap)
{
    if (!psa || !out || len < 2) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(psa);
    uint8_t *o = static_cast<uint8_t *>(out);
    // With 28 bytes received and a length byte of 16, only 16 count. A length byte of 0, or one
    // not below len, gives way to len.
    uint32_t plen = p[0] && p[0] < len ? p[0] : len;   // the length byte, when it is within what came
    switch (p[1]) {
    case PLAT_AF_INET:
    case PLAT_AF_INET6: {
        bool v4 = p[1] == PLAT_AF_INET;
        uint32_t need = v4 ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        uint32_t datalen = need - 2;
        // So an IPv4 address needs 16 valid bytes and an IPv6 address 28, header included.
        if (plen < 2 + datalen) {
            errno = EINVAL;
            return -1;
        }
        if (cap < need) {
            errno = ENOSPC;
            return -1;
        }
        // The family is stored bytewise in little-endian order, overwriting the positions of the
        // length and family bytes.
        put_le16(o, 0, v4 ? AF_INET : AF_INET6);
        memcpy(o + 2, p + 2, datalen);
        return int(need);
    }
    case PLAT_AF_LOCAL: {
        size_t n = strnlen(reinterpret_cast<const char *>(p + 2), plen - 2);
        // The terminator is counted, so a name that fills all 108 bytes of sun_path needs 111
        // bytes of out, one more than a sockaddr_un has.
        uint32_t need = uint32_t(offsetof(struct sockaddr_un, sun_path) + n + 1);
        if (n > sizeof(((struct sockaddr_un *)nullptr)->sun_path) || cap < need) {
            errno = ENOSPC;
            return -1;
        }
        put_le16(o, 0, AF_UNIX);
        memcpy(o + 2, p + 2, n);
        o[2 + n] = 0;
        return int(need);
    }
    case PLAT_AF_UNSPEC:
        if (cap < 2) {
            errno = ENOSPC;
            return -1;
        }
        put_le16(o, 0, AF_UNSPEC);
        return 2;
    default:
        errno = EAFNOSUPPORT;
        return -1;
    }
}

// Replaces the platform errors that a Linux program would not expect by the nearest ones it
// handles. ERESTART in particular is internal to the Linux kernel, and programs look for EINTR
// after an interrupted call. Other numbers pass unchanged.
int clib_errno_from_plat(int err)
{
    switch (err) {
    case EMSGOVERRUN:
        return EMSGSIZE;
    case EENDIAN:
        return EPROTO;
    case ERESTART:
        return EINTR;
    default:
        return err;
    }
}

}  // extern "C"

// The socket calls other than data transfer: creation, names, listen and accept, shutdown and
// options. A socket of a family that goes to the manager becomes one of the client library's
// descriptors (the transport's own socket, a real descriptor); everything else is the host's.
#include <cstring>
#include <fcntl.h>
#include <sys/un.h>

#include "convert.h"
#include "inet.h"
#include "inet6.h"
#include "plat/clib.h"
#include "plat/kernel.h"
#include "preload.h"

using namespace preload;

namespace {

// Options of the manager's local domain (its own level 0).
constexpr int kLocalLevel = 0;
constexpr int kLocalCreds = 1;    // the peer's next message carries credentials
constexpr int kLocalPeerId = 3;   // {pid, uid, gid} of the peer at connect

// Gives 0 when clib_sockinfo fails, since d keeps its start value; callers get no error from here.
int plat_domain_of(int fd)
{
    int d = 0;
    clib_sockinfo(fd, &d, nullptr, nullptr);
    return d;
}

// Hands an int to the caller the way getsockopt does: it copies at most *optlen bytes and then
// sets *optlen to the number copied. With *optlen 8 it copies 4 and stores 4; with 2 it copies the
// first 2 bytes and stores 2. A zero *optlen is accepted even with a null optval.
int int_value(int v, void *optval, socklen_t *optlen)
{
    if (!optlen || (*optlen && !optval))
        return fail(EFAULT);
    socklen_t n = *optlen < sizeof v ? *optlen : socklen_t(sizeof v);
    memcpy(optval, &v, n);
    *optlen = n;
    return 0;
}

// The options the host has and the manager answers from what the library knows.
bool local_answer(int fd, int optname, void *optval, socklen_t *optlen, int *result)
{
    int d, t, p;
    // True means the question is settled, not that it succeeded: when the lookup fails the result
    // is -1 and the caller returns that at once. False sends getsockopt on to the next source.
    if (clib_sockinfo(fd, &d, &t, &p) < 0) {
        *result = -1;
        return true;
    }
    switch (optname) {
    case SO_DOMAIN:
        *result = int_value(clib_af_from_plat(d), optval, optlen);
        return true;
    case SO_PROTOCOL:
        *result = int_value(p, optval, optlen);
        return true;
    case SO_TYPE:
        *result = int_value(clib_socktype_from_plat(t), optval, optlen);
        return true;
    default:
        return false;
    }
}

// Host option names that are a local-domain option at the manager.
bool local_option(int fd, int level, int optname, int *plevel, int *popt)
{
    // On false plevel and popt stay unset, so both callers go on to clib_sockopt_to_plat to fill
    // them.
    if (level != SOL_SOCKET || plat_domain_of(fd) != PLAT_AF_LOCAL)
        return false;
    if (optname == SO_PEERCRED) {
        *plevel = kLocalLevel;
        *popt = kLocalPeerId;
        return true;
    }
    if (optname == SO_PASSCRED) {
        *plevel = kLocalLevel;
        *popt = kLocalCreds;
        return true;
    }
    return false;
}

// Flags and pointers are checked before clib_accept, because a connection taken from the queue
// could not be put back if the call then failed with EINVAL or EFAULT.
int accept_common(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags)
{
    if (flags & ~(SOCK_NONBLOCK | SOCK_CLOEXEC))
        return fail(EINVAL);
    if (addr && !addrlen)
        return fail(EFAULT);
    uint8_t name[convert::kAddrMax] = {};
    uint32_t nlen = sizeof name;
    int nfd = clib_accept(fd, name, &nlen);
    if (nfd < 0)
        return -1;
    // The length is capped at the buffer's size, so that a longer reported name cannot make
    // addr_out read past it. The domain is taken from the listening socket, whose family the
    // accepted one shares. A null addr means that the caller does not want the name.
    if (addr)
        convert::addr_out(name, nlen < sizeof name ? nlen : uint32_t(sizeof name), plat_domain_of(fd), addr, addrlen);
    return adopt_new(nfd, flags & SOCK_NONBLOCK, flags & SOCK_CLOEXEC);
}

// Serves getsockname and getpeername, which differ only in the library call; the same cap on the
// length applies as in accept_common.
int name_common(int fd, struct sockaddr *addr, socklen_t *addrlen, bool peer)
{
    if (!addrlen)
        return fail(EFAULT);
    uint8_t name[convert::kAddrMax] = {};
    uint32_t nlen = sizeof name;
    if ((peer ? clib_getpeername(fd, name, &nlen) : clib_getsockname(fd, name, &nlen)) < 0)
        return -1;
    convert::addr_out(name, nlen < sizeof name ? nlen : uint32_t(sizeof name), plat_domain_of(fd), addr, addrlen);
    return 0;
}

// Shared by bind and connect: the host's address is rewritten in the manager's layout, and call
// gets the converted length n, which need not equal len.
int address_call(int fd, const struct sockaddr *addr, socklen_t len, int (*call)(int, const void *, uint32_t))
{
    uint8_t pa[convert::kAddrMax];
    int n = convert::addr_in(addr, len, pa, sizeof pa);
    if (n < 0)
        return -1;
    return call(fd, pa, uint32_t(n));
}

}  // namespace

namespace preload {

// Every descriptor the library has just made for a socket passes through here: it is recorded as
// Ours and given the two flags the program asked for. On failure the descriptor has already been
// let go, so the caller must not release it again.
int adopt_new(int fd, bool nonblock, bool cloexec)
{
    KeepErrno keep;
    fds::set(fd, fds::Ours);
    if (!cloexec)
        ConnectFlags(0, fd, COF_CLOEXEC, 0);  // the transport survives exec, as the socket would
    if (nonblock && clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK) < 0) {
        // The error of the failed clib_fcntl replaces the errno that keep took on entry, so that
        // the program sees why the call failed and not what let_go left behind.
        keep.saved = errno;
        let_go(fd);
        return -1;
    }
    return fd;
}

}  // namespace preload

PRELOAD_EXPORT int socket(int domain, int type, int protocol)
{
    int pf;
    bool fallback;
    if (!family_to_manager(domain, &pf, &fallback))
        return real::socket(domain, type, protocol);
    // The flag bits of type come back in extra as PLAT_O_ values, apart from the plain socket type
    // in pt.
    int extra = 0;
    int pt = clib_socktype_to_plat(type, &extra);
    // Besides the type in the low four bits only SOCK_NONBLOCK and SOCK_CLOEXEC may be set. A type
    // that fails goes to the host where the family allows a fallback, and otherwise gives EINVAL.
    if (pt < 0 || (type & ~(0xf | SOCK_NONBLOCK | SOCK_CLOEXEC)))
        return fallback ? real::socket(domain, type, protocol) : fail(EINVAL);
    int fd = clib_socket(pf, pt, protocol);
    if (fd < 0) {
        // Only EAFNOSUPPORT, a family the manager does not serve, leads to the host's socket; any
        // other error is reported, even when a fallback is allowed.
        if (fallback && errno == EAFNOSUPPORT) {
            trace("socket(%d): not served, the host's", domain);
            return real::socket(domain, type, protocol);
        }
        return -1;
    }
    trace("socket(%d, %d, %d) = %d at the manager", domain, type, protocol, fd);
    if (pf == PLAT_AF_INET)
        inet::socket_created(fd, pt, protocol);
    if (pf == PLAT_AF_INET6)
        inet6::socket_created(fd);
    return adopt_new(fd, extra & PLAT_O_NONBLOCK, extra & PLAT_O_CLOEXEC);
}

PRELOAD_EXPORT int socketpair(int domain, int type, int protocol, int sv[2])
{
    int pf;
    bool fallback;
    if (!family_to_manager(domain, &pf, &fallback))
        return real::socketpair(domain, type, protocol, sv);
    int extra = 0;
    int pt = clib_socktype_to_plat(type, &extra);
    if (pt < 0)
        return fallback ? real::socketpair(domain, type, protocol, sv) : fail(EINVAL);
    if (!sv)
        return fail(EFAULT);
    // The pair is kept in a local array until both ends are set up, so a failed call leaves the
    // program's sv untouched.
    int pair[2];
    if (clib_socketpair(pf, pt, protocol, pair) < 0) {
        if (fallback && errno == EAFNOSUPPORT)
            return real::socketpair(domain, type, protocol, sv);
        return -1;
    }
    bool nb = extra & PLAT_O_NONBLOCK, ce = extra & PLAT_O_CLOEXEC;
    if (adopt_new(pair[0], nb, ce) < 0) {
        // adopt_new has already let go of pair[0], so only the other end is released here.
        KeepErrno keep;
        let_go(pair[1]);
        return -1;
    }
    if (adopt_new(pair[1], nb, ce) < 0) {
        // The reverse case: pair[1] is gone already, and pair[0], though fully adopted, must go
        // too.
        KeepErrno keep;
        let_go(pair[0]);
        return -1;
    }
    sv[0] = pair[0];
    sv[1] = pair[1];
    trace("socketpair(%d, %d) = %d %d at the manager", domain, type, sv[0], sv[1]);
    return 0;
}

PRELOAD_EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    PRELOAD_ROUTE(fd, real::bind(fd, addr, len))
    return address_call(fd, addr, len, clib_bind);
}

// An address of family AF_UNSPEC on an inet or inet6 socket undoes the connection instead of
// making one. The length is tested first, so that sa_family is read only when the caller's buffer
// covers it; other sockets pass such an address on to address_call.
PRELOAD_EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    PRELOAD_ROUTE(fd, real::connect(fd, addr, len))
    if (addr && len >= sizeof(sa_family_t) && addr->sa_family == AF_UNSPEC && (inet::is_inet(fd) || inet6::is_inet6(fd)))
        return inet::dissolve(fd);
    return address_call(fd, addr, len, clib_connect);
}

PRELOAD_EXPORT int listen(int fd, int backlog)
{
    PRELOAD_ROUTE(fd, real::listen(fd, backlog))
    return clib_listen(fd, backlog);
}

PRELOAD_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *addrlen)
{
    PRELOAD_ROUTE(fd, real::accept(fd, addr, addrlen))
    return accept_common(fd, addr, addrlen, 0);
}

PRELOAD_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *addrlen, int flags)
{
    PRELOAD_ROUTE(fd, real::accept4(fd, addr, addrlen, flags))
    return accept_common(fd, addr, addrlen, flags);
}

PRELOAD_EXPORT int shutdown(int fd, int how)
{
    PRELOAD_ROUTE(fd, real::shutdown(fd, how))
    if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR)
        return fail(EINVAL);
    // The SHUT_ values go through unchanged; the test above keeps other numbers from the library.
    return clib_shutdown(fd, how);
}

PRELOAD_EXPORT int getsockname(int fd, struct sockaddr *addr, socklen_t *addrlen)
{
    PRELOAD_ROUTE(fd, real::getsockname(fd, addr, addrlen))
    return name_common(fd, addr, addrlen, false);
}

PRELOAD_EXPORT int getpeername(int fd, struct sockaddr *addr, socklen_t *addrlen)
{
    PRELOAD_ROUTE(fd, real::getpeername(fd, addr, addrlen))
    return name_common(fd, addr, addrlen, true);
}

PRELOAD_EXPORT int getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen)
{
    PRELOAD_ROUTE(fd, real::getsockopt(fd, level, optname, optval, optlen))
    if (!optlen || (*optlen && !optval))
        return fail(EFAULT);
    // The sources are asked in order: what the library knows itself, the inet and inet6 handlers,
    // then the manager. The first that claims the option sets result and ends the call, so a
    // handler that claims one hides it from those after it.
    int result;
    if (level == SOL_SOCKET && local_answer(fd, optname, optval, optlen, &result))
        return result;
    if (inet::getsockopt_inet(fd, level, optname, optval, optlen, &result) ||
        inet6::getsockopt_inet6(fd, level, optname, optval, optlen, &result))
        return result;
    int plevel, popt;
    if (!local_option(fd, level, optname, &plevel, &popt) && clib_sockopt_to_plat(level, optname, &plevel, &popt) < 0)
        return fail(ENOPROTOOPT);
    uint8_t value[256] = {};
    uint32_t vlen = sizeof value;
    if (clib_getsockopt(fd, plevel, popt, value, &vlen) < 0)
        return -1;
    // A time option has another layout at the manager, so its bytes are converted and not copied
    // as they are.
    if (convert::is_time_option(level, optname)) {
        *optlen = convert::timeval_out(value, optval, *optlen);
        return 0;
    }
    if (level == SOL_SOCKET && optname == SO_ERROR && vlen >= sizeof(int)) {
        // The pending error is a number of the manager's and has to become the host's errno value
        // before the program compares it with its own constants.
        int e;
        memcpy(&e, value, sizeof e);
        return int_value(clib_errno_from_plat(e), optval, optlen);
    }
    // A value longer than the caller's buffer is cut without an error: 12 bytes into a buffer of 4
    // copies 4 and sets *optlen to 4.
    socklen_t n = vlen < *optlen ? vlen : *optlen;
    memcpy(optval, value, n);
    *optlen = n;
    return 0;
}

PRELOAD_EXPORT int setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen)
{
    PRELOAD_ROUTE(fd, real::setsockopt(fd, level, optname, optval, optlen))
    if (optlen && !optval)
        return fail(EFAULT);
    int result;
    // The inet and inet6 handlers come first here too, as in getsockopt; only what neither claims
    // is translated for the manager.
    if (inet::setsockopt_inet(fd, level, optname, optval, optlen, &result) ||
        inet6::setsockopt_inet6(fd, level, optname, optval, optlen, &result))
        return result;
    int plevel, popt;
    if (!local_option(fd, level, optname, &plevel, &popt) && clib_sockopt_to_plat(level, optname, &plevel, &popt) < 0)
        return fail(ENOPROTOOPT);
    if (convert::is_time_option(level, optname)) {
        uint8_t tv[8];
        // One failure of the conversion stands for two errors: a buffer shorter than a struct
        // timeval gives EINVAL, while one that is long enough must hold a time out of range and
        // gives EDOM.
        if (!convert::timeval_in(optval, optlen, tv))
            return fail(optlen < sizeof(struct timeval) ? EINVAL : EDOM);
        return clib_setsockopt(fd, plevel, popt, tv, sizeof tv);
    }
    return clib_setsockopt(fd, plevel, popt, optval, optlen);
}

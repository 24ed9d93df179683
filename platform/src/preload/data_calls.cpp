// Data on sockets of ours: read and write in every form, the message calls with their
// addresses and control messages, the host's fortified forms, and the copies between two
// descriptors (sendfile, splice) when one end is ours.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <vector>

#include "convert.h"
#include "inet.h"
#include "key.h"
#include "plat/clib.h"
#include "preload.h"

using namespace preload;

namespace {

// Flags the host has and the manager has not, but that change nothing a program can see here.
constexpr int kHarmlessSend = MSG_MORE | MSG_CONFIRM;

int send_flags(int flags, int *out)
{
    int unknown = 0;
    *out = clib_msgflags_to_plat(flags & ~kHarmlessSend, &unknown);
    return unknown ? fail(EOPNOTSUPP) : 0;
}

int recv_flags(int flags, int *out)
{
    int unknown = 0;
    *out = clib_msgflags_to_plat(flags & ~MSG_CMSG_CLOEXEC, &unknown);
    if (unknown & MSG_ERRQUEUE)
        return fail(EAGAIN);  // the manager keeps no error queue
    return unknown ? fail(EOPNOTSUPP) : 0;
}

int plat_domain_of(int fd)
{
    int d = 0;
    clib_sockinfo(fd, &d, nullptr, nullptr);
    return d;
}

ssize_t sendmsg_ours(int fd, const struct msghdr *msg, int flags)
{
    if (!msg)
        return fail(EFAULT);
    int pflags;
    if (send_flags(flags, &pflags) < 0)
        return -1;
    if (key::is_key(fd))
        return key::send(fd, msg->msg_iov, msg->msg_iovlen, pflags);
    uint8_t name[convert::kAddrMax];
    int nlen = 0;
    if (msg->msg_name && msg->msg_namelen) {
        nlen = convert::addr_in(static_cast<const struct sockaddr *>(msg->msg_name), msg->msg_namelen, name, sizeof name);
        if (nlen < 0)
            return -1;
    }
    std::vector<uint8_t> control;
    std::vector<int> passed;
    if (convert::control_in(msg->msg_control, msg->msg_controllen, control, &passed) < 0)
        return -1;
    for (int pfd : passed)
        if (fds::manager_side(pfd) && take(pfd))
            fds::mark_shared(pfd);  // the socket travels by reference; the receiver claims it
    inet::RawSend raw(fd, msg->msg_iov, msg->msg_iovlen);
    struct clib_msghdr m{};
    m.msg_name = nlen ? name : nullptr;
    m.msg_namelen = uint32_t(nlen);
    m.msg_iov = const_cast<struct iovec *>(raw.iov());
    m.msg_iovlen = int(raw.count());
    m.msg_control = control.empty() ? nullptr : control.data();
    m.msg_controllen = uint32_t(control.size());
    return clib_sendmsg(fd, &m, pflags);
}

ssize_t recvmsg_ours(int fd, struct msghdr *msg, int flags)
{
    if (!msg)
        return fail(EFAULT);
    int pflags;
    if (recv_flags(flags, &pflags) < 0)
        return -1;
    if (key::is_key(fd)) {
        bool cut = false;
        ssize_t got = key::recv(fd, msg->msg_iov, msg->msg_iovlen, pflags, &cut);
        if (got < 0)
            return -1;
        msg->msg_namelen = 0;
        msg->msg_controllen = 0;
        msg->msg_flags = cut ? MSG_TRUNC : 0;
        return got;
    }
    uint8_t name[convert::kAddrMax] = {};
    std::vector<uint8_t> control(inet::control_room(fd, convert::control_room_in(msg->msg_control ? msg->msg_controllen : 0)));
    struct clib_msghdr m{};
    m.msg_name = msg->msg_name ? name : nullptr;
    m.msg_namelen = msg->msg_name ? uint32_t(sizeof name) : 0;
    m.msg_iov = msg->msg_iov;
    m.msg_iovlen = int(msg->msg_iovlen);
    m.msg_control = control.empty() ? nullptr : control.data();
    m.msg_controllen = uint32_t(control.size());
    ssize_t n = clib_recvmsg(fd, &m, pflags);
    if (n < 0)
        return -1;
    inet::raw_received(fd, msg->msg_iov, msg->msg_iovlen, n);
    if (msg->msg_name) {
        socklen_t len = msg->msg_namelen;
        convert::addr_out(name, m.msg_namelen, plat_domain_of(fd), static_cast<struct sockaddr *>(msg->msg_name), &len,
                          true);
        msg->msg_namelen = len;
    }
    int out_flags = clib_msgflags_from_plat(m.msg_flags);
    if (msg->msg_control) {
        bool cut = false;
        msg->msg_controllen = convert::control_out(control.data(), m.msg_controllen, msg->msg_control,
                                                   msg->msg_controllen, flags & MSG_CMSG_CLOEXEC, &cut);
        if (cut)
            out_flags |= MSG_CTRUNC;
    } else {
        msg->msg_controllen = 0;
    }
    msg->msg_flags = out_flags;
    return n;
}

ssize_t recvfrom_ours(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *addrlen)
{
    int pflags;
    if (recv_flags(flags, &pflags) < 0)
        return -1;
    if (addr && !addrlen)
        return fail(EFAULT);
    if (key::is_key(fd)) {
        struct iovec iov = {buf, len};
        bool cut = false;
        if (addrlen)
            *addrlen = 0;
        return key::recv(fd, &iov, 1, pflags, &cut);
    }
    uint8_t name[convert::kAddrMax] = {};
    uint32_t nlen = sizeof name;
    ssize_t n = addr ? clib_recvfrom(fd, buf, len, pflags, name, &nlen)
                     : clib_recvfrom(fd, buf, len, pflags, nullptr, nullptr);
    if (n < 0)
        return -1;
    struct iovec iov = {buf, len};
    inet::raw_received(fd, &iov, 1, n);
    if (addr)
        convert::addr_out(name, std::min<uint32_t>(nlen, sizeof name), plat_domain_of(fd), addr, addrlen, true);
    return n;
}

ssize_t sendto_ours(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr, socklen_t alen)
{
    int pflags;
    if (send_flags(flags, &pflags) < 0)
        return -1;
    if (key::is_key(fd)) {
        struct iovec iov = {const_cast<void *>(buf), len};
        return key::send(fd, &iov, 1, pflags);
    }
    uint8_t name[convert::kAddrMax];
    int n = 0;
    if (addr && alen) {
        n = convert::addr_in(addr, alen, name, sizeof name);
        if (n < 0)
            return -1;
    }
    struct iovec iov = {const_cast<void *>(buf), len};
    inet::RawSend raw(fd, &iov, 1);
    if (raw.iov() != &iov) {
        struct clib_msghdr m{};
        m.msg_name = n ? name : nullptr;
        m.msg_namelen = uint32_t(n);
        m.msg_iov = const_cast<struct iovec *>(raw.iov());
        m.msg_iovlen = int(raw.count());
        return clib_sendmsg(fd, &m, pflags);
    }
    return clib_sendto(fd, buf, len, pflags, n ? name : nullptr, uint32_t(n));
}

// A copy through a buffer of ours, for sendfile and splice with one end ours: from `in` (at
// *off when given, else its own offset) to `out`, at most n bytes.
ssize_t copy_between(int out, int in, off_t *off, size_t n)
{
    std::vector<char> buf(std::min<size_t>(n, 64 * 1024));
    size_t done = 0;
    while (done < n) {
        size_t want = std::min(buf.size(), n - done);
        ssize_t r = off ? ::pread(in, buf.data(), want, *off) : ::read(in, buf.data(), want);
        if (r <= 0) {
            if (r < 0 && done == 0)
                return -1;
            break;
        }
        ssize_t w = ::write(out, buf.data(), size_t(r));
        if (w < 0) {
            if (done == 0)
                return -1;
            break;
        }
        if (off)
            *off += w;
        done += size_t(w);
        if (w < r) {
            if (!off)
                lseek(in, w - r, SEEK_CUR);  // what was read and not written goes back
            break;
        }
        if (size_t(r) < want)
            break;
    }
    return ssize_t(done);
}

}  // namespace

PRELOAD_EXPORT ssize_t read(int fd, void *buf, size_t n)
{
    PRELOAD_ROUTE(fd, real::read(fd, buf, n))
    struct iovec iov = {buf, n};
    if (key::is_key(fd)) {
        bool cut = false;
        return key::recv(fd, &iov, 1, 0, &cut);
    }
    ssize_t got = clib_read(fd, buf, n);
    inet::raw_received(fd, &iov, 1, got);
    return got;
}

PRELOAD_EXPORT ssize_t write(int fd, const void *buf, size_t n)
{
    PRELOAD_ROUTE(fd, real::write(fd, buf, n))
    struct iovec iov = {const_cast<void *>(buf), n};
    if (key::is_key(fd))
        return key::send(fd, &iov, 1, 0);
    inet::RawSend raw(fd, &iov, 1);
    if (raw.iov() != &iov)
        return clib_writev(fd, raw.iov(), int(raw.count()));
    return clib_write(fd, buf, n);
}

PRELOAD_EXPORT ssize_t readv(int fd, const struct iovec *iov, int n)
{
    PRELOAD_ROUTE(fd, real::readv(fd, iov, n))
    if (n > 0 && key::is_key(fd)) {
        bool cut = false;
        return key::recv(fd, iov, size_t(n), 0, &cut);
    }
    ssize_t got = clib_readv(fd, iov, n);
    if (n > 0)
        inet::raw_received(fd, iov, size_t(n), got);
    return got;
}

PRELOAD_EXPORT ssize_t writev(int fd, const struct iovec *iov, int n)
{
    PRELOAD_ROUTE(fd, real::writev(fd, iov, n))
    if (n <= 0)
        return clib_writev(fd, iov, n);
    if (key::is_key(fd))
        return key::send(fd, iov, size_t(n), 0);
    inet::RawSend raw(fd, iov, size_t(n));
    return clib_writev(fd, raw.iov(), int(raw.count()));
}

PRELOAD_EXPORT ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
    PRELOAD_ROUTE(fd, real::pread(fd, buf, n, off))
    return fail(ESPIPE);
}
PRELOAD_EXPORT ssize_t pread64(int fd, void *buf, size_t n, off_t off) { return pread(fd, buf, n, off); }

PRELOAD_EXPORT ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    PRELOAD_ROUTE(fd, real::pwrite(fd, buf, n, off))
    return fail(ESPIPE);
}
PRELOAD_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

PRELOAD_EXPORT ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    PRELOAD_ROUTE(fd, real::send(fd, buf, n, flags))
    return sendto_ours(fd, buf, n, flags, nullptr, 0);
}

PRELOAD_EXPORT ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    PRELOAD_ROUTE(fd, real::recv(fd, buf, n, flags))
    return recvfrom_ours(fd, buf, n, flags, nullptr, nullptr);
}

PRELOAD_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr, socklen_t alen)
{
    PRELOAD_ROUTE(fd, real::sendto(fd, buf, n, flags, addr, alen))
    return sendto_ours(fd, buf, n, flags, addr, alen);
}

PRELOAD_EXPORT ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *addr, socklen_t *alen)
{
    PRELOAD_ROUTE(fd, real::recvfrom(fd, buf, n, flags, addr, alen))
    return recvfrom_ours(fd, buf, n, flags, addr, alen);
}

PRELOAD_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    PRELOAD_ROUTE(fd, real::sendmsg(fd, msg, flags))
    return sendmsg_ours(fd, msg, flags);
}

PRELOAD_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    PRELOAD_ROUTE(fd, real::recvmsg(fd, msg, flags))
    return recvmsg_ours(fd, msg, flags);
}

PRELOAD_EXPORT int sendmmsg(int fd, struct mmsghdr *v, unsigned n, int flags)
{
    PRELOAD_ROUTE(fd, real::sendmmsg(fd, v, n, flags))
    unsigned done = 0;
    for (; done < n; ++done) {
        ssize_t r = sendmsg_ours(fd, &v[done].msg_hdr, flags);
        if (r < 0)
            return done ? int(done) : -1;
        v[done].msg_len = unsigned(r);
    }
    return int(done);
}

PRELOAD_EXPORT int recvmmsg(int fd, struct mmsghdr *v, unsigned n, int flags, struct timespec *timeout)
{
    PRELOAD_ROUTE(fd, real::recvmmsg(fd, v, n, flags, timeout))
    // After the first message only what is there already is taken, as the host does with
    // MSG_WAITFORONE; a time-out is not kept.
    unsigned done = 0;
    int f = flags & ~MSG_WAITFORONE;
    for (; done < n; ++done) {
        ssize_t r = recvmsg_ours(fd, &v[done].msg_hdr, done && (flags & MSG_WAITFORONE) ? (f | MSG_DONTWAIT) : f);
        if (r < 0)
            return done ? int(done) : -1;
        v[done].msg_len = unsigned(r);
    }
    return int(done);
}

// Programs that make the multiple-message calls through syscall(2) (libuv does) reach ours the
// same way; every other number goes to the host with its six arguments as they came.
PRELOAD_EXPORT long syscall(long n, ...)
{
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (n == SYS_sendmmsg)
        return sendmmsg(int(a[0]), reinterpret_cast<struct mmsghdr *>(a[1]), unsigned(a[2]), int(a[3]));
    if (n == SYS_recvmmsg)
        return recvmmsg(int(a[0]), reinterpret_cast<struct mmsghdr *>(a[1]), unsigned(a[2]), int(a[3]),
                        reinterpret_cast<struct timespec *>(a[4]));
    return real::syscall6(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

PRELOAD_EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    if (n > buflen)
        real::chk_fail();
    return read(fd, buf, n);
}

PRELOAD_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags)
{
    if (n > buflen)
        real::chk_fail();
    return recv(fd, buf, n, flags);
}

PRELOAD_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags, struct sockaddr *addr,
                                      socklen_t *alen)
{
    if (n > buflen)
        real::chk_fail();
    return recvfrom(fd, buf, n, flags, addr, alen);
}

PRELOAD_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t n, off_t off, size_t buflen)
{
    if (n > buflen)
        real::chk_fail();
    return pread(fd, buf, n, off);
}
PRELOAD_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t n, off_t off, size_t buflen)
{
    return __pread_chk(fd, buf, n, off, buflen);
}

PRELOAD_EXPORT ssize_t sendfile(int out, int in, off_t *off, size_t n)
{
    bool o = ours(out), i = ours(in);
    if (!o && !i)
        return real::sendfile(out, in, off, n);
    if (i)
        return fail(EINVAL);  // the host takes no socket as the source either
    return copy_between(out, in, off, n);
}
PRELOAD_EXPORT ssize_t sendfile64(int out, int in, off_t *off, size_t n) { return sendfile(out, in, off, n); }

PRELOAD_EXPORT ssize_t splice(int in, loff_t *off_in, int out, loff_t *off_out, size_t n, unsigned flags)
{
    bool o = ours(out), i = ours(in);
    if (!o && !i)
        return real::splice(in, off_in, out, off_out, n, flags);
    if (off_out && o)
        return fail(ESPIPE);
    if (off_in && i)
        return fail(ESPIPE);
    if (off_out)
        return fail(EINVAL);  // a positioned write to the host side is not done here
    return copy_between(out, in, off_in, n);
}

// Files: open, close, read and write in their plain forms, seek, stat, the descriptor's
// path, descriptor flags, and dup.
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

#include "core.h"

using namespace plat::clib;

namespace {

// The most one request moves: what the header's count and the layer carry.
constexpr size_t kMaxTransfer = PLAT_MSG_MAX < size_t(INT32_MAX) ? PLAT_MSG_MAX : size_t(INT32_MAX);

// Host iovecs as the layer's vectors (the same layout); the total, or -1 (EINVAL).
ssize_t vector_of(const struct iovec *iov, int iovcnt, std::vector<iov_t> *out)
{
    // The checks use the host's own IOV_MAX, so a count that readv or writev would refuse is
    // refused here with the same EINVAL. A count of zero passes and gives an empty vector with a
    // total of 0.
    if (iovcnt < 0 || iovcnt > IOV_MAX)
        return fail(EINVAL);
    size_t total = 0;
    out->reserve(size_t(iovcnt) + 1);
    for (int i = 0; i < iovcnt; ++i) {
        // The test subtracts from the limit instead of adding to total, so huge lengths cannot
        // wrap around; total never exceeds kMaxTransfer, so the subtraction cannot either. With a
        // limit of 100 and 60 already counted, a piece of 40 passes and one of 41 fails. The
        // vector forms refuse an oversized request, while the plain read and write shorten it.
        if (iov[i].iov_len > kMaxTransfer - total)
            return fail(EINVAL);
        total += iov[i].iov_len;
        out->push_back(iov_t{iov[i].iov_base, iov[i].iov_len});
    }
    return ssize_t(total);
}

// Our descriptor nfd renumbered to `to`, its record with it.
int move_to(int nfd, int to, bool cloexec)
{
    Fd f;
    // Until the renumbering has succeeded nfd keeps its record, so a caller that gets -1 still
    // owns nfd and must close it.
    if (!fd_get(nfd, &f) || plat_connect_renumber(nfd, to, cloexec ? O_CLOEXEC : 0) < 0)
        return -1;
    // The record was copied into f beforehand, because dropping nfd's entry would otherwise lose
    // the kind and path that must follow the connection to its new number.
    fd_drop(nfd);
    f.cloexec = cloexec;
    fd_put(to, f);
    return to;
}

// A relative name is taken from the root, not from the working directory: "dev/x" becomes
// "/dev/x".
std::string absolute(const char *path) { return path[0] == '/' ? std::string(path) : "/" + std::string(path); }

}  // namespace

extern "C" {

int clib_is_ours(int fd) { return fd_ours(fd); }

int clib_open(const char *path, int oflag, ...)
{
    unsigned mode = 0;
    // The mode argument is read only with PLAT_O_CREAT, since a caller need not pass it otherwise.
    // The flags here are in the platform's numbering, not the host's.
    if (oflag & PLAT_O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    if (!path_ok(path))
        return -1;
    std::string p = absolute(path);
    std::vector<uint8_t> msg(wire::kConnectHdr + _IO_CONNECT_PATH_MAX + 4);
    // Close-on-exec is a property of the descriptor on this side, so it is masked out of the
    // request and kept in the Fd record below.
    size_t n = wire::connect(msg.data(), msg.size(), _IO_CONNECT_OPEN, _FTYPE_ANY,
                             PLAT_IOFLAG(uint32_t(oflag) & ~uint32_t(PLAT_O_CLOEXEC)), mode, p.c_str(), 0, nullptr, 0);
    // A length of zero means the message could not be built in the buffer, which is reported as a
    // name that is too long.
    if (!n)
        return fail(ENAMETOOLONG);
    int fd = open_connection(p.c_str(), msg.data(), n);
    if (fd < 0)
        return -1;
    Fd f;
    f.kind = Kind::File;
    f.cloexec = oflag & PLAT_O_CLOEXEC;
    f.path = p;
    fd_put(fd, f);
    return fd;
}

int clib_close(int fd)
{
    if (!fd_ours(fd))
        return ::close(fd);
    // The close message must go out before ConnectDetach, as it travels over that very connection.
    // The descriptor and its record go whatever the answer was, so a caller must not close again
    // after an error. The errno is saved first because the cleanup calls may change it.
    uint8_t msg[8];
    long r = send1(fd, msg, wire::close(msg), nullptr, 0);
    int e = errno;
    fd_drop(fd);
    ConnectDetach(fd);
    // A server that went has nothing left to close.
    if (r < 0 && e != ESRCH)
        return fail(e);
    return 0;
}

ssize_t clib_read(int fd, void *buf, size_t nbytes)
{
    if (!fd_ours(fd))
        return ::read(fd, buf, nbytes);
    if (nbytes > kMaxTransfer)
        nbytes = kMaxTransfer;
    iov_t r{buf, nbytes};
    size_t got = 0, full = 0;
    int stop = 0;
    // Three ways are tried in order: the datagram path, the ring, then a read message to the
    // server. dgram_read tells by its return value whether it did the read, so a got of 0 is then
    // a valid result, whereas a ring_read of 0 with no stop falls through to the message. A
    // nonzero stop is an error number that ends the call.
    if (dgram_read(fd, &r, 1, nbytes, nullptr, nullptr, &got, &full, true, &stop))
        return ssize_t(got);
    if (stop)
        return fail(stop);
    if ((got = ring_read(fd, &r, 1, nbytes, true, &stop)) != 0)
        return ssize_t(got);
    if (stop)
        return fail(stop);
    uint8_t hdr[16];
    iov_t s{hdr, wire::read(hdr, int32_t(nbytes))};
    return send(fd, &s, 1, &r, 1);
}

ssize_t clib_pread(int fd, void *buf, size_t nbytes, off_t offset)
{
    if (!fd_ours(fd))
        return ::pread(fd, buf, nbytes, offset);
    if (nbytes > kMaxTransfer)
        nbytes = kMaxTransfer;
    uint8_t hdr[24];
    // The offset travels inside the request, so this form goes straight to the message and tries
    // neither the datagram path nor the ring.
    iov_t s{hdr, wire::read_at(hdr, int32_t(nbytes), offset)};
    iov_t r{buf, nbytes};
    return send(fd, &s, 1, &r, 1);
}

ssize_t clib_write(int fd, const void *buf, size_t nbytes)
{
    if (!fd_ours(fd))
        return ::write(fd, buf, nbytes);
    if (nbytes > kMaxTransfer)
        nbytes = kMaxTransfer;
    iov_t whole{const_cast<void *>(buf), nbytes};
    uint64_t gen = 0;
    if (dgram_write(fd, &whole, 1, nbytes, nullptr, 0, &gen))
        return ssize_t(nbytes);
    // The callback sends as a message whatever lies beyond skip. For nbytes 100 and skip 30 the
    // header announces 70 bytes and the data starts at buf + 30. Header and data go as two pieces,
    // so the data is not copied together here.
    return write_through_ring(fd, &whole, 1, nbytes, [&](size_t skip) -> ssize_t {
        uint8_t hdr[16];
        size_t left = nbytes - skip;
        iov_t s[2] = {{hdr, wire::write(hdr, int32_t(left))}, {static_cast<char *>(const_cast<void *>(buf)) + skip, left}};
        return send(fd, s, 2, nullptr, 0);
    });
}

ssize_t clib_readv(int fd, const struct iovec *iov, int iovcnt)
{
    if (!fd_ours(fd))
        return ::readv(fd, iov, iovcnt);
    std::vector<iov_t> r;
    ssize_t total = vector_of(iov, iovcnt, &r);
    if (total < 0)
        return -1;
    size_t got = 0, full = 0;
    int stop = 0;
    // The same order as in clib_read, with the pieces in place of a single buffer.
    if (dgram_read(fd, r.data(), int(r.size()), size_t(total), nullptr, nullptr, &got, &full, true, &stop))
        return ssize_t(got);
    if (stop)
        return fail(stop);
    if ((got = ring_read(fd, r.data(), int(r.size()), size_t(total), true, &stop)) != 0)
        return ssize_t(got);
    if (stop)
        return fail(stop);
    uint8_t hdr[16];
    iov_t s{hdr, wire::read(hdr, int32_t(total))};
    return send(fd, &s, 1, r.data(), int(r.size()));
}

ssize_t clib_writev(int fd, const struct iovec *iov, int iovcnt)
{
    if (!fd_ours(fd))
        return ::writev(fd, iov, iovcnt);
    std::vector<iov_t> data;
    ssize_t total = vector_of(iov, iovcnt, &data);
    if (total < 0)
        return -1;
    uint64_t gen = 0;
    if (dgram_write(fd, data.data(), int(data.size()), size_t(total), nullptr, 0, &gen))
        return total;
    return write_through_ring(fd, data.data(), int(data.size()), size_t(total), [&](size_t skip) -> ssize_t {
        std::vector<iov_t> s;
        uint8_t hdr[16];
        // The piece only points at hdr, so filling the header on the next line is still in time
        // for the send.
        s.push_back(iov_t{hdr, sizeof hdr});
        wire::write(hdr, int32_t(size_t(total) - skip));
        // iov_from gives the pieces left after skip bytes, to match the reduced count in the
        // header.
        std::vector<iov_t> rest = iov_from(data.data(), int(data.size()), skip);
        s.insert(s.end(), rest.begin(), rest.end());
        return send(fd, s.data(), int(s.size()), nullptr, 0);
    });
}

off_t clib_lseek(int fd, off_t offset, int whence)
{
    if (!fd_ours(fd))
        return ::lseek(fd, offset, whence);
    uint8_t msg[16], rep[8];
    if (send1(fd, msg, wire::lseek(msg, offset, int16_t(whence)), rep, sizeof rep) < 0)
        return -1;
    // The new position comes back as eight little-endian bytes in the reply.
    return off_t(get_le64(rep, 0));
}

int clib_fstat(int fd, struct plat_stat *st)
{
    if (!st)
        return fail(EFAULT);
    // There is no host fallback, because the result is a plat_stat and not the host's struct stat.
    if (!fd_ours(fd))
        return fail(EBADF);
    uint8_t msg[8], rep[72] = {};
    if (send1(fd, msg, wire::stat(msg), rep, sizeof rep) < 0)
        return -1;
    wire::parse_stat(rep, st);
    return 0;
}

int clib_fdinfo(int fd, struct _fdinfo *info, char *path, size_t pathlen)
{
    if (!fd_ours(fd))
        return fail(EBADF);
    // The request carries the path length in 32 bits, so a larger buffer is announced as
    // UINT32_MAX.
    if (pathlen > UINT32_MAX)
        pathlen = UINT32_MAX;
    uint8_t msg[16], hdr[72] = {};
    iov_t s{msg, wire::fdinfo(msg, _FDINFO_FLAG_LOCALPATH, uint32_t(path ? pathlen : 0))};
    iov_t r[2] = {{hdr, sizeof hdr}, {path, path ? pathlen : 0}};
    long need = send(fd, &s, 1, r, 2);
    if (need < 0)
        return -1;
    if (info)
        wire::parse_fdinfo(hdr, info);
    // Ends the text even when the path filled the whole buffer.
    if (path && pathlen)
        path[pathlen - 1] = '\0';
    return int(need);
}

int clib_dup(int fd)
{
    Fd f;
    if (!fd_get(fd, &f))
        return ::dup(fd);
    wire::ConnInfo ci;
    if (conninfo_of(fd, &ci) < 0)
        return -1;
    uint8_t msg[60];
    // A duplicate is a new connection to the same path, whose opening message names the existing
    // connection by its ConnInfo, so that the server can tie the two together.
    iov_t s{msg, wire::dup(msg, ci, 0)};
    int nfd = named_connection(f.path.c_str(), &s, 1, nullptr, 0);
    if (nfd < 0)
        return -1;
    // The copy keeps the kind and path, but starts without close-on-exec, as dup requires, and
    // does not carry over the old coid.
    f.cloexec = false;
    f.coid = -1;
    fd_put(nfd, f);
    return nfd;
}

int clib_dup3(int fd, int fd2, int flags)
{
    Fd f;
    if (!fd_get(fd, &f))
        return ::dup3(fd, fd2, flags);
    if (fd2 < 0 || (flags & ~O_CLOEXEC))
        return fail(fd2 < 0 ? EBADF : EINVAL);
    // dup3 refuses equal numbers, unlike dup2, so clib_dup2 handles that case for our descriptors
    // before it calls here.
    if (fd == fd2)
        return fail(EINVAL);
    int nfd = clib_dup(fd);
    if (nfd < 0)
        return -1;
    if (nfd == fd2) {
        // fd2 was free (a socket just closed there) and the new connection took that very
        // number: nothing to move, only its close-on-exec to set as asked.
        bool cloexec = flags & O_CLOEXEC;
        if (ConnectFlags(0, nfd, COF_CLOEXEC, cloexec ? COF_CLOEXEC : 0) < 0) {
            int e = errno;
            clib_close(nfd);
            return fail(e);
        }
        fd_set_cloexec(nfd, cloexec);
        return fd2;
    }
    // What fd2 was is closed as dup3 closes it: a connection there ends by its hang-up.
    fd_drop(fd2);
    if (move_to(nfd, fd2, flags & O_CLOEXEC) < 0) {
        int e = errno;
        clib_close(nfd);
        return fail(e);
    }
    return fd2;
}

int clib_dup2(int fd, int fd2)
{
    if (fd == fd2 && fd_ours(fd))
        return fd;
    return clib_dup3(fd, fd2, 0);
}

int clib_release(int fd)
{
    if (!fd_ours(fd))
        return fail(EBADF);
    // Unlike clib_close, this sends the server no close message; it only forgets the record and
    // detaches.
    fd_drop(fd);
    ConnectDetach(fd);
    return 0;
}

int clib_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (!fd_ours(fd))
        return ::fcntl(fd, cmd, arg);
    int32_t value;
    int ret, r;
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        int nfd = clib_dup(fd);
        if (nfd >= 0 && cmd == F_DUPFD_CLOEXEC)
            fd_set_cloexec(nfd, true);
        // A number already at or above arg is returned as it is. With arg 10, an nfd of 12 stays,
        // while an nfd of 5 has to move.
        if (nfd < 0 || nfd >= arg)
            return nfd;
        // The lowest free number from arg on, as the host's F_DUPFD gives it.
        int at = ::fcntl(nfd, F_DUPFD_CLOEXEC, arg);
        // The host's duplicate holds the number at until the connection is moved onto it. On
        // failure both descriptors are closed, and errno is saved before those calls can change
        // it.
        if (at < 0 || move_to(nfd, at, cmd == F_DUPFD_CLOEXEC) < 0) {
            int e = errno;
            if (at >= 0)
                ::close(at);
            clib_close(nfd);
            return fail(e);
        }
        return at;
    }
    case F_GETFD:
        // Connections never survive exec.
        return FD_CLOEXEC;
    case F_SETFD:
        fd_set_cloexec(fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
    case F_GETOWN:
        value = 0;
        r = clib_devctl(fd, int(cmd == F_GETFL ? DCMD_ALL_GETFLAGS : DCMD_ALL_GETOWN), &value, sizeof value, &ret);
        // clib_devctl returns an error number, not -1 with errno, hence the fail(r).
        return r ? fail(r) : value;
    case F_SETFL:
    case F_SETOWN:
        value = int32_t(arg);
        r = clib_devctl(fd, int(cmd == F_SETFL ? DCMD_ALL_SETFLAGS : DCMD_ALL_SETOWN), &value, sizeof value, &ret);
        return r ? fail(r) : 0;
    default:
        return fail(EINVAL);
    }
}

}  // extern "C"

// Descriptors in rights messages of local sockets. A sender names descriptors by number: those
// of the library (connections to a manager) travel by reference, the manager finds them among
// the sender's own connections; every other one goes along with the request as a real
// descriptor. The receiver gets 60-byte records (plat/uds.h) that the library turns back into
// descriptor numbers: a descriptor that came with the reply, or a claim of a passed socket made
// on a new connection of the receiver's own.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core.h"
#include "plat/byteorder.h"
#include "plat/uds.h"

namespace plat::clib {

namespace {

constexpr size_t kHdr = 12;


bool is_rights(const uint8_t *p)
{
    return int32_t(get_le32(p, 4)) == PLAT_SOL_SOCKET && int32_t(get_le32(p, 8)) == PLAT_SCM_RIGHTS;
}

// A passed socket claimed through the receiving socket: the new descriptor, or -1.
int claim(int fd, const Fd &receiver, uint32_t id, const uint8_t *rec)
{
    wire::ConnInfo ci;
    if (conninfo_of(fd, &ci) < 0)
        return -1;
    uint8_t msg[68];
    size_t n = wire::openfd(msg, PLAT_IOFLAG(PLAT_O_RDWR), 0, _IO_OPENFD_CLAIM, ci, 0);
    put_le32(msg, n, id);
    iov_t s{msg, n + 4};
    int nfd = named_connection(receiver.path.c_str(), &s, 1, nullptr, 0);
    if (nfd < 0)
        return -1;
    Fd f;
    f.kind = Kind::Socket;
    f.domain = int(get_le32(rec, 32));
    f.type = int(get_le32(rec, 36));
    f.protocol = int(get_le32(rec, 40));
    f.path = socket_path(f.domain);
    fd_put(nfd, f);
    return nfd;
}

}  // namespace

int rights_host_fds(const void *control, uint32_t len, std::vector<int> *host)
{
    const auto *p = static_cast<const uint8_t *>(control);
    for (uint32_t off = 0; off + kHdr <= len;) {
        uint32_t clen = get_le32(p, off);
        if (clen < kHdr || clen > len - off)
            return fail(EINVAL);
        if (is_rights(p + off)) {
            for (uint32_t at = off + kHdr; at + 4 <= off + clen; at += 4) {
                int fd = int(get_le32(p, at));
                if (fd_ours(fd))
                    continue;
                if (::fcntl(fd, F_GETFD) < 0)
                    return fail(EBADF);
                if (host->size() == PLAT_MSG_FDS_MAX)
                    return fail(ETOOMANYREFS);
                host->push_back(fd);
            }
        }
        off += uint32_t(PLAT_CMSG_ALIGN(clen));
    }
    return 0;
}

uint32_t rights_room(uint32_t room)
{
    if (room == 0)
        return 0;
    // Each descriptor's 4 bytes may come as a 60-byte record; the rooms of a receive travel in
    // the request, which the server takes in one buffer of about 2 KiB: 16 records at most.
    constexpr uint64_t kMost = kHdr + PLAT_MSG_FDS_MAX * UDS_RIGHT_RECORD + 64;
    // A caller's room beyond that (a program that offers several KiB for control data) asks
    // for no more than the most the server can give, or the request would not fit.
    uint64_t r = std::max<uint64_t>(uint64_t(room) * (UDS_RIGHT_RECORD / 4) + kHdr, room);
    return uint32_t(std::min(r, kMost));
}

uint32_t rights_in(int fd, const Fd &receiver, const uint8_t *raw, uint32_t rawlen, const int *rfds, int nrfds, void *control,
                   uint32_t room, bool *cut)
{
    auto *out = static_cast<uint8_t *>(control);
    std::vector<bool> used(size_t(nrfds > 0 ? nrfds : 0), false);
    uint32_t done = 0;
    *cut = false;
    for (uint32_t off = 0; off + kHdr <= rawlen;) {
        uint32_t clen = get_le32(raw, off);
        if (clen < kHdr || clen > rawlen - off)
            break;
        const uint8_t *c = raw + off;
        off += uint32_t(PLAT_CMSG_ALIGN(clen));
        if (!is_rights(c)) {
            // Other control messages (credentials) are passed on as they are.
            if (done + clen > room) {
                *cut = true;
                continue;
            }
            std::memmove(out + done, c, clen);
            done += uint32_t(PLAT_CMSG_ALIGN(clen)) <= room - done ? uint32_t(PLAT_CMSG_ALIGN(clen)) : room - done;
            continue;
        }
        std::vector<int> got;
        for (uint32_t at = kHdr; at + UDS_RIGHT_RECORD <= clen; at += UDS_RIGHT_RECORD) {
            const uint8_t *rec = c + at;
            int32_t kind = int32_t(get_le32(rec, 20));
            int nfd = -1;
            if (kind == UDS_RIGHT_HOST) {
                int32_t i = int32_t(get_le32(rec, 28));
                if (i >= 0 && i < nrfds && !used[size_t(i)]) {
                    used[size_t(i)] = true;
                    nfd = rfds[i];
                }
            } else if (kind == UDS_RIGHT_SOCKET) {
                nfd = claim(fd, receiver, get_le32(rec, 56), rec);
            }
            if (nfd >= 0)
                got.push_back(nfd);
            else
                *cut = true;
        }
        // What does not fit is closed, as the host does.
        size_t fit = 0;
        if (done + kHdr <= room)
            fit = std::min(got.size(), size_t(room - done - kHdr) / 4);
        for (size_t i = fit; i < got.size(); ++i) {
            clib_close(got[i]);
            *cut = true;
        }
        if (fit == 0)
            continue;
        uint32_t n = uint32_t(kHdr + 4 * fit);
        put_le32(out, done, n);
        put_le32(out + done, 4, uint32_t(PLAT_SOL_SOCKET));
        put_le32(out + done, 8, PLAT_SCM_RIGHTS);
        for (size_t i = 0; i < fit; ++i)
            put_le32(out + done + kHdr, 4 * i, uint32_t(got[i]));
        done += n;
    }
    for (int i = 0; i < nrfds; ++i)
        if (!used[size_t(i)])
            ::close(rfds[i]);
    return done;
}

}  // namespace plat::clib

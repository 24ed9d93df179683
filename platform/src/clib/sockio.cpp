// Data on sockets: the write forms 0, 3 and 4 and the read forms 0, 3 and 7. Data never goes
// through a buffer of the library's: the caller's memory is a piece of the message or of its
// reply. Stream sockets take a write larger than one message in several; a datagram must fit.
#include <cstring>
#include <limits.h>
#include <unistd.h>
#include <vector>

#include "core.h"

using namespace plat::clib;

namespace {

constexpr size_t kMaxMessage = PLAT_MSG_MAX < size_t(INT32_MAX) ? PLAT_MSG_MAX / 2 : size_t(INT32_MAX) / 2;

bool fits16(uint64_t v) { return v <= 0xffff; }

void close_keeping_errno(int fd)
{
    int e = errno;
    ::close(fd);
    errno = e;
}

ssize_t iov_total(const struct iovec *iov, int n)
{
    if (n < 0 || n > IOV_MAX || (n && !iov))
        return fail(EINVAL);
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        if (iov[i].iov_len > SSIZE_MAX - total)
            return fail(EINVAL);
        total += iov[i].iov_len;
    }
    return ssize_t(total);
}

// One write message: the header pieces, then the data of iov; host descriptors go along.
ssize_t write_once(int fd, const iov_t *head, int nhead, const struct iovec *iov, int n, const std::vector<int> &fds = {})
{
    std::vector<iov_t> s(head, head + nhead);
    for (int i = 0; i < n; ++i)
        s.push_back(iov_t{iov[i].iov_base, iov[i].iov_len});
    if (!fds.empty())
        return send_fds(fd, s.data(), int(s.size()), nullptr, 0, fds.data(), int(fds.size()), nullptr, nullptr);
    return send(fd, s.data(), int(s.size()), nullptr, 0);
}

// recvmsg in the message form with 32-bit fields (wide) or 16-bit ones: the reply's header,
// then the name room, the control room and the data, each where the caller has it.
ssize_t recvmsg_form(int fd, struct clib_msghdr *msg, int flags, bool wide)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!msg)
        return fail(EFAULT);
    ssize_t total = iov_total(msg->msg_iov, msg->msg_iovlen);
    if (total < 0)
        return -1;
    if (size_t(total) > kMaxMessage)
        total = ssize_t(kMaxMessage);
    uint32_t name_room = msg->msg_name ? msg->msg_namelen : 0;
    uint32_t caller_room = msg->msg_control ? msg->msg_controllen : 0;
    if ((flags & ~PLAT_MSG_DONTWAIT) == 0 && f.type == PLAT_SOCK_STREAM) {
        // A plain receive of a stream socket: as a read, through its receive ring (a blocking one
        // waits on the ring). A stream has no sender's name, and the ring's bytes no control data
        // (a local socket's ring stops short of a message with rights or credentials, which a
        // read by message then takes with them).
        std::vector<iov_t> data;
        for (int i = 0; i < msg->msg_iovlen; ++i)
            data.push_back(iov_t{msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len});
        int stop = 0;
        if (size_t got =
                ring_read(fd, data.data(), int(data.size()), size_t(total), !(flags & PLAT_MSG_DONTWAIT), &stop)) {
            msg->msg_namelen = 0;
            msg->msg_controllen = 0;
            msg->msg_flags = 0;
            return ssize_t(got);
        }
        if (stop)
            return fail(stop);
    }
    if ((flags & ~PLAT_MSG_DONTWAIT) == 0 && f.type == PLAT_SOCK_DGRAM && f.domain != PLAT_AF_LOCAL) {
        // A plain receive of an IPv4 or IPv6 datagram socket: the next datagram of its ring,
        // which carries no control data (a socket that asks for some is read by messages).
        std::vector<iov_t> data;
        for (int i = 0; i < msg->msg_iovlen; ++i)
            data.push_back(iov_t{msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len});
        uint32_t alen = name_room;
        size_t got = 0, full = 0;
        int stop = 0;
        if (dgram_read(fd, data.data(), int(data.size()), size_t(total), msg->msg_name, msg->msg_name ? &alen : nullptr,
                       &got, &full, !(flags & PLAT_MSG_DONTWAIT), &stop)) {
            msg->msg_namelen = alen < name_room ? alen : name_room;
            msg->msg_controllen = 0;
            msg->msg_flags = full > got ? PLAT_MSG_TRUNC : 0;
            return ssize_t(got);
        }
        if (stop)
            return fail(stop);
    }
    if (!wide && (!fits16(uint32_t(flags)) || !fits16(name_room) || !fits16(caller_room)))
        return fail(EINVAL);
    // Rights of local sockets arrive as records larger than the descriptors they become.
    bool local = f.domain == PLAT_AF_LOCAL;
    std::vector<uint8_t> raw(local ? rights_room(caller_room) : 0);
    uint32_t control_room = local ? uint32_t(raw.size()) : caller_room;
    void *control_at = local ? static_cast<void *>(raw.data()) : msg->msg_control;
    uint8_t hdr[32], rhdr[wire::kReadMsg32Hdr] = {};
    iov_t s{hdr, wide ? wire::read_msg32(hdr, int32_t(total), uint32_t(flags), name_room, control_room, 0)
                      : wire::read_msg(hdr, int32_t(total), uint16_t(flags), uint16_t(name_room), uint16_t(control_room))};
    std::vector<iov_t> r;
    r.push_back(iov_t{rhdr, wide ? wire::kReadMsg32Hdr : wire::kReadMsgHdr});
    r.push_back(iov_t{msg->msg_name, name_room});
    r.push_back(iov_t{control_at, control_room});
    size_t left = size_t(total);
    for (int i = 0; i < msg->msg_iovlen && left; ++i) {
        size_t l = msg->msg_iov[i].iov_len < left ? msg->msg_iov[i].iov_len : left;
        r.push_back(iov_t{msg->msg_iov[i].iov_base, l});
        left -= l;
    }
    int rfds[PLAT_MSG_FDS_MAX];
    int nrfds = PLAT_MSG_FDS_MAX;
    long n = local ? send_fds(fd, &s, 1, r.data(), int(r.size()), nullptr, 0, rfds, &nrfds)
                   : send(fd, &s, 1, r.data(), int(r.size()));
    if (n < 0)
        return -1;
    wire::MsgReply rep = wide ? wire::parse_read_msg32(rhdr) : wire::parse_read_msg(rhdr);
    msg->msg_namelen = rep.namelen < name_room ? rep.namelen : name_room;
    uint32_t got = rep.controllen < control_room ? rep.controllen : control_room;
    msg->msg_flags = int(rep.flags & 0x7fffffffu);
    if (local) {
        bool cut = false;
        got = rights_in(fd, f, raw.data(), got, rfds, nrfds < PLAT_MSG_FDS_MAX ? nrfds : PLAT_MSG_FDS_MAX,
                        msg->msg_control, caller_room, &cut);
        if (cut)
            msg->msg_flags |= PLAT_MSG_CTRUNC;
    }
    msg->msg_controllen = got;
    return n;
}

}  // namespace

extern "C" {

ssize_t clib_sendto(int fd, const void *buf, size_t len, int flags, const void *to, uint32_t tolen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!fits16(uint32_t(flags)) || !fits16(tolen) || (tolen && !to) || (len && !buf))
        return fail(EINVAL);
    if (f.type != PLAT_SOCK_STREAM && len > kMaxMessage)
        return fail(EMSGSIZE);
    // A datagram to a local name takes the node this process's lookup reaches along.
    int node = -1;
    char path[kLocalPathMax + 1];
    if (to && f.domain == PLAT_AF_LOCAL && f.type == PLAT_SOCK_DGRAM && local_path(to, tolen, path)) {
        node = reach_node(path);
        if (node < 0)
            return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    // A plain datagram of an IPv4 or IPv6 socket goes into its send ring if the ring may take it.
    uint64_t gen = 0;
    bool inet_dgram = flags == 0 && f.type == PLAT_SOCK_DGRAM && f.domain != PLAT_AF_LOCAL;
    if (inet_dgram) {
        iov_t whole{const_cast<uint8_t *>(p), len};
        if (dgram_write(fd, &whole, 1, len, to, to ? tolen : 0, &gen))
            return ssize_t(len);
    }
    // A plain send of a stream socket goes into its send ring as far as that takes it.
    if (!to && flags == 0 && f.type == PLAT_SOCK_STREAM && len) {
        iov_t whole{const_cast<uint8_t *>(p), len};
        int stop = 0;
        done = ring_write(fd, &whole, 1, len, &stop);
        if (done == len)
            return ssize_t(done);
        if (stop)
            return done ? ssize_t(done) : fail(stop);
    }
    do {
        size_t chunk = len - done < kMaxMessage ? len - done : kMaxMessage;
        uint8_t hdr[20];
        iov_t s[3];
        int ns;
        if (!to && flags == 0) {
            s[0] = iov_t{hdr, wire::write(hdr, int32_t(chunk))};
            s[1] = iov_t{const_cast<uint8_t *>(p + done), chunk};
            ns = 2;
        } else {
            s[0] = iov_t{hdr, wire::write_to(hdr, int32_t(chunk), uint16_t(flags), uint16_t(to ? tolen : 0))};
            s[1] = iov_t{const_cast<void *>(to), to ? tolen : 0};
            s[2] = iov_t{const_cast<uint8_t *>(p + done), chunk};
            ns = 3;
        }
        long n = node >= 0 ? send_fds(fd, s, ns, nullptr, 0, &node, 1, nullptr, nullptr) : send(fd, s, ns, nullptr, 0);
        if (n < 0) {
            if (node >= 0)
                close_keeping_errno(node);
            return done ? ssize_t(done) : -1;
        }
        done += size_t(n);
        if (inet_dgram && to)
            dgram_vet(fd, to, tolen, gen);
        if (size_t(n) < chunk)
            break;
    } while (done < len);
    if (node >= 0)
        close_keeping_errno(node);
    return ssize_t(done);
}

ssize_t clib_send(int fd, const void *buf, size_t len, int flags) { return clib_sendto(fd, buf, len, flags, nullptr, 0); }

ssize_t clib_sendmsg(int fd, const struct clib_msghdr *msg, int flags)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!msg)
        return fail(EFAULT);
    ssize_t total = iov_total(msg->msg_iov, msg->msg_iovlen);
    if (total < 0)
        return -1;
    uint32_t namelen = msg->msg_name ? msg->msg_namelen : 0;
    uint32_t controllen = msg->msg_control ? msg->msg_controllen : 0;
    if (!fits16(uint32_t(flags)) || !fits16(namelen) || !fits16(controllen))
        return fail(EINVAL);
    if (size_t(total) > kMaxMessage)
        return fail(EMSGSIZE);
    std::vector<int> host;
    if (f.domain == PLAT_AF_LOCAL && controllen && rights_host_fds(msg->msg_control, controllen, &host) < 0)
        return -1;
    // The destination's node goes after the rights' descriptors.
    int node = -1;
    char path[kLocalPathMax + 1];
    if (namelen && f.domain == PLAT_AF_LOCAL && f.type == PLAT_SOCK_DGRAM && local_path(msg->msg_name, namelen, path)) {
        if (host.size() >= PLAT_MSG_FDS_MAX)
            return fail(ETOOMANYREFS);
        node = reach_node(path);
        if (node < 0)
            return -1;
        host.push_back(node);
    }
    if (!namelen && !controllen && flags == 0 && f.type == PLAT_SOCK_STREAM) {
        // A plain send of a stream socket: as a write, through its send ring.
        std::vector<iov_t> data;
        for (int i = 0; i < msg->msg_iovlen; ++i)
            data.push_back(iov_t{msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len});
        return write_through_ring(fd, data.data(), int(data.size()), size_t(total), [&](size_t skip) -> ssize_t {
            uint8_t hdr[16];
            std::vector<iov_t> s{iov_t{hdr, wire::write(hdr, int32_t(size_t(total) - skip))}};
            std::vector<iov_t> rest = iov_from(data.data(), int(data.size()), skip);
            s.insert(s.end(), rest.begin(), rest.end());
            return send(fd, s.data(), int(s.size()), nullptr, 0);
        });
    }
    bool inet_dgram = !controllen && flags == 0 && f.type == PLAT_SOCK_DGRAM && f.domain != PLAT_AF_LOCAL;
    uint64_t gen = 0;
    if (inet_dgram) {
        // A plain datagram of an IPv4 or IPv6 socket: through its send ring if it may take it.
        std::vector<iov_t> data;
        for (int i = 0; i < msg->msg_iovlen; ++i)
            data.push_back(iov_t{msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len});
        if (dgram_write(fd, data.data(), int(data.size()), size_t(total), namelen ? msg->msg_name : nullptr, namelen,
                        &gen))
            return total;
    }
    uint8_t hdr[24];
    iov_t head[3] = {{hdr, wire::write_msg(hdr, int32_t(total), uint16_t(flags), uint16_t(namelen), uint16_t(controllen))},
                     {msg->msg_name, namelen},
                     {msg->msg_control, controllen}};
    ssize_t r = write_once(fd, head, 3, msg->msg_iov, msg->msg_iovlen, host);
    if (node >= 0)
        close_keeping_errno(node);
    if (inet_dgram && namelen && r >= 0)
        dgram_vet(fd, msg->msg_name, namelen, gen);
    return r;
}

ssize_t clib_recvfrom(int fd, void *buf, size_t len, int flags, void *from, uint32_t *fromlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if ((from && !fromlen) || (len && !buf) || !fits16(uint32_t(flags)))
        return fail(EINVAL);
    if (len > kMaxMessage)
        len = kMaxMessage;
    // A plain receive of a stream socket takes what its receive ring holds (a blocking one waits
    // on the ring while the manager lets it).
    if (!from && (flags & ~PLAT_MSG_DONTWAIT) == 0 && f.type == PLAT_SOCK_STREAM) {
        iov_t r{buf, len};
        int stop = 0;
        if (size_t got = ring_read(fd, &r, 1, len, !(flags & PLAT_MSG_DONTWAIT), &stop))
            return ssize_t(got);
        if (stop)
            return fail(stop);
    }
    // A plain receive of an IPv4 or IPv6 datagram socket takes the next datagram of its ring.
    if ((flags & ~PLAT_MSG_DONTWAIT) == 0 && f.type == PLAT_SOCK_DGRAM && f.domain != PLAT_AF_LOCAL) {
        iov_t r{buf, len};
        size_t got = 0, full = 0;
        int stop = 0;
        if (dgram_read(fd, &r, 1, len, from, from ? fromlen : nullptr, &got, &full, !(flags & PLAT_MSG_DONTWAIT),
                       &stop))
            return ssize_t(got);
        if (stop)
            return fail(stop);
    }
    if (!from && flags == 0) {
        iov_t r{buf, len};
        uint8_t hdr[16];
        iov_t s{hdr, wire::read(hdr, int32_t(len))};
        return send(fd, &s, 1, &r, 1);
    }
    uint16_t room = from ? uint16_t(*fromlen < 0xffff ? *fromlen : 0xffff) : 0;
    uint8_t hdr[20], lenword[2] = {};
    iov_t s{hdr, wire::read_from(hdr, int32_t(len), uint16_t(flags), room)};
    iov_t r[3] = {{lenword, sizeof lenword}, {from, room}, {buf, len}};
    long n = send(fd, &s, 1, r, 3);
    if (n < 0)
        return -1;
    if (from)
        *fromlen = wire::parse_read_from(lenword).addrlen;
    return n;
}

ssize_t clib_recv(int fd, void *buf, size_t len, int flags) { return clib_recvfrom(fd, buf, len, flags, nullptr, nullptr); }

ssize_t clib_recvmsg(int fd, struct clib_msghdr *msg, int flags) { return recvmsg_form(fd, msg, flags, true); }
ssize_t clib_recvmsg16(int fd, struct clib_msghdr *msg, int flags) { return recvmsg_form(fd, msg, flags, false); }

}  // extern "C"

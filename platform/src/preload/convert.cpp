// Socket addresses, control messages and time values between the host's layouts and the
// manager's.
#include "convert.h"

#include "plat/byteorder.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include "plat/clib.h"
#include "inet6.h"
#include "preload.h"

namespace preload::convert {
namespace {

constexpr size_t kPlatCmsgHdr = 12;


// A local name as the manager takes it: the path as the program gave it, a path of the host's
// own file system (a relative one is the program's, against its working directory). Linux's
// automatically bound (no path at all) and abstract names (a leading NUL) have no counterpart.
int local_in(const struct sockaddr_un *su, socklen_t len, uint8_t *out, size_t cap)
{
    size_t room = len - offsetof(struct sockaddr_un, sun_path);
    if (room == 0 || su->sun_path[0] == '\0' || len > sizeof(struct sockaddr_un))
        return fail(EINVAL);
    return clib_sockaddr_to_plat(su, len, out, uint32_t(cap));
}

// The manager's credentials record (uid, euid, gid, egid, group count, groups) as the host's
// SCM_CREDENTIALS message; the sender's process id is not in the record (0).
size_t credentials_out(const uint8_t *data, size_t dlen, uint8_t *o, size_t room, bool *cut)
{
    if (dlen < 20)
        return 0;
    if (room < CMSG_SPACE(sizeof(struct ucred))) {
        *cut = true;
        return 0;
    }
    struct ucred cr{};
    cr.pid = 0;
    cr.uid = get_le32(data, 0);
    cr.gid = get_le32(data, 8);
    struct cmsghdr h{};
    h.cmsg_len = CMSG_LEN(sizeof cr);
    h.cmsg_level = SOL_SOCKET;
    h.cmsg_type = SCM_CREDENTIALS;
    memset(o, 0, CMSG_SPACE(sizeof cr));
    memcpy(o, &h, sizeof h);
    memcpy(o + CMSG_LEN(0), &cr, sizeof cr);
    return CMSG_SPACE(sizeof cr);
}

// A host control message with its data, padded as the host pads it.
size_t put_host_cmsg(uint8_t *o, size_t room, int level, int type, const void *data, size_t dlen, bool *cut)
{
    if (room < CMSG_SPACE(dlen)) {
        *cut = true;
        return 0;
    }
    struct cmsghdr h{};
    h.cmsg_len = CMSG_LEN(dlen);
    h.cmsg_level = level;
    h.cmsg_type = type;
    memset(o, 0, CMSG_SPACE(dlen));
    memcpy(o, &h, sizeof h);
    memcpy(o + CMSG_LEN(0), data, dlen);
    return CMSG_SPACE(dlen);
}

// The manager's receive time {seconds, microseconds} as the host's struct timeval.
size_t timestamp_out(const uint8_t *data, size_t dlen, uint8_t *o, size_t room, bool *cut)
{
    if (dlen < 8)
        return 0;
    int32_t sec, usec;
    memcpy(&sec, data, 4);
    memcpy(&usec, data + 4, 4);
    struct timeval tv{sec, usec};
    return put_host_cmsg(o, room, SOL_SOCKET, SCM_TIMESTAMP, &tv, sizeof tv, cut);
}

// What the manager tells of a datagram's arrival (its destination address and the receiving
// interface) gathered into the host's one packet-information message.
struct PacketInfo {
    bool have = false;
    struct in_pktinfo pi{};
};

void ip_control(int32_t type, const uint8_t *data, size_t dlen, PacketInfo *pinfo)
{
    if (type == PLAT_IP_CMSG_RECVDSTADDR && dlen >= 4) {
        memcpy(&pinfo->pi.ipi_addr, data, 4);
        memcpy(&pinfo->pi.ipi_spec_dst, data, 4);
        pinfo->have = true;
    } else if (type == PLAT_IP_CMSG_RECVIF && dlen >= 4) {
        uint16_t index;
        memcpy(&index, data + 2, 2);  // the link-level address's interface index
        pinfo->pi.ipi_ifindex = index;
        pinfo->have = true;
    }
}

// The host's IPv4 control messages on a send: packet information that asks for nothing
// (no interface, no source) is what a program echoes back from a receive; the manager takes
// no other.
int ip_control_in(const struct cmsghdr *c, size_t dlen)
{
    if (c->cmsg_type == IP_PKTINFO && dlen >= sizeof(struct in_pktinfo)) {
        struct in_pktinfo pi;
        memcpy(&pi, CMSG_DATA(c), sizeof pi);
        if (pi.ipi_ifindex == 0 && pi.ipi_spec_dst.s_addr == 0)
            return 0;
    }
    return fail(EINVAL);
}

}  // namespace

int addr_in(const struct sockaddr *sa, socklen_t len, uint8_t *out, size_t cap)
{
    if (!sa)
        return fail(EFAULT);
    if (len < sizeof(sa_family_t) || len > sizeof(struct sockaddr_storage))
        return fail(EINVAL);
    if (sa->sa_family == AF_UNIX)
        return local_in(reinterpret_cast<const struct sockaddr_un *>(sa), len, out, cap);
    int n = clib_sockaddr_to_plat(sa, len, out, uint32_t(cap));
    if (n < 0 && errno == ENOSPC)
        errno = EINVAL;
    return n;
}

void addr_out(const uint8_t *p, uint32_t plen, int plat_domain, struct sockaddr *sa, socklen_t *len, bool sender)
{
    struct sockaddr_storage st{};
    socklen_t full = 0;
    bool local = plen >= 2 ? p[1] == PLAT_AF_LOCAL : plat_domain == PLAT_AF_LOCAL;
    if (local && (plen <= 2 || p[2] == '\0')) {
        // An unnamed local socket: the family alone, and no address at all as a sender.
        st.ss_family = AF_UNIX;
        full = sender ? 0 : sizeof(sa_family_t);
    } else if (plen >= 2) {
        int n = clib_sockaddr_from_plat(p, plen, &st, sizeof st);
        full = n < 0 ? 0 : socklen_t(n);
    }
    if (!len)
        return;
    if (sa)
        memcpy(sa, &st, std::min<size_t>(*len, full));
    *len = full;
}

int control_in(const void *ctl, size_t len, std::vector<uint8_t> &out, std::vector<int> *passed_fds)
{
    if (!len)
        return 0;
    if (!ctl)
        return fail(EFAULT);
    struct msghdr m{};
    m.msg_control = const_cast<void *>(ctl);
    m.msg_controllen = len;
    std::vector<int> rights;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > len - size_t(reinterpret_cast<uint8_t *>(c) - static_cast<const uint8_t *>(ctl)))
            return fail(EINVAL);
        size_t dlen = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_level == IPPROTO_IP) {
            if (ip_control_in(c, dlen) < 0)
                return -1;
            continue;
        }
        if (c->cmsg_level == IPPROTO_IPV6) {
            if (inet6::control_in(c->cmsg_type, CMSG_DATA(c), dlen, out) < 0)
                return -1;
            continue;
        }
        if (c->cmsg_level != SOL_SOCKET)
            return fail(EINVAL);
        if (c->cmsg_type == SCM_CREDENTIALS)
            continue;  // the manager vouches for the sender itself
        if (c->cmsg_type != SCM_RIGHTS || dlen % sizeof(int) != 0)
            return fail(EINVAL);
        for (size_t i = 0; i < dlen / sizeof(int); ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            rights.push_back(fd);
        }
    }
    // Several rights messages travel as one, as the host joins them: the receiver gets one
    // message with every descriptor, in the order they were given.
    if (!rights.empty()) {
        size_t dlen = rights.size() * sizeof(int);
        size_t at = out.size();
        out.resize(at + PLAT_CMSG_ALIGN(kPlatCmsgHdr + dlen), 0);
        put_le32(&out[at], 0, uint32_t(kPlatCmsgHdr + dlen));
        put_le32(&out[at + 4], 0, uint32_t(PLAT_SOL_SOCKET));
        put_le32(&out[at + 8], 0, PLAT_SCM_RIGHTS);
        memcpy(&out[at + kPlatCmsgHdr], rights.data(), dlen);
        if (passed_fds)
            passed_fds->insert(passed_fds->end(), rights.begin(), rights.end());
    }
    return 0;
}

// Credentials records with their groups are larger than the host's message they become.
size_t control_room_in(size_t room) { return room ? room + 256 : 0; }

size_t control_out(const uint8_t *p, size_t plen, void *ctl, size_t room, bool cloexec, bool *cut)
{
    *cut = false;
    size_t used = 0;
    auto *o = static_cast<uint8_t *>(ctl);
    PacketInfo pinfo;
    for (size_t off = 0; off + kPlatCmsgHdr <= plen;) {
        uint32_t clen = get_le32(p, off);
        int32_t level = int32_t(get_le32(p + off, 4)), type = int32_t(get_le32(p + off, 8));
        if (clen < kPlatCmsgHdr || clen > plen - off)
            break;
        const uint8_t *data = p + off + kPlatCmsgHdr;
        size_t dlen = clen - kPlatCmsgHdr;
        off += PLAT_CMSG_ALIGN(clen);
        if (level == PLAT_SOL_SOCKET && type == PLAT_SCM_CREDS) {
            used += credentials_out(data, dlen, o + used, room - used, cut);
            continue;
        }
        if (level == PLAT_SOL_SOCKET && (type == PLAT_SCM_TIMESTAMP || type == PLAT_SCM_TIMESTAMP_ALT)) {
            used += timestamp_out(data, dlen, o + used, room - used, cut);
            continue;
        }
        if (level == PLAT_IPPROTO_IP) {
            ip_control(type, data, dlen, &pinfo);
            continue;
        }
        if (level == PLAT_IPPROTO_IPV6) {
            int htype;
            std::vector<uint8_t> hdata;
            if (inet6::control_out(type, data, dlen, &htype, &hdata))
                used += put_host_cmsg(o + used, room - used, IPPROTO_IPV6, htype, hdata.data(), hdata.size(), cut);
            continue;
        }
        if (level != PLAT_SOL_SOCKET || type != PLAT_SCM_RIGHTS)
            continue;  // nothing else reaches a program yet
        size_t n = dlen / sizeof(int), fit = 0;
        if (used + CMSG_LEN(0) <= room)
            fit = std::min(n, (room - used - CMSG_LEN(0)) / sizeof(int));
        for (size_t i = 0; i < n; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof fd);
            bool manager_socket = clib_is_ours(fd);
            if (i >= fit) {
                // What does not fit is closed, as the host does.
                if (manager_socket)
                    clib_close(fd);
                else
                    real::close(fd);
                continue;
            }
            if (manager_socket) {
                adopt_new(fd, false, cloexec);  // a passed socket the library claimed for us
                continue;
            }
            if (cloexec)
                real::fcntl(fd, F_SETFD, FD_CLOEXEC);
            consider_inherited(fd);  // a transport of someone's socket: taken over on first use
        }
        if (fit < n)
            *cut = true;
        if (fit == 0 && n > 0)
            continue;
        struct cmsghdr h{};
        h.cmsg_len = CMSG_LEN(fit * sizeof(int));
        h.cmsg_level = SOL_SOCKET;
        h.cmsg_type = SCM_RIGHTS;
        memcpy(o + used, &h, sizeof h);
        memcpy(o + used + CMSG_LEN(0), data, fit * sizeof(int));
        used += std::min(room - used, size_t(CMSG_SPACE(fit * sizeof(int))));
    }
    if (pinfo.have)
        used += put_host_cmsg(o + used, room - used, IPPROTO_IP, IP_PKTINFO, &pinfo.pi, sizeof pinfo.pi, cut);
    return used;
}

bool is_time_option(int level, int name) { return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO); }

bool timeval_in(const void *v, socklen_t len, uint8_t out[8])
{
    if (!v || len < sizeof(struct timeval))
        return false;
    struct timeval tv;
    memcpy(&tv, v, sizeof tv);
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000 || tv.tv_sec < 0)
        return false;
    int32_t sec = tv.tv_sec > INT32_MAX ? INT32_MAX : int32_t(tv.tv_sec), usec = int32_t(tv.tv_usec);
    memcpy(out, &sec, 4);
    memcpy(out + 4, &usec, 4);
    return true;
}

socklen_t timeval_out(const uint8_t in[8], void *v, socklen_t room)
{
    int32_t sec, usec;
    memcpy(&sec, in, 4);
    memcpy(&usec, in + 4, 4);
    struct timeval tv{sec, usec};
    memcpy(v, &tv, std::min<size_t>(room, sizeof tv));
    return std::min<socklen_t>(room, socklen_t(sizeof tv));
}

}  // namespace preload::convert

// PF_KEY messages between a Linux program's layouts and the manager's.
#include "key.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "plat/byteorder.h"
#include "plat/clib.h"
#include "preload.h"

namespace preload::key {

namespace {

// Offsets of RFC 2367 and the policy extension, as both sides write them.
constexpr size_t kMsgHdr = 16;
constexpr size_t kAddrHdr = 8;
constexpr size_t kPolicyHdr = 16;
constexpr size_t kHostRequest = 16;   // length, protocol, mode, level, reserved, reqid u32, reserved
constexpr size_t kOurRequest = 8;     // length, protocol, mode, level, reqid u16
constexpr uint16_t kExtPolicy = 18;
constexpr uint8_t kPlatInet6 = 24;

bool is_address_ext(uint16_t type) { return (type >= 5 && type <= 7) || type == 23; }

size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

// One socket address at p (room bytes) into the manager's form: its length.
size_t sa_to_manager(uint8_t *p, size_t room)
{
    if (room < 2)
        return 0;
    uint16_t family = get_le16(p, 0);
    if (family == AF_INET && room >= sizeof(struct sockaddr_in)) {
        p[0] = sizeof(struct sockaddr_in);
        p[1] = PLAT_AF_INET;
        return sizeof(struct sockaddr_in);
    }
    if (family == AF_INET6 && room >= sizeof(struct sockaddr_in6)) {
        p[0] = sizeof(struct sockaddr_in6);
        p[1] = kPlatInet6;
        return sizeof(struct sockaddr_in6);
    }
    return 0;
}

// One socket address of the manager's into the host's form: its length.
size_t sa_to_program(uint8_t *p, size_t room)
{
    if (room < 2)
        return 0;
    uint8_t len = p[0], family = p[1];
    if (len > room)
        return 0;
    if (family == PLAT_AF_INET && len == sizeof(struct sockaddr_in)) {
        put_le16(p, 0, AF_INET);
        return len;
    }
    if (family == kPlatInet6 && len == sizeof(struct sockaddr_in6)) {
        put_le16(p, 0, AF_INET6);
        return len;
    }
    return 0;
}

// The requests of a policy extension in the other layout: false when they do not walk.
bool requests(const uint8_t *in, size_t len, std::vector<uint8_t> &out, bool to_mgr)
{
    size_t from_hdr = to_mgr ? kHostRequest : kOurRequest, to_hdr = to_mgr ? kOurRequest : kHostRequest;
    for (size_t off = 0; off < len;) {
        if (len - off < from_hdr)
            return false;
        const uint8_t *r = in + off;
        size_t rlen = get_le16(r, 0);
        if (rlen < from_hdr || rlen > len - off)
            return false;
        size_t addrs = rlen - from_hdr;
        size_t at = out.size();
        out.resize(at + pad8(to_hdr + addrs), 0);
        uint8_t *w = out.data() + at;
        put_le16(w, 0, uint16_t(pad8(to_hdr + addrs)));
        std::memcpy(w + 2, r + 2, 4);   // protocol, mode, level
        if (to_mgr)
            put_le16(w, 6, uint16_t(std::min<uint32_t>(get_le32(r, 8), 0xffff)));
        else
            put_le32(w, 8, get_le16(r, 6));
        std::memcpy(w + to_hdr, r + from_hdr, addrs);
        // The tunnel end-points, one after the other.
        uint8_t *a = w + to_hdr;
        size_t room = addrs;
        for (int i = 0; i < 2 && room > 0; i++) {
            size_t n = to_mgr ? sa_to_manager(a, room) : sa_to_program(a, room);
            if (n == 0)
                break;
            a += n;
            room -= n;
        }
        off += rlen;
    }
    return true;
}

std::vector<uint8_t> translate(const uint8_t *msg, size_t len, bool to_mgr)
{
    std::vector<uint8_t> out(msg, msg + len);
    if (len < kMsgHdr || size_t(get_le16(msg, 4)) * 8 != len)
        return out;
    out.resize(kMsgHdr);
    for (size_t off = kMsgHdr; off < len;) {
        if (len - off < 4)
            return std::vector<uint8_t>(msg, msg + len);
        size_t elen = size_t(get_le16(msg, off)) * 8;
        uint16_t type = get_le16(msg, off + 2);
        if (elen == 0 || elen > len - off)
            return std::vector<uint8_t>(msg, msg + len);
        size_t at = out.size();
        if (type == kExtPolicy && elen > kPolicyHdr) {
            out.insert(out.end(), msg + off, msg + off + kPolicyHdr);
            if (!requests(msg + off + kPolicyHdr, elen - kPolicyHdr, out, to_mgr))
                return std::vector<uint8_t>(msg, msg + len);
            put_le16(out.data(), at, uint16_t((out.size() - at) / 8));
        } else {
            out.insert(out.end(), msg + off, msg + off + elen);
            if (is_address_ext(type) && elen > kAddrHdr) {
                if (to_mgr)
                    sa_to_manager(out.data() + at + kAddrHdr, elen - kAddrHdr);
                else
                    sa_to_program(out.data() + at + kAddrHdr, elen - kAddrHdr);
            }
        }
        off += elen;
    }
    put_le16(out.data(), 4, uint16_t(out.size() / 8));
    return out;
}

}  // namespace

bool is_key(int fd)
{
    int domain = 0;
    return clib_sockinfo(fd, &domain, nullptr, nullptr) == 0 && domain == PLAT_AF_KEY;
}

std::vector<uint8_t> to_manager(const uint8_t *msg, size_t len) { return translate(msg, len, true); }
std::vector<uint8_t> to_program(const uint8_t *msg, size_t len) { return translate(msg, len, false); }

ssize_t send(int fd, const struct iovec *iov, size_t iovcnt, int pflags)
{
    std::vector<uint8_t> msg;
    for (size_t i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len != 0 && iov[i].iov_base == nullptr)
            return fail(EFAULT);
        auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
        msg.insert(msg.end(), p, p + iov[i].iov_len);
    }
    std::vector<uint8_t> out = to_manager(msg.data(), msg.size());
    ssize_t n = clib_sendto(fd, out.data(), out.size(), pflags, nullptr, 0);
    if (n < 0)
        return -1;
    return ssize_t(msg.size());
}

ssize_t recv(int fd, const struct iovec *iov, size_t iovcnt, int pflags, bool *cut)
{
    // A PF_KEY message's length field counts 16 bits of 8-byte units; the buffer is the
    // thread's, so that a dump read record by record costs no allocation per record.
    thread_local std::vector<uint8_t> buf(65535 * 8);
    ssize_t n = clib_recvfrom(fd, buf.data(), buf.size(), pflags, nullptr, nullptr);
    if (n < 0)
        return -1;
    std::vector<uint8_t> out = to_program(buf.data(), size_t(n));
    size_t given = 0;
    for (size_t i = 0; i < iovcnt && given < out.size(); i++) {
        size_t k = std::min(iov[i].iov_len, out.size() - given);
        if (k != 0)
            std::memcpy(iov[i].iov_base, out.data() + given, k);
        given += k;
    }
    *cut = given < out.size();
    return ssize_t(given);
}

}  // namespace preload::key

/*
 * Builds PF_KEY messages byte by byte, exchanges them over a raw key socket and splits what comes
 * back into extensions. A Message starts as a 16-byte header; its builders append extensions
 * through raw() and return the message for chaining, and bytes() stamps the total length into a
 * copy. Socket sends those bytes and passes what it reads to parse(), which fills a Reply whose
 * accessors take offsets into the stored extensions. Integers are little-endian, except the ports
 * and the SPI of sa(), which go high byte first.
 */
#include "pfkey_client.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "plat/clib.h"

namespace pfk {

namespace {

void le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void le32(uint8_t *p, uint32_t v)
{
    le16(p, static_cast<uint16_t>(v));
    le16(p + 2, static_cast<uint16_t>(v >> 16));
}
void le64(uint8_t *p, uint64_t v)
{
    le32(p, static_cast<uint32_t>(v));
    le32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return rd16(p) | static_cast<uint32_t>(rd16(p + 2)) << 16; }

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

Bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    Bytes s(16, 0);
    s[0] = 16;
    s[1] = 2;
    s[2] = static_cast<uint8_t>(port >> 8);
    s[3] = static_cast<uint8_t>(port);
    s[4] = a;
    s[5] = b;
    s[6] = c;
    s[7] = d;
    return s;
}

// The family byte, 24, is what address() later checks to choose a 128-bit prefix. The scope is
// little-endian, unlike the port.
Bytes sin6(const std::string &text, uint16_t port, uint32_t scope)
{
    Bytes s(28, 0);
    s[0] = 28;
    s[1] = 24;
    s[2] = static_cast<uint8_t>(port >> 8);
    s[3] = static_cast<uint8_t>(port);
    inet_pton(AF_INET6, text.c_str(), s.data() + 8);
    le32(s.data() + 24, scope);
    return s;
}

Message::Message(uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid) : b_(16, 0)
{
    b_[0] = 2;
    b_[1] = type;
    b_[3] = satype;
    le32(&b_[8], seq);
    le32(&b_[12], pid);
}

// The length field counts 8-byte units and includes the 4-byte extension header and the zero
// padding: a 24-byte body takes 28 bytes, padded to 32, and is stored as 4. An empty body still
// yields one unit.
Message &Message::raw(uint16_t type, const Bytes &body)
{
    size_t at = b_.size();
    size_t len = pad8(4 + body.size());
    b_.resize(at + len, 0);
    le16(&b_[at], static_cast<uint16_t>(len / 8));
    le16(&b_[at + 2], type);
    std::memcpy(&b_[at + 4], body.data(), body.size());
    return *this;
}

Message &Message::sa(uint32_t spi, uint8_t replay, uint8_t auth, uint8_t enc, uint32_t flags)
{
    Bytes b(12, 0);
    // High byte first, as Reply::spi() reads it back: 0x1101 is stored as 00 00 11 01.
    b[0] = static_cast<uint8_t>(spi >> 24);
    b[1] = static_cast<uint8_t>(spi >> 16);
    b[2] = static_cast<uint8_t>(spi >> 8);
    b[3] = static_cast<uint8_t>(spi);
    b[4] = replay;
    b[6] = auth;
    b[7] = enc;
    le32(&b[8], flags);
    return raw(1, b);
}

Message &Message::address(uint16_t type, const Bytes &sa, uint8_t prefix, uint8_t proto)
{
    // 255 stands for "no prefix given" and becomes the full host length. The size check lets an
    // empty address through, which then gets 32.
    if (prefix == 255)
        prefix = sa.size() > 1 && sa[1] == 24 ? 128 : 32;
    Bytes b(4, 0);
    b[0] = proto;
    b[1] = prefix;
    b.insert(b.end(), sa.begin(), sa.end());
    return raw(type, b);
}

Message &Message::key(uint16_t type, const Bytes &key, int bits)
{
    Bytes b(4, 0);
    // An explicit bit count is written as given, even when it disagrees with the key bytes that
    // follow.
    le16(&b[0], static_cast<uint16_t>(bits < 0 ? key.size() * 8 : static_cast<size_t>(bits)));
    b.insert(b.end(), key.begin(), key.end());
    return raw(type, b);
}

Message &Message::lifetime(uint16_t type, uint64_t bytes, uint64_t addtime, uint64_t usetime, uint32_t alloc)
{
    Bytes b(28, 0);
    le32(&b[0], alloc);
    le64(&b[4], bytes);
    le64(&b[12], addtime);
    le64(&b[20], usetime);
    return raw(type, b);
}

Message &Message::sa2(uint8_t mode, uint32_t reqid)
{
    Bytes b(12, 0);
    b[0] = mode;
    le32(&b[8], reqid);
    return raw(19, b);
}

Message &Message::spirange(uint32_t min, uint32_t max)
{
    Bytes b(12, 0);
    le32(&b[0], min);
    le32(&b[4], max);
    return raw(16, b);
}

// Offsets here are 4 less than in the Reply accessors, which count from the extension header: the
// id at 4 is read back with u32(type, 8).
Message &Message::policy(uint16_t type, uint8_t dir, const Bytes &requests, uint32_t id)
{
    Bytes b(12, 0);
    le16(&b[0], type);
    b[2] = dir;
    le32(&b[4], id);
    b.insert(b.end(), requests.begin(), requests.end());
    return raw(18, b);
}

Message &Message::natt(uint8_t type, uint16_t sport, uint16_t dport)
{
    raw(20, {type, 0, 0, 0});
    raw(21, {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), 0, 0});
    return raw(22, {static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport), 0, 0});
}

// A non-negative `units` replaces the real length, so a message can misstate its own size.
Bytes Message::bytes(int units) const
{
    Bytes b = b_;
    le16(&b[4], static_cast<uint16_t>(units >= 0 ? static_cast<size_t>(units) : b.size() / 8));
    return b;
}

Bytes request(uint16_t proto, uint8_t mode, uint8_t level, uint16_t reqid, const Bytes &src, const Bytes &dst)
{
    Bytes r(8, 0);
    r.insert(r.end(), src.begin(), src.end());
    r.insert(r.end(), dst.begin(), dst.end());
    r.resize(pad8(r.size()), 0);
    // This length is in bytes, not 8-byte units, and is taken after padding: two IPv6 addresses
    // give 8 + 28 + 28 = 64.
    le16(&r[0], static_cast<uint16_t>(r.size()));
    le16(&r[2], proto);
    r[4] = mode;
    r[5] = level;
    le16(&r[6], reqid);
    return r;
}

Reply parse(const uint8_t *p, size_t n)
{
    Reply r;
    r.raw.assign(p, p + n);
    if (n < 16)
        return r;
    r.version = p[0];
    r.type = p[1];
    r.error = p[2];
    r.satype = p[3];
    r.len = rd16(p + 4);
    r.reserved = rd16(p + 6);
    r.seq = rd32(p + 8);
    r.pid = rd32(p + 12);
    size_t off = 16;
    while (off + 4 <= n) {
        size_t len = size_t(rd16(p + off)) * 8;
        // A zero length would keep the loop from advancing, and an overlong one would read past
        // the buffer. Extensions already collected stay in the reply.
        if (len == 0 || off + len > n)
            return r;
        uint16_t t = rd16(p + off + 2);
        r.order.push_back(t);
        // A repeated type overwrites the earlier copy here, while `order` keeps both occurrences.
        r.ext[t].assign(p + off, p + off + len);
        off += len;
    }
    r.whole = off == n && size_t(r.len) * 8 == n;
    return r;
}

uint32_t Reply::spi() const
{
    const Bytes &s = ext.at(1);
    return uint32_t(s[4]) << 24 | uint32_t(s[5]) << 16 | uint32_t(s[6]) << 8 | s[7];
}
uint16_t Reply::u16(uint16_t t, size_t off) const { return rd16(ext.at(t).data() + off); }
uint32_t Reply::u32(uint16_t t, size_t off) const { return rd32(ext.at(t).data() + off); }
uint64_t Reply::u64(uint16_t t, size_t off) const
{
    return rd32(ext.at(t).data() + off) | uint64_t(rd32(ext.at(t).data() + off + 4)) << 32;
}

Socket::Socket()
{
    fd_ = clib_socket(PLAT_AF_KEY, PLAT_SOCK_RAW, 2);
    if (fd_ < 0)
        open_error_ = errno;
}

Socket::~Socket()
{
    if (fd_ >= 0)
        clib_close(fd_);
}

int Socket::write(const Bytes &msg)
{
    ssize_t n = clib_write(fd_, msg.data(), msg.size());
    return n == static_cast<ssize_t>(msg.size()) ? 0 : errno;
}

bool Socket::read(Reply *r, int timeout_ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (clib_poll(&p, 1, timeout_ms) != 1)
        return false;
    Bytes buf(70000);
    ssize_t n = clib_read(fd_, buf.data(), buf.size());
    if (n < 0)
        return false;
    *r = parse(buf.data(), static_cast<size_t>(n));
    return true;
}

// Messages with another type or sequence are read and discarded while waiting. The timeout
// restarts with each one, so the total wait can exceed timeout_ms.
bool Socket::call(const Bytes &msg, Reply *r, int timeout_ms)
{
    if (write(msg) != 0)
        return false;
    uint8_t type = msg[1];
    uint32_t seq = rd32(&msg[8]);
    while (read(r, timeout_ms))
        if (r->type == type && r->seq == seq)
            return true;
    return false;
}

// A message that breaks the silence is consumed, so a later read() won't see it.
bool Socket::quiet(int timeout_ms)
{
    Reply r;
    return !read(&r, timeout_ms);
}

void Socket::drain()
{
    Reply r;
    while (read(&r, 50)) {
    }
}

}  // namespace pfk

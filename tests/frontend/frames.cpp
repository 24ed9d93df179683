/*
 * Builders append fields in wire order, so an offset depends only on what was appended before it.
 * The raw client sends those bytes as one blocking message and keeps the reply, from which the get
 * functions pick fields. Failed connects and sends come back as errno values for tests to compare.
 */
#include "frames.h"

#include <cerrno>
#include <cstring>

#include "plat/client.h"
#include "plat/kernel.h"

namespace fe_test {

frame &frame::u8(uint8_t v)
{
    b_.push_back(v);
    return *this;
}
frame &frame::u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
frame &frame::u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
frame &frame::u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
frame &frame::bytes(const void *p, size_t n)
{
    auto *c = static_cast<const uint8_t *>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
}
frame &frame::text(const std::string &s) { return bytes(s.c_str(), s.size() + 1); }
frame &frame::zeros(size_t n)
{
    b_.insert(b_.end(), n, 0);
    return *this;
}
// Aligns the whole frame: a size of 46 gets 2 zeros, and the outer modulo turns 4 into 0 when the
// size is already aligned.
frame &frame::pad4() { return zeros((4 - b_.size() % 4) % 4); }

uint16_t get16(const std::vector<uint8_t> &b, size_t off)
{
    // Past the end the result is 0xdead, so a short reply shows as a mismatch; get32 and get64
    // inherit this for each 16-bit part.
    return off + 2 <= b.size() ? uint16_t(b[off] | b[off + 1] << 8) : 0xdead;
}
uint32_t get32(const std::vector<uint8_t> &b, size_t off) { return get16(b, off) | uint32_t(get16(b, off + 2)) << 16; }
uint64_t get64(const std::vector<uint8_t> &b, size_t off) { return get32(b, off) | uint64_t(get32(b, off + 4)) << 32; }

frame open_frame(const std::string &path, const open_form &f)
{
    // A set extra_len changes only the length field, so a frame can claim 400 bytes while carrying
    // 4.
    size_t elen = f.extra_len >= 0 ? size_t(f.extra_len) : f.extra.size();
    frame m;
    m.u16(0x100).u16(0).u32(f.file_type).u32(f.ioflag).u32(0);
    m.u16(0).u16(0).u16(uint16_t(path.size() + 1)).u16(0);
    m.u8(f.eflag).u8(f.extra_type).u16(uint16_t(elen)).u32(0);
    // The fixed part takes 32 bytes: "/dev/socket/2" with its zero ends at 46 and is padded to 48,
    // where the extra block starts.
    m.text(path).pad4();
    m.bytes(f.extra.data(), f.extra.size());
    return m;
}

std::vector<uint8_t> socket_extra(uint16_t type, uint16_t protocol)
{
    return {uint8_t(type), uint8_t(type >> 8), uint8_t(protocol), uint8_t(protocol >> 8)};
}

frame stat_frame() { return frame().u16(0x104).u16(0).u32(0); }
frame lseek_frame(int64_t offset, int16_t whence)
{
    return frame().u16(0x109).u16(0).u16(uint16_t(whence)).u16(0).u64(uint64_t(offset));
}
frame close_frame() { return frame().u16(0x116).u16(0).u32(0); }
frame fdinfo_frame(uint32_t flags, uint32_t room) { return frame().u16(0x10e).u16(0).u32(flags).u32(room).u32(0); }
frame notify_frame(int32_t action, uint32_t conds)
{
    frame m;
    m.u16(0x105).u16(0).u32(uint32_t(action)).u32(conds).u32(0);
    m.u32(4).u32(0).u64(0).u16(1).u16(10).u32(0);   // a pulse event: code 1, priority 10
    return m;
}

frame conninfo(int32_t pid, int32_t scoid, int32_t coid)
{
    frame m;
    // Puts pid at offset 8, scoid at 20 and coid at 24. The total must stay 48, the count
    // dup_frame and openfd_frame copy.
    m.u32(0).u32(0).u32(uint32_t(pid)).u32(0).u32(0).u32(uint32_t(scoid)).u32(uint32_t(coid));
    m.u32(0).u32(0).u32(0).u16(0).u16(0).u32(0);
    return m;
}

frame dup_frame(int32_t pid, int32_t scoid, int32_t coid, uint32_t key)
{
    frame m;
    // 60 is the whole frame: 4 + 48 + 8.
    m.u16(0x115).u16(60);
    m.bytes(conninfo(pid, scoid, coid).data().data(), 48);
    m.u32(0).u32(key);
    return m;
}

frame openfd_frame(uint16_t xtype, int32_t pid, int32_t scoid, int32_t coid)
{
    frame m;
    m.u16(0x10d).u16(0).u32(3).u16(0).u16(xtype);
    m.bytes(conninfo(pid, scoid, coid).data().data(), 48);
    m.u32(0);
    return m;
}

frame io_header(uint16_t type, int32_t nbytes, uint32_t form)
{
    return frame().u16(type).u16(0).u32(uint32_t(nbytes)).u32(form).u32(0);
}

raw_client::raw_client(const std::string &path)
{
    coid_ = plat_connect(path.c_str(), 0);
    if (coid_ < 0)
        connect_errno_ = errno;
}

raw_client::~raw_client()
{
    if (coid_ >= 0)
        ConnectDetach(coid_);
}

long raw_client::send(const frame &f, size_t reply_room)
{
    return sendv({f.data()}, reply_room);
}

long raw_client::sendv(const std::vector<std::vector<uint8_t>> &pieces, size_t reply_room)
{
    std::vector<iov_t> siov;
    for (const auto &p : pieces) {
        iov_t v;
        SETIOV(&v, p.data(), p.size());
        siov.push_back(v);
    }
    // Refilled before each send, so bytes the reply did not reach read as 0xee, not as old data.
    reply_.assign(reply_room, 0xee);
    iov_t riov;
    SETIOV(&riov, reply_.data(), reply_.size());
    long r = MsgSendv(coid_, siov.data(), int(siov.size()), &riov, 1);
    return r < 0 ? -errno : r;
}

} // namespace fe_test

// The client library's side of the wire: builders of every message it sends and readers of
// every reply it parses, byte by byte in little-endian order (never by laying a struct over
// the bytes), so that the server's view (the structs of plat/iomsg.h) and this one are two
// independent readings of the same layouts, tied together by golden-byte tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plat/iomsg.h"
#include "plat/byteorder.h"

namespace plat::clib::wire {

// A bounded little-endian writer: once a write does not fit, the writer is spoiled and every
// builder using it returns 0.
class Out {
public:
    Out(void *p, size_t cap) : p_(static_cast<uint8_t *>(p)), cap_(cap) {}
    Out &u8(uint8_t v)
    {
        if (room(1))
            p_[n_++] = v;
        return *this;
    }
    Out &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Out &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Out &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Out &bytes(const void *src, size_t len)
    {
        if (len && room(len)) {
            memcpy(p_ + n_, src, len);
            n_ += len;
        }
        return *this;
    }
    Out &zeros(size_t len)
    {
        if (room(len)) {
            memset(p_ + n_, 0, len);
            n_ += len;
        }
        return *this;
    }
    Out &pad4() { return zeros((4 - n_ % 4) % 4); }
    size_t done() const { return ok_ ? n_ : 0; }

private:
    bool room(size_t len)
    {
        if (!ok_ || len > cap_ - n_)
            ok_ = false;
        return ok_;
    }
    uint8_t *p_;
    size_t cap_, n_ = 0;
    bool ok_ = true;
};

// What a client names one of its connections by (the 48-byte record).
struct ConnInfo {
    int32_t pid, chid, scoid, coid;
};

// Fixed sizes of the messages built below.
constexpr size_t kIoHdr = 16;
constexpr size_t kConnectHdr = 32;

// ---- Connect -----------------------------------------------------------------------------

// A connect message with its path and extra block; 0 when the path is too long or out too small.
size_t connect(void *out, size_t cap, uint16_t subtype, uint32_t file_type, uint32_t ioflag, uint32_t mode,
               const char *path, uint8_t extra_type, const void *extra, uint16_t extra_len);
// The socket-creating open: file type socket, read and write, extra {type, protocol}.
size_t socket_open(void *out, size_t cap, const char *path, uint16_t type, uint16_t protocol);
// A mount request (subtype mount, file type mount, the mount extra block).
size_t mount(void *out, size_t cap, const char *dir, uint32_t flags, const char *type, const char *special,
             const char *options);

// ---- Read and write (the data itself travels as pieces of its own) ----------------------------

size_t read(void *out16, int32_t nbytes);
size_t read_at(void *out24, int32_t nbytes, int64_t offset);
size_t read_from(void *out20, int32_t nbytes, uint16_t flags, uint16_t addr_room);
size_t read_msg(void *out24, int32_t nbytes, uint16_t flags, uint16_t name_room, uint16_t control_room);
size_t read_msg32(void *out32, int32_t nbytes, uint32_t flags, uint32_t name_room, uint32_t control_room,
                  uint32_t cookie);
size_t write(void *out16, int32_t nbytes);
// Form 3: the header and fields; the address follows as a piece of its own.
size_t write_to(void *out20, int32_t nbytes, uint16_t flags, uint16_t addrlen);
size_t write_msg(void *out24, int32_t nbytes, uint16_t flags, uint16_t namelen, uint16_t controllen);

// Replies of the read forms.
struct FromReply {
    uint16_t addrlen;         // at 0; the address at 2
};
FromReply parse_read_from(const void *reply);
struct MsgReply {
    uint32_t flags, namelen, controllen, controltot, cookie;
};
MsgReply parse_read_msg(const void *reply8);
MsgReply parse_read_msg32(const void *reply20);
constexpr size_t kReadMsgHdr = 8;
constexpr size_t kReadMsg32Hdr = 20;

// ---- Small messages ------------------------------------------------------------------------

size_t stat(void *out8);
size_t lseek(void *out16, int64_t offset, int16_t whence);
size_t close(void *out8);
size_t devctl(void *out16, uint32_t dcmd, int32_t nbytes);
size_t fdinfo(void *out16, uint32_t flags, uint32_t path_len);
struct Event {
    int32_t kind, coid;
    uint64_t value;
    int16_t code, priority;
};
size_t notify(void *out40, int32_t action, uint32_t conds, const Event &ev);
struct NotifyReply {
    uint32_t flags, armed;
};
NotifyReply parse_notify(const void *reply8);
size_t dup(void *out60, const ConnInfo &ci, uint32_t key);
size_t openfd(void *out64, uint32_t ioflag, uint16_t sflag, uint16_t xtype, const ConnInfo &ci, uint32_t key);

// The 72-byte stat record and the fdinfo header.
void parse_stat(const void *reply72, struct plat_stat *st);
void parse_fdinfo(const void *reply72, struct _fdinfo *fi);

// Devctl reply header: the return value.
inline int32_t parse_devctl_ret(const void *reply16) { return int32_t(get_le32(reply16, 4)); }

// Embedded-pointer query: devctl header, the query record, zeroed answer pairs; the argument
// follows as a piece of its own.
size_t embed_query(void *out, size_t cap, uint32_t dcmd, uint32_t arglen, uint32_t npairs);
struct EmbedPair {
    uint32_t ptr, len;
};
EmbedPair parse_embed_pair(const void *reply, uint32_t index);

// ---- Private messages (manager id 6) --------------------------------------------------------

size_t private_hdr(void *out8, uint16_t subtype);
size_t setsockopt32(void *out24, int32_t level, int32_t optname, int32_t optlen);
size_t getsockopt32(void *out24, int32_t level, int32_t optname, uint32_t room);
size_t setsockopt16(void *out16, uint16_t level, uint16_t optname, uint16_t optlen);
size_t getsockopt16(void *out12, uint16_t level, uint16_t optname);
// The sysctl forms with their name; the new value follows as a piece of its own.
size_t sysctl32(void *out, size_t cap, const int *name, uint32_t namelen, uint32_t oldlen, uint32_t newlen);
size_t sysctl16(void *out, size_t cap, const int *name, uint16_t namelen, uint16_t oldlen, uint16_t newlen);

}  // namespace plat::clib::wire

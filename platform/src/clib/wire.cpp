// Builders and readers of the client library's messages (layouts in plat/iomsg.h).
#include "wire.h"

namespace plat::clib::wire {
namespace {

// The 16 bytes that open the read and write messages, with the xtype telling the server which
// fields follow. It returns the writer, so a caller chains the fields of its form straight after;
// a form's size is 16 plus those fields, and a buffer too short shows only at done(), as 0.
Out &io_hdr(Out &o, uint16_t type, int32_t nbytes, uint32_t xtype)
{
    return o.u16(type).u16(0).u32(uint32_t(nbytes)).u32(xtype).u32(0);
}

// Writes the 48-byte record as 24 bytes up to scoid and 24 from coid on, with zeros in the fields
// ConnInfo does not carry. Ids are signed, so an unknown one given as -1 goes out as 0xffffffff.
Out &conninfo(Out &o, const ConnInfo &ci)
{
    o.u32(0).u32(0).u32(uint32_t(ci.pid)).u32(0).u32(uint32_t(ci.chid)).u32(uint32_t(ci.scoid));
    return o.u32(uint32_t(ci.coid)).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0);
}

}  // namespace

size_t connect(void *out, size_t cap, uint16_t subtype, uint32_t file_type, uint32_t ioflag, uint32_t mode,
               const char *path, uint8_t extra_type, const void *extra, uint16_t extra_len)
{
    // strnlen stops at the limit, so an overlong path is never scanned to its end. The count
    // includes the terminating NUL: the longest path accepted has _IO_CONNECT_PATH_MAX - 1
    // characters.
    size_t plen = strnlen(path, _IO_CONNECT_PATH_MAX) + 1;
    if (plen > _IO_CONNECT_PATH_MAX || extra_len > _IO_CONNECT_EXTRA_MAX)
        return 0;
    Out o(out, cap);
    o.u16(_IO_CONNECT).u16(subtype).u32(file_type).u32(ioflag).u32(mode).u16(0).u16(0);
    o.u16(uint16_t(plen)).u16(0).u8(0).u8(extra_type).u16(extra_len).u32(0);
    // The header is 32 bytes, so padding the path to a multiple of 4 also aligns the extra block
    // in the message. A 5-character path takes 6 bytes with its NUL, 32 to 37; two zeros follow
    // and the extra starts at 40. With extra_len 0 nothing is copied and extra may be null.
    o.bytes(path, plen).pad4().bytes(extra, extra_len);
    return o.done();
}

size_t socket_open(void *out, size_t cap, const char *path, uint16_t type, uint16_t protocol)
{
    // Spelled out low byte first, since connect copies the extra block as it is: type 2 becomes 02
    // 00 on any host.
    uint8_t extra[4] = {uint8_t(type), uint8_t(type >> 8), uint8_t(protocol), uint8_t(protocol >> 8)};
    return connect(out, cap, _IO_CONNECT_OPEN, _FTYPE_SOCKET, PLAT_IOFLAG(PLAT_O_RDWR), 0, path,
                   _IO_CONNECT_EXTRA_SOCKET, extra, sizeof extra);
}

size_t mount(void *out, size_t cap, const char *dir, uint32_t flags, const char *type, const char *special,
             const char *options)
{
    // Each length counts its NUL, as the three texts are packed without padding and the reader can
    // find each one only by adding up the lengths before it.
    size_t tl = strnlen(type, _IO_MOUNT_TEXT_MAX) + 1, sl = strnlen(special, _IO_MOUNT_TEXT_MAX) + 1,
           ol = strnlen(options, _IO_MOUNT_TEXT_MAX) + 1;
    if (tl > _IO_MOUNT_TEXT_MAX || sl > _IO_MOUNT_TEXT_MAX || ol > _IO_MOUNT_TEXT_MAX)
        return 0;
    uint8_t extra[sizeof(struct _io_connect_mount) + 3 * _IO_MOUNT_TEXT_MAX];
    Out e(extra, sizeof extra);
    e.u32(flags | _MOUNT_REQUEST).u16(uint16_t(tl)).u16(uint16_t(sl)).u16(uint16_t(ol)).u16(0);
    e.bytes(type, tl).bytes(special, sl).bytes(options, ol);
    size_t elen = e.done();
    // Three texts that each fit may still be too long together. The test must come before the cast
    // to uint16_t below, which would cut a larger length short.
    if (!elen || elen > _IO_CONNECT_EXTRA_MAX)
        return 0;
    return connect(out, cap, _IO_CONNECT_MOUNT, _FTYPE_MOUNT, PLAT_IOFLAG(PLAT_O_RDONLY), 0, dir,
                   _IO_CONNECT_EXTRA_MOUNT, extra, uint16_t(elen));
}

size_t read(void *out16, int32_t nbytes)
{
    Out o(out16, kIoHdr);
    return io_hdr(o, _IO_READ, nbytes, _IO_XTYPE_NONE).done();
}

size_t read_at(void *out24, int32_t nbytes, int64_t offset)
{
    Out o(out24, 24);
    return io_hdr(o, _IO_READ, nbytes, _IO_XTYPE_OFFSET).u64(uint64_t(offset)).done();
}

// The reply starts with a 2-byte address length, then the address room, then the data, so the
// caller must lay out its reply pieces in that order with addr_room bytes for the address.
size_t read_from(void *out20, int32_t nbytes, uint16_t flags, uint16_t addr_room)
{
    Out o(out20, 20);
    return io_hdr(o, _IO_READ, nbytes, _IO_XTYPE_ADDR).u16(flags).u16(addr_room).done();
}

// A zero half-word comes before the flags, putting them at 18, the name room at 20 and the control
// room at 22.
size_t read_msg(void *out24, int32_t nbytes, uint16_t flags, uint16_t name_room, uint16_t control_room)
{
    Out o(out24, 24);
    return io_hdr(o, _IO_READ, nbytes, _IO_XTYPE_MSG).u16(0).u16(flags).u16(name_room).u16(control_room).done();
}

size_t read_msg32(void *out32, int32_t nbytes, uint32_t flags, uint32_t name_room, uint32_t control_room,
                  uint32_t cookie)
{
    Out o(out32, 32);
    return io_hdr(o, _IO_READ, nbytes, _IO_XTYPE_MSG32).u32(flags).u32(name_room).u32(control_room).u32(cookie).done();
}

// nbytes counts only the data that the caller sends as further pieces, not these 16 bytes; the
// same holds for the address and control lengths in the forms below.
size_t write(void *out16, int32_t nbytes)
{
    Out o(out16, kIoHdr);
    return io_hdr(o, _IO_WRITE, nbytes, _IO_XTYPE_NONE).done();
}

size_t write_to(void *out20, int32_t nbytes, uint16_t flags, uint16_t addrlen)
{
    Out o(out20, 20);
    return io_hdr(o, _IO_WRITE, nbytes, _IO_XTYPE_ADDR).u16(flags).u16(addrlen).done();
}

size_t write_msg(void *out24, int32_t nbytes, uint16_t flags, uint16_t namelen, uint16_t controllen)
{
    Out o(out24, 24);
    return io_hdr(o, _IO_WRITE, nbytes, _IO_XTYPE_MSG).u16(0).u16(flags).u16(namelen).u16(controllen).done();
}

FromReply parse_read_from(const void *reply) { return FromReply{get_le16(reply, 0)}; }

// The first half-word of the reply is skipped. This form has no total control length and no
// cookie, so both come back as 0, which here means not told.
MsgReply parse_read_msg(const void *r)
{
    return MsgReply{get_le16(r, 2), get_le16(r, 4), get_le16(r, 6), 0, 0};
}

MsgReply parse_read_msg32(const void *r)
{
    return MsgReply{get_le32(r, 0), get_le32(r, 4), get_le32(r, 8), get_le32(r, 12), get_le32(r, 16)};
}

size_t stat(void *out8)
{
    Out o(out8, 8);
    return o.u16(_IO_STAT).u16(0).u32(0).done();
}

// The offset is signed and keeps its bits through the cast, so a seek of -1 travels as eight ff
// bytes.
size_t lseek(void *out16, int64_t offset, int16_t whence)
{
    Out o(out16, 16);
    return o.u16(_IO_LSEEK).u16(0).u16(uint16_t(whence)).u16(0).u64(uint64_t(offset)).done();
}

size_t close(void *out8)
{
    Out o(out8, 8);
    return o.u16(_IO_CLOSE).u16(0).u32(0).done();
}

size_t devctl(void *out16, uint32_t dcmd, int32_t nbytes)
{
    Out o(out16, 16);
    return o.u16(_IO_DEVCTL).u16(0).u32(dcmd).u32(uint32_t(nbytes)).u32(0).done();
}

size_t fdinfo(void *out16, uint32_t flags, uint32_t path_len)
{
    Out o(out16, 16);
    return o.u16(_IO_FDINFO).u16(0).u32(flags).u32(path_len).u32(0).done();
}

// 16 bytes of request, then a 24-byte event whose value sits at 24, on an 8-byte boundary.
size_t notify(void *out40, int32_t action, uint32_t conds, const Event &ev)
{
    Out o(out40, 40);
    o.u16(_IO_NOTIFY).u16(0).u32(uint32_t(action)).u32(conds).u32(0);
    o.u32(uint32_t(ev.kind)).u32(uint32_t(ev.coid)).u64(ev.value).u16(uint16_t(ev.code)).u16(uint16_t(ev.priority)).u32(0);
    return o.done();
}

NotifyReply parse_notify(const void *r) { return NotifyReply{get_le32(r, 0), get_le32(r, 4)}; }

// The second half-word holds the message's full length, 60: 4 bytes, the 48-byte record, a zero
// word and the key. openfd below leaves that half-word 0 and puts its key right after the record.
size_t dup(void *out60, const ConnInfo &ci, uint32_t key)
{
    Out o(out60, 60);
    o.u16(_IO_DUP).u16(60);
    return conninfo(o, ci).u32(0).u32(key).done();
}

size_t openfd(void *out64, uint32_t ioflag, uint16_t sflag, uint16_t xtype, const ConnInfo &ci, uint32_t key)
{
    Out o(out64, 64);
    o.u16(_IO_OPENFD).u16(0).u32(ioflag).u16(sflag).u16(xtype);
    return conninfo(o, ci).u32(key).done();
}

// Reads 72 bytes without a length check, so the caller must have received the whole record. The
// times are stored as mtime, atime, ctime.
void parse_stat(const void *r, struct plat_stat *st)
{
    st->ino = get_le64(r, 0);
    st->size = int64_t(get_le64(r, 8));
    st->dev = get_le32(r, 16);
    st->rdev = get_le32(r, 20);
    st->uid = get_le32(r, 24);
    st->gid = get_le32(r, 28);
    st->mtime = get_le32(r, 32);
    st->atime = get_le32(r, 36);
    st->ctime = get_le32(r, 40);
    st->mode = get_le32(r, 44);
    st->nlink = get_le32(r, 48);
    st->blocksize = get_le32(r, 52);
    st->nblocks = get_le32(r, 56);
    st->blksize = get_le32(r, 60);
    st->blocks = get_le64(r, 64);
}

void parse_fdinfo(const void *r, struct _fdinfo *fi)
{
    // Fields that the reply does not fill must not keep the caller's old contents; the word at 4
    // is skipped.
    memset(fi, 0, sizeof *fi);
    fi->flags = get_le32(r, 0);
    fi->mode = get_le32(r, 8);
    fi->ioflag = get_le32(r, 12);
    fi->offset = int64_t(get_le64(r, 16));
    fi->size = int64_t(get_le64(r, 24));
    fi->count = get_le32(r, 32);
    fi->rcount = get_le32(r, 36);
    fi->wcount = get_le32(r, 40);
    fi->rlocks = get_le32(r, 44);
    fi->wlocks = get_le32(r, 48);
    fi->sflag = get_le32(r, 52);
}

size_t embed_query(void *out, size_t cap, uint32_t dcmd, uint32_t arglen, uint32_t npairs)
{
    Out o(out, cap);
    // The length covers all that follows the 16-byte devctl header, including the argument this
    // builder does not write. With 2 pairs and a 32-byte argument it is 16 + 16 + 32 = 64, while
    // 48 bytes are built here and the caller adds the other 32.
    uint32_t data = 16 + 8 * npairs + arglen;
    o.u16(_IO_DEVCTL).u16(0).u32(DCMD_EMBED_QUERY).u32(data).u32(0);
    o.u32(dcmd).u32(arglen).u32(npairs).u32(0).zeros(size_t(8) * npairs);
    return o.done();
}

// index is not checked: it must be below the npairs of the query, and the reply must reach that
// pair.
EmbedPair parse_embed_pair(const void *reply, uint32_t index)
{
    size_t off = _IO_EMBED_PAIRS_OFF + size_t(8) * index;
    return EmbedPair{get_le32(reply, off), get_le32(reply, off + 4)};
}

size_t private_hdr(void *out8, uint16_t subtype)
{
    Out o(out8, 8);
    return o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(subtype).done();
}

size_t setsockopt32(void *out24, int32_t level, int32_t optname, int32_t optlen)
{
    Out o(out24, 24);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_SETSOCKOPT32);
    return o.u32(uint32_t(level)).u32(uint32_t(optname)).u32(uint32_t(optlen)).u32(0).done();
}

size_t getsockopt32(void *out24, int32_t level, int32_t optname, uint32_t room)
{
    Out o(out24, 24);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_GETSOCKOPT32);
    return o.u32(uint32_t(level)).u32(uint32_t(optname)).u32(room).u32(0).done();
}

// Unlike getsockopt16, this form has a zero half-word before the level, so the two layouts cannot
// share a builder.
size_t setsockopt16(void *out16, uint16_t level, uint16_t optname, uint16_t optlen)
{
    Out o(out16, 16);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_SETSOCKOPT16);
    return o.u16(0).u16(level).u16(optname).u16(optlen).done();
}

size_t getsockopt16(void *out12, uint16_t level, uint16_t optname)
{
    Out o(out12, 12);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_GETSOCKOPT16);
    return o.u16(level).u16(optname).done();
}

// namelen counts integers, not bytes: a name of 6 gives 20 + 6 * 4 = 44 bytes. A result of 0 means
// that the name is too long or out too small.
size_t sysctl32(void *out, size_t cap, const int *name, uint32_t namelen, uint32_t oldlen, uint32_t newlen)
{
    if (namelen > _IOMSG_SYSCTL_NAMEMAX)
        return 0;
    Out o(out, cap);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_SYSCTL32).u32(namelen).u32(oldlen).u32(newlen);
    for (uint32_t i = 0; i < namelen; ++i)
        o.u32(uint32_t(name[i]));
    return o.done();
}

size_t sysctl16(void *out, size_t cap, const int *name, uint16_t namelen, uint16_t oldlen, uint16_t newlen)
{
    if (namelen > _IOMSG_SYSCTL_NAMEMAX)
        return 0;
    Out o(out, cap);
    o.u16(_IO_MSG).u16(0).u16(_IOMGR_TCPIP).u16(_IOMSG_SYSCTL16).u16(namelen).u16(oldlen).u16(newlen).u16(0);
    // Only the lengths shrink to 16 bits in this form; the name's integers stay 32 bits wide, so a
    // name of 6 gives 16 + 24 = 40 bytes.
    for (uint16_t i = 0; i < namelen; ++i)
        o.u32(uint32_t(name[i]));
    return o.done();
}

}  // namespace plat::clib::wire

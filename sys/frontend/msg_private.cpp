// Private messages of the networking manager: socket options in 16- and 32-bit forms, the
// exported-statistics lookup and sysctl.
#include "sys/frontend/msg_private.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "sys/kauth/kauth.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl_addr.h"
#include "sys/socket/socket_calls.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"

namespace {

// The smallest message tcpip_msg accepts, and the offset at which the entries of the statistics
// lookup start.
constexpr size_t HDR = sizeof(struct _io_msg);
constexpr size_t GET32_VALUE_OFF = 24;
constexpr size_t SET32_VALUE_OFF = 24;
// All these offsets count from the start of the message, not from the end of HDR. Here the value
// follows directly on the 16-bit length at offset 14; in the 32-bit form the length at 16 ends at
// 20, but the value starts at 24.
constexpr size_t SET16_VALUE_OFF = 16;
constexpr size_t SYSCTL16_NAME_OFF = 16;
constexpr size_t SYSCTL32_NAME_OFF = 20;


// What tcpip_msg hands to each handler. Replies are mostly built in the same buffer the request
// came in, so a handler has to read its fields before it lets a call write there.
struct Private {
    resmgr_context_t *ctp;
    struct lwp *l;
    char *base;
    // Set to the buffer's capacity, with the bytes past the client's zeroed; handlers that need
    // the count really sent take it as a separate argument.
    size_t room;   // the received part
};

int set16(const Private &p)
{
    auto level = get_le16(p.base, 10);
    auto opt = get_le16(p.base, 12);
    auto len = get_le16(p.base, 14);
    // The -1 fills the descriptor's place: the file is the one tcpip_msg gave to
    // tcpip_request_begin. A zero length passes a null value pointer.
    struct sys_setsockopt_args a = {-1, level, opt, len != 0 ? p.base + SET16_VALUE_OFF : nullptr, len};
    int error = sys_setsockopt(p.l, &a);
    if (error != 0)
        return error;
    p.ctp->status = 0;
    return _RESMGR_NPARTS(0);
}

int set32(const Private &p)
{
    auto level = static_cast<int32_t>(get_le32(p.base, 8));
    auto opt = static_cast<int32_t>(get_le32(p.base, 12));
    auto len = static_cast<int32_t>(get_le32(p.base, 16));
    // Must come before the cast below, which would turn a length of -1 into 4294967295.
    if (len < 0)
        return EINVAL;
    struct sys_setsockopt_args a = {-1, level, opt, len != 0 ? p.base + SET32_VALUE_OFF : nullptr,
                                    static_cast<uint32_t>(len)};
    int error = sys_setsockopt(p.l, &a);
    if (error != 0)
        return error;
    p.ctp->status = 0;
    return _RESMGR_NPARTS(0);
}

// Replies with one part that points into the message buffer, and gives the length as the status
// too.
int get_reply(const Private &p, char *value, uint32_t len)
{
    p.ctp->status = static_cast<long>(len);
    return _RESMGR_PTR(p.ctp, value, len);
}

int get16(const Private &p)
{
    int level = get_le16(p.base, 8);
    int opt = get_le16(p.base, 10);
    // This form carries no length from the client, so a fixed room applies, cut to the buffer.
    uint32_t room = _IOMSG_GETSOCKOPT16_ROOM;
    if (room > p.room)
        room = static_cast<uint32_t>(p.room);
    // The value is written over the request from offset 0; level and opt are already copied out.
    // The call gets room by address, and what it holds afterwards is the reply's length.
    struct sys_getsockopt_args a = {-1, level, opt, p.base, &room};
    int error = sys_getsockopt(p.l, &a);
    return error != 0 ? error : get_reply(p, p.base, room);
}

int get32(const Private &p)
{
    auto level = static_cast<int32_t>(get_le32(p.base, 8));
    auto opt = static_cast<int32_t>(get_le32(p.base, 12));
    uint32_t room = get_le32(p.base, 16);
    // Keeps the subtraction below from wrapping and leaves at least one byte for the value. With a
    // room of 2048, left is 2024, and a client asking for 4096 gets at most 2024.
    if (p.room <= GET32_VALUE_OFF)
        return EMSGSIZE;
    size_t left = p.room - GET32_VALUE_OFF;
    if (room > left)
        room = static_cast<uint32_t>(left);
    struct sys_getsockopt_args a = {-1, level, opt, p.base + GET32_VALUE_OFF, &room};
    int error = sys_getsockopt(p.l, &a);
    return error != 0 ? error : get_reply(p, p.base + GET32_VALUE_OFF, room);
}

int lookup(const Private &p, size_t received)
{
    // The addresses undo the randomisation of the manager's layout: a client that may not see
    // them gets nothing (no stand-in: a monitoring tool reads the memory at the address).
    if (!sysctl_may_see_addresses())
        return EPERM;
    size_t end = received < p.room ? received : p.room;
    // Counts whole entries in what the client sent, so the zeroed rest of the buffer is not taken
    // for entries. With two and a half entries sent, count is 2, while the reply still returns all
    // the bytes after the header.
    size_t count = end > HDR ? (end - HDR) / NLIST_ENTRY_SIZE : 0;
    nlist_old(reinterpret_cast<struct nlist_entry *>(p.base + HDR), static_cast<int>(count));
    p.ctp->status = 0;
    return _RESMGR_PTR(p.ctp, p.base + HDR, end > HDR ? end - HDR : 0);
}

int sysctl(const Private &p, bool wide)
{
    uint32_t namelen, oldroom, newlen;
    size_t name_off;
    if (wide) {
        namelen = get_le32(p.base, 8);
        oldroom = get_le32(p.base, 12);
        newlen = get_le32(p.base, 16);
        name_off = SYSCTL32_NAME_OFF;
    } else {
        namelen = get_le16(p.base, 8);
        oldroom = get_le16(p.base, 10);
        newlen = get_le16(p.base, 12);
        name_off = SYSCTL16_NAME_OFF;
    }
    // Bounds the name before namelen is used to place the new value.
    if (namelen < 1 || namelen > CTL_MAXNAME)
        return EINVAL;
    // The call takes a size_t by address, so the 32-bit room is widened into a variable of its
    // own; its final value becomes the status.
    size_t oldlen = oldroom;
    struct sys___sysctl_args a = {};
    a.name = reinterpret_cast<const int *>(p.base + name_off);
    a.namelen = namelen;
    a.oldv = oldroom != 0 ? p.base : nullptr;
    a.oldlenp = &oldlen;
    // The new value follows the name's 4-byte components: with four of them it starts at 20 + 16 =
    // 36 in the wide form and at 16 + 16 = 32 in the narrow one.
    a.newv = newlen != 0 ? p.base + name_off + namelen * sizeof(int32_t) : nullptr;
    a.newlen = newlen;
    // The old value goes to the client from offset 0 of its reply buffer, over nothing of the
    // request (the name and new value are read from the message as it came).
    p.l->l_segflg |= LCOPY_NOLOCAL;
    int error = sys___sysctl(p.l, &a);
    // Cleared before the error check, so that the flag does not outlive this call on either path.
    p.l->l_segflg &= ~LCOPY_NOLOCAL;
    if (error != 0) {
        p.ctp->status = 0;
        return error;
    }
    p.ctp->status = static_cast<long>(oldlen);
    // No parts: the old value has already gone to the client during the call.
    return _RESMGR_NPARTS(0);
}

// The client offers its send ring (plat/ring.h) or its receive ring (plat/rxring.h) for the socket.
int ring_attach(const Private &p, struct file *fp, size_t received, bool rx, bool dgram)
{
    // Tests the bytes sent, because a short message would otherwise have its missing len and off
    // read as zeros.
    if (received < sizeof(struct _io_ring_attach))
        return EINVAL;
    if (fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr)
        return EOPNOTSUPP;
    uint32_t len = get_le32(p.base, offsetof(struct _io_ring_attach, len));
    uint64_t off = get_le64(p.base, offsetof(struct _io_ring_attach, off));
    auto *so = static_cast<struct socket *>(fp->f_data);
    int scoid = p.ctp->info.scoid;
    // A datagram ring uses one call for both directions and passes rx on; the other rings have a
    // call for each. The scoid ties the ring to this connection, and tcpip_close passes the same
    // id when it closes the rings.
    int error = dgram ? so_dgring_attach(so, scoid, rx, off, len)
                : rx  ? so_rxring_attach(so, scoid, off, len)
                      : so_ring_attach(so, scoid, off, len);
    if (error != 0)
        return error;
    p.ctp->status = 0;
    return _RESMGR_NPARTS(0);
}

}  // namespace

extern "C" int tcpip_msg(resmgr_context_t *ctp, io_msg_t *msg, struct file *fp)
{
    size_t max = ctp->msg_max_size > ctp->offset ? ctp->msg_max_size - ctp->offset : 0;
    // Bytes the client really sent, capped at the buffer. With a capacity of 2048 and 28 bytes
    // sent, valid is 28 and the memset below clears 2020.
    size_t valid = ctp->size < max ? ctp->size : max;
    if (valid < HDR || msg->mgrid != _IOMGR_TCPIP)
        return ENOSYS;
    struct lwp *l = lwp_from_ctp(ctp);
    // From here on every path has to reach tcpip_request_end, so the cases set result and break
    // instead of returning.
    tcpip_request_begin(ctp, fp, 1);
    l->l_offset = 0;
    Private p = {ctp, l, static_cast<char *>(ctp->msg), max};
    // Past what the client sent the buffer holds earlier messages' bytes: zero them.
    std::memset(p.base + valid, 0, max - valid);
    // Kept apart because ctp->size is raised to the full, zero-filled capacity on the next line.
    size_t received = valid;
    ctp->size = max;
    int result;
    switch (msg->subtype) {
    case _IOMSG_SETSOCKOPT16:
        result = set16(p);
        break;
    case _IOMSG_SETSOCKOPT32:
        result = set32(p);
        break;
    case _IOMSG_GETSOCKOPT16:
        result = get16(p);
        break;
    case _IOMSG_GETSOCKOPT32:
        result = get32(p);
        break;
    case _IOMSG_NLIST:
        result = lookup(p, received);
        break;
    case _IOMSG_SYSCTL16:
        result = sysctl(p, false);
        break;
    case _IOMSG_SYSCTL32:
        result = sysctl(p, true);
        break;
    // The two flags are rx and dgram, in that order.
    case _IOMSG_RING_ATTACH:
        result = ring_attach(p, fp, received, false, false);
        break;
    case _IOMSG_RXRING_ATTACH:
        result = ring_attach(p, fp, received, true, false);
        break;
    case _IOMSG_DGRING_ATTACH:
        result = ring_attach(p, fp, received, false, true);
        break;
    case _IOMSG_DGRXRING_ATTACH:
        result = ring_attach(p, fp, received, true, true);
        break;
    default:
        result = ENOSYS;
        break;
    }
    tcpip_request_end(ctp);
    return result;
}

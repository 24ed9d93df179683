// Read messages: the receive fills a reply vector with pieces of the socket buffer's mbufs; the
// handler puts the form's header in front and replies itself, then frees what the pieces
// pointed into.
#include "sys/frontend/rw_msg.h"

#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

extern "C" {
const char pad_data[255] = {};
}

namespace {

constexpr int kReplyParts = 32;
constexpr size_t kMsgHeader = 8;     // form 4 reply header
constexpr size_t kMsg32Header = 20;  // form 7 reply header
constexpr uint32_t kCtlTotal = 0x80000000u;

// A read in progress: its reply vector (part 0 and 1 may hold the form's header), the pieces
// the receive filled, and the chain they point into.
struct read_reply {
    iov_t parts[kReplyParts];
    int count = 0;
    struct mbuf *chain = nullptr;
};

// Form 3: u16 address length at 0, the address at 2, data behind the address room.
int read_from(resmgr_context_t *ctp, struct lwp *l, char *m, int32_t nbytes, read_reply &r)
{
    uint16_t flags = get_le16(m, 16), room = get_le16(m, 18);
    size_t hdr = size_t(room) + 2;
    if (ctp->msg_max_size - ctp->offset < hdr)
        return EMSGSIZE;
    l->l_offset = hdr;
    r.count = kReplyParts - 2;
    so_reply_set(l, &r.chain, &r.count, r.parts + 2);
    uint32_t fromlen = room;
    ssize_t n = 0;
    struct sys_recvfrom_args a{-1, nullptr, static_cast<size_t>(nbytes), flags,
                               room != 0 ? reinterpret_cast<struct sockaddr *>(m + 2) : nullptr, &fromlen};
    if (int err = sys_recvfrom(l, &a, &n))
        return err;
    if (room == 0)
        fromlen = 0;
    put_le16(m, 0, fromlen);
    size_t gap = room - fromlen;
    int out;
    const iov_t *first;
    if (gap == 0) {
        SETIOV(&r.parts[1], m, fromlen + 2);
        first = &r.parts[1];
        out = 1 + r.count;
    } else if (gap < 256) {
        SETIOV(&r.parts[0], m, fromlen + 2);
        SETIOV(&r.parts[1], pad_data, gap);
        first = &r.parts[0];
        out = 2 + r.count;
    } else {
        // The data goes behind the room first; the reply is the length and the address.
        if (r.count > 0) {
            ssize_t w = MsgWritev_r(ctp->rcvid, r.parts + 2, r.count, hdr);
            if (w < 0)
                return static_cast<int>(-w);
        }
        SETIOV(&r.parts[0], m, fromlen + 2);
        first = &r.parts[0];
        out = 1;
    }
    MsgReplyv_r(ctp->rcvid, n, first, out);
    return 0;
}

// Forms 4 and 7: the header, the name at the header's end, the control behind the name room,
// data behind the control room.
int read_msg(resmgr_context_t *ctp, struct lwp *l, char *m, int32_t nbytes, bool wide, read_reply &r)
{
    uint32_t flags, nroom, croom, cookie = 0;
    size_t hdr;
    if (wide) {
        flags = get_le32(m, 16) | kCtlTotal;
        nroom = get_le32(m, 20);
        croom = get_le32(m, 24);
        cookie = get_le32(m, 28);
        hdr = kMsg32Header;
    } else {
        flags = get_le16(m, 18);
        nroom = get_le16(m, 20);
        croom = get_le16(m, 22);
        hdr = kMsgHeader;
    }
    uint64_t end = uint64_t(hdr) + nroom + croom;
    if (uint64_t(ctp->msg_max_size - ctp->offset) < end)
        return EMSGSIZE;
    l->l_offset = static_cast<size_t>(end);
    r.count = kReplyParts - 1;
    so_reply_set(l, &r.chain, &r.count, r.parts + 1);
    iov_t iov;
    SETIOV(&iov, nullptr, static_cast<size_t>(nbytes));
    struct msghdr mh{};
    mh.msg_name = nroom != 0 ? m + hdr : nullptr;
    mh.msg_namelen = nroom;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = croom != 0 ? m + hdr + nroom : nullptr;
    mh.msg_controllen = croom;
    mh.msg_controltot = 0;
    mh.msg_cookie = cookie;
    ssize_t n = 0;
    struct sys_recvmsg_args a{-1, &mh, static_cast<int>(flags)};
    if (int err = sys_recvmsg(l, &a, &n))
        return err;
    uint32_t namelen = nroom != 0 ? mh.msg_namelen : 0;
    uint32_t ctllen = croom != 0 ? mh.msg_controllen : 0;
    if (wide) {
        put_le32(m, 0, static_cast<uint32_t>(mh.msg_flags) & ~kCtlTotal);
        put_le32(m, 4, namelen);
        put_le32(m, 8, ctllen);
        put_le32(m, 12, croom != 0 ? mh.msg_controltot : 0);
        put_le32(m, 16, mh.msg_cookie);
    } else {
        put_le16(m, 2, static_cast<uint32_t>(mh.msg_flags));
        put_le16(m, 4, namelen);
        put_le16(m, 6, ctllen);
    }
    if (namelen == nroom && ctllen == croom) {
        SETIOV(&r.parts[0], m, static_cast<size_t>(end));
        MsgReplyv_r(ctp->rcvid, n, r.parts, 1 + r.count);
        return 0;
    }
    // The reply covers the header and the name; the control and the data go to their places.
    if (ctllen != 0) {
        ssize_t w = MsgWrite_r(ctp->rcvid, m + hdr + nroom, ctllen, hdr + nroom);
        if (w < 0)
            return static_cast<int>(-w);
    }
    if (r.count > 0) {
        ssize_t w = MsgWritev_r(ctp->rcvid, r.parts + 1, r.count, static_cast<size_t>(end));
        if (w < 0)
            return static_cast<int>(-w);
    }
    SETIOV(&r.parts[0], m, hdr + namelen);
    MsgReplyv_r(ctp->rcvid, n, r.parts, 1);
    return 0;
}

int read_plain(resmgr_context_t *ctp, struct lwp *l, int32_t nbytes, read_reply &r)
{
    l->l_offset = 0;
    r.count = kReplyParts;
    so_reply_set(l, &r.chain, &r.count, r.parts);
    ssize_t n = 0;
    struct sys_read_args a{-1, nullptr, static_cast<size_t>(nbytes)};
    if (nbytes < 0)
        return EINVAL;
    if (int err = sys_read(l, &a, &n))
        return err;
    // Only a socket's receive hands out pieces; other files (BPF, tun, tap) moved their data
    // to the client themselves.
    if (l->l_fp != nullptr && l->l_fp->f_type != DTYPE_SOCKET)
        r.count = 0;
    MsgReplyv_r(ctp->rcvid, n, r.parts, r.count);
    return 0;
}

} // namespace

extern "C" {

int tcpip_read(resmgr_context_t *ctp, io_read_t *msg, void *ocb)
{
    auto *fp = static_cast<struct file *>(ocb);
    struct lwp *l = lwp_from_ctp(ctp);
    tcpip_request_begin(ctp, fp, 1);
    char *m = static_cast<char *>(ctp->msg);
    int32_t nbytes = msg->nbytes;
    unsigned form = msg->xtype & _IO_XTYPE_MASK;
    read_reply r;
    int err;
    // The form's fields must have come with the message (not whatever the buffer held before).
    size_t fields = form == _IO_XTYPE_ADDR ? 20 : form == _IO_XTYPE_MSG ? 24 : form == _IO_XTYPE_MSG32 ? 32 : 16;
    if (ctp->info.msglen < fields)
        form = 0x100;
    switch (form) {
    case _IO_XTYPE_NONE:
        err = read_plain(ctp, l, nbytes, r);
        break;
    case _IO_XTYPE_ADDR:
        err = nbytes < 0 ? EINVAL : read_from(ctp, l, m, nbytes, r);
        break;
    case _IO_XTYPE_MSG:
        err = nbytes < 0 ? EINVAL : read_msg(ctp, l, m, nbytes, false, r);
        break;
    case _IO_XTYPE_MSG32:
        err = nbytes < 0 ? EINVAL : read_msg(ctp, l, m, nbytes, true, r);
        break;
    case _IO_XTYPE_OFFSET:
        err = ESPIPE;
        break;
    case 0x100:
        err = EMSGSIZE;
        break;
    default:
        err = ENOSYS;
        break;
    }
    if (err != 0)
        MsgError_r(ctp->rcvid, err);
    else
        fp->f_tmarks |= FILE_TMARK_ATIME;
    // The pieces pointed into this chain until the reply went.
    if (r.chain != nullptr)
        m_freem_wtp(r.chain, nw_thread_istracked());
    so_reply_clear(l);
    tcpip_request_end(ctp);
    return _RESMGR_NOREPLY;
}

} // extern "C"

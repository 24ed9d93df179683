// Device control: the socket calls, descriptor flags and owner, the description text,
// file-system information and the ioctls of a file, decoded from devctl messages.
#include "sys/frontend/devctl.h"

#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"

namespace {

constexpr size_t HDR = sizeof(struct _io_devctl);
constexpr size_t STATVFS_REPLY = 184;
constexpr size_t STATVFS_ZEROED = 168;
constexpr size_t STATVFS_FLAG_OFF = 72;
constexpr size_t STATVFS_TYPE_OFF = 76;
constexpr char STATVFS_TYPE[16] = "korvan";
constexpr uint32_t IFLIST_CMD1 = 0xc0086924u;
constexpr uint32_t IFLIST_CMD2 = 0xc0086926u;

struct Devctl {
    resmgr_context_t *ctp;
    struct _io_devctl *msg;
    struct file *fp;
    struct lwp *l;
    char *base;
    size_t room;      // the received part: what the buffer at msg holds for this request
};

int32_t arg_int(const Devctl &d)
{
    int32_t v;
    std::memcpy(&v, d.base + HDR, sizeof v);
    return v;
}

void put_int(const Devctl &d, int32_t v)
{
    std::memcpy(d.base + HDR, &v, sizeof v);
}

int reply_bytes(const Devctl &d, size_t n)
{
    if (n > d.room)
        n = d.room;
    return _RESMGR_PTR(d.ctp, d.base, n);
}

int file_ioctl(const Devctl &d, unsigned long cmd, void *data)
{
    if (d.fp->f_ops == nullptr || d.fp->f_ops->fo_ioctl == nullptr)
        return ENOTTY;
    d.fp->f_usecount++;
    int error = d.fp->f_ops->fo_ioctl(d.fp, cmd, data, d.l);
    (void)file_unuse(d.fp, d.l);
    return error;
}

void *arg_addr(const Devctl &d, int32_t nbytes)
{
    return nbytes > 0 ? d.base + HDR : nullptr;
}

int do_name(const Devctl &d, bool peer)
{
    uint32_t len = static_cast<uint32_t>(d.msg->nbytes);
    int error;
    if (peer) {
        struct sys_getpeername_args a = {-1, static_cast<struct sockaddr *>(arg_addr(d, d.msg->nbytes)), &len};
        error = sys_getpeername(d.l, &a);
    } else {
        struct sys_getsockname_args a = {-1, static_cast<struct sockaddr *>(arg_addr(d, d.msg->nbytes)), &len};
        error = sys_getsockname(d.l, &a);
    }
    if (error != 0)
        return error;
    d.msg->nbytes = static_cast<int32_t>(len);
    d.msg->dcmd = static_cast<int32_t>(len);
    return reply_bytes(d, HDR + len);
}

int do_describe(const Devctl &d)
{
    auto *so = d.fp->f_type == DTYPE_SOCKET ? static_cast<struct socket *>(d.fp->f_data) : nullptr;
    if (so == nullptr || (so->so_proto->pr_flags & PR_DESCRIBE) == 0)
        return EOPNOTSUPP;
    long room = static_cast<long>(d.room) - static_cast<long>(HDR);
    if (room <= 0)
        return EMSGSIZE;
    long len = d.msg->nbytes < room ? d.msg->nbytes : room;
    char *text = d.base + HDR;
    text[0] = '\0';
    struct pru_text pair = {0, static_cast<int32_t>(len)};
    int error = so->so_proto->pr_usrreq(so, PRU_SENSE, reinterpret_cast<struct mbuf *>(text),
                                        reinterpret_cast<struct mbuf *>(&pair), nullptr, d.l);
    if (error != 0)
        return error;
    return reply_bytes(d, HDR + static_cast<size_t>(len));
}

int do_setflags(const Devctl &d)
{
    // Open flags to file flags; unsigned, since a client may send any value.
    int32_t want = int32_t(uint32_t(arg_int(d)) + 1u);
    struct file *fp = d.fp;
    fp->f_flag = (fp->f_flag & ~FCNTLFLAGS) | (want & FCNTLFLAGS);
    int32_t tmp = fp->f_flag & FNONBLOCK;
    int error = file_ioctl(d, FIONBIO, &tmp);
    if (error == 0) {
        tmp = fp->f_flag & FASYNC;
        error = file_ioctl(d, FIOASYNC, &tmp);
        if (error != 0) {
            // The descriptor stays blocking when its asynchronous mode could not be had.
            fp->f_flag &= ~FNONBLOCK;
            tmp = 0;
            (void)file_ioctl(d, FIONBIO, &tmp);
        }
    }
    return error;
}

int do_statvfs(const Devctl &d)
{
    if (STATVFS_REPLY > d.room)
        return EMSGSIZE;
    std::memset(d.base + HDR, 0, STATVFS_ZEROED);
    int32_t one = 1;
    std::memcpy(d.base + STATVFS_FLAG_OFF, &one, sizeof one);
    std::memcpy(d.base + STATVFS_TYPE_OFF, STATVFS_TYPE, sizeof STATVFS_TYPE);
    return reply_bytes(d, STATVFS_REPLY);
}

// The descriptor's flags follow what FIONBIO and FIOASYNC set, so that the descriptor-flags
// query tells the truth afterwards.
void note_mode(const Devctl &d, uint32_t cmd)
{
    if (cmd != FIONBIO && cmd != FIOASYNC)
        return;
    int flag = cmd == FIONBIO ? FNONBLOCK : FASYNC;
    if (arg_int(d) != 0)
        d.fp->f_flag |= flag;
    else
        d.fp->f_flag &= ~flag;
}

// Any other command: the file's ioctl on the argument in place, or in the long buffer.
int do_ioctl(const Devctl &d)
{
    uint32_t cmd = static_cast<uint32_t>(d.msg->dcmd);
    if (cmd == IFLIST_CMD1 || cmd == IFLIST_CMD2)
        d.msg->nbytes = static_cast<int32_t>(IOCPARM_LEN(cmd));
    size_t nbytes = static_cast<size_t>(d.msg->nbytes);
    // The handler works on a record of the size the command encodes, whatever the client said.
    size_t arglen = nbytes > IOCPARM_LEN(cmd) ? nbytes : IOCPARM_LEN(cmd);
    // Device files (capture, tun, tap) reach embedded regions only through copyin and copyout,
    // which go to the client for what the buffer does not hold: their argument need only fit.
    bool device = d.fp->f_type == DTYPE_MISC && HDR + IOCPARM_LEN(cmd) <= d.room;
    if (HDR + arglen <= d.room || device) {
        d.l->l_offset = 0;
        if (int error = file_ioctl(d, cmd, d.base + HDR))
            return error;
        note_mode(d, cmd);
        d.msg->dcmd = 0;
        size_t n = HDR + nbytes > d.l->l_offset ? HDR + nbytes : d.l->l_offset;
        return reply_bytes(d, n);
    }
    size_t len = 0;
    void *buf = ioctl_long_alloc(d.base + HDR, cmd, &len);
    if (buf == nullptr)
        return EMSGSIZE;
    int error = file_ioctl(d, cmd, buf);
    if (error == 0) {
        ssize_t r = MsgWrite_r(d.ctp->rcvid, buf, len, HDR);
        if (r < 0)
            error = static_cast<int>(-r);
    }
    ioctl_long_free(buf);
    if (error != 0)
        return error;
    d.msg->dcmd = 0;
    return reply_bytes(d, HDR);
}

int dispatch(const Devctl &d)
{
    int32_t nbytes = d.msg->nbytes;
    switch (static_cast<uint32_t>(d.msg->dcmd)) {
    case DCMD_SOCK_BIND: {
        struct sys_bind_args a = {-1, static_cast<const struct sockaddr *>(arg_addr(d, nbytes)),
                                  static_cast<uint32_t>(nbytes)};
        int error = sys_bind(d.l, &a);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_SOCK_CONNECT: {
        struct sys_connect_args a = {-1, static_cast<const struct sockaddr *>(arg_addr(d, nbytes)),
                                     static_cast<uint32_t>(nbytes)};
        int error = sys_connect(d.l, &a);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_SOCK_LISTEN: {
        struct sys_listen_args a = {-1, arg_int(d)};
        int error = sys_listen(d.l, &a);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_SOCK_SHUTDOWN: {
        struct sys_shutdown_args a = {-1, arg_int(d)};
        int error = sys_shutdown(d.l, &a);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_SOCK_GETSOCKNAME:
        return do_name(d, false);
    case DCMD_SOCK_GETPEERNAME:
        return do_name(d, true);
    case DCMD_SOCK_DESCRIBE:
        return do_describe(d);
    case DCMD_ALL_GETFLAGS:
        put_int(d, d.fp->f_flag - 1);
        return reply_bytes(d, HDR + sizeof(int32_t));
    case DCMD_ALL_SETFLAGS: {
        int error = do_setflags(d);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_ALL_GETOWN: {
        int error = file_ioctl(d, SIOCGPGRP, d.base + HDR);
        return error != 0 ? error : reply_bytes(d, HDR + sizeof(int32_t));
    }
    case DCMD_ALL_SETOWN: {
        int error = file_ioctl(d, SIOCSPGRP, d.base + HDR);
        return error != 0 ? error : _RESMGR_NPARTS(0);
    }
    case DCMD_FSYS_STATVFS:
        return do_statvfs(d);
    default:
        return do_ioctl(d);
    }
}

}  // namespace

extern "C" int tcpip_devctl(resmgr_context_t *ctp, io_devctl_t *msg, struct file *fp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    if (fp->f_type == DTYPE_CRYPTO)
        return devctl_crypto(ctp, msg, fp);
    Devctl d = {ctp, msg, fp, l, static_cast<char *>(ctp->msg), 0};
    size_t max = ctp->msg_max_size > ctp->offset ? ctp->msg_max_size - ctp->offset : 0;
    d.room = max;
    size_t valid = ctp->size < max ? ctp->size : max;
    if (valid < HDR)
        return EINVAL;
    if (msg->nbytes < 0)
        return EINVAL;
    tcpip_request_begin(ctp, fp, 1);
    l->l_offset = 0;
    // Past what the client sent, the buffer holds bytes of earlier messages: they become zero
    // so that neither a handler nor a reply ever sees them.
    std::memset(d.base + valid, 0, max - valid);
    ctp->size = max;
    int result = dispatch(d);
    ctp->status = 0;
    tcpip_request_end(ctp);
    return result;
}

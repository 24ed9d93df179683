// The socket file operations: reads, writes, the generic socket ioctls, fcntl, stat and close.
#include "sys/socket/socketops.h"

#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"

namespace {

struct socket *file_socket(struct file *fp)
{
    return static_cast<struct socket *>(fp->f_data);
}

int32_t int_arg(const void *data)
{
    // Copied rather than read through a cast pointer, so data needs no alignment.
    int32_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

void set_int(void *data, int32_t v)
{
    std::memcpy(data, &v, sizeof v);
}

// Data bytes waiting to be read: names and control messages of the records do not count.
int32_t readable_bytes(const struct sockbuf *sb)
{
    long n = 0;
    // The outer loop steps through the records, the inner one through each record's chain. A
    // record with a 16-byte name and 100 data bytes adds 100, so the sum can be below sb_cc.
    for (const struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt)
        for (const struct mbuf *m = rec; m != nullptr; m = m->m_next)
            if (m->m_type != MT_SONAME && m->m_type != MT_CONTROL)
                n += m->m_len;
    return static_cast<int32_t>(n);
}

// Room is bounded by data bytes and by mbuf storage, and the tighter one wins: 2768 bytes left
// under sb_hiwat but 536 under sb_mbmax gives 536. Signed arithmetic lets an overfull buffer show
// as negative, which is reported as 0.
int32_t send_space(const struct sockbuf *sb)
{
    long data = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
    long store = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
    if (data < 0 || store < 0)
        return 0;
    return static_cast<int32_t>(data < store ? data : store);
}

// Commands no generic case serves go by their group: interfaces, routes, or the protocol.
int group_ioctl(struct socket *so, unsigned long cmd, unsigned long group_of, void *data, struct lwp *l)
{
    // group_of only picks the handler, which still receives cmd itself. For 0xc0086926 the group
    // byte is 0x69, 'i', so ifioctl answers.
    switch (IOCGROUP(group_of)) {
    case IOCGROUP_IF:
        return ifioctl(so, cmd, data, l);
    case IOCGROUP_ROUTE:
        return EOPNOTSUPP;
    default:
        // PRU_CONTROL carries the command word and its argument in the mbuf parameters; neither is
        // an mbuf.
        return so->so_proto->pr_usrreq(so, PRU_CONTROL, reinterpret_cast<struct mbuf *>(cmd),
                                       static_cast<struct mbuf *>(data), nullptr, l);
    }
}

}  // namespace

extern "C" {

int soo_read(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct socket *so = file_socket(fp);
    // The file offset is ignored, as a socket has no position. so_receive is the socket's own
    // pointer, which sonewconn copies from the listener.
    return so->so_receive(so, nullptr, uio, nullptr, nullptr, nullptr);
}

int soo_write(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct socket *so = file_socket(fp);
    // The write operation is given no lwp, so the running one is passed.
    return so->so_send(so, nullptr, uio, nullptr, nullptr, 0, curlwp);
}

int soo_fcntl(struct file *, unsigned cmd, void *, struct lwp *)
{
    // F_SETFL succeeds without doing anything here; the modes themselves change through FIONBIO
    // and FIOASYNC.
    return cmd == F_SETFL ? 0 : EOPNOTSUPP;
}

int soo_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    struct socket *so = file_socket(fp);
    switch (cmd) {
    case FIONBIO:
        if (int_arg(data))
            so->so_state |= SS_NBIO;
        else
            so->so_state &= ~SS_NBIO;
        return 0;
    case FIOASYNC:
        if (int_arg(data)) {
            // The mode is kept in three places that must agree: sowakeup looks only at the
            // buffer's SB_ASYNC when it decides on SIGIO.
            so->so_state |= SS_ASYNC;
            so->so_rcv.sb_flags |= SB_ASYNC;
            so->so_snd.sb_flags |= SB_ASYNC;
        } else {
            so->so_state &= ~SS_ASYNC;
            so->so_rcv.sb_flags &= ~SB_ASYNC;
            so->so_snd.sb_flags &= ~SB_ASYNC;
        }
        return 0;
    case FIONREAD:
        set_int(data, readable_bytes(&so->so_rcv));
        return 0;
    case FIONWRITE:
        set_int(data, static_cast<int32_t>(so->so_snd.sb_cc));
        return 0;
    case FIONSPACE:
        set_int(data, send_space(&so->so_snd));
        return 0;
    case SIOCATMARK:
        set_int(data, (so->so_state & SS_RCVATMARK) != 0);
        return 0;
    case FIOGETOWN:
    case SIOCGPGRP:
    case TIOCGPGRP:
        return fgetown(l, so->so_pgid, cmd, data);
    case FIOSETOWN:
    case SIOCSPGRP:
    case TIOCSPGRP:
        // Both owner fields are handed over, because sowakeup signals through so_rcvid while the
        // get commands read so_pgid.
        return fsetown(l, &so->so_pgid, &so->so_rcvid, cmd, data);
    case DCMD_EMBED_QUERY: {
        // The wrapped command (the argument's first word) decides who answers.
        uint32_t real;
        std::memcpy(&real, data, sizeof real);
        return group_ioctl(so, cmd, real, data, l);
    }
    default:
        return group_ioctl(so, cmd, cmd, data, l);
    }
}

int soo_stat(struct file *fp, struct plat_stat *st, struct lwp *l)
{
    struct socket *so = file_socket(fp);
    std::memset(st, 0, sizeof *st);
    st->mode = PLAT_S_IFSOCK;
    // The protocol receives the stat buffer in an mbuf parameter and can add to the zeroed fields;
    // its result is the call's result.
    return so->so_proto->pr_usrreq(so, PRU_SENSE, reinterpret_cast<struct mbuf *>(st), nullptr, nullptr, l);
}

int soo_close(struct file *fp, struct lwp *)
{
    int error = 0;
    if (fp->f_data != nullptr)
        error = soclose(file_socket(fp));
    // Cleared even when soclose fails, so a second close returns 0 and does not reach the socket
    // again.
    fp->f_data = nullptr;
    return error;
}

// The entries are positional and must follow the member order of struct fileops.
const struct fileops socketops = {
    soo_read, soo_write, soo_ioctl, soo_fcntl, soo_poll, soo_stat, soo_close, soo_kqfilter, soo_close1,
};

}  // extern "C"

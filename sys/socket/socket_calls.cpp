// The socket calls: create, bind, connect, listen, accept, shutdown, pair, names and options.
#include "sys/socket/socket_calls.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/copy.h"
#include "sys/kern/file.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/pool.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socketops.h"
#include "sys/socket/socket_calls_internal.h"

using namespace so_calls;

namespace {

// The first byte of an old-layout address is its family, and below this value.
constexpr uint8_t OLD_LAYOUT_FAMILY_LIMIT = 34;

// Carries out the socket calls on behalf of a client: finds the socket behind the open file,
// copies addresses and option values between client and mbufs, and hands over to the socket layer.
// Calls that may sleep hold a FileUse, so the file keeps a raised use count until they return. New
// sockets get a larval file from new_bound_file, which loses FIF_LARVAL once its socket is in
// place; undo_new_file takes it back if that fails before a socket is attached. Address mbufs
// built here are freed here, while an option mbuf for sosetopt passes to it.
void undo_new_file(struct lwp *l, struct file *fp, bool bound)
{
    if (bound)
        (void)vyo_unbind(&l->l_ctp);
    fp->f_usecount--;
    ffree(fp);
}

// A new file bound to the client's open (larval, its use count raised): 0 or an errno.
int new_bound_file(struct lwp *l, struct file **fpp)
{
    struct file *fp;
    if (int error = falloc(l, &fp))
        return error;
    // A failed bind leaves nothing to unbind, hence the false; only the use count and the file are
    // given back.
    if (int error = vyo_bindit(&l->l_ctp, fp)) {
        undo_new_file(l, fp, false);
        return error;
    }
    *fpp = fp;
    return 0;
}

}  // namespace

namespace so_calls {

// A file of socket type whose f_data is still null also gives ENOTSOCK. sys___socket30 sets the
// type before socreate runs, so a new file passes through that state.
int getsock(struct lwp *l, struct socket **sop)
{
    struct file *fp = l != nullptr ? l->l_fp : nullptr;
    if (fp == nullptr)
        return EBADF;
    if (fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr)
        return ENOTSOCK;
    *sop = static_cast<struct socket *>(fp->f_data);
    return 0;
}

// The file pointer is kept in fp_, so the destructor releases the same file whose count was raised
// here, whatever l_fp holds by then. A null l or a missing file makes both ends do nothing.
FileUse::FileUse(struct lwp *l) : fp_(l != nullptr ? l->l_fp : nullptr)
{
    if (fp_ != nullptr)
        fp_->f_usecount++;
}

FileUse::~FileUse()
{
    if (fp_ != nullptr)
        (void)file_unuse(fp_, curlwp);
}

}  // namespace so_calls

extern "C" {

// Works in place and needs at least two readable bytes. With buflen 16, the bytes 2, 0 are read as
// length 2 and family 0, and become family 2 with length 16. The bytes 16, 0 keep family 0,
// because the length equals buflen.
void sockargs_name_layout(struct sockaddr *sa, size_t buflen)
{
    // An address in the old layout has its family in the first byte and 0 in the second.
    // A current-layout address whose family is 0 (AF_UNSPEC, to dissolve an association)
    // has its length there instead, which is how the two are told apart.
    if (sa->sa_family == 0 && sa->sa_len < OLD_LAYOUT_FAMILY_LIMIT && sa->sa_len != buflen)
        sa->sa_family = sa->sa_len;
    sa->sa_len = static_cast<uint8_t>(buflen);
}

// On success the caller owns *mp and must free it; on failure the mbuf is already freed and *mp is
// not written. Names are limited to SOCK_MAXADDRLEN, other types to one page, or 4096 bytes if
// pagesize is not set.
int sockargs(struct mbuf **mp, const void *buf, size_t buflen, int type)
{
    size_t limit = type == MT_SONAME ? SOCK_MAXADDRLEN : static_cast<size_t>(pagesize > 0 ? pagesize : 4096);
    if (buflen > limit)
        return EINVAL;
    struct mbuf *m = m_get(M_WAIT, type);
    if (m == nullptr)
        return ENOBUFS;
    // Data beyond MLEN does not fit inside the mbuf itself. A missing M_EXT is how a failed
    // allocation of external storage shows.
    if (buflen > MLEN) {
        m_extmalloc(m, buflen, M_WAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return ENOBUFS;
        }
    }
    m->m_len = static_cast<int32_t>(buflen);
    if (buflen > 0) {
        if (int error = copyin(buf, mtod(m, void *), buflen)) {
            m_free(m);
            return error;
        }
    }
    // The layout fix reads both the length and the family byte, so a shorter name is left as it
    // came.
    if (type == MT_SONAME && buflen >= 2)
        sockargs_name_layout(mtod(m, struct sockaddr *), buflen);
    *mp = m;
    return 0;
}

// The file stays larval until f_data is set. The use count raised by new_bound_file is dropped on
// both paths, here on success and in undo_new_file when socreate fails.
int sys___socket30(struct lwp *l, const struct sys___socket30_args *uap, struct file **fpp)
{
    struct file *fp;
    if (int error = new_bound_file(l, &fp))
        return error;
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = DTYPE_SOCKET;
    fp->f_ops = &socketops;
    struct socket *so;
    if (int error = socreate(uap->domain, &so, uap->type, uap->protocol, l)) {
        undo_new_file(l, fp, true);
        return error;
    }
    fp->f_data = so;
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    if (fpp != nullptr)
        *fpp = fp;
    return 0;
}

int sys_bind(struct lwp *l, const struct sys_bind_args *uap)
{
    return with_socket(l, [&](struct socket *so) {
        struct mbuf *nam;
        if (int error = sockargs(&nam, uap->name, uap->namelen, MT_SONAME))
            return error;
        int error = sobind(so, nam, l);
        m_freem(nam);
        return error;
    });
}

int sys_listen(struct lwp *l, const struct sys_listen_args *uap)
{
    return with_socket(l, [&](struct socket *so) { return solisten(so, uap->backlog); });
}

int sys_shutdown(struct lwp *l, const struct sys_shutdown_args *uap)
{
    return with_socket(l, [&](struct socket *so) { return soshutdown(so, uap->how); });
}

// Starts the connection and, on a blocking socket, waits until SS_ISCONNECTING clears or so_error
// is set. A socket still connecting from an earlier call gets EBUSY.
int sys_connect(struct lwp *l, const struct sys_connect_args *uap)
{
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    if (so->so_state & SS_ISCONNECTING)
        return EBUSY;
    struct mbuf *nam;
    if (int error = sockargs(&nam, uap->name, uap->namelen, MT_SONAME))
        return error;
    bool interrupted = false;
    int error = soconnect(so, nam, l);
    if (error == 0) {
        // SS_ISCONNECTING is left set on this return, so the attempt goes on and a second connect
        // meets the EBUSY check above.
        if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) {
            m_freem(nam);
            return EINPROGRESS;
        }
        while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
            error = ltsleep_file(&so->so_timeo, PCATCH | (so->so_snd.sb_timeo ? PNORESTART : 0), "netcon", 0);
            if (error != 0) {
                // A wait past the client's share of procs ends as a timed-out connect does:
                // the connection goes on, and the caller hears it is in progress.
                interrupted = error == EINTR || error == ERESTART || error == EWOULDBLOCK;
                if (error == EWOULDBLOCK)
                    error = EINPROGRESS;
                if (error == EBADF)
                    error = ECONNABORTED;
                break;
            }
        }
        // The pending error is cleared as it is read, so it is reported once.
        if (error == 0) {
            error = so->so_error;
            so->so_error = 0;
        }
    }
    // An interrupted connect goes on; a later connect finds it still connecting.
    if (!interrupted)
        so->so_state &= ~SS_ISCONNECTING;
    m_freem(nam);
    // ERESTART is turned into EINTR: a restarted call would find SS_ISCONNECTING still set and
    // fail with EBUSY.
    return error == ERESTART ? EINTR : error;
}

// Waits for a ready connection, prepares a file, then takes the connection off the queue and fills
// in the peer's name. The client's name length is read once, before any sleep; it counts as 0 if
// either name pointer is null.
int sys_accept(struct lwp *l, const struct sys_accept_args *uap, struct file **nfpp)
{
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    struct file *lfp = l->l_fp;
    uint32_t namelen = uap->name != nullptr && uap->anamelen != nullptr ? *uap->anamelen : 0;
    if ((so->so_proto->pr_flags & PR_LISTEN) == 0)
        return EOPNOTSUPP;
    if ((so->so_options & SO_ACCEPTCONN) == 0)
        return EINVAL;
    if ((so->so_state & SS_NBIO) && so->so_qlen == 0)
        return EWOULDBLOCK;
    while (so->so_qlen == 0 && so->so_error == 0) {
        // A listener that can receive no more will get no connections, so the wait ends; the error
        // set here is picked up and cleared just below the loop.
        if (so->so_state & SS_CANTRCVMORE) {
            so->so_error = ECONNABORTED;
            break;
        }
        int error = ltsleep_file(&so->so_timeo, PCATCH | (so->so_rcv.sb_timeo ? PNORESTART : 0), "netcon", 0);
        if (error != 0)
            return error == EBADF ? ECONNABORTED : error;
    }
    if (so->so_error) {
        int error = so->so_error;
        so->so_error = 0;
        return error;
    }
    struct file *fp;
    // The file is obtained before the connection is dequeued, so a failure here leaves the
    // connection waiting for a later accept.
    if (int error = new_bound_file(l, &fp))
        return error;
    knote(so->so_rcv.sb_klist, 0);
    struct socket *so2 = so->so_q.tqh_first;
    if (so2 == nullptr || soqremque(so2, 1) == 0)
        panic("accept");
    fp->f_type = DTYPE_SOCKET;
    // The new file takes its flags and path from the listener's file.
    fp->f_flag = lfp->f_flag;
    fp->f_ops = &socketops;
    fp->f_data = so2;
    fp->f_path = lfp->f_path;
    struct mbuf *nam = m_get(M_WAIT, MT_SONAME);
    int error = nam == nullptr ? ENOBUFS : soaccept(so2, nam);
    if (error == 0 && uap->name != nullptr) {
        // The copy is cut to the shorter length: for a 16-byte name, room for 128 copies 16 bytes
        // and room for 8 copies 8. That copied length is what goes back to the client.
        if (namelen > static_cast<uint32_t>(nam->m_len))
            namelen = static_cast<uint32_t>(nam->m_len);
        error = copyout(mtod(nam, void *), uap->name, namelen);
        if (error == 0 && uap->anamelen != nullptr)
            *uap->anamelen = namelen;
    }
    if (error == 0) {
        fp->f_iflags &= ~FIF_LARVAL;
        fp->f_usecount--;
        if (nfpp != nullptr)
            *nfpp = fp;
    } else {
        (void)vyo_unbind(&l->l_ctp);
        // The bit is still set if m_get failed and soaccept never ran. soclose panics on a socket
        // with SS_NOFDREF set, so it must be clear before the file is closed.
        if (so2->so_state & SS_NOFDREF)
            so2->so_state &= ~SS_NOFDREF;   // the file owns it now; its close frees it
        // undo_new_file would not do here: the file already carries the socket, so it has to go
        // through a full close.
        closef(fp, l);
    }
    if (nam != nullptr)
        m_freem(nam);
    return error;
}

// Both files must already hold sockets; this call only joins them. One soconnect2 is enough for a
// stream pair, while datagram sockets are connected once in each direction.
int sys_socketpair(struct lwp *l, const struct sys_socketpair_args *uap)
{
    (void)l;
    if (uap->fp[0] == nullptr || uap->fp[1] == nullptr || uap->fp[0]->f_data == nullptr ||
        uap->fp[1]->f_data == nullptr)
        return EBADF;
    auto *so1 = static_cast<struct socket *>(uap->fp[0]->f_data);
    auto *so2 = static_cast<struct socket *>(uap->fp[1]->f_data);
    int error = soconnect2(so1, so2);
    if (error == 0 && so1->so_type == SOCK_DGRAM)
        error = soconnect2(so2, so1);
    return error;
}

int sys_getsockname(struct lwp *l, const struct sys_getsockname_args *uap)
{
    return with_socket(l, [&](struct socket *so) { return copy_name_out(so, PRU_SOCKADDR, uap->asa, uap->alen, l); });
}

int sys_getpeername(struct lwp *l, const struct sys_getpeername_args *uap)
{
    return with_socket(l, [&](struct socket *so) {
        if ((so->so_state & (SS_ISCONNECTED | SS_ISCONFIRMING)) == 0)
            return ENOTCONN;
        return copy_name_out(so, PRU_PEERADDR, uap->asa, uap->alen, l);
    });
}

int sys_setsockopt(struct lwp *l, const struct sys_setsockopt_args *uap)
{
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    // option_mbuf puts the value into a single mbuf with at most one cluster, so mclbytes is the
    // ceiling. sys_getsockopt cuts a larger size down instead of refusing it.
    if (uap->valsize > static_cast<uint32_t>(mclbytes))
        return EINVAL;
    struct mbuf *m = nullptr;
    if (uap->val != nullptr) {
        if (int error = option_mbuf(&m, uap->val, uap->valsize, M_WAIT))
            return error;
    }
    // sosetopt consumes the mbuf whether or not it succeeds, so it must not be freed here. A null
    // value pointer arrives there as a null mbuf.
    return sosetopt(so, uap->level, uap->name, m);
}

int sys_getsockopt(struct lwp *l, const struct sys_getsockopt_args *uap)
{
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    uint32_t valsize = 0;
    if (uap->val != nullptr && uap->avalsize != nullptr) {
        valsize = *uap->avalsize;
        if (valsize > static_cast<uint32_t>(mclbytes))
            valsize = static_cast<uint32_t>(mclbytes);
    }
    struct mbuf *m = nullptr;
    // A negative option name passes the client's value in as well.
    if (uap->name < 0 && uap->val != nullptr) {
        if (int error = option_mbuf(&m, uap->val, valsize, M_DONTWAIT))
            return error;
    }
    int error = sogetopt(so, uap->level, uap->name, &m);
    if (error == 0 && uap->val != nullptr && uap->avalsize != nullptr) {
        uint32_t done = 0;
        // Gathers the chain into one client buffer and stops when it is full: with room for 10
        // bytes and two mbufs of 8, it copies 8, then 2, and reports 10. After a failed copy the
        // client's size is left unchanged.
        for (struct mbuf *n = m; n != nullptr && done < valsize && error == 0; n = n->m_next) {
            uint32_t c = static_cast<uint32_t>(n->m_len);
            if (c > valsize - done)
                c = valsize - done;
            error = copyout(mtod(n, void *), static_cast<char *>(uap->val) + done, c);
            done += c;
        }
        if (error == 0)
            *uap->avalsize = done;
    }
    if (m != nullptr)
        m_freem(m);
    return error;
}

}  // extern "C"

namespace so_calls {

// Does not check len; callers must keep it within mclbytes, because a single cluster is all the
// room added beyond MLEN. As with sockargs, *mp is written only on success and then belongs to the
// caller.
int option_mbuf(struct mbuf **mp, const void *val, size_t len, int how)
{
    struct mbuf *m = m_get(how, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    if (len > MLEN) {
        m_clget(m, how);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return ENOBUFS;
        }
    }
    if (len > 0) {
        if (int error = copyin(val, mtod(m, void *), len)) {
            m_free(m);
            return error;
        }
    }
    m->m_len = static_cast<int32_t>(len);
    *mp = m;
    return 0;
}

// The protocol writes the name and its length into a zeroed mbuf for the request given,
// PRU_SOCKADDR or PRU_PEERADDR. A null alen counts as no room, so zero bytes are copied. Otherwise
// *alen becomes the number of bytes copied, which for a short buffer is less than the full name.
int copy_name_out(struct socket *so, int req, struct sockaddr *asa, uint32_t *alen, struct lwp *l)
{
    uint32_t len = alen != nullptr ? *alen : 0;
    struct mbuf *m = m_getclr(M_WAIT, MT_SONAME);
    if (m == nullptr)
        return ENOBUFS;
    int error = so->so_proto->pr_usrreq(so, req, nullptr, m, nullptr, l);
    if (error == 0) {
        if (len > static_cast<uint32_t>(m->m_len))
            len = static_cast<uint32_t>(m->m_len);
        error = copyout(mtod(m, void *), asa, len);
        if (error == 0 && alen != nullptr)
            *alen = len;
    }
    m_freem(m);
    return error;
}

}  // namespace so_calls

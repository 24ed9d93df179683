// Sending and receiving socket calls: the vector, names and control data of sendto, sendmsg,
// recvfrom and recvmsg around the socket's so_send and so_receive.
#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys/kern/copy.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/kern/proc.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/socket/socket_calls_internal.h"
#include "sys/kern/uio.h"

using namespace so_calls;

// Moves a client's message through a socket. The flat forms build a one-piece header and the
// message forms copy the caller's vector; both then meet in sendit or recvit, which raise the
// file's use count, look up the socket, turn the vector into a transfer descriptor and call
// so_send or so_receive. The byte count is the drop in uio_resid across that call, so a transfer
// that was interrupted after moving data is reported as a short success. On receive, names and
// control data are copied out after the data, and the header is updated in place for the wrapper
// to hand back.
extern "C" int unp_discard(void *record);

namespace {

// A passed descriptor inside a rights message.
constexpr size_t RIGHTS_RECORD = 60;

// The caller's vector, copied: on the stack up to UIO_SMALLIOV pieces, else from M_IOV.
class IovCopy {
public:
    // Meant for one call per object, since a second would overwrite heap_. Eight pieces stay in
    // small_, nine go to the heap, and a negative count gets the same EMSGSIZE as one above 1024.
    int take(const iov_t *src, int n)
    {
        if (n < 0 || n > UIO_MAXIOV)
            return EMSGSIZE;
        if (n > UIO_SMALLIOV) {
            heap_ = static_cast<iov_t *>(malloc_bsd(sizeof(iov_t) * static_cast<size_t>(n), M_IOV, 0));
            if (heap_ == nullptr)
                return ENOMEM;
        }
        iov_ = heap_ != nullptr ? heap_ : small_;
        // With no pieces the source is not touched, so it may be null.
        if (n > 0)
            std::memcpy(iov_, src, sizeof(iov_t) * static_cast<size_t>(n));
        n_ = n;
        return 0;
    }
    ~IovCopy()
    {
        if (heap_ != nullptr)
            free_bsd(heap_, M_IOV);
    }
    iov_t *data() { return iov_; }
    int count() const { return n_; }
    bool on_heap() const { return heap_ != nullptr; }

private:
    iov_t small_[UIO_SMALLIOV];
    iov_t *heap_ = nullptr;
    // May point into the object itself, so an IovCopy must not be copied or moved; the heap block
    // would also be freed twice.
    iov_t *iov_ = small_;
    int n_ = 0;
};

// A transfer descriptor over the client's message for the vector's lengths: 0 or EINVAL for
// a negative length or total.
int client_uio(struct lwp *l, iov_t *iov, int n, enum uio_rw rw, struct uio *uio)
{
    *uio = {};
    // The vector is referenced, not copied, so it has to outlive the transfer.
    uio->uio_iov = iov;
    uio->uio_iovcnt = n;
    uio->uio_rw = rw;
    uio->uio_vmspace = &l->l_vm;
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        if (static_cast<ssize_t>(iov[i].iov_len) < 0)
            return EINVAL;
        total += iov[i].iov_len;
        // Checking after each addition keeps the sum from wrapping: pieces of 0x7fffffff and 1
        // bytes fail here at the second one.
        if (static_cast<ssize_t>(total) < 0 || total > static_cast<size_t>(INT32_MAX))
            return EINVAL;
    }
    uio->uio_resid = total;
    return 0;
}

// A message header with one piece {buf, len} and the name, as sendto and recvfrom give them.
void one_piece(struct msghdr *msg, iov_t *iov, void *buf, size_t len, void *name, uint32_t namelen)
{
    *msg = {};
    SETIOV(iov, buf, len);
    msg->msg_name = name;
    msg->msg_namelen = namelen;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

// Errors that merely stopped a transfer early; the callers drop them once some bytes have moved.
bool interrupted(int error)
{
    return error == ERESTART || error == EINTR || error == EWOULDBLOCK;
}

bool is_rights(const struct mbuf *m)
{
    // The header fields may be read only if the mbuf holds a whole header.
    if (m->m_len < static_cast<int32_t>(sizeof(struct cmsghdr)))
        return false;
    const auto *cm = mtod(m, const struct cmsghdr *);
    return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS;
}

// Copies the control messages out one behind the other, each at a 4-byte boundary; what does
// not fit is cut (MSG_CTRUNC) and the descriptors it carried are discarded.
int copy_control_out(struct msghdr *mp, struct mbuf *control, bool peek)
{
    // With room for 20 bytes and messages of 14 and 12, the first is copied and used becomes 16;
    // the second finds 4 left, is cut to 4 and sets MSG_CTRUNC. msg_controllen ends at 20 and
    // total at 26.
    size_t room = mp->msg_controllen;
    auto *dst = static_cast<char *>(mp->msg_control);
    size_t used = 0;
    uint32_t total = 0;
    for (struct mbuf *m = control; m != nullptr; m = m->m_next) {
        total += static_cast<uint32_t>(m->m_len);
        size_t len = static_cast<size_t>(m->m_len);
        size_t left = room > used ? room - used : 0;
        size_t tocopy = len;
        if (left < len) {
            mp->msg_flags |= MSG_CTRUNC;
            tocopy = left;
            // A peek leaves the record queued in the socket, so its descriptors must survive for
            // the real receive.
            if (!peek && is_rights(m))
                adjust_rights(m, static_cast<int>(tocopy));
        }
        if (tocopy > 0)
            if (int error = copyout(mtod(m, void *), dst + used, tocopy))
                return error;
        used += tocopy;
        // Padding is capped at room, so the reported length never exceeds the client's buffer.
        if (tocopy == len)
            used = CMSG_ALIGN(used) < room ? CMSG_ALIGN(used) : room;
    }
    mp->msg_controllen = static_cast<uint32_t>(used);
    if (static_cast<unsigned>(mp->msg_flags) & MSG_RECV32)
        mp->msg_controltot = total;
    return 0;
}

}  // namespace

extern "C" {

// A record cut partway counts as lost. With three records (180 bytes) behind the header and len
// 130 past it, 130 / 60 keeps two and the third is discarded.
void adjust_rights(struct mbuf *m, int len)
{
    if (m == nullptr || !is_rights(m))
        return;
    const auto *cm = mtod(m, const struct cmsghdr *);
    // The smaller of the two lengths bounds the loop to bytes the mbuf really holds.
    size_t msglen = cm->cmsg_len < static_cast<uint32_t>(m->m_len) ? cm->cmsg_len : static_cast<size_t>(m->m_len);
    if (msglen <= CMSG_HDRLEN)
        return;
    size_t records = (msglen - CMSG_HDRLEN) / RIGHTS_RECORD;
    // The comparison comes first because the unsigned subtraction would wrap for a len shorter
    // than the header; then nothing is kept.
    size_t kept = len > static_cast<int>(CMSG_HDRLEN) ? (static_cast<size_t>(len) - CMSG_HDRLEN) / RIGHTS_RECORD : 0;
    char *base = mtod(m, char *) + CMSG_HDRLEN;
    for (size_t i = kept; i < records; i++)
        (void)unp_discard(base + i * RIGHTS_RECORD);
}

int sendit(struct lwp *l, int s, const struct msghdr *mp, int flags, ssize_t *count)
{
    (void)s;
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    struct uio auio;
    if (int error = client_uio(l, mp->msg_iov, mp->msg_iovlen, UIO_WRITE, &auio))
        return error;
    struct mbuf *to = nullptr, *control = nullptr;
    if (mp->msg_name != nullptr)
        if (int error = sockargs(&to, mp->msg_name, mp->msg_namelen, MT_SONAME))
            return error;
    if (mp->msg_control != nullptr) {
        int error = mp->msg_controllen < CMSG_HDRLEN
                        ? EINVAL
                        : sockargs(&control, mp->msg_control, mp->msg_controllen, MT_CONTROL);
        // The name mbuf already exists here and must be released before leaving.
        if (error != 0) {
            if (to != nullptr)
                m_freem(to);
            return error;
        }
    }
    size_t len = auio.uio_resid;
    // Control is handed over to so_send and not freed afterwards, while the name stays ours and is
    // freed below on success and failure alike.
    int error = so->so_send(so, to, &auio, nullptr, control, flags, l);
    if (error != 0 && auio.uio_resid != len && interrupted(error))
        error = 0;
    // EPIPE is not among the interrupted errors, so the signal is raised even if part of the data
    // went out.
    if (error == EPIPE && (flags & MSG_NOSIGNAL) == 0)
        (void)psignal(l, SIGPIPE);
    if (error == 0 && count != nullptr)
        *count = static_cast<ssize_t>(len - auio.uio_resid);
    if (to != nullptr)
        m_freem(to);
    return error;
}

int sys_sendto(struct lwp *l, const struct sys_sendto_args *uap, ssize_t *count)
{
    iov_t iov;
    struct msghdr msg;
    one_piece(&msg, &iov, const_cast<void *>(uap->buf), uap->len, const_cast<struct sockaddr *>(uap->to), uap->tolen);
    return sendit(l, uap->s, &msg, uap->flags, count);
}

int sys_sendmsg(struct lwp *l, const struct sys_sendmsg_args *uap, ssize_t *count)
{
    struct msghdr msg = {};
    // Copies up to msg_controltot only, as a sender's header need not fill the last two words. The
    // header's own msg_flags is not used; the flags argument is.
    std::memcpy(&msg, uap->msg, offsetof(struct msghdr, msg_controltot));
    IovCopy iov;
    if (int error = iov.take(msg.msg_iov, msg.msg_iovlen))
        return error;
    msg.msg_iov = iov.data();
    return sendit(l, uap->s, &msg, uap->flags, count);
}

int recvit(struct lwp *l, int s, struct msghdr *mp, uint32_t *namelenp, ssize_t *count)
{
    (void)s;
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    struct uio auio;
    if (int error = client_uio(l, mp->msg_iov, mp->msg_iovlen, UIO_READ, &auio))
        return error;
    // The 32-bit form hands the receive its control cookie through a carrier that is never freed.
    uint32_t *cookie = &mp->msg_cookie;
    struct mbuf carrier = {};
    // The carrier's data is the pointer to msg_cookie itself, not the cookie's value, hence the
    // length of one pointer.
    carrier.m_data = reinterpret_cast<char *>(&cookie);
    carrier.m_len = sizeof cookie;
    bool recv32 = (static_cast<unsigned>(mp->msg_flags) & MSG_RECV32) != 0;
    struct mbuf *from = nullptr;
    struct mbuf *control = recv32 && mp->msg_control != nullptr ? &carrier : nullptr;
    if (recv32)
        mp->msg_controltot = 0;
    size_t len = auio.uio_resid;
    int error = so->so_receive(so, &from, &auio, nullptr, mp->msg_control != nullptr ? &control : nullptr,
                               &mp->msg_flags);
    // A carrier still in place means no control mbuf came back. It lives on this stack, so it must
    // reach neither the copy-out nor m_freem.
    if (control == &carrier)
        control = nullptr;
    if (error != 0 && auio.uio_resid != len && interrupted(error))
        error = 0;
    if (error == 0) {
        if (count != nullptr)
            *count = static_cast<ssize_t>(len - auio.uio_resid);
        if (mp->msg_name != nullptr) {
            // The name is cut to the smaller length: 28 bytes of room and a 16-byte address give
            // 16, and no address gives 0.
            uint32_t nlen = mp->msg_namelen;
            if (from == nullptr)
                nlen = 0;
            else if (nlen > static_cast<uint32_t>(from->m_len))
                nlen = static_cast<uint32_t>(from->m_len);
            if (nlen > 0)
                error = copyout(mtod(from, void *), mp->msg_name, nlen);
            mp->msg_namelen = nlen;
            if (error == 0 && namelenp != nullptr)
                *namelenp = nlen;
        }
        if (error == 0 && mp->msg_control != nullptr)
            error = copy_control_out(mp, control, (mp->msg_flags & MSG_PEEK) != 0);
    }
    if (from != nullptr)
        m_freem(from);
    if (control != nullptr)
        m_freem(control);
    return error;
}

int sys_recvfrom(struct lwp *l, const struct sys_recvfrom_args *uap, ssize_t *count)
{
    iov_t iov;
    struct msghdr msg;
    // The length is read only if both pointers are given; without a name buffer recvit leaves
    // *fromlenaddr untouched.
    one_piece(&msg, &iov, uap->buf, uap->len, uap->from,
              uap->from != nullptr && uap->fromlenaddr != nullptr ? *uap->fromlenaddr : 0);
    msg.msg_flags = uap->flags;
    return recvit(l, uap->s, &msg, uap->fromlenaddr, count);
}

int sys_recvmsg(struct lwp *l, const struct sys_recvmsg_args *uap, ssize_t *count)
{
    // Works on a copy, so a failed call leaves the caller's header as it was.
    struct msghdr msg = *uap->msg;
    iov_t *client_iov = msg.msg_iov;
    IovCopy iov;
    if (int error = iov.take(msg.msg_iov, msg.msg_iovlen))
        return error;
    msg.msg_iov = iov.data();
    msg.msg_flags = uap->flags;
    int error = recvit(l, uap->s, &msg, nullptr, count);
    if (error == 0) {
        // The caller's vector pointer is put back first, since the local copy dies on return.
        msg.msg_iov = client_iov;
        *uap->msg = msg;
    }
    return error;
}

}  // extern "C"

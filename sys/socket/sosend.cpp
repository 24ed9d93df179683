// Sending on a socket. A write's already-received clusters (the proc's held message chain)
// become the packet as they are; the rest of the data is read from the client straight into
// fresh mbufs, up to 32 pieces per read, at the proc's running offset in the client's message.
#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/so_user.h"
#include "sys/socket/socket_internal.h"
#include "sys/kern/uio.h"

using namespace so_impl;

namespace {

// Most pieces one read from the client fills.
constexpr int SEND_READ_BATCH = 32;
// Out-of-band data may exceed the buffer by this much.
constexpr long OOB_EXTRA = 1024;

// Reads from the client in batches: pieces are collected and read together at the offset
// where the batch began.
class ClientReader {
public:
    explicit ClientReader(struct lwp *l) : l_(l) {}

    // Queues {p, len} as the next bytes of the client's message.
    int add(char *p, size_t len)
    {
        if (n_ == SEND_READ_BATCH)
            if (int error = flush())
                return error;
        // A batch begins where the client's message has been consumed up to now.
        if (n_ == 0)
            start_ = l_->l_offset;
        SETIOV(&iov_[n_], p, len);
        want_ += len;
        n_++;
        return 0;
    }

    int flush()
    {
        if (n_ == 0)
            return 0;
        ssize_t got = MsgReadv_r(l_->l_ctp.rcvid, iov_, n_, start_);
        n_ = 0;
        size_t want = want_;
        want_ = 0;
        if (got < 0)
            return static_cast<int>(-got);
        // A client that sent less than it announced gets an error: the rest of the mbufs would
        // otherwise go out with whatever they held before.
        if (static_cast<size_t>(got) != want)
            return EFAULT;
        return 0;
    }

private:
    struct lwp *l_;
    size_t start_ = 0;
    iov_t iov_[SEND_READ_BATCH];
    int n_ = 0;
    size_t want_ = 0;
};

// Makes a held mbuf fit to start a packet. With external storage the header goes over the
// unused inline area; inline data would be overwritten by it, so such data moves into a fresh
// header mbuf instead. Null when that mbuf cannot be had.
struct mbuf *held_as_packet(struct mbuf *m)
{
    if (m->m_flags & M_PKTHDR)
        return m;
    if (m->m_flags & M_EXT) {
        m->m_flags |= M_PKTHDR;
        std::memset(&m->m_pkthdr, 0, sizeof m->m_pkthdr);
        return m;
    }
    struct mbuf *n = m_gethdr(M_DONTWAIT, m->m_type);
    if (n == nullptr || m->m_len > MHLEN) {
        if (n != nullptr)
            m_free(n);
        return nullptr;
    }
    std::memcpy(mtod(n, void *), mtod(m, void *), static_cast<size_t>(m->m_len));
    n->m_len = m->m_len;
    n->m_flags |= m->m_flags & M_EOR;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    m_free(m);
    return n;
}

struct SendState {
    struct socket *so;
    struct uio *uio;
    struct lwp *l;
    bool atomic;
    bool client;        // the data lies in the client's message
    long resid;
    long space;
};

// Appends the next held mbuf to the chain: 1 when one was taken, 0 when none is held, or
// -errno.
int take_held(SendState &st, struct mbuf **top, struct mbuf ***mp)
{
    struct lwp *l = st.l;
    if (!st.client || l == nullptr || l->l_held == nullptr)
        return 0;
    struct mbuf *m = l->l_held;
    if (*top == nullptr) {
        m = held_as_packet(m);
        if (m == nullptr)
            return -ENOBUFS;
        m->m_pkthdr.len = 0;
    }
    l->l_held = m->m_next;
    m->m_next = nullptr;
    // The front end clips the chain to the write; a longer one is clipped here.
    if (m->m_len > st.resid)
        m->m_len = static_cast<int32_t>(st.resid);
    long len = m->m_len;
    uio_skip(st.uio, static_cast<size_t>(len));
    l->l_offset += static_cast<size_t>(len);
    st.space -= len;
    st.resid -= len;
    if (*top == nullptr)
        *top = m;
    (*top)->m_pkthdr.len += static_cast<int32_t>(len);
    **mp = m;
    *mp = &m->m_next;
    return 1;
}

// A fresh mbuf for the next piece of the data, its bytes queued for the client read (or
// copied from stack memory): 0 or an errno.
int take_fresh(SendState &st, ClientReader &reader, struct mbuf **top, struct mbuf ***mp)
{
    struct mbuf *m;
    long mlen;
    if (*top == nullptr) {
        m = m_gethdr(M_WAIT, MT_DATA);
        mlen = MHLEN;
        if (m != nullptr) {
            m->m_pkthdr.len = 0;
            m->m_pkthdr.rcvif = nullptr;
        }
    } else {
        m = m_get(M_WAIT, MT_DATA);
        mlen = MLEN;
    }
    if (m == nullptr)
        return ENOBUFS;
    long len;
    bool cluster = false;
    if (st.resid >= MINCLSIZE && st.space >= mclbytes) {
        m_clget(m, M_WAIT);
        cluster = (m->m_flags & M_EXT) != 0;
    }
    if (cluster) {
        if (st.atomic && *top == nullptr) {
            // Room for the protocols' headers in front of the first cluster of a record.
            long room = mclbytes - max_hdr;
            len = st.resid < room ? st.resid : room;
            m->m_data += max_hdr;
        } else {
            len = st.resid < mclbytes ? st.resid : mclbytes;
        }
    } else {
        len = st.resid < mlen ? st.resid : mlen;
        if (len > st.space)
            len = st.space > 0 ? st.space : 0;
        if (st.atomic && *top == nullptr && len < mlen)
            MH_ALIGN(m, static_cast<int>(len));
    }
    st.space -= len;
    m->m_len = static_cast<int32_t>(len);
    if (*top == nullptr)
        *top = m;
    (*top)->m_pkthdr.len += static_cast<int32_t>(len);
    **mp = m;
    *mp = &m->m_next;
    if (st.client) {
        if (int error = reader.add(mtod(m, char *), static_cast<size_t>(len)))
            return error;
        uio_skip(st.uio, static_cast<size_t>(len));
        st.l->l_offset += static_cast<size_t>(len);
    } else if (int error = uiomove(mtod(m, char *), static_cast<size_t>(len), st.uio)) {
        return error;
    }
    st.resid -= len;
    return 0;
}

// Builds the next packet from the descriptor until the data or the space runs out.
int build_chain(SendState &st, int flags, struct mbuf **top)
{
    ClientReader reader(st.l);
    struct mbuf **mp = top;
    do {
        int r = take_held(st, top, &mp);
        if (r < 0)
            return -r;
        if (r == 0)
            if (int error = take_fresh(st, reader, top, &mp))
                return error;
        if (st.resid <= 0) {
            if ((flags & MSG_EOR) && *top != nullptr)
                (*top)->m_flags |= M_EOR;
            break;
        }
    } while (st.space > 0);
    return st.client ? reader.flush() : 0;
}

// The held mbufs that remain start the next packet: the first must carry a header.
void fix_held_head(struct lwp *l)
{
    if (l == nullptr || l->l_held == nullptr || (l->l_held->m_flags & M_PKTHDR))
        return;
    struct mbuf *m = held_as_packet(l->l_held);
    if (m != nullptr)
        l->l_held = m;
}

}  // namespace

extern "C" int sosend(struct socket *so, struct mbuf *addr, struct uio *uio, struct mbuf *top,
                      struct mbuf *control, int flags, struct lwp *l)
{
    SendState st{};
    st.so = so;
    st.uio = uio;
    st.l = l;
    st.atomic = (so->so_proto->pr_flags & PR_ATOMIC) != 0;
    st.client = uio != nullptr && uio_is_client(uio) && l != nullptr;
    st.resid = uio != nullptr ? static_cast<long>(uio->uio_resid) : (top != nullptr ? top->m_pkthdr.len : 0);
    bool dontroute = (flags & MSG_DONTROUTE) && (so->so_options & SO_DONTROUTE) == 0 && st.atomic;
    bool packet = st.atomic || top != nullptr;
    int error = 0;
    long clen = control != nullptr ? control->m_len : 0;
    if (struct proc_shared *pr = proc_record(l))
        pr->p_msgsnd++;
    if (st.resid < 0 || (uio != nullptr && uio->uio_resid > static_cast<size_t>(INT32_MAX))) {
        error = EINVAL;
        goto out;
    }
    // A user whose sockets hold their share of the cluster pool unread gets no more of it.
    if ((error = so_user_may_send(so)) != 0)
        goto out;
restart:
    if ((error = sblock(&so->so_snd, (flags & MSG_DONTWAIT) == 0)) != 0)
        goto out;
    do {
        if (so->so_state & SS_CANTSENDMORE) {
            error = EPIPE;
            goto release;
        }
        if (so->so_error) {
            error = so->so_error;
            so->so_error = 0;
            goto release;
        }
        if ((so->so_state & SS_ISCONNECTED) == 0) {
            if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
                if ((so->so_state & SS_ISCONFIRMING) == 0 && !(st.resid == 0 && clen != 0)) {
                    error = ENOTCONN;
                    goto release;
                }
            } else if (addr == nullptr) {
                error = EDESTADDRREQ;
                goto release;
            }
        }
        st.space = sbspace(&so->so_snd);
        if (flags & MSG_OOB)
            st.space += OOB_EXTRA;
        if ((packet && st.resid > static_cast<long>(so->so_snd.sb_hiwat)) ||
            clen > static_cast<long>(so->so_snd.sb_hiwat)) {
            error = EMSGSIZE;
            goto release;
        }
        if (st.space < st.resid + clen &&
            (packet || st.space < so->so_snd.sb_lowat || st.space < clen)) {
            // Nothing is read from the client while there is no room for it.
            if ((so->so_state & SS_NBIO) || (flags & MSG_DONTWAIT)) {
                error = EWOULDBLOCK;
                goto release;
            }
            // Room made while the unlock let another writer and the procs before it run is
            // looked at again.
            error = sbunlock_wait(&so->so_snd, so);
            if (error != 0) {
                if (error == EBADF)
                    error = EPIPE;
                goto out;
            }
            goto restart;
        }
        st.space -= clen;
        do {
            if (uio == nullptr) {
                st.resid = 0;
                if (flags & MSG_EOR)
                    top->m_flags |= M_EOR;
            } else if ((error = build_chain(st, flags, &top)) != 0) {
                goto release;
            }
            if (so->so_state & SS_CANTSENDMORE) {
                error = EPIPE;
                goto release;
            }
            if (dontroute)
                so->so_options |= SO_DONTROUTE;
            if (st.resid > 0)
                so->so_state |= SS_MORETOCOME;
            error = so->so_proto->pr_usrreq(so, (flags & MSG_OOB) ? PRU_SENDOOB : PRU_SEND, top, addr, control,
                                            curlwp);
            if (dontroute)
                so->so_options &= ~SO_DONTROUTE;
            if (st.resid > 0)
                so->so_state &= ~SS_MORETOCOME;
            // The chain and the control data are the protocol's now.
            clen = 0;
            control = nullptr;
            top = nullptr;
            fix_held_head(l);
            if (error != 0)
                goto release;
        } while (st.resid > 0 && st.space > 0);
    } while (st.resid > 0);
release:
    sbunlock(&so->so_snd);
out:
    if (top != nullptr)
        m_freem(top);
    if (control != nullptr)
        m_freem(control);
    return error;
}

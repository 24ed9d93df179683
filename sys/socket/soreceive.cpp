// Receiving on a socket. A receive into a client's message copies nothing: it records
// pointers into the socket buffer's mbufs as pieces of the proc's reply vector, keeps the
// mbufs it took on the proc's free-after-reply chain, and writes a full vector to the client
// in one call whenever it runs out of pieces.
#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_internal.h"
#include "sys/kern/uio.h"

using namespace so_impl;

namespace {

// Where received data goes: pieces of the proc's reply vector, or copies through the uio.
class Sink {
public:
    Sink(struct lwp *l, struct uio *uio) : l_(l), uio_(uio)
    {
        if (l != nullptr && uio_is_client(uio) && so_reply_iov(l) != nullptr && so_reply_count(l) != nullptr &&
            so_reply_chain(l) != nullptr && *so_reply_count(l) > 0) {
            vec_ = true;
            iov_ = so_reply_iov(l);
            cap_ = *so_reply_count(l);
            *so_reply_count(l) = 0;
            chain_ = so_reply_chain(l);
            batch_off_ = l->l_offset;
        }
    }

    // len bytes at p go to the client next. `owned` (taken off the buffer) is freed after the
    // reply; without it the bytes stay in a buffer mbuf and the piece is pending.
    int piece(char *p, size_t len, struct mbuf *owned)
    {
        if (!vec_) {
            int error = uiomove(p, len, uio_);
            if (owned != nullptr)
                m_freem(owned);
            return error;
        }
        if (n_ == cap_)
            if (int error = flush())
                return error;
        SETIOV(&iov_[n_], p, len);
        n_++;
        uio_skip(uio_, len);
        l_->l_offset += len;
        if (owned != nullptr) {
            struct mbuf *last = owned;
            while (last->m_next != nullptr)
                last = last->m_next;
            last->m_next = *chain_;
            *chain_ = owned;
        } else {
            pending_ = true;
        }
        return 0;
    }

    // Writes the pieces gathered so far to the client at the offset where they belong.
    int flush()
    {
        if (!vec_ || n_ == 0)
            return 0;
        ssize_t r = MsgWritev_r(l_->l_ctp.rcvid, iov_, n_, batch_off_);
        n_ = 0;
        batch_off_ = l_->l_offset;
        batched_ = true;
        pending_ = false;
        m_freem(*chain_);
        *chain_ = nullptr;
        return r < 0 ? static_cast<int>(-r) : 0;
    }

    // Pieces point into mbufs that are still in the buffer.
    bool pending() const { return pending_; }
    int flush_pending() { return pending_ ? flush() : 0; }

    // The end of the receive: a read written in batches writes the rest the same way, else the
    // pieces stay for the caller's reply.
    int finish(int error)
    {
        if (!vec_)
            return error;
        if (batched_) {
            int e = flush();
            if (error == 0)
                error = e;
        }
        *so_reply_count(l_) = n_;
        return error;
    }

    bool vector() const { return vec_; }

private:
    struct lwp *l_;
    struct uio *uio_;
    bool vec_ = false;
    iov_t *iov_ = nullptr;
    int cap_ = 0;
    int n_ = 0;
    struct mbuf **chain_ = nullptr;
    size_t batch_off_ = 0;
    bool batched_ = false;
    bool pending_ = false;
};

// The control cookie of the 32-bit receive form: its carrier mbuf holds a pointer to it.
uint32_t *cookie_word(struct mbuf **controlp, int flags)
{
    if (!(static_cast<unsigned>(flags) & MSG_RECV32) || controlp == nullptr || *controlp == nullptr ||
        (*controlp)->m_len < static_cast<int32_t>(sizeof(uint32_t *)))
        return nullptr;
    uint32_t *word;
    std::memcpy(&word, mtod(*controlp, const void *), sizeof word);
    return word;
}

// The receive lock is released with pending pieces written first when another reader waits:
// once it runs, the mbufs they point into may go.
void release(struct socket *so, Sink &sink, int *error)
{
    if ((so->so_rcv.sb_flags & SB_WANT) && sink.pending()) {
        int e = sink.flush_pending();
        if (*error == 0)
            *error = e;
    }
    sbunlock(&so->so_rcv);
}

int receive_oob(struct socket *so, struct uio *uio, int flags, struct lwp *l)
{
    struct mbuf *m = m_get(M_WAIT, MT_DATA);
    if (m == nullptr)
        return ENOBUFS;
    int error = so->so_proto->pr_usrreq(so, PRU_RCVOOB, m,
                                        reinterpret_cast<struct mbuf *>(static_cast<intptr_t>(flags & MSG_PEEK)),
                                        nullptr, l);
    while (error == 0 && m != nullptr && uio->uio_resid > 0) {
        size_t n = uio->uio_resid < static_cast<size_t>(m->m_len) ? uio->uio_resid : static_cast<size_t>(m->m_len);
        error = uiomove(mtod(m, char *), n, uio);
        m = m_free(m);
    }
    if (m != nullptr)
        m_freem(m);
    return error;
}

// Whether a receive takes what is there now instead of waiting for more.
bool take_now(const struct socket *so, const struct uio *uio, int flags)
{
    const struct sockbuf *sb = &so->so_rcv;
    const struct mbuf *m = sb->sb_mb;
    if (m == nullptr)
        return false;
    uint16_t prf = so->so_proto->pr_flags;
    long cc = sb->sb_cc;
    long resid = static_cast<long>(uio->uio_resid);
    bool waitall = (flags & MSG_WAITALL) && (prf & PR_RECWAITALL) == 0 && resid <= static_cast<long>(sb->sb_hiwat);
    return (flags & MSG_DONTWAIT) || cc >= resid || (cc >= sb->sb_lowat && !waitall) || m->m_nextpkt != nullptr ||
           (prf & PR_ATOMIC);
}

bool record_has_mark(const struct mbuf *m)
{
    for (; m != nullptr; m = m->m_next)
        if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR))
            return true;
    return false;
}

// Where a peek goes on after a wait: it left everything in the buffer, so the bytes it already
// gave (after the record's name and control) are passed over; moff is the offset into the mbuf
// it stops in.
struct mbuf *peek_resume(struct mbuf *m, long given, long *moff)
{
    while (m != nullptr && (m->m_type == MT_SONAME || m->m_type == MT_CONTROL))
        m = m->m_next;
    while (m != nullptr && given >= m->m_len) {
        given -= m->m_len;
        m = m->m_next;
    }
    *moff = m != nullptr ? given : 0;
    return m;
}

}  // namespace

extern "C" int soreceive(struct socket *so, struct mbuf **paddr, struct uio *uio, struct mbuf **mp0,
                         struct mbuf **controlp, int *flagsp)
{
    struct lwp *l = curlwp;
    const struct protosw *pr = so->so_proto;
    bool atomic = (pr->pr_flags & PR_ATOMIC) != 0;
    int flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
    uint32_t *cookie = cookie_word(controlp, flags);
    int ext_mode = cookie != nullptr ? DOM_EXTERNALIZE_HDR32 : 0;
    struct mbuf **mp = mp0;
    Sink sink(l, uio);
    int error = 0;
    size_t orig_resid = uio->uio_resid;
    int type = 0;
    // The file was closed while this read waited: what the buffer holds is taken as it is.
    bool file_closed = false;

    if (paddr != nullptr)
        *paddr = nullptr;
    if (controlp != nullptr)
        *controlp = nullptr;
    if (flags & MSG_OOB)
        return sink.finish(receive_oob(so, uio, flags, l));
    if (mp != nullptr)
        *mp = nullptr;
    if ((so->so_state & SS_ISCONFIRMING) && uio->uio_resid > 0)
        (void)pr->pr_usrreq(so, PRU_RCVD, nullptr, nullptr, nullptr, l);

restart:
    if ((error = sblock(&so->so_rcv, (flags & MSG_DONTWAIT) == 0)) != 0)
        return sink.finish(error);
    // A read that takes bytes takes those of the receive ring first, in their order.
    if ((flags & MSG_PEEK) == 0 && so->so_rxring != nullptr)
        so_rxring_claim(so);
    // A datagram socket's read takes the first datagram the ring still holds (a peek sees it at
    // the front of the buffer and takes nothing).
    if ((flags & MSG_PEEK) == 0 && so->so_dgring != nullptr)
        so_dgring_claim(so, 0);
    struct mbuf *m = so->so_rcv.sb_mb;
    if (file_closed && m == nullptr)
        goto release;
    if (!file_closed && !take_now(so, uio, flags)) {
        if (so->so_error) {
            if (m == nullptr) {
                error = so->so_error;
                if ((flags & MSG_PEEK) == 0)
                    so->so_error = 0;
                goto release;
            }
        } else if (so->so_state & SS_CANTRCVMORE) {
            if (m == nullptr)
                goto release;
        } else if (m == nullptr || !record_has_mark(m)) {
            if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 && (pr->pr_flags & PR_CONNREQUIRED)) {
                error = ENOTCONN;
                goto release;
            }
            if (uio->uio_resid == 0)
                goto release;
            if ((so->so_state & SS_NBIO) || (flags & MSG_DONTWAIT)) {
                error = EWOULDBLOCK;
                goto release;
            }
            bool claims = (flags & MSG_PEEK) == 0 && so->so_rxring != nullptr;
            if (claims)
                so_rxring_wait(so, 1);
            so_dgring_wait(so, 1);
            error = sbunlock_wait(&so->so_rcv, so);
            so_dgring_wait(so, 0);
            if (claims)
                so_rxring_wait(so, 0);
            if (error == EBADF) {
                // The file was closed: what is there is taken, without waiting for more
                // (however little it is against the low-water mark).
                if (so->so_rcv.sb_mb == nullptr)
                    return sink.finish(0);
                flags &= ~MSG_WAITALL;
                file_closed = true;
                error = 0;
            }
            if (error != 0)
                return sink.finish(error);
            goto restart;
        }
    }
    {
        if (struct proc_shared *prec = proc_record(l))
            prec->p_msgrcv++;
        if (cookie != nullptr) {
            if (*cookie == 0) {
                if (so->so_ctlcnt == 0)
                    so->so_ctlcnt = 1;
                *cookie = static_cast<uint32_t>(so->so_ctlcnt);
            } else if (*cookie != static_cast<uint32_t>(so->so_ctlcnt)) {
                sbunlock(&so->so_rcv);
                return sink.finish(EILSEQ);
            }
        }
        struct mbuf *nextrecord = m->m_nextpkt;
        if (((pr->pr_flags & PR_ADDR) || (pr->pr_flags & PR_ADDR_OPT)) && m->m_type == MT_SONAME) {
            orig_resid = 0;
            if (flags & MSG_PEEK) {
                if (paddr != nullptr)
                    *paddr = m_copym(m, 0, m->m_len, M_DONTWAIT);
                m = m->m_next;
            } else {
                sbfree(&so->so_rcv, m);
                so->so_rcv.sb_mb = m->m_next;
                m->m_next = nullptr;
                if (paddr != nullptr)
                    *paddr = m;
                else
                    m_free(m);
                m = so->so_rcv.sb_mb;
            }
        }
        struct domain *dom = pr->pr_domain;
        while (m != nullptr && m->m_type == MT_CONTROL && error == 0) {
            bool rights = m->m_len >= static_cast<int32_t>(sizeof(struct cmsghdr)) &&
                          mtod(m, struct cmsghdr *)->cmsg_level == SOL_SOCKET &&
                          mtod(m, struct cmsghdr *)->cmsg_type == SCM_RIGHTS;
            if (flags & MSG_PEEK) {
                if (controlp != nullptr) {
                    *controlp = m_copym(m, 0, m->m_len, M_DONTWAIT);
                    if (*controlp != nullptr && rights && dom != nullptr && dom->dom_externalize != nullptr)
                        error = dom->dom_externalize(*controlp, l, ext_mode | DOM_EXTERNALIZE_PEEK);
                }
                m = m->m_next;
            } else {
                sbfree(&so->so_rcv, m);
                so->so_ctlcnt++;
                so->so_rcv.sb_mb = m->m_next;
                m->m_next = nullptr;
                if (controlp != nullptr) {
                    if (rights && dom != nullptr && dom->dom_externalize != nullptr)
                        error = dom->dom_externalize(m, l, ext_mode);
                    *controlp = m;
                } else {
                    if (rights && dom != nullptr && dom->dom_dispose != nullptr)
                        dom->dom_dispose(m);
                    m_free(m);
                }
                m = so->so_rcv.sb_mb;
            }
            if (controlp != nullptr && *controlp != nullptr) {
                orig_resid = 0;
                controlp = &(*controlp)->m_next;
            }
        }
        if (m != nullptr) {
            if ((flags & MSG_PEEK) == 0) {
                m->m_nextpkt = nextrecord;
                if (nextrecord == nullptr)
                    so->so_rcv.sb_lastrecord = m;
            }
            type = m->m_type;
            if (type == MT_OOBDATA)
                flags |= MSG_OOB;
        } else if ((flags & MSG_PEEK) == 0) {
            so->so_rcv.sb_mb = nextrecord;
            if (so->so_rcv.sb_mb == nullptr) {
                so->so_rcv.sb_mbtail = nullptr;
                so->so_rcv.sb_lastrecord = nullptr;
            }
        }

        long moff = 0, offset = 0;
        while (m != nullptr && uio->uio_resid > 0 && error == 0) {
            if (m->m_type == MT_OOBDATA) {
                if (type != MT_OOBDATA)
                    break;
            } else if (type == MT_OOBDATA) {
                break;
            }
            so->so_state &= ~SS_RCVATMARK;
            long len = static_cast<long>(uio->uio_resid);
            if (so->so_oobmark && len > so->so_oobmark - offset)
                len = so->so_oobmark - offset;
            if (len > m->m_len - moff)
                len = m->m_len - moff;
            char *data = mtod(m, char *) + moff;
            if (len == m->m_len - moff) {
                if (m->m_flags & M_EOR)
                    flags |= MSG_EOR;
                if (m->m_flags & M_NOTIFICATION)
                    flags |= MSG_NOTIFICATION;
                if (flags & MSG_PEEK) {
                    error = sink.piece(data, static_cast<size_t>(len), nullptr);
                    m = m->m_next;
                    moff = 0;
                } else {
                    nextrecord = m->m_nextpkt;
                    sbfree(&so->so_rcv, m);
                    struct mbuf *taken = m;
                    so->so_rcv.sb_mb = m = m->m_next;
                    taken->m_next = nullptr;
                    taken->m_nextpkt = nullptr;
                    if (mp != nullptr) {
                        *mp = taken;
                        mp = &taken->m_next;
                        uio_skip(uio, static_cast<size_t>(len));
                    } else {
                        error = sink.piece(data, static_cast<size_t>(len), taken);
                    }
                    if (m != nullptr) {
                        m->m_nextpkt = nextrecord;
                        if (nextrecord == nullptr)
                            so->so_rcv.sb_lastrecord = m;
                    } else {
                        so->so_rcv.sb_mb = nextrecord;
                        if (so->so_rcv.sb_mb == nullptr) {
                            so->so_rcv.sb_mbtail = nullptr;
                            so->so_rcv.sb_lastrecord = nullptr;
                        }
                    }
                }
            } else if (flags & MSG_PEEK) {
                error = sink.piece(data, static_cast<size_t>(len), nullptr);
                moff += len;
            } else {
                if (mp != nullptr) {
                    *mp = m_copym(m, 0, static_cast<int>(len), M_WAIT);
                    uio_skip(uio, static_cast<size_t>(len));
                } else {
                    // The front of an mbuf that stays in the buffer: a reference to its storage
                    // keeps the bytes until the reply.
                    struct mbuf *ref = sink.vector() ? m_copym(m, 0, static_cast<int>(len), M_DONTWAIT) : nullptr;
                    error = sink.piece(ref != nullptr ? mtod(ref, char *) : data, static_cast<size_t>(len), ref);
                }
                m->m_data += len;
                m->m_len -= static_cast<int32_t>(len);
                so->so_rcv.sb_cc -= static_cast<uint32_t>(len);
            }
            if (so->so_oobmark) {
                if ((flags & MSG_PEEK) == 0) {
                    so->so_oobmark -= static_cast<int32_t>(len);
                    if (so->so_oobmark == 0) {
                        so->so_state |= SS_RCVATMARK;
                        break;
                    }
                } else {
                    offset += len;
                    if (offset == so->so_oobmark)
                        break;
                }
            }
            if (flags & MSG_EOR)
                break;
            // A wait-all read of a stream keeps the lock and waits for the rest.
            while ((flags & MSG_WAITALL) && m == nullptr && uio->uio_resid > 0 && !atomic && nextrecord == nullptr &&
                   error == 0) {
                if (so->so_error || (so->so_state & SS_CANTRCVMORE))
                    break;
                if ((flags & MSG_PEEK) && sbspace(&so->so_rcv) <= 0)
                    break;
                // The view from the decision to wait: the protocol's request below may let
                // the peer's writer run before this proc sleeps.
                struct sb_view seen;
                sb_view_take(&seen, so, &so->so_rcv);
                if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
                    (void)pr->pr_usrreq(so, PRU_RCVD, nullptr,
                                        reinterpret_cast<struct mbuf *>(static_cast<intptr_t>(flags)), nullptr, l);
                // The pieces so far reach the client before the wait: the mbufs behind them may
                // change while this proc sleeps.
                if ((error = sink.flush()) != 0)
                    break;
                // Data, the end or an error that came while other procs ran is taken at once.
                int werr = sbwait_unchanged(&so->so_rcv, so, &seen);
                if (werr != 0 && werr != EBADF) {
                    sbunlock(&so->so_rcv);
                    return sink.finish(0);
                }
                if ((m = so->so_rcv.sb_mb) != nullptr)
                    nextrecord = m->m_nextpkt;
                if (flags & MSG_PEEK)
                    m = peek_resume(m, static_cast<long>(orig_resid - uio->uio_resid), &moff);
                if (werr == EBADF)
                    break;
            }
        }
        if (error != 0)
            goto release;
        if (m != nullptr && atomic) {
            flags |= MSG_TRUNC;
            if ((flags & MSG_PEEK) == 0) {
                if ((error = sink.flush_pending()) != 0)
                    goto release;
                sbdroprecord(&so->so_rcv);
            }
        }
        if ((flags & MSG_PEEK) == 0) {
            if (m == nullptr) {
                so->so_rcv.sb_mb = nextrecord;
                if (so->so_rcv.sb_mb == nullptr) {
                    so->so_rcv.sb_mbtail = nullptr;
                    so->so_rcv.sb_lastrecord = nullptr;
                } else if (nextrecord->m_nextpkt == nullptr) {
                    so->so_rcv.sb_lastrecord = nextrecord;
                }
            }
            if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) {
                if ((error = sink.flush_pending()) != 0)
                    goto release;
                (void)pr->pr_usrreq(so, PRU_RCVD, nullptr,
                                    reinterpret_cast<struct mbuf *>(static_cast<intptr_t>(flags)), nullptr, l);
            }
        }
        if (orig_resid == uio->uio_resid && orig_resid != 0 && (flags & MSG_EOR) == 0 &&
            (so->so_state & SS_CANTRCVMORE) == 0) {
            sbunlock(&so->so_rcv);
            goto restart;
        }
        if (flagsp != nullptr)
            *flagsp |= flags;
    }
release:
    release(so, sink, &error);
    return sink.finish(error);
}

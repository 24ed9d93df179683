// The user requests of local sockets: sending to the peer's receive buffer directly (a
// stream sender's buffer limits mirror what waits at its peer), the reader's consumption
// passed back to the sender, accept, addresses and the stat and text descriptions.
#include <cerrno>
#include <climits>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/log.h"
#include "sys/socket/sbsize.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/so_name.h"
#include "sys/socket/so_ring.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// The mirror of a stream never refuses a change for the creator's account total.
constexpr unsigned long CHARGE_LIMIT = LONG_MAX;

// What a failed send throws away: rights the stack holds in the control data are discarded,
// then both chains are freed. Declared before a NoYield section, it runs after the section
// ends, since discarding rights may close files. Control data that was never internalized
// holds nothing but the client's numbers and is only freed.
struct Dropper {
    struct mbuf *m = nullptr;
    struct mbuf *control = nullptr;
    bool internalized = true;
    void take(struct mbuf *m0, struct mbuf *c0, bool held = true)
    {
        m = m0;
        control = c0;
        internalized = held;
    }
    ~Dropper()
    {
        if (control != nullptr) {
            if (internalized)
                unp_dispose(control);
            m_freem(control);
        }
        if (m != nullptr)
            m_freem(m);
    }
};

unsigned long clamp_nonneg(long v) { return v > 0 ? static_cast<unsigned long>(v) : 0; }

// A stream's send limits drop by what its peer's receive buffer gained since last time.
void charge_sender(struct socket *so, struct unpcb *unp2)
{
    struct sockbuf *snd = &so->so_snd;
    const struct sockbuf *rcv = &unp2->unp_socket->so_rcv;
    if (so->so_type == SOCK_SEQPACKET) {
        // Records are sent whole against the full limit, so the mirror is of the counts.
        snd->sb_cc = rcv->sb_cc;
        snd->sb_mbcnt = rcv->sb_mbcnt;
        return;
    }
    long dmb = static_cast<long>(rcv->sb_mbcnt) - unp2->unp_mbcnt;
    long dcc = static_cast<long>(rcv->sb_cc) - unp2->unp_cc;
    snd->sb_mbmax = static_cast<uint32_t>(clamp_nonneg(static_cast<long>(snd->sb_mbmax) - dmb));
    (void)chgsbsize(&so->so_uidinfo->ui_acct, &snd->sb_hiwat, clamp_nonneg(static_cast<long>(snd->sb_hiwat) - dcc),
                    CHARGE_LIMIT);
    unp2->unp_cc = static_cast<int32_t>(rcv->sb_cc);
    unp2->unp_mbcnt = static_cast<int32_t>(rcv->sb_mbcnt);
}

// The reader took data: its peer's send limits get back what was taken.
void reader_consumed(struct socket *so, struct unpcb *unp)
{
    NoYield section;
    struct unpcb *unp2 = unp->unp_conn;
    if (unp2 == nullptr)
        return;
    struct socket *so2 = unp2->unp_socket;
    struct sockbuf *snd = &so2->so_snd;
    const struct sockbuf *rcv = &so->so_rcv;
    if (so->so_type == SOCK_SEQPACKET) {
        snd->sb_cc = rcv->sb_cc;
        snd->sb_mbcnt = rcv->sb_mbcnt;
    } else {
        long dmb = unp->unp_mbcnt - static_cast<long>(rcv->sb_mbcnt);
        long dcc = unp->unp_cc - static_cast<long>(rcv->sb_cc);
        snd->sb_mbmax = static_cast<uint32_t>(clamp_nonneg(static_cast<long>(snd->sb_mbmax) + dmb));
        (void)chgsbsize(&so2->so_uidinfo->ui_acct, &snd->sb_hiwat,
                        clamp_nonneg(static_cast<long>(snd->sb_hiwat) + dcc), CHARGE_LIMIT);
        unp->unp_cc = static_cast<int32_t>(rcv->sb_cc);
        unp->unp_mbcnt = static_cast<int32_t>(rcv->sb_mbcnt);
    }
    sowwakeup(so2);
}

int send_connected(struct socket *so, struct unpcb *unp, struct mbuf *m, struct mbuf *control, struct lwp *l)
{
    Dropper drop;
    NoYield section;
    struct unpcb *unp2 = unp->unp_conn;
    if (unp2 == nullptr) {
        drop.take(m, control);
        return (so->so_state & SS_CANTSENDMORE) ? EPIPE : ENOTCONN;
    }
    struct socket *so2 = unp2->unp_socket;
    bool wanted_cred = (unp2->unp_flags & UNP_WANTCRED) != 0;
    if (wanted_cred) {
        unp2->unp_flags &= ~UNP_WANTCRED;
        // Bytes from the sender's ring are its writer's, not those of the request or work
        // that moves them.
        int writer = so_ring_sender(so);
        control = writer >= 0 ? unp_addsockcred_of(writer, control) : unp_addsockcred(l, control);
    }
    if (so->so_type == SOCK_SEQPACKET && m != nullptr) {
        struct mbuf *last = m;
        while (last->m_next != nullptr)
            last = last->m_next;
        last->m_flags |= M_EOR;
    }
    if (control != nullptr) {
        if (sbappendcontrol(&so2->so_rcv, m, control) == 0) {
            // The data goes too: neither chain may stay behind. The receiver still waits for
            // credentials with the next message that arrives.
            if (wanted_cred)
                unp2->unp_flags |= UNP_WANTCRED;
            drop.take(m, control);
            return ENOBUFS;
        }
    } else if (so->so_type == SOCK_SEQPACKET) {
        sbappendrecord(&so2->so_rcv, m);
    } else {
        sbappend(&so2->so_rcv, m);
    }
    charge_sender(so, unp2);
    sorwakeup(so2);
    return 0;
}

int send_datagram(struct socket *so, struct unpcb *unp, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                  struct lwp *l)
{
    if (nam == nullptr) {
        if (unp->unp_conn == nullptr) {
            Dropper drop;
            drop.take(m, control);
            return ENOTCONN;
        }
        return unp_output(m, control, unp, l);
    }
    if (unp->unp_conn != nullptr) {
        Dropper drop;
        drop.take(m, control);
        return EISCONN;
    }
    struct unpcb *target = nullptr;
    int error = unp_datagram_target(so, nam, l, &target);
    // The sender may have gone while the name was looked up.
    if (error == 0 && sotounpcb(so) != unp)
        error = EINVAL;
    if (error != 0) {
        Dropper drop;
        drop.take(m, control);
        return error;
    }
    return unp_output_to(m, control, unp, target, l);
}

int sense_stat(struct socket *so, struct unpcb *unp, struct plat_stat *st)
{
    unsigned long blksize = so->so_snd.sb_hiwat;
    if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
        blksize += unp->unp_conn->unp_socket->so_rcv.sb_cc;
    st->blocksize = static_cast<uint32_t>(blksize);
    st->blksize = static_cast<uint32_t>(blksize);
    st->dev = UINT32_MAX;
    if (unp->unp_ino == 0) {
        if (unp_ino == 0)
            unp_ino = 1;
        unp->unp_ino = unp_ino++;
    }
    st->ino = unp->unp_ino;
    st->atime = st->mtime = st->ctime = static_cast<uint32_t>(unp->unp_ctime.tv_sec);
    return 0;
}

int accept_peer(struct unpcb *unp, struct mbuf *nam)
{
    NoYield section;
    struct unpcb *unp2 = unp->unp_conn;
    const struct sockaddr *sa = SUN_NONAME;
    if (unp2 != nullptr && unp2->unp_addr != nullptr)
        sa = reinterpret_cast<const struct sockaddr *>(unp2->unp_addr);
    int error = nam != nullptr ? so_name_set(nam, sa) : 0;
    // A connect that waited for this accept is complete now.
    if (unp2 != nullptr && (unp2->unp_socket->so_state & SS_ISCONNECTING))
        soisconnected(unp2->unp_socket);
    return error;
}

}  // namespace

namespace uipc {

int unp_output_to(struct mbuf *m, struct mbuf *control, struct unpcb *unp, struct unpcb *target, struct lwp *l)
{
    Dropper drop;
    NoYield section;
    struct socket *so2 = target->unp_socket;
    const auto *from =
        unp->unp_addr != nullptr ? reinterpret_cast<const struct sockaddr *>(unp->unp_addr) : SUN_NONAME;
    // Credentials go with every datagram while the receiver asks for them.
    if (target->unp_flags & UNP_WANTCRED)
        control = unp_addsockcred(l, control);
    if (sbappendaddr(&so2->so_rcv, from, m, control) == 0) {
        so2->so_rcv.sb_overflowed++;
        drop.take(m, control);
        return ENOBUFS;
    }
    sorwakeup(so2);
    return 0;
}

}  // namespace uipc

extern "C" {

int unp_output(struct mbuf *m, struct mbuf *control, struct unpcb *unp, struct lwp *l)
{
    return unp_output_to(m, control, unp, unp->unp_conn, l);
}

int uipc_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    if (req == PRU_CONTROL)
        return EOPNOTSUPP;
    struct unpcb *unp = sotounpcb(so);
    if (unp == nullptr && req != PRU_ATTACH) {
        if (req == PRU_SEND || req == PRU_SENDOOB) {
            Dropper drop;
            drop.take(m, control, false);
        }
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH:
        return unp != nullptr ? EISCONN : unp_attach(so);
    case PRU_DETACH:
        unp_detach(unp);
        return 0;
    case PRU_BIND:
        return unp_bind(unp, nam, l);
    case PRU_LISTEN:
        return unp->unp_vnode == nullptr ? EINVAL : 0;
    case PRU_CONNECT:
        return unp_connect(so, nam, l);
    case PRU_CONNECT2:
        return unp_connect2(so, reinterpret_cast<struct socket *>(nam), PRU_CONNECT2);
    case PRU_ACCEPT:
        return accept_peer(unp, nam);
    case PRU_DISCONNECT: {
        NoYield section;
        unp_disconnect(unp);
        return 0;
    }
    case PRU_SHUTDOWN: {
        NoYield section;
        socantsendmore(so);
        unp_shutdown(unp);
        return 0;
    }
    case PRU_RCVD:
        if (so->so_type == SOCK_DGRAM)
            panic("uipc 1");
        if (!connection_type(so))
            panic("uipc 2");
        reader_consumed(so, unp);
        return 0;
    case PRU_SEND:
        if (control != nullptr) {
            if (int error = unp_internalize(control, l)) {
                // A failed internalize holds nothing any more.
                Dropper drop;
                drop.take(m, control, false);
                return error;
            }
        }
        if (so->so_type == SOCK_DGRAM)
            return send_datagram(so, unp, m, nam, control, l);
        return send_connected(so, unp, m, control, l);
    case PRU_ABORT:
        // A connection still waiting for accept when its listener closes: the socket is off
        // the listener's queues already, so nothing else would ever free it.
        unp_drop(unp, ECONNABORTED);
        unp_detach(unp);
        sofree(so);
        return 0;
    case PRU_SENSE:
        if (nam != nullptr) {
            auto *pair = reinterpret_cast<struct pru_text *>(nam);
            if (pair->off != 0)
                return EOPNOTSUPP;
            int size = pair->len;
            int error = uipc_format(so, so->so_type, reinterpret_cast<char *>(m), &size);
            pair->len = size;
            return error;
        }
        return sense_stat(so, unp, reinterpret_cast<struct plat_stat *>(m));
    case PRU_RCVOOB:
        return EOPNOTSUPP;
    case PRU_SENDOOB: {
        Dropper drop;
        drop.take(m, control, false);
        return EOPNOTSUPP;
    }
    case PRU_SOCKADDR:
        return unp_setsockaddr(unp, nam);
    case PRU_PEERADDR:
        return unp_setpeeraddr(unp, nam);
    default:
        panic("piusrreq");
    }
}

}  // extern "C"

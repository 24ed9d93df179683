// The socket's life: creation, bind, listen, connect, accept, shutdown, close and free.
#include "sys/socket/socket.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/so_user.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/kern/file.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket_internal.h"

using namespace so_impl;

extern "C" {

// Takes a socket from allocation to release and leaves protocol work to the pr_usrreq entry of its
// protocol switch. socreate picks the protocol, fills in a zeroed record and attaches it; bind,
// listen, connect, accept and shutdown check so_state and so_options before they pass a request
// down. Teardown runs through soclose, which aborts queued connections, disconnects, may linger,
// detaches and then calls sofree. sofree gives the memory back once so_pcb is null, SS_NOFDREF is
// set and no listener holds the socket as a ready connection. Sleeps on the address of so_timeo
// wait for so_state to change.
struct pool socket_pool;
POOL_INIT(socket_pool, sizeof(struct socket), 0, 0, 0, "sockpl", nullptr);
int somaxconn = SOMAXCONN;

}  // extern "C"

namespace {

int usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    return so->so_proto->pr_usrreq(so, req, m, nam, control, l);
}

// The protocol entry a new socket gets, or the error the client sees.
int find_protocol(int dom, int type, int proto, struct protosw **prp)
{
    struct protosw *pr = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
    if (pr == nullptr) {
        // The order of the checks picks the error: an unknown domain gives EAFNOSUPPORT, a nonzero
        // type with protocol 0 gives EPROTOTYPE, and a protocol named explicitly but not found
        // gives EPROTONOSUPPORT.
        if (pffinddomain(dom) == nullptr)
            return EAFNOSUPPORT;
        if (proto == 0 && type != 0)
            return EPROTOTYPE;
        return EPROTONOSUPPORT;
    }
    if (pr->pr_usrreq == nullptr)
        return EPROTONOSUPPORT;
    // Without this check so_type, set from the caller's type, could disagree with the pr_type of
    // the entry in so_proto.
    if (pr->pr_type != type)
        return EPROTOTYPE;
    *prp = pr;
    return 0;
}

}  // namespace

extern "C" {

// On success *aso holds a socket with SS_NOFDREF clear, so the caller must end it with soclose. On
// failure *aso is not written.
int socreate(int dom, struct socket **aso, int type, int proto, struct lwp *l)
{
    kauth_cred_t cred = l != nullptr ? l->l_cred : nullptr;
    if (kauth_authorize_network(cred, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_OPEN,
                                reinterpret_cast<void *>(static_cast<intptr_t>(dom)),
                                reinterpret_cast<void *>(static_cast<intptr_t>(type)),
                                reinterpret_cast<void *>(static_cast<intptr_t>(proto))) != 0)
        return EPERM;
    struct protosw *prp = nullptr;
    if (int error = find_protocol(dom, type, proto, &prp))
        return error;
    auto *so = static_cast<struct socket *>(pool_get(&socket_pool, PR_WAITOK));
    if (so == nullptr)
        return ENOBUFS;
    std::memset(so, 0, sizeof *so);
    soq_init(&so->so_q0);
    soq_init(&so->so_q);
    so->so_type = static_cast<int16_t>(type);
    so->so_proto = prp;
    so->so_send = sosend;
    so->so_receive = soreceive;
    // With no credential, or a reserved one, the storage is charged to user 0.
    so->so_uidrec.ui_uid = cred != nullptr && !KAUTH_CRED_RESERVED(cred) ? kauth_cred_geteuid(cred) : 0;
    so->so_uidinfo = &so->so_uidrec;
    so_user_attach(so, so->so_uidrec.ui_uid);
    // The attach request carries the protocol number in the mbuf pointer argument; it is an
    // integer and must not be followed as a pointer.
    int error = usrreq(so, PRU_ATTACH, nullptr, reinterpret_cast<struct mbuf *>(static_cast<intptr_t>(proto)),
                       nullptr, l);
    if (error != 0) {
        // sofree returns without doing anything while SS_NOFDREF is clear, so the bit has to be
        // set first or the record would leak.
        so->so_state |= SS_NOFDREF;
        sofree(so);
        return error;
    }
    *aso = so;
    return 0;
}

int sobind(struct socket *so, struct mbuf *nam, struct lwp *l)
{
    return usrreq(so, PRU_BIND, nullptr, nam, nullptr, l);
}

// The backlog is clamped to the range from 0 to the smaller of somaxconn and INT16_MAX, since
// so_qlimit has 16 bits. With somaxconn at 128, a backlog of -1 becomes 0 and 1000 becomes 128.
int solisten(struct socket *so, int backlog)
{
    if (int error = usrreq(so, PRU_LISTEN, nullptr, nullptr, nullptr, nullptr))
        return error;
    if (so->so_q.tqh_first == nullptr)
        so->so_options |= SO_ACCEPTCONN;
    if (backlog < 0)
        backlog = 0;
    int limit = somaxconn < INT16_MAX ? somaxconn : INT16_MAX;
    so->so_qlimit = static_cast<int16_t>(backlog < limit ? backlog : limit);
    return 0;
}

// A listening socket gets EOPNOTSUPP. A socket whose protocol requires connections gets EISCONN
// once it is connected or connecting. Others are disconnected first, and a failure there also
// becomes EISCONN.
int soconnect(struct socket *so, struct mbuf *nam, struct lwp *l)
{
    if (so->so_options & SO_ACCEPTCONN)
        return EOPNOTSUPP;
    // A connectionless socket may change its peer: the old association goes first.
    if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
        ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so) != 0))
        return EISCONN;
    return usrreq(so, PRU_CONNECT, nullptr, nam, nullptr, l);
}

int soconnect2(struct socket *so1, struct socket *so2)
{
    return usrreq(so1, PRU_CONNECT2, nullptr, reinterpret_cast<struct mbuf *>(so2), nullptr, nullptr);
}

int sodisconnect(struct socket *so)
{
    if ((so->so_state & SS_ISCONNECTED) == 0)
        return ENOTCONN;
    if (so->so_state & SS_ISDISCONNECTING)
        return EBUSY;
    return usrreq(so, PRU_DISCONNECT, nullptr, nullptr, nullptr, nullptr);
}

// The socket must come off the accept queue with SS_NOFDREF still set. The bit is cleared before
// the checks that can fail, so even after an error the socket counts as owned by a file and the
// caller must close it.
int soaccept(struct socket *so, struct mbuf *nam)
{
    if ((so->so_state & SS_NOFDREF) == 0)
        panic("soaccept: !NOFDREF");
    so->so_state &= ~SS_NOFDREF;
    if ((so->so_state & SS_ISDISCONNECTED) && (so->so_proto->pr_flags & PR_ABRTACPTDIS))
        return ECONNABORTED;
    return usrreq(so, PRU_ACCEPT, nullptr, nam, nullptr, nullptr);
}

int soshutdown(struct socket *so, int how)
{
    if (how < SHUT_RD || how > SHUT_RDWR)
        return EINVAL;
    if (so->so_type == SOCK_STREAM && (so->so_state & SS_ISCONNECTED) == 0)
        return ENOTCONN;
    if (how == SHUT_RD || how == SHUT_RDWR)
        sorflush(so);
    if (how == SHUT_WR || how == SHUT_RDWR)
        return usrreq(so, PRU_SHUTDOWN, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

// Empties the receive side and leaves its limits at zero. SB_NOINTR keeps a signal from ending the
// wait for the lock. If the lock is held and the caller cannot sleep, the flush goes ahead without
// it.
void sorflush(struct socket *so)
{
    struct sockbuf *sb = &so->so_rcv;
    const struct protosw *pr = so->so_proto;
    sb->sb_flags |= SB_NOINTR;
    // Only a proc may wait for the lock; the stack's own callers find it free.
    bool locked = false;
    if ((sb->sb_flags & SB_LOCK) == 0 || can_sleep())
        locked = sb_lock(sb) == 0;
    // Bytes still in a receive ring are flushed with the rest.
    so_rxring_claim(so);
    so_dgring_claim(so, 1);
    socantrcvmore(so);
    if (locked)
        sbunlock(sb);
    struct sockbuf asb = *sb;
    // Everything from the byte count on starts afresh; the copy keeps data and reservation.
    std::memset(&sb->sb_cc, 0, sizeof *sb - offsetof(struct sockbuf, sb_cc));
    // Messages of such a protocol can carry rights, which the domain must dispose of while the
    // mbufs still exist; the sbrelease below is given the same chain.
    if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain != nullptr && pr->pr_domain->dom_dispose != nullptr &&
        asb.sb_mb != nullptr)
        pr->pr_domain->dom_dispose(asb.sb_mb);
    sbrelease(&asb, so);
}

int soclose(struct socket *so)
{
    int error = 0;
    if (so->so_options & SO_ACCEPTCONN) {
        while (struct socket *so2 = so->so_q0.tqh_first) {
            (void)soqremque(so2, 0);
            (void)soabort(so2);
        }
        while (struct socket *so2 = so->so_q.tqh_first) {
            (void)soqremque(so2, 1);
            (void)soabort(so2);
        }
    }
    // An error from the disconnect or from the linger wait is remembered but does not stop the
    // close: detach and sofree still run, and the first error is returned.
    if (so->so_pcb != nullptr) {
        if (so->so_state & SS_ISCONNECTED) {
            if ((so->so_state & SS_ISDISCONNECTING) == 0)
                error = sodisconnect(so);
            if (error == 0 && (so->so_options & SO_LINGER) &&
                !((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO)) && can_sleep()) {
                // The linger time goes from seconds to ticks: so_linger 5 with hz 100 waits at
                // most 500 ticks per sleep. An hz of 0 counts as 1.
                int ticks = so->so_linger * (hz > 0 ? hz : 1);
                while (so->so_state & SS_ISCONNECTED) {
                    error = ltsleep(&so->so_timeo, PCATCH, "netcls", ticks, nullptr);
                    if (error != 0)
                        break;
                }
            }
        }
        // so_pcb is tested again because the disconnect or the sleep may have let the protocol
        // drop its control block.
        if (so->so_pcb != nullptr) {
            int error2 = usrreq(so, PRU_DETACH, nullptr, nullptr, nullptr, nullptr);
            if (error == 0)
                error = error2;
        }
    }
    if (so->so_state & SS_NOFDREF)
        panic("soclose: NOFDREF");
    // Until this bit is set a sofree called by the protocol returns early, so the record stays
    // valid through the disconnect, the wait and the detach.
    so->so_state |= SS_NOFDREF;
    sofree(so);
    return error;
}

// May be called at any stage and does nothing until the last holder has let go. When it does free
// the record, the caller's pointer is dead.
void sofree(struct socket *so)
{
    if (so->so_pcb != nullptr || (so->so_state & SS_NOFDREF) == 0)
        return;
    // A socket on a listener's queue of ready connections stays until accept takes it.
    if (so->so_head != nullptr && !soqremque(so, 0))
        return;
    for (struct knote *kn = so->so_rcv.sb_klist; kn != nullptr; kn = kn->kn_selnext)
        knote_free(kn);
    for (struct knote *kn = so->so_snd.sb_klist; kn != nullptr; kn = kn->kn_selnext)
        knote_free(kn);
    sbrelease(&so->so_snd, so);
    // sorflush claims what is left in the receive and datagram rings, so it must run before those
    // rings are freed below.
    sorflush(so);
    so_notify_clear(so);
    so_user_detach(so);
    so_ring_free(so);
    so_rxring_free(so);
    so_dgring_free(so);
    pool_put(&socket_pool, so);
}

// The socket may be gone on return, so soclose unlinks it from the listener's queue first and does
// not touch it afterwards.
int soabort(struct socket *so)
{
    int error = usrreq(so, PRU_ABORT, nullptr, nullptr, nullptr, nullptr);
    if (error != 0)
        sofree(so);
    return error;
}

void sohasoutofband(struct socket *so)
{
    fownsignal(so->so_rcvid, SIGURG, 5, 12, so);
    so_notify_trigger(so, SO_NOTIFY_OBAND);
}

void soinit(void)
{
    if (sb_max_set(sb_max) != 0)
        panic("bad initial sb_max value: %lu", sb_max);
}

}  // extern "C"


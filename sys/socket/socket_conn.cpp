// Connection states that protocols report, the wake-up of everything that waits on a socket,
// and new connections with the two accept queues.
#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys/kern/file.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/so_user.h"
#include "sys/socket/socket_internal.h"

using namespace so_impl;

namespace {

// Signal bands of SIGIO: input ready, output ready.
constexpr int SIGIO_BAND_IN = 5;
constexpr int SIGIO_BAND_OUT = 2;

// Room for sb_lowat bytes counts only when the socket is connected or its protocol needs no
// connection. A shut send side or a pending error also counts, so that a waiter comes back and
// learns of it.
bool sendable(const struct socket *so)
{
    const struct sockbuf *sb = &so->so_snd;
    bool may_send = (so->so_state & SS_ISCONNECTED) || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0;
    return (sbspace(sb) >= sb->sb_lowat && may_send) || (so->so_state & SS_CANTSENDMORE) || so->so_error;
}

// A completed connection in the accept queue counts as input, which is how a listening socket
// becomes ready.
bool receivable(const struct socket *so)
{
    const struct sockbuf *sb = &so->so_rcv;
    return static_cast<long>(sb->sb_cc) >= sb->sb_lowat || (so->so_state & SS_CANTRCVMORE) || so->so_qlen > 0 ||
           so->so_error;
}

}  // namespace

extern "C" {

// Serves each kind of waiter that the buffer's flags announce. Only the notify clients depend on
// the readiness test: sleepers, SIGIO and the upcall go ahead without it, so a woken sleeper must
// check its condition again.
void sowakeup(struct socket *so, struct sockbuf *sb, int code)
{
    if (sb->sb_flags & SB_KNOTE)
        knote(sb->sb_klist, 0);
    // SB_SEL stays set until the condition holds. With sb_lowat 100 and 40 bytes received nothing
    // is triggered, and a later append tries again.
    if (code == SOWAKE_SND ? sendable(so) : receivable(so)) {
        so_notify_trigger(so, code == SOWAKE_SND ? SO_NOTIFY_OUTPUT : SO_NOTIFY_INPUT);
        sb->sb_flags &= ~SB_SEL;
    }
    if (sb->sb_flags & SB_WAIT) {
        // One wakeup uses up the flag, so a sleeper that has to go on waiting must set it again
        // first.
        sb->sb_flags &= ~SB_WAIT;
        wakeup(&sb->sb_cc);
    }
    if (sb->sb_flags & SB_ASYNC)
        fownsignal(so->so_rcvid, SIGIO, code, code == SOWAKE_RCV ? SIGIO_BAND_IN : SIGIO_BAND_OUT, nullptr);
    if ((sb->sb_flags & SB_UPCALL) && so->so_upcall != nullptr)
        so->so_upcall(so, so->so_upcallarg, M_DONTWAIT);
}

// The ring calls run whether or not a SB_NOTIFY flag is set, and come first, so that sowakeup
// tests the buffer as they leave it.
void sorwakeup(struct socket *so)
{
    if (so->so_rxring != nullptr)
        so_rxring_fill(so);
    if (so->so_dgring != nullptr)
        so_dgring_fill(so);
    if (so->so_rcv.sb_flags & SB_NOTIFY)
        sowakeup(so, &so->so_rcv, SOWAKE_RCV);
}

void sowwakeup(struct socket *so)
{
    if (so->so_ring != nullptr)
        so_ring_space(so);
    // A datagram ring is served by the wake-ups of both buffers, hence the same call as in
    // sorwakeup.
    if (so->so_dgring != nullptr)
        so_dgring_fill(so);
    if (so->so_snd.sb_flags & SB_NOTIFY)
        sowakeup(so, &so->so_snd, SOWAKE_SND);
}

// Wakes nobody: soisconnected or soisdisconnected does that when the attempt ends.
void soisconnecting(struct socket *so)
{
    so->so_state &= ~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING);
    so->so_state |= SS_ISCONNECTING;
}

void soisconnected(struct socket *so)
{
    // Read before soqremque, which clears so_head.
    struct socket *head = so->so_head;
    so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
    so->so_state |= SS_ISCONNECTED;
    // A socket still on its listener's so_q0 moves to so_q, and the listener's waiters are woken
    // instead of its own. soqremque returns 0 for one already on so_q, which then takes the other
    // branch.
    if (head != nullptr && soqremque(so, 0)) {
        soqinsque(head, so, 1);
        sorwakeup(head);
        wakeup(&head->so_timeo);
    } else {
        wakeup(&so->so_timeo);
        sowwakeup(so);
    }
}

void soisdisconnecting(struct socket *so)
{
    so->so_state &= ~SS_ISCONNECTING;
    // Both directions are shut before the wake-ups, so sendable and receivable already hold when
    // they are tested.
    so->so_state |= SS_ISDISCONNECTING | SS_CANTRCVMORE | SS_CANTSENDMORE;
    wakeup(&so->so_timeo);
    sowwakeup(so);
    sorwakeup(so);
}

void soisdisconnected(struct socket *so)
{
    so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
    so->so_state |= SS_CANTRCVMORE | SS_CANTSENDMORE | SS_ISDISCONNECTED;
    wakeup(&so->so_timeo);
    sowwakeup(so);
    sorwakeup(so);
}

void socantsendmore(struct socket *so)
{
    // The flag goes in first: it makes sendable true even with a full buffer.
    so->so_state |= SS_CANTSENDMORE;
    sowwakeup(so);
}

void socantrcvmore(struct socket *so)
{
    so->so_state |= SS_CANTRCVMORE;
    sorwakeup(so);
}

// Makes the socket for a connection arriving at head, or returns null. A nonzero connstatus queues
// it for accept at once; zero leaves it on so_q0 until soisconnected moves it. With so_qlimit 5
// the limit works out as 7, so an eighth pending connection still gets in and a ninth is refused.
struct socket *sonewconn(struct socket *head, int connstatus)
{
    // Pending connections may exceed the listen limit by half (and one more).
    if (head->so_qlimit * 3 / 2 < head->so_q0len + head->so_qlen)
        return nullptr;
    auto *so = static_cast<struct socket *>(pool_get(&socket_pool, 0));
    if (so == nullptr)
        return nullptr;
    std::memset(so, 0, sizeof *so);
    // Zeroed heads are not yet empty queues: tqh_last must point at tqh_first, or the first
    // soqinsque would write through null.
    soq_init(&so->so_q0);
    soq_init(&so->so_q);
    so->so_type = head->so_type;
    so->so_options = static_cast<int16_t>(head->so_options & ~SO_ACCEPTCONN);
    so->so_linger = head->so_linger;
    so->so_state = static_cast<uint16_t>(head->so_state | SS_NOFDREF);
    so->so_proto = head->so_proto;
    so->so_timeo = head->so_timeo;
    so->so_pgid = head->so_pgid;
    so->so_rcvid = head->so_rcvid;
    so->so_send = head->so_send;
    so->so_receive = head->so_receive;
    so->so_uidrec = head->so_uidrec;
    // Points at the socket's own copy, so it does not depend on the listener staying alive.
    so->so_uidinfo = &so->so_uidrec;
    so->so_snd.sb_lowat = 16384;
    if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0) {
        pool_put(&socket_pool, so);
        return nullptr;
    }
    so_user_attach(so, so->so_uidrec.ui_uid);
    int q = connstatus != 0 ? 1 : 0;
    soqinsque(head, so, q);
    // Attach runs with so_head already set. If it fails, the socket leaves the queue before its
    // memory returns to the pool, or the listener would keep a link to freed memory.
    if (so->so_proto->pr_usrreq(so, PRU_ATTACH, nullptr, nullptr, nullptr, nullptr) != 0) {
        (void)soqremque(so, q);
        sbrelease(&so->so_snd, so);
        sbrelease(&so->so_rcv, so);
        so_user_detach(so);
        pool_put(&socket_pool, so);
        return nullptr;
    }
    if (connstatus != 0) {
        sorwakeup(head);
        wakeup(&head->so_timeo);
        so->so_state |= static_cast<uint16_t>(connstatus);
    }
    return so;
}

// Appends so at the tail of queue q. It must not be on a queue already, since its links are
// overwritten.
void soqinsque(struct socket *head, struct socket *so, int q)
{
    so->so_head = head;
    if (q == 0) {
        head->so_q0len++;
        so->so_onq = &head->so_q0;
    } else {
        head->so_qlen++;
        so->so_onq = &head->so_q;
    }
    so->so_qe_next = nullptr;
    // so_qe_prev holds the address of the link that points at so, either tqh_first or the previous
    // so_qe_next, so removal needs no special case for the first entry.
    so->so_qe_prev = so->so_onq->tqh_last;
    *so->so_onq->tqh_last = so;
    so->so_onq->tqh_last = &so->so_qe_next;
}

// Returns 1 if so was on queue q of its listener, or 0 with nothing changed.
int soqremque(struct socket *so, int q)
{
    struct socket *head = so->so_head;
    if (head == nullptr)
        return 0;
    if (q == 0) {
        if (so->so_onq != &head->so_q0)
            return 0;
        head->so_q0len--;
    } else {
        if (so->so_onq != &head->so_q)
            return 0;
        head->so_qlen--;
    }
    // When the last entry goes, tqh_last steps back to the link before it, where the next insert
    // will write.
    if (so->so_qe_next != nullptr)
        so->so_qe_next->so_qe_prev = so->so_qe_prev;
    else
        so->so_onq->tqh_last = so->so_qe_prev;
    *so->so_qe_prev = so->so_qe_next;
    so->so_onq = nullptr;
    // Without a head, a second removal returns 0 instead of lowering the count again.
    so->so_head = nullptr;
    so->so_qe_next = nullptr;
    so->so_qe_prev = nullptr;
    return 1;
}

}  // extern "C"

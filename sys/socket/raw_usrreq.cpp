// The user requests of generic raw sockets. Raw sockets neither bind, listen nor connect by
// themselves: a protocol that wants any of that answers the request before handing the rest
// here.
#include <cerrno>
#include <cstdint>

#include "sys/kern/log.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/socket.h"

namespace {

void free_both(struct mbuf *m, struct mbuf *control)
{
    if (m != nullptr)
        m_freem(m);
    if (control != nullptr)
        m_freem(control);
}

int protocol_output(struct socket *so, struct mbuf *m)
{
    return so->so_proto->pr_output(m, so);
}

int raw_send(struct socket *so, struct rawcb *rp, struct mbuf *m, struct mbuf *nam, struct mbuf *control)
{
    // Raw messages carry no control data.
    if (control != nullptr && control->m_len != 0) {
        free_both(m, control);
        return EINVAL;
    }
    if (control != nullptr)
        m_freem(control);
    bool connected = (so->so_state & SS_ISCONNECTED) != 0;
    if (nam == nullptr) {
        if (!connected) {
            free_both(m, nullptr);
            return ENOTCONN;
        }
        return protocol_output(so, m);
    }
    if (connected) {
        free_both(m, nullptr);
        return EISCONN;
    }
    // A destination: the protocol's own connect (raw_usrreq refuses it unless the protocol
    // serves it), its output, and the block goes when no file holds the socket any more.
    int error = so->so_proto->pr_usrreq(so, PRU_CONNECT, nullptr, nam, nullptr, nullptr);
    if (error != 0) {
        free_both(m, nullptr);
        return error;
    }
    error = protocol_output(so, m);
    raw_disconnect(rp);
    return error;
}

}  // namespace

extern "C" int raw_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                          struct lwp *l)
{
    if (req == PRU_CONTROL)
        return EOPNOTSUPP;
    struct rawcb *rp = sotorawcb(so);
    if (rp == nullptr && req != PRU_ATTACH) {
        if (req == PRU_SEND || req == PRU_SENDOOB)
            free_both(m, control);
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH:
        // The stack's own attaches (no proc) get no buffers and stay off the list.
        if (l == nullptr)
            return 0;
        return raw_attach(so, static_cast<int>(reinterpret_cast<intptr_t>(nam)));
    case PRU_DETACH:
        raw_detach(rp);
        return 0;
    case PRU_DISCONNECT:
        soisdisconnected(so);
        raw_disconnect(rp);
        return 0;
    case PRU_SHUTDOWN:
        socantsendmore(so);
        return 0;
    case PRU_SENSE:
        return 0;
    case PRU_BIND:
    case PRU_LISTEN:
    case PRU_CONNECT:
    case PRU_RCVD:
    case PRU_RCVOOB:
    case PRU_CONNECT2:
    case PRU_ACCEPT:
    case PRU_ABORT:
        return EOPNOTSUPP;
    case PRU_SENDOOB:
        free_both(m, control);
        return EOPNOTSUPP;
    case PRU_SEND:
        return raw_send(so, rp, m, nam, control);
    case PRU_SOCKADDR:
        if (rp->rcb_laddr == nullptr)
            return EINVAL;
        raw_setsockaddr(rp, nam);
        return 0;
    case PRU_PEERADDR:
        if (rp->rcb_faddr == nullptr)
            return ENOTCONN;
        raw_setpeeraddr(rp, nam);
        return 0;
    default:
        panic("raw_usrreq");
    }
}

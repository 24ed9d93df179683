// Generic raw sockets: the list of control blocks, attach and detach, the addresses a block
// filters on, and the delivery of a message to every socket that listens for it.
#include "sys/socket/raw_cb.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/so_name.h"

extern "C" {

struct rawcb *rawcb;
unsigned long raw_sendspace = 8192;
unsigned long raw_recvspace = 8192;

}  // extern "C"

namespace {

// An address filter matches when the message's address is there and equals it byte for byte
// (the length byte included, so that a shorter address is never read past its end).
bool filter_matches(const struct sockaddr *filter, const struct sockaddr *sa)
{
    if (filter == nullptr)
        return true;
    return sa != nullptr && sa->sa_len == filter->sa_len && std::memcmp(filter, sa, filter->sa_len) == 0;
}

bool listens_for(const struct rawcb *rp, const struct sockproto *proto, const struct sockaddr *src,
                 const struct sockaddr *dst)
{
    return rp->rcb_proto.sp_family == proto->sp_family &&
           (rp->rcb_proto.sp_protocol == 0 || rp->rcb_proto.sp_protocol == proto->sp_protocol) &&
           filter_matches(rp->rcb_laddr, dst) && filter_matches(rp->rcb_faddr, src);
}

// Appends m (consumed) to the socket's receive buffer with the sender's address and wakes its
// readers; a buffer without room drops it.
void deliver(struct socket *so, const struct sockaddr *src, struct mbuf *m)
{
    if (sbappendaddr(&so->so_rcv, src, m, nullptr) == 0) {
        m_freem(m);
        return;
    }
    sorwakeup(so);
}

}  // namespace

extern "C" {

void raw_init(void)
{
    rawcb = nullptr;
}

int raw_attach(struct socket *so, int proto)
{
    struct rawcb *rp = sotorawcb(so);
    if (rp == nullptr)
        return ENOBUFS;
    if (int error = soreserve(so, raw_sendspace, raw_recvspace))
        return error;
    rp->rcb_socket = so;
    rp->rcb_proto.sp_family = static_cast<uint16_t>(so->so_proto->pr_domain->dom_family);
    rp->rcb_proto.sp_protocol = static_cast<uint16_t>(proto);
    rp->rcb_next = rawcb;
    if (rawcb != nullptr)
        rawcb->rcb_prevp = &rp->rcb_next;
    rawcb = rp;
    rp->rcb_prevp = &rawcb;
    return 0;
}

void raw_detach(struct rawcb *rp)
{
    struct socket *so = rp->rcb_socket;
    if (so != nullptr) {
        so->so_pcb = nullptr;
        sofree(so);
    }
    // A block attached without a proc never got on the list.
    if (rp->rcb_prevp != nullptr) {
        *rp->rcb_prevp = rp->rcb_next;
        if (rp->rcb_next != nullptr)
            rp->rcb_next->rcb_prevp = rp->rcb_prevp;
    }
    free_bsd(rp, M_PCB);
}

void raw_disconnect(struct rawcb *rp)
{
    if (rp->rcb_socket != nullptr && (rp->rcb_socket->so_state & SS_NOFDREF))
        raw_detach(rp);
}

void *raw_ctlinput(int, const struct sockaddr *, void *)
{
    return nullptr;
}

void raw_setsockaddr(struct rawcb *rp, struct mbuf *nam)
{
    if (rp->rcb_laddr != nullptr)
        (void)so_name_set(nam, rp->rcb_laddr);
}

void raw_setpeeraddr(struct rawcb *rp, struct mbuf *nam)
{
    if (rp->rcb_faddr != nullptr)
        (void)so_name_set(nam, rp->rcb_faddr);
}

void raw_input1(struct mbuf *m, const struct sockproto *proto, const struct sockaddr *src, const struct sockaddr *dst)
{
    // A message without a sender still needs an address in front of it in the buffer.
    struct sockaddr unnamed = {2, static_cast<uint8_t>(proto->sp_family), {}};
    const struct sockaddr *from = src != nullptr ? src : &unnamed;
    struct socket *last = nullptr;
    for (struct rawcb *rp = rawcb; rp != nullptr; rp = rp->rcb_next) {
        if (rp->rcb_socket == nullptr || !listens_for(rp, proto, src, dst))
            continue;
        if (last != nullptr) {
            if (struct mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT))
                deliver(last, from, n);
        }
        last = rp->rcb_socket;
    }
    if (last != nullptr)
        deliver(last, from, m);
    else
        m_freem(m);
}

void raw_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    auto *proto = va_arg(ap, const struct sockproto *);
    auto *src = va_arg(ap, const struct sockaddr *);
    auto *dst = va_arg(ap, const struct sockaddr *);
    va_end(ap);
    raw_input1(m, proto, src, dst);
}

}  // extern "C"

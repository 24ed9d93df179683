// Local-domain control blocks: the list of all of them, attach and detach, the connection of
// two sockets and its end, counted address strings and the addresses a socket reports.
#include "sys/local/uipc_usrreq.h"

#include <cerrno>
#include <cstring>
#include <time.h>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/sysctl/nlist.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/so_name.h"
#include "sys/local/uipc_internal.h"

extern "C" {

// Head of a circular list: empty when both links point back at the head itself, so inserting and
// removing need no null checks. A block is on it from unp_attach to unp_detach, and a walk ends on
// coming back to the head, which belongs to no block.
struct unp_link unbtable = {&unbtable, &unbtable};
NLIST_EXPORT(unbtable);

unsigned long unpst_sendspace = 5120;
unsigned long unpst_recvspace = 5120;
unsigned long unpdg_sendspace = 2048;
unsigned long unpdg_recvspace = 4096;
// Counts the descriptor records held in flight: up as a message is internalized, down as a record
// is discarded or really read, unchanged by a peek.
int unp_rights;
// The next number sense_stat hands out on a socket's first stat. Zero in a block means none
// assigned yet, so the counter skips it.
uint32_t unp_ino;

const struct sockaddr_un sun_noname = {UNP_ADDR_MAX, AF_LOCAL, {}};
static_assert(sizeof sun_noname == UNP_ADDR_MAX, "the unnamed address is whole");

}  // extern "C"

namespace {

// A counted string: the count in the aligned word before the data.
constexpr size_t SREF_HEADER = 8;

uint32_t *sref_count(char *s)
{
    return reinterpret_cast<uint32_t *>(s - SREF_HEADER);
}

void list_insert_head(struct unpcb *unp)
{
    struct unp_link *l = &unp->unp_list;
    l->ul_next = unbtable.ul_next;
    l->ul_prev = &unbtable;
    unbtable.ul_next->ul_prev = l;
    unbtable.ul_next = l;
}

void list_remove(struct unpcb *unp)
{
    struct unp_link *l = &unp->unp_list;
    l->ul_prev->ul_next = l->ul_next;
    l->ul_next->ul_prev = l->ul_prev;
    l->ul_next = l->ul_prev = nullptr;
}

// Takes the block off its receiver's list of datagram senders.
void unlink_referrer(struct unpcb *unp, struct unpcb *receiver)
{
    // Walking the links rather than the blocks lets the head and a middle entry be removed by the
    // same store.
    struct unpcb **pp = &receiver->unp_refs;
    while (*pp != nullptr && *pp != unp)
        pp = &(*pp)->unp_nextref;
    if (*pp == nullptr)
        panic("unp_disconnect");
    *pp = unp->unp_nextref;
    unp->unp_nextref = nullptr;
}

int reserve_buffers(struct socket *so)
{
    // Limits already set on both buffers are kept; if either is zero, both are reserved from the
    // defaults.
    if (so->so_snd.sb_hiwat != 0 && so->so_rcv.sb_hiwat != 0)
        return 0;
    switch (so->so_type) {
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        return soreserve(so, unpst_sendspace, unpst_recvspace);
    case SOCK_DGRAM:
        return soreserve(so, unpdg_sendspace, unpdg_recvspace);
    default:
        panic("unp_attach");
    }
}

}  // namespace

namespace uipc {

struct unpcb *unp_of(struct unp_link *l)
{
    return reinterpret_cast<struct unpcb *>(reinterpret_cast<char *>(l) - offsetof(struct unpcb, unp_list));
}

bool connection_type(const struct socket *so)
{
    return so->so_type == SOCK_STREAM || so->so_type == SOCK_SEQPACKET;
}

}  // namespace uipc

using namespace uipc;

extern "C" {

// Returns a pointer past the header, with a count of 1 and n zeroed bytes. Release it through
// sref_free, since the allocation starts 8 bytes earlier.
char *sref_alloc(size_t n)
{
    auto *block = static_cast<char *>(malloc_bsd(SREF_HEADER + n, M_SONAME, M_NOWAIT | M_ZERO));
    if (block == nullptr)
        return nullptr;
    char *s = block + SREF_HEADER;
    *sref_count(s) = 1;
    return s;
}

void sref_hold(char *s)
{
    (*sref_count(s))++;
}

void sref_free(char *s)
{
    if (s == nullptr)
        return;
    uint32_t *count = sref_count(s);
    // Only counts of 1 and 2 are accepted: 2 drops to 1 and the string stays, 1 drops to 0 and it
    // is freed.
    if (*count != 1 && *count != 2)
        panic("sref_free");
    if (--*count == 0)
        free_bsd(s - SREF_HEADER, M_SONAME);
}

int unp_attach(struct socket *so)
{
    // Runs before the allocation, so a failure here leaves no block to undo.
    if (int error = reserve_buffers(so))
        return error;
    auto *unp = static_cast<struct unpcb *>(malloc_bsd(sizeof(struct unpcb), M_PCB, M_NOWAIT | M_ZERO));
    if (unp == nullptr)
        return ENOBUFS;
    unp->unp_socket = so;
    so->so_pcb = unp;
    list_insert_head(unp);
    struct timespec ts;
    nanotime(&ts);
    unp->unp_ctime.tv_sec = static_cast<int32_t>(ts.tv_sec);
    unp->unp_ctime.tv_nsec = static_cast<int32_t>(ts.tv_nsec);
    return 0;
}

void unp_detach(struct unpcb *unp)
{
    struct socket *so = unp->unp_socket;
    list_remove(unp);
    if (unp->unp_vnode != nullptr)
        unp_vnode_release(unp);
    if (unp->unp_conn != nullptr)
        unp_disconnect(unp);
    // Each drop disconnects the first sender, which takes it off this list, so the loop ends; with
    // senders A and B, A goes, then B. None is left pointing at the freed block.
    while (unp->unp_refs != nullptr)
        unp_drop(unp->unp_refs, ECONNRESET);
    soisdisconnected(so);
    // From here a request on the socket finds no block, and uipc_usrreq answers EINVAL.
    so->so_pcb = nullptr;
    sref_free(unp->unp_addr);
    unp->unp_addr = nullptr;
    // Rights waiting here, and sockets passed here that were never claimed, go with it.
    unp_claims_release(so);
    if (unp_rights != 0)
        sorflush(so);
    free_bsd(unp, M_PCB);
    unp_gc_schedule();
}

int unp_connect2(struct socket *so, struct socket *so2, int req)
{
    // Checked before any pointer changes, so a mismatch leaves both sockets as they were.
    if (so2->so_type != so->so_type)
        return EPROTOTYPE;
    struct unpcb *unp = sotounpcb(so);
    struct unpcb *unp2 = sotounpcb(so2);
    unp->unp_conn = unp2;
    switch (so->so_type) {
    case SOCK_DGRAM:
        // A datagram connection is one-way: the receiver only lists its senders, and its own
        // unp_conn is untouched.
        unp->unp_nextref = unp2->unp_refs;
        unp2->unp_refs = unp;
        soisconnected(so);
        break;
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        unp2->unp_conn = unp;
        // If either end asked to wait, the connecting side stays in the connecting state until
        // accept_peer completes it. PRU_CONNECT2 joins both ends at once.
        if (req == PRU_CONNECT && ((unp->unp_flags | unp2->unp_flags) & UNP_CONNWAIT))
            soisconnecting(so);
        else
            soisconnected(so);
        soisconnected(so2);
        break;
    default:
        panic("unp_connect2");
    }
    return 0;
}

void unp_disconnect(struct unpcb *unp)
{
    struct unpcb *unp2 = unp->unp_conn;
    if (unp2 == nullptr)
        return;
    unp->unp_conn = nullptr;
    struct socket *so = unp->unp_socket;
    switch (so->so_type) {
    case SOCK_DGRAM:
        unlink_referrer(unp, unp2);
        // Only the sender's connected flag goes; the receiver's socket state is unchanged.
        so->so_state &= ~SS_ISCONNECTED;
        break;
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        soisdisconnected(so);
        // Both directions are cleared, so a later disconnect from the peer's side returns at once.
        unp2->unp_conn = nullptr;
        soisdisconnected(unp2->unp_socket);
        break;
    }
}

void unp_shutdown(struct unpcb *unp)
{
    struct socket *so = unp->unp_socket;
    if (connection_type(so) && unp->unp_conn != nullptr)
        socantrcvmore(unp->unp_conn->unp_socket);
}

void unp_drop(struct unpcb *unp, int errno_)
{
    // Only the error and the end of the connection: the block itself goes with its socket's
    // detach, whoever calls this.
    unp->unp_socket->so_error = static_cast<uint16_t>(errno_);
    unp_disconnect(unp);
}

int unp_setsockaddr(struct unpcb *unp, struct mbuf *nam)
{
    const auto *sa = unp->unp_addr != nullptr ? reinterpret_cast<const struct sockaddr *>(unp->unp_addr) : SUN_NONAME;
    return so_name_set(nam, sa);
}

int unp_setpeeraddr(struct unpcb *unp, struct mbuf *nam)
{
    // The unnamed address serves both for no peer and for a peer that never bound, so neither case
    // is an error here.
    const struct sockaddr *sa = SUN_NONAME;
    if (unp->unp_conn != nullptr && unp->unp_conn->unp_addr != nullptr)
        sa = reinterpret_cast<const struct sockaddr *>(unp->unp_conn->unp_addr);
    return so_name_set(nam, sa);
}

}  // extern "C"

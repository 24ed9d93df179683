// Helpers shared by the socket layer's sources (not an interface of the layer).
#ifndef SYS_SOCKET_SOCKET_INTERNAL_H
#define SYS_SOCKET_SOCKET_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/socket/socket.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/uio.h"

namespace so_impl {

// Empties a queue head of sockets waiting for accept.
inline void soq_init(struct soqhead *q)
{
    q->tqh_first = nullptr;
    q->tqh_last = &q->tqh_first;
}

// Whether the running context may sleep: only a request proc can.
inline bool can_sleep()
{
    return curlwp != nullptr && curlwp->l_pnum != 0;
}

// The buffer lock, or EWOULDBLOCK when it is held and the caller may not wait.
inline int sblock(struct sockbuf *sb, bool wait)
{
    if ((sb->sb_flags & SB_LOCK) && !wait)
        return EWOULDBLOCK;
    return sb_lock(sb);
}

// Consumes n bytes of a descriptor's pieces without moving data (the data went elsewhere).
void uio_skip(struct uio *uio, size_t n);

// True when the descriptor's pieces lie in the proc's client message.
inline bool uio_is_client(const struct uio *uio)
{
    return uio->uio_vmspace != nullptr && (uio->uio_vmspace->us_seg & LSEG_CLIENT) != 0 &&
           uio->uio_vmspace->us_proc != nullptr;
}

// The shared process record of a proc (message counters), or null.
inline struct proc_shared *proc_record(struct lwp *l)
{
    return l != nullptr ? static_cast<struct proc_shared *>(l->l_proc) : nullptr;
}

}  // namespace so_impl

#endif

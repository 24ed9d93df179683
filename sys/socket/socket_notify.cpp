// The socket's notify lists: select, poll and notification clients are armed here (the
// file's poll operation), triggered when a buffer's condition comes true (sowakeup) and
// removed when a client handle closes or the socket goes.
#include <cerrno>

#include "plat/iofunc.h"
#include "plat/iomsg.h"
#include "sys/kern/file.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/lwp.h"
#include "sys/socket/socket.h"

namespace {

constexpr int NOTIFY_THRESHOLD = 1;

bool input_ready(const struct socket *so)
{
    return static_cast<long>(so->so_rcv.sb_cc) >= so->so_rcv.sb_lowat || (so->so_state & SS_CANTRCVMORE) ||
           so->so_qlen > 0 || so->so_error;
}

bool output_ready(const struct socket *so)
{
    bool may_send = (so->so_state & SS_ISCONNECTED) || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0;
    return (sbspace(&so->so_snd) >= so->so_snd.sb_lowat && may_send) || (so->so_state & SS_CANTSENDMORE) ||
           so->so_error;
}

}  // namespace

extern "C" {

void so_notify_trigger(struct socket *so, int which)
{
    if (so->so_notify[which].cnt > 0)
        iofunc_notify_trigger(so->so_notify, NOTIFY_THRESHOLD, which);
}

void so_notify_clear(struct socket *so)
{
    iofunc_notify_clear(so->so_notify, SO_NOTIFY_COUNT);
}

int soo_poll(struct file *fp, int, struct lwp *l)
{
    auto *so = static_cast<struct socket *>(fp->f_data);
    resmgr_context_t *ctp = &l->l_ctp;
    if (so == nullptr || ctp->msg == nullptr || ctp->info.msglen < sizeof(io_notify_t))
        return EINVAL;
    int trig = 0;
    if (input_ready(so))
        trig |= static_cast<int>(_NOTIFY_COND_INPUT);
    if (output_ready(so))
        trig |= static_cast<int>(_NOTIFY_COND_OUTPUT);
    if (so->so_oobmark != 0 || (so->so_state & SS_RCVATMARK))
        trig |= static_cast<int>(_NOTIFY_COND_OBAND);
    int armed = 0;
    int result = iofunc_notify(ctp, static_cast<io_notify_t *>(ctp->msg), so->so_notify, trig, nullptr, &armed);
    // A buffer with an armed client is woken through sowakeup, which then triggers the list,
    // whatever the action that armed it.
    if (static_cast<unsigned>(armed) & _NOTIFY_COND_INPUT)
        so->so_rcv.sb_flags |= SB_SEL;
    if (static_cast<unsigned>(armed) & _NOTIFY_COND_OUTPUT)
        so->so_snd.sb_flags |= SB_SEL;
    return result;
}

int soo_close1(struct file *fp, struct lwp *l)
{
    auto *so = static_cast<struct socket *>(fp->f_data);
    if (so == nullptr || l == nullptr)
        return 0;
    // The closing connection's armed clients hear about it, then its registrations go.
    resmgr_context_t *ctp = &l->l_ctp;
    notify_trigger_strictp(ctp, so->so_notify, NOTIFY_THRESHOLD, SO_NOTIFY_INPUT);
    notify_trigger_strictp(ctp, so->so_notify, NOTIFY_THRESHOLD, SO_NOTIFY_OUTPUT);
    notify_remove_strictp(ctp, so->so_notify, SO_NOTIFY_COUNT);
    return 0;
}

}  // extern "C"

// Out-of-band threads: serve their own interrupt queue and the registrants that have an
// event of their own, on a private channel.
#include "sys/kern/oob.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"

extern "C" {

// Sets up, runs and tears down a thread that takes its interrupt work as pulses on a channel of
// its own. oob_init runs on that thread first and fills the ctl record that receive_loop_oob then
// receives on; oob_fini closes the channel and resets the record. A negative pulse value drains
// the thread's own interrupt queue, any other is an index into the registrant table. The loop
// swaps and reads that table on the same thread, so neither step takes a lock.
struct oob_ctl oob_ctl_high = {0, 22, -1, -1, 0, nullptr, nullptr};
struct oob_ctl oob_ctl_low = {0, 18, -1, -1, 0, nullptr, nullptr};

int oob_init(void *arg)
{
    auto *ctl = static_cast<struct oob_ctl *>(arg);
    struct work_thread *wtp = nw_wtp_self;
    pthread_setname_np(pthread_self(), "korvan oob");
    wtp->oob = ctl;
    int chid = ChannelCreate(CHF_UNBLOCK | CHF_DISCONNECT);
    if (chid == -1)
        return errno;
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    if (coid == -1) {
        // Saved first because ChannelDestroy may overwrite errno.
        int err = errno;
        ChannelDestroy(chid);
        return err;
    }
    ctl->chid = chid;
    ctl->coid = coid;
    ctl->wtp = wtp;
    ctl->running = 1;
    wtp->mbuf_cache_max = mbuf_cache_max;
    wtp->pkt_cache_max = pkt_cache_max;
    wtp->quiesce = quiesce_oob;
    wtp->quiesce_arg = wtp;
    struct irupt_core *q = irupt_core_of(wtp->own_qidx);
    PEV_PULSE_INIT(&q->ev, coid, ctl->prio, IRUPT_CODE_OOB, IRUPT_OOB_DRAIN);
    q->evp = &q->ev;
    wtp->qidx = wtp->own_qidx;
    // Drains once by hand: the loop looks at the queue only when a pulse arrives, so entries
    // queued before evp was set could otherwise sit unnoticed.
    irupt_core_release(process_interrupts_noswitch(wtp));
    wtp->intr_ready = 0;
    return 0;
}

static void oob_message(struct oob_ctl *ctl, int rcvid, const void *buf, const struct _msg_info *info)
{
    struct oob_table_msg msg;
    std::memcpy(&msg, buf, sizeof msg);
    // The table travels as a raw pointer, which has meaning only within this process, hence the
    // pid test.
    if (info->msglen >= sizeof msg && msg.type == OOB_MSG_TABLE && info->pid == getpid()) {
        struct oob_reg *old = ctl->reg;
        ctl->reg = msg.table;
        ctl->nreg = static_cast<int32_t>(msg.count);
        if (old != nullptr)
            free_bsd(old, M_SOFTINTR);
        // The sender stays blocked until this reply, so once its send returns the old table is out
        // of use and freed.
        MsgReply(rcvid, 0, nullptr, 0);
    } else {
        MsgError(rcvid, ENOSYS);
    }
}

static void oob_pulse(struct oob_ctl *ctl, struct work_thread *wtp, const struct _pulse *p)
{
    if (p->code != IRUPT_CODE_OOB)
        return;
    // With nreg 4, value 2 serves slot 2, while 4 or an emptied slot is ignored, so a late pulse
    // for a removed registrant does nothing.
    int v = p->value.sival_int;
    if (v < 0) {
        irupt_core_release(process_interrupts_noswitch(wtp));
        wtp->intr_ready = 0;
    } else if (v < ctl->nreg && ctl->reg[v].ient != nullptr) {
        struct ient *e = ctl->reg[v].ient;
        e->process(e->arg, wtp);
        wtp->stack_poke = e->enable(e->arg);
    }
}

void *receive_loop_oob(void *arg)
{
    auto *ctl = static_cast<struct oob_ctl *>(arg);
    struct work_thread *wtp = nw_wtp_self;
    while (!wtp->ending) {
        union {
            struct _pulse pulse;
            struct oob_table_msg table;
            char bytes[32];
        } buf;
        struct _msg_info info;
        int rcvid = MsgReceive(ctl->chid, &buf, sizeof buf, &info);
        if (rcvid > 0)
            oob_message(ctl, rcvid, &buf, &info);
        else if (rcvid == 0)
            oob_pulse(ctl, wtp, &buf.pulse);
        else if (errno != EINTR && errno != ETIMEDOUT) {
            log(LOG_ERR, "oob receive: %d", errno);    // the channel is gone
            break;
        }
        // Set from a registrant's enable result; cleared before the poke so that one request leads
        // to one poke.
        if (wtp->stack_poke) {
            wtp->stack_poke = 0;
            nw_ex_enter(&stk_ctl.pkt_ex, wtp);
            poke_stack_pkt_q();
            nw_defer_leave(wtp);
        }
    }
    return nullptr;
}

void oob_fini(struct oob_ctl *ctl)
{
    ConnectDetach(ctl->coid);
    ChannelDestroy(ctl->chid);
    ctl->coid = ctl->chid = -1;
    for (int i = 0; i < ctl->nreg; i++)
        if (ctl->reg[i].ient != nullptr)
            log(LOG_ERR, "oob_fini: outstanding registrants");
    if (ctl->reg != nullptr)
        free_bsd(ctl->reg, M_SOFTINTR);
    ctl->reg = nullptr;
    ctl->nreg = 0;
    ctl->wtp = nullptr;
    ctl->running = 0;
}

} // extern "C"

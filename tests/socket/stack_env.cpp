/*
 * Sets up the socket stack's global state, then moves its procs and packets by hand.
 * start_stack_once does the per-process part and returns at once on later calls, while start_procs
 * resets the run queue and work list in stk_ctl each time. run_procs and drain_queues then push
 * the pending work forward on the calling thread.
 */
#include "stack_env.h"

#include <cstring>

#include "fixture_proto.h"
#include "sys/kern/callout.h"
#include "sys/kern/intrq.h"
#include "sys/frontend/file_listing.h"
#include "sys/frontend/frontend.h"
#include "sys/mem/pool.h"
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socketops.h"

namespace socktest {

void gone_client_request(struct lwp *l, void *msg, size_t len, size_t max)
{
    resmgr_context_t *ctp = &l->l_ctp;
    ctp->rcvid = 0x7ffffff0;  // no such request: every client transfer fails
    ctp->msg = msg;
    ctp->msg_max_size = max;
    ctp->size = len;
    ctp->info = {};
    ctp->info.msglen = len;
    // Claims 4096 bytes more than were received: with len 100 the message counts as 4196 bytes, so
    // a handler wanting the rest must attempt a transfer, which fails.
    ctp->info.srcmsglen = len + 4096;
    ctp->info.dstmsglen = 8192;
    ctp->offset = 0;
    l->l_self = l;
    l->l_segflg = LSEG_CLIENT;
}

void start_stack_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    stk_ctl.cache = 1;
    mbinit();
    pool_subsystem_init();
    soinit();
    file_init();
    request_tables_set(&frontend_tables);
    notify_init();
    domain_attach(&fixture::fxdomain);
}

void drain_queues(std::initializer_list<struct intrq *> queues)
{
    // At most 64 rounds, so queues that keep feeding each other cannot hold the caller here; a
    // round that finds no packet ends it sooner.
    for (int round = 0; round < 64; round++) {
        bool any = false;
        for (struct intrq *q : queues) {
            while (struct mbuf *m = q->head) {
                q->head = m->m_nextpkt;
                // The packet is fully unlinked before its handler runs, since the handler may
                // append to this same queue.
                if (q->head == nullptr)
                    q->tail = nullptr;
                m->m_nextpkt = nullptr;
                q->len--;
                q->handler(m);
                any = true;
            }
            q->next = q;
            q->prevp = nullptr;
        }
        stk_ctl.pkt_worklist = nullptr;
        if (!any)
            break;
    }
}

void hold_stack_context(struct work_thread *wt)
{
    std::memset(wt, 0, sizeof *wt);
    wt->tidx = wt->qidx = wt->own_qidx = -1;
    // A receive thread holding the stack context, as requests meet it in the manager (quiescing
    // the others, which requests creating interfaces do, asks for one).
    wt->stk_context = wt->intr_ready = 1;
    wt->flags = WT_CORE;
    wt->mbuf_cache_max = mbuf_cache_max;
    wt->pkt_cache_max = pkt_cache_max;
    nw_wtp_self = wt;
}

int start_procs(std::vector<struct runq_pri> &runq, int procs)
{
    nw_max_prio = 63;
    runq.assign(static_cast<size_t>(nw_max_prio) + 1, runq_pri{});
    // stk_ctl keeps a bare pointer into the caller's vector of 64 entries (priorities 0 to 63), so
    // the vector must outlive the procs and not be resized.
    stk_ctl.runq = runq.data();
    stk_ctl.runq_head = stk_ctl.runq_tail = nullptr;
    stk_ctl.pkt_worklist = nullptr;
    stk_ctl.threads_min = procs;
    stk_ctl.stacksize = 0;
    slpq_init();
    callout_startup();
    return init_procs(&stk_ctl);
}

void run_procs()
{
    struct lwp *p0 = stk_ctl.proc0;
    while (procs_runnable(&stk_ctl)) {
        // proc0 must be runnable before it gives way, so that it can be picked again and retest
        // the loop.
        p0->l_stat = LSRUNNABLE;
        resched(p0);
    }
}

struct file *socket_file(struct socket *so)
{
    struct file *fp = nullptr;
    if (falloc(nullptr, &fp) != 0)
        return nullptr;
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = DTYPE_SOCKET;
    fp->f_ops = &socketops;
    fp->f_data = so;
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    return fp;
}

}  // namespace socktest

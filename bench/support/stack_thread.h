// What the benchmarks that call the stack's code in their own process share: the calling thread
// made a tracked thread with a work record of its own (so that mbufs come through the
// per-thread caches) that counts as holding the stack context, and the mbuf pools set up.
#pragma once

#include <cstring>

#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"

namespace bench_stack {

inline struct work_thread *enter_stack()
{
    static struct work_thread wt;
    std::memset(&wt, 0, sizeof wt);
    wt.tidx = wt.qidx = wt.own_qidx = -1;
    wt.stk_context = wt.intr_ready = 1;
    wt.mbuf_cache_max = mbuf_cache_max;
    wt.pkt_cache_max = pkt_cache_max;
    nw_wtp_self = &wt;
    return &wt;
}

}  // namespace bench_stack

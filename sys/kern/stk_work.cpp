// Work handed to the stack context, one callback on its way per record.
#include "sys/kern/stk_work.h"

namespace {

// The pending flag is cleared before the work runs: a hand-over that comes while it runs
// finds the flag clear and schedules the record again.
void run_work(void *arg)
{
    auto *w = static_cast<struct stk_work *>(arg);
    void (*func)(void *) = w->func;
    void *warg = w->arg;
    __atomic_store_n(&w->pending, 0, __ATOMIC_RELEASE);
    func(warg);
}

}  // namespace

extern "C" int stk_work_schedule(struct stk_work *w, void (*func)(void *arg), void *arg)
{
    if (__atomic_exchange_n(&w->pending, 1, __ATOMIC_ACQ_REL) != 0)
        return 0;
    w->func = func;
    w->arg = arg;
    w->req.func = run_work;
    w->req.arg = w;
    int err = stk_context_callback(&w->req);
    if (err != 0)
        __atomic_store_n(&w->pending, 0, __ATOMIC_RELEASE);
    return err;
}

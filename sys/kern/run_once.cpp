// Once-only initialisation in stack context.
#include "sys/kern/run_once.h"

#include "sys/kern/sleep.h"

extern "C" int _run_once(int *once, int (*fn)(void))
{
    // Each wakeup tests the word again: after a failed run neither bit is set, so one waiter goes
    // on to run fn itself.
    while (*once & RUN_ONCE_RUNNING)
        ltsleep(once, RUN_ONCE_PRI, "runonce", 0, nullptr);
    if (*once & RUN_ONCE_DONE)
        return 0;
    *once |= RUN_ONCE_RUNNING;
    int error = fn();
    if (error == 0)
        *once = RUN_ONCE_DONE;
    else
        *once &= ~RUN_ONCE_RUNNING;
    wakeup(once);
    return error;
}

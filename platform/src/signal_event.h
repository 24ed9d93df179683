/* Delivery of an event inside this process: a pulse to one of its connections, or a signal. */
#ifndef PLAT_SRC_SIGNAL_EVENT_H
#define PLAT_SRC_SIGNAL_EVENT_H

#include "plat/kernel.h"

namespace plat {

/* 0 when the event is one this process can deliver to itself, else -EINVAL. */
int local_event_check(const plat_event *ev);

/* Delivers it; `thread` is the kernel thread id a thread-directed signal goes to. 0 or -errno. */
int local_event_deliver(const plat_event *ev, pid_t thread);

} // namespace plat

#endif

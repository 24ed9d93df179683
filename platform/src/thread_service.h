/*
 * The layer's service thread: it waits on descriptors (timers, the host-name watch) and runs
 * their callbacks one at a time under the service lock, which the owners of the registrations
 * also hold while they change them. So once svc_del returns, its callback does not run again.
 */
#ifndef PLAT_SRC_THREAD_SERVICE_H
#define PLAT_SRC_THREAD_SERVICE_H

#include <cstdint>

namespace plat {

/*
 * A callback gets the epoll events of its descriptor; events 0 means the process was forked and
 * this is the child, where the registration is gone: the owner drops what it kept for it.
 */
using svc_fn = void (*)(void *arg, uint32_t events);

void svc_lock();
void svc_unlock();

/* With the service lock held. svc_add gives a registration number or -errno. */
int svc_add(int fd, uint32_t events, svc_fn fn, void *arg);
void svc_del(int reg);

/* procmgr_daemon: keep every registration in the child of the next fork (the daemon), and start
 * serving them again there. */
void svc_keep_across_fork(bool keep);
void svc_resume_after_daemon();

/* procmgr_daemon, before it forks: waits (a bounded time) until a service thread that has been
 * started is past its own start-up, so that the fork copies none of the locks it holds there
 * (a sanitizer's allocator's, which the daemon's new service thread would then wait for). */
void svc_wait_until_serving();

/* RAII form of the service lock. */
struct svc_guard {
    svc_guard() { svc_lock(); }
    ~svc_guard() { svc_unlock(); }
    svc_guard(const svc_guard &) = delete;
    svc_guard &operator=(const svc_guard &) = delete;
};

} // namespace plat

#endif

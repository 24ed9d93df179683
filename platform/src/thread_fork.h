/*
 * Fork handling of the layer: one set of fork handlers takes the layer's locks in the order
 * the layer's own code nests them (the sleepon lock, the service lock, the thread table, the
 * log), so that a fork never deadlocks against a thread that holds one of them and waits for
 * another. In the child the thread table is put right first, so that the others see the
 * child's thread ids.
 */
#ifndef PLAT_SRC_THREAD_FORK_H
#define PLAT_SRC_THREAD_FORK_H

namespace plat {

/* Registers the handlers once; every module with fork handlers calls it at start-up. */
bool fork_handlers_install();

void sleepon_fork_prepare();
void sleepon_fork_parent();
void sleepon_fork_child();
void svc_fork_prepare();
void svc_fork_parent();
void svc_fork_child();
void thread_fork_prepare();
void thread_fork_parent();
void thread_fork_child();
void slog_fork_prepare();
void slog_fork_parent();
void slog_fork_child();

} // namespace plat

#endif

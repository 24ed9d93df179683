// The layer's fork handlers, in one order (see thread_fork.h).
#include "thread_fork.h"

#include <pthread.h>

namespace plat {
namespace {

void prepare()
{
    sleepon_fork_prepare();
    svc_fork_prepare();
    thread_fork_prepare();
    slog_fork_prepare();
}

void parent()
{
    slog_fork_parent();
    thread_fork_parent();
    svc_fork_parent();
    sleepon_fork_parent();
}

void child()
{
    thread_fork_child();
    slog_fork_child();
    svc_fork_child();
    sleepon_fork_child();
}

pthread_once_t once = PTHREAD_ONCE_INIT;

// A single registration fixes the lock order in this file; separate ones would follow the modules'
// static initialisation, whose order across source files is unspecified.
void install() { pthread_atfork(prepare, parent, child); }

} // namespace

bool fork_handlers_install()
{
    pthread_once(&once, install);
    // Constant, so that a module can call this as the initialiser of a namespace-scope bool.
    return true;
}

} // namespace plat

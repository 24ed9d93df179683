// Starting the layer's own threads with every signal blocked.
#include "quiet_thread.h"

#include <csignal>
#include <pthread.h>

namespace plat {

int start_quiet_thread(void *(*fn)(void *), void *arg, const char *name, size_t stack)
{
    // The new thread inherits the mask in force while it is made.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    if (stack)
        pthread_attr_setstacksize(&a, stack);
    pthread_t t;
    int r = pthread_create(&t, &a, fn, arg);
    pthread_attr_destroy(&a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r == 0 && name)
        pthread_setname_np(t, name);
    return r;
}

}  // namespace plat

// Starting the layer's own threads with every signal blocked.
#include "quiet_thread.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>

namespace plat {
namespace {

struct Start {
    void *(*fn)(void *);
    void *arg;
    const char *name;
    sem_t running;
};

void *begin(void *p)
{
    Start *s = static_cast<Start *>(p);
    void *(*fn)(void *) = s->fn;
    void *arg = s->arg;
    if (s->name)
        pthread_setname_np(pthread_self(), s->name);
    sem_post(&s->running);  // s lives on the starter's stack: not touched after this
    return fn(arg);
}

}  // namespace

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
    Start s{fn, arg, name, {}};
    sem_init(&s.running, 0, 0);
    pthread_t t;
    int r = pthread_create(&t, &a, begin, &s);
    pthread_attr_destroy(&a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r == 0) {
        // The thread's own start-up (the C library's, and a sanitizer's, which allocate) is
        // over before the starter goes on: a fork right after, as becoming a daemon does,
        // must not copy a lock that start-up holds into a child where no one will free it.
        while (sem_wait(&s.running) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&s.running);
    return r;
}

}  // namespace plat

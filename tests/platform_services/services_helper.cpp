// A process for the tests that need one of their own: it runs one platform call sequence and
// reports what it saw as "key value" lines on standard output (or into a named pipe).
//
//   services_helper sched PRIORITY        SchedSet/SchedGet on itself and on a second thread
//   services_helper daemon FLAGS STATUS PIPE
//                                          procmgr_daemon with a timer armed before it; the
//                                          daemon reports into PIPE
#include "plat/kernel.h"
#include "plat/procmgr.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

void report_sched(FILE *out, const char *who, int tid)
{
    sched_param sp{};
    int policy = SchedGet(0, tid, &sp);
    fprintf(out, "%s_policy %d\n%s_priority %d\n", who, policy, who, sp.sched_priority);
    pthread_t h;
    int host_policy = -1;
    sched_param hp{};
    if (plat_thread_handle(tid, &h) == 0)
        pthread_getschedparam(h, &host_policy, &hp);
    fprintf(out, "%s_host_policy %d\n%s_host_priority %d\n", who, host_policy, who, hp.sched_priority);
}

sem_t second_ready, second_done;
int second_tid;

void *second_thread(void *)
{
    second_tid = plat_thread_id();
    sem_post(&second_ready);
    sem_wait(&second_done);
    return nullptr;
}

int run_sched(int prio)
{
    sem_init(&second_ready, 0, 0);
    sem_init(&second_done, 0, 0);
    pthread_t t;
    pthread_create(&t, nullptr, second_thread, nullptr);
    sem_wait(&second_ready);

    sched_param sp{};
    int policy = SchedGet(0, 0, &sp);
    printf("initial_policy %d\ninitial_priority %d\n", policy, sp.sched_priority);
    sp.sched_priority = prio;
    printf("set_self %d\n", SchedSet(0, 0, SCHED_NOCHANGE, &sp) == 0 ? 0 : errno);
    printf("set_again %d\n", SchedSet(0, 0, SCHED_NOCHANGE, &sp) == 0 ? 0 : errno);
    report_sched(stdout, "self", 0);
    sp.sched_priority = prio + 1;
    printf("set_second %d\n", SchedSet(0, second_tid, SCHED_RR, &sp) == 0 ? 0 : errno);
    report_sched(stdout, "second", second_tid);
    sem_post(&second_done);
    pthread_join(t, nullptr);

    // A thread made after the process set its priority starts with it.
    sem_init(&second_done, 0, 0);
    pthread_create(&t, nullptr, second_thread, nullptr);
    sem_wait(&second_ready);
    report_sched(stdout, "later", second_tid);
    sem_post(&second_done);
    pthread_join(t, nullptr);
    return 0;
}

int run_daemon(unsigned flags, int status, const char *pipe_path)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    plat_event ev;
    PEV_SIGNAL_CODE_INIT(&ev, SIGUSR1, 77, 0);
    int timer = TimerCreate(CLOCK_MONOTONIC, &ev);
    if (timer < 0)
        return 3;
    pid_t before = getpid();
    if (procmgr_daemon(status, flags) < 0)
        return 4;
    // Only the daemon (or the foreground process) gets here.
    _itimer it{20 * 1000000ull, 0};
    TimerSettime(timer, 0, &it, nullptr);
    siginfo_t si{};
    const timespec patience{20, 0};
    int sig = sigtimedwait(&set, &si, &patience);

    FILE *out = fopen(pipe_path, "w");
    if (!out)
        return 5;
    fprintf(out, "same_process %d\n", getpid() == before);
    fprintf(out, "session_leader %d\n", getsid(0) == getpid());
    char cwd[PATH_MAX];
    fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int fd = 0; fd <= 2; fd++) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        fprintf(out, "fd%d %s\n", fd, target);
    }
    fprintf(out, "timer_signal %d\ntimer_value %d\n", sig, sig > 0 ? si.si_value.sival_int : 0);
    fprintf(out, "thread_id %d\n", plat_thread_id());
    fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "sched") == 0)
        return run_sched(atoi(argv[2]));
    if (argc == 5 && strcmp(argv[1], "daemon") == 0)
        return run_daemon(static_cast<unsigned>(strtoul(argv[2], nullptr, 0)), atoi(argv[3]), argv[4]);
    fprintf(stderr, "usage: %s sched PRIORITY | daemon FLAGS STATUS PIPE\n", argv[0]);
    return 2;
}

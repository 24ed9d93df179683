// Entry of korvan-v6-hc. Until the stack's start-up lands, it only waits for SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

int main(int, char **argv)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::fprintf(stderr, "%s: running (nothing is served yet)\n", argv[0]);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

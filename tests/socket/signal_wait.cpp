// A program whose main thread blocks in one socket call (recv, a datagram recvfrom, send on a
// full buffer, accept, connect, poll) while a timer's SIGALRM comes, and prints how the call
// ended and which thread ran the handler. The handler interrupts calls, restarts them, or
// restarts them on a socket with a send and receive timeout; the signal comes from alarm() in a
// program of one thread, or from setitimer() while a helper thread of the program waits too.
// A call the handler does not end is ended by a child process (data, a reader, a connection)
// a while later. signal_wait_test runs it on Linux and through korvan-run and compares.
//
// usage: signal_wait [CASE...], a case being OP:HANDLER:THREADS with OP one of recv, dgram,
// send, accept, connect, poll; HANDLER intr, restart or timeo; THREADS one or two. No case: all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How long after the signal the child acts: the call has long been asleep again by then.
constexpr int kChildDelayMs = 1500;
// The timeouts of a socket in the timeo cases: much longer than the whole case.
constexpr int kTimeoSec = 20;

pthread_t g_main;
volatile sig_atomic_t g_ran = 0;
volatile sig_atomic_t g_in_main = 0;

void on_alarm(int)
{
    g_ran = g_ran + 1;
    g_in_main = pthread_equal(pthread_self(), g_main) ? 1 : 0;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "signal_wait: %s: %s\n", what, strerror(errno));
    exit(2);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        die("getsockname");
    return ntohs(a.sin_port);
}

int listener(int backlog)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, backlog) != 0)
        die("listener");
    return l;
}

int connect_to(uint16_t port)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("connect");
    return c;
}

// A connected TCP pair: *near is the one the main thread uses.
void tcp_pair(int *near, int *far)
{
    int l = listener(4);
    *far = connect_to(port_of(l));
    *near = accept(l, nullptr, nullptr);
    if (*near < 0)
        die("accept");
    close(l);
}

void set_timeouts(int fd)
{
    timeval tv{kTimeoSec, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        die("timeouts");
}

// Installs the handler; false when sigaction then tells of another handler or other flags.
bool install(bool restart)
{
    struct sigaction sa {
    }, now{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    if (sigaction(SIGALRM, &sa, nullptr) != 0 || sigaction(SIGALRM, nullptr, &now) != 0)
        die("sigaction");
    return now.sa_handler == on_alarm && (now.sa_flags & (SA_RESTART | SA_SIGINFO)) == sa.sa_flags;
}

// The helper thread waits with SIGALRM open, as a program's own thread would.
void *helper(void *arg)
{
    int fd = *static_cast<int *>(arg);
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Runs act in a child after the delay; the parent reaps it at the end of the case.
template <class F>
pid_t later(F act)
{
    pid_t p = fork();
    if (p < 0)
        die("fork");
    if (p == 0) {
        usleep(useconds_t(kChildDelayMs) * 1000);
        act();
        _exit(0);
    }
    return p;
}

std::string result(long r, int err)
{
    if (r < 0)
        return strerrorname_np(err) ? strerrorname_np(err) : std::to_string(err);
    return "returned";
}

struct Case {
    std::string op, handler;
    bool two;
};

// Sets the case's socket up, starts the child that ends the call, makes the call.
std::string run_op(const std::string &op, bool timeo, std::vector<pid_t> *kids, std::vector<int> *fds, bool arm_alarm,
                   void (*arm)())
{
    auto keep = [&](int fd) {
        fds->push_back(fd);
        return fd;
    };
    long r = 0;
    int err = 0;
    if (op == "recv" || op == "poll") {
        int s, c;
        tcp_pair(&s, &c);
        keep(s), keep(c);
        if (timeo)
            set_timeouts(s);
        kids->push_back(later([c] { (void)!write(c, "wake", 4); }));
        (void)arm_alarm;
        arm();
        if (op == "recv") {
            char b[16];
            r = recv(s, b, sizeof b, 0);
        } else {
            pollfd p{s, POLLIN, 0};
            r = poll(&p, 1, 10000);
        }
        err = errno;
    } else if (op == "dgram") {
        int s = keep(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a = loopback(0);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            die("dgram");
        if (timeo)
            set_timeouts(s);
        uint16_t port = port_of(s);
        kids->push_back(later([port] {
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to = loopback(port);
            sendto(u, "wake", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }));
        arm();
        char b[16];
        r = recvfrom(s, b, sizeof b, 0, nullptr, nullptr);
        err = errno;
    } else if (op == "send") {
        int s, c;
        tcp_pair(&s, &c);
        keep(s), keep(c);
        // Fill both buffers without blocking, so that the blocking send puts nothing.
        static char chunk[65536];
        int fl = fcntl(s, F_GETFL);
        fcntl(s, F_SETFL, fl | O_NONBLOCK);
        for (int idle = 0; idle < 20;) {
            if (send(s, chunk, sizeof chunk, 0) > 0)
                idle = 0;
            else
                ++idle, usleep(20000);
        }
        fcntl(s, F_SETFL, fl);
        if (timeo)
            set_timeouts(s);
        kids->push_back(later([c] {
            static char sink[65536];
            while (read(c, sink, sizeof sink) > 0) {
            }
        }));
        arm();
        r = send(s, chunk, sizeof chunk, 0);
        err = errno;
    } else if (op == "accept") {
        int l = keep(listener(4));
        if (timeo)
            set_timeouts(l);
        uint16_t port = port_of(l);
        kids->push_back(later([port] { connect_to(port); }));
        arm();
        r = accept(l, nullptr, nullptr);
        err = errno;
        if (r >= 0)
            keep(int(r));
    } else if (op == "connect") {
        // A listener whose queue is full: a new connection waits for its handshake until the
        // child takes one off the queue.
        int l = keep(listener(1));
        uint16_t port = port_of(l);
        int filler[2];
        for (int &f : filler) {
            f = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_in a = loopback(port);
            connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        usleep(200000);
        int c = keep(socket(AF_INET, SOCK_STREAM, 0));
        if (timeo)
            set_timeouts(c);
        kids->push_back(later([l] {
            for (int i = 0; i < 5; ++i) {
                pollfd p{l, POLLIN, 0};
                if (poll(&p, 1, 30000) <= 0)
                    break;
                int a = accept(l, nullptr, nullptr);
                if (a < 0)
                    break;
            }
            usleep(20 * 1000 * 1000);
        }));
        arm();
        sockaddr_in a = loopback(port);
        r = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        err = errno;
    } else {
        fprintf(stderr, "signal_wait: no operation %s\n", op.c_str());
        exit(2);
    }
    return result(r, err);
}

void arm_alarm()
{
    alarm(1);
}

void arm_itimer()
{
    itimerval it{};
    it.it_value.tv_usec = 300000;
    setitimer(ITIMER_REAL, &it, nullptr);
}

std::string run_case(const Case &c)
{
    bool seen_as_set = install(c.handler != "intr");
    g_ran = 0;
    g_in_main = 0;
    int stop[2];
    if (pipe(stop) != 0)
        die("pipe");
    pthread_t h{};
    if (c.two && pthread_create(&h, nullptr, helper, &stop[0]) != 0)
        die("pthread_create");
    std::vector<pid_t> kids;
    std::vector<int> fds;
    std::string how = run_op(c.op, c.handler == "timeo", &kids, &fds, true, c.two ? arm_itimer : arm_alarm);
    int ran = g_ran;
    bool in_main = g_in_main;
    for (pid_t k : kids)
        kill(k, SIGKILL);
    for (pid_t k : kids)
        while (waitpid(k, nullptr, 0) < 0 && errno == EINTR) {
        }
    for (int fd : fds)
        close(fd);
    close(stop[1]);
    if (c.two)
        pthread_join(h, nullptr);
    close(stop[0]);
    signal(SIGALRM, SIG_IGN);
    std::string who = ran == 0  ? "no handler"
                      : ran > 1 ? "handler ran " + std::to_string(ran) + " times"
                      : in_main ? "handler in the main thread"
                                : "handler in another thread";
    return c.op + ":" + c.handler + ":" + (c.two ? "two" : "one") + " " + how + ", " + who +
           (seen_as_set ? "" : ", sigaction tells of another handler");
}

bool parse(const char *arg, Case *c)
{
    std::string s(arg);
    size_t a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b)
        return false;
    c->op = s.substr(0, a);
    c->handler = s.substr(a + 1, b - a - 1);
    std::string t = s.substr(b + 1);
    c->two = t == "two";
    return (t == "one" || t == "two") && (c->handler == "intr" || c->handler == "restart" || c->handler == "timeo");
}

}  // namespace

int main(int argc, char **argv)
{
    g_main = pthread_self();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        Case c;
        if (!parse(argv[i], &c)) {
            fprintf(stderr, "signal_wait: bad case %s\n", argv[i]);
            return 2;
        }
        cases.push_back(c);
    }
    if (cases.empty())
        for (const char *op : {"recv", "dgram", "send", "accept", "connect", "poll"})
            for (const char *h : {"intr", "restart", "timeo"})
                for (bool two : {false, true})
                    cases.push_back(Case{op, h, two});
    for (const Case &c : cases)
        printf("%s\n", run_case(c).c_str());
    return 0;
}

// A plain Linux program (it knows nothing of the manager) that the preload tests run with the
// preloaded library. Each scenario makes its calls through the host's ordinary interfaces and
// prints one "name value" line per result; the test reads them.
//
// The server behind /dev/socket/1 in these tests is a queue: whatever any of its sockets
// writes, any of them reads next (one write, one read).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void put(const char *name, long v) { printf("%s %ld\n", name, v); }
void put_text(const char *name, const std::string &v) { printf("%s %s\n", name, v.empty() ? "-" : v.c_str()); }
long err(long r) { return r < 0 ? -errno : r; }

std::string read_text(int fd)
{
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    return n < 0 ? "error:" + std::to_string(errno) : std::string(buf, size_t(n));
}

int stream_socket(int extra = 0) { return socket(AF_UNIX, SOCK_STREAM | extra, 0); }

// A socket of ours is a real descriptor of the host's: a socket to fstat.
bool host_sees_socket(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void basic()
{
    int s = stream_socket();
    put("socket", s >= 0);
    put("host_socket", host_sees_socket(s));
    int v = 0;
    socklen_t l = sizeof v;
    put("so_type", getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &l) == 0 ? v : -errno);
    l = sizeof v;
    put("so_domain", getsockopt(s, SOL_SOCKET, SO_DOMAIN, &v, &l) == 0 ? v : -errno);

    int p[2];
    if (pipe(p) != 0)
        exit(2);
    // poll: a socket of ours beside an empty pipe; then both ready.
    put("write", err(write(s, "ping", 4)));
    struct pollfd set[2] = {{p[0], POLLIN, 0}, {s, POLLIN, 0}};
    put("poll", err(poll(set, 2, 10000)));
    put("poll_pipe", set[0].revents);
    put("poll_sock", set[1].revents & POLLIN);
    put_text("read", read_text(s));

    // Non-blocking: nothing queued answers EAGAIN at once.
    int fl = fcntl(s, F_GETFL);
    put("setfl", err(fcntl(s, F_SETFL, fl | O_NONBLOCK)));
    put("getfl_nonblock", (fcntl(s, F_GETFL) & O_NONBLOCK) != 0);
    char c;
    put("read_empty", err(read(s, &c, 1)));
    put("setfl_back", err(fcntl(s, F_SETFL, fl)));
    put("getfl_blocking", (fcntl(s, F_GETFL) & O_NONBLOCK) == 0);

    // select: the pipe and the socket, then only the pipe.
    put("write2", err(write(s, "sel", 3)));
    if (write(p[1], "x", 1) != 1)
        exit(2);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    FD_SET(s, &r);
    struct timeval tv{10, 0};
    put("select", err(select((s > p[0] ? s : p[0]) + 1, &r, nullptr, nullptr, &tv)));
    put("select_pipe", FD_ISSET(p[0], &r) != 0);
    put("select_sock", FD_ISSET(s, &r) != 0);
    put_text("read_sel", read_text(s));
    FD_ZERO(&r);
    FD_SET(s, &r);
    tv = timeval{0, 50000};
    put("select_none", err(select(s + 1, &r, nullptr, nullptr, &tv)));

    // epoll: the pipe (still readable) and the socket (not yet, then readable).
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 111;
    put("epoll_add_pipe", err(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev)));
    ev.data.u32 = 222;
    put("epoll_add_sock", err(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev)));
    put("epoll_add_again", err(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev)));
    struct epoll_event got[4];
    int n = epoll_wait(ep, got, 4, 10000);
    put("epoll_pipe_only", n == 1 && got[0].data.u32 == 111);
    if (read(p[0], &c, 1) != 1)
        exit(2);
    put("write3", err(write(s, "ep", 2)));
    n = epoll_wait(ep, got, 4, 10000);
    put("epoll_sock_only", n == 1 && got[0].data.u32 == 222 && (got[0].events & EPOLLIN));
    put_text("read_ep", read_text(s));
    n = epoll_wait(ep, got, 4, 50);
    put("epoll_quiet", n);
    put("epoll_del", err(epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr)));
    close(ep);

    // dup and dup2: the copies reach the same socket; closing one leaves the others working.
    int d = dup(s);
    put("dup_host_socket", host_sees_socket(d));
    put("write_dup", err(write(d, "dup", 3)));
    put_text("read_orig", read_text(s));
    put("dup2", err(dup2(s, 40)));
    put("close_orig", err(close(s)));
    put("write_40", err(write(40, "forty", 5)));
    put_text("read_d", read_text(d));
    put("close_closed", err(close(s)));
    put("close_d", err(close(d)));
    put("close_40", err(close(40)));
    put("read_40_closed", err(read(40, &c, 1)));
    close(p[0]);
    close(p[1]);
}

// The child of fork keeps working sockets; the parent's copy goes on working after the child.
void fork_child()
{
    int s = stream_socket();
    put("write_parent", err(write(s, "from-parent", 11)));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        put_text("child_read", read_text(s));
        put("child_write", err(write(s, "from-child", 10)));
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    put("child_status", WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    put_text("parent_read", read_text(s));
    put("parent_write", err(write(s, "again", 5)));
    put_text("parent_read2", read_text(s));
    put("close", err(close(s)));
}

// After exec the new program finds the sockets it was given, and not the close-on-exec ones.
void exec_self(const char *self)
{
    int keep = stream_socket();
    int gone = stream_socket(SOCK_CLOEXEC);
    int later = stream_socket();
    put("setfd", err(fcntl(later, F_SETFD, FD_CLOEXEC)));
    put("getfd", fcntl(later, F_GETFD));
    put("write", err(write(keep, "across-exec", 11)));
    fflush(stdout);
    std::string k = std::to_string(keep), g = std::to_string(gone), l = std::to_string(later);
    execl(self, self, "exec-image", k.c_str(), g.c_str(), l.c_str(), static_cast<char *>(nullptr));
    put("execl", -errno);
}

void exec_image(int keep, int gone, int later)
{
    put("image_keep_socket", host_sees_socket(keep));
    put("image_gone", err(fcntl(gone, F_GETFD)));
    put("image_later", err(fcntl(later, F_GETFD)));
    put_text("image_read", read_text(keep));
    put("image_write", err(write(keep, "back", 4)));
    put_text("image_read2", read_text(keep));
    put("image_close", err(close(keep)));
}

// A family the setting keeps with the host stays the host's.
void host_family()
{
    int sv[2];
    put("socketpair", err(socketpair(AF_UNIX, SOCK_STREAM, 0, sv)));
    put("write", err(write(sv[0], "linux", 5)));
    put_text("read", read_text(sv[1]));
    int s = stream_socket();
    int v = 0;
    socklen_t l = sizeof v;
    // The host's own socket answers SO_ACCEPTCONN, a question the queue server cannot answer.
    put("acceptconn", getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &v, &l) == 0 ? v : -errno);
    close(s);
    close(sv[0]);
    close(sv[1]);
}

volatile sig_atomic_t g_signals = 0;
void on_signal(int)
{
    g_signals = g_signals + 1;
    static const char line[] = "handled 1\n";
    (void)!write(1, line, sizeof line - 1);  // the test waits for this line
}

// A read that waits, and a signal the test sends meanwhile: its handler runs, and the read ends
// with EINTR, or (SA_RESTART) goes on waiting and gets what comes later.
void interrupted(bool restart)
{
    int s = stream_socket();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sa.sa_flags = restart ? SA_RESTART : 0;
    put("sigaction", err(sigaction(SIGUSR1, &sa, nullptr)));
    struct sigaction back{};
    sigaction(SIGUSR1, nullptr, &back);
    put("sigaction_back", back.sa_handler == on_signal && (back.sa_flags & SA_RESTART) == sa.sa_flags);
    put_text("read", read_text(s));
    put("signalled", g_signals);
    put("close", err(close(s)));
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "basic")
        basic();
    else if (what == "fork")
        fork_child();
    else if (what == "exec")
        exec_self(argv[0]);
    else if (what == "exec-image" && argc == 5)
        exec_image(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    else if (what == "host-family")
        host_family();
    else if (what == "interrupted" || what == "restarted")
        interrupted(what == "restarted");
    else
        return 2;
    put("end", 1);
    return 0;
}

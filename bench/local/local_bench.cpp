// Local stream sockets through the manager against the Linux kernel's own, in the same run:
// a 1-byte ping-pong between two processes, and 64 KiB bulk transfer each way.
//
// The driver starts the manager of this build in a path space of its own and runs itself as
// the worker twice: once with the preloadable library (its local sockets are the manager's),
// once without (the kernel's). The worker is an ordinary program: a listener, a child process
// that connects, then the rounds. Each figure is the best of several batches.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 7;
constexpr int kRounds = 20000;          // ping-pong rounds per batch
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBulkBytes = 64u << 20;  // per direction per batch

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench-local: %s: %s\n", what, strerror(errno));
    exit(1);
}

void full_write(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        p += w;
        n -= size_t(w);
    }
}

size_t full_read(int fd, char *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            die("read");
        if (r == 0)
            break;
        got += size_t(r);
    }
    return got;
}

// ---- The worker ------------------------------------------------------------------------------

// The peer process: answers each byte with one, then bulk: receives, then sends.
void peer(int s)
{
    char b;
    for (int batch = 0; batch < kBatches; ++batch)
        for (int i = 0; i < kRounds; ++i) {
            if (full_read(s, &b, 1) != 1)
                die("peer read");
            full_write(s, &b, 1);
        }
    std::vector<char> buf(kChunk);
    for (int batch = 0; batch < kBatches; ++batch) {
        size_t left = kBulkBytes;
        while (left) {
            ssize_t r = read(s, buf.data(), std::min(left, kChunk));
            if (r <= 0)
                die("peer bulk read");
            left -= size_t(r);
        }
        char ack = 'a';
        full_write(s, &ack, 1);
        for (size_t sent = 0; sent < kBulkBytes; sent += kChunk)
            full_write(s, buf.data(), kChunk);
    }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The two ends: a listener and a connect (path), or a socketpair ("pair"); the child runs the peer.
int connected_pair(const char *path, pid_t *child)
{
    if (strcmp(path, "pair") == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            die("socketpair");
        *child = fork();
        if (*child < 0)
            die("fork");
        if (*child == 0) {
            close(sv[0]);
            peer(sv[1]);
            _exit(0);
        }
        close(sv[1]);
        return sv[0];
    }
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    if (l < 0)
        die("socket");
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
    unlink(path);
    if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        die("bind");
    if (listen(l, 1) < 0)
        die("listen");
    *child = fork();
    if (*child < 0)
        die("fork");
    if (*child == 0) {
        close(l);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            die("connect");
        peer(c);
        close(c);
        _exit(0);
    }
    int s = accept(l, nullptr, nullptr);
    if (s < 0)
        die("accept");
    close(l);
    unlink(path);
    return s;
}

int worker(const char *path)
{
    pid_t child = -1;
    int s = connected_pair(path, &child);
    double best_rt = 1e9;
    char b = 'p';
    for (int batch = 0; batch < kBatches; ++batch) {
        auto t = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            full_write(s, &b, 1);
            if (full_read(s, &b, 1) != 1)
                die("pong");
        }
        best_rt = std::min(best_rt, seconds_since(t) / kRounds);
    }
    std::vector<char> buf(kChunk, 'x');
    double best_out = 1e9, best_in = 1e9;
    for (int batch = 0; batch < kBatches; ++batch) {
        auto t = Clock::now();
        for (size_t sent = 0; sent < kBulkBytes; sent += kChunk)
            full_write(s, buf.data(), kChunk);
        char ack;
        if (full_read(s, &ack, 1) != 1)
            die("ack");
        best_out = std::min(best_out, seconds_since(t));
        t = Clock::now();
        size_t left = kBulkBytes;
        while (left) {
            ssize_t r = read(s, buf.data(), std::min(left, kChunk));
            if (r <= 0)
                die("bulk read");
            left -= size_t(r);
        }
        best_in = std::min(best_in, seconds_since(t));
    }
    close(s);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench-local: the peer failed\n");
        return 1;
    }
    printf("%.1f %.1f %.1f\n", best_rt * 1e9, double(kBulkBytes) / best_out / 1e6, double(kBulkBytes) / best_in / 1e6);
    return 0;
}

// ---- The driver ------------------------------------------------------------------------------

struct Figures {
    double rt_ns = 0, out_mbs = 0, in_mbs = 0;
};

pid_t spawn(const std::vector<std::string> &words, const std::vector<std::string> &env, int out_fd)
{
    std::vector<char *> argv, envp;
    std::vector<std::string> w = words, e = env;
    for (auto &x : w)
        argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto &x : e)
        envp.push_back(x.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        errno = r;
        die(argv[0]);
    }
    return pid;
}

std::vector<std::string> base_env(const std::string &root)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "KORVAN_", 7) != 0)
            env.emplace_back(*e);
    env.push_back("KORVAN_ROOT=" + root);
    return env;
}

Figures run_worker(const std::string &self, const std::string &path, std::vector<std::string> env)
{
    int p[2];
    if (pipe(p) < 0)
        die("pipe");
    pid_t pid = spawn({self, "--worker", path}, env, p[1]);
    close(p[1]);
    char buf[256];
    size_t n = 0;
    for (ssize_t r; n < sizeof buf - 1 && (r = read(p[0], buf + n, sizeof buf - 1 - n)) > 0;)
        n += size_t(r);
    buf[n] = '\0';
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Figures f;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sscanf(buf, "%lf %lf %lf", &f.rt_ns, &f.out_mbs, &f.in_mbs) != 3) {
        fprintf(stderr, "bench-local: the worker failed (%s)\n", buf);
        exit(1);
    }
    return f;
}

bool wait_for_socket(const std::string &node, pid_t manager)
{
    int pidfd = int(syscall(SYS_pidfd_open, manager, 0));
    auto deadline = Clock::now() + std::chrono::seconds(30);
    struct stat st;
    bool ok = false;
    while (Clock::now() < deadline) {
        if (stat(node.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ok = true;
            break;
        }
        struct pollfd pf{pidfd, POLLIN, 0};
        if (pidfd >= 0 && poll(&pf, 1, 5) == 1)
            break;  // the manager ended
    }
    if (pidfd >= 0)
        close(pidfd);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--worker") == 0)
        return worker(argv[2]);
    char self[4096];
    ssize_t sn = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sn <= 0)
        die("readlink");
    self[sn] = '\0';

    char tmpl[] = "/tmp/korvan-bench-local-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/tmp");
    std::vector<std::string> menv = base_env(root);
    menv.push_back("KORVAN_FOREGROUND=1");
    menv.push_back("KORVAN_SLOG=" + root + "/slog");
    pid_t manager = spawn({KORVAN_MANAGER}, menv, -1);
    int status = 1;
    if (!wait_for_socket(root + "/dev/socket/1", manager)) {
        fprintf(stderr, "bench-local: the manager serves no local sockets\n");
    } else {
        std::vector<std::string> ours = base_env(root);
        ours.push_back(std::string("LD_PRELOAD=") + KORVAN_PRELOAD);
        ours.push_back("KORVAN_PRELOAD_FAMILIES=local");
        Figures m = run_worker(self, "/tmp/bench.sock", ours);
        Figures k = run_worker(self, "pair", base_env(root));
        printf("pingpong_manager_ns %.1f\n", m.rt_ns);
        printf("pingpong_linux_ns %.1f\n", k.rt_ns);
        printf("bulk64k_manager_a_to_b_MBps %.1f\n", m.out_mbs);
        printf("bulk64k_manager_b_to_a_MBps %.1f\n", m.in_mbs);
        printf("bulk64k_linux_a_to_b_MBps %.1f\n", k.out_mbs);
        printf("bulk64k_linux_b_to_a_MBps %.1f\n", k.in_mbs);
        printf("ratio_pingpong_vs_linux %.2f\n", m.rt_ns / k.rt_ns);
        status = 0;
    }
    kill(manager, SIGTERM);
    waitpid(manager, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

// Local stream sockets through the manager against the Linux kernel's own, in the same run:
// a 1-byte ping-pong between two processes, 64 KiB bulk transfer each way at the default
// buffers, and the same bulk with both sockets' buffers raised to 256 KiB (SO_SNDBUF and
// SO_RCVBUF on each end, the same on the kernel's pair), where the manager's small default
// local buffers no longer set the pace.
//
// The driver starts the manager of this build in a path space of its own (and raises its
// kern.sbmax so that 256 KiB buffers may be had) and runs itself as the worker: with the
// preloadable library (its local sockets are the manager's), and without (the kernel's). The
// worker is an ordinary program: a listener, a child process that connects, then the rounds.
// Each figure is the best of several batches. The manager's figures come twice: as it runs by
// default (every read and write of a local socket by message) and with zyx.localring.enable
// set (local stream sockets get send and receive rings).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

#include "plat/clib.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 7;
constexpr int kRounds = 20000;          // ping-pong rounds per batch
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBulkBytes = 64u << 20;  // per direction per batch
constexpr int kBigBuffers = 256 * 1024;   // SO_SNDBUF and SO_RCVBUF of the raised-buffer bulk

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

// Both buffers of a socket raised (0: left at the defaults).
void raise_buffers(int s, int bytes)
{
    if (bytes > 0 && (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0 ||
                      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0))
        die("setsockopt");
}

// The peer process: answers each byte with one, then bulk: receives, then sends.
void peer(int s, int rounds)
{
    char b;
    for (int batch = 0; batch < kBatches; ++batch)
        for (int i = 0; i < rounds; ++i) {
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
int connected_pair(const char *path, int rounds, int bufsize, pid_t *child)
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
            raise_buffers(sv[1], bufsize);
            peer(sv[1], rounds);
            _exit(0);
        }
        close(sv[1]);
        raise_buffers(sv[0], bufsize);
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
        raise_buffers(c, bufsize);
        peer(c, rounds);
        close(c);
        _exit(0);
    }
    int s = accept(l, nullptr, nullptr);
    if (s < 0)
        die("accept");
    close(l);
    unlink(path);
    raise_buffers(s, bufsize);
    return s;
}

int worker(const char *path, int rounds, int bufsize)
{
    pid_t child = -1;
    int s = connected_pair(path, rounds, bufsize, &child);
    double best_rt = rounds > 0 ? 1e9 : 0;
    char b = 'p';
    for (int batch = 0; batch < kBatches && rounds > 0; ++batch) {
        auto t = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            full_write(s, &b, 1);
            if (full_read(s, &b, 1) != 1)
                die("pong");
        }
        best_rt = std::min(best_rt, seconds_since(t) / rounds);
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

Figures run_worker(const std::string &self, const std::string &path, std::vector<std::string> env, int rounds,
                   int bufsize)
{
    int p[2];
    if (pipe(p) < 0)
        die("pipe");
    pid_t pid = spawn({self, "--worker", path, std::to_string(rounds), std::to_string(bufsize)}, env, p[1]);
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

// The manager's most any socket buffer may reserve, raised so that 256 KiB buffers fit (its
// default, 256 KiB of storage, leaves room for about 227 KiB of data).
bool raise_sbmax(const std::string &root)
{
    setenv("KORVAN_ROOT", root.c_str(), 1);
    int name[] = {1, 58};  // kern.sbmax
    int v = 4 * kBigBuffers;
    return clib_sysctl(name, 2, nullptr, nullptr, &v, sizeof v) == 0;
}

// zyx.localring.enable of the manager, through the sysctl tool of this build.
void set_local_rings(const std::string &root, bool on)
{
    int quiet = open("/dev/null", O_WRONLY);
    pid_t pid = spawn({KORVAN_SYSCTL, std::string("zyx.localring.enable=") + (on ? "1" : "0")}, base_env(root), quiet);
    int status = 0;
    waitpid(pid, &status, 0);
    close(quiet);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench-local: zyx.localring.enable cannot be set\n");
        exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--worker") == 0)
        return worker(argv[2], atoi(argv[3]), atoi(argv[4]));
    char self[4096];
    ssize_t sn = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sn <= 0)
        die("readlink");
    self[sn] = '\0';

    char tmpl[] = "/tmp/korvan-bench-local-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string root = tmpl;
    std::vector<std::string> menv = base_env(root);
    menv.push_back("KORVAN_FOREGROUND=1");
    menv.push_back("KORVAN_SLOG=" + root + "/slog");
    pid_t manager = spawn({KORVAN_MANAGER}, menv, -1);
    int status = 1;
    if (!wait_for_socket(root + "/dev/socket/1", manager)) {
        fprintf(stderr, "bench-local: the manager serves no local sockets\n");
    } else if (!raise_sbmax(root)) {
        fprintf(stderr, "bench-local: kern.sbmax cannot be raised: %s\n", strerror(errno));
    } else {
        std::vector<std::string> ours = base_env(root);
        ours.push_back(std::string("LD_PRELOAD=") + KORVAN_PRELOAD);
        ours.push_back("KORVAN_PRELOAD_FAMILIES=local");
        // The name lives in the host's file system: in the run's own directory.
        std::string name = root + "/bench.sock";
        Figures m = run_worker(self, name, ours, kRounds, 0);
        Figures k = run_worker(self, "pair", base_env(root), kRounds, 0);
        Figures mb = run_worker(self, name, ours, 0, kBigBuffers);
        Figures kb = run_worker(self, "pair", base_env(root), 0, kBigBuffers);
        // The same with the manager offering rings to local sockets.
        set_local_rings(root, true);
        Figures mr = run_worker(self, name, ours, kRounds, 0);
        Figures mbr = run_worker(self, name, ours, 0, kBigBuffers);
        set_local_rings(root, false);
        printf("pingpong_manager_rings_ns %.1f\n", mr.rt_ns);
        printf("bulk64k_manager_rings_a_to_b_MBps %.1f\n", mr.out_mbs);
        printf("bulk64k_manager_rings_b_to_a_MBps %.1f\n", mr.in_mbs);
        printf("bulk64k_buf256k_manager_rings_a_to_b_MBps %.1f\n", mbr.out_mbs);
        printf("bulk64k_buf256k_manager_rings_b_to_a_MBps %.1f\n", mbr.in_mbs);
        printf("ratio_bulk_rings_vs_linux %.2f\n", (mbr.out_mbs + mbr.in_mbs) / (kb.out_mbs + kb.in_mbs));
        printf("ratio_pingpong_rings_vs_linux %.2f\n", mr.rt_ns / k.rt_ns);
        printf("pingpong_manager_ns %.1f\n", m.rt_ns);
        printf("pingpong_linux_ns %.1f\n", k.rt_ns);
        printf("bulk64k_manager_a_to_b_MBps %.1f\n", m.out_mbs);
        printf("bulk64k_manager_b_to_a_MBps %.1f\n", m.in_mbs);
        printf("bulk64k_linux_a_to_b_MBps %.1f\n", k.out_mbs);
        printf("bulk64k_linux_b_to_a_MBps %.1f\n", k.in_mbs);
        printf("bulk64k_buf256k_manager_a_to_b_MBps %.1f\n", mb.out_mbs);
        printf("bulk64k_buf256k_manager_b_to_a_MBps %.1f\n", mb.in_mbs);
        printf("bulk64k_buf256k_linux_a_to_b_MBps %.1f\n", kb.out_mbs);
        printf("bulk64k_buf256k_linux_b_to_a_MBps %.1f\n", kb.in_mbs);
        printf("ratio_bulk_vs_linux %.2f\n", (mb.out_mbs + mb.in_mbs) / (kb.out_mbs + kb.in_mbs));
        printf("ratio_pingpong_vs_linux %.2f\n", m.rt_ns / k.rt_ns);
        status = 0;
    }
    kill(manager, SIGTERM);
    waitpid(manager, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

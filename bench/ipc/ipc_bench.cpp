// Message passing between two processes against a Linux AF_UNIX socket and against the floor
// of a word exchanged in shared memory, all measured in the same run.
//
//   ipc_rtt_us        16-byte request, 16-byte reply (MsgSend / MsgReceive / MsgReply)
//   unix_rtt_us       16 bytes each way over an AF_UNIX stream socket pair (blocking)
//   shm_floor_us      a word handed back and forth in shared memory, futex wake-up after
//                     brief spinning (the spin budget of the message passing)
//   ipc_rtt_one_cpu_us  the 16-byte exchange with both processes on one processor
//   ipc_bulk_mbps     64 KiB requests, 16-byte replies
//   unix_bulk_mbps    64 KiB written over an AF_UNIX stream socket pair and read at the other end
//   ratio_rtt_vs_unix ipc_rtt_us / unix_rtt_us (last)
//
// Each figure is the median of 31 short runs, interleaved (a busy machine moves single runs a lot); the server side of each runs in a child process.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plat/client.h"
#include "plat/kernel.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int kRuns = 31;
constexpr int kRttIters = 20000;
constexpr int kBulkIters = 2000;
constexpr size_t kBulk = 64 * 1024;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

bool full_write(int fd, const void *p, size_t n)
{
    auto *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return false;
        c += w, n -= size_t(w);
    }
    return true;
}

bool full_read(int fd, void *p, size_t n)
{
    auto *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r, n -= size_t(r);
    }
    return true;
}

// ---- The platform's message passing ---------------------------------------------------------

const char *kPath = "/bench/ipc";

pid_t start_server()
{
    int ready[2];
    if (pipe(ready) != 0)
        exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int chid = ChannelCreate(0);
        if (chid < 0 || plat_channel_listen(chid, kPath, 0600, nullptr) < 0) {
            perror("server");
            _exit(1);
        }
        char ok = 1;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        std::vector<char> buf(kBulk + 64);
        for (;;) {
            _msg_info info;
            int rcvid = MsgReceive(chid, buf.data(), buf.size(), &info);
            if (rcvid > 0)
                MsgReply(rcvid, 0, buf.data(), 16);
        }
    }
    close(ready[1]);
    char ok;
    if (read(ready[0], &ok, 1) != 1) {
        fprintf(stderr, "server did not start\n");
        exit(1);
    }
    close(ready[0]);
    return pid;
}

double ipc_rtt(int coid, int iters = kRttIters)
{
    char req[16] = "ping", rep[16];
    for (int i = 0; i < 2000; ++i)
        MsgSend(coid, req, sizeof req, rep, sizeof rep);
    auto t0 = clk::now();
    for (int i = 0; i < iters; ++i)
        if (MsgSend(coid, req, sizeof req, rep, sizeof rep) != 0) {
            perror("MsgSend");
            exit(1);
        }
    return seconds_since(t0) / iters * 1e6;
}

double ipc_bulk(int coid)
{
    std::vector<char> req(kBulk, 'x');
    char rep[16];
    for (int i = 0; i < 200; ++i)
        MsgSend(coid, req.data(), req.size(), rep, sizeof rep);
    auto t0 = clk::now();
    for (int i = 0; i < kBulkIters; ++i)
        if (MsgSend(coid, req.data(), req.size(), rep, sizeof rep) != 0) {
            perror("MsgSend");
            exit(1);
        }
    return double(kBulk) * kBulkIters / seconds_since(t0) / 1e6;
}

// ---- AF_UNIX ----------------------------------------------------------------------------------

// A child that answers 16 bytes for every request (len bytes) read on its end of the pair.
pid_t unix_peer(const int sv[2], size_t len, bool answer)
{
    int fd = sv[1];
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::vector<char> buf(len);
        for (;;) {
            if (!full_read(fd, buf.data(), len))
                _exit(0);
            if (answer && !full_write(fd, buf.data(), 16))
                _exit(0);
        }
    }
    return pid;
}

double unix_rtt()
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t pid = unix_peer(sv, 16, true);
    close(sv[1]);
    char req[16] = "ping", rep[16];
    for (int i = 0; i < 2000; ++i)
        full_write(sv[0], req, 16), full_read(sv[0], rep, 16);
    auto t0 = clk::now();
    for (int i = 0; i < kRttIters; ++i)
        if (!full_write(sv[0], req, 16) || !full_read(sv[0], rep, 16))
            exit(1);
    double us = seconds_since(t0) / kRttIters * 1e6;
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return us;
}

double unix_bulk()
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t pid = unix_peer(sv, kBulk, false);
    close(sv[1]);
    std::vector<char> req(kBulk, 'x');
    for (int i = 0; i < 200; ++i)
        full_write(sv[0], req.data(), req.size());
    auto t0 = clk::now();
    for (int i = 0; i < kBulkIters; ++i)
        if (!full_write(sv[0], req.data(), req.size()))
            exit(1);
    close(sv[0]);
    waitpid(pid, nullptr, 0);  // the reader has taken it all
    return double(kBulk) * kBulkIters / seconds_since(t0) / 1e6;
}

// ---- Shared-memory floor ------------------------------------------------------------------------

long futex(std::atomic<uint32_t> *w, int op, uint32_t v)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), op, v, nullptr, nullptr, 0);
}

// Waits until *w == want: spins for the budget, then sleeps; the other side wakes it when
// *sleeping says so.
void await(std::atomic<uint32_t> *w, uint32_t want, std::atomic<uint32_t> *sleeping, int64_t spin_ns)
{
    auto end = clk::now() + std::chrono::nanoseconds(spin_ns);
    for (unsigned it = 0; w->load(std::memory_order_acquire) != want; ++it) {
        if ((it & 15) == 15 && clk::now() >= end) {
            sleeping->store(1, std::memory_order_seq_cst);
            uint32_t v;
            while ((v = w->load(std::memory_order_seq_cst)) != want)
                futex(w, FUTEX_WAIT, v);
            sleeping->store(0, std::memory_order_relaxed);
            return;
        }
        __builtin_ia32_pause();
    }
}

void hand(std::atomic<uint32_t> *w, uint32_t v, std::atomic<uint32_t> *sleeping)
{
    w->store(v, std::memory_order_seq_cst);
    if (sleeping->load(std::memory_order_seq_cst))
        futex(w, FUTEX_WAKE, 1);
}

double shm_floor(int64_t spin_ns)
{
    struct Shared {
        alignas(64) std::atomic<uint32_t> word;
        alignas(64) std::atomic<uint32_t> sleeping[2];
    };
    auto *sh = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (sh) Shared{};
    constexpr int kWarm = 2000;
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < kWarm + kRttIters; ++i) {
            await(&sh->word, 2 * uint32_t(i) + 1, &sh->sleeping[1], spin_ns);
            hand(&sh->word, 2 * uint32_t(i) + 2, &sh->sleeping[0]);
        }
        _exit(0);
    }
    clk::time_point t0;
    for (int i = 0; i < kWarm + kRttIters; ++i) {
        if (i == kWarm)
            t0 = clk::now();
        hand(&sh->word, 2 * uint32_t(i) + 1, &sh->sleeping[1]);
        await(&sh->word, 2 * uint32_t(i) + 2, &sh->sleeping[0], spin_ns);
    }
    double us = seconds_since(t0) / kRttIters * 1e6;
    waitpid(pid, nullptr, 0);
    munmap(sh, sizeof(Shared));
    return us;
}

int64_t spin_budget()
{
    const char *v = getenv("KORVAN_IPC_CLIENT_SPIN_NS");
    return v ? atoll(v) : 30000;
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/korvan-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    setenv("KORVAN_ROOT", tmpl, 1);
    pid_t server = start_server();
    int coid = plat_connect(kPath, 0);
    if (coid < 0) {
        perror("plat_connect");
        return 1;
    }
    std::vector<double> ipc, unx, shm, ipcb, unxb;
    for (int r = 0; r < kRuns; ++r) {
        ipc.push_back(ipc_rtt(coid));
        unx.push_back(unix_rtt());
        shm.push_back(shm_floor(spin_budget()));
        ipcb.push_back(ipc_bulk(coid));
        unxb.push_back(unix_bulk());
    }
    // Both sides on one processor: the exchange must not poll for a peer that cannot run.
    double one_cpu = -1;
    cpu_set_t all, one;
    if (sched_getaffinity(0, sizeof all, &all) == 0) {
        int cpu = sched_getcpu();
        CPU_ZERO(&one);
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        if (sched_setaffinity(server, sizeof one, &one) == 0 && sched_setaffinity(0, sizeof one, &one) == 0) {
            std::vector<double> v;
            for (int r = 0; r < 5; ++r)
                v.push_back(ipc_rtt(coid, 2000));
            one_cpu = median(v);
        }
        sched_setaffinity(0, sizeof all, &all);
    }
    ConnectDetach(coid);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::string cleanup = std::string("rm -rf ") + tmpl;
    if (system(cleanup.c_str()) != 0) {
    }
    double i = median(ipc), u = median(unx), s = median(shm);
    printf("ipc_rtt_us %.3f\n", i);
    printf("unix_rtt_us %.3f\n", u);
    printf("shm_floor_us %.3f\n", s);
    printf("ipc_vs_floor %.2f\n", i / s);
    printf("ipc_rtt_one_cpu_us %.3f\n", one_cpu);
    printf("ipc_bulk_mbps %.0f\n", median(ipcb));
    printf("unix_bulk_mbps %.0f\n", median(unxb));
    printf("ratio_rtt_vs_unix %.3f\n", i / u);
    return 0;
}

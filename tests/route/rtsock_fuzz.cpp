// Fuzz target: arbitrary messages written by a superuser client to the routing socket of a
// manager started in this process, read back by two listeners. The first input byte picks the
// writing socket and options; the rest is the message, whose length field (and version) may be
// set to match so that most inputs get past the first checks. Every answer and announcement
// must be a whole message; the routing tables must stay consistent; the table is emptied now
// and then so that it stays small.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plat/clib.h"
#include "stack_child.h"
#include "sys/init/startup.h"
#include "sys/kern/stk_ctl.h"
#include "sys/route/radix.h"
#include "sys/route/route.h"

namespace {

int writers[2] = {-1, -1};   // all families, IPv4 only
int listener = -1;
std::thread *waiter;   // serves the stack's blocking operations until SIGTERM
std::string root;      // the stack's path space, removed at the end
bool finished;
unsigned long inputs;
unsigned long answered_ok, answered_error, announcements;

[[noreturn]] void fault(const char *what, const char *detail)
{
    std::fprintf(stderr, "rtsock fuzz: %s%s%s\n", what, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    std::abort();
}

void start()
{
    char tmpl[] = "/tmp/korvan-rtsock-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fault("mkdtemp", std::strerror(errno));
    root = tmpl;
    setenv("KORVAN_ROOT", root.c_str(), 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    char prog[] = "korvan-v6-hc";
    char *argv[] = {prog, nullptr};
    if (korvan_start(1, argv) != 0)
        fault("the stack did not start", nullptr);
    // Blocking operations of the stack are served by a thread of their own.
    waiter = new std::thread([] { korvan_wait(); });
    stack_test::in_stack([] {});
    writers[0] = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, 0);
    writers[1] = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, PLAT_AF_INET);
    listener = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, 0);
    if (writers[0] < 0 || writers[1] < 0 || listener < 0)
        fault("routing sockets", std::strerror(errno));
}

// Reads every message waiting on fd; each must be whole.
void drain(int fd)
{
    std::vector<uint8_t> buf(4096);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (clib_poll(&p, 1, 0) != 1)
            return;
        ssize_t n = clib_read(fd, buf.data(), buf.size());
        if (n < 0)
            return;
        if (n < 4)
            fault("a message shorter than its header", nullptr);
        uint16_t len;
        std::memcpy(&len, buf.data(), 2);
        if (len != n)
            fault("a message whose length field differs from its bytes", nullptr);
        if (fd != listener)
            continue;
        int32_t error = 0, flags = 0;
        if (n >= 28 && buf[3] <= 11) {
            std::memcpy(&flags, buf.data() + 8, 4);
            std::memcpy(&error, buf.data() + 24, 4);
        }
        if (n < 28 || buf[3] > 11)
            announcements++;
        else if (error != 0)
            answered_error++;
        else
            answered_ok++;
    }
}

int count_route(struct radix_node *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

int first_route(struct radix_node *rn, void *arg)
{
    *static_cast<struct rtentry **>(arg) = reinterpret_cast<struct rtentry *>(rn);
    return 1;
}

// Deletes routes of a table until at most `keep` are left.
void shrink(struct radix_head *h, int keep)
{
    int n = 0;
    h->rnh_walktree(h, count_route, &n);
    for (int guard = 0; n > keep && guard < 100000; guard++) {
        struct rtentry *rt = nullptr;
        h->rnh_walktree(h, first_route, &rt);
        if (rt == nullptr || rtdeletemsg(rt) != 0)
            break;
        n = 0;
        h->rnh_walktree(h, count_route, &n);
    }
}

// In stack context: every table consistent; a table of many routes is emptied.
void check_tables()
{
    for (int af = 0; af < RT_TABLES; af++) {
        struct radix_head *h = rt_tables[af];
        if (h == nullptr)
            continue;
        if (const char *why = rn_check_tree(h))
            fault("inconsistent routing table", why);
        shrink(h, 64);
    }
    if (const char *why = rn_check_tree(mask_rnhead))
        fault("inconsistent mask tree", why);
}

}  // namespace

// Shuts the stack down the way the manager's end does, so that nothing it made is left.
extern "C" void rtsock_fuzz_finish(void)
{
    if (finished || waiter == nullptr)
        return;
    finished = true;
    for (int fd : {writers[0], writers[1], listener})
        clib_close(fd);
    // The routes go first: what they hold is then either freed or a leak.
    stack_test::in_stack([] {
        for (struct radix_head *h : rt_tables)
            if (h != nullptr)
                shrink(h, 0);
    });
    pthread_kill(waiter->native_handle(), SIGTERM);
    waiter->join();
    delete waiter;
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// What the listener heard: answers without and with an error, and other messages.
extern "C" void rtsock_fuzz_summary(void)
{
    std::printf("inputs %lu, answers %lu ok and %lu with an error, %lu other messages\n", inputs, answered_ok,
                answered_error, announcements);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(rtsock_fuzz_finish);
    }
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    std::vector<uint8_t> msg(data + 1, data + size);
    if (msg.size() > 4096)
        msg.resize(4096);
    if ((sel & 1) && msg.size() >= 4) {
        uint16_t len = static_cast<uint16_t>(msg.size());
        std::memcpy(msg.data(), &len, 2);
        msg[2] = RTM_VERSION;
    }
    int fd = writers[(sel >> 1) & 1];
    int own = (sel & 4) ? 0 : 1;
    clib_setsockopt(fd, 0xffff, 0x40, &own, sizeof own);
    (void)clib_write(fd, msg.data(), msg.size());
    for (int s : {writers[0], writers[1], listener})
        drain(s);
    if (++inputs % 64 == 0)
        stack_test::in_stack(check_tables);
    return 0;
}

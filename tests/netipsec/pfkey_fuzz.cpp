// Fuzz target: arbitrary PF_KEY messages written by superuser clients to the key engine of a
// manager started in this process, read back by a registered, promiscuous listener. The first
// input byte picks the writing socket and whether the length field is made to match (so that
// most inputs get past the first check); the rest is the message. Every message any socket
// reads must be whole; the databases must stay consistent (each SA on the list of its state
// and its head, every record holding a reference); they are flushed now and then so that they
// stay small, and the key timer is run on them.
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
#include <string>
#include <thread>
#include <vector>

#include "plat/clib.h"
#include "stack_child.h"
#include "sys/init/startup.h"
#include "sys/kern/stk_ctl.h"
#include "sys/netipsec/key.h"

extern "C" void key_timehandler(void *arg);

namespace {

int writers[2] = {-1, -1};
int listener = -1;
std::thread *waiter;
std::string root;
bool finished;
unsigned long inputs, answered_ok, answered_error, others;

[[noreturn]] void fault(const char *what, const char *detail = nullptr)
{
    std::fprintf(stderr, "pfkey fuzz: %s%s%s\n", what, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    std::abort();
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

void start()
{
    char tmpl[] = "/tmp/korvan-pfkey-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fault("mkdtemp", std::strerror(errno));
    root = tmpl;
    setenv("KORVAN_ROOT", root.c_str(), 1);
    setenv("KORVAN_FOREGROUND", "1", 1);
    char prog[] = "korvan-v6-hc", p[] = "-p", tcpip[] = "tcpip", ipsec[] = "ipsec";
    char *argv[] = {prog, p, tcpip, ipsec, nullptr};
    if (korvan_start(4, argv) != 0)
        fault("the stack did not start");
    waiter = new std::thread([] { korvan_wait(); });
    stack_test::in_stack([] {});
    for (int &w : writers)
        w = clib_socket(PLAT_AF_KEY, PLAT_SOCK_RAW, 2);
    listener = clib_socket(PLAT_AF_KEY, PLAT_SOCK_RAW, 2);
    if (writers[0] < 0 || writers[1] < 0 || listener < 0)
        fault("PF_KEY sockets", std::strerror(errno));
    // The listener hears registered deliveries and everything else promiscuously.
    uint8_t msg[16] = {2, 7, 0, 3, 2, 0};
    clib_write(listener, msg, sizeof msg);
    msg[1] = 11;
    msg[3] = 1;
    clib_write(listener, msg, sizeof msg);
}

// Reads every message waiting on fd; each must be whole, its extensions walking to its end.
void drain(int fd)
{
    std::vector<uint8_t> buf(70000);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (clib_poll(&p, 1, 0) != 1)
            return;
        ssize_t n = clib_read(fd, buf.data(), buf.size());
        if (n < 0)
            return;
        if (n < 16 || size_t(get16(&buf[4])) * 8 != size_t(n))
            fault("a message whose length field differs from its bytes");
        if (buf[1] == 11 && n > 16) {   // a promiscuous copy wraps a whole message
            if (n < 32 || size_t(get16(&buf[16 + 4])) * 8 != size_t(n) - 16)
                fault("a promiscuous copy that does not wrap a whole message");
            others++;
            continue;
        }
        for (size_t off = 16; off < size_t(n);) {
            size_t len = size_t(get16(&buf[off])) * 8;
            if (len == 0 || off + len > size_t(n))
                fault("a message whose extensions do not walk to its end");
            off += len;
        }
        if (fd == listener)
            others++;
        else if (buf[2] != 0)
            answered_error++;
        else
            answered_ok++;
    }
}

void check_databases()
{
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next)
        for (int state = 0; state < SAHTREE_NSTATE; state++)
            for (struct secasv *sav = sah->savtree[state].first; sav != nullptr; sav = sav->sav_next) {
                if (sav->state != state || sav->sah != sah)
                    fault("an SA on another list than its state's");
                if (sav->refcnt == 0)
                    fault("an SA on a list without a reference");
            }
    for (int dir = 0; dir < 3; dir++)
        for (struct secpolicy *sp = sptree[dir].first; sp != nullptr; sp = sp->sp_next)
            if (sp->refcnt == 0 || sp->spidx.dir != dir)
                fault("a policy on a list it does not belong to");
}

void flush_all()
{
    uint8_t flush[16] = {2, 9, 0, 0, 2, 0};
    clib_write(writers[0], flush, sizeof flush);
    flush[1] = 19;
    clib_write(writers[0], flush, sizeof flush);
}

}  // namespace

extern "C" void pfkey_fuzz_finish(void)
{
    if (finished || waiter == nullptr)
        return;
    finished = true;
    flush_all();
    for (int fd : {writers[0], writers[1], listener}) {
        drain(fd);
        clib_close(fd);
    }
    // The heads the flush left go with one timer pass.
    stack_test::in_stack([] { key_timehandler(nullptr); });
    pthread_kill(waiter->native_handle(), SIGTERM);
    waiter->join();
    delete waiter;
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

extern "C" void pfkey_fuzz_summary(void)
{
    std::printf("inputs %lu, answers %lu ok and %lu with an error, %lu other messages\n", inputs, answered_ok,
                answered_error, others);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(pfkey_fuzz_finish);
    }
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    std::vector<uint8_t> msg(data + 1, data + size);
    if (msg.size() > 4096)
        msg.resize(4096);
    if ((sel & 1) && msg.size() >= 8) {
        msg.resize(msg.size() & ~size_t(7));
        put16(&msg[4], uint16_t(msg.size() / 8));
        msg[0] = 2;
    }
    (void)clib_write(writers[(sel >> 1) & 1], msg.data(), msg.size());
    for (int s : {writers[0], writers[1], listener})
        drain(s);
    if (++inputs % 64 == 0) {
        stack_test::in_stack([] {
            check_databases();
            key_timehandler(nullptr);
            check_databases();
        });
        if (inputs % 256 == 0) {
            flush_all();
            for (int s : {writers[0], writers[1], listener})
                drain(s);
        }
    }
    return 0;
}

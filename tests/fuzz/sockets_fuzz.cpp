// Fuzz target: sequences of real socket requests against a running manager of the same build
// (the sanitizer build's, whose manager aborts on a memory error): sockets of every type of the
// local and routing families, pairs, names, connects, listens and accepts, reads and writes,
// device controls and options with any arguments, rights messages, closes, hang-ups (the
// transport closed without a close message), and client processes killed while a thread of
// theirs blocks in a read. The input is a sequence of operations; this process is the client
// and its sockets do not block (each request is bounded besides). After each input everything
// is closed: the manager must still be there and hold no more descriptors than before.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "plat/kernel.h"
#include "fuzz_manager.h"

namespace {

using namespace fuzz_manager;

long g_opened = 0;  // sockets the manager gave, over the run

constexpr int kTypes[] = {PLAT_SOCK_STREAM, PLAT_SOCK_DGRAM, PLAT_SOCK_SEQPACKET, PLAT_SOCK_RAW};
constexpr int kSlots = 8;

struct LocalName {
    uint8_t len, family;
    char path[104];
};

LocalName name_of(unsigned i)
{
    LocalName a{};
    a.family = PLAT_AF_LOCAL;
    snprintf(a.path, sizeof a.path, "/tmp/f%u", i % 4);
    a.len = uint8_t(2 + strlen(a.path) + 1);
    return a;
}

void nonblocking(int fd)
{
    if (fd >= 0) {
        bounded();
        clib_fcntl(fd, F_SETFL, PLAT_O_NONBLOCK);
    }
}

void put(int *slots, int at, int fd)
{
    if (slots[at] >= 0) {
        bounded();
        clib_close(slots[at]);
    }
    slots[at] = fd;
    g_opened += fd >= 0;
    nonblocking(fd);
}

// A client process with a thread blocked in a read of a socket of its own, killed meanwhile.
void killed_while_blocked(int type)
{
    pid_t p = fork();
    if (p == 0) {
        int sv[2];
        if (clib_socketpair(PLAT_AF_LOCAL, type, 0, sv) != 0)
            _exit(0);
        std::thread([&] {
            char b[16];
            clib_read(sv[0], b, sizeof b);
        }).detach();
        pause();
        _exit(0);
    }
    usleep(3000);
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
}

void op(Input &in, int *slots)
{
    int at = in.byte() % kSlots;
    int fd = slots[at];
    int other = slots[in.byte() % kSlots];
    // A payload of any length up to 2 KiB; its first bytes come from the input (device-control
    // arguments, option values), the rest is a pattern.
    uint8_t buf[2048];
    size_t len = size_t(in.byte()) * 8u;
    uint8_t head = in.byte() % 24;
    for (size_t i = 0; i < sizeof buf; ++i)
        buf[i] = i < head ? in.byte() : uint8_t(i * 31 + len);
    bounded();
    switch (in.byte() % 18) {
    case 0:
        put(slots, at, clib_socket(in.byte() & 1 ? PLAT_AF_ROUTE : PLAT_AF_LOCAL, kTypes[in.byte() % 4], in.byte() % 3));
        break;
    case 1: {
        int sv[2];
        if (clib_socketpair(PLAT_AF_LOCAL, kTypes[in.byte() % 3], 0, sv) == 0) {
            put(slots, at, sv[0]);
            put(slots, (at + 1) % kSlots, sv[1]);
        }
        break;
    }
    case 2: {
        LocalName a = name_of(in.byte());
        clib_bind(fd, &a, a.len);
        break;
    }
    case 3: {
        LocalName a = name_of(in.byte());
        clib_connect(fd, &a, a.len);
        break;
    }
    case 4:
        clib_listen(fd, in.byte() % 4);
        break;
    case 5:
        put(slots, (at + 1) % kSlots, clib_accept(fd, nullptr, nullptr));
        break;
    case 6:
        clib_write(fd, buf, len);
        break;
    case 7:
        clib_read(fd, buf, len);
        break;
    case 8: {
        LocalName a = name_of(in.byte());
        clib_sendto(fd, buf, len, int(in.byte() & 0x7), &a, a.len);
        break;
    }
    case 9:
        clib_recv(fd, buf, len, int(in.byte() & 0x42));
        break;
    case 10: {
        uint32_t cmd = in.word();
        clib_devctl(fd, int(cmd), buf, len, nullptr);
        break;
    }
    case 11: {
        uint32_t olen = len;
        if (in.byte() & 1)
            clib_setsockopt(fd, int(in.byte() & 1 ? 0xffff : in.byte()), int(in.word() & 0x10ff), buf, olen);
        else
            clib_getsockopt(fd, int(in.byte() & 1 ? 0xffff : in.byte()), int(in.word() & 0x10ff), buf, &olen);
        break;
    }
    case 12: {  // rights: a socket of ours and a pipe
        int pfd[2];
        if (pipe2(pfd, O_CLOEXEC) != 0)
            break;
        uint8_t ctl[20];
        uint32_t cl = sizeof ctl;
        int32_t level = PLAT_SOL_SOCKET, type = PLAT_SCM_RIGHTS;
        memcpy(ctl, &cl, 4);
        memcpy(ctl + 4, &level, 4);
        memcpy(ctl + 8, &type, 4);
        memcpy(ctl + 12, &other, 4);
        memcpy(ctl + 16, &pfd[0], 4);
        struct iovec v{buf, len ? len : 1};
        clib_msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        clib_sendmsg(fd, &m, 0);
        close(pfd[0]);
        close(pfd[1]);
        break;
    }
    case 13: {  // receive with room for rights, and close what came
        uint8_t ctl[128];
        struct iovec v{buf, sizeof buf};
        clib_msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = in.byte() % sizeof ctl;
        if (clib_recvmsg(fd, &m, 0) >= 0 && m.msg_controllen >= 16) {
            for (uint32_t off = 12; off + 4 <= m.msg_controllen; off += 4) {
                int got;
                memcpy(&got, ctl + off, 4);
                bounded();
                if (clib_is_ours(got))
                    clib_close(got);
                else if (got > 2)
                    close(got);
            }
        }
        break;
    }
    case 14:
        clib_shutdown(fd, in.byte() % 4);
        break;
    case 15:  // hang-up: the transport goes without a close message
        if (fd >= 0 && clib_is_ours(fd)) {
            clib_release(fd);
            slots[at] = -1;
        }
        break;
    case 16:
        put(slots, at, -1);
        break;
    default:
        killed_while_blocked(kTypes[in.byte() % 3]);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_manager < 0) {
        start_manager("sockets");
        atexit([] { fprintf(stderr, "sockets opened at the manager: %ld\n", g_opened); });
    }
    int slots[kSlots];
    for (int &s : slots)
        s = -1;
    Input in{data, size};
    for (int k = 0; k < 48 && in.more(); ++k)
        op(in, slots);
    for (int &s : slots)
        put(slots, int(&s - slots), -1);
    for (unsigned i = 0; i < 4; ++i)
        unlink((g_root + name_of(i).path).c_str());
    manager_released();
    return 0;
}

// Fuzz target: a hostile client of receive rings against a running manager of the same build (the
// sanitizer build's, whose manager aborts on a memory error). This process holds a TCP pair of the
// manager's and plays the reading side's client: between writes of the other side, plain reads
// through the ring, reads by message with every flag, peeks, urgent data, low-water marks, the
// end of the reading side and requests that make the manager look at the ring, it writes any value
// over any word of the ring's header (its own index, and the manager's words it must not touch).
// The manager must end such a ring at worst, never itself, and let the connections go after each
// input.
#include <arpa/inet.h>
#include <cstdint>
#include <poll.h>

#include "fuzz_manager.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "plat/rxring.h"

namespace {

using namespace fuzz_manager;

// A connected pair of the manager's TCP sockets, neither of which blocks.
bool tcp_pair(int *c, int *s)
{
    int l = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
    plat_sockaddr_in a{};
    a.sin_len = sizeof a;
    a.sin_family = PLAT_AF_INET;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    uint32_t alen = sizeof a;
    *c = *s = -1;
    if (l < 0 || clib_bind(l, &a, sizeof a) != 0 || clib_listen(l, 1) != 0 || clib_getsockname(l, &a, &alen) != 0) {
        clib_close(l);
        return false;
    }
    *c = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
    if (*c >= 0 && clib_connect(*c, &a, sizeof a) == 0)
        *s = clib_accept(l, nullptr, nullptr);
    clib_close(l);
    if (*s < 0)
        return false;
    clib_fcntl(*c, F_SETFL, PLAT_O_NONBLOCK);
    clib_fcntl(*s, F_SETFL, PLAT_O_NONBLOCK);
    return true;
}

// A value for a header word: near the indices as they are, or anything.
uint64_t value(Input &in, const plat_rxring_hdr *h)
{
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_RELAXED);
    uint64_t cons = __atomic_load_n(&h->cons, __ATOMIC_RELAXED);
    int64_t delta = int8_t(in.byte());
    switch (in.byte() % 6) {
    case 0:
        return prod + uint64_t(delta);
    case 1:
        return cons + uint64_t(delta);
    case 2:
        return prod + PLAT_RXRING_DATA + uint64_t(delta);
    case 3:
        return ~uint64_t(0) - uint64_t(in.byte());
    case 4:
        return uint64_t(in.word()) << (in.byte() % 40);
    default:
        return 0;
    }
}

void scribble(Input &in, int s)
{
    plat_rxring_hdr *h = plat_rxring_header(s);
    if (h == nullptr)
        return;
    uint64_t v = value(in, h);
    switch (in.byte() % 5) {
    case 0:
        __atomic_store_n(&h->cons, v, __ATOMIC_RELEASE);
        break;
    case 1:
        __atomic_store_n(&h->prod, v, __ATOMIC_RELEASE);
        break;
    case 2:
        __atomic_store_n(&h->state, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 3:
        __atomic_store_n(&h->lowat, uint32_t(v), __ATOMIC_RELEASE);
        break;
    default:
        __atomic_store_n(&h->want, uint32_t(v), __ATOMIC_RELEASE);
        break;
    }
}

constexpr int kFlags[] = {
    0, PLAT_MSG_PEEK, PLAT_MSG_WAITALL, PLAT_MSG_OOB, PLAT_MSG_PEEK | PLAT_MSG_WAITALL, PLAT_MSG_DONTWAIT};

void op(Input &in, int c, int s)
{
    static char buf[1 << 18];
    bounded();
    switch (in.byte() % 10) {
    case 0:
    case 1: {
        size_t n = in.word() % sizeof buf;
        memset(buf, in.byte(), n);
        (void)clib_write(c, buf, n);
        break;
    }
    case 2:
    case 3:
        (void)clib_read(s, buf, 1 + in.word() % sizeof buf);
        break;
    case 4:
        (void)clib_recv(s, buf, 1 + in.word() % sizeof buf, kFlags[in.byte() % std::size(kFlags)]);
        break;
    case 5:
    case 6:
        scribble(in, s);
        break;
    case 7: {
        int v = 0;
        uint32_t vl = sizeof v;
        if (in.byte() % 2)
            (void)clib_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl);
        else {
            struct pollfd p {
                s, POLLIN, 0
            };
            (void)clib_poll(&p, 1, 0);
        }
        break;
    }
    case 8: {
        int lowat = 1 + in.byte() * 64;
        (void)clib_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVLOWAT, &lowat, sizeof lowat);
        break;
    }
    default:
        if (in.byte() % 2)
            (void)clib_send(c, "!", 1, PLAT_MSG_OOB);
        else
            (void)clib_shutdown(in.byte() % 2 ? s : c, in.byte() % 2 ? PLAT_SHUT_RD : PLAT_SHUT_WR);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_manager < 0)
        start_manager("rxring");
    int c = -1, s = -1;
    bounded();
    if (tcp_pair(&c, &s)) {
        Input in{data, size};
        for (int k = 0; k < 48 && in.more(); ++k)
            op(in, c, s);
    }
    bounded();
    clib_close(c);
    bounded();
    clib_close(s);
    manager_released();
    return 0;
}

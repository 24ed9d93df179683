// Fuzz target: a hostile client of datagram rings against a running manager of the same build
// (the sanitizer build's, whose manager aborts on a memory error). This process holds two UDP
// sockets of the manager's, one sending to the other: between sends and receives through the
// rings and by message (with every flag, connected and not, with control options, after a
// shutdown), it writes any value over any word of either ring's header (a reader's sleepers
// count and bell too, while blocking reads bounded by a short timeout wait on the ring) and
// forges records in the send ring (any length, address length and kind, at or past its own
// index). The manager must end such a ring at worst, never itself, and let the sockets go after
// each input. (What the scribbles do to this client's own reads is its own affair: a read kept
// asleep by them is sent by message after a while.)
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <thread>

#include "fuzz_manager.h"
#include "plat/dgring.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "plat/ring.h"

namespace {

using namespace fuzz_manager;

plat_sockaddr_in loopback()
{
    plat_sockaddr_in a{};
    a.sin_len = sizeof a;
    a.sin_family = PLAT_AF_INET;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Two non-blocking UDP sockets on loopback; *to is the receiver's name.
bool udp_pair(int *c, int *s, plat_sockaddr_in *to)
{
    *c = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    *s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    *to = loopback();
    uint32_t alen = sizeof *to;
    if (*c < 0 || *s < 0 || clib_bind(*s, to, sizeof *to) != 0 || clib_getsockname(*s, to, &alen) != 0)
        return false;
    clib_fcntl(*c, F_SETFL, PLAT_O_NONBLOCK);
    clib_fcntl(*s, F_SETFL, PLAT_O_NONBLOCK);
    return true;
}

uint64_t value(Input &in, uint64_t near)
{
    int64_t delta = int8_t(in.byte());
    switch (in.byte() % 5) {
    case 0:
        return near + uint64_t(delta);
    case 1:
        return near + (256u << 10) + uint64_t(delta);
    case 2:
        return ~uint64_t(0) - uint64_t(in.byte());
    case 3:
        return uint64_t(in.word()) << (in.byte() % 40);
    default:
        return 0;
    }
}

void scribble_send(Input &in, int c)
{
    plat_dgring_hdr *h = plat_dgring_header(c);
    if (h == nullptr)
        return;
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_RELAXED);
    uint64_t v = value(in, prod);
    switch (in.byte() % 7) {
    case 0:
        __atomic_store_n(&h->prod, v, __ATOMIC_RELEASE);
        break;
    case 1:
        __atomic_store_n(&h->cons, v, __ATOMIC_RELEASE);
        break;
    case 2:
        __atomic_store_n(&h->limit, v, __ATOMIC_RELEASE);
        break;
    case 3:
        __atomic_store_n(&h->state, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 4:
        __atomic_store_n(&h->maxdgram, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 5:
        __atomic_store_n(&h->kick, uint32_t(v), __ATOMIC_RELEASE);
        break;
    default:
        __atomic_store_n(&h->flags, uint32_t(v), __ATOMIC_RELEASE);
        break;
    }
}

// A record of any words at the client's index (or a little past it), then the index moved past
// it and the manager rung with a request.
void forge_record(Input &in, int c)
{
    plat_dgring_hdr *h = plat_dgring_header(c);
    if (h == nullptr)
        return;
    auto *data = reinterpret_cast<uint8_t *>(h) + PLAT_RING_HDR;
    constexpr uint64_t size = 256u << 10;
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_RELAXED);
    uint64_t at = (prod + 8 * (in.byte() % 3)) % size;
    uint32_t len = in.byte() % 4 ? in.byte() * 16u : in.word();
    uint16_t addrlen = in.byte() % 3 ? uint16_t(sizeof(plat_sockaddr_in)) : uint16_t(in.byte());
    uint16_t kind = in.byte() % 4 ? uint16_t(PLAT_DGRING_DATA) : uint16_t(in.byte() % 4);
    if (at + 8 <= size) {
        std::memcpy(data + at, &len, 4);
        std::memcpy(data + at + 4, &addrlen, 2);
        std::memcpy(data + at + 6, &kind, 2);
        if (at + 8 + sizeof(plat_sockaddr_in) <= size && in.byte() % 2) {
            plat_sockaddr_in a = loopback();
            a.sin_port = uint16_t(in.word());
            a.sin_family = in.byte() % 4 ? PLAT_AF_INET : in.byte();
            a.sin_len = in.byte() % 4 ? sizeof a : in.byte();
            std::memcpy(data + at + 8, &a, sizeof a);
        }
    }
    uint64_t step = in.byte() % 4 ? plat_dgring_rec_size(len % 65536, addrlen) : uint64_t(in.word());
    __atomic_store_n(&h->prod, prod + step, __ATOMIC_SEQ_CST);
    __atomic_store_n(&h->kick, 1u, __ATOMIC_SEQ_CST);
    int v = 0;
    uint32_t vl = sizeof v;
    (void)clib_getsockopt(c, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &v, &vl);
}

void scribble_recv(Input &in, int s)
{
    plat_dgrxring_hdr *h = plat_dgrxring_header(s);
    if (h == nullptr)
        return;
    uint64_t cons = __atomic_load_n(&h->cons, __ATOMIC_RELAXED);
    uint64_t v = value(in, cons);
    switch (in.byte() % 8) {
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
        __atomic_store_n(&h->flags, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 4:
        __atomic_store_n(&h->sleeping, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 5:
        __atomic_store_n(&h->bell, uint32_t(v), __ATOMIC_RELEASE);
        break;
    case 6:
        __atomic_store_n(&h->timeo_ns, v, __ATOMIC_RELEASE);
        break;
    default:
        __atomic_store_n(&h->want, uint32_t(v), __ATOMIC_RELEASE);
        break;
    }
}

// A blocking read bounded by a short receive timeout (it may wait on the ring), the socket
// non-blocking again after it.
void blocking_read(Input &in, int s, char *buf, size_t room)
{
    struct {
        int32_t sec, usec;  // the platform's time value
    } tv{0, 1000 + in.byte() * 20};
    (void)clib_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &tv, sizeof tv);
    clib_fcntl(s, F_SETFL, 0);
    if (in.byte() % 2)
        (void)clib_read(s, buf, in.word() % room);
    else
        (void)clib_recvfrom(s, buf, in.word() % room, 0, nullptr, nullptr);
    clib_fcntl(s, F_SETFL, PLAT_O_NONBLOCK);
}

// A read that this process's own scribbles keep asleep (flags that let it wait written over the
// manager's, on a ring the manager no longer looks at) harms this client alone: a watchdog turns
// the ring off in the header once a read has taken long, and the read goes by message.
std::mutex g_watch_m;
plat_dgrxring_hdr *g_reading = nullptr;  // under g_watch_m
std::chrono::steady_clock::time_point g_read_since;

class WatchedRead {
public:
    explicit WatchedRead(int s)
    {
        static std::once_flag started;
        std::call_once(started, [] { std::thread(watch).detach(); });
        std::lock_guard<std::mutex> g(g_watch_m);
        g_reading = plat_dgrxring_header(s);
        g_read_since = std::chrono::steady_clock::now();
    }
    ~WatchedRead()
    {
        std::lock_guard<std::mutex> g(g_watch_m);
        g_reading = nullptr;
    }
    WatchedRead(const WatchedRead &) = delete;
    WatchedRead &operator=(const WatchedRead &) = delete;

private:
    static void watch()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> g(g_watch_m);
            if (g_reading != nullptr && std::chrono::steady_clock::now() - g_read_since > std::chrono::milliseconds(100))
                __atomic_store_n(&g_reading->state, uint32_t(PLAT_DGRING_OFF), __ATOMIC_RELEASE);
        }
    }
};

constexpr int kFlags[] = {0, PLAT_MSG_PEEK, PLAT_MSG_TRUNC, PLAT_MSG_WAITALL, PLAT_MSG_DONTWAIT};

void op(Input &in, int c, int s, const plat_sockaddr_in &to)
{
    static char buf[1 << 16];
    bounded();
    switch (in.byte() % 12) {
    case 0:
    case 1: {
        size_t n = in.byte() % 4 ? in.byte() * 8u : in.word() % sizeof buf;
        memset(buf, in.byte(), n);
        if (in.byte() % 2)
            (void)clib_sendto(c, buf, n, 0, &to, sizeof to);
        else
            (void)clib_write(c, buf, n);
        break;
    }
    case 2:
    case 3: {
        plat_sockaddr_in from{};
        uint32_t flen = in.byte() % 2 ? sizeof from : in.byte() % 8;
        WatchedRead w(s);
        (void)clib_recvfrom(s, buf, in.word() % sizeof buf, kFlags[in.byte() % std::size(kFlags)], &from, &flen);
        break;
    }
    case 4: {
        WatchedRead w(s);
        if (in.byte() % 4)
            (void)clib_read(s, buf, in.word() % sizeof buf);
        else
            blocking_read(in, s, buf, sizeof buf);
        break;
    }
    case 5:
        scribble_send(in, c);
        break;
    case 6:
        forge_record(in, c);
        break;
    case 7:
        scribble_recv(in, s);
        break;
    case 8: {
        struct pollfd p {
            s, POLLIN, 0
        };
        (void)clib_poll(&p, 1, 0);
        int n = 0;
        (void)clib_ioctl(s, PLAT_FIONREAD, &n);
        break;
    }
    case 9: {
        int on = in.byte() % 2;
        if (in.byte() % 2)
            (void)clib_setsockopt(s, PLAT_IPPROTO_IP, PLAT_IP_RECVDSTADDR, &on, sizeof on);
        else {
            int sz = 512 + in.byte() * 256;
            (void)clib_setsockopt(in.byte() % 2 ? s : c, PLAT_SOL_SOCKET, in.byte() % 2 ? PLAT_SO_RCVBUF : PLAT_SO_SNDBUF,
                                  &sz, sizeof sz);
        }
        break;
    }
    case 10:
        if (in.byte() % 2)
            (void)clib_connect(c, &to, sizeof to);
        else {
            plat_sockaddr_in none{};
            none.sin_len = sizeof none;
            none.sin_family = PLAT_AF_UNSPEC;
            (void)clib_connect(c, &none, sizeof none);
        }
        break;
    default:
        (void)clib_shutdown(in.byte() % 2 ? s : c, in.byte() % 2 ? PLAT_SHUT_RD : PLAT_SHUT_WR);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_manager < 0)
        start_manager("dgring", "dgsend");
    int c = -1, s = -1;
    plat_sockaddr_in to{};
    bounded();
    if (udp_pair(&c, &s, &to)) {
        Input in{data, size};
        for (int k = 0; k < 48 && in.more(); ++k)
            op(in, c, s, to);
    }
    bounded();
    clib_close(c);
    bounded();
    clib_close(s);
    manager_released();
    return 0;
}

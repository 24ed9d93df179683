// The client side of connections to servers of other processes: set-up through the path
// space, sending on a slot of the shared region, waiting for the reply, unblocking, and the
// layer's thread that reads events and notices a server that went.
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core.h"
#include "plat/client.h"
#include "plat/dgring.h"
#include "plat/pathspace.h"
#include "plat/ring.h"
#include "plat/rxring.h"
#include "../quiet_thread.h"
#include "ring_area.h"
#include "signal_hold.h"
#include "sys.h"

namespace plat::ipc {

struct ClientConn : CoidObj {
    ClientConn() : CoidObj(kRemote) {}
    int sock = -1;
    int memfd = -1;
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint16_t nslots = 0;
    std::atomic<uint64_t> free_mask{0};
    std::atomic<uint32_t> free_seq{0};  // bumped when a slot frees; waited on when none is free
    std::atomic<int> free_waiters{0};
    std::atomic<bool> dead{false};     // the server went
    std::atomic<bool> closing{false};  // ConnectDetach was called
    pid_t owner = 0;                   // the process that made it
    pid_t server_pid = 0;
    int chid = 0;
    int scoid = 0;
    uint32_t tags[wire::kMaxSlots] = {};
    uint16_t watch_gen = 0;
    std::atomic<int64_t> last_wait{0};  // how long the last reply took (the spin budget adapts)
    // Descriptors of replies, as the layer's thread received them, per slot.
    struct Back {
        bool present = false;
        uint32_t tag = 0;
        uint16_t n = 0;
        int fds[wire::kMaxFds] = {};
    };
    std::mutex back_m;
    Back back[wire::kMaxSlots];
    std::atomic<uint32_t> back_seq{0};  // bumped when one came
    // The stream ring (plat/ring.h): -1 never offered, 0 refused, 1 taken. Writers hold ring_m.
    std::mutex ring_m;
    std::atomic<int> ring_on{-1};
    uint64_t ring_prod = 0;
    // Wake-up frames (bell, ring) that found the transport full: the layer's thread sends them
    // once it has room again (kUnsent* bits; armed and flushed under g_watch_mtx).
    std::atomic<uint32_t> unsent{0};
    // The receive ring (plat/rxring.h), the same way. Readers hold rxring_m.
    std::mutex rxring_m;
    std::atomic<int> rxring_on{-1};

    wire::Slot *slot_at(unsigned i) const { return reinterpret_cast<wire::Slot *>(map + wire::slot_offset(i)); }
    wire::RegionHeader *header() const { return reinterpret_cast<wire::RegionHeader *>(map); }
};

namespace {

// Where this side places a request's data in its region (the server checks only that it lies
// inside). Small data sits in the slot itself, medium data in the slot's area of the window the
// server maps, large data in a sparse extent past it (the server reaches that through the
// region's descriptor). This side maps the whole region: the sparse part costs nothing until
// a large request touches it, and is given back after one.
constexpr unsigned kSlots = 8;
constexpr uint64_t kInlineSend = 96;
constexpr uint64_t kInlineReply = wire::kInlineBytes - kInlineSend;
constexpr uint64_t kDataBase = 8192;
constexpr uint64_t kDataHalf = 68 * 1024;  // 64 KiB of data and the headers of its request
constexpr uint64_t kDataStride = 2 * kDataHalf;
constexpr uint64_t kLargeBase = uint64_t(1) << 30;
constexpr uint64_t kLargeStride = 2 * kMsgMax;
constexpr uint64_t kRegionSize = kLargeBase + kSlots * kLargeStride;
constexpr uint64_t kKeepLarge = 16u << 20;
// The stream ring lies past the slots' areas, page-aligned, below the large extents.
constexpr uint64_t kRingBase = kDataBase + kSlots * kDataStride;
constexpr uint64_t kRingLen = PLAT_RING_HDR + PLAT_RING_DATA;
// The receive ring follows it.
constexpr uint64_t kRxRingBase = kRingBase + kRingLen;
constexpr uint64_t kRxRingLen = PLAT_RING_HDR + PLAT_RXRING_DATA;
static_assert(kRingBase % 4096 == 0 && kRxRingBase + kRxRingLen <= kLargeBase);
static_assert((PLAT_RXRING_DATA & (PLAT_RXRING_DATA - 1)) == 0);
static_assert((PLAT_RING_DATA & (PLAT_RING_DATA - 1)) == 0);
static_assert(wire::region_min(kSlots) <= kDataBase);
static_assert(kDataBase + kSlots * kDataStride <= kWindowMax);

std::mutex g_pool_mtx;
std::vector<ClientConn *> &g_pool = *new std::vector<ClientConn *>;  // outlives static destructors

ClientConn *pool_get()
{
    std::lock_guard<std::mutex> g(g_pool_mtx);
    if (!g_pool.empty()) {
        ClientConn *c = g_pool.back();
        g_pool.pop_back();
        return c;
    }
    return new (std::nothrow) ClientConn;
}

// ---- The layer's client thread ---------------------------------------------------------------

std::mutex g_watch_mtx;
int g_watch_epfd = -1;
pid_t g_watch_pid = 0;
bool g_atfork_done = false;
// This process's id, kept current across fork (asking the kernel on every send costs a call).
std::atomic<pid_t> g_pid{0};

constexpr uint32_t kUnsentBell = 1;
constexpr uint32_t kUnsentRing = 2;

uint64_t watch_tag(const ClientConn *cc);

// What the layer's thread waits for on a connection's transport: events, and room while a
// wake-up frame waits to be sent. Under g_watch_mtx.
uint32_t watch_events(const ClientConn *cc)
{
    return EPOLLIN | EPOLLRDHUP | (cc->unsent.load(std::memory_order_relaxed) ? uint32_t(EPOLLOUT) : 0u);
}

void watch_modify(ClientConn *cc)
{
    if (g_watch_epfd < 0 || g_watch_pid != getpid() || cc->fd_lost)
        return;
    epoll_event ev{};
    ev.events = watch_events(cc);
    ev.data.u64 = watch_tag(cc);
    epoll_ctl(g_watch_epfd, EPOLL_CTL_MOD, cc->sock, &ev);
}

// One wake-up frame without waiting; false when the transport had no room for it.
bool try_wake_frame(ClientConn *cc, uint32_t which)
{
    uint8_t f[wire::kFrameMax];
    size_t n = which == kUnsentBell ? wire::build_bell(f) : wire::build_ring(f);
    ssize_t r;
    while ((r = send(cc->sock, f, n, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // Any other failure means the server went: the layer's thread sees its hang-up.
    return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS);
}

// A bell or ring frame must reach the server: the flag that made this side send it stays set
// until the server takes the frame, so a frame lost here would leave a request or the ring's
// bytes unseen for good. When the transport is full the frame waits for room instead.
void send_wake_frame(ClientConn *cc, uint32_t which)
{
    if ((cc->unsent.load(std::memory_order_acquire) & which) == 0 && try_wake_frame(cc, which))
        return;
    std::lock_guard<std::mutex> g(g_watch_mtx);
    if (cc->unsent.load(std::memory_order_relaxed) & which)
        return;  // one of its kind waits already: the server needs only one
    if (try_wake_frame(cc, which))
        return;
    cc->unsent.fetch_or(which, std::memory_order_release);
    watch_modify(cc);
}

// The layer's thread, on room in the transport: the frames that waited for it.
void flush_wake_frames(ClientConn *cc)
{
    std::lock_guard<std::mutex> g(g_watch_mtx);
    uint32_t left = 0;
    for (uint32_t which : {kUnsentBell, kUnsentRing})
        if ((cc->unsent.load(std::memory_order_relaxed) & which) && !try_wake_frame(cc, which))
            left |= which;
    cc->unsent.store(left, std::memory_order_release);
    watch_modify(cc);
}

void wake_all(ClientConn *cc)
{
    if (!cc->map)
        return;
    for (unsigned i = 0; i < cc->nslots; ++i)
        futex_wake(&cc->slot_at(i)->state, INT32_MAX, true);
    cc->free_seq.fetch_add(1, std::memory_order_release);
    futex_wake(&cc->free_seq, INT32_MAX, false);
    cc->back_seq.fetch_add(1, std::memory_order_release);
    futex_wake(&cc->back_seq, INT32_MAX, false);
    // Writers waiting for room in the stream ring look at the connection again.
    auto *room = reinterpret_cast<std::atomic<uint32_t> *>(&reinterpret_cast<plat_ring_hdr *>(cc->map + kRingBase)->room);
    room->fetch_add(1, std::memory_order_seq_cst);
    futex_wake(room, INT32_MAX, true);
    // So do readers waiting for bytes in the receive ring, or for a datagram in the datagram
    // receive ring, whose wait words lie in the same places.
    static_assert(offsetof(plat_dgrxring_hdr, bell) == offsetof(plat_rxring_hdr, bell) &&
                      offsetof(plat_dgrxring_hdr, sleeping) == offsetof(plat_rxring_hdr, sleeping),
                  "one wake-up for both kinds of receive ring");
    auto *bell =
        reinterpret_cast<std::atomic<uint32_t> *>(&reinterpret_cast<plat_rxring_hdr *>(cc->map + kRxRingBase)->bell);
    bell->fetch_add(1, std::memory_order_seq_cst);
    futex_wake(bell, INT32_MAX, true);
}

uint64_t watch_tag(const ClientConn *cc)
{
    return uint64_t(reinterpret_cast<uintptr_t>(cc)) | (uint64_t(cc->watch_gen) << 48);
}

bool watch_try_ref(ClientConn *cc)
{
    uint32_t r = cc->refs.load(std::memory_order_acquire);
    while (r != 0)
        if (cc->refs.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel))
            return true;
    return false;
}

// Keeps the descriptors of a reply for the thread that waits for it.
void keep_back(ClientConn *cc, const wire::Fds &d, int *fds, int nfds)
{
    if (d.slot >= cc->nslots || d.count != nfds) {
        close_fds(fds, nfds);
        return;
    }
    {
        std::lock_guard<std::mutex> g(cc->back_m);
        ClientConn::Back &b = cc->back[d.slot];
        if (b.present)
            close_fds(b.fds, b.n);  // its request was given up
        b.present = true;
        b.tag = d.tag;
        b.n = uint16_t(nfds);
        memcpy(b.fds, fds, sizeof(int) * size_t(nfds));
    }
    cc->back_seq.fetch_add(1, std::memory_order_release);
    futex_wake(&cc->back_seq, INT32_MAX, false);
}

void read_events(ClientConn *cc)
{
    for (int n = 0; n < 64; ++n) {
        uint8_t buf[wire::kFrameMax + 1];
        int fds[wire::kMaxFds + 1];
        int nfds = 0;
        iovec v{buf, sizeof buf};
        alignas(cmsghdr) char ctl[CMSG_SPACE((wire::kMaxFds + 1) * sizeof(int))];
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t r = recvmsg(cc->sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r < 0) {
            cc->dead.store(true, std::memory_order_release);
            return;
        }
        for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
                continue;
            size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t j = 0; j < k; ++j) {
                int fd;
                memcpy(&fd, CMSG_DATA(cm) + j * sizeof(int), sizeof fd);
                if (nfds <= wire::kMaxFds)
                    fds[nfds++] = fd;
                else
                    close(fd);
            }
        }
        if (r == 0) {
            // The end of the stream, or an empty frame (which no server sends): either way
            // the server is gone for this side, and what came with it is closed.
            close_fds(fds, nfds);
            cc->dead.store(true, std::memory_order_release);
            return;
        }
        std::span<const uint8_t> f(buf, size_t(r));
        uint16_t type = wire::frame_type(f);
        if (type == wire::kFdsBack) {
            keep_back(cc, wire::parse_fds(f), fds, nfds);
            continue;
        }
        close_fds(fds, nfds);
        switch (type) {
        case wire::kPulse: {
            wire::PulseEvent p = wire::parse_pulse(f);
            // Only a connection of this process's own channels takes it.
            MsgSendPulsePtr_r(p.coid, p.priority < 0 ? kDefaultPriority : p.priority, p.code,
                              reinterpret_cast<void *>(uintptr_t(p.value)));
            break;
        }
        case wire::kSignal: {
            wire::SignalEvent s = wire::parse_signal(f);
            if (s.signo > 0 && s.signo < NSIG) {
                union sigval val;
                val.sival_ptr = reinterpret_cast<void *>(uintptr_t(s.value));
                sigqueue(getpid(), s.signo, val);
            }
            break;
        }
        default:
            break;  // nothing else is meant for this side
        }
    }
}

void *watch_main(void *arg)
{
    int epfd = int(intptr_t(arg));
    for (;;) {
        epoll_event evs[32];
        int n = epoll_wait(epfd, evs, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EBADF)
                return nullptr;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            auto *cc = reinterpret_cast<ClientConn *>(uintptr_t(evs[i].data.u64 & ((uint64_t(1) << 48) - 1)));
            uint16_t gen = uint16_t(evs[i].data.u64 >> 48);
            if (!watch_try_ref(cc))
                continue;
            if (cc->watch_gen == gen && cc->owner == getpid()) {
                if (evs[i].events & EPOLLIN)
                    read_events(cc);
                if (evs[i].events & EPOLLOUT)
                    flush_wake_frames(cc);
                if ((evs[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) || cc->dead.load()) {
                    cc->dead.store(true, std::memory_order_release);
                    epoll_ctl(epfd, EPOLL_CTL_DEL, cc->sock, nullptr);
                    wake_all(cc);
                }
            }
            coid_unref(cc);
        }
    }
}

void after_fork_child()
{
    // The thread did not come along, and the epoll set is shared with the parent: start over.
    // The parent's connections are not this process's (their owner differs).
    if (g_watch_epfd >= 0)
        close(g_watch_epfd);
    g_watch_epfd = -1;
    g_watch_pid = 0;
    g_pid.store(getpid(), std::memory_order_relaxed);
    new (&g_watch_mtx) std::mutex;
}

int ensure_watcher()
{
    std::lock_guard<std::mutex> g(g_watch_mtx);
    if (!g_atfork_done) {
        pthread_atfork(nullptr, nullptr, after_fork_child);
        g_pid.store(getpid(), std::memory_order_relaxed);
        g_atfork_done = true;
    }
    if (g_watch_epfd >= 0 && g_watch_pid == getpid())
        return g_watch_epfd;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return -errno;
    if (int r = start_quiet_thread(watch_main, reinterpret_cast<void *>(intptr_t(epfd)), "korvan client", 64 * 1024)) {
        close(epfd);
        return -r;
    }
    g_watch_epfd = epfd;
    g_watch_pid = getpid();
    return epfd;
}

// ---- Set-up ----------------------------------------------------------------------------------

int wait_readable(int fd, int64_t deadline)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ns();
            if (left <= 0)
                return -ETIMEDOUT;
            ms = int((left + 999999) / 1000000);
        }
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 0;
        if (r == 0)
            return -ETIMEDOUT;
        if (errno != EINTR)
            return -errno;
        return -EINTR;
    }
}

// Sends a frame with descriptors (1 to kMaxFds), waiting for room.
int send_with_fds(int sock, const uint8_t *buf, size_t len, const int *fds, int nfds)
{
    iovec v{const_cast<uint8_t *>(buf), len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(wire::kMaxFds * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(size_t(nfds) * sizeof(int));
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(size_t(nfds) * sizeof(int));
    memcpy(CMSG_DATA(cm), fds, size_t(nfds) * sizeof(int));
    for (;;) {
        ssize_t r = sendmsg(sock, &m, MSG_NOSIGNAL);
        if (r == ssize_t(len))
            return 0;
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -errno : -EPROTO;
    }
}

// The priority a request carries: the thread's logical priority, taken at its first send
// (asking each time would cost a system call per message).
thread_local int t_priority = -1;

int my_priority()
{
    if (t_priority < 0) {
        sched_param sp{};
        t_priority = SchedGet_r(0, 0, &sp) >= 0 && sp.sched_priority > 0 ? sp.sched_priority : kDefaultPriority;
    }
    return t_priority;
}

}  // namespace

int client_connect(const char *path, unsigned flags)
{
    if (!path || flags != 0)
        return -EINVAL;
    CallTimeout to = take_call_timeout();
    int w = ensure_watcher();
    if (w < 0)
        return w;
    int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -errno;
    int memfd = -1;
    uint8_t *map = nullptr;
    auto fail = [&](int err) {
        if (map)
            munmap(map, kRegionSize);
        if (memfd >= 0)
            close(memfd);
        close(sock);
        return err;
    };
    if (plat_path_unix_connect(sock, path) != 0)
        return fail(-errno);
    memfd = int(syscall(SYS_memfd_create, "korvan-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd < 0 || ftruncate(memfd, off_t(kRegionSize)) != 0 || fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return fail(-errno);
    void *m = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memfd, 0);
    if (m == MAP_FAILED)
        return fail(-errno);
    map = static_cast<uint8_t *>(m);
    auto *hdr = reinterpret_cast<wire::RegionHeader *>(map);
    hdr->magic = wire::kRegionMagic;
    hdr->version = wire::kVersion;
    hdr->nslots = kSlots;

    uint8_t frame[wire::kFrameMax];
    size_t n = wire::build_hello(frame, wire::Hello{wire::kRegionMagic, wire::kVersion, kSlots, sock,
                                                    plat_thread_id(), uint32_t(my_priority())});
    int r = send_with_fds(sock, frame, n, &memfd, 1);
    if (r < 0 && r != -EPIPE && r != -ECONNRESET)
        return fail(r);
    int reset_seen = r < 0 ? 1 : 0;  // a refusal sent before the hello could be is still read
    for (;;) {
        r = wait_readable(sock, to.send);
        if (r < 0)
            return fail(r);
        uint8_t buf[wire::kFrameMax + 1];
        ssize_t got = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        // A server that refuses and closes before it read the hello resets the connection;
        // its answer may still wait behind that.
        if (got < 0 && (errno == EAGAIN || errno == EINTR || (errno == ECONNRESET && !reset_seen++)))
            continue;
        if (got <= 0)
            return fail(got == 0 || errno == ECONNRESET ? -ECONNREFUSED : -errno);
        std::span<const uint8_t> f(buf, size_t(got));
        if (wire::frame_type(f) != wire::kWelcome)
            return fail(-EPROTO);
        wire::Welcome wl = wire::parse_welcome(f);
        if (wl.status != 0)
            return fail(wl.status > 0 && wl.status < 4096 ? -wl.status : -EPROTO);
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0)
            return fail(-errno);
        ClientConn *cc = pool_get();
        if (!cc)
            return fail(-ENOMEM);
        cc->sock = sock;
        cc->memfd = memfd;
        cc->map = map;
        cc->map_len = kRegionSize;
        cc->nslots = kSlots;
        cc->free_mask.store((uint64_t(1) << kSlots) - 1, std::memory_order_relaxed);
        cc->free_waiters.store(0, std::memory_order_relaxed);
        cc->dead.store(false, std::memory_order_relaxed);
        cc->closing.store(false, std::memory_order_relaxed);
        cc->ring_on.store(-1, std::memory_order_relaxed);
        cc->ring_prod = 0;
        cc->unsent.store(0, std::memory_order_relaxed);
        cc->rxring_on.store(-1, std::memory_order_relaxed);
        cc->owner = getpid();
        cc->server_pid = cred.pid;
        cc->chid = wl.chid;
        cc->scoid = wl.scoid;
        cc->fd_lost = false;
        cc->flags = COF_CLOEXEC;
        ++cc->watch_gen;
        for (auto &t : cc->tags)
            t = 0;
        coid_publish_fd(cc, sock);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = watch_tag(cc);
        epoll_ctl(w, EPOLL_CTL_ADD, sock, &ev);
        return sock;
    }
}

void remote_destroy(CoidObj *o)
{
    auto *cc = static_cast<ClientConn *>(o);
    if (cc->owner == getpid()) {
        std::lock_guard<std::mutex> g(g_watch_mtx);
        if (g_watch_epfd >= 0 && !cc->fd_lost)
            epoll_ctl(g_watch_epfd, EPOLL_CTL_DEL, cc->sock, nullptr);
    }
    for (auto &b : cc->back) {
        if (b.present)
            close_fds(b.fds, b.n);
        b.present = false;
    }
    if (cc->map)
        munmap(cc->map, cc->map_len);
    cc->map = nullptr;
    if (cc->memfd >= 0)
        close(cc->memfd);
    if (cc->sock >= 0 && !cc->fd_lost)
        close(cc->sock);
    cc->memfd = cc->sock = -1;
    ++cc->watch_gen;
    std::lock_guard<std::mutex> g(g_pool_mtx);
    g_pool.push_back(cc);
}

void remote_closing(CoidObj *o)
{
    auto *cc = static_cast<ClientConn *>(o);
    cc->closing.store(true, std::memory_order_release);
    wake_all(cc);
}

int remote_server_info(CoidObj *o, _server_info *info)
{
    auto *cc = static_cast<ClientConn *>(o);
    info->nd = 0;
    info->pid = cc->server_pid;
    info->chid = cc->chid;
    info->scoid = cc->scoid;
    info->coid = cc->coid.load();
    return 0;
}

int remote_set_cloexec(CoidObj *o, bool on)
{
    auto *cc = static_cast<ClientConn *>(o);
    int f = fcntl(cc->sock, F_GETFD);
    if (f < 0 || fcntl(cc->sock, F_SETFD, on ? (f | FD_CLOEXEC) : (f & ~FD_CLOEXEC)) != 0)
        return -errno;
    return 0;
}

int remote_renumber(CoidObj *o, int to, bool cloexec)
{
    auto *cc = static_cast<ClientConn *>(o);
    if (cc->owner != g_pid.load(std::memory_order_relaxed) || cc->closing.load(std::memory_order_acquire))
        return -EBADF;
    int from = cc->sock;
    if (from == to)
        return to;
    if (dup3(from, to, cloexec ? O_CLOEXEC : 0) < 0)
        return -errno;
    cc->sock = to;  // both numbers name the transport until `from` is closed below
    {
        std::lock_guard<std::mutex> g(g_watch_mtx);
        if (g_watch_epfd >= 0 && g_watch_pid == getpid()) {
            epoll_ctl(g_watch_epfd, EPOLL_CTL_DEL, from, nullptr);
            epoll_event ev{};
            ev.events = watch_events(cc);
            ev.data.u64 = watch_tag(cc);
            epoll_ctl(g_watch_epfd, EPOLL_CTL_ADD, to, &ev);
        }
    }
    if (!coid_move_fd(cc, from, to)) {
        cc->sock = from;
        close(to);
        return -ENOMEM;
    }
    cc->flags = cloexec ? (cc->flags | COF_CLOEXEC) : (cc->flags & ~COF_CLOEXEC);
    close(from);
    return to;
}

// ---- Sending -----------------------------------------------------------------------------------

namespace {

int acquire_slot(ClientConn *cc, int64_t deadline)
{
    for (;;) {
        uint64_t m = cc->free_mask.load(std::memory_order_acquire);
        while (m) {
            unsigned bit = unsigned(__builtin_ctzll(m));
            if (cc->free_mask.compare_exchange_weak(m, m & ~(uint64_t(1) << bit), std::memory_order_acq_rel))
                return int(bit);
        }
        if (cc->dead.load(std::memory_order_acquire))
            return -ESRCH;
        if (cc->closing.load(std::memory_order_acquire))
            return -EBADF;
        uint32_t seq = cc->free_seq.load(std::memory_order_acquire);
        cc->free_waiters.fetch_add(1, std::memory_order_seq_cst);
        if (cc->free_mask.load(std::memory_order_seq_cst) == 0) {
            int r = futex_wait(&cc->free_seq, seq, false, deadline);
            if (r == -EINTR || r == -ETIMEDOUT) {
                cc->free_waiters.fetch_sub(1, std::memory_order_relaxed);
                return r;
            }
        }
        cc->free_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

void release_slot(ClientConn *cc, unsigned i)
{
    cc->free_mask.fetch_or(uint64_t(1) << i, std::memory_order_release);
    if (cc->free_waiters.load(std::memory_order_seq_cst)) {
        cc->free_seq.fetch_add(1, std::memory_order_release);
        futex_wake(&cc->free_seq, 1, false);
    }
}

// The region is mapped whole on this side: data goes in and out through the mapping.
void write_region(ClientConn *cc, uint64_t off, const iov_t *iov, int parts, size_t len)
{
    iov_gather_shared(iov, parts, cc->map + off, len);
}

void ring(ClientConn *cc)
{
    if (cc->header()->bell.exchange(1, std::memory_order_seq_cst) != 0)
        return;  // a bell is on its way already
    send_wake_frame(cc, kUnsentBell);
}

bool send_unblock(ClientConn *cc, unsigned slot, uint32_t tag, wire::UnblockReason why)
{
    uint8_t f[wire::kFrameMax];
    size_t n = wire::build_unblock(f, wire::Unblock{uint16_t(slot), why, tag});
    ssize_t r;
    while ((r = send(cc->sock, f, n, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return r == ssize_t(n);
}

// The descriptors of the reply in slot i: to the caller's room, the rest closed.
int take_back(ClientConn *cc, unsigned i, uint32_t tag, const FdArgs *fa)
{
    for (;;) {
        uint32_t seq = cc->back_seq.load(std::memory_order_acquire);
        {
            std::lock_guard<std::mutex> g(cc->back_m);
            ClientConn::Back &b = cc->back[i];
            if (b.present && b.tag == tag) {
                int keep = fa && fa->rfds ? (b.n < fa->rcap ? b.n : fa->rcap) : 0;
                if (keep)
                    memcpy(fa->rfds, b.fds, sizeof(int) * size_t(keep));
                close_fds(b.fds + keep, b.n - keep);
                if (fa && fa->nrfds)
                    *fa->nrfds = keep;
                b.present = false;
                return 0;
            }
        }
        if (cc->dead.load(std::memory_order_acquire))
            return -ESRCH;
        futex_wait(&cc->back_seq, seq, false, -1);
    }
}

}  // namespace

long remote_send(CoidObj *o, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                 const CallTimeout &to, const FdArgs *fa)
{
    auto *cc = static_cast<ClientConn *>(o);
    if (cc->owner != g_pid.load(std::memory_order_relaxed) || cc->closing.load(std::memory_order_acquire))
        return -EBADF;
    if (cc->dead.load(std::memory_order_acquire))
        return -ESRCH;
    ssize_t slen = iov_total(siov, sparts);
    ssize_t rlen = iov_total(riov, rparts);
    if (slen < 0 || rlen < 0)
        return -EINVAL;
    if (uint64_t(slen) > kMsgMax || uint64_t(rlen) > kMsgMax)
        return -EMSGSIZE;
    int got = acquire_slot(cc, to.send);
    if (got < 0)
        return got;
    unsigned i = unsigned(got);
    wire::Slot *s = cc->slot_at(i);
    uint64_t so = wire::slot_offset(i);
    // A tiny exchange stays in the slot's control line; otherwise each direction goes inline,
    // to the slot's area of the window, or to its large extent.
    bool tiny = uint64_t(slen) <= wire::kTinyBytes && uint64_t(rlen) <= wire::kTinyBytes;
    uint64_t send_off = 0, reply_off = 0;
    bool large = false;
    if (tiny) {
        iov_gather(siov, sparts, 0, s->tiny, size_t(slen));
    } else {
        if (uint64_t(slen) <= kInlineSend)
            send_off = so + wire::kSlotInline;
        else if (uint64_t(slen) <= kDataHalf)
            send_off = kDataBase + i * kDataStride;
        else
            send_off = kLargeBase + i * kLargeStride, large = true;
        if (uint64_t(rlen) <= kInlineReply)
            reply_off = so + wire::kSlotInline + kInlineSend;
        else if (uint64_t(rlen) <= kDataHalf)
            reply_off = kDataBase + i * kDataStride + kDataHalf;
        else
            reply_off = kLargeBase + i * kLargeStride + kMsgMax, large = true;
        if (slen > 0)
            write_region(cc, send_off, siov, sparts, size_t(slen));
        s->send_off = send_off;
        s->reply_off = reply_off;
        s->tid = plat_thread_id();
    }
    uint32_t tag = ++cc->tags[i];
    // Descriptors go first, in a frame of their own: the server has them when it takes this.
    uint16_t nfds = fa ? uint16_t(fa->nfds) : 0;
    if (nfds) {
        uint8_t f[wire::kFrameMax];
        size_t fl = wire::build_fds(f, wire::kFds, wire::Fds{uint16_t(i), nfds, tag});
        int r = send_with_fds(cc->sock, f, fl, fa->fds, nfds);
        if (r < 0) {
            release_slot(cc, i);
            return r == -EPIPE || r == -ECONNRESET ? -ESRCH : r;
        }
    }
    s->fds_in = uint8_t(nfds);
    s->tag = tag;
    s->flags = tiny ? wire::kTiny : 0;
    s->send_len = uint32_t(slen);
    s->reply_len = uint32_t(rlen);
    s->priority = uint8_t(my_priority());
    uint16_t cpu = cpu_tag();
    s->cpu = cpu;
    s->waiting.store(0, std::memory_order_relaxed);
    // From here to the reply a signal's handler runs only where the wait sees it.
    SignalHold hold;
    // Posted, then look whether the server polls this slot: with the server's side (polled
    // cleared, then the state read) one of the two sees the other.
    s->state.store(wire::kPosted, std::memory_order_seq_cst);
    if (!s->polled.load(std::memory_order_seq_cst))
        ring(cc);

    // Wait for the reply: poll briefly (unless the server last replied from this processor),
    // then sleep on the slot. A pending signal ends the polling (looked for every 50 us).
    bool beside = cpu && s->server_cpu == cpu;
    SpinTimer spin(beside ? 0 : spin_budget(client_spin_ns(), cc->last_wait.load(std::memory_order_relaxed)));
    for (unsigned polls = 1; s->state.load(std::memory_order_acquire) != wire::kReplied && spin.more() &&
                             !cc->dead.load(std::memory_order_relaxed);
         ++polls) {
        if (hold.polled_into(polls))
            break;
        cpu_relax();
    }
    int64_t send_dl = to.send, reply_dl = to.reply;
    bool unblock_sent = false;
    // A handler that restarts calls ran: the server hears of it once it has the request, since
    // a socket wait with a timeout ends then although a restarted call would go on.
    bool restarted = false, restart_told = false;
    for (;;) {
        uint32_t st = s->state.load(std::memory_order_acquire);
        if (st == wire::kReplied)
            break;
        if (cc->dead.load(std::memory_order_acquire))
            return -ESRCH;  // the slot stays taken: the connection is finished
        if (cc->closing.load(std::memory_order_acquire))
            return -EBADF;
        int64_t dl = st == wire::kPosted ? send_dl : reply_dl;
        int w = hold.sleep_once(s->state, st, s->waiting, true, dl);
        if (w == SignalHold::kRestarted)
            restarted = true, w = 0;
        if (restarted && !restart_told && !unblock_sent && s->state.load(std::memory_order_acquire) == wire::kTaken)
            restart_told = send_unblock(cc, i, tag, wire::kByRestartingSignal);
        if (w == 0)
            continue;
        uint32_t expect = wire::kPosted;
        if (s->state.compare_exchange_strong(expect, wire::kFree, std::memory_order_acq_rel)) {
            release_slot(cc, i);  // withdrawn before the server saw it
            return w;
        }
        if (expect == wire::kTaken && !unblock_sent)
            unblock_sent = send_unblock(cc, i, tag, w == -ETIMEDOUT ? wire::kByTimeout : wire::kBySignal);
        if (w == -ETIMEDOUT)
            send_dl = reply_dl = -1;  // asked once; now the reply is awaited
    }
    hold.release();
    cc->last_wait.store(spin.elapsed(), std::memory_order_relaxed);
    int err = s->err;
    long status = long(s->status);
    uint8_t rflags = s->rflags;
    uint64_t n = s->reply_bytes;
    if (n > uint64_t(rlen))
        n = uint64_t(rlen);
    // Where the reply lies: the control line for a tiny exchange, else the reply range.
    uint8_t *rbase = tiny ? s->tiny : cc->map + reply_off;
    // What the server wrote reaches the buffer even when it then answers with an error, as its
    // writes would reach a sender of its own process (a sysctl read into too small a buffer
    // brings what fits along with ENOMEM).
    if (n && !(rflags & wire::kRepPieces))
        iov_scatter(riov, rparts, 0, rbase, size_t(n));
    // The server wrote pieces: only those, the rest of the buffer stays as it was.
    uint32_t nx = (rflags & wire::kRepPieces) ? s->nextents : 0;
    for (uint32_t k = 0; k < nx && k < wire::kMaxExtents; ++k) {
        uint64_t a = s->extents[k].off, b = s->extents[k].end;
        if (b > uint64_t(rlen))
            b = uint64_t(rlen);
        if (a < b)
            iov_scatter(riov, rparts, size_t(a), rbase + a, size_t(b - a));
    }
    // A large request's pages stay for the next one, up to kKeepLarge of each direction; what
    // lies beyond goes back to the system.
    if (large) {
        uint64_t base = kLargeBase + i * kLargeStride;
        if (uint64_t(slen) > kKeepLarge)
            fallocate(cc->memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(base + kKeepLarge),
                      off_t(uint64_t(slen) - kKeepLarge));
        if (uint64_t(rlen) > kKeepLarge)
            fallocate(cc->memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(base + kMsgMax + kKeepLarge),
                      off_t(uint64_t(rlen) - kKeepLarge));
    }
    int fds_out = (rflags & wire::kRepFds) ? s->fds_out : 0;
    s->state.store(wire::kFree, std::memory_order_release);
    if (fds_out) {
        // They were sent ahead of the reply; the layer's thread may still be reading them.
        int r = take_back(cc, i, tag, fa);
        if (r < 0 && !err)
            err = -r;
    } else if (fa && fa->nrfds) {
        *fa->nrfds = 0;
    }
    release_slot(cc, i);
    return err ? -err : status;
}

}  // namespace plat::ipc

// ---- The stream ring -------------------------------------------------------------------------------

namespace plat::ipc {
namespace {

// A live connection of this process to another's server, referenced; nullptr with *err.
ClientConn *ring_conn(int coid, int *err)
{
    CoidObj *o = coid_ref(coid);
    if (!o) {
        *err = EBADF;
        return nullptr;
    }
    auto *cc = static_cast<ClientConn *>(o);
    if (o->kind != CoidObj::kRemote || cc->owner != g_pid.load(std::memory_order_relaxed) ||
        cc->closing.load(std::memory_order_acquire) || cc->dead.load(std::memory_order_acquire) || !cc->map) {
        coid_unref(o);
        *err = EBADF;
        return nullptr;
    }
    return cc;
}

plat_ring_hdr *ring_hdr(ClientConn *cc) { return reinterpret_cast<plat_ring_hdr *>(cc->map + kRingBase); }
plat_rxring_hdr *rxring_hdr(ClientConn *cc) { return reinterpret_cast<plat_rxring_hdr *>(cc->map + kRxRingBase); }

void ring_kick(ClientConn *cc) { send_wake_frame(cc, kUnsentRing); }

// Whether the server took the ring of cc; *err ENOENT when it was never offered.
bool ring_taken(ClientConn *cc, int *err)
{
    int on = cc->ring_on.load(std::memory_order_acquire);
    if (on < 0)
        *err = ENOENT;
    return on == 1;
}

// The bytes the client may put now. A server that took more than was written is not believed
// either: no room then.
uint64_t ring_room(const plat_ring_hdr *h, uint64_t prod)
{
    constexpr uint64_t size = PLAT_RING_DATA;
    uint64_t cons = __atomic_load_n(&h->cons, __ATOMIC_ACQUIRE);
    uint64_t limit = __atomic_load_n(&h->limit, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != PLAT_RING_LIVE || cons > prod || prod - cons > size ||
        limit <= prod)
        return 0;
    uint64_t room = limit - prod;
    return room < size - (prod - cons) ? room : size - (prod - cons);
}

// Puts as much of the vector (from skip, at most len) as there is room for, and rings when the
// server must look.
size_t put_some(ClientConn *cc, const iov_t *iov, int parts, size_t skip, size_t len)
{
    std::lock_guard<std::mutex> g(cc->ring_m);
    plat_ring_hdr *h = ring_hdr(cc);
    uint8_t *data = cc->map + kRingBase + PLAT_RING_HDR;
    constexpr uint64_t size = PLAT_RING_DATA;
    uint64_t prod = cc->ring_prod;
    uint64_t room = ring_room(h, prod);
    uint64_t n = len < room ? len : room;
    if (n == 0)
        return 0;
    uint64_t at = prod % size;
    uint64_t first = n < size - at ? n : size - at;
    size_t a = iov_gather(iov, parts, skip, data + at, size_t(first));
    size_t b = a == first && n > first ? iov_gather(iov, parts, skip + a, data, size_t(n - first)) : 0;
    size_t put = a + b;
    if (put) {
        cc->ring_prod = prod + uint64_t(put);
        __atomic_store_n(&h->prod, cc->ring_prod, __ATOMIC_SEQ_CST);
        if (__atomic_exchange_n(&h->kick, 1u, __ATOMIC_SEQ_CST) == 0)
            ring_kick(cc);
    }
    return put;
}

bool may_wait(const plat_ring_hdr *h)
{
    return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == PLAT_RING_LIVE &&
           (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_RING_WAIT) != 0;
}

// A blocking writer's wait for room: 0 when there is some, 1 when the rest is to go by message,
// -EINTR or -ETIMEDOUT. The application's handlers are watched from the first sleep on (as in
// a message's wait: a handler that ran between the look and the sleep must not go unseen), and the
// send timeout counts from there. As a kernel's write, one that put bytes already ends with
// them when any handler ran; one that put none ends for a handler that interrupts calls, or for
// any while the socket has a send timeout (a timed socket call is never restarted).
int wait_room(ClientConn *cc, std::optional<SignalHold> &hold, int64_t &deadline, bool some)
{
    plat_ring_hdr *h = ring_hdr(cc);
    auto *room = reinterpret_cast<std::atomic<uint32_t> *>(&h->room);
    for (;;) {
        if (cc->dead.load(std::memory_order_acquire) || cc->closing.load(std::memory_order_acquire) || !may_wait(h))
            return 1;
        if (ring_room(h, __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE)) > 0)
            return 0;
        if (!hold)
            hold.emplace();
        if (hold->pending()) {
            SignalHold::Ran ran = hold->deliver();
            bool timed = __atomic_load_n(&h->timeo_ns, __ATOMIC_RELAXED) != 0;
            if (ran == SignalHold::kInterrupting || ((some || timed) && ran != SignalHold::kNone))
                return -EINTR;
            continue;
        }
        int64_t now = now_ns();
        if (deadline == -2) {
            uint64_t t = __atomic_load_n(&h->timeo_ns, __ATOMIC_RELAXED);
            deadline = t == 0 ? -1 : now + int64_t(t < (uint64_t(1) << 62) ? t : uint64_t(1) << 62);
        }
        if (deadline >= 0 && now >= deadline)
            return -ETIMEDOUT;
        // Asleep only while nothing was published since the look below: the server bumps room
        // after each publication and then looks whether anyone sleeps.
        __atomic_fetch_add(&h->sleeping, 1u, __ATOMIC_SEQ_CST);
        uint32_t seq = room->load(std::memory_order_seq_cst);
        if (may_wait(h) && ring_room(h, __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE)) == 0 &&
            !cc->closing.load(std::memory_order_acquire) && !cc->dead.load(std::memory_order_acquire)) {
            hold->sleep_on(*room, seq, true, deadline);
        }
        __atomic_fetch_sub(&h->sleeping, 1u, __ATOMIC_SEQ_CST);
    }
}

// The rest of a blocking write (from put of len): room awaited and filled until all is in.
size_t wait_and_put(ClientConn *cc, const iov_t *iov, int parts, size_t put, size_t len, int *stop)
{
    std::optional<SignalHold> hold;
    int64_t deadline = -2;  // taken at the first sleep
    size_t start = put;
    while (put < len) {
        int w = wait_room(cc, hold, deadline, put > 0);
        if (w > 0)
            break;
        if (w < 0) {
            *stop = w == -ETIMEDOUT ? EAGAIN : -w;
            break;
        }
        put += put_some(cc, iov, parts, put, len - put);
    }
    return put - start;
}

// The bytes a read of len may take from the receive ring now (*cons: where they start): none
// while the ring is off or holds fewer than the low-water mark asks (or than len, when that is
// less), or when the server put more than the ring holds (it is not believed).
uint64_t rx_ready(const plat_rxring_hdr *h, size_t len, uint64_t *cons)
{
    bool live = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == PLAT_RXRING_LIVE;
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE);
    *cons = __atomic_load_n(&h->cons, __ATOMIC_ACQUIRE);
    uint64_t lowat = __atomic_load_n(&h->lowat, __ATOMIC_RELAXED);
    uint64_t need = lowat > len ? len : lowat;
    if (!live || *cons > prod || prod - *cons > PLAT_RXRING_DATA || prod - *cons < (need ? need : 1))
        return 0;
    return len < prod - *cons ? len : prod - *cons;
}

// Takes up to len bytes from the receive ring; they count only if the server did not claim them
// meanwhile.
size_t take_some(ClientConn *cc, const iov_t *iov, int parts, size_t len)
{
    std::lock_guard<std::mutex> g(cc->rxring_m);
    plat_rxring_hdr *h = rxring_hdr(cc);
    const uint8_t *data = cc->map + kRxRingBase + PLAT_RING_HDR;
    constexpr uint64_t size = PLAT_RXRING_DATA;
    uint64_t cons = 0;
    uint64_t n = rx_ready(h, len, &cons);
    if (n == 0)
        return 0;
    uint64_t at = cons % size;
    uint64_t first = n < size - at ? n : size - at;
    size_t a = iov_scatter(iov, parts, 0, data + at, size_t(first));
    size_t b = a == first && n > first ? iov_scatter(iov, parts, a, data, size_t(n - first)) : 0;
    uint64_t expect = cons;
    if (a + b == 0 ||
        !__atomic_compare_exchange_n(&h->cons, &expect, cons + a + b, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return 0;
    if (__atomic_exchange_n(&h->want, 0u, __ATOMIC_SEQ_CST) != 0)
        ring_kick(cc);
    return a + b;
}

bool rx_may_wait(const void *hdr)
{
    const auto *h = static_cast<const plat_rxring_hdr *>(hdr);
    return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == PLAT_RXRING_LIVE &&
           (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_RXRING_WAIT) != 0;
}

bool rx_nonblock(const void *hdr)
{
    const auto *h = static_cast<const plat_rxring_hdr *>(hdr);
    return (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_RXRING_NONBLOCK) != 0;
}

bool rx_has_bytes(const void *hdr, size_t len)
{
    uint64_t cons = 0;
    return rx_ready(static_cast<const plat_rxring_hdr *>(hdr), len, &cons) > 0;
}

bool conn_ending(const ClientConn *cc)
{
    return cc->dead.load(std::memory_order_acquire) || cc->closing.load(std::memory_order_acquire);
}

// A blocking reader's wait on its receive ring (ring_area.h). Handlers are watched from the
// first sleep on, as in wait_room. A handler ends the wait when it does not restart calls, or when the
// socket has a receive timeout (a kernel never restarts a timed socket read).
int wait_reader(ClientConn *cc, ReaderWaitState &st, const ReaderWait &w)
{
    auto *bell = reinterpret_cast<std::atomic<uint32_t> *>(w.bell);
    for (;;) {
        if (conn_ending(cc) || !w.may_wait(w.hdr))
            return 1;
        if (w.ready(w.hdr, w.len))
            return 0;
        if (!st.hold) {
            if (w.nonblock(w.hdr))
                return 1;
            st.hold.emplace();
        }
        uint64_t t = __atomic_load_n(w.timeo_ns, __ATOMIC_RELAXED);
        if (st.hold->pending()) {
            SignalHold::Ran ran = st.hold->deliver();
            if (ran == SignalHold::kInterrupting || (t != 0 && ran != SignalHold::kNone))
                return -EINTR;
            continue;
        }
        int64_t now = now_ns();
        if (st.deadline == -2)
            st.deadline = t == 0 ? -1 : now + int64_t(t < (uint64_t(1) << 62) ? t : uint64_t(1) << 62);
        if (st.deadline >= 0 && now >= st.deadline)
            return -ETIMEDOUT;
        // Asleep only while nothing was published since the look below: the server bumps the
        // bell after each publication and then looks whether anyone sleeps.
        __atomic_fetch_add(w.sleeping, 1u, __ATOMIC_SEQ_CST);
        uint32_t seq = bell->load(std::memory_order_seq_cst);
        if (w.may_wait(w.hdr) && !w.ready(w.hdr, w.len) && !conn_ending(cc))
            st.hold->sleep_on(*bell, seq, true, st.deadline);
        __atomic_fetch_sub(w.sleeping, 1u, __ATOMIC_SEQ_CST);
    }
}

// The stream receive ring's wait for bytes (wait_reader).
int wait_bytes(ClientConn *cc, ReaderWaitState &st, size_t len)
{
    plat_rxring_hdr *h = rxring_hdr(cc);
    ReaderWait w;
    w.hdr = h;
    w.bell = &h->bell;
    w.sleeping = &h->sleeping;
    w.timeo_ns = &h->timeo_ns;
    w.may_wait = rx_may_wait;
    w.nonblock = rx_nonblock;
    w.ready = rx_has_bytes;
    w.len = len;
    return wait_reader(cc, st, w);
}

// The state word of the send ring or the receive ring (rx) of a connection.
std::atomic<int> &ring_state(ClientConn *cc, bool rx)
{
    return rx ? cc->rxring_on : cc->ring_on;
}

int ring_prepare(int coid, bool rx, uint64_t *off, size_t *len)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        return -1;
    }
    if (rx) {
        std::lock_guard<std::mutex> g(cc->rxring_m);
        memset(rxring_hdr(cc), 0, sizeof(plat_rxring_hdr));
    } else {
        std::lock_guard<std::mutex> g(cc->ring_m);
        memset(ring_hdr(cc), 0, sizeof(plat_ring_hdr));
        cc->ring_prod = 0;
    }
    *off = rx ? kRxRingBase : kRingBase;
    *len = rx ? kRxRingLen : kRingLen;
    coid_unref(cc);
    return 0;
}

int ring_enable(int coid, bool rx, int on)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        return -1;
    }
    ring_state(cc, rx).store(on ? 1 : 0, std::memory_order_release);
    coid_unref(cc);
    return 0;
}

int ring_status(int coid, bool rx)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc)
        return -1;
    int on = ring_state(cc, rx).load(std::memory_order_acquire);
    coid_unref(cc);
    return on;
}

// The connection of coid with that ring taken, referenced; nullptr with what the call returns in
// *none: 0 (the server refused the ring), or -1 with errno EBADF or ENOENT (never offered).
ClientConn *taken_ring(int coid, bool rx, long *none)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        *none = -1;
        return nullptr;
    }
    int on = ring_state(cc, rx).load(std::memory_order_acquire);
    if (on == 1)
        return cc;
    coid_unref(cc);
    *none = 0;
    if (on < 0) {
        errno = ENOENT;
        *none = -1;
    }
    return nullptr;
}

void *ring_header(int coid, bool rx)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        return nullptr;
    }
    void *h = rx ? static_cast<void *>(rxring_hdr(cc)) : static_cast<void *>(ring_hdr(cc));
    coid_unref(cc);
    return h;
}

}  // namespace
}  // namespace plat::ipc

using namespace plat::ipc;

extern "C" {

int plat_ring_prepare(int coid, uint64_t *off, size_t *len)
{
    return ring_prepare(coid, false, off, len);
}

int plat_ring_enable(int coid, int on)
{
    return ring_enable(coid, false, on);
}

int plat_ring_status(int coid)
{
    return ring_status(coid, false);
}

plat_ring_hdr *plat_ring_header(int coid)
{
    return static_cast<plat_ring_hdr *>(ring_header(coid, false));
}

int plat_rxring_prepare(int coid, uint64_t *off, size_t *len)
{
    return ring_prepare(coid, true, off, len);
}

int plat_rxring_enable(int coid, int on)
{
    return ring_enable(coid, true, on);
}

int plat_rxring_status(int coid)
{
    return ring_status(coid, true);
}

plat_rxring_hdr *plat_rxring_header(int coid)
{
    return static_cast<plat_rxring_hdr *>(ring_header(coid, true));
}

long plat_ring_put(int coid, const iov_t *iov, int parts, size_t skip, size_t len)
{
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        return -1;
    }
    long put = ring_taken(cc, &err) ? long(put_some(cc, iov, parts, skip, len)) : 0;
    coid_unref(cc);
    if (err) {
        errno = err;
        return -1;
    }
    return put;
}

long plat_ring_write(int coid, const iov_t *iov, int parts, size_t len, int *stop)
{
    *stop = 0;
    int err = 0;
    ClientConn *cc = ring_conn(coid, &err);
    if (!cc) {
        errno = err;
        return -1;
    }
    size_t put = 0;
    if (ring_taken(cc, &err)) {
        put = put_some(cc, iov, parts, 0, len);
        if (put < len)
            put += wait_and_put(cc, iov, parts, put, len, stop);
    }
    coid_unref(cc);
    if (err) {
        errno = err;
        return -1;
    }
    return long(put);
}

long plat_rxring_get(int coid, const iov_t *iov, int parts, size_t len)
{
    long none = 0;
    ClientConn *cc = taken_ring(coid, true, &none);
    if (!cc)
        return none;
    long got = long(take_some(cc, iov, parts, len));
    coid_unref(cc);
    return got;
}

long plat_rxring_read(int coid, const iov_t *iov, int parts, size_t len, int *stop)
{
    *stop = 0;
    long none = 0;
    ClientConn *cc = taken_ring(coid, true, &none);
    if (!cc)
        return none;
    size_t got = take_some(cc, iov, parts, len);
    if (got == 0 && len > 0) {
        ReaderWaitState st;
        for (;;) {
            int w = wait_bytes(cc, st, len);
            if (w != 0) {
                if (w < 0)
                    *stop = w == -ETIMEDOUT ? EAGAIN : -w;
                break;
            }
            if ((got = take_some(cc, iov, parts, len)) > 0)
                break;
        }
    }
    coid_unref(cc);
    return long(got);
}

}  // extern "C"

// ---- The ring areas for rings of other kinds (ring_area.h) ----------------------------------------

namespace plat::ipc {

bool ring_area_get(int coid, bool rx, RingArea *out, int *err)
{
    ClientConn *cc = ring_conn(coid, err);
    if (!cc)
        return false;
    out->ref = cc;
    out->off = rx ? kRxRingBase : kRingBase;
    out->len = rx ? kRxRingLen : kRingLen;
    out->hdr = cc->map + out->off;
    out->m = rx ? &cc->rxring_m : &cc->ring_m;
    out->on = &ring_state(cc, rx);
    return true;
}

void ring_area_put(RingArea *a)
{
    if (a->ref)
        coid_unref(a->ref);
    a->ref = nullptr;
}

void ring_area_kick(RingArea *a)
{
    ring_kick(static_cast<ClientConn *>(a->ref));
}

int ring_area_wait(RingArea *a, ReaderWaitState &st, const ReaderWait &w)
{
    return wait_reader(static_cast<ClientConn *>(a->ref), st, w);
}

}  // namespace plat::ipc

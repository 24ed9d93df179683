// Paths a channel listens at, accepting client connections, and the frames a client sends on
// its socket: the set-up (hello with the region), the bell and unblock requests.
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <poll.h>
#include <vector>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core.h"
#include "plat/pathspace.h"
#include "share.h"
#include "sys.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace plat::ipc {
namespace {

struct Listener {
    int fd = -1;
    Channel *ch = nullptr;
    void *cookie = nullptr;
    int dirfd = -1;  // the directory holding the node
    std::string leaf;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::mutex g_lst_mtx;
std::map<int, Listener> &g_listeners = *new std::map<int, Listener>;  // outlives static destructors
int g_next_link = 1;

// A descriptor kept open so that a process out of descriptors can still accept a connection
// and tell its client why it is refused: closed around that accept, opened again after it
// (under g_lst_mtx).
int g_spare_fd = -1;

void spare_open()
{
    if (g_spare_fd < 0)
        g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}


void close_listener(Listener &l)
{
    // Remove the node only while it is still the one this listener made.
    struct stat st;
    if (l.dirfd >= 0 && fstatat(l.dirfd, l.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == l.dev && st.st_ino == l.ino)
        unlinkat(l.dirfd, l.leaf.c_str(), 0);
    if (l.fd >= 0)
        close(l.fd);
    if (l.dirfd >= 0)
        close(l.dirfd);
    l.fd = l.dirfd = -1;
}

// A node at the path that nobody serves any more is left over from a server that went.
bool stale_node(const char *path)
{
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    int r = plat_path_unix_connect(probe, path);
    int err = errno;
    close(probe);
    return r != 0 && err == ECONNREFUSED;
}

void send_welcome(int sock, int status, int chid, int scoid)
{
    uint8_t f[wire::kFrameMax];
    size_t n = wire::build_welcome(f, wire::Welcome{status, int32_t(getpid()), chid, scoid});
    while (send(sock, f, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

int channel_listen(int chid, const char *path, unsigned mode, void *cookie)
{
    if (!path)
        path = PLAT_CONTROL_PATH;
    if (path[0] != '/' || (mode & ~07777u))
        return -EINVAL;
    Channel *ch = channel_get(chid);
    if (!ch)
        return -ESRCH;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        if (!ch->live)
            return -ESRCH;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    int r = plat_path_unix_bind(fd, path, mode);
    if (r != 0 && errno == EADDRINUSE && stale_node(path)) {
        const char *leaf;
        int dfd = plat_path_parent(path, 0, &leaf);
        struct stat st;
        if (dfd >= 0 && fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            unlinkat(dfd, leaf, 0);
        if (dfd >= 0)
            close(dfd);
        r = plat_path_unix_bind(fd, path, mode);
    }
    if (r != 0 || listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    Listener l;
    l.fd = fd;
    l.ch = ch;
    l.cookie = cookie;
    const char *leaf;
    l.dirfd = plat_path_parent(path, 0, &leaf);
    struct stat st;
    if (l.dirfd < 0 || fstatat(l.dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        close_listener(l);
        return -err;
    }
    l.leaf = leaf;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    int link;
    {
        std::lock_guard<std::mutex> g(g_lst_mtx);
        spare_open();
        link = g_next_link++;
        if (g_next_link > 0x3fffffff)
            g_next_link = 1;
        g_listeners[link] = l;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagListener | uint64_t(link);
        ok = ch->live && epoll_ctl(ch->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
        if (ok)
            ch->links.push_back(link);
    }
    if (!ok) {
        std::lock_guard<std::mutex> g(g_lst_mtx);
        close_listener(g_listeners[link]);
        g_listeners.erase(link);
        return -ESRCH;
    }
    return link;
}

int channel_unlisten(int link)
{
    Listener l;
    {
        std::lock_guard<std::mutex> g(g_lst_mtx);
        auto it = g_listeners.find(link);
        if (it == g_listeners.end())
            return -EINVAL;
        l = it->second;
        g_listeners.erase(it);
    }
    {
        std::lock_guard<std::mutex> g(l.ch->mtx);
        auto &v = l.ch->links;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == link) {
                v[i] = v.back();
                v.pop_back();
                break;
            }
        if (l.ch->epfd >= 0)
            epoll_ctl(l.ch->epfd, EPOLL_CTL_DEL, l.fd, nullptr);
    }
    close_listener(l);
    return 0;
}

void listeners_close_channel(Channel *ch)
{
    std::vector<int> links;
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        links = ch->links;
    }
    for (int link : links)
        channel_unlisten(link);
}

namespace {

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Who connected, as the kernel saw it connect. A peer the kernel cannot tell is nobody's.
Peer peer_of(int fd)
{
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0)
        return Peer{0, uid_t(-1), gid_t(-1)};
    return Peer{cred.pid, cred.uid, cred.gid};
}

// Closes a refused connection. What its client sent already (its hello, with the region) is
// read first and its descriptors closed: a socket closed with unread frames resets its peer,
// which would then see that before the answer.
void close_refused(int fd)
{
    for (int k = 0; k < 4; ++k) {
        uint8_t buf[wire::kFrameMax];
        alignas(cmsghdr) char ctl[CMSG_SPACE((wire::kMaxFds + 1) * sizeof(int))];
        iovec v{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t r = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        for (cmsghdr *cm = r >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
                continue;
            size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t j = 0; j < n; ++j) {
                int got;
                memcpy(&got, CMSG_DATA(cm) + j * sizeof(int), sizeof got);
                close(got);
            }
        }
        if (r <= 0)
            break;
    }
    close(fd);
}

void refuse_accepted(int fd, int chid, int err, const char *why, const Peer &p)
{
    stats().refused.fetch_add(1, std::memory_order_relaxed);
    share_note_refusal(p.uid, p.pid, err, why);
    send_welcome(fd, err, chid, -1);
    close_refused(fd);
}

// Stops watching the channel's listeners for a short while: the process cannot accept now
// (no descriptor, no memory), and the pending connections would wake the pump at once again.
void pause_listeners(Channel *ch)
{
    std::lock_guard<std::mutex> g(ch->mtx);
    if (ch->listeners_paused || ch->epfd < 0)
        return;
    ch->listeners_paused = true;
    std::lock_guard<std::mutex> g2(g_lst_mtx);
    for (int link : ch->links) {
        auto it = g_listeners.find(link);
        if (it == g_listeners.end())
            continue;
        epoll_event ev{};
        ev.data.u64 = kTagListener | uint64_t(link);
        epoll_ctl(ch->epfd, EPOLL_CTL_MOD, it->second.fd, &ev);
    }
    channel_due_locked(ch, now_ns() + 50'000'000);
}

constexpr int kAcceptBurst = 16;

// Accepts up to kAcceptBurst connections into fds; a connection the process has no descriptor
// for is accepted on the spare one and refused at once. True when the listeners must pause.
bool accept_burst(int lfd, int chid, int *fds, int *n)
{
    while (*n < kAcceptBurst) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            fds[(*n)++] = fd;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if ((errno == EMFILE || errno == ENFILE) && g_spare_fd >= 0) {
            close(g_spare_fd);
            g_spare_fd = -1;
            int rf = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (rf >= 0)
                refuse_accepted(rf, chid, ENFILE, "no descriptor left", peer_of(rf));
            spare_open();
            if (rf >= 0)
                continue;
        }
        return true;
    }
    return false;
}

// Takes the shares a new connection needs; 0, or the error it is refused with (why says it).
int take_shares(Channel *ch, const Peer &p, const char **why)
{
    {
        std::lock_guard<std::mutex> g(ch->mtx);
        if (!ch->live) {
            *why = "channel ending";
            return ECONNREFUSED;
        }
        if (ch->handshakes >= kMaxHandshakes) {
            *why = "too many connections setting up";
            return EAGAIN;
        }
        ++ch->handshakes;
    }
    int err = share_take_setup(p.uid);
    if (err) {
        *why = "the user's connections setting up";
    } else if ((err = share_take_conn(p.uid, p.pid)) != 0) {
        *why = err == EMFILE ? "the process's share of connections" : err == EAGAIN ? "the user's share of connections"
                                                                                    : "no connection left";
        share_put_setup(p.uid);
    }
    if (err) {
        stats().refused_share.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(ch->mtx);
        --ch->handshakes;
    }
    return err;
}

void put_shares(Channel *ch, const Peer &p)
{
    share_put_conn(p.uid, p.pid);
    share_put_setup(p.uid);
    std::lock_guard<std::mutex> g(ch->mtx);
    --ch->handshakes;
}

// The connection's groups and pidfd, as the kernel saw its client connect.
void read_client_ids(ServerConn *c, int fd)
{
    std::vector<gid_t> groups(64);
    socklen_t gl = socklen_t(groups.size() * sizeof(gid_t));
    int gr = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &gl);
    if (gr != 0 && errno == ERANGE) {
        groups.resize(gl / sizeof(gid_t) + 1);
        gl = socklen_t(groups.size() * sizeof(gid_t));
        gr = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &gl);
    }
    c->ngroups = 0;
    for (unsigned k = 0; gr == 0 && k < gl / sizeof(gid_t) && c->ngroups < CLIENT_INFO_NGROUPS_MAX; ++k)
        c->groups[c->ngroups++] = groups[k];
    int pidfd = -1;
    socklen_t pl = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pl) != 0)
        pidfd = -1;
    c->pidfd = pidfd;
}

void set_up_conn(Channel *ch, int link, void *cookie, int fd, const Peer &p)
{
    const char *why = nullptr;
    if (int err = take_shares(ch, p, &why)) {
        refuse_accepted(fd, ch->chid, err, why, p);
        return;
    }
    ServerConn *c = conn_alloc();
    if (!c) {
        put_shares(ch, p);
        refuse_accepted(fd, ch->chid, ENFILE, "no connection entry", p);
        return;
    }
    std::lock_guard<std::mutex> g(c->m);
    c->kind = ConnKind::Remote;
    c->state = ConnState::Handshake;
    c->ch = ch;
    c->link = link;
    c->cookie = cookie;
    c->side = false;
    c->sock = fd;
    c->first_seq = c->next_seq;
    c->issued = 0;
    c->pid = p.pid;
    c->uid = p.uid;
    c->gid = p.gid;
    c->has_share = c->in_setup = true;
    c->parked = 0;
    read_client_ids(c, fd);
    bool ok;
    {
        std::lock_guard<std::mutex> g2(ch->mtx);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = conn_tag(c);
        ok = ch->live && epoll_ctl(ch->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
        if (ok && c->pidfd >= 0) {
            // The client's death ends the connection even while its transport lives on.
            epoll_event pe{};
            pe.events = EPOLLIN;
            pe.data.u64 = conn_tag(c) | kTagClientGone;
            epoll_ctl(ch->epfd, EPOLL_CTL_ADD, c->pidfd, &pe);
        }
        if (ok)
            channel_add_conn_locked(ch, c);
    }
    if (!ok) {
        stats().refused.fetch_add(1, std::memory_order_relaxed);
        send_welcome(fd, ECONNREFUSED, ch->chid, -1);
        conn_teardown(c, false);
        return;
    }
    conn_due(c, now_ns() + kSetupNs);
}

}  // namespace

void listeners_resume(Channel *ch)
{
    std::lock_guard<std::mutex> g(ch->mtx);
    if (!ch->listeners_paused || ch->epfd < 0)
        return;
    ch->listeners_paused = false;
    std::lock_guard<std::mutex> g2(g_lst_mtx);
    for (int link : ch->links) {
        auto it = g_listeners.find(link);
        if (it == g_listeners.end())
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagListener | uint64_t(link);
        epoll_ctl(ch->epfd, EPOLL_CTL_MOD, it->second.fd, &ev);
    }
}

void listener_accept(Channel *ch, int link)
{
    int fds[kAcceptBurst];
    int n = 0;
    void *cookie = nullptr;
    bool pause;
    {
        std::lock_guard<std::mutex> g(g_lst_mtx);
        auto it = g_listeners.find(link);
        if (it == g_listeners.end() || it->second.ch != ch)
            return;
        cookie = it->second.cookie;
        pause = accept_burst(it->second.fd, ch->chid, fds, &n);
    }
    if (pause)
        pause_listeners(ch);
    for (int i = 0; i < n; ++i)
        set_up_conn(ch, link, cookie, fds[i], peer_of(fds[i]));
}

// ---- Frames from a client ------------------------------------------------------------------------

namespace {

constexpr int kFdRoom = wire::kMaxFds + 1;  // one more than a frame may carry, to notice more

// Receives one frame; the descriptors that came with it (at most kFdRoom) into fds.
ssize_t recv_frame(int sock, uint8_t *buf, size_t len, int *fds, int *nfds, int *flags)
{
    iovec v{buf, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(kFdRoom * sizeof(int))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t r;
    do
        r = recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (r < 0 && errno == EINTR);
    *nfds = 0;
    *flags = m.msg_flags;
    if (r < 0)
        return r;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t j = 0; j < k; ++j) {
            int fd;
            memcpy(&fd, CMSG_DATA(cm) + j * sizeof(int), sizeof fd);
            if (*nfds < kFdRoom)
                fds[(*nfds)++] = fd;
            else
                close(fd);
        }
    }
    return r;
}


// Has the client shut its side (or gone)? An empty frame alone does not say so.
bool hung_up(int sock)
{
    pollfd p{sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Is fd a region a server can map without ever faulting: a memory file (not huge pages),
// sealed against shrinking, writable, large enough for its slots?
bool region_acceptable(int fd, uint16_t nslots, uint64_t *size)
{
    struct stat st;
    struct statfs sf;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    if (fstatfs(fd, &sf) != 0 || sf.f_type != TMPFS_MAGIC)
        return false;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
        return false;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) != O_RDWR)
        return false;
    *size = uint64_t(st.st_size);
    return *size >= wire::region_min(nslots);
}

void refuse(ServerConn *c, int err)
{
    stats().refused.fetch_add(1, std::memory_order_relaxed);
    send_welcome(c->sock, err, c->ch ? c->ch->chid : 0, -1);
    shutdown(c->sock, SHUT_RDWR);
}

void handle_unblock(ServerConn *c, const wire::Unblock &u)
{
    if (u.slot >= c->nslots)
        return;
    HeldSlot &h = c->slots[u.slot];
    if (!h.taken || h.tag != u.tag || h.unblock_req)
        return;  // replied or withdrawn meanwhile, or asked already
    if (u.reason == wire::kByRestartingSignal) {
        // A restarted call goes on: only a server that asked to hear of it may end it.
        if (h.unblock_restart || !c->ch ||
            (c->ch->flags & (CHF_UNBLOCK | CHF_UNBLOCK_RESTART)) != (CHF_UNBLOCK | CHF_UNBLOCK_RESTART))
            return;
        h.unblock_restart = true;
        channel_push_pulse(c->ch, h.priority, PULSE_CODE_UNBLOCK,
                           reinterpret_cast<void *>(intptr_t(make_rcvid(c->index, h.seq))), c->scoid());
        return;
    }
    h.unblock_req = true;
    stats().unblocks.fetch_add(1, std::memory_order_relaxed);
    int rcvid = make_rcvid(c->index, h.seq);
    if (c->ch && (c->ch->flags & CHF_UNBLOCK)) {
        // The server decides: the request stays held until it replies.
        channel_push_pulse(c->ch, h.priority, PULSE_CODE_UNBLOCK, reinterpret_cast<void *>(intptr_t(rcvid)),
                           c->scoid());
        return;
    }
    held_complete(c, u.slot, -1, u.reason == wire::kByTimeout ? ETIMEDOUT : EINTR);
}

}  // namespace

void conn_handshake(ServerConn *c)
{
    uint8_t buf[wire::kFrameMax + 1];
    int fds[kFdRoom], nfds, flags;
    ssize_t r = recv_frame(c->sock, buf, sizeof buf, fds, &nfds, &flags);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (r <= 0) {
        // An error, the end of the stream, or an empty frame (on this socket type a datagram
        // of its own, not a hang-up): the set-up fails, and whatever came with it is closed.
        close_fds(fds, nfds);
        if (r == 0 && !hung_up(c->sock))
            stats().violations.fetch_add(1, std::memory_order_relaxed);
        conn_teardown(c, false);
        return;
    }
    std::span<const uint8_t> f(buf, size_t(r));
    uint64_t size = 0;
    wire::Hello h{};
    bool ok = !(flags & (MSG_TRUNC | MSG_CTRUNC)) && wire::frame_type(f) == wire::kHello && nfds == 1;
    if (ok) {
        h = wire::parse_hello(f);
        ok = h.magic == wire::kRegionMagic && h.version == wire::kVersion && h.nslots >= 1 &&
             h.nslots <= wire::kMaxSlots && region_acceptable(fds[0], h.nslots, &size);
    }
    void *map = MAP_FAILED;
    size_t map_len = size_t(size < kWindowMax ? size : kWindowMax);
    if (ok)
        map = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    if (!ok || map == MAP_FAILED) {
        close_fds(fds, nfds);
        refuse(c, EPROTO);
        return;
    }
    c->memfd = fds[0];
    c->map = static_cast<uint8_t *>(map);
    c->map_len = map_len;
    c->region_size = size;
    c->nslots = h.nslots;
    c->client_coid = h.coid;
    c->tid = h.tid;
    c->priority = int16_t(h.priority < 1 ? 1 : h.priority > unsigned(kClientPriorityMax) ? kClientPriorityMax : h.priority);
    c->state = ConnState::Live;
    {
        std::lock_guard<std::mutex> g(c->ch->mtx);
        --c->ch->handshakes;
    }
    share_put_setup(c->uid);
    c->in_setup = false;
    c->due_ns.store(0, std::memory_order_relaxed);
    stats().accepted.fetch_add(1, std::memory_order_relaxed);
    send_welcome(c->sock, 0, c->ch->chid, c->scoid());
}

void conn_readable(ServerConn *c, uint32_t incarnation)
{
    std::lock_guard<std::mutex> g(c->m);
    if (c->incarnation != incarnation || c->kind != ConnKind::Remote)
        return;
    if (c->state == ConnState::Handshake) {
        conn_handshake(c);
        return;
    }
    if (c->state == ConnState::Live)
        conn_frames(c, true);
}

namespace {

// Keeps the descriptors a client sent for a slot's next request. One left there by a request
// it withdrew (or never posted) is closed.
bool keep_fds(ServerConn *c, const wire::Fds &d, const int *fds, int nfds)
{
    if (d.slot >= c->nslots || d.count < 1 || d.count > wire::kMaxFds || d.count != nfds)
        return false;
    PendingFds &p = c->pending_fds[d.slot];
    parked_release(c, p, true);
    // Past the connection's or the user's share of parked descriptors the client breaks the
    // protocol: this client parks at most one request's worth per slot it uses.
    if (!share_take_parked(c->uid, c->parked, unsigned(nfds)))
        return false;
    c->parked = uint16_t(c->parked + nfds);
    p.present = true;
    p.tag = d.tag;
    p.n = d.count;
    p.since = now_ns();
    memcpy(p.fds, fds, sizeof(int) * size_t(nfds));
    conn_due(c, p.since + kParkNs);
    return true;
}

}  // namespace

bool conn_frames(ServerConn *c, bool pump)
{
    // A bounded number per turn, so that one chatty client cannot hold the pump.
    for (int k = 0; k < 32; ++k) {
        uint8_t buf[wire::kFrameMax + 1];
        int fds[kFdRoom], nfds, flags;
        ssize_t r = recv_frame(c->sock, buf, sizeof buf, fds, &nfds, &flags);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (r == 0 && (nfds || !hung_up(c->sock))) {
            // An empty frame is a datagram of its own on this socket type, not a hang-up: no
            // frame is empty, so the client broke the protocol.
            close_fds(fds, nfds);
            conn_violation(c, "empty frame");
            return false;
        }
        if (r <= 0) {
            // Hung up. Outside the pump the connection stays for it to tear down (it sees the
            // hang-up on its side too).
            close_fds(fds, nfds);
            if (pump)
                conn_teardown(c, true);
            return false;
        }
        std::span<const uint8_t> f(buf, size_t(r));
        uint16_t type = (flags & (MSG_TRUNC | MSG_CTRUNC)) ? 0 : wire::frame_type(f);
        if (type == wire::kFds) {
            if (keep_fds(c, wire::parse_fds(f), fds, nfds))
                continue;
            type = 0;
        }
        close_fds(fds, nfds);
        if (nfds)
            type = 0;  // descriptors where none belong
        switch (type) {
        case wire::kBell: {
            // Clear the bell first: a request posted after the scan rings again.
            auto *hdr = reinterpret_cast<wire::RegionHeader *>(c->map);
            hdr->bell.store(0, std::memory_order_seq_cst);
            channel_mark_ready(c->ch, c);
            break;
        }
        case wire::kUnblock:
            handle_unblock(c, wire::parse_unblock(f));
            break;
        case wire::kRing:
            // Its stream ring holds bytes: one pulse until the server took it, so that a client
            // that rings without end cannot fill the channel's queue.
            if (!c->ring_queued.exchange(true, std::memory_order_acq_rel))
                if (!channel_push_pulse(c->ch, c->priority, PULSE_CODE_RING,
                                        reinterpret_cast<void *>(intptr_t(c->scoid())), c->scoid()))
                    c->ring_queued.store(false, std::memory_order_release);
            break;
        default:
            // Anything else (a pulse a client would like to send, garbage) ends the connection.
            conn_violation(c, "frame");
            return false;
        }
    }
    return true;
}

}  // namespace plat::ipc

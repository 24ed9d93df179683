// Connections whose client process went while their transport stays open. A child of fork, a
// program after exec or the receiver of the descriptor may hold the client's end and take the
// connection over whenever it first uses it; but the end may also be held by nothing but this
// process's own buffers (a descriptor in flight inside a socket only this process reads), where
// nothing would ever hang it up. So the layer looks for the end in the descriptor tables of the
// other processes: the client end's socket inode comes from the kernel's socket listing (the
// peer of the server's end), its holders from /proc/<pid>/fd.
//
// A process that holds it keeps the connection; its pidfd is then watched, and the look is made
// again when it goes (and once a minute, for a holder that dropped its copy and lives on). When
// nobody is seen holding it, a second look decides: nobody then either, and the connection ends
// as a hang-up would end it. The second look comes a second later when the first one was sure:
// every process's table was read, or the server may read every one (CAP_SYS_PTRACE; see
// may_read_all). It comes after the grace when the first one could not be: a server without
// that right cannot read other users' processes, /proc may hide processes, the kernel's listing
// may not know the end (a client in another network namespace), or a copy sits in a table of
// this process itself (a descriptor on its way through it to a receiver). Two looks, because a
// descriptor that moves between processes meanwhile (sent, then closed by its sender) may be in
// no table for a moment; one that stays in flight (sent to a process that does not receive it)
// is in no table at all, and is not seen.
//
// The looks are made by a thread of their own, off the pumps: all connections asked about
// meanwhile share one walk of /proc, and walks take at most a tenth of that thread's time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <mutex>
#include <new>
#include <span>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "../quiet_thread.h"
#include "core.h"
#include "sys.h"

namespace plat::ipc {
namespace {

constexpr int64_t kHeldAgainNs = int64_t(60) * 1000000000;  // a holder found is looked for again
constexpr int64_t kSecondLookNs = 1000000000;               // nobody seen, every table read
constexpr int64_t kWalkGapNs = 20000000;                    // at least between two walks
constexpr int64_t kWalkShare = 10;                          // a walk takes at most 1/10 of the time
constexpr size_t kBatchMax = kMaxConns;
constexpr int kIdleEndS = 5;       // the thread ends after this long without asks
constexpr size_t kDirBuf = 16384;  // directory entries read at once

struct Ask {
    ServerConn *c;
    uint32_t incarnation;
    uint32_t own_ino;  // inode of the server's end of the transport
};

// What a look found for one connection.
struct Found {
    uint32_t peer = 0;  // inode of the client's end; 0 when the kernel did not say
    pid_t pid = 0;      // another process that holds it, and under which descriptor
    int fd = -1;
    bool here = false;  // a descriptor of this process holds it
};

struct Looker {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Ask> asks;
    pid_t owner = 0;  // the process whose thread serves asks (0: none started)
    bool atfork = false;
};

Looker &looker()
{
    static Looker *l = new Looker;  // never destroyed: its thread may outlive static destructors
    return *l;
}

void lock_for_fork()
{
    looker().m.lock();
}
void unlock_after_fork()
{
    looker().m.unlock();
}

void reset_after_fork()
{
    // The thread did not come along, and the asks named the parent's connections.
    Looker &l = looker();
    l.asks.clear();
    l.owner = 0;
    new (&l.cv) std::condition_variable;
    l.m.unlock();
}

// ---- The client's end: the peer of the server's end, from the kernel's socket listing ------------

// Opened for each walk: a process at rest keeps no descriptor for the looks.
int diag_socket()
{
    int d = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (d < 0)
        return -1;
    timeval tv{1, 0};  // an answer that does not come leaves the end unknown
    setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return d;
}

// Asks for the socket of inode ino (dump: for every local socket instead), with its peer.
bool diag_request(int d, uint32_t ino, bool dump)
{
    struct {
        nlmsghdr h;
        unix_diag_req r;
    } q;
    memset(&q, 0, sizeof q);
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    q.h.nlmsg_seq = 1;
    q.r.sdiag_family = AF_UNIX;
    q.r.udiag_states = ~0u;
    q.r.udiag_ino = dump ? 0 : ino;
    q.r.udiag_show = UDIAG_SHOW_PEER;
    q.r.udiag_cookie[0] = q.r.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    return sendto(d, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == ssize_t(sizeof q);
}

// The peer inode in one answer of the listing (0 when it has none).
uint32_t diag_peer(const nlmsghdr *h)
{
    const auto *m = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
    int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof *m));
    const auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const uint8_t *>(m) + NLMSG_ALIGN(sizeof *m));
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t v;
            memcpy(&v, RTA_DATA(a), sizeof v);
            return v;
        }
    return 0;
}

// Fills found[i].peer for each ask whose server end the kernel lists (in this process's
// network namespace: the end of a client of another one stays unknown). A few are asked for
// one by one; more, and one listing of every local socket costs less.
void peers_of(const std::vector<Ask> &asks, std::vector<Found> &found)
{
    constexpr size_t kOneByOne = 32;
    std::vector<std::pair<uint32_t, size_t>> own;  // server end's inode, ask
    for (size_t i = 0; i < asks.size(); ++i)
        if (asks[i].own_ino)
            own.emplace_back(asks[i].own_ino, i);
    std::sort(own.begin(), own.end());
    int d = own.empty() ? -1 : diag_socket();
    if (d < 0)
        return;
    bool dump = own.size() > kOneByOne;
    size_t waiting = 0;  // answers still to come (the listing: until its end)
    if (dump)
        waiting = diag_request(d, 0, true) ? 1 : 0;
    else
        for (auto &[ino, i] : own)
            waiting += diag_request(d, ino, false);
    std::vector<uint8_t> buf(32768);
    while (waiting) {
        ssize_t n = recv(d, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // no answer in time: the rest stay unknown
        int len = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf.data()); waiting && NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || (dump && h->nlmsg_type == NLMSG_ERROR)) {
                waiting = 0;
                break;
            }
            if (!dump)
                --waiting;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            uint32_t ino = static_cast<const unix_diag_msg *>(NLMSG_DATA(h))->udiag_ino;
            auto it = std::lower_bound(own.begin(), own.end(), std::make_pair(ino, size_t(0)));
            if (it != own.end() && it->first == ino)
                found[it->second].peer = diag_peer(h);
        }
    }
    close(d);
}

// ---- The holders: /proc/<pid>/fd ---------------------------------------------------------------

// The socket inode a descriptor link names ("socket:[N]"), 0 for anything else.
uint32_t socket_of_link(const char *link, ssize_t n)
{
    static constexpr char kPre[] = "socket:[";
    constexpr size_t kPreLen = sizeof kPre - 1;
    if (n <= ssize_t(kPreLen) + 1 || memcmp(link, kPre, kPreLen) != 0 || link[n - 1] != ']')
        return 0;
    uint64_t v = 0;
    for (ssize_t i = kPreLen; i < n - 1; ++i) {
        if (link[i] < '0' || link[i] > '9' || v > UINT32_MAX)
            return 0;
        v = v * 10 + uint64_t(link[i] - '0');
    }
    return v <= UINT32_MAX ? uint32_t(v) : 0;
}

// Is /proc mounted so that other users' processes may be missing from it?
bool proc_hides_processes()
{
    static const bool hides = [] {
        FILE *f = fopen("/proc/self/mountinfo", "re");
        if (!f)
            return true;
        char line[4096];
        bool h = false;
        while (fgets(line, sizeof line, f)) {
            // "id parent dev root mountpoint opts ... - type source superopts"
            char *mp = line;
            for (int k = 0; k < 4 && mp; ++k)
                mp = strchr(mp, ' ') ? strchr(mp, ' ') + 1 : nullptr;
            char *dash = strstr(line, " - proc ");
            if (!mp || strncmp(mp, "/proc ", 6) != 0 || !dash)
                continue;
            const char *super = strchr(dash + 8, ' ');
            h = super && ((strstr(super, "hidepid=") && !strstr(super, "hidepid=0") && !strstr(super, "hidepid=off")) ||
                          strstr(super, "subset="));
        }
        fclose(f);
        return h;
    }();
    return hides;
}

// May this process read every process's descriptors (CAP_SYS_PTRACE)? /proc then hides none
// from it, and the tables it still cannot read count as holding nothing: those of processes of
// an enclosing user namespace (a container's own supervisor, for one), which no descriptor
// reaches by inheritance from a client here (a process cannot join an enclosing user
// namespace), and those a security module refuses. Asked at each walk: a server may drop its
// rights.
bool may_read_all()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &h, d) != 0)
        return false;
    return d[CAP_SYS_PTRACE / 32].effective & (1u << (CAP_SYS_PTRACE % 32));
}

// The peers looked for, sorted, with the index of their ask.
using Wanted = std::vector<std::pair<uint32_t, size_t>>;

// Calls fn(name) for each entry of the directory open as dirfd but "." and "..", reading it
// through buf (one buffer serves a whole walk: no allocation per process), until fn returns
// false. 0 when it was read (or fn stopped it), else the errno of the read.
template <class Fn>
int each_entry(int dirfd, std::span<char> buf, Fn &&fn)
{
    for (;;) {
        ssize_t n = getdents64(dirfd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf.data() + off);
            off += e->d_reclen;
            if (e->d_name[0] == '.')
                continue;
            if (!fn(e->d_name))
                return 0;
        }
    }
}

// Gone meanwhile (a process that ended, a descriptor closed): nothing lost.
bool went(int err)
{
    return err == ENOENT || err == ESRCH;
}

// Looks at one process's descriptors (its /proc/<pid>/fd open as dirfd, closed here); counts
// the peers it held first in *left. False when they could not all be read.
bool scan_fds(int dirfd, pid_t pid, bool self, const Wanted &want, std::vector<Found> &found, size_t *left,
              std::span<char> buf)
{
    bool all = true;
    int err = each_entry(dirfd, buf, [&](const char *name) {
        char link[64];
        ssize_t n = readlinkat(dirfd, name, link, sizeof link);
        if (n < 0) {
            all = all && went(errno);
            return true;
        }
        uint32_t ino = socket_of_link(link, n);
        if (!ino)
            return true;
        auto it = std::lower_bound(want.begin(), want.end(), std::make_pair(ino, size_t(0)));
        for (; it != want.end() && it->first == ino; ++it) {
            Found &f = found[it->second];
            if (self) {
                f.here = true;
            } else if (!f.pid) {
                f.pid = pid;
                f.fd = atoi(name);
                --*left;
            }
        }
        return true;
    });
    close(dirfd);
    return all && (err == 0 || went(err));
}

// Walks every process's descriptors for the peers wanted. False when some tables could not
// be read by a process without CAP_SYS_PTRACE (nobody seen is then no proof).
bool walk_holders(std::vector<Found> &found)
{
    Wanted want;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].peer)
            want.emplace_back(found[i].peer, i);
    std::sort(want.begin(), want.end());
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    bool privileged = may_read_all();
    bool all = privileged || !proc_hides_processes();
    pid_t self = getpid();
    std::vector<char> bufs(2 * kDirBuf);  // /proc's entries, and one process's descriptors
    std::span<char> procs(bufs.data(), kDirBuf), fds(bufs.data() + kDirBuf, kDirBuf);
    size_t left = want.size();
    int selfdir = openat(proc, "self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (selfdir >= 0) {
        size_t ignored = 0;
        scan_fds(selfdir, self, true, want, found, &ignored, fds);
    }
    int err = left == 0 ? 0 : each_entry(proc, procs, [&](const char *name) {
        char *end;
        long pid = strtol(name, &end, 10);
        if (*end || pid <= 0 || pid == self)
            return true;
        char path[32];
        snprintf(path, sizeof path, "%ld/fd", pid);
        int fdd = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdd < 0)
            all = all && went(errno);
        else
            all = scan_fds(fdd, pid_t(pid), false, want, found, &left, fds) && all;
        return left > 0;
    });
    close(proc);
    return (all && err == 0) || privileged;
}

// A pidfd of the holder found, once its descriptor is seen there again (the pid was not
// reused between the walk and the pidfd). -1 when it went.
int holder_pidfd(const Found &f)
{
    int pfd = int(syscall(SYS_pidfd_open, f.pid, 0));
    if (pfd < 0)
        return -1;
    char path[48], link[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", int(f.pid), f.fd);
    ssize_t n = readlink(path, link, sizeof link);
    if (n < 0 || socket_of_link(link, n) != f.peer) {
        close(pfd);
        return -1;
    }
    return pfd;
}

// ---- Verdicts (c->m held) ------------------------------------------------------------------------

void watch_holder(ServerConn *c, int pidfd, int64_t now)
{
    if (c->pidfd >= 0 && c->ch && c->ch->epfd >= 0)
        epoll_ctl(c->ch->epfd, EPOLL_CTL_DEL, c->pidfd, nullptr);
    if (c->pidfd >= 0)
        close(c->pidfd);
    c->pidfd = pidfd;
    if (Channel *ch = c->ch) {
        std::lock_guard<std::mutex> g(ch->mtx);
        if (ch->live && ch->epfd >= 0) {
            epoll_event pe{};
            pe.events = EPOLLIN;
            pe.data.u64 = conn_tag(c) | kTagClientGone;
            epoll_ctl(ch->epfd, EPOLL_CTL_ADD, pidfd, &pe);
        }
    }
    c->orphan = Orphan::Held;
    c->orphan_misses = 0;
    c->orphan_next = now + kHeldAgainNs;
    conn_due(c, c->orphan_next);
}

void nobody_seen(ServerConn *c, bool sure, int64_t now)
{
    if (++c->orphan_misses >= 2) {
        c->orphan = Orphan::End;
        conn_due(c, now);
        return;
    }
    int64_t grace = orphan_grace_ns();
    int64_t wait = sure ? (grace < kSecondLookNs ? grace : kSecondLookNs) : grace;
    c->orphan = Orphan::Wait;
    c->orphan_next = now + wait;
    conn_due(c, c->orphan_next);
}

void decide(const Ask &a, const Found &f, bool all_read)
{
    int pidfd = f.pid ? holder_pidfd(f) : -1;
    ServerConn *c = a.c;
    std::lock_guard<std::mutex> g(c->m);
    if (c->incarnation != a.incarnation || c->state != ConnState::Live || c->orphan != Orphan::Asked) {
        if (pidfd >= 0)
            close(pidfd);
        return;
    }
    int64_t now = now_ns();
    if (pidfd >= 0) {
        watch_holder(c, pidfd, now);
    } else if (f.pid) {
        // The holder went between the walk and now: look again in a moment, as if just asked.
        c->orphan = Orphan::Wait;
        c->orphan_next = now + kWalkGapNs;
        conn_due(c, c->orphan_next);
    } else {
        nobody_seen(c, f.peer && !f.here && all_read, now);
    }
}

// ---- The looking thread ---------------------------------------------------------------------------

void sleep_until(int64_t when)
{
    timespec ts = ns_to_timespec(when);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void *look_main(void *)
{
    Looker &l = looker();
    int64_t next_walk = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(l.m);
            if (!l.cv.wait_for(lk, std::chrono::seconds(kIdleEndS), [&] { return !l.asks.empty(); })) {
                l.owner = 0;  // idle: it ends, and the next ask starts another
                return nullptr;
            }
        }
        if (now_ns() < next_walk)
            sleep_until(next_walk);  // asks that come meanwhile join this walk
        std::vector<Ask> batch;
        {
            std::lock_guard<std::mutex> g(l.m);
            batch.swap(l.asks);
        }
        int64_t t0 = now_ns();
        std::vector<Found> found(batch.size());
        peers_of(batch, found);
        bool all_read = walk_holders(found);
        int64_t took = now_ns() - t0;
        next_walk = now_ns() + (took * (kWalkShare - 1) > kWalkGapNs ? took * (kWalkShare - 1) : kWalkGapNs);
        for (size_t i = 0; i < batch.size(); ++i)
            decide(batch[i], found[i], all_read);
    }
    return nullptr;
}

// Queues an ask, starting the thread in this process first. False when it cannot.
bool queue_ask(const Ask &a)
{
    Looker &l = looker();
    std::lock_guard<std::mutex> g(l.m);
    if (!l.atfork) {
        if (pthread_atfork(lock_for_fork, unlock_after_fork, reset_after_fork) != 0)
            return false;
        l.atfork = true;
    }
    if (l.owner != getpid()) {
        if (start_quiet_thread(look_main, nullptr, "korvan holders", 128 * 1024) != 0)
            return false;
        l.owner = getpid();
    }
    if (l.asks.size() >= kBatchMax)
        return false;
    l.asks.push_back(a);
    l.cv.notify_one();
    return true;
}

}  // namespace

void orphan_ask(ServerConn *c)
{
    struct stat st;
    uint32_t ino = fstat(c->sock, &st) == 0 && st.st_ino <= UINT32_MAX ? uint32_t(st.st_ino) : 0;
    bool holder_watched = c->orphan == Orphan::Held && c->pidfd >= 0;
    c->orphan = Orphan::Asked;
    c->orphan_next = 0;
    if (queue_ask(Ask{c, c->incarnation, ino}))
        return;
    // No look possible (no thread for it). A holder seen before and still alive keeps the
    // connection until a look can be made; otherwise the grace, as for a table not read.
    int64_t now = now_ns();
    if (holder_watched) {
        c->orphan = Orphan::Held;
        c->orphan_next = now + kHeldAgainNs;
        conn_due(c, c->orphan_next);
        return;
    }
    nobody_seen(c, false, now);
}

}  // namespace plat::ipc

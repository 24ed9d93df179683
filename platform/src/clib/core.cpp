// The descriptor table of the client library and the calls that reach a server.
#include "core.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>

#include "plat/client.h"
#include "plat/pathspace.h"

namespace plat::clib {
namespace {

std::mutex g_mutex;
std::unordered_map<int, Fd> g_fds;

// A fork while another thread holds the table's lock must not leave the child's copy locked
// for ever: fork waits for the lock and releases it on both sides.
void lock_for_fork() { g_mutex.lock(); }
void unlock_after_fork() { g_mutex.unlock(); }
std::once_flag g_atfork;

}  // namespace

bool fd_get(int fd, Fd *out)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_fds.find(fd);
    if (it == g_fds.end())
        return false;
    if (out)
        *out = it->second;
    return true;
}

bool fd_ours(int fd) { return fd_get(fd, nullptr); }

namespace {

bool fd_inet_of_type(int fd, int type)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_fds.find(fd);
    if (it == g_fds.end())
        return false;
    const Fd &f = it->second;
    return f.kind == Kind::Socket && f.type == type && (f.domain == PLAT_AF_INET || f.domain == PLAT_AF_INET6);
}

}  // namespace

bool fd_inet_stream(int fd) { return fd_inet_of_type(fd, PLAT_SOCK_STREAM); }

bool fd_inet_dgram(int fd) { return fd_inet_of_type(fd, PLAT_SOCK_DGRAM); }

int fd_ring_stream(int fd)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_fds.find(fd);
    if (it == g_fds.end())
        return 0;
    const Fd &f = it->second;
    bool family = f.domain == PLAT_AF_INET || f.domain == PLAT_AF_INET6 || f.domain == PLAT_AF_LOCAL;
    return f.kind == Kind::Socket && f.type == PLAT_SOCK_STREAM && family ? f.domain : 0;
}

void fd_put(int fd, const Fd &f)
{
    std::call_once(g_atfork, [] { pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork); });
    std::lock_guard<std::mutex> g(g_mutex);
    Fd &e = g_fds[fd] = f;
    if (e.coid < 0)
        e.coid = fd;
}

void fd_set_cloexec(int fd, bool on)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_fds.find(fd);
    if (it != g_fds.end())
        it->second.cloexec = on;
}

void fd_drop(int fd)
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_fds.erase(fd);
}

long send(int fd, const iov_t *siov, int sparts, const iov_t *riov, int rparts)
{
    long r = MsgSendv(fd, siov, sparts, riov, rparts);
    if (r < 0)
        errno = clib_errno_from_plat(errno);
    return r;
}

long send_fds(int fd, const iov_t *siov, int sparts, const iov_t *riov, int rparts, const int *fds, int nfds, int *rfds,
              int *nrfds)
{
    long r = plat_sendv_fds(fd, siov, sparts, riov, rparts, fds, nfds, rfds, nrfds);
    if (r < 0)
        errno = clib_errno_from_plat(errno);
    return r;
}

long send1(int fd, const void *smsg, size_t slen, void *rmsg, size_t rlen)
{
    iov_t s{const_cast<void *>(smsg), slen};
    iov_t r{rmsg, rlen};
    return send(fd, &s, 1, &r, rmsg ? 1 : 0);
}

// A name below a directory that a server serves as a whole: its node is the directory's own,
// a component of the path (the path space holds no node for the names below it).
int connect_below_directory(const char *path)
{
    std::string p = path;
    for (;;) {
        while (!p.empty() && p.back() == '/')
            p.pop_back();
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return -1;
        p.resize(slash);
        int fd = plat_connect(p.c_str(), 0);
        if (fd >= 0 || errno != ENOTDIR)
            return fd;
    }
}

int named_connection(const char *path, const iov_t *siov, int sparts, const iov_t *riov, int rparts, long *status)
{
    int fd = plat_connect(path, 0);
    if (fd < 0 && errno == ENOTDIR)
        fd = connect_below_directory(path);
    if (fd < 0)
        return -1;
    long r = send(fd, siov, sparts, riov, rparts);
    if (r < 0) {
        int e = errno;
        ConnectDetach(fd);
        return fail(e);
    }
    if (status)
        *status = r;
    return fd;
}

int open_connection(const char *path, const void *connect, size_t len, void *reply, size_t rlen)
{
    iov_t s{const_cast<void *>(connect), len};
    iov_t r{reply, rlen};
    return named_connection(path, &s, 1, &r, reply ? 1 : 0);
}

int conninfo_of(int fd, wire::ConnInfo *ci)
{
    struct _server_info si;
    if (ConnectServerInfo(0, fd, &si) < 0)
        return -1;
    Fd f;
    *ci = wire::ConnInfo{int32_t(getpid()), si.chid, si.scoid, fd_get(fd, &f) ? f.coid : fd};
    return 0;
}

namespace {
// The prefix fixed for the rest of the process (clib_settings_fix), made on first use (the
// preloaded library fixes it before the constructors of other records have run).
bool g_prefix_fixed = false;
std::string &fixed_prefix()
{
    static std::string *s = new std::string;
    return *s;
}
}  // namespace

std::string socket_path(int domain)
{
    const char *prefix = g_prefix_fixed ? fixed_prefix().c_str() : getenv("KORVAN_SOCK_PREFIX");
    std::string p = prefix ? prefix : "";
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    return p + "/dev/socket/" + std::to_string(domain);
}

bool path_ok(const char *path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    if (strnlen(path, _IO_CONNECT_PATH_MAX) >= _IO_CONNECT_PATH_MAX - 1) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int socket_of(int fd, Fd *out)
{
    if (!fd_get(fd, out))
        return fail(EBADF);
    if (out->kind != Kind::Socket)
        return fail(ENOTSOCK);
    return 0;
}

}  // namespace plat::clib

extern "C" void clib_settings_fix(void)
{
    plat_root_fix();
    if (!plat::clib::g_prefix_fixed) {
        const char *prefix = getenv("KORVAN_SOCK_PREFIX");
        plat::clib::fixed_prefix() = prefix ? prefix : "";
        plat::clib::g_prefix_fixed = true;
    }
}

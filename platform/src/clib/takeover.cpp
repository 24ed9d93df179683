// Taking over a connection through a descriptor this process holds without the connection
// behind it: the copy a child of fork has of its parent's, what a program keeps across exec, or
// a socket that came in a rights message. The descriptor is the connection's transport; the
// library opens a connection of its own to the same server, names the old one in a dup request
// and sends the old transport along as proof that it holds it, then puts the new connection in
// the old one's place under the same number.
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"

using namespace plat::clib;

namespace {

constexpr int kFamilies[] = {PLAT_AF_LOCAL, PLAT_AF_INET, PLAT_AF_INET6, PLAT_AF_KEY, PLAT_AF_ROUTE};

pid_t peer_of(int fd)
{
    struct ucred cr{};
    socklen_t l = sizeof cr;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 ? cr.pid : 0;
}

// A connection to the server at the other end of fd: through the record's path when the
// library knows the descriptor, else through the first socket path whose server it is (its
// family then goes to *family).
int connection_to_server_of(int fd, const Fd *known, int *family)
{
    if (known)
        return plat_connect(known->path.c_str(), 0);
    pid_t server = peer_of(fd);
    if (server <= 0)
        return fail(ENOTSOCK);
    for (int d : kFamilies) {
        int c = plat_connect(socket_path(d).c_str(), 0);
        if (c < 0)
            continue;
        struct _server_info si;
        if (ConnectServerInfo(0, c, &si) >= 0 && si.pid == server) {
            *family = d;
            return c;
        }
        ConnectDetach(c);
    }
    return fail(EBADF);
}

// What a socket the library did not know is: the family whose path its server was found at,
// and its type as the server tells it (0 when the server does not say).
void describe_taken(int fd, int family, Fd *f)
{
    int32_t type = 0;
    uint32_t tlen = sizeof type;
    if (clib_getsockopt(fd, PLAT_SOL_SOCKET, PLAT_SO_TYPE, &type, &tlen) < 0)
        type = 0;
    f->domain = family;
    f->type = type;
    f->protocol = 0;
    f->path = socket_path(family);
}

}  // namespace

extern "C" int clib_takeover(int fd)
{
    Fd f;
    bool known = fd_get(fd, &f);
    wire::ConnInfo named{0, -1, -1, -1};
    struct _server_info si;
    if (known && ConnectServerInfo(0, fd, &si) >= 0)
        named = wire::ConnInfo{0, si.chid, si.scoid, f.coid};
    int cloexec = ::fcntl(fd, F_GETFD);
    if (cloexec < 0)
        return -1;
    int family = 0;
    int nfd = connection_to_server_of(fd, known ? &f : nullptr, &family);
    if (nfd < 0)
        return -1;
    uint8_t msg[60];
    iov_t s{msg, wire::dup(msg, named, 0)};
    long r = plat_sendv_fds(nfd, &s, 1, nullptr, 0, &fd, 1, nullptr, nullptr);
    if (r < 0) {
        int e = clib_errno_from_plat(errno);
        ConnectDetach(nfd);
        return fail(e);
    }
    if (!known) {
        f = Fd{};
        f.kind = Kind::Socket;
        fd_put(nfd, f);  // for the question below
        describe_taken(nfd, family, &f);
        fd_drop(nfd);
    }
    // The old connection's record in this process (a copy of a parent's) gives way; the host
    // closes this process's copy of the old transport as the new one takes its number.
    fd_drop(fd);
    if (plat_connect_renumber(nfd, fd, (cloexec & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) {
        int e = errno;
        ConnectDetach(nfd);
        return fail(e);
    }
    f.cloexec = cloexec & FD_CLOEXEC;
    f.coid = nfd;
    fd_put(fd, f);
    return 0;
}

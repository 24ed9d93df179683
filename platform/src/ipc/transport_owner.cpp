// Which of this process's server connections a transport descriptor is the client's end of.
// A client that holds a connection's transport without the connection (a child of fork, a
// program after exec, the receiver of a passed descriptor) sends it along with a request; the
// kernel's own record of local sockets (sock_diag) names the transport's peer, which is one of
// the server's sockets or none of them. The sender cannot make this up: it has to hold the
// descriptor.
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"

namespace plat::ipc {
namespace {

// The inode of the local socket connected to the one with inode `ino`; 0 when none.
uint32_t peer_inode(uint32_t ino)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return 0;
    struct {
        nlmsghdr h;
        unix_diag_req r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = ~0u;
    req.r.udiag_ino = ino;
    req.r.udiag_show = UDIAG_SHOW_PEER;
    req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = ~0u;
    uint32_t peer = 0;
    alignas(nlmsghdr) char buf[1024];
    if (send(nl, &req, sizeof req, 0) == ssize_t(sizeof req)) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(buf);
        if (n >= ssize_t(NLMSG_LENGTH(sizeof(unix_diag_msg))) && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto *m = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
            int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof *m));
            for (auto *a = reinterpret_cast<rtattr *>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len))
                if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    memcpy(&peer, RTA_DATA(a), sizeof peer);
        }
    }
    close(nl);
    return peer;
}

}  // namespace
}  // namespace plat::ipc

using namespace plat::ipc;

int plat_scoid_of_transport_r(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return -ESRCH;
    uint32_t peer = peer_inode(uint32_t(st.st_ino));
    if (peer == 0)
        return -ESRCH;
    for (uint32_t i = 0; i < kMaxConns; ++i) {
        ServerConn *c = conn_at(i);
        if (!c)
            continue;
        std::lock_guard<std::mutex> g(c->m);
        struct stat cs;
        if (c->kind == ConnKind::Remote && c->state == ConnState::Live && c->sock >= 0 && fstat(c->sock, &cs) == 0 &&
            cs.st_ino == peer && cs.st_dev == st.st_dev)
            return c->scoid();
    }
    return -ESRCH;
}

int plat_scoid_of_transport(int fd)
{
    int r = plat_scoid_of_transport_r(fd);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

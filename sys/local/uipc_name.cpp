// Names of local sockets. A bound name is a socket node in the host's own file system: the
// binding client makes it, with its own rights and umask, and sends its descriptor along; the
// stack checks the node is the client's and keeps the descriptor, so that the node's identity
// (device and inode) stays the socket's while it lives. A connecting client sends the node its
// own lookup found, and the stack finds the live socket bound to that identity: a name that was
// unlinked reaches nothing, one that was moved still reaches its socket. The file-system work
// runs on the main thread while the request's proc sleeps; the socket's file is held meanwhile.
#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "plat/uds.h"
#include "sys/kern/blockop.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// Every node of a live bound socket.
struct unp_vnode *vn_list;

void vn_insert(struct unp_vnode *vp)
{
    vp->v_next = vn_list;
    if (vn_list != nullptr)
        vn_list->v_prevp = &vp->v_next;
    vn_list = vp;
    vp->v_prevp = &vn_list;
}

void vn_remove(struct unp_vnode *vp)
{
    *vp->v_prevp = vp->v_next;
    if (vp->v_next != nullptr)
        vp->v_next->v_prevp = vp->v_prevp;
    vp->v_next = nullptr;
    vp->v_prevp = nullptr;
}

struct NodeJob {
    int fd;
    const struct _cred_info *cred;
    struct plat_uds_node node;
};

int claim_job(void *arg)
{
    auto *j = static_cast<NodeJob *>(arg);
    return plat_uds_node_claim(j->fd, j->cred, &j->node);
}

int reach_job(void *arg)
{
    auto *j = static_cast<NodeJob *>(arg);
    return plat_uds_node_reach(j->fd, j->cred, &j->node);
}

// A node descriptor that came with a request: closed at the end unless kept.
class NodeFd {
public:
    explicit NodeFd(int fd) : fd_(fd) {}
    ~NodeFd()
    {
        if (fd_ >= 0)
            plat_uds_close(fd_);
    }
    NodeFd(const NodeFd &) = delete;
    NodeFd &operator=(const NodeFd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The bound address as kept: length byte, family, the path as given, its terminator.
char *address_of(const struct unp_name &n, int32_t *addrlen)
{
    size_t len = 2 + n.len;
    char *s = sref_alloc(len + 1);
    if (s == nullptr)
        return nullptr;
    s[0] = static_cast<char>(len);
    s[1] = AF_LOCAL;
    std::memcpy(s + 2, n.path, n.len);
    s[len] = '\0';
    *addrlen = static_cast<int32_t>(len + 1);
    return s;
}

char *address_copy(const char *addr, int32_t addrlen)
{
    char *s = sref_alloc(static_cast<size_t>(addrlen));
    if (s != nullptr)
        std::memcpy(s, addr, static_cast<size_t>(addrlen));
    return s;
}

// Resolves a client's name for a connect or a send: the live socket bound to the node the
// client's lookup found, or an errno. The client's rights decide whether the node may be
// reached at all.
int resolve(struct socket *so, struct mbuf *nam, struct lwp *l, struct _client_info *ci, struct unpcb **target)
{
    struct unp_name name;
    if (int error = unp_name_of(nam, &name))
        return error;
    NodeFd node(unp_request_node(l));
    if (node.get() < 0)
        return EINVAL;
    if (int error = unp_client_cred(l, ci))
        return error;
    NodeJob job = {node.get(), &ci->cred, {}};
    int error;
    {
        FileHold hold(l, so);
        error = unp_blocking(l, reach_job, &job);
    }
    if (error != 0)
        return error;
    struct unpcb *unp2 = unp_vnode_find(job.node.dev, job.node.ino);
    // A node no live socket is bound to (its socket went, or it was never one of ours).
    if (unp2 == nullptr)
        return ECONNREFUSED;
    *target = unp2;
    return 0;
}

}  // namespace

namespace uipc {

int unp_name_of(const struct mbuf *nam, struct unp_name *out)
{
    if (nam == nullptr || nam->m_len < 2)
        return EINVAL;
    const auto *sa = mtod(nam, const struct sockaddr *);
    if (sa->sa_len != nam->m_len)
        return EINVAL;
    const char *p = mtod(nam, const char *) + 2;
    size_t n = strnlen(p, static_cast<size_t>(nam->m_len) - 2);
    if (n > UNP_PATH_MAX)
        return EINVAL;
    if (n == 0)
        return ENOENT;
    out->path = p;
    out->len = n;
    return 0;
}

int unp_request_node(struct lwp *l)
{
    if (l == nullptr)
        return -1;
    int fd = -1;
    return plat_msg_fds_r(l->l_ctp.rcvid, &fd, 1) == 1 ? fd : -1;
}

int unp_client_cred(struct lwp *l, struct _client_info *ci)
{
    if (l == nullptr)
        return EPERM;
    int r = ConnectClientInfo_r(l->l_ctp.info.scoid, ci, CLIENT_INFO_NGROUPS_MAX);
    return r < 0 ? -r : 0;
}

void unp_vnode_release(struct unpcb *unp)
{
    struct unp_vnode *vp = unp->unp_vnode;
    unp->unp_vnode = nullptr;
    vn_remove(vp);
    plat_uds_close(vp->v_fd);
    sref_free(vp->v_path);
    free_bsd(vp, M_VNODE);
}

struct unpcb *unp_vnode_find(uint64_t dev, uint64_t ino)
{
    for (struct unp_vnode *vp = vn_list; vp != nullptr; vp = vp->v_next)
        if (vp->v_dev == dev && vp->v_ino == ino)
            return vp->v_unp;
    return nullptr;
}

}  // namespace uipc

extern "C" {

int unp_bind(struct unpcb *unp, struct mbuf *nam, struct lwp *l)
{
    if (unp->unp_vnode != nullptr || (unp->unp_flags & UNP_BINDING))
        return EINVAL;
    struct unp_name name;
    if (int error = unp_name_of(nam, &name))
        return error;
    NodeFd node(unp_request_node(l));
    if (node.get() < 0)
        return EINVAL;
    struct _client_info ci;
    if (int error = unp_client_cred(l, &ci))
        return error;
    auto *vp = static_cast<struct unp_vnode *>(malloc_bsd(sizeof(struct unp_vnode), M_VNODE, M_NOWAIT | M_ZERO));
    int32_t addrlen = 0;
    char *addr = address_of(name, &addrlen);
    if (vp == nullptr || addr == nullptr) {
        if (vp != nullptr)
            free_bsd(vp, M_VNODE);
        sref_free(addr);
        return ENOMEM;
    }
    NodeJob job = {node.get(), &ci.cred, {}};
    struct socket *so = unp->unp_socket;
    FileHold hold(l, so);
    unp->unp_flags |= UNP_BINDING;
    int error = unp_blocking(l, claim_job, &job);
    unp->unp_flags &= ~UNP_BINDING;
    // One node, one socket: a node another live socket is bound to is not made anew.
    if (error == 0 && unp_vnode_find(job.node.dev, job.node.ino) != nullptr)
        error = EADDRINUSE;
    if (error != 0) {
        free_bsd(vp, M_VNODE);
        sref_free(addr);
        return error;
    }
    job.node.fd = node.release();
    vp->v_unp = unp;
    vp->v_dev = job.node.dev;
    vp->v_ino = job.node.ino;
    vp->v_uid = job.node.uid;
    vp->v_gid = job.node.gid;
    vp->v_mode = job.node.mode;
    vp->v_fd = job.node.fd;
    sref_hold(addr);
    vp->v_path = addr;
    vn_insert(vp);
    unp->unp_vnode = vp;
    unp->unp_addr = addr;
    unp->unp_addrlen = addrlen;
    unp->unp_connid.unp_pid = ci.pid;
    unp->unp_connid.unp_euid = static_cast<int32_t>(ci.cred.euid);
    unp->unp_connid.unp_egid = static_cast<int32_t>(ci.cred.egid);
    unp->unp_flags |= UNP_EIDSBIND;
    return 0;
}

int unp_connect(struct socket *so, struct mbuf *nam, struct lwp *l)
{
    struct _client_info ci;
    struct unpcb *unp2 = nullptr;
    if (int error = resolve(so, nam, l, &ci, &unp2))
        return error;
    NoYield section;
    struct unpcb *unp = sotounpcb(so);
    struct socket *so2 = unp2->unp_socket;
    if (unp == nullptr)
        return EINVAL;
    if (so->so_type != so2->so_type)
        return EPROTOTYPE;
    // The state may have changed while the name was looked up.
    if (unp->unp_conn != nullptr || (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)))
        return EISCONN;
    if (connection_type(so)) {
        if ((so2->so_options & SO_ACCEPTCONN) == 0)
            return ECONNREFUSED;
        struct socket *so3 = sonewconn(so2, 0);
        if (so3 == nullptr)
            return ECONNREFUSED;
        struct unpcb *unp3 = sotounpcb(so3);
        if (unp2->unp_addr != nullptr) {
            unp3->unp_addr = address_copy(unp2->unp_addr, unp2->unp_addrlen);
            if (unp3->unp_addr != nullptr)
                unp3->unp_addrlen = unp2->unp_addrlen;
        }
        unp3->unp_flags = (unp2->unp_flags & ~UNP_BINDING) | UNP_EIDSVALID;
        unp3->unp_connid.unp_pid = ci.pid;
        unp3->unp_connid.unp_euid = static_cast<int32_t>(ci.cred.euid);
        unp3->unp_connid.unp_egid = static_cast<int32_t>(ci.cred.egid);
        if (unp2->unp_flags & UNP_EIDSBIND) {
            unp->unp_connid = unp2->unp_connid;
            unp->unp_flags |= UNP_EIDSVALID;
        }
        so2 = so3;
    }
    return unp_connect2(so, so2, PRU_CONNECT);
}

}  // extern "C"

namespace uipc {

// The receiver a datagram with a destination goes to, without connecting the sender.
int unp_datagram_target(struct socket *so, struct mbuf *nam, struct lwp *l, struct unpcb **target)
{
    struct _client_info ci;
    if (int error = resolve(so, nam, l, &ci, target))
        return error;
    if ((*target)->unp_socket->so_type != so->so_type)
        return EPROTOTYPE;
    return 0;
}

int unp_blocking(struct lwp *l, int (*fn)(void *arg), void *arg)
{
    // Without a proc there is nobody to put to sleep: the caller is the stack itself.
    if (l == nullptr || l->l_pnum == 0 || curlwp != l)
        return fn(arg);
    struct Call {
        int (*fn)(void *);
        void *arg;
        int result;
    } call = {fn, arg, 0};
    struct blockop bo = {};
    bo.bo_func = [](void *a) {
        auto *c = static_cast<Call *>(a);
        c->result = c->fn(c->arg);
    };
    bo.bo_arg = &call;
    bo.bo_prio = l->l_priority;
    if (int error = blockop_dispatch(&bo))
        return error;
    return call.result;
}

FileHold::FileHold(struct lwp *l, struct socket *so)
{
    struct file *fp = l != nullptr ? l->l_fp : nullptr;
    if (fp != nullptr && fp->f_data == so) {
        fp->f_count++;
        fp_ = fp;
    }
}

FileHold::~FileHold()
{
    if (fp_ != nullptr)
        unp_file_release_later(fp_);
}

}  // namespace uipc

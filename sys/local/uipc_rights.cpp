// Descriptors in flight. A client's rights message names descriptors by number; each becomes
// a 60-byte record the stack holds until the receiver reads it:
//  - a descriptor of a stack file (a connection of the sender to this manager, found among
//    the sender's bindings) is held as a reference to the file;
//  - any other descriptor comes with the request as a real descriptor (they come in the order
//    of the message) and is held as that.
// Reading hands real descriptors to the receiving client with the reply and files as claims
// the client makes on a connection of its own. A record the reader does not take (dropped,
// cut off, flushed with its socket) is discarded: nothing the stack holds ever stays behind.
//
// What a record's fields hold while the stack holds it (info.priority 1):
//   info.pid, info.tid  the sender's process id
//   info.chid           UDS_RIGHT_HOST or UDS_RIGHT_SOCKET
//   info.scoid          the user the record is charged to
//   info.coid           the descriptor (UDS_RIGHT_HOST)
//   info.msglen/srcmsglen  the file (UDS_RIGHT_SOCKET)
// and as the receiver gets it (info.priority -1): see plat/uds.h.
#include <cerrno>
#include <cstring>

#include "plat/resmgr.h"
#include "plat/uds.h"
#include "sys/kern/file.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/lwp.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// Most descriptors one rights message may carry.
constexpr size_t MAX_RIGHTS = 253;
constexpr int16_t HELD = 1;
constexpr int16_t NOT_HELD = -1;

struct unp_right *records_of(struct mbuf *control, size_t *n)
{
    auto *cm = mtod(control, struct cmsghdr *);
    size_t len = cm->cmsg_len < static_cast<uint32_t>(control->m_len) ? cm->cmsg_len : static_cast<size_t>(control->m_len);
    *n = len > CMSG_HDRLEN ? (len - CMSG_HDRLEN) / UDS_RIGHT_RECORD : 0;
    return reinterpret_cast<struct unp_right *>(mtod(control, char *) + CMSG_HDRLEN);
}

bool is_rights(const struct mbuf *m)
{
    if (m->m_type != MT_CONTROL || m->m_len < static_cast<int32_t>(CMSG_HDRLEN))
        return false;
    const auto *cm = mtod(m, const struct cmsghdr *);
    return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS;
}

struct file *file_of(const struct unp_right *r)
{
    struct file *fp;
    std::memcpy(&fp, &r->info.msglen, sizeof fp);
    return fp;
}

void set_file(struct unp_right *r, struct file *fp)
{
    std::memcpy(&r->info.msglen, &fp, sizeof fp);
}

// The sender's stack files among the descriptors it named: its bindings of this manager.
struct NamedFiles {
    pid_t pid;
    const int32_t *fds;
    size_t n;
    struct file **files;
};

int visit_binding(void *ctx, const struct _resmgr_io_entry *e)
{
    auto *nf = static_cast<NamedFiles *>(ctx);
    if (request_tables.io == nullptr || e->io_funcs != request_tables.io || e->ocb == nullptr || static_cast<pid_t>(e->word2) != nf->pid)
        return 0;
    auto *fp = static_cast<struct file *>(e->ocb);
    if (fp->f_iflags & FIF_LARVAL)
        return 0;
    for (size_t i = 0; i < nf->n; i++)
        if (nf->fds[i] == e->coid)
            nf->files[i] = fp;
    return 0;
}

// Replaces the control mbuf's storage with room for `size` bytes: 0 or E2BIG.
int fresh_storage(struct mbuf *control, size_t size)
{
    if (control->m_flags & M_EXT)
        mextremove(control);
    control->m_len = 0;
    m_extmalloc(control, size, M_DONTWAIT);
    if ((control->m_flags & M_EXT) == 0)
        return E2BIG;
    control->m_len = static_cast<int32_t>(size);
    return 0;
}

void close_untaken(int *fds, int n)
{
    for (int i = 0; i < n; i++)
        if (fds[i] >= 0) {
            plat_uds_close(fds[i]);
            fds[i] = -1;
        }
}

// The receiving socket of an externalize: the proc's current file.
struct socket *receiving_socket(struct lwp *l)
{
    struct file *fp = l != nullptr ? l->l_fp : nullptr;
    if (fp == nullptr || fp->f_type != DTYPE_SOCKET)
        return nullptr;
    return static_cast<struct socket *>(fp->f_data);
}

// The record as the receiver gets it.
void delivered_host(struct unp_right *r, int index)
{
    r->info.coid = index;
    r->info.scoid = -1;
    r->info.priority = NOT_HELD;
    r->info.msglen = r->info.srcmsglen = r->info.dstmsglen = 0;
    r->key = 0;
}

void delivered_socket(struct unp_right *r, struct file *fp, uint32_t claim)
{
    uint32_t family = 0, type = 0, protocol = 0;
    if (fp->f_type == DTYPE_SOCKET && fp->f_data != nullptr) {
        const auto *so = static_cast<const struct socket *>(fp->f_data);
        type = static_cast<uint32_t>(so->so_type);
        protocol = static_cast<uint32_t>(static_cast<uint16_t>(so->so_proto->pr_protocol));
        family = so->so_proto->pr_domain != nullptr ? static_cast<uint32_t>(so->so_proto->pr_domain->dom_family) : 0;
    }
    r->info.coid = -1;
    r->info.scoid = -1;
    r->info.priority = NOT_HELD;
    r->info.msglen = family;
    r->info.srcmsglen = type;
    r->info.dstmsglen = protocol;
    r->key = claim;
}

// A peek works on a copy of the record mbuf, which may share its storage with the record
// still in the buffer: the copy gets storage of its own before its records change.
int make_private(struct mbuf *control)
{
    if ((control->m_flags & M_EXT) == 0)
        return 0;
    size_t len = static_cast<size_t>(control->m_len);
    auto *save = static_cast<char *>(malloc_bsd(len, M_TEMP, M_NOWAIT));
    if (save == nullptr)
        return ENOBUFS;
    std::memcpy(save, mtod(control, void *), len);
    int error = fresh_storage(control, len);
    if (error == 0)
        std::memcpy(mtod(control, void *), save, len);
    free_bsd(save, M_TEMP);
    return error;
}

}  // namespace

extern "C" {

int unp_internalize(struct mbuf *control, struct lwp *l)
{
    if (control->m_next != nullptr || control->m_len < static_cast<int32_t>(CMSG_HDRLEN))
        return EINVAL;
    const auto *cm = mtod(control, const struct cmsghdr *);
    // Only rights: credentials are the stack's to give, never a client's to claim.
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS ||
        cm->cmsg_len != static_cast<uint32_t>(control->m_len))
        return EINVAL;
    size_t n = (cm->cmsg_len - CMSG_HDRLEN) / sizeof(int32_t);
    if (n > MAX_RIGHTS)
        return EINVAL;
    int32_t fds[MAX_RIGHTS];
    std::memcpy(fds, CMSG_DATA(cm), n * sizeof(int32_t));
    struct _client_info ci;
    if (int error = unp_client_cred(l, &ci))
        return error;
    struct file *named[MAX_RIGHTS] = {};
    NamedFiles nf = {ci.pid, fds, n, named};
    if (n > 0)
        (void)_resmgr_io_table_walk(visit_binding, &nf);
    // The descriptors that are not the stack's came with the request, in order; whatever
    // follows them (a destination's node) is not the rights' to take.
    int want = 0;
    for (size_t i = 0; i < n; i++)
        want += named[i] == nullptr ? 1 : 0;
    if (want > PLAT_MSG_FDS_MAX)
        want = PLAT_MSG_FDS_MAX;  // more than a request carries: the rest are missing (EBADF)
    int host[PLAT_MSG_FDS_MAX];
    int nhost = want > 0 && l != nullptr ? plat_msg_fds_r(l->l_ctp.rcvid, host, want) : 0;
    if (nhost < 0)
        nhost = 0;
    uint32_t uid = ci.cred.euid;
    if (int error = inflight_charge(uid, static_cast<int>(n))) {
        close_untaken(host, nhost);
        return error;
    }
    if (fresh_storage(control, CMSG_HDRLEN + n * UDS_RIGHT_RECORD) != 0) {
        inflight_uncharge(uid, static_cast<int>(n));
        close_untaken(host, nhost);
        return E2BIG;
    }
    auto *out = mtod(control, struct cmsghdr *);
    *out = {};
    out->cmsg_len = static_cast<uint32_t>(CMSG_HDRLEN + n * UDS_RIGHT_RECORD);
    out->cmsg_level = SOL_SOCKET;
    out->cmsg_type = SCM_RIGHTS;
    auto *rec = reinterpret_cast<struct unp_right *>(CMSG_DATA(out));
    int next_host = 0;
    size_t done = 0;
    for (; done < n; done++) {
        struct unp_right *r = &rec[done];
        *r = {};
        r->type = _IO_DUP;
        r->combine_len = UDS_RIGHT_RECORD;
        r->info.pid = ci.pid;
        r->info.tid = ci.pid;
        r->info.scoid = static_cast<int32_t>(uid);
        r->info.priority = NOT_HELD;
        if (named[done] != nullptr) {
            struct file *fp = named[done];
            fp->f_count++;
            inflight_file_add(fp);
            r->info.chid = UDS_RIGHT_SOCKET;
            r->info.coid = -1;
            set_file(r, fp);
        } else {
            // Descriptors of the manager itself travel by reference, never as transports.
            if (next_host >= nhost || plat_uds_fd_is_self(host[next_host]))
                break;
            r->info.chid = UDS_RIGHT_HOST;
            r->info.coid = host[next_host];
            host[next_host++] = -1;
        }
        r->info.priority = HELD;
        unp_rights++;
    }
    // Every descriptor named must have found its place.
    if (done < n || next_host < nhost) {
        if (done > 0)
            clearfds(&rec[done - 1], static_cast<int>(done));
        inflight_uncharge(uid, static_cast<int>(n - done));
        close_untaken(host, nhost);
        out->cmsg_len = CMSG_HDRLEN;
        control->m_len = static_cast<int32_t>(CMSG_HDRLEN);
        return EBADF;
    }
    if (n > 0)
        unp_gc_schedule();
    return 0;
}

int unp_externalize(struct mbuf *control, struct lwp *l, int mode)
{
    bool peek = (mode & DOM_EXTERNALIZE_PEEK) != 0;
    if (peek)
        if (int error = make_private(control))
            return error;
    size_t n;
    struct unp_right *rec = records_of(control, &n);
    int host[PLAT_MSG_FDS_MAX];
    int nhost = 0;
    int error = 0;
    for (size_t i = 0; i < n; i++) {
        if (rec[i].info.priority != HELD || rec[i].info.chid != UDS_RIGHT_HOST)
            continue;
        if (nhost == PLAT_MSG_FDS_MAX) {
            error = EBADF;
            break;
        }
        host[nhost++] = rec[i].info.coid;
    }
    if (error == 0 && nhost > 0) {
        int r = l != nullptr ? plat_msg_reply_fds_r(l->l_ctp.rcvid, host, nhost) : -EBADF;
        if (r < 0)
            error = -r;
    }
    struct socket *receiver = receiving_socket(l);
    pid_t pid = l != nullptr ? l->l_ctp.info.pid : 0;
    int index = 0;
    for (size_t i = 0; i < n && error == 0; i++) {
        struct unp_right *r = &rec[i];
        if (r->info.priority != HELD)
            continue;
        uint32_t uid = static_cast<uint32_t>(r->info.scoid);
        if (r->info.chid == UDS_RIGHT_HOST) {
            if (!peek) {
                plat_uds_close(r->info.coid);
                inflight_uncharge(uid, 1);
                unp_rights--;
            }
            delivered_host(r, index++);
            continue;
        }
        struct file *fp = file_of(r);
        if (receiver == nullptr) {
            error = EBADF;
            break;
        }
        if (peek) {
            // The record stays in the buffer: the claim has a reference of its own.
            fp->f_count++;
            inflight_file_add(fp);
        } else {
            inflight_uncharge(uid, 1);
            unp_rights--;
        }
        delivered_socket(r, fp, unp_claim_issue(receiver, pid, fp));
    }
    if (error != 0 && !peek)
        unp_dispose(control);
    return error;
}

int unp_discard(void *record)
{
    auto *r = static_cast<struct unp_right *>(record);
    if (r == nullptr)
        return 0;
    if (r->info.priority != HELD) {
        // A passed socket whose record was cut off before the receiver saw it.
        if (r->info.chid == UDS_RIGHT_SOCKET && r->key != 0) {
            (void)unp_claim_cancel(r->key);
            r->key = 0;
            return 0;
        }
        return -1;
    }
    r->info.priority = NOT_HELD;
    if (r->info.chid == UDS_RIGHT_HOST) {
        plat_uds_close(r->info.coid);
        r->info.coid = -1;
    } else {
        struct file *fp = file_of(r);
        set_file(r, nullptr);
        inflight_file_remove(fp);
        unp_file_release(fp);
    }
    inflight_uncharge(static_cast<uint32_t>(r->info.scoid), 1);
    unp_rights--;
    return 0;
}

void clearfds(void *last_record, int n)
{
    auto *r = static_cast<struct unp_right *>(last_record);
    for (int i = 0; i < n; i++, r--)
        (void)unp_discard(r);
}

void unp_scan(struct mbuf *chain, int (*op)(void *record))
{
    for (struct mbuf *m0 = chain; m0 != nullptr; m0 = m0->m_nextpkt)
        for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
            if (!is_rights(m))
                continue;
            size_t n;
            struct unp_right *rec = records_of(m, &n);
            for (size_t i = 0; i < n; i++)
                (void)op(&rec[i]);
        }
}

void unp_dispose(struct mbuf *control)
{
    if (control != nullptr)
        unp_scan(control, unp_discard);
}

}  // extern "C"

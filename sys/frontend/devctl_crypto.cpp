// Device control of the crypto device, whose arguments may span several receive clusters:
// the clusters become the proc's held chain, which the device works on in place and may grow,
// and the result goes back from that chain.
#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket_defs.h"
#include "sys/kern/stk_ctl.h"

namespace {

constexpr size_t HDR = sizeof(struct _io_devctl);
// Bytes in front of the message in the first receive cluster.
constexpr size_t RECV_SKEW = 12;
// Parts of a reply: the header and the clusters of the largest request's data, and some more.
constexpr int kReplyParts = 160;

// Clusters of the receive vector the argument lies in.
int clusters_for(const resmgr_context_t *ctp, uint32_t cmd, size_t nbytes, int filled)
{
    size_t max = ctp->msg_max_size;
    size_t cl = static_cast<size_t>(mclbytes);
    if (!(cmd & IOC_IN) || nbytes + HDR <= max || filled <= 1)
        return 1;
    int n = static_cast<int>((nbytes - max + HDR) / cl) + 2;
    if (n > filled)
        n = filled;
    // A message that ended exactly at a cluster's end left the next cluster empty.
    if (n < filled && (ctp->info.msglen + RECV_SKEW) % cl == 0)
        n--;
    return n < 1 ? 1 : n;
}

// Takes n clusters of the receive vector as the proc's held chain.
void take_clusters(struct lwp *l, int n, size_t nbytes)
{
    struct stk_ctl *sc = &stk_ctl;
    size_t max = l->l_ctp.msg_max_size;
    size_t cl = static_cast<size_t>(mclbytes);
    struct mbuf *head = nullptr, **tailp = &head;
    for (int i = 0; i < n; i++) {
        int idx = sc->recv_start + i;
        struct mbuf *m = sc->recv_mbuf[idx];
        sc->recv_mbuf[idx] = nullptr;
        *tailp = m;
        tailp = &m->m_next;
        m->m_next = nullptr;
    }
    // The argument: past the header in the first cluster, the rest of nbytes in the last.
    size_t before = max - HDR + static_cast<size_t>(n > 1 ? n - 2 : 0) * cl;
    head->m_data += HDR;
    head->m_len -= static_cast<int32_t>(HDR);
    if (n > 1) {
        struct mbuf *last = head;
        while (last->m_next != nullptr)
            last = last->m_next;
        size_t rest = nbytes > before ? nbytes - before : 0;
        if (static_cast<size_t>(last->m_len) > rest)
            last->m_len = static_cast<int32_t>(rest);
    } else if (static_cast<size_t>(head->m_len) > nbytes) {
        head->m_len = static_cast<int32_t>(nbytes);
    }
    sc->recv_start += n;
    sc->recv_avail -= n;
    l->l_held = head;
}

// The result: the header and as much of the data as the device's byte count in the reply header
// says (it may lower the client's), from the held chain the device worked on in place (with
// the clusters it added), else from the message buffer, which also holds what copyout wrote.
void reply_result(resmgr_context_t *ctp, struct lwp *l, size_t nbytes)
{
    auto *reply = static_cast<struct _io_devctl_reply *>(ctp->msg);
    size_t count = reply->nbytes >= 0 && static_cast<size_t>(reply->nbytes) < nbytes ? static_cast<size_t>(reply->nbytes) : nbytes;
    size_t max = ctp->msg_max_size;
    if (l->l_held == nullptr) {
        size_t len = HDR + count > l->l_offset ? HDR + count : l->l_offset;
        MsgReply(ctp->rcvid, 0, ctp->msg, len < max ? len : max);
        return;
    }
    iov_t parts[kReplyParts];
    int n = 0;
    size_t left = count;
    struct mbuf *m = l->l_held;
    // The chain's first cluster holds the data right behind the header: one part for both.
    if (mtod(m, char *) == static_cast<char *>(ctp->msg) + HDR) {
        size_t first = left < static_cast<size_t>(m->m_len) ? left : static_cast<size_t>(m->m_len);
        parts[n++] = {ctp->msg, HDR + first};
        left -= first;
        m = m->m_next;
    } else {
        parts[n++] = {ctp->msg, HDR};
    }
    for (; m != nullptr && left > 0; m = m->m_next) {
        if (n == kReplyParts) {
            MsgError(ctp->rcvid, EMSGSIZE);
            return;
        }
        size_t take = left < static_cast<size_t>(m->m_len) ? left : static_cast<size_t>(m->m_len);
        parts[n++] = {mtod(m, void *), take};
        left -= take;
    }
    reply->nbytes = static_cast<int32_t>(count - left);
    MsgReplyv(ctp->rcvid, 0, parts, n);
}

}  // namespace

extern "C" int devctl_crypto(resmgr_context_t *ctp, io_devctl_t *msg, struct file *fp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    if (l->l_held != nullptr)
        return EOPNOTSUPP;
    size_t max = ctp->msg_max_size;
    size_t valid = ctp->size < max ? ctp->size : max;
    if (valid < HDR || msg->nbytes < 0)
        return EINVAL;
    struct stk_ctl *sc = &stk_ctl;
    bool vector = sc->recv_mbuf != nullptr && sc->recv_avail > 0 && sc->recv_mbuf[sc->recv_start] != nullptr &&
                  mtod(sc->recv_mbuf[sc->recv_start], void *) == ctp->msg;
    auto cmd = static_cast<uint32_t>(msg->dcmd);
    auto nbytes = static_cast<size_t>(msg->nbytes);
    // The record the command encodes lies in the first cluster; longer data follows in the
    // held chain. A record that would not fit there is refused before the handler sees it.
    if (HDR + IOCPARM_LEN(cmd) > max)
        return EMSGSIZE;
    int n = vector ? clusters_for(ctp, cmd, nbytes, sc->recv_avail) : 1;
    tcpip_request_begin(ctp, fp, 0);
    l->l_offset = 0;
    if (vector)
        take_clusters(l, n, nbytes);
    // The first cluster's bytes past the message are an earlier client's: they read as zero.
    std::memset(static_cast<char *>(ctp->msg) + valid, 0, max - valid);
    ctp->size = max;
    int error = ENOTTY;
    if (fp->f_ops != nullptr && fp->f_ops->fo_ioctl != nullptr) {
        fp->f_usecount++;
        error = fp->f_ops->fo_ioctl(fp, cmd, static_cast<char *>(ctp->msg) + HDR, l);
        (void)file_unuse(fp, l);
    }
    if (error == 0) {
        msg->dcmd = 0;
        if (!(cmd & IOC_OUT))
            MsgReply(ctp->rcvid, 0, ctp->msg, HDR);
        else
            reply_result(ctp, l, nbytes);
    } else {
        MsgError(ctp->rcvid, error);
    }
    ctp->status = 0;
    tcpip_request_end(ctp);
    return _RESMGR_NOREPLY;
}

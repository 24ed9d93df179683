// Write messages: the received clusters become the send's mbuf chain, then the socket call of
// the form.
#include "sys/frontend/rw_msg.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket_calls.h"
#include "sys/kern/stk_ctl.h"

namespace {

std::atomic<uint64_t> clusters_taken, inline_pieces, inline_bytes, claims_clamped;

// The last piece, small enough, moves into an mbuf of its own; the cluster it leaves is
// returned (rest) or, when it holds the message itself, handed back for later (*spare).
struct mbuf *move_inline(struct mbuf *last, bool only, struct mbuf **spare)
{
    struct mbuf *n = only ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
    if (n == nullptr)
        return last;   // it stays in its cluster
    size_t lead = only ? WRITE_LEADING_SPACE : 0;
    n->m_data = (only ? n->m_pktdat : n->m_dat) + lead;
    n->m_len = last->m_len;
    std::memcpy(n->m_data, last->m_data, static_cast<size_t>(last->m_len));
    if (only) {
        n->m_pkthdr = last->m_pkthdr;
        last->m_flags &= ~M_PKTHDR;
        *spare = last;
    } else {
        m_free(last);
    }
    inline_pieces.fetch_add(1, std::memory_order_relaxed);
    inline_bytes.fetch_add(static_cast<uint64_t>(n->m_len), std::memory_order_relaxed);
    return n;
}

// The header of a write form and the bytes of it that are no data (address, name, control).
int header_of(const io_write_t *msg, size_t received, size_t *header, size_t *extra)
{
    switch (msg->xtype & _IO_XTYPE_MASK) {
    case _IO_XTYPE_NONE:
        *header = sizeof(struct _io_write);
        *extra = 0;
        return 0;
    case _IO_XTYPE_ADDR:
        if (received < sizeof(struct _io_write) + sizeof(struct _xtype_sendto))
            return EMSGSIZE;
        *extra = get_le16(msg, offsetof(struct _xtype_sendto, addrlen) + 16);
        *header = 20 + *extra;
        return 0;
    case _IO_XTYPE_MSG:
        if (received < sizeof(struct _io_write) + sizeof(struct _xtype_sendmsg))
            return EMSGSIZE;
        *extra = size_t(get_le16(msg, 20)) + get_le16(msg, 22);
        *header = 24 + *extra;
        return 0;
    case _IO_XTYPE_OFFSET:
        return ESPIPE;
    default:
        return ENOSYS;
    }
}

int send_by_form(struct lwp *l, const io_write_t *msg, int32_t nbytes, ssize_t *count)
{
    char *m = reinterpret_cast<char *>(const_cast<io_write_t *>(msg));
    switch (msg->xtype & _IO_XTYPE_MASK) {
    case _IO_XTYPE_NONE: {
        struct sys_write_args a{-1, nullptr, static_cast<size_t>(nbytes)};
        return sys_write(l, &a, count);
    }
    case _IO_XTYPE_ADDR: {
        uint16_t alen = get_le16(msg, 18);
        struct sys_sendto_args a{-1, nullptr, static_cast<size_t>(nbytes), get_le16(msg, 16),
                                 alen != 0 ? reinterpret_cast<const struct sockaddr *>(m + 20) : nullptr, alen};
        return sys_sendto(l, &a, count);
    }
    default: {
        uint16_t nlen = get_le16(msg, 20), clen = get_le16(msg, 22);
        iov_t iov;
        SETIOV(&iov, nullptr, static_cast<size_t>(nbytes));
        struct msghdr mh{};
        mh.msg_name = nlen != 0 ? m + 24 : nullptr;
        mh.msg_namelen = nlen;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = clen != 0 ? m + 24 + nlen : nullptr;
        mh.msg_controllen = clen;
        struct sys_sendmsg_args a{-1, &mh, get_le16(msg, 18)};
        return sys_sendmsg(l, &a, count);
    }
    }
}

} // namespace

extern "C" {

void rw_stats_get(struct rw_stats *out)
{
    out->clusters_taken = clusters_taken.load(std::memory_order_relaxed);
    out->inline_pieces = inline_pieces.load(std::memory_order_relaxed);
    out->inline_bytes = inline_bytes.load(std::memory_order_relaxed);
    out->claims_clamped = claims_clamped.load(std::memory_order_relaxed);
}

int write_take_chain(struct stk_ctl *sc, struct lwp *l, size_t header, size_t received, int32_t nbytes,
                     size_t extra_len, struct mbuf **spare, struct write_chain *out)
{
    *out = write_chain{};
    *spare = nullptr;
    // The clusters from the vector's first filled one on hold the message, when the message
    // was received into them.
    if (sc->recv_mbuf == nullptr || sc->recv_avail <= 0)
        return 0;
    int first = sc->recv_start;
    struct mbuf *m = sc->recv_mbuf[first];
    if (m == nullptr || mtod(m, void *) != l->l_ctp.msg)
        return 0;
    size_t max = l->l_ctp.msg_max_size;
    if (header > max || header > received)
        return 0;
    size_t room = max - header;   // data in the first cluster
    size_t cl = static_cast<size_t>(mclbytes);
    int avail = sc->recv_avail;
    size_t want = nbytes > 0 ? static_cast<size_t>(nbytes) : 0;
    // Only what arrived is in the clusters: a longer claim is read from the client (which then
    // must have sent it), never taken from clusters that hold older bytes.
    size_t have = received - header;
    size_t data = want < have ? want : have;
    size_t capacity = room + static_cast<size_t>(avail - 1) * cl;
    if ((want < capacity ? want : capacity) > data) {
        out->clamped = 1;
        claims_clamped.fetch_add(1, std::memory_order_relaxed);
    }
    int k = 0;
    if (data > room && avail > 1) {
        k = static_cast<int>((data - room) / cl) + 1;
        if (k > avail - 1)
            k = avail - 1;
    }
    struct mbuf *last = sc->recv_mbuf[first + k];
    size_t before = k == 0 ? 0 : room + static_cast<size_t>(k - 1) * cl;
    for (int i = first; i <= first + k; i++)
        sc->recv_mbuf[i] = nullptr;
    last->m_next = nullptr;
    m->m_data += header;
    m->m_len -= static_cast<int32_t>(header);
    last->m_len = static_cast<int32_t>(data - before);
    sc->recv_start += k + 1;
    sc->recv_avail -= k + 1;
    out->clusters = k + 1;
    out->in_chain = data;

    size_t lead = k == 0 ? WRITE_LEADING_SPACE + extra_len : 0;
    if (static_cast<size_t>(last->m_len) + lead <= WRITE_INLINE_MAX) {
        struct mbuf *n = move_inline(last, k == 0, spare);
        if (n != last) {
            out->moved_inline = 1;
            if (k == 0) {
                m = n;
            } else {
                struct mbuf *p = m;
                while (p->m_next != last)
                    p = p->m_next;
                p->m_next = n;
            }
        }
    }
    clusters_taken.fetch_add(static_cast<uint64_t>(k + 1 - out->moved_inline), std::memory_order_relaxed);
    l->l_held = m;
    return 0;
}

int tcpip_write(resmgr_context_t *ctp, io_write_t *msg, void *ocb)
{
    auto *fp = static_cast<struct file *>(ocb);
    struct lwp *l = lwp_from_ctp(ctp);
    tcpip_request_begin(ctp, fp, 0);
    size_t received = ctp->info.msglen;
    size_t header = 0, extra = 0;
    int32_t nbytes = msg->nbytes;
    int err = l->l_held != nullptr ? EOPNOTSUPP : header_of(msg, received, &header, &extra);
    // The address, name and control must have arrived with the header, within the message.
    if (err == 0 && header != sizeof(struct _io_write) &&
        (header >= ctp->msg_max_size - ctp->offset || header > received))
        err = EMSGSIZE;
    struct mbuf *spare = nullptr;
    ssize_t count = 0;
    // A negative count is refused by every form before anything is taken.
    if (err == 0 && nbytes < 0)
        err = EINVAL;
    if (err == 0) {
        l->l_offset = header;
        struct write_chain wc;
        write_take_chain(&stk_ctl, l, header, received, nbytes, extra, &spare, &wc);
        err = send_by_form(l, msg, nbytes, &count);
    }
    // The message's own cluster, if its data moved inline, is released once the send is done.
    if (spare != nullptr)
        m_free(spare);
    if (err == 0) {
        fp->f_tmarks |= FILE_TMARK_MTIME | FILE_TMARK_CTIME;
        ctp->status = count;
    }
    tcpip_request_end(ctp);
    return err == 0 ? _RESMGR_NPARTS(0) : err;
}

} // extern "C"

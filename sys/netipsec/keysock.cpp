// PF_KEY sockets: the key domain and its one raw protocol, the per-socket block, output of a
// program's message into the engine and delivery of the engine's messages to the sender, to
// every PF_KEY socket or to the sockets registered for SA types, with promiscuous copies.
//
// Only the superuser may open a PF_KEY socket: what travels here is key material and the
// policy that decides which traffic is protected, and every socket can register for acquires,
// listen promiscuously and flush.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_internal.h"
#include "sys/socket/domain.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"

extern "C" {

struct pfkeystat pfkeystat;
int key_registered_sb_max = 1638400;

}  // extern "C"

namespace {

struct sockaddr key_src = {2, PF_KEY, {}};
struct sockaddr key_dst = {2, PF_KEY, {}};

struct keysock_pcb {
    struct rawcb kp_raw;           // first: the raw layer sees the block as its own
    int kp_promisc;                // 0 off, 1 on
    int kp_registered;             // SA types registered for; never decremented
};

keysock_pcb *sotokeycb(struct socket *so) { return reinterpret_cast<keysock_pcb *>(so->so_pcb); }

void count_delivered(const struct mbuf *m)
{
    pfkeystat.in_total++;
    pfkeystat.in_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    if (m->m_len >= SADB_MSG_SIZE)
        pfkeystat.in_msgtype[mtod(m, const uint8_t *)[SADB_MSG_TYPE]]++;
}

// The console hears about a registered socket that is too full once a second at most.
void report_full(const struct socket *so)
{
    static struct timeval last;
    static const struct timeval every = {1, 0};
    if (ratecheck(&last, &every))
        printf("keysock: registered sendup dropped, sb_cc %ld max %d\n", static_cast<long>(so->so_rcv.sb_cc),
               key_registered_sb_max);
}

// One message onto one socket's receive buffer, and its readers woken.
int key_sendup0(struct rawcb *rp, struct mbuf *m, int promisc, int sbprio)
{
    struct socket *so = rp->rcb_socket;
    if (promisc) {
        m = m_prepend(m, SADB_MSG_SIZE, M_DONTWAIT);
        if (m == nullptr) {
            pfkeystat.in_nomem++;
            return ENOBUFS;
        }
        m->m_pkthdr.len += SADB_MSG_SIZE;
        struct sadb_msg_host h = {};
        h.version = PF_KEY_V2;
        h.type = SADB_X_PROMISC;
        h.len = PFKEY_UNITS(m->m_pkthdr.len);
        sadb_msg_encode(mtod(m, uint8_t *), &h);
        pfkeystat.in_msgtype[SADB_X_PROMISC]++;
    }
    int ok = sbprio == 0 ? sbappendaddr(&so->so_rcv, &key_src, m, nullptr)
                         : sbappendaddrchain(&so->so_rcv, &key_src, m, sbprio);
    if (!ok) {
        pfkeystat.in_nomem++;
        m_freem(m);
        return ENOBUFS;
    }
    sorwakeup(so);
    return 0;
}

// Write trace: a written message with its key bytes hidden.
void trace_written(const struct mbuf *m)
{
    if (KEYDEBUG_ON(KEYDEBUG_KEY_DUMP)) {
        printf("key_output: \n");
        kdebug_mbuf_nokeys(m);
    }
}

}  // namespace

extern "C" {

int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target)
{
    if (m == nullptr || (so == nullptr && target == KEY_SENDUP_ONE))
        panic("key_sendup_mbuf: NULL pointer was passed");
    count_delivered(m);
    if (m->m_len < SADB_MSG_SIZE && (m = m_pullup(m, SADB_MSG_SIZE)) == nullptr) {
        pfkeystat.in_nomem++;
        return ENOBUFS;
    }
    for (struct rawcb *rp = rawcb; rp != nullptr; rp = rp->rcb_next) {
        if (rp->rcb_proto.sp_family != PF_KEY)
            continue;
        if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != PF_KEY_V2)
            continue;
        auto *kp = reinterpret_cast<keysock_pcb *>(rp);
        if (kp->kp_promisc) {
            if (struct mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT))
                key_sendup0(rp, n, 1, 0);
        }
        if (rp->rcb_socket == so)
            continue;
        bool send = false;
        switch (target) {
        case KEY_SENDUP_ALL:
            send = true;
            break;
        case KEY_SENDUP_REGISTERED:
            if (kp->kp_registered == 0)
                break;
            if (rp->rcb_socket->so_rcv.sb_cc <= static_cast<uint32_t>(key_registered_sb_max))
                send = true;
            else
                report_full(rp->rcb_socket);
            break;
        default:
            break;
        }
        pfkeystat.in_msgtarget[target]++;
        if (!send)
            continue;
        struct mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
        if (n == nullptr) {
            m_freem(m);
            pfkeystat.in_nomem++;
            return ENOBUFS;
        }
        if (int error = key_sendup0(rp, n, 0, 0)) {
            m_freem(m);
            return error;
        }
    }
    if (so == nullptr) {
        m_freem(m);
        return 0;
    }
    return key_sendup0(sotorawcb(so), m, 0, target == KEY_SENDUP_REGISTERED ? 3 : 0);
}

int key_sendup(struct socket *so, const uint8_t *msg, size_t len, int target)
{
    if (so == nullptr || msg == nullptr)
        panic("key_sendup: NULL pointer was passed");
    if (KEYDEBUG_ON(KEYDEBUG_KEY_DUMP)) {
        printf("key_sendup: \n");
        kdebug_sadb(msg, len);
    }
    struct mbuf *m = key_mbuf_from(msg, len);
    if (m == nullptr) {
        pfkeystat.in_nomem++;
        return ENOBUFS;
    }
    return key_sendup_mbuf(so, m, target);
}

int key_output(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    auto *so = va_arg(ap, struct socket *);
    va_end(ap);
    if (m == nullptr)
        panic("key_output: NULL pointer was passed");
    pfkeystat.out_total++;
    int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : m->m_len;
    pfkeystat.out_bytes += static_cast<uint64_t>(len > 0 ? len : 0);
    if (len < SADB_MSG_SIZE) {
        pfkeystat.out_tooshort++;
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < SADB_MSG_SIZE && (m = m_pullup(m, SADB_MSG_SIZE)) == nullptr) {
        pfkeystat.out_nomem++;
        return ENOBUFS;
    }
    trace_written(m);
    const uint8_t *msg = mtod(m, const uint8_t *);
    pfkeystat.out_msgtype[msg[SADB_MSG_TYPE]]++;
    if (static_cast<int>(PFKEY_UNUNIT(get_le16(msg, SADB_MSG_LEN))) != len) {
        pfkeystat.out_invlen++;
        m_freem(m);
        return EINVAL;
    }
    return key_parse(m, so);
}

int key_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    if (req == PRU_ATTACH) {
        if (so->so_pcb != nullptr)
            return EISCONN;
        if (l != nullptr && l->l_cred != nullptr) {
            if (int error = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr)) {
                pfkeystat.sockerr++;
                return error;
            }
        }
        auto *kp = static_cast<keysock_pcb *>(malloc_bsd(sizeof(keysock_pcb), M_PCB, M_NOWAIT | M_ZERO));
        if (kp == nullptr)
            return ENOBUFS;
        so->so_pcb = kp;
        int error = raw_usrreq(so, req, m, nam, control, l);
        if (error != 0) {
            so->so_pcb = nullptr;
            free_bsd(kp, M_PCB);
            pfkeystat.sockerr++;
            return error;
        }
        kp->kp_raw.rcb_laddr = &key_src;
        kp->kp_raw.rcb_faddr = &key_dst;
        soisconnected(so);
        so->so_options |= SO_USELOOPBACK;
        return 0;
    }
    if (req == PRU_DETACH && so->so_pcb != nullptr)
        key_freereg(so);
    return raw_usrreq(so, req, m, nam, control, l);
}

}  // extern "C"

void key_freereg(struct socket *so)
{
    for (struct reg *&head : regtree) {
        for (struct reg *r = head, *next; r != nullptr; r = next) {
            next = r->reg_next;
            if (r->so != so)
                continue;
            reg_list::remove(r);
            free_bsd(r, M_SECA);
        }
    }
}

int key_senderror(struct socket *so, struct mbuf *m, int code)
{
    if (m == nullptr || m->m_len < SADB_MSG_SIZE)
        panic("invalid mbuf passed to key_senderror");
    // A refusal is the request's base header alone with its errno set: the extensions (keys
    // among them) do not travel back, not even to promiscuous listeners. The field is one
    // byte: every errno the engine answers with fits.
    uint8_t *msg = mtod(m, uint8_t *);
    if (m_writable(m))
        explicit_bzero(msg + SADB_MSG_SIZE, static_cast<size_t>(m->m_len - SADB_MSG_SIZE));
    if (m->m_next != nullptr) {
        m_freem(m->m_next);
        m->m_next = nullptr;
    }
    m->m_len = SADB_MSG_SIZE;
    m->m_pkthdr.len = SADB_MSG_SIZE;
    put_le16(msg, SADB_MSG_LEN, PFKEY_UNITS(SADB_MSG_SIZE));
    msg[SADB_MSG_ERRNO] = static_cast<uint8_t>(code);
    return key_sendup_mbuf(so, m, KEY_SENDUP_ONE);
}

int key_reply(struct socket *so, struct mbuf *request, key_buf &b, int target)
{
    struct mbuf *n = b.to_mbuf();
    if (n == nullptr)
        return key_senderror(so, request, ENOBUFS);
    m_freem(request);
    return key_sendup_mbuf(so, n, target);
}

int key_sendup_records(struct socket *so, struct mbuf *records)
{
    for (struct mbuf *r = records; r != nullptr; r = r->m_nextpkt)
        count_delivered(r);
    if (!sbappendaddrchain(&so->so_rcv, &key_src, records, 1)) {
        pfkeystat.in_nomem++;
        for (struct mbuf *r = records, *next; r != nullptr; r = next) {
            next = r->m_nextpkt;
            r->m_nextpkt = nullptr;
            m_freem(r);
        }
        return ENOBUFS;
    }
    sorwakeup(so);
    return 0;
}

long key_recv_space(struct socket *so) { return sbspace(&so->so_rcv); }

void key_count_registration(struct socket *so) { sotokeycb(so)->kp_registered++; }

int key_promisc(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    int olen = mhp->total();
    keysock_pcb *kp = so != nullptr ? sotokeycb(so) : nullptr;
    if (olen < SADB_MSG_SIZE || kp == nullptr)
        return key_senderror(so, m, EINVAL);
    if (olen == SADB_MSG_SIZE) {
        uint8_t flag = mhp->satype();
        if (flag != 0 && flag != 1)
            return key_senderror(so, m, EINVAL);
        kp->kp_promisc = flag;
        mtod(m, uint8_t *)[SADB_MSG_ERRNO] = 0;
        return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
    }
    // A message to pass on: everything behind the outer header, as it is, when that is a whole
    // message itself (readers rely on every record's length).
    const uint8_t *inner = mhp->msg + SADB_MSG_SIZE;
    int ilen = olen - SADB_MSG_SIZE;
    if (ilen < SADB_MSG_SIZE || static_cast<int>(PFKEY_UNUNIT(get_le16(inner, SADB_MSG_LEN))) != ilen)
        return key_senderror(so, m, EINVAL);
    m_adj(m, SADB_MSG_SIZE);
    if (m->m_len < SADB_MSG_SIZE && (m = m_pullup(m, SADB_MSG_SIZE)) == nullptr)
        return ENOBUFS;
    return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// ---- the domain ------------------------------------------------------------------------------

extern "C" {

extern struct domain keydomain;

struct protosw keysw[] = {
    {SOCK_RAW, &keydomain, PF_KEY_V2, PR_ATOMIC | PR_ADDR, nullptr, key_output, raw_ctlinput, nullptr, key_usrreq,
     raw_init, nullptr, nullptr, nullptr},
};

struct domain keydomain = {PF_KEY, "key", key_init, nullptr, nullptr, keysw, keysw + 1, nullptr, 0, 0,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
                           {nullptr}};
DOMAIN_DEFINE(keydomain);

}  // extern "C"

// GRE in UDP: the interface's kernel proc, its socket (its own or a client's handed over), and
// the wake-ups that drive it.
#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/file.h"
#include "sys/kern/printf.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/kern/uio.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/gre_wire.h"
#include "sys/netif/if_gre.h"
#include "sys/netinet/ip_var.h"
#include "sys/socket/socket.h"

namespace {

constexpr int kPriority = 24;
constexpr size_t kReceiveResid = 1000000;

void receive_upcall(struct socket *, void *arg, int)
{
    gre_wakeup(static_cast<struct gre_softc *>(arg));
}

// The proc's socket and the parameters it was made from.
struct proc_socket {
    struct socket *so = nullptr;
    struct file *fp = nullptr;  // the handed-over file it belongs to, or null
    struct gre_soparm parm = {};
};

void release(proc_socket *ps)
{
    if (ps->fp != nullptr) {
        gre_upcall_remove(ps->so);
        file_unuse(ps->fp, curlwp);
    } else if (ps->so != nullptr) {
        gre_sodestroy(&ps->so);
    }
    ps->so = nullptr;
    ps->fp = nullptr;
}

struct mbuf *sockaddr_mbuf(struct in_addr a, uint16_t port)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_SONAME);
    if (m == nullptr)
        return nullptr;
    struct sockaddr_in s;
    sockaddr_in_init(&s, a.s_addr, port);
    std::memcpy(mtod(m, void *), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

// A UDP socket bound to the local end and connected to the remote one: 0 or an errno (nothing
// left behind on failure).
int make_socket(struct gre_softc *sc, proc_socket *ps)
{
    struct lwp *l = curlwp;
    struct socket *so = nullptr;
    if (int error = socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, l))
        return error;
    gre_upcall_add(so, sc);
    struct mbuf *nam = sockaddr_mbuf(sc->g_src, sc->g_srcport);
    int error = nam == nullptr ? ENOBUFS : sobind(so, nam, l);
    if (error == 0 && sc->g_srcport == 0) {
        error = so->so_proto->pr_usrreq(so, PRU_SOCKADDR, nullptr, nam, nullptr, l);
        if (error == 0)
            sc->g_srcport = mtod(nam, struct sockaddr_in *)->sin_port;
    }
    m_freem(nam);
    if (error == 0) {
        nam = sockaddr_mbuf(sc->g_dst, sc->g_dstport);
        error = nam == nullptr ? ENOBUFS : soconnect(so, nam, l);
        m_freem(nam);
    }
    if (error != 0) {
        gre_sodestroy(&so);
        return error;
    }
    struct mbuf *opt = m_get(M_DONTWAIT, MT_SOOPTS);
    if (opt != nullptr) {
        int ttl = ip_gre_ttl;
        std::memcpy(mtod(opt, void *), &ttl, sizeof ttl);
        opt->m_len = sizeof ttl;
    }
    if (opt == nullptr || sosetopt(so, IPPROTO_IP, IP_TTL, opt) != 0)
        printf("%s: setopt ttl failed\n", "gre_socreate1");
    ps->so = so;
    ps->parm = sc->sc_soparm;
    return 0;
}

// The socket the parameters name now: the handed-over one, or one of the proc's own.
int take_socket(struct gre_softc *sc, proc_socket *ps)
{
    const struct gre_soparm &now = sc->sc_soparm;
    if (ps->so != nullptr && ps->parm.sp_src.s_addr == now.sp_src.s_addr &&
        ps->parm.sp_dst.s_addr == now.sp_dst.s_addr && ps->parm.sp_srcport == now.sp_srcport &&
        ps->parm.sp_dstport == now.sp_dstport && ps->parm.sp_fp == now.sp_fp)
        return 0;
    release(ps);
    if (struct file *fp = sc->sc_fp) {
        ps->so = static_cast<struct socket *>(fp->f_data);
        gre_upcall_add(ps->so, sc);
        ps->parm = sc->sc_soparm;
        ps->fp = fp;
        fp->f_usecount++;
        return 0;
    }
    return make_socket(sc, ps);
}

// What arrived. A receive that gives no packet ends the batch whatever its reason (nothing
// waiting, or a receive side shut down, which answers every call at once).
void receive_all(struct gre_softc *sc, struct socket *so)
{
    for (;;) {
        struct uio uio;
        std::memset(&uio, 0, sizeof uio);
        uio.uio_resid = kReceiveResid;
        uio.uio_rw = UIO_READ;
        uio.uio_vmspace = &uio_local_space;
        struct mbuf *m = nullptr;
        int flags = MSG_DONTWAIT;
        int error = so->so_receive(so, nullptr, &uio, &m, nullptr, &flags);
        if (error != 0 || m == nullptr) {
            m_freem(m);
            return;
        }
        if (!(m->m_flags & M_PKTHDR)) {
            struct mbuf *h = m_gethdr(M_DONTWAIT, MT_DATA);
            if (h == nullptr) {
                m_freem(m);
                continue;
            }
            h->m_len = 0;
            h->m_next = m;
            int len = 0;
            for (struct mbuf *n = m; n != nullptr; n = n->m_next)
                len += n->m_len;
            h->m_pkthdr.len = len;
            m = h;
        }
        if (m->m_len < GRE_HDR_LEN && (m = m_pullup(m, GRE_HDR_LEN)) == nullptr)
            continue;
        if (gre_input3(sc, m, 0, IPPROTO_GRE, mtod(m, const uint8_t *)) == 0) {
            sc->sc_if.if_ierrors++;
            m_freem(m);
        }
    }
}

void send_all(struct gre_softc *sc, struct socket *so)
{
    while (struct mbuf *m = ifq_get(&sc->sc_snd)) {
        if (!(so->so_state & SS_ISCONNECTED)) {
            m_freem(m);
            continue;
        }
        so->so_send(so, nullptr, nullptr, m, nullptr, 0, curlwp);
    }
}

}  // namespace

extern "C" {

void gre_wakeup(struct gre_softc *sc)
{
    sc->sc_waitchan = 1;
    wakeup(&sc->sc_waitchan);
}

void gre_stop(int *thread_flag)
{
    *thread_flag = 0;
    wakeup(thread_flag);
}

void gre_upcall_add(struct socket *so, struct gre_softc *sc)
{
    so->so_upcall = receive_upcall;
    so->so_upcallarg = sc;
    so->so_rcv.sb_flags |= SB_UPCALL;
}

void gre_upcall_remove(struct socket *so)
{
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    so->so_upcall = nullptr;
    so->so_upcallarg = nullptr;
}

void gre_sodestroy(struct socket **sop)
{
    gre_upcall_remove(*sop);
    soshutdown(*sop, 2);
    soclose(*sop);
    *sop = nullptr;
}

int gre_kick(struct gre_softc *sc)
{
    if (sc->sc_dying)
        return ENXIO;
    if (sc->sc_proto != IPPROTO_UDP || !(sc->sc_if.if_flags & IFF_UP) || sc->sc_thread) {
        gre_wakeup(sc);
        return 0;
    }
    sc->sc_thread = 1;
    struct lwp *l = nullptr;
    if (int error = kthread_create1(gre_thread, sc, &l)) {
        gre_stop(&sc->sc_thread);
        return error;
    }
    // The proc acts as the client that set it going; a credential's ids are fixed when it is
    // made, so they stay that client's after it has gone.
    kauth_cred_t cred = curlwp != nullptr ? curlwp->l_cred : nullptr;
    l->l_cred = kauth_cred_hold(cred);
    l->l_cred2 = kauth_cred_hold(cred);
    return 0;
}

void gre_thread(void *arg)
{
    auto *sc = static_cast<struct gre_softc *>(arg);
    struct ifnet *ifp = &sc->sc_if;
    proc_socket ps;
    sc->sc_waitchan = 1;
    if_flags_set(ifp, IFF_RUNNING);
    for (;;) {
        while (sc->sc_waitchan == 0)
            ltsleep(&sc->sc_waitchan, kPriority, "grewait", 0, nullptr);
        sc->sc_waitchan = 0;
        if (!(ifp->if_flags & IFF_UP) || sc->sc_proto != IPPROTO_UDP || sc->sc_dying)
            break;
        if (take_socket(sc, &ps) != 0)
            break;
        receive_all(sc, ps.so);
        send_all(sc, ps.so);
    }
    release(&ps);
    if (sc->sc_proto == IPPROTO_UDP)
        if_flags_clear(ifp, IFF_RUNNING);
    ifq_purge(&sc->sc_snd);
    struct lwp *l = curlwp;
    kauth_cred_free(l->l_cred);
    kauth_cred_free(l->l_cred2);
    l->l_cred = l->l_cred2 = nullptr;
    gre_stop(&sc->sc_thread);
    kthread_exit(0);
}

}  // extern "C"

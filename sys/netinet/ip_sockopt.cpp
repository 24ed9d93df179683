// The IPv4 side of a socket: its options (ip_ctloutput: options, TOS, TTL, the receive flags,
// the multicast options, the port range, the bound interface), the IP options it sends
// (ip_pcbopts, ip_optlen) and the control messages a datagram socket receives (ip_savecontrol).
// Stack context.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"
#include "sys/socket/sockbuf.h"
#include "sys/netipsec/ipsec.h"

extern "C" {
// The IPsec services' per-socket policy request; absent until they are built.
__attribute__((weak)) int ipsec4_set_policy(struct inpcb *inp, int optname, const void *request, size_t len,
                                            int privileged);
}

namespace {

// The type datagram protocols give the receive time they deliver: {i32 seconds, i32
// microseconds} at SOL_SOCKET. (The socket layer's own SCM_TIMESTAMP is 8; clients take both.)
constexpr int kDatagramTimestamp = 2;

// The first-hop word ip_pcbopts keeps in front of the option bytes.
constexpr int kFirstHop = 4;

// The IPsec policy option, also with its top bit set.
constexpr int kIpsecPolicyAlt = static_cast<int>(0x80000000u | IP_IPSEC_POLICY);

// The receive flag a receive option sets, 0 for any other option.
int receive_flag(int optname)
{
    switch (optname) {
    case IP_RECVOPTS:
        return INP_RECVOPTS;
    case IP_RECVRETOPTS:
        return INP_RECVRETOPTS;
    case IP_RECVDSTADDR:
        return INP_RECVDSTADDR;
    case IP_RECVIF:
        return INP_RECVIF;
    default:
        return 0;
    }
}

// A 4-byte integer value of a set request.
bool int_value(const struct mbuf *m, int *v)
{
    if (m == nullptr || m->m_len != static_cast<int>(sizeof(int)))
        return false;
    std::memcpy(v, mtod(m, const void *), sizeof(int));
    return true;
}

// A new 4-byte integer answer of a get request.
int int_answer(struct mbuf **mp, int v)
{
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    m->m_len = sizeof(int);
    std::memcpy(mtod(m, void *), &v, sizeof(int));
    *mp = m;
    return 0;
}

// SO_BINDTODEVICE: a name of at least 32 bytes; one without a NUL in its first 16 removes the
// binding, otherwise it names the interface the socket's packets must use.
int bind_to_device(struct socket *so, struct inpcb *inp, struct mbuf *m)
{
    if (m == nullptr)
        return EINVAL;
    int error = 0;
    if (m->m_len < 32) {
        error = EINVAL;
    } else {
        const char *name = mtod(m, const char *);
        if (std::memchr(name, '\0', IFNAMSIZ) == nullptr) {
            so->so_options &= static_cast<int16_t>(~SO_BINDTODEVICE);
            inp->inp_bindif = nullptr;
        } else if (struct ifnet *ifp = ifunit(name)) {
            so->so_options |= SO_BINDTODEVICE;
            inp->inp_bindif = ifp;
        } else {
            error = ENXIO;
        }
    }
    m_freem(m);
    return error;
}

int get_option(struct inpcb *inp, int optname, struct mbuf **mp)
{
    switch (optname) {
    case IP_OPTIONS:
    case IP_RETOPTS: {
        struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
        if (m == nullptr)
            return ENOBUFS;
        if (inp->inp_options != nullptr) {
            m->m_len = inp->inp_options->m_len;
            std::memcpy(mtod(m, void *), mtod(inp->inp_options, const void *), static_cast<size_t>(m->m_len));
        } else {
            m->m_len = 0;
        }
        *mp = m;
        return 0;
    }
    case IP_TOS:
        return int_answer(mp, inp->inp_ip.ip_tos);
    case IP_TTL:
        return int_answer(mp, inp->inp_ip.ip_ttl);
    case IP_RECVOPTS:
    case IP_RECVRETOPTS:
    case IP_RECVDSTADDR:
    case IP_RECVIF:
        return int_answer(mp, (inp->inp_flags & receive_flag(optname)) ? 1 : 0);
    case IP_ERRORMTU:
        return int_answer(mp, inp->inp_errormtu);
    case IP_MULTICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
        return ip_getmoptions(optname, inp->inp_moptions, mp);
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return EOPNOTSUPP;
    case IP_PORTRANGE:
        return int_answer(mp, (inp->inp_flags & INP_LOWPORT) ? IP_PORTRANGE_LOW : IP_PORTRANGE_DEFAULT);
    default:
        return ENOPROTOOPT;
    }
}

// A set request; the value is freed by the caller unless *handed_on says it was taken.
int set_option(struct inpcb *inp, int optname, struct mbuf *m, bool *handed_on)
{
    int v = 0;
    switch (optname) {
    case IP_OPTIONS:
        *handed_on = true;
        return ip_pcbopts(&inp->inp_options, m);
    case IP_TOS:
    case IP_TTL:
        if (!int_value(m, &v))
            return EINVAL;
        if (optname == IP_TOS)
            inp->inp_ip.ip_tos = static_cast<uint8_t>(v);
        else
            inp->inp_ip.ip_ttl = static_cast<uint8_t>(v);
        return 0;
    case IP_RECVOPTS:
    case IP_RECVRETOPTS:
    case IP_RECVDSTADDR:
    case IP_RECVIF:
        if (!int_value(m, &v))
            return EINVAL;
        if (v != 0)
            inp->inp_flags |= receive_flag(optname);
        else
            inp->inp_flags &= ~receive_flag(optname);
        return 0;
    case IP_MULTICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return ip_setmoptions(optname, &inp->inp_moptions, m);
    case IP_PORTRANGE:
        if (!int_value(m, &v))
            return EINVAL;
        switch (v) {
        case IP_PORTRANGE_DEFAULT:
        case IP_PORTRANGE_HIGH:
            inp->inp_flags &= ~INP_LOWPORT;
            return 0;
        case IP_PORTRANGE_LOW:
            inp->inp_flags |= INP_LOWPORT;
            return 0;
        default:
            return EINVAL;
        }
    case IP_IPSEC_POLICY:
    case kIpsecPolicyAlt: {
        if (!zyxvyo_ipsec_enabled || &ipsec4_set_policy == nullptr)
            return ENOPROTOOPT;
        if (m == nullptr)
            return EINVAL;
        struct kauth_cred *cred = curlwp != nullptr ? curlwp->l_cred : nullptr;
        int privileged = kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
        return ipsec4_set_policy(inp, optname, mtod(m, const void *), static_cast<size_t>(m->m_len), privileged);
    }
    default:
        return ENOPROTOOPT;
    }
}

}  // namespace

extern "C" {

int ip_optlen(struct inpcb *inp)
{
    return inp->inp_options != nullptr ? inp->inp_options->m_len : 0;
}

int ip_pcbopts(struct mbuf **pcbopt, struct mbuf *m)
{
    if (*pcbopt != nullptr) {
        m_free(*pcbopt);
        *pcbopt = nullptr;
    }
    if (m == nullptr || m->m_len == 0) {
        m_freem(m);
        return 0;
    }
    auto bad = [m] {
        m_freem(m);
        return EINVAL;
    };
    if (m->m_len % 4 != 0 || M_TRAILINGSPACE(m) < kFirstHop)
        return bad();
    // Room for the first hop in front; a source route gives its first address to it.
    uint8_t *base = mtod(m, uint8_t *);
    std::memmove(base + kFirstHop, base, static_cast<size_t>(m->m_len));
    m->m_len += kFirstHop;
    std::memset(base, 0, kFirstHop);

    uint8_t *cp = base + kFirstHop;
    int cnt = m->m_len - kFirstHop;
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        uint8_t opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL)
            break;
        if (opt == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt < IPOPT_OLEN + 1)
            return bad();
        optlen = cp[IPOPT_OLEN];
        if (optlen < IPOPT_OLEN + 1 || optlen > cnt)
            return bad();
        if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
            // type, length, pointer and at least the first hop
            if (optlen < IPOPT_OFFSET + 1 + 4)
                return bad();
            m->m_len -= 4;
            cnt -= 4;
            optlen -= 4;
            cp[IPOPT_OLEN] = static_cast<uint8_t>(optlen);
            std::memcpy(base, cp + IPOPT_OFFSET + 1, 4);
            std::memmove(cp + IPOPT_OFFSET + 1, cp + IPOPT_OFFSET + 1 + 4,
                         static_cast<size_t>(cnt - (IPOPT_OFFSET + 1)));
        }
    }
    if (m->m_len > IP_MAXOPTLEN + kFirstHop)
        return bad();
    *pcbopt = m;
    return 0;
}

int ip_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct inpcb *inp = sotoinpcb(so);
    struct mbuf *m = op == PRCO_SETOPT ? *mp : nullptr;
    if (op == PRCO_SETOPT)
        *mp = nullptr;
    if (level == SOL_SOCKET && optname == SO_BINDTODEVICE) {
        if (inp == nullptr) {
            m_freem(m);
            return EINVAL;
        }
        return bind_to_device(so, inp, m);
    }
    if (level != IPPROTO_IP || inp == nullptr) {
        m_freem(m);
        return EINVAL;
    }
    if (op != PRCO_SETOPT)
        return get_option(inp, optname, mp);
    bool handed_on = false;
    int error = set_option(inp, optname, m, &handed_on);
    if (!handed_on)
        m_freem(m);
    return error;
}

void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, const uint8_t *ip, struct mbuf *m)
{
    struct socket *so = inp->inp_socket;
    auto chain = [&mp](struct mbuf *c) {
        if (c == nullptr)
            return;   // no room: that message is left out
        *mp = c;
        mp = &c->m_next;
    };
    if (so != nullptr && (so->so_options & SO_TIMESTAMP)) {
        struct timeval tv;
        microtime(&tv);
        int32_t stamp[2] = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
        chain(sbcreatecontrol(stamp, sizeof stamp, kDatagramTimestamp, SOL_SOCKET));
    }
    if (inp->inp_flags & INP_RECVDSTADDR) {
        uint32_t dst = iph_dst(ip);
        chain(sbcreatecontrol(&dst, sizeof dst, IP_RECVDSTADDR, IPPROTO_IP));
    }
    if (inp->inp_flags & INP_RECVIF) {
        // A link-level address naming the receiving interface by its index, nothing more.
        uint8_t sdl[8] = {8, AF_LINK};
        uint16_t index = m->m_pkthdr.rcvif != nullptr ? static_cast<uint16_t>(m->m_pkthdr.rcvif->if_index) : 0;
        std::memcpy(sdl + 2, &index, sizeof index);
        chain(sbcreatecontrol(sdl, sizeof sdl, IP_RECVIF, IPPROTO_IP));
    }
}

}  // extern "C"

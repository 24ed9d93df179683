// ICMP for IPv4: received messages are answered (echo, timestamp, mask), applied (redirects)
// or turned into control inputs of the protocol the quoted packet belongs to, and then handed
// to raw sockets; errors about packets are built with a rate limit and never about errors,
// later fragments or link broadcasts; learnt path MTUs live in host routes that expire.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"
#include "sys/netipsec/ipsec.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

uint64_t icmpstat[ICMP_NSTATS];
int icmpmaskrepl = 0;
int icmpreturndatabytes = 8;
int icmperrppslim = 100;
int icmp_rediraccept = 1;
int icmp_redirtimeout = 600;
int icmptstamprepl = 1;
struct sockaddr_in icmpsrc = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};
struct rttimer_queue *ip_mtudisc_timeout_q;
struct rttimer_queue *icmp_redirect_timeout_q;

const int inetctlerrmap[PRC_NCMDS] = {
    0,           0,           0,           0,            0,           EMSGSIZE,    EHOSTDOWN,
    EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED, EMSGSIZE, EHOSTUNREACH,
    0,           0,           0,           0,            0,           0,           ENOPROTOOPT,
};

// Parts that are not built yet: source selection of the control blocks.
struct sockaddr_in *in_selectsrc(struct sockaddr_in *dst, struct route_cache *ro, int soopts,
                                 struct ip_moptions *mopts, int *errorp, struct ifnet *bindif);
#pragma weak in_selectsrc

}  // extern "C"

NLIST_EXPORT(icmpstat);

namespace {

// The MTU plateaus of RFC 1191, largest first, 0 at the end.
constexpr int mtu_table[] = {65535, 65280, 32000, 17914, 9180, 8166, 4352, 2002, 1492, 1006, 508, 296, 68, 0};

constexpr uint32_t kRtvMtu = 0x1;
constexpr int kTagGenerated = 11;   // a packet the filter made: the error about it is one too

struct timeval icmperrppslim_last;
int icmperrpps_count;

struct mtudisc_callback {
    icmp_mtudisc_callback_t fn;
    mtudisc_callback *next;
};
mtudisc_callback *mtudisc_callbacks;

inline void stat(int i) { icmpstat[i]++; }

// The control code an error report becomes, or -1 for a bad code.
int unreach_code(int code)
{
    switch (code) {
    case ICMP_UNREACH_NET:
    case ICMP_UNREACH_NET_UNKNOWN:
    case ICMP_UNREACH_NET_PROHIB:
    case ICMP_UNREACH_TOSNET:
        return PRC_UNREACH_NET;
    case ICMP_UNREACH_HOST:
    case ICMP_UNREACH_HOST_UNKNOWN:
    case ICMP_UNREACH_ISOLATED:
    case ICMP_UNREACH_HOST_PROHIB:
    case ICMP_UNREACH_TOSHOST:
        return PRC_UNREACH_HOST;
    case ICMP_UNREACH_PROTOCOL:
        return PRC_UNREACH_PROTOCOL;
    case ICMP_UNREACH_PORT:
        return PRC_UNREACH_PORT;
    case ICMP_UNREACH_NEEDFRAG:
        return PRC_MSGSIZE;
    case ICMP_UNREACH_SRCFAIL:
        return PRC_UNREACH_SRCFAIL;
    default:
        return -1;
    }
}

uint8_t *icmp_of(struct mbuf *m, unsigned hlen) { return mtod(m, uint8_t *) + hlen; }

void raw_deliver(struct mbuf *m, unsigned hlen, int proto)
{
    rip_input(m, static_cast<int>(hlen), proto);
}

// The quoted header's length when the message holds it and 8 bytes behind it, else 0.
unsigned quoted_hlen(const uint8_t *icp, int icmplen)
{
    unsigned qhl = iph_hlen(icmph_quoted(icp));
    if (icmplen < ICMP_ADVLENMIN || icmplen < static_cast<int>(ICMP_ADVLEN(qhl)) || qhl < IP_HDR_LEN)
        return 0;
    return qhl;
}

void set_icmpsrc(uint32_t dst)
{
    sockaddr_in_init(&icmpsrc, dst, 0);
}

// Tells the quoted packet's protocol, then hands the message to raw sockets.
void deliver(struct mbuf *m, unsigned hlen, int proto, int icmplen, int prc)
{
    uint8_t *icp = icmp_of(m, hlen);
    unsigned qhl = quoted_hlen(icp, icmplen);
    if (qhl == 0) {
        stat(ICMP_STAT_BADLEN);
        m_freem(m);
        return;
    }
    // The protocols read the quoted transport header behind the quoted options: all of it
    // must be contiguous, not only the first 36 bytes.
    int need = static_cast<int>(hlen + ICMP_ADVLEN(qhl));
    if (m->m_len < need) {
        if ((m = m_pullup(m, need)) == nullptr) {
            stat(ICMP_STAT_TOOSHORT);
            return;
        }
        icp = icmp_of(m, hlen);
    }
    const uint8_t *qip = icmph_quoted(icp);
    if (in_multicast_n(iph_dst(qip))) {
        stat(ICMP_STAT_BADCODE);
        raw_deliver(m, hlen, proto);
        return;
    }
    set_icmpsrc(iph_dst(qip));
    auto ctlinput = inetsw[ip_protox[iph_p(qip)]].pr_ctlinput;
    if (ctlinput != nullptr)
        ctlinput(prc, reinterpret_cast<const struct sockaddr *>(&icmpsrc), const_cast<uint8_t *>(qip));
    raw_deliver(m, hlen, proto);
}

void reflect(struct mbuf *m, unsigned hlen)
{
    stat(ICMP_STAT_REFLECT);
    stat(ICMP_STAT_OUTHIST + icmph_type(icmp_of(m, hlen)));
    icmp_reflect(m);
}

void redirect(struct mbuf *m, unsigned hlen, int icmplen)
{
    uint8_t *icp = icmp_of(m, hlen);
    const uint8_t *qip = icmph_quoted(icp);
    struct sockaddr_in dst, gw, src;
    sockaddr_in_init(&dst, iph_dst(qip), 0);
    sockaddr_in_init(&gw, icmph_gwaddr(icp), 0);
    sockaddr_in_init(&src, iph_src(mtod(m, uint8_t *)), 0);
    set_icmpsrc(iph_dst(qip));
    (void)icmplen;
    struct rtentry *rt = nullptr;
    rtredirect(sintosa(&dst), sintosa(&gw), nullptr, RTF_GATEWAY | RTF_HOST, sintosa(&src), &rt);
    if (rt != nullptr && icmp_redirtimeout != 0 && icmp_redirect_timeout_q != nullptr) {
        int error = rt_timer_add(rt, icmp_redirect_timeout, icmp_redirect_timeout_q);
        if (error != 0)
            log(LOG_ERR, "ICMP:  redirect failed to register timeout for route to %x, code %d\n",
                ntoh32(iph_dst(qip)), error);
    }
    if (rt != nullptr)
        rtfree(rt);
    pfctlinput(PRC_REDIRECT_HOST, reinterpret_cast<const struct sockaddr *>(&icmpsrc));
    if (zyxvyo_ipsec_enabled)
        key_sa_routechange(sintosa(&icmpsrc));
}

// Mask request: the mask of the address the request is about, the source filled in.
bool mask_reply(struct mbuf *m, unsigned hlen)
{
    uint8_t *ip = mtod(m, uint8_t *);
    uint32_t a = iph_dst(ip);
    if (a == INADDR_ANY || a == INADDR_BROADCAST)
        a = iph_src(ip);
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, a, 0);
    struct ifaddr *ifa = ifaof_ifpforaddr(sintosa(&sin), m->m_pkthdr.rcvif);
    if (ifa == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
        return false;
    struct in_ifaddr *ia = ifatoia(ifa);
    uint8_t *icp = icmp_of(m, hlen);
    icmph_set_type(icp, ICMP_MASKREPLY);
    std::memcpy(icp + ICMPH_MASK, &ia->ia_sockmask.sin_addr.s_addr, 4);
    if (iph_src(ip) == INADDR_ANY) {
        if (ia->ia_ifp->if_flags & IFF_BROADCAST)
            iph_set_src(ip, ia->ia_broadaddr.sin_addr.s_addr);
        else if (ia->ia_ifp->if_flags & IFF_POINTOPOINT)
            iph_set_src(ip, ia->ia_dstaddr.sin_addr.s_addr);
    }
    return true;
}

// The reply's source: the address the packet was sent to when it is ours, the address whose
// broadcast it was, the source this host would choose (when on the receiving interface), the
// receiving interface's first address, or the host's first on an interface that is no loopback.
struct in_ifaddr *reply_source(struct mbuf *m, struct in_addr t, struct in_addr newdst)
{
    if (struct in_ifaddr *ia = in_ifaddr_lookup(t))
        return ia;
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp != nullptr && (ifp->if_flags & IFF_BROADCAST)) {
        struct ifaddr *ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET &&
                in_hosteq(ifatoia(ifa)->ia_broadaddr.sin_addr, t))
                return ifatoia(ifa);
        }
    }
    if (ifp != nullptr) {
        if (&in_selectsrc != nullptr) {
            struct route_cache ro;
            std::memset(&ro, 0, sizeof ro);
            struct sockaddr_in sin;
            sockaddr_in_init(&sin, newdst.s_addr, 0);
            int error = 0;
            struct sockaddr_in *chosen = in_selectsrc(&sin, &ro, 0, nullptr, &error, nullptr);
            if (ro.ro_rt != nullptr)
                rtfree(ro.ro_rt);
            if (chosen != nullptr) {
                struct ifaddr *ifa;
                IFADDR_FOREACH(ifa, ifp) {
                    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET &&
                        in_hosteq(ifatoia(ifa)->ia_addr.sin_addr, chosen->sin_addr))
                        return ifatoia(ifa);
                }
            }
        }
        if (struct in_ifaddr *ia = in_ifaddr_of_ifp(ifp))
            return ia;
    }
    struct in_ifaddr *ia;
    IN_ADDRLIST_FOREACH(ia) {
        if (!(ia->ia_ifp->if_flags & IFF_LOOPBACK))
            return ia;
    }
    return nullptr;
}

// The options a reply carries: a reversed source route, then the record-route, timestamp and
// security options of the packet, padded to a word. The packet loses its own.
struct mbuf *reply_options(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    unsigned hlen = iph_hlen(ip);
    struct mbuf *opts = ip_srcroute();
    if (opts == nullptr && (opts = m_gethdr(M_DONTWAIT, MT_HEADER)) != nullptr) {
        opts->m_len = sizeof(struct in_addr);
        std::memset(mtod(opts, uint8_t *), 0, sizeof(struct in_addr));
    }
    if (opts != nullptr) {
        const uint8_t *cp = ip + IP_HDR_LEN;
        unsigned cnt = hlen - IP_HDR_LEN;
        uint8_t *out = mtod(opts, uint8_t *);
        int room = static_cast<int>(m_buf_size(opts)) - static_cast<int>(mtod(opts, char *) - m_buf_start(opts));
        for (unsigned len; cnt > 0; cnt -= len, cp += len) {
            uint8_t opt = cp[IPOPT_OPTVAL];
            if (opt == IPOPT_EOL)
                break;
            if (opt == IPOPT_NOP) {
                len = 1;
                continue;
            }
            len = ipopt_len(cp, cnt);
            if (len == 0)
                break;
            if ((opt == IPOPT_RR || opt == IPOPT_TS || opt == IPOPT_SECURITY) &&
                opts->m_len + static_cast<int>(len) + 3 <= room && opts->m_len + static_cast<int>(len) <= 4 + 40) {
                std::memcpy(out + opts->m_len, cp, len);
                opts->m_len += static_cast<int>(len);
            }
        }
        // Pad the options (the first-hop word aside) to a multiple of 4.
        while ((opts->m_len - 4) & 3)
            out[opts->m_len++] = IPOPT_EOL;
    }
    ip_stripoptions(m);
    return opts;
}

}  // namespace

extern "C" {

void icmp_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    const unsigned hlen = static_cast<unsigned>(va_arg(ap, int));
    const int proto = va_arg(ap, int);
    va_end(ap);

    const int icmplen = iph_len(mtod(m, uint8_t *)) - static_cast<int>(hlen);
    if (icmplen < ICMP_MINLEN) {
        stat(ICMP_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    const int need = static_cast<int>(hlen) + (icmplen < ICMP_ADVLENMIN ? icmplen : ICMP_ADVLENMIN);
    if (m->m_len < need && (m = m_pullup(m, need)) == nullptr) {
        stat(ICMP_STAT_TOOSHORT);
        return;
    }
    if (!m_writable(m) && (m_makewritable(&m, 0, need, M_DONTWAIT) != 0 || m == nullptr)) {
        stat(ICMP_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    if (in4_cksum(m, 0, static_cast<int>(hlen), icmplen) != 0) {
        stat(ICMP_STAT_CHECKSUM);
        m_freem(m);
        return;
    }
    uint8_t *icp = icmp_of(m, hlen);
    const int type = icmph_type(icp), code = icmph_code(icp);
    if (type > ICMP_MAXTYPE)
        return raw_deliver(m, hlen, proto);
    stat(ICMP_STAT_INHIST + type);

    int prc = -1;
    switch (type) {
    case ICMP_UNREACH:
        prc = unreach_code(code);
        break;
    case ICMP_SOURCEQUENCH:
        prc = code == 0 ? PRC_QUENCH : -1;
        break;
    case ICMP_TIMXCEED:
        prc = code <= 1 ? PRC_TIMXCEED_INTRANS + code : -1;
        break;
    case ICMP_PARAMPROB:
        prc = code <= 1 ? PRC_PARAMPROB : -1;
        break;
    case ICMP_REDIRECT:
        if (code > ICMP_REDIRECT_TOSHOST)
            break;
        if (!icmp_rediraccept) {
            m_freem(m);
            return;
        }
        if (quoted_hlen(icp, icmplen) == 0) {
            stat(ICMP_STAT_BADLEN);
            return raw_deliver(m, hlen, proto);
        }
        redirect(m, hlen, icmplen);
        return raw_deliver(m, hlen, proto);
    case ICMP_ECHO:
        icmph_set_type(icp, ICMP_ECHOREPLY);
        return reflect(m, hlen);
    case ICMP_TSTAMP:
        if (!icmptstamprepl)
            return raw_deliver(m, hlen, proto);
        if (icmplen < ICMP_TSLEN) {
            stat(ICMP_STAT_BADLEN);
            return raw_deliver(m, hlen, proto);
        }
        {
            icmph_set_type(icp, ICMP_TSTAMPREPLY);
            uint32_t t = iptime();
            std::memcpy(icp + ICMPH_RTIME, &t, 4);
            std::memcpy(icp + ICMPH_TTIME, &t, 4);
        }
        return reflect(m, hlen);
    case ICMP_MASKREQ:
        if (!icmpmaskrepl)
            return raw_deliver(m, hlen, proto);
        if (icmplen < ICMP_MASKLEN) {
            stat(ICMP_STAT_BADLEN);
            return raw_deliver(m, hlen, proto);
        }
        if (!mask_reply(m, hlen))
            return raw_deliver(m, hlen, proto);
        return reflect(m, hlen);
    default:
        return raw_deliver(m, hlen, proto);
    }
    if (prc < 0) {
        stat(ICMP_STAT_BADCODE);
        return raw_deliver(m, hlen, proto);
    }
    deliver(m, hlen, proto, icmplen, prc);
}

void icmp_error(struct mbuf *n, int type, int code, uint32_t dest, int destmtu)
{
    if (type != ICMP_REDIRECT)
        stat(ICMP_STAT_ERROR);
    const uint8_t *oip = mtod(n, const uint8_t *);
    const unsigned oiphlen = iph_hlen(oip);
    auto freeit = [n] { m_freem(n); };
    if (n->m_flags & M_DECRYPTED)
        return freeit();
    if (iph_off(oip) & (IP_OFFMASK | IP_RF))
        return freeit();
    if (iph_p(oip) == IPPROTO_ICMP && type != ICMP_REDIRECT && n->m_len >= static_cast<int>(oiphlen) + ICMP_MINLEN &&
        !icmp_type_is_info(icmph_type(oip + oiphlen))) {
        stat(ICMP_STAT_OLDICMP);
        return freeit();
    }
    if (n->m_flags & (M_BCAST | M_MCAST))
        return freeit();
    if (!ppsratecheck(&icmperrppslim_last, &icmperrpps_count, icmperrppslim))
        return freeit();

    // The quoted bytes: the header and what returndatabytes allows, no more than the chain
    // holds, and with the error's own headers in front of them no more than a cluster.
    int datalen = iph_len(oip) - static_cast<int>(oiphlen);
    int icmplen = static_cast<int>(oiphlen) + (icmpreturndatabytes < datalen ? icmpreturndatabytes : datalen);
    int mblen = 0;
    for (struct mbuf *p = n; p != nullptr && mblen < icmplen; p = p->m_next)
        mblen += p->m_len;
    if (icmplen > mblen)
        icmplen = mblen;
    const int headroom = max_linkhdr + IP_HDR_LEN;
    if (icmplen + ICMP_MINLEN + headroom > mclbytes)
        icmplen = mclbytes - ICMP_MINLEN - headroom;
    if (icmplen < static_cast<int>(oiphlen))
        return freeit();

    // The error's IPv4 header goes in front of the ICMP message in the same mbuf.
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m != nullptr && icmplen + ICMP_MINLEN + IP_HDR_LEN > MHLEN) {
        m_clget(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_freem(m);
            m = nullptr;
        }
    }
    if (m == nullptr)
        return freeit();
    m->m_len = icmplen + ICMP_MINLEN;
    if (m->m_flags & M_EXT)
        m->m_data += headroom;
    else
        MH_ALIGN(m, m->m_len);
    uint8_t *icp = mtod(m, uint8_t *);
    stat(ICMP_STAT_OUTHIST + type);
    icmph_set_type(icp, static_cast<uint8_t>(type));
    icmph_clear_word(icp);
    if (type == ICMP_REDIRECT) {
        icmph_set_gwaddr(icp, dest);
    } else if (type == ICMP_PARAMPROB) {
        icmph_set_pptr(icp, static_cast<uint8_t>(code));
        code = 0;
    } else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && destmtu != 0) {
        icmph_set_nextmtu(icp, static_cast<uint16_t>(destmtu));
    }
    icmph_set_code(icp, static_cast<uint8_t>(code));
    m_copydata(n, 0, icmplen, icp + ICMPH_DATA);

    m->m_data -= IP_HDR_LEN;
    m->m_len += IP_HDR_LEN;
    m->m_pkthdr.len = m->m_len;
    m->m_pkthdr.rcvif = n->m_pkthdr.rcvif;
    uint8_t *nip = mtod(m, uint8_t *);
    std::memset(nip, 0, IP_HDR_LEN);
    iph_set_vhl(nip, IP_HDR_LEN);
    iph_set_len(nip, static_cast<uint16_t>(m->m_len));
    iph_set_p(nip, IPPROTO_ICMP);
    iph_set_src(nip, iph_src(oip));
    iph_set_dst(nip, iph_dst(oip));
    if (struct m_tag *t = m_tag_find(n, kTagGenerated, nullptr)) {
        m_tag_unlink(n, t);
        m_tag_prepend(m, t);
    }
    icmp_reflect(m);
    freeit();
}

void icmp_reflect(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    struct in_addr src = {iph_src(ip)};
    if (!in_canforward(src) && in_first_byte(src.s_addr) != IN_LOOPBACKNET) {
        ip_statinc(IP_STAT_BADADDR);
        m_freem(m);
        return;
    }
    struct in_addr t = {iph_dst(ip)};
    iph_set_dst(ip, src.s_addr);
    struct in_ifaddr *ia = reply_source(m, t, src);
    if (ia == nullptr) {
        m_freem(m);
        return;
    }
    iph_set_src(ip, ia->ia_addr.sin_addr.s_addr);
    iph_set_ttl(ip, IP_MAXTTL);
    struct mbuf *opts = nullptr;
    if (iph_hlen(ip) > IP_HDR_LEN)
        opts = reply_options(m);
    m_tag_delete_chain(m, nullptr);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    m->m_pkthdr.csum_flags = 0;
    icmp_send(m, opts);
    m_freem(opts);
}

void icmp_send(struct mbuf *m, struct mbuf *opts)
{
    uint8_t *ip = mtod(m, uint8_t *);
    unsigned hlen = iph_hlen(ip);
    uint8_t *icp = ip + hlen;
    icmph_set_cksum_raw(icp, 0);
    icmph_set_cksum_raw(icp, static_cast<uint16_t>(in4_cksum(m, 0, static_cast<int>(hlen),
                                                             iph_len(ip) - static_cast<int>(hlen))));
    m->m_pkthdr.rcvif = nullptr;
    ip_output(m, opts, nullptr, 0, nullptr, nullptr);
}

void icmp_mtudisc(const uint8_t *icp, struct in_addr faddr)
{
    struct rtentry *rt = rtalloc1(sintosa(&icmpsrc), 1, nullptr);
    if (rt == nullptr)
        return;
    if (!(rt->rt_flags & RTF_HOST)) {
        struct rtentry *nrt = nullptr;
        int error = rtrequest(RTM_ADD, sintosa(&icmpsrc), rt->rt_gateway, nullptr,
                              RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &nrt);
        if (error != 0 || nrt == nullptr) {
            rtfree(rt);
            return;
        }
        nrt->rt_rmx = rt->rt_rmx;
        rtfree(rt);
        rt = nrt;
    }
    if (ip_mtudisc_timeout_q == nullptr || rt_timer_add(rt, icmp_mtudisc_timeout, ip_mtudisc_timeout_q) != 0) {
        rtfree(rt);
        return;
    }
    const uint8_t *qip = icmph_quoted(icp);
    int mtu = icmph_nextmtu(icp);
    if (mtu == 0) {
        // An old router gives no MTU: guess from the quoted length and the plateaus.
        mtu = iph_len(qip);
        if (rt->rt_rmx.rmx_mtu != 0 && mtu > static_cast<int>(rt->rt_rmx.rmx_mtu))
            mtu -= static_cast<int>(iph_hlen(qip));
        if (mtu == 0) {
            mtu = static_cast<int>(rt->rt_rmx.rmx_mtu);
            if (mtu == 0)
                mtu = static_cast<int>(rt->rt_ifp->if_mtu);
        }
        for (int plateau : mtu_table)
            if (mtu > plateau) {
                mtu = plateau;
                break;
            }
    }
    if (!(rt->rt_rmx.rmx_locks & kRtvMtu)) {
        if (mtu < 296 || static_cast<uint64_t>(mtu) > rt->rt_ifp->if_mtu) {
            rt->rt_rmx.rmx_locks |= kRtvMtu;
        } else if (rt->rt_rmx.rmx_mtu == 0 || rt->rt_rmx.rmx_mtu > static_cast<uint32_t>(mtu)) {
            stat(ICMP_STAT_PMTUCHG);
            rt_set_mtu(rt, static_cast<uint32_t>(mtu));
        }
    }
    rtfree(rt);
    for (mtudisc_callback *cb = mtudisc_callbacks; cb != nullptr; cb = cb->next)
        cb->fn(faddr);
}

void icmp_mtudisc_callback_register(icmp_mtudisc_callback_t fn)
{
    for (mtudisc_callback *cb = mtudisc_callbacks; cb != nullptr; cb = cb->next)
        if (cb->fn == fn)
            return;
    auto *cb = static_cast<mtudisc_callback *>(malloc_bsd(sizeof(mtudisc_callback), M_PCB, 0));
    if (cb == nullptr)
        panic("icmp_mtudisc_callback_register");
    cb->fn = fn;
    cb->next = mtudisc_callbacks;
    mtudisc_callbacks = cb;
}

void icmp_mtudisc_timeout(struct rtentry *rt, struct rttimer *)
{
    if (rt == nullptr)
        panic("icmp_mtudisc_timeout:  bad route to timeout");
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    else if (!(rt->rt_rmx.rmx_locks & kRtvMtu))
        rt_set_mtu(rt, 0);
}

void icmp_redirect_timeout(struct rtentry *rt, struct rttimer *)
{
    if (rt == nullptr)
        panic("icmp_redirect_timeout:  bad route to timeout");
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        rtrequest(RTM_DELETE, rt_key(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}

int ip_next_mtu(int mtu, int dir)
{
    size_t i = 0;
    constexpr size_t n = sizeof mtu_table / sizeof mtu_table[0];
    while (i < n - 1 && mtu < mtu_table[i])
        i++;
    if (dir < 0)
        return i == 0 ? 0 : mtu_table[i - 1];
    if (mtu_table[i] == 0)
        return 0;
    if (mtu > mtu_table[i])
        return mtu_table[i];
    return mtu_table[i + 1];
}

int ip_mtudisc_timeout_change(int seconds)
{
    if (ip_mtudisc_timeout_q != nullptr)
        rt_timer_queue_change(ip_mtudisc_timeout_q, seconds);
    return 0;
}

void icmp_init(void)
{
    if (icmp_redirtimeout != 0 && icmp_redirect_timeout_q == nullptr)
        icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<unsigned long>(icmp_redirtimeout));
}

}  // extern "C"

// ---- net.inet.icmp --------------------------------------------------------------------------

namespace {

enum {
    ICMPCTL_MASKREPL = 1,
    ICMPCTL_RETURNDATABYTES = 3,
    ICMPCTL_ERRPPSLIMIT = 4,
    ICMPCTL_REDIRACCEPT = 5,
    ICMPCTL_REDIRTIMEOUT = 6,
    ICMPCTL_TSTAMPREPL = 7,
    ICMPCTL_STATS = 8,
};

int sysctl_icmp_returndatabytes(SYSCTLFN_ARGS)
{
    int value = icmpreturndatabytes;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 8 || value > 512)
        return EINVAL;
    icmpreturndatabytes = value;
    return 0;
}

int sysctl_icmp_redirtimeout(SYSCTLFN_ARGS)
{
    int value = icmp_redirtimeout;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 0)
        return EINVAL;
    icmp_redirtimeout = value;
    if (value == 0) {
        if (icmp_redirect_timeout_q != nullptr) {
            rt_timer_queue_destroy(icmp_redirect_timeout_q, 1);
            icmp_redirect_timeout_q = nullptr;
        }
    } else if (icmp_redirect_timeout_q == nullptr) {
        icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<unsigned long>(value));
    } else {
        rt_timer_queue_change(icmp_redirect_timeout_q, value);
    }
    return 0;
}

int sysctl_icmp_stats(SYSCTLFN_ARGS)
{
    return sysctl_lookup_copy(SYSCTLFN_CALL(rnode), icmpstat, sizeof icmpstat);
}

void leaf(struct sysctllog **log, const char *nm, const char *desc, int num, int *var, sysctlfn fn = nullptr)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, nm, desc, fn, 0, var,
                   sizeof *var, CTL_NET, PF_INET, IPPROTO_ICMP, num, CTL_EOL);
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_inet_icmp_setup);

void sysctl_net_inet_icmp_setup(struct sysctllog **log)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "inet", net_inet_sysctl_desc,
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "icmp", "ICMPv4 related settings",
                   nullptr, 0, nullptr, 0, CTL_NET, PF_INET, IPPROTO_ICMP, CTL_EOL);
    leaf(log, "maskrepl", "Respond to ICMP_MASKREQ messages", ICMPCTL_MASKREPL, &icmpmaskrepl);
    leaf(log, "returndatabytes", "Number of bytes to return in an ICMP error message (8 to 512)",
         ICMPCTL_RETURNDATABYTES, &icmpreturndatabytes, sysctl_icmp_returndatabytes);
    leaf(log, "errppslimit", "Maximum number of outgoing ICMP error messages per second", ICMPCTL_ERRPPSLIMIT,
         &icmperrppslim);
    leaf(log, "rediraccept", "Accept ICMP_REDIRECT messages", ICMPCTL_REDIRACCEPT, &icmp_rediraccept);
    leaf(log, "redirtimeout", "Lifetime of ICMP_REDIRECT generated routes (seconds)", ICMPCTL_REDIRTIMEOUT,
         &icmp_redirtimeout, sysctl_icmp_redirtimeout);
    leaf(log, "tstamprepl", "Respond to ICMP_TSTAMP messages", ICMPCTL_TSTAMPREPL, &icmptstamprepl);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "stats", "ICMP statistics",
                   sysctl_icmp_stats, 0, nullptr, sizeof icmpstat, CTL_NET, PF_INET, IPPROTO_ICMP, ICMPCTL_STATS,
                   CTL_EOL);
}

}  // extern "C"

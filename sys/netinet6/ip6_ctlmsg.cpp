// What an IPv6 socket receives beside its data: the control messages it asked for about each
// packet (the receive time, packet information, hop limit, traffic class and the extension
// headers), and the path-MTU notices queued to sockets that want them. Stack context.
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"

namespace {

// The type datagram protocols give the receive time: {i32 seconds, i32 microseconds}.
constexpr int kDatagramTimestamp = 2;
// The largest extension header a control message carries: one that fits a cluster.
constexpr int kLongestHeader = 2048;

struct appender {
    struct mbuf **tail;
    void add(const void *data, int len, int type, int level)
    {
        struct mbuf *c = sbcreatecontrol(data, len, type, level);
        if (c == nullptr)
            return;  // no room: that message is left out
        *tail = c;
        tail = &c->m_next;
    }
};

// The extension header at off copied out of the packet (its length from its own head), or
// false when the packet does not hold it whole.
bool pull_exthdr(struct mbuf *m, int off, uint8_t type, uint8_t *buf, int *len)
{
    if (off < 0 || off + 2 > m->m_pkthdr.len)
        return false;
    uint8_t head[2];
    m_copydata(m, off, 2, head);
    int n = type == IPPROTO_AH ? (head[1] + 2) * 4 : (head[1] + 1) * 8;
    if (n >= kLongestHeader || off + n > m->m_pkthdr.len)
        return false;
    m_copydata(m, off, n, buf);
    *len = n;
    return true;
}

bool walks_on(uint8_t nxt)
{
    return nxt == IPPROTO_DSTOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_AH;
}

}  // namespace

extern "C" {

void ip6_savecontrol(struct in6pcb *p, struct mbuf **mp, const void *ip6v, struct mbuf *m)
{
    struct socket *so = p->in6p_socket;
    const auto *ip6 = static_cast<const uint8_t *>(ip6v);
    appender out{mp};
    uint32_t flags = static_cast<uint32_t>(p->in6p_flags);
    bool old = (flags & IN6P_RFC2292) != 0;
    if (so != nullptr && (so->so_options & SO_TIMESTAMP)) {
        struct timeval tv;
        microtime(&tv);
        int32_t stamp[2] = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
        out.add(stamp, sizeof stamp, kDatagramTimestamp, SOL_SOCKET);
    }
    if (ip6h_version(ip6) != IP6_VERSION)
        return;
    if (flags & IN6P_PKTINFO) {
        struct in6_pktinfo pi;
        std::memcpy(&pi.ipi6_addr, ip6h_dst(ip6), 16);
        in6_clearscope(&pi.ipi6_addr);
        pi.ipi6_ifindex = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif->if_index : 0;
        out.add(&pi, sizeof pi, old ? IPV6_2292PKTINFO : IPV6_PKTINFO, IPPROTO_IPV6);
    }
    if (flags & IN6P_HOPLIMIT) {
        int hlim = ip6h_hlim(ip6);
        out.add(&hlim, sizeof hlim, old ? IPV6_2292HOPLIMIT : IPV6_HOPLIMIT, IPPROTO_IPV6);
    }
    if (flags & IN6P_TCLASS) {
        int tclass = static_cast<int>((ip6h_flow(ip6) >> IP6_TCLASS_SHIFT) & 0xff);
        out.add(&tclass, sizeof tclass, IPV6_TCLASS, IPPROTO_IPV6);
    }
    static thread_local uint8_t hdr[kLongestHeader];
    int len = 0;
    if ((flags & IN6P_HOPOPTS) && ip6h_nxt(ip6) == IPPROTO_HOPOPTS) {
        if (!pull_exthdr(m, IP6_HDR_LEN, IPPROTO_HOPOPTS, hdr, &len)) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        out.add(hdr, len, old ? IPV6_2292HOPOPTS : IPV6_HOPOPTS, IPPROTO_IPV6);
    }
    if (!(flags & (IN6P_RTHDR | IN6P_DSTOPTS)))
        return;
    int off = IP6_HDR_LEN;
    for (uint8_t nxt = ip6h_nxt(ip6); walks_on(nxt);) {
        if (!pull_exthdr(m, off, nxt, hdr, &len)) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        if (nxt == IPPROTO_DSTOPTS && (flags & IN6P_DSTOPTS))
            out.add(hdr, len, old ? IPV6_2292DSTOPTS : IPV6_DSTOPTS, IPPROTO_IPV6);
        else if (nxt == IPPROTO_ROUTING && (flags & IN6P_RTHDR))
            out.add(hdr, len, old ? IPV6_2292RTHDR : IPV6_RTHDR, IPPROTO_IPV6);
        nxt = hdr[0];
        off += len;
    }
}

void ip6_notify_pmtu(struct in6pcb *p, const struct sockaddr_in6 *dst, const uint32_t *mtu)
{
    struct socket *so = p->in6p_socket;
    if (mtu == nullptr || so == nullptr)
        return;
    struct ip6_mtuinfo info;
    std::memset(&info, 0, sizeof info);
    info.ip6m_addr = *dst;
    info.ip6m_addr.sin6_scope_id = 0;
    if (sa6_recoverscope(&info.ip6m_addr) != 0)
        return;
    info.ip6m_mtu = *mtu;
    struct mbuf *control = sbcreatecontrol(&info, sizeof info, IPV6_PATHMTU, IPPROTO_IPV6);
    if (control == nullptr)
        return;
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(&info.ip6m_addr), nullptr, control) == 0) {
        m_freem(control);
        return;
    }
    sorwakeup(so);
}

}  // extern "C"

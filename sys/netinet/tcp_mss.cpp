// Segment sizes and buffers: the MSS this side advertises, the segment size taken from the
// peer's offer, the send buffer's marks, the receive buffer of an established connection, and
// the round-trip estimate a new connection takes from its route.
#include <cerrno>

#include "sys/netif/if.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"

namespace {

// Applied to the offer before option bytes come off, so an offer of 100 counts as 256 and the
// later subtraction starts from a usable size.
constexpr unsigned kPeerMssFloor = 256;

// Rounds up to a whole multiple of m, which must not be zero: 10000 with m 1460 gives 10220, seven
// segments.
unsigned roundup_to(unsigned long v, unsigned m) { return static_cast<unsigned>((v + m - 1) / m * m); }

}  // namespace

extern "C" {

struct rtentry *tcp_pcb_route(struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    // The block's own family row answers here, so callers need no IPv4 or IPv6 branch.
    return h != nullptr ? inet_family_of(h)->pcb_rtentry(h) : nullptr;
}

struct ifnet *tcp_route_ifp(struct tcpcb *tp)
{
    struct rtentry *rt = tcp_pcb_route(tp);
    return rt != nullptr ? rt->rt_ifp : nullptr;
}

int tcp_peer_is_local(const struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    return h != nullptr ? inet_family_of(h)->pcb_peer_is_local(h) : 0;
}

unsigned tcp_ip_optlen(const struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    return h != nullptr ? inet_family_of(h)->pcb_optlen(h) : 0u;
}

long tcp_rcv_space(const struct socket *so)
{
    long space = sbspace(&so->so_rcv);
    return space < 0 ? 0 : space;
}

unsigned tcp_mss_to_advertise(const struct ifnet *ifp, int family)
{
    const struct inet_family_ops *ops = inet_family(family);
    unsigned long mss = ifp != nullptr && ops != nullptr ? ops->link_mtu(ifp) : 0;
    // With tcp_mss_ifmtu off, the larger of the family's greatest MTU and the link's is the
    // starting point.
    if (!tcp_mss_ifmtu && ops != nullptr && ops->max_mtu() > mss)
        mss = ops->max_mtu();
    unsigned hdrs = (ops != nullptr ? ops->hdrlen : 0u) + TCP_HDR_LEN;
    // The test keeps the unsigned subtraction from wrapping when no MTU is known. An MTU of 1500
    // over IPv4 gives 1500 - 40 = 1460.
    if (mss > hdrs)
        mss -= hdrs;
    if (mss < static_cast<unsigned long>(tcp_mssdflt))
        mss = static_cast<unsigned long>(tcp_mssdflt);
    return mss > TCP_MAXWIN ? TCP_MAXWIN : static_cast<unsigned>(mss);
}

void tcp_mss_from_peer(struct tcpcb *tp, int offer)
{
    struct socket *so = tcp_socket(tp);
    struct rtentry *rt = tcp_pcb_route(tp);
    unsigned mss = offer > 0 ? static_cast<unsigned>(offer) : static_cast<unsigned>(tcp_mssdflt);
    if (mss < kPeerMssFloor)
        mss = kPeerMssFloor;
    if (mss > TCP_MAXWIN)
        mss = TCP_MAXWIN;
    // Stored before options are taken off; tcp_check_sndbuf sizes the buffer by this value, while
    // t_segsz holds the payload left. An offer of 1460 with 12 option bytes gives 1448.
    tp->t_peermss = static_cast<uint16_t>(mss);
    mss -= tcp_optlen(tp) + tcp_ip_optlen(tp);
    if (so == nullptr) {
        tp->t_segsz = static_cast<uint16_t>(mss);
        return;
    }
    unsigned long bufsize = (rt != nullptr && rt->rt_rmx.rmx_sendpipe) ? rt->rt_rmx.rmx_sendpipe : so->so_snd.sb_hiwat;
    // A buffer smaller than one segment shrinks the segment instead, to no less than 1 byte.
    if (bufsize < mss) {
        tp->t_segsz = static_cast<uint16_t>(bufsize ? bufsize : 1);
    } else {
        bufsize = roundup_to(bufsize, mss);
        if (bufsize > sb_max)
            bufsize = sb_max;
        (void)sbreserve(&so->so_snd, bufsize, so);
        tp->t_segsz = static_cast<uint16_t>(mss);
    }
    // Needs t_segsz set above: the route's threshold is not taken below two segments.
    if (rt != nullptr && rt->rt_rmx.rmx_ssthresh) {
        uint32_t floor = 2u * tp->t_segsz;
        tp->snd_ssthresh = rt->rt_rmx.rmx_ssthresh > floor ? rt->rt_rmx.rmx_ssthresh : floor;
    }
    tcp_check_sndbuf(so, tp);
}

void tcp_check_sndbuf(struct socket *so, struct tcpcb *tp)
{
    if (so == nullptr || tp == nullptr)
        return;
    struct sockbuf *sb = &so->so_snd;
    unsigned long two_segs = 2ul * tp->t_peermss;
    auto raise_hiwat = [&](unsigned long want) {
        if (sb->sb_hiwat < want)
            (void)sbreserve(sb, want, so);
        // Runs even when the mark was already high enough, so the storage limit follows the
        // current mark.
        sb->sb_mbmax = static_cast<uint32_t>(2 * sb->sb_hiwat);
    };
    if (tcp_hiwat_adjust)
        raise_hiwat(two_segs);
    // Four segments below the high mark, cut to whole clusters: 32768 with 1460 and 2048-byte
    // clusters gives 26928, then 26624.
    long lowat = static_cast<long>(sb->sb_hiwat) - 4l * tp->t_peermss;
    lowat -= lowat % mclbytes;
    if (lowat <= 0) {
        lowat = mclbytes;
        if (tcp_hiwat_adjust)
            raise_hiwat(static_cast<unsigned long>(mclbytes) + two_segs);
    }
    // Free space could never reach a low mark above the high one.
    if (lowat > static_cast<long>(sb->sb_hiwat))
        lowat = static_cast<long>(sb->sb_hiwat);
    sb->sb_lowat = static_cast<int32_t>(lowat);
}

void tcp_established(struct tcpcb *tp)
{
    tp->t_state = TCPS_ESTABLISHED;
    tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
    struct socket *so = tcp_socket(tp);
    if (so == nullptr)
        return;
    struct rtentry *rt = tcp_pcb_route(tp);
    unsigned long bufsize = (rt != nullptr && rt->rt_rmx.rmx_recvpipe) ? rt->rt_rmx.rmx_recvpipe : so->so_rcv.sb_hiwat;
    // The nonzero test also guards the division in roundup_to.
    if (tp->t_ourmss != 0 && bufsize > tp->t_ourmss) {
        bufsize = roundup_to(bufsize, tp->t_ourmss);
        if (bufsize > sb_max)
            bufsize = sb_max;
        (void)sbreserve(&so->so_rcv, bufsize, so);
    }
}

void tcp_rmx_rtt(struct tcpcb *tp)
{
    struct rtentry *rt = tcp_pcb_route(tp);
    // An estimate the connection already has is not overwritten.
    if (rt == nullptr || tp->t_srtt != 0 || rt->rt_rmx.rmx_rtt == 0)
        return;
    uint32_t rtt = rt->rt_rmx.rmx_rtt;
    // A locked route value becomes the minimum time-out, in half-second ticks; it must be set
    // before the final clamp uses t_rttmin.
    if (rt->rt_rmx.rmx_locks & RTV_RTT)
        TCPT_RANGESET(tp->t_rttmin, rtt / 500000u, TCPTV_MIN, TCPTV_REXMTMAX);
    // t_srtt counts 1/32 ticks and t_rttvar 1/16 ticks. A 2-second route value gives 128 and, with
    // no stored variance, 64, a deviation equal to the round trip.
    tp->t_srtt = static_cast<int>(rtt / 15625u);
    if (rt->rt_rmx.rmx_rttvar)
        tp->t_rttvar = static_cast<int>(rt->rt_rmx.rmx_rttvar / 31250u);
    else
        tp->t_rttvar = tp->t_srtt / 2;
    // Round trip plus twice the deviation: (128 / 4 + 64) / 8 = 12 ticks, or 6 seconds, before
    // clamping.
    TCPT_RANGESET(tp->t_rxtcur, ((tp->t_srtt / 4) + tp->t_rttvar) / 8, tp->t_rttmin, TCPTV_REXMTMAX);
}

}  // extern "C"

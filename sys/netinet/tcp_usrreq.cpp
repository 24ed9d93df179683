// TCP user requests and socket options: what the socket layer asks of a TCP socket (attach,
// bind, listen, connect, send, receive and send out-of-band data, shut down, close, describe),
// and the TCP-level options.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plat/tcp_info.h"
#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp.h"
#include "sys/netinet/tcp_congctl.h"
#include "sys/netinet/tcp_fsm.h"
#include "sys/netinet/tcp_timer.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/socket.h"

extern "C" {

// Turns socket-layer requests into changes of a connection's state and calls to tcp_output.
// tcp_usrreq finds the address family's operations, the protocol control block and the TCP control
// block, then dispatches on the request; tcp_ctloutput does the same lookup for options. Closing
// goes through tcp_disconnect and tcp_usrclosed, which may free the TCP control block, so callers
// go on with the pointer they return and test it for null. Intervals in the control block are slow
// ticks, half a second each, and are converted where a client sees them.
int tcp_sendspace = 22528;
int tcp_recvspace = 32768;

}  // extern "C"

namespace {

// The linger time an attached socket takes when it asked to linger without saying how long.
constexpr int kDefaultLinger = 120;

// A null block gives null, so callers can look up both blocks first and test afterwards.
struct tcpcb *tcb_of(struct inpcb_hdr *pcb)
{
    return pcb != nullptr ? static_cast<struct tcpcb *>(pcb->inph_ppcb) : nullptr;
}

// The block of a TCP socket of either family: both begin with the common head.
struct inpcb_hdr *pcb_of(const struct socket *so)
{
    return static_cast<struct inpcb_hdr *>(so->so_pcb);
}

// Callers compare the result only with zero, which means that no port is bound yet.
uint16_t local_port(const struct inet_family_ops *ops, const struct inpcb_hdr *pcb)
{
    struct inet_ends e;
    ops->pcb_ends(pcb, &e);
    return e.sport;
}

constexpr uint64_t kSlowTickUs = 1000000 / PR_SLOWHZ_TCP;
// The smoothed round-trip time is kept in slow ticks x 32, its variation x 16.
constexpr unsigned kSrttShift = 5, kRttvarShift = 4;

// Multiplies in 64 bits before shifting, so that fractions of a tick survive: a smoothed time of
// 48 with shift 5 is 1.5 ticks and gives 750000 us. A result too large for 32 bits is capped
// instead of wrapping.
uint32_t ticks_us(uint64_t ticks, unsigned shift) { return static_cast<uint32_t>(std::min<uint64_t>((ticks * kSlowTickUs) >> shift, UINT32_MAX)); }

// What the control block keeps of a connection, for a client that asks how it goes.
void fill_tcp_info(const struct tcpcb *tp, struct plat_tcp_info *out)
{
    // Cleared first because the option bits are OR-ed in below, and so that padding carries no old
    // memory contents to the client.
    std::memset(out, 0, sizeof *out);
    out->state = static_cast<uint32_t>(tp->t_state);
    // An option is in use only when this side asked for it and the peer sent it too, so both flags
    // must be set.
    if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        out->options |= PLAT_TCPI_OPT_TIMESTAMPS;
    if (TCP_SACK_ENABLED(tp))
        out->options |= PLAT_TCPI_OPT_SACK;
    if ((tp->t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE))
        out->options |= PLAT_TCPI_OPT_WSCALE;
    if (TCP_ECN_ALLOWED(tp))
        out->options |= PLAT_TCPI_OPT_ECN;
    out->backoff = static_cast<uint32_t>(tp->t_rxtshift);
    out->rto_us = ticks_us(tp->t_rxtcur, 0);
    out->srtt_us = ticks_us(static_cast<uint32_t>(std::max(tp->t_srtt, 0)), kSrttShift);
    out->rttvar_us = ticks_us(static_cast<uint32_t>(std::max(tp->t_rttvar, 0)), kRttvarShift);
    out->segment_size = tp->t_segsz;
    out->peer_mss = tp->t_peermss;
    out->our_mss = tp->t_ourmss;
    out->snd_cwnd = tp->snd_cwnd;
    out->snd_ssthresh = tp->snd_ssthresh;
    out->snd_wnd = tp->snd_wnd;
    out->rcv_wnd = tp->rcv_wnd;
    // The unsigned difference is right across a sequence wrap: snd_max 5 and snd_una 0xFFFFFFFB
    // give 10. Before the connection is established zero is reported.
    out->unacked = TCPS_HAVEESTABLISHED(tp->t_state) ? static_cast<uint32_t>(tp->snd_max - tp->snd_una) : 0;
    out->snd_scale = tp->snd_scale;
    out->rcv_scale = tp->rcv_scale;
    out->idle_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(tcp_now - tp->t_rcvtime) * kSlowTickUs / 1000, UINT32_MAX));
    out->dupacks = static_cast<uint32_t>(std::max<short>(tp->t_dupacks, 0));
    out->sack_holes = static_cast<uint32_t>(std::max(tp->snd_numholes, 0));
    out->keepidle_s = tp->t_keepidle / PR_SLOWHZ_TCP;
    // The interval and the count are system-wide settings, unlike the idle time above, which
    // belongs to the connection.
    out->keepintvl_s = static_cast<uint32_t>(std::max(tcp_keepintvl, 0)) / PR_SLOWHZ_TCP;
    out->keepcnt = static_cast<uint32_t>(std::max(tcp_keepcnt, 0));
}

void drop_chain(struct mbuf *m, struct mbuf *control)
{
    if (m != nullptr)
        m_freem(m);
    if (control != nullptr)
        m_freem(control);
}

int tcp_attach(struct socket *so, const struct inet_family_ops *ops)
{
    // Sizes already set on both buffers are kept; if either is still zero, both are reserved with
    // the defaults.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        int error = soreserve(so, static_cast<unsigned long>(tcp_sendspace), static_cast<unsigned long>(tcp_recvspace));
        if (error)
            return error;
    }
    int error = ops->pcb_alloc(so, &tcbtable);
    if (error)
        return error;
    struct inpcb_hdr *pcb = pcb_of(so);
    struct tcpcb *tp = tcp_newtcpcb(ops->family, pcb);
    if (tp == nullptr) {
        // Detaching the block frees the socket unless it still counts as referenced.
        uint16_t nofd = so->so_state & SS_NOFDREF;
        // The socket must outlive the detach, since its state is written again right after it.
        so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
        ops->pcb_detach(pcb);
        so->so_state |= nofd;
        return ENOBUFS;
    }
    tp->t_state = TCPS_CLOSED;
    return 0;
}

// The receive window shift: the least that lets the window cover the receive buffer.
void choose_rcv_scale(struct tcpcb *tp, const struct socket *so)
{
    // With TCP_MAXWIN at 65535, a 32768-byte buffer needs no shift, while 262144 bytes need 3,
    // because 65535 << 2 is 262140, just short. The shift only grows from its present value.
    while (tp->request_r_scale < TCP_MAX_WINSHIFT &&
           (static_cast<unsigned long>(TCP_MAXWIN) << tp->request_r_scale) < so->so_rcv.sb_hiwat)
        tp->request_r_scale++;
}

// Opens a connection actively: binds a port if there is none, fixes both addresses, prepares the
// control block in SYN_SENT and lets tcp_output send the SYN. Errors before soisconnecting leave
// the TCP state untouched; later ones other than the two unreachable errors are returned with the
// attempt still under way.
int tcp_connect(struct socket *so, const struct inet_family_ops *ops, struct inpcb_hdr *pcb, struct tcpcb *tp,
                struct mbuf *nam, struct lwp *l)
{
    if (local_port(ops, pcb) == 0) {
        int error = ops->pcb_bind(pcb, nullptr, l);
        if (error)
            return error;
    }
    struct inet_ends e;
    // Read before pcb_connect, which may choose the local address. SS_ISAPIPE records that the
    // address was a wildcard, so that the failure path below knows to forget the chosen one.
    ops->pcb_ends(pcb, &e);
    if (inet_addr_is_any(e.family, &e.src))
        so->so_state |= SS_ISAPIPE;
    int error = ops->pcb_connect(pcb, nam, l);
    if (error)
        return error;
    // An IPv6 socket connected to an IPv4-mapped address speaks IPv4 on the wire.
    ops->pcb_ends(pcb, &e);
    tp->t_family = e.family;
    tp->t_template = tcp_template(tp);
    if (tp->t_template == nullptr) {
        ops->pcb_disconnect(pcb);
        return ENOBUFS;
    }
    // Must precede the first tcp_output, since a window scale can be offered only in the SYN.
    choose_rcv_scale(tp, so);
    soisconnecting(so);
    TCP_STATINC(TCP_STAT_CONNATTEMPT);
    tp->t_state = TCPS_SYN_SENT;
    // Here the keepalive timer limits the connection attempt: after 150 slow ticks (75 s)
    // tcp_timer_keep finds a state below ESTABLISHED and drops it with ETIMEDOUT.
    tcp_timer_arm(tp, TCPT_KEEP, TCPTV_KEEP_INIT);
    tp->iss = tcp_new_iss(tp, 0);
    // Makes tcp_now - ts_timebase start at this connection's own offset and grow by one each slow
    // tick.
    tp->ts_timebase = tcp_now - tcp_ts_offset(tp);
    // With the send pointers all at the initial sequence number, nothing counts as sent or
    // outstanding yet.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->snd_high = tp->snd_fack = tp->iss;
    error = tcp_output(tp);
    if (error == EHOSTUNREACH || error == ENETUNREACH) {
        // No route at all (or, not routing, no interface on the destination's network): the
        // socket stays bound to its port and may connect again, choosing its local address
        // anew. Nothing of the attempt is left running, so the error the connect returns is
        // the attempt's only outcome.
        ops->pcb_disconnect(pcb);
        if (so->so_state & SS_ISAPIPE)
            ops->pcb_forget_local(pcb);
        tcp_canceltimers(tp);
        tp->t_state = TCPS_CLOSED;
        so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTING);
    }
    return error;
}

// Describes the socket as text. The mbuf arguments are reused: m is really the character buffer,
// and nam a pru_text holding its length and offset.
int tcp_sense(const struct inet_family_ops *ops, struct inpcb_hdr *pcb, struct mbuf *m, struct mbuf *nam)
{
    if (nam == nullptr)
        return 0;
    auto *pair = reinterpret_cast<struct pru_text *>(nam);
    // The text is produced in one piece, so reading on from a later offset is refused.
    if (pair->off != 0)
        return EOPNOTSUPP;
    struct tcpcb *tp = tcb_of(pcb);
    // tcp_usrreq lets this request through without a control block, and such a socket is shown as
    // closed.
    const char *state = tp != nullptr ? tcpstates[tp->t_state] : tcpstates[TCPS_CLOSED];
    int size = pair->len;
    int error = ops->pcb_format(pcb, "TCP", state, 1, reinterpret_cast<char *>(m), &size);
    pair->len = size;
    return error;
}

int tcp_rcvoob(struct socket *so, struct tcpcb *tp, struct mbuf *m, int flags)
{
    // Refused when no urgent mark is known, when urgent data is delivered inline, or when the byte
    // has already been read.
    if ((so->so_oobmark == 0 && !(so->so_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA))
        return EINVAL;
    // The mark is known but its byte has not arrived, so the caller may try again later.
    if (!(tp->t_oobflags & TCPOOB_HAVEDATA))
        return EWOULDBLOCK;
    m->m_len = 1;
    *mtod(m, char *) = tp->t_iobc;
    // The checks above leave HAVEDATA set and HADDATA clear, so the exclusive-or swaps them and a
    // second read fails with EINVAL. A peek changes neither.
    if (!(flags & MSG_PEEK))
        tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    return 0;
}

int tcp_sendoob(struct socket *so, struct tcpcb *tp, struct mbuf *m)
{
    // Urgent data may overrun the send buffer's limit by up to 512 bytes, so that a full buffer
    // does not hold it back.
    if (sbspace(&so->so_snd) < -512) {
        m_freem(m);
        return ENOBUFS;
    }
    // The urgent pointer marks the byte after the last urgent byte, as every peer reads it.
    sbappendstream(&so->so_snd, m);
    // Computed after the append so that sb_cc includes the new bytes: with snd_una 1000 and 50
    // bytes buffered, snd_up is 1050 and the last urgent byte is 1049.
    tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
    tp->t_force = 1;
    int error = tcp_output(tp);
    tp->t_force = 0;
    return error;
}

}  // namespace

extern "C" {

// Moves the state on when the local side has finished sending. It sends nothing itself: the caller
// follows with tcp_output, which sends the FIN, unless the returned pointer is null.
struct tcpcb *tcp_usrclosed(struct tcpcb *tp)
{
    switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        tp->t_state = TCPS_CLOSED;
        return tcp_close(tp);
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->t_state = TCPS_LAST_ACK;
        break;
    default:
        break;
    }
    // The switch moves no connection into FIN_WAIT_2, so this serves one that was already there or
    // beyond. The test relies on the numeric order of the states. In FIN_WAIT_2 the 2MSL timer is
    // armed for tcp_maxidle, by default 1200 slow ticks, ten minutes.
    if (tp->t_state >= TCPS_FIN_WAIT_2) {
        struct socket *so = tcp_socket(tp);
        if (so != nullptr)
            soisdisconnected(so);
        // A peer that never sends its FIN must not hold the connection for ever.
        if (tp->t_state == TCPS_FIN_WAIT_2 && tcp_maxidle > 0)
            tcp_timer_arm(tp, TCPT_2MSL, static_cast<unsigned>(tcp_maxidle));
    }
    return tp;
}

// Ends a connection in one of three ways: a plain close before it is established, an immediate
// drop when the socket lingers for zero time, and otherwise an orderly close that discards unread
// input and still sends what is queued.
struct tcpcb *tcp_disconnect(struct tcpcb *tp)
{
    struct socket *so = tcp_socket(tp);
    if (tp->t_state < TCPS_ESTABLISHED)
        return tcp_close(tp);
    if (so != nullptr && (so->so_options & SO_LINGER) && so->so_linger == 0)
        return tcp_drop(tp, 0);
    if (so != nullptr) {
        soisdisconnecting(so);
        // Bytes still in a receive ring go with the rest.
        so_rxring_claim(so);
        sbflush(&so->so_rcv);
    }
    tp = tcp_usrclosed(tp);
    if (tp != nullptr)
        (void)tcp_output(tp);
    return tp;
}

// The meaning of m, nam and control depends on the request; some carry a number or another
// pointer. That is why the early exits free m and control only for the two send requests, which
// hand over ownership of both even when they fail.
int tcp_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *l)
{
    const struct inet_family_ops *ops = inet_family(so->so_proto->pr_domain->dom_family);
    if (ops == nullptr) {
        if (req == PRU_SEND || req == PRU_SENDOOB)
            drop_chain(m, control);
        return EAFNOSUPPORT;
    }
    // Handled before the control block is looked up, because it does not use one; m carries the
    // command number and control an interface pointer.
    if (req == PRU_CONTROL)
        return ops->control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    if (req == PRU_PURGEIF) {
        ops->purgeif(&tcbtable, reinterpret_cast<struct ifnet *>(control));
        return 0;
    }
    struct inpcb_hdr *pcb = pcb_of(so);
    // Attaching is what creates the block, and describing a socket works without one; other
    // requests need it.
    if (pcb == nullptr && req != PRU_ATTACH && req != PRU_SENSE) {
        if (req == PRU_SEND || req == PRU_SENDOOB)
            drop_chain(m, control);
        return EINVAL;
    }
    struct tcpcb *tp = tcb_of(pcb);
    if (pcb != nullptr && tp == nullptr && req != PRU_ATTACH && req != PRU_SENSE) {
        if (req == PRU_SEND || req == PRU_SENDOOB)
            drop_chain(m, control);
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH: {
        if (pcb != nullptr)
            return EISCONN;
        int error = tcp_attach(so, ops);
        // tcp_disconnect takes a linger time of zero as an order to drop the connection at once,
        // so an unspecified time gets the default here.
        if (error == 0 && (so->so_options & SO_LINGER) && so->so_linger == 0)
            so->so_linger = kDefaultLinger;
        return error;
    }
    case PRU_DETACH:
    case PRU_DISCONNECT:
        (void)tcp_disconnect(tp);
        return 0;
    case PRU_BIND:
        return ops->pcb_bind(pcb, nam, l);
    case PRU_LISTEN:
        if (local_port(ops, pcb) == 0) {
            int error = ops->pcb_bind(pcb, nullptr, l);
            if (error)
                return error;
        }
        tp->t_state = TCPS_LISTEN;
        return 0;
    case PRU_CONNECT:
        return tcp_connect(so, ops, pcb, tp, nam, l);
    case PRU_ACCEPT:
    case PRU_PEERADDR:
        ops->pcb_peeraddr(pcb, nam);
        return 0;
    case PRU_SOCKADDR:
        ops->pcb_sockaddr(pcb, nam);
        return 0;
    case PRU_SHUTDOWN:
        // The socket is closed for sending before the state moves on, and tcp_output then sends
        // the FIN. The control block may be gone after tcp_usrclosed, and then there is nothing to
        // send.
        socantsendmore(so);
        tp = tcp_usrclosed(tp);
        return tp != nullptr ? tcp_output(tp) : 0;
    case PRU_RCVD:
        // The reader has made room in the receive buffer, so tcp_output gets the chance to
        // announce a larger window.
        if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING))
            (void)tcp_output(tp);
        return 0;
    case PRU_SEND:
        // TCP takes no ancillary data: a non-empty control mbuf fails the send, and an empty one
        // is just freed.
        if (control != nullptr && control->m_len) {
            drop_chain(m, control);
            return EINVAL;
        }
        if (control != nullptr)
            m_freem(control);
        // From here the send buffer owns m, so it must not be freed even if tcp_output returns an
        // error.
        sbappendstream(&so->so_snd, m);
        return tcp_output(tp);
    case PRU_ABORT:
        (void)tcp_drop(tp, ECONNABORTED);
        return 0;
    case PRU_SENSE:
        return tcp_sense(ops, pcb, m, nam);
    case PRU_RCVOOB:
        if (control != nullptr && control->m_len) {
            drop_chain(m, control);
            return EINVAL;
        }
        // For this request nam is not an mbuf but the receive flags, such as MSG_PEEK, carried as
        // a pointer.
        return tcp_rcvoob(so, tp, m, static_cast<int>(reinterpret_cast<intptr_t>(nam)));
    case PRU_SENDOOB:
        if (control != nullptr && control->m_len) {
            drop_chain(m, control);
            return EINVAL;
        }
        if (control != nullptr)
            m_freem(control);
        return tcp_sendoob(so, tp, m);
    case PRU_CONNECT2:
        return EOPNOTSUPP;
    default:
        panic("tcp_usrreq");
    }
}

// Reads or sets an option. A get puts a newly allocated mbuf in *mp for the caller; a set at the
// TCP level consumes the mbuf in *mp and clears the pointer, whether or not it succeeds.
int tcp_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    const struct inet_family_ops *ops = inet_family(so->so_proto->pr_domain->dom_family);
    struct inpcb_hdr *pcb = pcb_of(so);
    struct tcpcb *tp = tcb_of(pcb);
    if (ops == nullptr || pcb == nullptr || tp == nullptr) {
        if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
            m_freem(*mp);
            *mp = nullptr;
        }
        return ECONNRESET;
    }
    if (level != IPPROTO_TCP) {
        if (optname == SO_SNDBUF)
            tcp_check_sndbuf(so, tp);
        return ops->ctloutput(op, so, level, optname, mp);
    }
    if (op == PRCO_GETOPT) {
        struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
        if (m == nullptr)
            return ENOBUFS;
        int32_t v;
        switch (optname) {
        case TCP_NODELAY:
            // Gives the flag bit itself rather than 1, so a client should test for nonzero.
            v = static_cast<int32_t>(tp->t_flags & TF_NODELAY);
            break;
        case TCP_MAXSEG:
            v = tp->t_peermss;
            break;
        case TCP_KEEPIDLE:
            v = static_cast<int32_t>(tp->t_keepidle / 2);
            break;
        case PLAT_TCP_INFO:
            // Filled in place, so the structure must fit the data area of a single plain mbuf.
            fill_tcp_info(tp, mtod(m, struct plat_tcp_info *));
            m->m_len = sizeof(struct plat_tcp_info);
            *mp = m;
            return 0;
        case TCP_CONGCTL: {
            const char *name = tcp_congctl_bystruct(tp->t_congctl);
            size_t n = name != nullptr ? std::strlen(name) : 0;
            // The reply has a fixed length, so the field is cleared first to pad a shorter name
            // with zeros.
            std::memset(mtod(m, char *), 0, TCPCC_MAXLEN + 2);
            if (n)
                std::memcpy(mtod(m, char *), name, n);
            m->m_len = TCPCC_MAXLEN + 2;
            *mp = m;
            return 0;
        }
        default:
            m_free(m);
            return ENOPROTOOPT;
        }
        std::memcpy(mtod(m, void *), &v, sizeof v);
        m->m_len = sizeof v;
        *mp = m;
        return 0;
    }
    struct mbuf *m = mp != nullptr ? *mp : nullptr;
    int error = 0;
    int32_t v = 0;
    // A short value is not an error yet, because TCP_CONGCTL takes a name and not an integer.
    bool have_int = m != nullptr && m->m_len >= static_cast<int>(sizeof v);
    if (have_int)
        std::memcpy(&v, mtod(m, const void *), sizeof v);
    if (m == nullptr) {
        error = EINVAL;
    } else {
        switch (optname) {
        case TCP_NODELAY:
            if (!have_int)
                error = EINVAL;
            else if (v)
                tp->t_flags |= TF_NODELAY;
            else
                tp->t_flags &= ~TF_NODELAY;
            break;
        // The size can only be lowered, as the present value is the upper bound: after setting
        // 1000, a request for 1200 fails.
        case TCP_MAXSEG:
            // A floor keeps the segment size above what timestamps, SACK blocks and IP options
            // take of it: a client may not make every segment empty.
            if (have_int && v >= TCP_MAXSEG_MIN && v <= tp->t_peermss)
                tp->t_peermss = static_cast<uint16_t>(v);
            else
                error = EINVAL;
            break;
        case TCP_KEEPIDLE:
            // Zero or a negative time would re-arm the keepalive timer without end.
            if (have_int && v >= 1 && v <= TCP_KEEPIDLE_MAX) {
                // Seconds become slow ticks, so 60 is stored as 120. The timer is restarted only
                // in ESTABLISHED; during connection set-up it holds the time limit for the
                // attempt, which must not be replaced.
                tp->t_keepidle = static_cast<uint32_t>(v) * 2;
                if (tp->t_state == TCPS_ESTABLISHED)
                    tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
            } else {
                error = EINVAL;
            }
            break;
        case TCP_CONGCTL: {
            // Zero-filled and longer than the most that is copied, so the name ends in a zero byte
            // even if the client sent none.
            char name[TCPCC_MAXLEN + 2] = {};
            size_t n = static_cast<size_t>(m->m_len) < TCPCC_MAXLEN ? static_cast<size_t>(m->m_len) : TCPCC_MAXLEN;
            std::memcpy(name, mtod(m, const char *), n);
            error = tcp_congctl_select(tp, name);
            break;
        }
        default:
            error = ENOPROTOOPT;
            break;
        }
    }
    // Freed on success and failure alike, and the pointer is cleared so that the caller does not
    // free it again.
    if (m != nullptr) {
        m_freem(m);
        *mp = nullptr;
    }
    return error;
}

}  // extern "C"

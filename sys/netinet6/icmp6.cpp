// ICMPv6 (RFC 4443): input (checks, counts, echo answers, neighbour discovery and listener
// messages handed on, errors turned into control events for the protocol they quote), the
// errors the stack sends with the suppression rules of section 2.4 and a rate limit, and the
// reflection of a message back to its sender.
#include "sys/netinet6/icmp6_var.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/mld6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

extern "C" {
// Sorts received messages by type and builds outgoing ones, both around a single mbuf chain.
// icmp6_input checks length and checksum, lets handlers work on copies, turns errors into an event
// for notify_error and ends by giving the original to the raw sockets. Outgoing errors start in
// icmp6_error, or in icmp6_error2 when the addresses still lack their zone. Errors, echo replies
// and node information replies meet in icmp6_reflect, which expects type and code set and the
// addresses still in received order, and which computes the checksum last. icmp6_input,
// icmp6_error, icmp6_error2 and icmp6_reflect take over the packet, so a caller must not touch it
// afterwards. The counters, the settings and one rate window are shared by the whole stack.
uint64_t icmp6stat[ICMP6_NSTATS];
// Errors allowed per second, for the whole host; icmp6_ratelimit passes it to ppsratecheck on each
// call, so a change takes effect at once.
int icmp6errppslim = 100;
int icmp6_rediraccept = 1;
int icmp6_redirtimeout = 600;
// A bit mask, not a plain switch: the value 1 answers name queries alone, 3 adds address queries,
// and 0 makes icmp6_input skip ni6_input altogether.
int icmp6_nodeinfo = 1;
int icmp6_mtudisc_hiwat = 1280;
int icmp6_mtudisc_lowat = 256;
/* The parts that take these messages (their subsystems define them). */
void nd6_rs_input(struct mbuf *m, int off, int icmp6len);
// This handler, the router solicitation one and the redirect one are weak symbols: in a build
// without their subsystem the address is null, so icmp6_input must test it before the call.
void nd6_ra_input(struct mbuf *m, int off, int icmp6len);
void icmp6_redirect_input(struct mbuf *m, int off);
struct mbuf *ni6_input(struct mbuf *m, int off);
#pragma weak nd6_rs_input
#pragma weak nd6_ra_input
#pragma weak icmp6_redirect_input
}

namespace {

// The window ppsratecheck works on: when the current second began and, in err_pps, how many errors
// were asked for in it. Both belong together and are changed through icmp6_ratelimit.
struct timeval err_last;
int err_pps;

// Reads straight from the first buffer, so the IPv6 header must be contiguous there.
const uint8_t *src_of(const struct mbuf *m) { return mtod(m, const uint8_t *) + IP6H_SRC; }

// len bytes in front of the packet, in the first buffer's own room when it has it (the
// packet length grows either way; m_prepend leaves that to its caller). Null: no buffer, the
// packet is freed.
struct mbuf *prepend(struct mbuf *m, int len)
{
    // Room in front is not enough: a cluster shared with another chain may hold that chain's data
    // there, so the buffer must be writable as well. With 64 bytes free and len 48 the data
    // pointer just moves back by 48.
    if (m_leadingspace(m) >= len && m_writable(m)) {
        m->m_data -= len;
        m->m_len += len;
    } else if ((m = m_prepend(m, len, M_DONTWAIT)) == nullptr) {
        return nullptr;
    }
    m->m_pkthdr.len += len;
    return m;
}

// A full copy for a consumer, or the packet itself when none can be made.
struct mbuf *copy_for(struct mbuf *m) { return m_copym(m, 0, M_COPYALL, M_DONTWAIT); }

// Answers an echo request by changing a copy into the reply: identifier, sequence number and
// payload stay as received, and icmp6_reflect turns the addresses round and computes the new
// checksum.
void echo_reply(struct mbuf *m, int off)
{
    struct mbuf *n = copy_for(m);
    bool own = false;
    // m_copym shares clusters instead of copying them, so writing the reply type into one would
    // also change the request the raw sockets are about to see. Such a copy, or one whose header
    // is not within the first buffer, is replaced by a deep copy.
    if (n != nullptr && (((n->m_flags & M_EXT) && !m_writable(n)) || n->m_len < off + ICMP6_HDR_LEN)) {
        struct mbuf *d = m_dup(n, 0, M_COPYALL, M_DONTWAIT);
        m_freem(n);
        n = d;
    }
    if (n == nullptr) {
        n = m;
        own = true;
    }
    // Only the message header need be contiguous: behind a long chain of extension headers
    // the reply cannot have all of them in its first buffer (reflection takes them off).
    auto *ic = static_cast<uint8_t *>(ip6_exthdr_get(&n, off, ICMP6_HDR_LEN));
    if (ic == nullptr)
        return;
    icmp6h_set_type(ic, ICMP6_ECHO_REPLY);
    icmp6h_set_code(ic, 0);
    icmp6_statinc(ICMP6_STAT_REFLECT);
    icmp6_statinc(ICMP6_STAT_OUTHIST + ICMP6_ECHO_REPLY);
    icmp6_reflect(n, off);
    (void)own;
}

// The control event of an error, delivered to the protocol the quoted packet was for.
void notify_error(struct mbuf *m, int off, int icmp6len, int code)
{
    // The message must hold its own 8-byte header and a whole quoted IPv6 header, 48 bytes
    // together; with less there are no addresses or next header to find the protocol by.
    if (icmp6len < ICMP6_HDR_LEN + IP6_HDR_LEN) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    // The quoted header may be spread over several buffers, so it is copied to the stack and read
    // from there.
    uint8_t quoted[IP6_HDR_LEN];
    m_copydata(m, off + ICMP6_HDR_LEN, IP6_HDR_LEN, quoted);
    // The quoted packet is read through the chain walker from the quoted header on: offsets
    // of a walk that starts at 40 there are shifted by where the quote begins.
    struct ip6_chain_walk w;
    // With the message at off 40 the quote begins at 48. The walker counts from the quote's own
    // start, so its offset 40, just behind the quoted IPv6 header, is byte 88 of the packet.
    uint32_t base = static_cast<uint32_t>(off + ICMP6_HDR_LEN);
    ip6_ext_walk_start(&w, ip6h_nxt(quoted), static_cast<uint32_t>(m->m_pkthdr.len) - base);
    struct shifted {
        struct mbuf *m;
        uint32_t base;
    } sh = {m, base};
    auto rd = [](const void *p, uint32_t o, void *buf, uint32_t len) -> int {
        auto *s = static_cast<const shifted *>(p);
        return ip6_read_chain(s->m, s->base + o, buf, len);
    };
    struct in6_addr finaldst;
    std::memcpy(&finaldst, quoted + IP6H_DST, 16);
    struct ip6_ext e;
    int r;
    while ((r = ip6_ext_next(&sh, rd, &w, &e, 0)) == 1) {
        // While a type 0 routing header has segments left, the quoted destination is just the next
        // hop and the real one is the last address listed. The length field counts 8-byte units,
        // two per address: a length of 4 gives n = 2, and the address is read 16 bytes into the
        // list. Odd or zero lengths are ignored.
        if (e.type == IP6_NXT_ROUTING && e.head[IP6R_TYPE] == IP6R_TYPE0 && e.head[IP6R_SEGLEFT] != 0 &&
            e.head[IP6E_LEN] % 2 == 0 && e.head[IP6E_LEN] != 0) {
            int n = e.head[IP6E_LEN] / 2;
            if (rd(&sh, e.off + IP6R0_ADDRS + 16 * static_cast<uint32_t>(n - 1), &finaldst, 16) != 0)
                break;
        }
    }
    // A negative result means the quoted chain could not be followed to its upper protocol, so
    // there is nobody to notify.
    if (r < 0) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    struct sockaddr_in6 src, dst;
    sockaddr_in6_init(&src, reinterpret_cast<const struct in6_addr *>(quoted + IP6H_SRC));
    sockaddr_in6_init(&dst, &finaldst);
    // Addresses on the wire carry no zone. The one of the receiving interface is embedded so that
    // link-local addresses compare equal to those kept by the protocols; without an interface no
    // event can be delivered.
    if (ifp == nullptr || in6_setscope(&src.sin6_addr, ifp, nullptr) != 0 ||
        in6_setscope(&dst.sin6_addr, ifp, nullptr) != 0)
        return;
    src.sin6_flowinfo = hton32(ip6h_flow(quoted) & IP6_FLOWLABEL_MASK);
    uint8_t *icmp6 = static_cast<uint8_t *>(ip6_exthdr_get(&m, off, ICMP6_HDR_LEN));
    if (icmp6 == nullptr)
        return;
    // The MTU is kept in a local variable and passed by pointer. Like the quoted header and the
    // addresses in p, it lives on this stack frame, so a control input handler must copy what it
    // wants to keep.
    uint32_t mtu = icmp6h_data32(icmp6);
    struct ip6ctlparam p;
    std::memset(&p, 0, sizeof p);
    p.ip6c_m = m;
    p.ip6c_icmp6 = icmp6;
    p.ip6c_ip6 = quoted;
    // The upper header's place counted from the start of the whole packet, since ip6c_m is the
    // whole chain: a quote at 48 without extension headers gives 48 + 40 = 88.
    p.ip6c_off = static_cast<int>(base + w.off);
    p.ip6c_src = reinterpret_cast<const struct sockaddr *>(&src);
    p.ip6c_finaldst = &finaldst;
    p.ip6c_cmdarg = icmp6h_type(icmp6) == ICMP6_PACKET_TOO_BIG ? &mtu : nullptr;
    p.ip6c_nxt = w.nxt;
    // ip6_protox turns the protocol number the walk ended on into an index of the protocol switch;
    // an entry without a control input function simply gets no event.
    struct protosw *pr = &inet6sw[ip6_protox[w.nxt]];
    if (pr->pr_ctlinput != nullptr)
        pr->pr_ctlinput(code, reinterpret_cast<const struct sockaddr *>(&dst), &p);
}

// The per-interface input counter of each type.
int in_slot(int type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return ICMP6_IFS_IN_DSTUNREACH;
    case ICMP6_PACKET_TOO_BIG: return ICMP6_IFS_IN_PKTTOOBIG;
    case ICMP6_TIME_EXCEEDED: return ICMP6_IFS_IN_TIMEEXCEED;
    case ICMP6_PARAM_PROB: return ICMP6_IFS_IN_PARAMPROB;
    case ICMP6_ECHO_REQUEST: return ICMP6_IFS_IN_ECHO;
    case ICMP6_ECHO_REPLY: return ICMP6_IFS_IN_ECHOREPLY;
    case MLD_LISTENER_QUERY: return ICMP6_IFS_IN_MLDQUERY;
    case MLD_LISTENER_REPORT: return ICMP6_IFS_IN_MLDREPORT;
    case MLD_LISTENER_DONE: return ICMP6_IFS_IN_MLDDONE;
    case ND_ROUTER_SOLICIT: return ICMP6_IFS_IN_ROUTERSOLICIT;
    case ND_ROUTER_ADVERT: return ICMP6_IFS_IN_ROUTERADVERT;
    case ND_NEIGHBOR_SOLICIT: return ICMP6_IFS_IN_NEIGHBORSOLICIT;
    case ND_NEIGHBOR_ADVERT: return ICMP6_IFS_IN_NEIGHBORADVERT;
    case ND_REDIRECT: return ICMP6_IFS_IN_REDIRECT;
    default: return -1;
    }
}

// The sending counterpart of in_slot, with the same -1 for types not counted one by one.
int out_slot(int type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return ICMP6_IFS_OUT_DSTUNREACH;
    case ICMP6_PACKET_TOO_BIG: return ICMP6_IFS_OUT_PKTTOOBIG;
    case ICMP6_TIME_EXCEEDED: return ICMP6_IFS_OUT_TIMEEXCEED;
    case ICMP6_PARAM_PROB: return ICMP6_IFS_OUT_PARAMPROB;
    case ICMP6_ECHO_REQUEST: return ICMP6_IFS_OUT_ECHO;
    case ICMP6_ECHO_REPLY: return ICMP6_IFS_OUT_ECHOREPLY;
    case MLD_LISTENER_QUERY: return ICMP6_IFS_OUT_MLDQUERY;
    case MLD_LISTENER_REPORT: return ICMP6_IFS_OUT_MLDREPORT;
    case MLD_LISTENER_DONE: return ICMP6_IFS_OUT_MLDDONE;
    case ND_ROUTER_SOLICIT: return ICMP6_IFS_OUT_ROUTERSOLICIT;
    case ND_ROUTER_ADVERT: return ICMP6_IFS_OUT_ROUTERADVERT;
    case ND_NEIGHBOR_SOLICIT: return ICMP6_IFS_OUT_NEIGHBORSOLICIT;
    case ND_NEIGHBOR_ADVERT: return ICMP6_IFS_OUT_NEIGHBORADVERT;
    case ND_REDIRECT: return ICMP6_IFS_OUT_REDIRECT;
    default: return -1;
    }
}

}  // namespace

extern "C" {

void icmp6_init(void)
{
    icmp6_redirect_init();
    mld_init();
}

// Consumes the packet on each path: *mp is cleared at the start and the result is IPPROTO_DONE
// throughout, so the caller's header loop stops here.
int icmp6_input(struct mbuf **mp, int *offp, int)
{
    struct mbuf *m = *mp;
    int off = *offp;
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    int icmp6len = m->m_pkthdr.len - off;
    icmp6_ifstat_inc(ifp, ICMP6_IFS_IN_MSG);
    *mp = nullptr;
    if (icmp6len < ICMP6_HDR_LEN) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        icmp6_ifstat_inc(ifp, ICMP6_IFS_IN_ERROR);
        m_freem(m);
        return IPPROTO_DONE;
    }
    // Makes the 8-byte header contiguous, which may replace the chain behind m. On null the packet
    // has already been freed, hence no m_freem here.
    uint8_t *icmp6 = static_cast<uint8_t *>(ip6_exthdr_get(&m, off, ICMP6_HDR_LEN));
    if (icmp6 == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return IPPROTO_DONE;
    }
    // The sum covers the pseudo-header and the message up to its end, and zero means it is
    // correct. It is checked before type and code are acted on, so a damaged message cannot
    // trigger a reply or an event.
    if (int sum = in6_cksum(m, IPPROTO_ICMPV6, static_cast<uint32_t>(off), static_cast<uint32_t>(icmp6len))) {
        nd6log(LOG_ERR, "ICMP6 checksum error(%d|%x) %s\n", icmp6h_type(icmp6), sum,
               ip6_sprintf(reinterpret_cast<const struct in6_addr *>(src_of(m))));
        icmp6_statinc(ICMP6_STAT_CHECKSUM);
        icmp6_ifstat_inc(ifp, ICMP6_IFS_IN_ERROR);
        m_freem(m);
        return IPPROTO_DONE;
    }
    int type = icmp6h_type(icmp6), code = icmp6h_code(icmp6);
    icmp6_statinc(ICMP6_STAT_INHIST + type);
    if (int slot = in_slot(type); slot >= 0)
        icmp6_ifstat_inc(ifp, slot);
    // Stays -1 unless the message is an error to be reported to a protocol; the switch sets it and
    // notify_error runs once, after the switch.
    int event = -1;
    auto badcode = [] { icmp6_statinc(ICMP6_STAT_BADCODE); };
    auto badlen = [] { icmp6_statinc(ICMP6_STAT_BADLEN); };
    // A consumer gets a copy; when none can be made it takes the packet and raw sockets see
    // nothing of it.
    auto hand = [&](auto fn) {
        struct mbuf *n = copy_for(m);
        if (n == nullptr) {
            fn(m);
            m = nullptr;
        } else {
            fn(n);
        }
    };
    switch (type) {
    case ICMP6_DST_UNREACH:
        if (code == ICMP6_DST_UNREACH_ADMIN)
            icmp6_ifstat_inc(ifp, ICMP6_IFS_IN_ADMINPROHIB);
        // No route (0) and beyond scope (2) count as an unreachable network. A code of 5 is
        // counted as bad and leaves event at -1, so no protocol hears of it, yet the message still
        // goes on to the raw sockets.
        switch (code) {
        case 0:
        case 2: event = PRC_UNREACH_NET; break;
        case 1: event = PRC_UNREACH_PROTOCOL; break;
        case 3: event = PRC_HOSTDEAD; break;
        case 4: event = PRC_UNREACH_PORT; break;
        default: badcode(); break;
        }
        break;
    // The code is not looked at here: a nonzero one does not stop the MTU from reaching the
    // protocol.
    case ICMP6_PACKET_TOO_BIG:
        event = PRC_MSGSIZE;
        break;
    case ICMP6_TIME_EXCEEDED:
        if (code == 0)
            event = PRC_TIMXCEED_INTRANS;
        else if (code == 1)
            event = PRC_TIMXCEED_REASS;
        else
            badcode();
        break;
    case ICMP6_PARAM_PROB:
        // Code 1, an unrecognized next header, means the peer lacks the protocol, so it is
        // reported like an unreachable protocol; a bad field or option becomes a parameter
        // problem.
        if (code == 1)
            event = PRC_UNREACH_PROTOCOL;
        else if (code == 0 || code == 2)
            event = PRC_PARAMPROB;
        else
            badcode();
        break;
    case ICMP6_ECHO_REQUEST:
        if (code != 0)
            badcode();
        else
            echo_reply(m, off);
        break;
    // Nothing in the stack waits for echo replies; a program that sent the request gets them
    // through its raw socket at the end of this function.
    case ICMP6_ECHO_REPLY:
        if (code != 0)
            badcode();
        break;
    case MLD_LISTENER_QUERY:
    case MLD_LISTENER_REPORT:
        // 24 bytes are the 8-byte header with its timer fields and the 16-byte group address, the
        // least a listener message can have.
        if (icmp6len < 24)
            badlen();
        else
            hand([&](struct mbuf *n) { mld_input(n, off); });
        break;
    // Listener done messages have no handler here: a short one is counted, and either way the
    // message continues to the raw sockets.
    case MLD_LISTENER_DONE:
        if (icmp6len < 24)
            badlen();
        break;
    case ND_ROUTER_SOLICIT:
        if (code != 0)
            badcode();
        else if (&nd6_rs_input != nullptr)
            hand([&](struct mbuf *n) { nd6_rs_input(n, off, icmp6len); });
        break;
    case ND_ROUTER_ADVERT:
        if (code != 0)
            badcode();
        else if (icmp6len < 16)
            badlen();
        else if (&nd6_ra_input != nullptr)
            hand([&](struct mbuf *n) { nd6_ra_input(n, off, icmp6len); });
        break;
    case ND_NEIGHBOR_SOLICIT:
        if (code != 0)
            badcode();
        else if (icmp6len < 24)
            badlen();
        else
            hand([&](struct mbuf *n) { nd6_ns_input(n, off, icmp6len); });
        break;
    case ND_NEIGHBOR_ADVERT:
        if (code != 0)
            badcode();
        else if (icmp6len < 24)
            badlen();
        else
            hand([&](struct mbuf *n) { nd6_na_input(n, off, icmp6len); });
        break;
    case ND_REDIRECT:
        // A redirect holds the 8-byte header, the target and the destination address: 8 + 16 + 16
        // = 40.
        if (code != 0)
            badcode();
        else if (icmp6len < 40)
            badlen();
        else if (&icmp6_redirect_input != nullptr)
            hand([&](struct mbuf *n) { icmp6_redirect_input(n, off); });
        break;
    case ICMP6_ROUTER_RENUMBERING:
        if (code != 0 && code != 1)
            badcode();
        else if (icmp6len < 16)
            badlen();
        break;
    case ICMP6_NI_QUERY:
        // The reply carries the query's fixed header only: its message follows at 40.
        if (icmp6_nodeinfo != 0)
            hand([&](struct mbuf *n) {
                if (struct mbuf *reply = ni6_input(n, off)) {
                    icmp6_statinc(ICMP6_STAT_REFLECT);
                    icmp6_statinc(ICMP6_STAT_OUTHIST + ICMP6_NI_REPLY);
                    icmp6_reflect(reply, IP6_HDR_LEN);
                }
            });
        break;
    case ICMP6_NI_REPLY:
        if (code != 0)
            badcode();
        break;
    // Listed so that they pass to the raw sockets without the log line for unknown types.
    case 200:
    case 201:
        break;
    default:
        nd6log(LOG_DEBUG, "icmp6_input: unknown type %d(src=%s, dst=%s, ifid=%d)\n", type,
               ip6_sprintf(reinterpret_cast<const struct in6_addr *>(src_of(m))),
               ip6_sprintf(reinterpret_cast<const struct in6_addr *>(mtod(m, uint8_t *) + IP6H_DST)),
               ifp != nullptr ? ifp->if_index : 0);
        // An unknown error type is still announced to the protocol it quotes, with PRC_NCMDS in
        // place of a specific event; an unknown informational type goes to the raw sockets alone.
        if (icmp6_type_is_error(static_cast<uint8_t>(type)))
            event = PRC_NCMDS;
        break;
    }
    // hand cleared m because its consumer took the original, so there is no packet left to pass
    // on.
    if (m == nullptr)
        return IPPROTO_DONE;
    // The event comes first, because the raw input below takes the packet over.
    if (event >= 0)
        notify_error(m, off, icmp6len, event);
    icmp6_rip6_input(&m, off);
    return IPPROTO_DONE;
}

// hist points at the first of a block of counters, and the sums below need the constants of one
// type to be consecutive: unreachable code 3 lands in slot 3, time exceeded code 1 one behind the
// transit slot. A type or code outside the known ranges goes to the unknown slot.
void icmp6_errcount(uint64_t *hist, int type, int code)
{
    int slot = ICMP6_ERRSTAT_UNKNOWN;
    switch (type) {
    case ICMP6_DST_UNREACH:
        if (code >= 0 && code <= 4)
            slot = code;
        break;
    case ICMP6_PACKET_TOO_BIG:
        slot = ICMP6_ERRSTAT_PACKET_TOO_BIG;
        break;
    case ICMP6_TIME_EXCEEDED:
        if (code == 0 || code == 1)
            slot = ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT + code;
        break;
    case ICMP6_PARAM_PROB:
        if (code >= 0 && code <= 2)
            slot = ICMP6_ERRSTAT_PARAMPROB_HEADER + code;
        break;
    case ND_REDIRECT:
        slot = ICMP6_ERRSTAT_REDIRECT;
        break;
    default:
        break;
    }
    hist[slot]++;
}

// Returns 1 when the error must not be sent. The address, type and code are ignored: one budget
// serves all destinations, so a burst of errors towards one host also holds back those for others.
int icmp6_ratelimit(const struct in6_addr *, int, int)
{
    if (!ppsratecheck(&err_last, &err_pps, icmp6errppslim)) {
        icmp6_statinc(ICMP6_STAT_TOOFREQ);
        return 1;
    }
    return 0;
}

// Takes the offending packet, with zones embedded in its addresses, and sends it back quoted
// behind a new header. The packet is consumed whether or not an error goes out.
void icmp6_error(struct mbuf *m, int type, int code, int param)
{
    // Counted before the suppression rules are applied, so these two counters show errors asked
    // for; those really built are counted by type further down.
    icmp6_statinc(ICMP6_STAT_ERROR);
    icmp6_errcount(icmp6stat + ICMP6_STAT_OUTERRHIST, type, code);
    // Quoting a packet that arrived encrypted would send its decrypted content back over the
    // network, so no error is sent for it.
    if (m->m_flags & M_DECRYPTED) {
        icmp6_statinc(ICMP6_STAT_CANTERROR);
        m_freem(m);
        return;
    }
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
        return;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    bool mcast = (m->m_flags & (M_BCAST | M_MCAST)) || ip6_addr_is_multicast(ip6h_dst(ip6));
    // Packet too big must answer multicast too, or path MTU discovery would not work for it, and
    // so must an unrecognized option that asks for a report. A hop limit running out on a
    // multicast packet stays silent. A source that does not name a single node rules out even the
    // exceptions.
    bool excepted = type == ICMP6_PACKET_TOO_BIG || (type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION);
    if ((mcast && !excepted) || ip6_addr_is_unspecified(ip6h_src(ip6)) || ip6_addr_is_multicast(ip6h_src(ip6))) {
        m_freem(m);
        return;
    }
    int nxt = -1;
    int off = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
    // A first fragment that stops short of its ICMPv6 header is answered all the same when that
    // missing header is the fault reported (RFC 7112); its type is unknown, so it is no error.
    bool chain_cut = type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN;
    if (off >= 0 && nxt == IPPROTO_ICMPV6 && !(chain_cut && m->m_pkthdr.len < off + ICMP6_HDR_LEN)) {
        uint8_t h[ICMP6_HDR_LEN];
        if (m->m_pkthdr.len < off + ICMP6_HDR_LEN) {
            icmp6_statinc(ICMP6_STAT_TOOSHORT);
            m_freem(m);
            return;
        }
        m_copydata(m, off, ICMP6_HDR_LEN, h);
        // An error about an error or a redirect could make two nodes answer each other without
        // end.
        if (icmp6_type_is_error(icmp6h_type(h)) || icmp6h_type(h) == ND_REDIRECT) {
            icmp6_statinc(ICMP6_STAT_CANTERROR);
            m_freem(m);
            return;
        }
    }
    // Checked after the other rules, so that errors which would be dropped anyway do not use up
    // the budget.
    if (icmp6_ratelimit(reinterpret_cast<const struct in6_addr *>(ip6h_src(ip6)), type, code)) {
        m_freem(m);
        return;
    }
    // A negative count makes m_adj cut from the tail: a packet 200 bytes over the limit is
    // adjusted by -200, keeping its headers, which the receiver needs to find the protocol.
    if (m->m_pkthdr.len >= ICMP6_ERR_QUOTE_MAX)
        m_adj(m, ICMP6_ERR_QUOTE_MAX - m->m_pkthdr.len);
    int preplen = IP6_HDR_LEN + ICMP6_HDR_LEN;
    uint8_t old[IP6_HDR_LEN];
    // The header is saved because, once room is made in front, it may lie in another buffer than
    // the start of the packet.
    m_copydata(m, 0, IP6_HDR_LEN, old);
    if ((m = prepend(m, preplen)) == nullptr) {
        nd6log(LOG_DEBUG, "ENOBUFS in icmp6_error %d\n", 435);
        return;
    }
    // Both the new headers and the quoted IPv6 header are written through plain pointers below, so
    // 40 + 8 + 40 = 88 bytes must be contiguous.
    if (m->m_len < preplen + IP6_HDR_LEN && (m = m_pullup(m, preplen + IP6_HDR_LEN)) == nullptr)
        return;
    uint8_t *nip6 = mtod(m, uint8_t *);
    // The outer header starts as a copy of the offending one, in its original direction:
    // icmp6_reflect reads the sender from it and turns it round.
    std::memcpy(nip6, old, IP6_HDR_LEN);
    uint8_t *quoted = nip6 + preplen;
    // The embedded zone has a meaning on this host alone and must not go out in the quote. The
    // outer copy keeps it, since it is needed to send the reply to a link-local sender.
    in6_clearscope(reinterpret_cast<struct in6_addr *>(quoted + IP6H_SRC));
    in6_clearscope(reinterpret_cast<struct in6_addr *>(quoted + IP6H_DST));
    icmp6h_init(nip6 + IP6_HDR_LEN, static_cast<uint8_t>(type), static_cast<uint8_t>(code), static_cast<uint32_t>(param));
    // Without a receiving interface, reflection asks for the hop limit with no interface to go by.
    m->m_pkthdr.rcvif = nullptr;
    icmp6_statinc(ICMP6_STAT_OUTHIST + type);
    icmp6_reflect(m, IP6_HDR_LEN);
}

// For callers whose packet still has its addresses as on the wire: the zone of ifp is embedded in
// both before icmp6_error judges and reflects them. The packet is freed when there is no interface
// or a zone cannot be set.
void icmp6_error2(struct mbuf *m, int type, int code, int param, struct ifnet *ifp)
{
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr)
        return;
    uint8_t *ip6 = mtod(m, uint8_t *);
    if (in6_setscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_SRC), ifp, nullptr) != 0 ||
        in6_setscope(reinterpret_cast<struct in6_addr *>(ip6 + IP6H_DST), ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    icmp6_error(m, type, code, param);
}

// Sends the message found at off back to the source of the IPv6 header at the front. The caller
// has already set type and code; header, length and checksum are made anew here, and the packet is
// consumed.
void icmp6_reflect(struct mbuf *m, int off)
{
    if (off < IP6_HDR_LEN) {
        nd6log(LOG_DEBUG, "sanity fail: off=%lx, sizeof(ip6)=%lx in %s:%d\n", static_cast<unsigned long>(off),
               static_cast<unsigned long>(IP6_HDR_LEN), "sys/netinet6/icmp6", 2022);
        m_freem(m);
        return;
    }
    // Both are read before the buffers are rearranged below.
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    struct in6_ifaddr *aux = ip6_getdstifaddr(m);
    // Extension headers of the request do not belong in the reply. With off 64, the first 40 bytes
    // are saved, 64 are cut and 40 put back, so the 24 bytes between are gone and the message
    // starts at 40.
    if (off > IP6_HDR_LEN) {
        uint8_t saved[IP6_HDR_LEN];
        m_copydata(m, 0, IP6_HDR_LEN, saved);
        m_adj(m, off);
        if ((m = prepend(m, IP6_HDR_LEN)) == nullptr)
            return;
        std::memcpy(mtod(m, void *), saved, IP6_HDR_LEN);
    }
    // Computed after the cut, so it is the length of the ICMPv6 message alone.
    int plen = m->m_pkthdr.len - IP6_HDR_LEN;
    if (m->m_len < IP6_HDR_LEN + ICMP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN + ICMP6_HDR_LEN)) == nullptr)
        return;
    uint8_t *ip6 = mtod(m, uint8_t *);
    struct in6_addr origdst, newdst;
    // Both addresses are copied out because the header they are in is overwritten before the
    // packet is sent.
    std::memcpy(&origdst, ip6 + IP6H_DST, 16);
    std::memcpy(&newdst, ip6 + IP6H_SRC, 16);
    const struct in6_addr *src = nullptr;
    constexpr int kNotSource = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY;
    // A reply should come from the address that was asked. That works for a unicast destination
    // that is ours and may be a source; a multicast, anycast or not yet usable one leaves src
    // null, and an address is selected by route instead.
    if (!ip6_addr_is_multicast(origdst.s6_addr)) {
        if (aux != nullptr) {
            if (!(aux->ia6_flags & kNotSource))
                src = IA6_IN6(aux);
        } else {
            struct sockaddr_in6 sa;
            sockaddr_in6_init(&sa, &origdst);
            struct ifaddr *ifa = ifa_ifwithaddr(reinterpret_cast<struct sockaddr *>(&sa), nullptr);
            if (ifa != nullptr && !(ifatoia6(ifa)->ia6_flags & kNotSource))
                src = IA6_IN6(ifatoia6(ifa));
        }
    }
    struct in6_addr chosen;
    if (src == nullptr) {
        struct sockaddr_in6 dsa;
        sockaddr_in6_init(&dsa, &newdst);
        struct route_cache ro;
        std::memset(&ro, 0, sizeof ro);
        int error = 0;
        src = in6_selectsrc(&dsa, nullptr, nullptr, &ro, nullptr, nullptr, &error);
        // The address is copied while the route is still held, so the reply does not depend on
        // what rtfree releases.
        if (src != nullptr)
            chosen = *src;
        if (ro.ro_rt != nullptr)
            rtfree(ro.ro_rt);
        if (src == nullptr) {
            nd6log(LOG_DEBUG, "icmp6_reflect: source can't be determined: dst=%s, error=%d\n", ip6_sprintf(&newdst),
                   error);
            m_freem(m);
            return;
        }
        src = &chosen;
    } else {
        chosen = *src;
        src = &chosen;
    }
    int hlim = in6_selecthlim(nullptr, rcvif);
    ip6h_init(ip6, 0, 0, static_cast<uint16_t>(plen), IPPROTO_ICMPV6, static_cast<uint8_t>(hlim), src->s6_addr,
              newdst.s6_addr);
    uint8_t *icmp6 = ip6 + IP6_HDR_LEN;
    int type = icmp6h_type(icmp6), code = icmp6h_code(icmp6);
    // The checksum field is part of what is summed, so it must be zero first. The checksum flags
    // are cleared too, since they describe the packet before it was rewritten.
    put_be16(icmp6, ICMP6H_CKSUM, 0);
    m->m_pkthdr.csum_flags = 0;
    icmp6h_set_cksum_raw(icmp6, static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, IP6_HDR_LEN,
                                                                 static_cast<uint32_t>(plen))));
    // The request may have come by link-layer multicast, but the reply is sent to one node and
    // must not carry those flags.
    m->m_flags &= ~(M_BCAST | M_MCAST);
    m->m_pkthdr.rcvif = nullptr;
    struct ifnet *outif = nullptr;
    // IPV6_MINMTU keeps the reply to the minimum MTU, so it does not depend on a known path MTU.
    // ip6_output takes the packet, which is why type and code were read beforehand for the count
    // below.
    if (ip6_output(m, nullptr, nullptr, IPV6_MINMTU, nullptr, nullptr, &outif) != 0 && outif != nullptr)
        icmp6_ifstat_inc(outif, ICMP6_IFS_OUT_ERROR);
    icmp6_count_output(outif, type, code);
}

// Counts a message on the interface it left by; when output chose none there is nowhere to count
// it. An administratively prohibited unreachable adds to three counters: all messages,
// unreachables and prohibited ones.
void icmp6_count_output(struct ifnet *outif, int type, int code)
{
    if (outif == nullptr)
        return;
    icmp6_ifstat_inc(outif, ICMP6_IFS_OUT_MSG);
    if (int slot = out_slot(type); slot >= 0)
        icmp6_ifstat_inc(outif, slot);
    if (type == ICMP6_DST_UNREACH && code == ICMP6_DST_UNREACH_ADMIN)
        icmp6_ifstat_inc(outif, ICMP6_IFS_OUT_ADMINPROHIB);
}

// Sets or reads a socket's type filter. On a set the option buffer is consumed whatever the
// result; on a get, success leaves a new buffer in *mp for the caller to free.
int icmp6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct mbuf *m = op == PRCO_SETOPT && mp != nullptr ? *mp : nullptr;
    struct in6pcb *in6p = sotoin6pcb(so);
    struct icmp6_filter *filt = in6p != nullptr ? in6p->in6p_icmp6filt : nullptr;
    int error = 0;
    if (level != IPPROTO_ICMPV6) {
        error = EINVAL;
    } else if (op != PRCO_SETOPT && op != PRCO_GETOPT) {
        error = 0;
    } else if (optname != ICMP6_FILTER) {
        error = ENOPROTOOPT;
    } else if (op == PRCO_SETOPT) {
        // The length must match exactly, as the filter is replaced as a whole; a shorter or longer
        // option leaves the old one in place.
        if (m == nullptr || m->m_len != static_cast<int>(sizeof(struct icmp6_filter)))
            error = EMSGSIZE;
        else if (filt == nullptr)
            error = EINVAL;
        else
            std::memcpy(filt, mtod(m, const void *), sizeof *filt);
    } else if (filt == nullptr) {
        error = EINVAL;
    } else {
        struct mbuf *r = m_get(M_WAIT, MT_SOOPTS);
        if (r == nullptr) {
            error = ENOBUFS;
        } else {
            std::memcpy(mtod(r, void *), filt, sizeof *filt);
            r->m_len = sizeof *filt;
            *mp = r;
        }
    }
    // m is non-null just for a set, so this never frees the buffer a get has put in *mp.
    if (m != nullptr) {
        m_freem(m);
        *mp = nullptr;
    }
    return error;
}

}  // extern "C"

// The syn cache: a listening socket holds each SYN it receives as a small entry in one global
// hash table (not as a socket and control block), answers it with SYN+ACK, retransmits on a
// timer, and makes the connected socket only when the peer's final ACK arrives. The table is
// bounded overall and per bucket, and its hash keys are drawn anew whenever it empties.
#include <cerrno>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_syncache.h"
#include "sys/netinet/tcp_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket.h"

extern "C" {

// Tracks connection attempts from the first SYN to the final ACK. A SYN is looked up by its
// address pair, answered, and then linked into a hash bucket and its listener's list with a timer
// running. The ACK unlinks the entry and makes a socket from it; a reset, repeated unreachables,
// eviction, time-out or the listener's end discards it. These paths share the buckets, the count
// and the hash keys, and syn_cache_init must run before the first insertion.
struct syn_cache_head tcp_syn_cache[TCP_SYN_CACHE_SIZE];
int syn_cache_count;
// Both keys go into each stored sc_hash, so they may change only while the table is empty;
// otherwise lookups would search the wrong buckets.
uint32_t syn_hash1, syn_hash2;
// Read at each insertion, which evicts at most one entry and adds one: a lowered limit stops
// growth but does not trim what is already there.
int tcp_syn_cache_limit = TCP_SYN_CACHE_LIMIT;
int tcp_syn_bucket_limit = TCP_SYN_BUCKET_LIMIT;

}  // extern "C"

struct pool syn_cache_pool;
POOL_INIT(syn_cache_pool, sizeof(struct syn_cache), 0, 0, 0, "synpl", nullptr);

namespace {

constexpr uint32_t kInitialRxt = 6;      // slow ticks before the first SYN+ACK retransmission
constexpr uint32_t kMaxWaited = 149;     // slow ticks an entry may wait in all
constexpr uint32_t kScaleNone = 0xff;

// The ends of an entry's socket addresses as received: the peer as source, the local side as
// destination. False for a family without a row.
bool ends_of(const struct sockaddr *src, const struct sockaddr *dst, struct inet_ends *e)
{
    const struct inet_family_ops *ops = inet_family(src->sa_family);
    if (ops == nullptr || ops->from_sockaddr(src, &e->src, &e->sport) != 0 ||
        ops->from_sockaddr(dst, &e->dst, &e->dport) != 0)
        return false;
    e->family = ops->family;
    return true;
}

// The peer's address and both ports, as stored, mixed with the table's keys; an IPv6 address
// enters as its first word against its last.
uint32_t hash_of(const struct sockaddr *src, const struct sockaddr *dst)
{
    struct inet_ends e;
    // A pair that cannot be read hashes to 0, so a lookup still searches a valid bucket and
    // compares addresses there.
    if (!ends_of(src, dst, &e))
        return 0;
    // Destination port in the high half, source port in the low: stored values 0x0050 and 0x1234
    // give 0x00501234.
    uint32_t p = (static_cast<uint32_t>(e.dport) << 16) + e.sport;
    if (e.family == AF_INET)
        return (e.src.v4.s_addr ^ syn_hash1) * (p ^ syn_hash2);
    uint32_t first, last;
    std::memcpy(&first, e.src.v6, 4);
    std::memcpy(&last, e.src.v6 + 12, 4);
    return ((first ^ last ^ syn_hash1) * (p ^ syn_hash2)) & 0x7fffffffu;
}

// Compares the whole structure, port and padding included, so two forms of one endpoint match only
// if their unused bytes agree as well.
bool same_address(const struct sockaddr *a, const struct sockaddr *b)
{
    return a->sa_len == b->sa_len && std::memcmp(a, b, a->sa_len) == 0;
}

// Takes an inserted entry off its bucket, its listener's list and the clock, but leaves its
// memory, options and route to the caller. An entry that was not inserted has null link pointers
// and must not come here.
void unlink_entry(struct syn_cache *sc)
{
    struct syn_cache_head *scp = &tcp_syn_cache[sc->sc_bucketidx];
    *sc->sc_bucketq.tqe_prev = sc->sc_bucketq.tqe_next;
    // When the tail goes, sch_last moves back to the previous link, or to sch_first if the bucket
    // is now empty, so the next append lands correctly.
    if (sc->sc_bucketq.tqe_next != nullptr)
        sc->sc_bucketq.tqe_next->sc_bucketq.tqe_prev = sc->sc_bucketq.tqe_prev;
    else
        scp->sch_last = sc->sc_bucketq.tqe_prev;
    scp->sch_length--;
    if (sc->sc_tp != nullptr) {
        *sc->sc_tpq.le_prev = sc->sc_tpq.le_next;
        if (sc->sc_tpq.le_next != nullptr)
            sc->sc_tpq.le_next->sc_tpq.le_prev = sc->sc_tpq.le_prev;
        sc->sc_tp = nullptr;
    }
    // A timer left running would fire on an entry already freed or being turned into a socket.
    callout_stop(&sc->sc_timer);
    syn_cache_count--;
}

// Frees what the entry still owns. syn_cache_get clears sc_ipopts and ro_rt after moving them to
// the new connection, which keeps them from being freed here.
void release_entry(struct syn_cache *sc)
{
    if (sc->sc_ipopts != nullptr)
        m_freem(sc->sc_ipopts);
    if (sc->sc_route.ro_rt != nullptr)
        rtfree(sc->sc_route.ro_rt);
    pool_put(&syn_cache_pool, sc);
}

void remove_and_release(struct syn_cache *sc)
{
    unlink_entry(sc);
    release_entry(sc);
}

void syn_cache_timer(void *arg);

// The smallest shift that lets a 16-bit window cover the listener's receive buffer.
uint8_t receive_shift(const struct socket *so)
{
    uint8_t s = 0;
    // For a buffer of 262144 bytes, shift 2 covers 262140 and is just too small, so the result is
    // 3.
    while (s < TCP_MAX_WINSHIFT && (static_cast<unsigned long>(TCP_MAXWIN) << s) < so->so_rcv.sb_hiwat)
        s++;
    return s;
}

}  // namespace

extern "C" {

void syn_cache_init(void)
{
    // An empty bucket's sch_last points at its own sch_first, so an append needs no special case
    // for the first entry.
    for (auto &b : tcp_syn_cache) {
        b.sch_first = nullptr;
        b.sch_last = &b.sch_first;
        b.sch_length = 0;
    }
}

// Sets *headp to the bucket whether or not an entry is found. Equal hashes do not prove a match,
// so both addresses are compared as well.
struct syn_cache *syn_cache_lookup(const struct sockaddr *src, const struct sockaddr *dst, struct syn_cache_head **headp)
{
    uint32_t hash = hash_of(src, dst);
    struct syn_cache_head *scp = &tcp_syn_cache[hash % TCP_SYN_CACHE_SIZE];
    *headp = scp;
    for (struct syn_cache *sc = scp->sch_first; sc != nullptr; sc = sc->sc_bucketq.tqe_next) {
        if (sc->sc_hash != hash)
            continue;
        if (same_address(&sc->sc_src.sa, src) && same_address(&sc->sc_dst.sa, dst))
            return sc;
    }
    return nullptr;
}

// Makes room, starts the timer and links the entry, whose two addresses must be filled in. The
// hash is computed here because the keys may have just been replaced, which makes the bucket of an
// earlier lookup useless.
void syn_cache_insert(struct syn_cache *sc, struct tcpcb *tp)
{
    if (syn_cache_count == 0) {
        syn_hash1 = arc4random();
        syn_hash2 = arc4random();
    }
    sc->sc_hash = hash_of(&sc->sc_src.sa, &sc->sc_dst.sa);
    sc->sc_bucketidx = static_cast<int>(sc->sc_hash % TCP_SYN_CACHE_SIZE);
    struct syn_cache_head *scp = &tcp_syn_cache[sc->sc_bucketidx];
    // Entries are appended at the tail, so the head is the oldest and is the one evicted.
    // Replacing one in a full bucket leaves the overall count as it was, so the overall limit is
    // tested only otherwise.
    if (scp->sch_length >= tcp_syn_bucket_limit) {
        TCP_STATINC(TCP_STAT_SC_BUCKETOVERFLOW);
        if (scp->sch_first != nullptr)
            remove_and_release(scp->sch_first);
    } else if (syn_cache_count >= tcp_syn_cache_limit) {
        TCP_STATINC(TCP_STAT_SC_OVERFLOWED);
        // Starts at the entry's own bucket and wraps: from 291 it goes on to 292, 0, 1, until a
        // bucket has an entry to give up.
        for (int i = 0; i < TCP_SYN_CACHE_SIZE; i++) {
            struct syn_cache_head *b = &tcp_syn_cache[(sc->sc_bucketidx + i) % TCP_SYN_CACHE_SIZE];
            if (b->sch_first != nullptr) {
                remove_and_release(b->sch_first);
                break;
            }
        }
    }
    sc->sc_rxttot = 0;
    sc->sc_rxtshift = 0;
    sc->sc_rxtcur = kInitialRxt;
    // Callouts count clock ticks: with hz at 100 and two slow ticks a second, 6 slow ticks become
    // 300.
    callout_reset(&sc->sc_timer, static_cast<int>(kInitialRxt) * (hz / PR_SLOWHZ_TCP), syn_cache_timer, sc);
    sc->sc_tp = tp;
    sc->sc_tpq.le_next = tp->t_sc.lh_first;
    if (tp->t_sc.lh_first != nullptr)
        tp->t_sc.lh_first->sc_tpq.le_prev = &sc->sc_tpq.le_next;
    tp->t_sc.lh_first = sc;
    // Points into the control block, so the entries must be gone before tp is freed;
    // syn_cache_cleanup sees to that.
    sc->sc_tpq.le_prev = &tp->t_sc.lh_first;
    sc->sc_bucketq.tqe_next = nullptr;
    sc->sc_bucketq.tqe_prev = scp->sch_last;
    *scp->sch_last = sc;
    scp->sch_last = &sc->sc_bucketq.tqe_next;
    scp->sch_length++;
    syn_cache_count++;
    TCP_STATINC(TCP_STAT_SC_ADDED);
}

// Builds the SYN+ACK from the stored entry, for the first answer, a repeated SYN and the timer
// alike. The segment in m, null from the timer, is freed first, so callers must not touch it
// afterwards, even on an error.
int syn_cache_respond(struct syn_cache *sc, struct mbuf *m)
{
    if (m != nullptr)
        m_freem(m);
    struct inet_ends e;
    if (!ends_of(&sc->sc_src.sa, &sc->sc_dst.sa, &e))
        return EAFNOSUPPORT;
    const struct inet_family_ops *wire = inet_family(e.family);
    // The entry keeps the ends as received, with the peer as source; the reply goes the other way.
    inet_ends_swap(&e);
    // Must equal what the tcp_put calls below write, since the header and packet lengths come from
    // it. With each option present it is 4 + 4 + 12 + 4 = 24, a TCP header of 44 bytes.
    unsigned optlen = TCPOLEN_MAXSEG + ((sc->sc_request_r_scale != 15) ? 4u : 0u) +
                      ((sc->sc_flags & SCF_TIMESTAMP) ? TCPOLEN_TSTAMP_APPA : 0u) +
                      ((sc->sc_flags & SCF_SACK_PERMIT) ? 4u : 0u);
    unsigned tlen = wire->hdrlen + TCP_HDR_LEN + optlen;
    m = tcp_segment_mbuf(MT_DATA, tlen, 0);
    if (m == nullptr)
        return ENOBUFS;
    m->m_len = m->m_pkthdr.len = static_cast<int>(tlen);
    m->m_pkthdr.rcvif = nullptr;
    uint8_t *net = mtod(m, uint8_t *);
    std::memset(net, 0, tlen);
    struct socket *so = sc->sc_tp != nullptr ? tcp_socket(sc->sc_tp) : nullptr;

    wire->put_header(net, &e, IPPROTO_TCP);
    uint8_t *th = net + wire->hdrlen;
    tcph_set_sport_raw(th, e.sport);
    tcph_set_dport_raw(th, e.dport);
    tcph_set_seq(th, sc->sc_iss);
    tcph_set_ack(th, sc->sc_irs + 1);
    tcph_set_hlen(th, TCP_HDR_LEN + optlen);
    uint8_t flags = TH_SYN | TH_ACK;
    // The window in a SYN segment is unscaled even when a shift is offered beside it, hence the
    // 16-bit cap in syn_cache_add.
    tcph_set_win(th, static_cast<uint16_t>(sc->sc_win));
    uint8_t *opt = th + TCP_HDR_LEN;
    opt += tcp_put_mss(opt, sc->sc_ourmaxseg);
    if (sc->sc_request_r_scale != 15)
        opt += tcp_put_wscale(opt, sc->sc_request_r_scale);
    // The base is tcp_now less the connection's offset: at tcp_now 1000 with offset 300 it is 700,
    // so six ticks later 306 is sent.
    if (sc->sc_flags & SCF_TIMESTAMP)
        opt += tcp_put_timestamp(opt, tcp_now - sc->sc_timebase, sc->sc_timestamp);
    if (sc->sc_flags & SCF_SACK_PERMIT)
        opt += tcp_put_sackperm(opt);
    struct inet_send how = {};
    if ((sc->sc_flags & SCF_ECN_PERMIT) && sc->sc_tp != nullptr && SEQ_GEQ(sc->sc_tp->snd_nxt, sc->sc_tp->snd_max)) {
        flags |= TH_ECE;
        TCP_STATINC(TCP_STAT_ECN_SHS);
        how.tclass = 0x2;
        TCP_STATINC(TCP_STAT_ECN_ECT);
    }
    tcph_set_flags(th, flags);
    // Comes after the flags and options because the sum covers them; the checksum field is still
    // zero from the memset.
    tcph_set_sum_raw(th, static_cast<uint16_t>(wire->cksum(m, IPPROTO_TCP, static_cast<int>(wire->hdrlen),
                                                           static_cast<int>(tlen - wire->hdrlen))));
    how.ro = &sc->sc_route;
    how.opts = sc->sc_ipopts;
    how.so = so;
    how.hops = -1;
    how.flags = wire->mtudisc() ? INET_SEND_MTUDISC : 0;
    return wire->output(m, &how);
}

// Returns 0 when no entry could be made and m is still the caller's, and 1 once m is consumed,
// even if the answer could not be sent.
int syn_cache_add(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th, unsigned, struct socket *so,
                  struct mbuf *m, const uint8_t *optp, int optlen, struct tcp_opt_info *oi)
{
    auto *tp = static_cast<struct tcpcb *>(sotoinpcb(so)->inp_ppcb);
    long win = tcp_rcv_space(so);
    if (win > TCP_MAXWIN)
        win = TCP_MAXWIN;
    struct inet_ends e;
    if (!ends_of(src, dst, &e))
        return 0;
    const struct inet_family_ops *wire = inet_family(e.family);
    struct mbuf *ipopts = wire->reply_options();

    // The SYN's options, read into a scratch control block as if it were listening.
    struct tcpcb tb;
    std::memset(&tb, 0, sizeof tb);
    tb.t_state = TCPS_LISTEN;
    if (optp != nullptr && optlen > 0) {
        tb.t_flags = tcp_do_rfc1323 ? (TF_REQ_SCALE | TF_REQ_TSTMP) : 0;
        (void)tcp_dooptions(&tb, optp, optlen, th, m, 0, oi);
    }

    struct syn_cache_head *scp;
    struct syn_cache *sc = syn_cache_lookup(src, dst, &scp);
    if (sc != nullptr) {
        // A repeated SYN: the same answer again; the entry's timer goes on as it was.
        TCP_STATINC(TCP_STAT_SC_DUPESYN);
        if (ipopts != nullptr) {
            if (sc->sc_ipopts != nullptr)
                m_freem(sc->sc_ipopts);
            sc->sc_ipopts = ipopts;
        }
        // The answer must echo this SYN's timestamp, not the first one's.
        sc->sc_timestamp = tb.ts_recent;
        if (syn_cache_respond(sc, m) == 0) {
            TCP_STATINC(TCP_STAT_SNDACKS);
            TCP_STATINC(TCP_STAT_SNDTOTAL);
        }
        return 1;
    }
    sc = static_cast<struct syn_cache *>(pool_get(&syn_cache_pool, 0));
    if (sc == nullptr) {
        if (ipopts != nullptr)
            m_freem(ipopts);
        return 0;
    }
    std::memset(sc, 0, sizeof *sc);
    callout_init(&sc->sc_timer);
    std::memcpy(&sc->sc_src, src, src->sa_len);
    std::memcpy(&sc->sc_dst, dst, dst->sa_len);
    sc->sc_ipopts = ipopts;
    sc->sc_irs = th->th_seq;
    sc->sc_iss = tcp_new_iss1(&e.dst, &e.src, ntoh16(e.dport), ntoh16(e.sport), inet_addrlen(e.family), 0);
    sc->sc_peermaxseg = oi->maxseg;
    // Reads the interface from m, so it has to precede syn_cache_respond, which frees m.
    sc->sc_ourmaxseg = static_cast<uint16_t>(tcp_mss_to_advertise(m->m_pkthdr.rcvif, e.family));
    sc->sc_win = static_cast<int>(win);
    sc->sc_timebase =
        tcp_now - tcp_ts_offset1(&e.dst, &e.src, ntoh16(e.dport), ntoh16(e.sport), inet_addrlen(e.family));
    sc->sc_timestamp = tb.ts_recent;
    // An option is agreed when we ask for it and the peer sent it.
    if ((tb.t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
        sc->sc_flags |= SCF_TIMESTAMP;
    if ((tb.t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE)) {
        sc->sc_requested_s_scale = tb.requested_s_scale;
        sc->sc_request_r_scale = receive_shift(so);
    } else {
        sc->sc_requested_s_scale = 15;
        sc->sc_request_r_scale = 15;
    }
    if ((tb.t_flags & TF_SACK_PERMIT) && tcp_do_sack)
        sc->sc_flags |= SCF_SACK_PERMIT;
    if ((th->th_flags & (TH_ECE | TH_CWR)) && tcp_do_ecn)
        sc->sc_flags |= SCF_ECN_PERMIT;
    // Needed before insertion, because syn_cache_respond finds the socket through it. Inserting
    // only after a successful send leaves no links or timer to undo on failure.
    sc->sc_tp = tp;
    if (syn_cache_respond(sc, m) == 0) {
        syn_cache_insert(sc, tp);
        TCP_STATINC(TCP_STAT_SNDACKS);
        TCP_STATINC(TCP_STAT_SNDTOTAL);
    } else {
        sc->sc_tp = nullptr;
        release_entry(sc);
        TCP_STATINC(TCP_STAT_SC_DROPPED);
    }
    return 1;
}

// Returns null when there is no entry, SYN_CACHE_CONSUMED when m has been used up, and otherwise
// the new socket. Once unlinked, the entry belongs to this function and each exit must release it.
struct socket *syn_cache_get(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th, unsigned,
                             unsigned, struct socket *so, struct mbuf *m)
{
    struct syn_cache_head *scp;
    struct syn_cache *sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr)
        return nullptr;
    // With sc_irs 1000 and a window of 65535, sequence numbers 1001 to 66536 pass. Anything else
    // gets the SYN+ACK again and the entry stays.
    if (th->th_ack != sc->sc_iss + 1 || SEQ_LEQ(th->th_seq, sc->sc_irs) ||
        SEQ_GT(th->th_seq, sc->sc_irs + 1 + static_cast<uint32_t>(sc->sc_win))) {
        (void)syn_cache_respond(sc, m);
        return SYN_CACHE_CONSUMED;
    }
    // Saved now because unlink_entry clears sc_tp. Unlinking before the socket is made keeps the
    // timer and eviction away from the entry.
    struct tcpcb *ltp = sc->sc_tp;
    unlink_entry(sc);

    struct socket *nso = sonewconn(so, SS_ISCONNECTED);
    // Declared ahead of the gotos, since C++ forbids jumping forward past an initialised variable.
    struct inpcb_hdr *pcb = nullptr;
    struct tcpcb *tp = nullptr;
    struct inet_ends e;
    if (nso == nullptr || !ends_of(&sc->sc_src.sa, &sc->sc_dst.sa, &e))
        goto resetandabort;
    pcb = static_cast<struct inpcb_hdr *>(nso->so_pcb);
    if (pcb == nullptr)
        goto resetandabort;
    {
        const struct inet_family_ops *pcbops = inet_family_of(pcb);
        struct mbuf *opts = inet_family(e.family)->reply_options();
        // A source route on the ACK wins over the SYN's. If the SYN's is used, its ownership moves
        // to the connection.
        if (opts == nullptr) {
            opts = sc->sc_ipopts;
            sc->sc_ipopts = nullptr;
        }
        pcbops->pcb_set_options(pcb, opts);
        // The route found for the SYN+ACK serves the connection.
        *pcbops->pcb_route_cache(pcb) = sc->sc_route;
        // The reference moved with the copy; left here, release_entry would free it under the
        // connection.
        sc->sc_route.ro_rt = nullptr;
        const struct inpcb_hdr *listener = static_cast<const struct inpcb_hdr *>(so->so_pcb);
        if (pcbops->pcb_connect_ends(pcb, listener, &e, m) != 0)
            goto resetandabort;
    }

    tp = static_cast<struct tcpcb *>(pcb->inph_ppcb);
    tp->t_family = e.family;
    tp->t_flags = ltp != nullptr ? (ltp->t_flags & TF_NODELAY) : 0;
    if (sc->sc_request_r_scale != 15) {
        tp->requested_s_scale = tp->snd_scale = sc->sc_requested_s_scale;
        tp->request_r_scale = tp->rcv_scale = sc->sc_request_r_scale;
        tp->t_flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
    }
    if (sc->sc_flags & SCF_TIMESTAMP)
        tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
    tp->ts_timebase = sc->sc_timebase;
    tp->t_template = tcp_template(tp);
    if (tp->t_template == nullptr) {
        (void)tcp_drop(tp, ENOBUFS);
        m_freem(m);
        release_entry(sc);
        TCP_STATINC(TCP_STAT_SC_ABORTED);
        return SYN_CACHE_CONSUMED;
    }
    tp->iss = sc->sc_iss;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->snd_high = tp->snd_fack = tp->iss;
    tp->irs = sc->sc_irs;
    tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
    tp->t_state = TCPS_SYN_RECEIVED;
    tcp_timer_arm(tp, TCPT_KEEP, TCPTV_KEEP_INIT);
    TCP_STATINC(TCP_STAT_ACCEPTS);
    if ((sc->sc_flags & SCF_SACK_PERMIT) && tcp_do_sack)
        tp->t_flags |= TF_WILL_SACK;
    if ((sc->sc_flags & SCF_ECN_PERMIT) && tcp_do_ecn)
        tp->t_flags |= TF_ECN_PERMIT;
    tp->t_ourmss = sc->sc_ourmaxseg;
    tcp_mss_from_peer(tp, sc->sc_peermaxseg);
    // A retransmitted SYN+ACK suggests loss, so sending starts with one segment instead of the
    // initial window.
    if (sc->sc_rxtshift)
        tp->snd_cwnd = tp->t_peermss;
    else
        tp->snd_cwnd = tcp_initial_window(tp, tp->t_peermss);
    tcp_rmx_rtt(tp);
    tp->snd_wl1 = sc->sc_irs;
    tp->rcv_up = sc->sc_irs + 1;
    tp->snd_up = tp->snd_una;
    // Our SYN took one sequence number, so sending goes on at iss + 1 while snd_una stays at iss.
    tp->snd_max = tp->snd_nxt = tp->iss + 1;
    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    // The SYN+ACK already offered this window: rcv_nxt 1001 and a window of 65535 put rcv_adv at
    // 66536.
    if (sc->sc_win > 0 && SEQ_GT(tp->rcv_nxt + static_cast<uint32_t>(sc->sc_win), tp->rcv_adv))
        tp->rcv_adv = tp->rcv_nxt + static_cast<uint32_t>(sc->sc_win);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_partialacks = -1;
    tp->t_dupacks = 0;
    TCP_STATINC(TCP_STAT_SC_COMPLETED);
    release_entry(sc);
    return nso;

resetandabort:
    (void)tcp_respond(nullptr, m, m, th, 0, th->th_ack, TH_RST);
    if (nso != nullptr)
        (void)soabort(nso);
    release_entry(sc);
    TCP_STATINC(TCP_STAT_SC_ABORTED);
    return SYN_CACHE_CONSUMED;
}

// Drops the entry for a reset numbered sc_irs or sc_irs + 1: with 1000 stored, 1000 and 1001 count
// and others are ignored.
void syn_cache_reset(struct sockaddr *src, struct sockaddr *dst, const struct tcphdr *th)
{
    struct syn_cache_head *scp;
    struct syn_cache *sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr)
        return;
    if (SEQ_LT(th->th_seq, sc->sc_irs) || SEQ_GT(th->th_seq, sc->sc_irs + 1))
        return;
    remove_and_release(sc);
    TCP_STATINC(TCP_STAT_SC_RESET);
}

void syn_cache_unreach(const struct sockaddr *src, const struct sockaddr *dst, const uint8_t *th)
{
    struct syn_cache_head *scp;
    struct syn_cache *sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr)
        return;
    // The header is the one we sent, so its sequence number must be that of our SYN+ACK.
    if (tcph_seq(th) != sc->sc_iss)
        return;
    // One unreachable may be a transient: drop only after a second one and some retries.
    if (!(sc->sc_flags & SCF_UNREACH) || sc->sc_rxtshift < 3) {
        sc->sc_flags |= SCF_UNREACH;
        return;
    }
    remove_and_release(sc);
    TCP_STATINC(TCP_STAT_SC_UNREACH);
}

// Ends because each removal also takes the entry off the head of this list.
void syn_cache_cleanup(struct tcpcb *tp)
{
    while (struct syn_cache *sc = tp->t_sc.lh_first)
        remove_and_release(sc);
}

}  // extern "C"

namespace {

void syn_cache_timer(void *arg)
{
    auto *sc = static_cast<struct syn_cache *>(arg);
    callout_ack(&sc->sc_timer);
    sc->sc_rxttot += sc->sc_rxtcur;
    // If the backoffs double from 1 and the clamp does not bite, the waits add up to 6, 18, 42, 90
    // and 186, so the fifth firing drops the entry after four retransmissions.
    if (sc->sc_rxtshift == TCP_MAXRXTSHIFT || sc->sc_rxttot > kMaxWaited) {
        TCP_STATINC(TCP_STAT_SC_TIMED_OUT);
        remove_and_release(sc);
        return;
    }
    TCP_STATINC(TCP_STAT_SC_RETRANSMITTED);
    (void)syn_cache_respond(sc, nullptr);
    // Raised before the table is read, so the next wait uses the next backoff; the test above
    // keeps the index within TCP_MAXRXTSHIFT.
    sc->sc_rxtshift++;
    TCPT_RANGESET(sc->sc_rxtcur, kInitialRxt * static_cast<uint32_t>(tcp_backoff[sc->sc_rxtshift]), TCPTV_MIN,
                  TCPTV_REXMTMAX);
    callout_reset(&sc->sc_timer, static_cast<int>(sc->sc_rxtcur) * (hz / PR_SLOWHZ_TCP), syn_cache_timer, sc);
}

}  // namespace

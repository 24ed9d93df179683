// Reassembly and SACK: the queue of data that arrived out of order, merged into disjoint
// blocks and delivered once the gap before it fills; the scoreboard of holes in what the peer
// holds, built from its SACK blocks (RFC 2018, 6675), which output retransmits from; and the
// D-SACK block that reports a duplicate (RFC 2883).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/so_user.h"
#include "sys/socket/socket.h"
#include "sys/socket/sockbuf.h"

extern "C" {

int tcp_sack_tp_maxholes = 32;
int tcp_sack_globalmaxholes = 1024;
int tcp_sack_globalholes = 0;

}  // extern "C"

struct pool tcpipqent_pool;
struct pool sackhole_pool;
POOL_INIT(tcpipqent_pool, sizeof(struct tcpipqent), 0, 0, 0, "tcpipqepl", nullptr);
POOL_INIT(sackhole_pool, sizeof(struct sackhole), 0, 0, 0, "sackholepl", nullptr);

namespace {

constexpr int kMaxSackBlocks = 3;

struct mbuf *last_of(struct mbuf *m)
{
    while (m->m_next != nullptr)
        m = m->m_next;
    return m;
}

// The storage a chain takes, counted as the receive buffer counts it.
uint32_t storage_of(const struct mbuf *m)
{
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next)
        n += SB_MSIZE_CHARGE + ((m->m_flags & M_EXT) ? static_cast<uint32_t>(m->m_ext.ext_size) : 0);
    return n;
}

// Takes an entry out of both lists; keeps it for reuse when none is kept yet.
void remove_entry(struct tcpcb *tp, struct tcpipqent *q, struct tcpipqent **reuse)
{
    TCP_TQ_REMOVE(&tp->segq, q, ipqe_q);
    TCP_TQ_REMOVE(&tp->timeq, q, ipqe_timeq);
    tp->t_segqlen--;
    if (*reuse == nullptr)
        *reuse = q;
    else
        tcpipqent_free(q);
}

// Delivers the first block when it starts at rcv_nxt. Returns its FIN bit.
int deliver_front(struct tcpcb *tp)
{
    if (!TCPS_HAVEESTABLISHED(tp->t_state))
        return 0;
    struct tcpipqent *q = TCP_TQ_FIRST(&tp->segq);
    if (q == nullptr || q->ipqe_seq != tp->rcv_nxt)
        return 0;
    tp->rcv_nxt += q->ipqe_len;
    int fin = static_cast<int>(q->ipqe_flags & TH_FIN);
    TCP_TQ_REMOVE(&tp->segq, q, ipqe_q);
    TCP_TQ_REMOVE(&tp->timeq, q, ipqe_timeq);
    tp->t_segqlen--;
    uint32_t charge = storage_of(q->ipqe_m);
    tp->t_segq_mbcnt = tp->t_segq_mbcnt > charge ? tp->t_segq_mbcnt - charge : 0;
    struct socket *so = tcp_socket(tp);
    if (so == nullptr || (so->so_state & SS_CANTRCVMORE))
        m_freem(q->ipqe_m);
    else
        sbappendstream(&so->so_rcv, q->ipqe_m);
    tcpipqent_free(q);
    if (so != nullptr)
        sorwakeup(so);
    return fin;
}

struct sackhole *insert_hole(struct tcpcb *tp, tcp_seq start, tcp_seq end, struct sackhole *after)
{
    if (tp->snd_numholes >= tcp_sack_tp_maxholes || tcp_sack_globalholes >= tcp_sack_globalmaxholes)
        return nullptr;
    auto *h = static_cast<struct sackhole *>(pool_get(&sackhole_pool, 0));
    if (h == nullptr)
        return nullptr;
    h->start = h->rxmit = start;
    h->end = end;
    tp->snd_numholes++;
    tcp_sack_globalholes++;
    if (after != nullptr)
        TCP_TQ_INSERT_AFTER(&tp->snd_holes, after, h, sackhole_q);
    else
        TCP_TQ_INSERT_TAIL(&tp->snd_holes, h, sackhole_q);
    return h;
}

struct sackhole *remove_hole(struct tcpcb *tp, struct sackhole *h)
{
    struct sackhole *next = TCP_TQ_NEXT(h, sackhole_q);
    TCP_TQ_REMOVE(&tp->snd_holes, h, sackhole_q);
    tp->snd_numholes--;
    tcp_sack_globalholes--;
    pool_put(&sackhole_pool, h);
    return next;
}

}  // namespace

extern "C" {

struct tcpipqent *tcpipqent_alloc(void)
{
    return static_cast<struct tcpipqent *>(pool_get(&tcpipqent_pool, 0));
}

void tcpipqent_free(struct tcpipqent *q)
{
    pool_put(&tcpipqent_pool, q);
}

struct sackhole *sack_inserthole(struct tcpcb *tp, tcp_seq start, tcp_seq end, struct sackhole *after)
{
    return insert_hole(tp, start, end, after);
}

struct sackhole *sack_removehole(struct tcpcb *tp, struct sackhole *h)
{
    return remove_hole(tp, h);
}

}  // extern "C"

namespace {

int reass(struct tcpcb *tp, const struct tcphdr *th, struct mbuf *m, int *tlen)
{
    if (th == nullptr)
        return deliver_front(tp);
    tcp_seq seq = th->th_seq;
    uint32_t len = static_cast<uint32_t>(*tlen);
    uint32_t flags = th->th_flags;
    uint32_t rcvoobyte = len, partdup = 0;
    struct tcpipqent *reuse = nullptr;
    struct tcpipqent *p = nullptr;
    struct tcpipqent *q;

    // Out-of-order data may hold no more storage than twice the receive buffer (a window of
    // full-sized segments in clusters needs less): tiny segments with gaps between them cannot
    // pin one cluster each without bound. The segment at rcv_nxt is always taken: it only
    // moves data on to the buffer, and refusing it would stall the connection for good.
    struct socket *so = tcp_socket(tp);
    uint32_t charge = storage_of(m);
    uint32_t cap = so == nullptr ? 0 : std::max(so->so_rcv.sb_mbmax, static_cast<uint32_t>(2 * so->so_rcv.sb_hiwat));
    if (so != nullptr && seq != tp->rcv_nxt && tp->t_segq_mbcnt + charge > cap) {
        TCP_STATINC(TCP_STAT_RCVMEMDROP);
        m_freem(m);
        return 0;
    }

    struct tcpipqent *last = TCP_TQ_EMPTY(&tp->segq) ? nullptr : TCP_TQ_LAST(&tp->segq, tcp_ipqehead);
    if (last != nullptr && last->ipqe_seq + last->ipqe_len == seq) {
        last->ipqe_mlast->m_next = m;
        last->ipqe_mlast = last_of(m);
        last->ipqe_len += len;
        last->ipqe_flags |= flags;
        tp->t_segq_mbcnt += charge;
        TCP_TQ_REMOVE(&tp->timeq, last, ipqe_timeq);
        TCP_TQ_INSERT_HEAD(&tp->timeq, last, ipqe_timeq);
        return deliver_front(tp);
    }
    if (last != nullptr && SEQ_GT(seq, last->ipqe_seq + last->ipqe_len)) {
        p = last;
        goto insert;
    }
    q = TCP_TQ_FIRST(&tp->segq);
    if (q != nullptr && seq + len == q->ipqe_seq) {
        last_of(m)->m_next = q->ipqe_m;
        q->ipqe_m = m;
        q->ipqe_seq = seq;
        q->ipqe_len += len;
        q->ipqe_flags |= flags;
        tp->t_segq_mbcnt += charge;
        TCP_TQ_REMOVE(&tp->timeq, q, ipqe_timeq);
        TCP_TQ_INSERT_HEAD(&tp->timeq, q, ipqe_timeq);
        return deliver_front(tp);
    }

    for (q = TCP_TQ_FIRST(&tp->segq); q != nullptr;) {
        struct tcpipqent *next = TCP_TQ_NEXT(q, ipqe_q);
        tcp_seq qseq = q->ipqe_seq, qend = q->ipqe_seq + q->ipqe_len;
        if (qend == seq) {
            // q ends where the segment starts: the segment joins it.
            q->ipqe_mlast->m_next = m;
            m = q->ipqe_m;
            seq = qseq;
            len += q->ipqe_len;
            flags |= q->ipqe_flags;
            remove_entry(tp, q, &reuse);
        } else if (SEQ_LT(qend, seq)) {
            p = q;
        } else if (SEQ_GT(qseq, seq + len)) {
            break;
        } else if (SEQ_LEQ(qseq, seq) && SEQ_GEQ(qend, seq + len)) {
            // Everything of the segment is queued already.
            TCP_STATINC(TCP_STAT_RCVDUPPACK);
            TCP_STATADD(TCP_STAT_RCVDUPBYTE, len);
            tcp_new_dsack(tp, seq, len);
            m_freem(m);
            if (reuse != nullptr)
                tcpipqent_free(reuse);
            return 0;
        } else if (SEQ_LEQ(seq, qseq) && SEQ_GEQ(seq + len, qend)) {
            // The segment covers q: q's copy goes.
            partdup += q->ipqe_len;
            uint32_t qcharge = storage_of(q->ipqe_m);
            tp->t_segq_mbcnt = tp->t_segq_mbcnt > qcharge ? tp->t_segq_mbcnt - qcharge : 0;
            m_freem(q->ipqe_m);
            remove_entry(tp, q, &reuse);
        } else if (SEQ_LT(qseq, seq)) {
            // q overlaps the segment's front: keep q's bytes, join the rest behind them.
            uint32_t overlap = qend - seq;
            m_adj(m, static_cast<int>(overlap));
            partdup += overlap;
            rcvoobyte -= overlap;
            q->ipqe_mlast->m_next = m;
            m = q->ipqe_m;
            len = len + q->ipqe_len - overlap;
            seq = qseq;
            flags |= q->ipqe_flags;
            remove_entry(tp, q, &reuse);
        } else {
            // q starts inside the segment and reaches past it: the segment gives up its tail
            // and q follows it.
            uint32_t overlap = seq + len - qseq;
            m_adj(m, -static_cast<int>(overlap));
            len -= overlap;
            partdup += overlap;
            rcvoobyte -= overlap;
            last_of(m)->m_next = q->ipqe_m;
            len += q->ipqe_len;
            flags |= q->ipqe_flags;
            remove_entry(tp, q, &reuse);
            break;
        }
        q = next;
    }

insert:
    if (reuse == nullptr) {
        reuse = tcpipqent_alloc();
        // Only a segment that merged with no block needs a new entry.
        if (reuse == nullptr) {
            TCP_STATINC(TCP_STAT_RCVMEMDROP);
            m_freem(m);
            return 0;
        }
    }
    TCP_STATINC(TCP_STAT_RCVOOPACK);
    TCP_STATADD(TCP_STAT_RCVOOBYTE, rcvoobyte);
    if (partdup) {
        TCP_STATINC(TCP_STAT_RCVPARTDUPPACK);
        TCP_STATADD(TCP_STAT_RCVPARTDUPBYTE, partdup);
    }
    tp->t_segq_mbcnt += charge;
    reuse->ipqe_m = m;
    reuse->ipqe_mlast = last_of(m);
    reuse->ipqe_seq = seq;
    reuse->ipqe_len = len;
    reuse->ipqe_flags = flags;
    if (p == nullptr)
        TCP_TQ_INSERT_HEAD(&tp->segq, reuse, ipqe_q);
    else
        TCP_TQ_INSERT_AFTER(&tp->segq, p, reuse, ipqe_q);
    tp->t_segqlen++;
    TCP_TQ_INSERT_HEAD(&tp->timeq, reuse, ipqe_timeq);
    return deliver_front(tp);
}

}  // namespace

extern "C" {

void tcp_segq_charge(struct tcpcb *tp)
{
    if (tp->t_segq_mbcnt == tp->t_segq_charged)
        return;
    if (tp->t_segq_user == nullptr) {
        struct socket *so = tcp_socket(tp);
        tp->t_segq_user = so != nullptr ? so->so_rcv.sb_user : nullptr;
    }
    if (tp->t_segq_user != nullptr)
        so_user_charge(tp->t_segq_user, static_cast<long>(tp->t_segq_mbcnt) - static_cast<long>(tp->t_segq_charged));
    tp->t_segq_charged = tp->t_segq_mbcnt;
    // A record whose charge went to zero may go: take it anew next time.
    if (tp->t_segq_charged == 0)
        tp->t_segq_user = nullptr;
}

int tcp_reass(struct tcpcb *tp, const struct tcphdr *th, struct mbuf *m, int *tlen)
{
    int fin = reass(tp, th, m, tlen);
    tcp_segq_charge(tp);
    return fin;
}

void tcp_new_dsack(struct tcpcb *tp, tcp_seq seq, uint32_t len)
{
    // An empty segment below the window (a keepalive or window probe) repeats no data: a
    // block for it would be empty, which a SACK block may never be (RFC 2018).
    if (!TCP_SACK_ENABLED(tp) || len == 0)
        return;
    tp->rcv_dsack_block[0] = seq;
    tp->rcv_dsack_block[1] = seq + len;
    tp->rcv_sack_flags |= TCPSACK_HAVED;
}

int tcp_sack_numblks(const struct tcpcb *tp)
{
    if (!TCP_SACK_ENABLED(tp))
        return 0;
    int n = ((tp->rcv_sack_flags & TCPSACK_HAVED) ? 1 : 0) + tp->t_segqlen;
    return n > kMaxSackBlocks ? kMaxSackBlocks : n;
}

void tcp_sack_option(struct tcpcb *tp, const struct tcphdr *th, const uint8_t *cp, int optlen)
{
    if (!TCP_SACK_ENABLED(tp) || !(th->th_flags & TH_ACK) || optlen % 8 != 2 || optlen < 10)
        return;
    if (tcp_sack_tp_maxholes == 0 || tcp_sack_globalmaxholes == 0)
        return;
    tcp_seq ack = th->th_ack;
    if (SEQ_LT(ack, tp->snd_una) || SEQ_GT(ack, tp->snd_max))
        return;
    tcp_seq acked = SEQ_MAX(ack, tp->snd_una);
    tcp_seq blocks[TCP_MAXOLEN / TCPOLEN_SACK_BLOCK][2];
    int n = 0;
    for (int i = 0; i < optlen / 8; i++) {
        tcp_seq left, right;
        tcp_sack_block(cp, static_cast<unsigned>(i), &left, &right);
        if (SEQ_LEQ(right, acked) || SEQ_GT(right, tp->snd_max) || SEQ_GEQ(left, right))
            continue;
        int j = n++;
        while (j > 0 && SEQ_GT(blocks[j - 1][0], left)) {
            blocks[j][0] = blocks[j - 1][0];
            blocks[j][1] = blocks[j - 1][1];
            j--;
        }
        blocks[j][0] = left;
        blocks[j][1] = right;
    }
    struct sackhole *cur = TCP_TQ_FIRST(&tp->snd_holes);
    for (int i = 0; i < n; i++) {
        tcp_seq left = blocks[i][0], right = blocks[i][1];
        if (SEQ_GEQ(right, tp->snd_fack))
            tp->snd_fack = right;
        if (TCP_TQ_EMPTY(&tp->snd_holes)) {
            if (SEQ_LT(ack, left) && insert_hole(tp, ack, left, nullptr) == nullptr)
                return;
            tp->rcv_lastsack = right;
            cur = TCP_TQ_FIRST(&tp->snd_holes);
            continue;
        }
        while (cur != nullptr) {
            if (SEQ_LEQ(right, cur->start))
                break;
            if (SEQ_GEQ(left, cur->end)) {
                cur = TCP_TQ_NEXT(cur, sackhole_q);
                continue;
            }
            if (SEQ_LEQ(left, cur->start)) {
                if (SEQ_GEQ(right, cur->end)) {
                    cur = remove_hole(tp, cur);
                    break;
                }
                cur->start = right;
                cur->rxmit = SEQ_MAX(cur->rxmit, cur->start);
                break;
            }
            if (SEQ_GEQ(right, cur->end)) {
                cur->end = left;
                cur->rxmit = SEQ_MIN(cur->rxmit, cur->end);
                cur = TCP_TQ_NEXT(cur, sackhole_q);
                break;
            }
            // The block lies inside the hole: split it around the block.
            struct sackhole *tail = insert_hole(tp, right, cur->end, cur);
            if (tail == nullptr)
                return;
            tail->rxmit = SEQ_MAX(cur->rxmit, right);
            cur->end = left;
            cur->rxmit = SEQ_MIN(cur->rxmit, left);
            cur = tail;
            break;
        }
        if (SEQ_LT(tp->rcv_lastsack, left)) {
            if (insert_hole(tp, tp->rcv_lastsack, left, nullptr) == nullptr)
                return;
        }
        if (SEQ_LT(tp->rcv_lastsack, right))
            tp->rcv_lastsack = right;
    }
}

void tcp_del_sackholes(struct tcpcb *tp, const struct tcphdr *th)
{
    tcp_seq lastack = SEQ_MAX(th->th_ack, tp->snd_una);
    while (struct sackhole *h = TCP_TQ_FIRST(&tp->snd_holes)) {
        if (SEQ_LEQ(h->end, lastack)) {
            remove_hole(tp, h);
            continue;
        }
        if (SEQ_LT(h->start, lastack)) {
            h->start = lastack;
            h->rxmit = SEQ_MAX(h->rxmit, lastack);
        }
        break;
    }
}

void tcp_free_sackholes(struct tcpcb *tp)
{
    while (struct sackhole *h = TCP_TQ_FIRST(&tp->snd_holes))
        remove_hole(tp, h);
}

struct sackhole *tcp_sack_output(struct tcpcb *tp, int *sack_bytes_rexmt)
{
    *sack_bytes_rexmt = 0;
    if (!TCP_SACK_ENABLED(tp))
        return nullptr;
    for (struct sackhole *h = TCP_TQ_FIRST(&tp->snd_holes); h != nullptr; h = TCP_TQ_NEXT(h, sackhole_q)) {
        if (SEQ_LT(h->rxmit, h->end)) {
            if (SEQ_LT(h->rxmit, tp->snd_una))
                continue;
            *sack_bytes_rexmt += static_cast<int>(h->rxmit - h->start);
            return h;
        }
        *sack_bytes_rexmt += static_cast<int>(h->rxmit - h->start);
    }
    return nullptr;
}

void tcp_sack_adjust(struct tcpcb *tp)
{
    struct sackhole *cur = TCP_TQ_FIRST(&tp->snd_holes);
    if (cur == nullptr || !SEQ_LT(tp->snd_nxt, tp->rcv_lastsack))
        return;
    for (;;) {
        if (SEQ_LT(tp->snd_nxt, cur->end))
            return;
        struct sackhole *next = TCP_TQ_NEXT(cur, sackhole_q);
        if (next == nullptr)
            break;
        if (SEQ_GEQ(tp->snd_nxt, next->start)) {
            cur = next;
        } else {
            tp->snd_nxt = next->start;
            return;
        }
    }
    if (SEQ_GEQ(tp->snd_nxt, cur->end))
        tp->snd_nxt = tp->rcv_lastsack;
}

void tcp_sack_first_lost(struct tcpcb *tp, tcp_seq from)
{
    if (!TCP_SACK_ENABLED(tp) || !TCP_TQ_EMPTY(&tp->snd_holes) || !SEQ_LT(from, tp->snd_max))
        return;
    uint32_t seg = tp->t_segsz ? tp->t_segsz : 1;
    uint32_t flight = tp->snd_max - from;
    tcp_seq end = from + (flight < seg ? flight : seg);
    if (insert_hole(tp, from, end, nullptr) != nullptr && SEQ_LT(tp->rcv_lastsack, end))
        tp->rcv_lastsack = end;
}

void tcp_sack_newack(struct tcpcb *tp, const struct tcphdr *th)
{
    if (tp->t_partialacks < 0) {
        tp->t_dupacks = 0;
        return;
    }
    if (SEQ_LT(th->th_ack, tp->snd_recover)) {
        tp->t_partialacks++;
        tcp_timer_disarm(tp, TCPT_REXMT);
        tp->t_rtttime = 0;
        uint32_t seg = tp->t_segsz ? tp->t_segsz : 1;
        uint32_t n = (th->th_ack - tp->snd_una) / seg > 2 ? 2 : 1;
        // A partial acknowledgement that leaves no hole: the peer holds nothing above it that
        // it could tell of, so the segment it now waits for (the flight's lost tail, often) is
        // taken as lost, as it was when recovery began, instead of waiting for the timer.
        tcp_sack_first_lost(tp, th->th_ack);
        int rexmt = 0;
        (void)tcp_sack_output(tp, &rexmt);
        tp->snd_cwnd = static_cast<uint32_t>(rexmt) + (tp->snd_nxt - tp->sack_newdata) + n * seg;
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        return;
    }
    uint32_t left = tp->snd_max - th->th_ack;
    tp->snd_cwnd = left < tp->snd_ssthresh ? left + tp->t_segsz : tp->snd_ssthresh;
    tp->t_partialacks = -1;
    tp->t_dupacks = 0;
    if (SEQ_GT(th->th_ack, tp->snd_fack))
        tp->snd_fack = th->th_ack;
}

}  // extern "C"

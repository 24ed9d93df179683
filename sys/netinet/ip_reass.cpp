// IPv4 reassembly: per-datagram fragment queues in 64 buckets, overlap trimming (a fragment
// gives way to the one before it and trims the ones after it), the completeness walk, and the two limits (datagrams and fragments held) that the
// slow timer enforces. Offsets and lengths are computed in int: a fragment at offset 65528
// with data behind it must never wrap a 16-bit sum.
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"

extern "C" {

struct ipq_bucket ipq[IPREASS_NHASH];
int ip_nfrags;
int ip_nfragpackets;
int ip_maxfragpackets = 200;
int ip_maxfrags;
int ipq_locked;
uint32_t fragttl_histo[IPFRAGTTL + 1];
struct pool ipqent_pool;

}  // extern "C"

POOL_INIT(ipqent_pool, sizeof(struct ipqent), 0, 0, 0, "ipqepl", nullptr);

namespace {

// Where the last limit-enforcing scan stopped.
unsigned ipq_scan_bucket;
// The cluster count ip_maxfrags was last computed from.
int ip_maxfrags_from = -1;

// The data offset and length a held fragment's header carries.
inline int frag_off(const struct ipqent *e) { return iph_off(e->ipqe_ip); }
inline int frag_len(const struct ipqent *e) { return iph_len(e->ipqe_ip); }
inline void set_frag(struct ipqent *e, int off, int len)
{
    iph_set_off(e->ipqe_ip, static_cast<uint16_t>(off));
    iph_set_len(e->ipqe_ip, static_cast<uint16_t>(len));
}

void bucket_insert(struct ipq *fp, unsigned bucket)
{
    fp->ipq_prev = nullptr;
    fp->ipq_next = ipq[bucket].first;
    if (fp->ipq_next != nullptr)
        fp->ipq_next->ipq_prev = fp;
    ipq[bucket].first = fp;
}

void bucket_remove(struct ipq *fp)
{
    if (fp->ipq_prev != nullptr)
        fp->ipq_prev->ipq_next = fp->ipq_next;
    else
        ipq[ipq_hash(fp->ipq_src, hton16(fp->ipq_id))].first = fp->ipq_next;
    if (fp->ipq_next != nullptr)
        fp->ipq_next->ipq_prev = fp->ipq_prev;
    fp->ipq_next = fp->ipq_prev = nullptr;
}

void list_insert_after(struct ipq *fp, struct ipqent *pred, struct ipqent *e)
{
    e->ipqe_prev = pred;
    e->ipqe_next = pred != nullptr ? pred->ipqe_next : fp->ipq_head;
    if (e->ipqe_next != nullptr)
        e->ipqe_next->ipqe_prev = e;
    else
        fp->ipq_tail = e;
    if (pred != nullptr)
        pred->ipqe_next = e;
    else
        fp->ipq_head = e;
}

void list_remove(struct ipq *fp, struct ipqent *e)
{
    if (e->ipqe_prev != nullptr)
        e->ipqe_prev->ipqe_next = e->ipqe_next;
    else
        fp->ipq_head = e->ipqe_next;
    if (e->ipqe_next != nullptr)
        e->ipqe_next->ipqe_prev = e->ipqe_prev;
    else
        fp->ipq_tail = e->ipqe_prev;
}

// A fragment that joins the chain of the one before it: no packet header of its own.
void strip_pkthdr(struct mbuf *m)
{
    if (m->m_flags & M_PKTHDR) {
        m_tag_delete_chain(m, nullptr);
        m->m_flags &= ~M_PKTHDR;
    }
}

struct mbuf *drop_fragment(struct ipqent *ipqe)
{
    ip_nfrags--;
    ip_statinc(IP_STAT_FRAGDROPPED);
    m_freem(ipqe->ipqe_m);
    pool_put(&ipqent_pool, ipqe);
    return nullptr;
}

// The whole datagram is held: the first fragment's chain with every other one behind it,
// the first header in front with the full data length and the queue's addresses.
struct mbuf *join(struct ipq *fp, int datalen)
{
    struct ipqent *first = fp->ipq_head;
    uint8_t *ip = first->ipqe_ip;
    struct mbuf *m = first->ipqe_m;
    struct ipqent *e = first->ipqe_next;
    pool_put(&ipqent_pool, first);
    while (e != nullptr) {
        struct ipqent *next = e->ipqe_next;
        strip_pkthdr(e->ipqe_m);
        m_cat(m, e->ipqe_m);
        pool_put(&ipqent_pool, e);
        e = next;
    }
    ip_nfrags -= fp->ipq_nfrags;
    iph_set_len(ip, static_cast<uint16_t>(datalen));
    iph_set_src(ip, fp->ipq_src);
    iph_set_dst(ip, fp->ipq_dst);
    bucket_remove(fp);
    free_bsd(fp, M_FTABLE);
    ip_nfragpackets--;

    unsigned hlen = iph_hlen(ip);
    m->m_data -= hlen;
    m->m_len += static_cast<int>(hlen);
    int plen = 0;
    for (struct mbuf *n = m; n != nullptr; n = n->m_next)
        plen += n->m_len;
    m->m_pkthdr.len = plen;
    m->m_pkthdr.csum_flags = 0;
    return m;
}

// Frees every queue of a bucket; how many were freed.
int free_bucket(unsigned b)
{
    int n = 0;
    while (ipq[b].first != nullptr) {
        ip_freef(ipq[b].first);
        n++;
    }
    return n;
}

}  // namespace

extern "C" {

void ip_reass_init(void)
{
    for (auto &b : ipq)
        b.first = nullptr;
    ip_nfrags = 0;
    ip_nfragpackets = 0;
    ipq_locked = 0;
    ipq_scan_bucket = 0;
}

void ip_nmbclusters_changed(void)
{
    ip_maxfrags = nmbclusters / 4;
    ip_maxfrags_from = nmbclusters;
}

struct ipq *ip_reass_lookup(unsigned bucket, const uint8_t *ip)
{
    for (struct ipq *fp = ipq[bucket & (IPREASS_NHASH - 1)].first; fp != nullptr; fp = fp->ipq_next)
        if (fp->ipq_id == iph_id(ip) && fp->ipq_src == iph_src(ip) && fp->ipq_dst == iph_dst(ip) &&
            fp->ipq_p == iph_p(ip))
            return fp;
    return nullptr;
}

struct mbuf *ip_reass(struct ipqent *ipqe, struct ipq *fp, unsigned bucket)
{
    (void)bucket;
    struct mbuf *m = ipqe->ipqe_m;
    unsigned hlen = iph_hlen(ipqe->ipqe_ip);
    m->m_data += hlen;
    m->m_len -= static_cast<int>(hlen);
    ip_nfrags++;

    if (fp == nullptr) {
        if (ip_maxfragpackets >= 0 && ip_nfragpackets >= ip_maxfragpackets)
            return drop_fragment(ipqe);
        fp = static_cast<struct ipq *>(malloc_bsd(sizeof *fp, M_FTABLE, M_NOWAIT));
        if (fp == nullptr)
            return drop_fragment(ipqe);
        ip_nfragpackets++;
        std::memset(fp, 0, sizeof *fp);
        fp->ipq_nfrags = 1;
        fp->ipq_ttl = IPFRAGTTL;
        fp->ipq_p = iph_p(ipqe->ipqe_ip);
        fp->ipq_id = iph_id(ipqe->ipqe_ip);
        fp->ipq_src = iph_src(ipqe->ipqe_ip);
        fp->ipq_dst = iph_dst(ipqe->ipqe_ip);
        // The bucket is the one the caller looked in: the hash of source and identification.
        bucket_insert(fp, ipq_hash(fp->ipq_src, hton16(fp->ipq_id)));
        list_insert_after(fp, nullptr, ipqe);
    } else {
        fp->ipq_nfrags++;
        int off = frag_off(ipqe), len = frag_len(ipqe);
        struct ipqent *pred = nullptr, *succ = fp->ipq_head;
        while (succ != nullptr && frag_off(succ) <= off) {
            pred = succ;
            succ = succ->ipqe_next;
        }
        if (pred != nullptr) {
            int overlap = frag_off(pred) + frag_len(pred) - off;
            if (overlap > 0) {
                if (overlap >= len) {
                    fp->ipq_nfrags--;
                    return drop_fragment(ipqe);
                }
                m_adj(m, overlap);
                off += overlap;
                len -= overlap;
                set_frag(ipqe, off, len);
            }
        }
        // The new data wins over what the successors hold in the same range.
        while (succ != nullptr && off + len > frag_off(succ)) {
            int overlap = off + len - frag_off(succ);
            if (overlap < frag_len(succ)) {
                m_adj(succ->ipqe_m, overlap);
                set_frag(succ, frag_off(succ) + overlap, frag_len(succ) - overlap);
                break;
            }
            struct ipqent *next = succ->ipqe_next;
            list_remove(fp, succ);
            m_freem(succ->ipqe_m);
            pool_put(&ipqent_pool, succ);
            fp->ipq_nfrags--;
            ip_nfrags--;
            succ = next;
        }
        list_insert_after(fp, pred, ipqe);
    }

    int next = 0;
    for (struct ipqent *e = fp->ipq_head; e != nullptr; e = e->ipqe_next) {
        if (frag_off(e) != next)
            return nullptr;
        next += frag_len(e);
        if (e->ipqe_next == nullptr && e->ipqe_mff)
            return nullptr;
    }
    if (next + static_cast<int>(iph_hlen(fp->ipq_head->ipqe_ip)) > IP_MAXPACKET) {
        ip_statinc(IP_STAT_TOOLONG);
        ip_freef(fp);
        return nullptr;
    }
    return join(fp, next);
}

void ip_freef(struct ipq *fp)
{
    int freed = 0;
    struct ipqent *e = fp->ipq_head;
    while (e != nullptr) {
        struct ipqent *next = e->ipqe_next;
        m_freem(e->ipqe_m);
        pool_put(&ipqent_pool, e);
        freed++;
        e = next;
    }
    if (freed != fp->ipq_nfrags)
        printf("ip_freef: nfrags %d != %d\n", fp->ipq_nfrags, freed);
    ip_nfrags -= freed;
    bucket_remove(fp);
    free_bsd(fp, M_FTABLE);
    ip_nfragpackets--;
}

struct mbuf *ip_reass_packet(struct mbuf *m)
{
    uint8_t *ip = mtod(m, uint8_t *);
    const unsigned hlen = iph_hlen(ip);
    ipq_locked = 1;
    const unsigned bucket = ipq_bucket_of(ip);
    struct ipq *fp = ip_reass_lookup(bucket, ip);
    const uint16_t off = iph_off(ip);
    const bool mff = (off & IP_MF) != 0;
    // From here on the header's total length holds the data length, its offset field bytes.
    const int datalen = static_cast<int>(iph_len(ip)) - static_cast<int>(hlen);
    iph_set_len(ip, static_cast<uint16_t>(datalen));
    if (mff && (datalen == 0 || (datalen & 7) != 0)) {
        ip_statinc(IP_STAT_BADFRAGS);
        ipq_locked = 0;
        m_freem(m);
        return nullptr;
    }
    iph_set_off(ip, static_cast<uint16_t>((off & IP_OFFMASK) << 3));
    ip_statinc(IP_STAT_FRAGMENTS);
    auto *ipqe = static_cast<struct ipqent *>(pool_get(&ipqent_pool, 0));
    if (ipqe == nullptr) {
        ip_statinc(IP_STAT_RCVMEMDROP);
        ipq_locked = 0;
        m_freem(m);
        return nullptr;
    }
    ipqe->ipqe_mff = mff;
    ipqe->ipqe_m = m;
    ipqe->ipqe_ip = ip;
    m = ip_reass(ipqe, fp, bucket);
    if (m != nullptr) {
        ip_statinc(IP_STAT_REASSEMBLED);
        ip = mtod(m, uint8_t *);
        iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) + iph_hlen(ip)));
    }
    ipq_locked = 0;
    return m;
}

int ip_reass_ttl_decr(int ticks)
{
    std::memset(fragttl_histo, 0, sizeof fragttl_histo);
    for (auto &b : ipq) {
        struct ipq *fp = b.first;
        while (fp != nullptr) {
            struct ipq *next = fp->ipq_next;
            if (fp->ipq_ttl > ticks) {
                fp->ipq_ttl = static_cast<uint8_t>(fp->ipq_ttl - ticks);
                fragttl_histo[fp->ipq_ttl] += fp->ipq_nfrags;
            } else {
                ip_statinc(IP_STAT_FRAGTIMEOUT);
                ip_freef(fp);
            }
            fp = next;
        }
    }
    int keep = ip_nfrags - ip_nfrags / 2;
    int64_t sum = 0;
    for (int i = IPFRAGTTL; i >= 0; i--) {
        sum += fragttl_histo[i];
        if (sum >= keep)
            return i;
    }
    return -1;
}

void ip_drain(void)
{
    if (ipq_locked)
        return;
    ipq_locked = 1;
    int median = ip_reass_ttl_decr(0);
    if (median >= 0)
        ip_reass_ttl_decr(median);
    ipq_locked = 0;
}

void ip_slowtimo(void)
{
    ipq_locked = 1;
    int median = ip_reass_ttl_decr(1);
    if (nmbclusters != ip_maxfrags_from)
        ip_nmbclusters_changed();
    // Too many fragments held: the older half goes. (A median of -1 would mean the counts
    // disagree; nothing is aged backwards then.)
    if (ip_nfrags > ip_maxfrags && median >= 0)
        ip_reass_ttl_decr(median);
    if (ip_maxfragpackets >= 0) {
        unsigned b = ipq_scan_bucket;
        for (unsigned visited = 0; visited < IPREASS_NHASH && ip_nfragpackets > ip_maxfragpackets; visited++) {
            free_bucket(b);
            b = (b + 1) % IPREASS_NHASH;
        }
        ipq_scan_bucket = b;
    }
    ipq_locked = 0;
    ipflow_slowtimo();
}

}  // extern "C"

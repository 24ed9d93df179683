// The classifier: filter tables, flow extraction with the IPv4 fragment cache, and the DS
// field of IPv4 and IPv6 headers.
#include "sys/altq/altq_classify.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/altq/altq.h"
#include "sys/kern/log.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/ip6_wire.h"

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoEsp = 50;
constexpr uint8_t kProtoAh = 51;
constexpr uint8_t kProtoHop = 0;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoDstOpts = 60;

// Any of these bits makes extractflow4 look past the IP header. The SPI (fi_gpi) is grouped with
// the ports because the same header walk finds both.
constexpr uint32_t kPorts4 = FIMB4_DPORT | FIMB4_SPORT | FIMB4_GPI;
constexpr uint32_t kPorts6 = FIMB6_DPORT | FIMB6_SPORT | FIMB6_GPI;
// A handle is the bucket in the bits from 20 up and a serial in the low 20. Bucket 5 with serial 7
// gives 0x500007, and acc_delete_filter gets the bucket back with handle >> 20.
constexpr uint32_t kHandleSerialMask = 0xfffff;
// A table holds at most this many filters, so that finding a free serial in a bucket ends.
constexpr int kMaxFilters = 1 << 17;

uint32_t filter_serial = 1;

struct work_thread *self()
{
    return nw_thread_istracked_fast();
}

// ---- Readers without a lock -------------------------------------------------------------------------

// Every sending thread walks the tables and the stack context changes them, so a walk takes no
// lock: each thread owns a slot whose sequence is odd while it walks any table. A change links
// and unlinks filters with ordered stores, and one that unlinked filters waits, before it frees
// them, until every slot that was odd has moved on (no walk that may still see them is left).
// Walks never wait. A thread that finds no free slot walks under the table's lock instead.
constexpr int kReaderSlots = 128;

// The alignment gives each slot 64 bytes of its own, so threads that start and end walks at the
// same time do not write to one another's cache line.
struct alignas(64) reader_slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<bool> taken{false};
};
reader_slot reader_slots[kReaderSlots];

struct slot_owner {
    int index = -2;  // -2: not yet claimed, -1: none was free
    int depth = 0;   // nested walks (work run on the thread inside a walk) share the slot
    ~slot_owner()
    {
        // A thread gives its slot back when it ends. The sequence is not reset: it is even outside
        // a walk, and the next owner counts on from there.
        if (index >= 0)
            reader_slots[index].taken.store(false, std::memory_order_release);
    }
};
thread_local slot_owner my_slot;

int claim_slot()
{
    for (int i = 0; i < kReaderSlots; i++) {
        bool expected = false;
        if (reader_slots[i].taken.compare_exchange_strong(expected, true))
            return i;
    }
    return -1;
}

// A walk of one table: a slot's odd sequence, or the table's lock for a thread without a slot.
class walk_section {
public:
    explicit walk_section(struct acc_table *t)
    {
        slot_owner &o = my_slot;
        // The claim is tried once per thread. A thread that got -1 keeps it and uses the table's
        // lock for each later walk, even if slots have become free since.
        if (o.index == -2)
            o.index = claim_slot();
        if (o.index < 0) {
            lock_ = &t->acc_lock;
            nw_ex_enter(lock_, self());
            return;
        }
        slot_ = &reader_slots[o.index];
        // Only the outermost walk moves the sequence; a nested one would make it even again and
        // hide the walk still going on. The increment is sequentially consistent, as are the link
        // loads and stores: either this walk sees a filter already unlinked, or wait_for_walks
        // sees the odd sequence.
        if (o.depth++ == 0)
            slot_->seq.fetch_add(1, std::memory_order_seq_cst);
    }
    ~walk_section()
    {
        if (lock_ != nullptr) {
            nw_ex_leave(lock_, self());
            return;
        }
        // A plain load and store suffice because only the owning thread writes its sequence. The
        // release order keeps the walk's reads of filters before the even value that lets a
        // waiting thread free them.
        if (--my_slot.depth == 0)
            slot_->seq.store(slot_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    walk_section(const walk_section &) = delete;
    walk_section &operator=(const walk_section &) = delete;

private:
    // After construction exactly one of these two is set, and the destructor uses that to tell
    // which way to leave.
    reader_slot *slot_ = nullptr;
    ex_lock_t *lock_ = nullptr;
};

// After filters were unlinked: returns once no walk that began before is still going.
void wait_for_walks()
{
    for (reader_slot &r : reader_slots) {
        // One change of the value is enough. A slot read as 7 is in a walk; 8 means that walk
        // ended, and 9 means a newer one began, which started after the unlinking and cannot reach
        // the filters. Waiting for an even value instead could go on as long as the thread keeps
        // classifying.
        uint64_t s = r.seq.load(std::memory_order_seq_cst);
        if (!(s & 1))
            continue;
        while (r.seq.load(std::memory_order_acquire) == s)
            __builtin_ia32_pause();
    }
}

// The links walks follow: read and written whole, in order with the section's sequence.
const struct acc_filter *first_of(const struct acc_table *t, int bucket)
{
    return __atomic_load_n(&t->acc_filters[bucket], __ATOMIC_SEQ_CST);
}

const struct acc_filter *next_of(const struct acc_filter *f)
{
    return __atomic_load_n(&f->f_next, __ATOMIC_SEQ_CST);
}

void publish(struct acc_filter **link, struct acc_filter *f)
{
    __atomic_store_n(link, f, __ATOMIC_SEQ_CST);
}

uint32_t load32(const void *p)
{
    // Copied bytewise because a header field may lie at any alignment. The value keeps the
    // packet's byte order, so ports and SPIs in filters must be stored in that order to match.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t load16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// ---- Filters ----------------------------------------------------------------------------------------

uint32_t fields_of_v4(const struct flow_filter &f)
{
    // A zero field means the filter does not ask for it, so no filter can demand port 0 or TOS 0.
    // The addresses must be normalised first, since the bits are taken from what is left after
    // masking.
    uint32_t b = 0;
    if (f.ff_flow.fi_proto != 0)
        b |= FIMB4_PROTO;
    if (f.ff_flow.fi_tos != 0)
        b |= FIMB4_TOS;
    if (f.ff_flow.fi_dst != 0)
        b |= FIMB4_DADDR;
    if (f.ff_flow.fi_src != 0)
        b |= FIMB4_SADDR;
    if (f.ff_flow.fi_dport != 0)
        b |= FIMB4_DPORT;
    if (f.ff_flow.fi_sport != 0)
        b |= FIMB4_SPORT;
    if (f.ff_flow.fi_gpi != 0)
        b |= FIMB4_GPI;
    return b;
}

uint32_t fields_of_v6(const struct flow_filter6 &f)
{
    uint32_t b = 0;
    if (f.ff_flow6.fi6_proto != 0)
        b |= FIMB6_PROTO;
    if (f.ff_flow6.fi6_tclass != 0)
        b |= FIMB6_TCLASS;
    if (!all_zero(f.ff_flow6.fi6_dst, 16))
        b |= FIMB6_DADDR;
    if (!all_zero(f.ff_flow6.fi6_src, 16))
        b |= FIMB6_SADDR;
    if (f.ff_flow6.fi6_dport != 0)
        b |= FIMB6_DPORT;
    if (f.ff_flow6.fi6_sport != 0)
        b |= FIMB6_SPORT;
    if (f.ff_flow6.fi6_gpi != 0)
        b |= FIMB6_GPI;
    if (f.ff_flow6.fi6_flowlabel != 0)
        b |= FIMB6_FLABEL;
    return b;
}

// Address and mask: a zero address matches any, a zero mask on a given address means the
// whole address.
void normalise_v4(uint32_t *addr, uint32_t *mask)
{
    if (*addr == 0)
        *mask = 0;
    else if (*mask == 0)
        *mask = 0xffffffffu;
    *addr &= *mask;
}

void normalise_v6(uint8_t *addr, uint8_t *mask)
{
    if (all_zero(addr, 16))
        std::memset(mask, 0, 16);
    else if (all_zero(mask, 16))
        std::memset(mask, 0xff, 16);
    for (int i = 0; i < 16; i++)
        addr[i] &= mask[i];
}

bool serial_used(const struct acc_table *t, int bucket, uint32_t serial)
{
    // Plain reads of the links are enough here, since the caller holds the table's lock and
    // changes to the links are made under it.
    for (const struct acc_filter *f = t->acc_filters[bucket]; f != nullptr; f = f->f_next)
        if ((f->f_handle & kHandleSerialMask) == serial)
            return true;
    return false;
}

uint32_t next_handle(const struct acc_table *t, int bucket)
{
    for (;;) {
        // The counter runs on across calls, so a deleted filter's serial is not handed out again
        // at once. Once the masked value wraps, serials still present in the bucket are passed
        // over. Serial 0 is skipped, so no handle is 0, not even in bucket 0.
        uint32_t serial = filter_serial++ & kHandleSerialMask;
        if (serial != 0 && !serial_used(t, bucket, serial))
            return (static_cast<uint32_t>(bucket) << 20) | serial;
    }
}

// Ordered by descending rule number; a newcomer goes before those of its own number.
void insert_ordered(struct acc_table *t, int bucket, struct acc_filter *afp)
{
    // The position is a pointer to the link rather than to a filter, so the bucket's head and a
    // link in the middle are handled alike. With rules 30, 20, 10 in the bucket, a new 20 stops at
    // the link to the old 20 and goes between 30 and it.
    struct acc_filter **pp = &t->acc_filters[bucket];
    while (*pp != nullptr && (*pp)->f_filter.v4.ff_ruleno > afp->f_filter.v4.ff_ruleno)
        pp = &(*pp)->f_next;
    afp->f_next = *pp;
    // f_prevp points at whichever link leads to this filter, so unlink_filter needs neither the
    // bucket nor a search. Each insertion and removal has to keep it right for the following
    // filter too.
    afp->f_prevp = pp;
    if (*pp != nullptr)
        (*pp)->f_prevp = &afp->f_next;
    publish(pp, afp);  // the filter whole before walks can reach it
}

// Out of its bucket; its own link stays, for a walk standing on it. Freed by free_unlinked.
void unlink_filter(struct acc_filter *afp, struct acc_filter **unlinked)
{
    publish(afp->f_prevp, afp->f_next);
    if (afp->f_next != nullptr)
        afp->f_next->f_prevp = afp->f_prevp;
    // The list of removed filters uses a link of its own. Reusing f_next would send a walk
    // standing on this filter off into the removed ones.
    afp->f_unlinked_next = *unlinked;
    *unlinked = afp;
}

void free_unlinked(struct acc_filter *unlinked)
{
    if (unlinked == nullptr)
        return;
    // The caller holds the table's lock. That keeps out walks by threads without a slot, which
    // wait_for_walks cannot see; walks with a slot do not need the lock and can finish while this
    // thread waits. One wait serves the whole list.
    wait_for_walks();
    while (unlinked != nullptr) {
        struct acc_filter *next = unlinked->f_unlinked_next;
        free_bsd(unlinked, M_DEVBUF);
        unlinked = next;
    }
}

// ---- Matching --------------------------------------------------------------------------------------

bool match_v4(const struct acc_filter *afp, const struct flowinfo_in &fin)
{
    // The order of the tests does not affect the result, since every field asked for must agree.
    // Only the packet's addresses are masked, because normalise_v4 has already masked the
    // filter's.
    const struct flow_filter &f = afp->f_filter.v4;
    uint32_t b = afp->f_fbmask;
    if ((b & FIMB4_SPORT) && f.ff_flow.fi_sport != fin.fi_sport)
        return false;
    if ((b & FIMB4_DPORT) && f.ff_flow.fi_dport != fin.fi_dport)
        return false;
    if ((b & FIMB4_DADDR) && f.ff_flow.fi_dst != (fin.fi_dst & f.ff_mask_dst))
        return false;
    if ((b & FIMB4_SADDR) && f.ff_flow.fi_src != (fin.fi_src & f.ff_mask_src))
        return false;
    if ((b & FIMB4_PROTO) && f.ff_flow.fi_proto != fin.fi_proto)
        return false;
    if ((b & FIMB4_TOS) && f.ff_flow.fi_tos != (fin.fi_tos & f.ff_mask_tos))
        return false;
    if ((b & FIMB4_GPI) && f.ff_flow.fi_gpi != fin.fi_gpi)
        return false;
    return true;
}

bool masked_equal(const uint8_t *want, const uint8_t *addr, const uint8_t *mask)
{
    // The wanted address was masked by normalise_v6, so only the packet's side is masked here.
    for (int i = 0; i < 16; i++)
        if (want[i] != (addr[i] & mask[i]))
            return false;
    return true;
}

bool match_v6(const struct acc_filter *afp, const struct flowinfo_in6 &fin)
{
    const struct flow_filter6 &f = afp->f_filter.v6;
    uint32_t b = afp->f_fbmask;
    if ((b & FIMB6_FLABEL) && f.ff_flow6.fi6_flowlabel != fin.fi6_flowlabel)
        return false;
    if ((b & FIMB6_PROTO) && f.ff_flow6.fi6_proto != fin.fi6_proto)
        return false;
    if ((b & FIMB6_SPORT) && f.ff_flow6.fi6_sport != fin.fi6_sport)
        return false;
    if ((b & FIMB6_DPORT) && f.ff_flow6.fi6_dport != fin.fi6_dport)
        return false;
    if ((b & FIMB6_SADDR) && !masked_equal(f.ff_flow6.fi6_src, fin.fi6_src, f.ff_mask_src6))
        return false;
    if ((b & FIMB6_DADDR) && !masked_equal(f.ff_flow6.fi6_dst, fin.fi6_dst, f.ff_mask_dst6))
        return false;
    if ((b & FIMB6_TCLASS) && f.ff_flow6.fi6_tclass != (fin.fi6_tclass & f.ff_mask_tclass))
        return false;
    if ((b & FIMB6_GPI) && f.ff_flow6.fi6_gpi != fin.fi6_gpi)
        return false;
    return true;
}

bool is_v4(const struct acc_filter *afp)
{
    // Filters of both families can share a bucket, the wildcard one above all, so walks check the
    // family before they read anything specific to it.
    return afp->f_filter.v4.ff_flow.fi_family == ALTQ_FLOW_INET;
}

void *classify_v4(const struct acc_table *t, uint32_t fbmask, const struct flowinfo_in &fin)
{
    // The table's mask is the union over its filters and tells which shortcut holds. Bits left by
    // deleted filters do no harm: they only send the packet to the general walk below, which gives
    // the same answer.
    uint32_t mask4 = fbmask & FIMB4_ALL;
    if (mask4 == FIMB4_TOS) {
        // With TOS the only field in use, no IPv4 filter has a destination, so all of them are in
        // the wildcard bucket. One without the TOS bit asks for nothing and takes any IPv4 packet.
        for (const struct acc_filter *f = first_of(t, ACC_WILDCARD_INDEX); f != nullptr; f = next_of(f))
            if (is_v4(f) && (!(f->f_fbmask & FIMB4_TOS) ||
                             (fin.fi_tos & f->f_filter.v4.ff_mask_tos) == f->f_filter.v4.ff_flow.fi_tos))
                return f->f_class;
        return nullptr;
    }
    // Without destinations all IPv4 filters are again in the wildcard bucket, and only ports and
    // protocol can differ. An empty mask comes here too: the first IPv4 filter, if there is one,
    // then matches every packet.
    if (!(mask4 & (FIMB4_TOS | FIMB4_DADDR | FIMB4_SADDR | FIMB4_GPI))) {
        for (const struct acc_filter *f = first_of(t, ACC_WILDCARD_INDEX); f != nullptr; f = next_of(f)) {
            if (!is_v4(f))
                continue;
            const struct flow_filter &ff = f->f_filter.v4;
            if ((f->f_fbmask & FIMB4_SPORT) && ff.ff_flow.fi_sport != fin.fi_sport)
                continue;
            if ((f->f_fbmask & FIMB4_DPORT) && ff.ff_flow.fi_dport != fin.fi_dport)
                continue;
            if ((f->f_fbmask & FIMB4_PROTO) && ff.ff_flow.fi_proto != fin.fi_proto)
                continue;
            return f->f_class;
        }
        return nullptr;
    }
    // Rule numbers order filters within one bucket only. The destination's bucket is walked first,
    // so a filter for the exact address wins over a wildcard one with a higher number.
    int buckets[2] = {acc_hash32(fin.fi_dst), ACC_WILDCARD_INDEX};
    for (int b : buckets)
        for (const struct acc_filter *f = first_of(t, b); f != nullptr; f = next_of(f))
            if (is_v4(f) && match_v4(f, fin))
                return f->f_class;
    return nullptr;
}

void *classify_v6(const struct acc_table *t, const struct flowinfo_in6 &fin)
{
    // IPv6 filters are hashed by flow label, not by address. A packet without a label can only
    // match filters that ask for none, and those are in the wildcard bucket.
    int first = fin.fi6_flowlabel != 0 ? acc_hash32(fin.fi6_flowlabel) : ACC_WILDCARD_INDEX;
    int buckets[2] = {first, ACC_WILDCARD_INDEX};
    // Keeps the wildcard bucket from being walked twice when it is also the first.
    int n = first == ACC_WILDCARD_INDEX ? 1 : 2;
    for (int i = 0; i < n; i++)
        for (const struct acc_filter *f = first_of(t, buckets[i]); f != nullptr; f = next_of(f))
            if (f->f_filter.v6.ff_flow6.fi6_family == ALTQ_FLOW_INET6 && match_v6(f, fin))
                return f->f_class;
    return nullptr;
}

// ---- Walking a packet -------------------------------------------------------------------------------

// The mbuf of the chain whose data holds hdr, or null.
struct mbuf *mbuf_holding(struct mbuf *m, const char *hdr)
{
    for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
        const char *start = mtod(n, const char *);
        // The end is exclusive, so a buffer with no data holds no header, and a pointer just past
        // one buffer's data is not taken as inside it.
        if (hdr >= start && hdr < start + n->m_len)
            return n;
    }
    return nullptr;
}

// A cursor over the chain: the offset moves on, crossing buffers; a header field is read only
// when `need` bytes of it lie in the current buffer.
struct cursor {
    struct mbuf *n;
    size_t off;
    const uint8_t *at(size_t need)
    {
        // An offset at or past the end is carried into the following buffers: offset 44 in a
        // buffer of 40 bytes becomes offset 4 in the next. A field split between two buffers is
        // not put together; the caller gets null and stops its walk.
        while (n != nullptr && off >= static_cast<size_t>(n->m_len)) {
            off -= static_cast<size_t>(n->m_len);
            n = n->m_next;
        }
        if (n == nullptr || static_cast<size_t>(n->m_len) - off < need)
            return nullptr;
        return mtod(n, const uint8_t *) + off;
    }
    // Means something only after at() has succeeded, which leaves the offset inside the current
    // buffer. Before that the subtraction could wrap.
    size_t left() const { return n != nullptr ? static_cast<size_t>(n->m_len) - off : 0; }
};

void extract_ports4(struct mbuf *m, const uint8_t *ip, struct flowinfo_in *fin)
{
    struct mbuf *n = mbuf_holding(m, reinterpret_cast<const char *>(ip));
    if (n == nullptr) {
        log(LOG_DEBUG, "extract_ports4: can't locate header! ip=%p\n", static_cast<const void *>(ip));
        return;
    }
    // The offset counts from the start of the buffer that holds the IP header, and the header
    // length includes options. It may already point into a later buffer, which at() sorts out.
    cursor c{n, static_cast<size_t>(reinterpret_cast<const char *>(ip) - mtod(n, const char *)) + iph_hlen(ip)};
    uint8_t proto = fin->fi_proto;
    for (;;) {
        const uint8_t *p = c.at(4);
        if (p == nullptr)
            break;
        if (proto == kProtoTcp || proto == kProtoUdp) {
            fin->fi_sport = load16(p);
            fin->fi_dport = load16(p + 2);
            break;
        }
        if (proto == kProtoEsp) {
            // The SPI is the first word of an ESP header. One taken from an AH header earlier in
            // the packet is kept. The walk ends here because what follows is encrypted.
            if (fin->fi_gpi == 0)
                fin->fi_gpi = load32(p);
            break;
        }
        if (proto != kProtoAh)
            break;
        // The SPI is taken when the buffer reaches 8 bytes past the end of this header.
        size_t next_off = c.off + 8 + 4 * static_cast<size_t>(p[1]);
        if (fin->fi_gpi == 0 && static_cast<size_t>(c.n->m_len) >= next_off + 8)
            fin->fi_gpi = load32(p + 4);
        proto = p[0];
        c.off = next_off;
    }
    // The flow reports the last protocol the walk reached, not the one in the IP header: for AH
    // around TCP it is 6. If the data ran out first, it is the protocol of the header that could
    // not be read.
    fin->fi_proto = proto;
}

void extract_ports6(struct mbuf *m, const uint8_t *ip6, struct flowinfo_in6 *fin)
{
    struct mbuf *n = mbuf_holding(m, reinterpret_cast<const char *>(ip6));
    if (n == nullptr) {
        log(LOG_DEBUG, "extract_ports6: can't locate header! ip6=%p\n", static_cast<const void *>(ip6));
        return;
    }
    cursor c{n, static_cast<size_t>(reinterpret_cast<const char *>(ip6) - mtod(n, const char *)) + 40};
    uint8_t proto = fin->fi6_proto;
    for (;;) {
        const uint8_t *p = c.at(4);
        if (p == nullptr)
            break;
        if (proto == kProtoHop || proto == kProtoRouting || proto == kProtoDstOpts) {
            proto = p[0];
            // The length byte counts units of 8 bytes beyond the first 8, so a value of 1 skips 16
            // bytes. The new offset may lie past this buffer or the whole chain; at() finds that
            // out on the next round.
            c.off += 8 + 8 * static_cast<size_t>(p[1]);
            continue;
        }
        if (proto == kProtoTcp || proto == kProtoUdp) {
            fin->fi6_sport = load16(p);
            fin->fi6_dport = load16(p + 2);
            break;
        }
        if (proto == kProtoEsp) {
            if (fin->fi6_gpi == 0)
                fin->fi6_gpi = load32(p);
            break;
        }
        if (proto != kProtoAh)
            break;
        if (fin->fi6_gpi == 0 && c.left() >= 8)
            fin->fi6_gpi = load32(p + 4);
        proto = p[0];
        // AH counts its length in 4-byte words less two, unlike the extension headers above: a
        // value of 4 skips 8 + 16 = 24 bytes.
        c.off += 8 + 4 * static_cast<size_t>(p[1]);
    }
    fin->fi6_proto = proto;
}

// ---- The IPv4 fragment cache --------------------------------------------------------------------

// Later fragments carry no ports: the first fragment's are remembered by (id, source,
// destination, protocol). Sixteen entries, most recent first; valid ones lead.
constexpr int kFragEntries = 16;

// The first four fields after valid are the key; the ports and gpi are what a later fragment gets
// back.
struct frag_entry {
    bool valid;
    uint16_t id;
    uint8_t proto;
    uint32_t src, dst;
    uint16_t sport, dport;
    uint32_t gpi;
};

struct frag_cache {
    frag_entry e[kFragEntries];
    int order[kFragEntries];  // entry indexes, most recent first
    bool ready;
};

frag_cache fcache;
ex_lock_t fcache_lock = EX_LOCK_INITIALIZER;

void fcache_ready()
{
    // Called with fcache_lock held. A zeroed order array would name entry 0 sixteen times, so it
    // has to become a permutation before any entry is used.
    if (fcache.ready)
        return;
    for (int i = 0; i < kFragEntries; i++)
        fcache.order[i] = i;
    fcache.ready = true;
}

void move_to(int pos, int to)
{
    int idx = fcache.order[pos];
    // Takes one index out and closes the gap by shifting those between. With order 3, 7, 1, moving
    // position 0 to 2 gives 7, 1, 3, and moving position 2 to 0 gives 1, 3, 7. The entries
    // themselves stay where they are.
    if (pos < to)
        std::memmove(&fcache.order[pos], &fcache.order[pos + 1], static_cast<size_t>(to - pos) * sizeof(int));
    else
        std::memmove(&fcache.order[to + 1], &fcache.order[to], static_cast<size_t>(pos - to) * sizeof(int));
    fcache.order[to] = idx;
}

void fcache_lookup(const uint8_t *ip, struct flowinfo_in *fin)
{
    ex_section guard(&fcache_lock, self());
    fcache_ready();
    uint16_t id = iph_id(ip);
    for (int pos = 0; pos < kFragEntries; pos++) {
        frag_entry &e = fcache.e[fcache.order[pos]];
        // Valid entries lead, so the first invalid one ends the search. On a miss the flow keeps
        // the ports and gpi it came with.
        if (!e.valid)
            break;
        if (e.id != id || e.src != fin->fi_src || e.dst != fin->fi_dst || e.proto != fin->fi_proto)
            continue;
        fin->fi_sport = e.sport;
        fin->fi_dport = e.dport;
        fin->fi_gpi = e.gpi;
        // No more-fragments bit means this is the packet's tail, so the entry is given up and
        // moved behind the valid ones. A fragment of the same packet that arrives later finds
        // nothing.
        if (!(iph_off(ip) & IP_MF)) {
            e.valid = false;
            move_to(pos, kFragEntries - 1);
        }
        return;
    }
}

void fcache_record(const uint8_t *ip, const struct flowinfo_in *fin)
{
    ex_section guard(&fcache_lock, self());
    fcache_ready();
    // The last place holds an unused entry, or the oldest when all sixteen are valid, which is
    // then overwritten. No search for an equal key is made: a repeated one gets a second entry,
    // and lookup meets the newer first.
    move_to(kFragEntries - 1, 0);
    frag_entry &e = fcache.e[fcache.order[0]];
    e = frag_entry{true,        iph_id(ip),    fin->fi_proto, fin->fi_src,
                   fin->fi_dst, fin->fi_sport, fin->fi_dport, fin->fi_gpi};
}

int extractflow4(struct mbuf *m, struct flowinfo_in *fin, uint32_t bmask)
{
    if (m->m_len < IP_HDR_LEN)
        return 0;
    const uint8_t *ip = mtod(m, const uint8_t *);
    // The whole header, options included, must lie in the first buffer, since its fields are read
    // straight from there. Otherwise the packet gets no flow.
    if (iph_version(ip) != 4 || iph_hlen(ip) < IP_HDR_LEN || static_cast<unsigned>(m->m_len) < iph_hlen(ip))
        return 0;
    fin->fi_len = sizeof(struct flowinfo_in);
    fin->fi_family = ALTQ_FLOW_INET;
    fin->fi_proto = iph_p(ip);
    fin->fi_tos = iph_tos(ip);
    fin->fi_src = iph_src(ip);
    fin->fi_dst = iph_dst(ip);
    // When no filter looks at ports or SPI, the fragment cache and its lock are left alone.
    if (!(bmask & kPorts4))
        return 1;
    uint16_t off = iph_off(ip);
    // A non-zero offset means this is not the first fragment. What follows its IP header is
    // payload, and reading ports there would give arbitrary values.
    if (off & IP_OFFMASK) {
        fcache_lookup(ip, fin);
        return 1;
    }
    size_t hlen = iph_hlen(ip);
    bool transport = fin->fi_proto == kProtoTcp || fin->fi_proto == kProtoUdp;
    if (transport && static_cast<size_t>(m->m_len) >= hlen + 4) {
        // The common case, the ports in the first buffer, without the walk of the chain.
        fin->fi_sport = load16(ip + hlen);
        fin->fi_dport = load16(ip + hlen + 2);
    } else {
        extract_ports4(m, ip, fin);
    }
    bool cached_kind = fin->fi_proto == kProtoTcp || fin->fi_proto == kProtoUdp || fin->fi_proto == kProtoEsp;
    // The offset is zero here, so the more-fragments bit marks the first of several fragments. An
    // unfragmented packet takes no entry.
    if ((off & IP_MF) && cached_kind)
        fcache_record(ip, fin);
    return 1;
}

int extractflow6(struct mbuf *m, struct flowinfo_in6 *fin, uint32_t bmask)
{
    if (m->m_len < 40)
        return 0;
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    if (ip6h_version(ip6) != 6)
        return 0;
    fin->fi6_len = sizeof(struct flowinfo_in6);
    fin->fi6_family = ALTQ_FLOW_INET6;
    fin->fi6_proto = ip6h_nxt(ip6);
    // The first word is 4 bits of version, 8 of traffic class and 20 of flow label. For 0x6b812345
    // the shift gives 0x6b8, the cast drops the version and leaves 0xb8, and the label is 0x12345.
    fin->fi6_tclass = static_cast<uint8_t>(get_be32(ip6, 0) >> 20);
    // The label stays in network order, so the mask is converted instead. A filter's label must be
    // in the same order, both for the comparison and for the bucket it hashes to.
    fin->fi6_flowlabel = load32(ip6) & hton32(0x000fffffu);
    std::memcpy(fin->fi6_src, ip6h_src(ip6), 16);
    std::memcpy(fin->fi6_dst, ip6h_dst(ip6), 16);
    // A filter on the protocol alone may need the walk too: next headers 43, 51 and 60 stand
    // before the real protocol and are above 41, while TCP and UDP are below it and already final.
    bool ports = (bmask & kPorts6) || ((bmask & FIMB6_PROTO) && fin->fi6_proto > 41);
    if (!ports)
        return 1;
    extract_ports6(m, ip6, fin);
    return 1;
}

}  // namespace

extern "C" {

void acc_table_init(struct acc_table *t)
{
    std::memset(t, 0, sizeof *t);
    ex_init(&t->acc_lock);
}

void acc_table_fini(struct acc_table *t)
{
    // The filters are freed first because that takes the lock which the next line destroys.
    acc_discard_filters(t, nullptr, 1);
    ex_destroy(&t->acc_lock);
}

int acc_add_filter(struct acc_table *t, const union altq_filter *filter, void *cls, uint32_t *phandle)
{
    // The family is read at a fixed byte because it decides which member of the union applies.
    uint8_t family = filter->bytes[5];
    if (family != ALTQ_FLOW_INET && family != ALTQ_FLOW_INET6)
        return EINVAL;
    if (acc_filter_count(t) >= kMaxFilters)
        return ENOMEM;
    auto *afp = static_cast<struct acc_filter *>(malloc_bsd(sizeof(struct acc_filter), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (afp == nullptr)
        return ENOMEM;
    // The table works on its own copy, so normalising it leaves the caller's filter unchanged. The
    // class is kept as a bare pointer and is not freed with the filter.
    afp->f_filter = *filter;
    afp->f_class = cls;
    int bucket;
    if (family == ALTQ_FLOW_INET) {
        struct flow_filter &f = afp->f_filter.v4;
        normalise_v4(&f.ff_flow.fi_dst, &f.ff_mask_dst);
        normalise_v4(&f.ff_flow.fi_src, &f.ff_mask_src);
        bucket = f.ff_mask_dst == 0xffffffffu ? acc_hash32(f.ff_flow.fi_dst) : ACC_WILDCARD_INDEX;
        afp->f_fbmask = fields_of_v4(f);
    } else {
        struct flow_filter6 &f = afp->f_filter.v6;
        normalise_v6(f.ff_flow6.fi6_dst, f.ff_mask_dst6);
        normalise_v6(f.ff_flow6.fi6_src, f.ff_mask_src6);
        bucket = f.ff_flow6.fi6_flowlabel != 0 ? acc_hash32(f.ff_flow6.fi6_flowlabel) : ACC_WILDCARD_INDEX;
        afp->f_fbmask = fields_of_v6(f);
    }
    ex_section guard(&t->acc_lock, self());
    afp->f_handle = next_handle(t, bucket);
    // The bits go in before the filter is linked, so a packet whose mask is loaded after the
    // filter became reachable is parsed for all the fields it asks for.
    __atomic_or_fetch(&t->acc_fbmask, afp->f_fbmask, __ATOMIC_SEQ_CST);
    insert_ordered(t, bucket, afp);
    *phandle = afp->f_handle;
    return 0;
}

int acc_delete_filter(struct acc_table *t, uint32_t handle)
{
    uint32_t bucket = handle >> 20;
    if (bucket >= ACC_FILTER_TABLESIZE)
        return EINVAL;
    ex_section guard(&t->acc_lock, self());
    // The table's field mask is left as it is, since other filters may need the same bits. It is
    // cleared only when all filters are discarded.
    for (struct acc_filter *f = t->acc_filters[bucket]; f != nullptr; f = f->f_next)
        if (f->f_handle == handle) {
            struct acc_filter *unlinked = nullptr;
            unlink_filter(f, &unlinked);
            free_unlinked(unlinked);
            return 0;
        }
    return EINVAL;
}

int acc_discard_filters(struct acc_table *t, void *cls, int all)
{
    ex_section guard(&t->acc_lock, self());
    struct acc_filter *unlinked = nullptr;
    for (int i = 0; i < ACC_FILTER_TABLESIZE; i++) {
        struct acc_filter *f = t->acc_filters[i];
        while (f != nullptr) {
            // Filters are only collected during the loop and freed after it, so discarding many
            // costs one wait for walks. With all set, cls is not looked at.
            struct acc_filter *next = f->f_next;
            if (all || f->f_class == cls)
                unlink_filter(f, &unlinked);
            f = next;
        }
    }
    if (all)
        __atomic_store_n(&t->acc_fbmask, 0u, __ATOMIC_SEQ_CST);
    free_unlinked(unlinked);
    return 0;
}

int acc_filter_count(struct acc_table *t)
{
    ex_section guard(&t->acc_lock, self());
    int n = 0;
    for (const struct acc_filter *head : t->acc_filters)
        for (const struct acc_filter *f = head; f != nullptr; f = f->f_next)
            n++;
    return n;
}

void *acc_classify(void *clfier, struct mbuf *m, int af)
{
    auto *t = static_cast<struct acc_table *>(clfier);
    // The flow is taken before the walk (the fragment cache has a lock of its own), with the
    // fields the filters ask for then; one added meanwhile sees the next packet.
    uint32_t fbmask = __atomic_load_n(&t->acc_fbmask, __ATOMIC_SEQ_CST);
    if (af == ALTQ_AF_INET) {
        struct flowinfo_in fin;
        // These need a start value because extractflow4 can succeed without setting them, when no
        // filter asks for ports or a later fragment is not in the cache. A zero fi_gpi also means
        // that no SPI has been found yet. The other fields are set on every success.
        fin.fi_dport = fin.fi_sport = 0;
        fin.fi_gpi = 0;
        if (!extractflow4(m, &fin, fbmask))
            return nullptr;
        walk_section walk(t);
        return classify_v4(t, fbmask, fin);
    }
    if (af == ALTQ_AF_INET6) {
        struct flowinfo_in6 fin6;
        fin6.fi6_dport = fin6.fi6_sport = 0;
        fin6.fi6_gpi = 0;
        if (!extractflow6(m, &fin6, fbmask))
            return nullptr;
        walk_section walk(t);
        return classify_v6(t, fin6);
    }
    return nullptr;
}

int altq_extractflow(struct mbuf *m, int af, struct flowinfo *flow, uint32_t filt_bmask)
{
    // Clearing first means that ports not asked for in filt_bmask, or not found, read as zero. On
    // success fi_len becomes the size of the family's own structure; on failure the family is 0.
    std::memset(flow, 0, sizeof *flow);
    flow->fi_len = sizeof *flow;
    int r = 0;
    if (af == ALTQ_AF_INET) {
        struct flowinfo_in fin {};
        r = extractflow4(m, &fin, filt_bmask);
        if (r)
            std::memcpy(flow, &fin, sizeof fin);
    } else if (af == ALTQ_AF_INET6) {
        struct flowinfo_in6 fin6 {};
        r = extractflow6(m, &fin6, filt_bmask);
        if (r)
            std::memcpy(flow, &fin6, sizeof fin6);
    }
    if (!r) {
        flow->fi_len = sizeof *flow;
        flow->fi_family = 0;
    }
    return r;
}

int altq_hdr_in_packet(struct mbuf *m, const char *hdr, int len)
{
    if (hdr == nullptr)
        return 0;
    struct mbuf *n = mbuf_holding(m, hdr);
    // The range must end within the buffer it starts in. For a header at the start of a buffer of
    // 20 bytes, a len of 20 passes and 21 does not.
    return n != nullptr && hdr + len <= mtod(n, const char *) + n->m_len;
}

uint16_t altq_cksum_adjust(uint16_t cksum, uint16_t oldw, uint16_t neww)
{
    // One's complement update of a header checksum for a single changed 16-bit word. For checksum
    // 0xb1e6 and a word going from 0x4500 to 0x45b8, the sum is 0x4e19 + 0xbaff + 0x45b8 =
    // 0x14ed0, which folds to 0x4ed1 and inverts to 0xb12e.
    uint32_t sum = static_cast<uint32_t>(static_cast<uint16_t>(~cksum)) + static_cast<uint16_t>(~oldw) + neww;
    sum = (sum & 0xffff) + (sum >> 16);
    // The first fold can carry again: 0x1ffff becomes 0x10000, and only the second brings it to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint8_t read_dsfield(struct mbuf *m, struct altq_pktattr *pa)
{
    if (pa == nullptr || (pa->pattr_af != ALTQ_AF_INET && pa->pattr_af != ALTQ_AF_INET6))
        return 0;
    // Two bytes reach the IPv4 version and TOS; IPv6 needs its whole first word. On failure the
    // family is cleared in the attributes, so later calls with them return at once.
    if (!altq_hdr_in_packet(m, pa->pattr_hdr, pa->pattr_af == ALTQ_AF_INET ? 2 : 4)) {
        pa->pattr_af = 0;
        log(LOG_DEBUG, "read_dsfield: can't locate header!\n");
        return 0;
    }
    const uint8_t *h = reinterpret_cast<const uint8_t *>(pa->pattr_hdr);
    if (pa->pattr_af == ALTQ_AF_INET)
        return iph_version(h) == 4 ? iph_tos(h) : 0;
    return ip6h_version(h) == 6 ? static_cast<uint8_t>(get_be32(h, 0) >> 20) : 0;
}

void write_dsfield(struct mbuf *m, struct altq_pktattr *pa, uint8_t dsfield)
{
    if (pa == nullptr || (pa->pattr_af != ALTQ_AF_INET && pa->pattr_af != ALTQ_AF_INET6))
        return;
    // IPv4 needs the full basic header here, not just the TOS byte, because the checksum is
    // rewritten too.
    if (!altq_hdr_in_packet(m, pa->pattr_hdr, pa->pattr_af == ALTQ_AF_INET ? IP_HDR_LEN : 4)) {
        pa->pattr_af = 0;
        log(LOG_DEBUG, "write_dsfield: can't locate header!\n");
        return;
    }
    auto *h = reinterpret_cast<uint8_t *>(pa->pattr_hdr);
    if (pa->pattr_af == ALTQ_AF_INET) {
        if (iph_version(h) != 4)
            return;
        uint8_t old = iph_tos(h);
        // The two low bits carry congestion notification and are kept from the packet: 0xb8
        // written over 0x02 gives 0xba. Such bits set in dsfield are added, not dropped.
        uint8_t tos = static_cast<uint8_t>(dsfield | (old & 3));
        if (tos == old)
            return;
        // The checksum covers 16-bit words, and TOS shares the first one with version and header
        // length. The old word must be read before the TOS is changed, or the adjustment would see
        // no difference.
        uint16_t oldw = get_be16(h, 0);
        iph_set_tos(h, tos);
        put_be16(h, IPH_SUM, altq_cksum_adjust(iph_sum(h), oldw, get_be16(h, 0)));
        return;
    }
    if (ip6h_version(h) != 6)
        return;
    uint32_t w = get_be32(h, 0);
    // IPv6 has no header checksum, so rewriting the word is enough. With dsfield 0xb8 and the word
    // 0x60212345, the low bits 2 are kept, the class becomes 0xba and the word 0x6ba12345; version
    // and label are unchanged.
    uint32_t tclass = (dsfield | ((w >> 20) & 3)) & 0xff;
    put_be32(h, 0, (w & ~(0xffu << 20)) | (tclass << 20));
}

void altq_fragcache_reset(void)
{
    ex_section guard(&fcache_lock, self());
    // This clears the ready flag too, so the next use rebuilds the order array before touching an
    // entry.
    fcache = frag_cache{};
}

}  // extern "C"

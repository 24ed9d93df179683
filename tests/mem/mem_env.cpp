/*
 * Builds the state the memory and sleep tests run on and measures what they leave behind. Pool
 * counts are taken before and after an mbuf test, so a leak shows as a difference and not as an
 * absolute number. Chains are assembled from piece descriptions and random bytes, read back by
 * flatten and chain_len, and judged by check_chain, which reports broken rules as text. The proc
 * and clock helpers work on process-wide state, so two live objects of one kind would disturb each
 * other.
 */
#include "mem_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "plat/slog.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"

namespace memtest {

// The flag is a plain static without a lock, so the first call has to finish before other threads
// start; later calls do nothing.
void ensure_mbinit()
{
    static bool done = false;
    if (!done) {
        stk_ctl.cache = 1;   // the start option's default
        mbinit();
        done = true;
    }
}

// pr_nout also counts items parked in the pool cache, so those are subtracted: 10 handed out with
// 4 in the cache gives 6. Mbufs in a thread's own cache still count as out.
long mbufs_out()
{
    return (long)mbpool.pr_nout - (long)mbpool_cache.pc_nitems;
}

long clusters_out()
{
    return (long)mclpool.pr_nout - (long)mclpool_cache.pc_nitems;
}

void MbufTest::SetUp()
{
    ensure_mbinit();
    mbufs_at_start_ = mbufs_out();
    clusters_at_start_ = clusters_out();
}

void MbufTest::TearDown()
{
    // Must come before the counts: mbufs cached in the thread record would otherwise be reported
    // as leaks.
    rec_.drain();
    EXPECT_EQ(mbufs_out(), mbufs_at_start_) << "mbufs left allocated";
    EXPECT_EQ(clusters_out(), clusters_at_start_) << "clusters left allocated";
}

ProcStack::ProcStack(int procs)
{
    nw_max_prio = 63;
    // Priorities index this array directly, so 0 to 63 needs 64 entries. stk_ctl keeps a raw
    // pointer to them, so the vector must not be resized afterwards.
    runq_.assign((size_t)nw_max_prio + 1, runq_pri{});
    stk_ctl.runq = runq_.data();
    stk_ctl.runq_head = stk_ctl.runq_tail = nullptr;
    stk_ctl.threads_min = procs;
    stk_ctl.stacksize = 0;
    slpq_init();
    callout_startup();
    EXPECT_EQ(init_procs(&stk_ctl), 0);
}

ProcStack::~ProcStack()
{
    fini_procs(&stk_ctl);
    // The vector is freed right after this body, so the global pointer to it is cleared first.
    stk_ctl.runq = nullptr;
}

// When proc_take yields null, nothing is started and the caller receives the null.
struct lwp *ProcStack::start(void (*fn)(void *), void *arg)
{
    struct lwp *p = proc_take(&stk_ctl);
    if (p) {
        p->l_ctp.info.priority = 10;
        pcreat(p, fn, arg);
    }
    return p;
}

void ProcStack::run()
{
    struct lwp *p0 = stk_ctl.proc0;
    // The caller's own context is marked runnable before each switch, so that the scheduler can
    // come back to it and the condition is tested again.
    while (procs_runnable(&stk_ctl)) {
        p0->l_stat = LSRUNNABLE;
        resched(p0);
    }
}

ManualClock::ManualClock()
{
    clock_source_manual(1ull << 40);
    currtime_vyo(0);
}

ManualClock::~ManualClock()
{
    clock_source_platform();
}

void ManualClock::step_ms(uint64_t ms)
{
    // Milliseconds become nanoseconds: 5 gives 5,000,000.
    clock_source_step(ms * 1000000ull);
    currtime_vyo(0);
}

RoStorage::~RoStorage()
{
    std::free(buf);
}

Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (auto &c : b)
        c = (uint8_t)rng();
    return b;
}

namespace {

// Only notes the release and leaves the buffer allocated, so a test can still compare it with the
// pristine bytes. The RoStorage must therefore outlive the mbufs that refer to it.
void ro_free(struct mbuf *m, char *, size_t, void *arg)
{
    static_cast<RoStorage *>(arg)->released = true;
    if (m)
        m_free_extfree_wtp(m, nw_wtp_self);
}

struct mbuf *new_mbuf(bool hdr)
{
    return hdr ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
}

// Length wins over lead when room is short: with 2048 bytes of room, len 2000 and lead 100, the
// lead shrinks to 48. A piece can thus hold fewer bytes than its spec asks for.
void place(struct mbuf *m, const PieceSpec &p, std::mt19937_64 &rng)
{
    int cap = (int)m_buf_size(m) - (int)(m->m_data - m_buf_start(m));
    int len = std::min(p.len, cap);
    int lead = std::min(p.lead, cap - len);
    m->m_data += lead;
    m->m_len = len;
    Bytes b = random_bytes(rng, (size_t)len);
    if (len)
        std::memcpy(m->m_data, b.data(), (size_t)len);
}

} // namespace

struct mbuf *build_chain(const std::vector<PieceSpec> &pieces, bool hdr, std::mt19937_64 &rng,
                         std::vector<std::unique_ptr<RoStorage>> *ro, std::vector<struct mbuf *> *keep)
{
    struct mbuf *top = nullptr, **mp = &top;
    bool first = true;
    for (const PieceSpec &p : pieces) {
        bool h = first && hdr;
        struct mbuf *m = nullptr;
        switch (p.kind) {
        case Piece::Plain:
            m = new_mbuf(h);
            place(m, p, rng);
            break;
        case Piece::Cluster:
            m = m_getcl(M_DONTWAIT, MT_DATA, h ? M_PKTHDR : 0);
            place(m, p, rng);
            break;
        case Piece::SharedCluster: {
            struct mbuf *c = m_getcl(M_DONTWAIT, MT_DATA, h ? M_PKTHDR : 0);
            c->m_len = mclbytes;
            Bytes b = random_bytes(rng, (size_t)mclbytes);
            std::memcpy(c->m_data, b.data(), b.size());
            if (h)
                c->m_pkthdr.len = mclbytes;
            // Only the copy is trimmed to the spec; c keeps the full cluster length, so the bytes
            // around the piece belong to another holder.
            m = h ? m_copypacket(c, M_DONTWAIT) : m_copym(c, 0, M_COPYALL, M_DONTWAIT);
            int len = std::min(p.len, mclbytes);
            int lead = std::min(p.lead, mclbytes - len);
            m->m_data += lead;
            m->m_len = len;
            // A kept mbuf belongs to the caller, who has to free it. Without keep, this free
            // leaves m as the only holder.
            if (keep)
                keep->push_back(c);
            else
                m_freem(c);
            break;
        }
        case Piece::ReadOnly: {
            auto st = std::make_unique<RoStorage>();
            // The 16 bytes behind the data are in the pristine copy too, so a write past the end
            // shows up in a comparison.
            size_t size = (size_t)(p.len + p.lead + 16);
            st->buf = static_cast<uint8_t *>(std::malloc(size));
            st->pristine = random_bytes(rng, size);
            std::memcpy(st->buf, st->pristine.data(), size);
            st->refcnt = 1;
            m = new_mbuf(h);
            m_extadd(m, (char *)st->buf, size, ro_free, st.get(), &st->refcnt);
            m->m_flags |= M_EXT_ROMAP;
            m->m_data += p.lead;
            m->m_len = p.len;
            // Moving the unique_ptr leaves the object where it is, so the mbuf's pointers to the
            // count and the storage stay valid. ro must not be null for this kind.
            ro->push_back(std::move(st));
            break;
        }
        case Piece::Malloced:
            m = new_mbuf(h);
            m_extmalloc(m, (size_t)(p.len + p.lead + (int)(rng() % 64)), M_DONTWAIT);
            place(m, p, rng);
            break;
        }
        *mp = m;
        mp = &m->m_next;
        first = false;
    }
    // Summed from the real lengths, because place may shorten a piece and a shared copy starts
    // with the whole cluster's length.
    if (top && hdr)
        top->m_pkthdr.len = chain_len(top);
    return top;
}

Bytes flatten(struct mbuf *m)
{
    Bytes b;
    for (; m; m = m->m_next)
        b.insert(b.end(), (uint8_t *)m->m_data, (uint8_t *)m->m_data + m->m_len);
    return b;
}

int chain_len(struct mbuf *m)
{
    int n = 0;
    for (; m; m = m->m_next)
        n += m->m_len;
    return n;
}

// Gathers the violations of the whole chain instead of stopping at the first. A null chain gives
// an empty string, whatever hdr says.
std::string check_chain(struct mbuf *m, bool hdr, bool check_hdr_len)
{
    std::ostringstream err;
    int i = 0;
    int total = 0;
    for (struct mbuf *n = m; n; n = n->m_next, i++) {
        if (i == 0 && hdr != ((n->m_flags & M_PKTHDR) != 0))
            err << "first mbuf: header flag " << ((n->m_flags & M_PKTHDR) != 0) << ", expected " << hdr << "; ";
        if (i > 0 && (n->m_flags & M_PKTHDR))
            err << "mbuf " << i << " carries a second packet header; ";
        if (n->m_nextpkt)
            err << "mbuf " << i << " has a next-packet link; ";
        if (n->m_len < 0)
            err << "mbuf " << i << " has length " << n->m_len << "; ";
        char *start = m_buf_start(n);
        size_t size = m_buf_size(n);
        // Data may end exactly at the end of the storage; one byte more is an error.
        if (n->m_data < start || n->m_data + n->m_len > start + size)
            err << "mbuf " << i << " data outside its storage (offset " << (n->m_data - start) << ", len "
                << n->m_len << ", size " << size << "); ";
        if ((n->m_flags & M_EXT) && (!n->m_ext.ext_refcnt || *n->m_ext.ext_refcnt == 0))
            err << "mbuf " << i << " holds storage with no count; ";
        total += n->m_len;
    }
    if (m && hdr && check_hdr_len && m->m_pkthdr.len != total)
        err << "header length " << m->m_pkthdr.len << ", bytes " << total << "; ";
    return err.str();
}

} // namespace memtest

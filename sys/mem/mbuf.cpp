/*
 * Mbufs and clusters: the two pools and their per-thread caches, external storage and its
 * reference counts, the start-up of the pools and the kern.mbuf values.
 *
 * Freed mbufs and mbuf-and-cluster pairs go first to the calling thread's caches in its work
 * record, so that the common allocation and free take no lock; each cache operation is one
 * deferral section of that record. Past the caches, the pool caches (and their locks) take over.
 */
#include "sys/mem/mbuf.h"

#include <errno.h>
#include <string.h>

#include "sys/kern/log.h"
#include "sys/mem/mem_poison.h"
#include "sys/mem/mem_sync.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf_internal.h"
#include "sys/kern/stk_ctl.h"

static_assert(MINCLSIZE == 425, "copies of 425 bytes or more take a cluster");
static_assert(sizeof(struct mbuf) == 280, "48 fixed bytes, a 32-byte packet header and 200 inline bytes");

int msize = sizeof(struct mbuf);
int mclbytes = 2048;
int mclshift = 11;
int nmbclusters = 8192;
int mblowat = 16;
int mcllowat = 8;
int mbuf_cache_max = 32;
int pkt_cache_max = 32;
int max_linkhdr;
int max_protohdr;
int max_hdr;
int max_datalen;
int MCFail;
int MPFail;
int MSFail;
int pkt_typed_mem_fd = -1;
struct mbstat mbstat;
struct pool mbpool;
struct pool mclpool;
struct pool_cache mbpool_cache;
struct pool_cache mclpool_cache;
struct malloc_type *const mbtypes[MT_NTYPES] = {M_FREE, M_MBUF, M_MBUF, M_SONAME, M_SOOPTS, M_FTABLE, M_MBUF, M_MBUF};

static const char mclpool_warning[] = "WARNING: mclpool limit reached; increase NMBCLUSTERS";

namespace mem {

void count_fail(int *counter)
{
    __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

namespace {

int pool_flags_for(int how)
{
    return how == M_WAIT ? PR_WAITOK : 0;
}

/*
 * The thread's own caches. A cache operation is a deferral section of the thread; one that only
 * moves a list entry calls nothing that could defer interrupt work (only the thread itself marks
 * work pending, and only from a call), so its section would end exactly as it began and is left
 * out. Past the caches, the pool-cache calls end the section the caller opened.
 *
 * Under AddressSanitizer a cached mbuf is poisoned whole, its link too, and a cached pair's
 * cluster with it; the pool caches poison what goes back to them on their own.
 */
inline struct mbuf *cache_pop(struct mbuf **list, int32_t *count)
{
    struct mbuf *m = *list;
    if (m) {
        mem::unpoison(m, sizeof *m);
        *list = m->m_next;
        (*count)--;
    }
    return m;
}

inline void cache_push(struct mbuf **list, int32_t *count, struct mbuf *m)
{
    m->m_next = *list;
    *list = m;
    (*count)++;
    mem::poison(m, sizeof *m);
}

/* A pair: the mbuf and the cluster it keeps. The cluster is poisoned first, while m may be read. */
inline struct mbuf *pair_pop(struct work_thread *wtp)
{
    struct mbuf *m = cache_pop(&wtp->pkt_cache, &wtp->pkt_cache_cnt);
    if (m)
        mem::unpoison(m->m_ext.ext_buf, (size_t)mclbytes);
    return m;
}

inline void pair_push(struct work_thread *wtp, struct mbuf *m)
{
    mem::poison(m->m_ext.ext_buf, (size_t)mclbytes);
    cache_push(&wtp->pkt_cache, &wtp->pkt_cache_cnt, m);
}

/*
 * Somebody waits at the pool's hard limit: what is freed goes back through the pool cache (which
 * then hands it to the pool) instead of into the thread's cache, where the waiter would not see it.
 */
inline bool waited_for(const struct pool *pp)
{
    return __atomic_load_n(&pp->pr_flags, __ATOMIC_RELAXED) & PR_WANTED;
}

/* A pair holds an mbuf and a cluster: a waiter on either pool keeps it out of the pair cache. */
inline bool pair_waited_for()
{
    return (__atomic_load_n(&mclpool.pr_flags, __ATOMIC_RELAXED) |
            __atomic_load_n(&mbpool.pr_flags, __ATOMIC_RELAXED)) & PR_WANTED;
}

/* An mbuf record from the pool cache. *wtpp follows the thread after a sleep. */
__attribute__((noinline)) struct mbuf *mbuf_from_pool(int how, struct work_thread **wtpp)
{
    nw_defer_enter(*wtpp);
    void *ref = nullptr;
    struct mbuf *m = (struct mbuf *)pool_cache_get_header(&mbpool_cache, pool_flags_for(how), &ref, wtpp);
    if (m)
        m->m_pageref = ref;
    return m;
}

/* An mbuf record from the thread's cache or the pool cache. */
inline struct mbuf *mbuf_alloc(int how, struct work_thread **wtpp)
{
    struct work_thread *wtp = *wtpp;
    if (wtp)
        if (struct mbuf *m = cache_pop(&wtp->mbuf_cache, &wtp->mbuf_cache_cnt))
            return m;
    return mbuf_from_pool(how, wtpp);
}

/* Gives an mbuf record (no storage attached any more) to the thread's cache or the pool cache. */
inline void mbuf_release(struct mbuf *m, struct work_thread *wtp)
{
    if (wtp && wtp->mbuf_cache_cnt < wtp->mbuf_cache_max && !waited_for(&mbpool)) {
        cache_push(&wtp->mbuf_cache, &wtp->mbuf_cache_cnt, m);
        return;
    }
    nw_defer_enter(wtp);
    pool_cache_put_header(&mbpool_cache, m, m->m_pageref, wtp);
}

inline void init_plain(struct mbuf *m, int type)
{
    count_type(type, 1);
    m->m_type = (int16_t)type;
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_flags = 0;
    m->m_data = m->m_dat;
}

inline void init_header(struct mbuf *m)
{
    m->m_flags |= M_PKTHDR;
    m->m_data = m->m_pktdat;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.tags = nullptr;
    m->m_pkthdr.csum_flags = 0;
    m->m_pkthdr.csum_data = 0;
}

/* Attaches a cluster as never shared. */
inline void attach_cluster(struct mbuf *m, char *buf, void *pageref)
{
    m->m_ext.ext_buf = buf;
    m->m_data = buf;
    m->m_flags = (m->m_flags & 0x00fffffeu) | M_EXT_RW | M_CLUSTER | M_EXT_CLUSTER | M_EXT;
    m->m_ext.ext_size = (size_t)mclbytes;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_arg = &mclpool_cache;
    m->m_ext.ext_type = nullptr;
    m->m_ext.ext_refcnt_own = 1;
    m->m_ext.ext_refcnt = &m->m_ext.ext_refcnt_own;
    m->m_ext.ext_pageref = pageref;
}

char *cluster_alloc(int how, void **pageref, struct work_thread **wtpp)
{
    nw_defer_enter(*wtpp);
    return (char *)pool_cache_get_header(&mclpool_cache, pool_flags_for(how), pageref, wtpp);
}

/*
 * Drops one reference to m's external storage; true when it was the last. Storage counted in
 * the mbuf's own word was never shared: this mbuf is its only holder.
 */
inline bool ext_release(struct mbuf *m)
{
    if (m->m_ext.ext_refcnt == &m->m_ext.ext_refcnt_own)
        return true;
    return __atomic_sub_fetch(m->m_ext.ext_refcnt, 1, __ATOMIC_ACQ_REL) == 0;
}

/* The count slot of a cluster in its page's extra area. */
uint32_t *cluster_slot(struct mbuf *m)
{
    struct pool_item_header *ph = pool_pageref_header(m->m_ext.ext_pageref);
    size_t idx = (size_t)(m->m_ext.ext_buf - ph->ph_page) >> mclshift;
    return &ph->ph_extra[idx];
}

} // namespace

void share_ext(struct mbuf *n, struct mbuf *m)
{
    n->m_ext = m->m_ext;
    n->m_flags |= (m->m_flags & M_EXT_FLAGS) | M_EXT;
    if (m->m_ext.ext_refcnt == &m->m_ext.ext_refcnt_own) {
        /* Held once until now: the count moves to the cluster's slot, where both holders see it. */
        if (!(m->m_flags & M_EXT_CLUSTER))
            panic("m_copym: storage without a shared count");
        uint32_t *slot = cluster_slot(m);
        __atomic_store_n(slot, 2u, __ATOMIC_RELEASE);
        m->m_ext.ext_refcnt = slot;
    } else {
        __atomic_add_fetch(m->m_ext.ext_refcnt, 1u, __ATOMIC_ACQ_REL);
    }
    n->m_ext.ext_refcnt = m->m_ext.ext_refcnt;
}

} // namespace mem

/* ---- Allocation ------------------------------------------------------------------------------ */

struct mbuf *m_get_wtp(int how, int type, struct work_thread *wtp)
{
    struct mbuf *m = mem::mbuf_alloc(how, &wtp);
    if (!m)
        return nullptr;
    mem::init_plain(m, type);
    return m;
}

struct mbuf *m_gethdr_wtp(int how, int type, struct work_thread *wtp)
{
    struct mbuf *m = mem::mbuf_alloc(how, &wtp);
    if (!m)
        return nullptr;
    mem::init_plain(m, type);
    mem::init_header(m);
    return m;
}

void m_clget_wtp(struct mbuf *m, int how, struct work_thread *wtp)
{
    void *ref = nullptr;
    char *buf = mem::cluster_alloc(how, &ref, &wtp);
    if (buf)
        mem::attach_cluster(m, buf, ref);
}

namespace {

__attribute__((noinline)) struct mbuf *getcl_from_pools(int how, int type, int flags, struct work_thread *wtp)
{
    struct mbuf *m = mem::mbuf_alloc(how, &wtp);
    if (!m)
        return nullptr;
    mem::init_plain(m, type);
    if (flags & M_PKTHDR)
        mem::init_header(m);
    void *ref = nullptr;
    char *buf = mem::cluster_alloc(how, &ref, &wtp);
    if (!buf) {
        m_free_wtp(m, wtp);
        return nullptr;
    }
    mem::attach_cluster(m, buf, ref);
    return m;
}

} // namespace

struct mbuf *m_getcl_wtp(int how, int type, int flags, struct work_thread *wtp)
{
    struct mbuf *m;
    if (__builtin_expect(!wtp || !(m = mem::pair_pop(wtp)), 0))
        return getcl_from_pools(how, type, flags, wtp);
    /* A cached pair keeps its cluster's fixed fields; only its state is set again. */
    m->m_type = (int16_t)type;
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_data = m->m_ext.ext_buf;
    m->m_flags = M_EXT_RW | M_CLUSTER | M_EXT_CLUSTER | M_EXT | ((uint32_t)flags & M_PKTHDR);
    m->m_ext.ext_refcnt_own = 1;
    m->m_ext.ext_refcnt = &m->m_ext.ext_refcnt_own;
    if (flags & M_PKTHDR) {
        m->m_pkthdr.rcvif = nullptr;
        m->m_pkthdr.tags = nullptr;
        m->m_pkthdr.csum_flags = 0;
        m->m_pkthdr.csum_data = 0;
    }
    /* Counted last, where the locked instruction overlaps least with the stores above. */
    mem::count_type(type, 1);
    return m;
}

struct mbuf *m_getclr(int how, int type)
{
    struct mbuf *m = m_get(how, type);
    if (m)
        memset(m->m_dat, 0, MLEN);
    return m;
}

/* ---- External storage other than clusters ------------------------------------------------------- */

void m_extmalloc(struct mbuf *m, size_t size, int how)
{
    /* The count lives in the 4-aligned word behind the data. */
    char *buf = (char *)malloc_bsd(size + 7, mbtypes[m->m_type & 7], how == M_WAIT ? 0 : M_NOWAIT);
    if (!buf)
        return;
    uint32_t *count = (uint32_t *)(((uintptr_t)buf + size + 3) & ~(uintptr_t)3);
    *count = 1;
    m->m_ext.ext_buf = buf;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_arg = nullptr;
    m->m_ext.ext_size = size;
    m->m_ext.ext_type = mbtypes[m->m_type & 7];
    m->m_ext.ext_refcnt_own = 0;
    m->m_ext.ext_refcnt = count;
    m->m_ext.ext_pageref = (void *)~(uintptr_t)0;
    m->m_flags = (m->m_flags & ~M_EXT_FLAGS) | M_EXT | M_EXT_RW;
    m->m_data = buf;
}

void m_extadd(struct mbuf *m, char *buf, size_t size, m_ext_free_t fn, void *arg, uint32_t *refcnt)
{
    if (!refcnt)
        panic("m_extadd: storage without a count");
    m->m_ext.ext_buf = buf;
    m->m_ext.ext_free = fn;
    m->m_ext.ext_arg = arg;
    m->m_ext.ext_size = size;
    m->m_ext.ext_type = nullptr;
    m->m_ext.ext_refcnt_own = 0;
    m->m_ext.ext_refcnt = refcnt;
    m->m_ext.ext_pageref = (void *)~(uintptr_t)0;
    m->m_flags = (m->m_flags & ~M_EXT_FLAGS) | M_EXT | M_EXT_RW;
    m->m_data = buf;
}

/* ---- Free --------------------------------------------------------------------------------------- */

namespace {

/* The last reference to m's external storage is gone: the storage goes back where it came from. */
__attribute__((noinline)) struct mbuf *free_ext(struct mbuf *m, struct mbuf *n, struct work_thread *wtp)
{
    if (m->m_flags & M_EXT_CLUSTER) {
        if (wtp && wtp->pkt_cache_cnt < wtp->pkt_cache_max && !mem::pair_waited_for()) {
            mem::pair_push(wtp, m);
            return n;
        }
        nw_defer_enter(wtp);
        pool_cache_put_header((struct pool_cache *)m->m_ext.ext_arg, m->m_ext.ext_buf, m->m_ext.ext_pageref, wtp);
    } else if (m->m_ext.ext_free) {
        /* The free function owns the mbuf from here; it ends with m_free_extfree_wtp. */
        m->m_ext.ext_free(m, m->m_ext.ext_buf, m->m_ext.ext_size, m->m_ext.ext_arg);
        return n;
    } else {
        free_bsd(m->m_ext.ext_buf, m->m_ext.ext_type);
    }
    mem::mbuf_release(m, wtp);
    return n;
}

/* Everything but the two common cases of free_one. */
__attribute__((noinline)) struct mbuf *free_slow(struct mbuf *m, struct work_thread *wtp)
{
    if ((m->m_flags & M_PKTHDR) && m->m_pkthdr.tags)
        m_tag_delete_chain(m, nullptr);
    struct mbuf *n = m->m_next;
    if (!(m->m_flags & M_EXT)) {
        mem::mbuf_release(m, wtp);
        return n;
    }
    if (!mem::ext_release(m)) {
        mem::mbuf_release(m, wtp);
        return n;
    }
    return free_ext(m, n, wtp);
}

/*
 * One mbuf freed; returns its successor. Kept short for the two common cases: a never-shared
 * cluster into a pair cache with room (the end of most received packets) and a plain mbuf into
 * an mbuf cache with room.
 */
__attribute__((always_inline)) inline struct mbuf *free_one(struct mbuf *m, struct work_thread *wtp)
{
    mem::count_type(m->m_type, -1);
    uint32_t flags = m->m_flags;
    if (__builtin_expect(!wtp || ((flags & M_PKTHDR) && m->m_pkthdr.tags), 0))
        return free_slow(m, wtp);
    struct mbuf *n = m->m_next;
    if (flags & M_EXT) {
        if (__builtin_expect(m->m_ext.ext_refcnt == &m->m_ext.ext_refcnt_own && (flags & M_EXT_CLUSTER) &&
                                 wtp->pkt_cache_cnt < wtp->pkt_cache_max && !mem::pair_waited_for(), 1)) {
            mem::pair_push(wtp, m);
            return n;
        }
    } else if (__builtin_expect(wtp->mbuf_cache_cnt < wtp->mbuf_cache_max && !mem::waited_for(&mbpool), 1)) {
        mem::cache_push(&wtp->mbuf_cache, &wtp->mbuf_cache_cnt, m);
        return n;
    }
    return free_slow(m, wtp);
}

} // namespace

struct mbuf *m_free_wtp(struct mbuf *m, struct work_thread *wtp)
{
    return free_one(m, wtp);
}

namespace {

__attribute__((noinline)) void freem_rest(struct mbuf *m, struct work_thread *wtp)
{
    while (m)
        m = free_one(m, wtp);
}

} // namespace

/* Most chains freed are one mbuf long: that case takes no loop. */
void m_freem_wtp(struct mbuf *m, struct work_thread *wtp)
{
    if (!m)
        return;
    if (struct mbuf *n = free_one(m, wtp))
        freem_rest(n, wtp);
}

void m_free_extfree_wtp(struct mbuf *m, struct work_thread *wtp)
{
    m->m_flags &= ~(M_EXT | M_EXT_FLAGS);
    mem::count_type(m->m_type, 1);
    m->m_next = nullptr;
    m_free_wtp(m, wtp);
}

void mextremove(struct mbuf *m)
{
    if (!(m->m_flags & M_EXT))
        return;
    if (mem::ext_release(m)) {
        if (m->m_flags & M_EXT_CLUSTER) {
            struct work_thread *wtp = mem::self();
            nw_defer_enter(wtp);
            pool_cache_put_header((struct pool_cache *)m->m_ext.ext_arg, m->m_ext.ext_buf, m->m_ext.ext_pageref, wtp);
        } else if (m->m_ext.ext_free) {
            m->m_ext.ext_free(nullptr, m->m_ext.ext_buf, m->m_ext.ext_size, m->m_ext.ext_arg);
        } else {
            free_bsd(m->m_ext.ext_buf, m->m_ext.ext_type);
        }
    }
    m->m_flags &= ~(M_EXT | M_EXT_FLAGS);
    m->m_ext.ext_size = 0;
}

/* ---- Reclaim ------------------------------------------------------------------------------------- */

/*
 * The protocol and interface layers give buffers back through these when they are linked in:
 * the socket layer's walk of every domain's protocols, the interface layer's walk of the
 * interfaces; until then there is nothing of theirs to drain.
 */
extern "C" void domain_drain_all(void) __attribute__((weak));
extern "C" void if_drain_all(void) __attribute__((weak));

namespace {

/*
 * The calling thread's cached pairs and mbufs go back to the pool caches, or to the pools while
 * somebody waits there: a getter at the hard limit runs the drain hook before it sleeps, and what
 * its own thread keeps (freed there by deferred work before it reached the limit, say) would
 * otherwise be slept beside. Each put is a deferral section, as the thread's cache operations are.
 */
void give_back_thread_caches(struct work_thread *wtp)
{
    while (struct mbuf *m = mem::pair_pop(wtp)) {
        nw_defer_enter(wtp);
        pool_cache_put_header(&mclpool_cache, m->m_ext.ext_buf, m->m_ext.ext_pageref, wtp);
        nw_defer_enter(wtp);
        pool_cache_put_header(&mbpool_cache, m, m->m_pageref, wtp);
    }
    while (struct mbuf *m = mem::cache_pop(&wtp->mbuf_cache, &wtp->mbuf_cache_cnt)) {
        nw_defer_enter(wtp);
        pool_cache_put_header(&mbpool_cache, m, m->m_pageref, wtp);
    }
}

} // namespace

void m_reclaim(void *arg, int flags)
{
    (void)arg;
    (void)flags;
    if (struct work_thread *wtp = mem::self())
        give_back_thread_caches(wtp);
    if (domain_drain_all)
        domain_drain_all();
    if (if_drain_all)
        if_drain_all();
    __atomic_add_fetch(&mbstat.m_drain, 1, __ATOMIC_RELAXED);
}

/* ---- Start-up and tuning -------------------------------------------------------------------------- */

void mbinit(void)
{
    unsigned flags = PR_EXLOCK | PR_PHYSCONTIG | PR_BIGPAGE | PR_BIGPAGE_NOALIGN;
    if (!stk_ctl.cache)
        flags |= PR_NOCACHE;
    mclshift = __builtin_ctz((unsigned)mclbytes);
    msize = (int)sizeof(struct mbuf);
    pool_init_extra(&mbpool, (size_t)msize, 0, 0, flags, "mbpl", nullptr, 0, pkt_typed_mem_fd);
    pool_init_extra(&mclpool, (size_t)mclbytes, 0, 0, flags, "mclpl", nullptr, 4, pkt_typed_mem_fd);
    pool_set_drain_hook(&mbpool, m_reclaim, nullptr);
    pool_set_drain_hook(&mclpool, m_reclaim, nullptr);
    pool_cache_init(&mbpool_cache, &mbpool, nullptr, nullptr, nullptr);
    pool_cache_init(&mclpool_cache, &mclpool, nullptr, nullptr, nullptr);
    pool_sethardlimit(&mclpool, nmbclusters, mclpool_warning, 60);
    pool_setlowat(&mbpool, mblowat);
    pool_setlowat(&mclpool, mcllowat);
}

int mbuf_set_nmbclusters(int value)
{
    if (value < 0 || value < nmbclusters)
        return EINVAL;
    nmbclusters = value;
    pool_sethardlimit(&mclpool, value, mclpool_warning, 60);
    return 0;
}

int mbuf_set_mblowat(int value)
{
    if (value < 0)
        return EINVAL;
    mblowat = value;
    pool_setlowat(&mbpool, value);
    return 0;
}

int mbuf_set_mcllowat(int value)
{
    if (value < 0)
        return EINVAL;
    mcllowat = value;
    pool_setlowat(&mclpool, value);
    return 0;
}

/*
 * Pools: pages from the platform carved into fixed-size items.
 *
 * A page's header lies at the end of the page when that costs no item (small items always),
 * else it comes from a header pool and is found through a splay tree keyed by page address.
 * Callers that keep the page reference of an item (pool caches, mbufs) hand it back on put, so
 * that no search is needed.
 */
#include "sys/mem/pool.h"

#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "plat/mem.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mem_poison.h"
#include "sys/mem/mem_sync.h"
#include "sys/mem/pool_list.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"

static_assert(sizeof(struct pool_item_header) <= 96,
              "a 400-byte item pool must keep 10 items on a 4096-byte page with the header on it");
static_assert(POOL_MIN_ITEM >= 2 * sizeof(void *), "a free item holds two pointers");

int pagesize;
int pagesize_large;
int pool_inactive_time = 10;

struct pool *pool_head;
struct pool phpool;
struct pool pcgpool;
struct pool phpool_extra_lock;

struct pool_allocator pool_allocator_kmem = {pool_page_alloc, pool_page_free, 0, nullptr, 0, 0, 0};
struct pool_allocator pool_allocator_bigpage = {pool_page_alloc, pool_page_free, 0, nullptr, 0, 0, 0};

namespace {

unsigned forced_roflags;            /* the big-page flag that the start option forces on all pools */
struct pool *drainpp;               /* the pool pool_drain reclaimed last */
bool internal_pools_ready;


/* ---- Locking ------------------------------------------------------------------------------ */

/* The pool's lock and deferral section, when it has a lock of its own. */
class PoolLock {
public:
    explicit PoolLock(struct pool *pp) : pp_(pp), lock_(&pp->pr_lock) { lock(); }
    ~PoolLock()
    {
        if (held_)
            unlock();
    }
    void lock()
    {
        if (pp_->pr_roflags & PR_EXLOCK)
            lock_.lock();
        held_ = true;
    }
    void unlock()
    {
        held_ = false;
        if (pp_->pr_roflags & PR_EXLOCK)
            lock_.unlock();
    }

private:
    struct pool *pp_;
    mem::DeferLock lock_;
    bool held_ = false;
};

/* ---- Time --------------------------------------------------------------------------------- */

struct timeval now_mono()
{
    struct timeval tv;
    time_pairs_read(&tv, nullptr);
    return tv;
}

/* Whole seconds from `then` to `now` (0 when now is not later). */
long whole_seconds_since(const struct timeval &then, const struct timeval &now)
{
    long sec = (long)(now.tv_sec - then.tv_sec);
    if (now.tv_usec < then.tv_usec)
        sec--;
    return sec < 0 ? 0 : sec;
}

/*
 * ---- Free items: linked through their first two words (which may be unaligned) -------------
 *
 * Under AddressSanitizer a free item is poisoned whole (from its return until it is handed out
 * again); the pool lifts the poison of its two link words only for its own accesses to them.
 * An item handed out is addressable over the size its owner asked for: the rounding after it
 * stays poisoned.
 */

struct pool_item *item_next(struct pool_item *pi)
{
    mem::PoisonLift lift(pi, sizeof(void *));
    struct pool_item *n;
    memcpy(&n, pi, sizeof n);
    return n;
}

void item_set_links(struct pool_item *pi, struct pool_item *next, struct pool_item **prevp)
{
    mem::PoisonLift lift(pi, 2 * sizeof(void *));
    memcpy(pi, &next, sizeof next);
    memcpy((char *)pi + sizeof next, &prevp, sizeof prevp);
}

void item_set_prevp(struct pool_item *pi, struct pool_item **prevp)
{
    mem::PoisonLift lift(pi, 2 * sizeof(void *));
    memcpy((char *)pi + sizeof(void *), &prevp, sizeof prevp);
}

/* An item goes back to its page, or to a cache of constructed objects. */
void item_poison(const struct pool *pp, void *item)
{
    mem::poison_inside(item, pp->pr_size);
}

/* An item is handed out: addressable over the size asked for. */
void item_unpoison(const struct pool *pp, void *item)
{
    mem::unpoison(item, pp->pr_reqsize);
}

void ph_push_item(struct pool_item_header *ph, struct pool_item *pi)
{
    struct pool_item *first = ph->ph_itemlist;
    item_set_links(pi, first, &ph->ph_itemlist);
    if (first)
        item_set_prevp(first, (struct pool_item **)pi);
    ph->ph_itemlist = pi;
}

struct pool_item *ph_pop_item(struct pool_item_header *ph)
{
    struct pool_item *pi = ph->ph_itemlist;
    if (!pi)
        return nullptr;
    struct pool_item *next = item_next(pi);
    ph->ph_itemlist = next;
    if (next)
        item_set_prevp(next, &ph->ph_itemlist);
    return pi;
}

/* ---- Page lists ----------------------------------------------------------------------------- */

constexpr auto PH_LINKS = &pool_item_header::ph_pagelist;

void page_insert(struct pool_pagelist *list, struct pool_item_header *ph)
{
    mem::list_insert_head<PH_LINKS>(&list->first, ph);
}

void page_remove(struct pool_item_header *ph)
{
    mem::list_remove<PH_LINKS>(ph);
}

void update_curpage(struct pool *pp)
{
    pp->pr_curpage = pp->pr_partpages.first ? pp->pr_partpages.first : pp->pr_emptypages.first;
}

size_t page_size(const struct pool *pp)
{
    return pp->pr_alloc->pa_pagesz;
}

/* ---- Splay tree of off-page headers, keyed by page address ---------------------------------- */

struct pool_item_header *splay(struct pool_item_header *t, const char *key)
{
    if (!t)
        return t;
    struct pool_item_header n;
    n.ph_left = n.ph_right = nullptr;
    struct pool_item_header *l = &n, *r = &n;
    for (;;) {
        if (key < t->ph_page) {
            if (!t->ph_left)
                break;
            if (key < t->ph_left->ph_page) {
                struct pool_item_header *y = t->ph_left;
                t->ph_left = y->ph_right;
                y->ph_right = t;
                t = y;
                if (!t->ph_left)
                    break;
            }
            r->ph_left = t;
            r = t;
            t = t->ph_left;
        } else if (key > t->ph_page) {
            if (!t->ph_right)
                break;
            if (key > t->ph_right->ph_page) {
                struct pool_item_header *y = t->ph_right;
                t->ph_right = y->ph_left;
                y->ph_left = t;
                t = y;
                if (!t->ph_right)
                    break;
            }
            l->ph_right = t;
            l = t;
            t = t->ph_right;
        } else {
            break;
        }
    }
    l->ph_right = t->ph_left;
    r->ph_left = t->ph_right;
    t->ph_left = n.ph_right;
    t->ph_right = n.ph_left;
    return t;
}

void phtree_insert(struct pool *pp, struct pool_item_header *ph)
{
    struct pool_item_header *t = splay(pp->pr_phtree, ph->ph_page);
    if (!t) {
        ph->ph_left = ph->ph_right = nullptr;
    } else if (ph->ph_page < t->ph_page) {
        ph->ph_left = t->ph_left;
        ph->ph_right = t;
        t->ph_left = nullptr;
    } else {
        ph->ph_right = t->ph_right;
        ph->ph_left = t;
        t->ph_right = nullptr;
    }
    pp->pr_phtree = ph;
}

void phtree_remove(struct pool *pp, struct pool_item_header *ph)
{
    struct pool_item_header *t = splay(pp->pr_phtree, ph->ph_page);
    if (t != ph)
        panic("pool_put: %s: page header missing", pp->pr_wchan);
    if (!t->ph_left) {
        pp->pr_phtree = t->ph_right;
    } else {
        struct pool_item_header *x = splay(t->ph_left, ph->ph_page);
        x->ph_right = t->ph_right;
        pp->pr_phtree = x;
    }
}

/* The header of the page that starts at `page`, or null. */
struct pool_item_header *phtree_find(struct pool *pp, const char *page)
{
    pp->pr_phtree = splay(pp->pr_phtree, page);
    struct pool_item_header *t = pp->pr_phtree;
    return t && t->ph_page == page ? t : nullptr;
}

/* The header with the greatest page address not above `addr`, or null. */
struct pool_item_header *phtree_find_le(struct pool *pp, const char *addr)
{
    pp->pr_phtree = splay(pp->pr_phtree, addr);
    struct pool_item_header *t = pp->pr_phtree;
    if (!t || t->ph_page <= addr)
        return t;
    t = t->ph_left;
    while (t && t->ph_right)
        t = t->ph_right;
    return t;
}

/* ---- Pages released under the lock, freed after it ------------------------------------------ */

struct ReleasedPages {
    struct pool_item_header *first = nullptr;   /* linked through ph_right */
    struct pool *pp;
    explicit ReleasedPages(struct pool *p) : pp(p) {}

    void add(struct pool_item_header *ph)
    {
        ph->ph_right = first;
        first = ph;
    }

    /* Outside every lock of the pool. */
    void free_all()
    {
        while (first) {
            struct pool_item_header *ph = first;
            first = ph->ph_right;
            char *page = ph->ph_page;
            if (!(pp->pr_roflags & PR_PHINPAGE))
                pool_put(pp->pr_phpool, ph);
            pool_allocator_free(pp, page);
        }
    }
};

/* Takes an idle page out of the pool; the caller frees it after dropping the lock. */
void remove_page(struct pool *pp, struct pool_item_header *ph, ReleasedPages *released)
{
    pp->pr_nitems -= pp->pr_itemsperpage;
    page_remove(ph);
    if (!(pp->pr_roflags & PR_PHINPAGE))
        phtree_remove(pp, ph);
    pp->pr_npages--;
    pp->pr_npagefree++;
    if (ph->ph_nmissing == 0)
        pp->pr_nidle--;
    released->add(ph);
    if (pp->pr_curpage == ph)
        update_curpage(pp);
}

/* ---- Growing ---------------------------------------------------------------------------------- */

void init_allocator(struct pool_allocator *pa)
{
    if (pa->pa_initialized)
        return;
    if (pa->pa_pagesz == 0)
        pa->pa_pagesz = (size_t)(pa == &pool_allocator_bigpage ? pagesize_large : pagesize);
    pa->pa_pagemask = ~(uintptr_t)(pa->pa_pagesz - 1);
    pa->pa_pageshift = __builtin_ctzl(pa->pa_pagesz);
    pa->pa_initialized = 1;
}

size_t extra_area_bytes()
{
    return (size_t)(pagesize_large / mclbytes) * 4;
}

/* Adds one page to the pool. Called with the pool's lock held; drops it around the allocation. */
int pool_grow(struct pool *pp, int flags, PoolLock &lk)
{
    lk.unlock();
    char *page = (char *)pp->pr_alloc->pa_alloc(pp, flags);
    if (!page && !(flags & PR_WAITOK) && pp->pr_drain_hook) {
        pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
        page = (char *)pp->pr_alloc->pa_alloc(pp, flags);
    }
    struct pool_item_header *ph = nullptr;
    if (page) {
        mem::unpoison(page, page_size(pp));   /* whatever an earlier user of the range left */
        if (pp->pr_roflags & PR_PHINPAGE) {
            ph = (struct pool_item_header *)(page + pp->pr_phoffset);
            ph->ph_extra = nullptr;
        } else {
            ph = (struct pool_item_header *)pool_get(pp->pr_phpool, 0);
            if (ph) {
                ph->ph_extra = nullptr;
                if (pp->pr_roflags & PR_EXTRA) {
                    ph->ph_extra = (uint32_t *)(ph + 1);
                    memset(ph->ph_extra, 0, (size_t)pp->pr_extra_count * pp->pr_itemsperpage);
                }
            }
        }
    }
    if (!page || !ph) {
        if (page)
            pool_allocator_free(pp, page);
        lk.lock();
        return ENOMEM;
    }
    uint64_t paddr = 0;
    if (pp->pr_roflags & PR_PHYSCONTIG) {
        off_t off = 0;
        size_t contig = 0;
        int fd = -1;
        int rc = pp->pr_typed_mem_fd >= 0 ? posix_mem_offset64(page, page_size(pp), &off, &contig, &fd)
                                          : mem_offset64(page, -1, page_size(pp), &off, &contig);
        if (rc == 0)
            paddr = (uint64_t)off;
    }
    struct timeval now = now_mono();
    lk.lock();

    ph->ph_page = page;
    ph->ph_pool = pp;
    ph->ph_paddr = paddr;
    ph->ph_nmissing = 0;
    ph->ph_itemlist = nullptr;
    ph->ph_time = now;
    page_insert(&pp->pr_emptypages, ph);
    if (!(pp->pr_roflags & PR_PHINPAGE))
        phtree_insert(pp, ph);
    pp->pr_nidle++;

    char *cp = page + pp->pr_curcolor;
    if (pp->pr_itemoffset)
        cp += pp->pr_align - pp->pr_itemoffset;
    pp->pr_curcolor += pp->pr_align;
    if (pp->pr_curcolor > pp->pr_maxcolor)
        pp->pr_curcolor = 0;
    /*
     * Everything but an on-page header is poisoned until handed out, the colour and slack too;
     * items off the granules are poisoned one by one, inside their own granules.
     */
    bool on_granules = (((uintptr_t)cp | pp->pr_size) & (mem::poison_granule - 1)) == 0;
    if (on_granules)
        mem::poison(page, pp->pr_roflags & PR_PHINPAGE ? (size_t)pp->pr_phoffset : page_size(pp));
    /* Pushed from the last, so that the page hands out its items in address order. */
    for (int n = (int)pp->pr_itemsperpage - 1; n >= 0; n--) {
        struct pool_item *pi = (struct pool_item *)(cp + (size_t)n * pp->pr_size);
        if (!on_granules)
            item_poison(pp, pi);
        ph_push_item(ph, pi);
    }
    pp->pr_nitems += pp->pr_itemsperpage;

    if (!pp->pr_curpage)
        pp->pr_curpage = ph;
    pp->pr_npages++;
    if (pp->pr_npages > pp->pr_hiwat)
        pp->pr_hiwat = pp->pr_npages;
    pp->pr_npagealloc++;
    return 0;
}

/* Grows the pool until it has its low-water mark of free items, stopping at the first failure. */
void pool_catchup(struct pool *pp, PoolLock &lk)
{
    while (pp->pr_nitems < pp->pr_minitems)
        if (pool_grow(pp, 0, lk) != 0)
            break;
}

uint32_t pages_for(const struct pool *pp, int n)
{
    if (n <= 0)
        return 0;
    return ((uint32_t)n + pp->pr_itemsperpage - 1) / pp->pr_itemsperpage;
}

/* ---- Put ------------------------------------------------------------------------------------ */

struct pool_item_header *find_header(struct pool *pp, void *item, void *pageref)
{
    struct pool_item_header *ph;
    if (pageref) {
        ph = pool_pageref_header(pageref);
        if (ph->ph_pool != pp)
            ph = nullptr;
    } else if (pp->pr_lookup_by_search) {
        ph = phtree_find_le(pp, (char *)item);
        if (ph && (char *)item >= ph->ph_page + page_size(pp))
            ph = nullptr;
    } else {
        char *page = (char *)((uintptr_t)item & pp->pr_alloc->pa_pagemask);
        if (pp->pr_roflags & PR_PHINPAGE) {
            ph = (struct pool_item_header *)(page + pp->pr_phoffset);
            if (ph->ph_page != page || ph->ph_pool != pp)
                ph = nullptr;
        } else {
            ph = phtree_find(pp, page);
        }
    }
    if (!ph)
        panic("pool_put: %s: page header missing", pp->pr_wchan);
    return ph;
}

/*
 * A proc that waits for this pool is woken in the stack context: only the holder may touch the
 * sleep queues, so another thread hands the wakeup over (once until it has run).
 */
void wake_waiters(struct pool *pp)
{
    if (mem::in_stack_context()) {
        wakeup(pp);
        return;
    }
    if (__atomic_exchange_n(&pp->pr_wakeup_pending, 1, __ATOMIC_ACQ_REL))
        return;
    pp->pr_wakeup_req.func = [](void *arg) {
        struct pool *p = (struct pool *)arg;
        __atomic_store_n(&p->pr_wakeup_pending, 0, __ATOMIC_RELEASE);
        wakeup(p);
    };
    pp->pr_wakeup_req.arg = pp;
    if (stk_context_callback(&pp->pr_wakeup_req) != 0) {
        /* Not handed over: the waiter stays marked, so that the next put tries again. */
        __atomic_store_n(&pp->pr_wakeup_pending, 0, __ATOMIC_RELEASE);
        __atomic_fetch_or(&pp->pr_flags, PR_WANTED, __ATOMIC_RELAXED);
    }
}

/*
 * Returns an item to its page, under the pool's lock. Pages to release are collected; whether a
 * waiter must be woken is returned (the caller wakes it after dropping the lock).
 */
bool pool_do_put(struct pool *pp, void *item, struct pool_item_header *ph, ReleasedPages *released)
{
    item_poison(pp, item);
    ph_push_item(ph, (struct pool_item *)item);
    ph->ph_nmissing--;
    pp->pr_nput++;
    pp->pr_nitems++;
    pp->pr_nout--;
    if (!pp->pr_curpage)
        pp->pr_curpage = ph;

    /*
     * A waiter is woken only after the page has moved to the list it now belongs on: a page left
     * on the full list with a free item would never be used again, and one left off the empty
     * list would skew the idle count. While somebody waits the page is kept, not released.
     */
    /* Read without the lock by pool_cache_put_header, so changed atomically. */
    bool waiter = __atomic_load_n(&pp->pr_flags, __ATOMIC_RELAXED) & PR_WANTED;
    if (waiter)
        __atomic_fetch_and(&pp->pr_flags, ~PR_WANTED, __ATOMIC_RELAXED);

    if (ph->ph_nmissing == 0) {
        pp->pr_nidle++;
        if (!waiter && pp->pr_npages > pp->pr_minpages && pp->pr_npages > pp->pr_maxpages) {
            remove_page(pp, ph, released);
        } else {
            page_remove(ph);
            page_insert(&pp->pr_emptypages, ph);
            ph->ph_time = now_mono();
        }
        update_curpage(pp);
    } else if (ph->ph_nmissing == (int)pp->pr_itemsperpage - 1) {
        page_remove(ph);
        page_insert(&pp->pr_partpages, ph);
        pp->pr_curpage = ph;
    }
    return waiter;
}

/*
 * Whether a getter that marked itself as a waiter and let go of the lock may sleep now. Letting
 * go runs interrupt work deferred while the lock was held, right there in the getter's thread:
 * an item such work puts back clears the mark and wakes nobody, because the getter is not asleep
 * yet. With the mark gone no later put would wake it either, so it looks again instead.
 */
bool still_wanted(const struct pool *pp)
{
    return __atomic_load_n(&pp->pr_flags, __ATOMIC_RELAXED) & PR_WANTED;
}

/* Marks a waiter; read without the lock by the cache puts, so set atomically. */
void mark_wanted(struct pool *pp)
{
    __atomic_fetch_or(&pp->pr_flags, PR_WANTED, __ATOMIC_RELAXED);
}

bool caches_gave_back(struct pool *pp);

/* A request proc may sleep; nothing else can. */
bool caller_can_sleep()
{
    return mem::in_stack_context() && curlwp && curlwp->l_pnum != 0;
}

} // namespace

/* ---- Pages from the platform ------------------------------------------------------------------- */

void *pool_page_alloc(struct pool *pp, int flags)
{
    (void)flags;
    size_t len = page_size(pp);
    size_t syspage = (size_t)pagesize;
    bool realign = (pp->pr_roflags & PR_BIGPAGE) && !(pp->pr_roflags & PR_BIGPAGE_NOALIGN) && len > syspage;
    size_t maplen = realign ? 2 * len - syspage : len;
    int prot = PROT_READ | PROT_WRITE;
    if (pp->pr_roflags & PR_NOCACHE)
        prot |= PLAT_PROT_NOCACHE;
    int mflags;
    int fd = pp->pr_typed_mem_fd;
    if (fd >= 0) {
        mflags = PLAT_MAP_SHARED;
    } else {
        mflags = PLAT_MAP_PRIVATE | PLAT_MAP_ANON;
        if (pp->pr_roflags & PR_PHYSCONTIG)
            mflags |= PLAT_MAP_PHYS;
    }
    char *p = (char *)plat_mmap(nullptr, maplen, prot, mflags, fd, 0);
    if (p == MAP_FAILED || !p)
        return nullptr;
    if (realign) {
        char *aligned = (char *)(((uintptr_t)p + len - 1) & ~(uintptr_t)(len - 1));
        if (aligned > p)
            munmap(p, (size_t)(aligned - p));
        char *end = aligned + len;
        if (p + maplen > end)
            munmap(end, (size_t)(p + maplen - end));
        p = aligned;
    }
    mem::leak_root_add(p, len);
    return p;
}

void pool_page_free(struct pool *pp, void *page)
{
    mem::leak_root_remove(page, page_size(pp));
    munmap(page, page_size(pp));
}

void pool_allocator_free(struct pool *pp, void *page)
{
    /* The range may be mapped again for anything: it leaves without poison. */
    mem::unpoison(page, page_size(pp));
    pp->pr_alloc->pa_free(pp, page);
}

/* ---- Set-up ---------------------------------------------------------------------------------- */

void pool_subsystem_birth(int bigpage_strict)
{
    if (bigpage_strict)
        forced_roflags |= PR_BIGPAGE;
}

extern "C" const struct link_pool_init __start_korvan_pool_init[] __attribute__((weak));
extern "C" const struct link_pool_init __stop_korvan_pool_init[] __attribute__((weak));

void pool_subsystem_init(void)
{
    for (const struct link_pool_init *r = __start_korvan_pool_init; r && r < __stop_korvan_pool_init; r++)
        pool_init(r->pp, r->size, r->align, r->align_offset, r->flags, r->wchan, r->palloc);
}

namespace {

void make_internal_pools()
{
    internal_pools_ready = true;
    size_t ph = sizeof(struct pool_item_header);
    pool_init(&phpool, ph, 0, 0, 0, "phpool-0", nullptr);
    pool_init(&pcgpool, sizeof(struct pool_cache_group), 0, 0, PR_EXLOCK | PR_BIGPAGE_NOALIGN, "pcgpool", nullptr);
    pool_init(&phpool_extra_lock, ph + extra_area_bytes(), 0, 0, PR_EXLOCK | PR_BIGPAGE_NOALIGN,
              "phpool_extra_protect", nullptr);
}

void ensure_page_sizes()
{
    if (pagesize == 0)
        pagesize = (int)sysconf(_SC_PAGESIZE);
    if (pagesize_large == 0)
        pagesize_large = pagesize;
}

} // namespace

void pool_init(struct pool *pp, size_t size, unsigned align, unsigned ioff, unsigned flags, const char *wchan,
               struct pool_allocator *palloc)
{
    pool_init_extra(pp, size, align, ioff, flags, wchan, palloc, 0, -1);
}

void pool_init_extra(struct pool *pp, size_t size, unsigned align, unsigned ioff, unsigned flags,
                     const char *wchan, struct pool_allocator *palloc, unsigned extra, int typed_mem_fd)
{
    if (!mem::in_stack_context())
        panic("pool_init: not stack");
    ensure_page_sizes();
    if (extra)
        flags |= PR_EXTRA;
    flags |= forced_roflags;
    if (!palloc || palloc == &pool_allocator_kmem) {
        palloc = &pool_allocator_kmem;
        if ((flags & PR_BIGPAGE) && pagesize_large != pagesize)
            palloc = &pool_allocator_bigpage;
    }
    init_allocator(palloc);
    size_t pagesz = palloc->pa_pagesz;

    /* Items are records with pointers: never less than pointer alignment. */
    if (align < alignof(void *))
        align = alignof(void *);
    ioff %= align;
    size_t asked = size;
    if (size < POOL_MIN_ITEM)
        size = POOL_MIN_ITEM;
    size = (size + align - 1) & ~(size_t)(align - 1);

    memset(pp, 0, sizeof *pp);
    pp->pr_size = (uint32_t)size;
    pp->pr_reqsize = (uint32_t)asked;
    pp->pr_align = align;
    pp->pr_itemoffset = ioff;
    pp->pr_alloc = palloc;
    pp->pr_wchan = wchan;
    pp->pr_typed_mem_fd = typed_mem_fd;
    pp->pr_extra_count = extra;
    /* Big pages cut without re-alignment sit anywhere: their headers are found by search. */
    pp->pr_lookup_by_search = (flags & PR_NOALIGN) ||
                              ((flags & PR_BIGPAGE) && (flags & PR_BIGPAGE_NOALIGN) && pagesz > (size_t)pagesize);

    size_t adj = ioff ? align - ioff : 0;
    size_t phsize = sizeof(struct pool_item_header);
    size_t usable = pagesz;
    if (!(flags & (PR_EXTRA | PR_NOTOUCH | PR_NOALIGN)) && !pp->pr_lookup_by_search && pagesz > phsize + adj) {
        size_t off_page = (pagesz - adj) / size;
        size_t on_page = (pagesz - phsize - adj) / size;
        size_t small = pagesz / 16 < 448 ? pagesz / 16 : 448;
        if ((size < small || on_page == off_page) && on_page > 0) {
            flags |= PR_PHINPAGE;
            pp->pr_phoffset = (int32_t)((pagesz - phsize) & ~(size_t)(alignof(struct pool_item_header) - 1));
            usable = (size_t)pp->pr_phoffset;
        }
    }
    if (usable < adj + size)
        panic("pool_init: %s: item of %zu bytes does not fit a page of %zu", wchan, size, pagesz);
    pp->pr_itemsperpage = (uint32_t)((usable - adj) / size);
    size_t slack = usable - adj - (size_t)pp->pr_itemsperpage * size;
    pp->pr_maxcolor = (int32_t)((slack / align) * align);
    pp->pr_roflags = flags;

    if (flags & PR_NOTOUCH)
        panic("pool_init: PR_NOTOUCH");
    if (flags & PR_EXLOCK) {
        if (ex_init(&pp->pr_lock) != 0)
            panic("pool_init: ex_init");
    }

    if (!internal_pools_ready)
        make_internal_pools();
    if (flags & PR_EXTRA) {
        if ((size_t)extra * pp->pr_itemsperpage != extra_area_bytes() || (flags & PR_PHINPAGE))
            panic("unexpected pool extra");
    }
    if (!(flags & PR_PHINPAGE))
        pp->pr_phpool = (flags & (PR_EXTRA | PR_EXLOCK)) ? &phpool_extra_lock : &phpool;

    pp->pr_hardlimit = UINT32_MAX;
    pp->pr_maxpages = UINT32_MAX;
    mem::list_insert_head<&pool::pr_poollist>(&pool_head, pp);
    mem::list_insert_tail<&pool::pr_alloc_list>(&palloc->pa_list, pp);
}

void pool_destroy(struct pool *pp)
{
    if (!mem::in_stack_context())
        panic("pool_destroy: not stack");
    if (drainpp == pp)
        drainpp = nullptr;
    mem::list_remove<&pool::pr_poollist>(pp);
    mem::list_remove<&pool::pr_alloc_list>(pp);

    ReleasedPages released(pp);
    {
        PoolLock lk(pp);
        while (struct pool_item_header *ph = pp->pr_emptypages.first)
            remove_page(pp, ph, &released);
    }
    released.free_all();
    if (pp->pr_roflags & PR_EXLOCK)
        ex_destroy(&pp->pr_lock);
}

/* ---- Get and put ------------------------------------------------------------------------------ */

void *pool_get_header(struct pool *pp, int flags, void **pageref)
{
    PoolLock lk(pp);
    for (;;) {
        if (pp->pr_nout >= pp->pr_hardlimit) {
            bool may_wait = (flags & PR_WAITOK) && !(flags & PR_LIMITFAIL) && caller_can_sleep();
            if (pp->pr_drain_hook) {
                /* Marked first, so that what the hook frees comes back here, not into a cache. */
                if (may_wait)
                    mark_wanted(pp);
                lk.unlock();
                pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
                lk.lock();
                if (pp->pr_nout < pp->pr_hardlimit)
                    continue;
            }
            if (!may_wait) {
                if (pp->pr_hardlimit_warning && ratecheck(&pp->pr_hardlimit_warning_last, &pp->pr_hardlimit_ratecap))
                    log(LOG_ERR, "%s\n", pp->pr_hardlimit_warning);
                pp->pr_nfail++;
                return nullptr;
            }
            mark_wanted(pp);
            lk.unlock();
            /* The caches are emptied first: their sections may run deferred work, which the
             * mark then shows to have put back an item. */
            if (!caches_gave_back(pp) && still_wanted(pp))
                ltsleep(pp, 0, pp->pr_wchan, 0, nullptr);
            lk.lock();
            continue;
        }
        if (!pp->pr_curpage) {
            int error = pool_grow(pp, flags, lk);
            if (error && !pp->pr_curpage) {
                pp->pr_nfail++;
                return nullptr;
            }
            continue;
        }
        break;
    }

    struct pool_item_header *ph = pp->pr_curpage;
    struct pool_item *pi = ph_pop_item(ph);
    if (!pi)
        panic("pool_get: %s: page empty", pp->pr_wchan);
    item_unpoison(pp, pi);
    pp->pr_nitems--;
    pp->pr_nout++;
    if (ph->ph_nmissing == 0) {
        pp->pr_nidle--;
        page_remove(ph);
        page_insert(&pp->pr_partpages, ph);
    }
    ph->ph_nmissing++;
    if (pageref)
        *pageref = pool_pageref(ph);
    if (!ph->ph_itemlist) {
        page_remove(ph);
        page_insert(&pp->pr_fullpages, ph);
        update_curpage(pp);
    }
    pp->pr_nget++;
    if (pp->pr_nitems < pp->pr_minitems)
        pool_catchup(pp, lk);
    return pi;
}

void pool_put_header(struct pool *pp, void *item, void *pageref)
{
    ReleasedPages released(pp);
    bool waiter;
    {
        PoolLock lk(pp);
        struct pool_item_header *ph = find_header(pp, item, pageref);
        waiter = pool_do_put(pp, item, ph, &released);
    }
    released.free_all();
    if (waiter)
        wake_waiters(pp);
}

/* ---- Tuning ------------------------------------------------------------------------------------ */

int pool_prime(struct pool *pp, int n)
{
    PoolLock lk(pp);
    int error = 0;
    for (uint32_t newpages = pages_for(pp, n); newpages > 0; newpages--) {
        if (pool_grow(pp, 0, lk) != 0) {
            error = ENOMEM;
            break;
        }
        pp->pr_minpages++;
    }
    if (pp->pr_maxpages <= pp->pr_minpages)
        pp->pr_maxpages = pp->pr_minpages + 1;
    return error;
}

void pool_setlowat(struct pool *pp, int n)
{
    PoolLock lk(pp);
    pp->pr_minitems = n < 0 ? 0 : (uint32_t)n;
    pp->pr_minpages = pages_for(pp, n);
    pool_catchup(pp, lk);
}

void pool_sethiwat(struct pool *pp, int n)
{
    PoolLock lk(pp);
    pp->pr_maxpages = pages_for(pp, n);
}

void pool_sethardlimit(struct pool *pp, int n, const char *warning, int ratecap_seconds)
{
    PoolLock lk(pp);
    pp->pr_hardlimit = n < 0 ? 0 : (uint32_t)n;
    pp->pr_hardlimit_warning = warning;
    pp->pr_hardlimit_ratecap.tv_sec = ratecap_seconds;
    pp->pr_hardlimit_ratecap.tv_usec = 0;
    pp->pr_hardlimit_warning_last.tv_sec = 0;
    pp->pr_hardlimit_warning_last.tv_usec = 0;
    pp->pr_maxpages = pages_for(pp, n);
}

void pool_set_drain_hook(struct pool *pp, void (*fn)(void *arg, int flags), void *arg)
{
    pp->pr_drain_hook = fn;
    pp->pr_drain_hook_arg = arg;
}

/* ---- Reclaim and drain --------------------------------------------------------------------------- */

namespace pool_internal {
/* Empties one cache into its pool (cache lock held by the caller, pool lock too). */
void cache_empty_groups(struct pool_cache *pc, ReleasedPages *released, struct pool_cache_group **groups);
void free_groups(struct pool_cache_group *groups);
} // namespace pool_internal

int pool_reclaim(struct pool *pp)
{
    if (pp->pr_drain_hook)
        pp->pr_drain_hook(pp->pr_drain_hook_arg, 0);

    ReleasedPages released(pp);
    struct pool_cache_group *groups = nullptr;
    bool any = false;
    {
        PoolLock lk(pp);
        for (struct pool_cache *pc = pp->pr_cachelist.first; pc; pc = pc->pc_poollist.next) {
            if (!ex_trylock(&pc->pc_lock))
                continue;
            pool_internal::cache_empty_groups(pc, &released, &groups);
            ex_unlock(&pc->pc_lock);
        }
        struct timeval now = now_mono();
        struct pool_item_header *ph = pp->pr_emptypages.first;
        while (ph && pp->pr_npages > pp->pr_minpages) {
            struct pool_item_header *next = ph->ph_pagelist.next;
            if (whole_seconds_since(ph->ph_time, now) >= pool_inactive_time) {
                if (pp->pr_nitems - pp->pr_itemsperpage < pp->pr_minitems)
                    break;
                remove_page(pp, ph, &released);
            }
            ph = next;
        }
    }
    any = released.first || groups;
    pool_internal::free_groups(groups);
    released.free_all();
    return any ? 1 : 0;
}

void pool_drain(void)
{
    if (!mem::in_stack_context())
        panic("pool_drain: not stack");
    struct pool *pp = drainpp ? drainpp->pr_poollist.next : nullptr;
    if (!pp)
        pp = pool_head;
    drainpp = pp;
    if (pp)
        pool_reclaim(pp);
}

/* ---- Pool caches ---------------------------------------------------------------------------------- */

namespace {

constexpr auto PCG_LINKS = &pool_cache_group::pcg_list;

void group_move(struct pool_pcglist *to, struct pool_cache_group *pcg)
{
    mem::list_remove<PCG_LINKS>(pcg);
    mem::list_insert_head<PCG_LINKS>(&to->first, pcg);
}

/*
 * A cached object keeps its page reference in its first word; the object is poisoned while it
 * is cached (its constructed state stays as it was), so the cache lifts that word to read it.
 */
void *object_pageref(void *object)
{
    mem::PoisonLift lift(object, sizeof(void *));
    void *ref;
    memcpy(&ref, object, sizeof ref);
    return ref;
}

} // namespace

namespace pool_internal {

void cache_empty_groups(struct pool_cache *pc, ReleasedPages *released, struct pool_cache_group **groups)
{
    struct pool *pp = pc->pc_pool;
    for (auto *list : {&pc->pc_fullgroups, &pc->pc_partgroups}) {
        while (struct pool_cache_group *pcg = list->first) {
            while (pcg->pcg_avail > 0) {
                void *object = pcg->pcg_objects[--pcg->pcg_avail];
                pcg->pcg_objects[pcg->pcg_avail] = nullptr;
                pc->pc_nitems--;
                void *ref = object_pageref(object);
                if (pc->pc_dtor) {
                    item_unpoison(pp, object);
                    pc->pc_dtor(pc->pc_arg, object);
                }
                struct pool_item_header *ph = find_header(pp, object, ref);
                if (pool_do_put(pp, object, ph, released))
                    wake_waiters(pp);
            }
            mem::list_remove<PCG_LINKS>(pcg);
            pc->pc_ngroups--;
            pcg->pcg_list.next = *groups;
            *groups = pcg;
        }
    }
}

void free_groups(struct pool_cache_group *groups)
{
    while (groups) {
        struct pool_cache_group *next = groups->pcg_list.next;
        pool_put_header(&pcgpool, groups, groups->pcg_pageref);
        groups = next;
    }
}

} // namespace pool_internal

void pool_cache_init(struct pool_cache *pc, struct pool *pp, int (*ctor)(void *, void *, int),
                     void (*dtor)(void *, void *), void *arg)
{
    memset(pc, 0, sizeof *pc);
    if (ex_init(&pc->pc_lock) != 0)
        panic("pool_cache_init: ex_init");
    pc->pc_pool = pp;
    pc->pc_ctor = ctor;
    pc->pc_dtor = dtor;
    pc->pc_arg = arg;
    if (!(pp->pr_roflags & PR_EXLOCK))
        log(LOG_WARNING, "pool_cache_init: redundant locking?\n");
    PoolLock lk(pp);
    mem::list_insert_head<&pool_cache::pc_poollist>(&pp->pr_cachelist.first, pc);
}

void pool_cache_destroy(struct pool_cache *pc)
{
    pool_cache_invalidate(pc);
    struct pool_cache_group *groups = nullptr;
    {
        PoolLock lk(pc->pc_pool);
        mem::list_remove<&pool_cache::pc_poollist>(pc);
    }
    while (struct pool_cache_group *pcg = pc->pc_emptygroups.first) {
        mem::list_remove<PCG_LINKS>(pcg);
        pcg->pcg_list.next = groups;
        groups = pcg;
    }
    pool_internal::free_groups(groups);
    ex_destroy(&pc->pc_lock);
}

void *pool_cache_get_header(struct pool_cache *pc, int flags, void **pageref, struct work_thread **wtpp)
{
    struct work_thread *wtp = *wtpp;
    ex_lock(&pc->pc_lock);
    struct pool_cache_group *pcg = pc->pc_partgroups.first;
    if (!pcg && (pcg = pc->pc_fullgroups.first))
        group_move(&pc->pc_partgroups, pcg);
    if (pcg) {
        void *object = pcg->pcg_objects[--pcg->pcg_avail];
        pcg->pcg_objects[pcg->pcg_avail] = nullptr;
        if (pageref)
            *pageref = object_pageref(object);
        pc->pc_hits++;
        pc->pc_nitems--;
        if (pcg->pcg_avail == 0)
            group_move(&pc->pc_emptygroups, pcg);
        ex_unlock(&pc->pc_lock);
        mem::defer_leave(wtp);
        item_unpoison(pc->pc_pool, object);
        return object;
    }
    pc->pc_misses++;
    ex_unlock(&pc->pc_lock);
    mem::defer_leave(wtp);

    void *ref = nullptr;
    void *object = pool_get_header(pc->pc_pool, flags, &ref);
    *wtpp = mem::self();
    if (!object)
        return nullptr;
    if (pc->pc_ctor && pc->pc_ctor(pc->pc_arg, object, flags) != 0) {
        pool_put_header(pc->pc_pool, object, ref);
        return nullptr;
    }
    if (pageref)
        *pageref = ref;
    return object;
}

void pool_cache_put_header(struct pool_cache *pc, void *object, void *pageref, struct work_thread *wtp)
{
    struct pool *pp = pc->pc_pool;
    ex_lock(&pc->pc_lock);
    /*
     * Somebody waits for the pool: the object goes there. Looked at under the cache lock, which
     * a getter at the hard limit takes after marking itself, to see what the caches hold.
     */
    if (still_wanted(pp)) {
        ex_unlock(&pc->pc_lock);
        mem::defer_leave(wtp);
        pool_cache_destruct_object_header(pc, object, pageref ? pool_pageref_header(pageref) : nullptr);
        return;
    }
    struct pool_cache_group *pcg = pc->pc_partgroups.first;
    if (!pcg && (pcg = pc->pc_emptygroups.first))
        group_move(&pc->pc_partgroups, pcg);
    if (!pcg) {
        ex_unlock(&pc->pc_lock);
        void *gref = nullptr;
        pcg = (struct pool_cache_group *)pool_get_header(&pcgpool, 0, &gref);
        if (!pcg) {
            mem::defer_leave(wtp);
            pool_cache_destruct_object_header(pc, object, pageref ? pool_pageref_header(pageref) : nullptr);
            return;
        }
        memset(pcg, 0, sizeof *pcg);
        pcg->pcg_pageref = gref;
        ex_lock(&pc->pc_lock);
        pc->pc_ngroups++;
        if (still_wanted(pp)) {   /* marked while the lock was let go: the group is kept empty */
            mem::list_insert_head<PCG_LINKS>(&pc->pc_emptygroups.first, pcg);
            ex_unlock(&pc->pc_lock);
            mem::defer_leave(wtp);
            pool_cache_destruct_object_header(pc, object, pageref ? pool_pageref_header(pageref) : nullptr);
            return;
        }
        mem::list_insert_head<PCG_LINKS>(&pc->pc_partgroups.first, pcg);
    }
    /* Poisoned before another thread can take it from the group. */
    memcpy(object, &pageref, sizeof pageref);
    item_poison(pp, object);
    pcg->pcg_objects[pcg->pcg_avail++] = object;
    if (pcg->pcg_avail == PCG_NOBJECTS)
        group_move(&pc->pc_fullgroups, pcg);
    pc->pc_nitems++;
    ex_unlock(&pc->pc_lock);
    mem::defer_leave(wtp);
}

void *pool_cache_get(struct pool_cache *pc, int flags)
{
    struct work_thread *wtp = mem::self();
    nw_defer_enter(wtp);
    return pool_cache_get_header(pc, flags, nullptr, &wtp);
}

void pool_cache_put(struct pool_cache *pc, void *object)
{
    struct work_thread *wtp = mem::self();
    nw_defer_enter(wtp);
    pool_cache_put_header(pc, object, nullptr, wtp);
}

void pool_cache_destruct_object_header(struct pool_cache *pc, void *object, struct pool_item_header *ph)
{
    if (pc->pc_dtor)
        pc->pc_dtor(pc->pc_arg, object);
    pool_put_header(pc->pc_pool, object, ph ? pool_pageref(ph) : nullptr);
}

namespace {

/* Empties a cache into its pool; true when it held objects. */
bool empty_cache(struct pool_cache *pc)
{
    struct pool *pp = pc->pc_pool;
    ReleasedPages released(pp);
    struct pool_cache_group *groups = nullptr;
    bool held;
    {
        mem::DeferLock clk(&pc->pc_lock);
        clk.lock();
        held = pc->pc_nitems > 0;
        {
            PoolLock lk(pp);
            pool_internal::cache_empty_groups(pc, &released, &groups);
        }
        clk.unlock();
    }
    released.free_all();
    pool_internal::free_groups(groups);
    return held;
}

/*
 * A getter at the hard limit, marked as a waiter and without the pool's lock, gives back what
 * the pool's caches hold before it sleeps: objects freed into them since the getter found its
 * cache empty (by another thread, or by deferred work run as its section ended) would otherwise
 * be slept beside. A put into a cache after this sees the mark under the cache lock and comes to
 * the pool. The caches of a pool change only at cache set-up and tear-down.
 */
bool caches_gave_back(struct pool *pp)
{
    bool any = false;
    for (struct pool_cache *pc = pp->pr_cachelist.first; pc; pc = pc->pc_poollist.next)
        any |= empty_cache(pc);
    return any;
}

} // namespace

void pool_cache_invalidate(struct pool_cache *pc)
{
    empty_cache(pc);
}

/* ---- Checking and printing -------------------------------------------------------------------------- */

namespace {

using printfn = int (*)(const char *, ...);

bool chk_page(struct pool *pp, struct pool_item_header *ph, const char *label)
{
    char *page = ph->ph_page;
    size_t pagesz = page_size(pp);
    auto inside = [&](const void *p) { return (const char *)p >= page && (const char *)p < page + pagesz; };
    auto page_of = [&](const void *p) { return (void *)((uintptr_t)p & pp->pr_alloc->pa_pagemask); };
    if ((pp->pr_roflags & PR_PHINPAGE) && !inside(ph)) {
        if (label)
            printf("%s: ", label);
        printf("pool(%p:%s): page inconsistency: page %p; at page head addr %p (p %p)\n", (void *)pp, pp->pr_wchan,
               (void *)page, (void *)ph, page_of(ph));
        return false;
    }
    if (pp->pr_roflags & PR_NOTOUCH)
        return true;
    int n = 0;
    for (struct pool_item *pi = ph->ph_itemlist; pi; pi = item_next(pi), n++) {
        if (inside(pi) && ((const char *)pi - page) < (ptrdiff_t)(pagesz - (pp->pr_roflags & PR_PHINPAGE ? sizeof *ph : 0)))
            continue;
        if (label)
            printf("%s: ", label);
        printf("pool(%p:%s): page inconsistency: page %p; item ordinal %d; addr %p (p %p)\n", (void *)pp,
               pp->pr_wchan, (void *)page, n, (void *)pi, page_of(pi));
        return false;
    }
    return true;
}

void print_pagelist(struct pool_item_header *ph, printfn pr)
{
    for (; ph; ph = ph->ph_pagelist.next)
        pr("\t\tpage %p, nmissing %d, time %lu,%lu\n", (void *)ph->ph_page, ph->ph_nmissing,
           (unsigned long)ph->ph_time.tv_sec, (unsigned long)ph->ph_time.tv_usec);
}

void print_groups(struct pool_cache_group *pcg, printfn pr)
{
    for (; pcg; pcg = pcg->pcg_list.next) {
        pr("\t\tgroup %p: avail %d\n", (void *)pcg, pcg->pcg_avail);
        for (int i = 0; i < PCG_NOBJECTS; i++)
            pr("\t\t\t%p\n", pcg->pcg_objects[i]);
    }
}

void pool_print1(struct pool *pp, const char *modif, printfn pr)
{
    bool print_pages = false, print_log = false, print_cache = false;
    for (const char *c = modif ? modif : ""; *c; c++) {
        print_pages |= *c == 'p';
        print_log |= *c == 'l';
        print_cache |= *c == 'c';
    }
    pr("POOL %s: size %u, align %u, ioff %u, roflags 0x%08x\n", pp->pr_wchan, pp->pr_size, pp->pr_align,
       pp->pr_itemoffset, pp->pr_roflags);
    pr("\talloc %p\n", (void *)pp->pr_alloc);
    pr("\tminitems %u, minpages %u, maxpages %u, npages %u\n", pp->pr_minitems, pp->pr_minpages, pp->pr_maxpages,
       pp->pr_npages);
    pr("\titemsperpage %u, nitems %u, nout %u, hardlimit %u\n", pp->pr_itemsperpage, pp->pr_nitems, pp->pr_nout,
       pp->pr_hardlimit);
    pr("\n\tnget %lu, nfail %lu, nput %lu\n", (unsigned long)pp->pr_nget, (unsigned long)pp->pr_nfail,
       (unsigned long)pp->pr_nput);
    pr("\tnpagealloc %lu, npagefree %lu, hiwat %u, nidle %lu\n", (unsigned long)pp->pr_npagealloc,
       (unsigned long)pp->pr_npagefree, pp->pr_hiwat, (unsigned long)pp->pr_nidle);
    if (print_pages) {
        if (pp->pr_emptypages.first) {
            pr("\n\tempty page list:\n");
            print_pagelist(pp->pr_emptypages.first, pr);
        }
        if (pp->pr_fullpages.first) {
            pr("\n\tfull page list:\n");
            print_pagelist(pp->pr_fullpages.first, pr);
        }
        if (pp->pr_partpages.first) {
            pr("\n\tpartial-page list:\n");
            print_pagelist(pp->pr_partpages.first, pr);
        }
        if (pp->pr_curpage)
            pr("\tcurpage %p\n", (void *)pp->pr_curpage->ph_page);
        else
            pr("\tno current page\n");
    }
    if (print_log) {
        pr("\n");
        if (!(pp->pr_roflags & PR_LOGGING))
            pr("\tno log\n");
    }
    if (print_cache) {
        for (struct pool_cache *pc = pp->pr_cachelist.first; pc; pc = pc->pc_poollist.next) {
            pr("\tcache %p\n", (void *)pc);
            pr("\t    hits %lu misses %lu ngroups %lu nitems %lu\n", (unsigned long)pc->pc_hits,
               (unsigned long)pc->pc_misses, (unsigned long)pc->pc_ngroups, (unsigned long)pc->pc_nitems);
            pr("\t    full groups:\n");
            print_groups(pc->pc_fullgroups.first, pr);
            pr("\t    partial groups:\n");
            print_groups(pc->pc_partgroups.first, pr);
            pr("\t    empty groups:\n");
            print_groups(pc->pc_emptygroups.first, pr);
        }
    }
}

} // namespace

int pool_chk(struct pool *pp, const char *label)
{
    PoolLock lk(pp);
    for (struct pool_item_header *first : {pp->pr_emptypages.first, pp->pr_fullpages.first, pp->pr_partpages.first})
        for (struct pool_item_header *ph = first; ph; ph = ph->ph_pagelist.next)
            if (!chk_page(pp, ph, label))
                return 1;
    return 0;
}

void pool_printit(struct pool *pp, const char *modif, int (*pr)(const char *fmt, ...))
{
    if (!pp) {
        pr("Must specify a pool to print.\n");
        return;
    }
    PoolLock lk(pp);
    pool_print1(pp, modif, pr);
}

void pool_print(struct pool *pp, const char *modif)
{
    pool_printit(pp, modif, printf);
}

void pool_printall(const char *modif, int (*pr)(const char *fmt, ...))
{
    for (struct pool *pp = pool_head; pp; pp = pp->pr_poollist.next)
        pool_printit(pp, modif, pr);
}

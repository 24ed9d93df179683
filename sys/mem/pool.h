/*
 * Pools and pool caches: fixed-size records carved from pages that come from the platform.
 *
 * A pool hands out items of one size. Its pages move between three lists (no item out, some
 * items out, every item out); idle pages are kept for a while and given back once they have been
 * idle for pool_inactive_time seconds, or at once above the high-water mark. A pool cache sits
 * on a pool and keeps groups of already constructed objects.
 *
 * Pools used only in the stack context have no lock; pools shared with other threads carry an
 * exclusion lock of the self record (read-only flag PR_EXLOCK). Field order follows the stack's
 * design; words that hold addresses are pointer-sized, so the records are larger than the
 * design's 32-bit layout.
 */
#ifndef SYS_MEM_POOL_H
#define SYS_MEM_POOL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include "sys/kern/exclusion.h"
#include "sys/kern/receive_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pool;
struct pool_cache;
struct pool_item_header;
struct work_thread;

/* Flags of pool_get_header and pool_cache_get_header. */
#define PR_WAITOK     0x002   /* may sleep (only a proc sleeps; at the hard limit until a put) */
#define PR_LIMITFAIL  0x100   /* fail at the hard limit even when waiting is allowed */

/* Run-time flags. */
#define PR_WANTED     0x004   /* somebody sleeps waiting for an item */

/* Read-only flags. */
#define PR_PHINPAGE   0x00000040u  /* the page header lies at the end of the page (set by init) */
#define PR_LOGGING    0x00000080u  /* logging asked for (only the 'l' print modifier reads it) */
#define PR_NOTOUCH    0x00000400u  /* items may not be touched: refused at init */
#define PR_NOALIGN    0x00000800u  /* pages need not be aligned to their size */
#define PR_BIGPAGE_NOALIGN 0x04000000u  /* with PR_BIGPAGE: big pages without re-alignment */
#define PR_BIGPAGE    0x08000000u  /* pages of pagesize_large bytes, aligned to their size */
#define PR_EXTRA      0x10000000u  /* a per-page extra area (set by pool_init_extra) */
#define PR_NOCACHE    0x20000000u  /* uncached pages */
#define PR_PHYSCONTIG 0x40000000u  /* physically contiguous pages; headers record the address */
#define PR_EXLOCK     0x80000000u  /* the pool has its own exclusion lock */

/* Smallest item: a free item is linked through its first two words. */
#define POOL_MIN_ITEM (2 * sizeof(void *))

/* A page allocator: the pools that draw pages of one size. */
struct pool_allocator {
    void *(*pa_alloc)(struct pool *pp, int flags);
    void  (*pa_free)(struct pool *pp, void *page);
    size_t pa_pagesz;              /* 0: pagesize; the big-page allocator uses pagesize_large */
    struct pool *pa_list;          /* pools using this allocator, in init order */
    int32_t pa_initialized;
    uintptr_t pa_pagemask;         /* -pa_pagesz */
    int32_t pa_pageshift;
};

/* Links of a doubly linked list whose entries point back at the word that points to them. */
#define POOL_LINKS(type) struct { type *next; type **prevp; }
#define POOL_LIST(type)  struct { type *first; }

/* Lists of pages and of cache groups. */
struct pool_pagelist { struct pool_item_header *first; };
struct pool_pcglist  { struct pool_cache_group *first; };

struct pool_item {
    struct pool_item  *pi_next;    /* free-list links through the item's first two words */
    struct pool_item **pi_prevp;
};

/*
 * Page header: on the page (at its end) or from phpool / phpool_extra_lock. The page reference
 * handed to callers is the address of ph_paddr; from it the header and its pool are found
 * without a search.
 */
struct pool_item_header {
    POOL_LINKS(struct pool_item_header) ph_pagelist;
    struct pool_item *ph_itemlist;         /* free items of this page */
    struct pool_item_header *ph_right;     /* splay tree of off-page headers */
    struct pool_item_header *ph_left;
    int32_t  ph_nmissing;                  /* items out */
    struct timeval ph_time;                /* when the page became idle */
    struct pool *ph_pool;
    uint64_t ph_paddr;                     /* the page's (stand-in) physical address */
    char    *ph_page;
    uint32_t *ph_extra;                    /* the per-page extra area, or null */
};

/* The page reference of a page header, and back. */
static inline void *pool_pageref(struct pool_item_header *ph) { return &ph->ph_paddr; }
static inline struct pool_item_header *pool_pageref_header(void *ref)
{
    return (struct pool_item_header *)((char *)ref - offsetof(struct pool_item_header, ph_paddr));
}

struct pool {
    POOL_LINKS(struct pool) pr_poollist;           /* all pools, headed by pool_head */
    struct pool_pagelist pr_emptypages;            /* no item out ("idle") */
    struct pool_pagelist pr_fullpages;
    struct pool_pagelist pr_partpages;
    struct pool_item_header *pr_curpage;           /* the page items are taken from */
    struct pool *pr_phpool;                        /* header pool, or null for on-page headers */
    POOL_LIST(struct pool_cache) pr_cachelist;
    uint32_t pr_size;                              /* item size, rounded up to the alignment */
    uint32_t pr_align;
    uint32_t pr_itemoffset;
    uint32_t pr_minitems;                          /* low-water mark of free items */
    uint32_t pr_minpages;
    uint32_t pr_maxpages;                          /* high-water mark; (unsigned)-1 unlimited */
    uint32_t pr_npages;                            /* pages in use */
    uint32_t pr_itemsperpage;
    int32_t  pr_typed_mem_fd;                      /* -1: anonymous memory */
    uint32_t pr_nitems;                            /* free items */
    uint32_t pr_nout;                              /* items out */
    uint32_t pr_hardlimit;                         /* (unsigned)-1: none */
    struct pool_allocator *pr_alloc;
    POOL_LINKS(struct pool) pr_alloc_list;
    void   (*pr_drain_hook)(void *arg, int flags);
    void    *pr_drain_hook_arg;
    const char *pr_wchan;                          /* name */
    uint32_t pr_flags;                             /* run-time flags (PR_WANTED) */
    uint32_t pr_roflags;                           /* read-only flags */
    ex_lock_t pr_lock;                             /* only with PR_EXLOCK */
    struct pool_item_header *pr_phtree;            /* root of the splay tree of off-page headers */
    int32_t  pr_maxcolor;
    int32_t  pr_curcolor;
    int32_t  pr_phoffset;                          /* offset of an on-page header in its page */
    const char *pr_hardlimit_warning;
    struct timeval pr_hardlimit_ratecap;
    struct timeval pr_hardlimit_warning_last;
    /* statistics */
    uint64_t pr_nget;
    uint64_t pr_nfail;
    uint64_t pr_nput;
    uint64_t pr_npagealloc;
    uint64_t pr_npagefree;
    uint32_t pr_hiwat;                             /* most pages ever */
    uint64_t pr_nidle;                             /* idle pages */
    /* placement facts computed at init */
    uint32_t pr_extra_count;                       /* extra bytes per item, 0 without an extra area */
    uint32_t pr_reqsize;                           /* item size asked for at init (<= pr_size) */
    int32_t  pr_lookup_by_search;                  /* pages may be unaligned: find headers by search */
    /* a put outside the stack context wakes waiters through the stack context */
    int32_t  pr_wakeup_pending;
    struct stk_request pr_wakeup_req;
};

/* Objects per cache group. */
#define PCG_NOBJECTS 16

struct pool_cache_group {
    POOL_LINKS(struct pool_cache_group) pcg_list;
    int32_t pcg_avail;                             /* objects in the group */
    void   *pcg_objects[PCG_NOBJECTS];
    void   *pcg_pageref;                           /* page reference of the group itself */
};

struct pool_cache {
    POOL_LINKS(struct pool_cache) pc_poollist;     /* in its pool's cache list */
    struct pool_pcglist pc_emptygroups;
    struct pool_pcglist pc_fullgroups;
    struct pool_pcglist pc_partgroups;
    struct pool *pc_pool;
    ex_lock_t pc_lock;
    int  (*pc_ctor)(void *arg, void *object, int flags);
    void (*pc_dtor)(void *arg, void *object);
    void  *pc_arg;
    /* statistics */
    uint64_t pc_hits;
    uint64_t pc_misses;
    uint64_t pc_ngroups;
    uint64_t pc_nitems;
};

/* A record of the start-up table of pools. */
struct link_pool_init {
    struct pool *pp;
    size_t size;
    uint32_t align;
    uint32_t align_offset;
    uint32_t flags;
    const char *wchan;
    struct pool_allocator *palloc;
};

extern struct pool_allocator pool_allocator_kmem;
extern struct pool_allocator pool_allocator_bigpage;
extern struct pool *pool_head;                     /* most recently initialised first */
extern struct pool phpool;                         /* "phpool-0": off-page headers */
extern struct pool pcgpool;                        /* "pcgpool": cache groups */
extern struct pool phpool_extra_lock;              /* "phpool_extra_protect": headers with extra area */
extern int pool_inactive_time;                     /* seconds an idle page is kept (10) */
extern int pagesize;                               /* the system page size */
extern int pagesize_large;                         /* allocation quantum of the big-page pools */

/*
 * The start-up table of pools: an owner declares its pool with POOL_INIT at file scope and
 * pool_subsystem_init sets every such pool up at start.
 */
#define POOL_INIT(pp, size, align, ioff, flags, wchan, palloc)                              \
    static const struct link_pool_init pool_init_rec_##pp                                  \
        __attribute__((used, retain, section("korvan_pool_init"), aligned(sizeof(void *)))) = \
        { &(pp), (size), (align), (ioff), (flags), (wchan), (palloc) }

void pool_subsystem_birth(int bigpage_strict);
void pool_subsystem_init(void);

void pool_init(struct pool *pp, size_t size, unsigned align, unsigned ioff, unsigned flags,
               const char *wchan, struct pool_allocator *palloc);
void pool_init_extra(struct pool *pp, size_t size, unsigned align, unsigned ioff, unsigned flags,
                     const char *wchan, struct pool_allocator *palloc, unsigned extra, int typed_mem_fd);
void pool_destroy(struct pool *pp);

void *pool_get_header(struct pool *pp, int flags, void **pageref);
void  pool_put_header(struct pool *pp, void *item, void *pageref);
static inline void *pool_get(struct pool *pp, int flags) { return pool_get_header(pp, flags, 0); }
static inline void  pool_put(struct pool *pp, void *item) { pool_put_header(pp, item, 0); }

int  pool_prime(struct pool *pp, int n);
void pool_setlowat(struct pool *pp, int n);
void pool_sethiwat(struct pool *pp, int n);
void pool_sethardlimit(struct pool *pp, int n, const char *warning, int ratecap_seconds);
void pool_set_drain_hook(struct pool *pp, void (*fn)(void *arg, int flags), void *arg);

int  pool_reclaim(struct pool *pp);
void pool_drain(void);

void *pool_page_alloc(struct pool *pp, int flags);
void  pool_page_free(struct pool *pp, void *page);
void  pool_allocator_free(struct pool *pp, void *page);

void  pool_cache_init(struct pool_cache *pc, struct pool *pp,
                      int (*ctor)(void *arg, void *object, int flags),
                      void (*dtor)(void *arg, void *object), void *arg);
void  pool_cache_destroy(struct pool_cache *pc);
/* The caller entered a deferral section of *wtpp (if any); every way out ends it. *wtpp is
 * then the calling thread's record, which may differ after a sleep. */
void *pool_cache_get_header(struct pool_cache *pc, int flags, void **pageref, struct work_thread **wtpp);
void  pool_cache_put_header(struct pool_cache *pc, void *object, void *pageref, struct work_thread *wtp);
/* The same for callers without page references: each is one deferral section of the caller. */
void *pool_cache_get(struct pool_cache *pc, int flags);
void  pool_cache_put(struct pool_cache *pc, void *object);
void  pool_cache_destruct_object_header(struct pool_cache *pc, void *object, struct pool_item_header *ph);
void  pool_cache_invalidate(struct pool_cache *pc);

int   pool_chk(struct pool *pp, const char *label);
void  pool_print(struct pool *pp, const char *modif);
void  pool_printit(struct pool *pp, const char *modif, int (*pr)(const char *fmt, ...));
void  pool_printall(const char *modif, int (*pr)(const char *fmt, ...));

#ifdef __cplusplus
}
#endif

#endif

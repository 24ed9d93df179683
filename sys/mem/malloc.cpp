/*
 * Allocation by malloc type. The heap is the C library's; each call runs inside a deferral
 * section of the calling thread so that interrupt work arriving on this thread meanwhile waits
 * until the heap call is done, and runs right after it.
 */
#include "sys/mem/malloc.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "sys/mem/mem_sync.h"
#include "sys/mem/mbuf.h"

#define MALLOC_DEFINE_ONE(name, desc) struct malloc_type name[1] = {{0, M_MAGIC, desc, {0, 0, 0, 0, 0, 0, 0, 0}}};
MALLOC_TYPES(MALLOC_DEFINE_ONE)
#undef MALLOC_DEFINE_ONE

#define MALLOC_LIST_ONE(name, desc) name,
struct malloc_type *const malloc_types[MALLOC_NTYPES] = {MALLOC_TYPES(MALLOC_LIST_ONE)};
#undef MALLOC_LIST_ONE

void *(*malloc_bsd_heap_hook)(void *block, size_t size);

namespace {

void *heap_realloc(void *block, size_t size)
{
    if (malloc_bsd_heap_hook)
        return malloc_bsd_heap_hook(block, size);
    return realloc(block, size);
}

void heap_free(void *block)
{
    if (!block)
        return;
    if (malloc_bsd_heap_hook)
        (void)malloc_bsd_heap_hook(block, 0);
    else
        free(block);
}

void count_drop()
{
    __atomic_add_fetch(&mbstat.m_drops, 1, __ATOMIC_RELAXED);
}

} // namespace

void *malloc_bsd(size_t size, struct malloc_type *type, int flags)
{
    return realloc_bsd(nullptr, size, type, flags);
}

/*
 * Resizing to 0 frees the block and returns none without counting a failure (the C library may
 * or may not free on its own, and a caller must never keep using the block). With M_ZERO a new
 * block is zeroed over its size and a resized one over the part it grew by, so that the old
 * contents survive.
 */
void *realloc_bsd(void *block, size_t size, struct malloc_type *type, int flags)
{
    (void)type;
    struct work_thread *wtp = mem::self();
    if (block && size == 0) {
        nw_defer_enter(wtp);
        heap_free(block);
        nw_defer_leave(wtp);
        return nullptr;
    }
    size_t old_size = block && (flags & M_ZERO) ? malloc_usable_size(block) : 0;
    nw_defer_enter(wtp);
    void *p = heap_realloc(block, size);
    nw_defer_leave(wtp);
    if (!p) {
        count_drop();
        return nullptr;
    }
    if ((flags & M_ZERO) && size > old_size)
        memset((char *)p + old_size, 0, size - old_size);
    return p;
}

void free_bsd(void *block, struct malloc_type *type)
{
    (void)type;
    struct work_thread *wtp = mem::self();
    nw_defer_enter(wtp);
    heap_free(block);
    nw_defer_leave(wtp);
}

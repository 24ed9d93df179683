/*
 * Poisoning for AddressSanitizer of memory that the manager's own allocators hold: a free pool
 * item, an object in a pool cache, an mbuf or cluster in a thread's cache. To the sanitizer a
 * pool page is one live allocation, so a touch of a freed item would go unseen; poisoned, it is
 * reported as a use after poison. In other builds every function here is empty.
 *
 * The sanitizer keeps one shadow byte per 8-byte granule. An item whose edges are not 8-aligned
 * (a pool with an item offset) shares a granule with its neighbour; such a granule is never
 * poisoned (poison_inside), so that nothing in use is ever poisoned and the two owners, which may
 * be served under different locks, never change the same shadow byte.
 *
 * Private to the memory code (and its tests).
 */
#ifndef SYS_MEM_MEM_POISON_H
#define SYS_MEM_MEM_POISON_H

#include <stddef.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORVAN_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAN_POISON 1
#endif
#endif

#ifdef KORVAN_POISON
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace mem {

#ifdef KORVAN_POISON
/* Pool pages are mapped, not allocated: the leak checker scans them as roots, so that what the
 * live records in them point at (a route's key, a socket's buffers) is not taken for a leak. */
inline void leak_root_add(const void *p, size_t n) { __lsan_register_root_region(p, n); }
inline void leak_root_remove(const void *p, size_t n) { __lsan_unregister_root_region(p, n); }
inline constexpr bool poisoning = true;
inline void poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline void leak_root_add(const void *, size_t) {}
inline void leak_root_remove(const void *, size_t) {}
inline constexpr bool poisoning = false;
inline void poison(const void *, size_t) {}
inline void unpoison(const void *, size_t) {}
#endif

/* Bytes described by one shadow byte. */
inline constexpr uintptr_t poison_granule = 8;

/* Poisons the granules that lie wholly inside [p, p+n): a granule shared with a neighbour stays. */
inline void poison_inside(const void *p, size_t n)
{
    if constexpr (poisoning) {
        uintptr_t lo = ((uintptr_t)p + poison_granule - 1) & ~(poison_granule - 1);
        uintptr_t hi = ((uintptr_t)p + n) & ~(poison_granule - 1);
        if (hi > lo)
            poison((const void *)lo, hi - lo);
    }
}

/*
 * Lifts the poison of the first n bytes of a free item (the words an allocator keeps there, its
 * links) for the length of one access, and lays it again after: the item stays poisoned for
 * everyone else. A granule the item shares with a neighbour is left as it was (addressable).
 */
class PoisonLift {
public:
    PoisonLift(const void *item, size_t n) : p_(item), n_(n) { unpoison(p_, n_); }
    ~PoisonLift()
    {
        uintptr_t skip = (poison_granule - (uintptr_t)p_ % poison_granule) % poison_granule;
        if (n_ > skip)
            poison((const char *)p_ + skip, n_ - skip);
    }
    PoisonLift(const PoisonLift &) = delete;
    PoisonLift &operator=(const PoisonLift &) = delete;

private:
    const void *p_;
    size_t n_;
};

} // namespace mem

#endif

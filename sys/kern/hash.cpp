// Hash tables of list heads.
#include "sys/kern/hash.h"

#include <cstddef>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"

// Builds and releases arrays of empty list heads whose length is a power of two, so a caller can
// turn a hash into an index by masking with size - 1. Releasing frees only the array, not elements
// still linked to it.
extern "C" void *hashinit(unsigned count, int kind, struct malloc_type *type, int flags, unsigned long *mask)
{
    if (count == 0)
        panic("hashinit: bad cnt");
    size_t head_size;
    switch (kind) {
    case HASH_LIST:
        head_size = sizeof(void *);
        break;
    case HASH_TAILQ:
        head_size = sizeof(struct hash_tailq_head);
        break;
    default:
        return nullptr;
    }
    unsigned long size = 1;
    // A count of 5 gives size 8 and mask 7; a count of 8 stays 8.
    while (size < count)
        size <<= 1;
    void *table = malloc_bsd(size * head_size, type, flags);
    if (table == nullptr)
        return nullptr;
    if (kind == HASH_LIST) {
        auto *heads = static_cast<void **>(table);
        for (unsigned long i = 0; i < size; i++)
            heads[i] = nullptr;
    } else {
        auto *heads = static_cast<struct hash_tailq_head *>(table);
        for (unsigned long i = 0; i < size; i++) {
            heads[i].tqh_first = nullptr;
            // The tail of an empty queue is its own first field, so appending needs no special
            // case.
            heads[i].tqh_last = &heads[i].tqh_first;
        }
    }
    *mask = size - 1;
    return table;
}

extern "C" void hashdone(void *table, struct malloc_type *type)
{
    free_bsd(table, type);
}

/* Hash tables of list heads, sized to a power of two. */
#ifndef SYS_KERN_HASH_H
#define SYS_KERN_HASH_H

#ifdef __cplusplus
extern "C" {
#endif

struct malloc_type;

/* Kinds of heads. */
#define HASH_LIST  0   /* one word: the first element */
#define HASH_TAILQ 1   /* two words: the first element and the address of the last next field */

/* A two-word head, as HASH_TAILQ tables hold them. */
struct hash_tailq_head {
    void  *tqh_first;
    void **tqh_last;
};

/*
 * A table of the smallest power of two of heads not below count, each empty, from malloc_bsd
 * with the type and flags; *mask becomes size - 1. Null for an unknown kind or when memory is
 * short. A count of 0 is a broken invariant ("hashinit: bad cnt").
 */
void *hashinit(unsigned count, int kind, struct malloc_type *type, int flags, unsigned long *mask);

/* Releases a table from hashinit. */
void hashdone(void *table, struct malloc_type *type);

#ifdef __cplusplus
}
#endif

#endif

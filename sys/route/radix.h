/*
 * Radix (PATRICIA) trees with masks: the best-match lookup of every routing table and of the
 * encapsulation tables. Keys and masks are socket addresses: byte 0 is the length, bits count
 * from the most significant bit of byte 0, and a table starts testing at its family's bit
 * offset. Several leaves may share a key under different masks (the duplicate chain, most
 * specific first); leaves with masks are also announced on ancestors (mask annotations) so that
 * a lookup climbing the tree finds the less specific routes.
 *
 * Every byte a key or mask is read at is bounded by its own length byte (and by max_keylen):
 * bytes beyond it count as zero, so a short client-supplied address never makes the tree read
 * past its buffer. Masks are canonical: one copy of each distinct mask lives in the shared mask
 * tree, so that equal masks are the same pointer in every table.
 *
 * Stack context only: the mask tree and the scratch key are shared by all tables.
 */
#ifndef SYS_ROUTE_RADIX_H
#define SYS_ROUTE_RADIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct radix_mask;

/* Node flags. */
#define RNF_NORMAL 0x1   /* the leaf's mask is contiguous */
#define RNF_ROOT   0x2   /* one of a head's three root nodes */
#define RNF_ACTIVE 0x4   /* in use in a tree */

struct radix_node {
    struct radix_mask *rn_mklist;   /* mask annotations (internal node), or the leaf's own */
    struct radix_node *rn_parent;
    int16_t rn_bit;                 /* internal: the bit tested; leaf: -1 - first zero bit of the mask */
    uint8_t rn_bmask;               /* the tested bit within its byte */
    uint8_t rn_flags;               /* RNF_* */
    /* An internal node among the lookup index's bits: the index bits its ancestors test and the
     * directions they take to it (kept while the tree has an index). */
    uint16_t rn_imask;
    uint16_t rn_ival;
    union {
        struct {
            const char *rn_Key;              /* the key */
            const char *rn_Mask;             /* the canonical mask, or none (a host key) */
            struct radix_node *rn_Dupedkey;  /* next leaf with the same key */
        } rn_leaf;
        struct {
            int rn_Off;                      /* byte of the tested bit */
            struct radix_node *rn_L;
            struct radix_node *rn_R;
        } rn_node;
    } rn_u;
};

#ifdef __cplusplus
static_assert(sizeof(struct radix_node) == 48, "two nodes begin every route");
#endif

#define rn_key      rn_u.rn_leaf.rn_Key
#define rn_mask     rn_u.rn_leaf.rn_Mask
#define rn_dupedkey rn_u.rn_leaf.rn_Dupedkey
#define rn_offset   rn_u.rn_node.rn_Off
#define rn_left     rn_u.rn_node.rn_L
#define rn_right    rn_u.rn_node.rn_R

/* A mask annotation: a masked leaf made visible on an ancestor. */
struct radix_mask {
    int16_t rm_bit;                 /* the leaf's bit value */
    char    rm_unused;
    uint8_t rm_flags;               /* the leaf's flags */
    struct radix_mask *rm_mklist;   /* next annotation of the same node */
    union {
        const char *rmu_mask;          /* a non-contiguous mask */
        struct radix_node *rmu_leaf;   /* the leaf of a contiguous mask */
    } rm_rmu;
    int rm_refs;                    /* leaves sharing it beyond the first */
};

#define rm_mask rm_rmu.rmu_mask
#define rm_leaf rm_rmu.rmu_leaf

struct radix_head;

typedef int (*radix_walk_f)(struct radix_node *rn, void *arg);
/* A per-table match filter: nonzero accepts the leaf for the hint. */
typedef int (*radix_filter_f)(struct radix_node *rn, void *hint);

struct radix_head {
    struct radix_node *rnh_treetop;
    int rnh_addrsize;               /* not used */
    int rnh_pktsize;                /* not used */
    struct radix_node *(*rnh_addaddr)(const void *key, const void *mask, struct radix_head *head,
                                      struct radix_node nodes[2]);
    struct radix_node *(*rnh_addpkt)(const void *key, const void *mask, struct radix_head *head,
                                     struct radix_node nodes[2]);
    struct radix_node *(*rnh_deladdr)(const void *key, const void *mask, struct radix_head *head);
    struct radix_node *(*rnh_delpkt)(const void *key, const void *mask, struct radix_head *head);
    struct radix_node *(*rnh_matchaddr)(const void *key, struct radix_head *head, void *hint);
    struct radix_node *(*rnh_lookup)(const void *key, const void *mask, struct radix_head *head);
    struct radix_node *(*rnh_matchpkt)(const void *key, struct radix_head *head);
    int (*rnh_walktree)(struct radix_head *head, radix_walk_f f, void *arg);
    /* Match with a hint, and the filter it applies (none: every leaf passes). */
    struct radix_node *(*rnh_matchaddr_hint)(const void *key, struct radix_head *head, void *hint);
    radix_filter_f rnh_match_hint;
    struct radix_node rnh_nodes[3];   /* left root leaf, top node, right root leaf */
    /* A lookup index, made once the tree holds more than rn_index_min_nodes internal nodes
     * (tables whose first tested bit starts a byte): for each value of the 16 bits from the
     * table's first tested bit, the deepest internal node on the way down that tests one of
     * them. Descents start there instead of at the top. */
    struct radix_node **rnh_index;
    int rnh_inodes;                   /* internal nodes in the tree */
};

/* Internal nodes a tree holds before it gets a lookup index. */
extern int rn_index_min_nodes;

/* The largest key of every table (at least the encapsulation tables' 60 bytes), and keys of
 * that many zero and 0xff bytes. */
extern int max_keylen;
extern char *rn_zeros;
extern char *rn_ones;
extern struct radix_head *mask_rnhead;

/* Once: max_keylen from every domain and the encapsulation tables; the keys and the mask tree. */
void rn_init(void);
/* rn_init with a key length of the caller's (for tables made before or without domains). */
void rn_init_keylen(int keylen);
/* A head for *head unless there is one: 1, or 0 without memory (or before rn_init). */
int  rn_inithead(void **head, int off);
struct radix_head *rn_inithead0(struct radix_head *head, int off);

struct radix_node *rn_addroute(const void *key, const void *mask, struct radix_head *head,
                               struct radix_node nodes[2]);
struct radix_node *rn_delete(const void *key, const void *mask, struct radix_head *head);
struct radix_node *rn_match(const void *key, struct radix_head *head, void *hint);
struct radix_node *rn_lookup(const void *key, const void *mask, struct radix_head *head);
int rn_walktree(struct radix_head *head, radix_walk_f f, void *arg);

/* The canonical copy of a mask (its leaf in the mask tree); with search only, none when it is not
 * there yet. skip: the table's first tested byte. */
struct radix_node *rn_addmask(const void *mask, int search, int skip);
/*
 * Canonical masks live while something holds them: a leaf that rn_addroute gave the mask holds
 * it until the owner of the leaf's memory lets go of it (rn_mask_release of the leaf's rn_mask
 * when it frees the entry: a deleted route may still be reported with its mask), and a route
 * that keeps a mask for its clones holds that one too. A mask nobody holds any more leaves the
 * mask tree and is freed, so masks that lookups, refused requests or routes since gone named do
 * not accumulate. rn_masks_held counts the masks in the tree (tests and statistics).
 */
void rn_mask_hold(const char *mask);
void rn_mask_release(const char *mask);
extern int rn_masks_held;
/* Descents: by the key's bits; following right only where both mask and key bits are set. */
struct radix_node *rn_search(const void *key, struct radix_node *head);
struct radix_node *rn_search_m(const void *key, struct radix_node *head, const void *mask);
/* m refines n: every bit of n is set in m, and they differ. */
int rn_refines(const void *m, const void *n);

/* The consistency walk: 0 when the tree's links, order, duplicate chains and annotations hold;
 * otherwise a short text of the first fault found (static storage). */
const char *rn_check_tree(struct radix_head *head);
/* For the consistency walk: the index a tree's links imply, into out (65536 entries); 0, or -1
 * when the tree has no index. */
int rn_index_expected(struct radix_head *head, struct radix_node **out);

#ifdef __cplusplus
}
#endif

#endif

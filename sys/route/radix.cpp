// Radix trees with masks: insertion, best match, deletion and the walk; the shared mask tree.
//
// A chain of leaves with one key hangs where a single leaf would: the first leaf's parent is
// the internal node above, every later leaf's parent is the leaf before it. Only one node pair
// of a chain has its internal node in the tree (the pair whose key came first); when that pair
// goes, its internal node moves into the unused slot of a remaining pair.
#include "sys/route/radix.h"

#include <algorithm>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/socket/domain.h"

int max_keylen;
char *rn_zeros;
char *rn_ones;
struct radix_head *mask_rnhead;
int rn_index_min_nodes = 2048;

extern "C" int encap_setkeylen(void);

namespace {

char *addmask_key;                  // scratch key of rn_addmask
struct radix_mask *rn_mkfreelist;   // recycled annotations

constexpr uint8_t normal_chars[] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

inline const uint8_t *u8(const void *p) { return static_cast<const uint8_t *>(p); }

// The bytes of a key that may be read: its length byte, cut to max_keylen.
inline int key_len(const void *k) { return std::min<int>(u8(k)[0], max_keylen); }

// Byte off of a key, zero beyond its length.
inline uint8_t key_byte(const void *k, int off) { return off < key_len(k) ? u8(k)[off] : 0; }

inline bool bit_set(const void *k, const struct radix_node *x)
{
    return (key_byte(k, x->rn_offset) & x->rn_bmask) != 0;
}

// The index of the first bit in which a and b differ within bytes [from, to), or -1.
int first_diff_bit(const void *a, const void *b, int from, int to)
{
    for (int i = from; i < to; i++) {
        uint8_t d = key_byte(a, i) ^ key_byte(b, i);
        if (d != 0) {
            int bit = i << 3;
            for (uint8_t m = 0x80; (d & m) == 0; m >>= 1)
                bit++;
            return bit;
        }
    }
    return -1;
}

// Keys equal from byte off on, bytes beyond either length counting as zero.
bool keys_equal(const void *a, const void *b, int off)
{
    return first_diff_bit(a, b, off, std::max(key_len(a), key_len(b))) < 0;
}

// The chain head of a leaf's parent link, or an internal node's parent: the tree node above.
inline void set_child(struct radix_node *parent, struct radix_node *old_child, struct radix_node *new_child)
{
    if (parent->rn_left == old_child)
        parent->rn_left = new_child;
    else
        parent->rn_right = new_child;
}

struct radix_node *rn_newpair(const void *key, int bit, struct radix_node nodes[2])
{
    struct radix_node *leaf = &nodes[0];
    struct radix_node *node = &nodes[1];
    node->rn_bit = static_cast<int16_t>(bit);
    node->rn_bmask = static_cast<uint8_t>(0x80 >> (bit & 7));
    node->rn_offset = bit >> 3;
    node->rn_left = leaf;
    node->rn_right = nullptr;
    node->rn_mklist = nullptr;
    node->rn_parent = nullptr;
    leaf->rn_bit = -1;
    leaf->rn_bmask = 0;
    leaf->rn_key = static_cast<const char *>(key);
    leaf->rn_mask = nullptr;
    leaf->rn_dupedkey = nullptr;
    leaf->rn_parent = node;
    leaf->rn_mklist = nullptr;
    leaf->rn_flags = node->rn_flags = RNF_ACTIVE;
    return node;
}

// A key copied into a zero-padded buffer of max_keylen bytes: the descent then reads any byte
// an internal node names without a bound check, and bytes beyond the key's length are zero as
// everywhere else.
struct padded_key {
    uint8_t b[256];
    explicit padded_key(const void *key)
    {
        int len = key_len(key);
        std::memcpy(b, key, static_cast<size_t>(len));
        std::memset(b + len, 0, static_cast<size_t>(max_keylen - len));
    }
};

// Down to a leaf by the padded key's bits: the child is picked by index, without a branch
// that mispredicts on every other level.
inline struct radix_node *descend(const padded_key &k, struct radix_node *x)
{
    while (x->rn_bit >= 0) {
        unsigned right = (k.b[x->rn_offset] & x->rn_bmask) != 0;
        x = (&x->rn_left)[right];
    }
    return x;
}

// ---- the lookup index ----------------------------------------------------------------------
// A tree's index maps the 16 bits that follow the table's first tested bit to the deepest
// internal node testing one of them on the way down (its anchor): the path from the top to
// the anchor depends on those bits alone. Every change of the tree's internal nodes among
// them (insertion, removal, a node record moving to another pair) refills the part of the
// index whose descent passes there.

constexpr int IDX_BITS = 16;
constexpr uint32_t IDX_SIZE = 1u << IDX_BITS;

inline int idx_first_bit(const struct radix_head *h) { return h->rnh_treetop->rn_bit; }
inline uint32_t idx_bit(int rel) { return 1u << (IDX_BITS - 1 - rel); }

// An internal node that tests one of the index's bits.
inline bool in_index(const struct radix_head *h, const struct radix_node *x)
{
    return x->rn_bit >= 0 && x->rn_bit < idx_first_bit(h) + IDX_BITS;
}

bool index_capable(const struct radix_head *h)
{
    int off = idx_first_bit(h);
    return h != mask_rnhead && off % 8 == 0 && off / 8 + 2 <= max_keylen;
}

// The index bits fixed for every value whose descent reaches c, a child of the index node a:
// those of a's own region and a's bit with the direction to c.
void region_below(const struct radix_head *h, const struct radix_node *a, const struct radix_node *c,
                  uint32_t *mask, uint32_t *val)
{
    uint32_t bm = idx_bit(a->rn_bit - idx_first_bit(h));
    *mask = a->rn_imask | bm;
    *val = a->rn_ival | (a->rn_right == c ? bm : 0);
}

void set_region(struct radix_node **idx, uint32_t mask, uint32_t val, struct radix_node *anchor)
{
    uint32_t free = ~mask & (IDX_SIZE - 1);
    uint32_t s = 0;
    do {
        idx[val | s] = anchor;
        s = (s - free) & free;
    } while (s != 0);
}

// The entries of the region (mask, val) where c stands, whose anchor is `above` unless c
// itself tests an index bit.
void fill(struct radix_head *h, struct radix_node **idx, struct radix_node *c, struct radix_node *above, uint32_t mask,
          uint32_t val)
{
    if (!in_index(h, c)) {
        set_region(idx, mask, val, above);
        return;
    }
    c->rn_imask = static_cast<uint16_t>(mask);
    c->rn_ival = static_cast<uint16_t>(val);
    uint32_t bm = idx_bit(c->rn_bit - idx_first_bit(h));
    fill(h, idx, c->rn_left, c, mask | bm, val);
    fill(h, idx, c->rn_right, c, mask | bm, val | bm);
}

// The entries whose descent passes where c now stands below its parent, an index node, after
// a change there.
void index_refill(struct radix_head *h, struct radix_node *c)
{
    if (h->rnh_index == nullptr)
        return;
    uint32_t mask, val;
    region_below(h, c->rn_parent, c, &mask, &val);
    fill(h, h->rnh_index, c, c->rn_parent, mask, val);
}

// An index node's record moved from `from` to c, in the same place of the tree (its region
// came along): the entries of its region that named the old record name the new one.
void index_moved(struct radix_head *h, struct radix_node *from, struct radix_node *c)
{
    if (h->rnh_index == nullptr)
        return;
    uint32_t free = ~uint32_t{c->rn_imask} & (IDX_SIZE - 1);
    uint32_t s = 0;
    do {
        struct radix_node *&e = h->rnh_index[c->rn_ival | s];
        if (e == from)
            e = c;
        s = (s - free) & free;
    } while (s != 0);
}

// A tree grown past the threshold gets its index (none without memory: it tries again later);
// one shrunk to half the threshold loses it.
void index_grow(struct radix_head *h)
{
    h->rnh_inodes++;
    if (h->rnh_index != nullptr || h->rnh_inodes <= rn_index_min_nodes || !index_capable(h))
        return;
    auto **idx = static_cast<struct radix_node **>(
        malloc_bsd(IDX_SIZE * sizeof(struct radix_node *), M_RTABLE, M_NOWAIT));
    if (idx == nullptr)
        return;
    fill(h, idx, h->rnh_treetop, h->rnh_treetop, 0, 0);
    h->rnh_index = idx;
}

// A tree shrunk well below the threshold (or emptied) loses its index: each change of a small
// tree would refill large parts of it.
void index_shrink(struct radix_head *h)
{
    h->rnh_inodes--;
    if (h->rnh_index != nullptr && (h->rnh_inodes == 0 || h->rnh_inodes < rn_index_min_nodes / 2)) {
        free_bsd(h->rnh_index, M_RTABLE);
        h->rnh_index = nullptr;
    }
}

// Where a descent by the padded key may start.
inline struct radix_node *descent_start(const struct radix_head *h, const padded_key &k)
{
    if (h->rnh_index == nullptr)
        return h->rnh_treetop;
    int byte = idx_first_bit(h) >> 3;
    return h->rnh_index[(uint32_t{k.b[byte]} << 8) | k.b[byte + 1]];
}

// Inserts key: the new leaf, or (dup set) the existing chain head with the same key.
struct radix_node *rn_insert(const void *key, struct radix_head *head, bool *dup, struct radix_node nodes[2])
{
    struct radix_node *top = head->rnh_treetop;
    padded_key pk(key);
    struct radix_node *start = descent_start(head, pk);
    struct radix_node *t = descend(pk, start);
    int b = first_diff_bit(key, t->rn_key, top->rn_offset, std::max(key_len(key), key_len(t->rn_key)));
    if (b < 0) {
        *dup = true;
        return t;
    }
    *dup = false;
    // The new node goes below the last node testing an earlier bit; every node above the
    // index's anchor tests an earlier bit than the anchor.
    struct radix_node *p = start->rn_bit < b ? start : top;
    struct radix_node *x = p;
    do {
        p = x;
        x = bit_set(key, x) ? x->rn_right : x->rn_left;
    } while (x->rn_bit >= 0 && x->rn_bit < b);
    struct radix_node *node = rn_newpair(key, b, nodes);
    struct radix_node *leaf = node->rn_left;
    if (bit_set(key, p))
        p->rn_right = node;
    else
        p->rn_left = node;
    x->rn_parent = node;
    node->rn_parent = p;
    if (bit_set(key, node)) {
        node->rn_right = leaf;
        node->rn_left = x;
    } else {
        node->rn_right = x;
    }
    index_grow(head);
    if (in_index(head, node))
        index_refill(head, node);
    return leaf;
}

struct radix_mask *rn_new_radix_mask(struct radix_node *leaf, struct radix_mask *next)
{
    struct radix_mask *m = rn_mkfreelist;
    if (m != nullptr)
        rn_mkfreelist = m->rm_mklist;
    else
        m = static_cast<struct radix_mask *>(malloc_bsd(sizeof(*m), M_RTABLE, M_NOWAIT));
    if (m == nullptr) {
        log(LOG_ERR, "Mask for route not entered\n");
        return nullptr;
    }
    std::memset(m, 0, sizeof(*m));
    m->rm_bit = leaf->rn_bit;
    m->rm_flags = leaf->rn_flags;
    if (leaf->rn_flags & RNF_NORMAL)
        m->rm_leaf = leaf;
    else
        m->rm_mask = leaf->rn_mask;
    m->rm_mklist = next;
    leaf->rn_mklist = m;
    return m;
}

void rn_free_radix_mask(struct radix_mask *m)
{
    m->rm_mklist = rn_mkfreelist;
    rn_mkfreelist = m;
}

// m is the better of two masks of equal standing: longer, or greater in some byte.
bool rn_lexobetter(const void *m, const void *n)
{
    const uint8_t *mp = u8(m);
    const uint8_t *np = u8(n);
    if (mp[0] > np[0])
        return true;
    if (mp[0] == np[0]) {
        for (int i = 1; i < key_len(mp); i++)
            if (mp[i] > np[i])
                return true;
    }
    return false;
}

// The key agrees with the leaf's key under its mask from byte skip on (over the shortest of
// key, leaf key and mask).
bool rn_satisfies_leaf(const void *key, const struct radix_node *leaf, int skip)
{
    int len = std::min(key_len(key), key_len(leaf->rn_key));
    const void *mask = leaf->rn_mask;
    if (mask != nullptr)
        len = std::min(len, key_len(mask));
    for (int i = skip; i < len; i++) {
        uint8_t mb = mask != nullptr ? key_byte(mask, i) : 0xff;
        if ((key_byte(key, i) ^ key_byte(leaf->rn_key, i)) & mb)
            return false;
    }
    return true;
}

struct radix_node *match_nohint(const void *key, struct radix_head *head, void *hint)
{
    return rn_match(key, head, hint);
}

// Puts a masked leaf's annotation on the highest ancestor whose bit is at or after the mask's
// first zero bit.
void annotate(struct radix_node *tt, struct radix_node *t, struct radix_node *top, int b, const char *netmask)
{
    if (netmask == nullptr || b > t->rn_bit)
        return;   // its own parent tests an earlier bit: it is found below
    int b_leaf = tt->rn_bit;
    struct radix_node *x;
    do {
        x = t;
        t = t->rn_parent;
    } while (b <= t->rn_bit && x != top);
    struct radix_mask **mp;
    struct radix_mask *m;
    for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist) {
        if (m->rm_bit < b_leaf)
            continue;
        if (m->rm_bit > b_leaf)
            break;
        const char *mmask;
        if (m->rm_flags & RNF_NORMAL) {
            mmask = m->rm_leaf->rn_mask;
            if (tt->rn_flags & RNF_NORMAL) {
                log(LOG_ERR, "Non-unique normal route, mask not entered\n");
                return;
            }
        } else {
            mmask = m->rm_mask;
        }
        if (mmask == netmask) {
            m->rm_refs++;
            tt->rn_mklist = m;
            return;
        }
        if (rn_refines(netmask, mmask) || rn_lexobetter(netmask, mmask))
            break;
    }
    m = rn_new_radix_mask(tt, *mp);
    if (m != nullptr)
        *mp = m;
}

// A new internal node t split off a sibling: the sibling's annotations that end at or before t's
// bit now belong on t.
void promote_annotations(struct radix_node *t, struct radix_node *leaf)
{
    int b_leaf = -1 - t->rn_bit;
    struct radix_node *x = t->rn_right == leaf ? t->rn_left : t->rn_right;
    if (x->rn_bit < 0) {
        struct radix_mask **mp = &t->rn_mklist;
        for (; x != nullptr; x = x->rn_dupedkey) {
            if (x->rn_mask != nullptr && x->rn_bit >= b_leaf && x->rn_mklist == nullptr) {
                struct radix_mask *m = rn_new_radix_mask(x, nullptr);
                if (m != nullptr) {
                    *mp = m;
                    mp = &m->rm_mklist;
                }
            }
        }
    } else if (x->rn_mklist != nullptr) {
        struct radix_mask **mp;
        struct radix_mask *m;
        for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist)
            if (m->rm_bit >= b_leaf)
                break;
        t->rn_mklist = m;
        *mp = nullptr;
    }
}

// Links a leaf into the chain of head so that the chain stays most specific first; the leaf, or
// none when a leaf with the same mask is there.
struct radix_node *join_chain(struct radix_node *head_leaf, struct radix_node nodes[2], const void *key,
                              const char *netmask, int b_leaf)
{
    struct radix_node *prev = nullptr;
    struct radix_node *tt;
    for (tt = head_leaf; tt != nullptr; prev = tt, tt = tt->rn_dupedkey) {
        if (tt->rn_mask == netmask)
            return nullptr;
        if (netmask == nullptr ||
            (tt->rn_mask != nullptr &&
             (b_leaf < tt->rn_bit || rn_refines(netmask, tt->rn_mask) || rn_lexobetter(netmask, tt->rn_mask))))
            break;
    }
    struct radix_node *n = &nodes[0];
    std::memset(nodes, 0, 2 * sizeof(struct radix_node));
    if (prev == nullptr) {
        n->rn_dupedkey = head_leaf;
        n->rn_parent = head_leaf->rn_parent;
        set_child(head_leaf->rn_parent, head_leaf, n);
        head_leaf->rn_parent = n;
    } else {
        n->rn_dupedkey = prev->rn_dupedkey;
        prev->rn_dupedkey = n;
        n->rn_parent = prev;
        if (n->rn_dupedkey != nullptr)
            n->rn_dupedkey->rn_parent = n;
    }
    n->rn_key = static_cast<const char *>(key);
    n->rn_bit = -1;
    n->rn_flags = RNF_ACTIVE;
    return n;
}

// The tree node above a chain (the first leaf's parent).
struct radix_node *chain_parent(struct radix_node *head_leaf) { return head_leaf->rn_parent; }

// Gives an internal node's slot to another pair: dst takes src's links and place.
void move_node(struct radix_node *dst, struct radix_node *src)
{
    *dst = *src;
    dst->rn_left->rn_parent = dst;
    dst->rn_right->rn_parent = dst;
    set_child(src->rn_parent, src, dst);
}

// Removes leaf tt's annotation from its ancestor; false when the deletion must not go on.
bool drop_annotation(struct radix_node *tt, struct radix_node *saved_tt, struct radix_node *top)
{
    struct radix_mask *saved_m = tt->rn_mklist;
    if (tt->rn_mask == nullptr || saved_m == nullptr)
        return true;
    if (tt->rn_flags & RNF_NORMAL) {
        if (saved_m->rm_leaf != tt || saved_m->rm_refs > 0) {
            log(LOG_ERR, "rn_delete: inconsistent annotation\n");
            return false;
        }
    } else {
        if (saved_m->rm_mask != tt->rn_mask) {
            log(LOG_ERR, "rn_delete: inconsistent annotation\n");
            return true;
        }
        if (--saved_m->rm_refs >= 0) {
            tt->rn_mklist = nullptr;
            return true;
        }
    }
    int b = -1 - tt->rn_bit;
    struct radix_node *t = chain_parent(saved_tt);
    if (b > t->rn_bit)
        return true;
    struct radix_node *x;
    do {
        x = t;
        t = t->rn_parent;
    } while (b <= t->rn_bit && x != top);
    struct radix_mask **mp;
    struct radix_mask *m;
    for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist) {
        if (m == saved_m) {
            *mp = m->rm_mklist;
            rn_free_radix_mask(m);
            break;
        }
    }
    if (m == nullptr) {
        log(LOG_ERR, "rn_delete: couldn't find our annotation\n");
        if (tt->rn_flags & RNF_NORMAL)
            return false;
    }
    tt->rn_mklist = nullptr;
    return true;
}

// The leaf leaves a chain of two or more.
bool leave_chain(struct radix_head *head, struct radix_node *tt, struct radix_node *saved_tt)
{
    struct radix_node *t = chain_parent(saved_tt);
    struct radix_node *x;
    if (tt == saved_tt) {
        x = saved_tt->rn_dupedkey;
        x->rn_parent = t;
        set_child(t, tt, x);
    } else {
        struct radix_node *p = saved_tt;
        while (p != nullptr && p->rn_dupedkey != tt)
            p = p->rn_dupedkey;
        if (p == nullptr) {
            log(LOG_ERR, "rn_delete: couldn't find us\n");
            return false;
        }
        p->rn_dupedkey = tt->rn_dupedkey;
        if (tt->rn_dupedkey != nullptr)
            tt->rn_dupedkey->rn_parent = p;
        x = saved_tt;
    }
    // Our internal node may hold the chain's place in the tree: a remaining pair takes it over.
    if (tt[1].rn_flags & RNF_ACTIVE) {
        move_node(&x[1], &tt[1]);
        if (in_index(head, &x[1]))
            index_moved(head, &tt[1], &x[1]);
    }
    return true;
}

// A lone leaf and its parent leave the tree; the parent's annotations go to the sibling.
void leave_tree(struct radix_head *head, struct radix_node *tt)
{
    struct radix_node *t = tt->rn_parent;
    struct radix_node *x = t->rn_left == tt ? t->rn_right : t->rn_left;
    struct radix_node *p = t->rn_parent;
    set_child(p, t, x);
    x->rn_parent = p;
    index_shrink(head);
    if (in_index(head, t))
        index_refill(head, x);
    if (t->rn_mklist != nullptr) {
        if (x->rn_bit >= 0) {
            struct radix_mask **mp = &x->rn_mklist;
            while (*mp != nullptr)
                mp = &(*mp)->rm_mklist;
            *mp = t->rn_mklist;
        } else {
            // Annotations of the sibling chain's own leaves: they are found below now.
            struct radix_mask *m = t->rn_mklist;
            for (; m != nullptr && x != nullptr; x = x->rn_dupedkey) {
                if (m == x->rn_mklist) {
                    struct radix_mask *mm = m->rm_mklist;
                    x->rn_mklist = nullptr;
                    if (--m->rm_refs < 0)
                        rn_free_radix_mask(m);
                    m = mm;
                }
            }
            if (m != nullptr)
                log(LOG_ERR, "%s %p at %p\n", "rn_delete: Orphaned Mask", static_cast<void *>(m),
                    static_cast<void *>(x));
        }
        t->rn_mklist = nullptr;
    }
    // Our pair's internal node may be in use elsewhere: the freed parent slot takes it over.
    struct radix_node *ours = tt + 1;
    if (t != ours) {
        move_node(t, ours);
        if (in_index(head, t))
            index_moved(head, ours, t);
    }
}

}  // namespace

extern "C" {

struct radix_node *rn_search(const void *key, struct radix_node *head)
{
    struct radix_node *x = head;
    while (x->rn_bit >= 0)
        x = bit_set(key, x) ? x->rn_right : x->rn_left;
    return x;
}

struct radix_node *rn_search_m(const void *key, struct radix_node *head, const void *mask)
{
    struct radix_node *x = head;
    while (x->rn_bit >= 0) {
        if ((key_byte(mask, x->rn_offset) & x->rn_bmask) && bit_set(key, x))
            x = x->rn_right;
        else
            x = x->rn_left;
    }
    return x;
}

int rn_refines(const void *m, const void *n)
{
    int len = std::max(key_len(m), key_len(n));
    bool equal = true;
    for (int i = 1; i < len; i++) {
        uint8_t mb = key_byte(m, i);
        uint8_t nb = key_byte(n, i);
        if (nb & ~mb)
            return 0;
        if (mb != nb)
            equal = false;
    }
    return equal ? 0 : 1;
}

}  // extern "C"

namespace {

// A mask of the mask tree: its leaf and internal node, the count of those that hold it (the
// leaves that carry it, the routes that keep it for their clones), then its key.
struct mask_block {
    struct radix_node nodes[2];
    int refs;
};
static_assert(sizeof(struct mask_block) % alignof(struct radix_node) == 0, "the key follows the block");

char *mask_key_of(struct mask_block *b) { return reinterpret_cast<char *>(b + 1); }

// The block of a canonical mask, or none for the masks that are the tree's own (the empty mask
// and the root leaves), which are never freed.
struct mask_block *block_of(const char *mask)
{
    if (mask == nullptr || mask_rnhead == nullptr)
        return nullptr;
    for (const struct radix_node &root : mask_rnhead->rnh_nodes)
        if (root.rn_key == mask)
            return nullptr;
    return reinterpret_cast<struct mask_block *>(const_cast<char *>(mask)) - 1;
}

// A mask nobody holds leaves the mask tree and goes back to memory.
void free_if_unused(struct mask_block *b)
{
    if (b == nullptr || b->refs > 0)
        return;
    if (rn_delete(mask_key_of(b), nullptr, mask_rnhead) != &b->nodes[0])
        log(LOG_ERR, "rn_mask_release: mask not in the mask tree\n");
    free_bsd(b, M_RTABLE);
    rn_masks_held--;
}

}  // namespace

extern "C" {

int rn_masks_held;

void rn_mask_hold(const char *mask)
{
    if (struct mask_block *b = block_of(mask))
        b->refs++;
}

void rn_mask_release(const char *mask)
{
    struct mask_block *b = block_of(mask);
    if (b == nullptr)
        return;
    if (b->refs > 0)
        b->refs--;
    free_if_unused(b);
}

struct radix_node *rn_addmask(const void *mask, int search, int skip)
{
    int mlen = key_len(mask);
    if (skip == 0)
        skip = 1;
    struct radix_node *zero_leaf = mask_rnhead->rnh_nodes;
    if (mlen <= skip)
        return zero_leaf;
    std::memset(addmask_key, 0, static_cast<size_t>(max_keylen));
    std::memset(addmask_key + 1, 0xff, static_cast<size_t>(skip - 1));
    std::memcpy(addmask_key + skip, u8(mask) + skip, static_cast<size_t>(mlen - skip));
    while (mlen > skip && addmask_key[mlen - 1] == 0)
        mlen--;
    if (mlen <= skip)
        return zero_leaf;
    addmask_key[0] = static_cast<char>(mlen);
    struct radix_node *x = rn_search(addmask_key, mask_rnhead->rnh_treetop);
    if (keys_equal(addmask_key, x->rn_key, 0))
        return x;
    if (search)
        return nullptr;
    size_t size = sizeof(struct mask_block) + static_cast<size_t>(max_keylen);
    auto *block = static_cast<struct mask_block *>(malloc_bsd(size, M_RTABLE, M_NOWAIT | M_ZERO));
    if (block == nullptr)
        return nullptr;
    char *key = mask_key_of(block);
    std::memcpy(key, addmask_key, static_cast<size_t>(mlen));
    bool dup;
    x = rn_insert(key, mask_rnhead, &dup, block->nodes);
    if (dup) {
        log(LOG_ERR, "rn_addmask: mask impossibly already in tree\n");
        free_bsd(block, M_RTABLE);
        return x;
    }
    rn_masks_held++;
    // The index of the first zero bit, and whether the mask is contiguous.
    const uint8_t *k = u8(key);
    int cp = skip;
    while (cp < mlen && k[cp] == 0xff)
        cp++;
    int b = 0;
    bool normal = true;
    if (cp != mlen) {
        for (uint8_t j = 0x80; (j & k[cp]) != 0; j >>= 1)
            b++;
        if (k[cp] != normal_chars[b] || cp != mlen - 1)
            normal = false;
    }
    b += cp << 3;
    x->rn_bit = static_cast<int16_t>(-1 - b);
    if (normal)
        x->rn_flags |= RNF_NORMAL;
    return x;
}

struct radix_node *rn_addroute(const void *key, const void *mask, struct radix_head *head,
                               struct radix_node nodes[2])
{
    if (u8(key)[0] > max_keylen)
        return nullptr;
    struct radix_node *top = head->rnh_treetop;
    struct radix_node *mx = nullptr;
    const char *netmask = nullptr;
    int b = 0;
    int b_leaf = 0;
    if (mask != nullptr) {
        mx = rn_addmask(mask, 0, top->rn_offset);
        if (mx == nullptr)
            return nullptr;
        b_leaf = mx->rn_bit;
        b = -1 - mx->rn_bit;
        netmask = mx->rn_key;
    }
    bool dup;
    struct radix_node *saved_tt = rn_insert(key, head, &dup, nodes);
    struct radix_node *tt = saved_tt;
    if (dup) {
        tt = join_chain(saved_tt, nodes, key, netmask, b_leaf);
        if (tt == nullptr) {
            // A mask made for this route alone goes again; the pair holds none.
            nodes[0].rn_mask = nullptr;
            free_if_unused(block_of(netmask));
            return nullptr;
        }
        if (tt->rn_dupedkey == saved_tt)
            saved_tt = tt;   // the new leaf heads the chain
    }
    if (netmask != nullptr) {
        rn_mask_hold(netmask);
        tt->rn_mask = netmask;
        tt->rn_bit = mx->rn_bit;
        tt->rn_flags |= mx->rn_flags & RNF_NORMAL;
    }
    struct radix_node *t = chain_parent(saved_tt);
    if (!dup)
        promote_annotations(t, saved_tt);
    annotate(tt, t, top, b, netmask);
    return tt;
}

struct radix_node *rn_match(const void *key, struct radix_head *head, void *hint)
{
    struct radix_node *top = head->rnh_treetop;
    radix_filter_f filter = hint != nullptr ? head->rnh_match_hint : nullptr;
    auto accept = [&](struct radix_node *rn) {
        return (rn->rn_flags & RNF_ROOT) == 0 && (filter == nullptr || filter(rn, hint) != 0);
    };
    padded_key pk(key);
    struct radix_node *leaf = descend(pk, descent_start(head, pk));
    struct radix_node *t = leaf;
    int vlen = key_len(key);
    if (t->rn_mask != nullptr)
        vlen = key_len(t->rn_mask);
    int b = first_diff_bit(key, t->rn_key, top->rn_offset, vlen);
    int matched_off;
    if (b < 0) {
        if ((t->rn_flags & RNF_ROOT) && t->rn_dupedkey != nullptr)
            t = t->rn_dupedkey;
        if ((t->rn_flags & RNF_ROOT) || accept(t))
            return t;
        b = vlen << 3;   // rejected: as if it differed right after its last byte
        matched_off = vlen;
    } else {
        matched_off = b >> 3;
    }
    int rn_bit = -1 - b;
    // The chain of the leaf reached: most specific first.
    for (t = leaf->rn_mask != nullptr ? leaf : leaf->rn_dupedkey; t != nullptr; t = t->rn_dupedkey) {
        if (t->rn_flags & RNF_NORMAL) {
            if (rn_bit <= t->rn_bit && accept(t))
                return t;
        } else if (rn_satisfies_leaf(key, t, matched_off) && accept(t)) {
            return t;
        }
    }
    // The annotations of the ancestors, climbing.
    t = leaf;
    do {
        t = t->rn_parent;
        for (struct radix_mask *m = t->rn_mklist; m != nullptr; m = m->rm_mklist) {
            if (m->rm_flags & RNF_NORMAL) {
                if (rn_bit <= m->rm_bit && accept(m->rm_leaf))
                    return m->rm_leaf;
            } else {
                int off = std::min(t->rn_offset, matched_off);
                struct radix_node *x = rn_search_m(key, t, m->rm_mask);
                while (x != nullptr && x->rn_mask != m->rm_mask)
                    x = x->rn_dupedkey;
                if (x != nullptr && rn_satisfies_leaf(key, x, off) && accept(x))
                    return x;
            }
        }
    } while (t != top);
    return nullptr;
}

struct radix_node *rn_lookup(const void *key, const void *mask, struct radix_head *head)
{
    const char *netmask = nullptr;
    if (mask != nullptr) {
        struct radix_node *x = rn_addmask(mask, 1, head->rnh_treetop->rn_offset);
        if (x == nullptr)
            return nullptr;
        netmask = x->rn_key;
    }
    struct radix_node *x = rn_match(key, head, nullptr);
    if (x != nullptr && netmask != nullptr) {
        while (x != nullptr && x->rn_mask != netmask)
            x = x->rn_dupedkey;
    }
    return x;
}

struct radix_node *rn_delete(const void *key, const void *mask, struct radix_head *head)
{
    struct radix_node *top = head->rnh_treetop;
    int head_off = top->rn_offset;
    padded_key pk(key);
    struct radix_node *saved_tt = descend(pk, descent_start(head, pk));
    struct radix_node *tt = saved_tt;
    if (!keys_equal(key, tt->rn_key, head_off))
        return nullptr;
    if (mask != nullptr) {
        struct radix_node *x = rn_addmask(mask, 1, head_off);
        if (x == nullptr)
            return nullptr;
        while (tt->rn_mask != x->rn_key) {
            tt = tt->rn_dupedkey;
            if (tt == nullptr)
                return nullptr;
        }
    }
    if (tt->rn_flags & RNF_ROOT)
        return nullptr;
    if (!drop_annotation(tt, saved_tt, top))
        return nullptr;
    if (saved_tt->rn_dupedkey != nullptr) {
        if (!leave_chain(head, tt, saved_tt))
            return nullptr;
    } else {
        leave_tree(head, tt);
    }
    tt[0].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
    tt[1].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
    return tt;
}

int rn_walktree(struct radix_head *head, radix_walk_f f, void *arg)
{
    struct radix_node *rn = head->rnh_treetop;
    while (rn->rn_bit >= 0)
        rn = rn->rn_left;
    for (;;) {
        struct radix_node *base = rn;
        // Up while we are a right child, then over to the right and down to the next leaf,
        // found before f runs so that f may delete the leaves of this chain.
        while (rn->rn_parent->rn_right == rn && (rn->rn_flags & RNF_ROOT) == 0)
            rn = rn->rn_parent;
        for (rn = rn->rn_parent->rn_right; rn->rn_bit >= 0;)
            rn = rn->rn_left;
        struct radix_node *next = rn;
        while ((rn = base) != nullptr) {
            base = rn->rn_dupedkey;
            if ((rn->rn_flags & RNF_ROOT) == 0) {
                int error = f(rn, arg);
                if (error != 0)
                    return error;
            }
        }
        rn = next;
        if (rn->rn_flags & RNF_ROOT)
            return 0;
    }
}

int rn_index_expected(struct radix_head *head, struct radix_node **out)
{
    if (head->rnh_index == nullptr)
        return -1;
    fill(head, out, head->rnh_treetop, head->rnh_treetop, 0, 0);
    return 0;
}

struct radix_head *rn_inithead0(struct radix_head *rnh, int off)
{
    std::memset(rnh, 0, sizeof(*rnh));
    struct radix_node *base = rnh->rnh_nodes;
    struct radix_node *t = rn_newpair(rn_zeros, off, base);
    struct radix_node *ttt = base + 2;
    t->rn_right = ttt;
    t->rn_parent = t;
    struct radix_node *tt = t->rn_left;
    tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
    tt->rn_bit = static_cast<int16_t>(-1 - off);
    *ttt = *tt;
    ttt->rn_key = rn_ones;
    rnh->rnh_addaddr = rn_addroute;
    rnh->rnh_deladdr = rn_delete;
    rnh->rnh_matchaddr = match_nohint;
    rnh->rnh_lookup = rn_lookup;
    rnh->rnh_walktree = rn_walktree;
    rnh->rnh_matchaddr_hint = rn_match;
    rnh->rnh_treetop = t;
    return rnh;
}

int rn_inithead(void **head, int off)
{
    if (*head != nullptr)
        return 1;
    if (max_keylen == 0)
        return 0;
    auto *rnh = static_cast<struct radix_head *>(malloc_bsd(sizeof(struct radix_head), M_RTABLE, M_NOWAIT));
    if (rnh == nullptr)
        return 0;
    *head = rn_inithead0(rnh, off);
    return 1;
}

void rn_init_keylen(int keylen)
{
    if (rn_zeros != nullptr)
        return;
    // A socket address says its length in one byte: no key is longer.
    max_keylen = std::min(keylen, 255);
    if (max_keylen == 0) {
        log(LOG_ERR, "rn_init: radix functions require max_keylen be set\n");
        return;
    }
    auto size = static_cast<size_t>(max_keylen);
    char *cp = static_cast<char *>(malloc_bsd(3 * size, M_RTABLE, M_NOWAIT));
    if (cp == nullptr)
        panic("rn_init");
    rn_zeros = cp;
    std::memset(rn_zeros, 0, size);
    rn_ones = cp + size;
    std::memset(rn_ones, 0xff, size);
    addmask_key = cp + 2 * size;
    void *mh = nullptr;
    if (rn_inithead(&mh, 0) == 0)
        panic("rn_init 2");
    mask_rnhead = static_cast<struct radix_head *>(mh);
}

void rn_init(void)
{
    if (rn_zeros != nullptr)
        return;
    for (struct domain *dom = domains; dom != nullptr; dom = dom->dom_next)
        max_keylen = std::max(max_keylen, dom->dom_maxrtkey);
    encap_setkeylen();
    rn_init_keylen(max_keylen);
}

}  // extern "C"

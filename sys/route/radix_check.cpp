// The consistency walk of a radix tree: links, bit order, key order, duplicate chains and the
// placement and reference counts of mask annotations. For tests and debugging; it allocates.
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "sys/route/radix.h"

namespace {

// Walks the tree depth first from its top node, left child before right, and gives up at the first
// fault. Internal nodes are tested before their children, and each leaf is tested with its whole
// duplicate chain. The walk remembers the previous chain's key, so order is tested across
// subtrees. Uses of shared annotations are only counted on the way and compared with the reference
// counts at the end, since the leaves sharing one can lie in different subtrees. The lookup index
// comes last, once the links it derives from have held.
inline const uint8_t *u8(const void *p) { return static_cast<const uint8_t *>(p); }
inline int key_len(const void *k) { return std::min<int>(u8(k)[0], max_keylen); }
inline uint8_t key_byte(const void *k, int off) { return off < key_len(k) ? u8(k)[off] : 0; }

// Bytes before from do not count, and a byte past either key's own length compares as zero.
int key_cmp(const void *a, const void *b, int from)
{
    for (int i = from; i < max_keylen; i++) {
        int d = key_byte(a, i) - key_byte(b, i);
        if (d != 0)
            return d;
    }
    return 0;
}

struct Checker {
    struct radix_head *head;
    struct radix_node *top;
    int off;
    const char *prev_key = nullptr;
    // check_list enters an annotation with 0 and check_chain adds one for each leaf, so one that
    // no leaf uses stays at 0 and fails the final count.
    std::map<struct radix_mask *, int> shared;   // non-contiguous annotations: leaves using each
    char text[160];
    bool failed = false;

    bool fail(const char *what, const void *where)
    {
        if (!failed)
            std::snprintf(text, sizeof text, "%s (node %p)", what, where);
        failed = true;
        return false;
    }

    // The ancestor an annotation of a leaf whose mask ends at bit b belongs on, or none.
    struct radix_node *home(struct radix_node *parent, int b)
    {
        // A mask reaching past the parent's bit needs no annotation. Otherwise the climb ends at
        // the highest ancestor that still tests bit b or a later one: with ancestors testing 32,
        // 40 and 50 and b = 40, it passes 50 and returns the node testing 40.
        if (b > parent->rn_bit)
            return nullptr;
        struct radix_node *x;
        struct radix_node *t = parent;
        do {
            x = t;
            t = t->rn_parent;
        } while (b <= t->rn_bit && x != top);
        return x;
    }

    bool listed(struct radix_node *x, struct radix_mask *m)
    {
        for (struct radix_mask *n = x->rn_mklist; n != nullptr; n = n->rm_mklist)
            if (n == m)
                return true;
        return false;
    }

    bool check_chain(struct radix_node *lead, struct radix_node *parent)
    {
        if (lead->rn_parent != parent)
            return fail("chain head's parent link", lead);
        if (rn_search(lead->rn_key, top) != lead)
            return fail("leaf not reached by its own key", lead);
        // Equality fails too, because leaves with equal keys must share one chain.
        if (prev_key != nullptr && key_cmp(prev_key, lead->rn_key, off) >= 0)
            return fail("keys out of order", lead);
        prev_key = lead->rn_key;
        struct radix_node *prev = nullptr;
        for (struct radix_node *t = lead; t != nullptr; prev = t, t = t->rn_dupedkey) {
            if ((t->rn_flags & RNF_ACTIVE) == 0)
                return fail("inactive leaf", t);
            if (t->rn_bit >= 0)
                return fail("internal node in a chain", t);
            if (prev != nullptr) {
                // Behind the chain's head, rn_parent names the previous leaf instead of an
                // internal node.
                if (t->rn_parent != prev)
                    return fail("chain back link", t);
                if (key_cmp(t->rn_key, lead->rn_key, off) != 0)
                    return fail("chain key differs", t);
                if (t->rn_mask == nullptr)
                    return fail("host leaf after the chain's head", t);
                if (prev->rn_mask == t->rn_mask)
                    return fail("two leaves with one mask", t);
                // Longer masks have smaller rn_bit values: first zero bit 56 gives -57 and 48
                // gives -49, so values must rise along the chain. Non-contiguous masks have no
                // such order and are left out.
                if ((prev->rn_flags & RNF_NORMAL) && (t->rn_flags & RNF_NORMAL) && prev->rn_bit >= t->rn_bit)
                    return fail("chain not most specific first", t);
            }
            if (t->rn_mask == nullptr || (t->rn_flags & RNF_ROOT))
                continue;
            int b = -1 - t->rn_bit;
            struct radix_node *x = home(parent, b);
            if (x == nullptr) {
                if (t->rn_mklist != nullptr)
                    return fail("annotation of a leaf found below", t);
                continue;
            }
            struct radix_mask *m = t->rn_mklist;
            if (m == nullptr)
                return fail("masked leaf without annotation", t);
            if (!listed(x, m))
                return fail("annotation not on its ancestor", t);
            // A contiguous annotation belongs to one leaf and points at it; a non-contiguous one
            // holds the mask and can serve several leaves.
            if (m->rm_flags & RNF_NORMAL) {
                if (m->rm_leaf != t)
                    return fail("contiguous annotation names another leaf", t);
            } else {
                if (m->rm_mask != t->rn_mask)
                    return fail("annotation mask differs", t);
                shared[m]++;
            }
        }
        return true;
    }

    bool check_list(struct radix_node *x)
    {
        // The lowest int16_t value, so the first annotation passes the order test.
        int last = -0x8000;
        for (struct radix_mask *m = x->rn_mklist; m != nullptr; m = m->rm_mklist) {
            if (m->rm_bit < last)
                return fail("annotations out of order", x);
            last = m->rm_bit;
            int b = -1 - m->rm_bit;
            // The bit must lie above the parent's and not above this node's: under a parent
            // testing 32, a node testing 40 takes 33 to 40.
            if (b > x->rn_bit || (x != top && x->rn_parent->rn_bit >= b))
                return fail("annotation on the wrong node", x);
            if (m->rm_flags & RNF_NORMAL) {
                struct radix_node *l = m->rm_leaf;
                if ((l->rn_flags & RNF_ACTIVE) == 0 || l->rn_mklist != m)
                    return fail("annotation of a gone leaf", x);
            } else {
                shared.try_emplace(m, 0);
            }
        }
        return true;
    }

    bool check(struct radix_node *x, struct radix_node *parent)
    {
        if (x->rn_bit < 0)
            return check_chain(x, parent);
        if ((x->rn_flags & RNF_ACTIVE) == 0)
            return fail("inactive internal node", x);
        if (x != top && (x->rn_parent != parent || x->rn_bit <= parent->rn_bit))
            return fail("internal node's parent or bit order", x);
        // For bit 42 the byte is 5 and the mask 0x80 >> 2, which is 0x20.
        if (x->rn_offset != x->rn_bit >> 3 || x->rn_bmask != (0x80 >> (x->rn_bit & 7)))
            return fail("tested byte and bit disagree", x);
        if (x->rn_left == nullptr || x->rn_right == nullptr)
            return fail("missing child", x);
        return check_list(x) && check(x->rn_left, x) && check(x->rn_right, x);
    }
};

}  // namespace

extern "C" const char *rn_check_tree(struct radix_head *head)
{
    static char result[160];
    Checker c;
    c.head = head;
    c.top = head->rnh_treetop;
    c.off = c.top->rn_offset;
    if (!c.check(c.top, c.top)) {
        std::snprintf(result, sizeof result, "%s", c.text);
        return result;
    }
    for (auto &[m, users] : c.shared) {
        // rm_refs leaves out the first user, so three leaves need a count of 2.
        if (m->rm_refs + 1 != users) {
            std::snprintf(result, sizeof result, "annotation %p: %d references for %d leaves",
                          static_cast<void *>(m), m->rm_refs, users);
            return result;
        }
    }
    // The lookup index names the anchor the tree's links imply for every value.
    std::vector<struct radix_node *> want(1u << 16);
    // A tree without an index skips this comparison.
    if (rn_index_expected(head, want.data()) == 0) {
        for (size_t v = 0; v < want.size(); v++) {
            if (head->rnh_index[v] != want[v]) {
                std::snprintf(result, sizeof result, "index entry %#zx is %p, the tree gives %p", v,
                              static_cast<void *>(head->rnh_index[v]), static_cast<void *>(want[v]));
                return result;
            }
        }
    }
    return nullptr;
}

// The shape of the tree: the root, tree tops, versions and the sorted child arrays.
#include <cerrno>
#include <cstring>
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

extern "C" {
// Holds the root node and the operations that keep the tree in shape. Child arrays stay sorted by
// number: a caller finds the place with insert_index, makes room with reserve_child and then calls
// insert_child, which does no checks of its own. Versions are changed separately through
// bump_versions.
struct sysctlnode sysctl_root = {
    /* flags */ SYSCTL_VERS_1 | CTLFLAG_ROOT | CTLFLAG_READWRITE | CTLTYPE_NODE,
    /* num */ 0,
    /* name */ "(root)",
    /* ver */ 0,
    /* rsvd */ 0,
    /* un */ {},
    /* size */ SYSCTL_NODE_SIZE,
};
}

static_assert(sizeof(struct sysctlnode) == SYSCTL_NODE_SIZE, "the node record is its wire form");
// A field that moves breaks the build here, before it can change the records that clients read.
static_assert(offsetof(struct sysctlnode, sysctl_num) == 4);
static_assert(offsetof(struct sysctlnode, sysctl_name) == 8);
static_assert(offsetof(struct sysctlnode, sysctl_ver) == 40);
static_assert(offsetof(struct sysctlnode, sysctl_un) == 48);
static_assert(offsetof(struct sysctlnode, sysctl_size) == 64);
static_assert(offsetof(struct sysctlnode, sysctl_func) == 72);
static_assert(offsetof(struct sysctlnode, sysctl_parent) == 80);
static_assert(offsetof(struct sysctlnode, sysctl_desc) == 88);

namespace sysctl_impl {

// Slots of a first child array; a parent whose only child takes any number needs one.
constexpr uint32_t first_array_slots = 8;

// A node without a parent ends the walk too, so a detached node is its own top.
const struct sysctlnode *tree_top(const struct sysctlnode *n)
{
    while (!(n->sysctl_flags & CTLFLAG_ROOT) && n->sysctl_parent != nullptr)
        n = n->sysctl_parent;
    return n;
}

// With the top at version 7 and the node at 3, both become 8, as do the nodes between them.
// Ancestors above the top keep their versions.
void bump_versions(struct sysctlnode *n)
{
    struct sysctlnode *top = const_cast<struct sysctlnode *>(tree_top(n));
    uint32_t ver = top->sysctl_ver + 1;
    for (; n != nullptr; n = n->sysctl_parent) {
        n->sysctl_ver = ver;
        if (n == top)
            break;
    }
}

int child_index(const struct sysctlnode *parent, int num)
{
    for (uint32_t i = 0; i < parent->sysctl_clen; i++)
        if (parent->sysctl_child[i]->sysctl_num == num)
            return static_cast<int>(i);
    return -1;
}

// With children 1, 4 and 6, number 5 gives index 2 and number 9 gives 3, the end. An equal number
// gives the place of the existing child.
unsigned insert_index(const struct sysctlnode *parent, int num)
{
    unsigned i = 0;
    while (i < parent->sysctl_clen && parent->sysctl_child[i]->sysctl_num < num)
        i++;
    return i;
}

// Later growth doubles the array, from 8 slots to 16 or from 1 to 2.
int reserve_child(struct sysctlnode *parent, bool anynumber)
{
    if (parent->sysctl_child == nullptr) {
        uint32_t slots = anynumber ? 1 : first_array_slots;
        void *a = alloc_node_mem(slots * sizeof(struct sysctlnode *));
        if (a == nullptr)
            return ENOMEM;
        parent->sysctl_child = static_cast<struct sysctlnode **>(a);
        parent->sysctl_csize = slots;
        parent->sysctl_clen = 0;
        return 0;
    }
    if (parent->sysctl_clen < parent->sysctl_csize)
        return 0;
    uint32_t slots = parent->sysctl_csize * 2;
    // The new array is allocated before the old one is touched, so ENOMEM leaves the parent as it
    // was.
    void *a = alloc_node_mem(slots * sizeof(struct sysctlnode *));
    if (a == nullptr)
        return ENOMEM;
    std::memcpy(a, parent->sysctl_child, parent->sysctl_clen * sizeof(struct sysctlnode *));
    free_node_mem(parent->sysctl_child);
    parent->sysctl_child = static_cast<struct sysctlnode **>(a);
    parent->sysctl_csize = slots;
    return 0;
}

void insert_child(struct sysctlnode *parent, unsigned idx, struct sysctlnode *child)
{
    struct sysctlnode **c = parent->sysctl_child;
    // Children from idx on move up one slot; at the end of the list this moves nothing.
    std::memmove(&c[idx + 1], &c[idx], (parent->sysctl_clen - idx) * sizeof(*c));
    c[idx] = child;
    parent->sysctl_clen++;
    child->sysctl_parent = parent;
}

// The child itself is not freed and keeps its parent pointer; the caller still owns it.
void remove_child(struct sysctlnode *parent, unsigned idx)
{
    struct sysctlnode **c = parent->sysctl_child;
    std::memmove(&c[idx], &c[idx + 1], (parent->sysctl_clen - idx - 1) * sizeof(*c));
    parent->sysctl_clen--;
    if (parent->sysctl_clen == 0) {
        free_node_mem(parent->sysctl_child);
        // A null array makes the next reserve_child start afresh.
        parent->sysctl_child = nullptr;
        parent->sysctl_csize = 0;
    }
}

int client_data_at(const void *field, const void *newp, size_t newlen, client_data *out)
{
    uint64_t off = reinterpret_cast<uintptr_t>(field);
    out->src = nullptr;
    out->avail = 0;
    if (off == 0)
        return 0;
    // An offset equal to newlen is refused too, so a non-null src has at least one byte behind it.
    // With newlen 2000 and an accepted offset of 1500, avail is 500.
    if (off < SYSCTL_CLIENT_DATA_MIN || off >= newlen)
        return EINVAL;
    out->src = client_addr(newp, off);
    out->avail = newlen - static_cast<size_t>(off);
    return 0;
}

}  // namespace sysctl_impl

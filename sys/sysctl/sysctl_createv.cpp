// Creation and removal by the stack and its modules: sysctl_createv with its creation log,
// sysctl_destroyv and sysctl_teardown.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

using namespace sysctl_impl;

namespace {

// Creates and removes tree nodes for callers inside the stack by filling in a struct sysctlnode
// and passing it to the sysctl_create and sysctl_destroy handlers with a null lwp. With a log
// pointer, creation also records each non-permanent node in an int32 array that fills from its end
// towards its start, so reading forward meets the newest entry first. Teardown reads it that way,
// which takes children away before the parents created ahead of them. A node that still has
// children at removal stays, with a description of its own.
constexpr int32_t first_log_words = 16;

// Reads a path ended by CTL_EOL (dropped) or CTL_CREATE (kept as the last number).
int read_path(va_list ap, int *path, unsigned *lenp, bool create_ends)
{
    // The callers' arrays hold CTL_MAXNAME numbers, so the reading stops there even when no end
    // mark came. CTL_EOL has to be among those arguments, which leaves room for at most
    // CTL_MAXNAME - 1 numbers before it.
    for (unsigned n = 0; n < CTL_MAXNAME; n++) {
        int c = va_arg(ap, int);
        if (c == CTL_EOL) {
            *lenp = n;
            return 0;
        }
        if (create_ends && c == CTL_CREATESYM)
            return EINVAL;
        path[n] = c;
        // CTL_CREATE is both end mark and number: CTL_HW, CTL_CREATE gives length 2, and the
        // caller later uses the last entry as the number of the new node.
        if (create_ends && c == CTL_CREATE) {
            *lenp = n + 1;
            return 0;
        }
    }
    return ENAMETOOLONG;
}

// A readable form of a path for messages: "1.2.3".
const char *path_text(const int *path, unsigned n, char *buf, size_t size)
{
    size_t at = 0;
    buf[0] = '\0';
    // snprintf returns the length it wanted, so a cut text can push at past size. The loop test
    // then stops before size - at would wrap to a huge value.
    for (unsigned i = 0; i < n && at < size; i++) {
        int w = snprintf(buf + at, size - at, i == 0 ? "%d" : ".%d", path[i]);
        if (w < 0)
            break;
        at += static_cast<size_t>(w);
    }
    return buf;
}

struct sysctlnode *child_by_number(const struct sysctlnode *parent, int num)
{
    int i = child_index(parent, num);
    return i < 0 ? nullptr : parent->sysctl_child[i];
}

// The caller owns the copy and gets null when memory is short. Whoever stores it in a node must
// set CTLFLAG_OWNDESC, or free_node will not release it.
char *copy_text(const char *text)
{
    size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(alloc_data(n, false));
    if (p != nullptr)
        std::memcpy(p, text, n);
    return p;
}

// Numbers from the tree top (exclusive) down to the node.
unsigned path_below_top(const struct sysctlnode *node, const struct sysctlnode *top, int *path)
{
    unsigned depth = 0;
    // The parent links lead upwards while the path reads downwards, so the first pass only counts
    // and the second fills from the back. For number 5 below CTL_HW the depth is 2: path[1] gets
    // 5, then path[0] gets CTL_HW.
    for (const struct sysctlnode *n = node; n != top && n != nullptr && depth < CTL_MAXNAME; n = n->sysctl_parent)
        depth++;
    unsigned i = depth;
    for (const struct sysctlnode *n = node; i > 0; n = n->sysctl_parent)
        path[--i] = n->sysctl_num;
    return depth;
}

// Makes sure that need words are free in front of the entries. The array doubles and the used
// words move to its new end: with size 16, log_left 2 and need 5, the 14 used words go to index 18
// of 32 and log_left becomes 18. On ENOMEM the log keeps its entries.
int log_grow(struct sysctllog *log, int32_t need)
{
    int32_t size = log->log_size;
    while (log->log_left < need) {
        int32_t nsize = size * 2;
        auto *a = static_cast<int32_t *>(alloc_data(static_cast<size_t>(nsize) * sizeof(int32_t), true));
        if (a == nullptr)
            return ENOMEM;
        int32_t used = size - log->log_left;
        std::memcpy(a + nsize - used, log->log_num + log->log_left, static_cast<size_t>(used) * sizeof(int32_t));
        free_data(log->log_num);
        log->log_num = a;
        log->log_left = nsize - used;
        log->log_size = nsize;
        size = nsize;
    }
    return 0;
}

// Entry, in reading order: version (0 for nodes with children), type, path length, path.
void log_add(struct sysctllog **logp, const struct sysctlnode *node)
{
    // A node that tops a tree of its own is logged from the tree it hangs in.
    const struct sysctlnode *top = tree_top(node->sysctl_parent != nullptr ? node->sysctl_parent : node);
    struct sysctllog *log = *logp;
    if (log == nullptr) {
        log = static_cast<struct sysctllog *>(alloc_data(sizeof(*log), true));
        if (log == nullptr)
            return;
        log->log_num = static_cast<int32_t *>(alloc_data(first_log_words * sizeof(int32_t), true));
        if (log->log_num == nullptr) {
            free_data(log);
            return;
        }
        log->log_root = top;
        log->log_size = first_log_words;
        log->log_left = first_log_words;
        *logp = log;
    } else if (log->log_root != top) {
        // The paths in a log are looked up from its one log_root, so an entry from another tree
        // would lead teardown to a wrong node. The node stays in its tree, only without an entry.
        warn("sysctl: log %p root mismatch (%p)\n", static_cast<void *>(log), static_cast<const void *>(top));
        return;
    }
    int path[CTL_MAXNAME];
    unsigned depth = path_below_top(node, top, path);
    // Three header words and the path: a leaf at depth 2 needs 5 words, so as first entry it fills
    // indexes 11 to 15 of the first array.
    int32_t need = 3 + static_cast<int32_t>(depth);
    if (log_grow(log, need) != 0)
        return;
    int32_t at = log->log_left - need;
    // find_victim takes version 0 as no check, so a node that can have children goes whatever its
    // version has become. A leaf must still have the version noted here, which spares another node
    // that took over its number.
    log->log_num[at] = SYSCTL_TYPE(node->sysctl_flags) == CTLTYPE_NODE ? 0 : static_cast<int32_t>(node->sysctl_ver);
    log->log_num[at + 1] = static_cast<int32_t>(SYSCTL_TYPE(node->sysctl_flags));
    log->log_num[at + 2] = static_cast<int32_t>(depth);
    for (unsigned i = 0; i < depth; i++)
        log->log_num[at + 3 + static_cast<int32_t>(i)] = path[i];
    // Moved only once the entry is complete, since log_left is where teardown starts to read.
    log->log_left = at;
}

// The first description stays: a node that has one is left alone. With CTLFLAG_OWNDESC the node
// gets a copy that goes with it, otherwise it keeps the caller's pointer, and that text has to
// last as long as the node refers to it.
void attach_description(struct sysctlnode *node, const char *desc, int flags)
{
    if (desc == nullptr || node->sysctl_desc != nullptr)
        return;
    if (flags & CTLFLAG_OWNDESC) {
        char *own = copy_text(desc);
        if (own == nullptr)
            return;
        node->sysctl_desc = own;
        node->sysctl_flags |= CTLFLAG_OWNDESC;
    } else {
        node->sysctl_desc = desc;
        node->sysctl_flags &= ~CTLFLAG_OWNDESC;
    }
}

// Calls the destroy handler as the stack itself, without the authorization a client needs. The
// zeroed name makes find_victim go by number alone, and by version when ver is not 0.
int destroy_child(struct sysctlnode *pnode, uint32_t type, int num, uint32_t ver)
{
    struct sysctlnode dnode;
    std::memset(&dnode, 0, sizeof(dnode));
    dnode.sysctl_flags = SYSCTL_VERS_1 | type;
    dnode.sysctl_num = num;
    dnode.sysctl_ver = ver;
    const int dname[1] = {CTL_DESTROY};
    struct sysctlnode gone;
    size_t sz = sizeof(gone);
    return sysctl_destroy(dname, 1, &gone, &sz, &dnode, sizeof(dnode), dname, nullptr, pnode);
}

}  // namespace

extern "C" {

int sysctl_createv(struct sysctllog **log, int cflags, const struct sysctlnode **rnode,
                   const struct sysctlnode **cnode, int flags, int type, const char *namep,
                   const char *desc, sysctlfn func, uint64_t qv, void *newp, size_t newlen, ...)
{
    // sysctl_locate takes a null start node for the main root, so a null parent handed in here
    // would put the node in the wrong place. A caller that wants the root passes a null rnode.
    if (rnode != nullptr && *rnode == nullptr) {
        warn("sysctl_createv: rnode NULL\n");
        return EINVAL;
    }
    if (cflags != 0)
        return EINVAL;
    struct sysctlnode nnode;
    std::memset(&nnode, 0, sizeof(nnode));
    nnode.sysctl_flags = SYSCTL_VERS_1 | SYSCTL_FLAGS(static_cast<uint32_t>(flags)) | SYSCTL_TYPE(static_cast<uint32_t>(type));
    // sysctl_destroy refuses permanent nodes, so a node that a log is to remove later must not
    // carry the flag.
    if (log != nullptr)
        nnode.sysctl_flags &= ~CTLFLAG_PERMANENT;

    int path[CTL_MAXNAME];
    unsigned plen = 0;
    va_list ap;
    va_start(ap, newlen);
    int error = read_path(ap, path, &plen, true);
    va_end(ap);
    if (error != 0)
        return error;
    if (plen == 0 || namep == nullptr)
        return EINVAL;
    if (std::strlen(namep) >= SYSCTL_NAMELEN)
        return ENAMETOOLONG;
    std::strcpy(nnode.sysctl_name, namep);
    nnode.sysctl_num = path[plen - 1];

    uint32_t t = SYSCTL_TYPE(static_cast<uint32_t>(type));
    // qv has two uses: the number of the sibling an alias stands for, or the value itself of an
    // immediate int or quad. Other leaves take their data from newp, and no other type can be
    // immediate.
    if (t == CTLTYPE_NODE) {
        if (flags & CTLFLAG_ALIAS)
            nnode.sysctl_alias = static_cast<int32_t>(qv);
    } else if (!(flags & CTLFLAG_IMMEDIATE)) {
        nnode.sysctl_data = newp;
    } else if (t == CTLTYPE_INT) {
        nnode.sysctl_idata = static_cast<int32_t>(qv);
    } else if (t == CTLTYPE_QUAD) {
        nnode.sysctl_qdata = qv;
    } else {
        return EINVAL;
    }
    nnode.sysctl_func = func;
    nnode.sysctl_size = static_cast<uint32_t>(newlen);
    // sysctl_size has 32 bits; a longer length ends here, before the shortened value is used.
    if (newlen > UINT32_MAX)
        return EINVAL;

    // Twelve bytes hold the longest number, 11 characters as in -2147483648, and a dot. The first
    // number has no dot, which leaves the byte for the final zero.
    char pbuf[CTL_MAXNAME * 12];
    const struct sysctlnode *pnode = rnode != nullptr ? *rnode : nullptr;
    int ni;
    // Only the nodes above the last number must exist. For a path of one number nothing is walked
    // and pnode becomes the start node.
    error = sysctl_locate(nullptr, path, plen - 1, &pnode, &ni);
    if (error != 0) {
        warn("sysctl_createv: sysctl_locate(%s) returned %d\n", path_text(path, plen, pbuf, sizeof(pbuf)), error);
        return error;
    }

    const int cname[1] = {CTL_CREATE};
    struct sysctlnode onode;
    std::memset(&onode, 0, sizeof(onode));
    size_t osz = sizeof(onode);
    error = sysctl_create(cname, 1, &onode, &osz, &nnode, sizeof(nnode), cname, nullptr, pnode);
    // Creating the same node again counts as success if name and description agree and the number
    // is equal or was left open with CTL_CREATE. Descriptions are compared by address, so equal
    // text stored elsewhere is still a clash.
    if (error == EEXIST && std::strcmp(onode.sysctl_name, nnode.sysctl_name) == 0 && onode.sysctl_desc == desc &&
        (nnode.sysctl_num == CTL_CREATE || onode.sysctl_num == nnode.sysctl_num))
        error = 0;
    if (error != 0) {
        warn("sysctl_createv: sysctl_create(%s) returned %d\n", path_text(path, plen, pbuf, sizeof(pbuf)), error);
        return error;
    }

    if (log != nullptr || cnode != nullptr || desc != nullptr) {
        // onode is only a copy, while the log, cnode and the description need the node in the
        // tree. Its number also tells which one was given for CTL_CREATE.
        struct sysctlnode *node = child_by_number(pnode, onode.sysctl_num);
        if (node == nullptr) {
            warn("sysctl_create succeeded but node not found?!\n");
            return ENOENT;
        }
        // An existing permanent node can get here through the EEXIST case above, and teardown
        // could not remove it.
        if (log != nullptr && !(node->sysctl_flags & CTLFLAG_PERMANENT))
            log_add(log, node);
        if (cnode != nullptr)
            *cnode = node;
        attach_description(node, desc, flags);
    }
    return 0;
}

}  // extern "C"

namespace {

// A node that stays for what still hangs below it, when its owner goes: a description it only
// refers to may belong to a module being unloaded, so it keeps a copy of its own.
void keep_own_description(struct sysctlnode *parent, int num)
{
    struct sysctlnode *node = child_by_number(parent, num);
    if (node == nullptr || node->sysctl_desc == nullptr || (node->sysctl_flags & (CTLFLAG_OWNDESC | CTLFLAG_PERMANENT)))
        return;
    char *own = copy_text(node->sysctl_desc);
    if (own != nullptr) {
        node->sysctl_desc = own;
        node->sysctl_flags |= CTLFLAG_OWNDESC;
    }
}

}  // namespace

extern "C" {

// A null rnode starts at the main root. The path ends with CTL_EOL, and a node kept because of its
// children counts as success.
int sysctl_destroyv(struct sysctlnode *rnode, ...)
{
    int path[CTL_MAXNAME];
    unsigned plen = 0;
    va_list ap;
    va_start(ap, rnode);
    int error = read_path(ap, path, &plen, false);
    va_end(ap);
    if (error != 0)
        return error;
    if (plen == 0)
        return EINVAL;
    const struct sysctlnode *pnode = rnode;
    int ni;
    error = sysctl_locate(nullptr, path, plen - 1, &pnode, &ni);
    // With no parent the node cannot exist either, so there is nothing left to do. A number
    // missing below an existing parent still gives ENOENT from sysctl_destroy.
    if (error == ENOENT)
        return 0;
    if (error != 0)
        return error;
    auto *parent = const_cast<struct sysctlnode *>(pnode);
    error = destroy_child(parent, 0, path[plen - 1], 0);
    if (error == ENOTEMPTY) {
        keep_own_description(parent, path[plen - 1]);
        error = 0;
    }
    return error;
}

void sysctl_teardown(struct sysctllog **logp)
{
    if (logp == nullptr || *logp == nullptr)
        return;
    struct sysctllog *log = *logp;
    for (int32_t at = log->log_left; at + 3 <= log->log_size;) {
        uint32_t ver = static_cast<uint32_t>(log->log_num[at]);
        uint32_t type = static_cast<uint32_t>(log->log_num[at + 1]);
        int32_t depth = log->log_num[at + 2];
        const int *path = &log->log_num[at + 3];
        // The depth leads to the next entry, so after a bad one the rest cannot be found and the
        // walk ends.
        if (depth <= 0 || depth > CTL_MAXNAME || at + 3 + depth > log->log_size)
            break;
        // Stepping on before the lookup lets the continue below go to the next entry when the
        // parent is already gone.
        at += 3 + depth;
        const struct sysctlnode *pnode = log->log_root;
        int ni;
        if (sysctl_locate(nullptr, path, static_cast<unsigned>(depth - 1), &pnode, &ni) != 0)
            continue;
        auto *parent = const_cast<struct sysctlnode *>(pnode);
        if (destroy_child(parent, type, path[depth - 1], ver) == ENOTEMPTY)
            keep_own_description(parent, path[depth - 1]);
    }
    // The log goes even if some nodes stayed, and clearing the caller's pointer makes a second
    // teardown do nothing.
    free_data(log->log_num);
    free_data(log);
    *logp = nullptr;
}

}  // extern "C"

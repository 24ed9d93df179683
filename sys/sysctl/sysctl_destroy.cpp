// The destroy meta request: removes a child named by number (and, when given, name and
// version) that is neither permanent nor a node with children.
#include <cerrno>
#include <cstring>
#include "sys/kauth/kauth.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

using namespace sysctl_impl;

namespace {

// Removes one child of a node and gives back a copy of what it was. sysctl_destroy checks the
// rights, converts the request, lets find_victim choose the child and then unlinks and frees it.
// The child must match by number, and by name and version only where the request gives them.
// Refusals come before the tree changes, but an error from copying the reply comes when the child
// is already gone.
int find_victim(const struct sysctlnode *pnode, const struct sysctlnode &dnode)
{
    for (uint32_t i = 0; i < pnode->sysctl_clen; i++) {
        const struct sysctlnode *c = pnode->sysctl_child[i];
        if (c->sysctl_num != dnode.sysctl_num)
            continue;
        if (dnode.sysctl_name[0] != '\0' && std::strncmp(c->sysctl_name, dnode.sysctl_name, SYSCTL_NAMELEN) != 0)
            continue;
        if (dnode.sysctl_ver != 0 && c->sysctl_ver != dnode.sysctl_ver)
            continue;
        return static_cast<int>(i);
    }
    return -1;
}

// Frees data and description only where the flags say the node owns them; otherwise they belong to
// whoever created the node. A child array is the caller's to free first.
void free_node(struct sysctlnode *node)
{
    if (node->sysctl_flags & CTLFLAG_OWNDATA)
        free_data(node->sysctl_data);
    if (node->sysctl_flags & CTLFLAG_OWNDESC)
        free_data(const_cast<char *>(node->sysctl_desc));
    free_node_mem(node);
}

}  // namespace

extern "C" int sysctl_destroy(SYSCTLFN_ARGS)
{
    (void)oname;
    if (!right_version(rnode)) {
        warn("sysctl_destroy: rnode %p wrong version\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    if (namelen != 1 || name[0] != CTL_DESTROY)
        return EINVAL;
    if (l != nullptr) {
        int error = kauth_authorize_system(proc_cred(l), KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_DELETE,
                                           nullptr, nullptr, nullptr);
        if (error != 0)
            return error;
        if (!writable(rnode))
            return EPERM;
    }
    // This holds for the stack too, so sysctl_destroyv and sysctl_teardown also fail while either
    // top is not writable.
    if (!writable(tree_top(rnode)) || !writable(&sysctl_root))
        return EPERM;

    struct sysctlnode dnode;
    int v;
    int error = sysctl_cvt_in(l, &v, newp, newlen, &dnode);
    if (error != 0)
        return error;
    if (type_of(rnode) != CTLTYPE_NODE)
        return ENOTDIR;
    auto *pnode = const_cast<struct sysctlnode *>(rnode);
    int i = find_victim(pnode, dnode);
    if (i < 0)
        return ENOENT;
    struct sysctlnode *node = pnode->sysctl_child[i];
    if (node->sysctl_flags & CTLFLAG_PERMANENT)
        return EPERM;
    // Freeing the node would leave its children with a dead parent. The stack's callers look for
    // this code to give the staying node its own description.
    if (type_of(node) == CTLTYPE_NODE && node->sysctl_clen != 0)
        return ENOTEMPTY;

    // The reply is built after the node's memory is gone, so it needs this copy.
    struct sysctlnode gone = *node;
    remove_child(pnode, static_cast<unsigned>(i));
    // A node without children can still hold the array they were kept in.
    if (type_of(node) == CTLTYPE_NODE && node->sysctl_child != nullptr)
        free_node_mem(node->sysctl_child);
    free_node(node);
    bump_versions(pnode);

    gone.sysctl_child = nullptr;  // the copy names nothing that still exists
    gone.sysctl_parent = nullptr;
    // Owned data and text were freed with the node, so their addresses must not go out. Pointers
    // the node merely referred to stay in the copy.
    if (gone.sysctl_flags & CTLFLAG_OWNDATA)
        gone.sysctl_data = nullptr;
    if (gone.sysctl_flags & CTLFLAG_OWNDESC)
        gone.sysctl_desc = nullptr;
    size_t sz = 0;
    size_t left = oldlenp != nullptr ? *oldlenp : 0;
    error = sysctl_cvt_out(l, v, &gone, oldp, left, &sz);
    if (oldlenp != nullptr)
        *oldlenp = sz;
    return error;
}

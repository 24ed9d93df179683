// The query meta request: the records of a node's children, in number order.
#include <cerrno>
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

using namespace sysctl_impl;

// Copies out the records of a node's children, as many whole ones as the buffer holds, and reports
// the length that the full list needs. A caller can therefore ask with no buffer first and size it
// from the answer.
extern "C" int sysctl_query(SYSCTLFN_ARGS)
{
    (void)oname;
    if (!right_version(rnode)) {
        warn("sysctl_query: rnode %p wrong version\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    if (type_of(rnode) != CTLTYPE_NODE)
        return ENOTDIR;
    if (namelen != 1 || name[0] != CTL_QUERY)
        return EINVAL;
    struct sysctlnode qnode;
    int v;
    int error = sysctl_cvt_in(l, &v, newp, newlen, &qnode);
    if (error != 0)
        return error;
    // Version 0 skips the check; another value must match this node or its tree top, so a client
    // with an outdated view gets EINVAL.
    if (qnode.sysctl_ver != 0 && qnode.sysctl_ver != rnode->sysctl_ver &&
        qnode.sysctl_ver != tree_top(rnode)->sysctl_ver)
        return EINVAL;

    // Private children are listed only to those who may see them, as describe does.
    int hide_private = -1;
    size_t left = (oldp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
    size_t total = 0;
    char *out = static_cast<char *>(oldp);
    for (uint32_t i = 0; i < rnode->sysctl_clen; i++) {
        const struct sysctlnode *c = rnode->sysctl_child[i];
        if (l != nullptr && (c->sysctl_flags & CTLFLAG_PRIVATE)) {
            // The right is looked up at the first private child and kept for the rest; -1 means
            // not asked yet.
            if (hide_private < 0)
                hide_private = may_see_private(l) != 0;
            if (hide_private)
                continue;
        }
        if (out != nullptr && left >= SYSCTL_NODE_SIZE) {
            size_t sz;
            error = sysctl_cvt_out(l, v, c, client_addr(out, total), left, &sz);
            if (error != 0)
                return error;
            left -= SYSCTL_NODE_SIZE;
        }
        // Counted even when the record did not fit: five children and room for two give two
        // records and a length of five.
        total += SYSCTL_NODE_SIZE;
    }
    if (oldlenp != nullptr)
        *oldlenp = total;
    return 0;
}

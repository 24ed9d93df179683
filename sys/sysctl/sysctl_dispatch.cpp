// Finding a node by its name and handing the request to its handler, the standard leaf
// handler or the meta request the name ends with.
#include <cerrno>
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

namespace sysctl_impl {

// Walks a name down the tree and passes on what is left of it. sysctl_locate goes as far as the
// name matches and reports the node reached and the count of numbers used, even when it fails.
// sysctl_dispatch builds on both: the node's own handler comes first, then sysctl_lookup for a
// name fully matched, then a meta request for one negative number left over. A null lwp is the
// stack itself and skips the checks for private nodes.
kauth_cred *proc_cred(struct lwp *l) { return l->l_cred; }

// Returns 0 when the caller may see private nodes and an error when not, so a non-zero result
// means no.
int may_see_private(struct lwp *l)
{
    if (l == nullptr)
        return 0;
    return kauth_authorize_system(proc_cred(l), KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                  nullptr, nullptr, nullptr);
}

}  // namespace sysctl_impl

using namespace sysctl_impl;

namespace {

// Aliases are followed at most this many times in a row.
constexpr int max_alias_hops = 4;

// Reads the first child unchecked, so the node must have children; sysctl_locate tests that before
// the call. A first child with CTLFLAG_ANYNUMBER takes every number from 0 up, while negative ones
// are left for meta requests.
const struct sysctlnode *find_child(const struct sysctlnode *node, int num)
{
    struct sysctlnode *first = node->sysctl_child[0];
    if ((first->sysctl_flags & CTLFLAG_ANYNUMBER) && num >= 0)
        return first;
    int i = child_index(node, num);
    return i < 0 ? nullptr : node->sysctl_child[i];
}

const struct sysctlnode *resolve_alias(const struct sysctlnode *parent, const struct sysctlnode *c)
{
    // An alias names a sibling by number. The limit ends circles such as two aliases naming each
    // other: after four hops a further alias counts as not found.
    for (int hops = 0; c != nullptr && (c->sysctl_flags & CTLFLAG_ALIAS); hops++) {
        if (hops == max_alias_hops)
            return nullptr;
        int i = child_index(parent, c->sysctl_alias);
        c = i < 0 ? nullptr : parent->sysctl_child[i];
    }
    return c;
}

}  // namespace

extern "C" {

int sysctl_locate(struct lwp *l, const int *name, unsigned namelen, const struct sysctlnode **rnode,
                  int *nip)
{
    const struct sysctlnode *node = (rnode != nullptr && *rnode != nullptr) ? *rnode : &sysctl_root;
    if (!right_version(node)) {
        warn("sysctl_locate: pnode %p wrong version\n", static_cast<const void *>(node));
        return EINVAL;
    }
    int error = 0;
    unsigned ni;
    for (ni = 0; ni < namelen; ni++) {
        // A private node is not even walked through without the right to see it.
        if (l != nullptr && (node->sysctl_flags & CTLFLAG_PRIVATE)) {
            error = may_see_private(l);
            if (error != 0)
                break;
        }
        if (type_of(node) != CTLTYPE_NODE) {
            error = ENOTDIR;
            break;
        }
        if (node->sysctl_clen == 0) {
            error = ENOENT;
            break;
        }
        const struct sysctlnode *c = resolve_alias(node, find_child(node, name[ni]));
        if (c == nullptr) {
            error = ENOENT;
            break;
        }
        node = c;
    }
    // Set on failure as well. For CTL_HW, CTL_QUERY the walk stops with ENOENT at the hw node and
    // a count of 1, which is how sysctl_dispatch knows that CTL_QUERY is left and where it
    // applies.
    if (rnode != nullptr)
        *rnode = node;
    if (nip != nullptr)
        *nip = static_cast<int>(ni);
    return error;
}

int sysctl_dispatch(SYSCTLFN_ARGS)
{
    if (rnode != nullptr && !right_version(rnode)) {
        warn("sysctl_dispatch: rnode %p wrong version\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    const struct sysctlnode *node = rnode;
    int ni = 0;
    int error = sysctl_locate(l, name, namelen, &node, &ni);
    // Only a walk that ran out of tree goes on; a refusal ends the request here.
    if (error != 0 && error != ENOENT && error != ENOTDIR)
        return error;
    const int *rest = name + ni;
    unsigned restlen = namelen - static_cast<unsigned>(ni);
    // The handler gets the unmatched rest, even after ENOENT or ENOTDIR, so it can serve numbers
    // that have no nodes. It must also answer meta requests itself, as sysctl_kern_file2 does for
    // CTL_QUERY.
    if (node->sysctl_func != nullptr)
        return node->sysctl_func(rest, restlen, oldp, oldlenp, newp, newlen, oname, l, node);
    if (error == 0)
        return sysctl_lookup(rest, restlen, oldp, oldlenp, newp, newlen, oname, l, node);
    // Meta requests apply to nodes that can have children; at a leaf the walk gives ENOTDIR and
    // that is returned. A number from 0 up is simply a missing child.
    if (error == ENOENT && restlen == 1 && rest[0] < 0) {
        switch (rest[0]) {
        case CTL_QUERY:
            return sysctl_query(rest, 1, oldp, oldlenp, newp, newlen, oname, l, node);
        case CTL_CREATE:
            return sysctl_create(rest, 1, oldp, oldlenp, newp, newlen, oname, l, node);
        case CTL_DESTROY:
            return sysctl_destroy(rest, 1, oldp, oldlenp, newp, newlen, oname, l, node);
        case CTL_DESCRIBE:
            return sysctl_describe(rest, 1, oldp, oldlenp, newp, newlen, oname, l, node);
        default:
            return EOPNOTSUPP;
        }
    }
    return error;
}

}  // extern "C"

// The describe meta request: description records of a node's children, and setting the
// description of one child.
#include <cerrno>
#include <cstring>
#include "sys/kauth/kauth.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"
#include "sys/sysctl/sysctl_wire.h"

using namespace sysctl_impl;

namespace {

// Answers CTL_DESCRIBE on a node: it sets the description of one child if the request brings a
// text, then copies out the record of that child, or of all children when no request data came.
// set_description runs first, so the reply already shows the new text. A client may only describe
// a child that has no description yet, and its text is copied into memory the node owns. The stack
// may replace a text, or lend a pointer without a copy.
int set_description(struct lwp *l, struct sysctlnode *pnode, const struct sysctlnode &dnode, const void *newp,
                    size_t newlen)
{
    if (l != nullptr) {
        int error = kauth_authorize_system(proc_cred(l), KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_DESC,
                                           nullptr, nullptr, nullptr);
        if (error != 0)
            return error;
    }
    int i = child_index(pnode, dnode.sysctl_num);
    if (i < 0)
        return ENOENT;
    struct sysctlnode *node = pnode->sysctl_child[i];
    if (dnode.sysctl_ver != 0 && dnode.sysctl_ver != node->sysctl_ver)
        return EINVAL;
    // Once setup is done, both the top of this tree and the main root must be writable, for the
    // stack as well as for clients.
    if (sysctl_setup_done() && (!writable(tree_top(pnode)) || !writable(&sysctl_root)))
        return EPERM;
    if (node->sysctl_flags & CTLFLAG_PERMANENT)
        return EPERM;
    if (l != nullptr && node->sysctl_desc != nullptr)
        return EPERM;

    const char *desc = dnode.sysctl_desc;
    bool own = l != nullptr || (dnode.sysctl_flags & CTLFLAG_OWNDESC);
    if (own) {
        const void *src = desc;
        size_t len = SYSCTL_DESC_MAXSET;
        if (l != nullptr) {
            client_data cd;
            int error = client_data_at(desc, newp, newlen, &cd);
            if (error != 0)
                return error;
            src = cd.src;
            // The search for the final zero must not leave the bytes the client sent. With 10
            // bytes left after the start of the text, len is 10, and no zero among them means
            // EINVAL, not a text that is too long.
            if (cd.avail < len)
                len = cd.avail;
        }
        // The length is unknown until the text has been read, so it is first read into a buffer of
        // the largest size and the lasting copy takes just done bytes.
        char *tmp = static_cast<char *>(alloc_temp(SYSCTL_DESC_MAXSET));
        if (tmp == nullptr)
            return ENOMEM;
        size_t done = 0;
        int error = sysctl_copyinstr(l, src, tmp, len, &done);
        if (error == ENAMETOOLONG && len < SYSCTL_DESC_MAXSET)
            error = EINVAL;  // no zero within what came
        char *text = nullptr;
        if (error == 0) {
            text = static_cast<char *>(alloc_data(done, false));
            if (text == nullptr)
                error = ENOMEM;
            else
                std::memcpy(text, tmp, done);
        }
        free_temp(tmp);
        if (error != 0)
            return error;
        desc = text;
    }
    // The old text is released only now that the new one is ready; every failure above leaves the
    // node as it was.
    if (node->sysctl_flags & CTLFLAG_OWNDESC)
        free_data(const_cast<char *>(node->sysctl_desc));
    node->sysctl_desc = desc;
    // The flag must match the pointer just stored, because free_node decides by it whether to free
    // the text.
    if (own)
        node->sysctl_flags |= CTLFLAG_OWNDESC;
    else
        node->sysctl_flags &= ~CTLFLAG_OWNDESC;
    return 0;
}

}  // namespace

extern "C" int sysctl_describe(SYSCTLFN_ARGS)
{
    (void)oname;
    if (!right_version(rnode))
        return EINVAL;
    if (type_of(rnode) != CTLTYPE_NODE)
        return ENOTDIR;
    if (namelen != 1 || name[0] != CTL_DESCRIBE)
        return EINVAL;
    auto *pnode = const_cast<struct sysctlnode *>(rnode);

    int one = -1;  // index of the single child asked for, or all when -1
    bool asked_one = false;
    int error = 0;
    if (newp != nullptr) {
        struct sysctlnode dnode;
        int v;
        error = sysctl_cvt_in(l, &v, newp, record_len(l, newlen), &dnode);
        if (error != 0)
            return error;
        // Without a text the request only picks the child to report.
        if (dnode.sysctl_desc != nullptr) {
            error = set_description(l, pnode, dnode, newp, newlen);
            if (error != 0)
                return error;
        }
        asked_one = true;
        one = child_index(pnode, dnode.sysctl_num);
    }

    char *rec = static_cast<char *>(alloc_temp(SYSCTL_DESC_BUF));
    if (rec == nullptr)
        return ENOMEM;
    // -1 means not asked yet: the right to see private nodes is checked at the first private child
    // and the answer kept for the rest.
    int hide_private = -1;
    size_t left = (oldp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
    size_t total = 0;
    // Child index 3 gives the range 3 to 4. An unknown child, index -1, gets end 0, so the loop
    // does not run and the request ends with ENOENT.
    uint32_t first = asked_one ? static_cast<uint32_t>(one) : 0;
    uint32_t end = asked_one ? (one < 0 ? 0 : first + 1) : pnode->sysctl_clen;
    for (uint32_t i = first; i < end && error == 0; i++) {
        const struct sysctlnode *c = pnode->sysctl_child[i];
        if (l != nullptr && (c->sysctl_flags & CTLFLAG_PRIVATE)) {
            if (hide_private < 0)
                hide_private = may_see_private(l) != 0;
            if (hide_private)
                continue;
        }
        size_t sz = sysctl_desc_record(c->sysctl_num, c->sysctl_ver, c->sysctl_desc, rec);
        // With 100 bytes offered and records of 40, 80 and 20, only the first is copied, but total
        // still reaches 140, the size a client must offer to get them all.
        if (oldp != nullptr && left >= sz) {
            error = sysctl_copyout(l, rec, client_addr(oldp, total), sz);
            left -= sz;
        } else {
            left = 0;  // records stay contiguous: none goes behind one that did not fit
        }
        total += sz;
    }
    free_temp(rec);
    if (error != 0)
        return error;
    // A private child the client may not see ends here too, so it looks the same as one that does
    // not exist.
    if (asked_one && total == 0)
        return ENOENT;
    if (oldlenp != nullptr)
        *oldlenp = total;
    return 0;
}

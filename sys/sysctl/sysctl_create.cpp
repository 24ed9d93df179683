// The create meta request: a new child from a node record, checked, sized, given its data and
// inserted in number order.
#include <cerrno>
#include <cstring>
#include "sys/kauth/kauth.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

using namespace sysctl_impl;

namespace {

// Longest initial text of a client's string node, in pages.
constexpr size_t max_text_pages = 32;
// The largest buffer a node may own: its data is allocated and zeroed at once, and a client
// must not make the manager do that for gigabytes.
constexpr size_t max_own_data = size_t(16) << 20;

// Accepts 1 to 31 characters from letters, digits, '-' and '_', with no digit in front: "tcp4"
// passes, "4tcp" does not. A result of SYSCTL_NAMELEN from strnlen means no zero lies within the
// field, so accepting it would let the later strcmp and the copy into the node work on an
// unterminated name.
bool good_name(const char *name)
{
    size_t n = strnlen(name, SYSCTL_NAMELEN);
    if (n == 0 || n == SYSCTL_NAMELEN)
        return false;
    if (name[0] >= '0' && name[0] <= '9')
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Checks two levels, the top of the tree that holds rnode and sysctl_root itself; when either is
// read-only, nothing can be added anywhere below it.
bool top_writable(const struct sysctlnode *rnode)
{
    return writable(tree_top(rnode)) && writable(&sysctl_root);
}

// What the record brings for the new node's data: a client's initial value travels behind the
// record in its new value, named by an offset; the stack's own callers give a pointer.
struct data_source {
    const void *src = nullptr;  // client address (with a proc) or stack memory
    size_t avail = SIZE_MAX;    // bytes there (a client's: what its new value holds)
};

int data_source_of(struct lwp *l, const struct sysctlnode &nnode, const void *newp, size_t newlen, data_source *ds)
{
    uint32_t flags = nnode.sysctl_flags;
    // These kinds keep a child array, an alias number or the value itself in the union that
    // sysctl_data shares, so reading it as a pointer or offset would be meaningless. The source
    // stays empty.
    if (type_of(&nnode) == CTLTYPE_NODE || (flags & (CTLFLAG_IMMEDIATE | CTLFLAG_ALIAS)))
        return 0;
    // A stack pointer is taken as it is, and avail stays SIZE_MAX, so the length checks made for
    // client data always pass for it.
    if (l == nullptr) {
        ds->src = nnode.sysctl_data;
        return 0;
    }
    client_data cd;
    int error = client_data_at(nnode.sysctl_data, newp, newlen, &cd);
    if (error != 0)
        return error;
    if (cd.src == nullptr)
        return 0;
    // A client never names manager memory: its data is only ever copied into a buffer the
    // node owns.
    if (!(flags & CTLFLAG_OWNDATA))
        return EINVAL;
    ds->src = cd.src;
    ds->avail = cd.avail;
    return 0;
}

// Bytes of a string's initial text with its zero: read from the client, or from memory.
int initial_text_size(struct lwp *l, const data_source &ds, size_t *sz)
{
    if (ds.src == nullptr)
        return EINVAL;
    if (l == nullptr) {
        *sz = std::strlen(static_cast<const char *>(ds.src)) + 1;
        return 0;
    }
    size_t max = max_text_pages * page_bytes();
    size_t len = ds.avail < max ? ds.avail : max;
    char *tmp = static_cast<char *>(alloc_temp(len));
    if (tmp == nullptr)
        return ENOMEM;
    size_t done = 0;
    // The text is copied only to measure it; own_buffer reads it from the client a second time.
    // With 4096-byte pages the limit is 32 * 4096 = 131072 bytes, zero included.
    int error = sysctl_copyinstr(l, ds.src, tmp, len, &done);
    free_temp(tmp);
    if (error == ENAMETOOLONG)
        return len < max ? EINVAL : ERANGE;  // no zero in what came, or longer than allowed
    if (error == 0)
        *sz = done;
    return error;
}

// Settles the final data size. A size in the record must agree with a fixed-size type, and 0 means
// "derive it". The result can still be 0 for a string or struct of the stack's own that has a
// handler; sysctl_create lets just that case through.
int size_by_type(struct lwp *l, struct sysctlnode &nnode, const data_source &ds, size_t *szp)
{
    uint32_t flags = nnode.sysctl_flags;
    size_t sz = nnode.sysctl_size;
    switch (type_of(&nnode)) {
    case CTLTYPE_NODE:
        if (flags & CTLFLAG_ALIAS) {
            if (nnode.sysctl_alias < 0)
                return EINVAL;
        } else if (nnode.sysctl_csize != 0 || nnode.sysctl_clen != 0 || nnode.sysctl_child != nullptr) {
            return EINVAL;
        }
        if (sz != 0 || (flags & CTLFLAG_OWNDATA))
            return EINVAL;
        // Nodes and aliases must come with size 0 and get the record size here, so they pass the
        // caller's test for an empty size.
        sz = SYSCTL_NODE_SIZE;
        break;
    case CTLTYPE_INT:
        if (sz != 0 && sz != sizeof(int32_t))
            return EINVAL;
        sz = sizeof(int32_t);
        break;
    case CTLTYPE_QUAD:
        if (sz != 0 && sz != sizeof(uint64_t))
            return EINVAL;
        sz = sizeof(uint64_t);
        break;
    case CTLTYPE_STRING:
        // An initial text "abc" without a size gives 4. A stack string with a handler is not
        // measured, because its data may be absent.
        if (sz == 0 && (l != nullptr || nnode.sysctl_func == nullptr)) {
            int error = initial_text_size(l, ds, &sz);
            if (error != 0)
                return error;
        }
        break;
    case CTLTYPE_STRUCT:
        if (sz == 0 && !(l == nullptr && nnode.sysctl_func != nullptr && !(flags & CTLFLAG_OWNDATA)))
            return EINVAL;
        break;
    default:
        return EINVAL;
    }
    if ((flags & CTLFLAG_ALIAS) && type_of(&nnode) != CTLTYPE_NODE)
        return EINVAL;
    *szp = sz;
    return 0;
}

// A buffer of its own for the node, filled from the initial value or zeroed. A text keeps what
// fits with its zero.
int own_buffer(struct lwp *l, uint32_t type, const data_source &ds, size_t sz, void **bufp)
{
    if (sz > max_own_data)
        return ENOMEM;
    char *buf = static_cast<char *>(alloc_data(sz, true));
    if (buf == nullptr)
        return ENOMEM;
    int error = 0;
    if (ds.src != nullptr) {
        if (type == CTLTYPE_STRING) {
            // A text of 10 characters for a 4-byte buffer copies 4 bytes, and the last one is then
            // overwritten with the zero, leaving 3. A shorter text relies on the zeroed buffer for
            // its end. The caller never passes sz 0, which would put the index sz - 1 out of
            // range.
            size_t n = l == nullptr ? strnlen(static_cast<const char *>(ds.src), sz) : (ds.avail < sz ? ds.avail : sz);
            error = sysctl_copyin(l, ds.src, buf, n);
            buf[sz - 1] = '\0';
        } else if (ds.avail < sz) {
            error = EINVAL;  // the value is not all there
        } else {
            error = sysctl_copyin(l, ds.src, buf, sz);
        }
    }
    if (error != 0) {
        free_data(buf);
        return error;
    }
    *bufp = buf;
    return 0;
}

// The root's own number field serves as the counter for the whole tree. It is raised before use,
// so the first number after CREATE_BASE is 1025, and numbers already taken under this parent are
// skipped. A create that fails later does not give its number back, so gaps are normal.
int pick_number(const struct sysctlnode *parent, int *nump)
{
    int num;
    do {
        if (sysctl_root.sysctl_num == INT32_MAX)
            return ENOSPC;
        num = ++sysctl_root.sysctl_num;
    } while (child_index(parent, num) >= 0);
    *nump = num;
    return 0;
}

}  // namespace

// Works in two phases: everything that can be refused is checked first, then memory is obtained,
// and only when nothing more can fail is the node linked in. Calls without a proc skip
// authorisation and may bring a handler, a data pointer and any flag the later checks allow.
extern "C" int sysctl_create(SYSCTLFN_ARGS)
{
    (void)oname;
    if (!right_version(rnode)) {
        warn("sysctl_create: rnode %p wrong version\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    if (namelen != 1 || name[0] != CTL_CREATE)
        return EINVAL;
    if (l != nullptr) {
        int error = kauth_authorize_system(proc_cred(l), KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_ADD,
                                           nullptr, nullptr, nullptr);
        if (error != 0)
            return error;
        if (!writable(rnode))
            return EPERM;
    }
    // Applies to the stack's own calls too, but only after start, since the setup functions must
    // be able to build the tree first.
    if (sysctl_setup_done() && !top_writable(rnode))
        return EPERM;
    if (type_of(rnode) != CTLTYPE_NODE)
        return ENOTDIR;
    if (rnode->sysctl_flags & CTLFLAG_ALIAS) {
        warn("sysctl_create: attempt to add node to aliased node %p\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    auto *pnode = const_cast<struct sysctlnode *>(rnode);

    struct sysctlnode nnode;
    int v;
    // sysctl_cvt_in takes a length of exactly 96, while a client's newlen also covers the data
    // behind the record, so the record's length is worked out separately.
    int error = sysctl_cvt_in(l, &v, newp, record_len(l, newlen), &nnode);
    if (error != 0)
        return error;
    if (nnode.sysctl_parent != nullptr)
        return EINVAL;
    if (nnode.sysctl_num < 0 && nnode.sysctl_num != CTL_CREATE)
        return EINVAL;
    if (!good_name(nnode.sysctl_name))
        return EINVAL;
    uint32_t flags = nnode.sysctl_flags;

    // Looking at the first child is enough: an ANYNUMBER node can enter only an empty parent, and
    // from then on it keeps every sibling out.
    if (pnode->sysctl_clen > 0) {
        if ((pnode->sysctl_child[0]->sysctl_flags & CTLFLAG_ANYNUMBER) || (flags & CTLFLAG_ANYNUMBER))
            return EINVAL;
        for (uint32_t i = 0; i < pnode->sysctl_clen; i++) {
            const struct sysctlnode *c = pnode->sysctl_child[i];
            // A clash of number or name hands the existing node back with EEXIST, so the caller
            // learns what is in the way. CTL_CREATE is negative and matches no child made here,
            // which leaves the name to decide.
            if (c->sysctl_num == nnode.sysctl_num || std::strcmp(c->sysctl_name, nnode.sysctl_name) == 0) {
                size_t sz = 0;
                size_t left = oldlenp != nullptr ? *oldlenp : 0;
                error = sysctl_cvt_out(l, v, c, oldp, left, &sz);
                if (error != 0)
                    return error;
                if (oldlenp != nullptr)
                    *oldlenp = sz;
                return EEXIST;
            }
        }
    }

    const struct sysctlnode *top = tree_top(pnode);
    // A nonzero version states which tree the caller last saw. If neither the top nor the parent
    // still has it, the tree has changed since and the request is refused; 0 skips the test.
    if (nnode.sysctl_ver != 0 && nnode.sysctl_ver != top->sysctl_ver && nnode.sysctl_ver != pnode->sysctl_ver)
        return EINVAL;
    // CTLFLAG_USERFLAGS leaves out PERMANENT, ROOT, ANYNUMBER, ALIAS and OWNDESC, so clients
    // cannot create such nodes.
    if (l != nullptr && (nnode.sysctl_func != nullptr || (SYSCTL_FLAGS(flags) & ~CTLFLAG_USERFLAGS)))
        return EPERM;
    if (sysctl_setup_done() && (flags & CTLFLAG_PERMANENT))
        return EPERM;
    if ((flags & CTLFLAG_OWNDATA) && (flags & CTLFLAG_IMMEDIATE))
        return EINVAL;
    if ((flags & CTLFLAG_IMMEDIATE) && type_of(&nnode) != CTLTYPE_INT && type_of(&nnode) != CTLTYPE_QUAD)
        return EINVAL;

    data_source ds;
    error = data_source_of(l, nnode, newp, newlen, &ds);
    if (error != 0)
        return error;
    size_t sz;
    error = size_by_type(l, nnode, ds, &sz);
    if (error != 0)
        return error;
    bool internal_handler = l == nullptr && nnode.sysctl_func != nullptr;
    if (sz == 0 && !internal_handler)
        return EINVAL;
    if (sz > UINT32_MAX)
        return EINVAL;
    void *own = nullptr;
    if (sz != 0 && (flags & CTLFLAG_OWNDATA)) {
        error = own_buffer(l, type_of(&nnode), ds, sz, &own);
        if (error != 0)
            return error;
    }
    // Refuses a leaf with nothing to read: no handler, no immediate value, no buffer and no data
    // pointer.
    bool has_contents = internal_handler || type_of(&nnode) == CTLTYPE_NODE || ds.src != nullptr ||
                        (flags & CTLFLAG_IMMEDIATE) || own != nullptr;
    if (!has_contents)
        return EINVAL;

    int num = nnode.sysctl_num;
    error = num == CTL_CREATE ? pick_number(pnode, &num) : 0;
    if (error == 0)
        error = reserve_child(pnode, (flags & CTLFLAG_ANYNUMBER) != 0);
    struct sysctlnode *node = nullptr;
    if (error == 0) {
        node = static_cast<struct sysctlnode *>(alloc_node_mem(sizeof(*node)));
        if (node == nullptr)
            error = ENOMEM;
    }
    // The node is not linked yet, so the data buffer is the one thing to release here.
    if (error != 0) {
        if (own != nullptr)
            free_data(own);
        return error;
    }

    // The node is built field by field instead of copied from the record, so the caller's
    // description pointer, reserved words and version never enter the tree.
    std::memset(node, 0, sizeof(*node));
    std::memcpy(node->sysctl_name, nnode.sysctl_name, SYSCTL_NAMELEN);
    node->sysctl_num = num;
    node->sysctl_size = static_cast<uint32_t>(sz);
    node->sysctl_flags = SYSCTL_VERS_1 | SYSCTL_FLAGS(flags) | type_of(&nnode);
    if (own != nullptr) {
        node->sysctl_data = own;
        node->sysctl_flags |= CTLFLAG_OWNDATA;
    } else {
        node->sysctl_flags &= ~CTLFLAG_OWNDATA;
        if (flags & CTLFLAG_ALIAS)
            node->sysctl_alias = nnode.sysctl_alias;
        else if (flags & CTLFLAG_IMMEDIATE) {
            if (type_of(&nnode) == CTLTYPE_INT)
                node->sysctl_idata = nnode.sysctl_idata;
            else
                node->sysctl_qdata = nnode.sysctl_qdata;
        } else if (type_of(&nnode) != CTLTYPE_NODE && l == nullptr) {
            // The node refers to the caller's memory without owning it, so that memory must
            // outlive the node.
            node->sysctl_data = const_cast<void *>(ds.src);
        }
    }
    node->sysctl_func = l == nullptr ? nnode.sysctl_func : nullptr;
    insert_child(pnode, insert_index(pnode, node->sysctl_num), node);
    bump_versions(node);

    size_t osz = 0;
    size_t left = oldlenp != nullptr ? *oldlenp : 0;
    // The node is already in the tree, so an error here concerns only the reply. A buffer under 96
    // bytes is no error: nothing is copied and *oldlenp still gets 96.
    error = sysctl_cvt_out(l, v, node, oldp, left, &osz);
    if (oldlenp != nullptr)
        *oldlenp = osz;
    return error;
}

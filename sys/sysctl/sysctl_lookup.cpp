// The standard leaf handler: reads a node's value and writes a new one. Other handlers call it
// with a copy of their node whose data they have prepared.
#include <cerrno>
#include <cstring>
#include "sys/kauth/kauth.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_internal.h"

using namespace sysctl_impl;

namespace {

// Reads and writes the value of one leaf. sysctl_lookup checks the node and the caller's rights,
// finds where the value lives, copies the old value out and then takes the new one in, so a
// request that does both gets the value from before its own write. sysctl_lookup_copy sends a
// stack copy of the node down the same path, with a handler's buffer in place of the node's data.
// The privacy and superuser checks apply to requests with an lwp; the node's read-write flag binds
// the others too.
int check_access(struct lwp *l, const struct sysctlnode *rnode, bool write)
{
    if (l != nullptr) {
        if (rnode->sysctl_flags & CTLFLAG_PRIVATE) {
            int error = may_see_private(l);
            if (error != 0)
                return error;
        }
        if (write && !(rnode->sysctl_flags & CTLFLAG_ANYWRITE)) {
            int error = kauth_authorize_generic(proc_cred(l), KAUTH_GENERIC_ISSUSER, nullptr);
            if (error != 0)
                return error;
        }
    }
    if (write && !writable(rnode))
        return EPERM;
    return 0;
}

// Where the value lives: inside the node for immediate ones, else behind the data pointer.
int value_of(const struct sysctlnode *rnode, void **d)
{
    if (rnode->sysctl_flags & CTLFLAG_IMMEDIATE) {
        auto *n = const_cast<struct sysctlnode *>(rnode);
        switch (type_of(rnode)) {
        case CTLTYPE_INT:
            *d = &n->sysctl_idata;
            return 0;
        case CTLTYPE_QUAD:
            *d = &n->sysctl_qdata;
            return 0;
        // Immediate storage is supported for the two integer types; other types need a data
        // pointer.
        default:
            return EINVAL;
        }
    }
    *d = rnode->sysctl_data;
    return *d == nullptr ? EINVAL : 0;
}

// A string counts up to and including its zero: "abc" in a 20-byte node gives 4. Without a zero in
// the node's size, the full size is used.
size_t value_size(const struct sysctlnode *rnode, const void *d)
{
    size_t sz = rnode->sysctl_size;
    if (type_of(rnode) == CTLTYPE_STRING) {
        size_t n = strnlen(static_cast<const char *>(d), sz);
        sz = n < sz ? n + 1 : sz;
    }
    return sz;
}

int write_fixed(struct lwp *l, const struct sysctlnode *rnode, void *d, const void *newp, size_t newlen)
{
    // Shorter values are refused as well as longer ones, so a fixed-size value is never half
    // replaced.
    if (newlen != rnode->sysctl_size)
        return EINVAL;
    // Taken whole into a buffer first, so that a failed copy leaves the old value in place.
    uint64_t small;
    // Up to 8 bytes fit the local buffer, which spares an allocation for integers.
    void *tmp = newlen <= sizeof(small) ? &small : alloc_data(newlen, false);
    if (tmp == nullptr)
        return ENOMEM;
    int error = sysctl_copyin(l, newp, tmp, newlen);
    if (error == 0)
        std::memcpy(d, tmp, newlen);
    if (tmp != &small)
        free_data(tmp);
    return error;
}

// The new text may come without a terminating zero as long as the node has room for one: a 20-byte
// node takes 19 characters.
int write_string(struct lwp *l, const struct sysctlnode *rnode, void *d, const void *newp, size_t newlen)
{
    size_t sz = rnode->sysctl_size;
    if (newlen > sz)
        return EINVAL;
    char *tmp = static_cast<char *>(alloc_data(newlen, false));
    if (tmp == nullptr)
        return ENOMEM;
    int error = sysctl_copyin(l, newp, tmp, newlen);
    if (error == 0) {
        size_t n = strnlen(tmp, newlen);
        if (n == sz) {
            error = EINVAL;  // fills the node without room for its terminating zero
        } else {
            char *dst = static_cast<char *>(d);
            std::memcpy(dst, tmp, n);
            // Clearing to the end of the node terminates the text and removes the tail of a longer
            // old value.
            std::memset(dst + n, 0, sz - n);
        }
    }
    free_data(tmp);
    return error;
}

}  // namespace

extern "C" int sysctl_lookup(SYSCTLFN_ARGS)
{
    (void)name;
    (void)oname;
    if (!right_version(rnode)) {
        warn("sysctl_lookup: rnode %p wrong version\n", static_cast<const void *>(rnode));
        return EINVAL;
    }
    // A leaf has nothing below it, so the name must be used up by now.
    if (type_of(rnode) == CTLTYPE_NODE || namelen != 0)
        return EINVAL;
    bool write = newp != nullptr;
    int error = check_access(l, rnode, write);
    if (error != 0)
        return error;
    void *d;
    error = value_of(rnode, &d);
    if (error != 0)
        return error;
    size_t sz = value_size(rnode, d);
    if (oldp != nullptr) {
        // A buffer without a length counts as zero bytes offered.
        size_t offered = oldlenp != nullptr ? *oldlenp : 0;
        error = sysctl_copyout(l, d, oldp, offered < sz ? offered : sz);
        if (error != 0)
            return error;
    }
    // The full size is reported even after a shorter copy; sys___sysctl compares it with the
    // offered length and returns ENOMEM.
    if (oldlenp != nullptr)
        *oldlenp = sz;
    if (newp == nullptr || newlen == 0)
        return 0;
    switch (type_of(rnode)) {
    case CTLTYPE_INT:
    case CTLTYPE_QUAD:
    case CTLTYPE_STRUCT:
        return write_fixed(l, rnode, d, newp, newlen);
    case CTLTYPE_STRING:
        return write_string(l, rnode, d, newp, newlen);
    default:
        return EINVAL;
    }
}

extern "C" int sysctl_lookup_copy(SYSCTLFN_ARGS, void *data, size_t size)
{
    (void)name;
    (void)namelen;
    // The copy keeps the shared node unchanged. value_of follows the data pointer only without
    // CTLFLAG_IMMEDIATE, so rnode must not carry that flag.
    struct sysctlnode node = *rnode;
    node.sysctl_data = data;
    if (size != 0)
        node.sysctl_size = size;
    return sysctl_lookup(nullptr, 0, oldp, oldlenp, newp, newlen, oname, l, &node);
}

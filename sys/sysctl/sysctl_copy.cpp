// Copies of the sysctl engine between a client's message and the stack, and the record
// conversion that every meta request uses.
#include <cerrno>
#include <cstring>
#include "sys/kern/host.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_copy.h"
#include "sys/sysctl/sysctl_internal.h"

extern "C" int copyin(const void *uaddr, void *kaddr, size_t len);
extern "C" int copyout(const void *kaddr, void *uaddr, size_t len);

namespace {

constexpr sysctl_copyops message_copy = {copyin, copyout};

}  // namespace

namespace sysctl_impl {

size_t page_bytes()
{
    static size_t page = [] {
        long p = nw_host_page_size();
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

}  // namespace sysctl_impl

extern "C" {

const struct sysctl_copyops *sysctl_client_copy = &message_copy;

void sysctl_client_copy_reset(void) { sysctl_client_copy = &message_copy; }

int sysctl_copyin(struct lwp *l, const void *src, void *dst, size_t len)
{
    if (len == 0)
        return 0;
    if (l != nullptr)
        return sysctl_client_copy->co_in(src, dst, len);
    std::memcpy(dst, src, len);
    return 0;
}

int sysctl_copyout(struct lwp *l, const void *src, void *dst, size_t len)
{
    if (len == 0)
        return 0;
    if (l != nullptr)
        return sysctl_client_copy->co_out(src, dst, len);
    std::memcpy(dst, src, len);
    return 0;
}

int sysctl_copyinstr(struct lwp *l, const void *src, void *dst, size_t len, size_t *done)
{
    char *out = static_cast<char *>(dst);
    if (l == nullptr) {
        size_t n = strnlen(static_cast<const char *>(src), len);
        std::memcpy(out, src, n < len ? n + 1 : len);
        if (n == len)
            return ENAMETOOLONG;
        *done = n + 1;
        return 0;
    }
    // Client text is read in pieces of at most a page; a piece that runs past the end of the
    // client's message fails as a whole, so a failed piece is retried in halves down to a byte.
    size_t got = 0;
    size_t piece = sysctl_impl::page_bytes();
    while (got < len) {
        size_t want = len - got < piece ? len - got : piece;
        int error = sysctl_copyin(l, sysctl_impl::client_addr(src, got), out + got, want);
        if (error != 0) {
            if (want == 1)
                return error;
            piece = want / 2;
            continue;
        }
        void *z = std::memchr(out + got, 0, want);
        if (z != nullptr) {
            *done = static_cast<size_t>(static_cast<char *>(z) - out) + 1;
            return 0;
        }
        got += want;
    }
    return ENAMETOOLONG;
}

int sysctl_cvt_in(struct lwp *l, int *vp, const void *i, size_t sz, struct sysctlnode *node)
{
    if (i == nullptr || sz < sizeof(uint32_t))
        return EINVAL;
    uint32_t flags;
    int error = sysctl_copyin(l, i, &flags, sizeof(flags));
    if (error != 0)
        return error;
    if (sz != SYSCTL_NODE_SIZE || SYSCTL_VERS(flags) != SYSCTL_VERS_1)
        return EINVAL;
    error = sysctl_copyin(l, i, node, SYSCTL_NODE_SIZE);
    if (error != 0)
        return error;
    if (vp != nullptr)
        *vp = static_cast<int>(SYSCTL_VERS_1);
    return 0;
}

int sysctl_cvt_out(struct lwp *l, int v, const struct sysctlnode *node, void *ovp, size_t left,
                   size_t *szp)
{
    if (v == static_cast<int>(SYSCTL_VERS_0))
        return EINVAL;
    int error = 0;
    if (ovp != nullptr && left >= SYSCTL_NODE_SIZE) {
        struct sysctlnode out = *node;
        if (l != nullptr) {
            // A client learns numbers, names, flags, sizes and values, never where the
            // manager keeps things: handler, parent, description, data and child arrays.
            out.sysctl_func = nullptr;
            out.sysctl_parent = nullptr;
            out.sysctl_desc = nullptr;
            if (SYSCTL_TYPE(out.sysctl_flags) == CTLTYPE_NODE && !(out.sysctl_flags & CTLFLAG_ALIAS))
                out.sysctl_child = nullptr;
            else if (!(out.sysctl_flags & (CTLFLAG_IMMEDIATE | CTLFLAG_ALIAS)))
                std::memset(&out.sysctl_un, 0, sizeof(out.sysctl_un));
        }
        error = sysctl_copyout(l, &out, ovp, SYSCTL_NODE_SIZE);
    }
    if (szp != nullptr)
        *szp = SYSCTL_NODE_SIZE;
    return error;
}

}  // extern "C"

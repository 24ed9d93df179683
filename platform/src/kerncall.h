/*
 * Return conventions of the kernel calls: the `_r` form gives 0 or more on success and -errno on
 * failure; the plain form gives -1 and sets errno instead.
 */
#ifndef PLAT_SRC_KERNCALL_H
#define PLAT_SRC_KERNCALL_H

#include <errno.h>

namespace plat {

template <typename T>
inline T plain_result(T r)
{
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

/* The host call's -1/errno turned into the `_r` form. */
inline int neg_errno(int r)
{
    return r < 0 ? -errno : r;
}

} // namespace plat

#endif

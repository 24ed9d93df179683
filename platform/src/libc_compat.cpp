// C library functions this host's C library lacks.
#include "plat/libc.h"

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)

extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t n = strlen(src);
    if (size > 0) {
        size_t copy = n < size - 1 ? n : size - 1;
        memcpy(dst, src, copy);
        dst[copy] = '\0';
    }
    return n;
}

extern "C" size_t strlcat(char *dst, const char *src, size_t size)
{
    size_t have = strnlen(dst, size);
    if (have == size)
        return size + strlen(src);  // no terminator within size: nothing is appended
    return have + strlcpy(dst + have, src, size - have);
}

#endif

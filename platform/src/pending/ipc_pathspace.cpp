// Weak stand-ins for the path space until its owner lands it: every call fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "plat/pathspace.h"

extern "C" __attribute__((weak)) const char *plat_root(void) {
    std::fprintf(stderr, "plat_root: the path space is not available yet\n");
    std::abort();
}

extern "C" __attribute__((weak)) int plat_root_fd(void) {
    errno = ENOSYS;
    return -1;
}

extern "C" __attribute__((weak)) int plat_path_open(const char *, int, unsigned) {
    errno = ENOSYS;
    return -1;
}

extern "C" __attribute__((weak)) int plat_path_host(const char *, char *, size_t) {
    errno = ENOSYS;
    return -1;
}

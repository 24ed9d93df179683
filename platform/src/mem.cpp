// Memory requests: the platform's mapping flags on the host's mmap, typed memory, and stand-in
// physical addresses. There is no DMA here, so uncached, contiguous and physical requests are
// plain memory.
#include "plat/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kHostAnon = MAP_ANONYMOUS;   // accepted as well as the platform's flag
constexpr int kDropped = PLAT_MAP_PHYS | PLAT_MAP_NOX64K | PLAT_MAP_BELOW16M;
constexpr int kKnown = PLAT_MAP_SHARED | PLAT_MAP_PRIVATE | PLAT_MAP_FIXED | PLAT_MAP_STACK | PLAT_MAP_ANON |
                       kHostAnon | kDropped;
static_assert(PLAT_MAP_SHARED == MAP_SHARED && PLAT_MAP_PRIVATE == MAP_PRIVATE && PLAT_MAP_FIXED == MAP_FIXED,
              "sharing and placement flags pass through unchanged");
static_assert((kHostAnon & (PLAT_MAP_SHARED | PLAT_MAP_PRIVATE | PLAT_MAP_FIXED | PLAT_MAP_STACK | PLAT_MAP_ANON |
                            kDropped)) == 0,
              "the host's anonymous flag means nothing else to the platform");

// Typed-memory objects are memfds with this name prefix; the descriptor's link tells them apart.
const char kTypedPrefix[] = "korvan-typed:";

bool is_typed(int fd)
{
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    static const char memfd[] = "/memfd:";
    return strncmp(target, memfd, sizeof memfd - 1) == 0 &&
           strncmp(target + sizeof memfd - 1, kTypedPrefix, sizeof kTypedPrefix - 1) == 0;
}

} // namespace

extern "C" void *plat_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (flags & ~kKnown) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    bool anon = flags & (PLAT_MAP_ANON | kHostAnon);
    if ((flags & PLAT_MAP_PHYS) && !anon) {
        errno = ENXIO;  // no device memory to map
        return MAP_FAILED;
    }
    int host = flags & (MAP_SHARED | MAP_PRIVATE | MAP_FIXED);
    if (flags & PLAT_MAP_STACK)
        host |= MAP_STACK;
    if (!anon && fd >= 0 && is_typed(fd))
        anon = true;  // each mapping of typed memory is new memory
    if (anon) {
        host |= MAP_ANONYMOUS;
        fd = -1;
        off = 0;
    }
    return mmap(addr, len, prot & ~PLAT_PROT_NOCACHE, host, fd, off);
}

extern "C" int posix_typed_mem_open(const char *name, int oflag, int tflag)
{
    if (!name || name[0] != '/' || (tflag & ~(POSIX_TYPED_MEM_ALLOCATE | POSIX_TYPED_MEM_ALLOCATE_CONTIG |
                                             POSIX_TYPED_MEM_MAP_ALLOCATABLE))) {
        errno = EINVAL;
        return -1;
    }
    char memname[240];
    if (snprintf(memname, sizeof memname, "%s%s", kTypedPrefix, name) >= static_cast<int>(sizeof memname)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unsigned mflags = (oflag & O_CLOEXEC) ? MFD_CLOEXEC : 0;
    return memfd_create(memname, mflags);
}

extern "C" int mem_offset64(const void *addr, int, size_t len, off_t *off, size_t *contig_len)
{
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    if (off)
        *off = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr));
    if (contig_len)
        *contig_len = len;
    return 0;
}

extern "C" int posix_mem_offset64(const void *addr, size_t len, off_t *off, size_t *contig_len, int *fd)
{
    if (!addr)
        return EINVAL;
    if (off)
        *off = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr));
    if (contig_len)
        *contig_len = len;
    if (fd)
        *fd = -1;
    return 0;
}

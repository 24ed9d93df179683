// What the sysctl engine takes from the rest of the stack: memory for nodes (sysctlnode),
// data and logs (sysctldata) and temporary buffers (temp), and the log for its messages.
// Until malloc_bsd and log are in the stack, the heap and standard error stand in.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "sys/sysctl_internal.h"

namespace sysctl_impl {

void *alloc_node_mem(size_t size) { return std::calloc(1, size); }
void free_node_mem(void *p) { std::free(p); }
void *alloc_data(size_t size, bool zero) { return zero ? std::calloc(1, size) : std::malloc(size ? size : 1); }
void free_data(void *p) { std::free(p); }
void *alloc_temp(size_t size) { return std::malloc(size ? size : 1); }
void free_temp(void *p) { std::free(p); }

void warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

}  // namespace sysctl_impl

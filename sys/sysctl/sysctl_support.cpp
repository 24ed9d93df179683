// What the sysctl engine takes from the rest of the stack: memory for nodes and child arrays
// (sysctlnode), for data, descriptions and logs (sysctldata) and for work buffers (temp), and
// the log for its messages.
#include <cstdarg>
#include <cstdio>
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/sysctl/sysctl_internal.h"

namespace sysctl_impl {

void *alloc_node_mem(size_t size) { return malloc_bsd(size, M_SYSCTLNODE, M_ZERO); }
void free_node_mem(void *p) { free_bsd(p, M_SYSCTLNODE); }
void *alloc_data(size_t size, bool zero) { return malloc_bsd(size ? size : 1, M_SYSCTLDATA, zero ? M_ZERO : 0); }
void free_data(void *p) { free_bsd(p, M_SYSCTLDATA); }
void *alloc_temp(size_t size) { return malloc_bsd(size ? size : 1, M_TEMP, 0); }
void free_temp(void *p) { free_bsd(p, M_TEMP); }

void warn(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log(LOG_WARNING, "%s", text);
}

}  // namespace sysctl_impl

// Weak stand-ins for the malloc types the kernel services use (besides M_TEMP), until the
// malloc types land; the real records replace them.
#include "sys/malloc.h"

extern "C" {
__attribute__((weak)) struct malloc_type M_DEVBUF[1] = {{0, M_MAGIC, "devbuf", {}}};
__attribute__((weak)) struct malloc_type M_PROC[1] = {{0, M_MAGIC, "proc", {}}};
__attribute__((weak)) struct malloc_type M_PROCALLOC[1] = {{0, M_MAGIC, "pralloc", {}}};
}

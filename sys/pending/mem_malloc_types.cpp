// Weak stand-ins for the malloc types the sysctl engine and authorisation use, until the
// malloc types land; the real records replace them.
#include "sys/malloc.h"

extern "C" {
__attribute__((weak)) struct malloc_type M_SYSCTLNODE[1] = {{0, M_MAGIC, "sysctlnode", {}}};
__attribute__((weak)) struct malloc_type M_SYSCTLDATA[1] = {{0, M_MAGIC, "sysctldata", {}}};
__attribute__((weak)) struct malloc_type M_TEMP[1] = {{0, M_MAGIC, "temp", {}}};
__attribute__((weak)) struct malloc_type M_KSLEEP[1] = {{0, M_MAGIC, "mksleep", {}}};
}

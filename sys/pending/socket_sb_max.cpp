// Weak stand-ins until socket buffers land: the limit at its start value, and no changes.
#include <cerrno>

extern "C" {
__attribute__((weak)) unsigned long sb_max = 262144;
__attribute__((weak)) int sb_max_set(unsigned long) { return EOPNOTSUPP; }
}

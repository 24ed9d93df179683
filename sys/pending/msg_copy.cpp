// Weak stand-ins until copyin/copyout of the message layer land: every client copy fails.
#include <cerrno>
#include <cstddef>

extern "C" {
__attribute__((weak)) int copyin(const void *, void *, size_t) { return EFAULT; }
__attribute__((weak)) int copyout(const void *, void *, size_t) { return EFAULT; }
}

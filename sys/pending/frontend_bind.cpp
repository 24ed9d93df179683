// Weak stand-ins until the client-message front end lands (owner: the stack-initialisation
// task): without it a new file cannot be bound to a client's open.
#include <cerrno>
#include "plat/resmgr.h"

struct file;

extern "C" {
__attribute__((weak)) int vyo_bindit(resmgr_context_t *, struct file *) { return ENOSYS; }
__attribute__((weak)) int vyo_unbind(resmgr_context_t *) { return ENOSYS; }
}

// Weak stand-in until the client-message front end lands (owner: the stack-initialisation
// task): no I/O handler yet, every fast-path message is answered ENOSYS.
#include "sys/proc.h"

extern "C" __attribute__((weak)) nw_io_handler_t *const nw_io_funcs[NW_IO_FUNCS] = {};

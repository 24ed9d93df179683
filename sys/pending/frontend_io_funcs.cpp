// Weak stand-in until the client-message front end lands (owner: the stack-initialisation
// task): an empty I/O table, so every fast-path message is answered ENOSYS.
#include "plat/resmgr.h"

extern "C" __attribute__((weak)) const resmgr_io_funcs_t nw_io_funcs = {};

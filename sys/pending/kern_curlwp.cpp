// Weak stand-in until the procs land: no proc is running.
#include "sys/lwp.h"

extern "C" {
__attribute__((weak)) struct lwp *curlwp = nullptr;
}

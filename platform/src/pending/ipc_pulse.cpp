// Weak stand-ins for the pulse calls until message passing lands; the real ones replace them.
#include "plat/kernel.h"
#include "plat/slog.h"

#include <cerrno>

extern "C" __attribute__((weak)) int MsgSendPulsePtr_r(int coid, int, int code, void *)
{
    slogf(SLOG_SETCODE(14, 0), SLOG_ERROR, "pulse %d to connection %d: message passing is not there yet",
          code, coid);
    return -ENOSYS;
}

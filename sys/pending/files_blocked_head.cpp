// Stand-in until file records land (owner: the file-records task): no file keeps a list of
// blocked procs yet, so an unblock finds nothing and a sleep links the proc on no file.
#include "sys/sleep.h"

extern "C" __attribute__((weak)) struct lwp **file_blocked_head(struct file *)
{
    return nullptr;
}

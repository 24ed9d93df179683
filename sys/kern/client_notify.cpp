// The strict notification calls that closing files use, bound at start to the framework's when
// it has them.
#include "sys/kern/client_conn.h"

#include "sys/kern/dl.h"

namespace {

void notify_trigger_null(resmgr_context_t *, iofunc_notify_t *, int, int) {}
void notify_remove_null(resmgr_context_t *, iofunc_notify_t *, int) {}

}  // namespace

extern "C" {

notify_trigger_strict_t notify_trigger_strictp = notify_trigger_null;
notify_remove_strict_t notify_remove_strictp = notify_remove_null;

void notify_init(void)
{
    notify_trigger_strictp = notify_trigger_null;
    notify_remove_strictp = notify_remove_null;
    // Only both together: a trigger without its removal would fire the same registration again.
    void *trigger = nw_dl_self_symbol("iofunc_notify_trigger_strict");
    void *remove = nw_dl_self_symbol("iofunc_notify_remove_strict");
    if (trigger != nullptr && remove != nullptr) {
        notify_trigger_strictp = reinterpret_cast<notify_trigger_strict_t>(trigger);
        notify_remove_strictp = reinterpret_cast<notify_remove_strict_t>(remove);
    }
}

}  // extern "C"

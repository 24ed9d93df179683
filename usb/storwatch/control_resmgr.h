// Serving the control device as "/dev/storwatch" (mode 0666) through the resource-manager framework.
#ifndef STORWATCH_CONTROL_RESMGR_H
#define STORWATCH_CONTROL_RESMGR_H

namespace storwatch {

constexpr const char *kControlPath = "/dev/storwatch";

// Starts the control device; a failure is logged ("UMASS : Resmgr Init Failure") and the
// daemon goes on without it. 0 or an errno value.
int umass_init_resmgr();

}  // namespace storwatch

#endif

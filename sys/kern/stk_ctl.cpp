// The stack-control record.
#include "sys/kern/stk_ctl.h"

extern "C" {

struct stk_ctl stk_ctl;
int nw_max_prio;

} // extern "C"

// The self record handed to modules (lock operations and the interrupt queues), and the
// manager's instance names.
#include "sys/kern/korvan_self.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {

// Builds the record that modules get: korvan_self_alloc sizes it for the requested queues, resets
// each one and sets the shared pointer and count, and korvan_self_free releases it and clears
// both.
struct korvan_self *korvan_selfp;
int korvan_self_nqueues;
char korvan_instance[KORVAN_INSTANCE_LEN] = "korvan";
char dravel_instance[KORVAN_INSTANCE_LEN] = "dravel";

int korvan_self_alloc(int nqueues)
{
    size_t size = sizeof(struct korvan_self) + (size_t)nqueues * sizeof(struct irupt_core);
    auto *self = static_cast<struct korvan_self *>(std::calloc(1, size));
    if (self == nullptr)
        return ENOMEM;
    for (int i = 0; i < nqueues; i++)
        irupt_core_reset(&self->irupt[i]);
    self->ex_init = exclusion_init;
    self->ex_destroy = exclusion_destroy;
    korvan_selfp = self;
    korvan_self_nqueues = nqueues;
    // Runs after korvan_selfp is set, and picks the mode by what ex_multithread reports; ex_lock
    // and ex_unlock have not been filled in up to here.
    if (ex_multithread())
        multithread_func_enable();
    else
        multithread_func_disable();
    return 0;
}

void korvan_self_free(void)
{
    std::free(korvan_selfp);
    korvan_selfp = nullptr;
    korvan_self_nqueues = 0;
}

} // extern "C"

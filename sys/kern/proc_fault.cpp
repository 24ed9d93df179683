// Recognising a proc's overrun stack in the fault handler. Runs on the alternate signal
// stack, so it only reads the block table and never allocates.
#include "sys/kern/proc.h"

#include <cstdint>

#include "sys/kern/log.h"

extern "C" struct lwp *proc_of_address(const void *addr)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto *table = static_cast<const struct procblock *>(stk_ctl.procblocks);
    for (int b = 0; table != nullptr && b < stk_ctl.nprocblocks; b++) {
        const struct procblock *pb = &table[b];
        auto lo = reinterpret_cast<uintptr_t>(pb->pb_stacks);
        if (pb->pb_stacks == nullptr || a < lo || a >= lo + pb->pb_maplen)
            continue;
        size_t k = (a - lo) / pb->pb_stride;
        return &pb->pb_procs[pb->pb_nprocs - pb->pb_nstacks + (int)k];
    }
    return nullptr;
}

extern "C" int proc_stack_fault(const void *addr)
{
    struct lwp *p = proc_of_address(addr);
    if (p == nullptr || addr >= p->l_stackbase)
        return 0;
    panic("tcpip: blown stack handling %#x.  See \"stacksize\" option.", (unsigned)p->l_msgtype);
}

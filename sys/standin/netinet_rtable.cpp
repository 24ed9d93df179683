// Weak stand-in until the IPv4 routing table's own head lands (owner: the IPv4 task): a plain
// radix head, without the per-interface match filter, so that IPv4 routes can be added and
// looked up.
#include "sys/route/radix.h"

extern "C" __attribute__((weak)) int rn_inithead_inet(void **head, int off)
{
    return rn_inithead(head, off);
}

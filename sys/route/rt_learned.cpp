// The learned-entry bound that ARP and neighbour discovery share, and its sysctl nodes.
#include "sys/route/rt_learned.h"

#include <cerrno>
#include <cstdio>

#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// maxlearned: not below 0. The node's data is the bound itself.
int sysctl_maxlearned(SYSCTLFN_ARGS)
{
    int *bound = static_cast<int *>(rnode->sysctl_data);
    // The new value lands in a copy, so a failed or refused write leaves the bound as it was.
    int value = *bound;
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &value, 0);
    // Without a new value (newp null) the call was a plain read and ends here.
    if (error != 0 || newp == nullptr)
        return error;
    if (value < 0)
        return EINVAL;
    *bound = value;
    return 0;
}

}  // namespace

extern "C" {

int rt_learned_admit(const struct rt_learned *b)
{
    // This only tests; the count moves when rt_learned_take is called for the entry. Lowering the
    // bound evicts nothing: with 5 learned and a new bound of 2, input is refused until the count
    // has fallen to 1.
    if (*b->learned < *b->max)
        return 1;
    (*b->refused)++;
    return 0;
}

void rt_learned_take(const struct rt_learned *b, int *flag)
{
    // The entry's own flag remembers whether it was counted, so the shared count moves only when
    // the flag changes.
    if (!*flag) {
        *flag = 1;
        (*b->learned)++;
    }
}

void rt_learned_release(const struct rt_learned *b, int *flag)
{
    if (*flag) {
        *flag = 0;
        (*b->learned)--;
    }
}

void rt_learned_sysctl_setup(struct sysctllog **log, const struct rt_learned *b, int pf, int parent, const char *prefix,
                             const char *what)
{
    // Descriptions stay with their nodes for the life of the tree (names are copied).
    static char texts[8][3][2][80];
    static int used;
    // There is static room for eight callers, each with three nodes of a name and a description. A
    // ninth call returns without creating nodes.
    if (used >= 8)
        return;
    char(*t)[2][80] = texts[used++];
    std::snprintf(t[0][0], sizeof t[0][0], "%smaxlearned", prefix);
    std::snprintf(t[0][1], sizeof t[0][1], "Most %s made by packets for us and not used yet", what);
    std::snprintf(t[1][0], sizeof t[1][0], "%slearned", prefix);
    std::snprintf(t[1][1], sizeof t[1][1], "%s made by packets for us and not used yet", what);
    std::snprintf(t[2][0], sizeof t[2][0], "%srefused", prefix);
    std::snprintf(t[2][1], sizeof t[2][1], "%s not made because maxlearned were there", what);
    // Only this node has a handler, so writes pass through its range check; the two counters below
    // are read straight from the caller's variables.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, t[0][0], t[0][1],
                   sysctl_maxlearned, 0, b->max, sizeof *b->max, CTL_NET, pf, parent, CTL_CREATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READONLY, CTLTYPE_INT, t[1][0], t[1][1],
                   nullptr, 0, b->learned, sizeof *b->learned, CTL_NET, pf, parent, CTL_CREATE, CTL_EOL);
    // QUAD because refused is a 64-bit counter, while the other two are ints.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READONLY, CTLTYPE_QUAD, t[2][0], t[2][1],
                   nullptr, 0, b->refused, sizeof *b->refused, CTL_NET, pf, parent, CTL_CREATE, CTL_EOL);
}

}  // extern "C"

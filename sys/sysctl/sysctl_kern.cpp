// The top-level nodes and the kern and zyx nodes.
#include <cerrno>
#include <cstring>
#include "plat/procmgr.h"
#include "sys/kern/clock.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

// Publishes the kern nodes and the top-level nodes above them. The two setup functions are entered
// in the start-up table with ranks, so the top-level nodes are made before the nodes below them.
// Nodes with fixed storage are given the address and size of a global. clockrate and sbmax have no
// storage of their own: their handlers build the value on the stack at each request and pass it
// through sysctl_lookup_copy, which does the checks and the copying.
extern "C" unsigned long sb_max;
extern "C" int sb_max_set(unsigned long n);

extern "C" {
char ostype[20];
char osrelease[20];
char version[50];
int dravel_enmap = 1;
}

namespace {

// A return of 0 from plat_confstr counts as failure and leaves an empty string, so the node still
// has a terminated text to show.
void fill(int name, char *buf, size_t size)
{
    if (plat_confstr(name, buf, size) == 0)
        buf[0] = '\0';
}

// The path is just the number, closed by CTL_EOL, so the node lands directly below the root.
void top_node(struct sysctllog **log, int num, const char *name)
{
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, name, nullptr, nullptr, 0, nullptr, 0,
                   num, CTL_EOL);
}

}  // namespace

extern "C" {

void sysctl_root_setup(struct sysctllog **log)
{
    top_node(log, CTL_KERN, "kern");
    top_node(log, CTL_NET, "net");
    top_node(log, CTL_DEBUG, "debug");
    top_node(log, CTL_HW, "hw");
    top_node(log, CTL_ZYX, "zyx");
}

void sysctl_kern_setup(struct sysctllog **log)
{
    // The buffers are filled before the nodes that point at them are created.
    fill(PLAT_CS_SYSNAME, ostype, sizeof(ostype));
    fill(PLAT_CS_RELEASE, osrelease, sizeof(osrelease));
    fill(PLAT_CS_VERSION, version, sizeof(version));

    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "ostype", nullptr, nullptr, 0, ostype,
                   sizeof(ostype), CTL_KERN, KERN_OSTYPE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "osrelease", nullptr, nullptr, 0,
                   osrelease, sizeof(osrelease), CTL_KERN, KERN_OSRELEASE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "version", nullptr, nullptr, 0,
                   version, sizeof(version), CTL_KERN, KERN_VERSION, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "hostname", nullptr, nullptr, 0,
                   hostname, sizeof(hostname), CTL_KERN, KERN_HOSTNAME, CTL_EOL);
    // Without CTLFLAG_READWRITE, a write to this node ends in EPERM in the standard handler.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "clockrate", nullptr,
                   sysctl_kern_clockrate, 0, nullptr, sizeof(struct clockinfo), CTL_KERN, KERN_CLOCKRATE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "sbmax", nullptr,
                   sysctl_kern_sbmax, 0, nullptr, 0, CTL_KERN, KERN_SBMAX, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRUCT, "file2", nullptr, sysctl_kern_file2,
                   0, nullptr, 0, CTL_KERN, KERN_FILE2, CTL_EOL);

    // The manager's own subtree is made here too; the second creation finds the same node.
    top_node(log, CTL_ZYX, "zyx");
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "kern", nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, ZYX_KERN, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "enmap", nullptr,
                   nullptr, 0, &dravel_enmap, sizeof(dravel_enmap), CTL_ZYX, ZYX_KERN, ZYX_KERN_ENMAP, CTL_EOL);
}

int sysctl_kern_clockrate(SYSCTLFN_ARGS)
{
    struct clockinfo ci = {hz, tick};
    return sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &ci, sizeof(ci));
}

// The new value is written to the local v, so sb_max itself changes only if sb_max_set accepts it.
// A read stops after the lookup, as newp is null then.
int sysctl_kern_sbmax(SYSCTLFN_ARGS)
{
    int32_t v = static_cast<int32_t>(sb_max);
    // Size 0 keeps the size recorded in the node.
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), &v, 0);
    if (error != 0 || newp == nullptr)
        return error;
    // A negative value is no size at all; it goes to the limit's own check as such.
    return sb_max_set(v < 0 ? 0ul : static_cast<unsigned long>(v));
}

}  // extern "C"

// Rank 0 runs ahead of rank 1 whatever the link order, because sysctl_init sorts by rank first.
SYSCTL_SETUP_RANK(sysctl_root_setup, 0);
SYSCTL_SETUP_RANK(sysctl_kern_setup, 1);

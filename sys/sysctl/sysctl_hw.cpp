// The hw nodes: the machine.
#include "plat/procmgr.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Publishes the machine name, its architecture and an alignment value as leaves below CTL_HW. The
// string nodes are given these arrays as their data, so sysctl_hw_setup fills them before it
// creates the nodes.
char machine[20];
char machine_arch[30];

void sysctl_hw_setup(struct sysctllog **log)
{
    // A result of 0 means there is no value, and the node then shows an empty string.
    if (plat_confstr(PLAT_CS_MACHINE, machine, sizeof(machine)) == 0)
        machine[0] = '\0';
    if (plat_confstr(PLAT_CS_ARCHITECTURE, machine_arch, sizeof(machine_arch)) == 0)
        machine_arch[0] = '\0';
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "machine", nullptr, nullptr, 0,
                   machine, sizeof(machine), CTL_HW, HW_MACHINE, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_STRING, "machine_arch", nullptr, nullptr, 0,
                   machine_arch, sizeof(machine_arch), CTL_HW, HW_MACHINE_ARCH, CTL_EOL);
    // An immediate node holds its value itself, passed as qv, so it needs no data pointer or
    // length.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_IMMEDIATE, CTLTYPE_INT, "alignbytes",
                   nullptr, nullptr, HW_ALIGNBYTES_VALUE, nullptr, 0, CTL_HW, HW_ALIGNBYTES, CTL_EOL);
}
}

SYSCTL_SETUP_RANK(sysctl_hw_setup, 1);

// storwatch: mounts USB mass-storage devices.
#include <cstdio>
#include <cstdlib>

#include "plat/procmgr.h"
#include "usb/storwatch/startup.h"

// Detaches as a daemon first, then sets up and waits for termination; a non-zero result from
// storwatch_init ends the process with that code.
int main(int argc, char **argv) {
    if (procmgr_daemon(0, PROCMGR_DAEMON_NOCLOSE | PROCMGR_DAEMON_NODEVNULL) == -1) {
        std::fputs("storwatch :  procmgr_daemon\n", stderr);
        return -1;
    }
    if (int rc = storwatch::storwatch_init(argc, argv)) return rc;
    return storwatch::storwatch_wait_for_term();
}

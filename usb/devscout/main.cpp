// devscout: enumerates the USB devices for a supervising process that reads its standard output.
//
//   devscout [usbmgr_path=PATH,iface_tbl_size=N,verbose[=N],cfg_file_path=PATH,validate,check_MS_desc]
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "usb/devscout/devscout_config.h"
#include "usb/devscout/enumerator.h"
#include "usb/devscout/line_output.h"

using namespace devscout;

namespace {

// getsubopt returns the index of the name it found, so these values must keep the order of
// usb_opts.
enum { OPT_PATH, OPT_TBL, OPT_VERBOSE, OPT_CFG, OPT_VALIDATE, OPT_MS };
char *const usb_opts[] = {const_cast<char *>("usbmgr_path"), const_cast<char *>("iface_tbl_size"),
                          const_cast<char *>("verbose"),     const_cast<char *>("cfg_file_path"),
                          const_cast<char *>("validate"),    const_cast<char *>("check_MS_desc"), nullptr};

// Parses the one argument of suboptions; false (after the error line) on an unknown one.
bool parse_options(int argc, char **argv, bool &validate) {
    for (int k = 1; k < argc; ++k) {
        // getsubopt writes terminators into the string it parses, so it works on a copy. The copy
        // ends with this pass of the loop, and the paths are therefore stored as strings of their
        // own.
        std::string copy = argv[k];
        char *p = copy.data();
        while (*p) {
            char *value = nullptr;
            char *start = p;
            int opt = getsubopt(&p, usb_opts, &value);
            switch (opt) {
            case OPT_PATH: g.usbmgr_path = value ? value : ""; break;
            case OPT_TBL: g.iface_tbl_size = value ? std::strtol(value, nullptr, 0) : g.iface_tbl_size; break;
            // From level 0, "verbose,verbose" gives 2, while "verbose=3" sets 3 whatever came
            // before.
            case OPT_VERBOSE: verbosity = value ? int(std::strtol(value, nullptr, 0)) : verbosity + 1; break;
            case OPT_CFG: if (value) set_cfg_file_path(value); break;
            case OPT_VALIDATE: validate = true; break;
            case OPT_MS: g.check_ms_desc = true; break;
            default:
                dump_entry('E', "usb : Invalid option %s", value ? value : start);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool validate = false;
    if (!parse_options(argc, argv, validate)) return 0;
    if (validate) {
        // Level 2 makes the parser echo each line it parses, and report those it skips as unknown.
        verbosity = 2;
        const CfgList *list = parse_cfg_file();
        dump_entry('#', "%s", list && !list->empty() ? "usb : Configuration file device entries found"
                                                     : "usb : No configuration file device entries found");
        return 0;
    }
    // Insertions store into these tables, so they must have their size before a callback can run.
    if (!allocate_tables()) {
        dump_entry('E', "usb : Could not allocate insertion list : %d", ENOMEM);
        return 1;
    }
    // Every signal but the one that ends the enumerator stays blocked, in the library's threads too.
    sigset_t all;
    sigfillset(&all);
    // Has to come before usbd_connect, as a new thread inherits the mask of the one creating it.
    // The sigwait below also needs SIGTERM blocked.
    sigprocmask(SIG_BLOCK, &all, nullptr);

    // The first connection has no callbacks; uenum_insertion attaches devices through it. It must
    // exist before the second one, whose callbacks may arrive as soon as it is made.
    usbd_connect_parm_t parm{};
    parm.path = g.usbmgr_path.empty() ? nullptr : g.usbmgr_path.c_str();
    parm.vusb = USB_VERSION_110;
    parm.vusbd = USBD_VERSION_101;
    parm.flags = USBD_CONNECT_NONEXCLUSIVE;
    int rc = usbd_connect(&parm, &g.nonexcl);
    if (rc) {
        if (verbosity) dump_entry('E', "usb : devscout/init non-excl connect error - %s", std::strerror(rc));
        return 1;
    }
    // Wildcards in all five fields, so the callbacks are not limited to certain devices.
    usbd_device_ident_t any{USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY};
    usbd_funcs_t funcs{USBDI_NFUNCS, uenum_insertion, uenum_removal, nullptr};
    parm.flags = 0;
    parm.ident = &any;
    parm.funcs = &funcs;
    rc = usbd_connect(&parm, &g.events);
    if (rc) {
        if (verbosity) dump_entry('E', "usb : devscout/init connect error - %s", std::strerror(rc));
        return 1;
    }
    dump_entry('F', "%s", "");
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig;
    // sigwait returns nonzero on an error, so the loop ends only when SIGTERM has been taken.
    while (sigwait(&term, &sig) != 0) {}
    return 0;
}

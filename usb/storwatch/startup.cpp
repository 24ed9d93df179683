/*
 * Brings the daemon up and later takes it down. Options fill g_ctrl, whose fields then choose the
 * config file, the optional helpers and the USB connection settings. Once storwatch_init returns
 * 0, storwatch_wait_for_term blocks until SIGTERM and runs the shutdown; it relies on the signal
 * mask set during init.
 */
#include "usb/storwatch/startup.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "plat/slog.h"
#include "usb/storwatch/control_device.h"
#include "usb/storwatch/control_resmgr.h"
#include "usb/storwatch/device_manager.h"
#include "usb/storwatch/mass_ctrl.h"

namespace storwatch {

int storwatch_init(int argc, char **argv) {
    // Every thread, the library's too, starts with the signals blocked: SIGTERM is taken by
    // the main thread's wait alone.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    parse_options(argc, argv);
    // A failed read ends start-up only when kOnlyConfigured is set; otherwise it is logged and
    // start-up goes on.
    if (parser_get_config_data(g_ctrl.cfg_path.c_str()) != 0) {
        umass_slogf(1, SLOG_CRITICAL, "storwatch init - Error reading config file");
        if (g_ctrl.flags & kOnlyConfigured) return -1;
    }
    if (g_ctrl.flags & kDeathMonitor) umass_monitior_init(9);
    if (g_ctrl.poll_ms > 0) start_rmb_media_poll();
    if (g_ctrl.flags & kControlDevice) umass_init_resmgr();

    usbd_device_ident_t ident{USBD_CONNECT_ANY, USBD_CONNECT_ANY, 8, USBD_CONNECT_ANY, USBD_CONNECT_ANY};
    usbd_funcs_t funcs{USBDI_NFUNCS, umass_insertion, umass_removal, nullptr};
    usbd_connect_parm_t parm{};
    parm.path = g_ctrl.stack_path.empty() ? nullptr : g_ctrl.stack_path.c_str();
    parm.vusb = USB_VERSION_110;
    parm.vusbd = USBD_VERSION_101;
    parm.argc = argc;
    parm.argv = argv;
    parm.ident = &ident;
    parm.funcs = &funcs;
    parm.connect_wait = uint16_t(g_ctrl.connect_wait);
    // Connecting comes last, so the configuration and chosen helpers are set up before the
    // insertion and removal callbacks are registered.
    int rc = usbd_connect(&parm, &g_ctrl.connection);
    if (rc) {
        umass_slogf(0, SLOG_CRITICAL, "storwatch init - %s", std::strerror(rc));
        return 1;
    }
    return 0;
}

int storwatch_wait_for_term() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    // sigwait returns an error number on failure, so the loop retries until SIGTERM itself is
    // taken.
    while (sigwait(&term, &sig) != 0 || sig != SIGTERM) {}
    mass_mgr_shutdown();
    return 0;
}

}  // namespace storwatch

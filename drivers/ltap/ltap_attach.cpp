// The TAP driver's module entry, attach and detach, shutdown hook, and the calls it exports
// until the interface layer takes their place.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plat/irq.h"
#include "sys/kern/hooks.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"

namespace {

constexpr const char kTunDev[] = "/dev/net/tun";

struct korvan_self *self;

int ltap_attach(struct device *, struct device *dev, void *);
int ltap_detach(struct device *dev, int flags);

struct cfattach ltap_ca = {"ltap", nullptr, nullptr, sizeof(struct ltap_softc), nullptr, ltap_attach, ltap_detach, nullptr};

// Stops the device when the stack stops or a stack thread faults: nothing more is read or
// written. Safe in a fault handler: it only sets a flag.
void ltap_shutdown(void *arg)
{
    auto *sc = static_cast<struct ltap_softc *>(arg);
    __atomic_store_n(&sc->sc_stopped, 1, __ATOMIC_RELEASE);
}

void mac_text(const uint8_t *mac, char *out, size_t len)
{
    std::snprintf(out, len, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Opens the TAP device by name (made when it does not exist and the manager may).
int open_tap(const char *ifname, int *fdp)
{
    int fd = open(kTunDev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *fdp = fd;
    return 0;
}

void counters_attach(struct ltap_softc *sc)
{
    const char *g = sc->sc_dev.dv_xname;
    evcnt_attach_dynamic(&sc->sc_ev_rx, EVCNT_TYPE_MISC, nullptr, g, "rx frames");
    evcnt_attach_dynamic(&sc->sc_ev_rxerr, EVCNT_TYPE_MISC, nullptr, g, "rx errors");
    evcnt_attach_dynamic(&sc->sc_ev_rxfilt, EVCNT_TYPE_MISC, nullptr, g, "rx filtered");
    evcnt_attach_dynamic(&sc->sc_ev_tx, EVCNT_TYPE_MISC, nullptr, g, "tx frames");
    evcnt_attach_dynamic(&sc->sc_ev_txerr, EVCNT_TYPE_MISC, nullptr, g, "tx errors");
}

void counters_detach(struct ltap_softc *sc)
{
    evcnt_detach(&sc->sc_ev_rx);
    evcnt_detach(&sc->sc_ev_rxerr);
    evcnt_detach(&sc->sc_ev_rxfilt);
    evcnt_detach(&sc->sc_ev_tx);
    evcnt_detach(&sc->sc_ev_txerr);
}

// Undoes an attach as far as it went (sc_fd >= 0, sc_irq > 0, ient registered ...).
void release(struct ltap_softc *sc, bool ient_registered)
{
    if (sc->sc_sdhook != nullptr)
        shutdownhook_disestablish(sc->sc_sdhook);
    sc->sc_sdhook = nullptr;
    if (sc->sc_irq > 0)
        plat_irq_detach(sc->sc_irq);
    sc->sc_irq = 0;
    if (ient_registered)
        interrupt_entry_remove(&sc->sc_ient, nullptr);
    ltap_snd_purge(sc);
    counters_detach(sc);
    if (sc->sc_fd >= 0)
        close(sc->sc_fd);
    sc->sc_fd = -1;
    if (sc->sc_txbuf != nullptr)
        free_bsd(sc->sc_txbuf, M_DEVBUF);
    sc->sc_txbuf = nullptr;
    self->ex_destroy(&sc->sc_snd_ex);
}

int ltap_attach(struct device *, struct device *dev, void *)
{
    auto *sc = reinterpret_cast<struct ltap_softc *>(dev);
    sc->sc_self = self;
    sc->sc_fd = -1;
    char why[128];
    if (ltap_parse_options(dev->dv_options, dev->dv_unit, &sc->sc_cfg, why, sizeof why) != 0) {
        aprint_normal(": %s\n", why);
        return EINVAL;
    }
    std::memcpy(sc->sc_filter.mac, sc->sc_cfg.mac, 6);
    sc->sc_filter.promisc = sc->sc_cfg.promisc;
    sc->sc_filter.allmulti = sc->sc_cfg.allmulti;
    sc->sc_snd_tailp = &sc->sc_snd_head;
    if (int err = self->ex_init(&sc->sc_snd_ex)) {
        aprint_normal(": no send-queue lock\n");
        return err;
    }
    sc->sc_txbuf = static_cast<char *>(malloc_bsd(LTAP_FRAME_MAX, M_DEVBUF, 0));
    if (sc->sc_txbuf == nullptr) {
        self->ex_destroy(&sc->sc_snd_ex);
        aprint_normal(": no memory\n");
        return ENOMEM;
    }
    if (int err = open_tap(sc->sc_cfg.ifname, &sc->sc_fd)) {
        aprint_normal(": cannot attach TAP device %s: %s\n", sc->sc_cfg.ifname, std::strerror(err));
        release(sc, false);
        return err;
    }
    counters_attach(sc);
    sc->sc_ient.process = ltap_rx_process;
    sc->sc_ient.enable = ltap_rx_enable;
    sc->sc_ient.arg = sc;
    if (int err = interrupt_entry_init(&sc->sc_ient, 0, nullptr, -1)) {
        aprint_normal(": no interrupt entry: %s\n", std::strerror(err));
        release(sc, false);
        return err;
    }
    sc->sc_irq = plat_irq_attach_fd(sc->sc_fd, PLAT_IRQ_READ, ltap_isr, sc, 0);
    if (sc->sc_irq < 0) {
        int err = errno;
        sc->sc_irq = 0;
        aprint_normal(": cannot watch the TAP device: %s\n", std::strerror(err));
        release(sc, true);
        return err;
    }
    sc->sc_sdhook = shutdownhook_establish(ltap_shutdown, sc);
    char mac[18];
    mac_text(sc->sc_cfg.mac, mac, sizeof mac);
    aprint_normal(": TAP %s, address %s%s\n", sc->sc_cfg.ifname, mac,
                  sc->sc_cfg.promisc ? ", promiscuous" : "");
    return 0;
}

// With the other threads quiesced: no receive work of this device runs or starts.
int ltap_detach(struct device *dev, int)
{
    auto *sc = reinterpret_cast<struct ltap_softc *>(dev);
    release(sc, true);
    return 0;
}

int ltap_init(void *, struct korvan_self *selfp, char *options)
{
    self = selfp;
    struct device *dev = nullptr;
    int unit_given = 0;
    return dev_attach("ltap", options, &ltap_ca, nullptr, &unit_given, &dev, nullptr);
}

} // namespace

extern "C" KORVAN_EXPORT const module_entry korvan_drvr_entry = {MODULE_ENTRY_VERSION, 0, ltap_init};

extern "C" {

struct ltap_softc *ltap_lookup(const char *xname)
{
    struct device *dev = device_find_by_xname(xname);
    return dev != nullptr && dev->dv_cfattach == &ltap_ca ? reinterpret_cast<struct ltap_softc *>(dev) : nullptr;
}

// Sends one frame (the chain is consumed): what the interface layer's start will call.
KORVAN_EXPORT int ltap_output(struct device *dev, struct mbuf *m)
{
    if (dev == nullptr || dev->dv_cfattach != &ltap_ca) {
        if (m != nullptr)
            m_freem(m);
        return ENXIO;
    }
    return ltap_enqueue(reinterpret_cast<struct ltap_softc *>(dev), m);
}

// A whole frame from a flat buffer (tests and tools): stack context.
KORVAN_EXPORT int ltap_send(const char *xname, const void *frame, size_t len)
{
    if (!stk_context_held_by_me())
        return EPERM;
    struct ltap_softc *sc = ltap_lookup(xname);
    if (sc == nullptr)
        return ENXIO;
    if (len < ETHER_HDR_LEN || len > LTAP_FRAME_MAX)
        return EINVAL;
    struct mbuf *m = m_devget(static_cast<char *>(const_cast<void *>(frame)), static_cast<int>(len), 0, nullptr, nullptr);
    if (m == nullptr)
        return ENOBUFS;
    return ltap_enqueue(sc, m);
}

// Where received frames go until the interface layer's input takes them (null: dropped after
// counting). Stack context; the receive threads are quiesced meanwhile.
KORVAN_EXPORT int ltap_set_input(const char *xname, ltap_input_fn fn, void *arg)
{
    if (!stk_context_held_by_me())
        return EPERM;
    struct ltap_softc *sc = ltap_lookup(xname);
    if (sc == nullptr)
        return ENXIO;
    quiesce_all();
    sc->sc_input = fn;
    sc->sc_input_arg = arg;
    unquiesce_all();
    return 0;
}

// Joins a range of multicast addresses in the device's filter. Stack context.
KORVAN_EXPORT int ltap_join_multi(const char *xname, const uint8_t lo[6], const uint8_t hi[6])
{
    if (!stk_context_held_by_me())
        return EPERM;
    struct ltap_softc *sc = ltap_lookup(xname);
    if (sc == nullptr)
        return ENXIO;
    quiesce_all();
    int err = ltap_filter_add_range(&sc->sc_filter, lo, hi);
    unquiesce_all();
    return err;
}

} // extern "C"

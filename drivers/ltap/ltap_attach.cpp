// The TAP driver's module entry, attach and detach, and shutdown hook.
#include "drivers/ltap/ltap.h"
#include "drivers/ltap/ltap_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

void counters_attach(struct ltap_softc *sc)
{
    const char *g = sc->sc_dev.dv_xname;
    evcnt_attach_dynamic(&sc->sc_ev_rx, EVCNT_TYPE_MISC, nullptr, g, "rx frames");
    evcnt_attach_dynamic(&sc->sc_ev_rxerr, EVCNT_TYPE_MISC, nullptr, g, "rx errors");
    evcnt_attach_dynamic(&sc->sc_ev_rxfilt, EVCNT_TYPE_MISC, nullptr, g, "rx filtered");
    evcnt_attach_dynamic(&sc->sc_ev_tx, EVCNT_TYPE_MISC, nullptr, g, "tx frames");
    evcnt_attach_dynamic(&sc->sc_ev_txerr, EVCNT_TYPE_MISC, nullptr, g, "tx errors");
    evcnt_attach_dynamic(&sc->sc_ev_rxjoined, EVCNT_TYPE_MISC, nullptr, g, "rx joined segments");
    evcnt_attach_dynamic(&sc->sc_ev_rxfinished, EVCNT_TYPE_MISC, nullptr, g, "rx checksums completed");
    evcnt_attach_dynamic(&sc->sc_ev_txflat, EVCNT_TYPE_MISC, nullptr, g, "tx chains made flat");
}

void counters_detach(struct ltap_softc *sc)
{
    evcnt_detach(&sc->sc_ev_rx);
    evcnt_detach(&sc->sc_ev_rxerr);
    evcnt_detach(&sc->sc_ev_rxfilt);
    evcnt_detach(&sc->sc_ev_tx);
    evcnt_detach(&sc->sc_ev_txerr);
    evcnt_detach(&sc->sc_ev_rxjoined);
    evcnt_detach(&sc->sc_ev_rxfinished);
    evcnt_detach(&sc->sc_ev_txflat);
}

// Undoes an attach as far as it went (sc_fd >= 0, sc_irq > 0, ient registered ...).
void release(struct ltap_softc *sc, bool ient_registered)
{
    if (sc->sc_sdhook != nullptr)
        shutdownhook_disestablish(sc->sc_sdhook);
    sc->sc_sdhook = nullptr;
    ltap_txthread_stop(sc);
    if (sc->sc_irq > 0)
        plat_irq_detach(sc->sc_irq);
    sc->sc_irq = 0;
    if (ient_registered)
        interrupt_entry_remove(&sc->sc_ient, nullptr);
    if (sc->sc_attached) {
        struct ifnet *ifp = ltap_ifp(sc);
        ether_ifdetach(ifp);
        if_detach(ifp);
        ifmedia_delete_instance(&sc->sc_media, IFM_INSTANCE_ANY);
        sc->sc_attached = 0;
    }
    counters_detach(sc);
    if (sc->sc_fd >= 0)
        close(sc->sc_fd);
    sc->sc_fd = -1;
    if (sc->sc_txbuf != nullptr)
        free_bsd(sc->sc_txbuf, M_DEVBUF);
    sc->sc_txbuf = nullptr;
    if (sc->sc_tx_held != nullptr)
        m_freem(sc->sc_tx_held);
    sc->sc_tx_held = nullptr;
    ltap_rx_release(sc);
}

// The interface: an Ethernet interface named after the device, with one media word (the TAP
// has no PHY: automatic, always active).
void attach_interface(struct ltap_softc *sc)
{
    struct ifnet *ifp = ltap_ifp(sc);
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s", sc->sc_dev.dv_xname);
    ifp->if_softc = sc;
    if_flags_assign(ifp, IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = ltap_ioctl;
    ifp->if_init = ltap_init;
    ifp->if_stop = ltap_stop;
    ifp->if_start = ltap_start;
    ifp->if_snd.ifq_maxlen = LTAP_SNDQ_MAX;
    ifp->if_baudrate = 1000000000ull;
    sc->sc_ec.ec_capabilities = ETHERCAP_VLAN_MTU | ETHERCAP_JUMBO_MTU;
    ifmedia_init(&sc->sc_media, 0, ltap_media_change, ltap_media_status);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_AUTO, 0, nullptr);
    ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_1000_T | IFM_FDX, 0, nullptr);
    ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_AUTO);
    if_attach(ifp);
    // The start routine takes frames through the send queue's operations only: a queueing
    // discipline may run the queue.
    ifp->if_snd.altq_flags |= ALTQF_READY;
    ether_ifattach(ifp, sc->sc_cfg.mac);
    if (sc->sc_cfg.offload) {
        // Linux computes what the virtio header asks for: TCP and UDP checksums, and TCP
        // segments cut from one frame of up to 64 KiB, for IPv4 and IPv6. The IPv4 header
        // checksum stays ours. Towards us it leaves the same to us (ltap_rx.cpp).
        const uint64_t caps = IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4 | IFCAP_TSOv4 | IFCAP_CSUM_TCPv6 |
                              IFCAP_CSUM_UDPv6 | IFCAP_TSOv6;
        ifp->if_capabilities_tx = ifp->if_capenable_tx = caps;
        ifp->if_csum_flags_tx = if_csum_flags_of(caps);
        const uint64_t rx = IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4 | IFCAP_CSUM_TCPv6 | IFCAP_CSUM_UDPv6;
        ifp->if_capabilities_rx = ifp->if_capenable_rx = rx;
        ifp->if_csum_flags_rx = if_csum_flags_of(rx);
    }
    sc->sc_attached = 1;
    ltap_program_filter(sc);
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
    sc->sc_txbuf = static_cast<char *>(malloc_bsd(LTAP_FRAME_MAX, M_DEVBUF, 0));
    if (sc->sc_txbuf == nullptr) {
        aprint_normal(": no memory\n");
        return ENOMEM;
    }
    if (int err = ltap_open_tap(sc->sc_cfg.ifname, sc->sc_cfg.offload, &sc->sc_fd)) {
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
    attach_interface(sc);
    if (!sc->sc_cfg.tx_inline) {
        if (int err = ltap_txthread_start(sc))
            log(LOG_WARNING, "%s: no transmit thread (%s): frames are written inline", sc->sc_dev.dv_xname,
                std::strerror(err));
    }
    // The receive threads wait on the device themselves; where they cannot, the interrupt
    // thread goes on serving it.
    if (!sc->sc_cfg.irq_thread)
        (void)interrupt_entry_wait_with(&sc->sc_ient, sc->sc_irq, &sc->sc_wait_chid);
    sc->sc_sdhook = shutdownhook_establish(ltap_shutdown, sc);
    char mac[18];
    mac_text(sc->sc_cfg.mac, mac, sizeof mac);
    aprint_normal(": TAP %s, address %s%s%s\n", sc->sc_cfg.ifname, mac, sc->sc_cfg.promisc ? ", promiscuous" : "",
                  sc->sc_cfg.offload ? ", checksum and segmentation offload both ways" : "");
    return 0;
}

// With the other threads quiesced: no receive work of this device runs or starts.
int ltap_detach(struct device *dev, int)
{
    auto *sc = reinterpret_cast<struct ltap_softc *>(dev);
    release(sc, true);
    return 0;
}

int ltap_module_init(void *, struct korvan_self *selfp, char *options)
{
    self = selfp;
    struct device *dev = nullptr;
    int unit_given = 0;
    return dev_attach("ltap", options, &ltap_ca, nullptr, &unit_given, &dev, nullptr);
}

} // namespace

extern "C" KORVAN_EXPORT const module_entry korvan_drvr_entry = {MODULE_ENTRY_VERSION, 0, ltap_module_init};

extern "C" {

struct ltap_softc *ltap_lookup(const char *xname)
{
    struct device *dev = device_find_by_xname(xname);
    return dev != nullptr && dev->dv_cfattach == &ltap_ca ? reinterpret_cast<struct ltap_softc *>(dev) : nullptr;
}

} // extern "C"

// The TAP driver's control side: ioctls, init and stop, media, and the address filter, which
// the receive work reads and which is reprogrammed from the interface's flags and multicast
// ranges with the other threads quiesced.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstring>

#include "drivers/ltap/ltap_host.h"
#include "sys/kern/quiesce.h"
#include "sys/netif/if_ioctl.h"

namespace {

struct ltap_softc *softc_of(struct ifnet *ifp) { return static_cast<struct ltap_softc *>(ifp->if_softc); }

}  // namespace

extern "C" {

void ltap_program_filter(struct ltap_softc *sc)
{
    struct ifnet *ifp = ltap_ifp(sc);
    struct ltap_filter f;
    std::memset(&f, 0, sizeof f);
    if (const uint8_t *a = if_lladdr_bytes(ifp))
        std::memcpy(f.mac, a, 6);
    f.promisc = sc->sc_cfg.promisc || (ifp->if_flags & IFF_PROMISC) != 0;
    f.allmulti = sc->sc_cfg.allmulti || (ifp->if_flags & IFF_ALLMULTI) != 0;
    for (struct ether_multi *e = sc->sc_ec.ec_multiaddrs.lh_first; e != nullptr; e = e->enm_list.le_next)
        if (ltap_filter_add_range(&f, e->enm_addrlo, e->enm_addrhi) == ENOSPC) {
            f.allmulti = 1;   // more ranges than the table holds: take every multicast frame
            break;
        }
    // Checksums left to us and joined segments only while the frames are all for this host's
    // own stack (ltap_rx.cpp); the receive work finishes what was queued before a change.
    int offload = sc->sc_cfg.offload && !f.promisc;
    if (offload && !sc->sc_rx_offload && ltap_set_rx_offload(sc->sc_fd, 1) != 0)
        offload = 0;
    quiesce_all();
    sc->sc_filter = f;
    int was = sc->sc_rx_offload;
    sc->sc_rx_offload = offload;
    unquiesce_all();
    if (was && !sc->sc_rx_offload)
        (void)ltap_set_rx_offload(sc->sc_fd, 0);
}

int ltap_init(struct ifnet *ifp)
{
    struct ltap_softc *sc = softc_of(ifp);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    ltap_program_filter(sc);
    if_link_state_change(ifp, LINK_STATE_UP);
    return 0;
}

void ltap_stop(struct ifnet *ifp, int)
{
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    if_link_state_change(ifp, LINK_STATE_DOWN);
}

int ltap_media_change(struct ifnet *) { return 0; }

void ltap_media_status(struct ifnet *ifp, struct ifmediareq *req)
{
    req->ifm_status = IFM_AVALID;
    if (ifp->if_link_state == LINK_STATE_UP)
        req->ifm_status |= IFM_ACTIVE;
    req->ifm_active = IFM_ETHER | IFM_1000_T | IFM_FDX;
}

int ltap_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct ltap_softc *sc = softc_of(ifp);
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        return ifmedia_ioctl(ifp, static_cast<struct ifreq *>(data), &sc->sc_media, cmd);
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        int err = ether_ioctl(ifp, cmd, data);
        if (err == ENETRESET) {
            // The filter takes the new list; a reset request is no error to the client.
            if (ifp->if_flags & IFF_RUNNING)
                ltap_program_filter(sc);
            err = 0;
        }
        return err;
    }
    case SIOCSIFFLAGS: {
        int err = ether_ioctl(ifp, cmd, data);
        ltap_program_filter(sc);
        return err;
    }
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}

}  // extern "C"

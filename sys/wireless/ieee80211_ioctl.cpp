// The 802.11 ioctls: the control entry of the layer (the commands a driver does not serve
// itself), falling back to the Ethernet ioctls.
#include <cerrno>
#include <cstring>

#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {

int ieee80211_ioctl(struct ieee80211com *ic, unsigned long cmd, void *data)
{
    struct ifnet *ifp = ic->ic_ifp;
    auto *ifr = static_cast<struct ifreq *>(data);
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        return ifmedia_ioctl(ifp, ifr, &ic->ic_media, cmd);
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < 32 || ifr->ifr_mtu > 2290)
            return EINVAL;
        if_mtu_set(ifp, static_cast<uint64_t>(ifr->ifr_mtu));
        return 0;
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}

}  // extern "C"

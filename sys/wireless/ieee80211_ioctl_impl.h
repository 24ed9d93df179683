// What the 802.11 ioctl files share: copies of a request's embedded data, the privilege
// checks, the restart and reset results, and the request handlers of the other files.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "sys/netif/if.h"
#include "sys/wireless/ieee80211_ioctl.h"
#include "sys/wireless/ieee80211_var.h"

struct ifreq;

namespace ieee80211_ioc {

// Embedded data of the request: bounded by what the client sent or can take.
int copy_in(uint32_t ptr, void *dst, size_t len);
int copy_out(const void *src, uint32_t ptr, size_t len);

// The caller may read keys (the network privilege for interface secrets); the caller may
// set (the privileged interface request); the caller is the superuser.
bool may_read_keys(struct ieee80211com *ic);
int check_set(struct ieee80211com *ic, uint32_t cmd);
bool is_superuser();

inline bool up_and_running(const struct ifnet *ifp)
{
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}
// A setting the device must be re-initialised for: asked when the interface runs and roaming
// is automatic (the driver re-initialises on ENETRESET), nothing otherwise.
inline int restart_if_up(struct ieee80211com *ic)
{
    return up_and_running(ic->ic_ifp) && ic->ic_roaming == IEEE80211_ROAMING_AUTO ? ENETRESET : 0;
}
inline int reset_if_up(struct ieee80211com *ic)
{
    return up_and_running(ic->ic_ifp) ? ic->ic_reset(ic->ic_ifp) : 0;
}

// The channel of a request: 0xffff any, else an active channel (EINVAL otherwise).
int pick_channel(struct ieee80211com *ic, unsigned chan, struct ieee80211_channel **out);
// A WEP key of a global slot loaded with these bytes (0 or EINVAL).
int load_wep_key(struct ieee80211com *ic, int kid, const uint8_t *key, int len);
// The SSID a get reports: the BSS node's once past SCAN, else the desired one.
void current_ssid(struct ieee80211com *ic, const uint8_t **ssid, int *len);

int get80211(struct ieee80211com *ic, struct ieee80211req *req);
int set80211(struct ieee80211com *ic, struct ieee80211req *req);
int wi_get(struct ieee80211com *ic, struct ifreq *ifr);
int wi_set(struct ieee80211com *ic, struct ifreq *ifr);

}  // namespace ieee80211_ioc

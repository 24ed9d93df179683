/*
 * The media words of IEEE 802.11 interfaces (type IFM_IEEE80211): subtypes by rate, the phy
 * mode field and the operating-mode options. Shared by the layer, drivers and tools.
 */
#ifndef SYS_WIRELESS_IEEE80211_MEDIA_H
#define SYS_WIRELESS_IEEE80211_MEDIA_H

#include "sys/netif/if_media.h"

/* Subtypes. */
#define IFM_IEEE80211_FH1    3
#define IFM_IEEE80211_FH2    4
#define IFM_IEEE80211_DS2    5
#define IFM_IEEE80211_DS5    6
#define IFM_IEEE80211_DS11   7
#define IFM_IEEE80211_DS1    8
#define IFM_IEEE80211_DS22   9
#define IFM_IEEE80211_OFDM6  10
#define IFM_IEEE80211_OFDM9  11
#define IFM_IEEE80211_OFDM12 12
#define IFM_IEEE80211_OFDM18 13
#define IFM_IEEE80211_OFDM24 14
#define IFM_IEEE80211_OFDM36 15
#define IFM_IEEE80211_OFDM48 16
#define IFM_IEEE80211_OFDM54 17
#define IFM_IEEE80211_OFDM72 18
/* Options. */
#define IFM_IEEE80211_ADHOC   0x00000100
#define IFM_IEEE80211_HOSTAP  0x00000200
#define IFM_IEEE80211_MONITOR 0x00000400
#define IFM_IEEE80211_TURBO   0x00000800
#define IFM_FLAG0             0x01000000
/* The phy mode field. */
#define IFM_MMASK          0x00070000
#define IFM_MODE(x)        ((x) & IFM_MMASK)
#define IFM_IEEE80211_11A  0x00010000
#define IFM_IEEE80211_11B  0x00020000
#define IFM_IEEE80211_11G  0x00030000
#define IFM_IEEE80211_FH   0x00040000

#endif

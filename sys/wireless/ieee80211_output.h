/*
 * The elements the layer writes into the frames it builds (beacons, probe responses,
 * association frames) and the capability field; each returns the position after what it wrote.
 */
#ifndef SYS_WIRELESS_IEEE80211_OUTPUT_H
#define SYS_WIRELESS_IEEE80211_OUTPUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ieee80211com;
struct ieee80211_channel;
struct ieee80211_rateset;
struct ieee80211_wme_state;

uint16_t ieee80211_capinfo(struct ieee80211com *ic, const struct ieee80211_channel *chan);
uint8_t *ieee80211_add_ssid(uint8_t *frm, const uint8_t *ssid, unsigned len);
uint8_t *ieee80211_add_rates(uint8_t *frm, const struct ieee80211_rateset *rs);
uint8_t *ieee80211_add_xrates(uint8_t *frm, const struct ieee80211_rateset *rs);
uint8_t *ieee80211_add_erp(uint8_t *frm, struct ieee80211com *ic);
uint8_t *ieee80211_add_wpa(uint8_t *frm, struct ieee80211com *ic);
uint8_t *ieee80211_add_wme_info(uint8_t *frm);
uint8_t *ieee80211_add_wme_param(uint8_t *frm, const struct ieee80211_wme_state *wme);

#ifdef __cplusplus
}
#endif

#endif

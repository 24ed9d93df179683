/* The 802.11 wire header stays valid C: included and used from a C translation unit. */
#include "sys/wireless/ieee80211_wire.h"

int ieee80211_wire_c_hdrsize(const unsigned char *frame) { return ieee80211_hdrsize_of(frame); }

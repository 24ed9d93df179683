/*
 * The simulated radio's options (what dev_attach leaves of the -d options):
 *
 *   mac=A:B:C:D:E:F   the station address (default 02:00:00:00:<unit + 1>:00)
 *   port=N            the medium's UDP port to bind (default: any free one)
 *   bind=A.B.C.D      the address to bind it on (default 127.0.0.1)
 *   peer=A.B.C.D:N    where frames go (repeat for more peers, up to 8)
 *   netns=NAME        the Linux network namespace the medium's socket lives in (root only)
 *   pcap=/PATH        every frame sent and heard, written as a radiotap pcap
 *   mode=sta|hostap|adhoc|ahdemo|monitor   the operating mode at attach (default sta)
 *   ssid=TEXT         the desired SSID (up to 32 bytes)
 *   channel=N         the desired channel (an access point or IBSS starts there)
 *   signal=DBM        the signal the frames it sends carry, -100 to 0 (default -50); the
 *                     medium's verdict on a rate follows from it
 *   dwell=MS          time on each channel while scanning, 10 to 5000 (default 60)
 *   bands=bg|a|abg    the channel table (default bg: 2.4 GHz channels 1 to 14)
 *   rate=amrr|rssadapt  the rate control (default amrr)
 *   wme               the radio does WME (QoS)
 *   debug=N           the instance's debug mask
 *   budget=N          datagrams read per run of the receive work (1 to 1024, default 32)
 */
#ifndef DRIVERS_SIMRADIO_SIMRADIO_OPTIONS_H
#define DRIVERS_SIMRADIO_SIMRADIO_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#define SIMRADIO_MAX_PEERS 8
#define SIMRADIO_PATH_MAX  256

enum simradio_ratectl {
    SIMRADIO_AMRR = 0,
    SIMRADIO_RSSADAPT = 1
};

struct simradio_peer {
    uint32_t addr; /* network order */
    uint16_t port; /* host order */
};

struct simradio_config {
    uint8_t mac[6];
    uint32_t bind_addr; /* network order */
    uint16_t port;
    int npeers;
    struct simradio_peer peers[SIMRADIO_MAX_PEERS];
    char netns[64];
    char pcap[SIMRADIO_PATH_MAX];
    int opmode; /* enum ieee80211_opmode */
    char ssid[33];
    int ssid_len;
    int channel; /* 0: none */
    int signal;
    int dwell_ms;
    int band_a, band_bg;
    int ratectl;
    int wme;
    uint32_t debug;
    int budget;
};

/* Fills cfg from the option text (null: defaults for the unit); 0, or EINVAL with the reason. */
int simradio_parse_options(const char *options, int unit, struct simradio_config *cfg, char *why, size_t whylen);

#endif

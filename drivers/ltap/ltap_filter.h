/*
 * The hardware address filter: a TAP device hands over every frame on its link, so the
 * driver drops what a real card's filter would: unicast frames for another station unless
 * promiscuous, multicast frames outside the joined ranges unless all-multicast or
 * promiscuous. Frames shorter than an Ethernet header are errors.
 */
#ifndef DRIVERS_LTAP_LTAP_FILTER_H
#define DRIVERS_LTAP_LTAP_FILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ETHER_HDR_LEN
#define ETHER_HDR_LEN 14
#endif
#define LTAP_MCAST_RANGES 16

/* A joined range of multicast addresses, both ends included. */
struct ltap_mcast_range {
    uint8_t lo[6];
    uint8_t hi[6];
};

struct ltap_filter {
    uint8_t mac[6];
    int     promisc;
    int     allmulti;
    int     nranges;
    struct ltap_mcast_range ranges[LTAP_MCAST_RANGES];
};

enum ltap_verdict {
    LTAP_TAKE = 0,       /* for us */
    LTAP_RUNT = 1,       /* shorter than an Ethernet header: an error */
    LTAP_FILTERED = 2,   /* not for us: dropped */
};

enum ltap_verdict ltap_filter_frame(const struct ltap_filter *f, const uint8_t *frame, size_t len);

/* Joins a range (lo <= hi, both multicast); 0, EINVAL, or ENOSPC when the table is full. */
/* (A full table is the caller's cue to take every multicast frame instead.) */
int ltap_filter_add_range(struct ltap_filter *f, const uint8_t lo[6], const uint8_t hi[6]);

#ifdef __cplusplus
}
#endif

#endif

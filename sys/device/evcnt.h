/*
 * Event counters: named 64-bit counters that the stack and drivers keep on one list
 * (`allevents`) for reporting. Their owners increment them as plain counters; the list changes
 * only in stack context. The checksum counters of the protocols are attached at start from the
 * start-up table link_set_evcnts.
 */
#ifndef SYS_DEVICE_EVCNT_H
#define SYS_DEVICE_EVCNT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct evcnt {
    uint64_t ev_count;
    struct evcnt  *ev_next;             /* allevents */
    struct evcnt **ev_prevp;
    uint8_t  ev_type;                   /* EVCNT_TYPE_* */
    uint8_t  ev_grouplen;               /* strlen of the group, cut to 8 bits */
    uint8_t  ev_namelen;
    const struct evcnt *ev_parent;
    const char *ev_group;
    const char *ev_name;
};

#define EVCNT_TYPE_ANY  0
#define EVCNT_TYPE_MISC 1
#define EVCNT_TYPE_INTR 2
#define EVCNT_TYPE_TRAP 3

/* A counter for the start-up table or a static attach. */
#define EVCNT_INITIALIZER(type, parent, group, name) \
    { 0, NULL, NULL, (type), 0, 0, (parent), (group), (name) }

struct evcntlist {
    struct evcnt  *first;
    struct evcnt **lastp;
};
extern struct evcntlist allevents;

/* Clears the record, fills type, parent, group and name, and attaches it. */
void evcnt_attach_dynamic(struct evcnt *ev, int type, const struct evcnt *parent, const char *group,
                          const char *name);
/* Records the lengths of group and name and appends the counter to allevents. */
void evcnt_attach_static(struct evcnt *ev);
/* Unlinks the counter (a counter not on the list is left alone). */
void evcnt_detach(struct evcnt *ev);
/* Attaches the start-up counters (once). */
void evcnt_init(void);

/* The start-up table: null entries are placeholders and are skipped. */
extern struct evcnt *const link_set_evcnts[];
extern const int link_set_evcnts_count;

/* The checksum counters of the start-up table, counted by IPv4, TCP and UDP input. */
extern struct evcnt ip_swcsum, ip_hwcsum_ok, ip_hwcsum_bad;
extern struct evcnt tcp_swcsum, tcp_hwcsum_data, tcp_hwcsum_ok, tcp_hwcsum_bad;
extern struct evcnt tcp6_swcsum, tcp6_hwcsum_data, tcp6_hwcsum_ok, tcp6_hwcsum_bad;
extern struct evcnt udp_swcsum, udp_hwcsum_data, udp_hwcsum_ok, udp_hwcsum_bad;
extern struct evcnt udp6_swcsum, udp6_hwcsum_data, udp6_hwcsum_ok, udp6_hwcsum_bad;

#ifdef __cplusplus
}
#endif

#endif

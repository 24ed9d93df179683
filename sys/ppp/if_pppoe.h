/*
 * PPP over Ethernet (RFC 2516): the interfaces pppoe0, pppoe1, ... of the cloner "pppoe",
 * each a synchronous-PPP interface bound to one Ethernet interface. A unit is a client (it
 * discovers a concentrator when LCP asks for its lower layer) or, marked passive, a
 * concentrator that answers a client's discovery. Discovery frames (0x8863) and session
 * frames (0x8864) arrive on the two input queues Ethernet input fills; everything runs in the
 * stack context.
 *
 * What comes back from the wire is checked against what the unit sent: a reply's Host-Uniq
 * (four random bytes the unit draws for each discovery), the concentrator's source address
 * from its PADO on, and the session id with that address for session frames and PADT.
 */
#ifndef SYS_PPP_IF_PPPOE_H
#define SYS_PPP_IF_PPPOE_H

#include <stdint.h>

#include "sys/kern/callout.h"
#include "sys/kern/intrq.h"
#include "sys/ppp/if_sppp.h"
#include "sys/ppp/pppoe_queues.h"
#include "sys/ppp/pppoe_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPPOE_STATE_INITIAL   0
#define PPPOE_STATE_PADI_SENT 1   /* a concentrator: PADO sent */
#define PPPOE_STATE_PADR_SENT 2
#define PPPOE_STATE_SESSION   3
#define PPPOE_STATE_CLOSING   4

#define PPPOE_IDENT_LEN 4          /* Host-Uniq we send, AC-Cookie we send as concentrator */
#define PPPOE_NAME_MAX  255        /* Service-Name and AC-Name */
#define PPPOE_COOKIE_MAX 255       /* what we keep of a concentrator's AC-Cookie */
#define PPPOE_HUNIQUE_MAX 255      /* what we keep of a client's Host-Uniq */

struct pppoe_softc {
    struct sppp sc_sppp;                 /* first: the interface and the PPP state */
    struct pppoe_softc *sc_next;         /* pppoe_softc_list */
    struct pppoe_softc **sc_prevp;
    struct ifnet *sc_eth_if;             /* the Ethernet interface, or null */
    int sc_state;
    uint8_t sc_dest[6];                  /* the peer's address; broadcast while unknown */
    uint16_t sc_session;
    char *sc_service_name;               /* null: an empty tag */
    uint8_t sc_service_name_len;
    char *sc_concentrator_name;          /* null: none asked for */
    uint8_t sc_concentrator_name_len;
    uint8_t *sc_ac_cookie;               /* from PADO (client) */
    int sc_ac_cookie_len;
    uint8_t *sc_hunique;                 /* the client's Host-Uniq (concentrator) */
    int sc_hunique_len;
    uint8_t sc_ident[PPPOE_IDENT_LEN];   /* our Host-Uniq, or our AC-Cookie as concentrator */
    struct callout sc_timeout;
    int sc_padi_retried;
    int sc_padr_retried;
};

/* The parameter record (560 bytes) and the session record (32 bytes). */
#define PPPOESETPARMS 0x8230696eu
#define PPPOEGETPARMS 0xc230696fu
#define PPPOEGETSESSION 0xc0206970u
struct pppoediscparms {
    char ifname[16];
    char eth_ifname[16];
    uint32_t ac_name_ptr;        /* ignored */
    uint32_t ac_name_len;
    uint32_t service_name_ptr;   /* ignored */
    uint32_t service_name_len;
    char ac_name[256];
    char service_name[256];
};
struct pppoeconnectionstate {
    char ifname[16];
    uint32_t state;
    uint32_t session_id;
    uint32_t padi_retry_no;
    uint32_t padr_retry_no;
};
#ifdef __cplusplus
static_assert(sizeof(struct pppoediscparms) == 560, "the parameter record is 560 bytes");
static_assert(sizeof(struct pppoeconnectionstate) == 32, "the session record is 32 bytes");
#endif

/* Counters of what discovery and session input refused, for tests and statistics. */
struct pppoe_drops {
    uint64_t short_frames;      /* too short, bad version, content past the frame */
    uint64_t bad_tags;          /* a tag running past the payload */
    uint64_t unmatched;         /* no unit of ours: unknown Host-Uniq, session or cookie */
    uint64_t wrong_source;      /* from another address than the unit's peer */
    uint64_t unexpected;        /* a code the unit's state does not take */
    uint64_t error_tags;
};
extern struct pppoe_drops pppoe_drops;

#ifdef __cplusplus
}
#endif

#endif

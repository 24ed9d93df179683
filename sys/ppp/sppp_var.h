/*
 * What the synchronous PPP layer's files share: the control-protocol table, the automaton's
 * events, the packet senders, the option walk and the debug helpers. Stack context only.
 */
#ifndef SYS_PPP_SPPP_VAR_H
#define SYS_PPP_SPPP_VAR_H

#include <stddef.h>
#include <stdint.h>

#include "sys/ppp/if_sppp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control-protocol flags. */
#define CP_LCP  0x01
#define CP_AUTH 0x02
#define CP_NCP  0x04
#define CP_QUAL 0x08

/* RCR results. */
#define RCR_MALICIOUS (-1)
#define RCR_NAK_SENT  0
#define RCR_ACK_SENT  1

struct sppp_cp {
    uint16_t proto;
    uint8_t protoidx;
    uint8_t flags;
    const char *name;
    void (*Up)(struct sppp *sp);
    void (*Down)(struct sppp *sp);
    void (*Open)(struct sppp *sp);
    void (*Close)(struct sppp *sp);
    void (*TO)(void *sp);
    /* Configure-Request received: RCR_*. `h` is the control packet (header first), `len` its
     * checked length. */
    int (*RCR)(struct sppp *sp, const uint8_t *h, int len);
    void (*RCN_rej)(struct sppp *sp, const uint8_t *h, int len);
    void (*RCN_nak)(struct sppp *sp, const uint8_t *h, int len);
    void (*tlu)(struct sppp *sp);
    void (*tld)(struct sppp *sp);
    void (*tls)(struct sppp *sp);
    void (*tlf)(struct sppp *sp);
    void (*scr)(struct sppp *sp);
};

extern const struct sppp_cp cp_lcp, cp_ipcp, cp_ipv6cp, cp_pap, cp_chap;
extern const struct sppp_cp *const sppp_cps[IDX_COUNT];

/* Automaton (sppp_cp.cpp). */
void sppp_cp_change_state(const struct sppp_cp *cp, struct sppp *sp, int newstate);
void sppp_up_event(const struct sppp_cp *cp, struct sppp *sp);
void sppp_down_event(const struct sppp_cp *cp, struct sppp *sp);
void sppp_open_event(const struct sppp_cp *cp, struct sppp *sp);
void sppp_close_event(const struct sppp_cp *cp, struct sppp *sp);
void sppp_to_event(const struct sppp_cp *cp, struct sppp *sp);
void sppp_cp_input(const struct sppp_cp *cp, struct sppp *sp, struct mbuf *m);
void sppp_cp_send(struct sppp *sp, uint16_t proto, uint8_t type, uint8_t ident, size_t len, const void *data);
/* A control packet of the layer's own (PAP, CHAP, Cisco): queued on the control queue and
 * output started; false when the queue was full (counted). `extra` is what the byte counter
 * adds beyond the packet. */
int sppp_queue_control(struct sppp *sp, struct mbuf *m, uint32_t extra);
/* The PPP header of a control packet: 2 or 4 bytes written at h; its length. */
size_t sppp_put_header(const struct sppp *sp, uint8_t *h, uint16_t proto);
void sppp_null(struct sppp *sp);
int sppp_ncp_check(struct sppp *sp);
void sppp_start_output(struct sppp *sp);
int sppp_debugging(const struct sppp *sp);

/* An option walk over `len` bytes at p: 1 with the option's type and length (at least 2,
 * within the bytes) and the offset advanced, 0 at the end, -1 for an option whose length is
 * below 2 or runs past the end. */
int sppp_option_next(const uint8_t *p, size_t len, size_t *off, uint8_t *type, uint8_t *olen);

/* Debug helpers. */
const char *sppp_state_name(int state);
const char *sppp_phase_name(int phase);
const char *sppp_cp_type_name(uint8_t type);
const char *sppp_proto_name(uint16_t proto);
const char *sppp_lcp_opt_name(uint8_t opt);
const char *sppp_ipcp_opt_name(uint8_t opt);
const char *sppp_ipv6cp_opt_name(uint8_t opt);
void sppp_print_bytes(const uint8_t *p, size_t len);
/* Printable bytes as they are, others as \x.., at most `len` bytes: peer text is never taken
 * as a terminated string. */
void sppp_print_string(const char *p, size_t len);
/* Peer text fit for a log line: its printable bytes, the others as \xNN, cut to the buffer. */
const char *sppp_safe_text(const char *p, size_t len, char *out, size_t outsz);
const char *sppp_dotted_quad(uint32_t addr, char buf[16]);

/* LCP (sppp_lcp.cpp). */
void sppp_lcp_check_and_close(struct sppp *sp);
void sppp_phase_network(struct sppp *sp);
void sppp_set_phase(struct sppp *sp, int phase);
void sppp_lcp_defaults(struct sppp *sp);
/* Both directions of authentication are done (or not required). */
int sppp_auth_complete(const struct sppp *sp);
/* The smallest peer MRU the layer takes: below it the MTU would be useless to IPv4. */
#define SPPP_MIN_PEER_MRU 128

/* IPCP and IPv6CP (sppp_ncp.cpp). */
void sppp_get_ip_addrs(struct sppp *sp, uint32_t *src, uint32_t *dst, uint32_t *mask);
/* The first link-local IPv6 address: 1 with it in `src` (16 bytes), else 0. */
int sppp_get_ip6_ll(struct sppp *sp, uint8_t src[16]);

/* PAP and CHAP (sppp_auth.cpp). */
void sppp_pap_input(struct sppp *sp, struct mbuf *m);
void sppp_chap_input(struct sppp *sp, struct mbuf *m);
void sppp_auth_free(struct sppp_auth *a);
/* A string stored for an authentication record: 0, ENAMETOOLONG over AUTHNAMELEN_MAX bytes,
 * ENOMEM. The old one is wiped and freed. */
int sppp_auth_set(char **dst, uint8_t *dst_len, const uint8_t *src, size_t len);

/* Interface (sppp_if.cpp). */
uint32_t sppp_uptime(void);
void sppp_cisco_send(struct sppp *sp, uint32_t type, uint32_t par1, uint32_t par2);

#ifdef __cplusplus
}
#endif

#endif

/*
 * What the encapsulation table calls of IPv6 while IPv6 is absent: the control-input record of
 * ICMPv6 errors, the errno map of control commands, raw IPv6 input and control input, and the
 * path-MTU update. Weak definitions in inet6_encap.cpp; the IPv6 subsystem's replace them.
 */
#ifndef SYS_STANDIN_INET6_ENCAP_H
#define SYS_STANDIN_INET6_ENCAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct sockaddr;

/* The third argument of IPv6 control inputs. */
struct ip6ctlparam {
    struct mbuf *ip6c_m;             /* the ICMPv6 packet */
    void *ip6c_icmp6;                /* its ICMPv6 header */
    void *ip6c_ip6;                  /* the offending IPv6 header, or null */
    int ip6c_off;                    /* offset of what follows that header */
    const struct sockaddr *ip6c_src; /* source and destination (sockaddr_in6) */
    const struct sockaddr *ip6c_dst;
    const void *ip6c_finaldst; /* final destination address (16 bytes) */
    void *ip6c_cmdarg;
    uint8_t ip6c_nxt; /* next-header byte */
};

#define PRC6_NCMDS 21
extern const int inet6ctlerrmap[PRC6_NCMDS];

/* Raw IPv6 input: (packet slot, offset slot, protocol) → 257 (done), consumes the packet. */
int rip6_input(struct mbuf **mp, int *offp, int proto);
void *rip6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
/* Records the MTU of a packet-too-big notice (validated: an entry claims the offending packet). */
void icmp6_mtudisc_update(struct ip6ctlparam *ip6cp, int validated);

#ifdef __cplusplus
}
#endif

#endif

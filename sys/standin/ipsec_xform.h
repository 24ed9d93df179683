/*
 * What the key engine needs of the IPsec transforms and the IPsec policy code until they are
 * built: the transform switch record and its set-up (`xform_init`), the transforms' algorithm
 * tables, a request's effective level and the policy-cache generation bump. Every definition
 * is weak: the IPsec subsystem's own replaces it.
 */
#ifndef SYS_STANDIN_IPSEC_XFORM_H
#define SYS_STANDIN_IPSEC_XFORM_H

#include <stdint.h>
#include "sys/cryptofw/xform.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct secasv;
struct ipsecrequest;

/* Transform types. */
#define XF_IP4          1
#define XF_AH           2
#define XF_ESP          3
#define XF_TCPSIGNATURE 5
#define XF_IPCOMP       6

/* Transform flags. */
#define XFT_AUTH 0x0001
#define XFT_CONF 0x0100
#define XFT_COMP 0x1000

struct xformsw {
    uint16_t xf_type;
    uint16_t xf_flags;
    const char *xf_name;
    int (*xf_init)(struct secasv *sav, const struct xformsw *xsp);
    int (*xf_zeroize)(struct secasv *sav);
    int (*xf_input)(struct mbuf *m, const struct secasv *sav, int skip, int protoff);
    int (*xf_output)(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **mp, int skip, int protoff);
    struct xformsw *xf_next;
};

/* Gives the SA its transform of that type (an SA that has one keeps it): 0 or an errno. */
int xform_init(struct secasv *sav, int xftype);

/* PF_KEY algorithm numbers to descriptors, or none. */
const struct auth_hash *ah_algorithm_lookup(int alg);
const struct enc_xform *esp_algorithm_lookup(int alg);
const struct comp_algo *ipcomp_algorithm_lookup(int alg);

/* A request's level as output applies it: use (1) or require (2). */
unsigned ipsec_get_reqlevel(const struct ipsecrequest *isr);
/* Every socket's policy cache is out of date. */
void ipsec_invalpcbcacheall(void);

#ifdef __cplusplus
}
#endif

#endif

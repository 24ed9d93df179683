// What IPsec's own files share and nothing outside sys/netipsec uses: diagnostics gated by
// ipsec_debug, the counters each security protocol keeps in its own block, and the SA and
// address texts of log lines.
#pragma once

#include <cstdint>

#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

struct mbuf;

// Printed only with ipsec_debug set.
void ipsec_dprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The counters common to the three protocols, in the block of each.
struct ipsec_proto_stats {
    uint64_t *block;
    int input, pdrops, hdrops, notdb, noxform, nopf, badkcr, qfull;
    void inc(int which) const { block[which]++; }
};
// AH (51), ESP (50); anything else counts in IPComp's block.
const ipsec_proto_stats &ipsec_stats_of(int sproto);

// The SA's destination as text and its SPI in host order, for "%s/%08lx".
const char *ipsec_sa_dst(const struct secasv *sav);
unsigned long ipsec_sa_spi(const struct secasv *sav);

// The NAT-traversal ports a UDP input path tagged the packet with (network order), or 0, 0.
void ipsec_natt_ports(struct mbuf *m, uint16_t *sport, uint16_t *dport);

// The SA a crypto callback was dispatched for, found again (it may have gone meanwhile).
struct secasv *ipsec_sa_again(struct tdb_crypto *tc, uint16_t sport, uint16_t dport);

// What a transform's crypto callbacks count (in its statistics array) when a request comes
// back unusable, and how their debugging output names it.
struct xform_cb_counts {
    uint64_t *stats;
    int notdb, noxform, crypto;
    bool name_sa;       // the expiry message names the SA
    const char *badbuf; // the message for a request that came back without its buffer
};

// A callback that cannot go on: the SA (when held), the packet, the request and its context go.
int xform_cb_fail(struct cryptop *crp, struct tdb_crypto *tc, struct mbuf *m, struct secasv *sav, int error);

// The first steps every transform callback takes: the SA found again and the request's
// outcome. 0 with *savp set to go on; otherwise the callback's result (resubmitted, or failed
// and freed).
int xform_cb_begin(struct cryptop *crp, struct tdb_crypto *tc, struct mbuf *m, bool input, const char *who,
                   const struct xform_cb_counts &counts, struct secasv **savp);

// Output requests hold their policy (and so the request chain) while the crypto framework has
// the packet: a policy deleted meanwhile stays in memory until the callback lets it go.
void ipsec_hold_request(struct tdb_crypto *tc, struct ipsecrequest *isr);
void ipsec_release_request(struct tdb_crypto *tc);

// The tag of processing done under an SA, made from it.
struct m_tag *ipsec_done_tag_make(int type, const struct secasv *sav, bool whole_address);

// Socket addresses (port 0) of a packet's address: IPv4's, and IPv6's with the zone a scoped
// address carries inside it (link-local unicast, link-local multicast) moved to the scope id.
void ipsec_sa_from_ip4(union sockaddr_union *sa, const uint8_t *addr);
void ipsec_sa_from_ip6(union sockaddr_union *sa, const uint8_t *addr);
bool ipsec_ip6_zone_embedded(const uint8_t *addr);

// IPsec input: an AH, ESP or IPComp packet from IPv4 or IPv6 input (or ESP taken out of UDP)
// finds its SA by destination, protocol and SPI and goes to the SA's transform; when the
// transform has finished, the completion step fixes the IP header, records the SA the packet
// was processed under, and gives the packet back: IPv4 packets queued on ipintrq again, IPv6
// packets handed straight to the next header's input. Nothing here answers the sender: a
// packet that cannot be taken is counted and dropped.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/esp_wire.h"
#include "sys/netipsec/ipcomp_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket_defs.h"

// Carries a packet through IPsec input in two halves. The IPv4 and IPv6 entries work out where the
// IPsec header starts and which byte names it, then hand over to ipsec_common_input, which holds
// an SA reference only for the length of the transform's xf_input call. Transforms that wait for
// the crypto framework therefore resume through xform_cb_begin, which looks the SA up again from
// the request's context, and give up through xform_cb_fail. The two completion callbacks then take
// the processed packet, and with it the duty to free it or pass it on. Drops are counted in the
// block that ipsec_stats_of picks for the protocol.
extern "C" struct pfil_head inet6_pfil_hook;  // IPv6 input's packet-filter head

namespace {

// The indexes must follow the member order of ipsec_proto_stats. They are all plain ints, so two
// swapped entries would still compile and count the wrong event.
constexpr ipsec_proto_stats kAhStats = {ahstat,          AH_STAT_INPUT, AH_STAT_PDROPS, AH_STAT_HDROPS, AH_STAT_NOTDB,
                                        AH_STAT_NOXFORM, AH_STAT_NOPF,  AH_STAT_BADKCR, AH_STAT_QFULL};
constexpr ipsec_proto_stats kEspStats = {espstat,         ESP_STAT_INPUT,  ESP_STAT_PDROPS,
                                         ESP_STAT_HDROPS, ESP_STAT_NOTDB,  ESP_STAT_NOXFORM,
                                         ESP_STAT_NOPF,   ESP_STAT_BADKCR, ESP_STAT_QFULL};
constexpr ipsec_proto_stats kIpcompStats = {ipcompstat,         IPCOMP_STAT_INPUT,  IPCOMP_STAT_PDROPS,
                                            IPCOMP_STAT_HDROPS, IPCOMP_STAT_NOTDB,  IPCOMP_STAT_NOXFORM,
                                            IPCOMP_STAT_NOPF,   IPCOMP_STAT_BADKCR, IPCOMP_STAT_QFULL};

bool protocol_enabled(int sproto)
{
    switch (sproto) {
    case IPPROTO_ESP:
        return esp_enable != 0;
    case IPPROTO_AH:
        return ah_enable != 0;
    // Any protocol other than ESP and AH is governed by the IPComp switch, matching the fallback
    // in ipsec_stats_of.
    default:
        return ipcomp_enable != 0;
    }
}

// The SPI the packet names, as SAs store it: ESP's first word, AH's second, IPComp's CPI.
uint32_t packet_spi(struct mbuf *m, int skip, int sproto)
{
    uint8_t b[4];
    switch (sproto) {
    case IPPROTO_ESP:
        m_copydata(m, skip, 4, b);
        break;
    case IPPROTO_AH:
        m_copydata(m, skip + AHH_SPI, 4, b);
        break;
    default: {
        // A CPI is only two bytes, so it is read as a big-endian number (bytes 12 34 give 0x1234)
        // and then converted to the form SAs are looked up by.
        m_copydata(m, skip + IPCOMPH_CPI, 2, b);
        return ipcomp_cpi_to_spi_raw(get_be16(b, 0));
    }
    }
    uint32_t spi;
    // The four bytes keep their wire order; ntoh32 is applied only when an SPI is printed.
    std::memcpy(&spi, b, 4);
    return spi;
}

// Unknown SPIs come from anyone: their diagnostics are limited to a few a second.
bool nosa_report_allowed()
{
    // Shared by all callers, so the limit of ten a second is a total over every protocol and SPI,
    // not one for each.
    static struct timeval last;
    static int count;
    return ppsratecheck(&last, &count, 10) != 0;
}

void count_queue_full(const struct secasv *sav)
{
    ipsec_stats_of(sav->sah->saidx.proto).inc(ipsec_stats_of(sav->sah->saidx.proto).qfull);
}

// Records the SA a packet was processed under (AH and ESP only): a new input-done tag, or the
// transform's input-crypto-done tag retyped.
int record_processing(struct mbuf *m, const struct secasv *sav, struct m_tag *mt, bool whole_address,
                      const char *fail_text)
{
    int sproto = sav->sah->saidx.proto;
    // The tag is not prepended on this path, so mt must already hang on the packet. This test
    // comes before the protocol test, so a tag handed in for IPComp is retyped too.
    if (mt != nullptr) {
        mt->m_tag_id = IPSEC_TAG_IN_DONE;
        return 0;
    }
    // IPComp without a tag is a success that leaves no record.
    if (sproto != IPPROTO_ESP && sproto != IPPROTO_AH)
        return 0;
    struct m_tag *tag = ipsec_done_tag_make(IPSEC_TAG_IN_DONE, sav, whole_address);
    if (tag == nullptr) {
        ipsec_dprintf("%s", fail_text);
        const ipsec_proto_stats &st = ipsec_stats_of(sproto);
        st.inc(st.hdrops);
        // The packet is not freed here; both completion callbacks free it when the result is
        // nonzero.
        return ENOMEM;
    }
    m_tag_prepend(m, tag);
    return 0;
}

}  // namespace

void ipsec_dprintf(const char *fmt, ...)
{
    if (!ipsec_debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

const ipsec_proto_stats &ipsec_stats_of(int sproto)
{
    switch (sproto) {
    case IPPROTO_ESP:
        return kEspStats;
    case IPPROTO_AH:
        return kAhStats;
    default:
        return kIpcompStats;
    }
}

const char *ipsec_sa_dst(const struct secasv *sav)
{
    return ipsec_address(&sav->sah->saidx.dst);
}
unsigned long ipsec_sa_spi(const struct secasv *sav)
{
    return ntoh32(sav->spi);
}

void ipsec_natt_ports(struct mbuf *m, uint16_t *sport, uint16_t *dport)
{
    *sport = *dport = 0;
    if (m == nullptr)
        return;
    // The tag holds the source port and then the destination port, two bytes each, so a shorter
    // one is ignored and both ports stay 0.
    if (struct m_tag *t = m_tag_find(m, IPSEC_TAG_NATT_PORTS, nullptr); t != nullptr && t->m_tag_len >= 4) {
        std::memcpy(sport, m_tag_data(t), 2);
        std::memcpy(dport, static_cast<uint8_t *>(m_tag_data(t)) + 2, 2);
    }
}

// The key comes from the request's own context, not from a kept SA pointer, so the lookup works
// even when the SA has been deleted. A result that is not null carries a reference the caller must
// give back.
struct secasv *ipsec_sa_again(struct tdb_crypto *tc, uint16_t sport, uint16_t dport)
{
    return KEY_ALLOCSA(&tc->tc_dst, tc->tc_proto, tc->tc_spi, sport, dport);
}

int xform_cb_fail(struct cryptop *crp, struct tdb_crypto *tc, struct mbuf *m, struct secasv *sav, int error)
{
    if (sav != nullptr)
        KEY_FREESAV(&sav);
    m_freem(m);
    // Must come before tdb_crypto_free, because the held policy is reached through tc.
    ipsec_release_request(tc);
    tdb_crypto_free(tc);
    crypto_freereq(crp);
    return error;
}

// Callers must test *savp and not just the result: a resubmitted request also returns 0, but with
// *savp null, and crp, tc and m must then be left alone.
int xform_cb_begin(struct cryptop *crp, struct tdb_crypto *tc, struct mbuf *m, bool input, const char *who,
                   const struct xform_cb_counts &counts, struct secasv **savp)
{
    uint16_t sport = 0, dport = 0;
    // Input SAs were first looked up with the NAT-traversal ports, so the same ports are needed to
    // find them again; output looks up with 0, 0. The packet may still be null here, which
    // ipsec_natt_ports accepts.
    if (input)
        ipsec_natt_ports(m, &sport, &dport);
    struct secasv *sav = ipsec_sa_again(tc, sport, dport);
    *savp = nullptr;
    if (sav == nullptr) {
        counts.stats[counts.notdb]++;
        if (counts.name_sa)
            ipsec_dprintf("%s: SA expired while in crypto (SA %s/%08lx proto %u)\n", who, ipsec_address(&tc->tc_dst),
                          static_cast<unsigned long>(ntoh32(tc->tc_spi)), static_cast<unsigned>(tc->tc_proto));
        else
            ipsec_dprintf("%s: SA expired while in crypto\n", who);
        return xform_cb_fail(crp, tc, m, nullptr, ENOBUFS);
    }
    if (crp->crp_etype != 0) {
        // The request may come back with a different session id. Storing it lets later packets of
        // this SA use it; an SA whose id is 0 has no session to update.
        if (sav->tdb_cryptoid != 0)
            sav->tdb_cryptoid = crp->crp_sid;
        if (crp->crp_etype == EAGAIN) {
            // The reference goes before the request is dispatched again, because the next callback
            // takes its own. That is also why a failed dispatch passes a null SA to xform_cb_fail.
            KEY_FREESAV(&sav);
            int error = crypto_dispatch(crp);
            if (error != 0)
                return xform_cb_fail(crp, tc, m, nullptr, error);
            return 0;
        }
        counts.stats[counts.noxform]++;
        ipsec_dprintf("%s: crypto error %d\n", who, crp->crp_etype);
        return xform_cb_fail(crp, tc, m, sav, crp->crp_etype);
    }
    // Checked after crp_etype, so a missing buffer is counted as such only when the framework
    // reported no error.
    if (m == nullptr) {
        counts.stats[counts.crypto]++;
        ipsec_dprintf("%s: %s\n", who, counts.badbuf);
        return xform_cb_fail(crp, tc, m, sav, EINVAL);
    }
    *savp = sav;
    return 0;
}

struct m_tag *ipsec_done_tag_make(int type, const struct secasv *sav, bool whole_address)
{
    struct m_tag *tag = m_tag_get(type, sizeof(struct ipsec_done_tag), M_DONTWAIT);
    if (tag == nullptr)
        return nullptr;
    auto *t = static_cast<struct ipsec_done_tag *>(m_tag_data(tag));
    // Zeroed first because a copy of sa_len bytes leaves the rest of the union unwritten: an IPv4
    // address fills 16 bytes and the remainder stays 0.
    std::memset(t, 0, sizeof *t);
    t->spi = sav->spi;
    const union sockaddr_union &dst = sav->sah->saidx.dst;
    size_t n = whole_address ? sizeof dst : dst.sa.sa_len;
    // The length is capped at the size of the union, so an oversized sa_len cannot write past the
    // tag.
    std::memcpy(&t->dst, &dst, n > sizeof dst ? sizeof dst : n);
    t->proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    return tag;
}

extern "C" {

// Takes over the packet on every path, so callers must not touch m afterwards. skip is the offset
// of the IPsec header and protoff that of the byte naming it.
int ipsec_common_input(struct mbuf *m, int skip, int protoff, int af, int sproto)
{
    const ipsec_proto_stats &st = ipsec_stats_of(sproto);
    st.inc(st.input);
    if (!protocol_enabled(sproto)) {
        m_freem(m);
        st.inc(st.pdrops);
        return EOPNOTSUPP;
    }
    // Eight bytes cover whatever packet_spi reads, since AH's SPI is the second word. With skip
    // 20, a packet of 27 bytes is dropped and one of 28 goes on.
    if (m->m_pkthdr.len - skip < 8) {
        m_freem(m);
        st.inc(st.hdrops);
        ipsec_dprintf("ipsec_common_input: packet too small\n");
        return EINVAL;
    }
    uint32_t spi = packet_spi(m, skip, sproto);
    uint16_t sport, dport;
    ipsec_natt_ports(m, &sport, &dport);
    union sockaddr_union dst;
    // Port, scope id and padding must be 0, as the lookup is handed the whole address.
    std::memset(&dst, 0, sizeof dst);
    switch (af) {
    case AF_INET:
        dst.sa.sa_len = 16;
        dst.sa.sa_family = AF_INET;
        m_copydata(m, IPH_DST, 4, dst.sa_space + PFKEY_SIN_ADDR);
        break;
    case AF_INET6:
        dst.sa.sa_len = 28;
        dst.sa.sa_family = AF_INET6;
        m_copydata(m, IP6H_DST, 16, dst.sa_space + PFKEY_SIN6_ADDR);
        break;
    default:
        ipsec_dprintf("ipsec_common_input: unsupported protocol family %u\n", static_cast<unsigned>(af));
        m_freem(m);
        st.inc(st.nopf);
        return EPFNOSUPPORT;
    }
    struct secasv *sav = KEY_ALLOCSA(&dst, static_cast<unsigned>(sproto), spi, sport, dport);
    if (sav == nullptr) {
        // ipsec_debug is tested first, so the rate limiter is not touched while diagnostics are
        // off.
        if (ipsec_debug && nosa_report_allowed())
            printf("ipsec_common_input: no key association found for SA %s/%08lx/%u\n", ipsec_address(&dst),
                   static_cast<unsigned long>(ntoh32(spi)), static_cast<unsigned>(sproto));
        st.inc(st.notdb);
        m_freem(m);
        return ENOENT;
    }
    if (sav->tdb_xform == nullptr) {
        ipsec_dprintf("ipsec_common_input: attempted to use uninitialized SA %s/%08lx/%u\n", ipsec_address(&dst),
                      static_cast<unsigned long>(ntoh32(spi)), static_cast<unsigned>(sproto));
        st.inc(st.noxform);
        KEY_FREESAV(&sav);
        m_freem(m);
        return ENXIO;
    }
    // The transform owns the packet from here. The SA reference is dropped as soon as it returns,
    // even if a crypto request is still pending.
    int error = sav->tdb_xform->xf_input(m, sav, skip, protoff);
    KEY_FREESAV(&sav);
    return error;
}

void ipsec4_common_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    // The variable arguments must be two ints, header offset first and protocol second. Options do
    // not move the IPv4 protocol byte, so IPH_P serves for every header length.
    int off = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    ipsec_common_input(m, off, IPH_P, AF_INET, proto);
}

int ipsec6_common_input(struct mbuf **mp, int *offp, int proto)
{
    struct mbuf *m = *mp;
    int off = *offp;
    // An offset below 40 would lie inside the IPv6 header itself.
    if (off < IP6_HDR_LEN) {
        ipsec_dprintf("ipsec6_common_input: bad offset %u\n", static_cast<unsigned>(off));
        m_freem(m);
        *mp = nullptr;
        return IPPROTO_DONE;
    }
    int protoff = IP6H_NXT;
    if (off > IP6_HDR_LEN) {
        // The byte that names this header is the next-header byte of the header before it.
        uint8_t type;
        m_copydata(m, IP6H_NXT, 1, &type);
        int at = IP6_HDR_LEN;
        int l = 0;
        // Walks the extension headers until one ends at or past off. With 8 bytes of hop-by-hop
        // options, 16 of destination options and off 64, at goes from 40 to 48, where 48 + 16
        // reaches 64 and protoff becomes 48. Each length is at least 8, so the walk always
        // advances.
        for (;;) {
            uint8_t h[2];
            if (at + 2 > m->m_pkthdr.len)
                break;
            m_copydata(m, at, 2, h);
            // AH gives its length in 4-byte words less two, the others in 8-byte units less one: a
            // length byte of 4 means 24 bytes for AH, and 0 means 8 for the rest.
            l = type == IPPROTO_AH ? (h[1] + 2) * 4 : (h[1] + 1) * 8;
            if (at + l >= off)
                break;
            type = h[0];
            at += l;
        }
        // The header found must end exactly at off. One running from 40 to 56 with off 52 means
        // the chain and the offset disagree.
        if (at + l != off) {
            ipsec_dprintf("ipsec6_common_input: bad packet header chain, protoff %u, l %u, off %u\n",
                          static_cast<unsigned>(at), static_cast<unsigned>(l), static_cast<unsigned>(off));
            const ipsec_proto_stats &st = ipsec_stats_of(proto);
            st.inc(st.hdrops);
            m_freem(m);
            *mp = nullptr;
            return IPPROTO_DONE;
        }
        protoff = at + IP6E_NXT;
    }
    ipsec_common_input(m, off, protoff, AF_INET6, proto);
    *mp = nullptr;
    return IPPROTO_DONE;
}

// Either queues the packet or ends with an error; the SA reference stays with the caller
// throughout.
int ipsec4_common_input_cb(struct mbuf *m, struct secasv *sav, int skip, int protoff, struct m_tag *mt)
{
    (void)protoff;
    int sproto = sav->sah->saidx.proto;
    const ipsec_proto_stats &st = ipsec_stats_of(sproto);
    if (m == nullptr) {
        ipsec_dprintf("ipsec4_common_input_cb: null mbuf");
        st.inc(st.badkcr);
        return EINVAL;
    }
    // A failed m_pullup has already freed the chain, so this path frees nothing.
    if (m->m_len < skip && (m = m_pullup(m, skip)) == nullptr) {
        ipsec_dprintf("ipsec4_common_input_cb: processing failed for SA %s/%08lx\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav));
        st.inc(st.hdrops);
        return ENOBUFS;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    iph_set_len(ip, static_cast<uint16_t>(m->m_pkthdr.len));
    // The checksum field has to be 0 while the header is summed.
    iph_set_sum_raw(ip, 0);
    int hlen = static_cast<int>(iph_hlen(ip));
    // The sum includes IP options but never runs past skip: a header claiming 60 bytes with skip
    // 20 is summed over 20.
    iph_set_sum_raw(ip, static_cast<uint16_t>(in_cksum(m, hlen < skip ? hlen : skip)));
    if (iph_p(ip) == IPPROTO_IPV4 || iph_p(ip) == IPPROTO_IPV6)
        m->m_flags |= IPSEC_M_TUNNEL;
    if (int error = record_processing(m, sav, mt, false, "ipsec4_common_input_cb: failed to get tag\n")) {
        m_freem(m);
        return error;
    }
    // Done before queueing, because the packet may no longer be touched once it is on ipintrq.
    key_sa_recordxfer(sav, m);
    if (intrq_enqueue(&ipintrq, m, nw_thread_istracked()) != 0) {
        count_queue_full(sav);
        ipsec_dprintf("ipsec4_common_input_cb: queue full; proto %u packet dropped\n", static_cast<unsigned>(sproto));
        return ENOBUFS;
    }
    return 0;
}

int ipsec6_common_input_cb(struct mbuf *m, struct secasv *sav, int skip, int protoff, struct m_tag *mt)
{
    int sproto = sav->sah->saidx.proto;
    const ipsec_proto_stats &st = ipsec_stats_of(sproto);
    if (m == nullptr) {
        ipsec_dprintf("ipsec6_common_input_cb: null mbuf");
        st.inc(st.badkcr);
        return EINVAL;
    }
    if (m->m_len < IP6_HDR_LEN && (m = m_pullup(m, IP6_HDR_LEN)) == nullptr) {
        ipsec_dprintf("ipsec6_common_input_cb: processing failed for SA %s/%08lx\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav));
        st.inc(st.hdrops);
        return EACCES;
    }
    // The payload length excludes the fixed header: a packet of 140 bytes gets 100.
    ip6h_set_plen(mtod(m, uint8_t *), static_cast<uint16_t>(m->m_pkthdr.len - IP6_HDR_LEN));
    if (int error = record_processing(m, sav, mt, true, "ipsec_common_input_cb: failed to get tag\n")) {
        m_freem(m);
        return error;
    }
    key_sa_recordxfer(sav, m);
    uint8_t nxt8;
    // Read after the transform has finished, so this byte names what now starts at skip.
    m_copydata(m, protoff, 1, &nxt8);
    int nxt = nxt8;
    int nest = 0;
    // Saved up front because hooks and handlers in the loop may replace or free m.
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    while (nxt != IPPROTO_DONE) {
        // A limit of 0 means no limit. With a limit of 2, the third header drops the packet.
        if (ip6_hdrnestlimit != 0 && ++nest > ip6_hdrnestlimit) {
            ip6_statinc(IP6_STAT_TOOMANYHDR);
            m_freem(m);
            return EINVAL;
        }
        if (m->m_pkthdr.len < skip) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            if (rcvif != nullptr)
                in6_ifstat_inc(rcvif, IFS6_IN_TRUNCATED);
            m_freem(m);
            return EINVAL;
        }
        // Policy is checked only in front of a final header; extension headers go to their
        // handlers first, and the check comes when the last one is reached.
        bool last = (inet6sw[ip6_protox[nxt & 0xff]].pr_flags & PR_LASTHDR) != 0;
        if (last && ipsec6_in_reject(m, nullptr)) {
            m_freem(m);
            return EINVAL;
        }
        // Encapsulated IPv4 and IPv6 packets skip the hooks here and go straight to their own
        // input.
        if (pfil_ipsec && last && nxt != IPPROTO_IPV4 && nxt != IPPROTO_IPV6) {
            // A hook that refuses the packet has freed it, as on IPv6 input.
            if (int error = pfil_run_hooks(&inet6_pfil_hook, &m, rcvif, PFIL_IN))
                return error;
            // A hook may also return 0 and keep the packet, which leaves nothing to deliver or
            // free.
            if (m == nullptr)
                return EACCES;
        }
        // The handler may replace m and moves skip past its own header; its result names the next
        // header, or is IPPROTO_DONE once the packet has been taken.
        nxt = ip6_input_of(nxt)(&m, &skip, nxt);
    }
    return 0;
}

}  // extern "C"

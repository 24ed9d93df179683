// The IP payload compression transform (RFC 3173): payloads long enough are deflated through the
// crypto framework, and get the 4-byte IPComp header only when that made them shorter; received
// IPComp packets are inflated and stripped. Inflation never yields more than an IP datagram can
// carry: a larger result is dropped and counted.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ipcomp_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/socket_defs.h"

namespace {

void count(int which)
{
    ipcompstat[which]++;
}

// Passed to xform_cb_begin so that failures in the shared helper land in the IPComp counters.
const xform_cb_counts kInputCounts{
    ipcompstat, IPCOMP_STAT_NOTDB, IPCOMP_STAT_NOXFORM, IPCOMP_STAT_CRYPTO, false, "null mbuf returned from crypto"};
// Uses the same counters as the input side; only the log text differs.
const xform_cb_counts kOutputCounts{
    ipcompstat, IPCOMP_STAT_NOTDB, IPCOMP_STAT_NOXFORM, IPCOMP_STAT_CRYPTO, false, "bogus return buffer from crypto"};

// Algorithm numbers from 8 up are not counted, which keeps the index within the histogram.
void count_alg(const struct secasv *sav)
{
    if (sav->alg_comp < 8)
        ipcompstat[IPCOMP_STAT_HIST + sav->alg_comp]++;
}

// The algorithm number arrives in alg_enc, the field ciphers use, and is copied to alg_comp for
// the histogram. alg_enc stays in use as well: ipcomp_output_cb takes the CPI from it. No key is
// set, since compression needs none.
int ipcomp_init(struct secasv *sav, const struct xformsw *xsp)
{
    const struct comp_algo *tcomp = ipcomp_algorithm_lookup(sav->alg_enc);
    if (tcomp == nullptr) {
        ipsec_dprintf("ipcomp_init: unsupported compression algorithm %d\n", sav->alg_enc);
        return EINVAL;
    }
    sav->alg_comp = sav->alg_enc;
    sav->tdb_xform = xsp;
    sav->tdb_compalgxform = tcomp;
    struct crypto_session_init cric;
    std::memset(&cric, 0, sizeof cric);
    cric.cri_alg = tcomp->type;
    return crypto_newsession(&sav->tdb_cryptoid, &cric, crypto_support);
}

// A session id of 0 means that none is open. Resetting it makes a second call harmless: it frees
// nothing and returns 0.
int ipcomp_zeroize(struct secasv *sav)
{
    int error = sav->tdb_cryptoid != 0 ? crypto_freesession(sav->tdb_cryptoid) : 0;
    sav->tdb_cryptoid = 0;
    return error;
}

// Second half of ipcomp_input: bounds the inflated size, corrects the packet length, removes the
// IPComp header and restores the protocol number it carried. The SA reference from xform_cb_begin
// is released on each way out.
int ipcomp_input_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    if (int r = xform_cb_begin(crp, tc, m, true, "ipcomp_input_cb", kInputCounts, &sav); sav == nullptr)
        return r;
    count_alg(sav);
    int skip = tc->tc_skip, protoff = tc->tc_protoff;
    // Read now, because the request holding the inflated size is freed before the size is checked.
    int olen = crp->crp_olen;
    tdb_crypto_free(tc);
    crypto_freereq(crp);
    // RFC 3173: a payload that inflates past what one datagram holds is dropped.
    if (olen < 0 || olen > IP_MAXPACKET - skip - IPCOMP_HDR_LEN) {
        count(IPCOMP_STAT_TOOBIG);
        KEY_FREESAV(&sav);
        m_freem(m);
        return EMSGSIZE;
    }
    // The packet length is rebuilt from its parts: IP header, the IPComp header still in place,
    // and inflated payload. With skip 20 and 1000 inflated bytes it becomes 1024, and m_striphdr
    // then brings it to 1020. The size check has to come first; for skip 20 it allows up to 65511
    // bytes.
    m->m_pkthdr.len = olen + IPCOMP_HDR_LEN + skip;
    // The header is read through a plain pointer next, so it must lie within the first mbuf. A
    // failed m_pullup has already freed the chain, leaving only the SA to release.
    if (m->m_len < skip + IPCOMP_HDR_LEN && (m = m_pullup(m, skip + IPCOMP_HDR_LEN)) == nullptr) {
        count(IPCOMP_STAT_HDROPS);
        ipsec_dprintf("ipcomp_input_cb: m_pullup failed\n");
        KEY_FREESAV(&sav);
        return EINVAL;
    }
    // Has to be saved before m_striphdr removes the header that holds it.
    uint8_t nxt = ipcomph_nxt(mtod(m, uint8_t *) + skip);
    if (int error = m_striphdr(m, skip, IPCOMP_HDR_LEN)) {
        count(IPCOMP_STAT_HDROPS);
        ipsec_dprintf("ipcomp_input_cb: bad mbuf chain, IPCA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        KEY_FREESAV(&sav);
        m_freem(m);
        return error;
    }
    // The IP header named IPComp until now; this puts the inner protocol in its place before the
    // common input code looks at it.
    m_copyback(m, protoff, 1, &nxt);
    int error = sav->sah->saidx.dst.sa.sa_family == AF_INET6 ? ipsec6_common_input_cb(m, sav, skip, protoff, nullptr)
                                                             : ipsec4_common_input_cb(m, sav, skip, protoff, nullptr);
    KEY_FREESAV(&sav);
    return error;
}

// Checks the header and queues the inflation, which ipcomp_input_cb completes. The packet is
// consumed on success and on failure alike.
int ipcomp_input(struct mbuf *m, struct secasv *sav, int skip, int protoff)
{
    // The pullup is skipped when the first mbuf already holds enough. When it fails the chain is
    // gone, so nothing is freed here.
    if (m->m_len < skip + IPCOMP_HDR_LEN && (m = m_pullup(m, skip + IPCOMP_HDR_LEN)) == nullptr) {
        ipsec_dprintf("%s: m_pullup failed\n", "ipcomp_input");
        count(IPCOMP_STAT_HDROPS);
        return ENOBUFS;
    }
    // Compressed data directly inside compressed data is refused before any inflation work is
    // spent on it.
    if (ipcomph_nxt(mtod(m, uint8_t *) + skip) == IPPROTO_IPCOMP) {
        m_freem(m);
        count(IPCOMP_STAT_PDROPS);
        ipsec_dprintf("%s: recursive compression detected\n", "ipcomp_input");
        return EINVAL;
    }
    struct cryptop *crp = crypto_getreq(1);
    if (crp == nullptr) {
        m_freem(m);
        ipsec_dprintf("ipcomp_input: no crypto descriptors\n");
        count(IPCOMP_STAT_CRYPTO);
        return ENOBUFS;
    }
    struct tdb_crypto *tc = tdb_crypto_alloc(0);
    if (tc == nullptr) {
        m_freem(m);
        crypto_freereq(crp);
        ipsec_dprintf("ipcomp_input: cannot allocate tdb_crypto\n");
        count(IPCOMP_STAT_CRYPTO);
        return ENOBUFS;
    }
    struct cryptodesc *crdc = crp->crp_desc;
    // Only the bytes behind the IPComp header are fed to the driver. For a 624-byte packet with
    // skip 20 that is 600 bytes from offset 24.
    crdc->crd_skip = skip + IPCOMP_HDR_LEN;
    crdc->crd_len = m->m_pkthdr.len - (skip + IPCOMP_HDR_LEN);
    crdc->crd_inject = skip;
    crdc->crd_alg = sav->tdb_compalgxform->type;
    crp->crp_ilen = m->m_pkthdr.len - (skip + IPCOMP_HDR_LEN);
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = ipcomp_input_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    // The callback finds its SA through these values instead of a stored pointer, and needs both
    // offsets to rebuild the packet.
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    tc->tc_protoff = protoff;
    tc->tc_skip = skip;
    int error = crypto_dispatch(crp);
    // On success the packet and both structures belong to the callback, which may already have
    // run, so they are touched here only after a failure.
    if (error != 0)
        xform_cb_fail(crp, tc, m, nullptr, error);
    return error;
}

// Decides whether compression paid off. If so, it inserts the IPComp header and corrects the IP
// header; if not, the packet goes on without either change. Both cases end in ipsec_process_done.
int ipcomp_output_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    if (int r = xform_cb_begin(crp, tc, m, false, "ipcomp_output_cb", kOutputCounts, &sav); sav == nullptr)
        return r;
    count_alg(sav);
    int skip = tc->tc_skip;
    // crp_ilen is the whole packet here, unlike on input, so the IP header is taken off first.
    // With 1020 bytes in and skip 20, an output of 600 is below 1000 and gets the header, while
    // 1000 does not.
    if (crp->crp_olen < crp->crp_ilen - skip) {
        int roff;
        struct mbuf *mo = m_makespace(m, skip, IPCOMP_HDR_LEN, &roff);
        if (mo == nullptr) {
            count(IPCOMP_STAT_INSERTFAIL);
            ipsec_dprintf("ipcomp_output: failed to inject IPCOMP header for IPCA %s/%08lx\n", ipsec_sa_dst(sav),
                          ipsec_sa_spi(sav));
            // Here the SA is passed along as well, because the callback holds a reference to it;
            // the failed-dispatch paths pass null.
            return xform_cb_fail(crp, tc, m, sav, ENOBUFS);
        }
        int af = sav->sah->saidx.dst.sa.sa_family;
        if (af != AF_INET && af != AF_INET6) {
            count(IPCOMP_STAT_NOPF);
            ipsec_dprintf("ipcomp_output: unknown/unsupported protocol family %d, IPCA %s/%08lx\n", af,
                          ipsec_sa_dst(sav), ipsec_sa_spi(sav));
            return xform_cb_fail(crp, tc, m, sav, EPFNOSUPPORT);
        }
        uint8_t nxt;
        // The next-header byte sits at a different offset in IPv4 and IPv6. It must be read before
        // the protocol byte is replaced by IPComp below.
        m_copydata(m, af == AF_INET ? IPH_P : IP6H_NXT, 1, &nxt);
        // The CPI field has 16 bits. A raw-CPI SA uses the low half of its SPI in host order, so
        // 0x00001234 gives 0x1234; other SAs use the algorithm number.
        uint16_t cpi = (sav->flags & SADB_X_EXT_RAWCPI) ? static_cast<uint16_t>(ntoh32(sav->spi) & 0xffff)
                                                        : static_cast<uint16_t>(sav->alg_enc);
        ipcomp_put_header(mtod(mo, uint8_t *) + roff, nxt, cpi);
        const uint8_t comp_proto = IPPROTO_IPCOMP;
        m_copyback(m, tc->tc_protoff, 1, &comp_proto);
        uint8_t l[2];
        // The length field must reflect the shorter payload plus the new header. IPv4 counts the
        // whole packet, while IPv6 leaves out its fixed 40-byte header: a 624-byte packet is
        // written as 624 or as 584.
        if (af == AF_INET) {
            put_be16(l, 0, static_cast<uint16_t>(m->m_pkthdr.len));
            m_copyback(m, IPH_LEN, 2, l);
        } else {
            put_be16(l, 0, static_cast<uint16_t>(m->m_pkthdr.len - IP6_HDR_LEN));
            m_copyback(m, IP6H_PLEN, 2, l);
        }
    }
    struct ipsecrequest *isr = tc->tc_isr;
    crypto_freereq(crp);
    // Uses the request, so the hold taken in ipcomp_output is released only afterwards.
    int error = ipsec_process_done(m, isr);
    ipsec_release_request(tc);
    tdb_crypto_free(tc);
    KEY_FREESAV(&sav);
    return error;
}

// Sends short payloads on unchanged and queues the others for deflation. No header space is made
// yet, because only ipcomp_output_cb knows whether the result is shorter.
int ipcomp_output(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **, int skip, int protoff)
{
    struct secasv *sav = isr->sav;
    const struct comp_algo *ipcompx = sav->tdb_compalgxform;
    int ralen = m->m_pkthdr.len - skip;
    // Below the algorithm's minimum length a gain is unlikely, so the packet skips the crypto
    // framework and continues as if processed. It is not counted as IPComp output.
    if (ralen < static_cast<int>(ipcompx->minlen)) {
        count(IPCOMP_STAT_MINLEN);
        return ipsec_process_done(m, isr);
    }
    count(IPCOMP_STAT_OUTPUT);
    int af = sav->sah->saidx.dst.sa.sa_family;
    if (af != AF_INET && af != AF_INET6) {
        ipsec_dprintf("ipcomp_output: unknown/unsupported protocol family %d, IPCA %s/%08lx\n", af, ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav));
        count(IPCOMP_STAT_NOPF);
        m_freem(m);
        return EPFNOSUPPORT;
    }
    // Tested against the uncompressed size plus header, since the compressed size is not known
    // yet.
    if (skip + IPCOMP_HDR_LEN + ralen > IP_MAXPACKET) {
        ipsec_dprintf("ipcomp_output: packet in IPCA %s/%08lx got too big (len %u, max len %u)\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav), static_cast<unsigned>(ralen + skip + IPCOMP_HDR_LEN), IP_MAXPACKET);
        count(IPCOMP_STAT_TOOBIG);
        m_freem(m);
        return EMSGSIZE;
    }
    ipcompstat[IPCOMP_STAT_OBYTES] += static_cast<uint64_t>(ralen);
    // The driver rewrites the payload in place, so the chain must not share storage with other
    // users of the packet.
    if ((m = m_clone(m)) == nullptr) {
        ipsec_dprintf("ipcomp_output: cannot clone mbuf chain, IPCA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(IPCOMP_STAT_HDROPS);
        return ENOBUFS;
    }
    struct cryptop *crp = crypto_getreq(1);
    if (crp == nullptr) {
        ipsec_dprintf("ipcomp_output: failed to acquire crypto descriptor\n");
        count(IPCOMP_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    struct cryptodesc *crdc = crp->crp_desc;
    crdc->crd_skip = skip;
    crdc->crd_len = m->m_pkthdr.len - skip;
    // Selects deflating; the input path does not set this flag.
    crdc->crd_flags = CRD_F_COMP;
    crdc->crd_inject = skip;
    crdc->crd_alg = ipcompx->type;
    struct tdb_crypto *tc = tdb_crypto_alloc(0);
    if (tc == nullptr) {
        ipsec_dprintf("ipcomp_output: failed to allocate tdb_crypto\n");
        count(IPCOMP_STAT_CRYPTO);
        crypto_freereq(crp);
        m_freem(m);
        return ENOBUFS;
    }
    // The request has to outlive the crypto work, because ipcomp_output_cb hands it to
    // ipsec_process_done.
    ipsec_hold_request(tc, isr);
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    tc->tc_skip = skip;
    tc->tc_protoff = protoff;
    crp->crp_ilen = m->m_pkthdr.len;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = ipcomp_output_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    int error = crypto_dispatch(crp);
    if (error != 0)
        xform_cb_fail(crp, tc, m, nullptr, error);
    return error;
}

// The entry points are matched by position: init, zeroize, input, output.
struct xformsw ipcomp_xformsw = {XF_IPCOMP,      XFT_COMP,     "IPcomp",      ipcomp_init,
                                 ipcomp_zeroize, ipcomp_input, ipcomp_output, nullptr};

}  // namespace

extern "C" {

// Deflate is the only algorithm offered. Null for other numbers makes ipcomp_init fail with
// EINVAL.
const struct comp_algo *ipcomp_algorithm_lookup(int alg)
{
    return alg == SADB_X_CALG_DEFLATE ? &comp_algo_deflate : nullptr;
}

void ipcomp_attach(void)
{
    xform_register(&ipcomp_xformsw);
}

}  // extern "C"

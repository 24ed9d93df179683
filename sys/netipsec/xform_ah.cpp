// The Authentication Header transform: an SA's authenticator set up as a crypto session, the
// authenticator computed over the packet with the mutable fields of its IP header zeroed, the
// header inserted on output and verified and removed on input, and the replay window kept.
// ESP takes its set-up step, zeroize operation, algorithm table and header-size estimate.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "plat/byteorder.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/socket_defs.h"

// Each direction runs in two halves joined by a struct tdb_crypto. ah_input and ah_output save the
// leading headers, blank the authentication data, let ah_massage_headers zero what may change en
// route, and dispatch one crypto request over the whole packet. Their callbacks then restore the
// saved bytes and pass the packet on, the input side first comparing authenticators, moving the
// replay window and stripping the header. ah_init0 must have set the SA's algorithm before either
// path runs, since the sizes come from it. These zero bytes are the source for blanking the
// authentication data, so an authenticator may not exceed 256 bytes.
extern "C" const uint8_t ipseczeroes[256] = {};

namespace {

bool old_ah(const struct secasv *sav)
{
    // This flag fixes the header length, the authenticator length and whether a sequence number
    // exists, so every size below starts from it.
    return (sav->flags & SADB_X_EXT_OLD) != 0;
}
int ah_hlen(const struct secasv *sav)
{
    return old_ah(sav) ? AH_OLD_HDR_LEN : AH_NEW_HDR_LEN;
}
int ah_authsize(const struct secasv *sav)
{
    // A new-style SA needs tdb_authalgxform set here, which ah_init0 does and ah_zeroize undoes;
    // an old-style SA never touches the pointer.
    return old_ah(sav) ? AH_OLD_ICV_LEN : static_cast<int>(sav->tdb_authalgxform->authsize);
}

void count(int which)
{
    ahstat[which]++;
}

// Both callbacks hand this to xform_cb_begin, so that failures found there land in AH's own
// counters.
const xform_cb_counts kCallbackCounts{ahstat,         AH_STAT_NOTDB, AH_STAT_NOXFORM,
                                      AH_STAT_CRYPTO, false,         "bogus returned buffer from crypto"};

void count_alg(int alg)
{
    // The histogram takes algorithm numbers 0 to 15; the bound keeps a larger number such as 249
    // from writing past it.
    if (alg >= 0 && alg < 16)
        ahstat[AH_STAT_HIST + alg]++;
}

// ---- mutable fields ------------------------------------------------------------------------

int massage_fail(struct mbuf *m, int error)
{
    // A failed massage consumes the packet, so callers of ah_massage_headers release only their
    // own request and state. The massage functions also set the caller's pointer to null before
    // coming here, to leave no stale pointer behind.
    m_freem(m);
    return error;
}

// IPv4 options in the authenticated copy: the immutable ones as they are, every other zeroed;
// on output a source route first gives the header its final destination.
int massage_ip4_options(uint8_t *ip, int skip, bool out)
{
    // The walk starts after the fixed header and ends at skip, the length of the header with its
    // options.
    for (int off = IP_HDR_LEN; off < skip;) {
        uint8_t type = ip[off];
        if (type == IPOPT_EOL)
            break;
        // NOP is a single byte without a length, so it must be stepped over before the length byte
        // is read.
        if (type == IPOPT_NOP) {
            off++;
            continue;
        }
        // The length counts the type and length bytes themselves, so 2 is the least. A length of 0
        // would keep the loop at the same offset for ever.
        if (off + 1 >= skip || ip[off + 1] < 2) {
            ipsec_dprintf("ah_massage_headers: illegal IPv4 option length for option %d\n", type);
            return EINVAL;
        }
        int len = ip[off + 1];
        if (off + len > skip) {
            ipsec_dprintf("ah_massage_headers(): malformed IPv4 options header\n");
            return EINVAL;
        }
        if (!ah_ipv4_option_immutable(type)) {
            // The receiver sees the packet after the route is used up, with the last hop as
            // destination, so the sender must authenticate that address. It is the last 4 bytes of
            // the option: with len 11, bytes 7 to 10. The copy must come before the option is
            // zeroed.
            if ((type == AH_IPOPT_LSRR || type == AH_IPOPT_SSRR) && out && len >= IPOPT_MINOFF + 3)
                std::memcpy(ip + IPH_DST, ip + off + len - 4, 4);
            std::memset(ip + off, 0, static_cast<size_t>(len));
        }
        off += len;
    }
    return 0;
}

int massage_ip4(struct mbuf **m0, int skip, bool out)
{
    struct mbuf *m = *m0;
    // The edits below use one pointer for the whole header, so it must be contiguous. m_pullup
    // frees the chain when it fails, which is why this path does not go through massage_fail.
    if (m->m_len < skip && (m = *m0 = m_pullup(m, skip)) == nullptr) {
        ipsec_dprintf("ah_massage_headers: m_pullup failed\n");
        return ENOBUFS;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    // Whether the TOS byte is covered is a system setting; both ends must treat it alike or their
    // authenticators differ.
    if (ah_cleartos)
        iph_set_tos(ip, 0);
    iph_set_ttl(ip, 0);
    iph_set_sum_raw(ip, 0);
    // This clears the fragment flags together with the offset, as they share one 16-bit field.
    iph_set_off(ip, 0);
    if (int error = massage_ip4_options(ip, skip, out)) {
        *m0 = nullptr;
        return massage_fail(m, error);
    }
    return 0;
}

// Hop-by-hop and destination options: the data of an option that may change en route is
// zeroed. hdr holds the whole extension header (len bytes).
int massage_ip6_options(uint8_t *hdr, int len)
{
    // Options start after the next-header and length bytes. Each has a type byte, a length byte
    // and data, and the length counts the data only: an option at 2 with length 4 has its data at
    // 4 to 7, and the next option starts at 8.
    for (int off = 2; off < len;) {
        uint8_t type = hdr[off];
        // Pad1 is one lone byte with no length, so reading a length for it would take the next
        // option's type.
        if (type == IP6OPT_PAD1) {
            off++;
            continue;
        }
        if (off + 2 > len || off + 2 + hdr[off + 1] > len)
            return EINVAL;
        int dlen = hdr[off + 1];
        // Only the data is zeroed; type and length stay in the authenticator.
        if (type & IP6OPT_MUTABLE)
            std::memset(hdr + off + 2, 0, static_cast<size_t>(dlen));
        off += 2 + dlen;
    }
    return 0;
}

// Walks the chain of extension headers between the IPv6 header and AH. nxt names the kind of the
// header at off, and each header's first byte names the one after it. Any failure leaves the
// freeing to massage_ip6.
int massage_ip6_exthdrs(uint8_t *p, int len, uint8_t nxt)
{
    for (int off = 0; off < len;) {
        if (off + 2 > len)
            return EINVAL;
        // The length byte counts 8-byte units beyond the first, so a value of 1 means 16 bytes.
        int hlen = (p[off + 1] + 1) * 8;
        if (off + hlen > len)
            return EINVAL;
        switch (nxt) {
        // A routing header goes into the authenticator as it stands.
        case IP6_NXT_ROUTING:
            break;
        case IP6_NXT_HOPOPTS:
        case IP6_NXT_DSTOPTS:
            if (massage_ip6_options(p + off, hlen) != 0)
                return EINVAL;
            break;
        // Headers of any other kind cannot be massaged, so the packet is refused instead of being
        // authenticated over fields that might change.
        default:
            ipsec_dprintf("ah_massage_headers: unexpected IPv6 header type %d", nxt);
            return EINVAL;
        }
        nxt = p[off];
        off += hlen;
    }
    return 0;
}

int massage_ip6(struct mbuf **m0, int skip)
{
    // The fixed header is edited in a local copy and written back, so it need not be contiguous in
    // the chain.
    struct mbuf *m = *m0;
    uint8_t ip6[IP6_HDR_LEN];
    if (m->m_pkthdr.len < skip || skip < IP6_HDR_LEN) {
        *m0 = nullptr;
        return massage_fail(m, EINVAL);
    }
    m_copydata(m, 0, IP6_HDR_LEN, ip6);
    // A zero payload length marks a jumbogram, whose real length is in a hop-by-hop option.
    // ah_output has already added the AH length to this field by now.
    if (ip6h_plen(ip6) == 0) {
        ipsec_dprintf("ah_massage_headers: unsupported IPv6 jumbogram\n");
        *m0 = nullptr;
        return massage_fail(m, EMSGSIZE);
    }
    // Writing only the version clears traffic class and flow label: 6 << 28 is 0x60000000.
    ip6h_set_flow(ip6, static_cast<uint32_t>(IP6_VERSION) << 28);
    ip6h_set_hlim(ip6, 0);
    // The stack keeps a zone number in bytes 2 and 3 of scoped addresses. It is local to this host
    // and is not sent, so the peer computes its authenticator with zeros there.
    for (int off : {IP6H_SRC, IP6H_DST})
        if (ipsec_ip6_zone_embedded(ip6 + off))
            ip6[off + 2] = ip6[off + 3] = 0;
    m_copyback(m, 0, IP6_HDR_LEN, ip6);
    int extlen = skip - IP6_HDR_LEN;
    if (extlen == 0)
        return 0;
    // When the first mbuf holds all the headers they are edited directly; otherwise the extension
    // headers are gathered in a temporary buffer and copied back afterwards.
    bool in_place = m->m_len >= skip;
    uint8_t *p = in_place ? mtod(m, uint8_t *) + IP6_HDR_LEN
                          : static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(extlen), M_XDATA, M_NOWAIT));
    if (p == nullptr) {
        ipsec_dprintf("ah_massage_headers: failed to allocate memory for IPv6 headers\n");
        *m0 = nullptr;
        return massage_fail(m, ENOBUFS);
    }
    if (!in_place)
        m_copydata(m, IP6_HDR_LEN, extlen, p);
    int error = massage_ip6_exthdrs(p, extlen, ip6h_nxt(ip6));
    // The buffer is freed on success and failure alike, before the error is looked at; a
    // half-edited copy is not written back.
    if (!in_place) {
        if (error == 0)
            m_copyback(m, IP6_HDR_LEN, extlen, p);
        free_bsd(p, M_XDATA);
    }
    if (error != 0) {
        *m0 = nullptr;
        return massage_fail(m, error);
    }
    return 0;
}

// ---- the transform -------------------------------------------------------------------------

int ah_init(struct secasv *sav, const struct xformsw *xsp)
{
    struct crypto_session_init cria;
    // ah_init0 changes the SA only after all its checks pass, so a failure here leaves the SA as
    // it was and opens no session.
    if (int error = ah_init0(sav, xsp, &cria))
        return error;
    return crypto_newsession(&sav->tdb_cryptoid, &cria, crypto_support);
}

int ah_output_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    // A null sav means that the step has ended already, and r is the callback's result. From here
    // on the SA reference is held and must be given back on every exit.
    if (int r = xform_cb_begin(crp, tc, m, false, "ah_output_cb", kCallbackCounts, &sav); sav == nullptr)
        return r;
    count_alg(sav->alg_auth);
    // The mutable fields return; the lengths are set again when the step is done.
    m_copyback(m, 0, tc->tc_skip, tdb_crypto_extra(tc));
    // The request pointer is read while tc is alive. tc itself must last until
    // ipsec_release_request has used it.
    struct ipsecrequest *isr = tc->tc_isr;
    crypto_freereq(crp);
    int error = ipsec_process_done(m, isr);
    ipsec_release_request(tc);
    tdb_crypto_free(tc);
    KEY_FREESAV(&sav);
    return error;
}

int ah_input_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    if (int r = xform_cb_begin(crp, tc, m, true, "ah_input_cb", kCallbackCounts, &sav); sav == nullptr)
        return r;
    count_alg(sav->alg_auth);
    crypto_freereq(crp);
    // These are copied out because tc is freed before they are last used.
    int skip = tc->tc_skip, protoff = tc->tc_protoff;
    int hl = ah_hlen(sav), authsize = ah_authsize(sav), rplen = hl + authsize;
    struct m_tag *mtag = tc->tc_tag;
    int error = 0;
    // Without a tag the crypto request has written its result where the authentication data was,
    // and the received value is in the saved bytes. With a tag the authenticator was already
    // checked and nothing was massaged, so only the protocol byte needs changing.
    if (mtag == nullptr) {
        uint8_t *saved = tdb_crypto_extra(tc);
        uint8_t calc[AH_OLD_ICV_LEN];
        m_copydata(m, skip + hl, authsize, calc);
        if (!ipsec_icv_equal(calc, saved + skip + hl, authsize)) {
            ipsec_dprintf("ah_input: authentication hash mismatch over %d bytes for packet in SA %s/%08lx\n",
                          m->m_pkthdr.len, ipsec_sa_dst(sav), ipsec_sa_spi(sav));
            count(AH_STAT_BADAUTH);
            error = EACCES;
        } else {
            // The restored header must name the payload's protocol instead of AH, because the AH
            // header is about to go. The whole header is put back, as massaging zeroed parts of
            // it.
            saved[protoff] = tc->tc_nxt;
            m_copyback(m, 0, skip, saved);
        }
    } else {
        m_copyback(m, protoff, 1, &tc->tc_nxt);
    }
    // Freed before the error test so that both outcomes release it; the saved bytes may not be
    // used after this.
    tdb_crypto_free(tc);
    if (error != 0) {
        KEY_FREESAV(&sav);
        m_freem(m);
        return error;
    }
    m->m_flags |= IPSEC_M_AUTHIPHDR | IPSEC_M_AUTHIPDGM;
    // The window moves only after the authenticator has matched, so a forged sequence number
    // cannot advance it. The number must be read before the header is stripped. ah_input's earlier
    // look does not replace this test, since another copy may have completed in between.
    if (sav->replay != nullptr) {
        uint8_t seq[4];
        m_copydata(m, skip + AHH_SEQ, 4, seq);
        if (ipsec_updatereplay(get_be32(seq, 0), sav)) {
            count(AH_STAT_REPLAY);
            KEY_FREESAV(&sav);
            m_freem(m);
            return ENOBUFS;
        }
    }
    if ((error = m_striphdr(m, skip, rplen)) != 0) {
        ipsec_dprintf("ah_input_cb: mangled mbuf chain for SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(AH_STAT_HDROPS);
        KEY_FREESAV(&sav);
        m_freem(m);
        return error;
    }
    error = sav->sah->saidx.dst.sa.sa_family == AF_INET6 ? ipsec6_common_input_cb(m, sav, skip, protoff, mtag)
                                                         : ipsec4_common_input_cb(m, sav, skip, protoff, mtag);
    KEY_FREESAV(&sav);
    return error;
}

// An input-crypto-done tag that names this SA (hardware that already verified the packet).
struct m_tag *crypto_done_tag(struct mbuf *m, const struct secasv *sav)
{
    for (struct m_tag *t = m_tag_find(m, IPSEC_TAG_IN_CRYPTO_DONE, nullptr); t != nullptr;
         t = m_tag_find(m, IPSEC_TAG_IN_CRYPTO_DONE, t)) {
        auto *d = static_cast<const struct ipsec_done_tag *>(m_tag_data(t));
        // Protocol, SPI and destination must all match: a packet may carry tags for several SAs,
        // and one for another SA proves nothing about this one.
        if (d->proto == sav->sah->saidx.proto && d->spi == sav->spi &&
            std::memcmp(&d->dst, &sav->sah->saidx.dst, sizeof d->dst) == 0)
            return t;
    }
    return nullptr;
}

int ah_input(struct mbuf *m, struct secasv *sav, int skip, int protoff)
{
    const struct auth_hash *ahx = sav->tdb_authalgxform;
    int hl = ah_hlen(sav), authsize = ah_authsize(sav), rplen = hl + authsize;
    int hoff;
    // The header may lie in a later mbuf, so the code reads it through mh and hoff. m_pulldown
    // frees the chain on failure, hence no m_freem here.
    struct mbuf *mh = m_pulldown(m, skip, hl, &hoff);
    if (mh == nullptr) {
        ipsec_dprintf("ah_input: cannot pullup header\n");
        count(AH_STAT_HDROPS);
        return ENOBUFS;
    }
    const uint8_t *ah = mtod(mh, uint8_t *) + hoff;
    // An early look at the window, which spares the crypto work for an obvious replay; ah_input_cb
    // updates the window later.
    if (sav->replay != nullptr && !ipsec_chkreplay(ahh_seq(ah), sav)) {
        count(AH_STAT_REPLAY);
        ipsec_dprintf("ah_input: packet replay failure: %s\n", ipsec_logsastr(sav));
        m_freem(m);
        return ENOBUFS;
    }
    int lenfield = ahh_len(ah);
    // The length field counts 4-byte words less two. With a 12-byte header and a 12-byte
    // authenticator, 12 + 12 - 8 is 16, so the field must be 4. Checking it ties the packet to the
    // size the SA expects, on which all later offsets rest.
    if (lenfield * 4 != authsize + hl - 8) {
        ipsec_dprintf("ah_input: bad authenticator length %u (expecting %lu) for packet in SA %s/%08lx\n",
                      static_cast<unsigned>(lenfield * 4), static_cast<unsigned long>(authsize + hl - 8),
                      ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(AH_STAT_BADAUTHL);
        m_freem(m);
        return EACCES;
    }
    // The header with its authentication data must be there before it is saved and zeroed.
    if (m->m_pkthdr.len < skip + rplen) {
        count(AH_STAT_HDROPS);
        m_freem(m);
        return EINVAL;
    }
    uint8_t nxt = ahh_nxt(ah);
    ahstat[AH_STAT_IBYTES] += static_cast<uint64_t>(m->m_pkthdr.len - skip - lenfield * 4);
    struct cryptop *crp = crypto_getreq(1);
    if (crp == nullptr) {
        ipsec_dprintf("ah_input: failed to acquire crypto descriptor\n");
        count(AH_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    struct cryptodesc *crda = crp->crp_desc;
    // The authenticator covers the packet from the first byte of the IP header, and the result is
    // written over the blanked authentication data just behind the fixed AH fields.
    crda->crd_skip = 0;
    crda->crd_len = m->m_pkthdr.len;
    crda->crd_inject = skip + hl;
    crda->crd_alg = ahx->type;
    crda->crd_key = _KEYBUF(sav->key_auth);
    crda->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_auth));
    struct m_tag *mtag = crypto_done_tag(m, sav);
    // With a tag no saved bytes are needed, as the packet is not altered before the callback.
    struct tdb_crypto *tc = tdb_crypto_alloc(mtag == nullptr ? static_cast<size_t>(skip + rplen) : 0);
    if (tc == nullptr) {
        ipsec_dprintf("ah_input: failed to allocate tdb_crypto\n");
        count(AH_STAT_CRYPTO);
        crypto_freereq(crp);
        m_freem(m);
        return ENOBUFS;
    }
    if (mtag == nullptr) {
        // The order matters: the copy must hold the received authenticator and the true header
        // fields, so it comes before both the blanking and the massage.
        m_copydata(m, 0, skip + rplen, tdb_crypto_extra(tc));
        m_copyback(m, skip + hl, authsize, ipseczeroes);
        int af = sav->sah->saidx.dst.sa.sa_family;
        // The massage may replace the first mbuf, so m is passed by address; on failure the packet
        // is already gone and only tc and crp are freed.
        if (int error = ah_massage_headers(&m, af, skip, ahx->type, 0)) {
            count(AH_STAT_HDROPS);
            tdb_crypto_free(tc);
            crypto_freereq(crp);
            return error;
        }
    }
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    tc->tc_nxt = nxt;
    tc->tc_protoff = protoff;
    tc->tc_skip = skip;
    tc->tc_tag = mtag;
    crp->crp_ilen = m->m_pkthdr.len;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = ah_input_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    // Nothing is left to compute for a verified packet, so the callback runs directly and takes
    // the same path through replay check and stripping.
    if (mtag != nullptr)
        return ah_input_cb(crp);
    int error = crypto_dispatch(crp);
    if (error != 0) {
        m_freem(m);
        tdb_crypto_free(tc);
        crypto_freereq(crp);
    }
    return error;
}

int ah_output(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **, int skip, int protoff)
{
    struct secasv *sav = isr->sav;
    const struct auth_hash *ahx = sav->tdb_authalgxform;
    count(AH_STAT_OUTPUT);
    int af = sav->sah->saidx.dst.sa.sa_family;
    if (af != AF_INET && af != AF_INET6) {
        ipsec_dprintf("ah_output: unknown/unsupported protocol family %u, SA %s/%08lx\n", static_cast<unsigned>(af),
                      ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(AH_STAT_NOPF);
        m_freem(m);
        return EPFNOSUPPORT;
    }
    int hl = ah_hlen(sav), authsize = ah_authsize(sav), rplen = hl + authsize;
    // The check uses the final size: a 65520-byte packet with 24 bytes of AH would reach 65544,
    // over the 65535 limit.
    if (m->m_pkthdr.len + rplen > IP_MAXPACKET) {
        ipsec_dprintf("ah_output: packet in SA %s/%08lx got too big (len %u, max len %u)\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav), static_cast<unsigned>(m->m_pkthdr.len + rplen), IP_MAXPACKET);
        count(AH_STAT_TOOBIG);
        m_freem(m);
        return EMSGSIZE;
    }
    ahstat[AH_STAT_OBYTES] += static_cast<uint64_t>(m->m_pkthdr.len - skip);
    // The header is edited in place below, so the chain must not share storage with other users of
    // the packet.
    if ((m = m_clone(m)) == nullptr) {
        ipsec_dprintf("ah_output: cannot clone mbuf chain, SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(AH_STAT_HDROPS);
        return ENOBUFS;
    }
    int roff;
    struct mbuf *mi = m_makespace(m, skip, rplen, &roff);
    if (mi == nullptr) {
        ipsec_dprintf("ah_output: failed to inject %u byte AH header for SA %s/%08lx\n", static_cast<unsigned>(rplen),
                      ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(AH_STAT_HDROPS);
        m_freem(m);
        return ENOBUFS;
    }
    uint8_t nxt;
    // The old protocol number moves into the AH header, so it must be read before protoff is
    // overwritten with AH.
    m_copydata(m, protoff, 1, &nxt);
    uint32_t seq = 0;
    bool with_seq = !old_ah(sav) && sav->replay != nullptr;
    if (with_seq) {
        // At the last sequence number the SA stops sending unless its flags allow the counter to
        // cycle, because repeated numbers would defeat the peer's replay check.
        if (sav->replay->count == 0xffffffffu && !(sav->flags & SADB_X_EXT_CYCSEQ)) {
            ipsec_dprintf("ah_output: replay counter wrapped for SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
            count(AH_STAT_WRAP);
            m_freem(m);
            return EINVAL;
        }
        // The counter rises before use, so an SA with count 0 sends 1 first. A failure further
        // down does not give the number back, which leaves a harmless gap.
        seq = ++sav->replay->count;
    }
    ah_put_header(mtod(mi, uint8_t *) + roff, nxt, static_cast<unsigned>(rplen), sav->spi, !old_ah(sav), seq);
    // The authentication data counts as zero while the authenticator is computed; ah_input blanks
    // the same bytes.
    m_copyback(m, skip + hl, authsize, ipseczeroes);
    struct cryptop *crp = crypto_getreq(1);
    if (crp == nullptr) {
        ipsec_dprintf("ah_output: failed to acquire crypto descriptors\n");
        count(AH_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    struct cryptodesc *crda = crp->crp_desc;
    crda->crd_skip = 0;
    crda->crd_len = m->m_pkthdr.len;
    crda->crd_inject = skip + hl;
    crda->crd_alg = ahx->type;
    crda->crd_key = _KEYBUF(sav->key_auth);
    crda->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_auth));
    struct tdb_crypto *tc = tdb_crypto_alloc(static_cast<size_t>(skip));
    if (tc == nullptr) {
        ipsec_dprintf("ah_output: failed to allocate tdb_crypto\n");
        count(AH_STAT_CRYPTO);
        crypto_freereq(crp);
        m_freem(m);
        return ENOBUFS;
    }
    // Taken before the length and mutable fields change, for ah_output_cb to put back.
    uint8_t *saved = tdb_crypto_extra(tc);
    m_copydata(m, 0, skip, saved);
    // The authenticated packet already counts the header in its length; the saved copy gets
    // its lengths again when the step is done.
    if (af == AF_INET) {
        uint8_t l[2];
        m_copydata(m, IPH_LEN, 2, l);
        // With 20 bytes of header, 100 of payload and 24 of AH, the length goes from 120 to 144,
        // the value the receiver will authenticate.
        put_be16(l, 0, static_cast<uint16_t>(get_be16(l, 0) + rplen));
        m_copyback(m, IPH_LEN, 2, l);
    } else {
        uint8_t l[2];
        m_copydata(m, IP6H_PLEN, 2, l);
        // The IPv6 field leaves out the fixed header, so 100 bytes of payload become 124 here.
        put_be16(l, 0, static_cast<uint16_t>(get_be16(l, 0) + rplen));
        m_copyback(m, IP6H_PLEN, 2, l);
    }
    const uint8_t ah_proto = IPPROTO_AH;
    m_copyback(m, protoff, 1, &ah_proto);
    // The callback writes the saved header over the packet, so without this the sent header would
    // name the old protocol.
    saved[protoff] = ah_proto;
    if (int error = ah_massage_headers(&m, af, skip, ahx->type, 1)) {
        tdb_crypto_free(tc);
        crypto_freereq(crp);
        return error;
    }
    crp->crp_ilen = m->m_pkthdr.len;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = ah_output_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    // Held only once every local step has succeeded, so the earlier exits have no request to
    // release. After this point a failure goes through xform_cb_fail.
    ipsec_hold_request(tc, isr);
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    tc->tc_skip = skip;
    tc->tc_protoff = protoff;
    int error = crypto_dispatch(crp);
    if (error != 0)
        xform_cb_fail(crp, tc, m, nullptr, error);
    return error;
}

struct xformsw ah_xformsw = {XF_AH, XFT_AUTH, "IPsec AH", ah_init, ah_zeroize, ah_input, ah_output, nullptr};

}  // namespace

extern "C" {

const struct auth_hash *ah_algorithm_lookup(int alg)
{
    // Numbers above 15 are refused, which leaves out the keyed MD5 and SHA1 types 249 and 250. It
    // also keeps accepted algorithms within the range count_alg records.
    if (alg < 0 || alg > 15)
        return nullptr;
    switch (alg) {
    case SADB_AALG_MD5HMAC:
        return &auth_hash_hmac_md5_96;
    case SADB_AALG_SHA1HMAC:
        return &auth_hash_hmac_sha1_96;
    case SADB_X_AALG_SHA2_256:
        return &auth_hash_hmac_sha2_256;
    case SADB_X_AALG_SHA2_384:
        return &auth_hash_hmac_sha2_384;
    case SADB_X_AALG_SHA2_512:
        return &auth_hash_hmac_sha2_512;
    case SADB_X_AALG_RIPEMD160HMAC:
        return &auth_hash_hmac_ripemd_160_96;
    case SADB_X_AALG_AES_XCBC_MAC:
        return &auth_hash_aes_xcbc_mac;
    default:
        return nullptr;
    }
}

int ah_init0(struct secasv *sav, const struct xformsw *xsp, struct crypto_session_init *cria)
{
    const struct auth_hash *thash = ah_algorithm_lookup(sav->alg_auth);
    if (thash == nullptr) {
        ipsec_dprintf("ah_init: unsupported authentication algorithm %u\n", sav->alg_auth);
        return EINVAL;
    }
    bool old = old_ah(sav);
    // Old-style SAs must have no replay state and new-style ones must have it. The comparison is
    // true in both wrong cases: old with state, and new without.
    if (old == (sav->replay != nullptr)) {
        ipsec_dprintf("ah_init: replay state block inconsistency, %s algorithm %s replay state\n", old ? "old" : "new",
                      sav->replay == nullptr ? "without" : "with");
        return EINVAL;
    }
    if (sav->key_auth == nullptr) {
        ipsec_dprintf("ah_init: no authentication key for %s algorithm\n", thash->name);
        return EINVAL;
    }
    unsigned keylen = _KEYLEN(sav->key_auth);
    // A keysize of 0 means the algorithm sets no fixed length, so any key length passes.
    if (thash->keysize != 0 && keylen != thash->keysize) {
        ipsec_dprintf("ah_init: invalid keylength %d, algorithm %s requires keysize %d\n", static_cast<int>(keylen),
                      thash->name, thash->keysize);
        return EINVAL;
    }
    sav->tdb_xform = xsp;
    sav->tdb_authalgxform = thash;
    // Clearing first leaves every field not set below at zero. The key is passed by pointer and
    // still belongs to the SA.
    std::memset(cria, 0, sizeof *cria);
    cria->cri_alg = thash->type;
    cria->cri_klen = static_cast<int32_t>(_KEYBITS(sav->key_auth));
    cria->cri_key = _KEYBUF(sav->key_auth);
    return 0;
}

int ah_zeroize(struct secasv *sav)
{
    // Only the key's bytes are wiped; its record stays in place. explicit_bzero is used because a
    // plain memset whose result is never read may be removed.
    if (sav->key_auth != nullptr)
        explicit_bzero(_KEYBUF(sav->key_auth), _KEYLEN(sav->key_auth));
    int error = sav->tdb_cryptoid != 0 ? crypto_freesession(sav->tdb_cryptoid) : 0;
    // The fields are cleared even when freeing the session fails, so a second call finds id 0 and
    // does not free it again.
    sav->tdb_cryptoid = 0;
    sav->tdb_authalgxform = nullptr;
    sav->tdb_xform = nullptr;
    return error;
}

int ah_hdrsiz(const struct secasv *sav)
{
    // Without an SA the largest header is assumed, so a caller reserving room does not come out
    // short.
    if (sav == nullptr)
        return AH_MAX_HDR_LEN;
    if (old_ah(sav))
        return AH_OLD_HDR_LEN + AH_OLD_ICV_LEN;
    int authsize = sav->tdb_authalgxform != nullptr ? static_cast<int>(sav->tdb_authalgxform->authsize) : AH_ICV_LEN;
    // The authenticator is rounded up to 4 bytes: a size of 12 stays 12 and gives 24 with the
    // 12-byte header, while 10 would also count as 12.
    return ((authsize + 3) & ~3) + AH_NEW_HDR_LEN;
}

int ah_massage_headers(struct mbuf **m0, int af, int skip, int alg, int out)
{
    (void)alg;
    switch (af) {
    case AF_INET:
        return massage_ip4(m0, skip, out != 0);
    case AF_INET6:
        return massage_ip6(m0, skip);
    // Other address families are left untouched and reported as success; ah_output has turned them
    // away before it gets here.
    default:
        return 0;
    }
}

void ah_attach(void)
{
    // The table is passed by address and has static storage, so the pointer stays valid after this
    // returns.
    xform_register(&ah_xformsw);
}

}  // extern "C"

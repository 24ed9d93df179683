// The Encapsulating Security Payload transform: an SA's cipher and optional authenticator set
// up as one crypto session; outgoing packets get the ESP header, padding, trailer and
// authenticator, are encrypted and then authenticated; incoming ones are authenticated, then
// decrypted, checked and stripped. The crypto driver does all cryptography (and draws each
// packet's IV); key material is only passed on and wiped here.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "plat/byteorder.h"
#include "sys/kern/printf.h"
#include "sys/kern/rnd.h"
#include "sys/mem/malloc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netipsec/esp_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/socket_defs.h"

extern "C" {
// Largest block size among the ciphers walked in esp_attach, which raises it from 0. esp_hdrsiz
// falls back on it when the SA or its cipher is not known.
int esp_max_ivlen = 0;
}

namespace {

void count(int which)
{
    espstat[which]++;
}

// Both crypto callbacks hand this to xform_cb_begin, so the shared helper books its failures in
// the ESP counters.
const xform_cb_counts kCallbackCounts{espstat,         ESP_STAT_NOTDB, ESP_STAT_NOXFORM,
                                      ESP_STAT_CRYPTO, true,           "bogus returned buffer from crypto"};

bool old_esp(const struct secasv *sav)
{
    return (sav->flags & SADB_X_EXT_OLD) != 0;
}
// Distance from the end of the IP header to the ciphertext: the fixed header plus the IV. A
// new-format SA with a 16-byte IV gives 8 + 16 = 24. It relies on sav->ivlen, which esp_init sets.
int esp_hlen(const struct secasv *sav)
{
    return (old_esp(sav) ? ESP_OLD_HDR_LEN : ESP_NEW_HDR_LEN) + static_cast<int>(sav->ivlen);
}
// Zero stands for "no authenticator", so callers can subtract the result unconditionally. The
// length is the same whichever authenticator the SA uses.
int esp_alen(const struct secasv *sav)
{
    return sav->tdb_authalgxform != nullptr ? ESP_ICV_LEN : 0;
}

// Both callbacks call this once xform_cb_begin has given them an SA, so packets that fail earlier
// are not in the histograms. Authenticator numbers from 16 up are left uncounted to keep the index
// inside its range.
void count_algs(const struct secasv *sav)
{
    espstat[ESP_STAT_HIST + sav->alg_enc]++;
    if (sav->tdb_authalgxform != nullptr && sav->alg_auth < 16)
        ahstat[AH_STAT_HIST + sav->alg_auth]++;
}

// Checks the cipher, key and IV settings before anything is opened, then describes the cipher and
// the optional authenticator in a linked pair of requests that become one crypto session. The
// packet paths rely on the tdb_ fields and ivlen set here.
int esp_init(struct secasv *sav, const struct xformsw *xsp)
{
    const struct enc_xform *txform = esp_algorithm_lookup(sav->alg_enc);
    if (txform == nullptr) {
        ipsec_dprintf("esp_init: unsupported encryption algorithm %d\n", sav->alg_enc);
        return EINVAL;
    }
    if (sav->key_enc == nullptr) {
        ipsec_dprintf("esp_init: no encoding key for %s algorithm\n", txform->name);
        return EINVAL;
    }
    // The mask tests both bits at once: a 4-byte IV is refused only when the old-format flag is
    // absent.
    if ((sav->flags & (SADB_X_EXT_OLD | SADB_X_EXT_IV4B)) == SADB_X_EXT_IV4B) {
        ipsec_dprintf("esp_init: 4-byte IV not supported with protocol\n");
        return EINVAL;
    }
    // This length is in bytes, to match minkey and maxkey, while the crypto requests further down
    // take bits: a 16-byte key is passed on as 128.
    unsigned keylen = _KEYLEN(sav->key_enc);
    if (keylen < txform->minkey || keylen > txform->maxkey) {
        ipsec_dprintf("esp_init: invalid key length %u, must be in the range [%u..%u] for algorithm %s\n", keylen,
                      txform->minkey, txform->maxkey, txform->name);
        return EINVAL;
    }
    // The null cipher is recognised by its address, so esp_algorithm_lookup has to return the
    // shared descriptor itself. With ivlen 0 the header carries no IV and no buffer is needed.
    sav->ivlen = txform == &enc_xform_null ? 0 : txform->blocksize;
    if (sav->ivlen != 0) {
        // A buffer left from an earlier initialisation is kept and refilled rather than replaced.
        // M_NOWAIT can fail, hence the second test.
        if (sav->iv == nullptr)
            sav->iv = static_cast<uint8_t *>(malloc_bsd(sav->ivlen, M_SECA, M_NOWAIT));
        if (sav->iv == nullptr) {
            ipsec_dprintf("esp_init: no memory for IV\n");
            return EINVAL;
        }
        key_randomfill(sav->iv, sav->ivlen);
    }
    struct crypto_session_init cria, crie;
    bool with_auth = sav->alg_auth != SADB_AALG_NONE;
    // The authenticator half comes from the AH code, which fills cria. A failure there returns
    // before any session has been opened here.
    if (with_auth)
        if (int error = ah_init0(sav, xsp, &cria))
            return error;
    sav->tdb_xform = xsp;
    sav->tdb_encalgxform = txform;
    std::memset(&crie, 0, sizeof crie);
    crie.cri_alg = txform->type;
    crie.cri_klen = static_cast<int32_t>(_KEYBITS(sav->key_enc));
    crie.cri_key = _KEYBUF(sav->key_enc);
    // Chaining puts cipher and authenticator into one session, so a single crp_sid serves both
    // descriptors of a packet. Both structures live on this stack and are linked just for the call
    // below.
    if (with_auth)
        crie.cri_next = &cria;
    return crypto_newsession(&sav->tdb_cryptoid, &crie, crypto_support);
}

// The cipher key is wiped and the transform pointers are cleared even when ah_zeroize reports an
// error; that error is still returned.
int esp_zeroize(struct secasv *sav)
{
    int error = ah_zeroize(sav);
    // explicit_bzero is used because a plain memset before the key is discarded could be optimised
    // away. The key buffer is wiped, not freed.
    if (sav->key_enc != nullptr)
        explicit_bzero(_KEYBUF(sav->key_enc), _KEYLEN(sav->key_enc));
    sav->tdb_encalgxform = nullptr;
    sav->tdb_xform = nullptr;
    return error;
}

// Common exit for the input callback once it owns both the SA reference and the packet. It clears
// only its own copy of the sav pointer, so callers must return at once and touch neither argument
// again.
int drop(struct mbuf *m, struct secasv *sav, int error)
{
    KEY_FREESAV(&sav);
    m_freem(m);
    return error;
}

// Second half of esp_input, run by the crypto driver or called directly when the packet was
// already processed. The order matters: verify the authenticator, update the replay window, strip
// the header, then read the trailer and restore the inner protocol number. Each exit has to give
// up the SA reference that xform_cb_begin handed over.
int esp_input_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    // A null sav means the helper has already settled the request, and its return value is final.
    if (int r = xform_cb_begin(crp, tc, m, true, "esp_input_cb", kCallbackCounts, &sav); sav == nullptr)
        return r;
    count_algs(sav);
    // These values are copied out because tc is freed well before they are last used.
    int skip = tc->tc_skip, protoff = tc->tc_protoff;
    struct m_tag *mtag = tc->tc_tag;
    int alen = esp_alen(sav), hlen = esp_hlen(sav);
    bool authenticated = false;
    if (alen != 0) {
        // Without a tag, the driver has written its computed authenticator at the tail, and the
        // received one waits in the extra space of tc. With a tag nothing was computed, so there
        // is nothing to compare.
        if (mtag == nullptr) {
            uint8_t calc[ESP_ICV_LEN];
            m_copydata(m, m->m_pkthdr.len - alen, alen, calc);
            if (!ipsec_icv_equal(calc, tdb_crypto_extra(tc), alen)) {
                ipsec_dprintf("esp_input_cb: authentication hash mismatch for packet in SA %s/%08lx\n",
                              ipsec_sa_dst(sav), ipsec_sa_spi(sav));
                count(ESP_STAT_BADAUTH);
                tdb_crypto_free(tc);
                crypto_freereq(crp);
                return drop(m, sav, EACCES);
            }
        }
        authenticated = true;
        // The authenticator has to go before the trailer is read, because the trailer is located
        // by counting back from the end of the packet.
        m_adj(m, -alen);
    }
    tdb_crypto_free(tc);
    crypto_freereq(crp);
    // An authenticator that held means the whole ESP payload was authenticated.
    m->m_flags |= IPSEC_M_DECRYPTED | (authenticated ? IPSEC_M_AUTHIPDGM : 0u);
    // The window moves only here, after the authenticator check, so a packet that failed it cannot
    // advance the window. The sequence number must be read before m_striphdr removes it.
    if (sav->replay != nullptr) {
        uint8_t seq[4];
        m_copydata(m, skip + ESPH_SEQ, 4, seq);
        if (ipsec_updatereplay(get_be32(seq, 0), sav)) {
            ipsec_dprintf("%s: packet replay check for %s\n", "esp_input_cb", ipsec_logsastr(sav));
            count(ESP_STAT_REPLAY);
            return drop(m, sav, ENOBUFS);
        }
    }
    // Removes header and IV together, after which the decrypted payload starts at skip.
    if (int error = m_striphdr(m, skip, hlen)) {
        count(ESP_STAT_HDROPS);
        ipsec_dprintf("esp_input_cb: bad mbuf chain, SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        return drop(m, sav, error);
    }
    // In order: the last byte before the trailer, the pad length, and the next-header number.
    uint8_t lastthree[3];
    m_copydata(m, m->m_pkthdr.len - 3, 3, lastthree);
    uint8_t padlen = lastthree[1], nxt = lastthree[2];
    // The pad length comes from the packet and must fit in what follows the IP header. With 24
    // bytes there, a pad length of 22 passes (22 + 2 = 24) and 23 is dropped; otherwise the trim
    // below would cut into the IP header.
    if (m->m_pkthdr.len - skip < padlen + ESP_TRAILER_LEN) {
        count(ESP_STAT_BADILEN);
        ipsec_dprintf("esp_input_cb: invalid padding length %d for %u byte packet in SA %s/%08lx\n", padlen,
                      static_cast<unsigned>(m->m_pkthdr.len - skip), ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        return drop(m, sav, EINVAL);
    }
    // Random padding has no expected last byte, so only SAs in that mode skip the test. The pad
    // length is passed along because with no padding the byte is payload.
    if ((sav->flags & SADB_X_EXT_PMASK) != SADB_X_EXT_PRAND && !esp_pad_consistent(lastthree[0], padlen)) {
        count(ESP_STAT_BADENC);
        ipsec_dprintf("esp_input_cb: decryption failed for packet in SA %s/%08lx\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav));
        ipsec_dprintf("esp_input_cb: %x %x\n", lastthree[0], padlen);
        return drop(m, sav, EINVAL);
    }
    m_adj(m, -(padlen + ESP_TRAILER_LEN));
    // Puts the inner protocol number back where the IP header named ESP. The copy-on-write variant
    // is used because that part of the chain may be shared, and it may return a different chain
    // head.
    struct mbuf *mo = m_copyback_cow(m, protoff, 1, &nxt, M_DONTWAIT);
    if (mo == nullptr) {
        count(ESP_STAT_CRYPTO);
        ipsec_dprintf("esp_input_cb: failed to allocate mbuf\n");
        KEY_FREESAV(&sav);
        return ENOBUFS;
    }
    m = mo;
    // The outer destination family selects the handler, which takes the packet over. The SA is
    // still used inside, so its reference is dropped afterwards.
    int error = sav->sah->saidx.dst.sa.sa_family == AF_INET6 ? ipsec6_common_input_cb(m, sav, skip, protoff, mtag)
                                                             : ipsec4_common_input_cb(m, sav, skip, protoff, mtag);
    KEY_FREESAV(&sav);
    return error;
}

// Finishes an encrypted packet by passing it to ipsec_process_done. The isr pointer is taken out
// of tc, and the hold on the request is released only after that call has finished using it.
int esp_output_cb(struct cryptop *crp)
{
    auto *tc = static_cast<struct tdb_crypto *>(crp->crp_opaque);
    auto *m = static_cast<struct mbuf *>(crp->crp_buf);
    struct secasv *sav;
    if (int r = xform_cb_begin(crp, tc, m, false, "esp_output_cb", kCallbackCounts, &sav); sav == nullptr)
        return r;
    count_algs(sav);
    struct ipsecrequest *isr = tc->tc_isr;
    crypto_freereq(crp);
    int error = ipsec_process_done(m, isr);
    ipsec_release_request(tc);
    tdb_crypto_free(tc);
    KEY_FREESAV(&sav);
    return error;
}

// Looks for a tag saying that this SA's processing was already done for the packet. A packet may
// carry several such tags, so the search goes on until protocol, SPI and destination all match. A
// null result means the crypto work is still to do.
struct m_tag *crypto_done_tag(struct mbuf *m, const struct secasv *sav)
{
    for (struct m_tag *t = m_tag_find(m, IPSEC_TAG_IN_CRYPTO_DONE, nullptr); t != nullptr;
         t = m_tag_find(m, IPSEC_TAG_IN_CRYPTO_DONE, t)) {
        auto *d = static_cast<const struct ipsec_done_tag *>(m_tag_data(t));
        // The whole address structure is compared byte by byte, so unused bytes and the port must
        // be equal too.
        if (d->proto == sav->sah->saidx.proto && d->spi == sav->spi &&
            std::memcmp(&d->dst, &sav->sah->saidx.dst, sizeof d->dst) == 0)
            return t;
    }
    return nullptr;
}

// Validates lengths and sequence number, then queues authentication followed by decryption;
// esp_input_cb completes the work. The packet is consumed on success and on failure alike.
int esp_input(struct mbuf *m, struct secasv *sav, int skip, int protoff)
{
    const struct auth_hash *esph = sav->tdb_authalgxform;
    const struct enc_xform *espx = sav->tdb_encalgxform;
    int off;
    // Makes the fixed header contiguous so the sequence number can be read through a pointer. On
    // failure m_pulldown has already freed the chain, so it is not freed here.
    struct mbuf *mh = m_pulldown(m, skip, ESP_NEW_HDR_LEN, &off);
    if (mh == nullptr) {
        count(ESP_STAT_HDROPS);
        return ENOBUFS;
    }
    const uint8_t *esp = mtod(mh, uint8_t *) + off;
    int hlen = esp_hlen(sav), alen = esp_alen(sav);
    int plen = m->m_pkthdr.len - (skip + hlen + alen);
    // The mask works as a remainder because block sizes are powers of two: with 8-byte blocks, 24
    // & 7 is 0 and passes, 25 & 7 is 1 and is dropped. Requiring a positive length also ensures
    // that header, IV and authenticator are all present, which the offsets below depend on.
    if (plen <= 0 || (plen & (espx->blocksize - 1)) != 0) {
        ipsec_dprintf("esp_input: payload of %d octets not a multiple of %d octets,  SA %s/%08lx\n", plen,
                      espx->blocksize, ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(ESP_STAT_BADILEN);
        m_freem(m);
        return EINVAL;
    }
    // An early test that spares the crypto work for repeated packets. It is made only with an
    // authenticator, since the sequence number is otherwise unprotected; the window itself is
    // updated in esp_input_cb.
    if (esph != nullptr && sav->replay != nullptr && !ipsec_chkreplay(esph_seq(esp), sav)) {
        ipsec_dprintf("esp_input: packet replay check for %s\n", ipsec_logsastr(sav));
        count(ESP_STAT_REPLAY);
        m_freem(m);
        return ENOBUFS;
    }
    espstat[ESP_STAT_IBYTES] += static_cast<uint64_t>(plen);
    struct m_tag *mtag = crypto_done_tag(m, sav);
    struct cryptop *crp = crypto_getreq(esph != nullptr ? 2 : 1);
    if (crp == nullptr) {
        ipsec_dprintf("esp_input: failed to acquire crypto descriptors\n");
        count(ESP_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    // Extra room is needed only to keep the received authenticator, so none is asked for when
    // there is no authenticator or the work is already done.
    struct tdb_crypto *tc = tdb_crypto_alloc(esph != nullptr && mtag == nullptr ? static_cast<size_t>(alen) : 0);
    if (tc == nullptr) {
        ipsec_dprintf("esp_input: failed to allocate tdb_crypto\n");
        count(ESP_STAT_CRYPTO);
        crypto_freereq(crp);
        m_freem(m);
        return ENOBUFS;
    }
    tc->tc_tag = mtag;
    // The SA is recorded by SPI, destination and protocol, not by pointer; the callback gets its
    // own sav from xform_cb_begin.
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    tc->tc_protoff = protoff;
    tc->tc_skip = skip;
    struct cryptodesc *crde = crp->crp_desc;
    if (esph != nullptr) {
        // Authenticate, then decrypt: the received authenticator is kept apart first, since the
        // driver writes the one it computes in its place.
        struct cryptodesc *crda = crp->crp_desc;
        crde = crda->crd_next;
        crda->crd_skip = skip;
        crda->crd_len = m->m_pkthdr.len - skip - alen;
        crda->crd_inject = m->m_pkthdr.len - alen;
        crda->crd_alg = esph->type;
        crda->crd_key = _KEYBUF(sav->key_auth);
        crda->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_auth));
        if (mtag == nullptr)
            m_copydata(m, m->m_pkthdr.len - alen, alen, tdb_crypto_extra(tc));
    }
    // The IV is the last part of the header, so it sits just before the ciphertext. With skip 20,
    // a 16-byte header including an 8-byte IV, and a 12-byte authenticator, a 72-byte packet gives
    // start 36, length 24 and IV at 28.
    crde->crd_skip = skip + hlen;
    crde->crd_len = m->m_pkthdr.len - (skip + hlen + alen);
    crde->crd_inject = skip + hlen - static_cast<int>(sav->ivlen);
    crde->crd_flags = 0;
    crde->crd_alg = espx->type;
    crde->crd_key = _KEYBUF(sav->key_enc);
    crde->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_enc));
    crp->crp_ilen = m->m_pkthdr.len;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = esp_input_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    // The crypto was done earlier, so the callback runs directly and the request serves only to
    // carry its state.
    if (mtag != nullptr)
        return esp_input_cb(crp);
    // Once dispatch succeeds, the packet, crp and tc belong to the callback, which may already
    // have run. Only a failed dispatch is cleaned up here; no SA is passed because this function
    // took no reference.
    int error = crypto_dispatch(crp);
    if (error != 0)
        xform_cb_fail(crp, tc, m, nullptr, error);
    return error;
}

// n excludes the two trailer bytes, which esp_output writes itself. Modes other than sequential
// and random give zeros.
void fill_padding(uint8_t *pad, unsigned n, uint32_t mode)
{
    switch (mode) {
    case SADB_X_EXT_PSEQ:
        esp_pad_sequential(pad, n);
        break;
    case SADB_X_EXT_PRAND:
        rnd_extract_data(pad, n);
        break;
    default:
        std::memset(pad, 0, n);
        break;
    }
}

// Checks size and sequence space first, then opens a gap for the header, appends padding, trailer
// and authenticator space, and queues encryption followed by authentication. esp_output_cb sends
// the result on.
int esp_output(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **, int skip, int protoff)
{
    struct secasv *sav = isr->sav;
    const struct enc_xform *espx = sav->tdb_encalgxform;
    const struct auth_hash *esph = sav->tdb_authalgxform;
    count(ESP_STAT_OUTPUT);
    int af = sav->sah->saidx.dst.sa.sa_family;
    if (af != AF_INET && af != AF_INET6) {
        ipsec_dprintf("esp_output: unknown/unsupported protocol family %d, SA %s/%08lx\n", af, ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav));
        count(ESP_STAT_NOPF);
        m_freem(m);
        return EPFNOSUPPORT;
    }
    int hlen = esp_hlen(sav), alen = esp_alen(sav);
    int rlen = m->m_pkthdr.len - skip;
    // The count includes the two trailer bytes. For 20 payload bytes and 8-byte blocks, 4 bytes
    // fill the block: 2 of padding and 2 of trailer.
    int padding = static_cast<int>(esp_pad_and_trailer(static_cast<unsigned>(rlen), espx->blocksize));
    if (skip + hlen + rlen + padding + alen > IP_MAXPACKET) {
        ipsec_dprintf("esp_output: packet in SA %s/%08lx got too big (len %u, max len %u)\n", ipsec_sa_dst(sav),
                      ipsec_sa_spi(sav), static_cast<unsigned>(skip + hlen + rlen + padding + alen), IP_MAXPACKET);
        count(ESP_STAT_TOOBIG);
        m_freem(m);
        return EMSGSIZE;
    }
    // A sequence number is never used twice under one SA: a counter at its end refuses output
    // unless the SA allows it to cycle.
    if (!old_esp(sav) && sav->replay != nullptr && sav->replay->count == 0xffffffffu &&
        !(sav->flags & SADB_X_EXT_CYCSEQ)) {
        ipsec_dprintf("esp_output: replay counter wrapped for SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(ESP_STAT_WRAP);
        m_freem(m);
        return EINVAL;
    }
    espstat[ESP_STAT_OBYTES] += static_cast<uint64_t>(rlen);
    // Header insertion and encryption change the data in place, so the chain must not share
    // storage with other users of the packet.
    if ((m = m_clone(m)) == nullptr) {
        ipsec_dprintf("esp_output: cannot clone mbuf chain, SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(ESP_STAT_HDROPS);
        return ENOBUFS;
    }
    int roff;
    struct mbuf *mo = m_makespace(m, skip, hlen, &roff);
    if (mo == nullptr) {
        ipsec_dprintf("esp_output: failed to inject %u byte ESP hdr for SA %s/%08lx\n", static_cast<unsigned>(hlen),
                      ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        count(ESP_STAT_HDROPS);
        m_freem(m);
        return ENOBUFS;
    }
    uint8_t *esp = mtod(mo, uint8_t *) + roff;
    // The SPI is kept in network byte order and is stored without conversion.
    esph_set_spi_raw(esp, sav->spi);
    // The counter is raised before use, so a count of 0 sends 1. New-format SAs without replay
    // state send 0, and old-format headers have no sequence field.
    if (!old_esp(sav) && sav->replay != nullptr)
        esph_set_seq(esp, ++sav->replay->count);
    else if (!old_esp(sav))
        esph_set_seq(esp, 0);
    // One contiguous area holds padding, trailer and authenticator; the driver fills the last alen
    // bytes.
    uint8_t *pad = m_pad(m, padding + alen);
    if (pad == nullptr) {
        ipsec_dprintf("esp_output: m_pad failed for SA %s/%08lx\n", ipsec_sa_dst(sav), ipsec_sa_spi(sav));
        return ENOBUFS;
    }
    fill_padding(pad, static_cast<unsigned>(padding - ESP_TRAILER_LEN), sav->flags & SADB_X_EXT_PMASK);
    pad[padding - ESP_TRAILER_LEN + ESPT_PADLEN] = static_cast<uint8_t>(padding - ESP_TRAILER_LEN);
    // The original protocol number must be saved in the trailer before the IP header byte is
    // overwritten with ESP. protoff stays valid because the gap was opened behind it, at skip.
    m_copydata(m, protoff, 1, &pad[padding - ESP_TRAILER_LEN + ESPT_NXT]);
    const uint8_t esp_proto = IPPROTO_ESP;
    m_copyback(m, protoff, 1, &esp_proto);
    struct cryptop *crp = crypto_getreq(esph != nullptr ? 2 : 1);
    if (crp == nullptr) {
        ipsec_dprintf("esp_output: failed to acquire crypto descriptors\n");
        count(ESP_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    struct cryptodesc *crde = crp->crp_desc;
    // Encryption covers payload, padding and trailer, but neither the header nor the authenticator
    // space.
    crde->crd_skip = skip + hlen;
    crde->crd_len = m->m_pkthdr.len - (skip + hlen) - alen;
    crde->crd_inject = skip + hlen - static_cast<int>(sav->ivlen);
    crde->crd_flags = CRD_F_ENCRYPT;
    crde->crd_alg = espx->type;
    crde->crd_key = _KEYBUF(sav->key_enc);
    crde->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_enc));
    struct tdb_crypto *tc = tdb_crypto_alloc(0);
    if (tc == nullptr) {
        crypto_freereq(crp);
        ipsec_dprintf("esp_output: failed to allocate tdb_crypto\n");
        count(ESP_STAT_CRYPTO);
        m_freem(m);
        return ENOBUFS;
    }
    // Keeps the request alive until esp_output_cb has passed it to ipsec_process_done.
    ipsec_hold_request(tc, isr);
    tc->tc_spi = sav->spi;
    tc->tc_dst = sav->sah->saidx.dst;
    tc->tc_proto = static_cast<uint8_t>(sav->sah->saidx.proto);
    crp->crp_ilen = m->m_pkthdr.len;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = esp_output_cb;
    crp->crp_sid = sav->tdb_cryptoid;
    crp->crp_opaque = tc;
    if (esph != nullptr) {
        // Second in the chain, so it runs over the ciphertext. It starts at skip and thus covers
        // SPI, sequence number and IV too, and its result lands right behind the covered bytes.
        struct cryptodesc *crda = crde->crd_next;
        crda->crd_skip = skip;
        crda->crd_len = m->m_pkthdr.len - skip - alen;
        crda->crd_inject = m->m_pkthdr.len - alen;
        crda->crd_alg = esph->type;
        crda->crd_key = _KEYBUF(sav->key_auth);
        crda->crd_klen = static_cast<int32_t>(_KEYBITS(sav->key_auth));
    }
    int error = crypto_dispatch(crp);
    if (error != 0)
        xform_cb_fail(crp, tc, m, nullptr, error);
    return error;
}

// The entry points are matched by position: init, zeroize, input, output.
struct xformsw esp_xformsw = {XF_ESP,      XFT_CONF | XFT_AUTH, "IPsec ESP", esp_init,
                              esp_zeroize, esp_input,           esp_output,  nullptr};

}  // namespace

extern "C" {

// Returns shared descriptors that callers may compare by address; null marks an unsupported
// number, which esp_init turns into EINVAL.
const struct enc_xform *esp_algorithm_lookup(int alg)
{
    switch (alg) {
    case SADB_EALG_DESCBC:
        return &enc_xform_des;
    case SADB_EALG_3DESCBC:
        return &enc_xform_3des;
    case SADB_X_EALG_CAST128CBC:
        return &enc_xform_cast5;
    case SADB_X_EALG_BLOWFISHCBC:
        return &enc_xform_blf;
    case SADB_EALG_NULL:
        return &enc_xform_null;
    case SADB_X_EALG_AESCBC:
        return &enc_xform_rijndael128;
    case SADB_X_EALG_SKIPJACK:
        return &enc_xform_skipjack;
    default:
        return nullptr;
    }
}

// Estimates the room ESP adds to a packet, for sizing before the packet is built. Without an SA it
// uses the largest known block size.
int esp_hdrsiz(const struct secasv *sav)
{
    if (sav == nullptr)
        return esp_max_ivlen + 33;
    const struct enc_xform *espx = sav->tdb_encalgxform;
    // For a new-format SA with 16-byte blocks this is 17 + 16 = 33, before any authenticator
    // share. A missing cipher counts as the largest block.
    int size = (old_esp(sav) ? 13 : 17) + (espx != nullptr ? espx->blocksize : esp_max_ivlen);
    if (sav->tdb_authalgxform != nullptr && sav->replay != nullptr)
        size += ah_hdrsiz(sav);
    return size;
}

// Finds the largest block size before registering, so esp_hdrsiz has its fallback ready by the
// time the transform can be used.
void esp_attach(void)
{
    for (const struct enc_xform *x : {&enc_xform_des, &enc_xform_3des, &enc_xform_rijndael128, &enc_xform_blf,
                                      &enc_xform_cast5, &enc_xform_skipjack, &enc_xform_null})
        if (x->blocksize > esp_max_ivlen)
            esp_max_ivlen = x->blocksize;
    xform_register(&esp_xformsw);
}

}  // extern "C"

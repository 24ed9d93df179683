// MPPE (RFC 3078, keys after RFC 3079): PPP data packets encrypted with RC4, the key changed
// for every packet (stateless) or every 256 packets and on request (stateful). It fills the
// compressor record for CCP option 18 and encrypts without compressing. The master key comes
// from the PPP daemon with the option; keys are never printed and are wiped when freed.
#define OPENSSL_SUPPRESS_DEPRECATED 1   // RC4 is reached through its low-level interface only
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_comp_buf.h"
#include "sys/ppp/ppp_wire.h"

using ppp_comp::InChain;

extern "C" {
int mppe_in_use;
}

namespace {

constexpr int kMasterOptLen = CCP_LEN_MPPE + 16;   // the option and the 16-byte master key
constexpr int kKeyMax = 16;
constexpr int kHeadLen = PPP_HDRLEN + 2;           // 0x00fd and the MPPE header
constexpr uint16_t kFlagA = 0x8000;                // flushed: the key changed for this packet
constexpr uint16_t kFlagD = 0x1000;                // encrypted
constexpr uint16_t kCountMask = 0x0fff;
constexpr uint8_t kBitsEncrypted = 0x10;
constexpr uint8_t kBitsFlushed = 0x80;
constexpr int kSanityStep = 100;
constexpr int kSanityFatal = 1600;
// Bits of the supported-bits field (its four bytes at option offset 2).
constexpr uint8_t kH = 0x01;   // byte 2: stateless
constexpr uint8_t kS = 0x40, kL = 0x20;   // byte 5 (its 56-bit, D and compression bits change nothing here)
constexpr int kMinProto = 0x21, kMaxProto = 0xfa;
// Catching up lost stateless packets costs one rekey each. The budget allows one full catch-up
// of the coherency space at once and refills with every packet that arrives in order, so that
// a stream of forged counts cannot keep the reader rekeying.
constexpr int kCatchUpBudgetMax = 2 * (kCountMask + 1);
constexpr int kCatchUpRefill = 16;

struct mppe_state {
    uint8_t master_key[kKeyMax];
    uint8_t session_key[kKeyMax];
    RC4_KEY *rc4;
    int keylen;
    uint8_t bits;
    int ccount;
    int stateful;
    int discard;
    int sanity_errors;
    int unit;
    int debug;
    int catch_up_budget;
    struct compstat stats;
};

size_t arc4_ctxlen() { return sizeof(RC4_KEY); }
void arc4_setkey(RC4_KEY *ctx, const uint8_t *key, int len) { RC4_set_key(ctx, len, key); }
void arc4_encrypt(RC4_KEY *ctx, uint8_t *out, const uint8_t *in, size_t len) { RC4(ctx, len, in, out); }

void sha1_interim(const mppe_state *st, uint8_t *interim)
{
    static const uint8_t pad1[40] = {};
    static const uint8_t pad2[40] = {0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2,
                                     0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2,
                                     0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2, 0xf2};
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, st->master_key, static_cast<size_t>(st->keylen)) == 1 &&
              EVP_DigestUpdate(ctx, pad1, sizeof pad1) == 1 &&
              EVP_DigestUpdate(ctx, st->session_key, static_cast<size_t>(st->keylen)) == 1 &&
              EVP_DigestUpdate(ctx, pad2, sizeof pad2) == 1 && EVP_DigestFinal_ex(ctx, digest, &dlen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        std::memset(digest, 0, sizeof digest);   // a broken digest engine gives keys that do not decrypt
    std::memcpy(interim, digest, static_cast<size_t>(st->keylen));
    OPENSSL_cleanse(digest, sizeof digest);
}

// A new session key from the master key and the current one (RFC 3079 section 3.3), and the
// keystream restarted under it.
void mppe_rekey(mppe_state *st, bool initial)
{
    uint8_t interim[kKeyMax];
    sha1_interim(st, interim);
    if (initial) {
        std::memcpy(st->session_key, interim, static_cast<size_t>(st->keylen));
    } else {
        arc4_setkey(st->rc4, interim, st->keylen);
        arc4_encrypt(st->rc4, st->session_key, interim, static_cast<size_t>(st->keylen));
    }
    if (st->keylen == 8) {
        st->session_key[0] = 0xd1;
        st->session_key[1] = 0x26;
        st->session_key[2] = 0x9e;
    }
    arc4_setkey(st->rc4, st->session_key, st->keylen);
    OPENSSL_cleanse(interim, sizeof interim);
}

void *mppe_alloc(const uint8_t *options, int opt_len)
{
    if (options == nullptr || opt_len != kMasterOptLen || options[0] != CCP_OPT_MPPE || options[1] != CCP_LEN_MPPE)
        return nullptr;
    auto *st = static_cast<mppe_state *>(malloc_bsd(sizeof(mppe_state), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (st == nullptr)
        return nullptr;
    __atomic_fetch_add(&mppe_in_use, 1, __ATOMIC_RELAXED);
    std::memcpy(st->master_key, options + CCP_LEN_MPPE, kKeyMax);
    std::memcpy(st->session_key, st->master_key, kKeyMax);
    return st;
}

void mppe_free(void *arg)
{
    auto *st = static_cast<mppe_state *>(arg);
    if (st == nullptr)
        return;
    if (st->rc4 != nullptr) {
        OPENSSL_cleanse(st->rc4, arc4_ctxlen());
        free_bsd(st->rc4, M_DEVBUF);
    }
    OPENSSL_cleanse(st, sizeof *st);
    free_bsd(st, M_DEVBUF);
    __atomic_fetch_sub(&mppe_in_use, 1, __ATOMIC_RELAXED);
}

int mppe_init(mppe_state *st, const uint8_t *options, int opt_len, int unit, int debug, const char *who)
{
    if (options == nullptr || opt_len != CCP_LEN_MPPE || options[0] != CCP_OPT_MPPE || options[1] != CCP_LEN_MPPE)
        return 0;
    uint8_t low = options[5];
    if (low & kS) {
        st->keylen = 16;
    } else if (low & kL) {
        st->keylen = 8;
    } else {
        aprint_error("%s[%d]: unknown key length\n", who, unit);
        return 0;
    }
    st->stateful = (options[2] & kH) == 0;
    if (st->rc4 == nullptr) {
        st->rc4 = static_cast<RC4_KEY *>(malloc_bsd(arc4_ctxlen(), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (st->rc4 == nullptr)
            return 0;
    }
    std::memcpy(st->session_key, st->master_key, kKeyMax);
    mppe_rekey(st, true);
    if (debug)
        aprint_normal("%s[%d]: initialized with %d-bit %s mode\n", who, unit, st->keylen == 16 ? 128 : 40,
                      st->stateful ? "stateful" : "stateless");
    st->ccount = kCountMask;
    st->bits = kBitsEncrypted;
    st->discard = 0;
    st->sanity_errors = 0;
    st->catch_up_budget = kCatchUpBudgetMax;
    st->unit = unit;
    st->debug = debug;
    return 1;
}

int mppe_comp_init(void *arg, const uint8_t *options, int opt_len, int unit, int, int debug)
{
    return mppe_init(static_cast<mppe_state *>(arg), options, opt_len, unit, debug, "mppe_comp_init");
}

int mppe_decomp_init(void *arg, const uint8_t *options, int opt_len, int unit, int, int, int debug)
{
    return mppe_init(static_cast<mppe_state *>(arg), options, opt_len, unit, debug, "mppe_decomp_init");
}

void mppe_comp_reset(void *arg)
{
    // The answer to a reset request: the next packet goes with a new key and flag A.
    static_cast<mppe_state *>(arg)->bits |= kBitsFlushed;
}

void mppe_decomp_reset(void *) {}

// A chain of exactly len bytes whose first buffer carries the plain packet's header fields.
struct mbuf *output_chain(struct mbuf *plain, size_t len)
{
    struct mbuf *m = len > ppp_comp::kHeaderRoom ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    if (plain->m_flags & M_PKTHDR) {
        m->m_flags = (m->m_flags & ~M_COPYFLAGS) | (plain->m_flags & M_COPYFLAGS);
        m->m_pkthdr.rcvif = plain->m_pkthdr.rcvif;
        if (!m_tag_copy_chain(m, plain)) {
            m_freem(m);
            return nullptr;
        }
    }
    m->m_pkthdr.len = static_cast<int32_t>(len);
    struct mbuf *tail = m;
    size_t left = len;
    for (;;) {
        size_t room = m_buf_size(tail);
        size_t take = left < room ? left : room;
        tail->m_len = static_cast<int32_t>(take);
        left -= take;
        if (left == 0)
            return m;
        struct mbuf *n = left > ppp_comp::kPlainRoom ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
        if (n == nullptr) {
            m_freem(m);
            return nullptr;
        }
        tail->m_next = n;
        tail = n;
    }
}

// RC4 over the input chain from an offset into the output chain from an offset.
void crypt_chain(mppe_state *st, struct mbuf *in, size_t in_off, struct mbuf *out, size_t out_off)
{
    InChain src(in, in_off);
    InChain dst_walk(out, out_off);
    const uint8_t *p;
    size_t n;
    // The destination is walked by runs as well; both advance together.
    uint8_t *d = nullptr;
    size_t dn = 0;
    while (src.run(&p, &n)) {
        while (n > 0) {
            if (dn == 0) {
                const uint8_t *dp;
                if (!dst_walk.run(&dp, &dn))
                    return;
                d = const_cast<uint8_t *>(dp);
            }
            size_t k = n < dn ? n : dn;
            arc4_encrypt(st->rc4, d, p, k);
            p += k;
            n -= k;
            d += k;
            dn -= k;
        }
    }
}

int mppe_compress(void *arg, struct mbuf **out, struct mbuf *m, int len, int maxlen)
{
    auto *st = static_cast<mppe_state *>(arg);
    *out = nullptr;
    uint8_t hdr[PPP_HDRLEN];
    if (ppp_comp::chain_copy(m, 0, hdr, PPP_HDRLEN) != PPP_HDRLEN)
        return 0;
    uint16_t proto = ppph_protocol(hdr);
    if (proto < kMinProto || proto > kMaxProto)
        return 0;
    if (maxlen < len) {
        aprint_normal("mppe_compress[%d]: osize too small! (have: %d need: %d)\n", st->unit, maxlen, len + 4);
        return 0;
    }
    size_t olen = static_cast<size_t>(len) + 4;
    struct mbuf *mo = output_chain(m, olen);
    if (mo == nullptr)
        return 0;
    st->ccount = (st->ccount + 1) & kCountMask;
    if (st->debug >= 7)
        aprint_verbose("mppe_compress[%d]: ccount %d\n", st->unit, st->ccount);
    if (!st->stateful || (st->ccount & 0xff) == 0xff || (st->bits & kBitsFlushed)) {
        if (st->debug && st->stateful)
            aprint_verbose("mppe_compress[%d]: rekeying\n", st->unit);
        mppe_rekey(st, false);
        st->bits |= kBitsFlushed;
    }
    uint8_t head[kHeadLen];
    ppph_put(head, ppph_address(hdr), ppph_control(hdr), PPP_COMP);
    put_be16(head, PPP_HDRLEN, static_cast<uint16_t>((st->bits << 8) | st->ccount));
    st->bits &= static_cast<uint8_t>(~kBitsFlushed);
    m_copyback(mo, 0, kHeadLen, head);
    crypt_chain(st, m, PPPH_PROTO, mo, kHeadLen);
    st->stats.unc_bytes += static_cast<uint32_t>(len - 2);
    st->stats.unc_packets++;
    st->stats.comp_bytes += static_cast<uint32_t>(olen);
    st->stats.comp_packets++;
    *out = mo;
    return static_cast<int>(olen);
}

// A packet whose header cannot be right raises the sanity score; 2 once it is high.
int condemn(mppe_state *st, int faults)
{
    st->sanity_errors += kSanityStep * faults;
    return st->sanity_errors >= kSanityFatal ? DECOMP_FATAL : DECOMP_ERROR;
}

// Brings the stored count to the packet's, one rekey per step (stateless mode). False when
// the catch-up budget does not cover the steps.
bool catch_up(mppe_state *st, int ccount)
{
    int steps = (ccount - st->ccount) & kCountMask;
    if (steps > st->catch_up_budget)
        return false;
    st->catch_up_budget -= steps > 1 ? steps - 1 : 0;
    if (steps <= 1 && st->catch_up_budget < kCatchUpBudgetMax)
        st->catch_up_budget += kCatchUpRefill;
    while (st->ccount != ccount) {
        mppe_rekey(st, false);
        st->ccount = (st->ccount + 1) & kCountMask;
    }
    return true;
}

// Stateful mode: after a loss, packets are dropped until one carries flag A; then the key
// advances by the 256-packet boundaries skipped. False when the packet is dropped.
bool stateful_sync(mppe_state *st, int ccount, bool flushed)
{
    if (!st->discard) {
        st->ccount = (st->ccount + 1) & kCountMask;
        if (st->ccount != ccount) {
            st->discard = 1;
            return false;
        }
    } else {
        if (!flushed)
            return false;
        while ((st->ccount & 0xf00) != (ccount & 0xf00)) {
            mppe_rekey(st, false);
            st->ccount = (st->ccount + 256) & kCountMask;
        }
        st->discard = 0;
        st->ccount = ccount;
    }
    if (flushed)
        mppe_rekey(st, false);
    return true;
}

int mppe_decompress(void *arg, struct mbuf *m, struct mbuf **out)
{
    auto *st = static_cast<mppe_state *>(arg);
    *out = nullptr;
    size_t len = m != nullptr ? ppp_comp::chain_length(m) : 0;
    if (len <= static_cast<size_t>(kHeadLen)) {
        if (st->debug)
            aprint_error("mppe_decompress[%d]: short pkt (%d)\n", st->unit, static_cast<int>(len));
        return DECOMP_ERROR;
    }
    uint8_t head[kHeadLen];
    (void)ppp_comp::chain_copy(m, 0, head, sizeof head);
    uint16_t mh = get_be16(head, PPP_HDRLEN);
    int ccount = mh & kCountMask;
    bool flushed = (mh & kFlagA) != 0;
    if (st->debug >= 7)
        aprint_error("mppe_decompress[%d]: ccount %d\n", st->unit, ccount);
    int faults = 0;
    if (!(mh & kFlagD))
        faults++;
    if (!st->stateful && !flushed)
        faults++;
    if (st->stateful && (ccount & 0xff) == 0xff && !flushed)
        faults++;
    if (faults != 0)
        return condemn(st, faults);
    if (!st->stateful) {
        if (!catch_up(st, ccount))
            return DECOMP_ERROR;
    } else if (!stateful_sync(st, ccount, flushed)) {
        return DECOMP_ERROR;
    }
    size_t olen = len - kHeadLen + 2;
    struct mbuf *mo = output_chain(m, olen);
    if (mo == nullptr)
        return DECOMP_ERROR;
    uint8_t ac[2] = {ppph_address(head), ppph_control(head)};
    m_copyback(mo, 0, 2, ac);
    crypt_chain(st, m, kHeadLen, mo, 2);
    st->stats.unc_bytes += static_cast<uint32_t>(olen);
    st->stats.unc_packets++;
    st->stats.comp_bytes += static_cast<uint32_t>(len - kHeadLen);
    st->stats.comp_packets++;
    st->sanity_errors /= 2;
    *out = mo;
    return DECOMP_OK;
}

void mppe_incomp(void *arg, struct mbuf *m)
{
    auto *st = static_cast<mppe_state *>(arg);
    size_t len = ppp_comp::chain_length(m);
    st->stats.inc_bytes += static_cast<uint32_t>(len);
    st->stats.inc_packets++;
    st->stats.unc_bytes += static_cast<uint32_t>(len);
    st->stats.unc_packets++;
}

void mppe_comp_stats(void *arg, struct compstat *stats)
{
    *stats = static_cast<const mppe_state *>(arg)->stats;
    stats->ratio = 0;
}

}  // namespace

extern "C" const struct compressor ppp_mppe = {
    CCP_OPT_MPPE, mppe_alloc, mppe_free, mppe_comp_init,   mppe_comp_reset,   mppe_compress,   mppe_comp_stats,
    mppe_alloc,   mppe_free,  mppe_decomp_init, mppe_decomp_reset, mppe_decompress, mppe_incomp, mppe_comp_stats,
};

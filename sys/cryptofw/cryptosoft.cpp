// The software crypto driver: its session table, and each request done at once in the
// submitter's thread. CBC runs block by block over the buffer's pieces, in place where a block
// lies inside one piece and through a gathered copy where it straddles two.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sys/cryptofw/cryptosoft.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "sys/cryptofw/swcr_buf.h"
#include "sys/cryptofw/xcbc_mac.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/log.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"

extern "C" {

// Indexed by slot number. An entry heads the sw_next list of one session's elements, one for each
// algorithm it was opened with; a null entry is a free slot. free_slot may move the whole table,
// so a pointer into it must not be kept across that call.
struct swcr_data **swcr_sessions;
// The number of entries in the table, used and free alike, not the number of open sessions. It is
// 0 until the first session makes free_slot allocate.
uint32_t swcr_sesnum;
int32_t swcr_id = -1;

}  // extern "C"

namespace {

using swcr::crbuf;
using swcr::cursor;

// Sizes the IV and block buffers on the stack and in cbc_run; swcr_encdec refuses a cipher with a
// larger block before it fills any of them.
constexpr size_t kMaxBlock = 16;
// The largest context any authenticator row keeps.
constexpr size_t kMaxCtx = std::max({sizeof(MD5_CTX), sizeof(SHA_CTX), sizeof(RIPEMD160_CTX), sizeof(SHA256_CTX),
                                     sizeof(SHA512_CTX), sizeof(struct aesxcbc_ctx)});

// The key length matters for SHA-2 alone, where one algorithm number stands for three hashes: 256
// bits picks SHA-256, 384 SHA-384 and 512 SHA-512. Other lengths give null, which setup_element
// turns into EINVAL. The length is in bits here, while the set-up functions take bytes.
const struct swcr_auth_hash *auth_row(uint32_t alg, int klen_bits)
{
    switch (alg) {
    case CRYPTO_MD5_HMAC:
        return &swcr_auth_hash_hmac_md5_96;
    case CRYPTO_SHA1_HMAC:
        return &swcr_auth_hash_hmac_sha1_96;
    case CRYPTO_RIPEMD160_HMAC:
        return &swcr_auth_hash_hmac_ripemd_160_96;
    case CRYPTO_NULL_HMAC:
        return &swcr_auth_hash_null;
    case CRYPTO_SHA2_HMAC:
        switch (klen_bits) {
        case 256:
            return &swcr_auth_hash_hmac_sha2_256;
        case 384:
            return &swcr_auth_hash_hmac_sha2_384;
        case 512:
            return &swcr_auth_hash_hmac_sha2_512;
        default:
            return nullptr;
        }
    case CRYPTO_MD5_KPDK:
        return &swcr_auth_hash_key_md5;
    case CRYPTO_SHA1_KPDK:
        return &swcr_auth_hash_key_sha1;
    case CRYPTO_MD5:
        return &swcr_auth_hash_md5;
    case CRYPTO_SHA1:
        return &swcr_auth_hash_sha1;
    case CRYPTO_AES_XCBC_MAC_96:
        return &swcr_auth_hash_aes_xcbc_mac;
    default:
        return nullptr;
    }
}

// Must agree with the cipher cases of process_desc: an algorithm accepted here gets a key schedule
// and no authenticator row, so swcr_authcompute could not run it.
bool is_cipher(uint32_t alg)
{
    return (alg >= CRYPTO_DES_CBC && alg <= CRYPTO_SKIPJACK_CBC) || alg == CRYPTO_RIJNDAEL128_CBC ||
           alg == CRYPTO_NULL_CBC;
}

// The null HMAC counts as one, so its element gets both contexts and free_element releases both.
// swcr_authcompute still leaves it out of the outer pass.
bool is_hmac(uint32_t alg)
{
    return alg == CRYPTO_MD5_HMAC || alg == CRYPTO_SHA1_HMAC || alg == CRYPTO_RIPEMD160_HMAC ||
           alg == CRYPTO_SHA2_HMAC || alg == CRYPTO_NULL_HMAC;
}

bool is_keyed(uint32_t alg)
{
    return alg == CRYPTO_MD5_KPDK || alg == CRYPTO_SHA1_KPDK;
}

void *new_context(const struct swcr_auth_hash *axf)
{
    return malloc_bsd(axf->xf->ctxsize, M_CRYPTO_DATA, M_ZERO);
}

// Takes null, so an element whose set-up stopped halfway can be released the same way. The context
// is wiped first because it holds state derived from the key.
void free_context(void *ctx, const struct swcr_auth_hash *axf)
{
    if (ctx == nullptr)
        return;
    OPENSSL_cleanse(ctx, axf->xf->ctxsize);
    free_bsd(ctx, M_CRYPTO_DATA);
}

// Feeds a region to a context, in pieces the row's 16-bit lengths can carry.
void feed(const struct swcr_auth_hash *axf, void *ctx, const uint8_t *p, size_t n)
{
    // With n = 100000 the row gets 65535 bytes and then 34465; a direct cast to 16 bits would hash
    // only 34464 of them. With n = 0 the row isn't called.
    while (n > 0) {
        size_t take = n < 0xffff ? n : 0xffff;
        axf->update(ctx, p, static_cast<uint16_t>(take));
        p += take;
        n -= take;
    }
}

// ---- session set-up -----------------------------------------------------------------------

// RFC 2104: the key XOR ipad (opad), filled up to the hash's block with ipad (opad) bytes. A key
// longer than the block is hashed first.
int setup_hmac(struct swcr_data *sw, const struct swcr_auth_hash *axf, const uint8_t *key, int klen)
{
    // Both contexts are stored in the element before the check, so if only one allocation succeeds
    // the caller's swcr_freesession still finds and frees it.
    sw->sw_ictx = new_context(axf);
    sw->sw_octx = new_context(axf);
    if (sw->sw_ictx == nullptr || sw->sw_octx == nullptr)
        return ENOBUFS;
    size_t b = axf->blocksize;
    uint8_t k[HMAC_MAX_BLOCK_LEN] = {};
    size_t n = static_cast<size_t>(klen);
    // The zeroed k does the padding of short keys: with a 64-byte block, a 20-byte key leaves
    // k[20] to k[63] zero, and those pad bytes become plain ipad or opad. An 80-byte key is
    // replaced by its digest.
    if (n > b) {
        alignas(16) uint8_t ctx[kMaxCtx];
        axf->init(ctx);
        feed(axf, ctx, key, n);
        axf->final(k, ctx);
        OPENSSL_cleanse(ctx, sizeof ctx);
    } else if (n > 0) {
        std::memcpy(k, key, n);
    }
    uint8_t pad[HMAC_MAX_BLOCK_LEN];
    for (size_t i = 0; i < b; i++)
        pad[i] = k[i] ^ HMAC_IPAD_VAL;
    // The padded key is absorbed once per session. Each request starts from copies of these two
    // contexts and needs neither the key nor the pads again.
    axf->init(sw->sw_ictx);
    feed(axf, sw->sw_ictx, pad, b);
    for (size_t i = 0; i < b; i++)
        pad[i] = k[i] ^ HMAC_OPAD_VAL;
    axf->init(sw->sw_octx);
    feed(axf, sw->sw_octx, pad, b);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    return 0;
}

// Keyed hashes (RFC 1828): key, the hash's own padding of the key to a block ("keyfill"), data,
// key. The context is prepared up to the data.
int setup_keyed(struct swcr_data *sw, const struct swcr_auth_hash *axf, const uint8_t *key, int klen)
{
    // A keyed hash needs a real key: it is hashed before the data and again after it, so an empty
    // one is refused.
    if (klen <= 0)
        return EINVAL;
    sw->sw_ictx = new_context(axf);
    // The key itself is kept, unlike for HMAC, because swcr_authcompute must append it after the
    // data of each request.
    sw->sw_key = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(klen), M_CRYPTO_DATA, 0));
    if (sw->sw_ictx == nullptr || sw->sw_key == nullptr)
        return ENOBUFS;
    std::memcpy(sw->sw_key, key, static_cast<size_t>(klen));
    sw->sw_klen = static_cast<uint32_t>(klen);
    axf->init(sw->sw_ictx);
    feed(axf, sw->sw_ictx, key, static_cast<size_t>(klen));
    // The padding is a 0x80 byte, zeros, and the key's bit length in 8 bytes. At most 64 + 8 bytes
    // are used, when used is 56, which is why the array has 72.
    uint8_t fill[72] = {0x80};
    size_t used = static_cast<size_t>(klen) % 64;
    // Makes key, padding and length end on a 64-byte boundary. A 16-byte key gets 40 bytes: 16 +
    // 40 + 8 = 64. A 60-byte key has no room left for the length and gets 60: 60 + 60 + 8 = 128.
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    uint64_t bits = static_cast<uint64_t>(klen) * 8;
    // SHA-1 writes the length with its high byte first, MD5 with its low byte first.
    bool big_endian = sw->sw_alg == CRYPTO_SHA1_KPDK;
    for (int i = 0; i < 8; i++)
        fill[padlen + i] = static_cast<uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    feed(axf, sw->sw_ictx, fill, padlen + 8);
    return 0;
}

// Fills one element according to its algorithm; sw_alg must be set already, since setup_keyed
// reads it. On an error it leaves what it allocated in the element, and swcr_newsession releases
// that through swcr_freesession.
int setup_element(struct swcr_data *sw, const struct crypto_session_init *cri)
{
    if (cri->cri_klen < 0 || (cri->cri_klen > 0 && cri->cri_key == nullptr))
        return EINVAL;
    // From here on lengths are whole bytes, with odd bits dropped. auth_row below still gets the
    // original bit count.
    int klen = cri->cri_klen / 8;
    if (is_cipher(cri->cri_alg)) {
        sw->sw_exf = swcr_enc_lookup(cri->cri_alg);
        return sw->sw_exf->setkey(&sw->sw_kschedule, cri->cri_key, klen);
    }
    if (cri->cri_alg == CRYPTO_DEFLATE_COMP) {
        sw->sw_cxf = &swcr_comp_algo_deflate;
        return 0;
    }
    const struct swcr_auth_hash *axf = auth_row(cri->cri_alg, cri->cri_klen);
    if (axf == nullptr)
        return EINVAL;
    sw->sw_axf = axf;
    if (is_hmac(cri->cri_alg))
        return setup_hmac(sw, axf, cri->cri_key, klen);
    if (is_keyed(cri->cri_alg))
        return setup_keyed(sw, axf, cri->cri_key, klen);
    if (cri->cri_alg == CRYPTO_AES_XCBC_MAC_96) {
        if (klen < AES_XCBC_MAC_KEY_LEN)
            return EINVAL;
        // This MAC takes its key into the context through setkey, so no key copy stays in the
        // element.
        sw->sw_ictx = new_context(axf);
        if (sw->sw_ictx == nullptr)
            return ENOBUFS;
        return axf->setkey(sw->sw_ictx, cri->cri_key, static_cast<uint16_t>(klen)) == 0 ? 0 : EINVAL;
    }
    // Plain hashes.
    sw->sw_ictx = new_context(axf);
    if (sw->sw_ictx == nullptr)
        return ENOBUFS;
    axf->init(sw->sw_ictx);
    return 0;
}

// Also handles elements whose set-up failed: sw_axf, the contexts and the key may each still be
// null. The element itself goes too, so the caller must read sw_next beforehand.
void free_element(struct swcr_data *sw)
{
    if (is_cipher(sw->sw_alg)) {
        if (sw->sw_exf != nullptr)
            sw->sw_exf->zerokey(&sw->sw_kschedule);
    } else if (sw->sw_alg != CRYPTO_DEFLATE_COMP && sw->sw_axf != nullptr) {
        free_context(sw->sw_ictx, sw->sw_axf);
        if (is_hmac(sw->sw_alg)) {
            free_context(sw->sw_octx, sw->sw_axf);
        } else if (is_keyed(sw->sw_alg) && sw->sw_key != nullptr) {
            OPENSSL_cleanse(sw->sw_key, sw->sw_klen);
            free_bsd(sw->sw_key, M_CRYPTO_DATA);
        }
    }
    free_bsd(sw, M_CRYPTO_DATA);
}

// A free slot (never 0), doubling the table when it is full. 0 when memory is short.
uint32_t free_slot()
{
    // Slot 0 is skipped because 0 is this function's failure value; swcr_process refuses it as
    // well. The slot found isn't marked as taken until the caller stores an element in it.
    for (uint32_t i = 1; i < swcr_sesnum; i++)
        if (swcr_sessions[i] == nullptr)
            return i;
    uint32_t n = swcr_sesnum == 0 ? SWCR_SESSIONS_INITIAL : swcr_sesnum * 2;
    // Stops the doubling before the 32-bit size can wrap; the caller reports ENOBUFS.
    if (n <= swcr_sesnum || n > UINT32_MAX / 2)
        return 0;
    auto *table = static_cast<struct swcr_data **>(malloc_bsd(sizeof(struct swcr_data *) * n, M_CRYPTO_DATA, M_ZERO));
    if (table == nullptr)
        return 0;
    // After growth the first free slot is the first one of the new half: a full table of 32
    // becomes 64 and slot 32 is returned. A brand-new table starts at 1.
    uint32_t first = swcr_sesnum == 0 ? 1 : swcr_sesnum;
    if (swcr_sessions != nullptr) {
        std::memcpy(table, swcr_sessions, sizeof(struct swcr_data *) * swcr_sesnum);
        free_bsd(swcr_sessions, M_CRYPTO_DATA);
    }
    swcr_sessions = table;
    swcr_sesnum = n;
    return first;
}

// ---- requests -----------------------------------------------------------------------------

void random_iv(uint8_t *iv, size_t n)
{
    // Draws a full 16 bytes whatever the block size and copies the first n, so n must not exceed
    // kMaxBlock; swcr_encdec has checked that.
    uint8_t words[kMaxBlock];
    for (size_t i = 0; i < sizeof words; i += 4) {
        uint32_t r = arc4random();
        std::memcpy(words + i, &r, 4);
    }
    std::memcpy(iv, words, n);
}

// The two common block sizes go through 64-bit words, loaded with memcpy because a block may start
// at any address in a request's buffer.
inline void xor_block(uint8_t *dst, const uint8_t *src, size_t n)
{
    if (n == 16) {
        uint64_t a[2], b[2];
        std::memcpy(a, dst, 16);
        std::memcpy(b, src, 16);
        a[0] ^= b[0];
        a[1] ^= b[1];
        std::memcpy(dst, a, 16);
    } else if (n == 8) {
        uint64_t a, b;
        std::memcpy(&a, dst, 8);
        std::memcpy(&b, src, 8);
        a ^= b;
        std::memcpy(dst, &a, 8);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] ^= src[i];
    }
}

// CBC over the region: blocks inside one piece in place, a straddling block through a copy.
class cbc_run {
public:
    cbc_run(const struct swcr_enc_xform *exf, void *sched, size_t blks, const uint8_t *iv)
        : exf_(exf), sched_(sched), blks_(blks)
    {
        std::memcpy(ivbuf_[0], iv, blks);
        iv_ = ivbuf_[0];
    }
    ~cbc_run() { OPENSSL_cleanse(ivbuf_, sizeof ivbuf_); }
    cbc_run(const cbc_run &) = delete;
    cbc_run &operator=(const cbc_run &) = delete;

    // The next chaining value is the ciphertext just written, so iv_ simply points at it in the
    // buffer. The caller must leave p intact until the next block is done; when it can't,
    // encrypt_copy is the one to use.
    void encrypt(uint8_t *p)
    {
        xor_block(p, iv_, blks_);
        exf_->encrypt(sched_, p);
        iv_ = p;
    }
    // In place: the ciphertext is kept as the next block's chaining value first.
    void decrypt(uint8_t *p)
    {
        // The other slot is taken because iv_ may point at the current one, which the XOR below
        // still needs.
        uint8_t *next = ivbuf_[which_ ^= 1];
        std::memcpy(next, p, blks_);
        exf_->decrypt(sched_, p);
        xor_block(p, iv_, blks_);
        iv_ = next;
    }
    // Whole blocks inside one piece: the cipher's own CBC where it has one.
    void run(uint8_t *p, size_t n, bool enc)
    {
        if (exf_->cbc == nullptr) {
            for (size_t i = 0; i < n; i += blks_) {
                if (enc)
                    encrypt(p + i);
                else
                    decrypt(p + i);
            }
            return;
        }
        // iv_ may point into the buffer after an encrypt, so the value is first copied to a slot
        // of this object. The cipher's cbc must leave the last ciphertext block in chain, since
        // the next run or straddling block continues from it.
        uint8_t *chain = ivbuf_[which_ ^= 1];
        if (chain != iv_)
            std::memcpy(chain, iv_, blks_);
        exf_->cbc(sched_, p, n, chain, enc);
        iv_ = chain;
    }
    // A block whose bytes are not where they stay: the chaining value must be kept apart.
    void encrypt_copy(uint8_t *blk)
    {
        encrypt(blk);
        uint8_t *keep = ivbuf_[which_ ^= 1];
        std::memcpy(keep, blk, blks_);
        iv_ = keep;
    }

private:
    const struct swcr_enc_xform *exf_;
    void *sched_;
    size_t blks_;
    // Two slots, so that a decryption can save the next chaining value while the current one is
    // still in use.
    uint8_t ivbuf_[2][kMaxBlock];
    // The slot taken last; each user flips it before taking one.
    int which_ = 0;
    // The current chaining value: one of the slots above, or the last ciphertext block in the
    // caller's buffer.
    const uint8_t *iv_;
};

// Checks the region, settles the IV, then walks the region with a cursor and a matching absolute
// offset. The length must be a multiple of the block size; a length of 0 passes and still writes
// an encryption's IV.
int swcr_encdec(const crbuf &b, struct cryptodesc *crd, struct swcr_data *sw)
{
    const struct swcr_enc_xform *exf = sw->sw_exf;
    size_t blks = exf->xf->blocksize;
    if (blks > kMaxBlock || crd->crd_len < 0 || crd->crd_len % static_cast<int32_t>(blks) != 0 ||
        !b.holds(crd->crd_skip, crd->crd_len))
        return EINVAL;
    bool enc = crd->crd_flags & CRD_F_ENCRYPT;
    uint8_t iv[kMaxBlock];
    if (crd->crd_flags & CRD_F_IV_EXPLICIT) {
        std::memcpy(iv, crd->crd_iv, blks);
    } else if (!enc || (crd->crd_flags & CRD_F_IV_PRESENT)) {
        // The IV is in the buffer already: a decryption's always, an encryption's when the
        // submitter put it there.
        if (!b.holds(crd->crd_inject, static_cast<int64_t>(blks)))
            return EINVAL;
        swcr::copy_out(b, crd->crd_inject, iv, blks);
    } else {
        random_iv(iv, blks);
    }
    // An encryption's IV goes into the buffer for the receiver unless the flag says it is there
    // already. That holds for an explicit IV too, not just a random one.
    if (enc && !(crd->crd_flags & CRD_F_IV_PRESENT)) {
        if (!b.holds(crd->crd_inject, static_cast<int64_t>(blks)))
            return EINVAL;
        swcr::copy_in(b, crd->crd_inject, iv, blks);
    }
    cbc_run cbc(exf, sw->sw_kschedule, blks, iv);
    OPENSSL_cleanse(iv, sizeof iv);
    cursor c(b, crd->crd_skip);
    // Kept in step with the cursor because copy_out and copy_in take offsets from the buffer's
    // start, while whole runs use the cursor's pointer.
    int64_t off = crd->crd_skip;
    size_t left = static_cast<size_t>(crd->crd_len);
    while (left > 0) {
        if (c.avail() >= blks) {
            // As many whole blocks as the piece holds: with 40 bytes available, 48 left and
            // 16-byte blocks, the run is 32. The 8 bytes that remain begin a straddling block,
            // which the copy below gathers with 8 from the next piece.
            size_t run = std::min(c.avail(), left) / blks * blks;
            cbc.run(c.ptr(), run, enc);
            c.advance(run);
            off += static_cast<int64_t>(run);
            left -= run;
            continue;
        }
        uint8_t blk[kMaxBlock];
        swcr::copy_out(b, off, blk, blks);
        if (enc)
            cbc.encrypt_copy(blk);
        else
            cbc.decrypt(blk);
        swcr::copy_in(b, off, blk, blks);
        OPENSSL_cleanse(blk, sizeof blk);
        c.advance(blks);
        off += static_cast<int64_t>(blks);
        left -= blks;
    }
    return 0;
}

// Computes one MAC or hash over the region and stores its first authsize bytes: in crp_mac for an
// iovec buffer, otherwise in the buffer at crd_inject. The destination is checked before any
// hashing starts.
int swcr_authcompute(struct cryptop *crp, const crbuf &b, struct cryptodesc *crd, struct swcr_data *sw)
{
    const struct swcr_auth_hash *axf = sw->sw_axf;
    if (sw->sw_ictx == nullptr || axf->xf->ctxsize > kMaxCtx || !b.holds(crd->crd_skip, crd->crd_len))
        return EINVAL;
    size_t authsize = axf->xf->authsize;
    uint8_t *macout = nullptr;
    if (b.kind == swcr::bufkind::iov) {
        macout = crp->crp_mac;
        if (macout == nullptr)
            return EINVAL;
    } else if (!b.holds(crd->crd_inject, static_cast<int64_t>(authsize))) {
        return EINVAL;
    }
    if (is_hmac(sw->sw_alg) && sw->sw_alg != CRYPTO_NULL_HMAC && sw->sw_octx == nullptr)
        return EINVAL;
    if (is_keyed(sw->sw_alg) && sw->sw_key == nullptr)
        return EINVAL;

    alignas(16) uint8_t ctx[kMaxCtx];
    // Works on a copy, so the session's prepared context stays as set-up left it and serves the
    // next request.
    std::memcpy(ctx, sw->sw_ictx, axf->xf->ctxsize);
    cursor c(b, crd->crd_skip);
    for (size_t left = static_cast<size_t>(crd->crd_len); left > 0 && c.avail() > 0;) {
        size_t take = std::min(left, c.avail());
        feed(axf, ctx, c.ptr(), take);
        c.advance(take);
        left -= take;
    }
    uint8_t aalg[AALG_MAX_RESULT_LEN];
    if (is_hmac(sw->sw_alg) && sw->sw_alg != CRYPTO_NULL_HMAC) {
        axf->final(aalg, ctx);
        // The outer pass reuses the same stack context: it starts from the state that has absorbed
        // the opad block and hashes the full inner digest, hashsize bytes rather than the shorter
        // authsize.
        std::memcpy(ctx, sw->sw_octx, axf->xf->ctxsize);
        feed(axf, ctx, aalg, axf->xf->hashsize);
        axf->final(aalg, ctx);
    } else if (is_keyed(sw->sw_alg)) {
        feed(axf, ctx, sw->sw_key, sw->sw_klen);
        axf->final(aalg, ctx);
    } else {
        axf->final(aalg, ctx);
    }
    if (macout != nullptr)
        std::memcpy(macout, aalg, authsize);
    else
        swcr::copy_in(b, crd->crd_inject, aalg, authsize);
    OPENSSL_cleanse(ctx, sizeof ctx);
    OPENSSL_cleanse(aalg, sizeof aalg);
    return 0;
}

// Drops n bytes from the end of an iovec buffer, and the iovecs that become empty.
void trim_iov(struct uio *uio, size_t n)
{
    // Dropping 30 bytes from iovecs of 100 and 20 removes the second whole and shortens the first
    // to 90. An iovec of exactly n bytes is removed too, not left empty.
    while (n > 0 && uio->uio_iovcnt > 0) {
        iov_t &last = uio->uio_iov[uio->uio_iovcnt - 1];
        if (last.iov_len > n) {
            last.iov_len -= n;
            return;
        }
        n -= last.iov_len;
        last.iov_len = 0;
        uio->uio_iovcnt--;
    }
}

int swcr_compdec(struct cryptop *crp, const crbuf &b, struct cryptodesc *crd, struct swcr_data *sw)
{
    // The result replaces the region and the buffer shrinks or grows at its end: the region
    // must reach the end. Flat buffers cannot change their length.
    if (b.kind == swcr::bufkind::flat || crd->crd_len <= 0 || !b.holds(crd->crd_skip, crd->crd_len) ||
        crd->crd_skip + crd->crd_len != b.len)
        return EINVAL;
    auto len = static_cast<uint32_t>(crd->crd_len);
    // The region is gathered into one flat copy because the compressor takes contiguous input, and
    // because the result is written over the same region.
    auto *data = static_cast<uint8_t *>(malloc_bsd(len, M_CRYPTO_DATA, 0));
    if (data == nullptr)
        return EINVAL;
    swcr::copy_out(b, crd->crd_skip, data, len);
    bool compress = crd->crd_flags & CRD_F_COMP;
    uint8_t *out = nullptr;
    uint32_t result = compress ? sw->sw_cxf->compress(data, len, &out) : sw->sw_cxf->decompress(data, len, &out);
    free_bsd(data, M_CRYPTO_DATA);
    if (result == 0)
        return EINVAL;
    sw->sw_size = result;
    // Set even when compression gains nothing and the buffer is left alone, so a caller can tell
    // by comparing it with the region's length.
    crp->crp_olen = static_cast<int32_t>(result);
    int err = 0;
    if (compress && result >= len) {
        // No gain: the caller sends the payload as it is.
    } else if (result <= len) {
        swcr::copy_in(b, crd->crd_skip, out, result);
        if (result < len) {
            if (b.kind == swcr::bufkind::mbuf)
                m_adj(static_cast<struct mbuf *>(crp->crp_buf), -static_cast<int>(len - result));
            else
                trim_iov(static_cast<struct uio *>(crp->crp_buf), len - result);
        }
    } else if (b.kind == swcr::bufkind::mbuf) {
        auto *m = static_cast<struct mbuf *>(crp->crp_buf);
        // A decompressed result longer than its region overwrites it and extends the chain. Any
        // failure is reported as ENOBUFS.
        err = m_copyback0(&m, crd->crd_skip, static_cast<int>(result), out, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND,
                          M_DONTWAIT);
        if (err != 0)
            err = ENOBUFS;
    } else {
        err = EINVAL;  // iovecs cannot grow
    }
    free_bsd(out, M_CRYPTO_DATA);
    return err;
}

// Descriptors are matched to elements by algorithm, not by position, so a request may list them in
// another order than the session did. If a session holds the same algorithm twice, the first
// element is used.
struct swcr_data *element_for(struct swcr_data *ses, uint32_t alg)
{
    for (; ses != nullptr; ses = ses->sw_next)
        if (ses->sw_alg == alg)
            return ses;
    return nullptr;
}

int process_desc(struct cryptop *crp, const crbuf &b, struct cryptodesc *crd, struct swcr_data *sw)
{
    switch (sw->sw_alg) {
    case CRYPTO_DES_CBC:
    case CRYPTO_3DES_CBC:
    case CRYPTO_BLF_CBC:
    case CRYPTO_CAST_CBC:
    case CRYPTO_SKIPJACK_CBC:
    case CRYPTO_RIJNDAEL128_CBC:
        return swcr_encdec(b, crd, sw);
    // Leaves the buffer as it is and writes no IV either.
    case CRYPTO_NULL_CBC:
        return 0;
    case CRYPTO_DEFLATE_COMP:
        return swcr_compdec(crp, b, crd, sw);
    // What is left are authenticators: setup_element has refused numbers that are neither cipher,
    // deflate nor known to auth_row.
    default:
        return swcr_authcompute(crp, b, crd, sw);
    }
}

}  // namespace

extern "C" {

void swcryptoattach(int)
{
    swcr_id = crypto_get_driverid(CRYPTOCAP_F_SOFTWARE);
    if (swcr_id < 0)
        panic("Software crypto device cannot initialize!");
    auto id = static_cast<uint32_t>(swcr_id);
    // Only this registration hands over the session and process functions; the loop below passes
    // null for them. Dropping or moving it after the loop changes which call introduces them.
    crypto_register(id, CRYPTO_DES_CBC, 0, 0, swcr_newsession, swcr_freesession, swcr_process, nullptr);
    static constexpr int kAlgs[] = {
        CRYPTO_3DES_CBC,        CRYPTO_BLF_CBC,      CRYPTO_CAST_CBC,  CRYPTO_SKIPJACK_CBC,   CRYPTO_NULL_CBC,
        CRYPTO_MD5_HMAC,        CRYPTO_SHA1_HMAC,    CRYPTO_SHA2_HMAC, CRYPTO_RIPEMD160_HMAC, CRYPTO_NULL_HMAC,
        CRYPTO_MD5_KPDK,        CRYPTO_SHA1_KPDK,    CRYPTO_MD5,       CRYPTO_SHA1,           CRYPTO_RIJNDAEL128_CBC,
        CRYPTO_AES_XCBC_MAC_96, CRYPTO_DEFLATE_COMP,
    };
    for (int alg : kAlgs)
        crypto_register(id, alg, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

int swcr_newsession(void *, uint32_t *sid, struct crypto_session_init *cri)
{
    if (sid == nullptr || cri == nullptr)
        return EINVAL;
    uint32_t slot = free_slot();
    if (slot == 0)
        return ENOBUFS;
    *sid = slot;
    // Points into the table, which stays put during the loop because only free_slot replaces it,
    // then into each element, so the list keeps the order of the cri chain.
    struct swcr_data **tailp = &swcr_sessions[slot];
    for (; cri != nullptr; cri = cri->cri_next) {
        auto *sw = static_cast<struct swcr_data *>(malloc_bsd(sizeof(struct swcr_data), M_CRYPTO_DATA, M_ZERO));
        if (sw == nullptr) {
            (void)swcr_freesession(nullptr, slot);
            return ENOBUFS;
        }
        // The algorithm is set and the element linked before its set-up, so a failure there lets
        // swcr_freesession reach it and release it by its kind.
        sw->sw_alg = cri->cri_alg;
        *tailp = sw;
        tailp = &sw->sw_next;
        if (int err = setup_element(sw, cri)) {
            (void)swcr_freesession(nullptr, slot);
            return err;
        }
    }
    return 0;
}

int swcr_freesession(void *, uint64_t tid)
{
    uint32_t sid = CRYPTO_SESID(tid);
    if (swcr_sessions == nullptr || sid >= swcr_sesnum || swcr_sessions[sid] == nullptr)
        return EINVAL;
    struct swcr_data *sw = swcr_sessions[sid];
    // The slot is emptied first and can be handed out again by free_slot; the detached list is
    // then freed element by element.
    swcr_sessions[sid] = nullptr;
    while (sw != nullptr) {
        struct swcr_data *next = sw->sw_next;
        free_element(sw);
        sw = next;
    }
    return 0;
}

// Errors of a request travel in crp_etype, not in the return value: with a request given it
// returns 0 and completes it through crypto_done, even when the session is unknown.
int swcr_process(void *, struct cryptop *crp, int)
{
    if (crp == nullptr)
        return EINVAL;
    crp->crp_etype = 0;
    uint32_t lid = CRYPTO_SESID(crp->crp_sid);
    if (crp->crp_desc == nullptr || crp->crp_buf == nullptr) {
        crp->crp_etype = EINVAL;
    } else if (lid == 0 || lid >= swcr_sesnum || swcr_sessions == nullptr || swcr_sessions[lid] == nullptr) {
        crp->crp_etype = ENOENT;
    } else {
        crbuf b = crbuf::of(crp);
        // Descriptors run in list order on the same buffer, so a MAC placed after a cipher covers
        // the ciphertext. The first error ends the loop, and what earlier descriptors changed in
        // the buffer stays changed.
        for (struct cryptodesc *crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
            struct swcr_data *sw = element_for(swcr_sessions[lid], crd->crd_alg);
            int err = sw != nullptr ? process_desc(crp, b, crd, sw) : EINVAL;
            if (err != 0) {
                crp->crp_etype = err;
                break;
            }
            // Compression may have changed the buffer's length.
            b = crbuf::of(crp);
        }
    }
    // Must come last: the request's callback may free crp, as the crypto device's does when nobody
    // waits.
    crypto_done(crp);
    return 0;
}

}  // extern "C"

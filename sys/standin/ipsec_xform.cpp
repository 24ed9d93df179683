// The IPsec transforms' set-up and algorithm tables, and the two policy-code services the key
// engine calls, in their least form while IPsec's datapath is absent (owner: the IPsec
// task). The set-up checks an SA as the transforms will (algorithm known, key present and of
// the algorithm's length, replay state consistent) but opens no crypto session. Weak: the
// IPsec subsystem's definitions replace these.
#include "sys/standin/ipsec_xform.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/standin/ipsec.h"

// xform_init picks a row of standin_xforms by type and calls its init function, which resolves
// PF_KEY algorithm numbers through the lookup functions and stores the descriptors in the SA. The
// field tdb_xform marks a finished set-up: the init functions write it last, xform_init leaves an
// SA alone once it is set, and wipe_keys clears it. The two policy functions at the end work apart
// from this, on a request's level and on the shared counter ipsec_spdgen.
#define WEAK __attribute__((weak))

namespace {

// Overwrites the key bytes but leaves the key buffers allocated and attached to the SA. It uses
// explicit_bzero because a compiler may drop a plain memset whose result is not read again. Either
// key may be absent.
int wipe_keys(struct secasv *sav)
{
    for (struct seckey *k : {sav->key_auth, sav->key_enc})
        if (k != nullptr)
            explicit_bzero(_KEYBUF(k), _KEYLEN(k));
    sav->tdb_xform = nullptr;
    sav->tdb_encalgxform = nullptr;
    sav->tdb_authalgxform = nullptr;
    sav->tdb_compalgxform = nullptr;
    return 0;
}

int auth_setup(struct secasv *sav)
{
    const struct auth_hash *thash = ah_algorithm_lookup(sav->alg_auth);
    if (thash == nullptr)
        return EINVAL;
    // An old-format SA must have no replay state and a new-format one must have it, so equal truth
    // values mean a mismatch: old with replay state gives true == true, new without it false ==
    // false, and both return EINVAL.
    bool old = (sav->flags & SADB_X_EXT_OLD) != 0;
    if (old == (sav->replay != nullptr))
        return EINVAL;
    if (sav->key_auth == nullptr)
        return EINVAL;
    // A descriptor with keysize 0 sets no fixed length, so a key of any length passes here.
    if (thash->keysize != 0 && _KEYLEN(sav->key_auth) != thash->keysize)
        return EINVAL;
    sav->tdb_authalgxform = thash;
    return 0;
}

int ah_init(struct secasv *sav, const struct xformsw *xsp)
{
    if (int error = auth_setup(sav))
        return error;
    sav->tdb_xform = xsp;
    return 0;
}

int esp_init(struct secasv *sav, const struct xformsw *xsp)
{
    const struct enc_xform *txform = esp_algorithm_lookup(sav->alg_enc);
    if (txform == nullptr || sav->key_enc == nullptr)
        return EINVAL;
    // The masked compare is true only when IV4B is set and OLD is not, so the 4-byte IV flag is
    // accepted solely on old-format SAs.
    if ((sav->flags & (SADB_X_EXT_OLD | SADB_X_EXT_IV4B)) == SADB_X_EXT_IV4B)
        return EINVAL;
    unsigned keylen = _KEYLEN(sav->key_enc);
    if (keylen < txform->minkey || keylen > txform->maxkey)
        return EINVAL;
    if (sav->alg_auth != SADB_AALG_NONE) {
        // The authenticator needs no replay-state rule here: that is AH's.
        const struct auth_hash *thash = ah_algorithm_lookup(sav->alg_auth);
        if (thash == nullptr || sav->key_auth == nullptr ||
            (thash->keysize != 0 && _KEYLEN(sav->key_auth) != thash->keysize))
            return EINVAL;
        sav->tdb_authalgxform = thash;
    }
    // The null cipher gets length 0 and no IV buffer; other ciphers get one block of random bytes.
    // The allocation does not wait, so it can fail, and that is reported as EINVAL like a bad
    // parameter.
    sav->ivlen = sav->alg_enc == SADB_EALG_NULL ? 0 : txform->blocksize;
    if (sav->ivlen != 0) {
        sav->iv = static_cast<uint8_t *>(malloc_bsd(sav->ivlen, M_SECA, M_NOWAIT));
        if (sav->iv == nullptr)
            return EINVAL;
        key_randomfill(sav->iv, sav->ivlen);
    }
    sav->tdb_encalgxform = txform;
    sav->tdb_xform = xsp;
    return 0;
}

int esp_zeroize(struct secasv *sav) { return wipe_keys(sav); }

// For IPComp the algorithm number arrives in alg_enc and is copied to alg_comp. No key is looked
// at.
int ipcomp_init(struct secasv *sav, const struct xformsw *xsp)
{
    const struct comp_algo *tcomp = ipcomp_algorithm_lookup(sav->alg_enc);
    if (tcomp == nullptr)
        return EINVAL;
    sav->alg_comp = sav->alg_enc;
    sav->tdb_compalgxform = tcomp;
    sav->tdb_xform = xsp;
    return 0;
}

// The three trailing nulls are xf_input, xf_output and xf_next: the rows offer set-up and wiping
// only, and are found by scanning the array, not by following links.
const struct xformsw standin_xforms[] = {
    {XF_AH, XFT_AUTH, "IPsec AH", ah_init, wipe_keys, nullptr, nullptr, nullptr},
    {XF_ESP, XFT_CONF | XFT_AUTH, "IPsec ESP", esp_init, esp_zeroize, nullptr, nullptr, nullptr},
    {XF_IPCOMP, XFT_COMP, "IPcomp", ipcomp_init, wipe_keys, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

WEAK int xform_init(struct secasv *sav, int xftype)
{
    if (sav->tdb_xform != nullptr)
        return 0;
    for (const struct xformsw &x : standin_xforms)
        if (x.xf_type == xftype)
            return x.xf_init(sav, &x);
    // Types without a row, such as XF_IP4 and XF_TCPSIGNATURE, end here.
    return EINVAL;
}

WEAK const struct auth_hash *ah_algorithm_lookup(int alg)
{
    switch (alg) {
    case SADB_AALG_MD5HMAC: return &auth_hash_hmac_md5_96;
    case SADB_AALG_SHA1HMAC: return &auth_hash_hmac_sha1_96;
    case SADB_X_AALG_SHA2_256: return &auth_hash_hmac_sha2_256;
    case SADB_X_AALG_SHA2_384: return &auth_hash_hmac_sha2_384;
    case SADB_X_AALG_SHA2_512: return &auth_hash_hmac_sha2_512;
    case SADB_X_AALG_RIPEMD160HMAC: return &auth_hash_hmac_ripemd_160_96;
    case SADB_X_AALG_AES_XCBC_MAC: return &auth_hash_aes_xcbc_mac;
    default: return nullptr;
    }
}

WEAK const struct enc_xform *esp_algorithm_lookup(int alg)
{
    switch (alg) {
    case SADB_EALG_DESCBC: return &enc_xform_des;
    case SADB_EALG_3DESCBC: return &enc_xform_3des;
    case SADB_X_EALG_CAST128CBC: return &enc_xform_cast5;
    case SADB_X_EALG_BLOWFISHCBC: return &enc_xform_blf;
    case SADB_EALG_NULL: return &enc_xform_null;
    case SADB_X_EALG_AESCBC: return &enc_xform_rijndael128;
    case SADB_X_EALG_SKIPJACK: return &enc_xform_skipjack;
    default: return nullptr;
    }
}

WEAK const struct comp_algo *ipcomp_algorithm_lookup(int alg)
{
    return alg == SADB_X_CALG_DEFLATE ? &comp_algo_deflate : nullptr;
}

// Reduces the level to use or require: unique counts as require, and an unknown value panics
// instead of falling back to a weaker level.
WEAK unsigned ipsec_get_reqlevel(const struct ipsecrequest *isr)
{
    switch (isr->level) {
    case IPSEC_LEVEL_USE:
    case IPSEC_LEVEL_REQUIRE:
        return isr->level;
    case IPSEC_LEVEL_UNIQUE:
        return IPSEC_LEVEL_REQUIRE;
    case IPSEC_LEVEL_DEFAULT:
        return IPSEC_LEVEL_USE;   // every default level starts as "use"
    default:
        panic("ipsec_get_reqlevel: Illegal IPsec level %u", isr->level);
    }
}

WEAK void ipsec_invalpcbcacheall(void)
{
    // The counter skips 0 when it wraps: 4294967295 is followed by 1.
    if (++ipsec_spdgen == 0)
        ipsec_spdgen = 1;
}

}  // extern "C"

// The SA messages: GETSPI reserves an SPI in a larval SA, UPDATE completes it, ADD makes a
// complete one, DELETE, GET, FLUSH and DUMP, REGISTER with the supported algorithms; and the
// construction of an SA from a message: its values, keys, lifetimes, NAT-traversal data and
// maturity check.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_internal.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

namespace {

// ---- SA values -------------------------------------------------------------------------------

template <typename T>
T *alloc_zeroed(size_t n = sizeof(T))
{
    // M_NOWAIT means the allocation may fail instead of sleeping, so the callers here test for
    // null. A size above sizeof(T) leaves room for data behind the record, as the replay window
    // needs.
    return static_cast<T *>(malloc_bsd(n, M_SECA, M_NOWAIT | M_ZERO));
}

// The transform's state and every value record of an SA go; the key bytes are wiped.
void key_clearsaval(struct secasv *sav)
{
    // The transform's own wipe has to run first: it is reached through tdb_xform and gets the SA
    // while its keys and schedule are still in place.
    if (sav->tdb_xform != nullptr && sav->tdb_xform->xf_zeroize != nullptr)
        sav->tdb_xform->xf_zeroize(sav);
    sav->tdb_xform = nullptr;
    // Pointers are nulled as they are freed, so a second pass over the same SA does nothing.
    // key_setsaval relies on this, clearing once before filling and again after a failure. The
    // SPI, head, state, algorithm numbers and flags are left as they are.
    for (struct seckey **k : {&sav->key_auth, &sav->key_enc}) {
        if (*k == nullptr)
            continue;
        // The record's length is kept in PFKEY_UNIT units and includes the header, so the wipe
        // covers the key bytes too. It must come before the free, and sadb_key_len is read before
        // it is wiped itself.
        explicit_bzero(*k, static_cast<size_t>((*k)->sadb_key_len) * PFKEY_UNIT);
        free_bsd(*k, M_SECA);
        *k = nullptr;
    }
    if (sav->sched != nullptr) {
        // schedlen gives the extent of the wipe, which is why it is reset only after this block.
        explicit_bzero(sav->sched, sav->schedlen);
        free_bsd(sav->sched, M_SECA);
        sav->sched = nullptr;
    }
    sav->schedlen = 0;
    // The replay bitmap has no entry in this list because it lies in the same allocation as the
    // replay record and goes with it.
    for (void **p : {reinterpret_cast<void **>(&sav->replay), reinterpret_cast<void **>(&sav->lft_c),
                     reinterpret_cast<void **>(&sav->lft_h), reinterpret_cast<void **>(&sav->lft_s),
                     reinterpret_cast<void **>(&sav->iv)}) {
        if (*p != nullptr)
            free_bsd(*p, M_SECA);
        *p = nullptr;
    }
    sav->ivlen = 0;
    sav->natt_type = 0;
    // 0xffff is the value an SA carries when no fragment length was given. key_newsav and
    // key_handle_natt_info use the same one.
    sav->esp_frag = 0xffff;
}

// A key extension copied into the SA's own record: its bit count must fit its bytes, since the
// transforms use bits / 8 bytes of it.
int copy_key(const uint8_t *ext, int extlen, struct seckey **out)
{
    // With 16 key bytes after the header, up to 128 bits are accepted and 129 gives EINVAL. The
    // caller must already have checked that extlen is at least SADB_KEY_SIZE, or the subtraction
    // goes negative and the cast turns it into a huge limit.
    unsigned bits = get_le16(ext, SADB_KEY_BITS);
    if (bits > static_cast<unsigned>(extlen - SADB_KEY_SIZE) * 8u)
        return EINVAL;
    // The copy is as long as the whole extension, header included. It is not zeroed, so the header
    // fields are set one by one below and the rest is filled by the memcpy.
    auto *k = static_cast<struct seckey *>(malloc_bsd(static_cast<size_t>(extlen), M_SECA, M_NOWAIT));
    if (k == nullptr)
        return ENOBUFS;
    // This length is what key_clearsaval later uses to size its wipe, so it has to describe the
    // allocation made above.
    k->sadb_key_len = get_le16(ext, SADB_EXT_LEN);
    k->sadb_key_exttype = get_le16(ext, SADB_EXT_TYPE);
    k->sadb_key_bits = static_cast<uint16_t>(bits);
    k->sadb_key_reserved = 0;
    std::memcpy(_KEYBUF(k), ext + SADB_KEY_SIZE, static_cast<size_t>(extlen - SADB_KEY_SIZE));
    *out = k;
    return 0;
}

// Turns a lifetime extension into a record owned by the SA, reading the little-endian fields one
// at a time. The type is taken from the message, so the same routine serves hard and soft
// lifetimes. Null means no memory. The caller must have checked that the extension is at least
// SADB_LIFETIME_SIZE long.
struct sadb_lifetime_rec *copy_lifetime(const uint8_t *ext)
{
    auto *lt = alloc_zeroed<struct sadb_lifetime_rec>();
    if (lt == nullptr)
        return nullptr;
    lt->sadb_lifetime_len = PFKEY_UNITS(SADB_LIFETIME_SIZE);
    lt->sadb_lifetime_exttype = get_le16(ext, SADB_EXT_TYPE);
    lt->sadb_lifetime_allocations = get_le32(ext, SADB_LIFETIME_ALLOCATIONS);
    lt->sadb_lifetime_bytes = get_le64(ext, SADB_LIFETIME_BYTES);
    lt->sadb_lifetime_addtime = get_le64(ext, SADB_LIFETIME_ADDTIME);
    lt->sadb_lifetime_usetime = get_le64(ext, SADB_LIFETIME_USETIME);
    return lt;
}

// Gives 0 for a type without a transform, which fill_sa_values takes as a reason to skip
// xform_init, not as an error.
int xform_type_of(uint8_t satype)
{
    switch (satype) {
    case SADB_SATYPE_AH: return XF_AH;
    case SADB_SATYPE_ESP: return XF_ESP;
    case SADB_X_SATYPE_IPCOMP: return XF_IPCOMP;
    case SADB_X_SATYPE_TCPSIGNATURE: return XF_TCPSIGNATURE;
    default: return 0;
    }
}

// Fills the SA in dependency order: algorithms and flags first, since the key checks read them,
// then the keys, then the transform, then the lifetimes. It returns at the first error and leaves
// whatever was already allocated attached to the SA, so it must be called through key_setsaval,
// which clears up.
int fill_sa_values(struct secasv *sav, const key_msghdr *mhp)
{
    uint8_t satype = mhp->satype();
    if (const uint8_t *sa0 = mhp->ext[SADB_EXT_SA]) {
        if (mhp->extlen[SADB_EXT_SA] < SADB_SA_SIZE)
            return EINVAL;
        sav->alg_auth = sa0[SADB_SA_AUTH];
        sav->alg_enc = sa0[SADB_SA_ENCRYPT];
        sav->flags = get_le32(sa0, SADB_SA_FLAGS);
        // An SA with the OLD flag gets no replay record at all, so sav->replay stays null and
        // readers must test it, as key_setdumpsa does.
        if ((sav->flags & SADB_X_EXT_OLD) == 0) {
            uint8_t window = sa0[SADB_SA_REPLAY];
            // One block holds the record and, right behind it, one bitmap byte per unit of window.
            // A window of 32 allocates the record plus 32 bytes, and one free releases both.
            sav->replay = alloc_zeroed<struct secreplay>(sizeof(struct secreplay) + window);
            if (sav->replay == nullptr) {
                key_dprintf("key_setsaval: No more memory.\n");
                return ENOBUFS;
            }
            // With a window of 0 there are no bytes behind the record, so bitmap stays null
            // instead of pointing past the end of the allocation.
            if (window != 0)
                sav->replay->bitmap = reinterpret_cast<uint8_t *>(sav->replay + 1);
            sav->replay->wsize = window;
        }
    }
    if (const uint8_t *key = mhp->ext[SADB_EXT_KEY_AUTH]) {
        int len = mhp->extlen[SADB_EXT_KEY_AUTH];
        // An extension that is only a header carries no key and is accepted just for the null
        // algorithm. This reads alg_auth, which the SA extension above has set. IPComp takes no
        // authentication key and is refused.
        bool ok = len >= SADB_KEY_SIZE &&
                  (satype == SADB_SATYPE_AH || satype == SADB_SATYPE_ESP || satype == SADB_X_SATYPE_TCPSIGNATURE) &&
                  (len != SADB_KEY_SIZE || sav->alg_auth == SADB_X_AALG_NULL);
        if (!ok) {
            key_dprintf("key_setsaval: invalid key_auth values.\n");
            return EINVAL;
        }
        if (int error = copy_key(key, len, &sav->key_auth))
            return error;
    }
    if (const uint8_t *key = mhp->ext[SADB_EXT_KEY_ENCRYPT]) {
        int len = mhp->extlen[SADB_EXT_KEY_ENCRYPT];
        // The rule depends on the protocol: ESP needs key bytes unless the cipher is null, IPComp
        // may send only an empty extension, and other types may not send one at all.
        bool ok = len >= SADB_KEY_SIZE;
        if (ok && satype == SADB_SATYPE_ESP)
            ok = len != SADB_KEY_SIZE || sav->alg_enc == SADB_EALG_NULL;
        else if (ok && satype == SADB_X_SATYPE_IPCOMP)
            ok = len == SADB_KEY_SIZE;   // accepted, and no key is kept
        else
            ok = false;
        if (!ok) {
            key_dprintf("key_setsatval: invalid key_enc value.\n");
            return EINVAL;
        }
        if (satype == SADB_SATYPE_ESP)
            if (int error = copy_key(key, len, &sav->key_enc))
                return error;
    }
    // Reset ahead of xform_init, so an IV length from earlier values cannot survive when no
    // transform is set up.
    sav->ivlen = 0;
    // This has to follow the key copies, because the transform is initialised from the SA and not
    // from the message.
    if (int xftype = xform_type_of(satype)) {
        if (int error = xform_init(sav, xftype)) {
            key_dprintf("key_setsaval: unable to initialize SA type %u.\n", satype);
            return error;
        }
    }
    uint64_t now = key_now();
    sav->created = now;
    // The current lifetime starts with zero allocations and bytes and carries the same time as
    // sav->created, read once so that the two agree.
    sav->lft_c = alloc_zeroed<struct sadb_lifetime_rec>();
    if (sav->lft_c == nullptr)
        return ENOBUFS;
    sav->lft_c->sadb_lifetime_len = PFKEY_UNITS(SADB_LIFETIME_SIZE);
    sav->lft_c->sadb_lifetime_exttype = SADB_EXT_LIFETIME_CURRENT;
    sav->lft_c->sadb_lifetime_addtime = now;
    // The table pairs a lifetime extension with the field that receives it. Its entries hold
    // pointers into the SA, so the loop may copy an entry by value and still store into the SA.
    struct {
        int type;
        struct sadb_lifetime_rec **slot;
    } const given[] = {{SADB_EXT_LIFETIME_HARD, &sav->lft_h}, {SADB_EXT_LIFETIME_SOFT, &sav->lft_s}};
    for (auto g : given) {
        if (mhp->ext[g.type] == nullptr)
            continue;
        if (mhp->extlen[g.type] < SADB_LIFETIME_SIZE)
            return EINVAL;
        // The result is stored before it is tested. On failure the slot simply holds null, which
        // the clean-up accepts.
        if ((*g.slot = copy_lifetime(mhp->ext[g.type])) == nullptr)
            return ENOBUFS;
    }
    return 0;
}

// Replaces the values of an SA as a whole. Clearing first frees what an SA being updated already
// holds, which would leak if the new records were stored over the old pointers. Clearing again on
// failure means the caller gets an SA with no half-built keys or transform, but the old values are
// gone as well.
int key_setsaval(struct secasv *sav, const key_msghdr *mhp)
{
    key_clearsaval(sav);
    int error = fill_sa_values(sav, mhp);
    if (error != 0)
        key_clearsaval(sav);
    return error;
}

// The last step for ADD and UPDATE: checks that the SPI, flags and algorithms suit the protocol,
// sets up the transform and only then moves the SA to MATURE. On an error the state is unchanged
// and the caller has to release the SA.
int key_mature(struct secasv *sav)
{
    uint16_t proto = sav->sah->saidx.proto;
    uint32_t spi = ntoh32(sav->spi);
    // The SPI was put in host order above for this comparison. For ESP and AH the values 0 to 255
    // are reserved, so 255 is refused and 256 is the first to pass.
    if ((proto == 50 || proto == 51) && spi < 256) {
        key_dprintf("key_mature: illegal range of SPI %u.\n", spi);
        return EINVAL;
    }
    int xftype;
    switch (proto) {
    case 6:
        // TCP signatures, AH and IPComp each use a single kind of algorithm, so a value for the
        // other kind is an error. ESP may have both and has no such check.
        if (sav->alg_enc != SADB_EALG_NONE) {
            key_dprintf("key_mature: protocol and algorithm mismated.\n");
            return EINVAL;
        }
        xftype = XF_TCPSIGNATURE;
        break;
    case 50:
        // Both bits must be set for this to refuse: an old-style ESP SA without DERIV passes, and
        // so does a derived one that is not old-style.
        if ((sav->flags & (SADB_X_EXT_OLD | SADB_X_EXT_DERIV)) == (SADB_X_EXT_OLD | SADB_X_EXT_DERIV)) {
            key_dprintf("key_mature: invalid flag (derived) given to old-esp.\n");
            return EINVAL;
        }
        xftype = XF_ESP;
        break;
    case 51:
        if (sav->flags & SADB_X_EXT_DERIV) {
            key_dprintf("key_mature: invalid flag (derived) given to AH SA.\n");
            return EINVAL;
        }
        if (sav->alg_enc != SADB_EALG_NONE) {
            key_dprintf("key_mature: protocol and algorithm mismated.\n");
            return EINVAL;
        }
        xftype = XF_AH;
        break;
    case 108:
        if (sav->alg_auth != SADB_AALG_NONE) {
            key_dprintf("key_mature: protocol and algorithm mismated.\n");
            return EINVAL;
        }
        // IPComp carries a 16-bit CPI in place of an SPI, so 0xffff passes and 0x10000 does not.
        // The RAWCPI flag lifts the limit.
        if ((sav->flags & SADB_X_EXT_RAWCPI) == 0 && spi >= 0x10000) {
            key_dprintf("key_mature: invalid cpi for IPComp.\n");
            return EINVAL;
        }
        xftype = XF_IPCOMP;
        break;
    default:
        key_dprintf("key_mature: Invalid satype.\n");
        return EPROTONOSUPPORT;
    }
    // Must succeed before the state changes, so that an SA is never marked MATURE here without a
    // working transform.
    if (int error = xform_init(sav, xftype))
        return error;
    key_sa_chgstate(sav, SADB_SASTATE_MATURE);
    return 0;
}

// Creates an SA under the given head and links it as LARVAL. For GETSPI it is empty and the caller
// sets the SPI afterwards; for ADD it gets its SPI and values here and still needs key_mature.
// Other message types give EINVAL. On failure it returns null, sets *errp and leaves nothing
// linked.
struct secasv *key_newsav(const key_msghdr *mhp, struct sah *sah, int *errp, const char *where, int tag)
{
    auto *sav = alloc_zeroed<struct secasv>();
    if (sav == nullptr) {
        key_dprintf("key_newsa: No more memory.\n");
        *errp = ENOBUFS;
        return nullptr;
    }
    sav->esp_frag = 0xffff;
    sav->sah = sah;
    switch (mhp->type()) {
    case SADB_GETSPI:
        break;
    case SADB_ADD:
        if (!mhp->has(SADB_EXT_SA, SADB_SA_SIZE)) {
            key_dprintf("key_newsa: invalid message is passed.\n");
            free_bsd(sav, M_SECA);
            *errp = EINVAL;
            return nullptr;
        }
        sav->spi = sadb_sa_spi_net(mhp->ext[SADB_EXT_SA]);
        // Values are filled in before the SA is put on a list, so a failure needs only a plain
        // free: key_setsaval has already dropped the records, and no list points to the SA.
        if ((*errp = key_setsaval(sav, mhp)) != 0) {
            free_bsd(sav, M_SECA);
            return nullptr;
        }
        break;
    default:
        free_bsd(sav, M_SECA);
        *errp = EINVAL;
        return nullptr;
    }
    sav->created = key_now();
    // The pid stored here is what key_update later compares with the sender, so an SA can be
    // completed only under the pid that reserved it.
    sav->seq = mhp->seq();
    sav->pid = mhp->pid();
    sav->refcnt = 1;
    sav->state = SADB_SASTATE_LARVAL;
    // The list must match the state set just above, since the delete, flush and dump loops find
    // SAs by walking one list per state.
    sav_tailq::append(&sah->savtree[SADB_SASTATE_LARVAL], sav);
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_newsav from %s:%u return SP:%p\n", where, tag, static_cast<void *>(sav));
    *errp = 0;
    return sav;
}

// Identities come in pairs of one type; they are checked, never kept.
int key_setident(struct sah *sah, const key_msghdr *mhp)
{
    // Nothing is ever stored here, so both pointers stay null whatever the message carried.
    sah->idents = nullptr;
    sah->identd = nullptr;
    const uint8_t *s = mhp->ext[SADB_EXT_IDENTITY_SRC], *d = mhp->ext[SADB_EXT_IDENTITY_DST];
    if (s == nullptr && d == nullptr)
        return 0;
    // Having neither identity is fine and returned above. One without the other is refused,
    // because there would be no partner to compare the type with.
    if (s == nullptr || d == nullptr) {
        key_dprintf("key_setident: invalid identity.\n");
        return EINVAL;
    }
    if (get_le16(s, SADB_IDENT_TYPE) != get_le16(d, SADB_IDENT_TYPE)) {
        key_dprintf("key_setident: ident type mismatch.\n");
        return EINVAL;
    }
    return 0;
}

// The type and both ports count only together. A message with, say, a type and a source port but
// no destination port is handled as if it had no NAT-traversal data, and no error is raised.
bool has_natt(const key_msghdr *mhp)
{
    return mhp->ext[SADB_X_EXT_NAT_T_TYPE] != nullptr && mhp->ext[SADB_X_EXT_NAT_T_SPORT] != nullptr &&
           mhp->ext[SADB_X_EXT_NAT_T_DPORT] != nullptr;
}

// Copies NAT-traversal data into an SA that is already linked to its head. The lengths are checked
// before the first write, so a refused message changes nothing. Failure is -1 and not an errno,
// and the callers turn it into EINVAL. Without NAT data it returns 0 and the SA keeps the defaults
// from key_clearsaval or key_newsav.
int key_handle_natt_info(struct secasv *sav, const key_msghdr *mhp)
{
    if (!has_natt(mhp))
        return 0;
    for (int t : {SADB_X_EXT_NAT_T_TYPE, SADB_X_EXT_NAT_T_SPORT, SADB_X_EXT_NAT_T_DPORT})
        if (mhp->extlen[t] < SADB_X_NAT_T_SIZE) {
            key_dprintf("key_update: invalid message.\n");
            return -1;
        }
    // These three are optional: absence is accepted, but one that is present must be long enough
    // to read.
    for (int t : {SADB_X_EXT_NAT_T_OAI, SADB_X_EXT_NAT_T_OAR, SADB_X_EXT_NAT_T_FRAG})
        if (mhp->ext[t] != nullptr && mhp->extlen[t] < SADB_X_NAT_T_SIZE) {
            key_dprintf("key_update: invalid message\n");
            return -1;
        }
    if (mhp->ext[SADB_X_EXT_NAT_T_OAI] != nullptr)
        printf("update: NAT-T OAi present\n");
    if (mhp->ext[SADB_X_EXT_NAT_T_OAR] != nullptr)
        printf("update: NAT_T OAr present\n");
    sav->natt_type = mhp->ext[SADB_X_EXT_NAT_T_TYPE][SADB_X_NAT_T_TYPE_TYPE];
    uint16_t sport, dport;
    // The two bytes are copied as they stand, with no byte-order change and no need for the field
    // to be aligned.
    std::memcpy(&sport, mhp->ext[SADB_X_EXT_NAT_T_SPORT] + SADB_X_NAT_T_PORT_PORT, 2);
    std::memcpy(&dport, mhp->ext[SADB_X_EXT_NAT_T_DPORT] + SADB_X_NAT_T_PORT_PORT, 2);
    // The ports go into the head's index, not into the SA, so they apply to every SA under that
    // head.
    key_porttosaddr(&sav->sah->saidx.src, sport);
    key_porttosaddr(&sav->sah->saidx.dst, dport);
    const uint8_t *frag = mhp->ext[SADB_X_EXT_NAT_T_FRAG];
    sav->esp_frag = frag != nullptr ? get_le16(frag, SADB_X_NAT_T_FRAG_FRAGLEN) : 0xffff;
    return 0;
}

// Checks only that both extensions are there and large enough for their fixed part. The socket
// addresses inside are examined by key_setsecasidx, which reads both extensions without a null
// test, so this has to run before it.
bool has_addresses(const key_msghdr *mhp)
{
    return mhp->has(SADB_EXT_ADDRESS_SRC, SADB_ADDRESS_SIZE) && mhp->has(SADB_EXT_ADDRESS_DST, SADB_ADDRESS_SIZE);
}

// What ADD and UPDATE require: the SA, both addresses, the key the protocol needs, and hard
// and soft lifetimes together or not at all.
bool has_add_extensions(const key_msghdr *mhp)
{
    if (!mhp->has(SADB_EXT_SA, SADB_SA_SIZE) || !has_addresses(mhp))
        return false;
    uint8_t satype = mhp->satype();
    // An ESP SA with the null cipher must still send the extension. A bare header satisfies this
    // test, and fill_sa_values accepts it for that cipher.
    if (satype == SADB_SATYPE_ESP && mhp->ext[SADB_EXT_KEY_ENCRYPT] == nullptr)
        return false;
    if (satype == SADB_SATYPE_AH && mhp->ext[SADB_EXT_KEY_AUTH] == nullptr)
        return false;
    // Comparing the two tests gives true when both lifetimes are present or both are missing.
    return (mhp->ext[SADB_EXT_LIFETIME_HARD] != nullptr) == (mhp->ext[SADB_EXT_LIFETIME_SOFT] != nullptr);
}

// The reply of ADD and UPDATE: no keys.
int reply_x1(struct socket *so, struct mbuf *m, const key_msghdr *mhp, const char *who)
{
    key_buf b;
    key_gather(b, mhp,
               {0, SADB_EXT_SA, SADB_X_EXT_SA2, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST, SADB_EXT_LIFETIME_HARD,
                SADB_EXT_LIFETIME_SOFT, SADB_EXT_IDENTITY_SRC, SADB_EXT_IDENTITY_DST});
    // The failure is only logged here; the buffer is still handed to key_reply, whose result is
    // returned.
    if (!b.ok())
        key_dprintf("%s: No more memory.\n", who);
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

// The first head that is not dead, matches the index in head mode and holds an alive SA with
// the SPI.
struct secasv *find_sa(const struct secasindex *saidx, uint32_t spi_net)
{
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, saidx, CMP_HEAD))
            continue;
        // A head that matches but lacks the SPI does not end the search, since several heads can
        // match in this mode.
        if (struct secasv *sav = key_getsavbyspi(sah, spi_net))
            return sav;
    }
    return nullptr;
}

// ---- SPI allocation --------------------------------------------------------------------------

// An unused SPI in [min, max] (inclusive, any width up to the whole 32-bit space): 0 when
// none was found in spi_try tries.
uint32_t key_do_getnewspi(const key_msghdr *mhp, const struct secasindex *saidx)
{
    uint32_t min = static_cast<uint32_t>(key_spi_minval), max = static_cast<uint32_t>(key_spi_maxval);
    // A range in the message replaces both configured limits, not just one of them.
    if (const uint8_t *r = mhp->ext[SADB_EXT_SPIRANGE]) {
        min = get_le32(r, SADB_SPIRANGE_MIN);
        max = get_le32(r, SADB_SPIRANGE_MAX);
    }
    // IPComp values must fit in 16 bits, so both ends are clamped. A range of 0x100 to 0x20000
    // becomes 0x100 to 0xffff, and 0x20000 to 0x30000 becomes the single value 0xffff. Reversed
    // ends are swapped for this protocol, while for the others they are refused below.
    if (saidx->proto == 108) {
        min = min > 0xffff ? 0xffff : min;
        max = max > 0xffff ? 0xffff : max;
        if (max < min) {
            uint32_t t = min;
            min = max;
            max = t;
        }
    }
    if (min > max) {
        key_dprintf("key_do_getnewspi: invalid SPI range %u-%u.\n", min, max);
        return 0;
    }
    // A range of one value is a request for that very SPI, so it is tested once and no random draw
    // is made. If it is taken the result is 0, which key_getspi reports as an error.
    if (min == max) {
        if (key_checkspidup(saidx, hton32(min))) {
            key_dprintf("key_do_getnewspi: SPI %u exists already.\n", min);
            return 0;
        }
        return min;
    }
    // The range may be the whole 32-bit space: its size needs 33 bits.
    uint64_t span = static_cast<uint64_t>(max) - min + 1;
    int count = key_spi_trycnt;
    uint32_t spi = 0;
    for (; count > 0; count--) {
        // The remainder runs from 0 to span - 1, so both ends can be drawn: for 256 to 258 the
        // span is 3 and the results are 256, 257 and 258. For the whole space the span is 2^32,
        // which would wrap to 0 in 32 bits and make this a division by zero.
        spi = static_cast<uint32_t>(min + key_random() % span);
        // 0 is never handed out because it is this function's failure value. The duplicate test
        // wants the SPI in network order, while the result is returned in host order.
        if (spi != 0 && !key_checkspidup(saidx, hton32(spi)))
            break;
    }
    // A running average that gives the newest request half the weight. The break skips the
    // decrement, so a success on the third draw adds 2, the number of failed draws.
    keystat_getspi_count = (keystat_getspi_count + key_spi_trycnt - count) / 2;
    // Both tests are needed. When the tries run out, spi still holds the last rejected candidate,
    // and if the try limit is negative the loop never runs and count is not 0.
    if (count == 0 || spi == 0) {
        key_dprintf("key_do_getnewspi: to allocate spi is failed.\n");
        return 0;
    }
    return spi;
}

}  // namespace

// ---- shared with the other handlers ------------------------------------------------------------

int key_setsecasidx(const key_msghdr *mhp, uint16_t proto, bool use_sa2, struct secasindex *saidx)
{
    // Zeroing the whole index gives mode and reqid a value when they are not taken from the
    // message, and clears the part of the address unions that a shorter IPv4 address does not
    // fill.
    std::memset(saidx, 0, sizeof *saidx);
    saidx->proto = proto;
    // GETSPI, UPDATE and ADD pass true, so mode and reqid help to choose the head. DELETE and GET
    // pass false and search by protocol and addresses alone.
    if (use_sa2 && mhp->has(SADB_X_EXT_SA2, SADB_X_SA2_SIZE)) {
        saidx->mode = mhp->ext[SADB_X_EXT_SA2][SADB_X_SA2_MODE];
        saidx->reqid = get_le32(mhp->ext[SADB_X_EXT_SA2], SADB_X_SA2_REQID);
    }
    struct {
        int type;
        union sockaddr_union *slot;
    } const sides[] = {{SADB_EXT_ADDRESS_SRC, &saidx->src}, {SADB_EXT_ADDRESS_DST, &saidx->dst}};
    for (auto s : sides) {
        const uint8_t *sa = sadb_address_sa(mhp->ext[s.type]);
        uint8_t len = sa[PFKEY_SA_LEN], family = sa[PFKEY_SA_FAMILY];
        // The length must be exactly the one for its family. This is also what bounds the copy
        // below, whose size comes from the message.
        bool ok = (family == PFKEY_AF_INET && len == PFKEY_SIN_LEN) || (family == PFKEY_AF_INET6 && len == PFKEY_SIN6_LEN);
        if (!ok) {
            if (family != PFKEY_AF_INET && family != PFKEY_AF_INET6)
                key_dprintf("key_checksalen: unexpected sa_family %d\n", family);
            return EINVAL;
        }
        std::memcpy(s.slot, sa, len);
    }
    return 0;
}

// Puts the message's ports into a lookup index before the head is searched for or created, so
// heads are compared and made with their ports. GETSPI, ADD, DELETE and GET use it. UPDATE looks
// its head up without them and has key_handle_natt_info write them afterwards. Returns an errno.
int key_set_natt_ports(const key_msghdr *mhp, struct secasindex *saidx)
{
    if (!has_natt(mhp))
        return 0;
    for (int t : {SADB_X_EXT_NAT_T_TYPE, SADB_X_EXT_NAT_T_SPORT, SADB_X_EXT_NAT_T_DPORT})
        if (mhp->extlen[t] < SADB_X_NAT_T_SIZE) {
            key_dprintf("key_update: invalid message.\n");
            return EINVAL;
        }
    if (mhp->ext[SADB_X_EXT_NAT_T_OAI] != nullptr)
        key_dprintf("update: NAT_T OAi present \n");
    if (mhp->ext[SADB_X_EXT_NAT_T_OAR] != nullptr)
        key_dprintf("update: NAT_T OAr present \n");
    uint16_t sport, dport;
    std::memcpy(&sport, mhp->ext[SADB_X_EXT_NAT_T_SPORT] + SADB_X_NAT_T_PORT_PORT, 2);
    std::memcpy(&dport, mhp->ext[SADB_X_EXT_NAT_T_DPORT] + SADB_X_NAT_T_PORT_PORT, 2);
    key_porttosaddr(&saidx->src, sport);
    key_porttosaddr(&saidx->dst, dport);
    return 0;
}

// Describes one SA as a complete message, keys included. GET and the dumps share it. Records the
// SA lacks are left out, so a larval SA straight from GETSPI yields no lifetimes or keys. The
// result is null when the message could not be built.
struct mbuf *key_setdumpsa(struct secasv *sav, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid)
{
    struct sah *sah = sav->sah;
    key_buf b;
    key_setsadbmsg(b, type, satype, seq, pid, static_cast<uint16_t>(sav->refcnt));
    key_setsadbsa(b, sav);
    // The replay record is missing for larval and old-style SAs, which then report a count of 0.
    key_setsadbxsa2(b, sah->saidx.mode, sav->replay != nullptr ? sav->replay->count : 0, sah->saidx.reqid);
    if (sav->lft_h != nullptr)
        key_setsadblifetime(b, SADB_EXT_LIFETIME_HARD, sav->lft_h);
    if (sav->lft_s != nullptr)
        key_setsadblifetime(b, SADB_EXT_LIFETIME_SOFT, sav->lft_s);
    if (sav->lft_c != nullptr)
        key_setsadblifetime(b, SADB_EXT_LIFETIME_CURRENT, sav->lft_c);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &sah->saidx.src.sa, 255, IPSEC_ULPROTO_ANY);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &sah->saidx.dst.sa, 255, IPSEC_ULPROTO_ANY);
    if (sav->key_auth != nullptr)
        key_setsadbkey(b, SADB_EXT_KEY_AUTH, sav->key_auth);
    if (sav->key_enc != nullptr)
        key_setsadbkey(b, SADB_EXT_KEY_ENCRYPT, sav->key_enc);
    // The NAT type and ports are passed on without a test; natt_type is 0 for an SA that has no
    // NAT data.
    key_setsadbxtype(b, static_cast<uint8_t>(sav->natt_type));
    uint16_t sport = hton16(key_portfromsaddr(&sah->saidx.src)), dport = hton16(key_portfromsaddr(&sah->saidx.dst));
    key_setsadbxport(b, sport, SADB_X_EXT_NAT_T_SPORT);
    key_setsadbxport(b, dport, SADB_X_EXT_NAT_T_DPORT);
    return b.to_mbuf();
}

// ---- handlers --------------------------------------------------------------------------------

int key_getspi(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_getspi: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    if (!has_addresses(mhp)) {
        key_dprintf("key_getspi: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, true, &saidx))
        return key_senderror(so, m, error);
    if (int error = key_set_natt_ports(mhp, &saidx))
        return key_senderror(so, m, error);
    // The SPI is chosen before a head is looked up or created, so a bad or exhausted range does
    // not leave a new, empty head behind.
    uint32_t spi = key_do_getnewspi(mhp, &saidx);
    if (spi == 0)
        return key_senderror(so, m, EINVAL);
    struct sah *sah = key_getsah(&saidx);
    if (sah == nullptr && (sah = key_newsah(&saidx)) == nullptr) {
        key_dprintf("key_getspi: No more memory.\n");
        return key_senderror(so, m, ENOBUFS);
    }
    int error;
    struct secasv *sav = key_newsav(mhp, sah, &error, __FILE__, __LINE__);
    if (sav == nullptr)
        return key_senderror(so, m, error);
    // key_newsav leaves the SPI of a GETSPI SA at zero, so it has to be set here, in network order
    // like the other stored SPIs.
    sav->spi = hton32(spi);
    // A nonzero sequence number may belong to a pending acquire. Its record gets a fresh time and
    // a zero count, so its age is counted from this answer. It is not an error when there is no
    // such record.
    if (mhp->seq() != 0) {
        if (struct acq *acq = key_getacqbyseq(mhp->seq())) {
            acq->created = key_now();
            acq->count = 0;
        }
    }
    key_buf b;
    key_copy_header(b, mhp);
    // A buffer that ran out of memory has no header to write into, hence the test here and the
    // null test on put below.
    if (b.ok())
        put_le32(b.data(), SADB_MSG_SEQ, sav->seq);
    // The SA extension is built by hand because the request need not contain one; its only content
    // is the reserved SPI.
    if (uint8_t *p = b.put(SADB_SA_SIZE)) {
        sadb_ext_put_header(p, SADB_SA_SIZE, SADB_EXT_SA);
        sadb_sa_put_spi_net(p, sav->spi);
    }
    key_gather(b, mhp, {SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
    return key_reply(so, m, b, KEY_SENDUP_ONE);
}

// Completes an SA found by its index and SPI. Unlike ADD it never creates a head or an SA. The
// lookups and comparisons come before key_setsaval, since that call throws away what the SA holds.
int key_update(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_update: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    if (!has_add_extensions(mhp)) {
        key_dprintf("key_update: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, true, &saidx))
        return key_senderror(so, m, error);
    struct sah *sah = key_getsah(&saidx);
    if (sah == nullptr) {
        key_dprintf("key_update: no SA index found.\n");
        return key_senderror(so, m, ENOENT);
    }
    if (int error = key_setident(sah, mhp))
        return key_senderror(so, m, error);
    uint32_t spi = sadb_sa_spi_net(mhp->ext[SADB_EXT_SA]);
    struct secasv *sav = key_getsavbyspi(sah, spi);
    if (sav == nullptr) {
        key_dprintf("key_update: no such a SA found (spi:%u)\n", ntoh32(spi));
        return key_senderror(so, m, EINVAL);
    }
    if (sav->sah->saidx.proto != proto) {
        key_dprintf("key_update: protocol mismatched (DB=%u param=%u)\n", sav->sah->saidx.proto, proto);
        return key_senderror(so, m, EINVAL);
    }
    // Only the pid recorded when the SA was made may complete it.
    if (sav->pid != mhp->pid()) {
        key_dprintf("key_update: pid mismatched (DB:%u param:%u)\n", sav->pid, mhp->pid());
        return key_senderror(so, m, EINVAL);
    }
    // After a failure the SA has already lost its former values, so it is released and not left in
    // the table empty.
    if (int error = key_setsaval(sav, mhp)) {
        key_sa_release(sav);
        return key_senderror(so, m, error);
    }
    if (key_handle_natt_info(sav, mhp) != 0)
        return key_senderror(so, m, EINVAL);
    if (int error = key_mature(sav)) {
        key_sa_release(sav);
        return key_senderror(so, m, error);
    }
    return reply_x1(so, m, mhp, "key_update");
}

// Creates an SA in one message: find or make the head, refuse a duplicate SPI, then build, add NAT
// data and mature.
int key_add(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_add: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    if (!has_add_extensions(mhp)) {
        key_dprintf("key_add: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, true, &saidx))
        return key_senderror(so, m, error);
    if (int error = key_set_natt_ports(mhp, &saidx))
        return key_senderror(so, m, error);
    struct sah *sah = key_getsah(&saidx);
    if (sah == nullptr && (sah = key_newsah(&saidx)) == nullptr) {
        key_dprintf("key_add: No more memory.\n");
        return key_senderror(so, m, ENOBUFS);
    }
    if (int error = key_setident(sah, mhp))
        return key_senderror(so, m, error);
    // Has to come before key_newsav, which links the new SA under this head; after that the lookup
    // could find the new SA itself.
    if (key_getsavbyspi(sah, sadb_sa_spi_net(mhp->ext[SADB_EXT_SA])) != nullptr) {
        key_dprintf("key_add: SA already exists.\n");
        return key_senderror(so, m, EEXIST);
    }
    int error;
    struct secasv *sav = key_newsav(mhp, sah, &error, __FILE__, __LINE__);
    if (sav == nullptr)
        return key_senderror(so, m, error);
    // A failure here leaves the SA larval: the larval lifetime takes it away.
    if (key_handle_natt_info(sav, mhp) != 0)
        return key_senderror(so, m, EINVAL);
    // By now the SA is on the head's list, so it must go through key_sa_release and not a plain
    // free.
    if ((error = key_mature(sav)) != 0) {
        key_sa_release(sav);
        return key_senderror(so, m, error);
    }
    return reply_x1(so, m, mhp, "key_update");
}

int key_delete(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_delete: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    if (!has_addresses(mhp)) {
        key_dprintf("key_delete: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, false, &saidx))
        return key_senderror(so, m, error);
    if (int error = key_set_natt_ports(mhp, &saidx))
        return key_senderror(so, m, error);
    key_buf b;
    // Without an SA extension the request names no SPI and covers the MATURE, DYING and LARVAL SAs
    // of every matching head. This succeeds even if there were none to delete.
    if (mhp->ext[SADB_EXT_SA] == nullptr) {
        key_dprintf("key_delete: doing delete all.\n");
        for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
            if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &saidx, CMP_HEAD))
                continue;
            for (uint8_t state : {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL}) {
                for (struct secasv *sav = sah->savtree[state].first, *next; sav != nullptr; sav = next) {
                    // The next pointer is read first, because releasing the SA may take it off the
                    // list or free it.
                    next = sav->sav_next;
                    if (sav->state != state) {
                        key_dprintf("key_delete_all: invalid sav->state (queue: %d SA: %d)\n", state, sav->state);
                        continue;
                    }
                    key_sa_release(sav);
                }
            }
        }
        key_gather(b, mhp, {0, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
        return key_reply(so, m, b, KEY_SENDUP_ALL);
    }
    // The extension is optional for DELETE, so its length is tested only here, before the SPI is
    // read from it.
    if (mhp->extlen[SADB_EXT_SA] < SADB_SA_SIZE)
        return key_senderror(so, m, EINVAL);
    struct secasv *sav = find_sa(&saidx, sadb_sa_spi_net(mhp->ext[SADB_EXT_SA]));
    if (sav == nullptr) {
        key_dprintf("key_delete: no SA found.\n");
        return key_senderror(so, m, ENOENT);
    }
    key_sa_release(sav);
    key_gather(b, mhp, {0, SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

int key_get(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_get: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    if (!mhp->has(SADB_EXT_SA, SADB_SA_SIZE) || !has_addresses(mhp)) {
        key_dprintf("key_get: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, false, &saidx))
        return key_senderror(so, m, error);
    if (int error = key_set_natt_ports(mhp, &saidx))
        return key_senderror(so, m, error);
    struct secasv *sav = find_sa(&saidx, sadb_sa_spi_net(mhp->ext[SADB_EXT_SA]));
    if (sav == nullptr) {
        key_dprintf("key_get: no SA found.\n");
        return key_senderror(so, m, ENOENT);
    }
    // The type in the answer comes from the head's protocol. 0 means the protocol has no PF_KEY
    // type, so no valid header can be made.
    uint8_t satype = key_proto2satype(sav->sah->saidx.proto);
    if (satype == 0) {
        key_dprintf("key_get: there was invalid proto in SAD.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct mbuf *n = key_setdumpsa(sav, SADB_GET, satype, mhp->seq(), mhp->pid());
    if (n == nullptr)
        return key_senderror(so, m, ENOBUFS);
    // The request is freed only once the answer exists, because the error paths above still hand
    // it to key_senderror.
    m_freem(m);
    return key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
}

// ---- REGISTER ----------------------------------------------------------------------------------

void key_getsizes_ah(const struct auth_hash *ah, int alg, uint16_t *min, uint16_t *max)
{
    *min = *max = ah->keysize;
    // A fixed key size in the descriptor settles it. Only for size 0 does the algorithm number
    // decide, and one not listed leaves both limits at 0. The sizes are bytes: the null
    // algorithm's 1 to 256 becomes 8 to 2048 bits in key_register.
    if (ah->keysize != 0)
        return;
    switch (alg) {
    case SADB_X_AALG_MD5: *min = *max = 16; break;
    case SADB_X_AALG_SHA: *min = *max = 20; break;
    case SADB_X_AALG_NULL:
        *min = 1;
        *max = 256;
        break;
    default: key_dprintf("key_getsizes_ah: unknown AH algorithm %u\n", alg); break;
    }
}

namespace {

// A supported-algorithms extension: what the transforms know, or nothing when they know none.
template <typename Lookup, typename Fill>
void put_supported(key_buf &b, uint16_t exttype, int last, Lookup lookup, Fill fill)
{
    // The first pass counts and the second writes, since the extension's length must be known
    // before space is taken. Both must get the same answers from lookup, or the entries would not
    // match the space. With three known algorithms the extension is one header and three entries.
    int n = 0;
    for (int alg = 1; alg <= last; alg++)
        n += lookup(alg) != nullptr;
    if (n == 0)
        return;
    size_t len = SADB_SUPPORTED_SIZE + static_cast<size_t>(n) * SADB_ALG_SIZE;
    uint8_t *p = b.put(len);
    // put has failed, so there is nothing to write to. key_register does not test for this itself
    // and hands the buffer to key_reply.
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, len, exttype);
    uint8_t *a = p + SADB_SUPPORTED_SIZE;
    for (int alg = 1; alg <= last; alg++) {
        auto *desc = lookup(alg);
        if (desc == nullptr)
            continue;
        a[SADB_ALG_ID] = static_cast<uint8_t>(alg);
        // The caller's function adds the fields that differ between hashes and ciphers; the number
        // is the same for both and is set above.
        fill(a, alg, desc);
        a += SADB_ALG_SIZE;
    }
}

}  // namespace

int key_register(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint8_t satype = mhp->satype();
    // satype indexes regtree below, so this bound has to be checked before any use of it.
    if (satype > SADB_SATYPE_MAX)
        return key_senderror(so, m, EINVAL);
    // An unspecified type only asks for the algorithm lists: the socket is not registered, yet the
    // reply is the same.
    if (satype != SADB_SATYPE_UNSPEC) {
        // A socket may register once per SA type. The search covers only this type's list, so
        // registering for AH and then for ESP is accepted.
        for (struct reg *r = regtree[satype]; r != nullptr; r = r->reg_next)
            if (r->so == so) {
                key_dprintf("key_register: socket exists already.\n");
                return key_senderror(so, m, EEXIST);
            }
        auto *r = static_cast<struct reg *>(malloc_bsd(sizeof(struct reg), M_SECA, M_NOWAIT | M_ZERO));
        if (r == nullptr) {
            key_dprintf("key_register: No more memory.\n");
            return key_senderror(so, m, ENOBUFS);
        }
        r->so = so;
        reg_list::push_front(&regtree[satype], r);
        key_count_registration(so);
    }
    key_buf b;
    key_copy_header(b, mhp);
    put_supported(b, SADB_EXT_SUPPORTED_AUTH, SADB_AALG_MAX, ah_algorithm_lookup,
                  [](uint8_t *a, int alg, const struct auth_hash *ah) {
                      uint16_t min, max;
                      key_getsizes_ah(ah, alg, &min, &max);
                      // The limits go out in bits, so a 16-byte key is reported as 128.
                      put_le16(a, SADB_ALG_MINBITS, static_cast<uint16_t>(min * 8));
                      put_le16(a, SADB_ALG_MAXBITS, static_cast<uint16_t>(max * 8));
                  });
    put_supported(b, SADB_EXT_SUPPORTED_ENCRYPT, SADB_EALG_MAX, esp_algorithm_lookup,
                  [](uint8_t *a, int, const struct enc_xform *ex) {
                      // The cipher's block size is reported as its IV length.
                      a[SADB_ALG_IVLEN] = static_cast<uint8_t>(ex->blocksize);
                      put_le16(a, SADB_ALG_MINBITS, static_cast<uint16_t>(ex->minkey * 8));
                      put_le16(a, SADB_ALG_MAXBITS, static_cast<uint16_t>(ex->maxkey * 8));
                  });
    // The reply is limited to the size of one mbuf cluster; a longer one is refused with ENOBUFS.
    if (b.len() > static_cast<size_t>(mclbytes))
        return key_senderror(so, m, ENOBUFS);
    return key_reply(so, m, b, KEY_SENDUP_REGISTERED);
}

// ---- FLUSH and DUMP ----------------------------------------------------------------------------

namespace {

bool head_matches(const struct sah *sah, uint16_t proto)
{
    return proto == IPSEC_PROTO_ANY || sah->saidx.proto == proto;
}

// Dumps also cover the DEAD list, which the delete and flush loops leave out.
constexpr uint8_t kDumpStates[] = {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL, SADB_SASTATE_DEAD};

// Every dump message, in order, the last with sequence 0; none (and *errp) when one cannot be
// built.
struct mbuf *dump_records(uint16_t proto, uint8_t type, uint32_t pid, int *errp)
{
    // A first walk counts the SAs so that the messages can carry the number still to come: three
    // SAs get the sequence numbers 2, 1 and 0. The second walk must use the same filter and
    // states, or the last message would not be 0.
    uint32_t cnt = 0;
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        if (!head_matches(sah, proto))
            continue;
        for (uint8_t state : kDumpStates)
            for (struct secasv *sav = sah->savtree[state].first; sav != nullptr; sav = sav->sav_next)
                cnt++;
    }
    if (cnt == 0) {
        *errp = ENOENT;
        return nullptr;
    }
    // tailp points at the link to fill next, first the head and then the m_nextpkt of the newest
    // message, so appending needs no special case for the first one.
    struct mbuf *first = nullptr, **tailp = &first;
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        if (!head_matches(sah, proto))
            continue;
        uint8_t satype = key_proto2satype(sah->saidx.proto);
        for (uint8_t state : kDumpStates) {
            for (struct secasv *sav = sah->savtree[state].first; sav != nullptr; sav = sav->sav_next) {
                struct mbuf *n = satype != 0 ? key_setdumpsa(sav, type, satype, --cnt, pid) : nullptr;
                if (n == nullptr) {
                    // Messages already built are freed one by one, so the caller gets the full set
                    // or nothing.
                    for (struct mbuf *r = first, *next; r != nullptr; r = next) {
                        next = r->m_nextpkt;
                        m_freem(r);
                    }
                    *errp = satype != 0 ? ENOBUFS : EINVAL;
                    return nullptr;
                }
                *tailp = n;
                tailp = &n->m_nextpkt;
            }
        }
    }
    *errp = 0;
    return first;
}

}  // namespace

int key_flush(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_flush: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    // Unlike DELETE, this goes by protocol alone and also marks the heads DEAD, so find_sa and the
    // delete loop skip them from then on.
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        if (!head_matches(sah, proto))
            continue;
        for (uint8_t state : {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL})
            for (struct secasv *sav = sah->savtree[state].first, *next; sav != nullptr; sav = next) {
                // Read before the release, which may unlink or free the SA.
                next = sav->sav_next;
                key_sa_release(sav);
            }
        sah->state = SADB_SASTATE_DEAD;
    }
    key_buf b;
    key_copy_header(b, mhp);
    if (!b.ok())
        key_dprintf("key_flush: No more memory.\n");
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

int key_dump(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0) {
        key_dprintf("key_dump: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    // With no room in the socket's receive buffer, the records are not built at all.
    if (key_recv_space(so) <= 0)
        return key_senderror(so, m, ENOBUFS);
    int error;
    struct mbuf *records = dump_records(proto, SADB_DUMP, mhp->pid(), &error);
    // Whatever dump_records reports, the socket sees ENOENT: no SA gives that value directly, and
    // the other two errors are mapped to it.
    if (records == nullptr)
        return key_senderror(so, m, error == ENOBUFS || error == EINVAL ? ENOENT : error);
    if ((error = key_sendup_records(so, records)) != 0)
        return key_senderror(so, m, error);
    // The request is freed only on success; in the failure cases it goes to key_senderror.
    m_freem(m);
    return 0;
}

// The dump messages of one SA type concatenated, for net.key.dumpsa: 0 with *out (possibly
// none), or an errno.
int key_dumpsa_flat(uint8_t satype, uint32_t pid, key_buf &out)
{
    uint16_t proto = key_satype2proto(satype);
    if (proto == 0)
        return EINVAL;
    int error;
    struct mbuf *records = dump_records(proto, SADB_DUMP, pid, &error);
    // ENOENT for a table without a matching SA comes back unchanged.
    if (records == nullptr)
        return error;
    for (struct mbuf *r = records, *next; r != nullptr; r = next) {
        next = r->m_nextpkt;
        // The record is cut from the chain, with its successor kept in next, before it is copied
        // and freed by itself.
        r->m_nextpkt = nullptr;
        // If the buffer cannot grow, the copy is skipped but the loop goes on, so the remaining
        // records are still freed. The failure shows in out.ok() at the end.
        if (uint8_t *p = out.put(static_cast<size_t>(r->m_pkthdr.len)))
            m_copydata(r, 0, r->m_pkthdr.len, p);
        m_freem(r);
    }
    return out.ok() ? 0 : ENOBUFS;
}

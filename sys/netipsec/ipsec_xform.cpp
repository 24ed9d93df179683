// The transform switch and what every transform shares: the registry filled at start, the SA's
// transform given when the key engine makes the SA usable, the context that rides a crypto
// request, and the anti-replay window.
#include "sys/netipsec/ipsec_xform.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/pfkey_wire.h"

namespace {

// Transforms are linked onto one list at start, and an SA is tied to a transform by searching that
// list for its type. For packet sequence numbers, ipsec_chkreplay answers from the SA's window
// without changing it, while ipsec_updatereplay repeats the tests, records the number and counts
// the packet. The two report success with opposite values: 1 from the first, 0 from the second.
struct xformsw *xforms = nullptr;

// The bitmap as one big number, byte 0 most significant, moved up by n bits: older sequence
// numbers go towards byte 0 and fall off there.
void shift_window(uint8_t *bitmap, uint32_t wsize, uint32_t n)
{
    // ipsec_updatereplay clears the window itself for jumps of wsize * 8 or more, so bytes stays
    // below wsize here. A move by 10 shifts whole bytes by 1, then the bits by 2.
    uint32_t bytes = n / 8, bits = n % 8;
    if (bytes != 0) {
        std::memmove(bitmap, bitmap + bytes, wsize - bytes);
        std::memset(bitmap + wsize - bytes, 0, bytes);
    }
    if (bits != 0)
        for (uint32_t i = 0; i < wsize; i++) {
            // The next byte must still hold its old value when its top bits are taken, so the loop
            // has to run upwards.
            unsigned next = i + 1 < wsize ? bitmap[i + 1] >> (8 - bits) : 0;
            bitmap[i] = static_cast<uint8_t>((bitmap[i] << bits) | next);
        }
}

uint8_t *window_byte(const struct secreplay *r, uint32_t diff)
{
    // With wsize 4, a number 10 behind lastseq is in bitmap[2] under mask 0x04. diff must be below
    // wsize * 8.
    return &r->bitmap[r->wsize - 1 - diff / 8];
}
uint8_t window_bit(uint32_t diff)
{
    return static_cast<uint8_t>(1u << (diff % 8));
}

}  // namespace

extern "C" {

void xform_register(struct xformsw *xsp)
{
    // The newest registration goes in front, so it wins in xform_init if two share a type.
    xsp->xf_next = xforms;
    xforms = xsp;
}

int xform_init(struct secasv *sav, int xftype)
{
    if (sav->tdb_xform != nullptr)
        return 0;
    for (struct xformsw *x = xforms; x != nullptr; x = x->xf_next)
        if (x->xf_type == xftype)
            return x->xf_init(sav, x);
    if (ipsec_debug)
        printf("xform_init: no match for xform type %d\n", xftype);
    return EINVAL;
}

void ipsec_attach(void)
{
    printf("initializing IPsec...");
    ah_attach();
    esp_attach();
    ipcomp_attach();
    ipe4_attach();
    printf(" done\n");
}

struct tdb_crypto *tdb_crypto_alloc(size_t extra)
{
    // M_NOWAIT lets the allocation fail rather than sleep, so callers must be ready for null.
    return static_cast<struct tdb_crypto *>(malloc_bsd(sizeof(struct tdb_crypto) + extra, M_XDATA, M_NOWAIT | M_ZERO));
}

void tdb_crypto_free(struct tdb_crypto *tc)
{
    if (tc != nullptr)
        free_bsd(tc, M_XDATA);
}

int ipsec_chkreplay(uint32_t seq, const struct secasv *sav)
{
    const struct secreplay *r = sav->replay;
    if (r == nullptr || r->wsize == 0)
        return 1;
    if (seq == 0)
        return 0;
    if (r->count == 0 || seq > r->lastseq)
        return 1;
    // With wsize 4 and lastseq 100, number 69 still fits at diff 31, while 68 is too old.
    uint32_t diff = r->lastseq - seq;
    if (diff >= r->wsize * 8)
        return 0;
    return (*window_byte(r, diff) & window_bit(diff)) ? 0 : 1;
}

int ipsec_updatereplay(uint32_t seq, struct secasv *sav)
{
    struct secreplay *r = sav->replay;
    if (r == nullptr)
        return 0;
    if (r->wsize != 0) {
        if (seq == 0)
            return 1;
        if (r->count == 0) {
            r->lastseq = seq;
            std::memset(r->bitmap, 0, r->wsize);
            r->bitmap[r->wsize - 1] = 1;
        } else if (seq > r->lastseq) {
            uint32_t diff = seq - r->lastseq;
            if (diff < r->wsize * 8) {
                shift_window(r->bitmap, r->wsize, diff);
                r->bitmap[r->wsize - 1] |= 1;
            } else {
                std::memset(r->bitmap, 0, r->wsize);
                r->bitmap[r->wsize - 1] = 1;
            }
            r->lastseq = seq;
        } else {
            uint32_t diff = r->lastseq - seq;
            if (diff >= r->wsize * 8)
                return 1;
            uint8_t *b = window_byte(r, diff);
            if (*b & window_bit(diff))
                return 1;
            *b |= window_bit(diff);
        }
    }
    // Without SADB_X_EXT_CYCSEQ the count stays at its maximum, so later packets that get this far
    // are refused too.
    if (r->count == 0xffffffffu) {
        r->overflow++;
        if (!(sav->flags & SADB_X_EXT_CYCSEQ))
            return 1;
        if (ipsec_debug)
            log(LOG_WARNING, "replay counter made %d cycle. %s\n", static_cast<int>(r->overflow), ipsec_logsastr(sav));
    }
    r->count++;
    return 0;
}

int ipsec_icv_equal(const uint8_t *a, const uint8_t *b, int n)
{
    uint8_t diff = 0;
    for (int i = 0; i < n; i++)
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // extern "C"

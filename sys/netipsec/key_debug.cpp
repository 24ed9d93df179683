// The key engine's debug printers: PF_KEY messages, policies, SAs, selectors, socket
// addresses and buffer chains, written with the stack's printf. No printer shows key bytes.
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_internal.h"

namespace {

// Turns the key engine's state into console text along two paths that share low-level printers.
// For messages, kdebug_sadb decodes the base header, then steps through the extensions by their
// own lengths and hands each recognised type to a decoder that reads fields at wire offsets. For
// kernel records, kdebug_secpolicy prints its selector, then each request with its SA index and
// any attached SA, which in turn prints its replay window and lifetimes. Nothing is kept between
// calls, and the printed objects are only read. A null argument panics in each kdebug_ printer
// except kdebug_sadb_lifetime, which reports it and returns.
[[noreturn]] void null_arg(const char *who) { panic("%s: NULL pointer was passed", who); }

// Prints only the address part of the union for IPv4 and IPv6, without port or length, and ends
// without a newline so the caller chooses the separator.
void print_addr_bytes(const union sockaddr_union &a)
{
    // The length byte comes from the record and can claim more than the union holds, so it is
    // capped at the union's size. Only the default case uses it; the two known families have fixed
    // address sizes.
    size_t len = a.sa.sa_len > sizeof a ? sizeof a : a.sa.sa_len;
    switch (a.sa.sa_family) {
    case PFKEY_AF_INET:
        ipsec_hexdump(a.sa_space + PFKEY_SIN_ADDR, 4);
        break;
    case PFKEY_AF_INET6:
        ipsec_hexdump(a.sa_space + PFKEY_SIN6_ADDR, 16);
        break;
    default:
        ipsec_hexdump(a.sa_space, len);
        break;
    }
}

// Both identity directions share this printer; side is only the suffix of the printed name, "src"
// or "dst".
void print_sadb_ident(const uint8_t *ext, size_t len, const char *side)
{
    printf("sadb_ident_%s{", side);
    printf(" type=%d id=%lu", get_le16(ext, SADB_IDENT_TYPE),
           static_cast<unsigned long>(get_le64(ext, SADB_IDENT_ID)));
    if (len > SADB_IDENT_SIZE) {
        printf(" str=\"");
        // The string ends at its first NUL or at the end of the extension, whichever comes first,
        // so a string that lacks a terminator does not run into the next extension.
        for (size_t i = SADB_IDENT_SIZE; i < len && ext[i] != 0; i++)
            printf("%c", ext[i]);
        printf("\"");
    }
    printf(" }\n");
}

// A proposal is a fixed header followed by an array of combinations with no count field; the
// number printed follows from the extension length alone.
void print_sadb_prop(const uint8_t *ext, size_t len)
{
    printf("sadb_prop{ replay=%u\n", ext[SADB_PROP_REPLAY]);
    // Only whole combinations are printed: the test asks for a full SADB_COMB_SIZE beyond off, so
    // a shorter tail is left out and no field read passes len.
    for (size_t off = SADB_PROP_SIZE; off + SADB_COMB_SIZE <= len; off += SADB_COMB_SIZE) {
        const uint8_t *c = ext + off;
        printf("sadb_comb{ auth=%u encrypt=%u flags=0x%04x reserved=0x%08x\n", c[SADB_COMB_AUTH],
               c[SADB_COMB_ENCRYPT], get_le16(c, SADB_COMB_FLAGS), get_le32(c, SADB_COMB_RESERVED));
        printf("  auth_minbits=%u auth_maxbits=%u encrypt_minbits=%u encrypt_maxbits=%u\n",
               get_le16(c, SADB_COMB_AUTH_MINBITS), get_le16(c, SADB_COMB_AUTH_MAXBITS),
               get_le16(c, SADB_COMB_ENCRYPT_MINBITS), get_le16(c, SADB_COMB_ENCRYPT_MAXBITS));
        printf("  soft_alloc=%u hard_alloc=%u soft_bytes=%lu hard_bytes=%lu\n", get_le32(c, SADB_COMB_SOFT_ALLOC),
               get_le32(c, SADB_COMB_HARD_ALLOC), static_cast<unsigned long>(get_le64(c, SADB_COMB_SOFT_BYTES)),
               static_cast<unsigned long>(get_le64(c, SADB_COMB_HARD_BYTES)));
        printf("  soft_addtime=%lu hard_addtime=%lu soft_usetime=%lu hard_usetime=%lu }\n",
               static_cast<unsigned long>(get_le64(c, SADB_COMB_SOFT_ADDTIME)),
               static_cast<unsigned long>(get_le64(c, SADB_COMB_HARD_ADDTIME)),
               static_cast<unsigned long>(get_le64(c, SADB_COMB_SOFT_USETIME)),
               static_cast<unsigned long>(get_le64(c, SADB_COMB_HARD_USETIME)));
    }
    printf("}\n");
}

// Serves the authentication and encryption lists alike, as both have the same layout; the
// preceding sadb_ext line, with its type number, tells them apart.
void print_sadb_supported(const uint8_t *ext, size_t len)
{
    printf("sadb_sup{\n");
    // As with proposals, the entry count is implied by the length, and a partial entry at the end
    // is skipped.
    for (size_t off = SADB_SUPPORTED_SIZE; off + SADB_ALG_SIZE <= len; off += SADB_ALG_SIZE) {
        const uint8_t *a = ext + off;
        printf("  { id=%d ivlen=%d min=%d max=%d }\n", a[SADB_ALG_ID], a[SADB_ALG_IVLEN], get_le16(a, SADB_ALG_MINBITS),
               get_le16(a, SADB_ALG_MAXBITS));
    }
    printf("}\n");
}

// Converts the wire fields into the record form that SAs hold, so that kdebug_sadb_lifetime prints
// lifetimes from messages and from SAs in one format.
void print_lifetime_ext(const uint8_t *ext)
{
    struct sadb_lifetime_rec lt = {};
    lt.sadb_lifetime_allocations = get_le32(ext, SADB_LIFETIME_ALLOCATIONS);
    lt.sadb_lifetime_bytes = get_le64(ext, SADB_LIFETIME_BYTES);
    lt.sadb_lifetime_addtime = get_le64(ext, SADB_LIFETIME_ADDTIME);
    lt.sadb_lifetime_usetime = get_le64(ext, SADB_LIFETIME_USETIME);
    kdebug_sadb_lifetime(&lt);
}

// Prints the source and destination that may follow a policy request. The caller must pass rlen
// greater than SADB_X_IPSECREQUEST_SIZE, or the subtraction for room would wrap.
void print_request_addrs(const uint8_t *rec, size_t rlen)
{
    const uint8_t *src = rec + SADB_X_IPSECREQUEST_SIZE;
    size_t room = rlen - SADB_X_IPSECREQUEST_SIZE;
    // Two bytes are needed to read the length and family, and the address must then fit in what
    // remains. With 32 bytes of room and a source of length 16, the destination starts 16 bytes on
    // with 16 left; a source claiming 40 ends the printing here.
    if (room < 2 || src[PFKEY_SA_LEN] < 2 || src[PFKEY_SA_LEN] > room)
        return;
    kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(src));
    const uint8_t *dst = src + src[PFKEY_SA_LEN];
    room -= src[PFKEY_SA_LEN];
    // The destination gets the same test against the reduced room, so a request that carries only
    // a source prints just that one.
    if (room < 2 || dst[PFKEY_SA_LEN] < 2 || dst[PFKEY_SA_LEN] > room)
        return;
    kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(dst));
}

}  // namespace

extern "C" {

// Five bytes 01 02 03 04 05 come out as " 01020304 05". There is no newline at the end, so callers
// add their own, and a length of 0 prints nothing.
void ipsec_hexdump(const void *buf, size_t len)
{
    auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < len; i++) {
        // The newline comes before the group's space, so continuation lines start with a space
        // just like the first; i != 0 keeps a blank line from the top.
        if (i != 0 && i % 32 == 0)
            printf("\n");
        if (i % 4 == 0)
            printf(" ");
        printf("%02x", p[i]);
    }
}

// Bytes go out unfiltered, control characters and NULs included, and len alone ends the loop.
void ipsec_bindump(const void *buf, size_t len)
{
    auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < len; i++)
        printf("%c", p[i]);
}

void kdebug_mbufhdr(const struct mbuf *m)
{
    if (m == nullptr)
        null_arg("kdebug_mbufhdr");
    printf("mbuf(%p){ m_next:%p m_nextpkt:%p m_data:%p m_len:%d m_type:0x%02x m_flags:0x%02x }\n",
           static_cast<const void *>(m), static_cast<void *>(m->m_next), static_cast<void *>(m->m_nextpkt),
           static_cast<void *>(m->m_data), m->m_len, m->m_type, m->m_flags);
    // The packet header fields hold meaning only in a buffer flagged M_PKTHDR, normally the first
    // of a packet.
    if (m->m_flags & M_PKTHDR)
        printf("  m_pkthdr{ len:%d rcvif:%p }\n", m->m_pkthdr.len, static_cast<void *>(m->m_pkthdr.rcvif));
}

// Follows m_next only, so further packets linked through m_nextpkt are not printed. The bytes
// appear as they stand; kdebug_mbuf_nokeys is the variant that blanks key extensions.
void kdebug_mbuf(const struct mbuf *m0)
{
    if (m0 == nullptr)
        null_arg("kdebug_mbuf");
    for (const struct mbuf *m = m0; m != nullptr; m = m->m_next) {
        kdebug_mbufhdr(m);
        printf("  m_data:\n");
        ipsec_hexdump(m->m_data, static_cast<size_t>(m->m_len));
        printf("\n");
    }
}

// Flattens the message into a private copy, zeroes the key bytes there and dumps the copy, leaving
// the chain itself untouched. Flattening also lets the extension walk ignore buffer boundaries.
// Only the first buffer's header is printed, followed by the bytes of the whole message.
void kdebug_mbuf_nokeys(const struct mbuf *m)
{
    if (m == nullptr)
        null_arg("kdebug_mbuf_nokeys");
    // With a packet header the length covers the whole chain; without one only the first buffer's
    // bytes are taken.
    int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : m->m_len;
    // The upper bound is the longest message the header can describe, since its 16-bit length
    // field counts units of PFKEY_UNIT bytes. An empty or longer one prints nothing.
    if (len <= 0 || len > 0xffff * PFKEY_UNIT)
        return;
    key_buf copy;
    // When no memory is available the trace is dropped; falling back to the original bytes would
    // expose the keys.
    uint8_t *p = copy.put(static_cast<size_t>(len));
    if (p == nullptr)
        return;
    // The cast only satisfies the parameter type: m_copydata reads the chain and writes to p.
    m_copydata(const_cast<struct mbuf *>(m), 0, len, p);
    // Every key extension's bytes read as zeroes; the walk stops where the message is malformed.
    size_t off = SADB_MSG_SIZE;
    uint16_t type;
    size_t extlen;
    // By the time the body runs, off is already past the extension, so its start is off - extlen.
    // With off 40, extlen 24 and a key header of 8 bytes, zeroing starts at 24 and covers 16 bytes
    // up to 40. The key header, with its bit count, stays visible.
    while (pfkey_ext_next(p, static_cast<size_t>(len), &off, &type, &extlen) > 0)
        if ((type == SADB_EXT_KEY_AUTH || type == SADB_EXT_KEY_ENCRYPT) && extlen > SADB_KEY_SIZE)
            std::memset(p + off - extlen + SADB_KEY_SIZE, 0, extlen - SADB_KEY_SIZE);
    // If the walk ended early, the remaining bytes could not be told apart from key material, so
    // they are all blanked. The comparison also keeps the subtraction from wrapping when the
    // message is shorter than its base header and off starts beyond len.
    if (off < static_cast<size_t>(len))
        std::memset(p + off, 0, static_cast<size_t>(len) - off);
    kdebug_mbufhdr(m);
    printf("  m_data:\n");
    ipsec_hexdump(p, static_cast<size_t>(len));
    printf("\n");
}

// Address details are printed only when sa_len covers the full structure for the family; a short
// address or another family shows just length and family.
void kdebug_sockaddr(const struct sockaddr *sa)
{
    if (sa == nullptr)
        null_arg("kdebug_sockaddr");
    auto *p = reinterpret_cast<const uint8_t *>(sa);
    printf("sockaddr{ len=%u family=%u", sa->sa_len, sa->sa_family);
    if (sa->sa_family == PFKEY_AF_INET && sa->sa_len >= PFKEY_SIN_LEN) {
        // Ports are stored in network order: bytes 01 f4 print as 500.
        printf(" port=%u\n", get_be16(p, PFKEY_SA_PORT));
        ipsec_hexdump(p + PFKEY_SIN_ADDR, 4);
    } else if (sa->sa_family == PFKEY_AF_INET6 && sa->sa_len >= PFKEY_SIN6_LEN) {
        printf(" port=%u\n", get_be16(p, PFKEY_SA_PORT));
        // The two fields differ in byte order: flowinfo is in network order, scope_id in the
        // host's little-endian order.
        printf("  flowinfo=0x%08x, scope_id=0x%08x\n", get_be32(p, PFKEY_SIN6_FLOWINFO),
               get_le32(p, PFKEY_SIN6_SCOPE_ID));
        ipsec_hexdump(p + PFKEY_SIN6_ADDR, 16);
    }
    printf("  }\n");
}

void kdebug_secpolicyindex(const struct secpolicyindex *spidx)
{
    if (spidx == nullptr)
        null_arg("kdebug_secpolicyindex");
    printf("secpolicyindex{ dir=%u prefs=%u prefd=%u ul_proto=%u\n", spidx->dir, spidx->prefs, spidx->prefd,
           spidx->ul_proto);
    print_addr_bytes(spidx->src);
    printf("\n");
    print_addr_bytes(spidx->dst);
    printf("}\n");
}

void kdebug_secasindex(const struct secasindex *saidx)
{
    if (saidx == nullptr)
        null_arg("kdebug_secasindex");
    printf("secasindex{ mode=%u proto=%u\n", saidx->mode, saidx->proto);
    print_addr_bytes(saidx->src);
    printf("\n");
    print_addr_bytes(saidx->dst);
    printf("\n");
}

// The request list is followed only for IPSEC policies; the other known kinds print a type name
// instead.
void kdebug_secpolicy(const struct secpolicy *sp)
{
    if (sp == nullptr)
        null_arg("kdebug_secpolicy");
    printf("secpolicy{ refcnt=%u state=%u policy=%u\n", sp->refcnt, sp->state, sp->policy);
    kdebug_secpolicyindex(&sp->spidx);
    switch (sp->policy) {
    case IPSEC_POLICY_DISCARD: printf("  type=discard }\n"); break;
    case IPSEC_POLICY_NONE: printf("  type=none }\n"); break;
    case IPSEC_POLICY_ENTRUST: printf("  type=entrust }\n"); break;
    case IPSEC_POLICY_BYPASS: printf("  type=bypass }\n"); break;
    case IPSEC_POLICY_IPSEC:
        for (const struct ipsecrequest *isr = sp->req; isr != nullptr; isr = isr->next) {
            printf("  level=%u\n", isr->level);
            kdebug_secasindex(&isr->saidx);
            // A request need not have an SA attached; the check matters because kdebug_secasv
            // panics on null.
            if (isr->sav != nullptr)
                kdebug_secasv(isr->sav);
        }
        printf("  }\n");
        break;
    default: printf("kdebug_secpolicy: Invalid policy found. %d\n", sp->policy); break;
    }
}

// The counters are printed first, and the window follows only if a bitmap exists.
void kdebug_secreplay(const struct secreplay *rpl)
{
    if (rpl == nullptr)
        null_arg("kdebug_secreplay");
    printf(" secreplay{ count=%u wsize=%u seq=%u lastseq=%u", rpl->count, rpl->wsize, rpl->seq, rpl->lastseq);
    if (rpl->bitmap == nullptr) {
        printf(" }\n");
        return;
    }
    printf("\n   bitmap { ");
    // wsize counts bytes of the bitmap, not packets: a wsize of 4 prints 32 digits. Each byte is
    // shown from its high bit down, so 0x05 reads 00000101.
    for (uint32_t i = 0; i < rpl->wsize; i++)
        for (int j = 7; j >= 0; j--)
            printf("%u", (rpl->bitmap[i] >> j) & 1u);
    printf(" }\n");
}

// Everything an SA points to is optional here: its head, keys, IV, replay state and lifetimes are
// each tested before use, so a partly filled SA can be printed.
void kdebug_secasv(const struct secasv *sav)
{
    if (sav == nullptr)
        null_arg("kdebug_secasv");
    printf("secas{");
    if (sav->sah != nullptr)
        kdebug_secasindex(&sav->sah->saidx);
    printf("  refcnt=%u state=%u auth=%u enc=%u\n", sav->refcnt, sav->state, sav->alg_auth, sav->alg_enc);
    // The SPI is held in network order and converted to give the number that kdebug_sadb shows for
    // the same SA.
    printf("  spi=%u flags=%u\n", ntoh32(sav->spi), sav->flags);
    for (const struct seckey *k : {sav->key_auth, sav->key_enc}) {
        if (k == nullptr)
            continue;
        printf("sadb_key{ bits=%u reserved=%u\n", k->sadb_key_bits, k->sadb_key_reserved);
        // The value is left empty on purpose, as the key bytes must not reach the log; the label
        // keeps the layout of kdebug_sadb_key.
        printf("  key=");
        printf(" }\n");
    }
    printf("  iv=");
    if (sav->iv != nullptr)
        ipsec_hexdump(sav->iv, sav->ivlen != 0 ? sav->ivlen : 8u);
    printf("\n");
    if (sav->replay != nullptr)
        kdebug_secreplay(sav->replay);
    // The order is current, hard, soft, with no label in the output; an absent one is skipped, so
    // the position alone may not identify a lifetime.
    for (const struct sadb_lifetime_rec *lt : {sav->lft_c, sav->lft_h, sav->lft_s})
        if (lt != nullptr)
            kdebug_sadb_lifetime(lt);
}

// The 64-bit values print as their low 32 bits: 4294967297 bytes appears as 1.
void kdebug_sadb_lifetime(const struct sadb_lifetime_rec *lft)
{
    if (lft == nullptr) {
        printf("kdebug_sadb_lifetime: NULL pointer was passed.\n");
        return;
    }
    printf("sadb_lifetime{ alloc=%u, bytes=%u\n", lft->sadb_lifetime_allocations,
           static_cast<uint32_t>(lft->sadb_lifetime_bytes));
    printf("  addtime=%u, usetime=%u }\n", static_cast<uint32_t>(lft->sadb_lifetime_addtime),
           static_cast<uint32_t>(lft->sadb_lifetime_usetime));
}

// Prints the header fields and checks that the declared bit count fits the extension, without
// showing the key itself.
void kdebug_sadb_key(const uint8_t *ext, size_t extlen)
{
    if (ext == nullptr)
        null_arg("kdebug_sadb_key");
    unsigned bits = get_le16(ext, SADB_KEY_BITS);
    printf("sadb_key{ bits=%u reserved=%u\n", bits, get_le16(ext, SADB_KEY_RESERVED));
    printf("  key=");
    // Bits round up to whole bytes, so 160 bits need 20 and 161 need 21. More room than needed is
    // accepted, as extensions are padded. The size test comes first so that the subtraction in the
    // second test cannot wrap.
    if (extlen < SADB_KEY_SIZE || (bits + 7) / 8 > extlen - SADB_KEY_SIZE)
        printf("kdebug_sadb_key: key length mismatch, bit:%d len:%ld.\n", bits,
               static_cast<long>(extlen - SADB_KEY_SIZE));
    printf(" }\n");
}

void kdebug_sadb_x_policy(const uint8_t *ext, size_t extlen)
{
    if (ext == nullptr)
        null_arg("kdebug_sadb_x_policy");
    uint16_t type = get_le16(ext, SADB_X_POLICY_TYPE);
    printf("sadb_x_policy{ type=%u dir=%u id=%x }\n", type, ext[SADB_X_POLICY_DIR], get_le32(ext, SADB_X_POLICY_ID));
    // Only IPSEC policies carry request records after the fixed part.
    if (type != IPSEC_POLICY_IPSEC)
        return;
    // The condition guarantees a full fixed request part at off before any of its fields is read.
    // There is no increment in the loop header, because each record gives its own length.
    for (size_t off = SADB_X_POLICY_SIZE; off + SADB_X_IPSECREQUEST_SIZE <= extlen;) {
        const uint8_t *rec = ext + off;
        size_t rlen = get_le16(rec, SADB_X_IPSECREQUEST_LEN);
        // A zero length would leave off unchanged and the loop would never end.
        if (rlen == 0) {
            printf("kdebug_sadb_x_policy: wrong policy struct.\n");
            return;
        }
        // Request lengths are in bytes, unlike extension lengths, which count units. One that
        // passes the end of the extension stops the walk before its addresses are read.
        if (rlen > extlen - off) {
            printf("invalid ipsec policy length\n");
            return;
        }
        printf(" { len=%u proto=%u mode=%u level=%u reqid=%u\n", static_cast<unsigned>(rlen),
               get_le16(rec, SADB_X_IPSECREQUEST_PROTO), rec[SADB_X_IPSECREQUEST_MODE],
               rec[SADB_X_IPSECREQUEST_LEVEL], get_le16(rec, SADB_X_IPSECREQUEST_REQID));
        if (rlen > SADB_X_IPSECREQUEST_SIZE)
            print_request_addrs(rec, rlen);
        printf(" }\n");
        off += rlen;
    }
}

// The walk is bounded by len, the bytes actually supplied, and not by the length field in the
// header, which is only printed. A buffer shorter than the base header prints nothing.
void kdebug_sadb(const uint8_t *msg, size_t len)
{
    if (msg == nullptr)
        null_arg("kdebug_sadb");
    if (len < SADB_MSG_SIZE)
        return;
    struct sadb_msg_host h;
    sadb_msg_decode(msg, &h);
    printf("sadb_msg{ version=%u type=%u errno=%u satype=%u\n", h.version, h.type, h.error, h.satype);
    printf("  len=%u reserved=%u seq=%u pid=%u\n", h.len, h.reserved, h.seq, h.pid);
    for (size_t off = SADB_MSG_SIZE; off + SADB_EXT_HDR_SIZE <= len;) {
        const uint8_t *ext = msg + off;
        size_t extlen = sadb_ext_len_bytes(ext);
        uint16_t type = sadb_ext_type(ext);
        // Printed before the length checks, so the log shows the header of the extension that ends
        // the walk.
        printf("sadb_ext{ len=%u type=%u }\n", sadb_ext_len_units(ext), type);
        // A zero length could not move off forward, and the same extension would be printed
        // forever.
        if (extlen == 0) {
            printf("kdebug_sadb: invalid ext_len=0 was passed.\n");
            return;
        }
        // The loop condition keeps off below len, so the subtraction cannot wrap; past this point
        // the decoders may rely on all extlen bytes being in the buffer.
        if (extlen > len - off) {
            printf("kdebug_sadb: ext_len exceeds end of buffer.\n");
            return;
        }
        switch (type) {
        case SADB_EXT_SA:
            printf("sadb_sa{ spi=%u replay=%u state=%u\n", sadb_sa_spi_host(ext), ext[SADB_SA_REPLAY],
                   ext[SADB_SA_STATE]);
            printf("  auth=%u encrypt=%u flags=0x%08x }\n", ext[SADB_SA_AUTH], ext[SADB_SA_ENCRYPT],
                   get_le32(ext, SADB_SA_FLAGS));
            break;
        case SADB_EXT_LIFETIME_CURRENT:
        case SADB_EXT_LIFETIME_HARD:
        case SADB_EXT_LIFETIME_SOFT:
            print_lifetime_ext(ext);
            break;
        case SADB_EXT_ADDRESS_SRC:
        case SADB_EXT_ADDRESS_DST:
        case SADB_EXT_ADDRESS_PROXY:
            printf("sadb_address{ proto=%u prefixlen=%u reserved=0x%02x%02x }\n", ext[SADB_ADDRESS_PROTO],
                   ext[SADB_ADDRESS_PREFIXLEN], ext[SADB_ADDRESS_RESERVED], ext[SADB_ADDRESS_RESERVED + 1]);
            // The first test makes the address's length and family bytes readable, the second
            // requires the whole address to lie inside the extension. With an 8-byte header and
            // extlen 24, an address of up to 16 bytes is printed.
            if (extlen >= SADB_ADDRESS_SIZE + 2 && ext[SADB_ADDRESS_SIZE] <= extlen - SADB_ADDRESS_SIZE)
                kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(ext + SADB_ADDRESS_SIZE));
            break;
        case SADB_EXT_KEY_AUTH:
        case SADB_EXT_KEY_ENCRYPT:
            kdebug_sadb_key(ext, extlen);
            break;
        case SADB_EXT_IDENTITY_SRC:
        case SADB_EXT_IDENTITY_DST:
            print_sadb_ident(ext, extlen, type == SADB_EXT_IDENTITY_SRC ? "src" : "dst");
            break;
        // These types are known but have no decoder, so their sadb_ext line is all that appears
        // and the walk goes on.
        case SADB_EXT_SENSITIVITY:
        case SADB_EXT_SPIRANGE:
        case SADB_X_EXT_KMPRIVATE:
            break;
        case SADB_EXT_PROPOSAL:
            print_sadb_prop(ext, extlen);
            break;
        case SADB_EXT_SUPPORTED_AUTH:
        case SADB_EXT_SUPPORTED_ENCRYPT:
            print_sadb_supported(ext, extlen);
            break;
        case SADB_X_EXT_POLICY:
            kdebug_sadb_x_policy(ext, extlen);
            break;
        case SADB_X_EXT_SA2:
            printf("sadb_x_sa2{ mode=%u reqid=%u\n", ext[SADB_X_SA2_MODE], get_le32(ext, SADB_X_SA2_REQID));
            printf("  reserved1=%u reserved2=%u sequence=%u }\n", ext[5], get_le16(ext, 6),
                   get_le32(ext, SADB_X_SA2_SEQUENCE));
            break;
        // An unknown type ends the walk even though its length is valid, so a new extension needs
        // a case above or everything after it stays unprinted.
        default:
            printf("kdebug_sadb: invalid ext_type %u was passed.\n", type);
            return;
        }
        off += extlen;
    }
}

}  // extern "C"

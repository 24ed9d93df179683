// The security policy and association databases: their roots and parameters, the records'
// creation and release by reference count, address and selector comparisons, and the small
// services IPsec asks of the engine (own addresses, ports, random values, byte accounting).
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/rnd.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_internal.h"
#include "sys/netinet/in_pcb.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

extern "C" {

// Policies and SAs live here from allocation to release, on lists that start at these roots. A
// policy or SA is freed when its last reference goes: killing one marks it dead and drops a
// reference, and whoever still holds it keeps the memory alive. SA heads carry no count and are
// freed only once flushed and empty of SAs, since an SA reaches its lists through its head.
// key_init must run before the lists are used. The comparison functions do not agree on their
// result: key_sockaddrcmp gives 0 for equal, the others 1 for a match.
struct sp_list sptree[3];
struct sah *sahtree;
struct acq *acqtree;
struct spacq *spacqtree;
struct reg *regtree[13];
struct secpolicy ip4_def_policy;
struct secpolicy ip6_def_policy;

int key_debug_level = 0;
int key_spi_trycnt = 1000;
int key_spi_minval = 0x100;
int key_spi_maxval = 0x0fffffff;
int key_int_random = 60;
int key_larval_lifetime = 30;
int key_blockacq_count = 10;
int key_blockacq_lifetime = 20;
int ipsec_esp_keymin = 256;
// ESP proposals carry authentication unless told otherwise: an acquire never invites an
// unauthenticated SA by default.
int ipsec_esp_auth = 1;
int ipsec_ah_keymin = 128;
int key_prefered_oldsa = 0;
int usetime_zero = 1;

}  // extern "C"

int keystat_getspi_count = 1;

namespace {

// Set at the first shortfall in key_randomfill so that the warning is printed once, not on each
// call.
bool warned_prng;

}  // namespace

uint64_t key_now() { return static_cast<uint64_t>(TIME.tv_sec); }

void key_dprintf(const char *fmt, ...)
{
    // The switch is ipsec_debug, not key_debug_level. Arguments are evaluated by the caller even
    // when nothing is logged.
    if (!ipsec_debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

extern "C" {

// ---- SA types and protocols ----------------------------------------------------------------

uint16_t key_satype2proto(uint8_t satype)
{
    // An unspecified type becomes the wildcard protocol, while an unknown one gives 0, so the two
    // cases stay distinct for the caller.
    switch (satype) {
    case SADB_SATYPE_UNSPEC: return IPSEC_PROTO_ANY;
    case SADB_SATYPE_AH: return 51;
    case SADB_SATYPE_ESP: return 50;
    case SADB_X_SATYPE_IPCOMP: return 108;
    case SADB_X_SATYPE_TCPSIGNATURE: return 6;
    default: return 0;
    }
}

// Inverse of key_satype2proto for the four real protocols only; the wildcard has no way back and
// falls into the 0 case.
uint8_t key_proto2satype(uint16_t proto)
{
    switch (proto) {
    case 51: return SADB_SATYPE_AH;
    case 50: return SADB_SATYPE_ESP;
    case 108: return SADB_X_SATYPE_IPCOMP;
    case 6: return SADB_X_SATYPE_TCPSIGNATURE;
    default: return 0;
    }
}

// ---- comparisons -----------------------------------------------------------------------------

int key_sockaddrcmp(const struct sockaddr *a, const struct sockaddr *b, int with_port)
{
    // Equal lengths are settled first, so the checks below need to test only one side's sa_len.
    if (a->sa_family != b->sa_family || a->sa_len != b->sa_len)
        return 1;
    auto *pa = reinterpret_cast<const uint8_t *>(a);
    auto *pb = reinterpret_cast<const uint8_t *>(b);
    switch (a->sa_family) {
    case PFKEY_AF_INET:
        // The fixed length is required before the address bytes are read, so a short record counts
        // as different instead of being read past its end.
        if (a->sa_len != PFKEY_SIN_LEN || std::memcmp(pa + PFKEY_SIN_ADDR, pb + PFKEY_SIN_ADDR, 4) != 0)
            return 1;
        break;
    case PFKEY_AF_INET6:
        // Scope ids must be identical here; zero is no wildcard, unlike in side_matches.
        if (a->sa_len != PFKEY_SIN6_LEN || std::memcmp(pa + PFKEY_SIN6_SCOPE_ID, pb + PFKEY_SIN6_SCOPE_ID, 4) != 0 ||
            std::memcmp(pa + PFKEY_SIN6_ADDR, pb + PFKEY_SIN6_ADDR, 16) != 0)
            return 1;
        break;
    default:
        // For other families the whole record is compared, so with_port makes no difference to
        // them.
        return std::memcmp(pa, pb, a->sa_len) != 0;
    }
    if (with_port && std::memcmp(pa + PFKEY_SA_PORT, pb + PFKEY_SA_PORT, 2) != 0)
        return 1;
    return 0;
}

// Compares the leading bits of two addresses and gives 1 on a match, the reverse of memcmp. A
// length of 0 matches any two non-null addresses, which is how a zero prefix covers everything.
int key_bbcmp(const void *a, const void *b, unsigned bits)
{
    if (a == nullptr && b == nullptr)
        return 1;
    if (a == nullptr || b == nullptr)
        return 0;
    auto *p1 = static_cast<const uint8_t *>(a);
    auto *p2 = static_cast<const uint8_t *>(b);
    for (; bits >= 8; bits -= 8)
        if (*p1++ != *p2++)
            return 0;
    // With 20 bits, two whole bytes are compared and 4 bits remain, giving mask 0xf0 for the
    // third. When nothing remains the pointers may already be past the address, so they must not
    // be read.
    if (bits > 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
        if ((*p1 & mask) != (*p2 & mask))
            return 0;
    }
    return 1;
}

// The arguments are not interchangeable: wildcards are taken from want's reqid and head's mode.
// CMP_HEAD looks at neither, only at protocol and addresses.
int key_cmpsaidx(const struct secasindex *head, const struct secasindex *want, int mode)
{
    if (head == nullptr && want == nullptr)
        return 1;
    if (head == nullptr || want == nullptr || head->proto != want->proto)
        return 0;
    // Exact comparison has no wildcards and covers the socket addresses byte for byte, ports
    // included.
    if (mode == CMP_EXACTLY) {
        return head->mode == want->mode && head->reqid == want->reqid &&
               std::memcmp(&head->src, &want->src, head->src.sa.sa_len) == 0 &&
               std::memcmp(&head->dst, &want->dst, head->dst.sa.sa_len) == 0;
    }
    // A wanted reqid of 0 accepts any head, but a head with reqid 0 does not satisfy a wanted
    // reqid of 5.
    if ((mode == CMP_MODE_REQID || mode == CMP_REQID) && want->reqid != 0 && head->reqid != want->reqid)
        return 0;
    if (mode == CMP_MODE_REQID && head->mode != IPSEC_MODE_ANY && head->mode != want->mode)
        return 0;
    // NAT-traversal SAs are told apart by their ports.
    int with_port = 0;
    uint8_t fs = want->src.sa.sa_family, fd = want->dst.sa.sa_family;
    // Both wanted ports must be set for ports to count. If either is 0 they are ignored
    // altogether, and a head that has ports can still match.
    if (want->mode == IPSEC_MODE_TUNNEL && fs == fd && (fs == PFKEY_AF_INET || fs == PFKEY_AF_INET6) &&
        key_portfromsaddr(&want->src) != 0 && key_portfromsaddr(&want->dst) != 0)
        with_port = 1;
    return key_sockaddrcmp(&head->src.sa, &want->src.sa, with_port) == 0 &&
           key_sockaddrcmp(&head->dst.sa, &want->dst.sa, with_port) == 0;
}

}  // extern "C"

namespace {

// One side of a selector against a packet's: port rule, scope rule, then the prefix.
bool side_matches(const union sockaddr_union &pol, const union sockaddr_union &pkt, unsigned prefix)
{
    auto *a = pol.sa_space;
    auto *b = pkt.sa_space;
    switch (pol.sa.sa_family) {
    case PFKEY_AF_INET:
        // Port 0 in the policy stands for any port. The reverse does not hold: a packet with port
        // 0 fails against a policy that names one.
        if (get_be16(a, PFKEY_SA_PORT) != 0 && get_be16(a, PFKEY_SA_PORT) != get_be16(b, PFKEY_SA_PORT))
            return false;
        // The prefix is capped at the address size, so key_bbcmp cannot run beyond the 4 address
        // bytes.
        return key_bbcmp(a + PFKEY_SIN_ADDR, b + PFKEY_SIN_ADDR, prefix > 32 ? 32 : prefix);
    case PFKEY_AF_INET6: {
        if (get_be16(a, PFKEY_SA_PORT) != 0 && get_be16(a, PFKEY_SA_PORT) != get_be16(b, PFKEY_SA_PORT))
            return false;
        // Scopes conflict only when both sides name one. The values are just tested for zero and
        // equality, so the byte order of the read does not matter.
        uint32_t sa = get_le32(a, PFKEY_SIN6_SCOPE_ID), sb = get_le32(b, PFKEY_SIN6_SCOPE_ID);
        if (sa != 0 && sb != 0 && sa != sb)
            return false;
        return key_bbcmp(a + PFKEY_SIN6_ADDR, b + PFKEY_SIN6_ADDR, prefix > 128 ? 128 : prefix);
    }
    default:
        // sa_len can be as large as 255, so the comparison is limited to the 28 bytes of the slot.
        return std::memcmp(a, b, pol.sa.sa_len > sizeof pol ? sizeof pol : pol.sa.sa_len) == 0;
    }
}

}  // namespace

extern "C" {

// Direction is not compared, so the caller must already have picked the right list.
int key_cmpspidx_withmask(const struct secpolicyindex *policy, const struct secpolicyindex *packet)
{
    if (policy == nullptr && packet == nullptr)
        return 1;
    if (policy == nullptr || packet == nullptr)
        return 0;
    // side_matches looks only at the policy's family, so agreement with the packet has to be
    // established before it is called.
    if (policy->src.sa.sa_family != packet->src.sa.sa_family || policy->dst.sa.sa_family != packet->dst.sa.sa_family ||
        policy->src.sa.sa_len != packet->src.sa.sa_len || policy->dst.sa.sa_len != packet->dst.sa.sa_len)
        return 0;
    if (policy->ul_proto != IPSEC_ULPROTO_ANY && policy->ul_proto != packet->ul_proto)
        return 0;
    return side_matches(policy->src, packet->src, policy->prefs) && side_matches(policy->dst, packet->dst, policy->prefd);
}

// Here 255 as protocol and 0 as port are plain values that match only themselves. Direction is
// left out, as in key_cmpspidx_withmask.
int key_cmpspidx_exactly(const struct secpolicyindex *a, const struct secpolicyindex *b)
{
    if (a == nullptr && b == nullptr)
        return 1;
    if (a == nullptr || b == nullptr)
        return 0;
    return a->prefs == b->prefs && a->prefd == b->prefd && a->ul_proto == b->ul_proto &&
           key_sockaddrcmp(&a->src.sa, &b->src.sa, 1) == 0 && key_sockaddrcmp(&a->dst.sa, &b->dst.sa, 1) == 0;
}

// ---- policies --------------------------------------------------------------------------------

struct secpolicy *key_newsp(const char *where, int tag)
{
    // The new policy belongs to the caller with one reference and is on no list. Zeroed memory
    // also means its state is IPSEC_SPSTATE_DEAD until the caller sets it.
    auto *sp = static_cast<struct secpolicy *>(malloc_bsd(sizeof(struct secpolicy), M_SECA, M_NOWAIT | M_ZERO));
    if (sp != nullptr)
        sp->refcnt = 1;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_newsp from %s:%u return SP:%p\n", where, tag, static_cast<void *>(sp));
    return sp;
}

// Gives back one reference. The caller's pointer is cleared only if that was the last one;
// otherwise it still points at the policy, although the caller no longer owns a share. The policy
// is not taken off sptree here, because key_sp_unlink removes it before giving up the list's
// reference.
void _key_freesp(struct secpolicy **spp, const char *where, int tag)
{
    struct secpolicy *sp = *spp;
    if (sp == nullptr)
        panic("_key_freesp: NULL pointer is passed");
    sp->refcnt--;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_freesp SP:%p (ID=%u) from %s:%u; refcnt now %u\n", static_cast<void *>(sp), sp->id, where, tag,
               sp->refcnt);
    if (sp->refcnt != 0)
        return;
    *spp = nullptr;
    sp->state = IPSEC_SPSTATE_DEAD;
    for (struct ipsecrequest *isr = sp->req, *next; isr != nullptr; isr = next) {
        // The successor is read first because isr is freed at the end of the round.
        next = isr->next;
        // A step holds a counted reference to its chosen SA, which would leak if the step were
        // simply freed.
        if (isr->sav != nullptr)
            KEY_FREESAV(&isr->sav);
        free_bsd(isr, M_SECA);
    }
    free_bsd(sp, M_SECA);
}

void key_sp_unlink(struct secpolicy *sp)
{
    // A null sp_prevp means the policy is on no list, so a second unlink does not drop a second
    // reference.
    if (sp->sp_prevp == nullptr)
        return;
    sp_tailq::remove(&sptree[sp->spidx.dir < 3 ? sp->spidx.dir : 0], sp);
    // This clears at most the local parameter. The caller's own pointer is left as it was, and
    // dangles if the list held the last reference.
    KEY_FREESP(&sp);
}

void key_freesp_so(struct secpolicy **spp)
{
    struct secpolicy *sp = *spp;
    if (sp == nullptr)
        panic("key_freesp_so: sp == NULL");
    // Shared policies are not counted per socket, so dropping a reference here would take one that
    // the socket does not own.
    if (sp->policy == IPSEC_POLICY_ENTRUST || sp->policy == IPSEC_POLICY_BYPASS)
        return;
    KEY_FREESP(spp);
}

void key_freeso(struct socket *so)
{
    if (so == nullptr || so->so_pcb == nullptr)
        return;
    int af = so->so_proto->pr_domain->dom_family;
    // The cast to inpcb_hdr below holds only for Internet sockets, so other families must leave
    // here.
    if (af != AF_INET && af != AF_INET6) {
        key_dprintf("key_freeso: unknown address family=%d.\n", af);
        return;
    }
    struct pcbpolicy *pcbsp = static_cast<struct inpcb_hdr *>(so->so_pcb)->inph_sp;
    if (pcbsp == nullptr)
        return;
    for (struct secpolicy **spp : {&pcbsp->in_policy, &pcbsp->out_policy}) {
        if (*spp == nullptr)
            continue;
        // The kind is read before the release, since the policy may be gone afterwards.
        bool shared = (*spp)->policy == IPSEC_POLICY_ENTRUST || (*spp)->policy == IPSEC_POLICY_BYPASS;
        key_freesp_so(spp);
        if (!shared)
            *spp = nullptr;   // the socket's reference is gone
    }
}

int key_havesp(unsigned dir)
{
    // Only the two real directions can be answered from a list. For any other value the answer is
    // 1, so the caller goes on to a full lookup.
    if (dir == IPSEC_DIR_INBOUND || dir == IPSEC_DIR_OUTBOUND)
        return sptree[dir].first != nullptr;
    return 1;
}

}  // extern "C"

void key_sp_kill(struct secpolicy *sp)
{
    // The state must be written before the unlink, which may free the policy. Holders of other
    // references can then see that it is dead.
    sp->state = IPSEC_SPSTATE_DEAD;
    key_sp_unlink(sp);
}

extern "C" {

// ---- SA heads and SAs ------------------------------------------------------------------------

struct sah *key_newsah(const struct secasindex *saidx)
{
    if (saidx == nullptr)
        panic("key_newsaidx: NULL pointer is passed");
    auto *newsah = static_cast<struct sah *>(malloc_bsd(sizeof(struct sah), M_SECA, M_NOWAIT | M_ZERO));
    if (newsah == nullptr)
        return nullptr;
    // The index is copied, so the caller keeps its own record.
    newsah->saidx = *saidx;
    newsah->state = SADB_SASTATE_MATURE;
    // Zeroed memory is not yet an empty list: lastp has to point at first before anything can be
    // appended.
    for (auto &l : newsah->savtree)
        sav_tailq::init(&l);
    sah_list::push_front(&sahtree, newsah);
    return newsah;
}

void key_sa_chgstate(struct secasv *sav, uint8_t state)
{
    if (sav == nullptr)
        panic("key_sa_chgstate called with sav == NULL");
    // An SA already in the wanted state is left where it is, even if it is on no list.
    if (sav->state == state)
        return;
    // The old state selects the list to leave, so removal has to come before the state changes.
    if (sav->sav_prevp != nullptr)
        sav_tailq::remove(&sav->sah->savtree[sav->state], sav);
    sav->state = state;
    // An SA that was on no list is linked here for the first time, which needs sav->sah to be set.
    sav_tailq::push_front(&sav->sah->savtree[state], sav);
}

// Gives back one reference and tears the SA down on the last. As with policies, the caller's
// pointer is cleared only in that case.
void key_freesav(struct secasv **savp, const char *where, int tag)
{
    struct secasv *sav = *savp;
    if (sav == nullptr)
        panic("key_freesav: NULL pointer is passed");
    sav->refcnt--;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_freesav SA:%p (SPI %lu) from %s:%u; refcnt now %u\n", static_cast<void *>(sav),
               static_cast<unsigned long>(ntoh32(sav->spi)), where, tag, sav->refcnt);
    if (sav->refcnt != 0)
        return;
    *savp = nullptr;
    // The head is still needed here, which is why key_delsah refuses to free one that has SAs.
    if (sav->sav_prevp != nullptr)
        sav_tailq::remove(&sav->sah->savtree[sav->state], sav);
    // The transform runs while keys and schedule are still in place. If it frees any of them
    // itself, it must also null the field, or the code below frees it again.
    if (sav->tdb_xform != nullptr && sav->tdb_xform->xf_zeroize != nullptr)
        sav->tdb_xform->xf_zeroize(sav);
    // Whatever the transform did, no key byte outlives the SA.
    for (struct seckey *k : {sav->key_auth, sav->key_enc}) {
        if (k == nullptr)
            continue;
        // The length covers header, key and padding, not just the key bits: a 128-bit key is 8 +
        // 16 bytes, or 3 units. explicit_bzero is used because a plain memset before a free may be
        // optimised away.
        explicit_bzero(k, static_cast<size_t>(k->sadb_key_len) * PFKEY_UNIT);
        free_bsd(k, M_SECA);
    }
    if (sav->sched != nullptr) {
        explicit_bzero(sav->sched, sav->schedlen);
        free_bsd(sav->sched, M_SECA);
    }
    // The replay bitmap shares its record's allocation, so it has no free of its own.
    for (void *p : {static_cast<void *>(sav->replay), static_cast<void *>(sav->lft_c), static_cast<void *>(sav->lft_h),
                    static_cast<void *>(sav->lft_s), static_cast<void *>(sav->iv)})
        if (p != nullptr)
            free_bsd(p, M_SECA);
    free_bsd(sav, M_SECA);
}

}  // extern "C"

void key_sa_release(struct secasv *sav)
{
    // The SA moves to the dead list first. If others still hold it, it waits there until the last
    // key_freesav unlinks it.
    key_sa_chgstate(sav, SADB_SASTATE_DEAD);
    KEY_FREESAV(&sav);
}

void key_delsah(struct sah *sah)
{
    // One SA in any state is enough to keep the head, and nothing is reported to the caller, who
    // has to try again later.
    for (auto &l : sah->savtree)
        if (l.first != nullptr)
            return;
    // The cached route is a counted reference and has to be returned before the memory goes.
    if (sah->sa_route.ro_rt != nullptr) {
        rtfree(sah->sa_route.ro_rt);
        sah->sa_route.ro_rt = nullptr;
    }
    sah_list::remove(sah);
    free_bsd(sah, M_SECA);
}

void key_sah_reap(struct sah *sah)
{
    // A head that was never flushed stays even when it has no SAs left, ready for new ones.
    if (sah->state == SADB_SASTATE_DEAD)
        key_delsah(sah);
}

extern "C" {

void key_sa_recordxfer(struct secasv *sav, const struct mbuf *m)
{
    if (sav == nullptr || m == nullptr)
        panic("key_sa_recordxfer: NULL pointer is passed");
    if (sav->lft_c == nullptr)
        return;
    // The length comes from the packet header, so m must be the first mbuf of the packet. Two
    // packets of 1500 bytes add 3000 here and 2 to the allocations.
    sav->lft_c->sadb_lifetime_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    sav->lft_c->sadb_lifetime_allocations++;
    // Overwritten each time, so this is the time of the latest use, not the first.
    sav->lft_c->sadb_lifetime_usetime = key_now();
}

void key_sa_routechange(const struct sockaddr *dst)
{
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        struct route_cache *ro = &sah->sa_route;
        // The comparison covers the whole socket address, and lengths are matched first so that
        // memcmp reads only what both sides have.
        if (ro->ro_rt != nullptr && dst->sa_len == ro->ro_dst.sa_len &&
            std::memcmp(dst, &ro->ro_dst, dst->sa_len) == 0) {
            rtfree(ro->ro_rt);
            // With the route cleared, the head no longer uses the old path. The loop carries on,
            // since several heads may have cached the same destination.
            ro->ro_rt = nullptr;
        }
    }
}

}  // extern "C"

namespace {

bool key_ismyaddr6(const struct sockaddr *sa)
{
    // The engine's addresses carry their zone in the scope id, the interface addresses inside
    // the address: compare in the embedded form.
    struct sockaddr_in6 sin6;
    // A private copy is needed because embedding the scope rewrites the address, and the caller's
    // record is const.
    std::memcpy(&sin6, sa, sizeof sin6);
    // An address whose zone cannot be embedded has no form to compare with, so it counts as not
    // ours.
    if (sa6_embedscope(&sin6, 0) != 0)
        return false;
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next) {
        if (std::memcmp(&ia->ia_addr.sin6_addr, &sin6.sin6_addr, sizeof sin6.sin6_addr) == 0)
            return true;
        // A group the address's interface has joined.
        if (in6_lookup_multi(&sin6.sin6_addr, ia->ia_ifp) != nullptr)
            return true;
    }
    // Loopback is accepted even if no interface carries it.
    return std::memcmp(&sin6.sin6_addr, &in6addr_loopback, sizeof in6addr_loopback) == 0;
}

}  // namespace

extern "C" {

int key_ismyaddr(const struct sockaddr *sa)
{
    if (sa == nullptr)
        panic("key_ismyaddr: NULL pointer is passed");
    switch (sa->sa_family) {
    case PFKEY_AF_INET: {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
        struct in_ifaddr *ia;
        IN_ADDRLIST_FOREACH(ia) {
            // The port is left out, so an SA end-point with a NAT-traversal port is still
            // recognised as local. Only interface addresses count here, whereas the IPv6 branch
            // also takes joined groups.
            if (sin->sin_family == ia->ia_addr.sin_family && sin->sin_len == ia->ia_addr.sin_len &&
                sin->sin_addr.s_addr == ia->ia_addr.sin_addr.s_addr)
                return 1;
        }
        return 0;
    }
    case PFKEY_AF_INET6:
        // key_ismyaddr6 copies a full sockaddr_in6, so the length has to be checked before the
        // call.
        return sa->sa_len == PFKEY_SIN6_LEN && key_ismyaddr6(sa);
    default:
        return 0;
    }
}

int key_checktunnelsanity(const struct secasv *sav, unsigned, const void *, const void *)
{
    // The inner headers are checked later, on the decapsulated packet, against its policy.
    if (sav->sah == nullptr)
        panic("sav->sah == NULL at key_checktunnelsanity");
    return 1;
}

uint16_t key_portfromsaddr(const union sockaddr_union *sa)
{
    switch (sa->sa.sa_family) {
    case PFKEY_AF_INET:
    case PFKEY_AF_INET6:
        // The result is in host order, while key_porttosaddr takes network order: bytes 0x11 0x94
        // give 4500. A value read here must be converted before it is stored back.
        return get_be16(sa->sa_space, PFKEY_SA_PORT);
    default:
        key_dprintf("key_portfromsaddr: unexpected address family\n");
        // The same 0 also means that no port is set, so key_cmpsaidx simply ignores ports for such
        // addresses.
        return 0;
    }
}

void key_porttosaddr(union sockaddr_union *sa, uint16_t port_net)
{
    switch (sa->sa.sa_family) {
    case PFKEY_AF_INET:
    case PFKEY_AF_INET6:
        // The port is already in network order and is stored byte for byte.
        std::memcpy(sa->sa_space + PFKEY_SA_PORT, &port_net, 2);
        break;
    default:
        key_dprintf("key_porttosaddr: unexpected address family %d\n", sa->sa.sa_family);
        break;
    }
}

// ---- random values ---------------------------------------------------------------------------

void key_randomfill(void *buf, size_t len)
{
    size_t got = rnd_extract_data(buf, len);
    if (got >= len)
        return;
    // The stack's source never comes up short; should it ever, the rest still comes from the
    // stack's keyed generator, never from a predictable one.
    if (!warned_prng) {
        warned_prng = true;
        printf("WARNING: pseudo-random number generator used for IPsec processing\n");
    }
    // Filling resumes after the bytes already delivered, which are kept.
    auto *p = static_cast<uint8_t *>(buf) + got;
    for (size_t left = len - got; left > 0;) {
        uint32_t v = arc4random();
        // The last round may need less than a whole word: with 7 bytes left, 4 are copied and then
        // 3.
        size_t n = left < 4 ? left : 4;
        std::memcpy(p, &v, n);
        p += n;
        left -= n;
    }
}

uint32_t key_random(void)
{
    uint32_t v;
    // Every 32-bit value can come out, 0 included, so a caller that needs a nonzero number must
    // test for it.
    key_randomfill(&v, sizeof v);
    return v;
}

void key_sa_stir_iv(struct secasv *sav)
{
    if (sav == nullptr)
        panic("key_sa_stir_iv called with sav == NULL");
    if (sav->iv == nullptr)
        panic("key_sa_stir_iv: no IV");
    // The whole IV is replaced, and ivlen must match the size of the buffer behind iv.
    key_randomfill(sav->iv, sav->ivlen);
}

// ---- start -----------------------------------------------------------------------------------

void key_init(void)
{
    for (auto &l : sptree)
        sp_tailq::init(&l);
    for (auto &r : regtree)
        r = nullptr;
    // The roots are overwritten without freeing anything, so this may run only while the databases
    // are empty.
    sahtree = nullptr;
    acqtree = nullptr;
    spacqtree = nullptr;
    // Packets no policy names pass in the clear until an administrator says otherwise.
    for (struct secpolicy *def : {&ip4_def_policy, &ip6_def_policy}) {
        def->state = IPSEC_SPSTATE_ALIVE;
        def->policy = IPSEC_POLICY_NONE;
        // This extra reference keeps the count above 0 as long as others release only what they
        // took. Otherwise _key_freesp would hand static storage to free_bsd.
        def->refcnt++;
    }
    keystat_getspi_count = 1;
    // The timer is started only once the lists it walks are ready.
    key_timer_start();
    printf("IPsec: Initialized Security Association Processing.\n");
}

}  // extern "C"

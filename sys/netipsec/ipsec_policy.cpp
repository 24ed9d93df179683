// Which security policy applies to a packet, and whether it may pass: a selector built from the
// packet, the policy found through the socket that sends or receives it (with a per-socket
// cache, and the socket's own policies from the IPsec-policy option) or by address, the system
// default as the fallback; the inbound check of the processing a policy requires, the header
// room a policy adds, the levels of a bundle's steps, and every control block's IPsec state.
// The policies belong to the key engine; this side takes and drops counted references.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netinet/udp_wire.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netipsec/ah_wire.h"
#include "sys/netipsec/ipsec_internal.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_var.h"
#include "sys/netipsec/pfkey_wire.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"

extern "C" {
// The generation of the policy database as the socket caches see it. It starts at 1 and skips 0
// when it wraps, because 0 in a cache entry means that nothing valid is stored.
unsigned int ipsec_spdgen = 1;
}

namespace {

constexpr int kForwarding = 0x1;  // ports are left out of a forwarded packet's selector

uint64_t now()
{
    return static_cast<uint64_t>(TIME.tv_sec);
}

// Adds one counted reference and returns the same policy, so the caller can hand it on as its own;
// whoever receives it must give it back through KEY_FREESP.
struct secpolicy *take_ref(struct secpolicy *sp)
{
    sp->refcnt++;
    return sp;
}

// Accepts an empty slot and leaves the slot empty, so it can be called twice on the same one and
// on state that was only partly set up.
void release(struct secpolicy **spp)
{
    if (*spp != nullptr)
        KEY_FREESP(spp);
    *spp = nullptr;
}

// ---- selectors -----------------------------------------------------------------------------

bool chain_consistent(struct mbuf *m)
{
    // The readers of the packet trust m_pkthdr.len as the limit for m_copydata. If the mbufs held
    // fewer bytes than it says, a copy could run off the end of the chain, so a packet whose two
    // lengths disagree gets no selector.
    long total = 0;
    for (struct mbuf *n = m; n != nullptr; n = n->m_next)
        total += n->m_len;
    if (total != m->m_pkthdr.len) {
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
            printf("ipsec_setspidx: total of m_len(%d) != pkthdr.len(%d), ignored.\n", static_cast<int>(total),
                   m->m_pkthdr.len);
        return false;
    }
    return true;
}

// The upper layer of an IPv4 packet: through AH to TCP or UDP ports.
void ip4_upper(struct mbuf *m, struct secpolicyindex *spidx, int needport)
{
    uint8_t ip[IP_HDR_LEN];
    m_copydata(m, 0, IP_HDR_LEN, ip);
    spidx->ul_proto = IPSEC_ULPROTO_ANY;
    // A later fragment has no upper-layer header, so a fragment matches by address alone, with the
    // protocol left as "any" and the ports zero.
    if (iph_is_fragment(ip))
        return;
    int off = static_cast<int>(iph_hlen(ip));
    int nxt = iph_p(ip);
    int len = m->m_pkthdr.len;
    while (off < len) {
        switch (nxt) {
        case IPPROTO_UDP:
        case IPPROTO_TCP: {
            int need = nxt == IPPROTO_TCP ? TCP_HDR_LEN : UDP_HDR_LEN;
            spidx->ul_proto = static_cast<uint16_t>(nxt);
            if (!needport)
                return;
            // A truncated TCP or UDP header puts the protocol back to "any", so a policy is not
            // matched on a protocol without its ports. The whole header must be present, 20 bytes
            // for TCP and 8 for UDP, although just the first 4 are read.
            if (off + need > len) {
                spidx->ul_proto = IPSEC_ULPROTO_ANY;
                return;
            }
            uint8_t ports[4];
            m_copydata(m, off, 4, ports);
            std::memcpy(spidx->src.sa_space + PFKEY_SA_PORT, ports, 2);
            std::memcpy(spidx->dst.sa_space + PFKEY_SA_PORT, ports + 2, 2);
            return;
        }
        case IPPROTO_AH: {
            if (off + 2 > len)
                return;
            uint8_t ah[2];
            m_copydata(m, off, 2, ah);
            nxt = ah[AHH_NXT];
            // AH gives its length in 32-bit words less 2, so a length byte of 4 means 24 bytes.
            // Behind a plain 20-byte IP header the walk then goes on at offset 44 with the
            // protocol AH named. If AH ends the packet, the loop stops and the protocol stays
            // "any".
            off += static_cast<int>(ahh_total_len(ah[AHH_LEN]));
            break;
        }
        default:
            spidx->ul_proto = static_cast<uint16_t>(nxt);
            return;
        }
    }
}

void ip6_upper(struct mbuf *m, struct secpolicyindex *spidx, int needport)
{
    spidx->ul_proto = IPSEC_ULPROTO_ANY;
    int nxt = -1;
    // ip6_lasthdr walks the extension headers and yields the offset and type of the last one; a
    // negative offset means the chain could not be followed, and the selector then keeps "any".
    int off = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
    if (off < 0 || off > m->m_pkthdr.len)
        return;
    int len = m->m_pkthdr.len;
    switch (nxt) {
    case IPPROTO_TCP:
    case IPPROTO_UDP: {
        spidx->ul_proto = static_cast<uint16_t>(nxt);
        int need = nxt == IPPROTO_TCP ? TCP_HDR_LEN : UDP_HDR_LEN;
        // A short header keeps the protocol here and leaves the ports zero, unlike ip4_upper,
        // which falls back to "any". Both port fields lie at the same place in TCP and UDP, so one
        // 4-byte copy serves the two.
        if (!needport || off + need > len)
            return;
        uint8_t ports[4];
        m_copydata(m, off, 4, ports);
        std::memcpy(spidx->src.sa_space + PFKEY_SA_PORT, ports, 2);
        std::memcpy(spidx->dst.sa_space + PFKEY_SA_PORT, ports + 2, 2);
        return;
    }
    default:
        if (nxt >= 0)
            spidx->ul_proto = static_cast<uint16_t>(nxt);
        return;
    }
}

// ---- the per-socket cache ------------------------------------------------------------------

bool same_selector(const struct secpolicyindex &a, const struct secpolicyindex &b)
{
    // The addresses are compared as raw bytes, padding and unused space included. This works
    // because ipsec_setspidx zeroes the selector before it fills it in. The direction is left out,
    // as the cache keeps a separate entry for each direction.
    return std::memcmp(&a.src, &b.src, sizeof a.src) == 0 && std::memcmp(&a.dst, &b.dst, sizeof a.dst) == 0 &&
           a.prefs == b.prefs && a.prefd == b.prefd && a.ul_proto == b.ul_proto;
}

struct secpolicy *ipsec_checkpcbcache(struct mbuf *m, struct pcbpolicy *pcbsp, unsigned dir)
{
    struct ipsec_cache_entry &e = pcbsp->cache[dir];
    // The generation is looked at first: a change in the policy database makes the entry stale
    // whatever it holds. An emptied entry has generation 0, which is never current, so it is also
    // caught here.
    if (e.generation != ipsec_spdgen) {
        ipsec_invalpcbcache(pcbsp, dir);
        return nullptr;
    }
    if (e.cached_policy == nullptr)
        return nullptr;
    if (e.cached_policy->state != IPSEC_SPSTATE_ALIVE) {
        ipsec_invalpcbcache(pcbsp, dir);
        return nullptr;
    }
    // An unconnected socket may send to a new peer with each packet, so the packet's selector must
    // equal the cached one, and a mismatch is a miss that leaves the entry in place. A connected
    // socket has a single peer and skips the parsing, which is why ipsec_pcbconn must drop older
    // entries.
    if (!(pcbsp->cache_flags & IPSEC_PCB_CONNECTED)) {
        struct secpolicyindex spidx;
        if (ipsec_setspidx(m, &spidx, 1) != 0 || !same_selector(spidx, e.cached_selector))
            return nullptr;
    }
    e.cached_policy->lastused = now();
    // The reference taken here is the caller's; the cache keeps its own. A caller that frees the
    // returned policy therefore leaves the entry intact.
    e.cached_policy->refcnt++;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP ipsec_checkpcbcache cause refcnt++:%d SP:%p\n", e.cached_policy->refcnt,
               static_cast<void *>(e.cached_policy));
    return e.cached_policy;
}

void ipsec_fillpcbcache(struct pcbpolicy *pcbsp, struct mbuf *m, struct secpolicy *sp, unsigned dir)
{
    struct ipsec_cache_entry &e = pcbsp->cache[dir];
    release(&e.cached_policy);
    e.hint = IPSEC_PCBHINT_MAYBE;
    // If no selector can be built, the entry stays without a policy and with the hint at "maybe",
    // so the next packet takes the full lookup.
    if (ipsec_setspidx(m, &e.cached_selector, 1) != 0)
        return;
    e.cached_policy = sp;
    if (sp != nullptr) {
        // The cache needs a reference besides the one the caller holds, since the two are given
        // back at different times. The hint is settled just for a connected socket: with a fixed
        // peer the answer for one packet holds for the next, until the generation moves on.
        sp->refcnt++;
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
            printf("DP ipsec_fillpcbcache cause refcnt++:%d SP:%p\n", sp->refcnt, static_cast<void *>(sp));
        if (pcbsp->cache_flags & IPSEC_PCB_CONNECTED)
            e.hint = sp->policy == IPSEC_POLICY_NONE || sp->policy == IPSEC_POLICY_BYPASS ? IPSEC_PCBHINT_NO
                                                                                          : IPSEC_PCBHINT_YES;
    }
    e.generation = ipsec_spdgen;
}

// Both socket policies get the selector of the packet, each with its own direction.
int set_socket_selectors(struct mbuf *m, struct inpcb_hdr *pcb)
{
    struct pcbpolicy *pcbsp = pcb->inph_sp;
    int error = 0;
    if (pcb->inph_af == AF_INET) {
        error = ipsec_setspidx(m, &pcbsp->in_policy->spidx, 1);
        if (error == 0) {
            pcbsp->in_policy->spidx.dir = IPSEC_DIR_INBOUND;
            // The IPv4 side parses once and copies the result, then corrects the direction in the
            // copy; the IPv6 side parses for each policy. The direction has to be written after
            // ipsec_setspidx, which zeroes the whole selector.
            pcbsp->out_policy->spidx = pcbsp->in_policy->spidx;
            pcbsp->out_policy->spidx.dir = IPSEC_DIR_OUTBOUND;
        }
    } else if (pcb->inph_af == AF_INET6) {
        error = ipsec_setspidx(m, &pcbsp->in_policy->spidx, 1);
        if (error == 0) {
            pcbsp->in_policy->spidx.dir = IPSEC_DIR_INBOUND;
            error = ipsec_setspidx(m, &pcbsp->out_policy->spidx, 1);
            pcbsp->out_policy->spidx.dir = IPSEC_DIR_OUTBOUND;
        }
    } else {
        return EPFNOSUPPORT;
    }
    // On failure both selectors are cleared, so that neither policy keeps the addresses of an
    // earlier packet or one half of a new pair.
    if (error != 0) {
        std::memset(&pcbsp->in_policy->spidx, 0, sizeof pcbsp->in_policy->spidx);
        std::memset(&pcbsp->out_policy->spidx, 0, sizeof pcbsp->out_policy->spidx);
    }
    return error;
}

// ---- socket policies -------------------------------------------------------------------------

struct secpolicy *new_socket_policy()
{
    struct secpolicy *sp = KEY_NEWSP();
    if (sp != nullptr) {
        sp->state = IPSEC_SPSTATE_ALIVE;
        // A new socket policy leaves the decision to the policy database until the socket option
        // replaces it.
        sp->policy = IPSEC_POLICY_ENTRUST;
    }
    return sp;
}

// A fresh policy with src's kind, state and request chain (no SA chosen).
struct secpolicy *deep_copy(const struct secpolicy *src)
{
    struct secpolicy *dst = KEY_NEWSP();
    if (dst == nullptr)
        return nullptr;
    dst->state = src->state;
    dst->policy = src->policy;
    struct ipsecrequest **tail = &dst->req;
    for (const struct ipsecrequest *r = src->req; r != nullptr; r = r->next) {
        // The zeroed allocation leaves the copy without an SA and ends the list. Each request is
        // linked in as soon as it is made and points back to dst, so a failure midway leaves one
        // policy to give back, with the requests made so far hanging from it.
        auto *n =
            static_cast<struct ipsecrequest *>(malloc_bsd(sizeof(struct ipsecrequest), M_SECA, M_NOWAIT | M_ZERO));
        if (n == nullptr) {
            KEY_FREESP(&dst);
            return nullptr;
        }
        n->saidx = r->saidx;
        n->level = r->level;
        n->sp = dst;
        *tail = n;
        tail = &n->next;
    }
    return dst;
}

int ipsec_set_policy(struct secpolicy **pcb_sp, const void *request, size_t len, int priv)
{
    const auto *xpl = static_cast<const uint8_t *>(request);
    uint16_t type = get_le16(xpl, SADB_X_POLICY_TYPE);
    // A socket may not ask for discard or none, and bypass, which exempts it from IPsec, takes
    // privilege. The type is read straight from the request, so the caller must have checked that
    // it is at least SADB_X_POLICY_SIZE bytes long, as policy_slot does.
    if (type == IPSEC_POLICY_DISCARD || type == IPSEC_POLICY_NONE)
        return EINVAL;
    if (type == IPSEC_POLICY_BYPASS && !priv)
        return EACCES;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP)) {
        printf("ipsec_set_policy: passed policy\n");
        kdebug_sadb_x_policy(xpl, len);
    }
    int error = 0;
    struct secpolicy *newsp = key_msg2sp(xpl, len, &error);
    if (newsp == nullptr)
        return error;
    newsp->state = IPSEC_SPSTATE_ALIVE;
    // The old policy is given up only once the new one has been built, so a malformed request
    // leaves the socket with the policy it had.
    release(pcb_sp);
    *pcb_sp = newsp;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP)) {
        printf("ipsec_set_policy: new policy\n");
        kdebug_secpolicy(newsp);
    }
    return 0;
}

int ipsec_get_policy(struct secpolicy *sp, struct mbuf **mp)
{
    if (sp == nullptr || mp == nullptr)
        return EINVAL;
    *mp = key_sp2msg(sp);
    if (*mp == nullptr) {
        log(LOG_DEBUG, "ipsec_get_policy: No more memory.\n");
        return ENOBUFS;
    }
    (*mp)->m_type = MT_DATA;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP)) {
        printf("ipsec_get_policy:\n");
        kdebug_mbuf(*mp);
    }
    return 0;
}

// The socket policy a request names by its direction byte, or none (logged).
struct secpolicy **policy_slot(struct pcbpolicy *pcbsp, const void *request, size_t len, const char *who)
{
    if (pcbsp == nullptr || request == nullptr || len < SADB_X_POLICY_SIZE)
        return nullptr;
    uint8_t dir = static_cast<const uint8_t *>(request)[SADB_X_POLICY_DIR];
    switch (dir) {
    case IPSEC_DIR_INBOUND:
        return &pcbsp->in_policy;
    case IPSEC_DIR_OUTBOUND:
        return &pcbsp->out_policy;
    default:
        log(LOG_ERR, "%s: invalid direction=%u\n", who, dir);
        return nullptr;
    }
}

int delete_pcbpolicy(struct pcbpolicy **pcbspp)
{
    struct pcbpolicy *pcbsp = *pcbspp;
    if (pcbsp == nullptr)
        return 0;
    release(&pcbsp->in_policy);
    release(&pcbsp->out_policy);
    // The cached policies hold references of their own and must be dropped before the memory that
    // points to them is freed. Clearing the caller's pointer at the end makes a second deletion do
    // nothing.
    ipsec_invalpcbcache(pcbsp, IPSEC_DIR_ANY);
    free_bsd(pcbsp, M_SECA);
    *pcbspp = nullptr;
    return 0;
}

// ---- decisions -------------------------------------------------------------------------------

// The output-check verdict on a policy found for a packet (the reference passes to the caller
// only for an ipsec policy).
struct secpolicy *output_verdict(struct secpolicy *sp, int *error, const char *who)
{
    // No policy here means that the lookup failed, and its *error is passed on as it is. In
    // general a null result has two meanings: with *error zero the packet goes out without IPsec,
    // otherwise it must be dropped, so callers have to look at both.
    if (sp == nullptr) {
        newipsecstat[IPSEC_STAT_OUT_NOPOLICY]++;
        return nullptr;
    }
    switch (sp->policy) {
    case IPSEC_POLICY_BYPASS:
    case IPSEC_POLICY_NONE:
        KEY_FREESP(&sp);
        *error = 0;
        return nullptr;
    case IPSEC_POLICY_IPSEC:
        // A policy that asks for IPsec but has no requests yet goes to key_spdacquire; if that
        // fails, the reference is given back and the error returned. On success the policy is
        // returned even though its request list may be empty, which is why ipsec6_check_policy
        // tests req before using it.
        if (sp->req == nullptr) {
            *error = key_spdacquire(sp);
            if (*error != 0) {
                KEY_FREESP(&sp);
                return nullptr;
            }
        }
        break;
    default:
        printf("%s: invalid policy %u\n", who, sp->policy);
        [[fallthrough]];
    case IPSEC_POLICY_DISCARD:
        // An unknown policy kind falls through to discard, so an odd value stops the packet
        // instead of letting it out unprotected. "Entrust" also ends up there, since it is a
        // request to look further and not a final answer.
        newipsecstat[IPSEC_STAT_OUT_POLVIOL]++;
        *error = IPSEC_DISCARD_ERROR;
        KEY_FREESP(&sp);
        return nullptr;
    }
    if (ipsec_debug)
        printf("ipsecpol: done, sp %p error %d, \n", static_cast<void *>(sp), *error);
    return sp;
}

// The inbound verdict through a socket (or by address), counted when it refuses.
int in_reject_via(struct mbuf *m, struct inpcb_hdr *pcb)
{
    int error = 0;
    // The socket's policies count when it has any; otherwise the policy is found by address,
    // without ports. In both cases the lookup hands over a reference, which is given back after
    // the verdict.
    struct secpolicy *sp = pcb != nullptr && pcb->inph_sp != nullptr
                               ? ipsec_getpolicybysock(m, IPSEC_DIR_INBOUND, pcb, &error)
                               : ipsec_getpolicybyaddr(m, IPSEC_DIR_INBOUND, kForwarding, &error);
    if (sp == nullptr)
        return 0;
    int result = ipsec_in_reject(sp, m);
    if (result)
        newipsecstat[IPSEC_STAT_IN_POLVIOL]++;
    KEY_FREESP(&sp);
    return result;
}

size_t hdrsiz_via(struct mbuf *m, unsigned dir, struct inpcb_hdr *pcb, const char *who)
{
    int error = 0;
    struct secpolicy *sp = pcb != nullptr && pcb->inph_sp != nullptr
                               ? ipsec_getpolicybysock(m, dir, pcb, &error)
                               : ipsec_getpolicybyaddr(m, dir, kForwarding, &error);
    if (sp == nullptr)
        return 0;
    // The size is taken before the reference is given back, as ipsec_hdrsiz walks the policy's
    // requests. Without a policy there is no room to reserve.
    size_t size = ipsec_hdrsiz(sp);
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA))
        printf("%s: size:%lu.\n", who, static_cast<unsigned long>(size));
    KEY_FREESP(&sp);
    return size;
}

void fix_level(int *level, const char *name)
{
    // The default levels are plain integers that can be set from outside this code. A value out of
    // range is replaced in the variable itself, by "require", so the correction is logged once and
    // the stricter reading applies from then on.
    if (*level >= IPSEC_LEVEL_USE && *level <= IPSEC_LEVEL_UNIQUE)
        return;
    if (ipsec_debug)
        log(LOG_INFO, "fixed system default level %s:%d->%d\n", name, *level, IPSEC_LEVEL_REQUIRE);
    *level = IPSEC_LEVEL_REQUIRE;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

bool ipsec_ip6_zone_embedded(const uint8_t *a)
{
    // True for link-local unicast, whose first ten bits are fe80, and for link-local multicast. A
    // second byte of 0xb0 still matches after 0xfe, as 0xb0 & 0xc0 is 0x80, but 0xc0 does not;
    // after 0xff the low four bits must be 2, so 0x02 and 0x12 match and 0x05 does not.
    return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && (a[1] & 0x0f) == 0x02);
}

void ipsec_sa_from_ip4(union sockaddr_union *sa, const uint8_t *addr)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sa.sa_len = PFKEY_SIN_LEN;
    sa->sa.sa_family = AF_INET;
    std::memcpy(sa->sa_space + PFKEY_SIN_ADDR, addr, 4);
}

void ipsec_sa_from_ip6(union sockaddr_union *sa, const uint8_t *addr)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sa.sa_len = PFKEY_SIN6_LEN;
    sa->sa.sa_family = AF_INET6;
    uint8_t *a = sa->sa_space + PFKEY_SIN6_ADDR;
    std::memcpy(a, addr, 16);
    if (ipsec_ip6_zone_embedded(a)) {
        // The kernel keeps the zone in the third and fourth bytes of such an address. An address
        // starting fe 80 00 03 gives scope 3 and goes on with those two bytes zero, so that
        // packets and configured addresses compare equal byte for byte.
        uint32_t zone = get_be16(a, 2);
        a[2] = a[3] = 0;
        std::memcpy(sa->sa_space + PFKEY_SIN6_SCOPE_ID, &zone, 4);
    }
}

void ipsec_hold_request(struct tdb_crypto *tc, struct ipsecrequest *isr)
{
    // The request belongs to its policy, so the reference goes on the policy: the policy, and the
    // request with it, must outlive the crypto operation even if it is removed from the database
    // meanwhile. ipsec_release_request gives it back.
    tc->tc_isr = isr;
    if (isr != nullptr && isr->sp != nullptr)
        isr->sp->refcnt++;
}

void ipsec_release_request(struct tdb_crypto *tc)
{
    if (tc == nullptr || tc->tc_isr == nullptr)
        return;
    struct secpolicy *sp = tc->tc_isr->sp;
    // The pointer is cleared before the reference goes, because the request may disappear together
    // with its policy. A second release then finds nothing to do.
    tc->tc_isr = nullptr;
    if (sp != nullptr)
        KEY_FREESP(&sp);
}

extern "C" {

// ---- control-block state ---------------------------------------------------------------------

int ipsec_init_policy(struct socket *so, struct pcbpolicy **pcbsp)
{
    if (so == nullptr || pcbsp == nullptr)
        panic("ipsec_init_policy: NULL pointer was passed");
    auto *p = static_cast<struct pcbpolicy *>(malloc_bsd(sizeof(struct pcbpolicy), M_SECA, M_NOWAIT | M_ZERO));
    if (p == nullptr) {
        log(LOG_DEBUG, "ipsec_init_policy: No more memory.\n");
        return ENOBUFS;
    }
    // A socket is privileged when its owner has user ID 0. The flag is stored now and decides
    // later, in ipsec_getpolicybysock, whether the socket's own policy or the database is asked
    // first.
    p->priv = so->so_uidinfo != nullptr && so->so_uidinfo->ui_uid == 0;
    p->in_policy = new_socket_policy();
    p->out_policy = p->in_policy != nullptr ? new_socket_policy() : nullptr;
    // The caller's pointer is set only when both policies exist, so on failure there is no
    // half-built state to clean up. The zeroed memory gives the cache generation 0, which makes
    // the first lookup a miss.
    if (p->out_policy == nullptr) {
        release(&p->in_policy);
        free_bsd(p, M_SECA);
        return ENOBUFS;
    }
    *pcbsp = p;
    return 0;
}

int ipsec_copy_policy(const struct pcbpolicy *old, struct pcbpolicy *new_)
{
    struct secpolicy *in = deep_copy(old->in_policy);
    struct secpolicy *out = in != nullptr ? deep_copy(old->out_policy) : nullptr;
    // Both copies are made before either old policy is given up, so running out of memory leaves
    // the target as it was.
    if (out == nullptr) {
        release(&in);
        return ENOBUFS;
    }
    release(&new_->in_policy);
    release(&new_->out_policy);
    new_->in_policy = in;
    new_->out_policy = out;
    new_->priv = old->priv;
    return 0;
}

int ipsec4_delete_pcbpolicy(struct inpcb *inp)
{
    return delete_pcbpolicy(&inp->inp_head.inph_sp);
}
int ipsec6_delete_pcbpolicy(struct in6pcb *in6p)
{
    // The cast relies on struct in6pcb starting with the same header as the IPv4 control block.
    // The other IPv6 entry points here depend on that layout too.
    return delete_pcbpolicy(&reinterpret_cast<struct inpcb_hdr *>(in6p)->inph_sp);
}

void ipsec_pcbconn(struct pcbpolicy *pcbsp)
{
    if (pcbsp == nullptr)
        return;
    pcbsp->cache_flags |= IPSEC_PCB_CONNECTED;
    // Once the socket is connected its cache hits skip the selector comparison, so an entry made
    // for an earlier peer would be applied to the new one if it stayed.
    ipsec_invalpcbcache(pcbsp, IPSEC_DIR_ANY);
}

void ipsec_pcbdisconn(struct pcbpolicy *pcbsp)
{
    if (pcbsp == nullptr)
        return;
    pcbsp->cache_flags &= ~IPSEC_PCB_CONNECTED;
    // The hint of a connected socket speaks for one peer. Left in place after the disconnect, a
    // "no" would let packets to other peers skip the policy check in ipsec_pcb_skip_ipsec.
    ipsec_invalpcbcache(pcbsp, IPSEC_DIR_ANY);
}

void ipsec_invalpcbcacheall(void)
{
    // Raising one counter makes the entries of all sockets stale without visiting them; each is
    // emptied when it is next looked at. After 0xffffffff comes 1, because 0 marks an emptied
    // entry.
    ipsec_spdgen = ipsec_spdgen == 0xffffffffu ? 1 : ipsec_spdgen + 1;
}

void ipsec_invalpcbcache(struct pcbpolicy *pcbsp, unsigned dir)
{
    for (unsigned d = IPSEC_DIR_INBOUND; d <= IPSEC_DIR_OUTBOUND; d++) {
        // IPSEC_DIR_ANY empties both directions, another value just its own. Zeroing the
        // generation forces a miss, and the hint goes back to "maybe" so that the output path asks
        // again.
        if (dir != IPSEC_DIR_ANY && dir != d)
            continue;
        struct ipsec_cache_entry &e = pcbsp->cache[d];
        release(&e.cached_policy);
        e.hint = IPSEC_PCBHINT_MAYBE;
        e.generation = 0;
        std::memset(&e.cached_selector, 0, sizeof e.cached_selector);
    }
}

int ipsec_pcb_skip_ipsec(const struct pcbpolicy *pcbsp)
{
    // The hint alone is not enough: it must come from the current generation, or a policy added
    // since then would be missed. A socket with no IPsec state gives zero, so its packets take the
    // normal check.
    return pcbsp != nullptr && pcbsp->cache[IPSEC_DIR_OUTBOUND].hint == IPSEC_PCBHINT_NO &&
           pcbsp->cache[IPSEC_DIR_OUTBOUND].generation == ipsec_spdgen;
}

// ---- socket options ----------------------------------------------------------------------------

// A socket's new policy replaces the one its cache still holds a decision for: a connected
// socket would otherwise go on sending by the old decision (in the clear, when it asked for
// ESP) until the policy database changed.
static int set_socket_policy(struct pcbpolicy *pcbsp, const void *request, size_t len, int priv, const char *who)
{
    struct secpolicy **slot = policy_slot(pcbsp, request, len, who);
    if (slot == nullptr)
        return EINVAL;
    int error = ipsec_set_policy(slot, request, len, priv);
    if (error == 0)
        ipsec_invalpcbcache(pcbsp, IPSEC_DIR_ANY);
    return error;
}

int ipsec4_set_policy(struct inpcb *inp, int, const void *request, size_t len, int priv)
{
    if (inp == nullptr || request == nullptr || len < SADB_X_POLICY_SIZE)
        return EINVAL;
    return set_socket_policy(inp->inp_sp, request, len, priv, "ipsec4_set_policy");
}

int ipsec6_set_policy(struct in6pcb *in6p, int, const void *request, size_t len, int priv)
{
    if (in6p == nullptr || request == nullptr || len < SADB_X_POLICY_SIZE)
        return EINVAL;
    auto *pcb = reinterpret_cast<struct inpcb_hdr *>(in6p);
    return set_socket_policy(pcb->inph_sp, request, len, priv, "ipsec6_set_policy");
}

int ipsec4_get_policy(struct inpcb *inp, const void *request, size_t len, struct mbuf **mp)
{
    if (inp == nullptr || request == nullptr || mp == nullptr || len < SADB_X_POLICY_SIZE)
        return EINVAL;
    struct secpolicy **slot = policy_slot(inp->inp_sp, request, len, "ipsec4_set_policy");
    return slot != nullptr ? ipsec_get_policy(*slot, mp) : EINVAL;
}

int ipsec6_get_policy(struct in6pcb *in6p, const void *request, size_t len, struct mbuf **mp)
{
    if (in6p == nullptr || request == nullptr || mp == nullptr || len < SADB_X_POLICY_SIZE)
        return EINVAL;
    auto *pcb = reinterpret_cast<struct inpcb_hdr *>(in6p);
    struct secpolicy **slot = policy_slot(pcb->inph_sp, request, len, "ipsec6_set_policy");
    return slot != nullptr ? ipsec_get_policy(*slot, mp) : EINVAL;
}

// ---- lookups ---------------------------------------------------------------------------------

int ipsec_setspidx(struct mbuf *m, struct secpolicyindex *spidx, int needport)
{
    if (m == nullptr)
        panic("ipsec6_get_ulp: NULL pointer was passed");
    // The lengths are checked before the selector is touched, so this first failure leaves *spidx
    // as it was, whereas later ones leave it zeroed. Callers must go by the return value and not
    // by the contents.
    if (!chain_consistent(m))
        return EINVAL;
    std::memset(spidx, 0, sizeof *spidx);
    // The 20-byte minimum applies to both versions and makes it possible to read the first byte;
    // IPv6 then asks for its own 40 bytes before its header is copied.
    if (m->m_pkthdr.len < IP_HDR_LEN) {
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
            printf("ipsec_setspidx: pkthdr.len(%d) < sizeof(struct ip), ignored.\n", m->m_pkthdr.len);
        return EINVAL;
    }
    uint8_t first;
    m_copydata(m, 0, 1, &first);
    switch (first >> 4) {
    case 4: {
        uint8_t ip[IP_HDR_LEN];
        m_copydata(m, 0, IP_HDR_LEN, ip);
        ipsec_sa_from_ip4(&spidx->src, ip + IPH_SRC);
        ipsec_sa_from_ip4(&spidx->dst, ip + IPH_DST);
        // A packet's selector names single hosts, so the prefix lengths are full: 32 bits here and
        // 128 for IPv6. A failure to find the upper layer is no error; it just leaves a wider
        // selector.
        spidx->prefs = spidx->prefd = 32;
        ip4_upper(m, spidx, needport);
        return 0;
    }
    case 6: {
        if (m->m_pkthdr.len < IP6_HDR_LEN) {
            if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
                printf("ipsec_setspidx: pkthdr.len(%d) < sizeof(struct ip6_hdr), ignored.\n", m->m_pkthdr.len);
            return EINVAL;
        }
        uint8_t ip6[IP6_HDR_LEN];
        m_copydata(m, 0, IP6_HDR_LEN, ip6);
        ipsec_sa_from_ip6(&spidx->src, ip6 + IP6H_SRC);
        ipsec_sa_from_ip6(&spidx->dst, ip6 + IP6H_DST);
        spidx->prefs = spidx->prefd = 128;
        ip6_upper(m, spidx, needport);
        return 0;
    }
    default:
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
            printf("ipsec_setspidx: unknown IP version %u, ignored.\n", static_cast<unsigned>(first >> 4));
        return EINVAL;
    }
}

struct secpolicy *key_allocsp_default(int af, const char *where, int tag)
{
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsp_default from %s:%u\n", where, tag);
    struct secpolicy *sp;
    switch (af) {
    case AF_INET:
        sp = &ip4_def_policy;
        break;
    case AF_INET6:
        sp = &ip6_def_policy;
        break;
    default:
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
            printf("key_allocsp_default : unexpected protocol family %u\n", static_cast<unsigned>(af));
        return nullptr;
    }
    // The system default can only discard or do nothing, since there are no requests behind it to
    // apply. Another value is corrected in the shared policy itself and so stays corrected.
    if (sp->policy != IPSEC_POLICY_DISCARD && sp->policy != IPSEC_POLICY_NONE) {
        if (ipsec_debug)
            log(LOG_INFO, "fixed system default policy: %d->%d\n", sp->policy, IPSEC_POLICY_NONE);
        sp->policy = IPSEC_POLICY_NONE;
    }
    // The default policy is a static object, but it is counted like the others so that callers can
    // give back whatever a lookup returned without asking where it came from.
    sp->refcnt++;
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsp_default returns SP:%p (%u)\n", static_cast<void *>(sp), sp->refcnt);
    return sp;
}

struct secpolicy *ipsec_getpolicy(const void *tag_payload, unsigned dir)
{
    const auto *tdbi = static_cast<const struct ipsec_done_tag *>(tag_payload);
    // The policy is looked for by the SA that the tag names, that is by SPI, destination and
    // protocol, and not by the packet's addresses. The default of the destination's family stands
    // in when none is found.
    struct secpolicy *sp = KEY_ALLOCSP2(tdbi->spi, &tdbi->dst, tdbi->proto, dir);
    if (sp == nullptr)
        sp = KEY_ALLOCSP_DEFAULT(tdbi->dst.sa.sa_family);
    return sp;
}

struct secpolicy *ipsec_getpolicybyaddr(struct mbuf *m, unsigned dir, int flag, int *error)
{
    struct secpolicyindex spidx;
    *error = ipsec_setspidx(m, &spidx, (flag & kForwarding) ? 0 : 1);
    if (*error != 0) {
        ipsec_dprintf("ipsec_getpolicybyaddr: setpidx failed, dir %u flag %u\n", dir, static_cast<unsigned>(flag));
        return nullptr;
    }
    // The direction is set after ipsec_setspidx, which would have zeroed it. key_havesp then saves
    // the search when the database has no policy for this direction.
    spidx.dir = static_cast<uint8_t>(dir);
    struct secpolicy *sp = nullptr;
    if (key_havesp(dir))
        sp = KEY_ALLOCSP(&spidx, dir);
    if (sp == nullptr)
        sp = KEY_ALLOCSP_DEFAULT(spidx.dst.sa.sa_family);
    return sp;
}

struct secpolicy *ipsec_getpolicybysock(struct mbuf *m, unsigned dir, struct inpcb_hdr *pcb, int *error)
{
    *error = 0;
    struct pcbpolicy *pcbsp = pcb->inph_sp;
    newipsecstat[IPSEC_STAT_SPDCACHELOOKUP]++;
    if (struct secpolicy *sp = ipsec_checkpcbcache(m, pcbsp, dir))
        return sp;
    newipsecstat[IPSEC_STAT_SPDCACHEMISS]++;
    // The selectors must be filled in before the switch below, because the database search uses
    // the one stored in the socket's policy. After a cache hit they are not refreshed.
    if ((*error = set_socket_selectors(m, pcb)) != 0)
        return nullptr;
    struct secpolicy *currsp = dir == IPSEC_DIR_INBOUND ? pcbsp->in_policy : pcbsp->out_policy;
    struct secpolicy *sp = nullptr;
    // For a privileged socket its own policy comes first, and the database is asked only when that
    // policy says "entrust".
    if (pcbsp->priv) {
        switch (currsp->policy) {
        case IPSEC_POLICY_BYPASS:
        case IPSEC_POLICY_IPSEC:
            sp = take_ref(currsp);
            break;
        case IPSEC_POLICY_ENTRUST:
            sp = KEY_ALLOCSP(&currsp->spidx, dir);
            if (sp == nullptr)
                sp = KEY_ALLOCSP_DEFAULT(pcb->inph_af);
            break;
        default:
            log(LOG_ERR, "ipsec_getpolicybysock: Invalid policy for PCB %d\n", currsp->policy);
            *error = EINVAL;
            return nullptr;
        }
    } else {
        // Without privilege the order is reversed: a match in the database wins over what the
        // socket asked for, and the socket's IPsec policy applies only where the database is
        // silent. A bypass policy is refused then, as it would need privilege.
        sp = KEY_ALLOCSP(&currsp->spidx, dir);
        if (sp == nullptr) {
            switch (currsp->policy) {
            case IPSEC_POLICY_BYPASS:
                log(LOG_ERR, "ipsec_getpolicybysock: Illegal policy for non-priviliged defined %d\n", currsp->policy);
                *error = EINVAL;
                return nullptr;
            case IPSEC_POLICY_ENTRUST:
                sp = KEY_ALLOCSP_DEFAULT(pcb->inph_af);
                break;
            case IPSEC_POLICY_IPSEC:
                sp = take_ref(currsp);
                break;
            default:
                log(LOG_ERR, "ipsec_getpolicybysock: Invalid policy for PCB %d\n", currsp->policy);
                *error = EINVAL;
                return nullptr;
            }
        }
    }
    if (sp != nullptr && KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP ipsec_getpolicybysock (priv %u policy %u) allocates SP:%p (refcnt %u)\n",
               static_cast<unsigned>(pcbsp->priv), currsp->policy, static_cast<void *>(sp), sp->refcnt);
    // Filling the cache takes a further reference, so the one in sp still belongs to the caller.
    // The error paths above return earlier and leave nothing cached.
    ipsec_fillpcbcache(pcbsp, m, sp, dir);
    return sp;
}

struct secpolicy *ipsec4_checkpolicy(struct mbuf *m, unsigned dir, int flags, int *error, struct inpcb *inp)
{
    *error = 0;
    // A control block that has lost its socket or has no IPsec state is treated as if there were
    // none. The flags matter only to the lookup by address, where the forwarding bit leaves the
    // ports out.
    struct secpolicy *sp = inp == nullptr || inp->inp_socket == nullptr || inp->inp_sp == nullptr
                               ? ipsec_getpolicybyaddr(m, dir, flags, error)
                               : ipsec_getpolicybysock(m, dir, &inp->inp_head, error);
    return output_verdict(sp, error, "ipsec4_checkpolicy");
}

struct secpolicy *ipsec6_checkpolicy(struct mbuf *m, unsigned dir, int flags, int *error, struct in6pcb *in6p)
{
    *error = 0;
    auto *pcb = reinterpret_cast<struct inpcb_hdr *>(in6p);
    struct secpolicy *sp = pcb == nullptr || pcb->inph_socket == nullptr || pcb->inph_sp == nullptr
                               ? ipsec_getpolicybyaddr(m, dir, flags, error)
                               : ipsec_getpolicybysock(m, dir, pcb, error);
    return output_verdict(sp, error, "ipsec6_checkpolicy");
}

struct secpolicy *ipsec6_check_policy(struct mbuf *m, const struct socket *so, int flags, int *needipsec, int *error)
{
    *needipsec = 0;
    *error = 0;
    struct in6pcb *in6p = nullptr;
    if (so != nullptr && so->so_proto != nullptr && so->so_proto->pr_domain->dom_family == AF_INET6)
        in6p = static_cast<struct in6pcb *>(so->so_pcb);
    struct secpolicy *sp;
    // A pending-policy tag names the SA whose policy is to be used and takes precedence over the
    // socket and the addresses. It is deleted once read, so it cannot steer a later pass of the
    // same packet through output.
    if (struct m_tag *mtag = m_tag_find(m, IPSEC_TAG_PENDING_POLICY, nullptr)) {
        sp = ipsec_getpolicy(m_tag_data(mtag), IPSEC_DIR_OUTBOUND);
        if (sp == nullptr)
            *error = IPSEC_DISCARD_ERROR;
        m_tag_delete(m, mtag);
    } else {
        auto *pcb = reinterpret_cast<struct inpcb_hdr *>(in6p);
        if (pcb != nullptr && ipsec_pcb_skip_ipsec(pcb->inph_sp))
            return nullptr;
        sp = ipsec6_checkpolicy(m, IPSEC_DIR_OUTBOUND, flags, error, in6p);
    }
    if (sp == nullptr)
        return nullptr;
    const struct secasv *sav = sp->req != nullptr ? sp->req->sav : nullptr;
    // ipsec_process_done sends the finished packet through output again, where the same policy
    // would match once more. A tag with the SPI, protocol and destination of the SA in the first
    // request shows that the work is done, so the packet leaves with *needipsec zero. Without this
    // test it would be wrapped again and again.
    for (struct m_tag *t = m_tag_first(m); t != nullptr && sav != nullptr; t = m_tag_next(m, t)) {
        if (t->m_tag_id != IPSEC_TAG_OUT_DONE && t->m_tag_id != IPSEC_TAG_OUT_CRYPTO_NEEDED)
            continue;
        auto *d = static_cast<const struct ipsec_done_tag *>(m_tag_data(t));
        if (d->spi == sav->spi && d->proto == sav->sah->saidx.proto &&
            std::memcmp(&d->dst, &sav->sah->saidx.dst, sizeof d->dst) == 0) {
            KEY_FREESP(&sp);
            return nullptr;
        }
    }
    *needipsec = 1;
    return sp;
}

int ipsec4_in_reject(struct mbuf *m, struct inpcb *inp)
{
    return in_reject_via(m, inp != nullptr ? &inp->inp_head : nullptr);
}

int ipsec6_in_reject(struct mbuf *m, struct in6pcb *in6p)
{
    if (m == nullptr)
        return 0;
    return in_reject_via(m, reinterpret_cast<struct inpcb_hdr *>(in6p));
}

int ipsec_in_reject(struct secpolicy *sp, struct mbuf *m)
{
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
        printf("ipsec_in_reject: using SP\n");
        kdebug_secpolicy(sp);
    }
    switch (sp->policy) {
    case IPSEC_POLICY_DISCARD:
        return 1;
    case IPSEC_POLICY_BYPASS:
    case IPSEC_POLICY_NONE:
        return 0;
    default:
        break;
    }
    bool ah_done = false;
    for (struct ipsecrequest *isr = sp->req; isr != nullptr; isr = isr->next) {
        // Requests at "use" level are optional on input, so a packet that arrived without their
        // protection is not refused for it. Levels of "unique" arrive here already turned into
        // "require".
        if (ipsec_get_reqlevel(isr) != IPSEC_LEVEL_REQUIRE)
            continue;
        switch (isr->saidx.proto) {
        case IPPROTO_ESP:
            if (!(m->m_flags & IPSEC_M_DECRYPTED)) {
                if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
                    printf("ipsec_in_reject: ESP m_flags:%x\n", m->m_flags);
                return 1;
            }
            // An ESP step whose SA has an authentication algorithm also demands the mark of
            // authenticated data, unless a required AH step came earlier in the list. With AH and
            // then ESP, the packet needs the AH and the decrypted marks but not that of ESP's own
            // authentication.
            if (!ah_done && isr->sav != nullptr && isr->sav->tdb_authalgxform != nullptr &&
                !(m->m_flags & IPSEC_M_AUTHIPDGM)) {
                if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
                    printf("ipsec_in_reject: ESP/AH m_flags:%x\n", m->m_flags);
                return 1;
            }
            break;
        case IPPROTO_AH:
            if (!(m->m_flags & IPSEC_M_AUTHIPHDR)) {
                if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DUMP))
                    printf("ipsec_in_reject: AH m_flags:%x\n", m->m_flags);
                return 1;
            }
            ah_done = true;
            break;
        default:
            break;
        }
    }
    return 0;
}

size_t ipsec4_hdrsiz(struct mbuf *m, unsigned dir, struct inpcb *inp)
{
    return hdrsiz_via(m, dir, inp != nullptr && inp->inp_socket != nullptr ? &inp->inp_head : nullptr, "ipsec4_hdrsiz");
}

size_t ipsec6_hdrsiz(struct mbuf *m, unsigned dir, struct in6pcb *in6p)
{
    auto *pcb = reinterpret_cast<struct inpcb_hdr *>(in6p);
    return hdrsiz_via(m, dir, pcb != nullptr && pcb->inph_socket != nullptr ? pcb : nullptr, "ipsec6_hdrsiz");
}

size_t ipsec_hdrsiz(const struct secpolicy *sp)
{
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
        printf("ipsec_hdrsiz: using SP\n");
        kdebug_secpolicy(sp);
    }
    // Other kinds of policy add no headers. Otherwise the steps are summed: an IPComp transport
    // step followed by an ESP tunnel between IPv4 end-points gives 4 + 20 bytes plus what
    // esp_hdrsiz reports.
    if (sp->policy != IPSEC_POLICY_IPSEC && sp->policy != IPSEC_POLICY_ENTRUST)
        return 0;
    size_t size = 0;
    for (const struct ipsecrequest *isr = sp->req; isr != nullptr; isr = isr->next) {
        size_t clen = 0;
        switch (isr->saidx.proto) {
        case IPPROTO_ESP:
            clen = static_cast<size_t>(esp_hdrsiz(isr->sav));
            break;
        case IPPROTO_AH:
            clen = static_cast<size_t>(ah_hdrsiz(isr->sav));
            break;
        case IPPROTO_IPCOMP:
            clen = 4;
            break;
        default:
            break;
        }
        // Just tunnel mode adds an outer header, 20 or 40 bytes by the family of the tunnel's
        // end-point and not of the packet. An unknown family is logged and adds nothing, while the
        // step's own header still counts.
        if (isr->saidx.mode == IPSEC_MODE_TUNNEL) {
            switch (isr->saidx.dst.sa.sa_family) {
            case AF_INET:
                clen += IP_HDR_LEN;
                break;
            case AF_INET6:
                clen += IP6_HDR_LEN;
                break;
            default:
                log(LOG_ERR, "ipsec_hdrsiz: unknown AF %d in IPsec tunnel SA\n", isr->saidx.dst.sa.sa_family);
                break;
            }
        }
        size += clen;
    }
    return size;
}

unsigned ipsec_get_reqlevel(const struct ipsecrequest *isr)
{
    if (isr == nullptr || isr->sp == nullptr)
        panic("ipsec_get_reqlevel: NULL pointer is passed.");
    int *esp_trans, *esp_net, *ah_trans, *ah_net;
    // The family comes from the policy's selector, so the selector must be filled in before this
    // is called; another family ends in a panic. For a socket's own policy set_socket_selectors
    // does that during the lookup.
    unsigned af = isr->sp->spidx.src.sa.sa_family;
    switch (af) {
    case AF_INET:
        esp_trans = &ip4_esp_trans_deflev;
        esp_net = &ip4_esp_net_deflev;
        ah_trans = &ip4_ah_trans_deflev;
        ah_net = &ip4_ah_net_deflev;
        // The four defaults of the family are put in range on each call, before one is read,
        // because they may have been changed since the last time.
        fix_level(esp_trans, "ip4_esp_trans_deflev");
        fix_level(esp_net, "ip4_esp_net_deflev");
        fix_level(ah_trans, "ip4_ah_trans_deflev");
        fix_level(ah_net, "ip4_ah_net_deflev");
        break;
    case AF_INET6:
        esp_trans = &ip6_esp_trans_deflev;
        esp_net = &ip6_esp_net_deflev;
        ah_trans = &ip6_ah_trans_deflev;
        ah_net = &ip6_ah_net_deflev;
        fix_level(esp_trans, "ip6_esp_trans_deflev");
        fix_level(esp_net, "ip6_esp_net_deflev");
        fix_level(ah_trans, "ip6_ah_trans_deflev");
        fix_level(ah_net, "ip6_ah_net_deflev");
        break;
    default:
        panic("key_get_reqlevel: unknown af %u", af);
    }
    switch (isr->level) {
    case IPSEC_LEVEL_USE:
    case IPSEC_LEVEL_REQUIRE:
        return isr->level;
    case IPSEC_LEVEL_UNIQUE:
        // "Unique" asks for an SA reserved to this policy, which matters when the SA is chosen;
        // for callers that ask how binding the step is, it equals "require". The result is thus
        // either "use" or "require".
        return IPSEC_LEVEL_REQUIRE;
    case IPSEC_LEVEL_DEFAULT: {
        bool tunnel = isr->saidx.mode == IPSEC_MODE_TUNNEL;
        int level;
        switch (isr->saidx.proto) {
        case IPPROTO_ESP:
            level = tunnel ? *esp_net : *esp_trans;
            break;
        case IPPROTO_AH:
            level = tunnel ? *ah_net : *ah_trans;
            break;
        case IPPROTO_IPCOMP:
            // IPComp is optional by default, as a packet that compression would not shrink is sent
            // without it.
            level = IPSEC_LEVEL_USE;
            break;
        default:
            panic("ipsec_get_reqlevel: Illegal protocol defined %u", isr->saidx.proto);
        }
        return level == IPSEC_LEVEL_UNIQUE ? IPSEC_LEVEL_REQUIRE : static_cast<unsigned>(level);
    }
    default:
        panic("ipsec_get_reqlevel: Illegal IPsec level %u", isr->level);
    }
}

// ---- texts -----------------------------------------------------------------------------------

const char *ipsec_address(const union sockaddr_union *sa)
{
    // Four buffers are used in turn, so the source and destination texts can stand in one print
    // call. A text stays valid until four more IPv4 addresses have been formatted. The longest one
    // has 15 characters and its end mark, which fits in the 20 bytes.
    static char buf[4][20];
    static int next;
    switch (sa->sa.sa_family) {
    case AF_INET: {
        char *b = buf[next];
        next = (next + 1) % 4;
        const uint8_t *a = sa->sa_space + PFKEY_SIN_ADDR;
        snprintf(b, sizeof buf[0], "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        return b;
    }
    case AF_INET6:
        return ip6_sprintf(reinterpret_cast<const struct in6_addr *>(sa->sa_space + PFKEY_SIN6_ADDR));
    default:
        return "(unknown address family)";
    }
}

const char *ipsec_logsastr(const struct secasv *sav)
{
    static char buf[256];
    const struct secasindex &saidx = sav->sah->saidx;
    int n = snprintf(buf, sizeof buf, "SA(SPI=%u ", static_cast<unsigned>(ntoh32(sav->spi)));
    // snprintf returns the length it wanted, which can exceed the space, so n is tested before
    // each further piece; otherwise the remaining size would wrap to a huge number. The text is in
    // one static buffer and must be used before the next call.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf)
        n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "src=%s ", ipsec_address(&saidx.src));
    if (n > 0 && static_cast<size_t>(n) < sizeof buf)
        snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "dst=%s)", ipsec_address(&saidx.dst));
    return buf;
}

void ipsec_dumpmbuf(struct mbuf *m)
{
    printf("---\n");
    int totlen = 0;
    for (; m != nullptr; m = m->m_next) {
        const uint8_t *p = mtod(m, const uint8_t *);
        for (int i = 0; i < m->m_len; i++) {
            printf("%02x ", p[i]);
            // The count runs on across mbufs, so the rows have 16 bytes wherever the chain is
            // split. With 20 bytes there is one full row and one of 4, closed by the newline after
            // the loop; with 32 that last newline is not needed.
            if (++totlen % 16 == 0)
                printf("\n");
        }
    }
    if (totlen % 16 != 0)
        printf("\n");
    printf("---\n");
}

}  // extern "C"

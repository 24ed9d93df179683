// Lookups of policies and SAs for IPsec input and output, and the choice of an SA for one
// output step. Every lookup is a linear walk: the policy lists in insertion order (so the
// oldest matching policy wins), the SA heads newest first, each head's short state lists.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_internal.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

namespace {

// Finds policies by selector, SPI, id or tunnel endpoints in sptree, and SAs in sahtree. Policies,
// and the SAs from key_allocsa and key_do_allocsa_policy, come with refcnt raised, which the
// receiver owes back; key_getsah and key_getsavbyspi return bare pointers that count nothing.
// Output goes through key_checkrequest, which drops the SA of the last run, lets
// key_do_allocsa_policy pick another, and calls key_acquire when there is none. The walks take no
// lock themselves, so the lists must not change under them.
constexpr uint8_t kAliveStates[] = {SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL};
// Input takes dying SAs before mature ones, so the older key keeps serving what was sent with it.
constexpr uint8_t kInputStates[] = {SADB_SASTATE_DYING, SADB_SASTATE_MATURE};

// A null sp stands for "not found" and prints id and refcnt as 0. On a hit the count already
// includes the caller's new reference, since take() has run by then.
void trace_return(const char *fn, struct secpolicy *sp)
{
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP %s return SP:%p (ID=%u) refcnt %u\n", fn, static_cast<void *>(sp), sp != nullptr ? sp->id : 0u,
               sp != nullptr ? sp->refcnt : 0u);
}

// Stamps the time of use and adds the caller's reference. key_getspbyid and key_getsp raise refcnt
// themselves instead, so those lookups leave lastused alone.
struct secpolicy *take(struct secpolicy *sp)
{
    sp->lastused = key_now();
    sp->refcnt++;
    return sp;
}

// Overwrites the two addresses and leaves the other fields of spidx as they were. Each copy is cut
// to the size of its field, so a large sa_len can't run past it.
void put_inner(struct secpolicyindex *spidx, const struct sockaddr *isrc, const struct sockaddr *idst)
{
    std::memcpy(&spidx->src, isrc, isrc->sa_len > sizeof spidx->src ? sizeof spidx->src : isrc->sa_len);
    std::memcpy(&spidx->dst, idst, idst->sa_len > sizeof spidx->dst ? sizeof spidx->dst : idst->sa_len);
}

// The SADB_DELETE for an SA another one superseded, to the registered key managers.
void send_supersede_delete(struct sah *sah, struct secasv *d)
{
    uint8_t satype = key_proto2satype(sah->saidx.proto);
    if (satype == 0)
        return;
    key_buf b;
    key_setsadbmsg(b, SADB_DELETE, satype, 0, 0, static_cast<uint16_t>(d->refcnt - 1));
    key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &sah->saidx.src.sa, 255, IPSEC_ULPROTO_ANY);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &sah->saidx.dst.sa, 255, IPSEC_ULPROTO_ANY);
    key_setsadbsa(b, d);
    // A failed allocation in any of the steps above shows up here as a null mbuf: the notice is
    // lost, but the caller still releases the SA.
    if (struct mbuf *m = b.to_mbuf())
        key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// The SA of one state list that output should use; older or newer ones lose to it as the
// preference says, and a loser goes dead with a SADB_DELETE.
struct secasv *key_do_allocsa_policy(struct sah *sah, uint8_t state)
{
    struct secasv *candidate = nullptr;
    // The successor is read before the body runs because key_sa_release may take the current SA
    // off the list.
    for (struct secasv *sav = sah->savtree[state].first, *next; sav != nullptr; sav = next) {
        next = sav->sav_next;
        if (sav->state != state) {
            key_dprintf("%s: state mismatched (TREE=%d SA=%d)\n", "key_do_allocsa_policy", state, sav->state);
            continue;
        }
        if (sav->lft_c == nullptr)
            panic("key_do_allocsa_policy: lifetime_current is NULL");
        if (candidate == nullptr) {
            candidate = sav;
            continue;
        }
        // With this preference on, the smallest addtime wins and the others stay untouched: for
        // 100, 50, 70 the candidate goes from 100 to 50 and stays there.
        if (key_prefered_oldsa) {
            if (candidate->lft_c->sadb_lifetime_addtime > sav->lft_c->sadb_lifetime_addtime)
                candidate = sav;
            continue;
        }
        // With the preference off the newest wins: for 50 then 100, the 50 becomes the loser and
        // the 100 the candidate. On a tie the SA found first is kept.
        struct secasv *loser = sav;
        if (candidate->lft_c->sadb_lifetime_addtime < sav->lft_c->sadb_lifetime_addtime) {
            loser = candidate;
            candidate = sav;
        }
        // An addtime of 0 spares the loser: it is passed over with no message and no release.
        if (loser->lft_c->sadb_lifetime_addtime == 0)
            continue;
        send_supersede_delete(sah, loser);
        key_sa_release(loser);
    }
    if (candidate != nullptr) {
        candidate->refcnt++;
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
            printf("DP allocsa_policy cause refcnt++:%d SA:%p\n", candidate->refcnt, static_cast<void *>(candidate));
    }
    return candidate;
}

}  // namespace

extern "C" {

// Finds the policy whose selector, masks applied, covers spidx. A direction other than inbound or
// outbound panics, because dir indexes sptree. Null means no match, and what then happens to the
// packet is up to the caller.
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, unsigned dir, const char *where, int tag)
{
    if (spidx == nullptr)
        panic("key_allocsp: NULL pointer is passed");
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsp from %s:%u\n", where, tag);
    if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND)
        panic("key_allocsp: Invalid direction %u is passed", dir);
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
        printf("*** objects\n");
        kdebug_secpolicyindex(spidx);
    }
    struct secpolicy *found = nullptr;
    for (struct secpolicy *sp = sptree[dir].first; sp != nullptr; sp = sp->sp_next) {
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
            printf("*** in SPD\n");
            kdebug_secpolicyindex(&sp->spidx);
        }
        if (sp->state == IPSEC_SPSTATE_DEAD)
            continue;
        if (sp->spidx.dir != dir)
            key_dprintf("%s: direction mismatched (TREE=%d SP=%d), anyway continue.\n", "key_allocsp", dir,
                        sp->spidx.dir);
        if (key_cmpspidx_withmask(&sp->spidx, spidx)) {
            found = take(sp);
            break;
        }
    }
    trace_return("key_allocsp", found);
    return found;
}

// Goes by the SPI of the SA held by the policy's first request instead of the full selector. A
// policy whose first request has no SA yet can't be found this way, and later requests aren't
// looked at.
struct secpolicy *key_allocsp2(uint32_t spi, const union sockaddr_union *dst, uint8_t proto, unsigned dir,
                               const char *where, int tag)
{
    if (dst == nullptr)
        panic("key_allocsp2: NULL pointer is passed");
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsp2 from %s:%u\n", where, tag);
    if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND)
        panic("key_allocsp2: Invalid direction %u is passed", dir);
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
        printf("*** objects\n");
        printf("spi %u proto %u dir %u\n", spi, proto, dir);
        kdebug_sockaddr(&dst->sa);
    }
    struct secpolicy *found = nullptr;
    for (struct secpolicy *sp = sptree[dir].first; sp != nullptr; sp = sp->sp_next) {
        if (KEYDEBUG_ON(KEYDEBUG_IPSEC_DATA)) {
            printf("*** in SPD\n");
            kdebug_secpolicyindex(&sp->spidx);
        }
        if (sp->state == IPSEC_SPSTATE_DEAD || sp->spidx.ul_proto != proto)
            continue;
        if (sp->req == nullptr || sp->req->sav == nullptr || sp->req->sav->spi != spi)
            continue;
        if (key_sockaddrcmp(&sp->spidx.dst.sa, &dst->sa, 1) == 0) {
            found = take(sp);
            break;
        }
    }
    trace_return("key_allocsp2", found);
    return found;
}

// Finds the inbound IPsec policy that has a tunnel request from osrc to odst carrying isrc to
// idst. Inner addresses of two different families give null before the walk starts.
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
                                const struct sockaddr *isrc, const struct sockaddr *idst, const char *where, int tag)
{
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_gettunnel from %s:%u\n", where, tag);
    if (isrc->sa_family != idst->sa_family) {
        key_dprintf("protocol family mismatched %d != %d\n.", isrc->sa_family, idst->sa_family);
        trace_return("key_gettunnel", nullptr);
        return nullptr;
    }
    struct secpolicy *found = nullptr;
    for (struct secpolicy *sp = sptree[IPSEC_DIR_INBOUND].first; sp != nullptr && found == nullptr;
         sp = sp->sp_next) {
        if (sp->state == IPSEC_SPSTATE_DEAD || sp->policy != IPSEC_POLICY_IPSEC)
            continue;
        struct ipsecrequest *prev = nullptr;
        for (struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
            if (r->saidx.mode != IPSEC_MODE_TUNNEL)
                continue;
            // While prev is null, the inner pair is tested against the policy's own selector;
            // starting from a copy of sp->spidx leaves only the addresses to decide. Once prev is
            // set, the inner pair must equal that request's endpoints.
            if (prev == nullptr) {
                struct secpolicyindex spidx = sp->spidx;
                put_inner(&spidx, isrc, idst);
                if (!key_cmpspidx_withmask(&sp->spidx, &spidx))
                    continue;
            } else if (key_sockaddrcmp(&prev->saidx.src.sa, isrc, 0) != 0 ||
                       key_sockaddrcmp(&prev->saidx.dst.sa, idst, 0) != 0) {
                continue;
            }
            prev = r;
            if (key_sockaddrcmp(&r->saidx.src.sa, osrc, 0) == 0 && key_sockaddrcmp(&r->saidx.dst.sa, odst, 0) == 0) {
                found = take(sp);
                break;
            }
        }
    }
    trace_return("key_gettunnel", found);
    return found;
}

struct secpolicy *key_getspbyid(uint32_t id)
{
    for (unsigned dir : {IPSEC_DIR_INBOUND, IPSEC_DIR_OUTBOUND})
        for (struct secpolicy *sp = sptree[dir].first; sp != nullptr; sp = sp->sp_next)
            if (sp->state != IPSEC_SPSTATE_DEAD && sp->id == id) {
                sp->refcnt++;
                return sp;
            }
    return nullptr;
}

// Wants an equal selector where key_allocsp accepts a covering one, so a policy for a /16 isn't
// found by asking for a /24 inside it. A direction of 3 or more gives null, not a panic.
struct secpolicy *key_getsp(const struct secpolicyindex *spidx)
{
    if (spidx == nullptr)
        panic("key_getsp: NULL pointer is passed");
    if (spidx->dir >= 3)
        return nullptr;
    for (struct secpolicy *sp = sptree[spidx->dir].first; sp != nullptr; sp = sp->sp_next)
        if (sp->state != IPSEC_SPSTATE_DEAD && key_cmpspidx_exactly(spidx, &sp->spidx)) {
            sp->refcnt++;
            return sp;
        }
    return nullptr;
}

// Finds the SA of an incoming packet by destination, protocol and SPI; the source address takes no
// part.
struct secasv *key_allocsa(union sockaddr_union *dst, unsigned proto, uint32_t spi_net, uint16_t sport,
                           uint16_t dport, const char *where, int tag)
{
    if (dst == nullptr)
        panic("key_allocsa: NULL pointer is passed");
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsa from %s:%u\n", where, tag);
    // The port goes into dst first so that the comparison below can include it. sport itself is
    // not compared: it must just be nonzero, as dport must, for ports to count.
    key_porttosaddr(dst, dport);
    int with_port = sport != 0 && dport != 0;
    uint32_t spi_host = ntoh32(spi_net);
    // For protocol 108 an index below 256 is matched in host order against alg_comp, so index 2
    // finds an SA with alg_comp 2. In the other cases the SPI is compared as it came, in network
    // order.
    bool well_known_cpi = proto == 108 && spi_host < 256;
    struct secasv *found = nullptr;
    for (struct sah *sah = sahtree; sah != nullptr && found == nullptr; sah = sah->sah_next) {
        if (sah->saidx.proto != proto)
            continue;
        for (uint8_t state : kInputStates) {
            for (struct secasv *sav = sah->savtree[state].first; sav != nullptr; sav = sav->sav_next) {
                if (sav->state != state) {
                    key_dprintf("%s: state mismatched (TREE=%d SA=%d)\n", "key_allocsav", state, sav->state);
                    continue;
                }
                bool id_ok = well_known_cpi ? sav->alg_comp == spi_host : sav->spi == spi_net;
                if (!id_ok || key_sockaddrcmp(&dst->sa, &sah->saidx.dst.sa, with_port) != 0)
                    continue;
                sav->refcnt++;
                found = sav;
                break;
            }
            if (found != nullptr)
                break;
        }
    }
    if (KEYDEBUG_ON(KEYDEBUG_IPSEC_STAMP))
        printf("DP key_allocsa return SA:%p; refcnt %u\n", static_cast<void *>(found),
               found != nullptr ? found->refcnt : 0u);
    return found;
}

// Gives isr an SA for saidx. A return of 0 doesn't prove there is one: without an SA, and with
// key_acquire successful, levels other than IPSEC_LEVEL_REQUIRE also return 0, so callers must
// look at isr->sav. ENOENT means that the SA was asked for but is required now.
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx)
{
    if (isr == nullptr || saidx == nullptr)
        panic("key_checkrequest: NULL pointer is passed");
    unsigned level = ipsec_get_reqlevel(isr);
    if (isr->sav != nullptr)
        KEY_FREESAV(&isr->sav);
    struct sah *head = nullptr;
    // Just the first live head that matches is tried. If it has no usable SA, the code goes on to
    // key_acquire without looking at later heads.
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next)
        if (sah->state != SADB_SASTATE_DEAD && key_cmpsaidx(&sah->saidx, saidx, CMP_MODE_REQID)) {
            head = sah;
            break;
        }
    if (head != nullptr) {
        for (uint8_t state : kInputStates) {
            struct secasv *sav = key_do_allocsa_policy(head, state);
            if (sav == nullptr)
                continue;
            isr->sav = sav;
            return sav->state == SADB_SASTATE_MATURE || sav->state == SADB_SASTATE_DYING ? 0 : EINVAL;
        }
    }
    int error = key_acquire(saidx, isr->sp);
    if (error != 0) {
        key_dprintf("key_checkrequest: error %d returned from key_acquire.\n", error);
        return error;
    }
    return level == IPSEC_LEVEL_REQUIRE ? ENOENT : 0;
}

}  // extern "C"

struct sah *key_getsah(const struct secasindex *saidx)
{
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next)
        if (sah->state != SADB_SASTATE_DEAD && key_cmpsaidx(&sah->saidx, saidx, CMP_REQID))
            return sah;
    return nullptr;
}

// Larval SAs count too, so an SPI that is reserved but not yet completed is found.
struct secasv *key_getsavbyspi(struct sah *sah, uint32_t spi_net)
{
    for (uint8_t state : kAliveStates)
        for (struct secasv *sav = sah->savtree[state].first; sav != nullptr; sav = sav->sav_next) {
            if (sav->state != state) {
                key_dprintf("key_getsavbyspi: invalid sav->state (queue: %d SA: %d)\n", state, sav->state);
                continue;
            }
            if (sav->spi == spi_net)
                return sav;
        }
    return nullptr;
}

// Tells whether spi_net is in use on a head whose destination is an address of this host. saidx
// serves only the family check, and the search isn't narrowed to its protocol or addresses. A
// family mismatch also returns false, so false doesn't prove that a search was made.
bool key_checkspidup(const struct secasindex *saidx, uint32_t spi_net)
{
    if (saidx->src.sa.sa_family != saidx->dst.sa.sa_family) {
        key_dprintf("key_checkspidup: address family mismatched.\n");
        return false;
    }
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next) {
        if (!key_ismyaddr(&sah->saidx.dst.sa))
            continue;
        if (key_getsavbyspi(sah, spi_net) != nullptr)
            return true;
    }
    return false;
}

// The key timer (once a second: larval SAs time out, SAs and policies reach their lifetimes,
// acquire records age), the expire messages, and the acquires that ask registered key
// managers for missing SAs and policy contents, with their rate limit and proposals.
#include <cerrno>
#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_internal.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

// Ages the shared lists sptree, sahtree, acqtree and spacqtree against one clock reading per run,
// and reports to registered PF_KEY sockets. Messages are built in a key_buf, turned into an mbuf
// and handed to key_sendup_mbuf, which consumes it. An acquire first finds or creates a record in
// acqtree or spacqtree; the record's counter decides whether a message goes out, and the timer
// later drops the record, so that the next request starts afresh. A key manager's failure report
// finds its record by sequence number. key_timer_start arms the callout, after which
// key_timehandler re-arms itself.
uint32_t key_acq_seq;

void key_put_policy(key_buf &b, const struct secpolicy *sp);
void key_getsizes_ah(const struct auth_hash *ah, int alg, uint16_t *min, uint16_t *max);

namespace {

struct callout key_timehandler_ch;

// Lifetimes every proposed combination carries: a day, renewed at 80 %, eight hours after
// first use (ten hours hard).
constexpr uint64_t kCombHardAdd = 86400;
// 86400 * 80 / 100 = 69120 seconds; multiplying before dividing keeps the integer result exact.
constexpr uint64_t kCombSoftAdd = kCombHardAdd * 80 / 100;
constexpr uint64_t kCombSoftUse = 28800;
constexpr uint64_t kCombHardUse = 36000;

// ---- lifetimes -----------------------------------------------------------------------------

bool past(uint64_t now, uint64_t since, uint64_t limit) { return limit != 0 && now - since > limit; }

// A limit of a lifetime record reached: by add time, by bytes, or by time since first use.
bool limit_reached(const struct secasv *sav, const struct sadb_lifetime_rec *lim, uint64_t now)
{
    const struct sadb_lifetime_rec *cur = sav->lft_c;
    // past() takes a limit of 0 as no limit and compares strictly: with a limit of 100, an age of
    // 100 stays and 101 expires. The subtraction is unsigned, so the start time must not lie after
    // now.
    if (past(now, sav->created, lim->sadb_lifetime_addtime))
        return true;
    if (lim->sadb_lifetime_bytes != 0 && cur->sadb_lifetime_bytes > lim->sadb_lifetime_bytes)
        return true;
    // A use time of 0 means not used yet. Without this test the age would be counted from time 0
    // and a set limit would look long exceeded.
    return cur->sadb_lifetime_usetime != 0 && past(now, cur->sadb_lifetime_usetime, lim->sadb_lifetime_usetime);
}

void send_expire(struct secasv *sav, bool hard);

// A mature or dying SA past its hard limit goes dead with a hard expire; true when it went.
bool hard_expire(struct secasv *sav, uint64_t now)
{
    if (sav->lft_h == nullptr)
        return false;
    // limit_reached reads the current record without a check, so an SA that lacks one is kept and
    // merely logged.
    if (sav->lft_c == nullptr) {
        key_dprintf("key_timehandler: There is no CURRENT time, why?\n");
        return false;
    }
    if (!limit_reached(sav, sav->lft_h, now))
        return false;
    // The message goes first because it reads the SA and its head, and the release may free the
    // SA. After a true return the caller must not touch the SA.
    send_expire(sav, true);
    key_sa_release(sav);
    return true;
}

// Runs for mature SAs whose hard limit is not reached. The SA is either released without a
// message, left as it is, or marked dying and announced.
void soft_expire(struct secasv *sav, uint64_t now)
{
    if (sav->lft_s == nullptr)
        return;
    if (sav->lft_c == nullptr) {
        key_dprintf("key_timehandler: There is no CURRENT time, why?\n");
        return;
    }
    const struct sadb_lifetime_rec *soft = sav->lft_s;
    if (past(now, sav->created, soft->sadb_lifetime_addtime)) {
        // This applies to the soft add time alone, and only with usetime_zero non-zero; otherwise
        // an unused SA takes the normal path to dying and is announced.
        if (usetime_zero && sav->lft_c->sadb_lifetime_usetime == 0) {
            // Never used: not worth renewing.
            key_sa_release(sav);
            return;
        }
    } else if (!limit_reached(sav, soft, now)) {
        // The add time has already been ruled out here, so bytes or time since first use decide.
        return;
    }
    // age_sas calls soft_expire for the mature list and not for the dying one, so leaving the
    // mature state keeps the soft expire from being repeated every second.
    key_sa_chgstate(sav, SADB_SASTATE_DYING);
    send_expire(sav, false);
}

void age_policies(uint64_t now)
{
    for (auto &l : sptree)
        for (struct secpolicy *sp = l.first, *next; sp != nullptr; sp = next) {
            // Taken before the body, since key_sp_unlink takes the policy off the list being
            // walked.
            next = sp->sp_next;
            if (sp->state == IPSEC_SPSTATE_DEAD) {
                // Removal takes two runs: one marks the policy dead and announces it, the next
                // comes through here and unlinks it.
                key_sp_unlink(sp);
                continue;
            }
            // Two independent limits: age since creation against lifetime, and idle time since
            // last use against validtime. A 0 in either switches that one off.
            if (past(now, sp->created, sp->lifetime) || past(now, sp->lastused, sp->validtime)) {
                sp->state = IPSEC_SPSTATE_DEAD;
                key_buf b;
                key_setsadbmsg(b, SADB_X_SPDEXPIRE, SADB_SATYPE_UNSPEC, 0, 0, 0);
                struct sadb_lifetime_rec lt = {};
                lt.sadb_lifetime_addtime = sp->created;
                lt.sadb_lifetime_usetime = sp->lastused;
                key_setsadblifetime(b, SADB_EXT_LIFETIME_CURRENT, &lt);
                // The same record is reused: first it held the actual times, now it holds the
                // limits they are measured against.
                lt.sadb_lifetime_addtime = sp->lifetime;
                lt.sadb_lifetime_usetime = sp->validtime;
                key_setsadblifetime(b, SADB_EXT_LIFETIME_HARD, &lt);
                key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &sp->spidx.src.sa, sp->spidx.prefs, sp->spidx.ul_proto);
                key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &sp->spidx.dst.sa, sp->spidx.prefd, sp->spidx.ul_proto);
                key_put_policy(b, sp);
                // When no mbuf can be had the message is lost, but the policy is dead all the same
                // and goes at the next run.
                if (struct mbuf *m = b.to_mbuf())
                    key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
            }
        }
}

void age_sas(uint64_t now)
{
    for (struct sah *sah = sahtree, *nexth; sah != nullptr; sah = nexth) {
        nexth = sah->sah_next;
        if (sah->state == SADB_SASTATE_DEAD) {
            key_delsah(sah);
            continue;
        }
        for (struct secasv *sav = sah->savtree[SADB_SASTATE_LARVAL].first, *next; sav != nullptr; sav = next) {
            next = sav->sav_next;
            // With key_larval_lifetime at 30, a larval SA aged 30 seconds stays and one aged 31 is
            // released, with no expire message.
            if (now - sav->created > static_cast<uint64_t>(key_larval_lifetime))
                key_sa_release(sav);
        }
        for (struct secasv *sav = sah->savtree[SADB_SASTATE_MATURE].first, *next; sav != nullptr; sav = next) {
            next = sav->sav_next;
            // The hard limit is tested first: a true result means the SA has been released, so
            // soft_expire must not see it.
            if (!hard_expire(sav, now))
                soft_expire(sav, now);
        }
        for (struct secasv *sav = sah->savtree[SADB_SASTATE_DYING].first, *next; sav != nullptr; sav = next) {
            next = sav->sav_next;
            // A dying SA has had its soft expire, so the hard limit alone is left to check.
            hard_expire(sav, now);
        }
        for (struct secasv *sav = sah->savtree[SADB_SASTATE_DEAD].first; sav != nullptr; sav = sav->sav_next)
            if (sav->state != SADB_SASTATE_DEAD)
                key_dprintf("key_timehandler: invalid sav->state (queue: %d SA: %d): kill it anyway\n",
                            SADB_SASTATE_DEAD, sav->state);
    }
}

void age_acquires(uint64_t now)
{
    // One lifetime serves both kinds of record. Dropping a record also forgets its count, so the
    // next acquire for the same index is sent at once under a new sequence number.
    uint64_t life = static_cast<uint64_t>(key_blockacq_lifetime);
    for (struct acq *a = acqtree, *next; a != nullptr; a = next) {
        next = a->acq_next;
        if (now - a->created > life) {
            acq_list::remove(a);
            free_bsd(a, M_SECA);
        }
    }
    for (struct spacq *a = spacqtree, *next; a != nullptr; a = next) {
        next = a->spacq_next;
        if (now - a->created > life) {
            spacq_list::remove(a);
            free_bsd(a, M_SECA);
        }
    }
}

// ---- messages ----------------------------------------------------------------------------------

// SADB_EXPIRE: the SA, its current lifetime and the one (soft or hard) that was reached.
void send_expire(struct secasv *sav, bool hard)
{
    struct sah *sah = sav->sah;
    uint8_t satype = key_proto2satype(sah->saidx.proto);
    if (satype == 0)
        panic("key_expire: invalid proto is passed");
    key_buf b;
    key_setsadbmsg(b, SADB_EXPIRE, satype, sav->seq, 0, static_cast<uint16_t>(sav->refcnt));
    key_setsadbsa(b, sav);
    // An SA without a replay window reports a count of 0.
    key_setsadbxsa2(b, sah->saidx.mode, sav->replay != nullptr ? sav->replay->count : 0, sah->saidx.reqid);
    key_setsadblifetime(b, SADB_EXT_LIFETIME_CURRENT, sav->lft_c);
    const struct sadb_lifetime_rec *lt = hard ? sav->lft_h : sav->lft_s;
    key_setsadblifetime(b, hard ? SADB_EXT_LIFETIME_HARD : SADB_EXT_LIFETIME_SOFT, lt);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &sah->saidx.src.sa, 255, IPSEC_ULPROTO_ANY);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &sah->saidx.dst.sa, 255, IPSEC_ULPROTO_ANY);
    if (struct mbuf *m = b.to_mbuf())
        key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Appends one combination with the shared lifetimes filled in. The caller adds the algorithms
// through the returned pointer and must do so before the next put, which may move the buffer.
uint8_t *put_comb(key_buf &b)
{
    uint8_t *c = b.put(SADB_COMB_SIZE);
    if (c == nullptr)
        return nullptr;
    put_le32(c, SADB_COMB_SOFT_ALLOC, 1);
    put_le32(c, SADB_COMB_HARD_ALLOC, 1);
    put_le64(c, SADB_COMB_SOFT_ADDTIME, kCombSoftAdd);
    put_le64(c, SADB_COMB_HARD_ADDTIME, kCombHardAdd);
    put_le64(c, SADB_COMB_SOFT_USETIME, kCombSoftUse);
    put_le64(c, SADB_COMB_HARD_USETIME, kCombHardUse);
    return c;
}

struct ah_comb {
    uint8_t alg;
    uint16_t min, max;   // bits
};

// The AH algorithms proposed: HMAC-MD5 and HMAC-SHA1 when known and long enough.
int ah_combs(ah_comb out[2])
{
    int n = 0;
    // The list has two entries, matching the size of out; a longer list needs larger arrays here
    // and in put_proposal.
    for (int alg : {SADB_AALG_MD5HMAC, SADB_AALG_SHA1HMAC}) {
        const struct auth_hash *ah = ah_algorithm_lookup(alg);
        if (ah == nullptr)
            continue;
        uint16_t min, max;
        key_getsizes_ah(ah, alg, &min, &max);
        // Sizes come in bytes and the limit is in bits: a minimum of 16 bytes gives 128 and passes
        // a limit of 128, while 15 bytes gives 120 and is skipped.
        if (min * 8 < ipsec_ah_keymin)
            continue;
        out[n++] = {static_cast<uint8_t>(alg), static_cast<uint16_t>(min * 8), static_cast<uint16_t>(max * 8)};
    }
    return n;
}

void put_auth(uint8_t *c, const ah_comb &a)
{
    c[SADB_COMB_AUTH] = a.alg;
    put_le16(c, SADB_COMB_AUTH_MINBITS, a.min);
    put_le16(c, SADB_COMB_AUTH_MAXBITS, a.max);
}

// The proposal for a protocol: its header and combinations, or nothing when there are none.
void put_proposal(key_buf &b, uint16_t proto)
{
    // Remembered as an offset, so the header can be found again or cut off after the combinations
    // are appended.
    size_t start = b.len();
    uint8_t *hdr = b.put(SADB_PROP_SIZE);
    if (hdr == nullptr)
        return;
    int ncomb = 0;
    ah_comb ah[2];
    int nah = ah_combs(ah);
    switch (proto) {
    case 51:
        for (int i = 0; i < nah; i++)
            if (uint8_t *c = put_comb(b)) {
                put_auth(c, ah[i]);
                ncomb++;
            }
        break;
    case 50:
        for (int alg = 1; alg <= SADB_EALG_MAX; alg++) {
            const struct enc_xform *ex = esp_algorithm_lookup(alg);
            // A null cipher is never proposed: an acquire asks for confidentiality.
            if (ex == nullptr || alg == SADB_EALG_NULL || ex->maxkey * 8 < ipsec_esp_keymin)
                continue;
            // The minimum is raised to the limit: key sizes of 16 to 32 bytes with a limit of 256
            // are proposed as 256 to 256 bits, not 128 to 256.
            uint16_t min = static_cast<uint16_t>(ex->minkey * 8 > ipsec_esp_keymin ? ex->minkey * 8 : ipsec_esp_keymin);
            uint16_t max = static_cast<uint16_t>(ex->maxkey * 8);
            // With authentication on, a cipher yields one combination per usable AH algorithm, so
            // three ciphers and two algorithms give six. If no AH algorithm is usable, no ESP
            // combination is made and the proposal is dropped below.
            int rounds = ipsec_esp_auth ? nah : 1;
            for (int i = 0; i < rounds; i++) {
                uint8_t *c = put_comb(b);
                if (c == nullptr)
                    break;
                if (ipsec_esp_auth)
                    put_auth(c, ah[i]);
                c[SADB_COMB_ENCRYPT] = static_cast<uint8_t>(alg);
                put_le16(c, SADB_COMB_ENCRYPT_MINBITS, min);
                put_le16(c, SADB_COMB_ENCRYPT_MAXBITS, max);
                ncomb++;
            }
        }
        break;
    case 108:
        for (int alg = 1; alg <= SADB_X_CALG_MAX; alg++)
            if (ipcomp_algorithm_lookup(alg) != nullptr)
                if (uint8_t *c = put_comb(b)) {
                    c[SADB_COMB_ENCRYPT] = static_cast<uint8_t>(alg);
                    ncomb++;
                }
        break;
    default:
        break;
    }
    if (!b.ok())
        return;
    // Recomputed from the offset, because the puts since then may have moved the storage and left
    // the old pointer stale.
    hdr = b.data() + start;
    if (ncomb == 0) {
        // No combination, no proposal.
        b.truncate(start);
        return;
    }
    // The length is known only now, so the header is written last and covers the combinations too.
    sadb_ext_put_header(hdr, b.len() - start, SADB_EXT_PROPOSAL);
    hdr[SADB_PROP_REPLAY] = 32;
}

struct acq *key_getacq(const struct secasindex *saidx)
{
    for (struct acq *a = acqtree; a != nullptr; a = a->acq_next)
        if (key_cmpsaidx(&a->saidx, saidx, CMP_EXACTLY))
            return a;
    return nullptr;
}

}  // namespace

int key_expire(struct secasv *sav)
{
    send_expire(sav, false);
    return 0;
}

struct acq *key_getacqbyseq(uint32_t seq)
{
    for (struct acq *a = acqtree; a != nullptr; a = a->acq_next)
        if (a->seq == seq)
            return a;
    return nullptr;
}

struct spacq *key_getspacq(const struct secpolicyindex *spidx)
{
    for (struct spacq *a = spacqtree; a != nullptr; a = a->spacq_next)
        if (key_cmpspidx_exactly(spidx, &a->spidx))
            return a;
    return nullptr;
}

// Returns 0 both when the message was sent and when the record held it back, so 0 does not tell
// the caller that a key manager was asked.
int key_acquire(const struct secasindex *saidx, struct secpolicy *sp)
{
    if (saidx == nullptr)
        panic("key_acquire: NULL pointer is passed");
    uint8_t satype = key_proto2satype(saidx->proto);
    if (satype == 0)
        panic("key_acquire: invalid proto is passed");
    struct acq *acq = key_getacq(saidx);
    if (acq != nullptr) {
        // With key_blockacq_count at 10, the first call creates the record and sends; the next 11
        // find counts 0 to 10 and are held back; the one after finds 11, resets the count and
        // sends again.
        if (acq->count <= static_cast<uint32_t>(key_blockacq_count)) {
            acq->count++;
            return 0;
        }
        // The repeated acquire keeps the record's sequence number and creation time, so sending
        // again does not prolong the record's life.
        acq->count = 0;
    } else {
        acq = static_cast<struct acq *>(malloc_bsd(sizeof(struct acq), M_SECA, M_NOWAIT | M_ZERO));
        if (acq == nullptr) {
            key_dprintf("key_newacq: No more memory.\n");
            return ENOBUFS;
        }
        acq->saidx = *saidx;
        // The wrap goes from 0xffffffff to 1, skipping 0, which key_acquire2 takes as a missing
        // sequence number.
        key_acq_seq = key_acq_seq == 0xffffffffu ? 1 : key_acq_seq + 1;
        acq->seq = key_acq_seq;
        acq->created = key_now();
        acq_list::push_front(&acqtree, acq);
    }
    key_buf b;
    key_setsadbmsg(b, SADB_ACQUIRE, satype, acq->seq, 0, 0);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &saidx->src.sa, 255, IPSEC_ULPROTO_ANY);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &saidx->dst.sa, 255, IPSEC_ULPROTO_ANY);
    // key_acquire2 passes no policy, and its acquire then goes out without the policy extension.
    if (sp != nullptr)
        key_setsadbxpolicy(b, sp->policy, sp->spidx.dir, sp->id);
    put_proposal(b, saidx->proto);
    struct mbuf *m = b.to_mbuf();
    if (m == nullptr)
        return ENOBUFS;
    return key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

extern "C" int key_spdacquire(struct secpolicy *sp)
{
    if (sp == nullptr)
        panic("key_spdacquire: NULL pointer is passed");
    if (sp->req != nullptr)
        panic("key_spdacquire: called but there is request");
    if (sp->policy != IPSEC_POLICY_IPSEC)
        panic("key_spdacquire: policy mismathed. IPsec is expected");
    // The same counting as in key_acquire, but keyed by an exact match of the policy's selector.
    if (struct spacq *a = key_getspacq(&sp->spidx)) {
        if (a->count <= static_cast<uint32_t>(key_blockacq_count)) {
            a->count++;
            return 0;
        }
        a->count = 0;
    } else {
        // The pointer declared in the if condition is still in scope here, and null, so it can
        // take the new record.
        a = static_cast<struct spacq *>(malloc_bsd(sizeof(struct spacq), M_SECA, M_NOWAIT | M_ZERO));
        if (a == nullptr) {
            key_dprintf("key_newspacq: No more memory.\n");
            return ENOBUFS;
        }
        a->spidx = sp->spidx;
        a->created = key_now();
        spacq_list::push_front(&spacqtree, a);
    }
    key_buf b;
    key_setsadbmsg(b, SADB_X_SPDACQUIRE, SADB_SATYPE_UNSPEC, 0, 0, 0);
    struct mbuf *m = b.to_mbuf();
    if (m == nullptr)
        return ENOBUFS;
    return key_sendup_mbuf(nullptr, m, KEY_SENDUP_REGISTERED);
}

// Takes two forms: a bare header reports a failed acquire, and a longer message asks for a new
// one. The mbuf is consumed on every path.
int key_acquire2(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    if (mhp->total() == SADB_MSG_SIZE) {
        // A key manager reports that it could not serve an acquire: its record waits out its
        // lifetime before another is sent.
        if (mhp->seq() == 0) {
            key_dprintf("key_acquire2: must specify sequence number.\n");
        } else if (struct acq *acq = key_getacqbyseq(mhp->seq())) {
            // Restarting both values holds back the next key_blockacq_count + 1 requests, unless
            // the record ages out first, counted from now.
            acq->created = key_now();
            acq->count = 0;
        }
        m_freem(m);
        return 0;
    }
    uint16_t proto = key_satype2proto(mhp->satype());
    if (proto == 0 || proto == IPSEC_PROTO_ANY) {
        key_dprintf("key_acquire2: invalid satype is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    // Presence and minimum size are checked before the index is built from the addresses.
    if (!mhp->has(SADB_EXT_ADDRESS_SRC, SADB_ADDRESS_SIZE) || !mhp->has(SADB_EXT_ADDRESS_DST, SADB_ADDRESS_SIZE) ||
        !mhp->has(SADB_EXT_PROPOSAL, SADB_PROP_SIZE)) {
        key_dprintf("key_acquire2: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secasindex saidx;
    if (int error = key_setsecasidx(mhp, proto, false, &saidx))
        return key_senderror(so, m, error);
    if (int error = key_set_natt_ports(mhp, &saidx))
        return key_senderror(so, m, error);
    for (struct sah *sah = sahtree; sah != nullptr; sah = sah->sah_next)
        if (sah->state != SADB_SASTATE_DEAD && key_cmpsaidx(&sah->saidx, &saidx, CMP_MODE_REQID)) {
            key_dprintf("key_acquire2: a SA exists already.\n");
            return key_senderror(so, m, EEXIST);
        }
    // A request held back by the rate limit also returns 0, so the message below is passed on in
    // that case too.
    if (int error = key_acquire(&saidx, nullptr)) {
        key_dprintf("key_acquire2: error %d returned from key_acquire.\n", error);
        return key_senderror(so, m, error);
    }
    // The request itself goes to the other registered sockets, and the sender gets it back as its
    // answer.
    return key_sendup_mbuf(so, m, KEY_SENDUP_REGISTERED);
}

extern "C" void key_timehandler(void *)
{
    // One reading serves all three passes, so they judge ages against the same moment.
    uint64_t now = key_now();
    age_policies(now);
    age_sas(now);
    age_acquires(now);
    // Re-armed after the work is done, so a run cannot be queued while the previous one is still
    // walking the lists; hz ticks make one second.
    callout_reset(&key_timehandler_ch, hz, key_timehandler, nullptr);
}

void key_timer_start()
{
    // The callout must be initialised before its first reset; the first run comes a second later.
    callout_init(&key_timehandler_ch);
    callout_reset(&key_timehandler_ch, hz, key_timehandler, nullptr);
}

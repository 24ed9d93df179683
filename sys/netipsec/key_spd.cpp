// The policy messages: add, update and set-index, delete by selector and by id, get, dump and
// flush; and the conversion between a policy and its PF_KEY policy extension, which the
// per-socket policy code uses too.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/ip_flow.h"
#include "sys/netipsec/key_internal.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netipsec/ipsec_xform.h"

// Handles the PF_KEY requests that change or read the policy lists in sptree, and turns policies
// into their wire form and back. A request is reduced to a selector or an id, the policy is looked
// up or built by key_msg2sp, the lists are changed, cached lookups are dropped and a reply is
// gathered from the request itself. Ids and reqids chosen on the way are written into the request
// or the reply, so the sender learns them. Policies are reference counted, and each policy lookup
// here is paired with a KEY_FREESP.
uint32_t key_policy_id;
// Automatic reqids follow the manual range (1 to 16383) and stay within the request record's
// 16-bit field, so what a key manager reads back is what the engine keeps.
uint32_t key_reqid_last = IPSEC_MANUAL_REQID_MAX + 1;

namespace {

// Steps the counter before returning it, so the first value handed out is 16385, and 16384 appears
// only after a wrap: from 65535 the next value is 16384 again. That keeps automatic values out of
// the manual range.
uint32_t key_newreqid()
{
    key_reqid_last = key_reqid_last >= 0xffff ? IPSEC_MANUAL_REQID_MAX + 1 : key_reqid_last + 1;
    return key_reqid_last;
}

// Used on a policy that key_msg2sp gives up before it has reached any list, so no unlinking comes
// first.
void free_partial(struct secpolicy *sp)
{
    KEY_FREESP(&sp);
}

// A tunnel end-point inside a request record: an IPv4 or IPv6 socket address that fits.
bool endpoint_ok(const uint8_t *sa, size_t room)
{
    // The length and family bytes may be read only once two bytes are known to be there.
    if (room < 2)
        return false;
    uint8_t len = sa[PFKEY_SA_LEN], family = sa[PFKEY_SA_FAMILY];
    if (len > room || len > PFKEY_SA_MAXLEN)
        return false;
    // The length must match the family exactly, so a length of 0 is refused and parse_request can
    // step over the first address by its own length byte.
    return (family == PFKEY_AF_INET && len == PFKEY_SIN_LEN) || (family == PFKEY_AF_INET6 && len == PFKEY_SIN6_LEN);
}

// One request record at `rec` (rlen bytes, checked to lie inside the extension) into a request.
int parse_request(uint8_t *rec, size_t rlen, struct ipsecrequest *isr)
{
    uint16_t proto = get_le16(rec, SADB_X_IPSECREQUEST_PROTO);
    // ESP is 50, AH is 51 and IPComp is 108. The test is made on the full 16-bit field, before the
    // value is stored in the request.
    if (proto != 50 && proto != 51 && proto != 108) {
        key_dprintf("key_msg2sp: invalid proto type=%u\n", proto);
        return EPROTONOSUPPORT;
    }
    isr->saidx.proto = proto;
    uint8_t mode = rec[SADB_X_IPSECREQUEST_MODE];
    if (mode != IPSEC_MODE_TRANSPORT && mode != IPSEC_MODE_TUNNEL) {
        key_dprintf("key_msg2sp: invalid mode=%u\n", mode);
        return EINVAL;
    }
    isr->saidx.mode = mode;
    uint8_t level = rec[SADB_X_IPSECREQUEST_LEVEL];
    // Only the unique level sets a reqid. At the other levels the field in the record is ignored
    // and the request keeps the zero it was allocated with.
    switch (level) {
    case IPSEC_LEVEL_DEFAULT:
    case IPSEC_LEVEL_USE:
    case IPSEC_LEVEL_REQUIRE:
        break;
    case IPSEC_LEVEL_UNIQUE: {
        uint32_t reqid = get_le16(rec, SADB_X_IPSECREQUEST_REQID);
        // A value above the manual range is treated like 0, meaning "choose one for me", and is
        // not an error. For example 20000 is logged, set to 0 and then replaced by an automatic
        // value, while 5 is kept as it is.
        if (reqid > IPSEC_MANUAL_REQID_MAX) {
            key_dprintf("key_msg2sp: reqid=%d range violation, updated by kernel.\n", reqid);
            reqid = 0;
        }
        if (reqid == 0) {
            reqid = key_newreqid();
            // The chosen reqid goes back into the record itself. key_spdadd later gathers its
            // reply from the same extension, so the sender sees the number that the request really
            // carries.
            put_le16(rec, SADB_X_IPSECREQUEST_REQID, static_cast<uint16_t>(reqid));
        }
        isr->saidx.reqid = reqid;
        break;
    }
    default:
        key_dprintf("key_msg2sp: invalid level=%u\n", level);
        return EINVAL;
    }
    isr->level = level;
    // The end-points are optional. A record of just the fixed size leaves both addresses zeroed,
    // and a zero sa_len is what tunnel_family_ok and request_len take as "no address".
    if (rlen > SADB_X_IPSECREQUEST_SIZE) {
        const uint8_t *src = rec + SADB_X_IPSECREQUEST_SIZE;
        size_t room = rlen - SADB_X_IPSECREQUEST_SIZE;
        // The order of the two tests matters: the second address is located by the length of the
        // first, which must have passed already. With 32 bytes of room and an IPv4 source of 16,
        // the destination is checked against the remaining 16.
        if (!endpoint_ok(src, room) || !endpoint_ok(src + src[PFKEY_SA_LEN], room - src[PFKEY_SA_LEN])) {
            key_dprintf("key_msg2sp: invalid request address length.\n");
            return EINVAL;
        }
        const uint8_t *dst = src + src[PFKEY_SA_LEN];
        std::memcpy(&isr->saidx.src, src, src[PFKEY_SA_LEN]);
        std::memcpy(&isr->saidx.dst, dst, dst[PFKEY_SA_LEN]);
    }
    return 0;
}

// Walks the records that follow the fixed policy header and links one request per record, in
// message order. On an error the requests built so far stay linked to sp, and the caller disposes
// of them through free_partial.
int parse_requests(struct secpolicy *sp, uint8_t *xpl, size_t len)
{
    struct ipsecrequest **tail = &sp->req;
    size_t off = SADB_X_POLICY_SIZE;
    while (off < len) {
        size_t tlen = len - off;
        if (tlen < SADB_X_IPSECREQUEST_SIZE) {
            key_dprintf("key_msg2sp: invalid ipsecrequest length.\n");
            return EINVAL;
        }
        uint8_t *rec = xpl + off;
        size_t rlen = get_le16(rec, SADB_X_IPSECREQUEST_LEN);
        // A record at least as long as its fixed part also guarantees that off moves forward; a
        // length of 0 would otherwise loop for ever.
        if (rlen < SADB_X_IPSECREQUEST_SIZE) {
            key_dprintf("key_msg2sp: invalid ipsecrequest length.\n");
            return EINVAL;
        }
        // Both values are unsigned, so the record is compared with what is left before off is
        // advanced past it.
        if (rlen > tlen) {
            key_dprintf("key_msg2sp: becoming tlen < 0.\n");
            return EINVAL;
        }
        // M_ZERO matters: parse_request leaves the reqid and the addresses untouched when the
        // record does not supply them.
        auto *isr = static_cast<struct ipsecrequest *>(
            malloc_bsd(sizeof(struct ipsecrequest), M_SECA, M_NOWAIT | M_ZERO));
        if (isr == nullptr) {
            key_dprintf("key_msg2sp: No more memory.\n");
            return ENOBUFS;
        }
        *tail = isr;
        // The request is linked before it is parsed, so a record refused by parse_request is still
        // reachable from sp when the policy is given up.
        tail = &isr->next;
        isr->sp = sp;
        if (int error = parse_request(rec, rlen, isr))
            return error;
        off += rlen;
    }
    return 0;
}

// Searches all the lists, since ids are unique across directions. Dead policies still linked do
// not count, so their ids can be given out again.
bool id_in_use(uint32_t id)
{
    for (const auto &l : sptree)
        for (struct secpolicy *sp = l.first; sp != nullptr; sp = sp->sp_next)
            if (sp->state != IPSEC_SPSTATE_DEAD && sp->id == id)
                return true;
    return false;
}

// Tries the numbers after the last id, at most key_spi_trycnt of them, and returns 0 when none is
// free. From 0xffffffff the counter goes to 1, because 0 is the failure value that key_spdadd
// tests for.
uint32_t key_getnewspid()
{
    for (int count = key_spi_trycnt; count > 0; count--) {
        key_policy_id = key_policy_id == 0xffffffffu ? 1 : key_policy_id + 1;
        if (!id_in_use(key_policy_id))
            return key_policy_id;
    }
    key_dprintf("key_getnewspid: to allocate policy id is failed.\n");
    return 0;
}

// The selector a policy message names.
void message_selector(const key_msghdr *mhp, struct secpolicyindex *spidx)
{
    // Clears the whole selector first, so the bytes behind a short address are zero and not stack
    // contents.
    std::memset(spidx, 0, sizeof *spidx);
    const uint8_t *src = mhp->ext[SADB_EXT_ADDRESS_SRC], *dst = mhp->ext[SADB_EXT_ADDRESS_DST];
    spidx->dir = mhp->ext[SADB_X_EXT_POLICY][SADB_X_POLICY_DIR];
    const uint8_t *ssa = sadb_address_sa(src), *dsa = sadb_address_sa(dst);
    std::memcpy(&spidx->src, ssa, ssa[PFKEY_SA_LEN] > PFKEY_SA_MAXLEN ? PFKEY_SA_MAXLEN : ssa[PFKEY_SA_LEN]);
    std::memcpy(&spidx->dst, dsa, dsa[PFKEY_SA_LEN] > PFKEY_SA_MAXLEN ? PFKEY_SA_MAXLEN : dsa[PFKEY_SA_LEN]);
    // Prefix lengths come from each address extension, but the upper-layer protocol is taken from
    // the source one alone.
    spidx->prefs = src[SADB_ADDRESS_PREFIXLEN];
    spidx->prefd = dst[SADB_ADDRESS_PREFIXLEN];
    spidx->ul_proto = src[SADB_ADDRESS_PROTO];
}

// Must succeed before message_selector runs, which reads all three extensions without testing for
// their presence.
bool has_selector(const key_msghdr *mhp)
{
    return mhp->has(SADB_EXT_ADDRESS_SRC, SADB_ADDRESS_SIZE) && mhp->has(SADB_EXT_ADDRESS_DST, SADB_ADDRESS_SIZE) &&
           mhp->has(SADB_X_EXT_POLICY, SADB_X_POLICY_SIZE);
}

// The direction comes from the message and later indexes sptree in key_spdadd, so it is checked
// before that.
bool valid_dir(uint8_t dir) { return dir == IPSEC_DIR_INBOUND || dir == IPSEC_DIR_OUTBOUND; }

// Tunnel end-points of the first request are of the selector's family.
bool tunnel_family_ok(const struct secpolicy *sp)
{
    // A policy without requests passes, and so does a request without end-points; only addresses
    // that are present are compared.
    const struct ipsecrequest *isr = sp->req;
    if (isr == nullptr)
        return true;
    uint8_t family = sp->spidx.src.sa.sa_family;
    for (const union sockaddr_union *a : {&isr->saidx.src, &isr->saidx.dst})
        if (a->sa.sa_len != 0 && a->sa.sa_family != family)
            return false;
    return true;
}

// Connections and the IP flow cache remember earlier policy decisions. Each change to the lists
// must end with this call, or traffic could go on following a policy that was replaced or removed.
void invalidate_caches()
{
    ipsec_invalpcbcacheall();
    ipflow_invalidate_all();
}

}  // namespace

extern "C" struct secpolicy *key_msg2sp(const uint8_t *xpl_in, size_t len, int *error)
{
    // The records' automatic reqids are written back into the caller's extension.
    auto *xpl = const_cast<uint8_t *>(xpl_in);
    // The extension length is held in 8-byte units and must agree exactly with the caller's len: a
    // field of 2 means 16 bytes. The record walk relies on this len as its limit.
    if (len < SADB_X_POLICY_SIZE || PFKEY_UNUNIT(get_le16(xpl, SADB_EXT_LEN)) != len) {
        key_dprintf("key_msg2sp: Invalid msg length.\n");
        *error = EINVAL;
        return nullptr;
    }
    // The result carries only the direction, type and requests. The id, full selector, times and
    // list membership are left to the caller, as key_spdadd shows.
    struct secpolicy *sp = KEY_NEWSP();
    if (sp == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    sp->spidx.dir = xpl[SADB_X_POLICY_DIR];
    sp->policy = get_le16(xpl, SADB_X_POLICY_TYPE);
    // Entrust and bypass are accepted here, although key_spdadd refuses them, because this
    // conversion also serves per-socket policies. Only the IPsec type has its records read.
    switch (sp->policy) {
    case IPSEC_POLICY_DISCARD:
    case IPSEC_POLICY_NONE:
    case IPSEC_POLICY_ENTRUST:
    case IPSEC_POLICY_BYPASS:
        break;
    case IPSEC_POLICY_IPSEC:
        if (int e = parse_requests(sp, xpl, len)) {
            free_partial(sp);
            *error = e;
            return nullptr;
        }
        break;
    default:
        key_dprintf("key_msg2sp: invalid policy type.\n");
        free_partial(sp);
        *error = EINVAL;
        return nullptr;
    }
    *error = 0;
    return sp;
}

namespace {

// The two addresses are packed together and the sum is padded to 8 bytes, not each one alone: two
// IPv4 addresses take 32, two IPv6 take 56, and one of each makes 44, padded to 48.
size_t request_len(const struct ipsecrequest *isr)
{
    return SADB_X_IPSECREQUEST_SIZE + PFKEY_ALIGN8(static_cast<size_t>(isr->saidx.src.sa.sa_len) +
                                                   isr->saidx.dst.sa.sa_len);
}

void put_policy(key_buf &b, const struct secpolicy *sp)
{
    // The total is summed first so that the extension can be reserved in one piece. The second
    // loop must use the same request_len for each record, or it would leave the reserved space.
    size_t len = SADB_X_POLICY_SIZE;
    for (const struct ipsecrequest *isr = sp->req; isr != nullptr; isr = isr->next)
        len += request_len(isr);
    uint8_t *p = b.put(len);
    // A failed reservation is not reported here; callers find it through the buffer's state, as
    // key_sp2msg does with ok().
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, len, SADB_X_EXT_POLICY);
    put_le16(p, SADB_X_POLICY_TYPE, sp->policy);
    p[SADB_X_POLICY_DIR] = sp->spidx.dir;
    put_le32(p, SADB_X_POLICY_ID, sp->id);
    uint8_t *r = p + SADB_X_POLICY_SIZE;
    for (const struct ipsecrequest *isr = sp->req; isr != nullptr; isr = isr->next) {
        size_t rlen = request_len(isr);
        put_le16(r, SADB_X_IPSECREQUEST_LEN, static_cast<uint16_t>(rlen));
        put_le16(r, SADB_X_IPSECREQUEST_PROTO, isr->saidx.proto);
        r[SADB_X_IPSECREQUEST_MODE] = isr->saidx.mode;
        r[SADB_X_IPSECREQUEST_LEVEL] = static_cast<uint8_t>(isr->level);
        // Automatic reqids stop at 65535, so the cast to 16 bits loses nothing of them.
        put_le16(r, SADB_X_IPSECREQUEST_REQID, static_cast<uint16_t>(isr->saidx.reqid));
        uint8_t *a = r + SADB_X_IPSECREQUEST_SIZE;
        std::memcpy(a, &isr->saidx.src, isr->saidx.src.sa.sa_len);
        std::memcpy(a + isr->saidx.src.sa.sa_len, &isr->saidx.dst, isr->saidx.dst.sa.sa_len);
        r += rlen;
    }
}

}  // namespace

extern "C" struct mbuf *key_sp2msg(const struct secpolicy *sp)
{
    key_buf b;
    put_policy(b, sp);
    if (!b.ok())
        return nullptr;
    return key_mbuf_from(b.data(), b.len());
}

struct mbuf *key_setdumpsp(struct secpolicy *sp, uint8_t type, uint32_t seq, uint32_t pid)
{
    // Builds header, source, destination and policy in that order. The reference count, cut to 16
    // bits, is passed along with the header.
    key_buf b;
    key_setsadbmsg(b, type, SADB_SATYPE_UNSPEC, seq, pid, static_cast<uint16_t>(sp->refcnt));
    key_setsadbaddr(b, SADB_EXT_ADDRESS_SRC, &sp->spidx.src.sa, sp->spidx.prefs, sp->spidx.ul_proto);
    key_setsadbaddr(b, SADB_EXT_ADDRESS_DST, &sp->spidx.dst.sa, sp->spidx.prefd, sp->spidx.ul_proto);
    put_policy(b, sp);
    return b.to_mbuf();
}

// Policy lifetimes and the policy-expire message need the extension of a policy in a reply.
void key_put_policy(key_buf &b, const struct secpolicy *sp) { put_policy(b, sp); }

int key_spdadd(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    // The hard lifetime may be left out, but if present it must have exactly the expected size,
    // since its fields are read further down without another test.
    if (!has_selector(mhp) ||
        (mhp->ext[SADB_EXT_LIFETIME_HARD] != nullptr && mhp->extlen[SADB_EXT_LIFETIME_HARD] != SADB_LIFETIME_SIZE)) {
        key_dprintf("key_spdadd: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    uint8_t *xpl = mhp->ext[SADB_X_EXT_POLICY];
    struct secpolicyindex spidx;
    message_selector(mhp, &spidx);
    if (!valid_dir(spidx.dir)) {
        key_dprintf("key_spdadd: Invalid SP direction.\n");
        return key_senderror(so, m, EINVAL);
    }
    uint16_t ptype = get_le16(xpl, SADB_X_POLICY_TYPE);
    if (ptype == IPSEC_POLICY_ENTRUST || ptype == IPSEC_POLICY_BYPASS) {
        key_dprintf("key_spdadd: Invalid policy type.\n");
        return key_senderror(so, m, EINVAL);
    }
    // An add or update with the IPsec type needs at least one request record. Set-index is exempt
    // and may install the policy with none.
    if (mhp->type() != SADB_X_SPDSETIDX && ptype == IPSEC_POLICY_IPSEC &&
        mhp->extlen[SADB_X_EXT_POLICY] <= SADB_X_POLICY_SIZE) {
        key_dprintf("key_spdadd: some policy requests part required.\n");
        return key_senderror(so, m, EINVAL);
    }
    // Add and set-index refuse a selector that is already taken; only update replaces it. The
    // reference from the lookup is released on both paths.
    if (struct secpolicy *old = key_getsp(&spidx)) {
        if (mhp->type() != SADB_X_SPDUPDATE) {
            KEY_FREESP(&old);
            key_dprintf("key_spdadd: a SP entry exists already.\n");
            return key_senderror(so, m, EEXIST);
        }
        key_sp_kill(old);
        KEY_FREESP(&old);
    }
    int error;
    // This may write automatic reqids into the request, so it has to come before the reply is
    // gathered from it.
    struct secpolicy *sp = key_msg2sp(xpl, static_cast<size_t>(mhp->extlen[SADB_X_EXT_POLICY]), &error);
    if (sp == nullptr)
        return key_senderror(so, m, error);
    if ((sp->id = key_getnewspid()) == 0) {
        KEY_FREESP(&sp);
        return key_senderror(so, m, ENOBUFS);
    }
    // Replaces the selector that so far held just the direction. The family check below reads
    // sp->spidx, so it depends on this line.
    sp->spidx = spidx;
    // Source and destination must agree in family and length. The policy is not yet on a list, so
    // a refusal only has to drop it.
    if (spidx.src.sa.sa_family != spidx.dst.sa.sa_family || spidx.src.sa.sa_len != spidx.dst.sa.sa_len ||
        !tunnel_family_ok(sp)) {
        KEY_FREESP(&sp);
        return key_senderror(so, m, EINVAL);
    }
    uint64_t now = key_now();
    sp->created = now;
    sp->lastused = now;
    // The add time becomes lifetime and the use time becomes validtime. Without the extension both
    // keep what KEY_NEWSP gave them.
    if (const uint8_t *lft = mhp->ext[SADB_EXT_LIFETIME_HARD]) {
        sp->lifetime = static_cast<uint32_t>(get_le64(lft, SADB_LIFETIME_ADDTIME));
        sp->validtime = static_cast<uint32_t>(get_le64(lft, SADB_LIFETIME_USETIME));
    }
    // Set before the policy is linked, so it is never on the list without being alive.
    sp->state = IPSEC_SPSTATE_ALIVE;
    sp_tailq::append(&sptree[spidx.dir], sp);
    // An update also restarts the acquire record for this selector, if there is one, with a fresh
    // time and a count of zero.
    if (mhp->type() == SADB_X_SPDUPDATE) {
        if (struct spacq *acq = key_getspacq(&spidx)) {
            acq->created = now;
            acq->count = 0;
        }
    }
    invalidate_caches();
    key_buf b;
    // The 0 stands for the message header. The policy extension must come right after it, because
    // the id is patched in at SADB_MSG_SIZE.
    key_gather(b, mhp, {0, SADB_X_EXT_POLICY, SADB_EXT_LIFETIME_HARD, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
    if (b.ok())
        put_le32(b.data() + SADB_MSG_SIZE, SADB_X_POLICY_ID, sp->id);
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

int key_spddelete(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    if (!has_selector(mhp)) {
        key_dprintf("key_spddelete: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secpolicyindex spidx;
    message_selector(mhp, &spidx);
    if (!valid_dir(spidx.dir)) {
        key_dprintf("key_spddelete: Invalid SP direction.\n");
        return key_senderror(so, m, EINVAL);
    }
    struct secpolicy *sp = key_getsp(&spidx);
    if (sp == nullptr) {
        key_dprintf("key_spddelete: no SP found.\n");
        return key_senderror(so, m, EINVAL);
    }
    // Tells the listeners which id went away. It is written before the policy is released, and
    // before the reply copies the extension.
    put_le32(mhp->ext[SADB_X_EXT_POLICY], SADB_X_POLICY_ID, sp->id);
    key_sp_kill(sp);
    KEY_FREESP(&sp);
    invalidate_caches();
    key_buf b;
    key_gather(b, mhp, {0, SADB_X_EXT_POLICY, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST});
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

int key_spddelete2(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    if (!mhp->has(SADB_X_EXT_POLICY, SADB_X_POLICY_SIZE)) {
        key_dprintf("key_spddelete2: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    // Only the id in the extension is used; direction and type are not looked at, and no addresses
    // are needed.
    uint32_t id = get_le32(mhp->ext[SADB_X_EXT_POLICY], SADB_X_POLICY_ID);
    struct secpolicy *sp = key_getspbyid(id);
    if (sp == nullptr) {
        key_dprintf("key_spddelete2: no SP found id:%u.\n", id);
        return key_senderror(so, m, EINVAL);
    }
    key_sp_kill(sp);
    KEY_FREESP(&sp);
    invalidate_caches();
    key_buf b;
    key_gather(b, mhp, {0, SADB_X_EXT_POLICY});
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

int key_spdget(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    if (!mhp->has(SADB_X_EXT_POLICY, SADB_X_POLICY_SIZE)) {
        key_dprintf("key_spdget: invalid message is passed.\n");
        return key_senderror(so, m, EINVAL);
    }
    uint32_t id = get_le32(mhp->ext[SADB_X_EXT_POLICY], SADB_X_POLICY_ID);
    struct secpolicy *sp = key_getspbyid(id);
    if (sp == nullptr) {
        key_dprintf("key_spdget: no SP found id:%u.\n", id);
        return key_senderror(so, m, ENOENT);
    }
    struct mbuf *n = key_setdumpsp(sp, SADB_X_SPDGET, mhp->seq(), mhp->pid());
    // The reference is held until the reply has been built from the policy.
    KEY_FREESP(&sp);
    if (n == nullptr)
        return key_senderror(so, m, ENOBUFS);
    m_freem(m);
    return key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
}

// Every policy of the three lists in any state, in list order, the last with sequence 0.
struct mbuf *key_spd_records(uint8_t type, uint32_t pid, int *errp)
{
    // Counting first lets the records be numbered downwards: three policies get 2, 1 and 0, and
    // the 0 tells the reader that the dump is complete.
    uint32_t cnt = 0;
    for (const auto &l : sptree)
        for (struct secpolicy *sp = l.first; sp != nullptr; sp = sp->sp_next)
            cnt++;
    if (cnt == 0) {
        *errp = ENOENT;
        return nullptr;
    }
    struct mbuf *first = nullptr, **tailp = &first;
    for (const auto &l : sptree)
        for (struct secpolicy *sp = l.first; sp != nullptr; sp = sp->sp_next) {
            struct mbuf *n = key_setdumpsp(sp, type, --cnt, pid);
            if (n == nullptr) {
                // A partial dump is never returned. The records hang together by m_nextpkt, which
                // m_freem does not follow, so each is freed on its own.
                for (struct mbuf *r = first, *next; r != nullptr; r = next) {
                    next = r->m_nextpkt;
                    m_freem(r);
                }
                *errp = ENOBUFS;
                return nullptr;
            }
            *tailp = n;
            tailp = &n->m_nextpkt;
        }
    *errp = 0;
    return first;
}

int key_spddump(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    // Checked before any record is built, so a full receive buffer costs no work.
    if (key_recv_space(so) <= 0)
        return key_senderror(so, m, ENOBUFS);
    int error;
    struct mbuf *records = key_spd_records(SADB_X_SPDDUMP, mhp->pid(), &error);
    if (records == nullptr)
        return key_senderror(so, m, ENOENT);
    if ((error = key_sendup_records(so, records)) != 0)
        return key_senderror(so, m, error);
    // The request is kept until the records are delivered, because the error paths still hand it
    // to key_senderror.
    m_freem(m);
    return 0;
}

int key_spdflush(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    // Flush takes no extensions: the message must be the bare header.
    if (mhp->total() != SADB_MSG_SIZE)
        return key_senderror(so, m, EINVAL);
    for (auto &l : sptree)
        for (struct secpolicy *sp = l.first, *next; sp != nullptr; sp = next) {
            // The successor is read before the kill, since sp may not be usable afterwards.
            // Policies already dead are passed over, so none is killed twice.
            next = sp->sp_next;
            if (sp->state != IPSEC_SPSTATE_DEAD)
                key_sp_kill(sp);
        }
    invalidate_caches();
    key_buf b;
    key_copy_header(b, mhp);
    if (!b.ok())
        key_dprintf("key_spdflush: No more memory.\n");
    return key_reply(so, m, b, KEY_SENDUP_ALL);
}

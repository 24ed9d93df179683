// A written PF_KEY message: its base header and extensions checked, the combination of SA
// type, message type and addresses checked, and the handler of its type called. Structural
// faults fail the write (EINVAL, ENOBUFS) with no reply; every other refusal comes back to the
// sender as the message itself with its errno field set. Also the builders of replies.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netipsec/key_internal.h"

namespace {

// Accepted extension sizes in bytes by type; a maximum of 0 is unbounded, a minimum of 0 marks
// a type that is never accepted.
struct ext_size {
    // Both bounds are inclusive and count the whole extension with its header, in bytes. Equal
    // bounds fix the size, as for the SA extension.
    uint16_t min, max;
};
// Indexed by extension type, so a row put in the middle shifts the limits of the types after it.
// The two {0, 0} types are refused by a test on the type in key_align; the size test alone would
// let them through.
constexpr ext_size kExtSize[SADB_EXT_MAX + 1] = {
    {0, 0},                                          // reserved
    {SADB_SA_SIZE, SADB_SA_SIZE},                    // SA
    {SADB_LIFETIME_SIZE, SADB_LIFETIME_SIZE},        // current lifetime
    {SADB_LIFETIME_SIZE, SADB_LIFETIME_SIZE},        // hard lifetime
    {SADB_LIFETIME_SIZE, SADB_LIFETIME_SIZE},        // soft lifetime
    {SADB_ADDRESS_SIZE, 0},                          // source address
    {SADB_ADDRESS_SIZE, 0},                          // destination address
    {SADB_ADDRESS_SIZE, 0},                          // proxy address
    {SADB_KEY_SIZE, 0},                              // authentication key
    {SADB_KEY_SIZE, 0},                              // encryption key
    {SADB_IDENT_SIZE, 0},                            // source identity
    {SADB_IDENT_SIZE, 0},                            // destination identity
    {SADB_SENS_SIZE, 0},                             // sensitivity
    {SADB_PROP_SIZE, 0},                             // proposal
    {SADB_SUPPORTED_SIZE, 0},                        // supported authentication
    {SADB_SUPPORTED_SIZE, 0},                        // supported encryption
    {SADB_SPIRANGE_SIZE, SADB_SPIRANGE_SIZE},        // SPI range
    {0, 0},                                          // key-manager private: never
    {SADB_X_POLICY_SIZE, 0},                         // policy
    {SADB_X_SA2_SIZE, SADB_X_SA2_SIZE},              // SA extension 2
    {SADB_X_NAT_T_SIZE, SADB_X_NAT_T_SIZE},          // NAT-T type
    {SADB_X_NAT_T_SIZE, SADB_X_NAT_T_SIZE},          // NAT-T source port
    {SADB_X_NAT_T_SIZE, SADB_X_NAT_T_SIZE},          // NAT-T destination port
    {SADB_ADDRESS_SIZE, 0},                          // NAT-T initiator address
    {SADB_ADDRESS_SIZE, 0},                          // NAT-T responder address
    {SADB_X_NAT_T_SIZE, SADB_X_NAT_T_SIZE},          // NAT-T fragment size
};

// Indexed by message type. An empty slot, such as 8, makes key_parse answer EINVAL. Slots 13, 14
// and 20 share one handler.
constexpr key_handler kTypesw[SADB_MAX + 1] = {
    nullptr,        key_getspi,  key_update,       key_add,       key_delete,    key_get,
    key_acquire2,   key_register, nullptr,         key_flush,     key_dump,      key_promisc,
    nullptr,        key_spdadd,  key_spdadd,       key_spddelete, key_spdget,    nullptr,
    key_spddump,    key_spdflush, key_spdadd,      nullptr,       key_spddelete2, key_nat_map,
};

// Lists the messages that act on policies; check_satype refuses them when they name a concrete SA
// type such as ESP.
bool is_policy_message(uint8_t type)
{
    switch (type) {
    case SADB_X_SPDUPDATE:
    case SADB_X_SPDADD:
    case SADB_X_SPDDELETE:
    case SADB_X_SPDGET:
    case SADB_X_SPDDUMP:
    case SADB_X_SPDFLUSH:
    case SADB_X_SPDSETIDX:
    case SADB_X_SPDDELETE2:
        return true;
    default:
        return false;
    }
}

// An extension that carries a socket address (at `hdr`) must hold exactly that address,
// rounded up to 8.
bool address_fits(const uint8_t *ext, int extlen, int hdr)
{
    // The length byte at hdr must lie inside the extension before it can be read.
    if (extlen < hdr + 1)
        return false;
    // A length byte of 28 needs exactly 32 bytes after the header, and one of 16 needs 16. A
    // longer extension is refused as well as a shorter one.
    return static_cast<size_t>(extlen) == hdr + PFKEY_ALIGN8(ext[hdr + PFKEY_SA_LEN]);
}

// Splits the message into its extensions: 0, or EINVAL with the counter moved.
int key_align(uint8_t *msg, int len, key_msghdr *mhp)
{
    // The walk starts behind the base header. pfkey_ext_next leaves off at the end of the
    // extension it reports, hence the start at off - extlen below.
    size_t off = SADB_MSG_SIZE;
    uint16_t type;
    size_t extlen;
    for (int r; (r = pfkey_ext_next(msg, static_cast<size_t>(len), &off, &type, &extlen)) != 0;) {
        if (r < 0) {
            pfkeystat.out_invlen++;
            return EINVAL;
        }
        uint8_t *ext = msg + off - extlen;
        // This also guards the array accesses below: type indexes ext, extoff, extlen and
        // kExtSize, and slot 0 already holds the base header.
        if (type == SADB_EXT_RESERVED || type > SADB_EXT_MAX || type == SADB_X_EXT_KMPRIVATE) {
            key_dprintf("key_align: invalid ext_type %u is passed.\n", type);
            pfkeystat.out_invexttype++;
            return EINVAL;
        }
        // Relies on key_parse having zeroed the structure. There is one slot for each type, so a
        // second extension would displace one already checked.
        if (mhp->ext[type] != nullptr) {
            key_dprintf("key_align: duplicate ext_type %u is passed.\n", type);
            pfkeystat.out_dupext++;
            return EINVAL;
        }
        int n = static_cast<int>(extlen);
        const ext_size &sz = kExtSize[type];
        bool ok = n >= sz.min && (sz.max == 0 || n <= sz.max);
        // ok is tested first here and in the identity check because both read fields that are sure
        // to exist only once the minimum size is met.
        if (ok && (type == SADB_EXT_ADDRESS_SRC || type == SADB_EXT_ADDRESS_DST || type == SADB_EXT_ADDRESS_PROXY))
            ok = address_fits(ext, n, SADB_ADDRESS_SIZE);
        if (ok && (type == SADB_EXT_IDENTITY_SRC || type == SADB_EXT_IDENTITY_DST) &&
            get_le16(ext, SADB_IDENT_TYPE) == SADB_X_IDENTTYPE_ADDR)
            ok = address_fits(ext, n, SADB_IDENT_SIZE);
        if (!ok) {
            pfkeystat.out_invlen++;
            return EINVAL;
        }
        // The pointer leads into the message itself, so it is good only as long as the mbuf that
        // holds it.
        mhp->ext[type] = ext;
        mhp->extoff[type] = static_cast<int>(off - extlen);
        mhp->extlen[type] = n;
    }
    return 0;
}

// SA type against message type: 0, or the errno of the reply.
int check_satype(uint8_t type, uint8_t satype)
{
    switch (satype) {
    case SADB_SATYPE_UNSPEC:
        // GETSPI through ACQUIRE, and EXPIRE, must name the SA type they work on. Others, such as
        // REGISTER, FLUSH and DUMP, may leave it open.
        if ((type >= SADB_GETSPI && type <= SADB_ACQUIRE) || type == SADB_EXPIRE) {
            key_dprintf("key_parse: must specify satype when msg type=%u.\n", type);
            return EINVAL;
        }
        return 0;
    case 1:   // the promiscuous flag's value
        if (type != SADB_X_PROMISC) {
            key_dprintf("key_parse: invalid type %u is passed.\n", satype);
            return EINVAL;
        }
        return 0;
    case SADB_SATYPE_AH:
    case SADB_SATYPE_ESP:
    case SADB_X_SATYPE_IPCOMP:
    case SADB_X_SATYPE_TCPSIGNATURE:
        if (is_policy_message(type)) {
            key_dprintf("key_parse: illegal satype=%u\n", type);
            return EINVAL;
        }
        return 0;
    case SADB_SATYPE_RSVP:
    case SADB_SATYPE_OSPFV2:
    case SADB_SATYPE_RIPV2:
    case SADB_SATYPE_MIP:
        key_dprintf("key_parse: type %u isn't supported.\n", satype);
        // A known but unsupported SA type gets its own errno, so the sender can tell it from an
        // unknown number, which gets EINVAL.
        return EOPNOTSUPP;
    default:
        key_dprintf("key_parse: invalid type %u is passed.\n", satype);
        return EINVAL;
    }
}

// The source and destination address extensions of one message agree: 0, or the errno.
int check_address_pair(const key_msghdr *mhp)
{
    // Both extensions must be present, which key_parse checks before the call. key_align has
    // already matched each address length to its extension, so the bytes read below are there.
    const uint8_t *src = mhp->ext[SADB_EXT_ADDRESS_SRC], *dst = mhp->ext[SADB_EXT_ADDRESS_DST];
    if (src[SADB_ADDRESS_PROTO] != dst[SADB_ADDRESS_PROTO]) {
        key_dprintf("key_parse: upper layer protocol mismatched.\n");
        return EINVAL;
    }
    const uint8_t *ssa = sadb_address_sa(src), *dsa = sadb_address_sa(dst);
    if (ssa[PFKEY_SA_FAMILY] != dsa[PFKEY_SA_FAMILY]) {
        key_dprintf("key_parse: address family mismatched.\n");
        return EINVAL;
    }
    if (ssa[PFKEY_SA_LEN] != dsa[PFKEY_SA_LEN]) {
        key_dprintf("key_parse: address struct size mismatched.\n");
        return EINVAL;
    }
    unsigned plen;
    // Equal lengths aren't enough: two addresses of the same wrong length would agree, so the
    // length is also held to the family's own. plen becomes the address width in bits.
    switch (ssa[PFKEY_SA_FAMILY]) {
    case PFKEY_AF_INET:
        if (ssa[PFKEY_SA_LEN] != PFKEY_SIN_LEN)
            return EINVAL;
        plen = 32;
        break;
    case PFKEY_AF_INET6:
        if (ssa[PFKEY_SA_LEN] != PFKEY_SIN6_LEN)
            return EINVAL;
        plen = 128;
        break;
    default:
        key_dprintf("key_parse: unsupported address family.\n");
        return EAFNOSUPPORT;
    }
    // Prefix lengths from 0 to plen pass, so 32 is the longest for IPv4 and 33 is refused.
    if (src[SADB_ADDRESS_PREFIXLEN] > plen || dst[SADB_ADDRESS_PREFIXLEN] > plen) {
        key_dprintf("key_parse: illegal prefixlen.\n");
        return EINVAL;
    }
    return 0;
}

// The message in one buffer of its own, or none (the chain is freed then).
struct mbuf *make_contiguous(struct mbuf *m)
{
    // A message already in one mbuf comes back as the same pointer, otherwise a new one does, so
    // the caller must go on with the result alone.
    if (m->m_next == nullptr)
        return m;
    int len = m->m_pkthdr.len;
    struct mbuf *n = m_gethdr(M_DONTWAIT, MT_DATA);
    // Up to MHLEN bytes fit in the mbuf itself. Beyond that one cluster is enough, since key_parse
    // has turned away lengths above mclbytes. M_EXT is the only sign that m_clget succeeded.
    if (n != nullptr && len > MHLEN) {
        m_clget(n, M_DONTWAIT);
        if ((n->m_flags & M_EXT) == 0) {
            m_free(n);
            n = nullptr;
        }
    }
    if (n == nullptr) {
        m_freem(m);
        return nullptr;
    }
    m_copydata(m, 0, len, mtod(n, void *));
    n->m_len = len;
    n->m_pkthdr.len = len;
    m_freem(m);
    return n;
}

}  // namespace

// Takes over m: each path frees it, passes it to key_senderror or gives it to the handler. The
// checks go from the header outward, because later steps index tables by type and follow the
// pointers collected in mh.
extern "C" int key_parse(struct mbuf *m, struct socket *so)
{
    // m_pullup frees the chain when it fails, so there is nothing left to free or to answer with.
    if (m->m_len < SADB_MSG_SIZE && (m = m_pullup(m, SADB_MSG_SIZE)) == nullptr)
        return ENOBUFS;
    uint8_t *msg = mtod(m, uint8_t *);
    if ((m->m_flags & M_PKTHDR) == 0) {
        key_dprintf("key_parse: invalid message length.\n");
        pfkeystat.out_invlen++;
        return key_senderror(so, m, EINVAL);
    }
    if (msg[SADB_MSG_VERSION] != PF_KEY_V2) {
        key_dprintf("key_parse: PF_KEY version %u is mismatched.\n", msg[SADB_MSG_VERSION]);
        pfkeystat.out_invver++;
        return key_senderror(so, m, EINVAL);
    }
    // Must come before the lookup in kTypesw, whose last slot is SADB_MAX.
    if (msg[SADB_MSG_TYPE] > SADB_MAX) {
        key_dprintf("key_parse: invalid type %u is passed.\n", msg[SADB_MSG_TYPE]);
        pfkeystat.out_invmsgtype++;
        return key_senderror(so, m, EINVAL);
    }
    if (m->m_pkthdr.len > mclbytes) {
        m_freem(m);
        return ENOBUFS;
    }
    if ((m = make_contiguous(m)) == nullptr)
        return ENOBUFS;
    // make_contiguous may have moved the data and freed the old chain, so the earlier msg must not
    // be used any more.
    msg = mtod(m, uint8_t *);
    key_msghdr mh;
    // A null entry in ext means that the extension is absent; key_align's test for duplicates and
    // the lookups after it depend on this.
    std::memset(&mh, 0, sizeof mh);
    mh.msg = msg;
    mh.ext[0] = msg;
    mh.extlen[0] = SADB_MSG_SIZE;
    if (int error = key_align(msg, m->m_pkthdr.len, &mh)) {
        m_freem(m);
        return error;
    }
    uint8_t type = msg[SADB_MSG_TYPE];
    if (int error = check_satype(type, msg[SADB_MSG_SATYPE])) {
        pfkeystat.out_invsatype++;
        return key_senderror(so, m, error);
    }
    // A message with only one of the two addresses skips the pair check, so a handler that needs
    // both has to test for them.
    if (mh.ext[SADB_EXT_ADDRESS_SRC] != nullptr && mh.ext[SADB_EXT_ADDRESS_DST] != nullptr) {
        if (int error = check_address_pair(&mh)) {
            pfkeystat.out_invaddr++;
            return key_senderror(so, m, error);
        }
    }
    key_handler h = kTypesw[type];
    if (h == nullptr) {
        pfkeystat.out_invmsgtype++;
        return key_senderror(so, m, EINVAL);
    }
    return h(so, m, &mh);
}

// The type and both ports are required; the other three extensions may be absent but must have the
// minimum size if present. A valid message is freed and gets 0 with no reply.
int key_nat_map(struct socket *so, struct mbuf *m, const key_msghdr *mhp)
{
    if (!mhp->has(SADB_X_EXT_NAT_T_TYPE, SADB_X_NAT_T_SIZE) || !mhp->has(SADB_X_EXT_NAT_T_SPORT, SADB_X_NAT_T_SIZE) ||
        !mhp->has(SADB_X_EXT_NAT_T_DPORT, SADB_X_NAT_T_SIZE)) {
        key_dprintf("key_nat_map: invalid message.\n");
        return key_senderror(so, m, EINVAL);
    }
    for (int t : {SADB_X_EXT_NAT_T_OAI, SADB_X_EXT_NAT_T_OAR, SADB_X_EXT_NAT_T_FRAG})
        if (mhp->ext[t] != nullptr && mhp->extlen[t] < SADB_X_NAT_T_SIZE) {
            key_dprintf("key_nat_map: invalid message\n");
            return key_senderror(so, m, EINVAL);
        }
    // Nothing is done with a new mapping; the console hears of them once a second at most.
    static struct timeval last;
    static const struct timeval every = {1, 0};
    if (ratecheck(&last, &every))
        printf("sadb_nat_map called\n");
    m_freem(m);
    return 0;
}

// ---- building replies ------------------------------------------------------------------------

key_buf::~key_buf()
{
    if (data_ != nullptr) {
        // Replies carry keys (GET, DUMP): nothing of them stays in freed memory.
        explicit_bzero(data_, len_);
        free_bsd(data_, M_SECA);
    }
}

// Reserves n bytes rounded up to 8 and zeroed, so padding goes out as zeros. The pointer is good
// until the next put, which may move the buffer. After one failed allocation every later put gives
// null and to_mbuf refuses, so the builders can simply return on null.
uint8_t *key_buf::put(size_t n)
{
    n = PFKEY_ALIGN8(n);
    if (failed_)
        return nullptr;
    // Capacity doubles from 256: with 240 bytes used and 24 more wanted, 264 doesn't fit and it
    // becomes 512.
    if (len_ + n > cap_) {
        size_t cap = cap_ == 0 ? 256 : cap_;
        while (cap < len_ + n)
            cap *= 2;
        auto *bigger = static_cast<uint8_t *>(malloc_bsd(cap, M_SECA, M_NOWAIT));
        if (bigger == nullptr) {
            failed_ = true;
            return nullptr;
        }
        if (data_ != nullptr) {
            std::memcpy(bigger, data_, len_);
            // The outgrown block may hold key bytes too, so it is wiped before it is freed.
            explicit_bzero(data_, len_);
            free_bsd(data_, M_SECA);
        }
        data_ = bigger;
        cap_ = cap;
    }
    uint8_t *p = data_ + len_;
    std::memset(p, 0, n);
    len_ += n;
    return p;
}

struct mbuf *key_buf::to_mbuf()
{
    // The length field has 16 bits and counts units, so 0xffff units is the longest message it can
    // express. A buffer shorter than the base header can't be a message.
    if (failed_ || len_ < SADB_MSG_SIZE || len_ > 0xffffu * PFKEY_UNIT)
        return nullptr;
    // These fields are written at the start of the buffer, so the header must have been the first
    // thing put. They also replace the length and errno of a header copied from a request.
    put_le16(data_, SADB_MSG_LEN, PFKEY_UNITS(len_));
    data_[SADB_MSG_ERRNO] = 0;
    return key_mbuf_from(data_, len_);
}

// Copies the bytes, so p stays with the caller. Empty input or a failed allocation gives null, and
// a half-built chain is freed from top.
struct mbuf *key_mbuf_from(const uint8_t *p, size_t len)
{
    if (len < 1)
        return nullptr;
    struct mbuf *top = m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr)
        return nullptr;
    top->m_pkthdr.len = static_cast<int>(len);
    top->m_pkthdr.rcvif = nullptr;
    struct mbuf *m = top;
    size_t room = MHLEN;
    for (size_t done = 0;;) {
        size_t left = len - done;
        // A cluster is taken only when it will be filled: mclbytes + 10 bytes make one cluster and
        // one small mbuf with 10. A shorter rest is spread over small mbufs.
        if (left >= static_cast<size_t>(mclbytes)) {
            m_clget(m, M_DONTWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(top);
                return nullptr;
            }
            room = static_cast<size_t>(mclbytes);
        }
        size_t n = left < room ? left : room;
        std::memcpy(mtod(m, void *), p + done, n);
        m->m_len = static_cast<int>(n);
        done += n;
        if (done == len)
            return top;
        struct mbuf *next = m_get(M_DONTWAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(top);
            return nullptr;
        }
        m->m_next = next;
        m = next;
        // Undoes the room of a cluster or of the first mbuf, which has less space because of its
        // packet header.
        room = MLEN;
    }
}

// Length and errno are left at 0 here; to_mbuf fills in the length once the whole reply is known.
void key_setsadbmsg(key_buf &b, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid, uint16_t reserved)
{
    uint8_t *p = b.put(SADB_MSG_SIZE);
    if (p == nullptr)
        return;
    struct sadb_msg_host h = {};
    h.version = PF_KEY_V2;
    h.type = type;
    h.satype = satype;
    h.reserved = reserved;
    h.seq = seq;
    h.pid = pid;
    sadb_msg_encode(p, &h);
}

void key_copy_header(key_buf &b, const key_msghdr *mhp)
{
    if (uint8_t *p = b.put(SADB_MSG_SIZE))
        std::memcpy(p, mhp->msg, SADB_MSG_SIZE);
}

void key_setsadbaddr(key_buf &b, uint16_t exttype, const struct sockaddr *sa, uint8_t prefixlen, uint16_t ul_proto)
{
    // Caps the copy at PFKEY_SA_MAXLEN. The extension grows by the rounded length, so an address
    // of 28 bytes takes 32 with zero padding.
    size_t salen = sa->sa_len > PFKEY_SA_MAXLEN ? PFKEY_SA_MAXLEN : sa->sa_len;
    size_t len = SADB_ADDRESS_SIZE + PFKEY_ALIGN8(salen);
    uint8_t *p = b.put(len);
    if (p == nullptr)
        return;
    // 255 asks for the full prefix of the family: 128 for IPv6, 32 otherwise.
    // send_supersede_delete uses it for both addresses.
    if (prefixlen == 255)
        prefixlen = sa->sa_family == PFKEY_AF_INET6 ? 128 : 32;
    sadb_ext_put_header(p, len, exttype);
    p[SADB_ADDRESS_PROTO] = static_cast<uint8_t>(ul_proto);
    p[SADB_ADDRESS_PREFIXLEN] = prefixlen;
    std::memcpy(p + SADB_ADDRESS_SIZE, sa, salen);
}

// The SPI is kept in network order and goes out without a swap, unlike the flags, which are
// written little-endian. An SA without replay state reports a window of 0.
void key_setsadbsa(key_buf &b, const struct secasv *sav)
{
    uint8_t *p = b.put(SADB_SA_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_SA_SIZE, SADB_EXT_SA);
    sadb_sa_put_spi_net(p, sav->spi);
    p[SADB_SA_REPLAY] = sav->replay != nullptr ? static_cast<uint8_t>(sav->replay->wsize) : 0;
    p[SADB_SA_STATE] = sav->state;
    p[SADB_SA_AUTH] = sav->alg_auth;
    p[SADB_SA_ENCRYPT] = sav->alg_enc;
    put_le32(p, SADB_SA_FLAGS, sav->flags);
}

void key_setsadbxsa2(key_buf &b, uint8_t mode, uint32_t seq, uint32_t reqid)
{
    uint8_t *p = b.put(SADB_X_SA2_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_X_SA2_SIZE, SADB_X_EXT_SA2);
    p[SADB_X_SA2_MODE] = mode;
    put_le32(p, SADB_X_SA2_SEQUENCE, seq);
    put_le32(p, SADB_X_SA2_REQID, reqid);
}

// The port is already in network order and is copied byte for byte; exttype says which of the two
// ports it is.
void key_setsadbxport(key_buf &b, uint16_t port_net, uint16_t exttype)
{
    uint8_t *p = b.put(SADB_X_NAT_T_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_X_NAT_T_SIZE, exttype);
    std::memcpy(p + SADB_X_NAT_T_PORT_PORT, &port_net, 2);
}

void key_setsadbxtype(key_buf &b, uint8_t type)
{
    uint8_t *p = b.put(SADB_X_NAT_T_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_X_NAT_T_SIZE, SADB_X_EXT_NAT_T_TYPE);
    p[SADB_X_NAT_T_TYPE_TYPE] = type;
}

// One layout serves the current, hard and soft lifetimes, told apart by exttype alone.
void key_setsadblifetime(key_buf &b, uint16_t exttype, const struct sadb_lifetime_rec *lt)
{
    uint8_t *p = b.put(SADB_LIFETIME_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_LIFETIME_SIZE, exttype);
    put_le32(p, SADB_LIFETIME_ALLOCATIONS, lt->sadb_lifetime_allocations);
    put_le64(p, SADB_LIFETIME_BYTES, lt->sadb_lifetime_bytes);
    put_le64(p, SADB_LIFETIME_ADDTIME, lt->sadb_lifetime_addtime);
    put_le64(p, SADB_LIFETIME_USETIME, lt->sadb_lifetime_usetime);
}

void key_setsadbkey(key_buf &b, uint16_t exttype, const struct seckey *key)
{
    // sadb_key_len counts units with the extension header included, so 3 means 24 bytes in all. It
    // must cover at least the header, since the number of key bytes is an unsigned difference.
    size_t len = static_cast<size_t>(key->sadb_key_len) * PFKEY_UNIT;
    uint8_t *p = b.put(len);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, len, exttype);
    put_le16(p, SADB_KEY_BITS, key->sadb_key_bits);
    std::memcpy(p + SADB_KEY_SIZE, _KEYBUF(key), len - SADB_KEY_SIZE);
}

// Writes the fixed part of the extension only, with no requests behind it.
void key_setsadbxpolicy(key_buf &b, uint16_t type, uint8_t dir, uint32_t id)
{
    uint8_t *p = b.put(SADB_X_POLICY_SIZE);
    if (p == nullptr)
        return;
    sadb_ext_put_header(p, SADB_X_POLICY_SIZE, SADB_X_EXT_POLICY);
    put_le16(p, SADB_X_POLICY_TYPE, type);
    p[SADB_X_POLICY_DIR] = dir;
    put_le32(p, SADB_X_POLICY_ID, id);
}

// Copies parts of the request into a reply in the order listed. 0 stands for the base header and
// has to come first for to_mbuf. A type the request lacks is skipped silently, so a caller that
// depends on one must check for it.
void key_gather(key_buf &b, const key_msghdr *mhp, std::initializer_list<int> types)
{
    for (int t : types) {
        if (t == 0) {
            key_copy_header(b, mhp);
            continue;
        }
        if (mhp->ext[t] == nullptr)
            continue;
        if (uint8_t *p = b.put(static_cast<size_t>(mhp->extlen[t])))
            std::memcpy(p, mhp->ext[t], static_cast<size_t>(mhp->extlen[t]));
    }
}

// The encapsulation table: entries, the radix heads, and IPv4 input.
#include "sys/netinet/ip_encap.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/domain.h"

extern "C" {
// Address entries and function entries share this list, newest first. Address entries are also in
// the radix tree of their family.
struct encaptab_list encaptab;
}

namespace {

// Both stay null until encap_init has run, and until then encap_add refuses every address entry.
struct radix_head *encap_heads[2];  // IPv4 address entries, IPv6 address entries

int head_index(int af)
{
    return af == AF_INET ? 0 : af == AF_INET6 ? 1 : -1;
}

// The key length and where the two socket addresses go in a key of family af; 0 when unknown.
struct key_layout {
    int len, local, remote, salen;
};
constexpr key_layout kLayouts[2] = {
    {ENCAP_KEYLEN4, ENCAP_KEY4_LOCAL, ENCAP_KEY4_REMOTE, static_cast<int>(sizeof(struct sockaddr_in))},
    {ENCAP_KEYLEN6, ENCAP_KEY6_LOCAL, ENCAP_KEY6_REMOTE, ENCAP_SIN6_LEN},
};

// Both addresses present, of family af, of its length and of equal lengths.
bool addresses_fit(int af, const struct sockaddr *sp, const struct sockaddr *dp)
{
    // encap_attach depends on this test for more than validity: it makes the kLayouts index
    // non-negative and bounds the later copies by the room the key has for each address.
    int i = head_index(af);
    if (i < 0 || sp == nullptr || dp == nullptr)
        return false;
    if (sp->sa_len != dp->sa_len || sp->sa_family != af || dp->sa_family != af)
        return false;
    return sp->sa_len == kLayouts[i].salen;
}

// Equal over n bytes; a caller's null mask stands for all zero bytes.
bool bytes_equal(const void *stored, const void *given, size_t n)
{
    // The array is as long as the larger socket address, so n must not exceed ENCAP_SIN6_LEN.
    // addresses_fit has ensured that before is_duplicate calls here.
    static const uint8_t zeros[ENCAP_SIN6_LEN] = {};
    if (given == nullptr)
        given = zeros;
    return std::memcmp(stored, given, n) == 0;
}

bool is_duplicate(int af, int proto, const struct sockaddr *sp, const struct sockaddr *sm, const struct sockaddr *dp,
                  const struct sockaddr *dm)
{
    for (struct encaptab *ep = encaptab.lh_first; ep != nullptr; ep = ep->chain.le_next) {
        // Function entries have null src and dst, so they must be skipped before the comparisons
        // below. A different protocol is no duplicate here, but the tree key holds only a length
        // and the addresses, so the tree decides separately whether to accept it.
        if (ep->func != nullptr || ep->af != af || ep->proto != proto)
            continue;
        if (!bytes_equal(ep->src, sp, sp->sa_len) || !bytes_equal(ep->srcmask, sm, sp->sa_len))
            continue;
        if (ep->dst->sa_len != dp->sa_len)
            continue;
        if (bytes_equal(ep->dst, dp, dp->sa_len) && bytes_equal(ep->dstmask, dm, dp->sa_len))
            return true;
    }
    return false;
}

void list_insert(struct encaptab *ep)
{
    // le_prev holds the address of whichever pointer leads to the entry, the list head or a
    // neighbour's le_next. list_remove can therefore unlink without knowing which one it is.
    ep->chain.le_next = encaptab.lh_first;
    if (encaptab.lh_first != nullptr)
        encaptab.lh_first->chain.le_prev = &ep->chain.le_next;
    encaptab.lh_first = ep;
    ep->chain.le_prev = &encaptab.lh_first;
}

void list_remove(struct encaptab *ep)
{
    if (ep->chain.le_next != nullptr)
        ep->chain.le_next->chain.le_prev = ep->chain.le_prev;
    *ep->chain.le_prev = ep->chain.le_next;
    ep->chain.le_next = nullptr;
    ep->chain.le_prev = nullptr;
}

bool on_list(const struct encaptab *ep)
{
    // Only the pointer values are compared and ep itself is not read, so encap_detach can call
    // this before it trusts the handle.
    for (struct encaptab *p = encaptab.lh_first; p != nullptr; p = p->chain.le_next)
        if (p == ep)
            return true;
    return false;
}

void free_entry(struct encaptab *ep)
{
    // The mask reference lives inside the entry and must be given up before the entry is freed.
    // The null tests below let encap_attach use this function when just one of the two buffers was
    // obtained.
    rn_mask_release(ep->nodes[0].rn_mask);
    if (ep->addrpack != nullptr)
        free_bsd(ep->addrpack, M_NETADDR);
    if (ep->maskpack != nullptr)
        free_bsd(ep->maskpack, M_NETADDR);
    free_bsd(ep, M_NETADDR);
}

// Links the entry and adds its key to the tree; false (unlinked again) when the tree refuses.
bool encap_add(struct encaptab *ep)
{
    struct radix_head *rnh = encap_head_of(ep->af);
    if (rnh == nullptr)
        return false;
    list_insert(ep);
    // The tree links through ep->nodes and refers to the two packs, so all three must stay in
    // place while the entry is attached.
    if (rnh->rnh_addaddr(ep->addrpack, ep->maskpack, rnh, ep->nodes) == nullptr) {
        list_remove(ep);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

struct radix_head *encap_head_of(int af)
{
    int i = head_index(af);
    return i < 0 ? nullptr : encap_heads[i];
}

struct encaptab *encap_of_node(struct radix_node *rn)
{
    // Root nodes belong to the tree head, not to an entry, so casting one would yield a bogus
    // encaptab. For other nodes the cast relies on nodes being at the start of the struct.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT))
        return nullptr;
    return reinterpret_cast<struct encaptab *>(rn);
}

int encap_setkeylen(void)
{
    // The limit is only raised, so a larger value set for another table survives.
    if (max_keylen < ENCAP_KEYLEN6)
        max_keylen = ENCAP_KEYLEN6;
    return max_keylen;
}

void encap_init(void)
{
    static bool done;
    // The protocol switch names this function for both IPv4 and IPv6 encapsulation, so later calls
    // return here once setup has succeeded.
    if (done)
        return;
    rn_init();
    bool ok = true;
    for (struct radix_head *&h : encap_heads) {
        void *head = h;
        // The call stands left of the && so that the second head is still tried when the first
        // fails. done then stays false, and the next call tries again.
        ok = rn_inithead(&head, ENCAP_KEY_OFFSET_BITS) != 0 && ok;
        h = static_cast<struct radix_head *>(head);
    }
    done = ok;
}

const struct encaptab *encap_lookup_key(int af, const uint8_t *key, struct mbuf *m, int off, int proto)
{
    struct radix_head *rnh = encap_head_of(af);
    const struct encaptab *best = nullptr;
    int strength = 0;
    if (rnh != nullptr) {
        if (struct encaptab *ep = encap_of_node(rnh->rnh_matchaddr(key, rnh, nullptr))) {
            best = ep;
            strength = encap_mask_matchlen(ep->srcmask) + encap_mask_matchlen(ep->dstmask);
        }
    }
    for (struct encaptab *ep = encaptab.lh_first; ep != nullptr; ep = ep->chain.le_next) {
        // A negative proto in an entry accepts every protocol.
        if (ep->af != af || (ep->proto >= 0 && ep->proto != proto) || ep->func == nullptr)
            continue;
        int s = ep->func(m, off, proto, ep->arg);
        // The comparison is strict: against a tree match of 64 a function must return at least 65,
        // and with no tree match at least 1, so 0 means no match. Of equal function entries the
        // newest wins, as the list starts with it.
        if (s > strength) {
            strength = s;
            best = ep;
        }
    }
    return best;
}

int encap_mask_matchlen(const struct sockaddr *sa)
{
    if (sa == nullptr)
        return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(sa);
    int len = 0;
    for (int i = 2; i < sa->sa_len; i++)
        if (p[i] != 0)
            len += 8;
    return len;
}

const struct encaptab *encap_attach(int af, int proto, const struct sockaddr *sp, const struct sockaddr *sm,
                                    const struct sockaddr *dp, const struct sockaddr *dm, const struct protosw *psw,
                                    void *arg)
{
    if (!addresses_fit(af, sp, dp))
        return nullptr;
    if (is_duplicate(af, proto, sp, sm, dp, dm))
        return nullptr;
    const key_layout &k = kLayouts[head_index(af)];
    auto *ep = static_cast<struct encaptab *>(malloc_bsd(sizeof(struct encaptab), M_NETADDR, M_NOWAIT | M_ZERO));
    if (ep == nullptr)
        return nullptr;
    // Zeroed memory matters here: bytes outside the addresses take part in the key, and a null sm
    // or dm leaves its part of the mask zero, which matches any address.
    ep->addrpack = static_cast<uint8_t *>(malloc_bsd(size_t(k.len), M_NETADDR, M_NOWAIT | M_ZERO));
    ep->maskpack = static_cast<uint8_t *>(malloc_bsd(size_t(k.len), M_NETADDR, M_NOWAIT | M_ZERO));
    if (ep->addrpack == nullptr || ep->maskpack == nullptr) {
        free_entry(ep);
        return nullptr;
    }
    ep->af = af;
    ep->proto = proto;
    // The radix code reads the first byte of a key as its length, so both packs carry the full key
    // length there.
    ep->addrpack[0] = ep->maskpack[0] = static_cast<uint8_t>(k.len);
    ep->src = reinterpret_cast<struct sockaddr *>(ep->addrpack + k.local);
    ep->dst = reinterpret_cast<struct sockaddr *>(ep->addrpack + k.remote);
    ep->srcmask = reinterpret_cast<struct sockaddr *>(ep->maskpack + k.local);
    ep->dstmask = reinterpret_cast<struct sockaddr *>(ep->maskpack + k.remote);
    std::memcpy(ep->src, sp, sp->sa_len);
    std::memcpy(ep->dst, dp, dp->sa_len);
    if (sm != nullptr)
        std::memcpy(ep->srcmask, sm, sp->sa_len);
    if (dm != nullptr)
        std::memcpy(ep->dstmask, dm, dp->sa_len);
    ep->psw = psw;
    ep->arg = arg;
    // A refusal has already been undone on the list, so only the memory remains to be freed. On
    // success the returned pointer is the handle encap_detach expects.
    if (!encap_add(ep)) {
        free_entry(ep);
        return nullptr;
    }
    return ep;
}

const struct encaptab *encap_attach_func(int af, int proto, encap_match_fn func, const struct protosw *psw, void *arg)
{
    if (func == nullptr || head_index(af) < 0)
        return nullptr;
    auto *ep = static_cast<struct encaptab *>(malloc_bsd(sizeof(struct encaptab), M_NETADDR, M_NOWAIT | M_ZERO));
    if (ep == nullptr)
        return nullptr;
    ep->af = af;
    ep->proto = proto;
    ep->func = func;
    ep->psw = psw;
    ep->arg = arg;
    // Having no key, the entry goes on the list alone. Nothing checks for duplicates, so attaching
    // the same function twice gives two entries.
    list_insert(ep);
    return ep;
}

int encap_detach(const struct encaptab *cep)
{
    if (cep == nullptr || !on_list(cep))
        return ENOENT;
    auto *ep = const_cast<struct encaptab *>(cep);
    list_remove(ep);
    // The key must leave the tree before the memory is freed, because the tree's links run through
    // the entry. Function entries were never in a tree and skip this step.
    if (ep->func == nullptr) {
        struct radix_head *rnh = encap_head_of(ep->af);
        if (rnh == nullptr || rnh->rnh_deladdr(ep->addrpack, ep->maskpack, rnh) == nullptr)
            return ESRCH;
    }
    free_entry(ep);
    return 0;
}

void *encap_getarg(struct mbuf *m)
{
    struct m_tag *t = m_tag_find(m, PACKET_TAG_ENCAP, nullptr);
    if (t == nullptr)
        return nullptr;
    void *arg;
    // The pointer is copied out before the tag is deleted, since the tag owns those bytes. A
    // second call for the same packet finds no tag and returns null.
    std::memcpy(&arg, m_tag_data(t), sizeof arg);
    m_tag_delete(m, t);
    return arg;
}

void encap_tag_arg(struct mbuf *m, void *arg)
{
    // Without memory for the tag the receiver finds no argument and drops the packet itself.
    if (struct m_tag *t = m_tag_get(PACKET_TAG_ENCAP, sizeof arg, M_DONTWAIT)) {
        std::memcpy(m_tag_data(t), &arg, sizeof arg);
        m_tag_prepend(m, t);
    }
}

const struct encaptab *encap4_lookup(struct mbuf *m, int off, int proto)
{
    uint8_t hdr[IP_HDR_LEN];
    // A packet too short for the fixed header counts as unmatched, so encap4_input hands it to
    // rip_input.
    if (m->m_pkthdr.len < IP_HDR_LEN)
        return nullptr;
    // The header is copied out because it may be spread over several mbufs.
    m_copydata(m, 0, IP_HDR_LEN, hdr);
    uint8_t key[ENCAP_KEYLEN4] = {};
    key[0] = ENCAP_KEYLEN4;
    struct sockaddr_in local, remote;
    // For an arriving packet the local end is the destination and the remote end the source. The
    // bytes must be laid out as encap_attach stores them, with the same length byte, or the tree
    // would not match.
    sockaddr_in_init(&local, iph_dst(hdr), 0);
    sockaddr_in_init(&remote, iph_src(hdr), 0);
    std::memcpy(key + ENCAP_KEY4_LOCAL, &local, sizeof local);
    std::memcpy(key + ENCAP_KEY4_REMOTE, &remote, sizeof remote);
    return encap_lookup_key(AF_INET, key, m, off, proto);
}

void encap4_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    // The arguments must be read as int and in this order, the header length before the protocol
    // number.
    int off = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    const struct encaptab *ep = encap4_lookup(m, off, proto);
    if (ep == nullptr) {
        rip_input(m, off, proto);
        return;
    }
    if (ep->psw == nullptr || ep->psw->pr_input == nullptr) {
        m_freem(m);
        return;
    }
    // The tag must be attached before the call, because the receiver takes over the packet and
    // fetches its argument with encap_getarg.
    encap_tag_arg(m, ep->arg);
    ep->psw->pr_input(m, off, proto);
}

}  // extern "C"

// ICMPv6 node information (RFC 4620): answers to queries for the supported query types, the
// host's name and its IPv6 addresses, and to the older who-are-you query. What is answered is
// the administrator's choice (icmp6_nodeinfo): bit 1 names, bit 2 addresses, bits 1 and 4 the
// who-are-you query. A reply is built here, always within one buffer or one cluster, and sent
// back by ICMPv6's reflection.
#include <cstring>

#include "sys/kern/hostname.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ni6_wire.h"
#include "sys/netinet6/scope6_var.h"

extern "C" {
struct mbuf *ni6_nametodns(const char *name, int namelen, int old);
int ni6_dnsmatch(const uint8_t *a, int alen, const uint8_t *b, int blen);
struct mbuf *ni6_input(struct mbuf *m, int off);
void ni6_hostname_changed(const char *old, int oldlen);
}

namespace {

constexpr int kAnswerNames = 0x1, kAnswerAddrs = 0x2, kAnswerWhoAreYou = 0x4;
constexpr int kReplyHdr = IP6_HDR_LEN + NI6_HDR_LEN;  // 56
// The host name in a who-are-you reply fills the rest of one header buffer.
constexpr int kWhoAreYouHdr = IP6_HDR_LEN + ICMP6_HDR_LEN + NI6_TTL_LEN;  // 52
constexpr int kWhoAreYouName = MHLEN - kWhoAreYouHdr;                     // 148

bool answers(int bits)
{
    return (icmp6_nodeinfo & bits) == bits;
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool label_ok(const char *p, int len)
{
    if (len < 1 || len > 63 || !is_alpha(p[0]) || !(is_alpha(p[len - 1]) || is_digit(p[len - 1])))
        return false;
    for (int i = 0; i < len; i++)
        if (!is_alpha(p[i]) && !is_digit(p[i]) && p[i] != '-')
            return false;
    return true;
}

// One buffer of room bytes (a cluster above a plain buffer's room), or null.
struct mbuf *name_buffer(int room)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    if (room > MLEN) {
        MCLGET(m, M_DONTWAIT);
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return nullptr;
        }
    }
    m->m_len = 0;
    return m;
}

// The DNS form of a host name: length-prefixed lower-cased labels; a name of fewer than two
// dots is marked as not fully qualified with a second terminating zero. False when a label
// breaks the host-name rules or the room runs out.
bool encode_labels(const char *name, int namelen, uint8_t *out, int room, int *used)
{
    int dots = 0, n = 0;
    for (int i = 0; i < namelen;) {
        int end = i;
        while (end < namelen && name[end] != '.')
            end++;
        int len = end - i;
        if (!label_ok(name + i, len) || n + 1 + len > room)
            return false;
        out[n++] = static_cast<uint8_t>(len);
        for (int k = 0; k < len; k++)
            out[n++] = static_cast<uint8_t>(lower(name[i + k]));
        if (end < namelen)
            dots++;
        i = end + 1;
    }
    int zeros = dots < 2 ? 2 : 1;
    if (n + zeros > room)
        return false;
    for (int k = 0; k < zeros; k++)
        out[n++] = 0;
    *used = n;
    return true;
}

void refuse(struct mbuf *m)
{
    m_freem(m);
}

// The remaining valid lifetime as a reply's TTL.
uint32_t address_ttl(const struct in6_ifaddr *ia)
{
    uint32_t expire = ia->ia6_lifetime.ia6t_expire;
    if (expire == 0)
        return NI6_TTL_INFINITE;
    uint32_t now = static_cast<uint32_t>(TIME.tv_sec);
    if (expire <= now)
        return 0;
    uint32_t left = ti_tireal_small(expire - now);
    return left > NI6_TTL_INFINITE ? NI6_TTL_INFINITE : left;
}

// An address query: which addresses are asked for and where they are collected from.
struct addr_query {
    uint16_t flags;
    bool by_subject;          // the subject is one of our IPv6 addresses
    struct in6_addr subject;  // zone embedded
};

bool eligible(const struct in6_ifaddr *ia, uint16_t flags)
{
    switch (in6_addrscope(IA6_IN6(ia))) {
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        if (!(flags & NI6_NODEADDR_FLAG_LINKLOCAL))
            return false;
        break;
    case IPV6_ADDR_SCOPE_SITELOCAL:
        if (!(flags & NI6_NODEADDR_FLAG_SITELOCAL))
            return false;
        break;
    case IPV6_ADDR_SCOPE_GLOBAL:
        if (!(flags & NI6_NODEADDR_FLAG_GLOBAL))
            return false;
        break;
    default:
        return false;
    }
    return !(ia->ia6_flags & IN6_IFF_ANYCAST) || (flags & NI6_NODEADDR_FLAG_ANYCAST);
}

template <typename Fn>
void for_each_in6(struct ifnet *ifp, Fn fn)
{
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp)
    {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6)
            fn(ifatoia6(ifa));
    }
}

// The eligible addresses to answer with and, when the subject names one of them, the
// interface that holds it (the only one answered for then).
int count_addresses(const addr_query &q, struct ifnet **subject_ifp)
{
    *subject_ifp = nullptr;
    if (!(q.flags & NI6_NODEADDR_FLAG_ALL) && !q.by_subject)
        return 0;
    int total = 0;
    struct ifnet *ifp;
    IFNET_FOREACH(ifp)
    {
        int here = 0;
        bool holds = false;
        for_each_in6(ifp, [&](struct in6_ifaddr *ia) {
            if (q.by_subject && std::memcmp(IA6_IN6(ia), &q.subject, 16) == 0)
                holds = true;
            if (eligible(ia, q.flags))
                here++;
        });
        if (holds && !(q.flags & NI6_NODEADDR_FLAG_ALL)) {
            *subject_ifp = ifp;
            return here;
        }
        total += here;
    }
    return total;
}

// Stores the addresses into out (room bytes): the preferred ones first, the deprecated ones
// behind them. Sets the truncated flag in *flags when one did not fit. Bytes stored.
int store_addresses(const addr_query &q, struct ifnet *only, uint8_t *out, int room, uint16_t *flags)
{
    if (only == nullptr && !(q.flags & NI6_NODEADDR_FLAG_ALL))
        return 0;
    int n = 0;
    bool full = false;
    auto store = [&](const struct in6_ifaddr *ia) {
        if (full)
            return;
        if (room - n < NI6_ADDR_ENTRY_LEN) {
            *flags |= NI6_NODEADDR_FLAG_TRUNCATE;
            full = true;
            return;
        }
        put_be32(out, static_cast<size_t>(n), address_ttl(ia));
        struct in6_addr a = *IA6_IN6(ia);
        in6_clearscope(&a);
        std::memcpy(out + n + NI6_TTL_LEN, &a, 16);
        n += NI6_ADDR_ENTRY_LEN;
    };
    struct ifnet *first = only != nullptr ? only : ifnet.tqh_first;
    struct ifnet *first_deprecated = nullptr;
    for (struct ifnet *ifp = first; ifp != nullptr && !full; ifp = only ? nullptr : ifp->if_list.tqe_next)
        for_each_in6(ifp, [&](struct in6_ifaddr *ia) {
            if (!eligible(ia, q.flags))
                return;
            if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
                if (first_deprecated == nullptr)
                    first_deprecated = ifp;
                return;
            }
            store(ia);
        });
    for (struct ifnet *ifp = first_deprecated; ifp != nullptr && !full; ifp = only ? nullptr : ifp->if_list.tqe_next)
        for_each_in6(ifp, [&](struct in6_ifaddr *ia) {
            if (eligible(ia, q.flags) && (ia->ia6_flags & IN6_IFF_DEPRECATED))
                store(ia);
        });
    return n;
}

// A new packet-header buffer taking over the query's packet header (flags, tags, interface),
// with a cluster when the reply needs more than its own room; null (query kept) on failure.
struct mbuf *reply_buffer(struct mbuf *query, int size)
{
    if (size > mclbytes)
        return nullptr;
    struct mbuf *r = m_gethdr(M_DONTWAIT, MT_DATA);
    if (r == nullptr)
        return nullptr;
    m_move_pkthdr(r, query);
    if (size > MHLEN) {
        MCLGET(r, M_DONTWAIT);
        if (!(r->m_flags & M_EXT)) {
            m_move_pkthdr(query, r);
            m_free(r);
            return nullptr;
        }
    }
    return r;
}

// The old who-are-you query (12 bytes): the host name behind the query's ICMPv6 header.
struct mbuf *who_are_you(struct mbuf *m, int off)
{
    uint8_t hdr[IP6_HDR_LEN + ICMP6_HDR_LEN];
    m_copydata(m, 0, IP6_HDR_LEN, hdr);
    m_copydata(m, off, ICMP6_HDR_LEN, hdr + IP6_HDR_LEN);
    if (!answers(kAnswerNames | kAnswerWhoAreYou)) {
        m_freem(m);
        return nullptr;
    }
    if (icmp6h_code(hdr + IP6_HDR_LEN) != 0) {
        icmp6_statinc(ICMP6_STAT_BADCODE);
        m_freem(m);
        return nullptr;
    }
    struct mbuf *r = reply_buffer(m, MHLEN);
    m_freem(m);
    if (r == nullptr)
        return nullptr;
    int namelen = hostnamelen < kWhoAreYouName ? hostnamelen : kWhoAreYouName;
    if (namelen < 0)
        namelen = 0;
    uint8_t *p = mtod(r, uint8_t *);
    std::memcpy(p, hdr, sizeof hdr);
    icmp6h_set_type(p + IP6_HDR_LEN, ICMP6_NI_REPLY);
    icmp6h_set_code(p + IP6_HDR_LEN, 0);
    std::memset(p + IP6_HDR_LEN + ICMP6_HDR_LEN, 0, NI6_TTL_LEN);
    std::memcpy(p + kWhoAreYouHdr, hostname, static_cast<size_t>(namelen));
    r->m_len = r->m_pkthdr.len = kWhoAreYouHdr + namelen;
    return r;
}

// Queries go to one of our addresses or to a link-local group (the node-information group
// among them); any wider group is not answered.
bool addressed_to_us(const uint8_t *dst)
{
    if (dst[0] == 0xff)
        return (dst[1] & 0x0f) == IPV6_ADDR_SCOPE_LINKLOCAL;
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, reinterpret_cast<const struct in6_addr *>(dst));
    return ifa_ifwithaddr(reinterpret_cast<struct sockaddr *>(&sa), nullptr) != nullptr;
}

// Whether the subject names this node: one of its addresses (the one the query went to), or
// its name. *mp is freed on a failure to read the subject.
bool subject_is_us(struct mbuf **mp, int off, int qtype, int subject_len, const uint8_t *dst, bool *old_name,
                   addr_query *aq)
{
    int code = ni6h_code(mtod(*mp, uint8_t *) + off);
    switch (code) {
    case NI6_SUBJ_IPV6: {
        if (qtype == NI6_QTYPE_FQDN && subject_len == 0) {
            *old_name = true;
            return true;
        }
        if (subject_len != 16)
            return false;
        struct in6_addr subj;
        m_copydata(*mp, off + NI6_HDR_LEN, 16, &subj);
        if (in6_setscope(&subj, (*mp)->m_pkthdr.rcvif, nullptr) != 0 || std::memcmp(&subj, dst, 16) != 0)
            return false;
        aq->by_subject = true;
        aq->subject = subj;
        return true;
    }
    case NI6_SUBJ_FQDN: {
        struct mbuf *own = ni6_nametodns(hostname, hostnamelen, 0);
        bool ok = own != nullptr && own->m_next == nullptr && own->m_len > 0;
        if (ok) {
            auto *subj = static_cast<uint8_t *>(ip6_exthdr_get(mp, off + NI6_HDR_LEN, subject_len));
            ok = subj != nullptr && ni6_dnsmatch(subj, subject_len, mtod(own, uint8_t *), own->m_len);
        }
        m_freem(own);
        return ok;
    }
    default:
        return false;
    }
}

// The node-information query proper (at least 16 bytes): the reply, or null (m freed).
struct mbuf *node_query(struct mbuf *m, int off)
{
    if (ip6_exthdr_get(&m, off, NI6_HDR_LEN) == nullptr || ip6_exthdr_get(&m, 0, IP6_HDR_LEN) == nullptr)
        return nullptr;
    uint8_t hdr[kReplyHdr];
    m_copydata(m, 0, IP6_HDR_LEN, hdr);
    m_copydata(m, off, NI6_HDR_LEN, hdr + IP6_HDR_LEN);
    uint8_t *ni = hdr + IP6_HDR_LEN;
    const uint8_t *dst = hdr + IP6H_DST;
    if (!addressed_to_us(dst)) {
        refuse(m);
        return nullptr;
    }
    int qtype = ni6h_qtype(ni);
    int subject_len = m->m_pkthdr.len - off - NI6_HDR_LEN;
    bool old_name = false;
    addr_query aq = {ni6h_flags(ni), false, {}};
    bool skip_subject = qtype > NI6_QTYPE_IPV4ADDR || ((qtype == NI6_QTYPE_NOOP || qtype == NI6_QTYPE_SUPTYPES) &&
                                                       ni6h_code(ni) == NI6_SUBJ_FQDN && subject_len == 0);
    if (!skip_subject && !subject_is_us(&m, off, qtype, subject_len, dst, &old_name, &aq)) {
        refuse(m);
        return nullptr;
    }
    if (m == nullptr)
        return nullptr;
    // Query types we do not know are answered with the name, so the name switch governs them.
    bool wants_name = qtype == NI6_QTYPE_FQDN || qtype > NI6_QTYPE_IPV4ADDR;
    bool wants_addrs = qtype == NI6_QTYPE_NODEADDR || qtype == NI6_QTYPE_IPV4ADDR;
    if ((wants_name && !answers(kAnswerNames)) || (wants_addrs && !answers(kAnswerAddrs)) ||
        qtype == NI6_QTYPE_IPV4ADDR) {
        refuse(m);
        return nullptr;
    }
    if (qtype > NI6_QTYPE_IPV4ADDR) {
        qtype = NI6_QTYPE_FQDN;
        old_name = true;
    }
    int size = kReplyHdr;
    struct ifnet *subject_ifp = nullptr;
    if (qtype == NI6_QTYPE_SUPTYPES || qtype == NI6_QTYPE_FQDN)
        size += NI6_TTL_LEN;
    if (qtype == NI6_QTYPE_NODEADDR) {
        long want = kReplyHdr + static_cast<long>(count_addresses(aq, &subject_ifp)) * NI6_ADDR_ENTRY_LEN;
        size = want > mclbytes ? mclbytes : static_cast<int>(want);
    }
    struct mbuf *r = reply_buffer(m, size);
    m_freem(m);
    if (r == nullptr)
        return nullptr;
    uint8_t *p = mtod(r, uint8_t *);
    std::memcpy(p, hdr, sizeof hdr);
    uint8_t *rni = p + IP6_HDR_LEN;
    r->m_len = kReplyHdr;
    switch (qtype) {
    case NI6_QTYPE_NOOP:
        ni6h_set_flags(rni, 0);
        break;
    case NI6_QTYPE_SUPTYPES:
        ni6h_set_flags(rni, 0);
        put_be32(p, kReplyHdr, NI6_SUPTYPES_BITMAP);
        r->m_len += NI6_TTL_LEN;
        break;
    case NI6_QTYPE_FQDN: {
        ni6h_set_flags(rni, 0);
        put_be32(p, kReplyHdr, 0);
        r->m_len += NI6_TTL_LEN;
        struct mbuf *name = ni6_nametodns(hostname, hostnamelen, old_name ? 1 : 0);
        if (name == nullptr || name->m_next != nullptr) {
            m_freem(name);
            m_freem(r);
            return nullptr;
        }
        r->m_next = name;
        r->m_pkthdr.len = r->m_len + name->m_len;
        break;
    }
    case NI6_QTYPE_NODEADDR: {
        uint16_t flags = aq.flags;
        r->m_len += store_addresses(aq, subject_ifp, p + kReplyHdr, size - kReplyHdr, &flags);
        ni6h_set_flags(rni, flags);
        break;
    }
    default:
        break;
    }
    if (qtype != NI6_QTYPE_FQDN)
        r->m_pkthdr.len = r->m_len;
    ni6h_make_reply(rni, 0);
    return r;
}

// The address's membership of a group, unlinked from its list, or null.
struct in6_multi_mship *take_membership(struct in6_ifaddr *ia, const struct in6_addr &group)
{
    for (struct in6_multi_mship *imm = ia->ia6_memberships.lh_first; imm != nullptr; imm = imm->i6mm_chain.le_next) {
        if (imm->i6mm_maddr == nullptr || std::memcmp(&imm->i6mm_maddr->in6m_addr, &group, sizeof group) != 0)
            continue;
        if (imm->i6mm_chain.le_next != nullptr)
            imm->i6mm_chain.le_next->i6mm_chain.le_prev = imm->i6mm_chain.le_prev;
        *imm->i6mm_chain.le_prev = imm->i6mm_chain.le_next;
        return imm;
    }
    return nullptr;
}

void add_membership(struct in6_ifaddr *ia, struct in6_multi_mship *imm)
{
    imm->i6mm_chain.le_next = ia->ia6_memberships.lh_first;
    if (imm->i6mm_chain.le_next != nullptr)
        imm->i6mm_chain.le_next->i6mm_chain.le_prev = &imm->i6mm_chain.le_next;
    ia->ia6_memberships.lh_first = imm;
    imm->i6mm_chain.le_prev = &ia->ia6_memberships.lh_first;
}

}  // namespace

extern "C" {

// A new host name moves every address from the old name's group to the new one's.
void ni6_hostname_changed(const char *old, int oldlen)
{
    for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next) {
        struct ifnet *ifp = ia->ia_ifp;
        if (ifp == nullptr || !(ifp->if_flags & IFF_MULTICAST))
            continue;
        struct sockaddr_in6 was, now;
        bool had = in6_nigroup(ifp, old, oldlen, &was) == 0;
        bool has = in6_nigroup(ifp, hostname, hostnamelen, &now) == 0;
        if (had && has && std::memcmp(&was.sin6_addr, &now.sin6_addr, sizeof now.sin6_addr) == 0)
            continue;
        if (had)
            if (struct in6_multi_mship *imm = take_membership(ia, was.sin6_addr))
                in6_leavegroup(imm);
        int error = 0;
        if (has)
            if (struct in6_multi_mship *imm = in6_joingroup(ifp, &now.sin6_addr, &error, 0))
                add_membership(ia, imm);
    }
}

struct mbuf *ni6_nametodns(const char *name, int namelen, int old)
{
    if (namelen < 0)
        namelen = 0;
    int need = old ? namelen + 1 : mclbytes;
    struct mbuf *m = name_buffer(need);
    if (m == nullptr)
        return nullptr;
    int room = (m->m_flags & M_EXT) ? static_cast<int>(m->m_ext.ext_size) : MLEN;
    uint8_t *out = mtod(m, uint8_t *);
    if (old) {
        if (namelen > 255 || namelen + 1 > room) {
            m_free(m);
            return nullptr;
        }
        out[0] = static_cast<uint8_t>(namelen);
        std::memcpy(out + 1, name, static_cast<size_t>(namelen));
        m->m_len = namelen + 1;
        return m;
    }
    if (namelen == 0)
        return m;
    int used = 0;
    if (!encode_labels(name, namelen, out, room, &used)) {
        m_free(m);
        return nullptr;
    }
    m->m_len = used;
    return m;
}

int ni6_dnsmatch(const uint8_t *a, int alen, const uint8_t *b, int blen)
{
    if (alen == blen && std::memcmp(a, b, static_cast<size_t>(alen)) == 0)
        return 1;
    if (alen < 2 || blen < 2 || a[alen - 1] != 0 || b[blen - 1] != 0)
        return 0;
    int pa = 0, pb = 0;
    while (pa < alen && pb < blen) {
        int la = a[pa], lb = b[pb];
        if ((la & 0x80) || la >= 64 || (lb & 0x80) || lb >= 64)
            return 0;
        // A name cut short (its labels then two zeros) stands for every longer name that
        // begins with the same labels.
        if ((la == 0 && pa == alen - 2) || (lb == 0 && pb == blen - 2))
            return 1;
        if (la != lb || pa + 1 + la > alen || pb + 1 + lb > blen ||
            std::memcmp(a + pa + 1, b + pb + 1, static_cast<size_t>(la)) != 0)
            return 0;
        pa += 1 + la;
        pb += 1 + lb;
    }
    return pa == alen && pb == blen;
}

struct mbuf *ni6_input(struct mbuf *m, int off)
{
    int len = m->m_pkthdr.len - off;
    if (icmp6_nodeinfo == 0) {
        m_freem(m);
        return nullptr;
    }
    if (len == NI6_WRU_QUERY_LEN)
        return who_are_you(m, off);
    if (len < NI6_HDR_LEN) {
        icmp6_statinc(ICMP6_STAT_BADLEN);
        m_freem(m);
        return nullptr;
    }
    return node_query(m, off);
}

}  // extern "C"

// The IPv6 level (41) of the socket options of every IPv6 socket: hop limits, the receive
// switches, the sticky output options, IPv6-only use, the port range, the multicast options
// with the groups a socket joins, the path MTU, and the checksum offset of raw sockets.
// Stack context, inside the request that sets or reads the option.
#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/netipsec/ipsec.h"

namespace {

// Groups one socket may be a member of at the same time.
constexpr int kMaxMemberships = 20;
// The name a read of the IPsec policy uses: the set name with the top bit added, negative as an
// int. It is a case of its own in get_option, while set_option answers the plain name.
constexpr int kIpsecPolicyGet = static_cast<int>(0x80000000u | IPV6_IPSEC_POLICY);

// Judges the current lwp, so it has to run inside the request itself. The kauth call returns 0 for
// "allowed", hence the comparison. Some callers refuse on a false answer, others hand it on to
// ip6_pcbopt and its relatives.
bool privileged()
{
    kauth_cred_t cred = curlwp != nullptr ? curlwp->l_cred : nullptr;
    return kauth_authorize_generic(cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// The transport or raw protocol number of the socket. The sticky options pass it to ip6_pcbopt,
// and IPV6_RECVPATHMTU uses it to tell TCP apart.
int uproto_of(const struct socket *so)
{
    return so->so_proto->pr_protocol;
}

// The 4-byte integer of a set request.
int int_value(const struct mbuf *m, int *v)
{
    // The length must match exactly: a one-byte or eight-byte value is refused, as is a request
    // with no value. On EINVAL *v is left untouched.
    if (m == nullptr || m->m_len != static_cast<int>(sizeof(int)))
        return EINVAL;
    // Copied bytewise because the buffer's data need not be aligned for an int.
    std::memcpy(v, mtod(m, const void *), sizeof *v);
    return 0;
}

// The answer of a read in a new buffer (a cluster for more than a plain buffer holds).
int reply(struct mbuf **mp, const void *data, size_t len)
{
    // One cluster is the most an answer can fill, so the length is checked before anything is
    // allocated. On every failure here *mp keeps its old value.
    if (len > static_cast<size_t>(mclbytes))
        return EMSGSIZE;
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    if (len > MLEN) {
        m_clget(m, M_WAIT);
        // m_clget returns no result; a missing M_EXT is the only sign that no cluster was had. The
        // plain buffer must then be given back, or it would leak.
        if (!(m->m_flags & M_EXT)) {
            m_free(m);
            return ENOBUFS;
        }
    }
    // An empty answer comes with a null data pointer, which must not reach memcpy. The caller
    // still gets a buffer, of length 0.
    if (len != 0)
        std::memcpy(mtod(m, void *), data, len);
    m->m_len = static_cast<int>(len);
    *mp = m;
    return 0;
}

int reply_int(struct mbuf **mp, int v)
{
    return reply(mp, &v, sizeof v);
}

// Sets or clears all bits of the mask together. The work is done on unsigned values so that the
// top bit can be used like the others; a mask of 0 changes nothing.
void set_flag(struct in6pcb *p, uint32_t flag, bool on)
{
    if (on)
        p->in6p_flags = static_cast<int>(static_cast<uint32_t>(p->in6p_flags) | flag);
    else
        p->in6p_flags = static_cast<int>(static_cast<uint32_t>(p->in6p_flags) & ~flag);
}

// True if at least one bit of the mask is set, not only if all are. This matters for the two-bit
// mask of IPV6_2292DSTOPTS.
bool has_flag(const struct in6pcb *p, uint32_t flag)
{
    return (static_cast<uint32_t>(p->in6p_flags) & flag) != 0;
}

// Set by set_2292_switch and cleared nowhere here. While it holds, the newer receive switches and
// the sticky headers are refused with EINVAL.
bool rfc2292_mode(const struct in6pcb *p)
{
    return has_flag(p, IN6P_RFC2292);
}

// The receive switch a receive option sets (RFC 3542 numbers, and the RFC 2292 forms).
uint32_t receive_flag(int optname)
{
    switch (optname) {
    case IPV6_RECVPKTINFO:
    case IPV6_2292PKTINFO:
        return IN6P_PKTINFO;
    case IPV6_RECVHOPLIMIT:
    case IPV6_2292HOPLIMIT:
        return IN6P_HOPLIMIT;
    case IPV6_RECVRTHDR:
    case IPV6_2292RTHDR:
        return IN6P_RTHDR;
    case IPV6_RECVTCLASS:
        return IN6P_TCLASS;
    case IPV6_RECVHOPOPTS:
    case IPV6_2292HOPOPTS:
        return IN6P_HOPOPTS;
    case IPV6_RECVDSTOPTS:
        return IN6P_DSTOPTS;
    case IPV6_RECVRTHDRDSTOPTS:
        return IN6P_RTHDRDSTOPTS;
    // The older option covers destination options both before and after the routing header, so it
    // maps to two flags. Setting it switches both; reading it gives 1 when either is on, for
    // example after IPV6_RECVDSTOPTS alone.
    case IPV6_2292DSTOPTS:
        return IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS;
    default:
        // No flag: set_flag then changes nothing and has_flag answers false.
        return 0;
    }
}

// ---- Multicast options --------------------------------------------------------------------------

struct ip6_moptions *moptions_of(struct in6pcb *p, int *error)
{
    // The record is made on first need, so a socket that never touches a multicast option carries
    // none. A null result comes with *error set; otherwise *error is left alone.
    if (p->in6p_moptions == nullptr) {
        auto *im6o = static_cast<struct ip6_moptions *>(malloc_bsd(sizeof(struct ip6_moptions), M_IPMOPTS, M_ZERO));
        if (im6o == nullptr) {
            *error = ENOBUFS;
            return nullptr;
        }
        // The defmcasthlim sysctl takes 0 to 255 only, so the value fits the byte. It is a
        // snapshot: a later change of the system default does not reach a record that already
        // exists.
        im6o->im6o_multicast_hlim = static_cast<uint8_t>(ip6_defmcasthlim);
        im6o->im6o_multicast_loop = 1;
        p->in6p_moptions = im6o;
    }
    return p->in6p_moptions;
}

// A record back at its defaults is not kept.
void free_if_default(struct in6pcb *p)
{
    struct ip6_moptions *im6o = p->in6p_moptions;
    // All four fields must be at their defaults, including an empty group list, since freeing the
    // record with members on it would lose them. The hop limit is compared with the default of
    // this moment, not the one the record was made with.
    if (im6o != nullptr && im6o->im6o_multicast_ifp == nullptr &&
        im6o->im6o_multicast_hlim == static_cast<uint8_t>(ip6_defmcasthlim) && im6o->im6o_multicast_loop == 1 &&
        im6o->im6o_memberships.lh_first == nullptr) {
        free_bsd(im6o, M_IPMOPTS);
        p->in6p_moptions = nullptr;
    }
}

// Takes the record out without needing the list head: le_prev points at whichever pointer leads
// here, the head's lh_first or the previous record's le_next. The record itself is not freed.
void unlink_membership(struct in6_multi_mship *imm)
{
    struct in6_multi_mship *next = imm->i6mm_chain.le_next;
    *imm->i6mm_chain.le_prev = next;
    if (next != nullptr)
        next->i6mm_chain.le_prev = imm->i6mm_chain.le_prev;
}

// Inserts at the front, so the newest membership is found first. The old first record's le_prev
// must move to the new record's le_next, or a later unlink of it would write through the head
// instead.
void link_membership(struct ip6_moptions *im6o, struct in6_multi_mship *imm)
{
    imm->i6mm_chain.le_next = im6o->im6o_memberships.lh_first;
    if (imm->i6mm_chain.le_next != nullptr)
        imm->i6mm_chain.le_next->i6mm_chain.le_prev = &imm->i6mm_chain.le_next;
    im6o->im6o_memberships.lh_first = imm;
    imm->i6mm_chain.le_prev = &im6o->im6o_memberships.lh_first;
}

// An interface index that names an interface: the interface, or null.
struct ifnet *interface_of(uint32_t index)
{
    // The bound is tested before if_byindex is asked. Index 0 has a meaning of its own in the
    // options, so the callers deal with it before they come here.
    if (index >= static_cast<uint32_t>(if_indexlim))
        return nullptr;
    return if_byindex(index);
}

int read_mreq(const struct mbuf *m, struct ipv6_mreq *mreq)
{
    // Only the full structure is taken: 16 bytes of group address and the 4-byte interface index.
    if (m == nullptr || m->m_len != static_cast<int>(sizeof *mreq))
        return EINVAL;
    std::memcpy(mreq, mtod(m, const void *), sizeof *mreq);
    return 0;
}

// The interface a join without one goes to: the route's to the group.
struct ifnet *route_interface(const struct in6_addr &group)
{
    struct route_cache ro;
    // The cache must start zeroed, so that rtalloc finds no route in it and looks one up for the
    // group.
    std::memset(&ro, 0, sizeof ro);
    sockaddr_in6_init(reinterpret_cast<struct sockaddr_in6 *>(&ro.ro_dst), &group);
    rtalloc(&ro, nullptr);
    struct ifnet *ifp = ro.ro_rt != nullptr ? ro.ro_rt->rt_ifp : nullptr;
    // rtalloc left a reference on the route, and the cache is a local. Without this release each
    // join without an interface would leak one.
    if (ro.ro_rt != nullptr)
        rtfree(ro.ro_rt);
    return ifp;
}

int join_group(struct ip6_moptions *im6o, const struct mbuf *m)
{
    struct ipv6_mreq mreq;
    if (int error = read_mreq(m, &mreq))
        return error;
    struct in6_addr group = mreq.ipv6mr_multiaddr;
    // The unspecified address passes as a group for the superuser only. Any other address must be
    // multicast: ff02::1 goes on, fe80::1 gives EINVAL.
    if (ip6_addr_is_unspecified(group.s6_addr)) {
        if (!privileged())
            return EACCES;
    } else if (!ip6_addr_is_multicast(group.s6_addr)) {
        return EINVAL;
    }
    struct ifnet *ifp;
    if (mreq.ipv6mr_interface == 0) {
        if ((ifp = route_interface(group)) == nullptr)
            return EADDRNOTAVAIL;
    } else if ((ifp = interface_of(mreq.ipv6mr_interface)) == nullptr) {
        return ENXIO;
    }
    // The scope is put into the group address before the search below, because the stored
    // memberships are compared in that form. Without it a second join of a link-local group would
    // not be recognised as a duplicate.
    if (!(ifp->if_flags & IFF_MULTICAST) || in6_setscope(&group, ifp, nullptr) != 0)
        return EADDRNOTAVAIL;
    int count = 0;
    for (struct in6_multi_mship *imm = im6o->im6o_memberships.lh_first; imm != nullptr; imm = imm->i6mm_chain.le_next) {
        // The same group on another interface is a separate membership. As the search runs before
        // the limit is tested, a repeated join gives EADDRINUSE even when the socket already holds
        // 20 groups.
        if (imm->i6mm_maddr->in6m_ifp == ifp && in6_are_addr_equal(&imm->i6mm_maddr->in6m_addr, &group))
            return EADDRINUSE;
        count++;
    }
    // What one socket ties up of the interfaces' group lists is bounded.
    if (count >= kMaxMemberships)
        return ETOOMANYREFS;
    int error = 0;
    // The record is linked only after the join has succeeded, so the list never holds a group the
    // interface did not accept. An unexplained null becomes ENOBUFS, so that failure is not
    // returned as 0.
    struct in6_multi_mship *imm = in6_joingroup(ifp, &group, &error, 0);
    if (imm == nullptr)
        return error != 0 ? error : ENOBUFS;
    link_membership(im6o, imm);
    return 0;
}

int leave_group(struct ip6_moptions *im6o, const struct mbuf *m)
{
    struct ipv6_mreq mreq;
    if (int error = read_mreq(m, &mreq))
        return error;
    struct ifnet *ifp = nullptr;
    struct in6_addr group = mreq.ipv6mr_multiaddr;
    // With no interface given, the zone has to come from the address itself or from the default
    // zone, as ip6_use_defzone allows. The address is then in the same form as the stored ones.
    if (mreq.ipv6mr_interface == 0) {
        struct sockaddr_in6 sa;
        sockaddr_in6_init(&sa, &group);
        if (int error = sa6_embedscope(&sa, ip6_use_defzone))
            return error;
        group = sa.sin6_addr;
    } else {
        if ((ifp = interface_of(mreq.ipv6mr_interface)) == nullptr)
            return ENXIO;
        if (in6_setscope(&group, ifp, nullptr) != 0)
            return EADDRNOTAVAIL;
    }
    for (struct in6_multi_mship *imm = im6o->im6o_memberships.lh_first; imm != nullptr; imm = imm->i6mm_chain.le_next) {
        // With index 0 ifp stays null and any interface matches, so the most recently joined
        // record with this address goes. One call drops one membership, even if the group was
        // joined on several interfaces.
        if ((ifp != nullptr && imm->i6mm_maddr->in6m_ifp != ifp) ||
            !in6_are_addr_equal(&imm->i6mm_maddr->in6m_addr, &group))
            continue;
        // Unlinking comes first because it needs the record's links, and in6_leavegroup takes the
        // record over. The loop returns at once, so the record is not read again.
        unlink_membership(imm);
        in6_leavegroup(imm);
        return 0;
    }
    return EADDRNOTAVAIL;
}

int set_multicast_option(struct in6pcb *p, int optname, const struct mbuf *m)
{
    int error = 0;
    // The record is made even for a request that then fails; free_if_default at the end removes it
    // again if nothing was changed.
    struct ip6_moptions *im6o = moptions_of(p, &error);
    if (im6o == nullptr)
        return error;
    int v = 0;
    switch (optname) {
    case IPV6_MULTICAST_IF:
        if ((error = int_value(m, &v)) != 0)
            break;
        if (v == 0) {
            // Index 0 takes the choice of interface back. A negative value is turned into a null
            // interface before the cast to unsigned, and so ends in ENXIO.
            im6o->im6o_multicast_ifp = nullptr;
        } else if (struct ifnet *ifp = v > 0 ? interface_of(static_cast<uint32_t>(v)) : nullptr; ifp == nullptr) {
            error = ENXIO;
        } else if (!(ifp->if_flags & IFF_MULTICAST)) {
            error = EADDRNOTAVAIL;
        } else {
            im6o->im6o_multicast_ifp = ifp;
        }
        break;
    case IPV6_MULTICAST_HOPS:
        if ((error = int_value(m, &v)) != 0)
            break;
        // -1 asks for the system default, which is stored as a number here. If the record is
        // otherwise at its defaults it is freed below, and the socket follows the system default
        // again.
        if (v < -1 || v > 255)
            error = EINVAL;
        else
            im6o->im6o_multicast_hlim = static_cast<uint8_t>(v == -1 ? ip6_defmcasthlim : v);
        break;
    case IPV6_MULTICAST_LOOP:
        if ((error = int_value(m, &v)) != 0)
            break;
        if (v != 0 && v != 1)
            error = EINVAL;
        else
            im6o->im6o_multicast_loop = static_cast<uint8_t>(v);
        break;
    case IPV6_JOIN_GROUP:
        error = join_group(im6o, m);
        break;
    case IPV6_LEAVE_GROUP:
        error = leave_group(im6o, m);
        break;
    default:
        error = EOPNOTSUPP;
        break;
    }
    // Runs on success and failure alike. A leave on a socket without a record, for instance, makes
    // one, finds no group, and drops the record here before the error is returned.
    free_if_default(p);
    return error;
}

int get_multicast_option(const struct in6pcb *p, int optname, struct mbuf **mp)
{
    const struct ip6_moptions *im6o = p->in6p_moptions;
    switch (optname) {
    case IPV6_MULTICAST_IF:
        return reply_int(mp, im6o != nullptr && im6o->im6o_multicast_ifp != nullptr
                                 ? static_cast<int>(im6o->im6o_multicast_ifp->if_index)
                                 : 0);
    case IPV6_MULTICAST_HOPS:
        // Without a record the answer is the system default of the moment, the value moptions_of
        // would start a new record with.
        return reply_int(mp, im6o != nullptr ? im6o->im6o_multicast_hlim : ip6_defmcasthlim);
    case IPV6_MULTICAST_LOOP:
        return reply_int(mp, im6o != nullptr ? im6o->im6o_multicast_loop : 1);
    default:
        return EOPNOTSUPP;
    }
}

// ---- Set ----------------------------------------------------------------------------------------

int set_receive_switch(struct in6pcb *p, int optname, const struct mbuf *m)
{
    int v;
    if (int error = int_value(m, &v))
        return error;
    if (rfc2292_mode(p))
        return EINVAL;
    // The privilege is needed to turn these three off as well as on, since the value plays no part
    // in the test.
    bool needs_privilege =
        optname == IPV6_RECVHOPOPTS || optname == IPV6_RECVDSTOPTS || optname == IPV6_RECVRTHDRDSTOPTS;
    if (needs_privilege && !privileged())
        return EPERM;
    set_flag(p, receive_flag(optname), v != 0);
    return 0;
}

// The RFC 2292 forms of the receive switches: they put the socket in RFC 2292 mode for good.
int set_2292_switch(struct in6pcb *p, int optname, const struct mbuf *m)
{
    int v;
    if (int error = int_value(m, &v))
        return error;
    // Tested before any flag is written, so a refused request does not move the socket into RFC
    // 2292 mode.
    if ((optname == IPV6_2292HOPOPTS || optname == IPV6_2292DSTOPTS) && !privileged())
        return EPERM;
    // The mode is entered even when the value is 0 and the switch itself is being turned off.
    set_flag(p, IN6P_RFC2292, true);
    set_flag(p, receive_flag(optname), v != 0);
    return 0;
}

int set_sticky(struct in6pcb *p, struct socket *so, int optname, const struct mbuf *m)
{
    if (rfc2292_mode(p))
        return EINVAL;
    // Only the first buffer's bytes are handed on, so a value spread over a chain is refused
    // rather than cut short.
    if (m != nullptr && m->m_next != nullptr)
        return EINVAL;
    const uint8_t *data = m != nullptr ? mtod(m, const uint8_t *) : nullptr;
    int len = m != nullptr ? m->m_len : 0;
    // A request without a value goes down as a null pointer with length 0. The options hang off
    // in6p_outputopts, whose address is passed so that ip6_pcbopt can fill it in.
    return ip6_pcbopt(optname, data, len, &p->in6p_outputopts, privileged(), uproto_of(so));
}

// Unlike set_sticky this does not look at the RFC 2292 mode, so these options can be set in either
// mode.
int set_sticky_value(struct in6pcb *p, struct socket *so, int optname, const struct mbuf *m)
{
    const uint8_t *data = m != nullptr ? mtod(m, const uint8_t *) : nullptr;
    int len = m != nullptr ? m->m_len : 0;
    return ip6_pcbopt(optname, data, len, &p->in6p_outputopts, privileged(), uproto_of(so));
}

// Dispatches a set request. Nothing here frees m itself: ip6_ctloutput does so after the return,
// so the many early returns need no cleanup.
int set_option(struct in6pcb *p, struct socket *so, int optname, struct mbuf *m)
{
    int v = 0;
    switch (optname) {
    case IPV6_UNICAST_HOPS:
        if (int error = int_value(m, &v))
            return error;
        if (v < -1 || v > 255)
            return EINVAL;
        // -1 is stored as it is, not resolved to a default as for multicast, and a read gives -1
        // back.
        p->in6p_hops = v;
        return 0;
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return set_multicast_option(p, optname, m);
    case IPV6_PORTRANGE:
        if (int error = int_value(m, &v))
            return error;
        switch (v) {
        case IPV6_PORTRANGE_DEFAULT:
            set_flag(p, IN6P_HIGHPORT | IN6P_LOWPORT, false);
            return 0;
        case IPV6_PORTRANGE_HIGH:
            // The opposite flag is cleared first, so high and low are not set together. get_option
            // relies on this when it tests high before low.
            set_flag(p, IN6P_LOWPORT, false);
            set_flag(p, IN6P_HIGHPORT, true);
            return 0;
        case IPV6_PORTRANGE_LOW:
            set_flag(p, IN6P_HIGHPORT, false);
            set_flag(p, IN6P_LOWPORT, true);
            return 0;
        default:
            return EINVAL;
        }
    case IPV6_2292PKTINFO:
    case IPV6_2292HOPLIMIT:
    case IPV6_2292HOPOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_2292RTHDR:
        return set_2292_switch(p, optname, m);
    case IPV6_2292PKTOPTIONS:
        return ip6_pcbopts_block(&p->in6p_outputopts, m, privileged(), uproto_of(so));
    case IPV6_V6ONLY:
        if (int error = int_value(m, &v))
            return error;
        // Only a socket with neither a local port nor a local address may change this; afterwards
        // even writing the same value again gives EINVAL.
        if (p->in6p_lport != 0 || !ip6_addr_is_unspecified(p->in6p_laddr.s6_addr))
            return EINVAL;
        set_flag(p, IN6P_IPV6_V6ONLY, v != 0);
        return 0;
    case IPV6_IPSEC_POLICY:
        if (!zyxvyo_ipsec_enabled)
            return ENOPROTOOPT;
        // Tested before mtod looks into the buffer.
        if (m == nullptr)
            return EINVAL;
        return ipsec6_set_policy(p, optname, mtod(m, const void *), static_cast<size_t>(m->m_len), privileged());
    case IPV6_FAITH:
        // A socket that takes translated connections may bind and send from addresses that are
        // not the host's: only the superuser may ask for it.
        if (int error = int_value(m, &v))
            return error;
        if (!privileged())
            return EPERM;
        set_flag(p, IN6P_FAITH, v != 0);
        return 0;
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
        return set_sticky(p, so, optname, m);
    case IPV6_RECVPKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_RECVRTHDR:
    case IPV6_RECVTCLASS:
    case IPV6_RECVHOPOPTS:
    case IPV6_RECVDSTOPTS:
    case IPV6_RECVRTHDRDSTOPTS:
        return set_receive_switch(p, optname, m);
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_OTCLASS:
        return set_sticky_value(p, so, optname, m);
    case IPV6_RECVPATHMTU:
        if (int error = int_value(m, &v))
            return error;
        // A stream has no datagram to carry the notice.
        if (uproto_of(so) != IPPROTO_TCP)
            set_flag(p, IN6P_MTU, v != 0);
        // On TCP the request succeeds but the flag stays as it was, so a program using the option
        // on all its sockets gets no error.
        return 0;
    case IPV6_HOPLIMIT:
        return rfc2292_mode(p) ? EINVAL : ENOPROTOOPT;
    default:
        return ENOPROTOOPT;
    }
}

// ---- Read ---------------------------------------------------------------------------------------

int get_sticky(const struct in6pcb *p, int optname, struct mbuf **mp)
{
    const struct ip6_pktopts *o = p->in6p_outputopts;
    const uint8_t *hdr = nullptr;
    switch (optname) {
    case IPV6_PKTINFO: {
        // Zeroed first, so a socket without this option answers with an all-zero structure of the
        // full size, unlike the headers below, which answer with length 0.
        struct in6_pktinfo pi = {};
        if (o != nullptr && o->ip6po_pktinfo != nullptr)
            pi = *o->ip6po_pktinfo;
        return reply(mp, &pi, sizeof pi);
    }
    case IPV6_NEXTHOP:
        if (o != nullptr && o->ip6po_nexthop != nullptr) {
            // Worked on as a copy: the zone is taken out of the address for the caller, while the
            // stored next hop keeps the form the output path uses.
            struct sockaddr_in6 nh = *o->ip6po_nexthop;
            (void)sa6_recoverscope(&nh);
            return reply(mp, &nh, nh.sin6_len);
        }
        return reply(mp, nullptr, 0);
    case IPV6_HOPOPTS:
        hdr = o != nullptr ? o->ip6po_hbh : nullptr;
        break;
    case IPV6_RTHDRDSTOPTS:
        hdr = o != nullptr ? o->ip6po_dest1 : nullptr;
        break;
    case IPV6_DSTOPTS:
        hdr = o != nullptr ? o->ip6po_dest2 : nullptr;
        break;
    case IPV6_RTHDR:
        hdr = o != nullptr ? o->ip6po_rthdr : nullptr;
        break;
    case IPV6_USE_MIN_MTU:
        return reply_int(mp, o != nullptr ? o->ip6po_minmtu : IP6PO_MINMTU_MCASTONLY);
    case IPV6_TCLASS:
        // A negative stored class means none was set, and reads as 0.
        return reply_int(mp, o != nullptr && o->ip6po_tclass >= 0 ? o->ip6po_tclass : 0);
    case IPV6_DONTFRAG:
        return reply_int(mp, o != nullptr && (o->ip6po_flags & IP6PO_DONTFRAG) ? 1 : 0);
    default:
        return ENOPROTOOPT;
    }
    // The second byte of an extension header counts its 8-byte units beyond the first. A value of
    // 0 gives 8 bytes, 2 gives 24, and the largest, 255, gives 2048. A header that is not set
    // gives an empty answer.
    return reply(mp, hdr, hdr != nullptr ? static_cast<size_t>((hdr[1] + 1) * 8) : 0u);
}

int get_pathmtu(struct in6pcb *p, struct mbuf **mp)
{
    // The path is that to the connected peer, so a socket without a foreign address has none to
    // report.
    if (ip6_addr_is_unspecified(p->in6p_faddr.s6_addr))
        return ENOTCONN;
    (void)in6_pcbrtentry(p);
    uint32_t mtu = 0;
    int alwaysfrag = 0;
    if (int error = ip6_getpmtu(&p->in6p_route, &p->in6p_route, nullptr, &p->in6p_faddr, &mtu, &alwaysfrag))
        return error;
    struct ip6_mtuinfo info = {};
    // Larger values are cut to IP6_MAXPACKET, the most the answer reports.
    info.ip6m_mtu = mtu > IP6_MAXPACKET ? IP6_MAXPACKET : mtu;
    return reply(mp, &info, sizeof info);
}

int get_option(struct in6pcb *p, struct socket *so, int optname, struct mbuf **mp)
{
    switch (optname) {
    case IPV6_UNICAST_HOPS:
        return reply_int(mp, p->in6p_hops);
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return get_multicast_option(p, optname, mp);
    case IPV6_PORTRANGE:
        return reply_int(mp, has_flag(p, IN6P_HIGHPORT)  ? IPV6_PORTRANGE_HIGH
                             : has_flag(p, IN6P_LOWPORT) ? IPV6_PORTRANGE_LOW
                                                         : IPV6_PORTRANGE_DEFAULT);
    case IPV6_2292PKTINFO:
    case IPV6_2292HOPLIMIT:
    case IPV6_2292HOPOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_2292RTHDR:
    case IPV6_RECVPKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_RECVRTHDR:
    case IPV6_RECVTCLASS:
    case IPV6_RECVHOPOPTS:
    case IPV6_RECVDSTOPTS:
    case IPV6_RECVRTHDRDSTOPTS:
        // The old and new names share their flags through receive_flag, so a switch set by one
        // name can be read by the other.
        return reply_int(mp, has_flag(p, receive_flag(optname)) ? 1 : 0);
    case IPV6_RECVPATHMTU:
        return reply_int(mp, has_flag(p, IN6P_MTU) ? 1 : 0);
    case IPV6_2292PKTOPTIONS:
        return reply(mp, nullptr, 0);
    case IPV6_V6ONLY:
        return reply_int(mp, has_flag(p, IN6P_IPV6_V6ONLY) ? 1 : 0);
    case IPV6_FAITH:
        return reply_int(mp, has_flag(p, IN6P_FAITH) ? 1 : 0);
    case kIpsecPolicyGet:
        if (!zyxvyo_ipsec_enabled)
            return ENOPROTOOPT;
        return ipsec6_get_policy(p, nullptr, 0, mp);
    case IPV6_RTHDRDSTOPTS:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
        return get_sticky(p, optname, mp);
    case IPV6_PATHMTU:
        return get_pathmtu(p, mp);
    case IPV6_OTCLASS:
        return EINVAL;
    default:
        (void)so;
        return ENOPROTOOPT;
    }
}

// Frees the whole chain and clears the caller's pointer, so that nobody frees or reads it again.
// Without a buffer it does nothing.
void consume(struct mbuf **mp)
{
    if (mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
}

}  // namespace

extern "C" {

int ip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct in6pcb *p = sotoin6pcb(so);
    // A set request owns its buffer even when it is turned away, so it is freed on this path too.
    // On a read there is nothing to free.
    if (level != IPPROTO_IPV6 || p == nullptr || p->in6p_af != AF_INET6) {
        if (op == PRCO_SETOPT)
            consume(mp);
        return EINVAL;
    }
    if (op == PRCO_SETOPT) {
        int error = set_option(p, so, optname, mp != nullptr ? *mp : nullptr);
        consume(mp);
        return error;
    }
    if (op == PRCO_GETOPT)
        return get_option(p, so, optname, mp);
    // Operations other than set and read are accepted without effect.
    return 0;
}

// Answers IPV6_CHECKSUM alone and gives ENOPROTOOPT for any other name at this level. The outcome
// is gathered in error instead of returned early, so that one consume at the end covers each set
// request.
int ip6_raw_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct in6pcb *p = sotoin6pcb(so);
    // On a read *mp is the place for the answer, not a value, so it is not looked at.
    struct mbuf *m = op == PRCO_SETOPT && mp != nullptr ? *mp : nullptr;
    int error = 0;
    bool icmp6 = so->so_proto->pr_protocol == IPPROTO_ICMPV6;
    if (level != IPPROTO_IPV6 || p == nullptr) {
        error = EINVAL;
    } else if (optname != IPV6_CHECKSUM) {
        error = ENOPROTOOPT;
    } else if (op == PRCO_SETOPT) {
        int v;
        // A bad length leaves its EINVAL in error and v unset; the empty branch keeps v from being
        // used.
        if ((error = int_value(m, &v)) != 0) {
        } else if (icmp6) {
            // The ICMPv6 checksum sits at byte 2 of its header, so the offset is fixed: setting 2
            // is accepted and changes nothing, and a read answers 2.
            if (v != 2)
                error = EINVAL;
        } else if (v == -1) {
            // No checksum, as RFC 3542 has it.
            p->in6p_cksum = -1;
        } else if (v < 0 || (v & 1)) {
            // The offset must be even and not negative: 6 is stored, while 7 and -2 are refused
            // and the old offset stays.
            error = EINVAL;
        } else {
            p->in6p_cksum = v;
        }
    } else if (op == PRCO_GETOPT) {
        error = reply_int(mp, icmp6 ? 2 : p->in6p_cksum);
    }
    if (op == PRCO_SETOPT)
        consume(mp);
    return error;
}

// Gives up a whole multicast record with its groups. The pointer in the socket's control block is
// not cleared here, so the caller must not use it afterwards.
void ip6_freemoptions(struct ip6_moptions *im6o)
{
    if (im6o == nullptr)
        return;
    // Each pass takes the first record off, which moves the head on and ends the loop. The groups
    // must be left before the record that heads their list is freed.
    while (struct in6_multi_mship *imm = im6o->im6o_memberships.lh_first) {
        unlink_membership(imm);
        in6_leavegroup(imm);
    }
    free_bsd(im6o, M_IPMOPTS);
}

}  // extern "C"

// IPv6 output options: the record that carries a socket's sticky options and one packet's
// ancillary data into output, one option set in it (with the checks of each option's form),
// the walk over a send's control messages, and the copy, clearing and freeing of records.
// Stack context.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/socket_defs.h"

namespace {

// The length an extension header's own length byte gives it.
int exthdr_len(const uint8_t *h)
{
    // The second byte counts 8-byte units after the first: 0 means 8 bytes, 4 means 40.
    return (h[1] + 1) * 8;
}

// Drops the reference and nulls the pointer, so the cache can be released again or refilled.
void release(struct route_cache *ro)
{
    if (ro->ro_rt != nullptr) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
}

template <typename T>
void free_field(T *&p)
{
    // Nulling the pointer lets a record be cleared repeatedly and marks the option as unset.
    if (p != nullptr)
        free_bsd(p, M_IP6OPT);
    p = nullptr;
}

// A private copy of len bytes, or null (no memory; allocations never wait).
template <typename T>
T *copy_of(const void *src, size_t len)
{
    void *p = malloc_bsd(len, M_IP6OPT, M_NOWAIT);
    if (p != nullptr)
        std::memcpy(p, src, len);
    return static_cast<T *>(p);
}

// An extension header of an option: at least its head, and as long as its length byte says.
bool well_formed_exthdr(const uint8_t *buf, int len)
{
    // The length is tested first because the second byte is read only if it is there. A header
    // whose length byte is 1 must be exactly 16 bytes.
    return len >= 2 && len == exthdr_len(buf);
}

// Copies before freeing, so when memory runs out the option keeps its previous value.
int replace_header(uint8_t *&slot, const uint8_t *buf, int len)
{
    uint8_t *copy = copy_of<uint8_t>(buf, static_cast<size_t>(len));
    if (copy == nullptr)
        return ENOBUFS;
    free_field(slot);
    slot = copy;
    return 0;
}

int int_of(const uint8_t *buf, int len, int *v)
{
    // The size must match exactly, and the value is copied because the buffer need not be aligned
    // for an int.
    if (len != static_cast<int>(sizeof(int)))
        return EINVAL;
    std::memcpy(v, buf, sizeof *v);
    return 0;
}

bool rfc2292(int optname)
{
    // A plain range test: every option number between the two bounds counts as one of the old set,
    // so the numbers must stay contiguous.
    return optname >= IPV6_2292PKTINFO && optname <= IPV6_2292PKTOPTIONS;
}

// The numbers that a block of the RFC 2292 options may not hold.
bool refused_in_sticky_block(int optname)
{
    switch (optname) {
    case IPV6_RTHDRDSTOPTS:
    case IPV6_USE_MIN_MTU:
    case IPV6_PKTINFO:
    case IPV6_HOPLIMIT:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_OTCLASS:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
        return true;
    default:
        return false;
    }
}

// Interface index and address in one option. An existing record is overwritten in place, and
// nothing is changed when a check fails.
int set_pktinfo(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int sticky, int uproto)
{
    if (len != static_cast<int>(sizeof(struct in6_pktinfo)))
        return EINVAL;
    struct in6_pktinfo pi;
    std::memcpy(&pi, buf, sizeof pi);
    bool unspec = ip6_addr_is_unspecified(pi.ipi6_addr.s6_addr) != 0;
    // An all-zero IPV6_PKTINFO removes a setting that exists. The RFC 2292 option is not treated
    // so; its zeros are stored over the old values.
    if (optname == IPV6_PKTINFO && opt->ip6po_pktinfo != nullptr && pi.ipi6_ifindex == 0 && unspec) {
        free_field(opt->ip6po_pktinfo);
        return 0;
    }
    // A TCP socket may not fix a source address this way for all its packets; an interface index
    // alone is still accepted.
    if (uproto == IPPROTO_TCP && optname == IPV6_PKTINFO && sticky && !unspec)
        return EINVAL;
    // The index is compared with the limit before the lookup, so an arbitrary number from the
    // caller is never used to look up an interface. 0 means no interface was chosen.
    if (pi.ipi6_ifindex >= static_cast<uint32_t>(if_indexlim) ||
        (pi.ipi6_ifindex != 0 && if_byindex(pi.ipi6_ifindex) == nullptr))
        return ENXIO;
    if (opt->ip6po_pktinfo == nullptr) {
        opt->ip6po_pktinfo = copy_of<struct in6_pktinfo>(&pi, sizeof pi);
        return opt->ip6po_pktinfo != nullptr ? 0 : ENOBUFS;
    }
    *opt->ip6po_pktinfo = pi;
    return 0;
}

// The order of checks matters: the first two bytes, length and family, are read only once a whole
// sockaddr is known to be present, and the full copy is made only when len covers a sockaddr_in6.
int set_nexthop(const uint8_t *buf, int len, struct ip6_pktopts *opt, int privileged)
{
    if (!privileged)
        return EPERM;
    if (len == 0) {
        ip6_clearpktopts(opt, IPV6_NEXTHOP);
        return 0;
    }
    if (len < static_cast<int>(sizeof(struct sockaddr)) || len < buf[0])
        return EINVAL;
    if (buf[1] != AF_INET6)
        return EAFNOSUPPORT;
    if (buf[0] != sizeof(struct sockaddr_in6))
        return EINVAL;
    struct sockaddr_in6 sa;
    std::memcpy(&sa, buf, sizeof sa);
    if (ip6_addr_is_unspecified(sa.sin6_addr.s6_addr) || ip6_addr_is_multicast(sa.sin6_addr.s6_addr))
        return EINVAL;
    if (int error = sa6_embedscope(&sa, ip6_use_defzone))
        return error;
    auto *copy = copy_of<struct sockaddr_in6>(&sa, sizeof sa);
    if (copy == nullptr)
        return ENOBUFS;
    // Also drops the route cached for the old hop, which would not lead to the new one. It waits
    // until the copy exists, so a failure leaves the old hop in place.
    ip6_clearpktopts(opt, IPV6_NEXTHOP);
    opt->ip6po_nexthop = copy;
    return 0;
}

// The destination-options slot an option sets: before the routing header, or after it.
uint8_t *&dstopts_slot(int optname, struct ip6_pktopts *opt)
{
    if (optname == IPV6_RTHDRDSTOPTS)
        return opt->ip6po_dest1;
    if (optname == IPV6_DSTOPTS)
        return opt->ip6po_dest2;
    // The RFC 2292 option has one number for both places, so the order of calls decides: set
    // before a routing header it goes in front of it, set afterwards it goes behind.
    return opt->ip6po_rthdr == nullptr ? opt->ip6po_dest1 : opt->ip6po_dest2;
}

int set_dstopts(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int privileged)
{
    if (!privileged)
        return EPERM;
    if (len == 0) {
        // For the RFC 2292 number an empty value does not say which of the two slots is meant, so
        // nothing is removed and the call succeeds.
        if (optname != IPV6_2292DSTOPTS)
            free_field(dstopts_slot(optname, opt));
        return 0;
    }
    if (!well_formed_exthdr(buf, len))
        return EINVAL;
    return replace_header(dstopts_slot(optname, opt), buf, len);
}

// A type 0 routing header of whole address slots, with every segment still to visit.
bool well_formed_rthdr(const uint8_t *buf, int len)
{
    // Four bytes must be present before the type and segment count can be read.
    if (len < 4 || len != exthdr_len(buf))
        return false;
    uint8_t hlen = buf[1], type = buf[2], segleft = buf[3];
    // Each address takes 16 bytes, or two length units, so the length must be even. Two addresses
    // mean a length byte of 4, 2 segments left and 40 bytes in all.
    return type == 0 && hlen != 0 && (hlen & 1) == 0 && segleft == hlen / 2;
}

int set_rthdr(const uint8_t *buf, int len, struct ip6_pktopts *opt)
{
    if (len == 0) {
        ip6_clearpktopts(opt, IPV6_RTHDR);
        return 0;
    }
    if (!well_formed_rthdr(buf, len))
        return EINVAL;
    return replace_header(opt->ip6po_rthdr, buf, len);
}

int set_int_option(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int uproto)
{
    // This one option takes a single byte, so it is handled before the others are required to be a
    // whole int.
    if (optname == IPV6_OTCLASS) {
        if (len != 1)
            return EINVAL;
        opt->ip6po_tclass = buf[0];
        return 0;
    }
    int v;
    if (int error = int_of(buf, len, &v))
        return error;
    switch (optname) {
    case IPV6_USE_MIN_MTU:
        if (v < IP6PO_MINMTU_MCASTONLY || v > IP6PO_MINMTU_ALL)
            return EINVAL;
        opt->ip6po_minmtu = v;
        return 0;
    case IPV6_TCLASS:
        // -1 withdraws the setting; 0 is a real traffic class and cannot serve for that.
        if (v < -1 || v > 255)
            return EINVAL;
        opt->ip6po_tclass = v;
        return 0;
    case IPV6_DONTFRAG:
        // TCP sizes its segments to the path: a stream never asks not to be fragmented.
        if (v != 0 && uproto != IPPROTO_TCP)
            opt->ip6po_flags |= IP6PO_DONTFRAG;
        else
            opt->ip6po_flags &= ~IP6PO_DONTFRAG;
        return 0;
    default:
        return ENOPROTOOPT;
    }
}

// dst must be initialised first, because a failure frees whatever its pointers hold. Cached routes
// are not copied: each cache releases its own reference, so a shared pointer would be released
// twice.
int copy_into(struct ip6_pktopts *dst, const struct ip6_pktopts *src)
{
    dst->ip6po_hlim = src->ip6po_hlim;
    dst->ip6po_tclass = src->ip6po_tclass;
    dst->ip6po_flags = src->ip6po_flags;
    struct copy {
        const void *from;
        void **to;
        size_t len;
    };
    // Extension headers give their own size, which was checked against the supplied length when
    // the option was set.
    auto hlen = [](const uint8_t *h) { return h != nullptr ? static_cast<size_t>(exthdr_len(h)) : 0u; };
    const copy copies[] = {
        {src->ip6po_pktinfo, reinterpret_cast<void **>(&dst->ip6po_pktinfo), sizeof(struct in6_pktinfo)},
        {src->ip6po_nexthop, reinterpret_cast<void **>(&dst->ip6po_nexthop), sizeof(struct sockaddr_in6)},
        {src->ip6po_hbh, reinterpret_cast<void **>(&dst->ip6po_hbh), hlen(src->ip6po_hbh)},
        {src->ip6po_dest1, reinterpret_cast<void **>(&dst->ip6po_dest1), hlen(src->ip6po_dest1)},
        {src->ip6po_rthdr, reinterpret_cast<void **>(&dst->ip6po_rthdr), hlen(src->ip6po_rthdr)},
        {src->ip6po_dest2, reinterpret_cast<void **>(&dst->ip6po_dest2), hlen(src->ip6po_dest2)},
    };
    for (const copy &c : copies) {
        if (c.from == nullptr)
            continue;
        *c.to = copy_of<void>(c.from, c.len);
        if (*c.to == nullptr) {
            // Frees the copies already made, so the caller has nothing to undo but the record
            // itself.
            ip6_clearpktopts(dst, -1);
            return ENOBUFS;
        }
    }
    return 0;
}

// The walk over a send's control messages (one buffer of them); sticky: they form the RFC 2292
// block that replaces a socket's sticky options.
int fill_from_control(struct mbuf *control, struct ip6_pktopts *opt, int privileged, int sticky, int uproto)
{
    // The walk uses one pointer through contiguous bytes, so a control chain of several mbufs is
    // refused.
    if (control->m_next != nullptr)
        return EINVAL;
    const uint8_t *p = mtod(control, const uint8_t *);
    long left = control->m_len;
    while (left > 0) {
        if (left < static_cast<long>(CMSG_HDRLEN))
            return EINVAL;
        struct cmsghdr cm;
        // Copied out because the message header need not be aligned within the buffer.
        std::memcpy(&cm, p, sizeof cm);
        // A message shorter than its own header would leave a negative length for its data.
        if (cm.cmsg_len < CMSG_HDRLEN || cm.cmsg_len > static_cast<unsigned long>(left))
            return EINVAL;
        // Messages for other protocol levels are stepped over without an error.
        if (cm.cmsg_level == IPPROTO_IPV6)
            if (int error = ip6_setpktopt(cm.cmsg_type, p + CMSG_HDRLEN, static_cast<int>(cm.cmsg_len - CMSG_HDRLEN),
                                          opt, privileged, sticky, 1, uproto))
                return error;
        // Messages start on aligned boundaries, but the last may lack its padding. With 8-byte
        // alignment, a final message of 20 bytes steps 24 and leaves -4, which is why left is
        // signed and the loop tests for more than 0.
        long step = static_cast<long>(CMSG_ALIGN(cm.cmsg_len));
        p += step;
        left -= step;
    }
    return 0;
}

}  // namespace

extern "C" {

// Overwrites pointers without freeing them, so a record already in use must be cleared first.
void ip6_initpktopts(struct ip6_pktopts *opt)
{
    std::memset(opt, 0, sizeof *opt);
    // 0 is a valid hop limit and traffic class, so -1 stands for unset.
    opt->ip6po_hlim = -1;
    opt->ip6po_tclass = -1;
    opt->ip6po_minmtu = IP6PO_MINMTU_MCASTONLY;
}

// optname -1 clears everything listed here. ip6po_minmtu and ip6po_flags keep their values, so a
// record to be reused has to be initialised again afterwards.
void ip6_clearpktopts(struct ip6_pktopts *opt, int optname)
{
    if (opt == nullptr)
        return;
    bool all = optname == -1;
    if (all || optname == IPV6_PKTINFO)
        free_field(opt->ip6po_pktinfo);
    if (all || optname == IPV6_HOPLIMIT)
        opt->ip6po_hlim = -1;
    if (all || optname == IPV6_TCLASS)
        opt->ip6po_tclass = -1;
    if (all || optname == IPV6_NEXTHOP) {
        // The cached route goes with the next hop it was looked up for; the routing header and its
        // route are paired in the same way below.
        release(&opt->ip6po_nextroute);
        free_field(opt->ip6po_nexthop);
    }
    if (all || optname == IPV6_HOPOPTS)
        free_field(opt->ip6po_hbh);
    if (all || optname == IPV6_RTHDRDSTOPTS)
        free_field(opt->ip6po_dest1);
    if (all || optname == IPV6_RTHDR) {
        free_field(opt->ip6po_rthdr);
        release(&opt->ip6po_route);
    }
    if (all || optname == IPV6_DSTOPTS)
        free_field(opt->ip6po_dest2);
}

void ip6_freepcbopts(struct ip6_pktopts *opt)
{
    if (opt == nullptr)
        return;
    ip6_clearpktopts(opt, -1);
    if (opt->ip6po_m != nullptr)
        m_freem(opt->ip6po_m);
    free_bsd(opt, M_IP6OPT);
}

struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int)
{
    auto *dst = static_cast<struct ip6_pktopts *>(malloc_bsd(sizeof(struct ip6_pktopts), M_IP6OPT, M_NOWAIT));
    if (dst == nullptr)
        return nullptr;
    ip6_initpktopts(dst);
    // On failure the copied fields are already freed, leaving just the record.
    if (copy_into(dst, src) != 0) {
        free_bsd(dst, M_IP6OPT);
        return nullptr;
    }
    return dst;
}

// The two flags tell the source: sticky alone is a socket option, cmsg alone is one packet's
// ancillary data, and both together mean the RFC 2292 block. Neither is refused.
int ip6_setpktopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int privileged, int sticky,
                  int cmsg, int uproto)
{
    if (!sticky && !cmsg)
        return EINVAL;
    if (!cmsg && rfc2292(optname))
        return ENOPROTOOPT;
    if (sticky && cmsg && refused_in_sticky_block(optname))
        return ENOPROTOOPT;
    // The helpers read buf after testing only len, so this rules out a null buffer with a positive
    // length.
    if (len < 0 || (len > 0 && buf == nullptr))
        return EINVAL;
    switch (optname) {
    case IPV6_2292PKTINFO:
    case IPV6_PKTINFO:
        return set_pktinfo(optname, buf, len, opt, sticky, uproto);
    case IPV6_2292HOPLIMIT:
    case IPV6_HOPLIMIT: {
        // The newer hop limit option applies to one packet only; the RFC 2292 one may still be set
        // for the socket through its block.
        if (optname == IPV6_HOPLIMIT && sticky)
            return ENOPROTOOPT;
        int v;
        if (int_of(buf, len, &v) != 0 || v < -1 || v > 255)
            return EINVAL;
        opt->ip6po_hlim = v;
        return 0;
    }
    case IPV6_2292NEXTHOP:
    case IPV6_NEXTHOP:
        return set_nexthop(buf, len, opt, privileged);
    case IPV6_2292HOPOPTS:
    case IPV6_HOPOPTS:
        if (!privileged)
            return EPERM;
        if (len == 0) {
            ip6_clearpktopts(opt, IPV6_HOPOPTS);
            return 0;
        }
        if (!well_formed_exthdr(buf, len))
            return EINVAL;
        return replace_header(opt->ip6po_hbh, buf, len);
    case IPV6_2292DSTOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_DSTOPTS:
        return set_dstopts(optname, buf, len, opt, privileged);
    case IPV6_2292RTHDR:
    case IPV6_RTHDR:
        return set_rthdr(buf, len, opt);
    case IPV6_USE_MIN_MTU:
    case IPV6_OTCLASS:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
        return set_int_option(optname, buf, len, opt, uproto);
    default:
        return ENOPROTOOPT;
    }
}

// Starts from the sticky options and lets the control messages override them for one packet. The
// sticky record is only read, as opt holds its own copies.
int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opt, struct ip6_pktopts *stickyopt, int privileged,
                   int uproto)
{
    // opt has not been initialised when this fails, so a caller must not clear it afterwards
    // unless it did so itself.
    if (control == nullptr || opt == nullptr)
        return EINVAL;
    ip6_initpktopts(opt);
    if (stickyopt != nullptr)
        if (int error = copy_into(opt, stickyopt))
            return error;
    int error = fill_from_control(control, opt, privileged, 0, uproto);
    if (error != 0)
        ip6_clearpktopts(opt, -1);
    return error;
}

// The record is created at the first option and stays attached even if that option is then
// refused; it simply holds the unset values.
int ip6_pcbopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts **pktopt, int privileged, int uproto)
{
    if (*pktopt == nullptr) {
        *pktopt = static_cast<struct ip6_pktopts *>(malloc_bsd(sizeof(struct ip6_pktopts), M_IP6OPT, 0));
        if (*pktopt == nullptr)
            return ENOBUFS;
        ip6_initpktopts(*pktopt);
    }
    return ip6_setpktopt(optname, buf, len, *pktopt, privileged, 1, 0, uproto);
}

// Bytes the sticky extension headers add to each packet: an 8-byte hop-by-hop header and a 40-byte
// routing header make 48. A jumbo option added at output is not included.
int ip6_optlen(const struct in6pcb *in6p)
{
    const struct ip6_pktopts *o = in6p->in6p_outputopts;
    if (o == nullptr)
        return 0;
    int len = 0;
    for (const uint8_t *h : {o->ip6po_hbh, o->ip6po_dest1, o->ip6po_rthdr, o->ip6po_dest2})
        if (h != nullptr)
            len += exthdr_len(h);
    return len;
}

// The RFC 2292 block of options: it replaces every sticky option of the socket.
int ip6_pcbopts_block(struct ip6_pktopts **pktopt, struct mbuf *m, int privileged, int uproto)
{
    struct ip6_pktopts *opt = *pktopt;
    if (opt != nullptr) {
        // The old options go before the new block is looked at, so a block with an error leaves
        // the socket with none rather than with the old ones.
        ip6_clearpktopts(opt, -1);
    } else {
        opt = static_cast<struct ip6_pktopts *>(malloc_bsd(sizeof *opt, M_IP6OPT, 0));
        if (opt == nullptr)
            return ENOBUFS;
    }
    *pktopt = nullptr;
    ip6_initpktopts(opt);
    // An empty block is the way to remove all options: the record is freed and the socket's
    // pointer stays null.
    if (m == nullptr || m->m_len == 0) {
        free_bsd(opt, M_IP6OPT);
        return 0;
    }
    if (int error = fill_from_control(m, opt, privileged, 1, uproto)) {
        ip6_clearpktopts(opt, -1);
        free_bsd(opt, M_IP6OPT);
        return error;
    }
    *pktopt = opt;
    return 0;
}

}  // extern "C"

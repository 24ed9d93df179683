// The routing socket: the client's requests (parse, authorise, act, answer), the message
// builders and the announcements; net.route with its dumps of routes and interfaces.
#include "sys/route/rtsock.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/raw_cb.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

// Turns routing and interface changes into messages and hands them to the routing sockets. An
// announcement fills a header and a set of addresses, rt_msg1 lays both out in a flat buffer
// through rt_msg_build and copies the result into an mbuf, and deliver passes that on by address
// family. The announcements return at once while any_count is 0, so nothing is built when nobody
// listens. A message that is too long or finds no mbuf is dropped and counted in rt_msg_drops, and
// the caller is not told.
struct route_cb route_cb;
uint64_t rt_msg_drops;

namespace {

// A length of 2 covers just the length and family bytes: these addresses carry no data.
const struct sockaddr route_src = {2, AF_ROUTE, {}};
const struct sockaddr route_dst = {2, AF_ROUTE, {}};

// Delivers a message to every routing socket listening for family (0: interface messages).
void deliver(struct mbuf *m, int family)
{
    struct sockproto proto = {AF_ROUTE, static_cast<uint16_t>(family)};
    // The message is handed over here; the callers do not touch m afterwards.
    raw_input1(m, &proto, &route_src, &route_dst);
}

struct mbuf *flat_to_mbuf(const void *buf, size_t len)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    // Starts from an empty packet, so that the extending copy below sets the lengths itself.
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    // m is passed by address because the copy may change the chain's head. The length test also
    // rejects a short copy, so callers get the whole message or null.
    if (m_copyback0(&m, 0, static_cast<int>(len), buf, M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT) != 0 ||
        m->m_pkthdr.len != static_cast<int>(len)) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

// Without a destination the family is 0, the value that interface messages are delivered with.
int dst_family(const struct rt_addrinfo *info)
{
    const struct sockaddr *dst = info->rti_info[RTAX_DST];
    return dst != nullptr ? dst->sa_family : 0;
}

}  // namespace

extern "C" {

int rt_sa_maxlen(int family)
{
    switch (family) {
    case AF_INET: return 16;
    case AF_INET6: return 28;
    case AF_LINK: return 8 + IFNAMSIZ + 32;
    // Unlisted families get the same limit as an IPv6 address.
    default: return 28;
    }
}

// Serves for sizing as well as writing. With no buffer, or one too small, it writes nothing and
// returns the length needed, so the caller must compare the result with its room. rti_addrs is
// filled in either way, but it is not stored in the message: callers that send addresses copy it
// into their header.
size_t rt_msg_build(int type, struct rt_addrinfo *info, void *buf, size_t room)
{
    size_t hdrlen = rt_msg_hdrlen(type);
    size_t len = hdrlen;
    info->rti_addrs = 0;
    for (int i = 0; i < RTAX_MAX; i++) {
        const struct sockaddr *sa = info->rti_info[i];
        if (sa == nullptr)
            continue;
        info->rti_addrs |= 1 << i;
        len += rt_sa_space(sa->sa_len);
    }
    if (buf == nullptr || room < len)
        return len;
    auto *cp = static_cast<uint8_t *>(buf);
    // Clears the header and the gaps between addresses, so leftover bytes of the caller's buffer
    // do not reach a client.
    std::memset(cp, 0, len);
    size_t off = hdrlen;
    for (int i = 0; i < RTAX_MAX; i++) {
        const struct sockaddr *sa = info->rti_info[i];
        if (sa == nullptr)
            continue;
        // Copies sa_len bytes but moves on by rt_sa_space, the same step the sizing loop added up,
        // so the two loops must stay in agreement. The scope conversion works on this copy and
        // leaves the route's own address alone.
        std::memcpy(cp + off, sa, sa->sa_len);
        // Masks keep their bytes; addresses reach the client with their zone as a scope ID.
        if (i != RTAX_NETMASK && i != RTAX_GENMASK)
            sa6_to_client(reinterpret_cast<struct sockaddr *>(cp + off));
        off += rt_sa_space(sa->sa_len);
    }
    // The header types used here begin with the same length, version and type, so one cast serves
    // them all. The length field has 16 bits; rt_msg1 refuses anything longer before it gets here.
    auto *h = static_cast<struct rt_msghdr *>(buf);
    h->rtm_msglen = static_cast<uint16_t>(len);
    h->rtm_version = RTM_VERSION;
    h->rtm_type = static_cast<uint8_t>(type);
    return len;
}

struct mbuf *rt_msg1(int type, struct rt_addrinfo *info, const void *hdr, size_t hdrlen)
{
    uint8_t buf[RTM_ANNOUNCE_MAX];
    // The first call only measures, so the limits are checked before anything is written to the
    // stack buffer. A caller's header longer than the type's own would run over the addresses that
    // follow it.
    size_t len = rt_msg_build(type, info, nullptr, 0);
    // Never more than an announcement may carry: the message is dropped and counted.
    if (len > sizeof buf || len > 0xffff || hdrlen > rt_msg_hdrlen(type)) {
        rt_msg_drops++;
        return nullptr;
    }
    // This fills the first four bytes: two of length, one of version, one of type. The copy below
    // starts at offset 4 because callers leave those bytes zero in their own header.
    rt_msg_build(type, info, buf, sizeof buf);
    // The caller's header fields, then length, version and type again.
    if (hdr != nullptr && hdrlen > 4)
        std::memcpy(buf + 4, static_cast<const uint8_t *>(hdr) + 4, hdrlen - 4);
    struct mbuf *m = flat_to_mbuf(buf, len);
    if (m == nullptr)
        rt_msg_drops++;
    return m;
}

// Only the metrics named in bits are changed; the others in out keep their values.
void rt_setmetrics(uint32_t bits, const struct rt_metrics *in, struct rt_metrics *out)
{
    // (The MTU of a live route is read by receive threads as they fast-forward.)
    if (bits & RTV_MTU)
        __atomic_store_n(&out->rmx_mtu, in->rmx_mtu, __ATOMIC_RELAXED);
    if (bits & RTV_HOPCOUNT)
        out->rmx_hopcount = in->rmx_hopcount;
    // Clients give seconds and the route keeps TIME units. 0 means no expiry in both, so it
    // bypasses the conversion. rt_getmetrics does the reverse in the same way.
    if (bits & RTV_EXPIRE)
        out->rmx_expire = in->rmx_expire != 0 ? rt_expire_to_time(in->rmx_expire) : 0;
    if (bits & RTV_RPIPE)
        out->rmx_recvpipe = in->rmx_recvpipe;
    if (bits & RTV_SPIPE)
        out->rmx_sendpipe = in->rmx_sendpipe;
    if (bits & RTV_SSTHRESH)
        out->rmx_ssthresh = in->rmx_ssthresh;
    if (bits & RTV_RTT)
        out->rmx_rtt = in->rmx_rtt;
    if (bits & RTV_RTTVAR)
        out->rmx_rttvar = in->rmx_rttvar;
}

void rt_getmetrics(const struct rt_metrics *in, struct rt_metrics *out)
{
    *out = *in;
    out->rmx_expire = in->rmx_expire != 0 ? rt_expire_to_seconds(in->rmx_expire) : 0;
}

void rt_missmsg(int type, struct rt_addrinfo *info, int flags, int error)
{
    if (route_cb.any_count == 0)
        return;
    struct rt_msghdr h;
    std::memset(&h, 0, sizeof h);
    h.rtm_flags = flags | RTF_DONE;
    h.rtm_errno = error;
    struct mbuf *m = rt_msg1(type, info, &h, sizeof h);
    if (m == nullptr)
        return;
    // The address bits are known only once rt_msg1 has built the message, after h was filled in,
    // so they are written into the finished mbuf.
    mtod(m, struct rt_msghdr *)->rtm_addrs = info->rti_addrs;
    deliver(m, dst_family(info));
}

// Gathers the full data and narrows it field by field. A counter beyond 32 bits keeps its low
// half: 2^32 + 5 is reported as 5.
void if_data_gather14(struct if_data14 *d, const struct ifnet *ifp)
{
    struct if_data n;
    if_data_gather(&n, ifp);
    std::memset(d, 0, sizeof *d);
    d->ifi_type = n.ifi_type;
    d->ifi_addrlen = n.ifi_addrlen;
    d->ifi_hdrlen = n.ifi_hdrlen;
    d->ifi_mtu = static_cast<uint32_t>(n.ifi_mtu);
    d->ifi_metric = static_cast<uint32_t>(n.ifi_metric);
    d->ifi_baudrate = static_cast<uint32_t>(n.ifi_baudrate);
    d->ifi_ipackets = static_cast<uint32_t>(n.ifi_ipackets);
    d->ifi_ierrors = static_cast<uint32_t>(n.ifi_ierrors);
    d->ifi_opackets = static_cast<uint32_t>(n.ifi_opackets);
    d->ifi_oerrors = static_cast<uint32_t>(n.ifi_oerrors);
    d->ifi_collisions = static_cast<uint32_t>(n.ifi_collisions);
    d->ifi_ibytes = static_cast<uint32_t>(n.ifi_ibytes);
    d->ifi_obytes = static_cast<uint32_t>(n.ifi_obytes);
    d->ifi_imcasts = static_cast<uint32_t>(n.ifi_imcasts);
    d->ifi_omcasts = static_cast<uint32_t>(n.ifi_omcasts);
    d->ifi_iqdrops = static_cast<uint32_t>(n.ifi_iqdrops);
    d->ifi_noproto = static_cast<uint32_t>(n.ifi_noproto);
    d->ifi_lastchange_sec = static_cast<uint32_t>(n.ifi_lastchange_sec);
    d->ifi_lastchange_usec = static_cast<uint32_t>(n.ifi_lastchange_usec);
}

void rt_ifmsg(struct ifnet *ifp)
{
    if (route_cb.any_count == 0)
        return;
    struct rt_addrinfo info;
    // No addresses are set, so both messages are a bare header.
    std::memset(&info, 0, sizeof info);
    struct if_msghdr ifm;
    std::memset(&ifm, 0, sizeof ifm);
    ifm.ifm_index = ifp->if_index;
    ifm.ifm_flags = ifp->if_flags;
    struct if_data d;
    if_data_gather(&d, ifp);
    // The size is that of the message field, so struct if_data must be at least that large.
    std::memcpy(ifm.ifm_data, &d, sizeof ifm.ifm_data);
    if (struct mbuf *m = rt_msg1(RTM_IFINFO, &info, &ifm, sizeof ifm))
        deliver(m, 0);
    // The same state goes out again in the narrower layout, for clients that read RTM_OIFINFO. It
    // is sent even if the first message was dropped.
    struct oif_msghdr oifm;
    std::memset(&oifm, 0, sizeof oifm);
    oifm.ifm_index = ifp->if_index;
    oifm.ifm_flags = ifp->if_flags;
    if_data_gather14(&oifm.ifm_data, ifp);
    if (struct mbuf *m = rt_msg1(RTM_OIFINFO, &info, &oifm, sizeof oifm))
        deliver(m, 0);
}

// Announces an interface address together with its route, as up to two messages. With no rt only
// the address message is sent. error appears only in the route's message.
void rt_newaddrmsg(int cmd, struct ifaddr *ifa, int error, struct rtentry *rt)
{
    if (route_cb.any_count == 0)
        return;
    struct ifnet *ifp = ifa->ifa_ifp;
    for (int pass = 1; pass <= 2; pass++) {
        struct rt_addrinfo info;
        // Cleared in each pass, so the address message's entries do not turn up in the route
        // message or the other way round.
        std::memset(&info, 0, sizeof info);
        // The order follows the change: on RTM_ADD the address is announced before its route, on
        // RTM_DELETE the route goes before its address.
        bool addr_msg = (cmd == RTM_ADD && pass == 1) || (cmd == RTM_DELETE && pass == 2);
        struct mbuf *m = nullptr;
        int family = 0;
        if (addr_msg) {
            info.rti_info[RTAX_IFA] = ifa->ifa_addr;
            if (ifp->if_lladdr != nullptr)
                info.rti_info[RTAX_IFP] = ifp->if_lladdr->ifa_addr;
            info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
            // One field serves both uses: the broadcast address, or the peer's on a point-to-point
            // link.
            info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
            struct ifa_msghdr ifam;
            std::memset(&ifam, 0, sizeof ifam);
            ifam.ifam_index = ifp->if_index;
            ifam.ifam_metric = ifa->ifa_metric;
            ifam.ifam_flags = ifa->ifa_flags;
            m = rt_msg1(cmd == RTM_ADD ? RTM_NEWADDR : RTM_DELADDR, &info, &ifam, sizeof ifam);
            if (m != nullptr)
                mtod(m, struct ifa_msghdr *)->ifam_addrs = info.rti_addrs;
            // The family selects the listeners; an interface address without a sockaddr goes out
            // as 0.
            family = ifa->ifa_addr != nullptr ? ifa->ifa_addr->sa_family : 0;
        } else if (rt != nullptr) {
            info.rti_info[RTAX_NETMASK] = rt_mask(rt);
            info.rti_info[RTAX_DST] = rt_key(rt);
            info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
            struct rt_msghdr rtm;
            std::memset(&rtm, 0, sizeof rtm);
            rtm.rtm_index = ifp->if_index;
            rtm.rtm_flags = rt->rt_flags;
            rtm.rtm_errno = error;
            m = rt_msg1(cmd, &info, &rtm, sizeof rtm);
            if (m != nullptr)
                mtod(m, struct rt_msghdr *)->rtm_addrs = info.rti_addrs;
            family = rt_key(rt)->sa_family;
        }
        if (m != nullptr)
            deliver(m, family);
    }
}

void rt_ifannouncemsg(struct ifnet *ifp, int what)
{
    if (route_cb.any_count == 0)
        return;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    struct if_announcemsghdr ifan;
    std::memset(&ifan, 0, sizeof ifan);
    ifan.ifan_index = ifp->if_index;
    // At most one byte less than the field is copied, so the zero left by memset always ends the
    // name.
    std::memcpy(ifan.ifan_name, ifp->if_xname, strnlen(ifp->if_xname, sizeof ifan.ifan_name - 1));
    ifan.ifan_what = static_cast<uint16_t>(what);
    if (struct mbuf *m = rt_msg1(RTM_IFANNOUNCE, &info, &ifan, sizeof ifan))
        deliver(m, 0);
}

// Here raw data follows the header instead of socket addresses, so the message is put together by
// hand rather than by rt_msg1.
void rt_ieee80211msg(struct ifnet *ifp, int what, const void *data, size_t data_len)
{
    if (route_cb.any_count == 0)
        return;
    struct rt_addrinfo info;
    std::memset(&info, 0, sizeof info);
    struct if_announcemsghdr ifan;
    std::memset(&ifan, 0, sizeof ifan);
    ifan.ifan_index = ifp->if_index;
    std::memcpy(ifan.ifan_name, ifp->if_xname, strnlen(ifp->if_xname, sizeof ifan.ifan_name - 1));
    ifan.ifan_what = static_cast<uint16_t>(what);
    size_t len = sizeof ifan + data_len;
    // Tested before the copies below, which would otherwise run past buf.
    if (len > RTM_ANNOUNCE_MAX) {
        rt_msg_drops++;
        return;
    }
    uint8_t buf[RTM_ANNOUNCE_MAX];
    // These three fields are normally written by rt_msg_build, which is not used on this path.
    ifan.ifan_msglen = static_cast<uint16_t>(len);
    ifan.ifan_version = RTM_VERSION;
    ifan.ifan_type = RTM_IEEE80211;
    std::memcpy(buf, &ifan, sizeof ifan);
    // data may be null when data_len is 0; the message is then the header alone.
    if (data_len != 0)
        std::memcpy(buf + sizeof ifan, data, data_len);
    if (struct mbuf *m = flat_to_mbuf(buf, len))
        deliver(m, 0);
    else
        rt_msg_drops++;
}

}  // extern "C"

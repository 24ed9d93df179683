// gre interfaces: the cloner, output in the three modes, the mode flags, the outer route that
// must not go through the tunnel itself, and the ioctls.
#include "sys/netif/if_gre.h"

#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/kern/sleep.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/gre_wire.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/ip_encap_util.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/socket.h"

extern "C" {
void bpfattach(struct ifnet *ifp, int dlt, int hdrlen);
void bpfdetach(struct ifnet *ifp);
void bpf_callout(int kind, void *slot, ...);

struct gre_softc_head gre_softc_list;
struct if_clone gre_cloner = IF_CLONE_INITIALIZER("gre", gre_clone_create, gre_clone_destroy);
int gre_output_depth;
struct gre_stats gre_stats;
}

namespace {

constexpr int kBpfTapAf = 3;
constexpr size_t kLifSrc = 24;
constexpr size_t kLifDst = 152;
constexpr uint32_t kModeFlags = IFF_LINK0 | IFF_LINK2;

struct gre_softc *gre_of(struct ifnet *ifp)
{
    return static_cast<struct gre_softc *>(ifp->if_softc);
}

// One GRE output at a time: a packet that output routes into a gre again (a host route to the
// remote end through a tunnel, learnt after the route was chosen) is refused, so that output
// never recurses without bound.
class output_depth {
public:
    output_depth() { gre_output_depth++; }
    ~output_depth() { gre_output_depth--; }
    bool nested() const { return gre_output_depth > 1; }
};

int authorize(struct ifnet *ifp, uint32_t cmd)
{
    struct lwp *l = curlwp;
    if (kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_INTERFACE,
                                KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr) != 0)
        return EPERM;
    return 0;
}

bool is_setting(uint32_t cmd)
{
    switch (cmd) {
    case SIOCSIFFLAGS:
    case SIOCSIFMTU:
    case GRESPROTO:
    case GRESADDRS:
    case GRESADDRD:
    case GRESSOCK:
    case GREDSOCK:
    case SIOCSLIFPHYADDR:
    case SIOCDIFPHYADDR:
        return true;
    default:
        return false;
    }
}

void list_insert(struct gre_softc *sc)
{
    sc->sc_list.le_next = gre_softc_list.lh_first;
    if (gre_softc_list.lh_first != nullptr)
        gre_softc_list.lh_first->sc_list.le_prev = &sc->sc_list.le_next;
    gre_softc_list.lh_first = sc;
    sc->sc_list.le_prev = &gre_softc_list.lh_first;
}

void list_remove(struct gre_softc *sc)
{
    if (sc->sc_list.le_prev == nullptr)
        return;
    if (sc->sc_list.le_next != nullptr)
        sc->sc_list.le_next->sc_list.le_prev = sc->sc_list.le_prev;
    *sc->sc_list.le_prev = sc->sc_list.le_next;
    sc->sc_list.le_prev = nullptr;
}

// The mode flags follow the protocol.
void set_mode(struct gre_softc *sc, int proto)
{
    sc->sc_proto = proto;
    uint32_t f = proto == IPPROTO_GRE ? IFF_LINK0 : proto == IPPROTO_UDP ? kModeFlags : 0;
    if_flags_assign(&sc->sc_if, static_cast<int32_t>((static_cast<uint32_t>(sc->sc_if.if_flags) & ~kModeFlags) | f));
}

void release_route(struct gre_softc *sc)
{
    if (sc->route.ro_rt != nullptr) {
        rtfree(sc->route.ro_rt);
        sc->route.ro_rt = nullptr;
    }
}

bool via_tunnel(const struct gre_softc *sc, const struct rtentry *rt)
{
    return rt->rt_ifp->if_softc == sc;
}

// The route, found for some address, also leads to `dst`: the flipped lookup may find a host
// route of the other address (our own, on a /31), which would carry nothing to the peer.
bool covers(const struct rtentry *rt, struct in_addr dst)
{
    const auto *key = reinterpret_cast<const uint8_t *>(rt_key(rt));
    const auto *mask = reinterpret_cast<const uint8_t *>(rt_mask(rt));
    const auto *d = reinterpret_cast<const uint8_t *>(&dst.s_addr);
    for (int i = 0; i < 4; i++) {
        // A mask is as long as its length byte says; the bytes beyond count as zero.
        uint8_t m = mask == nullptr ? 0xff : 4 + i < mask[0] ? mask[4 + i] : 0;
        if ((key[4 + i] & m) != (d[i] & m))
            return false;
    }
    return true;
}

void route_lookup(struct gre_softc *sc, struct in_addr dst)
{
    release_route(sc);
    std::memset(sc->route.ro_dst_space, 0, sizeof sc->route.ro_dst_space);
    sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&sc->route.ro_dst), dst.s_addr, 0);
    rtalloc(&sc->route, nullptr);
}

// The outer route of modes 47 and 55: one that does not go through the tunnel. The remote
// address itself first; when its route is the tunnel's own (the host route through it), the
// address with the last bit flipped finds the less specific route beside it (unless link1),
// taken only when it also leads to the remote end.
void choose_route(struct gre_softc *sc)
{
    struct ifnet *ifp = &sc->sc_if;
    route_lookup(sc, sc->g_dst);
    if (sc->route.ro_rt != nullptr && !via_tunnel(sc, sc->route.ro_rt)) {
        if_flags_set(ifp, IFF_RUNNING);
        return;
    }
    if (!(ifp->if_flags & IFF_LINK1)) {
        struct in_addr flipped = sc->g_dst;
        reinterpret_cast<uint8_t *>(&flipped.s_addr)[3] ^= 1;
        route_lookup(sc, flipped);
        struct rtentry *rt = sc->route.ro_rt;
        if (rt != nullptr && !via_tunnel(sc, rt) && covers(rt, sc->g_dst)) {
            sockaddr_in_init(reinterpret_cast<struct sockaddr_in *>(&sc->route.ro_dst), sc->g_dst.s_addr, 0);
            if_flags_set(ifp, IFF_RUNNING);
            return;
        }
    }
    release_route(sc);
    if_flags_clear(ifp, IFF_RUNNING);
}

// After a change of protocol, addresses or ports.
int recompute(struct gre_softc *sc)
{
    if (sc->sc_proto != IPPROTO_UDP && (in_nullhost(sc->g_src) || in_nullhost(sc->g_dst)))
        return 0;
    if (sc->sc_fp != nullptr) {
        struct file *fp = sc->sc_fp;
        sc->sc_fp = nullptr;
        closef(fp, curlwp);
    }
    release_route(sc);
    if (sc->sc_proto == IPPROTO_UDP)
        return gre_kick(sc);
    choose_route(sc);
    return 0;
}

// A change into UDP mode stops claiming to run until the proc has its socket.
int enter_udp(struct gre_softc *sc)
{
    if (sc->sc_proto != IPPROTO_UDP)
        if_flags_clear(&sc->sc_if, IFF_RUNNING);
    set_mode(sc, IPPROTO_UDP);
    return gre_kick(sc);
}

const struct sockaddr_in *sin_at(const void *data, size_t off)
{
    return reinterpret_cast<const struct sockaddr_in *>(static_cast<const uint8_t *>(data) + off);
}

void put_sin(void *data, size_t off, struct in_addr a, uint16_t port)
{
    struct sockaddr_in s;
    sockaddr_in_init(&s, a.s_addr, port);
    std::memcpy(static_cast<uint8_t *>(data) + off, &s, sizeof s);
}

int count_drop(struct ifnet *ifp, struct mbuf *m, int error)
{
    ifp->if_snd.ifq_drops++;
    m_freem(m);
    return error;
}

// Minimal encapsulation of an IPv4 packet: its header moves forward over the forwarding header
// that says where the packet was going (and from where, when that was not us).
struct mbuf *minimal_encap(struct gre_softc *sc, struct mbuf *m, int *error)
{
    if ((m = encap_pullup_writable(m, IP_HDR_LEN)) == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    // The forwarding header has room for neither options nor fragment fields (RFC 2004): a
    // longer header would land behind it, and fragments would be put back together wrongly.
    if (iph_hlen(ip) != IP_HDR_LEN || iph_is_fragment(ip)) {
        *error = count_drop(&sc->sc_if, m, EINVAL);
        return nullptr;
    }
    uint8_t mob[MOB_HDR_LEN_S] = {};
    mob[MOBH_PROTO] = iph_p(ip);
    uint32_t orig_dst = iph_dst(ip), orig_src = iph_src(ip);
    std::memcpy(mob + MOBH_DST, &orig_dst, 4);
    iph_set_dst(ip, sc->g_dst.s_addr);
    int len = MOB_HDR_LEN;
    if (orig_src != sc->g_src.s_addr) {
        mob[MOBH_FLAGS] = MOB_S_BIT;
        std::memcpy(mob + MOBH_SRC, &orig_src, 4);
        iph_set_src(ip, sc->g_src.s_addr);
        len = MOB_HDR_LEN_S;
    }
    put_be16(mob, MOBH_SUM, gre_in_cksum(mob, len));
    if ((m = encap_prepend(m, len)) == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    if (m->m_len < IP_HDR_LEN + len && (m = m_pullup(m, IP_HDR_LEN + len)) == nullptr) {
        *error = ENOBUFS;
        return nullptr;
    }
    ip = mtod(m, uint8_t *);
    std::memmove(ip, ip + len, IP_HDR_LEN);
    std::memcpy(ip + IP_HDR_LEN, mob, static_cast<size_t>(len));
    iph_set_len(ip, static_cast<uint16_t>(iph_len(ip) + len));
    iph_set_p(ip, IPPROTO_MOBILE);
    return m;
}

// The outer IPv4 header and GRE header of mode 47, or the GRE header alone of UDP mode.
struct mbuf *gre_encap(struct gre_softc *sc, struct mbuf *m, uint16_t ptype, uint8_t tos, int *error)
{
    int hdr = sc->sc_proto == IPPROTO_GRE ? GRE_ENCAP_LEN : GRE_HDR_LEN;
    if ((m = encap_prepend(m, hdr)) == nullptr) {
        sc->sc_if.if_snd.ifq_drops++;
        *error = ENOBUFS;
        return nullptr;
    }
    uint8_t *p = mtod(m, uint8_t *);
    std::memset(p, 0, static_cast<size_t>(hdr));
    if (sc->sc_proto == IPPROTO_GRE) {
        iph_set_vhl(p, IP_HDR_LEN);
        iph_set_tos(p, tos);
        iph_set_len(p, static_cast<uint16_t>(m->m_pkthdr.len));
        iph_set_ttl(p, static_cast<uint8_t>(ip_gre_ttl));
        iph_set_p(p, IPPROTO_GRE);
        iph_set_src(p, sc->g_src.s_addr);
        iph_set_dst(p, sc->g_dst.s_addr);
        p += IP_HDR_LEN;
    }
    greh_set(p, 0, ptype);
    return m;
}

int output_encap(struct gre_softc *sc, struct mbuf *m, int af)
{
    struct ifnet *ifp = &sc->sc_if;
    int error = 0;
    switch (sc->sc_proto) {
    case IPPROTO_GRE:
    case IPPROTO_UDP: {
        uint16_t ptype;
        uint8_t tos = 0;
        if (af == AF_INET) {
            if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
                return ENOBUFS;
            ptype = GRE_PTYPE_IPV4;
            tos = iph_tos(mtod(m, uint8_t *));
        } else if (af == AF_INET6) {
            ptype = GRE_PTYPE_IPV6;
        } else {
            return count_drop(ifp, m, EAFNOSUPPORT);
        }
        if ((m = gre_encap(sc, m, ptype, tos, &error)) == nullptr)
            return error;
        break;
    }
    case IPPROTO_MOBILE:
        if (af != AF_INET)
            return count_drop(ifp, m, EINVAL);
        if ((m = minimal_encap(sc, m, &error)) == nullptr)
            return error;
        break;
    default:
        return count_drop(ifp, m, EINVAL);
    }
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<uint64_t>(m->m_pkthdr.len);
    if (sc->sc_proto == IPPROTO_UDP) {
        if (int err = ifq_put(&sc->sc_snd, m, nullptr))
            return err;
        gre_wakeup(sc);
        return 0;
    }
    return ip_output(m, nullptr, &sc->route, 0, nullptr, nullptr);
}

// GRESSOCK: the datagram socket the client issues the ioctl on becomes the proc's.
int hand_over_socket(struct gre_softc *sc)
{
    struct lwp *l = curlwp;
    struct file *fp = l != nullptr ? l->l_fp : nullptr;
    if (fp == nullptr || fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr)
        return EINVAL;
    auto *so = static_cast<struct socket *>(fp->f_data);
    if (so->so_type != SOCK_DGRAM || so->so_proto == nullptr || so->so_proto->pr_usrreq == nullptr)
        return EINVAL;
    struct mbuf *nam = m_get(M_DONTWAIT, MT_SONAME);
    if (nam == nullptr)
        return ENOBUFS;
    struct sockaddr_in self, peer;
    int error = so->so_proto->pr_usrreq(so, PRU_SOCKADDR, nullptr, nam, nullptr, l);
    if (error == 0) {
        std::memcpy(&self, mtod(nam, void *), sizeof self);
        error = so->so_proto->pr_usrreq(so, PRU_PEERADDR, nullptr, nam, nullptr, l);
        std::memcpy(&peer, mtod(nam, void *), sizeof peer);
    }
    m_freem(nam);
    if (error != 0)
        return error;
    if (self.sin_family != AF_INET || peer.sin_family != AF_INET)
        return EAFNOSUPPORT;
    fp->f_count++;
    struct file *previous = sc->sc_fp;
    sc->sc_fp = fp;
    if ((error = gre_kick(sc)) != 0) {
        sc->sc_fp = previous;
        closef(fp, l);
        return error;
    }
    sc->g_src = self.sin_addr;
    sc->g_srcport = self.sin_port;
    sc->g_dst = peer.sin_addr;
    sc->g_dstport = peer.sin_port;
    if (previous != nullptr)
        closef(previous, l);
    return 0;
}

}  // namespace

extern "C" {

void greattach(int)
{
    gre_softc_list.lh_first = nullptr;
    if_clone_attach(&gre_cloner);
}

int gre_clone_create(struct if_clone *ifc, int unit)
{
    void *block = malloc_bsd(sizeof(struct gre_softc) + 63, M_DEVBUF, M_ZERO);
    if (block == nullptr)
        return ENOMEM;
    auto *sc = reinterpret_cast<struct gre_softc *>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
    sc->sc_alloc = block;
    struct ifnet *ifp = &sc->sc_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_type = IFT_TUNNEL;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = GRE_HDRLEN;
    ifp->if_dlt = GRE_DLT;
    ifp->if_mtu = GREMTU;
    ifp->if_output = gre_output;
    ifp->if_ioctl = gre_ioctl;
    if_flags_assign(ifp, IFF_POINTOPOINT | IFF_MULTICAST);
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifq_init(&sc->sc_snd, GRE_SNDQ_MAX);
    set_mode(sc, IPPROTO_GRE);
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpfattach(ifp, GRE_DLT, static_cast<int>(sizeof(uint32_t)));
    list_insert(sc);
    return 0;
}

int gre_clone_destroy(struct ifnet *ifp)
{
    struct gre_softc *sc = gre_of(ifp);
    // From here on nothing starts a proc on the record or changes it: its memory goes once
    // the proc has ended.
    sc->sc_dying = 1;
    list_remove(sc);
    bpfdetach(ifp);
    if_flags_clear(ifp, IFF_UP);
    gre_wakeup(sc);
    while (sc->sc_thread)
        ltsleep(&sc->sc_thread, 24, "grejoin", 0, nullptr);
    if_detach(ifp);
    if (sc->sc_fp != nullptr) {
        struct file *fp = sc->sc_fp;
        sc->sc_fp = nullptr;
        closef(fp, curlwp);
    }
    ifq_purge(&sc->sc_snd);
    release_route(sc);
    free_bsd(sc->sc_alloc, M_DEVBUF);
    return 0;
}

int gre_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *)
{
    struct gre_softc *sc = gre_of(ifp);
    output_depth depth;
    int error;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) || in_nullhost(sc->g_src) ||
        in_nullhost(sc->g_dst) || sc->sc_dying) {
        m_freem(m);
        error = ENETDOWN;
    } else if (depth.nested()) {
        m_freem(m);
        error = EIO;
    } else {
        if (ifp->if_bpf != nullptr)
            bpf_callout(kBpfTapAf, &ifp->if_bpf, static_cast<int>(dst->sa_family), m);
        m->m_flags &= ~(M_BCAST | M_MCAST);
        error = output_encap(sc, m, dst->sa_family);
    }
    if (error != 0)
        ifp->if_oerrors++;
    return error;
}

uint16_t gre_in_cksum(const void *buf, int len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (i < len)
        sum += static_cast<uint32_t>(p[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int gre_ioctl(struct ifnet *ifp, unsigned long ucmd, void *data)
{
    struct gre_softc *sc = gre_of(ifp);
    auto cmd = static_cast<uint32_t>(ucmd);
    auto *ifr = static_cast<struct ifreq *>(data);
    if (sc->sc_dying)
        return ENXIO;
    if (is_setting(cmd))
        if (int error = authorize(ifp, cmd))
            return error;
    switch (cmd) {
    case SIOCSIFADDR:
        if_flags_set(ifp, IFF_UP);
        return gre_kick(sc);
    case SIOCSIFDSTADDR:
        return 0;
    case SIOCSIFFLAGS: {
        auto want = static_cast<uint32_t>(ifr->ifr_flags) & kModeFlags;
        if (want == IFF_LINK0) {
            set_mode(sc, IPPROTO_GRE);
        } else if (want == kModeFlags) {
            return enter_udp(sc);
        } else if (want == 0) {
            set_mode(sc, IPPROTO_MOBILE);
        } else {
            set_mode(sc, sc->sc_proto);  // link2 alone names no mode: the flags show the old one
            return 0;
        }
        gre_wakeup(sc);
        return recompute(sc);
    }
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < GRE_MTU_MIN)
            return EINVAL;
        if_mtu_set(ifp, static_cast<uint64_t>(ifr->ifr_mtu));
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = static_cast<int32_t>(ifp->if_mtu);
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr)
            return EAFNOSUPPORT;
        return ifr->ifr_addr.sa_family == AF_INET || ifr->ifr_addr.sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    case GRESPROTO: {
        int proto = ifr->ifr_ifru.ifru_flags;
        // An unsupported value is refused before it is stored: the interface keeps its mode.
        if (proto == IPPROTO_UDP)
            return enter_udp(sc);
        if (proto != IPPROTO_GRE && proto != IPPROTO_MOBILE)
            return EPROTONOSUPPORT;
        set_mode(sc, proto);
        return recompute(sc);
    }
    case GREGPROTO:
        ifr->ifr_ifru.ifru_flags = sc->sc_proto;
        return 0;
    case GRESADDRS:
    case GRESADDRD: {
        const struct sockaddr_in *sin = sin_at(data, IFREQ_ADDR_OFF);
        if (sin->sin_family != AF_INET)
            return EAFNOSUPPORT;
        // The address lies in the request's fixed union: a length that is not an IPv4 address's
        // is a malformed request, refused before anything is stored.
        if (sin->sin_len != sizeof(struct sockaddr_in))
            return EINVAL;
        if (cmd == GRESADDRS) {
            sc->g_src = sin->sin_addr;
            sc->g_srcport = sin->sin_port;
        } else {
            if (sc->sc_proto == IPPROTO_UDP && sin->sin_port == 0)
                return EINVAL;
            sc->g_dst = sin->sin_addr;
            sc->g_dstport = sin->sin_port;
        }
        return recompute(sc);
    }
    case GREGADDRS:
    case GREGADDRD: {
        struct sockaddr_in s;
        sockaddr_in_init(&s, (cmd == GREGADDRS ? sc->g_src : sc->g_dst).s_addr, 0);
        return ifreq_setaddr(cmd, ifr, sintosa(&s));
    }
    case SIOCSLIFPHYADDR: {
        const struct sockaddr_in *src = sin_at(data, kLifSrc), *dst = sin_at(data, kLifDst);
        if (src->sin_family != AF_INET || dst->sin_family != AF_INET)
            return EAFNOSUPPORT;
        if (src->sin_len != sizeof(struct sockaddr_in) || dst->sin_len != sizeof(struct sockaddr_in))
            return EINVAL;
        sc->g_src = src->sin_addr;
        sc->g_srcport = src->sin_port;
        sc->g_dst = dst->sin_addr;
        sc->g_dstport = dst->sin_port;
        return recompute(sc);
    }
    case SIOCDIFPHYADDR:
        sc->g_src.s_addr = sc->g_dst.s_addr = 0;
        sc->g_srcport = sc->g_dstport = 0;
        return recompute(sc);
    case SIOCGLIFPHYADDR: {
        if (in_nullhost(sc->g_src) || in_nullhost(sc->g_dst))
            return EADDRNOTAVAIL;
        bool udp = sc->sc_proto == IPPROTO_UDP;
        put_sin(data, kLifSrc, sc->g_src, udp ? sc->g_srcport : 0);
        put_sin(data, kLifDst, sc->g_dst, udp ? sc->g_dstport : 0);
        return 0;
    }
    case GRESSOCK:
        if (sc->sc_proto != IPPROTO_UDP)
            return EINVAL;
        return hand_over_socket(sc);
    case GREDSOCK:
        if (sc->sc_proto != IPPROTO_UDP)
            return EINVAL;
        if (sc->sc_fp != nullptr) {
            struct file *fp = sc->sc_fp;
            sc->sc_fp = nullptr;
            closef(fp, curlwp);
            return gre_kick(sc);
        }
        return 0;
    default:
        return EINVAL;
    }
}

}  // extern "C"

// Interface ioctls: the entry from the socket layer, the commands every interface supports,
// and the link-address commands.
#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/device/device.h"
#include "sys/kern/copy.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"
#include "sys/standin/inet6.h"

namespace {

// embed_query steps back by this amount from the argument to reach the start of the message, which
// is where the offsets inside requests are counted from.
constexpr size_t kMsgHdr = 16;          // the devctl header before an ioctl's argument
constexpr uint32_t kEmbedQuery = DCMD_EMBED_QUERY;

// Setting commands: they pass the network authorisation first (only the superuser may).
constexpr uint32_t kSetCmds[] = {
    SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCADDMULTI, SIOCDELMULTI, SIOCSIFCAP, SIOCSIFMTU, SIOCDIFPHYADDR,
    SIOCSIFPHYADDR, SIOCSIFPHYADDR_IN6, SIOCSLIFPHYADDR, SIOCSDRVSPEC, SIOCSIFMEDIA, SIOCZIFDATA,
    0xc09069e6u, 0x803869e8u, 0x801869eau, 0x801269eeu, 0x801669f0u,
    // Adding or deleting a link address changes the interface's hardware address and may
    // re-initialise the driver: as privileged as any other setting.
    SIOCALIFADDR, SIOCDLIFADDR,
};

// Commands only the driver serves. The driver-specific requests are among them: no protocol
// knows them, and a driver that does not answers them itself.
constexpr uint32_t kDriverCmds[] = {
    SIOCADDMULTI,   SIOCDELMULTI,    SIOCSIFMEDIA,    SIOCGIFMEDIA,    SIOCDIFPHYADDR, SIOCSIFPHYADDR,
    SIOCSIFPHYADDR_IN6, SIOCSLIFPHYADDR, SIOCGIFPSRCADDR, SIOCGIFPDSTADDR, SIOCGLIFPHYADDR,
    SIOCGDRVCOMMON, SIOCGDRVSPEC, SIOCSDRVSPEC,
};

template <size_t N>
bool among(const uint32_t (&set)[N], uint32_t cmd)
{
    for (uint32_t c : set)
        if (c == cmd)
            return true;
    return false;
}

// A call without an lwp passes unchecked. The command travels to kauth as a number in a pointer
// argument and must not be dereferenced there. ifp is null for the clone commands, which are
// authorised before any interface is looked up.
int authorize(struct lwp *l, struct ifnet *ifp, uint32_t cmd)
{
    if (l == nullptr)
        return 0;
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr);
}

// A NUL-terminated copy of a request's name.
void name_of(const void *req, char out[IFNAMSIZ + 1])
{
    std::memcpy(out, req, IFNAMSIZ);
    // A name of 16 characters fills the request's field and leaves no terminator, hence the
    // seventeenth byte.
    out[IFNAMSIZ] = '\0';
}

// Turns a request's message offset into a pointer by adding it to the start of the current lwp's
// message. Null means offset 0, no lwp or no message. The offset is not compared with the message
// length here; list_cloners takes its bound from reply_room.
void *client_ptr(uint32_t off)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr || off == 0)
        return nullptr;
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(l->l_ctp.msg) + off);
}

// Room of the client's reply from a message offset on (no bound when unknown).
size_t reply_room(uint32_t off)
{
    struct lwp *l = curlwp;
    size_t room = l != nullptr ? l->l_ctp.info.dstmsglen : 0;
    if (room == 0)
        return SIZE_MAX;
    // An offset at or past the end gives 0 instead of wrapping to a huge size. With a 100-byte
    // reply and offset 40, 60 bytes remain.
    return room > off ? room - off : 0;
}

// Declared early because ifioctl1 calls it, while its body stands in the second unnamed namespace
// at the end.
int list_cloners(struct if_clonereq *req);

// The embedded-pointer query: which client memory a command's argument points at.
int embed_query(struct socket *so, void *data, struct lwp *l)
{
    struct _io_embed_query q;
    std::memcpy(&q, data, sizeof q);
    // npairs comes from the client and sets where the argument is looked for, so it is bounded
    // before the address is computed.
    if (q.npairs > 64)
        return EINVAL;
    // The real argument lies behind the query header and its npairs pair records: with two pairs,
    // at sizeof q plus two records.
    char *arg = static_cast<char *>(data) + sizeof q + q.npairs * sizeof(struct _io_embed_pair);
    void *msg = static_cast<char *>(data) - kMsgHdr;
    int count = q.npairs > 0 ? static_cast<int>(q.npairs) : 1;
    // Requests whose pointer field is known here are answered directly. The cloner and interface
    // lists also carry no interface name, so they must be taken before the lookup below.
    if (q.dcmd == SIOCIFGCLONERS) {
        struct if_clonereq r;
        std::memcpy(&r, arg, sizeof r);
        if (r.ifcr_buffer == 0)
            return EFAULT;
        // A negative count becomes 0 here; converted straight to unsigned it would ask for a huge
        // area.
        uint32_t n = r.ifcr_count > 0 ? static_cast<uint32_t>(r.ifcr_count) : 0;
        return ioctl_getptrembed(msg, r.ifcr_buffer, n * IFNAMSIZ, count);
    }
    if (q.dcmd == SIOCGIFCONF || q.dcmd == OSIOCGIFCONF || q.dcmd == SIOCGIFCONF_ALT) {
        struct ifconf r;
        std::memcpy(&r, arg, sizeof r);
        if (r.ifc_buf == 0)
            return EFAULT;
        return ioctl_getptrembed(msg, r.ifc_buf, r.ifc_len > 0 ? static_cast<uint32_t>(r.ifc_len) : 0, count);
    }
    if (q.dcmd == SIOCGIFMEDIA) {
        struct ifmediareq r;
        std::memcpy(&r, arg, sizeof r);
        if (r.ifm_ulist == 0)
            return EFAULT;
        uint32_t n = r.ifm_count > 0 ? static_cast<uint32_t>(r.ifm_count) : 0;
        return ioctl_getptrembed(msg, r.ifm_ulist, n * sizeof(int32_t), count);
    }
    char name[IFNAMSIZ + 1];
    name_of(arg, name);
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    if (so->so_proto == nullptr || so->so_proto->pr_usrreq == nullptr)
        return EINVAL;
    // PRU_CONTROL passes plain values through mbuf-typed parameters: the command, the data and the
    // interface. The protocol gets the whole query, header and pairs included, not just the
    // argument behind them.
    return so->so_proto->pr_usrreq(so, PRU_CONTROL, reinterpret_cast<struct mbuf *>(static_cast<uintptr_t>(kEmbedQuery)),
                                   static_cast<struct mbuf *>(data), reinterpret_cast<struct mbuf *>(ifp), l);
}

// Creates or destroys a cloned interface by name. It authorises for itself because ifioctl1 comes
// here before its check against kSetCmds, which does not list these two commands.
int clone_command(uint32_t cmd, void *data, struct lwp *l)
{
    if (int err = authorize(l, nullptr, cmd))
        return err;
    char name[IFNAMSIZ + 1];
    name_of(data, name);
    if (cmd == SIOCIFCREATE)
        return if_clone_create(name);
    // An existing interface is first offered to device detach by name. Only when that does not
    // succeed, or no such interface exists, does the cloner get the request.
    if (ifunit(name) != nullptr && dev_detach_name(name, 1) == 0)
        return 0;
    quiesce_all();
    // The result is held so that unquiesce_all runs after a failed destroy too.
    int err = if_clone_destroy(name);
    unquiesce_all();
    return err;
}

// The checksum masks are derived from the enabled capabilities, so this must follow each change of
// if_capenable_tx or if_capenable_rx.
void set_capabilities_flags(struct ifnet *ifp)
{
    ifp->if_csum_flags_tx = if_csum_flags_of(ifp->if_capenable_tx);
    ifp->if_csum_flags_rx = if_csum_flags_of(ifp->if_capenable_rx);
}

int set_capabilities(struct ifnet *ifp, const struct ifcapreq *r)
{
    // One unsupported bit refuses the whole request before anything changes: with 0x3 supported, a
    // request for 0x5 leaves 0x4 and fails.
    if ((r->ifcr_capenable_rx & ~ifp->if_capabilities_rx) || (r->ifcr_capenable_tx & ~ifp->if_capabilities_tx))
        return EINVAL;
    // Asking for what is already enabled returns early, which spares a running interface the stop
    // and restart.
    if (r->ifcr_capenable_rx == ifp->if_capenable_rx && r->ifcr_capenable_tx == ifp->if_capenable_tx)
        return 0;
    bool up = (ifp->if_flags & IFF_UP) != 0;
    if (up)
        ifp->if_stop(ifp, 1);
    ifp->if_capenable_rx = r->ifcr_capenable_rx;
    ifp->if_capenable_tx = r->ifcr_capenable_tx;
    set_capabilities_flags(ifp);
    // ENETRESET is a signal rather than a failure: the interface was stopped above and the caller
    // has to start it again. ifioctl1 does so with if_init; another caller of ifioctl_common must
    // do the same.
    return up ? ENETRESET : 0;
}

// The link-address commands.
int link_address(struct ifnet *ifp, uint32_t cmd, struct if_laddrreq *r)
{
    auto *given = reinterpret_cast<const struct sockaddr_dl *>(r->addr);
    // The same commands with an IPv6 address are IPv6's address-and-prefix requests: the
    // socket's protocol serves them.
    if (given->sdl_family == AF_INET6)
        return EOPNOTSUPP;
    // Unlike the EOPNOTSUPP above, this ends the request, since ifioctl1 hands only EOPNOTSUPP on
    // to the protocol.
    if (given->sdl_family != AF_LINK)
        return ENOTTY;
    // The stated length must fit the 128-byte field and cover header, name and address together: a
    // 3-byte name and 6-byte address need SDL_DATA_OFF + 9. This has to precede any use of
    // CLLADDR, whose position depends on the name length.
    if (given->sdl_len < SDL_DATA_OFF || given->sdl_len > sizeof r->addr ||
        static_cast<size_t>(SDL_DATA_OFF) + given->sdl_nlen + given->sdl_alen > given->sdl_len)
        return EINVAL;
    if (given->sdl_alen != ifp->if_addrlen)
        return EINVAL;
    bool prefix = ((r->flags & 0xffffu) & IFLR_PREFIX) != 0;
    // Only a full-length prefix is accepted, for instance 48 for a 6-byte address.
    if (prefix && r->prefixlen != static_cast<uint32_t>(ifp->if_addrlen) * 8)
        return EINVAL;
    auto namelen = static_cast<uint8_t>(strnlen(ifp->if_xname, IFNAMSIZ));
    union {
        struct sockaddr_dl sdl;
        uint8_t room[128];
    } built;
    // The search key takes index, type and name from the interface and only the address bytes from
    // the client, so whatever else the client filled in cannot spoil the comparison.
    if (sockaddr_dl_init(&built.sdl, sizeof built, ifp->if_index, ifp->if_type, ifp->if_xname, namelen,
                         CLLADDR(given), given->sdl_alen) == nullptr)
        return EINVAL;
    const auto *key = reinterpret_cast<const struct sockaddr *>(&built.sdl);
    struct ifaddr *found = nullptr;
    struct ifaddr *first_link = nullptr;
    struct ifaddr *ifa;
    // One pass finds both the first link address on the list and the first that equals the key.
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_LINK)
            continue;
        if (first_link == nullptr)
            first_link = ifa;
        if (found == nullptr && sockaddr_dl_cmp(ifa->ifa_addr, key) == 0)
            found = ifa;
    }
    switch (cmd) {
    case SIOCDLIFADDR:
        if (found == nullptr)
            return EADDRNOTAVAIL;
        // The address in use cannot be deleted; another must be made active first.
        if (found == ifp->if_lladdr)
            return EBUSY;
        // Announced before removal, while the record is still on the interface's list.
        rt_newaddrmsg(0xd, found, 0, nullptr);
        ifa_remove(ifp, found);
        return 0;
    case SIOCGLIFADDR: {
        // With a prefix the client asks about that exact address. Without one it gets the first on
        // the list, which need not be the active one; the returned flags tell.
        struct ifaddr *which = prefix ? found : first_link;
        if (which == nullptr)
            return EADDRNOTAVAIL;
        r->flags = which == ifp->if_lladdr ? IFLR_ACTIVE : 0;
        size_t n = which->ifa_addr->sa_len < sizeof r->addr ? which->ifa_addr->sa_len : sizeof r->addr;
        // Clearing first keeps the client's old bytes from trailing a shorter address.
        std::memset(r->addr, 0, sizeof r->addr);
        std::memcpy(r->addr, which->ifa_addr, n);
        return 0;
    }
    case SIOCALIFADDR: {
        // Adding an address that is already present makes no duplicate; the request can still make
        // it active.
        if (found == nullptr) {
            const struct sockaddr_dl *sdl = nullptr;
            found = if_dl_create(ifp, &sdl);
            // The address is filled in before the insertion, so the list never holds the record
            // without it. The lengths were found equal above.
            std::memcpy(LLADDR(const_cast<struct sockaddr_dl *>(sdl)), CLLADDR(given), ifp->if_addrlen);
            ifa_insert(ifp, found);
            rt_newaddrmsg(0xc, found, 0, nullptr);
        }
        if (!(r->flags & IFLR_ACTIVE) || found == ifp->if_lladdr)
            return 0;
        // The new one becomes the link address; the old keeps only its place on the list.
        struct ifaddr *old = ifp->if_lladdr;
        if_sadl_setrefs(ifp, found);
        if (old != nullptr) {
            ifa_release(old);
            ifa_release(old);
        }
        rt_ifmsg(ifp);
        // A running driver is initialised again to take up the new address. If that fails, the
        // client gets the error but the address change stays.
        if (ifp->if_flags & IFF_RUNNING)
            return ifp->if_init(ifp);
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

int set_flags(struct ifnet *ifp, const struct ifreq *ifr)
{
    int want = ifr->ifr_flags;
    if ((ifp->if_flags & IFF_UP) && !(want & IFF_UP))
        if_down(ifp);
    else if (!(ifp->if_flags & IFF_UP) && (want & IFF_UP))
        if_up(ifp);
    // The client decides the IFF_USERMASK bits and the interface keeps its IFF_CANTCHANGE bits.
    // The latter are read after if_up or if_down, so what those calls changed there survives.
    if_flags_assign(ifp, static_cast<int32_t>((static_cast<uint32_t>(want) & IFF_USERMASK) |
                                         (static_cast<uint32_t>(ifp->if_flags) & IFF_CANTCHANGE)));
    return 0;
}

int driver_ioctl(struct ifnet *ifp, uint32_t cmd, void *data)
{
    if (ifp->if_ioctl == nullptr)
        return EOPNOTSUPP;
    return ifp->if_ioctl(ifp, cmd, data);
}

// Everything after the translation of old requests; ocmd is the command as the client gave it.
int ifioctl1(struct socket *so, uint32_t cmd, uint32_t ocmd, void *data, void *orig, struct lwp *l)
{
    // These come before the name lookup: a name to create does not exist yet, and the cloner list
    // request has no name.
    if (cmd == SIOCIFCREATE || cmd == SIOCIFDESTROY)
        return clone_command(cmd, data, l);
    if (cmd == SIOCIFGCLONERS)
        return list_cloners(static_cast<struct if_clonereq *>(data));
    char name[IFNAMSIZ + 1];
    name_of(data, name);
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    if (among(kSetCmds, cmd))
        if (int err = authorize(l, ifp, cmd))
            return err;
    // Remembered before the command runs, for the comparison at the end.
    int was_up = ifp->if_flags & IFF_UP;
    int error;
    if (cmd == SIOCSIFFLAGS) {
        // The common code goes first so that the driver finds the new flags already in if_flags.
        // Neither result is reported; the client gets 0.
        ifioctl_common(ifp, cmd, data);
        if (ifp->if_ioctl != nullptr)
            ifp->if_ioctl(ifp, cmd, data);
        error = 0;
    } else if (cmd == SIOCSIFCAP) {
        error = ifioctl_common(ifp, cmd, data);
        if (error == ENETRESET)
            error = ifp->if_init(ifp);
    } else if (cmd == SIOCSIFMTU) {
        uint64_t old = ifp->if_mtu;
        error = driver_ioctl(ifp, cmd, data);
        // The test looks at the MTU itself, not at the driver's result, so IPv6 hears of a change
        // even when the driver also returned an error.
        if ((ifp->if_mtu & 0xffffffffu) != (old & 0xffffffffu) || (ifp->if_mtu >> 32) != 0)
            nd6_setmtu(ifp);
    } else if (among(kDriverCmds, cmd)) {
        error = driver_ioctl(ifp, cmd, data);
    } else {
        error = ifioctl_common(ifp, cmd, data);
        // EOPNOTSUPP from the common code means the command is not a generic one, and the socket's
        // protocol gets its turn.
        if (error == EOPNOTSUPP && so != nullptr && so->so_proto != nullptr && so->so_proto->pr_usrreq != nullptr) {
            if (ocmd != cmd) {
                // The old request answers in place; the caller copies `data` back over it.
                error = compat_ifioctl(so, ocmd, cmd, orig, l);
                // ifioctl later copies its local request over the client's. Without this line that
                // would replace the answer with the bytes from before the call.
                std::memcpy(data, orig, OIFREQ_SIZE);
            } else
                error = so->so_proto->pr_usrreq(so, PRU_CONTROL,
                                                reinterpret_cast<struct mbuf *>(static_cast<uintptr_t>(cmd)),
                                                static_cast<struct mbuf *>(data), reinterpret_cast<struct mbuf *>(ifp), l);
        }
    }
    // Checked after every command that gets this far, since a driver or protocol may bring the
    // interface up while serving something other than SIOCSIFFLAGS.
    if (!was_up && (ifp->if_flags & IFF_UP))
        in6_if_up(ifp);
    return error;
}

}  // namespace

extern "C" {

// Serves the generic commands, writing answers into the request itself. It makes no authorisation
// check; ifioctl1 has done that, and a direct caller has to see to it.
int ifioctl_common(struct ifnet *ifp, unsigned long cmd, void *data)
{
    auto *ifr = static_cast<struct ifreq *>(data);
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = ifp->if_flags;
        return 0;
    case SIOCSIFFLAGS:
        return set_flags(ifp, ifr);
    case SIOCGIFMETRIC:
        ifr->ifr_metric = static_cast<int32_t>(ifp->if_metric);
        return 0;
    case SIOCSIFMETRIC:
        // Sign-extended to 64 bits, so -1 is stored as all ones and SIOCGIFMETRIC reads it back as
        // -1.
        ifp->if_metric = static_cast<uint64_t>(static_cast<int64_t>(ifr->ifr_metric));
        return 0;
    case SIOCGIFDLT:
        ifr->ifr_dlt = ifp->if_dlt;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = static_cast<int32_t>(ifp->if_mtu);
        return 0;
    case SIOCGIFDATA:
    case SIOCZIFDATA: {
        struct if_data d;
        // Gathered before the clearing below, so SIOCZIFDATA returns the counters as they stood.
        // The copy stays inside the request only while if_data is at most 128 bytes.
        if_data_gather(&d, ifp);
        std::memcpy(ifr->ifr_ifru.ifru_data, &d, sizeof d);
        if (static_cast<uint32_t>(cmd) == SIOCZIFDATA)
            if_data_clr(ifp);
        return 0;
    }
    // The request's 64-bit words may lie at any 4-byte boundary of the client's message: it is
    // read and written as a whole copy.
    case SIOCGIFCAP: {
        struct ifcapreq r;
        std::memcpy(&r, data, sizeof r);
        r.ifcr_capabilities_rx = ifp->if_capabilities_rx;
        r.ifcr_capabilities_tx = ifp->if_capabilities_tx;
        r.ifcr_capenable_rx = ifp->if_capenable_rx;
        r.ifcr_capenable_tx = ifp->if_capenable_tx;
        std::memcpy(data, &r, sizeof r);
        return 0;
    }
    case SIOCSIFCAP: {
        struct ifcapreq r;
        std::memcpy(&r, data, sizeof r);
        return set_capabilities(ifp, &r);
    }
    case SIOCALIFADDR:
    case SIOCGLIFADDR:
    case SIOCDLIFADDR:
        return link_address(ifp, static_cast<uint32_t>(cmd), static_cast<struct if_laddrreq *>(data));
    default:
        return EOPNOTSUPP;
    }
}

// Entry for all interface ioctls. List requests and the embedded-pointer query are split off
// first, as they do not begin with an interface name; the rest goes to ifioctl1, older requests by
// way of a full-size copy.
int ifioctl(struct socket *so, unsigned long ucmd, void *data, struct lwp *l)
{
    auto cmd = static_cast<uint32_t>(ucmd);
    if (cmd == OSIOCGIFCONF || cmd == SIOCGIFCONF_ALT)
        return compat_ifconf(cmd, data);
    if (cmd == SIOCGIFCONF)
        return ifconf(cmd, data);
    if (cmd == kEmbedQuery)
        return embed_query(so, data, l);
    auto ncmd = static_cast<uint32_t>(compat_cvtcmd(cmd));
    if (ncmd == cmd)
        return ifioctl1(so, cmd, cmd, data, data, l);
    // An older 32-byte request, worked on as a current one.
    struct ifreq full;
    // The older form has 32 of the 144 bytes; the other 112 must read as zero, not as stack
    // contents.
    std::memset(&full, 0, sizeof full);
    std::memcpy(&full, data, OIFREQ_SIZE);
    int error = ifioctl1(so, ncmd, cmd, &full, data, l);
    // Copied back after an error too, and only the 32 bytes the client's request has room for.
    std::memcpy(data, &full, OIFREQ_SIZE);
    return error;
}

}  // extern "C"

namespace {

// Names newest first as 16-byte records into the client's buffer.
int list_cloners(struct if_clonereq *req)
{
    // Set before any return, so a client can pass buffer 0 to learn how many names there are and
    // then ask again.
    req->ifcr_total = if_cloners_count;
    if (req->ifcr_buffer == 0)
        return 0;
    if (req->ifcr_count < 0)
        return EINVAL;
    char *dst = static_cast<char *>(client_ptr(req->ifcr_buffer));
    if (dst == nullptr)
        return EFAULT;
    size_t n = static_cast<size_t>(req->ifcr_count);
    if (n > static_cast<size_t>(if_cloners_count))
        n = static_cast<size_t>(if_cloners_count);
    // Only whole names that fit the reply are written: for a count of 10, four cloners and 40
    // bytes of room, n goes from 10 to 4 to 2.
    size_t fit = reply_room(req->ifcr_buffer) / IFNAMSIZ;
    if (n > fit)
        n = fit;
    return if_clone_list(dst, n);
}

}  // namespace

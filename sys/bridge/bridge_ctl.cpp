// Bridge control: the driver-specific get and set requests and their table of handlers, the
// interface callbacks (init, stop, start, ioctl), the "bridge" cloner and member detach.
// Everything here runs in the stack context.
#include <cerrno>
#include <cstring>

#include "sys/bridge/bridge.h"
#include "sys/kern/copy.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"

extern "C" {
// Runs the control side of a bridge interface: creating and destroying it, starting and stopping
// it, and reading or changing its settings. A driver-specific ioctl passes from bridge_ioctl
// through drv_request to bridge_control, which checks it against one table row and then calls that
// row's handler on the argument in place. Handlers work on the shared bridge_softc: its member
// list, address table and spanning-tree settings. Setters for spanning-tree values store first and
// then call restart, which acts only while IFF_RUNNING is set; on a stopped bridge the values wait
// for bridge_init. Destruction undoes all this in a fixed order and frees the softc last.
extern size_t bif_malloc_item_size;
struct if_clone bridge_cloner = IF_CLONE_INITIALIZER("bridge", bridge_clone_create, bridge_clone_destroy);
}

namespace {

// kCopyOut marks a row as a get request and its absence as a set request; kSuser makes
// bridge_control ask for superuser rights. In the table below the set rows carry kSuser and the
// get rows do not.
constexpr uint32_t kCopyIn = 1, kCopyOut = 2, kSuser = 4;
constexpr uint8_t kDefaultPortPriority = 128;
constexpr uint32_t kDefaultPathCost = 55;
constexpr uint16_t kDefaultBridgePriority = 32768;

using handler_fn = int (*)(struct bridge_softc *sc, void *arg);

// One request: its handler, the exact argument size the client must state, and the flags that
// bridge_control checks before the call.
struct control_row {
    handler_fn func;
    uint32_t argsize;
    uint32_t flags;
};

// Callers store the new value before this call, so that the spanning tree starts over with it. On
// a stopped bridge nothing happens here, because bridge_init runs the same initialization later.
void restart(struct bridge_softc *sc)
{
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
}

// dst must have room for BRIDGE_NAMSIZ bytes. Clearing them all first and copying at most
// BRIDGE_NAMSIZ - 1 leaves a terminator even when src is too long, and no old bytes after a short
// name.
void name_copy(char *dst, const char *src)
{
    std::memset(dst, 0, BRIDGE_NAMSIZ);
    std::memcpy(dst, src, strnlen(src, BRIDGE_NAMSIZ - 1));
}

// The request's member name, NUL-terminated whatever the client wrote.
struct bridge_member *lookup(struct bridge_softc *sc, const char *name16)
{
    char name[BRIDGE_NAMSIZ + 1];
    std::memcpy(name, name16, BRIDGE_NAMSIZ);
    name[BRIDGE_NAMSIZ] = '\0';
    return bridge_lookup_member(sc, name);
}

// Turns an interface into a member. The checks come first and change nothing; after that, only the
// allocation and ifpromisc can fail, and both do so before the interface or the bridge refers to
// the new member.
int ioctl_add(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_member_req *>(arg);
    char name[BRIDGE_NAMSIZ + 1];
    std::memcpy(name, req->ifbr_ifsname, BRIDGE_NAMSIZ);
    name[BRIDGE_NAMSIZ] = '\0';
    struct ifnet *ifs = ifunit(name);
    if (ifs == nullptr)
        return ENOENT;
    // Members must share the bridge's MTU, since a frame received on one is sent on another as it
    // is.
    if (ifs->if_mtu != sc->sc_if.if_mtu)
        return EINVAL;
    // The two cases get different errors: EEXIST when the interface is already in this bridge,
    // EBUSY when it belongs to another one.
    if (ifs->if_bridge == sc)
        return EEXIST;
    if (ifs->if_bridge != nullptr)
        return EBUSY;
    if (ifs->if_type != IFT_ETHER)
        return EINVAL;
    // The size is a run-time value and not sizeof, as the frame paths index bif_links by view
    // slot. M_ZERO gives the fields not set below a zero start.
    auto *bif = static_cast<struct bridge_member *>(malloc_bsd(bif_malloc_item_size, M_DEVBUF, M_ZERO));
    if (bif == nullptr)
        return ENOMEM;
    // The member is not linked anywhere yet, so freeing it is the whole cleanup on failure.
    if (int err = ifpromisc(ifs, 1)) {
        free_bsd(bif, M_DEVBUF);
        return err;
    }
    bif->bif_ifp = ifs;
    // A new port learns source addresses and takes part in floods of unknown unicast frames.
    // IFBIF_STP is left off, so it relays at once without waiting for a forwarding state.
    bif->bif_flags = IFBIF_LEARNING | IFBIF_DISCOVER;
    bif->bif_priority = kDefaultPortPriority;
    bif->bif_path_cost = kDefaultPathCost;
    // Frames the bridge sends leave with their checksums done: offload is hidden while the
    // interface is a member (a forwarded frame carries no request for it).
    bif->bif_saved_capenable_tx = ifs->if_capenable_tx;
    ifs->if_capenable_tx = 0;
    ifs->if_csum_flags_tx = 0;
    __atomic_store_n(&ifs->if_bridge, sc, __ATOMIC_RELAXED);
    bridge_add_member(sc, bif);
    // bridge_input looks at if_bridge_rx, so this pointer is set last: received frames turn to the
    // bridge only once the member has been added. bridge_output uses if_bridge, set before the
    // add.
    __atomic_store_n(&ifs->if_bridge_rx, sc, __ATOMIC_RELAXED);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    else
        bstp_stop(sc);
    return 0;
}

// Only the name in the request is read, which lets bridge_ifdetach pass one with all other fields
// zero.
int ioctl_del(struct bridge_softc *sc, void *arg)
{
    struct bridge_member *bif = lookup(sc, static_cast<struct bridge_member_req *>(arg)->ifbr_ifsname);
    if (bif == nullptr)
        return ENOENT;
    bridge_delete_member(sc, bif);
    return 0;
}

void fill_member(struct bridge_member_req *req, const struct bridge_member *bif)
{
    name_copy(req->ifbr_ifsname, bif->bif_ifp->if_xname);
    req->ifbr_ifsflags = bif->bif_flags;
    req->ifbr_state = bif->bif_state;
    req->ifbr_priority = bif->bif_priority;
    req->ifbr_path_cost = static_cast<uint8_t>(bif->bif_path_cost);
    // The port number is the low byte of the interface index, so it need not be unique: indexes 2
    // and 258 both give 2.
    req->ifbr_portno = static_cast<uint8_t>(bif->bif_ifp->if_index & 0xff);
}

// The request is both input and output: its name picks the member, then fill_member overwrites it
// with that member's values.
int ioctl_gifflags(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_member_req *>(arg);
    struct bridge_member *bif = lookup(sc, req->ifbr_ifsname);
    if (bif == nullptr)
        return ENOENT;
    fill_member(req, bif);
    return 0;
}

// Replaces the whole flag word, so a client that wants to change one flag must send the others as
// well, usually after reading them with ioctl_gifflags.
int ioctl_sifflags(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_member_req *>(arg);
    struct bridge_member *bif = lookup(sc, req->ifbr_ifsname);
    if (bif == nullptr)
        return ENOENT;
    if ((req->ifbr_ifsflags & IFBIF_STP) && bif->bif_ifp->if_type != IFT_ETHER)
        return EINVAL;
    __atomic_store_n(&bif->bif_flags, req->ifbr_ifsflags, __ATOMIC_RELAXED);
    restart(sc);
    return 0;
}

int ioctl_scache(struct bridge_softc *sc, void *arg)
{
    // The limit is stored before the trim, so bridge_rttrim runs with the new value in place.
    __atomic_store_n(&sc->sc_brtmax, static_cast<struct bridge_param *>(arg)->ifbrp_csize, __ATOMIC_RELAXED);
    bridge_rttrim(sc);
    return 0;
}

int ioctl_gcache(struct bridge_softc *sc, void *arg)
{
    static_cast<struct bridge_param *>(arg)->ifbrp_csize = sc->sc_brtmax;
    return 0;
}

// Entries go right after the list request, while whole entries fit in its length.
char *list_area(void *arg) { return static_cast<char *>(arg) + sizeof(struct bridge_list_req); }

// A zero length asks for the space needed: the handler stores the size of all member entries and
// copies nothing. Otherwise it copies whole entries and stores the bytes written; room for two and
// a half entries yields two.
int ioctl_gifs(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_list_req *>(arg);
    uint32_t count = 0;
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next)
        count++;
    if (req->ifbic_len == 0) {
        req->ifbic_len = count * sizeof(struct bridge_member_req);
        return 0;
    }
    uint32_t len = 0;
    int err = 0;
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next) {
        // len grows only by an entry that passed this test, so it never exceeds ifbic_len and the
        // unsigned subtraction cannot wrap.
        if (req->ifbic_len - len < sizeof(struct bridge_member_req))
            break;
        struct bridge_member_req e;
        std::memset(&e, 0, sizeof e);
        fill_member(&e, bif);
        if ((err = copyout(&e, list_area(arg) + len, sizeof e)) != 0)
            break;
        len += sizeof e;
    }
    // Also reached after a failed copyout, so the length counts just the entries copied before the
    // failure.
    req->ifbic_len = len;
    return err;
}

// Lists the address table in the same way as ioctl_gifs lists members, except that a zero length
// returns at once with zero and gives no size.
int ioctl_rts(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_list_req *>(arg);
    if (req->ifbic_len == 0)
        return 0;
    uint32_t len = 0;
    int err = 0;
    auto now = static_cast<int32_t>(__atomic_load_n(&mono_time.tv_sec, __ATOMIC_RELAXED));
    for (struct bridge_rtnode *brt = sc->sc_rtlist; brt != nullptr; brt = brt->brt_list.next) {
        if (req->ifbic_len - len < sizeof(struct bridge_addr_req))
            break;
        struct bridge_addr_req e;
        // Clearing the entry covers any padding copied out with it, and leaves ifba_expire at 0
        // for entries that are not dynamic or have expired. With now at 1000, an expiry of 1300
        // reports 300 and one of 990 reports 0.
        std::memset(&e, 0, sizeof e);
        name_copy(e.ifba_ifsname, brt->brt_ifp->if_xname);
        // An entry that expired and waits for the next aging run has no time left (the
        // difference would wrap to a huge number of seconds).
        if ((brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC && brt->brt_expire > now)
            e.ifba_expire = static_cast<uint32_t>(brt->brt_expire - now);
        e.ifba_flags = brt->brt_flags;
        std::memcpy(e.ifba_dst, brt->brt_addr, ETHER_ADDR_LEN);
        if ((err = copyout(&e, list_area(arg) + len, sizeof e)) != 0)
            break;
        len += sizeof e;
    }
    req->ifbic_len = len;
    return err;
}

// The member is found by name first, so an address can be entered only for an interface that is in
// this bridge now.
int ioctl_saddr(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_addr_req *>(arg);
    struct bridge_member *bif = lookup(sc, req->ifba_ifsname);
    if (bif == nullptr)
        return ENOENT;
    return bridge_rtupdate(sc, req->ifba_dst, bif->bif_ifp, 1, req->ifba_flags);
}

int ioctl_sto(struct bridge_softc *sc, void *arg)
{
    uint32_t t = static_cast<struct bridge_param *>(arg)->ifbrp_ctime;
    // Expiry is a signed second count: a longer lifetime would make new entries expire at once.
    if (t > BRIDGE_TIMEOUT_MAX)
        return EINVAL;
    __atomic_store_n(&sc->sc_brttimeout, t, __ATOMIC_RELAXED);
    return 0;
}

int ioctl_gto(struct bridge_softc *sc, void *arg)
{
    static_cast<struct bridge_param *>(arg)->ifbrp_ctime = sc->sc_brttimeout;
    return 0;
}

int ioctl_daddr(struct bridge_softc *sc, void *arg)
{
    struct bridge_rtnode *brt = bridge_rtnode_lookup(sc, static_cast<struct bridge_addr_req *>(arg)->ifba_dst);
    if (brt == nullptr)
        return ENOENT;
    bridge_rtnode_destroy(sc, brt);
    return 0;
}

// ifbr_ifsflags serves here as a yes or no: any nonzero value becomes 1. bridge_stop passes 0 for
// the same argument and bridge_clone_destroy passes 1.
int ioctl_flush(struct bridge_softc *sc, void *arg)
{
    bridge_rtflush(sc, static_cast<int>(static_cast<struct bridge_member_req *>(arg)->ifbr_ifsflags != 0));
    return 0;
}

int ioctl_gpri(struct bridge_softc *sc, void *arg)
{
    static_cast<struct bridge_param *>(arg)->ifbrp_prio = sc->sc_stp.sc_bridge_priority;
    return 0;
}

int ioctl_spri(struct bridge_softc *sc, void *arg)
{
    sc->sc_stp.sc_bridge_priority = static_cast<struct bridge_param *>(arg)->ifbrp_prio;
    restart(sc);
    return 0;
}

// Spanning-tree times are kept in units of 1/256 second. The division drops any fraction: 3840
// gives 15.
int get_seconds(void *arg, uint16_t v)
{
    static_cast<struct bridge_param *>(arg)->ifbrp_seconds = static_cast<uint8_t>(v / 256);
    return 0;
}

// Zero is refused and leaves the field alone. The largest input, 255, becomes 65280, which still
// fits in 16 bits.
int set_seconds(struct bridge_softc *sc, void *arg, uint16_t *field)
{
    uint8_t s = static_cast<struct bridge_param *>(arg)->ifbrp_seconds;
    if (s == 0)
        return EINVAL;
    *field = static_cast<uint16_t>(s * 256);
    restart(sc);
    return 0;
}

int ioctl_ght(struct bridge_softc *sc, void *arg) { return get_seconds(arg, sc->sc_stp.sc_bridge_hello_time); }
int ioctl_sht(struct bridge_softc *sc, void *arg) { return set_seconds(sc, arg, &sc->sc_stp.sc_bridge_hello_time); }
int ioctl_gfd(struct bridge_softc *sc, void *arg) { return get_seconds(arg, sc->sc_stp.sc_bridge_forward_delay); }
int ioctl_sfd(struct bridge_softc *sc, void *arg) { return set_seconds(sc, arg, &sc->sc_stp.sc_bridge_forward_delay); }
int ioctl_gma(struct bridge_softc *sc, void *arg) { return get_seconds(arg, sc->sc_stp.sc_bridge_max_age); }
int ioctl_sma(struct bridge_softc *sc, void *arg) { return set_seconds(sc, arg, &sc->sc_stp.sc_bridge_max_age); }

int ioctl_sifprio(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_member_req *>(arg);
    struct bridge_member *bif = lookup(sc, req->ifbr_ifsname);
    if (bif == nullptr)
        return ENOENT;
    bif->bif_priority = req->ifbr_priority;
    restart(sc);
    return 0;
}

int ioctl_sifcost(struct bridge_softc *sc, void *arg)
{
    auto *req = static_cast<struct bridge_member_req *>(arg);
    struct bridge_member *bif = lookup(sc, req->ifbr_ifsname);
    if (bif == nullptr)
        return ENOENT;
    bif->bif_path_cost = req->ifbr_path_cost;
    restart(sc);
    return 0;
}

// The request number is the index into this table, so rows must stay in the order of the BRCMD
// values. If BRCMD_COUNT grows without a new row here, the extra entries are zero and have a null
// func.
constexpr control_row kControlTable[BRCMD_COUNT] = {
    {ioctl_add, sizeof(struct bridge_member_req), kCopyIn | kSuser},
    {ioctl_del, sizeof(struct bridge_member_req), kCopyIn | kSuser},
    {ioctl_gifflags, sizeof(struct bridge_member_req), kCopyIn | kCopyOut},
    {ioctl_sifflags, sizeof(struct bridge_member_req), kCopyIn | kSuser},
    {ioctl_scache, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_gcache, sizeof(struct bridge_param), kCopyOut},
    {ioctl_gifs, sizeof(struct bridge_list_req), kCopyIn | kCopyOut},
    {ioctl_rts, sizeof(struct bridge_list_req), kCopyIn | kCopyOut},
    {ioctl_saddr, sizeof(struct bridge_addr_req), kCopyIn | kSuser},
    {ioctl_sto, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_gto, sizeof(struct bridge_param), kCopyOut},
    {ioctl_daddr, sizeof(struct bridge_addr_req), kCopyIn | kSuser},
    {ioctl_flush, sizeof(struct bridge_member_req), kCopyIn | kSuser},
    {ioctl_gpri, sizeof(struct bridge_param), kCopyOut},
    {ioctl_spri, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_ght, sizeof(struct bridge_param), kCopyOut},
    {ioctl_sht, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_gfd, sizeof(struct bridge_param), kCopyOut},
    {ioctl_sfd, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_gma, sizeof(struct bridge_param), kCopyOut},
    {ioctl_sma, sizeof(struct bridge_param), kCopyIn | kSuser},
    {ioctl_sifprio, sizeof(struct bridge_member_req), kCopyIn | kSuser},
    {ioctl_sifcost, sizeof(struct bridge_member_req), kCopyIn | kSuser},
};

// Whether [arg, arg + len) lies inside the message the request was received into. Requests
// that did not come in a client message (the stack's own) have no such bound.
bool inside_message(const void *arg, size_t len)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr)
        return true;
    auto base = reinterpret_cast<uintptr_t>(l->l_ctp.msg);
    auto a = reinterpret_cast<uintptr_t>(arg);
    if (a < base || a >= base + l->l_ctp.msg_max_size)
        return true;
    // The bound is the buffer's maximum size, not the length received. With a maximum of 512, an
    // argument at offset 500 with length 40 would end at 540 and is turned down.
    return a + len <= base + l->l_ctp.msg_max_size;
}

// The header is copied out, so data needs no special alignment. The argument is passed as a
// pointer into data, so what a handler writes there is already in the caller's buffer.
int drv_request(struct bridge_softc *sc, uint32_t cmd, void *data)
{
    struct bridge_drv_req head;
    std::memcpy(&head, data, sizeof head);
    return bridge_control(sc, head.ifd_cmd, head.ifd_len, static_cast<char *>(data) + BRIDGE_DRV_ARG_OFF,
                          cmd == SIOCGDRVSPEC);
}

}  // namespace

extern "C" {

// Checks number, direction, privilege, length and bounds in that order, and calls the handler only
// when all pass. The handlers do not repeat these checks, so calling one directly skips them.
int bridge_control(struct bridge_softc *sc, uint32_t index, uint32_t len, void *arg, int is_get)
{
    if (index >= BRCMD_COUNT)
        return EINVAL;
    const control_row &row = kControlTable[index];
    // is_get is compared with a bool, so callers must pass exactly 0 or 1; another nonzero value
    // fails even for a get request.
    if (is_get != ((row.flags & kCopyOut) != 0))
        return EINVAL;
    if (row.flags & kSuser) {
        struct lwp *l = curlwp;
        if (l != nullptr)
            if (int err = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr))
                return err;
    }
    if (len != row.argsize || len > BRIDGE_DRV_ARG_OFF)
        return EINVAL;
    if (!inside_message(arg, len))
        return EMSGSIZE;
    return row.func(sc, arg);
}

int bridge_ioctl(struct ifnet *ifp, unsigned long ucmd, void *data)
{
    auto *sc = static_cast<struct bridge_softc *>(ifp->if_softc);
    auto cmd = static_cast<uint32_t>(ucmd);
    switch (cmd) {
    case SIOCSIFFLAGS: {
        // Only a mismatch needs work: running but no longer up stops the bridge, up but not yet
        // running starts it. With both flags set or both clear nothing changes.
        int f = ifp->if_flags & (IFF_UP | IFF_RUNNING);
        if (f == IFF_RUNNING)
            bridge_stop(ifp, 1);
        else if (f == IFF_UP)
            return bridge_init(ifp);
        return 0;
    }
    case SIOCGDRVSPEC:
    case SIOCSDRVSPEC:
        return drv_request(sc, cmd, data);
    default:
        return ENOTTY;
    }
}

int bridge_init(struct ifnet *ifp)
{
    auto *sc = static_cast<struct bridge_softc *>(ifp->if_softc);
    // A second call while running returns here, so it neither rearms the timer nor restarts the
    // spanning tree.
    if (ifp->if_flags & IFF_RUNNING)
        return 0;
    callout_reset(&sc->sc_brcallout, BRIDGE_RTABLE_PRUNE_PERIOD * hz, bridge_timer, sc);
    // Set before the spanning tree starts, so bstp_initialization already finds the bridge marked
    // as running.
    __atomic_store_n(&ifp->if_flags, ifp->if_flags | IFF_RUNNING, __ATOMIC_RELAXED);
    bstp_initialization(sc);
    return 0;
}

void bridge_stop(struct ifnet *ifp, int)
{
    auto *sc = static_cast<struct bridge_softc *>(ifp->if_softc);
    // Makes a repeated stop harmless; bridge_clone_destroy calls this whether or not the bridge is
    // running.
    if (!(ifp->if_flags & IFF_RUNNING))
        return;
    callout_stop(&sc->sc_brcallout);
    bstp_stop(sc);
    if_purge_snd(ifp);
    bridge_rtflush(sc, 0);
    __atomic_store_n(&ifp->if_flags, ifp->if_flags & ~IFF_RUNNING, __ATOMIC_RELAXED);
}

// Nothing the bridge sends goes through its own queue; the start contract still holds.
void bridge_start(struct ifnet *ifp)
{
    log(LOG_INFO, "%s: bridge_start() called\n", ifp->if_xname);
    // bridge_enqueue enters the send queue before it calls if_start and leaves it itself only when
    // it skips that call. A start function therefore has to leave the queue even if it sends
    // nothing.
    if_snd_leave(ifp, nw_thread_istracked_fast());
}

int bridge_clone_create(struct if_clone *ifc, int unit)
{
    // Nothing is attached or listed yet, so a failed allocation needs no cleanup.
    struct bridge_softc *sc = bridge_softc_alloc();
    if (sc == nullptr)
        return ENOMEM;
    struct ifnet *ifp = &sc->sc_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_type = IFT_BRIDGE;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = 1;
    ifp->if_mtu = BRIDGE_MTU;
    ifp->if_ioctl = bridge_ioctl;
    ifp->if_output = bridge_output;
    ifp->if_start = bridge_start;
    ifp->if_stop = bridge_stop;
    ifp->if_init = bridge_init;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    struct bstp_bridge &st = sc->sc_stp;
    st.sc_bridge_priority = kDefaultBridgePriority;
    // Times are in 1/256 second, so 20 * 256 is 5120 and ioctl_gma reports it as 20. The hold time
    // below is one second.
    st.sc_bridge_max_age = 20 * 256;
    st.sc_bridge_hello_time = 2 * 256;
    st.sc_bridge_forward_delay = 15 * 256;
    st.sc_hold_time = 256;
    // The callbacks and defaults are filled in before the interface is attached, as it can be
    // reached from then on.
    if_attach(ifp);
    if_alloc_sadl(ifp);
    sc->sc_list.next = bridge_list;
    if (bridge_list != nullptr)
        bridge_list->sc_list.prevp = &sc->sc_list.next;
    // prevp holds the address of whichever pointer leads to this bridge, here the list head.
    // Removal can then write through it without treating the first entry as a special case.
    sc->sc_list.prevp = &bridge_list;
    bridge_list = sc;
    return 0;
}

// Called with every other thread quiesced.
int bridge_clone_destroy(struct ifnet *ifp)
{
    auto *sc = static_cast<struct bridge_softc *>(ifp->if_softc);
    bridge_drop_requests(sc);
    bridge_stop(ifp, 1);
    // Takes the head each time, so the loop ends only because bridge_delete_member unlinks the
    // member it is given.
    while (sc->sc_iflist != nullptr)
        bridge_delete_member(sc, sc->sc_iflist);
    // bridge_stop returns early on a bridge that was not running, so the flush and the timer stop
    // are done here regardless. This flush passes 1 where bridge_stop passes 0.
    bridge_rtflush(sc, 1);
    if (sc->sc_list.next != nullptr)
        sc->sc_list.next->sc_list.prevp = sc->sc_list.prevp;
    *sc->sc_list.prevp = sc->sc_list.next;
    callout_stop(&sc->sc_brcallout);
    callout_stop(&sc->sc_bstpcallout);
    if_detach(ifp);
    // Receive threads read members and addresses through views held in the softc, so the views are
    // drained before its memory is freed.
    bridge_drain_all_views(sc);
    bridge_softc_free(sc);
    return 0;
}

// Detaches a departing interface from its bridge, if it has one. It calls ioctl_del directly with
// a request built here, so no client privilege or length check applies, and the result is ignored.
void bridge_ifdetach(struct ifnet *ifp)
{
    auto *sc = static_cast<struct bridge_softc *>(ifp->if_bridge);
    if (sc == nullptr)
        return;
    struct bridge_member_req req;
    std::memset(&req, 0, sizeof req);
    name_copy(req.ifbr_ifsname, ifp->if_xname);
    ioctl_del(sc, &req);
}

}  // extern "C"

// tap devices: units (devices of tap_ca), their interfaces, the cloner, the device nodes' file
// operations and the net.link.tap nodes.
#include "sys/netif/if_tap.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/dev_file.h"
#include "sys/kern/served_paths.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/file.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/lwp.h"
#include "sys/kern/sleep.h"
#include "sys/kern/uio.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_tap_io.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {

// Makes Ethernet interfaces whose far end is a device file: frames the stack sends wait in the
// send queue until a read takes them, and each write becomes one received frame. tap_clone_create
// attaches a unit and links it into this list, tapopen claims it with TAP_INUSE, and closing the
// file destroys it. An open file holds no pointer to its unit but a number and a serial, which
// unit_of checks on each operation. tap_start is entered with the send-queue lock held and
// releases it, and it drops frames while the unit is not open.
struct tap_softc *tap_softc_list;
// Bounds the units a cloning open makes, numbers 0 to tap_maxdev - 1; tapattach replaces the
// default.
int tap_maxdev = TAP_MAXDEV_DEFAULT;
// Number of the net.link.tap node, or -1 while there is none, in which case units go without a
// node of their own.
int tap_node = -1;

}  // extern "C"

namespace {

// The two request sizes are answered alike, as just the first IFNAMSIZ bytes are written.
constexpr unsigned long kGetNameNew = 0x40906500u;   // the 144-byte request
constexpr unsigned long kGetNameOld = 0x40206500u;   // the 32-byte request
constexpr unsigned long kSetLinkAddr = 0x80406946u;
constexpr unsigned long kSetMediaOld = 0xc0206935u;
constexpr unsigned long kSetMedia = 0xc0906935u;
constexpr unsigned long kGetMedia = 0xc0286936u;
constexpr size_t kLinkFamilyOff = 17;                // in the set-link-address request
constexpr size_t kLinkAddrOff = 18;
constexpr int kSigioBandIn = 5;
// Six two-digit groups, five separators and the final null: 12 + 5 + 1 = 18.
constexpr size_t kMacText = 18;
// A write longer than the largest frame Ethernet input takes (jumbo MTU, header, the largest
// encapsulation allowance) is refused before any of it is copied.
constexpr size_t kWriteMax = ETHERMTU_JUMBO + ETHER_HDR_LEN + 8;

constexpr int kMediaWords[] = {
    IFM_ETHER | IFM_1000_T, IFM_ETHER | IFM_1000_T | IFM_FDX, IFM_ETHER | IFM_100_TX,
    IFM_ETHER | IFM_100_TX | IFM_FDX, IFM_ETHER | IFM_10_T, IFM_ETHER | IFM_10_T | IFM_FDX, IFM_ETHER | IFM_AUTO,
};

struct tap_softc *softc_of(struct ifnet *ifp) { return static_cast<struct tap_softc *>(ifp->if_softc); }
struct ifnet *ifp_of(struct tap_softc *sc) { return &sc->sc_ec.ec_if; }

// The unit a file names, while it is still that unit.
struct tap_softc *unit_of(struct file *fp)
{
    // After tap3 is destroyed and made again, an old file still names unit 3 but carries the
    // earlier serial, so it gets null. A file opened without read or write access has unit -1 and
    // gets null as well.
    auto *h = static_cast<struct tt_handle *>(fp->f_data);
    if (h == nullptr || h->unit < 0)
        return nullptr;
    struct tap_softc *sc = tap_find_unit(h->unit);
    return sc != nullptr && sc->sc_serial == h->serial ? sc : nullptr;
}

// Readers, kernel events, notify clients and the owner hear that frames wait (stack context).
void tap_wake(struct tap_softc *sc)
{
    wakeup(sc);
    dev_wake_input(sc->sc_notify, sc->sc_klist, (sc->sc_flags & TAP_ASYNC) && sc->sc_pgid != 0, sc->sc_owner_rcvid, sc);
}

// Drops every queued frame, counting each; entered and left with the send-queue lock held,
// which each free goes without.
void drop_queued(struct ifnet *ifp, struct work_thread *wtp)
{
    // Other threads may add frames while the lock is released, so the loop takes a fresh head each
    // time and ends once the queue is empty.
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        ifp->if_snd.ifq_drops++;
        if_snd_leave(ifp, wtp);
        m_freem_wtp(m, wtp);
        if_snd_enter(ifp, wtp);
    }
}

// The same, from outside the lock.
void tap_purge(struct ifnet *ifp, struct work_thread *wtp)
{
    if_snd_enter(ifp, wtp);
    drop_queued(ifp, wtp);
    if_snd_leave(ifp, wtp);
}

// Releases the caller's lock on both paths. A unit nobody has open drops its frames instead of
// keeping them for a later reader.
void tap_start(struct ifnet *ifp)
{
    struct tap_softc *sc = softc_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (!(__atomic_load_n(&sc->sc_flags, __ATOMIC_RELAXED) & TAP_INUSE)) {
        drop_queued(ifp, wtp);
        if_snd_leave(ifp, wtp);
        return;
    }
    // Any thread runs start, while the stack context changes the flags: OACTIVE is set alone.
    bool queued = ifp->if_snd.ifq_len > 0;
    if (queued)
        if_flags_set(ifp, IFF_OACTIVE);
    if_snd_leave(ifp, wtp);
    // Only the stack context wakes sleepers: from any other thread the wake-up goes there.
    if (queued && if_ctxt_check(ifp, nullptr) == 0)
        tap_wake(sc);
}

int tap_init(struct ifnet *ifp)
{
    if_flags_set(ifp, IFF_RUNNING);
    // There is no matching leave here because tap_start releases this lock.
    if_snd_enter(ifp, nw_thread_istracked_fast());
    tap_start(ifp);
    return 0;
}

void tap_stop(struct ifnet *ifp, int)
{
    struct tap_softc *sc = softc_of(ifp);
    if_flags_clear(ifp, IFF_RUNNING);
    // Wakes readers though no frame came; tap_fops_read then rechecks the unit and its up flag.
    wakeup(sc);
    knote(sc->sc_klist, 0);
    if ((sc->sc_flags & TAP_ASYNC) && sc->sc_pgid != 0)
        fownsignal(sc->sc_owner_rcvid, SIGIO, 0, kSigioBandIn, sc);
}

// Accepts each choice, as no hardware has to follow it; ifmedia_ioctl then keeps the new word.
int tap_mediachange(struct ifnet *) { return 0; }

void tap_mediastatus(struct ifnet *ifp, struct ifmediareq *req)
{
    struct tap_softc *sc = softc_of(ifp);
    req->ifm_active = sc->sc_im.ifm_cur != nullptr ? sc->sc_im.ifm_cur->ifm_media : IFM_ETHER | IFM_AUTO;
}

int tap_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct tap_softc *sc = softc_of(ifp);
    switch (cmd) {
    case kSetLinkAddr: {
        auto *req = static_cast<const uint8_t *>(data);
        if (req[kLinkFamilyOff] != AF_LINK)
            return EINVAL;
        if_set_sadl(ifp, req + kLinkAddrOff, ETHER_ADDR_LEN);
        return 0;
    }
    case kSetMediaOld:
    case kSetMedia:
    case kGetMedia:
        return ifmedia_ioctl(ifp, static_cast<struct ifreq *>(data), &sc->sc_im, cmd);
    default: {
        // ENETRESET asks a driver to reinitialise its hardware; with none to reinitialise, it
        // counts as success.
        int err = ether_ioctl(ifp, cmd, data);
        return err == ENETRESET ? 0 : err;
    }
    }
}

// net.link.tap.<name>: the link address as text; a valid address text written replaces it.
int tap_sysctl_handler(SYSCTLFN_ARGS)
{
    auto *sc = static_cast<struct tap_softc *>(rnode->sysctl_data);
    char text[kMacText] = {};
    const uint8_t *lla = if_lladdr_bytes(ifp_of(sc));
    if (lla != nullptr)
        ether_snprintf(text, sizeof text, lla);
    // text serves both ways: the current address goes out and a written value replaces it, so the
    // code below parses the new text.
    int error = sysctl_lookup_copy(SYSCTLFN_CALL(rnode), text, kMacText);
    if (error != 0 || newp == nullptr)
        return error;
    size_t len = strnlen(text, sizeof text);
    uint8_t mac[ETHER_ADDR_LEN];
    // The shortest form, such as 0:1:2:3:4:5, has six digits and five separators, 11 characters;
    // the longest has 12 digits, 17 characters.
    if (len < 11 || len > 17 || ether_nonstatic_aton(mac, text) != 0)
        return EINVAL;
    if_set_sadl(ifp_of(sc), mac, ETHER_ADDR_LEN);
    return 0;
}

void add_sysctl_node(struct tap_softc *sc)
{
    if (tap_node < 0)
        return;
    struct ifnet *ifp = ifp_of(sc);
    // The unit number doubles as the node number, which lets remove_sysctl_node name the same
    // node. A failure costs just the node; the interface is kept.
    int err = sysctl_createv(nullptr, 0, nullptr, nullptr, CTLFLAG_READWRITE, CTLTYPE_STRING, ifp->if_xname, nullptr,
                             tap_sysctl_handler, 0, sc, kMacText, CTL_NET, AF_LINK, tap_node, sc->sc_dev.dv_unit,
                             CTL_EOL);
    if (err != 0)
        printf("sysctl_createv returned %d, ignoring\n", err);
}

void remove_sysctl_node(struct tap_softc *sc)
{
    if (tap_node < 0)
        return;
    int err = sysctl_destroyv(nullptr, CTL_NET, AF_LINK, tap_node, sc->sc_dev.dv_unit, CTL_EOL);
    if (err != 0)
        printf("sysctl_destroyv returned %d, ignoring\n", err);
}

// The casts between device and softc rely on the device record being the first part of tap_softc,
// whose size tap_ca supplies.
int tap_attach(struct device *, struct device *self, void *)
{
    auto *sc = reinterpret_cast<struct tap_softc *>(self);
    struct ifnet *ifp = ifp_of(sc);
    // The fixed prefix, then three random bytes: units made within one clock tick differ too.
    uint8_t mac[ETHER_ADDR_LEN] = {0xf2, 0x0b, 0xa4, 0, 0, 0};
    // Low byte first: x = 0x123456 gives f2:0b:a4:56:34:12. In 0xf2 the locally administered bit
    // is set and the group bit is clear.
    uint32_t x = arc4random() & 0xffffff;
    mac[3] = static_cast<uint8_t>(x);
    mac[4] = static_cast<uint8_t>(x >> 8);
    mac[5] = static_cast<uint8_t>(x >> 16);
    aprint_normal(": Ethernet address %s\n", ether_sprintf(mac));
    // A new serial for each attach makes handles of an earlier unit with the same number stale.
    sc->sc_serial = tt_next_serial();
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s", self->dv_xname);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = tap_ioctl;
    ifp->if_start = tap_start;
    ifp->if_stop = tap_stop;
    ifp->if_init = tap_init;
    ifp->if_snd.altq_flags |= ALTQF_READY;
    sc->sc_ec.ec_capabilities = ETHERCAP_VLAN_MTU | ETHERCAP_JUMBO_MTU;
    ifmedia_init(&sc->sc_im, 0, tap_mediachange, tap_mediastatus);
    for (int w : kMediaWords)
        ifmedia_add(&sc->sc_im, w, 0, nullptr);
    ifmedia_set(&sc->sc_im, IFM_ETHER | IFM_AUTO);
    // Callbacks and capabilities are filled in first, since the interface can be used once
    // attached. The sysctl node comes last, as its handler reads the link address.
    if_attach(ifp);
    ether_ifattach(ifp, mac);
    add_sysctl_node(sc);
    return 0;
}

void unlink_softc(struct tap_softc *sc)
{
    // A null sc_prevp means the unit is not on the list, so a second call does nothing.
    if (sc->sc_prevp == nullptr)
        return;
    *sc->sc_prevp = sc->sc_next;
    if (sc->sc_next != nullptr)
        sc->sc_next->sc_prevp = sc->sc_prevp;
    sc->sc_next = nullptr;
    sc->sc_prevp = nullptr;
}

// Any detach (the cloner, the close, the manager's end) takes the unit off the list.
int tap_detach(struct device *self, int)
{
    auto *sc = reinterpret_cast<struct tap_softc *>(self);
    struct ifnet *ifp = ifp_of(sc);
    // tap_fops_close tests this bit before it detaches, so it does not start a second detach.
    __atomic_fetch_or(&sc->sc_flags, TAP_GOING, __ATOMIC_RELAXED);
    // Done before tap_stop wakes the readers: unit_of then finds nothing and they return ENXIO.
    unlink_softc(sc);
    tap_stop(ifp, 1);
    if_down(ifp);
    remove_sysctl_node(sc);
    ether_ifdetach(ifp);
    if_detach(ifp);
    ifmedia_delete_instance(&sc->sc_im, IFM_INSTANCE_ANY);
    iofunc_notify_clear(sc->sc_notify, IOFUNC_NOTIFY_COUNT);
    return 0;
}

int tap_clone_destroyer(struct tap_softc *sc)
{
    return dev_detach(&sc->sc_dev, 0);
}

// ---- The device nodes ------------------------------------------------------------------------

int tap_fops_read(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct tap_softc *sc = unit_of(fp);
    if (sc == nullptr)
        return ENXIO;
    struct ifnet *ifp = ifp_of(sc);
    if (!(ifp->if_flags & IFF_UP))
        return EHOSTDOWN;
    struct work_thread *wtp = nw_thread_istracked_fast();
    // The length is read without the lock, as a hint; the dequeue below settles whether there is a
    // frame.
    if (ifp->if_snd.ifq_len == 0) {
        if_flags_clear(ifp, IFF_OACTIVE);
        if (sc->sc_flags & TAP_NBIO)
            return EWOULDBLOCK;
        // Timeout 0 sets no limit, and PCATCH lets a signal end the sleep with an error for the
        // reader.
        if (int err = ltsleep(sc, PCATCH, "tap", 0, nullptr))
            return err;
        // The unit may have gone while the reader slept.
        if ((sc = unit_of(fp)) == nullptr)
            return ENXIO;
        ifp = ifp_of(sc);
        if (!(ifp->if_flags & IFF_UP))
            return EHOSTDOWN;
    }
    if_snd_enter(ifp, wtp);
    struct mbuf *m = if_snd_dequeue(ifp);
    if_flags_clear(ifp, IFF_OACTIVE);
    if_snd_leave(ifp, wtp);
    // Another reader took the frame, or the wake-up came without one: the read ends with no data.
    if (m == nullptr)
        return 0;
    // Output is counted and tapped when a frame is read, not when it is queued, so dropped frames
    // do not appear.
    ifp->if_opackets++;
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    return tt_chain_to_read(m, uio);
}

int tap_fops_write(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct tap_softc *sc = unit_of(fp);
    if (sc == nullptr)
        return ENXIO;
    struct ifnet *ifp = ifp_of(sc);
    size_t len = uio->uio_resid;
    if (len > kWriteMax) {
        ifp->if_ierrors++;
        return EMSGSIZE;
    }
    int err = 0;
    struct mbuf *m = tt_chain_from_write(uio, len, &err);
    if (m == nullptr) {
        ifp->if_ierrors++;
        return err;
    }
    ifp->if_ipackets++;
    m->m_pkthdr.rcvif = ifp;
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    // The frame belongs to the input path from here on and must not be touched again.
    ifp->if_input(ifp, m);
    return 0;
}

int tap_fops_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    struct tap_softc *sc = unit_of(fp);
    if (sc == nullptr)
        return ENXIO;
    struct ifnet *ifp = ifp_of(sc);
    switch (cmd) {
    case kGetNameNew:
    case kGetNameOld:
        std::memset(data, 0, IFNAMSIZ);
        // At most IFNAMSIZ - 1 bytes go over the zeroed field, so the name stays terminated.
        std::memcpy(data, ifp->if_xname, strnlen(ifp->if_xname, IFNAMSIZ - 1));
        return 0;
    case FIONREAD: {
        int32_t n = if_snd_next_len(ifp);
        std::memcpy(data, &n, sizeof n);
        return 0;
    }
    case FIOASYNC:
    case FIONBIO: {
        int32_t on;
        std::memcpy(&on, data, sizeof on);
        uint32_t flag = cmd == FIOASYNC ? TAP_ASYNC : TAP_NBIO;
        if (on)
            __atomic_fetch_or(&sc->sc_flags, flag, __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(&sc->sc_flags, ~flag, __ATOMIC_RELAXED);
        return 0;
    }
    default: {
        int r = fowner_ioctl(l, cmd, data, &sc->sc_pgid, &sc->sc_owner_rcvid);
        return r >= 0 ? r : ENOTTY;
    }
    }
}

int tap_fops_poll(struct file *fp, int, struct lwp *l)
{
    struct tap_softc *sc = unit_of(fp);
    if (sc == nullptr)
        return ENXIO;
    // Writes do not wait for queue room, so output is reported ready at all times; input depends
    // on the queue.
    int trig = static_cast<int>(_NOTIFY_COND_OUTPUT);
    if (ifp_of(sc)->if_snd.ifq_len > 0)
        trig |= static_cast<int>(_NOTIFY_COND_INPUT);
    return dev_notify_poll(l, sc->sc_notify, trig, nullptr);
}

int tap_fops_close(struct file *fp, struct lwp *)
{
    // Must come before the free, since it reads the handle in f_data. The handle is freed even if
    // the unit has gone.
    struct tap_softc *sc = unit_of(fp);
    free_bsd(fp->f_data, M_DEVBUF);
    fp->f_data = nullptr;
    if (sc == nullptr)
        return ENXIO;
    struct ifnet *ifp = ifp_of(sc);
    if_flags_clear(ifp, IFF_OACTIVE);
    tap_purge(ifp, nw_thread_istracked_fast());
    __atomic_fetch_and(&sc->sc_flags, ~(TAP_INUSE | TAP_ASYNC), __ATOMIC_RELAXED);
    sc->sc_pgid = 0;
    sc->sc_owner_rcvid = 0;
    // Closing destroys the interface, even one made through the cloner, unless a detach is already
    // under way.
    if (!(sc->sc_flags & TAP_GOING))
        tap_clone_destroyer(sc);
    return 0;
}

int tap_fops_close1(struct file *fp, struct lwp *l)
{
    if (struct tap_softc *sc = unit_of(fp))
        dev_notify_close(l, sc->sc_notify);
    return 0;
}

// Filled by position, so the entries must keep the order of struct fileops.
const struct fileops tap_fileops = {tap_fops_read,  tap_fops_write, tap_fops_ioctl, fnullop_fcntl,   tap_fops_poll,
                                    fnullop_stat,   tap_fops_close, fnullop_kqfilter, tap_fops_close1};

struct if_clone tap_cloners = IF_CLONE_INITIALIZER("tap", tap_clone_create, tap_clone_destroy);

// The unit a cloning open takes: the lowest number without a unit (made now), else the last.
struct tap_softc *cloning_unit()
{
    if (tap_maxdev < 1)
        return nullptr;
    // With tap_maxdev 4 and units 0 and 2 present, unit 1 is made. With all four present the
    // result is unit 3, which tapopen refuses with EBUSY if it is in use.
    for (int u = 0; u < tap_maxdev; u++) {
        if (tap_find_unit(u) != nullptr)
            continue;
        if (tap_clone_create(&tap_cloners, u) != 0)
            return nullptr;
        return tap_find_unit(u);
    }
    return tap_find_unit(tap_maxdev - 1);
}

}  // namespace

extern "C" {

struct cfattach tap_ca = {"tap", nullptr, nullptr, sizeof(struct tap_softc), nullptr, tap_attach, tap_detach, nullptr};

struct tap_softc *tap_find_unit(int unit)
{
    // The low 10 bits of the argument count: -1 would look for unit 1023, so callers sort out
    // negative numbers first.
    for (struct tap_softc *sc = tap_softc_list; sc != nullptr; sc = sc->sc_next)
        if (sc->sc_dev.dv_unit == (unit & 0x3ff))
            return sc;
    return nullptr;
}

int tap_clone_create(struct if_clone *, int unit)
{
    char opts[24];
    std::snprintf(opts, sizeof opts, "unit=%d", unit);
    struct device *dev = nullptr;
    int err = dev_attach("tap", opts, &tap_ca, nullptr, nullptr, &dev, nullptr);
    if (err != 0 || dev == nullptr) {
        printf("tap%d: unable to attach an instance\n", unit);
        return ENXIO;
    }
    auto *sc = reinterpret_cast<struct tap_softc *>(dev);
    // Inserted at the head. sc_prevp addresses whichever pointer leads to the unit, the head or a
    // neighbour's sc_next, so unlink_softc need not search.
    sc->sc_next = tap_softc_list;
    if (tap_softc_list != nullptr)
        tap_softc_list->sc_prevp = &sc->sc_next;
    sc->sc_prevp = &tap_softc_list;
    tap_softc_list = sc;
    return 0;
}

int tap_clone_destroy(struct ifnet *ifp)
{
    return tap_clone_destroyer(softc_of(ifp));
}

void tapattach(int n)
{
    // Forgets units already listed, so this must run before the first one is made.
    tap_softc_list = nullptr;
    tap_maxdev = n;
    if_clone_attach(&tap_cloners);
}

int tapopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    const bool access = (msg->ioflag & (FREAD | FWRITE)) != 0;
    if (access) {
        if (int err = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr))
            return err;
    } else {
        // The handle names unit -1, so read, write, ioctl and poll on this file give ENXIO.
        return tt_file_open(ctp, msg, &tap_fileops, -1, 0, fpp);
    }
    struct tap_softc *sc = pi->unit < 0 ? cloning_unit() : tap_find_unit(pi->unit);
    if (sc == nullptr)
        return ENXIO;
    if (sc->sc_flags & TAP_INUSE)
        return EBUSY;
    // TAP_INUSE is set after the file exists, so a failed open does not leave the unit claimed.
    if (int err = tt_file_open(ctp, msg, &tap_fileops, sc->sc_dev.dv_unit, sc->sc_serial, fpp))
        return err;
    __atomic_fetch_or(&sc->sc_flags, TAP_INUSE, __ATOMIC_RELAXED);
    return 0;
}

void sysctl_tap_setup(struct sysctllog **log)
{
    const struct sysctlnode *node = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "link", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, AF_LINK, CTL_EOL);
    // CTL_CREATE asks for a free number, which is kept in tap_node. Units attached before this has
    // run get no node.
    int err = sysctl_createv(log, 0, nullptr, &node, CTLFLAG_PERMANENT, CTLTYPE_NODE, "tap", nullptr, nullptr, 0,
                             nullptr, 0, CTL_NET, AF_LINK, CTL_CREATE, CTL_EOL);
    if (err != 0 || node == nullptr) {
        printf("sysctl_createv returned %d, ignoring\n", err);
        return;
    }
    tap_node = node->sysctl_num;
}

}  // extern "C"

SYSCTL_SETUP(sysctl_tap_setup);

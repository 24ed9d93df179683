// tun devices: units and their interfaces, the cloner, output to the client and the device
// nodes' file operations.
#include "sys/netif/if_tun.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/dev_file.h"
#include "sys/kern/served_paths.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/kern/printf.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_tap_io.h"
#include "sys/netinet/ip_var.h"
#include "sys/route/rtsock_wire.h"
#include "sys/socket/socket_defs.h"
#include "sys/standin/inet6.h"

extern "C" {

// Units with an attached interface, newest first. A unit is on this list or on tunz_softc_list,
// not on both, because its one pair of links serves either.
struct tun_softc *tun_softc_list;
// Units whose interface was destroyed while a client had them open. They wait here until that
// client closes the file or the same unit number is created again.
struct tun_softc *tunz_softc_list;
int tundebug;

}  // extern "C"

namespace {

constexpr unsigned long kSetMode = 0x80047458u;
constexpr unsigned long kSetPrefix = 0x80047457u;
constexpr unsigned long kSetHead = 0x80047442u;
constexpr unsigned long kGetHead = 0x40047441u;
constexpr unsigned long kSetDebug = 0x8004745au;
constexpr unsigned long kGetDebug = 0x40047459u;
constexpr unsigned long kSetAddr = 0x8090690cu;
constexpr unsigned long kSetDstAddr = 0x8090690eu;
constexpr unsigned long kSetBrdAddr = 0x80906913u;
constexpr unsigned long kSetFlags = 0x80906910u;
constexpr unsigned long kAddMulti = 0x80906931u;
constexpr unsigned long kDelMulti = 0x80906932u;
constexpr unsigned long kSetMtu = 0x8090697fu;
constexpr int kMinMtu = 576;
constexpr size_t kIfreqAddrOff = 16;
constexpr size_t kPrefixLen = 16;        // the socket address a prefixed write starts with

struct tun_softc *softc_of(struct ifnet *ifp) { return static_cast<struct tun_softc *>(ifp->if_softc); }

void debug(struct tun_softc *tp, const char *what)
{
    if (tundebug)
        printf("%s: %s\n", tp->tun_if.if_xname, what);
}

// tun_prevp holds the address of the pointer that points at this unit, either the list head or the
// previous unit's tun_next. Unlinking therefore needs neither a walk nor the knowledge of which
// list the unit is on.
void link_into(struct tun_softc **head, struct tun_softc *tp)
{
    tp->tun_next = *head;
    if (*head != nullptr)
        (*head)->tun_prevp = &tp->tun_next;
    tp->tun_prevp = head;
    *head = tp;
}

void unlink_from_list(struct tun_softc *tp)
{
    // A null tun_prevp marks a unit that is on no list, so a second unlink does nothing.
    if (tp->tun_prevp == nullptr)
        return;
    *tp->tun_prevp = tp->tun_next;
    if (tp->tun_next != nullptr)
        tp->tun_next->tun_prevp = tp->tun_prevp;
    tp->tun_next = nullptr;
    tp->tun_prevp = nullptr;
}

// The unit a file names: live, or destroyed and still kept for the file (zombie).
struct tun_softc *unit_of(struct file *fp, bool *zombie = nullptr)
{
    auto *h = static_cast<struct tt_handle *>(fp->f_data);
    if (zombie != nullptr)
        *zombie = false;
    // A null handle belongs to a file already closed, a negative unit to one opened without read
    // or write access.
    if (h == nullptr || h->unit < 0)
        return nullptr;
    // The serial is compared rather than the number, so a new unit created under the same number
    // is not mistaken for the one this file opened. Revival keeps the serial, so the file finds
    // its unit here again afterwards.
    for (struct tun_softc *tp = tun_softc_list; tp != nullptr; tp = tp->tun_next)
        if (tp->tun_serial == h->serial)
            return tp;
    for (struct tun_softc *tp = tunz_softc_list; tp != nullptr; tp = tp->tun_next) {
        if (tp->tun_serial == h->serial) {
            if (zombie != nullptr)
                *zombie = true;
            return tp;
        }
    }
    return nullptr;
}

// The file's live unit: ENXIO when it has none.
struct tun_softc *live_unit_of(struct file *fp)
{
    bool zombie = false;
    struct tun_softc *tp = unit_of(fp, &zombie);
    return zombie ? nullptr : tp;
}

// Tells the client that frames wait, by each way it may be listening: a reader asleep in tunread,
// notifications, knotes, and the owner's signal when TUN_ASYNC is set and an owner is recorded.
void tun_wake(struct tun_softc *tp)
{
    if (tp->tun_flags & TUN_RWAIT) {
        tp->tun_flags &= ~TUN_RWAIT;
        wakeup(tp);
    }
    dev_wake_input(tp->tun_notify, tp->tun_klist, (tp->tun_flags & TUN_ASYNC) && tp->tun_pgid != 0,
                   tp->tun_owner_rcvid, tp);
}

bool address_nonzero(const struct sockaddr *sa)
{
    if (sa == nullptr)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(sa);
    size_t from = sa->sa_family == AF_INET ? 4 : 8, to = sa->sa_family == AF_INET ? 8 : 24;
    if (sa->sa_len < to)
        return false;
    for (size_t i = from; i < to; i++)
        if (b[i] != 0)
            return true;
    return false;
}

// Brings the interface up and derives TUN_IASET and TUN_DSTADDR afresh from its whole address
// list. Starting from cleared flags matters: an address that has since been removed or zeroed must
// not leave its flag behind.
void tuninit(struct tun_softc *tp)
{
    struct ifnet *ifp = &tp->tun_if;
    debug(tp, "tuninit");
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    tp->tun_flags &= ~(TUN_IASET | TUN_DSTADDR);
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, ifp) {
        const struct sockaddr *a = ifa->ifa_addr;
        if (a == nullptr || (a->sa_family != AF_INET && a->sa_family != AF_INET6))
            continue;
        if (address_nonzero(a))
            tp->tun_flags |= TUN_IASET;
        // A destination counts only in point-to-point mode. remove_routes later uses TUN_DSTADDR
        // to choose between host routes and others.
        if ((ifp->if_flags & IFF_POINTOPOINT) && address_nonzero(ifa->ifa_dstaddr))
            tp->tun_flags |= TUN_DSTADDR;
    }
}

// Control requests from the network side, as opposed to tunioctl, which serves the client. Giving
// the interface an address or a destination also brings it up, through tuninit.
int tun_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct tun_softc *tp = softc_of(ifp);
    switch (cmd) {
    case kSetAddr:
        tuninit(tp);
        debug(tp, "address set");
        return 0;
    case kSetDstAddr:
        tuninit(tp);
        debug(tp, "destination address set");
        return 0;
    case kSetBrdAddr:
        debug(tp, "broadcast address set");
        return 0;
    case kSetFlags:
        return 0;
    case kAddMulti:
    case kDelMulti: {
        if (data == nullptr)
            return EAFNOSUPPORT;
        uint8_t family = static_cast<const uint8_t *>(data)[kIfreqAddrOff + 1];
        return family == AF_INET || family == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case kSetMtu: {
        int32_t mtu;
        std::memcpy(&mtu, static_cast<const uint8_t *>(data) + kIfreqAddrOff, sizeof mtu);
        if (mtu < kMinMtu || mtu > TUNMTU)
            return EINVAL;
        if_mtu_set(ifp, static_cast<uint64_t>(mtu));
        debug(tp, "interface mtu set");
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Output to the client: errors say why a packet was not queued (the caller's send sees them).
int tun_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *)
{
    struct tun_softc *tp = softc_of(ifp);
    debug(tp, "tun_output");
    // Every bit of TUN_READY must be set; a partial match is refused too, and the packet is freed
    // because the caller has given it up.
    if ((tp->tun_flags & TUN_READY) != TUN_READY) {
        if (tundebug)
            printf("%s: not ready 0%o\n", ifp->if_xname, tp->tun_flags);
        m_freem(m);
        return EHOSTDOWN;
    }
    struct altq_pktattr pa;
    struct ifq *q = &ifp->if_snd;
    // Classified and shown to bpf before any framing is added, so both see the bare packet.
    ifq_classify(q, m, dst->sa_family, &pa);
    bpf_callout(BPF_TAP_AF, &ifp->if_bpf, static_cast<int>(dst->sa_family), m);
    switch (dst->sa_family) {
    case AF_INET:
    case AF_INET6:
        if (tp->tun_flags & TUN_PREPADDR) {
            m = m_prepend(m, dst->sa_len, M_DONTWAIT);
            // On failure m_prepend has already freed the chain, so only the drop is counted.
            if (m == nullptr) {
                q->ifq_drops++;
                return ENOBUFS;
            }
            m->m_pkthdr.len += dst->sa_len;
            std::memcpy(mtod(m, void *), dst, dst->sa_len);
        } else if (tp->tun_flags & TUN_IFHEAD) {
            m = m_prepend(m, 4, M_DONTWAIT);
            if (m == nullptr) {
                q->ifq_drops++;
                return ENOBUFS;
            }
            m->m_pkthdr.len += 4;
            uint8_t *af = mtod(m, uint8_t *);
            af[0] = af[1] = af[2] = 0;
            // The family goes out as a 32-bit number in network byte order, the same form
            // read_framing takes back in.
            af[3] = dst->sa_family;
        } else if (dst->sa_family != AF_INET) {
            // Without framing the client cannot tell the families apart, so plain mode refuses
            // IPv6, just as read_framing assumes IPv4 in the other direction.
            m_freem(m);
            return EAFNOSUPPORT;
        }
        break;
    case AF_UNSPEC:
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }
    struct work_thread *wtp = nw_thread_istracked_fast();
    // Taken now because the chain is no longer ours once ifq_put has been called.
    const auto len = static_cast<uint64_t>(m->m_pkthdr.len);
    if_snd_enter(ifp, wtp);
    int err = ifq_put(q, m, &pa);
    if_snd_leave(ifp, wtp);
    if (err != 0) {
        ifp->if_collisions++;
        return err;
    }
    ifp->if_opackets++;
    ifp->if_obytes += len;
    tun_wake(tp);
    return 0;
}

// Entered with the send section held, which it leaves itself. It moves no packet: frames stay
// queued until the client reads, and all that is left to do is the wake-up.
void tunstart(struct ifnet *ifp)
{
    struct tun_softc *tp = softc_of(ifp);
    struct ifq *q = &ifp->if_snd;
    bool wake = ifq_regulated(q) && q->ifq_len > 0;
    if_snd_leave(ifp, nw_thread_istracked_fast());
    if (wake && wtp_in_stack(nw_thread_istracked_fast()))
        tun_wake(tp);
}

// Fills in the interface and attaches it. The callbacks, the type and the queue limit must be in
// place before if_attach makes the interface known to the rest of the stack. TUN_INITED comes last
// and tells tunwrite that packets may be passed in.
void settings(struct tun_softc *tp, int unit)
{
    struct ifnet *ifp = &tp->tun_if;
    if_initname(ifp, "tun", unit);
    ifp->if_softc = tp;
    ifp->if_mtu = TUNMTU;
    ifp->if_flags = IFF_POINTOPOINT;
    ifp->if_type = IFT_TUNNEL;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_dlt = DLT_NULL;
    ifp->if_snd.altq_flags |= ALTQF_READY;
    ifp->if_ioctl = tun_ioctl;
    ifp->if_output = tun_output;
    ifp->if_start = tunstart;
    tp->tun_unit = static_cast<uint32_t>(unit);
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpfattach(ifp, DLT_NULL, sizeof(uint32_t));
    tp->tun_flags |= TUN_INITED;
}

void purge_queue(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    if_snd_enter(ifp, wtp);
    ifq_purge(&ifp->if_snd);
    if_snd_leave(ifp, wtp);
}

void free_softc(struct tun_softc *tp)
{
    iofunc_notify_clear(tp->tun_notify, IOFUNC_NOTIFY_COUNT);
    free_bsd(tp, M_DEVBUF);
}

// ---- The device nodes ------------------------------------------------------------------------

int tunread(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct tun_softc *tp = live_unit_of(fp);
    if (tp == nullptr)
        return ENXIO;
    debug(tp, "read");
    if ((tp->tun_flags & TUN_READY) != TUN_READY) {
        if (tundebug)
            printf("%s: not ready 0%o\n", tp->tun_if.if_xname, tp->tun_flags);
        return EHOSTDOWN;
    }
    tp->tun_flags &= ~TUN_RWAIT;
    struct work_thread *wtp = nw_thread_istracked_fast();
    // Remembered so that the check after the sleep can notice a unit revived with a fresh
    // interface: its serial, and so the lookup, stays the same.
    const uint16_t index = tp->tun_if.if_index;
    struct mbuf *m;
    for (;;) {
        struct ifnet *ifp = &tp->tun_if;
        if_snd_enter(ifp, wtp);
        m = if_snd_dequeue(ifp);
        if_snd_leave(ifp, wtp);
        if (m != nullptr)
            break;
        if (tp->tun_flags & TUN_NBIO)
            return EWOULDBLOCK;
        // Set before the sleep so that tun_wake knows to call wakeup on this unit.
        tp->tun_flags |= TUN_RWAIT;
        if (int err = ltsleep(tp, PCATCH, "tunread", 0, nullptr))
            return err;
        // The unit may have gone, or come back as another interface, while the reader slept.
        tp = live_unit_of(fp);
        if (tp == nullptr || tp->tun_if.if_index != index)
            return ENXIO;
    }
    int err = tt_chain_to_read(m, uio);
    if (err != 0)
        tp->tun_if.if_ierrors++;
    return err;
}

// Reads the framing in front of a written packet; the family it names.
int read_framing(struct tun_softc *tp, struct uio *uio, int *family)
{
    *family = AF_INET;
    if (tp->tun_flags & TUN_PREPADDR) {
        uint8_t sa[kPrefixLen];
        if (uio->uio_resid < sizeof sa)
            return EIO;
        if (int err = uiomove(sa, sizeof sa, uio))
            return err;
        *family = sa[1];
        // A longer address: its further bytes are skipped.
        for (size_t extra = sa[0] > kPrefixLen ? sa[0] - kPrefixLen : 0; extra > 0;) {
            // An IPv6 socket address of 28 bytes leaves 12 to skip after the first 16; the
            // greatest length, 255, leaves 239, taken as 64, 64, 64 and 47.
            uint8_t skip[64];
            size_t n = extra < sizeof skip ? extra : sizeof skip;
            if (uio->uio_resid < n)
                return EIO;
            if (int err = uiomove(skip, n, uio))
                return err;
            extra -= n;
        }
    } else if (tp->tun_flags & TUN_IFHEAD) {
        uint8_t af[4];
        if (uio->uio_resid < sizeof af)
            return EIO;
        if (int err = uiomove(af, sizeof af, uio))
            return err;
        *family = af[3];
    }
    return 0;
}

// Passes one written packet to the IP input queues as if it had arrived on the interface. The
// order is framing, size, family, then copy, so a packet refused for its size or family costs no
// mbufs.
int tunwrite(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct tun_softc *tp = live_unit_of(fp);
    if (tp == nullptr)
        return ENXIO;
    struct ifnet *ifp = &tp->tun_if;
    debug(tp, "tunwrite");
    int family;
    if (int err = read_framing(tp, uio, &family)) {
        // A write too short for its framing is refused without being counted; other failures here
        // count as input errors.
        if (err != EIO)
            ifp->if_ierrors++;
        return err;
    }
    // What is left after the framing, so the limit applies to the packet alone.
    size_t len = uio->uio_resid;
    if (len > TUNMTU) {
        if (tundebug)
            printf("%s: len=%lu!\n", ifp->if_xname, static_cast<unsigned long>(len));
        return EIO;
    }
    struct intrq *q = family == AF_INET ? &ipintrq : family == AF_INET6 ? &ip6intrq : nullptr;
    if (q == nullptr)
        return EAFNOSUPPORT;
    int err = 0;
    struct mbuf *m = tt_chain_from_write(uio, len, &err);
    if (m == nullptr) {
        if (err != ENOBUFS)
            ifp->if_ierrors++;
        return err;
    }
    m->m_pkthdr.rcvif = ifp;
    bpf_callout(BPF_TAP_AF, &ifp->if_bpf, family, m);
    if (!(tp->tun_flags & TUN_INITED)) {
        m_freem(m);
        return ENXIO;
    }
    if (intrq_enqueue(q, m, nw_thread_istracked_fast()) != 0) {
        ifp->if_collisions++;
        return ENOBUFS;
    }
    ifp->if_ipackets++;
    ifp->if_ibytes += len;
    return 0;
}

int tunioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    struct tun_softc *tp = live_unit_of(fp);
    if (tp == nullptr)
        return ENXIO;
    struct ifnet *ifp = &tp->tun_if;
    int32_t v = 0;
    if (IOCPARM_LEN(cmd) >= sizeof v && data != nullptr)
        std::memcpy(&v, data, sizeof v);
    switch (cmd) {
    case kSetMode: {
        // Exactly one of the two modes must be given: neither or both of them gives EINVAL.
        int mode = v & (IFF_POINTOPOINT | IFF_BROADCAST);
        if (mode != IFF_POINTOPOINT && mode != IFF_BROADCAST)
            return EINVAL;
        if (ifp->if_flags & IFF_UP)
            return EBUSY;
        ifp->if_flags &= ~(IFF_POINTOPOINT | IFF_BROADCAST | IFF_MULTICAST);
        ifp->if_flags |= v;
        return 0;
    }
    case kSetPrefix:
        if (v != 0)
            tp->tun_flags = static_cast<uint16_t>((tp->tun_flags | TUN_PREPADDR) & ~TUN_IFHEAD);
        else
            tp->tun_flags &= ~TUN_PREPADDR;
        return 0;
    case kSetHead:
        if (v != 0)
            tp->tun_flags = static_cast<uint16_t>((tp->tun_flags | TUN_IFHEAD) & ~TUN_PREPADDR);
        else
            tp->tun_flags &= ~TUN_IFHEAD;
        return 0;
    case kGetHead: {
        int32_t head = tp->tun_flags & TUN_IFHEAD;
        std::memcpy(data, &head, sizeof head);
        return 0;
    }
    case kSetDebug:
        tundebug = v;
        return 0;
    case kGetDebug:
        std::memcpy(data, &tundebug, sizeof tundebug);
        return 0;
    case FIONBIO:
    case FIOASYNC: {
        uint16_t flag = cmd == FIONBIO ? TUN_NBIO : TUN_ASYNC;
        if (v != 0)
            tp->tun_flags |= flag;
        else
            tp->tun_flags &= static_cast<uint16_t>(~flag);
        return 0;
    }
    case FIONREAD: {
        // The length of the next packet with its framing, not of the whole queue, because one read
        // returns one packet.
        int32_t n = if_snd_next_len(ifp);
        std::memcpy(data, &n, sizeof n);
        return 0;
    }
    default: {
        int r = fowner_ioctl(l, cmd, data, &tp->tun_pgid, &tp->tun_owner_rcvid);
        return r >= 0 ? r : ENOTTY;
    }
    }
}

int tunpoll(struct file *fp, int, struct lwp *l)
{
    struct tun_softc *tp = live_unit_of(fp);
    if (tp == nullptr)
        return ENXIO;
    const struct path_info *pi = fp->f_path;
    struct tun_softc *node = pi != nullptr ? tun_find_unit(pi->unit) : tp;
    if (node == nullptr)
        return ENXIO;
    if (tundebug)
        printf("%s: tunpoll q=%d\n", tp->tun_if.if_xname, tp->tun_if.if_snd.ifq_len);
    // Output is reported at every poll: tunwrite never waits for room, it fails with ENOBUFS
    // instead.
    int trig = static_cast<int>(_NOTIFY_COND_OUTPUT);
    if (tp->tun_if.if_snd.ifq_len > 0)
        trig |= static_cast<int>(_NOTIFY_COND_INPUT);
    if (node != tp)
        trig |= static_cast<int>(_NOTIFY_COND_OBAND);
    return dev_notify_poll(l, tp->tun_notify, trig, nullptr);
}

struct tun_softc *note_unit(struct knote *kn) { return static_cast<struct tun_softc *>(kn->kn_hook); }

// Walks by the address of each link, so the first knote and a later one are removed alike; a knote
// not on the list changes nothing.
void filt_tunrdetach(struct knote *kn)
{
    struct tun_softc *tp = note_unit(kn);
    for (struct knote **kp = &tp->tun_klist; *kp != nullptr; kp = &(*kp)->kn_selnext) {
        if (*kp == kn) {
            *kp = kn->kn_selnext;
            break;
        }
    }
}

int filt_tunread(struct knote *kn, long)
{
    struct tun_softc *tp = note_unit(kn);
    long n = 0;
    for (struct mbuf *m = tp->tun_if.if_snd.ifq_head; m != nullptr; m = m->m_nextpkt)
        n += m->m_len;
    kn->kn_data = n;
    return tp->tun_if.if_snd.ifq_len > 0;
}

const struct filterops tunread_filtops = {1, nullptr, filt_tunrdetach, filt_tunread};

int tunkqfilter(struct file *fp, struct knote *kn)
{
    struct tun_softc *tp = live_unit_of(fp);
    if (static_cast<struct tt_handle *>(fp->f_data) == nullptr ||
        static_cast<struct tt_handle *>(fp->f_data)->unit < 0)
        return ENXIO;
    if (tp == nullptr)
        return 0;
    switch (kn->kn_filter) {
    case EVFILT_READ:
        kn->kn_fop = &tunread_filtops;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &seltrue_filtops;
        break;
    default:
        return EINVAL;
    }
    kn->kn_hook = tp;
    kn->kn_selnext = tp->tun_klist;
    tp->tun_klist = kn;
    return 0;
}

// Removes the routes of the interface's addresses (host routes to a destination that was set).
void remove_routes(struct tun_softc *tp)
{
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, &tp->tun_if) {
        const struct sockaddr *a = ifa->ifa_addr;
        if (a == nullptr || (a->sa_family != AF_INET && a->sa_family != AF_INET6))
            continue;
        rtinit(ifa, RTM_DELETE, (tp->tun_flags & TUN_DSTADDR) ? RTF_HOST : 0);
    }
}

// Ends the file's hold on its unit. A live unit stays, with its queue emptied, its interface down
// and its owner forgotten, ready for another open; a zombie was kept for this file alone and is
// freed.
int tunclose(struct file *fp, struct lwp *)
{
    bool zombie = false;
    // Looked up before the handle is freed, because unit_of reads the serial from it.
    struct tun_softc *tp = unit_of(fp, &zombie);
    auto *h = static_cast<struct tt_handle *>(fp->f_data);
    const bool unitless = h == nullptr || h->unit < 0;
    free_bsd(h, M_DEVBUF);
    // From here on unit_of finds no unit for this file, so a reader that wakes after this gets
    // ENXIO.
    fp->f_data = nullptr;
    if (unitless || tp == nullptr)
        return ENXIO;
    if (zombie) {
        unlink_from_list(tp);
        free_softc(tp);
        return 0;
    }
    struct ifnet *ifp = &tp->tun_if;
    tp->tun_flags &= ~TUN_OPEN;
    purge_queue(ifp);
    if (ifp->if_flags & IFF_UP) {
        bool running = (ifp->if_flags & IFF_RUNNING) != 0;
        if_down(ifp);
        if (running)
            remove_routes(tp);
    }
    tp->tun_pgid = 0;
    tp->tun_owner_rcvid = 0;
    knote(tp->tun_klist, 0);
    debug(tp, "closed");
    return 0;
}

// Zombies count here as well, since a destroyed unit keeps its notification entries until its file
// goes.
int tunclose1(struct file *fp, struct lwp *l)
{
    if (struct tun_softc *tp = unit_of(fp))
        dev_notify_close(l, tp->tun_notify);
    return 0;
}

const struct fileops tun_fileops = {tunread, tunwrite, tunioctl, fnullop_fcntl, tunpoll,
                                    fnullop_stat, tunclose, tunkqfilter, tunclose1};

struct if_clone tun_cloner = IF_CLONE_INITIALIZER("tun", tun_clone_create, tun_clone_destroy);

}  // namespace

extern "C" {

// Live units only. The number is masked on the way in, so 1024 finds unit 0.
struct tun_softc *tun_find_unit(int unit)
{
    for (struct tun_softc *tp = tun_softc_list; tp != nullptr; tp = tp->tun_next)
        if (tp->tun_unit == static_cast<uint32_t>(unit & TUN_MAXUNIT))
            return tp;
    return nullptr;
}

// Takes the unit off the zombie list as it finds it, so the caller must link it somewhere or free
// it.
struct tun_softc *tun_find_zunit(int unit)
{
    for (struct tun_softc *tp = tunz_softc_list; tp != nullptr; tp = tp->tun_next) {
        if (tp->tun_unit == static_cast<uint32_t>(unit)) {
            unlink_from_list(tp);
            return tp;
        }
    }
    return nullptr;
}

int tun_clone_create(struct if_clone *, int unit)
{
    // Nodes and lookups know units 0 to 1023 only: a larger one would answer to another's node.
    if (unit < 0 || unit > TUN_MAXUNIT)
        return EINVAL;
    struct tun_softc *tp = tun_find_zunit(unit);
    if (tp != nullptr) {
        // Revived for the client that still has it open: a fresh interface, the same tun state.
        std::memset(static_cast<void *>(&tp->tun_if), 0, sizeof tp->tun_if);
        tp->tun_flags |= TUN_INITED;
    } else {
        tp = static_cast<struct tun_softc *>(malloc_bsd(sizeof(struct tun_softc), M_DEVBUF, M_ZERO));
        if (tp == nullptr)
            return ENOMEM;
        tp->tun_serial = tt_next_serial();
    }
    settings(tp, unit);
    link_into(&tun_softc_list, tp);
    return 0;
}

// Detaches the interface; the unit itself goes too unless a client has it open. Then it moves to
// the zombie list ahead of the wake-ups, so that a reader roused by them gets ENXIO, because
// live_unit_of rejects zombies.
int tun_clone_destroy(struct ifnet *ifp)
{
    struct tun_softc *tp = softc_of(ifp);
    unlink_from_list(tp);
    const bool open = (tp->tun_flags & TUN_OPEN) != 0;
    if (open) {
        tp->tun_flags &= ~TUN_INITED;
        link_into(&tunz_softc_list, tp);
    }
    purge_queue(ifp);
    ifp->if_flags &= ~IFF_RUNNING;
    tp->tun_flags &= ~TUN_RWAIT;
    wakeup(tp);
    dev_wake_input(tp->tun_notify, tp->tun_klist, (tp->tun_flags & TUN_ASYNC) && tp->tun_pgid != 0,
                   tp->tun_owner_rcvid, tp);
    bpfdetach(ifp);
    if_detach(ifp);
    // Freed last, because ifp lies inside tp and the detach calls still use it.
    if (!open)
        free_softc(tp);
    return 0;
}

// Resets both lists, so it must run before any unit exists.
void tunattach(int)
{
    tun_softc_list = nullptr;
    tunz_softc_list = nullptr;
    if_clone_attach(&tun_cloner);
}

int tunopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    // An open without read or write access gets a file with no unit: it needs no privilege, marks
    // nothing busy, and its reads, writes and ioctls answer ENXIO.
    if (!(msg->ioflag & (FREAD | FWRITE)))
        return tt_file_open(ctp, msg, &tun_fileops, -1, 0, fpp);
    if (int err = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr))
        return err;
    const int unit = pi->unit & TUN_MAXUNIT;
    struct tun_softc *tp = tun_find_unit(unit);
    if (tp == nullptr) {
        // The result is dropped because the lookup that follows decides. A unit still held by
        // another client may come back from the zombie list here; it keeps TUN_OPEN, so this open
        // ends in EBUSY.
        tun_clone_create(&tun_cloner, unit);
        if ((tp = tun_find_unit(unit)) == nullptr)
            return ENXIO;
    }
    if (tp->tun_flags & TUN_OPEN)
        return EBUSY;
    if (int err = tt_file_open(ctp, msg, &tun_fileops, unit, tp->tun_serial, fpp))
        return err;
    // Set only once the file exists, so a failed tt_file_open leaves the unit free for the next
    // open.
    tp->tun_flags |= TUN_OPEN;
    debug(tp, "open");
    return 0;
}

}  // extern "C"

// The PPP control device: opens that own units, reads of control packets, frame writes, the
// daemon's commands, the serial-line attach, notification and stat.
#include "sys/ppp/ppp_dev.h"

#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/file.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/serial_line.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/if_ppp.h"
#include "sys/ppp/ppp_tty.h"
#include "sys/socket/socket_defs.h"

extern "C" {
// Serves the control node through which a PPP daemon drives its links. An open makes a client
// record and, when opened for writing, binds a PPP unit and its tty record to it. The file
// operations find that record in f_data, and the unit points back to it through sc_ctl. Packets
// queued on the unit come out through read, and written bytes go to the unit's tty. Blocked
// readers sleep on the record's address, so every path that delivers input or removes the unit
// wakes that same address. The node must be attached before any open can arrive.
struct pppmgr_ctrl pppmgrctrl = {-1, 0, {}};
struct path_info pppmgr_info;
}

namespace {

constexpr char kPppmgrPath[] = "/dev/socket/pppmgr";
constexpr size_t kAttachStack = 4096;
constexpr uint32_t kNodeMode = 0644;
constexpr uint8_t kWakeByte = PPP_FLAG;
constexpr int kNotifyThreshold = 1;

struct pppmgr_ocb *ocb_of(struct file *fp) { return static_cast<struct pppmgr_ocb *>(fp->f_data); }

// May the client open the node with the access the open asks for?
// A unit for the record, with its tty record, bound to it.
int bind_unit(struct pppmgr_ocb *po)
{
    // Each side gets a pointer to the other: the record finds the unit for reads and commands, and
    // input finds the record through sc_ctl. If the tty record cannot be had, the unit is given
    // back and the client record stays untouched, so the caller has nothing to undo.
    struct ppp_softc *sc = pppalloc(po->po_pid, po->po_uid);
    if (sc == nullptr)
        return ENOMEM;
    struct tty *tp = ttymalloc();
    if (tp == nullptr) {
        pppdealloc(sc);
        return ENOMEM;
    }
    po->po_unit = sc;
    po->po_flags = PPPMGR_UNIT;
    sc->sc_ctl = po;
    sc->sc_devp = tp;
    tp->t_sc = sc;
    if_flags_set(&sc->sc_if, IFF_RUNNING);
    return 0;
}

// Releases the record's unit at its close: a unit marked for transfer waits for its process's
// next open; any other goes with its line.
void release_unit(struct pppmgr_ocb *po)
{
    struct ppp_softc *sc = po->po_unit;
    if (sc == nullptr)
        return;
    // The record lets go of the unit first, so a second call on the same record returns at the
    // null test.
    po->po_unit = nullptr;
    struct tty *tp = sc->sc_devp;
    if (ppp_xfer_parked(sc)) {
        if (tp != nullptr && tp->t_linesw == &ppp_disc) {
            zyxppp_ttydetach(sc, 1);
            pppasyncrelinq(sc);
        } else if (tp != nullptr) {
            tp->t_sc = nullptr;
            ttyfree(tp);
            sc->sc_devp = nullptr;
        }
        // A parked unit outlives the record, which pppmgr_close frees right after this. With
        // sc_ctl null, later control packets for the unit are dropped instead of reaching freed
        // memory.
        sc->sc_ctl = nullptr;
        return;
    }
    if (tp != nullptr && tp->t_linesw == &ppp_disc) {
        (void)pppclose(tp, 0);
        return;
    }
    if (tp != nullptr) {
        tp->t_sc = nullptr;
        ttyfree(tp);
        sc->sc_devp = nullptr;
    }
    pppdealloc(sc);
}

int pppmgr_read(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    // A null unit has two meanings: with PPPMGR_UNIT set the unit existed and has gone (EBADF),
    // without it the open never had one (ENOSYS).
    if (po->po_unit == nullptr)
        return (po->po_flags & PPPMGR_UNIT) ? EBADF : ENOSYS;
    if (uio->uio_resid == 0)
        return 0;
    for (;;) {
        // The unit is loaded again on each pass, because it may have been released while the
        // reader slept.
        struct ppp_softc *sc = po->po_unit;
        if (sc == nullptr)
            return EBADF;
        if (ppp_mpflags(sc) & SC_MP_EOF)
            return 0;
        if (struct mbuf *m = ppp_pktq_get(&sc->sc_rcvq)) {
            // One packet per read; a smaller read gets the packet's beginning, never a count
            // of bytes it did not receive.
            int err = 0;
            for (struct mbuf *n = m; n != nullptr && err == 0 && uio->uio_resid > 0; n = n->m_next) {
                // Takes the smaller of this buffer and the space left. A 100-byte packet in
                // buffers of 60 and 40, read with room for 80, gives 60 and then 20 bytes; the
                // other 20 are freed with the packet.
                size_t k = static_cast<size_t>(n->m_len) < uio->uio_resid ? static_cast<size_t>(n->m_len)
                                                                           : uio->uio_resid;
                err = uiomove(mtod(n, void *), k, uio);
            }
            m_freem(m);
            return err;
        }
        // The exchange tests and clears the flag in one step, so several notices raised before a
        // read are reported by one byte. Queued packets are returned ahead of it.
        if (__atomic_exchange_n(&sc->sc_wake_pending, 0, __ATOMIC_ACQ_REL)) {
            uint8_t b = kWakeByte;
            return uiomove(&b, 1, uio);
        }
        if (fp->f_flag & FNONBLOCK)
            return EAGAIN;
        // Sleeps until wakeup(po), then goes round to test everything again, since a wakeup does
        // not say what happened. A signal ends the wait with an error.
        if (int err = ltsleep_file(po, PCATCH, "pppread", 0))
            return err;
    }
}

}  // namespace

// Copies n bytes from the caller into a new packet chain, or returns null with nothing left
// allocated. Buffers come without waiting, so null can mean a shortage as well as a failed copy.
extern "C" struct mbuf *ppp_frame_from_uio(struct uio *uio, size_t n)
{
    struct mbuf *top = n >= static_cast<size_t>(mclbytes / 2) ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR)
                                                               : m_gethdr(M_DONTWAIT, MT_DATA);
    if (top == nullptr)
        return nullptr;
    // The length stays 0 until the copy is done, so that m_trailingspace reports the whole free
    // room. With room for 2048 bytes in the first buffer, a 3000-byte frame puts 2048 there and
    // carries 952 on to the next.
    top->m_len = 0;
    top->m_pkthdr.len = static_cast<int32_t>(n);
    struct mbuf *m = top;
    size_t left = n;
    for (;;) {
        size_t room = static_cast<size_t>(m_trailingspace(m));
        size_t k = left < room ? left : room;
        if (uiomove(mtod(m, char *), k, uio) != 0) {
            m_freem(top);
            return nullptr;
        }
        m->m_len = static_cast<int32_t>(k);
        left -= k;
        if (left == 0)
            return top;
        struct mbuf *next = left > static_cast<size_t>(MLEN) ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
        if (next == nullptr) {
            m_freem(top);
            return nullptr;
        }
        next->m_len = 0;
        m->m_next = next;
        m = next;
    }
}

namespace {

int pppmgr_write(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    if (uio->uio_resid == 0)
        return 0;
    struct ppp_softc *sc = po->po_unit;
    // A unit without a tty record cannot take frames, as pppwrite reaches the unit through that
    // record.
    if (sc == nullptr || sc->sc_devp == nullptr)
        return ENXIO;
    return pppwrite(sc->sc_devp, uio, 0);
}

int tty_attach(struct pppmgr_ocb *po, const void *data, struct lwp *l)
{
    // The superuser check comes before anything of the request is used.
    if (int err = kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr))
        return err;
    struct ppp_ttyattach rec;
    std::memcpy(&rec, data, sizeof rec);
    if (rec.type != PPP_TTYATTACH_TYPE)
        return EINVAL;
    if (po->po_flags & PPPMGR_ATTACHED)
        return ENXIO;
    // An open that was not for writing gets its unit here, at its first attach.
    if (po->po_unit == nullptr)
        if (int err = bind_unit(po))
            return err;
    // The serial device comes as a descriptor with the request.
    int fd = -1;
    int got = plat_msg_fds_r(l->l_ctp.rcvid, &fd, 1);
    struct serial_line *line = nullptr;
    int err = got == 1 ? serial_line_adopt(fd, ppp_line_writable, po->po_unit, &line) : EBADF;
    // Without a usable line the record goes back to having no unit and no flags; a later attach
    // binds a new unit.
    if (err != 0) {
        release_unit(po);
        po->po_flags = 0;
        return err;
    }
    struct ppp_softc *sc = po->po_unit;
    // Here only the adopted line is closed. The unit stays bound and PPPMGR_ATTACHED stays clear,
    // so the daemon can try the attach again.
    if ((err = pppopen(sc, sc->sc_devp, line)) != 0) {
        serial_line_close(line);
        return err;
    }
    po->po_flags |= PPPMGR_UNIT | PPPMGR_ATTACHED;
    return 0;
}

int pppmgr_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    // Only the low 32 bits select the case. The attach is handled ahead of the unit test below
    // because it may be what creates the unit.
    switch (static_cast<uint32_t>(cmd)) {
    case PPPIOCTTYATTACH:
        return tty_attach(po, data, l);
    case PPPIOCINJECT:
        return ENOTTY;   // the manager's own callers only
    case FIONBIO:
    case FIOASYNC:
        return 0;        // the descriptor's flags say it; reads look at them
    default:
        break;
    }
    struct ppp_softc *sc = po->po_unit;
    if (sc == nullptr)
        return ENOSYS;
    struct tty *tp = sc->sc_devp;
    // With the PPP discipline on the tty, commands go through the line's handler; otherwise they
    // go straight to the unit. A command that is not recognised comes back as PPP_EPASSTHROUGH and
    // turns into ENOTTY.
    int r = tp != nullptr && tp->t_linesw == &ppp_disc ? ppptioctl(tp, cmd, data, fp->f_flag, l)
                                                       : pppioctl(sc, cmd, data, fp->f_flag, l);
    return r == PPP_EPASSTHROUGH ? ENOTTY : r;
}

int pppmgr_poll(struct file *fp, int, struct lwp *l)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    struct ppp_softc *sc = po->po_unit;
    if (sc == nullptr)
        return ENXIO;
    resmgr_context_t *ctp = &l->l_ctp;
    if (ctp->msg == nullptr || ctp->info.msglen < sizeof(io_notify_t))
        return EINVAL;
    int trig = static_cast<int>(_NOTIFY_COND_OUTPUT);
    // These conditions mirror those under which pppmgr_read returns without sleeping; keep the two
    // in step, or a client may wait beside data it could read. Output is reported as ready in
    // every case.
    if (sc->sc_rcvq.len > 0 || (ppp_mpflags(sc) & SC_MP_EOF) || __atomic_load_n(&sc->sc_wake_pending, __ATOMIC_ACQUIRE))
        trig |= static_cast<int>(_NOTIFY_COND_INPUT);
    return iofunc_notify(ctp, static_cast<io_notify_t *>(ctp->msg), po->po_notify, trig, nullptr, nullptr);
}

int pppmgr_stat(struct file *, struct plat_stat *st, struct lwp *)
{
    *st = pppmgrctrl.stat;
    return 0;
}

int pppmgr_close(struct file *fp, struct lwp *)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    if (po == nullptr)
        return 0;
    release_unit(po);
    iofunc_notify_clear(po->po_notify, IOFUNC_NOTIFY_COUNT);
    // Clearing f_data before the free makes a repeated close, or a late pppmgr_close1, return at
    // its null test.
    fp->f_data = nullptr;
    free_bsd(po, M_DEVBUF);
    return 0;
}

// Fires the client's waiting notifications before removing them, since a removed entry could no
// longer be fired. The record and its unit stay until pppmgr_close.
int pppmgr_close1(struct file *fp, struct lwp *l)
{
    struct pppmgr_ocb *po = ocb_of(fp);
    if (po == nullptr || l == nullptr)
        return 0;
    resmgr_context_t *ctp = &l->l_ctp;
    notify_trigger_strictp(ctp, po->po_notify, kNotifyThreshold, IOFUNC_NOTIFY_INPUT);
    notify_trigger_strictp(ctp, po->po_notify, kNotifyThreshold, IOFUNC_NOTIFY_OUTPUT);
    notify_remove_strictp(ctp, po->po_notify, IOFUNC_NOTIFY_COUNT);
    return 0;
}

const struct fileops pppmgr_fileops = {pppmgr_read, pppmgr_write, pppmgr_ioctl,  fnullop_fcntl, pppmgr_poll,
                                       pppmgr_stat, pppmgr_close, fnullop_kqfilter, pppmgr_close1};

// Runs once, at attach, so all three times show when the node appeared and do not move with later
// use.
void fill_stat()
{
    struct timeval tod;
    time_pairs_read(nullptr, &tod);
    uint32_t now = static_cast<uint32_t>(tod.tv_sec);
    struct plat_stat &st = pppmgrctrl.stat;
    std::memset(&st, 0, sizeof st);
    st.mtime = st.atime = st.ctime = now;
    st.mode = PLAT_S_IFREG | kNodeMode;
    st.nlink = 1;
}

}  // namespace

extern "C" {

int pppmgr_open(resmgr_context_t *ctp, io_open_t *msg, struct path_info *, struct file **fpp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    auto *po = static_cast<struct pppmgr_ocb *>(malloc_bsd(sizeof(struct pppmgr_ocb), M_DEVBUF, M_ZERO));
    if (po == nullptr)
        return ENOMEM;
    po->po_pid = ctp->info.pid;
    po->po_uid = l->l_cred != nullptr ? kauth_cred_geteuid(l->l_cred) : 0;
    if (msg->ioflag & _IO_FLAG_WR) {
        if (int err = bind_unit(po)) {
            free_bsd(po, M_DEVBUF);
            return err;
        }
    }
    struct file *fp = nullptr;
    int err = falloc(l, &fp);
    if (err == 0 && (err = vyo_bindit(ctp, fp)) != 0) {
        // The reference taken by falloc is dropped before the file is freed.
        fp->f_usecount--;
        ffree(fp);
    }
    if (err != 0) {
        release_unit(po);
        free_bsd(po, M_DEVBUF);
        return err;
    }
    fp->f_flag = static_cast<int>(msg->ioflag & (FREAD | FWRITE | FNONBLOCK));
    fp->f_type = DTYPE_MISC;
    fp->f_ops = &pppmgr_fileops;
    fp->f_data = po;
    po->po_fp = fp;
    // The file leaves its larval state only after its operations and record are in place, so no
    // one can use it half built.
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    *fpp = fp;
    return 0;
}

void pppmgr_resinit(struct stk_ctl *sc, char *buf, int prefix_len)
{
    path_prepare(&pppmgr_info, PLAT_S_IFREG | kNodeMode, 0, PATH_KIND_HOOK, -1);
    pppmgr_info.open_hook = pppmgr_open;
    // The id stays -1 through each early return below, and pppattach runs only once the node is
    // attached.
    pppmgrctrl.id = -1;
    if (sc == nullptr || buf == nullptr)
        return;
    if (plat_stack_left() < kAttachStack) {
        log(LOG_WARNING, "pppmgr: %s not attached: too little stack", kPppmgrPath);
        return;
    }
    if (int err = path_attach(sc, &pppmgr_info, buf, prefix_len, kPppmgrPath)) {
        log(LOG_WARNING, "pppmgr: %s not attached: %s", kPppmgrPath, std::strerror(err));
        return;
    }
    pppmgrctrl.id = pppmgr_info.link_id;
    fill_stat();
    pppattach();
}

void pppmgr_resfini(struct stk_ctl *sc)
{
    path_detach(sc, &pppmgr_info);
    pppmgrctrl.id = -1;
}

// Only the attached flag goes; the unit stays, so another line can be attached to the same open.
void pppmgr_line_gone(struct pppmgr_ocb *po)
{
    po->po_flags &= ~PPPMGR_ATTACHED;
}

// PPPMGR_UNIT is left set on purpose of the read path: a woken reader finds the null unit together
// with that flag and returns EBADF.
void pppmgr_unit_gone(struct pppmgr_ocb *po)
{
    po->po_unit = nullptr;
    po->po_flags &= ~PPPMGR_ATTACHED;
    wakeup(po);
    if (po->po_notify[IOFUNC_NOTIFY_INPUT].cnt > 0)
        iofunc_notify_trigger(po->po_notify, kNotifyThreshold, IOFUNC_NOTIFY_INPUT);
}

void pppmgr_input_notify(struct ppp_softc *sc)
{
    struct pppmgr_ocb *po = sc->sc_ctl;
    if (po == nullptr)
        return;
    // Blocked readers are woken directly, while clients that armed a notification are told through
    // the trigger, which is skipped when none is armed.
    wakeup(po);
    if (po->po_notify[IOFUNC_NOTIFY_INPUT].cnt > 0)
        iofunc_notify_trigger(po->po_notify, kNotifyThreshold, IOFUNC_NOTIFY_INPUT);
}

void pppmgr_demand_wakeup(struct ppp_softc *sc)
{
    // The flag is stored before anyone is woken, so a woken reader finds it; the release pairs
    // with the acquire in the reader's exchange. Threads outside the stack context post a line
    // event instead of touching the client record.
    __atomic_store_n(&sc->sc_wake_pending, 1, __ATOMIC_RELEASE);
    if (wtp_in_stack(nw_thread_istracked_fast()))
        pppmgr_input_notify(sc);
    else
        ppp_post_line_event(sc);
}

}  // extern "C"

// The capture devices: open, read, write, ioctls, poll, kernel events and close of a capture
// descriptor. Everything here runs in the stack context, in the proc of a client request.
#include <cerrno>
#include <climits>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "plat/errno.h"
#include "sys/kern/copy.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/dev_file.h"
#include "sys/kern/served_paths.h"
#include "sys/kern/clock.h"
#include "sys/kern/file.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/sleep.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf_filter.h"
#include "sys/netif/bpf_impl.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/socket/socket_defs.h"

namespace {

// embed_query steps back by this many bytes from the ioctl argument to get the message start that
// ioctl_getptrembed is given.
constexpr size_t kDevctlHdr = 16;       // the devctl header in front of an ioctl's argument
constexpr size_t kNameLen = 16;
constexpr int kEventFilterRead = 0;

// Null once bpf_close has cleared f_data; bpf_close and bpf_close1 test for that, while the other
// operations need an open descriptor.
struct bpf_d *desc_of(struct file *fp) { return static_cast<struct bpf_d *>(fp->f_data); }

struct work_thread *self() { return nw_thread_istracked_fast(); }

// bpf_mutex around a stack-context section of this file.
class locked {
public:
    locked() { nw_ex_enter(&bpf_mutex, self()); }
    ~locked() { nw_ex_leave(&bpf_mutex, self()); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

// A client "address": an offset from the start of the request's message.
void *client_ptr(uint32_t off)
{
    // Null when no request message is at hand, so the caller's copy has no source to work from.
    // Otherwise the offset counts from the message header: 16 names the first byte behind a
    // 16-byte header.
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr)
        return nullptr;
    return static_cast<char *>(l->l_ctp.msg) + off;
}

// Expiry of the timer that bpf_poll arms. Only a descriptor still in BPF_WAITING changes state, so
// an expiry that finds the wait already cancelled by a read, an ioctl or a close does nothing.
// With an empty store buffer nobody is woken, but BPF_TIMED_OUT stays set, and readable() then
// reports the first bytes that arrive.
void timed_out(void *arg)
{
    auto *d = static_cast<struct bpf_d *>(arg);
    bool wake = false;
    {
        locked lock;
        if (d->bd_state == BPF_WAITING) {
            d->bd_state = BPF_TIMED_OUT;
            wake = d->bd_slen != 0;
        }
    }
    // The decision is taken under the lock and carried out after it, so bpf_wakeup is entered
    // without bpf_mutex held.
    if (wake)
        bpf_wakeup(d);
}

// Installs a new filter (or none); the old one is returned for freeing. Capturing threads run
// the filter without a lock: with the descriptor on a tap, they are parked while it changes.
struct bpf_insn *swap_filter(struct bpf_d *d, struct bpf_insn *prog)
{
    const bool attached = d->bd_bif != nullptr;
    if (attached)
        quiesce_all();
    struct bpf_insn *old = d->bd_filter;
    d->bd_filter = prog;
    {
        locked lock;
        // Records already captured were chosen by the old filter; the reset keeps a client from
        // reading them as matches of the new one.
        bpf_reset_d(d);
    }
    if (attached)
        unquiesce_all();
    // The caller may free this at once: capturing threads were parked during the exchange and pick
    // up the new pointer when they resume.
    return old;
}

// Builds and validates the whole program before swap_filter touches the descriptor, so a failed
// request leaves the current filter in force. A null bf_insns with length 0 removes the filter; a
// null one with a length is refused. bf_insns is an offset into the request message, not a pointer
// in this address space.
int set_filter(struct bpf_d *d, const void *data)
{
    struct bpf_program prog;
    std::memcpy(&prog, data, sizeof prog);
    if (prog.bf_insns == 0) {
        if (prog.bf_len != 0)
            return EINVAL;
        free_bsd(swap_filter(d, nullptr), M_DEVBUF);
        return 0;
    }
    if (prog.bf_len > BPF_MAXINSNS)
        return EINVAL;
    size_t size = static_cast<size_t>(prog.bf_len) * sizeof(struct bpf_insn);
    // A length of 0 still allocates one byte, so that a null result can only mean lack of memory;
    // bpf_validate then judges the empty program.
    auto *fcode = static_cast<struct bpf_insn *>(malloc_bsd(size > 0 ? size : 1, M_DEVBUF, 0));
    if (fcode == nullptr)
        return ENOMEM;
    if (size > 0) {
        curlwp->l_segflg |= LCOPY_BOUNDED;
        // EMSGOVERRUN is passed on unchanged, so that the caller can tell it from a bad program;
        // other copy errors become EINVAL.
        if (int err = copyin(client_ptr(prog.bf_insns), fcode, size)) {
            free_bsd(fcode, M_DEVBUF);
            return err == EMSGOVERRUN ? err : EINVAL;
        }
    }
    if (!bpf_validate(fcode, static_cast<int>(prog.bf_len))) {
        free_bsd(fcode, M_DEVBUF);
        return EINVAL;
    }
    free_bsd(swap_filter(d, fcode), M_DEVBUF);
    return 0;
}

// The tap of the interface so named that uses the interface's own tap pointer.
struct bpf_if *tap_named(const char *name)
{
    for (struct bpf_if *bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        struct ifnet *ifp = bp->bif_ifp;
        // An interface has a tap for each link type; comparing with if_bpf picks one of them as
        // the starting point. A client reaches the others through set_dlt, which matches on
        // interface and type.
        if (ifp != nullptr && bp->bif_driverp == &ifp->if_bpf && std::strcmp(ifp->if_xname, name) == 0)
            return bp;
    }
    return nullptr;
}

// The name rule of the set-interface request: a name without a digit after its first
// character has every byte of its first 15 that is not a letter turned into '0'.
void normalise_name(char name[kNameLen])
{
    // The client's 16 bytes need not contain a terminator; the loop below and the strcmp in
    // tap_named rely on one.
    name[kNameLen - 1] = '\0';
    bool digit = false;
    for (size_t i = 1; i < kNameLen && name[i] != '\0'; i++)
        digit |= name[i] >= '0' && name[i] <= '9';
    if (digit)
        return;
    for (size_t i = 0; i < kNameLen - 1; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            name[i] = '0';
    }
}

// Binds the descriptor to the named interface. The name is looked up and the buffers are made
// before the old binding is given up, so ENXIO and ENOBUFS leave the descriptor bound as it was.
// Naming the current tap again only resets the descriptor.
int set_interface(struct bpf_d *d, const void *req)
{
    char name[kNameLen];
    std::memcpy(name, req, kNameLen);
    normalise_name(name);
    struct bpf_if *bp = tap_named(name);
    if (bp == nullptr)
        return ENXIO;
    // The first binding makes two buffers, store and free; the hold pointer gets one only by
    // rotation. Either both are installed or neither is. They must exist before bpf_attachd, since
    // capturing threads may store a packet as soon as the descriptor is on a tap.
    if (d->bd_sbuf == nullptr) {
        auto *f = static_cast<uint8_t *>(malloc_bsd(d->bd_bufsize, M_DEVBUF, M_NOWAIT | M_ZERO));
        auto *s = static_cast<uint8_t *>(malloc_bsd(d->bd_bufsize, M_DEVBUF, M_NOWAIT | M_ZERO));
        if (f == nullptr || s == nullptr) {
            free_bsd(f, M_DEVBUF);
            free_bsd(s, M_DEVBUF);
            return ENOBUFS;
        }
        locked lock;
        d->bd_fbuf = f;
        d->bd_sbuf = s;
        d->bd_slen = d->bd_hlen = 0;
    }
    if (bp != d->bd_bif) {
        if (d->bd_bif != nullptr)
            bpf_detachd(d);
        bpf_attachd(d, bp);
    }
    locked lock;
    bpf_reset_d(d);
    return 0;
}

// Moves a bound descriptor to another tap of the same interface. The search comes before the
// detach, so an unknown type returns EINVAL with the old binding intact, and asking for the
// current type keeps the captured data.
int set_dlt(struct bpf_d *d, uint32_t dlt)
{
    if (d->bd_bif == nullptr)
        return EINVAL;
    if (d->bd_bif->bif_dlt == dlt)
        return 0;
    struct ifnet *ifp = d->bd_bif->bif_ifp;
    struct bpf_if *bp = bpf_iflist;
    while (bp != nullptr && !(bp->bif_ifp == ifp && bp->bif_dlt == dlt))
        bp = bp->bif_next;
    if (bp == nullptr)
        return EINVAL;
    // Remembered before the detach, because promiscuous mode has to be requested again for the new
    // binding. If that fails, the error is only printed: the type has changed already and the
    // request returns 0.
    bool promisc = d->bd_promisc;
    bpf_detachd(d);
    bpf_attachd(d, bp);
    {
        locked lock;
        bpf_reset_d(d);
    }
    if (promisc) {
        if (int err = ifpromisc(ifp, 1))
            printf("%s: bpf_setdlt: ifpromisc failed (%d)\n", ifp->if_xname, err);
        else
            d->bd_promisc = 1;
    }
    return 0;
}

// With a null bfl_list this only counts the link types, so a client can size its list and ask
// again. Otherwise the types go directly behind the request structure, 4 bytes each: the third (n
// = 2) starts 8 bytes past its end. A list too short gives ENOMEM after the entries that fit were
// written, with bfl_len not updated.
int list_dlts(struct bpf_d *d, void *data)
{
    if (d->bd_bif == nullptr)
        return EINVAL;
    struct bpf_dltlist req;
    std::memcpy(&req, data, sizeof req);
    struct ifnet *ifp = d->bd_bif->bif_ifp;
    uint32_t n = 0;
    for (struct bpf_if *bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) {
        if (bp->bif_ifp != ifp)
            continue;
        if (req.bfl_list != 0) {
            if (n >= req.bfl_len)
                return ENOMEM;
            uint32_t dlt = bp->bif_dlt;
            if (int err = copyout(&dlt, static_cast<char *>(data) + sizeof req + 4 * n, sizeof dlt))
                return err;
        }
        n++;
    }
    req.bfl_len = n;
    std::memcpy(data, &req, sizeof req);
    return 0;
}

// Read time-out: ticks = µs / tick + s × hz, bounded by what a sleep takes.
int set_timeout(struct bpf_d *d, const void *data)
{
    struct bpf_timeval tv;
    std::memcpy(&tv, data, sizeof tv);
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return EINVAL;
    // With hz 100 and tick 10000, 1 s and 250000 µs give 25 + 100 = 125 ticks. The sum is made in
    // 64 bits so that a large tv_sec cannot wrap before the bound is applied.
    uint64_t ticks = static_cast<uint64_t>(tv.tv_usec) / static_cast<uint64_t>(tick) +
                     static_cast<uint64_t>(tv.tv_sec) * static_cast<uint64_t>(hz);
    if (ticks > INT_MAX)
        ticks = INT_MAX;
    // A short time such as 500 µs divides down to 0 ticks, which would mean no time-out at all, so
    // it is raised to one tick.
    if (ticks == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0))
        ticks = 1;
    d->bd_rtout = static_cast<uint32_t>(ticks);
    return 0;
}

// What the embedded-pointer query asks of a command: one region, or none.
int embed_query(void *data)
{
    struct _io_embed_query q;
    std::memcpy(&q, data, sizeof q);
    if (q.npairs > 64)
        return EINVAL;
    char *arg = static_cast<char *>(data) + sizeof q + q.npairs * sizeof(struct _io_embed_pair);
    void *msg = static_cast<char *>(data) - kDevctlHdr;
    int count = q.npairs > 0 ? static_cast<int>(q.npairs) : 1;
    if (q.dcmd == BIOCSETF) {
        struct bpf_program p;
        std::memcpy(&p, arg, sizeof p);
        if (p.bf_insns == 0)
            return EFAULT;
        // An over-long program is described as an empty region; set_filter later refuses it by its
        // length.
        uint32_t n = p.bf_len <= BPF_MAXINSNS ? p.bf_len : 0;
        return ioctl_getptrembed(msg, p.bf_insns, n * sizeof(struct bpf_insn), count);
    }
    if (q.dcmd == BIOCGDLTLIST) {
        struct bpf_dltlist r;
        std::memcpy(&r, arg, sizeof r);
        if (r.bfl_list == 0)
            return EFAULT;
        uint32_t n = r.bfl_len <= 256 ? r.bfl_len : 256;
        return ioctl_getptrembed(msg, r.bfl_list, n * 4, count);
    }
    return EOPNOTSUPP;
}

int bpf_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    struct bpf_d *d = desc_of(fp);
    d->bd_pid = static_cast<uint32_t>(l->l_ctp.info.pid);
    {
        locked lock;
        // Any ioctl cancels a poll timer that is still running; the next bpf_poll can arm it
        // again. BPF_TIMED_OUT is left alone, so that the following read still takes what the
        // store buffer holds.
        if (d->bd_state == BPF_WAITING) {
            callout_stop(&d->bd_callout);
            d->bd_state = BPF_IDLE;
        }
    }
    switch (static_cast<uint32_t>(cmd)) {
    case BIOCGBLEN:
        put_le32(data, 0, d->bd_bufsize);
        return 0;
    case BIOCSBLEN: {
        // The size is fixed while bound, because capturing threads may be filling buffers of the
        // current size.
        if (d->bd_bif != nullptr)
            return EINVAL;
        uint32_t size = get_le32(data, 0);
        if (size > static_cast<uint32_t>(bpf_maxbufsize))
            size = static_cast<uint32_t>(bpf_maxbufsize);
        else if (size < 32)
            size = 32;
        // Buffers are made at the next binding, in the new size; those of an earlier binding
        // (whose interface went) are of the old size and go now.
        {
            locked lock;
            free_bsd(d->bd_sbuf, M_DEVBUF);
            free_bsd(d->bd_hbuf, M_DEVBUF);
            free_bsd(d->bd_fbuf, M_DEVBUF);
            d->bd_sbuf = d->bd_hbuf = d->bd_fbuf = nullptr;
            d->bd_slen = d->bd_hlen = 0;
            d->bd_bufsize = size;
        }
        // The client gets back the size actually adopted, which its reads must then match exactly:
        // a request for 16 returns 32.
        put_le32(data, 0, size);
        return 0;
    }
    case BIOCSETF:
        return set_filter(d, data);
    case BIOCFLUSH: {
        locked lock;
        bpf_reset_d(d);
        return 0;
    }
    case BIOCPROMISC: {
        if (d->bd_bif == nullptr)
            return EINVAL;
        // One descriptor asks for promiscuous mode once at most; a repeated request succeeds
        // without calling ifpromisc again.
        if (d->bd_promisc)
            return 0;
        int err = ifpromisc(d->bd_bif->bif_ifp, 1);
        if (err == 0)
            d->bd_promisc = 1;
        return err;
    }
    case BIOCGDLT:
        if (d->bd_bif == nullptr)
            return EINVAL;
        put_le32(data, 0, d->bd_bif->bif_dlt);
        return 0;
    case BIOCGETIF_OLD:
    case BIOCGETIF:
        if (d->bd_bif == nullptr)
            return EINVAL;
        // Clearing all 16 bytes and copying at most 15 leaves the name terminated and no old
        // request bytes behind it.
        std::memset(data, 0, kNameLen);
        std::memcpy(data, d->bd_bif->bif_ifp->if_xname, strnlen(d->bd_bif->bif_ifp->if_xname, kNameLen - 1));
        return 0;
    case BIOCSETIF_OLD:
    case BIOCSETIF:
        return set_interface(d, data);
    case BIOCSRTIMEOUT:
        return set_timeout(d, data);
    case BIOCGRTIMEOUT: {
        // The inverse of set_timeout, so the client sees the rounded value: with hz 100 and tick
        // 10000, 125 ticks come back as 1 s and 250000 µs.
        struct bpf_timeval tv = {static_cast<int32_t>(d->bd_rtout / static_cast<uint32_t>(hz)),
                                 static_cast<int32_t>((d->bd_rtout % static_cast<uint32_t>(hz)) *
                                                      static_cast<uint32_t>(tick))};
        std::memcpy(data, &tv, sizeof tv);
        return 0;
    }
    case BIOCGSTATSOLD: {
        locked lock;
        struct bpf_stat st = {static_cast<uint32_t>(__atomic_load_n(&d->bd_rcount, __ATOMIC_RELAXED)),
                              static_cast<uint32_t>(d->bd_dcount)};
        std::memcpy(data, &st, sizeof st);
        return 0;
    }
    case BIOCGSTATS: {
        locked lock;
        struct bpf_stat_ext st = {};
        st.bs_recv = __atomic_load_n(&d->bd_rcount, __ATOMIC_RELAXED);
        st.bs_drop = d->bd_dcount;
        st.bs_capt = d->bd_ccount;
        // Only the first three 64-bit counters go out, 24 bytes, whatever else the structure
        // holds.
        std::memcpy(data, &st, 3 * sizeof(uint64_t));
        return 0;
    }
    case BIOCIMMEDIATE: {
        locked lock;
        d->bd_immediate = static_cast<uint8_t>(get_le32(data, 0) & 0xff);
        return 0;
    }
    case BIOCVERSION: {
        struct bpf_version v = {BPF_MAJOR_VERSION, BPF_MINOR_VERSION};
        std::memcpy(data, &v, sizeof v);
        return 0;
    }
    case BIOCGHDRCMPLT:
        put_le32(data, 0, d->bd_hdrcmplt);
        return 0;
    case BIOCSHDRCMPLT:
        d->bd_hdrcmplt = get_le32(data, 0) != 0;
        return 0;
    case BIOCSDLT:
        return set_dlt(d, get_le32(data, 0));
    case BIOCGDLTLIST:
        return list_dlts(d, data);
    case BIOCGSEESENT:
        put_le32(data, 0, d->bd_seesent);
        return 0;
    case BIOCSSEESENT:
        __atomic_store_n(&d->bd_seesent, get_le32(data, 0), __ATOMIC_RELAXED);
        return 0;
    case FIONREAD: {
        locked lock;
        // Counts both buffers, although a plain blocking read waits for a rotation before it takes
        // the stored part.
        put_le32(data, 0, d->bd_slen + (d->bd_hbuf != nullptr ? d->bd_hlen : 0));
        return 0;
    }
    case FIONBIO:
        return 0;
    case FIOASYNC:
        d->bd_async = get_le32(data, 0);
        return 0;
    case DCMD_EMBED_QUERY:
        return embed_query(data);
    default: {
        // A negative result means that fowner_ioctl did not take the command either; 0 or an errno
        // is its answer.
        int r = fowner_ioctl(l, cmd, data, &d->bd_pgid, &d->bd_owner_rcvid);
        return r >= 0 ? r : EINVAL;
    }
    }
}

// The store buffer holds something a non-blocking, immediate or timed-out read takes.
bool take_store(struct bpf_d *d)
{
    // Called with bpf_mutex held and no hold buffer present. The rotation turns the store buffer
    // into the hold buffer, which is the one bpf_read copies out.
    if (d->bd_slen == 0)
        return false;
    bpf_rotate(d);
    return true;
}

// Returns one whole hold buffer, waiting for it if need be. Non-blocking reads take the store
// buffer at once or fail with EWOULDBLOCK; immediate mode, or an earlier poll time-out, takes it
// when it is not empty. Otherwise the proc sleeps for up to bd_rtout ticks, and a time-out with
// nothing captured returns 0 with no data moved.
int bpf_read(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct bpf_d *d = desc_of(fp);
    // The client must ask for exactly the buffer size, so that a hold buffer always fits and never
    // has to be kept half read.
    if (uio->uio_resid != d->bd_bufsize)
        return EINVAL;
    struct work_thread *wtp = self();
    nw_ex_enter(&bpf_mutex, wtp);
    callout_stop(&d->bd_callout);
    // Noted before the state is cleared: a poll that reported input because of its time-out must
    // be followed by a read that does not block on the same data.
    const bool was_timed_out = d->bd_state == BPF_TIMED_OUT;
    d->bd_state = BPF_IDLE;
    int err = 0;
    while (d->bd_hbuf == nullptr) {
        if (fp->f_flag & FNONBLOCK) {
            if (!take_store(d))
                err = EWOULDBLOCK;
            break;
        }
        if ((d->bd_immediate || was_timed_out) && take_store(d))
            break;
        if (d->bd_bif == nullptr) {
            // Nothing will ever arrive: never bound, or the interface went.
            err = ENXIO;
            break;
        }
        // The mutex cannot be held across the sleep: capturing threads need it to store the
        // packets being waited for.
        nw_ex_leave(&bpf_mutex, wtp);
        int slept = ltsleep(d, PCATCH, "bpf", static_cast<int>(d->bd_rtout), nullptr);
        nw_ex_enter(&bpf_mutex, wtp);
        if (slept == EWOULDBLOCK) {
            // A buffer may have been rotated between the time-out and the retaking of the lock, so
            // the hold buffer is tested first.
            if (d->bd_hbuf == nullptr && !take_store(d)) {
                nw_ex_leave(&bpf_mutex, wtp);
                return 0;
            }
            break;
        }
        if (slept != 0) {
            err = slept;
            break;
        }
        if (d->bd_bif == nullptr && d->bd_hbuf == nullptr && d->bd_slen == 0) {
            err = ENXIO;
            break;
        }
    }
    if (err != 0) {
        nw_ex_leave(&bpf_mutex, wtp);
        return err;
    }
    uint8_t *hbuf = d->bd_hbuf;
    uint32_t hlen = d->bd_hlen;
    // The copy runs without the mutex, so capturing threads can go on filling the store buffer
    // meanwhile. The hold buffer stays in place until the copy is over.
    nw_ex_leave(&bpf_mutex, wtp);
    err = uiomove(hbuf, hlen, uio);
    nw_ex_enter(&bpf_mutex, wtp);
    // The buffer becomes the free one even when uiomove failed, so those records are not offered
    // to a later read.
    d->bd_fbuf = d->bd_hbuf;
    d->bd_hbuf = nullptr;
    d->bd_hlen = 0;
    nw_ex_leave(&bpf_mutex, wtp);
    return err;
}

// How each link type's written frames are read: the destination family, the link header the
// data begins with, and where the rest is placed in the mbuf.
struct link_write {
    uint32_t dlt;
    uint8_t family;
    uint32_t hlen;
    uint32_t align;
};
// Where a header is split off, hlen + align puts the payload on a 4-byte boundary: 14 + 2 = 16 for
// type 1, 3 + 5 = 8 for type 7, 6 + 2 = 8 for type 115. A type not listed cannot be written;
// bpf_write returns EIO.
constexpr link_write kLinkWrites[] = {
    {0, AF_UNSPEC, 0, 0}, {1, AF_UNSPEC, 14, 2}, {7, AF_UNSPEC, 3, 5}, {8, AF_INET, 0, 0},
    {9, AF_UNSPEC, 0, 0}, {10, AF_LINK, 16, 0},  {115, AF_UNSPEC, 6, 2},
};

// A destination with room for the longest link header (a plain socket address holds 14 bytes).
struct wide_sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    uint8_t sa_data[30];
};

// Sends one frame from one write. The link header is cut from the front of the data and handed to
// if_output as the destination address, leaving only the payload in the mbuf. An empty write
// succeeds without sending.
int bpf_write(struct file *fp, off_t *, struct uio *uio, kauth_cred_t, int)
{
    struct bpf_d *d = desc_of(fp);
    if (d->bd_bif == nullptr)
        return ENXIO;
    if (uio->uio_resid == 0)
        return 0;
    struct ifnet *ifp = d->bd_bif->bif_ifp;
    const link_write *lw = nullptr;
    for (const link_write &w : kLinkWrites)
        if (w.dlt == d->bd_bif->bif_dlt)
            lw = &w;
    if (lw == nullptr)
        return EIO;
    const size_t len = uio->uio_resid;
    // The first test keeps the subtraction from wrapping. For type 1 and an MTU of 1500, 1514
    // bytes pass, while 1515 or 13 give EMSGSIZE.
    if (len < lw->hlen || len - lw->hlen > ifp->if_mtu)
        return EMSGSIZE;
    if (len > static_cast<size_t>(mclbytes) - lw->align)
        return EIO;
    struct mbuf *m = m_gethdr(M_WAIT, MT_DATA);
    if (m == nullptr)
        return ENOBUFS;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.len = static_cast<int32_t>(len - lw->hlen);
    // The frame has to fit one contiguous mbuf, since the header is copied out through a single
    // pointer; beyond the mbuf's own room a cluster is attached.
    if (len > MHLEN - lw->align) {
        m_clget(m, M_WAIT);
        if (!(m->m_flags & M_EXT)) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    m->m_data += lw->align;
    // The whole frame is read in, header included; m_data moves past the header only after it has
    // been copied to dst.
    if (int err = uiomove(mtod(m, void *), len, uio)) {
        m_freem(m);
        return err;
    }
    struct wide_sockaddr dst = {};
    dst.sa_len = sizeof dst;
    dst.sa_family = lw->family;
    std::memcpy(dst.sa_data, mtod(m, void *), lw->hlen);
    m->m_data += lw->hlen;
    m->m_len = static_cast<int32_t>(len - lw->hlen);
    // Replaces the table's family when the client has declared that its link header is complete.
    if (d->bd_hdrcmplt)
        dst.sa_family = pseudo_AF_HDRCMPLT;
    // The mbuf is handed over here and not touched afterwards, whatever the output function
    // returns.
    return ifp->if_output(ifp, m, reinterpret_cast<const struct sockaddr *>(&dst), nullptr);
}

// Call with bpf_mutex held. A full hold buffer always counts; stored bytes count only in immediate
// mode or after a poll time-out, the cases in which bpf_read would take them without waiting.
bool readable(const struct bpf_d *d)
{
    return d->bd_hbuf != nullptr || ((d->bd_immediate || d->bd_state == BPF_TIMED_OUT) && d->bd_slen != 0);
}

int bpf_poll(struct file *fp, int, struct lwp *l)
{
    struct bpf_d *d = desc_of(fp);
    int trig;
    {
        locked lock;
        if (readable(d)) {
            trig = static_cast<int>(_NOTIFY_COND_INPUT | _NOTIFY_COND_OUTPUT | _NOTIFY_COND_OBAND);
        } else {
            trig = static_cast<int>(_NOTIFY_COND_OUTPUT);
            // Only an idle descriptor arms the timer, so repeated polls do not push the expiry
            // back. After an expiry it is not armed again until a read has returned the state to
            // BPF_IDLE.
            if (d->bd_rtout != 0 && d->bd_state == BPF_IDLE) {
                callout_reset(&d->bd_callout, static_cast<int>(d->bd_rtout), timed_out, d);
                d->bd_state = BPF_WAITING;
            }
        }
    }
    int armed = 0;
    int r = dev_notify_poll(l, d->bd_notify, trig, &armed);
    // bd_sel is set only when a notification for input was really left armed.
    if (static_cast<unsigned>(armed) & _NOTIFY_COND_INPUT)
        d->bd_sel = 1;
    return r;
}

struct bpf_d *note_desc(struct knote *kn) { return static_cast<struct bpf_d *>(kn->kn_hook); }

// Walks by the address of each link, so the head of the list needs no special case; a note that is
// not on the list changes nothing.
void filt_bpfrdetach(struct knote *kn)
{
    struct bpf_d *d = note_desc(kn);
    for (struct knote **kp = &d->bd_klist; *kp != nullptr; kp = &(*kp)->kn_selnext) {
        if (*kp == kn) {
            *kp = kn->kn_selnext;
            break;
        }
    }
}

// Reports the bytes ready as kn_data and is active when there are any. With 120 bytes stored and
// nothing held, it gives 120 in immediate mode and 0 otherwise.
int filt_bpfread(struct knote *kn, long)
{
    struct bpf_d *d = note_desc(kn);
    locked lock;
    kn->kn_data = d->bd_hlen;
    if (d->bd_immediate)
        kn->kn_data += d->bd_slen;
    return kn->kn_data > 0;
}

// There is no attach function, because bpf_kqfilter links the note itself.
const struct filterops bpfread_filtops = {1, nullptr, filt_bpfrdetach, filt_bpfread};

int bpf_kqfilter(struct file *fp, struct knote *kn)
{
    if (kn->kn_filter != kEventFilterRead)
        return 1;
    struct bpf_d *d = desc_of(fp);
    kn->kn_fop = &bpfread_filtops;
    kn->kn_hook = d;
    kn->kn_selnext = d->bd_klist;
    d->bd_klist = kn;
    return 0;
}

// Takes the descriptor apart in an order that matters: first the timer, whose argument is the
// descriptor, then the tap, so that no capturing thread still uses the buffers or filter, then the
// wake-up queue, which links through the descriptor. Only after that is memory freed. A second
// call finds f_data null and returns 0.
int bpf_close(struct file *fp, struct lwp *l)
{
    struct bpf_d *d = desc_of(fp);
    if (d == nullptr)
        return 0;
    if (l != nullptr)
        d->bd_pid = static_cast<uint32_t>(l->l_ctp.info.pid);
    {
        locked lock;
        callout_stop(&d->bd_callout);
        d->bd_state = BPF_IDLE;
    }
    if (d->bd_bif != nullptr)
        bpf_detachd(d);
    bpf_wakeq_remove(d);
    free_bsd(d->bd_sbuf, M_DEVBUF);
    free_bsd(d->bd_hbuf, M_DEVBUF);
    free_bsd(d->bd_fbuf, M_DEVBUF);
    free_bsd(d->bd_filter, M_DEVBUF);
    *d->bd_prevp = d->bd_next;
    // bd_prevp holds the address of the link that points here, either bpf_list or the previous
    // descriptor's bd_next; the successor inherits it.
    if (d->bd_next != nullptr)
        d->bd_next->bd_prevp = d->bd_prevp;
    iofunc_notify_clear(d->bd_notify, IOFUNC_NOTIFY_COUNT);
    free_bsd(d, M_DEVBUF);
    fp->f_data = nullptr;
    return 0;
}

// Drops notifications for the given client but frees nothing; the descriptor lives on until
// bpf_close.
int bpf_close1(struct file *fp, struct lwp *l)
{
    if (struct bpf_d *d = desc_of(fp))
        dev_notify_close(l, d->bd_notify);
    return 0;
}

const struct fileops bpf_fileops = {bpf_read, bpf_write, bpf_ioctl, fnullop_fcntl, bpf_poll,
                                    fnullop_stat, bpf_close, bpf_kqfilter, bpf_close1};

}  // namespace

extern "C" int bpf_open(resmgr_context_t *ctp, io_open_t *msg, struct path_info *, struct file **fpp)
{
    // Zeroed memory means no tap, no filter and no buffers; those come with later ioctls, so a
    // read or write before binding gives ENXIO or finds nothing to take.
    auto *d = static_cast<struct bpf_d *>(malloc_bsd(sizeof(struct bpf_d), M_DEVBUF, M_ZERO));
    if (d == nullptr)
        return ENOMEM;
    struct file *fp = nullptr;
    // The last step that can fail comes before the descriptor is put on bpf_list, so the error
    // path only has to free it.
    if (int err = dev_file_open(ctp, msg, &bpf_fileops, d, &fp)) {
        free_bsd(d, M_DEVBUF);
        return err;
    }
    d->bd_bufsize = static_cast<uint32_t>(bpf_bufsize);
    d->bd_seesent = 1;
    d->bd_nd = ctp->info.nd;
    d->bd_pid = static_cast<uint32_t>(ctp->info.pid);
    callout_init(&d->bd_callout);
    d->bd_next = bpf_list;
    if (bpf_list != nullptr)
        bpf_list->bd_prevp = &d->bd_next;
    d->bd_prevp = &bpf_list;
    bpf_list = d;
    *fpp = fp;
    return 0;
}

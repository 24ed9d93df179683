// The discipline devices: a directory that lists them, opens and closes that run each
// device's own open and last close, device controls that carry the discipline commands, the
// common device "altq", and the copies of statistics into the client's memory.
#include "sys/altq/altq_dev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/byteorder.h"
#include "plat/iofunc.h"
#include "plat/iomsg.h"
#include "plat/kernel.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/copy.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"

namespace {

int localq_stub_oc(uint32_t, int, int, struct lwp *)
{
    return 0;
}

// Every command on localq succeeds, and since device_control passes a zeroed record, an outgoing
// one comes back as zeros.
int localq_stub_ioctl(uint32_t, unsigned long, void *, int, struct lwp *)
{
    return 0;
}

// One device. Its place in altqsw serves as inode number, directory offset and unit number at
// once, and the address of attr ties an open OCB back to its entry.
struct altqsw_entry {
    const char *name;
    altq_open_fn open;
    altq_close_fn close;
    altq_ioctl_fn ioctl;
    iofunc_attr_t attr;
    // OCBs open on the device; the device's own open runs when this leaves 0 and its close when
    // the last one goes.
    int opencnt;
    bool opened; /* its inode number is its index from the first open on */
};

// The order must follow the ALTQT_ numbers, since kEmbedded names devices by them; the assertion
// below checks only the count. Null functions keep an entry out of the listing and make its open
// fail with ENOTSUP.
altqsw_entry altqsw[] = {
    {"altq", altqopen, altqclose, altqioctl, {}, 0, false},
    {"cbq", cbqopen, cbqclose, cbqioctl, {}, 0, false},
    {"wfq", wfqopen, wfqclose, wfqioctl, {}, 0, false},
    {"afm", afmopen, afmclose, afmioctl, {}, 0, false},
    {"fifoq", fifoqopen, fifoqclose, fifoqioctl, {}, 0, false},
    {"red", redopen, redclose, redioctl, {}, 0, false},
    {"rio", rioopen, rioclose, rioioctl, {}, 0, false},
    {"localq", localq_stub_oc, localq_stub_oc, localq_stub_ioctl, {}, 0, false},
    {"hfsc", hfscopen, hfscclose, hfscioctl, {}, 0, false},
    {"cdnr", cdnropen, cdnrclose, cdnrioctl, {}, 0, false},
    {"blue", blueopen, blueclose, blueioctl, {}, 0, false},
    {"priq", priqopen, priqclose, priqioctl, {}, 0, false},
    {"noq", nullptr, nullptr, nullptr, {}, 0, false},
};
constexpr int kDevices = sizeof altqsw / sizeof altqsw[0];
static_assert(kDevices == ALTQT_MAX);

// Request data follows this header, and the client addresses given to altq_copyout and altq_copyin
// are offsets from the start of the message, so none may lie below it.
constexpr size_t kDevctlHdr = sizeof(struct _io_devctl);
constexpr int kDirEnd = kDevices;  // the offset past the last entry

bool drv_ready;
bool attrs_ready;

void *copy_area;
size_t copy_area_len;

// The device an OCB was opened on (its attribute record), or -1 for the directory.
int index_of(const iofunc_ocb_t *ocb)
{
    for (int i = 0; i < kDevices; i++)
        if (ocb->attr == &altqsw[i].attr)
            return i;
    return -1;
}

// Called at every open but acts once: initializing again would wipe the attribute records that
// open OCBs point at. altq_dir_attr is passed as the pattern, so altq_drvinit must have run
// before.
void attrs_init()
{
    if (attrs_ready)
        return;
    for (altqsw_entry &e : altqsw)
        iofunc_attr_init(&e.attr, PLAT_S_IFCHR | 0444, &altq_dir_attr, nullptr);
    attrs_ready = true;
}

// ---- Directory entries -------------------------------------------------------------------------------

constexpr size_t kDirentHead = 20;

// Head, name and its terminating zero, with no padding: "cbq" takes 20 + 3 + 1 = 24 bytes.
size_t dirent_len(const char *name)
{
    return kDirentHead + std::strlen(name) + 1;
}

void put_dirent(uint8_t *out, int index, const altqsw_entry &e)
{
    size_t namelen = std::strlen(e.name);
    put_le64(out, 0, e.opened ? static_cast<uint64_t>(index) : 0);
    put_le64(out, 8, static_cast<uint64_t>(index));
    // This is the record's own length and must agree with dirent_len, because altq_io_read
    // advances by one and the client's directory walk by the other.
    put_le16(out, 16, static_cast<uint16_t>(21 + namelen));
    put_le16(out, 18, static_cast<uint16_t>(namelen));
    std::memcpy(out + 20, e.name, namelen + 1);
}

// ---- Device controls -----------------------------------------------------------------------------------

struct cred_section {
    // Gives the thread a fresh credential for as long as the object lives; the destructor puts the
    // saved one back on every way out of the scope.
    explicit cred_section(struct lwp *l) : l_(l), saved_(l->l_cred)
    {
        cred_ = kauth_cred_alloc();
        l_->l_cred = cred_;
    }
    ~cred_section()
    {
        // Restored before the free, so that the thread never points at a freed credential.
        l_->l_cred = saved_;
        if (cred_ != nullptr)
            kauth_cred_free(cred_);
    }
    cred_section(const cred_section &) = delete;
    cred_section &operator=(const cred_section &) = delete;

private:
    struct lwp *l_;
    kauth_cred_t saved_;
    kauth_cred_t cred_;
};

// The message itself succeeds with status 0, and the command's errno travels in ret_val. The reply
// is sent here, so _RESMGR_NOREPLY keeps the library from answering a second time.
int reply_devctl(resmgr_context_t *ctp, int ret, const void *data, size_t len)
{
    struct _io_devctl_reply hdr{};
    hdr.ret_val = ret;
    hdr.nbytes = static_cast<int32_t>(len);
    iov_t iov[2];
    SETIOV(&iov[0], &hdr, sizeof hdr);
    SETIOV(&iov[1], data, len);
    MsgReplyv_r(ctp->rcvid, 0, iov, len > 0 ? 2 : 1);
    return _RESMGR_NOREPLY;
}

// The bytes of the request from offset `off` of the message: what was received, the rest read
// from the client. 0, or EINVAL when the client sent less.
int read_request(resmgr_context_t *ctp, size_t off, void *buf, size_t len)
{
    size_t have = ctp->size;
    // srcmsglen is the length the client sent, which can exceed what fit in the receive buffer; 0
    // falls back to the received size.
    size_t sent = ctp->info.srcmsglen != 0 ? ctp->info.srcmsglen : have;
    if (off + len > sent)
        return EINVAL;
    // With 100 bytes received, off 16 and len 200, 84 bytes are copied here and the other 116 are
    // read from message offset 100. When off is already past the received part, local is 0 and
    // everything is read from the client.
    size_t local = have > off ? (have - off < len ? have - off : len) : 0;
    std::memcpy(buf, static_cast<const char *>(ctp->msg) + off, local);
    if (local < len) {
        ssize_t n = MsgRead_r(ctp->rcvid, static_cast<char *>(buf) + local, len - local, off + local);
        if (n != static_cast<ssize_t>(len - local))
            return EINVAL;
    }
    return 0;
}

// Where a command's embedded region is and how long: the statistics arrays.
struct embedded {
    unsigned device;
    uint32_t cmd;
    size_t ptr_off;
    size_t count_off; /* a record count in the request, or 0: the fixed count below */
    uint32_t fixed_count;
    uint32_t record;
    uint32_t max_count;
};

constexpr embedded kEmbedded[] = {
    {ALTQT_CBQ, CBQ_GETSTATS, offsetof(struct cbq_getstats, stats), offsetof(struct cbq_getstats, nclasses), 0,
     sizeof(struct cbq_classstats), 256},
    {ALTQT_HFSC, HFSC_GETSTATS, offsetof(struct hfsc_class_stats, stats), offsetof(struct hfsc_class_stats, nclasses),
     0, sizeof(struct hfsc_classstats), 64},
    {ALTQT_PRIQ, PRIQ_GETSTATS, offsetof(struct priq_class_stats, stats), 0, PRIQ_MAXPRI,
     sizeof(struct priq_classstats), PRIQ_MAXPRI},
    {ALTQT_CDNR, CDNR_GETSTATS, offsetof(struct cdnr_get_stats, tce_stats), offsetof(struct cdnr_get_stats, nelements),
     0, sizeof(struct tce_stats), 4096},
};

// Tells the client where a statistics command's array lies and how long it is. The message holds
// the query, npairs pairs and then the command's argument; the reply repeats the query, followed
// by 8 bytes a pair, address then length. Only the first pair is ever filled, the others stay
// zero.
int embed_query(resmgr_context_t *ctp, int index, size_t data_len)
{
    struct _io_embed_query q;
    if (data_len < sizeof q)
        return reply_devctl(ctp, EINVAL, nullptr, 0);
    if (read_request(ctp, kDevctlHdr, &q, sizeof q) != 0 || q.npairs > 64 || q.arglen > 0x3fff)
        return reply_devctl(ctp, EINVAL, nullptr, 0);
    size_t arg_off = kDevctlHdr + sizeof q + q.npairs * sizeof(struct _io_embed_pair);
    size_t out_len = sizeof q + 8 * static_cast<size_t>(q.npairs);
    auto *arg = static_cast<uint8_t *>(std::calloc(1, q.arglen + 1));
    auto *out = static_cast<uint8_t *>(std::calloc(1, out_len));
    if (arg == nullptr || out == nullptr || (q.arglen > 0 && read_request(ctp, arg_off, arg, q.arglen) != 0)) {
        std::free(arg);
        std::free(out);
        return reply_devctl(ctp, EINVAL, nullptr, 0);
    }
    std::memcpy(out, &q, sizeof q);
    for (const embedded &e : kEmbedded) {
        // A command without an array, or an argument too short for the pointer, still gets a
        // successful reply with zeroed pairs.
        if (static_cast<int>(e.device) != index || e.cmd != q.dcmd || e.ptr_off + 4 > q.arglen || q.npairs == 0)
            continue;
        uint32_t count = e.fixed_count;
        if (e.count_off != 0) {
            // For HFSC a count of 100 is cut to 64 records, and a count of -1 becomes 0 and gives
            // a length of 0.
            int32_t c = static_cast<int32_t>(get_le32(arg, e.count_off));
            count = c > 0 ? static_cast<uint32_t>(c) : 0;
        }
        if (count > e.max_count)
            count = e.max_count;
        put_le32(out, sizeof q, get_le32(arg, e.ptr_off));
        put_le32(out, sizeof q + 4, count * e.record);
    }
    reply_devctl(ctp, 0, out, out_len);
    std::free(arg);
    std::free(out);
    return _RESMGR_NOREPLY;
}

int device_control(resmgr_context_t *ctp, io_devctl_t *msg, int index)
{
    uint32_t cmd = static_cast<uint32_t>(msg->dcmd);
    size_t data_len = msg->nbytes > 0 ? static_cast<size_t>(msg->nbytes) : 0;
    if (cmd == DCMD_EMBED_QUERY)
        return embed_query(ctp, index, data_len);
    altq_ioctl_fn fn = altqsw[index].ioctl;
    if (fn == nullptr)
        return reply_devctl(ctp, ENOTSUP, nullptr, 0);
    // The command works on a record of the length it encodes, which the message must hold.
    size_t len = ALTQ_CMD_LEN(cmd);
    if ((cmd & (ALTQ_DIR_IN | ALTQ_DIR_OUT)) != 0 && (data_len < len))
        return reply_devctl(ctp, EINVAL, nullptr, 0);
    // Zeroed, so a command that only returns data sends zeros, not old heap contents, in fields
    // the handler leaves alone.
    void *record = len > 0 ? std::calloc(1, len) : nullptr;
    if (len > 0 && record == nullptr)
        return reply_devctl(ctp, ENOMEM, nullptr, 0);
    // nbytes was only the client's claim; read_request fails if the message is really shorter.
    if ((cmd & ALTQ_DIR_IN) && len > 0 && read_request(ctp, kDevctlHdr, record, len) != 0) {
        std::free(record);
        return reply_devctl(ctp, EINVAL, nullptr, 0);
    }
    struct lwp *l = lwp_from_ctp(ctp);
    int err;
    {
        cred_section creds(l);
        // Device number 0 makes altqioctl treat the request as its own instead of forwarding it by
        // unit.
        err = fn(0, cmd, record, 0, l);
    }
    // A failed command sends back its error alone, even if the handler changed the record.
    size_t out = err == 0 && (cmd & ALTQ_DIR_OUT) ? len : 0;
    reply_devctl(ctp, err, record, out);
    std::free(record);
    return _RESMGR_NOREPLY;
}

}  // namespace

extern "C" {

const int naltqsw = kDevices;
resmgr_connect_funcs_t altq_cfuncs;
resmgr_io_funcs_t altq_iofuncs;
iofunc_attr_t altq_dir_attr;

const struct altq_cdevsw altq_cdevsw = {altqopen, altqclose, altqioctl};

int altq_io_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra);
int altq_io_read(resmgr_context_t *ctp, io_read_t *msg, void *ocb);
int altq_io_close(resmgr_context_t *ctp, void *reserved, void *ocb);
int altq_io_devctl(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb);

void altq_drvinit(void)
{
    if (drv_ready)
        return;
    iofunc_attr_init(&altq_dir_attr, PLAT_S_IFDIR | 0555, nullptr, nullptr);
    // Fills both tables with the library's defaults, so the overrides and the cleared entries have
    // to come after it.
    iofunc_func_init(8, &altq_cfuncs, _RESMGR_IO_NFUNCS, &altq_iofuncs);
    altq_cfuncs.open = altq_io_open;
    altq_iofuncs.read = altq_io_read;
    altq_iofuncs.close_ocb = altq_io_close;
    altq_iofuncs.devctl = altq_io_devctl;
    altq_iofuncs.write = nullptr;
    altq_iofuncs.notify = nullptr;
    altq_iofuncs.pathconf = nullptr;
    altq_iofuncs.space = nullptr;
    altq_iofuncs.shutdown = nullptr;
    altq_iofuncs.mmap = nullptr;
    altq_iofuncs.msg = nullptr;
    altq_iofuncs.power = nullptr;
    altq_iofuncs.sync = nullptr;
    drv_ready = true;
}

int altq_io_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra)
{
    (void)extra;
    (void)handle;
    attrs_init();
    const char *path = reinterpret_cast<const char *>(msg + 1);
    if (path[0] == '\0')
        return iofunc_open_default(ctp, msg, &altq_dir_attr, nullptr);
    int index = -1;
    for (int i = 0; i < kDevices; i++)
        if (std::strcmp(path, altqsw[i].name) == 0)
            index = i;
    if (index < 0)
        return ENOENT;
    altqsw_entry &e = altqsw[index];
    if (e.open == nullptr)
        return ENOTSUP;
    bool opened_here = false;
    // Only the first OCB runs the device's own open; later ones share that state.
    if (e.opencnt == 0) {
        if (int err = e.open(0, 0, 0, lwp_from_ctp(ctp)))
            return err;
        opened_here = true;
    }
    e.attr.inode = static_cast<uint64_t>(index);
    e.opened = true;
    int err = iofunc_open_default(ctp, msg, &e.attr, nullptr);
    if (err != 0) {
        // The open is undone only if this call did it; otherwise a second client refused by the
        // library would close the device under the first.
        if (opened_here)
            e.close(0, 0, 0, lwp_from_ctp(ctp));
        return err;
    }
    // Counted only after the library accepted the open, since altq_io_close takes one off for each
    // OCB.
    e.opencnt++;
    return 0;
}

int altq_io_read(resmgr_context_t *ctp, io_read_t *msg, void *ocbp)
{
    auto *ocb = static_cast<iofunc_ocb_t *>(ocbp);
    if (!(ocb->ioflag & _IO_FLAG_RD)) {
        log(LOG_DEBUG, "ird: %d %s\n", EBADF, std::strerror(EBADF));
        return EBADF;
    }
    if (msg->xtype != 0 || index_of(ocb) >= 0)
        return ENOSYS;
    // The offset counts table entries, not bytes; past the last one the client gets a zero-length
    // read, which ends the directory.
    if (ocb->offset == kDirEnd) {
        ctp->status = 0;
        return _RESMGR_NPARTS(0);
    }
    if (ocb->offset < 0 || ocb->offset > kDirEnd)
        return EINVAL;
    size_t room = msg->nbytes > 0 ? static_cast<size_t>(msg->nbytes) : 0;
    auto *buf = static_cast<uint8_t *>(std::malloc(room > 0 ? room : 1));
    if (buf == nullptr)
        return ENOMEM;
    size_t used = 0;
    while (ocb->offset < kDirEnd) {
        int i = static_cast<int>(ocb->offset);
        const altqsw_entry &e = altqsw[i];
        if (e.open != nullptr) {
            size_t n = dirent_len(e.name);
            // An entry that does not fit ends the reply with the offset still on it. In 60 bytes
            // altq (25) and cbq (24) fit, but wfq would make 73, so the offset stays at 2 and the
            // next read starts there.
            if (used + n > room)
                break;
            put_dirent(buf + used, i, e);
            used += n;
        }
        // Unlisted entries are stepped over too, or the loop would never get past noq.
        ocb->offset++;
    }
    MsgReply_r(ctp->rcvid, static_cast<long>(used), buf, used);
    std::free(buf);
    altq_dir_attr.flags |= IOFUNC_ATTR_ATIME;
    return _RESMGR_NOREPLY;
}

int altq_io_close(resmgr_context_t *ctp, void *reserved, void *ocbp)
{
    auto *ocb = static_cast<iofunc_ocb_t *>(ocbp);
    // Looked up first, because the default close at the end releases the OCB.
    int index = index_of(ocb);
    if (index >= 0) {
        altqsw_entry &e = altqsw[index];
        if (e.opencnt == 1 && e.close != nullptr) {
            cred_section creds(lwp_from_ctp(ctp));
            e.close(0, 0, 0, lwp_from_ctp(ctp));
        }
        // altq_close_all may have zeroed the count while this OCB was still open.
        if (e.opencnt > 0)
            e.opencnt--;
    }
    return iofunc_close_ocb_default(ctp, reserved, ocbp);
}

int altq_io_devctl(resmgr_context_t *ctp, io_devctl_t *msg, void *ocbp)
{
    // The library answers the standard controls first; the discipline commands are among those it
    // declines.
    int r = iofunc_devctl_default(ctp, msg, ocbp);
    if (r != _RESMGR_DEFAULT && r != ENOSYS)
        return r;
    int index = index_of(static_cast<iofunc_ocb_t *>(ocbp));
    if (index < 0)
        return reply_devctl(ctp, ENOENT, nullptr, 0);
    return device_control(ctp, msg, index);
}

// ---- The common device ---------------------------------------------------------------------------

int altqopen(uint32_t dev, int flag, int fmt, struct lwp *l)
{
    unsigned unit = dev & 0x3ff;
    // altqsw[0].open is this function, so unit 0 must end here or the call would recurse without
    // end. Units past the table, and noq with its null functions, give ENXIO.
    if (unit == 0)
        return 0;
    if (unit >= static_cast<unsigned>(kDevices) || altqsw[unit].open == nullptr)
        return ENXIO;
    return altqsw[unit].open(dev, flag, fmt, l);
}

int altqclose(uint32_t dev, int flag, int fmt, struct lwp *l)
{
    unsigned unit = dev & 0x3ff;
    if (unit == 0)
        return 0;
    if (unit >= static_cast<unsigned>(kDevices) || altqsw[unit].close == nullptr)
        return ENXIO;
    return altqsw[unit].close(dev, flag, fmt, l);
}

int altqioctl(uint32_t dev, unsigned long cmd, void *data, int flag, struct lwp *l)
{
    unsigned unit = dev & 0x3ff;
    if (unit != 0) {
        if (unit >= static_cast<unsigned>(kDevices) || altqsw[unit].ioctl == nullptr)
            return ENXIO;
        return altqsw[unit].ioctl(dev, cmd, data, flag, l);
    }
    // The two queries need no authorization; all else does, unknown commands included, so an
    // unauthorized caller sees that error before EINVAL.
    if (cmd != ALTQGTYPE && cmd != ALTQTBRGET)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_CONF))
            return err;
    switch (cmd) {
    case ALTQGTYPE: {
        auto *r = static_cast<struct altqreq *>(data);
        struct ifnet *ifp = ifunit(altq_ifname(r->ifname));
        if (ifp == nullptr)
            return EINVAL;
        r->arg = static_cast<uint32_t>(ifp->if_snd.altq_type);
        return 0;
    }
    case ALTQTBRSET:
    case ALTQTBRGET: {
        auto *r = static_cast<struct tbrreq *>(data);
        struct ifnet *ifp = ifunit(altq_ifname(r->ifname));
        if (ifp == nullptr)
            return EINVAL;
        struct tb_profile p{r->rate, r->depth};
        // A rate of 0 removes the regulator, and the ENOENT for a queue without one goes back to
        // the client.
        if (cmd == ALTQTBRSET)
            return tbr_set(&ifp->if_snd, &p);
        tbr_get(&ifp->if_snd, &p);
        r->rate = p.rate;
        r->depth = p.depth;
        return 0;
    }
    default:
        return EINVAL;
    }
}

// ---- Client memory ---------------------------------------------------------------------------------

void altq_copy_area_set(void *base, size_t len)
{
    copy_area = base;
    copy_area_len = len;
}

int altq_copyout(const void *kaddr, uint32_t uaddr, size_t len)
{
    if (copy_area != nullptr) {
        // Testing uaddr first keeps the subtraction from wrapping. In an area of 100 bytes, uaddr
        // 90 with len 20 fails because 20 > 10.
        if (uaddr > copy_area_len || len > copy_area_len - uaddr)
            return EFAULT;
        std::memcpy(static_cast<char *>(copy_area) + uaddr, kaddr, len);
        return 0;
    }
    struct lwp *l = curlwp;
    // Without a request message there is no client memory to reach, and an offset inside the
    // devctl header would overwrite the reply's own fields.
    if (l == nullptr || l->l_ctp.msg == nullptr || uaddr < kDevctlHdr)
        return EFAULT;
    // Straight into the client's reply buffer: the reply itself carries only the record.
    l->l_segflg |= LCOPY_NOLOCAL | LCOPY_BOUNDED;
    int err = copyout(kaddr, static_cast<char *>(l->l_ctp.msg) + uaddr, len);
    l->l_segflg &= ~LCOPY_NOLOCAL;
    return err;
}

int altq_copyin(uint32_t uaddr, void *kaddr, size_t len)
{
    if (copy_area != nullptr) {
        if (uaddr > copy_area_len || len > copy_area_len - uaddr)
            return EFAULT;
        std::memcpy(kaddr, static_cast<char *>(copy_area) + uaddr, len);
        return 0;
    }
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_ctp.msg == nullptr || uaddr < kDevctlHdr)
        return EFAULT;
    l->l_segflg |= LCOPY_BOUNDED;
    return copyin(static_cast<char *>(l->l_ctp.msg) + uaddr, kaddr, len);
}

void altq_close_all(void)
{
    for (altqsw_entry &e : altqsw)
        if (e.close != nullptr && e.opencnt > 0) {
            e.close(0, 0, 0, curlwp);
            // OCBs may still be open; with the count at 0, closing them later does not run the
            // device's close again.
            e.opencnt = 0;
        }
}

}  // extern "C"

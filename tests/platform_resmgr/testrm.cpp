// The tests' resource manager (see testrm.h). Every length a client's message claims is
// checked against what the client sent.
#include "testrm.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace testrm {

namespace {
// Serves one byte file and two record queues from a single dispatch handle and thread pool. The
// constructor fills the function tables, attaches the names and starts the pool last; from then on
// the handlers run on pool threads while the test calls feed, seen and wait from its own. Handlers
// are plain static functions and find the server through this pointer, so one Server can exist at
// a time. Contents, queues and counters are shared under m_, and changes to the counters signal
// cv_ so that wait can look again.
Server *g_srv;
constexpr size_t kPiece = 1000;   // reply pieces of a file read
constexpr int kPieces = 8;

// Tells how much of the message can be taken from the receive buffer. This can be less than the
// client sent, which is info.srcmsglen; the handlers fetch the difference with MsgRead.
size_t received(const resmgr_context_t *ctp) { return ctp->size ? ctp->size : ctp->info.msglen; }
iofunc_ocb_t *ocb_of(void *o) { return static_cast<iofunc_ocb_t *>(o); }
// Declared ahead because the lookup goes through Handlers, which is defined further down.
Queue &queue_of_attr(Server *s, iofunc_attr_t *attr);
Queue &queue_of(void *o) { return queue_of_attr(g_srv, ocb_of(o)->attr); }
}  // namespace

struct Handlers {
    // Anything that is not the second queue's attribute gives the first queue, the file's
    // attribute included. A handler shared with the file must therefore rule the file out before
    // asking.
    static Queue &queue_at(Server *s, iofunc_attr_t *attr) { return &s->queues_[1].attr == attr ? s->queues_[1] : s->queues_[0]; }

    static int open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra)
    {
        int r = iofunc_open_default(ctp, msg, handle, extra);
        // Only opens that succeeded are counted, since close_ocb takes one off again for each.
        if (r == 0) {
            std::lock_guard<std::mutex> g(g_srv->m_);
            g_srv->seen_.opens++;
            g_srv->cv_.notify_all();
        }
        return r;
    }

    static int close_ocb(resmgr_context_t *ctp, void *reserved, void *ocb)
    {
        {
            // Both counters change under one lock, so no reader sees an open gone without its
            // close_ocb counted. The lock is released before the default handler runs.
            std::lock_guard<std::mutex> g(g_srv->m_);
            g_srv->seen_.opens--;
            g_srv->seen_.close_ocbs++;
            g_srv->cv_.notify_all();
        }
        return iofunc_close_ocb_default(ctp, reserved, ocb);
    }

    static int close_dup(resmgr_context_t *, io_close_t *, void *)
    {
        std::lock_guard<std::mutex> g(g_srv->m_);
        g_srv->seen_.closes++;
        g_srv->cv_.notify_all();
        return 0;
    }

    // A closing connection's registrations go with it.
    static int queue_close_dup(resmgr_context_t *ctp, io_close_t *msg, void *ocb)
    {
        {
            // The inner block gives up the lock before close_dup is called: close_dup takes the
            // same mutex, which is not recursive, and would deadlock.
            std::lock_guard<std::mutex> g(g_srv->m_);
            iofunc_notify_remove(ctp, queue_of(ocb).notify);
            g_srv->count_armed_locked();
        }
        return close_dup(ctp, msg, ocb);
    }

    // ---- /dev/testrm ----

    static int file_read(resmgr_context_t *ctp, io_read_t *msg, void *ocb)
    {
        iofunc_ocb_t *o = ocb_of(ocb);
        if (!(o->ioflag & _IO_FLAG_RD))
            return EBADF;
        uint32_t form = msg->xtype & _IO_XTYPE_MASK;
        // An unknown form is reported as ENOSYS even when the count is negative too; EINVAL is
        // kept for a bad count in a known form.
        if (msg->nbytes < 0 || (form != _IO_XTYPE_NONE && form != _IO_XTYPE_OFFSET))
            return form == _IO_XTYPE_NONE || form == _IO_XTYPE_OFFSET ? EINVAL : ENOSYS;
        int64_t off = o->offset;
        if (form == _IO_XTYPE_OFFSET) {
            // The offset record lies directly behind the header, so it must have arrived in full
            // before it is copied out.
            if (received(ctp) < sizeof *msg + sizeof(struct _xtype_offset))
                return EBADMSG;
            struct _xtype_offset x;
            memcpy(&x, msg + 1, sizeof x);
            off = x.offset;
            if (off < 0)
                return EINVAL;
        }
        std::vector<uint8_t> data;
        {
            std::lock_guard<std::mutex> g(g_srv->m_);
            size_t size = g_srv->file_.size();
            // An offset at or past the end is pulled back to the end, which makes the count 0 and
            // the read an end of file. With 10000 bytes in the file, a read of 16 at 9990 gives
            // 10.
            size_t from = size_t(off) < size ? size_t(off) : size;
            size_t n = std::min(size - from, size_t(msg->nbytes));
            data.assign(g_srv->file_.begin() + ptrdiff_t(from), g_srv->file_.begin() + ptrdiff_t(from + n));
        }
        // The reply's data lands from the start of the client's buffer: the first bytes go as up
        // to eight reply pieces, anything behind them is written there first.
        size_t lead = std::min(data.size(), kPiece * kPieces);
        // For 10000 bytes, lead is 8000 and rest is 2000, to be written at offset 8000 of the
        // client's buffer.
        size_t rest = data.size() - lead;
        // Must come before the reply, because the reply ends the client's wait and with it the
        // access to its buffer.
        if (rest && MsgWrite(ctp->rcvid, data.data() + lead, rest, lead) != ssize_t(rest))
            return EFAULT;
        iov_t parts[kPieces];
        int nparts = 0;
        // The last piece may be short: 2500 bytes go as 1000, 1000 and 500. With no data there are
        // no pieces.
        for (size_t at = 0; at < lead; at += kPiece, ++nparts)
            SETIOV(&parts[nparts], data.data() + at, std::min(kPiece, lead - at));
        // Only a plain read moves the offset; a positioned one leaves it for the next plain read.
        if (form == _IO_XTYPE_NONE)
            o->offset += int64_t(data.size());
        o->attr->flags |= IOFUNC_ATTR_ATIME;
        // The handler answers here itself, with the byte count as the client's result, and the
        // return value keeps the framework from answering again.
        MsgReplyv(ctp->rcvid, long(data.size()), parts, nparts);
        return _RESMGR_NOREPLY;
    }

    static int file_write(resmgr_context_t *ctp, io_write_t *msg, void *ocb)
    {
        iofunc_ocb_t *o = ocb_of(ocb);
        if (!(o->ioflag & _IO_FLAG_WR))
            return EBADF;
        if ((msg->xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
            return ENOSYS;
        if (msg->nbytes < 0)
            return EINVAL;
        size_t n = size_t(msg->nbytes);
        // Compared with what the client sent, not with what arrived in the buffer, and done before
        // the claimed count sizes the vector below.
        if (sizeof *msg + n > ctp->info.srcmsglen)
            return EBADMSG;   // a length past the message
        std::vector<uint8_t> data(n);
        // Takes what is already here and fetches the rest. If 2048 bytes of a 10000-byte write
        // arrived, 2032 are copied behind the 16-byte header and 7968 are read starting at message
        // offset 2048.
        size_t here = std::min(n, received(ctp) - sizeof *msg);
        memcpy(data.data(), msg + 1, here);
        if (here < n && MsgRead(ctp->rcvid, data.data() + here, n - here, sizeof *msg + here) != ssize_t(n - here))
            return EFAULT;
        // Locked only now, so that the transfer from the client does not hold up other handlers.
        std::lock_guard<std::mutex> g(g_srv->m_);
        std::vector<uint8_t> &f = g_srv->file_;
        // Appending ignores the open's offset and starts at the current end, found under the same
        // lock as the write so that two appends cannot overlap.
        size_t at = (PLAT_OFLAG(o->ioflag) & PLAT_O_APPEND) ? f.size() : size_t(o->offset);
        // Writing past the end fills the gap with zeros: 5 bytes at offset 20 of a 10-byte file
        // make it 25 long, with bytes 10 to 19 zero.
        if (f.size() < at + n)
            f.resize(at + n);
        std::copy(data.begin(), data.end(), f.begin() + ptrdiff_t(at));
        o->offset = int64_t(at + n);
        // Kept equal to the contents' size, because stat takes the size from the attribute.
        o->attr->nbytes = int64_t(f.size());
        o->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
        ctp->status = long(n);
        return _RESMGR_NPARTS(0);
    }

    static int devctl(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb)
    {
        // The default handler goes first, and the commands below are looked at only when it
        // answers _RESMGR_DEFAULT.
        int r = iofunc_devctl_default(ctp, msg, ocb);
        if (r != _RESMGR_DEFAULT)
            return r;
        // The reply is built over the request in the same buffer, so input has to be read before
        // the reply's fields are set.
        auto *rep = reinterpret_cast<struct _io_devctl_reply *>(msg);
        uint8_t *data = reinterpret_cast<uint8_t *>(msg + 1);
        size_t have = received(ctp) - sizeof *msg;
        switch (uint32_t(msg->dcmd)) {
        case kDcmdDouble: {
            int32_t v;
            // Both the size the client claims and the bytes that arrived must cover the argument.
            if (msg->nbytes < 4 || have < 4)
                return EINVAL;
            memcpy(&v, data, 4);
            v *= 2;
            memcpy(data, &v, 4);
            rep->ret_val = 0;
            return _RESMGR_PTR(ctp, msg, sizeof *msg + 4);
        }
        case kDcmdSize: {
            int64_t size;
            {
                std::lock_guard<std::mutex> g(g_srv->m_);
                size = int64_t(g_srv->file_.size());
            }
            memcpy(data, &size, sizeof size);
            rep->ret_val = 0;
            return _RESMGR_PTR(ctp, msg, sizeof *msg + sizeof size);
        }
        case kDcmdGrant: {
            int32_t pid;
            // The reply is larger than the request: 4 bytes come in and a whole _io_dup goes out
            // in the same place, so the buffer must have room for it.
            if (have < 4 || ctp->msg_max_size < sizeof *msg + sizeof(struct _io_dup))
                return EINVAL;
            memcpy(&pid, data, 4);
            struct _io_dup rec{};
            rec.type = _IO_DUP;
            rec.combine_len = sizeof rec;
            // The record names the connection this request came in on, taken from the message info
            // and not from anything the client wrote.
            rec.info.pid = ctp->info.pid;
            rec.info.chid = ctp->info.chid;
            rec.info.scoid = ctp->info.scoid;
            rec.info.coid = ctp->info.coid;
            // Granted before the record is copied into the reply, so whatever the call puts into
            // the record reaches the client.
            if (int e = resmgr_dup_key_grant(&rec, sizeof rec, pid))
                return e;
            memcpy(data, &rec, sizeof rec);
            rep->ret_val = 0;
            return _RESMGR_PTR(ctp, msg, sizeof *msg + sizeof rec);
        }
        case kDcmdSignalOwner: {
            // queue_of would give the first queue for the file, so the file is turned away here.
            if (ocb_of(ocb)->attr == &g_srv->file_attr_)
                return ENOTTY;
            int rcvid;
            {
                std::lock_guard<std::mutex> g(g_srv->m_);
                rcvid = queue_of(ocb).owner_rcvid;
            }
            // Zero means that no client has made itself owner with DCMD_ALL_SETOWN.
            if (!rcvid)
                return EINVAL;
            struct plat_event ev;
            PEV_SIGNAL_INIT(&ev, SIGIO);
            if (MsgDeliverEvent(rcvid, &ev) < 0)
                return errno;
            return _RESMGR_NPARTS(0);
        }
        case DCMD_ALL_SETOWN: {
            int32_t pid;
            if (have < 4)
                return EINVAL;
            memcpy(&pid, data, 4);
            if (pid != ctp->info.pid)
                return EOPNOTSUPP;   // only the client itself may be the owner
            if (ocb_of(ocb)->attr == &g_srv->file_attr_)
                return ENOTTY;
            std::lock_guard<std::mutex> g(g_srv->m_);
            queue_of(ocb).owner_rcvid = ctp->rcvid;
            return _RESMGR_NPARTS(0);
        }
        default:
            return ENOTTY;
        }
    }

    // ---- /dev/testq ----

    static int queue_read(resmgr_context_t *ctp, io_read_t *msg, void *ocb)
    {
        iofunc_ocb_t *o = ocb_of(ocb);
        if ((msg->xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
            return ENOSYS;
        if (msg->nbytes < 0)
            return EINVAL;
        Queue &q = queue_of(ocb);
        // Held from the look at the records until the reader is parked. Otherwise a record fed in
        // between would be queued while the reader went to sleep.
        std::lock_guard<std::mutex> g(g_srv->m_);
        if (!q.records.empty()) {
            std::string rec = q.records.front();
            q.records.pop_front();
            // A record is taken off whole, so what does not fit is dropped: a 4-byte read of "for
            // q2" returns "for " and the next read starts with the next record.
            size_t n = std::min(rec.size(), size_t(msg->nbytes));
            MsgReply(ctp->rcvid, long(n), rec.data(), n);
            return _RESMGR_NOREPLY;
        }
        if (PLAT_OFLAG(o->ioflag) & PLAT_O_NONBLOCK)
            return EAGAIN;
        // The client stays blocked but no pool thread waits with it. The answer comes later, from
        // feed_locked or from queue_unblock.
        q.parked.push_back(ctp->rcvid);
        g_srv->seen_.parked++;
        g_srv->cv_.notify_all();
        return _RESMGR_NOREPLY;
    }

    static int queue_unblock(resmgr_context_t *ctp, io_pulse_t *, void *ocb)
    {
        std::lock_guard<std::mutex> g(g_srv->m_);
        auto &p = queue_of(ocb).parked;
        auto it = std::find(p.begin(), p.end(), ctp->rcvid);
        if (it == p.end())
            return _RESMGR_NOREPLY;   // answered already
        // Whoever takes the entry out under the lock gives the answer, so a feed and an unblock at
        // the same moment cannot both reply.
        p.erase(it);
        g_srv->seen_.parked--;
        g_srv->seen_.unblocks++;
        g_srv->cv_.notify_all();
        return EINTR;
    }

    static int queue_write(resmgr_context_t *ctp, io_write_t *msg, void *ocb)
    {
        if (msg->nbytes < 0 || sizeof *msg + size_t(msg->nbytes) > ctp->info.srcmsglen)
            return EBADMSG;
        Queue &q = queue_of(ocb);
        bool broken;
        {
            std::lock_guard<std::mutex> g(g_srv->m_);
            broken = q.broken;
        }
        if (broken) {
            // As a broken pipe would: the signal first, then the error.
            struct plat_event ev;
            PEV_SIGNAL_INIT(&ev, SIGPIPE);
            MsgDeliverEvent(ctp->rcvid, &ev);
            return EPIPE;
        }
        std::string rec(size_t(msg->nbytes), '\0');
        if (MsgRead(ctp->rcvid, rec.data(), rec.size(), sizeof *msg) != ssize_t(rec.size()))
            return EFAULT;
        {
            std::lock_guard<std::mutex> g(g_srv->m_);
            g_srv->feed_locked(q, rec);
        }
        ctp->status = long(rec.size());
        return _RESMGR_NPARTS(0);
    }

    static int queue_notify(resmgr_context_t *ctp, io_notify_t *msg, void *ocb)
    {
        Queue &q = queue_of(ocb);
        std::lock_guard<std::mutex> g(g_srv->m_);
        // Output is reported as ready at all times, input only while a record is queued. State and
        // registration share one lock, so a feed cannot slip between them.
        int trig = int(_NOTIFY_COND_OUTPUT) | (q.records.empty() ? 0 : int(_NOTIFY_COND_INPUT));
        int r = iofunc_notify(ctp, msg, q.notify, trig, nullptr, nullptr);
        g_srv->count_armed_locked();
        return r;
    }
};

namespace {
Queue &queue_of_attr(Server *s, iofunc_attr_t *attr) { return Handlers::queue_at(s, attr); }
}  // namespace

Server::Server(unsigned file_mode, const char *socket_path)
{
    g_srv = this;
    dpp_ = dispatch_create();
    if (!dpp_)
        return;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &cf_, _RESMGR_IO_NFUNCS, &file_io_);
    cf_.open = Handlers::open;
    file_io_.close_ocb = Handlers::close_ocb;
    file_io_.close_dup = Handlers::close_dup;
    file_io_.devctl = Handlers::devctl;
    // The copy point matters: handlers set above are shared by file and queues, those set below
    // belong to one of them. The queues' close_dup then replaces the copied one.
    queue_io_ = file_io_;
    file_io_.read = Handlers::file_read;
    file_io_.write = Handlers::file_write;
    queue_io_.read = Handlers::queue_read;
    queue_io_.write = Handlers::queue_write;
    queue_io_.unblock = Handlers::queue_unblock;
    queue_io_.notify = Handlers::queue_notify;
    queue_io_.close_dup = Handlers::queue_close_dup;

    iofunc_attr_init(&file_attr_, PLAT_S_IFREG | file_mode, nullptr, nullptr);
    file_attr_.uid = file_attr_.gid = 0;

    resmgr_attr_t ra{};
    ra.nparts_max = kPieces;
    ra.msg_max_size = 2048;
    file_id_ = resmgr_attach(dpp_, &ra, kFilePath, _FTYPE_ANY, 0, &cf_, &file_io_, &file_attr_);
    if (file_id_ < 0)
        return;
    const char *qpaths[2] = {kQueuePath, kQueue2Path};
    for (int i = 0; i < 2; ++i) {
        iofunc_attr_init(&queues_[i].attr, PLAT_S_IFNAM | 0666, nullptr, nullptr);
        queues_[i].id = resmgr_attach(dpp_, &ra, qpaths[i], _FTYPE_ANY, 0, &cf_, &queue_io_, &queues_[i].attr);
        if (queues_[i].id < 0)
            return;
    }
    // The optional socket name uses the first queue's attribute, so opens through it work on the
    // same records as kQueuePath.
    if (socket_path && (socket_id_ = resmgr_attach(dpp_, &ra, socket_path, _FTYPE_ANY, _RESMGR_FLAG_EXTRA, &cf_, &queue_io_, &queues_[0].attr)) < 0)
        return;
    thread_pool_attr_t pa{};
    pa.handle = dpp_;
    pa.block_func = dispatch_block;
    pa.handler_func = dispatch_handler;
    pa.context_alloc = dispatch_context_alloc;
    pa.context_free = dispatch_context_free;
    pa.lo_water = 2;
    pa.increment = 1;
    pa.hi_water = 4;
    pa.maximum = 8;
    pool_ = thread_pool_create(&pa, 0);
    ok_ = pool_ && thread_pool_start(pool_) == 0;
}

Server::~Server()
{
    // The pool goes first so that no handler is running when the dispatch handle, the
    // registrations and finally g_srv are taken away.
    if (pool_)
        thread_pool_destroy(pool_);
    if (dpp_)
        dispatch_destroy(dpp_);
    for (Queue &q : queues_)
        iofunc_notify_clear(q.notify, 3);
    g_srv = nullptr;
}

// The caller holds m_, as for feed_locked. Copies the registration counts into seen_, where wait
// can test them.
void Server::count_armed_locked()
{
    for (int i = 0; i < 2; ++i)
        seen_.armed_input[i] = queues_[i].notify[IOFUNC_NOTIFY_INPUT].cnt;
    cv_.notify_all();
}

void Server::feed_locked(Queue &q, const std::string &record)
{
    if (!q.parked.empty()) {
        // The reader that has waited longest gets the record directly, and it is not queued as
        // well.
        int rcvid = q.parked.front();
        q.parked.pop_front();
        seen_.parked--;
        MsgReply(rcvid, long(record.size()), record.data(), record.size());
    } else {
        q.records.push_back(record);
    }
    iofunc_notify_trigger(q.notify, 1, IOFUNC_NOTIFY_INPUT);
    count_armed_locked();
}

void Server::feed(int q, const std::string &record)
{
    std::lock_guard<std::mutex> g(m_);
    feed_locked(queues_[q], record);
}

void Server::set_broken(int q, bool b)
{
    std::lock_guard<std::mutex> g(m_);
    queues_[q].broken = b;
}

std::string Server::file_contents()
{
    std::lock_guard<std::mutex> g(m_);
    return std::string(file_.begin(), file_.end());
}

Server::Seen Server::seen()
{
    std::lock_guard<std::mutex> g(m_);
    return seen_;
}

// Gives up after 20 seconds and returns false. The predicate runs with m_ held, so it must use
// only the Seen it is given; calling seen() or feed() from it would deadlock.
bool Server::wait(const std::function<bool(const Seen &)> &pred)
{
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return pred(seen_); });
}

}  // namespace testrm

// The objects of the message-passing layer and the calls between its files.
//
// Objects: channels (receive points), server connections (one per client connection a channel
// serves, in-process or from another process; their index is the scoid) and connection ids
// (what a thread sends on: an in-process connection, or a client connection to another
// process's server). All three live in fixed tables and are reused, never freed, so that a
// stale id reaching one finds a reused object, notices it by its incarnation, and fails.
//
// Lock order: a server connection's mutex before its channel's mutex before the table locks.
// Only the channel's pump (the one thread that waits in epoll or polls slots for it) reads a
// client region without the connection's mutex, and only the pump unmaps one.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "plat/kernel.h"
#include "pulse_queue.h"
#include "wire.h"

namespace plat::ipc {

constexpr int kMaxChannels = 4096;
constexpr unsigned kMaxConns = 8192;      // server connections per process (13 bits of a rcvid)
constexpr unsigned kSeqBits = 18;         // the rest of a rcvid: the request's sequence number
constexpr uint32_t kSeqSpan = (1u << kSeqBits) - 1;  // sequence numbers 1..kSeqSpan
constexpr int kMaxHandshakes = 1024;      // connections of one channel still setting up
constexpr size_t kWindowMax = 2u << 20;   // bytes of a client region the server maps
constexpr int kMaxIov = 1024 + 8;         // parts of one vector: IOV_MAX of a caller and a library's headers
constexpr uint64_t kMsgMax = uint64_t(1) << 30;  // largest send or reply of one request
constexpr int kDefaultPriority = 10;
constexpr int kClientPriorityMax = 63;

struct Channel;
struct ServerConn;

// ---- Receive ids ---------------------------------------------------------------------------

constexpr int make_rcvid(uint32_t index, uint32_t seq) { return int((index << kSeqBits) | seq); }
constexpr uint32_t rcvid_index(int rcvid) { return uint32_t(rcvid) >> kSeqBits; }
constexpr uint32_t rcvid_seq(int rcvid) { return uint32_t(rcvid) & kSeqSpan; }
static_assert(make_rcvid(kMaxConns - 1, kSeqSpan) > 0);

// ---- In-process requests -------------------------------------------------------------------

// A request of a thread of this process on an in-process connection; it lives on the sender's
// stack until the sender returns, which it does only under the connection's mutex.
struct LocalReq {
    const iov_t *siov;
    int sparts;
    size_t slen;
    const iov_t *riov;
    int rparts;
    size_t rlen;
    std::atomic<uint32_t> state{0};  // wire::SlotState
    std::atomic<uint32_t> waiting{0};
    long status = 0;
    int err = 0;
    int16_t priority = kDefaultPriority;
    int32_t tid = 0;
    bool unblock_sent = false;
    LocalReq *next = nullptr;
    // Descriptors that go with it, and room for those of the reply.
    const int *fds = nullptr;
    int nfds = 0;
    int *rfds = nullptr;
    int rcap = 0;
    int nrfds = 0;
};

// Descriptors a send passes along (plat_sendv_fds): fds go with the request, rfds (room for
// rcap) take those of the reply, *nrfds says how many came.
struct FdArgs {
    const int *fds = nullptr;
    int nfds = 0;
    int *rfds = nullptr;
    int rcap = 0;
    int *nrfds = nullptr;
};

// ---- Server connections --------------------------------------------------------------------

enum class ConnKind : uint8_t { None, Remote, Local };
enum class ConnState : uint8_t { Free, Handshake, Live, Dying, Zombie };
// A connection whose client went, its transport still open: a look for another holder is on
// its way (Asked), one was found (Held), nobody was seen and the next look waits (Wait), or
// nobody was seen twice and the connection ends (End).
enum class Orphan : uint8_t { None, Asked, Held, Wait, End };

// What the server knows of one held request (copied out of the client's slot once).
struct HeldSlot {
    bool taken = false;
    bool unblock_req = false;
    bool unblock_restart = false;  // only a restarting handler interrupted the client so far
    uint32_t seq = 0;
    uint32_t tag = 0;
    uint64_t send_off = 0, send_len = 0, reply_off = 0, reply_len = 0;
    uint64_t reply_hw = 0;  // end of what was written of the reply buffer
    // What was written of it, merged and in order ([0, reply_hw) when one piece).
    uint32_t nwritten = 0;
    wire::Slot::Extent written[wire::kMaxExtents] = {};
    int16_t priority = 0;
    int32_t tid = 0;
    LocalReq *lreq = nullptr;
    // Descriptors that came with the request and are not taken yet (for an in-process request,
    // how many of the sender's are still to be handed out), and how many went with the reply.
    uint16_t nfds = 0;
    int fds[wire::kMaxFds] = {};
    uint16_t fds_out = 0;
    // A tiny exchange: its send data, copied out of the control line (the reply goes there).
    bool tiny = false;
    uint8_t tiny_send[wire::kTinyBytes] = {};

    // Back to free. The arrays stay as they are: their counts say what in them is valid (a
    // slot is reset on every request; clearing them each time would cost more than the rest).
    void reset()
    {
        taken = unblock_req = unblock_restart = false;
        seq = tag = 0;
        send_off = send_len = reply_off = reply_len = reply_hw = 0;
        nwritten = 0;
        priority = 0;
        tid = 0;
        lreq = nullptr;
        nfds = fds_out = 0;
        tiny = false;
    }
};

// Descriptors a client sent for a slot's next request, before the request was posted.
struct PendingFds {
    bool present = false;
    uint32_t tag = 0;
    uint16_t n = 0;
    int64_t since = 0;  // when they came (monotonic ns): they may wait kParkNs for their request
    int fds[wire::kMaxFds] = {};
};

// What a connection holds per slot. Mapped while the connection is in use and given back at
// its end, so that the memory a burst of connections took returns once they went.
struct ConnArrays {
    HeldSlot slots[wire::kMaxSlots];
    PendingFds pending[wire::kMaxSlots];
};

struct ServerConn {
    std::mutex m;
    uint32_t index = 0;
    uint32_t incarnation = 0;
    // Sequence numbers continue across incarnations, so that the ids of an earlier client of
    // this entry are never those of the current one (until 2^18 requests later).
    uint32_t next_seq = 1;
    uint32_t first_seq = 1;
    uint32_t issued = 0;
    ConnKind kind = ConnKind::None;
    ConnState state = ConnState::Free;
    Channel *ch = nullptr;
    Channel *zombie_of = nullptr;  // Zombie: the channel that got its disconnect pulse
    int link = 0;
    void *cookie = nullptr;
    bool side = false;
    int32_t client_coid = -1;
    pid_t local_thread = 0;  // in-process: the host thread that last sent on it
    // A client in another process. pidfd is the client's, or once it went, that of a process
    // found holding its transport.
    int sock = -1, memfd = -1, pidfd = -1;
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint64_t region_size = 0;
    uint16_t nslots = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    uint32_t ngroups = 0;
    gid_t groups[CLIENT_INFO_NGROUPS_MAX] = {};
    int16_t priority = kDefaultPriority;
    int32_t tid = 0;
    ConnArrays *arrays = nullptr;  // while the entry is in use
    HeldSlot *slots = nullptr;
    PendingFds *pending_fds = nullptr;
    // Shares taken (share.h): a connection, a set-up, descriptors parked (parked of them).
    bool has_share = false;
    bool in_setup = false;
    uint16_t parked = 0;
    // The client process went (its pidfd said so); while its transport stays open, whether
    // another process holds it is looked at (orphan.cpp), and pidfd then watches that holder.
    bool client_gone = false;
    Orphan orphan = Orphan::None;
    uint8_t orphan_misses = 0;  // looks in a row that saw no holder
    int64_t orphan_next = 0;    // Held, Wait: when to look again
    // The earliest moment the channel's sweep must look at it (set-up, parked descriptors,
    // orphan), 0 for none. Written under m, read by the sweep under the channel's mutex.
    std::atomic<int64_t> due_ns{0};
    std::atomic<uint64_t> hot_mask{0};  // slots on the channel's poll list
    // A ring pulse of this connection is queued (one at a time, however often its client rings).
    std::atomic<bool> ring_queued{false};
    // An in-process connection: requests posted and not yet taken.
    LocalReq *lposted_head = nullptr, *lposted_tail = nullptr;
    // Under ch->mtx.
    bool in_ready = false;
    ServerConn *ready_next = nullptr;
    size_t ch_pos = 0;

    int scoid() const { return int(index) | (side ? SIDE_CHANNEL : 0); }
    wire::Slot *slot_at(unsigned i) const
    {
        return reinterpret_cast<wire::Slot *>(map + wire::slot_offset(i));
    }
    uint32_t take_seq()
    {
        uint32_t s = next_seq;
        next_seq = next_seq % kSeqSpan + 1;
        if (issued < kSeqSpan)
            ++issued;
        return s;
    }
    // Was seq handed out to this incarnation?
    bool seq_issued(uint32_t seq) const
    {
        uint32_t d = (seq + kSeqSpan - first_seq) % kSeqSpan;
        return seq != 0 && d < issued;
    }
};

// The table of server connections (index = scoid without SIDE_CHANNEL).
ServerConn *conn_alloc();               // a Free entry, state still Free; nullptr when full
void conn_release_entry(ServerConn *c); // with c->m held: back to Free
ServerConn *conn_at(uint32_t index);    // nullptr when out of range or never used

// Finds the held request rcvid names, locking its connection. -ESRCH when stale.
struct Held {
    ServerConn *c = nullptr;
    HeldSlot *s = nullptr;
    unsigned slot = 0;
    std::unique_lock<std::mutex> lk;
};
int held_lookup(int rcvid, Held *h);

// Taking requests (c->m held by the callee).
int conn_take(ServerConn *c, const iov_t *iov, int parts, _msg_info *info, bool *more);
int conn_take_slot(ServerConn *c, unsigned slot, const iov_t *iov, int parts, _msg_info *info);
void fill_info(const ServerConn *c, const HeldSlot &s, int chid, _msg_info *info);

// The protocol was broken: with c->m held. The pump tears the connection down.
void conn_violation(ServerConn *c, const char *why);
// Socket readable or hung up (the pump only).
void conn_readable(ServerConn *c, uint32_t incarnation);
// Reads the frames waiting on a live connection's socket (c->m held); false once it ended or
// broke. Only the pump (pump = true) tears a connection down here.
bool conn_frames(ServerConn *c, bool pump);
void close_fds(const int *fds, int n);
// Parked descriptors leave their slot (c->m held): closed, or handed to their request.
void parked_release(ServerConn *c, PendingFds &p, bool close_them);
void conn_hangup(ServerConn *c, uint32_t incarnation);
// With c->m held: close and unmap everything; Zombie when a disconnect pulse went out. The
// in-process senders still waiting on it fail with local_err.
void conn_teardown(ServerConn *c, bool announce, int local_err = ESRCH);

// Records that [off, end) of a held request's reply buffer was written.
void note_written(ServerConn *c, HeldSlot &h, uint64_t off, uint64_t end);

// Ending a held request (c->m held): the client's send returns status, or fails with err.
void held_complete(ServerConn *c, unsigned slot, long status, int err);

// Reading and writing a client's region (c->m held): -EFAULT breaks the connection.
ssize_t region_read(ServerConn *c, uint64_t off, uint64_t len, const iov_t *iov, int parts, size_t skip);
ssize_t region_write(ServerConn *c, uint64_t off, const iov_t *iov, int parts, size_t len);

// ---- Channels ------------------------------------------------------------------------------

struct HotSlot {
    ServerConn *c;
    uint32_t incarnation;
    unsigned slot;
};

struct Channel {
    std::mutex mtx;
    std::condition_variable cv;
    int chid = 0;
    uint32_t incarnation = 0;
    bool live = false;
    unsigned flags = 0;
    int epfd = -1;
    int evfd = -1;
    PulseQueue pq;
    std::atomic<uint32_t> npulses{0};
    ServerConn *ready_head = nullptr, *ready_tail = nullptr;
    std::atomic<uint32_t> nready{0};
    uint64_t ready_gen = 0;
    bool pumping = false;
    bool sleeping = false;  // the pump waits in epoll: a new pulse or request must kick it
    bool kicked = false;
    int inside = 0;
    int waiters = 0;
    int msg_waiters = 0;
    int handshakes = 0;
    std::vector<ServerConn *> conns;
    // Connections whose disconnect pulse went out and whose scoid the server has not released
    // yet (with the incarnation each was given): they go with the channel, since their pulse
    // does.
    std::vector<std::pair<ServerConn *, uint32_t>> zombies;
    std::vector<int> links;
    std::vector<HotSlot> hot;          // the pump's
    int64_t last_events = 0;           // the pump's: when it last looked at the sockets
    int64_t last_gap = 0;              // the pump's: how long it polled for the last request
    uint32_t pump_calls = 0;           // the pump's: calls, for reading the clock now and then
    // 1 + the processor the client of the request taken last posted from (a hint only: the
    // pump does not poll for a client that runs where it runs).
    std::atomic<uint16_t> last_client_cpu{0};
    std::vector<HotSlot> hot_pending;  // under mtx: additions for the pump to merge
    std::atomic<uint32_t> npending{0}; // its size, for the pump's polling loop
    // Under mtx: when the pump must next sweep its connections (expired set-ups, parked
    // descriptors, orphans) and its paused listeners, 0 for never.
    std::atomic<int64_t> sweep_due{0};
    bool listeners_paused = false;
};

Channel *channel_get(int chid);  // the object (nullptr when out of range); check live under mtx

// With ch->mtx held.
bool channel_push_pulse_locked(Channel *ch, int prio, int code, void *value, int scoid);
void channel_mark_ready_locked(Channel *ch, ServerConn *c);
void channel_kick_locked(Channel *ch);
// Locks ch->mtx itself.
bool channel_push_pulse(Channel *ch, int prio, int code, void *value, int scoid);
void channel_mark_ready(Channel *ch, ServerConn *c);
void channel_remove_conn(Channel *ch, ServerConn *c);  // ch->mtx not held
void channel_add_conn_locked(Channel *ch, ServerConn *c);
// With c->m held: the sweep must look at c by `when` (monotonic ns).
void conn_due(ServerConn *c, int64_t when);
// With ch->mtx held: the pump must sweep by `when`.
void channel_due_locked(Channel *ch, int64_t when);
// The pump: ends set-ups and parked descriptors that ran out of time and orphans whose time
// is up, and listens again on paused listeners.
void channel_sweep(Channel *ch);

// The pump's poll list. hot_add: with c->m held (sets the slot's polled word, so that its
// client stops ringing); the pump merges the additions. hot_drop_conn: the pump, or the
// channel's end, with c->m held.
void hot_add(Channel *ch, ServerConn *c, unsigned slot);
void hot_drop_conn(Channel *ch, ServerConn *c);

int channel_receive(int chid, const iov_t *iov, int parts, _msg_info *info, bool want_msg);
// The epoll set of a live channel, for interrupt sources that wait with it; -ESRCH otherwise.
int channel_wait_set(int chid);

// epoll tags
constexpr uint64_t kTagEventfd = 1ull << 62;
constexpr uint64_t kTagListener = 2ull << 62;
constexpr uint64_t kTagConn = 3ull << 62;
constexpr uint64_t kTagClientGone = 1ull << 61;  // with kTagConn: the connection's pidfd
constexpr uint64_t kTagIrq = 1ull << 60;         // an interrupt source waiting with the channel (irq.cpp)
inline uint64_t conn_tag(const ServerConn *c)
{
    return kTagConn | (uint64_t(c->index) << 32) | c->incarnation;
}

// ---- Listeners (listener.cpp) ----------------------------------------------------------------

void listener_accept(Channel *ch, int link);
void listeners_close_channel(Channel *ch);
void listeners_resume(Channel *ch);  // the pump: listen again after a pause
void conn_handshake(ServerConn *c);  // the pump; c->m held
// The client process of c went (its pidfd is readable): the pump.
void conn_client_gone(ServerConn *c, uint32_t incarnation);
// With c->m held, by the sweep: looks at what has a time limit; false when c ended.
bool conn_check_times(ServerConn *c, int64_t now);
// With c->m held: has whether a process other than this one holds the client's end of c's
// transport looked at; the answer moves c->orphan on (orphan.cpp).
void orphan_ask(ServerConn *c);
// Releases what c holds of the shares (c->m held).
void conn_put_shares(ServerConn *c);

// ---- Connection ids (coid.cpp) -----------------------------------------------------------------

struct LocalCoid;

struct CoidObj {
    enum Kind : uint8_t { kLocal, kRemote };
    Kind kind;
    std::atomic<uint32_t> refs{0};
    std::atomic<int> coid{-1};
    std::atomic<bool> attached{false};
    bool fd_lost = false;  // its descriptor was closed behind the layer's back and reused
    unsigned flags = 0;
    explicit CoidObj(Kind k) : kind(k) {}
};

struct LocalCoid : CoidObj {
    LocalCoid() : CoidObj(kLocal) {}
    Channel *ch = nullptr;
    uint32_t ch_incarnation = 0;
    ServerConn *sc = nullptr;
    uint32_t sc_incarnation = 0;
    int scoid = 0;
    int reserved_fd = -1;
};

// A reference to the object behind coid, or nullptr (EBADF).
CoidObj *coid_ref(int coid);
void coid_unref(CoidObj *o);
// Publishes o under coid (SIDE_CHANNEL | n, or a descriptor); takes the table's reference.
int coid_publish_side(CoidObj *o);
void coid_publish_fd(CoidObj *o, int fd);
// Unpublishes and drops the table's reference; false when coid was not attached.
bool coid_detach(int coid);
// Publishes o, now under descriptor `from`, under `to` instead (its references stay); an object
// published under `to` before is dropped as one whose descriptor went. False when out of memory.
bool coid_move_fd(CoidObj *o, int from, int to);

struct CallTimeout;
long local_send(LocalCoid *lc, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                const CallTimeout &to, const FdArgs *fa);
// ConnectDetach: the server connection ends at once (senders waiting on it fail with err).
void local_closing(LocalCoid *lc, int err);
void local_destroy(LocalCoid *lc);
void local_fail_all(ServerConn *c, int err);  // c->m held

// ---- Client connections (client.cpp) -------------------------------------------------------------

// o is a CoidObj of kind kRemote.
int client_connect(const char *path, unsigned flags);
long remote_send(CoidObj *o, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                 const CallTimeout &to, const FdArgs *fa);
void remote_destroy(CoidObj *o);  // its last reference went: close, unmap, back to the pool
void remote_closing(CoidObj *o);  // ConnectDetach: senders waiting on it give up (EBADF)
int remote_server_info(CoidObj *o, _server_info *info);
int remote_set_cloexec(CoidObj *o, bool on);
// Moves the connection's transport to descriptor `to` (dup3 with O_CLOEXEC when cloexec).
int remote_renumber(CoidObj *o, int to, bool cloexec);

// ---- Timeouts (timeout.cpp) -------------------------------------------------------------------

// The calling thread's armed timeout for its next call, consumed by taking it: the deadline
// (monotonic ns) for the states asked for, -1 for none.
struct CallTimeout {
    int64_t send = -1;
    int64_t reply = -1;
    int64_t receive = -1;
};
CallTimeout take_call_timeout();

// ---- Statistics ----------------------------------------------------------------------------------

struct Stats {
    std::atomic<uint64_t> accepted{0}, refused{0}, violations{0}, disconnects{0}, unblocks{0},
        events_dropped{0}, refused_share{0}, expired{0}, orphans{0};
};
Stats &stats();

// ---- Vectors -------------------------------------------------------------------------------------

// Sum of the vector's lengths; -EINVAL for a bad part count or a sum that overflows.
ssize_t iov_total(const iov_t *iov, int parts);
// Copies n bytes from src into the vector starting `skip` bytes in; returns bytes copied.
size_t iov_scatter(const iov_t *iov, int parts, size_t skip, const void *src, size_t n);
// Copies up to n bytes out of the vector starting `skip` bytes in; returns bytes copied.
size_t iov_gather(const iov_t *iov, int parts, size_t skip, void *dst, size_t n);
// As iov_gather from the start, into memory another process reads next (a shared region).
size_t iov_gather_shared(const iov_t *iov, int parts, void *dst, size_t n);
// Copies between two vectors (src from sskip, dst from dskip), up to n bytes.
size_t iov_copy(const iov_t *dst, int dparts, size_t dskip, const iov_t *src, int sparts, size_t sskip,
                size_t n);

int clamp_priority(int prio);  // 0..255

}  // namespace plat::ipc

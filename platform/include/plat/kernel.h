/*
 * Kernel services of the platform, carried on Linux by the platform layer.
 *
 * Channels, connections, messages, pulses and events; threads, scheduling, synchronisation,
 * signals, timers and clocks. The calls keep the names and the semantics that the stack
 * is written against; docs/platform.md explains how each is carried on Linux.
 *
 * Conventions:
 *  - A plain call returns -1 and sets errno on failure; the `_r` form returns -errno instead
 *    and leaves errno alone.
 *  - Error numbers are the host's, used by name; names the host lacks are in plat/errno.h.
 *  - Connection ids (coid) name what a thread sends on. A connection to one of this process's
 *    own channels (ConnectAttach) is SIDE_CHANNEL | n when asked for, else a descriptor number
 *    reserved for it. A connection to a server in another process (plat_connect, plat/client.h)
 *    is the descriptor of its transport socket.
 *  - Server connection ids (scoid) name, on the server's side, one client connection: small
 *    numbers from 0, with SIDE_CHANNEL for side-channel connections of this process. They are
 *    not connection ids: a server releases one with plat_scoid_release, never ConnectDetach.
 *  - Receive ids (rcvid) are positive and name one request of one server connection. They are
 *    checked on every use: a stale one fails with ESRCH and never reaches another client.
 */
#ifndef PLAT_KERNEL_H
#define PLAT_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <signal.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- I/O vectors ------------------------------------------------------------------------ */

/* Same layout as the host's struct iovec, so that vectors pass to readv/preadv as they are. */
typedef struct iov {
    void  *iov_base;
    size_t iov_len;
} iov_t;

#define SETIOV(_iov, _addr, _len) ((_iov)->iov_base = (void *)(_addr), (_iov)->iov_len = (size_t)(_len))
#define GETIOVBASE(_iov) ((_iov)->iov_base)
#define GETIOVLEN(_iov)  ((_iov)->iov_len)

/* ---- Channels and connections ----------------------------------------------------------- */

#define CHF_UNBLOCK    0x0002u     /* the kernel sends an unblock pulse when a held client is interrupted */
#define CHF_DISCONNECT 0x0008u     /* the kernel sends a disconnect pulse when a client connection goes */
/* With CHF_UNBLOCK: the unblock pulse comes also when only handlers that restart calls
   (SA_RESTART) interrupted a held client; MsgInfo then shows MI_UNBLOCK_RESTART and not
   MI_UNBLOCK_REQ, and the request ends only if the server replies (an addition of ours). */
#define CHF_UNBLOCK_RESTART 0x10000u

#define SIDE_CHANNEL   0x40000000  /* ConnectAttach index: make a side-channel connection id */
#define COF_CLOEXEC    0x0001u     /* ConnectFlags: close the connection on exec */

/*
 * A channel is a receive point: pulses queued by priority and then arrival, the requests of
 * the connections that send to it, and the paths it listens at. Several threads may receive
 * on one channel. Destroying it fails the threads receiving on it with ESRCH, every held
 * request of an in-process sender with ESRCH, and closes its client connections.
 */
int ChannelCreate(unsigned flags);
int ChannelCreate_r(unsigned flags);
int ChannelDestroy(int chid);
int ChannelDestroy_r(int chid);

/*
 * A connection to one of this process's own channels: nd 0 and pid 0 (or this process's pid);
 * any other process is reached through the path space (plat_connect). Only these connections
 * take pulses. index SIDE_CHANNEL gives a side-channel id; flags COF_CLOEXEC.
 */
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);
int ConnectAttach_r(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);
/* Closes a connection (in-process, or to another process's server). Sends still waiting on
 * it fail with EBADF. The server's side ends as when a client goes: unblock pulses for its
 * held requests (CHF_UNBLOCK), the disconnect pulse (CHF_DISCONNECT). */
int ConnectDetach(int coid);
int ConnectDetach_r(int coid);
/* Changes the connection's flags under mask (COF_CLOEXEC); returns the flags it had. pid 0 or
 * this process only. */
int ConnectFlags(pid_t pid, int coid, unsigned mask, unsigned bits);
int ConnectFlags_r(pid_t pid, int coid, unsigned mask, unsigned bits);

#define CLIENT_INFO_NGROUPS_MAX 8

struct _cred_info {
    uid_t    ruid, euid, suid;
    gid_t    rgid, egid, sgid;
    uint32_t ngroups;
    gid_t    grouplist[CLIENT_INFO_NGROUPS_MAX];
};

struct _client_info {
    uint32_t nd;
    pid_t    pid;
    pid_t    sid;
    uint32_t flags;
    struct _cred_info cred;
};

/*
 * Credentials of the client behind a server connection id, as the kernel gave them when the
 * client connected (its effective ids, which also stand for the real and saved ones, and up to
 * min(ngroups, 8) supplementary groups); never anything the client wrote. Returns 0.
 */
int ConnectClientInfo(int scoid, struct _client_info *info, int ngroups);
int ConnectClientInfo_r(int scoid, struct _client_info *info, int ngroups);

struct _server_info {
    uint32_t nd;
    pid_t    pid;
    int32_t  chid;
    int32_t  scoid;
    int32_t  coid;
};

/* What the connection coid of this process (pid 0 or its own pid) is connected to; returns
 * coid. Connections of other processes cannot be inspected (ESRCH). */
int ConnectServerInfo(pid_t pid, int coid, struct _server_info *info);
int ConnectServerInfo_r(pid_t pid, int coid, struct _server_info *info);

/* ---- Paths a channel serves (hooks of the resource-manager framework) ---------------------- */

/* Where path-less attaches (the mount handler) listen, inside the path space. */
#define PLAT_CONTROL_PATH "/dev/.control"

/*
 * Makes chid listen at `path` of the path space (NULL: PLAT_CONTROL_PATH). The path's node is
 * made with `mode` (its permission bits decide who may connect; the parents are made as
 * needed). A stale node left by a server that has gone is replaced; a live one gives
 * EADDRINUSE. Every connection made through this path carries `cookie`. Returns a link id (> 0).
 */
int plat_channel_listen(int chid, const char *path, unsigned mode, void *cookie);
int plat_channel_listen_r(int chid, const char *path, unsigned mode, void *cookie);
/* Removes the path (when it is still ours); connections made through it stay. */
int plat_channel_unlisten(int link);
int plat_channel_unlisten_r(int link);

/* Link id and cookie of a server connection (msg_info.scoid): > 0 for one made through a path,
 * 0 for an in-process connection (cookie NULL). */
int plat_scoid_link(int scoid, void **cookie);
int plat_scoid_link_r(int scoid, void **cookie);

/*
 * Releases a server connection after its disconnect pulse. On a channel with CHF_DISCONNECT,
 * the scoid of a client connection that went stays reserved (so that nothing new is mistaken
 * for it) until the server has closed what it held for it and calls this; without the flag it
 * is released at once.
 */
int plat_scoid_release(int scoid);
int plat_scoid_release_r(int scoid);

/* A descriptor that polls readable while chid may have something to receive. */
int plat_channel_pollfd(int chid);

/*
 * Descriptors that travel with messages (plat_sendv_fds, plat/client.h). plat_msg_fds takes up
 * to max of those the held request came with (they are the caller's then; the rest stay for a
 * later call and are closed at the reply); returns how many. plat_msg_reply_fds sends n (1 to
 * 16) with the reply that follows (copies: the caller keeps its own); once per request, EBUSY
 * after; EAGAIN when the client's socket has no room.
 */
int plat_msg_fds(int rcvid, int *fds, int max);
int plat_msg_fds_r(int rcvid, int *fds, int max);
int plat_msg_reply_fds(int rcvid, const int *fds, int n);
int plat_msg_reply_fds_r(int rcvid, const int *fds, int n);

/*
 * The server connection of this process whose client holds the other end of transport fd (a
 * descriptor a client sent with a request: whoever sent it holds that client's connection);
 * -1 with errno ESRCH when fd is no such transport.
 */
int plat_scoid_of_transport(int fd);
int plat_scoid_of_transport_r(int fd);

/* Counters of the message-passing layer (all channels of this process). */
struct plat_ipc_stats {
    uint64_t accepted;        /* client connections accepted and set up */
    uint64_t refused;         /* connections refused at set-up (limits, a bad region) */
    uint64_t violations;      /* connections closed for breaking the protocol */
    uint64_t disconnects;     /* client connections that went */
    uint64_t unblocks;        /* unblock requests of clients */
    uint64_t events_dropped;  /* events not delivered because a client's socket was full */
    uint64_t refused_share;   /* of the refused: past a user's or a process's share, or the reserve */
    uint64_t expired;         /* set-ups and parked descriptors that ran out of time */
    uint64_t orphans;         /* connections ended because their client went and nobody took them over */
};
void plat_ipc_stats_get(struct plat_ipc_stats *out);

/* The effective user id this (server) process runs as: a client of the same user may read
   its memory anyway. */
unsigned plat_self_euid(void);

/* ---- Pulses ------------------------------------------------------------------------------ */

#define PULSE_CODE_UNBLOCK      (-32)  /* value: receive id of the held request */
#define PULSE_CODE_DISCONNECT   (-33)  /* scoid (and value): the server connection that went */
#define PULSE_CODE_RING         (-34)  /* scoid (and value): its client's stream ring holds bytes */
#define PULSE_CODE_MINAVAIL     0
#define PULSE_CODE_MAXAVAIL     127

/* What a receive hands back for a pulse (receive id 0). */
struct _pulse {
    uint16_t     type;      /* 0 */
    uint16_t     subtype;
    int8_t       code;
    uint8_t      zero[3];
    union sigval value;     /* pointer-sized */
    int32_t      scoid;     /* the sending connection */
};

/* ---- Messages ---------------------------------------------------------------------------- */

#define MI_ENDIAN_DIFF 0x0002  /* the client has the other byte order (never on this host) */
#define MI_UNBLOCK_REQ 0x0100  /* the client asked to be unblocked while its request is held */
#define MI_UNBLOCK_RESTART 0x0200  /* a handler that restarts calls interrupted the held client */

struct _msg_info {
    uint32_t nd;
    uint32_t srcnd;
    pid_t    pid;
    int32_t  tid;
    int32_t  chid;
    int32_t  scoid;       /* server connection id, with SIDE_CHANNEL for side-channel clients */
    int32_t  coid;        /* the client's connection id */
    int16_t  priority;
    int16_t  flags;
    size_t   msglen;      /* bytes received into the receiver's buffer */
    size_t   srcmsglen;   /* bytes the client sent in all */
    size_t   dstmsglen;   /* size of the client's reply buffer */
};

/*
 * Client side: blocks until the server replies; returns the reply status (or -1 and the
 * server's error). A signal handler that interrupts the wait: while the server has not taken
 * the request, the request is withdrawn and the call fails with EINTR; once it has, the server
 * gets an unblock pulse (CHF_UNBLOCK) and the call keeps waiting for its reply. A server that
 * goes fails the call with ESRCH. Pulses cannot be sent this way.
 */
long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);
long MsgSend_r(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);
long MsgSendv(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts);
long MsgSendv_r(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts);
/* As MsgSend, but not a cancellation point. */
long MsgSendnc(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);
long MsgSendnc_r(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);

/*
 * Server side: > 0 receive id of a message, 0 a pulse, -1 failure. A message's first bytes (as
 * many as the vector holds) are copied in; info tells how many (msglen) of how many
 * (srcmsglen). A pulse is copied in as a struct _pulse (as much of it as fits).
 */
int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info);
int MsgReceive_r(int chid, void *msg, size_t bytes, struct _msg_info *info);
int MsgReceivev(int chid, const iov_t *iov, int parts, struct _msg_info *info);
int MsgReceivev_r(int chid, const iov_t *iov, int parts, struct _msg_info *info);
/* Pulses only: messages stay queued and their clients stay blocked. */
int MsgReceivePulse(int chid, void *pulse, size_t bytes, struct _msg_info *info);
int MsgReceivePulse_r(int chid, void *pulse, size_t bytes, struct _msg_info *info);

/*
 * Copy from the client's send data / into its reply buffer at an offset; the client stays
 * blocked. They move as many bytes as both sides hold and return that count; an offset past
 * the end of the client's data or buffer is EFAULT and moves nothing.
 */
ssize_t MsgRead(int rcvid, void *msg, size_t bytes, size_t offset);
ssize_t MsgRead_r(int rcvid, void *msg, size_t bytes, size_t offset);
ssize_t MsgReadv(int rcvid, const iov_t *iov, int parts, size_t offset);
ssize_t MsgReadv_r(int rcvid, const iov_t *iov, int parts, size_t offset);
ssize_t MsgWrite(int rcvid, const void *msg, size_t size, size_t offset);
ssize_t MsgWrite_r(int rcvid, const void *msg, size_t size, size_t offset);
ssize_t MsgWritev(int rcvid, const iov_t *iov, int parts, size_t offset);
ssize_t MsgWritev_r(int rcvid, const iov_t *iov, int parts, size_t offset);

/* The reply data goes to offset 0 of the client's buffer (cut to its size). The copy is
 * complete on return: the caller may free what the vector points at. */
int MsgReply(int rcvid, long status, const void *msg, size_t size);
int MsgReply_r(int rcvid, long status, const void *msg, size_t size);
int MsgReplyv(int rcvid, long status, const iov_t *iov, int parts);
int MsgReplyv_r(int rcvid, long status, const iov_t *iov, int parts);
/* The client's send fails with err (err 0: it returns 0). */
int MsgError(int rcvid, int err);
int MsgError_r(int rcvid, int err);
/* The receive information of a held request, with MI_UNBLOCK_REQ once the client asked. */
int MsgInfo(int rcvid, struct _msg_info *info);
int MsgInfo_r(int rcvid, struct _msg_info *info);

/*
 * Asynchronous; never blocks. Only connections of this process's own channels take pulses: a
 * connection to another process's server refuses them (EPERM), and nothing a client process
 * writes ever becomes a pulse, except the unblock and disconnect pulses the layer makes itself.
 * The priority is clamped to 0..255; the code must fit 8 bits (-128..127).
 */
int MsgSendPulse(int coid, int priority, int code, int value);
int MsgSendPulse_r(int coid, int priority, int code, int value);
int MsgSendPulsePtr(int coid, int priority, int code, void *value);
int MsgSendPulsePtr_r(int coid, int priority, int code, void *value);

/* ---- Events ------------------------------------------------------------------------------ */

#define PEV_NONE        0
#define PEV_SIGNAL      1
#define PEV_SIGNAL_CODE 2
#define PEV_SIGNAL_THREAD 3
#define PEV_PULSE       4

/* A notification a server delivers: a pulse to a connection, or a signal. */
struct plat_event {
    int32_t      notify;    /* PEV_* */
    int32_t      coid;      /* pulse: connection id; signal: signal number */
    union sigval value;
    int16_t      code;      /* pulse code, or signal code */
    int16_t      priority;  /* pulse priority; -1 inherits the receiver's */
};

#define PEV_PULSE_INIT(ev, _coid, _prio, _code, _val)                                     \
    ((ev)->notify = PEV_PULSE, (ev)->coid = (_coid), (ev)->priority = (int16_t)(_prio),    \
     (ev)->code = (int16_t)(_code), (ev)->value.sival_ptr = (void *)(uintptr_t)(_val))
#define PEV_SIGNAL_INIT(ev, _signo)                                                        \
    ((ev)->notify = PEV_SIGNAL, (ev)->coid = (_signo), (ev)->priority = 0, (ev)->code = 0, \
     (ev)->value.sival_ptr = NULL)
#define PEV_SIGNAL_CODE_INIT(ev, _signo, _val, _code)                                      \
    ((ev)->notify = PEV_SIGNAL_CODE, (ev)->coid = (_signo), (ev)->priority = 0,            \
     (ev)->code = (int16_t)(_code), (ev)->value.sival_ptr = (void *)(uintptr_t)(_val))

/*
 * Deliver an event to the client behind a receive id. The id stays valid for this after the
 * request was replied, for as long as the client's connection lives. A pulse event names a
 * connection of the client's own (its pulse arrives on the client's channel); a signal event
 * is sent to the client process (signal numbers are the host's; the value travels with it).
 * Delivery to another process never waits: an event its socket has no room for is dropped and
 * counted. rcvid 0 (or a request of an in-process connection) delivers within this process.
 */
int MsgDeliverEvent(int rcvid, const struct plat_event *event);
int MsgDeliverEvent_r(int rcvid, const struct plat_event *event);

/*
 * Bound the calling thread's next blocking message call: its send (TIMEOUT_SEND: until the
 * server takes the request; TIMEOUT_REPLY: until it replies, where the server gets an unblock
 * pulse as for a signal) or receive (TIMEOUT_RECEIVE). The call fails with ETIMEDOUT. ntime is
 * in nanoseconds, relative unless TIMER_ABSTIME_FLAG (then on clock id); NULL or 0 flags
 * clears. otime, when given, receives the nanoseconds the previous setting had left. notify
 * must be NULL (the call is unblocked). Returns 0 or -1.
 */
#define TIMER_ABSTIME_FLAG 0x80000000u
#define TIMEOUT_SEND    0x01u
#define TIMEOUT_REPLY   0x02u
#define TIMEOUT_RECEIVE 0x04u
int timer_timeout(clockid_t id, unsigned flags, const struct plat_event *notify,
                  const uint64_t *ntime, uint64_t *otime);
int timer_timeout_r(clockid_t id, unsigned flags, const struct plat_event *notify,
                    const uint64_t *ntime, uint64_t *otime);

/* ---- Threads, scheduling, synchronisation ------------------------------------------------ */

/*
 * The calling thread's small id: 1 for the process's first thread, the others from 2 up, the
 * lowest free one, given when the thread first asks. An id is free again only once its thread
 * is gone: a detached thread's at its exit, a joinable thread's when plat_thread_join joins it.
 */
int plat_thread_id(void);

/* The calling thread's record: its small id, its owner id and the stack now in use. The stack
 * fields start as the thread's own stack; code that switches stacks (procs) keeps them current. */
struct plat_tls {
    int32_t  tid;
    uint32_t owner;
    void    *stackaddr;     /* lowest address of the stack in use */
    size_t   stacksize;
};
struct plat_tls *plat_tls(void);
/* Bytes of the stack in use left below the caller's frame (0 when the record does not cover it). */
size_t plat_stack_left(void);

/* Joins the thread with small id `tid` (never the caller) and frees its id; 0 or an errno. */
int plat_thread_join(int tid, void **retval);
/* The host handle of a live thread by its small id; 0 or ESRCH. */
int plat_thread_handle(int tid, pthread_t *out);
/* Thread names (cut to the host's 15 characters); tid 0 is the caller. 0 or an errno. */
int plat_thread_name_set(int tid, const char *name);
int plat_thread_name_get(int tid, char *buf, size_t len);

/* SchedSet's policy 0 keeps the current policy (the host's SCHED_OTHER is 0 as well, so other
 * scheduling cannot be asked for by number). */
#define SCHED_NOCHANGE 0

/*
 * Priorities are logical values (1 to the SCHED_RR maximum) kept by the layer per thread (a
 * thread starts with the first thread's, or 10, unless the host gave it real-time scheduling);
 * Linux real-time scheduling (SCHED_RR or SCHED_FIFO at that priority) is used only when the
 * process may. Otherwise the logical value is kept, the refusal is logged once, and the call
 * succeeds: the manager runs unprivileged. pid 0 and tid 0 name the caller's process and thread.
 * SchedGet returns the policy, or -1.
 */
int SchedGet(pid_t pid, int tid, struct sched_param *param);
int SchedGet_r(pid_t pid, int tid, struct sched_param *param);
int SchedSet(pid_t pid, int tid, int policy, const struct sched_param *param);
int SchedSet_r(pid_t pid, int tid, int policy, const struct sched_param *param);

#define TCTL_IO 1      /* I/O privileges: nothing to do on this host */
int ThreadCtl(int cmd, void *data);
int ThreadCtl_r(int cmd, void *data);

/*
 * A futex mutex with an owner word: 0 free, else the owner id, top bit set when waited for.
 * The fast path belongs to the caller: lock is a compare-exchange of the word from 0 to
 * plat_owner_id(), with SyncMutexLock_r only when that fails; unlock is an exchange of the word
 * with 0, with SyncMutexUnlock_r only when the old value had PLAT_MUTEX_WAITERS. SyncMutexUnlock_r
 * also releases a word that still names the caller. Process-private: not for shared memory.
 */
typedef struct plat_mutex {
    volatile uint32_t owner;
    uint32_t          count;
} plat_mutex_t;

#define PLAT_MUTEX_INITIALIZER {0, 0}
#define PLAT_MUTEX_WAITERS 0x80000000u

uint32_t plat_owner_id(void);          /* the calling thread's owner id: never 0, top bit clear */
int SyncMutexLock_r(plat_mutex_t *m);  /* blocks until the caller owns m; -EDEADLK when it does */
int SyncMutexUnlock_r(plat_mutex_t *m);/* releases m (when the caller holds it) and wakes a waiter */

/* One lock for all sleepon waits of the process; wait, signal and broadcast are called with it
 * held. A wait returns once signalled for its address (a signal with no waiter is lost). */

int pthread_sleepon_lock(void);
int pthread_sleepon_unlock(void);
int pthread_sleepon_wait(const volatile void *addr);
int pthread_sleepon_signal(const volatile void *addr);
int pthread_sleepon_broadcast(const volatile void *addr);

/* A spin word: 0 free, 1 held. Interrupts are ordinary threads here, so nothing is disabled. */
void plat_spin_lock(volatile uint32_t *word);
void plat_spin_unlock(volatile uint32_t *word);

/* ---- Signals ------------------------------------------------------------------------------ */

int SignalWaitinfo(const sigset_t *set, siginfo_t *info);
int SignalWaitinfo_r(const sigset_t *set, siginfo_t *info);

/* ---- Timers and clocks --------------------------------------------------------------------- */

struct _itimer {
    uint64_t nsec;           /* first expiry (relative unless TIMER_ABSTIME_FLAG) */
    uint64_t interval_nsec;  /* 0: one shot */
};

/*
 * Timers deliver their event (a pulse to a connection of this process, or a signal) from a
 * thread of the layer: one pulse or signal per expiry, overruns merged. Clock ids are the
 * host's (CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME). TimerSettime's flags take
 * TIMER_ABSTIME_FLAG (or the host's TIMER_ABSTIME) for an absolute first expiry; a zero first
 * expiry disarms. No timer survives into a child of fork (procmgr_daemon keeps them).
 */
int TimerCreate(clockid_t id, const struct plat_event *event);
int TimerCreate_r(clockid_t id, const struct plat_event *event);
int TimerSettime(int id, unsigned flags, const struct _itimer *itime, struct _itimer *oitime);
int TimerSettime_r(int id, unsigned flags, const struct _itimer *itime, struct _itimer *oitime);
int TimerDestroy(int id);
int TimerDestroy_r(int id);

/* Reads (and, for the real-time clock, would set) a clock in nanoseconds. */
int ClockTime(clockid_t id, const uint64_t *new_ns, uint64_t *old_ns);
int ClockTime_r(clockid_t id, const uint64_t *new_ns, uint64_t *old_ns);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_KERNEL_H */

// The framework's own records: dispatch handles, attaches, and the table of bindings of open
// control blocks to client connections. Internal to platform/src/resmgr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "plat/dispatch.h"
#include "plat/resmgr.h"

namespace plat::rm {

constexpr size_t kDefaultMsgMax = 2048;
constexpr unsigned kDefaultParts = 8;
constexpr int kMaxPulseHandlers = 16;
// A pulse code of the framework's own: it ends one thread of a pool.
constexpr int kPoolExitCode = -64;

struct PulseHandler {
    int code;
    int (*func)(resmgr_context_t *ctp, int code, union sigval value, void *handle);
    void *handle;
};

}  // namespace plat::rm

struct _dispatch {
    int chid;
    bool own_channel;
    std::atomic<unsigned> nparts_max;
    std::atomic<size_t> msg_max_size;
    std::mutex m;                      // the pulse handlers
    plat::rm::PulseHandler pulses[plat::rm::kMaxPulseHandlers];
    int npulses;
};

namespace plat::rm {

// What an attach id stands for, copied out of the registry (the registry's record may go at
// any time once the lock is dropped).
struct AttachView {
    int id = 0;
    dispatch_t *dpp = nullptr;
    int file_type = 0;
    unsigned flags = 0;
    const resmgr_connect_funcs_t *cfuncs = nullptr;
    const resmgr_io_funcs_t *iofuncs = nullptr;
    void *handle = nullptr;
    int (*other_func)(resmgr_context_t *, void *) = nullptr;
    bool has_path = false;
};

// Two platform paths the same once repeated and trailing slashes are set aside.
bool same_path(const char *a, const char *b);
// Whether path is dir or a name below it; *rest: what follows dir's components ("" for dir).
bool path_below(const char *dir, const char *path, const char **rest);

// The attach a connection came through: by the cookie of its link, or, for an in-process
// connection (no link), by the path of its connect message among the attaches of dpp. False
// when there is none (a detached path).
bool attach_of_connection(dispatch_t *dpp, int scoid, const char *path, AttachView *out);
bool attach_by_id(int id, AttachView *out);
void detach_all_of(dispatch_t *dpp);

// A binding copied out of the table with a use reference on its OCB; release it with
// binding_release. `found` is false when the connection has no binding.
struct BindingRef {
    bool found = false;
    void *ocb = nullptr;
    const resmgr_io_funcs_t *funcs = nullptr;
    int attach_id = 0;
    pid_t pid = 0;
    int32_t scoid = 0;
    int32_t coid = 0;
};
BindingRef binding_get(int32_t scoid, int32_t coid);
bool binding_exists(int32_t scoid, int32_t coid);
// The binding of a server connection from another process (it has one at most).
BindingRef binding_of_scoid(int32_t scoid);
// Drops the use reference; when it was the last reference of the OCB (its bindings are all
// gone) the OCB's close_ocb runs with ctp.
void binding_release(resmgr_context_t *ctp, const BindingRef &b);
// Adds a binding of (scoid, coid) to ocb. 0 or an errno (EBUSY, ENOMEM, EINVAL).
int binding_add(int32_t scoid, int32_t coid, void *ocb, const resmgr_io_funcs_t *funcs, int attach_id, pid_t pid,
                dispatch_t *dpp);
// Removes the binding; its reference on the OCB goes with binding_release of a ref taken before.
bool binding_remove(int32_t scoid, int32_t coid);
// A client's close of b (a ref taken before): removes its binding and drops the ref. When that
// was the OCB's last binding it waits until no other message is in flight on the OCB and runs
// close_ocb with ctp, so that the OCB is closed before the close is answered.
void binding_close(resmgr_context_t *ctp, const BindingRef &b);
// Removes up to max bindings of scoid (or, with scoid -1, of dispatch dpp) and returns them,
// each holding the reference its binding had; the number returned.
int binding_take_all(int32_t scoid, dispatch_t *dpp, BindingRef *out, int max);
// Closes taken bindings as their client's close would (close, then close_ocb for an OCB whose
// last reference went), with ctp->rcvid -1.
void close_taken(resmgr_context_t *ctp, BindingRef *taken, int n);

// Replies to ctp's request with a handler result (plat/resmgr.h conventions).
void reply_result(resmgr_context_t *ctp, int result);
// Calls the I/O slot of a type; false (nothing called) when the table has none there.
bool call_io_slot(const resmgr_io_funcs_t *funcs, unsigned type, resmgr_context_t *ctp, void *msg, void *ocb,
                  int *result);

// Bytes valid at ctp->msg.
inline size_t received(const resmgr_context_t *ctp) { return ctp->size ? ctp->size : ctp->info.msglen; }

// Counters.
enum Counter { kConnects, kBadMessages, kUnknownTypes, kUnbound, kForeignRefs, kDisconnectCloses, kNumCounters };
void count(Counter c);

// Parts of _resmgr_handler.
int serve_connect(resmgr_context_t *ctp);
int serve_io(resmgr_context_t *ctp, unsigned type);
int serve_dup_or_openfd(resmgr_context_t *ctp, unsigned type);
int serve_pulse(resmgr_context_t *ctp);

// Dup keys handed out by resmgr_dup_key_grant: true (and the grant is used up) when `key`
// lets `pid` name (scoid, coid).
bool dup_key_redeem(int32_t scoid, int32_t coid, pid_t pid, uint32_t key);

}  // namespace plat::rm

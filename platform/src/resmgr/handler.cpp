// What every part of the framework's dispatch shares: calls into a table's slots, the reply of a
// handler's result, and the framework's counters.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "plat/resmgr.h"
#include "registry.h"

namespace plat::rm {
namespace {

std::atomic<uint64_t> g_counters[kNumCounters];

}  // namespace

// Relaxed order is enough: each add is atomic, and no other data is published through a counter.
void count(Counter c) { g_counters[c].fetch_add(1, std::memory_order_relaxed); }

// Calls the slot of a type with the message as that slot takes it; false (nothing called)
// when the table has no such slot or it is null.
bool call_io_slot(const resmgr_io_funcs_t *f, unsigned type, resmgr_context_t *ctp, void *msg, void *ocb,
                  int *result)
{
    // The range test comes before _IO_SLOT, and the nfuncs test keeps a shorter table from being
    // read past its end: with nfuncs = 5, slots 0 to 4 can be called.
    if (!f || type < _IO_READ || type > _IO_MAX || _IO_SLOT(type) >= f->nfuncs)
        return false;
// *result is written only when the member is called, so after false the caller must supply its own
// value, as serve_io does with _RESMGR_DEFAULT.
#define SLOT(t, member, mtype)                                                   \
    case t:                                                                      \
        if (!f->member)                                                          \
            return false;                                                        \
        *result = f->member(ctp, static_cast<mtype *>(msg), ocb);                \
        return true;
    switch (type) {
        SLOT(_IO_READ, read, io_read_t)
        SLOT(_IO_WRITE, write, io_write_t)
        SLOT(_IO_RSVD_CLOSE_OCB, close_ocb, void)
        SLOT(_IO_STAT, stat, io_stat_t)
        SLOT(_IO_NOTIFY, notify, io_notify_t)
        SLOT(_IO_DEVCTL, devctl, io_devctl_t)
        SLOT(_IO_PULSE, unblock, io_pulse_t)
        SLOT(_IO_PATHCONF, pathconf, io_pathconf_t)
        SLOT(_IO_LSEEK, lseek, io_lseek_t)
        SLOT(_IO_CHMOD, chmod, io_chmod_t)
        SLOT(_IO_CHOWN, chown, io_chown_t)
        SLOT(_IO_UTIME, utime, io_utime_t)
        SLOT(_IO_OPENFD, openfd, io_openfd_t)
        SLOT(_IO_FDINFO, fdinfo, io_fdinfo_t)
        SLOT(_IO_LOCK, lock, io_lock_t)
        SLOT(_IO_SPACE, space, io_space_t)
        SLOT(_IO_SHUTDOWN, shutdown, io_shutdown_t)
        SLOT(_IO_MMAP, mmap, io_mmap_t)
        SLOT(_IO_MSG, msg, io_msg_t)
        SLOT(_IO_POWER, power, io_power_t)
        SLOT(_IO_DUP, dup, io_dup_t)
        SLOT(_IO_CLOSE, close_dup, io_close_t)
        SLOT(_IO_RSVD_LOCK_OCB, lock_ocb, void)
        SLOT(_IO_RSVD_UNLOCK_OCB, unlock_ocb, void)
        SLOT(_IO_SYNC, sync, io_sync_t)
        SLOT(_IO_RSVD_11A, reserved_11a, void)
    }
#undef SLOT
    // Types within the range but without a case above end here, like an empty slot.
    return false;
}

// A positive result is sent as an error number. Zero or a negative one is a success with -result
// pieces of ctp->iov: -2 sends iov[0] and iov[1], 0 sends the status alone.
void reply_result(resmgr_context_t *ctp, int result)
{
    // Pulses have rcvid 0 and the closes made by close_taken have -1, so neither has a client
    // waiting.
    if (result == _RESMGR_NOREPLY || ctp->rcvid <= 0)
        return;
    // Translated before the sign is looked at, so that the marker is not taken for an error number
    // or a count of pieces.
    if (result == _RESMGR_DEFAULT)
        result = ENOSYS;
    if (result > 0) {
        MsgError_r(ctp->rcvid, result);
        return;
    }
    MsgReplyv_r(ctp->rcvid, ctp->status, ctp->iov, -result);
}

}  // namespace plat::rm

using namespace plat::rm;

extern "C" {

void resmgr_stats_get(struct resmgr_stats *out)
{
    if (!out)
        return;
    // Each counter is loaded on its own, so counts made meanwhile may show in one field and not in
    // another.
    out->connects = g_counters[kConnects];
    out->bad_messages = g_counters[kBadMessages];
    out->unknown_types = g_counters[kUnknownTypes];
    out->unbound = g_counters[kUnbound];
    out->foreign_refs = g_counters[kForeignRefs];
    out->disconnect_closes = g_counters[kDisconnectCloses];
}

}  // extern "C"

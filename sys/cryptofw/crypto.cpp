// The crypto framework: the driver table, session placement, request dispatch and the
// completion queues that bring every finished request back to the stack context.
#include "sys/cryptofw/crypto.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/run_once.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/sysctl/nlist.h"

extern "C" {

// Table of crypto_drivers_num entries, indexed by driver id, which is also the upper half of a
// session id. crypto_get_driverid may replace it with a larger copy, so a pointer to an entry
// holds only until the next call that could reserve one; an id stays good because entries keep
// their index.
struct crypto_driver *crypto_drivers;
int32_t crypto_drivers_num;
struct intrq crypto_intrq;
int crypto_devallowsoft = 0;
int crypto_userasymcrypto = 1;
int crypto_support = 0;
struct cryptostats cryptostats;

}  // extern "C"

// Settable as name=value start options; the names match over their first 11 characters.
NLIST_EXPORT_AS(crypto_deva, crypto_devallowsoft);
NLIST_EXPORT_AS(crypto_user, crypto_userasymcrypto);
NLIST_EXPORT_AS(crypto_supp, crypto_support);

namespace {

int crypto_once;
struct pool cryptop_pool;
struct pool cryptodesc_pool;
bool pools_made;

// Requests held back while their driver is busy, in submission order.
struct held_list {
    // An empty list has first null and lastp pointing at first itself, so appending needs no
    // special case. Because lastp may point into the object, a list must not be copied.
    struct cryptop *first = nullptr;
    struct cryptop **lastp = &first;
};
held_list crp_q;

struct held_klist {
    struct crypto_keyop *first = nullptr;
    struct crypto_keyop **lastp = &first;
};
held_klist crp_kq;

// Finished asymmetric requests wait here for their callbacks, as symmetric ones on crypto_intrq.
struct intrq crp_ret_kq;

// Unblock notices from threads outside the stack context, applied by the holder.
struct unblock_note {
    // The link append_record_locked writes through its link_off argument; unblockq_dequeue follows
    // it.
    struct unblock_note *next;
    uint32_t driverid;
    int what;
};
struct intrq crypto_unblockq;

// True while resubmit_held runs. A driver may call crypto_unblock from inside its process
// operation, which would otherwise start a second walk of crp_q nested in the first.
bool resubmitting;

// The id is taken as 64 bits so that an unsigned driver id keeps its value: 0xffffffff, which is
// what -1 from crypto_get_driverid becomes as uint32_t, arrives as 4294967295 and fails the upper
// bound. Callers use the null result for both a missing table and a bad id.
inline struct crypto_driver *driver_at(int64_t hid)
{
    if (crypto_drivers == nullptr || hid < 0 || hid >= crypto_drivers_num)
        return nullptr;
    return &crypto_drivers[hid];
}

bool entry_free(const struct crypto_driver &d)
{
    // The session count matters even without a process operation: crypto_get_driverid sets it to 1
    // to reserve an entry, so the entry is not handed out again before its driver registers an
    // algorithm.
    return d.cc_process == nullptr && !(d.cc_flags & CRYPTOCAP_F_CLEANUP) && d.cc_sessions == 0;
}

bool has_symmetric_alg(const struct crypto_driver &d)
{
    for (int a = CRYPTO_ALGORITHM_MIN; a <= CRYPTO_ALGORITHM_MAX; a++)
        if (d.cc_alg[a] != 0)
            return true;
    return false;
}

// ---- the held-back queues ----------------------------------------------------------------

void held_append(struct cryptop *crp)
{
    crp->crp_next = nullptr;
    // The back link holds the address of whatever pointer leads to this request, either first or
    // the previous element's crp_next. held_remove can therefore unlink from any position without
    // knowing the predecessor.
    crp->crp_prevp = crp_q.lastp;
    *crp_q.lastp = crp;
    crp_q.lastp = &crp->crp_next;
}

// Used for a request its driver has just refused as busy. Putting it at the front keeps it ahead
// of requests that crypto_dispatch appends while the driver is blocked, so submission order
// survives the retry.
void held_push_front(struct cryptop *crp)
{
    crp->crp_next = crp_q.first;
    crp->crp_prevp = &crp_q.first;
    if (crp_q.first != nullptr)
        crp_q.first->crp_prevp = &crp->crp_next;
    else
        crp_q.lastp = &crp->crp_next;
    crp_q.first = crp;
}

// The request must be linked on crp_q, since crp_prevp is written through. When it is the last
// element, lastp moves back to the pointer that led to it, which for a sole element is first,
// restoring the empty state.
void held_remove(struct cryptop *crp)
{
    if (crp->crp_next != nullptr)
        crp->crp_next->crp_prevp = crp->crp_prevp;
    else
        crp_q.lastp = crp->crp_prevp;
    *crp->crp_prevp = crp->crp_next;
    crp->crp_next = nullptr;
    crp->crp_prevp = nullptr;
}

void kheld_append(struct crypto_keyop *krp)
{
    krp->krp_next = nullptr;
    krp->krp_prevp = crp_kq.lastp;
    *crp_kq.lastp = krp;
    crp_kq.lastp = &krp->krp_next;
}

void kheld_push_front(struct crypto_keyop *krp)
{
    krp->krp_next = crp_kq.first;
    krp->krp_prevp = &crp_kq.first;
    if (crp_kq.first != nullptr)
        crp_kq.first->krp_prevp = &krp->krp_next;
    else
        crp_kq.lastp = &krp->krp_next;
    crp_kq.first = krp;
}

// Has to come before the request goes back to a driver: krp_next also links the return queue, so a
// request can be on only one of the two lists at a time.
void kheld_remove(struct crypto_keyop *krp)
{
    if (krp->krp_next != nullptr)
        krp->krp_next->krp_prevp = krp->krp_prevp;
    else
        crp_kq.lastp = krp->krp_prevp;
    *krp->krp_prevp = krp->krp_next;
    krp->krp_next = nullptr;
    krp->krp_prevp = nullptr;
}

// ---- completion queues -------------------------------------------------------------------

struct mbuf *ret_kq_dequeue(struct intrq *q)
{
    // The queue head is typed as an mbuf pointer but here holds key requests, so the generic queue
    // code needs this operation to follow krp_next instead of an mbuf link.
    auto *krp = reinterpret_cast<struct crypto_keyop *>(q->head);
    if (krp == nullptr)
        return nullptr;
    q->head = reinterpret_cast<struct mbuf *>(krp->krp_next);
    if (q->head == nullptr)
        q->tail = nullptr;
    q->len--;
    krp->krp_next = nullptr;
    // Cleared before the callback runs, so that a callback which submits the same request again
    // can have it queued again by crypto_kdone.
    krp->krp_done_queued = 0;
    return reinterpret_cast<struct mbuf *>(krp);
}

void ret_kq_intr(struct mbuf *m)
{
    auto *krp = reinterpret_cast<struct crypto_keyop *>(m);
    krp->krp_callback(krp);
}

struct mbuf *unblockq_dequeue(struct intrq *q)
{
    auto *n = reinterpret_cast<struct unblock_note *>(q->head);
    if (n == nullptr)
        return nullptr;
    q->head = reinterpret_cast<struct mbuf *>(n->next);
    if (q->head == nullptr)
        q->tail = nullptr;
    q->len--;
    return reinterpret_cast<struct mbuf *>(n);
}

void unblock_now(uint32_t driverid, int what);

void unblockq_intr(struct mbuf *m)
{
    auto *n = reinterpret_cast<struct unblock_note *>(m);
    uint32_t id = n->driverid;
    int what = n->what;
    // The id and the flags were copied out first because the note is freed before the
    // resubmission, which can run driver code at length.
    free_bsd(n, M_CRYPTO_DATA);
    unblock_now(id, what);
}

// Appends a record, linked through the pointer at link_off in it, to a queue that has a dequeue
// operation, under the work-list lock. No limit: what these queues carry must not be lost.
inline struct mbuf **record_link(struct mbuf *rec, size_t link_off)
{
    return reinterpret_cast<struct mbuf **>(reinterpret_cast<char *>(rec) + link_off);
}

// The caller holds stk_ctl.pkt_ex. The records are cast to mbuf pointers only to fit the queue's
// fields; they are reached through link_off and not read as mbufs. The two request types and the
// notes keep their links at different offsets, which is why the offset is a parameter.
void append_record_locked(struct intrq *q, struct mbuf *rec, size_t link_off)
{
    *record_link(rec, link_off) = nullptr;
    if (q->tail != nullptr)
        *record_link(q->tail, link_off) = rec;
    else
        q->head = rec;
    q->tail = rec;
    // Only the change from empty to one record links the queue into the work list; with a length
    // of 2 or more it was linked by an earlier append.
    if (++q->len == 1)
        intrq_link_locked(q);
}

int make_framework()
{
    // M_ZERO makes each entry free in the sense of entry_free: no process operation, no flags and
    // no sessions.
    auto *table = static_cast<struct crypto_driver *>(
        malloc_bsd(sizeof(struct crypto_driver) * CRYPTO_DRIVERS_INITIAL, M_CRYPTO_DATA, M_ZERO));
    if (table == nullptr) {
        printf("crypto_init: cannot malloc driver table\n");
        return 0;
    }
    crypto_drivers = table;
    // The count is stored after the table pointer, with release order, to pair with the acquire
    // load in crypto_unblock, which may run on a driver's own thread.
    __atomic_store_n(&crypto_drivers_num, CRYPTO_DRIVERS_INITIAL, __ATOMIC_RELEASE);
    // The completion queues carry requests, not packets, and have no limit: every submitter
    // waits for its callback, so a completion must never be dropped.
    intrq_init(&crypto_intrq, crypto_intr, INT32_MAX);
    crypto_intrq.dequeue = crypto_dequeue;
    intrq_init(&crp_ret_kq, ret_kq_intr, INT32_MAX);
    crp_ret_kq.dequeue = ret_kq_dequeue;
    intrq_init(&crypto_unblockq, unblockq_intr, INT32_MAX);
    crypto_unblockq.dequeue = unblockq_dequeue;
    return 0;
}

void make_pools()
{
    // A plain flag is enough because requests are allocated in the stack context only. The pools
    // are made on the first crypto_getreq, not in crypto_init.
    if (pools_made)
        return;
    pool_init(&cryptop_pool, sizeof(struct cryptop), 0, 0, 0, "cryptop", nullptr);
    pool_init(&cryptodesc_pool, sizeof(struct cryptodesc), 0, 0, 0, "cryptodesc", nullptr);
    pools_made = true;
}

// ---- dispatch ----------------------------------------------------------------------------

bool chain_supported(const struct crypto_driver &d, const struct crypto_session_init *cri)
{
    for (; cri != nullptr; cri = cri->cri_next) {
        // The range check must precede the lookup, since cri_alg comes from the caller and indexes
        // an array of CRYPTO_ALGORITHM_MAX + 1 entries. One unsupported element rejects the
        // driver, as a session cannot be split between drivers.
        if (cri->cri_alg < CRYPTO_ALGORITHM_MIN || cri->cri_alg > CRYPTO_ALGORITHM_MAX)
            return false;
        if (!(d.cc_alg[cri->cri_alg] & CRYPTO_ALG_FLAG_SUPPORTED))
            return false;
    }
    return true;
}

// The candidate of one pass (hardware or software drivers): fewest sessions, later entry on a tie.
int choose_driver(const struct crypto_session_init *cri, bool software)
{
    int best = -1;
    for (int i = 0; i < crypto_drivers_num; i++) {
        const struct crypto_driver &d = crypto_drivers[i];
        // An entry that is only reserved, or that driver_gone has zeroed, has no newsession
        // operation, so neither can receive a session.
        if (d.cc_newsession == nullptr || (d.cc_flags & CRYPTOCAP_F_CLEANUP))
            continue;
        if (((d.cc_flags & CRYPTOCAP_F_SOFTWARE) != 0) != software)
            continue;
        if (!chain_supported(d, cri))
            continue;
        // With session counts 3, 1 and 1 for three fitting drivers, best goes from 0 to 1 and then
        // to 2, because an equal count also replaces the current choice.
        if (best < 0 || d.cc_sessions <= crypto_drivers[best].cc_sessions)
            best = i;
    }
    return best;
}

// The request's driver went: open a session for its chain elsewhere and let the submitter
// resubmit. Without any driver left for it the request ends with that error instead of EAGAIN,
// which would only bring it back here, round after round.
void migrate_request(struct cryptop *crp)
{
    // The descriptors carry the algorithms and keys, but crypto_newsession follows cri_next. This
    // links the embedded elements in descriptor order, ending in null, so that the new session
    // covers the same chain as the old one.
    for (struct cryptodesc *crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next)
        crd->crd_ini.cri_next = crd->crd_next != nullptr ? &crd->crd_next->crd_ini : nullptr;
    uint64_t nid = 0;
    int err = crypto_newsession(&nid, &crp->crp_desc->crd_ini, 0);
    if (err == 0) {
        crp->crp_sid = nid;
        crp->crp_etype = EAGAIN;
        cryptostats.cs_migrations++;
    } else {
        crp->crp_etype = err;
    }
    // Both outcomes go through the completion queue, so the submitter's callback is not run from
    // within its own call to crypto_dispatch.
    crypto_done(crp);
}

int invoke(struct cryptop *crp, int hint)
{
    if (crp->crp_callback == nullptr) {
        crypto_freereq(crp);
        return EINVAL;
    }
    // A request without descriptors, such as one from crypto_getreq(0), names no operation. It is
    // accepted and ends with EINVAL through its callback, so the return value is 0.
    if (crp->crp_desc == nullptr) {
        crp->crp_etype = EINVAL;
        crypto_done(crp);
        return 0;
    }
    int32_t hid = CRYPTO_DRIVERID(crp->crp_sid);
    struct crypto_driver *d = driver_at(hid);
    // The driver went while sessions were still open. Releasing this request's old session may
    // bring the count to zero and clear the entry, so the entry is looked up again; either way it
    // has no process operation and the request migrates.
    if (d != nullptr && (d->cc_flags & CRYPTOCAP_F_CLEANUP)) {
        (void)crypto_freesession(crp->crp_sid);
        d = driver_at(hid);
    }
    if (d == nullptr || d->cc_process == nullptr) {
        migrate_request(crp);
        return 0;
    }
    // Any error other than ERESTART goes back as the return value without completing the request
    // here: crypto_dispatch hands it to the submitter, while resubmit_held turns it into a
    // completion.
    int err = d->cc_process(d->cc_arg, crp, hint);
    if (err == ERESTART) {
        // The driver is busy: the request waits at the front of the queue for crypto_unblock.
        // The submitter is told it was taken; its callback runs once the request is done.
        d = driver_at(hid);
        // Looked up afresh because the process operation may have caused the table to be
        // reallocated or the driver to unregister.
        if (d != nullptr)
            d->cc_qblocked = 1;
        held_push_front(crp);
        cryptostats.cs_blocks++;
        return 0;
    }
    return err;
}

bool kdriver_fits(const struct crypto_driver &d, uint32_t op)
{
    // krp_op is unsigned, so the upper bound alone keeps the index inside cc_kalg.
    if (d.cc_kprocess == nullptr || op > CRK_ALGORITHM_MAX)
        return false;
    if (!(d.cc_kalg[op] & CRYPTO_ALG_FLAG_SUPPORTED))
        return false;
    return !(d.cc_flags & CRYPTOCAP_F_SOFTWARE) || crypto_devallowsoft != 0;
}

int kinvoke(struct crypto_keyop *krp, int hint)
{
    if (krp->krp_callback == nullptr) {
        free_bsd(krp, M_XDATA);
        return EINVAL;
    }
    int err = ENODEV;
    for (int i = 0; i < crypto_drivers_num; i++) {
        struct crypto_driver &d = crypto_drivers[i];
        if (!kdriver_fits(d, krp->krp_op))
            continue;
        // Recorded before the call because a request held back below is later matched against this
        // driver's cc_kqblocked in resubmit_kheld.
        krp->krp_hid = i;
        err = d.cc_kprocess(d.cc_karg, krp, hint);
        if (err == ERESTART) {
            if (struct crypto_driver *dd = driver_at(i))
                dd->cc_kqblocked = 1;
            kheld_push_front(krp);
            cryptostats.cs_kblocks++;
            return 0;
        }
        // Only the first fitting driver is tried; its error is final and is not a reason to go on
        // to the next one. If none fits, err is still ENODEV and reaches the submitter through
        // krp_status and the callback.
        break;
    }
    if (err != 0) {
        krp->krp_status = err;
        crypto_kdone(krp);
    }
    return 0;
}

// The held-back requests whose drivers are no longer blocked (or gone), once more, in order.
void resubmit_held()
{
    if (resubmitting)
        return;  // the outer loop goes on with them
    resubmitting = true;
    for (;;) {
        // Each round starts again from the head, since invoke can change the list through driver
        // code. The walk still ends: a request refused again returns to the front, but its driver
        // is then marked blocked, so the scan passes over it.
        struct cryptop *crp = crp_q.first;
        while (crp != nullptr) {
            struct crypto_driver *d = driver_at(CRYPTO_DRIVERID(crp->crp_sid));
            if (d == nullptr || !d->cc_qblocked)
                break;
            crp = crp->crp_next;
        }
        if (crp == nullptr)
            break;
        held_remove(crp);
        int err = invoke(crp, 0);
        if (err != 0) {
            // The driver refused it outright: the submitter still waits for its callback.
            crp->crp_etype = err;
            crypto_done(crp);
        }
    }
    resubmitting = false;
}

void resubmit_kheld()
{
    // Works as resubmit_held does, but matches on krp_hid. kinvoke chooses a driver anew, so a
    // request may end up with another one than before; if that one is busy, krp_hid and its
    // blocked flag are updated together and the scan skips the request.
    for (;;) {
        struct crypto_keyop *krp = crp_kq.first;
        while (krp != nullptr) {
            struct crypto_driver *d = driver_at(krp->krp_hid);
            if (d == nullptr || !d->cc_kqblocked)
                break;
            krp = krp->krp_next;
        }
        if (krp == nullptr)
            return;
        kheld_remove(krp);
        (void)kinvoke(krp, 0);
    }
}

void unblock_now(uint32_t driverid, int what)
{
    struct crypto_driver *d = driver_at(driverid);
    if (d == nullptr)
        return;
    // Both flags are cleared before anything is resubmitted. A driver that reports busy during the
    // resubmission sets its flag again, and a later clear would wipe that out and use an entry
    // pointer that may be stale by then.
    if (what & CRYPTO_SYMQ)
        d->cc_qblocked = 0;
    if (what & CRYPTO_ASYMQ)
        d->cc_kqblocked = 0;
    if (what & CRYPTO_SYMQ)
        resubmit_held();
    if (what & CRYPTO_ASYMQ)
        resubmit_kheld();
}

// The last algorithm of a driver went: its entry is zeroed (kept, marked, while sessions remain),
// and what it held back is resubmitted, so that it moves to another driver.
void driver_gone(uint32_t driverid)
{
    struct crypto_driver &d = crypto_drivers[driverid];
    // Saved before the entry is wiped. The count keeps the index from being reused while session
    // ids still name it; crypto_freesession clears the entry when the last one is released.
    uint32_t sessions = d.cc_sessions;
    std::memset(&d, 0, sizeof d);
    if (sessions > 0) {
        d.cc_sessions = sessions;
        d.cc_flags = CRYPTOCAP_F_CLEANUP;
    }
    // Zeroing the entry also cleared its blocked flags, so requests held for this driver now pass
    // the scan, and invoke or kinvoke looks for another driver.
    resubmit_held();
    resubmit_kheld();
}

}  // namespace

extern "C" {

void crypto_init(void)
{
    (void)_run_once(&crypto_once, make_framework);
}

int32_t crypto_get_driverid(uint8_t flags)
{
    crypto_init();
    if (crypto_drivers == nullptr)
        return -1;
    int32_t i = 0;
    for (; i < crypto_drivers_num; i++)
        if (entry_free(crypto_drivers[i]))
            break;
    if (i == crypto_drivers_num) {
        // The first test keeps the doubled count within int32_t, the second keeps the byte size of
        // the new table within size_t.
        if (crypto_drivers_num > INT32_MAX / 2 ||
            static_cast<size_t>(crypto_drivers_num) * 2 > SIZE_MAX / sizeof(struct crypto_driver)) {
            printf("crypto: driver count wraparound!\n");
            return -1;
        }
        // Growth doubles the table, for example from 4 to 8. The loop left i at the old count, 4,
        // which is the first new and zeroed entry, so it is the one reserved below.
        int32_t n = crypto_drivers_num * 2;
        auto *table =
            static_cast<struct crypto_driver *>(malloc_bsd(sizeof(struct crypto_driver) * n, M_CRYPTO_DATA, M_ZERO));
        if (table == nullptr) {
            printf("crypto: no space to expand driver table!\n");
            return -1;
        }
        std::memcpy(table, crypto_drivers, sizeof(struct crypto_driver) * crypto_drivers_num);
        free_bsd(crypto_drivers, M_CRYPTO_DATA);
        crypto_drivers = table;
        // Published after the larger table is in place, so that the count does not exceed the
        // entries behind crypto_drivers.
        __atomic_store_n(&crypto_drivers_num, n, __ATOMIC_RELEASE);
    }
    // A placeholder that keeps entry_free false until the first crypto_register sets the count to
    // 0 and installs the process operation.
    crypto_drivers[i].cc_sessions = 1;
    crypto_drivers[i].cc_flags = flags;
    return i;
}

int crypto_register(uint32_t driverid, int alg, uint16_t maxoplen, uint32_t flags, crypto_newsession_fn newses,
                    crypto_freesession_fn freeses, crypto_process_fn process, void *arg)
{
    struct crypto_driver *d = driver_at(driverid);
    if (d == nullptr || alg < CRYPTO_ALGORITHM_MIN || alg > CRYPTO_ALGORITHM_MAX)
        return EINVAL;
    d->cc_alg[alg] = static_cast<uint8_t>(flags | CRYPTO_ALG_FLAG_SUPPORTED);
    d->cc_max_op_len[alg] = maxoplen;
    // Only the first registration sets the operations and their argument. Later calls for the same
    // driver add an algorithm and ignore newses, freeses, process and arg, so a driver has one set
    // of operations for all its symmetric algorithms.
    if (d->cc_process == nullptr) {
        d->cc_arg = arg;
        d->cc_newsession = newses;
        d->cc_process = process;
        d->cc_freesession = freeses;
        d->cc_sessions = 0;
    }
    return 0;
}

int crypto_kregister(uint32_t driverid, int kalg, uint32_t flags, crypto_kprocess_fn kprocess, void *karg)
{
    struct crypto_driver *d = driver_at(driverid);
    if (d == nullptr || kalg < 0 || kalg > CRK_ALGORITHM_MAX)
        return EINVAL;
    d->cc_kalg[kalg] = static_cast<uint8_t>(flags | CRYPTO_ALG_FLAG_SUPPORTED);
    if (d->cc_kprocess == nullptr) {
        d->cc_karg = karg;
        d->cc_kprocess = kprocess;
    }
    return 0;
}

int crypto_unregister(uint32_t driverid, int alg)
{
    struct crypto_driver *d = driver_at(driverid);
    if (d == nullptr || alg < CRYPTO_ALGORITHM_MIN || alg > CRYPTO_ALGORITHM_MAX || d->cc_alg[alg] == 0)
        return EINVAL;
    // Removing the last symmetric algorithm retires the driver as crypto_unregister_all does;
    // before that, its other algorithms and its sessions carry on unchanged.
    d->cc_alg[alg] = 0;
    d->cc_max_op_len[alg] = 0;
    if (!has_symmetric_alg(*d))
        driver_gone(driverid);
    return 0;
}

int crypto_unregister_all(uint32_t driverid)
{
    if (driver_at(driverid) == nullptr)
        return EINVAL;
    driver_gone(driverid);
    return 0;
}

int crypto_unblock(uint32_t driverid, int what)
{
    // In the stack context the table may be used directly, so the held requests are resubmitted
    // before this returns. From another thread a return of 0 only means that the notice was
    // queued.
    if (stk_context_held_by_me()) {
        if (driver_at(driverid) == nullptr)
            return EINVAL;
        unblock_now(driverid, what);
        return 0;
    }
    // A driver's own thread: the table is the stack context's, so only its size (which never
    // shrinks) is looked at here, and the holder applies the notice when it drains the work list.
    if (static_cast<int64_t>(driverid) >= __atomic_load_n(&crypto_drivers_num, __ATOMIC_ACQUIRE))
        return EINVAL;
    auto *n = static_cast<struct unblock_note *>(malloc_bsd(sizeof(struct unblock_note), M_CRYPTO_DATA, 0));
    if (n == nullptr)
        return ENOMEM;
    n->driverid = driverid;
    n->what = what;
    struct work_thread *wtp = nw_thread_istracked();
    // The lock covers the append and is released by poke_stack_pkt_q, which also wakes the stack
    // to apply the notice.
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    append_record_locked(&crypto_unblockq, reinterpret_cast<struct mbuf *>(n), offsetof(struct unblock_note, next));
    poke_stack_pkt_q();
    nw_defer_leave(wtp);
    return 0;
}

int crypto_getfeat(int *featp)
{
    int feat = 0;
    if (crypto_userasymcrypto != 0 && crypto_drivers != nullptr) {
        for (int i = 0; i < crypto_drivers_num; i++) {
            const struct crypto_driver &d = crypto_drivers[i];
            if (d.cc_kprocess == nullptr)
                continue;
            if ((d.cc_flags & CRYPTOCAP_F_SOFTWARE) && crypto_devallowsoft == 0)
                continue;
            // Bit k stands for operation number k. A driver offering CRK_MOD_EXP (0) and
            // CRK_DH_COMPUTE_KEY (4) contributes 0x01 and 0x10, giving 0x11; the bits of several
            // drivers are combined.
            for (int k = 0; k <= CRK_ALGORITHM_MAX; k++)
                if (d.cc_kalg[k] & CRYPTO_ALG_FLAG_SUPPORTED)
                    feat |= 1 << k;
        }
    }
    *featp = feat;
    return 0;
}

int crypto_newsession(uint64_t *sid, struct crypto_session_init *cri, int hard)
{
    if (crypto_drivers == nullptr || sid == nullptr || cri == nullptr)
        return EINVAL;
    int hid = -1;
    // A positive preference runs only this pass, a negative one only the second, and 0 runs the
    // second if no hardware driver fits. An error from the chosen driver is returned without
    // trying another.
    if (hard >= 0)
        hid = choose_driver(cri, false);
    if (hid < 0 && hard <= 0)
        hid = choose_driver(cri, true);
    if (hid < 0)
        return EINVAL;
    struct crypto_driver &d = crypto_drivers[hid];
    uint32_t sesnum = 0;
    int err = d.cc_newsession(d.cc_arg, &sesnum, cri);
    if (err != 0)
        return err;
    *sid = (static_cast<uint64_t>(hid) << 32) | sesnum;
    // Indexed again instead of using d, because the driver's newsession operation may have caused
    // the table to move. Driver 2 with session number 5 gives the session id 0x0000000200000005.
    crypto_drivers[hid].cc_sessions++;
    return 0;
}

int crypto_freesession(uint64_t sid)
{
    if (crypto_drivers == nullptr)
        return EINVAL;
    int32_t hid = CRYPTO_DRIVERID(sid);
    struct crypto_driver *d = driver_at(hid);
    if (d == nullptr)
        return ENOENT;
    // The count is checked first because it is unsigned and would wrap below zero.
    if (d->cc_sessions > 0)
        d->cc_sessions--;
    int err = d->cc_freesession != nullptr ? d->cc_freesession(d->cc_arg, sid) : 0;
    // The driver's operation may have changed the table, so the entry is fetched again. A retired
    // driver has no freesession operation, and its entry becomes free here once no sessions are
    // left.
    d = driver_at(hid);
    if (d != nullptr && (d->cc_flags & CRYPTOCAP_F_CLEANUP) && d->cc_sessions == 0)
        std::memset(d, 0, sizeof *d);
    return err;
}

struct cryptop *crypto_getreq(int num)
{
    if (num < 0)
        return nullptr;
    make_pools();
    auto *crp = static_cast<struct cryptop *>(pool_get(&cryptop_pool, 0));
    if (crp == nullptr)
        return nullptr;
    std::memset(crp, 0, sizeof *crp);
    // tailp points at the link to fill next, so descriptors are appended in order. Since each is
    // zeroed before it is linked, the chain ends in null at every step, and crypto_freereq can
    // release a partly built request.
    struct cryptodesc **tailp = &crp->crp_desc;
    for (int i = 0; i < num; i++) {
        auto *crd = static_cast<struct cryptodesc *>(pool_get(&cryptodesc_pool, 0));
        if (crd == nullptr) {
            crypto_freereq(crp);
            return nullptr;
        }
        std::memset(crd, 0, sizeof *crd);
        *tailp = crd;
        tailp = &crd->crd_next;
    }
    return crp;
}

void crypto_freereq(struct cryptop *crp)
{
    if (crp == nullptr)
        return;
    // Returns the descriptors and the request to their pools. Buffers, keys and whatever
    // crp_opaque points to stay with the submitter. The request must not be on a queue.
    while (struct cryptodesc *crd = crp->crp_desc) {
        crp->crp_desc = crd->crd_next;
        pool_put(&cryptodesc_pool, crd);
    }
    pool_put(&cryptop_pool, crp);
}

int crypto_dispatch(struct cryptop *crp)
{
    cryptostats.cs_ops++;
    if (crp == nullptr)
        return EINVAL;
    struct crypto_driver *d = driver_at(CRYPTO_DRIVERID(crp->crp_sid));
    // Later requests for a blocked driver join the end of the queue without calling it, so they do
    // not overtake those already waiting. Other drivers are unaffected.
    if (d != nullptr && d->cc_qblocked) {
        held_append(crp);
        return 0;
    }
    return invoke(crp, 0);
}

void crypto_done(struct cryptop *crp)
{
    struct work_thread *wtp = nw_thread_istracked();
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    // A second crypto_done before the request is dequeued changes nothing; linking it twice would
    // break the queue. The flag is tested and set under the lock since completions can come from
    // any thread.
    if (!crp->crp_done_queued) {
        crp->crp_done_queued = 1;
        append_record_locked(&crypto_intrq, reinterpret_cast<struct mbuf *>(crp),
                             offsetof(struct cryptop, crp_done_next));
    }
    // Wakes an idle stack when a driver's own thread finished the request; inside the stack
    // context (the software driver) it only releases the lock.
    poke_stack_pkt_q();
    nw_defer_leave(wtp);
}

int crypto_kdispatch(struct crypto_keyop *krp)
{
    cryptostats.cs_kops++;
    if (krp == nullptr)
        return EINVAL;
    // Only a named driver that is blocked holds the request back; a request naming no driver
    // goes to whichever driver offers the operation.
    struct crypto_driver *d = driver_at(krp->krp_hid);
    if (d != nullptr && d->cc_kqblocked) {
        kheld_append(krp);
        return 0;
    }
    return kinvoke(krp, 0);
}

void crypto_kdone(struct crypto_keyop *krp)
{
    // Counted atomically because drivers may finish requests on their own threads, unlike the
    // counters that are updated in the stack context.
    if (krp->krp_status != 0)
        __atomic_add_fetch(&cryptostats.cs_kerrs, 1, __ATOMIC_RELAXED);
    struct work_thread *wtp = nw_thread_istracked();
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    if (!krp->krp_done_queued) {
        krp->krp_done_queued = 1;
        append_record_locked(&crp_ret_kq, reinterpret_cast<struct mbuf *>(krp),
                             offsetof(struct crypto_keyop, krp_next));
    }
    poke_stack_pkt_q();
    nw_defer_leave(wtp);
}

struct mbuf *crypto_dequeue(struct intrq *q)
{
    auto *crp = reinterpret_cast<struct cryptop *>(q->head);
    if (crp == nullptr)
        return nullptr;
    q->head = reinterpret_cast<struct mbuf *>(crp->crp_done_next);
    if (q->head == nullptr)
        q->tail = nullptr;
    q->len--;
    crp->crp_done_next = nullptr;
    // Cleared before crypto_intr runs the callback, so a callback that resubmits on EAGAIN can
    // have the request completed and queued a second time.
    crp->crp_done_queued = 0;
    return reinterpret_cast<struct mbuf *>(crp);
}

void crypto_intr(struct mbuf *m)
{
    auto *crp = reinterpret_cast<struct cryptop *>(m);
    // The request is not touched after this call, so the callback may free it or submit it again.
    crp->crp_callback(crp);
}

int crypto_held_requests(void)
{
    int n = 0;
    for (struct cryptop *crp = crp_q.first; crp != nullptr; crp = crp->crp_next)
        n++;
    return n;
}

int crypto_held_keyops(void)
{
    int n = 0;
    for (struct crypto_keyop *krp = crp_kq.first; krp != nullptr; krp = krp->krp_next)
        n++;
    return n;
}

}  // extern "C"

// The framework: attaching, enabling and looking up disciplines on send queues, the
// packet-filter module's dispatchers, and the departure of interfaces.
#include "sys/altq/altq.h"

#include <cerrno>
#include <cstring>

#include "sys/altq/altq_cbq.h"
#include "sys/altq/altq_hfsc.h"
#include "sys/altq/altq_priq.h"
#include "sys/altq/altq_clock.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/pfil.h"

// Connects queueing disciplines to interface send queues and routes packet-filter requests to CBQ,
// HFSC or PRIQ by the scheduler code in the record. A discipline is attached, then enabled; it has
// to be disabled again before it can be detached. Two tables are shared: one maps the small
// handles kept in pf_queue_spec records to discipline states, the other holds a departure callback
// per discipline type, run when an interface detaches. The assertions pin the record's layout,
// because its fields are found by offset.
static_assert(sizeof(struct pf_queue_spec) == 128);
static_assert(offsetof(struct pf_queue_spec, altq_disc) == 16);
static_assert(offsetof(struct pf_queue_spec, scheduler) == 28);
static_assert(offsetof(struct pf_queue_spec, tbrsize) == 30);
static_assert(offsetof(struct pf_queue_spec, ifbandwidth) == 32);
static_assert(offsetof(struct pf_queue_spec, qname) == 36);
static_assert(offsetof(struct pf_queue_spec, parent) == 52);
static_assert(offsetof(struct pf_queue_spec, parent_qid) == 68);
static_assert(offsetof(struct pf_queue_spec, bandwidth) == 72);
static_assert(offsetof(struct pf_queue_spec, priority) == 76);
static_assert(offsetof(struct pf_queue_spec, qlimit) == 78);
static_assert(offsetof(struct pf_queue_spec, flags) == 80);
static_assert(offsetof(struct pf_queue_spec, options) == 84);
// The 40 bytes from options at 84 up to here hold the cbq_opts or hfsc_opts block, both asserted
// to be 40 bytes.
static_assert(offsetof(struct pf_queue_spec, qid) == 124);

extern "C" {
int (*altq_input)(struct mbuf *m, int af);
void altq_tbr_ifgone(struct ifnet *ifp);
}

namespace {

// ---- Locking around a queue's discipline -------------------------------------------------------

struct queue_section {
    // Holds the send-queue lock for a scope, so an early return cannot leave it held.
    explicit queue_section(struct ifq *q) : q_(q) { altq_queue_lock(q_); }
    ~queue_section() { altq_queue_unlock(q_); }
    // A copy would unlock the same queue a second time.
    queue_section(const queue_section &) = delete;
    queue_section &operator=(const queue_section &) = delete;

private:
    struct ifq *q_;
};

// ---- States made through the packet-filter interface --------------------------------------------

// A pf_queue_spec's state word carries one of these handles; 0 is none.
constexpr unsigned kPfStates = 256;
// A slot is free exactly when its state pointer is null; type then means nothing.
struct pf_state {
    int type;
    void *state;
};
pf_state pf_states[kPfStates];
// The handle given out last. Searches start after it, so a forgotten handle is not reused until
// the numbering comes round.
uint32_t pf_serial;

// ---- Interface departures ------------------------------------------------------------------------

altq_ifgone_fn ifgone[ALTQT_MAX];
// Set only once the hook is in place, so a failed registration is tried again on the next call.
bool watching;

int interface_departs(void *, struct mbuf **mp, struct ifnet *ifp, int dir)
{
    // For PFIL_IFNET events the mp argument carries an event code instead of a packet pointer,
    // hence the comparison as an integer.
    if (dir != PFIL_IFNET || reinterpret_cast<uintptr_t>(mp) != PFIL_IFNET_DETACH || ifp == nullptr)
        return 0;
    // Each callback hears of any departing interface and has to pick out its own states, as
    // wfq_ifgone does by comparing send queues.
    for (altq_ifgone_fn fn : ifgone)
        if (fn != nullptr)
            fn(ifp);
    altq_tbr_ifgone(ifp);
    return 0;
}

bool queue_ready(const struct ifq *q)
{
    return (q->altq_flags & ALTQF_READY) != 0;
}

}  // namespace

extern "C" {

// Does nothing for a queue without an interface. altq_ifp must stay the same until
// altq_queue_unlock, or only one half of the pair would run.
void altq_queue_lock(struct ifq *q)
{
    if (q->altq_ifp != nullptr)
        if_snd_enter(q->altq_ifp, nw_thread_istracked_fast());
}

void altq_queue_unlock(struct ifq *q)
{
    if (q->altq_ifp != nullptr)
        if_snd_leave(q->altq_ifp, nw_thread_istracked_fast());
}

// Attaching the same disc again is accepted and rewrites the callbacks; the queue still runs the
// plain list until altq_enable.
int altq_attach(struct ifq *q, int type, void *disc, altq_enqueue_fn enqueue, altq_dequeue_fn dequeue,
                altq_request_fn request, void *clfier, altq_classify_fn classify)
{
    if (!queue_ready(q))
        return ENXIO;
    // A discipline over another one would leave the other's packets and state behind, and the
    // other's detach would later remove this one: refused, whoever asks.
    if (q->altq_disc != nullptr && q->altq_disc != disc)
        return altq_is_enabled(q) ? EBUSY : EEXIST;
    // ALTQF_CLASSIFY is set only by altq_enable, so a classifier installed on a running queue
    // would not be flagged for use.
    if (clfier != nullptr && altq_is_enabled(q))
        return EBUSY;
    // The fields change together under the lock, so code holding it does not meet a mixture of old
    // and new callbacks.
    queue_section lock(q);
    q->altq_type = type;
    q->altq_disc = disc;
    q->altq_enqueue = enqueue;
    q->altq_dequeue = dequeue;
    q->altq_request = request;
    q->altq_clfier = clfier;
    q->altq_classify = classify;
    // Conditioning belongs to the conditioner of received packets, whatever runs the send side.
    __atomic_store_n(&q->altq_flags, q->altq_flags & (ALTQF_READY | ALTQF_ENABLED | ALTQF_CNDTNING), __ATOMIC_RELEASE);
    return 0;
}

// Refuses an enabled queue with EBUSY, and reports success when nothing is attached, so a repeated
// call is harmless.
int altq_detach(struct ifq *q)
{
    if (!queue_ready(q))
        return ENXIO;
    if (altq_is_enabled(q))
        return EBUSY;
    if (!altq_is_attached(q))
        return 0;
    q->altq_type = 0;
    q->altq_disc = nullptr;
    q->altq_enqueue = nullptr;
    q->altq_dequeue = nullptr;
    q->altq_request = nullptr;
    q->altq_clfier = nullptr;
    q->altq_classify = nullptr;
    __atomic_store_n(&q->altq_flags, q->altq_flags & (ALTQF_READY | ALTQF_CNDTNING), __ATOMIC_RELEASE);
    return 0;
}

int altq_enable(struct ifq *q)
{
    if (!queue_ready(q))
        return ENXIO;
    if (altq_is_enabled(q))
        return 0;
    // The classifier is optional, but the three queue operations are not.
    if (!altq_is_attached(q) || q->altq_enqueue == nullptr || q->altq_dequeue == nullptr || q->altq_request == nullptr)
        return ENXIO;
    queue_section lock(q);
    ifq_purge(q);  // the plain list is in force: every packet waiting there goes
    ALTQ_ASSERT(q->ifq_len == 0);
    int flags = q->altq_flags | ALTQF_ENABLED;
    if (q->altq_clfier != nullptr)
        flags |= ALTQF_CLASSIFY;
    // The release store makes the earlier writes visible to a reader that loads these flags with
    // acquire.
    __atomic_store_n(&q->altq_flags, flags, __ATOMIC_RELEASE);
    ifq_set_discipline(q, &ifq_altq);
    return 0;
}

// Leaves the discipline attached, so altq_enable can start it again without a new attach.
int altq_disable(struct ifq *q)
{
    if (!altq_is_enabled(q))
        return 0;
    queue_section lock(q);
    // Has to come before the switch to the plain list, which could not reach packets held in the
    // discipline's own queues.
    ifq_purge(q);  // through the discipline's request
    ALTQ_ASSERT(q->ifq_len == 0);
    __atomic_store_n(&q->altq_flags, q->altq_flags & ~(ALTQF_ENABLED | ALTQF_CLASSIFY), __ATOMIC_RELEASE);
    ifq_set_discipline(q, &ifq_fifo);
    return 0;
}

void *altq_lookup(const char *name, int type)
{
    struct ifnet *ifp = ifunit(name);
    // Type 0 is refused because a detached queue also has type 0 and would otherwise match.
    if (ifp == nullptr || type == 0 || ifp->if_snd.altq_type != type)
        return nullptr;
    return ifp->if_snd.altq_disc;
}

void altq_assert(const char *file, int line, const char *failedexpr)
{
    log(LOG_CRIT, "altq assertion \"%s\" failed: file \"%s\", line %d\n", failedexpr, file, line);
    panic("altq assertion");
}

int altq_auth(struct lwp *l, int req)
{
    return kauth_authorize_network(l != nullptr ? l->l_cred : nullptr, KAUTH_NETWORK_ALTQ, req, nullptr, nullptr,
                                   nullptr);
}

// ---- Interface departures ------------------------------------------------------------------------

void altq_watch_interfaces(void)
{
    if (watching)
        return;
    if (pfil_add_hook(interface_departs, nullptr, PFIL_IFNET, &if_pfil) == 0)
        watching = true;
}

// A second registration for a type overwrites the first, so repeating it is harmless. An
// out-of-range type stores nothing.
void altq_on_ifgone(int type, altq_ifgone_fn fn)
{
    if (type >= 0 && type < ALTQT_MAX)
        ifgone[type] = fn;
    altq_watch_interfaces();
}

// ---- The packet-filter module's interface --------------------------------------------------------

uint32_t altq_pfstate_register(int type, void *state)
{
    for (unsigned tries = 0; tries < kPfStates; tries++) {
        // The remainder wraps the numbering and skips 0: 5 becomes 6, and 256 becomes 1.
        pf_serial = pf_serial % kPfStates + 1;  // 1 .. kPfStates
        unsigned slot = pf_serial - 1;
        // A null state marks a free slot, so callers must register a non-null pointer.
        if (pf_states[slot].state == nullptr) {
            pf_states[slot] = {type, state};
            return pf_serial;
        }
    }
    // All 256 slots were tried and taken; 0 is the "none" handle.
    return 0;
}

// The type has to match too, so a handle of one discipline is not read as another's state.
void *altq_pfstate_find(uint32_t handle, int type)
{
    if (handle < 1 || handle > kPfStates || pf_states[handle - 1].type != type)
        return nullptr;
    return pf_states[handle - 1].state;
}

void altq_pfstate_forget(uint32_t handle)
{
    if (handle >= 1 && handle <= kPfStates)
        pf_states[handle - 1] = {};
}

// The table does not move, so a callback may forget the handle it is being called for.
void altq_pfstate_foreach(int type, void (*fn)(void *state, void *arg), void *arg)
{
    for (const pf_state &s : pf_states)
        if (s.state != nullptr && s.type == type)
            fn(s.state, arg);
}

// Belongs between disabling a discipline and freeing its state, as in wfq_ifdetach, so senders
// still using that state finish first.
void altq_grace(void)
{
    if (!ex_multithread())
        return;
    quiesce_all();
    unquiesce_all();
}

int altq_add(struct pf_queue_spec *a)
{
    // An empty queue name means the record describes the interface's discipline itself; otherwise
    // it describes one queue.
    if (a->qname[0] != '\0')
        return altq_add_queue(a);
    // The clock is set up before any discipline is created, and a zero rate stops the system here.
    init_machclk();
    if (machclk_freq == 0)
        panic("altq_add: no CPU clock");
    switch (a->scheduler) {
    case ALTQT_CBQ:
        return cbq_add_altq(a);
    case ALTQT_HFSC:
        return hfsc_add_altq(a);
    case ALTQT_PRIQ:
        return priq_add_altq(a);
    default:
        return ENXIO;
    }
}

int altq_remove(struct pf_queue_spec *a)
{
    if (a->qname[0] != '\0')
        return altq_remove_queue(a);
    switch (a->scheduler) {
    case ALTQT_CBQ:
        return cbq_remove_altq(a);
    case ALTQT_HFSC:
        return hfsc_remove_altq(a);
    case ALTQT_PRIQ:
        return priq_remove_altq(a);
    default:
        return ENXIO;
    }
}

int altq_add_queue(struct pf_queue_spec *a)
{
    switch (a->scheduler) {
    case ALTQT_CBQ:
        return cbq_add_queue(a);
    case ALTQT_HFSC:
        return hfsc_add_queue(a);
    case ALTQT_PRIQ:
        return priq_add_queue(a);
    default:
        return ENXIO;
    }
}

int altq_remove_queue(struct pf_queue_spec *a)
{
    switch (a->scheduler) {
    case ALTQT_CBQ:
        return cbq_remove_queue(a);
    case ALTQT_HFSC:
        return hfsc_remove_queue(a);
    case ALTQT_PRIQ:
        return priq_remove_queue(a);
    default:
        return ENXIO;
    }
}

int altq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes)
{
    switch (a->scheduler) {
    case ALTQT_CBQ:
        return cbq_getqstats(a, ubuf, nbytes);
    case ALTQT_HFSC:
        return hfsc_getqstats(a, ubuf, nbytes);
    case ALTQT_PRIQ:
        return priq_getqstats(a, ubuf, nbytes);
    default:
        return ENXIO;
    }
}

int altq_pfattach(struct pf_queue_spec *a)
{
    switch (a->scheduler) {
    // No scheduler counts as success here, whereas altq_add and altq_remove answer ENXIO.
    case ALTQT_NONE:
        return 0;
    case ALTQT_CBQ:
        return cbq_pfattach(a);
    case ALTQT_HFSC:
        return hfsc_pfattach(a);
    case ALTQT_PRIQ:
        return priq_pfattach(a);
    default:
        return ENXIO;
    }
}

int altq_pfdetach(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(a->ifname);
    if (ifp == nullptr)
        return EINVAL;
    struct ifq *q = &ifp->if_snd;
    void *state = altq_pfstate_find(a->altq_disc, a->scheduler);
    // Only the state named by the record is detached; if the queue runs something else it is left
    // alone. The state and its handle outlive this call.
    if (state == nullptr || state != q->altq_disc)
        return 0;
    if (altq_is_enabled(q))
        if (int err = altq_disable(q))
            return err;
    return altq_detach(q);
}

}  // extern "C"

// PRIQ: strict priorities over drop-tail, RED or RIO class queues; the "priq" device and the
// packet-filter module's functions.
#include "sys/altq/altq_priq.h"

#include <cerrno>
#include <cstring>

#include "sys/altq/altq_dev.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Applied by class_create when a request gives a qlimit of 0 or less, so a class queue never has a
// limit of zero.
constexpr int kDefaultLimit = 50;

// Holds the states made through priq_ifattach. States made by priq_add_altq are registered with
// altq_pfstate_register instead and are not linked here, which is why priq_ifgone has to walk both
// sets.
struct priq_if *pif_list;

// Holds the send-queue lock for a scope. It keeps its own copy of the ifq pointer, so the unlock
// does not read the state again; callers still close the scope before they free the state.
struct locked {
    explicit locked(struct priq_if *p) : ifq_(p->pif_ifq) { altq_queue_lock(ifq_); }
    ~locked() { altq_queue_unlock(ifq_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    struct ifq *ifq_;
};

// Tells whether this state's packets are counted in ifq_len. A state may exist without being
// attached or enabled, and pif_ifq is null in a packet-filter state whose interface has gone.
bool enabled_here(const struct priq_if *pif)
{
    return pif->pif_ifq != nullptr && pif->pif_ifq->altq_disc == pif && altq_is_enabled(pif->pif_ifq);
}

// Frees every packet of the class, counted as drops (send-queue lock held).
void class_purge(struct priq_if *pif, struct priq_class *cl)
{
    int n = 0;
    // Packets are taken with _getq directly, past RED and RIO, so their averages do not see the
    // queue drain; red_purged and rio_purged tell them afterwards.
    while (struct mbuf *m = _getq(cl->cl_q)) {
        cl->cl_dropcnt.packets++;
        cl->cl_dropcnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        m_freem(m);
        n++;
    }
    ALTQ_ASSERT(qlen(cl->cl_q) == 0);
    if (cl->cl_red != nullptr)
        red_purged(cl->cl_red);
    if (cl->cl_rio != nullptr)
        rio_purged(cl->cl_rio);
    // ifq_len is the sum over all classes, and priq_dequeue gives up when it reads 0, so what
    // leaves here must be subtracted. While another discipline is attached the count is not ours
    // to change.
    if (enabled_here(pif))
        pif->pif_ifq->ifq_len -= n;
}

// Scans down from the top slot and stops at the first class found. With classes at 1 and 4 the
// result is 4; after the one at 4 goes it is 1, and with none left -1.
void recompute_maxpri(struct priq_if *pif)
{
    pif->pif_maxpri = -1;
    for (int p = PRIQ_MAXPRI - 1; p >= 0; p--)
        if (pif->pif_classes[p] != nullptr) {
            pif->pif_maxpri = p;
            return;
        }
}

// Linear search by handle, from pif_maxpri down. pif_maxpri must therefore be no lower than the
// highest occupied slot, or the class there could not be found. Handle 0 means no class and is
// refused at once.
struct priq_class *class_of(struct priq_if *pif, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (int p = pif->pif_maxpri; p >= 0; p--) {
        struct priq_class *cl = pif->pif_classes[p];
        if (cl != nullptr && cl->cl_handle == handle)
            return cl;
    }
    return nullptr;
}

// A handle no class has: pri + 1 when free (a class moved by modify may hold it).
uint32_t free_handle(struct priq_if *pif, int pri)
{
    if (class_of(pif, static_cast<uint32_t>(pri) + 1) == nullptr)
        return static_cast<uint32_t>(pri) + 1;
    // Example: the class with handle 3 moves from priority 2 to 5, then a new one is added at 2.
    // Handle 3 is taken, so the scan hands out 1 if that is free. The caller has an empty slot, so
    // at most PRIQ_MAXPRI - 1 handles are in use and one of the PRIQ_MAXPRI candidates is free.
    for (uint32_t h = 1; h <= PRIQ_MAXPRI; h++)
        if (class_of(pif, h) == nullptr)
            return h;
    return 0;
}

// Creates the class at pri, or re-creates the one there (its packets and RED/RIO state go).
struct priq_class *class_create(struct priq_if *pif, int pri, int qlimit, int flags, uint32_t handle)
{
    struct priq_class *cl = pif->pif_classes[pri];
    // Re-creating keeps the structure, its queue header, its period count and its packet counters,
    // so pointers such as pif_default stay valid. This path allocates neither structure, so it
    // cannot return null.
    if (cl != nullptr) {
        if (!qempty(cl->cl_q))
            class_purge(pif, cl);
        red_destroy(cl->cl_red);
        rio_destroy(cl->cl_rio);
        // Cleared because the new flags may ask for neither, or the allocation below may fail;
        // class_purge and stats_of would otherwise follow freed pointers.
        cl->cl_red = nullptr;
        cl->cl_rio = nullptr;
    } else {
        cl = static_cast<struct priq_class *>(malloc_bsd(sizeof(struct priq_class), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (cl == nullptr)
            return nullptr;
        cl->cl_q = static_cast<class_queue_t *>(malloc_bsd(sizeof(class_queue_t), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (cl->cl_q == nullptr) {
            free_bsd(cl, M_DEVBUF);
            return nullptr;
        }
    }
    pif->pif_classes[pri] = cl;
    // The flag only sets the default. Re-creating the default class without it leaves pif_default
    // pointing at that class.
    if (flags & PRCF_DEFAULTCLASS)
        pif->pif_default = cl;
    qlimit(cl->cl_q) = qlimit > 0 ? qlimit : kDefaultLimit;
    // Starts as drop-tail and changes only once the RED or RIO state exists. If that allocation
    // fails the class still works as drop-tail, and add_packet and class_getq never use a null
    // state.
    qtype(cl->cl_q) = Q_DROPTAIL;
    qlen(cl->cl_q) = 0;
    qtail(cl->cl_q) = nullptr;
    cl->cl_flags = flags;
    cl->cl_pri = pri;
    if (pri > pif->pif_maxpri)
        pif->pif_maxpri = pri;
    cl->cl_pif = pif;
    cl->cl_handle = handle;
    if (flags & (PRCF_RED | PRCF_RIO)) {
        int mtu = pif->pif_ifq->altq_ifp != nullptr ? pif->pif_ifq->altq_ifp->if_mtu : 1500;
        // The time one full-sized packet takes at the configured bandwidth; RED uses it to work
        // out how far its average decays over an idle spell.
        int pkttime = altq_pkttime_us(mtu, pif->pif_bandwidth);
        int red_flags = 0;
        if (flags & PRCF_ECN)
            red_flags |= REDF_ECN;
        if (flags & PRCF_CLEARDSCP)
            red_flags |= RIOF_CLEARDSCP;
        // RIO wins when both flags are set.
        if (flags & PRCF_RIO) {
            cl->cl_rio = rio_alloc(0, nullptr, red_flags, pkttime);
            if (cl->cl_rio != nullptr)
                qtype(cl->cl_q) = Q_RIO;
        } else {
            cl->cl_red = red_alloc(0, 0, red_limit_share(qlimit(cl->cl_q), 10), red_limit_share(qlimit(cl->cl_q), 30), red_flags, pkttime);
            if (cl->cl_red != nullptr)
                qtype(cl->cl_q) = Q_RED;
        }
    }
    return cl;
}

// Unhooks the class from everything that can reach it (filters, slot, pif_maxpri, default) and
// then frees it. The caller holds the send-queue lock where the interface is still in use.
void class_destroy(struct priq_if *pif, struct priq_class *cl)
{
    // Filters carry a token made from the handle. Were they left, a later class given the same
    // handle would receive this one's traffic.
    acc_discard_filters(&pif->pif_classifier, altq_token(cl->cl_handle), 0);
    if (!qempty(cl->cl_q))
        class_purge(pif, cl);
    if (pif->pif_classes[cl->cl_pri] == cl)
        pif->pif_classes[cl->cl_pri] = nullptr;
    // Must follow the clearing of the slot, or the scan would find the class that is going away.
    recompute_maxpri(pif);
    if (pif->pif_default == cl)
        pif->pif_default = nullptr;
    red_destroy(cl->cl_red);
    rio_destroy(cl->cl_rio);
    free_bsd(cl->cl_q, M_DEVBUF);
    free_bsd(cl, M_DEVBUF);
}

// Empties the state but keeps it usable: the classifier table stays initialised and pif_maxpri
// ends at -1. state_free does not free classes, so this has to run before it whenever classes may
// exist.
void clear_interface(struct priq_if *pif)
{
    acc_discard_filters(&pif->pif_classifier, nullptr, 1);
    for (int p = 0; p < PRIQ_MAXPRI; p++)
        if (struct priq_class *cl = pif->pif_classes[p])
            class_destroy(pif, cl);
}

// ---- The send-queue operations ---------------------------------------------------------------------

int add_packet(struct priq_class *cl, struct mbuf *m, struct altq_pktattr *pa)
{
    int len = m->m_pkthdr.len;  // RED and RIO free what they drop
    int r = 0;
    // RED and RIO apply the queue limit and free a refused packet themselves; the drop-tail
    // branches do both here. In either case a negative result means the packet is already gone.
    if (qtype(cl->cl_q) == Q_RIO) {
        r = rio_addq(cl->cl_rio, cl->cl_q, m, pa);
    } else if (qtype(cl->cl_q) == Q_RED) {
        r = red_addq(cl->cl_red, cl->cl_q, m, pa);
    } else if (qlen(cl->cl_q) >= qlimit(cl->cl_q)) {
        m_freem(m);
        r = -1;
    } else {
        if (cl->cl_flags & PRCF_CLEARDSCP)
            write_dsfield(m, pa, 0);
        _addq(cl->cl_q, m);
    }
    // Class drops are counted here for all three queue types, next to the counters RED keeps for
    // itself.
    if (r < 0) {
        cl->cl_dropcnt.packets++;
        cl->cl_dropcnt.bytes += static_cast<uint64_t>(len);
    }
    return r;
}

// Takes ownership of the packet: on success it is queued, on ENOBUFS it has been freed. The class
// comes from the packet's tag, else from the classifier's result, else it is the default class.
int priq_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *pif = static_cast<struct priq_if *>(ifq->altq_disc);
    if (!(m->m_flags & M_PKTHDR)) {
        log(LOG_ERR, "altq: packet for %s does not have pkthdr\n",
            ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?");
        m_freem(m);
        return ENOBUFS;
    }
    struct priq_class *cl = nullptr;
    if (struct m_tag *t = m_tag_find(m, PACKET_TAG_ALTQ_QID, nullptr); t != nullptr && t->m_tag_len >= 4) {
        uint32_t qid;
        // The queue id is the first four bytes of the tag, copied out so that the tag data need
        // not be aligned. A tag wins over the classifier even when its id matches no class; such a
        // packet goes to the default.
        std::memcpy(&qid, m_tag_data(t), sizeof qid);
        cl = class_of(pif, qid);
    } else if ((ifq->altq_flags & ALTQF_CLASSIFY) && pa != nullptr) {
        cl = class_of(pif, altq_token_handle(pa->pattr_class));
    }
    if (cl == nullptr)
        cl = pif->pif_default;
    // Possible while enabled, since deleting the default class sets pif_default to null.
    if (cl == nullptr) {
        m_freem(m);
        return ENOBUFS;
    }
    if (add_packet(cl, m, pa) < 0)
        return ENOBUFS;
    // Counted only after the class accepted the packet; priq_dequeue and class_purge take it off
    // again.
    ifq->ifq_len++;
    return 0;
}

// Must pick the same discipline as add_packet, because RED notes in its dequeue that the queue has
// run empty and needs that to age its average.
struct mbuf *class_getq(struct priq_class *cl)
{
    if (qtype(cl->cl_q) == Q_RIO)
        return rio_getq(cl->cl_rio, cl->cl_q);
    if (qtype(cl->cl_q) == Q_RED)
        return red_getq(cl->cl_red, cl->cl_q);
    return _getq(cl->cl_q);
}

struct mbuf *priq_dequeue(struct ifq *ifq, int op)
{
    auto *pif = static_cast<struct priq_if *>(ifq->altq_disc);
    if (ifq->ifq_len == 0)
        return nullptr;
    // Lower priorities are reached only when the classes above have nothing to give, so a busy
    // high class can starve them.
    for (int p = pif->pif_maxpri; p >= 0; p--) {
        struct priq_class *cl = pif->pif_classes[p];
        if (cl == nullptr || qempty(cl->cl_q))
            continue;
        // A poll leaves the packet queued and touches neither counters nor RED state. A removal
        // picks the same packet as long as nothing changes in between, which the caller has to
        // ensure.
        if (op == ALTDQ_POLL)
            return qhead(cl->cl_q);
        struct mbuf *m = class_getq(cl);
        if (m == nullptr)
            continue;
        ifq->ifq_len--;
        // Counts how often the class has been drained, reported as period in the statistics.
        if (qempty(cl->cl_q))
            cl->cl_period++;
        cl->cl_xmitcnt.packets++;
        cl->cl_xmitcnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        return m;
    }
    return nullptr;
}

// Only a purge does anything; other requests are accepted and ignored.
int priq_request(struct ifq *ifq, int req, void *)
{
    auto *pif = static_cast<struct priq_if *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        for (struct priq_class *cl : pif->pif_classes)
            if (cl != nullptr && !qempty(cl->cl_q))
                class_purge(pif, cl);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

// ---- States --------------------------------------------------------------------------------------

struct priq_if *state_alloc(struct ifq *ifq, uint32_t bandwidth)
{
    auto *pif = static_cast<struct priq_if *>(malloc_bsd(sizeof(struct priq_if), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (pif == nullptr)
        return nullptr;
    pif->pif_ifq = ifq;
    pif->pif_bandwidth = bandwidth;
    // Zeroed memory would read as priority 0 being present. With -1 the loops over priorities do
    // not run until a class is created.
    pif->pif_maxpri = -1;
    acc_table_init(&pif->pif_classifier);
    return pif;
}

void state_free(struct priq_if *pif)
{
    acc_table_fini(&pif->pif_classifier);
    free_bsd(pif, M_DEVBUF);
}

// Walks the links rather than the nodes, so the head needs no special case. A state that is not on
// the list is left alone.
void list_remove(struct priq_if *pif)
{
    for (struct priq_if **pp = &pif_list; *pp != nullptr; pp = &(*pp)->pif_next)
        if (*pp == pif) {
            *pp = pif->pif_next;
            return;
        }
}

void priq_ifgone(struct ifnet *ifp);

struct priq_if *priq_find(char *name)
{
    return static_cast<struct priq_if *>(altq_lookup(altq_ifname(name), ALTQT_PRIQ));
}

int priq_ifattach(struct altq_ifreq_arg *r)
{
    struct ifnet *ifp = ifunit(altq_ifname(r->ifname));
    if (ifp == nullptr)
        return ENXIO;
    // The request's arg is the bandwidth in bits per second, used later for the RED and RIO packet
    // time.
    struct priq_if *pif = state_alloc(&ifp->if_snd, r->arg);
    if (pif == nullptr)
        return ENOMEM;
    pif->pif_next = pif_list;
    pif_list = pif;
    altq_on_ifgone(ALTQT_PRIQ, priq_ifgone);
    int err = altq_attach(&ifp->if_snd, ALTQT_PRIQ, pif, priq_enqueue, priq_dequeue, priq_request,
                          &pif->pif_classifier, acc_classify);
    // No class can exist yet, so unlinking and freeing the state undoes everything.
    if (err != 0) {
        list_remove(pif);
        state_free(pif);
    }
    return err;
}

// Stops the queue first and frees last, so the enqueue and dequeue functions are no longer
// attached when the classes go. If the detach fails, the state stays on the list with its classes,
// and priqclose depends on that.
int priq_ifdetach(struct priq_if *pif)
{
    struct ifq *ifq = pif->pif_ifq;
    int err = 0;
    if (ifq->altq_disc == pif) {
        altq_disable(ifq);
        altq_grace();
        err = altq_detach(ifq);
        if (err != 0)
            return err;
    }
    {
        locked lock(pif);
        clear_interface(pif);
    }
    list_remove(pif);
    state_free(pif);
    return 0;
}

void stats_of(const struct priq_class *cl, struct priq_classstats *sp)
{
    // Fields not filled below read as 0, such as the red entries of a drop-tail class. RED fills
    // only red[0], while RIO is given the whole array.
    std::memset(sp, 0, sizeof *sp);
    sp->class_handle = cl->cl_handle;
    sp->qlength = static_cast<uint32_t>(qlen(cl->cl_q));
    sp->qlimit = static_cast<uint32_t>(qlimit(cl->cl_q));
    sp->period = cl->cl_period;
    sp->xmit_packets = cl->cl_xmitcnt.packets;
    sp->xmit_bytes = cl->cl_xmitcnt.bytes;
    sp->drop_packets = cl->cl_dropcnt.packets;
    sp->drop_bytes = cl->cl_dropcnt.bytes;
    sp->qtype = qtype(cl->cl_q);
    if (cl->cl_red != nullptr)
        red_getstats(cl->cl_red, &sp->red[0]);
    if (cl->cl_rio != nullptr)
        rio_getstats(cl->cl_rio, sp->red);
}

int priq_getstats_cmd(struct priq_class_stats *r)
{
    struct priq_if *pif = priq_find(r->ifname);
    if (pif == nullptr)
        return EBADF;
    int maxpri;
    {
        locked lock(pif);
        maxpri = pif->pif_maxpri;
    }
    r->maxpri = maxpri;
    // Entry p of the client's array is priority p, and empty priorities are sent as zeroes, so the
    // client needs room for maxpri + 1 entries. With no class maxpri is -1 and nothing is copied.
    for (int p = 0; p <= maxpri; p++) {
        struct priq_classstats st{};
        {
            // The lock covers one class at a time and is released before altq_copyout, which may
            // fault on the client's memory. Entries can therefore come from slightly different
            // moments.
            locked lock(pif);
            if (struct priq_class *cl = pif->pif_classes[p])
                stats_of(cl, &st);
        }
        if (int err = altq_copyout(&st, r->stats + static_cast<uint32_t>(p) * sizeof st, sizeof st))
            return err;
    }
    return 0;
}

int priq_add_class_cmd(struct priq_add_class *r)
{
    struct priq_if *pif = priq_find(r->ifname);
    if (pif == nullptr)
        return EBADF;
    if (r->pri < 0 || r->pri >= PRIQ_MAXPRI)
        return EINVAL;
    locked lock(pif);
    if (pif->pif_classes[r->pri] != nullptr)
        return EBUSY;
    uint32_t handle = free_handle(pif, r->pri);
    if (class_create(pif, r->pri, r->qlimit, r->flags, handle) == nullptr)
        return ENOMEM;
    r->class_handle = handle;
    return 0;
}

int priq_modify_class_cmd(struct priq_modify_class *r)
{
    struct priq_if *pif = priq_find(r->ifname);
    if (pif == nullptr)
        return EBADF;
    if (r->pri < 0 || r->pri >= PRIQ_MAXPRI)
        return EINVAL;
    locked lock(pif);
    struct priq_class *cl = class_of(pif, r->class_handle);
    if (cl == nullptr)
        return EINVAL;
    if (pif->pif_classes[r->pri] != nullptr && pif->pif_classes[r->pri] != cl)
        return EEXIST;
    // The class is moved before class_create runs, so that it is found at the new priority and
    // reused; class_create then updates cl_pri. Its handle is kept, so filters that name it still
    // match.
    if (cl->cl_pri != r->pri) {
        pif->pif_classes[cl->cl_pri] = nullptr;
        pif->pif_classes[r->pri] = cl;
        recompute_maxpri(pif);
    }
    if (class_create(pif, r->pri, r->qlimit, r->flags, cl->cl_handle) == nullptr)
        return ENOMEM;
    recompute_maxpri(pif);
    return 0;
}

// Frees the device's states for this interface. Packet-filter states are emptied but stay
// registered, since that module still holds their number.
void priq_ifgone(struct ifnet *ifp)
{
    struct priq_if **pp = &pif_list;
    while (*pp != nullptr) {
        struct priq_if *pif = *pp;
        if (pif->pif_ifq == &ifp->if_snd) {
            *pp = pif->pif_next;
            clear_interface(pif);
            state_free(pif);
        } else {
            pp = &pif->pif_next;
        }
    }
    altq_pfstate_foreach(
        ALTQT_PRIQ,
        [](void *state, void *arg) {
            auto *pif = static_cast<struct priq_if *>(state);
            if (pif->pif_ifq == &static_cast<struct ifnet *>(arg)->if_snd) {
                clear_interface(pif);
                // Marks the state as orphaned: the queue functions then answer EINVAL, and
                // priq_remove_altq frees it without touching the queue.
                pif->pif_ifq = nullptr;
            }
        },
        ifp);
}

// altq_disc in the spec is a registered number, not a pointer; it is turned back into a state on
// each call.
struct priq_if *pf_state(const struct pf_queue_spec *a)
{
    return static_cast<struct priq_if *>(altq_pfstate_find(a->altq_disc, ALTQT_PRIQ));
}

}  // namespace

extern "C" {

int priqopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_PRIQ, priq_ifgone);
    return 0;
}

int priqclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (pif_list != nullptr) {
        struct priq_if *pif = pif_list;
        int err = priq_ifdetach(pif);
        if (err != 0) {
            // Remembers the first error but goes on with the remaining states.
            if (first == 0)
                first = err;
            // After a failed detach the state is still at the head, and the loop would not end
            // unless it is unlinked here.
            if (pif_list == pif) {
                pif_list = pif->pif_next;
                {
                    locked lock(pif);
                    clear_interface(pif);
                }
                state_free(pif);
            }
        }
    }
    return first;
}

int priqioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Statistics can be read without the privilege the other commands need.
    if (cmd != PRIQ_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_PRIQ))
            return err;
    switch (cmd) {
    case PRIQ_IF_ATTACH:
        return priq_ifattach(static_cast<struct altq_ifreq_arg *>(data));
    case PRIQ_IF_DETACH:
    case PRIQ_ENABLE:
    case PRIQ_DISABLE:
    case PRIQ_CLEAR: {
        struct priq_if *pif = priq_find(static_cast<struct altq_ifreq_arg *>(data)->ifname);
        if (pif == nullptr)
            return EBADF;
        switch (cmd) {
        case PRIQ_IF_DETACH:
            return priq_ifdetach(pif);
        case PRIQ_ENABLE:
            // Without a default class, packets that match no other class would be dropped.
            if (pif->pif_default == nullptr) {
                log(LOG_ERR, "priq: no default class\n");
                return EINVAL;
            }
            return altq_enable(pif->pif_ifq);
        case PRIQ_DISABLE:
            return altq_disable(pif->pif_ifq);
        default: {
            locked lock(pif);
            clear_interface(pif);
            return 0;
        }
        }
    }
    case PRIQ_ADD_CLASS:
        return priq_add_class_cmd(static_cast<struct priq_add_class *>(data));
    case PRIQ_DEL_CLASS: {
        auto *r = static_cast<struct priq_delete_class *>(data);
        struct priq_if *pif = priq_find(r->ifname);
        if (pif == nullptr)
            return EBADF;
        locked lock(pif);
        struct priq_class *cl = class_of(pif, r->handle);
        if (cl == nullptr)
            return EINVAL;
        class_destroy(pif, cl);
        return 0;
    }
    case PRIQ_MOD_CLASS:
        return priq_modify_class_cmd(static_cast<struct priq_modify_class *>(data));
    case PRIQ_ADD_FILTER: {
        auto *r = static_cast<struct priq_add_filter *>(data);
        struct priq_if *pif = priq_find(r->ifname);
        if (pif == nullptr)
            return EBADF;
        locked lock(pif);
        struct priq_class *cl = class_of(pif, r->class_handle);
        if (cl == nullptr)
            return EINVAL;
        // The filter stores a token of the handle, not a pointer, so it survives the class being
        // moved or re-created by modify.
        return acc_add_filter(&pif->pif_classifier, &r->filter, altq_token(cl->cl_handle), &r->filter_handle);
    }
    case PRIQ_DEL_FILTER: {
        auto *r = static_cast<struct priq_delete_class *>(data);
        struct priq_if *pif = priq_find(r->ifname);
        if (pif == nullptr)
            return EBADF;
        return acc_delete_filter(&pif->pif_classifier, r->handle);
    }
    case PRIQ_GETSTATS:
        return priq_getstats_cmd(static_cast<struct priq_class_stats *>(data));
    default:
        return EINVAL;
    }
}

int priq_pfattach(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    struct priq_if *pif = pf_state(a);
    if (ifp == nullptr || pif == nullptr || pif->pif_ifq != &ifp->if_snd)
        return EINVAL;
    // No classifier is passed: these packets name their class by the queue id in their tag.
    return altq_attach(&ifp->if_snd, ALTQT_PRIQ, pif, priq_enqueue, priq_dequeue, priq_request, nullptr, nullptr);
}

int priq_add_altq(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    if (ifp == nullptr)
        return EINVAL;
    if (!(ifp->if_snd.altq_flags & ALTQF_READY))
        return ENODEV;
    struct priq_if *pif = state_alloc(&ifp->if_snd, a->ifbandwidth);
    if (pif == nullptr)
        return ENOMEM;
    uint32_t h = altq_pfstate_register(ALTQT_PRIQ, pif);
    // 0 is the registry's failure value, so a stored altq_disc of 0 stands for no state.
    if (h == 0) {
        state_free(pif);
        return ENOMEM;
    }
    altq_on_ifgone(ALTQT_PRIQ, priq_ifgone);
    a->altq_disc = h;
    return 0;
}

int priq_remove_altq(struct pf_queue_spec *a)
{
    struct priq_if *pif = pf_state(a);
    if (pif == nullptr)
        return EINVAL;
    altq_pfstate_forget(a->altq_disc);
    a->altq_disc = 0;
    if (pif->pif_ifq != nullptr) {
        if (pif->pif_ifq->altq_disc == pif) {
            altq_disable(pif->pif_ifq);
            altq_detach(pif->pif_ifq);
        }
        locked lock(pif);
        clear_interface(pif);
    }
    state_free(pif);
    return 0;
}

int priq_add_queue(struct pf_queue_spec *a)
{
    struct priq_if *pif = pf_state(a);
    if (pif == nullptr || pif->pif_ifq == nullptr)
        return EINVAL;
    // Queue id 0 is refused because class_of treats it as no class, and such a queue could never
    // be found.
    if (a->priority >= PRIQ_MAXPRI || a->qid == 0)
        return EINVAL;
    locked lock(pif);
    // Queue ids become class handles and must be unique in the state, since class_of returns the
    // first match from the highest priority down.
    if (pif->pif_classes[a->priority] != nullptr || class_of(pif, a->qid) != nullptr)
        return EBUSY;
    int32_t flags;
    std::memcpy(&flags, a->options, sizeof flags);
    if (class_create(pif, a->priority, a->qlimit, flags, a->qid) == nullptr)
        return ENOMEM;
    return 0;
}

int priq_remove_queue(struct pf_queue_spec *a)
{
    struct priq_if *pif = pf_state(a);
    if (pif == nullptr || pif->pif_ifq == nullptr)
        return EINVAL;
    locked lock(pif);
    struct priq_class *cl = class_of(pif, a->qid);
    if (cl == nullptr)
        return EINVAL;
    class_destroy(pif, cl);
    return 0;
}

int priq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes)
{
    auto *pif = static_cast<struct priq_if *>(altq_lookup(altq_ifname(a->ifname), ALTQT_PRIQ));
    if (pif == nullptr)
        return EBADF;
    if (ubuf == nullptr || *nbytes < static_cast<int>(sizeof(struct priq_classstats)))
        return EINVAL;
    struct priq_classstats st;
    {
        locked lock(pif);
        struct priq_class *cl = class_of(pif, a->qid);
        if (cl == nullptr)
            return EINVAL;
        stats_of(cl, &st);
    }
    std::memcpy(ubuf, &st, sizeof st);
    *nbytes = sizeof st;
    return 0;
}

}  // extern "C"

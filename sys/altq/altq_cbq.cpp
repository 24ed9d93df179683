// CBQ: the send-queue operations over the link-sharing engine, the "cbq" device's commands
// and the packet-filter module's functions.
#include "sys/altq/altq_cbq.h"

#include <cerrno>
#include <cstring>

#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Joins an interface's send queue to the class tree of the rmc engine and manages that tree for
// two users, the device commands and the packet-filter functions. A cbq_state_t holds the engine's
// interface state, a table of classes and a filter table. On enqueue, a packet's tag or classifier
// token is turned into a class by cbq_class_of, and rmc_queue_packet takes the packet;
// rmc_dequeue_next picks what leaves. cbq_qlen and ifq_len count the same packets while CBQ is in
// force and must change together. Classes change under the send-queue lock, except when an
// interface departs.
constexpr int kMaxQueue = 200;

// States made by the device; the packet-filter module's states are reached through registered
// handles instead.
cbq_state_t *cbq_list;

const char *ifname_of(const struct ifq *ifq)
{
    return ifq->altq_ifp != nullptr ? ifq->altq_ifp->if_xname : "?";
}

// ---- The send-queue operations ---------------------------------------------------------------------

int cbq_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *pa)
{
    auto *cbqp = static_cast<cbq_state_t *>(ifq->altq_disc);
    if (!(m->m_flags & M_PKTHDR)) {
        log(LOG_ERR, "altq: packet for %s does not have pkthdr\n", ifname_of(ifq));
        m_freem(m);
        return ENOBUFS;
    }
    struct rm_class *cl = nullptr;
    // A tag decides alone: when its qid names no class, the packet goes to the default class and
    // the classifier's token is not tried. The length check covers the four bytes copied.
    if (struct m_tag *t = m_tag_find(m, PACKET_TAG_ALTQ_QID, nullptr); t != nullptr && t->m_tag_len >= 4) {
        uint32_t qid;
        std::memcpy(&qid, m_tag_data(t), sizeof qid);
        cl = cbq_class_of(cbqp, qid);
    } else if ((ifq->altq_flags & ALTQF_CLASSIFY) && pa != nullptr) {
        cl = cbq_class_of(cbqp, altq_token_handle(pa->pattr_class));
    }
    // Also reached when the class was deleted between classifying and this lookup.
    if (cl == nullptr)
        cl = cbqp->ifnp.default_;
    if (cl == nullptr) {
        m_freem(m);
        return ENOBUFS;
    }
    if (rmc_queue_packet(cl, m, pa) != 0)
        return ENOBUFS;  // counted in the class
    cbqp->cbq_qlen++;
    ifq->ifq_len++;
    return 0;
}

struct mbuf *cbq_dequeue(struct ifq *ifq, int op)
{
    auto *cbqp = static_cast<cbq_state_t *>(ifq->altq_disc);
    struct mbuf *m = rmc_dequeue_next(&cbqp->ifnp, op);
    // A poll leaves the packet queued, so the counts and the class usage move only on
    // ALTDQ_REMOVE.
    if (m != nullptr && op == ALTDQ_REMOVE) {
        cbqp->cbq_qlen--;
        ifq->ifq_len--;
        rmc_update_class_util(&cbqp->ifnp);
    }
    return m;
}

void purge_classes(cbq_state_t *cbqp)
{
    for (struct rm_class *cl : cbqp->cbq_class_tbl)
        if (cl != nullptr)
            rmc_dropall(cl);
    cbqp->cbq_qlen = 0;
}

int cbq_request(struct ifq *ifq, int req, void *)
{
    auto *cbqp = static_cast<cbq_state_t *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        purge_classes(cbqp);
        // When CBQ is not in force, ifq_len counts the plain FIFO's packets and is left alone.
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

// The engine's restart, with the send-queue lock held: the start routine takes it over.
void cbqrestart(struct ifq *ifq)
{
    struct ifnet *ifp = ifq->altq_ifp;
    auto *cbqp = static_cast<cbq_state_t *>(ifq->altq_disc);
    // cbqp is read only after the type check has shown that altq_disc is a CBQ state. There is
    // nothing to start when no packet is queued or while the driver has IFF_OACTIVE set.
    if (altq_is_enabled(ifq) && cbqp != nullptr && ifq->altq_type == ALTQT_CBQ && ifp != nullptr &&
        ifp->if_start != nullptr && !(ifp->if_flags2 & IFF2_NOSTART) && cbqp->cbq_qlen > 0 &&
        !(ifp->if_flags & IFF_OACTIVE)) {
        ifp->if_start(ifp);
        return;
    }
    // The start routine was not called, so the lock is still this function's to release.
    altq_queue_unlock(ifq);
}

// ---- States and classes ------------------------------------------------------------------------------

cbq_state_t *state_alloc(struct ifq *ifq)
{
    auto *cbqp = static_cast<cbq_state_t *>(malloc_bsd(sizeof(cbq_state_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (cbqp == nullptr)
        return nullptr;
    callout_init(&cbqp->cbq_callout);
    acc_table_init(&cbqp->cbq_classifier);
    cbqp->cbq_ifq = ifq;
    return cbqp;
}

void state_free(cbq_state_t *cbqp)
{
    acc_table_fini(&cbqp->cbq_classifier);
    free_bsd(cbqp, M_DEVBUF);
}

void unlink_class_pointers(cbq_state_t *cbqp, struct rm_class *cl)
{
    for (struct rm_class *&slot : cbqp->cbq_class_tbl)
        if (slot == cl)
            slot = nullptr;
    if (cbqp->ifnp.root_ == cl)
        cbqp->ifnp.root_ = nullptr;
    if (cbqp->ifnp.default_ == cl)
        cbqp->ifnp.default_ = nullptr;
    if (cbqp->ifnp.ctl_ == cl)
        cbqp->ifnp.ctl_ = nullptr;
}

// Destroys one class that has no children (send-queue lock held).
void class_destroy(cbq_state_t *cbqp, struct rm_class *cl)
{
    // Done while cl can still be read for its handle; filters hold the token, not the pointer.
    acc_discard_filters(&cbqp->cbq_classifier, altq_token(cl->stats_.handle), 0);
    // Its packets go with it: the queue's count must say so while the discipline runs it.
    int n = qlen(cl->q_);
    cbqp->cbq_qlen -= n;
    if (cbqp->cbq_ifq != nullptr && cbqp->cbq_ifq->altq_disc == cbqp && altq_is_enabled(cbqp->cbq_ifq))
        cbqp->cbq_ifq->ifq_len -= n;
    // From here on cl is only compared as an address; unlink_class_pointers must not read through
    // it.
    rmc_delete_class(&cbqp->ifnp, cl);
    unlink_class_pointers(cbqp, cl);
}

// Every filter, then the classes, leaves first.
void clear_hierarchy(cbq_state_t *cbqp)
{
    acc_discard_filters(&cbqp->cbq_classifier, nullptr, 1);
    bool again = true;
    while (again) {
        again = false;
        for (struct rm_class *cl : cbqp->cbq_class_tbl) {
            if (cl == nullptr)
                continue;
            // With the root in slot 1, its child in 2 and a grandchild in 3, three passes destroy
            // slot 3, then 2, then 1. This relies on rmc_delete_class taking the class off its
            // parent's children_; otherwise the loop would not end.
            if (cl->children_ == nullptr)
                class_destroy(cbqp, cl);
            else
                again = true;
        }
    }
}

// first must be 0 or 1, as the scan goes on from the slot after it. The device starts at 1 because
// there the slot number is the handle, and handle 0 means no class. Returns -1 when no slot is
// free.
int free_slot(const cbq_state_t *cbqp, int first)
{
    if (cbqp->cbq_class_tbl[first] == nullptr)
        return first;
    for (int i = first == 0 ? 1 : 2; i < CBQ_MAX_CLASSES; i++)
        if (cbqp->cbq_class_tbl[i] == nullptr)
            return i;
    return -1;
}

bool npb_ok(uint32_t npb)
{
    return npb >= 1 && npb <= RM_NS_PER_BYTE_MAX;
}

// The common form of the device's class spec and the packet filter's options, so that make_class
// serves both.
struct class_params {
    int pri;
    uint32_t npb;
    int maxq;
    uint32_t maxidle;
    int minidle;
    uint32_t offtime;
    int pktsize;
    int flags;
};

// The class as the engine makes it: a new root (rmc_init) or a class under its parent.
int make_class(cbq_state_t *cbqp, const class_params &p, struct rm_class *parent, struct rm_class *borrow, int slot,
               uint32_t handle)
{
    struct rm_class *cl;
    // A root uses neither parent, borrow, priority nor packet size; rmc_init leaves the new class
    // in ifnp.root_, where it is picked up.
    if ((p.flags & CBQCLF_CLASSMASK) == CBQCLF_ROOTCLASS) {
        if (int err = rmc_init(cbqp->cbq_ifq, &cbqp->ifnp, p.npb, cbqrestart, p.maxq, RM_MAXQUEUED, p.maxidle,
                               p.minidle, p.offtime, p.flags))
            return err;
        cl = cbqp->ifnp.root_;
    } else {
        cl = rmc_newclass(p.pri, &cbqp->ifnp, p.npb, rmc_delay_action, p.maxq, parent, borrow, p.maxidle, p.minidle,
                          p.offtime, p.pktsize, p.flags);
        if (cl == nullptr)
            return ENOMEM;
    }
    // Reached only on success, so a failure leaves the table as it was. The caller must pass an
    // empty slot, or the class in it would be lost from the table.
    cbqp->cbq_class_tbl[slot] = cl;
    cl->stats_.handle = handle;
    cl->stats_.depth = static_cast<uint32_t>(cl->depth_);
    if ((p.flags & CBQCLF_CLASSMASK) == CBQCLF_DEFCLASS)
        cbqp->ifnp.default_ = cl;
    if ((p.flags & CBQCLF_CLASSMASK) == CBQCLF_CTLCLASS)
        cbqp->ifnp.ctl_ = cl;
    return 0;
}

void class_stats(const struct rm_class *cl, struct cbq_classstats *sp)
{
    // The whole structure is copied out later, so padding and RED entries that are not filled must
    // not carry stack leftovers.
    std::memset(sp, 0, sizeof *sp);
    sp->handle = cl->stats_.handle;
    sp->depth = static_cast<uint32_t>(cl->depth_);
    sp->xmit_packets = cl->stats_.xmit_cnt.packets;
    sp->xmit_bytes = cl->stats_.xmit_cnt.bytes;
    sp->drop_packets = cl->stats_.drop_cnt.packets;
    sp->drop_bytes = cl->stats_.drop_cnt.bytes;
    sp->over = cl->stats_.over;
    sp->borrows = cl->stats_.borrows;
    sp->overactions = cl->stats_.overactions;
    sp->delays = cl->stats_.delays;
    sp->priority = cl->pri_;
    sp->maxidle = cl->maxidle_;
    sp->minidle = cl->minidle_;
    sp->offtime = cl->offtime_;
    sp->qmax = qlimit(cl->q_);
    sp->ns_per_byte = static_cast<int32_t>(cl->ns_per_byte_);
    sp->wrr_allot = cl->w_allotment_;
    sp->qcnt = qlen(cl->q_);
    sp->avgidle = cl->avgidle_;
    sp->qtype = qtype(cl->q_);
    if (qtype(cl->q_) == Q_RED && cl->red_ != nullptr)
        red_getstats(cl->red_, &sp->red[0]);
    else if (qtype(cl->q_) == Q_RIO && cl->rio_ != nullptr)
        rio_getstats(cl->rio_, sp->red);
}

// ---- Device commands ------------------------------------------------------------------------------

struct locked {
    // Keeps the queue rather than the state for the unlock. cbq_ifq must not be null; the
    // packet-filter functions check that first, since a departed interface leaves it null.
    explicit locked(cbq_state_t *c) : ifq_(c->cbq_ifq) { altq_queue_lock(ifq_); }
    ~locked() { altq_queue_unlock(ifq_); }
    // A copy would unlock the same queue twice.
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    struct ifq *ifq_;
};

void cbq_ifgone(struct ifnet *ifp);

cbq_state_t *cbq_find(char *name)
{
    return static_cast<cbq_state_t *>(altq_lookup(altq_ifname(name), ALTQT_CBQ));
}

int cbq_ifattach(char *name)
{
    struct ifnet *ifp = ifunit(altq_ifname(name));
    if (ifp == nullptr || !(ifp->if_snd.altq_flags & ALTQF_READY))
        return ENXIO;
    cbq_state_t *cbqp = state_alloc(&ifp->if_snd);
    if (cbqp == nullptr)
        return ENOMEM;
    int err = altq_attach(&ifp->if_snd, ALTQT_CBQ, cbqp, cbq_enqueue, cbq_dequeue, cbq_request,
                          &cbqp->cbq_classifier, acc_classify);
    if (err != 0) {
        state_free(cbqp);
        return err;
    }
    // Listed only after altq_attach succeeded, so the error path has nothing to unlink.
    cbqp->cbq_next = cbq_list;
    cbq_list = cbqp;
    altq_on_ifgone(ALTQT_CBQ, cbq_ifgone);
    return 0;
}

void list_remove(cbq_state_t *cbqp)
{
    for (cbq_state_t **pp = &cbq_list; *pp != nullptr; pp = &(*pp)->cbq_next)
        if (*pp == cbqp) {
            *pp = cbqp->cbq_next;
            return;
        }
}

// The order matters: disabling purges the queued packets and puts the FIFO back, the grace wait
// lets a classification in progress finish, and only then do filters and classes go. The state is
// freed last, after the queue and cbq_list have let go of it.
int cbq_ifdetach(cbq_state_t *cbqp)
{
    struct ifq *ifq = cbqp->cbq_ifq;
    int err = 0;
    if (ifq->altq_disc == cbqp) {
        altq_disable(ifq);
        altq_grace();  // a sender may still be classifying with the table
        {
            locked lock(cbqp);
            clear_hierarchy(cbqp);
        }
        err = altq_detach(ifq);
    } else {
        locked lock(cbqp);
        clear_hierarchy(cbqp);
    }
    list_remove(cbqp);
    state_free(cbqp);
    return err;
}

int cbq_enable(cbq_state_t *cbqp, const char *name)
{
    bool missing = false;
    // Each missing class is logged before the command fails, so one attempt shows them all.
    if (cbqp->ifnp.root_ == nullptr) {
        log(LOG_ERR, "No Root Class for %s\n", name);
        missing = true;
    }
    if (cbqp->ifnp.default_ == nullptr) {
        log(LOG_ERR, "No Default Class for %s\n", name);
        missing = true;
    }
    if (cbqp->ifnp.ctl_ == nullptr) {
        log(LOG_ERR, "No Control Class for %s\n", name);
        missing = true;
    }
    if (missing)
        return EINVAL;
    // Nothing is queued while CBQ is not in force; once enabled, senders count packets in.
    if (!altq_is_enabled(cbqp->cbq_ifq)) {
        locked lock(cbqp);
        cbqp->cbq_qlen = 0;
    }
    return altq_enable(cbqp->cbq_ifq);
}

int cbq_add_class_cmd(struct cbq_add_class *acp)
{
    cbq_state_t *cbqp = cbq_find(acp->ifname);
    if (cbqp == nullptr)
        return EBADF;
    const struct cbq_class_spec &s = acp->spec;
    if (s.priority >= RM_MAXPRIO || s.maxq > kMaxQueue || !npb_ok(s.nano_sec_per_byte))
        return EINVAL;
    int kind = s.flags & CBQCLF_CLASSMASK;
    // Held from the lookups through make_class, so that parent and slot still hold when they are
    // used.
    locked lock(cbqp);
    struct rm_class *parent = cbq_class_of(cbqp, s.parent_class_handle);
    struct rm_class *borrow = cbq_class_of(cbqp, s.borrow_class_handle);
    if (parent == nullptr && kind != CBQCLF_ROOTCLASS) {
        log(LOG_ERR, "cbq_add_class: no parent class!\n");
        return EINVAL;
    }
    // A class borrows from its parent or not at all; a borrow handle that names no class counts as
    // none.
    if (borrow != nullptr && borrow != parent) {
        log(LOG_ERR, "cbq_add_class: borrow class != parent\n");
        return EINVAL;
    }
    if (kind == CBQCLF_ROOTCLASS && cbqp->ifnp.root_ != nullptr)
        return EINVAL;
    // The slot becomes the handle: the first class in an empty table gets 1, the next 2. The
    // number of a deleted class is given out again.
    int slot = free_slot(cbqp, 1);
    if (slot < 0)
        return EINVAL;
    class_params p{static_cast<int>(s.priority), s.nano_sec_per_byte, static_cast<int>(s.maxq), s.maxidle, s.minidle,
                   s.offtime, static_cast<int>(s.pktsize), s.flags};
    if (int err = make_class(cbqp, p, parent, borrow, slot, static_cast<uint32_t>(slot)))
        return err;
    acp->class_handle = static_cast<uint32_t>(slot);
    return 0;
}

int cbq_modify_class_cmd(struct cbq_add_class *acp)
{
    cbq_state_t *cbqp = cbq_find(acp->ifname);
    if (cbqp == nullptr)
        return EBADF;
    const struct cbq_class_spec &s = acp->spec;
    locked lock(cbqp);
    struct rm_class *cl = cbq_class_of(cbqp, acp->class_handle);
    if (cl == nullptr || s.maxq > kMaxQueue || !npb_ok(s.nano_sec_per_byte))
        return EINVAL;
    // Priority, parent, borrow class and flags in the spec are ignored; they stay as they were
    // when the class was made.
    return rmc_modclass(cl, s.nano_sec_per_byte, static_cast<int>(s.maxq), s.maxidle, s.minidle, s.offtime,
                        static_cast<int>(s.pktsize));
}

int cbq_delete_class_cmd(struct altq_handle_req *r)
{
    cbq_state_t *cbqp = cbq_find(r->ifname);
    if (cbqp == nullptr)
        return EBADF;
    locked lock(cbqp);
    struct rm_class *cl = cbq_class_of(cbqp, r->handle);
    if (cl == nullptr || cl->children_ != nullptr)
        return EINVAL;
    class_destroy(cbqp, cl);
    return 0;
}

int cbq_add_filter_cmd(struct altq_add_filter *r)
{
    cbq_state_t *cbqp = cbq_find(r->ifname);
    if (cbqp == nullptr)
        return EBADF;
    locked lock(cbqp);
    struct rm_class *cl = cbq_class_of(cbqp, r->handle);
    if (cl == nullptr)
        return EINVAL;
    // The filter stores the class's token, by which class_destroy later finds and discards it.
    return acc_add_filter(&cbqp->cbq_classifier, &r->filter, altq_token(cl->stats_.handle), &r->filter_handle);
}

// nclasses is the room for entries on the way in and the number written on the way out. Empty
// slots are skipped and entries packed: with classes in slots 1, 2 and 5 and room for 10, entries
// 0 to 2 are filled and nclasses becomes 3.
int cbq_getstats_cmd(struct cbq_getstats *r)
{
    cbq_state_t *cbqp = cbq_find(r->ifname);
    if (cbqp == nullptr)
        return EBADF;
    if (r->nclasses <= 0)
        return EINVAL;
    int n = 0;
    for (int i = 0; i < CBQ_MAX_CLASSES && n < r->nclasses; i++) {
        struct cbq_classstats st;
        {
            // Covers one class at a time and is released before altq_copyout, so the entries need
            // not show the same moment. The continue for an empty slot releases it as well.
            locked lock(cbqp);
            struct rm_class *cl = cbqp->cbq_class_tbl[i];
            if (cl == nullptr)
                continue;
            class_stats(cl, &st);
        }
        if (int err = altq_copyout(&st, r->stats + static_cast<uint32_t>(n) * sizeof st, sizeof st))
            return err;
        n++;
    }
    r->nclasses = n;
    return 0;
}

// A departing interface: its device states go; a packet-filter state keeps its handle, empty.
void cbq_ifgone(struct ifnet *ifp)
{
    cbq_state_t **pp = &cbq_list;
    while (*pp != nullptr) {
        cbq_state_t *cbqp = *pp;
        if (cbqp->cbq_ifq == &ifp->if_snd) {
            *pp = cbqp->cbq_next;
            // No lock is taken, as the hook runs with other threads quiesced.
            clear_hierarchy(cbqp);
            state_free(cbqp);
        } else {
            pp = &cbqp->cbq_next;
        }
    }
    altq_pfstate_foreach(
        ALTQT_CBQ,
        [](void *state, void *arg) {
            auto *cbqp = static_cast<cbq_state_t *>(state);
            if (cbqp->cbq_ifq == &static_cast<struct ifnet *>(arg)->if_snd) {
                clear_hierarchy(cbqp);
                // Marks the interface as gone: adding or removing a queue then returns EINVAL, and
                // cbq_remove_altq only frees the state.
                cbqp->cbq_ifq = nullptr;
            }
        },
        ifp);
}

// ---- The packet-filter module's states ----------------------------------------------------------------

cbq_state_t *pf_state(const struct pf_queue_spec *a)
{
    return static_cast<cbq_state_t *>(altq_pfstate_find(a->altq_disc, ALTQT_CBQ));
}

}  // namespace

extern "C" {

// Tries the slot given by the low eight bits, then the whole table. Packet-filter qids 5 and 0x105
// both want slot 5; the later one is put elsewhere and found by the scan. The caller must hold the
// send-queue lock, or the class could be deleted while in use.
struct rm_class *cbq_class_of(cbq_state_t *cbqp, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    struct rm_class *cl = cbqp->cbq_class_tbl[handle & 0xff];
    if (cl != nullptr && cl->stats_.handle == handle)
        return cl;
    for (struct rm_class *c : cbqp->cbq_class_tbl)
        if (c != nullptr && c->stats_.handle == handle)
            return c;
    return nullptr;
}

int cbqopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_CBQ, cbq_ifgone);
    return 0;
}

int cbqclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    // cbq_ifdetach unlinks its state even when it returns an error, so the loop ends.
    while (cbq_list != nullptr) {
        int err = cbq_ifdetach(cbq_list);
        if (err != 0 && first == 0)
            first = err;
    }
    return first;
}

int cbqioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    if (cmd != CBQ_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_CBQ))
            return err;
    switch (cmd) {
    case CBQ_IF_ATTACH:
        return cbq_ifattach(static_cast<struct altq_ifreq *>(data)->ifname);
    case CBQ_IF_DETACH:
    case CBQ_ENABLE:
    case CBQ_DISABLE:
    case CBQ_CLEAR_HIERARCHY: {
        char *name = static_cast<struct altq_ifreq *>(data)->ifname;
        cbq_state_t *cbqp = cbq_find(name);
        if (cbqp == nullptr)
            return EBADF;
        if (cmd == CBQ_IF_DETACH)
            return cbq_ifdetach(cbqp);
        if (cmd == CBQ_ENABLE)
            return cbq_enable(cbqp, name);
        if (cmd == CBQ_DISABLE)
            return altq_disable(cbqp->cbq_ifq);
        // The state stays attached; class_destroy takes the lost packets off the counts.
        locked lock(cbqp);
        clear_hierarchy(cbqp);
        return 0;
    }
    case CBQ_ADD_CLASS:
        return cbq_add_class_cmd(static_cast<struct cbq_add_class *>(data));
    case CBQ_DEL_CLASS:
        return cbq_delete_class_cmd(static_cast<struct altq_handle_req *>(data));
    case CBQ_MODIFY_CLASS:
        return cbq_modify_class_cmd(static_cast<struct cbq_add_class *>(data));
    case CBQ_ADD_FILTER:
        return cbq_add_filter_cmd(static_cast<struct altq_add_filter *>(data));
    case CBQ_DEL_FILTER: {
        auto *r = static_cast<struct altq_handle_req *>(data);
        cbq_state_t *cbqp = cbq_find(r->ifname);
        if (cbqp == nullptr)
            return EBADF;
        return acc_delete_filter(&cbqp->cbq_classifier, r->handle);
    }
    case CBQ_GETSTATS:
        return cbq_getstats_cmd(static_cast<struct cbq_getstats *>(data));
    default:
        return EINVAL;
    }
}

// Installs a state made by cbq_add_altq, provided it was made for this interface. No classifier is
// given: the packet's qid tag names its class.
int cbq_pfattach(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    cbq_state_t *cbqp = pf_state(a);
    if (ifp == nullptr || cbqp == nullptr || cbqp->cbq_ifq != &ifp->if_snd)
        return EINVAL;
    return altq_attach(&ifp->if_snd, ALTQT_CBQ, cbqp, cbq_enqueue, cbq_dequeue, cbq_request, nullptr, nullptr);
}

// Makes and registers the state without installing it, which is left to cbq_pfattach. The record
// receives a handle, never the pointer.
int cbq_add_altq(struct pf_queue_spec *a)
{
    struct ifnet *ifp = ifunit(altq_ifname(a->ifname));
    if (ifp == nullptr)
        return EINVAL;
    if (!(ifp->if_snd.altq_flags & ALTQF_READY))
        return ENODEV;
    cbq_state_t *cbqp = state_alloc(&ifp->if_snd);
    if (cbqp == nullptr)
        return ENOMEM;
    uint32_t h = altq_pfstate_register(ALTQT_CBQ, cbqp);
    if (h == 0) {
        state_free(cbqp);
        return ENOMEM;
    }
    altq_on_ifgone(ALTQT_CBQ, cbq_ifgone);
    a->altq_disc = h;
    return 0;
}

int cbq_remove_altq(struct pf_queue_spec *a)
{
    cbq_state_t *cbqp = pf_state(a);
    if (cbqp == nullptr)
        return EINVAL;
    // Forgotten first, so that the handle can no longer lead to a state about to be freed.
    altq_pfstate_forget(a->altq_disc);
    a->altq_disc = 0;
    // Null once the interface has departed; cbq_ifgone has then cleared the classes, and there is
    // no queue to lock.
    if (cbqp->cbq_ifq != nullptr) {
        if (cbqp->cbq_ifq->altq_disc == cbqp) {
            altq_disable(cbqp->cbq_ifq);
            altq_detach(cbqp->cbq_ifq);
        }
        locked lock(cbqp);
        clear_hierarchy(cbqp);
    }
    state_free(cbqp);
    return 0;
}

int cbq_add_queue(struct pf_queue_spec *a)
{
    cbq_state_t *cbqp = pf_state(a);
    if (cbqp == nullptr || cbqp->cbq_ifq == nullptr || a->qid == 0)
        return EINVAL;
    struct cbq_opts opts;
    std::memcpy(&opts, a->options, sizeof opts);
    if (a->priority >= RM_MAXPRIO || !npb_ok(opts.ns_per_byte))
        return EINVAL;
    locked lock(cbqp);
    if (cbq_class_of(cbqp, a->qid) != nullptr)
        return EINVAL;
    // Prefers the slot that cbq_class_of tries first. When it is taken, slot 0 is allowed too,
    // because here the handle is the qid and not the slot.
    int slot = static_cast<int>(a->qid & 0xff);
    if (cbqp->cbq_class_tbl[slot] != nullptr)
        slot = free_slot(cbqp, 0);
    if (slot < 0)
        return EINVAL;
    struct rm_class *parent = cbq_class_of(cbqp, a->parent_qid);
    int kind = opts.flags & CBQCLF_CLASSMASK;
    if (parent == nullptr && kind != CBQCLF_ROOTCLASS) {
        log(LOG_ERR, "cbq_add_queue: no parent class!\n");
        return EINVAL;
    }
    // Borrowing is asked for by flag, and the lender is the parent.
    struct rm_class *borrow = (opts.flags & CBQCLF_BORROW) ? parent : nullptr;
    if (kind == CBQCLF_ROOTCLASS && (parent != nullptr || cbqp->ifnp.root_ != nullptr))
        return EINVAL;
    // Stricter than the device command, where a later default class takes the place of the earlier
    // one.
    if (kind == CBQCLF_DEFCLASS && cbqp->ifnp.default_ != nullptr)
        return EINVAL;
    if (kind != 0 && kind != CBQCLF_ROOTCLASS && kind != CBQCLF_DEFCLASS)
        return EINVAL;
    class_params p{a->priority, opts.ns_per_byte, a->qlimit, opts.maxidle, opts.minidle, opts.offtime,
                   static_cast<int>(opts.pktsize), opts.flags};
    // The qid becomes the handle, so packets tagged with it reach this class.
    return make_class(cbqp, p, parent, borrow, slot, a->qid);
}

int cbq_remove_queue(struct pf_queue_spec *a)
{
    cbq_state_t *cbqp = pf_state(a);
    if (cbqp == nullptr || cbqp->cbq_ifq == nullptr)
        return EINVAL;
    locked lock(cbqp);
    struct rm_class *cl = cbq_class_of(cbqp, a->qid);
    if (cl == nullptr || cl->children_ != nullptr)
        return EINVAL;
    class_destroy(cbqp, cl);
    return 0;
}

// Reads the state running on the named interface, not the one behind the record's handle, so a
// state that is not attached gives EBADF. The buffer must hold one whole cbq_classstats, and
// nbytes returns the size written.
int cbq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes)
{
    cbq_state_t *cbqp = static_cast<cbq_state_t *>(altq_lookup(altq_ifname(a->ifname), ALTQT_CBQ));
    if (cbqp == nullptr)
        return EBADF;
    if (*nbytes < static_cast<int>(sizeof(struct cbq_classstats)) || ubuf == nullptr)
        return EINVAL;
    struct cbq_classstats st;
    {
        locked lock(cbqp);
        struct rm_class *cl = cbq_class_of(cbqp, a->qid);
        if (cl == nullptr)
            return EINVAL;
        class_stats(cl, &st);
    }
    std::memcpy(ubuf, &st, sizeof st);
    *nbytes = sizeof st;
    return 0;
}

}  // extern "C"

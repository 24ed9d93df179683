// Bridge tables: the per-thread slots, the shared and private member lists and forwarding
// tables, the spreading of additions, two-pass removal, learning through bridgeintrq, aging.
#include <cerrno>
#include <cstring>

#include "sys/bridge/bridge.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netif/ether_wire.h"

extern "C" {

// Array of bridge_nslots slots, aligned within the block kept in bridge_threads_raw. It stays null
// when no slots are configured.
struct bridge_slot *bridge_threads;
int bridge_nslots;
struct bridge_softc *bridge_list;
// Carries two kinds of mbuf: MT_CONTROL ones holding a learn_request, and BPDUs. Its links and
// counters are edited here under stk_ctl.pkt_ex, not bridge_ex.
struct intrq bridgeintrq;
// Guards the pending-add and removal lists of every view and the counts inside each record. The
// shared lists are changed without it by the stack context, and a slot walks its own private lists
// without it.
ex_lock_t bridge_ex = EX_LOCK_INITIALIZER;
struct tpass_reminfo bif_tpass_reminfo;
struct tpass_reminfo brt_tpass_reminfo;
struct pool bridge_rtnode_pool;
// Size of one member record including its trailing array of per-slot links, so it grows with
// bridge_nslots and is fixed once bridgeattach has run.
size_t bif_malloc_item_size;
size_t brt_pool_item_size;

}  // extern "C"

namespace {

void *bridge_threads_raw;

// What a learn request carries (the mbuf's data); the receiving interface is its rcvif.
struct learn_request {
    // A bare pointer with no reference held: the bridge may be gone when the request is served, so
    // bridge_intr_input compares it with bridge_list before following it.
    struct bridge_softc *sc;
    uint32_t setflags;
    uint8_t flags;
    uint8_t addr[6];
};

// Entries come from their pool while at least two fit a page; with many slots their links
// make them larger, and they come from the general allocator instead.
bool brt_from_pool;

void *brt_alloc()
{
    return brt_from_pool ? pool_get(&bridge_rtnode_pool, 0) : malloc_bsd(brt_pool_item_size, M_DEVBUF, 0);
}

void brt_free(void *brt)
{
    // The choice must match the one made in brt_alloc, so brt_from_pool may not change once an
    // entry exists; bridgeattach sets it before bridges can be created.
    if (brt_from_pool)
        pool_put(&bridge_rtnode_pool, brt);
    else
        free_bsd(brt, M_DEVBUF);
}

int slot_index(const struct work_thread *wtp)
{
    // A thread that is untracked, lacks WT_BRIDGE or holds no slot yields -1. Callers must test
    // for that before using the result to index a view or a link array.
    if (wtp == nullptr || !(wtp->flags & WT_BRIDGE) || wtp->bridge_slot == nullptr)
        return -1;
    return static_cast<int>(static_cast<const struct bridge_slot *>(wtp->bridge_slot)->index);
}

bool in_stack_context(const struct work_thread *wtp) { return wtp != nullptr && wtp->stk_context; }

// The _self operations run inside a deferral section; a depth that wrapped is a broken stack.
void check_deferral(const struct work_thread *wtp, int check, int from)
{
    if (wtp != nullptr && wtp->intr_defer <= 0)
        panic("bridge: unexpected context: cur: %d  from: %d", check, from);
}

struct bridge_thread_view *view_at(struct bridge_softc *sc, int i) { return &sc->sc_views[i]; }

// The release store pairs with the acquire load in bridge_view_fresh: a thread that sees the flag
// also sees the list changes made before it was set.
void mark_work(struct bridge_thread_view *v) { __atomic_store_n(&v->work, 1, __ATOMIC_RELEASE); }

int addr_cmp(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, ETHER_ADDR_LEN); }

// The clock publishes mono_time from any thread that reads it.
int32_t now_sec() { return static_cast<int32_t>(__atomic_load_n(&mono_time.tv_sec, __ATOMIC_RELAXED)); }

uint32_t brtcnt_get(const struct bridge_softc *sc) { return __atomic_load_n(&sc->sc_brtcnt, __ATOMIC_RELAXED); }
void brtcnt_add(struct bridge_softc *sc, int d)
{
    // A plain read followed by an atomic store is enough because additions and removals come from
    // one context at a time; the atomic is for receive threads reading through brtcnt_get. A d of
    // -1 wraps as unsigned, so 5 + 0xffffffff gives 4.
    __atomic_store_n(&sc->sc_brtcnt, sc->sc_brtcnt + static_cast<uint32_t>(d), __ATOMIC_RELAXED);
}

// Pushes obj on a view's pending-add list: the view's one count covers both of its lists.
void push_pending_add(struct tpass_head *add, struct tpass_head *rem, void *obj, const struct tpass_reminfo *ri, int i)
{
    tpass_push(add, obj, ri, i);
    // tpass_push has counted the object on the add list, so that count moves over to the removal
    // list's head. Code that takes an object off the add list must therefore lower rem's count, as
    // the refresh and start_rem_unowned do.
    add->count--;
    rem->count++;
    static_cast<struct tpass_counts *>(obj)->pending_ins++;
}

// Private member list of view i.
void priv_member_push(struct bridge_thread_view *v, struct bridge_member *bif, int i)
{
    // The link at index i belongs to slot i alone, so one member sits in the private lists of
    // several slots at once.
    auto &l = bif->bif_links[i].priv;
    l.next = v->priv_members;
    if (l.next != nullptr)
        l.next->bif_links[i].priv.prevp = &l.next;
    l.prevp = &v->priv_members;
    v->priv_members = bif;
}

void priv_member_unlink(struct bridge_member *bif, int i)
{
    auto &l = bif->bif_links[i].priv;
    // A null prevp means the member is not in this slot's list. That makes a second unlink
    // harmless, and it is why prevp is cleared below.
    if (l.prevp == nullptr)
        return;
    if (l.next != nullptr)
        l.next->bif_links[i].priv.prevp = l.prevp;
    *l.prevp = l.next;
    l.next = nullptr;
    l.prevp = nullptr;
}

void priv_rt_unlink(struct bridge_rtnode *brt, int i)
{
    auto &h = brt->brt_links[i].hash;
    // The hash chain and the list are tested separately, each by its own prevp, so an entry linked
    // in neither passes through unchanged.
    if (h.prevp != nullptr) {
        if (h.next != nullptr)
            h.next->brt_links[i].hash.prevp = h.prevp;
        *h.prevp = h.next;
        h.next = nullptr;
        h.prevp = nullptr;
    }
    auto &l = brt->brt_links[i].list;
    if (l.prevp != nullptr) {
        if (l.next != nullptr)
            l.next->brt_links[i].list.prevp = l.prevp;
        *l.prevp = l.next;
        l.next = nullptr;
        l.prevp = nullptr;
    }
}

// Links brt into view i's private table (descending address order) and list.
void priv_rt_insert(struct bridge_softc *sc, struct bridge_rtnode *brt, int i)
{
    struct bridge_thread_view *v = view_at(sc, i);
    struct bridge_rtnode **pp = &v->priv_hash[brt->brt_bucket];
    while (*pp != nullptr) {
        int d = addr_cmp(brt->brt_addr, (*pp)->brt_addr);
        if (d == 0)
            panic("rtnode self cache out of sync");
        // The chain runs from high to low addresses, so the first smaller one marks the place. In
        // a chain 30, 20, 10 a new 25 passes 30, stops at 20 and goes in between.
        if (d > 0)
            break;
        pp = &(*pp)->brt_links[i].hash.next;
    }
    auto &h = brt->brt_links[i].hash;
    h.next = *pp;
    if (h.next != nullptr)
        h.next->brt_links[i].hash.prevp = &h.next;
    h.prevp = pp;
    *pp = brt;
    auto &l = brt->brt_links[i].list;
    l.next = v->priv_list;
    if (l.next != nullptr)
        l.next->brt_links[i].list.prevp = &l.next;
    l.prevp = &v->priv_list;
    v->priv_list = brt;
}

void bif_thread_decref(void *obj, int i) { priv_member_unlink(static_cast<struct bridge_member *>(obj), i); }
void brt_thread_decref(void *obj, int i) { priv_rt_unlink(static_cast<struct bridge_rtnode *>(obj), i); }

void free_done_members(struct tpass_head *done, int i)
{
    for (void *p = done->first, *next; p != nullptr; p = next) {
        // The link lives inside the record, so the next pointer has to be read before the record
        // is freed.
        next = tpass_link_of(p, &bif_tpass_reminfo, i)->next;
        free_bsd(p, M_DEVBUF);
    }
    done->first = nullptr;
}

void free_done_entries(struct tpass_head *done, int i)
{
    for (void *p = done->first, *next; p != nullptr; p = next) {
        next = tpass_link_of(p, &brt_tpass_reminfo, i)->next;
        brt_free(p);
    }
    done->first = nullptr;
}

// Removal by a caller without a slot: the same passes as tpass_start_rem, with no own list to
// drain; the record is freed here when no slot holds it.
bool start_rem_unowned(void *obj, struct tpass_head *heads, const struct tpass_reminfo *ri, struct work_thread *wtp)
{
    ex_section guard(ri->lock, wtp);
    auto *c = static_cast<struct tpass_counts *>(obj);
    for (int i = 0; i < ri->nthreads; i++) {
        struct tpass_head *h = tpass_head_of(heads, ri, i);
        // No pending link means slot i has already taken the record into its private lists, so it
        // goes on that slot's removal list and the slot must let go of it first. Otherwise the
        // slot never saw it and the pending add is simply cancelled.
        if (tpass_link_of(obj, ri, i)->prevp == nullptr) {
            tpass_push(h, obj, ri, i);
            c->pending_rem++;
        } else {
            tpass_unlink(obj, ri, i);
            c->pending_ins--;
            h->count--;
        }
    }
    // Each slot still pending was cancelled above, so a count left over means that the links and
    // the counts disagree.
    if (c->pending_ins != 0)
        panic("tpass: creating while destroying.\n");
    // With four slots of which three took the record, pending_ins falls from 1 to 0 and
    // pending_rem is 3: the result is false and the record lives until those slots drain. If none
    // took it, the result is true and the caller frees it.
    return c->pending_rem == 0;
}

// Drains view i's removal lists with bridge_ex held; the freed records go on the done lists.
void drain_view_locked(struct bridge_softc *sc, int i, struct tpass_head *mdone, struct tpass_head *rdone)
{
    // The head passed is the one in view 0; the head of view i is found from it by the stride held
    // in the reminfo, the size of a view.
    tpass_drain_locked(&sc->sc_views[0].mrem, mdone, i, &bif_tpass_reminfo);
    tpass_drain_locked(&sc->sc_views[0].rrem, rdone, i, &brt_tpass_reminfo);
}

struct done_lists {
    struct tpass_head m{}, r{};
    int i;
    explicit done_lists(int idx) : i(idx) {}
    void free_all()
    {
        // Call this after bridge_ex is released. No slot holds these records any more, so freeing
        // them needs no lock and would only lengthen the time it is held.
        free_done_members(&m, i);
        free_done_entries(&r, i);
    }
};

// Removes a record from every slot: tpass_start_rem with the caller's own slot, or the
// unowned passes; frees what no slot holds any more, and tells the other slots.
void remove_everywhere(struct bridge_softc *sc, void *obj, bool member, struct work_thread *wtp)
{
    const struct tpass_reminfo *ri = member ? &bif_tpass_reminfo : &brt_tpass_reminfo;
    struct tpass_head *heads = member ? &sc->sc_views[0].mrem : &sc->sc_views[0].rrem;
    int own = slot_index(wtp);
    // With no slots there are no private copies to wait for, so the record goes at once.
    if (ri->nthreads == 0) {
        if (member)
            free_bsd(obj, M_DEVBUF);
        else
            brt_free(obj);
        return;
    }
    if (own >= 0) {
        struct tpass_head done;
        // The done list can hold more than obj: records removed earlier by other threads may have
        // been waiting for this slot to let go.
        tpass_start_rem(obj, heads, &done, own, ri);
        if (member)
            free_done_members(&done, own);
        else
            free_done_entries(&done, own);
    } else if (start_rem_unowned(obj, heads, ri, wtp)) {
        if (member)
            free_bsd(obj, M_DEVBUF);
        else
            brt_free(obj);
    }
    // The flag is raised after the lists have changed. A slot that drained in between just makes
    // one extra, empty pass.
    for (int i = 0; i < bridge_nslots; i++)
        if (i != own)
            mark_work(view_at(sc, i));
}

}  // namespace

extern "C" {

// ---- Slots ----

int bridge_pre_main_init(void)
{
    int n = stk_ctl.nslots > 0 ? stk_ctl.nslots : 0;
    bridge_nslots = n;
    if (n == 0)
        return 0;
    size_t size = static_cast<size_t>(n) * sizeof(struct bridge_slot) + 63;
    bridge_threads_raw = malloc_bsd(size, M_DEVBUF, M_ZERO);
    if (bridge_threads_raw == nullptr)
        return ENOMEM;
    // Rounds up to a 64-byte boundary, for which the 63 spare bytes were added: a block at 0x1010
    // gives 0x1040. The raw pointer is kept because that is what has to be freed.
    auto a = (reinterpret_cast<uintptr_t>(bridge_threads_raw) + 63) & ~static_cast<uintptr_t>(63);
    bridge_threads = reinterpret_cast<struct bridge_slot *>(a);
    for (int i = 0; i < n; i++)
        bridge_threads[i].index = static_cast<uint32_t>(i);
    return 0;
}

void bridge_pre_main_fini(void)
{
    if (bridge_threads_raw != nullptr)
        free_bsd(bridge_threads_raw, M_DEVBUF);
    bridge_threads_raw = nullptr;
    bridge_threads = nullptr;
    bridge_nslots = 0;
}

// Callers: the process's first thread (untracked) or the stack-context holder.
static bool may_change_slots()
{
    struct work_thread *wtp = nw_thread_istracked();
    return wtp == nullptr || wtp->stk_context;
}

// Claims the first free slot. There is no lock around inuse; may_change_slots limits the callers
// instead. EAGAIN means every slot is taken, or that there are none.
int bridge_register(void **slot_out)
{
    if (!may_change_slots())
        return EPERM;
    for (int i = 0; i < bridge_nslots; i++) {
        if (bridge_threads[i].inuse)
            continue;
        bridge_threads[i].inuse = 1;
        *slot_out = &bridge_threads[i];
        return 0;
    }
    return EAGAIN;
}

int bridge_deregister(void *slot)
{
    if (!may_change_slots())
        return EPERM;
    auto *s = static_cast<struct bridge_slot *>(slot);
    // Rejects a pointer outside the array and a slot that is not claimed, so releasing the same
    // slot twice gives EINVAL.
    if (bridge_nslots == 0 || s < bridge_threads || s >= bridge_threads + bridge_nslots || !s->inuse)
        return EINVAL;
    int i = static_cast<int>(s->index);
    struct work_thread *wtp = nw_thread_istracked();
    for (struct bridge_softc *sc = bridge_list; sc != nullptr; sc = sc->sc_list.next) {
        struct bridge_thread_view *v = view_at(sc, i);
        done_lists done(i);
        {
            ex_section guard(&bridge_ex, wtp);
            // Removals come first. A record waiting on a removal list is still in the private list
            // and uses its one pending link for this slot, so the loops below must not meet it and
            // push it again.
            drain_view_locked(sc, i, &done.m, &done.r);
            // The view goes back to pending: whoever claims the slot next rebuilds it.
            while (struct bridge_member *bif = v->priv_members) {
                priv_member_unlink(bif, i);
                // Being pending again also lets a later removal cancel the record for this slot at
                // once, instead of waiting for a slot nobody runs to drain it.
                push_pending_add(&v->madd, &v->mrem, bif, &bif_tpass_reminfo, i);
            }
            while (struct bridge_rtnode *brt = v->priv_list) {
                priv_rt_unlink(brt, i);
                push_pending_add(&v->radd, &v->rrem, brt, &brt_tpass_reminfo, i);
            }
            // Set even if nothing was moved back, so the next owner's first bridge_view_fresh does
            // a full refresh.
            mark_work(v);
        }
        done.free_all();
    }
    s->inuse = 0;
    return 0;
}

// ---- Hash ----

uint32_t bridge_rthash(const struct bridge_softc *sc, const uint8_t *addr)
{
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = sc->sc_rthash_key;
    // The six address bytes are packed low byte first: 00:11:22:33:44:55 adds 0x33221100 to a and
    // 0x5544 to b.
    b += static_cast<uint32_t>(addr[5]) << 8;
    b += addr[4];
    a += static_cast<uint32_t>(addr[3]) << 24;
    a += static_cast<uint32_t>(addr[2]) << 16;
    a += static_cast<uint32_t>(addr[1]) << 8;
    a += addr[0];
    // The 96-bit mix of the lookup2 hash.
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
    return c & BRIDGE_RTHASH_MASK;
}

// ---- Records ----

size_t bridge_member_size(void) { return bif_malloc_item_size; }

// Returns a zeroed bridge with its views behind it in the same block, so the views start out
// empty. On failure nothing stays allocated and the result is null.
struct bridge_softc *bridge_softc_alloc(void)
{
    size_t size = sizeof(struct bridge_softc) + static_cast<size_t>(bridge_nslots) * sizeof(struct bridge_thread_view);
    void *raw = malloc_bsd(size + 63, M_DEVBUF, M_ZERO);
    if (raw == nullptr)
        return nullptr;
    auto a = (reinterpret_cast<uintptr_t>(raw) + 63) & ~static_cast<uintptr_t>(63);
    auto *sc = reinterpret_cast<struct bridge_softc *>(a);
    // One allocation holds the shared table followed by one table per slot. With four slots there
    // are five: the shared one first, then view 0 one table further on, up to view 3 at the fifth.
    size_t nb = static_cast<size_t>(bridge_nslots + 1) * BRIDGE_RTHASH_SIZE;
    auto **buckets = static_cast<struct bridge_rtnode **>(malloc_bsd(nb * sizeof(void *), M_DEVBUF, M_ZERO));
    if (buckets == nullptr) {
        free_bsd(raw, M_DEVBUF);
        return nullptr;
    }
    sc->sc_raw = raw;
    sc->sc_rthash = buckets;
    for (int i = 0; i < bridge_nslots; i++)
        sc->sc_views[i].priv_hash = buckets + static_cast<size_t>(i + 1) * BRIDGE_RTHASH_SIZE;
    sc->sc_brtmax = BRIDGE_RTABLE_MAX;
    sc->sc_brttimeout = BRIDGE_RTABLE_TIMEOUT;
    sc->sc_rthash_key = arc4random();
    callout_init(&sc->sc_brcallout);
    callout_init(&sc->sc_bstpcallout);
    return sc;
}

void bridge_softc_free(struct bridge_softc *sc)
{
    // The bucket block goes first, because sc itself lies inside sc_raw and cannot be read once
    // that is freed. The private tables go with the shared one, being part of the same block.
    free_bsd(sc->sc_rthash, M_DEVBUF);
    free_bsd(sc->sc_raw, M_DEVBUF);
}

// Does the slots' draining for them, unlinking from private lists that their owners walk without a
// lock. No slot may be using this bridge's views meanwhile.
void bridge_drain_all_views(struct bridge_softc *sc)
{
    struct work_thread *wtp = nw_thread_istracked();
    for (int i = 0; i < bridge_nslots; i++) {
        done_lists done(i);
        {
            ex_section guard(&bridge_ex, wtp);
            drain_view_locked(sc, i, &done.m, &done.r);
        }
        done.free_all();
    }
}

// Takes everything queued for sc off bridgeintrq: learn requests are matched by the bridge they
// name, other packets by the bridge their receiving interface belongs to.
void bridge_drop_requests(struct bridge_softc *sc)
{
    struct work_thread *wtp = nw_thread_istracked();
    struct mbuf *dropped = nullptr;
    {
        ex_section guard(&stk_ctl.pkt_ex, wtp);
        struct intrq *q = &bridgeintrq;
        struct mbuf *prev = nullptr;
        for (struct mbuf *m = q->head, *next; m != nullptr; m = next) {
            next = m->m_nextpkt;
            bool mine;
            if (m->m_type == MT_CONTROL)
                mine = mtod(m, struct learn_request *)->sc == sc;
            else
                mine = m->m_pkthdr.rcvif != nullptr && m->m_pkthdr.rcvif->if_bridge == sc;
            // prev moves on only past mbufs that stay, so runs of removed ones are cut out
            // correctly. From A, B, C with A and C ours, the head becomes B, then B ends the queue
            // and becomes the tail.
            if (!mine) {
                prev = m;
                continue;
            }
            if (prev != nullptr)
                prev->m_nextpkt = next;
            else
                q->head = next;
            if (q->tail == m)
                q->tail = prev;
            q->len--;
            q->drops++;
            // Collected on a list of their own, so the mbufs are freed after the queue lock is
            // released.
            m->m_nextpkt = dropped;
            dropped = m;
        }
    }
    while (dropped != nullptr) {
        struct mbuf *next = dropped->m_nextpkt;
        dropped->m_nextpkt = nullptr;
        m_freem_wtp(dropped, wtp);
        dropped = next;
    }
}

// ---- Views ----

struct bridge_thread_view *bridge_view_of(struct bridge_softc *sc, const struct work_thread *wtp)
{
    int i = slot_index(wtp);
    return i >= 0 ? view_at(sc, i) : nullptr;
}

// Brings the slot's private lists up to date: removals, then members, then entries. It may free
// records the slot found earlier, so pointers from a private lookup must not be kept across it.
void _bridge_refresh_private_self(struct bridge_softc *sc, struct work_thread *wtp)
{
    int i = slot_index(wtp);
    if (i < 0)
        return;
    struct bridge_thread_view *v = view_at(sc, i);
    done_lists done(i);
    struct bridge_rtnode *local = nullptr;
    {
        ex_section guard(&bridge_ex, wtp);
        // Draining before adding matters when an address was deleted and learned again: the old
        // entry has to leave the private table before the new one is hashed, or priv_rt_insert
        // panics on the duplicate.
        drain_view_locked(sc, i, &done.m, &done.r);
        while (auto *bif = static_cast<struct bridge_member *>(v->madd.first)) {
            tpass_unlink(bif, &bif_tpass_reminfo, i);
            v->mrem.count--;
            bif->bif_counts.pending_ins--;
            priv_member_push(v, bif, i);
        }
        // Entries move to a local list (through their private-list link) and are hashed
        // after the lock is released.
        while (auto *brt = static_cast<struct bridge_rtnode *>(v->radd.first)) {
            tpass_unlink(brt, &brt_tpass_reminfo, i);
            v->rrem.count--;
            // From here the entry counts as held by this slot. A removal during the hashing below
            // queues it on this slot's removal list rather than freeing it, so the local list
            // stays valid without the lock.
            brt->brt_counts.pending_ins--;
            brt->brt_links[i].list.next = local;
            local = brt;
        }
        // Cleared with the lock still held: an addition made right afterwards sets the flag again,
        // while clearing it after the unlock could wipe out that signal and leave the addition
        // unseen.
        __atomic_store_n(&v->work, 0, __ATOMIC_RELAXED);
    }
    done.free_all();
    while (local != nullptr) {
        struct bridge_rtnode *next = local->brt_links[i].list.next;
        local->brt_links[i].list.next = nullptr;
        priv_rt_insert(sc, local, i);
        local = next;
    }
}

// Call this before the private lookups, which do not look at the work flag themselves. When
// nothing changed it costs one load and takes no lock.
struct bridge_thread_view *bridge_view_fresh(struct bridge_softc *sc, struct work_thread *wtp)
{
    int i = slot_index(wtp);
    if (i < 0)
        return nullptr;
    struct bridge_thread_view *v = view_at(sc, i);
    if (__atomic_load_n(&v->work, __ATOMIC_ACQUIRE) != 0)
        _bridge_refresh_private_self(sc, wtp);
    return v;
}

// ---- Lookups ----

struct bridge_rtnode *bridge_rtnode_lookup(struct bridge_softc *sc, const uint8_t *addr)
{
    for (struct bridge_rtnode *brt = sc->sc_rthash[bridge_rthash(sc, addr)]; brt != nullptr; brt = brt->brt_hash.next) {
        int d = addr_cmp(addr, brt->brt_addr);
        if (d == 0)
            return brt;
        // Chains are in descending order, so an address greater than the current one cannot come
        // later: looking for 25 in 30, 20, 10 ends at 20.
        if (d > 0)
            return nullptr;
    }
    return nullptr;
}

// Reads the private table without a lock, so it must run on the thread that owns the slot. The
// result stays valid until this slot next drains its removals.
struct bridge_rtnode *_bridge_rtnode_lookup_self(struct bridge_softc *sc, const uint8_t *addr, struct work_thread *wtp)
{
    int i = slot_index(wtp);
    if (i < 0)
        return nullptr;
    struct bridge_thread_view *v = view_at(sc, i);
    for (struct bridge_rtnode *brt = v->priv_hash[bridge_rthash(sc, addr)]; brt != nullptr;
         brt = brt->brt_links[i].hash.next) {
        int d = addr_cmp(addr, brt->brt_addr);
        if (d == 0)
            return brt;
        if (d > 0)
            return nullptr;
    }
    return nullptr;
}

// A null result covers both an unknown address and a thread without a slot.
struct ifnet *_bridge_rtlookup_self(struct bridge_softc *sc, const uint8_t *addr, struct work_thread *wtp)
{
    struct bridge_rtnode *brt = _bridge_rtnode_lookup_self(sc, addr, wtp);
    return brt != nullptr ? brt_ifp_get(brt) : nullptr;
}

void _bridge_rtnode_insert_self(struct bridge_softc *sc, struct bridge_rtnode *brt, struct work_thread *wtp)
{
    int i = slot_index(wtp);
    if (i >= 0)
        priv_rt_insert(sc, brt, i);
}

struct bridge_member *bridge_lookup_member(struct bridge_softc *sc, const char *name)
{
    struct work_thread *wtp = nw_thread_istracked();
    // Walks the shared list without a lock, which works because the same context is the one that
    // changes it. Untracked threads pass the check too.
    if (wtp != nullptr && !in_stack_context(wtp))
        panic("bridge_lookup_member: not stack.");
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next)
        if (std::strncmp(bif->bif_ifp->if_xname, name, IFNAMSIZ) == 0)
            return bif;
    return nullptr;
}

struct bridge_member *bridge_lookup_member_if(struct bridge_softc *sc, const struct ifnet *ifp)
{
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next)
        if (bif->bif_ifp == ifp)
            return bif;
    return nullptr;
}

struct bridge_member *_bridge_lookup_member_if_self(struct bridge_softc *sc, const struct ifnet *ifp,
                                                    struct work_thread *wtp)
{
    int i = slot_index(wtp);
    if (i < 0)
        return nullptr;
    for (struct bridge_member *bif = view_at(sc, i)->priv_members; bif != nullptr; bif = bif->bif_links[i].priv.next)
        if (bif->bif_ifp == ifp)
            return bif;
    return nullptr;
}

// ---- Members ----

void bridge_add_member(struct bridge_softc *sc, struct bridge_member *bif)
{
    struct work_thread *wtp = nw_thread_istracked();
    bif->bif_next.next = sc->sc_iflist;
    if (sc->sc_iflist != nullptr)
        sc->sc_iflist->bif_next.prevp = &bif->bif_next.next;
    bif->bif_next.prevp = &sc->sc_iflist;
    sc->sc_iflist = bif;
    int own = slot_index(wtp);
    done_lists done(own);
    {
        ex_section guard(&bridge_ex, wtp);
        for (int i = 0; i < bridge_nslots; i++) {
            // The caller's own slot takes the member directly below. With four slots and the
            // caller in one of them, pending_ins ends at 3.
            if (i == own)
                continue;
            struct bridge_thread_view *v = view_at(sc, i);
            push_pending_add(&v->madd, &v->mrem, bif, &bif_tpass_reminfo, i);
            mark_work(v);
        }
        if (own >= 0)
            drain_view_locked(sc, own, &done.m, &done.r);
    }
    if (own >= 0) {
        done.free_all();
        priv_member_push(view_at(sc, own), bif, own);
    }
}

void bridge_delete_member(struct bridge_softc *sc, struct bridge_member *bif)
{
    struct work_thread *wtp = nw_thread_istracked();
    if (wtp != nullptr && !in_stack_context(wtp))
        panic("bridge_delete_member: unexpected context.");
    // Saved now because bif may already be freed when bridge_rtdelete needs the interface.
    struct ifnet *ifp = bif->bif_ifp;
    if (ifp->if_type != IFT_ETHER)
        panic("bridge_delete_member: impossible");
    ifpromisc(ifp, 0);
    // Offload hidden while bridged comes back.
    ifp->if_capenable_tx = bif->bif_saved_capenable_tx;
    ifp->if_csum_flags_tx = if_csum_flags_of(ifp->if_capenable_tx);
    // BPDUs from this interface that are still queued find no bridge in bridge_intr_input and are
    // dropped there.
    __atomic_store_n(&ifp->if_bridge, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&ifp->if_bridge_rx, nullptr, __ATOMIC_RELAXED);
    if (bif->bif_next.next != nullptr)
        bif->bif_next.next->bif_next.prevp = bif->bif_next.prevp;
    *bif->bif_next.prevp = bif->bif_next.next;
    bif->bif_next.next = nullptr;
    bif->bif_next.prevp = nullptr;
    // Cleared before the member can be freed, so that spanning tree keeps no pointer to it.
    if (sc->sc_stp.sc_root_port == bif)
        sc->sc_stp.sc_root_port = nullptr;
    remove_everywhere(sc, bif, true, wtp);
    // Entries pointing at the interface go too, static ones included; otherwise frames would still
    // be forwarded to a port that has left.
    bridge_rtdelete(sc, ifp);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
}

// ---- Entries ----

int bridge_rtupdate(struct bridge_softc *sc, const uint8_t *addr, struct ifnet *ifp, int setflags, uint8_t flags)
{
    struct work_thread *wtp = nw_thread_istracked();
    struct bridge_rtnode *brt = bridge_rtnode_lookup(sc, addr);
    if (brt == nullptr) {
        if (sc->sc_brtcnt >= sc->sc_brtmax)
            return ENOSPC;
        brt = static_cast<struct bridge_rtnode *>(brt_alloc());
        if (brt == nullptr)
            return ENOMEM;
        // Clears the per-slot links behind the entry as well. A null prevp is read as not linked
        // and the counts must start at zero, so leftover bytes would corrupt the lists.
        std::memset(brt, 0, brt_pool_item_size);
        brt->brt_expire = now_sec() + static_cast<int32_t>(sc->sc_brttimeout);
        brt->brt_flags = IFBAF_DYNAMIC;
        std::memcpy(brt->brt_addr, addr, ETHER_ADDR_LEN);
        // Stored before the entry is spread, because each slot uses it later to pick the bucket in
        // its private table.
        brt->brt_bucket = bridge_rthash(sc, addr);
        brt->brt_ifp = ifp;
        if (wtp != nullptr && !in_stack_context(wtp))
            panic("bridge_rtnode: unexpected context.");
        struct bridge_rtnode **pp = &sc->sc_rthash[brt->brt_bucket];
        while (*pp != nullptr) {
            int d = addr_cmp(addr, (*pp)->brt_addr);
            if (d == 0) {
                brt_free(brt);
                return EEXIST;
            }
            if (d > 0)
                break;
            pp = &(*pp)->brt_hash.next;
        }
        brt->brt_hash.next = *pp;
        if (*pp != nullptr)
            (*pp)->brt_hash.prevp = &brt->brt_hash.next;
        brt->brt_hash.prevp = pp;
        *pp = brt;
        brt->brt_list.next = sc->sc_rtlist;
        if (sc->sc_rtlist != nullptr)
            sc->sc_rtlist->brt_list.prevp = &brt->brt_list.next;
        brt->brt_list.prevp = &sc->sc_rtlist;
        sc->sc_rtlist = brt;
        brtcnt_add(sc, 1);
        int own = slot_index(wtp);
        done_lists done(own);
        {
            ex_section guard(&bridge_ex, wtp);
            for (int i = 0; i < bridge_nslots; i++) {
                if (i == own)
                    continue;
                struct bridge_thread_view *v = view_at(sc, i);
                push_pending_add(&v->radd, &v->rrem, brt, &brt_tpass_reminfo, i);
                mark_work(v);
            }
            // An older entry for this address may still wait on the caller's removal list. It has
            // to be unlinked before priv_rt_insert, which panics on a duplicate.
            if (own >= 0)
                drain_view_locked(sc, own, &done.m, &done.r);
        }
        if (own >= 0) {
            done.free_all();
            priv_rt_insert(sc, brt, own);
        }
    }
    if (setflags) {
        // Slots read these fields through their private tables without a lock, hence the atomic
        // stores. The update is in place, so nothing has to be spread again.
        __atomic_store_n(&brt->brt_flags, flags, __ATOMIC_RELAXED);
        // A static entry's expiry of 0 is not taken as expired, because bridge_rtage looks at
        // dynamic entries alone.
        int32_t exp = (flags & IFBAF_TYPEMASK) == IFBAF_STATIC ? 0
                                                                 : now_sec() + static_cast<int32_t>(sc->sc_brttimeout);
        __atomic_store_n(&brt->brt_expire, exp, __ATOMIC_RELAXED);
        __atomic_store_n(&brt->brt_ifp, ifp, __ATOMIC_RELAXED);
        return 0;
    }
    // Learning: a configured (static) entry stays where it was put; a dynamic one follows
    // the station and lives on while it is heard.
    if ((brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC) {
        __atomic_store_n(&brt->brt_ifp, ifp, __ATOMIC_RELAXED);
        __atomic_store_n(&brt->brt_expire, now_sec() + static_cast<int32_t>(sc->sc_brttimeout), __ATOMIC_RELAXED);
    }
    return 0;
}

// Run by a thread with a slot: it decides from its private table whether the shared one needs
// changing, and if so queues a request for the stack context, since it may not change that table
// itself.
void _bridge_rtupdate_self(struct bridge_softc *sc, const uint8_t *addr, struct ifnet *ifp, int setflags,
                           uint8_t flags, struct work_thread *wtp)
{
    {
        defer_section d(wtp);
        check_deferral(wtp, 1, 0);
        struct bridge_rtnode *brt = _bridge_rtnode_lookup_self(sc, addr, wtp);
        if (brt != nullptr) {
            if ((__atomic_load_n(&brt->brt_flags, __ATOMIC_RELAXED) & IFBAF_TYPEMASK) != IFBAF_DYNAMIC)
                return;
            // Heard where the entry says, and not yet half-way to its expiry: nothing to do.
            // A station that moved, or one heard late in its entry's life, is learned again.
            int32_t exp = __atomic_load_n(&brt->brt_expire, __ATOMIC_RELAXED);
            uint32_t half = __atomic_load_n(&sc->sc_brttimeout, __ATOMIC_RELAXED) / 2;
            // With a timeout of 1200 seconds, an entry with 700 left on the same interface is
            // skipped, and one with 500 left is renewed. This keeps a busy station from queuing a
            // request for every frame.
            if (brt_ifp_get(brt) == ifp && exp - now_sec() > static_cast<int32_t>(half))
                return;
        } else if (brtcnt_get(sc) >= __atomic_load_n(&sc->sc_brtmax, __ATOMIC_RELAXED)) {
            return;
        }
    }
    // Allocation failure just drops the request; the entry is unchanged and a later frame can ask
    // again. Several requests for one new station do no harm, since bridge_rtupdate finds the
    // entry after the first.
    struct mbuf *m = m_gethdr_wtp(M_DONTWAIT, MT_CONTROL, wtp);
    if (m == nullptr)
        return;
    auto *req = mtod(m, struct learn_request *);
    req->sc = sc;
    req->setflags = static_cast<uint32_t>(setflags);
    req->flags = flags;
    std::memcpy(req->addr, addr, ETHER_ADDR_LEN);
    m->m_len = m->m_pkthdr.len = sizeof *req;
    m->m_pkthdr.rcvif = ifp;
    intrq_enqueue(&bridgeintrq, m, wtp);
}

// The stack context serves learn requests and BPDUs queued by receive threads.
void bridge_intr_input(struct mbuf *m)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (m->m_type == MT_CONTROL) {
        struct learn_request req;
        // Copied out because the request lives in the mbuf, which is freed on the next line.
        std::memcpy(&req, mtod(m, const void *), sizeof req);
        m_freem(m);
        // The member may have left (or its bridge gone) since the request was queued: an
        // entry behind a non-member would outlive the interface.
        bool live = false;
        // Compares pointers without following req.sc, which may be stale. Only after a match may
        // the member lookup use it.
        for (struct bridge_softc *sc = bridge_list; sc != nullptr; sc = sc->sc_list.next)
            live = live || sc == req.sc;
        if (!live || ifp == nullptr || bridge_lookup_member_if(req.sc, ifp) == nullptr)
            return;
        bridge_rtupdate(req.sc, req.addr, ifp, static_cast<int>(req.setflags), req.flags);
        return;
    }
    auto *sc = ifp != nullptr ? static_cast<struct bridge_softc *>(ifp->if_bridge) : nullptr;
    struct bridge_member *bif = sc != nullptr ? bridge_lookup_member_if(sc, ifp) : nullptr;
    if (bif == nullptr || !(bif->bif_flags & IFBIF_STP)) {
        m_freem(m);
        return;
    }
    bstp_intr_input(sc, bif, m);
}

// brt may be freed on return, so loops over sc_rtlist read the next pointer before calling this.
void bridge_rtnode_destroy(struct bridge_softc *sc, struct bridge_rtnode *brt)
{
    struct work_thread *wtp = nw_thread_istracked();
    if (wtp != nullptr && !in_stack_context(wtp))
        panic("bridge_rtnode_destroy: unexpected context.");
    if (brt->brt_hash.next != nullptr)
        brt->brt_hash.next->brt_hash.prevp = brt->brt_hash.prevp;
    *brt->brt_hash.prevp = brt->brt_hash.next;
    if (brt->brt_list.next != nullptr)
        brt->brt_list.next->brt_list.prevp = brt->brt_list.prevp;
    *brt->brt_list.prevp = brt->brt_list.next;
    brtcnt_add(sc, -1);
    remove_everywhere(sc, brt, false, wtp);
}

// With all zero the static entries stay; nonzero empties the table.
void bridge_rtflush(struct bridge_softc *sc, int all)
{
    for (struct bridge_rtnode *brt = sc->sc_rtlist, *next; brt != nullptr; brt = next) {
        next = brt->brt_list.next;
        if (all || (brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC)
            bridge_rtnode_destroy(sc, brt);
    }
}

void bridge_rtdelete(struct bridge_softc *sc, const struct ifnet *ifp)
{
    for (struct bridge_rtnode *brt = sc->sc_rtlist, *next; brt != nullptr; brt = next) {
        next = brt->brt_list.next;
        if (brt->brt_ifp == ifp)
            bridge_rtnode_destroy(sc, brt);
    }
}

void bridge_rtage(struct bridge_softc *sc)
{
    int32_t now = now_sec();
    for (struct bridge_rtnode *brt = sc->sc_rtlist, *next; brt != nullptr; brt = next) {
        next = brt->brt_list.next;
        if ((brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC && brt->brt_expire <= now)
            bridge_rtnode_destroy(sc, brt);
    }
}

// Used when the count may exceed the limit. With a limit of 100, 130 entries and 10 of them
// expired, aging leaves 120 and the loop then removes 20 dynamic ones. New entries join the list
// at its head, so the newest go first. Static entries are kept, even if the count stays above the
// limit.
void bridge_rttrim(struct bridge_softc *sc)
{
    if (sc->sc_brtcnt <= sc->sc_brtmax)
        return;
    bridge_rtage(sc);
    for (struct bridge_rtnode *brt = sc->sc_rtlist, *next; brt != nullptr && sc->sc_brtcnt > sc->sc_brtmax; brt = next) {
        next = brt->brt_list.next;
        if ((brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC)
            bridge_rtnode_destroy(sc, brt);
    }
}

void bridge_timer(void *arg)
{
    auto *sc = static_cast<struct bridge_softc *>(arg);
    bridge_rtage(sc);
    // Rearms itself only while the interface is running, so aging stops after the interface goes
    // down and has to be started again when it comes up.
    if (sc->sc_if.if_flags & IFF_RUNNING)
        callout_reset(&sc->sc_brcallout, BRIDGE_RTABLE_PRUNE_PERIOD * hz, bridge_timer, sc);
}

void bridgeattach(int)
{
    int n = bridge_nslots;
    bif_malloc_item_size = sizeof(struct bridge_member) + static_cast<size_t>(n) * sizeof(struct bif_slot_links);
    brt_pool_item_size = sizeof(struct bridge_rtnode) + static_cast<size_t>(n) * sizeof(struct brt_slot_links);
    // With 4096-byte pages, entries of up to 2048 bytes come from the pool.
    brt_from_pool = brt_pool_item_size * 2 <= static_cast<size_t>(pagesize);
    if (brt_from_pool)
        pool_init(&bridge_rtnode_pool, brt_pool_item_size, 0, 0, PR_EXLOCK, "brtpl", nullptr);
    ex_init(&bridge_ex);
    // The offsets lead to the pending link of slot 0; adding i times the link stride gives slot
    // i's. Changing the layout of the link structs is followed here automatically, but n must stay
    // the slot count used for the sizes above.
    bif_tpass_reminfo = {offsetof(struct bridge_member, bif_links) + offsetof(struct bif_slot_links, pend),
                         sizeof(struct bif_slot_links), sizeof(struct bridge_thread_view), n, bif_thread_decref,
                         &bridge_ex};
    brt_tpass_reminfo = {offsetof(struct bridge_rtnode, brt_links) + offsetof(struct brt_slot_links, pend),
                         sizeof(struct brt_slot_links), sizeof(struct bridge_thread_view), n, brt_thread_decref,
                         &bridge_ex};
    intrq_init(&bridgeintrq, bridge_intr_input, BRIDGE_INTRQ_MAXLEN);
    bridge_list = nullptr;
    // Comes last, because a bridge created through the cloner needs the sizes, the pool, the lock
    // and the queue set up above.
    if_clone_attach(&bridge_cloner);
}

}  // extern "C"

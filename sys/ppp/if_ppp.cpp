// PPP units: the list and the "ppp" cloner, units for new lines, attach indices, Multilink
// bundles, the release of a unit, the interface ioctls and the daemon's command set.
#include "sys/ppp/if_ppp.h"

#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/copy.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/kern/stk_ctl.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/ppp/ppp_tty.h"

extern "C" {
// Units live on this list in ascending sc_unit order. ppp_create links a unit in,
// ppp_clone_destroy takes it out, and both hold ppp_list_mutex for writing. pppalloc picks or
// makes the unit for a new line, pppioctl and pppsioctl configure it, and pppdealloc releases it
// again. A unit may also sit on a second, circular list through sc_mpnext, the Multilink ring,
// which the head's sc_mplock guards.
struct ppp_softc *ppp_softc_list;
nw_rwlock_t ppp_list_mutex;
struct if_clone ppp_cloner = IF_CLONE_INITIALIZER("ppp", ppp_clone_create, ppp_clone_destroy);
}

namespace {

// How long a unit marked for transfer waits for its process to open again.
constexpr uint32_t kXferGraceSeconds = 60;
constexpr int kRawSlack = 26;

struct work_thread *self() { return nw_thread_istracked_fast(); }

// Transfer deadlines (sc_xfer_expiry) are kept in this clock, while sc_last_sent and sc_last_recv
// use time_seconds. A value of one must not be compared with a value of the other.
uint32_t now_seconds()
{
    struct timeval mono;
    time_pairs_read(&mono, nullptr);
    return static_cast<uint32_t>(mono.tv_sec);
}

uint32_t time_seconds()
{
    struct timeval tod;
    time_pairs_read(nullptr, &tod);
    return static_cast<uint32_t>(tod.tv_sec);
}

// Walks the links rather than the units, so the head of the list needs no special case. With units
// 0, 1 and 3 listed, unit 2 stops at the link inside unit 1, which points to 3, and goes in there.
void list_insert_sorted(struct ppp_softc *sc)
{
    struct ppp_softc **pp = &ppp_softc_list;
    while (*pp != nullptr && (*pp)->sc_unit < sc->sc_unit)
        pp = &(*pp)->sc_next;
    sc->sc_next = *pp;
    sc->sc_prevp = pp;
    // sc_prevp holds the address of the link that points to a unit. The successor is now reached
    // through the new unit's sc_next, and a stale back link would make its later removal write
    // into the wrong unit.
    if (*pp != nullptr)
        (*pp)->sc_prevp = &sc->sc_next;
    *pp = sc;
}

void list_remove(struct ppp_softc *sc)
{
    // A null sc_prevp means the unit is not on the list. Since removal resets it, a second removal
    // does nothing.
    if (sc->sc_prevp == nullptr)
        return;
    *sc->sc_prevp = sc->sc_next;
    if (sc->sc_next != nullptr)
        sc->sc_next->sc_prevp = sc->sc_prevp;
    sc->sc_next = nullptr;
    sc->sc_prevp = nullptr;
}

// The lowest free unit number (the list is sorted), or -1 when `unit` is taken.
int choose_unit(int unit)
{
    // A requested number is granted as it stands or refused, not replaced by another. A negative
    // number asks for the lowest free one.
    if (unit >= 0) {
        for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next)
            if (s->sc_unit == unit)
                return -1;
        return unit;
    }
    // With units 0, 1 and 3 listed, next goes to 1, then 2, and the loop stops at 3 because 3 is
    // above 2, so 2 is returned. An empty list gives 0, and without a gap the result is one past
    // the last unit. The caller keeps the list locked for writing until the unit is inserted, or
    // two callers could choose the same number.
    int next = 0;
    for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next) {
        if (s->sc_unit > next)
            break;
        if (s->sc_unit == next)
            next++;
    }
    return next;
}

// sc_unit must be set before this runs, because the interface name is built from it.
void setup_interface(struct ppp_softc *sc, const char *name)
{
    struct ifnet *ifp = &sc->sc_if;
    if_initname(ifp, name, sc->sc_unit);
    ifp->if_softc = sc;
    ifp->if_mtu = PPP_MTU;
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_type = IFT_PPP;
    ifp->if_hdrlen = PPP_HDRLEN;
    ifp->if_ioctl = pppsioctl;
    ifp->if_output = pppoutput;
    ifp->if_start = ppp_ifstart;
    // The send queue works before the interface layer attaches the unit (a bundle member that
    // is never attached sends its daemon's frames through it): the FIFO and its lock from now.
    ifq_init(&ifp->if_snd, PPP_QUEUE_MAX);
    ifp->if_snd.altq_flags |= ALTQF_READY;
    (void)ex_init(&ifp->if_snd_ex);
}

void queues_init(struct ppp_softc *sc)
{
    intrq_init(&sc->sc_inq, ppp_ctl_arrived, PPP_QUEUE_MAX);
    ppp_pktq_init(&sc->sc_rcvq, PPP_QUEUE_MAX);
    ppp_pktq_init(&sc->sc_fastq, PPP_QUEUE_MAX);
    ppp_pktq_init(&sc->sc_npq, PPP_QUEUE_MAX);   // held for demand dialling: bounded like the others
    ppp_pktq_init(&sc->sc_ownq, PPP_QUEUE_MAX);
    sc->sc_fastq_quota = PPP_FASTQ_QUOTA;
}

// Control packets the reader queued and the stack has not moved yet go with the unit.
void purge_inq(struct ppp_softc *sc)
{
    struct work_thread *wtp = self();
    struct mbuf *chain = nullptr;
    {
        // The chain is only detached under pkt_ex and is freed after the lock is dropped, which
        // keeps the hold short. Emptying the queue and unlinking it from the worklist happen in
        // one section, so nobody holding the lock sees a listed queue whose packets are gone.
        ex_section guard(&stk_ctl.pkt_ex, wtp);
        struct intrq *q = &sc->sc_inq;
        chain = q->head;
        q->head = q->tail = nullptr;
        q->len = 0;
        // The queue is embedded in the unit and linked into the stack's circular worklist. Left
        // there, the worklist would point into freed memory once the unit is released.
        if (intrq_on_worklist(q)) {
            // A node that is its own successor is the last on the ring, so the whole worklist
            // becomes empty.
            if (q->next == q) {
                __atomic_store_n(&stk_ctl.pkt_worklist, static_cast<struct intrq *>(nullptr), __ATOMIC_RELEASE);
            } else {
                // If the worklist starts at this queue, the start moves on to the next one before
                // the neighbours are joined around it.
                if (stk_ctl.pkt_worklist == q)
                    __atomic_store_n(&stk_ctl.pkt_worklist, q->next, __ATOMIC_RELEASE);
                *q->prevp = q->next;
                q->next->prevp = q->prevp;
            }
            q->next = q;
            q->prevp = nullptr;
        }
    }
    while (chain != nullptr) {
        // The link is read before m_freem, as the packet may not be touched afterwards.
        struct mbuf *next = chain->m_nextpkt;
        m_freem(chain);
        chain = next;
    }
}

// A state is freed by the compressor that allocated it, so the method pointer must still match.
// The method pointers stay set afterwards: a null state is what says that a direction has no
// compression. The receive state changes under sc_rcomp_ex.
void free_compressors(struct ppp_softc *sc)
{
    if (sc->sc_xc_state != nullptr && sc->sc_xcomp != nullptr)
        sc->sc_xcomp->comp_free(sc->sc_xc_state);
    sc->sc_xc_state = nullptr;
    ex_section guard(&sc->sc_rcomp_ex, self());
    if (sc->sc_rc_state != nullptr && sc->sc_rcomp != nullptr)
        sc->sc_rcomp->decomp_free(sc->sc_rc_state);
    sc->sc_rc_state = nullptr;
}

void free_vj(struct ppp_softc *sc)
{
    // sc_rcomp_ex guards sc_comp as well as the receive decompressor, so whoever uses the table
    // under that lock finds it whole or finds null.
    ex_section guard(&sc->sc_rcomp_ex, self());
    if (sc->sc_comp != nullptr)
        free_bsd(sc->sc_comp, M_DEVBUF);
    sc->sc_comp = nullptr;
}

// The user id of a lwp's credential, 0 when there is none (the manager itself).
uint32_t uid_of(struct lwp *l)
{
    return l != nullptr && l->l_cred != nullptr ? kauth_cred_geteuid(l->l_cred) : 0;
}

int authorize(struct ppp_softc *sc, struct lwp *l, int req, unsigned long cmd)
{
    if (l == nullptr || l->l_cred == nullptr)
        return 0;   // the manager's own callers
    // The command number travels along as an argument of the request. Whatever error the check
    // returns, the caller sees EPERM.
    int err = kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, req, &sc->sc_if,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr);
    return err != 0 ? EPERM : 0;
}

// The Multilink join ('t' 58): the caller becomes a member of the bundle whose head carries
// attach index `index`, or a bundle head of its own when the index is its own.
int mp_join(struct ppp_softc *sc, int index)
{
    // Units that are not attached carry index -1, so a negative index must not reach the lookup,
    // where -1 would match the first of them.
    if (index < 0)
        return EINVAL;
    struct work_thread *wtp = self();
    struct ppp_softc *target;
    {
        rw_section list(&ppp_list_mutex, false, wtp);
        if (list.error() != 0)
            return list.error();
        target = ppp_find_attindex(index);
    }
    if (target == nullptr)
        return EINVAL;
    if (target != sc) {
        rw_section lock(&target->sc_mplock, true, wtp);
        if (lock.error() != 0)
            return lock.error();
        // Joining needs a real head: it must own a bundle and be attached. This is tested under
        // its lock, since the bundle may have gone since the lookup.
        if (target->sc_mpbundle == nullptr || !(ppp_mpflags(target) & SC_MP_ATTACHED))
            return EINVAL;
        if (sc->sc_mpnext != nullptr)
            return EBUSY;
        // The ring is circular and starts as the head pointing to itself. The new member goes in
        // right behind the head: with H to A to H, joining B gives H to B to A to H.
        sc->sc_mpnext = target->sc_mpnext;
        target->sc_mpnext = sc;
        sc->sc_mphead = target;
        // The member starts at the bundle's current lowest sequence number instead of the zero
        // left from its allocation.
        sc->sc_mplastseq = target->sc_mpbundle->mb_min_seq;
        ppp_mpflags_set(sc, SC_MP_ENABLED | SC_MP_MEMBER);
        return 0;
    }
    {
        rw_section lock(&sc->sc_mplock, true, wtp);
        if (lock.error() != 0)
            return lock.error();
        if (sc->sc_mpnext != nullptr)
            return EBUSY;
        // Pointing the unit at itself claims the head role before the bundle is allocated outside
        // the lock. A second join meanwhile finds sc_mpnext set and gets EBUSY, and each failure
        // below must set it back to null, or the unit could not join again.
        sc->sc_mpnext = sc;
    }
    auto *b = static_cast<struct ppp_mpbundle *>(malloc_bsd(sizeof(struct ppp_mpbundle), M_DEVBUF, M_ZERO));
    if (b == nullptr) {
        rw_section lock(&sc->sc_mplock, true, wtp);
        sc->sc_mpnext = nullptr;
        return ENOMEM;
    }
    if (int err = ex_init(&b->mb_ex)) {
        free_bsd(b, M_DEVBUF);
        rw_section lock(&sc->sc_mplock, true, wtp);
        sc->sc_mpnext = nullptr;
        return err;
    }
    b->mb_maxfrags = PPP_MP_MAXFRAGS;
    // The bundle, the head pointer and the flags appear together under the lock, so a joining
    // member does not find a flagged head without its bundle.
    rw_section lock(&sc->sc_mplock, true, wtp);
    sc->sc_mpbundle = b;
    sc->sc_mphead = sc;
    ppp_mpflags_set(sc, SC_MP_ENABLED | SC_MP_ATTACHED);
    return 0;
}

void bundle_free(struct ppp_softc *head)
{
    struct ppp_mpbundle *b = head->sc_mpbundle;
    if (b == nullptr)
        return;
    {
        // The block ends before ex_destroy so that the lock is released before it is destroyed.
        ex_section guard(&b->mb_ex, self());
        ppp_mp_purge(b);
    }
    m_freem(b->mb_outm);
    ex_destroy(&b->mb_ex);
    free_bsd(b, M_DEVBUF);
    head->sc_mpbundle = nullptr;
}

// Takes the unit out of its bundle (the head's unit lock held for writing).
void mp_leave_locked(struct ppp_softc *sc, struct ppp_softc *head)
{
    // A head leaving its own bundle has two outcomes. With other members on the ring it stays as
    // the bundle's interface, and alone it takes the bundle with it.
    if (sc == head) {
        if (sc->sc_mpnext != nullptr && sc->sc_mpnext != sc) {
            // Members carry the bundle on: the head stays as its interface, without a line.
            ppp_mpflags_set(sc, SC_MP_LINKDOWN | SC_MP_NOLINK | SC_MP_ENABLED);
            // In a member sc_mphead names the head. In the head itself it names a unit on the
            // ring, at first the head, and it moves to the next member once the head's own line is
            // gone.
            if (sc->sc_mphead == sc)
                sc->sc_mphead = sc->sc_mpnext;
            return;
        }
        bundle_free(sc);
        sc->sc_mpnext = nullptr;
        sc->sc_mphead = nullptr;
        ppp_mpflags_clear(sc, 0xfu);
        return;
    }
    // A fragment being written on the leaving member cannot be finished: its packet goes.
    struct ppp_mpbundle *b = head->sc_mpbundle;
    if (b != nullptr && b->mb_frag_member == sc) {
        m_freem(b->mb_outm);
        b->mb_outm = nullptr;
        b->mb_frag_member = nullptr;
        b->mb_frag_state = 0;
    }
    // The ring has forward links only, so the predecessor is searched from the head. In H to B to
    // A to H, removing A stops at B, whose link then goes to H. If the walk comes round to the
    // head without meeting the unit, the test below leaves the ring alone.
    struct ppp_softc *pred = head;
    while (pred->sc_mpnext != sc && pred->sc_mpnext != head)
        pred = pred->sc_mpnext;
    if (pred->sc_mpnext == sc)
        pred->sc_mpnext = sc->sc_mpnext;
    // The head must not keep naming a unit that has left, so it falls back to the predecessor,
    // which may be the head itself.
    if (head->sc_mphead == sc)
        head->sc_mphead = pred;
    sc->sc_mpnext = nullptr;
    sc->sc_mphead = nullptr;
    ppp_mpflags_clear(sc, 0xfu | SC_MP_MEMBER);
    ppp_mpflags_set(sc, SC_MP_LINKDOWN);
    // The head pointing to itself means that the last member has just left.
    if (head->sc_mpnext == head) {
        ppp_mpflags_clear(head, SC_MP_NOLINK);
        // A head whose own line went earlier and whose last member leaves has nothing to
        // carry: its bundle goes now.
        if (ppp_mpflags(head) & SC_MP_LINKDOWN && head->sc_devp == nullptr)
            bundle_free(head);
    }
}

void mp_release(struct ppp_softc *sc)
{
    uint32_t mp = ppp_mpflags(sc);
    if (!(mp & (SC_MP_ATTACHED | SC_MP_MEMBER)))
        return;
    // zyx_ifattach sets SC_MP_ATTACHED on ordinary units too, so the flag alone does not tell a
    // head: it must also own a bundle. Other units go by sc_mphead, which is null for a unit in no
    // bundle, and then there is nothing to leave.
    struct ppp_softc *head = (mp & SC_MP_ATTACHED) && sc->sc_mpbundle != nullptr ? sc : sc->sc_mphead;
    if (head == nullptr || head->sc_mpbundle == nullptr)
        return;
    {
        rw_section lock(&head->sc_mplock, true, self());
        if (lock.error() != 0)
            return;
        mp_leave_locked(sc, head);
    }
    // A head left without its own line and without members carries nothing any more.
    if (head != sc && head->sc_mpnext == head && head->sc_devp == nullptr && head->sc_ctl == nullptr) {
        // The head is taken down here but stays on the unit list; this function does not free it.
        if (head->sc_if.if_flags & IFF_UP)
            if_down(&head->sc_if);
        if_flags_clear(&head->sc_if, IFF_RUNNING);
    }
}

// A unit parked for transfer that nobody claimed goes.
void xfer_expired(void *arg)
{
    auto *sc = static_cast<struct ppp_softc *>(arg);
    // pppalloc clears sc_xfer when it hands the unit over, so a timer that fires after the claim
    // finds 0 and leaves the unit to its new owner.
    if (sc->sc_xfer == 0 || sc->sc_ctl != nullptr)
        return;
    sc->sc_xfer = 0;
    pppdealloc(sc);
}

// Sends held packets of protocols that left queue mode, in order; the others stay held.
void release_pending(struct ppp_softc *sc)
{
    // Packets that must stay held are collected here and put back after the loop. Putting them
    // straight back into sc_npq would make the loop meet them again without end.
    struct ppp_pktq keep;
    ppp_pktq_init(&keep, 0);
    while (struct mbuf *m = ppp_pktq_get(&sc->sc_npq)) {
        uint16_t proto = ppph_protocol(mtod(m, uint8_t *));
        // Protocols other than IP and IPv6 have no mode of their own and are sent as in pass mode.
        int mode = proto == PPP_IP ? sc->sc_npmode[NP_IP] : proto == PPP_IPV6 ? sc->sc_npmode[NP_IPV6] : NPMODE_PASS;
        if (mode == NPMODE_QUEUE) {
            (void)ppp_pktq_put(&keep, m);
            continue;
        }
        // Modes other than the four known ones send as pass does.
        if (mode == NPMODE_DROP || mode == NPMODE_ERROR) {
            m_freem(m);
            continue;
        }
        struct ifnet *ifp = &sc->sc_if;
        int err;
        // High-priority packets go to the unit's fast queue, the others through the interface's
        // send queue.
        if (m->m_flags & M_HIGHPRI)
            err = ppp_pktq_put(&sc->sc_fastq, m);
        else
            err = ifq_enqueue2(ifp, nullptr, m, nullptr);
        if (err != 0) {
            // A packet refused by sc_fastq still belongs to this function, so it is freed and
            // counted here. ifq_enqueue2 disposes of a packet it refuses, and freeing it again
            // would be a double free.
            if (m->m_flags & M_HIGHPRI) {
                m_freem(m);
                ifp->if_oerrors++;
            }
            ppp_count(&sc->sc_stats.ppp_oerrors, 1);
        }
    }
    // The loop has emptied sc_npq, so overwriting it loses no packet. The copy also brings the
    // limit of 0 from keep, so the real limit has to be set again.
    sc->sc_npq = keep;
    sc->sc_npq.maxlen = PPP_QUEUE_MAX;
}

int set_npmode(struct ppp_softc *sc, const struct npioctl *npi)
{
    int idx = npi->protocol == PPP_IP ? NP_IP : npi->protocol == PPP_IPV6 ? NP_IPV6 : -1;
    if (idx < 0)
        return EINVAL;
    if (npi->mode == sc->sc_npmode[idx])
        return 0;
    // The mode is stored before the held packets are released, because release_pending reads it.
    // Under the old queue mode it would put them all back.
    sc->sc_npmode[idx] = npi->mode;
    if (npi->mode != NPMODE_QUEUE) {
        release_pending(sc);
        ppp_restart(sc);
    }
    return 0;
}

int set_compressor(struct ppp_softc *sc, const void *data, struct lwp *l)
{
    struct ppp_option_data odp;
    std::memcpy(&odp, data, sizeof odp);
    uint8_t ccp_option[PPP_COPT_MAX];
    // An option longer than PPP_COPT_MAX is cut to that size, not refused. At least two bytes are
    // needed, as the type and length bytes are read below.
    size_t nb = odp.length < PPP_COPT_MAX ? odp.length : PPP_COPT_MAX;
    if (nb < 2)
        return EINVAL;
    // The option bytes follow the record in the client's message.
    const uint8_t *src = static_cast<const uint8_t *>(data) + sizeof odp;
    if (l != nullptr) {
        if (int err = copyin(src, ccp_option, nb))
            return err;
    } else {
        std::memcpy(ccp_option, src, nb);
    }
    // The option's own length byte counts the type and length bytes too, so a value under 2 cannot
    // be right.
    if (ccp_option[1] < 2)
        return EINVAL;
    const struct compressor *cp = ppp_compressor_find(ccp_option[0]);
    bool debug = ppp_flags(sc) & SC_DEBUG;
    if (cp == nullptr) {
        if (debug)
            printf("%s: no compressor for [%x %x %x], %x\n", sc->sc_if.if_xname, ccp_option[0], ccp_option[1],
                   ccp_option[2], static_cast<unsigned>(nb));
        return EINVAL;
    }
    if (odp.transmit) {
        // The old state must go through the old method before sc_xcomp changes, since another
        // compressor would not know its layout.
        if (sc->sc_xc_state != nullptr)
            sc->sc_xcomp->comp_free(sc->sc_xc_state);
        sc->sc_xcomp = cp;
        sc->sc_xc_state = cp->comp_alloc(ccp_option, static_cast<int>(nb));
        // A fresh state has not been started, so compression stays off. If the allocation failed,
        // the flag is already clear and the state null; the previous compressor does not come
        // back.
        ppp_flags_clear(sc, SC_COMP_RUN);
        if (sc->sc_xc_state == nullptr) {
            if (debug)
                printf("%s: comp_alloc failed\n", sc->sc_if.if_xname);
            return ENOBUFS;
        }
        return 0;
    }
    // The receive side changes under sc_rcomp_ex so that code decompressing under the same lock
    // never sees a method paired with another method's state.
    ex_section guard(&sc->sc_rcomp_ex, self());
    if (sc->sc_rc_state != nullptr)
        sc->sc_rcomp->decomp_free(sc->sc_rc_state);
    sc->sc_rcomp = cp;
    sc->sc_rc_state = cp->decomp_alloc(ccp_option, static_cast<int>(nb));
    ppp_flags_clear(sc, SC_DECOMP_RUN);
    if (sc->sc_rc_state == nullptr) {
        if (debug)
            printf("%s: decomp_alloc failed\n", sc->sc_if.if_xname);
        return ENOBUFS;
    }
    return 0;
}

void set_flags(struct ppp_softc *sc, uint32_t want)
{
    uint32_t old = ppp_flags(sc);
    // When an open CCP is being closed, both compressor states are freed before the new flags are
    // stored.
    if ((old & SC_CCP_OPEN) && !(want & SC_CCP_OPEN))
        ppp_ccp_closed(sc);
    uint32_t cur;
    do {
        // The client decides the SC_MASK bits and the unit keeps its SC_KEEP bits; a bit in
        // neither is cleared. If another thread changes the flags between the load and the
        // exchange, the exchange fails and the word is built again from the new value, so no kept
        // bit is lost.
        cur = ppp_flags(sc);
    } while (!__atomic_compare_exchange_n(&sc->sc_flags, &cur, (want & SC_MASK) | (cur & SC_KEEP), false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    // The one switch of the Multilink header format, for input and output alike.
    if (want & SC_MP_SHORTSEQ_REQ)
        ppp_mpflags_set(sc, SC_MP_SHORTSEQ);
    else
        ppp_mpflags_clear(sc, SC_MP_SHORTSEQ);
}

int set_mtu(struct ppp_softc *sc, int mtu)
{
    if (mtu < PPP_MINMTU || mtu > PPP_MAXMTU)
        return EINVAL;
    if_mtu_set(&sc->sc_if, static_cast<uint64_t>(mtu));
    return 0;
}

int set_vj_slots(struct ppp_softc *sc, int slots)
{
    // The table has 16 slots: ids beyond them are refused, never written.
    if (slots < -1 || slots >= VJ_MAX_STATES)
        return EINVAL;
    // Without a compression table the request succeeds and the slot count is not stored for later.
    ex_section guard(&sc->sc_rcomp_ex, self());
    if (sc->sc_comp != nullptr)
        (void)sl_compress_setup(sc->sc_comp, slots);
    return 0;
}

// The ring is unrolled from sc_rawin_start, wrapping at its end: a start two before the end gives
// the last two bytes first and then those from index 0. The caller's buffer needs PPP_RAWIN_RING +
// 1 bytes, the last one for the count.
void rawin_ring(const struct ppp_softc *sc, uint8_t *out)
{
    for (int i = 0; i < PPP_RAWIN_RING; i++)
        out[i] = sc->sc_rawin_ring[(sc->sc_rawin_start + i) % PPP_RAWIN_RING];
    out[PPP_RAWIN_RING] = sc->sc_rawin_count;
}

// The value may follow an interface name in a request record, so it is copied bytewise and needs
// no alignment.
int get_int(const void *data)
{
    int v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

void put_int(void *data, int v)
{
    std::memcpy(data, &v, sizeof v);
}

}  // namespace

extern "C" {

// The list and its lock are set up before the cloner is attached, because a create request may
// come as soon as it is and would use both.
void pppattach(void)
{
    ppp_softc_list = nullptr;
    if (int err = nw_rwlock_init(&ppp_list_mutex))
        log(LOG_ERR, "rwlock_init failed %d\n", err);
    if_clone_attach(&ppp_cloner);
}

struct ppp_softc *ppp_create(const char *name, int unit)
{
    auto *sc = static_cast<struct ppp_softc *>(malloc_bsd(sizeof(struct ppp_softc), M_DEVBUF, M_ZERO));
    if (sc == nullptr)
        return nullptr;
    {
        // The number is chosen and the unit inserted under one write lock, so two callers cannot
        // get the same number.
        rw_section list(&ppp_list_mutex, true, self());
        if (list.error() != 0) {
            free_bsd(sc, M_DEVBUF);
            return nullptr;
        }
        int chosen = choose_unit(unit);
        if (chosen < 0) {
            free_bsd(sc, M_DEVBUF);
            return nullptr;
        }
        sc->sc_unit = chosen;
        list_insert_sorted(sc);
    }
    setup_interface(sc, name);
    queues_init(sc);
    // The allocation is zeroed, and 0 is a valid attach index, so the unattached state has to be
    // set explicitly.
    sc->sc_attindex = -1;
    sc->sc_reader_tid = -1;
    sc->sc_npmode[NP_IP] = sc->sc_npmode[NP_IPV6] = NPMODE_ERROR;
    sc->sc_mru = PPP_MRU;
    if (int err = nw_rwlock_init(&sc->sc_mplock))
        log(LOG_ERR, "rwlock_init failed %d\n", err);
    (void)ex_init(&sc->sc_rcomp_ex);
    callout_init(&sc->sc_xfer_ch);
    bpfattach(&sc->sc_if, 0, 0);
    return sc;
}

int ppp_clone_create(struct if_clone *ifc, int unit)
{
    struct ppp_softc *sc = ppp_create(ifc->ifc_name, unit);
    // Each failure of ppp_create is reported as EEXIST, whether the number was taken, memory ran
    // out or the list lock failed.
    if (sc == nullptr)
        return EEXIST;
    // A unit made by the cloner is an interface at once, as every cloned interface is.
    zyx_ifattach(sc);
    return 0;
}

int ppp_clone_destroy(struct ifnet *ifp)
{
    struct ppp_softc *sc = ppp_of(ifp);
    // A unit with a line or a control record is still in use. pppdealloc clears both pointers
    // before it calls here, so its release is not refused.
    if (sc->sc_devp != nullptr || sc->sc_ctl != nullptr)
        return EBUSY;
    {
        rw_section list(&ppp_list_mutex, true, self());
        // The unit leaves the list first, so that later lookups no longer find it while its parts
        // are taken down.
        list_remove(sc);
    }
    callout_stop(&sc->sc_xfer_ch);
    mp_release(sc);
    // A bundle that nobody carries any more goes with its head.
    bundle_free(sc);
    purge_inq(sc);
    ppp_pktq_purge(&sc->sc_rcvq);
    ppp_pktq_purge(&sc->sc_fastq);
    ppp_pktq_purge(&sc->sc_npq);
    ppp_pktq_purge(&sc->sc_ownq);
    free_compressors(sc);
    free_vj(sc);
    bpfdetach(ifp);
    zyx_ifdetach(sc);
    // The locks go last: mp_release takes sc_mplock, and free_compressors and free_vj take
    // sc_rcomp_ex.
    nw_rwlock_destroy(&sc->sc_mplock);
    ex_destroy(&sc->sc_rcomp_ex);
    free_bsd(sc, M_DEVBUF);
    return 0;
}

// Looks first for a unit parked for this process, then for an idle one, and creates one last. A
// parked unit is returned with its flags, compressors and MRU intact, while the other two are
// reset below.
struct ppp_softc *pppalloc(pid_t pid, uint32_t uid)
{
    struct ppp_softc *sc = nullptr;
    {
        rw_section list(&ppp_list_mutex, false, self());
        if (list.error() != 0)
            return nullptr;
        uint32_t now = now_seconds();
        for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next) {
            // Process and user must both match, and the deadline must lie ahead. A sc_xfer of 0
            // means no mark, so pid 0 is excluded or it would match unmarked units. The signed
            // difference survives a wrap of the 32-bit clock: with a deadline of 1060, second 1059
            // gives -1 and is accepted, second 1060 gives 0 and is too late.
            if (s->sc_xfer == pid && pid != 0 && s->sc_ctl == nullptr && s->sc_xfer_uid == uid &&
                static_cast<int32_t>(now - s->sc_xfer_expiry) < 0) {
                s->sc_xfer = 0;
                callout_stop(&s->sc_xfer_ch);
                return s;
            }
        }
        // Units that a daemon owns (a control record, or a mark for transfer) are never
        // handed to another one.
        for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next)
            if (s->sc_devp == nullptr && s->sc_ctl == nullptr && s->sc_xfer == 0) {
                sc = s;
                break;
            }
    }
    if (sc == nullptr)
        sc = ppp_create(ppp_cloner.ifc_name, -1);
    if (sc == nullptr)
        return nullptr;
    // An idle unit may carry leftovers from its last line, so flags, counters, compressors and
    // held packets are cleared before the new one uses it.
    ppp_flags_clear(sc, 0xffffffffu);
    sc->sc_mru = PPP_MRU;
    sc->sc_relinq = nullptr;
    std::memset(&sc->sc_stats, 0, sizeof sc->sc_stats);
    free_compressors(sc);
    free_vj(sc);
    // This allocation may fail without failing the call. sc_comp is then null, which its users
    // have to check for. The table is initialised before it is published under the lock.
    auto *comp = static_cast<struct slcompress *>(malloc_bsd(sizeof(struct slcompress), M_DEVBUF, M_NOWAIT));
    if (comp != nullptr)
        sl_compress_init(comp);
    {
        ex_section guard(&sc->sc_rcomp_ex, self());
        sc->sc_comp = comp;
    }
    sc->sc_npmode[NP_IP] = sc->sc_npmode[NP_IPV6] = NPMODE_ERROR;
    ppp_pktq_purge(&sc->sc_npq);
    // Both idle times count from now, so a new line does not look idle since the epoch.
    sc->sc_last_sent = sc->sc_last_recv = time_seconds();
    return sc;
}

// Takes no lock itself: the caller holds ppp_list_mutex, as mp_join and zyx_ifattach do.
struct ppp_softc *ppp_find_attindex(int index)
{
    for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next)
        if (s->sc_attindex == index)
            return s;
    return nullptr;
}

// True for a head that has lost its own line while other units remain on the ring. A null
// sc_mpnext means no ring, and a link to itself means no members.
int ppp_head_carried(const struct ppp_softc *sc)
{
    return (ppp_mpflags(sc) & SC_MP_NOLINK) && sc->sc_mpnext != nullptr && sc->sc_mpnext != sc;
}

// PPPIOCXFERUNIT stores the mark and its deadline but starts no timer; that happens here, for the
// time left. A unit marked at second 1000 expires at 1060, so a call at 1045 arms 15 * hz ticks. A
// mark already out of date is cleared, and the result 0 tells the caller that the unit is not
// waiting.
int ppp_xfer_parked(struct ppp_softc *sc)
{
    if (sc->sc_xfer == 0)
        return 0;
    int32_t left = static_cast<int32_t>(sc->sc_xfer_expiry - now_seconds());
    if (left <= 0) {
        sc->sc_xfer = 0;
        return 0;
    }
    callout_reset(&sc->sc_xfer_ch, left * hz, xfer_expired, sc);
    return 1;
}

// Compares addresses and does not read through sc, so it can be asked about a pointer whose unit
// may already be gone.
int ppp_listed(const struct ppp_softc *sc)
{
    for (struct ppp_softc *s = ppp_softc_list; s != nullptr; s = s->sc_next)
        if (s == sc)
            return 1;
    return 0;
}

void zyx_ifattach(struct ppp_softc *sc)
{
    // The interface layer gets a unit once; a second attach only reports its index.
    if (sc->sc_attindex != -1)
        return;
    if_attach(&sc->sc_if);
    if_alloc_sadl(&sc->sc_if);
    ppp_mpflags_set(sc, SC_MP_ATTACHED);
    rw_section list(&ppp_list_mutex, false, self());
    // Takes the lowest index not in use. With 0 and 2 taken and a count of 3 the result is 1; with
    // 0 to 2 all taken it is 3 and the count becomes 4. zyx_ifdetach does not lower the count, so
    // it is an upper bound for the search and not the number of attached units.
    int i = 0;
    while (i < pppmgrctrl.attach_count && ppp_find_attindex(i) != nullptr)
        i++;
    sc->sc_attindex = i;
    if (i == pppmgrctrl.attach_count)
        pppmgrctrl.attach_count++;
}

void zyx_ifdetach(struct ppp_softc *sc)
{
    // Units that were never attached also come through ppp_clone_destroy, and if_detach must not
    // run for them.
    if (sc->sc_attindex == -1)
        return;
    sc->sc_attindex = -1;
    ppp_mpflags_clear(sc, SC_MP_ATTACHED);
    if_detach(&sc->sc_if);
}

void ppp_ccp_closed(struct ppp_softc *sc)
{
    free_compressors(sc);
}

// Unless the unit is a head that members still carry, it has been freed on return and the caller
// must not use it again.
void pppdealloc(struct ppp_softc *sc)
{
    if (sc->sc_ctl != nullptr)
        pppmgr_unit_gone(sc->sc_ctl);
    sc->sc_ctl = nullptr;
    // Leaving the bundle comes before the test below, because it sets SC_MP_NOLINK on a head whose
    // members remain, and ppp_head_carried depends on that flag.
    mp_release(sc);
    sc->sc_devp = nullptr;
    sc->sc_xfer = 0;
    // A head that members still carry stays as the bundle's interface, without a line and
    // without a control record.
    if (ppp_head_carried(sc))
        return;
    struct ifnet *ifp = &sc->sc_if;
    if (ifp->if_flags & IFF_UP)
        if_down(ifp);
    if_flags_clear(ifp, IFF_UP | IFF_RUNNING);
    purge_inq(sc);
    ppp_pktq_purge(&sc->sc_rcvq);
    ppp_pktq_purge(&sc->sc_fastq);
    ppp_pktq_purge(&sc->sc_npq);
    ppp_pktq_purge(&sc->sc_ownq);
    free_compressors(sc);
    free_vj(sc);
    (void)ppp_clone_destroy(ifp);
}

int pppsioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct ppp_softc *sc = ppp_of(ifp);
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR: {
        auto *ifa = static_cast<struct ifaddr *>(data);
        // A missing address gives -1, which matches no family and ends in EAFNOSUPPORT.
        int af = ifa != nullptr && ifa->ifa_addr != nullptr ? ifa->ifa_addr->sa_family : -1;
        return af == AF_INET || af == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCSIFFLAGS:
        // The interface cannot be up without a running line: IFF_UP is taken back, and the request
        // itself still succeeds.
        if (!(ifp->if_flags & IFF_RUNNING))
            if_flags_clear(ifp, IFF_UP);
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        if (data == nullptr)
            return EAFNOSUPPORT;
        // The request holds the interface name and then a socket address, whose second byte is the
        // family in the BSD layout.
        uint8_t af = static_cast<const uint8_t *>(data)[IFNAMSIZ + 1];
        return af == AF_INET || af == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCSIFMTU: {
        // This entry point gets no lwp from its caller, so the current one is checked, where
        // pppioctl uses its argument.
        struct lwp *l = curlwp;
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        return set_mtu(sc, get_int(static_cast<uint8_t *>(data) + IFNAMSIZ));
    }
    case SIOCGIFMTU:
        put_int(static_cast<uint8_t *>(data) + IFNAMSIZ, static_cast<int>(if_mtu_get(ifp)));
        return 0;
    case SIOCGPPPSTATS: {
        struct ppp_stats st = {};
        // Each counter is read atomically but not all at one moment, so packets and bytes may
        // differ slightly under traffic.
        st.p.ppp_ibytes = __atomic_load_n(&sc->sc_stats.ppp_ibytes, __ATOMIC_RELAXED);
        st.p.ppp_ipackets = __atomic_load_n(&sc->sc_stats.ppp_ipackets, __ATOMIC_RELAXED);
        st.p.ppp_ierrors = __atomic_load_n(&sc->sc_stats.ppp_ierrors, __ATOMIC_RELAXED);
        st.p.ppp_obytes = __atomic_load_n(&sc->sc_stats.ppp_obytes, __ATOMIC_RELAXED);
        st.p.ppp_opackets = __atomic_load_n(&sc->sc_stats.ppp_opackets, __ATOMIC_RELAXED);
        st.p.ppp_oerrors = __atomic_load_n(&sc->sc_stats.ppp_oerrors, __ATOMIC_RELAXED);
        {
            ex_section guard(&sc->sc_rcomp_ex, self());
            if (sc->sc_comp != nullptr)
                st.vj = sc->sc_comp->stats;
        }
        std::memcpy(static_cast<uint8_t *>(data) + IFNAMSIZ, &st, sizeof st);
        return 0;
    }
    case SIOCGPPPCSTATS: {
        // A direction without a compressor state reports zeros.
        struct ppp_comp_stats cs = {};
        if (sc->sc_xc_state != nullptr)
            sc->sc_xcomp->comp_stat(sc->sc_xc_state, &cs.c);
        {
            ex_section guard(&sc->sc_rcomp_ex, self());
            if (sc->sc_rc_state != nullptr)
                sc->sc_rcomp->decomp_stat(sc->sc_rc_state, &cs.d);
        }
        std::memcpy(static_cast<uint8_t *>(data) + IFNAMSIZ, &cs, sizeof cs);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Commands that change the unit go through authorize before they touch it. Arguments and results
// share data, so a result overwrites the request in place.
int pppioctl(struct ppp_softc *sc, unsigned long cmd, void *data, int, struct lwp *l)
{
    switch (static_cast<uint32_t>(cmd)) {
    case PPPIOCXFERUNIT:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_GETPRIV, cmd))
            return err;
        // Without a calling process the mark becomes 0, which means no transfer. Otherwise pid and
        // user are remembered, and pppalloc demands both from the process that opens again.
        sc->sc_xfer = l != nullptr ? l->l_ctp.info.pid : 0;
        sc->sc_xfer_uid = uid_of(l);
        sc->sc_xfer_expiry = now_seconds() + kXferGraceSeconds;
        return 0;
    case PPPIOCCONNECT:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        return mp_join(sc, get_int(data));
    case PPPIOCDISCONN:
        return 0;
    case PPPIOCDETACH:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        zyxppp_ttydetach(sc, 0);
        return 0;
    case PPPIOCGMPFLAGS:
        put_int(data, static_cast<int>(ppp_mpflags(sc)));
        return 0;
    case PPPIOCGCHAN:
    case PPPIOCGUNIT:
        put_int(data, sc->sc_unit);
        return 0;
    case PPPIOCATTACH:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        // Attaching twice is harmless: the second call changes nothing and the existing index is
        // reported.
        zyx_ifattach(sc);
        put_int(data, sc->sc_attindex);
        return 0;
    case PPPIOCSMTU:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        return set_mtu(sc, get_int(data));
    case PPPIOCGMTU:
        put_int(data, static_cast<int>(if_mtu_get(&sc->sc_if)));
        return 0;
    case PPPIOCGIDLE: {
        uint32_t now = time_seconds();
        // Seconds since the last packet sent come first, then those since the last one received.
        int idle[2] = {static_cast<int>(now - sc->sc_last_sent), static_cast<int>(now - sc->sc_last_recv)};
        std::memcpy(data, idle, sizeof idle);
        return 0;
    }
    case PPPIOCSNPMODE: {
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        struct npioctl npi;
        std::memcpy(&npi, data, sizeof npi);
        return set_npmode(sc, &npi);
    }
    case PPPIOCGNPMODE: {
        struct npioctl npi;
        // The record goes both ways: the client's protocol selects the entry, and its mode is
        // filled in.
        std::memcpy(&npi, data, sizeof npi);
        int idx = npi.protocol == PPP_IP ? NP_IP : npi.protocol == PPP_IPV6 ? NP_IPV6 : -1;
        if (idx < 0)
            return EINVAL;
        npi.mode = sc->sc_npmode[idx];
        std::memcpy(data, &npi, sizeof npi);
        return 0;
    }
    case PPPIOCSCOMPRESS:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        return set_compressor(sc, data, l);
    case PPPIOCSMAXCID:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        return set_vj_slots(sc, get_int(data));
    case PPPIOCSMRU: {
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        int mru = get_int(data);
        // An MRU outside the range leaves the old one in place, and the call still returns 0.
        if (mru >= PPP_MINMRU && mru <= PPP_MAXMRU)
            __atomic_store_n(&sc->sc_mru, static_cast<uint16_t>(mru), __ATOMIC_RELEASE);
        return 0;
    }
    case PPPIOCGMRU:
        put_int(data, __atomic_load_n(&sc->sc_mru, __ATOMIC_ACQUIRE));
        return 0;
    case PPPIOCSFLAGS:
        if (int err = authorize(sc, l, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        set_flags(sc, static_cast<uint32_t>(get_int(data)));
        return 0;
    case PPPIOCGFLAGS:
        put_int(data, static_cast<int>(ppp_flags(sc)));
        return 0;
    case PPPIOCGRAWIN:
        rawin_ring(sc, static_cast<uint8_t *>(data));
        return 0;
    case PPP_FIONREAD:
        // Adds the control packets the stack has not moved yet to those already waiting in
        // sc_rcvq.
        put_int(data, sc->sc_rcvq.len + __atomic_load_n(&sc->sc_inq.len, __ATOMIC_RELAXED));
        return 0;
    default:
        // This code sets an unknown command apart from one that failed, so the caller can try it
        // elsewhere.
        return PPP_EPASSTHROUGH;
    }
}

}  // extern "C"

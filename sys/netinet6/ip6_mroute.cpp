// IPv6 multicast routing: the routing daemon's options, the mifs and the forwarding cache,
// the forwarding of group traffic between mifs, upcalls for flows without an entry (a copy of
// the header, at most five packets waiting per flow, forgotten after 1.5 s) and for packets on
// the wrong mif, and whole-packet upcalls for the register mif, which the daemon encapsulates
// in PIM registers to its rendezvous point.
#include "sys/netinet6/ip6_mroute.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/nlist.h"

extern "C" {
// A slot is free while its m6_ifp is null, and free slots may lie below nummifs: declaring mif 5
// first makes nummifs 6 with slots 0 to 4 empty. Code that walks the table up to nummifs therefore
// has to allow for a null interface.
struct mif6 mif6table[MAXMIFS];
mifi_t nummifs;
// Also serves as the flag that the register interface is attached: attach_register_if sets it, and
// detach_register_if does nothing while it is MIFI_INVALID.
mifi_t reg_mif_num = MIFI_INVALID;
int pim6;
int ip6_mrouter_ver;
int ip6_mrtproto = IPPROTO_PIM;
struct ifnet *multicast_register_if6;
struct mf6c *mf6ctable[MF6CTBLSIZ];
// Pending entries per chain, indexed like mf6ctable. mforward raises a count when it links a
// pending entry; add_m6fc and expire_upcalls lower it when the entry is completed or dropped. A
// chain whose count is 0 is skipped by the timer, so a pending entry linked without raising the
// count might not expire.
uint8_t n6expire[MF6CTBLSIZ];
uint64_t mrt6stat[MRT6_NSTATS];
int ip6_mdq(struct mbuf *m, struct ifnet *ifp, struct mf6c *rt);
}

NLIST_EXPORT(mif6table);
NLIST_EXPORT(mf6ctable);
NLIST_EXPORT(mrt6stat);
NLIST_EXPORT_AS(ip6_mrtprot, ip6_mrtproto);

namespace {

// Runs from init_mrouter to ip6_mrouter_done, rearming itself on each pass.
struct callout expire_upcalls_ch;
struct ifnet register_ifnet;
struct route_cache mcast_route;  // output of locally sent packets on the mifs
struct timeval cantforward_last;

void count(int slot)
{
    mrt6stat[slot]++;
}

bool mif_in_use(const struct mif6 &m)
{
    return m.m6_ifp != nullptr;
}

bool same(const struct in6_addr &a, const struct in6_addr &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool is_entry(const struct mf6c *rt, const struct in6_addr &o, const struct in6_addr &g)
{
    return same(rt->mf6c_origin.sin6_addr, o) && same(rt->mf6c_mcastgrp.sin6_addr, g);
}

void sockaddr_of(struct sockaddr_in6 *sa, const struct in6_addr &a)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sin6_len = sizeof *sa;
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = a;
}

// A copy of the packet whose IPv6 header is in a first buffer of its own that may be written:
// output changes the hop limit in place while the copies share the rest.
struct mbuf *copy_with_own_header(struct mbuf *m)
{
    struct mbuf *c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (c == nullptr)
        return nullptr;
    if (c->m_len >= IP6_HDR_LEN && m_writable(c))
        return c;
    // The new first buffer keeps space in front for a link header, rounded up to a multiple of 4
    // so that the IPv6 header stays aligned: a max_linkhdr of 14 gives (14 + 3) & ~3 = 16.
    return m_copyup(c, IP6_HDR_LEN, (max_linkhdr + 3) & ~3);
}

// Just the 40 header bytes, in a buffer that write_upcall may overwrite. The copy can still share
// storage with the packet, hence the test for a writable buffer before it is handed out.
struct mbuf *copy_header(struct mbuf *m)
{
    struct mbuf *c = m_copym(m, 0, IP6_HDR_LEN, M_DONTWAIT);
    if (c == nullptr)
        return nullptr;
    if (c->m_len >= IP6_HDR_LEN && m_writable(c))
        return c;
    return m_copyup(c, IP6_HDR_LEN, 0);
}

// The mif whose interface is ifp, nummifs when none.
mifi_t mif_of(const struct ifnet *ifp)
{
    mifi_t i = 0;
    while (i < nummifs && mif6table[i].m6_ifp != ifp)
        i++;
    return i;
}

// Rewrites the header copy at msg into an upcall of the registered form: false for a form
// this stack does not know.
bool write_upcall(uint8_t *msg, int type, mifi_t mif, bool whole)
{
    if (ip6_mrouter_ver == MRT6_INIT || whole) {
        msg[MRT6MSG_MBZ] = 0;
        msg[MRT6MSG_TYPE] = static_cast<uint8_t>(type);
        std::memcpy(msg + MRT6MSG_MIF, &mif, sizeof mif);
        return true;
    }
    if (ip6_mrouter_ver == MRT6_OINIT) {
        msg[OMRT6MSG_TYPE] = static_cast<uint8_t>(type);
        msg[OMRT6MSG_MBZ] = 0;
        msg[OMRT6MSG_MIF] = static_cast<uint8_t>(mif);
        return true;
    }
    return false;
}

void free_stalled(struct rtdetq6 *q)
{
    while (q != nullptr) {
        struct rtdetq6 *next = q->next;
        m_freem(q->m);
        free_bsd(q, M_MRTABLE);
        q = next;
    }
}

// The entry must be out of its chain already, or the chain itself must be about to be cleared,
// since nothing here touches mf6ctable.
void free_entry(struct mf6c *rt)
{
    free_stalled(rt->mf6c_stall);
    free_bsd(rt, M_MRTABLE);
}

void unlink_entry(struct mf6c *rt)
{
    struct mf6c **pp = &mf6ctable[mf6c_hash(&rt->mf6c_origin.sin6_addr, &rt->mf6c_mcastgrp.sin6_addr)];
    while (*pp != nullptr && *pp != rt)
        pp = &(*pp)->mf6c_next;
    if (*pp == rt)
        *pp = rt->mf6c_next;
}

// One pass per quarter second: with hz at 100 the timer is set to 25 ticks, and an hz below 4
// would give 0, so 1 is used instead. Complete entries have no stalled packets and are passed
// over.
void expire_upcalls(void *)
{
    for (unsigned i = 0; i < MF6CTBLSIZ; i++) {
        if (n6expire[i] == 0)
            continue;
        // pp points at the link that leads to rt, so removing an entry rewrites that link and
        // leaves pp where it is; it moves on only past entries that stay.
        for (struct mf6c **pp = &mf6ctable[i]; *pp != nullptr;) {
            struct mf6c *rt = *pp;
            // An entry starts at UPCALL_EXPIRE6 = 6 and goes on the sixth pass. As the first pass
            // may come right after the entry was made, it lives between about 1.25 and 1.5
            // seconds.
            if (rt->mf6c_stall != nullptr && rt->mf6c_expire != 0 && --rt->mf6c_expire == 0) {
                *pp = rt->mf6c_next;
                count(MRT6_STAT_CACHE_CLEANUPS);
                n6expire[i]--;
                free_entry(rt);
                continue;
            }
            pp = &rt->mf6c_next;
        }
    }
    callout_reset(&expire_upcalls_ch, hz / 4 > 0 ? hz / 4 : 1, expire_upcalls, nullptr);
}

// ---- Mifs

struct in6_multi *any_membership(struct ifnet *ifp)
{
    struct in6_addr any = {};
    return in6_lookup_multi(&any, ifp);
}

void attach_register_if(mifi_t mifi)
{
    struct ifnet *ifp = &register_ifnet;
    std::memset(ifp, 0, sizeof *ifp);
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "register_mif");
    ifp->if_flags = IFF_LOOPBACK;
    ifp->if_output = looutput;
    ifp->if_mtu = 65535;
    // The interface takes an index of the interface table (which keeps each index to one
    // interface), not the mif's number.
    if_attach(ifp);
    multicast_register_if6 = ifp;
    reg_mif_num = mifi;
}

// Called both when the register mif is deleted and when routing stops; without an attached
// register interface it returns at once.
void detach_register_if()
{
    if (reg_mif_num == MIFI_INVALID)
        return;
    // The departure comes back here through the interface's detach (multicast routing lets go
    // of the interface's mifs): it finds nothing left to detach.
    reg_mif_num = MIFI_INVALID;
    multicast_register_if6 = nullptr;
    if_detach(&register_ifnet);
}

// The record is read field by field with memcpy at its fixed offsets. Checks that can fail come
// before the slot is written, so a refused request leaves the mif table as it was.
int add_m6if(const uint8_t *p)
{
    mifi_t mifi;
    uint16_t pifi;
    std::memcpy(&mifi, p + MIF6CTL_MIFI, 2);
    std::memcpy(&pifi, p + MIF6CTL_PIFI, 2);
    uint8_t flags = p[MIF6CTL_FLAGS];
    if (mifi >= MAXMIFS)
        return EINVAL;
    struct mif6 *mifp = &mif6table[mifi];
    if (mif_in_use(*mifp))
        return EADDRINUSE;
    // Index 0 names no interface. The check applies to a register mif too, although its pifi is
    // then not used to pick the interface.
    if (pifi == 0 || pifi > if_index || ifindex2ifnet[pifi] == nullptr)
        return ENXIO;
    struct ifnet *ifp = ifindex2ifnet[pifi];
    if (flags & MIFF_REGISTER) {
        if (reg_mif_num == MIFI_INVALID)
            attach_register_if(mifi);
        ifp = multicast_register_if6;
    } else {
        if (!(ifp->if_flags & IFF_MULTICAST))
            return EOPNOTSUPP;
        // The interface receives every group from now on.
        struct in6_addr any = {};
        int error = 0;
        // The membership is taken last of the steps that can fail, so no later error has to give
        // it back. del_m6if and ip6_mrouter_done drop it.
        if (in6_addmulti(&any, ifp, &error, 0) == nullptr)
            return error != 0 ? error : ENOBUFS;
    }
    std::memset(mifp, 0, sizeof *mifp);
    mifp->m6_flags = flags;
    mifp->m6_ifp = ifp;
    // nummifs is one more than the highest slot in use: adding mif 3 to an empty table makes it 4,
    // and adding mif 1 afterwards leaves it at 4.
    if (nummifs <= mifi)
        nummifs = static_cast<mifi_t>(mifi + 1);
    return 0;
}

int del_m6if(const mifi_t *mifip)
{
    // The number is copied before anything changes. For the register mif, detaching the interface
    // can lead back here for the same slot; the inner call then clears the slot, and clearing it
    // again below changes nothing.
    mifi_t mifi = *mifip;
    if (mifi >= nummifs || !mif_in_use(mif6table[mifi]))
        return EINVAL;
    struct mif6 *mifp = &mif6table[mifi];
    if (!(mifp->m6_flags & MIFF_REGISTER)) {
        if (struct in6_multi *in6m = any_membership(mifp->m6_ifp))
            in6_delmulti(in6m);
    } else {
        detach_register_if();
    }
    std::memset(mifp, 0, sizeof *mifp);
    // Drops every free slot at the top, not just this one: with mifs 0 and 3 in use, deleting 3
    // takes nummifs from 4 to 1.
    while (nummifs > 0 && !mif_in_use(mif6table[nummifs - 1]))
        nummifs--;
    return 0;
}

// ---- The cache

// Forwards the packets that waited on an entry the daemon has now completed.
void release_stalled(struct mf6c *rt, struct rtdetq6 *q)
{
    while (q != nullptr) {
        struct rtdetq6 *next = q->next;
        if (q->ifp != nullptr)
            ip6_mdq(q->m, q->ifp, rt);
        m_freem(q->m);
        free_bsd(q, M_MRTABLE);
        q = next;
    }
}

// Sets the counters to 0 and the expiry to 0, which means no expiry. Linking the entry and its
// stalled list are left to the caller.
void fill_entry(struct mf6c *rt, const struct mf6cctl &c)
{
    sockaddr_of(&rt->mf6c_origin, c.mf6cc_origin.sin6_addr);
    sockaddr_of(&rt->mf6c_mcastgrp, c.mf6cc_mcastgrp.sin6_addr);
    rt->mf6c_parent = c.mf6cc_parent;
    rt->mf6c_ifset = c.mf6cc_ifset;
    rt->mf6c_pkt_cnt = rt->mf6c_byte_cnt = rt->mf6c_wrong_if = 0;
    rt->mf6c_expire = 0;
}

int add_m6fc(const struct mf6cctl &c)
{
    const struct in6_addr &o = c.mf6cc_origin.sin6_addr, &g = c.mf6cc_mcastgrp.sin6_addr;
    count(MRT6_STAT_MFC_LOOKUPS);
    // A complete entry only gets a new parent and mif set; its counters run on, so the daemon can
    // change the route of a flow without losing its counts.
    if (struct mf6c *rt = mf6c_find(&o, &g)) {
        rt->mf6c_parent = c.mf6cc_parent;
        rt->mf6c_ifset = c.mf6cc_ifset;
        return 0;
    }
    count(MRT6_STAT_MFC_MISSES);
    // The pending entry of the flow becomes complete. Should there be more than one, their
    // packets go out through the first and the others are freed: one flow, one entry.
    unsigned h = mf6c_hash(&o, &g);
    struct mf6c *done = nullptr;
    for (struct mf6c **pp = &mf6ctable[h]; *pp != nullptr;) {
        struct mf6c *rt = *pp;
        if (rt->mf6c_stall == nullptr || !is_entry(rt, o, g)) {
            pp = &rt->mf6c_next;
            continue;
        }
        struct rtdetq6 *q = rt->mf6c_stall;
        // Cutting off the list is what makes the entry complete, since mf6c_find passes over
        // entries with a stalled list. It also keeps the packets out of reach of the entry while
        // release_stalled frees them.
        rt->mf6c_stall = nullptr;
        if (n6expire[h] > 0)
            n6expire[h]--;
        if (done == nullptr) {
            fill_entry(rt, c);
            done = rt;
            pp = &rt->mf6c_next;
        } else {
            log(LOG_ERR, "add_m6fc: %s o %s g %s p %x dbx %p\n", "multiple kernel entries", ip6_sprintf(&o),
                ip6_sprintf(&g), c.mf6cc_parent, static_cast<void *>(q));
            *pp = rt->mf6c_next;
            free_bsd(rt, M_MRTABLE);
        }
        // The entry has been filled by now, so these packets see the daemon's parent and mif set
        // and are counted on the entry.
        release_stalled(done, q);
    }
    if (done != nullptr)
        return 0;
    // The flow had no pending entry either, as when the daemon installs a route ahead of traffic.
    auto *rt = static_cast<struct mf6c *>(malloc_bsd(sizeof(struct mf6c), M_MRTABLE, M_NOWAIT | M_ZERO));
    if (rt == nullptr)
        return ENOBUFS;
    fill_entry(rt, c);
    rt->mf6c_next = mf6ctable[h];
    mf6ctable[h] = rt;
    return 0;
}

// Finds complete entries only: a flow still waiting for the daemon gives EADDRNOTAVAIL, and
// n6expire needs no change here.
int del_m6fc(const struct mf6cctl &c)
{
    struct mf6c *rt = mf6c_find(&c.mf6cc_origin.sin6_addr, &c.mf6cc_mcastgrp.sin6_addr);
    if (rt == nullptr)
        return EADDRNOTAVAIL;
    unlink_entry(rt);
    free_entry(rt);
    return 0;
}

// Only a raw ICMPv6 socket may become the daemon's, the value must be 1, and a second daemon is
// refused while one is registered.
int init_mrouter(struct socket *so, int optname, const struct mbuf *m)
{
    if (so->so_type != SOCK_RAW || so->so_proto == nullptr || so->so_proto->pr_protocol != IPPROTO_ICMPV6)
        return EOPNOTSUPP;
    int v = 0;
    std::memcpy(&v, mtod(m, const void *), sizeof v);
    if (v != 1)
        return ENOPROTOOPT;
    if (ip6_mrouter != nullptr)
        return EADDRINUSE;
    ip6_mrouter = so;
    // The option itself is kept as the version; write_upcall picks the upcall form by it.
    ip6_mrouter_ver = optname;
    std::memset(mf6ctable, 0, sizeof mf6ctable);
    std::memset(n6expire, 0, sizeof n6expire);
    pim6 = 0;
    callout_init(&expire_upcalls_ch);
    callout_reset(&expire_upcalls_ch, hz / 4 > 0 ? hz / 4 : 1, expire_upcalls, nullptr);
    return 0;
}

// A value of at least len bytes, copied out (the option's buffer may be unaligned).
template <typename T>
bool value_of(const struct mbuf *m, T *out, int len = sizeof(T))
{
    if (m == nullptr || m->m_len < len)
        return false;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, mtod(m, const void *), static_cast<size_t>(len) < sizeof *out ? len : sizeof *out);
    return true;
}

}  // namespace

extern "C" {

// The mask works because MF6CTBLSIZ is a power of two: an XOR of 0x12345678 selects chain 0x78,
// which is 120. n6expire uses the same index, so both tables must keep the same size.
unsigned mf6c_hash(const struct in6_addr *origin, const struct in6_addr *group)
{
    uint32_t w[8];
    std::memcpy(w, origin, 16);
    std::memcpy(w + 4, group, 16);
    uint32_t x = 0;
    for (uint32_t v : w)
        x ^= v;
    return x & (MF6CTBLSIZ - 1);
}

// Pending entries are left out on purpose, as they have no usable parent or mif set. Callers that
// need them walk the chain themselves, as mforward and add_m6fc do.
struct mf6c *mf6c_find(const struct in6_addr *origin, const struct in6_addr *group)
{
    for (struct mf6c *rt = mf6ctable[mf6c_hash(origin, group)]; rt != nullptr; rt = rt->mf6c_next)
        if (rt->mf6c_stall == nullptr && is_entry(rt, *origin, *group))
            return rt;
    return nullptr;
}

// Takes mm over in either case, so callers must not touch it after the call. The append fails when
// the receive buffer has no room, which callers count as a full socket.
int mrt6_socket_send(struct socket *so, struct mbuf *mm, const struct sockaddr_in6 *src)
{
    if (so != nullptr && sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(src), mm, nullptr) != 0) {
        sorwakeup(so);
        return 0;
    }
    m_freem(mm);
    return -1;
}

int ip6_mrouter_set(int optname, struct socket *so, struct mbuf *m)
{
    if (optname != MRT6_INIT && so != ip6_mrouter)
        return EACCES;
    switch (optname) {
    case MRT6_OINIT:
    case MRT6_INIT:
        if (m == nullptr || m->m_len < static_cast<int>(sizeof(int)))
            return EINVAL;
        return init_mrouter(so, optname, m);
    case MRT6_DONE:
        return ip6_mrouter_done();
    case MRT6_ADD_MIF: {
        if (m == nullptr || m->m_len < MIF6CTL_LEN)
            return EINVAL;
        uint8_t rec[MIF6CTL_LEN];
        std::memcpy(rec, mtod(m, const void *), sizeof rec);
        return add_m6if(rec);
    }
    case MRT6_DEL_MIF: {
        mifi_t mifi;
        if (!value_of(m, &mifi))
            return EINVAL;
        return del_m6if(&mifi);
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC: {
        struct mf6cctl c;
        // Deletion needs the full 92-byte record as well, although only the two addresses in it
        // are used.
        if (!value_of(m, &c))
            return EINVAL;
        return optname == MRT6_ADD_MFC ? add_m6fc(c) : del_m6fc(c);
    }
    case MRT6_PIM: {
        int v;
        if (!value_of(m, &v))
            return EINVAL;
        if (v != 0 && v != 1)
            return EINVAL;
        pim6 = v;
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

int ip6_mrouter_get(int optname, struct socket *so, struct mbuf **mp)
{
    if (so != ip6_mrouter)
        return EACCES;
    if (optname != MRT6_PIM)
        return EOPNOTSUPP;
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    m->m_len = sizeof(int);
    std::memcpy(mtod(m, void *), &pim6, sizeof(int));
    *mp = m;
    return 0;
}

int ip6_mrouter_done(void)
{
    if (ip_mrouter == nullptr) {
        for (mifi_t i = 0; i < nummifs; i++) {
            struct mif6 &mif = mif6table[i];
            if (mif_in_use(mif) && !(mif.m6_flags & MIFF_REGISTER))
                if (struct in6_multi *in6m = any_membership(mif.m6_ifp))
                    in6_delmulti(in6m);
        }
    }
    std::memset(mif6table, 0, sizeof mif6table);
    nummifs = 0;
    pim6 = 0;
    // The timer is stopped before the entries are freed, so that no pass walks chains that are
    // being taken down.
    callout_stop(&expire_upcalls_ch);
    for (unsigned i = 0; i < MF6CTBLSIZ; i++) {
        for (struct mf6c *rt = mf6ctable[i]; rt != nullptr;) {
            struct mf6c *next = rt->mf6c_next;
            free_entry(rt);
            rt = next;
        }
    }
    std::memset(mf6ctable, 0, sizeof mf6ctable);
    std::memset(n6expire, 0, sizeof n6expire);
    // Comes after the mif table is cleared, so that a call back into ip6_mrouter_detach finds no
    // mif to delete.
    detach_register_if();
    // The cached route holds a reference, which is given back here; the null pointer makes a later
    // daemon start with an empty cache.
    if (mcast_route.ro_rt != nullptr) {
        rtfree(mcast_route.ro_rt);
        mcast_route.ro_rt = nullptr;
    }
    ip6_mrouter = nullptr;
    ip6_mrouter_ver = 0;
    return 0;
}

// Removes what points to a departing interface: its mifs, and the arrival interface of waiting
// packets. Those packets stay queued, and release_stalled drops them if the entry is completed
// later.
void ip6_mrouter_detach(struct ifnet *ifp)
{
    if (ip6_mrouter == nullptr)
        return;
    for (mifi_t i = 0; i < nummifs; i++)
        if (mif6table[i].m6_ifp == ifp)
            del_m6if(&i);
    for (unsigned i = 0; i < MF6CTBLSIZ; i++)
        for (struct mf6c *rt = mf6ctable[i]; rt != nullptr; rt = rt->mf6c_next)
            for (struct rtdetq6 *q = rt->mf6c_stall; q != nullptr; q = q->next)
                if (q->ifp == ifp)
                    q->ifp = nullptr;
}

int mrt6_ioctl(unsigned long cmd, void *data)
{
    switch (cmd) {
    case SIOCGETSGCNT_IN6: {
        auto *req = static_cast<struct sioc_sg_req6 *>(data);
        // Copied to locals because the request is packed and aligned to 4 bytes only.
        struct in6_addr src = req->src.sin6_addr, grp = req->grp.sin6_addr;
        count(MRT6_STAT_MFC_LOOKUPS);
        struct mf6c *rt = mf6c_find(&src, &grp);
        if (rt == nullptr) {
            count(MRT6_STAT_MFC_MISSES);
            return ESRCH;
        }
        req->pktcnt = rt->mf6c_pkt_cnt;
        req->bytecnt = rt->mf6c_byte_cnt;
        req->wrong_if = rt->mf6c_wrong_if;
        return 0;
    }
    case SIOCGETMIFCNT_IN6: {
        auto *req = static_cast<struct sioc_mif_req6 *>(data);
        // A free slot below nummifs passes this test and reports zero counts.
        if (req->mifi >= nummifs)
            return EINVAL;
        const struct mif6 &mif = mif6table[req->mifi];
        req->icount = mif.m6_pkt_in;
        req->ocount = mif.m6_pkt_out;
        req->ibytes = mif.m6_bytes_in;
        req->obytes = mif.m6_bytes_out;
        return 0;
    }
    default:
        return EINVAL;
    }
}

}  // extern "C"

namespace {

// An upcall of a header copy about the packet m (type and mif as given): 0, or the error
// (ENOBUFS with *full set when the daemon's socket was full). A wrong-mif upcall counts before
// it is sent, a missing-entry upcall once it was.
int header_upcall(struct mbuf *m, int type, mifi_t mif, bool *full)
{
    *full = false;
    struct mbuf *mm = copy_header(m);
    if (mm == nullptr)
        return ENOBUFS;
    uint8_t *msg = mtod(mm, uint8_t *);
    if (!write_upcall(msg, type, mif, false)) {
        m_freem(mm);
        return EINVAL;
    }
    struct sockaddr_in6 src;
    struct in6_addr s;
    // The source is read after the rewrite, which leaves it intact; it becomes the sender address
    // the daemon sees for the message.
    std::memcpy(&s, msg + MRT6MSG_SRC, 16);
    sockaddr_of(&src, s);
    if (type != MRT6MSG_NOCACHE)
        count(MRT6_STAT_UPCALLS);
    if (mrt6_socket_send(ip6_mrouter, mm, &src) < 0) {
        count(MRT6_STAT_UPQ_SOCKFULL);
        *full = true;
        return ENOBUFS;
    }
    if (type == MRT6MSG_NOCACHE)
        count(MRT6_STAT_UPCALLS);
    return 0;
}

// The whole packet to the daemon for the register mif mifi.
void register_send(struct mbuf *m, mifi_t mifi)
{
    pim6stat[PIM6_STAT_SND_REGISTERS]++;
    struct mbuf *mb = m_gethdr(M_DONTWAIT, MT_DATA);
    if (mb == nullptr)
        return;
    mb->m_data += max_linkhdr;
    mb->m_len = IP6_HDR_LEN;
    m_copydata(m, 0, IP6_HDR_LEN, mtod(mb, void *));
    mb->m_next = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (mb->m_next == nullptr) {
        m_freem(mb);
        return;
    }
    int len = m->m_pkthdr.len;
    mb->m_pkthdr.len = len + IP6_HDR_LEN;
    int room = MHLEN - max_linkhdr;
    // Gathers as much as fits in the first buffer after the space left for a link header, or the
    // entire message if that is shorter. m_pullup frees the chain when it fails, so there is
    // nothing left to free.
    int want = len + IP6_HDR_LEN < room ? len + IP6_HDR_LEN : room;
    if ((mb = m_pullup(mb, want)) == nullptr)
        return;
    uint8_t *msg = mtod(mb, uint8_t *);
    write_upcall(msg, MRT6MSG_WHOLEPKT, mifi, true);
    struct sockaddr_in6 src;
    struct in6_addr s;
    std::memcpy(&s, msg + MRT6MSG_SRC, 16);
    sockaddr_of(&src, s);
    count(MRT6_STAT_UPCALLS);
    if (mrt6_socket_send(ip6_mrouter, mb, &src) < 0)
        count(MRT6_STAT_UPQ_SOCKFULL);
}

// Works on its own copy and leaves m to the caller; without buffers this mif simply gets nothing.
void phys_send(struct mif6 *mifp, struct mbuf *m, const uint8_t *ip6)
{
    struct mbuf *mb = copy_with_own_header(m);
    if (mb == nullptr)
        return;
    mb->m_flags |= M_MCAST;
    struct ifnet *ifp = mifp->m6_ifp;
    if (m->m_pkthdr.rcvif == nullptr) {
        // Sent by this node: the mif's interface in its own multicast options.
        struct ip6_moptions im6o = {};
        im6o.im6o_multicast_ifp = ifp;
        im6o.im6o_multicast_hlim = ip6h_hlim(ip6);
        im6o.im6o_multicast_loop = 1;
        (void)ip6_output(mb, nullptr, &mcast_route, IPV6_FORWARDING, &im6o, nullptr, nullptr);
        return;
    }
    struct sockaddr_in6 dst;
    struct in6_addr g;
    std::memcpy(&g, ip6h_dst(mtod(mb, uint8_t *)), 16);
    sockaddr_of(&dst, g);
    // A listener for the group on this node hears the packet as if it had been sent on that
    // interface.
    if (in6_lookup_multi(&g, ifp) != nullptr)
        ip6_mloopback(ifp, mb, &dst);
    uint32_t linkmtu = nd6_linkmtu(ifp);
    // A link MTU below IP6_MMTU is not held against the packet, which is sent whatever its size.
    // Otherwise a packet of 1600 bytes on a 1500-byte link is answered with an error giving 1500,
    // or dropped when ip6_mcast_pmtu is off.
    if (static_cast<uint32_t>(mb->m_pkthdr.len) <= linkmtu || linkmtu < IP6_MMTU)
        (void)nd6_output(ifp, ifp, mb, &dst, nullptr);
    else if (ip6_mcast_pmtu)
        icmp6_error(mb, ICMP6_PACKET_TOO_BIG, 0, static_cast<int>(linkmtu));
    else
        m_freem(mb);
}

}  // namespace

// Forwarding on the outgoing mifs of an entry.
extern "C" int ip6_mdq(struct mbuf *m, struct ifnet *ifp, struct mf6c *rt)
{
    const uint8_t *ip6 = mtod(m, const uint8_t *);
    mifi_t parent = rt->mf6c_parent;
    // The packet must have come in on the entry's parent mif, or the same packet could be
    // forwarded once for each path it arrives by. A parent of MIFI_INVALID fails the first test
    // before it can index the table.
    if (parent >= nummifs || mif6table[parent].m6_ifp != ifp) {
        count(MRT6_STAT_WRONG_IF);
        rt->mf6c_wrong_if++;
        // The daemon hears of it only with PIM on, a parent mif in use and a packet that is not a
        // looped-back copy. Otherwise the packet is just counted and 0 is returned.
        if (parent < nummifs && mif_in_use(mif6table[parent]) && pim6 && !(m->m_flags & M_LOOP)) {
            bool full;
            return header_upcall(m, MRT6MSG_WRONGMIF, mif_of(ifp), &full);
        }
        return 0;
    }
    uint64_t plen = static_cast<uint64_t>(m->m_pkthdr.len);
    struct mif6 &in = mif6table[parent];
    // A packet without a receiving interface was sent by this node, so it counts as output on the
    // parent mif.
    if (m->m_pkthdr.rcvif == nullptr) {
        in.m6_pkt_out++;
        in.m6_bytes_out += plen;
    } else {
        in.m6_pkt_in++;
        in.m6_bytes_in += plen;
    }
    rt->mf6c_pkt_cnt++;
    rt->mf6c_byte_cnt += plen;
    struct in6_addr src, dst;
    std::memcpy(&src, ip6h_src(ip6), 16);
    std::memcpy(&dst, ip6h_dst(ip6), 16);
    uint32_t szone = 0, dzone = 0;
    // The zones of both addresses on the incoming interface are the reference for the check on
    // each outgoing mif. The packet has already been counted when a bad scope ends the call.
    if (int error = in6_setscope(&src, ifp, &szone); error != 0) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        return error;
    }
    if (int error = in6_setscope(&dst, ifp, &dzone); error != 0) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        return error;
    }
    for (mifi_t i = 0; i < nummifs; i++) {
        struct mif6 *mifp = &mif6table[i];
        if (!if_isset6(&rt->mf6c_ifset, i) || mifp->m6_ifp == nullptr)
            continue;
        // The zone check is skipped when either end is the register mif. Between other mifs both
        // zones must match, so a packet does not leave its scope; a mismatch skips that mif and
        // the rest are still tried.
        bool reg = (mifp->m6_flags & MIFF_REGISTER) || (in.m6_flags & MIFF_REGISTER);
        if (!reg) {
            uint32_t sz = 0, dz = 0;
            struct in6_addr s2 = src, d2 = dst;
            if (in6_setscope(&s2, mifp->m6_ifp, &sz) != 0 || in6_setscope(&d2, mifp->m6_ifp, &dz) != 0 || sz != szone ||
                dz != dzone) {
                ip6_statinc(IP6_STAT_BADSCOPE);
                continue;
            }
        }
        mifp->m6_pkt_out++;
        mifp->m6_bytes_out += plen;
        if (mifp->m6_flags & MIFF_REGISTER)
            register_send(m, i);
        else
            phys_send(mifp, m, ip6);
    }
    return 0;
}

namespace {
int mforward(uint8_t *ip6, struct ifnet *ifp, struct mbuf *m);
}

// The copies forwarded (and those that wait) carry the hop limit lowered by one; the packet
// itself goes on with its own, to local delivery or out of the interface it was sent on.
extern "C" int ip6_mforward(const void *hdr, struct ifnet *ifp, struct mbuf *m)
{
    // hdr must be the header inside m itself, since the copies are made from m. It is changed in
    // place for the call: with a hop limit of 64, copies carry 63 and the packet has 64 again on
    // return.
    auto *ip6 = static_cast<uint8_t *>(const_cast<void *>(hdr));
    const uint8_t *dst = ip6h_dst(ip6);
    uint8_t hlim = ip6h_hlim(ip6);
    // At 1 the lowered limit would be 0, so the packet goes no further; interface-local and
    // link-local groups stay on their link.
    if (hlim <= 1 || ip6_addr_is_mc_intfacelocal(dst) || ip6_addr_is_mc_linklocal(dst))
        return 0;
    ip6h_set_hlim(ip6, static_cast<uint8_t>(hlim - 1));
    int error = mforward(ip6, ifp, m);
    ip6h_set_hlim(ip6, hlim);
    return error;
}

namespace {

int mforward(uint8_t *ip6, struct ifnet *ifp, struct mbuf *m)
{
    const uint8_t *dst = ip6h_dst(ip6);
    struct in6_addr s, g;
    std::memcpy(&s, ip6h_src(ip6), 16);
    std::memcpy(&g, dst, 16);
    // Returns 0, as the packet is merely not forwarded; the log line is limited to one per
    // ip6_log_interval seconds.
    if (ip6_addr_is_unspecified(s.s6_addr)) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        struct timeval interval = {ip6_log_interval, 0};
        if (ratecheck(&cantforward_last, &interval))
            log(LOG_DEBUG, "cannot forward from %s to %s nxt %d received on %s\n", ip6_sprintf(&s), ip6_sprintf(&g),
                ip6[IP6H_NXT], ifp != nullptr ? ifp->if_xname : "?");
        return 0;
    }
    count(MRT6_STAT_MFC_LOOKUPS);
    if (struct mf6c *rt = mf6c_find(&s, &g))
        return ip6_mdq(m, ifp, rt);
    count(MRT6_STAT_MFC_MISSES);
    count(MRT6_STAT_NO_ROUTE);
    // The waiting record and the packet copy are made before the chain is searched, as both a new
    // and an existing pending entry need them.
    auto *rte = static_cast<struct rtdetq6 *>(malloc_bsd(sizeof(struct rtdetq6), M_MRTABLE, M_NOWAIT | M_ZERO));
    if (rte == nullptr)
        return ENOBUFS;
    struct mbuf *mb0 = copy_with_own_header(m);
    if (mb0 == nullptr) {
        free_bsd(rte, M_MRTABLE);
        return ENOBUFS;
    }
    rte->m = mb0;
    rte->ifp = ifp;
    unsigned h = mf6c_hash(&s, &g);
    for (struct mf6c *rt = mf6ctable[h]; rt != nullptr; rt = rt->mf6c_next) {
        if (rt->mf6c_stall == nullptr || !is_entry(rt, s, g))
            continue;
        int queued = 0;
        struct rtdetq6 **tail = &rt->mf6c_stall;
        for (; *tail != nullptr; tail = &(*tail)->next)
            queued++;
        // With five packets waiting, the sixth is counted and dropped. A packet joining an
        // existing entry sends no upcall, so the daemon is asked once per pending entry.
        if (queued >= MAX_UPQ6) {
            count(MRT6_STAT_UPQ_OVFLW);
            free_stalled(rte);
            return 0;
        }
        *tail = rte;
        return 0;
    }
    // Allocated before the upcall, so the daemon is not asked about a flow for which there is no
    // room to hold an entry.
    auto *rt = static_cast<struct mf6c *>(malloc_bsd(sizeof(struct mf6c), M_MRTABLE, M_NOWAIT | M_ZERO));
    if (rt == nullptr) {
        free_stalled(rte);
        return ENOBUFS;
    }
    bool full;
    if (int error = header_upcall(mb0, MRT6MSG_NOCACHE, mif_of(ifp), &full); error != 0) {
        if (full)
            log(LOG_WARNING, "ip6_mforward: ip6_mrouter socket queue full\n");
        // Frees the packet copy along with the record. The entry was not linked yet, so the next
        // packet of the flow starts over with a new upcall.
        free_stalled(rte);
        free_bsd(rt, M_MRTABLE);
        return error;
    }
    sockaddr_of(&rt->mf6c_origin, s);
    sockaddr_of(&rt->mf6c_mcastgrp, g);
    rt->mf6c_expire = UPCALL_EXPIRE6;
    rt->mf6c_parent = MIFI_INVALID;
    // The stalled packet is what marks the entry as pending; it has to be set before the entry is
    // linked, or mf6c_find would take it for a complete one.
    rt->mf6c_stall = rte;
    rt->mf6c_next = mf6ctable[h];
    mf6ctable[h] = rt;
    n6expire[h]++;
    return 0;
}

}  // namespace

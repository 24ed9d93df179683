// The fast-forward flow cache (ip_flow.h): flows made and removed by the stack, their copies in
// the receive threads' private tables, the steps every family's fast path shares, and IPv4's
// path that sends a packet of a flow from the thread that received it.
#include "sys/netinet/ip_flow.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_dl.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/if_arp.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/socket/domain.h"
#include "sys/netipsec/ipsec.h"

extern "C" {

struct ipflow_slot *ipflow_threads;
int ipflow_nslots;
struct ipflow_head ipflowtable[IPFLOW_HASHSIZE], ipflowlist, ipflow_free_list;
int ipflow_inuse;
ex_lock_t ipflow_ex = EX_LOCK_INITIALIZER;
struct tpass_reminfo ipflow_tpass_reminfo;
struct pool ipflow_pool;

}  // extern "C"

extern "C" {
extern int (*altq_input)(struct mbuf *m, int af);
}
#pragma weak altq_input

namespace {

void *threads_block;            // the allocation the slots were carved from (64-byte aligned)
size_t flow_size;               // a flow with its per-thread links, rounded up to 64

constexpr size_t kFixedPart = offsetof(struct ipflow, ipf_links);
constexpr int kIcmp = 1;

uint32_t load(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void add(uint32_t *p, uint32_t n) { __atomic_fetch_add(p, n, __ATOMIC_RELAXED); }
uint32_t take(uint32_t *p) { return __atomic_exchange_n(p, 0, __ATOMIC_RELAXED); }
int load_int(const int *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

uint32_t time_now() { return static_cast<uint32_t>(TIME.tv_sec); }

// The slot of a tracked thread, or null.
struct ipflow_slot *slot_of(const struct work_thread *wtp)
{
    if (wtp == nullptr || !(wtp->flags & WT_FLOW))
        return nullptr;
    return static_cast<struct ipflow_slot *>(wtp->flow_slot);
}

int own_index(const struct work_thread *wtp)
{
    struct ipflow_slot *s = slot_of(wtp);
    return s != nullptr ? s->index : -1;
}

// The work record whose slot field this is (the layer hands register the field's address).
struct work_thread *record_of(void **slot)
{
    return reinterpret_cast<struct work_thread *>(reinterpret_cast<char *>(slot) -
                                                  offsetof(struct work_thread, flow_slot));
}

bool takes_part(const struct work_thread *wtp) { return (wtp->flags & WT_CORE) != 0; }

void mark_work(struct ipflow_slot *s) { __atomic_store_n(&s->work, 1, __ATOMIC_RELEASE); }

void mark_others(int own)
{
    for (int i = 0; i < ipflow_nslots; i++)
        if (i != own)
            mark_work(&ipflow_threads[i]);
}

// ---- Lists of the stack ----

void list_insert_head(struct ipflow_head *h, struct ipflow *f)
{
    f->ipf_list.le_next = h->lh_first;
    if (h->lh_first != nullptr)
        h->lh_first->ipf_list.le_prev = &f->ipf_list.le_next;
    h->lh_first = f;
    f->ipf_list.le_prev = &h->lh_first;
}

void list_remove(struct ipflow *f)
{
    if (f->ipf_list.le_next != nullptr)
        f->ipf_list.le_next->ipf_list.le_prev = f->ipf_list.le_prev;
    *f->ipf_list.le_prev = f->ipf_list.le_next;
    f->ipf_list.le_next = nullptr;
    f->ipf_list.le_prev = nullptr;
}

void hash_insert_head(struct ipflow_head *h, struct ipflow *f)
{
    f->ipf_hash.le_next = h->lh_first;
    if (h->lh_first != nullptr)
        h->lh_first->ipf_hash.le_prev = &f->ipf_hash.le_next;
    h->lh_first = f;
    f->ipf_hash.le_prev = &h->lh_first;
}

void hash_remove(struct ipflow *f)
{
    if (f->ipf_hash.le_next != nullptr)
        f->ipf_hash.le_next->ipf_hash.le_prev = f->ipf_hash.le_prev;
    *f->ipf_hash.le_prev = f->ipf_hash.le_next;
    f->ipf_hash.le_next = nullptr;
    f->ipf_hash.le_prev = nullptr;
}

bool same_key(const struct ipflow_key &a, const struct ipflow_key &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ipflow *stack_lookup(const struct ipflow_key &k)
{
    for (struct ipflow *f = ipflowtable[ipflow_key_hash(&k)].lh_first; f != nullptr; f = f->ipf_hash.le_next)
        if (same_key(f->ipf_key, k))
            return f;
    return nullptr;
}

// ---- A thread's own table ----

void own_insert(struct ipflow_slot *s, struct ipflow *f)
{
    int i = s->index;
    auto &l = f->ipf_links[i].hash;
    struct ipflow **head = &s->buckets[f->ipf_hashval];
    l.next = *head;
    if (l.next != nullptr)
        l.next->ipf_links[i].hash.prevp = &l.next;
    l.prevp = head;
    *head = f;
}

void own_remove(struct ipflow *f, int i)
{
    auto &l = f->ipf_links[i].hash;
    if (l.prevp == nullptr)
        return;
    if (l.next != nullptr)
        l.next->ipf_links[i].hash.prevp = l.prevp;
    *l.prevp = l.next;
    l.next = nullptr;
    l.prevp = nullptr;
}

// The thread's flow of the key; a hit further down its chain moves to the front.
struct ipflow *own_lookup(struct ipflow_slot *s, const struct ipflow_key &k)
{
    int i = s->index;
    struct ipflow **head = &s->buckets[ipflow_key_hash(&k)];
    for (struct ipflow *f = *head; f != nullptr; f = f->ipf_links[i].hash.next) {
        if (!same_key(f->ipf_key, k))
            continue;
        if (f != *head) {
            own_remove(f, i);
            own_insert(s, f);
        }
        return f;
    }
    return nullptr;
}

// Pushes a new flow on slot i's pending list: the slot's one work count covers both lists.
void push_pending(struct ipflow_slot *s, struct ipflow *f)
{
    tpass_push(&s->pending, f, &ipflow_tpass_reminfo, s->index);
    s->pending.count--;
    s->destroy.count++;
    f->ipf_pending++;
}

// With ipflow_ex held: the slot drops what it must and takes in what is new.
void catch_up_locked(struct ipflow_slot *s)
{
    ipflow_walk_destroy_q(s, s->index);
    while (auto *f = static_cast<struct ipflow *>(s->pending.first)) {
        tpass_unlink(f, &ipflow_tpass_reminfo, s->index);
        s->destroy.count--;
        f->ipf_pending--;
        own_insert(s, f);
    }
    __atomic_store_n(&s->work, 0, __ATOMIC_RELAXED);
}

// ---- Counters ----

// Folds what the receive threads counted since the last fold into the statistics.
void fold(struct ipflow *f, uint32_t uses, uint32_t failed)
{
    if (uses == 0 && failed == 0)
        return;
    if (f->ipf_ro.ro_rt != nullptr)
        f->ipf_ro.ro_rt->rt_use += uses;
    f->ipf_family->fold(f, uses, failed);
}

void fold_all(struct ipflow *f) { fold(f, take(&f->ipf_uses), take(&f->ipf_dropped) + take(&f->ipf_errors)); }

void release_routes(struct ipflow *f)
{
    if (f->ipf_ro.ro_rt != nullptr) {
        rtfree(f->ipf_ro.ro_rt);
        f->ipf_ro.ro_rt = nullptr;
    }
    if (f->ipf_gwroute != nullptr) {
        rtfree(f->ipf_gwroute);
        f->ipf_gwroute = nullptr;
    }
}

// The route whose neighbour entry the flow sends to.
struct rtentry *next_hop(const struct ipflow *f) { return f->ipf_gwroute != nullptr ? f->ipf_gwroute : f->ipf_ro.ro_rt; }

bool route_up(const struct rtentry *rt) { return rt != nullptr && (rt->rt_flags & RTF_UP); }

// A flow that must not be used any more: routes changed, a route went down, the neighbour's
// entry lapsed (output would ask for it again).
bool flow_stale(const struct ipflow *f)
{
    if (f->ipf_gen != rt_generation_now() || !route_up(f->ipf_ro.ro_rt))
        return true;
    return !route_up(next_hop(f)) || !f->ipf_family->nexthop_ok(f, time_now());
}

// ---- IPv4's row ----

void ip4_fold(const struct ipflow *, uint32_t uses, uint32_t failed)
{
    ip_statadd(IP_STAT_TOTAL, uses);
    ip_statadd(IP_STAT_FORWARD, uses);
    ip_statadd(IP_STAT_FASTFORWARD, uses);
    ip_statadd(IP_STAT_CANTFORWARD, failed);
}

// The ARP entry lapses at its route's expiry.
int ip4_nexthop_ok(const struct ipflow *f, uint32_t now)
{
    const struct rtentry *nh = next_hop(f);
    uint32_t expire = load(&nh->rt_rmx.rmx_expire);
    return expire == 0 || expire > now;
}

// Output would have marked the neighbour in use each time it sent, so that ARP refreshes the
// entry before it lapses.
void ip4_used(struct ipflow *f, uint32_t now) { next_hop(f)->rt_rmx.rmx_pksent = now; }

constexpr struct ipflow_family kIp4Row = {AF_INET, ip4_fold, ip4_nexthop_ok, ip4_used};

// ---- What may use the cache ----

// Filters on the IPv4 hooks, and IPsec policies, may decide by ports and protocols that a
// flow's key does not hold: while there are any, every packet goes through input.
// The traffic conditioner sees packets at IPv4 input: while it is on, no flow skips input.
bool conditioner_on()
{
    return &altq_input != nullptr && __atomic_load_n(&altq_input, __ATOMIC_ACQUIRE) != nullptr;
}

bool filters_present()
{
    return !pfil_head_is_empty_dir(&inet_pfil_hook, PFIL_IN) || !pfil_head_is_empty_dir(&inet_pfil_hook, PFIL_OUT) ||
           ipflow_conditioned();
}

// The header checksum as input judges it: the interface's verdict where it gave one.
bool header_checksum_ok(struct mbuf *m)
{
    struct ifnet *rcv = m->m_pkthdr.rcvif;
    uint32_t rx = rcv != nullptr ? rcv->if_csum_flags_rx : 0;
    switch (m->m_pkthdr.csum_flags & ((rx & M_CSUM_IPv4) | M_CSUM_IPv4_BAD)) {
    case M_CSUM_IPv4 | M_CSUM_IPv4_BAD:
        return false;
    case M_CSUM_IPv4:
        return true;
    default:
        return in_cksum(m, IP_HDR_LEN) == 0;
    }
}

// The packet as the flow may take it: may it leave now, as forwarding would send it?
bool may_send(const struct ipflow *f, struct mbuf *m, const uint8_t *ip, unsigned len)
{
    if (!ipflow_rx_usable(f))
        return false;
    struct ifnet *ifp = f->ipf_ifp;
    // The MTU output would send it against: the route's when it has one, else the interface's.
    uint32_t route_mtu = load(&f->ipf_ro.ro_rt->rt_rmx.rmx_mtu);
    uint64_t mtu = route_mtu != 0 ? route_mtu : if_mtu_get(ifp);
    if (len > mtu || iph_ttl(ip) <= 1)
        return false;
    // A packet that leaves by the link it came from may owe its sender a redirect: input
    // decides that.
    if (ifp == m->m_pkthdr.rcvif && load_int(&ipsendredirects))
        return false;
    return true;
}

void trim_to(struct mbuf *m, unsigned len)
{
    int extra = m->m_pkthdr.len - static_cast<int>(len);
    if (extra <= 0)
        return;
    if (m->m_len == m->m_pkthdr.len) {
        m->m_len = static_cast<int32_t>(len);
        m->m_pkthdr.len = static_cast<int32_t>(len);
    } else {
        m_adj(m, -extra);
    }
}

// ---- Removal without a slot of one's own ----

// The passes of tpass_start_rem for a caller that holds no table; true when no slot holds the
// flow (it may be freed or reused at once).
bool start_rem_unowned(struct ipflow *f, struct work_thread *wtp)
{
    ex_section guard(&ipflow_ex, wtp);
    for (int i = 0; i < ipflow_nslots; i++) {
        struct ipflow_slot *s = &ipflow_threads[i];
        if (f->ipf_links[i].pend.prevp == nullptr) {
            tpass_push(&s->destroy, f, &ipflow_tpass_reminfo, i);
            f->ipf_holders++;
        } else {
            tpass_unlink(f, &ipflow_tpass_reminfo, i);
            f->ipf_pending--;
            s->destroy.count--;
        }
    }
    if (f->ipf_pending != 0)
        panic("tpass: creating while destroying.\n");
    return f->ipf_holders == 0;
}

// The flows of a done list (linked through link `i`), taken off it; the last is returned.
struct ipflow *free_done_but_last(struct tpass_head *done, int i)
{
    struct ipflow *last = nullptr;
    while (auto *f = static_cast<struct ipflow *>(done->first)) {
        tpass_unlink(f, &ipflow_tpass_reminfo, i);
        if (last != nullptr)
            ipflow_free(last);
        last = f;
    }
    return last;
}

}  // namespace

extern "C" {

// ---- Slots ----

int ipflow_pre_main_init(void)
{
    int n = stk_ctl.nslots > 0 ? stk_ctl.nslots : 0;
    ipflow_nslots = n;
    if (n == 0)
        return 0;
    size_t size = static_cast<size_t>(n) * sizeof(struct ipflow_slot) + 63;
    threads_block = malloc_bsd(size, M_IPFLOW, M_ZERO);
    if (threads_block == nullptr) {
        ipflow_nslots = 0;
        return ENOMEM;
    }
    auto a = (reinterpret_cast<uintptr_t>(threads_block) + 63) & ~static_cast<uintptr_t>(63);
    ipflow_threads = reinterpret_cast<struct ipflow_slot *>(a);
    for (int i = 0; i < n; i++)
        ipflow_threads[i].index = i;
    return 0;
}

void ipflow_pre_main_fini(void)
{
    if (threads_block != nullptr)
        free_bsd(threads_block, M_IPFLOW);
    threads_block = nullptr;
    ipflow_threads = nullptr;
    ipflow_nslots = 0;
}

void ipflow_init(void)
{
    flow_size = (kFixedPart + static_cast<size_t>(ipflow_nslots) * sizeof(struct ipflow_links) + 63) & ~size_t{63};
    pool_init(&ipflow_pool, flow_size, 64, 0, 0, "ipflowpl", nullptr);
    ex_init(&ipflow_ex);
    for (auto &b : ipflowtable)
        b.lh_first = nullptr;
    ipflowlist.lh_first = nullptr;
    ipflow_free_list.lh_first = nullptr;
    __atomic_store_n(&ipflow_inuse, 0, __ATOMIC_RELAXED);
    ipflow_tpass_reminfo = {kFixedPart + offsetof(struct ipflow_links, pend), sizeof(struct ipflow_links),
                            sizeof(struct ipflow_slot), ipflow_nslots, ipf_thread_decref, &ipflow_ex};
}

int ipflow_register(void **slot)
{
    if (!takes_part(record_of(slot)))
        return 1;
    for (int i = 0; i < ipflow_nslots; i++) {
        struct ipflow_slot *s = &ipflow_threads[i];
        if (s->inuse)
            continue;
        s->inuse = 1;
        *slot = s;
        return 0;
    }
    return EAGAIN;
}

int ipflow_deregister(void *slot)
{
    // A thread that took no part has no slot.
    if (slot == nullptr)
        return 1;
    auto *s = static_cast<struct ipflow_slot *>(slot);
    if (ipflow_nslots == 0 || s < ipflow_threads || s >= ipflow_threads + ipflow_nslots || s != &ipflow_threads[s->index] ||
        !s->inuse)
        return EINVAL;
    int i = s->index;
    {
        ex_section guard(&ipflow_ex, nw_thread_istracked());
        ipflow_walk_destroy_q(s, i);
        // Whoever takes the slot next starts with these flows pending.
        for (struct ipflow *&head : s->buckets)
            while (struct ipflow *f = head) {
                own_remove(f, i);
                push_pending(s, f);
            }
        mark_work(s);
    }
    s->inuse = 0;
    return 0;
}

void ipf_thread_decref(void *obj, int i) { own_remove(static_cast<struct ipflow *>(obj), i); }

void ipflow_walk_destroy_q(struct ipflow_slot *slot, int i)
{
    struct tpass_head done = {0, 0, nullptr};
    tpass_drain_locked(&ipflow_threads[0].destroy, &done, i, &ipflow_tpass_reminfo);
    while (auto *f = static_cast<struct ipflow *>(done.first)) {
        tpass_unlink(f, &ipflow_tpass_reminfo, i);
        list_insert_head(&ipflow_free_list, f);
    }
    (void)slot;
}

void ipflow_walk_freelist(void)
{
    struct ipflow *f;
    {
        ex_section guard(&ipflow_ex, nw_thread_istracked());
        f = ipflow_free_list.lh_first;
        ipflow_free_list.lh_first = nullptr;
    }
    while (f != nullptr) {
        struct ipflow *next = f->ipf_list.le_next;
        ipflow_free(f);
        f = next;
    }
}

void ipflow_free(struct ipflow *ipf)
{
    fold_all(ipf);
    release_routes(ipf);
    pool_put(&ipflow_pool, ipf);
}

// ---- Making and removing flows (stack context) ----

struct ipflow *ipflow_start_rem(struct ipflow *ipf)
{
    struct work_thread *wtp = nw_thread_istracked();
    if (wtp == nullptr || !wtp->stk_context)
        panic("ipflow: remove started without stack.\n");
    hash_remove(ipf);
    list_remove(ipf);
    fold_all(ipf);
    __atomic_store_n(&ipflow_inuse, ipflow_inuse - 1, __ATOMIC_RELAXED);
    if (ipflow_nslots == 0)
        return ipf;
    int own = own_index(wtp);
    struct ipflow *back = nullptr;
    if (own >= 0) {
        struct tpass_head done;
        tpass_start_rem(ipf, &ipflow_threads[0].destroy, &done, own, &ipflow_tpass_reminfo);
        back = free_done_but_last(&done, own);
    } else if (start_rem_unowned(ipf, wtp)) {
        back = ipf;
    }
    mark_others(own);
    return back;
}

struct ipflow *ipflow_reap(int just_one)
{
    while (just_one || ipflow_inuse > ip_maxflows) {
        struct ipflow *victim = nullptr;
        for (struct ipflow *f = ipflowlist.lh_first; f != nullptr; f = f->ipf_list.le_next) {
            if (flow_stale(f)) {
                victim = f;
                break;
            }
            if (victim == nullptr || f->ipf_timer < victim->ipf_timer ||
                (f->ipf_timer == victim->ipf_timer &&
                 load(&f->ipf_uses) + f->ipf_last_uses < load(&victim->ipf_uses) + victim->ipf_last_uses))
                victim = f;
        }
        if (victim == nullptr)
            return nullptr;
        struct ipflow *back = ipflow_start_rem(victim);
        if (just_one)
            return back;
        if (back != nullptr)
            ipflow_free(back);
    }
    return nullptr;
}

int ipflow_conditioned(void) { return zyxvyo_ipsec_enabled || conditioner_on(); }

int ipflow_may_make(void)
{
    return stk_ctl.fastforward && ip_maxflows > 0 && ipflow_nslots > 0 && !ipflow_conditioned();
}

int ipflow_link_ok(const struct ifnet *ifp) { return ifp->if_type == IFT_ETHER || ifp->if_type == IFT_L2VLAN; }

int ipflow_lladdr(const struct rtentry *nh, uint8_t out[ETHER_ADDR_LEN])
{
    const struct sockaddr *gw = nh->rt_gateway;
    if (gw == nullptr || gw->sa_family != AF_LINK)
        return 0;
    auto *sdl = reinterpret_cast<const struct sockaddr_dl *>(gw);
    if (sdl->sdl_alen != ETHER_ADDR_LEN)
        return 0;
    std::memcpy(out, CLLADDR(sdl), ETHER_ADDR_LEN);
    return 1;
}

void ipflow_make(const struct ipflow_key *key, const struct ipflow_family *fam, struct route_cache *ro,
                 struct rtentry *rt, struct rtentry *nh, struct ifnet *ifp, const uint8_t *lladdr, uint16_t etype)
{
    struct ipflow *f = nullptr;
    if (struct ipflow *old = stack_lookup(*key)) {
        f = ipflow_start_rem(old);
        if (f != nullptr)
            release_routes(f);
    }
    if (f == nullptr) {
        if (ipflow_inuse < ip_maxflows) {
            f = static_cast<struct ipflow *>(pool_get(&ipflow_pool, 0));
        } else if ((f = ipflow_reap(1)) != nullptr) {
            release_routes(f);
        } else {
            f = static_cast<struct ipflow *>(pool_get(&ipflow_pool, 0));
        }
        if (f == nullptr)
            return;
    }
    std::memset(f, 0, flow_size);
    __atomic_store_n(&ipflow_inuse, ipflow_inuse + 1, __ATOMIC_RELAXED);
    f->ipf_ro.ro_rt = rt;
    std::memcpy(f->ipf_ro.ro_dst_space, ro->ro_dst_space, sizeof f->ipf_ro.ro_dst_space);
    rt->rt_refcnt++;
    if (nh != rt) {
        f->ipf_gwroute = nh;
        nh->rt_refcnt++;
    }
    f->ipf_key = *key;
    f->ipf_family = fam;
    f->ipf_timer = pfslowtimo_now + IPFLOW_TIMER;
    f->ipf_start = time_now();
    f->ipf_hashval = static_cast<uint16_t>(ipflow_key_hash(key));
    f->ipf_gen = rt_generation_now();
    f->ipf_ifp = ifp;
    f->ipf_lldst.sa_len = sizeof f->ipf_lldst;
    f->ipf_lldst.sa_family = AF_UNSPEC;
    std::memcpy(f->ipf_lldst.sa_data, lladdr, ETHER_ADDR_LEN);
    f->ipf_lldst.sa_data[12] = static_cast<char>(etype >> 8);
    f->ipf_lldst.sa_data[13] = static_cast<char>(etype & 0xff);
    hash_insert_head(&ipflowtable[f->ipf_hashval], f);
    list_insert_head(&ipflowlist, f);

    struct work_thread *wtp = nw_thread_istracked();
    struct ipflow_slot *own = slot_of(wtp);
    defer_section deferred(wtp);
    {
        ex_section guard(&ipflow_ex, wtp);
        for (int i = 0; i < ipflow_nslots; i++) {
            struct ipflow_slot *s = &ipflow_threads[i];
            if (s == own)
                continue;
            push_pending(s, f);
            mark_work(s);
        }
    }
    if (own != nullptr)
        own_insert(own, f);
}

void ipflow_create(struct route_cache *ro, struct mbuf *m)
{
    ipflow_walk_freelist();
    if (!ipflow_may_make() || m == nullptr)
        return;
    // (Forwarding made the copy's header contiguous.)
    if (m->m_len < IP_HDR_LEN)
        return;
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (iph_p(ip) == kIcmp || filters_present())
        return;
    struct rtentry *rt = ro->ro_rt;
    if (!route_up(rt))
        return;
    struct rtentry *nh = rt;
    if (rt->rt_flags & RTF_GATEWAY) {
        nh = rt->rt_gwroute;
        if (!route_up(nh))
            return;
    }
    struct ifnet *ifp = rt->rt_ifp;
    if (ifp == nullptr || nh->rt_ifp != ifp || (nh->rt_flags & RTF_REJECT) || !ipflow_link_ok(ifp) ||
        !arp_isresolved(nh))
        return;
    uint8_t lladdr[ETHER_ADDR_LEN];
    uint32_t dst = iph_dst(ip);
    if (!ipflow_lladdr(nh, lladdr) || in_broadcast(in_addr{dst}, ifp))
        return;
    struct ipflow_key key;
    std::memset(&key, 0, sizeof key);
    key.family = AF_INET;
    key.dst.v4.s_addr = dst;
    key.src.v4.s_addr = iph_src(ip);
    key.tclass = iph_tos(ip);
    ipflow_make(&key, &kIp4Row, ro, rt, nh, ifp, lladdr, ETHERTYPE_IP);
}

void ipflow_invalidate_all(void)
{
    while (struct ipflow *f = ipflowlist.lh_first)
        if (struct ipflow *back = ipflow_start_rem(f))
            ipflow_free(back);
}

void ipflow_slowtimo(void)
{
    ipflow_walk_freelist();
    uint32_t now = pfslowtimo_now;
    for (struct ipflow *f = ipflowlist.lh_first, *next; f != nullptr; f = next) {
        next = f->ipf_list.le_next;
        uint32_t uses = take(&f->ipf_uses);
        fold(f, uses, 0);
        f->ipf_last_uses = uses;
        if (uses != 0) {
            // The flow lives on, and its neighbour counts as in use.
            f->ipf_timer = now + IPFLOW_TIMER;
            f->ipf_family->used(f, time_now());
        }
        if (flow_stale(f) || (f->ipf_timer != 0 && f->ipf_timer <= now)) {
            // (start_rem may free flows further on the list only when they were on the free
            // list, never ones of ipflowlist.)
            if (struct ipflow *back = ipflow_start_rem(f))
                ipflow_free(back);
        }
    }
}

// ---- The receive threads' path ----

struct ipflow_slot *ipflow_rx_slot(void)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    struct ipflow_slot *s = slot_of(wtp);
    if (s == nullptr) {
        nw_thread_log_noflow(wtp);
        return nullptr;
    }
    if (__atomic_load_n(&s->work, __ATOMIC_ACQUIRE) != 0) {
        ex_section guard(&ipflow_ex, wtp);
        catch_up_locked(s);
    }
    return s;
}

struct ipflow *ipflow_rx_lookup(struct ipflow_slot *s, const struct ipflow_key *key)
{
    defer_section deferred(nw_thread_istracked_fast());
    return own_lookup(s, *key);
}

int ipflow_rx_usable(const struct ipflow *f)
{
    if (f->ipf_gen != rt_generation_now())
        return 0;
    unsigned flags = __atomic_load_n(&f->ipf_ifp->if_flags, __ATOMIC_RELAXED);
    return (flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

int ipflow_rx_send(struct ipflow *f, struct mbuf *m, uint32_t len)
{
    trim_to(m, len);
    add(&f->ipf_uses, 1);
    struct ifnet *ifp = f->ipf_ifp;
    int error = ifp->if_output(ifp, m, &f->ipf_lldst, nullptr);
    if (error == ENOBUFS)
        add(&f->ipf_dropped, 1);
    else if (error != 0)
        add(&f->ipf_errors, 1);
    return 1;
}

int ipflow_fastforward(struct mbuf *m)
{
    struct ipflow_slot *s = ipflow_rx_slot();
    if (s == nullptr)
        return 0;
    if (!stk_ctl.fastforward || !load_int(&ipforwarding) || load_int(&ipflow_inuse) == 0)
        return 0;
    if (m->m_len < IP_HDR_LEN || (m->m_flags & (M_BCAST | M_MCAST)))
        return 0;
    // A checksum left to complete, or a segment the interface joined from several, takes
    // forwarding's way, which finishes it.
    if (m->m_pkthdr.csum_flags & (M_CSUM_PARTIAL | M_CSUM_TSOv4 | M_CSUM_TSOv6))
        return 0;
    uint8_t *ip = mtod(m, uint8_t *);
    unsigned len = iph_len(ip);
    if (ip[0] != 0x45 || len < IP_HDR_LEN || len > static_cast<unsigned>(m->m_pkthdr.len) || filters_present())
        return 0;
    struct ipflow_key key;
    std::memset(&key, 0, sizeof key);
    key.family = AF_INET;
    key.dst.v4.s_addr = iph_dst(ip);
    key.src.v4.s_addr = iph_src(ip);
    key.tclass = iph_tos(ip);
    struct ipflow *f = ipflow_rx_lookup(s, &key);
    if (f == nullptr || !header_checksum_ok(m) || !may_send(f, m, ip, len))
        return 0;

    m->m_pkthdr.csum_flags = 0;
    ipflow_decttl(ip);
    return ipflow_rx_send(f, m, len);
}

}  // extern "C"

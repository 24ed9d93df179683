// IPv4 multicast routing: the daemon's options, vifs, the forwarding cache, the forwarding
// decision with its token buckets, IP-in-IP tunnel vifs, the expiry of unresolved entries and
// the counter ioctls. Upcalls, PIM registers and bandwidth meters are in pim.cpp and
// ip_mroute_bw.cpp.
#include "sys/netinet/ip_mroute.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/kern/hash.h"
#include "sys/kern/intrq.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_encap.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/pim_var.h"
#include "sys/netinet/udp_wire.h"
#include "sys/socket/socket.h"
#include "sys/socket/sockbuf.h"
#include "sys/sysctl/nlist.h"

extern "C" {

// Forwards multicast packets between numbered vifs on a user daemon's orders. ip_mrouter_set takes
// them from the socket in ip_mrouter and fills viftable and mfchashtbl. ip_mforward looks up a
// packet's source and group: a hit goes through ip_mdq to the vifs whose threshold its TTL
// exceeds, while a miss is parked on an entry's mfc_stall list and the daemon is asked by an
// upcall. add_mfc then sends the parked packets on, or expire_upcalls frees them. Rate-limited
// vifs use a token bucket. MRT_INIT must come first, and ip_mrouter_done undoes it.
struct socket *ip_mrouter;
struct mrtstat mrtstat;
struct vif viftable[MAXVIFS];
// One more than the highest slot in use, not a count of vifs: slots below it may be empty, so
// loops up to it also test vif_in_use where that matters.
vifi_t numvifs;
// The slot of the register vif, or VIFI_INVALID while there is none.
vifi_t reg_vif_num = VIFI_INVALID;
struct ifnet multicast_register_if;
struct mfchashhdr *mfchashtbl;
// The bucket mask that hashinit sets, so the highest bucket number is mfchash itself.
unsigned long mfchash;
uint8_t nexpire[MFCTBLSIZ];
int ip_mrtproto = 19;
int mrtdebug;
int tbfdebug;
// The extensions the daemon switched on. They decide whether MRT_ADD_MFC must carry the longer
// record and whether update_mfc_params keeps the per-vif flags and the RP address.
uint32_t mrt_api_config;
// When set, a packet arriving on the wrong vif may cause an IGMPMSG_WRONGVIF upcall from ip_mdq.
int pim_assert;

struct protosw vif_protosw = {SOCK_RAW, &inetdomain, IPPROTO_IPV4, PR_ATOMIC | PR_ADDR, vif_input, rip_output,
                              nullptr,  rip_ctloutput, rip_usrreq, nullptr, nullptr, nullptr, nullptr};

}  // extern "C"

NLIST_EXPORT(viftable);
NLIST_EXPORT(mfchashtbl);
NLIST_EXPORT(mfchash);
NLIST_EXPORT(mrtstat);
NLIST_EXPORT(ip_mrtproto);

namespace {

// The three timers are started by ip_mrouter_init and stopped by ip_mrouter_done.
struct callout expire_upcalls_ch;
struct callout bw_upcalls_ch;
struct callout bw_meter_ch;

// Unresolved entries at most: each holds an upcall's worth of the daemon's attention and up to
// MAX_UPQ packets, and a flood of new (origin, group) pairs must not take the host's memory.
constexpr int kMaxUnresolved = 4096;
// Goes up when ip_mforward makes an entry and down when add_mfc resolves it or expire_mfc frees it
// while packets are still parked.
int unresolved_entries;

constexpr int kTunnelLen = 12;          // the loose-source-route option of old tunnels
constexpr uint8_t kTunnelTtl = 64;

struct timeval tv_now()
{
    struct timeval now;
    microtime(&now);
    return now;
}

// Microseconds from a to b; 0 when b is before a (the time of day stepped back).
uint64_t usec_between(const struct timeval &a, const struct timeval &b)
{
    int64_t d = (int64_t(b.tv_sec) - int64_t(a.tv_sec)) * 1000000 + (int64_t(b.tv_usec) - int64_t(a.tv_usec));
    return d < 0 ? 0 : uint64_t(d);
}

unsigned host(struct in_addr a) { return ntoh32(a.s_addr); }

struct sockaddr_in sin_of(uint32_t addr_n)
{
    struct sockaddr_in s;
    sockaddr_in_init(&s, addr_n, 0);
    return s;
}

bool vif_in_use(const struct vif &v) { return v.v_lcl_addr.s_addr != 0; }

// 224.0.0.0/24 stays on its link.
bool link_local_group(uint32_t group_n) { return (ntoh32(group_n) & 0xffffff00u) == INADDR_UNSPEC_GROUP; }

// A copy of the packet whose header (hlen bytes) is in a first mbuf of its own that may be
// written: output changes the TTL and checksum in place, and the other copies share the rest.
struct mbuf *copy_with_own_header(struct mbuf *m, int hlen)
{
    struct mbuf *c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (c == nullptr)
        return nullptr;
    // The copy may share its storage with the original, so being long enough is not sufficient: it
    // must be writable too, or a change would show in the other copies.
    if (c->m_len >= hlen && m_writable(c))
        return c;
    // Leaves room in front for a link header, rounded up to a multiple of 4: a max_linkhdr of 14
    // leaves 16 bytes.
    return m_copyup(c, hlen, (max_linkhdr + 3) & ~3);
}

// A copy of the first hlen bytes in one mbuf, for an upcall header.
struct mbuf *copy_header(struct mbuf *m, int hlen)
{
    struct mbuf *c = m_copym(m, 0, hlen, M_DONTWAIT);
    if (c == nullptr)
        return nullptr;
    if (c->m_len >= hlen && m_writable(c))
        return c;
    return m_copyup(c, hlen, 0);
}

// Clearing the flags along with the work keeps a second call, such as the one in encap_send after
// ip_mforward's, from summing the packet again.
void complete_transport_checksum(struct mbuf *m)
{
    if (m->m_pkthdr.csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
        in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv4 | M_CSUM_UDPv4);
    }
}

// An upcall of `type` for vif `vifi` made of a copy of the packet's header: 0 or ENOBUFS (no
// copy, or the daemon's socket is full).
int header_upcall(struct mbuf *m, int hlen, uint8_t type, vifi_t vifi)
{
    struct mbuf *mm = copy_header(m, hlen);
    if (mm == nullptr)
        return ENOBUFS;
    // The message is laid over the copied IP header, so the daemon still finds the packet's source
    // and group in it. im_mbz falls on the protocol byte, and its zero tells an upcall from a real
    // IGMP packet.
    auto *im = mtod(mm, struct igmpmsg *);
    im->im_msgtype = type;
    im->im_mbz = 0;
    im->im_vif = static_cast<uint8_t>(vifi);
    mrtstat.mrts_upcalls++;
    struct sockaddr_in src = sin_of(iph_src(mtod(m, uint8_t *)));
    // socket_send has disposed of mm in either case, so there is nothing to free on failure.
    if (socket_send(ip_mrouter, mm, &src) < 0) {
        log(LOG_WARNING, "ip_mforward: ip_mrouter socket queue full\n");
        mrtstat.mrts_upq_sockfull++;
        return ENOBUFS;
    }
    return 0;
}

// ---- Token buckets ------------------------------------------------------------------------

int priority_of(struct mbuf *m)
{
    const uint8_t *ip = mtod(m, const uint8_t *);
    int prio = 50;
    const int hlen = int(iph_hlen(ip));
    // The port lies in bytes 2 and 3 after the IP header, so at least 4 bytes must follow it
    // before m_copydata may read them.
    if (iph_p(ip) == IPPROTO_UDP && m->m_pkthdr.len >= hlen + 4) {
        uint8_t port[2];
        m_copydata(m, hlen + 2, 2, port);
        switch (port[0] & 0xc0) {
        case 0x40:
            prio = 70;   // audio
            break;
        case 0x80:
            prio = 60;   // video
            break;
        case 0xc0:
            prio = 55;
            break;
        default:
            break;
        }
        if (tbfdebug > 1)
            log(LOG_DEBUG, "port %x prio %d\n", unsigned(port[0]) << 8 | port[1], prio);
    }
    return prio;
}

// The last step for a packet, whether it came straight from mroute_vif_output or out of the
// bucket; ip_output takes the mbuf over. Tunnel packets are routed by their outer destination,
// with the route cached in v_route. Others are sent by group, so the interface must be forced
// through the options.
void tbf_send_packet(struct vif *vifp, struct mbuf *m)
{
    int error;
    if (vifp->v_flags & VIFF_TUNNEL) {
        error = ip_output(m, nullptr, &vifp->v_route, IP_FORWARDING, nullptr, nullptr);
    } else {
        struct ip_moptions imo;
        std::memset(&imo, 0, sizeof imo);
        imo.imo_multicast_ifp = vifp->v_ifp;
        // The header from phyint_send still has the TTL the packet arrived with, so the hop is
        // counted here: 7 goes out as 6. ip_mdq sent it on because the TTL exceeded a threshold of
        // at least 1, so the result is not 0. Tunnels skip this because encap_send lowers the
        // inner TTL itself.
        imo.imo_multicast_ttl = static_cast<uint8_t>(iph_ttl(mtod(m, uint8_t *)) - 1);
        imo.imo_multicast_loop = 1;
        error = ip_output(m, nullptr, nullptr, IP_FORWARDING, &imo, nullptr);
    }
    if (mrtdebug & DEBUG_XMIT)
        log(LOG_DEBUG, "phyint_send on vif %ld err %d\n", long(vifp - viftable), error);
}

// Adds the tokens earned since the last update; one token pays for one byte. A daemon limit of
// 1000 is stored by add_vif as 1024, so 10000 microseconds add 10000 * 1024 / 8192 = 1250 tokens,
// which is 1000 kilobits per second for 10 ms.
void tbf_update_tokens(struct vif *vifp)
{
    struct timeval now = tv_now();
    // The product in 64 bits, the idle time capped: after minutes of silence a 32-bit product
    // would wrap and leave the bucket empty.
    uint64_t t = usec_between(vifp->tbf_last_pkt_t, now);
    // With at most 60 seconds and a 32-bit rate, the product stays far below 64 bits.
    if (t > 60000000)
        t = 60000000;
    uint64_t tokens = uint64_t(vifp->tbf_n_tok) + t * vifp->v_rate_limit / 8192;
    vifp->tbf_n_tok = tokens > MAX_BKT_SIZE ? MAX_BKT_SIZE : uint32_t(tokens);
    vifp->tbf_last_pkt_t = now;
}

// tbf_t points at the link the next packet goes into: tbf_q itself when the queue is empty, else
// the last packet's m_nextpkt. This makes appending the same in both cases, but every removal must
// keep tbf_t right.
void tbf_queue(struct vif *vifp, struct mbuf *m)
{
    m->m_nextpkt = nullptr;
    *vifp->tbf_t = m;
    vifp->tbf_t = &m->m_nextpkt;
    vifp->tbf_q_len++;
}

struct mbuf *tbf_dequeue(struct vif *vifp)
{
    struct mbuf *m = vifp->tbf_q;
    if (m == nullptr)
        return nullptr;
    vifp->tbf_q = m->m_nextpkt;
    // The last packet is leaving, and tbf_t pointed into it; without this the next append would
    // write into an mbuf that is already sent or freed.
    if (vifp->tbf_q == nullptr)
        vifp->tbf_t = &vifp->tbf_q;
    m->m_nextpkt = nullptr;
    vifp->tbf_q_len--;
    return m;
}

// Sends from the head while the tokens last, and stops at the first packet they do not cover, even
// if a shorter one follows, so the order is kept. tbf_control turns away packets larger than
// MAX_BKT_SIZE, as the bucket could not fill far enough to let them go.
void tbf_process_q(struct vif *vifp)
{
    while (vifp->tbf_q != nullptr) {
        unsigned len = iph_len(mtod(vifp->tbf_q, uint8_t *));
        if (len > vifp->tbf_n_tok)
            break;
        vifp->tbf_n_tok -= len;
        tbf_send_packet(vifp, tbf_dequeue(vifp));
    }
}

void tbf_reprocess_q(void *arg)
{
    auto *vifp = static_cast<struct vif *>(arg);
    if (ip_mrouter == nullptr)
        return;
    tbf_update_tokens(vifp);
    tbf_process_q(vifp);
    // Runs again after about 10 ms while packets wait: with hz at 100 that is 1 tick, and the
    // floor of 1 serves a lower hz.
    if (vifp->tbf_q_len != 0)
        callout_reset(&vifp->v_repq_ch, hz / 100 > 0 ? hz / 100 : 1, tbf_reprocess_q, vifp);
}

// Room in a full queue: the first queued packet of a lower priority than the new one goes.
bool tbf_dq_sel(struct vif *vifp, struct mbuf *m)
{
    int p = priority_of(m);
    for (struct mbuf **np = &vifp->tbf_q; *np != nullptr; np = &(*np)->m_nextpkt) {
        struct mbuf *q = *np;
        if (priority_of(q) >= p)
            continue;
        *np = q->m_nextpkt;
        // If the victim was the last packet, the tail must move back to the link that pointed to
        // it.
        if (vifp->tbf_t == &q->m_nextpkt)
            vifp->tbf_t = np;
        q->m_nextpkt = nullptr;
        m_freem(q);
        vifp->tbf_q_len--;
        mrtstat.mrts_drop_sel++;
        return true;
    }
    return false;
}

// Takes the mbuf over: it is sent, queued or freed. An empty queue lets a packet go at once if the
// tokens cover it; with others waiting it must queue behind them.
void tbf_control(struct vif *vifp, struct mbuf *m, unsigned len)
{
    if (len > MAX_BKT_SIZE) {
        mrtstat.mrts_pkt2large++;
        m_freem(m);
        return;
    }
    tbf_update_tokens(vifp);
    if (vifp->tbf_q_len == 0) {
        if (len <= vifp->tbf_n_tok) {
            vifp->tbf_n_tok -= len;
            tbf_send_packet(vifp, m);
        } else {
            tbf_queue(vifp, m);
            // The timer starts when the queue stops being empty, and tbf_reprocess_q renews it
            // until the queue is empty. That is why the append further down starts none.
            callout_reset(&vifp->v_repq_ch, hz / 100 > 0 ? hz / 100 : 1, tbf_reprocess_q, vifp);
        }
        return;
    }
    // A full queue takes the new packet if tbf_dq_sel can evict one of strictly lower priority;
    // among equals the newcomer is the one dropped.
    if (vifp->tbf_q_len >= vifp->tbf_max_q_len && !tbf_dq_sel(vifp, m)) {
        mrtstat.mrts_q_overflow++;
        m_freem(m);
        return;
    }
    tbf_queue(vifp, m);
    tbf_process_q(vifp);
}

// ---- Sending on vifs ------------------------------------------------------------------------

void phyint_send(const uint8_t *ip, struct vif *vifp, struct mbuf *m)
{
    struct mbuf *c = copy_with_own_header(m, int(iph_hlen(ip)));
    if (c == nullptr)
        return;
    mroute_vif_output(vifp, c, mtod(c, uint8_t *), iph_len(mtod(c, uint8_t *)));
}

// Puts a copy of the packet behind a new outer header addressed to the tunnel's far end. The
// caller keeps m. A failed allocation is counted in mrts_cant_tunnel and affects just this vif.
void encap_send(const uint8_t *ip, struct vif *vifp, struct mbuf *m)
{
    // Must come before the copy, since the inner packet leaves as payload, where a checksum left
    // pending would no longer be filled in.
    complete_transport_checksum(m);
    const unsigned len = iph_len(ip) + IP_HDR_LEN;
    struct mbuf *mb = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (mb == nullptr) {
        mrtstat.mrts_cant_tunnel++;
        return;
    }
    mb->m_data += max_linkhdr;
    mb->m_len = IP_HDR_LEN;
    mb->m_pkthdr.len = int(len);
    mb->m_next = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (mb->m_next == nullptr) {
        m_freem(mb);
        mrtstat.mrts_cant_tunnel++;
        return;
    }
    // The inner header is changed below: into the outer header's mbuf with it.
    int contiguous = int(len) < MHLEN - max_linkhdr ? int(len) : MHLEN - max_linkhdr;
    const int inner_hlen = int(iph_hlen(ip));
    // Both headers must fit in the first mbuf: 40 bytes when the inner header is 20. m_pullup
    // frees the chain when it fails, so mb is then null and there is nothing left to free.
    if (contiguous < IP_HDR_LEN + inner_hlen || (mb = m_pullup(mb, contiguous)) == nullptr) {
        if (mb != nullptr)
            m_freem(mb);
        mrtstat.mrts_cant_tunnel++;
        return;
    }
    uint8_t *outer = mtod(mb, uint8_t *);
    std::memset(outer, 0, IP_HDR_LEN);
    iph_set_vhl(outer, IP_HDR_LEN);
    iph_set_len(outer, uint16_t(len));
    iph_set_id(outer, ip_newid(1));
    iph_set_ttl(outer, kTunnelTtl);
    iph_set_p(outer, IPPROTO_IPV4);
    iph_set_src(outer, vifp->v_lcl_addr.s_addr);
    iph_set_dst(outer, vifp->v_rmt_addr.s_addr);
    uint8_t *inner = outer + IP_HDR_LEN;
    iph_set_ttl(inner, uint8_t(iph_ttl(inner) - 1));
    // The sum field must be zero while the header is summed again for the lowered TTL.
    iph_set_sum_raw(inner, 0);
    iph_set_sum_raw(inner, in_cksum_buf(inner, size_t(inner_hlen)));
    mroute_vif_output(vifp, mb, outer, len);
}

// ---- The forwarding decision --------------------------------------------------------------

int ip_mdq(struct mbuf *m, struct ifnet *ifp, struct mfc *rt)
{
    const uint8_t *ip = mtod(m, const uint8_t *);
    const int hlen = int(iph_hlen(ip));
    vifi_t vifi = rt->mfc_parent;
    if (vifi >= numvifs || viftable[vifi].v_ifp != ifp) {
        if (mrtdebug & DEBUG_FORWARD)
            log(LOG_DEBUG, "wrong if: ifp %p vifi %d vififp %p\n", static_cast<void *>(ifp), vifi,
                vifi < numvifs ? static_cast<void *>(viftable[vifi].v_ifp) : nullptr);
        mrtstat.mrts_wrong_if++;
        rt->mfc_wrong_if++;
        // Past this point the daemon may be told. That takes MRT_ASSERT on and a parent slot that
        // still has an interface.
        if (!pim_assert || vifi >= numvifs || viftable[vifi].v_ifp == nullptr)
            return 0;
        if (ifp == &multicast_register_if)
            pimstat[PIM_STAT_RCV_REGISTERS_WRONGIIF]++;
        // The upcall names the vif the packet did arrive on, so that one is looked up by
        // interface; without one there is nothing to report.
        vifi_t w = 0;
        while (w < numvifs && !(vif_in_use(viftable[w]) && viftable[w].v_ifp == ifp))
            w++;
        if (w >= numvifs)
            return 0;
        if (rt->mfc_flags[w] & MRT_MFC_FLAGS_DISABLE_WRONGVIF_BIT)
            return 0;
        struct timeval now = tv_now();
        // At most one upcall per entry in ASSERT_MSG_TIME microseconds. A new entry has a zero
        // last time, so its first wrong arrival is reported.
        if (usec_between(rt->mfc_last_assert, now) > ASSERT_MSG_TIME) {
            rt->mfc_last_assert = now;
            return header_upcall(m, hlen, IGMPMSG_WRONGVIF, w);
        }
        return 0;
    }
    // Payload bytes without the IP header: a 1500-byte packet with a 20-byte header counts as
    // 1480.
    const uint32_t plen = uint32_t(iph_len(ip) - hlen);
    struct vif &in = viftable[vifi];
    // A packet whose source is the vif's own address was sent by this host, so it counts as output
    // on the parent vif.
    if (iph_src(ip) == in.v_lcl_addr.s_addr) {
        in.v_pkt_out++;
        in.v_bytes_out += plen;
    } else {
        in.v_pkt_in++;
        in.v_bytes_in += plen;
    }
    rt->mfc_pkt_cnt++;
    rt->mfc_byte_cnt += plen;
    const uint8_t ttl = iph_ttl(ip);
    for (vifi_t i = 0; i < numvifs; i++) {
        struct vif *vifp = &viftable[i];
        // A slot the daemon deleted keeps its threshold in entries made before: nothing goes
        // there (its interface is gone, and output would route by the group instead).
        if (rt->mfc_ttls[i] == 0 || ttl <= rt->mfc_ttls[i] || !vif_in_use(*vifp))
            continue;
        vifp->v_pkt_out++;
        vifp->v_bytes_out += plen;
        if (vifp->v_flags & VIFF_REGISTER)
            pim_register_send(ip, vifp, m, rt);
        else if (vifp->v_flags & VIFF_TUNNEL)
            encap_send(ip, vifp, m);
        else
            phyint_send(ip, vifp, m);
    }
    if (rt->mfc_bw_meter != nullptr) {
        struct timeval now = tv_now();
        for (struct bw_meter *x = rt->mfc_bw_meter; x != nullptr; x = x->bm_mfc_next)
            bw_meter_receive_packet(x, int(plen), &now);
    }
    return 0;
}

// ---- The cache --------------------------------------------------------------------------------

struct mfchashhdr *bucket_of(struct in_addr o, struct in_addr g) { return &mfchashtbl[mfc_hash_of(o, g)]; }

// le_prev holds the address of the pointer that leads to the entry, either the bucket head or the
// previous le_next. mfc_unlink can thus remove an entry without knowing its bucket.
void mfc_insert(struct mfc *rt, unsigned hash)
{
    struct mfchashhdr *b = &mfchashtbl[hash];
    rt->mfc_hash.le_next = b->lh_first;
    if (b->lh_first != nullptr)
        b->lh_first->mfc_hash.le_prev = &rt->mfc_hash.le_next;
    b->lh_first = rt;
    rt->mfc_hash.le_prev = &b->lh_first;
}

void mfc_unlink(struct mfc *rt)
{
    *rt->mfc_hash.le_prev = rt->mfc_hash.le_next;
    if (rt->mfc_hash.le_next != nullptr)
        rt->mfc_hash.le_next->mfc_hash.le_prev = rt->mfc_hash.le_prev;
}

void free_stall(struct rtdetq *rte)
{
    while (rte != nullptr) {
        struct rtdetq *next = rte->next;
        m_freem(rte->m);
        free_bsd(rte, M_MRTABLE);
        rte = next;
    }
}

// Frees an entry with its meters and parked packets. The stall test must come before free_stall,
// since a non-null list is what marks the entry as unresolved. nexpire is left to the caller.
void expire_mfc(struct mfc *rt)
{
    free_bw_list(rt->mfc_bw_meter);
    if (rt->mfc_stall != nullptr)
        unresolved_entries--;
    free_stall(rt->mfc_stall);
    mfc_unlink(rt);
    free_bsd(rt, M_MRTABLE);
}

// Writes the slots below numvifs. In a new entry the higher ones stay 0, so a vif added later
// under a higher number gets nothing until the daemon sets the entry again. Flags the daemon did
// not switch on through mrt_api_config are masked off.
void update_mfc_params(struct mfc *rt, const struct mfcctl2 *mfccp)
{
    rt->mfc_parent = mfccp->mfcc_parent;
    for (vifi_t i = 0; i < numvifs; i++) {
        rt->mfc_ttls[i] = mfccp->mfcc_ttls[i];
        rt->mfc_flags[i] = uint8_t(mfccp->mfcc_flags[i] & (mrt_api_config & MRT_MFC_FLAGS_ALL));
    }
    rt->mfc_rp.s_addr = (mrt_api_config & MRT_MFC_RP) ? mfccp->mfcc_rp.s_addr : 0;
}

// Unlike an update, this clears the counters and the assert time, so it serves entries that are
// new or just being resolved.
void init_mfc_params(struct mfc *rt, const struct mfcctl2 *mfccp)
{
    rt->mfc_origin = mfccp->mfcc_origin;
    rt->mfc_mcastgrp = mfccp->mfcc_mcastgrp;
    rt->mfc_pkt_cnt = rt->mfc_byte_cnt = rt->mfc_wrong_if = 0;
    rt->mfc_last_assert.tv_sec = rt->mfc_last_assert.tv_usec = 0;
    update_mfc_params(rt, mfccp);
}

void log_mfc(const char *what, const struct mfcctl2 *m)
{
    if (mrtdebug & DEBUG_MFC)
        log(LOG_DEBUG, "add_mfc %s o %x g %x p %x\n", what, host(m->mfcc_origin), host(m->mfcc_mcastgrp),
            m->mfcc_parent);
}

// Three cases: a resolved entry is updated and keeps its counters, an unresolved one is filled in
// and its parked packets sent, and an unknown pair gets a fresh entry.
int add_mfc(const struct mfcctl2 *mfccp)
{
    if (struct mfc *rt = mfc_find(mfccp->mfcc_origin, mfccp->mfcc_mcastgrp)) {
        log_mfc("update", mfccp);
        update_mfc_params(rt, mfccp);
        return 0;
    }
    const unsigned hash = mfc_hash_of(mfccp->mfcc_origin, mfccp->mfcc_mcastgrp);
    int nstl = 0;
    for (struct mfc *rt = mfchashtbl[hash].lh_first; rt != nullptr; rt = rt->mfc_hash.le_next) {
        if (rt->mfc_origin.s_addr != mfccp->mfcc_origin.s_addr ||
            rt->mfc_mcastgrp.s_addr != mfccp->mfcc_mcastgrp.s_addr || rt->mfc_stall == nullptr)
            continue;
        if (nstl++ != 0)
            log(LOG_ERR, "add_mfc %s o %x g %x p %x dbx %p\n", "multiple kernel entries", host(mfccp->mfcc_origin),
                host(mfccp->mfcc_mcastgrp), mfccp->mfcc_parent, static_cast<void *>(rt->mfc_stall));
        if (mrtdebug & DEBUG_MFC)
            log(LOG_DEBUG, "add_mfc o %x g %x p %x dbg %p\n", host(mfccp->mfcc_origin), host(mfccp->mfcc_mcastgrp),
                mfccp->mfcc_parent, static_cast<void *>(rt->mfc_stall));
        init_mfc_params(rt, mfccp);
        struct rtdetq *rte = rt->mfc_stall;
        // Taking the list off makes the entry visible to mfc_find and turns it into an ordinary
        // one; the packets stay reachable through rte until free_stall.
        rt->mfc_stall = nullptr;
        unresolved_entries--;
        if (rt->mfc_expire != 0) {
            rt->mfc_expire = 0;
            nexpire[hash]--;
        }
        // ip_mdq sends copies, so the parked originals are freed afterwards. A null interface was
        // set by ip_mrouter_detach, and such a packet is freed unsent.
        for (struct rtdetq *q = rte; q != nullptr; q = q->next)
            if (q->ifp != nullptr)
                ip_mdq(q->m, q->ifp, rt);
        free_stall(rte);
    }
    if (nstl != 0)
        return 0;
    log_mfc("no upcall", mfccp);
    auto *rt = static_cast<struct mfc *>(malloc_bsd(sizeof(struct mfc), M_MRTABLE, M_ZERO));
    if (rt == nullptr)
        return ENOBUFS;
    init_mfc_params(rt, mfccp);
    mfc_insert(rt, hash);
    return 0;
}

// mfc_find passes over unresolved entries, so deleting a pair that still waits for an answer gives
// EADDRNOTAVAIL and leaves it to expire_upcalls.
int del_mfc(const struct mfcctl2 *mfccp)
{
    if (mrtdebug & DEBUG_MFC)
        log(LOG_DEBUG, "del_mfc origin %x mcastgrp %x\n", host(mfccp->mfcc_origin), host(mfccp->mfcc_mcastgrp));
    struct mfc *rt = mfc_find(mfccp->mfcc_origin, mfccp->mfcc_mcastgrp);
    if (rt == nullptr)
        return EADDRNOTAVAIL;
    free_bw_list(rt->mfc_bw_meter);
    rt->mfc_bw_meter = nullptr;
    mfc_unlink(rt);
    free_bsd(rt, M_MRTABLE);
    return 0;
}

// ---- Vifs -------------------------------------------------------------------------------------

void clear_route(struct route_cache *ro)
{
    if (ro->ro_rt != nullptr)
        rtfree(ro->ro_rt);
    std::memset(ro, 0, sizeof *ro);
}

// Fills a free slot by kind: a tunnel gets an encapsulation hook and an interface of its own, a
// register vif shares multicast_register_if, and a physical one uses the interface that owns the
// local address. The slot counts as unused until v_lcl_addr is written, so the failure paths have
// just their own steps to undo.
int add_vif(const struct vifctl *vifcp)
{
    if (vifcp->vifc_vifi >= MAXVIFS)
        return EINVAL;
    if (vifcp->vifc_lcl_addr.s_addr == 0)
        return EADDRNOTAVAIL;
    struct vif *vifp = &viftable[vifcp->vifc_vifi];
    if (vif_in_use(*vifp))
        return EADDRINUSE;
    struct ifnet *ifp = nullptr;
    if (!(vifcp->vifc_flags & VIFF_REGISTER)) {
        struct sockaddr_in sin = sin_of(vifcp->vifc_lcl_addr.s_addr);
        struct ifaddr *ifa = ifa_ifwithaddr(sintosa(&sin), nullptr);
        if (ifa == nullptr)
            return EADDRNOTAVAIL;
        ifp = ifa->ifa_ifp;
    }
    if (vifcp->vifc_flags & VIFF_TUNNEL) {
        if (vifcp->vifc_flags & VIFF_SRCRT) {
            log(LOG_ERR, "source routed tunnels not supported\n");
            return EOPNOTSUPP;
        }
        vifp->v_encap_cookie = encap_attach_func(AF_INET, IPPROTO_IPV4, vif_encapcheck, &vif_protosw, vifp);
        if (vifp->v_encap_cookie == nullptr)
            return EINVAL;
        // Decapsulated packets arrive on a dummy interface of the vif's own, never attached.
        ifp = static_cast<struct ifnet *>(malloc_bsd(sizeof(struct ifnet), M_MRTABLE, M_ZERO));
        if (ifp == nullptr) {
            encap_detach(vifp->v_encap_cookie);
            vifp->v_encap_cookie = nullptr;
            return ENOBUFS;
        }
        std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "mdecap%d", vifcp->vifc_vifi);
        clear_route(&vifp->v_route);
    } else if (vifcp->vifc_flags & VIFF_REGISTER) {
        ifp = &multicast_register_if;
        if (mrtdebug)
            log(LOG_DEBUG, "Adding a register vif, ifp: %p\n", static_cast<void *>(ifp));
        if (reg_vif_num == VIFI_INVALID) {
            std::memset(ifp, 0, sizeof *ifp);
            std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "register_vif");
            ifp->if_flags = IFF_LOOPBACK;
            clear_route(&vifp->v_route);
            reg_vif_num = vifcp->vifc_vifi;
        }
    } else {
        if (!(ifp->if_flags & IFF_MULTICAST))
            return EOPNOTSUPP;
        // The interface receives every group from now on.
        struct in_addr any = {INADDR_ANY};
        if (in_addmulti(&any, ifp) == nullptr)
            return ENOBUFS;
    }
    vifp->tbf_q = nullptr;
    vifp->tbf_t = &vifp->tbf_q;
    vifp->tbf_last_pkt_t = tv_now();
    // The bucket starts empty and earns tokens from now on, so a limited vif cannot open with a
    // burst.
    vifp->tbf_n_tok = 0;
    vifp->tbf_q_len = 0;
    vifp->tbf_max_q_len = MAXQSIZE;
    vifp->v_flags = vifcp->vifc_flags;
    vifp->v_threshold = vifcp->vifc_threshold;
    // Scaled so that the division by 8192 in tbf_update_tokens comes out in bytes: 500 becomes
    // 512. The product is taken in 64 bits and capped, as a large limit would wrap in 32.
    uint64_t scaled = uint64_t(vifcp->vifc_rate_limit) * 1024 / 1000;
    vifp->v_rate_limit = scaled > 0xffffffffu ? 0xffffffffu : uint32_t(scaled);
    vifp->v_lcl_addr = vifcp->vifc_lcl_addr;
    vifp->v_rmt_addr = vifcp->vifc_rmt_addr;
    vifp->v_ifp = ifp;
    vifp->v_pkt_in = vifp->v_pkt_out = vifp->v_bytes_in = vifp->v_bytes_out = 0;
    callout_init(&vifp->v_repq_ch);
    // Adding slot 4 while numvifs is 2 makes it 5 and leaves slots 2 and 3 empty.
    if (numvifs <= vifcp->vifc_vifi)
        numvifs = vifi_t(vifcp->vifc_vifi + 1);
    if (mrtdebug)
        log(LOG_DEBUG, "add_vif #%d, lcladdr %x, %s %x, thresh %x, rate %d\n", vifcp->vifc_vifi,
            host(vifcp->vifc_lcl_addr), (vifcp->vifc_flags & VIFF_TUNNEL) ? "rmtaddr" : "mask",
            host(vifcp->vifc_rmt_addr), vifcp->vifc_threshold, int(vifcp->vifc_rate_limit));
    return 0;
}

int del_vif(vifi_t vifi)
{
    if (vifi >= numvifs)
        return EINVAL;
    struct vif *vifp = &viftable[vifi];
    if (!vif_in_use(*vifp))
        return EADDRNOTAVAIL;
    reset_vif(vifp);
    // Trims the empty slots at the end: with 0, 1 and 3 in use, deleting 3 takes numvifs from 4 to
    // 2. Deleting 1 instead would leave it at 4.
    while (numvifs > 0 && !vif_in_use(viftable[numvifs - 1]))
        numvifs--;
    if (mrtdebug)
        log(LOG_DEBUG, "del_vif %d, numvifs %d\n", vifi, numvifs);
    return 0;
}

// ---- Routing on and off --------------------------------------------------------------------------

void expire_upcalls(void *)
{
    for (unsigned i = 0; i < MFCTBLSIZ && mfchashtbl != nullptr; i++) {
        if (nexpire[i] == 0)
            continue;
        for (struct mfc *rt = mfchashtbl[i].lh_first, *next; rt != nullptr; rt = next) {
            // Read before expire_mfc can free rt.
            next = rt->mfc_hash.le_next;
            if (rt->mfc_expire == 0 || --rt->mfc_expire > 0)
                continue;
            nexpire[i]--;
            free_bw_list(rt->mfc_bw_meter);
            // expire_mfc frees the meter list as well, so the pointer must be null by then.
            rt->mfc_bw_meter = nullptr;
            mrtstat.mrts_cache_cleanups++;
            if (mrtdebug & DEBUG_EXPIRE)
                log(LOG_DEBUG, "expire_upcalls: expiring (%x %x)\n", host(rt->mfc_origin), host(rt->mfc_mcastgrp));
            expire_mfc(rt);
        }
    }
    if (ip_mrouter != nullptr)
        callout_reset(&expire_upcalls_ch, hz / 4 > 0 ? hz / 4 : 1, expire_upcalls, nullptr);
}

// Makes the calling socket the router. It must be a raw IGMP socket, the option value must be 1,
// and no other router may be active. ip_mrouter is set after the table exists, so a failed
// allocation leaves routing off.
int ip_mrouter_init(struct socket *so, struct mbuf *m)
{
    if (mrtdebug)
        log(LOG_DEBUG, "ip_mrouter_init: so_type = %d, pr_protocol = %d\n", so->so_type,
            so->so_proto != nullptr ? so->so_proto->pr_protocol : -1);
    if (so->so_type != SOCK_RAW || so->so_proto == nullptr || so->so_proto->pr_protocol != IPPROTO_IGMP)
        return EOPNOTSUPP;
    int v = 0;
    if (m == nullptr || m->m_len < int(sizeof v))
        return EINVAL;
    std::memcpy(&v, mtod(m, const void *), sizeof v);
    if (v != 1)
        return EINVAL;
    if (ip_mrouter != nullptr)
        return EADDRINUSE;
    mfchashtbl = static_cast<struct mfchashhdr *>(hashinit(MFCTBLSIZ, HASH_LIST, M_MRTABLE, 0, &mfchash));
    if (mfchashtbl == nullptr)
        return ENOBUFS;
    ip_mrouter = so;
    std::memset(nexpire, 0, sizeof nexpire);
    unresolved_entries = 0;
    pim_assert = 0;
    callout_init(&expire_upcalls_ch);
    callout_reset(&expire_upcalls_ch, hz / 4 > 0 ? hz / 4 : 1, expire_upcalls, nullptr);
    callout_init(&bw_upcalls_ch);
    callout_reset(&bw_upcalls_ch, hz, expire_bw_upcalls_send, &bw_upcalls_ch);
    callout_init(&bw_meter_ch);
    callout_reset(&bw_meter_ch, hz, expire_bw_meter_process, &bw_meter_ch);
    if (mrtdebug)
        log(LOG_DEBUG, "ip_mrouter_init\n");
    return 0;
}

// Bits outside MRT_API_FLAGS_ALL are dropped without an error, so a daemon learns what was
// accepted by reading MRT_API_CONFIG back.
int set_api_config(struct mbuf *m)
{
    uint32_t v;
    if (m == nullptr || m->m_len < int(sizeof v))
        return EINVAL;
    std::memcpy(&v, mtod(m, const void *), sizeof v);
    // The flags change how entries and vifs are read: only before the daemon made any.
    for (const struct vif &vif : viftable)
        if (vif_in_use(vif))
            return EPERM;
    if (pim_assert)
        return EPERM;
    for (unsigned i = 0; i <= mfchash; i++)
        if (mfchashtbl[i].lh_first != nullptr)
            return EPERM;
    mrt_api_config = v & MRT_API_FLAGS_ALL;
    return 0;
}

template <class T>
int read_value(struct mbuf *m, T *out, int len = int(sizeof(T)))
{
    // A longer buffer is accepted and its tail ignored.
    if (m == nullptr || m->m_len < len)
        return EINVAL;
    std::memcpy(out, mtod(m, const void *), sizeof(T));
    return 0;
}

int set_option(struct socket *so, int optname, struct mbuf *m)
{
    // Apart from MRT_INIT, options are taken from the router's own socket. The null test matters
    // when so is null too, for then the two would compare equal.
    if (optname != MRT_INIT && (so != ip_mrouter || ip_mrouter == nullptr))
        return ENOPROTOOPT;
    switch (optname) {
    case MRT_INIT:
        return ip_mrouter_init(so, m);
    case MRT_DONE:
        return ip_mrouter_done();
    case MRT_ADD_VIF: {
        struct vifctl v;
        if (int error = read_value(m, &v))
            return error;
        return add_vif(&v);
    }
    case MRT_DEL_VIF: {
        vifi_t v;
        if (int error = read_value(m, &v))
            return error;
        return del_vif(v);
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC: {
        // The longer record is needed just for adding with extensions on. need, not m_len, goes to
        // mfcctl2_read, so extra bytes in a longer buffer are not read as flags.
        int need = (optname == MRT_ADD_MFC && mrt_api_config != 0) ? MFCCTL2_LEN : MFCCTL_LEN;
        if (m == nullptr || m->m_len < need)
            return EINVAL;
        struct mfcctl2 c;
        mfcctl2_read(&c, mtod(m, const uint8_t *), need);
        return optname == MRT_ADD_MFC ? add_mfc(&c) : del_mfc(&c);
    }
    case MRT_ASSERT: {
        int v;
        if (int error = read_value(m, &v))
            return error;
        pim_assert = v != 0;
        return 0;
    }
    case MRT_API_CONFIG:
        return set_api_config(m);
    case MRT_ADD_BW_UPCALL:
    case MRT_DEL_BW_UPCALL: {
        struct bw_upcall req;
        if (int error = read_value(m, &req))
            return error;
        return optname == MRT_ADD_BW_UPCALL ? add_bw_upcall(&req) : del_bw_upcall(&req);
    }
    default:
        return ENOPROTOOPT;
    }
}

}  // namespace

extern "C" {

unsigned mfc_hash_of(struct in_addr o, struct in_addr g)
{
    uint32_t a = get_le32(&o.s_addr, 0), b = get_le32(&g.s_addr, 0);
    return unsigned((a ^ (a >> 10) ^ (a >> 20) ^ b ^ (b >> 10) ^ (b >> 20)) & mfchash);
}

// Copies field by field from fixed offsets, so p needs no alignment. The memset leaves flags and
// RP at 0 when the shorter form is given.
void mfcctl2_read(struct mfcctl2 *out, const uint8_t *p, int len)
{
    std::memset(out, 0, sizeof *out);
    std::memcpy(&out->mfcc_origin.s_addr, p + MFCCTL_ORIGIN, 4);
    std::memcpy(&out->mfcc_mcastgrp.s_addr, p + MFCCTL_GROUP, 4);
    std::memcpy(&out->mfcc_parent, p + MFCCTL_PARENT, 2);
    std::memcpy(out->mfcc_ttls, p + MFCCTL_TTLS, MAXVIFS);
    if (len >= MFCCTL2_LEN) {
        std::memcpy(out->mfcc_flags, p + MFCCTL2_FLAGS, MAXVIFS);
        std::memcpy(&out->mfcc_rp.s_addr, p + MFCCTL2_RP, 4);
    }
}

// Finds resolved entries; one with parked packets is treated as absent. Code that wants the
// unresolved ones walks the bucket itself, as add_mfc and ip_mforward do. It returns null while
// routing is off.
struct mfc *mfc_find(struct in_addr o, struct in_addr g)
{
    if (mfchashtbl == nullptr)
        return nullptr;
    for (struct mfc *rt = bucket_of(o, g)->lh_first; rt != nullptr; rt = rt->mfc_hash.le_next)
        if (rt->mfc_origin.s_addr == o.s_addr && rt->mfc_mcastgrp.s_addr == g.s_addr && rt->mfc_stall == nullptr)
            return rt;
    return nullptr;
}

// Disposes of mm either way: the socket buffer has it on 0, and it is freed on -1. A null socket
// counts as a failure.
int socket_send(struct socket *so, struct mbuf *mm, const struct sockaddr_in *src)
{
    if (so != nullptr && sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(src), mm, nullptr) != 0) {
        sorwakeup(so);
        return 0;
    }
    m_freem(mm);
    return -1;
}

// A rate limit of 0 means unlimited and bypasses the bucket. The mbuf is handed over in both
// cases.
void mroute_vif_output(struct vif *vifp, struct mbuf *m, const uint8_t *ip, unsigned len)
{
    (void)ip;
    if (vifp->v_rate_limit == 0)
        tbf_send_packet(vifp, m);
    else
        tbf_control(vifp, m, len);
}

int ip_mrouter_set(struct socket *so, int optname, struct mbuf **mp)
{
    struct mbuf *m = mp != nullptr ? *mp : nullptr;
    // The mbuf is taken from the caller at once and freed below whatever the result, so the caller
    // must not free it again.
    if (mp != nullptr)
        *mp = nullptr;
    int error = set_option(so, optname, m);
    if (m != nullptr)
        m_freem(m);
    return error;
}

// *mp is written on success, when the caller takes over the mbuf.
int ip_mrouter_get(struct socket *so, int optname, struct mbuf **mp)
{
    if (so != ip_mrouter || ip_mrouter == nullptr)
        return ENOPROTOOPT;
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    uint32_t v;
    switch (optname) {
    case MRT_VERSION:
        v = MRT_VERSION_VALUE;
        break;
    case MRT_ASSERT:
        v = uint32_t(pim_assert);
        break;
    case MRT_API_SUPPORT:
        v = MRT_API_FLAGS_ALL;
        break;
    case MRT_API_CONFIG:
        v = mrt_api_config;
        break;
    default:
        m_free(m);
        return ENOPROTOOPT;
    }
    m->m_len = int(sizeof v);
    std::memcpy(mtod(m, void *), &v, sizeof v);
    *mp = m;
    return 0;
}

// Reads counters for the daemon. An empty slot below numvifs gives zeros and no error, since
// reset_vif cleared it. An unknown or unresolved pair fills its counters with 0xffffffff along
// with the error.
int mrt_ioctl(struct socket *so, unsigned long cmd, void *data)
{
    if (so != ip_mrouter || ip_mrouter == nullptr || data == nullptr)
        return EINVAL;
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCGETVIFCNT: {
        auto *req = static_cast<struct sioc_vif_req *>(data);
        if (req->vifi >= numvifs)
            return EINVAL;
        const struct vif &v = viftable[req->vifi];
        req->icount = v.v_pkt_in;
        req->ocount = v.v_pkt_out;
        req->ibytes = v.v_bytes_in;
        req->obytes = v.v_bytes_out;
        return 0;
    }
    case SIOCGETSGCNT: {
        auto *req = static_cast<struct sioc_sg_req *>(data);
        struct mfc *rt = mfc_find(req->src, req->grp);
        if (rt == nullptr) {
            req->pktcnt = req->bytecnt = req->wrong_if = 0xffffffffu;
            return EADDRNOTAVAIL;
        }
        req->pktcnt = rt->mfc_pkt_cnt;
        req->bytecnt = rt->mfc_byte_cnt;
        req->wrong_if = rt->mfc_wrong_if;
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Empties a slot in an order that matters. The timer and the encapsulation hook go first, as both
// lead back to this vif; then the queued packets; then the interface by kind, which still needs
// v_flags. The memset comes last and marks the slot free. numvifs is left to the caller.
void reset_vif(struct vif *vifp)
{
    callout_stop(&vifp->v_repq_ch);
    if (vifp->v_encap_cookie != nullptr) {
        encap_detach(vifp->v_encap_cookie);
        vifp->v_encap_cookie = nullptr;
    }
    while (struct mbuf *m = tbf_dequeue(vifp))
        m_freem(m);
    if (vifp->v_flags & VIFF_TUNNEL) {
        // A tunnel's interface was allocated by add_vif for this vif alone. The register one is
        // static, and a physical one just gives back the all-groups membership.
        free_bsd(vifp->v_ifp, M_MRTABLE);
    } else if (vifp->v_flags & VIFF_REGISTER) {
        if (reg_vif_num == vifi_t(vifp - viftable))
            reg_vif_num = VIFI_INVALID;
    } else if (vifp->v_ifp != nullptr) {
        if (struct in_multi *inm = in_lookup_multi({INADDR_ANY}, vifp->v_ifp))
            in_delmulti(inm);
    }
    clear_route(&vifp->v_route);
    std::memset(vifp, 0, sizeof *vifp);
}

// Takes routing down. The buckets are emptied before hashdone frees the table, and the null
// mfchashtbl then makes mfc_find report nothing.
int ip_mrouter_done(void)
{
    for (struct vif &v : viftable)
        if (vif_in_use(v))
            reset_vif(&v);
    numvifs = 0;
    pim_assert = 0;
    mrt_api_config = 0;
    callout_stop(&expire_upcalls_ch);
    callout_stop(&bw_upcalls_ch);
    callout_stop(&bw_meter_ch);
    if (mfchashtbl != nullptr) {
        for (unsigned i = 0; i <= mfchash; i++)
            while (struct mfc *rt = mfchashtbl[i].lh_first)
                expire_mfc(rt);
        hashdone(mfchashtbl, M_MRTABLE);
        mfchashtbl = nullptr;
    }
    // expire_mfc does not touch these counts, so they are cleared here.
    std::memset(nexpire, 0, sizeof nexpire);
    unresolved_entries = 0;
    bw_meters_reset();
    reg_vif_num = VIFI_INVALID;
    ip_mrouter = nullptr;
    if (mrtdebug)
        log(LOG_DEBUG, "ip_mrouter_done\n");
    return 0;
}

// For an interface going away: its vifs are reset, and parked packets that arrived on it forget
// it, so add_mfc will not pass a stale pointer to ip_mdq. numvifs stays as it is, which leaves
// empty slots for the loops to skip.
void ip_mrouter_detach(struct ifnet *ifp)
{
    for (vifi_t i = 0; i < numvifs; i++)
        if (vif_in_use(viftable[i]) && viftable[i].v_ifp == ifp)
            reset_vif(&viftable[i]);
    if (mfchashtbl == nullptr)
        return;
    for (unsigned i = 0; i < MFCTBLSIZ; i++) {
        if (nexpire[i] == 0)
            continue;
        for (struct mfc *rt = mfchashtbl[i].lh_first; rt != nullptr; rt = rt->mfc_hash.le_next)
            for (struct rtdetq *q = rt->mfc_stall; q != nullptr; q = q->next)
                if (q->ifp == ifp)
                    q->ifp = nullptr;
    }
}

// Returns 1 for a packet with the old source-route option and 0 otherwise, even when nothing was
// forwarded. The caller keeps m, since what is parked or sent is a copy.
int ip_mforward(struct mbuf *m, struct ifnet *ifp)
{
    uint8_t *ip = mtod(m, uint8_t *);
    const int hlen = int(iph_hlen(ip));
    if (mrtdebug & DEBUG_FORWARD)
        log(LOG_DEBUG, "ip_mforward: src %x, dst %x, ifp %p\n", iph_src_h(ip), iph_dst_h(ip),
            static_cast<void *>(ifp));
    if (hlen >= IP_HDR_LEN + kTunnelLen && ip[IP_HDR_LEN + 1] == IPOPT_LSRR) {
        static unsigned last_log;
        // Logs the first such packet and then one in 1000, so that a stream of them does not fill
        // the log.
        if (last_log++ % 1000 == 0)
            log(LOG_ERR, "ip_mforward: received source-routed packet from %x\n", iph_src_h(ip));
        return 1;
    }
    // What the checksum flags said about a received packet means nothing to the copies sent;
    // a pending checksum of our own datagram is completed, or it would leave with none.
    complete_transport_checksum(m);
    m->m_pkthdr.csum_flags = 0;
    const struct in_addr src = {iph_src(ip)}, grp = {iph_dst(ip)};
    // A TTL of 1 would reach 0 at this hop, so such a packet is not looked up at all.
    if (iph_ttl(ip) <= 1 || link_local_group(grp.s_addr))
        return 0;
    mrtstat.mrts_mfc_lookups++;
    if (struct mfc *rt = mfc_find(src, grp)) {
        ip_mdq(m, ifp, rt);
        return 0;
    }
    mrtstat.mrts_mfc_misses++;
    mrtstat.mrts_no_route++;
    if (mrtdebug & (DEBUG_FORWARD | DEBUG_MFC))
        log(LOG_DEBUG, "ip_mforward: no rte s %x g %x\n", host(src), host(grp));

    // The packet waits for the daemon's answer. A miss that cannot be queued still lets the
    // caller deliver and send the packet: only source-routed tunnel packets are refused.
    auto *rte = static_cast<struct rtdetq *>(malloc_bsd(sizeof(struct rtdetq), M_MRTABLE, 0));
    if (rte == nullptr)
        return 0;
    struct mbuf *mb0 = copy_with_own_header(m, hlen);
    if (mb0 == nullptr) {
        free_bsd(rte, M_MRTABLE);
        return 0;
    }
    rte->m = mb0;
    rte->ifp = ifp;
    // Null matters on the failure paths too: free_stall follows next, and here it must free just
    // this packet.
    rte->next = nullptr;
    const unsigned hash = mfc_hash_of(src, grp);
    // The pair may already be waiting for an answer. Then the packet joins the end of that list,
    // up to MAX_UPQ of them, and no second upcall is sent.
    for (struct mfc *rt = mfchashtbl[hash].lh_first; rt != nullptr; rt = rt->mfc_hash.le_next) {
        if (rt->mfc_origin.s_addr != src.s_addr || rt->mfc_mcastgrp.s_addr != grp.s_addr || rt->mfc_stall == nullptr)
            continue;
        int npkts = 0;
        struct rtdetq **tail = &rt->mfc_stall;
        for (; *tail != nullptr; tail = &(*tail)->next)
            npkts++;
        if (npkts >= MAX_UPQ) {
            mrtstat.mrts_upq_ovflw++;
            free_stall(rte);
            return 0;
        }
        *tail = rte;
        return 0;
    }
    vifi_t vifi = 0;
    while (vifi < numvifs && !(vif_in_use(viftable[vifi]) && viftable[vifi].v_ifp == ifp))
        vifi++;
    if (vifi >= numvifs || unresolved_entries >= kMaxUnresolved) {
        // An arrival interface without a vif is no overflow; the count is for the limit on
        // unresolved entries.
        if (vifi < numvifs)
            mrtstat.mrts_upq_ovflw++;
        free_stall(rte);
        return 0;
    }
    // Allocated before the upcall, so that once the daemon has been asked nothing more can fail.
    auto *rt = static_cast<struct mfc *>(malloc_bsd(sizeof(struct mfc), M_MRTABLE, M_ZERO));
    if (rt == nullptr) {
        free_stall(rte);
        return 0;
    }
    if (header_upcall(m, hlen, IGMPMSG_NOCACHE, vifi) != 0) {
        free_bsd(rt, M_MRTABLE);
        free_stall(rte);
        return 0;
    }
    rt->mfc_origin = src;
    rt->mfc_mcastgrp = grp;
    rt->mfc_expire = UPCALL_EXPIRE;
    nexpire[hash]++;
    // No parent is known yet; add_mfc fills it in with the daemon's answer.
    rt->mfc_parent = VIFI_INVALID;
    rt->mfc_stall = rte;
    unresolved_entries++;
    mfc_insert(rt, hash);
    return 0;
}

// Tells the encapsulation code how well a packet fits this tunnel, with 0 for no match. The outer
// addresses must be the tunnel's two ends, reversed for arrival, and the inner destination must be
// multicast, so unicast between the same hosts is left to others.
int vif_encapcheck(struct mbuf *m, int off, int proto, void *arg)
{
    auto *vifp = static_cast<struct vif *>(arg);
    if (proto != IPPROTO_IPV4 || !(vifp->v_flags & VIFF_TUNNEL) || m->m_len < IP_HDR_LEN)
        return 0;
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (iph_src(ip) != vifp->v_rmt_addr.s_addr || iph_dst(ip) != vifp->v_lcl_addr.s_addr)
        return 0;
    if (m->m_pkthdr.len < off + IP_HDR_LEN)
        return 0;
    uint32_t inner_dst;
    // The inner header may lie in a later mbuf, so it is copied out rather than read in place; the
    // length test above makes sure it is there.
    m_copydata(m, off + IPH_DST, 4, &inner_dst);
    if (!in_multicast_n(inner_dst))
        return 0;
    // Above a gif tunnel of the same address pair (64).
    return 69;
}

void vif_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    int off = va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    auto *vifp = static_cast<struct vif *>(encap_getarg(m));
    if (vifp == nullptr || proto != IPPROTO_IPV4 || !(vifp->v_flags & VIFF_TUNNEL)) {
        mrtstat.mrts_bad_tunnel++;
        m_freem(m);
        return;
    }
    // Drops the outer header, and the inner packet then goes through IPv4 input afresh. With the
    // vif's own interface as receiver, ip_mdq can match it against the entry's parent. The
    // checksum flags spoke of the outer packet, so they are cleared.
    m_adj(m, off);
    m->m_pkthdr.rcvif = vifp->v_ifp;
    m->m_pkthdr.csum_flags = 0;
    intrq_enqueue(&ipintrq, m, nw_thread_istracked_fast());
}

}  // extern "C"

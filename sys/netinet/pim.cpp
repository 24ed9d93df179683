// PIM registers: data packets forwarded on the register vif go to the rendezvous point inside a
// PIM register, or whole to the routing daemon to encapsulate itself; received registers are
// checked, their inner packet input again on the register vif, and every PIM message is
// handed to the daemon's raw socket.
#include "sys/netinet/pim_var.h"

#include <cstdarg>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_loop.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/pim_wire.h"

extern "C" {
// Carries multicast data into and out of PIM registers and counts the traffic in pimstat.
// Outbound, pim_register_send works on its own copy of the packet, splits it if one register could
// not hold it, and send_one picks between a register built here and an upcall to the daemon.
// Inbound, pim_input checks length, checksum and version, then input_register loops the inner
// packet back through the register vif and leaves a short head in its place. What passes ends in
// rip_input. Helpers take over the mbuf they are given, so a caller must not touch it after a
// failure return.
uint64_t pimstat[PIM_NSTATS];
}

namespace {

// The largest data packet a register carries whole: what fits under the outer IPv4 and PIM
// headers in 65535 bytes.
constexpr int kRegisterMaxData = IP_MAXPACKET - IP_HDR_LEN - PIM_REG_HDR_LEN;   // 65507
constexpr uint8_t kRegisterTtl = 64;

void stat(int i, uint64_t n = 1) { pimstat[i] += n; }

unsigned long host_addr(uint32_t n) { return ntoh32(n); }

// Consumes mb_copy. The daemon gets one record, an igmpmsg in a new header mbuf followed by the
// data packet, and can build the register from it.
void send_upcall(struct mbuf *mb_copy, const struct vif *vifp)
{
    (void)vifp;
    const uint8_t *ip = mtod(mb_copy, const uint8_t *);
    const int len = iph_len(ip);
    struct mbuf *mb_first = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (mb_first == nullptr) {
        m_freem(mb_copy);
        return;
    }
    mb_first->m_data += max_linkhdr;
    mb_first->m_len = int(sizeof(struct igmpmsg));
    mb_first->m_pkthdr.len = len + int(sizeof(struct igmpmsg));
    mb_first->m_next = mb_copy;
    auto *im = mtod(mb_first, struct igmpmsg *);
    std::memset(im, 0, sizeof *im);
    im->im_msgtype = IGMPMSG_WHOLEPKT;
    im->im_vif = uint8_t(reg_vif_num);
    im->im_src.s_addr = iph_src(ip);
    im->im_dst.s_addr = iph_dst(ip);
    struct sockaddr_in src;
    sockaddr_in_init(&src, iph_src(ip), 0);
    mrtstat.mrts_upcalls++;
    if (socket_send(ip_mrouter, mb_first, &src) < 0) {
        if (mrtdebug & DEBUG_PIM)
            log(LOG_WARNING, "mcast: pim_register_send_upcall: ip_mrouter socket queue full");
        mrtstat.mrts_upq_sockfull++;
        return;
    }
    stat(PIM_STAT_SND_REGISTERS_MSGS);
    stat(PIM_STAT_SND_REGISTERS_BYTES, uint64_t(len));
}

// Consumes mb_copy and sends it as the payload of a register to the entry's rendezvous point, with
// the parent vif's local address as the outer source.
void send_to_rp(struct mbuf *mb_copy, struct vif *vifp, const struct mfc *rt)
{
    const vifi_t parent = rt->mfc_parent;
    // parent indexes viftable here and mfc_flags below, so the range test has to come first.
    if (parent >= numvifs || viftable[parent].v_lcl_addr.s_addr == 0) {
        m_freem(mb_copy);
        return;
    }
    const uint8_t *ip = mtod(mb_copy, const uint8_t *);
    const int len = iph_len(ip);
    struct mbuf *mb_first = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (mb_first == nullptr) {
        m_freem(mb_copy);
        return;
    }
    mb_first->m_data += max_linkhdr;
    mb_first->m_len = IP_HDR_LEN + PIM_REG_HDR_LEN;
    // A 1000-byte data packet gives 1000 + 20 + 8 = 1028. pim_register_send keeps the data at
    // 65507 bytes or less, so the sum fits the 16-bit length field.
    mb_first->m_pkthdr.len = len + IP_HDR_LEN + PIM_REG_HDR_LEN;
    mb_first->m_next = mb_copy;
    uint8_t *outer = mtod(mb_first, uint8_t *);
    std::memset(outer, 0, IP_HDR_LEN + PIM_REG_HDR_LEN);
    iph_set_vhl(outer, IP_HDR_LEN);
    iph_set_tos(outer, iph_tos(ip));
    iph_set_len(outer, uint16_t(len + IP_HDR_LEN + PIM_REG_HDR_LEN));
    iph_set_id(outer, ip_newid(1));
    // Of the inner fragment field just DF is carried over; an inner offset or MF bit would make
    // the register itself look like a fragment.
    iph_set_off(outer, uint16_t(iph_off(ip) & IP_DF));
    iph_set_ttl(outer, kRegisterTtl);
    iph_set_p(outer, IPPROTO_PIM);
    iph_set_src(outer, viftable[parent].v_lcl_addr.s_addr);
    iph_set_dst(outer, rt->mfc_rp.s_addr);
    uint8_t *pim = outer + IP_HDR_LEN;
    pimh_set_vt(pim, PIM_VERSION, PIM_REGISTER);
    uint32_t flags = 0;
    if ((rt->mfc_flags[parent] & MRT_MFC_FLAGS_BORDER_VIF_BIT) && (mrt_api_config & MRT_MFC_FLAGS_BORDER_VIF))
        flags |= PIM_BORDER_REGISTER;
    pimh_set_reg_flags(pim, flags);
    // Must follow the version, type and flags, with the checksum field still 0 from the memset.
    // The sum covers these 8 bytes and not the data, a form pim_input accepts too.
    pimh_set_cksum_raw(pim, in_cksum_buf(pim, PIM_REG_HDR_LEN));
    mroute_vif_output(vifp, mb_first, outer, unsigned(iph_len(outer)));
    stat(PIM_STAT_SND_REGISTERS_MSGS);
    stat(PIM_STAT_SND_REGISTERS_BYTES, uint64_t(len));
}

void send_one(struct mbuf *m, struct vif *vifp, const struct mfc *rt)
{
    // Both senders read the IPv4 header through mtod, so 20 bytes must be contiguous. m_pullup
    // frees the chain when it fails.
    if (m->m_len < IP_HDR_LEN && (m = m_pullup(m, IP_HDR_LEN)) == nullptr)
        return;
    if ((mrt_api_config & MRT_MFC_RP) && rt->mfc_rp.s_addr != 0)
        send_to_rp(m, vifp, rt);
    else
        send_upcall(m, vifp);
}

// The header checksum after a TOS change, over a header of hlen bytes in the first mbuf.
void set_tos(uint8_t *ip, uint8_t tos)
{
    iph_set_tos(ip, tos);
    iph_set_sum_raw(ip, 0);
    iph_set_sum_raw(ip, in_cksum_buf(ip, iph_hlen(ip)));
}


// Register processing; false when the packet was freed. *mp becomes the register head that
// the daemon reads when the inner packet was passed on.
bool input_register(struct mbuf **mp, int hlen, int datalen)
{
    struct mbuf *m = *mp;
    // Also guards the viftable index used for looutput below.
    if (reg_vif_num == VIFI_INVALID || reg_vif_num >= numvifs) {
        if (mrtdebug & DEBUG_PIM)
            log(LOG_DEBUG, "pim_input: register vif not set: %d\n", int(reg_vif_num == VIFI_INVALID ? -1 : reg_vif_num));
        m_freem(m);
        return false;
    }
    const uint8_t *ip = mtod(m, const uint8_t *);
    // The 28 bytes are the register header plus a minimal inner header; pim_input made that much
    // contiguous, so the first 20 inner bytes can be read from here on.
    if (datalen < PIM_REG_MINLEN) {
        stat(PIM_STAT_RCV_TOOSHORT);
        stat(PIM_STAT_RCV_BADREGISTERS);
        log(LOG_ERR, "pim_input: register packet size too small %d from %lx\n", datalen, host_addr(iph_src(ip)));
        m_freem(m);
        return false;
    }
    const uint32_t flags = pimh_reg_flags(ip + hlen);
    const uint8_t *inner = ip + hlen + PIM_REG_HDR_LEN;
    if (mrtdebug & DEBUG_PIM)
        log(LOG_DEBUG, "pim_input[register], encap_ip: %lx -> %lx, encap_ip len %d\n", host_addr(iph_src(inner)),
            host_addr(iph_dst(inner)), int(iph_len(inner)));
    if (iph_version(inner) != IPVERSION) {
        stat(PIM_STAT_RCV_BADREGISTERS);
        if (mrtdebug & DEBUG_PIM)
            log(LOG_DEBUG, "pim_input: invalid IP version (%d) of the inner packet\n", int(iph_version(inner)));
        m_freem(m);
        return false;
    }
    if (!in_multicast_n(iph_dst(inner))) {
        stat(PIM_STAT_RCV_BADREGISTERS);
        if (mrtdebug & DEBUG_PIM)
            log(LOG_DEBUG, "pim_input: inner packet of register is not multicast %lx\n", host_addr(iph_dst(inner)));
        m_freem(m);
        return false;
    }
    // A null register has no data to forward; the message stays in *mp and goes to the daemon
    // whole.
    if (flags & PIM_NULL_REGISTER)
        return true;
    // The whole inner header contiguous (and writable) before it is read past its first 20
    // bytes or changed; a header length the data cannot hold is a bad register.
    const int inner_hlen = int(iph_hlen(inner));
    // With a 20-byte outer header and a 24-byte inner one, need is 20 + 8 + 24 = 52.
    const int need = hlen + PIM_REG_HDR_LEN + inner_hlen;
    if (inner_hlen < IP_HDR_LEN || need > m->m_pkthdr.len) {
        stat(PIM_STAT_RCV_BADREGISTERS);
        if (mrtdebug & DEBUG_PIM)
            log(LOG_DEBUG, "pim_input: invalid IP header length (%d) of the inner packet\n", inner_hlen);
        m_freem(m);
        return false;
    }
    if ((m->m_len < need || !m_writable(m)) && (m = m_copyup(m, need, 0)) == nullptr) {
        log(LOG_ERR, "pim_input: m_pullup failure\n");
        *mp = nullptr;
        return false;
    }
    *mp = m;
    // m_copyup may have returned a different mbuf, so ip and inner are stale and both pointers are
    // taken afresh.
    uint8_t *outer = mtod(m, uint8_t *);
    uint8_t *in = outer + hlen + PIM_REG_HDR_LEN;
    // The outer TOS replaces the inner one, so a marking changed on the way here survives
    // decapsulation.
    if (iph_tos(in) != iph_tos(outer))
        set_tos(in, iph_tos(outer));
    // The copy has to be made before m_adj cuts the headers off. With hlen 20 it holds 48 bytes:
    // outer header, register header and the first 20 bytes of the inner header.
    struct mbuf *head = m_copym(m, 0, hlen + PIM_REG_MINLEN, M_DONTWAIT);
    if (head == nullptr) {
        log(LOG_ERR, "pim_input: pim register: could not copy register head\n");
        m_freem(m);
        *mp = nullptr;
        return false;
    }
    stat(PIM_STAT_RCV_REGISTERS_MSGS);
    stat(PIM_STAT_RCV_REGISTERS_BYTES, iph_len(in));
    const uint32_t src = iph_src(in), dst = iph_dst(in);
    m_adj(m, hlen + PIM_REG_HDR_LEN);
    // The flags described the packet as it arrived, outer header included, and say nothing about
    // the inner packet.
    m->m_pkthdr.csum_flags = 0;
    if (mrtdebug & DEBUG_PIM)
        log(LOG_DEBUG, "pim_input: forwarding decapsulated register: src %lx, dst %lx, vif %d\n", host_addr(src),
            host_addr(dst), int(reg_vif_num));
    struct sockaddr_in dst_sa;
    sockaddr_in_init(&dst_sa, 0, 0);
    looutput(viftable[reg_vif_num].v_ifp, m, reinterpret_cast<const struct sockaddr *>(&dst_sa), nullptr);
    *mp = head;
    return true;
}

}  // namespace

extern "C" {

// m stays the caller's, and the result is 0 even when the copy is dropped for want of memory.
int pim_register_send(const uint8_t *ip, struct vif *vifp, struct mbuf *m, struct mfc *rt)
{
    if (mrtdebug & DEBUG_PIM)
        log(LOG_DEBUG, "pim_register_send: ");
    // Deferred TCP and UDP checksums are completed before copying, because inside a register no
    // interface would fill them in.
    if (m->m_pkthdr.csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
        in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv4 | M_CSUM_UDPv4);
    }
    const int hlen = int(iph_hlen(ip));
    struct mbuf *mb_copy = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    if (mb_copy == nullptr)
        return 0;
    // m_copym may share storage with m, and lowering the TTL in shared data would alter the
    // caller's packet too.
    if ((mb_copy->m_len < hlen || !m_writable(mb_copy)) &&
        (mb_copy = m_copyup(mb_copy, hlen, (max_linkhdr + 3) & ~3)) == nullptr)
        return 0;
    uint8_t *cip = mtod(mb_copy, uint8_t *);
    iph_set_ttl(cip, uint8_t(iph_ttl(cip) - 1));
    mb_copy->m_pkthdr.csum_flags = 0;
    // Lowering the TTL has invalidated the header checksum, so it is recomputed. A packet of 65507
    // bytes still goes whole; one of 65508 takes the fragment path.
    if (iph_len(cip) <= kRegisterMaxData) {
        iph_set_sum_raw(cip, 0);
        iph_set_sum_raw(cip, in_cksum_buf(cip, size_t(hlen)));
        send_one(mb_copy, vifp, rt);
        return 0;
    }
    mb_copy->m_pkthdr.csum_flags = M_CSUM_IPv4;
    if (ip_fragment(mb_copy, nullptr, kRegisterMaxData) != 0)
        return 0;
    // next is read first because send_one gives the fragment away; unlinking makes the fragment a
    // packet of its own.
    for (struct mbuf *next; mb_copy != nullptr; mb_copy = next) {
        next = mb_copy->m_nextpkt;
        mb_copy->m_nextpkt = nullptr;
        mb_copy->m_pkthdr.csum_flags = 0;
        send_one(mb_copy, vifp, rt);
    }
    return 0;
}

void pim_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    const int hlen = va_arg(ap, int);
    const int proto = va_arg(ap, int);
    va_end(ap);

    const uint8_t *ip = mtod(m, const uint8_t *);
    const int datalen = int(iph_len(ip)) - hlen;
    stat(PIM_STAT_RCV_TOTAL_MSGS);
    stat(PIM_STAT_RCV_TOTAL_BYTES, uint64_t(datalen > 0 ? datalen : 0));
    if (datalen < PIM_MINLEN) {
        stat(PIM_STAT_RCV_TOOSHORT);
        log(LOG_ERR, "pim_input: packet size too small %d from %lx\n", datalen, host_addr(iph_src(ip)));
        m_freem(m);
        return;
    }
    // With hlen 20, a message of 8 to 27 bytes needs 28 contiguous bytes and a longer one 48,
    // enough for input_register to read a minimal inner header.
    const int minlen = hlen + (datalen >= PIM_REG_MINLEN ? PIM_REG_MINLEN : PIM_MINLEN);
    if ((m->m_len < minlen || !m_writable(m)) && (m = m_copyup(m, minlen, 0)) == nullptr) {
        log(LOG_ERR, "pim_input: m_pullup failure\n");
        return;
    }
    ip = mtod(m, const uint8_t *);
    const uint8_t *pim = ip + hlen;
    const bool reg = pimh_type(pim) == PIM_REGISTER;
    // A register's checksum may cover its 8-byte header alone; every other message's covers
    // the whole message.
    bool sum_ok = in4_cksum(m, 0, hlen, datalen) == 0;
    if (!sum_ok && reg)
        sum_ok = in4_cksum(m, 0, hlen, PIM_REG_HDR_LEN) == 0;
    if (!sum_ok) {
        stat(PIM_STAT_RCV_BADSUM);
        if (mrtdebug & DEBUG_PIM)
            log(LOG_DEBUG, "pim_input: invalid checksum");
        m_freem(m);
        return;
    }
    if (pimh_version(pim) < PIM_VERSION) {
        stat(PIM_STAT_RCV_BADVERSION);
        log(LOG_ERR, "pim_input: incorrect version %d, expecting %d\n", int(pimh_version(pim)), PIM_VERSION);
        m_freem(m);
        return;
    }
    if (reg && !input_register(&m, hlen, datalen))
        return;
    rip_input(m, hlen, proto);
}

}  // extern "C"

// The TAP driver's send side: the interface's start routine. It is entered with the
// interface's send-queue lock held and the caller's deferral raised; it writes one frame at a
// time with the lock released, and leaves once more than it entered. One thread writes at a
// time (a start that finds a writer busy leaves at once: the writer takes what was queued
// meanwhile). A full device keeps the frame it did not take, to be written before the next
// one the queue gives, and asks for writability; the receive work starts the writer again.
#include "drivers/ltap/ltap.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "drivers/ltap/ltap_host.h"
#include "plat/irq.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/ether_wire.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"

namespace {

struct ltap_softc *softc_of(struct ifnet *ifp) { return static_cast<struct ltap_softc *>(ifp->if_softc); }

// The frame to write next, with the send-queue lock held: the one the device refused (capture
// saw it already), then the queue's.
struct mbuf *next_frame(struct ltap_softc *sc, struct ifnet *ifp, bool *fresh)
{
    struct mbuf *m = sc->sc_tx_held;
    *fresh = m == nullptr;
    if (m == nullptr)
        return if_snd_dequeue(ifp);
    sc->sc_tx_held = nullptr;
    return m;
}

enum write_result { WRITTEN, FULL, FAILED };

constexpr uint8_t kProtoTcp = 6;  // the IPv4 protocol number of TCP

uint32_t fold(uint32_t sum)
{
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The virtio header for a frame whose checksum or segmentation the stack left to the
// interface (csum_data: the IP header's length above, the checksum field's offset in the
// transport header below). The checksum field then holds the pseudo-header sum over the whole
// transport length, which is what Linux completes, and for each segment of a TSO frame adjusts.
// False for a frame that cannot be described (it is dropped).
bool vnet_header(struct mbuf *m, struct ltap_vnet_hdr *h)
{
    std::memset(h, 0, sizeof *h);
    uint32_t flags = m->m_pkthdr.csum_flags;
    if (!(flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4 | M_CSUM_TSOv4)))
        return true;
    uint8_t hdr[ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN + IP_HDR_MAXLEN + TCP_HDR_MAXLEN];
    int have = m->m_pkthdr.len < static_cast<int>(sizeof hdr) ? m->m_pkthdr.len : static_cast<int>(sizeof hdr);
    m_copydata(m, 0, have, hdr);
    int eh = ETHER_HDR_LEN;
    if (have >= ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN && ether_get_type(hdr) == ETHERTYPE_VLAN)
        eh += ETHER_VLAN_ENCAP_LEN;
    int iphl = static_cast<int>((m->m_pkthdr.csum_data >> 16) & 0xffff);
    int off = static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
    if (iphl < IP_HDR_LEN || have < eh + iphl + TCP_HDR_LEN || iph_version(hdr + eh) != 4)
        return false;
    const uint8_t *ip = hdr + eh;
    int l4len = iph_len(ip) - iphl;
    if (l4len < off + 2)
        return false;
    if (flags & M_CSUM_IPv4) {
        // Left to the interface with a segmentation frame; Linux checks it before it cuts
        // the frame (and sets each segment's own).
        uint32_t ipsum = 0;
        for (int i = 0; i < iphl; i += 2)
            ipsum += get_be16(ip, static_cast<size_t>(i));
        uint8_t field[2];
        put_be16(field, 0, static_cast<uint16_t>(~fold(ipsum)));
        m_copyback(m, eh + IPH_SUM, 2, field);
    }
    // The pseudo-header: source and destination, protocol, transport length.
    uint32_t sum = fold(static_cast<uint32_t>(get_be16(ip, IPH_SRC)) + get_be16(ip, IPH_SRC + 2) +
                        get_be16(ip, IPH_DST) + get_be16(ip, IPH_DST + 2) + iph_p(ip) + static_cast<uint32_t>(l4len));
    uint8_t field[2];
    put_be16(field, 0, static_cast<uint16_t>(sum));
    m_copyback(m, eh + iphl + off, 2, field);
    h->flags = LTAP_VNET_F_NEEDS_CSUM;
    h->csum_start = static_cast<unsigned short>(eh + iphl);
    h->csum_offset = static_cast<unsigned short>(off);
    if (flags & M_CSUM_TSOv4) {
        int thl = static_cast<int>(tcph_hlen(ip + iphl));
        if (iph_p(ip) != kProtoTcp || thl < TCP_HDR_LEN || m->m_pkthdr.segsz == 0)
            return false;
        h->gso_type = LTAP_VNET_GSO_TCPV4;
        h->gso_size = static_cast<unsigned short>(m->m_pkthdr.segsz);
        h->hdr_len = static_cast<unsigned short>(eh + iphl + thl);
    }
    return true;
}

write_result write_frame(struct ltap_softc *sc, struct mbuf *m)
{
    int len = m->m_pkthdr.len;
    if (len < ETHER_HDR_LEN || len > LTAP_FRAME_MAX)
        return FAILED;
    struct ltap_vnet_hdr vh;
    struct iovec iov[2];
    int n_iov = 0;
    if (sc->sc_cfg.offload) {
        if (!vnet_header(m, &vh))
            return FAILED;
        iov[n_iov++] = {&vh, sizeof vh};
    }
    if (m->m_next == nullptr) {
        iov[n_iov++] = {mtod(m, char *), static_cast<size_t>(len)};   // one piece: written from where it lies
    } else {
        m_copydata(m, 0, len, sc->sc_txbuf);
        iov[n_iov++] = {sc->sc_txbuf, static_cast<size_t>(len)};
    }
    ssize_t want = static_cast<ssize_t>(len) + (sc->sc_cfg.offload ? static_cast<ssize_t>(sizeof vh) : 0);
    for (;;) {
        ssize_t n = writev(sc->sc_fd, iov, n_iov);
        if (n == want)
            return WRITTEN;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN ? FULL : FAILED;
    }
}

}  // namespace

extern "C" {

void ltap_start(struct ifnet *ifp)
{
    struct ltap_softc *sc = softc_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    if (sc->sc_tx_busy || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        if_snd_leave(ifp, wtp);
        return;
    }
    sc->sc_tx_busy = 1;
    __atomic_store_n(&sc->sc_oactive, 0, __ATOMIC_RELEASE);
    bool fresh;
    while (struct mbuf *m = next_frame(sc, ifp, &fresh)) {
        if_snd_leave(ifp, wtp);
        if (fresh)
            bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
        write_result r = write_frame(sc, m);
        if_snd_enter(ifp, wtp);
        if (r == FULL) {
            sc->sc_tx_held = m;
            __atomic_store_n(&sc->sc_oactive, 1, __ATOMIC_RELEASE);
            if (!sc->sc_watch_write) {
                sc->sc_watch_write = 1;
                plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ | PLAT_IRQ_WRITE);
            }
            break;
        }
        if (r == WRITTEN) {
            ltap_count(&sc->sc_ev_tx);
            ifp->if_opackets++;
        } else {
            ltap_count(&sc->sc_ev_txerr);
            ifp->if_oerrors++;
        }
        if_snd_leave(ifp, wtp);
        m_freem_wtp(m, wtp);
        if_snd_enter(ifp, wtp);
    }
    if (!__atomic_load_n(&sc->sc_oactive, __ATOMIC_ACQUIRE) && sc->sc_watch_write) {
        sc->sc_watch_write = 0;
        plat_irq_set_events(sc->sc_irq, PLAT_IRQ_READ);
    }
    sc->sc_tx_busy = 0;
    if_snd_leave(ifp, wtp);
}

void ltap_restart(struct ltap_softc *sc, struct work_thread *wtp)
{
    struct ifnet *ifp = ltap_ifp(sc);
    if_snd_enter(ifp, wtp);
    ifp->if_start(ifp);
}

}  // extern "C"

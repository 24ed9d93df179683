// What IPv4 input and output ask of the packet filters and of IPsec. Every IPsec question is
// skipped while IPsec is off (the `ipsec` start option).
#include <cerrno>
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/ip_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netipsec/ipsec.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

namespace {

constexpr int kTagInDone = 17;       // inbound IPsec processing done
constexpr int kTagPending = 21;      // a policy still to apply
constexpr unsigned kDirIn = 1, kDirOut = 2;
constexpr int kForwarding = 1;

bool ipsec_on() { return zyxvyo_ipsec_enabled != 0; }

void release(struct secpolicy *sp)
{
    if (sp != nullptr)
        _key_freesp(&sp, __FILE__, __LINE__);
}

// The inbound policy of a packet: the one its input-done tag names, else the one for its
// addresses.
struct secpolicy *inbound_policy(struct mbuf *m, int *error)
{
    *error = 0;
    struct m_tag *tag = m_tag_find(m, kTagInDone, nullptr);
    if (tag != nullptr)
        return ipsec_getpolicy(m_tag_data(tag), kDirIn);
    return ipsec_getpolicybyaddr(m, kDirIn, kForwarding, error);
}

}  // namespace

int ip_input_run_filters(struct mbuf **mp, struct ifnet *ifp, int *srcrt)
{
    *srcrt = 0;
    struct mbuf *m = *mp;
    // A packet IPsec has already decrypted was filtered before, unless pfil_ipsec asks to
    // filter it again (and it is no tunnel packet still to be decapsulated).
    if (zyxvyo_ipsec_enabled && m_tag_find(m, kTagInDone, nullptr) != nullptr &&
        !(pfil_ipsec && !(m->m_flags & M_DECAPSULATED)))
        return 0;
    if (pfil_head_is_empty_dir(&inet_pfil_hook, PFIL_IN))
        return 0;
    uint32_t odst = iph_dst(mtod(m, uint8_t *));
    int error = pfil_run_hooks(&inet_pfil_hook, mp, ifp, PFIL_IN);
    if (error != 0 || *mp == nullptr)
        return error != 0 ? error : 1;
    *srcrt = odst != iph_dst(mtod(*mp, uint8_t *));
    return 0;
}

bool ip_input_forward_policy(struct mbuf *m)
{
    if (!ipsec_on())
        return true;
    int error = 0;
    struct secpolicy *sp = inbound_policy(m, &error);
    if (sp == nullptr) {
        if (ipsec_debug)
            printf("ip_input: no SP for forwarding\n");
        m_freem(m);
        return false;
    }
    int reject = ipsec_in_reject(sp, m);
    release(sp);
    if (reject) {
        ip_statinc(IP_STAT_CANTFORWARD);
        m_freem(m);
        return false;
    }
    // A packet output will protect must not take the fast path.
    if (m_tag_find(m, kTagPending, nullptr) != nullptr) {
        m->m_flags &= ~M_CANFASTFWD;
    } else {
        struct secpolicy *out = ipsec4_checkpolicy(m, kDirOut, IP_FORWARDING, &error, nullptr);
        if (out != nullptr) {
            m->m_flags &= ~M_CANFASTFWD;
            release(out);
        }
    }
    return true;
}

bool ip_input_deliver_policy(struct mbuf *m)
{
    if (!ipsec_on())
        return true;
    int error = 0;
    struct secpolicy *sp = inbound_policy(m, &error);
    if (sp == nullptr) {
        if (ipsec_debug)
            printf("ip_input: no SP, packet discarded\n");
        return false;
    }
    int reject = ipsec_in_reject(sp, m);
    release(sp);
    return reject == 0;
}

int ip_input_forward_ipsec_mtu(struct mbuf *copy, int mtu)
{
    if (!ipsec_on())
        return mtu;
    int error = 0;
    struct secpolicy *sp = ipsec_getpolicybyaddr(copy, kDirOut, kForwarding, &error);
    if (sp == nullptr)
        return mtu;
    size_t over = ipsec4_hdrsiz(copy, kDirOut, nullptr);
    release(sp);
    return over < static_cast<size_t>(mtu) ? mtu - static_cast<int>(over) : mtu;
}

namespace {

// The socket's control block when it is an IPv4 one.
struct inpcb *inpcb_of(struct socket *so)
{
    if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_domain->dom_family != AF_INET)
        return nullptr;
    return static_cast<struct inpcb *>(so->so_pcb);
}

// An output-done tag shows that the policy's first SA already processed the packet.
bool already_processed(struct mbuf *m, const struct secpolicy *sp)
{
    const struct secasv *sav = sp->req != nullptr ? sp->req->sav : nullptr;
    if (sav == nullptr)
        return false;
    for (struct m_tag *t = m_tag_first(m); t != nullptr; t = m_tag_next(m, t)) {
        if (t->m_tag_id != IPSEC_TAG_OUT_DONE && t->m_tag_id != IPSEC_TAG_OUT_CRYPTO_NEEDED)
            continue;
        auto *d = static_cast<const struct ipsec_done_tag *>(m_tag_data(t));
        if (d->spi == sav->spi && d->proto == sav->sah->saidx.proto &&
            std::memcmp(&d->dst, &sav->sah->saidx.dst, sizeof d->dst) == 0)
            return true;
    }
    return false;
}

}  // namespace

int ip_output_ipsec(struct mbuf **mp, int flags, struct socket *so, int *error, unsigned long *frag_mtu)
{
    struct mbuf *m = *mp;
    *error = 0;
    struct secpolicy *sp;
    if (struct m_tag *tag = m_tag_find(m, kTagPending, nullptr)) {
        sp = ipsec_getpolicy(m_tag_data(tag), kDirOut);
        m_tag_delete(m, tag);
        if (sp == nullptr) {
            m_freem(m);
            return 1;
        }
    } else {
        struct inpcb *inp = inpcb_of(so);
        if (inp != nullptr && ipsec_pcb_skip_ipsec(inp->inp_sp))
            return 0;
        sp = ipsec4_checkpolicy(m, kDirOut, flags, error, inp);
        if (sp == nullptr) {
            if (*error == 0)
                return 0;
            // A discard policy drops the packet silently.
            if (*error == IPSEC_DISCARD_ERROR)
                *error = 0;
            m_freem(m);
            return 1;
        }
    }
    const struct secasv *sav = sp->req != nullptr ? sp->req->sav : nullptr;
    if (sav != nullptr && (sav->natt_type & 0x3) && iph_len(mtod(m, uint8_t *)) > sav->esp_frag) {
        // Each fragment is protected on its own.
        *frag_mtu = sav->esp_frag;
        release(sp);
        return 0;
    }
    if (already_processed(m, sp)) {
        release(sp);
        return 0;
    }
    if (m->m_pkthdr.csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) {
        in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv4 | M_CSUM_UDPv4);
    }
    *mp = nullptr;
    int e = sp->req != nullptr ? ipsec4_process_packet(m, sp->req, flags, 0) : (m_freem(m), ENOENT);
    release(sp);
    // An acquire in progress: the packet is gone but the send does not fail.
    *error = e == ENOENT ? 0 : e;
    return 1;
}

// The flow-to-queue map of circuit-based links, and the "afm" device that hands its commands
// to the interface's driver.
#include "sys/altq/altq_afmap.h"

#include <cerrno>
#include <cstring>

#include "sys/altq/altq.h"
#include "sys/altq/altq_dev.h"
#include "sys/kauth/kauth.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"

extern "C" {
// Keeps, for an interface that has been given a head, a list mapping flows to virtual circuits,
// and passes the device's two commands on to the interface's driver. A head is made with
// afm_alloc, its list is filled by afm_add, and afm_match finds the entry for a flow. The heads
// hang on afhead_chain, which head_of walks, so calls for an interface without a head find nothing
// and fail. The list functions take no lock of their own; the caller must keep the lists from
// changing during a walk.
struct afm_head *afhead_chain;
}

namespace {

struct afm_head *head_of(struct ifnet *ifp)
{
    for (struct afm_head *h = afhead_chain; h != nullptr; h = h->afh_next)
        if (h->afh_ifp == ifp)
            return h;
    return nullptr;
}

bool nonzero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return true;
    return false;
}

// A zero field in the entry matches any value, so an entry with only fi_dport set takes each IPv4
// flow to that port, whatever its addresses and protocol. Values are compared as stored, so both
// sides must use the same byte order.
bool match4(const struct afm *afm, const struct flowinfo *flow)
{
    struct flowinfo_in want, got;
    std::memcpy(&want, &afm->afm_flowinfo, sizeof want);
    std::memcpy(&got, flow, sizeof got);
    return (want.fi_dst == 0 || want.fi_dst == got.fi_dst) && (want.fi_dport == 0 || want.fi_dport == got.fi_dport) &&
           (want.fi_src == 0 || want.fi_src == got.fi_src) && (want.fi_sport == 0 || want.fi_sport == got.fi_sport) &&
           (want.fi_proto == 0 || want.fi_proto == got.fi_proto);
}

// An all-zero source address counts as unset, as do a zero flow label and a zero protocol.
bool match6(const struct afm *afm, const struct flowinfo *flow)
{
    struct flowinfo_in6 want, got;
    std::memcpy(&want, &afm->afm_flowinfo, sizeof want);
    std::memcpy(&got, flow, sizeof got);
    return (want.fi6_flowlabel == 0 || want.fi6_flowlabel == got.fi6_flowlabel) &&
           (!nonzero(want.fi6_src, 16) || std::memcmp(want.fi6_src, got.fi6_src, 16) == 0) &&
           (want.fi6_proto == 0 || want.fi6_proto == got.fi6_proto);
}

}  // namespace

extern "C" {

int afm_alloc(struct ifnet *ifp)
{
    auto *h = static_cast<struct afm_head *>(malloc_bsd(sizeof(struct afm_head), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (h == nullptr)
        return ENOMEM;  // a driver's call: it gets the error, the manager goes on
    h->afh_ifp = ifp;
    h->afh_next = afhead_chain;
    afhead_chain = h;
    // Registered here as well as in afmopen, since a driver can build a map without the device
    // having been opened.
    altq_on_ifgone(ALTQT_AFMAP, [](struct ifnet *gone) { afm_dealloc(gone); });
    return 0;
}

int afm_dealloc(struct ifnet *ifp)
{
    for (struct afm_head **pp = &afhead_chain; *pp != nullptr; pp = &(*pp)->afh_next)
        if ((*pp)->afh_ifp == ifp) {
            struct afm_head *h = *pp;
            // Must come before the unlink: afm_removeall finds the head through the chain, and
            // with the head already off it the entries would be leaked.
            afm_removeall(ifp);
            *pp = h->afh_next;
            free_bsd(h, M_DEVBUF);
            return 0;
        }
    return -1;
}

// Copies the flow into a new entry at the front of the list, so the newest entry is the first that
// afm_match tries.
int afm_add(struct ifnet *ifp, const struct atm_flowmap *flowmap)
{
    struct afm_head *h = head_of(ifp);
    if (h == nullptr)
        return -1;
    const struct flowinfo &f = flowmap->flow;
    if ((f.fi_family != ALTQ_FLOW_INET && f.fi_family != ALTQ_FLOW_INET6) || f.fi_len != sizeof(struct flowinfo))
        return EINVAL;
    auto *afm = static_cast<struct afm *>(malloc_bsd(sizeof(struct afm), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (afm == nullptr)
        return ENOMEM;
    afm->afm_vpi = flowmap->vpi;
    afm->afm_vci = flowmap->vci;
    afm->afm_flowinfo = f;
    afm->afm_next = h->afh_head;
    h->afh_head = afm;
    return 0;
}

void afm_remove(struct ifnet *ifp, struct afm *afm)
{
    struct afm_head *h = head_of(ifp);
    if (h == nullptr)
        return;
    // Only the address is compared until it is found in this interface's list, so an entry that is
    // not there is neither read nor freed.
    for (struct afm **pp = &h->afh_head; *pp != nullptr; pp = &(*pp)->afm_next)
        if (*pp == afm) {
            *pp = afm->afm_next;
            free_bsd(afm, M_DEVBUF);
            return;
        }
}

int afm_removeall(struct ifnet *ifp)
{
    struct afm_head *h = head_of(ifp);
    if (h == nullptr)
        return -1;
    while (struct afm *afm = h->afh_head) {
        h->afh_head = afm->afm_next;
        free_bsd(afm, M_DEVBUF);
    }
    return 0;
}

struct afm *afm_lookup(struct ifnet *ifp, int vpi, int vci)
{
    struct afm_head *h = head_of(ifp);
    if (h == nullptr)
        return nullptr;
    for (struct afm *afm = h->afh_head; afm != nullptr; afm = afm->afm_next)
        if (afm->afm_vpi == vpi && afm->afm_vci == vci)
            return afm;
    return nullptr;
}

struct afm *afm_top(struct ifnet *ifp)
{
    struct afm_head *h = head_of(ifp);
    return h != nullptr ? h->afh_head : nullptr;
}

// The first hit wins, newest entry first, so a wildcard entry added after an exact one hides it.
struct afm *afm_match(struct ifnet *ifp, const struct flowinfo *flow)
{
    struct afm_head *h = head_of(ifp);
    if (h == nullptr)
        return nullptr;
    for (struct afm *afm = h->afh_head; afm != nullptr; afm = afm->afm_next) {
        if (flow->fi_family == ALTQ_FLOW_INET && afm->afm_flowinfo.fi_family == ALTQ_FLOW_INET && match4(afm, flow))
            return afm;
        if (flow->fi_family == ALTQ_FLOW_INET6 && afm->afm_flowinfo.fi_family == ALTQ_FLOW_INET6 && match6(afm, flow))
            return afm;
    }
    return nullptr;
}

int afmopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_AFMAP, [](struct ifnet *ifp) { afm_dealloc(ifp); });
    return 0;
}

int afmclose(uint32_t, int, int, struct lwp *l)
{
    int first = 0;
    // The drivers clean their maps; a head may go while this walks, so start over each time.
    struct afm_head *done[64];
    int ndone = 0;
    for (;;) {
        struct afm_head *h = afhead_chain;
        while (h != nullptr) {
            bool seen = false;
            // The addresses in done are compared and never read through, because the driver may
            // have freed those heads.
            for (int i = 0; i < ndone; i++)
                seen = seen || done[i] == h;
            if (!seen)
                break;
            h = h->afh_next;
        }
        if (h == nullptr || ndone == 64)
            break;
        // Noted before the driver runs, so a driver that keeps its head is asked just once and the
        // loop ends.
        done[ndone++] = h;
        struct atm_flowmap fm{};
        std::memcpy(fm.ifname, h->afh_ifp->if_xname, sizeof fm.ifname - 1);
        int err = afmioctl(0, AFM_CLEANFMAP, &fm, 0, l);
        if (err != 0 && first == 0)
            first = err;
    }
    return first;
}

int afmioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    if (cmd != AFM_CLEANFMAP && cmd != AFM_GETFMAP)
        return EINVAL;
    // Reading the map needs no authorisation, nor does a call with a null lwp.
    if (cmd != AFM_GETFMAP && l != nullptr)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_AFMAP))
            return err;
    auto *fm = static_cast<struct atm_flowmap *>(data);
    struct ifnet *ifp = ifunit(altq_ifname(fm->ifname));
    if (ifp == nullptr || ifp->if_ioctl == nullptr || !(ifp->if_flags & IFF_RUNNING))
        return ENXIO;
    return ifp->if_ioctl(ifp, cmd, data);
}

}  // extern "C"

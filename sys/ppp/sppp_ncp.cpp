// The network control protocols of the synchronous PPP layer: IPCP (RFC 1332, the name-server
// options of RFC 1877), which negotiates the IPv4 addresses of both ends and writes them into
// the interface's address while it is up, and IPv6CP (RFC 5072), which negotiates 64-bit
// interface identifiers.
#include <cstdio>
#include <cstring>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/pfil.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

// Runs the IPv4 and IPv6 control protocols of a PPP link as two sets of callbacks, published to
// the shared automaton through the cp_ipcp and cp_ipv6cp tables at the end. An open callback
// readies flags and option bits in struct sppp, scr builds a Configure-Request from them, and RCR
// and RCN judge the peer's packets and update them for the next request. For IPv4, tlu then writes
// the agreed addresses and a lowered MTU into the interface, and close puts back what was
// replaced. IPv6CP leaves the interface's addresses alone. Addresses in struct sppp are in host
// order, those in the interface in network order.
constexpr unsigned long kAddAddress = 0x8040691aul;   // the interface-address hook commands
constexpr unsigned long kDelAddress = 0x80906919ul;

const char *xname(const struct sppp *sp) { return sp->pp_if.if_xname; }

// The first AF_INET entry in the interface's list stands for the link's IPv4 configuration;
// further IPv4 addresses on it are neither read nor changed here. Null means the interface has
// none.
struct in_ifaddr *first_inet(struct sppp *sp)
{
    struct ifaddr *ifa;
    IFADDR_FOREACH(ifa, &sp->pp_if)
    {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
            return ifatoia(ifa);
    }
    return nullptr;
}

// An address a peer may have or give us: not 0/8, loopback, multicast or reserved, the
// limited broadcast, nor an address of ours on another interface (host order). For the peer's
// own address, not ours on this interface either (for ours, that is what we may keep).
bool usable_address(struct sppp *sp, uint32_t a, bool for_peer)
{
    uint32_t top = a >> 24;
    if (top == 0 || top == IN_LOOPBACKNET || top >= 224)
        return false;
    // Walks the addresses of the whole system, not just this interface's. Stored addresses are in
    // network order, so they are converted before the comparison with a.
    for (struct in_ifaddr *ia = in_ifaddrhead.tqh_first; ia != nullptr; ia = ia->ia_list.tqe_next)
        if ((for_peer || ia->ia_ifp != &sp->pp_if) && ntoh32(ia->ia_addr.sin_addr.s_addr) == a)
            return false;
    return true;
}

// ---- IPCP ------------------------------------------------------------------------------

void ipcp_up(struct sppp *sp) { sppp_up_event(&cp_ipcp, sp); }
void ipcp_down(struct sppp *sp) { sppp_down_event(&cp_ipcp, sp); }

void ipcp_open(struct sppp *sp)
{
    sp->ipcp.flags &= ~(IPCP_HISADDR_SEEN | IPCP_MYADDR_SEEN | IPCP_MYADDR_DYN | IPCP_HISADDR_DYN);
    sp->ipcp.req_myaddr = sp->ipcp.req_hisaddr = 0;
    sp->dns_addrs[0] = sp->dns_addrs[1] = 0;
    uint32_t myaddr = 0, hisaddr = 0;
    sppp_get_ip_addrs(sp, &myaddr, &hisaddr, nullptr);
    // A peer address of 0 covers both an interface without an IPv4 address and one without a
    // destination. IPCP is then not opened at all.
    if (hisaddr == 0) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: ipcp_open(): no IP interface\n", xname(sp));
        return;
    }
    if (myaddr == 0) {
        sp->ipcp.flags |= IPCP_MYADDR_DYN;
        // The address option must be in the request for the peer to have something to answer with
        // a suggestion.
        sp->ipcp.opts |= IPCP_OPT_BIT_ADDRESS;
    }
    if (hisaddr == 1)
        sp->ipcp.flags |= IPCP_HISADDR_DYN;
    // Comes last because ipcp_scr and ipcp_RCR work from the flags and option bits set above.
    sppp_open_event(&cp_ipcp, sp);
}

// Installs negotiated addresses (restore false) or puts the configured ones back (restore true).
// Arguments are in host order, and 0 means leave that address as it is. An interface without an
// IPv4 address is left untouched and the hooks are not run.
void set_ip_addrs(struct sppp *sp, uint32_t myaddr, uint32_t hisaddr, bool restore, unsigned long hook)
{
    struct ifnet *ifp = &sp->pp_if;
    struct in_ifaddr *ia = first_inet(sp);
    if (ia == nullptr)
        return;
    // Drops the routes tied to the current addresses. It has to happen before ia changes, since
    // afterwards the old values needed to find those routes are gone.
    in_ifscrub(ifp, ia);
    struct sockaddr_in sin = ia->ia_addr;
    if (restore) {
        // Writing 0 back restores the marker, so the next ipcp_open again treats our address as
        // one to be assigned.
        if (sp->ipcp.flags & IPCP_MYADDR_DYN)
            sin.sin_addr.s_addr = 0;
        if ((sp->ipcp.flags & IPCP_HISADDR_DYN) && sp->ipcp.saved_hisaddr != 0)
            ia->ia_dstaddr.sin_addr.s_addr = hton32(sp->ipcp.saved_hisaddr);
    } else {
        if (myaddr != 0)
            sin.sin_addr.s_addr = hton32(myaddr);
        if (hisaddr != 0 && hton32(hisaddr) != ia->ia_dstaddr.sin_addr.s_addr) {
            sp->ipcp.saved_hisaddr = ntoh32(ia->ia_dstaddr.sin_addr.s_addr);
            ia->ia_dstaddr.sin_addr.s_addr = hton32(hisaddr);
        }
    }
    // The new own address is passed in as a copy, while the destination has already been changed
    // in ia. The last argument is 0 because the scrub was done above.
    int error = in_ifinit(ifp, ia, &sin, 0);
    if (error != 0) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: sppp_set_ip_addrs: in_ifinit  failed, error=%d\n", xname(sp), error);
        return;
    }
    // The command number travels in the mbuf pointer argument; it is a plain value there, not an
    // address to follow. Hooks run only after in_ifinit succeeded.
    pfil_run_hooks(&if_pfil, reinterpret_cast<struct mbuf **>(static_cast<uintptr_t>(hook)), ifp, PFIL_IFADDR);
}

// Ends the protocol first, then undoes what ipcp_tlu did to the interface. Addresses are touched
// only if at least one was dynamic, as fixed ones were not replaced by negotiated values.
void ipcp_close(struct sppp *sp)
{
    sppp_close_event(&cp_ipcp, sp);
    if (sp->ipcp.flags & (IPCP_MYADDR_DYN | IPCP_HISADDR_DYN))
        set_ip_addrs(sp, 0, 0, true, kDelAddress);
    // A saved MTU of 0 means ipcp_tlu did not lower it. Clearing the field after use keeps a
    // second close from writing an outdated MTU over a newer one.
    if (sp->pp_saved_mtu > 0) {
        sp->pp_if.if_mtu = sp->pp_saved_mtu;
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: resetting MTU to %llu bytes\n", xname(sp),
                static_cast<unsigned long long>(sp->pp_saved_mtu));
        sp->pp_saved_mtu = 0;
    }
}

void ipcp_TO(void *arg) { sppp_to_event(&cp_ipcp, static_cast<struct sppp *>(arg)); }

// Judges the peer's Configure-Request in two passes over the same options. The first collects what
// we do not support for a Configure-Reject; only if there is nothing to reject does the second
// look at the address values and answer with Nak or Ack. A single reply is sent per request, and
// the result tells the automaton whether it was an acknowledgement.
int ipcp_RCR(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    // One buffer serves both passes. Rejected options are copied from the request, so they cannot
    // exceed total, and a 6-byte Nak entry replaces an address option that passed the length
    // check. The minimum of 6 also avoids a zero-sized allocation for an empty request.
    auto *buf = static_cast<uint8_t *>(malloc_bsd(total < 6 ? 6 : total, M_TEMP, M_NOWAIT));
    // Without memory no reply goes out, and the result must not be RCR_ACK_SENT, or the automaton
    // would take the peer's options as agreed.
    if (buf == nullptr)
        return RCR_NAK_SENT;
    if (debug)
        log(LOG_DEBUG, "%s: ipcp parse opts:", xname(sp));
    size_t rlen = 0, off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        // sppp_option_next has already moved off past the option, so its start lies olen bytes
        // back.
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipcp_opt_name(type));
        // Well-formed address options wait for the second pass. Anything else, including an
        // address option of the wrong length, is copied whole into the reject list.
        if (type == IPCP_OPT_ADDRESS && olen == IPCP_LEN_ADDRESS)
            continue;
        if (debug)
            addlog(type == IPCP_OPT_ADDRESS ? " [invalid]" : " [rej]");
        std::memcpy(buf + rlen, p, olen);
        rlen += olen;
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: malicious IPCP option received, dropping\n", xname(sp));
        free_bsd(buf, M_TEMP);
        return RCR_MALICIOUS;
    }
    // Rejects go out alone, before any value is judged: the peer has to repeat its request without
    // these options, and that request is then examined afresh.
    if (rlen > 0) {
        if (debug)
            addlog(" send conf-rej\n");
        sppp_cp_send(sp, PPP_IPCP, CP_CONF_REJ, cph_id(h), rlen, buf);
        free_bsd(buf, M_TEMP);
        return RCR_NAK_SENT;
    }
    if (debug)
        addlog("\n");
    // The address expected of the peer: the one accepted earlier in this negotiation if there is
    // one, else the destination configured on the interface.
    uint32_t hisaddr = 0;
    if (sp->ipcp.flags & IPCP_HISADDR_SEEN)
        hisaddr = sp->ipcp.req_hisaddr;
    else
        sppp_get_ip_addrs(sp, nullptr, &hisaddr, nullptr);
    // A dynamic peer gets no suggestion of ours: it has to offer something we can take.
    uint32_t wanted = (sp->ipcp.flags & IPCP_HISADDR_DYN) && !(sp->ipcp.flags & IPCP_HISADDR_SEEN) ? 0 : hisaddr;
    if (debug)
        log(LOG_DEBUG, "%s: ipcp parse opt values: ", xname(sp));
    size_t nlen = 0;
    off = 0;
    while (sppp_option_next(opts, total, &off, &type, &olen) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipcp_opt_name(type));
        // The first pass let through only address options of the right length, so the four bytes
        // after type and length are present.
        uint32_t desired = get_be32(p, 2);
        char a[16];
        bool acceptable = desired != 0 && usable_address(sp, desired, true) &&
                          (desired == hisaddr || (sp->ipcp.flags & IPCP_HISADDR_DYN));
        if (acceptable) {
            if (debug)
                addlog(" %s [ack]", sppp_dotted_quad(desired, a));
            // Recorded at once, so that later requests are measured against this address and
            // ipcp_tlu can install it.
            sp->ipcp.flags |= IPCP_HISADDR_SEEN;
            sp->ipcp.req_hisaddr = desired;
            hisaddr = desired;
            continue;
        }
        if (debug) {
            if (desired == 0)
                addlog(" [addr requested]");
            else
                addlog(" %s [not agreed]", sppp_dotted_quad(desired, a));
        }
        uint8_t nak[6] = {IPCP_OPT_ADDRESS, 6};
        put_be32(nak, 2, wanted);
        std::memcpy(buf + nlen, nak, sizeof nak);
        nlen += sizeof nak;
    }
    int rv;
    if (nlen > 0) {
        if (debug)
            addlog(" send conf-nak\n");
        sppp_cp_send(sp, PPP_IPCP, CP_CONF_NAK, cph_id(h), nlen, buf);
        // The flag may stem from an earlier request of this negotiation, so a request without an
        // address option is acknowledged once an address has been accepted.
        rv = RCR_NAK_SENT;
    } else if (sp->ipcp.flags & IPCP_HISADDR_SEEN) {
        if (debug)
            addlog(" send conf-ack\n");
        // An Ack has to return the peer's options unchanged and in order, so the received bytes
        // are sent rather than a rebuilt list.
        sppp_cp_send(sp, PPP_IPCP, CP_CONF_ACK, cph_id(h), total, opts);
        rv = RCR_ACK_SENT;
    } else {
        // The peer named no address: it is told the one it is to have.
        if (debug)
            addlog(" still need hisaddr send conf-nak\n");
        uint8_t nak[6] = {IPCP_OPT_ADDRESS, 6};
        put_be32(nak, 2, wanted);
        sppp_cp_send(sp, PPP_IPCP, CP_CONF_NAK, cph_id(h), sizeof nak, nak);
        rv = RCR_NAK_SENT;
    }
    free_bsd(buf, M_TEMP);
    return rv;
}

// Clears the request bit of each option the peer refused, so the next ipcp_scr leaves it out.
// Unknown types are ignored.
void ipcp_RCN_rej(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: ipcp rej opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        if (debug)
            addlog(" %s", sppp_ipcp_opt_name(type));
        switch (type) {
        case IPCP_OPT_ADDRESS:
            sp->ipcp.opts &= ~IPCP_OPT_BIT_ADDRESS;
            break;
        case IPCP_OPT_PRIDNS:
            sp->query_dns &= ~IPCP_QUERY_PRIDNS;
            break;
        case IPCP_OPT_SECDNS:
            sp->query_dns &= ~IPCP_QUERY_SECDNS;
            break;
        default:
            break;
        }
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: malicious IPCP option received, dropping\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// Takes over the values the peer proposes in place of ours. Nothing is sent from here; ipcp_scr
// puts the stored values into the next request, which the peer can then acknowledge.
void ipcp_RCN_nak(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: ipcp nak opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipcp_opt_name(type));
        // The address and both name-server options are 6 bytes long: type, length and an IPv4
        // address. The test must precede get_be32, which would otherwise read beyond a shorter
        // option.
        if (olen != 6)
            continue;
        uint32_t wantaddr = get_be32(p, 2);
        char a[16];
        switch (type) {
        case IPCP_OPT_ADDRESS:
            // A Nak naming the address shows that the peer wants the option, so it is requested
            // again even after an earlier reject. With a fixed own address the suggestion is not
            // stored and the configured address is offered once more.
            sp->ipcp.opts |= IPCP_OPT_BIT_ADDRESS;
            if (debug)
                addlog(" [wantaddr %s]", sppp_dotted_quad(wantaddr, a));
            // A dynamic own address takes the peer's suggestion when it is one we can use.
            if ((sp->ipcp.flags & IPCP_MYADDR_DYN) && usable_address(sp, wantaddr, false)) {
                if (debug)
                    addlog(" [agree]");
                sp->ipcp.flags |= IPCP_MYADDR_SEEN;
                sp->ipcp.req_myaddr = wantaddr;
            }
            break;
        case IPCP_OPT_PRIDNS:
            // Stored as given and repeated in the next request. The first request carries 0, set
            // by ipcp_open, which asks the peer to name a server.
            sp->dns_addrs[0] = wantaddr;
            break;
        case IPCP_OPT_SECDNS:
            sp->dns_addrs[1] = wantaddr;
            break;
        default:
            break;
        }
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: malicious IPCP option received, dropping\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// Brings the negotiated result into effect once IPCP is up. An address is taken from the
// negotiation only if it was both dynamic and agreed; in other cases the interface's own value is
// passed on unchanged.
void ipcp_tlu(struct sppp *sp)
{
    uint32_t myaddr = 0, hisaddr = 0;
    sppp_get_ip_addrs(sp, &myaddr, &hisaddr, nullptr);
    if ((sp->ipcp.flags & (IPCP_MYADDR_SEEN | IPCP_MYADDR_DYN)) == (IPCP_MYADDR_SEEN | IPCP_MYADDR_DYN))
        myaddr = sp->ipcp.req_myaddr;
    // Both bits are needed because ipcp_RCR sets IPCP_HISADDR_SEEN for a fixed peer too.
    if ((sp->ipcp.flags & (IPCP_HISADDR_SEEN | IPCP_HISADDR_DYN)) == (IPCP_HISADDR_SEEN | IPCP_HISADDR_DYN))
        hisaddr = sp->ipcp.req_hisaddr;
    set_ip_addrs(sp, myaddr, hisaddr, false, kAddAddress);
    struct ifnet *ifp = &sp->pp_if;
    // Packets may not exceed what the peer can receive. With an MTU of 1500 and a peer MRU of
    // 1492, 1500 is saved and 1492 set, until ipcp_close puts 1500 back. An MTU already small
    // enough is kept and nothing is saved.
    if (ifp->if_mtu > static_cast<uint64_t>(sp->lcp.their_mru)) {
        sp->pp_saved_mtu = ifp->if_mtu;
        ifp->if_mtu = static_cast<uint64_t>(sp->lcp.their_mru);
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: setting MTU to %llu bytes\n", xname(sp), static_cast<unsigned long long>(ifp->if_mtu));
    }
    // Called last, so that the callback finds addresses and MTU already in place.
    if (sp->pp_con != nullptr)
        sp->pp_con(sp);
}

void ipcp_tld(struct sppp *) {}
// The start and finish callbacks keep one bit per network protocol in the LCP state, set while
// that protocol is in use. IPv6CP does the same with its own bit.
void ipcp_tls(struct sppp *sp) { sp->lcp.protos |= 1u << IDX_IPCP; }
void ipcp_tlf(struct sppp *sp) { sp->lcp.protos &= ~(1u << IDX_IPCP); }

// Builds our Configure-Request from the option bits, so it reflects every reject and suggestion
// handled so far. An own address of 0 asks the peer to assign one.
void ipcp_scr(struct sppp *sp)
{
    // Room for exactly three options of 6 bytes: address, primary and secondary name server.
    // Another option needs a larger array.
    uint8_t opt[18];
    size_t i = 0;
    if (sp->ipcp.opts & IPCP_OPT_BIT_ADDRESS) {
        uint32_t ouraddr = 0;
        if (sp->ipcp.flags & IPCP_MYADDR_SEEN)
            ouraddr = sp->ipcp.req_myaddr;
        else
            sppp_get_ip_addrs(sp, &ouraddr, nullptr, nullptr);
        opt[i++] = IPCP_OPT_ADDRESS;
        opt[i++] = 6;
        put_be32(opt, i, ouraddr);
        i += 4;
    }
    if (sp->query_dns & IPCP_QUERY_PRIDNS) {
        opt[i++] = IPCP_OPT_PRIDNS;
        opt[i++] = 6;
        put_be32(opt, i, sp->dns_addrs[0]);
        i += 4;
    }
    if (sp->query_dns & IPCP_QUERY_SECDNS) {
        opt[i++] = IPCP_OPT_SECDNS;
        opt[i++] = 6;
        put_be32(opt, i, sp->dns_addrs[1]);
        i += 4;
    }
    // A fresh identifier for each request, kept in confid so a reply can be matched to the latest
    // one. The field on the wire is one byte, so the cast keeps the low eight bits and the number
    // wraps from 255 to 0.
    sp->confid[IDX_IPCP] = static_cast<uint8_t>(++sp->pp_seq[IDX_IPCP]);
    sppp_cp_send(sp, PPP_IPCP, CP_CONF_REQ, sp->confid[IDX_IPCP], i, opt);
}

// ---- IPv6CP ----------------------------------------------------------------------------

void ipv6cp_up(struct sppp *sp) { sppp_up_event(&cp_ipv6cp, sp); }
void ipv6cp_down(struct sppp *sp) { sppp_down_event(&cp_ipv6cp, sp); }

// Opens IPv6CP only if the interface has a link-local address, because our identifier is the lower
// half of it. The address fetched here serves just as that test; ipv6cp_scr and ipv6cp_RCR read it
// again when they need it.
void ipv6cp_open(struct sppp *sp)
{
    sp->ipv6cp.flags &= ~IPV6CP_MYIFID_DYN;
    uint8_t ll[16];
    if (!sppp_get_ip6_ll(sp, ll)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: ipv6cp_open(): no IPv6 interface\n", xname(sp));
        return;
    }
    sp->ipv6cp.flags |= IPV6CP_MYIFID_DYN;
    sp->ipv6cp.opts |= IPV6CP_OPT_BIT_IFID;
    sppp_open_event(&cp_ipv6cp, sp);
}

void ipv6cp_close(struct sppp *sp) { sppp_close_event(&cp_ipv6cp, sp); }
void ipv6cp_TO(void *arg) { sppp_to_event(&cp_ipv6cp, static_cast<struct sppp *>(arg)); }

// The peer's link-local address (fe80:: and its identifier) for the debug trace.
const char *peer_ll_text(struct sppp *sp, const uint8_t *ifid)
{
    // The identifier fills bytes 8 to 15; bytes 2 to 7 stay zero from the initialiser. The scope
    // is set to match this interface.
    struct in6_addr a = {};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    std::memcpy(a.s6_addr + 8, ifid, 8);
    (void)in6_setscope(&a, &sp->pp_if, nullptr);
    return ip6_sprintf(&a);
}

// Same two passes as ipcp_RCR: unsupported options are rejected first, then the identifier is
// compared with ours. The two ends must differ, or both would have the same link-local address.
int ipv6cp_RCR(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    // At least 10 bytes, the size of one identifier option, which is the most the second pass
    // writes.
    auto *buf = static_cast<uint8_t *>(malloc_bsd(total < 10 ? 10 : total, M_TEMP, M_NOWAIT));
    if (buf == nullptr)
        return RCR_NAK_SENT;
    if (debug)
        log(LOG_DEBUG, "%s: ipv6cp parse opts:", xname(sp));
    size_t rlen = 0, off = 0;
    uint8_t type, olen;
    int r;
    // Only the first well-formed identifier option is kept; a repeated one is rejected. The second
    // pass therefore meets one option at most.
    bool seen_ifid = false;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipv6cp_opt_name(type));
        if (type == IPV6CP_OPT_IFID && olen == IPV6CP_LEN_IFID && !seen_ifid) {
            seen_ifid = true;
            continue;
        }
        if (debug)
            addlog(" [rej]");
        std::memcpy(buf + rlen, p, olen);
        rlen += olen;
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: received malicious IPCPv6 option, dropping\n", xname(sp));
        free_bsd(buf, M_TEMP);
        return RCR_MALICIOUS;
    }
    if (rlen > 0) {
        if (debug)
            addlog(" send conf-rej\n");
        sppp_cp_send(sp, PPP_IPV6CP, CP_CONF_REJ, cph_id(h), rlen, buf);
        free_bsd(buf, M_TEMP);
        return RCR_NAK_SENT;
    }
    if (debug)
        addlog("\n");
    // Stays all zero if the interface has no link-local address by now. A peer identifier of zero
    // then counts as both collision and missing.
    uint8_t ours[16] = {};
    (void)sppp_get_ip6_ll(sp, ours);
    if (debug)
        log(LOG_DEBUG, "%s: ipv6cp parse opt values: ", xname(sp));
    size_t nlen = 0;
    uint8_t code = CP_CONF_ACK;
    off = 0;
    while (sppp_option_next(opts, total, &off, &type, &olen) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipv6cp_opt_name(type));
        const uint8_t *ifid = p + 2;
        static const uint8_t zero[8] = {};
        bool collision = std::memcmp(ifid, ours + 8, 8) == 0;
        bool missing = std::memcmp(ifid, zero, 8) == 0;
        if (!collision && !missing) {
            if (debug)
                addlog(" %s [agree]", peer_ll_text(sp, ifid));
            continue;
        }
        // The identifier bytes start out as zero, so in the case where both are zero this equals
        // the option the peer sent, as a reject requires.
        uint8_t opt[IPV6CP_LEN_IFID] = {IPV6CP_OPT_IFID, IPV6CP_LEN_IFID};
        if (collision && missing) {
            // Both zero: nothing to suggest from; the option goes back as rejected.
            code = CP_CONF_REJ;
        } else {
            // A suggestion from our identifier: local, with its last bytes stirred by the clock.
            std::memcpy(opt + 2, ours + 8, 8);
            // opt[2] is the first byte of the identifier, and 0x02 in it is the universal/local
            // bit. Cleared, it marks the identifier as not globally unique, which holds for a
            // made-up one.
            opt[2] &= static_cast<uint8_t>(~0x02);
            struct timeval tv;
            microtime(&tv);
            uint8_t r1 = static_cast<uint8_t>(tv.tv_usec), r2 = static_cast<uint8_t>(tv.tv_sec);
            // XOR with two zero bytes would change nothing and could suggest our own identifier,
            // so the last two bytes are inverted instead. Otherwise, with last bytes 0x34 0x56, r1
            // 0x0f and r2 0xf0, the suggestion ends in 0x3b 0xa6.
            if (r1 == 0 && r2 == 0) {
                opt[8] = static_cast<uint8_t>(~opt[8]);
                opt[9] = static_cast<uint8_t>(~opt[9]);
            } else {
                opt[8] ^= r1;
                opt[9] ^= r2;
            }
            if (code == CP_CONF_ACK)
                code = CP_CONF_NAK;
        }
        if (debug)
            addlog(" %s [%s]", peer_ll_text(sp, ifid), collision ? "collision" : "missing");
        std::memcpy(buf + nlen, opt, sizeof opt);
        nlen += sizeof opt;
    }
    int rv;
    // Either empty or one 10-byte option, with code saying whether it is a Nak with a suggestion
    // or a reject. An empty request also reaches the Ack below, unlike in IPCP, where an address
    // must have been agreed first.
    if (nlen > 0) {
        if (debug)
            addlog(" send %s suggest %s\n", sppp_cp_type_name(code), peer_ll_text(sp, buf + 2));
        sppp_cp_send(sp, PPP_IPV6CP, code, cph_id(h), nlen, buf);
        rv = RCR_NAK_SENT;
    } else {
        if (debug)
            addlog(" send %s\n", sppp_cp_type_name(CP_CONF_ACK));
        sppp_cp_send(sp, PPP_IPV6CP, CP_CONF_ACK, cph_id(h), total, opts);
        rv = RCR_ACK_SENT;
    }
    free_bsd(buf, M_TEMP);
    return rv;
}

// A refused identifier option is left out of later requests; ipv6cp_scr then sends a
// Configure-Request without options.
void ipv6cp_RCN_rej(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: ipv6cp rej opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        if (debug)
            addlog(" %s", sppp_ipv6cp_opt_name(type));
        if (type == IPV6CP_OPT_IFID)
            sp->ipv6cp.opts &= ~IPV6CP_OPT_BIT_IFID;
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: received malicious IPCPv6 option, dropping\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// Asks for the identifier option again and notes that a suggestion came. The suggested bytes go to
// the debug trace; ipv6cp_scr continues to take the identifier from the interface's link-local
// address.
void ipv6cp_RCN_nak(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: ipv6cp nak opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_ipv6cp_opt_name(type));
        if (type == IPV6CP_OPT_IFID && olen == IPV6CP_LEN_IFID) {
            sp->ipv6cp.opts |= IPV6CP_OPT_BIT_IFID;
            sp->ipv6cp.flags |= IPV6CP_IFID_SUGGESTED;
            if (debug)
                addlog(" [suggestaddr %s]", peer_ll_text(sp, p + 2));
        }
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: received malicious IPCPv6 option, dropping\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// No address or MTU is changed here; coming up is just passed on to the callback, if one is set.
void ipv6cp_tlu(struct sppp *sp)
{
    if (sp->pp_con != nullptr)
        sp->pp_con(sp);
}

void ipv6cp_tld(struct sppp *) {}
void ipv6cp_tls(struct sppp *sp) { sp->lcp.protos |= 1u << IDX_IPV6CP; }
void ipv6cp_tlf(struct sppp *sp) { sp->lcp.protos &= ~(1u << IDX_IPV6CP); }

// Sends the lower eight bytes of the link-local address as our identifier, or zeros if there is no
// such address, which asks the peer for a suggestion.
void ipv6cp_scr(struct sppp *sp)
{
    uint8_t opt[IPV6CP_LEN_IFID];
    size_t i = 0;
    if (sp->ipv6cp.opts & IPV6CP_OPT_BIT_IFID) {
        uint8_t ll[16] = {};
        (void)sppp_get_ip6_ll(sp, ll);
        opt[i++] = IPV6CP_OPT_IFID;
        opt[i++] = IPV6CP_LEN_IFID;
        std::memcpy(opt + i, ll + 8, 8);
        i += 8;
    }
    sp->confid[IDX_IPV6CP] = static_cast<uint8_t>(++sp->pp_seq[IDX_IPV6CP]);
    sppp_cp_send(sp, PPP_IPV6CP, CP_CONF_REQ, sp->confid[IDX_IPV6CP], i, opt);
}

}  // namespace

extern "C" {

// The initialisers are positional and must follow the member order of struct sppp_cp. Many
// neighbouring callbacks share a type, so two swapped entries would still compile.
const struct sppp_cp cp_ipcp = {PPP_IPCP,   IDX_IPCP,    CP_NCP,      "ipcp",  ipcp_up, ipcp_down, ipcp_open,
                                ipcp_close, ipcp_TO,     ipcp_RCR,    ipcp_RCN_rej, ipcp_RCN_nak, ipcp_tlu,
                                ipcp_tld,   ipcp_tls,    ipcp_tlf,    ipcp_scr};
const struct sppp_cp cp_ipv6cp = {PPP_IPV6CP,   IDX_IPV6CP, CP_NCP,         "ipv6cp",       ipv6cp_up,
                                  ipv6cp_down,  ipv6cp_open, ipv6cp_close,  ipv6cp_TO,      ipv6cp_RCR,
                                  ipv6cp_RCN_rej, ipv6cp_RCN_nak, ipv6cp_tlu, ipv6cp_tld,   ipv6cp_tls,
                                  ipv6cp_tlf,   ipv6cp_scr};

// Unknown types are printed in hex into a static buffer, so that result lasts only until the next
// unknown type; callers use it at once in a log line.
const char *sppp_ipcp_opt_name(uint8_t opt)
{
    static char buf[12];
    switch (opt) {
    case IPCP_OPT_ADDRESSES: return "addresses";
    case IPCP_OPT_COMPRESS: return "compression";
    case IPCP_OPT_ADDRESS: return "address";
    default: std::snprintf(buf, sizeof buf, "0x%x", opt); return buf;
    }
}

const char *sppp_ipv6cp_opt_name(uint8_t opt)
{
    static char buf[12];
    switch (opt) {
    case IPV6CP_OPT_IFID: return "ifid";
    case IPV6CP_OPT_COMPRESS: return "compression";
    default: std::snprintf(buf, sizeof buf, "0x%x", opt); return buf;
    }
}

// Reads own address, destination and mask in host order. Callers pass null for values they do not
// want; without an IPv4 address the requested ones become 0, which ipcp_open relies on.
void sppp_get_ip_addrs(struct sppp *sp, uint32_t *src, uint32_t *dst, uint32_t *mask)
{
    uint32_t s = 0, d = 0, m = 0;
    if (struct in_ifaddr *ia = first_inet(sp)) {
        s = ntoh32(ia->ia_addr.sin_addr.s_addr);
        d = ntoh32(ia->ia_dstaddr.sin_addr.s_addr);
        m = ntoh32(ia->ia_sockmask.sin_addr.s_addr);
    }
    if (src != nullptr)
        *src = s;
    if (dst != nullptr)
        *dst = d;
    if (mask != nullptr)
        *mask = m;
}

// On failure src is left untouched, so callers that ignore the result clear their buffer
// beforehand.
int sppp_get_ip6_ll(struct sppp *sp, uint8_t src[16])
{
    struct in6_ifaddr *ia = in6ifa_ifpforlinklocal(&sp->pp_if, 0);
    if (ia == nullptr)
        return 0;
    std::memcpy(src, IA6_IN6(ia)->s6_addr, 16);
    return 1;
}

}  // extern "C"

// LCP of the synchronous PPP layer: the link's bring-up and take-down for the lower layer, the
// MRU, magic number and authentication-protocol options, loop detection, and the phases.
#include <cstdio>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

constexpr int kLoopLimit = 15;   // looped magic numbers in a row before the link is restarted
// The four bounds are applied in lcp_RCN_nak, and which pair applies depends on the interface
// name. 1492 is an Ethernet payload of 1500 less the 8 bytes that PPPoE and PPP headers take.
constexpr int kMruPppoeMin = 128, kMruPppoeMax = 1492, kMruMin = 1500, kMruMax = 2048;

const char *xname(const struct sppp *sp) { return sp->pp_if.if_xname; }

// The test looks for "pppoe" anywhere in the interface name, so the name alone decides which MRU
// default and limits the link gets.
bool on_pppoe(const struct sppp *sp) { return std::strstr(sp->pp_if.if_xname, "pppoe") != nullptr; }

// A fresh magic number: never 0 (0 means "none").
uint32_t fresh_magic()
{
    uint32_t m;
    do
        m = arc4random();
    while (m == 0);
    return m;
}

void lcp_up(struct sppp *sp);
void lcp_down(struct sppp *sp);
void lcp_open(struct sppp *sp);
void lcp_close(struct sppp *sp);
void lcp_TO(void *arg);
int lcp_RCR(struct sppp *sp, const uint8_t *h, int len);
void lcp_RCN_rej(struct sppp *sp, const uint8_t *h, int len);
void lcp_RCN_nak(struct sppp *sp, const uint8_t *h, int len);
void lcp_tlu(struct sppp *sp);
void lcp_tld(struct sppp *sp);
void lcp_tls(struct sppp *sp);
void lcp_tlf(struct sppp *sp);
void lcp_scr(struct sppp *sp);

// The lower layer is up. From STATE_INITIAL the Open event has to go first, so that the Up event
// at the end finds LCP already opened and can start negotiating. In any other state only the Up
// event is delivered.
void lcp_up(struct sppp *sp)
{
    struct ifnet *ifp = &sp->pp_if;
    // Both idle clocks restart here, so time spent while the link was down does not count as
    // silence on the new one.
    sp->pp_last_receive = sp->pp_last_activity = sppp_uptime();
    if (ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: Up event", xname(sp));
        ifp->if_flags |= IFF_RUNNING;
        if (sp->state[IDX_LCP] == STATE_INITIAL) {
            if (sppp_debugging(sp))
                addlog("(incoming call)\n");
            // lcp_RCN_rej reads this flag to tell a call we received from one we placed; on a
            // received call a peer's refusal to authenticate closes the link. lcp_down clears it
            // again.
            sp->pp_flags |= PP_CALLIN;
            lcp_open(sp);
        } else if (sppp_debugging(sp)) {
            addlog("\n");
        }
    } else if (sp->state[IDX_LCP] == STATE_INITIAL) {
        ifp->if_flags |= IFF_RUNNING;
        lcp_open(sp);
    }
    sppp_up_event(&cp_lcp, sp);
}

// The lower layer is gone. The Down event runs first, then LCP is closed unless it is already back
// in STATE_INITIAL. A passive or on-demand interface stays configured up to wait for the next
// call, while any other is taken down.
void lcp_down(struct sppp *sp)
{
    struct ifnet *ifp = &sp->pp_if;
    sppp_down_event(&cp_lcp, sp);
    if (ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: Down event (carrier loss)\n", xname(sp));
    } else {
        if (sppp_debugging(sp))
            log(LOG_INFO, "%s: Down event (carrier loss), taking interface down.\n", xname(sp));
        if_down(ifp);
    }
    sp->pp_flags &= ~PP_CALLIN;
    if (sp->state[IDX_LCP] != STATE_INITIAL)
        lcp_close(sp);
    ifp->if_flags &= ~IFF_RUNNING;
}

// Each Open derives the authentication bit afresh from hisauth, so a concession made in
// lcp_RCN_rej during an earlier session does not carry over. PP_NEEDAUTH is dropped too, because
// only the peer's next Configure-Request can say whether it wants us to authenticate.
void lcp_open(struct sppp *sp)
{
    if (sp->hisauth.proto != 0)
        sp->lcp.opts |= LCP_OPT_BIT_AUTH;
    else
        sp->lcp.opts &= ~LCP_OPT_BIT_AUTH;
    sp->pp_flags &= ~PP_NEEDAUTH;
    sp->pp_auth_wait = 0;
    sppp_open_event(&cp_lcp, sp);
}

void lcp_close(struct sppp *sp) { sppp_close_event(&cp_lcp, sp); }

// The argument is an untyped pointer as timer callbacks take it, and it must be the sppp whose LCP
// timer ran out.
void lcp_TO(void *arg) { sppp_to_event(&cp_lcp, static_cast<struct sppp *>(arg)); }

void malicious(struct sppp *sp, uint8_t type, uint8_t olen, int len)
{
    log(LOG_DEBUG, "%s: received malicious LCP option 0x%02x, length 0x%02x, (len: 0x%02x) dropping.\n", xname(sp),
        type, olen, len);
}

// The peer's request. Pass 1 rejects what we cannot take, pass 2 naks values we want
// otherwise; a request that passes both is acknowledged and its values taken.
int lcp_RCR(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    // len counts the header as well, so it must be at least CP_HDRLEN; a smaller value would wrap
    // to a huge size here.
    size_t olen_total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    // One buffer for what is rejected or nakked (a Nak may be one byte longer than the option
    // it answers: CHAP's algorithm byte, so twice the options always fits) and, after it, the
    // nakked options as the peer sent them, for when Naks turn into a Reject.
    auto *buf = static_cast<uint8_t *>(malloc_bsd(3 * olen_total + 1, M_TEMP, M_NOWAIT));
    // M_NOWAIT does not sleep, so it can fail. Nothing is sent then, and the return value keeps
    // the request from being treated as acknowledged. Past this point each return has to free buf.
    if (buf == nullptr)
        return RCR_NAK_SENT;
    // With 10 bytes of options the buffer is 31 bytes: offsets 0 to 19 hold Rejects or Naks, and
    // the peer's own copies start at 20. The extra byte keeps the size above zero when the request
    // has no options.
    uint8_t *nakked = buf + 2 * olen_total;
    size_t nakked_len = 0;
    if (debug)
        log(LOG_DEBUG, "%s: lcp parse opts:", xname(sp));
    // Pass 1: what we reject.
    size_t rlen = 0, off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, olen_total, &off, &type, &olen)) > 0) {
        // off has already moved past the option, so stepping back by olen finds its start: p[0] is
        // the type, p[1] the length and the value begins at p[2].
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_lcp_opt_name(type));
        bool reject = false;
        switch (type) {
        case LCP_OPT_MRU:
            // Pass 2 reads option values without looking at lengths again, so a wrong length has
            // to be rejected here.
            reject = olen != LCP_LEN_MRU;
            break;
        case LCP_OPT_ASYNCMAP:
        case LCP_OPT_MAGIC:
            reject = olen != 6;
            break;
        case LCP_OPT_AUTH:
            // Two header bytes and a two-byte protocol number are the least that get_be16 below
            // can read.
            if (olen < 4) {
                reject = true;
                break;
            }
            if (get_be16(p, 2) == PPP_CHAP && olen != LCP_LEN_CHAP) {
                if (debug)
                    addlog(" [invalid chap len]");
                reject = true;
                break;
            }
            // Only a side that has something to authenticate with can be asked to.
            if (sp->myauth.proto == 0) {
                if (debug)
                    addlog(" [not configured]");
                reject = true;
                break;
            }
            sp->pp_flags |= PP_NEEDAUTH;
            break;
        // Anything not listed above is refused. A request with a 4-byte MRU and a 2-byte
        // protocol-compression option gets a Reject holding just those last 2 bytes.
        default:
            reject = true;
        }
        if (reject) {
            if (debug)
                addlog(" [rej]");
            std::memcpy(buf + rlen, p, olen);
            rlen += olen;
        }
    }
    if (r < 0) {
        // The type and length are for the log message only, and each is read only if it still lies
        // inside the options, since the broken one may be cut off after its first byte.
        malicious(sp, off < olen_total ? opts[off] : 0, off + 1 < olen_total ? opts[off + 1] : 0, len);
        free_bsd(buf, M_TEMP);
        return RCR_MALICIOUS;
    }
    // A Reject goes out alone and ends the work on this request, so pass 2 sees only requests
    // whose options all passed the checks above.
    if (rlen > 0) {
        if (debug)
            addlog(" send conf-rej\n");
        sppp_cp_send(sp, PPP_LCP, CP_CONF_REJ, cph_id(h), rlen, buf);
        free_bsd(buf, M_TEMP);
        return RCR_NAK_SENT;
    }
    if (debug)
        addlog("\n");
    // Pass 2: values we nak.
    if (debug)
        log(LOG_DEBUG, "%s: lcp parse opt values: ", xname(sp));
    size_t nlen = 0;
    off = 0;
    // -1 means no acceptable MRU was seen. The value is held back until the whole request is
    // acknowledged, so a request nakked for another option leaves lcp.their_mru as it was.
    int their_mru = -1;
    while (sppp_option_next(opts, olen_total, &off, &type, &olen) > 0) {
        const uint8_t *p = opts + off - olen;
        // Comparing nlen with this after the switch shows whether the option was nakked, whichever
        // case did it.
        size_t nlen_before = nlen;
        if (debug)
            addlog(" %s", sppp_lcp_opt_name(type));
        switch (type) {
        case LCP_OPT_MAGIC: {
            uint32_t nmagic = get_be32(p, 2);
            if (debug)
                addlog(" 0x%08x", nmagic);
            // Ours coming back means a looped link (with ours unset nothing can be told).
            if (sp->lcp.magic == 0 || nmagic != sp->lcp.magic)
                break;
            // Counting from 0, fifteen echoes in a row get only a Nak and the sixteenth restarts
            // the link. An acknowledged request sets the count back to 0.
            if (sp->pp_loopcnt < kLoopLimit) {
                if (debug)
                    addlog(" [glitch]");
            } else {
                log(LOG_INFO, "%s: loopback\n", xname(sp));
                sp->pp_loopcnt = 0;
                if (sp->pp_if.if_flags & IFF_UP) {
                    if_down(&sp->pp_if);
                    ppp_pktq_purge(&sp->pp_cpq);
                    lcp_down(sp);
                    lcp_up(sp);
                }
            }
            sp->pp_loopcnt++;
            uint8_t nak[6] = {LCP_OPT_MAGIC, 6};
            // The complement serves as a marker. On a looped link this Nak returns to us, and
            // lcp_RCN_nak recognises it and picks a new number. For 0x12345678 the Nak carries
            // 0xedcba987.
            put_be32(nak, 2, ~sp->lcp.magic);
            std::memcpy(buf + nlen, nak, sizeof nak);
            nlen += sizeof nak;
            break;
        }
        case LCP_OPT_ASYNCMAP:
            if (debug)
                addlog(" 0x%08x", get_be32(p, 2));
            break;
        case LCP_OPT_MRU: {
            int mru = get_be16(p, 2);
            if (debug)
                addlog(" %d", mru);
            // Below this floor the interface could carry nothing IPv4 needs whole.
            if (mru < SPPP_MIN_PEER_MRU) {
                if (debug)
                    addlog(" [too small, nak %d]", SPPP_MIN_PEER_MRU);
                uint8_t nak[4] = {LCP_OPT_MRU, 4};
                put_be16(nak, 2, SPPP_MIN_PEER_MRU);
                std::memcpy(buf + nlen, nak, sizeof nak);
                nlen += sizeof nak;
            } else {
                their_mru = mru;
            }
            break;
        }
        case LCP_OPT_AUTH: {
            uint16_t authproto = get_be16(p, 2);
            // We offer the protocol we are set up for. If we have CHAP and the peer asks for PAP,
            // its 4-byte option is answered with a 5-byte one naming CHAP with MD5. myauth.proto
            // is not 0 here, as pass 1 rejects the option in that case.
            if (sp->myauth.proto != authproto) {
                if (debug)
                    addlog(" [mine %s != his %s]", sppp_proto_name(sp->myauth.proto), sppp_proto_name(authproto));
                uint8_t nak[5] = {LCP_OPT_AUTH, 4};
                put_be16(nak, 2, sp->myauth.proto);
                size_t n = 4;
                if (sp->myauth.proto == PPP_CHAP) {
                    nak[1] = 5;
                    nak[4] = CHAP_MD5;
                    n = 5;
                }
                std::memcpy(buf + nlen, nak, n);
                nlen += n;
                break;
            }
            // p[4] exists because pass 1 let CHAP through only with length LCP_LEN_CHAP.
            if (authproto == PPP_CHAP && p[4] != CHAP_MD5) {
                if (debug)
                    addlog(" [chap not MD5]");
                uint8_t nak[5] = {LCP_OPT_AUTH, 5};
                put_be16(nak, 2, PPP_CHAP);
                nak[4] = CHAP_MD5;
                std::memcpy(buf + nlen, nak, sizeof nak);
                nlen += sizeof nak;
            }
            break;
        }
        default:
            break;
        }
        // The copy is the peer's option, not our counter-proposal, and it is used only if the Nak
        // has to become a Reject.
        if (nlen > nlen_before) {
            std::memcpy(nakked + nakked_len, p, olen);
            nakked_len += olen;
        }
    }
    int rv;
    if (nlen > 0) {
        // Max-Failure Naks in a row, then Rejects: the options are not converging.
        if (++sp->fail_counter[IDX_LCP] > sp->lcp.max_failure) {
            if (debug)
                addlog(" max_failure (%d) exceeded, send conf-rej\n", sp->lcp.max_failure);
            // A Reject carries the peer's options unchanged (RFC 1661), not our wishes.
            sppp_cp_send(sp, PPP_LCP, CP_CONF_REJ, cph_id(h), nakked_len, nakked);
        } else {
            if (debug)
                addlog(" send conf-nak\n");
            sppp_cp_send(sp, PPP_LCP, CP_CONF_NAK, cph_id(h), nlen, buf);
        }
        rv = RCR_NAK_SENT;
    } else {
        if (debug)
            addlog(" send conf-ack\n");
        sp->fail_counter[IDX_LCP] = 0;
        sp->pp_loopcnt = 0;
        if (their_mru >= 0)
            sp->lcp.their_mru = their_mru;
        // An Ack has to return the options exactly as received and with the same identifier, hence
        // opts and not buf.
        sppp_cp_send(sp, PPP_LCP, CP_CONF_ACK, cph_id(h), olen_total, opts);
        rv = RCR_ACK_SENT;
    }
    free_bsd(buf, M_TEMP);
    return rv;
}

// The peer refused some of our options. Clearing a bit in lcp.opts is enough to drop that option,
// since lcp_scr builds the next request from those bits. Changes made before a malformed option is
// met stay in force.
void lcp_RCN_rej(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: lcp rej opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        if (debug)
            addlog(" %s", sppp_lcp_opt_name(type));
        switch (type) {
        case LCP_OPT_MAGIC:
            sp->lcp.opts &= ~LCP_OPT_BIT_MAGIC;
            // With 0 stored, lcp_RCR no longer compares the peer's magic numbers, so loop
            // detection stops along with the option.
            sp->lcp.magic = 0;
            break;
        case LCP_OPT_MRU:
            sp->lcp.opts &= ~LCP_OPT_BIT_MRU;
            break;
        case LCP_OPT_AUTH:
            // A peer that will not authenticate is taken only on a call we placed, and only
            // when we were told not to insist then.
            if ((sp->pp_flags & PP_CALLIN) || !(sp->hisauth.flags & AUTHFLAG_NOCALLOUT)) {
                if (debug)
                    addlog(" [access denied]\n");
                lcp_close(sp);
                return;
            }
            if (debug)
                addlog(" [don't insist on auth for callout]");
            sp->lcp.opts &= ~LCP_OPT_BIT_AUTH;
            break;
        default:
            break;
        }
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: received malicious LCP option, dropping.\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// The peer wants other values. They are stored in sp->lcp, where lcp_scr picks them up for the
// next request. Options of an unexpected length are skipped.
void lcp_RCN_nak(struct sppp *sp, const uint8_t *h, int len)
{
    const uint8_t *opts = h + CP_HDRLEN;
    size_t total = static_cast<size_t>(len - CP_HDRLEN);
    bool debug = sppp_debugging(sp);
    if (debug)
        log(LOG_DEBUG, "%s: lcp nak opts:", xname(sp));
    size_t off = 0;
    uint8_t type, olen;
    int r;
    while ((r = sppp_option_next(opts, total, &off, &type, &olen)) > 0) {
        const uint8_t *p = opts + off - olen;
        if (debug)
            addlog(" %s", sppp_lcp_opt_name(type));
        switch (type) {
        case LCP_OPT_MAGIC:
            if ((sp->lcp.opts & LCP_OPT_BIT_MAGIC) && olen == 6) {
                uint32_t magic = get_be32(p, 2);
                // The complement of our own number is what lcp_RCR sends when it sees its own
                // magic, so suggesting it back would settle nothing. Any other suggestion is
                // adopted as it is.
                if (magic == ~sp->lcp.magic) {
                    if (debug)
                        addlog(" magic glitch");
                    sp->lcp.magic = fresh_magic();
                } else {
                    sp->lcp.magic = magic;
                    if (debug)
                        addlog(" %u", magic);
                }
            }
            break;
        case LCP_OPT_MRU:
            if (olen == 4) {
                int mru = get_be16(p, 2);
                if (debug)
                    addlog(" %d", mru);
                // A value out of range is replaced by the standard one, not moved to the nearest
                // bound: on PPPoE a Nak of 100 gives 1492, and on other links 4096 gives 1500, not
                // 2048.
                if (on_pppoe(sp))
                    mru = mru < kMruPppoeMin || mru > kMruPppoeMax ? kMruPppoeMax : mru;
                else
                    mru = mru < kMruMin || mru > kMruMax ? kMruMin : mru;
                sp->lcp.mru = mru;
                // The defaults leave the MRU out of our requests; a Nak for it is what brings it
                // in.
                sp->lcp.opts |= LCP_OPT_BIT_MRU;
            }
            break;
        case LCP_OPT_AUTH:
            if (debug)
                addlog(" [access denied]\n");
            // Unlike a Reject, a Nak of the authentication option closes the link whichever side
            // placed the call. The return skips the options left, as the negotiation is over.
            lcp_close(sp);
            return;
        default:
            break;
        }
    }
    if (r < 0) {
        log(LOG_DEBUG, "%s: received malicious LCP option, dropping.\n", xname(sp));
        return;
    }
    if (debug)
        addlog("\n");
}

// LCP has opened. The phase is chosen first because the steps below depend on it: network
// protocols are opened here only if neither side wants authentication, otherwise
// sppp_phase_network opens them later.
void lcp_tlu(struct sppp *sp)
{
    struct ifnet *ifp = &sp->pp_if;
    if ((ifp->if_flags & IFF_RUNNING) && !(ifp->if_flags & IFF_UP))
        if_up(ifp);   // leaving a loop-back
    // The first test covers the peer proving itself to us, the second us proving ourselves to the
    // peer. Either one is enough to hold the link in the authentication phase.
    if ((sp->lcp.opts & LCP_OPT_BIT_AUTH) || (sp->pp_flags & PP_NEEDAUTH))
        sppp_set_phase(sp, PHASE_AUTHENTICATE);
    else
        sppp_set_phase(sp, PHASE_NETWORK);
    for (const struct sppp_cp *cp : sppp_cps)
        if (cp->flags & CP_AUTH)
            cp->Open(sp);
    if (sp->pp_phase == PHASE_NETWORK)
        for (const struct sppp_cp *cp : sppp_cps)
            if (cp->flags & CP_NCP)
                cp->Open(sp);
    // lcp.protos has one bit per protocol index, so the loop tells only the marked protocols that
    // the layer below is up. LCP is skipped because it is that layer.
    for (int i = 0; i < IDX_COUNT; i++)
        if (i != IDX_LCP && (sp->lcp.protos & (1u << i)))
            sppp_cps[i]->Up(sp);
    if (sp->pp_chg != nullptr)
        sp->pp_chg(sp, sp->pp_phase);
    if (sp->pp_phase == PHASE_NETWORK)
        sppp_lcp_check_and_close(sp);
}

// LCP is leaving the opened state, so each marked protocol first loses its lower layer and is then
// closed.
void lcp_tld(struct sppp *sp)
{
    sppp_set_phase(sp, PHASE_TERMINATE);
    for (int i = 0; i < IDX_COUNT; i++)
        if (i != IDX_LCP && (sp->lcp.protos & (1u << i))) {
            sppp_cps[i]->Down(sp);
            sppp_cps[i]->Close(sp);
        }
}

void lcp_tls(struct sppp *sp)
{
    // A limit of 0 means no limit. Once the limit is reached the interface goes down and pp_tls is
    // not called, so the lower layer is not asked to start again.
    if (sp->pp_max_auth_fail != 0 && sp->pp_auth_failures >= sp->pp_max_auth_fail) {
        log(LOG_INFO, "%s: authentication failed %d times, not retrying again\n", xname(sp), sp->pp_auth_failures);
        if_down(&sp->pp_if);
        return;
    }
    sppp_set_phase(sp, PHASE_ESTABLISH);
    if (sp->pp_tls != nullptr)
        sp->pp_tls(sp);
}

void lcp_tlf(struct sppp *sp)
{
    sppp_set_phase(sp, PHASE_DEAD);
    if (sp->pp_tlf != nullptr)
        sp->pp_tlf(sp);
}

void lcp_scr(struct sppp *sp)
{
    // Room for all three options at their longest: magic 6, MRU 4, and authentication 5 with the
    // CHAP algorithm byte. A new option needs this array enlarged.
    uint8_t opt[6 + 4 + 5];
    size_t i = 0;
    if (sp->lcp.opts & LCP_OPT_BIT_MAGIC) {
        // A number is drawn only when none is set, so repeated requests carry the same one and
        // lcp_RCR can recognise it if it comes back.
        if (sp->lcp.magic == 0)
            sp->lcp.magic = fresh_magic();
        opt[i++] = LCP_OPT_MAGIC;
        opt[i++] = 6;
        put_be32(opt, i, sp->lcp.magic);
        i += 4;
    }
    if (sp->lcp.opts & LCP_OPT_BIT_MRU) {
        opt[i++] = LCP_OPT_MRU;
        opt[i++] = 4;
        put_be16(opt, i, static_cast<uint16_t>(sp->lcp.mru));
        i += 2;
    }
    if (sp->lcp.opts & LCP_OPT_BIT_AUTH) {
        bool chap = sp->hisauth.proto == PPP_CHAP;
        opt[i++] = LCP_OPT_AUTH;
        opt[i++] = chap ? 5 : 4;
        put_be16(opt, i, sp->hisauth.proto);
        i += 2;
        if (chap)
            opt[i++] = CHAP_MD5;
    }
    // Each request gets a new identifier, kept in confid as the one currently outstanding. It is 8
    // bits wide, so sequence number 256 goes out as 0.
    sp->confid[IDX_LCP] = static_cast<uint8_t>(++sp->pp_seq[IDX_LCP]);
    sppp_cp_send(sp, PPP_LCP, CP_CONF_REQ, sp->confid[IDX_LCP], i, opt);
}

}  // namespace

extern "C" {

// The initialisers are positional and must follow the field order of struct sppp_cp. The generic
// event functions are handed this table and reach the LCP handlers through it.
const struct sppp_cp cp_lcp = {PPP_LCP,     IDX_LCP, CP_LCP,  "lcp",   lcp_up,  lcp_down, lcp_open,
                               lcp_close,   lcp_TO,  lcp_RCR, lcp_RCN_rej, lcp_RCN_nak, lcp_tlu,  lcp_tld,
                               lcp_tls,     lcp_tlf, lcp_scr};

const char *sppp_lcp_opt_name(uint8_t opt)
{
    // Unknown types share one static buffer, so such a result holds only until the next unknown
    // type is named. Print it at once, as the callers here do.
    static char buf[12];
    switch (opt) {
    case LCP_OPT_MRU: return "mru";
    case LCP_OPT_ASYNCMAP: return "async-map";
    case LCP_OPT_AUTH: return "auth-proto";
    case LCP_OPT_QUALITY: return "qual-proto";
    case LCP_OPT_MAGIC: return "magic";
    case LCP_OPT_PFC: return "proto-comp";
    case LCP_OPT_ACFC: return "addr-comp";
    default: std::snprintf(buf, sizeof buf, "0x%x", opt); return buf;
    }
}

void sppp_lcp_defaults(struct sppp *sp)
{
    sp->lcp.opts = LCP_OPT_BIT_MAGIC;
    sp->lcp.magic = 0;
    // Both directions start from the same size, so a peer that never mentions an MRU is taken to
    // accept 1492 on PPPoE and 1500 elsewhere.
    sp->lcp.mru = sp->lcp.their_mru = on_pppoe(sp) ? kMruPppoeMax : kMruMin;
    sp->lcp.protos = 0;
    // hz is the number of clock ticks in a second, so the timeout is one second.
    sp->lcp.timeout = hz;
    sp->lcp.max_terminate = 2;
    sp->lcp.max_configure = 10;
    sp->lcp.max_failure = 10;
    sp->state[IDX_LCP] = STATE_INITIAL;
    sp->fail_counter[IDX_LCP] = 0;
}

void sppp_set_phase(struct sppp *sp, int phase)
{
    sp->pp_phase = phase;
    if (sppp_debugging(sp))
        log(LOG_INFO, "%s: phase %s\n", xname(sp), sppp_phase_name(phase));
}

// Returns 1 when authentication is finished in both directions. If we demand it from the peer, the
// matching protocol must have reached STATE_OPENED; a hisauth.proto that is neither CHAP nor PAP
// gives index -1 and so 0.
int sppp_auth_complete(const struct sppp *sp)
{
    if (sp->pp_flags & PP_NEEDAUTH)
        return 0;   // we have not yet proven ourselves to a peer that asked
    if (!(sp->lcp.opts & LCP_OPT_BIT_AUTH))
        return 1;
    int idx = sp->hisauth.proto == PPP_CHAP ? IDX_CHAP : sp->hisauth.proto == PPP_PAP ? IDX_PAP : -1;
    return idx >= 0 && sp->state[idx] == STATE_OPENED;
}

// Moves the link into the network phase and does for the network protocols what lcp_tlu does when
// no authentication is needed. Here pp_chg hears of the phase before they are opened, not after.
void sppp_phase_network(struct sppp *sp)
{
    sppp_set_phase(sp, PHASE_NETWORK);
    if (sp->pp_chg != nullptr)
        sp->pp_chg(sp, sp->pp_phase);
    for (const struct sppp_cp *cp : sppp_cps)
        if (cp->flags & CP_NCP)
            cp->Open(sp);
    for (int i = 0; i < IDX_COUNT; i++)
        if (i != IDX_LCP && (sp->lcp.protos & (1u << i)))
            sppp_cps[i]->Up(sp);
    // This has to come last: before the Opens and Ups above, the network protocols have not had
    // their chance to start.
    sppp_lcp_check_and_close(sp);
}

// Closes LCP when sppp_ncp_check reports nothing that still needs the link. The early return
// relies on the numeric order of the PHASE_ constants, and keeps a link from being closed before
// its network protocols have been opened.
void sppp_lcp_check_and_close(struct sppp *sp)
{
    if (sp->pp_phase < PHASE_NETWORK)
        return;
    if (sppp_ncp_check(sp))
        return;
    lcp_close(sp);
}

}  // extern "C"

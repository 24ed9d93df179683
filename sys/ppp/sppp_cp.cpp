// The control-protocol automaton of RFC 1661 for LCP, IPCP and IPv6CP: the external events,
// the received control packets, the restart timer, and the building and queueing of control
// packets; the protocol table; the names for messages.
#include <cstdio>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

// Control packets are clipped so that the whole frame fits in this.
constexpr size_t kMaxControl = 200;

// Indexed by the state number, so the order must follow the STATE_ constants, with opened last as
// sppp_state_name assumes.
const char *const state_names[] = {"initial", "starting", "closed",   "stopped",  "closing",
                                   "stopping", "req-sent", "ack-rcvd", "ack-sent", "opened"};

struct work_thread *self() { return nw_thread_istracked_fast(); }

void input_error(struct sppp *sp) { sp->pp_if.if_ierrors++; }

// Logged whether or not debugging is on, and counted as an input error. The state is left alone.
void illegal(const struct sppp_cp *cp, struct sppp *sp, uint8_t type)
{
    log(LOG_DEBUG, "%s: %s illegal %s in state %s\n", sp->pp_if.if_xname, cp->name, sppp_cp_type_name(type),
        sppp_state_name(sp->state[cp->protoidx]));
    input_error(sp);
}

void debug_event(const struct sppp_cp *cp, struct sppp *sp, const char *what)
{
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: %s %s(%s)\n", sp->pp_if.if_xname, cp->name, what,
            sppp_state_name(sp->state[cp->protoidx]));
}

void send_term_req(const struct sppp_cp *cp, struct sppp *sp)
{
    // The identifier is not stored, and the Terminate-Ack case in sppp_cp_input does not compare
    // one.
    sppp_cp_send(sp, cp->proto, CP_TERM_REQ, static_cast<uint8_t>(++sp->pp_seq[cp->protoidx]), 0, nullptr);
}

void send_term_ack(const struct sppp_cp *cp, struct sppp *sp, uint8_t id)
{
    // Echoes the identifier of the packet being answered, so the sender can match the two.
    sppp_cp_send(sp, cp->proto, CP_TERM_ACK, id, 0, nullptr);
}

// Looped back: the interface goes down, queued control packets go, LCP restarts.
void loopback(struct sppp *sp)
{
    log(LOG_INFO, "%s: loopback\n", sp->pp_if.if_xname);
    if_down(&sp->pp_if);
    // Purged before LCP restarts: done afterwards, it could throw away the new Configure-Request
    // that the restart queues.
    ppp_pktq_purge(&sp->pp_cpq);
    cp_lcp.Down(sp);
    cp_lcp.Up(sp);
}

// Code-Reject and Protocol-Reject of something acceptable: only ack-rcvd moves.
void rxj_plus(const struct sppp_cp *cp, struct sppp *sp, uint8_t type)
{
    switch (sp->state[cp->protoidx]) {
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_OPENED:
        break;
    case STATE_ACK_RCVD:
        // We lose the Ack we had and wait for a new one; the state change also arms the timer that
        // will resend our request.
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    default:
        illegal(cp, sp, type);
    }
}

}  // namespace

extern "C" {

// The position must equal each protocol's protoidx: sppp_ncp_check reads bit i of lcp.protos as
// the protocol at entry i.
const struct sppp_cp *const sppp_cps[IDX_COUNT] = {&cp_lcp, &cp_ipcp, &cp_ipv6cp, &cp_pap, &cp_chap};

int sppp_debugging(const struct sppp *sp) { return (sp->pp_if.if_flags & IFF_DEBUG) != 0; }

// Fills table slots that have nothing to do, so the automaton can call them without testing for
// null.
void sppp_null(struct sppp *) {}

const char *sppp_state_name(int state)
{
    // Both bounds are tested so that a bad state value prints as a word and does not index past
    // the names.
    return state >= 0 && state <= STATE_OPENED ? state_names[state] : "illegal";
}

const char *sppp_phase_name(int phase)
{
    switch (phase) {
    case PHASE_DEAD: return "dead";
    case PHASE_ESTABLISH: return "establish";
    case PHASE_TERMINATE: return "terminate";
    case PHASE_AUTHENTICATE: return "authenticate";
    case PHASE_NETWORK: return "network";
    default: return "illegal";
    }
}

const char *sppp_cp_type_name(uint8_t type)
{
    // Shared by all unknown types: the text holds until the next one. A log line may name two
    // types only if at most one of them can be unknown.
    static char buf[12];
    switch (type) {
    case CP_CONF_REQ: return "conf-req";
    case CP_CONF_ACK: return "conf-ack";
    case CP_CONF_NAK: return "conf-nak";
    case CP_CONF_REJ: return "conf-rej";
    case CP_TERM_REQ: return "term-req";
    case CP_TERM_ACK: return "term-ack";
    case CP_CODE_REJ: return "code-rej";
    case CP_PROTO_REJ: return "proto-rej";
    case CP_ECHO_REQ: return "echo-req";
    case CP_ECHO_REPLY: return "echo-reply";
    case CP_DISC_REQ: return "discard-req";
    default: std::snprintf(buf, sizeof buf, "0x%x", type); return buf;
    }
}

const char *sppp_proto_name(uint16_t proto)
{
    // Apart from the buffer in sppp_cp_type_name, so one log line can show an unknown protocol and
    // an unknown type together.
    static char buf[12];
    switch (proto) {
    case PPP_LCP: return "lcp";
    case PPP_IPCP: return "ipcp";
    case PPP_IPV6CP: return "ipv6cp";
    case PPP_PAP: return "pap";
    case PPP_CHAP: return "chap";
    default: std::snprintf(buf, sizeof buf, "0x%x", proto); return buf;
    }
}

void sppp_print_bytes(const uint8_t *p, size_t len)
{
    // Room for 256 bytes at three characters each plus the NUL. The loop needs 4 free places per
    // byte: at n = 765 the 256th byte still fits in the 769, and at 768 it stops, leaving longer
    // data cut.
    char text[3 * 256 + 1];
    size_t n = 0;
    for (size_t i = 0; i < len && n + 4 <= sizeof text; i++)
        n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, i == 0 ? " %02x" : "-%02x", p[i]));
    text[n] = '\0';
    addlog("%s", text);
}

// Makes text from the peer printable: characters from space to tilde are copied, all others become
// a hex escape, so a newline turns into \xa and cannot break the log record.
const char *sppp_safe_text(const char *p, size_t len, char *out, size_t outsz)
{
    size_t n = 0;
    // Five places are the longest escape, such as \xff, plus the NUL. Text that does not fit is
    // cut between characters, so an escape is never left half written.
    for (size_t i = 0; i < len && n + 5 <= outsz; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= ' ' && c < 0x7f)
            out[n++] = static_cast<char>(c);
        else
            n += static_cast<size_t>(std::snprintf(out + n, outsz - n, "\\x%x", c));
    }
    // An output size of 0 leaves the buffer untouched; otherwise the result is terminated.
    if (outsz > 0)
        out[n < outsz ? n : outsz - 1] = '\0';
    return out;
}

void sppp_print_string(const char *p, size_t len)
{
    // One record for the whole string: the system log keeps each addlog apart.
    char text[4 * 255 + 1];
    // The buffer takes 255 bytes even if each needs a four-character escape, which covers any
    // string whose length came from one byte.
    addlog("%s", sppp_safe_text(p, len, text, sizeof text));
}

const char *sppp_dotted_quad(uint32_t addr, char buf[16])
{
    // The top byte is printed first, so the address is expected in host order. The longest result
    // is 15 characters, which with the NUL fills the 16.
    std::snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
    return buf;
}

// Steps through an option list: 1 for an option, 0 at the end, -1 when malformed. With len 10, an
// option of 6 moves the offset from 0 to 6; a next length of 4 ends it at 10, while 5 exceeds the
// 4 bytes left and gives -1.
int sppp_option_next(const uint8_t *p, size_t len, size_t *off, uint8_t *type, uint8_t *olen)
{
    if (*off >= len)
        return 0;
    // Written as a subtraction, which cannot wrap since the offset is below len here. It also
    // guarantees that both the type and the length byte can be read.
    if (len - *off < CPOPT_HDRLEN)
        return -1;
    uint8_t t = p[*off], l = p[*off + 1];
    // An option shorter than its own header would never end the walk; one past the packet
    // reads what is not there: both make the packet malicious.
    if (l < CPOPT_HDRLEN || l > len - *off)
        return -1;
    *type = t;
    *olen = l;
    *off += l;
    // The offset now points past this option, so its data starts at the offset minus olen plus the
    // option header. After a return of 0 or -1 the offset and outputs are unchanged.
    return 1;
}

int sppp_ncp_check(struct sppp *sp)
{
    // Asks whether any network protocol still has its bit in lcp.protos. The CP_NCP flag leaves
    // out LCP and the authentication protocols, which have bits there too.
    for (int i = 0; i < IDX_COUNT; i++)
        if ((sp->lcp.protos & (1u << i)) && (sppp_cps[i]->flags & CP_NCP))
            return 1;
    return 0;
}

// The one place in this automaton that ties state and timer together. A handler that arms the
// callout itself must do so after this call, which stops it first.
void sppp_cp_change_state(const struct sppp_cp *cp, struct sppp *sp, int newstate)
{
    int idx = cp->protoidx;
    if (sppp_debugging(sp) && sp->state[idx] != newstate)
        log(LOG_DEBUG, "%s: %s %s->%s\n", sp->pp_if.if_xname, cp->name, sppp_state_name(sp->state[idx]),
            sppp_state_name(newstate));
    sp->state[idx] = newstate;
    // Stopped even when the state does not change, so calling this with the current state restarts
    // the period. The restart counter is not touched; callers set it where a new round begins.
    callout_stop(&sp->ch[idx]);
    switch (newstate) {
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        // These five states wait for something from the peer. The others run no restart timer of
        // the automaton.
        callout_reset(&sp->ch[idx], sp->lcp.timeout, cp->TO, sp);
        break;
    default:
        break;
    }
}

void sppp_up_event(const struct sppp_cp *cp, struct sppp *sp)
{
    debug_event(cp, sp, "up");
    int idx = cp->protoidx;
    switch (sp->state[idx]) {
    // The lower layer is up but nobody has opened the protocol yet, so nothing is sent; an open
    // event takes it on from closed.
    case STATE_INITIAL:
        sppp_cp_change_state(cp, sp, STATE_CLOSED);
        break;
    case STATE_STARTING: {
        // Open was asked for earlier, so negotiation starts now. The counter is filled first
        // because the request sent next is the first of the allowed transmissions.
        sp->rst_counter[idx] = sp->lcp.max_configure;
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        // The request may have been queued from a lower layer's thread: the stack sends it.
        struct work_thread *wtp = self();
        nw_ex_enter(&stk_ctl.pkt_ex, wtp);
        poke_stack_pkt_q();
        nw_defer_leave(wtp);
        break;
    }
    default:
        log(LOG_DEBUG, "%s: %s illegal up in state %s\n", sp->pp_if.if_xname, cp->name,
            sppp_state_name(sp->state[idx]));
    }
}

void sppp_down_event(const struct sppp_cp *cp, struct sppp *sp)
{
    debug_event(cp, sp, "down");
    int idx = cp->protoidx;
    switch (sp->state[idx]) {
    case STATE_CLOSED:
    case STATE_CLOSING:
        sppp_cp_change_state(cp, sp, STATE_INITIAL);
        break;
    case STATE_STOPPED:
        // From stopped the layer had reported itself finished, so it announces its need of the
        // lower layer again before waiting in starting.
        cp->tls(sp);
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    case STATE_OPENED:
        // Users of the protocol are told it is down while the state is still opened; the change
        // follows.
        cp->tld(sp);
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    default:
        log(LOG_DEBUG, "%s: %s illegal down in state %s\n", sp->pp_if.if_xname, cp->name,
            sppp_state_name(sp->state[idx]));
    }
}

void sppp_open_event(const struct sppp_cp *cp, struct sppp *sp)
{
    debug_event(cp, sp, "open");
    int idx = cp->protoidx;
    switch (sp->state[idx]) {
    // The lower layer is not up yet: tls announces that it is wanted, and the up event later sends
    // the first request from starting.
    case STATE_INITIAL:
        cp->tls(sp);
        sppp_cp_change_state(cp, sp, STATE_STARTING);
        break;
    case STATE_CLOSED:
        sp->rst_counter[idx] = sp->lcp.max_configure;
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    // A termination under way is not broken off. It runs to its end in stopping, so it finishes in
    // stopped, from where a request of the peer can start negotiation again.
    case STATE_CLOSING:
        sppp_cp_change_state(cp, sp, STATE_STOPPING);
        break;
    default:
        break;
    }
}

void sppp_close_event(const struct sppp_cp *cp, struct sppp *sp)
{
    debug_event(cp, sp, "close");
    int idx = cp->protoidx;
    switch (sp->state[idx]) {
    // Nothing was negotiated, so no Terminate-Request is due; tlf only takes back the need for the
    // lower layer.
    case STATE_STARTING:
        cp->tlf(sp);
        sppp_cp_change_state(cp, sp, STATE_INITIAL);
        break;
    case STATE_STOPPED:
        sppp_cp_change_state(cp, sp, STATE_CLOSED);
        break;
    // Only opened has users to notify; after that it terminates like the negotiating states.
    case STATE_OPENED:
        cp->tld(sp);
        [[fallthrough]];
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        // Counts the transmissions including the one sent next. With max_terminate at 2, this one
        // leaves it at 2, the first timeout makes it 1 and sends the second, and the next makes it
        // 0 and gives up.
        sp->rst_counter[idx] = sp->lcp.max_terminate;
        send_term_req(cp, sp);
        sppp_cp_change_state(cp, sp, STATE_CLOSING);
        break;
    // The request or acknowledgement already exchanged still stands, so only the final state
    // changes, from stopped to closed.
    case STATE_STOPPING:
        sppp_cp_change_state(cp, sp, STATE_CLOSING);
        break;
    default:
        break;
    }
}

// Runs on each expiry of the restart timer: gives up when the counter is used up, otherwise
// repeats what is outstanding.
void sppp_to_event(const struct sppp_cp *cp, struct sppp *sp)
{
    int idx = cp->protoidx;
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: %s TO(%s) rst_counter = %d\n", sp->pp_if.if_xname, cp->name,
            sppp_state_name(sp->state[idx]), sp->rst_counter[idx]);
    // The counter holds the transmissions still allowed: the one that would go past
    // Max-Configure (or Max-Terminate) is not sent.
    if (--sp->rst_counter[idx] <= 0) {
        switch (sp->state[idx]) {
        // A close was asked for, so giving up ends in closed; the states below end in stopped,
        // which still reacts to a Configure-Request from the peer.
        case STATE_CLOSING:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_CLOSED);
            sppp_lcp_check_and_close(sp);
            break;
        case STATE_STOPPING:
        case STATE_REQ_SENT:
        case STATE_ACK_RCVD:
        case STATE_ACK_SENT:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_STOPPED);
            sppp_lcp_check_and_close(sp);
            break;
        default:
            break;
        }
        return;
    }
    switch (sp->state[idx]) {
    case STATE_CLOSING:
    case STATE_STOPPING:
        send_term_req(cp, sp);
        // The state stays as it is, so the one-shot callout has to be armed again by hand.
        callout_reset(&sp->ch[idx], sp->lcp.timeout, cp->TO, sp);
        break;
    // The request is sent anew, so an Ack already received no longer counts and ack-rcvd falls
    // back to req-sent.
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
        cp->scr(sp);
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        break;
    // Our Ack of the peer's request still holds, so unlike the case above the state is kept and
    // only the timer is renewed.
    case STATE_ACK_SENT:
        cp->scr(sp);
        callout_reset(&sp->ch[idx], sp->lcp.timeout, cp->TO, sp);
        break;
    default:
        break;
    }
}

// Takes over the mbuf and frees it on every path. Handlers get a pointer into it or into the copy,
// valid only during the call.
void sppp_cp_input(const struct sppp_cp *cp, struct sppp *sp, struct mbuf *m)
{
    struct ifnet *ifp = &sp->pp_if;
    int idx = cp->protoidx;
    int len = m->m_pkthdr.len;
    if (len < CP_HDRLEN) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: %s invalid packet length: %d bytes\n", ifp->if_xname, cp->name, len);
        m_freem(m);
        return;
    }
    // The packet in one piece: in its first buffer, or copied out.
    uint8_t *copy = nullptr;
    uint8_t *h = mtod(m, uint8_t *);
    // Only a packet split over several buffers is copied, since the code below indexes it as one
    // array.
    if (m->m_len < len) {
        copy = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(len), M_TEMP, M_NOWAIT));
        if (copy == nullptr) {
            m_freem(m);
            return;
        }
        m_copydata(m, 0, len, copy);
        h = copy;
    }
    uint8_t type = cph_code(h), ident = cph_id(h);
    // Padding after the packet is cut off. The length field comes from the peer and may even be
    // below the header size, such as 2, so the cases below check len again before using the body.
    if (len > cph_len(h))
        len = cph_len(h);
    if (sppp_debugging(sp)) {
        log(LOG_DEBUG, "%s: %s input(%s): <%s id=0x%x len=%d", ifp->if_xname, cp->name,
            sppp_state_name(sp->state[idx]), sppp_cp_type_name(type), ident, len);
        if (len > CP_HDRLEN)
            sppp_print_bytes(h + CP_HDRLEN, static_cast<size_t>(len - CP_HDRLEN));
        addlog(">\n");
    }
    switch (type) {
    case CP_CONF_REQ: {
        if (len < CP_HDRLEN) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: %s invalid conf-req length %d\n", ifp->if_xname, cp->name, len);
            input_error(sp);
            break;
        }
        if (sp->state[idx] == STATE_CLOSING || sp->state[idx] == STATE_STOPPING)
            break;
        // Nobody wants the protocol open, so the peer's request is met with a Terminate-Ack under
        // the same identifier.
        if (sp->state[idx] == STATE_CLOSED) {
            send_term_ack(cp, sp, ident);
            break;
        }
        // Before the lower layer is up (or the protocol opened) nothing is negotiated: the
        // request is neither answered nor taken.
        if (sp->state[idx] == STATE_INITIAL || sp->state[idx] == STATE_STARTING) {
            illegal(cp, sp, type);
            break;
        }
        // RCR reads the options and its result steers the automaton: negative for malformed, zero
        // when the request was not accepted, positive when it was. No answer is sent from here.
        int rv = cp->RCR(sp, h, len);
        if (rv < 0) {
            // Malicious options: the link ends.
            cp->tld(sp);
            cp_lcp.tlf(sp);
            break;
        }
        switch (sp->state[idx]) {
        // A request in opened restarts negotiation: users are told, our own request goes out
        // again, and the state then follows the result as in req-sent.
        case STATE_OPENED:
            cp->tld(sp);
            cp->scr(sp);
            [[fallthrough]];
        case STATE_ACK_SENT:
        case STATE_REQ_SENT:
            sppp_cp_change_state(cp, sp, rv ? STATE_ACK_SENT : STATE_REQ_SENT);
            break;
        // The peer wakes a stopped protocol. No request of ours is outstanding, so one is sent
        // with a full counter.
        case STATE_STOPPED:
            sp->rst_counter[idx] = sp->lcp.max_configure;
            cp->scr(sp);
            sppp_cp_change_state(cp, sp, rv ? STATE_ACK_SENT : STATE_REQ_SENT);
            break;
        // Our request was acknowledged before; accepting the peer's completes both directions.
        // Opened is set before tlu, since the change would stop any timer tlu arms on this
        // callout.
        case STATE_ACK_RCVD:
            if (rv) {
                sppp_cp_change_state(cp, sp, STATE_OPENED);
                if (sppp_debugging(sp))
                    log(LOG_DEBUG, "%s: %s tlu\n", ifp->if_xname, cp->name);
                cp->tlu(sp);
            } else {
                // The state is the same, but the call gives the peer a full period to send a
                // better request.
                sppp_cp_change_state(cp, sp, STATE_ACK_RCVD);
            }
            break;
        default:
            illegal(cp, sp, type);
        }
        break;
    }
    case CP_CONF_ACK:
        // confid holds the identifier of our latest request, so an Ack to one since replaced is
        // not taken as agreement to the current one.
        if (ident != sp->confid[idx]) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: %s id mismatch 0x%x != 0x%x\n", ifp->if_xname, cp->name, ident,
                    sp->confid[idx]);
            input_error(sp);
            break;
        }
        switch (sp->state[idx]) {
        case STATE_CLOSED:
        case STATE_STOPPED:
            send_term_ack(cp, sp, ident);
            break;
        case STATE_CLOSING:
        case STATE_STOPPING:
            break;
        case STATE_REQ_SENT:
            // The peer answers, so the budget for resends is filled again for the rest of the
            // negotiation.
            sp->rst_counter[idx] = sp->lcp.max_configure;
            sppp_cp_change_state(cp, sp, STATE_ACK_RCVD);
            break;
        case STATE_OPENED:
            cp->tld(sp);
            [[fallthrough]];
        // A second Ack for the same request is unexpected here, so negotiation starts over with a
        // new request.
        case STATE_ACK_RCVD:
            cp->scr(sp);
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        // We have acknowledged the peer and now the peer has acknowledged us, which completes the
        // negotiation from the other side than ack-rcvd does.
        case STATE_ACK_SENT:
            sp->rst_counter[idx] = sp->lcp.max_configure;
            sppp_cp_change_state(cp, sp, STATE_OPENED);
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: %s tlu\n", ifp->if_xname, cp->name);
            cp->tlu(sp);
            break;
        default:
            illegal(cp, sp, type);
        }
        break;
    case CP_CONF_NAK:
    case CP_CONF_REJ:
        if (ident != sp->confid[idx]) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: %s id mismatch 0x%x != 0x%x\n", ifp->if_xname, cp->name, ident,
                    sp->confid[idx]);
            input_error(sp);
            break;
        }
        // The handler sees the refused options before scr below builds the next request, so that
        // request can take them into account.
        if (type == CP_CONF_NAK)
            cp->RCN_nak(sp, h, len);
        else
            cp->RCN_rej(sp, h, len);
        switch (sp->state[idx]) {
        case STATE_CLOSED:
        case STATE_STOPPED:
            send_term_ack(cp, sp, ident);
            break;
        // The state stays, and with it the timer already running; an Ack we have sent to the peer
        // remains good.
        case STATE_REQ_SENT:
        case STATE_ACK_SENT:
            sp->rst_counter[idx] = sp->lcp.max_configure;
            cp->scr(sp);
            break;
        case STATE_OPENED:
            cp->tld(sp);
            [[fallthrough]];
        case STATE_ACK_RCVD:
            // Our new request still waits for its Ack, and the peer's for ours.
            cp->scr(sp);
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        case STATE_CLOSING:
        case STATE_STOPPING:
            break;
        default:
            illegal(cp, sp, type);
        }
        break;
    case CP_TERM_REQ:
        switch (sp->state[idx]) {
        // The peer gives up this round, so acknowledgements in either direction no longer count.
        case STATE_ACK_RCVD:
        case STATE_ACK_SENT:
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        case STATE_CLOSED:
        case STATE_STOPPED:
        case STATE_CLOSING:
        case STATE_STOPPING:
        case STATE_REQ_SENT:
            break;
        case STATE_OPENED:
            cp->tld(sp);
            // With the counter at zero the next timeout ends in stopped without sending a
            // Terminate-Request. The one period in between leaves the peer time to receive our
            // Ack.
            sp->rst_counter[idx] = 0;
            sppp_cp_change_state(cp, sp, STATE_STOPPING);
            break;
        default:
            illegal(cp, sp, type);
            // With the lower layer not up no Ack is sent, but the cleanup at the end must still
            // run.
            goto done;
        }
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: %s send terminate-ack\n", ifp->if_xname, cp->name);
        send_term_ack(cp, sp, ident);
        break;
    case CP_TERM_ACK:
        switch (sp->state[idx]) {
        case STATE_CLOSED:
        case STATE_STOPPED:
        case STATE_REQ_SENT:
        case STATE_ACK_SENT:
            break;
        // The answer to our Terminate-Request. It ends in closed here and in stopped below, just
        // as when the timer gives up.
        case STATE_CLOSING:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_CLOSED);
            sppp_lcp_check_and_close(sp);
            break;
        case STATE_STOPPING:
            cp->tlf(sp);
            sppp_cp_change_state(cp, sp, STATE_STOPPED);
            sppp_lcp_check_and_close(sp);
            break;
        case STATE_ACK_RCVD:
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        case STATE_OPENED:
            // The peer renegotiates: neither side's request is acknowledged any more.
            cp->tld(sp);
            cp->scr(sp);
            sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
            break;
        default:
            illegal(cp, sp, type);
        }
        break;
    case CP_CODE_REJ:
        // Two type names in one line share a static buffer, which works because the first is the
        // known Code-Reject and returns a constant.
        log(LOG_INFO, "%s: %s: RXJ (%s) for code %s\n", ifp->if_xname, cp->name, sppp_cp_type_name(type),
            sppp_cp_type_name(len > CP_HDRLEN ? h[CP_HDRLEN] : 0));
        rxj_plus(cp, sp, type);
        break;
    case CP_PROTO_REJ: {
        // The rejected protocol number is the first two bytes after the header. A packet too short
        // for it gives 0, which matches no entry of the table.
        uint16_t rproto = len >= CP_HDRLEN + 2 ? get_be16(h, CP_HDRLEN) : 0;
        const struct sppp_cp *upper = nullptr;
        for (const struct sppp_cp *c : sppp_cps)
            if (c->proto == rproto)
                upper = c;
        if (sppp_debugging(sp))
            log(LOG_INFO, "%s: %s: RXJ%c (%s) for proto 0x%x (%s/%s)\n", ifp->if_xname, cp->name,
                upper != nullptr ? '+' : '-', sppp_cp_type_name(type), rproto,
                upper != nullptr ? upper->name : "unknown",
                upper != nullptr ? sppp_state_name(sp->state[upper->protoidx]) : "?");
        // The peer does not speak a protocol we are still asking for, so that one is closed and
        // its requests stop.
        if (upper != nullptr && sp->state[upper->protoidx] == STATE_REQ_SENT)
            upper->Close(sp);
        rxj_plus(cp, sp, type);
        break;
    }
    case CP_ECHO_REQ:
        // Echo and Discard codes belong to LCP. In any other protocol they are unknown and get the
        // same Code-Reject.
        if (cp->proto != PPP_LCP)
            goto illegal_code;
        if (sp->state[idx] != STATE_OPENED) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: lcp echo req but lcp closed\n", ifp->if_xname);
            input_error(sp);
            break;
        }
        // Four bytes of header and four of magic number are needed before the magic can be read or
        // overwritten.
        if (len < 8) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: invalid lcp echo request packet length: %d bytes\n", ifp->if_xname, len);
            break;
        }
        // A looped link brings back our own magic; with no magic negotiated (0) nothing can be
        // told apart, and a conforming peer sends 0 then.
        if (sp->lcp.magic != 0 && get_be32(h, CP_HDRLEN) == sp->lcp.magic) {
            loopback(sp);
            break;
        }
        // The reply carries the request's data with our magic in front.
        put_be32(h, CP_HDRLEN, sp->lcp.magic);
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: got lcp echo req, sending echo rep\n", ifp->if_xname);
        // The data starts with the magic just written over the peer's. Long data is cut to one
        // control packet by sppp_cp_send.
        sppp_cp_send(sp, PPP_LCP, CP_ECHO_REPLY, ident, static_cast<size_t>(len - CP_HDRLEN), h + CP_HDRLEN);
        break;
    case CP_ECHO_REPLY:
        if (cp->proto != PPP_LCP)
            goto illegal_code;
        // Matched against the identifier in echoid, so a stray or late reply does not clear the
        // alive counter.
        if (ident != sp->lcp.echoid) {
            input_error(sp);
            break;
        }
        if (len < 8) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: lcp invalid echo reply packet length: %d bytes\n", ifp->if_xname, len);
            break;
        }
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: lcp got echo rep\n", ifp->if_xname);
        // Our own magic comes back from a looped link; without a magic (0) any answer is the
        // peer's.
        if (sp->lcp.magic == 0 || get_be32(h, CP_HDRLEN) != sp->lcp.magic)
            sp->pp_alivecnt = 0;
        break;
    case CP_DISC_REQ:
        if (cp->proto != PPP_LCP)
            goto illegal_code;
        break;
    default:
    illegal_code:
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: %s send code-rej for 0x%x\n", ifp->if_xname, cp->name, type);
        // The unknown packet is sent back from its own header on, under a new identifier, so the
        // peer can see which code was refused.
        sppp_cp_send(sp, cp->proto, CP_CODE_REJ, static_cast<uint8_t>(++sp->pp_seq[idx]), static_cast<size_t>(len),
                     h);
        input_error(sp);
    }
done:
    // Every case ends here. The handlers and the Code-Reject read h, so neither buffer may be
    // released earlier.
    if (copy != nullptr)
        free_bsd(copy, M_TEMP);
    m_freem(m);
}

// Writes the link header in front of a control packet and returns its size. Without framing it is
// just the 2-byte protocol number, but the buffer must have room for PPP_HDRLEN.
size_t sppp_put_header(const struct sppp *sp, uint8_t *h, uint16_t proto)
{
    if (sp->pp_flags & PP_NOFRAMING) {
        put_be16(h, 0, proto);
        return 2;
    }
    ppph_put(h, PPP_ALLSTATIONS, PPP_UI, proto);
    return PPP_HDRLEN;
}

void sppp_start_output(struct sppp *sp)
{
    struct ifnet *ifp = &sp->pp_if;
    // The start routine is entered as the interface layer enters it: with the send-queue
    // lock taken once, which it gives back.
    if (!(ifp->if_flags & IFF_OACTIVE) && ifp->if_start != nullptr) {
        // Skipped while output is marked active or no start routine is set; the packet then stays
        // in the control queue.
        if_snd_enter(ifp, nw_thread_istracked_fast());
        ifp->if_start(ifp);
    }
}

// Takes over the mbuf whatever happens: it is queued, or freed when the queue refuses it, so the
// caller must not touch it again. Returns 1 when queued, 0 when dropped.
int sppp_queue_control(struct sppp *sp, struct mbuf *m, uint32_t extra)
{
    struct ifnet *ifp = &sp->pp_if;
    // Read before queueing, because the start routine may already have sent and freed the packet
    // by the time the bytes are counted.
    uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
    if (ppp_pktq_put(&sp->pp_cpq, m) != 0) {
        sp->pp_fastq.drops++;
        ifp->if_snd.ifq_drops++;
        ifp->if_oerrors++;
        m_freem(m);
        return 0;
    }
    sppp_start_output(sp);
    // `extra` stands for bytes on the line that are not in the mbuf, so it goes into the byte
    // count only.
    ifp->if_obytes += len + extra;
    return 1;
}

void sppp_cp_send(struct sppp *sp, uint16_t proto, uint8_t type, uint8_t ident, size_t len, const void *data)
{
    struct ifnet *ifp = &sp->pp_if;
    // One header mbuf without a cluster, so its data area must hold kMaxControl bytes. If none is
    // available, nothing is sent and the caller is not told.
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    uint8_t *p = mtod(m, uint8_t *);
    size_t hl = sppp_put_header(sp, p, proto);
    // What is left for data: 200 - 2 - 4 = 194 bytes without framing. Longer data is cut without
    // notice.
    size_t room = kMaxControl - hl - CP_HDRLEN;
    if (len > room)
        len = room;
    // Written after the cut, so the length field matches what is really sent.
    cph_put(p + hl, type, ident, static_cast<uint16_t>(CP_HDRLEN + len));
    // Terminate packets pass a null pointer with length 0, which must not reach memcpy.
    if (len > 0)
        std::memcpy(p + hl + CP_HDRLEN, data, len);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(hl + CP_HDRLEN + len);
    m->m_pkthdr.rcvif = nullptr;
    if (sppp_debugging(sp)) {
        log(LOG_DEBUG, "%s: %s output <%s id=0x%x len=%d", ifp->if_xname, sppp_proto_name(proto),
            sppp_cp_type_name(type), ident, static_cast<int>(CP_HDRLEN + len));
        if (len > 0)
            sppp_print_bytes(p + hl + CP_HDRLEN, len);
        addlog(">\n");
    }
    (void)sppp_queue_control(sp, m, sp->pp_framebytes);
}

}  // extern "C"

// PAP (RFC 1334) and CHAP with MD5 (RFC 1994) for the synchronous PPP layer, each in both
// roles: as peer (we prove who we are, with the own record) and as authenticator (the peer
// proves who it is, against the peer record). A role is taken only when LCP asked for it: the
// authenticator role when our request for authentication was acknowledged, the peer role when
// the peer's was. An answer in the peer role counts only for a request of ours still open
// with that identifier, and the network phase begins only once every direction asked for is
// done. Secrets are compared in constant time, wiped before they are freed, and never logged.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

constexpr uint8_t PAP_REQ = 1, PAP_ACK = 2, PAP_NAK = 3;
constexpr uint8_t CHAP_CHALLENGE = 1, CHAP_RESPONSE = 2, CHAP_SUCCESS = 3, CHAP_FAILURE = 4;
constexpr int kMd5Len = 16;
// Both texts go out without their terminating NUL, hence the sizeof minus one at each sender: this
// one is 8 bytes on the wire and kFailed is 9.
const char kWelcome[] = "Welcome!";
const char kFailed[] = "Failed...";

const char *xname(const struct sppp *sp) { return sp->pp_if.if_xname; }

const char *pap_type_name(uint8_t t)
{
    // An unknown code is formatted into this one buffer, so the returned text holds until the next
    // unknown code. Use it at once, and call this once per log line.
    static char buf[12];
    switch (t) {
    case PAP_REQ: return "req";
    case PAP_ACK: return "ack";
    case PAP_NAK: return "nak";
    default: std::snprintf(buf, sizeof buf, "0x%x", t); return buf;
    }
}

const char *chap_type_name(uint8_t t)
{
    static char buf[12];
    switch (t) {
    case CHAP_CHALLENGE: return "challenge";
    case CHAP_RESPONSE: return "response";
    case CHAP_SUCCESS: return "success";
    case CHAP_FAILURE: return "failure";
    default: std::snprintf(buf, sizeof buf, "0x%x", t); return buf;
    }
}

// Roles, each as LCP settled it.
bool pap_authenticator(const struct sppp *sp)
{
    // Both conditions are needed: the protocol says which of PAP and CHAP we ask for, the option
    // bit that LCP settled on it. Being authenticator says nothing about the peer role, so both
    // may hold at the same time.
    return sp->hisauth.proto == PPP_PAP && (sp->lcp.opts & LCP_OPT_BIT_AUTH);
}
bool chap_authenticator(const struct sppp *sp)
{
    return sp->hisauth.proto == PPP_CHAP && (sp->lcp.opts & LCP_OPT_BIT_AUTH);
}
// PP_NEEDAUTH is cleared when the peer's Ack arrives, so this turns false after success and a
// repeated Ack is then dropped by pap_answer_is_ours.
bool pap_peer(const struct sppp *sp) { return sp->myauth.proto == PPP_PAP && (sp->pp_flags & PP_NEEDAUTH); }
bool chap_peer(const struct sppp *sp) { return sp->myauth.proto == PPP_CHAP && (sp->pp_flags & PP_NEEDAUTH); }

// A borrowed byte range. auth_send copies it before returning, so a piece may point at a local
// variable of the caller.
struct piece {
    const void *data;
    size_t len;
};

// One authentication packet: the pieces after the header, in order.
void auth_send(struct sppp *sp, uint16_t proto, uint8_t type, uint8_t id, std::initializer_list<piece> pieces)
{
    // The pieces are walked twice: first to add up the size, so that the buffer can be chosen,
    // then to copy. An unframed PAP request with a 4-byte name and a 6-byte secret gives 2 + 4 + 1
    // + 4 + 1 + 6 = 18 bytes.
    size_t body = 0;
    for (const piece &p : pieces)
        body += p.len;
    // Sized for the longer, framed form of the header. sppp_put_header returns how much of it is
    // used, and that is all that gets copied.
    uint8_t hdr[PPP_HDRLEN];
    size_t hl = sppp_put_header(sp, hdr, proto);
    size_t total = hl + CP_HDRLEN + body;
    // One cluster is the largest buffer taken here, and the copy below is not bounded again, so
    // this test is what keeps it inside the buffer.
    if (total > static_cast<size_t>(mclbytes)) {
        log(LOG_DEBUG, "%s: %s output too long (%zu bytes), not sent\n", xname(sp), sppp_proto_name(proto), total);
        return;
    }
    // Whatever fits in the data area of a header mbuf goes there, and only longer packets take a
    // cluster. Either way the packet is one contiguous buffer, which the plain memcpy calls below
    // depend on.
    struct mbuf *m = total > static_cast<size_t>(MHLEN) ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR)
                                                         : m_gethdr(M_DONTWAIT, MT_DATA);
    // Without a buffer the packet is dropped with no error to the caller. A lost PAP request or
    // CHAP challenge is made again by its timer.
    if (m == nullptr)
        return;
    uint8_t *p = mtod(m, uint8_t *);
    std::memcpy(p, hdr, hl);
    // The length field counts the control header and the body but not the link header: 16 for the
    // 18-byte unframed request above.
    cph_put(p + hl, type, id, static_cast<uint16_t>(CP_HDRLEN + body));
    size_t at = hl + CP_HDRLEN;
    for (const piece &pc : pieces) {
        // An empty piece may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (pc.len > 0)
            std::memcpy(p + at, pc.data, pc.len);
        at += pc.len;
    }
    // With a single mbuf in the chain, the buffer length and the packet length are the same
    // number.
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(total);
    m->m_pkthdr.rcvif = nullptr;
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: %s output <%s id=0x%x len=%d>\n", xname(sp), sppp_proto_name(proto),
            proto == PPP_PAP ? pap_type_name(type) : chap_type_name(type), id, static_cast<int>(CP_HDRLEN + body));
    (void)sppp_queue_control(sp, m, 3);
}

// MD5 over the identifier byte, the secret and the challenge.
bool chap_digest(uint8_t id, const char *secret, size_t secret_len, const uint8_t *challenge, size_t clen,
                 uint8_t out[kMd5Len])
{
    // The steps are chained so that the first failure skips the rest. `out` holds a usable digest
    // only when true is returned, which also requires the library to report exactly 16 bytes.
    unsigned n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, &id, 1) == 1 && EVP_DigestUpdate(ctx, secret, secret_len) == 1 &&
              EVP_DigestUpdate(ctx, challenge, clen) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kMd5Len;
    // Reached on failure too. EVP_MD_CTX_free accepts null, so a failed allocation needs no branch
    // of its own.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The length test comes first also because the comparison reads alen bytes from both sides; with
// unequal lengths it would run past the shorter one.
bool same_secret(const void *a, size_t alen, const void *b, size_t blen)
{
    // The length is no secret once it differs: only equal lengths are compared, in constant time.
    return alen == blen && CRYPTO_memcmp(a, b, alen) == 0;
}

// Called after each success in either role, since either direction may finish last. The phase test
// keeps a CHAP re-challenge, answered while the network phase is running, from starting that phase
// again.
void enter_network_if_done(struct sppp *sp)
{
    if (sp->pp_phase != PHASE_NETWORK && sppp_auth_complete(sp))
        sppp_phase_network(sp);
}

// ---- PAP -------------------------------------------------------------------------------

void pap_scr(struct sppp *sp);

// Resend timer of the PAP peer role. It has its own callout, apart from ch[IDX_PAP] that pap_TO
// runs on, because both roles can be active together and each must be stopped separately.
void pap_my_TO(void *arg)
{
    auto *sp = static_cast<struct sppp *>(arg);
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: pap peer TO\n", xname(sp));
    // The wait bit is clear once an answer was taken, after pap_tld, or when pap_scr had no name
    // or secret to send. In each case the timer ends here by not being armed again.
    if (!(sp->pp_auth_wait & PP_AUTHWAIT_PAP))
        return;
    // Each resend takes a new identifier, so an answer to the earlier request that arrives after
    // this point no longer matches and is ignored.
    pap_scr(sp);
    callout_reset(&sp->pap_my_to_ch, sp->lcp.timeout, pap_my_TO, sp);
}

void pap_open(struct sppp *sp)
{
    // As authenticator we send nothing first: req-sent here means waiting for the peer's request.
    // The counter is set before the state change, which arms the timer that runs pap_TO.
    if (pap_authenticator(sp)) {
        sp->rst_counter[IDX_PAP] = sp->lcp.max_configure;
        sppp_cp_change_state(&cp_pap, sp, STATE_REQ_SENT);
    }
    // Not an else branch: with PAP in both directions the two roles start side by side.
    if (pap_peer(sp)) {
        pap_scr(sp);
        callout_reset(&sp->pap_my_to_ch, sp->lcp.timeout, pap_my_TO, sp);
    }
}

void pap_close(struct sppp *sp)
{
    if (sp->state[IDX_PAP] != STATE_CLOSED)
        sppp_cp_change_state(&cp_pap, sp, STATE_CLOSED);
}

// Timer of the authenticator role, counting down the periods the peer has left to send its
// request. With max_configure at 10, the first ten timeouts leave 9 down to 0 and wait on; the
// eleventh gives -1 and closes the link.
void pap_TO(void *arg)
{
    auto *sp = static_cast<struct sppp *>(arg);
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: pap TO(%s) rst_counter = %d\n", xname(sp), sppp_state_name(sp->state[IDX_PAP]),
            sp->rst_counter[IDX_PAP]);
    if (--sp->rst_counter[IDX_PAP] < 0) {
        if (sp->state[IDX_PAP] == STATE_REQ_SENT) {
            cp_pap.tld(sp);
            sppp_cp_change_state(&cp_pap, sp, STATE_CLOSED);
        }
        return;
    }
    // Setting the same state again is not idle: sppp_cp_change_state stops the callout and arms it
    // for another period.
    if (sp->state[IDX_PAP] == STATE_REQ_SENT)
        sppp_cp_change_state(&cp_pap, sp, STATE_REQ_SENT);   // waits on
}

// Runs when the peer has proved itself to us. The protocol's bit in lcp.protos records that PAP is
// up; pap_tld takes it away again.
void pap_tlu(struct sppp *sp)
{
    sp->rst_counter[IDX_PAP] = sp->lcp.max_configure;
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: %s tlu\n", xname(sp), cp_pap.name);
    sp->pp_auth_failures = 0;
    sp->lcp.protos |= 1u << IDX_PAP;
    enter_network_if_done(sp);
}

// Ends PAP in both roles: both timers stop and the wait bit goes, so that no resend or late answer
// acts on a link being closed. The cleanup comes before the LCP close, which may call back into
// the protocols.
void pap_tld(struct sppp *sp)
{
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: pap tld\n", xname(sp));
    callout_stop(&sp->ch[IDX_PAP]);
    callout_stop(&sp->pap_my_to_ch);
    sp->pp_auth_wait &= static_cast<uint8_t>(~PP_AUTHWAIT_PAP);
    sp->lcp.protos &= ~(1u << IDX_PAP);
    cp_lcp.Close(sp);
}

// Builds our own request as name length, name, secret length, secret. Nothing is sent and the wait
// bit stays untouched when either string is unset.
void pap_scr(struct sppp *sp)
{
    if (sp->myauth.name == nullptr || sp->myauth.secret == nullptr) {
        log(LOG_DEBUG, "%s: pap starting without my name and secret being set\n", xname(sp));
        return;
    }
    // The cast keeps the low eight bits, so after 255 the identifier goes on with 0. It is stored
    // in confid because pap_answer_is_ours compares the answer with it.
    sp->confid[IDX_PAP] = static_cast<uint8_t>(++sp->pp_seq[IDX_PAP]);
    sp->pp_auth_wait |= PP_AUTHWAIT_PAP;
    uint8_t nl = sp->myauth.name_len, sl = sp->myauth.secret_len;
    auth_send(sp, PPP_PAP, PAP_REQ, sp->confid[IDX_PAP],
              {{&nl, 1}, {sp->myauth.name, nl}, {&sl, 1}, {sp->myauth.secret, sl}});
}

// Judges the peer's request against hisauth. The caller guarantees at least 5 bytes, so h[4], the
// name length, can be read without a test here.
void pap_request(struct sppp *sp, const uint8_t *h, int len)
{
    uint8_t id = cph_id(h);
    // Opened is accepted as well as req-sent: if our Ack was lost the peer asks again, and must be
    // answered again.
    if (!pap_authenticator(sp) || (sp->state[IDX_PAP] != STATE_REQ_SENT && sp->state[IDX_PAP] != STATE_OPENED)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: pap request while not asked for, ignored\n", xname(sp));
        return;
    }
    if (sp->hisauth.name == nullptr || sp->hisauth.secret == nullptr) {
        log(LOG_DEBUG, "%s: pap request without his name and his secret being set\n", xname(sp));
        return;
    }
    // Both lengths within the packet.
    int name_len = h[4];
    // The secret's length byte follows the name. With a 4-byte name it is at 5 + 4 = 9; a 6-byte
    // secret then needs 9 + 1 + 6 = 16 bytes in the packet.
    int pw_at = 5 + name_len;
    // The order matters: the first test proves that h[pw_at] lies in the packet before the second
    // one reads it.
    if (pw_at >= len || pw_at + 1 + h[pw_at] > len) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: pap corrupted input <%s id=0x%x len=%d>\n", xname(sp), pap_type_name(PAP_REQ), id,
                len);
        return;
    }
    int pw_len = h[pw_at];
    if (sppp_debugging(sp)) {
        log(LOG_DEBUG, "%s: pap input(%s) <%s id=0x%x len=%d name=", xname(sp), sppp_state_name(sp->state[IDX_PAP]),
            pap_type_name(PAP_REQ), id, len);
        sppp_print_string(reinterpret_cast<const char *>(h + 5), static_cast<size_t>(name_len));
        addlog(">\n");
    }
    // The name is not secret, so an ordinary comparison will do. Equal lengths are checked first
    // to keep memcmp inside both buffers.
    bool name_ok = static_cast<size_t>(name_len) == sp->hisauth.name_len &&
                   std::memcmp(h + 5, sp->hisauth.name, static_cast<size_t>(name_len)) == 0;
    // Worked out whether or not the name matched, so the time taken for the secret does not depend
    // on the name.
    bool secret_ok = same_secret(h + pw_at + 1, static_cast<size_t>(pw_len), sp->hisauth.secret, sp->hisauth.secret_len);
    if (name_ok && secret_ok) {
        uint8_t ml = sizeof kWelcome - 1;
        auth_send(sp, PPP_PAP, PAP_ACK, id, {{&ml, 1}, {kWelcome, ml}});
        // Only the first good request moves the state and calls tlu. A repeated one in opened gets
        // its Ack and changes nothing else.
        if (sp->state[IDX_PAP] == STATE_REQ_SENT) {
            sppp_cp_change_state(&cp_pap, sp, STATE_OPENED);
            cp_pap.tlu(sp);
        }
        return;
    }
    sp->pp_auth_failures++;
    uint8_t ml = sizeof kFailed - 1;
    // The Nak is queued before tld closes LCP, so it stands ahead of whatever the close sends on
    // the same control queue.
    auth_send(sp, PPP_PAP, PAP_NAK, id, {{&ml, 1}, {kFailed, ml}});
    cp_pap.tld(sp);
}

// An Ack or Nak in the peer role: only for our request still open with that identifier.
bool pap_answer_is_ours(struct sppp *sp, uint8_t id)
{
    // Tests and consumes in one step: on true the resend timer is stopped and the wait bit
    // cleared, so a second copy of the same answer is refused. Call it once per packet.
    if (!pap_peer(sp) || !(sp->pp_auth_wait & PP_AUTHWAIT_PAP) || id != sp->confid[IDX_PAP]) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: pap answer for no request of ours, ignored\n", xname(sp));
        sp->pp_if.if_ierrors++;
        return false;
    }
    callout_stop(&sp->pap_my_to_ch);
    sp->pp_auth_wait &= static_cast<uint8_t>(~PP_AUTHWAIT_PAP);
    return true;
}

// Prints the text of an Ack or Nak. The length byte is the peer's claim and is cut to what is
// there: a 9-byte packet claiming 8 has 9 - 5 = 4 printed.
void print_message(const uint8_t *h, int len)
{
    if (len > 5 && h[4] > 0) {
        size_t ml = h[4] <= len - 5 ? h[4] : static_cast<size_t>(len - 5);
        addlog(": ");
        sppp_print_string(reinterpret_cast<const char *>(h + 5), ml);
    }
}

// ---- CHAP ------------------------------------------------------------------------------

void chap_scr(struct sppp *sp);

// Nothing is started for the peer role, since in CHAP the authenticator speaks first;
// chap_challenge does that side's work when a challenge comes in.
void chap_open(struct sppp *sp)
{
    if (!chap_authenticator(sp))
        return;
    chap_scr(sp);
    sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
    sppp_cp_change_state(&cp_chap, sp, STATE_REQ_SENT);
}

void chap_close(struct sppp *sp)
{
    if (sp->state[IDX_CHAP] != STATE_CLOSED)
        sppp_cp_change_state(&cp_chap, sp, STATE_CLOSED);
}

// One callout serves two purposes, told apart by the state: resending an unanswered challenge in
// req-sent, and the periodic re-challenge in opened.
void chap_TO(void *arg)
{
    auto *sp = static_cast<struct sppp *>(arg);
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: chap TO(%s) rst_counter = %d\n", xname(sp), sppp_state_name(sp->state[IDX_CHAP]),
            sp->rst_counter[IDX_CHAP]);
    // The counter allows max_configure resends after the first challenge. When it goes below zero
    // with still no valid response, the link is closed.
    if (--sp->rst_counter[IDX_CHAP] < 0) {
        if (sp->state[IDX_CHAP] == STATE_REQ_SENT) {
            cp_chap.tld(sp);
            sppp_cp_change_state(&cp_chap, sp, STATE_CLOSED);
        }
        return;
    }
    switch (sp->state[IDX_CHAP]) {
    case STATE_REQ_SENT:
        chap_scr(sp);
        sppp_cp_change_state(&cp_chap, sp, STATE_REQ_SENT);
        break;
    case STATE_OPENED:
        // The periodic re-challenge.
        sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
        chap_scr(sp);
        // Back to req-sent, so the resend limit applies to the new challenge and chap_tlu runs
        // again on a good response. The phase is left alone, so the network protocols stay up
        // meanwhile.
        sppp_cp_change_state(&cp_chap, sp, STATE_REQ_SENT);
        break;
    default:
        break;
    }
}

// Must run after the change to opened. That change stops ch[IDX_CHAP], the same callout the
// re-challenge is armed on here, so the other order would cancel it.
void chap_tlu(struct sppp *sp)
{
    sp->rst_counter[IDX_CHAP] = sp->lcp.max_configure;
    int secs = 0;
    if (!(sp->hisauth.flags & AUTHFLAG_NORECHALLENGE)) {
        // Random spacing from 300 to 300 + 2 * 255 = 810 seconds; a random byte of 128 gives 556.
        // As the least value is 300, a secs of 0 can stand for no re-challenge below.
        secs = 300 + 2 * static_cast<int>(arc4random() & 0xff);
        callout_reset(&sp->ch[IDX_CHAP], secs * hz, chap_TO, sp);
    }
    if (sppp_debugging(sp)) {
        // Still being in the network phase means that this success answers a re-challenge and not
        // the first challenge.
        log(LOG_DEBUG, "%s: chap %s, ", xname(sp), sp->pp_phase == PHASE_NETWORK ? "reconfirmed" : "tlu");
        if (secs == 0)
            addlog("re-challenging supressed\n");
        else
            addlog("next re-challenge in %d seconds\n", secs);
    }
    sp->pp_auth_failures = 0;
    sp->lcp.protos |= 1u << IDX_CHAP;
    enter_network_if_done(sp);
}

void chap_tld(struct sppp *sp)
{
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: chap tld\n", xname(sp));
    callout_stop(&sp->ch[IDX_CHAP]);
    sp->pp_auth_wait &= static_cast<uint8_t>(~PP_AUTHWAIT_CHAP);
    sp->lcp.protos &= ~(1u << IDX_CHAP);
    cp_lcp.Close(sp);
}

// Makes a new challenge and identifier each time, resends included, so a response to an older
// challenge fails the identifier test in chap_response.
void chap_scr(struct sppp *sp)
{
    if (sp->myauth.name == nullptr) {
        log(LOG_DEBUG, "%s: chap starting without my name being set\n", xname(sp));
        return;
    }
    // Filled four bytes at a time, so AUTHKEYLEN must be a multiple of 4, or the last copy would
    // write past the array.
    for (int i = 0; i < AUTHKEYLEN; i += 4) {
        uint32_t r = arc4random();
        // The challenge is kept in myauth although it serves to check the peer: chap_response
        // needs the same bytes to compute the expected digest.
        std::memcpy(sp->myauth.challenge + i, &r, 4);
    }
    sp->confid[IDX_CHAP] = static_cast<uint8_t>(++sp->pp_seq[IDX_CHAP]);
    uint8_t vs = AUTHKEYLEN;
    // The value has a length byte before it and the name has none: the name runs to the end of the
    // packet.
    auth_send(sp, PPP_CHAP, CHAP_CHALLENGE, sp->confid[IDX_CHAP],
              {{&vs, 1}, {sp->myauth.challenge, AUTHKEYLEN}, {sp->myauth.name, sp->myauth.name_len}});
}

void chap_response(struct sppp *sp, const uint8_t *h, int len)
{
    uint8_t id = cph_id(h);
    if (!chap_authenticator(sp) ||
        (sp->state[IDX_CHAP] != STATE_REQ_SENT && sp->state[IDX_CHAP] != STATE_OPENED)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap response while not asked for, ignored\n", xname(sp));
        return;
    }
    if (sp->hisauth.secret == nullptr) {
        log(LOG_DEBUG, "%s: chap input without his secret being set\n", xname(sp));
        return;
    }
    // h[4] is readable because sppp_chap_input drops responses shorter than 5 bytes. A 16-byte
    // value and a 4-byte name make a packet of 5 + 16 + 4 = 25, from which name_len comes out as
    // 25 - 5 - 16 = 4.
    int vs = h[4];
    if (5 + vs > len) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap corrupted response <%s id=0x%x len=%d>\n", xname(sp),
                chap_type_name(CHAP_RESPONSE), id, len);
        return;
    }
    // Checked before anything is judged, so a late response to a challenge since replaced is
    // dropped and not counted as a failed login.
    if (id != sp->confid[IDX_CHAP]) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap dropping response for old ID (got %d, expected %d)\n", xname(sp), id,
                sp->confid[IDX_CHAP]);
        return;
    }
    const uint8_t *value = h + 5;
    const char *name = reinterpret_cast<const char *>(h + 5 + vs);
    size_t name_len = static_cast<size_t>(len - 5 - vs);
    bool ok = true;
    // With no expected name configured, any name is taken and the digest alone decides.
    if (sp->hisauth.name != nullptr &&
        (name_len != sp->hisauth.name_len || std::memcmp(name, sp->hisauth.name, name_len) != 0)) {
        log(LOG_INFO, "%s: chap response, his name ", xname(sp));
        sppp_print_string(name, name_len);
        addlog(" != expected ");
        sppp_print_string(sp->hisauth.name, sp->hisauth.name_len);
        addlog("\n");
        ok = false;
    }
    if (ok && sppp_debugging(sp)) {
        log(LOG_DEBUG, "%s: chap input(%s) <%s id=0x%x len=%d name=", xname(sp), sppp_state_name(sp->state[IDX_CHAP]),
            chap_type_name(CHAP_RESPONSE), id, len);
        sppp_print_string(name, name_len);
        addlog(" value-size=%d value=", vs);
        sppp_print_bytes(value, static_cast<size_t>(vs));
        addlog(">\n");
    }
    // The comparison below reads a full 16 bytes of the value, so any other size has to be refused
    // before it.
    if (ok && vs != kMd5Len) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap bad hash value length: %d bytes, should be %ld\n", xname(sp), vs,
                static_cast<long>(kMd5Len));
        ok = false;
    }
    if (ok) {
        uint8_t expect[kMd5Len];
        // The received identifier goes into the digest, already known to equal the one we sent. If
        // the digest cannot be computed, the response is treated as failed.
        ok = chap_digest(id, sp->hisauth.secret, sp->hisauth.secret_len, sp->myauth.challenge, AUTHKEYLEN, expect) &&
             CRYPTO_memcmp(expect, value, kMd5Len) == 0;
        OPENSSL_cleanse(expect, sizeof expect);
    }
    if (ok) {
        sp->pp_auth_failures = 0;
        if (sp->state[IDX_CHAP] == STATE_REQ_SENT || sp->state[IDX_CHAP] == STATE_OPENED)
            auth_send(sp, PPP_CHAP, CHAP_SUCCESS, id, {{kWelcome, sizeof kWelcome - 1}});
        // In opened a repeated response gets another Success, in case the first was lost, without
        // a second tlu.
        if (sp->state[IDX_CHAP] == STATE_REQ_SENT) {
            sppp_cp_change_state(&cp_chap, sp, STATE_OPENED);
            cp_chap.tlu(sp);
        }
        return;
    }
    sp->pp_auth_failures++;
    auth_send(sp, PPP_CHAP, CHAP_FAILURE, id, {{kFailed, sizeof kFailed - 1}});
    cp_chap.tld(sp);
}

// Answers the peer's challenge with a digest over its identifier, our secret and its value. The
// secret itself does not go on the line.
void chap_challenge(struct sppp *sp, const uint8_t *h, int len)
{
    uint8_t id = cph_id(h);
    if (!chap_peer(sp)) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap challenge while not asked to authenticate, ignored\n", xname(sp));
        return;
    }
    // Counted as a failure but not answered; the wait bit stays as it was, since no response was
    // sent.
    if (sp->myauth.name == nullptr || sp->myauth.secret == nullptr) {
        sp->pp_auth_failures++;
        log(LOG_DEBUG, "%s: chap input without my name and my secret being set\n", xname(sp));
        return;
    }
    int vs = h[4];
    if (5 + vs > len) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap corrupted challenge <%s id=0x%x len=%d>\n", xname(sp),
                chap_type_name(CHAP_CHALLENGE), id, len);
        return;
    }
    if (sppp_debugging(sp)) {
        log(LOG_DEBUG, "%s: chap input <%s id=0x%x len=%d name=", xname(sp), chap_type_name(CHAP_CHALLENGE), id, len);
        sppp_print_string(reinterpret_cast<const char *>(h + 5 + vs), static_cast<size_t>(len - 5 - vs));
        addlog(" value-size=%d value=", vs);
        sppp_print_bytes(h + 5, static_cast<size_t>(vs));
        addlog(">\n");
    }
    uint8_t digest[kMd5Len];
    if (!chap_digest(id, sp->myauth.secret, sp->myauth.secret_len, h + 5, static_cast<size_t>(vs), digest))
        return;
    // The identifier is the peer's choice and is stored apart from confid[IDX_CHAP], which belongs
    // to our own challenges; both roles can be open at once.
    sp->pp_chap_rid = id;
    sp->pp_auth_wait |= PP_AUTHWAIT_CHAP;
    uint8_t ds = kMd5Len;
    auth_send(sp, PPP_CHAP, CHAP_RESPONSE, id, {{&ds, 1}, {digest, kMd5Len}, {sp->myauth.name, sp->myauth.name_len}});
    // auth_send has copied the digest by now, so the stack copy can be wiped.
    OPENSSL_cleanse(digest, sizeof digest);
}

// The CHAP counterpart of pap_answer_is_ours, also consuming the wait on true. There is no timer
// to stop, because the response is repeated only when a new challenge comes.
bool chap_answer_is_ours(struct sppp *sp, uint8_t id)
{
    if (!chap_peer(sp) || !(sp->pp_auth_wait & PP_AUTHWAIT_CHAP) || id != sp->pp_chap_rid) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap answer for no response of ours, ignored\n", xname(sp));
        sp->pp_if.if_ierrors++;
        return false;
    }
    sp->pp_auth_wait &= static_cast<uint8_t>(~PP_AUTHWAIT_CHAP);
    return true;
}

// Unlike PAP, CHAP has no length byte before the message: all that follows the header is text.
void print_chap_message(const uint8_t *h, int len)
{
    if (len > CP_HDRLEN) {
        addlog(": ");
        sppp_print_string(reinterpret_cast<const char *>(h + CP_HDRLEN), static_cast<size_t>(len - CP_HDRLEN));
    }
}

// The packet in one piece, its length bounded by the header's: null when it does not hold
// `min` bytes (the caller frees what it gets back through `copy`).
const uint8_t *flat(struct mbuf *m, int min, int *len, uint8_t **copy)
{
    *copy = nullptr;
    int n = m->m_pkthdr.len;
    if (n < CP_HDRLEN)
        return nullptr;
    const uint8_t *h = mtod(m, const uint8_t *);
    // Only a packet spread over several buffers is copied; otherwise the result points into the
    // mbuf and lives as long as it does.
    if (m->m_len < n) {
        *copy = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(n), M_TEMP, M_NOWAIT));
        if (*copy == nullptr)
            return nullptr;
        m_copydata(m, 0, n, *copy);
        h = *copy;
    }
    // Trailing padding is cut: 60 bytes received with a header length of 14 count as 14. A header
    // claiming more than arrived changes nothing, so n stays within the data.
    if (cph_len(h) < n)
        n = cph_len(h);
    // This can return null with `copy` already set, so callers free `copy` on both paths.
    if (n < min)
        return nullptr;
    *len = n;
    return h;
}

}  // namespace

extern "C" {

// The three null slots are the option handlers that sppp_cp_input calls without a test. PAP and
// CHAP negotiate no options and come in through their own input functions, so these entries must
// not be passed there.
const struct sppp_cp cp_pap = {PPP_PAP,   IDX_PAP,   CP_AUTH, "pap",     sppp_null, sppp_null, pap_open,
                               pap_close, pap_TO,    nullptr, nullptr,   nullptr,   pap_tlu,   pap_tld,
                               sppp_null, sppp_null, pap_scr};
const struct sppp_cp cp_chap = {PPP_CHAP,   IDX_CHAP,  CP_AUTH, "chap",    sppp_null, sppp_null, chap_open,
                                chap_close, chap_TO,   nullptr, nullptr,   nullptr,   chap_tlu,  chap_tld,
                                sppp_null,  sppp_null, chap_scr};

// Reads the packet without freeing the mbuf, unlike sppp_cp_input, which frees it on every path.
void sppp_pap_input(struct sppp *sp, struct mbuf *m)
{
    int len = 0;
    uint8_t *copy;
    // Five bytes are the control header plus the length byte at h[4], which the request reads
    // unconditionally.
    const uint8_t *h = flat(m, 5, &len, &copy);
    if (h == nullptr) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: pap invalid packet length: %d bytes\n", xname(sp), m->m_pkthdr.len);
    } else {
        uint8_t id = cph_id(h);
        switch (cph_code(h)) {
        case PAP_REQ:
            pap_request(sp, h, len);
            break;
        case PAP_ACK:
            if (!pap_answer_is_ours(sp, id))
                break;
            if (sppp_debugging(sp)) {
                log(LOG_DEBUG, "%s: pap success", xname(sp));
                print_message(h, len);
                addlog("\n");
            }
            sp->pp_auth_failures = 0;
            sp->pp_flags &= ~PP_NEEDAUTH;
            enter_network_if_done(sp);
            break;
        case PAP_NAK:
            if (!pap_answer_is_ours(sp, id))
                break;
            // The link is not closed from this side. The timer and wait bit are already cleared,
            // so the refused request is not repeated by pap_my_TO.
            sp->pp_auth_failures++;
            if (sppp_debugging(sp)) {
                log(LOG_DEBUG, "%s: pap failure", xname(sp));
                print_message(h, len);
                addlog("\n");
            } else {
                log(LOG_INFO, "%s: pap failure\n", xname(sp));
            }
            break;
        default:
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: pap corrupted input <0x%x id=0x%x len=%d>\n", xname(sp), cph_code(h), id, len);
        }
    }
    if (copy != nullptr)
        free_bsd(copy, M_TEMP);
}

void sppp_chap_input(struct sppp *sp, struct mbuf *m)
{
    int len = 0;
    uint8_t *copy;
    // The header alone is enough here, since a Success or Failure may come without any message.
    const uint8_t *h = flat(m, CP_HDRLEN, &len, &copy);
    if (h == nullptr) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: chap invalid packet length: %d bytes\n", xname(sp), m->m_pkthdr.len);
    } else {
        uint8_t id = cph_id(h);
        uint8_t code = cph_code(h);
        // Challenge and Response carry the value size at h[4], so they need a fifth byte before
        // their handlers may read it.
        if ((code == CHAP_CHALLENGE || code == CHAP_RESPONSE) && len < 5) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: chap invalid packet length: %d bytes\n", xname(sp), len);
        } else {
            switch (code) {
            case CHAP_CHALLENGE:
                chap_challenge(sp, h, len);
                break;
            case CHAP_RESPONSE:
                chap_response(sp, h, len);
                break;
            case CHAP_SUCCESS:
                if (!chap_answer_is_ours(sp, id))
                    break;
                if (sppp_debugging(sp)) {
                    log(LOG_DEBUG, "%s: chap success", xname(sp));
                    print_chap_message(h, len);
                    addlog("\n");
                }
                sp->pp_auth_failures = 0;
                sp->pp_flags &= ~PP_NEEDAUTH;
                enter_network_if_done(sp);
                break;
            case CHAP_FAILURE:
                if (!chap_answer_is_ours(sp, id))
                    break;
                sp->pp_auth_failures++;
                if (sppp_debugging(sp)) {
                    log(LOG_DEBUG, "%s: chap failure", xname(sp));
                    print_chap_message(h, len);
                    addlog("\n");
                } else {
                    log(LOG_INFO, "%s: chap failure\n", xname(sp));
                }
                break;
            default:
                if (sppp_debugging(sp))
                    log(LOG_DEBUG, "%s: chap unknown input(%s) <0x%x id=0x%xh len=%d>\n", xname(sp),
                        sppp_state_name(sp->state[IDX_CHAP]), code, id, len);
            }
        }
    }
    if (copy != nullptr)
        free_bsd(copy, M_TEMP);
}

// Releases the strings and wipes the challenge, which is an array inside the structure. The
// structure itself is not freed.
void sppp_auth_free(struct sppp_auth *a)
{
    (void)sppp_auth_set(&a->name, &a->name_len, nullptr, 0);
    (void)sppp_auth_set(&a->secret, &a->secret_len, nullptr, 0);
    OPENSSL_cleanse(a->challenge, sizeof a->challenge);
}

// Replaces a stored string, or clears it when src is null. The old one goes first, so after
// ENAMETOOLONG or ENOMEM the field is empty and not unchanged, and src must not point into the old
// string.
int sppp_auth_set(char **dst, uint8_t *dst_len, const uint8_t *src, size_t len)
{
    if (*dst != nullptr) {
        // The stored length plus one is the size that was allocated, so the wipe covers the
        // terminating NUL as well.
        OPENSSL_cleanse(*dst, static_cast<size_t>(*dst_len) + 1);
        free_bsd(*dst, M_DEVBUF);
        *dst = nullptr;
        *dst_len = 0;
    }
    if (src == nullptr)
        return 0;
    // The length is kept in one byte, so this limit must not be raised above 255.
    if (len > AUTHNAMELEN_MAX)
        return ENAMETOOLONG;
    auto *p = static_cast<char *>(malloc_bsd(len + 1, M_DEVBUF, M_NOWAIT));
    if (p == nullptr)
        return ENOMEM;
    std::memcpy(p, src, len);
    p[len] = '\0';
    *dst = p;
    *dst_len = static_cast<uint8_t>(len);
    return 0;
}

}  // extern "C"

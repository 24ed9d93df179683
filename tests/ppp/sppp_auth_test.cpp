// PAP and CHAP on a fake synchronous line, both roles: the right and a wrong secret, answers
// nobody asked for (an Ack or Success that never opens the network phase), CHAP identifiers
// that do not match, CHAP values computed here independently (MD5 over identifier, secret and
// challenge).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sppp_line.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

using sppp_test::Bytes;
using sppp_test::frame;
using sppp_test::of_proto;
using sppp_test::packet;

constexpr uint32_t kLocal = 0xc0000201, kRemote = 0xc0000202;
constexpr uint8_t PAP_REQ = 1, PAP_ACK = 2, PAP_NAK = 3;
constexpr uint8_t CHAP_CHALLENGE = 1, CHAP_RESPONSE = 2, CHAP_SUCCESS = 3, CHAP_FAILURE = 4;

// Turns a string into its raw bytes with no terminator or length added, so callers put the length
// byte in front themselves where a packet needs one.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Works out the CHAP value apart from the code under test. The three updates must run in this
// order, because the digest covers one run of bytes: the identifier, then the secret, then the
// challenge. The result is always 16 bytes.
Bytes md5(uint8_t id, const std::string &secret, const Bytes &challenge)
{
    Bytes out(16);
    unsigned n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, &id, 1);
    EVP_DigestUpdate(ctx, secret.data(), secret.size());
    EVP_DigestUpdate(ctx, challenge.data(), challenge.size());
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Picks the packets of one protocol whose first byte, the code, matches. The empty check comes
// first so that p[0] is never read from a packet without bytes. Order is kept, so back() on the
// result gives the latest one.
std::vector<Bytes> with_code(const std::vector<Bytes> &frames, uint16_t proto, uint8_t code)
{
    std::vector<Bytes> out;
    for (const Bytes &p : of_proto(frames, proto))
        if (!p.empty() && p[0] == code)
            out.push_back(p);
    return out;
}

// Fills one side's credentials through sppp_auth_set, which is handed both the pointer and its
// length field. A proto of 0 still stores the name and secret; make() relies on this for lines
// where the peer asks nothing of us.
void set(struct sppp_auth *a, uint16_t proto, const std::string &name, const std::string &secret)
{
    a->proto = proto;
    ASSERT_EQ(sppp_auth_set(&a->name, &a->name_len, reinterpret_cast<const uint8_t *>(name.data()), name.size()), 0);
    ASSERT_EQ(
        sppp_auth_set(&a->secret, &a->secret_len, reinterpret_cast<const uint8_t *>(secret.data()), secret.size()), 0);
}

// Holds one line at a time. The table tests build a new one for each row and drop it at the end,
// so failure counts and phases start afresh for each row.
class SpppAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    void TearDown() override { drop(); }
    void drop()
    {
        // Does nothing when no line is held. Clearing the pointer afterwards matters because
        // TearDown calls this again after a test's last row has already dropped its line, and a
        // second detach must not happen.
        if (line != nullptr)
            sppp_test::detach(line);
        line = nullptr;
    }
    // A line whose LCP is open: we ask the peer to authenticate with `his` (0 none); the peer
    // asks us for `mine` (0 none).
    void make(uint16_t his, uint16_t mine)
    {
        // The address and both sets of credentials go in before LCP opens, since opening leads
        // straight on to authentication or, with neither side asking, to the network phase.
        line = sppp_test::attach("sync", 0);
        ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
        set(&line->sp.myauth, mine, "us", "our-secret");
        if (his != 0)
            set(&line->sp.hisauth, his, "peer", "s3cret");
        // The option the peer puts in its own request, empty when it asks for nothing. Its second
        // byte counts the whole option: PAP has type, length and two protocol bytes, so 4; CHAP
        // adds the algorithm byte, so 5.
        Bytes ask;
        if (mine == PPP_PAP)
            ask = {LCP_OPT_AUTH, 4, 0xc0, 0x23};
        else if (mine == PPP_CHAP)
            ask = {LCP_OPT_AUTH, 5, 0xc2, 0x23, CHAP_MD5};
        sppp_test::open_lcp(line, ask);
        ASSERT_EQ(line->sp.state[IDX_LCP], STATE_OPENED);
        // The || binds tighter than the ?:, so one direction needing authentication is enough to
        // hold the line in the authenticate phase.
        ASSERT_EQ(line->sp.pp_phase, his != 0 || mine != 0 ? PHASE_AUTHENTICATE : PHASE_NETWORK);
    }
    bool network() const { return line->sp.pp_phase == PHASE_NETWORK; }
    // Looks in the line's history and not in take(), because the tests have often taken the sent
    // frames before they ask this.
    bool ipcp_started() const { return !with_code(line->history, PPP_IPCP, CP_CONF_REQ).empty(); }
    sppp_test::sync_line *line = nullptr;
};

// We authenticate the peer with PAP.
TEST_F(SpppAuth, PapAuthenticator)
{
    // The near misses each differ from "s3cret" in one way: the case of the last letter, one byte
    // fewer, one byte more. A comparison that stopped at the shorter of two lengths would let the
    // last two through.
    struct row {
        const char *what;
        std::string name, password;
        bool welcome;
    } rows[] = {
        {"right name and secret", "peer", "s3cret", true},
        {"wrong secret", "peer", "s3creT", false},
        {"the secret's first bytes", "peer", "s3cre", false},
        {"the secret and more", "peer", "s3cret!", false},
        {"wrong name", "pear", "s3cret", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(PPP_PAP, 0);
        // The request data is name length, name, password length, password. For "peer" and
        // "s3cret" that is 4, four bytes, 6, six bytes: 12 bytes after the header.
        Bytes req = {static_cast<uint8_t>(r.name.size())};
        Bytes n = text(r.name), p = text(r.password);
        req.insert(req.end(), n.begin(), n.end());
        req.push_back(static_cast<uint8_t>(p.size()));
        req.insert(req.end(), p.begin(), p.end());
        line->feed(frame(PPP_PAP, packet(PAP_REQ, 9, req)));
        // Taken once and kept, because the same batch is searched twice: for the PAP answer here
        // and for the LCP terminate request further down.
        std::vector<Bytes> sent = line->take();
        std::vector<Bytes> answers = of_proto(sent, PPP_PAP);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0][0], r.welcome ? PAP_ACK : PAP_NAK);
        EXPECT_EQ(answers[0][1], 9) << "the request's identifier";
        EXPECT_EQ(network(), r.welcome);
        EXPECT_EQ(ipcp_started(), r.welcome);
        // The line is new for this row, so the count is exactly 0 or 1 and not a running total.
        EXPECT_EQ(line->sp.pp_auth_failures, r.welcome ? 0 : 1);
        if (!r.welcome) {
            EXPECT_EQ(with_code(sent, PPP_LCP, CP_TERM_REQ).size(), 1u) << "the link is closed";
        }
        drop();
    }
}

// We authenticate the peer with CHAP: our challenge, the peer's response.
TEST_F(SpppAuth, ChapAuthenticator)
{
    // What is altered in the peer's response. Each kind but RIGHT spoils one thing only, so the
    // answer can be put down to that.
    enum Kind {
        RIGHT,
        WRONG_SECRET,
        OLD_ID,
        SHORT_VALUE,
        WRONG_NAME
    };
    struct row {
        const char *what;
        Kind kind;
        int answer;  // CHAP_SUCCESS, CHAP_FAILURE, or 0 for none
    } rows[] = {
        {"right secret", RIGHT, CHAP_SUCCESS},
        {"wrong secret", WRONG_SECRET, CHAP_FAILURE},
        {"identifier of no challenge of ours", OLD_ID, 0},
        {"a 15-byte value", SHORT_VALUE, CHAP_FAILURE},
        {"another name", WRONG_NAME, CHAP_FAILURE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(PPP_CHAP, 0);
        std::vector<Bytes> challenges = with_code(line->history, PPP_CHAP, CHAP_CHALLENGE);
        ASSERT_EQ(challenges.size(), 1u);
        const Bytes &c = challenges[0];
        // Four header bytes and the value's length byte come before the 16 challenge bytes. This
        // check must precede the slices below, which read up to offset 21.
        ASSERT_GE(c.size(), 5u + 16u);
        ASSERT_EQ(c[4], 16) << "a 16-byte challenge";
        // Bytes 5 to 20 are the challenge; whatever follows from offset 21 is the sender's name,
        // which has no length byte of its own and runs to the end of the packet.
        Bytes challenge(c.begin() + 5, c.begin() + 21);
        EXPECT_EQ(Bytes(c.begin() + 21, c.end()), text("us")) << "our name";
        // One less than the identifier we sent, wrapping from 0 to 255, so it never equals the
        // real one. The value below is computed with this same identifier, which leaves the
        // identifier as the only thing wrong.
        uint8_t id = r.kind == OLD_ID ? static_cast<uint8_t>(c[1] - 1) : c[1];
        Bytes value = md5(id, r.kind == WRONG_SECRET ? "s3creT" : "s3cret", challenge);
        if (r.kind == SHORT_VALUE)
            value.pop_back();
        // Read after the value may have been shortened, so the short case says 15 and the name
        // still starts right behind the value. The packet is well formed and fails for its value
        // length alone.
        Bytes resp = {static_cast<uint8_t>(value.size())};
        resp.insert(resp.end(), value.begin(), value.end());
        Bytes name = text(r.kind == WRONG_NAME ? "pear" : "peer");
        resp.insert(resp.end(), name.begin(), name.end());
        // Throws away what opening the line sent, our challenge included, so that the next take()
        // holds only the reaction to the response.
        line->take();
        line->feed(frame(PPP_CHAP, packet(CHAP_RESPONSE, id, resp)));
        std::vector<Bytes> sent = line->take();
        std::vector<Bytes> answers = of_proto(sent, PPP_CHAP);
        // A response to no challenge of ours must leave everything as it was: no answer, no
        // failure counted, and the phase still waiting for the real response.
        if (r.answer == 0) {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(line->sp.pp_auth_failures, 0) << "not counted";
            EXPECT_EQ(line->sp.pp_phase, PHASE_AUTHENTICATE);
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0][0], r.answer);
            EXPECT_EQ(answers[0][1], id);
            EXPECT_EQ(line->sp.pp_auth_failures, r.answer == CHAP_SUCCESS ? 0 : 1);
        }
        EXPECT_EQ(network(), r.answer == CHAP_SUCCESS);
        EXPECT_EQ(ipcp_started(), r.answer == CHAP_SUCCESS);
        drop();
    }
}

// Answers only count for a request or response of ours still open with that identifier, in
// the role LCP settled: an Ack or Success sent instead of credentials opens nothing.
TEST_F(SpppAuth, UnsolicitedAndMismatchedAnswersNeverOpenTheNetworkPhase)
{
    struct row {
        const char *what;
        uint16_t his, mine;
        uint16_t proto;
        uint8_t code;
        int id_offset;  // from our outstanding identifier
        bool opens;
    } rows[] = {
        {"PAP Ack while we wait for the peer's PAP request", PPP_PAP, 0, PPP_PAP, PAP_ACK, 0, false},
        {"CHAP Success while we wait for the peer's PAP request", PPP_PAP, 0, PPP_CHAP, CHAP_SUCCESS, 0, false},
        {"CHAP Success while we wait for the peer's CHAP response", PPP_CHAP, 0, PPP_CHAP, CHAP_SUCCESS, 0, false},
        {"PAP Ack of our request", 0, PPP_PAP, PPP_PAP, PAP_ACK, 0, true},
        {"PAP Ack with another identifier", 0, PPP_PAP, PPP_PAP, PAP_ACK, 1, false},
        {"PAP Ack while the peer asked for CHAP", 0, PPP_CHAP, PPP_PAP, PAP_ACK, 0, false},
        {"CHAP Success of our response", 0, PPP_CHAP, PPP_CHAP, CHAP_SUCCESS, 0, true},
        {"CHAP Success with another identifier", 0, PPP_CHAP, PPP_CHAP, CHAP_SUCCESS, 1, false},
        {"our PAP acked but the peer not yet authenticated", PPP_CHAP, PPP_PAP, PPP_PAP, PAP_ACK, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.his, r.mine);
        // Used as it stands when mine is 0, as those rows have no request or response of ours to
        // take an identifier from. The other rows replace it below.
        uint8_t ours = 0x40;
        if (r.mine == PPP_PAP) {
            // Our PAP request goes out by itself once LCP opens, so it is already in the history
            // and nothing need be fed first.
            std::vector<Bytes> reqs = with_code(line->history, PPP_PAP, PAP_REQ);
            ASSERT_EQ(reqs.size(), 1u) << "our PAP request";
            ours = reqs[0][1];
            // The request's data after its 4-byte header: 2 for "us", then 10 for "our-secret".
            Bytes want = {2, 'u', 's', 10};
            Bytes s = text("our-secret");
            want.insert(want.end(), s.begin(), s.end());
            EXPECT_EQ(Bytes(reqs[0].begin() + 4, reqs[0].end()), want);
        } else if (r.mine == PPP_CHAP) {
            // With CHAP we speak only when challenged, so the peer's challenge is fed first. Its
            // bytes are fixed, which lets the expected value be computed here.
            Bytes challenge(16, 0x5a);
            Bytes ch = {16};
            ch.insert(ch.end(), challenge.begin(), challenge.end());
            line->feed(frame(PPP_CHAP, packet(CHAP_CHALLENGE, 0x33, ch)));
            std::vector<Bytes> resp = with_code(line->take(), PPP_CHAP, CHAP_RESPONSE);
            ASSERT_EQ(resp.size(), 1u) << "our CHAP response";
            EXPECT_EQ(resp[0][1], 0x33);
            EXPECT_EQ(Bytes(resp[0].begin() + 5, resp[0].begin() + 21), md5(0x33, "our-secret", challenge));
            // The response repeats the challenge's identifier, so this is the one a Success has to
            // carry. In the row that sends a PAP Ack instead, the identifier is therefore right
            // and only the protocol is wrong.
            ours = 0x33;
        }
        // Read just before the answer is fed, so that a rise can only come from that answer.
        uint64_t errors = line->ifp()->if_ierrors;
        // PAP's answers carry a message length (here an empty message); CHAP's need none.
        Bytes message = r.proto == PPP_PAP ? Bytes{0} : Bytes{};
        line->feed(frame(r.proto, packet(r.code, static_cast<uint8_t>(ours + r.id_offset), message)));
        EXPECT_EQ(network(), r.opens);
        EXPECT_EQ(ipcp_started(), r.opens);
        // True for an answer that matches our request in protocol and identifier, even when it
        // does not open the network phase. In the last row our PAP is acked while the peer still
        // owes its CHAP response, so no input error is expected there.
        bool legitimate = r.mine != 0 && r.id_offset == 0 && r.proto == r.mine;
        if (!r.opens && !legitimate) {
            EXPECT_GT(line->ifp()->if_ierrors, errors) << "counted";
        }
        if (legitimate && r.his == PPP_CHAP) {
            // The other direction done as well: only now the network phase.
            std::vector<Bytes> challenges = with_code(line->history, PPP_CHAP, CHAP_CHALLENGE);
            ASSERT_FALSE(challenges.empty()) << "our challenge";
            // The newest challenge is the one still open. The response is built from the peer's
            // secret, not ours, since this is the direction in which we do the checking.
            const Bytes c = challenges.back();
            Bytes value = md5(c[1], "s3cret", Bytes(c.begin() + 5, c.begin() + 21));
            Bytes resp = {16};
            resp.insert(resp.end(), value.begin(), value.end());
            resp.push_back('p'), resp.push_back('e'), resp.push_back('e'), resp.push_back('r');
            line->feed(frame(PPP_CHAP, packet(CHAP_RESPONSE, c[1], resp)));
            EXPECT_TRUE(network()) << "both directions authenticated";
            EXPECT_TRUE(ipcp_started());
        }
        drop();
    }
}

// The peer asks us to authenticate with a protocol we do not speak: nakked with ours (CHAP's
// option a byte longer than PAP's), with nothing to authenticate with: rejected.
TEST_F(SpppAuth, AuthenticationProtocolTheWrongOneAsked)
{
    // The answer holds the option expected back: a Nak carries the protocol we would accept, a
    // Reject returns the peer's own option unchanged. In the other-algorithm row the protocol is
    // already right and only the last byte differs.
    struct row {
        const char *what;
        uint16_t mine;
        Bytes asked;
        uint8_t code;
        Bytes answer;
    } rows[] = {
        {"PAP asked, we speak CHAP",
         PPP_CHAP,
         {LCP_OPT_AUTH, 4, 0xc0, 0x23},
         CP_CONF_NAK,
         {LCP_OPT_AUTH, 5, 0xc2, 0x23, CHAP_MD5}},
        {"CHAP asked, we speak PAP",
         PPP_PAP,
         {LCP_OPT_AUTH, 5, 0xc2, 0x23, CHAP_MD5},
         CP_CONF_NAK,
         {LCP_OPT_AUTH, 4, 0xc0, 0x23}},
        {"CHAP with another algorithm",
         PPP_CHAP,
         {LCP_OPT_AUTH, 5, 0xc2, 0x23, 0x80},
         CP_CONF_NAK,
         {LCP_OPT_AUTH, 5, 0xc2, 0x23, CHAP_MD5}},
        {"PAP asked, nothing to authenticate with",
         0,
         {LCP_OPT_AUTH, 4, 0xc0, 0x23},
         CP_CONF_REJ,
         {LCP_OPT_AUTH, 4, 0xc0, 0x23}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Does not use make(), which would carry LCP all the way to opened. Here the peer's
        // request has to arrive while LCP is still negotiating.
        line = sppp_test::attach("sync", 0);
        if (r.mine != 0)
            set(&line->sp.myauth, r.mine, "us", "our-secret");
        sppp_test::carrier(line, true);
        // Drops what we sent when the carrier came up, so that the single LCP packet expected
        // below is the answer to the peer's request.
        line->take();
        line->feed(frame(PPP_LCP, packet(CP_CONF_REQ, 0x44, r.asked)));
        std::vector<Bytes> lcp = of_proto(line->take(), PPP_LCP);
        ASSERT_EQ(lcp.size(), 1u);
        EXPECT_EQ(lcp[0][0], r.code);
        // Skips code, identifier and length, leaving only the options to compare.
        EXPECT_EQ(Bytes(lcp[0].begin() + 4, lcp[0].end()), r.answer);
        drop();
    }
}

// With the interface's debugging on, every exchange is traced, but no secret: neither ours in
// our PAP request nor the peer's in its, wrong or right.
TEST_F(SpppAuth, NoSecretLoggedWithDebugging)
{
    // Created before the line is attached, so that what is logged while LCP opens and our own PAP
    // request goes out is searched as well.
    korvan_test::LogCapture log;
    line = sppp_test::attach("sync", 0);
    // Must be set before LCP opens, because our request with the secret in it is sent at that
    // point. make() opens LCP itself and leaves no room for this.
    line->ifp()->if_flags |= IFF_DEBUG;
    ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
    set(&line->sp.myauth, PPP_PAP, "us", "our-secret");
    set(&line->sp.hisauth, PPP_PAP, "peer", "s3cret");
    sppp_test::open_lcp(line, {LCP_OPT_AUTH, 4, 0xc0, 0x23});
    ASSERT_EQ(line->sp.pp_phase, PHASE_AUTHENTICATE);
    for (const std::string pw : {"wr0ng-guess", "s3cret"}) {
        // The hex escape ends at the 4 because 'p' is no hex digit, so this is the length byte 4
        // followed by the name.
        Bytes req = text("\x04peer");
        req.push_back(static_cast<uint8_t>(pw.size()));
        for (char c : pw)
            req.push_back(static_cast<uint8_t>(c));
        line->feed(frame(PPP_PAP, packet(PAP_REQ, 3, req)));
    }
    // Guards the checks below: with nothing traced at all, they would pass without showing
    // anything.
    EXPECT_TRUE(log.contains("pap")) << "the exchange is traced";
    for (const char *secret : {"our-secret", "s3cret", "wr0ng-guess"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// Bad lengths in the packets of the network and authentication protocols: a malformed option
// list ends the link (never a walk that does not move on); authentication packets whose fields
// run past them are dropped unanswered, counting no failure.
TEST_F(SpppAuth, BadLengthsInNetworkAndAuthenticationPackets)
{
    // The last row is written out byte by byte and not through packet(), because its length field
    // has to disagree with its size: it claims 0x1000, or 4096 bytes, and the packet has 7.
    struct row {
        const char *what;
        uint16_t his;  // what we ask of the peer
        uint16_t proto;
        Bytes packet;
        bool fatal;
    } rows[] = {
        {"IPCP option length 0", 0, PPP_IPCP, packet(CP_CONF_REQ, 1, {IPCP_OPT_ADDRESS, 0, 10, 0, 0, 2}), true},
        {"IPCP option length 1", 0, PPP_IPCP, packet(CP_CONF_REQ, 1, {IPCP_OPT_ADDRESS, 1, 10, 0, 0, 2}), true},
        {"IPCP option past the packet", 0, PPP_IPCP, packet(CP_CONF_REQ, 1, {IPCP_OPT_ADDRESS, 6, 10, 0}), true},
        {"IPCP Nak with option length 0", 0, PPP_IPCP, packet(CP_CONF_NAK, 1, {IPCP_OPT_ADDRESS, 0}), false},
        {"IPv6CP option length 0", 0, PPP_IPV6CP, packet(CP_CONF_REQ, 1, {IPV6CP_OPT_IFID, 0}), true},
        {"PAP name past the packet", PPP_PAP, PPP_PAP, packet(PAP_REQ, 1, {200, 'p', 'e'}), false},
        {"PAP password past the packet", PPP_PAP, PPP_PAP, packet(PAP_REQ, 1, {1, 'p', 90, 'x'}), false},
        {"PAP request of its header alone", PPP_PAP, PPP_PAP, packet(PAP_REQ, 1, {}), false},
        {"CHAP value past the packet", PPP_CHAP, PPP_CHAP, packet(CHAP_RESPONSE, 1, {16, 1, 2, 3}), false},
        {"CHAP response of its header alone", PPP_CHAP, PPP_CHAP, packet(CHAP_RESPONSE, 1, {}), false},
        {"CHAP length field past the frame", PPP_CHAP, PPP_CHAP, {CHAP_RESPONSE, 1, 0x10, 0x00, 16, 1, 2}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.his, 0);
        // The link-local address has to be there before LCP opens for IPv6CP to start, and make()
        // has already opened this line without one. So it is dropped and built again in the right
        // order.
        if (r.proto == PPP_IPV6CP) {
            drop();
            line = sppp_test::attach("sync", 0);
            ASSERT_EQ(sppp_test::set_address(line, kLocal, kRemote), 0);
            Bytes ifid;
            ASSERT_EQ(sppp_test::add_link_local(line, &ifid), 0);
            sppp_test::open_lcp(line);
            // Makes sure IPv6CP is really negotiating, so that the bad option is judged by its
            // option walk.
            ASSERT_EQ(line->sp.state[IDX_IPV6CP], STATE_REQ_SENT);
        }
        line->take();
        // Only the growth counts, as the line may have been through this before the packet is fed.
        // Comparing it with fatal checks both ways: a fatal row must end the link and the others
        // must not.
        int tlf_before = line->tlf_calls;
        line->feed(frame(r.proto, r.packet));
        std::vector<Bytes> sent = line->take();
        EXPECT_EQ(line->tlf_calls > tlf_before, r.fatal);
        // Nothing answers the packet (a Nak's options not taken leave us asking again).
        for (const Bytes &p : of_proto(sent, r.proto))
            EXPECT_EQ(p[0], r.packet[0] == CP_CONF_NAK ? CP_CONF_REQ : 0) << "nothing answered";
        // Holds for the fatal rows too: a malformed packet is not a wrong secret.
        EXPECT_EQ(line->sp.pp_auth_failures, 0);
        // A dropped packet must leave LCP open. For the fatal rows the state is not checked here,
        // only that the link was ended.
        if (!r.fatal) {
            EXPECT_EQ(line->sp.state[IDX_LCP], STATE_OPENED);
        }
        drop();
    }
}

}  // namespace

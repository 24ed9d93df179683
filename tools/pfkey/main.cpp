// pfkey: drives the networking manager's key engine over a PF_KEY socket: security
// associations and security policies added, read, deleted, flushed and dumped.
//
//   pfkey -c                 commands from standard input
//   pfkey -f FILE            commands from FILE
//   pfkey -D [-P]            dump the SAs (with -P the policies)
//   pfkey -F [-P]            flush the SAs (with -P the policies)
//   pfkey -x                 registers for every SA type and prints what the engine sends
//   -v                       prints every message sent and received
//
// Commands, each ended by ';' ('#' starts a comment):
//   add    SRC DST PROTO SPI [-m MODE] [-r WINDOW] [-u REQID] [-f FLAG]...
//          [-lh|-ls SECONDS] [-bh|-bs BYTES] [-uh|-us SECONDS]
//          [-E EALG KEY] [-A AALG KEY] [-C CALG] [-n NATT SPORT DPORT]
//   update SRC DST PROTO SPI ...      (completes an SA reserved by getspi)
//   getspi SRC DST PROTO [-m MODE] [-u REQID] [-range MIN MAX]
//   get    SRC DST PROTO SPI
//   delete SRC DST PROTO SPI
//   deleteall SRC DST PROTO
//   flush [PROTO];  dump [PROTO];  register PROTO;
//   spdadd    SRC[/PLEN][[PORT]] DST[/PLEN][[PORT]] UPPER [-lh SECONDS] [-lu SECONDS] -P DIR POLICY
//   spdupdate ...   (replaces the policy of the same selector)
//   spddelete SRC DST UPPER -P DIR;  spddelete2 ID;  spdget ID;  spdflush;  spddump;
// PROTO: esp ah ipcomp tcp. MODE: transport tunnel any. DIR: in out. POLICY: discard | none |
// ipsec REQUEST... with REQUEST PROTO/MODE/[SRC-DST]/LEVEL, LEVEL default use require unique[:N].
// KEY: 0x followed by hex digits, or "text". FLAG: old derived rawcpi iv4b cycseq.
// NATT: ESP in UDP, espinudp (behind the UDP header) or espinudp-nonike (behind an 8-byte
// zero marker), with the SA's UDP ports.
// Only the superuser may open a PF_KEY socket.
#include <algorithm>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "sys/netipsec/pfkey_wire.h"
#include "tools/pfkey/pfkey_cmd.h"

using namespace pfkey_tool;

namespace {

// Shared by all the functions below. main sets sock and mypid before the first message is built.
int sock = -1;
bool verbose = false;
// Raised before each message is built, so the first one carries 1. await compares it to tell an
// answer from those to earlier requests.
uint32_t seq = 0;
// Goes into each message sent. await drops messages that carry another process id, because a key
// socket may also deliver traffic caused by other processes.
uint32_t mypid = 0;
// Applies to each wait for a message, not to a whole request: in await, a message that is skipped
// starts the time again.
constexpr int kReplyTimeoutMs = 10000;

int usage()
{
    std::fprintf(stderr, "usage: pfkey [-v] -c | -f FILE | -D [-P] | -F [-P] | -x\n");
    return 64;
}

// ---- talking to the engine ------------------------------------------------------------------

void trace(const char *dir, const uint8_t *p, size_t n)
{
    if (!verbose)
        return;
    Parsed m;
    if (parse(p, n, &m))
        std::fprintf(stderr, "%s %s", dir, describe(m).c_str());
    else
        std::fprintf(stderr, "%s (%zu bytes, malformed)\n", dir, n);
}

int send_msg(const Bytes &b)
{
    trace(">>", b.data(), b.size());
    if (clib_write(sock, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        return errno;
    return 0;
}

// The next message; false on time-out or a read error.
bool recv_msg(Bytes *buf, int timeout_ms)
{
    struct pollfd p = {sock, POLLIN, 0};
    if (clib_poll(&p, 1, timeout_ms) != 1)
        return false;
    // The buffer is made large for the read and then cut to the bytes received, so parse sees the
    // true length of the message.
    buf->assign(65536, 0);
    ssize_t n = clib_read(sock, buf->data(), buf->size());
    if (n < 0)
        return false;
    buf->resize(static_cast<size_t>(n));
    trace("<<", buf->data(), buf->size());
    return true;
}

// Waits for the answer to our message of that type and sequence; hands each to `each` (which
// says whether more are to come). 0, the answer's errno, or ETIMEDOUT.
template <typename Each>
int await(uint8_t type, uint32_t s, Each each)
{
    Bytes buf;
    for (;;) {
        if (!recv_msg(&buf, kReplyTimeoutMs))
            return ETIMEDOUT;
        Parsed p;
        if (!parse(buf.data(), buf.size(), &p) || p.type != type || p.pid != mypid)
            continue;
        // Tested before the sequence comparison and before `each`, so a callback only ever sees
        // answers without an error.
        if (p.error != 0)
            return p.error;
        // Dump answers use the sequence field to mark the last record, not to echo the request, so
        // it cannot be compared for them.
        if (type != SADB_DUMP && type != SADB_X_SPDDUMP && p.seq != s)
            continue;
        if (!each(p))
            return 0;
    }
}

// Sends one request and waits for its single answer. The type and sequence to wait for are parsed
// back out of the message itself, so callers need not pass them.
int transact(const Bytes &msg, std::string *out = nullptr)
{
    Parsed req;
    parse(msg.data(), msg.size(), &req);
    if (int e = send_msg(msg))
        return e;
    return await(req.type, req.seq, [&](const Parsed &p) {
        // SADB_GET and SADB_X_SPDGET answers are described as an SA or a policy, as in a dump;
        // other answers get the general description.
        if (out != nullptr)
            *out = p.type == SADB_GET ? describe_sa(p) : p.type == SADB_X_SPDGET ? describe_sp(p) : describe(p);
        // Returning false ends the wait after the first matching answer.
        return false;
    });
}

// ---- statements ---------------------------------------------------------------------------------

struct Statement {
    std::vector<std::string> words;
    int line = 0;
};

// Splits the text into statements at ';', dropping comments; quoted words stay whole.
std::vector<Statement> split(const std::string &text)
{
    std::vector<Statement> out;
    Statement cur;
    std::string word;
    int line = 1;
    // Ends the current word, if there is one. Runs of blanks therefore produce no empty words.
    auto flush_word = [&] {
        if (!word.empty()) {
            if (cur.words.empty())
                cur.line = line;
            cur.words.push_back(word);
            word.clear();
        }
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // A comment runs to the end of its line and may begin in the middle of a word, which it
        // ends. The newline is consumed here, so this branch counts it itself.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                i++;
            flush_word();
            line++;
            continue;
        }
        // Copies through to the closing quote in one step, so ';', '#' and blanks inside quotes
        // are plain text. The quotes stay in the word, which keeps a quoted key distinct from a
        // hex one.
        if (c == '"') {
            size_t end = text.find('"', i + 1);
            // Without a closing quote, the rest of the text becomes part of the word.
            if (end == std::string::npos)
                end = text.size() - 1;
            word += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == ';') {
            flush_word();
            // Empty statements, such as those from ";;", are dropped. run_text depends on this
            // when it prints words[0].
            if (!cur.words.empty())
                out.push_back(cur);
            cur = Statement{};
            continue;
        }
        if (c == '\n')
            line++;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            flush_word();
            continue;
        }
        word += c;
    }
    // The last statement counts even if the text ends without ';'.
    flush_word();
    if (!cur.words.empty())
        out.push_back(cur);
    return out;
}

// The words of one statement; the first fault found is kept, and later reads give empty
// words, so a faulty statement is reported and never sent.
class Words {
public:
    // Keeps a reference to the statement's words, not a copy, so the statement must outlive this
    // object.
    explicit Words(const Statement &s) : w_(s.words) {}
    // Also false once a fault is recorded. That is what ends the option loops at the first bad
    // word.
    bool more() const { return bad_.empty() && i_ < w_.size(); }
    // Does no check of its own; call it only after more() has returned true.
    const std::string &peek() const { return w_[i_]; }
    // Takes the next word and moves on. `what` is used only to name the missing item in the fault.
    std::string next(const char *what)
    {
        if (!more()) {
            fail(std::string(what) + " missing");
            return "";
        }
        return w_[i_++];
    }
    unsigned long long number(const char *what)
    {
        std::string t = next(what);
        char *end = nullptr;
        // Base 0 accepts decimal, 0x hex and leading-zero octal: 256 and 0x100 are the same, while
        // 010 is 8. Characters left after the number make it a fault.
        unsigned long long v = std::strtoull(t.c_str(), &end, 0);
        if (t.empty() || *end != '\0')
            fail(std::string("bad ") + what + " '" + t + "'");
        return v;
    }
    void fail(const std::string &why)
    {
        // Keeping the first fault matters because the empty words that follow it cause further
        // ones, which would hide the real reason.
        if (bad_.empty())
            bad_ = why;
    }
    const std::string &fault() const { return bad_; }

private:
    const std::vector<std::string> &w_;
    size_t i_ = 0;
    std::string bad_;
};

// Reads one address word into socket-address bytes with the given port. A word that does not
// convert is recorded in w, and the caller finds it there instead of in the result.
Bytes address(Words &w, const char *what, uint16_t port = 0)
{
    std::string t = w.next(what);
    Bytes sa;
    if (!address_from_text(t, port, &sa))
        w.fail(std::string("bad ") + what + " '" + t + "'");
    return sa;
}

// The socket address follows directly after the extension's fixed part, so the space asked for is
// the sum of both.
void put_address(Msg &m, uint16_t type, const Bytes &sa, uint8_t plen, uint8_t proto)
{
    uint8_t *e = m.ext(type, SADB_ADDRESS_SIZE + sa.size());
    e[SADB_ADDRESS_PROTO] = proto;
    e[SADB_ADDRESS_PREFIXLEN] = plen;
    std::copy(sa.begin(), sa.end(), e + SADB_ADDRESS_SIZE);
}

uint8_t full_prefix(const Bytes &sa) { return sa[PFKEY_SA_FAMILY] == PFKEY_AF_INET6 ? 128 : 32; }

// Returns 0 for an unknown name. The caller goes on building, but the recorded fault keeps the
// message from being sent.
uint8_t satype_word(Words &w)
{
    std::string t = w.next("protocol");
    int st = satype_by_name(t);
    if (st < 0) {
        w.fail("unknown protocol '" + t + "'");
        return 0;
    }
    return static_cast<uint8_t>(st);
}

// "any" is 0, a valid answer, so failure has to be -1 and callers must test for less than 0.
int mode_by_name(const std::string &t)
{
    return t == "transport" ? IPSEC_MODE_TRANSPORT : t == "tunnel" ? IPSEC_MODE_TUNNEL : t == "any" ? 0 : -1;
}

void put_key(Msg &m, uint16_t type, const Bytes &key)
{
    uint8_t *e = m.ext(type, SADB_KEY_SIZE + key.size());
    // The length field counts bits: a 16-byte key is written as 128.
    put_le16(e, SADB_KEY_BITS, static_cast<uint16_t>(key.size() * 8));
    std::copy(key.begin(), key.end(), e + SADB_KEY_SIZE);
}

// add and update: the SA with its options, algorithms and keys.
Bytes sa_message(Words &w, uint8_t type)
{
    // Both declarators read from the same word list and are evaluated left to right, so the source
    // word is taken first. As two arguments of one call, their order would not be fixed.
    Bytes src = address(w, "source"), dst = address(w, "destination");
    uint8_t satype = satype_word(w);
    uint32_t spi = static_cast<uint32_t>(w.number("spi"));
    uint8_t mode = 0, window = 0, ealg = 0, aalg = 0;
    uint32_t reqid = 0, flags = 0;
    // Mode and reqid travel in an extension of their own, added only if -m or -u was given.
    bool have_sa2 = false;
    uint64_t lt[2][3] = {};   // hard, soft: addtime, bytes, usetime
    bool have_lt = false;
    Bytes ekey, akey;
    bool have_ekey = false, have_akey = false;
    int natt = 0;
    uint16_t natt_sport = 0, natt_dport = 0;
    // All the options are read before the message is begun, so they may come in any order, and a
    // repeated one replaces the earlier value, except that -f flags add up.
    while (w.more()) {
        std::string o = w.next("option");
        if (o == "-m") {
            int md = mode_by_name(w.next("mode"));
            if (md < 0)
                w.fail("bad mode");
            mode = static_cast<uint8_t>(md);
            have_sa2 = true;
        } else if (o == "-u") {
            reqid = static_cast<uint32_t>(w.number("reqid"));
            have_sa2 = true;
        } else if (o == "-r") {
            window = static_cast<uint8_t>(w.number("replay window"));
        } else if (o == "-f") {
            std::string f = w.next("flag");
            flags |= f == "old" ? SADB_X_EXT_OLD : f == "derived" ? SADB_X_EXT_DERIV : f == "rawcpi" ? SADB_X_EXT_RAWCPI
                     : f == "iv4b" ? SADB_X_EXT_IV4B : f == "cycseq" ? 0x40u : 0;
        } else if (o == "-n") {
            std::string t = w.next("NAT-traversal form");
            // -1 is the mark for an unknown form, and 0 stays for no -n at all, which leaves out
            // the three NAT-traversal extensions.
            natt = t == "espinudp" ? 2 : t == "espinudp-nonike" ? 1 : -1;
            if (natt < 0)
                w.fail("unknown NAT-traversal form '" + t + "'");
            natt_sport = static_cast<uint16_t>(w.number("source port"));
            natt_dport = static_cast<uint16_t>(w.number("destination port"));
        } else if (o == "-lh" || o == "-ls" || o == "-bh" || o == "-bs" || o == "-uh" || o == "-us") {
            // The option's letters choose the slot: the third gives hard or soft, the second the
            // kind. So -bs 1000 sets lt[1][1], the soft byte limit, and -lh 3600 sets lt[0][0].
            int which = o[2] == 'h' ? 0 : 1;
            int field = o[1] == 'l' ? 0 : o[1] == 'b' ? 1 : 2;
            lt[which][field] = w.number("lifetime");
            have_lt = true;
        } else if (o == "-E") {
            std::string a = w.next("encryption algorithm");
            int n = ealg_by_name(a);
            if (n < 0)
                w.fail("unknown encryption algorithm '" + a + "'");
            ealg = static_cast<uint8_t>(n);
            if (!key_from_text(w.next("key"), &ekey))
                w.fail("bad encryption key");
            have_ekey = true;
        } else if (o == "-A") {
            std::string a = w.next("authentication algorithm");
            int n = aalg_by_name(a);
            if (n < 0)
                w.fail("unknown authentication algorithm '" + a + "'");
            aalg = static_cast<uint8_t>(n);
            if (!key_from_text(w.next("key"), &akey))
                w.fail("bad authentication key");
            have_akey = true;
        } else if (o == "-C") {
            std::string a = w.next("compression algorithm");
            int n = calg_by_name(a);
            if (n < 0)
                w.fail("unknown compression algorithm '" + a + "'");
            // The compression algorithm shares the field of the encryption algorithm, so if both
            // -C and -E are given, the later one stays.
            ealg = static_cast<uint8_t>(n);
        } else {
            w.fail("unknown option '" + o + "'");
        }
    }
    Msg m(type, satype, ++seq, mypid);
    uint8_t *sa = m.ext(SADB_EXT_SA, SADB_SA_SIZE);
    // The SPI is stored big-endian, unlike the flags and reqid, which are little-endian.
    put_be32(sa, SADB_SA_SPI, spi);
    sa[SADB_SA_REPLAY] = window;
    sa[SADB_SA_AUTH] = aalg;
    sa[SADB_SA_ENCRYPT] = ealg;
    put_le32(sa, SADB_SA_FLAGS, flags);
    if (have_sa2) {
        uint8_t *x = m.ext(SADB_X_EXT_SA2, SADB_X_SA2_SIZE);
        x[SADB_X_SA2_MODE] = mode;
        put_le32(x, SADB_X_SA2_REQID, reqid);
    }
    // One lifetime option is enough to send both extensions; the limits that were not given go out
    // as 0.
    if (have_lt) {
        for (int which = 0; which < 2; which++) {
            uint8_t *e = m.ext(which == 0 ? SADB_EXT_LIFETIME_HARD : SADB_EXT_LIFETIME_SOFT, SADB_LIFETIME_SIZE);
            put_le64(e, SADB_LIFETIME_ADDTIME, lt[which][0]);
            put_le64(e, SADB_LIFETIME_BYTES, lt[which][1]);
            put_le64(e, SADB_LIFETIME_USETIME, lt[which][2]);
        }
    }
    // An SA is tied to single hosts, so both addresses carry the full prefix length and no
    // particular upper-layer protocol.
    put_address(m, SADB_EXT_ADDRESS_SRC, src, full_prefix(src), IPSEC_ULPROTO_ANY);
    put_address(m, SADB_EXT_ADDRESS_DST, dst, full_prefix(dst), IPSEC_ULPROTO_ANY);
    if (natt != 0) {
        m.ext(SADB_X_EXT_NAT_T_TYPE, SADB_X_NAT_T_SIZE)[SADB_X_NAT_T_TYPE_TYPE] = static_cast<uint8_t>(natt);
        put_be16(m.ext(SADB_X_EXT_NAT_T_SPORT, SADB_X_NAT_T_SIZE), SADB_X_NAT_T_PORT_PORT, natt_sport);
        put_be16(m.ext(SADB_X_EXT_NAT_T_DPORT, SADB_X_NAT_T_SIZE), SADB_X_NAT_T_PORT_PORT, natt_dport);
    }
    // The keys go in after all options are known, the authentication key before the encryption
    // key. IPComp takes no key from -C, so without -E it is given an encryption-key extension of
    // zero length.
    if (have_akey)
        put_key(m, SADB_EXT_KEY_AUTH, akey);
    if (have_ekey)
        put_key(m, SADB_EXT_KEY_ENCRYPT, ekey);
    else if (satype == SADB_X_SATYPE_IPCOMP)
        put_key(m, SADB_EXT_KEY_ENCRYPT, {});
    return m.done();
}

// An SA named by its pair, protocol and SPI (get, delete), or the pair alone (deleteall).
Bytes named_sa(Words &w, uint8_t type, bool with_spi)
{
    Bytes src = address(w, "source"), dst = address(w, "destination");
    uint8_t satype = satype_word(w);
    Msg m(type, satype, ++seq, mypid);
    // The SPI word comes last in the statement and is read only when asked for, so deleteall never
    // requires one. Without it the message has no SA extension at all.
    if (with_spi) {
        uint8_t *sa = m.ext(SADB_EXT_SA, SADB_SA_SIZE);
        put_be32(sa, SADB_SA_SPI, static_cast<uint32_t>(w.number("spi")));
    }
    put_address(m, SADB_EXT_ADDRESS_SRC, src, full_prefix(src), IPSEC_ULPROTO_ANY);
    put_address(m, SADB_EXT_ADDRESS_DST, dst, full_prefix(dst), IPSEC_ULPROTO_ANY);
    return m.done();
}

// The extension for mode and reqid is sent even without options, with zeros, whereas sa_message
// adds it only on request.
Bytes getspi_message(Words &w)
{
    Bytes src = address(w, "source"), dst = address(w, "destination");
    uint8_t satype = satype_word(w);
    Msg m(SADB_GETSPI, satype, ++seq, mypid);
    uint8_t mode = 0;
    uint32_t reqid = 0, lo = 0, hi = 0;
    bool range = false;
    while (w.more()) {
        std::string o = w.next("option");
        if (o == "-m") {
            int md = mode_by_name(w.next("mode"));
            if (md < 0)
                w.fail("bad mode");
            mode = static_cast<uint8_t>(md);
        } else if (o == "-u") {
            reqid = static_cast<uint32_t>(w.number("reqid"));
        } else if (o == "-range") {
            lo = static_cast<uint32_t>(w.number("minimum"));
            hi = static_cast<uint32_t>(w.number("maximum"));
            range = true;
        } else {
            w.fail("unknown option '" + o + "'");
        }
    }
    uint8_t *x = m.ext(SADB_X_EXT_SA2, SADB_X_SA2_SIZE);
    x[SADB_X_SA2_MODE] = mode;
    put_le32(x, SADB_X_SA2_REQID, reqid);
    put_address(m, SADB_EXT_ADDRESS_SRC, src, full_prefix(src), IPSEC_ULPROTO_ANY);
    put_address(m, SADB_EXT_ADDRESS_DST, dst, full_prefix(dst), IPSEC_ULPROTO_ANY);
    // Without -range no range extension is sent and the choice is left to the engine. The two
    // bounds are little-endian, although an SPI itself is stored big-endian.
    if (range) {
        uint8_t *r = m.ext(SADB_EXT_SPIRANGE, SADB_SPIRANGE_SIZE);
        put_le32(r, SADB_SPIRANGE_MIN, lo);
        put_le32(r, SADB_SPIRANGE_MAX, hi);
    }
    return m.done();
}

// A selector side: ADDRESS[/PLEN][[PORT]].
void selector_side(Words &w, const char *what, Bytes *sa, uint8_t *plen)
{
    std::string t = w.next(what);
    uint16_t port = 0;
    size_t br = t.find('[');
    if (br != std::string::npos) {
        std::string p = t.substr(br + 1, t.find(']', br) - br - 1);
        // "any" is stored as port 0, the same as giving no brackets.
        port = p == "any" ? 0 : static_cast<uint16_t>(std::strtoul(p.c_str(), nullptr, 10));
        t.resize(br);
    }
    // -1 stands for no prefix given, which is different from an explicit /0; only the first is
    // replaced by the full length of the address family.
    long len = -1;
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        len = std::strtol(t.c_str() + slash + 1, nullptr, 10);
        t.resize(slash);
    }
    if (!address_from_text(t, port, sa))
        w.fail(std::string("bad ") + what + " '" + t + "'");
    *plen = len < 0 ? full_prefix(*sa) : static_cast<uint8_t>(len);
}

uint8_t dir_word(Words &w)
{
    // If the word is missing, next has already recorded that, and the second fault is ignored.
    if (w.next("-P") != "-P")
        w.fail("-P DIR expected");
    std::string d = w.next("direction");
    if (d == "in")
        return IPSEC_DIR_INBOUND;
    if (d == "out")
        return IPSEC_DIR_OUTBOUND;
    if (d == "any")
        return IPSEC_DIR_ANY;
    w.fail("bad direction '" + d + "'");
    return 0;
}

// One policy request: PROTO/MODE/[SRC-DST]/LEVEL[:REQID].
Bytes request_record(Words &w, const std::string &t)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the last character, so the final part is stored without a special case.
    // esp/transport//require gives four parts, the third being empty, which means no tunnel
    // end-points.
    for (size_t i = 0; i <= t.size(); i++)
        if (i == t.size() || t[i] == '/') {
            parts.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    if (parts.size() < 3) {
        w.fail("bad request '" + t + "'");
        return {};
    }
    int proto = parts[0] == "esp" ? 50 : parts[0] == "ah" ? 51 : parts[0] == "ipcomp" ? 108 : -1;
    // A protocol outside the three names is read as a decimal number, so 50 works as well as esp.
    if (proto < 0)
        proto = static_cast<int>(std::strtol(parts[0].c_str(), nullptr, 10));
    int mode = mode_by_name(parts[1]);
    if (mode < 0)
        w.fail("bad mode in '" + t + "'");
    // The level may be left out, since only three parts are required; it then counts as "default".
    std::string lv = parts.size() > 3 ? parts[3] : "default";
    uint16_t reqid = 0;
    size_t colon = lv.find(':');
    if (colon != std::string::npos) {
        // For unique:7 this yields reqid 7 and leaves "unique" as the level to look up.
        reqid = static_cast<uint16_t>(std::strtoul(lv.c_str() + colon + 1, nullptr, 10));
        lv.resize(colon);
    }
    int level = lv == "default" ? 0 : lv == "use" ? 1 : lv == "require" ? 2 : lv == "unique" ? 3 : -1;
    if (level < 0)
        w.fail("bad level in '" + t + "'");
    Bytes ends;
    // The end-points are two addresses joined by the first '-', stored back to back with the
    // source first. Their ports are 0.
    if (!parts[2].empty()) {
        size_t dash = parts[2].find('-');
        Bytes a, b;
        if (dash == std::string::npos || !address_from_text(parts[2].substr(0, dash), 0, &a) ||
            !address_from_text(parts[2].substr(dash + 1), 0, &b))
            w.fail("bad tunnel end-points in '" + t + "'");
        ends = a;
        ends.insert(ends.end(), b.begin(), b.end());
    }
    // The addresses are padded with zeros to a multiple of 8, so 20 bytes would take 24. The
    // length field is set from the padded size, so it covers the padding and the next request
    // starts right after it.
    Bytes r(SADB_X_IPSECREQUEST_SIZE + PFKEY_ALIGN8(ends.size()), 0);
    put_le16(r.data(), SADB_X_IPSECREQUEST_LEN, static_cast<uint16_t>(r.size()));
    put_le16(r.data(), SADB_X_IPSECREQUEST_PROTO, static_cast<uint16_t>(proto));
    r[SADB_X_IPSECREQUEST_MODE] = static_cast<uint8_t>(mode);
    r[SADB_X_IPSECREQUEST_LEVEL] = static_cast<uint8_t>(level);
    put_le16(r.data(), SADB_X_IPSECREQUEST_REQID, reqid);
    // Empty for a transport request: copy, which takes an empty range, rather than memcpy.
    std::copy(ends.begin(), ends.end(), r.begin() + SADB_X_IPSECREQUEST_SIZE);
    return r;
}

// Builds the add, update, set-index and delete messages for a policy. The words are read strictly
// in order: the two sides, the upper-layer protocol, options, then -P with the direction and the
// policy.
Bytes spd_message(Words &w, uint8_t type)
{
    Bytes src, dst;
    uint8_t splen, dplen;
    selector_side(w, "source", &src, &splen);
    selector_side(w, "destination", &dst, &dplen);
    std::string up = w.next("upper-layer protocol");
    int ul = ulproto_by_name(up);
    if (ul < 0)
        w.fail("bad upper-layer protocol '" + up + "'");
    Msg m(type, SADB_SATYPE_UNSPEC, ++seq, mypid);
    uint64_t lifetime = 0, validtime = 0;
    // The loop stops in front of -P without taking it, because dir_word expects to read it. A
    // fault also ends it, since more() then turns false.
    while (w.more() && w.peek() != "-P") {
        std::string o = w.next("option");
        if (o == "-lh")
            lifetime = w.number("lifetime");
        else if (o == "-lu")
            validtime = w.number("lifetime");
        else
            w.fail("unknown option '" + o + "'");
    }
    uint8_t dir = dir_word(w);
    uint16_t ptype = IPSEC_POLICY_IPSEC;
    Bytes reqs;
    // A delete names only the selector and the direction, so no policy word is read and the
    // extension keeps its preset type with no requests behind it.
    if (type != SADB_X_SPDDELETE) {
        std::string p = w.next("policy");
        ptype = p == "discard" ? IPSEC_POLICY_DISCARD : p == "none" ? IPSEC_POLICY_NONE
                : p == "ipsec" ? IPSEC_POLICY_IPSEC : p == "entrust" ? IPSEC_POLICY_ENTRUST
                : p == "bypass" ? IPSEC_POLICY_BYPASS : 0xffff;
        // 0xffff is only a local mark for a word that matched none of the names.
        if (ptype == 0xffff)
            w.fail("bad policy '" + p + "'");
        // The remaining words are all requests. Their records are joined in the order written and
        // placed right behind the policy's fixed part, in the same extension.
        while (w.more()) {
            Bytes r = request_record(w, w.next("request"));
            reqs.insert(reqs.end(), r.begin(), r.end());
        }
    }
    uint8_t *x = m.ext(SADB_X_EXT_POLICY, SADB_X_POLICY_SIZE + reqs.size());
    put_le16(x, SADB_X_POLICY_TYPE, ptype);
    x[SADB_X_POLICY_DIR] = dir;
    std::copy(reqs.begin(), reqs.end(), x + SADB_X_POLICY_SIZE);
    // The lifetime extension is left out when both values are 0, so giving 0 has the same effect
    // as giving no option.
    if (lifetime != 0 || validtime != 0) {
        uint8_t *e = m.ext(SADB_EXT_LIFETIME_HARD, SADB_LIFETIME_SIZE);
        put_le64(e, SADB_LIFETIME_ADDTIME, lifetime);
        put_le64(e, SADB_LIFETIME_USETIME, validtime);
    }
    put_address(m, SADB_EXT_ADDRESS_SRC, src, splen, static_cast<uint8_t>(ul));
    put_address(m, SADB_EXT_ADDRESS_DST, dst, dplen, static_cast<uint8_t>(ul));
    return m.done();
}

// Names a policy by its number alone, for spdget and spddelete2; no selector addresses are
// included.
Bytes policy_by_id(Words &w, uint8_t type)
{
    Msg m(type, SADB_SATYPE_UNSPEC, ++seq, mypid);
    uint8_t *x = m.ext(SADB_X_EXT_POLICY, SADB_X_POLICY_SIZE);
    put_le32(x, SADB_X_POLICY_ID, static_cast<uint32_t>(w.number("policy id")));
    return m.done();
}

// A dump: every record printed; ENOENT (nothing to dump) is a message, not a failure.
int dump(uint8_t type, uint8_t satype)
{
    Msg m(type, satype, ++seq, mypid);
    if (int e = send_msg(m.done()))
        return e;
    // The 0 passed as sequence is not looked at, since await does not compare it for the two dump
    // types.
    int e = await(type, 0, [&](const Parsed &p) {
        std::fputs((type == SADB_DUMP ? describe_sa(p) : describe_sp(p)).c_str(), stdout);
        // The record with sequence 0 is the last one; until then await goes on reading.
        return p.seq != 0;
    });
    if (e == ENOENT) {
        std::puts(type == SADB_DUMP ? "No SAD entries." : "No SPD entries.");
        return 0;
    }
    return e;
}

int simple(uint8_t type, uint8_t satype)
{
    Msg m(type, satype, ++seq, mypid);
    // For requests whose answer matters only as success or failure; its text is thrown away.
    return transact(m.done());
}

// Sends a message built from the words unless they were faulty.
int send_built(Words &w, const Bytes &msg, std::string *out = nullptr)
{
    if (!w.fault().empty())
        return EINVAL;
    return transact(msg, out);
}

// One statement: 0, or an errno (the engine's answer, or EINVAL with the words' fault).
int run(const Statement &s, std::string *fault)
{
    // Takes one statement through its whole course: read the command word, build the message, send
    // it, wait for the answer and print what there is to show.
    Words w(s);
    std::string cmd = w.next("command");
    std::string out;
    int e = 0;
    if (cmd == "add" || cmd == "update") {
        e = send_built(w, sa_message(w, cmd == "add" ? SADB_ADD : SADB_UPDATE));
    } else if (cmd == "getspi") {
        Bytes msg = getspi_message(w);
        if (!w.fault().empty())
            e = EINVAL;
        else if ((e = send_msg(msg)) == 0)
            e = await(SADB_GETSPI, seq, [&](const Parsed &p) {
                if (p.ext[SADB_EXT_SA] != nullptr)
                    std::printf("spi=%u\n", sadb_sa_spi_host(p.ext[SADB_EXT_SA]));
                return false;
            });
    } else if (cmd == "get") {
        if ((e = send_built(w, named_sa(w, SADB_GET, true), &out)) == 0)
            std::fputs(out.c_str(), stdout);
    } else if (cmd == "delete") {
        e = send_built(w, named_sa(w, SADB_DELETE, true));
    } else if (cmd == "deleteall") {
        e = send_built(w, named_sa(w, SADB_DELETE, false));
    } else if (cmd == "flush" || cmd == "dump") {
        // Without a protocol the type is 0, the same value main passes for -F and -D.
        uint8_t satype = w.more() ? satype_word(w) : 0;
        // These two do not pass through send_built, so the fault must be tested here, or a
        // misspelt protocol would flush with type 0.
        if (w.fault().empty())
            e = cmd == "flush" ? simple(SADB_FLUSH, satype) : dump(SADB_DUMP, satype);
    } else if (cmd == "register") {
        uint8_t satype = satype_word(w);
        Msg m(SADB_REGISTER, satype, ++seq, mypid);
        if ((e = send_built(w, m.done(), &out)) == 0)
            std::fputs(out.c_str(), stdout);
    } else if (cmd == "spdadd" || cmd == "spdupdate" || cmd == "spdsetidx") {
        uint8_t type = cmd == "spdadd" ? SADB_X_SPDADD : cmd == "spdupdate" ? SADB_X_SPDUPDATE : SADB_X_SPDSETIDX;
        e = send_built(w, spd_message(w, type));
    } else if (cmd == "spddelete") {
        e = send_built(w, spd_message(w, SADB_X_SPDDELETE));
    } else if (cmd == "spddelete2") {
        e = send_built(w, policy_by_id(w, SADB_X_SPDDELETE2));
    } else if (cmd == "spdget") {
        if ((e = send_built(w, policy_by_id(w, SADB_X_SPDGET), &out)) == 0)
            std::fputs(out.c_str(), stdout);
    } else if (cmd == "spdflush") {
        e = simple(SADB_X_SPDFLUSH, 0);
    } else if (cmd == "spddump") {
        e = dump(SADB_X_SPDDUMP, 0);
    } else {
        w.fail("unknown command '" + cmd + "'");
    }
    if (e == 0 && w.more())
        w.fail("unexpected '" + w.peek() + "'");
    *fault = w.fault();
    // A fault overrides e. For a flush with an unknown protocol nothing was sent and e is still 0,
    // yet the result is EINVAL.
    return fault->empty() ? e : EINVAL;
}

int run_text(const std::string &text)
{
    int failures = 0;
    // A failed statement is reported and the next one still runs. The exit status is 1 if at least
    // one failed.
    for (const Statement &s : split(text)) {
        std::string fault;
        int e = run(s, &fault);
        if (e != 0) {
            // The fault text, when present, is more exact than the bare EINVAL, so it is preferred
            // to strerror.
            std::fprintf(stderr, "pfkey: line %d: %s: %s\n", s.line, s.words[0].c_str(),
                         fault.empty() ? std::strerror(e) : fault.c_str());
            failures++;
        }
    }
    return failures == 0 ? 0 : 1;
}

int monitor()
{
    // Each registration waits for its answer before the next is sent, and the first refusal ends
    // the program with status 1.
    for (uint8_t satype : {SADB_SATYPE_AH, SADB_SATYPE_ESP, SADB_X_SATYPE_IPCOMP}) {
        Msg m(SADB_REGISTER, satype, ++seq, mypid);
        if (int e = transact(m.done())) {
            std::fprintf(stderr, "pfkey: register: %s\n", std::strerror(e));
            return 1;
        }
    }
    std::printf("registered\n");
    // Flushed at once, here and after each message, because stdout to a pipe is buffered and a
    // reader would otherwise wait while the loop blocks.
    std::fflush(stdout);
    Bytes buf;
    for (;;) {
        // There is no time limit here, so the loop ends only when waiting or reading fails.
        // Messages that do not parse are passed over.
        if (!recv_msg(&buf, -1))
            return 1;
        Parsed p;
        if (!parse(buf.data(), buf.size(), &p))
            continue;
        std::fputs(describe(p).c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    bool cmd_stdin = false, dump_mode = false, flush_mode = false, policy = false, watch = false;
    const char *file = nullptr;
    int c;
    while ((c = getopt(argc, argv, "cf:DFPxv")) != -1) {
        switch (c) {
        case 'c': cmd_stdin = true; break;
        case 'f': file = optarg; break;
        case 'D': dump_mode = true; break;
        case 'F': flush_mode = true; break;
        case 'P': policy = true; break;
        case 'x': watch = true; break;
        case 'v': verbose = true; break;
        default: return usage();
        }
    }
    // Exactly one of -c, -f, -D, -F and -x must be given, and no words may be left over. -P and -v
    // are not counted, as they only modify the others.
    if (optind != argc || (cmd_stdin + (file != nullptr) + dump_mode + flush_mode + watch) != 1)
        return usage();
    // Must come before any request: await compares this with the process id in each answer and
    // would otherwise find no match.
    mypid = static_cast<uint32_t>(getpid());
    sock = clib_socket(PLAT_AF_KEY, PLAT_SOCK_RAW, PF_KEY_V2);
    if (sock < 0) {
        std::fprintf(stderr, "pfkey: socket: %s\n", std::strerror(errno));
        return 1;
    }
    if (watch)
        return monitor();
    if (dump_mode || flush_mode) {
        // With -P the same two functions are used with the policy message types; type 0 names no
        // particular protocol.
        int e = dump_mode ? dump(policy ? SADB_X_SPDDUMP : SADB_DUMP, 0)
                          : simple(policy ? SADB_X_SPDFLUSH : SADB_FLUSH, 0);
        if (e != 0) {
            std::fprintf(stderr, "pfkey: %s: %s\n", dump_mode ? "dump" : "flush", std::strerror(e));
            return 1;
        }
        return 0;
    }
    // The whole input is read before the first statement runs, so statements typed at a terminal
    // take effect only at end of input.
    std::stringstream text;
    if (cmd_stdin) {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "pfkey: %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        text << in.rdbuf();
    }
    return run_text(text.str());
}

// ppp-testd: a small PPP daemon of the tests. It drives the manager's PPP units through the
// control device (/dev/socket/pppmgr) as a PPP daemon would: it hands over the serial line,
// negotiates LCP, authentication (CHAP with MD5 or MS-CHAPv2 as the peer), IPCP with Van
// Jacobson compression and CCP (BSD-Compress, Deflate, MPPE with the RFC 3079 keys), sets the
// unit's commands from what was agreed, gives the interface its addresses, answers echo
// requests and joins two links into a Multilink bundle. Its own minimal automaton; it prints
// what happens as lines starting with "RESULT" (and more with --verbose).
//
//   ppp-testd --tty PATH [--tty PATH2 --multilink [--shortseq]] [--local A --remote B]
//             [--accm HEX] [--mru N] [--no-pfc] [--no-acfc] [--vj MAXSLOT] [--no-vj-cid]
//             [--ccp bsd:BITS|deflate:WIN|deflate-draft:WIN|mppe:40|mppe:128] [--stateful]
//             [--ccp-receive-only] [--ccp-reset-after S] [--chap NAME SECRET] [--mschapv2 NAME SECRET]
//             [--debug] [--verbose] [--time S] [--stats]
//
// KORVAN_ROOT names the manager's path space, as for every client.
#define OPENSSL_SUPPRESS_DEPRECATED 1   // MD4 and DES of MS-CHAPv2 exist only in these forms
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md4.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/iomsg.h"
#include "ppp_client.h"

namespace {

using namespace ppp_client;
using Bytes = std::vector<uint8_t>;

// Each frame carries its protocol number in the two bytes after ff 03, so an LCP frame starts ff
// 03 c0 21.
constexpr uint16_t kLcp = 0xc021, kPap = 0xc023, kChap = 0xc223, kIpcp = 0x8021, kCcp = 0x80fd;
// Echo codes are handled for LCP and reset codes for CCP in link_input, before cp_input sees the
// packet.
constexpr uint8_t kConfReq = 1, kConfAck = 2, kConfNak = 3, kConfRej = 4, kTermReq = 5, kTermAck = 6,
                  kCodeRej = 7, kProtoRej = 8, kEchoReq = 9, kEchoRep = 10, kResetReq = 14, kResetAck = 15;
struct Options {
    std::vector<std::string> ttys;
    bool multilink = false, shortseq = false;
    // An address of 0 means none was given. For local, IPCP then asks the peer to assign one.
    uint32_t local = 0, remote = 0;
    uint32_t accm = 0;
    int mru = 0;
    bool pfc = true, acfc = true;
    // -1 leaves Van Jacobson compression out of the negotiation. 0 can't serve for that, since it
    // is a valid highest slot number.
    int vj = -1;
    bool vj_cid = true;
    std::string ccp;
    bool stateful = false;
    bool ccp_receive_only = false;
    // -1 means no reset request on a timer; 0 is a real time and asks for one as soon as CCP is
    // open.
    int ccp_reset_after = -1;
    std::string chap_name, chap_secret;
    bool mschap = false;
    bool debug = false, verbose = false, stats = false;
    int time_s = 0;
};
Options opt;

// Written by the signal handlers, and by the main loop itself when a line ends.
volatile sig_atomic_t stop_requested = 0;

double now_s()
{
    using namespace std::chrono;
    // The steady clock keeps the retransmit deadlines and the --time limit right when the wall
    // clock is set.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    // Without the flush, a reader on a pipe would get the RESULT lines late, in blocks.
    std::fflush(stdout);
}

std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// Network byte order, high byte first: 0xc021 becomes c0 21.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
uint16_t get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
// The cast comes before the shift because a uint16_t promotes to int, and a high bit shifted by 16
// would overflow it.
uint32_t get32(const uint8_t *p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }

// ---- Crypto for CHAP, MS-CHAPv2 and the MPPE keys --------------------------------------

Bytes digest(const EVP_MD *md, const std::vector<Bytes> &parts)
{
    // The parts are hashed as one stream, so callers list the fields of a formula in order without
    // joining them first.
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    for (const Bytes &p : parts)
        EVP_DigestUpdate(c, p.data(), p.size());
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, out, &n);
    EVP_MD_CTX_free(c);
    return Bytes(out, out + n);
}
Bytes sha1(const std::vector<Bytes> &p) { return digest(EVP_sha1(), p); }
Bytes md5(const std::vector<Bytes> &p) { return digest(EVP_md5(), p); }
Bytes md4(const Bytes &b)
{
    Bytes out(16);
    MD4(b.data(), b.size(), out.data());
    return out;
}
Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The hash is MD4 over the password in UTF-16LE. A zero after each character does that for ASCII:
// "ab" becomes 61 00 62 00.
Bytes nt_password_hash(const std::string &pw)
{
    Bytes u;
    for (char c : pw) {
        u.push_back(uint8_t(c));
        u.push_back(0);
    }
    return md4(u);
}

// DES with a 7-byte key spread over 8 bytes (RFC 2759 8.6).
Bytes des_encrypt(const uint8_t *key7, const Bytes &clear)
{
    DES_cblock k;
    // The 56 key bits are cut into eight groups of seven, each in the upper bits of a byte. For i
    // = 1, k[1] takes the last bit of key7[0] as its top bit and the upper seven bits of key7[1]
    // below it.
    k[0] = key7[0];
    for (int i = 1; i < 7; i++)
        k[i] = uint8_t((key7[i - 1] << (8 - i)) | (key7[i] >> i));
    k[7] = uint8_t(key7[6] << 1);
    // Overwrites the low bit of each byte, which holds no key bit of its own. The last bit of
    // key7[0], for one, is already in k[1].
    DES_set_odd_parity(&k);
    DES_key_schedule ks;
    // The key is a piece of a password hash and may be any value, so a variant that refuses weak
    // keys or bad parity would not do.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock in, out;
    // The clear text must hold at least 8 bytes; the caller has cut the challenge hash to exactly
    // that.
    std::memcpy(in, clear.data(), 8);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    return Bytes(out, out + 8);
}

// All values of one MS-CHAPv2 exchange. The first two go into the response, expect_auth (20 bytes)
// is compared with the peer's success message, and the two 16-byte keys wait for CCP.
struct MsChap {
    Bytes peer_challenge, nt_response, master_send, master_recv, expect_auth;
};

MsChap mschapv2_response(const Bytes &auth_challenge, const std::string &name, const std::string &secret)
{
    MsChap r;
    r.peer_challenge.resize(16);
    // The peer challenge is new on each call, and so are the response and the keys. The result has
    // to be kept: calling again would give keys the peer does not share.
    RAND_bytes(r.peer_challenge.data(), 16);
    Bytes challenge_hash = sha1({r.peer_challenge, auth_challenge, bytes_of(name)});
    // Only the first 8 of the 20 SHA-1 bytes are used, one DES block.
    challenge_hash.resize(8);
    Bytes ph = nt_password_hash(secret);
    Bytes z(ph);
    // The 16-byte hash is padded with zeros to 21, which gives three 7-byte DES keys: bytes 0-6,
    // 7-13 and 14-20. The third holds only two bytes of the hash. Three 8-byte blocks make the
    // 24-byte response.
    z.resize(21, 0);
    for (int i = 0; i < 3; i++) {
        Bytes part = des_encrypt(z.data() + 7 * i, challenge_hash);
        r.nt_response.insert(r.nt_response.end(), part.begin(), part.end());
    }
    // The hash of the password hash enters both the authenticator and the master key, so it is
    // computed once here.
    Bytes phh = md4(ph);
    static const char m1[] = "Magic server to client signing constant";
    static const char m2[] = "Pad to make it do more than one iteration";
    // The lengths 39, 41, 27 and 84 leave out the terminating zero of each string, which must not
    // be hashed.
    Bytes d = sha1({phh, r.nt_response, Bytes(m1, m1 + 39)});
    r.expect_auth = sha1({d, challenge_hash, Bytes(m2, m2 + 41)});
    // RFC 3079: the master key, then the two start keys as the client sees them.
    static const char k1[] = "This is the MPPE Master Key";
    Bytes master = sha1({phh, r.nt_response, Bytes(k1, k1 + 27)});
    // SHA-1 gives 20 bytes, and the MPPE keys are 16 long, so each result is cut.
    master.resize(16);
    static const char mg2[] = "On the client side, this is the send key; on the server side, it is the receive key.";
    static const char mg3[] = "On the client side, this is the receive key; on the server side, it is the send key.";
    Bytes pad1(40, 0), pad2(40, 0xf2);
    // The two derivations differ only in the text, so each direction gets its own key. The server
    // uses the same texts with the roles swapped: what is our send key is its receive key.
    r.master_send = sha1({master, pad1, Bytes(mg2, mg2 + 84), pad2});
    r.master_send.resize(16);
    r.master_recv = sha1({master, pad1, Bytes(mg3, mg3 + 84), pad2});
    r.master_recv.resize(16);
    return r;
}

// ---- The control device ---------------------------------------------------------------

int ioc(int fd, uint32_t cmd, void *arg)
{
    // The size of the argument is coded in bits 16 to 29 of the command number. An upper half of
    // 0x4004 gives 4 bytes, as the top two bits are masked away.
    int err = ppp_client::command(fd, cmd, arg, (cmd >> 16) & 0x3fff);
    if (err != 0 && opt.verbose)
        say("command %#x: %s", cmd, std::strerror(err));
    return err == 0 ? 0 : -1;
}

int open_tty(const std::string &path)
{
    // O_NOCTTY keeps the serial line from becoming the controlling terminal, whose hangup or
    // interrupt characters would signal this process.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        // Frames are binary. Echo, line editing or newline translation by the terminal layer would
        // corrupt them.
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// ---- One control protocol's automaton ---------------------------------------------------

struct Opt {
    uint8_t type;
    // The body only, without the type and length bytes; encode_opts adds those again.
    Bytes val;
};

Bytes encode_opts(const std::vector<Opt> &opts)
{
    Bytes b;
    for (const Opt &o : opts) {
        b.push_back(o.type);
        // The length byte counts itself and the type. An empty body gives 07 02, a 4-byte map 02
        // 06 and the four bytes.
        b.push_back(uint8_t(o.val.size() + 2));
        b.insert(b.end(), o.val.begin(), o.val.end());
    }
    return b;
}

// Splits the option list of a request or an answer. On a malformed list it clears *ok and returns
// what was read so far; cp_input then drops the packet.
std::vector<Opt> decode_opts(const uint8_t *p, size_t n, bool *ok)
{
    std::vector<Opt> v;
    *ok = true;
    size_t i = 0;
    while (i < n) {
        // The order matters: the first test makes sure the length byte exists before it is read. A
        // length below 2 would not get past its own header (0 would loop forever), and one beyond
        // the rest would read past the packet.
        if (n - i < 2 || p[i + 1] < 2 || p[i + 1] > n - i) {
            *ok = false;
            return v;
        }
        v.push_back({p[i], Bytes(p + i + 2, p + i + p[i + 1])});
        i += p[i + 1];
    }
    return v;
}

struct Link;

// AckRcvd means the peer has acknowledged our request and his is still open; AckSent is the
// reverse. Opened needs both.
enum class St { Closed, ReqSent, AckRcvd, AckSent, Opened };

// What LCP, IPCP and CCP have in common. cp_input and retransmit move the state; the virtual
// methods decide about options and act on the result. The mine list is the current offer: Naks and
// Rejects edit it, and the next request is encoded from it.
struct Cp {
    const char *name;
    uint16_t proto;
    St st = St::Closed;
    // Identifier of the latest request. Answers with another one are out of date and are ignored.
    uint8_t id = 0;
    // Counts timed retransmissions since cp_open, which alone resets it.
    int tries = 0;
    // Time, on the now_s clock, from which retransmit may send the request again.
    double next = 0;
    bool rejected = false;   // the peer rejected the protocol
    std::vector<Opt> mine;
    virtual ~Cp() = default;
    // The peer's request: the answer's code and options.
    virtual uint8_t judge(const std::vector<Opt> &his, std::vector<Opt> *answer) = 0;
    virtual void nakked(const std::vector<Opt> &) {}
    virtual void rejected_opts(const std::vector<Opt> &rej)
    {
        for (const Opt &r : rej)
            for (size_t i = 0; i < mine.size(); i++)
                if (mine[i].type == r.type) {
                    // Erasing shifts the later entries, so the scan stops here. That is enough,
                    // because a type occurs at most once in the list.
                    mine.erase(mine.begin() + long(i));
                    break;
                }
    }
    // Runs on each entry into Opened, after the state is set. down() runs when that state is left.
    virtual void up() = 0;
    virtual void down() {}
};

// One serial line with its PPP unit and what its LCP agreed. Names with "his" hold what the peer
// asked for; my_pfc_ok and my_acfc_ok tell whether he accepted our options.
struct Link {
    int ctl = -1;
    int ttyfd = -1;
    int unit = -1;
    std::string tty;
    // auth_done is set by link_up, also when the peer asks for no authentication, so it really
    // means ready for the network phase.
    bool lcp_up = false, auth_done = false, terminated = false;
    // Until the peer names a map, all 32 control characters have to be escaped.
    uint32_t his_accm = 0xffffffffu;
    int his_mru = 1500;
    bool his_pfc = false, his_acfc = false, my_pfc_ok = false, my_acfc_ok = false;
    bool his_mrru = false, his_ssnhf = false;
    uint32_t magic = 0;
    // Stays 0 when the peer asks for no authentication; LCP then goes straight on to link_up.
    uint16_t auth_proto = 0;
    uint8_t auth_algo = 0;
    Cp *lcp = nullptr;
};

// Sized once in main. The Lcp objects and bundle point into it, so it must not grow or be
// reordered afterwards.
std::vector<Link> links;
// Null until all links are ready. Until then IPCP and CCP packets are dropped and neither protocol
// is retransmitted.
Link *bundle = nullptr;     // the link whose unit carries IP (the head)
MsChap mschap;
bool have_mschap_keys = false;

void send_frame(Link &l, uint16_t proto, const Bytes &info)
{
    // The address, control and two-byte protocol fields are written in full, whatever compression
    // of them was agreed.
    Bytes f = {0xff, 0x03};
    put16(f, proto);
    f.insert(f.end(), info.begin(), info.end());
    ssize_t w = clib_write(l.ctl, f.data(), f.size());
    if (w < 0 && opt.verbose)
        say("write: %s", std::strerror(errno));
}

void send_cp(Link &l, uint16_t proto, uint8_t code, uint8_t id, const Bytes &data)
{
    Bytes b = {code, id};
    // The length field counts the four header bytes too: 10 bytes of options give 14. CHAP packets
    // have the same header and go through here as well.
    put16(b, uint16_t(4 + data.size()));
    b.insert(b.end(), data.begin(), data.end());
    send_frame(l, proto, b);
    if (opt.verbose)
        say("-> %04x code %d id %d %s", proto, code, id, hex(data).c_str());
}

void send_req(Link &l, Cp &cp)
{
    // Every request gets a new identifier, repeats included, because the options may have changed
    // since the last one. An answer to the earlier request then no longer matches.
    cp.id++;
    send_cp(l, cp.proto, kConfReq, cp.id, encode_opts(cp.mine));
    cp.next = now_s() + 2;
}

void cp_open(Link &l, Cp &cp)
{
    cp.st = St::ReqSent;
    cp.tries = 0;
    send_req(l, cp);
}

// Handles one packet of a control protocol. Our request and the peer's are settled independently,
// and the state records which of the two has been acknowledged.
void cp_input(Link &l, Cp &cp, uint8_t code, uint8_t id, const uint8_t *data, size_t n)
{
    bool ok;
    switch (code) {
    case kConfReq: {
        std::vector<Opt> his = decode_opts(data, n, &ok);
        // A malformed request gets no answer.
        if (!ok)
            return;
        std::vector<Opt> answer;
        uint8_t verdict = cp.judge(his, &answer);
        // An acknowledgement must repeat the peer's options exactly, so his own bytes go back. A
        // Nak or Reject carries only the options judge objected to.
        send_cp(l, cp.proto, verdict, id, verdict == kConfAck ? Bytes(data, data + n) : encode_opts(answer));
        if (verdict == kConfAck) {
            if (cp.st == St::AckRcvd) {
                cp.st = St::Opened;
                cp.up();
            } else if (cp.st == St::Opened) {
                // A new request in Opened means the peer negotiates again. The layer goes down and
                // our request is sent anew; his is already acknowledged, hence AckSent.
                cp.down();
                send_req(l, cp);
                cp.st = St::AckSent;
            } else {
                // The peer spoke first: he has our acknowledgement, but our own request still has
                // to go out.
                if (cp.st == St::Closed)
                    send_req(l, cp);
                cp.st = St::AckSent;
            }
        } else if (cp.st == St::Opened || cp.st == St::AckSent) {
            if (cp.st == St::Opened) {
                cp.down();
                send_req(l, cp);
            }
            cp.st = St::ReqSent;
        }
        return;
    }
    case kConfAck:
        if (id != cp.id)
            return;
        // The acknowledgement opens the protocol only if the peer's request was accepted before;
        // otherwise it is remembered as AckRcvd.
        if (cp.st == St::AckSent) {
            cp.st = St::Opened;
            cp.up();
        } else if (cp.st == St::ReqSent) {
            cp.st = St::AckRcvd;
        }
        return;
    case kConfNak:
    case kConfRej: {
        if (id != cp.id)
            return;
        std::vector<Opt> o = decode_opts(data, n, &ok);
        if (!ok)
            return;
        if (code == kConfNak)
            cp.nakked(o);
        else
            cp.rejected_opts(o);
        // The request sent below replaces the acknowledged one, so that acknowledgement no longer
        // counts.
        if (cp.st == St::AckRcvd)
            cp.st = St::ReqSent;
        send_req(l, cp);
        return;
    }
    case kTermReq:
        send_cp(l, cp.proto, kTermAck, id, {});
        if (cp.st == St::Opened)
            cp.down();
        cp.st = St::Closed;
        // Only the end of LCP ends the link. The mark keeps main from sending a Terminate-Request
        // of its own at exit.
        if (cp.proto == kLcp) {
            l.terminated = true;
            say("RESULT lcp terminated by the peer");
        }
        return;
    case kCodeRej:
    case kProtoRej:
        return;
    default:
        return;
    }
}

// ---- LCP ---------------------------------------------------------------------------------

void apply_link(Link &l);
void link_up(Link &l);

// LCP for one link. The constructor lists what we ask for, judge stores what the peer asks for,
// and up() gives both to the unit and starts the next phase.
struct Lcp : Cp {
    Link *link;
    explicit Lcp(Link *lk) : link(lk)
    {
        name = "lcp";
        proto = kLcp;
        // The process number and the link's index make the number differ between processes and
        // links. Process 0x1234 on the second link gives 0x4b012341. The index needs lk to point
        // into links.
        link->magic = 0x4b000000u | (uint32_t(getpid()) & 0xffff) << 4 | uint32_t(lk - links.data());
        Bytes accm;
        put32(accm, opt.accm);
        // Option 2 names the characters the peer must escape towards us. The default map 0 asks
        // for none.
        mine.push_back({2, accm});
        Bytes mg;
        put32(mg, link->magic);
        mine.push_back({5, mg});
        if (opt.mru > 0) {
            Bytes m;
            put16(m, uint16_t(opt.mru));
            mine.push_back({1, m});
        }
        if (opt.pfc)
            mine.push_back({7, {}});
        if (opt.acfc)
            mine.push_back({8, {}});
        if (opt.multilink) {
            Bytes mrru;
            put16(mrru, 1500);
            mine.push_back({17, mrru});
            if (opt.shortseq)
                mine.push_back({18, {}});
            // The endpoint discriminator, class 1 with the text "testd". It is the same on both
            // links, which lets the peer see that they lead to the same system.
            mine.push_back({19, {1, 't', 'e', 's', 't', 'd'}});
        }
    }
    uint8_t judge(const std::vector<Opt> &his, std::vector<Opt> *answer) override
    {
        std::vector<Opt> rej, nak;
        for (const Opt &o : his) {
            switch (o.type) {
            case 1:
                if (o.val.size() == 2)
                    link->his_mru = get16(o.val.data());
                else
                    rej.push_back(o);
                break;
            case 2:
                if (o.val.size() == 4)
                    link->his_accm = get32(o.val.data());
                else
                    rej.push_back(o);
                break;
            case 3: {
                // A value too short to hold a protocol number counts as 0 and ends up rejected.
                uint16_t p = o.val.size() >= 2 ? get16(o.val.data()) : 0;
                // CHAP needs exactly three bytes: c2 23 and the algorithm. 05 is taken only with
                // --chap and 81 only with --mschapv2.
                bool can = !opt.chap_name.empty() && p == kChap && o.val.size() == 3 &&
                           ((o.val[2] == 5 && !opt.mschap) || (o.val[2] == 0x81 && opt.mschap));
                if (can) {
                    link->auth_proto = p;
                    link->auth_algo = o.val[2];
                } else if (!opt.chap_name.empty() && p == kChap) {
                    // The peer wants CHAP with another algorithm, so the Nak names the one we
                    // have: c2 23 05 or c2 23 81.
                    nak.push_back({3, {0xc2, 0x23, uint8_t(opt.mschap ? 0x81 : 5)}});
                } else {
                    rej.push_back(o);
                }
                break;
            }
            case 5:
                // Our own number coming back points to a looped line. The number suggested instead
                // can't equal ours, whose top byte is 4b.
                if (o.val.size() == 4 && get32(o.val.data()) == link->magic)
                    nak.push_back({5, {0x11, 0x22, 0x33, 0x44}});
                break;
            case 7:
                link->his_pfc = true;
                break;
            case 8:
                link->his_acfc = true;
                break;
            case 17:
                if (opt.multilink)
                    link->his_mrru = true;
                else
                    rej.push_back(o);
                break;
            case 18:
                if (opt.multilink && opt.shortseq)
                    link->his_ssnhf = true;
                else
                    rej.push_back(o);
                break;
            case 19:
                if (!opt.multilink)
                    rej.push_back(o);
                break;
            default:
                rej.push_back(o);
            }
        }
        // An answer has a single code, so rejections go first. Options to be Naked wait for the
        // peer's next request.
        if (!rej.empty()) {
            *answer = rej;
            return kConfRej;
        }
        if (!nak.empty()) {
            *answer = nak;
            return kConfNak;
        }
        return kConfAck;
    }
    void nakked(const std::vector<Opt> &o) override
    {
        for (const Opt &n : o)
            for (Opt &m : mine)
                if (m.type == n.type && n.type != 5)
                    m.val = n.val;
    }
    void up() override
    {
        link->my_pfc_ok = link->my_acfc_ok = false;
        // What is still in the list has been acknowledged; a rejected option was removed.
        for (const Opt &m : mine) {
            link->my_pfc_ok |= m.type == 7;
            link->my_acfc_ok |= m.type == 8;
        }
        say("RESULT lcp opened on %s: his accm %08x mru %d pfc %d acfc %d auth %04x/%02x", link->tty.c_str(),
            link->his_accm, link->his_mru, link->his_pfc, link->his_acfc, link->auth_proto, link->auth_algo);
        link->lcp_up = true;
        // The unit gets the agreed settings before any authentication packet is sent. With
        // authentication, chap_input calls link_up later.
        apply_link(*link);
        if (link->auth_proto == 0)
            link_up(*link);
    }
    void down() override { link->lcp_up = false; }
};

// ---- IPCP --------------------------------------------------------------------------------

void configure_interface(Link &l, uint32_t local, uint32_t remote);

struct Ipcp : Cp {
    Link *link = nullptr;
    uint32_t his_addr = 0, my_addr = 0;
    // The highest slot number the peer can receive, or -1 if he did not ask for compressed
    // headers.
    int his_vj_slots = -1;
    bool his_vj_cid = true;
    bool my_vj_acked = false;
    Ipcp()
    {
        name = "ipcp";
        proto = kIpcp;
    }
    void build()
    {
        mine.clear();
        my_addr = opt.local;
        Bytes a;
        put32(a, opt.local);
        mine.push_back({3, a});
        if (opt.vj >= 0) {
            // Protocol 002d, the highest slot number, and whether the slot number may be left out.
            // With --vj 15 the body is 00 2d 0f 01.
            Bytes v = {0x00, 0x2d, uint8_t(opt.vj), uint8_t(opt.vj_cid ? 1 : 0)};
            mine.push_back({2, v});
        }
    }
    uint8_t judge(const std::vector<Opt> &his, std::vector<Opt> *answer) override
    {
        std::vector<Opt> rej, nak;
        for (const Opt &o : his) {
            if (o.type == 3 && o.val.size() == 4) {
                uint32_t a = get32(o.val.data());
                // The peer asks us for an address. With --remote he is told that one and must ask
                // again; without it, 0 is stored as his address.
                if (a == 0 && opt.remote != 0) {
                    Bytes r;
                    put32(r, opt.remote);
                    nak.push_back({3, r});
                } else {
                    his_addr = a;
                }
            } else if (o.type == 2 && o.val.size() == 4 && get16(o.val.data()) == 0x002d && opt.vj >= 0) {
                his_vj_slots = o.val[2];
                his_vj_cid = o.val[3] != 0;
            } else {
                rej.push_back(o);
            }
        }
        if (!rej.empty()) {
            *answer = rej;
            return kConfRej;
        }
        if (!nak.empty()) {
            *answer = nak;
            return kConfNak;
        }
        return kConfAck;
    }
    void nakked(const std::vector<Opt> &o) override
    {
        // Only the address follows a Nak; the Van Jacobson option is sent again unchanged.
        for (const Opt &n : o)
            if (n.type == 3 && n.val.size() == 4) {
                my_addr = get32(n.val.data());
                for (Opt &m : mine)
                    if (m.type == 3)
                        m.val = n.val;
            }
    }
    void up() override
    {
        // This must be settled first, since configure_interface reads my_vj_acked. The option is
        // still in the list if the peer did not reject it.
        my_vj_acked = false;
        for (const Opt &m : mine)
            my_vj_acked |= m.type == 2;
        say("RESULT ipcp opened: local %s remote %s vj-out %d vj-in %d", ppp_client::ip_text(my_addr).c_str(),
            ppp_client::ip_text(his_addr).c_str(), his_vj_slots, my_vj_acked ? opt.vj : -1);
        configure_interface(*link, my_addr, his_addr);
    }
};

// ---- CCP ---------------------------------------------------------------------------------

void ccp_set_compressor(Link &l, bool transmit, const Bytes &option);

// Translates --ccp into the option as it goes on the wire, type and length included. An unknown
// method gives an empty result, and the request then carries no option.
Bytes ccp_option()
{
    std::string m = opt.ccp;
    size_t c = m.find(':');
    std::string kind = m.substr(0, c);
    int arg = c == std::string::npos ? 0 : std::atoi(m.c_str() + c + 1);
    if (kind == "bsd")
        return {21, 3, uint8_t(0x20 | arg)};
    // The upper half byte is the window size less 8 and the lower one the method, 8: deflate:15
    // gives 78. The draft variant differs only in its type number.
    if (kind == "deflate")
        return {26, 4, uint8_t(((arg - 8) << 4) | 8), 0};
    if (kind == "deflate-draft")
        return {24, 4, uint8_t(((arg - 8) << 4) | 8), 0};
    if (kind == "mppe") {
        // Any argument other than 40 selects the 128-bit key.
        uint8_t low = arg == 40 ? 0x20 : 0x40;
        // The first byte of the body is 1 for stateless mode, so mppe:128 gives 12 06 01 00 00 40.
        return {18, 6, uint8_t(opt.stateful ? 0 : 1), 0, 0, low};
    }
    return {};
}

// CCP has two independent directions. Our request names what we can decompress, and the peer's
// request what we may compress for him; want and his_opt hold them with type and length bytes.
struct Ccp : Cp {
    Link *link = nullptr;
    Bytes want;
    Bytes his_opt;
    Ccp()
    {
        name = "ccp";
        proto = kCcp;
    }
    void build()
    {
        want = ccp_option();
        mine.clear();
        // The two header bytes are skipped because encode_opts writes them again.
        if (!want.empty())
            mine.push_back({want[0], Bytes(want.begin() + 2, want.end())});
    }
    uint8_t judge(const std::vector<Opt> &his, std::vector<Opt> *answer) override
    {
        std::vector<Opt> rej;
        const Opt *match = nullptr;
        for (const Opt &o : his) {
            // With --ccp-receive-only every option of the peer is rejected, so our output stays
            // uncompressed while our own request still stands.
            bool same_kind = !want.empty() && o.type == want[0] && !opt.ccp_receive_only;
            if (same_kind && match == nullptr)
                match = &o;
            else
                rej.push_back(o);
        }
        // The peer has to ask again with only the option we share; the compressor is not set
        // before that.
        if (!rej.empty()) {
            *answer = rej;
            return kConfRej;
        }
        if (match == nullptr)
            return kConfAck;   // an empty request: nothing to compress with
        if (match->type == 18) {
            // MPPE: exactly the bits asked for (one key length, our mode).
            Bytes w(want.begin() + 2, want.end());
            // Both the key length and the stateless bit have to match, so the Nak carries our
            // complete value.
            if (match->val != w) {
                answer->push_back({18, w});
                return kConfNak;
            }
        }
        // Puts the header back in front, as set_compressor is given the option in its wire form.
        his_opt = {match->type, uint8_t(match->val.size() + 2)};
        his_opt.insert(his_opt.end(), match->val.begin(), match->val.end());
        // Compressed output needs the transmit state before our acknowledgement passes.
        ccp_set_compressor(*link, true, his_opt);
        return kConfAck;
    }
    void rejected_opts(const std::vector<Opt> &rej) override
    {
        Cp::rejected_opts(rej);
        say("RESULT ccp option rejected by the peer");
    }
    void nakked(const std::vector<Opt> &o) override
    {
        for (const Opt &n : o)
            for (Opt &m : mine)
                if (m.type == n.type)
                    m.val = n.val;
    }
    void up() override
    {
        int32_t f = 0;
        // kSetFlags replaces the whole word. The flags are read first so that those from LCP and
        // IPCP survive.
        ioc(link->ctl, kGetFlags, &f);
        set_int(link->ctl, kSetFlags, f | int32_t(SC_CCP_OPEN | SC_CCP_UP));
        say("RESULT ccp opened: out %s in %s", hex(his_opt).c_str(), hex(encode_opts(mine)).c_str());
    }
    void down() override
    {
        int32_t f = 0;
        ioc(link->ctl, kGetFlags, &f);
        // SC_CCP_OPEN stays set; only the compression itself is taken down.
        set_int(link->ctl, kSetFlags, f & ~int32_t(SC_CCP_UP));
    }
};

// One instance of each is enough, since the network phase runs only on the bundle's head.
Ipcp ipcp;
Ccp ccp;

void ccp_set_compressor(Link &l, bool transmit, const Bytes &option)
{
    Bytes o = option;
    if (!o.empty() && o[0] == 18) {
        // The MPPE keys are seen from the client side, which is ours: the send key is for the
        // compressor, the receive key for the decompressor.
        const Bytes &key = transmit ? mschap.master_send : mschap.master_recv;
        if (!have_mschap_keys)
            say("RESULT mppe without MS-CHAPv2 keys");
        // The key follows the 6 option bytes, 22 bytes in all. It is 16 bytes long even for
        // mppe:40.
        o.insert(o.end(), key.begin(), key.end());
    }
    if (int err = ppp_client::set_compressor(l.ctl, transmit, o))
        say("RESULT set compressor failed: %s", std::strerror(err));
}

// ---- What the links agreed, given to the units --------------------------------------------

void apply_link(Link &l)
{
    // The word is built from zero and replaces the old one, so SC_DEBUG has to be included again.
    // The IPCP and CCP flags are added later, on top of this.
    uint32_t flags = opt.debug ? SC_DEBUG : 0;
    if (l.his_pfc)
        flags |= SC_COMP_PROT;
    if (l.his_acfc)
        flags |= SC_COMP_AC;
    if (!l.my_acfc_ok)
        flags |= SC_REJ_COMP_AC;
    // Short sequence numbers need both sides: we asked for them and so did the peer.
    if (opt.multilink && opt.shortseq && l.his_ssnhf)
        flags |= SC_MP_SHORTSEQ_REQ;
    set_int(l.ctl, kSetFlags, int32_t(flags));
    // The peer's map rules what we escape on output, our own map what is expected on input.
    set_int(l.ctl, kSetAsyncMap, int32_t(l.his_accm));
    set_int(l.ctl, kSetRAsyncMap, int32_t(opt.accm));
    set_int(l.ctl, kSetMru, opt.mru > 0 ? opt.mru : 1500);
    // We must not send more than the peer said he can receive, so his MRU becomes our MTU.
    set_int(l.ctl, kSetMtu, l.his_mru);
}

void configure_interface(Link &l, uint32_t local, uint32_t remote)
{
    char name[16];
    std::snprintf(name, sizeof name, "ppp%d", l.unit);
    if (int err = ppp_client::configure(name, local, remote))
        say("RESULT address failed: %s", std::strerror(err));
    // 0x21 is the PPP protocol number of IPv4. Packets are let through only after the addresses
    // are set.
    ppp_client::set_npmode(l.ctl, 0x21, ppp_client::NPMODE_PASS);
    // Van Jacobson: what the peer can receive, and whether we take what it sends.
    int32_t f = 0;
    ioc(l.ctl, kGetFlags, &f);
    // IPCP may open more than once, so the three flags are cleared before being set from the
    // latest agreement.
    f &= ~int32_t(SC_COMP_TCP | SC_NO_TCP_CCID | SC_REJ_COMP_TCP);
    if (ipcp.his_vj_slots >= 0) {
        f |= SC_COMP_TCP;
        if (!ipcp.his_vj_cid)
            f |= SC_NO_TCP_CCID;
        set_int(l.ctl, kSetMaxCid, ipcp.his_vj_slots);
    }
    if (!ipcp.my_vj_acked)
        f |= SC_REJ_COMP_TCP;
    set_int(l.ctl, kSetFlags, f);
    // The input errors so far: what the line carried before the link came up (a peer's port
    // may put noise on it when it opens) apart from what came with the traffic.
    uint32_t v[14] = {};
    (void)ppp_client::ppp_stats(name, v);
    say("RESULT interface %s up %s -> %s ierrors %u", name, ppp_client::ip_text(local).c_str(),
        ppp_client::ip_text(remote).c_str(), v[2]);
}

// The network phase: on the bundle's head (or the single link).
void network_phase()
{
    // link_up must have set bundle before this runs.
    Link &b = *bundle;
    ipcp.link = &b;
    ipcp.build();
    cp_open(b, ipcp);
    if (!opt.ccp.empty()) {
        ccp.link = &b;
        ccp.build();
        int32_t f = 0;
        ioc(b.ctl, kGetFlags, &f);
        // The unit learns that CCP is being negotiated before the first request goes out.
        set_int(b.ctl, kSetFlags, f | int32_t(SC_CCP_OPEN));
        // Our request asks the peer to compress: the receive state must be there before its
        // acknowledgement arrives.
        if (!ccp.want.empty())
            ccp_set_compressor(b, false, ccp.want);
        cp_open(b, ccp);
    }
}

void link_up(Link &l)
{
    l.auth_done = true;
    // The network phase waits for the slowest link. Each earlier one returns here, and the last
    // goes on for all of them.
    for (const Link &x : links)
        if (!x.auth_done)
            return;
    if (opt.multilink) {
        int32_t idx = 0;
        ioc(links[0].ctl, kAttach, &idx);
        // Both links join under the index that attaching the first one left in idx. The first link
        // goes first and is the head; if it fails, the second is not tried.
        if (ioc(links[0].ctl, kJoin, &idx) < 0 || ioc(links[1].ctl, kJoin, &idx) < 0)
            say("RESULT join failed");
        else
            say("RESULT bundle formed: head ppp%d index %d", links[0].unit, idx);
    } else {
        int32_t idx = 0;
        ioc(links[0].ctl, kAttach, &idx);
    }
    bundle = &links[0];
    network_phase();
}

// ---- Authentication as the peer -----------------------------------------------------------

void chap_input(Link &l, uint8_t code, uint8_t id, const uint8_t *data, size_t n)
{
    // The first byte gives the length of the challenge, which must fit in the rest of the packet.
    // The peer's name behind it is not used.
    if (code == 1 && n >= 1 && data[0] <= n - 1) {
        Bytes challenge(data + 1, data + 1 + data[0]);
        Bytes resp;
        if (l.auth_algo == 0x81) {
            // The result is kept for two later steps: checking the success message and the MPPE
            // keys of CCP.
            mschap = mschapv2_response(challenge, opt.chap_name, opt.chap_secret);
            have_mschap_keys = true;
            // 49 is the size of the value: 16 bytes of peer challenge, 8 reserved zeros, 24 of NT
            // response and 1 of flags.
            resp.push_back(49);
            resp.insert(resp.end(), mschap.peer_challenge.begin(), mschap.peer_challenge.end());
            resp.insert(resp.end(), 8, 0);
            resp.insert(resp.end(), mschap.nt_response.begin(), mschap.nt_response.end());
            resp.push_back(0);
        } else {
            // Plain CHAP hashes the packet's identifier, the secret and the challenge, in that
            // order.
            Bytes v = md5({Bytes{id}, bytes_of(opt.chap_secret), challenge});
            resp.push_back(uint8_t(v.size()));
            resp.insert(resp.end(), v.begin(), v.end());
        }
        Bytes nm = bytes_of(opt.chap_name);
        resp.insert(resp.end(), nm.begin(), nm.end());
        send_cp(l, kChap, 2, id, resp);
    } else if (code == 3) {
        std::string msg(reinterpret_cast<const char *>(data), n);
        if (l.auth_algo == 0x81) {
            std::string want = "S=";
            for (uint8_t c : mschap.expect_auth) {
                char t[3];
                std::snprintf(t, sizeof t, "%02X", c);
                want += t;
            }
            // "S=" and 20 bytes in upper-case hex make 42 characters. The message may go on after
            // them, so only these are compared.
            say("RESULT chap success, authenticator %s", msg.compare(0, 42, want) == 0 ? "verified" : "WRONG");
        } else {
            say("RESULT chap success");
        }
        link_up(l);
    } else if (code == 4) {
        // auth_done stays false, so the network phase does not start.
        say("RESULT chap failure");
    }
}

// ---- Input --------------------------------------------------------------------------------

void link_input(Link &l, const uint8_t *f, size_t n)
{
    // A single flag byte is no frame but a signal from the unit. It has to be tested before the
    // length check below, which would drop it.
    if (n == 1 && f[0] == 0x7e) {
        say("RESULT demand-dial wake-up");
        return;
    }
    // Four bytes of frame header and four of packet header. This also keeps n - 4 below from
    // wrapping around.
    if (n < 8)
        return;
    uint16_t proto = get16(f + 2);
    const uint8_t *cp = f + 4;
    uint8_t code = cp[0], id = cp[1];
    size_t len = get16(cp + 2);
    // The packet's own length decides; bytes behind it are padding and are ignored.
    if (len < 4 || len > n - 4)
        return;
    const uint8_t *data = cp + 4;
    size_t dn = len - 4;
    if (opt.verbose)
        say("<- %04x code %d id %d %s", proto, code, id, hex(Bytes(data, data + dn)).c_str());
    switch (proto) {
    case kLcp:
        if (code == kEchoReq) {
            Bytes d;
            // The reply carries our magic number in place of the peer's first four bytes and
            // returns the rest unchanged.
            put32(d, l.magic);
            if (dn > 4)
                d.insert(d.end(), data + 4, data + dn);
            send_cp(l, kLcp, kEchoRep, id, d);
            return;
        }
        if (code == kEchoRep)
            return;
        cp_input(l, *l.lcp, code, id, data, dn);
        return;
    case kChap:
        chap_input(l, code, id, data, dn);
        return;
    case kIpcp:
        // Before the bundle stands, or on its second link, the packet is dropped. A peer that
        // repeats his request gets through later.
        if (bundle == &l)
            cp_input(l, ipcp, code, id, data, dn);
        return;
    case kCcp:
        if (bundle != &l)
            return;
        if (code == kResetReq) {
            send_cp(l, kCcp, kResetAck, id, {});
            say("RESULT ccp reset request answered");
            return;
        }
        if (code == kResetAck) {
            say("RESULT ccp reset acknowledged");
            return;
        }
        cp_input(l, ccp, code, id, data, dn);
        return;
    default: {
        // Protocols we do not speak are rejected, as RFC 1661 asks.
        Bytes rej;
        put16(rej, proto);
        // At most 64 bytes of the rejected packet are returned, which keeps the answer short.
        rej.insert(rej.end(), cp, cp + (n - 4 > 64 ? 64 : n - 4));
        send_cp(l, kLcp, kProtoRej, 0x77, rej);
        return;
    }
    }
}

void retransmit(Link &l, Cp &cp)
{
    // Opened and Closed have nothing outstanding. The other three states still wait for an answer
    // to one of the two requests.
    if ((cp.st == St::ReqSent || cp.st == St::AckRcvd || cp.st == St::AckSent) && now_s() >= cp.next) {
        // Twenty repeats two seconds apart, then the protocol is closed: a silent peer is given up
        // after about 42 seconds.
        if (++cp.tries > 20) {
            say("RESULT %s gave up", cp.name);
            cp.st = St::Closed;
            return;
        }
        send_req(l, cp);
        // The new request has a new identifier, so the earlier acknowledgement no longer covers
        // it.
        if (cp.st == St::AckRcvd)
            cp.st = St::ReqSent;
    }
}

void print_stats(Link &l)
{
    std::string name = "ppp" + std::to_string(l.unit);
    uint32_t v[14];
    if (ppp_client::ppp_stats(name, v))
        say("RESULT stats %s ibytes %u ipackets %u ierrors %u obytes %u opackets %u oerrors %u vj %u %u %u %u %u %u "
            "%u %u",
            name.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13]);
    if (ppp_client::comp_stats(name, v))
        say("RESULT cstats %s comp %u/%u bytes %u/%u incomp %u/%u ratio %u decomp %u/%u bytes %u/%u incomp %u/%u",
            name.c_str(), v[1], v[3], v[0], v[2], v[5], v[4], v[6], v[8], v[10], v[7], v[9], v[12], v[11]);
    int32_t f = 0;
    ioc(l.ctl, kGetFlags, &f);
    say("RESULT flags %s %08x", name.c_str(), uint32_t(f));
}

bool parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it. At the end of the line it gives an
        // empty string, which the numeric options read as 0.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--tty")
            opt.ttys.push_back(next());
        else if (a == "--multilink")
            opt.multilink = true;
        else if (a == "--shortseq")
            opt.shortseq = true;
        else if (a == "--local")
            opt.local = ppp_client::ip(next());
        else if (a == "--remote")
            opt.remote = ppp_client::ip(next());
        else if (a == "--accm")
            opt.accm = uint32_t(std::strtoul(next(), nullptr, 16));
        else if (a == "--mru")
            opt.mru = std::atoi(next());
        else if (a == "--no-pfc")
            opt.pfc = false;
        else if (a == "--no-acfc")
            opt.acfc = false;
        else if (a == "--vj")
            opt.vj = std::atoi(next());
        else if (a == "--no-vj-cid")
            opt.vj_cid = false;
        else if (a == "--ccp")
            opt.ccp = next();
        else if (a == "--stateful")
            opt.stateful = true;
        else if (a == "--ccp-receive-only")
            opt.ccp_receive_only = true;
        else if (a == "--ccp-reset-after")
            opt.ccp_reset_after = std::atoi(next());
        else if (a == "--chap" || a == "--mschapv2") {
            opt.mschap = a == "--mschapv2";
            // Two separate statements, because each call of next() advances i: the name has to be
            // taken before the secret.
            opt.chap_name = next();
            opt.chap_secret = next();
        } else if (a == "--debug")
            opt.debug = true;
        else if (a == "--verbose")
            opt.verbose = true;
        else if (a == "--stats")
            opt.stats = true;
        else if (a == "--time")
            opt.time_s = std::atoi(next());
        else {
            std::fprintf(stderr, "ppp-testd: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // link_up joins links[0] and links[1], so a bundle needs exactly two lines.
    if (opt.ttys.empty() || (opt.multilink && opt.ttys.size() != 2)) {
        std::fprintf(stderr, "ppp-testd: one --tty (two with --multilink)\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv))
        return 2;
    // The handlers only set the flag. The loop sees it at the latest when the poll times out, so
    // the shutdown below still runs.
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    // The vector gets its final size before any Lcp takes the address of an element.
    links.resize(opt.ttys.size());
    std::vector<Lcp *> lcps;
    for (size_t i = 0; i < links.size(); i++) {
        Link &l = links[i];
        l.tty = opt.ttys[i];
        l.ttyfd = open_tty(l.tty);
        if (l.ttyfd < 0) {
            say("RESULT cannot open %s: %s", l.tty.c_str(), std::strerror(errno));
            return 1;
        }
        // Each link opens the control device for itself, and all later commands for its unit go
        // through this descriptor.
        l.ctl = clib_open("/dev/socket/pppmgr", PLAT_O_RDWR);
        if (l.ctl < 0) {
            say("RESULT cannot open the control device: %s", std::strerror(errno));
            return 1;
        }
        if (int err = ppp_client::tty_attach(l.ctl, l.ttyfd)) {
            say("RESULT tty attach failed: %s", std::strerror(err));
            return 1;
        }
        int32_t u = -1;
        ioc(l.ctl, kGetUnit, &u);
        l.unit = u;
        say("RESULT unit ppp%d on %s", u, l.tty.c_str());
        lcps.push_back(new Lcp(&l));
        l.lcp = lcps.back();
        // Set here already so that the LCP exchange is covered; apply_link writes the flags again
        // later.
        if (opt.debug)
            set_int(l.ctl, kSetFlags, int32_t(SC_DEBUG));
    }
    // Negotiation starts only after all lines are attached and have their units.
    for (Link &l : links)
        cp_open(l, *l.lcp);
    double start = now_s();
    bool reset_sent = false;
    uint8_t buf[70000];
    while (!stop_requested) {
        if (opt.time_s > 0 && now_s() - start > opt.time_s)
            break;
        // Built anew in each round, so revents is 0 even if the poll is interrupted and fills in
        // nothing.
        std::vector<struct pollfd> p;
        for (Link &l : links)
            p.push_back({l.ctl, POLLIN, 0});
        // The 200 ms limit keeps the retransmit timers and the --time check running on a quiet
        // line.
        int r = clib_poll(p.data(), p.size(), 200);
        if (r < 0 && errno != EINTR) {
            say("RESULT poll: %s", std::strerror(errno));
            break;
        }
        for (size_t i = 0; i < links.size(); i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            ssize_t n = clib_read(links[i].ctl, buf, sizeof buf);
            if (n == 0) {
                say("RESULT line ended on %s", links[i].tty.c_str());
                // The round is still finished; the loop ends at its next test.
                stop_requested = 1;
            } else if (n > 0) {
                link_input(links[i], buf, size_t(n));
            }
        }
        for (Link &l : links)
            retransmit(l, *l.lcp);
        if (bundle != nullptr) {
            retransmit(*bundle, ipcp);
            if (!opt.ccp.empty())
                retransmit(*bundle, ccp);
            // A decompression error asks the peer to reset its compressor.
            int32_t f = 0;
            // A fatal decompression error is left out, since resetting the compressor does not
            // mend it.
            if (ccp.st == St::Opened && ioc(bundle->ctl, kGetFlags, &f) == 0 && (f & int32_t(SC_DC_ERROR)) &&
                !(f & int32_t(SC_DC_FERROR))) {
                send_cp(*bundle, kCcp, kResetReq, ++ccp.id, {});
                say("RESULT ccp reset request sent (decompression error)");
            }
            // Sent once only. The seconds count from the start of the loop, not from the opening
            // of CCP, and if CCP opens later the request goes out then.
            if (!reset_sent && opt.ccp_reset_after >= 0 && ccp.st == St::Opened &&
                now_s() - start > opt.ccp_reset_after) {
                reset_sent = true;
                send_cp(*bundle, kCcp, kResetReq, ++ccp.id, {});
                say("RESULT ccp reset request sent");
            }
        }
    }
    // The counters are read while the control descriptors, and with them the units, are still
    // open.
    if (opt.stats)
        for (Link &l : links)
            print_stats(l);
    for (Link &l : links) {
        // A link whose LCP is down, or which the peer has ended, gets no Terminate-Request.
        if (l.lcp_up && !l.terminated)
            send_cp(l, kLcp, kTermReq, 99, {});
    }
    // Gives the Terminate-Requests time to leave on the serial lines before the descriptors are
    // closed.
    usleep(200000);
    for (Link &l : links)
        clib_close(l.ctl);
    say("RESULT done");
    return 0;
}

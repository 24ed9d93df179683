// PF_KEY messages for the key tool: building, parsing, names of protocols and algorithms, and
// the readable form of SAs and policies.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sys/netipsec/pfkey_wire.h"
#include "tools/pfkey/pfkey_cmd.h"
#include "tools/route/inet_text.h"

namespace pfkey_tool {

// Builds PF_KEY messages in a growing byte buffer, splits received ones into a table of extensions
// indexed by type, and turns that table into text. To send, construct a Msg, append extensions
// with ext, then call done, because the total length is known only then. To read, parse fills a
// Parsed that points into the caller's buffer, and describe_sa, describe_sp or describe formats it
// while that buffer is still alive. The first two fall back to describe when an extension they
// depend on is absent. The name tables serve both directions, text to number for input and number
// to text for output.
Msg::Msg(uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid) : b(SADB_MSG_SIZE, 0)
{
    struct sadb_msg_host h = {};
    h.version = PF_KEY_V2;
    h.type = type;
    h.satype = satype;
    h.seq = seq;
    h.pid = pid;
    sadb_msg_encode(b.data(), &h);
}

// The returned pointer goes into the vector, so fill the extension before calling ext again: a
// later resize may move the buffer and leave older pointers dangling.
uint8_t *Msg::ext(uint16_t type, size_t len)
{
    size_t at = b.size();
    // The rounded length, padding included, goes into the extension header, so a reader stepping
    // by that length lands on the next extension. A len of 20 takes 24 bytes, the last 4 of them
    // zero padding.
    size_t n = PFKEY_ALIGN8(len);
    b.resize(at + n, 0);
    sadb_ext_put_header(b.data() + at, n, type);
    return b.data() + at;
}

// Call after the last ext, since an extension appended later would not be counted. The result
// refers to the message's own buffer, so it must not outlive the Msg.
const Bytes &Msg::done()
{
    // The length field counts 8-byte units, not bytes: a 40-byte message stores 5. The rounding in
    // ext keeps the total divisible.
    put_le16(b.data(), SADB_MSG_LEN, PFKEY_UNITS(b.size()));
    return b;
}

// Nothing is copied out of the extensions: out keeps pointers into p, so that buffer must stay
// alive and unchanged while out is used. On false, out may be partly filled and should be ignored.
bool parse(const uint8_t *p, size_t len, Parsed *out)
{
    *out = Parsed{};
    // Must come before the decode, which reads a whole base header.
    if (len < SADB_MSG_SIZE)
        return false;
    struct sadb_msg_host h;
    sadb_msg_decode(p, &h);
    // The header's own length must match the byte count exactly, so a truncated message and one
    // with trailing bytes are both refused.
    if (PFKEY_UNUNIT(h.len) != len)
        return false;
    out->msg = p;
    out->len = len;
    out->type = h.type;
    out->error = h.error;
    out->satype = h.satype;
    out->reserved = h.reserved;
    out->seq = h.seq;
    out->pid = h.pid;
    size_t off = SADB_MSG_SIZE;
    uint16_t type;
    size_t extlen;
    // The iterator moves off past the extension it reports; zero ends the walk and a negative
    // result rejects the whole message.
    for (int r; (r = pfkey_ext_next(p, len, &off, &type, &extlen)) != 0;) {
        if (r < 0)
            return false;
        // Types beyond the table are skipped without an error, so an unknown extension doesn't
        // spoil the message. If a type occurs twice, the later one replaces the earlier.
        if (type < 32) {
            // off already stands after this extension, so stepping back by its length gives its
            // start, header included.
            out->ext[type] = p + off - extlen;
            out->extlen[type] = extlen;
        }
    }
    return true;
}

// Tries IPv4 first, then IPv6 with an optional numeric zone. On success sa is replaced by a
// zero-filled socket address of the exact size for its family; on failure it is left untouched.
bool address_from_text(const std::string &text, uint16_t port, Bytes *sa)
{
    uint8_t a[16];
    if (rtmsg::inet4_from_text(text, a)) {
        sa->assign(PFKEY_SIN_LEN, 0);
        (*sa)[PFKEY_SA_LEN] = PFKEY_SIN_LEN;
        (*sa)[PFKEY_SA_FAMILY] = PFKEY_AF_INET;
        // The port is stored in network byte order, unlike the IPv6 scope below, which is
        // little-endian.
        put_be16(sa->data(), PFKEY_SA_PORT, port);
        std::memcpy(sa->data() + PFKEY_SIN_ADDR, a, 4);
        return true;
    }
    std::string host = text;
    uint32_t scope = 0;
    size_t pct = host.find('%');
    // The zone is cut off before conversion because inet_pton doesn't take one. "fe80::1%3"
    // becomes host "fe80::1" with scope 3.
    if (pct != std::string::npos) {
        scope = static_cast<uint32_t>(std::strtoul(host.c_str() + pct + 1, nullptr, 10));
        host.resize(pct);
    }
    if (rtmsg::inet6_from_text(host, a)) {
        sa->assign(PFKEY_SIN6_LEN, 0);
        (*sa)[PFKEY_SA_LEN] = PFKEY_SIN6_LEN;
        (*sa)[PFKEY_SA_FAMILY] = PFKEY_AF_INET6;
        put_be16(sa->data(), PFKEY_SA_PORT, port);
        std::memcpy(sa->data() + PFKEY_SIN6_ADDR, a, 16);
        put_le32(sa->data(), PFKEY_SIN6_SCOPE_ID, scope);
        return true;
    }
    return false;
}

// An address counts as IPv4 or IPv6 only if its length byte also covers the full structure.
// Anything else is shown by its family and length numbers, so the caller always gets some text.
std::string address_text(const uint8_t *sa)
{
    char buf[64];
    if (sa[PFKEY_SA_FAMILY] == PFKEY_AF_INET && sa[PFKEY_SA_LEN] >= PFKEY_SIN_LEN) {
        const uint8_t *a = sa + PFKEY_SIN_ADDR;
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return buf;
    }
    if (sa[PFKEY_SA_FAMILY] == PFKEY_AF_INET6 && sa[PFKEY_SA_LEN] >= PFKEY_SIN6_LEN) {
        std::string t = rtmsg::inet6_text(sa + PFKEY_SIN6_ADDR);
        // Zero means no scope, so the suffix appears only for a nonzero one, in the same "%3" form
        // that address_from_text reads.
        if (uint32_t scope = get_le32(sa, PFKEY_SIN6_SCOPE_ID))
            t += "%" + std::to_string(scope);
        return t;
    }
    std::snprintf(buf, sizeof buf, "(family %u length %u)", sa[PFKEY_SA_FAMILY], sa[PFKEY_SA_LEN]);
    return buf;
}

namespace {

struct Name {
    int num;
    const char *name;
};

constexpr Name kSatypes[] = {{SADB_SATYPE_AH, "ah"}, {SADB_SATYPE_ESP, "esp"}, {SADB_X_SATYPE_IPCOMP, "ipcomp"},
                             {SADB_X_SATYPE_TCPSIGNATURE, "tcp"}};
// Lookup takes the first match, so where two names share a number the order matters: "aes-cbc" and
// "rijndael-cbc" are both accepted as input, but output shows "aes-cbc".
constexpr Name kEalgs[] = {{SADB_EALG_DESCBC, "des-cbc"},          {SADB_EALG_3DESCBC, "3des-cbc"},
                           {SADB_X_EALG_CAST128CBC, "cast128-cbc"}, {SADB_X_EALG_BLOWFISHCBC, "blowfish-cbc"},
                           {SADB_EALG_NULL, "null"},               {SADB_X_EALG_AESCBC, "aes-cbc"},
                           {SADB_X_EALG_AESCBC, "rijndael-cbc"},   {SADB_X_EALG_SKIPJACK, "skipjack"}};
constexpr Name kAalgs[] = {{SADB_AALG_MD5HMAC, "hmac-md5"},         {SADB_AALG_SHA1HMAC, "hmac-sha1"},
                           {SADB_X_AALG_SHA2_256, "hmac-sha256"},   {SADB_X_AALG_SHA2_384, "hmac-sha384"},
                           {SADB_X_AALG_SHA2_512, "hmac-sha512"},   {SADB_X_AALG_RIPEMD160HMAC, "hmac-ripemd160"},
                           {SADB_X_AALG_AES_XCBC_MAC, "aes-xcbc-mac"}, {SADB_X_AALG_MD5, "keyed-md5"},
                           {SADB_X_AALG_SHA, "keyed-sha1"},         {SADB_X_AALG_NULL, "null"}};
constexpr Name kCalgs[] = {{SADB_X_CALG_OUI, "oui"}, {SADB_X_CALG_DEFLATE, "deflate"}, {SADB_X_CALG_LZS, "lzs"}};
constexpr Name kUlprotos[] = {{255, "any"}, {1, "icmp"}, {6, "tcp"}, {17, "udp"}, {58, "icmp6"}, {4, "ip4"},
                              {41, "ip6"}, {47, "gre"}};
// Indexed directly by message type, so the order is fixed and a new name belongs at the position
// of its number: 3 is "add" and 10 is "dump".
constexpr const char *kMsgTypes[] = {"reserved", "getspi",  "update",   "add",       "delete",  "get",
                                     "acquire",  "register", "expire",  "flush",     "dump",    "promisc",
                                     "pchange",  "spdupdate", "spdadd", "spddelete", "spdget",  "spdacquire",
                                     "spddump",  "spdflush", "spdsetidx", "spdexpire", "spddelete2",
                                     "nat-t-new-mapping"};

template <size_t N>
int by_name(const Name (&table)[N], const std::string &name)
{
    for (const Name &n : table)
        if (name == n.name)
            return n.num;
    return -1;
}

// Returns null rather than "?" so that callers choose the fallback; describe_sp prints the bare
// protocol number instead.
template <size_t N>
const char *name_of(const Name (&table)[N], int num)
{
    for (const Name &n : table)
        if (n.num == num)
            return n.name;
    return nullptr;
}

// A space goes before every fourth byte except the first, so the six bytes 01 to 06 read "01020304
// 0506".
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        if (i != 0 && i % 4 == 0)
            s += ' ';
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string num(const char *label, unsigned long long v)
{
    return std::string(label) + std::to_string(v);
}

// A zero time stands for no limit or no event, hence the word instead of a number.
std::string when(uint64_t t)
{
    if (t == 0)
        return "never";
    return std::to_string(t);
}

// An absent extension gives an empty string, so callers can append the result without testing
// first.
std::string lifetime_line(const char *label, const uint8_t *lt)
{
    if (lt == nullptr)
        return "";
    return std::string("\t") + label + ": alloc=" + std::to_string(get_le32(lt, SADB_LIFETIME_ALLOCATIONS)) +
           " bytes=" + std::to_string(get_le64(lt, SADB_LIFETIME_BYTES)) +
           " addtime=" + std::to_string(get_le64(lt, SADB_LIFETIME_ADDTIME)) +
           " usetime=" + std::to_string(get_le64(lt, SADB_LIFETIME_USETIME)) + "\n";
}

// Shared by SAs and policy requests. An SA without the SA2 extension is passed in as 0 and so
// reads "any".
const char *mode_name(int mode)
{
    switch (mode) {
    case 0: return "any";
    case 1: return "transport";
    case 2: return "tunnel";
    default: return "?";
    }
}

const char *state_name(int s)
{
    switch (s) {
    case SADB_SASTATE_LARVAL: return "larval";
    case SADB_SASTATE_MATURE: return "mature";
    case SADB_SASTATE_DYING: return "dying";
    case SADB_SASTATE_DEAD: return "dead";
    default: return "?";
    }
}

// key may be null, in which case the line carries the algorithm name alone.
std::string key_line(const char *label, const char *alg, const uint8_t *key, size_t extlen)
{
    std::string s = std::string("\t") + label + ": " + alg;
    if (key != nullptr) {
        unsigned bits = get_le16(key, SADB_KEY_BITS);
        // The key length is given in bits, so 128 prints 16 bytes. The count is then capped by
        // what the extension holds, as the bit field comes from the message itself.
        size_t n = bits / 8;
        if (n > extlen - SADB_KEY_SIZE)
            n = extlen - SADB_KEY_SIZE;
        s += "  " + hex(key + SADB_KEY_SIZE, n);
    }
    return s + "\n";
}

std::string selector_side(const uint8_t *ext)
{
    const uint8_t *sa = sadb_address_sa(ext);
    std::string s = address_text(sa);
    unsigned plen = ext[SADB_ADDRESS_PREFIXLEN];
    // A prefix covering the whole address names a single host and is left out; the full width
    // depends on the family.
    unsigned full = sa[PFKEY_SA_FAMILY] == PFKEY_AF_INET6 ? 128 : 32;
    if (plen != full)
        s += "/" + std::to_string(plen);
    uint16_t port = pfkey_sa_port(sa);
    s += port == 0 ? "[any]" : "[" + std::to_string(port) + "]";
    return s;
}

const char *level_name(int l)
{
    switch (l) {
    case IPSEC_LEVEL_DEFAULT: return "default";
    case IPSEC_LEVEL_USE: return "use";
    case IPSEC_LEVEL_REQUIRE: return "require";
    case IPSEC_LEVEL_UNIQUE: return "unique";
    default: return "?";
    }
}

// Walks the variable-length requests packed behind the policy header, one output line each. A
// request without addresses leaves that field empty, as in "esp/transport//require".
std::string requests_text(const uint8_t *xpl, size_t len)
{
    std::string s;
    for (size_t off = SADB_X_POLICY_SIZE; off + SADB_X_IPSECREQUEST_SIZE <= len;) {
        const uint8_t *r = xpl + off;
        size_t rlen = get_le16(r, SADB_X_IPSECREQUEST_LEN);
        // A length below the fixed part could stall the loop, zero above all, and one beyond the
        // remaining bytes would read past the extension. Either ends the walk, keeping the lines
        // already built.
        if (rlen < SADB_X_IPSECREQUEST_SIZE || rlen > len - off)
            return s + "\t(malformed request)\n";
        int proto = get_le16(r, SADB_X_IPSECREQUEST_PROTO);
        // These are IP protocol numbers, not the SA type numbers of kSatypes, so satype_name can't
        // be used here.
        const char *pname = proto == 50 ? "esp" : proto == 51 ? "ah" : proto == 108 ? "ipcomp" : "?";
        s += std::string("\t") + pname + "/" + mode_name(r[SADB_X_IPSECREQUEST_MODE]) + "/";
        if (rlen > SADB_X_IPSECREQUEST_SIZE) {
            const uint8_t *src = r + SADB_X_IPSECREQUEST_SIZE;
            if (src[PFKEY_SA_LEN] >= 2 && src[PFKEY_SA_LEN] < rlen - SADB_X_IPSECREQUEST_SIZE)
                s += address_text(src) + "-" + address_text(src + src[PFKEY_SA_LEN]);
        }
        int level = r[SADB_X_IPSECREQUEST_LEVEL];
        s += std::string("/") + level_name(level);
        // The request id is shown just for the unique level, as in "unique:5".
        if (level == IPSEC_LEVEL_UNIQUE)
            s += ":" + std::to_string(get_le16(r, SADB_X_IPSECREQUEST_REQID));
        s += "\n";
        off += rlen;
    }
    return s;
}

}  // namespace

int satype_by_name(const std::string &name) { return by_name(kSatypes, name); }
const char *satype_name(int satype)
{
    const char *n = name_of(kSatypes, satype);
    return n != nullptr ? n : "?";
}
int ealg_by_name(const std::string &name) { return by_name(kEalgs, name); }
int aalg_by_name(const std::string &name) { return by_name(kAalgs, name); }
int calg_by_name(const std::string &name) { return by_name(kCalgs, name); }
const char *ealg_name(int alg)
{
    const char *n = name_of(kEalgs, alg);
    return n != nullptr ? n : "?";
}
const char *aalg_name(int alg)
{
    const char *n = name_of(kAalgs, alg);
    return n != nullptr ? n : "?";
}
const char *calg_name(int alg)
{
    const char *n = name_of(kCalgs, alg);
    return n != nullptr ? n : "?";
}

// Table names are tried first, then a decimal number from 0 to 255. "tcp" gives 6 and "50" gives
// 50, while "256" and "6x" give -1.
int ulproto_by_name(const std::string &name)
{
    int n = by_name(kUlprotos, name);
    if (n >= 0)
        return n;
    char *end = nullptr;
    long v = std::strtol(name.c_str(), &end, 10);
    // The empty check is needed because strtol on "" also stops at the terminator and would pass
    // as protocol 0.
    return !name.empty() && *end == '\0' && v >= 0 && v <= 255 ? static_cast<int>(v) : -1;
}

const char *msgtype_name(int type)
{
    return type >= 0 && type < static_cast<int>(sizeof kMsgTypes / sizeof kMsgTypes[0]) ? kMsgTypes[type] : "?";
}

// Quoted text is taken byte for byte without its quotes and without escapes. Otherwise 0x and an
// even number of hex digits are needed: "0x0a1B" gives the bytes 0a and 1b. Use key only when the
// result is true, since a bad digit can leave earlier bytes in it.
bool key_from_text(const std::string &text, Bytes *key)
{
    key->clear();
    // The size test keeps a lone quote character from serving as both the opening and the closing
    // one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        key->assign(text.begin() + 1, text.end() - 1);
        return true;
    }
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    std::string h = text.substr(2);
    if (h.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        std::string byte = h.substr(i, 2);
        unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        key->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Both addresses and the SA extension are required, otherwise the general form is used. SA2 is
// optional, and its mode, request id and sequence print as "any", 0 and 0 when it is missing.
std::string describe_sa(const Parsed &p)
{
    const uint8_t *src = p.ext[SADB_EXT_ADDRESS_SRC], *dst = p.ext[SADB_EXT_ADDRESS_DST];
    const uint8_t *sa = p.ext[SADB_EXT_SA], *sa2 = p.ext[SADB_X_EXT_SA2];
    if (src == nullptr || dst == nullptr || sa == nullptr)
        return describe(p);
    std::string s = address_text(sadb_address_sa(src)) + " " + address_text(sadb_address_sa(dst)) + "\n";
    uint32_t spi = sadb_sa_spi_host(sa);
    char spibuf[48];
    std::snprintf(spibuf, sizeof spibuf, "spi=%u(0x%08x)", spi, spi);
    s += std::string("\t") + satype_name(p.satype) + " mode=" + mode_name(sa2 != nullptr ? sa2[SADB_X_SA2_MODE] : 0) +
         " " + spibuf + num(" reqid=", sa2 != nullptr ? get_le32(sa2, SADB_X_SA2_REQID) : 0) + "\n";
    // For IPComp the encryption field holds a compression algorithm, so it needs the other name
    // table, and no key lines are printed.
    if (p.satype == SADB_X_SATYPE_IPCOMP) {
        s += std::string("\tC: ") + calg_name(sa[SADB_SA_ENCRYPT]) + "\n";
    } else {
        // The line appears if either an algorithm or a key is present, so a key with algorithm 0
        // still shows.
        if (sa[SADB_SA_ENCRYPT] != 0 || p.ext[SADB_EXT_KEY_ENCRYPT] != nullptr)
            s += key_line("E", ealg_name(sa[SADB_SA_ENCRYPT]), p.ext[SADB_EXT_KEY_ENCRYPT],
                          p.extlen[SADB_EXT_KEY_ENCRYPT]);
        if (sa[SADB_SA_AUTH] != 0 || p.ext[SADB_EXT_KEY_AUTH] != nullptr)
            s += key_line("A", aalg_name(sa[SADB_SA_AUTH]), p.ext[SADB_EXT_KEY_AUTH], p.extlen[SADB_EXT_KEY_AUTH]);
    }
    char flags[32];
    std::snprintf(flags, sizeof flags, "0x%08x", get_le32(sa, SADB_SA_FLAGS));
    s += std::string("\tstate=") + state_name(sa[SADB_SA_STATE]) + num(" replay=", sa[SADB_SA_REPLAY]) +
         " flags=" + flags + num(" seq=", sa2 != nullptr ? get_le32(sa2, SADB_X_SA2_SEQUENCE) : 0) + "\n";
    s += lifetime_line("current", p.ext[SADB_EXT_LIFETIME_CURRENT]);
    s += lifetime_line("hard", p.ext[SADB_EXT_LIFETIME_HARD]);
    s += lifetime_line("soft", p.ext[SADB_EXT_LIFETIME_SOFT]);
    // Shown only for a nonzero encapsulation type. The ports come in separate extensions, and a
    // missing one prints as 0.
    if (const uint8_t *t = p.ext[SADB_X_EXT_NAT_T_TYPE]; t != nullptr && t[SADB_X_NAT_T_TYPE_TYPE] != 0) {
        unsigned sport = p.ext[SADB_X_EXT_NAT_T_SPORT] ? get_be16(p.ext[SADB_X_EXT_NAT_T_SPORT], 4) : 0;
        unsigned dport = p.ext[SADB_X_EXT_NAT_T_DPORT] ? get_be16(p.ext[SADB_X_EXT_NAT_T_DPORT], 4) : 0;
        s += num("\tnat-t type=", t[SADB_X_NAT_T_TYPE_TYPE]) + num(" sport=", sport) + num(" dport=", dport) + "\n";
    }
    // The header's reserved field is printed as the reference count, here and in describe_sp.
    s += num("\tsadb_seq=", p.seq) + num(" pid=", p.pid) + num(" refcnt=", p.reserved) + "\n";
    return s;
}

// Needs both selector addresses and the policy extension, otherwise it falls back to describe.
std::string describe_sp(const Parsed &p)
{
    const uint8_t *src = p.ext[SADB_EXT_ADDRESS_SRC], *dst = p.ext[SADB_EXT_ADDRESS_DST];
    const uint8_t *xpl = p.ext[SADB_X_EXT_POLICY];
    if (src == nullptr || dst == nullptr || xpl == nullptr)
        return describe(p);
    // The upper-layer protocol is read from the source address extension alone; the destination's
    // copy isn't consulted.
    int ul = src[SADB_ADDRESS_PROTO];
    const char *ulname = name_of(kUlprotos, ul);
    std::string s = selector_side(src) + " " + selector_side(dst) + " " +
                    (ulname != nullptr ? ulname : std::to_string(ul)) + "\n";
    int dir = xpl[SADB_X_POLICY_DIR];
    const char *dirname = dir == IPSEC_DIR_INBOUND ? "in" : dir == IPSEC_DIR_OUTBOUND ? "out" : "any";
    // Indexed by the policy type number, so the order matters, and the bound of 5 below must grow
    // with the list.
    static constexpr const char *kTypes[] = {"discard", "none", "ipsec", "entrust", "bypass"};
    int type = get_le16(xpl, SADB_X_POLICY_TYPE);
    s += std::string("\t") + dirname + " " + (type < 5 ? kTypes[type] : "?") + "\n";
    // Other policy types get no request lines, even if bytes follow the policy header.
    if (type == IPSEC_POLICY_IPSEC)
        s += requests_text(xpl, p.extlen[SADB_X_EXT_POLICY]);
    s += num("\tspid=", get_le32(xpl, SADB_X_POLICY_ID)) + num(" seq=", p.seq) + num(" pid=", p.pid) +
         num(" refcnt=", p.reserved) + "\n";
    // In a policy message the hard lifetime's two time fields are printed as lifetime and
    // validtime, and zero reads "never".
    if (const uint8_t *hard = p.ext[SADB_EXT_LIFETIME_HARD])
        s += "\tlifetime:" + when(get_le64(hard, SADB_LIFETIME_ADDTIME)) +
             " validtime:" + when(get_le64(hard, SADB_LIFETIME_USETIME)) + "\n";
    return s;
}

// The fallback for the two specialised forms, so it requires no extension and prints a line for
// each one it knows and finds. It must not call them back, or a message lacking their extensions
// would recurse forever.
std::string describe(const Parsed &p)
{
    std::string s = std::string(msgtype_name(p.type)) + " " + satype_name(p.satype) + num(" seq=", p.seq) +
                    num(" pid=", p.pid);
    if (p.error != 0)
        s += std::string(" errno=") + std::to_string(p.error) + " (" + std::strerror(p.error) + ")";
    s += "\n";
    if (p.ext[SADB_EXT_ADDRESS_SRC] != nullptr && p.ext[SADB_EXT_ADDRESS_DST] != nullptr)
        s += "\t" + address_text(sadb_address_sa(p.ext[SADB_EXT_ADDRESS_SRC])) + " " +
             address_text(sadb_address_sa(p.ext[SADB_EXT_ADDRESS_DST])) + "\n";
    if (const uint8_t *sa = p.ext[SADB_EXT_SA])
        s += num("\tspi=", sadb_sa_spi_host(sa)) + "\n";
    if (const uint8_t *prop = p.ext[SADB_EXT_PROPOSAL]) {
        // Combinations are fixed-size records after the proposal header. The bound asks for a
        // whole record, so a short tail is ignored.
        for (size_t off = SADB_PROP_SIZE; off + SADB_COMB_SIZE <= p.extlen[SADB_EXT_PROPOSAL]; off += SADB_COMB_SIZE) {
            const uint8_t *c = prop + off;
            s += std::string("\tproposal: auth=") + aalg_name(c[SADB_COMB_AUTH]) +
                 " enc=" + (p.satype == SADB_X_SATYPE_IPCOMP ? calg_name(c[SADB_COMB_ENCRYPT])
                                                             : ealg_name(c[SADB_COMB_ENCRYPT])) +
                 num(" bits=", get_le16(c, SADB_COMB_ENCRYPT_MINBITS)) + "-" +
                 std::to_string(get_le16(c, SADB_COMB_ENCRYPT_MAXBITS)) + "\n";
        }
    }
    // Both lists share one record layout; only the heading and the table that names the algorithm
    // id in the first byte differ.
    for (int t : {SADB_EXT_SUPPORTED_AUTH, SADB_EXT_SUPPORTED_ENCRYPT}) {
        const uint8_t *sup = p.ext[t];
        if (sup == nullptr)
            continue;
        s += t == SADB_EXT_SUPPORTED_AUTH ? "\tsupported auth:" : "\tsupported encryption:";
        for (size_t off = SADB_SUPPORTED_SIZE; off + SADB_ALG_SIZE <= p.extlen[t]; off += SADB_ALG_SIZE) {
            const uint8_t *a = sup + off;
            s += std::string(" ") + (t == SADB_EXT_SUPPORTED_AUTH ? aalg_name(a[0]) : ealg_name(a[0])) + "(" +
                 std::to_string(get_le16(a, SADB_ALG_MINBITS)) + "-" + std::to_string(get_le16(a, SADB_ALG_MAXBITS)) +
                 ")";
        }
        s += "\n";
    }
    s += lifetime_line("current", p.ext[SADB_EXT_LIFETIME_CURRENT]);
    s += lifetime_line("hard", p.ext[SADB_EXT_LIFETIME_HARD]);
    s += lifetime_line("soft", p.ext[SADB_EXT_LIFETIME_SOFT]);
    return s;
}

}  // namespace pfkey_tool

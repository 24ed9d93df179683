// The sysctl tool's tree walking, reading and writing.
#include "tools/sysctl/sysctl_tree.h"

#include "plat/byteorder.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>
#include <vector>

namespace sysctl_tool {

namespace {

// A listing may grow between the probe and the fetch; so many tries before giving up.
constexpr int fetch_tries = 4;

// Builds the request record that children() sends with CTL_QUERY. Zeroing the whole struct first
// means that only the version flag is set and no stale stack bytes travel with the request.
sysctlnode query_record()
{
    sysctlnode q;
    std::memset(&q, 0, sizeof(q));
    q.sysctl_flags = SYSCTL_VERS_1;
    return q;
}

// Works on a copy, so the caller's path stays usable. It appends either a child's number or a
// request number such as CTL_QUERY, which goes last in the name.
Name with(const Name &n, int last)
{
    Name out = n;
    out.push_back(last);
    return out;
}

// The root has an empty dotted name, so its children get no leading dot: "" and "kern" give
// "kern", while "kern" and "ostype" give "kern.ostype".
std::string join(const std::string &a, const char *b) { return a.empty() ? std::string(b) : a + "." + b; }

// Decides whether resolve() matches a part by number or by name. One leading minus is accepted, so
// "-1" counts as a number, while "" and a lone "-" do not.
bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The fallback form for values without a better one. Bytes appear in memory order, two digits
// each: 0x0a, 0xff gives "0x0aff", and an empty value gives just "0x".
std::string hex_bytes(const std::vector<uint8_t> &b)
{
    std::string s = "0x";
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof(two), "%02x", c);
        s += two;
    }
    return s;
}

// Records the tool knows, shown field by field: 32- or 64-bit counters in order. A field
// with a count of more than one is a table indexed by number, of which only the nonzero
// entries are shown, by the names given (by number beyond them).
struct RecordField {
    const char *name;
    size_t width;                        // 4 or 8
    size_t count;                        // 1, or the entries of a table
    std::vector<const char *> entries;   // names of the first entries of a table
};
// Ties a dotted name to its layout. The fields are packed in order without gaps, so their widths
// times counts must add up to the exact length of the value.
struct KnownRecord {
    const char *dotted;
    std::vector<RecordField> fields;
};

// The table is built on the first call and shared afterwards. format_value() looks it up by exact
// dotted name, so an entry must be spelled as the names from the root join up.
const std::vector<KnownRecord> &known_records()
{
    static const std::vector<KnownRecord> records = {
        {"kern.mbuf.stats",
         {{"mbufs", 4, 1, {}},
          {"clusters", 4, 1, {}},
          {"spare", 4, 1, {}},
          {"clfree", 4, 1, {}},
          {"drops", 4, 1, {}},
          {"wait", 4, 1, {}},
          {"drain", 4, 1, {}},
          {"types", 4, 256, {"free", "data", "header", "soname", "soopts", "ftable", "control", "oobdata"}}}},
        {"net.route.stats",
         {{"badredirect", 8, 1, {}},
          {"dynamic", 8, 1, {}},
          {"newgateway", 8, 1, {}},
          {"unreach", 8, 1, {}},
          {"wildcard", 8, 1, {}}}},
    };
    return records;
}

// Reads a counter as little-endian. Any width other than 8 is taken as 4, and the caller must have
// checked that the bytes are there.
uint64_t counter(const uint8_t *p, size_t width)
{
    return width == 8 ? get_le64(p, 0) : get_le32(p, 0);
}

// "{ name = value, table = { entry = value } }", or "" when the bytes do not fit the record.
std::string format_record(const KnownRecord &rec, const std::vector<uint8_t> &b)
{
    size_t size = 0;
    for (const RecordField &f : rec.fields)
        size += f.width * f.count;
    // An exact match is required, since a different length means a different layout and the
    // counters would be mislabelled. For kern.mbuf.stats that is 7 * 4 + 256 * 4 = 1052 bytes, for
    // net.route.stats 5 * 8 = 40.
    if (b.size() != size)
        return "";
    std::string out = "{ ";
    size_t off = 0;
    for (size_t i = 0; i < rec.fields.size(); i++) {
        const RecordField &f = rec.fields[i];
        if (i != 0)
            out += ", ";
        out += std::string(f.name) + " = ";
        if (f.count == 1) {
            out += std::to_string(counter(b.data() + off, f.width));
        } else {
            std::string list;
            // Zero entries are skipped but keep their index, so the names stay aligned. With entry
            // 1 at 12 and entry 9 at 3 the table reads "{ data = 12, 9 = 3 }", as only the first
            // eight entries have names.
            for (size_t k = 0; k < f.count; k++) {
                uint64_t v = counter(b.data() + off + k * f.width, f.width);
                if (v == 0)
                    continue;
                if (!list.empty())
                    list += ", ";
                list += (k < f.entries.size() ? std::string(f.entries[k]) : std::to_string(k)) + " = " +
                        std::to_string(v);
            }
            out += list.empty() ? "{ }" : "{ " + list + " }";
        }
        // Moves past the whole field, including table entries that were not shown, so the next
        // field starts at its own offset.
        off += f.width * f.count;
    }
    return out + " }";
}

}  // namespace

// Sends CTL_QUERY below the parent's path, first without a buffer to learn the length, then with
// one. On ENOMEM both steps are repeated, up to fetch_tries times, after which ENOMEM is returned.
// The output is replaced only on success, so a caller's vector is untouched by a failure.
int Tree::children(const Node *parent, std::vector<Node> *out)
{
    Name path = parent != nullptr ? parent->path : Name{};
    Name name = with(path, CTL_QUERY);
    sysctlnode q = query_record();
    std::vector<sysctlnode> recs;
    int error = 0;
    for (int attempt = 0; attempt < fetch_tries; attempt++) {
        size_t len = 0;
        error = call_(name, nullptr, &len, &q, sizeof(q));
        if (error != 0)
            return error;
        // Four spare records absorb children added between the two calls. With ten children
        // reported, the buffer holds fourteen, and the length is then restated in bytes for the
        // fetch.
        recs.resize(len / sizeof(sysctlnode) + 4);
        len = recs.size() * sizeof(sysctlnode);
        error = call_(name, recs.data(), &len, &q, sizeof(q));
        if (error == ENOMEM)
            continue;
        if (error != 0)
            return error;
        // Drops the spare records, which would otherwise show up as children with number 0 and no
        // name.
        recs.resize(len / sizeof(sysctlnode));
        break;
    }
    if (error != 0)
        return error;
    out->clear();
    for (const sysctlnode &r : recs) {
        Node n;
        n.rec = r;
        // Guarantees termination before the name is used as a C string by join() here and by the
        // comparison in resolve().
        n.rec.sysctl_name[SYSCTL_NAMELEN - 1] = '\0';
        n.path = with(path, r.sysctl_num);
        n.dotted = join(parent != nullptr ? parent->dotted : std::string(), n.rec.sysctl_name);
        out->push_back(n);
    }
    return 0;
}

// Fetches all descriptions below a parent with one CTL_DESCRIBE request and unpacks the
// variable-length records into a map keyed by node number. Children without a record are simply
// missing from the map.
int Tree::descriptions(const Node *parent, std::map<int, std::string> *out)
{
    Name name = with(parent != nullptr ? parent->path : Name{}, CTL_DESCRIBE);
    std::vector<uint8_t> buf;
    size_t len = 0;
    int error = 0;
    for (int attempt = 0; attempt < fetch_tries; attempt++) {
        len = 0;
        error = call_(name, nullptr, &len, nullptr, 0);
        if (error != 0)
            return error;
        // The extra 1024 bytes leave room for descriptions that appear after the probe. They also
        // keep the buffer non-empty when the probe reports zero.
        buf.assign(len + 1024, 0);
        len = buf.size();
        error = call_(name, buf.data(), &len, nullptr, 0);
        if (error != ENOMEM)
            break;
    }
    if (error != 0)
        return error;
    out->clear();
    for (size_t at = 0; at + SYSCTL_DESC_HDR <= len;) {
        int num = static_cast<int>(get_le32(buf.data(), at));
        uint32_t tl = get_le32(buf.data(), at + 8);
        // The text is padded to a multiple of four, so a length of 5 takes up 8 bytes after the
        // header. Widening to size_t before adding 3 keeps a huge length from wrapping in 32 bits
        // where size_t is wider.
        size_t rec = SYSCTL_DESC_HDR + ((static_cast<size_t>(tl) + 3) & ~size_t{3});
        if (tl == 0 || at + rec > len)
            break;  // a record that does not fit what came is not read past
        (*out)[num] = std::string(reinterpret_cast<const char *>(&buf[at + SYSCTL_DESC_HDR]),
                                  strnlen(reinterpret_cast<const char *>(&buf[at + SYSCTL_DESC_HDR]), tl));
        at += rec;
    }
    return 0;
}

// Walks down one dotted part at a time, listing the children of the current node at each step and
// picking one by number or name. Empty text and an empty part, as in "kern..ostype", give EINVAL,
// and an unknown name gives ENOENT. The output is written only when the whole path resolves.
int Tree::resolve(const std::string &text, Node *out)
{
    Node cur;
    bool at_root = true;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, '.')) {
        if (part.empty())
            return EINVAL;
        std::vector<Node> kids;
        int error = children(at_root ? nullptr : &cur, &kids);
        if (error != 0)
            return error;
        // Points into kids, which lasts for this round only, so the node is copied into cur before
        // the round ends.
        const Node *found = nullptr;
        bool numeric = all_digits(part);
        int num = numeric ? std::atoi(part.c_str()) : 0;
        for (const Node &k : kids)
            if (numeric ? k.rec.sysctl_num == num : part == k.rec.sysctl_name)
                found = &k;
        if (found == nullptr) {
            if (!numeric)
                return ENOENT;
            // A number the listing does not show (a child that takes any number).
            Node n;
            std::memset(&n.rec, 0, sizeof(n.rec));
            // Its real type is unknown, so it is treated as a record: read() shows its bytes, in
            // hex unless the dotted name has a known layout, and write() refuses it with EINVAL.
            n.rec.sysctl_flags = SYSCTL_VERS_1 | CTLTYPE_STRUCT;
            n.rec.sysctl_num = num;
            std::snprintf(n.rec.sysctl_name, sizeof(n.rec.sysctl_name), "%d", num);
            n.path = with(at_root ? Name{} : cur.path, num);
            n.dotted = join(at_root ? std::string() : cur.dotted, n.rec.sysctl_name);
            cur = n;
        } else {
            cur = *found;
        }
        at_root = false;
    }
    if (at_root)
        return EINVAL;
    *out = cur;
    return 0;
}

// Chooses the text form from the node's type and falls back to hex bytes when the value is too
// short for that type or the type has no form of its own. A three-byte integer therefore prints as
// hex instead of being read past its end.
std::string format_value(const sysctlnode &rec, const std::string &dotted, const std::vector<uint8_t> &b)
{
    bool hex = rec.sysctl_flags & CTLFLAG_HEX;
    char buf[64];
    switch (SYSCTL_TYPE(rec.sysctl_flags)) {
    case CTLTYPE_INT:
        if (b.size() >= 4) {
            auto v = static_cast<int32_t>(get_le32(b.data(), 0));
            // The hex flag shows the bit pattern without a sign: -1 prints as "0xffffffff" with it
            // and as "-1" without.
            std::snprintf(buf, sizeof(buf), hex ? "0x%" PRIx32 : "%" PRId32, hex ? static_cast<uint32_t>(v) : v);
            return buf;
        }
        break;
    case CTLTYPE_QUAD:
        if (b.size() >= 8) {
            auto v = static_cast<int64_t>(get_le64(b.data(), 0));
            std::snprintf(buf, sizeof(buf), hex ? "0x%" PRIx64 : "%" PRId64, hex ? static_cast<uint64_t>(v) : v);
            return buf;
        }
        break;
    case CTLTYPE_STRING:
        // Stops at the first NUL, or at the end of the value if there is none, so an unterminated
        // string is not overrun.
        return std::string(reinterpret_cast<const char *>(b.data()), strnlen(reinterpret_cast<const char *>(b.data()), b.size()));
    case CTLTYPE_STRUCT:
        if (dotted == "kern.clockrate" && b.size() >= 8) {
            std::snprintf(buf, sizeof(buf), "{ hz = %" PRId32 ", tick = %" PRId32 " }",
                          static_cast<int32_t>(get_le32(b.data(), 0)), static_cast<int32_t>(get_le32(b.data(), 4)));
            return buf;
        }
        for (const KnownRecord &known : known_records()) {
            if (dotted == known.dotted) {
                std::string text = format_record(known, b);
                // Empty text means the length did not fit the known layout, and the value then
                // falls through to the hex form below.
                if (!text.empty())
                    return text;
            }
        }
        return hex_bytes(b);
    default:
        break;
    }
    return hex_bytes(b);
}

int Tree::read(const Node &n, std::string *text)
{
    // The size first, then the value; a value that grew in between is asked for again (a
    // failed request need not say how large it is).
    std::vector<uint8_t> b;
    size_t len = 0;
    int error = 0;
    for (int attempt = 0; attempt < fetch_tries; attempt++) {
        len = 0;
        error = call_(n.path, nullptr, &len, nullptr, 0);
        if (error != 0)
            return error;
        b.assign(len, 0);
        len = b.size();
        // A zero-length value has no buffer to offer, so null is passed, and the result is
        // formatted from no bytes.
        error = call_(n.path, b.empty() ? nullptr : b.data(), &len, nullptr, 0);
        if (error != ENOMEM)
            break;
    }
    if (error != 0)
        return error;
    // Cuts the buffer to what was delivered, as a value may have shrunk since the probe. It is
    // never enlarged, so a larger reported length cannot add made-up zero bytes to the text.
    b.resize(len < b.size() ? len : b.size());
    *text = format_value(n.rec, n.dotted, b);
    return 0;
}

// Converts the text according to the node's type before any request is made, so bad input leaves
// the node unchanged. It then probes the old value's length and sends the new value in the same
// call that fetches the old one.
int Tree::write(const Node &n, const std::string &value, std::string *old_text)
{
    std::vector<uint8_t> nv;
    char *end = nullptr;
    switch (SYSCTL_TYPE(n.rec.sysctl_flags)) {
    case CTLTYPE_INT: {
        // strtoll reports overflow only through errno, which it does not reset on success, so it
        // has to be cleared first. Base 0 accepts "16", "0x10" and "020" as the same number.
        errno = 0;
        long long v = std::strtoll(value.c_str(), &end, 0);
        // The range covers both signed and unsigned 32-bit spellings. 4294967295 is accepted and
        // stored as the same bits as -1, which is how format_value() shows it without the hex
        // flag, while 4294967296 is refused.
        if (value.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > UINT32_MAX)
            return EINVAL;
        auto w = static_cast<uint32_t>(v);
        nv.assign(reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4);
        break;
    }
    case CTLTYPE_QUAD: {
        errno = 0;
        long long v = std::strtoll(value.c_str(), &end, 0);
        // Values are limited to the signed 64-bit range, because strtoll sets errno for anything
        // beyond it.
        if (value.empty() || *end != '\0' || errno != 0)
            return EINVAL;
        nv.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
        break;
    }
    case CTLTYPE_STRING:
        nv.assign(value.begin(), value.end());
        // The terminating NUL is part of the value sent, so setting an empty string still sends
        // one byte.
        nv.push_back(0);
        break;
    default:
        return EINVAL;  // nodes and records cannot be set from text
    }
    size_t oldlen = 0;
    int error = call_(n.path, nullptr, &oldlen, nullptr, 0);
    if (error != 0)
        return error;
    // One byte more than reported keeps the buffer non-empty, so data() is a real pointer even
    // when the old value has length zero.
    std::vector<uint8_t> old(oldlen + 1);
    oldlen = old.size();
    error = call_(n.path, old.data(), &oldlen, nv.data(), nv.size());
    if (error != 0)
        return error;
    old.resize(oldlen < old.size() ? oldlen : old.size());
    if (old_text != nullptr)
        *old_text = format_value(n.rec, n.dotted, old);
    return 0;
}

namespace {

// Prints one level and calls itself for each node that has children. Only a failed query of this
// level is returned. Failures further down are reported by the level above them, and its remaining
// siblings are still listed.
int list_below(Tree &t, const Node *top, const Options &o, std::ostream &out, std::ostream &err)
{
    std::vector<Node> kids;
    int error = t.children(top, &kids);
    if (error != 0)
        return error;
    std::map<int, std::string> descs;
    // Missing descriptions do not stop the listing. The lines are printed with nothing after the
    // colon, since looking up an absent number in the map yields an empty string.
    if (o.describe && t.descriptions(top, &descs) != 0)
        descs.clear();
    for (const Node &k : kids) {
        // Skipping happens before the descent, so a hidden node takes its whole subtree with it.
        if ((k.rec.sysctl_flags & CTLFLAG_HIDDEN) && !o.show_hidden)
            continue;
        // An alias is not followed, so the target's subtree is not printed under this name. The
        // arrow line is left out with -d and -n, where it would be neither a description nor a
        // value.
        if (k.rec.sysctl_flags & CTLFLAG_ALIAS) {
            if (!o.describe && !o.values_only)
                out << k.dotted << " -> " << k.rec.sysctl_alias << "\n";
            continue;
        }
        if (SYSCTL_TYPE(k.rec.sysctl_flags) == CTLTYPE_NODE) {
            if (o.describe)
                out << k.dotted << ": " << descs[k.rec.sysctl_num] << "\n";
            // The node's own description, if wanted, has been printed by now, which puts a parent
            // before its children.
            int e = list_below(t, &k, o, out, err);
            if (e != 0 && !o.quiet)
                err << "sysctl: " << k.dotted << ": " << std::strerror(e) << "\n";
            continue;
        }
        if (o.describe) {
            out << k.dotted << ": " << descs[k.rec.sysctl_num] << "\n";
            continue;
        }
        std::string v;
        int e = t.read(k, &v);
        if (e != 0) {
            // A handler that wants more of the name than the node's own cannot be listed, and a
            // dump with nothing in it (ENOENT) has nothing to show.
            if (e != EINVAL && e != ENOENT && !o.quiet)
                err << "sysctl: " << k.dotted << ": " << std::strerror(e) << "\n";
            continue;
        }
        if (o.values_only)
            out << v << "\n";
        else
            out << k.dotted << " = " << v << "\n";
    }
    return 0;
}

}  // namespace

// The entry point for callers outside this namespace. The recursion stays private, and an error
// from here means that the children of top itself could not be queried.
int list(Tree &t, const Node *top, const Options &o, std::ostream &out, std::ostream &err)
{
    return list_below(t, top, o, out, err);
}

}  // namespace sysctl_tool

namespace sysctl_tool {

namespace {

void usage(std::ostream &err)
{
    err << "usage: sysctl [-adhnq] [name[=value] ...]\n";
}

}  // namespace

// Parses the options, then either lists the whole tree or handles each name in turn. A failing
// name sets the exit status to 1 but does not stop the ones after it.
int run(Tree &t, int argc, char **argv, std::ostream &out, std::ostream &err)
{
    Options o;
    bool all = false;
    std::vector<std::string> items;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options end at the first name, so in "kern.ostype -n" the second word is taken as a
        // name. Letters may be combined, as in "-dn", and a lone "-" counts as a name.
        if (a.size() > 1 && a[0] == '-' && items.empty()) {
            for (size_t k = 1; k < a.size(); k++) {
                switch (a[k]) {
                case 'a': all = true; break;
                case 'd': o.describe = true; break;
                case 'n': o.values_only = true; break;
                case 'h': o.show_hidden = true; break;
                case 'q': o.quiet = true; break;
                default:
                    usage(err);
                    return 1;
                }
            }
            continue;
        }
        items.push_back(a);
    }
    if (items.empty()) {
        // The all flag matters only without names, because a named node with children has its
        // subtree listed anyway.
        if (!all) {
            usage(err);
            return 1;
        }
        int e = list(t, nullptr, o, out, err);
        if (e != 0) {
            err << "sysctl: " << std::strerror(e) << "\n";
            return 1;
        }
        return 0;
    }
    int status = 0;
    for (const std::string &item : items) {
        // Only the first equals sign separates, so "a=b=c" sets a to "b=c". Without one, find()
        // gives npos and substr() returns the whole item as the name.
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        Node n;
        int e = t.resolve(name, &n);
        if (e != 0) {
            err << "sysctl: " << name << ": " << std::strerror(e) << "\n";
            status = 1;
            continue;
        }
        if (eq != std::string::npos) {
            std::string old, now;
            e = t.write(n, item.substr(eq + 1), &old);
            if (e == 0)
                e = t.read(n, &now);
            if (e != 0) {
                err << "sysctl: " << name << ": " << std::strerror(e) << "\n";
                status = 1;
                continue;
            }
            out << n.dotted << ": " << old << " -> " << now << "\n";
            continue;
        }
        if (SYSCTL_TYPE(n.rec.sysctl_flags) == CTLTYPE_NODE) {
            e = list(t, &n, o, out, err);
        } else if (o.describe) {
            Node parent;
            std::map<int, std::string> descs;
            // Descriptions are fetched for all children of a parent, so the parent has to be found
            // first: for "kern.ostype" it is "kern", and for a name without a dot it is the root,
            // passed as null.
            size_t dot = n.dotted.rfind('.');
            if (dot == std::string::npos)
                e = t.descriptions(nullptr, &descs);
            else if ((e = t.resolve(n.dotted.substr(0, dot), &parent)) == 0)
                e = t.descriptions(&parent, &descs);
            if (e == 0)
                out << n.dotted << ": " << descs[n.rec.sysctl_num] << "\n";
        } else {
            std::string v;
            e = t.read(n, &v);
            if (e == 0)
                out << (o.values_only ? v : n.dotted + " = " + v) << "\n";
        }
        // Shared by the listing, description and read branches above, which leave their result in
        // e.
        if (e != 0) {
            err << "sysctl: " << name << ": " << std::strerror(e) << "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace sysctl_tool

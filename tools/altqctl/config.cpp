// Reading altqctl's configuration file. One statement a line, words separated by blanks, '#'
// to the end of a line is a comment:
//
//   interface IF [bandwidth RATE] [tbr RATE DEPTH] [DISCIPLINE [OPTIONS]]
//   class IF NAME PARENT|- [priority N] [bandwidth RATE|P%] [qlimit N] [rt|ls|ul M1 D M2 | M2] [FLAGS]
//   filter IF CLASS [family inet|inet6] [dst A[/LEN]] [src A[/LEN]] [dport N] [sport N] [proto P]
//                   [tos V[/MASK]] [flowlabel N] [gpi N] [ruleno N]
//   wfqweight IF QUEUE WEIGHT
//   conditioner IF
//   element IF NAME ACTION | tbmeter IF NAME RATE DEPTH IN OUT
//   trtcm IF NAME CIR CBS PIR PBS GREEN YELLOW RED [coloraware] | tswtcm IF NAME CIR PIR MS GREEN YELLOW RED
//   cfilter IF ELEMENT FILTER-WORDS
//
// ACTION: pass | drop | mark DSCP | next ELEMENT. DSCP: EF, AFxy, CSn, BE or 0..63. RATE: bits a
// second with K, M or G. Everything is checked here, so that a bad file changes nothing.
#include "config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace altqctl {

namespace {

// Cursor over the words of one configuration line. parse_config builds one per line by position,
// so the order of the fields matters. The statement functions take words from the left through it,
// and each helper below returns false after putting a message in *err. A failure can therefore be
// passed straight up, and && chains stop at the first bad word.
struct Reader {
    const std::string &file;
    int line;
    std::vector<std::string> w;
    // Index of the next unread word. Some callers advance it directly when they have already
    // looked at the word.
    size_t i = 0;
    std::string *err;

    // Also serves as the test for leftovers: a statement is accepted only if this is false once
    // its function returns.
    bool more() const { return i < w.size(); }
    // Needs more() to be true first, because the index is not checked here.
    const std::string &peek() const { return w[i]; }
    // Returns false every time, so that callers can write "return r.fail(...)". The message reads
    // file:line: text.
    bool fail(const std::string &m)
    {
        *err = file + ":" + std::to_string(line) + ": " + m;
        return false;
    }
    // Takes the next word. When the line has run out, *out is left alone and "what" names the
    // missing item in the message.
    bool word(std::string *out, const char *what)
    {
        if (!more())
            return fail(std::string("missing ") + what);
        *out = w[i++];
        return true;
    }
    // Takes a whole number within lo..hi, both ends included. Base 0 lets strtoll read C notation,
    // so 0x10 is 16 and 010 is 8. *out is written only on success.
    bool number(int64_t lo, int64_t hi, int64_t *out, const char *what)
    {
        std::string s;
        if (!word(&s, what))
            return false;
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it, so an old value would make a good
        // number look bad.
        errno = 0;
        long long v = std::strtoll(s.c_str(), &end, 0);
        // end == s.c_str() means no digits were found, and a character left at *end means trailing
        // text such as the "x" in "12x".
        if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi)
            return fail(std::string("bad ") + what + " \"" + s + "\"");
        *out = v;
        return true;
    }
    // number() for a field of a narrower type. The cast does not check anything, so lo and hi must
    // themselves fit in T.
    template <class T> bool num(T *out, int64_t lo, int64_t hi, const char *what)
    {
        int64_t v;
        if (!number(lo, hi, &v, what))
            return false;
        *out = static_cast<T>(v);
        return true;
    }
    // A rate with its suffix, in bits a second. Zero gets through here; callers that cannot take
    // it test for it themselves.
    bool rate(uint64_t *out, const char *what)
    {
        std::string s;
        if (!word(&s, what))
            return false;
        if (!parse_rate(s, out))
            return fail(std::string("bad ") + what + " \"" + s + "\"");
        return true;
    }
    // A rate that has to fit 32 bits: 4G is accepted, 5G is refused instead of being cut off by
    // the cast.
    bool rate32(uint32_t *out, const char *what)
    {
        uint64_t r;
        if (!rate(&r, what))
            return false;
        if (r > 0xffffffffu)
            return fail(std::string(what) + " too large");
        *out = static_cast<uint32_t>(r);
        return true;
    }
};

// Cuts the line at the first '#', even in the middle of a word, then splits on white space.
// Without a '#', find gives npos and substr keeps the whole line. Blank and comment lines give an
// empty vector, which parse_config skips.
std::vector<std::string> words_of(const std::string &line)
{
    std::string s = line.substr(0, line.find('#'));
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// Linear search, null when the interface has not been declared yet. The pointer goes into c->ifs,
// so use it within the current statement and not across the push_back of another interface.
IfConf *find_if(Config *c, const std::string &name)
{
    for (IfConf &f : c->ifs)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Sees the classes read so far, which is what forces a parent, or a filter's class, to stand
// earlier in the file.
const ClassConf *find_class(const IfConf &f, const std::string &name)
{
    for (const ClassConf &c : f.classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Sees the elements read so far. An element is added after its own actions are read, so it cannot
// find itself here.
const ElementConf *find_element(const IfConf &f, const std::string &name)
{
    for (const ElementConf &e : f.elements)
        if (e.name == name)
            return &e;
    return nullptr;
}

bool is_disc(const std::string &w)
{
    for (const char *d : {"cbq", "hfsc", "priq", "red", "rio", "blue", "fifoq", "wfq"})
        if (w == d)
            return true;
    return false;
}

// Reads the rest of the interface line as options, so the discipline has to come after bandwidth
// and tbr: a "bandwidth" following it is an unknown option. Values go straight into *f, which
// interface_line throws away on failure.
bool disc_options(Reader &r, IfConf *f)
{
    while (r.more()) {
        std::string k = r.w[r.i++];
        bool ok = true;
        if (k == "weight")
            ok = r.num(&f->weight, 1, 65536, "weight");
        else if (k == "inv_pmax")
            ok = r.num(&f->inv_pmax, 1, 65536, "inv_pmax");
        else if (k == "thmin")
            ok = r.num(&f->thmin, 1, 65536, "thmin");
        else if (k == "thmax")
            ok = r.num(&f->thmax, 1, 65536, "thmax");
        else if (k == "qlimit")
            ok = r.num(&f->qlimit, 0, 1 << 20, "qlimit");
        else if (k == "pkttime")
            ok = r.num(&f->pkttime, 1, 1000000, "pkttime");
        else if (k == "ecn")
            f->flags |= REDF_ECN;
        else if (k == "flowvalve")
            f->flags |= REDF_FLOWVALVE;
        else if (k == "cleardscp")
            f->flags |= RIOF_CLEARDSCP;
        else if (k == "low" || k == "medium" || k == "high") {
            // Three RIO parameter sets: low is index 0, medium 1, high 2. Each word takes three
            // numbers, minimum threshold, maximum threshold and inv_pmax, as in "low 10 30 10".
            struct redparams &p = f->rio[k == "low" ? 0 : k == "medium" ? 1 : 2];
            ok = r.num(&p.th_min, 1, 65536, "threshold") && r.num(&p.th_max, 1, 65536, "threshold") &&
                 r.num(&p.inv_pmax, 1, 65536, "inv_pmax");
            // Both thresholds come with the same word, so they can be compared at once. Equal
            // values are refused too.
            if (ok && p.th_max <= p.th_min)
                return r.fail("thresholds out of order: " + std::to_string(p.th_min) + " " + std::to_string(p.th_max));
        } else if (k == "maxpmark")
            ok = r.num(&f->maxpmark, 1, 1 << 30, "maxpmark");
        else if (k == "holdtime")
            ok = r.num(&f->holdtime, 1, 1 << 30, "holdtime");
        else if (k == "hash") {
            std::string h;
            ok = r.word(&h, "hash policy");
            if (ok && h == "dstaddr")
                f->hash = WFQ_HASH_DSTADDR;
            else if (ok && h == "srcport")
                f->hash = WFQ_HASH_SRCPORT;
            else if (ok && h == "full")
                f->hash = WFQ_HASH_FULL;
            else if (ok)
                return r.fail("unknown hash policy \"" + h + "\"");
        } else if (k == "nqueues")
            ok = r.num(&f->nqueues, 1, 2048, "nqueues");
        else if (k == "hiwat")
            ok = r.num(&f->qlimit, 1, 1 << 30, "hiwat");
        else
            return r.fail("unknown option \"" + k + "\"");
        // The helper that failed has already written the message.
        if (!ok)
            return false;
    }
    // Checked after the loop because thmin and thmax may come in either order. Both ranges start
    // at 1, so a 0 means the threshold was not given and there is nothing to compare. "thmin 30
    // thmax 10" fails here.
    if (f->thmin != 0 && f->thmax != 0 && f->thmax <= f->thmin)
        return r.fail("thresholds out of order: thmin " + std::to_string(f->thmin) + " thmax " + std::to_string(f->thmax));
    return true;
}

// Fills a local IfConf and adds it to the configuration as the last step, so a line that fails
// leaves no half-read interface behind.
bool interface_line(Reader &r, Config *c)
{
    std::string name;
    if (!r.word(&name, "interface name"))
        return false;
    // >= and not >, which leaves room for a terminating NUL in a buffer of ALTQ_IFNAMSIZ bytes.
    if (name.size() >= ALTQ_IFNAMSIZ)
        return r.fail("interface name too long");
    if (find_if(c, name) != nullptr)
        return r.fail("interface " + name + " given twice");
    IfConf f;
    f.name = name;
    f.line = r.line;
    while (r.more()) {
        std::string k = r.w[r.i++];
        if (k == "bandwidth") {
            if (!r.rate(&f.bandwidth, "bandwidth"))
                return false;
            if (f.bandwidth == 0)
                return r.fail("a bandwidth of 0");
        } else if (k == "tbr") {
            uint64_t rate;
            if (!r.rate(&rate, "regulator rate") || !r.num(&f.tbr_depth, 1, 0xffffffff, "regulator depth"))
                return false;
            // The regulator rate is kept in 32 bits, so this bound must be tested before the cast
            // below.
            if (rate == 0 || rate > 0xffffffffu)
                return r.fail("bad regulator rate");
            f.tbr_rate = static_cast<uint32_t>(rate);
        } else if (is_disc(k)) {
            // disc_options uses up the line, so the loop ends after this branch.
            f.disc = k;
            if (!disc_options(r, &f))
                return false;
        } else {
            return r.fail("unknown word \"" + k + "\"");
        }
    }
    // An explicit bandwidth of 0 was refused above, so 0 here means that none was given.
    if ((f.disc == "cbq" || f.disc == "hfsc" || f.disc == "priq") && f.bandwidth == 0)
        return r.fail(f.disc + " needs the interface's bandwidth");
    c->ifs.push_back(f);
    return true;
}

// Reads a service curve for rt, ls or ul. "rt 10M 20 2M" gives slopes 10000000 and 2000000 with a
// length of 20, while "ls 5M" gives a zero first slope, a zero length and a slope of 5000000. Two
// values are an error.
bool curve(Reader &r, Curve *cv)
{
    // M1 D M2, or M2 alone.
    std::vector<std::string> ws;
    // Collects up to three words that parse as rates and stops at the first that does not, such as
    // "ul" or "default", leaving it for class_line.
    while (r.more() && ws.size() < 3) {
        uint64_t v;
        if (!parse_rate(r.peek(), &v))
            break;
        ws.push_back(r.w[r.i++]);
    }
    uint64_t a = 0, b = 0, d = 0;
    if (ws.size() == 1) {
        // The result can be ignored: the loop above kept only words that parse_rate accepts.
        parse_rate(ws[0], &b);
    } else if (ws.size() == 3) {
        parse_rate(ws[0], &a);
        char *end = nullptr;
        d = std::strtoull(ws[1].c_str(), &end, 10);
        // The length got through the loop as a rate, but it has to be a plain decimal number:
        // "10K" stops at the K and is refused. A value too big for strtoull comes back as its
        // maximum and fails the range test.
        if (*end != '\0' || d > 0xffffffffu)
            return r.fail("bad curve length \"" + ws[1] + "\"");
        parse_rate(ws[2], &b);
    } else {
        return r.fail("a curve is M1 D M2 or M2");
    }
    if (a > 0xffffffffu || b > 0xffffffffu)
        return r.fail("curve slope too large");
    // Only the last slope has to be nonzero; a zero M1 is allowed.
    if (b == 0)
        return r.fail("a curve with a zero slope");
    *cv = Curve{static_cast<uint32_t>(a), static_cast<uint32_t>(d), static_cast<uint32_t>(b)};
    return true;
}

// Reads one class of a cbq, hfsc or priq interface. Words that belong to one discipline are tested
// together with it, so the wrong discipline ends in the "unknown word" message. The class is added
// only after the checks at the end.
bool class_line(Reader &r, Config *c)
{
    std::string ifname;
    if (!r.word(&ifname, "interface"))
        return false;
    IfConf *f = find_if(c, ifname);
    if (f == nullptr)
        return r.fail("no interface " + ifname + " before this line");
    if (f->disc != "cbq" && f->disc != "hfsc" && f->disc != "priq")
        return r.fail("interface " + ifname + " has no classes (" + (f->disc.empty() ? "none" : f->disc) + ")");
    ClassConf cl;
    cl.line = r.line;
    if (!r.word(&cl.name, "class name") || !r.word(&cl.parent, "parent class"))
        return false;
    if (find_class(*f, cl.name) != nullptr)
        return r.fail("class " + cl.name + " given twice");
    // A root is stored with an empty parent name. Any other parent must already be known, so the
    // first class of an interface has to be a root and parents precede their children in
    // f->classes.
    if (cl.parent == "-")
        cl.parent.clear();
    else if (find_class(*f, cl.parent) == nullptr)
        return r.fail("no parent class " + cl.parent + " before this line");
    bool cbq = f->disc == "cbq", hfsc = f->disc == "hfsc", priq = f->disc == "priq";
    while (r.more()) {
        std::string k = r.w[r.i++];
        bool ok = true;
        if (k == "priority")
            ok = r.num(&cl.priority, 0, priq ? PRIQ_MAXPRI - 1 : 7, "priority");
        else if (k == "bandwidth" && cbq) {
            std::string v;
            ok = r.word(&v, "bandwidth");
            // With a percent sign the share goes into percent, otherwise the value goes into rate.
            // The empty test guards back().
            if (ok && !v.empty() && v.back() == '%') {
                char *end = nullptr;
                cl.percent = std::strtod(v.c_str(), &end);
                // strtod stops at the percent sign for "25%", giving 25. With no number before the
                // sign it returns 0, which the range test refuses.
                if (*end != '%' || cl.percent <= 0 || cl.percent > 100)
                    return r.fail("bad bandwidth \"" + v + "\"");
            } else if (ok && (!parse_rate(v, &cl.rate) || cl.rate == 0)) {
                return r.fail("bad bandwidth \"" + v + "\"");
            }
        } else if (k == "maxburst" && cbq)
            ok = r.num(&cl.maxburst, 1, 1000, "maxburst");
        else if (k == "minburst" && cbq)
            ok = r.num(&cl.minburst, 1, 1000, "minburst");
        else if (k == "packetsize" && cbq)
            ok = r.num(&cl.packetsize, 64, 65535, "packetsize");
        else if (k == "qlimit")
            ok = r.num(&cl.qlimit, 0, cbq ? 200 : 1 << 20, "qlimit");
        else if ((k == "rt" || k == "ls" || k == "ul") && hfsc)
            ok = curve(r, k == "rt" ? &cl.rt : k == "ls" ? &cl.ls : &cl.ul);
        else if (k == "default")
            cl.flags |= cbq ? CBQCLF_DEFCLASS : HFCF_DEFAULTCLASS;
        else if (k == "control" && cbq)
            cl.flags |= CBQCLF_CTLCLASS;
        else if (k == "borrow" && cbq)
            cl.flags |= CBQCLF_BORROW;
        else if (k == "efficient" && cbq)
            cl.flags |= CBQCLF_EFFICIENT;
        else if (k == "prr" && cbq)
            cl.flags |= 0x10000;  // the root's scheduling inside a priority: no WRR
        else if (k == "red")
            cl.flags |= CBQCLF_RED;
        else if (k == "rio")
            cl.flags |= CBQCLF_RIO;
        else if (k == "ecn")
            cl.flags |= CBQCLF_ECN;
        else if (k == "cleardscp")
            cl.flags |= CBQCLF_CLEARDSCP;
        else if (k == "flowvalve" && cbq)
            cl.flags |= CBQCLF_FLOWVALVE;
        else
            return r.fail("unknown word \"" + k + "\" for a " + f->disc + " class");
        // Covers the helpers above, which have set the message already.
        if (!ok)
            return false;
    }
    // Zero rates and zero percentages were refused when read, so both being 0 means the bandwidth
    // word was left out.
    if (cbq && cl.rate == 0 && cl.percent == 0)
        return r.fail("a cbq class needs a bandwidth");
    // The first cbq class is necessarily a root, so any later class with "-" would be a second
    // one.
    if (cbq && cl.parent.empty() && !f->classes.empty())
        return r.fail("a second root class");
    // Priorities must be unique within a priq interface. Classes without a priority word share the
    // default value, so two of those collide as well.
    if (priq)
        for (const ClassConf &o : f->classes)
            if (o.priority == cl.priority)
                return r.fail("priority " + std::to_string(cl.priority) + " taken by " + o.name);
    f->classes.push_back(cl);
    return true;
}

// Reads A or A/LEN into addr and mask, in network byte order; an IPv4 address uses the first 4 of
// the 16 bytes. *family is 0 while undecided. The first address settles it, and a later one of the
// other family is refused.
bool address(Reader &r, int *family, uint8_t addr[16], uint8_t mask[16])
{
    std::string s;
    if (!r.word(&s, "address"))
        return false;
    int len = -1;
    size_t slash = s.find('/');
    if (slash != std::string::npos) {
        char *end = nullptr;
        len = static_cast<int>(std::strtol(s.c_str() + slash + 1, &end, 10));
        // The second test catches a slash with no digits after it.
        if (*end != '\0' || end == s.c_str() + slash + 1)
            return r.fail("bad prefix length in \"" + s + "\"");
        // inet_pton does not accept a prefix length, so it is cut off first.
        s.resize(slash);
    }
    // A colon occurs in every IPv6 address and in no IPv4 one, which is enough to choose the
    // parser.
    int fam = s.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(fam, s.c_str(), addr) != 1)
        return r.fail("bad address \"" + s + "\"");
    int bits = fam == AF_INET ? 32 : 128;
    // No prefix length means the single host: /32 or /128.
    if (len < 0)
        len = bits;
    if (len > bits)
        return r.fail("bad prefix length " + std::to_string(len));
    std::memset(mask, 0, 16);
    // Sets the leading len bits, highest bit of each byte first. For /20, bits 0 to 15 fill two
    // bytes with 0xff and bits 16 to 19 make the third 0xf0, giving 255.255.240.0.
    for (int b = 0; b < len; b++)
        mask[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    int want = fam == AF_INET ? ALTQ_FLOW_INET : ALTQ_FLOW_INET6;
    if (*family != 0 && *family != want)
        return r.fail("addresses of two families in one filter");
    *family = want;
    return true;
}

// Reads the match words of filter and cfilter in any order. Values are held in locals until the
// line ends, because the family decides which member of the union is filled and may be settled by
// the last word.
bool filter_words(Reader &r, FilterConf *fc)
{
    int family = 0;
    uint8_t dst[16] = {}, dmask[16] = {}, src[16] = {}, smask[16] = {};
    bool has_dst = false, has_src = false;
    int32_t ruleno = 0;
    uint16_t dport = 0, sport = 0;
    uint8_t proto = 0, tos = 0, tosmask = 0;
    uint32_t gpi = 0, flowlabel = 0;
    while (r.more()) {
        std::string k = r.w[r.i++];
        bool ok = true;
        if (k == "family") {
            std::string v;
            ok = r.word(&v, "family");
            if (ok && v == "inet")
                family = family == 0 || family == ALTQ_FLOW_INET ? ALTQ_FLOW_INET : -1;
            else if (ok && v == "inet6")
                family = family == 0 || family == ALTQ_FLOW_INET6 ? ALTQ_FLOW_INET6 : -1;
            else if (ok)
                return r.fail("unknown family \"" + v + "\"");
            // family becomes -1 when an earlier word had chosen the other one, as in "flowlabel 5
            // family inet".
            if (family < 0)
                return r.fail("two families in one filter");
        } else if (k == "dst") {
            ok = address(r, &family, dst, dmask);
            has_dst = true;
        } else if (k == "src") {
            ok = address(r, &family, src, smask);
            has_src = true;
        } else if (k == "dport" || k == "sport") {
            // Ports are kept in network byte order from here on, so they are copied below without
            // another conversion.
            uint16_t p;
            ok = r.num(&p, 1, 65535, "port");
            (k == "dport" ? dport : sport) = htons(p);
        } else if (k == "proto") {
            std::string v;
            ok = r.word(&v, "protocol");
            // Names stand for the IP protocol numbers; anything else has to be a number from 1 to
            // 255.
            if (ok && v == "tcp")
                proto = 6;
            else if (ok && v == "udp")
                proto = 17;
            else if (ok && v == "icmp")
                proto = 1;
            else if (ok && v == "icmp6")
                proto = 58;
            else if (ok) {
                char *end = nullptr;
                long p = std::strtol(v.c_str(), &end, 0);
                if (*end != '\0' || p < 1 || p > 255)
                    return r.fail("bad protocol \"" + v + "\"");
                proto = static_cast<uint8_t>(p);
            }
        } else if (k == "tos" || k == "tclass") {
            std::string v;
            ok = r.word(&v, "TOS");
            size_t slash = v.find('/');
            char *end = nullptr;
            long t = std::strtol(v.c_str(), &end, 0);
            long m = 0xff;
            // The mask is read only if the value ended exactly at the slash. For "0xb8/0xfc" the
            // first strtol stops at '/', giving 0xb8, and the second gives mask 0xfc. Without a
            // slash the mask stays 0xff. Trailing text leaves *end nonzero and is refused below.
            if (slash != std::string::npos && end == v.c_str() + slash)
                m = std::strtol(v.c_str() + slash + 1, &end, 0);
            if (*end != '\0' || t < 0 || t > 255 || m < 0 || m > 255)
                return r.fail("bad TOS \"" + v + "\"");
            tos = static_cast<uint8_t>(t);
            tosmask = static_cast<uint8_t>(m);
        } else if (k == "flowlabel") {
            // 0xfffff is the largest value of the 20-bit IPv6 flow label. The word implies inet6
            // if no family is settled yet, so an IPv4 address after it is refused.
            ok = r.num(&flowlabel, 1, 0xfffff, "flow label");
            if (family == 0)
                family = ALTQ_FLOW_INET6;
        } else if (k == "gpi") {
            ok = r.num(&gpi, 1, 0xffffffff, "SPI");
        } else if (k == "ruleno") {
            ok = r.num(&ruleno, INT32_MIN, INT32_MAX, "rule number");
        } else {
            return r.fail("unknown filter word \"" + k + "\"");
        }
        if (!ok)
            return false;
    }
    // Nothing on the line pointed to a family, so it is an IPv4 filter.
    if (family == 0)
        family = ALTQ_FLOW_INET;
    union altq_filter &f = fc->filter;
    // Clears the whole union, so that fields, masks and padding not set below are 0.
    std::memset(&f, 0, sizeof f);
    if (family == ALTQ_FLOW_INET) {
        f.v4.ff_ruleno = ruleno;
        f.v4.ff_flow.fi_len = sizeof(struct flowinfo_in);
        f.v4.ff_flow.fi_family = ALTQ_FLOW_INET;
        f.v4.ff_flow.fi_proto = proto;
        f.v4.ff_flow.fi_tos = tos;
        // The mask goes in with a nonzero TOS; otherwise value and mask are both 0, as when no tos
        // word is given.
        f.v4.ff_mask_tos = tos != 0 ? tosmask : 0;
        if (has_dst) {
            std::memcpy(&f.v4.ff_flow.fi_dst, dst, 4);
            std::memcpy(&f.v4.ff_mask_dst, dmask, 4);
        }
        if (has_src) {
            std::memcpy(&f.v4.ff_flow.fi_src, src, 4);
            std::memcpy(&f.v4.ff_mask_src, smask, 4);
        }
        f.v4.ff_flow.fi_dport = dport;
        f.v4.ff_flow.fi_sport = sport;
        // The SPI was read as a host number and is converted here, unlike the ports, which already
        // were.
        f.v4.ff_flow.fi_gpi = htonl(gpi);
    } else {
        f.v6.ff_ruleno = ruleno;
        f.v6.ff_flow6.fi6_len = sizeof(struct flowinfo_in6);
        f.v6.ff_flow6.fi6_family = ALTQ_FLOW_INET6;
        f.v6.ff_flow6.fi6_proto = proto;
        f.v6.ff_flow6.fi6_tclass = tos;
        f.v6.ff_mask_tclass = tos != 0 ? tosmask : 0;
        f.v6.ff_flow6.fi6_flowlabel = htonl(flowlabel);
        if (has_dst) {
            std::memcpy(f.v6.ff_flow6.fi6_dst, dst, 16);
            std::memcpy(f.v6.ff_mask_dst6, dmask, 16);
        }
        if (has_src) {
            std::memcpy(f.v6.ff_flow6.fi6_src, src, 16);
            std::memcpy(f.v6.ff_mask_src6, smask, 16);
        }
        f.v6.ff_flow6.fi6_dport = dport;
        f.v6.ff_flow6.fi6_sport = sport;
        f.v6.ff_flow6.fi6_gpi = htonl(gpi);
    }
    return true;
}

// Serves both filter and cfilter. The flag decides whether the second word names a class or a
// conditioner element, which list it must already be in, and which list receives the filter.
// Either name is stored in fc.cls.
bool filter_line(Reader &r, Config *c, bool conditioner)
{
    std::string ifname;
    FilterConf fc;
    fc.line = r.line;
    if (!r.word(&ifname, "interface") || !r.word(&fc.cls, conditioner ? "element" : "class"))
        return false;
    IfConf *f = find_if(c, ifname);
    if (f == nullptr)
        return r.fail("no interface " + ifname + " before this line");
    if (conditioner ? find_element(*f, fc.cls) == nullptr : find_class(*f, fc.cls) == nullptr)
        return r.fail(std::string("no ") + (conditioner ? "element " : "class ") + fc.cls + " before this line");
    if (!filter_words(r, &fc))
        return false;
    (conditioner ? f->cfilters : f->filters).push_back(fc);
    return true;
}

// Reads one action, which takes one word for pass and drop and two for mark and next. A "next"
// target must already exist, and an element cannot name itself, so chains of elements cannot form
// a loop.
bool action(Reader &r, const IfConf &f, Action *a)
{
    std::string k;
    if (!r.word(&k, "action"))
        return false;
    if (k == "pass") {
        a->code = TCACODE_PASS;
    } else if (k == "drop") {
        a->code = TCACODE_DROP;
    } else if (k == "mark") {
        std::string v;
        if (!r.word(&v, "DSCP"))
            return false;
        // ds receives the whole DS byte, with the code point already shifted left by 2.
        if (!parse_dscp(v, &a->ds))
            return r.fail("unknown DSCP \"" + v + "\"");
        a->code = TCACODE_MARK;
    } else if (k == "next") {
        if (!r.word(&a->next, "element"))
            return false;
        if (find_element(f, a->next) == nullptr)
            return r.fail("no element " + a->next + " before this line");
        a->code = TCACODE_HANDLE;
    } else {
        return r.fail("unknown action \"" + k + "\"");
    }
    return true;
}

// Reads the four element statements; kind is the statement's first word. The && chains follow the
// order of the words on the line, so reordering a chain changes the syntax. The element is added
// only when the whole line is good.
bool element_line(Reader &r, Config *c, const std::string &kind)
{
    std::string ifname;
    ElementConf e;
    e.line = r.line;
    if (!r.word(&ifname, "interface") || !r.word(&e.name, "element name"))
        return false;
    IfConf *f = find_if(c, ifname);
    // The conditioner statement has to come first, since it sets the flag tested here.
    if (f == nullptr || !f->conditioner)
        return r.fail("no conditioner on " + ifname + " before this line");
    if (find_element(*f, e.name) != nullptr)
        return r.fail("element " + e.name + " given twice");
    bool ok = true;
    if (kind == "element") {
        e.type = TCETYPE_ELEMENT;
        ok = action(r, *f, &e.action);
    } else if (kind == "tbmeter") {
        e.type = TCETYPE_TBMETER;
        // rate and depth describe the bucket; the two actions that follow are for traffic inside
        // and outside the profile, in that order.
        ok = r.rate32(&e.rate, "rate") && r.num(&e.depth, 1, 0xffffffff, "depth") && action(r, *f, &e.in) &&
             action(r, *f, &e.out);
        if (ok && e.rate == 0)
            return r.fail("a meter of rate 0");
    } else if (kind == "trtcm") {
        e.type = TCETYPE_TRTCM;
        // rate and depth hold the committed pair, prate and pdepth the peak pair.
        ok = r.rate32(&e.rate, "committed rate") && r.num(&e.depth, 1, 0xffffffff, "committed burst") &&
             r.rate32(&e.prate, "peak rate") && r.num(&e.pdepth, 1, 0xffffffff, "peak burst") &&
             action(r, *f, &e.green) && action(r, *f, &e.yellow) && action(r, *f, &e.red);
        // The one optional word, allowed only at the end of the line. Other leftovers are caught
        // below.
        if (ok && r.more() && r.peek() == "coloraware") {
            e.coloraware = true;
            r.i++;
        }
        if (ok && (e.rate == 0 || e.prate == 0))
            return r.fail("a marker rate of 0");
        // Equal rates are allowed.
        if (ok && e.prate < e.rate)
            return r.fail("peak rate below committed rate");
    } else {
        // Reached for tswtcm, the last of the four words parse_config sends here. It has an
        // averaging interval where trtcm has bursts.
        e.type = TCETYPE_TSWTCM;
        ok = r.rate32(&e.rate, "committed rate") && r.rate32(&e.prate, "peak rate") &&
             r.num(&e.interval, 1, 60000, "averaging interval") && action(r, *f, &e.green) &&
             action(r, *f, &e.yellow) && action(r, *f, &e.red);
        // A nonzero committed rate that does not exceed the peak rate also makes the peak rate
        // nonzero, so one zero test is enough.
        if (ok && (e.rate == 0 || e.prate < e.rate))
            return r.fail("peak rate below committed rate, or a rate of 0");
    }
    if (!ok)
        return false;
    // Tested before the push_back, so that a line with extra words adds no element.
    if (r.more())
        return r.fail("unexpected \"" + r.peek() + "\"");
    f->elements.push_back(e);
    return true;
}

}  // namespace

// Turns a decimal number with an optional K, M or G into bits a second. The suffixes are powers of
// ten: "1.5M" is 1.5 * 1e6 = 1500000. Returns false without touching *bits on an empty word, a
// negative number or an unknown suffix; zero is accepted.
bool parse_rate(const std::string &w, uint64_t *bits)
{
    if (w.empty())
        return false;
    char *end = nullptr;
    // Cleared first because strtod reports a range error through errno and leaves it alone
    // otherwise.
    errno = 0;
    double v = std::strtod(w.c_str(), &end);
    if (errno != 0 || end == w.c_str() || v < 0)
        return false;
    double mult = 1;
    std::string suffix(end);
    if (suffix == "K" || suffix == "k")
        mult = 1e3;
    else if (suffix == "M" || suffix == "m")
        mult = 1e6;
    else if (suffix == "G" || suffix == "g")
        mult = 1e9;
    else if (!suffix.empty())
        return false;
    double r = v * mult;
    // Just under 2^64, about 1.845e19, so the conversion below stays in range.
    if (r > 1.8e19)
        return false;
    *bits = static_cast<uint64_t>(r + 0.5);
    return true;
}

// Gives the DS byte, not the bare code point: the six bits are shifted past the two low bits used
// for ECN. EF is 46, stored as 184 (0xb8).
bool parse_dscp(const std::string &w, uint8_t *ds)
{
    int dscp = -1;
    if (w == "EF" || w == "ef")
        dscp = 46;
    else if (w == "BE" || w == "be")
        dscp = 0;
    else if ((w.size() == 4) && (w[0] == 'A' || w[0] == 'a') && (w[1] == 'F' || w[1] == 'f') && w[2] >= '1' &&
             w[2] <= '4' && w[3] >= '1' && w[3] <= '3')
        dscp = (w[2] - '0') * 8 + (w[3] - '0') * 2;
    else if (w.size() == 3 && (w[0] == 'C' || w[0] == 'c') && (w[1] == 'S' || w[1] == 's') && w[2] >= '0' && w[2] <= '7')
        dscp = (w[2] - '0') * 8;
    else {
        char *end = nullptr;
        long v = std::strtol(w.c_str(), &end, 0);
        // The empty test is needed because strtol on an empty word gives 0 with *end at the NUL,
        // which would pass as best effort.
        if (!w.empty() && *end == '\0' && v >= 0 && v <= 63)
            dscp = static_cast<int>(v);
    }
    // Still -1 means that no form matched or the number was out of range.
    if (dscp < 0)
        return false;
    *ds = static_cast<uint8_t>(dscp << 2);
    return true;
}

// Parses the whole text into a local Config and copies it to *out at the very end, so on failure
// the caller's configuration is unchanged and *err holds the message. Reading stops at the first
// bad line. Names are resolved while reading, which is why an interface, class or element must be
// declared before it is used.
bool parse_config(const std::string &text, const std::string &file, Config *out, std::string *err)
{
    Config c;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts blank and comment lines as well, so that messages carry the line's real position
        // in the file.
        n++;
        Reader r{file, n, words_of(line), 0, err};
        if (r.w.empty())
            continue;
        std::string k = r.w[r.i++];
        bool ok;
        if (k == "interface")
            ok = interface_line(r, &c);
        else if (k == "class")
            ok = class_line(r, &c);
        else if (k == "filter")
            ok = filter_line(r, &c, false);
        else if (k == "cfilter")
            ok = filter_line(r, &c, true);
        else if (k == "wfqweight") {
            std::string ifname;
            int q = 0, wgt = 0;
            ok = r.word(&ifname, "interface") && r.num(&q, 0, 2047, "queue") && r.num(&wgt, 1, 100000, "weight");
            // The search is made only if the words were good, which keeps the earlier message; f
            // is used below only when ok is still true.
            IfConf *f = ok ? find_if(&c, ifname) : nullptr;
            if (ok && (f == nullptr || f->disc != "wfq"))
                ok = r.fail("no wfq interface " + ifname + " before this line");
            if (ok)
                f->wfq_weights.push_back({q, wgt});
        } else if (k == "conditioner") {
            std::string ifname;
            ok = r.word(&ifname, "interface");
            IfConf *f = ok ? find_if(&c, ifname) : nullptr;
            if (ok && f == nullptr)
                ok = r.fail("no interface " + ifname + " before this line");
            if (ok)
                f->conditioner = true;
        } else if (k == "element" || k == "tbmeter" || k == "trtcm" || k == "tswtcm")
            ok = element_line(r, &c, k);
        else
            ok = r.fail("unknown statement \"" + k + "\"");
        if (!ok)
            return false;
        // Catches extra words after statements of fixed length, such as wfqweight and conditioner.
        if (r.more())
            return r.fail("unexpected \"" + r.peek() + "\"");
    }
    // Can be tested only after the last line, since the default class may be declared anywhere
    // after its interface. An interface with one of these disciplines and no classes fails too.
    // The message points to the interface's line.
    for (const IfConf &f : c.ifs) {
        if (f.disc == "cbq" || f.disc == "hfsc" || f.disc == "priq") {
            bool dflt = false;
            // The flag depends on the discipline, CBQCLF_DEFCLASS for cbq and HFCF_DEFAULTCLASS
            // for hfsc and priq. class_line makes the same choice when it sets it, and the two
            // must stay in step.
            for (const ClassConf &cl : f.classes)
                dflt = dflt || (cl.flags & (f.disc == "cbq" ? CBQCLF_DEFCLASS : HFCF_DEFAULTCLASS));
            if (!dflt) {
                *err = file + ":" + std::to_string(f.line) + ": interface " + f.name + " has no default class";
                return false;
            }
        }
    }
    *out = c;
    return true;
}

}  // namespace altqctl

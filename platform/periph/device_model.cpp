// The simulated device model, its wire form and the fixture-file parser.
#include "platform/periph/device_model.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

namespace periph {

// Alternate settings share their interface's number, so only setting 0 is listed: interface 0 with
// settings 0 and 1 plus interface 1 gives {0, 1}. configuration_descriptor uses the size of this
// list as its interface count.
std::vector<uint8_t> ConfigSpec::interface_numbers() const {
    std::vector<uint8_t> out;
    for (auto &i : interfaces)
        if (i.alt == 0) out.push_back(i.number);
    return out;
}

// Each string has a fixed index, and an empty one reports 0, which in USB means "no string". A
// device with only a serial number thus reports 0, 0 and 3. string_at maps the indexes back.
uint8_t DeviceSpec::string_index(int which) const {
    const std::string *s = which == 1 ? &manufacturer : which == 2 ? &product_name : &serial;
    return s->empty() ? 0 : uint8_t(which);
}

std::string DeviceSpec::string_at(uint8_t index) const {
    switch (index) {
    case 1: return manufacturer;
    case 2: return product_name;
    case 3: return serial;
    default: return {};
    }
}

// The first match wins if two configurations share a value. The pointer refers into configs, so it
// is good only until that vector changes.
const ConfigSpec *DeviceSpec::config(uint8_t value) const {
    for (auto &c : configs)
        if (c.value == value) return &c;
    return nullptr;
}

// The 18 bytes of a standard USB device descriptor, with 16-bit fields low byte first: vendor
// 0x0781 becomes 0x81, 0x07. The 64 is the packet size of endpoint 0.
std::vector<uint8_t> DeviceSpec::device_descriptor() const {
    return {18, 1, uint8_t(usb), uint8_t(usb >> 8), cls, subclass, protocol, 64,
            uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
            uint8_t(release), uint8_t(release >> 8), string_index(1), string_index(2), string_index(3),
            uint8_t(configs.size())};
}

// Returns the 9-byte header alone, but its total length also counts 9 bytes for each interface
// setting and 7 for each endpoint. One interface with two endpoints gives 9 + 9 + 14 = 32.
std::vector<uint8_t> DeviceSpec::configuration_descriptor(const ConfigSpec &c) const {
    size_t total = 9;
    for (auto &i : c.interfaces) total += 9 + 7 * i.endpoints.size();
    return {9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(c.interface_numbers().size()), c.value, 0,
            c.attributes, c.power};
}

// The order of the writes is the wire format, so a change here needs the same change in
// get_device. Each list is preceded by its count. Bus position, speed, active configuration,
// compat records and control scripts are not sent.
void put_device(wire::Writer &w, const DeviceSpec &d) {
    w.str(d.name).u16(d.vendor).u16(d.product).u16(d.release).u16(d.usb);
    w.u8(d.cls).u8(d.subclass).u8(d.protocol);
    w.str(d.manufacturer).str(d.product_name).str(d.serial);
    w.u32(uint32_t(d.configs.size()));
    for (auto &c : d.configs) {
        w.u8(c.value).u8(c.attributes).u8(c.power).u32(uint32_t(c.interfaces.size()));
        for (auto &i : c.interfaces) {
            w.u8(i.number).u8(i.alt).u8(i.cls).u8(i.subclass).u8(i.protocol).u32(uint32_t(i.endpoints.size()));
            for (auto &e : i.endpoints) w.u8(e.address).u8(e.attributes).u8(e.interval).u16(e.maxpacket);
        }
    }
}

// Configurations are appended, so d should start out empty. On false it may be partly filled and
// should not be used.
bool get_device(wire::Reader &r, DeviceSpec &d) {
    d.name = r.str();
    d.vendor = r.u16(); d.product = r.u16(); d.release = r.u16(); d.usb = r.u16();
    d.cls = r.u8(); d.subclass = r.u8(); d.protocol = r.u8();
    d.manufacturer = r.str(); d.product_name = r.str(); d.serial = r.str();
    uint32_t nc = r.u32();
    // Testing r.ok() on each round stops the loop once the input runs out, and the fixed cap
    // bounds the work whatever count the message claims.
    for (uint32_t k = 0; r.ok() && k < nc && k < 256; ++k) {
        ConfigSpec c;
        c.value = r.u8(); c.attributes = r.u8(); c.power = r.u8();
        uint32_t ni = r.u32();
        for (uint32_t j = 0; r.ok() && j < ni && j < 256; ++j) {
            InterfaceSpec i;
            i.number = r.u8(); i.alt = r.u8(); i.cls = r.u8(); i.subclass = r.u8(); i.protocol = r.u8();
            uint32_t ne = r.u32();
            for (uint32_t m = 0; r.ok() && m < ne && m < 32; ++m) {
                EndpointSpec e;
                e.address = r.u8(); e.attributes = r.u8(); e.interval = r.u8(); e.maxpacket = r.u16();
                i.endpoints.push_back(e);
            }
            c.interfaces.push_back(std::move(i));
        }
        d.configs.push_back(std::move(c));
    }
    return r.ok();
}

// get_instance reads these fields in the same order and widths; the two must change together.
void put_instance(wire::Writer &w, const usbd_device_instance_t &i) {
    w.u8(i.path).u8(i.devno).u16(i.generation).u32(i.ident.vendor).u32(i.ident.device).u32(i.ident.dclass);
    w.u32(i.ident.subclass).u32(i.ident.protocol).u32(i.config).u32(i.iface).u32(i.alternate);
}

// Reports no failure itself: the caller has to check r.ok() before relying on the result.
usbd_device_instance_t get_instance(wire::Reader &r) {
    usbd_device_instance_t i{};
    i.path = r.u8(); i.devno = r.u8(); i.generation = r.u16();
    i.ident.vendor = r.u32(); i.ident.device = r.u32(); i.ident.dclass = r.u32();
    i.ident.subclass = r.u32(); i.ident.protocol = r.u32();
    i.config = r.u32(); i.iface = r.u32(); i.alternate = r.u32();
    return i;
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The whole string
// must be a number: "12x" fails, though v has been set to 12 by then.
bool parse_number(const std::string &s, long &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    v = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

namespace {

// Splits a line into words; a word may be key="quoted text". '#' outside quotes ends the line.
bool split_words(const std::string &line, std::vector<std::string> &words) {
    std::string cur;
    // in_word is kept apart from cur so that a word written as "" still counts, although it has no
    // characters.
    bool in_word = false, quoted = false;
    for (char ch : line) {
        if (quoted) {
            // A closing quote does not end the word: serial="A B"C yields serial=A BC.
            if (ch == '"') quoted = false;
            else cur += ch;
            continue;
        }
        // This also applies in the middle of a word: key=a#b gives key=a, which is pushed after
        // the loop.
        if (ch == '#') break;
        if (ch == '"') { quoted = true; in_word = true; continue; }
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            if (in_word) words.push_back(cur), cur.clear(), in_word = false;
            continue;
        }
        cur += ch;
        in_word = true;
    }
    if (quoted) return false;
    if (in_word) words.push_back(cur);
    return true;
}

// Takes either "hex:" and exactly 16 digits, or up to 8 plain characters padded with zero bytes:
// "WINUSB" fills six bytes and leaves two zero.
bool parse_bytes8(const std::string &v, std::array<uint8_t, 8> &out) {
    out.fill(0);
    if (v.rfind("hex:", 0) == 0) {
        std::string h = v.substr(4);
        if (h.size() != 16) return false;
        for (size_t k = 0; k < 8; ++k) {
            long b;
            if (!parse_number("0x" + h.substr(2 * k, 2), b)) return false;
            out[k] = uint8_t(b);
        }
        return true;
    }
    if (v.size() > 8) return false;
    for (size_t k = 0; k < v.size(); ++k) out[k] = uint8_t(v[k]);
    return true;
}

// Appends to out, which may hold some bytes when this fails. An empty string succeeds with no
// bytes, so a control reply of "hex:" is a valid empty one.
bool parse_hex_data(const std::string &h, std::vector<uint8_t> &out) {
    if (h.size() % 2) return false;
    for (size_t k = 0; k < h.size(); k += 2) {
        long b;
        if (!parse_number("0x" + h.substr(k, 2), b)) return false;
        out.push_back(uint8_t(b));
    }
    return true;
}

// The key=value pairs of one fixture line. num and text remove each key they take, so whatever is
// left when done runs is a key the record does not know. Callers chain the calls with &&, so err
// holds the first failure.
struct Fields {
    std::map<std::string, std::string> kv;
    std::string err;
    // A missing key succeeds and leaves dst at its default. The range must fit dst's type, because
    // the value is cast to it after the check: 0 to 255 for a byte.
    bool num(const char *key, long lo, long hi, auto &dst) {
        auto it = kv.find(key);
        if (it == kv.end()) return true;
        long v;
        if (!parse_number(it->second, v) || v < lo || v > hi) {
            err = std::string("bad value for ") + key;
            return false;
        }
        dst = static_cast<std::remove_reference_t<decltype(dst)>>(v);
        kv.erase(it);
        return true;
    }
    // Returns true even without the key, only so that it can stand in the same && chain as num.
    bool text(const char *key, std::string &dst) {
        auto it = kv.find(key);
        if (it != kv.end()) dst = it->second, kv.erase(it);
        return true;
    }
    bool done() {
        if (kv.empty()) return true;
        err = "unknown key " + kv.begin()->first;
        return false;
    }
};

}  // namespace

// Records nest by order alone: a config belongs to the latest device, an interface to the latest
// config, an endpoint to the latest interface. Devices are appended to out, and those read before
// an error stay there.
bool parse_fixture(const std::string &text, std::vector<DeviceSpec> &out, std::string &err) {
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string &why) {
        err = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        std::vector<std::string> words;
        if (!split_words(line, words)) return fail("unterminated quote");
        if (words.empty()) continue;
        std::string kw = words[0];
        size_t first = 1;
        std::string name;
        if (kw == "device") {
            // The name is a bare word, so "device vendor=1" is reported as lacking one instead of
            // taking the pair as its name.
            if (words.size() < 2 || words[1].find('=') != std::string::npos) return fail("device needs a name");
            name = words[1];
            first = 2;
        }
        Fields f;
        for (size_t k = first; k < words.size(); ++k) {
            auto eq = words[k].find('=');
            if (eq == std::string::npos) return fail("expected key=value: " + words[k]);
            // Only the first '=' splits, so a value may contain others. A key given twice keeps
            // its last value.
            f.kv[words[k].substr(0, eq)] = words[k].substr(eq + 1);
        }
        bool ok = true;
        if (kw == "device") {
            DeviceSpec d;
            d.name = name;
            ok = f.num("vendor", 0, 0xffff, d.vendor) && f.num("product", 0, 0xffff, d.product) &&
                 f.num("class", 0, 255, d.cls) && f.num("subclass", 0, 255, d.subclass) &&
                 f.num("protocol", 0, 255, d.protocol) && f.num("release", 0, 0xffff, d.release) &&
                 f.num("usb", 0, 0xffff, d.usb) && f.text("manufacturer", d.manufacturer) &&
                 f.text("product_name", d.product_name) && f.text("serial", d.serial) &&
                 f.num("active", 0, 255, d.active) && f.num("speed", 0, 255, d.speed) &&
                 f.num("hub", 0, 127, d.hub) && f.num("port", 0, 255, d.port) && f.done();
            out.push_back(std::move(d));
        } else if (out.empty()) {
            // This test comes before the other record kinds because they all use out.back(), which
            // needs a device to exist.
            return fail(kw + " before any device");
        } else if (kw == "config") {
            ConfigSpec c;
            ok = f.num("value", 0, 255, c.value) && f.num("attributes", 0, 255, c.attributes) &&
                 f.num("power", 0, 255, c.power) && f.done();
            out.back().configs.push_back(c);
        } else if (kw == "interface") {
            // Guards the back() calls below, which are undefined on an empty vector.
            if (out.back().configs.empty()) return fail("interface before any config");
            InterfaceSpec i;
            ok = f.num("number", 0, 255, i.number) && f.num("alt", 0, 255, i.alt) && f.num("class", 0, 255, i.cls) &&
                 f.num("subclass", 0, 255, i.subclass) && f.num("protocol", 0, 255, i.protocol) && f.done();
            out.back().configs.back().interfaces.push_back(i);
        } else if (kw == "endpoint") {
            if (out.back().configs.empty() || out.back().configs.back().interfaces.empty())
                return fail("endpoint before any interface");
            EndpointSpec e;
            ok = f.num("address", 0, 255, e.address) && f.num("attributes", 0, 255, e.attributes) &&
                 f.num("maxpacket", 0, 0xffff, e.maxpacket) && f.num("interval", 0, 255, e.interval) && f.done();
            out.back().configs.back().interfaces.back().endpoints.push_back(e);
        } else if (kw == "msos") {
            ok = f.num("vendor_code", 0, 255, out.back().msos_vendor) && f.done();
        } else if (kw == "compat") {
            CompatFunction c;
            std::string id, sub;
            ok = f.num("interface", 0, 255, c.first_interface) && f.text("id", id) && f.text("sub", sub) && f.done();
            // Missing id or sub arrives here as an empty string and becomes eight zero bytes. The
            // message is given directly because f.err is empty when the fields themselves parsed.
            if (ok && (!parse_bytes8(id, c.id) || !parse_bytes8(sub, c.sub))) return fail("bad compat id");
            out.back().compat.push_back(c);
        } else if (kw == "control") {
            ControlScript s;
            std::string reply;
            ok = f.num("type", 0, 255, s.type) && f.num("request", 0, 255, s.request) &&
                 f.num("value", 0, 0xffff, s.value) && f.num("index", 0, 0xffff, s.index) && f.text("reply", reply) &&
                 f.done();
            if (!ok) break;
            // The three words stand for outcomes without data; other replies need the "hex:"
            // prefix. A missing reply is an empty string and is rejected as a bad one.
            if (reply == "stall") s.kind = ControlScript::Stall;
            else if (reply == "timeout") s.kind = ControlScript::Timeout;
            else if (reply == "error") s.kind = ControlScript::Error;
            else if (reply.rfind("hex:", 0) == 0 && parse_hex_data(reply.substr(4), s.data)) s.kind = ControlScript::Data;
            else return fail("bad control reply");
            out.back().controls.push_back(std::move(s));
        } else {
            return fail("unknown record " + kw);
        }
        if (!ok) return fail(f.err);
    }
    // This can be checked only after the whole text is read, since a device's config lines follow
    // its own line. The error therefore names the device, not a line.
    for (auto &d : out)
        if (d.configs.empty()) {
            err = "device " + d.name + " has no configuration";
            return false;
        }
    return true;
}

}  // namespace periph

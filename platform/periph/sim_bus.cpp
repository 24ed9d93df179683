// usbsim's bus: live devices, their instances and events, attachments, pipes and control
// transfers with scripted answers and injected failures.
#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/periph/sim.h"

namespace periph::sim {

// The local static is built on the first call, and the language guarantees that concurrent first
// calls still build just one. It hands out the object without locking, so callers take mu around
// their use of the shared maps.
Sim &sim() {
    static Sim s;
    return s;
}

// A field matches when the filter holds USBD_CONNECT_ANY or the same number, and all five must
// match. A filter with a vendor and four wildcards therefore accepts each interface of that
// vendor's devices.
bool match_ident(const usbd_device_ident_t &f, const usbd_device_instance_t &i) {
    auto m = [](uint32_t want, uint32_t have) { return want == USBD_CONNECT_ANY || want == have; };
    return m(f.vendor, i.ident.vendor) && m(f.device, i.ident.device) && m(f.dclass, i.ident.dclass) &&
           m(f.subclass, i.ident.subclass) && m(f.protocol, i.ident.protocol);
}

// Searches in the order the failures were added and uses up one count of the first match. An entry
// with a negative addr fits any address. The caller must hold mu.
Injection Sim::take_injection(const std::string &op, int addr) {
    for (auto it = injections.begin(); it != injections.end(); ++it) {
        if (it->op != op || (it->addr >= 0 && it->addr != addr)) continue;
        Injection got = *it;
        // With count=2 the first call leaves 1 and the second reaches 0 and erases the entry. The
        // copy above is needed because the erase destroys the original.
        if (--it->count <= 0) injections.erase(it);
        return got;
    }
    return {};
}

// One instance per interface (alternate 0) of the active configuration; an unconfigured
// device is one instance with the device's own class.
std::vector<usbd_device_instance_t> Sim::instances(const LiveDevice &d) const {
    std::vector<usbd_device_instance_t> out;
    usbd_device_instance_t base{};
    base.path = d.bus;
    base.devno = d.addr;
    base.generation = d.generation;
    base.ident.vendor = d.spec.vendor;
    base.ident.device = d.spec.product;
    const ConfigSpec *c = d.active ? d.spec.config(d.active) : nullptr;
    // Active value 0 and a value that no configuration has both end here. The instance then keeps
    // config and iface at the zero set by the initializer of base.
    if (!c) {
        base.ident.dclass = d.spec.cls;
        base.ident.subclass = d.spec.subclass;
        base.ident.protocol = d.spec.protocol;
        out.push_back(base);
        return out;
    }
    for (auto &i : c->interfaces) {
        // Alternate settings repeat the number of their interface, so without this test one
        // interface would be reported several times.
        if (i.alt != 0) continue;
        auto inst = base;
        inst.ident.dclass = i.cls;
        inst.ident.subclass = i.subclass;
        inst.ident.protocol = i.protocol;
        inst.config = c->value;
        inst.iface = i.number;
        out.push_back(inst);
    }
    return out;
}

// Sends the instances that pass the connection's filter and records them under its id. remove()
// replays that record instead of computing the instances again, because SelectConfig may have
// changed the active configuration in between. The caller holds mu.
void Sim::announce(LiveDevice &d, Conn &c) {
    for (auto &inst : instances(d)) {
        if (!match_ident(c.filter, inst)) continue;
        d.reported[c.id].push_back(inst);
        wire::Writer w;
        put_instance(w, inst);
        c.send(wire::EvInsert, 0, 0, w);
    }
}

std::string Sim::insert(const std::string &name, int bus, int addr) {
    auto spec = std::find_if(library.begin(), library.end(), [&](auto &d) { return d.name == name; });
    if (spec == library.end()) return "error unknown device " + name;
    // An address of 0 or below asks for the lowest free one: with 1 and 2 taken the loop stops at
    // 3. The loop has no upper bound itself; on a full bus it runs past the end and the range
    // check below refuses the result.
    if (addr <= 0) {
        addr = 1;
        while (devices.count({bus, addr})) ++addr;
    }
    if (addr >= USBD_MAX_DEVICES || bus < 0 || bus > 255) return "error bad address";
    if (devices.count({bus, addr})) return "error address in use";
    // Indexing creates the map entry, so the checks come first and a refused insertion leaves no
    // half-filled device behind.
    LiveDevice &d = devices[{bus, addr}];
    d.spec = *spec;
    d.bus = uint8_t(bus);
    d.addr = uint8_t(addr);
    // The generation tells this device from an earlier one at the same bus and address, which is
    // how old instances and handles are recognized.
    d.generation = next_generation++;
    // Only a negative value selects the first configuration; active=0 inserts the device
    // unconfigured.
    d.active = spec->active >= 0 ? uint8_t(spec->active) : spec->configs.front().value;
    for (auto &[id, c] : conns)
        if (c->callbacks) announce(d, *c);
    return "ok bus=" + std::to_string(bus) + " addr=" + std::to_string(addr);
}

// Tells each connection about exactly the instances it was sent before. Attachments and pipes to
// the device stay in their maps, and requests that resolve them through live_of find no device
// from then on.
std::string Sim::remove(int bus, int addr) {
    auto it = devices.find({bus, addr});
    if (it == devices.end()) return "error no device";
    for (auto &[id, insts] : it->second.reported) {
        auto c = conns.find(id);
        if (c == conns.end()) continue;
        for (auto &inst : insts) {
            wire::Writer w;
            put_instance(w, inst);
            c->second->send(wire::EvRemove, 0, 0, w);
        }
    }
    devices.erase(it);
    return "ok";
}

// Forgets what belongs to one connection; the caller holds mu. Device numbers are left alone,
// because rsrcdb clients use a new connection per request and their numbers must outlive it.
void Sim::drop_connection(int id) {
    conns.erase(id);
    std::erase_if(attachments, [&](auto &a) { return a.second.conn == id; });
    std::erase_if(pipes, [&](auto &p) { return p.second.conn == id; });
    for (auto &[k, d] : devices) d.reported.erase(id);
    // Raw devices and mounts of a block driver live as long as its connection.
    std::vector<std::string> gone;
    // The directories are collected first because erasing from the map inside the range loop would
    // invalidate its iterator.
    for (auto &[dir, m] : mounts)
        if (m.owner == id) gone.push_back(dir);
    for (auto &dir : gone) {
        remove_tree(host_path(dir));
        mounts.erase(dir);
    }
    std::erase_if(raw, [&](auto &r) { return r.second.owner == id; });
}

std::string Sim::stats() {
    std::ostringstream o;
    for (auto &[id, c] : conns) {
        int att = 0, pip = 0;
        // The comparison adds 1 for each attachment of this connection. Attachments whose device
        // has been removed still count until they are detached or the connection ends.
        for (auto &[h, a] : attachments) att += a.conn == id;
        for (auto &[h, p] : pipes) pip += p.conn == id;
        o << "conn id=" << id << " pid=" << c->pid << " callbacks=" << c->callbacks << " attached=" << att
          << " pipes=" << pip << "\n";
    }
    for (auto &[k, d] : devices)
        o << "device bus=" << int(d.bus) << " addr=" << int(d.addr) << " name=" << d.spec.name
          << " active=" << int(d.active) << " resets=" << d.resets << " pipe_resets=" << d.pipe_resets << "\n";
    for (auto &[name, minors] : devnos)
        for (int m : minors) o << "devno name=" << name << " minor=" << m << "\n";
    return o.str();
}

namespace {

// Keeps two kinds of failure apart: a nonzero ret fails the whole call and becomes the reply
// status, while a nonzero URB status travels inside a successful reply, as a stall does.
struct ControlResult {
    int ret = 0;           // what usbd_io returns
    uint32_t status = 0;   // URB status
    std::vector<uint8_t> data;
};

// Builds a USB string descriptor: a length byte that includes the two header bytes, type 3, then
// one little-endian 16-bit unit per input byte. "AB" gives 6, 3, 'A', 0, 'B', 0.
std::vector<uint8_t> utf16(const std::string &s) {
    std::vector<uint8_t> v{uint8_t(2 + 2 * s.size()), 3};
    for (char ch : s) v.push_back(uint8_t(ch)), v.push_back(0);
    return v;
}

// Answers from the device's spec when no script matched; anything it does not know stalls.
ControlResult builtin_answer(const LiveDevice &d, uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
    ControlResult r;
    const DeviceSpec &s = d.spec;
    if (type == 0x80 && req == 6) {
        // The high byte of value is the descriptor type and the low byte its index, so 0x0302 asks
        // for string 2. For type 2 the index is the position in configs, not the configuration
        // value.
        uint8_t dt = uint8_t(value >> 8), di = uint8_t(value);
        if (dt == 1) r.data = s.device_descriptor();
        else if (dt == 2 && di < s.configs.size()) r.data = s.configuration_descriptor(s.configs[di]);
        else if (dt == 3 && di == 0xEE && s.msos_vendor >= 0) {
            r.data = utf16("MSFT100");
            r.data.push_back(uint8_t(s.msos_vendor));
            r.data.push_back(0);
        } else if (dt == 3 && di == 0) r.data = {4, 3, 0x09, 0x04};
        else if (dt == 3 && !s.string_at(di).empty()) r.data = utf16(s.string_at(di));
        else r.status = USBD_STATUS_STALL;
        return r;
    }
    if (type == 0xC0 && s.msos_vendor >= 0 && req == s.msos_vendor && index == 4 && !s.compat.empty()) {
        // The header takes 16 bytes and each function 24: interface, a constant 1, two 8-byte ids
        // and 6 zero bytes. Two functions give 64, so the length bytes are 64 and 0. The function
        // count goes into header byte 8.
        uint32_t len = uint32_t(16 + 24 * s.compat.size());
        r.data = {uint8_t(len), uint8_t(len >> 8), 0, 0, 0x00, 0x01, 4, 0, uint8_t(s.compat.size()), 0, 0, 0, 0, 0, 0, 0};
        for (auto &f : s.compat) {
            r.data.push_back(f.first_interface);
            r.data.push_back(1);
            r.data.insert(r.data.end(), f.id.begin(), f.id.end());
            r.data.insert(r.data.end(), f.sub.begin(), f.sub.end());
            r.data.insert(r.data.end(), 6, 0);
        }
        return r;
    }
    r.status = USBD_STATUS_STALL;
    return r;
}

// An injected failure goes first, then the fixture's scripts, then the built-in answer. The caller
// holds mu.
ControlResult control(Sim &s, LiveDevice &d, bool sync_entry, uint8_t type, uint8_t req, uint16_t value,
                      uint16_t index) {
    ControlResult r;
    Injection inj = s.take_injection("io", d.addr);
    // The "sync" kind fails only the ordinary entry. A SyncControl request also uses up the count,
    // but passes the tests below and gets its normal answer.
    if (inj.kind == "sync" && !sync_entry) {
        r.ret = EBADF;
        return r;
    }
    if (inj.kind == "stall") { r.status = USBD_STATUS_STALL; return r; }
    if (inj.kind == "timeout") { r.status = USBD_STATUS_TIMEOUT; return r; }
    if (inj.kind == "error") { r.status = USBD_STATUS_CMP_ERR | USBD_STATUS_DNR; return r; }
    if (inj.err) { r.ret = inj.err; return r; }
    // The first script equal in type, request, value and index wins, even over a built-in answer.
    // A script for type 0x80, request 6, value 0x0100, index 0 replaces the device descriptor.
    for (auto &c : d.spec.controls) {
        if (c.type != type || c.request != req || c.value != value || c.index != index) continue;
        switch (c.kind) {
        case ControlScript::Stall: r.status = USBD_STATUS_STALL; break;
        case ControlScript::Timeout: r.status = USBD_STATUS_TIMEOUT; break;
        case ControlScript::Error: r.status = USBD_STATUS_CMP_ERR | USBD_STATUS_DNR; break;
        case ControlScript::Data: r.data = c.data; break;
        }
        return r;
    }
    return builtin_answer(d, type, req, value, index);
}

}  // namespace

// Requests of one library connection, served until it closes.
void serve_bus(std::shared_ptr<Conn> c) {
    // Runs on the connection's own thread. mu is released while waiting in recv_msg and held from
    // decoding to the last send of a request, so requests of different connections change the
    // state one at a time.
    Sim &s = sim();
    wire::Header h;
    std::vector<uint8_t> payload;
    while (wire::recv_msg(c->fd, h, payload)) {
        wire::Reader r(payload);
        wire::Writer out;
        int status = 0;
        std::unique_lock lk(s.mu);
        // Turns a handle into its device, or null when the handle belongs to another connection or
        // the device is gone. The generation check keeps an old handle from reaching a new device
        // at the same address.
        auto live_of = [&](uint32_t handle, Attachment **ap) -> LiveDevice * {
            auto a = s.attachments.find(handle);
            if (a == s.attachments.end() || a->second.conn != c->id) return nullptr;
            if (ap) *ap = &a->second;
            auto d = s.devices.find({a->second.bus, a->second.addr});
            if (d == s.devices.end() || d->second.generation != a->second.generation) return nullptr;
            return &d->second;
        };
        bool replay = false;
        switch (h.op) {
        case wire::Hello: {
            uint32_t flags = r.u32();
            c->callbacks = flags & 1;
            c->shared = flags & 2;
            // Initializers in braces are evaluated left to right, so these reads take the fields
            // in wire order; function arguments would not guarantee that.
            c->filter = {r.u32(), r.u32(), r.u32(), r.u32(), r.u32()};
            c->pid = pid_t(r.u32());
            replay = c->callbacks;
            break;
        }
        case wire::Attach: {
            auto inst = get_instance(r);
            auto d = s.devices.find({inst.path, inst.devno});
            if (!r.ok()) { status = EINVAL; break; }
            if (d == s.devices.end() || d->second.generation != inst.generation) { status = ENODEV; break; }
            // The failure is taken only after the instance proved current, so a stale attach does
            // not use up a count. An injection without an errno is consumed without effect.
            if (auto inj = s.take_injection("attach", inst.devno); inj.err) { status = inj.err; break; }
            // Only two exclusive attachments from different connections conflict. If either side
            // is shared, or the earlier attachment is this connection's own, the attach goes
            // ahead.
            bool busy = std::any_of(s.attachments.begin(), s.attachments.end(), [&](auto &a) {
                return a.second.bus == inst.path && a.second.addr == inst.devno &&
                       a.second.generation == inst.generation && a.second.conn != c->id &&
                       a.second.exclusive && !c->shared;
            });
            if (busy) { status = EBUSY; break; }
            // Attachments and pipes draw from the same counter.
            uint32_t handle = s.next_handle++;
            s.attachments[handle] = {c->id, inst.path, inst.devno, inst.generation, !c->shared};
            out.u32(handle);
            put_device(out, d->second.spec);
            break;
        }
        case wire::Detach: {
            uint32_t handle = r.u32();
            auto a = s.attachments.find(handle);
            if (a == s.attachments.end() || a->second.conn != c->id) { status = EINVAL; break; }
            if (auto inj = s.take_injection("detach", a->second.addr); inj.err) { status = inj.err; break; }
            // Pipes name their attachment by handle, so they go with it. An injected detach
            // failure leaves before this point and keeps both.
            std::erase_if(s.pipes, [&](auto &p) { return p.second.attachment == handle; });
            s.attachments.erase(a);
            break;
        }
        case wire::SelectConfig: {
            uint32_t handle = r.u32();
            uint8_t cfg = r.u8();
            LiveDevice *d = live_of(handle, nullptr);
            if (!d) { status = ENODEV; break; }
            if (auto inj = s.take_injection("select_config", d->addr); inj.err) { status = inj.err; break; }
            if (!d->spec.config(cfg)) { status = EINVAL; break; }
            // Only the stored value changes; no insert or remove events are sent for the new
            // interfaces.
            d->active = cfg;
            break;
        }
        case wire::Topology: {
            int bus = r.u8();
            // One 8-byte record per device address, so address 3 starts at byte 24. Addresses
            // without a device on this bus stay zero.
            std::vector<uint8_t> table(sizeof(usbd_bus_topology_ext_t), 0);
            for (auto &[k, d] : s.devices)
                if (d.bus == bus) {
                    table[8 * d.addr + 0] = d.spec.hub;
                    table[8 * d.addr + 1] = d.spec.port;
                    table[8 * d.addr + 2] = d.spec.speed;
                }
            for (uint8_t b : table) out.u8(b);  // the record table as is
            break;
        }
        case wire::OpenPipe: {
            uint32_t handle = r.u32();
            uint8_t ep = r.u8();
            LiveDevice *d = live_of(handle, nullptr);
            if (!d) { status = ENODEV; break; }
            if (auto inj = s.take_injection("open_pipe", d->addr); inj.err) { status = inj.err; break; }
            uint32_t id = s.next_handle++;
            s.pipes[id] = {c->id, handle, ep};
            out.u32(id);
            break;
        }
        case wire::ClosePipe:
        case wire::ResetPipe: {
            uint32_t id = r.u32();
            auto p = s.pipes.find(id);
            if (p == s.pipes.end() || p->second.conn != c->id) { status = EINVAL; break; }
            // Closing works even after the device is gone. Resetting a pipe of a removed device
            // also succeeds, but counts nothing.
            if (h.op == wire::ClosePipe) s.pipes.erase(p);
            else if (LiveDevice *d = live_of(p->second.attachment, nullptr)) d->pipe_resets++;
            break;
        }
        case wire::ResetDevice: {
            LiveDevice *d = live_of(r.u32(), nullptr);
            if (!d) { status = ENODEV; break; }
            d->resets++;
            break;
        }
        case wire::Control:
        case wire::SyncControl: {
            uint32_t id = r.u32();
            // The flags and, further down, the outgoing data are read only to step through the
            // message; they do not affect the answer.
            r.u32();  // flags
            uint8_t type = r.u8(), req = r.u8();
            uint16_t value = r.u16(), index = r.u16();
            uint32_t len = r.u32();
            r.bytes();
            auto p = s.pipes.find(id);
            LiveDevice *d = p != s.pipes.end() && p->second.conn == c->id ? live_of(p->second.attachment, nullptr)
                                                                            : nullptr;
            if (!d || !r.ok()) { status = ENODEV; break; }
            auto res = control(s, *d, h.op == wire::SyncControl, type, req, value, index);
            if (res.ret) { status = res.ret; break; }
            // The caller gets no more than it asked for: an 18-byte device descriptor requested
            // with length 8 returns its first 8 bytes.
            if (res.data.size() > len) res.data.resize(len);
            out.u32(res.status).bytes(res.data.data(), res.data.size());
            break;
        }
        default:
            status = ENOSYS;
        }
        c->send(h.op, h.tag, status, out);
        // The replay follows the Hello reply and runs under the same lock that set callbacks. A
        // concurrent insertion is thus either in the map already or announced by insert()
        // afterwards, not both.
        if (replay) {
            for (auto &[k, d] : s.devices) s.announce(d, *c);
            c->send(wire::EvReplayDone, 0, 0, wire::Writer());
        }
    }
    // The connection leaves conns before the accept thread's wrapper closes its descriptor, so no
    // event goes to a descriptor number that was reused.
    std::lock_guard lk(s.mu);
    s.drop_connection(c->id);
}

// Hands out and takes back device numbers. Nothing is released when the loop ends, since a number
// belongs to its name and not to the connection.
void serve_rsrcdb(std::shared_ptr<Conn> c) {
    Sim &s = sim();
    wire::Header h;
    std::vector<uint8_t> payload;
    while (wire::recv_msg(c->fd, h, payload)) {
        wire::Reader r(payload);
        wire::Writer out;
        int status = 0;
        std::lock_guard lk(s.mu);
        if (h.op == wire::DevnoAttach) {
            std::string name = r.str();
            auto &minors = s.devnos[name];
            auto mi = std::find(s.majors.begin(), s.majors.end(), name);
            // The major is the name's position plus 1, taken before push_back can invalidate the
            // iterator. Names are not removed from majors, so a name keeps its major after its
            // last detach.
            int major = int(mi - s.majors.begin()) + 1;
            if (mi == s.majors.end()) s.majors.push_back(name);
            int minor = 0;
            while (minors.count(minor)) ++minor;
            // The minor has 10 bits. Major 2 with minor 2 gives 2050; a minor of 1024 would spill
            // into the major, so it is refused with EAGAIN.
            if (minor >= 1024) status = EAGAIN;
            else {
                minors.insert(minor);
                out.u32(uint32_t(major << 10 | minor));
            }
        } else if (h.op == wire::DevnoDetach) {
            uint32_t devno = r.u32();
            size_t major = devno >> 10;
            int minor = int(devno & 1023);
            // Undoes the packing: 2050 gives major 2 and minor 2. The range test must come first
            // because major - 1 indexes the vector; erase returns 0 for a minor not in use, which
            // also means ENOENT.
            if (major == 0 || major > s.majors.size() || !s.devnos[s.majors[major - 1]].erase(minor)) status = ENOENT;
        } else {
            status = ENOSYS;
        }
        c->send(h.op, h.tag, status, out);
    }
}

}  // namespace periph::sim

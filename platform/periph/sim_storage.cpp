// usbsim's block-device world: raw devices published by block drivers, their device
// information, partition enumeration from the disk image's partition table, and mounts.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/periph/blkio.h"
#include "platform/periph/sim.h"

namespace periph::sim {

namespace fs = std::filesystem;

// Answers the storage requests of one connection in a message loop, with one reply per request.
// Block drivers register raw devices by name, and other connections stat, open, query, mount or
// unmount them. A mount is a copy of a fixture directory placed at the host path of the mount
// point, and an unmount deletes that copy. The raw and mounts tables are shared by all
// connections, so serve_storage holds the Sim mutex whenever it or its helpers touch them.
std::string host_path(const std::string &platform_path) { return wire::service_host_path(platform_path.c_str()); }

// An empty path deletes nothing. Errors go into ec instead of being thrown, so a tree that is
// already gone does no harm.
void remove_tree(const std::string &host) {
    std::error_code ec;
    if (!host.empty()) fs::remove_all(host, ec);
}

// The target is created first, so a source that does not exist still leaves an empty directory to
// stand for the mount. Symbolic links are copied as links, not followed.
void copy_tree(const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (fs::is_directory(from, ec)) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

namespace {

struct Partition {
    int index, type;
};

// Primary entries of the image's partition table (the 0x55aa signature required).
std::vector<Partition> read_partitions(const std::string &image) {
    std::vector<Partition> out;
    std::ifstream f(image, std::ios::binary);
    unsigned char mbr[512];
    // An image that is missing or shorter than 512 bytes gives an empty list, like one without the
    // signature.
    if (!f.read(reinterpret_cast<char *>(mbr), sizeof mbr)) return out;
    if (mbr[510] != 0x55 || mbr[511] != 0xaa) return out;
    for (int k = 0; k < 4; ++k) {
        // The type is the fifth byte of a 16-byte entry: offset 450 for the first slot, 466 for
        // the second. Type 0 marks an unused slot, skipped without renumbering, so entries in
        // slots 1 and 3 keep the indexes 1 and 3.
        int type = mbr[446 + 16 * k + 4];
        if (type != 0) out.push_back({k + 1, type});
    }
    return out;
}

// The fixture directory whose files a mount of this device shows.
std::string content_dir(const RawDevice &d) {
    // Partition 0 stands for the whole device: image disk.img gives disk.img.d/whole, and its
    // partition 2 gives disk.img.d/p2.
    return d.image + ".d/" + (d.partition ? "p" + std::to_string(d.partition) : std::string("whole"));
}

int do_mount(Sim &s, const std::string &special, const std::string &dir, int flags, const std::string &type) {
    auto r = s.raw.find(special);
    if (flags & MOUNT_ENUMERATE) {
        if (r == s.raw.end()) return ENOENT;
        if (auto inj = s.take_injection("enumerate", -1); inj.err) return inj.err;
        RawDevice base = r->second;
        for (auto &p : read_partitions(base.image)) {
            RawDevice part = base;
            // The type is written in decimal, so type 0x0b on hd0 becomes hd0t11. The emplace
            // below leaves an existing entry alone, so enumerating again does not replace names
            // already published.
            part.name = special + "t" + std::to_string(p.type);
            part.partition = p.index;
            s.raw.emplace(part.name, part);
        }
        return 0;
    }
    if (flags & MOUNT_REMOUNT) {
        auto m = s.mounts.find(dir);
        if (m == s.mounts.end()) return EINVAL;
        // A remount changes the flags of the file system that is mounted: naming another type
        // is refused, as a file system of that type is not what stands there.
        if (!type.empty() && type != m->second.type) return EINVAL;
        if (auto inj = s.take_injection("mount", -1); inj.err) return inj.err;
        // The remount bit is a request, not a property of the mount, so it is not stored.
        m->second.flags = flags & ~MOUNT_REMOUNT;
        return 0;
    }
    if (r == s.raw.end()) return ENOENT;
    if (auto inj = s.take_injection("mount", -1); inj.err) return inj.err;
    if (s.mounts.count(dir)) return EBUSY;
    std::string host = host_path(dir);
    if (host.empty()) return ENAMETOOLONG;
    copy_tree(content_dir(r->second), host);
    s.mounts[dir] = {dir, special, type, flags, r->second.owner};
    return 0;
}

int do_umount(Sim &s, const std::string &dir) {
    auto m = s.mounts.find(dir);
    if (m == s.mounts.end()) return EINVAL;
    // An injected failure returns before anything is removed, so the mount stays listed and its
    // files stay in place.
    if (auto inj = s.take_injection("umount", -1); inj.err) return inj.err;
    remove_tree(host_path(dir));
    s.mounts.erase(m);
    return 0;
}

}  // namespace

std::string Sim::mount_list() {
    std::string o;
    for (auto &[dir, m] : mounts) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", m.flags);
        o += "mount dir=" + dir + " special=" + m.special + " type=" + m.type + " flags=" + flags + "\n";
    }
    return o;
}

std::string Sim::raw_list() {
    std::string o;
    for (auto &[name, r] : raw)
        o += "raw name=" + name + " lun=" + std::to_string(r.lun) + " cd=" + std::to_string(r.cd) +
             " flags=" + std::to_string(r.media_flags) + " word=" + std::to_string(r.media_word) + "\n";
    return o;
}

// One storage connection: a block driver publishing names, or a client of one raw device.
void serve_storage(std::shared_ptr<Conn> c) {
    Sim &s = sim();
    wire::Header h;
    std::vector<uint8_t> payload;
    std::string opened;  // the raw device this connection stands for, after StOpen
    while (wire::recv_msg(c->fd, h, payload)) {
        wire::Reader r(payload);
        wire::Writer out;
        int status = 0;
        if (h.op == wire::StStat) {
            // A slow answer, as from a busy service; the world stays open to others meanwhile.
            Injection inj;
            {
                std::lock_guard lk(s.mu);
                inj = s.take_injection("stat", -1);
            }
            if (inj.kind == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(inj.ms));
        }
        // Taken after any delay, so a slow stat reports the tables as they are once the sleep is
        // over. It stays held until the reply is sent.
        std::lock_guard lk(s.mu);
        switch (h.op) {
        case wire::StRegister: {
            RawDevice d;
            d.name = r.str();
            d.image = r.str();
            d.cd = r.u8();
            d.lun = int(r.u32());
            d.media_flags = r.u32();
            d.media_word = r.u32();
            d.owner = c->id;
            if (!r.ok() || d.name.empty()) status = EINVAL;
            else if (s.raw.count(d.name)) status = EEXIST;
            else s.raw[d.name] = d;
            break;
        }
        case wire::StStat:
            status = s.raw.count(r.str()) ? 0 : ENOENT;
            break;
        case wire::StOpen: {
            std::string name = r.str();
            if (!s.raw.count(name)) status = ENOENT;
            else opened = name;
            break;
        }
        case wire::StDevctl: {
            uint32_t cmd = r.u32(), nbytes = r.u32();
            // The name is looked up afresh, so a device withdrawn since StOpen gives ENODEV. So
            // does a connection that opened nothing: its name is still empty, and registration
            // refuses empty names.
            auto d = s.raw.find(opened);
            if (d == s.raw.end()) { status = ENODEV; break; }
            if (cmd != uint32_t(DCMD_UMASS_DEVINFO)) { status = ENOTTY; break; }
            if (auto inj = s.take_injection("devctl", -1); inj.err) { status = inj.err; break; }
            std::vector<uint8_t> info(UMASS_DEVINFO_SIZE, 0);
            auto put32 = [&](size_t off, uint32_t v) {
                // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
                for (int k = 0; k < 4; ++k) info[off + k] = uint8_t(v >> (8 * k));
            };
            put32(0, uint32_t(d->second.lun));
            put32(20, d->second.media_flags);
            put32(24, d->second.media_word);
            // The client gets no more than it asked for: nbytes 8 returns the first 8 bytes, and a
            // request larger than the record returns the whole record.
            info.resize(std::min<size_t>(info.size(), nbytes));
            out.bytes(info.data(), info.size());
            break;
        }
        case wire::StMount: {
            std::string special = r.str(), dir = r.str();
            int flags = int(r.u32());
            std::string type = r.str();
            status = r.ok() ? do_mount(s, special, dir, flags, type) : EINVAL;
            break;
        }
        case wire::StUmount: {
            std::string dir = r.str();
            status = r.ok() ? do_umount(s, dir) : EINVAL;
            break;
        }
        default:
            status = ENOSYS;
        }
        c->send(h.op, h.tag, status, out);
    }
    std::lock_guard lk(s.mu);
    s.drop_connection(c->id);
}

}  // namespace periph::sim

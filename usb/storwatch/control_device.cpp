// The control device's clients, event queues and devctl commands.
#include "usb/storwatch/control_device.h"

#include <cerrno>
#include <cstring>

#include "plat/slog.h"
#include "usb/storwatch/device_manager.h"
#include "usb/storwatch/mass_ctrl.h"

namespace storwatch {

// Turns device events into per-client queues and answers the devctl commands that clients send. A
// state change reaches notify_client, which completes a parked wait or queues the event; devctl
// takes queued events out, parks a wait on an empty queue, or works on device records. Locks nest
// in one order: the device lock, then the client list's mutex, then a client's own. Waits and
// polls are answered after the client's mutex is released, so the reply function does not run
// under it.
ControlDevice *g_control = nullptr;

void umass_resmgr_state_change(uint32_t type, uint32_t bus, uint32_t devno) {
    if (g_control) g_control->state_change(type, bus, devno);
}

namespace {

// The reply: the devctl header with return value 0, then the data.
std::vector<uint8_t> reply_of(const struct _io_devctl &req, const void *data, size_t size) {
    struct _io_devctl_reply h{};
    h.type = req.type;
    h.ret_val = 0;
    // Counts the data alone: 12 for an event, while the returned vector is longer by the reply
    // header. Size 0, as for a relearn, gives just the header.
    h.nbytes = int32_t(size);
    std::vector<uint8_t> out(sizeof h + size);
    std::memcpy(out.data(), &h, sizeof h);
    if (size) std::memcpy(out.data() + sizeof h, data, size);
    return out;
}

// Copies at most 49 characters and zeroes the rest, so the field ends with a NUL: a 60-character
// product name loses its last 11.
void copy_field(char (&dst)[kStringField], const std::string &src) {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}

}  // namespace

// The shared pointer keeps a client alive for a caller still working on it after close() has
// dropped it from the map. An unknown id gives null.
std::shared_ptr<ControlDevice::Client> ControlDevice::find(int client) {
    std::lock_guard lk(mu_);
    auto it = clients_.find(client);
    return it == clients_.end() ? nullptr : it->second;
}

int ControlDevice::open(const ClientCredentials &cred, size_t extra) {
    if (extra) return -ENOSYS;
    auto c = std::make_shared<Client>();
    c->cred = cred;
    // Held to the end because state_change runs under the same lock: no change can slip in between
    // registering the client and describing the devices present.
    std::lock_guard dl(device_lock());
    int id;
    {
        std::lock_guard lk(mu_);
        id = next_++;
        clients_[id] = c;
    }
    // Brings the new client up to date: two records with a live driver give four queued events.
    // None can complete a wait, as the client has no id yet to send one with.
    for (auto &rec : g_ctrl.devices) {
        if (rec->flags & kDriverDied) continue;
        notify_client(*c, {kEventInserted, rec->inst.path, rec->inst.devno});
        notify_client(*c, {kEventMedia, rec->inst.path, rec->inst.devno});
    }
    return id;
}

void ControlDevice::close(int client) {
    std::lock_guard lk(mu_);
    clients_.erase(client);
}

size_t ControlDevice::queued(int client) {
    auto c = find(client);
    if (!c) return 0;
    std::lock_guard lk(c->mu);
    return c->events.size();
}

size_t ControlDevice::parked_clients() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto &[id, c] : clients_) {
        std::lock_guard cl(c->mu);
        n += c->parked;
    }
    return n;
}

// Clearing `parked` under the mutex decides who answers a wait: the first of this method and
// unblock() takes the reply function, and the other finds nothing parked, so the wait gets a
// single reply.
void ControlDevice::notify_client(Client &c, const StorwatchEvent &ev) {
    ReplyFn reply;
    struct _io_devctl h{};
    {
        std::lock_guard lk(c.mu);
        if (c.parked) {
            c.parked = false;
            reply = std::move(c.parked_reply);
            h = c.parked_header;
        } else if (c.events.size() >= kMaxQueuedEvents) {
            // The newest event is dropped and the older ones stay: with 19 queued, the 20th is
            // lost to this client.
            umass_slogf(0, SLOG_WARNING, "storwatch: client event queue overflow");
            return;
        } else {
            c.events.push_back(ev);
            return;
        }
    }
    reply(0, reply_of(h, &ev, sizeof ev));
}

void ControlDevice::state_change(uint32_t type, uint32_t bus, uint32_t devno) {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard lk(mu_);
        // Copied so that mu_ is free while replies are sent; the pointers keep clients closed
        // meanwhile valid.
        for (auto &[id, c] : clients_) all.push_back(c);
    }
    for (auto &c : all) notify_client(*c, {type, bus, devno});
}

void ControlDevice::unblock(int client) {
    auto c = find(client);
    if (!c) return;
    ReplyFn reply;
    {
        std::lock_guard lk(c->mu);
        if (!c->parked) return;
        c->parked = false;
        reply = std::move(c->parked_reply);
    }
    reply(EINTR, {});
}

void ControlDevice::devctl(int client, const std::vector<uint8_t> &msg, ReplyFn reply) {
    auto c = find(client);
    if (!c) return reply(EBADF, {});
    struct _io_devctl h{};
    if (msg.size() < sizeof h) return reply(EINVAL, {});
    std::memcpy(&h, msg.data(), sizeof h);
    // What the client really sent after the header, whatever the command number encodes.
    const uint8_t *data = msg.data() + sizeof h;
    size_t len = msg.size() - sizeof h;
    // Uses memcpy because the data need not be aligned. It checks no range, so a command must
    // compare `len` with what it reads first.
    auto u32_at = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, data + off, 4);
        return v;
    };
    switch (uint32_t(h.dcmd)) {
    case DCMD_STORWATCH_WAIT:
    case DCMD_STORWATCH_POLL: {
        std::unique_lock lk(c->mu);
        // A client parks only with an empty queue, so notify_client can answer a parked wait
        // directly without overtaking older events.
        if (!c->events.empty()) {
            StorwatchEvent ev = c->events.front();
            c->events.pop_front();
            lk.unlock();
            return reply(0, reply_of(h, &ev, sizeof ev));
        }
        if (uint32_t(h.dcmd) == DCMD_STORWATCH_POLL) return lk.unlock(), reply(EAGAIN, {});
        // There is room for one parked header and reply function per client, so a second wait is
        // refused.
        if (c->parked) return lk.unlock(), reply(EBUSY, {});
        c->parked = true;
        c->parked_header = h;
        c->parked_reply = std::move(reply);
        return;
    }
    case DCMD_STORWATCH_DEVINFO: {
        if (len < 8) return reply(EINVAL, {});
        StorwatchDeviceInfo info{};
        std::lock_guard dl(device_lock());
        // The record may be used only under the device lock, so the reply is built before that is
        // released.
        cdevice_entry *rec = find_cdevice_entry(u32_at(0), u32_at(4));
        if (!rec) return reply(ENOENT, {});
        info.bus = u32_at(0);
        info.devno = u32_at(4);
        info.lun_count = uint32_t(rec->lun_count);
        for (int k = 0; k < 3; ++k) info.topology[k] = rec->topology[k];
        info.vendor = rec->inst.ident.vendor;
        info.device = rec->inst.ident.device;
        copy_field(info.manufacturer, rec->manufacturer);
        copy_field(info.product, rec->product);
        copy_field(info.serial, rec->serial);
        return reply(0, reply_of(h, &info, sizeof info));
    }
    case DCMD_STORWATCH_MOUNTINFO: {
        if (len < 12) return reply(EINVAL, {});
        StorwatchMountInfo info{};
        std::lock_guard dl(device_lock());
        cdevice_entry *rec = find_cdevice_entry(u32_at(0), u32_at(4));
        if (!rec) return reply(ENOENT, {});
        info.bus = u32_at(0);
        info.devno = u32_at(4);
        info.lun = u32_at(8);
        for (auto &m : rec->mounts) {
            if (uint32_t(m.lun) != info.lun) continue;
            // A fifth mount on the LUN fails the whole request instead of returning the first
            // four.
            if (info.count == 4) return reply(ENOSPC, {});
            StorwatchMountEntry &e = info.entries[info.count++];
            e.flags = uint32_t(m.flags);
            copy_field(e.raw, m.raw);
            copy_field(e.mountpoint, m.mountpoint);
        }
        return reply(0, reply_of(h, &info, sizeof info));
    }
    case DCMD_STORWATCH_RELEARN: {
        // Relearning unmounts and mounts again: only for root.
        if (c->cred.euid != 0) return reply(EPERM, {});
        if (len < 8) return reply(EINVAL, {});
        int rc = umass_force_relearn(u32_at(0), u32_at(4));
        return reply(rc, rc ? std::vector<uint8_t>{} : reply_of(h, nullptr, 0));
    }
    case DCMD_STORWATCH_REMOUNT: {
        if (c->cred.euid != 0) return reply(EPERM, {});
        if (len < sizeof(StorwatchRemount)) return reply(EINVAL, {});
        StorwatchRemount r;
        std::memcpy(&r, data, sizeof r);
        // Ends the path even when the client filled all 52 bytes.
        r.mountpoint[sizeof r.mountpoint - 1] = '\0';
        // Only the permission flags can change; the daemon adds the remount flag itself.
        int rc = umass_change_mount(r.mountpoint, int(r.flags & uint32_t(kPermReadOnly | kPermNoExec)));
        return reply(rc, rc ? std::vector<uint8_t>{} : reply_of(h, nullptr, 0));
    }
    default:
        return reply(ENOSYS, {});
    }
}

}  // namespace storwatch

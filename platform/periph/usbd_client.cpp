// The library side of the simulated USB stack: connections to usbsim, their callback thread,
// attached devices with their descriptor trees, pipes and synchronous control transfers.
#include "platform/periph/usbdi.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/periph/device_model.h"
#include "platform/periph/wire.h"

using namespace periph;

// Turns library calls into tagged messages on a socket and blocks each caller until its answer
// arrives. A reader thread sorts what comes in: a nonzero tag completes a waiting call, and tag 0
// is an event queued for the dispatcher thread, which runs the callbacks. Attaching fetches the
// device's description once and builds a descriptor tree from it, so descriptor and string
// look-ups need no message and their results point into the attached device. Pipes point to their
// device and devices to their connection, so they must be closed, detached and disconnected in
// that order.
struct usbd_desc_node {
    usbd_descriptors_t desc{};
    std::vector<std::unique_ptr<usbd_desc_node>> children;
};

namespace {

// Lives on the stack of the waiting call. The reader fills it under the connection's mutex, and
// call removes it from pending before returning, so no dangling pointer stays in the map.
struct Reply {
    bool done = false;
    int status = 0;
    std::vector<uint8_t> payload;
};

struct Event {
    uint32_t op;
    usbd_device_instance_t inst;
};

// The fields add up as 4 bytes of path, devno and generation, 20 of identity and 12 of config,
// iface and alternate. The descriptor sizes below must match their wire form, because make_node
// copies raw bytes over them.
static_assert(sizeof(usbd_device_instance_t) == 36, "the device instance is a 36-byte record");
static_assert(sizeof(usbd_device_descriptor_t) == 18);
static_assert(sizeof(usbd_configuration_descriptor_t) == 9);
static_assert(sizeof(usbd_interface_descriptor_t) == 9);
static_assert(sizeof(usbd_endpoint_descriptor_t) == 7);
static_assert(sizeof(usbd_port_attachment_ext_t) == 8);

}  // namespace

// The mutex guards the fields from next_tag to replay_done. The fields above it are set before the
// threads start and are read without it. One condition variable serves callers, dispatcher and
// connect, hence notify_all everywhere.
struct usbd_connection {
    int fd = -1;
    uint32_t flags = 0;
    usbd_funcs_t funcs{};
    bool callbacks = false;

    std::mutex mu;
    std::condition_variable cv;
    uint32_t next_tag = 1;
    std::map<uint32_t, Reply *> pending;
    std::deque<Event> events;
    bool closed = false;       // the stack manager went away, or disconnect
    bool stopping = false;
    bool replay_done = false;
    std::thread reader, dispatcher;

    int call(uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out = nullptr);
    void read_loop();
    void dispatch_loop();
};

struct usbd_device {
    usbd_connection *conn = nullptr;
    uint32_t handle = 0;
    DeviceSpec spec;
    usbd_device_instance_t inst{};
    std::unique_ptr<usbd_desc_node> root;
};

struct usbd_pipe {
    usbd_device *dev = nullptr;
    uint32_t id = 0;
    usbd_endpoint_descriptor_t ep{};
};

struct usbd_urb {
    uint32_t flags = 0;
    uint16_t request = 0, rtype = 0, value = 0, index = 0;
    void *addr = nullptr;
    uint32_t len = 0;
    uint32_t status = 0, actual = 0;
};

// The Reply is registered before the message goes out and the mutex is held across both, so the
// reader cannot meet an answer whose tag is not yet in pending. The result is the server's status,
// or ENODEV when the connection is gone.
int usbd_connection::call(uint32_t op, const wire::Writer &w, std::vector<uint8_t> *out) {
    Reply r;
    std::unique_lock lk(mu);
    if (closed) return ENODEV;
    uint32_t tag = next_tag++;
    // Tag 0 marks events, so the counter skips it: after 0xffffffff the next tag is 1.
    if (next_tag == 0) next_tag = 1;
    pending[tag] = &r;
    wire::Header h{op, tag, 0, 0};
    if (!wire::send_msg(fd, h, w.data())) {
        pending.erase(tag);
        return ENODEV;
    }
    cv.wait(lk, [&] { return r.done || closed; });
    pending.erase(tag);
    // A reply that arrived before the connection closed still counts, so done is tested rather
    // than closed.
    if (!r.done) return ENODEV;
    if (out) *out = std::move(r.payload);
    return r.status;
}

void usbd_connection::read_loop() {
    wire::Header h;
    std::vector<uint8_t> payload;
    while (wire::recv_msg(fd, h, payload)) {
        std::lock_guard lk(mu);
        if (h.tag != 0) {
            auto it = pending.find(h.tag);
            if (it != pending.end()) {
                it->second->done = true;
                it->second->status = h.status;
                it->second->payload = std::move(payload);
            }
        } else if (callbacks) {
            wire::Reader r(payload);
            Event e{h.op, {}};
            // The end-of-replay marker carries no instance, so none is parsed. Other events that
            // do not parse are dropped.
            if (h.op != wire::EvReplayDone) e.inst = get_instance(r);
            if (r.ok()) events.push_back(e);
        }
        cv.notify_all();
    }
    std::lock_guard lk(mu);
    // Releases everyone still waiting: pending calls return ENODEV, and the dispatcher ends once
    // its queue is empty.
    closed = true;
    cv.notify_all();
}

void usbd_connection::dispatch_loop() {
    std::unique_lock lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return !events.empty() || stopping || closed; });
        // A lost connection still lets queued events be delivered, while a disconnect drops them.
        if (stopping || (events.empty() && closed)) break;
        Event e = events.front();
        events.pop_front();
        if (e.op == wire::EvReplayDone) {
            replay_done = true;
            cv.notify_all();
            continue;
        }
        // Callbacks run without the mutex because they may call back into the library, which locks
        // it again. The instance they receive is a local copy that is gone after the callback, so
        // they must copy what they keep.
        lk.unlock();
        if (e.op == wire::EvInsert && funcs.insertion) funcs.insertion(this, &e.inst);
        if (e.op == wire::EvRemove && funcs.removal) funcs.removal(this, &e.inst);
        lk.lock();
    }
    // Also set when the loop ends early, so that a connect waiting for the replay wakes up.
    replay_done = true;
    cv.notify_all();
}

extern "C" int usbd_connect(usbd_connect_parm_t *parm, struct usbd_connection **connection) {
    if (!parm || !connection) return EINVAL;
    if (parm->vusb != USB_VERSION_110 || parm->vusbd != USBD_VERSION_101) return EPROTONOSUPPORT;
    std::string path = wire::stack_host_path(parm->path);
    if (path.empty()) return ENAMETOOLONG;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(parm->connect_wait);
    int fd;
    // The stack manager may not be up yet: try again until the connect wait runs out.
    while ((fd = wire::connect_seqpacket(path)) < 0) {
        int e = errno;
        // Only a missing socket or one that nobody listens on is worth waiting for; other errors
        // return at once. A connect_wait of 0 makes a single attempt.
        if ((e != ENOENT && e != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto *c = new usbd_connection;
    c->fd = fd;
    c->flags = parm->flags;
    if (parm->funcs && parm->funcs->nentries >= 2) {
        c->callbacks = true;
        c->funcs = *parm->funcs;
    }
    usbd_device_ident_t any{USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY, USBD_CONNECT_ANY};
    const usbd_device_ident_t &id = parm->ident ? *parm->ident : any;
    wire::Writer w;
    // Bit 0 asks for events and bit 1 for shared attaches, so a nonexclusive connection with
    // callbacks sends 3.
    w.u32((c->callbacks ? 1u : 0u) | (parm->flags & USBD_CONNECT_NONEXCLUSIVE ? 2u : 0u));
    w.u32(id.vendor).u32(id.device).u32(id.dclass).u32(id.subclass).u32(id.protocol).u32(uint32_t(getpid()));
    // The reader must run before the first call, since it alone completes replies.
    c->reader = std::thread([c] { c->read_loop(); });
    int rc = c->call(wire::Hello, w);
    if (rc == 0 && c->callbacks) {
        // Events that arrive before this thread starts wait in the queue. Insertion callbacks for
        // present devices run before *connection is set, so they must use the connection pointer
        // passed to them.
        c->dispatcher = std::thread([c] { c->dispatch_loop(); });
        // Devices already present are reported before the connect returns.
        std::unique_lock lk(c->mu);
        c->cv.wait(lk, [c] { return c->replay_done || c->closed; });
    }
    if (rc != 0) {
        usbd_disconnect(c);
        return rc;
    }
    *connection = c;
    return 0;
}

extern "C" int usbd_disconnect(struct usbd_connection *c) {
    if (!c) return EINVAL;
    {
        std::lock_guard lk(c->mu);
        c->stopping = true;
        c->cv.notify_all();
    }
    // Makes the reader's blocked receive fail so that the join can finish. The descriptor is
    // closed only after that join, as its number could otherwise be reused while the reader still
    // uses it.
    shutdown(c->fd, SHUT_RDWR);
    if (c->reader.joinable()) c->reader.join();
    bool own_thread = c->dispatcher.joinable() && c->dispatcher.get_id() == std::this_thread::get_id();
    if (own_thread) {
        // Disconnecting from inside one of its own callbacks: the thread ends when it returns.
        c->dispatcher.detach();
        // The connection is not deleted here: when the callback returns, dispatch_loop still locks
        // its mutex and reads its state.
        close(c->fd);
        return 0;
    }
    if (c->dispatcher.joinable()) c->dispatcher.join();
    close(c->fd);
    delete c;
    return 0;
}

static std::unique_ptr<usbd_desc_node> make_node(const std::vector<uint8_t> &bytes) {
    auto n = std::make_unique<usbd_desc_node>();
    std::memcpy(&n->desc, bytes.data(), std::min(bytes.size(), sizeof n->desc));
    return n;
}

// Levels are device, configuration, interface, endpoint. Alternate settings of one interface
// become sibling nodes.
static std::unique_ptr<usbd_desc_node> build_tree(const DeviceSpec &d) {
    auto root = make_node(d.device_descriptor());
    for (auto &c : d.configs) {
        auto cn = make_node(d.configuration_descriptor(c));
        for (auto &i : c.interfaces) {
            auto in = make_node({9, 4, i.number, i.alt, uint8_t(i.endpoints.size()), i.cls, i.subclass, i.protocol, 0});
            // The packet size is split low byte first: 512 becomes 0x00, 0x02.
            for (auto &e : i.endpoints)
                in->children.push_back(make_node({7, 5, e.address, e.attributes, uint8_t(e.maxpacket),
                                                  uint8_t(e.maxpacket >> 8), e.interval}));
            cn->children.push_back(std::move(in));
        }
        root->children.push_back(std::move(cn));
    }
    return root;
}

extern "C" int usbd_attach(struct usbd_connection *c, usbd_device_instance_t *inst, size_t, struct usbd_device **dev) {
    if (!c || !inst || !dev) return EINVAL;
    wire::Writer w;
    put_instance(w, *inst);
    std::vector<uint8_t> out;
    int rc = c->call(wire::Attach, w, &out);
    if (rc) return rc;
    wire::Reader r(out);
    auto d = std::make_unique<usbd_device>();
    d->conn = c;
    d->handle = r.u32();
    d->inst = *inst;
    if (!get_device(r, d->spec)) return EIO;
    d->root = build_tree(d->spec);
    *dev = d.release();
    return 0;
}

extern "C" int usbd_detach(struct usbd_device *d) {
    if (!d) return EINVAL;
    wire::Writer w;
    w.u32(d->handle);
    int rc = d->conn->call(wire::Detach, w);
    // EBUSY leaves the device usable, and the caller may try again. After any other result it is
    // freed and 0 is returned, which ends the life of its descriptors and strings.
    if (rc == EBUSY) return EBUSY;
    delete d;
    return 0;
}

extern "C" usbd_device_descriptor_t *usbd_device_descriptor(struct usbd_device *d, struct usbd_desc_node **node) {
    if (!d) return nullptr;
    if (node) *node = d->root.get();
    return &d->root->desc.device;
}

extern "C" usbd_configuration_descriptor_t *usbd_configuration_descriptor(struct usbd_device *d, uint8_t cfg,
                                                                          struct usbd_desc_node **node) {
    if (!d) return nullptr;
    for (auto &cn : d->root->children)
        if (cn->desc.configuration.bConfigurationValue == cfg) {
            if (node) *node = cn.get();
            return &cn->desc.configuration;
        }
    return nullptr;
}

extern "C" usbd_interface_descriptor_t *usbd_interface_descriptor(struct usbd_device *d, uint8_t cfg, uint8_t iface,
                                                                  uint8_t alt, struct usbd_desc_node **node) {
    struct usbd_desc_node *cn;
    if (!usbd_configuration_descriptor(d, cfg, &cn)) return nullptr;
    for (auto &in : cn->children)
        if (in->desc.interface.bInterfaceNumber == iface && in->desc.interface.bAlternateSetting == alt) {
            if (node) *node = in.get();
            return &in->desc.interface;
        }
    return nullptr;
}

// Walks depth first, parent before children, and shares index by reference so the count runs on
// across subtrees. With two endpoints in the first interface and one in the second, endpoint index
// 2 drops to 1, then 0, and the third endpoint is returned. The starting node itself is not
// matched.
static usbd_desc_node *find_nth(usbd_desc_node *n, uint8_t type, int &index) {
    for (auto &ch : n->children) {
        if (ch->desc.generic.bDescriptorType == type && index-- == 0) return ch.get();
        if (auto *f = find_nth(ch.get(), type, index)) return f;
    }
    return nullptr;
}

extern "C" usbd_descriptors_t *usbd_parse_descriptors(struct usbd_device *d, struct usbd_desc_node *root, uint8_t type,
                                                      int index, struct usbd_desc_node **node) {
    if (!d || index < 0) return nullptr;
    usbd_desc_node *f = find_nth(root ? root : d->root.get(), type, index);
    if (!f) return nullptr;
    if (node) *node = f;
    return &f->desc;
}

extern "C" char *usbd_string(struct usbd_device *d, uint8_t index, int) {
    if (!d || index == 0 || index > 3) return nullptr;
    static_assert(sizeof(std::string) > 0);
    std::string &s = index == 1 ? d->spec.manufacturer : index == 2 ? d->spec.product_name : d->spec.serial;
    return s.empty() ? nullptr : s.data();
}

extern "C" int usbd_select_config(struct usbd_device *d, uint8_t cfg) {
    if (!d) return EINVAL;
    wire::Writer w;
    w.u32(d->handle).u8(cfg);
    return d->conn->call(wire::SelectConfig, w);
}

extern "C" int usbd_topology_ext(struct usbd_connection *c, uint8_t bus, usbd_bus_topology_ext_t *table) {
    if (!c || !table) return EINVAL;
    wire::Writer w;
    w.u8(bus);
    std::vector<uint8_t> out;
    int rc = c->call(wire::Topology, w, &out);
    if (rc) return rc;
    // Cleared first, so a short answer leaves the remaining ports zero: 16 bytes fill addresses 0
    // and 1 only.
    std::memset(table, 0, sizeof *table);
    std::memcpy(table, out.data(), std::min(out.size(), sizeof *table));
    return 0;
}

extern "C" int usbd_open_pipe(struct usbd_device *d, usbd_descriptors_t *desc, struct usbd_pipe **pipe) {
    if (!d || !desc || !pipe || desc->generic.bDescriptorType != USB_DESC_ENDPOINT) return EINVAL;
    wire::Writer w;
    w.u32(d->handle).u8(desc->endpoint.bEndpointAddress).u8(desc->endpoint.bmAttributes);
    std::vector<uint8_t> out;
    int rc = d->conn->call(wire::OpenPipe, w, &out);
    if (rc) return rc;
    wire::Reader r(out);
    auto *p = new usbd_pipe;
    p->dev = d;
    p->id = r.u32();
    p->ep = desc->endpoint;
    *pipe = p;
    return 0;
}

extern "C" int usbd_close_pipe(struct usbd_pipe *p) {
    if (!p) return EINVAL;
    wire::Writer w;
    w.u32(p->id);
    int rc = p->dev->conn->call(wire::ClosePipe, w);
    // The pipe is freed even when the server reports an error, so it must not be used again.
    delete p;
    return rc;
}

extern "C" int usbd_reset_pipe(struct usbd_pipe *p) {
    if (!p) return EINVAL;
    wire::Writer w;
    w.u32(p->id);
    return p->dev->conn->call(wire::ResetPipe, w);
}

extern "C" int usbd_reset_device(struct usbd_device *d) {
    if (!d) return EINVAL;
    wire::Writer w;
    w.u32(d->handle);
    return d->conn->call(wire::ResetDevice, w);
}

extern "C" void *usbd_alloc(size_t size) { return std::calloc(1, size ? size : 1); }
extern "C" void usbd_free(void *ptr) { std::free(ptr); }
// There is no DMA here: the "physical" address is a stand-in that only identifies the buffer.
extern "C" uint64_t usbd_mphys(const void *ptr) { return uint64_t(uintptr_t(ptr)); }
extern "C" struct usbd_urb *usbd_alloc_urb(struct usbd_urb *) { return new (std::nothrow) usbd_urb; }
extern "C" struct usbd_urb *usbd_free_urb(struct usbd_urb *urb) {
    delete urb;
    return nullptr;
}

// Clears the status and count of an earlier transfer. Only the address is kept, so the buffer must
// stay valid until the transfer has run.
extern "C" int usbd_setup_vendor(struct usbd_urb *u, uint32_t flags, uint16_t request, uint16_t rtype, uint16_t value,
                                 uint16_t index, void *addr, uint32_t len) {
    if (!u) return EINVAL;
    *u = usbd_urb{};
    u->flags = flags; u->request = request; u->rtype = rtype; u->value = value; u->index = index;
    u->addr = addr; u->len = len;
    return 0;
}

// Direction comes from the flags argument, not from the request block. A return of 0 means that an
// answer came back; the transfer itself may still have failed, which u->status tells.
static int run_control(uint32_t op, struct usbd_urb *u, struct usbd_pipe *p, uint32_t flags) {
    if (!u || !p) return EINVAL;
    wire::Writer w;
    w.u32(p->id).u32(flags).u8(uint8_t(u->rtype)).u8(uint8_t(u->request)).u16(u->value).u16(u->index).u32(u->len);
    bool out_dir = (flags & URB_DIR_OUT) != 0;
    w.bytes(out_dir ? u->addr : nullptr, out_dir ? u->len : 0);
    std::vector<uint8_t> out;
    int rc = p->dev->conn->call(op, w, &out);
    if (rc) return rc;
    wire::Reader r(out);
    u->status = r.u32();
    auto data = r.bytes();
    if (!r.ok()) return EIO;
    // Clipped to the caller's buffer: 64 bytes returned for a len of 18 give 18.
    u->actual = uint32_t(std::min<size_t>(data.size(), u->len));
    if ((flags & URB_DIR_IN) && u->addr && u->actual) std::memcpy(u->addr, data.data(), u->actual);
    // An OUT transfer brings no data back, so success counts as the full length sent.
    if (out_dir && u->status == 0) u->actual = u->len;
    return 0;
}

extern "C" int usbd_io(struct usbd_urb *u, struct usbd_pipe *p, void (*cb)(struct usbd_urb *, struct usbd_pipe *, void *),
                       void *handle, uint32_t) {
    // The transfer is complete before cb runs, on the caller's own thread. If run_control fails,
    // cb is not called.
    int rc = run_control(wire::Control, u, p, u ? u->flags : 0);
    if (rc == 0 && cb) cb(u, p, handle);
    return rc;
}

extern "C" int usbdi_sync_io(struct usbd_urb *u, struct usbd_pipe *p, uint32_t flags, uint64_t) {
    return run_control(wire::SyncControl, u, p, flags);
}

// Both outputs are filled in even when the result is EIO, so the caller can see why the transfer
// failed.
extern "C" int usbd_urb_status(struct usbd_urb *u, uint32_t *status, uint32_t *len) {
    if (!u) return EINVAL;
    if (status) *status = u->status;
    if (len) *len = u->actual;
    return u->status == 0 ? 0 : EIO;
}

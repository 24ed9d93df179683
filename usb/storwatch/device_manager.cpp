// storwatch's USB callbacks, device records, MTP probe, driver-death monitor and media poll.
#include "usb/storwatch/device_manager.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <sys/wait.h>

#include "plat/kernel.h"
#include "plat/slog.h"
#include "platform/periph/spawn.h"
#include "usb/storwatch/control_device.h"

namespace storwatch {

// Keeps the list of attached devices in step with the USB stack and with the driver processes. An
// insertion is probed and read without the device lock, then listed and matched to a configuration
// entry, which helps decide whether a driver starts; a removal unlists the record, tells the
// clients and stops the driver. Two background threads work on the same list: one marks records
// whose driver died, the other rechecks media at intervals. The device lock guards the list and is
// taken again by nested calls, so it has to be recursive.
cdevice_entry *find_cdevice_entry(uint32_t bus, uint32_t devno) {
    // Released on return, so a caller that uses the pointer must already hold the lock, as
    // umass_force_relearn does; otherwise a removal could free the record.
    std::lock_guard lk(device_lock());
    for (auto &r : g_ctrl.devices)
        if (r->inst.path == bus && r->inst.devno == devno) return r.get();
    return nullptr;
}

// Gives the smallest number from 1 that no listed record has: with 1, 2 and 4 in use, 3. Nothing
// is reserved, so the number stays free for others until a listed record carries it.
int get_dev_num() {
    std::lock_guard lk(device_lock());
    for (int n = 1;; ++n) {
        bool used = false;
        for (auto &r : g_ctrl.devices) used |= r->devno == n;
        if (!used) return n;
    }
}

namespace {

// One synchronous control transfer of the MTP probe: 0 or an errno value.
int send_usb_command(struct usbd_pipe *pipe, uint16_t request, uint32_t flags, uint16_t rtype, uint16_t value,
                     uint16_t index, void *buf, uint32_t len) {
    void *data = usbd_alloc(len);
    struct usbd_urb *urb = data ? usbd_alloc_urb(nullptr) : nullptr;
    if (!urb) {
        usbd_free(data);
        return ENOMEM;
    }
    if ((flags & URB_DIR_OUT) && buf) std::memcpy(data, buf, len);
    usbd_setup_vendor(urb, flags, request, rtype, value, index, data, len);
    int rc = usbd_io(urb, pipe, nullptr, nullptr, 5000);
    // A second way to run the same transfer, tried only when usbd_io answers EBADF.
    if (rc == EBADF) rc = usbdi_sync_io(urb, pipe, flags | URB_SYNC_IO, usbd_mphys(data));
    uint32_t status = 0, got = 0;
    // A call that succeeded can still carry a failed transfer, so the status in the URB decides. A
    // stall becomes ENODATA.
    if (rc == 0 && usbd_urb_status(urb, &status, &got) != 0) {
        if (status & USBD_STATUS_TIMEOUT) rc = ETIMEDOUT;
        else if ((status & USBD_USB_STATUS_MASK) == USBD_STATUS_STALL) rc = ENODATA;
        else if ((status & USBD_USB_STATUS_MASK) == USBD_STATUS_DNR) rc = ENODEV;
        else rc = EIO;
    }
    // A short reply copies only what arrived. probe_pipe zeroes its buffers first, so bytes not
    // received compare as zero.
    if (rc == 0 && (flags & URB_DIR_IN) && buf) std::memcpy(buf, data, std::min(got, len));
    usbd_free_urb(urb);
    usbd_free(data);
    return rc;
}

// Reads the MS OS string and the extended compat ID on a control pipe: 1 MTP, 0 not, -1 a
// transfer failed.
int probe_pipe(struct usbd_pipe *pipe) {
    uint8_t str[18] = {};
    // Request 6 with value 0x3EE reads string descriptor 0xEE. A device that stalls it gives -1,
    // not 0, and mtp_probe then resets it.
    if (send_usb_command(pipe, 6, URB_DIR_IN, 0x80, 0x3EE, 0, str, sizeof str)) return -1;
    static const uint8_t sig[14] = {'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0};
    if (std::memcmp(str + 2, sig, sizeof sig) != 0 || str[17] != 0) return 0;
    uint8_t x[40] = {};
    // Byte 16 of the string is the request code the device chose for its vendor descriptors; index
    // 4 selects the extended compat ID.
    if (send_usb_command(pipe, str[16], URB_DIR_IN, 0xC0, 0, 4, x, sizeof x)) return -1;
    static const uint8_t mtp[8] = {'M', 'T', 'P', 0, 0, 0, 0, 0};
    static const uint8_t zero[8] = {};
    // The 40 bytes are a 16-byte header and one 24-byte function section. The header must give
    // length 40, version 1.00, index 4 and one section, so a descriptor listing several functions
    // does not match.
    bool header = x[0] == 40 && x[1] == 0 && x[2] == 0 && x[3] == 0 && x[4] == 0x00 && x[5] == 0x01 && x[6] == 4 &&
                  x[7] == 0 && x[8] == 1;
    bool function = x[16] == 0 && x[17] == 1 && std::memcmp(x + 18, mtp, 8) == 0 && std::memcmp(x + 26, zero, 8) == 0;
    return header && function ? 1 : 0;
}

// True when the device says it is an MTP device.
bool mtp_probe(usbd_device_instance_t *inst) {
    usbd_connect_parm_t parm{};
    parm.path = g_ctrl.stack_path.empty() ? nullptr : g_ctrl.stack_path.c_str();
    parm.vusb = USB_VERSION_110;
    parm.vusbd = USBD_VERSION_101;
    struct usbd_connection *conn;
    // Failing to connect or attach counts as not MTP, and the insertion then goes on as for
    // storage.
    if (usbd_connect(&parm, &conn) != 0) return false;
    struct usbd_device *dev;
    if (usbd_attach(conn, inst, 0, &dev) != 0) {
        usbd_disconnect(conn);
        return false;
    }
    int mtp = 0;
    struct usbd_desc_node *ifnode;
    if (usbd_interface_descriptor(dev, uint8_t(inst->config), uint8_t(inst->iface), 0, &ifnode)) {
        for (int k = 0; mtp == 0; ++k) {
            usbd_descriptors_t *ep = usbd_parse_descriptors(dev, ifnode, USB_DESC_ENDPOINT, k, nullptr);
            if (!ep) break;
            struct usbd_pipe *pipe;
            if (ep->endpoint.bmAttributes != USB_ATTRIB_CONTROL || usbd_open_pipe(dev, ep, &pipe) != 0) continue;
            mtp = probe_pipe(pipe);
            usbd_close_pipe(pipe);
            if (mtp < 0) usbd_reset_device(dev);  // a failed transfer ends the probe
        }
    }
    // Retries only while the device is busy, with at most ten pauses of 10 ms, about 100 ms in
    // all.
    for (int tries = 0; usbd_detach(dev) == EBUSY && tries < 10; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    usbd_disconnect(conn);
    umass_slogf(1, SLOG_ERROR, "storwatch: mtp_device=%d", mtp > 0);
    return mtp > 0;
}

// Strings and topology of the device, read while attached.
bool learn_device(struct usbd_connection *conn, cdevice_entry &rec) {
    struct usbd_device *dev;
    if (usbd_attach(conn, &rec.inst, 0, &dev) != 0) return false;
    if (usbd_device_descriptor_t *dd = usbd_device_descriptor(dev, nullptr)) {
        auto copy = [&](uint8_t index, std::string &dst, bool &has) {
            // Index 0 means the device has no such string. The flag tells a missing serial from an
            // empty one: umass_insertion passes null to the parser when it is unset.
            if (char *s = index ? usbd_string(dev, index, 0) : nullptr) dst = s, has = true;
        };
        copy(dd->iManufacturer, rec.manufacturer, rec.has_manufacturer);
        copy(dd->iProduct, rec.product, rec.has_product);
        copy(dd->iSerialNumber, rec.serial, rec.has_serial);
    }
    usbd_bus_topology_ext_t topo;
    // The device number indexes the port table, so it is checked before the read. Port bytes 5, 3,
    // 7 are stored as 3, 5, 7. A failure here leaves the topology unset but does not reject the
    // device.
    if (usbd_topology_ext(conn, rec.inst.path, &topo) == 0 && rec.inst.devno < USBD_MAX_DEVICES) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&topo.ports[rec.inst.devno]);
        rec.topology[0] = b[1];
        rec.topology[1] = b[0];
        rec.topology[2] = b[2];
    }
    usbd_detach(dev);
    return true;
}

}  // namespace

void umass_insertion(struct usbd_connection *conn, usbd_device_instance_t *inst) {
    // An MTP device gets no record, so its removal later finds nothing to stop or report.
    if ((g_ctrl.flags & kMtpProbe) && mtp_probe(inst)) return;
    auto rec = std::make_unique<cdevice_entry>();
    rec->inst = *inst;
    if (!learn_device(conn, *rec)) return;
    // Taken only now, because the USB transfers above would otherwise hold up the other users of
    // the list.
    std::lock_guard lk(device_lock());
    cdevice_entry &r = *rec;
    // Moves the pointer, not the record, so `r` stays valid.
    g_ctrl.devices.push_back(std::move(rec));
    r.entry = parser_dev_entry(inst->ident.vendor, inst->ident.device, inst->ident.subclass, inst->ident.protocol,
                               r.has_serial ? r.serial.c_str() : nullptr);
    if (r.entry) return umass_start_driver(r);
    // The record stays listed without a driver, so clients can still query it. Tested first, this
    // flag wins when kOnlyConfigured is set too.
    if (g_ctrl.flags & kIgnoreUnconfigured) return;
    if (g_ctrl.flags & kOnlyConfigured) {
        r.flags |= kNoDriver;
        umass_slogf(1, SLOG_WARNING, "Device 0x%x ( %s ) - Vendor 0x%x (%s) not suitable for use", inst->ident.device,
                    r.product.c_str(), inst->ident.vendor, r.manufacturer.c_str());
        return;
    }
    umass_start_driver(r);
}

void umass_removal(struct usbd_connection *, usbd_device_instance_t *inst) {
    umass_slogf(1, SLOG_INFO, "Got removal - Vendor 0x%x - Device 0x%x", inst->ident.vendor, inst->ident.device);
    std::lock_guard lk(device_lock());
    for (auto it = g_ctrl.devices.begin(); it != g_ctrl.devices.end(); ++it) {
        if ((*it)->inst.path != inst->path || (*it)->inst.devno != inst->devno) continue;
        std::unique_ptr<cdevice_entry> rec = std::move(*it);
        // Unlisted before clients are told, so a query after the event gets ENOENT. The erase
        // invalidates `it`, so the loop must not go on.
        g_ctrl.devices.erase(it);
        umass_resmgr_state_change(kEventRemoved, rec->inst.path, rec->inst.devno);
        umass_stop_device(std::move(rec), SIGKILL);
        return;
    }
}

void umass_stop_device(std::unique_ptr<cdevice_entry> rec, int sig) {
    std::lock_guard lk(device_lock());
    umass_slogf(1, SLOG_INFO, "Stopping blkd-umass driver - Vendor 0x%x ( %s ) - Device 0x%x (%s)",
                rec->inst.ident.vendor, rec->manufacturer.c_str(), rec->inst.ident.device, rec->product.c_str());
    // A driver that never started or is marked dead is skipped: its old pid may by now belong to
    // another process. Partitions are unmounted before the signal, while the driver is still there
    // to serve them.
    if (rec->pid > 0 && !(rec->flags & kDriverDied)) {
        for (auto &m : rec->mounts) unmount_partition(m);
        rec->mounts.clear();
        kill(rec->pid, sig);
        int st;
        // Collects the driver only if it has already exited; a blocking wait would keep the device
        // lock held.
        waitpid(rec->pid, &st, WNOHANG);
    }
}

namespace {

constexpr int kPulseDeath = 8;     // a driver process may have died
constexpr int kPulseMediaPoll = 10;  // time for the media poll

// A private channel with a connection to it, for pulses from the platform.
bool private_channel(int &chid, int &coid) {
    chid = ChannelCreate(0);
    coid = chid < 0 ? -1 : ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    return coid >= 0;
}

void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void check_removable_luns(cdevice_entry &r) {
    for (int lun = 0; lun < r.lun_count && lun < kMaxLuns; ++lun)
        if (r.luns[lun].media_flags & 0x4) umass_check_device_mounts(r, lun);
}

// Marks every record whose driver is gone (once) and tells the clients.
void umass_monitor_processes() {
    std::lock_guard lk(device_lock());
    for (auto &r : g_ctrl.devices) {
        // Signal 0 only asks whether the process exists. The pulse does not tell which driver
        // died, so the whole list is scanned; one scan can report two deaths, and the second pulse
        // then finds nothing new.
        if (r->pid <= 0 || (r->flags & kDriverDied) || kill(r->pid, 0) == 0) continue;
        r->flags |= kDriverDied;
        umass_resmgr_state_change(kEventDriverDied, r->inst.path, r->inst.devno);
    }
}

}  // namespace

void umass_monitior_init(int priority) {
    // Covers only the start of the thread; errors met inside it are handled there.
    try {
        std::thread([priority] {
            block_all_signals();
            int chid, coid;
            // Filled in only when the channel works. The test of `coid` below comes first, so an
            // unset event is not passed on.
            plat_event ev;
            if (private_channel(chid, coid)) PEV_PULSE_INIT(&ev, coid, priority, kPulseDeath, 0);
            // A process only hears of its own children's deaths here: the drivers it started.
            if (coid < 0 || periph_death_notify(&ev) != 0) {
                std::fputs("procmgr_event_notify() failed\n", stderr);
                return;
            }
            for (;;) {
                _pulse p{};
                if (MsgReceivePulse(chid, &p, sizeof p, nullptr) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (p.code == kPulseDeath) umass_monitor_processes();
            }
        }).detach();
    } catch (const std::exception &) {
        umass_slogf(0, SLOG_ERROR, "Unable to process monitor thread");
    }
}

void start_rmb_media_poll() {
    try {
        std::thread([] {
            block_all_signals();
            int chid, coid, timer = -1;
            plat_event ev;
            if (private_channel(chid, coid)) {
                PEV_PULSE_INIT(&ev, coid, 10, kPulseMediaPoll, 0);
                timer = TimerCreate(CLOCK_MONOTONIC, &ev);
            }
            if (timer < 0) {
                umass_slogf(0, SLOG_ERROR, "storwatch init - Unable to create RMB Media monitor thread");
                return;
            }
            // One shot without an interval: it is armed again after each scan, so slow scans
            // cannot pile up pulses. The cast comes before the product because 5000 ms is
            // 5000000000 ns, more than 32 bits hold.
            const _itimer once{uint64_t(g_ctrl.poll_ms) * 1000000u, 0};
            TimerSettime(timer, 0, &once, nullptr);
            for (;;) {
                union {
                    _pulse pulse;
                    char msg[64];
                } buf{};
                _msg_info info{};
                // A positive result is a message whose sender stays blocked until answered, 0 is a
                // pulse, and a negative result is an error.
                int rcvid = MsgReceive(chid, &buf, sizeof buf, &info);
                if (rcvid > 0) {
                    MsgError(rcvid, ENOTSUP);  // nothing is served on this channel
                    continue;
                }
                if (rcvid < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (buf.pulse.code != kPulseMediaPoll) continue;
                {
                    std::lock_guard lk(device_lock());
                    for (auto &r : g_ctrl.devices) check_removable_luns(*r);
                }
                TimerSettime(timer, 0, &once, nullptr);
            }
        }).detach();
    } catch (const std::exception &) {
        umass_slogf(0, SLOG_ERROR, "storwatch init - Unable to create RMB Media monitor thread");
    }
}

int umass_force_relearn(uint32_t bus, uint32_t devno) {
    std::lock_guard lk(device_lock());
    cdevice_entry *r = find_cdevice_entry(bus, devno);
    if (!r) return ENOENT;
    // Walks up to kMaxLuns, not lun_count, and picks LUNs by flag. The result is 0 even when no
    // LUN qualifies.
    for (int lun = 0; lun < kMaxLuns; ++lun)
        if (r->luns[lun].media_flags & 0x4) umass_check_device_mounts(*r, lun);
    return 0;
}

void mass_mgr_shutdown() {
    {
        std::lock_guard lk(device_lock());
        while (!g_ctrl.devices.empty()) {
            std::unique_ptr<cdevice_entry> rec = std::move(g_ctrl.devices.front());
            g_ctrl.devices.pop_front();
            // Without kStopAtExit the record is only freed: the driver gets no signal and its
            // partitions are not unmounted here.
            if (g_ctrl.flags & kStopAtExit) umass_stop_device(std::move(rec), SIGTERM);
        }
    }
    // Not under the lock: a callback still running needs it to finish.
    if (g_ctrl.connection) usbd_disconnect(g_ctrl.connection);
    g_ctrl.connection = nullptr;
    // The entries go last, because an insertion callback still running during the disconnect may
    // look one up.
    std::lock_guard lk(device_lock());
    g_ctrl.entries.clear();
}

}  // namespace storwatch

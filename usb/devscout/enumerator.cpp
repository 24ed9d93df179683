// devscout's insertion and removal callbacks.
#include "usb/devscout/enumerator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/periph/rsrcdbmgr.h"
#include "usb/devscout/devscout_config.h"
#include "usb/devscout/line_output.h"

namespace devscout {

// main fills in the options, the tables and both connections; the callbacks write only the two
// tables. Slot k of one table belongs to slot k of the other.
Globals g;

namespace {
constexpr int kStalled = -48;  // the transfer stalled
}

uint32_t removal_id(uint8_t bus, uint8_t addr, uint8_t iface) {
    // Bus 1, address 5 and interface 2 give 0x10502. The value needs 24 bits at most, so as an
    // int32_t it can't equal -1, the mark of a free slot.
    return uint32_t(bus) << 16 | uint32_t(addr) << 8 | iface;
}

bool allocate_tables() {
    try {
        // A size of zero or below gives empty tables; store_removal_id then finds no slot and no
        // device is reported.
        size_t n = g.iface_tbl_size > 0 ? size_t(g.iface_tbl_size) : 0;
        g.ins_iface_list.assign(n, -1);
        g.ins_iface_list_dbmgr.assign(n, -1);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string format_ms_id(const std::array<uint8_t, 8> &id) {
    // The text ends at the first zero byte, and a nonzero byte after it forces the hex form:
    // WINUSB and two zeros give "WINUSB", while 'A', 0, 'B' and five zeros give
    // "4100420000000000".
    size_t len = 0;
    while (len < id.size() && id[len]) ++len;
    bool printable = true;
    for (size_t k = 0; k < id.size(); ++k) {
        if (k < len && !std::isprint(id[k])) printable = false;
        if (k >= len && id[k]) printable = false;  // not zero-padded
    }
    if (printable) return std::string(id.begin(), id.begin() + long(len));
    std::string hex;
    char b[3];
    for (uint8_t v : id) std::snprintf(b, sizeof b, "%2.2x", v), hex += b;
    return hex;
}

std::string format_device_line(const LineFields &f) {
    char base[300];
    std::snprintf(base, sizeof base,
                  "removal_id=0x%4.4x bus=usb ven=%4.4x dev=%4.4x class=%2.2x subclass=%2.2x proto=%2.2x busno=%2.2x "
                  "devno=%2.2x iface=%2.2x rev=%2.2x cfg=%2.2x num_iface=%d",
                  f.removal_id, f.vendor, f.device, f.cls, f.subclass, f.protocol, f.bus, f.addr, f.iface, f.release,
                  f.cfg, f.num_iface);
    std::string s = base;
    if (f.usr_spec_id) s += " usr_spec_id=" + *f.usr_spec_id;
    if (f.inc_usr_spec_id) s += " inc_usr_spec_id=" + *f.inc_usr_spec_id + std::to_string(f.inc_number);
    if (f.ms.found) {
        char v[16];
        std::snprintf(v, sizeof v, " msven=%2.2x", f.ms.vendor_code);
        s += v;
        s += " mscomp=" + format_ms_id(f.ms.compat);
        s += " mssubcomp=" + format_ms_id(f.ms.subcompat);
    }
    return s;
}

int send_usb_command(struct usbd_pipe *pipe, uint16_t request, uint32_t flags, uint16_t rtype, uint16_t value,
                     uint16_t index, void *buf, uint32_t len) {
    // The transfer runs on a buffer from usbd_alloc: data is copied in before an OUT transfer, and
    // out only after an IN transfer that succeeded.
    void *data = usbd_alloc(len);
    struct usbd_urb *urb = data ? usbd_alloc_urb(nullptr) : nullptr;
    if (!urb) {
        usbd_free(data);
        return -ENOMEM;
    }
    if ((flags & URB_DIR_OUT) && buf) std::memcpy(data, buf, len);
    int result;
    uint32_t status = 0, got = 0;
    usbd_setup_vendor(urb, flags, request, rtype, value, index, data, len);
    if (usbd_io(urb, pipe, nullptr, nullptr, 5000) != 0) {
        result = -EIO;
    } else if (usbd_urb_status(urb, &status, &got) != 0) {
        // A stall is how a device refuses a control request it doesn't support. It has its own
        // result so that query_ms can tell it from -EIO, after which the whole device is reset.
        if ((status & USBD_USB_STATUS_MASK) == USBD_STATUS_STALL) {
            usbd_reset_pipe(pipe);
            result = kStalled;
        } else {
            result = -EIO;
        }
    } else {
        if ((flags & URB_DIR_IN) && buf) std::memcpy(buf, data, std::min(got, len));
        result = int(std::min(got, len));
    }
    usbd_free_urb(urb);
    usbd_free(data);
    return result;
}

namespace {

struct Slot {
    usbd_interface_descriptor_t desc{};
    MsInfo ms;
};

struct ConfigInfo {
    usbd_configuration_descriptor_t desc{};
    std::vector<Slot> slots;
};

struct DeviceInfo {
    usbd_device_descriptor_t desc{};
    std::string serial;
    bool has_serial = false;
    std::vector<ConfigInfo> configs;

    const ConfigInfo *config(uint8_t value) const {
        for (auto &c : configs)
            if (c.desc.bConfigurationValue == value) return &c;
        return nullptr;
    }
};

// Closes a device attachment on every way out of the insertion.
struct Attached {
    struct usbd_device *dev = nullptr;
    ~Attached() {
        if (dev) usbd_detach(dev);
    }
};

// Reads the MS OS string and, when the device has one, its extended compat ID.
void query_ms(struct usbd_device *dev, struct usbd_desc_node *ifnode, Slot &slot) {
    struct usbd_pipe *pipe = nullptr;
    struct usbd_desc_node *n;
    for (int k = 0;; ++k) {
        usbd_descriptors_t *ep = usbd_parse_descriptors(dev, ifnode, USB_DESC_ENDPOINT, k, &n);
        if (!ep) break;
        if (ep->endpoint.bmAttributes != USB_ATTRIB_CONTROL) continue;
        struct usbd_pipe *p;
        if (usbd_open_pipe(dev, ep, &p) != 0) continue;
        // Only the last control pipe is used: close the one opened before it.
        if (pipe) usbd_close_pipe(pipe);
        pipe = p;
    }
    if (!pipe) return;
    uint8_t str[18] = {};
    // A standard GET_DESCRIPTOR for a string: 0x3EE holds type 3 in the high byte and index 0xEE
    // in the low one. All 18 bytes must arrive, as the vendor code for the next request stands at
    // byte 16, after two header bytes and the 14-byte signature.
    int n1 = send_usb_command(pipe, 6, URB_DIR_IN, 0x80, 0x3EE, 0, str, sizeof str);
    if (n1 == -EIO) usbd_reset_device(dev);
    static const uint8_t sig[14] = {'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0};
    if (n1 == int(sizeof str) && std::memcmp(str + 2, sig, sizeof sig) == 0) {
        uint8_t compat[40] = {};
        int n2 = send_usb_command(pipe, str[16], URB_DIR_IN, 0xC0, 0, 4, compat, sizeof compat);
        if (n2 == -EIO) usbd_reset_device(dev);
        if (n2 > 0) {
            slot.ms.found = true;
            slot.ms.vendor_code = str[16];
            // The reply starts with a 16-byte header, and its first function section has two bytes
            // ahead of the IDs: 16 + 2 = 18, then 18 + 8 = 26. Bytes that a short reply leaves out
            // stay zero.
            std::memcpy(slot.ms.compat.data(), compat + 18, 8);
            std::memcpy(slot.ms.subcompat.data(), compat + 26, 8);
        }
    }
    usbd_close_pipe(pipe);
}

int select_config(struct usbd_device *dev, uint8_t value) { return usbd_select_config(dev, value); }

// The configuration chosen by an entry's rules, with the rule that decided; 0 when none does.
uint8_t config_by_rules(const enum_dev_cfg &e, const DeviceInfo &info, const ConfigRule **decided) {
    // Rules are tried in file order, each against all configurations. With class=08 before
    // class=03, a device with class 3 in configuration 1 and class 8 in configuration 2 gets 2. A
    // num rule decides at once, without a check that the device has that configuration.
    for (int k = 0; k < e.nrules; ++k) {
        const ConfigRule &r = e.rules[k];
        if (r.has_num) {
            *decided = &r;
            return r.num;
        }
        for (auto &c : info.configs)
            for (auto &s : c.slots)
                if ((!r.has_class || s.desc.bInterfaceClass == r.cls) &&
                    (!r.has_subclass || s.desc.bInterfaceSubClass == r.subclass)) {
                    *decided = &r;
                    return c.desc.bConfigurationValue;
                }
    }
    return 0;
}

bool store_removal_id(uint32_t id, int32_t dbnum) {
    for (size_t k = 0; k < g.ins_iface_list.size(); ++k)
        if (g.ins_iface_list[k] == -1) {
            g.ins_iface_list[k] = int32_t(id);
            g.ins_iface_list_dbmgr[k] = dbnum;
            return true;
        }
    return false;
}

// A database number goes back once, and no slot keeps it after that.
void release_proc_dev_num(int32_t dbnum) {
    // All lines of one insertion share one number. The first slot removed returns it and clears it
    // from the others, whose removal then passes -1 and ends here.
    if (dbnum < 0) return;
    rsrcdbmgr_devno_detach(dev_t(dbnum), 0);
    for (auto &d : g.ins_iface_list_dbmgr)
        if (d == dbnum) d = -1;
}

}  // namespace

void uenum_insertion(struct usbd_connection *, usbd_device_instance_t *inst) {
    const uint16_t vid = uint16_t(inst->ident.vendor), did = uint16_t(inst->ident.device);
    const CfgList *list = parse_cfg_file();
    // The serial number is read only after attaching, so this first lookup goes by the ids alone,
    // and an entry with a serial pattern can match too.
    const enum_dev_cfg *entry = find_device(list, did, vid, nullptr);
    if (entry && (entry->flags & kIgnore)) {
        if (verbosity >= 2) dump_entry('#', "usb : did %4.4x vid %4.4x : Ignore Device", vid, did);
        return;
    }
    Attached att;
    int rc = usbd_attach(g.nonexcl, inst, 0, &att.dev);
    if (rc) {
        // Keeps ~Attached from detaching after a failed attach.
        att.dev = nullptr;
        if (verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : usbd_attach : %d", vid, did, rc);
        return;
    }
    bool ms_query = g.check_ms_desc && !(entry && (entry->flags & kNoMSString));

    DeviceInfo info;
    struct usbd_desc_node *devnode;
    usbd_device_descriptor_t *dd = usbd_device_descriptor(att.dev, &devnode);
    if (!dd) {
        if (verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : usbd_device_descriptor : %d", vid, did, ENODEV);
        return;
    }
    // Descriptors are copied, as the lines are built after the device is detached.
    info.desc = *dd;
    if (dd->iSerialNumber) {
        if (char *s = usbd_string(att.dev, dd->iSerialNumber, 0)) info.serial = s, info.has_serial = true;
    }
    for (int k = 0; k < dd->bNumConfigurations; ++k) {
        struct usbd_desc_node *cnode;
        usbd_descriptors_t *cd = usbd_parse_descriptors(att.dev, devnode, USB_DESC_CONFIGURATION, k, &cnode);
        if (!cd) {
            if (verbosity) dump_entry('E', "usb: did %4.4x vid %4.4x : usbd_configuration_descriptor : %d", vid, did, k);
            return;
        }
        ConfigInfo ci;
        ci.desc = cd->configuration;
        std::vector<struct usbd_desc_node *> nodes;
        // j runs over all interface descriptors, while only alternate setting 0 fills a slot. With
        // two interfaces, the first having settings 0 and 1, the slots come from j = 0 and j = 2.
        // A missing descriptor ends the insertion without a line.
        for (int j = 0; int(ci.slots.size()) < ci.desc.bNumInterfaces; ++j) {
            struct usbd_desc_node *inode;
            usbd_descriptors_t *id = usbd_parse_descriptors(att.dev, cnode, USB_DESC_INTERFACE, j, &inode);
            if (!id) {
                if (verbosity) dump_entry('E', "usb: did %4.4x vid %4.4x : usbd_interface_descriptor : %d", vid, did, j);
                return;
            }
            if (id->interface.bAlternateSetting != 0) continue;
            Slot s;
            s.desc = id->interface;
            ci.slots.push_back(s);
            nodes.push_back(inode);
        }
        // A composite device is reported once, for its lowest interface.
        if (ci.desc.bConfigurationValue == inst->config && ci.slots.size() > 1) {
            // The call is for one interface, inst->iface, and any but the lowest returns here:
            // with interfaces 1 and 3, only the call for 1 goes on.
            uint8_t lowest = 255;
            for (auto &s : ci.slots) lowest = std::min(lowest, s.desc.bInterfaceNumber);
            if (inst->iface != lowest) return;
        }
        if (ms_query)
            for (size_t j = 0; j < ci.slots.size(); ++j) query_ms(att.dev, nodes[j], ci.slots[j]);
        info.configs.push_back(std::move(ci));
    }

    // Looked up again now that the serial number is known, which can give another entry or none.
    // entry and tags point into the cached list, so they must not be used after a reload.
    entry = find_device(list, did, vid, info.has_serial ? info.serial.c_str() : nullptr);
    uint8_t selected = uint8_t(inst->config);
    const ConfigRule *tags = entry ? &entry->defaults : nullptr;
    size_t nconfigs = info.configs.size();
    // An entry chooses among two or more configurations by its rules, or takes the first if it has
    // no rules. The branch below selects the first for a device without an entry that is
    // unconfigured or has several, and for one with an entry whose single configuration is not yet
    // active. NoConfig rules out both.
    if (entry && !(entry->flags & kNoConfig) && nconfigs >= 2) {
        const ConfigRule *decided = nullptr;
        uint8_t want = entry->nrules ? config_by_rules(*entry, info, &decided) : info.configs[0].desc.bConfigurationValue;
        // 0 means that no rule decided, and nothing is selected. On any error the current
        // configuration and the default tags stay in use; a rule's own tags apply only once its
        // configuration has been set.
        int err = want ? select_config(att.dev, want) : ENOENT;
        if (err) {
            if (verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : set_device_configuration : %d", vid, did, err);
        } else {
            selected = want;
            if (decided) tags = decided;
        }
    } else if ((!entry || nconfigs < 2) && !(entry && (entry->flags & kNoConfig)) && nconfigs &&
               (inst->config == 0 || nconfigs > 1)) {
        uint8_t first = info.configs[0].desc.bConfigurationValue;
        int err = select_config(att.dev, first);
        if (err) {
            if (verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : usbd_select_config cfg %d : %d", vid, did, 1, err);
        } else {
            selected = first;
        }
    }
    usbd_detach(att.dev);
    // Cleared so that ~Attached does not detach a second time.
    att.dev = nullptr;

    // Stays -1 without an incremented tag or when no number can be had; the device is still
    // reported, just without that tag.
    int32_t dbnum = -1;
    std::string inc_tag;
    if (tags && tags->has_inc) {
        int err = 0;
        if (tags->inc_usr_spec_id.empty()) err = EINVAL;
        else if (tags->inc_usr_spec_id.size() > kIncUsrSpecIdMax) err = ERANGE;
        else {
            dev_t n = rsrcdbmgr_devno_attach(tags->inc_usr_spec_id.c_str(), RSRCDBMGR_DEVNO_ANY_MINOR, 0);
            if (n == dev_t(-1)) err = errno;
            else dbnum = int32_t(n), inc_tag = tags->inc_usr_spec_id;
        }
        if (err && verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : build_incremented_tag : %d", vid, did, err);
    }

    const ConfigInfo *sel = info.config(selected);
    LineFields base{};
    base.vendor = vid;
    base.device = did;
    base.bus = inst->path;
    base.addr = inst->devno;
    base.release = info.desc.bcdDevice;
    base.cfg = selected;
    base.num_iface = sel ? sel->desc.bNumInterfaces : 0;
    base.usr_spec_id = tags && tags->has_usr ? &tags->usr_spec_id : nullptr;
    base.inc_usr_spec_id = dbnum >= 0 ? &inc_tag : nullptr;
    // Keeps the minor part of the database number. For -1 the result has no meaning, but
    // inc_usr_spec_id is null then and the number is not printed.
    base.inc_number = dbnum & ((1 << RSRCDBMGR_DEVNO_MINOR_BITS) - 1);

    std::vector<LineFields> lines;
    auto slot_ms = [&](uint8_t iface) {
        if (sel)
            for (auto &s : sel->slots)
                if (s.desc.bInterfaceNumber == iface) return s.ms;
        return MsInfo{};
    };
    // Without a known active configuration, one line takes its identity from inst. A nonzero
    // device class gives one line for the whole device. Class zero means that the interfaces carry
    // the classes, so each slot gets a line.
    if (selected == 0 || !sel) {
        LineFields f = base;
        f.cls = uint8_t(inst->ident.dclass), f.subclass = uint8_t(inst->ident.subclass);
        f.protocol = uint8_t(inst->ident.protocol), f.iface = uint8_t(inst->iface), f.cfg = uint8_t(inst->config);
        lines.push_back(f);
    } else if (info.desc.bDeviceClass != 0) {
        LineFields f = base;
        f.cls = info.desc.bDeviceClass, f.subclass = info.desc.bDeviceSubClass, f.protocol = info.desc.bDeviceProtocol;
        f.iface = uint8_t(inst->iface);
        f.ms = slot_ms(f.iface);
        lines.push_back(f);
    } else {
        for (auto &s : sel->slots) {
            LineFields f = base;
            f.cls = s.desc.bInterfaceClass, f.subclass = s.desc.bInterfaceSubClass;
            f.protocol = s.desc.bInterfaceProtocol, f.iface = s.desc.bInterfaceNumber;
            f.ms = s.ms;
            lines.push_back(f);
        }
    }
    int stored = 0;
    for (auto &f : lines) {
        f.removal_id = removal_id(f.bus, f.addr, f.iface);
        // The slot is taken before the line is written, so that a reported id can be found at
        // removal. With the tables full, the line is left out.
        if (!store_removal_id(f.removal_id, dbnum)) {
            if (verbosity) dump_entry('E', "usb : did %4.4x vid %4.4x : No space to store removal id", vid, did);
            continue;
        }
        ++stored;
        dump_entry('d', "%s", format_device_line(f).c_str());
        dump_entry('F', "%s", "");
    }
    // With no slot holding the number, no removal would give it back.
    if (stored == 0) release_proc_dev_num(dbnum);
}

void uenum_removal(struct usbd_connection *, usbd_device_instance_t *inst) {
    uint32_t id = removal_id(inst->path, inst->devno, uint8_t(inst->iface));
    bool found = false;
    // The search runs on after a hit, so every slot with this id is freed, each with its own 'g'
    // line. The id is decimal here but hex on the 'd' line: 0x10502 reads 66818.
    for (size_t k = 0; k < g.ins_iface_list.size(); ++k) {
        if (g.ins_iface_list[k] != int32_t(id)) continue;
        dump_entry('g', "removal_id=%d ", int(id));
        g.ins_iface_list[k] = -1;
        found = true;
        release_proc_dev_num(g.ins_iface_list_dbmgr[k]);
        g.ins_iface_list_dbmgr[k] = -1;
    }
    if (!found && verbosity)
        dump_entry('E', "usb : did %4.4x vid %4.4x busno %2.2x devno %2.2x : No removal_id found",
                   uint16_t(inst->ident.vendor), uint16_t(inst->ident.device), inst->path, inst->devno);
}

}  // namespace devscout

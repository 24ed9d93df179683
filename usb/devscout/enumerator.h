// devscout's enumerator: reports each new device or interface, and each removal, on its output.
#ifndef DEVSCOUT_ENUMERATOR_H
#define DEVSCOUT_ENUMERATOR_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/periph/usbdi.h"

namespace devscout {

struct Globals {
    bool check_ms_desc = false;
    std::string usbmgr_path;   // empty: the default stack manager
    long iface_tbl_size = 50;
    std::vector<int32_t> ins_iface_list;        // removal ids, -1 free
    std::vector<int32_t> ins_iface_list_dbmgr;  // resource-database numbers, -1 none
    struct usbd_connection *nonexcl = nullptr;  // attaches devices
    struct usbd_connection *events = nullptr;   // callbacks
};

extern Globals g;

// The parts of one interface slot that the 'd' line reports.
struct MsInfo {
    bool found = false;
    uint8_t vendor_code = 0;
    std::array<uint8_t, 8> compat{}, subcompat{};
};

struct LineFields {
    uint32_t removal_id;
    uint16_t vendor, device;
    uint8_t cls, subclass, protocol, bus, addr, iface;
    uint16_t release;
    uint8_t cfg;
    int num_iface;
    const std::string *usr_spec_id = nullptr;      // null: not reported
    const std::string *inc_usr_spec_id = nullptr;
    int inc_number = 0;
    MsInfo ms;
};

// The text of a 'd' line.
std::string format_device_line(const LineFields &f);
// An MS compatible ID as the line shows it: text when printable and zero-padded, else hex bytes.
std::string format_ms_id(const std::array<uint8_t, 8> &id);

uint32_t removal_id(uint8_t bus, uint8_t addr, uint8_t iface);

bool allocate_tables();
void uenum_insertion(struct usbd_connection *, usbd_device_instance_t *inst);
void uenum_removal(struct usbd_connection *, usbd_device_instance_t *inst);

// A control transfer: the length transferred, -12 without memory, -5 on a failed transfer
// or status, -48 after a stall (the pipe is reset then).
int send_usb_command(struct usbd_pipe *pipe, uint16_t request, uint32_t flags, uint16_t rtype, uint16_t value,
                     uint16_t index, void *buf, uint32_t len);

}  // namespace devscout

#endif

/*
 * A simulated USB device: its descriptors, strings, topology and scripted answers to control
 * requests. usbsim reads these from a fixture file; the library receives the descriptor part
 * at attach.
 *
 * Fixture file: one record per line, `keyword [name] key=value ...`, '#' starts a comment,
 * values may be quoted ("..."). Records nest by order:
 *   device NAME vendor= product= class= subclass= protocol= release= usb= manufacturer= product_name=
 *          serial= active= speed= hub= port=
 *   config value= attributes= power=
 *   interface number= alt= class= subclass= protocol=
 *   endpoint address= attributes= maxpacket= interval=
 *   msos vendor_code=                      (answers string descriptor 0xEE)
 *   compat interface= id= sub=             (a function of the extended compat ID; id/sub as text
 *                                           or hex:0102...)
 *   control type= request= value= index= reply=hex:...|stall|timeout|error
 */
#ifndef PERIPH_DEVICE_MODEL_H
#define PERIPH_DEVICE_MODEL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/periph/usbdi.h"
#include "platform/periph/wire.h"

namespace periph {

struct EndpointSpec {
    uint8_t address = 0, attributes = 0, interval = 0;
    uint16_t maxpacket = 64;
};

struct InterfaceSpec {
    uint8_t number = 0, alt = 0, cls = 0, subclass = 0, protocol = 0;
    std::vector<EndpointSpec> endpoints;
};

struct ConfigSpec {
    uint8_t value = 1, attributes = 0x80, power = 50;
    std::vector<InterfaceSpec> interfaces;
    // Interface numbers of alternate setting 0, in order.
    std::vector<uint8_t> interface_numbers() const;
};

struct CompatFunction {
    uint8_t first_interface = 0;
    std::array<uint8_t, 8> id{}, sub{};
};

struct ControlScript {
    enum Kind { Data, Stall, Timeout, Error };
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0;
    Kind kind = Data;
    std::vector<uint8_t> data;
};

struct DeviceSpec {
    std::string name;
    uint16_t vendor = 0, product = 0, release = 0x100, usb = 0x200;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    std::string manufacturer, product_name, serial;
    int active = -1;  // configuration value after insertion; -1: the first configuration
    uint8_t speed = 2, hub = 0, port = 1;
    std::vector<ConfigSpec> configs;
    int msos_vendor = -1;
    std::vector<CompatFunction> compat;
    std::vector<ControlScript> controls;

    uint8_t string_index(int which) const;  // 1 manufacturer, 2 product, 3 serial; 0 when empty
    std::string string_at(uint8_t index) const;
    const ConfigSpec *config(uint8_t value) const;
    std::vector<uint8_t> device_descriptor() const;                 // 18 bytes
    std::vector<uint8_t> configuration_descriptor(const ConfigSpec &c) const;  // 9 bytes
};

// The descriptor part of a device, as sent at attach.
void put_device(wire::Writer &w, const DeviceSpec &d);
bool get_device(wire::Reader &r, DeviceSpec &d);

// The 36-byte device instance on the wire.
void put_instance(wire::Writer &w, const usbd_device_instance_t &i);
usbd_device_instance_t get_instance(wire::Reader &r);

// Parses a fixture file; on error returns false with "line N: reason" in err.
bool parse_fixture(const std::string &text, std::vector<DeviceSpec> &out, std::string &err);

// Parses a number in any base (0x.., 0.., decimal); false when not a whole number.
bool parse_number(const std::string &s, long &v);

}  // namespace periph

#endif

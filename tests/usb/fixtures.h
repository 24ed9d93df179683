// Fixture buses shared by the USB tests.
#ifndef TESTS_USB_FIXTURES_H
#define TESTS_USB_FIXTURES_H

namespace usbtest {

// A composite device, a device with two configurations, devices with MS OS descriptors, a
// mass-storage stick and a CD drive.
inline const char *kBusFixture = R"(
# A keyboard and a mass-storage interface in one configuration.
device composite vendor=0x1234 product=0x0001 release=0x0100 manufacturer="Acme" product_name="Combo" serial="C1"
config value=1
interface number=0 class=3 subclass=1 protocol=1
endpoint address=0x81 attributes=3
interface number=1 class=8 subclass=6 protocol=0x50
endpoint address=0x82 attributes=2
endpoint address=0x02 attributes=2

# A vendor-specific configuration first, mass storage second.
device multicfg vendor=0x2345 product=0x0002 release=0x0200 serial="M1"
config value=1
interface number=0 class=0xff subclass=0 protocol=0
config value=2
interface number=0 class=8 subclass=6 protocol=0x50

# A media player with the extended compat ID "MTP"; two control endpoints listed.
device phone vendor=0x3456 product=0x0003 release=0x0300 manufacturer="Phono" product_name="Player"
config value=1
interface number=0 class=6 subclass=1 protocol=1
endpoint address=0 attributes=0
endpoint address=0 attributes=0
endpoint address=0x81 attributes=2
msos vendor_code=0x54
compat interface=0 id=MTP

# A compatible ID that is not printable text.
device oddcompat vendor=0x4567 product=0x0004 release=0x0001
config value=1
interface number=0 class=0xff subclass=0xff protocol=0xff
endpoint address=0 attributes=0
msos vendor_code=0x21
compat interface=0 id=hex:01ff000000000000 sub=WIN

# Misbehaving answers: a cut MS OS string, and a cut extended compat ID.
device shorty vendor=0x4568 product=0x0008 release=0x0001
config value=1
interface number=0 class=0xff subclass=0 protocol=0
endpoint address=0 attributes=0
control type=0x80 request=6 value=0x3ee index=0 reply=hex:12034d00
device shortcompat vendor=0x4569 product=0x0009 release=0x0001
config value=1
interface number=0 class=0xff subclass=0 protocol=0
endpoint address=0 attributes=0
msos vendor_code=0x33
control type=0xc0 request=0x33 value=0 index=4 reply=hex:28000000000104000100
# An unconfigured device whose class is in its device descriptor.
device modem vendor=0x5678 product=0x0005 release=0x0101 class=2 active=0
config value=1
interface number=0 class=2 subclass=2 protocol=1
interface number=1 class=10 subclass=0 protocol=0

# A mass-storage stick and a CD drive.
device stick vendor=0x0781 product=0x5567 release=0x0100 manufacturer="Maker" product_name="Stick" serial="SN0001" hub=0 port=3 speed=2
config value=1
interface number=0 class=8 subclass=6 protocol=0x50
endpoint address=0 attributes=0
endpoint address=0x81 attributes=2
endpoint address=0x02 attributes=2

device stick2 vendor=0x0781 product=0x5568 release=0x0100 manufacturer="Maker" product_name="Stick Two" serial="SN0002"
config value=1
interface number=0 class=8 subclass=6 protocol=0x50
endpoint address=0 attributes=0

device cdrom vendor=0x0dd0 product=0x1000 release=0x0100 manufacturer="Disc" product_name="Drive"
config value=1
interface number=0 class=8 subclass=2 protocol=0x50

# A mass-storage device that answers as an MTP device.
device mtpstore vendor=0x3457 product=0x0007 release=0x0100 manufacturer="Phono" product_name="Store"
config value=1
interface number=0 class=8 subclass=6 protocol=0x50
endpoint address=0 attributes=0
msos vendor_code=0x54
compat interface=0 id=MTP
)";

}  // namespace usbtest

#endif

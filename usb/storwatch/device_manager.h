// storwatch's USB callbacks, device records, driver-death monitor and media poll, and the
// block-driver start and mounting they lead to.
#ifndef STORWATCH_DEVICE_MANAGER_H
#define STORWATCH_DEVICE_MANAGER_H

#include <string>
#include <vector>

#include "platform/periph/usbdi.h"
#include "usb/storwatch/mass_ctrl.h"

namespace storwatch {

void umass_insertion(struct usbd_connection *conn, usbd_device_instance_t *inst);
void umass_removal(struct usbd_connection *conn, usbd_device_instance_t *inst);

cdevice_entry *find_cdevice_entry(uint32_t bus, uint32_t devno);
int get_dev_num();
void umass_stop_device(std::unique_ptr<cdevice_entry> rec, int sig);

void umass_monitior_init(int priority);
void start_rmb_media_poll();
int umass_force_relearn(uint32_t bus, uint32_t devno);

// Mounting (block-driver start, partitions, media changes).
void umass_start_driver(cdevice_entry &rec);
int umass_mgr_partition_mount(cdevice_entry &rec);
int umass_mount_specific_partitions(cdevice_entry &rec);
int umass_lun_mount(cdevice_entry &rec, int lun);
int umass_check_device_mounts(cdevice_entry &rec, int lun);
int unmount_partition(const current_mount &m);
int umass_autorun(const std::string &mountpoint, const std::string &type);
int umass_change_mount(const std::string &mountpoint, int flags);

// The driver's command line for a record (argv[0] first); takes the device number.
std::vector<std::string> umass_driver_args(cdevice_entry &rec);
// The raw device of a LUN and its partitions; empty when the name does not fit its field.
std::string raw_device_name(const std::string &name, int devno, int lun, const std::string &suffix = "");

// Stops everything at SIGTERM (with -e, drivers too).
void mass_mgr_shutdown();

}  // namespace storwatch

#endif

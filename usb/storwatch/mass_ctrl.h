/*
 * storwatch's control block, configuration entries and device records, and its log.
 */
#ifndef STORWATCH_MASS_CTRL_H
#define STORWATCH_MASS_CTRL_H

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/periph/usbdi.h"

namespace storwatch {

// Option flags.
constexpr uint32_t kNoMount = 0x1, kIgnoreUnconfigured = 0x2, kAutorunDisabled = 0x8, kOnlyConfigured = 0x10,
                   kBoost = 0x20, kControlDevice = 0x40, kDeathMonitor = 0x80, kMtpProbe = 0x100,
                   kStopAtExit = 0x200;
// Mount permission flags.
constexpr int kPermReadOnly = 0x1, kPermNoExec = 0x2;
constexpr int kMaxLuns = 8;
constexpr size_t kPathField = 50;   // raw partition paths and mount points are kept in 50 bytes
constexpr size_t kRawNameMax = 10;  // -h names must be shorter than this
constexpr size_t kConfigLineMax = 1023;

struct mount_list {
    std::string partition;   // "none": the whole LUN
    std::string mountpoint;
    std::string type;
    int lun = 0;
    int perm = -1;           // -1: the entry's permission flags
    bool complete = false;   // all four fields were given
};

struct dev_entry {
    std::string line;
    uint32_t vendor = 0, device = 0, subclass = 0, protocol = 0;
    std::string serial;
    bool has_serial = false;
    std::string blk, cam, disk, cdrom, umass, zyx4, dos, cd, smask;
    bool has_blk = false, has_cam = false, has_disk = false, has_cdrom = false, has_umass = false, has_zyx4 = false,
         has_dos = false, has_cd = false;
    int perm = 0;
    std::vector<mount_list> mounts;
    std::string comment;
    long timeout = 0;
};

struct current_mount {
    int lun = 0;
    std::string type;       // up to 4 characters
    int flags = 0;
    std::string suffix;     // up to 3 characters
    std::string raw;        // raw partition path
    std::string mountpoint;
};

struct LunState {
    uint32_t media_word = 0;
    uint32_t media_flags = 0;
};

constexpr uint32_t kNoDriver = 0x1, kDriverDied = 0x80000000u;

struct cdevice_entry {
    uint32_t flags = 0;
    pid_t pid = 0;
    int devno = 0;
    const dev_entry *entry = nullptr;
    int lun_count = 0;
    LunState luns[kMaxLuns];
    std::list<current_mount> mounts;
    usbd_device_instance_t inst{};
    uint32_t topology[3] = {0, 0, 0};
    std::string manufacturer, product, serial;
    bool has_manufacturer = false, has_product = false, has_serial = false;
};

struct MassCtrl {
    std::vector<std::unique_ptr<dev_entry>> entries;
    std::list<std::unique_ptr<cdevice_entry>> devices;
    int verbosity = 0;
    int prio_configured = 21, prio_other = 21;
    long poll_ms = 1000;
    std::string name;
    std::string devdir = "/dev/umass";
    std::string hd_name = "hdumass", cd_name = "cdumass";
    std::string hd_base = "/fs/hdumass", cd_base = "/fs/cdumass";
    uint32_t flags = kAutorunDisabled;
    int perm = 0;
    int nluns = kMaxLuns;
    struct usbd_connection *connection = nullptr;
    std::string cfg_path = "/etc/config/storwatch.cfg";
    std::string stack_path;
    int connect_wait = 60;
};

extern MassCtrl &g_ctrl;

// The device list, LUN states and mount lists; taken again by the mount paths while held.
std::recursive_mutex &device_lock();

// Logs with code 0x8000 when the verbosity is at least `level`.
void umass_slogf(int level, int severity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Permission flags from letters: no 'w' adds read-only, no 'x' adds no-execute.
int perm_from_letters(const std::string &letters);

// Options of the command line; unknown options are ignored.
void parse_options(int argc, char **argv);
// Reads the configuration file: 0, ENOENT (not opened) or ENOMEM.
int parser_get_config_data(const char *path);
// Parses configuration text (the file's lines) into entries, logging bad lines.
void parse_config_text(const std::string &text);
const dev_entry *parser_dev_entry(uint32_t vendor, uint32_t device, uint32_t subclass, uint32_t protocol,
                                  const char *serial);

}  // namespace storwatch

#endif

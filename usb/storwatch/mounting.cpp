// Starting the block driver for a device, mounting what it publishes, media changes,
// autorun and remounts.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "plat/pathspace.h"
#include "plat/slog.h"
#include "platform/periph/blkio.h"
#include "platform/periph/spawn.h"
#include "usb/storwatch/control_device.h"
#include "usb/storwatch/device_manager.h"

namespace storwatch {

namespace {

using std::chrono::milliseconds;

// Stored in a LUN's media_word before its first check, so that umass_check_device_mounts finds a
// difference from whatever the driver reports and goes on to mount. Without it, a driver reporting
// word 0 and flags 0 would match a fresh LunState and nothing would be mounted.
constexpr uint32_t kMediaUnknown = 0xffffffffu;  // a media word no driver reports: the next check mounts

// A name built into a field of kPathField bytes; empty when it would be cut.
std::string fitted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length the full text needs, so 50 or more means it was cut and 49
// characters is the longest accepted. A cut path could name a different device or directory, so
// the result is empty instead, which readable and exists both answer with false.
std::string fitted(const char *fmt, ...) {
    char buf[kPathField];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof buf) {
        umass_slogf(0, SLOG_ERROR, "storwatch : name too long, refused");
        return {};
    }
    return buf;
}

bool readable(const std::string &path) { return !path.empty() && periph_access(path.c_str(), R_OK) == 0; }
bool exists(const std::string &path) { return !path.empty() && periph_access(path.c_str(), F_OK) == 0; }

// An entry's flags win even when they are 0; the -S setting serves devices without an entry.
int perm_of(const cdevice_entry &rec) { return rec.entry ? rec.entry->perm : g_ctrl.perm; }

// Counts over all LUNs of the device, which gives mount_partition the number at the end of a mount
// point.
int get_fsmount_count(const cdevice_entry &rec, const std::string &type) {
    int n = 0;
    for (auto &m : rec.mounts) n += m.type == type;
    return n;
}

// Type and suffix are cut to 4 and 3 characters. The record is what later unmounts and remounts
// work from, so it must hold the raw path and flags actually used.
void add_current_mount(cdevice_entry &rec, int lun, const std::string &type, int flags, const std::string &suffix,
                       const std::string &raw, const std::string &mountpoint) {
    current_mount m;
    m.lun = lun;
    m.type = type.substr(0, 4);
    m.flags = flags;
    m.suffix = suffix.substr(0, 3);
    m.raw = raw;
    m.mountpoint = mountpoint;
    rec.mounts.push_back(m);
}

void log_mount_error(const cdevice_entry &rec, int err) {
    umass_slogf(0, SLOG_ERROR, "Error mounting device (0x%x) - Vendor 0x%x ( %s ) - Device 0x%x (%s)", err,
                rec.inst.ident.vendor, rec.manufacturer.c_str(), rec.inst.ident.device, rec.product.c_str());
}

// Waits for the driver's raw device of LUN 0; gives the raw name and mount base it belongs to.
// The checks keep to a schedule of one every 100 ms from the start, so the wait ends when the
// entry's time is up even when checks are slow or the thread wakes late (a loaded machine);
// a check whose time came only after the end is not made.
int umass_wait_device(cdevice_entry &rec, std::string &raw_name, std::string &base) {
    using clock = std::chrono::steady_clock;
    constexpr milliseconds kPeriod{100};
    // A timeout of 3 gives 30 checks over 3 seconds; without one there are 50 checks over 5
    // seconds.
    long checks = rec.entry && rec.entry->timeout > 0 ? 10 * rec.entry->timeout : 50;
    // The final 0 is the LUN: device number 1 gives "/dev/umass/hdumass10" with the default names.
    std::string disk = fitted("%s/%s%d0", g_ctrl.devdir.c_str(), g_ctrl.hd_name.c_str(), rec.devno);
    std::string cd = fitted("%s/%s%d0", g_ctrl.devdir.c_str(), g_ctrl.cd_name.c_str(), rec.devno);
    const clock::time_point start = clock::now(), end = start + checks * kPeriod;
    for (clock::time_point next = start; next < end; next += kPeriod) {
        std::this_thread::sleep_until(next);
        if (clock::now() >= end) break;
        // The comma expression fills both outputs and then returns 0. The disk name is tested
        // first and wins if both exist.
        if (exists(disk)) return raw_name = g_ctrl.hd_name, base = g_ctrl.hd_base, 0;
        if (exists(cd)) return raw_name = g_ctrl.cd_name, base = g_ctrl.cd_base, 0;
    }
    return ENOENT;
}

// Makes up to five attempts with 50 ms between them, so it sleeps at most 200 ms. errno is saved
// right after each attempt, and the last one is logged. Callers ignore the result and work with
// whatever partition names exist.
bool enumerate_partitions(const std::string &raw) {
    int err = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) std::this_thread::sleep_for(milliseconds(50));
        if (periph_mount(raw.c_str(), "/", MOUNT_ENUMERATE, nullptr, nullptr, 0) == 0) return true;
        err = errno;
    }
    umass_slogf(0, SLOG_ERROR, "storwatch : Error enumerating device %s (0x%x)", raw.c_str(), err);
    return false;
}

// Tells a partitioned LUN from one to be mounted whole: any readable name from "t0" to "t99" is
// enough, even a type that umass_lun_mount does not mount.
bool partions_available(const std::string &raw) {
    for (int t = 0; t < 100; ++t)
        if (readable(raw + "t" + std::to_string(t))) return true;
    return false;
}

// If both kinds are configured with the same name, the device is treated as a disk.
bool is_cd(const std::string &raw_name) { return raw_name == g_ctrl.cd_name && raw_name != g_ctrl.hd_name; }

// Returns 1 only for a mount that was made and recorded. An unreadable raw path is normal and not
// logged, because umass_lun_mount tries a fixed list of types.
int mount_partition(cdevice_entry &rec, const std::string &raw_name, const std::string &base, int lun,
                    const std::string &suffix, const std::string &type) {
    std::string path = raw_device_name(raw_name, rec.devno, lun, suffix);
    if (!readable(path)) return 0;
    bool cd = is_cd(raw_name);
    // With device number 1 and LUN 0, a CD goes to "/fs/cdumass10" and the second dos partition to
    // "/fs/hdumass10-dos-2".
    std::string mp = cd ? fitted("%s%d%d", base.c_str(), rec.devno, lun)
                        : fitted("%s%d%d-%s-%d", base.c_str(), rec.devno, lun, type.c_str(),
                                 1 + get_fsmount_count(rec, type));
    if (mp.empty()) return 0;
    // Mounting over an existing path would hide what is there, so the partition is left unmounted.
    if (exists(mp)) {
        umass_slogf(0, SLOG_WARNING, "storwatch : mount point %s already exists. Skipping", mp.c_str());
        return 0;
    }
    int flags = perm_of(rec);
    // A CD is mounted as udf whatever type the caller passed; the passed type still goes to
    // umass_autorun.
    std::string fstype = cd ? "udf" : type;
    umass_slogf(1, SLOG_INFO, "storwatch : mounting filesystem %s at %s", path.c_str(), mp.c_str());
    if (periph_mount(path.c_str(), mp.c_str(), flags, fstype.c_str(), nullptr, 0) != 0) {
        log_mount_error(rec, errno);
        return 0;
    }
    if (!(g_ctrl.flags & kAutorunDisabled) && readable(mp)) umass_autorun(mp, type);
    // The mount is recorded with the type it was made with: a remount names that type again.
    add_current_mount(rec, lun, fstype, flags, suffix, path, mp);
    return 1;
}

}  // namespace

// Device number 1, LUN 0 and suffix "t12" give "/dev/umass/hdumass10t12" with the default names.
std::string raw_device_name(const std::string &name, int devno, int lun, const std::string &suffix) {
    return fitted("%s/%s%d%d%s", g_ctrl.devdir.c_str(), name.c_str(), devno, lun, suffix.c_str());
}

// Builds keyword and value pairs, where an entry's text replaces the default value. The umass
// options differ: the entry's text is added after the built ones.
std::vector<std::string> umass_driver_args(cdevice_entry &rec) {
    const dev_entry *e = rec.entry;
    // Must come before any name is built: the cdrom and disk names below contain the number, and
    // umass_wait_device later looks for those same names.
    rec.devno = get_dev_num();
    std::vector<std::string> a{"blkd-umass"};
    a.push_back("cam");
    a.push_back(e && e->has_cam ? e->cam : "quiet");
    a.push_back("blk");
    // The default passes the device directory on, so that the driver publishes where
    // umass_wait_device looks. An entry's own blk text replaces all of it, devdir included.
    a.push_back(e && e->has_blk ? e->blk : "cache=256k,auto=none,devdir=" + g_ctrl.devdir);
    if (e && e->has_zyx4) a.push_back("zyx4"), a.push_back(e->zyx4);
    if (e && e->has_dos) a.push_back("dos"), a.push_back(e->dos);
    if (e && e->has_cd) a.push_back("cd"), a.push_back(e->cd);
    a.push_back("cdrom");
    a.push_back(e && e->has_cdrom ? e->cdrom : g_ctrl.cd_name + std::to_string(rec.devno));
    // Only the default gets the prefix, for example "name=cdumass2"; an entry's text is passed as
    // written.
    if (!(e && e->has_cdrom)) a.back() = "name=" + a.back();
    a.push_back("disk");
    a.push_back(e && e->has_disk ? e->disk : "name=" + g_ctrl.hd_name + std::to_string(rec.devno));
    char umass[512];
    // busno and devno here are the device's USB address, not the number in rec.devno.
    std::snprintf(umass, sizeof umass, "priority=%d,vid=0x%x,did=0x%x,busno=%d,devno=%d%s%s",
                  e ? g_ctrl.prio_configured : g_ctrl.prio_other, rec.inst.ident.vendor, rec.inst.ident.device,
                  rec.inst.path, rec.inst.devno, e && e->has_umass ? "," : "", e && e->has_umass ? e->umass.c_str() : "");
    a.push_back("umass");
    a.push_back(umass);
    return a;
}

// Holds the device lock through the spawn, the wait for the driver and the mounting, so other
// users of the device list wait that long too.
void umass_start_driver(cdevice_entry &rec) {
    std::lock_guard lk(device_lock());
    umass_slogf(1, SLOG_INFO, "Starting blkd-umass driver - Vendor 0x%x ( %s ) - Device 0x%x (%s)",
                rec.inst.ident.vendor, rec.manufacturer.c_str(), rec.inst.ident.device, rec.product.c_str());
    std::vector<std::string> args = umass_driver_args(rec);
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not be changed or destroyed before
    // periph_spawn returns.
    for (auto &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = periph_spawn("blkd-umass", argv.data(), SPAWN_SEARCH_PATH | SPAWN_NOZOMBIE);
    if (pid < 0) {
        umass_slogf(0, SLOG_ERROR, "storwatch - Error starting blkd-umass (errno %x )", errno);
        // Gives up the number taken by umass_driver_args, since no driver will publish names with
        // it.
        rec.devno = 0;
        return;
    }
    rec.pid = pid;
    rec.lun_count = 0;
    // With -a the driver runs but nothing is mounted, and lun_count stays 0.
    if (g_ctrl.flags & kNoMount) return;
    // Configured mounts replace the automatic search; the two are never combined here.
    if (rec.entry && !rec.entry->mounts.empty()) {
        umass_mount_specific_partitions(rec);
    } else if (umass_mgr_partition_mount(rec) != 0) {
        umass_slogf(0, SLOG_ERROR, "storwatch init - driver didn't create device entry");
    }
}

int umass_mgr_partition_mount(cdevice_entry &rec) {
    std::lock_guard lk(device_lock());
    std::string raw_name, base;
    if (umass_wait_device(rec, raw_name, base)) return ENOENT;
    // The wait has only seen LUN 0; this pause comes before the other LUNs are looked at.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Sent before the loop so that the insertion comes ahead of the media events raised for its
    // LUNs.
    umass_resmgr_state_change(kEventInserted, rec.inst.path, rec.inst.devno);
    for (int lun = 0; lun < kMaxLuns; ++lun) {
        rec.luns[lun].media_word = kMediaUnknown;
        // Adds 1 for each LUN whose raw device opens, whether or not anything on it could be
        // mounted.
        rec.lun_count += umass_check_device_mounts(rec, lun);
    }
    return 0;
}

// Returns 1 if the LUN exists and 0 if not, so the result says nothing about mounting. The stored
// word and flags are compared with the driver's, and only a difference leads to action.
int umass_check_device_mounts(cdevice_entry &rec, int lun) {
    std::lock_guard lk(device_lock());
    if (lun < 0 || lun >= kMaxLuns) return 0;
    int fd = -1;
    for (const std::string *name : {&g_ctrl.hd_name, &g_ctrl.cd_name}) {
        std::string raw = raw_device_name(*name, rec.devno, lun);
        if (!raw.empty() && (fd = periph_open(raw.c_str(), O_RDONLY)) >= 0) break;
    }
    if (fd < 0) return 0;
    uint8_t info[UMASS_DEVINFO_SIZE] = {};
    int rc = periph_devctl(fd, DCMD_UMASS_DEVINFO, info, sizeof info, nullptr);
    periph_close(fd);
    // The LUN is there but its state is unknown, so its mounts and stored state are left alone.
    if (rc) return 1;
    uint32_t word, flags;
    // Copied out of the byte buffer because it need not be aligned for a 32-bit read.
    std::memcpy(&word, info + 24, 4);
    std::memcpy(&flags, info + 20, 4);
    LunState &st = rec.luns[lun];
    if (word == st.media_word && flags == st.media_flags) return 1;
    st.media_flags = flags;
    // A removed or changed medium makes the old mounts stale, so they go first. If the word goes
    // from 5 to 6 with a medium present, the LUN is unmounted and mounted again; if the no-media
    // flag appears, it is only unmounted. If only the flags differ and a medium is present, the
    // branch below mounts without unmounting.
    if ((flags & UMASS_MEDIA_NONE) || word != st.media_word) {
        // Unmounting is tried only while the driver is running; otherwise the records stay in the
        // list.
        if (rec.pid > 0 && !(rec.flags & kDriverDied)) {
            for (auto it = rec.mounts.begin(); it != rec.mounts.end();) {
                // A mount that could not be undone keeps its record, so a later media change tries
                // it again.
                if (it->lun == lun && unmount_partition(*it) == 0) it = rec.mounts.erase(it);
                else ++it;
            }
        }
        if (!(flags & UMASS_MEDIA_NONE)) umass_lun_mount(rec, lun);
    } else {
        umass_lun_mount(rec, lun);
    }
    // Stored only now because the test above needs the old word. It is stored even if mounting
    // failed, so the next attempt waits for another change.
    st.media_word = word;
    umass_resmgr_state_change(kEventMedia, rec.inst.path, rec.inst.devno);
    return 1;
}

// Returns 1 if at least one partition was mounted, otherwise 0. It waits for LUN 0 again to learn
// whether the device uses the disk or the CD name, and that wait is short once the name exists.
int umass_lun_mount(cdevice_entry &rec, int lun) {
    std::lock_guard lk(device_lock());
    std::string raw_name, base;
    if (umass_wait_device(rec, raw_name, base)) return 0;
    std::string raw = raw_device_name(raw_name, rec.devno, lun);
    if (raw.empty()) return 0;
    enumerate_partitions(raw);
    int mounted = 0;
    if (partions_available(raw)) {
        // The |= makes every type in the list be tried instead of stopping at the first success. A
        // partition of a type not listed is left unmounted, and the whole LUN is not mounted in
        // its place.
        for (int t : {1, 4, 5, 6, 7, 11, 12, 14}) mounted |= mount_partition(rec, raw_name, base, lun, "t" + std::to_string(t), "dos");
        for (int t : {77, 78, 79, 80}) mounted |= mount_partition(rec, raw_name, base, lun, "t" + std::to_string(t), "zyx4");
    } else {
        mounted = mount_partition(rec, raw_name, base, lun, "", is_cd(raw_name) ? "cd" : "dos");
    }
    return mounted;
}

// Needs rec.entry to be set, which umass_start_driver checks before calling. Returns 0 once the
// device has appeared, even if nothing was mounted.
int umass_mount_specific_partitions(cdevice_entry &rec) {
    std::lock_guard lk(device_lock());
    std::string raw_name, base;
    if (umass_wait_device(rec, raw_name, base)) return ENOENT;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Done for each LUN before the configured list, because partition names such as "t12" have to
    // exist before they can be checked below.
    for (int lun = 0; lun < kMaxLuns; ++lun) {
        std::string raw = raw_device_name(raw_name, rec.devno, lun);
        if (exists(raw)) enumerate_partitions(raw);
    }
    bool any = false;
    for (const mount_list &m : rec.entry->mounts) {
        if (!m.complete) continue;
        std::string raw = raw_device_name(raw_name, rec.devno, m.lun, m.partition == "none" ? "" : m.partition);
        if (!exists(raw)) {
            umass_slogf(0, SLOG_WARNING, "storwatch : Device mount point %s does not exist. Skipping", raw.c_str());
            continue;
        }
        // The LUN was checked against 0..7 when the configuration was read.
        rec.lun_count = std::max(rec.lun_count, m.lun + 1);
        rec.luns[m.lun].media_word = kMediaUnknown;
        if (exists(m.mountpoint)) {
            umass_slogf(0, SLOG_WARNING, "storwatch : mount point %s already exists. Skipping", m.mountpoint.c_str());
            continue;
        }
        // 0 is a real value that forbids nothing, so only the negative default falls back to the
        // entry's flags.
        int flags = m.perm >= 0 ? m.perm : rec.entry->perm;
        umass_slogf(1, SLOG_INFO, "storwatch : mounting filesystem %s at %s", raw.c_str(), m.mountpoint.c_str());
        if (periph_mount(raw.c_str(), m.mountpoint.c_str(), flags, m.type.c_str(), nullptr, 0) != 0) {
            log_mount_error(rec, errno);
            // A failed mount ends the whole list, while a missing device or an occupied mount
            // point skips just one item.
            break;
        }
        if (!readable(m.mountpoint)) {
            umass_slogf(0, SLOG_ERROR, "storwatch : Error mounting partition %s", raw.c_str());
            continue;
        }
        add_current_mount(rec, m.lun, m.type, flags, m.partition == "none" ? "" : m.partition, raw, m.mountpoint);
        any = true;
        if (!(g_ctrl.flags & kAutorunDisabled)) umass_autorun(m.mountpoint, m.type);
    }
    // One event covers the device, sent after its mounts are in place and only if at least one was
    // made.
    if (any) umass_resmgr_state_change(kEventInserted, rec.inst.path, rec.inst.devno);
    return 0;
}

// Leaves the record to the caller, which erases it only on 0. Any failure is reported as EIO.
int unmount_partition(const current_mount &m) {
    umass_slogf(1, SLOG_INFO, "Unmounting filesystem %s", m.mountpoint.c_str());
    if (periph_umount(m.mountpoint.c_str(), MOUNT_FORCE) != 0) {
        umass_slogf(0, SLOG_ERROR, "Error unmounting filesystem %s", m.mountpoint.c_str());
        return EIO;
    }
    return 0;
}

// Looks for "autorun.exe" on a dos mount and "autorun" on others, for example
// "/fs/hdumass10-dos-1/autorun.exe". ENOENT is the usual result for a medium without a script, and
// the mounting code ignores it.
int umass_autorun(const std::string &mountpoint, const std::string &type) {
    std::string script = mountpoint + "/autorun" + (strcasecmp(type.c_str(), "dos") == 0 ? ".exe" : "");
    if (periph_access(script.c_str(), R_OK | X_OK) != 0) return ENOENT;
    // The interpreter is fixed and the script's path is its only argument: nothing on the
    // medium is ever read as a command line.
    char host[4096];
    if (plat_path_host(script.c_str(), host, sizeof host) != 0) return ENOENT;
    char *argv[] = {const_cast<char *>("sh"), host, nullptr};
    umass_slogf(1, SLOG_INFO, "storwatch : autorun %s", script.c_str());
    if (periph_spawn("/bin/sh", argv, SPAWN_NOZOMBIE | SPAWN_CHECK_SCRIPT) < 0) return errno;
    return 0;
}

// Finds the mount by its exact mount point and remounts it from the recorded raw path and type. It
// also returns 0 when no record matches.
int umass_change_mount(const std::string &mountpoint, int flags) {
    std::lock_guard lk(device_lock());
    for (auto &r : g_ctrl.devices)
        for (auto &m : r->mounts) {
            if (m.mountpoint != mountpoint) continue;
            if (periph_mount(m.raw.c_str(), m.mountpoint.c_str(), flags | MOUNT_REMOUNT, m.type.c_str(), nullptr, 0) != 0) {
                // Saved before logging, which may change errno.
                int err = errno;
                umass_slogf(0, SLOG_ERROR, "Remount failed on %s (flags 0x%x)", mountpoint.c_str(), flags);
                return err ? err : EIO;
            }
            // Updated only after success, so the record keeps the flags in force. MOUNT_REMOUNT
            // belongs to the call and is not stored.
            m.flags = flags;
            return 0;
        }
    return 0;
}

}  // namespace storwatch

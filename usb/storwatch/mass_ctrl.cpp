// storwatch's command line, configuration file and log.
#include "usb/storwatch/mass_ctrl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "plat/pathspace.h"
#include "plat/slog.h"

namespace storwatch {

// Never destroyed: the library's and the daemon's threads may still use them while the
// process exits.
MassCtrl &g_ctrl = *new MassCtrl;

// The mutex is recursive because the mount paths nest: umass_start_driver holds it while
// umass_mgr_partition_mount, umass_check_device_mounts and umass_lun_mount each take it again on
// the same thread. With a plain mutex the second lock would hang. It is allocated once and never
// freed, so a thread still running at exit can lock it.
std::recursive_mutex &device_lock() {
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}

// Level 0 messages appear at the default verbosity of 0; level 1 messages need at least one -v.
void umass_slogf(int level, int severity, const char *fmt, ...) {
    if (g_ctrl.verbosity < level) return;
    va_list ap;
    va_start(ap, fmt);
    vslogf(0x8000, severity, fmt, ap);
    va_end(ap);
}

// The flags say what is forbidden, so a missing letter sets a bit: "rwx" gives 0, "rw" gives 2 (no
// execute) and an empty string gives 3 (read-only and no execute).
int perm_from_letters(const std::string &letters) {
    int p = 0;
    if (letters.find('w') == std::string::npos) p |= kPermReadOnly;
    if (letters.find('x') == std::string::npos) p |= kPermNoExec;
    return p;
}

namespace {

// Base 0 lets the text choose its base: "0x10" is 16 and "010" is 8. Null, empty, overflowing and
// partly numeric text such as "12ab" is refused. A refused text may still have changed v, so
// callers must look at the result first.
bool number(const char *s, long &v) {
    if (!s || !*s) return false;
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    v = std::strtol(s, &end, 0);
    return errno == 0 && *end == '\0';
}

// The longest raw partition path a raw name gives: "<dir>/<name><n><lun>t<type>" with up to
// two digits of device number and a two-digit partition type.
bool raw_names_fit(const std::string &dir, const std::string &name) { return dir.size() + 1 + name.size() + 2 + 1 + 3 < kPathField; }
// The longest mount point a base gives: "<base><n><lun>-zyx4-<k>".
bool mount_base_fits(const std::string &base) { return base.size() + 2 + 1 + 6 + 2 < kPathField; }

// Splits "first,second" at the first comma and judges each half alone: a bad half is logged and
// keeps its old name while the other is still taken. An empty half means no change, so ",cdx" sets
// only the second name.
void set_names(const char *arg, std::string &first, std::string &second, bool raw) {
    std::string a = arg ? arg : "";
    auto comma = a.find(',');
    std::string parts[2] = {a.substr(0, comma), comma == std::string::npos ? std::string() : a.substr(comma + 1)};
    std::string *dst[2] = {&first, &second};
    for (int k = 0; k < 2; ++k) {
        if (parts[k].empty()) continue;
        if (raw && parts[k].size() >= kRawNameMax) {
            umass_slogf(0, SLOG_ERROR, "storwatch init - argument must be less than 10 characters");
            continue;
        }
        // Raw names are measured with the device directory set so far. With the defaults
        // "/dev/umass" and "hdumass" the sum is 10 + 1 + 7 + 6 = 24, well under 50.
        if (raw ? !raw_names_fit(g_ctrl.devdir, parts[k]) : !mount_base_fits(parts[k])) {
            umass_slogf(0, SLOG_ERROR, "storwatch init - name too long: %s", parts[k].c_str());
            continue;
        }
        *dst[k] = parts[k];
    }
}

}  // namespace

// Writes straight into g_ctrl, so a later option overrides an earlier one and a refused value
// leaves the previous setting in place.
void parse_options(int argc, char **argv) {
    // Keeps getopt from printing its own messages; an unknown option then just falls to the
    // default case.
    opterr = 0;
    optind = 0;  // a fresh scan (tests parse several command lines)
    int c;
    long v;
    while ((c = getopt(argc, argv, "Abacd:h:vf:km:Mn:rs:S:w:tT:p:P:e")) != -1) {
        switch (c) {
        // Autorun is disabled in the initial flags, and this option is what clears that bit.
        case 'A': g_ctrl.flags &= ~kAutorunDisabled; break;
        case 'a': g_ctrl.flags |= kNoMount; break;
        case 'b': g_ctrl.flags |= kBoost; break;
        case 'c': g_ctrl.flags |= kControlDevice | kDeathMonitor; break;
        case 'd':
            // The directory must fit with both current names, as -h names must fit with the
            // current directory. When the two options together are too long, the one that comes
            // later is refused.
            if (raw_names_fit(optarg, g_ctrl.hd_name) && raw_names_fit(optarg, g_ctrl.cd_name)) g_ctrl.devdir = optarg;
            else umass_slogf(0, SLOG_ERROR, "storwatch init - name too long: %s", optarg);
            break;
        case 'e': g_ctrl.flags |= kStopAtExit; break;
        case 'f': g_ctrl.cfg_path = optarg; break;
        case 'h': set_names(optarg, g_ctrl.hd_name, g_ctrl.cd_name, true); break;
        case 'k': g_ctrl.flags |= kOnlyConfigured; break;
        case 'm': set_names(optarg, g_ctrl.hd_base, g_ctrl.cd_base, false); break;
        case 'M': g_ctrl.flags |= kMtpProbe; break;
        case 'n': g_ctrl.name = optarg; break;
        // Text that is not a number leaves the default priority of 21.
        case 'p': if (number(optarg, v)) g_ctrl.prio_configured = int(v); break;
        case 'P': if (number(optarg, v)) g_ctrl.prio_other = int(v); break;
        case 'r': g_ctrl.flags |= kControlDevice; break;
        case 's': g_ctrl.stack_path = optarg; break;
        // Applies only to devices without a configuration entry; perm_of prefers the entry's own
        // flags.
        case 'S': g_ctrl.perm = perm_from_letters(optarg); break;
        case 't': g_ctrl.flags |= kIgnoreUnconfigured; break;
        case 'T': if (number(optarg, v) && v >= 0) g_ctrl.poll_ms = v; break;
        case 'v': g_ctrl.verbosity++; break;
        case 'w': if (number(optarg, v) && v >= 0 && v <= 65535) g_ctrl.connect_wait = int(v); break;
        default: break;  // unknown options are ignored
        }
    }
}

namespace {

// getsubopt returns an index into usb_mount_mgr_opts, so these constants must stay in the same
// order as that table. A new key goes into both at the same position, before the closing nullptr
// that ends the search.
enum {
    KEY_VENDOR, KEY_DEVICE, KEY_SUBCLASS, KEY_PROTOCOL, KEY_SERIAL, KEY_BLK, KEY_CAM, KEY_DISK, KEY_UMASS, KEY_ZYX4,
    KEY_DOS, KEY_CD, KEY_SMASK, KEY_MOUNT, KEY_COMMENT, KEY_TIMEOUT, KEY_PERM
};
char *const usb_mount_mgr_opts[] = {
    const_cast<char *>("vendor"), const_cast<char *>("device"), const_cast<char *>("subclass"),
    const_cast<char *>("protocol"), const_cast<char *>("serial_num"), const_cast<char *>("blk"),
    const_cast<char *>("cam"), const_cast<char *>("disk"), const_cast<char *>("umass"), const_cast<char *>("zyx4"),
    const_cast<char *>("dos"), const_cast<char *>("cd"), const_cast<char *>("smask"), const_cast<char *>("mount"),
    const_cast<char *>("comment"), const_cast<char *>("timeout"), const_cast<char *>("perm"), nullptr};

// "LUN:partition:mountpoint:type[:perm]". False: the mount is refused.
bool parse_mount(const dev_entry &e, const std::string &value, int lineno, mount_list &m) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept: "0::/fs/x:dos" still gives four fields, the second of them empty.
    for (;;) {
        size_t colon = value.find(':', start);
        f.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // A short entry is logged but not refused. It is stored with complete unset, so
    // umass_mount_specific_partitions passes over it, yet its presence still makes
    // umass_start_driver take the configured path instead of the automatic one.
    if (f.size() < 4)
        umass_slogf(0, SLOG_ERROR, "storwatch : invalid mount entry for device (0x%04x, 0x%04x)", e.vendor, e.device);
    long lun = 0;
    // The split yields at least one field, so a mount key without a value arrives here as an empty
    // LUN, which number refuses.
    if (!f.empty() && !(number(f[0].c_str(), lun) && lun >= 0 && lun < kMaxLuns)) {
        // A LUN indexes the device's 8 LUN states: anything else is refused here.
        umass_slogf(0, SLOG_ERROR, "storwatch : config line %d: LUN %s out of range 0..7", lineno, f[0].c_str());
        return false;
    }
    if (f.size() > 2 && f[2].size() >= kPathField) {
        umass_slogf(0, SLOG_ERROR, "storwatch : config line %d: mount point too long: %s", lineno, f[2].c_str());
        return false;
    }
    // Three characters hold a suffix such as "t77"; add_current_mount keeps no more than that.
    if (f.size() > 1 && f[1] != "none" && f[1].size() > 3) {
        umass_slogf(0, SLOG_ERROR, "storwatch : config line %d: bad partition %s", lineno, f[1].c_str());
        return false;
    }
    m.lun = int(lun);
    if (f.size() > 1) m.partition = f[1];
    if (f.size() > 2) m.mountpoint = f[2];
    if (f.size() > 3) m.type = f[3].substr(0, 4);
    // Without a fifth field perm stays -1, and the entry's own flags are used when mounting.
    if (f.size() > 4) m.perm = perm_from_letters(f[4]);
    m.complete = f.size() >= 4 && !m.partition.empty() && !m.mountpoint.empty() && !m.type.empty();
    return true;
}

// One configuration line (comment already cut). False: the line is bad and skipped.
bool parse_line(std::string text, int lineno, dev_entry &e) {
    // The line is saved first because getsubopt writes terminators into the text as it cuts it up.
    e.line = text;
    char *p = text.data();
    while (*p) {
        char *value = nullptr;
        char *start = p;
        // Moves p past the next comma, so a value ends there. The value stays null when the key
        // has no '='. start still points at the whole "key=value" piece, which the messages print.
        int key = getsubopt(&p, usb_mount_mgr_opts, &value);
        long n = 0;
        // Accepts 0 to 0xffffffff. A failure makes parse_line return false, which drops the whole
        // line and not just this key.
        auto want_number = [&](uint32_t &dst) {
            if (!number(value, n) || n < 0 || n > 0xffffffffL) {
                umass_slogf(0, SLOG_ERROR, "storwatch : config line %d: bad number in %s", lineno, start);
                return false;
            }
            dst = uint32_t(n);
            return true;
        };
        // A key without a value still counts as given: "disk" alone sets has_disk with an empty
        // string, and umass_driver_args then passes that instead of its default.
        auto text_of = [&](std::string &dst, bool &has) { dst = value ? value : "", has = true; };
        bool ignored = false;
        switch (key) {
        case KEY_VENDOR: if (!want_number(e.vendor)) return false; break;
        case KEY_DEVICE: if (!want_number(e.device)) return false; break;
        case KEY_SUBCLASS: if (!want_number(e.subclass)) return false; break;
        case KEY_PROTOCOL: if (!want_number(e.protocol)) return false; break;
        case KEY_SERIAL: text_of(e.serial, e.has_serial); break;
        case KEY_BLK: text_of(e.blk, e.has_blk); break;
        case KEY_CAM: text_of(e.cam, e.has_cam); break;
        case KEY_DISK: text_of(e.disk, e.has_disk); break;
        case KEY_UMASS: text_of(e.umass, e.has_umass); break;
        case KEY_ZYX4: text_of(e.zyx4, e.has_zyx4); break;
        case KEY_DOS: text_of(e.dos, e.has_dos); break;
        case KEY_CD: text_of(e.cd, e.has_cd); break;
        case KEY_SMASK: e.smask = value ? value : ""; break;
        case KEY_MOUNT: {
            mount_list m;
            // A refused mount is left out, but the rest of the line stays in use. The key may be
            // repeated, and the mounts are later made in this order.
            if (parse_mount(e, value ? value : "", lineno, m)) e.mounts.push_back(m);
            break;
        }
        case KEY_COMMENT: e.comment = value ? value : ""; break;
        case KEY_TIMEOUT: {
            uint32_t t;
            if (!want_number(t)) return false;
            // Counted in seconds: umass_wait_device makes ten checks, 100 ms apart, for each unit.
            e.timeout = t;
            break;
        }
        case KEY_PERM: e.perm = perm_from_letters(value ? value : ""); break;
        default: ignored = true;
        }
        if (ignored) umass_slogf(1, SLOG_WARNING, "storwatch : config line %d: unknown key %s ignored", lineno, start);
    }
    return true;
}

}  // namespace

// Appends to g_ctrl.entries without clearing it. The order of lines matters, since
// parser_dev_entry takes the first match.
void parse_config_text(const std::string &text) {
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still parsed; pos then stands at the end and stops the
        // loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        // The length includes leading blanks and any comment: 1023 characters pass, 1024 do not. A
        // skipped line still counts in lineno, so later messages name the right line.
        if (line.size() > kConfigLineMax) {
            umass_slogf(0, SLOG_ERROR, "storwatch : config line %d longer than %zu characters, skipped", lineno,
                        kConfigLineMax);
            continue;
        }
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        line.erase(0, b);
        // The blank search above does not skip '\r', so an empty line with a CR LF ending is
        // caught here.
        if (line[0] == '#' || line[0] == '\r' || line[0] == 26) continue;
        // The cut is at the first '#', even inside a value. Trimming afterwards makes "perm=rw  #
        // note" end in "rw".
        line = line.substr(0, line.find('#'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Each entry has its own allocation, so the pointers handed out by parser_dev_entry stay
        // valid when the vector grows.
        auto e = std::make_unique<dev_entry>();
        if (!parse_line(line, lineno, *e)) continue;
        g_ctrl.entries.push_back(std::move(e));
    }
}

// No path is logged but returns 0, leaving the entries as they were. Any failure to open gives
// ENOENT, with the real errno only in the log.
int parser_get_config_data(const char *path) {
    if (!path) {
        umass_slogf(0, SLOG_ERROR, "usb_mount_mgr: No config file specified");
        return 0;
    }
    int fd = plat_path_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        umass_slogf(0, SLOG_ERROR, "usb_mount_mgr Could not open config file %s (%x)", path, errno);
        return ENOENT;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // An interrupted read is tried again; any other error ends the loop as end of file does.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, size_t(n));
    close(fd);
    parse_config_text(text);
    return 0;
}

const dev_entry *parser_dev_entry(uint32_t vendor, uint32_t device, uint32_t subclass, uint32_t protocol,
                                  const char *serial) {
    // Only 0xffff is a wildcard. A key left out of the line stays 0 and matches only 0, so
    // "vendor=0x1234,device=0xffff" still requires subclass 0 and protocol 0.
    auto eq = [](uint32_t want, uint32_t have) { return want == 0xffff || want == have; };
    // The first match wins, so a specific line must stand before a wildcard line that also covers
    // the device.
    for (auto &e : g_ctrl.entries) {
        if (!eq(e->vendor, vendor) || !eq(e->device, device) || !eq(e->subclass, subclass) ||
            !eq(e->protocol, protocol))
            continue;
        // An entry with a serial number never matches a device that reports none.
        if (e->has_serial && !(serial && e->serial == serial)) continue;
        return e.get();
    }
    return nullptr;
}

}  // namespace storwatch

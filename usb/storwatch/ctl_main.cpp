// storwatch-ctl: asks a running storwatch through /dev/storwatch.
//
//   storwatch-ctl [-p PATH] wait | poll | info BUS ADDR | mounts BUS ADDR LUN | relearn BUS ADDR
//                 | remount MOUNTPOINT FLAGS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb/storwatch/control_client.h"
#include "usb/storwatch/control_device.h"

using namespace storwatch;

namespace {

// Turns one command line into one devctl on the control device and prints the reply. main strips
// an optional path, opens the device, checks the arguments of the named command and sends them as
// packed numbers or a struct. The exit status is 0 for success, 1 when the open or the devctl
// fails and 2 for wrong usage. The device is opened before the command name is looked at, so an
// unknown command on an absent device reports the open error.
int usage() {
    std::fputs("usage: storwatch-ctl [-p PATH] wait | poll | info BUS ADDR | mounts BUS ADDR LUN | "
               "relearn BUS ADDR | remount MOUNTPOINT FLAGS\n",
               stderr);
    return 2;
}

// Parses exactly `count` arguments from index `from`; more or fewer fail. Base 0 takes decimal,
// hex and octal: 16, 0x10 and 020 all give 16.
bool numbers(const std::vector<std::string> &args, size_t from, size_t count, uint32_t *out) {
    if (args.size() != from + count) return false;
    for (size_t k = 0; k < count; ++k) {
        char *end;
        unsigned long v = std::strtoul(args[from + k].c_str(), &end, 0);
        // "5x" leaves `end` at the x. An empty string would pass that test as 0, so it is refused
        // separately.
        if (*end || args[from + k].empty() || v > 0xffffffffUL) return false;
        out[k] = uint32_t(v);
    }
    return true;
}

int report(int rc, const char *what) {
    if (rc) std::fprintf(stderr, "storwatch-ctl: %s: %s\n", what, std::strerror(rc));
    return rc ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const char *path = "/dev/storwatch";
    if (args.size() >= 2 && args[0] == "-p") {
        // Taken from argv because erasing the option below moves or destroys the strings in
        // `args`.
        path = argv[2];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    ControlClient c(path);
    if (!c.ok()) return report(c.err(), path);
    const std::string &cmd = args[0];
    uint32_t n[3];
    if (cmd == "wait" || cmd == "poll") {
        if (args.size() != 1) return usage();
        StorwatchEvent ev{};
        int rc = c.devctl(cmd == "wait" ? DCMD_STORWATCH_WAIT : DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev);
        if (rc == 0) std::printf("event type=%u bus=%u devno=%u\n", ev.type, ev.bus, ev.devno);
        return report(rc, cmd.c_str());
    }
    if (cmd == "info") {
        if (!numbers(args, 1, 2, n)) return usage();
        StorwatchDeviceInfo d{};
        int rc = c.devctl(DCMD_STORWATCH_DEVINFO, n, 8, &d, sizeof d);
        if (rc == 0)
            std::printf("bus=%u devno=%u luns=%u topology=%u,%u,%u vendor=0x%04x device=0x%04x manufacturer=%.50s "
                        "product=%.50s serial=%.50s\n",
                        d.bus, d.devno, d.lun_count, d.topology[0], d.topology[1], d.topology[2], d.vendor, d.device,
                        d.manufacturer, d.product, d.serial);
        return report(rc, "info");
    }
    if (cmd == "mounts") {
        if (!numbers(args, 1, 3, n)) return usage();
        StorwatchMountInfo m{};
        int rc = c.devctl(DCMD_STORWATCH_MOUNTINFO, n, 12, &m, sizeof m);
        // Bounded by the struct's four entries as well as by the reply's count. A LUN without
        // mounts prints nothing and still succeeds.
        for (uint32_t k = 0; rc == 0 && k < m.count && k < 4; ++k)
            std::printf("flags=0x%x raw=%.50s mountpoint=%.50s\n", m.entries[k].flags, m.entries[k].raw,
                        m.entries[k].mountpoint);
        return report(rc, "mounts");
    }
    if (cmd == "relearn") {
        if (!numbers(args, 1, 2, n)) return usage();
        return report(c.devctl(DCMD_STORWATCH_RELEARN, n, 8), "relearn");
    }
    if (cmd == "remount") {
        // At most 51 characters, so the zeroed field keeps a NUL at its end.
        if (args.size() != 3 || args[1].size() >= 52 || !numbers({args[2]}, 0, 1, n)) return usage();
        StorwatchRemount r{};
        std::memcpy(r.mountpoint, args[1].c_str(), args[1].size());
        r.flags = n[0];
        return report(c.devctl(DCMD_STORWATCH_REMOUNT, &r, sizeof r), "remount");
    }
    return usage();
}

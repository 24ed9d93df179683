// Stand-in for the platform's USB mass-storage block driver, for tests of storwatch.
//
// It appends its command line to $BLKD_UMASS_RECORD ("pid=<pid> <argv...>", one line per
// start), finds its unit in $BLKD_UMASS_FIXTURE by the vid/did of its "umass" options, waits
// the unit's delay, publishes one raw device per LUN ("<devdir>/<name><lun>", with the disk or
// cdrom name it was given) backed by the unit's disk image, and serves until SIGTERM. Its
// names vanish with the process, however it ends.
//
// Fixture lines:  unit vid=0x0781 did=0x5567 image=disk.img kind=disk|cd luns=1 flags=0 word=1 delay_ms=0
// (vid/did may be left out for a unit that takes every device; image paths are relative to
// the fixture file.)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/periph/blkio.h"
#include "platform/periph/device_model.h"

namespace {

std::map<std::string, std::string> suboptions(const std::string &s) {
    std::map<std::string, std::string> kv;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        auto eq = item.find('=');
        kv[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    return kv;
}

void record(int argc, char **argv) {
    const char *path = std::getenv("BLKD_UMASS_RECORD");
    if (!path) return;
    std::string line = "pid=" + std::to_string(getpid());
    for (int k = 0; k < argc; ++k) line += std::string(" ") + argv[k];
    line += "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) std::perror("blkd-umass: record");
    close(fd);
}

struct Unit {
    long vid = -1, did = -1, luns = 1, flags = 0, word = 1, delay_ms = 0;
    std::string image;
    bool cd = false;
};

bool find_unit(long vid, long did, Unit &out) {
    const char *path = std::getenv("BLKD_UMASS_FIXTURE");
    if (!path) return false;
    std::string dir = path;
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string kw;
        if (!(in >> kw) || kw != "unit") continue;
        Unit u;
        for (std::string t; in >> t;) {
            auto eq = t.find('=');
            std::string k = t.substr(0, eq), v = eq == std::string::npos ? "" : t.substr(eq + 1);
            long n = 0;
            bool num = periph::parse_number(v, n);
            if (k == "image") u.image = v[0] == '/' ? v : dir + v;
            else if (k == "kind") u.cd = v == "cd";
            else if (num && k == "vid") u.vid = n;
            else if (num && k == "did") u.did = n;
            else if (num && k == "luns") u.luns = n;
            else if (num && k == "flags") u.flags = n;
            else if (num && k == "word") u.word = n;
            else if (num && k == "delay_ms") u.delay_ms = n;
        }
        if ((u.vid < 0 || u.vid == vid) && (u.did < 0 || u.did == did)) {
            out = u;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    record(argc, argv);

    std::string devdir = "/dev/umass", disk = "hdumass", cdrom = "cdumass";
    long vid = -1, did = -1;
    for (int k = 1; k + 1 < argc; k += 2) {
        std::string group = argv[k];
        auto kv = suboptions(argv[k + 1]);
        if (group == "blk" && kv.count("devdir")) devdir = kv["devdir"];
        if (group == "disk" && kv.count("name")) disk = kv["name"];
        if (group == "cdrom" && kv.count("name")) cdrom = kv["name"];
        if (group == "umass") {
            periph::parse_number(kv["vid"], vid);
            periph::parse_number(kv["did"], did);
        }
    }
    Unit u;
    if (find_unit(vid, did, u)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(u.delay_ms));
        for (long lun = 0; lun < u.luns; ++lun) {
            std::string name = devdir + "/" + (u.cd ? cdrom : disk) + std::to_string(lun);
            int rc = periph_blk_publish(name.c_str(), u.image.c_str(), u.cd, int(lun), uint32_t(u.flags),
                                        uint32_t(u.word));
            if (rc) std::fprintf(stderr, "blkd-umass: cannot publish %s: %d\n", name.c_str(), rc);
        }
    }
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    return 0;
}

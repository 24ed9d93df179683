// storwatch's device manager in this process, on the simulated bus with the stand-in driver,
// seen through its control device: the events and answers clients get.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <cstring>
#include <sys/wait.h>

#include "plat/slog.h"
#include "tests/usb/fixtures.h"
#include "tests/usb/testkit.h"
#include "usb/storwatch/control_device.h"
#include "usb/storwatch/mass_ctrl.h"
#include "usb/storwatch/startup.h"

using namespace usbtest;
using namespace storwatch;

namespace {

// Runs the device manager through storwatch_init inside the test process and drives it with bus
// commands, so simulated insertions, media changes and driver deaths produce the events. The
// fixture writes the units file and sets the environment first, so that both are in place when
// start() is called. Requests then go straight to g_control->devctl. Bus activity is handled on
// its own time, so tests wait with wait_until or next_event before they check state that depends
// on it. The driver record supplies the process ids used to end drivers and to kill leftovers.
std::vector<uint8_t> request(uint32_t dcmd, const void *data = nullptr, size_t size = 0) {
    struct _io_devctl h{_IO_DEVCTL, 0, int32_t(dcmd), int32_t(size), 0};
    std::vector<uint8_t> m(sizeof h + size);
    std::memcpy(m.data(), &h, sizeof h);
    if (size) std::memcpy(m.data() + sizeof h, data, size);
    return m;
}

struct Events : ::testing::Test {
    // Members are initialised in this order, and bus and the paths all use root, so root must stay
    // first.
    Root root;
    Bus bus{root, kBusFixture};
    std::string log = root.dir() + "/slog", record = root.dir() + "/blkd.record", units = root.dir() + "/units";

    Events() {
        // One partition of type 12, which shows up later as hdumass10t12.
        make_disk_image(root.dir() + "/stick.img", {12});
        write_file(units, "unit vid=0x0781 did=0x5567 image=stick.img flags=4 word=1\n"
                          "unit vid=0x0781 did=0x5568 image=stick.img\n");
        setenv("KORVAN_SLOG", log.c_str(), 1);
        plat_slog_open();
        setenv("BLKD_UMASS_RECORD", record.c_str(), 1);
        setenv("BLKD_UMASS_FIXTURE", units.c_str(), 1);
        // The fallback covers an unset PATH, since building a std::string from a null pointer is
        // undefined.
        std::string path = build_dir() + "/periph-bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
    }
    ~Events() override {
        std::istringstream in(read_file(record));
        // Each record line has a four-character prefix and then the driver's process id; stol
        // stops at the first character after the digits. Drivers that outlive a test would
        // otherwise keep running after it.
        for (std::string l; std::getline(in, l);) ::kill(pid_t(std::stol(l.substr(4))), SIGKILL);
    }
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), "storwatch");
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change after this loop. The
        // closing null is not counted in the argc passed below.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(storwatch_init(int(args.size()), argv.data()), 0) << read_file(log);
        ASSERT_NE(g_control, nullptr);
    }
    // The next event of a client, by polling until one is there.
    StorwatchEvent next_event(int client) {
        // If no event arrives in time, type stays at ~0u. A zero there would look like a removal,
        // whose type is 0.
        StorwatchEvent ev{~0u, 0, 0};
        // Each try sends a new POLL, and the one that succeeds takes the event off the client's
        // queue, so a call consumes at most one event.
        wait_until([&] {
            bool got = false;
            g_control->devctl(client, request(DCMD_STORWATCH_POLL), [&](int st, const std::vector<uint8_t> &b) {
                if (st == 0) std::memcpy(&ev, b.data() + kDevctlHeader, sizeof ev), got = true;
            });
            return got;
        });
        return ev;
    }
    int status_of(int client, const std::vector<uint8_t> &msg, std::vector<uint8_t> *out = nullptr) {
        // Stays -1 when the request is not answered before devctl returns.
        int status = -1;
        g_control->devctl(client, msg, [&](int st, const std::vector<uint8_t> &b) {
            status = st;
            if (out) *out = b;
        });
        return status;
    }
    bool mounted() { return !bus.ctl("mounts").empty(); }
    long mount_count() {
        std::string m = bus.ctl("mounts");
        // The mount table has one line per mount.
        return std::count(m.begin(), m.end(), '\n');
    }
    // k counts started drivers from 0, in record order. The record must already hold k + 1 lines;
    // with fewer, substr(4) on an empty string throws.
    pid_t driver(size_t k) {
        std::istringstream in(read_file(record));
        std::string l;
        for (size_t i = 0; i <= k; ++i) std::getline(in, l);
        return pid_t(std::stol(l.substr(4)));
    }
};

}  // namespace

TEST_F(Events, ClientsLearnOfDevicesRemovalsAndDeadDrivers) {
    start({"-c"});
    bus.ok("insert stick addr=1");
    bus.ok("insert stick2 addr=2");
    // Both mounts must be in place before the client opens, or the number of events queued for it
    // would depend on timing.
    ASSERT_TRUE(wait_until([&] { return mount_count() == 2; }));
    // A client that opens now gets events 1 and 2 for each device at once.
    int c = g_control->open({getpid(), 0, 0});
    EXPECT_EQ(g_control->queued(c), 4u);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int k = 0; k < 4; ++k) {
        auto e = next_event(c);
        got.emplace_back(e.type, e.devno);
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));
    EXPECT_EQ(status_of(c, request(DCMD_STORWATCH_POLL)), EAGAIN);

    // A parked wait is answered by the next event: the removal of device 2.
    int parked = -1;
    StorwatchEvent ev{};
    g_control->devctl(c, request(DCMD_STORWATCH_WAIT), [&](int st, const std::vector<uint8_t> &b) {
        // The event is copied before parked is set, because the test reads ev as soon as parked
        // becomes 0.
        if (st == 0) std::memcpy(&ev, b.data() + kDevctlHeader, sizeof ev);
        parked = st;
    });
    EXPECT_EQ(parked, -1);
    pid_t second = driver(1);
    bus.ok("remove 2");
    ASSERT_TRUE(wait_until([&] { return parked == 0; }));
    EXPECT_EQ(ev.type, kEventRemoved);
    EXPECT_EQ(ev.devno, 2u);
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // was not reaped still exists, so this also needs its parent to have collected it.
    ASSERT_TRUE(wait_until([&] { return ::kill(second, 0) != 0; }));

    // A driver that ends on its own is reported once.
    ::kill(driver(0), SIGTERM);
    auto died = next_event(c);
    EXPECT_EQ(died.type, kEventDriverDied);
    EXPECT_EQ(died.devno, 1u);
    // Another child's death does not report it again.
    bus.ok("insert stick2 addr=3");
    ASSERT_TRUE(wait_until([&] { return read_file(record).find("devno=3") != std::string::npos; }));
    // Events come in order, so a repeated report for device 1 would show up here in place of the
    // insertion.
    auto inserted = next_event(c);
    EXPECT_EQ(inserted.type, kEventInserted);
    EXPECT_EQ(inserted.devno, 3u);
    auto media = next_event(c);
    EXPECT_EQ(media.type, kEventMedia);
    EXPECT_EQ(media.devno, 3u);
    ::kill(driver(2), SIGKILL);
    auto died3 = next_event(c);
    EXPECT_EQ(died3.devno, 3u) << died3.type;
    // Nothing more is queued, so the death of the third driver was reported once too.
    EXPECT_EQ(status_of(c, request(DCMD_STORWATCH_POLL)), EAGAIN);
    // A client opening now hears nothing of devices whose driver died.
    int late = g_control->open({getpid(), 0, 0});
    // Devices 1 and 3 are still plugged in but their drivers died, and device 2 was removed, so
    // nothing is left to announce.
    EXPECT_EQ(g_control->queued(late), 0u);
}

TEST_F(Events, MediaChangesRemountsAndInformation) {
    start({"-r", "-T", "50"});
    bus.ok("insert stick addr=1");
    ASSERT_TRUE(wait_until([&] { return mounted(); }));
    // The two clients differ only in user and group id. The root client's queue is then emptied,
    // so the media checks further down don't read events of the insertion.
    int root_client = g_control->open({getpid(), 0, 0}), user = g_control->open({getpid(), 1000, 1000});
    while (g_control->queued(root_client)) next_event(root_client);

    uint32_t which[3] = {0, 1, 0};
    std::vector<uint8_t> out;
    ASSERT_EQ(status_of(user, request(DCMD_STORWATCH_MOUNTINFO, which, sizeof which), &out), 0);
    StorwatchMountInfo mi;
    std::memcpy(&mi, out.data() + kDevctlHeader, sizeof mi);
    EXPECT_EQ(mi.count, 1u);
    EXPECT_STREQ(mi.entries[0].mountpoint, "/fs/hdumass10-dos-1");
    EXPECT_STREQ(mi.entries[0].raw, "/dev/umass/hdumass10t12");
    // Same array, but only its first 8 bytes: DEVINFO takes bus and device number, while MOUNTINFO
    // also takes the LUN.
    ASSERT_EQ(status_of(user, request(DCMD_STORWATCH_DEVINFO, which, 8), &out), 0);
    StorwatchDeviceInfo di;
    std::memcpy(&di, out.data() + kDevctlHeader, sizeof di);
    EXPECT_EQ(di.lun_count, 1u);
    EXPECT_STREQ(di.product, "Stick");
    EXPECT_EQ(di.topology[0], 3u);  // the port the fixture puts it on

    // Remount: refused to a user; for root only the permission flags pass.
    StorwatchRemount rm{};
    std::strcpy(rm.mountpoint, "/fs/hdumass10-dos-1");
    // Sets sixteen bits, of which just 0x3 may reach the mount, as the mount table and the log
    // line below show.
    rm.flags = 0xffff;
    EXPECT_EQ(status_of(user, request(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm)), EPERM);
    // A refused request must leave the mount as it was.
    EXPECT_EQ(bus.ctl("mounts").find("flags=0x3"), std::string::npos);
    EXPECT_EQ(status_of(root_client, request(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm)), 0);
    EXPECT_NE(bus.ctl("mounts").find("flags=0x3"), std::string::npos) << bus.ctl("mounts");
    bus.ok("fail mount EIO");
    // The error of the failed mount reaches the client as the status of its request.
    EXPECT_EQ(status_of(root_client, request(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm)), EIO);
    EXPECT_TRUE(wait_log(log, "Remount failed on /fs/hdumass10-dos-1 (flags 0x3)"));

    // The medium goes and comes back: unmounted, mounted, event 2 each time.
    bus.ok("media /dev/umass/hdumass10 flags=6");
    auto gone = next_event(root_client);
    EXPECT_EQ(gone.type, kEventMedia);
    // Checked right after the event, without waiting: the unmount has to be finished before
    // clients are told. The same holds for the mount further down.
    EXPECT_FALSE(mounted());
    bus.ok("media /dev/umass/hdumass10 flags=4 word=7");
    auto back = next_event(root_client);
    EXPECT_EQ(back.type, kEventMedia);
    EXPECT_TRUE(mounted());
    // Relearn for root: a media check right away.
    uint32_t dev[2] = {0, 1};
    EXPECT_EQ(status_of(user, request(DCMD_STORWATCH_RELEARN, dev, sizeof dev)), EPERM);
    EXPECT_EQ(status_of(root_client, request(DCMD_STORWATCH_RELEARN, dev, sizeof dev)), 0);
}

TEST_F(Events, MountInformationWithFiveMountsIsTooMuch) {
    root.write("/etc/config/storwatch.cfg",
               "vendor=0x0781,device=0x5568,subclass=6,protocol=0x50,"
               "mount=0:none:/m/a:dos,mount=0:none:/m/b:dos,mount=0:none:/m/c:dos,mount=0:none:/m/d:dos,"
               "mount=0:none:/m/e:dos\n");
    start({"-r"});
    bus.ok("insert stick2 addr=1");
    // All five configured mounts name LUN 0, one more than a MOUNTINFO reply can hold. The mounts
    // themselves succeed; only the question about them is refused.
    ASSERT_TRUE(wait_until([&] { return mount_count() == 5; }))
        << bus.ctl("mounts");
    int c = g_control->open({getpid(), 1000, 1000});
    uint32_t which[3] = {0, 1, 0};
    EXPECT_EQ(status_of(c, request(DCMD_STORWATCH_MOUNTINFO, which, sizeof which)), ENOSPC);
    // The refusal concerns the mount list alone, and the same client still gets the device
    // information.
    EXPECT_EQ(status_of(c, request(DCMD_STORWATCH_DEVINFO, which, 8)), 0);
}


// storwatch as a running daemon on the simulated bus, with the stand-in block driver first
// on PATH: driver command lines, mounts, removals, media polling, autorun, exit statuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/usb/fixtures.h"
#include "tests/usb/testkit.h"
#include "usb/storwatch/control_client.h"
#include "usb/storwatch/control_device.h"

using namespace usbtest;
using namespace storwatch;
namespace fs = std::filesystem;

namespace {

struct Storwatch : ::testing::Test {
    Root root;
    Bus bus{root, kBusFixture};
    std::string log = root.dir() + "/slog";
    std::string record = root.dir() + "/blkd.record";
    std::string units = root.dir() + "/units";
    // Empty until start(), which replaces the process. A test that starts twice ends the first
    // daemon and waits for its exit before that.
    std::unique_ptr<Process> sw;

    Storwatch() {
        // The list gives the partition types: one partition of type 12 here, while the empty lists
        // below make images without partitions.
        make_disk_image(root.dir() + "/stick.img", {12});
        make_disk_image(root.dir() + "/plain.img", {});
        make_disk_image(root.dir() + "/cd.img", {});
        write_file(units, "unit vid=0x0781 did=0x5567 image=stick.img\n"
                          "unit vid=0x0781 did=0x5568 image=stick.img\n"
                          "unit vid=0x0dd0 image=cd.img kind=cd\n"
                          "unit image=plain.img\n");
    }
    ~Storwatch() override {
        // The daemon goes first, so it can't start another driver while the recorded ones are
        // being killed.
        if (sw) sw->signal(SIGKILL);
        // Drivers left running by a test end with the test.
        for (auto &l : records()) ::kill(driver_pid(l), SIGKILL);
    }
    void start(std::vector<std::string> args, const std::string &cwd = "") {
        args.insert(args.begin(), build_dir() + "/usb/storwatch/storwatch");
        std::string path = build_dir() + "/periph-bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        sw = std::make_unique<Process>(args, std::map<std::string, std::string>{
                                                 {"KORVAN_SLOG", log},
                                                 {"KORVAN_FOREGROUND", "1"},
                                                 {"PATH", path},
                                                 {"BLKD_UMASS_RECORD", record},
                                                 {"BLKD_UMASS_FIXTURE", units},
                                             },
                                       true, cwd);
    }
    // Read afresh on each call, because drivers add lines while the daemon runs.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        std::istringstream in(read_file(record));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static pid_t driver_pid(const std::string &line) { return pid_t(std::stol(line.substr(4))); }
    // Everything after the first space is the driver's command line as one string; driver_pid
    // reads the digits before it.
    static std::string argv_of(const std::string &line) { return line.substr(line.find(' ') + 1); }
    // Satisfied by n or more, so a surplus driver does not show up here; tests that forbid one
    // check the exact count afterwards.
    bool wait_records(size_t n) { return wait_until([&] { return records().size() >= n; }); }
    std::string mounts() { return bus.ctl("mounts"); }
    // Compares the whole table, so an unexpected mount fails as much as a missing one, and ""
    // waits until nothing is mounted.
    bool wait_mounts(const std::string &expected) { return wait_until([&] { return mounts() == expected; }); }
    void config(const std::string &text) { root.write("/etc/config/storwatch.cfg", text); }
};

// Signal 0 sends nothing and only tests that the process exists, which is also true of an ended
// child that was not yet reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(Storwatch, DriverCommandLines) {
    // The first case shows the defaults, such as priority=21. In the second, -P 12 sets the
    // priority, -d the devdir, and -h "disk,cd" the name stems, to which device number 1 is added:
    // disk1 and cd1. In the third the device has a config entry, so -p 30 counts instead of -P 12;
    // blk= replaces the default blk options, while umass=noretry is appended to the generated
    // ones.
    struct Case {
        const char *config;
        std::vector<std::string> args;
        const char *device;
        const char *argv;
    } cases[] = {
        {"", {"-a"}, "stick",
         "blkd-umass cam quiet blk cache=256k,auto=none,devdir=/dev/umass cdrom name=cdumass1 disk name=hdumass1 "
         "umass priority=21,vid=0x781,did=0x5567,busno=0,devno=5"},
        {"", {"-a", "-P", "12", "-p", "30", "-d", "/dev/um", "-h", "disk,cd"}, "stick",
         "blkd-umass cam quiet blk cache=256k,auto=none,devdir=/dev/um cdrom name=cd1 disk name=disk1 "
         "umass priority=12,vid=0x781,did=0x5567,busno=0,devno=5"},
        {"vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,cam=verbose,blk=cache=1m,zyx4=z4,dos=exe=all,cd=c1,"
         "disk=name=mydisk,umass=noretry\n",
         {"-a", "-P", "12", "-p", "30"}, "stick",
         "blkd-umass cam verbose blk cache=1m zyx4 z4 dos exe=all cd c1 cdrom name=cdumass1 disk name=mydisk "
         "umass priority=30,vid=0x781,did=0x5567,busno=0,devno=5,noretry"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.argv);
        // Index 0 must be this case's driver, not one from an earlier round.
        fs::remove(record);
        config(c.config);
        start(c.args);
        bus.ok(std::string("insert ") + c.device + " addr=5");
        ASSERT_TRUE(wait_records(1)) << read_file(log);
        EXPECT_EQ(argv_of(records()[0]), c.argv);
        bus.ok("remove 5");
        // The removal has to stop the driver while the daemon still runs: SIGTERM to the daemon
        // alone leaves drivers alive, and the next case inserts at address 5 again.
        ASSERT_TRUE(wait_until([&] { return !alive(driver_pid(records()[0])); }));
        sw->signal(SIGTERM);
        // wait_exit gives the raw wait status, where 0 means a normal exit with status 0.
        EXPECT_EQ(sw->wait_exit(), 0);
    }
}

TEST_F(Storwatch, PartitionsAreMountedByTypeAndRemovalUnmountsAndStopsTheDriver) {
    // Mount points are numbered per file-system type. Types 11 and 12 are both mounted as dos and
    // get dos-1 and dos-2, while 77 is mounted as zyx4 and starts again at 1. Here t11 gets dos-1
    // although 12 comes first in the image.
    make_disk_image(root.dir() + "/stick.img", {12, 11, 77});
    // p1 is the first partition in the list above, type 12, so the file must appear under dos-2.
    write_file(root.dir() + "/stick.img.d/p1/hello.txt", "hi\n");
    start({"-v"});
    bus.ok("insert stick addr=2");
    ASSERT_TRUE(wait_mounts("mount dir=/fs/hdumass10-dos-1 special=/dev/umass/hdumass10t11 type=dos flags=0x0\n"
                            "mount dir=/fs/hdumass10-dos-2 special=/dev/umass/hdumass10t12 type=dos flags=0x0\n"
                            "mount dir=/fs/hdumass10-zyx4-1 special=/dev/umass/hdumass10t77 type=zyx4 flags=0x0\n"))
        << mounts() << read_file(log);
    EXPECT_EQ(read_file(root.host("/fs/hdumass10-dos-2/hello.txt")), "hi\n");
    EXPECT_TRUE(wait_log(log, "storwatch : mounting filesystem /dev/umass/hdumass10t12 at /fs/hdumass10-dos-2"));
    pid_t driver = driver_pid(records().at(0));
    bus.ok("remove 2");
    EXPECT_TRUE(wait_until([&] { return !alive(driver); }));
    EXPECT_TRUE(wait_mounts(""));
    // The directory made for the mount has to go as well, because the daemon skips a mount whose
    // directory already exists.
    EXPECT_FALSE(fs::exists(root.host("/fs/hdumass10-dos-2")));
    // The raw devices belong to the driver, so they disappear only when it has ended.
    EXPECT_TRUE(wait_until([&] { return bus.ctl("raw").empty(); })) << bus.ctl("raw");
    EXPECT_TRUE(wait_log(log, "Got removal - Vendor 0x781 - Device 0x5567"));
    EXPECT_TRUE(wait_log(log, "Stopping blkd-umass driver - Vendor 0x781 ( Maker ) - Device 0x5567 (Stick)"));
    EXPECT_TRUE(wait_log(log, "Unmounting filesystem /fs/hdumass10-zyx4-1"));
}

TEST_F(Storwatch, ExistingMountPointsAreSkippedAndBusyUnmountsReported) {
    make_disk_image(root.dir() + "/stick.img", {12, 11});
    fs::create_directories(root.host("/fs/hdumass10-dos-1"));
    // The stick is started twice; on a loaded machine its driver may take longer to make its
    // device than the default 5 s storwatch waits, so its entry allows 30.
    config("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,timeout=30\n");
    start({"-v"});
    bus.ok("insert stick addr=1");
    // Both partitions would be the first FAT mount of the device: both find the point taken.
    ASSERT_TRUE(wait_until([&] {
        return log_lines(log, "mount point /fs/hdumass10-dos-1 already exists. Skipping").size() == 2;
    })) << read_file(log);
    EXPECT_EQ(mounts(), "");
    pid_t first = driver_pid(records().at(0));
    bus.ok("remove 1");
    ASSERT_TRUE(wait_log(log, "Stopping blkd-umass driver"));
    // The stick comes back once its first driver is gone, as a hand re-inserting it would.
    ASSERT_TRUE(wait_until([&] { return !alive(first); }));

    fs::remove(root.host("/fs/hdumass10-dos-1"));
    bus.ok("insert stick addr=2");
    // dos-2 is the second name handed out for this device, so seeing it means that the first one
    // was free this time.
    ASSERT_TRUE(wait_until([&] { return mounts().find("hdumass10-dos-2") != std::string::npos; }))
        << mounts() << read_file(log);
    // The fault is set before the removal, since the removal is what triggers the unmount.
    bus.ok("fail umount EBUSY");
    bus.ok("remove 2");
    EXPECT_TRUE(wait_log(log, "Error unmounting filesystem /fs/hdumass10-dos-")) << read_file(log);
    // The driver goes all the same, and with it what it served.
    EXPECT_TRUE(wait_mounts("")) << mounts();
}

// "-S rx" leaves out writing and gives flags=0x1. With the results of ConfiguredMounts, where r
// gives 0x3 and rwx gives 0x0, this shows that bit 0x1 stands for no writing and 0x2 for no
// execution.
TEST_F(Storwatch, CdMediaMountsAsUdfAndADiskWithoutTableAsAWhole) {
    start({"-S", "rx"});
    bus.ok("insert cdrom addr=1");
    ASSERT_TRUE(wait_mounts("mount dir=/fs/cdumass10 special=/dev/umass/cdumass10 type=udf flags=0x1\n")) << mounts();
    bus.ok("insert composite addr=2");  // the mass-storage interface of a composite device
    // The second device is number 2, hence hdumass20, and its name has no t suffix because the
    // whole disk is mounted.
    EXPECT_TRUE(wait_mounts("mount dir=/fs/cdumass10 special=/dev/umass/cdumass10 type=udf flags=0x1\n"
                            "mount dir=/fs/hdumass20-dos-1 special=/dev/umass/hdumass20 type=dos flags=0x1\n"))
        << mounts();
}

// A CD is recorded with the file-system type it was mounted with, so that a remount through the
// control device mounts it as that type again.
TEST_F(Storwatch, CdRemountKeepsTheTypeItWasMountedWith) {
    chmod(root.dir().c_str(), 0755);
    start({"-c", "-S", "rx"});
    // A client made before this path exists would have nothing to open.
    ASSERT_TRUE(wait_until([&] { return fs::exists(root.host("/dev/storwatch")); })) << read_file(log);
    bus.ok("insert cdrom addr=1");
    ASSERT_TRUE(wait_mounts("mount dir=/fs/cdumass10 special=/dev/umass/cdumass10 type=udf flags=0x1\n")) << mounts();
    ControlClient client;
    ASSERT_TRUE(client.ok()) << client.err();
    StorwatchRemount rm{};
    std::strcpy(rm.mountpoint, "/fs/cdumass10");
    // Both bits are ones a remount may change, so the table must show 0x3 while the type stays
    // udf.
    rm.flags = 0x3;
    EXPECT_EQ(client.devctl(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm), 0);
    EXPECT_TRUE(wait_mounts("mount dir=/fs/cdumass10 special=/dev/umass/cdumass10 type=udf flags=0x3\n")) << mounts();
}

TEST_F(Storwatch, DeviceNumbersAreTheLowestFree) {
    start({"-a"});
    bus.ok("insert stick addr=1");
    ASSERT_TRUE(wait_records(1));
    bus.ok("insert stick2 addr=2");
    ASSERT_TRUE(wait_records(2));
    bus.ok("remove 1");
    // Waits for the first driver's end, so that its number is free before the third device
    // arrives.
    ASSERT_TRUE(wait_until([&] { return !alive(driver_pid(records()[0])); }));
    bus.ok("insert cdrom addr=3");
    ASSERT_TRUE(wait_records(3));
    auto r = records();
    EXPECT_NE(r[0].find("disk name=hdumass1 "), std::string::npos);
    EXPECT_NE(r[1].find("disk name=hdumass2 "), std::string::npos);
    // The CD device takes the freed number 1 although number 2 is still in use. Its driver gets a
    // disk name too, because the command line carries both a cdrom and a disk name. The trailing
    // space keeps hdumass1 from matching a longer name such as hdumass10.
    EXPECT_NE(r[2].find("disk name=hdumass1 "), std::string::npos) << r[2];
}

TEST_F(Storwatch, OnlyConfiguredDevicesGetADriver) {
    // 0xffff for subclass and protocol matches whatever the device reports: other tests match the
    // same stick with subclass=6 and protocol=0x50.
    config("vendor=0x0781,device=0x5567,subclass=0xffff,protocol=0xffff\n");
    start({"-k", "-a", "-v"});
    bus.ok("insert stick2 addr=1");
    EXPECT_TRUE(wait_log(log, "Device 0x5568 ( Stick Two ) - Vendor 0x781 (Maker) not suitable for use")) << read_file(log);
    bus.ok("insert stick addr=2");
    ASSERT_TRUE(wait_records(1));
    bus.ok("remove 1");
    // The "Stopping" text is logged even for a device that never had a driver, so the message
    // alone doesn't show that one ran. The record count below does.
    EXPECT_TRUE(wait_log(log, "Stopping blkd-umass driver - Vendor 0x781 ( Maker ) - Device 0x5568 (Stick Two)"));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_NE(records()[0].find("did=0x5567"), std::string::npos);
}

TEST_F(Storwatch, IgnoredUnconfiguredDevicesAndConfiguredOnesNotMounted) {
    config("vendor=0x0781,device=0x5567,subclass=0xffff,protocol=0xffff\n");
    start({"-t", "-a", "-v"});
    bus.ok("insert stick2 addr=1");
    bus.ok("insert stick addr=2");
    ASSERT_TRUE(wait_records(1));
    EXPECT_NE(records()[0].find("did=0x5567"), std::string::npos);
    bus.ok("insert cdrom addr=3");
    bus.ok("remove 3");
    // Events are handled in order: once the removal is logged, the insertion was handled.
    EXPECT_TRUE(wait_log(log, "Got removal - Vendor 0xdd0"));
    EXPECT_EQ(records().size(), 1u);
    // With -a a driver is started but nothing is mounted, so the table stays empty for the
    // configured stick too.
    EXPECT_EQ(mounts(), "");
}

TEST_F(Storwatch, MtpProbe) {
    start({"-M", "-a", "-v"});
    // The device recognised as MTP gets no driver: the first record below belongs to the stick
    // inserted after it, and the final count of 2 covers just the two sticks.
    bus.ok("insert mtpstore addr=1");
    EXPECT_TRUE(wait_log(log, "storwatch: mtp_device=1"));
    // A detach that stays busy a few times is retried.
    bus.ok("fail detach EBUSY count=3 addr=2");
    bus.ok("insert stick addr=2");
    ASSERT_TRUE(wait_records(1));
    EXPECT_NE(records()[0].find("did=0x5567"), std::string::npos);
    // Exactly one line: the retried detaches must not make the probe report its result more than
    // once.
    EXPECT_EQ(log_lines(log, "storwatch: mtp_device=0").size(), 1u);
    // A failed transfer resets the device and ends the probe.
    bus.ok("fail io stall count=1 addr=3");
    bus.ok("insert stick2 addr=3");
    ASSERT_TRUE(wait_records(2));
    // Besides the reset, the record shows that a driver is still started for the stick after its
    // failed probe.
    EXPECT_NE(bus.ctl("stats").find("name=stick2 active=1 resets=1"), std::string::npos) << bus.ctl("stats");
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Storwatch, RemovableMediaIsPolled) {
    // Replaces the fixture's units, which give the stick no flags or word. It must be in place
    // before the insertion starts the driver.
    write_file(units, "unit vid=0x0781 did=0x5567 image=stick.img flags=4 word=1\n");
    start({"-T", "50"});
    bus.ok("insert stick addr=1");
    // The same line is expected before and after the change, so a returning medium gets the name
    // dos-1 back rather than the next number.
    const std::string mounted = "mount dir=/fs/hdumass10-dos-1 special=/dev/umass/hdumass10t12 type=dos flags=0x0\n";
    ASSERT_TRUE(wait_mounts(mounted)) << mounts();
    bus.ok("media /dev/umass/hdumass10 flags=6");
    EXPECT_TRUE(wait_mounts("")) << mounts();
    bus.ok("media /dev/umass/hdumass10 flags=4 word=2");
    EXPECT_TRUE(wait_mounts(mounted)) << mounts();
}

TEST_F(Storwatch, ConfiguredMounts) {
    // With only a type 77 partition, two of the four configured mounts can succeed: "none" takes
    // the whole disk and t77 the partition. There is no t12 device, and LUN 8 is out of range, but
    // neither may stop the others.
    make_disk_image(root.dir() + "/stick.img", {77});
    // perm=r is the default for the entry's mounts and gives /mnt/whole flags=0x3. The rwx at the
    // end of the /mnt/z mount overrides it and gives 0x0.
    config("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,perm=r,"
           "mount=0:none:/mnt/whole:dos,mount=0:t77:/mnt/z:zyx4:rwx,mount=0:t12:/mnt/missing:dos,mount=8:none:/mnt/bad:dos\n");
    start({});
    bus.ok("insert stick addr=1");
    EXPECT_TRUE(wait_mounts("mount dir=/mnt/whole special=/dev/umass/hdumass10 type=dos flags=0x3\n"
                            "mount dir=/mnt/z special=/dev/umass/hdumass10t77 type=zyx4 flags=0x0\n"))
        << mounts() << read_file(log);
    EXPECT_TRUE(wait_log(log, "storwatch : Device mount point /dev/umass/hdumass10t12 does not exist. Skipping"));
    EXPECT_FALSE(log_lines(log, "LUN 8 out of range 0..7").empty());
}

TEST_F(Storwatch, AutorunOnlyWhenEnabledAndNeverThroughAShell) {
    std::string marker = root.dir() + "/marker", pwned = root.dir() + "/pw";
    // The mount point holds shell syntax; a command line built from it would create `pw` in
    // the daemon's directory.
    const std::string mp = "/m;touch${IFS}pw";
    // In a shell the semicolon would end one command and ${IFS} would expand to blanks, leaving
    // "touch pw" as the next.
    config("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,perm=rwx,mount=0:none:" + mp + ":dos\n");
    make_disk_image(root.dir() + "/stick.img", {});
    // The script writes the name it was started under, so the marker shows whether the mount point
    // reached it unchanged.
    write_file(root.dir() + "/stick.img.d/whole/autorun.exe", "echo \"$0\" > " + marker + "\n");
    // The file needs the execute bit to be run as a program.
    fs::permissions(root.dir() + "/stick.img.d/whole/autorun.exe", fs::perms::owner_all);
    start({"-v"}, root.dir());
    bus.ok("insert stick addr=1");
    ASSERT_TRUE(wait_until([&] { return !mounts().empty(); })) << read_file(log);
    EXPECT_NE(mounts().find("dir=" + mp + " "), std::string::npos) << mounts();
    bus.ok("remove 1");
    ASSERT_TRUE(wait_until([&] { return mounts().empty(); }));
    EXPECT_TRUE(log_lines(log, "autorun").empty()) << read_file(log);
    EXPECT_FALSE(fs::exists(marker));

    sw->signal(SIGTERM);
    // The old daemon must be gone before the next one starts, or both would react to the
    // insertion.
    sw->wait_exit();
    start({"-v", "-A"}, root.dir());
    bus.ok("insert stick addr=2");
    // The shell creates the marker before echo writes to it, so testing for existence alone could
    // read an empty file.
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !read_file(marker).empty(); })) << read_file(log);
    EXPECT_EQ(read_file(marker), root.host(mp + "/autorun.exe") + "\n");
    // start() was given root.dir() as the working directory, so that is where a stray touch would
    // have put the file.
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(Storwatch, ExitStatus) {
    // An exit status keeps only eight bits, so an exit value of -1 is seen by the parent as 255.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *logged;
    } cases[] = {
        {{"-k", "-v", "-f", "/etc/none.cfg"}, 255, "storwatch init - Error reading config file"},
        {{"-s", "nowhere", "-w", "0"}, 1, "storwatch init - No such file or directory"},
    };
    for (auto &c : cases) {
        start(c.args);
        int st = sw->wait_exit();
        // Checked first, because WEXITSTATUS has a meaning only after a normal exit.
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_TRUE(wait_log(log, c.logged)) << read_file(log);
        // Neither case has a config file to open: the first names one that does not exist, and the
        // test writes none at the default path for the second.
        EXPECT_TRUE(wait_log(log, "usb_mount_mgr Could not open config file")) << read_file(log);
    }
}

TEST_F(Storwatch, TermLeavesDriversAndMountsUnlessAskedToStopThem) {
    // Both rounds do the same up to SIGTERM, so what happens to the driver and its mount
    // afterwards depends on -e alone.
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "-e" : "without -e");
        fs::remove(record);
        start(stop ? std::vector<std::string>{"-e"} : std::vector<std::string>{});
        bus.ok("insert stick addr=1");
        ASSERT_TRUE(wait_until([&] { return !mounts().empty(); }));
        pid_t driver = driver_pid(records().at(0));
        sw->signal(SIGTERM);
        EXPECT_EQ(sw->wait_exit(), 0);
        if (stop) {
            EXPECT_TRUE(wait_until([&] { return !alive(driver); }));
            EXPECT_TRUE(wait_mounts(""));
        } else {
            EXPECT_TRUE(alive(driver));
            EXPECT_FALSE(mounts().empty());
            ::kill(driver, SIGKILL);
            // The mount goes with the driver that serves it, even though no daemon is left to
            // unmount it.
            EXPECT_TRUE(wait_mounts(""));
        }
        // Frees address 1 for the next round.
        bus.ok("remove 1");
    }
}

TEST_F(Storwatch, EntryTimeoutBoundsTheWaitForTheDriver) {
    write_file(units, "unit vid=0x0781 did=0x5567 image=stick.img delay_ms=3500\n");
    // The driver needs 3.5 s to make its device and the entry allows 2 s, so the daemon gives up
    // about 1.5 s too early to see it.
    config("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,timeout=2\n");
    start({"-v"});
    bus.ok("insert stick addr=1");
    EXPECT_TRUE(wait_log(log, "storwatch init - driver didn't create device entry")) << read_file(log);
    // The driver came up later than the entry allowed: nothing was mounted.
    EXPECT_TRUE(wait_until([&] { return !bus.ctl("raw").empty(); }));
    // Meaningful only after the wait above: the raw table shows that the driver did come up, and
    // the late device must still not be mounted.
    EXPECT_EQ(mounts(), "");
}

// The entry's time bounds the wait even when every check of the driver's device is slow: ten
// checks of 300 ms each, made one after the other, would still be looking when the driver comes
// up after 2.5 s.
TEST_F(Storwatch, EntryTimeoutHoldsWhenChecksAreSlow) {
    write_file(units, "unit vid=0x0781 did=0x5567 image=stick.img delay_ms=2500\n");
    config("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,timeout=1\n");
    // With 300 ms for each check, only three or four fit into the entry's 1 s. The count of 1000
    // is far more than that, so the checks stay slow for the whole wait.
    bus.ok("fail stat slow ms=300 count=1000");
    start({"-v"});
    bus.ok("insert stick addr=1");
    EXPECT_TRUE(wait_log(log, "storwatch init - driver didn't create device entry")) << read_file(log);
    // Waits until the driver is up at last, so that the empty mount table below isn't just a
    // matter of looking too soon.
    EXPECT_TRUE(wait_until([&] { return !bus.ctl("raw").empty(); }));
    EXPECT_EQ(mounts(), "");
}

// "/dev/storwatch" of the running daemon, for clients of the platform's message passing.
TEST_F(Storwatch, ControlDeviceIsServedAtItsPath) {
    // Opens the directory to other users: the child forked below drops to user 65534 and must
    // still reach /dev/storwatch under it.
    chmod(root.dir().c_str(), 0755);
    start({"-c", "-v"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(root.host("/dev/storwatch")); })) << read_file(log);
    bus.ok("insert stick addr=1");
    // The mount is awaited before the client opens, so that the client starts with both the
    // insertion and the media event queued.
    ASSERT_TRUE(wait_until([&] { return !mounts().empty(); }));
    ControlClient client;
    ASSERT_TRUE(client.ok()) << client.err();
    StorwatchEvent ev{};
    ASSERT_EQ(client.devctl(DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev), 0);
    EXPECT_EQ(ev.type, 1u);
    EXPECT_EQ(ev.devno, 1u);
    ASSERT_EQ(client.devctl(DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev), 0);
    EXPECT_EQ(ev.type, 2u);
    // The emptied queue also matters at the end of the test, where the wait must return the
    // removal and not an old event.
    EXPECT_EQ(client.devctl(DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev), EAGAIN);
    EXPECT_EQ(client.devctl(0xC0045599, nullptr, 0), ENOSYS);
    // Many clients one after the other, each served by whichever pool thread takes it.
    for (int k = 0; k < 40; ++k) {
        ControlClient c;
        ASSERT_TRUE(c.ok()) << k;
        int events = 0;
        while (c.devctl(DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev) == 0) ++events;
        // A client's queue is its own and is filled on open, so events already read by others are
        // still delivered to a new client.
        EXPECT_EQ(events, 2) << k;
    }

    uint32_t which[3] = {0, 1, 0};
    StorwatchMountInfo mi{};
    ASSERT_EQ(client.devctl(DCMD_STORWATCH_MOUNTINFO, which, sizeof which, &mi, sizeof mi), 0);
    EXPECT_EQ(mi.count, 1u);
    EXPECT_STREQ(mi.entries[0].mountpoint, "/fs/hdumass10-dos-1");

    // Mount-changing commands are refused to a client that is not root, and flags are masked.
    StorwatchRemount rm{};
    std::strcpy(rm.mountpoint, "/fs/hdumass10-dos-1");
    rm.flags = 0xffff;
    uint32_t dev[2] = {0, 1};
    // The child leaves through _exit: returning normally would run the fixture's destructor in it
    // too, which kills the drivers on record and signals the daemon.
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do so. The exit codes 100, 101 and 102 tell which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // Opened after the ids are dropped, so the daemon sees the new ones; the inherited client
        // was opened with the parent's.
        ControlClient user;
        if (!user.ok()) _exit(101);
        int a = user.devctl(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm);
        int b = user.devctl(DCMD_STORWATCH_RELEARN, dev, sizeof dev);
        _exit(a == EPERM && b == EPERM ? 0 : 102);
    }
    int st = 0;
    // The child must have finished before the mount table is read, or the check for an unchanged
    // mount would prove nothing.
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(mounts().find("flags=0x3"), std::string::npos);
    EXPECT_EQ(client.devctl(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm), 0);
    EXPECT_NE(mounts().find("flags=0x3"), std::string::npos) << mounts();

    // A wait is held until the next event: the removal. A second client opened meanwhile.
    StorwatchEvent removed{};
    int waited = -1;
    // The request blocks until an event comes, so it needs a thread of its own. The main thread
    // must leave waited and removed alone until the join.
    std::thread waiter([&] { waited = client.devctl(DCMD_STORWATCH_WAIT, nullptr, 0, &removed, sizeof removed); });
    ControlClient second;
    ASSERT_TRUE(second.ok());
    // A held wait must not keep the daemon from opening and answering another client.
    ASSERT_EQ(second.devctl(DCMD_STORWATCH_POLL, nullptr, 0, &ev, sizeof ev), 0);
    EXPECT_EQ(ev.type, 1u);
    bus.ok("remove 1");
    waiter.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(removed.type, 0u);
    EXPECT_EQ(removed.devno, 1u);
}

TEST_F(Storwatch, ControlTool) {
    chmod(root.dir().c_str(), 0755);
    start({"-r"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(root.host("/dev/storwatch")); })) << read_file(log);
    bus.ok("insert stick addr=4");
    ASSERT_TRUE(wait_until([&] { return !mounts().empty(); }));
    // Each run is a new process and so a new client, which finds its own events queued when it
    // polls.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), build_dir() + "/usb/storwatch/storwatch-ctl");
        Process p(args, {}, true);
        int st = p.wait_exit();
        std::string out;
        for (auto &l : p.all_lines()) out += l + "\n";
        // -1 stands for a tool ended by a signal, and it equals no status in the table.
        return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
    };
    // The cases run in order and build on each other: remount changes the flags from 0x0 to 0x1,
    // and the second mounts call must show that. Device 9 was never inserted, so info prints the
    // text of ENOENT and ends with 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"poll"}, 0, "event type=1 bus=0 devno=4\n"},
        {{"info", "0", "4"}, 0,
         "bus=0 devno=4 luns=1 topology=3,0,2 vendor=0x0781 device=0x5567 manufacturer=Maker product=Stick "
         "serial=SN0001\n"},
        {{"mounts", "0", "4", "0"}, 0, "flags=0x0 raw=/dev/umass/hdumass10t12 mountpoint=/fs/hdumass10-dos-1\n"},
        {{"remount", "/fs/hdumass10-dos-1", "0x1"}, 0, ""},
        {{"mounts", "0", "4", "0"}, 0, "flags=0x1 raw=/dev/umass/hdumass10t12 mountpoint=/fs/hdumass10-dos-1\n"},
        {{"info", "0", "9"}, 1, "storwatch-ctl: info: No such file or directory\n"},
        {{"relearn", "0", "4"}, 0, ""},
        {{"frobnicate"}, 2, ""},
    };
    for (auto &c : cases) {
        auto [status, out] = run(c.args);
        EXPECT_EQ(status, c.status) << c.args[0];
        // For the unknown command only the exit status is checked, not what it prints.
        if (c.status != 2) {
            EXPECT_EQ(out, c.out) << c.args[0];
        }
    }
    // The relearn that ran after the remount must not have undone it.
    EXPECT_NE(mounts().find("flags=0x1"), std::string::npos) << mounts();
}

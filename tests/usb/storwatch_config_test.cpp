// storwatch's command line and configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "plat/slog.h"
#include "usb/storwatch/mass_ctrl.h"

using namespace storwatch;

namespace {

// Gives each test a default g_ctrl and a log file of its own. g_ctrl is a global, so without the
// reset, entries parsed by one test would still be there in the next.
struct Config : ::testing::Test {
    std::string log;
    Config() {
        g_ctrl = MassCtrl{};
        char tmpl[] = "/tmp/storwatch-log-XXXXXX";
        // mkstemp writes the final name into the array, which is why it is not a pointer to a
        // literal. Only the name is needed, so the descriptor is closed at once.
        int fd = mkstemp(tmpl);
        close(fd);
        log = tmpl;
        setenv("KORVAN_SLOG", log.c_str(), 1);
        plat_slog_open();
    }
    ~Config() override { unlink(log.c_str()); }
    // Reads the file from the start each time, so the result holds everything logged since the
    // fixture was built, across several calls of options().
    std::string logged() {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Starts from the defaults on each call, so options do not add up between cases; the log is
    // not reset.
    void options(std::vector<std::string> args) {
        g_ctrl = MassCtrl{};
        // Must come before the pointers are collected: inserting moves the strings and would leave
        // argv pointing at old storage.
        args.insert(args.begin(), "storwatch");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer, as with the arguments of main.
        parse_options(int(args.size()), argv.data());
    }
};

}  // namespace

TEST_F(Config, Defaults) {
    EXPECT_EQ(g_ctrl.flags, kAutorunDisabled);
    EXPECT_EQ(g_ctrl.prio_configured, 21);
    EXPECT_EQ(g_ctrl.prio_other, 21);
    EXPECT_EQ(g_ctrl.poll_ms, 1000);
    EXPECT_EQ(g_ctrl.devdir, "/dev/umass");
    EXPECT_EQ(g_ctrl.hd_name, "hdumass");
    EXPECT_EQ(g_ctrl.cd_name, "cdumass");
    EXPECT_EQ(g_ctrl.hd_base, "/fs/hdumass");
    EXPECT_EQ(g_ctrl.cd_base, "/fs/cdumass");
    EXPECT_EQ(g_ctrl.nluns, 8);
    EXPECT_EQ(g_ctrl.cfg_path, "/etc/config/storwatch.cfg");
    EXPECT_EQ(g_ctrl.connect_wait, 60);
}

TEST_F(Config, OptionTable) {
    // Autorun is disabled by default, so that flag stays in each expected value except where -A
    // clears it. The perm bits are restrictions: "r" sets both, "rx" lifts kPermNoExec, and "rwx"
    // lifts both, which equals giving no -S.
    struct Case {
        std::vector<std::string> args;
        uint32_t flags;
        int perm;
    } cases[] = {
        {{"-A"}, 0, 0},
        {{"-a"}, kAutorunDisabled | kNoMount, 0},
        {{"-t", "-a"}, kAutorunDisabled | kNoMount | kIgnoreUnconfigured, 0},
        {{"-c"}, kAutorunDisabled | kControlDevice | kDeathMonitor, 0},
        {{"-r", "-k", "-M", "-e", "-b"}, kAutorunDisabled | kControlDevice | kOnlyConfigured | kMtpProbe | kStopAtExit | kBoost, 0},
        {{"-S", "r"}, kAutorunDisabled, kPermReadOnly | kPermNoExec},
        {{"-S", "rx"}, kAutorunDisabled, kPermReadOnly},
        {{"-S", "rwx"}, kAutorunDisabled, 0},
        {{"-Z", "-A"}, 0, 0},  // unknown options are ignored
    };
    for (auto &c : cases) {
        options(c.args);
        EXPECT_EQ(g_ctrl.flags, c.flags) << c.args[0];
        EXPECT_EQ(g_ctrl.perm, c.perm) << c.args[0];
    }
    // Numbers follow their C prefix: 0x10 is 16 and 012 is octal, hence 10. Each -v raises the
    // verbosity by one.
    options({"-p", "0x10", "-P", "012", "-T", "250", "-w", "3", "-v", "-v", "-s", "/dev/other", "-n", "nm", "-f", "/etc/x.cfg"});
    EXPECT_EQ(g_ctrl.prio_configured, 16);
    EXPECT_EQ(g_ctrl.prio_other, 10);
    EXPECT_EQ(g_ctrl.poll_ms, 250);
    EXPECT_EQ(g_ctrl.connect_wait, 3);
    EXPECT_EQ(g_ctrl.verbosity, 2);
    EXPECT_EQ(g_ctrl.stack_path, "/dev/other");
    EXPECT_EQ(g_ctrl.name, "nm");
    EXPECT_EQ(g_ctrl.cfg_path, "/etc/x.cfg");
}

TEST_F(Config, NamesAreCheckedForLength) {
    // For -h and -m the disk part stands before the comma and the CD part after it.
    options({"-h", "usbdisk,usbcd", "-m", "/fs/d,/fs/c", "-d", "/dev/u"});
    EXPECT_EQ(g_ctrl.hd_name, "usbdisk");
    EXPECT_EQ(g_ctrl.cd_name, "usbcd");
    EXPECT_EQ(g_ctrl.hd_base, "/fs/d");
    EXPECT_EQ(g_ctrl.cd_base, "/fs/c");
    EXPECT_EQ(g_ctrl.devdir, "/dev/u");
    // Ten characters are one too many: the default stays and the length is logged.
    options({"-h", "abcdefghij,cd9"});
    // The two halves are checked separately, so the refused disk name does not cost the valid CD
    // name.
    EXPECT_EQ(g_ctrl.hd_name, "hdumass");
    EXPECT_EQ(g_ctrl.cd_name, "cd9");
    EXPECT_NE(logged().find("storwatch init - argument must be less than 10 characters"), std::string::npos);
    // Names that would not fit the 50-byte path fields are refused, not cut later.
    options({"-d", "/dev/" + std::string(40, 'd'), "-m", "/fs/" + std::string(40, 'm')});
    // The values are 45 and 44 characters long. Each is below 50 by itself and still refused, so
    // the accepted length is shorter than the field.
    EXPECT_EQ(g_ctrl.devdir, "/dev/umass");
    EXPECT_EQ(g_ctrl.hd_base, "/fs/hdumass");
}

TEST_F(Config, ConfigurationLines) {
    parse_config_text(
        "# a comment line\n"
        "   \t# an indented comment\n"
        "\r\n"
        "\x1a" "end of file marker\n"
        "\n"
        "vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,serial_num=SN1,cam=verbose,blk=cache=1m,disk=name=d,"
        "umass=ign=1,zyx4=z,dos=d,cd=c,smask=007,comment=hi,timeout=2,perm=rw  # trailing comment\n"
        "vendor=0xffff,device=0xffff,subclass=0xffff,protocol=0xffff,mount=0:none:/mnt:dos,mount=1:t77:/z:zyx4:rwx\n"
        "vendor=1,colour=blue,mount=2:t6\n"
        "vendor=banana,device=1\n"
        "mount=8:none:/bad:dos,mount=-1:none:/bad:dos,mount=0x7:none:/ok:dos\n"
        "mount=0:none:/" + std::string(60, 'm') + ":dos\n" +
        "vendor=2," + std::string(1100, 'x') + "\n");
    std::string logs = logged();
    ASSERT_EQ(g_ctrl.entries.size(), 5u) << logs;
    const dev_entry &a = *g_ctrl.entries[0];
    EXPECT_EQ(a.vendor, 0x781u);
    EXPECT_EQ(a.device, 0x5567u);
    EXPECT_EQ(a.subclass, 6u);
    EXPECT_EQ(a.protocol, 0x50u);
    EXPECT_EQ(a.serial, "SN1");
    EXPECT_EQ(a.cam, "verbose");
    // A value runs from the first '=' to the next comma, so it may contain further '=' signs.
    EXPECT_EQ(a.blk, "cache=1m");
    EXPECT_EQ(a.disk, "name=d");
    EXPECT_EQ(a.umass, "ign=1");
    EXPECT_EQ(a.zyx4, "z");
    EXPECT_EQ(a.dos, "d");
    EXPECT_EQ(a.cd, "c");
    EXPECT_EQ(a.comment, "hi");
    EXPECT_EQ(a.timeout, 2);
    // perm=rw lacks the x, which leaves kPermNoExec. The blanks and the comment behind it must not
    // become part of the value.
    EXPECT_EQ(a.perm, kPermNoExec);
    const dev_entry &b = *g_ctrl.entries[1];
    ASSERT_EQ(b.mounts.size(), 2u);
    EXPECT_EQ(b.mounts[0].lun, 0);
    EXPECT_EQ(b.mounts[0].partition, "none");
    EXPECT_EQ(b.mounts[0].mountpoint, "/mnt");
    EXPECT_EQ(b.mounts[0].type, "dos");
    // -1 stands for a mount without a permission field, which has to differ from the 0 that "rwx"
    // gives in the next one.
    EXPECT_EQ(b.mounts[0].perm, -1);
    EXPECT_TRUE(b.mounts[0].complete);
    EXPECT_EQ(b.mounts[1].partition, "t77");
    EXPECT_EQ(b.mounts[1].perm, 0);
    // An incomplete mount is kept without its missing fields, and logged; unknown keys are ignored.
    const dev_entry &c = *g_ctrl.entries[2];
    ASSERT_EQ(c.mounts.size(), 1u);
    EXPECT_FALSE(c.mounts[0].complete);
    // The line names no device, and the message shows that as 0x0000.
    EXPECT_NE(logs.find("storwatch : invalid mount entry for device (0x0001, 0x0000)"), std::string::npos) << logs;
    // A bad number skips its line, with the line number.
    EXPECT_NE(logs.find("config line 9: bad number in vendor=banana"), std::string::npos) << logs;
    // LUNs outside 0..7 are refused; any base is accepted.
    const dev_entry &d = *g_ctrl.entries[3];
    // Three mounts stand on this line; refusing 8 and -1 does not cost the third, whose 0x7 is
    // read as 7.
    ASSERT_EQ(d.mounts.size(), 1u);
    EXPECT_EQ(d.mounts[0].lun, 7);
    EXPECT_NE(logs.find("config line 10: LUN 8 out of range 0..7"), std::string::npos) << logs;
    EXPECT_NE(logs.find("config line 10: LUN -1 out of range 0..7"), std::string::npos) << logs;
    EXPECT_NE(logs.find("config line 11: mount point too long"), std::string::npos) << logs;
    EXPECT_NE(logs.find("config line 12 longer than 1023 characters"), std::string::npos) << logs;
}

TEST_F(Config, EntryMatching) {
    // 0xffff matches any value. The order matters to the cases: with SN1 the first two entries
    // both fit and entry 0 is expected. Any other serial number, or none, fails entry 0 and falls
    // through to entry 1.
    parse_config_text("vendor=0x0781,device=0x5567,subclass=6,protocol=0x50,serial_num=SN1\n"
                      "vendor=0x0781,device=0xffff,subclass=0xffff,protocol=0xffff\n"
                      "vendor=0xffff,device=0xffff,subclass=2,protocol=0xffff,comment=cd\n");
    ASSERT_EQ(g_ctrl.entries.size(), 3u);
    struct Case {
        uint32_t vendor, device, subclass, protocol;
        const char *serial;
        int entry;
    } cases[] = {
        {0x781, 0x5567, 6, 0x50, "SN1", 0},
        {0x781, 0x5567, 6, 0x50, "SN2", 1},
        {0x781, 0x5567, 6, 0x50, nullptr, 1},
        {0x999, 0x1, 2, 0x50, nullptr, 2},
        {0x999, 0x1, 6, 0x50, nullptr, -1},
    };
    for (auto &c : cases) {
        const dev_entry *e = parser_dev_entry(c.vendor, c.device, c.subclass, c.protocol, c.serial);
        // The entry is identified by its address, so a null result equals none of them and the
        // index stays -1.
        int idx = -1;
        for (size_t k = 0; k < g_ctrl.entries.size(); ++k)
            if (g_ctrl.entries[k].get() == e) idx = int(k);
        EXPECT_EQ(idx, c.entry) << std::hex << c.vendor << " " << (c.serial ? c.serial : "-");
    }
}

TEST_F(Config, MissingFile) {
    // The variable stays set for later tests in this process.
    setenv("KORVAN_ROOT", std::filesystem::temp_directory_path().c_str(), 1);
    EXPECT_EQ(parser_get_config_data("/no/such/storwatch.cfg"), ENOENT);
    // The message shows the path as it was passed, without the root directory, and ENOENT as its
    // number, 2.
    EXPECT_NE(logged().find("usb_mount_mgr Could not open config file /no/such/storwatch.cfg (2)"), std::string::npos)
        << logged();
    EXPECT_TRUE(g_ctrl.entries.empty());
}

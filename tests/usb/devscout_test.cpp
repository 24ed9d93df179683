// devscout against the simulated bus: golden output, configuration choice, MS descriptors,
// removals, table limits, verbosity and faults of the bus.
#include <gtest/gtest.h>

#include <regex>
#include <csignal>
#include <sys/wait.h>

#include "tests/usb/fixtures.h"
#include "tests/usb/testkit.h"

using namespace usbtest;

namespace {

// The lines with the process id replaced by "PID".
std::vector<std::string> normalised(const std::vector<std::string> &lines) {
    // Anchored to the line start and keeping the first letter, so "d42 removal_id=..." becomes
    // "dPID removal_id=..." while numbers further on stay as printed.
    static const std::regex pid(R"(^(.)[0-9]+ )");
    std::vector<std::string> out;
    for (auto &l : lines) out.push_back(std::regex_replace(l, pid, "$1PID "));
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
}

// Members are built from top to bottom and destroyed in reverse: the bus needs the root to exist,
// and the Process object goes before either of them.
struct Devscout : ::testing::Test {
    Root root;
    Bus bus{root, kBusFixture};
    std::unique_ptr<Process> scout;

    // The options travel as one comma-separated argument, and an empty string passes no argument
    // at all. The new Process is created before the assignment destroys the old one, so tests that
    // start devscout repeatedly end the previous run first.
    void start(const std::string &opts) {
        std::vector<std::string> argv{build_dir() + "/usb/devscout/devscout"};
        if (!opts.empty()) argv.push_back(opts);
        scout = std::make_unique<Process>(argv);
    }
    // Waits until `n` lines were printed; returns them normalised.
    std::vector<std::string> lines(size_t n) {
        // A timeout is recorded as a failure but does not stop the test; whatever was printed so
        // far is returned. The result can also hold more than `n` lines.
        EXPECT_TRUE(scout->wait_lines(n)) << joined(scout->lines());
        return normalised(scout->lines());
    }
    // Adds up the attachments and open pipes that the bus reports for this process, so attached=1
    // pipes=2 counts as 3. It is also 0 when no connection line carries the process id.
    int attached_by_scout() {
        std::string s = bus.ctl("stats");
        static const std::regex conn(R"(conn id=\d+ (pid=\d+ )callbacks=\d attached=(\d+) pipes=(\d+))");
        int total = 0;
        // The first group of the pattern captures "pid=", the number and the blank after it, so
        // the string compared with it needs the same blank.
        std::string pid = "pid=" + std::to_string(scout->pid()) + " ";
        for (std::sregex_iterator it(s.begin(), s.end(), conn), end;
             it != end; ++it)
            if ((*it)[1] == pid) total += std::stoi((*it)[2]) + std::stoi((*it)[3]);
        return total;
    }
};

}  // namespace

TEST_F(Devscout, GoldenOutputOfAFixtureBus) {
    root.write("/etc/devscout.conf",
               "# choose the mass-storage configuration and tag it\n"
               "Device vid=2345,did=0002\n"
               "Config class=08\n"
               "Set usr_spec_id=stick,inc_usr_spec_id=umass\n");
    // These two are on the bus before devscout starts, the other three arrive while it runs, so
    // both ways of finding a device are covered.
    bus.ok("insert composite addr=1");
    bus.ok("insert multicfg addr=2");
    start("check_MS_desc");
    // Two composite interfaces and one multicfg interface give a 'd' and an 'F' line each, which
    // makes six; the seventh is a lone 'F' that comes even on an empty bus. Waiting here keeps the
    // later insertions from mixing with the first scan.
    lines(7);
    bus.ok("insert phone addr=3");
    bus.ok("insert oddcompat addr=4");
    bus.ok("insert modem addr=5");
    lines(13);
    // Removing device 1 gives one 'g' line per interface and device 2 gives one, so 13 lines
    // become 16. The 'g' lines show the id in decimal: 0x0101 returns as 257.
    bus.ok("remove 1");
    bus.ok("remove 2");
    auto out = lines(16);
    // multicfg reports cfg=02 because the class=08 rule passes over its first configuration. The
    // modem gets a single line despite num_iface=2, with the class from its device descriptor and
    // not the subclass 2 of its interface. For oddcompat each ID is formatted by itself, one as
    // hex and the other as text.
    EXPECT_EQ(joined(out),
              "dPID removal_id=0x0100 bus=usb ven=1234 dev=0001 class=03 subclass=01 proto=01 busno=00 devno=01 iface=00 rev=100 cfg=01 num_iface=2\n"
              "FPID \n"
              "dPID removal_id=0x0101 bus=usb ven=1234 dev=0001 class=08 subclass=06 proto=50 busno=00 devno=01 iface=01 rev=100 cfg=01 num_iface=2\n"
              "FPID \n"
              "dPID removal_id=0x0200 bus=usb ven=2345 dev=0002 class=08 subclass=06 proto=50 busno=00 devno=02 iface=00 rev=200 cfg=02 num_iface=1 usr_spec_id=stick inc_usr_spec_id=umass0\n"
              "FPID \n"
              "FPID \n"
              "dPID removal_id=0x0300 bus=usb ven=3456 dev=0003 class=06 subclass=01 proto=01 busno=00 devno=03 iface=00 rev=300 cfg=01 num_iface=1 msven=54 mscomp=MTP mssubcomp=\n"
              "FPID \n"
              "dPID removal_id=0x0400 bus=usb ven=4567 dev=0004 class=ff subclass=ff proto=ff busno=00 devno=04 iface=00 rev=01 cfg=01 num_iface=1 msven=21 mscomp=01ff000000000000 mssubcomp=WIN\n"
              "FPID \n"
              "dPID removal_id=0x0500 bus=usb ven=5678 dev=0005 class=02 subclass=00 proto=00 busno=00 devno=05 iface=00 rev=101 cfg=01 num_iface=2\n"
              "FPID \n"
              "gPID removal_id=256 \n"
              "gPID removal_id=257 \n"
              "gPID removal_id=512 \n");
    // Everything attached was detached and every pipe closed; the tag's number went back.
    EXPECT_TRUE(wait_until([&] { return attached_by_scout() == 0; })) << bus.ctl("stats");
    EXPECT_TRUE(wait_until([&] { return bus.ctl("stats").find("devno name=umass") == std::string::npos; }))
        << bus.ctl("stats");
    // The configuration it chose is the one the device now has.
    EXPECT_NE(bus.ctl("stats").find("name=modem active=1"), std::string::npos) << bus.ctl("stats");
    scout->signal(SIGTERM);
    // Death by the signal would make WIFEXITED false, so SIGTERM has to end in an ordinary exit
    // with status 0.
    int st = scout->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(Devscout, ConfigurationRulesAndFlags) {
    // multicfg offers class ff in configuration 1 and class 08 in configuration 2. A rule for
    // class=ff therefore gives the same line as no rule, num=2 selects the second, and class=07
    // fits neither and ends in the error message.
    struct Case {
        const char *conf;
        const char *expect;   // a fragment of the multicfg device's 'd' line, or of a '#' line
    } cases[] = {
        {"Device vid=2345\nConfig num=2\nSet usr_spec_id=by_num\n", "cfg=02 num_iface=1 usr_spec_id=by_num"},
        {"Device vid=2345\nConfig class=ff\n", "class=ff subclass=00 proto=00 busno=00 devno=01 iface=00 rev=200 cfg=01"},
        {"Device vid=2345\nNoConfig\n", "cfg=01"},
        {"Device vid=2345\n", "class=ff subclass=00 proto=00 busno=00 devno=01 iface=00 rev=200 cfg=01"},
        {"Device vid=2345,did=*\nIgnore\n", "usb : did 2345 vid 0002 : Ignore Device"},
        {"Device vid=2345\nConfig class=07\n", "usb : did 2345 vid 0002 : set_device_configuration : 2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.conf);
        root.write("/etc/devscout.conf", c.conf);
        start("verbose=2");
        // The 'F' line shows that the first scan is over, so the insertion below is met by a
        // running devscout.
        ASSERT_FALSE(scout->wait_line([](auto &l) { return l[0] == 'F'; }).empty());
        bus.ok("insert multicfg addr=1");
        EXPECT_FALSE(scout->wait_line([&](auto &l) { return l.find(c.expect) != std::string::npos; }).empty())
            << joined(scout->lines());
        // The next case inserts at address 1 again and starts its own process, so both the device
        // and this process have to go first.
        bus.ok("remove 1");
        scout->signal(SIGTERM);
        scout->wait_exit();
    }
}

TEST_F(Devscout, EditedConfigurationIsReloadedAtTheNextInsertion) {
    root.write("/etc/devscout.conf", "Device vid=0781\nSet usr_spec_id=first\n");
    start("verbose");
    ASSERT_FALSE(scout->wait_line([](auto &l) { return l[0] == 'F'; }).empty());
    bus.ok("insert stick addr=1");
    EXPECT_FALSE(scout->wait_line([](auto &l) { return l.find("usr_spec_id=first") != std::string::npos; }).empty());
    // The file is changed only after the first stick's line was seen; earlier, that stick could
    // already get the new tag. The same process then has to pick up the change without a signal or
    // restart.
    root.write("/etc/devscout.conf", "Device vid=0781\nSet usr_spec_id=second\n");
    bus.ok("insert stick2 addr=2");
    EXPECT_FALSE(scout->wait_line([](auto &l) { return l.find("usr_spec_id=second") != std::string::npos; }).empty())
        << joined(scout->lines());
}

TEST_F(Devscout, FullTableReportsNoSpace) {
    // With room for one interface, the first of the composite device's two takes the slot and the
    // second has to be refused.
    start("iface_tbl_size=1,verbose");
    ASSERT_FALSE(scout->wait_line([](auto &l) { return l[0] == 'F'; }).empty());
    bus.ok("insert composite addr=1");
    EXPECT_FALSE(scout->wait_line([](auto &l) {
        return l.find("usb : did 1234 vid 0001 : No space to store removal id") != std::string::npos;
    }).empty()) << joined(scout->lines());
    auto d = 0;
    // Counting starts after the error line arrived, so the second interface has already been dealt
    // with.
    for (auto &l : scout->lines()) d += l[0] == 'd';
    EXPECT_EQ(d, 1);
}

TEST_F(Devscout, BusFaultsAndVerbosity) {
    // The second case repeats the first without verbose: the same fault must then pass without an
    // 'E' line.
    struct Case {
        const char *fail;
        const char *opts;
        const char *error;  // expected 'E' text, or empty: no 'E' line at all
    } cases[] = {
        {"fail attach EIO", "verbose", "usb : did 0781 vid 5567 : usbd_attach : 5"},
        {"fail attach EIO", "", ""},
        {"fail attach EBUSY", "verbose", "usb : did 0781 vid 5567 : usbd_attach : 16"},
        {"fail select_config EIO", "verbose", "usb : did 5678 vid 0005 : usbd_select_config cfg 1 : 5"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " / " + c.opts);
        start(c.opts);
        ASSERT_FALSE(scout->wait_line([](auto &l) { return l[0] == 'F'; }).empty());
        bus.ok(c.fail);
        // The fixture declares the modem with active=0, so devscout has to select a configuration
        // for it and can meet this fault.
        bool modem = std::string(c.fail).find("select") != std::string::npos;
        bus.ok(modem ? "insert modem addr=1" : "insert stick addr=1");
        // A device inserted after the faulty one shows the first one was handled.
        bus.ok("insert stick2 addr=2");
        ASSERT_FALSE(scout->wait_line([](auto &l) { return l.find("dev=5568") != std::string::npos; }).empty());
        bool has_e = false;
        // The absence of an 'E' line means something only because stick2's line has already been
        // seen.
        for (auto &l : scout->lines()) has_e |= l[0] == 'E';
        if (*c.error)
            EXPECT_FALSE(scout->wait_line([&](auto &l) { return l.find(c.error) != std::string::npos; }, 1s).empty())
                << joined(scout->lines());
        else
            EXPECT_FALSE(has_e) << joined(scout->lines());
        // Both devices are still plugged in here, so devscout must let go of a device once it is
        // reported, including one that failed halfway.
        EXPECT_TRUE(wait_until([&] { return attached_by_scout() == 0; })) << bus.ctl("stats");
        bus.ok("remove 1");
        bus.ok("remove 2");
        bus.ok("clear");
        scout->signal(SIGTERM);
        scout->wait_exit();
    }
}

TEST_F(Devscout, MsQueryFaults) {
    // The device line is expected in each case; a failed query costs only the MS fields. A stall
    // is accepted without a reset, while a timeout or EIO leads to one. For shortcompat the vendor
    // code is known but the IDs are not, so their names appear with empty values.
    struct Case {
        const char *device;
        const char *fail;  // or empty
        int resets;        // device resets expected
        const char *ms;    // the MS fields of the line, or empty: none
    } cases[] = {
        {"phone", "fail io stall", 0, ""},
        {"phone", "fail io timeout", 1, ""},
        {"phone", "fail io EIO", 1, ""},
        {"shorty", "", 0, ""},
        {"shortcompat", "", 0, " msven=33 mscomp= mssubcomp="},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.fail);
        start("check_MS_desc");
        ASSERT_FALSE(scout->wait_line([](auto &l) { return l[0] == 'F'; }).empty());
        // Set after the first scan and before the insertion, so that the new device's query is the
        // one to meet it.
        if (*c.fail) bus.ok(c.fail);
        bus.ok(std::string("insert ") + c.device + " addr=1");
        std::string d = scout->wait_line([](auto &l) { return l[0] == 'd'; });
        ASSERT_FALSE(d.empty());
        auto ms = d.find(" msven");
        // The comparison runs to the end of the line, so the MS fields must also be the last ones.
        EXPECT_EQ(ms == std::string::npos ? std::string() : d.substr(ms), c.ms) << d;
        // Read once and not polled, so a reset has to happen before the 'd' line is printed. The
        // phone is expected at 0, 1 and 1 resets over three cases, so the count must start afresh
        // with each insertion.
        std::string stats = bus.ctl("stats");
        EXPECT_NE(stats.find("name=" + std::string(c.device) + " active=1 resets=" + std::to_string(c.resets)),
                  std::string::npos)
            << stats;
        EXPECT_TRUE(wait_until([&] { return attached_by_scout() == 0; })) << bus.ctl("stats");
        bus.ok("remove 1");
        bus.ok("clear");
        scout->signal(SIGTERM);
        scout->wait_exit();
    }
}

TEST_F(Devscout, CommandLine) {
    {
        start("nonsense");
        // This is the raw wait status, so 0 means both exit code 0 and no signal.
        EXPECT_EQ(scout->wait_exit(), 0);
        EXPECT_EQ(joined(normalised(scout->all_lines())), "EPID usb : Invalid option nonsense\n");
    }
    {
        // An unknown line is skipped and the Device entry before it survives, unlike a Set value
        // with a blank, which discards the whole file.
        root.write("/etc/devscout.conf", "Device vid=1\nBogus line\n");
        start("validate");
        EXPECT_EQ(scout->wait_exit(), 0);
        EXPECT_EQ(joined(normalised(scout->all_lines())),
                  "#PID usb : Load updated config file\n"
                  "#PID usb : Parse config file content -> Device vid=1\n"
                  "#PID usb : Parse config file content -> Bogus line\n"
                  "#PID usb : Skipped config file content -> Bogus line\n"
                  "#PID usb : Configuration file device entries found\n");
    }
    {
        // The file written by the block above still exists, so finding no entries also shows that
        // devscout does not fall back to the default path.
        start("validate,cfg_file_path=/etc/missing.conf");
        EXPECT_EQ(scout->wait_exit(), 0);
        auto out = joined(normalised(scout->all_lines()));
        EXPECT_NE(out.find("#PID usb : could not stat config file : 2\n"), std::string::npos) << out;
        EXPECT_NE(out.find("#PID usb : No configuration file device entries found\n"), std::string::npos) << out;
    }
    {
        start("usbmgr_path=nowhere,verbose");
        EXPECT_EQ(WEXITSTATUS(scout->wait_exit()), 1);
        // Only the start of the message is compared, and the process id in front of it does not
        // matter to find().
        EXPECT_NE(joined(scout->all_lines()).find("usb : devscout/init non-excl connect error - "), std::string::npos);
    }
}

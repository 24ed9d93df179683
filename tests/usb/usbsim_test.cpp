// The contract of the simulated USB stack, through the library the daemons link.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/kernel.h"
#include "platform/periph/rsrcdbmgr.h"
#include "platform/periph/spawn.h"
#include "platform/periph/usbdi.h"
#include "tests/usb/fixtures.h"
#include "tests/usb/testkit.h"

using namespace usbtest;

namespace {

// The callbacks fill the lists under mu, while the counter is atomic so that wait_until can poll
// it without the lock. It is raised last, so a count of n means n events are already recorded.
struct Seen {
    std::mutex mu;
    std::vector<usbd_device_instance_t> inserted, removed;
    std::vector<std::string> notes;
    std::atomic<int> callbacks{0};
};
// The callback signatures carry no test context, so this pointer tells them where to record; it
// must be set before a connection with callbacks is made.
Seen *g_seen;

void on_insert(struct usbd_connection *c, usbd_device_instance_t *inst) {
    std::lock_guard lk(g_seen->mu);
    g_seen->inserted.push_back(*inst);
    // Library calls from inside a callback: attach, read descriptors and strings, detach.
    struct usbd_device *dev;
    if (usbd_attach(c, inst, 0, &dev) == 0) {
        usbd_device_descriptor_t *dd = usbd_device_descriptor(dev, nullptr);
        const char *prod = dd ? usbd_string(dev, dd->iProduct, 0) : nullptr;
        g_seen->notes.push_back(prod ? prod : "-");
        usbd_detach(dev);
    } else {
        g_seen->notes.push_back("attach failed");
    }
    ++g_seen->callbacks;
}

void on_remove(struct usbd_connection *, usbd_device_instance_t *inst) {
    std::lock_guard lk(g_seen->mu);
    g_seen->removed.push_back(*inst);
    ++g_seen->callbacks;
}

// Member order matters: root must set up the path space before bus starts the simulator, and in
// reverse the simulator stops before its directory goes. The destructor body disconnects while
// bus, seen and funcs still exist, so a late callback has a valid target.
struct UsbSim : ::testing::Test {
    Root root;
    Bus bus{root, kBusFixture};
    Seen seen;
    usbd_funcs_t funcs{USBDI_NFUNCS, on_insert, on_remove, nullptr};
    std::vector<struct usbd_connection *> conns;

    UsbSim() { g_seen = &seen; }
    ~UsbSim() override {
        for (auto *c : conns) usbd_disconnect(c);
    }
    // Opens a connection filtered by interface class; USBD_CONNECT_ANY leaves the filter open. The
    // connection is kept in conns for the destructor, and a failed connect leaves c null and adds
    // nothing.
    struct usbd_connection *connect(uint32_t cls, bool callbacks, uint32_t flags = 0, uint16_t wait = 0) {
        usbd_device_ident_t id{USBD_CONNECT_ANY, USBD_CONNECT_ANY, cls, USBD_CONNECT_ANY, USBD_CONNECT_ANY};
        usbd_connect_parm_t p{};
        p.vusb = USB_VERSION_110;
        p.vusbd = USBD_VERSION_101;
        p.flags = flags;
        p.ident = &id;
        p.funcs = callbacks ? &funcs : nullptr;
        p.connect_wait = wait;
        struct usbd_connection *c = nullptr;
        EXPECT_EQ(usbd_connect(&p, &c), 0);
        if (c) conns.push_back(c);
        return c;
    }
    // Returns the current instance of a device interface, generation included, or a zeroed one if
    // no match was replayed. This works only because the replay finishes before usbd_connect
    // returns.
    usbd_device_instance_t instance_of(int addr, uint32_t iface = 0) {
        std::string s = bus.ctl("stats");
        usbd_device_instance_t i{};
        // Find the generation through a connection without a filter: its replay names every instance.
        Seen *saved = g_seen;
        Seen local;
        // Redirects the replay into the local record, so the test's own counts and lists stay
        // untouched.
        g_seen = &local;
        auto *c = connect(USBD_CONNECT_ANY, true);
        g_seen = saved;
        for (auto &x : local.inserted)
            if (x.devno == addr && x.iface == iface) i = x;
        usbd_disconnect(c);
        // connect appended this connection last; dropping it keeps the destructor from
        // disconnecting it again.
        conns.pop_back();
        return i;
    }
};

}  // namespace

TEST_F(UsbSim, ReplayDuringConnectFiltersByInterfaceClassAndAllowsReentrancy) {
    // All three devices are present before the connect, so the records can only come from the
    // replay.
    bus.ok("insert composite addr=1");
    bus.ok("insert stick addr=2");
    bus.ok("insert phone addr=3");
    connect(8, true);
    // Reported before the connect returned: the mass-storage interfaces only.
    std::lock_guard lk(seen.mu);
    // Two of the devices qualify: interface 1 of the composite and the stick. The phone has no
    // class 8 interface to report.
    ASSERT_EQ(seen.inserted.size(), 2u);
    EXPECT_EQ(seen.inserted[0].devno, 1);
    EXPECT_EQ(seen.inserted[0].iface, 1u);
    EXPECT_EQ(seen.inserted[0].ident.dclass, 8u);
    EXPECT_EQ(seen.inserted[0].ident.vendor, 0x1234u);
    EXPECT_EQ(seen.inserted[0].config, 1u);
    EXPECT_EQ(seen.inserted[1].devno, 2);
    EXPECT_EQ(seen.notes, (std::vector<std::string>{"Combo", "Stick"}));
}

TEST_F(UsbSim, InsertionAndRemovalAtRunTimeKeepOrder) {
    connect(USBD_CONNECT_ANY, true);
    bus.ok("insert composite addr=4");
    bus.ok("remove 4");
    // Two interfaces, each inserted and removed, give four callbacks.
    ASSERT_TRUE(wait_until([&] { return seen.callbacks == 4; }));
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.inserted.size(), 2u);
    ASSERT_EQ(seen.removed.size(), 2u);
    EXPECT_EQ(seen.inserted[0].iface, 0u);
    EXPECT_EQ(seen.inserted[1].iface, 1u);
    EXPECT_EQ(seen.removed[0].generation, seen.inserted[0].generation);
}

TEST_F(UsbSim, ExclusiveAndSharedAttach) {
    bus.ok("insert stick addr=1");
    auto inst = instance_of(1);
    // a and b ask for exclusive use, so they compete with each other; shared does not.
    auto *a = connect(8, false), *b = connect(8, false), *shared = connect(8, false, USBD_CONNECT_NONEXCLUSIVE);
    struct usbd_device *da, *db, *ds;
    ASSERT_EQ(usbd_attach(a, &inst, 0, &da), 0);
    EXPECT_EQ(usbd_attach(b, &inst, 0, &db), EBUSY);
    ASSERT_EQ(usbd_attach(shared, &inst, 0, &ds), 0);
    EXPECT_NE(bus.ctl("stats").find("attached=1"), std::string::npos);
    EXPECT_EQ(usbd_detach(da), 0);
    // b gets in although ds is still open, since only an exclusive holder blocks another.
    ASSERT_EQ(usbd_attach(b, &inst, 0, &db), 0);
    usbd_detach(db);
    usbd_detach(ds);
    // A stale instance (another generation) does not attach.
    auto stale = inst;
    stale.generation++;
    EXPECT_EQ(usbd_attach(a, &stale, 0, &da), ENODEV);
}

TEST_F(UsbSim, DescriptorsConfigurationsAndTopology) {
    bus.ok("insert multicfg addr=1");
    bus.ok("insert stick addr=2");
    auto *c = connect(USBD_CONNECT_ANY, false);
    auto inst = instance_of(1);
    struct usbd_device *dev;
    ASSERT_EQ(usbd_attach(c, &inst, 0, &dev), 0);
    struct usbd_desc_node *root, *cfg;
    auto *dd = usbd_device_descriptor(dev, &root);
    ASSERT_NE(dd, nullptr);
    EXPECT_EQ(dd->bNumConfigurations, 2);
    EXPECT_EQ(dd->idVendor, 0x2345);
    EXPECT_EQ(dd->bcdDevice, 0x200);
    EXPECT_STREQ(usbd_string(dev, dd->iSerialNumber, 0), "M1");
    EXPECT_EQ(usbd_string(dev, dd->iManufacturer, 0), nullptr);
    // The index counts from zero, so 1 asks for the second configuration, whose value is 2. Its
    // node in cfg then limits the interface searches to that configuration.
    auto *cd = usbd_parse_descriptors(dev, root, USB_DESC_CONFIGURATION, 1, &cfg);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->configuration.bConfigurationValue, 2);
    auto *id = usbd_parse_descriptors(dev, cfg, USB_DESC_INTERFACE, 0, nullptr);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->interface.bInterfaceClass, 8);
    EXPECT_EQ(usbd_parse_descriptors(dev, cfg, USB_DESC_INTERFACE, 1, nullptr), nullptr);
    EXPECT_NE(usbd_interface_descriptor(dev, 1, 0, 0, nullptr), nullptr);
    EXPECT_EQ(usbd_interface_descriptor(dev, 3, 0, 0, nullptr), nullptr);
    // Selecting a configuration changes what later instances report.
    EXPECT_EQ(usbd_select_config(dev, 9), EINVAL);
    bus.ok("fail select_config EIO");
    // The injected error is used up by one call, so the identical call after it succeeds.
    EXPECT_EQ(usbd_select_config(dev, 2), EIO);
    EXPECT_EQ(usbd_select_config(dev, 2), 0);
    // inst keeps what was reported before the change, so a fresh replay is needed to see
    // configuration 2.
    EXPECT_EQ(instance_of(1).config, 2u);
    EXPECT_EQ(instance_of(1).ident.dclass, 8u);
    usbd_detach(dev);
    usbd_bus_topology_ext_t topo;
    ASSERT_EQ(usbd_topology_ext(c, 0, &topo), 0);
    EXPECT_EQ(topo.ports[2].upstream_devno, 0);
    EXPECT_EQ(topo.ports[2].upstream_port, 3);
    EXPECT_EQ(topo.ports[2].upstream_port_speed, 2);
}

TEST_F(UsbSim, ControlTransfersScriptedAnswersAndFaults) {
    bus.ok("insert phone addr=1");
    auto *c = connect(USBD_CONNECT_ANY, false);
    auto inst = instance_of(1);
    struct usbd_device *dev;
    ASSERT_EQ(usbd_attach(c, &inst, 0, &dev), 0);
    struct usbd_desc_node *ifnode;
    ASSERT_NE(usbd_interface_descriptor(dev, 1, 0, 0, &ifnode), nullptr);
    auto *ep = usbd_parse_descriptors(dev, ifnode, USB_DESC_ENDPOINT, 0, nullptr);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->endpoint.bmAttributes, USB_ATTRIB_CONTROL);
    struct usbd_pipe *pipe;
    ASSERT_EQ(usbd_open_pipe(dev, ep, &pipe), 0);
    // Runs one inbound control transfer and returns the submission error or, if there was none,
    // the result of reading the URB's status. After a submission error status and got are left as
    // they were.
    auto run = [&](uint16_t req, uint16_t type, uint16_t value, uint16_t index, uint8_t *buf, uint32_t len,
                   uint32_t *status, uint32_t *got) {
        struct usbd_urb *urb = usbd_alloc_urb(nullptr);
        usbd_setup_vendor(urb, URB_DIR_IN, req, type, value, index, buf, len);
        int rc = usbd_io(urb, pipe, nullptr, nullptr, 1000);
        // EBADF switches to the synchronous call, which takes the buffer's physical address; the
        // "fail io sync" case expects 0 because this second try succeeds.
        if (rc == EBADF) rc = usbdi_sync_io(urb, pipe, URB_DIR_IN | URB_SYNC_IO, usbd_mphys(buf));
        int st = rc ? rc : usbd_urb_status(urb, status, got);
        usbd_free_urb(urb);
        return st;
    };
    uint8_t s[18], x[40];
    uint32_t status, got;
    // Value 0x3EE packs descriptor type 3, a string, with index 0xEE. The 18 bytes are a 2-byte
    // header, seven UTF-16 characters and 2 more bytes.
    ASSERT_EQ(run(6, 0x80, 0x3EE, 0, s, sizeof s, &status, &got), 0);
    EXPECT_EQ(got, 18u);
    // The literal is split because \0 followed directly by a digit would be read as a longer octal
    // escape.
    EXPECT_EQ(std::memcmp(s + 2, "M\0S\0F\0T\0" "1\0" "0\0" "0\0", 14), 0);
    EXPECT_EQ(s[16], 0x54);
    // Byte 16 of the first answer, 0x54, is the request code for the second, vendor-type transfer.
    ASSERT_EQ(run(s[16], 0xC0, 0, 4, x, sizeof x, &status, &got), 0);
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(x[0], 40);
    EXPECT_EQ(x[4], 0x00);
    EXPECT_EQ(x[5], 0x01);
    EXPECT_EQ(x[8], 1);
    EXPECT_EQ(std::memcmp(x + 18, "MTP\0\0\0\0\0", 8), 0);
    // Short answers, stalls, time-outs, errors and the synchronous fallback.
    EXPECT_EQ(run(6, 0x80, 0x3EE, 0, s, 4, &status, &got), 0);
    EXPECT_EQ(got, 4u);
    // Each fault hits the one transfer after it. EIO alone does not tell the first three apart;
    // the status does.
    struct Case {
        const char *fail;
        int rc;
        uint32_t status;
    } cases[] = {
        {"fail io stall", EIO, USBD_STATUS_STALL},
        {"fail io timeout", EIO, USBD_STATUS_TIMEOUT},
        {"fail io error", EIO, USBD_STATUS_CMP_ERR | USBD_STATUS_DNR},
        {"fail io sync", 0, 0},
        {"fail io ENODEV", ENODEV, 0},
    };
    for (auto &cs : cases) {
        bus.ok(cs.fail);
        // Cleared so that a status from the previous case cannot show up here when run returns
        // early.
        status = 0;
        EXPECT_EQ(run(6, 0x80, 0x3EE, 0, s, sizeof s, &status, &got), cs.rc) << cs.fail;
        EXPECT_EQ(status, cs.status) << cs.fail;
    }
    EXPECT_EQ(usbd_reset_device(dev), 0);
    EXPECT_EQ(usbd_reset_pipe(pipe), 0);
    EXPECT_NE(bus.ctl("stats").find("resets=1 pipe_resets=1"), std::string::npos);
    EXPECT_NE(bus.ctl("stats").find("pipes=1"), std::string::npos);
    EXPECT_EQ(usbd_close_pipe(pipe), 0);
    EXPECT_NE(bus.ctl("stats").find("pipes=0"), std::string::npos);
    // Detach reports EBUSY as long as the test asks for it.
    bus.ok("fail detach EBUSY count=2");
    EXPECT_EQ(usbd_detach(dev), EBUSY);
    EXPECT_EQ(usbd_detach(dev), EBUSY);
    EXPECT_EQ(usbd_detach(dev), 0);
    // A removed device's attachment fails its operations.
    ASSERT_EQ(usbd_attach(c, &inst, 0, &dev), 0);
    bus.ok("remove 1");
    EXPECT_EQ(usbd_select_config(dev, 1), ENODEV);
    EXPECT_EQ(usbd_detach(dev), 0);
}

TEST_F(UsbSim, ConnectWaitsForTheStackManager) {
    // The connect blocks until its stack appears, so it runs on a thread of its own while the test
    // starts that stack.
    auto later = std::async(std::launch::async, [&] {
        usbd_connect_parm_t p{};
        p.path = "late";
        p.vusb = USB_VERSION_110;
        p.vusbd = USBD_VERSION_101;
        p.connect_wait = 30;
        struct usbd_connection *c = nullptr;
        int rc = usbd_connect(&p, &c);
        if (c) usbd_disconnect(c);
        return rc;
    });
    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
    Process late({build_dir() + "/platform/periph/usbsim", "--stack", "late"});
    EXPECT_EQ(later.get(), 0);
    usbd_connect_parm_t p{};
    p.path = "absent";
    p.vusb = USB_VERSION_110;
    p.vusbd = USBD_VERSION_101;
    struct usbd_connection *c;
    EXPECT_EQ(usbd_connect(&p, &c), ENOENT);
    // The path is still absent, yet the version error is expected, so the version is judged before
    // the stack is looked up.
    p.vusbd = 0x100;
    EXPECT_EQ(usbd_connect(&p, &c), EPROTONOSUPPORT);
}

TEST_F(UsbSim, ResourceDatabaseNumbers) {
    // The low 10 bits hold the minor and the rest the major: major 3, minor 1 would be 3 * 1024 +
    // 1 = 3073.
    dev_t a = rsrcdbmgr_devno_attach("tag", RSRCDBMGR_DEVNO_ANY_MINOR, 0);
    dev_t b = rsrcdbmgr_devno_attach("tag", RSRCDBMGR_DEVNO_ANY_MINOR, 0);
    dev_t o = rsrcdbmgr_devno_attach("other", RSRCDBMGR_DEVNO_ANY_MINOR, 0);
    ASSERT_NE(a, dev_t(-1));
    EXPECT_EQ(a & 1023, 0u);
    EXPECT_EQ(b & 1023, 1u);
    EXPECT_NE(o >> 10, a >> 10);
    EXPECT_EQ(rsrcdbmgr_devno_detach(a, 0), 0);
    EXPECT_EQ(rsrcdbmgr_devno_detach(a, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The freed number is handed out again although b, from the same name, is still held.
    EXPECT_EQ(rsrcdbmgr_devno_attach("tag", RSRCDBMGR_DEVNO_ANY_MINOR, 0), a);
    EXPECT_EQ(rsrcdbmgr_devno_attach("", RSRCDBMGR_DEVNO_ANY_MINOR, 0), dev_t(-1));
}

TEST(Spawn, ChildrenAreReapedAndTheirDeathsNoticed) {
    int chid = ChannelCreate(0);
    ASSERT_GE(chid, 0);
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    ASSERT_GE(coid, 0);
    plat_event ev;
    PEV_PULSE_INIT(&ev, coid, 10, 8, 0);
    ASSERT_EQ(periph_death_notify(&ev), 0);
    unsigned before = periph_child_deaths();
    char *argv[] = {const_cast<char *>("true"), nullptr};
    // With SPAWN_NOZOMBIE the test never calls waitpid itself; a zombie would keep its /proc
    // entry, which the check below watches.
    pid_t pid = periph_spawn("true", argv, SPAWN_SEARCH_PATH | SPAWN_NOZOMBIE);
    ASSERT_GT(pid, 0);
    _pulse p{};
    // Blocks until the death pulse arrives; by then the counter must already have been raised.
    ASSERT_EQ(MsgReceivePulse(chid, &p, sizeof p, nullptr), 0);
    EXPECT_EQ(p.code, 8);
    EXPECT_EQ(periph_child_deaths(), before + 1);
    // Reaped: no zombie is left behind.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    // A program that is not found is reported to the caller here, not as an exit status of a
    // child.
    EXPECT_EQ(periph_spawn("no-such-program-here", argv, SPAWN_SEARCH_PATH | SPAWN_NOZOMBIE), -1);
    EXPECT_EQ(errno, ENOENT);
    plat_event signal_ev;
    PEV_SIGNAL_INIT(&signal_ev, SIGUSR1);
    EXPECT_EQ(periph_death_notify(&signal_ev), -1);
    EXPECT_EQ(periph_death_notify(nullptr), 0);
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

// ctest hands every test both variables of the test environment: the test root the kits make
// their private roots under, and the build directory the daemons and fixtures are found in. The
// root is made for the run outside the build tree, open for every user to pass through (clients
// of other users reach the roots below it) and for none but this one to write.
TEST(Testkit, CtestPassesTheTestRootAndTheBuildDirectory) {
    const char *root = std::getenv("KORVAN_TEST_ROOT");
    if (root == nullptr) GTEST_SKIP() << "not run by ctest";
    const char *build = std::getenv("KORVAN_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "KORVAN_BUILD_DIR lost beside KORVAN_TEST_ROOT=" << root;
    // CMake writes this file at the top of a build tree, so its presence tells a configured build
    // directory from a mere path.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(build) / "CMakeCache.txt")) << build;
    struct stat st;
    ASSERT_EQ(stat(root, &st), 0) << root << ": ctest makes it before the tests";
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << root;
    EXPECT_EQ(st.st_uid, geteuid()) << root;
    // The mask takes in the setuid, setgid and sticky bits, so 0755 has to match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << root;
    // With build /a/b, a root of /a/r gives ../r and passes, while /a/b/r gives r and fails. An
    // empty result means no relative path could be formed.
    std::filesystem::path inside = std::filesystem::path(root).lexically_relative(build);
    EXPECT_TRUE(inside.empty() || *inside.begin() == "..") << root << " is outside " << build;
    EXPECT_EQ(build_dir(), build);
}

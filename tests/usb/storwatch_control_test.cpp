// The control device's event queues, devctl decoding, reply layouts and credential checks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "plat/slog.h"
#include "usb/storwatch/control_device.h"
#include "usb/storwatch/mass_ctrl.h"

using namespace storwatch;

namespace {

// Calls ControlDevice directly in the test process, with no daemon, driver or bus behind it, and
// checks what each client is told. The tests fill the global g_ctrl with device records, open
// clients with chosen credentials, build a raw message with request() and send it through call(),
// which keeps the answer in a Reply. Events are raised by calling state_change by hand, so
// queueing, parking and delivery happen at known points. Because the device list is global, the
// fixture resets it around each test.
struct Reply {
    bool done = false;
    int status = -1;
    std::vector<uint8_t> bytes;
};

// Lays out a message as a client would send it: the header first, then size bytes of payload
// directly after it. The casts are needed because codes such as 0xC0045599 don't fit int32_t, and
// braces refuse an implicit narrowing.
std::vector<uint8_t> request(uint32_t dcmd, const void *data = nullptr, size_t size = 0) {
    struct _io_devctl h{_IO_DEVCTL, 0, int32_t(dcmd), int32_t(size), 0};
    std::vector<uint8_t> m(sizeof h + size);
    std::memcpy(m.data(), &h, sizeof h);
    if (size) std::memcpy(m.data() + sizeof h, data, size);
    return m;
}

struct Control : ::testing::Test {
    ControlDevice dev;
    ClientCredentials root{1, 0, 0}, user{2, 1000, 1000};

    // Starts from a default MassCtrl, so records left by an earlier test in this process can't add
    // events to open().
    Control() { g_ctrl = MassCtrl{}; }
    ~Control() override { g_ctrl.devices.clear(); }

    // The returned reference stays good when more devices are added: the vector moves only the
    // unique_ptrs, not the records they own.
    cdevice_entry &add_device(uint8_t bus, uint8_t addr) {
        auto r = std::make_unique<cdevice_entry>();
        r->inst.path = bus;
        r->inst.devno = addr;
        r->inst.ident.vendor = 0x781;
        r->inst.ident.device = 0x5567;
        r->manufacturer = "Maker";
        // Longer than the reply's product field on purpose, so that DeviceInformationLayout can
        // see the text cut.
        r->product = std::string(80, 'p');
        r->serial = "SN";
        r->topology[0] = 3, r->topology[1] = 0, r->topology[2] = 2;
        r->lun_count = 1;
        g_ctrl.devices.push_back(std::move(r));
        return *g_ctrl.devices.back();
    }
    // Only for requests answered before devctl returns. The callback holds a reference to the
    // local r, so a request that parks would later write to a Reply that no longer exists.
    Reply call(int client, const std::vector<uint8_t> &msg) {
        Reply r;
        dev.devctl(client, msg, [&](int status, const std::vector<uint8_t> &bytes) {
            r.done = true;
            r.status = status;
            r.bytes = bytes;
        });
        return r;
    }
    static StorwatchEvent event_of(const Reply &r) {
        StorwatchEvent e{};
        // EXPECT is used because ASSERT can't stand in a function that returns a value. The size
        // test below keeps the copy inside the reply, and a short reply gives an all-zero event.
        EXPECT_EQ(r.bytes.size(), kDevctlHeader + sizeof e);
        if (r.bytes.size() >= kDevctlHeader + sizeof e) std::memcpy(&e, r.bytes.data() + kDevctlHeader, sizeof e);
        return e;
    }
};

}  // namespace

TEST_F(Control, OpenQueuesInsertAndMediaEventsPerLiveDevice) {
    add_device(0, 1);
    add_device(0, 2);
    add_device(0, 3).flags |= kDriverDied;
    int c = dev.open(root);
    ASSERT_GT(c, 0);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (;;) {
        Reply r = call(c, request(DCMD_STORWATCH_POLL));
        ASSERT_TRUE(r.done);
        // EAGAIN marks the empty queue and ends the loop; any other non-zero status leaves the
        // test through the ASSERT below rather than looping forever.
        if (r.status == EAGAIN) break;
        ASSERT_EQ(r.status, 0);
        auto e = event_of(r);
        got.emplace_back(e.type, e.devno);
    }
    // Device 3 is in the list but flagged kDriverDied, so it adds nothing. Devices 1 and 2 each
    // give type 1, then type 2, in list order.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));
    // Failure comes back as a negative errno, which can't be confused with a client id, checked
    // above to be positive.
    EXPECT_EQ(dev.open(root, 8), -ENOSYS);
}

TEST_F(Control, WaitParksUntilTheNextEventOrAnUnblock) {
    int c = dev.open(root);
    Reply parked;
    dev.devctl(c, request(DCMD_STORWATCH_WAIT), [&](int st, const std::vector<uint8_t> &b) {
        parked.done = true, parked.status = st, parked.bytes = b;
    });
    EXPECT_FALSE(parked.done);
    // One parked request per client.
    EXPECT_EQ(call(c, request(DCMD_STORWATCH_WAIT)).status, EBUSY);
    dev.state_change(kEventRemoved, 1, 7);
    ASSERT_TRUE(parked.done);
    EXPECT_EQ(parked.status, 0);
    struct _io_devctl_reply h;
    std::memcpy(&h, parked.bytes.data(), sizeof h);
    EXPECT_EQ(h.type, _IO_DEVCTL);
    EXPECT_EQ(h.ret_val, 0);
    // Three 32-bit fields, type, bus and devno, make 12 bytes; the header itself is not counted.
    EXPECT_EQ(h.nbytes, 12);
    auto e = event_of(parked);
    EXPECT_EQ(e.type, kEventRemoved);
    EXPECT_EQ(e.bus, 1u);
    EXPECT_EQ(e.devno, 7u);
    // An event handed to a parked request is used up. If it were queued as well, the client would
    // see it twice.
    EXPECT_EQ(dev.queued(c), 0u);

    Reply again;
    dev.devctl(c, request(DCMD_STORWATCH_WAIT), [&](int st, const std::vector<uint8_t> &) { again.done = true, again.status = st; });
    dev.unblock(c);
    EXPECT_TRUE(again.done);
    EXPECT_EQ(again.status, EINTR);
    // No longer parked: the next event is queued.
    dev.state_change(kEventDriverDied, 0, 1);
    EXPECT_EQ(dev.queued(c), 1u);
}

TEST_F(Control, TwentiethUndeliveredEventIsDropped) {
    char tmpl[] = "/tmp/storwatch-log-XXXXXX";
    close(mkstemp(tmpl));
    setenv("KORVAN_SLOG", tmpl, 1);
    plat_slog_open();
    int c = dev.open(root);
    // The numbers 0 to 24 go in as devno, so the event polled at the end shows which end of the
    // queue was cut.
    for (int k = 0; k < 25; ++k) dev.state_change(kEventMedia, 0, uint32_t(k));
    EXPECT_EQ(dev.queued(c), kMaxQueuedEvents);
    std::ifstream f(tmpl);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("storwatch: client event queue overflow"), std::string::npos);
    unlink(tmpl);
    // The oldest events are the ones kept.
    EXPECT_EQ(event_of(call(c, request(DCMD_STORWATCH_POLL))).devno, 0u);
}

TEST_F(Control, DeviceInformationLayout) {
    add_device(0, 4);
    int c = dev.open(user);
    uint32_t in[2] = {0, 4};
    Reply r = call(c, request(DCMD_STORWATCH_DEVINFO, in, sizeof in));
    ASSERT_EQ(r.status, 0);
    // Eight 32-bit words fill bytes 0 to 31, and the strings start at 32, 82 and 132. The first
    // two thus have 50 bytes each, which leaves 49 characters and a terminator for the
    // 80-character product.
    ASSERT_EQ(r.bytes.size(), kDevctlHeader + 184);
    const uint8_t *d = r.bytes.data() + kDevctlHeader;
    auto u32 = [&](size_t off) { uint32_t v; std::memcpy(&v, d + off, 4); return v; };
    EXPECT_EQ(u32(0), 0u);
    EXPECT_EQ(u32(4), 4u);
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(12), 3u);
    EXPECT_EQ(u32(16), 0u);
    EXPECT_EQ(u32(20), 2u);
    EXPECT_EQ(u32(24), 0x781u);
    EXPECT_EQ(u32(28), 0x5567u);
    EXPECT_STREQ(reinterpret_cast<const char *>(d + 32), "Maker");
    EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(d + 82)), 49u);  // cut to its field
    EXPECT_STREQ(reinterpret_cast<const char *>(d + 132), "SN");
    uint32_t unknown[2] = {0, 9};
    EXPECT_EQ(call(c, request(DCMD_STORWATCH_DEVINFO, unknown, sizeof unknown)).status, ENOENT);
    // Four bytes hold only the bus, not the device number.
    EXPECT_EQ(call(c, request(DCMD_STORWATCH_DEVINFO, in, 4)).status, EINVAL);
}

TEST_F(Control, MountInformationHoldsFourEntries) {
    cdevice_entry &rec = add_device(0, 1);
    for (int k = 0; k < 4; ++k) {
        current_mount m;
        m.lun = 0;
        m.flags = k;
        m.raw = "/dev/umass/hdumass10t" + std::to_string(k);
        m.mountpoint = "/fs/m" + std::to_string(k);
        rec.mounts.push_back(m);
    }
    // Moves one of the four mounts to LUN 1, so a question about LUN 0 must count 3, not 4.
    rec.mounts.back().lun = 1;
    int c = dev.open(user);
    uint32_t in[3] = {0, 1, 0};
    Reply r = call(c, request(DCMD_STORWATCH_MOUNTINFO, in, sizeof in));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), kDevctlHeader + 432);
    StorwatchMountInfo info;
    std::memcpy(&info, r.bytes.data() + kDevctlHeader, sizeof info);
    EXPECT_EQ(info.count, 3u);
    EXPECT_EQ(info.entries[2].flags, 2u);
    EXPECT_STREQ(info.entries[2].raw, "/dev/umass/hdumass10t2");
    EXPECT_STREQ(info.entries[2].mountpoint, "/fs/m2");
    rec.mounts.back().lun = 0;
    // With the fourth mount back on LUN 0, this copy makes five, one more than the reply can hold.
    // The answer is then ENOSPC instead of a shortened list.
    current_mount fifth = rec.mounts.back();
    rec.mounts.push_back(fifth);
    EXPECT_EQ(call(c, request(DCMD_STORWATCH_MOUNTINFO, in, sizeof in)).status, ENOSPC);
    // And it goes on serving.
    in[2] = 1;
    // No mount is on LUN 1 any more, and an empty list is still a success.
    EXPECT_EQ(call(c, request(DCMD_STORWATCH_MOUNTINFO, in, sizeof in)).status, 0);
}

TEST_F(Control, MountChangingCommandsAreForRootOnly) {
    int u = dev.open(user), r = dev.open(root);
    StorwatchRemount rm{};
    std::memset(rm.mountpoint, 'x', sizeof rm.mountpoint);  // no terminator: the daemon adds one
    rm.flags = 0xffffffff;
    uint32_t relearn[2] = {0, 42};
    // The same REMOUNT message gives EPERM to the user and 0 to root, so only the credentials
    // decide. Client 99 was never opened, device 42 was never added, and the all-zero message of 8
    // bytes is too short for the header.
    struct Case {
        int client;
        std::vector<uint8_t> msg;
        int status;
    } cases[] = {
        {u, request(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm), EPERM},
        {u, request(DCMD_STORWATCH_RELEARN, relearn, sizeof relearn), EPERM},
        {r, request(DCMD_STORWATCH_REMOUNT, &rm, sizeof rm), 0},           // no such mount: nothing to do
        {r, request(DCMD_STORWATCH_REMOUNT, &rm, 20), EINVAL},
        {r, request(DCMD_STORWATCH_RELEARN, relearn, sizeof relearn), ENOENT},
        {r, request(DCMD_STORWATCH_RELEARN, relearn, 4), EINVAL},          // 8 bytes are needed, whatever the code says
        {r, request(0xC0045599), ENOSYS},
        {r, std::vector<uint8_t>(8, 0), EINVAL},
        {99, request(DCMD_STORWATCH_POLL), EBADF},
    };
    for (auto &c : cases) EXPECT_EQ(call(c.client, c.msg).status, c.status) << std::hex << c.msg.size();
}

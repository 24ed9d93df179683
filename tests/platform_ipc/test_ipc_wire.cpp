// Golden bytes of the frames on a client connection's socket, and their checks.
#include <gtest/gtest.h>

#include <vector>

#include "../../platform/src/ipc/wire.h"

using namespace plat::ipc::wire;

namespace {

// Copies the frame out of the buffer, since the golden test builds frame after frame in the same f
// and compares them only at the end.
std::vector<uint8_t> bytes(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

TEST(IpcWire, FramesHaveTheirGoldenBytes)
{
    uint8_t f[kFrameMax];
    // Each want starts with a four-byte header: a 16-bit type, then a 16-bit length that counts
    // the header too, both low byte first. The fields follow in declaration order with no padding.
    struct Case {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    std::vector<Case> cases;
    // The length is 4 + 4 + 2 + 2 + 4 + 4 + 4 = 24. The slot count takes two bytes and the coid
    // four, so 0x11223344 goes out as 44 33 22 11.
    size_t n = build_hello(f, Hello{kRegionMagic, kVersion, 8, 0x11223344, 0x55667788, 10});
    cases.push_back({"hello", bytes(f, n),
                     {1, 0, 24, 0, 0x47, 0x52, 0x56, 0x4b, 1, 0, 8, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                      0x55, 10, 0, 0, 0}});
    // Negative numbers travel as two's complement: -11 becomes f5 ff ff ff. The pid 1234 is
    // 0x04d2, hence d2 04 0 0.
    n = build_welcome(f, Welcome{-11, 1234, 7, 0x40000003});
    cases.push_back({"welcome", bytes(f, n),
                     {2, 0, 20, 0, 0xf5, 0xff, 0xff, 0xff, 0xd2, 0x04, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0x40}});
    n = build_bell(f);
    cases.push_back({"bell", bytes(f, n), {3, 0, 4, 0}});
    // Slot and reason share one 32-bit word, two bytes each, so the whole frame is 4 + 2 + 2 + 4 =
    // 12 bytes.
    n = build_unblock(f, Unblock{5, kByTimeout, 0xdeadbeef});
    cases.push_back({"unblock", bytes(f, n), {4, 0, 12, 0, 5, 0, 1, 0, 0xef, 0xbe, 0xad, 0xde}});
    // Code and priority are two bytes each here: -5 is fb ff and 21 is 21 0. The eight-byte value
    // ends the frame, lowest byte first.
    n = build_pulse(f, PulseEvent{0x40000001, -5, 21, 0x0102030405060708ull});
    cases.push_back({"pulse", bytes(f, n),
                     {5, 0, 20, 0, 1, 0, 0, 0x40, 0xfb, 0xff, 21, 0, 8, 7, 6, 5, 4, 3, 2, 1}});
    // Of the twelve ff bytes, four are the -1 and eight are the value.
    n = build_signal(f, SignalEvent{13, -1, 0xffffffffffffffffull});
    cases.push_back({"signal", bytes(f, n),
                     {6, 0, 20, 0, 13, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                      0xff}});
    n = build_fds(f, kFds, Fds{3, 2, 0x01020304});
    cases.push_back({"fds", bytes(f, n), {7, 0, 12, 0, 3, 0, 2, 0, 4, 3, 2, 1}});
    // Both directions of a descriptor frame share one layout; the type passed in is the sole
    // difference, 7 for kFds and 8 for kFdsBack.
    n = build_fds(f, kFdsBack, Fds{63, 16, 7});
    cases.push_back({"fds back", bytes(f, n), {8, 0, 12, 0, 63, 0, 16, 0, 7, 0, 0, 0}});
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(IpcWire, FramesParseBackToWhatWasBuilt)
{
    uint8_t f[kFrameMax];
    // A negative coid shows that the sign survives the trip through unsigned bytes.
    size_t n = build_hello(f, Hello{kRegionMagic, kVersion, 64, -3, 99, 63});
    // The type is asserted before parsing because it decides which parse function fits the frame;
    // a mismatch ends the test here.
    ASSERT_EQ(frame_type({f, n}), kHello);
    Hello h = parse_hello({f, n});
    EXPECT_EQ(h.magic, kRegionMagic);
    EXPECT_EQ(h.nslots, 64);
    EXPECT_EQ(h.coid, -3);
    EXPECT_EQ(h.tid, 99);
    EXPECT_EQ(h.priority, 63u);

    n = build_welcome(f, Welcome{0, 77, 3, 12});
    ASSERT_EQ(frame_type({f, n}), kWelcome);
    Welcome w = parse_welcome({f, n});
    EXPECT_EQ(w.pid, 77);
    EXPECT_EQ(w.chid, 3);
    EXPECT_EQ(w.scoid, 12);

    n = build_unblock(f, Unblock{63, kBySignal, 42});
    ASSERT_EQ(frame_type({f, n}), kUnblock);
    Unblock u = parse_unblock({f, n});
    EXPECT_EQ(u.slot, 63);
    EXPECT_EQ(u.reason, kBySignal);
    EXPECT_EQ(u.tag, 42u);

    // Limits of the fields: a priority of -1 is written as ff ff and must come back as -1, not
    // 65535, and the value has all 64 bits set.
    n = build_pulse(f, PulseEvent{9, 127, -1, ~0ull});
    ASSERT_EQ(frame_type({f, n}), kPulse);
    PulseEvent p = parse_pulse({f, n});
    EXPECT_EQ(p.coid, 9);
    EXPECT_EQ(p.code, 127);
    EXPECT_EQ(p.priority, -1);
    EXPECT_EQ(p.value, ~0ull);

    n = build_fds(f, kFdsBack, Fds{2, 9, 1234});
    ASSERT_EQ(frame_type({f, n}), kFdsBack);
    Fds d = parse_fds({f, n});
    EXPECT_EQ(d.slot, 2);
    EXPECT_EQ(d.count, 9);
    EXPECT_EQ(d.tag, 1234u);

    n = build_signal(f, SignalEvent{29, 0, 5});
    ASSERT_EQ(frame_type({f, n}), kSignal);
    SignalEvent s = parse_signal({f, n});
    EXPECT_EQ(s.signo, 29);
    EXPECT_EQ(s.value, 5u);
}

TEST(IpcWire, MalformedFramesHaveNoType)
{
    uint8_t bell[4] = {3, 0, 4, 0};
    uint8_t unblock[12] = {4, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A frame is accepted when its type is known and both the length field and the real size equal
    // that type's size; otherwise the answer is 0, which is why no type may be numbered 0. The
    // last case agrees with itself, 13 bytes announced and 13 present, yet fails because an
    // unblock has 12.
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"empty", {}},
        {"truncated header", {3, 0, 4}},
        {"unknown type", {10, 0, 4, 0}},
        {"type zero", {0, 0, 4, 0}},
        {"length field too short", {4, 0, 8, 0, 0, 0, 0, 0}},
        {"length field larger than the frame", {3, 0, 8, 0}},
        {"frame longer than its type", {3, 0, 4, 0, 0}},
        {"unblock cut short", std::vector<uint8_t>(unblock, unblock + 11)},
        {"length field disagrees with the type", {4, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(frame_type(c.frame), 0) << c.what;
    // The same headers, undamaged, are accepted, so the rejections above come from the damage
    // alone.
    EXPECT_EQ(frame_type({bell, 4}), kBell);
    EXPECT_EQ(frame_type({unblock, 12}), kUnblock);
    uint8_t ring[4] = {9, 0, 4, 0};
    EXPECT_EQ(frame_type({ring, 4}), kRing);
    uint8_t built[kFrameMax];
    EXPECT_EQ(build_ring(built), kRingSize);
    EXPECT_EQ(std::vector<uint8_t>(built, built + kRingSize), std::vector<uint8_t>(ring, ring + 4));
}

TEST(IpcWire, RegionLayoutIsFixed)
{
    // Slots follow a 256-byte header at a stride of 512: slot 7 starts at 256 + 3584 = 3840, and a
    // region of 8 slots needs at least 4352 bytes.
    EXPECT_EQ(slot_offset(0), 256u);
    EXPECT_EQ(slot_offset(7), 256u + 7 * 512);
    EXPECT_EQ(region_min(8), 256u + 8 * 512);
    // Moving, resizing or inserting a member of Slot shows up here under the name of the first
    // fields it shifts.
    struct {
        const char *field;
        size_t got, want;
    } fields[] = {
        {"waiting", offsetof(Slot, waiting), 8},    {"polled", offsetof(Slot, polled), 9},
        {"cpu", offsetof(Slot, cpu), 10},           {"server_cpu", offsetof(Slot, server_cpu), 26},
        {"fds_in", offsetof(Slot, fds_in), 14},     {"tiny", offsetof(Slot, tiny), 40},
        {"reply_off", offsetof(Slot, reply_off), 72}, {"tid", offsetof(Slot, tid), 80},
        {"nextents", offsetof(Slot, nextents), 84}, {"fds_out", offsetof(Slot, fds_out), 88},
        {"data", offsetof(Slot, data), 96},         {"extents", offsetof(Slot, extents), 256},
    };
    for (auto &f : fields)
        EXPECT_EQ(f.got, f.want) << f.field;
    // All a tiny exchange touches is in one cache line.
    EXPECT_EQ(offsetof(Slot, tiny) + kTinyBytes, 64u);
}

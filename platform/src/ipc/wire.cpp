// Build and parse of the frames that cross a client connection's socket.
#include "wire.h"

#include <cstring>

#include "plat/byteorder.h"

namespace plat::ipc::wire {
namespace {

// Type goes at byte 0 and total length, these 4 bytes included, at byte 2. Returning len lets each
// builder end with this call after writing its fields from byte 4.
size_t header(uint8_t *out, FrameType type, size_t len)
{
    put_le16(out, 0, type);
    put_le16(out, 2, uint16_t(len));
    return len;
}

// Gives 0 for an unknown type, which frame_type refuses, so a new frame type needs a case here
// before it is accepted.
constexpr size_t expected_size(uint16_t type)
{
    switch (type) {
    case kHello: return kHelloSize;
    case kWelcome: return kWelcomeSize;
    case kBell: return kBellSize;
    case kRing: return kRingSize;
    case kUnblock: return kUnblockSize;
    case kPulse: return kPulseSize;
    case kSignal: return kSignalSize;
    case kFds:
    case kFdsBack: return kFdsSize;
    default: return 0;
    }
}
// Hello, at 24 bytes, is the longest frame, so this bound covers the others too.
static_assert(kHelloSize <= kFrameMax && kPulseSize <= kFrameMax);

}  // namespace

// Fields go in by byte offset, not by copying the struct, so padding and host byte order never
// reach the wire. The last one ends at 20 + 4 = 24, kHelloSize.
size_t build_hello(uint8_t *out, const Hello &h)
{
    put_le32(out, 4, h.magic);
    put_le16(out, 8, h.version);
    put_le16(out, 10, h.nslots);
    put_le32(out, 12, uint32_t(h.coid));
    put_le32(out, 16, uint32_t(h.tid));
    put_le32(out, 20, h.priority);
    return header(out, kHello, kHelloSize);
}

size_t build_welcome(uint8_t *out, const Welcome &w)
{
    put_le32(out, 4, uint32_t(w.status));
    put_le32(out, 8, uint32_t(w.pid));
    put_le32(out, 12, uint32_t(w.chid));
    put_le32(out, 16, uint32_t(w.scoid));
    return header(out, kWelcome, kWelcomeSize);
}

size_t build_bell(uint8_t *out) { return header(out, kBell, kBellSize); }
size_t build_ring(uint8_t *out) { return header(out, kRing, kRingSize); }

size_t build_unblock(uint8_t *out, const Unblock &u)
{
    put_le16(out, 4, u.slot);
    put_le16(out, 6, u.reason);
    put_le32(out, 8, u.tag);
    return header(out, kUnblock, kUnblockSize);
}

// Signed fields travel as their bit pattern: a code of -1 is sent as 0xffff, and parse_pulse casts
// it back to -1.
size_t build_pulse(uint8_t *out, const PulseEvent &p)
{
    put_le32(out, 4, uint32_t(p.coid));
    put_le16(out, 8, uint16_t(p.code));
    put_le16(out, 10, uint16_t(p.priority));
    put_le64(out, 12, p.value);
    return header(out, kPulse, kPulseSize);
}

size_t build_signal(uint8_t *out, const SignalEvent &s)
{
    put_le32(out, 4, uint32_t(s.signo));
    put_le32(out, 8, uint32_t(s.code));
    put_le64(out, 12, s.value);
    return header(out, kSignal, kSignalSize);
}

// Both directions share this layout, so type must be kFds or kFdsBack for the size to match it.
size_t build_fds(uint8_t *out, FrameType type, const Fds &d)
{
    put_le16(out, 4, d.slot);
    put_le16(out, 6, d.count);
    put_le32(out, 8, d.tag);
    return header(out, type, kFdsSize);
}

uint16_t frame_type(std::span<const uint8_t> f)
{
    // Type and length take 4 bytes, so nothing shorter can be read.
    if (f.size() < 4)
        return 0;
    uint16_t type = get_le16(f.data(), 0);
    size_t want = expected_size(type);
    // The stated length and the received size must both match: an unblock frame stating 12 but
    // arriving as 13 bytes yields 0.
    if (want == 0 || get_le16(f.data(), 2) != want || f.size() != want)
        return 0;
    return type;
}

// Does no bounds check: frame_type must have returned kHello first, which guarantees the 24 bytes
// read here. The magic and version come back as received, for the caller to compare.
Hello parse_hello(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Hello{get_le32(p, 4), get_le16(p, 8), get_le16(p, 10), int32_t(get_le32(p, 12)),
                 int32_t(get_le32(p, 16)), get_le32(p, 20)};
}

Welcome parse_welcome(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Welcome{int32_t(get_le32(p, 4)), int32_t(get_le32(p, 8)), int32_t(get_le32(p, 12)),
                   int32_t(get_le32(p, 16))};
}

Unblock parse_unblock(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Unblock{get_le16(p, 4), get_le16(p, 6), get_le32(p, 8)};
}

PulseEvent parse_pulse(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return PulseEvent{int32_t(get_le32(p, 4)), int16_t(get_le16(p, 8)), int16_t(get_le16(p, 10)),
                      get_le64(p, 12)};
}

SignalEvent parse_signal(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return SignalEvent{int32_t(get_le32(p, 4)), int32_t(get_le32(p, 8)), get_le64(p, 12)};
}

// The count is returned as sent; neither this nor frame_type holds it to 1..kMaxFds.
Fds parse_fds(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Fds{get_le16(p, 4), get_le16(p, 6), get_le32(p, 8)};
}

}  // namespace plat::ipc::wire

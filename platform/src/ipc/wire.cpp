// Build and parse of the frames that cross a client connection's socket.
#include "wire.h"

#include <cstring>

namespace plat::ipc::wire {
namespace {

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void put64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

size_t header(uint8_t *out, FrameType type, size_t len)
{
    put16(out, type);
    put16(out + 2, uint16_t(len));
    return len;
}

constexpr size_t expected_size(uint16_t type)
{
    switch (type) {
    case kHello: return kHelloSize;
    case kWelcome: return kWelcomeSize;
    case kBell: return kBellSize;
    case kUnblock: return kUnblockSize;
    case kPulse: return kPulseSize;
    case kSignal: return kSignalSize;
    case kFds:
    case kFdsBack: return kFdsSize;
    default: return 0;
    }
}
static_assert(kHelloSize <= kFrameMax && kPulseSize <= kFrameMax);

}  // namespace

size_t build_hello(uint8_t *out, const Hello &h)
{
    put32(out + 4, h.magic);
    put16(out + 8, h.version);
    put16(out + 10, h.nslots);
    put32(out + 12, uint32_t(h.coid));
    put32(out + 16, uint32_t(h.tid));
    put32(out + 20, h.priority);
    return header(out, kHello, kHelloSize);
}

size_t build_welcome(uint8_t *out, const Welcome &w)
{
    put32(out + 4, uint32_t(w.status));
    put32(out + 8, uint32_t(w.pid));
    put32(out + 12, uint32_t(w.chid));
    put32(out + 16, uint32_t(w.scoid));
    return header(out, kWelcome, kWelcomeSize);
}

size_t build_bell(uint8_t *out) { return header(out, kBell, kBellSize); }

size_t build_unblock(uint8_t *out, const Unblock &u)
{
    put16(out + 4, u.slot);
    put16(out + 6, u.reason);
    put32(out + 8, u.tag);
    return header(out, kUnblock, kUnblockSize);
}

size_t build_pulse(uint8_t *out, const PulseEvent &p)
{
    put32(out + 4, uint32_t(p.coid));
    put16(out + 8, uint16_t(p.code));
    put16(out + 10, uint16_t(p.priority));
    put64(out + 12, p.value);
    return header(out, kPulse, kPulseSize);
}

size_t build_signal(uint8_t *out, const SignalEvent &s)
{
    put32(out + 4, uint32_t(s.signo));
    put32(out + 8, uint32_t(s.code));
    put64(out + 12, s.value);
    return header(out, kSignal, kSignalSize);
}

size_t build_fds(uint8_t *out, FrameType type, const Fds &d)
{
    put16(out + 4, d.slot);
    put16(out + 6, d.count);
    put32(out + 8, d.tag);
    return header(out, type, kFdsSize);
}

uint16_t frame_type(std::span<const uint8_t> f)
{
    if (f.size() < 4)
        return 0;
    uint16_t type = get16(f.data());
    size_t want = expected_size(type);
    if (want == 0 || get16(f.data() + 2) != want || f.size() != want)
        return 0;
    return type;
}

Hello parse_hello(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Hello{get32(p + 4), get16(p + 8), get16(p + 10), int32_t(get32(p + 12)),
                 int32_t(get32(p + 16)), get32(p + 20)};
}

Welcome parse_welcome(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Welcome{int32_t(get32(p + 4)), int32_t(get32(p + 8)), int32_t(get32(p + 12)),
                   int32_t(get32(p + 16))};
}

Unblock parse_unblock(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Unblock{get16(p + 4), get16(p + 6), get32(p + 8)};
}

PulseEvent parse_pulse(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return PulseEvent{int32_t(get32(p + 4)), int16_t(get16(p + 8)), int16_t(get16(p + 10)),
                      get64(p + 12)};
}

SignalEvent parse_signal(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return SignalEvent{int32_t(get32(p + 4)), int32_t(get32(p + 8)), get64(p + 12)};
}

Fds parse_fds(std::span<const uint8_t> f)
{
    const uint8_t *p = f.data();
    return Fds{get16(p + 4), get16(p + 6), get32(p + 8)};
}

}  // namespace plat::ipc::wire

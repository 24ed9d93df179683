// Wire formats between a client process and a server of the message-passing layer: the
// shared region a client hands over at connect (its header and request slots) and the small
// frames on the connection's socket. Everything here is little-endian and fixed-width; the
// server reads a region only through these offsets and trusts none of the values in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace plat::ipc::wire {

// ---- Shared region -------------------------------------------------------------------------

constexpr uint32_t kRegionMagic = 0x4b565247;  // "GRVK" in memory order
constexpr uint16_t kVersion = 1;

constexpr uint32_t kSlotBase = 256;     // first slot
constexpr uint32_t kSlotStride = 512;   // one slot: its control line, inline data, reply extents
constexpr uint32_t kSlotInline = 96;    // offset of a slot's inline data within the slot
constexpr uint32_t kSlotExtents = 256;  // offset of the reply extents within the slot
constexpr uint32_t kInlineBytes = kSlotExtents - kSlotInline;
constexpr uint32_t kTinyBytes = 24;     // data of a tiny exchange, in the control line
constexpr uint32_t kMaxExtents = 16;
constexpr uint16_t kMaxSlots = 64;

// Slot states (the client's futex word).
enum SlotState : uint32_t {
    kFree = 0,     // the client may post
    kPosted = 1,   // the client posted a request; the server may take it
    kTaken = 2,    // the server holds it
    kReplied = 3,  // the server replied; the client reads the result and frees the slot
};

enum SlotFlags : uint8_t {
    kTiny = 1,  // client: send and reply (both at most kTinyBytes) are in the control line
};

enum ReplyFlags : uint8_t {
    kRepPieces = 1,  // server: the reply buffer was written in pieces (nextents, extents)
    kRepFds = 2,     // server: descriptors come with the reply (fds_out of them, kFdsBack)
};

// The region's header (offset 0). The bell word sits on its own line: the client sets it
// when it rings the doorbell, the server clears it when it reads the bell.
struct RegionHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t nslots;
    uint8_t  pad0[56];
    std::atomic<uint32_t> bell;
    uint8_t  pad1[kSlotBase - 68];
};
static_assert(sizeof(RegionHeader) == kSlotBase);
static_assert(offsetof(RegionHeader, bell) == 64);

// One request slot. Its first line holds all that a tiny exchange touches (the state both
// sides watch, the lengths, the result, and the data itself), so that one costs as many cache
// line transfers as a word ping-pong would; a larger request adds the second line (where its
// data lies) and its data. The extents tell the client which parts of its reply buffer the
// server wrote when that is not one piece from 0 (the rest of its buffer stays as it was).
struct Slot {
    std::atomic<uint32_t> state;    // SlotState; the client waits on it
    uint32_t tag;                   // client: its request number (names it in frames)
    std::atomic<uint8_t> waiting;   // client: set while it sleeps on state
    std::atomic<uint8_t> polled;    // server: set while it polls this slot (no bell needed)
    uint16_t cpu;                   // client: 1 + the processor it posted from (0: unknown)
    uint8_t  flags;                 // client: SlotFlags
    uint8_t  priority;              // client: its thread priority (clamped by the server)
    uint8_t  fds_in;                // client: descriptors sent with the request (a kFds frame)
    uint8_t  rflags;                // server: ReplyFlags
    uint32_t send_len;              // client
    uint32_t reply_len;             // client: size of its reply buffer
    int16_t  err;                   // server: 0, or the error the send fails with
    uint16_t server_cpu;            // server: 1 + the processor it replied from (0: unknown)
    uint32_t reply_bytes;           // server: end of what it wrote of the reply buffer
    int64_t  status;                // server: reply status
    uint8_t  tiny[kTinyBytes];      // client: send data; then server: reply data (kTiny)
    uint64_t send_off;              // client: where the send data lies in the region
    uint64_t reply_off;             // client: where the reply buffer lies in the region
    int32_t  tid;                   // client: its thread id (information only)
    uint32_t nextents;              // server: extents written (kRepPieces)
    uint16_t fds_out;               // server: descriptors sent back (kRepFds)
    uint8_t  pad[6];
    uint8_t  data[kInlineBytes];    // inline data
    struct Extent {
        uint64_t off, end;          // [off, end) of the reply buffer
    } extents[kMaxExtents];
};
static_assert(sizeof(Slot) == kSlotStride);
static_assert(offsetof(Slot, waiting) == 8 && offsetof(Slot, polled) == 9 && offsetof(Slot, cpu) == 10);
static_assert(offsetof(Slot, flags) == 12 && offsetof(Slot, rflags) == 15);
static_assert(offsetof(Slot, send_len) == 16 && offsetof(Slot, reply_len) == 20);
static_assert(offsetof(Slot, err) == 24 && offsetof(Slot, server_cpu) == 26 && offsetof(Slot, reply_bytes) == 28);
static_assert(offsetof(Slot, status) == 32 && offsetof(Slot, tiny) == 40);
static_assert(offsetof(Slot, send_off) == 64, "the second line starts with the ranges");
static_assert(offsetof(Slot, tid) == 80 && offsetof(Slot, nextents) == 84 && offsetof(Slot, fds_out) == 88);
static_assert(offsetof(Slot, data) == kSlotInline);
static_assert(offsetof(Slot, extents) == kSlotExtents);
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free);

constexpr uint64_t slot_offset(unsigned i) { return kSlotBase + uint64_t(i) * kSlotStride; }
// Smallest region a client with n slots may hand over.
constexpr uint64_t region_min(unsigned nslots) { return slot_offset(nslots); }

// ---- Frames ----------------------------------------------------------------------------------

enum FrameType : uint16_t {
    kHello = 1,    // client -> server, first frame, with the region's descriptor
    kWelcome = 2,  // server -> client, answer to hello
    kBell = 3,     // client -> server: look at my slots
    kUnblock = 4,  // client -> server: release my held request
    kPulse = 5,    // server -> client: a pulse event for one of the client's connections
    kSignal = 6,   // server -> client: raise a signal (when the server may not send it)
    kFds = 7,      // client -> server: the descriptors of a request, before it is posted
    kFdsBack = 8,  // server -> client: the descriptors of a reply, before it is given
    kRing = 9,     // client -> server: my stream ring holds bytes (plat/ring.h)
};

constexpr uint16_t kMaxFds = 16;  // descriptors with one request, and with one reply

// kByRestartingSignal: only handlers that restart calls ran; the server may end the request
// where a restarted call would not go on (a socket wait with a timeout), and keeps it otherwise.
enum UnblockReason : uint16_t {
    kBySignal = 0,
    kByTimeout = 1,
    kByRestartingSignal = 2
};

constexpr size_t kFrameMax = 32;  // no frame is longer; a longer one is a protocol error

struct Hello {
    uint32_t magic;
    uint16_t version;
    uint16_t nslots;
    int32_t  coid;      // the client's connection id (its descriptor)
    int32_t  tid;       // the connecting thread
    uint32_t priority;
};
struct Welcome {
    int32_t status;     // 0, or why the connection is refused (errno)
    int32_t pid;        // the server process
    int32_t chid;
    int32_t scoid;
};
struct Unblock {
    uint16_t slot;
    uint16_t reason;    // UnblockReason
    uint32_t tag;
};
struct PulseEvent {
    int32_t  coid;
    int16_t  code;
    int16_t  priority;
    uint64_t value;
};
struct SignalEvent {
    int32_t  signo;
    int32_t  code;
    uint64_t value;
};
struct Fds {
    uint16_t slot;
    uint16_t count;     // descriptors that come with the frame (SCM_RIGHTS), 1..kMaxFds
    uint32_t tag;       // the request they belong to
};

// Frame sizes, header (type, length) included.
constexpr size_t kHelloSize = 24;
constexpr size_t kWelcomeSize = 20;
constexpr size_t kBellSize = 4;
constexpr size_t kUnblockSize = 12;
constexpr size_t kPulseSize = 20;
constexpr size_t kSignalSize = 20;
constexpr size_t kFdsSize = 12;
constexpr size_t kRingSize = 4;

// Builders return the frame's size; out must hold kFrameMax bytes.
size_t build_hello(uint8_t *out, const Hello &h);
size_t build_welcome(uint8_t *out, const Welcome &w);
size_t build_bell(uint8_t *out);
size_t build_ring(uint8_t *out);
size_t build_unblock(uint8_t *out, const Unblock &u);
size_t build_pulse(uint8_t *out, const PulseEvent &p);
size_t build_signal(uint8_t *out, const SignalEvent &s);
size_t build_fds(uint8_t *out, FrameType type, const Fds &d);  // kFds or kFdsBack

// The frame's type when its header is sound and its length is exactly that of its type; 0
// otherwise (a protocol error).
uint16_t frame_type(std::span<const uint8_t> f);
// Parsers for a frame whose frame_type() is the matching type.
Hello parse_hello(std::span<const uint8_t> f);
Welcome parse_welcome(std::span<const uint8_t> f);
Unblock parse_unblock(std::span<const uint8_t> f);
PulseEvent parse_pulse(std::span<const uint8_t> f);
SignalEvent parse_signal(std::span<const uint8_t> f);
Fds parse_fds(std::span<const uint8_t> f);

}  // namespace plat::ipc::wire

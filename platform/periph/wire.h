/*
 * The messages between the periph library and usbsim: one SOCK_SEQPACKET record per message,
 * a fixed header and a payload written and read field by field (little-endian, bounds-checked).
 */
#ifndef PERIPH_WIRE_H
#define PERIPH_WIRE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace periph::wire {

enum Op : uint32_t {
    // bus requests (tag != 0; the reply carries the same tag)
    Hello = 1, Attach, Detach, SelectConfig, Topology, OpenPipe, ClosePipe, ResetPipe, ResetDevice,
    Control, SyncControl,
    // resource database
    DevnoAttach = 40, DevnoDetach,
    // bus events (tag 0)
    EvInsert = 100, EvRemove, EvReplayDone,
    // block devices and mounts
    StRegister = 200, StOpen, StDevctl, StMount, StUmount, StStat,
};

struct Header {
    uint32_t op;
    uint32_t tag;
    int32_t  status;   // replies: 0 or an errno value
    uint32_t len;      // payload bytes that follow
};
static_assert(sizeof(Header) == 16);

constexpr size_t kMaxMessage = 64 * 1024;

class Writer {
public:
    Writer &u8(uint8_t v) { b_.push_back(v); return *this; }
    Writer &u16(uint16_t v) { u8(uint8_t(v)); return u8(uint8_t(v >> 8)); }
    Writer &u32(uint32_t v) { u16(uint16_t(v)); return u16(uint16_t(v >> 16)); }
    Writer &i32(int32_t v) { return u32(uint32_t(v)); }
    Writer &bytes(const void *p, size_t n) {
        u32(uint32_t(n));
        auto c = static_cast<const uint8_t *>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
    Writer &str(const std::string &s) { return bytes(s.data(), s.size()); }
    const std::vector<uint8_t> &data() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const std::vector<uint8_t> &v) : p_(v.data()), n_(v.size()) {}
    uint8_t u8() { return n_ >= 1 ? (n_--, *p_++) : fail(); }
    uint16_t u16() { uint16_t lo = u8(); return uint16_t(lo | (u8() << 8)); }
    uint32_t u32() { uint32_t lo = u16(); return lo | (uint32_t(u16()) << 16); }
    int32_t i32() { return int32_t(u32()); }
    std::vector<uint8_t> bytes() {
        uint32_t n = u32();
        if (!ok_ || n > n_) { fail(); return {}; }
        std::vector<uint8_t> v(p_, p_ + n);
        p_ += n; n_ -= n;
        return v;
    }
    std::string str() { auto v = bytes(); return std::string(v.begin(), v.end()); }
    bool ok() const { return ok_; }

private:
    uint8_t fail() { ok_ = false; n_ = 0; return 0; }
    const uint8_t *p_;
    size_t n_;
    bool ok_ = true;
};

// One message out; false when the peer is gone.
bool send_msg(int fd, const Header &h, const std::vector<uint8_t> &payload);
// One message in; false at end of stream or on a malformed record.
bool recv_msg(int fd, Header &h, std::vector<uint8_t> &payload);

// Host path of a stack-manager name: an absolute platform path as is, else "/dev/<name>".
std::string stack_host_path(const char *name);
// Host path of one of the simulator's own service paths ("/dev/periph/...").
std::string service_host_path(const char *platform_path);
// Connects a SOCK_SEQPACKET socket to a host path; -1 with errno on failure.
int connect_seqpacket(const std::string &host_path);

}  // namespace periph::wire

#endif

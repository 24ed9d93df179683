// A PF_KEY v2 client of the tests' own: messages built and read with offsets written here from
// RFC 2367 and the engine's extension tables, sharing nothing with the engine's wire header, so
// that a mistake there is not repeated here; and a PF_KEY socket of the manager through the
// client library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pfk {

using Bytes = std::vector<uint8_t>;

// Platform socket addresses: length byte, family (2 or 24), port in network order.
Bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);
Bytes sin6(const std::string &text, uint16_t port = 0, uint32_t scope = 0);

// A message: base header, then extensions in the order they are added.
class Message {
public:
    Message(uint8_t type, uint8_t satype, uint32_t seq = 0, uint32_t pid = 0);
    Message &sa(uint32_t spi, uint8_t replay = 0, uint8_t auth = 0, uint8_t enc = 0, uint32_t flags = 0);
    Message &address(uint16_t type, const Bytes &sa, uint8_t prefix = 255, uint8_t proto = 255);
    Message &key(uint16_t type, const Bytes &key, int bits = -1);   // bits: default 8 per byte
    Message &lifetime(uint16_t type, uint64_t bytes, uint64_t addtime, uint64_t usetime = 0, uint32_t alloc = 0);
    Message &sa2(uint8_t mode, uint32_t reqid);
    Message &spirange(uint32_t min, uint32_t max);
    Message &policy(uint16_t type, uint8_t dir, const Bytes &requests = {}, uint32_t id = 0);
    Message &natt(uint8_t type, uint16_t sport, uint16_t dport);
    // Any extension: its type and the bytes behind the 4-byte header (padded to 8).
    Message &raw(uint16_t type, const Bytes &body);
    // The bytes with the length field set (or left as `units` when given).
    Bytes bytes(int units = -1) const;
    uint8_t *header() { return b_.data(); }

private:
    Bytes b_;
};

// A policy request record: length, protocol, mode, level, reqid, tunnel end-points.
Bytes request(uint16_t proto, uint8_t mode, uint8_t level, uint16_t reqid = 0, const Bytes &src = {},
              const Bytes &dst = {});

// A message read back.
struct Reply {
    Bytes raw;
    uint8_t version = 0, type = 0, error = 0, satype = 0;
    uint16_t len = 0, reserved = 0;
    uint32_t seq = 0, pid = 0;
    std::vector<uint16_t> order;             // extension types as they came
    std::map<uint16_t, Bytes> ext;           // each extension whole
    bool whole = false;                      // lengths consistent with the bytes
    bool has(uint16_t t) const { return ext.count(t) != 0; }
    const Bytes &at(uint16_t t) const { return ext.at(t); }
    uint32_t spi() const;                    // host order, from the SA extension
    uint16_t u16(uint16_t t, size_t off) const;
    uint32_t u32(uint16_t t, size_t off) const;
    uint64_t u64(uint16_t t, size_t off) const;
};
Reply parse(const uint8_t *p, size_t n);

// A PF_KEY socket of the manager named by KORVAN_ROOT.
class Socket {
public:
    Socket();
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }
    int open_error() const { return open_error_; }
    // 0, or the errno of the write.
    int write(const Bytes &msg);
    // The next message within timeout_ms.
    bool read(Reply *r, int timeout_ms = 10000);
    // Sends and reads the first message answering it (same type and sequence).
    bool call(const Bytes &msg, Reply *r, int timeout_ms = 10000);
    // Nothing arrives within timeout_ms.
    bool quiet(int timeout_ms = 300);
    // Reads and drops whatever is queued.
    void drain();

private:
    int fd_ = -1;
    int open_error_ = 0;
};

}  // namespace pfk

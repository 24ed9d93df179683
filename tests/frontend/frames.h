// Test support: hand-made client frames, byte by byte from the message layouts (never from the
// layer's structs), and a raw client that sends them on a connection of its own and keeps the
// reply bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fe_test {

// A frame under construction: little-endian fields appended in order.
class frame {
public:
    frame &u8(uint8_t v);
    frame &u16(uint16_t v);
    frame &u32(uint32_t v);
    frame &u64(uint64_t v);
    frame &bytes(const void *p, size_t n);
    frame &text(const std::string &s);     // with its terminating zero
    frame &zeros(size_t n);
    frame &pad4();
    const std::vector<uint8_t> &data() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

// Readers of reply bytes.
uint16_t get16(const std::vector<uint8_t> &b, size_t off);
uint32_t get32(const std::vector<uint8_t> &b, size_t off);
uint64_t get64(const std::vector<uint8_t> &b, size_t off);

// The connect message of an open: type 0x100, subtype 0, the file type, I/O flags (oflag + 1),
// mode 0, share flags 0, access 0, the path with its zero (padded to 4), then the extra block.
struct open_form {
    uint32_t file_type = 0;
    uint32_t ioflag = 3;
    uint8_t eflag = 0;
    uint8_t extra_type = 0;
    std::vector<uint8_t> extra;
    int extra_len = -1;      // the length field; -1: the extra block's size
};
frame open_frame(const std::string &path, const open_form &f);
// The extra block of a socket-creating open: u16 socket type, u16 protocol.
std::vector<uint8_t> socket_extra(uint16_t type, uint16_t protocol);

// Small I/O messages.
frame stat_frame();                                   // 0x104
frame lseek_frame(int64_t offset, int16_t whence);    // 0x109
frame close_frame();                                  // 0x116
frame fdinfo_frame(uint32_t flags, uint32_t room);    // 0x10e
frame notify_frame(int32_t action, uint32_t conds);   // 0x105, a pulse event to connection 0
// A connection as dup and openfd name it: pid, chid, scoid and coid at their offsets.
frame conninfo(int32_t pid, int32_t scoid, int32_t coid);
// A dup naming another process's connection carries the key its server handed out for it.
frame dup_frame(int32_t pid, int32_t scoid, int32_t coid, uint32_t key = 0);     // 0x115
frame openfd_frame(uint16_t xtype, int32_t pid, int32_t scoid, int32_t coid);    // 0x10d

// Read and write headers: type, 0, nbytes, form, 0.
frame io_header(uint16_t type, int32_t nbytes, uint32_t form);

// One connection of this process to a path of the path space.
class raw_client {
public:
    explicit raw_client(const std::string &path);
    ~raw_client();
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    bool connected() const { return coid_ >= 0; }
    int coid() const { return coid_; }
    int connect_errno() const { return connect_errno_; }
    // Sends the frame (and the extra send pieces) and waits for the reply: the status, or
    // -errno. The reply bytes (up to reply_room) are kept in reply().
    long send(const frame &f, size_t reply_room = 512);
    long sendv(const std::vector<std::vector<uint8_t>> &pieces, size_t reply_room);
    const std::vector<uint8_t> &reply() const { return reply_; }

private:
    int coid_ = -1;
    int connect_errno_ = 0;
    std::vector<uint8_t> reply_;
};

} // namespace fe_test

// The key tool's pieces: PF_KEY messages built and read, names of protocols and algorithms,
// and the printing of SAs and policies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pfkey_tool {

using Bytes = std::vector<uint8_t>;

// A message being built: the base header first, extensions appended 8-byte aligned.
struct Msg {
    Bytes b;
    Msg(uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid);
    uint8_t *ext(uint16_t type, size_t len);   // a zeroed extension of len bytes (rounded up)
    const Bytes &done();                       // sets the length field
};

// A parsed message: the header fields and where each extension is.
struct Parsed {
    const uint8_t *msg = nullptr;
    size_t len = 0;
    uint8_t type = 0, error = 0, satype = 0;
    uint16_t reserved = 0;
    uint32_t seq = 0, pid = 0;
    const uint8_t *ext[32] = {};
    size_t extlen[32] = {};
};
bool parse(const uint8_t *p, size_t len, Parsed *out);

// A platform socket address (length byte, family) from text, with an optional port.
bool address_from_text(const std::string &text, uint16_t port, Bytes *sa);
std::string address_text(const uint8_t *sa);

// Names and numbers.
int satype_by_name(const std::string &name);            // -1 unknown
const char *satype_name(int satype);
int ealg_by_name(const std::string &name);
int aalg_by_name(const std::string &name);
int calg_by_name(const std::string &name);
const char *ealg_name(int alg);
const char *aalg_name(int alg);
const char *calg_name(int alg);
int ulproto_by_name(const std::string &name);           // 255 any, -1 unknown
const char *msgtype_name(int type);

// "0x..." (hex) or "\"...\"" (text) to key bytes; false when malformed.
bool key_from_text(const std::string &text, Bytes *key);

// Readable forms of one SA dump message, one policy message, any other message.
std::string describe_sa(const Parsed &p);
std::string describe_sp(const Parsed &p);
std::string describe(const Parsed &p);

}  // namespace pfkey_tool

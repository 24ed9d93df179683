// Description records as clients receive them.
#include <cstring>
#include "sys/sysctl/sysctl.h"
#include "plat/byteorder.h"
#include "sys/sysctl/sysctl_wire.h"

// Packs a node's number, version and description into the little-endian record that describe
// sends.
static_assert(SYSCTL_DESC_RECSIZE(SYSCTL_DESC_MAXTEXT + 1) == SYSCTL_DESC_BUF,
              "the longest text sent fills the work buffer exactly");

extern "C" size_t sysctl_desc_record(int32_t num, uint32_t ver, const char *desc, void *buf)
{
    auto *p = static_cast<unsigned char *>(buf);
    // Looking one character past the limit is enough to tell a text that is too long, without
    // reading further.
    size_t n = desc != nullptr ? strnlen(desc, SYSCTL_DESC_MAXTEXT + 1) : 0;
    if (n > SYSCTL_DESC_MAXTEXT)
        n = 0;
    size_t len = n + 1;
    // "abc" has len 4 and takes 16 bytes; "abcd" has len 5 and takes 20.
    size_t sz = SYSCTL_DESC_RECSIZE(len);
    put_le32(p, 0, static_cast<uint32_t>(num));
    put_le32(p, 4, ver);
    put_le32(p, 8, static_cast<uint32_t>(len));
    if (n != 0)
        std::memcpy(p + 12, desc, n);
    // Writes the terminating zero together with the padding, so no old buffer bytes reach the
    // client.
    std::memset(p + 12 + n, 0, sz - 12 - n);
    return sz;
}

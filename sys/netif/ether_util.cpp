// Ethernet helpers: CRC-32 for multicast hash filters, address text, and the classifier that
// finds the network header of a frame for a queueing discipline.
#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"

namespace {

constexpr uint32_t kPolyLe = 0xedb88320u;
constexpr uint32_t kPolyBe = 0x04c11db7u;

// The reflected CRC-32 four bits at a time.
constexpr uint32_t kCrcNibble[16] = {
    0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
    0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c, 0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c,
};

constexpr uint32_t nibble_entry(uint32_t i)
{
    uint32_t c = i;
    for (int k = 0; k < 4; k++)
        c = (c & 1) ? (c >> 1) ^ kPolyLe : c >> 1;
    return c;
}
static_assert(kCrcNibble[1] == nibble_entry(1) && kCrcNibble[15] == nibble_entry(15), "nibble table");

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

uint32_t ether_crc32_le(const uint8_t *buf, size_t len)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; i++) {
        crc ^= buf[i];
        crc = (crc >> 4) ^ kCrcNibble[crc & 0xf];
        crc = (crc >> 4) ^ kCrcNibble[crc & 0xf];
    }
    return crc;
}

uint32_t ether_crc32_be(const uint8_t *buf, size_t len)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = buf[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            uint32_t carry = ((crc & 0x80000000u) ? 1u : 0u) ^ (b & 1u);
            crc <<= 1;
            if (carry)
                crc = (crc ^ kPolyBe) | carry;
        }
    }
    return crc;
}

char *ether_snprintf(char *buf, size_t len, const uint8_t *ap)
{
    if (len == 0)
        return buf;
    static constexpr char kHex[] = "0123456789abcdef";
    size_t pairs = len / 3;
    char *p = buf;
    for (size_t i = 0; i < pairs; i++) {
        // Three characters a pair and no terminator here: the last ':' becomes the NUL.
        *p++ = kHex[ap[i] >> 4];
        *p++ = kHex[ap[i] & 0xf];
        *p++ = ':';
    }
    if (p > buf)
        p[-1] = '\0';
    else
        *p = '\0';
    return buf;
}

// One buffer per thread: receive threads format addresses at the same time.
char *ether_sprintf(const uint8_t *ap)
{
    static thread_local char text[3 * ETHER_ADDR_LEN];
    return ether_snprintf(text, sizeof text, ap);
}

int ether_nonstatic_aton(uint8_t *dest, char *str)
{
    char *cp = str;
    for (int i = 0; i < ETHER_ADDR_LEN; i++) {
        int v = hex_value(*cp);
        if (v < 0)
            return 1;
        *cp = static_cast<char>(v);
        cp++;
        if (int w = hex_value(*cp); w >= 0) {
            *cp = static_cast<char>(w);
            v = v * 16 + w;
            cp++;
        }
        dest[i] = static_cast<uint8_t>(v);
        if (i < ETHER_ADDR_LEN - 1) {
            if (*cp != ':')
                return 1;
            cp++;
        }
    }
    return *cp == '\0' ? 0 : 1;
}

// The attributes of an Ethernet frame: those of its network header (the discipline in force
// reads none when it is the FIFO, and nothing is looked at then).
void altq_etherclassify(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa)
{
    *pa = {nullptr, 0, nullptr};
    if (!ifq_wants_attributes(q) || m->m_len < ETHER_HDR_LEN)
        return;
    const uint8_t *eh = mtod(m, const uint8_t *);
    uint16_t etype = ether_get_type(eh);
    size_t hlen = ETHER_HDR_LEN;
    if (etype <= ETHERMTU) {
        if (m->m_len < ETHER_SNAP_HDR_LEN || !ether_is_llc_snap(eh))
            return;
        etype = ether_snap_type(eh);
        hlen = ETHER_SNAP_HDR_LEN;
    }
    int af;
    int need;
    if (etype == ETHERTYPE_IP) {
        af = AF_INET;
        need = 20;
    } else if (etype == ETHERTYPE_IPV6) {
        af = AF_INET6;
        need = 40;
    } else {
        return;
    }
    // The network header must lie in the mbuf that ends the link header.
    struct mbuf *n = m;
    size_t off = hlen;
    while (n != nullptr && off >= static_cast<size_t>(n->m_len)) {
        off -= static_cast<size_t>(n->m_len);
        n = n->m_next;
    }
    if (n == nullptr || static_cast<size_t>(n->m_len) < off + static_cast<size_t>(need))
        return;
    // The classifier reads the mbuf from its network header on: n is shown to it so, briefly.
    char *saved = n->m_data;
    int saved_len = n->m_len;
    n->m_data += off;
    n->m_len -= static_cast<int>(off);
    ifq_classify(q, n, af, pa);
    n->m_data = saved;
    n->m_len = saved_len;
}

}  // extern "C"

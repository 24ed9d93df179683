// The PF_KEY wire header on byte fixtures written from RFC 2367's layouts (host order is
// little-endian here; SPIs and ports are in network order): a SADB_ADD of an ESP SA with its
// extensions, read through the accessors at every alignment, written back, and walked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/netipsec/pfkey_wire.h"

// Compiled as C, so calling it also runs the header's walker from a C translation unit. It returns
// -1 for a malformed message.
extern "C" int pfkey_wire_c_count(const uint8_t *msg, size_t len);

namespace {

using Bytes = std::vector<uint8_t>;

// SADB_ADD, SA type ESP, seq 7, pid 0x1234: SA (SPI 0x00001001, replay 4, auth 3, enc 12,
// flags 0), source 192.0.2.1, destination 192.0.2.2 (prefix 32, any protocol), an
// encryption key of 128 bits.
const Bytes kAdd = {
    0x02, 0x03, 0x00, 0x03, 0x0d, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00,  // base
    0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x01, 0x04, 0x00, 0x03, 0x0c, 0x00, 0x00, 0x00, 0x00,  // SA
    0x03, 0x00, 0x05, 0x00, 0xff, 0x20, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0xc0, 0x00, 0x02, 0x01,  // src
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x06, 0x00, 0xff, 0x20, 0x00, 0x00, 0x10, 0x02, 0x01, 0xf4, 0xc0, 0x00, 0x02, 0x02,  // dst :500
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x09, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,  // key
    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
};

// Decodes the header at each of the eight possible offsets within an 8-byte unit, then encodes it
// again and compares the bytes.
TEST(PfkeyWire, BaseHeaderAtEveryAlignment)
{
    for (size_t shift = 0; shift < 8; shift++) {
        // Nonzero padding makes a read that starts too early return wrong values instead of
        // plausible zeros.
        Bytes buf(shift, 0xee);
        buf.insert(buf.end(), kAdd.begin(), kAdd.end());
        struct sadb_msg_host h;
        sadb_msg_decode(buf.data() + shift, &h);
        EXPECT_EQ(h.version, PF_KEY_V2);
        EXPECT_EQ(h.type, SADB_ADD);
        EXPECT_EQ(h.satype, SADB_SATYPE_ESP);
        // The length counts 8-byte units: 16 (base) + 16 (SA) + 24 + 24 (addresses) + 24 (key) is
        // 104 bytes, or 13 units.
        EXPECT_EQ(h.len, 13u);
        EXPECT_EQ(PFKEY_UNUNIT(h.len), kAdd.size());
        EXPECT_EQ(h.seq, 7u);
        EXPECT_EQ(h.pid, 0x1234u);
        Bytes out(SADB_MSG_SIZE, 0);
        sadb_msg_encode(out.data(), &h);
        // Compares all 16 bytes, so fields not checked one by one above must survive the round
        // trip as well.
        EXPECT_EQ(out, Bytes(kAdd.begin(), kAdd.begin() + SADB_MSG_SIZE));
    }
}

TEST(PfkeyWire, ExtensionsReadAtTheirOffsets)
{
    const uint8_t *m = kAdd.data();
    // The SA extension follows the 16-byte base header directly.
    const uint8_t *sa = m + 16;
    EXPECT_EQ(sadb_ext_type(sa), SADB_EXT_SA);
    EXPECT_EQ(sadb_ext_len_bytes(sa), size_t(SADB_SA_SIZE));
    // The bytes 00 00 10 01 are in network order and give 0x1001 in host order.
    EXPECT_EQ(sadb_sa_spi_host(sa), 0x1001u);
    uint32_t net = sadb_sa_spi_net(sa);
    EXPECT_EQ(std::memcmp(&net, sa + 4, 4), 0) << "network order as it stands";
    EXPECT_EQ(sa[SADB_SA_REPLAY], 4u);
    EXPECT_EQ(sa[SADB_SA_AUTH], SADB_AALG_SHA1HMAC);
    EXPECT_EQ(sa[SADB_SA_ENCRYPT], SADB_X_EALG_AESCBC);
    // 16 (base) + 16 (SA) + 24 (source address) = 56.
    const uint8_t *dst = m + 56;
    EXPECT_EQ(sadb_ext_type(dst), SADB_EXT_ADDRESS_DST);
    EXPECT_EQ(dst[SADB_ADDRESS_PREFIXLEN], 32u);
    EXPECT_EQ(dst[SADB_ADDRESS_PROTO], IPSEC_ULPROTO_ANY);
    const uint8_t *sin = sadb_address_sa(dst);
    EXPECT_EQ(sin[PFKEY_SA_LEN], PFKEY_SIN_LEN);
    EXPECT_EQ(sin[PFKEY_SA_FAMILY], PFKEY_AF_INET);
    // The port bytes 01 f4 are in network order: 1 * 256 + 244 = 500.
    EXPECT_EQ(pfkey_sa_port(sin), 500u);
    // The destination address at 56 is 24 bytes long, so the key starts at 80.
    const uint8_t *key = m + 80;
    EXPECT_EQ(get_le16(key, SADB_KEY_BITS), 128u);

    // Rebuilds the SA extension from zeroed bytes. Fields left unset must stay 0, as they are in
    // the fixture.
    Bytes sa2(SADB_SA_SIZE, 0);
    sadb_ext_put_header(sa2.data(), SADB_SA_SIZE, SADB_EXT_SA);
    sadb_sa_put_spi_net(sa2.data(), net);
    sa2[SADB_SA_REPLAY] = 4;
    sa2[SADB_SA_AUTH] = 3;
    sa2[SADB_SA_ENCRYPT] = 12;
    EXPECT_EQ(sa2, Bytes(kAdd.begin() + 16, kAdd.begin() + 32));
}

TEST(PfkeyWire, WalkerFindsEveryExtensionAndRefusesMalformedOnes)
{
    // The walk starts just past the base header, and each call moves off to the next extension.
    size_t off = SADB_MSG_SIZE;
    uint16_t type;
    size_t len;
    std::vector<uint16_t> types;
    while (pfkey_ext_next(kAdd.data(), kAdd.size(), &off, &type, &len) > 0)
        types.push_back(type);
    EXPECT_EQ(types, (std::vector<uint16_t>{SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST,
                                            SADB_EXT_KEY_ENCRYPT}));
    // The loop ends on an error as well as at the end of the message; off equal to the size shows
    // that the whole message was walked.
    EXPECT_EQ(off, kAdd.size());
    EXPECT_EQ(pfkey_wire_c_count(kAdd.data(), kAdd.size()), 4) << "walked from C";
    // Each entry spoils the message in one way: a nonzero cut truncates it to that size, otherwise
    // the byte at index at is replaced by value. Length 0 would never advance the walk. Setting
    // the key's length at 80 to 4 units claims bytes up to 112 of 104. A cut at 82 leaves 2 of the
    // 4 header bytes, and one at 88 leaves 8 of the key extension's 24 bytes.
    struct {
        const char *what;
        size_t at;
        uint8_t value;
        size_t cut;
    } spoiled[] = {
        {"an extension of length 0", 16, 0, 0},
        {"an extension past the end", 80, 4, 0},
        {"a message cut inside an extension header", 0, 0, 82},
        {"a message cut inside an extension", 0, 0, 88},
    };
    for (auto &s : spoiled) {
        SCOPED_TRACE(s.what);
        // A fresh copy each time, so only one fault is present in each case.
        Bytes b = kAdd;
        if (s.cut != 0)
            b.resize(s.cut);
        else
            b[s.at] = s.value;
        EXPECT_EQ(pfkey_wire_c_count(b.data(), b.size()), -1);
    }
}

TEST(PfkeyWire, RecordLayoutsMatchTheirOffsets)
{
    // The struct must have exactly the size the constant gives for the wire, so padding added by a
    // changed field would show here.
    EXPECT_EQ(sizeof(struct sadb_lifetime), size_t(SADB_LIFETIME_SIZE));
    EXPECT_EQ(SADB_X_POLICY_SIZE + SADB_X_IPSECREQUEST_SIZE, 24);
    EXPECT_EQ(SADB_COMB_SIZE, 72);
    // Rounding goes up to the next multiple of 8, so 17 bytes take 24, which is 3 units.
    EXPECT_EQ(PFKEY_ALIGN8(17u), 24u);
    EXPECT_EQ(PFKEY_UNITS(24u), 3u);
}

}  // namespace

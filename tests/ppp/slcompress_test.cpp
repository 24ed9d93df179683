// Van Jacobson compression: a TCP conversation through the compressor and the decompressor,
// each packet's type and (where RFC 1144 fixes them) its compressed bytes, the headers the
// receiver rebuilds equal to what was sent; the special cases; connection ids over two
// conversations and a small slot table; the receiver's toss state, bad ids and short headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mem_env.h"
#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/ppp/slcompress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Defaults describe a bare acknowledgement: only the ACK flag and no payload. Tests change fields
// on one object and build a packet after each change, so the differences between successive
// packets are what the compressor has to encode.
struct Tcp {
    uint32_t src = 0xc0000201, dst = 0xc0000202;
    uint16_t sport = 1025, dport = 80;
    uint16_t id = 1;
    uint32_t seq = 1000, ack = 5000;
    uint16_t win = 8192, urp = 0;
    uint8_t flags = 0x10;   // ACK
    size_t data = 0;
    uint8_t tos = 0;
};

// A TCP/IPv4 packet (20 + 20 bytes of headers) with a correct IP header checksum.
Bytes packet(const Tcp &t)
{
    // Zero-filled, so the fields not set below stay 0, including the IP checksum field, which must
    // be 0 while the sum over the header is taken.
    Bytes p(40 + t.data, 0);
    p[0] = 0x45;
    p[1] = t.tos;
    put_be16(p.data(), 2, static_cast<uint16_t>(p.size()));
    put_be16(p.data(), 4, t.id);
    p[8] = 64;
    p[9] = 6;
    put_be32(p.data(), 12, t.src);
    put_be32(p.data(), 16, t.dst);
    // Taken after the IP fields are in place and copied as raw bytes, without put_be16, because
    // the sum is already in memory order. The tests compare whole packets, so a wrong value here
    // would show up as a difference from the header the receiver rebuilds.
    uint16_t sum = in_cksum_buf(p.data(), 20);
    std::memcpy(p.data() + 10, &sum, 2);
    uint8_t *th = p.data() + 20;
    put_be16(th, 0, t.sport);
    put_be16(th, 2, t.dport);
    put_be32(th, 4, t.seq);
    put_be32(th, 8, t.ack);
    th[12] = 0x50;
    th[13] = t.flags;
    put_be16(th, 14, t.win);
    // The value follows the sequence number, so it differs between most steps: seq 1000 gives
    // 0x1234 + 1000 = 0x161c. A receiver that kept an old checksum would be noticed.
    put_be16(th, 16, static_cast<uint16_t>(0x1234 + t.seq));   // any checksum travels as it is
    put_be16(th, 18, t.urp);
    // The pattern wraps at 256 (byte 36 is 252, byte 37 is 3), and neighbouring bytes differ, so a
    // payload joined at the wrong offset fails the comparison.
    for (size_t i = 0; i < t.data; i++)
        p[40 + i] = static_cast<uint8_t>(i * 7);
    return p;
}

// Holds the two ends of one link. send() advances tx_ and receive() advances rx_, and they share
// nothing but the wire bytes and the type. Deltas are relative to the previous packet of a
// connection, so packets must be received in the order they were sent.
class Vj : public memtest::MbufTest {
protected:
    void SetUp() override
    {
        memtest::MbufTest::SetUp();
        sl_compress_init(&tx_);
        sl_compress_init(&rx_);
    }
    // Compresses p; returns the type and the bytes that would go on the link.
    unsigned send(const Bytes &p, Bytes *wire, int cid = 1)
    {
        // The compressor works on a copy in an mbuf, so the caller's p stays intact for comparison
        // with what receive() returns.
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
        m_clget(m, M_DONTWAIT);
        std::memcpy(mtod(m, uint8_t *), p.data(), p.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
        unsigned type = sl_compress_tcp(m, mtod(m, uint8_t *), &tx_, cid);
        // The start and length are read again from the mbuf after the call, since compression can
        // move the data start forward and shorten the packet.
        wire->assign(mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
        m_freem(m);
        return type;
    }
    // Rebuilds what the receiver delivers; empty on a refusal.
    Bytes receive(const Bytes &wire, unsigned type)
    {
        if (type == TYPE_IP)
            return wire;
        const uint8_t *hdr = nullptr;
        unsigned hlen = 0;
        // The result is negative on a refusal. Otherwise hdr and hlen give the full rebuilt
        // header, and for a compressed packet x is the number of wire bytes the compressed header
        // took.
        int x = sl_uncompress_tcp_core(wire.data(), static_cast<int>(wire.size()), static_cast<int>(wire.size()), type,
                                       &rx_, &hdr, &hlen);
        if (x < 0)
            return {};
        Bytes out(hdr, hdr + hlen);
        // The payload starts after the full header in an uncompressed packet, but after the x
        // compressed bytes in a compressed one.
        out.insert(out.end(), wire.begin() + (type == TYPE_UNCOMPRESSED_TCP ? hlen : static_cast<unsigned>(x)),
                   wire.end());
        if (type == TYPE_UNCOMPRESSED_TCP)
            out[9] = 6;   // what the PPP input does with the id in the protocol byte
        return out;
    }
    struct slcompress tx_, rx_;
};

TEST_F(Vj, AConversationThroughBothSides)
{
    Tcp t;
    t.data = 100;
    // Steps are cumulative: each change applies to the packet left by the step before, so
    // reordering or removing one alters the bytes expected later. In "0c 32 64" the mask says ack
    // and sequence changed, 0x32 is the ack delta 50 and 0x64 the sequence delta 100. A delta of
    // 300 does not fit one byte and becomes 00 01 2c.
    struct step {
        const char *what;
        void (*change)(Tcp &);
        unsigned type;
        const char *bytes;   // the compressed header (mask, [id], checksum, deltas), "" to skip
    } steps[] = {
        {"the first packet of the connection", [](Tcp &) {}, TYPE_UNCOMPRESSED_TCP, ""},
        {"one-way data: sequence by the last length", [](Tcp &x) { x.seq += 100; x.id++; }, TYPE_COMPRESSED_TCP,
         "0f"},
        {"an acknowledgement of the peer's data", [](Tcp &x) { x.seq += 100; x.ack += 50; x.id++; },
         TYPE_COMPRESSED_TCP, "0c 32 64"},
        {"echoed interactive traffic", [](Tcp &x) { x.seq += 100; x.ack += 100; x.id++; }, TYPE_COMPRESSED_TCP, "0b"},
        {"a window change with push", [](Tcp &x) { x.seq += 100; x.win += 300; x.flags |= 0x08; x.id++; },
         TYPE_COMPRESSED_TCP, "1a 00 01 2c 64"},
        {"the IP id by 5", [](Tcp &x) { x.seq += 100; x.flags &= 0xf7; x.id += 5; }, TYPE_COMPRESSED_TCP, "2f 05"},
        {"the IP id unchanged", [](Tcp &x) { x.seq += 100; }, TYPE_COMPRESSED_TCP, "2f 00 00 00"},
        {"urgent data", [](Tcp &x) { x.seq += 100; x.flags |= 0x20; x.urp = 7; x.id++; }, TYPE_COMPRESSED_TCP,
         "09 07 64"},
        {"a retransmission", [](Tcp &x) { x.flags &= ~0x20; x.urp = 0; x.id++; }, TYPE_UNCOMPRESSED_TCP, ""},
        {"a sequence jump beyond 16 bits", [](Tcp &x) { x.seq += 70000; x.id++; }, TYPE_UNCOMPRESSED_TCP, ""},
        {"a SYN is never compressed", [](Tcp &x) { x.flags = 0x12; x.id++; }, TYPE_IP, ""},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change(t);
        Bytes p = packet(t);
        Bytes wire;
        unsigned type = send(p, &wire);
        ASSERT_EQ(type, s.type);
        if (type == TYPE_COMPRESSED_TCP && *s.bytes != '\0') {
            Bytes want = memtest::Bytes();
            // Bytes are written as exactly two hex digits, because the loop advances by two after
            // each one; spaces between them are skipped.
            for (const char *c = s.bytes; *c != '\0';) {
                if (*c == ' ') {
                    c++;
                    continue;
                }
                want.push_back(static_cast<uint8_t>(std::stoi(std::string(c, 2), nullptr, 16)));
                c += 2;
            }
            // The checksum follows the mask (and id): compare the mask, then the deltas.
            Bytes mask_and_deltas(wire.begin(), wire.begin() + 1);
            // With one conversation and cid 1 no id byte is sent, so the deltas start at offset 3,
            // after the mask and two checksum bytes. want holds the mask too, hence size() - 1
            // deltas.
            mask_and_deltas.insert(mask_and_deltas.end(), wire.begin() + 3,
                                   wire.begin() + 3 + static_cast<long>(want.size() - 1));
            EXPECT_EQ(mask_and_deltas, want);
            EXPECT_EQ(get_be16(wire.data(), 1), static_cast<uint16_t>(0x1234 + t.seq)) << "the TCP checksum";
        }
        Bytes got = receive(wire, type);
        EXPECT_EQ(got, p) << "what the receiver rebuilds";
    }
    // Seven of the eleven steps are compressed; the first packet, the retransmission, the long
    // jump and the SYN are not.
    EXPECT_EQ(tx_.stats.vjs_compressed, 7u);
    EXPECT_EQ(rx_.stats.vjs_compressedin, 7u);
    EXPECT_EQ(rx_.stats.vjs_errorin, 0u);
}

TEST_F(Vj, APureAckAfterAPureAckGoesUncompressed)
{
    Tcp t;
    Bytes wire;
    ASSERT_EQ(send(packet(t), &wire), TYPE_UNCOMPRESSED_TCP);
    t.id++;
    EXPECT_EQ(send(packet(t), &wire), TYPE_UNCOMPRESSED_TCP) << "nothing changed and the last had no data";
    t.id++;
    t.data = 10;
    // The sequence number has not moved, but the length grew from 40 to 50 bytes, which tells this
    // packet apart from a repeated acknowledgement.
    EXPECT_EQ(send(packet(t), &wire), TYPE_COMPRESSED_TCP) << "data after an ack compresses";
}

TEST_F(Vj, TwoConversationsAndASmallSlotTable)
{
    // The argument is the highest id, not a count, which is why 16 is refused below for a table of
    // 16. The refused calls come after this one, so the last check also relies on them leaving the
    // limit of two slots in place.
    ASSERT_EQ(sl_compress_setup(&tx_, 1), 0) << "ids 0 and 1";
    ASSERT_EQ(sl_compress_setup(&rx_, -1), 0);
    EXPECT_EQ(sl_compress_setup(&tx_, 16), -1) << "the table has 16 slots";
    EXPECT_EQ(sl_compress_setup(&tx_, -2), -1);
    Tcp a, b, c;
    a.data = b.data = c.data = 20;
    b.sport = 2000;
    c.sport = 3000;
    std::vector<uint8_t> ids;
    // Pointers let each conversation keep its own progress. Sequence numbers advance by the 20
    // bytes just sent, so the second packets of a and b compress, while c arrives as a new
    // connection.
    for (Tcp *t : {&a, &b, &a, &b, &c}) {
        Bytes p = packet(*t);
        Bytes wire;
        // With cid 0 the id is sent in every compressed packet, even when the connection is the
        // same as last time; the test reads it from wire[1].
        unsigned type = send(p, &wire, 0);
        if (type == TYPE_UNCOMPRESSED_TCP)
            ids.push_back(wire[9]);
        else
            ids.push_back(wire[1]);   // mask with C (the switch is 0), then the id
        EXPECT_EQ(receive(wire, type), p);
        t->seq += 20;
        t->id++;
    }
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[3]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_LT(ids[4], 2) << "a third conversation takes the oldest of the two slots";
}

TEST_F(Vj, TheReceiverRefusesWhatItCannotRebuild)
{
    // Each row starts from a fresh receiver and must raise exactly one counter: tossed or errorin.
    // In "48 00 12 34 00 01" the mask announces an id and a sequence delta; the delta's leading 00
    // promises two more bytes, but one follows.
    struct row {
        const char *what;
        const char *bytes;
        unsigned type;
        bool tossed;
        bool fill;   // slot 0 filled first by an uncompressed packet
    } rows[] = {
        {"a compressed packet without its id after start", "0f 12 34", TYPE_COMPRESSED_TCP, true, false},
        {"an id of 16", "", TYPE_UNCOMPRESSED_TCP, false, false},
        {"a slot never filled", "4f 03 12 34", TYPE_COMPRESSED_TCP, false, false},
        {"a header cut in its delta", "48 00 12 34 00 01", TYPE_COMPRESSED_TCP, false, true},
        {"a header cut in its checksum", "40 00 12", TYPE_COMPRESSED_TCP, false, true},
        {"another type", "00", TYPE_ERROR, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sl_compress_init(&rx_);
        if (r.fill) {
            Bytes first = packet(Tcp{});
            // The protocol byte carries the connection id in an uncompressed packet, so this fills
            // slot 0, the id used by the two cut headers.
            first[9] = 0;
            ASSERT_FALSE(receive(first, TYPE_UNCOMPRESSED_TCP).empty());
        }
        Bytes wire;
        if (r.type == TYPE_UNCOMPRESSED_TCP) {
            wire = packet(Tcp{});
            // One past the last valid id, 15; the rest of the packet is well formed, so the id is
            // the reason for the refusal.
            wire[9] = 16;
        } else {
            for (const char *c = r.bytes; *c != '\0';) {
                if (*c == ' ') {
                    c++;
                    continue;
                }
                wire.push_back(static_cast<uint8_t>(std::stoi(std::string(c, 2), nullptr, 16)));
                c += 2;
            }
        }
        EXPECT_TRUE(receive(wire, r.type).empty());
        EXPECT_EQ(rx_.stats.vjs_tossed, r.tossed ? 1u : 0u);
        EXPECT_EQ(rx_.stats.vjs_errorin, r.tossed ? 0u : 1u);
        if (r.fill) {
            EXPECT_EQ(rx_.stats.vjs_uncompressedin, 1u);
        }
        EXPECT_TRUE(rx_.flags & SLF_TOSS) << "what follows is tossed until an id comes";
    }
    // A reported line error tosses too, until an uncompressed packet names its connection.
    sl_compress_init(&rx_);
    sl_compress_init(&tx_);
    Tcp t;
    t.data = 10;
    Bytes wire;
    ASSERT_EQ(send(packet(t), &wire), TYPE_UNCOMPRESSED_TCP);
    ASSERT_FALSE(receive(wire, TYPE_UNCOMPRESSED_TCP).empty());
    t.seq += 10;
    t.id++;
    // Sent with cid 1, so it carries no id. That is what makes it unusable after the error,
    // although its bytes are intact and the slot is still filled.
    ASSERT_EQ(send(packet(t), &wire), TYPE_COMPRESSED_TCP);
    EXPECT_EQ(sl_uncompress_tcp(nullptr, 0, TYPE_ERROR, &rx_), 0u);
    EXPECT_TRUE(receive(wire, TYPE_COMPRESSED_TCP).empty()) << "tossed after the error";
    EXPECT_EQ(rx_.stats.vjs_tossed, 1u);
}

}  // namespace

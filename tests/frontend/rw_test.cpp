// Read and write messages through hand-made frames from real clients to a stack in a child
// process (fixture datagram sockets): the reply of every read form against bytes written out
// from the layouts, writes of every form, data taken into the send without a copy, writes that
// claim more than they send, and refused forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "stack_child.h"
#include "frames.h"
#include "fixture_proto.h"
#include "fx_env.h"
#include "sys/frontend/rw_msg.h"

namespace {

using bytes = std::vector<uint8_t>;
using fe_test::conn_id;
using fe_test::frame;
using fe_test::fx_addr;
using fe_test::raw_client;

// Socket buffers large enough for the largest write of these tests (100000 bytes).
void with_stack(const std::function<void()> &scenario)
{
    int status = stack_test::run_stack({"-t", "1"}, [&scenario] {
        fe_test::fx_attach();
        stack_test::in_stack([] { fixture::knobs.sendspace = fixture::knobs.recvspace = 200000; });
        scenario();
    });
    EXPECT_EQ(status, 0);
}

// Two datagram sockets of the fixture family, bound to "alice" and "bob", a pair.
struct two_sockets {
    fe_test::fx_socket a;
    raw_client b{fe_test::kFxPath};
    two_sockets()
    {
        a = fe_test::fx_open(fe_test::kDgram);
        EXPECT_EQ(a.open, 0);
        conn_id id = fe_test::conn_of(*a.c);
        EXPECT_EQ(b.send(fe_test::openfd_frame(1, id.pid, id.scoid, id.coid)), 0);
        EXPECT_EQ(a.c->send(fe_test::bind_frame("alice")), 0);
        EXPECT_EQ(b.send(fe_test::bind_frame("bob")), 0);
    }
    raw_client &ac() { return *a.c; }
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }
bytes fill(size_t n, uint8_t v) { return bytes(n, v); }
bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
bytes head(const raw_client &c, size_t n) { return bytes(c.reply().begin(), c.reply().begin() + long(n)); }

// Where two byte strings first differ (their length when one is the other's beginning).
size_t first_difference(const bytes &a, const bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return i;
}

// The fixture's address of "alice": length 8, family 31, a zero, the name.
const bytes kAlice = {8, 31, 0, 'a', 'l', 'i', 'c', 'e'};

frame write_plain(const std::string &data)
{
    frame f = fe_test::io_header(0x102, int32_t(data.size()), 0);
    f.bytes(data.data(), data.size());
    return f;
}

frame write_to(const std::string &to, const std::string &data)
{
    bytes addr = fx_addr(to);
    frame f = fe_test::io_header(0x102, int32_t(data.size()), 3);
    f.u16(0).u16(uint16_t(addr.size())).bytes(addr.data(), addr.size()).bytes(data.data(), data.size());
    return f;
}

frame read_from(int32_t nbytes, uint16_t flags, uint16_t room)
{
    return fe_test::io_header(0x101, nbytes, 3).u16(flags).u16(room);
}

// Form 3: the address length at 0, the address at 2 (zero-padded to a room up to 255 bytes
// larger), the data behind the room; with a room 256 or more larger, the data is written first
// and the reply holds only the length and the address.
TEST(ReadForms, AddressFormReplies)
{
    with_stack([] {
        two_sockets s;
        struct {
            uint16_t room;
            bytes want;        // the client's reply buffer from offset 0
        } cases[] = {
            {8, cat({le16(8), kAlice, text("one")})},
            {24, cat({le16(8), kAlice, fill(16, 0), text("one")})},
            {263, cat({le16(8), kAlice, fill(255, 0), text("one")})},
            {264, cat({le16(8), kAlice, fill(256, 0xee), text("one")})},
            {308, cat({le16(8), kAlice, fill(300, 0xee), text("one")})},
            {0, cat({le16(0), text("one")})},
        };
        for (const auto &c : cases) {
            ASSERT_EQ(s.ac().send(write_to("bob", "one")), 3);
            ASSERT_EQ(s.b.send(read_from(100, 0, c.room), 400), 3) << "room " << c.room;
            EXPECT_EQ(head(s.b, c.want.size()), c.want) << "room " << c.room;
        }
    });
}

// Forms 4 and 7: the header (8 or 20 bytes), the name, the control behind the name room, data
// behind the control room.
TEST(ReadForms, MessageFormReplies)
{
    with_stack([] {
        two_sockets s;
        ASSERT_EQ(s.ac().send(write_to("bob", "two")), 3);
        frame r4 = fe_test::io_header(0x101, 100, 4).u16(0).u16(0).u16(8).u16(0);
        ASSERT_EQ(s.b.send(r4, 64), 3);
        EXPECT_EQ(head(s.b, 19), cat({le16(0x101), le16(0), le16(8), le16(0), kAlice, text("two")}));

        // A name room larger than the name: the reply is the header and the name, the data
        // goes behind the room.
        ASSERT_EQ(s.ac().send(write_to("bob", "six")), 3);
        frame r4b = fe_test::io_header(0x101, 100, 4).u16(0).u16(0).u16(12).u16(0);
        ASSERT_EQ(s.b.send(r4b, 64), 3);
        EXPECT_EQ(head(s.b, 23), cat({le16(0x101), le16(0), le16(8), le16(0), kAlice, fill(4, 0xee), text("six")}));

        // No name room: no name.
        ASSERT_EQ(s.ac().send(write_to("bob", "ten")), 3);
        frame r4c = fe_test::io_header(0x101, 100, 4).u16(0).u16(0).u16(0).u16(0);
        ASSERT_EQ(s.b.send(r4c, 64), 3);
        EXPECT_EQ(head(s.b, 11), cat({le16(0x101), le16(0), le16(0), le16(0), text("ten")}));

        ASSERT_EQ(s.ac().send(write_to("bob", "seven")), 5);
        frame r7 = fe_test::io_header(0x101, 100, 7).u32(0).u32(8).u32(0).u32(0);
        ASSERT_EQ(s.b.send(r7, 64), 5);
        const auto &r = s.b.reply();
        EXPECT_EQ(head(s.b, 12), cat({le32(0), le32(8), le32(0)}));
        EXPECT_EQ(fe_test::get32(r, 12), 0u) << "no control room: no control total";
        EXPECT_EQ(bytes(r.begin() + 20, r.begin() + 33), cat({kAlice, text("seven")}));
    });
}

// A message written with control data is read back with it: whole when the control room
// holds it, cut (MSG_CTRUNC, the total of all control still reported) when it does not.
TEST(ReadForms, ControlDataAndItsTruncation)
{
    with_stack([] {
        two_sockets s;
        bytes ctl = cat({le32(16), le32(0xffff), le32(0x40), text("ctl!")});
        auto send_with_control = [&](const std::string &data) {
            bytes to = fx_addr("bob");
            frame w = fe_test::io_header(0x102, int32_t(data.size()), 4);
            w.u16(0).u16(0).u16(uint16_t(to.size())).u16(uint16_t(ctl.size()));
            w.bytes(to.data(), to.size()).bytes(ctl.data(), ctl.size()).bytes(data.data(), data.size());
            return s.ac().send(w);
        };
        ASSERT_EQ(send_with_control("data"), 4);
        frame r7 = fe_test::io_header(0x101, 100, 7).u32(0).u32(8).u32(16).u32(0);
        ASSERT_EQ(s.b.send(r7, 128), 4);
        const auto &r = s.b.reply();
        EXPECT_EQ(fe_test::get32(r, 4), 8u);
        EXPECT_EQ(fe_test::get32(r, 8), 16u);
        EXPECT_EQ(fe_test::get32(r, 12), 16u);
        EXPECT_EQ(bytes(r.begin() + 20, r.begin() + 48), cat({kAlice, ctl, text("data")}));

        ASSERT_EQ(send_with_control("more"), 4);
        frame cut = fe_test::io_header(0x101, 100, 7).u32(0).u32(8).u32(8).u32(0);
        ASSERT_EQ(s.b.send(cut, 128), 4);
        EXPECT_TRUE(fe_test::get32(s.b.reply(), 0) & 0x20u) << "MSG_CTRUNC";
        EXPECT_EQ(fe_test::get32(s.b.reply(), 12), 16u) << "the total is reported";
        EXPECT_EQ(bytes(s.b.reply().begin() + 36, s.b.reply().begin() + 40), text("more"));
    });
}

TEST(WriteForms, EveryFormSendsItsData)
{
    with_stack([] {
        two_sockets s;
        ASSERT_EQ(s.ac().send(write_plain("plain")), 5);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 100, 0), 100), 5);
        EXPECT_EQ(head(s.b, 5), text("plain"));
        bytes to = fx_addr("bob");
        frame w4 = fe_test::io_header(0x102, 4, 4).u16(0).u16(0).u16(uint16_t(to.size())).u16(0);
        w4.bytes(to.data(), to.size()).bytes("four", 4);
        ASSERT_EQ(s.ac().send(w4), 4);
        ASSERT_EQ(s.b.send(read_from(100, 0, 8), 100), 4);
        EXPECT_EQ(head(s.b, 14), cat({le16(8), kAlice, text("four")}));
        // An address that nobody is bound to.
        EXPECT_EQ(s.ac().send(write_to("nobody", "x")), -ECONNREFUSED);
    });
}

struct refused_case {
    const char *label;
    frame msg;
    long want;
};

// Forms that are not served, counts that are negative, and fields that did not come with the
// message get an error, and the connection goes on working.
TEST(WriteForms, RefusedForms)
{
    with_stack([] {
        two_sockets s;
        const refused_case cases[] = {
            {"write form 5", fe_test::io_header(0x102, 1, 5).u64(0).u8('x'), -ESPIPE},
            {"read form 5", fe_test::io_header(0x101, 1, 5).u64(0), -ESPIPE},
            {"write form 7", fe_test::io_header(0x102, 1, 7).u32(0).u32(0).u32(0).u32(0), -ENOSYS},
            {"read form 2", fe_test::io_header(0x101, 1, 2), -ENOSYS},
            {"write form 1", fe_test::io_header(0x102, 1, 1).u8('x'), -ENOSYS},
            {"negative write", fe_test::io_header(0x102, -1, 0), -EINVAL},
            {"negative sendto", fe_test::io_header(0x102, -5, 3).u16(0).u16(0), -EINVAL},
            {"negative read", fe_test::io_header(0x101, -1, 0), -EINVAL},
            {"negative recvfrom", read_from(-2, 0, 8), -EINVAL},
            {"address past the message", fe_test::io_header(0x102, 1, 3).u16(0).u16(400).u8('x'), -EMSGSIZE},
            {"address past the buffer", fe_test::io_header(0x102, 1, 3).u16(0).u16(4000), -EMSGSIZE},
            {"recvfrom fields missing", fe_test::io_header(0x101, 10, 3), -EMSGSIZE},
            {"recvmsg fields missing", fe_test::io_header(0x101, 10, 7).u32(0), -EMSGSIZE},
            {"recvmsg rooms past the buffer", fe_test::io_header(0x101, 10, 7).u32(0).u32(2000).u32(100).u32(0),
             -EMSGSIZE},
        };
        for (const auto &c : cases)
            EXPECT_EQ(s.ac().send(c.msg, 64), c.want) << c.label;
        ASSERT_EQ(s.ac().send(write_plain("still")), 5);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 100, 0), 100), 5);
        EXPECT_EQ(head(s.b, 5), text("still"));
    });
}

struct rw_stats stats_now()
{
    struct rw_stats st{};
    stack_test::in_stack([&st] { rw_stats_get(&st); });
    return st;
}

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(seed + i % 23);
    return s;
}

// The clusters a write arrived in are the datagram: an 8000-byte write is four clusters
// (2020 bytes in the first, 2048 in two more, 1884 in the last), none copied; a small one
// moves into an mbuf of its own.
TEST(WriteZeroCopy, ClustersBecomeTheData)
{
    with_stack([] {
        two_sockets s;
        std::string big = pattern(8000, 'A');
        struct rw_stats before = stats_now();
        ASSERT_EQ(s.ac().send(write_plain(big)), 8000);
        struct rw_stats after = stats_now();
        EXPECT_EQ(after.clusters_taken - before.clusters_taken, 4u);
        EXPECT_EQ(after.inline_bytes, before.inline_bytes);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 9000, 0), 9000), 8000);
        EXPECT_EQ(first_difference(head(s.b, 8000), text(big)), 8000u)
            << std::string(s.b.reply().begin() + 2010, s.b.reply().begin() + 2060) << " | " << big.substr(2010, 50);

        before = after;
        ASSERT_EQ(s.ac().send(write_plain("tiny")), 4);
        after = stats_now();
        EXPECT_EQ(after.inline_pieces - before.inline_pieces, 1u);
        EXPECT_EQ(after.inline_bytes - before.inline_bytes, 4u);
        EXPECT_EQ(after.clusters_taken, before.clusters_taken);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 100, 0), 100), 4);
        EXPECT_EQ(head(s.b, 4), text("tiny"));

        // Larger than the receive vector: the rest is read from the client.
        std::string huge = pattern(100000, 'a');
        ASSERT_EQ(s.ac().send(write_plain(huge)), 100000);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 200000, 0), 200000), 100000);
        EXPECT_EQ(first_difference(head(s.b, 100000), text(huge)), 100000u);
    });
}

// A write that claims more bytes than it sends must not send what the clusters held before:
// the send fails, nothing reaches the peer, and the next write is whole.
TEST(WriteZeroCopy, AClaimBeyondWhatWasSentSendsNothingStale)
{
    with_stack([] {
        two_sockets s;
        std::string secret = pattern(6000, 'S');
        ASSERT_EQ(s.ac().send(write_plain(secret)), 6000);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 7000, 0), 7000), 6000);
        struct rw_stats before = stats_now();
        for (int32_t claim : {5000, 2500, 1000}) {
            frame liar = fe_test::io_header(0x102, claim, 0);
            liar.bytes("short", 5);
            EXPECT_LT(s.ac().send(liar), 0) << claim;
        }
        EXPECT_GE(stats_now().claims_clamped - before.claims_clamped, 2u);
        // Nothing is queued: a read that may not wait finds no datagram.
        EXPECT_EQ(s.b.send(read_from(7000, 0x80, 0), 7000), -EWOULDBLOCK);
        ASSERT_EQ(s.ac().send(write_plain("honest")), 6);
        ASSERT_EQ(s.b.send(fe_test::io_header(0x101, 7000, 0), 7000), 6);
        EXPECT_EQ(head(s.b, 6), text("honest"));
    });
}

} // namespace

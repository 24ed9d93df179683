// PF_KEY messages against a running key engine, from clients of its own PF_KEY sockets:
// malformed messages and their refusals (write errors, replies, counters), the SA messages,
// the policy messages, and who receives what.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "key_env.h"
#include "log_capture.h"
#include "plat/clib.h"
#include "stack_child.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/key_var.h"

using namespace key_test;
using pfk::Bytes;
using pfk::Message;
using pfk::Reply;
using pfk::Socket;
using stack_test::in_stack;

namespace {

// The counter is read in the stack's context and handed out through the captured local, which
// holds the value once in_stack() returns.
uint64_t stat_of(uint64_t pfkeystat::*field)
{
    uint64_t v = 0;
    in_stack([&] { v = pfkeystat.*field; });
    return v;
}

Bytes with_stray(Bytes b, size_t n)
{
    // The header's length field is left as it was, so the write is longer than the message claims
    // to be.
    b.resize(b.size() + n, 0);
    return b;
}

// Works on its own copy and overwrites in place, so the size stays the same and the offset plus
// the new bytes must lie inside the message. In a message, byte 0 is the version, 1 the type, 3
// the SA type, and 16 starts the first extension.
Bytes patched(Bytes b, size_t off, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t v : bytes)
        b[off++] = v;
    return b;
}

// The defaults name the SA that esp_add(0x1001) creates, so a test can add and then look up
// without repeating the addresses.
Message get_esp(const Bytes &src = kA, const Bytes &dst = kB, uint32_t spi = 0x1001)
{
    Message m(GET, ESP, 9, 1);
    m.sa(spi).address(X_SRC, src).address(X_DST, dst);
    return m;
}

// A refusal: the write fails with write_err and nothing comes back, or (write_err 0) the reply
// carries reply_err; the counter, when named, moves by one.
struct Refusal {
    const char *what;
    Bytes msg;
    int write_err;
    int reply_err;
    uint64_t pfkeystat::*counter;
};

TEST(KeyParse, MalformedMessagesAreRefusedAsTheirKindDemands)
{
    with_engine([] {
        Bytes v6 = pfk::sin6("2001:db8::1");
        // With the 4-byte extension header and the 16-byte message header this makes at least 2060
        // bytes.
        Bytes big(2040, 0);
        // Broken framing (lengths, extension types, duplicates) fails the write itself, while a
        // message that can be walked but asks for something wrong is answered with an error. For
        // example, patching {3, 0} at offset 16 makes the SA extension claim 24 bytes where only
        // 16 follow the header. Patching byte 1 of an address changes its family and leaves its
        // length right, so the family check is what refuses it.
        const Refusal rows[] = {
            {"a 12-byte write", Bytes{2, GET, 0, ESP, 2, 0, 0, 0, 0, 0, 0, 0}, EINVAL, 0, &pfkeystat::out_tooshort},
            {"length of 3 units over 40 bytes", with_stray(Message(GET, ESP).sa(1).bytes(3), 8), EINVAL, 0,
             &pfkeystat::out_invlen},
            {"a second source address", get_esp().address(X_SRC, kA).bytes(), EINVAL, 0, &pfkeystat::out_dupext},
            {"an extension of type 17", Message(GET, ESP).raw(X_KMPRIVATE, {0, 0, 0, 0}).bytes(), EINVAL, 0,
             &pfkeystat::out_invexttype},
            {"an extension of type 0", Message(GET, ESP).raw(0, {0, 0, 0, 0}).bytes(), EINVAL, 0,
             &pfkeystat::out_invexttype},
            {"an extension of type 26", Message(GET, ESP).raw(26, {0, 0, 0, 0}).bytes(), EINVAL, 0,
             &pfkeystat::out_invexttype},
            {"an extension of length 0", patched(Message(GET, ESP).sa(1).bytes(), 16, {0, 0}), EINVAL, 0,
             &pfkeystat::out_invlen},
            {"an extension past the end", patched(Message(GET, ESP).sa(1).bytes(), 16, {3, 0}), EINVAL, 0,
             &pfkeystat::out_invlen},
            {"a 16-byte address in a 32-byte extension",
             Message(GET, ESP).raw(X_SRC, [] {
                 // Protocol 255, prefix 32 and two reserved bytes come before the address. With
                 // the 4-byte extension header and 16 address bytes that is 24 bytes; filling the
                 // body to 28 makes the extension 32, more than its address accounts for.
                 Bytes b{255, 32, 0, 0};
                 Bytes a = pfk::sin4(192, 0, 2, 1);
                 b.insert(b.end(), a.begin(), a.end());
                 b.resize(28, 0);
                 return b;
             }()).bytes(),
             EINVAL, 0, &pfkeystat::out_invlen},
            {"an SA extension of 24 bytes", Message(GET, ESP).raw(X_SA, Bytes(20, 0)).bytes(), EINVAL, 0,
             &pfkeystat::out_invlen},
            {"a message longer than a cluster", Message(GET, ESP).raw(X_SENS, big).bytes(), ENOBUFS, 0, nullptr},
            {"version 1", patched(get_esp().bytes(), 0, {1}), 0, EINVAL, &pfkeystat::out_invver},
            {"message type 24", patched(get_esp().bytes(), 1, {24}), 0, EINVAL, &pfkeystat::out_invmsgtype},
            {"an IPv4 source with an IPv6 destination", get_esp(kA, v6).bytes(), 0, EINVAL, &pfkeystat::out_invaddr},
            {"upper-layer protocols that differ",
             Message(GET, ESP).sa(1).address(X_SRC, kA, 32, 6).address(X_DST, kB, 32, 17).bytes(), 0, EINVAL,
             &pfkeystat::out_invaddr},
            {"an IPv4 prefix of 33", Message(GET, ESP).sa(1).address(X_SRC, kA, 33).address(X_DST, kB).bytes(), 0,
             EINVAL, &pfkeystat::out_invaddr},
            {"addresses of family 1", get_esp(patched(kA, 1, {1}), patched(kB, 1, {1})).bytes(), 0, EAFNOSUPPORT,
             &pfkeystat::out_invaddr},
            {"GET without SA type", patched(get_esp().bytes(), 3, {0}), 0, EINVAL, &pfkeystat::out_invsatype},
            {"a policy add with SA type ESP",
             Message(SPDADD, ESP).address(X_SRC, kA).address(X_DST, kB).policy(0, 2).bytes(), 0, EINVAL,
             &pfkeystat::out_invsatype},
            {"SA type 5 (unsupported)", patched(get_esp().bytes(), 3, {5}), 0, EOPNOTSUPP, &pfkeystat::out_invsatype},
            {"SA type 4 (unknown)", patched(get_esp().bytes(), 3, {4}), 0, EINVAL, &pfkeystat::out_invsatype},
            {"an EXPIRE from a program", Message(EXPIRE, ESP).bytes(), 0, EINVAL, &pfkeystat::out_invmsgtype},
            {"a policy change", Message(PCHANGE, 0).bytes(), 0, EINVAL, &pfkeystat::out_invmsgtype},
            {"promiscuous mode 2", Message(PROMISC, 2).bytes(), 0, EINVAL, nullptr},
            {"a new NAT mapping without ports", Message(NAT_MAP, ESP).bytes(), 0, EINVAL, nullptr},
        };
        Socket s;
        ASSERT_GE(s.fd(), 0) << s.open_error();
        for (const Refusal &row : rows) {
            SCOPED_TRACE(row.what);
            // All rows share one stack, so the counters keep growing and only the difference
            // across a single write says anything.
            uint64_t before = row.counter != nullptr ? stat_of(row.counter) : 0;
            EXPECT_EQ(s.write(row.msg), row.write_err);
            // A message refused at the write must leave no reply behind, or the next row would
            // read it as its own.
            if (row.write_err != 0) {
                EXPECT_TRUE(s.quiet());
            } else {
                Reply r;
                ASSERT_TRUE(s.read(&r));
                EXPECT_EQ(r.error, row.reply_err);
                // The reply repeats the type that was sent, even a type the engine does not know,
                // such as 24.
                EXPECT_EQ(r.type, row.msg[1]);
                // Clears whatever else was queued, so that the next row reads its own answer.
                s.drain();
            }
            if (row.counter != nullptr) {
                EXPECT_EQ(stat_of(row.counter), before + 1);
            }
        }
    });
}

// ---- SA messages ---------------------------------------------------------------------------------

int call_error(Socket &s, const Bytes &m)
{
    Reply r;
    // No answer at all gives -1, which differs from success (0) and from the positive error
    // numbers a reply carries.
    if (!s.call(m, &r))
        return -1;
    return r.error;
}

TEST(KeySa, AddGetDeleteAndTheirAnswers)
{
    with_engine([] {
        // The second socket sends nothing; what it hears tells answers meant for everyone from
        // answers meant for the sender.
        Socket s, other;
        Reply r;
        ASSERT_TRUE(s.call(esp_add(0x1001).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_TRUE(r.whole);
        // The answer goes to every socket and never carries the keys.
        EXPECT_FALSE(r.has(X_AUTH) || r.has(X_ENC));
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SA, X_SRC, X_DST}));
        Reply seen;
        ASSERT_TRUE(other.read(&seen));
        EXPECT_EQ(seen.raw, r.raw);

        ASSERT_TRUE(s.call(get_esp().bytes(), &r));
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.spi(), 0x1001u);
        EXPECT_EQ(r.reserved, 1u) << "the SA's reference count";
        // The NAT-T extensions are expected here although esp_add() sets no ports: GET reports
        // them for every ESP SA of this kind.
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SA, X_SA2, X_CURRENT, X_SRC, X_DST, X_AUTH, X_ENC, X_NATTYPE,
                                                  X_NATSPORT, X_NATDPORT}));
        // The key bytes start at offset 8, behind the extension's length and type, the bit count
        // at offset 4 and two reserved bytes. 16 key bytes make the 128 bits checked next.
        Bytes enc(r.at(X_ENC).begin() + 8, r.at(X_ENC).end());
        EXPECT_EQ(enc, key16());
        EXPECT_EQ(r.u16(X_ENC, 4), 128u);
        // The SPI fills bytes 4 to 7 and the replay window byte 8, so the state is byte 9.
        EXPECT_EQ(r.at(X_SA)[9], 1u) << "mature";
        EXPECT_TRUE(other.quiet()) << "GET answers its sender only";

        // The same SPI towards the same destination cannot be added twice, and the first SA stays
        // in place for the DELETE that follows.
        EXPECT_EQ(call_error(s, esp_add(0x1001).bytes()), EEXIST);
        ASSERT_TRUE(s.call(Message(DELETE, ESP, 5).sa(0x1001).address(X_SRC, kA).address(X_DST, kB).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SA, X_SRC, X_DST}));
        EXPECT_EQ(call_error(s, get_esp().bytes()), ENOENT);
        EXPECT_EQ(call_error(s, Message(DELETE, ESP, 6).sa(0x1001).address(X_SRC, kA).address(X_DST, kB).bytes()),
                  ENOENT);
    });
}

// One SADB_ADD and the error its reply must carry; 0 means that the SA is accepted and shows up in
// the dump at the end.
struct AddCase {
    const char *what;
    Message msg;
    int error;
};

TEST(KeySa, AddChecksKeysAndAlgorithms)
{
    with_engine([] {
        // Leaves the keys out, since they are what most rows vary. The SPI doubles as the sequence
        // number, so each message has its own.
        auto base = [](uint8_t satype, uint32_t spi, uint8_t auth, uint8_t enc) {
            Message m(ADD, satype, spi, 1);
            m.sa(spi, 4, auth, enc).address(X_SRC, kA).address(X_DST, kB);
            return m;
        };
        // AES takes 64 to 256 key bits: 7 bytes are 56 bits and 33 bytes are 264, one step outside
        // at either end. An empty key is fine for the null cipher and refused for AES. The CPI
        // 0x10000 is the first value that no longer fits 16 bits.
        AddCase rows[] = {
            {"ESP without an encryption key", base(ESP, 0x2001, A_SHA1, E_AES).key(X_AUTH, key20()), EINVAL},
            {"ESP null with an empty key", base(ESP, 0x2002, A_SHA1, E_NULL).key(X_AUTH, key20()).key(X_ENC, {}), 0},
            {"ESP AES with an empty key", base(ESP, 0x2003, 0, E_AES).key(X_ENC, {}), EINVAL},
            {"AH with SPI 255", base(AH, 255, A_MD5, 0).key(X_AUTH, key16()), EINVAL},
            {"key bits beyond the extension", base(ESP, 0x2004, 0, E_AES).key(X_ENC, key16(), 256), EINVAL},
            {"AES with 7 key bytes", base(ESP, 0x2005, 0, E_AES).key(X_ENC, Bytes(7, 1)), EINVAL},
            {"AES with 33 key bytes", base(ESP, 0x2006, 0, E_AES).key(X_ENC, Bytes(33, 1)), EINVAL},
            {"HMAC-SHA1 with 16 key bytes", base(ESP, 0x2007, A_SHA1, E_AES).key(X_AUTH, key16()).key(X_ENC, key16()),
             EINVAL},
            {"3DES with 24 key bytes", base(ESP, 0x2008, A_MD5, E_3DES).key(X_AUTH, key16()).key(X_ENC, Bytes(24, 3)),
             0},
            {"an unknown cipher", base(ESP, 0x2009, 0, 99).key(X_ENC, key16()), EINVAL},
            {"an unknown authenticator", base(AH, 0x200a, 77, 0).key(X_AUTH, key16()), EINVAL},
            {"AH with a cipher", base(AH, 0x200b, A_MD5, E_AES).key(X_AUTH, key16()), EINVAL},
            {"AH with an encryption key", base(AH, 0x200c, A_MD5, 0).key(X_AUTH, key16()).key(X_ENC, key16()), EINVAL},
            {"HMAC-SHA256 with 32 bytes", base(AH, 0x200d, A_SHA256, 0).key(X_AUTH, Bytes(32, 5)), 0},
            {"a hard lifetime without a soft one",
             base(ESP, 0x200e, 0, E_AES).lifetime(X_HARD, 0, 10).key(X_ENC, key16()), EINVAL},
            {"IPComp deflate", base(IPCOMP, 0x300, 0, 2), 0},
            {"IPComp CPI above 16 bits", base(IPCOMP, 0x10000, 0, 2), EINVAL},
            {"IPComp with an authenticator", base(IPCOMP, 0x301, A_MD5, 2), EINVAL},
            {"an identity without its partner",
             base(ESP, 0x200f, 0, E_AES).key(X_ENC, key16()).raw(X_IDSRC, Bytes(12, 0)), EINVAL},
        };
        Socket s;
        for (AddCase &row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(call_error(s, row.msg.bytes()), row.error);
        }
        // Refused SAs are gone altogether: what remains are the accepted ones.
        std::vector<Reply> d = dump(s);
        std::vector<uint32_t> spis;
        for (const Reply &r : d)
            spis.push_back(r.spi());
        // The dump's order is not what is tested, so the SPIs are sorted before they are compared.
        std::sort(spis.begin(), spis.end());
        EXPECT_EQ(spis, (std::vector<uint32_t>{0x300, 0x2002, 0x2008, 0x200d}));
    });
}

TEST(KeySa, GetspiRangesDuplicatesAndUpdate)
{
    with_engine([] {
        Socket s;
        Reply r;
        Bytes lo = pfk::sin4(127, 0, 0, 1);
        auto getspi = [&](uint8_t satype, uint32_t seq, int min, int max, uint32_t pid = 1) {
            Message m(GETSPI, satype, seq, pid);
            m.address(X_SRC, kA).address(X_DST, lo);
            // A negative minimum leaves the range extension out and the engine falls back on its
            // default range. The maximum may be negative: 0xffffffff arrives as -1 and the cast
            // turns it back into 0xffffffff.
            if (min >= 0)
                m.spirange(static_cast<uint32_t>(min), static_cast<uint32_t>(max));
            return m.bytes();
        };
        // One SPI asked for: given once towards an own address, then refused.
        ASSERT_TRUE(s.call(getspi(ESP, 1, 1000, 1000), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.spi(), 1000u);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SA, X_SRC, X_DST}));
        EXPECT_EQ(call_error(s, getspi(ESP, 2, 1000, 1000)), EINVAL);
        // The whole 32-bit range, and a reversed one.
        ASSERT_TRUE(s.call(getspi(ESP, 3, 0, static_cast<int>(0xffffffff)), &r));
        EXPECT_EQ(r.error, 0);
        // The range starts at 0, but 0 must never be handed out as an SPI.
        EXPECT_NE(r.spi(), 0u);
        EXPECT_EQ(call_error(s, getspi(ESP, 4, 5000, 4000)), EINVAL);
        // IPComp's default range is clamped to 16 bits.
        ASSERT_TRUE(s.call(getspi(IPCOMP, 5, -1, 0), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_GE(r.spi(), 256u);
        EXPECT_LE(r.spi(), 65535u);
        // Every SPI of the range taken: refused, and no larval SA made.
        size_t before = dump(s).size();
        ASSERT_TRUE(s.call(getspi(ESP, 6, 1000, 1001), &r));
        uint32_t other = r.spi();
        EXPECT_EQ(other, 1001u);
        EXPECT_EQ(call_error(s, getspi(ESP, 7, 1000, 1001)), EINVAL);
        // Of the two requests only the one that got 1001 left a larval SA; the refused one added
        // nothing.
        EXPECT_EQ(dump(s).size(), before + 1);

        // UPDATE completes the larval SA of its own process only.
        auto update = [&](uint32_t spi, uint32_t pid, const Bytes &dst) {
            // The pid is a parameter because a larval SA belongs to the process that asked for it;
            // getspi() above asks as pid 1.
            Message m(UPDATE, ESP, 8, pid);
            m.sa(spi, 4, A_SHA1, E_AES).address(X_SRC, kA).address(X_DST, dst).key(X_AUTH, key20()).key(X_ENC,
                                                                                                         key16());
            return m.bytes();
        };
        // The refusal must leave the larval SA untouched, since the rightful owner completes it in
        // the next step.
        EXPECT_EQ(call_error(s, update(1000, 2, lo)), EINVAL) << "another pid";
        ASSERT_TRUE(s.call(update(1000, 1, lo), &r));
        EXPECT_EQ(r.error, 0);
        ASSERT_TRUE(s.call(Message(GET, ESP, 9).sa(1000).address(X_SRC, kA).address(X_DST, lo).bytes(), &r));
        EXPECT_EQ(r.at(X_SA)[9], 1u) << "mature";
        // An UPDATE that fails the maturity check answers with its error and takes the SA away.
        ASSERT_TRUE(s.call(getspi(ESP, 10, 100, 100), &r));
        // GETSPI gives out 100 when asked for exactly that, although an SA with so low an SPI
        // cannot become mature; the UPDATE below runs into this.
        EXPECT_EQ(r.spi(), 100u);
        EXPECT_EQ(call_error(s, update(100, 1, lo)), EINVAL);
        EXPECT_EQ(call_error(s, Message(GET, ESP, 11).sa(100).address(X_SRC, kA).address(X_DST, lo).bytes()), ENOENT);
        EXPECT_EQ(call_error(s, update(4242, 1, lo)), EINVAL) << "no such SA";
        EXPECT_EQ(call_error(s, update(1000, 1, kB)), ENOENT) << "no such head";
    });
}

TEST(KeySa, DeleteAllFlushDumpAndRegister)
{
    with_engine([] {
        Socket s;
        Reply r;
        for (uint32_t spi : {0x501u, 0x502u, 0x503u})
            ASSERT_EQ(call_error(s, esp_add(spi, spi).bytes()), 0);
        // This SA runs the other way, so deleting everything from kA to kB must leave it alone.
        ASSERT_EQ(call_error(s, esp_add(0x504, 4, kB, kA).bytes()), 0);
        std::vector<Reply> d = dump(s, DUMP, ESP);
        ASSERT_EQ(d.size(), 4u);
        // Sequences count down to 0 at the last record, here 3, 2, 1, 0, which is how dump() knows
        // where to stop. The pid is the 77 that dump() sends, not the 4242 that added the SAs.
        for (size_t i = 0; i < d.size(); i++) {
            EXPECT_EQ(d[i].seq, 3 - i);
            EXPECT_EQ(d[i].pid, 77u);
        }
        EXPECT_EQ(dump(s, DUMP, AH).front().error, ENOENT);
        // DELETE without an SA: every SA between the pair.
        ASSERT_TRUE(s.call(Message(DELETE, ESP, 20).address(X_SRC, kA).address(X_DST, kB).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SRC, X_DST}));
        d = dump(s);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].spi(), 0x504u);
        // FLUSH of every type: nothing left, and the heads go at the next timer pass.
        freeze_clock();
        // The clock stands still by now, so no timer pass can remove the heads between the flush
        // and the check that they are still there.
        ASSERT_TRUE(s.call(Message(FLUSH, 0, 21).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        // A FLUSH answer is the bare 16-byte header without extensions.
        EXPECT_EQ(r.raw.size(), 16u);
        EXPECT_EQ(dump(s).front().error, ENOENT);
        bool heads = false;
        in_stack([&] { heads = sahtree != nullptr; });
        EXPECT_TRUE(heads);
        // Flushed SAs are gone at once but their empty heads wait for the timer, so the tree
        // empties only when time moves on.
        advance(2);
        in_stack([&] { heads = sahtree != nullptr; });
        EXPECT_FALSE(heads);

        ASSERT_TRUE(s.call(Message(REGISTER, ESP, 22).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        ASSERT_TRUE(r.has(X_SUPAUTH) && r.has(X_SUPENC));
        std::vector<uint8_t> auth, enc;
        // An 8-byte header comes first, then one 8-byte record per algorithm: its number in byte
        // 0, the IV length in byte 1, and the smallest and largest key sizes in bits at offsets 2
        // and 4.
        for (size_t off = 8; off + 8 <= r.at(X_SUPAUTH).size(); off += 8)
            auth.push_back(r.at(X_SUPAUTH)[off]);
        for (size_t off = 8; off + 8 <= r.at(X_SUPENC).size(); off += 8) {
            enc.push_back(r.at(X_SUPENC)[off]);
            if (r.at(X_SUPENC)[off] == E_AES) {
                EXPECT_EQ(r.at(X_SUPENC)[off + 1], 16u) << "AES's IV length";
                EXPECT_EQ(r.u16(X_SUPENC, off + 2), 64u);
                EXPECT_EQ(r.u16(X_SUPENC, off + 4), 256u);
            }
        }
        // The lists are compared in order, so an algorithm added to or moved within the engine's
        // tables shows up here.
        EXPECT_EQ(auth, (std::vector<uint8_t>{2, 3, 5, 6, 7, 8, 9}));
        EXPECT_EQ(enc, (std::vector<uint8_t>{2, 3, 6, 7, 11, 12, 250}));
        // A socket can register for a type once; the second try is refused and the first
        // registration stands.
        EXPECT_EQ(call_error(s, Message(REGISTER, ESP, 23).bytes()), EEXIST);
    });
}

// ---- delivery ------------------------------------------------------------------------------------

// What each socket received: message types in order.
std::vector<uint8_t> types_read(Socket &s)
{
    std::vector<uint8_t> out;
    Reply r;
    // Reading goes on until a read times out, so the socket is empty afterwards and the next call
    // sees only newer messages.
    while (s.read(&r, 300))
        out.push_back(r.type);
    return out;
}

TEST(KeySocket, DeliveryToOneAllAndRegisteredSockets)
{
    with_engine([] {
        // The capture has to exist before the drop is provoked further down, or the console line
        // checked at the end would be missed.
        korvan_test::LogCapture log;
        Socket a, b, c;
        Reply r;
        ASSERT_TRUE(b.call(Message(REGISTER, ESP, 1).bytes(), &r));
        // Emptied so that the checks below count only what is sent from here on.
        a.drain();
        c.drain();
        // A registers: A and B (registered) hear it, C does not.
        ASSERT_TRUE(a.call(Message(REGISTER, ESP, 2).bytes(), &r));
        EXPECT_EQ(types_read(b), std::vector<uint8_t>{REGISTER});
        EXPECT_TRUE(c.quiet());
        // ADD: everyone; GET: only the sender.
        ASSERT_TRUE(a.call(esp_add(0x700).bytes(), &r));
        EXPECT_EQ(types_read(b), std::vector<uint8_t>{ADD});
        EXPECT_EQ(types_read(c), std::vector<uint8_t>{ADD});
        ASSERT_TRUE(a.call(get_esp(kA, kB, 0x700).bytes(), &r));
        EXPECT_TRUE(b.quiet() && c.quiet());

        // A promiscuous socket gets a wrapped copy of everything delivered, GET answers with
        // their keys included (it is a superuser's socket like every other).
        Socket d;
        // In this message the SA type field is the switch: 1 turns promiscuous mode on, and a
        // value such as 2 is refused.
        ASSERT_TRUE(d.call(Message(PROMISC, 1, 3).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        // Turning the mode on may have reached the others too, so they are emptied before the GET
        // whose copies are counted.
        a.drain();
        b.drain();
        c.drain();
        ASSERT_TRUE(a.call(get_esp(kA, kB, 0x700).bytes(), &r));
        Reply w;
        ASSERT_TRUE(d.read(&w));
        EXPECT_EQ(w.type, PROMISC);
        // The length counts units of 8 bytes and covers the 16-byte wrapping header plus the whole
        // message inside, whose own header stays unchanged.
        EXPECT_EQ(size_t(w.len) * 8, 16 + r.raw.size());
        EXPECT_EQ(w.raw.size(), 16 + r.raw.size());
        EXPECT_EQ(Bytes(w.raw.begin() + 16, w.raw.end()), r.raw);
        // A message to pass on carries a whole message behind its header, which does not walk as
        // extensions: the write is refused, so no socket can forge the engine's messages.
        Bytes inner = Message(SPDEXPIRE, 0, 99).bytes();
        Message outer(PROMISC, 0, 4);
        Bytes msg = outer.bytes();
        msg.insert(msg.end(), inner.begin(), inner.end());
        // Byte 4 is the low byte of the length on a little-endian host: 16 outer and 16 inner
        // bytes make 4 units. Without this the length mismatch alone would refuse the write, and
        // the walk over the inner message would go untested.
        msg[4] = static_cast<uint8_t>(msg.size() / 8);
        EXPECT_EQ(d.write(msg), EINVAL);
        EXPECT_TRUE(c.quiet());
        a.drain();
        b.drain();
        c.drain();
        d.drain();

        // A registered socket already holding more than the limit misses registered
        // deliveries, and the console says so.
        in_stack([] { key_registered_sb_max = 8; });
        // Sent with write() so that B is left alone: its unread copy of this ADD is longer than
        // the 8 bytes now allowed, which puts B over the limit for the REGISTER that follows.
        ASSERT_EQ(a.write(esp_add(0x701).bytes()), 0);   // unread copies queue on B
        ASSERT_TRUE(a.call(Message(REGISTER, AH, 5).bytes(), &r));
        // The ADD went to every socket and was not held back; only the REGISTER, delivered to
        // registered sockets, is missing.
        EXPECT_EQ(types_read(b), std::vector<uint8_t>{ADD});
        // Put back at once, because the registrations below are delivered under the same limit.
        in_stack([] { key_registered_sb_max = 1638400; });

        // Closing a socket takes its registrations away.
        ASSERT_TRUE(b.call(Message(REGISTER, AH, 6).bytes(), &r));
        // Walks the type's list in the stack's context, where no registration can change under it;
        // each entry is one registered socket.
        auto regs_of = [](int satype) {
            int n = 0;
            in_stack([&] {
                for (struct reg *g = regtree[satype]; g != nullptr; g = g->reg_next)
                    n++;
            });
            return n;
        };
        // A and B hold both types; the sockets C and D never registered.
        EXPECT_EQ(regs_of(ESP), 2);
        EXPECT_EQ(regs_of(AH), 2);
        {
            // The socket lives only in this block, so leaving it closes the descriptor and should
            // drop its entry.
            Socket gone;
            ASSERT_TRUE(gone.call(Message(REGISTER, IPCOMP, 7).bytes(), &r));
            EXPECT_EQ(regs_of(IPCOMP), 1);
        }
        // The test does not rely on the entry being gone as soon as the socket closes, so it polls
        // instead of looking once.
        EXPECT_TRUE(stack_test::eventually([&] { return regs_of(IPCOMP) == 0; }));
        EXPECT_TRUE(log.contains("keysock: registered sendup dropped")) << log.text();
    });
}

// ---- policy messages -------------------------------------------------------------------------

Bytes net4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return pfk::sin4(a, b, c, d); }

// Every policy made here has the same two /24 networks, so two of them collide unless the
// direction or the upper-layer protocol differs. The defaults give an outbound ipsec policy for
// any protocol.
Message spd(uint8_t type, const Bytes &reqs, uint8_t dir = 2, uint16_t ptype = 2, uint32_t seq = 1, uint8_t ulp = 255)
{
    Message m(type, 0, seq, 3);
    m.policy(ptype, dir, reqs)
        .address(X_SRC, net4(192, 0, 2, 0), 24, ulp)
        .address(X_DST, net4(198, 51, 100, 0), 24, ulp);
    return m;
}

// Protocol 50 is ESP and mode 1 is transport, which needs no end-points; without them a request is
// 8 bytes long.
Bytes esp_transport(uint8_t level = 2, uint16_t reqid = 0) { return pfk::request(50, 1, level, reqid); }

TEST(KeySpd, AddUpdateRequestsAndRefusals)
{
    with_engine([] {
        Socket s, other;
        Reply r;
        ASSERT_TRUE(s.call(spd(SPDADD, esp_transport()).bytes(), &r));
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_POLICY, X_SRC, X_DST}));
        // The policy's id is the 32-bit value at offset 8 of the extension, behind type and
        // direction.
        uint32_t first = r.u32(X_POLICY, 8);
        EXPECT_EQ(first, 1u);
        ASSERT_TRUE(other.read(&r));
        EXPECT_EQ(r.type, SPDADD) << "policy answers go to every socket";
        EXPECT_EQ(call_error(s, spd(SPDADD, esp_transport()).bytes()), EEXIST);
        ASSERT_TRUE(s.call(spd(SPDUPDATE, esp_transport()).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        // The update replaces the policy rather than changing it in place, hence the new id; the
        // dump of one record shows that the old one is gone.
        EXPECT_NE(r.u32(X_POLICY, 8), first);
        std::vector<Reply> d = dump(s, SPDDUMP);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].u32(X_POLICY, 8), r.u32(X_POLICY, 8));

        // Unique level: reqid 0 and reqids past the manual range get automatic ones.
        Bytes reqs = pfk::request(50, 1, 3, 0);
        // 20000 lies past the range that may be set by hand, so the engine does not keep it.
        Bytes r2 = pfk::request(51, 1, 3, 20000);
        reqs.insert(reqs.end(), r2.begin(), r2.end());
        // Direction 1 keeps this policy apart from the outbound one with the same networks, which
        // would otherwise answer EEXIST.
        ASSERT_TRUE(s.call(spd(SPDADD, reqs, 1).bytes(), &r));
        ASSERT_EQ(r.error, 0);
        // Requests start at offset 16 and take 8 bytes each, with the reqid at offset 6 of each.
        // The two get consecutive numbers, 16385 and 16386.
        EXPECT_EQ(r.u16(X_POLICY, 16 + 6), 16385u);
        EXPECT_EQ(r.u16(X_POLICY, 24 + 6), 16386u);

        Bytes v6 = pfk::sin6("2001:db8::1");
        // The adds use protocol 17, which no installed policy has, so a refusal cannot come from a
        // duplicate selector. In the patched requests a length disagrees with the bytes present:
        // the source address claims 28 bytes where 8 follow the request's header, and the other
        // request claims 24 while holding 8. The id 999 was never given out.
        struct {
            const char *what;
            Message msg;
            int error;
        } rows[] = {
            {"protocol 4", spd(SPDADD, pfk::request(4, 1, 2), 1, 2, 11, 17), EPROTONOSUPPORT},
            {"direction 0", spd(SPDADD, esp_transport(), 0, 2, 12, 17), EINVAL},
            {"direction 3", spd(SPDADD, esp_transport(), 3, 2, 13, 17), EINVAL},
            {"mode 3", spd(SPDADD, pfk::request(50, 3, 2), 1, 2, 14, 17), EINVAL},
            {"level 4", spd(SPDADD, pfk::request(50, 1, 4), 1, 2, 15, 17), EINVAL},
            {"an ipsec policy without requests", spd(SPDADD, {}, 1, 2, 16, 17), EINVAL},
            {"policy type bypass", spd(SPDADD, {}, 1, 4, 17, 17), EINVAL},
            {"policy type 9", spd(SPDADD, {}, 1, 9, 18, 17), EINVAL},
            {"a request whose source claims 28 bytes in a 16-byte record",
             spd(SPDADD, patched(pfk::request(50, 2, 2, 0, Bytes(8, 0)), 8, {28, 2}), 1, 2, 19, 17), EINVAL},
            {"a request of 8 bytes claiming 24",
             spd(SPDADD, patched(pfk::request(50, 1, 2), 0, {24}), 1, 2, 20, 17), EINVAL},
            {"tunnel end-points of family 1",
             spd(SPDADD, pfk::request(50, 2, 2, 0, patched(kA, 1, {1}), patched(kB, 1, {1})), 1, 2, 21, 17), EINVAL},
            {"tunnel end-points of the other family",
             spd(SPDADD, pfk::request(50, 2, 2, 0, v6, v6), 1, 2, 22, 17), EINVAL},
            {"a policy delete of no policy",
             Message(SPDDELETE, 0, 23, 3).policy(2, 1).address(X_SRC, kA).address(X_DST, kB), EINVAL},
            {"a policy get of no id", Message(SPDGET, 0, 24).policy(0, 0, {}, 999), ENOENT},
            {"a policy delete of no id", Message(SPDDELETE2, 0, 25).policy(0, 0, {}, 999), EINVAL},
            {"a policy flush with an extension", Message(SPDFLUSH, 0, 26).policy(0, 0), EINVAL},
        };
        for (auto &row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(call_error(s, row.msg.bytes()), row.error);
        }
        EXPECT_EQ(dump(s, SPDDUMP).size(), 2u) << "nothing refused was installed";

        // A tunnel policy's end-points come back as they were given.
        Bytes tun = pfk::request(50, 2, 2, 0, kA, kB);
        // Other networks than spd() uses, with unequal prefixes, so that swapping the two
        // addresses would show in the answer.
        Message m(SPDADD, 0, 31, 3);
        m.policy(2, 2, tun).address(X_SRC, net4(10, 0, 0, 0), 8).address(X_DST, net4(10, 1, 0, 0), 16);
        ASSERT_TRUE(s.call(m.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        uint32_t id = r.u32(X_POLICY, 8);
        ASSERT_TRUE(s.call(Message(SPDGET, 0, 32).policy(0, 0, {}, id).bytes(), &r));
        ASSERT_EQ(r.error, 0);
        // Behind the 16-byte policy header the request comes back byte for byte, end-points
        // included.
        EXPECT_EQ(Bytes(r.at(X_POLICY).begin() + 16, r.at(X_POLICY).end()), tun);
        // The prefix length is byte 5 of an address extension, after the length, the type and the
        // protocol.
        EXPECT_EQ(r.at(X_SRC)[5], 8u);
        EXPECT_EQ(r.at(X_DST)[5], 16u);
        // Four policies dump as sequences 3, 2, 1, 0.
        Message discard(SPDADD, 0, 33, 3);
        // Type 0 needs no requests, unlike an ipsec policy, whose empty list was refused above.
        discard.policy(0, 2).address(X_SRC, net4(203, 0, 113, 0), 24).address(X_DST, net4(198, 51, 100, 0), 24);
        ASSERT_EQ(call_error(s, discard.bytes()), 0);
        d = dump(s, SPDDUMP);
        ASSERT_EQ(d.size(), 4u);
        for (size_t i = 0; i < d.size(); i++)
            EXPECT_EQ(d[i].seq, 3 - i);
        // Delete by id and by selector, then flush.
        ASSERT_EQ(call_error(s, Message(SPDDELETE2, 0, 34).policy(0, 0, {}, id).bytes()), 0);
        // The selector and direction 1 pick out the policy with the two unique requests; it is
        // found although no requests are named here.
        ASSERT_TRUE(s.call(spd(SPDDELETE, {}, 1, 2, 35).bytes(), &r));
        EXPECT_EQ(r.error, 0);
        EXPECT_NE(r.u32(X_POLICY, 8), 0u) << "the deleted policy's id";
        // Of the four, the updated outbound policy and the discard policy remain.
        EXPECT_EQ(dump(s, SPDDUMP).size(), 2u);
        ASSERT_EQ(call_error(s, Message(SPDFLUSH, 0, 36).bytes()), 0);
        EXPECT_EQ(dump(s, SPDDUMP).front().error, ENOENT);

        // Without tries for an id, every add fails for want of one.
        in_stack([] { key_spi_trycnt = 0; });
        // Finding an unused id is bounded by the same try count as finding an SPI, and running out
        // of tries is reported as ENOBUFS.
        EXPECT_EQ(call_error(s, spd(SPDADD, esp_transport(), 2, 2, 37).bytes()), ENOBUFS);
        // Restored so that anything later in this stack can get ids again.
        in_stack([] { key_spi_trycnt = 1000; });
    });
}

TEST(KeySpd, OldestMatchingPolicyWinsAndDumpspReads)
{
    with_engine([] {
        Socket s;
        // 192.0.2.0/24 -> 198.51.100.0/24 first, then the narrower 192.0.2.1/32 -> same.
        ASSERT_EQ(call_error(s, spd(SPDADD, esp_transport()).bytes()), 0);
        Message narrow(SPDADD, 0, 2, 3);
        // A discard policy that overlaps the first one, so the type found below tells which of the
        // two was chosen.
        narrow.policy(0, 2).address(X_SRC, kA, 32).address(X_DST, net4(198, 51, 100, 0), 24);
        ASSERT_EQ(call_error(s, narrow.bytes()), 0);
        // 9 is neither of the two policy types in play, so a lookup that never ran cannot pass for
        // a result.
        uint32_t found = 0, policy = 9;
        in_stack([&] {
            struct secpolicyindex pkt = {};
            std::memcpy(&pkt.src, kA.data(), 16);
            std::memcpy(&pkt.dst, net4(198, 51, 100, 7).data(), 16);
            pkt.prefs = pkt.prefd = 32;
            pkt.ul_proto = 6;
            pkt.dir = 2;
            struct secpolicy *sp = KEY_ALLOCSP(&pkt, 2);
            // Inside the lambda this leaves only the lambda; found then stays 0 and the check
            // after it fails as well.
            ASSERT_NE(sp, nullptr);
            found = sp->id;
            policy = sp->policy;
            // The lookup hands back a reference that has to be given up, so the id and type are
            // copied out first.
            KEY_FREESP(&sp);
            std::memcpy(&pkt.dst, net4(203, 0, 113, 7).data(), 16);
            EXPECT_EQ(KEY_ALLOCSP(&pkt, 2), nullptr);
        });
        EXPECT_EQ(found, 1u);
        EXPECT_EQ(policy, 2u);

        // net.key.dumpsp: the size probe, then a 16-byte buffer gets 16 bytes and ENOMEM.
        const int name[] = {4, 29, 14};
        size_t need = 0;
        // With no buffer the call only reports the size needed, which must equal the sum of the
        // records a dump delivers.
        ASSERT_EQ(clib_sysctl(name, 3, nullptr, &need, nullptr, 0), 0);
        std::vector<Reply> d = dump(s, SPDDUMP);
        size_t total = 0;
        for (const Reply &r : d)
            total += r.raw.size();
        EXPECT_EQ(need, total);
        uint8_t buf[16];
        // On input this is the room in the buffer and on return the number of bytes written, so a
        // call that fails for lack of room still tells how much arrived.
        size_t len = sizeof buf;
        EXPECT_EQ(clib_sysctl(name, 3, buf, &len, nullptr, 0), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(len, 16u);
        // The pid takes bytes 12 to 15 of the header. The dump was asked for by pid 77 and sysctl
        // has no such sender, so only the first 12 bytes are compared.
        EXPECT_EQ(Bytes(buf, buf + 12), Bytes(d[0].raw.begin(), d[0].raw.begin() + 12)) << "all but the pid";
    });
}

}  // namespace

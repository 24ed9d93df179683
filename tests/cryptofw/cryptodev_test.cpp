// /dev/crypto served by a stack in a child process, used by client processes through the client
// library (crypto_peer beside this test) and by hand-made messages: sessions and their refusals,
// encryption, decryption and MACs checked against libcrypto, requests larger than the receive
// clusters, the layout faults of a message, key operations, and clients that die with sessions
// open or with a request still out.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <openssl/evp.h>

#include "child_process.h"
#include "crypto_env.h"
#include "fake_hw.h"
#include "frames.h"
#include "peer_answer.h"
#include "stack_child.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptodev_wire.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/intrq.h"

namespace {

using cryptotest::Bytes;
using cryptotest::hex;
using cryptotest::to_hex;

using fe_test::answer;

// A client process, driven one command line at a time.
class peer {
public:
    peer() : proc_("tests/cryptofw/crypto_peer", {}) {}
    pid_t pid() const { return proc_.pid(); }
    void say(const std::string &cmd) { proc_.say(cmd); }
    answer hear()
    {
        std::string line;
        return proc_.read_line(&line) ? fe_test::parse_answer(line) : answer{};
    }
    answer ask(const std::string &cmd)
    {
        say(cmd);
        return hear();
    }
    int wait() { return proc_.wait(); }

private:
    fe_test::child_process proc_;
};

std::string h(const Bytes &b)
{
    return b.empty() ? "-" : to_hex(b);
}

// Sessions of the software driver now (in stack context).
int soft_sessions()
{
    int n = -1;
    stack_test::in_stack([&] {
        n = 0;
        for (uint32_t i = 0; i < swcr_sesnum; i++)
            n += swcr_sessions[i] != nullptr;
    });
    return n;
}

void in_crypto_stack(const std::function<void()> &scenario)
{
    int status = stack_test::run_stack({"-t", "2"}, scenario, 180);
    EXPECT_EQ(status, 0);
}

Bytes pattern(size_t n, int mul = 7, int add = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * mul + add);
    return b;
}

std::string sha256(const Bytes &b)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    return to_hex(Bytes(md, md + n));
}

TEST(CryptoDevice, SessionsAreCheckedAndSized)
{
    in_crypto_stack([] {
        peer p;
        std::string fd = std::to_string(p.ask("open").r);
        struct Case {
            uint32_t cipher;
            size_t keylen;
            uint32_t mac;
            size_t mackeylen;
            int err;
            const char *sizes;
        } const cases[] = {
            {CRYPTO_AES_CBC, 20, 0, 0, EINVAL, nullptr},  // the driver takes 16, 24 and 32
            {CRYPTO_AES_CBC, 16, 0, 0, 0, "100000"},
            {CRYPTO_BLF_CBC, 16, CRYPTO_SHA1_HMAC, 20, 0, "8000c"},
            {CRYPTO_ARC4, 16, 0, 0, EINVAL, nullptr},  // no driver offers it
            {99, 16, 0, 0, EINVAL, nullptr},
            {CRYPTO_DES_CBC, 7, 0, 0, EINVAL, nullptr},
            {0, 0, CRYPTO_SHA2_HMAC, 40, EINVAL, nullptr},
            {0, 0, CRYPTO_SHA2_HMAC, 64, 0, "c"},
            {0, 0, CRYPTO_SHA1_HMAC, 16, EINVAL, nullptr},  // its key is 20 bytes
            {0, 0, CRYPTO_MD5_KPDK, 16, EINVAL, nullptr},   // not offered here
            {0, 0, CRYPTO_MD5, 0, 0, "10"},
            {0, 0, CRYPTO_SHA1, 0, 0, "14"},
            {CRYPTO_NULL_CBC, 0, CRYPTO_NULL_HMAC, 0, 0, "4000c"},
            {CRYPTO_3DES_CBC, 24, CRYPTO_AES_XCBC_MAC_96, 16, 0, "8000c"},
            {0, 0, 0, 0, EINVAL, nullptr},
        };
        for (const Case &c : cases) {
            std::string cmd = "session " + fd + " " + std::to_string(c.cipher) + " " + h(pattern(c.keylen)) + " " +
                              std::to_string(c.mac) + " " + h(pattern(c.mackeylen, 3, 9));
            answer a = p.ask(cmd);
            if (c.err != 0) {
                EXPECT_EQ(a.err, c.err) << cmd << ": " << a;
            } else {
                EXPECT_EQ(a.r, 0) << cmd << ": " << a;
                EXPECT_EQ(a.word(1), c.sizes) << cmd;
            }
        }
        // One open holds a bounded number of sessions.
        int opened = 0;
        answer last;
        for (int i = 0; i < 100; i++) {
            last = p.ask("session " + fd + " 0 - 14 -");
            if (last.r != 0)
                break;
            opened++;
        }
        EXPECT_EQ(last.err, ENOBUFS) << last;
        EXPECT_LT(opened, 100);
        answer other = p.ask("open");
        ASSERT_GE(other.r, 0);
        EXPECT_EQ(p.ask("session " + std::to_string(other.r) + " 0 - 14 -").r, 0) << "another open has its own";
        EXPECT_EQ(p.ask("read " + fd).err, EIO);
        answer feat = p.ask("asym " + fd);
        EXPECT_EQ(feat.r, 0) << feat;
        EXPECT_EQ(feat.word(0), "0") << "no asymmetric driver in the manager";
        EXPECT_EQ(p.wait(), 0);
    });
}

TEST(CryptoDevice, RequestsAgainstLibcrypto)
{
    in_crypto_stack([] {
        peer p;
        std::string fd = std::to_string(p.ask("open").r);
        Bytes key = pattern(16, 5, 3), mkey = pattern(20, 11, 2);
        answer s = p.ask("session " + fd + " 11 " + h(key) + " 0 -");
        ASSERT_EQ(s.r, 0) << s;
        std::string aes = s.word(0);
        Bytes iv = pattern(16, 13, 7), pt = pattern(64);

        // An explicit IV: the record, the IV and the ciphertext come back.
        answer e = p.ask("crypt " + fd + " " + aes + " 1 " + h(iv) + " 0 " + h(pt));
        ASSERT_EQ(e.r, 0) << e;
        EXPECT_EQ(e.word(0), h(iv));
        EXPECT_EQ(e.word(2), h(cryptotest::evp_cbc("AES-128-CBC", key, iv, pt, true)));
        answer d = p.ask("crypt " + fd + " " + aes + " 2 " + h(iv) + " 0 " + e.word(2));
        EXPECT_EQ(d.word(2), h(pt));

        // No IV: the first block of the payload is the IV, drawn fresh and sent back there, so
        // that the ciphertext can be decrypted.
        answer r = p.ask("crypt " + fd + " " + aes + " 1 - 0 " + h(pt));
        ASSERT_EQ(r.r, 0) << r;
        Bytes sent = hex(r.word(2));
        ASSERT_EQ(sent.size(), 64u);
        Bytes drawn(sent.begin(), sent.begin() + 16);
        EXPECT_NE(drawn, Bytes(pt.begin(), pt.begin() + 16));
        EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()),
                  cryptotest::evp_cbc("AES-128-CBC", key, drawn, Bytes(pt.begin() + 16, pt.end()), true));
        answer back = p.ask("crypt " + fd + " " + aes + " 2 - 0 " + r.word(2));
        Bytes plain = hex(back.word(2));
        EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(pt.begin() + 16, pt.end()));

        // Larger than the receive clusters: read from the client, processed whole, sent back.
        for (size_t n : {size_t(4096), size_t(100000), size_t(CRYPTODEV_MAX_PAYLOAD - 12)}) {
            answer b = p.ask("bulk " + fd + " " + aes + " 1 " + h(iv) + " " + std::to_string(n));
            ASSERT_EQ(b.r, 0) << n << ": " << b;
            EXPECT_EQ(b.word(0), sha256(cryptotest::evp_cbc("AES-128-CBC", key, iv, pattern(n), true))) << n;
        }

        // A MAC-only session: the record and the MAC come back; a cipher and MAC: the MAC is
        // of what the request got (the plaintext when encrypting).
        answer m = p.ask("session " + fd + " 0 - 7 " + h(mkey));
        ASSERT_EQ(m.r, 0) << m;
        Bytes data = pattern(100, 3, 1);
        answer mac = p.ask("crypt " + fd + " " + m.word(0) + " 1 - 12 " + h(data));
        ASSERT_EQ(mac.r, 0) << mac;
        Bytes want = cryptotest::evp_hmac("SHA1", mkey, data);
        want.resize(12);
        EXPECT_EQ(mac.word(1), h(want));
        EXPECT_EQ(mac.word(2), h(data)) << "the payload is not sent back";
        answer both = p.ask("session " + fd + " 11 " + h(key) + " 7 " + h(mkey));
        ASSERT_EQ(both.r, 0) << both;
        answer eb = p.ask("crypt " + fd + " " + both.word(0) + " 1 " + h(iv) + " 12 " + h(pt));
        ASSERT_EQ(eb.r, 0) << eb;
        Bytes pmac = cryptotest::evp_hmac("SHA1", mkey, pt);
        pmac.resize(12);
        EXPECT_EQ(eb.word(1), h(pmac));
        EXPECT_EQ(eb.word(2), h(cryptotest::evp_cbc("AES-128-CBC", key, iv, pt, true)));

        // What the device refuses.
        struct Case {
            std::string cmd;
            int err;
        } const refused[] = {
            {"crypt " + fd + " " + aes + " 1 " + h(iv) + " 0 " + h(pattern(20)), EINVAL},  // not whole blocks
            {"bulk " + fd + " " + aes + " 1 - 262144", E2BIG},
            {"crypt " + fd + " " + aes + " 1 " + h(iv) + " 12 " + h(pt), EINVAL},          // a MAC area, no MAC
            {"crypt " + fd + " " + m.word(0) + " 1 - 0 " + h(data), EINVAL},               // a MAC, no MAC area
            {"crypt " + fd + " " + m.word(0) + " 1 " + h(iv) + " 12 " + h(data), EINVAL},  // an IV, no cipher
            {"crypt " + fd + " 999 1 - 0 " + h(pt), EINVAL},
            {"keyop " + fd + " 2 5 1 1024 1024 1024 1024 1024 1024", EINVAL},  // DSA signs with 5 in, 2 out
            {"keyop " + fd + " 0 3 1 1024 1024 2147483648 1024", EINVAL},      // a parameter out of bounds
            {"keyop " + fd + " 1 6 3 8 8 8 8 8 8 8 8 8", EFBIG},
            {"keyop " + fd + " 7 3 1 8 8 8 8", EINVAL},
        };
        for (const Case &c : refused) {
            answer a = p.ask(c.cmd);
            EXPECT_EQ(a.err, c.err) << c.cmd.substr(0, 80) << ": " << a;
        }
        // A key operation that no driver offers comes back with ENODEV in its status.
        answer k = p.ask("keyop " + fd + " 0 3 1 1024 1024 1024 1024");
        EXPECT_EQ(k.r, 0) << k;
        EXPECT_EQ(k.word(0), std::to_string(ENODEV));
        // A closed session.
        EXPECT_EQ(p.ask("free " + fd + " " + aes).r, 0);
        EXPECT_EQ(p.ask("crypt " + fd + " " + aes + " 1 " + h(iv) + " 0 " + h(pt)).err, EINVAL);
        EXPECT_EQ(p.ask("free " + fd + " " + aes).err, EINVAL);
        EXPECT_EQ(p.wait(), 0);
    });
}

// Messages no client library sends: keys back to back without pointers, and a message that
// declares more data than its client sent.
TEST(CryptoDevice, HandMadeMessages)
{
    in_crypto_stack([] {
        fe_test::raw_client c("/dev/crypto");
        ASSERT_TRUE(c.connected());
        ASSERT_EQ(c.send(fe_test::open_frame("/dev/crypto", fe_test::open_form{})), 0);
        Bytes key = pattern(16), mkey = pattern(20, 9, 4);
        fe_test::frame ns;
        ns.u16(0x106).u16(0).u32(CRYPTO_DEV_NEW_SESSION).u32(32 + 36).u32(0);
        ns.u32(CRYPTO_AES_CBC).u32(CRYPTO_SHA1_HMAC).u32(16).u32(0).u32(20).u32(0).u32(0).u32(0);
        ns.bytes(key.data(), key.size()).bytes(mkey.data(), mkey.size());
        ASSERT_EQ(c.send(ns), 0);
        uint32_t ses = fe_test::get32(c.reply(), 16 + CSA_SES);
        EXPECT_EQ(fe_test::get32(c.reply(), 16 + CSA_SIZES), 0x10000cu);
        // The MAC key back to back with the cipher key: the MAC is keyed with it.
        Bytes iv = pattern(16, 3, 3), pt = pattern(32);
        fe_test::frame op;
        op.u16(0x106).u16(0).u32(CRYPTO_DEV_CRYPT).u32(32 + 16 + 12 + 32).u32(0);
        op.u32(ses).u32(0).u16(1).u16(0).u32(32).u32(0).u32(0).u32(1).u32(1);
        op.bytes(iv.data(), iv.size()).zeros(12).bytes(pt.data(), pt.size());
        ASSERT_EQ(c.send(op, 256), 0);
        Bytes reply(c.reply().begin(), c.reply().end());
        Bytes want = cryptotest::evp_hmac("SHA1", mkey, pt);
        want.resize(12);
        EXPECT_EQ(Bytes(reply.begin() + 64, reply.begin() + 76), want);
        EXPECT_EQ(fe_test::get32(reply, 8), 32u + 16 + 12 + 32) << "the reply's byte count";

        // 288 bytes declared, 80 sent.
        fe_test::frame lie;
        lie.u16(0x106).u16(0).u32(CRYPTO_DEV_CRYPT).u32(32 + 16 + 12 + 256).u32(0);
        lie.u32(ses).u32(0).u16(1).u16(0).u32(256).u32(0).u32(0).u32(1).u32(1);
        lie.bytes(iv.data(), iv.size()).zeros(12).bytes(pt.data(), 20);
        EXPECT_EQ(c.send(lie, 512), -EMSGSIZE);
        // The same with a record longer than the message.
        fe_test::frame shortrec;
        shortrec.u16(0x106).u16(0).u32(CRYPTO_DEV_CRYPT).u32(16).u32(0).zeros(16);
        EXPECT_EQ(c.send(shortrec), -EINVAL);
        fe_test::frame unknown;
        unknown.u16(0x106).u16(0).u32(0xc0206399u).u32(32).u32(0).zeros(32);
        EXPECT_EQ(c.send(unknown), -EINVAL);
    });
}

TEST(CryptoDevice, AKilledClientLeavesNoSessions)
{
    in_crypto_stack([] {
        int before = soft_sessions();
        peer p;
        for (int i = 0; i < 2; i++) {
            std::string fd = std::to_string(p.ask("open").r);
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(p.ask("session " + fd + " 11 " + h(pattern(16)) + " 7 " + h(pattern(20))).r, 0);
        }
        EXPECT_EQ(soft_sessions(), before + 6);
        ::kill(p.pid(), SIGKILL);
        EXPECT_TRUE(stack_test::eventually([&] { return soft_sessions() == before; }))
            << soft_sessions() << " sessions left";
        p.wait();
    });
}

// A request that a driver holds when its client dies: the session goes with the client, and the
// request, when the driver finishes it later, is freed by its callback.
TEST(CryptoDevice, AClientKilledWhileItsRequestIsOut)
{
    in_crypto_stack([] {
        std::unique_ptr<cryptotest::FakeHw> hw;
        stack_test::in_stack([&] {
            hw = std::make_unique<cryptotest::FakeHw>(std::vector<int>{CRYPTO_AES_CBC});
            hw->set_hold(true);
            crypto_devallowsoft = 1;  // device sessions on hardware drivers only
        });
        peer p;
        std::string fd = std::to_string(p.ask("open").r);
        answer s = p.ask("session " + fd + " 11 " + h(pattern(16)) + " 0 -");
        ASSERT_EQ(s.r, 0) << s;
        p.say("crypt " + fd + " " + s.word(0) + " 1 " + h(pattern(16)) + " 0 " + h(pattern(4096)));
        auto held = [&] {
            int n = 0;
            stack_test::in_stack([&] { n = hw->held(); });
            return n;
        };
        ASSERT_TRUE(stack_test::eventually([&] { return held() == 1; }));
        ::kill(p.pid(), SIGKILL);
        auto freed = [&] {
            int n = 0;
            stack_test::in_stack([&] { n = hw->sessions_freed; });
            return n;
        };
        EXPECT_TRUE(stack_test::eventually([&] { return freed() == 1; })) << "the session went with its client";
        stack_test::in_stack([&] { EXPECT_EQ(hw->finish_held(), 1); });
        // The callback ran (from the work list) and freed what the request held.
        EXPECT_TRUE(stack_test::eventually([&] {
            int q = -1;
            stack_test::in_stack([&] { q = crypto_intrq.len; });
            return q == 0;
        }));
        stack_test::in_stack([&] {
            crypto_devallowsoft = 0;
            hw.reset();
        });
        p.wait();
    });
}

}  // namespace

// The software driver's algorithms through crypto_dispatch: the published known-answer vectors
// of every cipher and authenticator it registers, on flat buffers, on mbuf chains and iovecs cut
// at every byte offset (blocks that straddle pieces), and against libcrypto's EVP on random
// inputs; then the errors a request can meet.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "crypto_env.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/cryptofw/skipjack.h"
#include "sys/cryptofw/xcbc_mac.h"

namespace {

using namespace cryptotest;

// Key, IV and ciphertext are hex text that the test decodes. In the CBC entries ct is also
// compared as text with to_hex's output, so it has to be lower case and without spaces.
struct CipherKat {
    const char *name;
    uint32_t alg;
    const char *key;
    const char *iv;  // CBC; empty: each block alone (a published single-block vector)
    // The length must be a multiple of the cipher's block size: nothing here pads, and the
    // single-block path steps through it block by block.
    Bytes pt;
    const char *ct;
};

// One algorithm number serves all AES sizes, and the key's length (16, 24 or 32 bytes) picks the
// variant. A single-block entry may hold several independent blocks: the 3DES one has 24 bytes,
// which are three blocks of 8, with their results in the same order in ct.
const CipherKat kCipherKats[] = {
    // FIPS 81, appendix C: DES in CBC mode.
    {"des-fips81", CRYPTO_DES_CBC, "0123456789abcdef", "1234567890abcdef", text("Now is the time for all "),
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    // SP 800-67, the TDEA example with three keys (its plaintext reads "The qufck brown fox jump").
    {"3des-sp800-67", CRYPTO_3DES_CBC, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     hex("5468652071756663 6b2062726f776e20 666f78206a756d70"), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    // Blowfish: the published variable-key vectors and the CBC example.
    {"blowfish-zero", CRYPTO_BLF_CBC, "0000000000000000", "", hex("0000000000000000"), "4ef997456198dd78"},
    {"blowfish-ones", CRYPTO_BLF_CBC, "ffffffffffffffff", "", hex("ffffffffffffffff"), "51866fd5b85ecb8a"},
    {"blowfish-cbc", CRYPTO_BLF_CBC, "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
     hex("37363534333231204e6f77206973207468652074696d6520666f722000000000"),
     "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
    // RFC 2144, B.1: 128-, 80- and 40-bit keys.
    {"cast128-128", CRYPTO_CAST_CBC, "0123456712345678234567893456789a", "", hex("0123456789abcdef"),
     "238b4fe5847e44b2"},
    {"cast128-80", CRYPTO_CAST_CBC, "01234567123456782345", "", hex("0123456789abcdef"), "eb6a711a2c02271b"},
    {"cast128-40", CRYPTO_CAST_CBC, "0123456712", "", hex("0123456789abcdef"), "7ac816d16e9b302e"},
    // NIST's published SKIPJACK example (1998).
    {"skipjack", CRYPTO_SKIPJACK_CBC, "00998877665544332211", "", hex("33221100ddccbbaa"), "2587cae27a12d300"},
    // FIPS 197, appendix C.
    {"aes128-fips197", CRYPTO_AES_CBC, "000102030405060708090a0b0c0d0e0f", "", hex("00112233445566778899aabbccddeeff"),
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes192-fips197", CRYPTO_AES_CBC, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     hex("00112233445566778899aabbccddeeff"), "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes256-fips197", CRYPTO_AES_CBC, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     hex("00112233445566778899aabbccddeeff"), "8ea2b7ca516745bfeafc49904b496089"},
    // RFC 3602, section 4: cases 1 to 4.
    {"aes-rfc3602-1", CRYPTO_AES_CBC, "06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41",
     text("Single block msg"), "e353779c1079aeb82708942dbe77181a"},
    {"aes-rfc3602-2", CRYPTO_AES_CBC, "c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
     hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
     "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
    {"aes-rfc3602-3", CRYPTO_AES_CBC, "6c3ea0477630ce21a2ce334aa746c2cd", "c782dc4c098c66cbd9cd27d825682c81",
     text("This is a 48-byte message (exactly 3 AES blocks)"),
     "d0a02b3836451753d493665d33f0e8862dea54cdb293abc7506939276772f8d5021c19216bad525c8579695d83ba2684"},
    {"aes-rfc3602-4", CRYPTO_AES_CBC, "56e47a38c5598974bc46903dba290349", "8ce82eefbea0da3c44699ed7db51b7d9",
     hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d"
         "6"
         "d7d8d9dadbdcdddedf"),
     "c30e32ffedc0774e6aff6af0869f71aa0f3af07a9a31a9c684db207eb0ef8e4e35907aa632c3ffdf868bb7b29d3d46ad83ce9f9a102ee9"
     "9d49a53e87f4c3da55"},
};

// Every single cut (0..n), and a few three-piece cuts, of an n-byte buffer; flat buffers have one.
std::vector<std::vector<size_t>> cuts_for(Kind kind, size_t n)
{
    // This is a list holding one empty cut list. An empty outer list would make the callers' loops
    // skip flat buffers without a word.
    if (kind == Kind::Flat)
        return {{}};
    std::vector<std::vector<size_t>> all;
    // Both ends are included, so the first or the last piece can be empty. For 16 bytes this gives
    // 17 cuts.
    for (size_t k = 0; k <= n; k++)
        all.push_back({k});
    // The middle piece is a single byte, so one cipher block can spread over three pieces. For 16
    // bytes k takes 1, 6 and 11. The bound is written as k + 2 < n because n - 2 would wrap around
    // for an n below 2.
    for (size_t k = 1; k + 2 < n; k += 5)
        all.push_back({k, k + 1});
    return all;
}

// Tests that go through cbc hand over the IV beside the data, so their buffers hold nothing but
// text and results compare byte for byte. Tests about where an IV lies in the buffer build their
// descriptors themselves.
class Algorithms : public CryptoTest {
protected:
    // Runs one cipher pass over `in` with an explicit IV; the result or empty on an error.
    Bytes cbc(uint64_t sid, uint32_t alg, Kind kind, const std::vector<size_t> &cuts, const Bytes &in, const Bytes &iv,
              bool enc)
    {
        // The request works in place: the buffer starts as the input and is read back as the
        // output.
        Buffer b(kind, in, cuts);
        // The region is the whole buffer, from skip 0 over in.size() bytes. The explicit flag
        // takes the IV from the descriptor; the present flag keeps an encryption from writing an
        // IV at inject offset 0, where it would overwrite the data. The descriptor's key is empty,
        // so the session's key applies.
        Desc d{alg, 0, static_cast<int>(in.size()), 0, CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT | (enc ? CRD_F_ENCRYPT : 0),
               {},  iv};
        int err = run(sid, b, {d});
        // The ASSERT macros work only in functions that return void, so a failure is recorded here
        // and the empty result then makes the caller's comparison fail too.
        EXPECT_EQ(err, 0);
        return err == 0 ? b.bytes() : Bytes{};
    }
};

TEST_F(Algorithms, CipherVectorsOnEveryBufferShape)
{
    for (const CipherKat &kat : kCipherKats) {
        SCOPED_TRACE(kat.name);
        uint64_t sid = 0;
        // One session serves all shapes and both directions of a vector, so state left behind by
        // one request would show up in the next.
        ASSERT_EQ(open_session({{kat.alg, hex(kat.key)}}, &sid), 0);
        size_t blks = enc_xform_lookup(kat.alg)->blocksize;
        Bytes want = hex(kat.ct);
        for (Kind kind : {Kind::Flat, Kind::Mbuf, Kind::Iov}) {
            for (const auto &cut : cuts_for(kind, kat.pt.size())) {
                SCOPED_TRACE(std::string(kind_name(kind)) + " cut at " + (cut.empty() ? "-" : std::to_string(cut[0])));
                if (*kat.iv != '\0') {
                    Bytes ct = cbc(sid, kat.alg, kind, cut, kat.pt, hex(kat.iv), true);
                    ASSERT_EQ(to_hex(ct), kat.ct);
                    // The input is the ciphertext just produced, cut at the same place, so
                    // decryption meets the same straddled blocks as encryption.
                    ASSERT_EQ(cbc(sid, kat.alg, kind, cut, ct, hex(kat.iv), false), kat.pt);
                } else {
                    // Single-block vectors: each block alone is CBC with a zero IV.
                    for (size_t at = 0; at < kat.pt.size(); at += blks) {
                        // Each block becomes a request of its own, because running the entry as
                        // one CBC region would chain the blocks and miss the published values.
                        Bytes blk(kat.pt.begin() + at, kat.pt.begin() + at + blks);
                        // The cuts were made for the whole text, and only those whose first
                        // position lies within one block are used. With 8-byte blocks in a 24-byte
                        // text, {6, 7} applies, while {11, 12} falls back to an uncut buffer.
                        std::vector<size_t> in_block = !cut.empty() && cut[0] <= blks ? cut : std::vector<size_t>{};
                        Bytes ct = cbc(sid, kat.alg, kind, in_block, blk, Bytes(blks, 0), true);
                        ASSERT_EQ(ct, Bytes(want.begin() + at, want.begin() + at + blks));
                        // These blocks are decrypted uncut; straddled decryption is covered by the
                        // entries with an IV of their own and by the random inputs.
                        ASSERT_EQ(cbc(sid, kat.alg, kind, {}, ct, Bytes(blks, 0), false), blk);
                    }
                }
            }
        }
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

// The key's length matters beyond its bytes: it goes to the session and to auth_hash_lookup, and
// 32, 48 or 64 bytes choose among the SHA-2 variants. The data may be empty, as in xcbc-0, and
// then the region has length 0.
struct AuthKat {
    const char *name;
    uint32_t alg;
    Bytes key;
    Bytes data;
    const char *mac;  // the full published result; the driver keeps the descriptor's part
};

// This has to stand above kAuthKats: both are initialised at run time in the order of their
// definitions, and the table copies the key.
const Bytes kXcbcKey = hex("000102030405060708090a0b0c0d0e0f");
// Gives the bytes 0, 1, 2 and so on; they wrap to 0 after 255.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// The XCBC lengths sit around the 16-byte AES block: empty, partial, exactly one, one and a part,
// exactly two. The algorithm finishes a full last block with a different key than a padded one, so
// both endings need entries.
const AuthKat kAuthKats[] = {
    // RFC 1321 and FIPS 180.
    {"md5-abc", CRYPTO_MD5, {}, text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
    {"sha1-abc", CRYPTO_SHA1, {}, text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
    // RFC 2202.
    {"hmac-md5-1", CRYPTO_MD5_HMAC, repeat(0x0b, 16), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {"hmac-md5-2", CRYPTO_MD5_HMAC, text("Jefe"), text("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"hmac-md5-3", CRYPTO_MD5_HMAC, repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"hmac-sha1-1", CRYPTO_SHA1_HMAC, repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"hmac-sha1-2", CRYPTO_SHA1_HMAC, text("Jefe"), text("what do ya want for nothing?"),
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"hmac-sha1-3", CRYPTO_SHA1_HMAC, repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    // RFC 2286.
    {"hmac-rmd160-1", CRYPTO_RIPEMD160_HMAC, repeat(0x0b, 20), text("Hi There"),
     "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
    {"hmac-rmd160-2", CRYPTO_RIPEMD160_HMAC, text("Jefe"), text("what do ya want for nothing?"),
     "dda6c0213a485a9e24f4742064a7f033b43c4069"},
    // HMAC-SHA-2 with the key lengths that pick the variant (RFC 4868's cases 1 and 2; RFC 4231's
    // keys are 4, 20, 25 and 131 bytes, which no variant takes).
    {"hmac-sha256-1", CRYPTO_SHA2_HMAC, repeat(0x0b, 32), text("Hi There"),
     "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7"},
    {"hmac-sha256-2", CRYPTO_SHA2_HMAC, text("JefeJefeJefeJefeJefeJefeJefeJefe"), text("what do ya want for nothing?"),
     "167f928588c5cc2eef8e3093caa0e87c9ff566a14794aa61648d81621a2a40c6"},
    {"hmac-sha384-1", CRYPTO_SHA2_HMAC, repeat(0x0b, 48), text("Hi There"),
     "b6a8d5636f5c6a7224f9977dcf7ee6c7fb6d0c48cbdee9737a959796489bddbc4c5df61d5b3297b4fb68dab9f1b582c2"},
    {"hmac-sha384-2", CRYPTO_SHA2_HMAC, text("JefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefe"),
     text("what do ya want for nothing?"),
     "2c7353974f1842fd66d53c452ca42122b28c0b594cfb184da86a368e9b8e16f5349524ca4e82400cbde0686d403371c9"},
    {"hmac-sha512-1", CRYPTO_SHA2_HMAC, repeat(0x0b, 64), text("Hi There"),
     "637edc6e01dce7e6742a99451aae82df23da3e92439e590e43e761b33e910fb8ac2878ebd5803f6f0b61dbce5e251ff8789a4722c1be65ae"
     "a45fd464e89f8f5b"},
    {"hmac-sha512-2", CRYPTO_SHA2_HMAC, text("JefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefeJefe"),
     text("what do ya want for nothing?"),
     "cb370917ae8a7ce28cfd1d8f4705d6141c173b2a9362c15df235dfb251b154546aa334ae9fb9afc2184932d8695e397bfa0ffb93466cfcce"
     "aae38c833b7dba38"},
    // RFC 3566, section 4.6.
    {"xcbc-0", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, {}, "75f0251d528ac01c4573dfd584d79f29"},
    {"xcbc-3", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, counting(3), "5b376580ae2f19afe7219ceef172756f"},
    {"xcbc-16", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, counting(16), "d2a246fa349b68a79998a4394ff7a263"},
    {"xcbc-20", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, counting(20), "47f51b4564966215b8985c63055ed308"},
    {"xcbc-32", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, counting(32), "f54f0ec8d2b9f3d36807734bd5283fd4"},
    {"xcbc-34", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, counting(34), "becbb3bccdb518a30677d5481fb6b4d8"},
    {"xcbc-1000", CRYPTO_AES_XCBC_MAC_96, kXcbcKey, Bytes(1000, 0), "f0dafee895db30253761103b5d84528f"},
    // The null authenticator keeps 12 zero bytes.
    {"null", CRYPTO_NULL_HMAC, {}, text("anything"), "000000000000000000000000"},
};

TEST_F(Algorithms, AuthenticatorVectorsTruncatedOnEveryBufferShape)
{
    for (const AuthKat &kat : kAuthKats) {
        SCOPED_TRACE(kat.name);
        uint64_t sid = 0;
        ASSERT_EQ(open_session({{kat.alg, kat.key}}, &sid), 0);
        // The same key length as in the session has to be used, or the size found here could
        // belong to another SHA-2 variant.
        const struct auth_hash *ah = auth_hash_lookup(kat.alg, static_cast<uint32_t>(kat.key.size()));
        ASSERT_NE(ah, nullptr);
        Bytes want = hex(kat.mac);
        // The published value is cut to the size the driver stores: of HMAC-SHA1's 20 bytes the
        // first 12 remain.
        want.resize(ah->authsize);
        // The keyed algorithms listed here must all store 12 bytes (96 bits). For the plain hashes
        // the size is taken as the table gives it.
        if (kat.alg == CRYPTO_MD5_HMAC || kat.alg == CRYPTO_SHA1_HMAC || kat.alg == CRYPTO_SHA2_HMAC ||
            kat.alg == CRYPTO_RIPEMD160_HMAC || kat.alg == CRYPTO_AES_XCBC_MAC_96) {
            EXPECT_EQ(ah->authsize, 12u);
        }
        // The data, then room for the result (flat buffers and chains); iovecs use the MAC buffer.
        Bytes buf = kat.data;
        // The room is filled with 0xee, so a result that was never written cannot look like the
        // expected one, not even for the null authenticator, whose result is all zeros.
        buf.resize(kat.data.size() + ah->authsize, 0xee);
        size_t n = kat.data.size();
        for (Kind kind : {Kind::Flat, Kind::Mbuf, Kind::Iov}) {
            // The cuts cover the data only (0 to n), so the room for the result lies whole in the
            // last piece. A result split over two mbufs can come up only in the random test
            // further down.
            for (const auto &cut : cuts_for(kind, n)) {
                SCOPED_TRACE(std::string(kind_name(kind)) + " cut at " + (cut.empty() ? "-" : std::to_string(cut[0])));
                Buffer b(kind, kind == Kind::Iov ? kat.data : buf, cut);
                uint8_t mac[AALG_MAX_RESULT_LEN];
                std::memset(mac, 0xee, sizeof mac);
                // The result's offset is n, right behind the data. For iovecs nothing lies there,
                // and the driver puts the result in the separate MAC buffer.
                Desc d{kat.alg, 0, static_cast<int>(n), static_cast<int>(n), 0, {}, {}};
                ASSERT_EQ(run(sid, b, {d}, mac), 0);
                Bytes now = b.bytes();
                Bytes got = kind == Kind::Iov ? Bytes(mac, mac + ah->authsize)
                                              : Bytes(now.begin() + static_cast<long>(n), now.end());
                ASSERT_EQ(to_hex(got), to_hex(want));
                if (kind == Kind::Iov) {
                    // The byte right after the result still has its 0xee fill unless the driver
                    // stored more than authsize bytes. This needs AALG_MAX_RESULT_LEN to be larger
                    // than authsize.
                    EXPECT_EQ(mac[ah->authsize], 0xee) << "wrote past the authenticator's size";
                }
            }
        }
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

// The MAC functions alone: 16-byte results, and an update split anywhere gives the same MAC.
TEST(XcbcMac, FullResultAndSplitUpdates)
{
    // The context is used directly here, without a session, so the full 16 bytes can be checked
    // before the driver's cut to 12.
    struct aesxcbc_ctx ctx;
    uint8_t mac[16];
    Bytes msg = counting(32);
    ASSERT_EQ(ah_aes_xcbc_mac_init(&ctx, kXcbcKey.data()), 0);
    ah_aes_xcbc_mac_loop(&ctx, msg.data(), 32);
    ah_aes_xcbc_mac_result(mac, &ctx);
    EXPECT_EQ(to_hex(Bytes(mac, mac + 16)), "f54f0ec8d2b9f3d36807734bd5283fd4");
    // The whole structure is read as raw bytes, so key material left in any field, or a nonzero
    // byte in padding, fails the check.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&ctx), reinterpret_cast<uint8_t *>(&ctx) + sizeof ctx),
              Bytes(sizeof ctx, 0))
        << "the context is cleared at the end";
    // Every split adds up to 32 bytes. {16, 16} and {31, 1} check that a full block is held back
    // until it is known whether more follows, since the last block is treated differently; {0, 32}
    // checks that an empty update changes nothing.
    const std::vector<std::vector<uint16_t>> splits = {{1, 15, 16}, {16, 16}, {0, 32},
                                                       {31, 1},     {17, 15}, {5, 5, 5, 17}};
    for (const auto &split : splits) {
        // The result call wiped the context, key included, so each split has to start with a new
        // init.
        ASSERT_EQ(ah_aes_xcbc_mac_init(&ctx, kXcbcKey.data()), 0);
        size_t at = 0;
        for (uint16_t part : split) {
            ah_aes_xcbc_mac_loop(&ctx, msg.data() + at, part);
            at += part;
        }
        ah_aes_xcbc_mac_result(mac, &ctx);
        EXPECT_EQ(to_hex(Bytes(mac, mac + 16)), "f54f0ec8d2b9f3d36807734bd5283fd4") << "split of " << split.size();
    }
}

TEST(Skipjack, NistVectorAndItsInverse)
{
    // The schedule is reached through a pointer the functions set: skipjack_setkey fills it in,
    // and skipjack_zerokey puts it back to null so it cannot be used again by mistake.
    void *sched = nullptr;
    Bytes key = hex("00998877665544332211");
    ASSERT_EQ(skipjack_setkey(&sched, key.data(), 10), 0);
    Bytes blk = hex("33221100ddccbbaa");
    // The block is changed in place, so the decryption below takes the ciphertext directly and
    // must return the starting bytes.
    skipjack_encrypt(sched, blk.data());
    EXPECT_EQ(to_hex(blk), "2587cae27a12d300");
    skipjack_decrypt(sched, blk.data());
    EXPECT_EQ(to_hex(blk), "33221100ddccbbaa");
    skipjack_zerokey(&sched);
    EXPECT_EQ(sched, nullptr);
    // The key itself still has 10 bytes; only the length passed is 9, so the refusal comes from
    // the length check.
    EXPECT_EQ(skipjack_setkey(&sched, key.data(), 9), EINVAL) << "a key shorter than 10 bytes";
}

// Random keys, IVs, data and cuts against libcrypto's EVP on flat buffers.
struct EvpCipher {
    // One algorithm number can appear with several EVP names, because EVP names the key size and
    // the driver takes it from the key.
    uint32_t alg;
    const char *evp;
    // Key sizes in bytes, both ends included; equal values mean a fixed size.
    int minkey, maxkey;
};

TEST_F(Algorithms, CiphersMatchEvpOnRandomInputs)
{
    const EvpCipher ciphers[] = {
        {CRYPTO_DES_CBC, "DES-CBC", 8, 8},       {CRYPTO_3DES_CBC, "DES-EDE3-CBC", 24, 24},
        {CRYPTO_BLF_CBC, "BF-CBC", 5, 56},       {CRYPTO_CAST_CBC, "CAST5-CBC", 5, 16},
        {CRYPTO_AES_CBC, "AES-128-CBC", 16, 16}, {CRYPTO_AES_CBC, "AES-192-CBC", 24, 24},
        {CRYPTO_AES_CBC, "AES-256-CBC", 32, 32},
    };
    // With a fixed seed a failing round comes back on every run. The generator's output is set by
    // the C++ standard, and plain remainders are used, so the inputs do not depend on the library.
    // One more draw anywhere changes all inputs after it.
    std::mt19937_64 rng(0x5eed1);
    auto rnd = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    for (const EvpCipher &c : ciphers) {
        SCOPED_TRACE(c.evp);
        size_t blks = enc_xform_lookup(c.alg)->blocksize;
        for (int round = 0; round < 40; round++) {
            // For Blowfish the remainder is taken by 56 - 5 + 1 = 52, giving 5 to 56 bytes. For
            // DES it is taken by 1, so the size is always 8.
            size_t klen = static_cast<size_t>(c.minkey + static_cast<int>(rng() % (c.maxkey - c.minkey + 1)));
            // The text is 1 to 40 whole blocks, as neither side pads; for AES that is up to 640
            // bytes.
            Bytes key = rnd(klen), iv = rnd(blks), pt = rnd(blks * (1 + rng() % 40));
            std::vector<size_t> cuts;
            // Up to three cuts are drawn, and a cut may be 0, the full size or a repeat of
            // another, which gives empty pieces.
            for (size_t k = rng() % 4; k > 0; k--)
                cuts.push_back(rng() % (pt.size() + 1));
            std::sort(cuts.begin(), cuts.end());
            // This relies on the three buffer kinds having the values 0, 1 and 2; a new kind needs
            // a larger divisor to be reached.
            auto kind = static_cast<Kind>(rng() % 3);
            uint64_t sid = 0;
            ASSERT_EQ(open_session({{c.alg, key}}, &sid), 0);
            Bytes ct = cbc(sid, c.alg, kind, cuts, pt, iv, true);
            // EVP gives the expected ciphertext from the same key, IV and text. Decryption below
            // needs no EVP run, as returning the original text is proof enough.
            ASSERT_EQ(ct, evp_cbc(c.evp, key, iv, pt, true)) << "round " << round << " key " << klen;
            ASSERT_EQ(cbc(sid, c.alg, kind, cuts, ct, iv, false), pt);
            EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }
}

// For HMAC-SHA2 the key size and the EVP name have to agree, since the driver picks the hash by
// key size: 48 bytes with any name but SHA384 would compare two different functions.
struct EvpAuth {
    uint32_t alg;
    const char *evp;
    size_t keylen;  // 0: a plain hash
};

TEST_F(Algorithms, AuthenticatorsMatchEvpOnRandomInputs)
{
    const EvpAuth auths[] = {
        {CRYPTO_MD5_HMAC, "MD5", 16},     {CRYPTO_SHA1_HMAC, "SHA1", 20},   {CRYPTO_RIPEMD160_HMAC, "RIPEMD160", 20},
        {CRYPTO_SHA2_HMAC, "SHA256", 32}, {CRYPTO_SHA2_HMAC, "SHA384", 48}, {CRYPTO_SHA2_HMAC, "SHA512", 64},
        {CRYPTO_MD5, "MD5", 0},           {CRYPTO_SHA1, "SHA1", 0},
    };
    std::mt19937_64 rng(0x5eed2);
    auto rnd = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    for (const EvpAuth &a : auths) {
        SCOPED_TRACE(a.evp);
        for (int round = 0; round < 30; round++) {
            // The data is 0 to 2999 bytes long, so empty input and input longer than one 2048-byte
            // piece both occur.
            Bytes key = rnd(a.keylen), data = rnd(rng() % 3000);
            const struct auth_hash *ah = auth_hash_lookup(a.alg, static_cast<uint32_t>(key.size()));
            // A key length of 0 marks the plain hashes, which EVP computes as a digest and not as
            // an HMAC.
            Bytes want = a.keylen ? evp_hmac(a.evp, key, data) : evp_digest(a.evp, data);
            want.resize(ah->authsize);
            Bytes buf = data;
            buf.resize(data.size() + ah->authsize);
            std::vector<size_t> cuts;
            for (size_t k = rng() % 5; k > 0; k--)
                cuts.push_back(rng() % (data.size() + 1));
            std::sort(cuts.begin(), cuts.end());
            for (size_t &c : cuts)
                c = std::min(c, data.size());
            // Pieces of at most a cluster.
            for (size_t at = 2048; at < buf.size(); at += 2048)
                cuts.push_back(at);
            // The cluster cuts were appended after the random ones, so the offsets have to be put
            // in ascending order again.
            std::sort(cuts.begin(), cuts.end());
            uint64_t sid = 0;
            ASSERT_EQ(open_session({{a.alg, key}}, &sid), 0);
            Buffer b(Kind::Mbuf, buf, cuts);
            Desc d{a.alg, 0, static_cast<int>(data.size()), static_cast<int>(data.size()), 0, {}, {}};
            // No MAC buffer is passed, so the result can only be found in the chain itself, behind
            // the data.
            ASSERT_EQ(run(sid, b, {d}), 0);
            Bytes got = b.bytes();
            ASSERT_EQ(Bytes(got.begin() + static_cast<long>(data.size()), got.end()), want) << "round " << round;
            EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }
}

// The ESP layout in one request: encrypt a region, then authenticate what was encrypted; the
// random IV is written at the inject offset and the receiver's pass restores the data.
TEST_F(Algorithms, CipherThenMacWithARandomIv)
{
    Bytes key = repeat(0x11, 16), mkey = repeat(0x22, 20);
    uint64_t sid = 0;
    ASSERT_EQ(open_session({{CRYPTO_AES_CBC, key}, {CRYPTO_SHA1_HMAC, mkey}}, &sid), 0);
    Bytes payload = counting(64);
    // 8 bytes of header, 16 of IV, 64 of payload, 12 of MAC.
    Bytes pkt(8, 0xaa);
    // Growing from 8 to 24 bytes adds 16 zero bytes for the IV, which is what lets the check
    // further down see that one was written.
    pkt.resize(24, 0);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    pkt.resize(pkt.size() + 12, 0);
    // The cut at 13 falls inside the IV (8 to 23), and the one at 50 falls 26 bytes into the
    // payload, in the middle of its second AES block. Both also lie in the authenticated region.
    Buffer out(Kind::Mbuf, pkt, {13, 50});
    // The descriptors run in the order given, and the MAC has to be second because it covers the
    // ciphertext. Its region of 80 bytes from offset 8 takes in the 16 of IV and 64 of payload,
    // leaves out the header, and ends at 88, where the result goes.
    ASSERT_EQ(run(sid, out,
                  {{CRYPTO_AES_CBC, 24, 64, 8, CRD_F_ENCRYPT, key, {}}, {CRYPTO_SHA1_HMAC, 8, 80, 88, 0, mkey, {}}}),
              0);
    Bytes sent = out.bytes();
    // The IV is random, so the expected ciphertext can only be worked out from the IV read back
    // out of the packet.
    Bytes iv(sent.begin() + 8, sent.begin() + 24);
    EXPECT_NE(iv, Bytes(16, 0)) << "the IV was drawn and written";
    EXPECT_EQ(Bytes(sent.begin() + 24, sent.begin() + 88), evp_cbc("AES-128-CBC", key, iv, payload, true));
    Bytes mac = evp_hmac("SHA1", mkey, Bytes(sent.begin() + 8, sent.begin() + 88));
    // HMAC-SHA1 gives 20 bytes, of which the packet carries the first 12.
    mac.resize(12);
    EXPECT_EQ(Bytes(sent.begin() + 88, sent.end()), mac);
    // The receiver: the IV read from the packet.
    Buffer in(Kind::Mbuf, sent, {30});
    // Only the cipher's descriptor is given, so a request need not use every algorithm of its
    // session. Without IV flags a decryption reads the IV at the inject offset, 8.
    ASSERT_EQ(run(sid, in, {{CRYPTO_AES_CBC, 24, 64, 8, 0, key, {}}}), 0);
    Bytes got = in.bytes();
    EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 88), payload);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

// DES over 24 bytes without IV flags: an 8-byte IV at the inject offset, then CBC; an encryption
// that says its IV is present uses that IV instead of losing a random one.
TEST_F(Algorithms, IvPlacement)
{
    Bytes key = hex("0123456789abcdef");
    uint64_t sid = 0;
    ASSERT_EQ(open_session({{CRYPTO_DES_CBC, key}}, &sid), 0);
    Bytes data = text("Now is the time for all ");
    // The 8 bytes in front are the room for the IV: inject offset 0, with the region starting at
    // 8.
    Bytes buf(8, 0);
    buf.insert(buf.end(), data.begin(), data.end());
    Buffer b(Kind::Flat, buf);
    ASSERT_EQ(run(sid, b, {{CRYPTO_DES_CBC, 8, 24, 0, CRD_F_ENCRYPT, key, {}}}), 0);
    Bytes sent = b.bytes();
    Bytes iv(sent.begin(), sent.begin() + 8);
    EXPECT_EQ(Bytes(sent.begin() + 8, sent.end()), evp_cbc("DES-CBC", key, iv, data, true));
    Buffer back(Kind::Flat, sent);
    ASSERT_EQ(run(sid, back, {{CRYPTO_DES_CBC, 8, 24, 0, 0, key, {}}}), 0);
    // Decryption only reads the IV, so the expected buffer is the same IV followed by the plain
    // text.
    Bytes restored = iv;
    restored.insert(restored.end(), data.begin(), data.end());
    EXPECT_EQ(back.bytes(), restored);
    // The IV already in the buffer: FIPS 81's.
    Bytes with_iv = hex("1234567890abcdef");
    with_iv.insert(with_iv.end(), data.begin(), data.end());
    // The cut at 3 splits the IV itself, so it has to be gathered from two mbufs.
    Buffer present(Kind::Mbuf, with_iv, {3});
    ASSERT_EQ(run(sid, present, {{CRYPTO_DES_CBC, 8, 24, 0, CRD_F_ENCRYPT | CRD_F_IV_PRESENT, key, {}}}), 0);
    // With a known IV the output is fixed and can be held against the published vector. The first
    // 16 hex digits are the IV, left as it was.
    EXPECT_EQ(to_hex(present.bytes()), "1234567890abcdefe5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    EXPECT_EQ(crypto_freesession(sid), 0);
}

}  // namespace

namespace {

// Sessions the driver refuses, by what is wrong with them.
TEST_F(Algorithms, SessionsRefused)
{
    struct Case {
        const char *what;
        // The elements make up one session. A bad element anywhere refuses the whole, even after a
        // good one, as in the last case.
        std::vector<Elem> chain;
        int err;
    } const cases[] = {
        {"HMAC-SHA2 with a 40-byte key", {{CRYPTO_SHA2_HMAC, repeat(1, 40)}}, EINVAL},
        {"AES with a 20-byte key", {{CRYPTO_AES_CBC, repeat(1, 20)}}, EINVAL},
        {"AES with an 8-byte key", {{CRYPTO_AES_CBC, repeat(1, 8)}}, EINVAL},
        {"DES with a 7-byte key", {{CRYPTO_DES_CBC, repeat(1, 7)}}, EINVAL},
        {"3DES with a 16-byte key", {{CRYPTO_3DES_CBC, repeat(1, 16)}}, EINVAL},
        {"Blowfish with a 4-byte key", {{CRYPTO_BLF_CBC, repeat(1, 4)}}, EINVAL},
        {"XCBC-MAC with an 8-byte key", {{CRYPTO_AES_XCBC_MAC_96, repeat(1, 8)}}, EINVAL},
        {"a keyed hash without a key", {{CRYPTO_MD5_KPDK, {}}}, EINVAL},
        {"ARC4, which no driver registers", {{CRYPTO_ARC4, repeat(1, 16)}}, EINVAL},
        {"algorithm 0", {{0, {}}}, EINVAL},
        {"algorithm 20", {{20, {}}}, EINVAL},
        {"a good element then a bad one", {{CRYPTO_SHA1_HMAC, repeat(1, 20)}, {CRYPTO_AES_CBC, repeat(1, 5)}}, EINVAL},
    };
    for (const Case &c : cases) {
        uint64_t sid = 0;
        // Nothing is closed after a refusal, since a failed open leaves the caller no session to
        // free.
        EXPECT_EQ(open_session(c.chain, &sid), c.err) << c.what;
    }
    // What a session needs (the nearest good forms) does open.
    for (const std::vector<Elem> &good : std::vector<std::vector<Elem>>{{{CRYPTO_SHA2_HMAC, repeat(1, 48)}},
                                                                        {{CRYPTO_AES_CBC, repeat(1, 24)}},
                                                                        {{CRYPTO_MD5_KPDK, repeat(1, 16)}},
                                                                        {{CRYPTO_SHA1_KPDK, repeat(1, 70)}},
                                                                        {{CRYPTO_NULL_CBC, {}}, {CRYPTO_NULL_HMAC, {}}},
                                                                        {{CRYPTO_DEFLATE_COMP, {}}}}) {
        uint64_t sid = 0;
        ASSERT_EQ(open_session(good, &sid), 0);
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

TEST_F(Algorithms, ClosingSessionsThatAreNotThere)
{
    // The driver's own function is called here, past the framework, to reach its range check.
    // Usable slots run from 1 to swcr_sesnum - 1, so both ends just outside are tried.
    EXPECT_EQ(swcr_freesession(nullptr, 0), EINVAL) << "slot 0 is never used";
    EXPECT_EQ(swcr_freesession(nullptr, swcr_sesnum), EINVAL) << "one past the table";
    uint64_t sid = 0;
    ASSERT_EQ(open_session({{CRYPTO_SHA1, {}}}, &sid), 0);
    EXPECT_EQ(crypto_freesession(sid), 0);
    // The number was good a moment ago and is still in range, so the refusal has to come from the
    // slot being empty. Without that check a second close would work on a session already freed.
    EXPECT_EQ(swcr_freesession(nullptr, sid), EINVAL) << "closed already";
}

// Requests whose regions or layout are wrong end in an error and their callback, never in a
// write outside the buffer.
TEST_F(Algorithms, RequestsRefused)
{
    Bytes akey = repeat(3, 16), mkey = repeat(4, 20);
    uint64_t sid = 0;
    // The three algorithms share one session, so each case picks its own by the descriptor.
    // MD5-HMAC is left out on purpose of the case that asks for it.
    ASSERT_EQ(open_session({{CRYPTO_AES_CBC, akey}, {CRYPTO_SHA1_HMAC, mkey}, {CRYPTO_DEFLATE_COMP, {}}}, &sid), 0);
    const int enc = CRD_F_ENCRYPT;
    struct Case {
        const char *what;
        Kind kind;
        size_t size;
        // The numbers are skip, length and inject offset, and each case breaks one limit. In 64
        // bytes, a region from 16 over 64 ends at 80, an IV written at 60 ends at 76, an IV read
        // at 50 ends at 66, and a 12-byte MAC at 60 ends at 72.
        Desc d;
        int err;
    } const cases[] = {
        {"AES over 20 bytes", Kind::Mbuf, 64, {CRYPTO_AES_CBC, 16, 20, 0, enc, akey, {}}, EINVAL},
        {"a region past the end", Kind::Mbuf, 64, {CRYPTO_AES_CBC, 16, 64, 0, enc, akey, {}}, EINVAL},
        {"a negative skip", Kind::Iov, 64, {CRYPTO_AES_CBC, -16, 32, 0, enc, akey, {}}, EINVAL},
        {"a negative length", Kind::Flat, 64, {CRYPTO_AES_CBC, 16, -16, 0, enc, akey, {}}, EINVAL},
        {"an IV written past the end", Kind::Mbuf, 64, {CRYPTO_AES_CBC, 0, 32, 60, enc, akey, {}}, EINVAL},
        {"an IV read past the end", Kind::Flat, 64, {CRYPTO_AES_CBC, 0, 32, 50, 0, akey, {}}, EINVAL},
        {"a MAC written past the end", Kind::Mbuf, 64, {CRYPTO_SHA1_HMAC, 0, 60, 60, 0, mkey, {}}, EINVAL},
        {"a MAC for iovecs without a MAC buffer", Kind::Iov, 64, {CRYPTO_SHA1_HMAC, 0, 64, 0, 0, mkey, {}}, EINVAL},
        {"an algorithm not in the session", Kind::Mbuf, 64, {CRYPTO_MD5_HMAC, 0, 32, 32, 0, {}, {}}, EINVAL},
        {"deflate on a flat buffer", Kind::Flat, 200, {CRYPTO_DEFLATE_COMP, 0, 200, 0, CRD_F_COMP, {}, {}}, EINVAL},
        {"deflate short of the end", Kind::Mbuf, 200, {CRYPTO_DEFLATE_COMP, 0, 100, 0, CRD_F_COMP, {}, {}}, EINVAL},
        {"inflating what is not deflate", Kind::Mbuf, 200, {CRYPTO_DEFLATE_COMP, 0, 200, 0, 0, {}, {}}, EINVAL},
    };
    for (const Case &c : cases) {
        Bytes before(c.size, 0x5a);
        // In deflate the lowest bit marks the last block and the next two give its type; 0xff
        // makes that type 3, which is reserved, so inflating fails at once.
        before[0] = 0xff;  // not a valid deflate block type
        // The cut at a third puts 64 bytes into pieces of 21 and 43, so regions in the chain and
        // iovec cases also cross a boundary.
        Buffer b(c.kind, before, {c.size / 3});
        EXPECT_EQ(run(sid, b, {c.d}), c.err) << c.what;
        // A refused request must leave every byte alone, so limits have to be checked before the
        // first write. An IV at offset 60 would otherwise put 4 bytes in the buffer before running
        // out of room.
        EXPECT_EQ(b.bytes(), before) << c.what << ": the buffer changed";
    }
    EXPECT_EQ(crypto_freesession(sid), 0);
}

TEST_F(Algorithms, RequestsWithoutWhatTheyNeed)
{
    uint64_t sid = 0;
    ASSERT_EQ(open_session({{CRYPTO_SHA1, {}}}, &sid), 0);
    Buffer b(Kind::Mbuf, Bytes(40, 1));
    // The descriptor is sound: 20 bytes are hashed and the 20-byte digest fits exactly behind them
    // in the 40-byte buffer. The errors below therefore come from the session number or the
    // missing descriptor.
    Desc d{CRYPTO_SHA1, 0, 20, 20, 0, {}, {}};
    EXPECT_EQ(run(sid + 1000, b, {d}), ENOENT) << "a session number the driver does not have";
    EXPECT_EQ(run(sid, b, {}), EINVAL) << "no descriptors: an error and its callback";
    // The request is built by hand so that its callback can stay unset.
    struct cryptop *crp = crypto_getreq(1);
    ASSERT_NE(crp, nullptr);
    crp->crp_sid = sid;
    // Without a callback the caller could not learn when the request is done. Dispatch takes
    // ownership even when it refuses, so crp must not be used or freed after this call.
    EXPECT_EQ(crypto_dispatch(crp), EINVAL) << "no callback: refused, and the request freed";
    EXPECT_EQ(crypto_dispatch(nullptr), EINVAL);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

}  // namespace

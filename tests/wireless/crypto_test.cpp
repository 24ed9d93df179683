// The ciphers on published vectors and independent oracles: RC4 (RFC 6229), the CRC-32 check
// value with zlib as the oracle, TKIP's key mixing and Michael (IEEE 802.11i), CCM (RFC 3610
// packet vectors, and libcrypto's own AES-CCM on random inputs), the CCMP MPDU of 802.11i, a
// WEP frame as scapy builds it; each cipher template over mbuf chains cut at every byte;
// replays, tampering, the weak-IV skip and key lengths; the cipher framework's binding,
// fall-back and default keys.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/route/rtsock_wire.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "sys/wireless/ieee80211_crypto_sw.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// Spaces may stand between byte pairs but not inside one, since two characters are consumed at a
// time. std::stoi throws on a pair that does not start with a hex digit, which fails the test that
// used the string.
Bytes hex(const std::string &s)
{
    Bytes v;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

TEST(Ieee80211Ciphers, Rc4KeystreamsOfRfc6229)
{
    // The offset is where in the keystream the expected 16 bytes begin. The second row continues
    // the first key's stream, so it checks that the state carries on correctly past the first
    // block.
    struct row {
        std::string key;
        size_t offset;
        std::string stream;
    } rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const auto &r : rows) {
        Bytes key = hex(r.key);
        struct ieee80211_rc4 rc4;
        ieee80211_rc4_init(&rc4, key.data(), key.size());
        // Encrypting zeros yields the bare keystream. The buffer also covers the bytes before the
        // offset, because RC4 cannot jump ahead: for offset 16 it produces 32 bytes and the last
        // 16 are compared.
        Bytes buf(r.offset + 16, 0);
        ieee80211_rc4_crypt(&rc4, buf.data(), buf.size());
        EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(r.offset), buf.end()), hex(r.stream)) << r.key << " @" << r.offset;
    }
}

TEST(Ieee80211Ciphers, Crc32CheckValueAndZlib)
{
    const char *check = "123456789";
    // The update function works on the raw register, so the caller supplies the all-ones start
    // value and inverts the result. That lets a checksum be carried over several pieces of a
    // frame.
    EXPECT_EQ(~ieee80211_crc32_update(~0u, reinterpret_cast<const uint8_t *>(check), 9), 0xcbf43926u);
    std::mt19937 rng(32);
    // Length 0 leaves the register at all ones, which inverts to 0, the value zlib gives for no
    // data. The seed is fixed, so a failure repeats with the same bytes.
    for (size_t len : {0, 1, 3, 64, 1500}) {
        Bytes b(len);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        uLong z = crc32(0L, b.data(), static_cast<uInt>(b.size()));
        EXPECT_EQ(~ieee80211_crc32_update(~0u, b.data(), b.size()), static_cast<uint32_t>(z)) << len << " bytes";
    }
}

TEST(Ieee80211Ciphers, TkipKeyMixingOf80211i)
{
    // Phase 1 mixes the key, the transmitter address and the high 32 bits of the counter; phase 2
    // adds the low 16. The third and fourth rows step over the wrap of the low word from 0xffff to
    // 0, where the high word grows by one. An empty ttak skips the intermediate check, but the
    // final key is still compared.
    struct row {
        std::string tk, ta;
        uint32_t iv32;
        uint16_t iv16;
        std::string ttak, rc4key;
    } rows[] = {
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0x0000, "3dd2016e76f48697b2e8",
         "00200033ea8d2f60ca6d1374234a660b"},
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0x0001, "3dd2016e76f48697b2e8",
         "00200190ffdc314389a9d9d074fd20aa"},
        {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff, "7c6749d79724b5e9b4f1",
         "ff7fff93810fc6e58f5dd326251544ce"},
        {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000, "",
         "002000498ca471fcfbfaa16e3610f005"},
        {"983a16ef4facb351aa9ecc271d7309e2", "509c4b1727d9", 0xf0a410fc, 0x058c, "f2dfebb188d35923a07c",
         "05258cf4d85152f4d9af1a64f1d07021"},
        {"983a16ef4facb351aa9ecc271d7309e2", "509c4b1727d9", 0xf0a410fc, 0x058d, "",
         "05258d09f81543b76a596fc2c6738b30"},
    };
    for (const auto &r : rows) {
        Bytes tk = hex(r.tk), ta = hex(r.ta);
        uint16_t ttak[5];
        tkip_mixing_phase1(ttak, tk.data(), ta.data(), r.iv32);
        if (!r.ttak.empty()) {
            Bytes want = hex(r.ttak);
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(ttak[i], static_cast<uint16_t>(want[2 * i] << 8 | want[2 * i + 1])) << r.tk << " TTAK " << i;
        }
        // The first three bytes of the RC4 key come straight from the low counter word: 0x058c
        // gives 05, (05 | 20) & 7f = 25, and 8c. The middle byte is forced this way to avoid known
        // weak RC4 keys.
        uint8_t key[16];
        tkip_mixing_phase2(key, tk.data(), ttak, r.iv16);
        EXPECT_EQ(Bytes(key, key + 16), hex(r.rc4key)) << r.tk << " IV16 " << r.iv16;
    }
}

TEST(Ieee80211Ciphers, MichaelOf80211i)
{
    // The rows form a chain, each MIC serving as the key of the next, so an error in one result
    // can be located by the first row that fails.
    struct row {
        std::string key, message, mic;
    } rows[] = {
        {"0000000000000000", "", "82925c1ca1d130b8"},
        {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
        {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
        {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
        {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
        {"d55e100510128986", "Michael", "0a942b124ecaa546"},
    };
    for (const auto &r : rows) {
        Bytes key = hex(r.key);
        uint8_t mic[8];
        michael_mic(key.data(), reinterpret_cast<const uint8_t *>(r.message.data()), r.message.size(), mic);
        EXPECT_EQ(Bytes(mic, mic + 8), hex(r.mic)) << '"' << r.message << '"';
        // The same through the stream, a byte at a time.
        struct michael_ctx c;
        // Feeding single bytes makes the context hold partial 32-bit words between calls, as
        // happens when a frame is split across mbufs at odd places. For the empty message no
        // update runs, and final must work directly after init.
        michael_init(&c, key.data());
        for (char ch : r.message)
            michael_update(&c, reinterpret_cast<const uint8_t *>(&ch), 1);
        michael_final(&c, mic);
        EXPECT_EQ(Bytes(mic, mic + 8), hex(r.mic)) << '"' << r.message << "\" a byte at a time";
    }
}

TEST(Ieee80211Ciphers, CcmPacketVectorsOfRfc3610)
{
    // The first aadlen bytes of the input are authenticated but stay in the clear, and the output
    // is those bytes, the ciphertext and an 8-byte MIC. The payloads are 23, 24 and 25 bytes, so
    // the last block is partial each time.
    struct row {
        std::string nonce;
        int aadlen;
        std::string input, output;
    } rows[] = {
        {"00000003020100a0a1a2a3a4a5", 8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
         "0001020304050607588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
        {"00000004030201a0a1a2a3a4a5", 8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000102030405060772c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
        {"00000005040302a0a1a2a3a4a5", 8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "000102030405060751b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
    };
    Bytes key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    for (const auto &r : rows) {
        Bytes in = hex(r.input), want = hex(r.output), nonce = hex(r.nonce);
        // Both directions work in place, so the payload is copied out of the input, which stays
        // intact for the comparisons.
        Bytes data(in.begin() + r.aadlen, in.end());
        uint8_t mic[8];
        ASSERT_EQ(ccm_encrypt(key.data(), nonce.data(), in.data(), static_cast<size_t>(r.aadlen), data.data(),
                              data.size(), mic),
                  0);
        Bytes got(in.begin(), in.begin() + r.aadlen);
        got.insert(got.end(), data.begin(), data.end());
        got.insert(got.end(), mic, mic + 8);
        EXPECT_EQ(got, want) << r.nonce;
        // Decrypts the buffer that was just encrypted, with the MIC just computed. A result of 0
        // means the MIC matched.
        EXPECT_EQ(ccm_decrypt(key.data(), nonce.data(), in.data(), static_cast<size_t>(r.aadlen), data.data(),
                              data.size(), mic),
                  0);
        EXPECT_EQ(data, Bytes(in.begin() + r.aadlen, in.end()));
    }
}

// libcrypto's AES-CCM (8-byte tag, 13-byte nonce) on the same bytes.
Bytes evp_ccm(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plain, Bytes *tag)
{
    // CCM in libcrypto depends on the order of calls: first the cipher, then nonce and tag
    // lengths, then key and nonce, then the total plaintext length, then the additional data, and
    // finally the plaintext in one piece.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    // With both buffers null this call declares the plaintext length. CCM puts the length in its
    // first authenticated block, so it must be known before the additional data is processed.
    EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(plain.size()));
    if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    Bytes out(plain.size() + 16);
    // An empty plaintext still needs a buffer: a null one means "the length" to libcrypto.
    static const uint8_t none[1] = {};
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.empty() ? none : plain.data(), static_cast<int>(plain.size()));
    // Trims the spare 16 bytes down to what was actually written, so the vector can be compared
    // directly.
    out.resize(static_cast<size_t>(n));
    EVP_EncryptFinal_ex(ctx, nullptr, &n);
    // The tag can be read only after the plaintext has been processed. It is cut to 8 bytes here,
    // matching the length set above.
    tag->resize(8);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 8, tag->data());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(Ieee80211Ciphers, CcmAgreesWithLibcryptoOnRandomInputs)
{
    std::mt19937 rng(3610);
    // Captures the generator by reference, so successive calls continue one fixed sequence and
    // key, nonce, data and plaintext differ from one another.
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    // The lengths cover empty data, a single byte, both sides of the 16-byte block edge, and long
    // frames up to 2304 bytes, the classic 802.11 limit for a data unit.
    for (size_t len : {0, 1, 15, 16, 17, 100, 1500, 2304}) {
        for (size_t aadlen : {0, 22, 30}) {
            Bytes key = random(16), nonce = random(13), aad = random(aadlen), plain = random(len), tag;
            Bytes want = evp_ccm(key, nonce, aad, plain, &tag);
            // ccm_encrypt overwrites its buffer, so it gets a copy of the plaintext that the
            // oracle has already used.
            Bytes data = plain;
            uint8_t mic[8];
            ASSERT_EQ(ccm_encrypt(key.data(), nonce.data(), aad.data(), aadlen, data.data(), len, mic), 0);
            EXPECT_EQ(data, want) << len << " bytes, aad " << aadlen;
            EXPECT_EQ(Bytes(mic, mic + 8), tag) << len << " bytes, aad " << aadlen;
        }
    }
}

// ---- Cipher templates over mbuf chains ---------------------------------------------------

// A frame as an mbuf chain whose first mbuf holds `first` bytes (with room in front for a
// cipher header) and the rest after it.
struct mbuf *chain_of(const Bytes &frame, size_t first)
{
    // The first mbuf carries the packet header and a cluster. The caller owns the chain and frees
    // it with m_freem.
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    m_clget(m, M_DONTWAIT);
    // Leaves 64 bytes of leading space, so a cipher can prepend its header and move the 802.11
    // header forward without a new mbuf.
    m->m_data += 64;
    // A cut at or past the end is clamped, which yields a single mbuf; an empty second one is
    // never linked in.
    size_t a = first < frame.size() ? first : frame.size();
    std::memcpy(mtod(m, uint8_t *), frame.data(), a);
    m->m_len = static_cast<int32_t>(a);
    // The packet length covers the whole frame while m_len covers just this mbuf. The ciphers have
    // to keep both in step when they add or strip bytes.
    m->m_pkthdr.len = static_cast<int32_t>(frame.size());
    struct mbuf *tail = m;
    if (a < frame.size()) {
        struct mbuf *n = m_get(M_DONTWAIT, MT_DATA);
        m_clget(n, M_DONTWAIT);
        std::memcpy(mtod(n, uint8_t *), frame.data() + a, frame.size() - a);
        n->m_len = static_cast<int32_t>(frame.size() - a);
        tail->m_next = n;
    }
    return m;
}

Bytes flat(struct mbuf *m)
{
    // Sized by the packet header's length and not by the sum of the mbufs, so a cipher that adds
    // bytes without updating that length shows up as a mismatch.
    Bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    return b;
}

// A radio and a key bound to a cipher in software.
struct key_fixture {
    fake_radio *fr;
    struct ieee80211_key key;
    // The order matters: the key is reset first because its memory is uninitialised, then bound to
    // a cipher, then given its material, and last handed to setkey, which checks the key length
    // against the bound cipher.
    key_fixture(int cipher, const Bytes &material, int flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV)
    {
        fr = fake_radio_attach("wk0", kStaMac);
        ieee80211_crypto_resetkey(&fr->ic, &key, IEEE80211_KEYIX_NONE);
        EXPECT_EQ(ieee80211_crypto_newkey(&fr->ic, cipher, flags, &key), 1);
        // TKIP material is 32 bytes: a 16-byte cipher key followed by two 8-byte MIC keys. The
        // recorded length covers the cipher key alone, while the copy below brings in the MIC keys
        // behind it.
        key.wk_keylen = static_cast<uint8_t>(material.size() > 16 ? 16 : material.size());
        std::memcpy(key.wk_key, material.data(), material.size());
        EXPECT_EQ(ieee80211_crypto_setkey(&fr->ic, &key, kApMac.data()), 1);
    }
    // The key goes first, since deleting it still needs the radio's instance.
    ~key_fixture()
    {
        ieee80211_crypto_delkey(&fr->ic, &key);
        fake_radio_detach(fr);
    }
};

TEST(Ieee80211Ciphers, CcmpMpduOf80211iOverChainsCutAtEveryByte)
{
    in_fresh_stack([] {
        const Bytes tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
        const Bytes header = hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033");
        const Bytes plain = hex("f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050");
        // After the 24 header bytes comes the CCMP header 0c e7 00 20 76 97 03 b5. It holds packet
        // number b5039776e70c from the low byte up, split by a reserved byte and by the key id
        // byte, whose 0x20 is the extended IV bit.
        const Bytes want = hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
                               "7845ce0b16f97623");
        // Cuts inside the header are raised to its end, since the chains here keep it whole in the
        // first mbuf. From there the cut moves through the payload until the frame is a single
        // mbuf.
        for (size_t cut = 1; cut <= header.size() + plain.size(); cut++) {
            // A new key for each cut starts the counters afresh; with a kept one, the second pass
            // would see the same packet number and refuse it as a replay.
            key_fixture kf(IEEE80211_CIPHER_AES_CCM, tk);
            kf.key.wk_keytsc = 0xb5039776e70bULL;   // the next frame carries PN b5039776e70c
            struct mbuf *m = chain_of(header + plain, cut < header.size() ? header.size() : cut);
            ASSERT_TRUE(kf.key.wk_cipher->ic_encap(&kf.key, m, 0));
            EXPECT_EQ(flat(m), want) << "cut at " << cut;
            m_freem(m);
            // And back, from a chain cut at the same byte of the protected frame.
            struct mbuf *c = chain_of(want, cut < header.size() + 8 ? header.size() + 8 : cut);
            ASSERT_TRUE(kf.key.wk_cipher->ic_decap(&kf.key, c, static_cast<int>(header.size()))) << "cut at " << cut;
            // The test header already has the protected bit set, so stripping the CCMP header and
            // the MIC gives back exactly the input.
            EXPECT_EQ(flat(c), header + plain) << "cut at " << cut;
            // An accepted frame raises the receive counter to its own packet number. The frame has
            // no QoS field, so it counts in slot 0.
            EXPECT_EQ(kf.key.wk_keyrsc[0], 0xb5039776e70cULL);
            m_freem(c);
        }
    });
}

// A QoS data frame's header (three addresses) of a TID.
Bytes qos_header(int tid, uint8_t fc1 = IEEE80211_FC1_DIR_TODS)
{
    // The body stays empty; callers append their payload. Three addresses and the QoS field make
    // 26 bytes, the header length that the CCMP tests pass to decap.
    Bytes h = data_frame(fc1, kApMac, kStaMac, kOtherMac, {}, 0x1230, tid);
    return h;
}

TEST(Ieee80211Ciphers, CcmpReplaysPerTidAndTampering)
{
    in_fresh_stack([] {
        // Sender and receiver are two radios with equal key bytes but separate counters, so old
        // frames can be offered to the receiver at will.
        key_fixture tx(IEEE80211_CIPHER_AES_CCM, Bytes(16, 0x42));
        key_fixture rx(IEEE80211_CIPHER_AES_CCM, Bytes(16, 0x42));
        const Bytes payload(100, 0x61);
        // Each call uses up the next packet number whatever the TID, because the sender has one
        // counter for the key.
        auto protect = [&](int tid, uint8_t fc1 = IEEE80211_FC1_DIR_TODS) {
            struct mbuf *m = chain_of(qos_header(tid, fc1) + payload, 200);
            EXPECT_TRUE(tx.key.wk_cipher->ic_encap(&tx.key, m, 0));
            Bytes f = flat(m);
            m_freem(m);
            return f;
        };
        // Builds a new chain for every attempt, since decap changes the frame in place. The chain
        // is freed on refusal too, as the cipher leaves it to the caller.
        auto accept = [&](const Bytes &f) {
            struct mbuf *m = chain_of(f, f.size());
            bool ok = rx.key.wk_cipher->ic_decap(&rx.key, m, 26) != 0;
            m_freem(m);
            return ok;
        };
        // The numbers are 1 on TID 5, 2 on TID 0 and 3 on TID 5. After the third frame TID 5
        // stands at 3, and a counter shared between TIDs would then refuse number 2.
        Bytes first = protect(5);
        EXPECT_EQ(first[26], 1) << "the first frame after set key carries PN 1";
        Bytes second = protect(0), third = protect(5);
        EXPECT_TRUE(accept(first));
        EXPECT_TRUE(accept(third));
        // An older PN of another TID is no replay there; the same PN again is.
        EXPECT_TRUE(accept(second)) << "TID 0 has its own counter";
        EXPECT_FALSE(accept(second));
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_CCMPREPLAY], 1u);
        // The retry bit is masked out of the additional data; a changed address is not.
        Bytes retried = protect(1, IEEE80211_FC1_DIR_TODS | IEEE80211_FC1_RETRY);
        // Clears the bit on the wire after encryption. A retransmission differs from its first
        // copy in this bit, so covering it by the MIC would make good frames fail.
        retried[1] &= static_cast<uint8_t>(~IEEE80211_FC1_RETRY);
        EXPECT_TRUE(accept(retried));
        Bytes forged = protect(2);
        // Changes one bit of address 3 in the clear header. Decryption itself is unaffected, so
        // the refusal must come from the MIC and is counted as such.
        forged[IEEE80211_ADDR3_OFF] ^= 1;
        EXPECT_FALSE(accept(forged));
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_CCMPMIC], 1u);
        Bytes noext = protect(3);
        // Byte 3 of the CCMP header holds the key id and the extended IV bit. Without that bit the
        // header is not CCMP's, and the frame is counted as a format error.
        noext[26 + 3] &= static_cast<uint8_t>(~IEEE80211_WEP_EXTIV);
        EXPECT_FALSE(accept(noext));
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_CCMPFORMAT], 1u);
    });
}

TEST(Ieee80211Ciphers, TkipMpdusMicReplayAndPhaseOne)
{
    in_fresh_stack([] {
        // The bytes run from 1 to 218 in steps of 7 and are all different, so mixing up the cipher
        // key and the two MIC keys would be noticed.
        Bytes material(32);
        for (size_t i = 0; i < material.size(); i++)
            material[i] = static_cast<uint8_t>(i * 7 + 1);
        key_fixture tx(IEEE80211_CIPHER_TKIP, material);
        key_fixture rx(IEEE80211_CIPHER_TKIP, material);
        // The receiver's MIC key for this direction is the sender's transmit MIC key.
        std::memcpy(ieee80211_key_rxmic(&rx.key), ieee80211_key_txmic(&tx.key), 8);
        EXPECT_EQ(tx.key.wk_keytsc, 1u);
        // This radio offers no MIC in hardware, so the key must be marked for a software MIC; the
        // enmic and demic steps below rely on it.
        EXPECT_TRUE(tx.key.wk_flags & IEEE80211_KEY_SWMIC);
        const Bytes payload = snap(0x0800, Bytes(64, 0x55));
        // The MIC is added before encap because it is part of what gets encrypted. The other order
        // would leave it in the clear behind the ICV.
        auto protect = [&](size_t cut) {
            Bytes h = data_frame(IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kOtherMac, {}, 0x10);
            struct mbuf *m = chain_of(h + payload, cut);
            EXPECT_TRUE(tx.key.wk_cipher->ic_enmic(&tx.key, m, 0));
            EXPECT_TRUE(tx.key.wk_cipher->ic_encap(&tx.key, m, 0));
            Bytes f = flat(m);
            m_freem(m);
            return f;
        };
        // Undoes the steps in reverse: decap checks replay and ICV, and demic runs only if that
        // succeeded. Refusal is reported as an empty result, which cannot be confused with success
        // because an accepted frame holds at least its header.
        auto accept = [&](const Bytes &f, size_t cut) {
            struct mbuf *m = chain_of(f, cut);
            bool ok = rx.key.wk_cipher->ic_decap(&rx.key, m, 24) && rx.key.wk_cipher->ic_demic(&rx.key, m, 0);
            Bytes plain = ok ? flat(m) : Bytes{};
            m_freem(m);
            return plain;
        };
        Bytes h = data_frame(IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kOtherMac, {}, 0x10);
        // The receive cut starts at 32, the end of the 24-byte header and the 8-byte TKIP header.
        // The 72 bytes of payload put its upper limit at 103.
        for (size_t cut = 32; cut < 24 + 8 + payload.size(); cut++) {
            // The sender's cut sweeps 24 to 63 independently of the receiver's: cut 32 gives 32
            // and cut 64 gives 24 again. Encrypting anew each time also keeps the counter rising,
            // so no frame counts as a replay.
            Bytes f = protect(24 + (cut - 24) % 40);
            EXPECT_EQ(f[24 + 3] & IEEE80211_WEP_EXTIV, IEEE80211_WEP_EXTIV);
            // The TKIP header starts with the high byte of the low counter word, followed by a
            // copy with bit 5 set and bit 7 cleared. A high byte of 0 therefore gives 0x20.
            EXPECT_EQ(f[24 + 1], ((f[24] | 0x20) & 0x7f)) << "the weak-key byte";
            EXPECT_EQ(accept(f, cut), h + payload) << "cut at " << cut;
        }
        Bytes f = protect(64);
        EXPECT_EQ(accept(f, 64), h + payload);
        EXPECT_TRUE(accept(f, 64).empty()) << "the same TSC again is a replay";
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_TKIPREPLAY], 1u);
        // A changed MIC is a Michael failure, and the counter stays where it was.
        uint64_t rsc = rx.key.wk_keyrsc[0];
        Bytes bad = protect(64);
        // Changes the receiver's MIC key and not the frame, since a change in the frame would
        // already fail the ICV in decap and never reach Michael.
        ieee80211_key_rxmic(&rx.key)[0] ^= 1;
        EXPECT_TRUE(accept(bad, 64).empty());
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_TKIPMIC], 1u);
        EXPECT_EQ(rx.key.wk_keyrsc[0], rsc);
        ieee80211_key_rxmic(&rx.key)[0] ^= 1;
        // Past 65536 frames the low TSC word wraps and phase 1 runs again on both sides.
        tx.key.wk_keytsc = 0xfffe;
        // The four frames cross 0x10000, where the cached phase 1 result no longer applies. The
        // jump up from the small counters before is accepted, because a frame only has to be newer
        // than the last one, not its direct successor.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(accept(protect(64), 64), h + payload) << "frame " << i << " around the wrap";
    });
}

// The routing-socket messages queued on a listener of the stack's own, as flat records.
std::vector<Bytes> rt_messages(struct socket *so)
{
    // Reads the queue without removing anything, so a second call sees the same messages again.
    std::vector<Bytes> out;
    // m_nextpkt links the records and m_next the mbufs within one. Mbufs of other types, such as
    // the sender address in front of the data, are left out so that the bytes begin at the message
    // header.
    for (struct mbuf *rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        Bytes b;
        for (struct mbuf *m = rec; m != nullptr; m = m->m_next)
            if (m->m_type == MT_DATA || m->m_type == MT_HEADER)
                b.insert(b.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
        out.push_back(b);
    }
    return out;
}

// The bodies of the 802.11 events `what` among a listener's messages, each from interface `ifname`.
std::vector<Bytes> wireless_events(struct socket *so, int what, const std::string &ifname)
{
    std::vector<Bytes> out;
    for (const Bytes &b : rt_messages(so)) {
        // The message type is byte 3 of a routing message, after the 16-bit length and the
        // version. The length test comes first, so neither this byte nor the header copied below
        // is read past the end of a short record.
        if (b.size() < sizeof(struct if_announcemsghdr) || b[3] != RTM_IEEE80211)
            continue;
        // Copied out because the flat bytes carry no alignment guarantee for the structure.
        struct if_announcemsghdr h;
        std::memcpy(&h, b.data(), sizeof h);
        if (h.ifan_what != what)
            continue;
        // Reported as a test failure and not skipped, so an event from the wrong interface cannot
        // go unnoticed.
        EXPECT_EQ(std::string(h.ifan_name), ifname);
        out.emplace_back(b.begin() + sizeof h, b.end());
    }
    return out;
}

// A frame of an older counter than the key's receive counter (of its traffic identifier) is a
// replay, announced as event 106: source, destination, cipher, key index, both counters.
TEST(Ieee80211Ciphers, ReplaysReachTheRoutingSocket)
{
    struct row {
        const char *what;
        int cipher;
        size_t keylen;
        int tid;  // -1: no QoS header
    } rows[] = {
        {"TKIP", IEEE80211_CIPHER_TKIP, 32, -1},
        {"CCMP, TID 3", IEEE80211_CIPHER_AES_CCM, 16, 3},
    };
    in_fresh_stack([&] {
        // Each row opens its own socket, so the count of one event below is not disturbed by
        // messages of the row before.
        for (const auto &r : rows) {
            struct socket *so = nullptr;
            // Raw sockets need privileges, which are held just around the creation and dropped
            // before the frames are exchanged.
            ASSERT_EQ(proc0_getprivs(curlwp), 0);
            ASSERT_EQ(socreate(PF_ROUTE, &so, SOCK_RAW, 0, curlwp), 0);
            proc0_remprivs(curlwp);
            key_fixture tx(r.cipher, Bytes(r.keylen, 0x37));
            key_fixture rx(r.cipher, Bytes(r.keylen, 0x37));
            // Set by hand so that the index in the event can be told from the unset value the
            // reset leaves.
            rx.key.wk_keyix = 1;
            bool tkip = r.cipher == IEEE80211_CIPHER_TKIP;
            if (tkip)
                std::memcpy(ieee80211_key_rxmic(&rx.key), ieee80211_key_txmic(&tx.key), 8);
            // Without a TID the header has 24 bytes, with one it has 26. The size is taken from
            // the frame so that decap gets the right value in both cases.
            Bytes h = r.tid >= 0 ? qos_header(r.tid) : data_frame(IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kOtherMac, {});
            int hdrlen = static_cast<int>(h.size());
            auto protect = [&] {
                struct mbuf *m = chain_of(h + snap(0x0800, Bytes(40, 0x66)), 64);
                // Only TKIP has a separate MIC step; CCMP computes its MIC inside encap, so the
                // call is skipped there.
                EXPECT_TRUE(!tkip || tx.key.wk_cipher->ic_enmic(&tx.key, m, 0));
                EXPECT_TRUE(tx.key.wk_cipher->ic_encap(&tx.key, m, 0));
                Bytes f = flat(m);
                m_freem(m);
                return f;
            };
            auto accept = [&](const Bytes &f) {
                struct mbuf *m = chain_of(f, f.size());
                bool ok = rx.key.wk_cipher->ic_decap(&rx.key, m, hdrlen) &&
                          (!tkip || rx.key.wk_cipher->ic_demic(&rx.key, m, 0));
                m_freem(m);
                return ok;
            };
            // Both frames are made first and delivered in reverse. The newer one raises the
            // receive counter, which leaves the other exactly one behind.
            Bytes first = protect(), second = protect();
            EXPECT_TRUE(accept(second)) << r.what;
            EXPECT_FALSE(accept(first)) << r.what << ": the older counter";
            std::vector<Bytes> ev = wireless_events(so, RTM_IEEE80211_REPLAY, "wk0");
            ASSERT_EQ(ev.size(), 1u) << r.what;
            // The body is two 6-byte addresses, the cipher, the key index, two bytes up to offset
            // 16, and two 8-byte little-endian counters: 6 + 6 + 1 + 1 + 2 + 8 + 8 = 32.
            ASSERT_EQ(ev[0].size(), 32u) << r.what;
            const uint8_t *e = ev[0].data();
            EXPECT_EQ(Bytes(e, e + 6), Bytes(kStaMac.begin(), kStaMac.end())) << r.what << ": source, address 2";
            EXPECT_EQ(Bytes(e + 6, e + 12), Bytes(kApMac.begin(), kApMac.end())) << r.what << ": destination";
            EXPECT_EQ(e[12], r.cipher) << r.what;
            EXPECT_EQ(e[13], 1) << r.what << ": the key's index";
            // The counter reported is that of the frame's own TID; frames without a QoS field use
            // slot 0.
            EXPECT_EQ(get_le64(e, 16), rx.key.wk_keyrsc[r.tid >= 0 ? r.tid : 0]) << r.what << ": the key's counter";
            // The key's counter stands first and the frame's second, so swapping the two fields
            // would fail here.
            EXPECT_EQ(get_le64(e, 16), get_le64(e, 24) + 1) << r.what << ": the frame's counter, one older";
            soclose(so);
        }
    });
}

TEST(Ieee80211Ciphers, MichaelFailuresReachTheRoutingSocketAndCountermeasuresDrop)
{
    in_fresh_stack([] {
        // A listener of the stack's own (raw sockets are privileged).
        struct socket *so = nullptr;
        ASSERT_EQ(proc0_getprivs(curlwp), 0);
        ASSERT_EQ(socreate(PF_ROUTE, &so, SOCK_RAW, 0, curlwp), 0);
        proc0_remprivs(curlwp);
        Bytes material(32, 0x21);
        key_fixture tx(IEEE80211_CIPHER_TKIP, material);
        key_fixture rx(IEEE80211_CIPHER_TKIP, material);
        rx.key.wk_keyix = 2;
        std::memcpy(ieee80211_key_rxmic(&rx.key), ieee80211_key_txmic(&tx.key), 8);
        ieee80211_key_rxmic(&rx.key)[3] ^= 0x40;   // the sender's MIC will not verify
        Bytes h = data_frame(IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kOtherMac, {}, 0x10);
        // Unlike the helpers of the other tests this one returns the chain itself, and the caller
        // has to free it.
        auto protect = [&] {
            struct mbuf *m = chain_of(h + snap(0x0800, Bytes(40, 0x66)), 64);
            EXPECT_TRUE(tx.key.wk_cipher->ic_enmic(&tx.key, m, 0));
            EXPECT_TRUE(tx.key.wk_cipher->ic_encap(&tx.key, m, 0));
            return m;
        };
        struct mbuf *m = protect();
        // The cipher key is the same on both sides, so decap succeeds and the failure falls in the
        // MIC check alone. A failed ICV would count as damage and announce nothing of this kind.
        EXPECT_TRUE(rx.key.wk_cipher->ic_decap(&rx.key, m, 24)) << "the ICV holds";
        EXPECT_FALSE(rx.key.wk_cipher->ic_demic(&rx.key, m, 0));
        m_freem(m);
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_RX_TKIPMIC], 1u);
        // One announcement: the 802.11 event 107 with source, destination, cipher and key index.
        std::vector<Bytes> michael = wireless_events(so, RTM_IEEE80211_MICHAEL, "wk0");
        ASSERT_EQ(michael.size(), 1u);
        // Two addresses, the cipher and the key index make 14 bytes; unlike the replay event it
        // carries no counters.
        ASSERT_EQ(michael[0].size(), 14u);
        const uint8_t *ev = michael[0].data();
        EXPECT_EQ(Bytes(ev, ev + 6), Bytes(kStaMac.begin(), kStaMac.end())) << "source: address 2";
        EXPECT_EQ(Bytes(ev + 6, ev + 12), Bytes(kApMac.begin(), kApMac.end())) << "destination: address 1";
        EXPECT_EQ(ev[12], IEEE80211_CIPHER_TKIP);
        EXPECT_EQ(ev[13], 2);
        // Countermeasures: TKIP frames are refused both ways while they last.
        tx.fr->ic.ic_flags |= IEEE80211_F_COUNTERM;
        rx.fr->ic.ic_flags |= IEEE80211_F_COUNTERM;
        struct mbuf *n = chain_of(h + snap(0x0800, Bytes(40, 0x66)), 64);
        // A refused encap leaves the chain with the caller, which is why it is freed here.
        EXPECT_FALSE(tx.key.wk_cipher->ic_encap(&tx.key, n, 0));
        m_freem(n);
        // Lifts the sender's flag so that a properly protected frame can be built; the refusal
        // that follows is then due to the receiver's flag alone.
        tx.fr->ic.ic_flags &= ~IEEE80211_F_COUNTERM;
        struct mbuf *p = protect();
        EXPECT_FALSE(rx.key.wk_cipher->ic_decap(&rx.key, p, 24));
        m_freem(p);
        // The counters belong to the instance, so each radio shows its own single refusal.
        EXPECT_EQ(tx.fr->ic.ic_stats[IEEE80211_STAT_CRYPTO_TKIPCM], 1u);
        EXPECT_EQ(rx.fr->ic.ic_stats[IEEE80211_STAT_CRYPTO_TKIPCM], 1u);
        soclose(so);
    });
}

TEST(Ieee80211Ciphers, WepFramesIvSkipAndKeyLengths)
{
    in_fresh_stack([] {
        // Setkey accepts 5 to 16 bytes; 4 and 17 lie just outside at both ends.
        for (size_t len : {4u, 5u, 13u, 16u, 17u}) {
            fake_radio *fr = fake_radio_attach("wk0", kStaMac);
            struct ieee80211_key k;
            ieee80211_crypto_resetkey(&fr->ic, &k, IEEE80211_KEYIX_NONE);
            ASSERT_EQ(ieee80211_crypto_newkey(&fr->ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &k), 1);
            k.wk_keylen = static_cast<uint8_t>(len);
            std::memset(k.wk_key, 0x3c, len < 32 ? len : 32);
            EXPECT_EQ(ieee80211_crypto_setkey(&fr->ic, &k, kApMac.data()), len >= 5 && len <= 16 ? 1 : 0)
                << len << "-byte key";
            // Needed even where setkey refused the length, because newkey has already bound the
            // cipher and its private state to the key.
            ieee80211_crypto_delkey(&fr->ic, &k);
            fake_radio_detach(fr);
        }
        key_fixture kf(IEEE80211_CIPHER_WEP, hex("0102030405060708090a0b0c0d"));
        // Mirrors the start of the WEP cipher's private state so that the test can set the IV
        // counter. It has to change together with the cipher's own structure, or the cast below
        // would write to the wrong field.
        struct wep_state {
            struct ieee80211com *ic;
            uint32_t iv;
        };
        auto *st = static_cast<wep_state *>(kf.key.wk_private);
        // An IV is weak when its middle byte is ff and its first byte lies from 3 up to, but not
        // including, 3 plus the key length. For 13 bytes that is 03 to 0f: 0x03ff00 moves on to
        // 0x040000 and 0x0fff00 to 0x100000, while 0x02ff00 and 0x10ff00 lie just outside and
        // 0x03fe00 has another middle byte.
        struct row {
            uint32_t counter, iv;
        } rows[] = {{0x03ff00, 0x040000}, {0x02ff00, 0x02ff00}, {0x10ff00, 0x10ff00}, {0x0fff00, 0x100000},
                    {0x03fe00, 0x03fe00}};
        Bytes h = data_frame(IEEE80211_FC1_DIR_TODS, kApMac, kStaMac, kOtherMac, {}, 0x20);
        const Bytes payload = snap(0x0806, Bytes(28, 1));
        for (const auto &r : rows) {
            st->iv = r.counter;
            struct mbuf *m = chain_of(h + payload, 40);
            // The key id is passed already shifted into the top two bits, the form in which it
            // stands in the fourth byte of the WEP header.
            ASSERT_TRUE(kf.key.wk_cipher->ic_encap(&kf.key, m, 2 << 6));
            Bytes f = flat(m);
            m_freem(m);
            EXPECT_EQ(static_cast<uint32_t>(f[24] << 16 | f[25] << 8 | f[26]), r.iv) << std::hex << r.counter;
            EXPECT_EQ(f[27], 2 << 6) << "key id";
            // WEP adds 4 bytes of IV and key id in front of the payload and a 4-byte ICV behind
            // it.
            EXPECT_EQ(f.size(), h.size() + 4 + payload.size() + 4);
            // Starts behind the 24-byte header and the 4-byte WEP header and runs on into the ICV,
            // so the checksum too is met split over two mbufs. WEP has no replay counter, so the
            // same frame can be accepted again and again.
            for (size_t cut = 28; cut < f.size(); cut++) {
                struct mbuf *c = chain_of(f, cut);
                ASSERT_TRUE(kf.key.wk_cipher->ic_decap(&kf.key, c, 24)) << "cut " << cut;
                EXPECT_EQ(flat(c), h + payload);
                m_freem(c);
            }
            // Byte 30 is in the encrypted payload, which starts at 28. With a stream cipher the
            // flip lands on the same bit of the plaintext and is caught by the CRC.
            f[30] ^= 0x80;
            struct mbuf *c = chain_of(f, f.size());
            EXPECT_FALSE(kf.key.wk_cipher->ic_decap(&kf.key, c, 24)) << "a flipped bit fails the ICV";
            m_freem(c);
        }
        // The frame as scapy's Dot11WEP builds it (conf.wepkey, IV 04 00 00, key 2): another RC4
        // and CRC-32, byte for byte, made from chains cut at every byte.
        const Bytes scapy_frame =
            hex("08410000020000000a01020000000501020000000e01200004000080923fab3dd5abfbc8c4e30bb61df5b75697c2e12f9b"
                "434cdf575355e25b23b9a56238e7ce8016c40f");
        // The protected bit is set beforehand because the cipher leaves the frame control field
        // alone, while the expected frame has it set (second byte 41).
        Bytes hp = data_frame(IEEE80211_FC1_DIR_TODS | IEEE80211_FC1_PROTECTED, kApMac, kStaMac, kOtherMac, {}, 0x20);
        for (size_t cut = 24; cut <= hp.size() + payload.size(); cut++) {
            // Encap moves the counter on, so it is put back for each cut; otherwise the second
            // frame would carry another IV and could not match.
            st->iv = 0x040000;
            struct mbuf *m = chain_of(hp + payload, cut);
            ASSERT_TRUE(kf.key.wk_cipher->ic_encap(&kf.key, m, 2 << 6));
            EXPECT_EQ(flat(m), scapy_frame) << "cut " << cut;
            m_freem(m);
        }
        // Decrypts the other implementation's bytes directly, so an error made the same way in
        // both of our directions could not hide here.
        for (size_t cut = 28; cut < scapy_frame.size(); cut++) {
            struct mbuf *c = chain_of(scapy_frame, cut);
            ASSERT_TRUE(kf.key.wk_cipher->ic_decap(&kf.key, c, 24)) << "cut " << cut;
            EXPECT_EQ(flat(c), hp + payload) << "cut " << cut;
            m_freem(c);
        }
    });
}

// A driver's key-slot allocation that refuses (or not).
int refusals;
// Returns 0 for a refusal and 1 with the same slot, 3, for transmit and receive.
int refusing_alloc(struct ieee80211com *, const struct ieee80211_key *, uint16_t *keyix, uint16_t *rxkeyix)
{
    if (refusals > 0) {
        refusals--;
        return 0;
    }
    *keyix = *rxkeyix = 3;
    return 1;
}

TEST(Ieee80211CipherFramework, BindingFallsBackToSoftware)
{
    in_fresh_stack([] {
        // In the flags, 0x03 is transmit and receive, 0x10 adds the software cipher and 0x20 the
        // software MIC. Hardware TKIP without a hardware MIC is therefore 0x23, and TKIP fully in
        // software 0x33.
        struct row {
            const char *what;
            int cipher;
            uint32_t caps;
            int refuse;
            int result;
            uint16_t flags;
            // A hardware cipher refused a slot is tried once more in software, so one refusal
            // gives a fallback and two give a fallback and a failure. A key that is in software
            // from the start has no second try, so one refusal is already a failure.
            uint32_t fallback, failed;
        } rows[] = {
            {"no hardware cipher", IEEE80211_CIPHER_AES_CCM, 0, 0, 1, 0x13, 0, 0},
            {"hardware CCMP", IEEE80211_CIPHER_AES_CCM, IEEE80211_C_AES_CCM, 0, 1, 0x03, 0, 0},
            {"hardware TKIP, no TKIP MIC", IEEE80211_CIPHER_TKIP, IEEE80211_C_TKIP, 0, 1, 0x23, 0, 0},
            {"hardware TKIP with MIC", IEEE80211_CIPHER_TKIP, IEEE80211_C_TKIP | IEEE80211_C_TKIPMIC, 0, 1, 0x03, 0, 0},
            {"no slot: software, then a slot", IEEE80211_CIPHER_AES_CCM, IEEE80211_C_AES_CCM, 1, 1, 0x13, 1, 0},
            {"no slot for TKIP: software MIC too", IEEE80211_CIPHER_TKIP, IEEE80211_C_TKIP | IEEE80211_C_TKIPMIC, 1, 1,
             0x33, 1, 0},
            {"no slot at all", IEEE80211_CIPHER_AES_CCM, IEEE80211_C_AES_CCM, 2, 0, 0x13, 1, 1},
            {"software refused a slot", IEEE80211_CIPHER_WEP, 0, 1, 0, 0x13, 0, 1},
            {"a cipher number past the table", 9, 0, 0, 0, 0x03, 0, 0},
        };
        for (const auto &r : rows) {
            fake_radio *fr = fake_radio_attach("wk0", kStaMac);
            struct ieee80211com *ic = &fr->ic;
            // The capabilities and the allocation hook are replaced before newkey, which consults
            // both while binding the key.
            ic->ic_caps = r.caps;
            ic->ic_crypto_key_alloc = refusing_alloc;
            refusals = r.refuse;
            struct ieee80211_key k;
            ieee80211_crypto_resetkey(ic, &k, IEEE80211_KEYIX_NONE);
            EXPECT_EQ(ieee80211_crypto_newkey(ic, r.cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &k), r.result)
                << r.what;
            EXPECT_EQ(k.wk_flags, r.flags) << r.what;
            EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_CRYPTO_SWFALLBACK], r.fallback) << r.what;
            EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_CRYPTO_KEYFAIL], r.failed) << r.what;
            // A number past the table is turned away before a slot is requested, so it raises its
            // own counter and neither of the other two.
            if (r.cipher >= IEEE80211_CIPHER_MAX) {
                EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_CRYPTO_BADCIPHER], 1u);
            }
            // Runs for the refused rows as well, so deletion has to cope with a key whose binding
            // failed.
            ieee80211_crypto_delkey(ic, &k);
            fake_radio_detach(fr);
        }
    });
}

TEST(Ieee80211CipherFramework, DefaultKeysAndRegistry)
{
    in_fresh_stack([] {
        fake_radio *fr = fake_radio_attach("wk0", kStaMac);
        struct ieee80211com *ic = &fr->ic;
        struct ieee80211_node *ni = ieee80211_tmp_node(ic, kOtherMac.data());
        // The destination is the broadcast address, so the frame is protected with the default
        // transmit key and not with a key of the node.
        Bytes f = data_frame(IEEE80211_FC1_DIR_NODS, kBroadcast, kStaMac, kApMac, snap(0x0800, Bytes(10, 0)));
        struct mbuf *m = chain_of(f, f.size());
        // The chain remains the caller's after this failure and is used again once a key is in
        // place.
        EXPECT_EQ(ieee80211_crypto_encap(ic, ni, m), nullptr) << "no default transmit key";
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_TX_NODEFKEY], 1u);
        // A default key bound to WEP protects the group frame with its key id.
        struct ieee80211_key *k = &ic->ic_nw_keys[2];
        ASSERT_EQ(ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k), 1);
        k->wk_keylen = 5;
        ASSERT_EQ(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr), 1);
        EXPECT_EQ(k->wk_keyix, 2) << "a global key's slot is its index";
        ic->ic_def_txkey = 2;
        // The return value is the key that was used, so it must be the very entry of the table.
        EXPECT_EQ(ieee80211_crypto_encap(ic, ni, m), k);
        // The WEP header follows the 24-byte 802.11 header, and its fourth byte carries key id 2
        // in the top two bits, that is 0x80.
        EXPECT_EQ(mtod(m, uint8_t *)[24 + 3], 2 << 6);
        m_freem(m);
        // A second template under a registered number changes nothing.
        static const struct ieee80211_cipher impostor = {"WEP2", IEEE80211_CIPHER_WEP, 0, 0, 0, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, nullptr};
        // The number is already taken, so registration must keep the existing template.
        // Unregistering must compare the template itself and not just its number, or the real WEP
        // cipher would vanish here.
        ieee80211_crypto_register(&impostor);
        ieee80211_crypto_unregister(&impostor);
        EXPECT_TRUE(ieee80211_crypto_available(IEEE80211_CIPHER_WEP));
        // A cipher number can be known without a template behind it; availability tells whether
        // one is registered.
        EXPECT_FALSE(ieee80211_crypto_available(IEEE80211_CIPHER_CKIP));
        EXPECT_FALSE(ieee80211_crypto_available(7));
        ieee80211_crypto_delkey(ic, k);
        // A deleted key goes back to the unbound state, so it can be given to newkey again.
        EXPECT_TRUE(ieee80211_key_is_none(k));
        // Gives back the reference on the temporary node before the radio it belongs to is
        // detached.
        ieee80211_free_node(ni);
        fake_radio_detach(fr);
    });
}

}  // namespace

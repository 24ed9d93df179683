// scripts/bench wifi: CCMP, the 802.11 layer's own CCM (counter mode and CBC-MAC over the
// frame's mbufs, on libcrypto's AES block function), against libcrypto's AES-CCM (EVP) on the
// same bytes in the same run: 1500-byte data frames of one key, each encrypted and then
// decrypted (our frames through the cipher's encapsulation and decapsulation, in a cluster,
// header and MIC included; EVP's over a flat buffer with the same nonce and additional data).
//
//   ccmp_encap_mbps, ccmp_decap_mbps     our cipher, megabits of payload per second of one core
//   evp_ccm_encrypt_mbps, evp_ccm_decrypt_mbps
//   ratio_ccmp_vs_evp                    EVP's time / ours for an encryption and a decryption,
//                                        median of paired runs (target: at least 0.3)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/stack_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/wireless/ieee80211_crypto.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

constexpr int kPayload = 1500;
constexpr uint8_t kHeader[24] = {0x08, 0x41, 0, 0, 2, 0, 0, 0, 0xa, 1, 2, 0, 0, 0, 5, 1, 2, 0, 0, 0, 0xe, 1, 0x10, 0};
const uint8_t kKey[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                          0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mbps(double ns)
{
    return kPayload * 8.0 * 1000.0 / ns;
}

struct our_ccmp {
    struct ieee80211com ic {};
    struct ieee80211_key tx {
    }, rx{};
    struct mbuf *m = nullptr;
    uint8_t payload[kPayload];

    bool setup()
    {
        ieee80211_crypto_attach(&ic);
        ccmp_register();
        for (struct ieee80211_key *k : {&tx, &rx}) {
            ieee80211_crypto_resetkey(&ic, k, IEEE80211_KEYIX_NONE);
            if (!ieee80211_crypto_newkey(&ic, IEEE80211_CIPHER_AES_CCM, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k))
                return false;
            k->wk_keylen = 16;
            std::memcpy(k->wk_key, kKey, 16);
            static const uint8_t mac[6] = {2, 0, 0, 0, 0xa, 1};
            if (!ieee80211_crypto_setkey(&ic, k, mac))
                return false;
        }
        for (int i = 0; i < kPayload; i++)
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
        m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
        return m != nullptr;
    }
    // A fresh frame in the cluster, room left in front for the CCMP header.
    void load()
    {
        m->m_data = m->m_ext.ext_buf + 32;
        std::memcpy(m->m_data, kHeader, sizeof kHeader);
        std::memcpy(m->m_data + sizeof kHeader, payload, kPayload);
        m->m_len = m->m_pkthdr.len = static_cast<int>(sizeof kHeader) + kPayload;
    }
    bool encap() { return tx.wk_cipher->ic_encap(&tx, m, 0) != 0; }
    bool decap() { return rx.wk_cipher->ic_decap(&rx, m, sizeof kHeader) != 0; }
};

struct evp_ccm {
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    uint8_t nonce[13] = {0, 2, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 1};  // priority, address 2, packet number 1
    uint8_t aad[22];
    uint8_t plain[kPayload], cipher[kPayload], back[kPayload], tag[8];

    bool setup()
    {
        // Frame control without the bits that may change on the way, the three addresses, the
        // fragment number alone.
        aad[0] = kHeader[0] & 0x8f;
        aad[1] = kHeader[1] & 0xc7;
        std::memcpy(aad + 2, kHeader + 4, 18);
        aad[20] = kHeader[22] & 0x0f;
        aad[21] = 0;
        for (int i = 0; i < kPayload; i++)
            plain[i] = static_cast<uint8_t>(i * 7 + 3);
        for (EVP_CIPHER_CTX *c : {enc, dec}) {
            if (EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, c == enc) != 1 ||
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) != 1)
                return false;
        }
        return EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_CCM_SET_TAG, 8, nullptr) == 1;
    }
    bool encrypt()
    {
        int len;
        return EVP_EncryptInit_ex(enc, nullptr, nullptr, kKey, nonce) == 1 &&
               EVP_EncryptUpdate(enc, nullptr, &len, nullptr, kPayload) == 1 &&
               EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_EncryptUpdate(enc, cipher, &len, plain, kPayload) == 1 &&
               EVP_EncryptFinal_ex(enc, cipher + len, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_CCM_GET_TAG, 8, tag) == 1;
    }
    bool decrypt()
    {
        int len;
        return EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_CCM_SET_TAG, 8, tag) == 1 &&
               EVP_DecryptInit_ex(dec, nullptr, nullptr, kKey, nonce) == 1 &&
               EVP_DecryptUpdate(dec, nullptr, &len, nullptr, kPayload) == 1 &&
               EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_DecryptUpdate(dec, back, &len, cipher, kPayload) == 1;
    }
};

template <class F>
double ns_per(long iters, F &&body)
{
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; i++)
        body();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(iters);
}

}  // namespace

int main()
{
    bench_stack::enter_stack();
    mbinit();
    our_ccmp ours;
    evp_ccm evp;
    if (!ours.setup() || !evp.setup()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // Both sides must agree on the bytes before they are timed.
    ours.load();
    if (!ours.encap() || !evp.encrypt() || std::memcmp(mtod(ours.m, uint8_t *) + 32, evp.cipher, kPayload) != 0 ||
        std::memcmp(mtod(ours.m, uint8_t *) + 32 + kPayload, evp.tag, 8) != 0 || !ours.decap() || !evp.decrypt() ||
        std::memcmp(mtod(ours.m, uint8_t *) + 24, evp.plain, kPayload) != 0) {
        std::fprintf(stderr, "our CCMP and EVP's AES-CCM disagree\n");
        return 1;
    }
    const long n = 20000;
    std::vector<double> enc, dec, evp_enc, evp_dec, ratios;
    bool ok = true;
    for (int r = 0; r < 9; r++) {
        double e = 0, d = 0;
        for (long i = 0; i < n; i++) {
            ours.load();
            auto t0 = std::chrono::steady_clock::now();
            ok &= ours.encap();
            auto t1 = std::chrono::steady_clock::now();
            ok &= ours.decap();
            auto t2 = std::chrono::steady_clock::now();
            e += std::chrono::duration<double, std::nano>(t1 - t0).count();
            d += std::chrono::duration<double, std::nano>(t2 - t1).count();
        }
        double ee = ns_per(n, [&] { ok &= evp.encrypt(); });
        double dd = ns_per(n, [&] { ok &= evp.decrypt(); });
        enc.push_back(e / n);
        dec.push_back(d / n);
        evp_enc.push_back(ee);
        evp_dec.push_back(dd);
        ratios.push_back((ee + dd) / ((e + d) / n));
    }
    if (!ok) {
        std::fprintf(stderr, "a frame failed on the way\n");
        return 1;
    }
    std::printf("ccmp_encap_mbps %.0f\nccmp_decap_mbps %.0f\nevp_ccm_encrypt_mbps %.0f\nevp_ccm_decrypt_mbps %.0f\n",
                mbps(median(enc)), mbps(median(dec)), mbps(median(evp_enc)), mbps(median(evp_dec)));
    std::printf("ratio_ccmp_vs_evp %.3f\n", median(ratios));
    return 0;
}

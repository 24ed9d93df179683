// scripts/bench crypto: the software crypto driver's ESP work (AES-128-CBC encryption and
// HMAC-SHA1-96 over a 1500-byte packet in an mbuf chain, requests through crypto_dispatch and
// their callbacks through the completion queue), and AES-CBC alone and HMAC-SHA-256 alone, each
// against libcrypto's EVP interface doing the same on a flat buffer of the same bytes, in the
// same run, interleaved.
//
//   <what>_ours_ns, <what>_evp_ns       ns per packet, median of the rounds
//   <what>_ours_mbps, <what>_evp_mbps   payload MB/s
//   ratio_<what>_vs_evp                 evp time / our time (1.0: as fast as EVP), the median of
//                                       the rounds' ratios (each round runs both back to back)
//   ratio_esp_transform_vs_evp          the same for the ESP work (target: at least 0.5)
//
// "bench-crypto profile esp" (or aes_cbc, hmac_sha256) runs only our side of that work for a
// few seconds, for a profiler to look at.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <vector>

#include "bench/support/stack_thread.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"

namespace {

// The ESP packet: IPv4 header (20), ESP header (8), IV (16), 1440 bytes of encrypted payload,
// 12 of ICV: 1496 bytes, in a header mbuf with the headers and IV and a cluster with the rest.
constexpr int kIpHdr = 20, kEspHdr = 8, kIv = 16, kPayload = 1440, kIcv = 12;
constexpr int kIvOff = kIpHdr + kEspHdr, kPayloadOff = kIvOff + kIv, kIcvOff = kPayloadOff + kPayload;
constexpr int kPacket = kIcvOff + kIcv;
constexpr int kRounds = 15;
constexpr int kPacketsPerRound = 20000;

uint8_t aes_key[16], sha1_key[20], sha256_key[32];
uint64_t esp_sid, aes_sid, sha256_sid;
int callbacks;

int done_cb(struct cryptop *crp)
{
    callbacks += crp->crp_etype == 0;
    crypto_freereq(crp);
    return 0;
}

struct mbuf *make_packet()
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    struct mbuf *c = m_getcl(M_DONTWAIT, MT_DATA, 0);
    if (m == nullptr || c == nullptr)
        return nullptr;
    m->m_len = kPayloadOff;
    c->m_len = kPacket - kPayloadOff;
    for (int i = 0; i < m->m_len; i++)
        mtod(m, uint8_t *)[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < c->m_len; i++)
        mtod(c, uint8_t *)[i] = static_cast<uint8_t>(i * 7 + 3);
    m->m_next = c;
    m->m_pkthdr.len = kPacket;
    return m;
}

void drain()
{
    struct work_thread *wtp = nw_thread_istracked();
    (void)process_pkts(&stk_ctl, wtp);
    nw_ex_leave(&stk_ctl.pkt_ex, wtp);
}

// One request as a transform makes it: descriptors, dispatch, and the callback from the queue.
enum class Work {
    Esp,
    Aes,
    Sha256
};

void ours_one(Work w, struct mbuf *m)
{
    int ndesc = w == Work::Esp ? 2 : 1;
    struct cryptop *crp = crypto_getreq(ndesc);
    struct cryptodesc *crd = crp->crp_desc;
    if (w != Work::Sha256) {
        crd->crd_alg = CRYPTO_AES_CBC;
        crd->crd_skip = kPayloadOff;
        crd->crd_len = kPayload;
        crd->crd_inject = kIvOff;
        crd->crd_flags = CRD_F_ENCRYPT;
        crd->crd_klen = 128;
        crd->crd_key = aes_key;
        crd = crd->crd_next;
    }
    if (w != Work::Aes) {
        crd->crd_alg = w == Work::Esp ? CRYPTO_SHA1_HMAC : CRYPTO_SHA2_HMAC;
        crd->crd_skip = kIpHdr;
        crd->crd_len = kIcvOff - kIpHdr;
        crd->crd_inject = kIcvOff;
        crd->crd_klen = w == Work::Esp ? 160 : 256;
        crd->crd_key = w == Work::Esp ? sha1_key : sha256_key;
    }
    crp->crp_sid = w == Work::Esp ? esp_sid : w == Work::Aes ? aes_sid : sha256_sid;
    crp->crp_ilen = kPacket;
    crp->crp_flags = CRYPTO_F_IMBUF;
    crp->crp_buf = m;
    crp->crp_callback = done_cb;
    (void)crypto_dispatch(crp);
    drain();
}

// libcrypto on a flat buffer: the same cipher and MAC, contexts keyed once as ours are.
struct Evp {
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *sha1 = EVP_MAC_CTX_new(hmac);
    EVP_MAC_CTX *sha256 = EVP_MAC_CTX_new(hmac);
    Evp()
    {
        EVP_EncryptInit_ex(aes, EVP_aes_128_cbc(), nullptr, aes_key, nullptr);
        EVP_CIPHER_CTX_set_padding(aes, 0);
        char s1[] = "SHA1", s256[] = "SHA256";
        OSSL_PARAM p1[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, s1, 0), OSSL_PARAM_construct_end()};
        OSSL_PARAM p2[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, s256, 0),
                           OSSL_PARAM_construct_end()};
        EVP_MAC_init(sha1, sha1_key, sizeof sha1_key, p1);
        EVP_MAC_init(sha256, sha256_key, sizeof sha256_key, p2);
    }
    void one(Work w, uint8_t *pkt)
    {
        if (w != Work::Sha256) {
            int n = 0;
            EVP_EncryptInit_ex(aes, nullptr, nullptr, nullptr, pkt + kIvOff);
            EVP_EncryptUpdate(aes, pkt + kPayloadOff, &n, pkt + kPayloadOff, kPayload);
        }
        if (w != Work::Aes) {
            EVP_MAC_CTX *ctx = w == Work::Esp ? sha1 : sha256;
            uint8_t mac[64];
            size_t n = 0;
            EVP_MAC_init(ctx, nullptr, 0, nullptr);
            EVP_MAC_update(ctx, pkt + kIpHdr, kIcvOff - kIpHdr);
            EVP_MAC_final(ctx, mac, &n, sizeof mac);
            std::memcpy(pkt + kIcvOff, mac, kIcv);
        }
    }
};

template <class F>
double ns_per_packet(F &&body)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacketsPerRound; i++)
        body();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kPacketsPerRound;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int open(uint64_t *sid, std::vector<struct crypto_session_init> chain)
{
    for (size_t i = 0; i + 1 < chain.size(); i++)
        chain[i].cri_next = &chain[i + 1];
    return crypto_newsession(sid, chain.data(), -1);
}

// Our ESP output against EVP's on the same bytes and IV: the figures are only worth it if equal.
bool outputs_agree(Evp &evp)
{
    struct mbuf *m = make_packet();
    uint8_t flat[kPacket];
    ours_one(Work::Esp, m);
    m_copydata(m, 0, kPacket, flat);
    std::vector<uint8_t> ours(flat, flat + kPacket);
    struct mbuf *fresh = make_packet();
    m_copydata(fresh, 0, kPacket, flat);
    std::memcpy(flat + kIvOff, ours.data() + kIvOff, kIv);  // the IV our driver drew
    evp.one(Work::Esp, flat);
    m_freem(m);
    m_freem(fresh);
    return std::memcmp(flat, ours.data(), kPacket) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // The thread holds the stack context: completions go on the work list it drains.
    stk_context_take(bench_stack::enter_stack());
    mbinit();
    crypto_init();
    swcryptoattach(1);
    for (size_t i = 0; i < sizeof aes_key; i++)
        aes_key[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < sizeof sha1_key; i++)
        sha1_key[i] = static_cast<uint8_t>(0x40 + i);
    for (size_t i = 0; i < sizeof sha256_key; i++)
        sha256_key[i] = static_cast<uint8_t>(0x70 + i);
    struct crypto_session_init aes {
        CRYPTO_AES_CBC, 128, 0, aes_key, {}, nullptr
    };
    struct crypto_session_init sha1 {
        CRYPTO_SHA1_HMAC, 160, 0, sha1_key, {}, nullptr
    };
    struct crypto_session_init sha256 {
        CRYPTO_SHA2_HMAC, 256, 0, sha256_key, {}, nullptr
    };
    if (open(&esp_sid, {aes, sha1}) != 0 || open(&aes_sid, {aes}) != 0 || open(&sha256_sid, {sha256}) != 0) {
        std::fprintf(stderr, "no sessions\n");
        return 1;
    }
    Evp evp;
    if (!outputs_agree(evp)) {
        std::fprintf(stderr, "our ESP output differs from libcrypto's\n");
        return 1;
    }
    struct mbuf *m = make_packet();
    uint8_t flat[kPacket];
    m_copydata(m, 0, kPacket, flat);

    struct {
        const char *name;
        Work w;
    } const works[] = {{"esp", Work::Esp}, {"aes_cbc", Work::Aes}, {"hmac_sha256", Work::Sha256}};
    if (argc == 3 && std::strcmp(argv[1], "profile") == 0) {
        for (const auto &k : works)
            if (std::strcmp(argv[2], k.name) == 0)
                for (int r = 0; r < 20; r++)
                    (void)ns_per_packet([&] { ours_one(k.w, m); });
        m_freem(m);
        return 0;
    }
    double esp_ratio = 0;
    for (const auto &k : works) {
        std::vector<double> ours, theirs, ratios;
        for (int r = 0; r < kRounds; r++) {
            ours.push_back(ns_per_packet([&] { ours_one(k.w, m); }));
            theirs.push_back(ns_per_packet([&] { evp.one(k.w, flat); }));
            ratios.push_back(theirs.back() / ours.back());
        }
        double o = median(ours), e = median(theirs), ratio = median(ratios);
        std::printf("%s_ours_ns %.0f\n%s_evp_ns %.0f\n", k.name, o, k.name, e);
        std::printf("%s_ours_mbps %.0f\n%s_evp_mbps %.0f\n", k.name, kPayload * 1e3 / o, k.name, kPayload * 1e3 / e);
        if (k.w == Work::Esp)
            esp_ratio = ratio;
        else
            std::printf("ratio_%s_vs_evp %.2f\n", k.name, ratio);
    }
    std::printf("callbacks %d\n", callbacks);
    m_freem(m);
    std::printf("ratio_esp_transform_vs_evp %.2f\n", esp_ratio);
    return 0;
}

/*
 * Builds key and payload bytes, wraps them in one of three buffer kinds, pushes them through the
 * crypto framework and computes libcrypto reference results to compare with. A test opens a
 * session, constructs a Buffer and passes both to run, which dispatches the request, drains the
 * stack's work list so that the callback fires, and returns the error the request ended with. The
 * Buffer is worked on in place, so its bytes are read back afterwards. SetUp has to come first: it
 * takes the stack context and, once per process, attaches the software driver and loads the
 * libcrypto providers.
 */
#include "crypto_env.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/mem/mbuf.h"

namespace cryptotest {

// Characters that are not hex digits are skipped, so spaces or colons may separate bytes: "0a:ff"
// gives 10 and 255. A digit left without a partner at the end is dropped, so "abc" gives only
// 0xab.
Bytes hex(const std::string &h)
{
    Bytes out;
    int hi = -1;
    for (char c : h) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

Bytes repeat(uint8_t byte, size_t n)
{
    return Bytes(n, byte);
}
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::Flat:
        return "flat";
    case Kind::Mbuf:
        return "mbuf";
    default:
        return "iov";
    }
}

// Each piece becomes one mbuf. Cutting 8 bytes at {3, 3} gives lengths 3, 0 and 5: a repeated
// offset makes an empty mbuf, while one below the previous offset is skipped. Empty input still
// yields one empty mbuf with a packet header. Offsets must not exceed bytes.size(), as the copy
// goes by them alone.
struct mbuf *make_chain(const Bytes &bytes, const std::vector<size_t> &cuts)
{
    struct mbuf *head = nullptr, **tailp = &head;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end < at)
            continue;
        size_t n = end - at;
        bool first = head == nullptr;
        // A packet header takes space from the first mbuf's inline area, so the limit before a
        // cluster is needed is lower there.
        size_t inline_room = first ? MHLEN : MLEN;
        struct mbuf *m = n > inline_room ? m_getcl(M_DONTWAIT, MT_DATA, first ? M_PKTHDR : 0)
                                         : (first ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA));
        EXPECT_NE(m, nullptr);
        if (m == nullptr)
            break;
        if (n > 0)
            std::memcpy(mtod(m, uint8_t *), bytes.data() + at, n);
        m->m_len = static_cast<int32_t>(n);
        *tailp = m;
        // tailp addresses the link to fill next, first head itself and then the last mbuf's
        // m_next, so the first mbuf needs no special case when linking.
        tailp = &m->m_next;
        at = end;
    }
    // The header carries the length of the whole chain, whereas m_len covers one mbuf.
    if (head != nullptr)
        head->m_pkthdr.len = static_cast<int32_t>(bytes.size());
    return head;
}

// Goes by each mbuf's m_len and ignores the packet header's total.
Bytes chain_bytes(struct mbuf *m)
{
    Bytes out;
    for (; m != nullptr; m = m->m_next)
        out.insert(out.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
    return out;
}

Buffer::Buffer(Kind kind, const Bytes &bytes, const std::vector<size_t> &cuts) : kind_(kind), len_(bytes.size())
{
    switch (kind) {
    case Kind::Flat:
        flat_ = bytes;
        break;
    case Kind::Mbuf:
        chain_ = make_chain(bytes, cuts);
        break;
    case Kind::Iov: {
        size_t at = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(bytes.size());
        for (size_t end : ends) {
            if (end < at)
                continue;
            pieces_.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
            at = end;
        }
        for (Bytes &p : pieces_)
            iov_.push_back({p.data(), p.size()});
        // The uio points into iov_, so this waits until the vector is complete; a later push_back
        // could move its array.
        uio_.uio_iov = iov_.data();
        uio_.uio_iovcnt = static_cast<int>(iov_.size());
        uio_.uio_resid = bytes.size();
        break;
    }
    }
}

Buffer::~Buffer()
{
    // chain_ is null for the other kinds and after release_chain, so a chain handed over is not
    // freed here as well.
    m_freem(chain_);
}

int Buffer::flags() const
{
    switch (kind_) {
    case Kind::Mbuf:
        return CRYPTO_F_IMBUF;
    case Kind::Iov:
        return CRYPTO_F_IOV;
    default:
        return 0;
    }
}

// The pointer's type depends on the kind and must travel with the matching flags(): chain head,
// uio or plain bytes. It refers to storage this object owns, so the Buffer must outlive the
// request.
void *Buffer::buf()
{
    switch (kind_) {
    case Kind::Mbuf:
        return chain_;
    case Kind::Iov:
        return &uio_;
    default:
        return flat_.data();
    }
}

Bytes Buffer::bytes() const
{
    switch (kind_) {
    case Kind::Mbuf:
        return chain_bytes(chain_);
    case Kind::Iov: {
        Bytes out;
        for (int i = 0; i < uio_.uio_iovcnt; i++) {
            auto *p = static_cast<const uint8_t *>(uio_.uio_iov[i].iov_base);
            out.insert(out.end(), p, p + uio_.uio_iov[i].iov_len);
        }
        return out;
    }
    default:
        return flat_;
    }
}

struct mbuf *Buffer::release_chain()
{
    struct mbuf *m = chain_;
    chain_ = nullptr;
    return m;
}

namespace {

// Kept outside the fixture because gtest constructs a new fixture object for each test.
bool attached;
OSSL_PROVIDER *legacy_provider, *default_provider;  // kept: libcrypto holds them for the process

struct run_state {
    bool called = false;
    int etype = 0;
};

// Only records the outcome. The request is not freed here because run still reads its output
// length and session id.
int note_callback(struct cryptop *crp)
{
    auto *st = static_cast<run_state *>(crp->crp_opaque);
    st->called = true;
    st->etype = crp->crp_etype;
    return 0;
}

}  // namespace

void CryptoTest::SetUp()
{
    MbufTest::SetUp();
    stk_context_take(rec_.wtp());
    crypto_init();
    if (!attached) {
        swcryptoattach(1);
        // DES, Blowfish and CAST-128 live in libcrypto's legacy provider for the EVP references.
        legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading any provider explicitly stops libcrypto from loading the default one by itself,
        // so it is loaded by hand too.
        default_provider = OSSL_PROVIDER_load(nullptr, "default");
        attached = true;
    }
}

void CryptoTest::TearDown()
{
    // Pending callbacks run while this thread still holds the context, and before held requests
    // are counted.
    drain();
    EXPECT_EQ(crypto_held_requests(), 0) << "requests left held back";
    stk_context_give(rec_.wtp());
    MbufTest::TearDown();
}

int CryptoTest::drain()
{
    struct work_thread *wtp = nw_thread_istracked();
    int n = process_pkts(&stk_ctl, wtp);
    nw_ex_leave(&stk_ctl.pkt_ex, wtp);
    return n;
}

int CryptoTest::open_session(const std::vector<Elem> &chain, uint64_t *sid, int preference)
{
    // Sized up front so that the cri_next pointers between elements stay valid. Lengths are given
    // in bits, so a 16-byte key has cri_klen 128, and an empty key is passed as null.
    std::vector<struct crypto_session_init> cri(chain.size());
    std::vector<Bytes> keys;
    keys.reserve(chain.size());
    for (size_t i = 0; i < chain.size(); i++) {
        keys.push_back(chain[i].key);
        cri[i] = {};
        cri[i].cri_alg = chain[i].alg;
        cri[i].cri_klen = static_cast<int32_t>(chain[i].key.size() * 8);
        cri[i].cri_key = keys.back().empty() ? nullptr : keys.back().data();
        cri[i].cri_next = i + 1 < chain.size() ? &cri[i + 1] : nullptr;
    }
    return crypto_newsession(sid, cri.empty() ? nullptr : cri.data(), preference);
}

int CryptoTest::run(uint64_t sid, Buffer &buf, const std::vector<Desc> &descs, uint8_t *mac, int *olen,
                    uint64_t *sid_after)
{
    struct cryptop *crp = crypto_getreq(static_cast<int>(descs.size()));
    EXPECT_NE(crp, nullptr);
    if (crp == nullptr)
        return -1;
    std::vector<Bytes> keys;
    keys.reserve(descs.size());
    struct cryptodesc *crd = crp->crp_desc;
    for (const Desc &d : descs) {
        keys.push_back(d.key);
        crd->crd_alg = d.alg;
        crd->crd_skip = d.skip;
        crd->crd_len = d.len;
        crd->crd_inject = d.inject;
        crd->crd_flags = d.flags;
        crd->crd_klen = static_cast<int32_t>(d.key.size() * 8);
        crd->crd_key = keys.back().empty() ? nullptr : keys.back().data();
        if (!d.iv.empty())
            std::memcpy(crd->crd_iv, d.iv.data(), std::min(d.iv.size(), sizeof crd->crd_iv));
        crd = crd->crd_next;
    }
    // The request points at st and at the key copies, both local to this call, so it has to
    // complete before run returns.
    run_state st;
    crp->crp_sid = sid;
    crp->crp_ilen = buf.length();
    crp->crp_flags = buf.flags();
    crp->crp_buf = buf.buf();
    crp->crp_mac = mac;
    crp->crp_opaque = &st;
    crp->crp_callback = note_callback;
    int err = crypto_dispatch(crp);
    // A dispatch error is returned directly and the request is freed without draining.
    if (err != 0) {
        crypto_freereq(crp);
        return err;
    }
    drain();
    if (!st.called)
        return -1;  // the request is still out: the test fails and leaks it
    if (olen != nullptr)
        *olen = crp->crp_olen;
    // Taken from the request rather than from the argument, and before the request is freed.
    if (sid_after != nullptr)
        *sid_after = crp->crp_sid;
    crypto_freereq(crp);
    return st.etype;
}

Bytes evp_cbc(const char *cipher, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    EXPECT_NE(c, nullptr) << cipher;
    if (c == nullptr)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // The first init sets only the cipher, so the key length can be adjusted for variable-length
    // ciphers before the second init supplies key and IV.
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr), 1);
    if (EVP_CIPHER_CTX_key_length(ctx) != static_cast<int>(key.size())) {
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    }
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), enc, nullptr), 1);
    // Without padding the input must be whole blocks and the output has the same length: 16 bytes
    // in, 16 out, with n2 zero.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    out.resize(static_cast<size_t>(n1 + n2));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

Bytes evp_hmac(const char *md, const Bytes &key, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD *m = EVP_MD_fetch(nullptr, md, nullptr);
    EXPECT_NE(m, nullptr) << md;
    HMAC(m, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
    EVP_MD_free(m);
    // Returns the full, untruncated MAC, for example 32 bytes for SHA-256.
    return Bytes(out, out + n);
}

Bytes evp_digest(const char *md, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD *m = EVP_MD_fetch(nullptr, md, nullptr);
    EXPECT_NE(m, nullptr) << md;
    EVP_Digest(data.data(), data.size(), out, &n, m, nullptr);
    EVP_MD_free(m);
    return Bytes(out, out + n);
}

}  // namespace cryptotest

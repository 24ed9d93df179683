// Test environment of the crypto framework: the test's thread holds the stack context with mbufs
// ready, the framework and the software driver attached once per process; buffers of the three
// kinds a request carries, cut into pieces where a test asks; requests run to their callback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mem_env.h"
#include "sys/cryptofw/crypto.h"
#include "sys/kern/uio.h"

struct mbuf;

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &h);
std::string to_hex(const Bytes &b);
Bytes repeat(uint8_t byte, size_t n);
Bytes text(const std::string &s);

// The kinds of buffer a request carries.
enum class Kind {
    Flat,
    Mbuf,
    Iov
};
const char *kind_name(Kind k);

// A buffer of one kind holding `bytes`, cut into pieces at the given offsets (increasing).
class Buffer {
public:
    Buffer(Kind kind, const Bytes &bytes, const std::vector<size_t> &cuts = {});
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    Kind kind() const { return kind_; }
    int flags() const;
    void *buf();
    int length() const { return static_cast<int>(len_); }
    Bytes bytes() const;  // what it holds now
    struct mbuf *chain() { return chain_; }
    struct mbuf *release_chain();  // the caller owns the chain from now on

private:
    Kind kind_;
    size_t len_;
    Bytes flat_;
    std::vector<Bytes> pieces_;
    std::vector<iov_t> iov_;
    struct uio uio_ {};
    struct mbuf *chain_ = nullptr;
};

// An mbuf chain holding bytes, pieces cut at the offsets (the first with a packet header).
struct mbuf *make_chain(const Bytes &bytes, const std::vector<size_t> &cuts);
Bytes chain_bytes(struct mbuf *m);

// One element of a session chain.
struct Elem {
    uint32_t alg;
    Bytes key;
};

// One descriptor of a request.
struct Desc {
    uint32_t alg;
    int skip = 0;
    int len = 0;
    int inject = 0;
    int flags = 0;
    Bytes key;
    Bytes iv;  // with CRD_F_IV_EXPLICIT
};

// The fixture: the test's thread holds the stack context, mbufs are ready, the framework and the
// software driver are attached; each test must leave no mbuf or request behind.
class CryptoTest : public memtest::MbufTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a session: 0 and the id in *sid, or the errno.
    static int open_session(const std::vector<Elem> &chain, uint64_t *sid, int preference = 0);
    // Runs a request to its callback: the request's error, or -1 when no callback ran. *olen gets
    // the output length.
    static int run(uint64_t sid, Buffer &buf, const std::vector<Desc> &descs, uint8_t *mac = nullptr,
                   int *olen = nullptr, uint64_t *sid_after = nullptr);
    // Drains the stack's work list: callbacks run; the number of entries served.
    static int drain();
};

// libcrypto's own (EVP) CBC over flat bytes, the reference of the differential tests.
Bytes evp_cbc(const char *cipher, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc);
// libcrypto's HMAC and digests over flat bytes.
Bytes evp_hmac(const char *md, const Bytes &key, const Bytes &data);
Bytes evp_digest(const char *md, const Bytes &data);

}  // namespace cryptotest

// Compression through the software driver and the deflate glue, with Python's zlib as the
// independent end: raw deflate with a 4 KiB window one way, any window the other; results that
// do not shrink leave the packet alone; decompression is bounded.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <unistd.h>
#include <zlib.h>

#include "child_run.h"
#include "crypto_env.h"
#include "sys/cryptofw/deflate.h"
#include "sys/mem/malloc.h"

namespace {

using namespace cryptotest;

// Runs a Python zlib snippet over the input (handed over in a file): its output.
Bytes python_zlib(const std::string &expr, const Bytes &in)
{
    std::string path = "/tmp/korvan-deflate-" + std::to_string(getpid()) + ".in";
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return {};
    if (!in.empty()) {
        EXPECT_EQ(std::fwrite(in.data(), 1, in.size(), f), in.size());
    }
    std::fclose(f);
    std::string prog = "import sys,zlib\nd=open(sys.argv[1],'rb').read()\nsys.stdout.write((" + expr + ").hex())\n";
    auto r = korvan_test::run_child({"python3", "-c", prog, path});
    std::remove(path.c_str());
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    return hex(r.out);
}

const char kPyDeflate[] =
    "(lambda c: c.compress(d)+c.flush(zlib.Z_SYNC_FLUSH))(zlib.compressobj(6,zlib.DEFLATED,-12,8))";
const char kPyInflate[] = "zlib.decompressobj(-15).decompress(d)";

Bytes packet_like(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const char *words[] = {"GET /index.html ", "Host: example ", "Accept: */* ", "\r\n", "0123456789"};
    Bytes b;
    while (b.size() < n) {
        if (rng() % 4 == 0)
            b.push_back(static_cast<uint8_t>(rng()));
        else
            for (const char *p = words[rng() % 5]; *p != '\0'; p++)
                b.push_back(static_cast<uint8_t>(*p));
    }
    b.resize(n);
    return b;
}

class Compression : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        ASSERT_EQ(open_session({{CRYPTO_DEFLATE_COMP, {}}}, &sid_), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(crypto_freesession(sid_), 0);
        CryptoTest::TearDown();
    }
    // Compresses (or decompresses) everything after `skip` bytes of a chain; the error.
    int pass(Buffer &b, int skip, bool compress, int *olen)
    {
        Desc d{CRYPTO_DEFLATE_COMP, skip, b.length() - skip, skip, compress ? CRD_F_COMP : 0, {}, {}};
        return run(sid_, b, {d}, nullptr, olen);
    }
    uint64_t sid_ = 0;
};

TEST_F(Compression, PacketRoundTripsWithPythonAtBothEnds)
{
    Bytes hdr(20, 0x45);
    Bytes payload = packet_like(1500, 1);
    Bytes pkt = hdr;
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    Buffer out(Kind::Mbuf, pkt, {100, 1300});
    int olen = 0;
    ASSERT_EQ(pass(out, 20, true, &olen), 0);
    Bytes sent = out.bytes();
    ASSERT_LT(olen, 1500);
    ASSERT_EQ(sent.size(), 20u + static_cast<size_t>(olen)) << "the chain was trimmed to the result";
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 20), hdr);
    Bytes deflated(sent.begin() + 20, sent.end());
    EXPECT_EQ(python_zlib(kPyInflate, deflated), payload) << "raw deflate, no zlib header";
    // Our compressor keeps to a 4 KiB window: Python's 4 KiB inflater takes it.
    EXPECT_EQ(python_zlib("zlib.decompressobj(-12).decompress(d)", deflated), payload);

    // Iovecs shrink the same way, dropping the pieces that become empty.
    Buffer iov(Kind::Iov, pkt, {100, 1300});
    int iolen = 0;
    ASSERT_EQ(pass(iov, 20, true, &iolen), 0);
    EXPECT_EQ(iov.bytes(), sent);

    // Python's raw deflate comes back through our decompressor, and the chain grows.
    Bytes theirs = python_zlib(kPyDeflate, payload);
    Bytes in = hdr;
    in.insert(in.end(), theirs.begin(), theirs.end());
    Buffer back(Kind::Mbuf, in, {7});
    ASSERT_EQ(pass(back, 20, false, &olen), 0);
    EXPECT_EQ(olen, 1500);
    Bytes got = back.bytes();
    EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
    EXPECT_EQ(back.chain()->m_pkthdr.len, 1520);
}

TEST_F(Compression, ResultsThatDoNotShrinkLeaveThePacketAlone)
{
    std::mt19937_64 rng(2);
    Bytes noise(100);
    for (auto &x : noise)
        x = static_cast<uint8_t>(rng());
    Buffer b(Kind::Mbuf, noise);
    int olen = 0;
    ASSERT_EQ(pass(b, 0, true, &olen), 0);
    EXPECT_GT(olen, 100);
    EXPECT_EQ(b.bytes(), noise);

    // (A result exactly as long as the region does not come out of the glue: output that fills
    // its first buffer, of the input's length, makes zlib flush once more.)
}

// The glue alone: expansions far past four times the input, output lists past ten buffers,
// garbage, and the bound.
TEST(DeflateGlue, ExpansionGarbageAndTheBound)
{
    struct Case {
        const char *what;
        size_t zeros;  // the plaintext: this many zero bytes
        bool ok;
    } const cases[] = {
        {"5x expansion", 600, true},
        {"many output buffers", 40000, true},
        {"up to the limit", DEFLATE_MAX_OUTPUT, true},
        {"one byte past the limit", DEFLATE_MAX_OUTPUT + 1, false},
        {"a 1000:1 bomb", 2000000, false},
    };
    for (const Case &c : cases) {
        Bytes plain(c.zeros, 0);
        Bytes deflated = c.zeros > 100000 ? Bytes{} : python_zlib(kPyDeflate, plain);
        if (c.zeros > 100000) {
            // Too long for a command line: made here, with the same raw-deflate settings.
            uLongf cap = compressBound(static_cast<uLong>(c.zeros)) + 64;
            deflated.assign(cap, 0);
            z_stream zs{};
            ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
            zs.next_in = plain.data();
            zs.avail_in = static_cast<uInt>(plain.size());
            zs.next_out = deflated.data();
            zs.avail_out = static_cast<uInt>(cap);
            ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
            deflated.resize(zs.total_out);
            deflateEnd(&zs);
            ASSERT_GT(plain.size() / deflated.size(), 900u) << "the bomb's ratio";
        }
        // Track the glue's allocations: what it holds at any time.
        static size_t live, peak;
        static std::map<void *, size_t> blocks;
        live = peak = 0;
        blocks.clear();
        malloc_bsd_heap_hook = [](void *block, size_t size) -> void * {
            if (block != nullptr) {
                live -= blocks[block];
                blocks.erase(block);
            }
            void *p = size == 0 ? (std::free(block), nullptr) : std::realloc(block, size);
            if (p != nullptr) {
                blocks[p] = size;
                live += size;
                peak = std::max(peak, live);
            }
            return p;
        };
        uint64_t over = deflate_stats.ds_oversize;
        uint8_t *out = nullptr;
        uint32_t n = deflate_decompress(deflated.data(), static_cast<uint32_t>(deflated.size()), &out);
        malloc_bsd_heap_hook = nullptr;
        if (c.ok) {
            ASSERT_EQ(n, c.zeros) << c.what;
            EXPECT_EQ(Bytes(out, out + n), plain) << c.what;
        } else {
            EXPECT_EQ(n, 0u) << c.what;
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(deflate_stats.ds_oversize, over + 1) << c.what << ": counted";
        }
        // The output never grew far past the limit: zlib's state and window besides.
        EXPECT_LT(peak, 2 * (DEFLATE_MAX_OUTPUT + 1) + 64 * 1024) << c.what;
        free_bsd(out, M_CRYPTO_DATA);
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    Bytes garbage = {0xff, 0xfe, 0xfd, 0xfc, 0x00, 0x01};
    uint64_t failed = deflate_stats.ds_failed;
    EXPECT_EQ(deflate_decompress(garbage.data(), static_cast<uint32_t>(garbage.size()), &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(deflate_stats.ds_failed, failed + 1);
}

TEST_F(Compression, ABombInAPacketIsRefused)
{
    Bytes plain(300000, 'A');
    z_stream zs{};
    Bytes deflated(4096);
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = plain.data();
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = deflated.data();
    zs.avail_out = static_cast<uInt>(deflated.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    deflated.resize(zs.total_out);
    deflateEnd(&zs);
    Bytes pkt(8, 1);
    pkt.insert(pkt.end(), deflated.begin(), deflated.end());
    Buffer b(Kind::Mbuf, pkt);
    int olen = 0;
    EXPECT_EQ(pass(b, 8, false, &olen), EINVAL);
    EXPECT_EQ(b.bytes(), pkt);
}

}  // namespace

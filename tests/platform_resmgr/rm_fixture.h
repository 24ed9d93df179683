// Shared pieces of the framework's tests: a private path space per test, a dispatch handle
// served by a thread pool, and raw messages built byte by byte from the layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "plat/dispatch.h"
#include "plat/iofunc.h"
#include "plat/kernel.h"

namespace rmtest {

// A byte buffer with little-endian appenders, for messages written from the layout tables.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Bytes &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Bytes &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Bytes &str(const std::string &s, bool nul = true)
    {
        b.insert(b.end(), s.begin(), s.end());
        if (nul)
            b.push_back(0);
        return *this;
    }
    Bytes &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes &pad4()
    {
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    size_t size() const { return b.size(); }
    const uint8_t *data() const { return b.data(); }
};

inline uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// A connect message: 32-byte header, the path with its zero, padding to 4, the extra block.
inline Bytes connect_msg(const std::string &path, uint16_t subtype = 0, uint32_t file_type = 0, uint32_t ioflag = 1,
                         uint8_t extra_type = 0, const std::vector<uint8_t> &extra = {})
{
    Bytes m;
    m.u16(0x100).u16(subtype).u32(file_type).u32(ioflag).u32(0).u16(0).u16(0);
    m.u16(uint16_t(path.size() + 1)).u16(0).u8(0).u8(extra_type).u16(uint16_t(extra.size())).u32(0);
    m.str(path).pad4();
    m.b.insert(m.b.end(), extra.begin(), extra.end());
    return m;
}

// A private path-space root for one test, removed afterwards.
class RootDir {
public:
    RootDir()
    {
        char tmpl[] = "/tmp/korvan-rm-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir_ = tmpl;
        chmod(tmpl, 0755);
        setenv("KORVAN_ROOT", tmpl, 1);
    }
    ~RootDir()
    {
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// A dispatch handle on its own channel, served by a pool of 1 to 4 threads.
class PoolServer {
public:
    PoolServer()
    {
        dpp_ = dispatch_create();
        EXPECT_NE(dpp_, nullptr);
    }
    void start()
    {
        thread_pool_attr_t pa{};
        pa.handle = dpp_;
        pa.block_func = dispatch_block;
        pa.handler_func = dispatch_handler;
        pa.context_alloc = dispatch_context_alloc;
        pa.context_free = dispatch_context_free;
        pa.lo_water = 1;
        pa.increment = 1;
        pa.hi_water = 2;
        pa.maximum = 4;
        pool_ = thread_pool_create(&pa, 0);
        ASSERT_NE(pool_, nullptr);
        ASSERT_EQ(thread_pool_start(pool_), 0);
    }
    ~PoolServer()
    {
        if (pool_) {
            EXPECT_EQ(thread_pool_destroy(pool_), 0);
        }
        if (dpp_)
            dispatch_destroy(dpp_);
    }
    dispatch_t *dpp() const { return dpp_; }
    int chid() const { return dispatch_chid(dpp_); }

private:
    dispatch_t *dpp_ = nullptr;
    thread_pool_t *pool_ = nullptr;
};

}  // namespace rmtest

// Memory requests with the platform's flags, typed memory and stand-in physical addresses;
// cache control and the PCI server as stand-ins; the string functions the host lacks.
#include "plat/cache.h"
#include "plat/libc.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "plat/syspage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Calls the platform layer's memory, cache, PCI and string functions inside the test process and
// checks what they return, the errno they set and the bytes they leave. Each test makes its own
// mappings, descriptors and buffers, so the tests need no particular order among themselves. errno
// is set to 0 before every call whose errno is checked, so an old value cannot pass for a new one.
// Table-driven tests name the current row with SCOPED_TRACE, since the assertions themselves are
// shared by all rows.
TEST(PlatMmap, PlatformFlagsBecomeOrdinaryMappings)
{
    struct Case {
        const char *what;
        int prot, flags;
    } cases[] = {
        {"anonymous private", PROT_READ | PROT_WRITE, PLAT_MAP_ANON | PLAT_MAP_PRIVATE},
        {"proc stacks (0x81002)", PROT_READ | PROT_WRITE, 0x81002},
        {"uncached pool pages", PROT_READ | PROT_WRITE | PLAT_PROT_NOCACHE, PLAT_MAP_ANON | PLAT_MAP_PRIVATE},
        {"physically contiguous", PROT_READ | PROT_WRITE | PLAT_PROT_NOCACHE,
         PLAT_MAP_ANON | PLAT_MAP_PHYS | PLAT_MAP_PRIVATE | PLAT_MAP_NOX64K | PLAT_MAP_BELOW16M},
        {"host anonymous flag", PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_SHARED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        constexpr size_t kLen = 3 * 4096;
        void *p = plat_mmap(nullptr, kLen, c.prot, c.flags, -1, 0);
        ASSERT_NE(p, MAP_FAILED) << strerror(errno);
        auto *b = static_cast<unsigned char *>(p);
        // Each probe reads before it writes, so one pass shows the memory is readable, zeroed and
        // writable. Steps of 512 over 12288 bytes give 24 probes, eight in each 4096-byte page.
        for (size_t i = 0; i < kLen; i += 512) {
            EXPECT_EQ(b[i], 0) << "fresh anonymous memory is zero";
            b[i] = 0xa5;
        }
        EXPECT_EQ(munmap(p, kLen), 0);
    }
}

TEST(PlatMmap, RefusesDeviceMemoryAndUnknownFlags)
{
    errno = 0;
    // Physical memory without the anonymous flag means a given device address, here 0xa0000.
    // Together with the anonymous flag the same request is an allocation and succeeds in the table
    // above.
    EXPECT_EQ(plat_mmap(nullptr, 4096, PROT_READ, PLAT_MAP_PHYS | PLAT_MAP_SHARED, -1, 0xa0000), MAP_FAILED);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    // Without the extra 0x100 these are the flags of the first table row above, so that bit alone
    // causes the refusal.
    EXPECT_EQ(plat_mmap(nullptr, 4096, PROT_READ, PLAT_MAP_ANON | PLAT_MAP_PRIVATE | 0x100, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PlatMmap, FileMappingsStayFileMappings)
{
    char path[] = "/tmp/korvan-mmap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor and the mapping keep the file alive without its name, so nothing stays
    // in /tmp if a later assertion ends the test early.
    unlink(path);
    ASSERT_EQ(write(fd, "contents", 8), 8);
    void *p = plat_mmap(nullptr, 4096, PROT_READ, PLAT_MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(memcmp(p, "contents", 8), 0);
    munmap(p, 4096);
    close(fd);
}

TEST(TypedMemory, EachMappingIsFreshMemory)
{
    int fd = posix_typed_mem_open("/ram", O_RDWR, POSIX_TYPED_MEM_ALLOCATE);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Both calls use the same descriptor and offset 0. For an ordinary shared file that would show
    // the same bytes twice, as c and d do below.
    void *a = plat_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, PLAT_MAP_SHARED, fd, 0);
    void *b = plat_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, PLAT_MAP_SHARED, fd, 0);
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    EXPECT_NE(a, b);
    memset(a, 1, 8192);
    EXPECT_EQ(static_cast<unsigned char *>(b)[0], 0) << "two allocations never share memory";
    munmap(a, 8192);
    munmap(b, 8192);
    close(fd);

    // A plain memfd of the same size is no typed memory: mapping past its end is refused by
    // the host or faults, so only check that it is not turned into an allocation.
    int plain = memfd_create("ram", 0);
    ASSERT_GE(plain, 0);
    // A new memfd is empty, and touching a page wholly past the end of a file raises SIGBUS, so it
    // gets its one page before the write through c.
    ASSERT_EQ(ftruncate(plain, 4096), 0);
    void *c = plat_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, PLAT_MAP_SHARED, plain, 0);
    void *d = plat_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, PLAT_MAP_SHARED, plain, 0);
    ASSERT_NE(c, MAP_FAILED);
    ASSERT_NE(d, MAP_FAILED);
    static_cast<unsigned char *>(c)[0] = 7;
    EXPECT_EQ(static_cast<unsigned char *>(d)[0], 7) << "a shared file mapping stays shared";
    munmap(c, 4096);
    munmap(d, 4096);
    close(plain);
}

TEST(TypedMemory, RefusesBadNamesAndFlags)
{
    errno = 0;
    // The leading slash is missing; the same name with it opens in the test above.
    EXPECT_EQ(posix_typed_mem_open("ram", O_RDWR, POSIX_TYPED_MEM_ALLOCATE), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(posix_typed_mem_open(nullptr, O_RDWR, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(posix_typed_mem_open("/ram", O_RDWR, 0x40), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The slash and 300 letters make 301 characters, more than the 255 Linux allows in a file
    // name.
    EXPECT_EQ(posix_typed_mem_open(("/" + std::string(300, 'x')).c_str(), O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(MemOffset, StandInAddressIsStableAndContiguous)
{
    static char block[10000];
    off_t off1 = 0, off2 = 0;
    size_t contig = 0;
    // 5000 bytes cannot fit in one 4096-byte page, so a contiguous length of 5000 shows that page
    // boundaries do not cut the range short.
    ASSERT_EQ(mem_offset64(block + 100, -1, 5000, &off1, &contig), 0);
    EXPECT_EQ(contig, 5000u);
    ASSERT_EQ(mem_offset64(block + 100, -1, 5000, &off2, nullptr), 0);
    EXPECT_EQ(off1, off2);
    ASSERT_EQ(mem_offset64(block + 200, -1, 10, &off2, nullptr), 0);
    EXPECT_EQ(off2 - off1, 100) << "offsets keep the distance of the addresses";
    // Starts at a value other than -1, so the check below proves that the call wrote it.
    int fd = 5;
    ASSERT_EQ(posix_mem_offset64(block + 100, 64, &off2, &contig, &fd), 0);
    EXPECT_EQ(off2, off1);
    EXPECT_EQ(contig, 64u);
    EXPECT_EQ(fd, -1);
    errno = 0;
    EXPECT_EQ(mem_offset64(nullptr, -1, 1, &off1, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // The POSIX form returns the error number itself, where mem_offset64 returns -1 and sets
    // errno.
    EXPECT_EQ(posix_mem_offset64(nullptr, 1, &off1, nullptr, nullptr), EINVAL);
}

TEST(CacheControl, NoOperationsThatSayWhatTheyAre)
{
    cache_ctrl c{};
    ASSERT_EQ(cache_init(0, &c, nullptr), 0);
    // Masking with both bits and comparing with both fails if either one is missing; a plain
    // non-zero test would accept one alone.
    EXPECT_EQ(c.flags & (CACHE_NOP_FLUSH | CACHE_NOP_INVAL), CACHE_NOP_FLUSH | CACHE_NOP_INVAL)
        << "both no-ops: no \"cache nops mismatch\"";
    const syspage_entry *sp = plat_syspage();
    EXPECT_EQ(c.cache_line_size, sp->cacheattr[sp->cpu_data_cache].line_size);
    char buf[64] = "unchanged";
    CACHE_FLUSH(&c, buf, 0, sizeof buf);
    CACHE_INVAL(&c, buf, 0, sizeof buf);
    EXPECT_STREQ(buf, "unchanged");
    EXPECT_EQ(cache_fini(&c), 0);
    EXPECT_EQ(cache_init(0, nullptr, nullptr), -1);
    EXPECT_EQ(cache_fini(nullptr), -1);
}

TEST(PciServer, AttachGivesAHandleThatDetaches)
{
    int h = pci_attach(0);
    ASSERT_GE(h, 0);
    int h2 = pci_attach(0);
    // Both attaches share one handle but are counted: the count goes 1, 2, then 1, 0 with the
    // detaches, and the third detach is refused. This needs a process in which nothing else is
    // still attached.
    EXPECT_EQ(h2, h);
    EXPECT_EQ(pci_detach(static_cast<unsigned>(h)), 0);
    EXPECT_EQ(pci_detach(static_cast<unsigned>(h2)), 0);
    errno = 0;
    EXPECT_EQ(pci_detach(static_cast<unsigned>(h)), -1) << "more detaches than attaches";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pci_detach(77), -1);
}

TEST(Strlcpy, CopiesAndAppendsWithTruncation)
{
    // The return values are the lengths the full result would have, so a value of at least size
    // means truncation. With "ab", "cdef" and size 4, strlcpy leaves "cde" and returns 4, and
    // strlcat leaves "abc" and returns 2 + 4 = 6.
    struct Case {
        const char *dst, *src;
        size_t size;
        const char *cpy;
        size_t cpy_ret;
        const char *cat;
        size_t cat_ret;
    } cases[] = {
        {"ab", "cdef", 10, "cdef", 4, "abcdef", 6},
        {"ab", "cdef", 4, "cde", 4, "abc", 6},
        {"ab", "cdef", 3, "cd", 4, "ab", 6},
        {"ab", "", 3, "", 0, "ab", 2},
        {"abcd", "xy", 4, "xy", 2, "abc", 6},  // no terminator within size for strlcat
        {"", "xyz", 1, "", 3, "", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " in " + std::to_string(c.size));
        char buf[16];
        // With no zero byte left in the buffer, a terminator can only come from the call being
        // tested.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(strlcpy(buf, c.src, c.size), c.cpy_ret);
        EXPECT_STREQ(buf, c.cpy);
        memset(buf, 'Z', sizeof buf);
        memcpy(buf, c.dst, strlen(c.dst) + 1);
        // Only the row "abcd" with size 4 comes here. strlcat must not look past size for a
        // terminator, so it appends nothing and returns 4 + 2 = 6; the row's cat columns are not
        // read.
        if (strlen(c.dst) >= c.size) {
            memset(buf, 'a', c.size);  // full, no terminator inside the size
            EXPECT_EQ(strlcat(buf, c.src, c.size), c.size + strlen(c.src));
            continue;
        }
        EXPECT_EQ(strlcat(buf, c.src, c.size), c.cat_ret);
        EXPECT_STREQ(buf, c.cat);
    }
    char untouched[4] = "abc";
    // Size 0 leaves no room even for a terminator: nothing is written, but the source length still
    // comes back.
    EXPECT_EQ(strlcpy(untouched, "zz", 0), 2u);
    EXPECT_STREQ(untouched, "abc");
}

} // namespace

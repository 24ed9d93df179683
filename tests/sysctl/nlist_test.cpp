// The exported-statistics table: order, the lookup rules, the 24-byte wire entries, the IPsec
// record only with the option, start options through the same table, and reading a variable of
// the manager from another process at the address a lookup gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/sysctl/nlist.h"

extern "C" int zyxvyo_ipsec_enabled;

// Variables of this test, exported through the start-up table as a subsystem exports its own.
// Their names mimic the table's hard cases: an 11-character name standing for a longer
// variable, and a name that is the beginning of another.
extern "C" {
uint64_t zzstat[4] = {1, 2, 3, 4};
int32_t zz6_mrtproto = 6;
int32_t zzfchash = 1;
int32_t zzfchashtbl = 2;
uint8_t zzbyte = 0;
uint16_t zzhalf = 0;
int32_t zzword = 0;
uint64_t zzquad = 0;
int32_t zzlongopt12 = 0;
uint64_t zzipsecstat[16];
}
NLIST_EXPORT(zzstat);
NLIST_EXPORT_AS(zz6_mrtprot, zz6_mrtproto);
NLIST_EXPORT(zzfchash);
NLIST_EXPORT(zzfchashtbl);
NLIST_EXPORT(zzbyte);
NLIST_EXPORT(zzhalf);
NLIST_EXPORT(zzword);
NLIST_EXPORT(zzquad);
NLIST_EXPORT(zzlongopt12);
NLIST_EXPORT_IPSEC(zzipsecstat);

namespace {

// The names the stack exports, with their sizes where a size is fixed by the statistics
// layout (blocks of 64-bit counters, mbstat and mrtstat of 32-bit ones). Records that hold
// addresses have the size of the 64-bit record.
struct Known {
    const char *name;
    uint32_t size;  // 0: follows the record
} known[] = {
    {"arp_maxtrie", 4}, {"arpintrq", 0},    {"arpstat", 184},  {"evcntstat", 0},   {"icmp6stat", 4328}, {"icmpstat", 376},
    {"ifnet", 0},      {"igmpstat", 72},  {"in6_mk", 0},      {"ip6_mrtprot", 4},  {"ip6intrq", 0},
    {"ip6stat", 3200}, {"ip_mrtproto", 4}, {"ipintrq", 0},    {"ipstat", 240},     {"mbpool", 0},
    {"mbstat", 1052},  {"mclbytes", 4},   {"mclpool", 0},     {"mf6ctable", 0},    {"mfchash", 0},
    {"mfchashtbl", 0}, {"mif6table", 0},  {"mrt6stat", 104},  {"mrtstat", 52},     {"msize", 4},
    {"newipsecstat", 128}, {"pim6stat", 56}, {"rip6stat", 56}, {"rt_tables", 0},   {"rtstat", 40},
    {"tcbtable", 0},   {"tcpstat", 648},  {"udbtable", 0},    {"udp6stat", 80},    {"udpstat", 72},
    {"unbtable", 0},   {"useloopback", 4}, {"viftable", 0},
    {"crypto_deva", 4}, {"crypto_user", 4}, {"crypto_supp", 4}, {"window_defl", 4}, {"window_infl", 4},
    {"ah_enable", 4},   {"esp_enable", 4},  {"ipcomp_enab", 4}, {"ipip_allow", 4},
};

struct Entry {
    std::string name;
    uint64_t addr;
    uint32_t size;
};

Entry lookup(const char *name)
{
    struct nlist_entry e;
    std::memset(&e, 0x5a, sizeof(e));  // whatever the client left there
    std::memset(e.bytes, 0, NLIST_NAME_LEN);
    std::strncpy(reinterpret_cast<char *>(e.bytes), name, NLIST_NAME_LEN);
    EXPECT_EQ(nlist_old(&e, 1), 0);
    Entry out{name, 0, 0};
    std::memcpy(&out.addr, e.bytes + NLIST_ENTRY_ADDR, 8);
    std::memcpy(&out.size, e.bytes + NLIST_ENTRY_SIZEOF, 4);
    return out;
}

uint64_t addr_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

class Nlist : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyxvyo_ipsec_enabled = 0;
        nlist_init();
    }
};

TEST_F(Nlist, SortedByName)
{
    ASSERT_NE(nlist_head, nullptr);
    for (const struct nlist_export *r = nlist_head; r->n_next != nullptr; r = r->n_next)
        EXPECT_LE(std::strcmp(r->n_name, r->n_next->n_name), 0) << r->n_name;
}

TEST_F(Nlist, OnlyTheStacksNamesWithTheirSizes)
{
    for (const struct nlist_export *r = nlist_head; r != nullptr; r = r->n_next) {
        if (std::strncmp(r->n_name, "zz", 2) == 0)
            continue;  // this test's own
        const Known *k = nullptr;
        for (const Known &c : known)
            if (std::strcmp(c.name, r->n_name) == 0)
                k = &c;
        ASSERT_NE(k, nullptr) << r->n_name << " is not an exported name";
        EXPECT_LE(std::strlen(r->n_name), static_cast<size_t>(NLIST_MATCH_LEN));
        if (k->size != 0) {
            EXPECT_EQ(r->n_size, k->size) << r->n_name;
        }
    }
}

TEST_F(Nlist, LookupRules)
{
    struct Case {
        const char *name;
        const void *addr;
        uint32_t size;
    } cases[] = {
        {"zzstat", zzstat, sizeof(zzstat)},
        {"_zzstat", zzstat, sizeof(zzstat)},
        {"__zzstat", nullptr, 0},                         // only one underscore is optional
        {"zz6_mrtprot", &zz6_mrtproto, 4},
        {"zz6_mrtproto", &zz6_mrtproto, 4},               // matches over the first 11 characters
        {"zzfchash", &zzfchash, 4},
        {"zzfchashtbl", &zzfchashtbl, 4},
        {"zzfchashtb", nullptr, 0},
        {"zzst", nullptr, 0},
        {"", nullptr, 0},
        {"AAAA", nullptr, 0},                             // sorts before every name
        {"zzzzzz", nullptr, 0},                           // after every name
        {"zzipsecstat", nullptr, 0},                      // not without the ipsec option
    };
    for (const Case &c : cases) {
        Entry e = lookup(c.name);
        EXPECT_EQ(e.addr, addr_of(c.addr)) << '"' << c.name << '"';
        EXPECT_EQ(e.size, c.size) << '"' << c.name << '"';
    }
}

TEST_F(Nlist, WireEntriesInPlace)
{
    // Three entries in one array, as the private message carries them: the middle one unknown,
    // the last without a terminating zero in its name field.
    unsigned char wire[3 * NLIST_ENTRY_SIZE];
    std::memset(wire, 0xee, sizeof(wire));
    std::memcpy(wire, "zzword\0\0\0\0\0\0", 12);
    std::memcpy(wire + 24, "nosuchname\0\0", 12);
    std::memcpy(wire + 48, "zzfchashtblX", 12);
    ASSERT_EQ(nlist_old(reinterpret_cast<struct nlist_entry *>(wire), 3), 0);
    unsigned char expect[24] = {'z', 'z', 'w', 'o', 'r', 'd', 0, 0, 0, 0, 0, 0};
    uint64_t a = addr_of(&zzword);
    for (int i = 0; i < 8; i++)
        expect[12 + i] = static_cast<unsigned char>(a >> (8 * i));
    expect[20] = 4;
    EXPECT_EQ(std::memcmp(wire, expect, 24), 0);
    for (int i = 12; i < 24; i++)
        EXPECT_EQ(wire[24 + i], 0) << "unknown: address and size cleared, byte " << i;
    uint64_t got;
    std::memcpy(&got, wire + 48 + 12, 8);
    EXPECT_EQ(got, addr_of(&zzfchashtbl)) << "the 12th byte is not compared";
    EXPECT_EQ(std::memcmp(wire + 48, "zzfchashtblX", 12), 0) << "names are left as they came";
}

TEST_F(Nlist, IpsecRecordOnlyWithTheOption)
{
    EXPECT_EQ(lookup("zzipsecstat").addr, 0u);
    zyxvyo_ipsec_enabled = 1;
    nlist_init();
    Entry e = lookup("zzipsecstat");
    EXPECT_EQ(e.addr, addr_of(zzipsecstat));
    EXPECT_EQ(e.size, sizeof(zzipsecstat));
    zyxvyo_ipsec_enabled = 0;
}

TEST_F(Nlist, AddKeepsOrderAndPutsEqualNamesBehind)
{
    static int32_t a = 0, b = 0;
    static struct nlist_export ra = {"zzfchash", 4, &a, nullptr};
    static struct nlist_export rb = {"zzaaaa", 4, &b, nullptr};
    nlist_add(&ra);
    nlist_add(&rb);
    nlist_add(&ra);  // twice: stays listed once
    EXPECT_EQ(lookup("zzfchash").addr, addr_of(&zzfchash)) << "the first of equal names is found";
    EXPECT_EQ(lookup("zzaaaa").addr, addr_of(&b));
    int seen = 0;
    for (const struct nlist_export *r = nlist_head; r != nullptr; r = r->n_next)
        seen += r == &ra;
    EXPECT_EQ(seen, 1);
}

TEST_F(Nlist, StartOptionsSetVariables)
{
    struct Case {
        const char *item;
        int error;
    } cases[] = {
        {"zzbyte=0x1ff", 0},   {"zzhalf=-2", 0},           {"zzword=010", 0},   {"zzfchash", 0},
        {"zzquad=5", EINVAL},  {"zzstat=1", EINVAL},       {"nosuch=1", ENOENT}, {"_zzword=9", 0},
        {"zzlongopt12345=77", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nlist_set_option(c.item), c.error) << c.item;
    EXPECT_EQ(zzbyte, 0xff);
    EXPECT_EQ(zzhalf, 0xfffe);
    EXPECT_EQ(zzword, 9) << "the last item wins";
    EXPECT_EQ(zzfchash, 1) << "a name alone sets 1";
    EXPECT_EQ(zzquad, 0u);
    EXPECT_EQ(zzlongopt12, 77) << "names are cut at 12 characters";
    EXPECT_EQ(nlist_set_option("zzword=8"), 0);
    EXPECT_EQ(zzword, 8);
}

TEST_F(Nlist, AnotherProcessReadsTheVariableAtTheAddress)
{
    // A monitoring tool reads the manager's memory at the address of the lookup; the 64-bit
    // address must be the variable's own.
    zzstat[0] = 0x1111;
    zzstat[3] = 0x4444;
    Entry e = lookup("zzstat");
    ASSERT_EQ(e.size, sizeof(zzstat));
    pid_t self = getpid();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t buf[4] = {};
        struct iovec local = {buf, sizeof(buf)};
        struct iovec remote = {reinterpret_cast<void *>(e.addr), e.size};
        ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
        ssize_t w = write(fds[1], buf, n == static_cast<ssize_t>(sizeof(buf)) ? sizeof(buf) : 0);
        _exit(w == static_cast<ssize_t>(sizeof(buf)) ? 0 : 1);
    }
    close(fds[1]);
    uint64_t got[4] = {};
    ssize_t n = read(fds[0], got, sizeof(got));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(got))) << "process_vm_readv at the looked-up address";
    EXPECT_EQ(std::memcmp(got, zzstat, sizeof(got)), 0);
}

}  // namespace

// The tree as sysctl_init builds it: top-level nodes, kern, hw and zyx nodes with their values,
// the handlers of kern.clockrate, kern.sbmax and kern.file2.
#include "sysctl_fixture.h"

#include <algorithm>
#include <climits>
#include <string>

#include "plat/procmgr.h"
#include "sys/kern/clock.h"
#include "sys/sysctl/sysctl_file2.h"
#include "sys/sysctl/sysctl_kern.h"

// Declared by hand, so type and C linkage must stay in step with the definitions.
extern "C" unsigned long sb_max;
extern "C" int sb_max_set(unsigned long n);

using namespace sysctl_test;

namespace {

// Gives the variables behind the nodes known values before the tree is built. The clock pair is
// consistent: 1,000,000 / 119 rounds down to 8403.
class KernNodes : public SysctlTest {
protected:
    void SetUp() override
    {
        SysctlTest::SetUp();
        hz = 119;
        tick = 8403;
        std::strcpy(hostname, "node-under-test");
        sysctl_init();
    }
};

// The length is bounded by the reply's oldlen, so a value without a terminating NUL is not read
// past its end. A failed call is recorded as a test failure but still returns a string.
std::string read_string(Client &c, const std::vector<int> &name)
{
    Reply r = c.call(name, 512);
    EXPECT_EQ(r.error, 0);
    return std::string(reinterpret_cast<const char *>(r.old.data()), strnlen(reinterpret_cast<const char *>(r.old.data()), r.oldlen));
}

// Without an error pointer a failed read goes unnoticed here, and the result is whatever the
// 4-byte reply buffer holds. Pass one when failure is possible.
int32_t read_int(Client &c, const std::vector<int> &name, int *error = nullptr)
{
    Reply r = c.call(name, 4);
    if (error != nullptr)
        *error = r.error;
    int32_t v = 0;
    std::memcpy(&v, r.old.data(), 4);
    return v;
}

// The size has to match the room the node's own value gets, so that a long string is cut at the
// same place on both sides. The buffer starts zeroed: if nothing is written the result is empty,
// which ValuesFromTheirSources rejects.
std::string confstr_of(int name, size_t size)
{
    std::vector<char> buf(size);
    plat_confstr(name, buf.data(), buf.size());
    return std::string(buf.data());
}

TEST_F(KernNodes, TopLevelNodes)
{
    Client user(1000);
    std::vector<struct sysctlnode> top = user.query({});
    struct Want {
        int num;
        const char *name;
    } want[] = {{CTL_KERN, "kern"}, {CTL_NET, "net"}, {CTL_DEBUG, "debug"}, {CTL_HW, "hw"}, {CTL_ZYX, "zyx"}};
    // Looks nodes up by number, so neither their order nor further top-level nodes matter.
    for (const Want &w : want) {
        auto it = std::find_if(top.begin(), top.end(), [&](const sysctlnode &n) { return n.sysctl_num == w.num; });
        ASSERT_NE(it, top.end()) << w.name;
        EXPECT_STREQ(it->sysctl_name, w.name);
        EXPECT_EQ(SYSCTL_TYPE(it->sysctl_flags), static_cast<uint32_t>(CTLTYPE_NODE));
        EXPECT_TRUE(it->sysctl_flags & CTLFLAG_PERMANENT) << w.name;
    }
    EXPECT_TRUE(user.query({CTL_DEBUG}).empty());
    EXPECT_TRUE(sysctl_root.sysctl_flags & CTLFLAG_PERMANENT) << "setup is done";
}

TEST_F(KernNodes, ValuesFromTheirSources)
{
    Client user(1000);
    struct Case {
        std::vector<int> name;
        std::string expect;
    } cases[] = {
        {{CTL_KERN, KERN_OSTYPE}, confstr_of(PLAT_CS_SYSNAME, 20)},
        {{CTL_KERN, KERN_OSRELEASE}, confstr_of(PLAT_CS_RELEASE, 20)},
        {{CTL_KERN, KERN_VERSION}, confstr_of(PLAT_CS_VERSION, 50)},
        {{CTL_KERN, KERN_HOSTNAME}, "node-under-test"},
        {{CTL_HW, HW_MACHINE}, confstr_of(PLAT_CS_MACHINE, 20)},
        {{CTL_HW, HW_MACHINE_ARCH}, confstr_of(PLAT_CS_ARCHITECTURE, 30)},
    };
    for (const Case &c : cases) {
        // Two empty strings would compare equal and prove nothing.
        EXPECT_FALSE(c.expect.empty());
        EXPECT_EQ(read_string(user, c.name), c.expect) << c.name[0] << "." << c.name[1];
    }
    EXPECT_EQ(read_int(user, {CTL_HW, HW_ALIGNBYTES}), 3);
    // Compared with the variable and not with a constant, because Writes sets it to 0 in this same
    // program.
    EXPECT_EQ(read_int(user, {CTL_ZYX, ZYX_KERN, ZYX_KERN_ENMAP}), dravel_enmap);
    EXPECT_EQ(read_int(user, {CTL_KERN, KERN_SBMAX}), static_cast<int32_t>(sb_max));

    Reply r = user.call({CTL_KERN, KERN_CLOCKRATE}, 8);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.oldlen, 8u);
    struct clockinfo ci;
    std::memcpy(&ci, r.old.data(), sizeof(ci));
    EXPECT_EQ(ci.hz, 119);
    EXPECT_EQ(ci.tick, 8403);

    // The host name node follows the variable the stack refreshes.
    std::strcpy(hostname, "renamed");
    EXPECT_EQ(read_string(user, {CTL_KERN, KERN_HOSTNAME}), "renamed");
}

// The destroy requests come from uid 0, so EPERM here is about the node and not about who asks.
// Direct children of the three nodes are covered; nothing deeper is visited.
TEST_F(KernNodes, EveryNodeIsPermanent)
{
    Client root(0);
    for (int top : {CTL_KERN, CTL_HW, CTL_ZYX}) {
        for (const struct sysctlnode &n : root.query({top})) {
            EXPECT_TRUE(n.sysctl_flags & CTLFLAG_PERMANENT) << n.sysctl_name;
            EXPECT_EQ(root.destroy({top}, n.sysctl_num).error, EPERM) << n.sysctl_name;
        }
    }
}

// The unprivileged write comes first in each round, so it meets the value before root has had a
// chance to change it. Of the four nodes, just zyx.kern.enmap accepts root's write, hence the 0
// expected after the loop.
TEST_F(KernNodes, Writes)
{
    Client root(0), user(1000);
    struct Case {
        const char *what;
        std::vector<int> name;
        int32_t value;
        int root_error, user_error;
    } cases[] = {
        {"hw.alignbytes", {CTL_HW, HW_ALIGNBYTES}, 4, EPERM, EPERM},
        {"kern.clockrate is read-only", {CTL_KERN, KERN_CLOCKRATE}, 0, EPERM, EPERM},
        {"kern.ostype", {CTL_KERN, KERN_OSTYPE}, 0, EPERM, EPERM},
        {"zyx.kern.enmap", {CTL_ZYX, ZYX_KERN, ZYX_KERN_ENMAP}, 0, 0, EPERM},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(user.write(c.name, c.value).error, c.user_error) << c.what;
        EXPECT_EQ(root.write(c.name, c.value).error, c.root_error) << c.what;
    }
    EXPECT_EQ(dravel_enmap, 0);
    EXPECT_EQ(read_int(root, {CTL_HW, HW_ALIGNBYTES}), 3);
    // The table wrote 4 bytes to this 8-byte node. A value of the right size shows that the
    // refusal does not come from a length mismatch.
    struct clockinfo ci = {1, 2};
    EXPECT_EQ(root.write({CTL_KERN, KERN_CLOCKRATE}, ci).error, EPERM);
    EXPECT_EQ(hz, 119);
}

// Calls the setter directly to learn its error codes, then expects the same codes from writes to
// the node. The test therefore does not depend on which errno the setter picks.
TEST_F(KernNodes, SbmaxGoesThroughItsSetter)
{
    Client root(0), user(1000);
    unsigned long before = sb_max;
    int refused = sb_max_set(16383);
    ASSERT_NE(refused, 0);
    EXPECT_EQ(sb_max, before);
    EXPECT_EQ(root.write({CTL_KERN, KERN_SBMAX}, int32_t{16383}).error, refused);
    // Converted to unsigned long, -1 would become the largest possible size, so it must end in the
    // same refusal as a size that is too small.
    EXPECT_EQ(root.write({CTL_KERN, KERN_SBMAX}, int32_t{-1}).error, refused) << "a negative size is no size";
    EXPECT_EQ(sb_max, before);
    EXPECT_EQ(user.write({CTL_KERN, KERN_SBMAX}, int32_t{1 << 20}).error, EPERM);
    // Writes back the value already in place, so sb_max ends as it began.
    int accepted = sb_max_set(before);
    EXPECT_EQ(root.write({CTL_KERN, KERN_SBMAX}, static_cast<int32_t>(before)).error, accepted);
}

// ---- kern.file2 -----------------------------------------------------------------------------

struct FakeFiles {
    std::vector<file2_info> files;
    // The context passed to walk belongs to the visitor, so the source finds its files through
    // this pointer. File2::SetUp must set it before anything is listed.
    static FakeFiles *current;
    // Stops at the first nonzero result of the visitor and passes it on, which lets the visitor
    // end the walk early.
    static int walk(file2_visit_fn visit, void *ctx)
    {
        for (const file2_info &f : current->files) {
            int error = visit(ctx, &f);
            if (error != 0)
                return error;
        }
        return 0;
    }
};
FakeFiles *FakeFiles::current;
// One walk serves both operations, so listings by file and by connection run over the same five
// entries.
const struct sysctl_file2_source fake_source = {FakeFiles::walk, FakeFiles::walk};

// Replaces the file layer with five made-up files whose ids and addresses follow their index, so a
// mixed-up record shows. File 1 has opener 2001/3001, connection id 4 and client 2001.
class File2 : public KernNodes {
protected:
    FakeFiles ff;
    std::vector<kauth_cred_t> creds;
    // Used for their addresses alone. File i takes objects[i] as its record and objects[i + 1] as
    // its data, so five files reach index 5.
    int objects[8];

    void SetUp() override
    {
        KernNodes::SetUp();
        FakeFiles::current = &ff;
        sysctl_file2_source = &fake_source;
        for (int i = 0; i < 5; i++) {
            kauth_cred_t c = kauth_cred_alloc();
            struct uucred u = {};
            u.cr_uid = 2000 + static_cast<uint32_t>(i);
            u.cr_gid = 3000 + static_cast<uint32_t>(i);
            kauth_uucred_to_cred(c, &u);
            creds.push_back(c);
            file2_info f = {};
            f.fp = &objects[i];
            f.flag = 3;
            f.iflags = 0;
            f.kind = 2;
            f.count = 1;
            f.usecount = static_cast<uint32_t>(i);
            f.cred = c;
            f.ops = &fake_source;
            // Negative on purpose: RecordLayout expects it widened to 64 bits with its sign, as
            // 0xfffffffffffffffe.
            f.offset = -2;
            f.data = &objects[i + 1];
            f.by_connection = 1;
            f.conn_word1 = 0x11;
            f.coid = 3 + static_cast<uint32_t>(i);
            f.client_euid = 2000 + static_cast<uint32_t>(i);
            f.conn_word2 = 0x22;
            ff.files.push_back(f);
        }
    }
    void TearDown() override
    {
        // The source is withdrawn before the credentials its entries point to are freed, and
        // before ff goes away with the fixture.
        sysctl_file2_source = nullptr;
        for (kauth_cred_t c : creds)
            kauth_cred_free(c);
        KernNodes::TearDown();
    }
};

uint32_t u32at(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
uint64_t u64at(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

TEST_F(File2, RecordLayout)
{
    // A copy, so clearing by_connection further down leaves the fixture's entry alone.
    file2_info f = ff.files[1];
    f.by_connection = 1;
    // Left uninitialised: the words expected to be zero must be written by file2_record and cannot
    // be taken as given.
    unsigned char rec[KERN_FILE2_RECORD];
    file2_record(&f, rec);
    std::vector<uint8_t> b(rec, rec + sizeof(rec));
    EXPECT_EQ(u64at(b, 0), reinterpret_cast<uintptr_t>(f.fp));
    EXPECT_EQ(u32at(b, 8), 3u);
    EXPECT_EQ(u32at(b, 12), 0u);
    EXPECT_EQ(u32at(b, 16), 2u);
    EXPECT_EQ(u32at(b, 20), 1u);
    EXPECT_EQ(u32at(b, 24), 0u);
    EXPECT_EQ(u32at(b, 28), 1u);
    EXPECT_EQ(u64at(b, 32), reinterpret_cast<uintptr_t>(f.cred));
    EXPECT_EQ(u32at(b, 40), 2001u) << "the opener's ids";
    EXPECT_EQ(u32at(b, 44), 3001u);
    EXPECT_EQ(u64at(b, 48), reinterpret_cast<uintptr_t>(f.ops));
    EXPECT_EQ(u64at(b, 56), 0xfffffffffffffffeull) << "offset sign-extended";
    EXPECT_EQ(u64at(b, 64), reinterpret_cast<uintptr_t>(f.data));
    for (size_t at = 72; at < 104; at += 4)
        EXPECT_EQ(u32at(b, at), 0u) << at;
    EXPECT_EQ(u32at(b, 104), 0x11u);
    EXPECT_EQ(u32at(b, 108), 4u);
    EXPECT_EQ(u32at(b, 112), 0u);
    EXPECT_EQ(u32at(b, 116), 2001u);
    EXPECT_EQ(u32at(b, 120), 0x22u);
    EXPECT_EQ(u32at(b, 124), 0u);
    f.by_connection = 0;
    // Reuses the buffer that still holds the connection words of the first call, such as 0x11 at
    // 104. The zeros below show that they are cleared and not merely skipped.
    file2_record(&f, rec);
    b.assign(rec, rec + sizeof(rec));
    for (size_t at = 104; at < 128; at += 4)
        EXPECT_EQ(u32at(b, at), 0u) << "by file: no connection words at " << at;
}

TEST_F(File2, RecordsAdvanceByTheAskedSize)
{
    Client root(0);
    // The last two components are the record size, 200, and the count, 5, so record i starts at i
    // * 200 and the whole is 1000 bytes.
    Reply r = root.call({CTL_KERN, KERN_FILE2, KERN_FILE_BYFILE, 0, 200, 5}, 5 * 200);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.oldlen, 1000u);
    for (int i = 0; i < 5; i++) {
        size_t at = static_cast<size_t>(i) * 200;
        EXPECT_EQ(u64at(r.old, at), reinterpret_cast<uintptr_t>(&objects[i])) << i;
        EXPECT_EQ(u32at(r.old, at + 40), 2000u + static_cast<uint32_t>(i)) << "opener, not the requester";
        EXPECT_EQ(r.old[at + 128], 0xa5) << "only 128 bytes of each record are written";
        EXPECT_EQ(r.old[at + 199], 0xa5);
    }
    // Smaller records than 128 bytes carry their first bytes.
    r = root.call({CTL_KERN, KERN_FILE2, KERN_FILE_BYFILE, 0, 16, 5}, 5 * 16);
    ASSERT_EQ(r.error, 0);
    // With 16-byte records the second one starts at offset 16 and still opens with its file's
    // address; everything from offset 16 of the full layout is cut off.
    EXPECT_EQ(u64at(r.old, 16), reinterpret_cast<uintptr_t>(&objects[1]));
}

TEST_F(File2, LengthsAndCounts)
{
    Client root(0);
    // The name here is what follows kern.file2, and oldlen is the length reported back. Without a
    // buffer that is (5 files + 10 spare) * 100 = 1500. With 300 bytes of room two 128-byte
    // records fit, yet the full 5 * 128 = 640 comes back with ENOMEM. Rejected arguments leave the
    // length at the room given, 1024. The last case needs 15 * 2147483647 = 32212254705, which is
    // beyond 32 bits.
    struct Case {
        const char *what;
        std::vector<int> name;
        size_t room;
        int error;
        size_t oldlen;
    } cases[] = {
        {"probe without buffer: ten records of slack", {KERN_FILE_BYFILE, 0, 100, INT_MAX}, 0, 0, 15 * 100},
        {"count limits the listing", {KERN_FILE_BYFILE, 0, 128, 2}, 1024, 0, 256},
        {"count 0 lists nothing", {KERN_FILE_BYFILE, 0, 128, 0}, 1024, 0, 0},
        {"room for two of five: the full length", {KERN_FILE_BYFILE, 0, 128, INT_MAX}, 300, ENOMEM, 640},
        {"by connection", {KERN_FILE_BYPID, -1, 128, INT_MAX}, 1024, 0, 640},
        {"by connection, any argument from -1", {KERN_FILE_BYPID, 7, 128, 1}, 1024, 0, 128},
        {"record size 0", {KERN_FILE_BYFILE, 0, 0, 1}, 1024, EINVAL, 1024},
        {"negative record size", {KERN_FILE_BYFILE, 0, -128, 1}, 1024, EINVAL, 1024},
        {"negative count", {KERN_FILE_BYFILE, 0, 128, -1}, 1024, EINVAL, 1024},
        {"all files take argument 0", {KERN_FILE_BYFILE, 1, 128, 1}, 1024, EINVAL, 1024},
        {"by connection below -1", {KERN_FILE_BYPID, -2, 128, 1}, 1024, EINVAL, 1024},
        {"other operation", {3, 0, 128, 1}, 1024, EINVAL, 1024},
        {"three components", {KERN_FILE_BYFILE, 0, 128}, 1024, EINVAL, 1024},
        {"a huge record size cannot overflow the length", {KERN_FILE_BYFILE, 0, INT_MAX, INT_MAX}, 0, 0,
         15 * static_cast<size_t>(INT_MAX)},
    };
    for (const Case &c : cases) {
        std::vector<int> name = {CTL_KERN, KERN_FILE2};
        name.insert(name.end(), c.name.begin(), c.name.end());
        Reply r = root.call(name, c.room);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.oldlen, c.oldlen) << c.what;
    }
    // A query of the node itself is answered like any query (it has no children).
    struct sysctlnode q = record(nullptr, 0, 0);
    // CTL_QUERY in third place must be recognised before the components are read as an operation
    // and its arguments, which would give EINVAL.
    EXPECT_EQ(root.call({CTL_KERN, KERN_FILE2, CTL_QUERY}, 96, &q, sizeof(q)).error, ENOTDIR);
}

TEST_F(File2, ByConnectionCarriesTheClient)
{
    Client root(0);
    Reply r = root.call({CTL_KERN, KERN_FILE2, KERN_FILE_BYPID, -1, 128, INT_MAX}, 5 * 128);
    ASSERT_EQ(r.error, 0);
    for (int i = 0; i < 5; i++) {
        size_t at = static_cast<size_t>(i) * 128;
        EXPECT_EQ(u32at(r.old, at + 108), 3u + static_cast<uint32_t>(i));
        EXPECT_EQ(u32at(r.old, at + 116), 2000u + static_cast<uint32_t>(i));
    }
}

// Built on KernNodes, so no fake source is installed. The arguments are valid ones, which leaves
// the absent source as the reason for the error.
TEST_F(KernNodes, File2WithoutTheFileLayerSaysSo)
{
    Client root(0);
    sysctl_file2_source = nullptr;
    EXPECT_EQ(root.call({CTL_KERN, KERN_FILE2, KERN_FILE_BYFILE, 0, 128, 1}, 128).error, EOPNOTSUPP);
}

}  // namespace

// The sysctl engine through the client entry (sys___sysctl with a proc, its values travelling
// in a client message) and through sysctl_createv/sysctl_destroyv as subsystems use them.
#include "sysctl_fixture.h"
#include "sys/sysctl/sysctl_wire.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <unistd.h>

using namespace sysctl_test;

namespace {

constexpr int TOP = 1;  // the test subtree
// Children are kept in order of their numbers, so these also fix positions in a query: N_RO is 3
// and comes back as kids[2]. Renumbering them breaks the tests that index the reply.
constexpr int N_INT = 1, N_TEXT = 2, N_RO = 3, N_QUAD = 4, N_SECRET = 5, N_OPEN = 6, N_HANDLED = 7;

// Most nodes point straight at the members below, so a test can check a write by looking at the
// member. GoogleTest builds a new fixture for each test, which restores the members; the static
// ones are reset in SetUp.
class Engine : public SysctlTest {
protected:
    int32_t int_val = 42;
    char text[16] = "initial";
    uint64_t quad_val = 0x1122334455667788ull;
    int32_t secret_val = 7;
    int32_t open_val = 1;

    // Static because the handler is a plain function without access to the fixture object.
    static int handled_calls;
    static std::vector<int> handled_rest;
    // Notes the part of the name left over after the walk, then answers through sysctl_lookup with
    // an empty name. The node is copied first, so pointing its data at v changes only the local
    // copy and not the node in the tree. v is static, so the pointer stays valid after the handler
    // returns.
    static int handler(SYSCTLFN_ARGS)
    {
        handled_calls++;
        handled_rest.assign(name, name + namelen);
        struct sysctlnode node = *rnode;
        static int32_t v = 99;
        node.sysctl_data = &v;
        return sysctl_lookup(nullptr, 0, oldp, oldlenp, newp, newlen, oname, l, &node);
    }

    void SetUp() override
    {
        SysctlTest::SetUp();
        handled_calls = 0;
        handled_rest.clear();
        ASSERT_NE(make(nullptr, {TOP}, "top", CTLTYPE_NODE, CTLFLAG_PERMANENT | CTLFLAG_READWRITE), nullptr);
        ASSERT_NE(make(nullptr, {TOP, N_INT}, "val", CTLTYPE_INT, CTLFLAG_READWRITE, &int_val, sizeof(int_val)),
                  nullptr);
        ASSERT_NE(make(nullptr, {TOP, N_TEXT}, "text", CTLTYPE_STRING, CTLFLAG_READWRITE, text, sizeof(text)),
                  nullptr);
        // An immediate node holds its value, here 3, in the node itself, hence no data pointer and
        // a size of 0. Being permanent, it also serves the tests in which destroying or describing
        // a node is refused even to root.
        ASSERT_NE(make(nullptr, {TOP, N_RO}, "ro", CTLTYPE_INT, CTLFLAG_IMMEDIATE | CTLFLAG_PERMANENT, nullptr, 0, 3),
                  nullptr);
        ASSERT_NE(make(nullptr, {TOP, N_QUAD}, "q", CTLTYPE_QUAD, CTLFLAG_READWRITE, &quad_val, sizeof(quad_val)),
                  nullptr);
        ASSERT_NE(make(nullptr, {TOP, N_SECRET}, "secret", CTLTYPE_INT, CTLFLAG_READWRITE | CTLFLAG_PRIVATE,
                       &secret_val, sizeof(secret_val)),
                  nullptr);
        ASSERT_NE(make(nullptr, {TOP, N_OPEN}, "open", CTLTYPE_INT, CTLFLAG_READWRITE | CTLFLAG_ANYWRITE, &open_val,
                       sizeof(open_val)),
                  nullptr);
        // This node has neither data nor a size; the handler supplies the value at each request.
        ASSERT_NE(make(nullptr, {TOP, N_HANDLED}, "handled", CTLTYPE_INT, CTLFLAG_READWRITE, nullptr, 0, 0, handler),
                  nullptr);
        finish_setup();
    }
};
int Engine::handled_calls;
std::vector<int> Engine::handled_rest;

std::vector<uint8_t> bytes(const void *p, size_t n)
{
    auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// ---- reading and writing leaves ------------------------------------------------------------

struct LeafCase {
    const char *what;
    int num;
    size_t room;              // offered old length (0: no old buffer)
    std::vector<uint8_t> nv;  // new value (empty: none)
    int error;
    size_t oldlen;            // length reported
    std::vector<uint8_t> old; // expected leading bytes of the old buffer
};

// GoogleTest finds this overload through the argument's type and prints the case's description
// instead of its raw bytes.
void PrintTo(const LeafCase &c, std::ostream *os) { *os << c.what; }

// Adds a parameter to the fixture, so each case runs on a newly built tree and no write carries
// over into the next case.
class EngineLeaf : public Engine, public ::testing::WithParamInterface<LeafCase> {};

// Copies in host byte order, which gives the low byte first only on a little-endian host. The quad
// case below, which expects 0x88 first, relies on the same order.
std::vector<uint8_t> le32(uint32_t v) { return bytes(&v, 4); }
// The length is explicit because zeros count: str("initial\0", 8) is seven letters and their
// terminator.
std::vector<uint8_t> str(const char *s, size_t n) { return std::vector<uint8_t>(s, s + n); }

// A number must be written with exactly its own size, so 3 or 5 bytes for an int and 4 for a quad
// are refused. A string read reports the text, not the buffer: "initial" gives 7 + 1 = 8 of 16
// bytes. Writing 16 characters without a zero fails because no byte is left for the terminator.
const LeafCase leaf_cases[] = {
    {"int read", N_INT, 4, {}, 0, 4, le32(42)},
    {"int read, old buffer too small: what fits, the full size, ENOMEM", N_INT, 2, {}, ENOMEM, 4, {42, 0}},
    {"int size probe without buffer", N_INT, 0, {}, 0, 4, {}},
    {"int write of 3 bytes", N_INT, 0, {1, 2, 3}, EINVAL, 0, {}},
    {"int write of 5 bytes", N_INT, 0, {1, 2, 3, 4, 5}, EINVAL, 0, {}},
    {"int read and write in one request gives the old value", N_INT, 4, le32(7), 0, 4, le32(42)},
    {"string read: length of the text with its zero", N_TEXT, 16, {}, 0, 8, str("initial\0", 8)},
    {"string write filling the node without a zero", N_TEXT, 0, str("0123456789abcdef", 16), EINVAL, 0, {}},
    {"string write longer than the node", N_TEXT, 0, str("0123456789abcdefg", 17), EINVAL, 0, {}},
    {"immediate read", N_RO, 4, {}, 0, 4, le32(3)},
    {"write to a read-only node", N_RO, 0, le32(5), EPERM, 0, {}},
    {"quad read", N_QUAD, 8, {}, 0, 8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
    {"quad write of 4 bytes", N_QUAD, 0, le32(1), EINVAL, 0, {}},
    {"handler gets the request", N_HANDLED, 4, {}, 0, 4, le32(99)},
};

TEST_P(EngineLeaf, AsRoot)
{
    const LeafCase &c = GetParam();
    Client root(0);
    // Taken before the request, so that a refused write can be shown to have changed nothing.
    int32_t int_before = int_val;
    char text_before[16];
    std::memcpy(text_before, text, sizeof(text));
    Reply r = root.call({TOP, c.num}, c.room, c.nv.empty() ? nullptr : c.nv.data(), c.nv.size());
    EXPECT_EQ(r.error, c.error) << c.what;
    // A refused request is expected to leave the offered length as it was, whereas ENOMEM still
    // reports the full size: an int read into 2 bytes reports 4.
    if (c.room != 0 || c.error == 0) {
        EXPECT_EQ(r.oldlen, c.error == EINVAL || c.error == EPERM ? c.room : c.oldlen) << c.what;
    }
    // This has to be an ASSERT: the next line advances an iterator by c.old.size(), which would
    // run past the end of a shorter reply.
    ASSERT_GE(r.old.size(), c.old.size());
    EXPECT_EQ(std::vector<uint8_t>(r.old.begin(), r.old.begin() + static_cast<long>(c.old.size())), c.old) << c.what;
    if (c.error != 0) {
        EXPECT_EQ(int_val, int_before) << c.what << ": a refused write leaves the value";
        EXPECT_EQ(std::memcmp(text, text_before, sizeof(text)), 0) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineLeaf, ::testing::ValuesIn(leaf_cases));

TEST_F(Engine, WritesTakeEffect)
{
    Client root(0);
    EXPECT_EQ(root.write({TOP, N_INT}, int32_t{7}).error, 0);
    EXPECT_EQ(int_val, 7);
    // Five bytes are sent without a zero. The old text "initial" had 'a' and 'l' at positions 5
    // and 6, so the comparison of all 16 bytes below also catches leftovers of a longer earlier
    // value.
    EXPECT_EQ(root.call({TOP, N_TEXT}, 0, "hello", 5).error, 0);
    EXPECT_EQ(std::memcmp(text, "hello\0\0\0\0\0\0\0\0\0\0\0", 16), 0) << "the rest of the buffer is zeroed";
    EXPECT_EQ(root.write({TOP, N_QUAD}, uint64_t{5}).error, 0);
    EXPECT_EQ(quad_val, 5u);
}

TEST_F(Engine, WriteFromOutsideTheMessageFails)
{
    // A new value that runs past the end of what the client sent is a failed copy, not a read
    // of whatever lies behind it.
    Client root(0);
    int32_t v = 1;
    ClientMessage m;
    // The message holds two ints and 2 bytes, 10 bytes in all with 4-byte ints. The request then
    // claims a new value of 4 bytes at offset 8, so bytes 10 and 11 lie outside. The message is
    // put together by hand so that the claimed length can differ from what was sent.
    m.send.resize(2 * sizeof(int) + 2);
    int name[2] = {TOP, N_INT};
    std::memcpy(m.send.data(), name, sizeof(name));
    std::memcpy(m.send.data() + sizeof(name), &v, 2);
    // The current message and the copy operations have to be in place before the call, since the
    // engine fetches client memory through them.
    ClientMessage::current = &m;
    sysctl_client_copy = &client_message_ops;
    size_t oldlen = 0;
    struct sys___sysctl_args a = {reinterpret_cast<int *>(m.send.data()), 2, nullptr, &oldlen,
                                  m.send.data() + sizeof(name), 4};
    EXPECT_EQ(sys___sysctl(root.proc(), &a), EFAULT);
    // m is a local variable, so the copy operations are put back before it goes out of scope; this
    // also keeps later tests from copying through it.
    sysctl_client_copy_reset();
    EXPECT_EQ(int_val, 42);
}

// ---- names -----------------------------------------------------------------------------------

TEST_F(Engine, NameLengths)
{
    Client root(0);
    struct Case {
        size_t components;
        int error;
    } cases[] = {{0, EINVAL}, {1, 0}, {12, ENOENT}, {13, EINVAL}};
    // No node is numbered 77, so a name of 12 passes the length check and fails in the walk with
    // ENOENT, while 13 is refused for its length with EINVAL. The one-component name is a query on
    // the root, because a lone 77 would fail for another reason.
    for (const Case &c : cases) {
        std::vector<int> name(c.components, 77);
        if (c.components == 1)
            name = {CTL_QUERY};
        Reply r;
        // A query must bring a record. With no room offered it only reports the length, so a small
        // buffer cannot turn success into ENOMEM.
        if (c.components == 1) {
            struct sysctlnode q = record(nullptr, 0, 0);
            r = root.call(name, 0, &q, sizeof(q));
        } else {
            r = root.call(name, 4);
        }
        EXPECT_EQ(r.error, c.error) << c.components << " components";
    }
}

// The error tells where the walk stopped: ENOENT for an absent component, ENOTDIR when the name
// goes on below a leaf. A negative number counts as a request only in last place, so a final -8 is
// unsupported while -9 followed by 1 is simply not found.
TEST_F(Engine, WalkErrors)
{
    Client root(0);
    struct Case {
        std::vector<int> name;
        int error;
    } cases[] = {
        {{TOP, 99}, ENOENT},
        {{99}, ENOENT},
        {{TOP, N_INT, 1}, ENOTDIR},         // below a leaf
        {{TOP, N_INT, CTL_QUERY}, ENOTDIR}, // meta requests only on nodes
        {{TOP}, EINVAL},                    // a node has no value
        {{TOP, CTL_CREATESYM}, EOPNOTSUPP},
        {{TOP, CTL_MMAP}, EOPNOTSUPP},
        {{TOP, -8}, EOPNOTSUPP},
        {{TOP, -9, 1}, ENOENT},             // a negative number inside a name is just absent
    };
    for (const Case &c : cases)
        EXPECT_EQ(root.call(c.name, 4).error, c.error) << "name of " << c.name.size() << " ending " << c.name.back();
}

// A leaf with a handler may have more name behind it, unlike N_INT, where an extra component gives
// ENOTDIR. The handler must see only 5 and 6, without the part that led to its node.
TEST_F(Engine, HandlerGetsTheRestOfTheName)
{
    Client root(0);
    Reply r = root.call({TOP, N_HANDLED, 5, 6}, 4);
    EXPECT_EQ(handled_calls, 1);
    EXPECT_EQ(handled_rest, (std::vector<int>{5, 6}));
    EXPECT_EQ(r.error, 0);
}

// ---- creation --------------------------------------------------------------------------------

TEST_F(Engine, NodeNameRules)
{
    Client root(0);
    struct Case {
        std::string name;
        int error;
    } cases[] = {
        {"a", 0},
        {"abc_DEF-09", 0},
        {std::string(31, 'x'), 0},
        {"", EINVAL},
        {"1abc", EINVAL},
        {"a.b", EINVAL},
        {"a b", EINVAL},
        {"caf\xc3\xa9", EINVAL},
    };
    // Each case gets a number of its own, so a clash with an earlier node cannot hide the verdict
    // on the name.
    int num = 100;
    for (const Case &c : cases) {
        struct sysctlnode n = record(nullptr, num++, CTLTYPE_NODE);
        // Copies no terminator; the name field of the record has to be zero already, and the
        // longest case, 31 characters, leaves its last byte untouched.
        std::memcpy(n.sysctl_name, c.name.data(), c.name.size());
        EXPECT_EQ(root.create({TOP}, n).error, c.error) << '"' << c.name << '"';
    }
    // 32 characters leave no room for the terminating zero.
    struct sysctlnode n = record(nullptr, num, CTLTYPE_NODE);
    // Fills the whole field, so no zero is left in it, which the create must notice without
    // reading on into the next field.
    std::memset(n.sysctl_name, 'y', sizeof(n.sysctl_name));
    EXPECT_EQ(root.create({TOP}, n).error, EINVAL);
}

TEST_F(Engine, PickedNumbersSkipThoseInUse)
{
    Client root(0);
    ASSERT_EQ(root.create({TOP}, record("n1025", 1025, CTLTYPE_NODE)).error, 0);
    ASSERT_EQ(root.create({TOP}, record("n1026", 1026, CTLTYPE_NODE)).error, 0);
    // The root's own number serves as the counter for picked numbers. Creating nodes with explicit
    // numbers must not move it, which is why it is still at its base here although 1025 and 1026
    // are taken.
    ASSERT_EQ(sysctl_root.sysctl_num, CREATE_BASE);
    // The pick passes over 1025 and 1026 and settles on 1027. The counter is left there, so the
    // second pick gives 1028 without trying the used numbers again.
    Reply r = root.create({TOP}, record("picked", CTL_CREATE, CTLTYPE_NODE));
    ASSERT_EQ(r.error, 0);
    struct sysctlnode got;
    // The reply is a plain byte vector, so the record is copied out instead of being read through
    // a cast pointer.
    std::memcpy(&got, r.old.data(), sizeof(got));
    EXPECT_EQ(got.sysctl_num, 1027);
    EXPECT_STREQ(got.sysctl_name, "picked");
    EXPECT_EQ(sysctl_root.sysctl_num, 1027) << "the counter advances past what it skipped";
    Reply again = root.create({TOP}, record("picked2", CTL_CREATE, CTLTYPE_NODE));
    std::memcpy(&got, again.old.data(), sizeof(got));
    EXPECT_EQ(got.sysctl_num, 1028);
}

TEST_F(Engine, ExistingChildIsReturnedWithEexist)
{
    Client root(0);
    // Same name, other number; and same number, other name: both find the existing node.
    for (const struct sysctlnode &n : {record("val", 50, CTLTYPE_INT), record("other", N_INT, CTLTYPE_INT)}) {
        // The error comes with a full record of the node already there, so a client learns its
        // real number, name and type. Both requests must return "val" with N_INT, never the values
        // that were asked for.
        Reply r = root.create({TOP}, n);
        EXPECT_EQ(r.error, EEXIST);
        ASSERT_EQ(r.oldlen, SYSCTL_NODE_SIZE);
        struct sysctlnode got;
        std::memcpy(&got, r.old.data(), sizeof(got));
        EXPECT_EQ(got.sysctl_num, N_INT);
        EXPECT_STREQ(got.sysctl_name, "val");
        EXPECT_EQ(SYSCTL_TYPE(got.sysctl_flags), CTLTYPE_INT);
    }
}

TEST_F(Engine, CreateChecks)
{
    Client root(0);
    // The numbers 60 to 74 differ and are unused, so no case can end in EEXIST before its own
    // check is reached. Where record() has no argument for a field, a lambda called on the spot
    // sets it.
    struct Case {
        const char *what;
        struct sysctlnode n;
        std::vector<int> parent;
        int error;
    } cases[] = {
        {"negative number", record("neg", -9, CTLTYPE_NODE), {TOP}, EINVAL},
        {"under a leaf", record("x", 60, CTLTYPE_NODE), {TOP, N_INT}, ENOTDIR},
        {"permanent after setup", record("perm", 61, CTLTYPE_NODE, CTLFLAG_PERMANENT), {TOP}, EPERM},
        {"flag a client may not give (root)", record("r", 62, CTLTYPE_NODE, CTLFLAG_ROOT), {TOP}, EPERM},
        {"flag a client may not give (alias)", record("a", 63, CTLTYPE_NODE, CTLFLAG_ALIAS), {TOP}, EPERM},
        {"own data with immediate", record("oi", 64, CTLTYPE_INT, CTLFLAG_OWNDATA | CTLFLAG_IMMEDIATE), {TOP}, EINVAL},
        {"immediate string", record("is", 65, CTLTYPE_STRING, CTLFLAG_IMMEDIATE), {TOP}, EINVAL},
        {"int of size 3", [] { auto n = record("i3", 66, CTLTYPE_INT, CTLFLAG_OWNDATA); n.sysctl_size = 3; return n; }(), {TOP}, EINVAL},
        {"struct without size", record("s0", 67, CTLTYPE_STRUCT, CTLFLAG_OWNDATA), {TOP}, EINVAL},
        {"int without data of any kind", record("nd", 68, CTLTYPE_INT), {TOP}, EINVAL},
        {"unknown type", record("t9", 69, 9), {TOP}, EINVAL},
        {"node with child fields", [] { auto n = record("cf", 70, CTLTYPE_NODE); n.sysctl_clen = 1; return n; }(), {TOP}, EINVAL},
        {"record naming a parent", [] { auto n = record("pp", 71, CTLTYPE_NODE); n.sysctl_parent = &sysctl_root; return n; }(), {TOP}, EINVAL},
        {"wrong version given", [] { auto n = record("wv", 72, CTLTYPE_NODE); n.sysctl_ver = 12345; return n; }(), {TOP}, EINVAL},
        {"own int", record("oint", 73, CTLTYPE_INT, CTLFLAG_OWNDATA | CTLFLAG_READWRITE), {TOP}, 0},
        {"immediate quad", [] { auto n = record("iq", 74, CTLTYPE_QUAD, CTLFLAG_IMMEDIATE); n.sysctl_qdata = 9; return n; }(), {TOP}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(root.create(c.parent, c.n).error, c.error) << c.what;
    // A handler from a client is refused outright.
    struct sysctlnode h = record("h", 80, CTLTYPE_INT, CTLFLAG_OWNDATA);
    // Which function is named does not matter, only that the field is set. Without it this
    // own-data int would be acceptable, so EPERM comes from the handler alone.
    h.sysctl_func = sysctl_lookup;
    EXPECT_EQ(root.create({TOP}, h).error, EPERM);
    // Without a record there is nothing to create.
    EXPECT_EQ(root.call({TOP, CTL_CREATE}, SYSCTL_NODE_SIZE).error, EINVAL);
}

TEST_F(Engine, ClientDataPointerIsNeverAnAddress)
{
    Client root(0);
    // A client naming the address of a manager variable gets no node that reads or writes it.
    struct sysctlnode n = record("evil", 90, CTLTYPE_INT, CTLFLAG_READWRITE);
    // Without the own-data flag the record asks for a node on memory outside itself, which a
    // client cannot have: the create fails with EINVAL, whatever address was given.
    n.sysctl_data = &int_val;
    n.sysctl_size = 4;
    EXPECT_EQ(root.create({TOP}, n).error, EINVAL);
    n.sysctl_flags |= CTLFLAG_OWNDATA;  // with own data the "pointer" is an offset: far off
    // Only failure is required here, not a particular error, since the address is now taken as an
    // offset far beyond the message.
    EXPECT_NE(root.create({TOP}, n).error, 0);
    EXPECT_EQ(int_val, 42);

    // An offset into the record itself is refused; data behind the record is copied in.
    struct sysctlnode in_record = record("rec", 91, CTLTYPE_INT, CTLFLAG_OWNDATA | CTLFLAG_READWRITE);
    // Offset 8 lies within the record, before the first byte that a client may offer as data.
    in_record.sysctl_data = reinterpret_cast<void *>(uintptr_t{8});
    EXPECT_EQ(root.create({TOP}, in_record, le32(5)).error, EINVAL);

    struct sysctlnode ok = record("fromclient", 92, CTLTYPE_INT, CTLFLAG_OWNDATA | CTLFLAG_READWRITE);
    // Offsets count from the start of the record, so the record's size names the first byte behind
    // it, where the four bytes of the value are.
    ok.sysctl_data = reinterpret_cast<void *>(uintptr_t{SYSCTL_NODE_SIZE});
    ASSERT_EQ(root.create({TOP}, ok, le32(0x12345678)).error, 0);
    Reply r = root.call({TOP, 92}, 4);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::vector<uint8_t>(r.old.begin(), r.old.begin() + 4), le32(0x12345678));
    // The node's buffer is its own: the variable next to it never changes.
    EXPECT_EQ(root.write({TOP, 92}, int32_t{1}).error, 0);
    EXPECT_EQ(int_val, 42);

    // Data named past the end of the new value, or not all inside it, is refused.
    struct sysctlnode past = record("past", 93, CTLTYPE_QUAD, CTLFLAG_OWNDATA);
    // Only 4 bytes follow the record, so this offset points exactly at the end of the message and
    // nothing is left to copy.
    past.sysctl_data = reinterpret_cast<void *>(uintptr_t{SYSCTL_NODE_SIZE + 4});
    EXPECT_EQ(root.create({TOP}, past, le32(1)).error, EINVAL);
    // Now the start is right, but a quad needs 8 bytes and only 4 are there. Start and end both
    // have to be checked.
    past.sysctl_data = reinterpret_cast<void *>(uintptr_t{SYSCTL_NODE_SIZE});
    EXPECT_EQ(root.create({TOP}, past, le32(1)).error, EINVAL) << "4 bytes for a quad";
}

TEST_F(Engine, ClientStringNodes)
{
    Client root(0);
    // Without a size the node takes the length of the initial text behind the record.
    struct sysctlnode s = record("greeting", 95, CTLTYPE_STRING, CTLFLAG_OWNDATA | CTLFLAG_READWRITE);
    s.sysctl_data = reinterpret_cast<void *>(uintptr_t{SYSCTL_NODE_SIZE});
    ASSERT_EQ(root.create({TOP}, s, str("hi there\0", 9)).error, 0);
    Reply r = root.call({TOP, 95}, 64);
    // "hi there" has 8 characters and the node counts the terminator as well. The offered 64 bytes
    // do not influence the reported length.
    EXPECT_EQ(r.oldlen, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.old.data())), "hi there");
    // A text without its zero anywhere in the message cannot size a node.
    struct sysctlnode t = s;
    // The copy keeps the offset and the missing size of s, so only number and name need changing
    // to avoid EEXIST.
    t.sysctl_num = 96;
    std::strcpy(t.sysctl_name, "unterminated");
    EXPECT_NE(root.create({TOP}, t, str("abc", 3)).error, 0);
    // An initial text of more than 32 pages is refused.
    struct sysctlnode big = s;
    big.sysctl_num = 99;
    std::strcpy(big.sysctl_name, "huge");
    // This local vector hides the fixture's text member. With its zero it holds 32 pages + 2
    // bytes; taking two letters off the front leaves exactly 32 pages including the zero, the
    // largest size accepted.
    std::vector<uint8_t> text(32 * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 1, 'x');
    text.push_back(0);
    EXPECT_EQ(root.create({TOP}, big, text).error, ERANGE);
    text.erase(text.begin(), text.begin() + 2);
    EXPECT_EQ(root.create({TOP}, big, text).error, 0) << "32 pages with the zero fit";
    // With a size, a longer text is cut to fit with its zero.
    struct sysctlnode u = s;
    u.sysctl_num = 97;
    // The size counts the terminator: 4 bytes hold "abc" and a zero, so the rest of "abcdefgh" is
    // dropped and a read reports 4.
    u.sysctl_size = 4;
    std::strcpy(u.sysctl_name, "cut");
    ASSERT_EQ(root.create({TOP}, u, str("abcdefgh\0", 9)).error, 0);
    r = root.call({TOP, 97}, 8);
    EXPECT_EQ(r.oldlen, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.old.data())), "abc");
}

TEST_F(Engine, CreatedRecordCarriesNoManagerAddresses)
{
    Client root(0);
    struct sysctlnode n = record("own", 98, CTLTYPE_INT, CTLFLAG_OWNDATA | CTLFLAG_READWRITE);
    // The engine keeps a buffer, a parent and other links for the new node. The record that goes
    // back to the client must have these pointers cleared, since they would reveal addresses of
    // the process.
    Reply r = root.create({TOP}, n);
    ASSERT_EQ(r.error, 0);
    struct sysctlnode got;
    std::memcpy(&got, r.old.data(), sizeof(got));
    EXPECT_EQ(got.sysctl_data, nullptr);
    EXPECT_EQ(got.sysctl_parent, nullptr);
    EXPECT_EQ(got.sysctl_func, nullptr);
    EXPECT_EQ(got.sysctl_desc, nullptr);
}

// ---- query -----------------------------------------------------------------------------------

TEST_F(Engine, QueryListsChildrenInOrderWithoutAddresses)
{
    Client root(0);
    // Made through sysctl_createv with a data pointer and a description, so there are addresses in
    // this node that the query has to blank out.
    ASSERT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, CTLFLAG_READWRITE, CTLTYPE_INT, "later", "a text", nullptr,
                             0, &int_val, sizeof(int_val), TOP, 20, CTL_EOL),
              0);
    std::vector<struct sysctlnode> kids = root.query({TOP});
    // Seven children come from SetUp and one from the call above. This is an ASSERT because the
    // checks at the end index kids directly.
    ASSERT_EQ(kids.size(), 8u);
    for (size_t i = 1; i < kids.size(); i++)
        EXPECT_LT(kids[i - 1].sysctl_num, kids[i].sysctl_num);
    for (const struct sysctlnode &k : kids) {
        EXPECT_EQ(k.sysctl_parent, nullptr) << k.sysctl_name;
        EXPECT_EQ(k.sysctl_func, nullptr) << k.sysctl_name;
        EXPECT_EQ(k.sysctl_desc, nullptr) << k.sysctl_name;
        // An immediate node is left out because its value is reported to the client, so its data
        // field need not be null.
        if (!(k.sysctl_flags & CTLFLAG_IMMEDIATE)) {
            EXPECT_EQ(k.sysctl_data, nullptr) << k.sysctl_name;
        }
    }
    EXPECT_STREQ(kids[2].sysctl_name, "ro");
    EXPECT_EQ(kids[2].sysctl_idata, 3) << "immediate values are values, not addresses";
    EXPECT_EQ(kids[0].sysctl_size, 4u);
    // The size in a record is that of the buffer, 16, not the 8 bytes that the current text takes
    // up.
    EXPECT_EQ(kids[1].sysctl_size, 16u);
}

TEST_F(Engine, QueryNeedsARecordOfTheRightVersion)
{
    Client root(0);
    EXPECT_EQ(root.call({TOP, CTL_QUERY}, 1024).error, EINVAL) << "no record";
    struct sysctlnode q = record(nullptr, 0, 0);
    q.sysctl_ver = 0xdead;
    EXPECT_EQ(root.call({TOP, CTL_QUERY}, 1024, &q, sizeof(q)).error, EINVAL) << "stale version";
    // Two versions are accepted: that of the top of the tree, and 0 for none given. Setting it
    // back to 0 below makes sure that the later failures are due to the length and the record
    // version.
    q.sysctl_ver = sysctl_root.sysctl_ver;
    EXPECT_EQ(root.call({TOP, CTL_QUERY}, 1024, &q, sizeof(q)).error, 0) << "the tree top's version";
    q.sysctl_ver = 0;
    // The four extra bytes make the new value longer than one record, which a query refuses even
    // if the record itself is good.
    EXPECT_EQ(root.call({TOP, CTL_QUERY}, 1024, &q, sizeof(q), le32(0)).error, EINVAL) << "a record and more";
    q.sysctl_flags = CTLTYPE_NODE;  // record version 0
    EXPECT_EQ(root.call({TOP, CTL_QUERY}, 1024, &q, sizeof(q)).error, EINVAL);
    // An offered space smaller than all records: the whole length, what fits, ENOMEM.
    q = record(nullptr, 0, 0);
    // The room of 200 bytes holds two whole records but not a third, while the reported length
    // covers all seven. The byte right after the second record still has the fill value 0xa5, so
    // no partial record was written.
    Reply r = root.call({TOP, CTL_QUERY}, 200, &q, sizeof(q));
    EXPECT_EQ(r.error, ENOMEM);
    EXPECT_EQ(r.oldlen, 7 * SYSCTL_NODE_SIZE);
    EXPECT_EQ(r.old[2 * SYSCTL_NODE_SIZE], 0xa5) << "only whole records are written";
}

// ---- authorisation ---------------------------------------------------------------------------

TEST_F(Engine, WhoMayDoWhat)
{
    Client root(0), user(1000), nobody(-1);
    struct Case {
        const char *what;
        // Each operation is a function so that it can be run once for every client. The order is
        // root, user, nobody: when the user tries to create "mine", root has already made it, and
        // EPERM instead of EEXIST shows that rights are checked before the existing child is
        // reported.
        std::function<Reply(Client &)> op;
        int root_error, user_error;
    } cases[] = {
        {"read", [](Client &c) { return c.call({TOP, N_INT}, 4); }, 0, 0},
        {"write", [](Client &c) { return c.write({TOP, N_INT}, int32_t{42}); }, 0, EPERM},
        {"write an anyone-may-write node", [](Client &c) { return c.write({TOP, N_OPEN}, int32_t{2}); }, 0, 0},
        {"read a private node", [](Client &c) { return c.call({TOP, N_SECRET}, 4); }, 0, EPERM},
        {"create", [](Client &c) { return c.create({TOP}, record("mine", CTL_CREATE, CTLTYPE_NODE)); }, 0, EPERM},
        {"write read-only", [](Client &c) { return c.write({TOP, N_RO}, int32_t{1}); }, EPERM, EPERM},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(root).error, c.root_error) << c.what << " as root";
        EXPECT_EQ(c.op(user).error, c.user_error) << c.what << " as uid 1000";
        // Ids that cannot be fetched must give no more rights than an ordinary user has, so the
        // same column applies.
        EXPECT_EQ(c.op(nobody).error, c.user_error) << c.what << " with ids that could not be fetched";
    }
    EXPECT_EQ(int_val, 42);
}

TEST_F(Engine, PrivateNodesAreHiddenFromOthers)
{
    Client root(0), user(1000);
    auto names = [](const std::vector<struct sysctlnode> &v) {
        std::vector<std::string> out;
        for (const auto &n : v)
            out.emplace_back(n.sysctl_name);
        return out;
    };
    std::vector<std::string> all = names(root.query({TOP}));
    std::vector<std::string> seen = names(user.query({TOP}));
    EXPECT_NE(std::find(all.begin(), all.end(), "secret"), all.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "secret"), seen.end());
    // Exactly one node is missing from the user's list, so hiding the private one has not dropped
    // a neighbour.
    EXPECT_EQ(seen.size() + 1, all.size());

    // Nor is a private subtree walked through.
    ASSERT_NE(make(nullptr, {TOP, 30}, "hideout", CTLTYPE_NODE, CTLFLAG_PRIVATE), nullptr);
    // Static, because the tree holds its address for longer than the body of this test runs.
    static int32_t inner = 5;
    // The leaf itself carries no private flag, so the EPERM that follows can only come from the
    // private node above it.
    ASSERT_NE(make(nullptr, {TOP, 30, 1}, "inner", CTLTYPE_INT, 0, &inner, 4), nullptr);
    EXPECT_EQ(user.call({TOP, 30, 1}, 4).error, EPERM);
    int error = 0;
    EXPECT_TRUE(user.query({TOP, 30}, &error).empty());
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(root.call({TOP, 30, 1}, 4).error, 0);
}

TEST_F(Engine, StackCallsAreNotAuthorised)
{
    // The stack's own reads and writes (no proc) are never refused for want of rights.
    size_t len = 4;
    int32_t v = 0;
    // The same node gives EPERM to an ordinary client; here there is no proc, and the value 7
    // arrives.
    EXPECT_EQ(read_internal({TOP, N_SECRET}, &v, &len), 0);
    EXPECT_EQ(v, 7);
}

// ---- destroy ---------------------------------------------------------------------------------

TEST_F(Engine, DestroyRules)
{
    Client root(0), user(1000);
    ASSERT_EQ(root.create({TOP}, record("dir", 40, CTLTYPE_NODE, CTLFLAG_READWRITE)).error, 0);
    ASSERT_EQ(root.create({TOP, 40}, record("leaf", 1, CTLTYPE_INT, CTLFLAG_OWNDATA)).error, 0);
    EXPECT_EQ(user.destroy({TOP, 40}, 1).error, EPERM);
    // A client is told ENOTEMPTY, while the in-process call below reports success and yet leaves
    // the node alone. The read of the leaf afterwards shows that the subtree is still complete.
    EXPECT_EQ(root.destroy({TOP}, 40).error, ENOTEMPTY);
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 40, CTL_EOL), 0) << "destroyv keeps a node with children";
    EXPECT_EQ(root.call({TOP, 40, 1}, 4).error, 0);
    EXPECT_EQ(root.destroy({TOP}, N_RO).error, EPERM) << "permanent";
    EXPECT_EQ(root.destroy({TOP}, 77).error, ENOENT);
    struct sysctlnode d = record(nullptr, 40, 0);
    EXPECT_EQ(root.call({TOP, CTL_DESTROY}, 96, &d, sizeof(d), le32(0)).error, EINVAL) << "a record and more";
    // The reply to a destroy carries a last record of the removed node, again with its data
    // pointer cleared. Once the leaf is gone, its parent can be removed as well.
    Reply r = root.destroy({TOP, 40}, 1);
    EXPECT_EQ(r.error, 0);
    struct sysctlnode gone;
    std::memcpy(&gone, r.old.data(), sizeof(gone));
    EXPECT_STREQ(gone.sysctl_name, "leaf");
    EXPECT_EQ(gone.sysctl_data, nullptr);
    EXPECT_EQ(root.destroy({TOP}, 40).error, 0);
    EXPECT_EQ(root.call({TOP, 40, 1}, 4).error, ENOENT);
    // Both levels are gone by now. Removing a node whose parent no longer exists succeeds, so
    // modules can clean up in any order.
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 40, 1, CTL_EOL), 0) << "a vanished parent counts as done";
}

TEST_F(Engine, DestroyMatchesNameAndVersionWhenGiven)
{
    Client root(0);
    ASSERT_EQ(root.create({TOP}, record("victim", 41, CTLTYPE_INT, CTLFLAG_OWNDATA)).error, 0);
    // The number is right, but a name given along with it has to match too. The mismatch is
    // reported as ENOENT and the node stays, as the later requests rely on.
    struct sysctlnode d = record("notvictim", 41, 0);
    EXPECT_EQ(root.call({TOP, CTL_DESTROY}, 96, &d, sizeof(d)).error, ENOENT);
    d = record("victim", 41, 0);
    // Name and number now fit and only the version is wrong. The last request clears it to 0,
    // meaning not given, and then succeeds.
    d.sysctl_ver = 0x7777;
    EXPECT_EQ(root.call({TOP, CTL_DESTROY}, 96, &d, sizeof(d)).error, ENOENT);
    d.sysctl_ver = 0;
    EXPECT_EQ(root.call({TOP, CTL_DESTROY}, 96, &d, sizeof(d)).error, 0);
}

// ---- aliases ---------------------------------------------------------------------------------

TEST_F(Engine, AliasChains)
{
    static int32_t target = 11;
    ASSERT_NE(make(nullptr, {TOP, 50}, "target", CTLTYPE_INT, 0, &target, 4), nullptr);
    // 51 -> 50, 52 -> 51, ... 55 -> 54: reading 5x follows x - 50 aliases.
    for (int i = 1; i <= 5; i++) {
        std::string name = "alias" + std::to_string(i);
        ASSERT_NE(make(nullptr, {TOP, 50 + i}, name.c_str(), CTLTYPE_NODE, CTLFLAG_ALIAS, nullptr, 0,
                       static_cast<uint64_t>(50 + i - 1)),
                  nullptr);
    }
    Client root(0);
    // Four aliases in a row are followed and a fifth is not: 54 still reaches 50, while 55 gives
    // ENOENT. The limit also keeps aliases that point at each other from being followed forever.
    for (int hops = 1; hops <= 5; hops++) {
        Reply r = root.call({TOP, 50 + hops}, 4);
        if (hops <= 4) {
            EXPECT_EQ(r.error, 0) << hops << " aliases";
            EXPECT_EQ(std::vector<uint8_t>(r.old.begin(), r.old.begin() + 4), le32(11));
        } else {
            EXPECT_EQ(r.error, ENOENT) << hops << " aliases in a row";
        }
    }
    // A path through an alias lands on its target; nothing is added below an alias itself.
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, 0, CTLTYPE_NODE, "x", nullptr, nullptr, 0, nullptr, 0, TOP,
                             51, 1, CTL_EOL),
              ENOTDIR);
    int ni;
    int path[2] = {TOP, 51};
    const struct sysctlnode *parent = nullptr;
    // Locating only the first component yields TOP. The alias is then taken directly from the
    // child array, because a walk through 51 would return its target instead.
    ASSERT_EQ(sysctl_locate(nullptr, path, 1, &parent, &ni), 0);
    const struct sysctlnode *alias = parent->sysctl_child[sysctl_impl::child_index(parent, 51)];
    ASSERT_TRUE(alias->sysctl_flags & CTLFLAG_ALIAS);
    struct sysctlnode n = record("x", 1, CTLTYPE_NODE);
    const int cname[1] = {CTL_CREATE};
    struct sysctlnode out;
    size_t outlen = sizeof(out);
    // Called directly with the alias as parent, a case that a path cannot produce since the walk
    // resolves aliases first. The create itself has to refuse it.
    EXPECT_EQ(sysctl_create(cname, 1, &out, &outlen, &n, sizeof(n), cname, nullptr, alias), EINVAL);
}

// ---- describe --------------------------------------------------------------------------------

struct DescRecord {
    uint32_t num, ver, len;
    std::string text;
};

// Splits a describe reply into its records: three 32-bit words for number, version and text
// length, then the text, padded as SYSCTL_DESC_RECSIZE says. The length includes the terminator,
// so it is at least 1 and one less is taken as text. len must not exceed the bytes actually
// written, so callers check first that the request succeeded.
std::vector<DescRecord> parse_descriptions(const std::vector<uint8_t> &b, size_t len)
{
    std::vector<DescRecord> out;
    size_t at = 0;
    while (at + 12 <= len) {
        DescRecord d;
        std::memcpy(&d.num, &b[at], 4);
        std::memcpy(&d.ver, &b[at + 4], 4);
        std::memcpy(&d.len, &b[at + 8], 4);
        d.text.assign(reinterpret_cast<const char *>(&b[at + 12]), d.len - 1);
        at += SYSCTL_DESC_RECSIZE(d.len);
        out.push_back(d);
    }
    return out;
}

TEST_F(Engine, DescriptionLengths)
{
    struct Case {
        // The longest text sent is 1008 characters. From 1009 on the record is still there but
        // holds an empty text with length 1, so a client gets a record for every child.
        size_t chars;
        size_t sent;  // characters in the record
    } cases[] = {{0, 0}, {1, 1}, {1007, 1007}, {1008, 1008}, {1009, 0}, {1023, 0}};
    // The strings are all built before any c_str() is taken, because growing the vector could move
    // them and leave the pointers dangling.
    std::vector<std::string> texts;
    for (const Case &c : cases)
        texts.push_back(std::string(c.chars, 'd'));
    int num = 60;
    for (size_t i = 0; i < texts.size(); i++) {
        std::string name = "d" + std::to_string(i);
        // Repeated on each pass on purpose: after the first one, the same name and number simply
        // return the existing node.
        ASSERT_NE(make(nullptr, {TOP, 59}, "descs", CTLTYPE_NODE), nullptr);
        ASSERT_NE(make(nullptr, {TOP, 59, num + static_cast<int>(i)}, name.c_str(), CTLTYPE_INT, CTLFLAG_IMMEDIATE,
                       nullptr, 0, 0, nullptr, cases[i].chars ? texts[i].c_str() : nullptr),
                  nullptr);
    }
    Client root(0);
    // Without a buffer the request only reports the total length, and the second call offers
    // exactly that much, so it must fit without ENOMEM.
    Reply probe = root.call({TOP, 59, CTL_DESCRIBE}, 0);
    ASSERT_EQ(probe.error, 0);
    Reply r = root.call({TOP, 59, CTL_DESCRIBE}, probe.oldlen);
    ASSERT_EQ(r.error, 0);
    std::vector<DescRecord> recs = parse_descriptions(r.old, r.oldlen);
    ASSERT_EQ(recs.size(), texts.size());
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(recs[i].num, static_cast<uint32_t>(num + static_cast<int>(i)));
        EXPECT_EQ(recs[i].len, cases[i].sent + 1) << cases[i].chars << " characters";
        EXPECT_EQ(recs[i].text, std::string(cases[i].sent, 'd'));
    }
}

TEST_F(Engine, DescriptionRecordBytes)
{
    uint8_t buf[SYSCTL_DESC_BUF];
    size_t sz = sysctl_desc_record(0x01020304, 0x0a0b0c0d, "abcde", buf);
    // Number and version come low byte first, then 6 for five letters and the zero. 12 + 6 = 18
    // bytes are padded with zeros to 20, the next multiple of four.
    const uint8_t expect[] = {4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 6, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    ASSERT_EQ(sz, sizeof(expect));
    EXPECT_EQ(std::memcmp(buf, expect, sz), 0);
    // No description counts as an empty text: 12 + 1 = 13 is padded to 16. "abc" needs 12 + 4 = 16
    // and gets no padding.
    EXPECT_EQ(sysctl_desc_record(1, 2, nullptr, buf), 16u);
    EXPECT_EQ(sysctl_desc_record(1, 2, "abc", buf), 16u);
}

TEST_F(Engine, ClientSetsADescriptionOnce)
{
    Client root(0), user(1000);
    ASSERT_EQ(root.create({TOP}, record("described", 45, CTLTYPE_INT, CTLFLAG_OWNDATA)).error, 0);
    struct sysctlnode d = record(nullptr, 45, 0);
    // As with initial data, the pointer is an offset from the start of the record, and the text
    // follows directly behind it.
    d.sysctl_desc = reinterpret_cast<const char *>(uintptr_t{SYSCTL_NODE_SIZE});
    std::vector<uint8_t> text = str("what it is\0", 11);
    EXPECT_EQ(user.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d), text).error, EPERM);
    // The reply is the describe record of this one node, already with the new text. Setting it a
    // second time is refused even to root.
    Reply r = root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d), text);
    ASSERT_EQ(r.error, 0);
    std::vector<DescRecord> recs = parse_descriptions(r.old, r.oldlen);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "what it is");
    EXPECT_EQ(root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d), text).error, EPERM) << "no replacing";
    // Too long for a description, and a description of a permanent node.
    ASSERT_EQ(root.create({TOP}, record("other", 46, CTLTYPE_INT, CTLFLAG_OWNDATA)).error, 0);
    d.sysctl_num = 46;
    std::vector<uint8_t> long_text(1025, 'z');
    long_text.push_back(0);
    EXPECT_EQ(root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d), long_text).error, ENAMETOOLONG);
    // The text is the one accepted above, so the refusal is due to the node being permanent.
    d.sysctl_num = N_RO;
    EXPECT_EQ(root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d), text).error, EPERM);
    // One node that is not there produces nothing.
    struct sysctlnode missing = record(nullptr, 999, 0);
    EXPECT_EQ(root.call({TOP, CTL_DESCRIBE}, 1024, &missing, sizeof(missing)).error, ENOENT);
    // A private child is described only to those who may see it.
    struct sysctlnode secret = record(nullptr, N_SECRET, 0);
    // The answer is ENOENT and not EPERM, so the user cannot tell a hidden node from one that does
    // not exist.
    EXPECT_EQ(user.call({TOP, CTL_DESCRIBE}, 1024, &secret, sizeof(secret)).error, ENOENT);
    EXPECT_EQ(root.call({TOP, CTL_DESCRIBE}, 1024, &secret, sizeof(secret)).error, 0);
}

TEST_F(Engine, DescribeKeepsRecordsContiguous)
{
    ASSERT_NE(make(nullptr, {TOP, 58}, "mix", CTLTYPE_NODE), nullptr);
    std::string longer(100, 'L');
    ASSERT_NE(make(nullptr, {TOP, 58, 1}, "a", CTLTYPE_INT, CTLFLAG_IMMEDIATE, nullptr, 0, 0, nullptr, "short"), nullptr);
    ASSERT_NE(make(nullptr, {TOP, 58, 2}, "b", CTLTYPE_INT, CTLFLAG_IMMEDIATE, nullptr, 0, 0, nullptr, longer.c_str()),
              nullptr);
    ASSERT_NE(make(nullptr, {TOP, 58, 3}, "c", CTLTYPE_INT, CTLFLAG_IMMEDIATE, nullptr, 0, 0, nullptr, "x"), nullptr);
    Client root(0);
    // Room for the first record and the third, not the second: only the first is written.
    size_t room = SYSCTL_DESC_RECSIZE(6) + SYSCTL_DESC_RECSIZE(2) + 8;
    Reply r = root.call({TOP, 58, CTL_DESCRIBE}, room);
    EXPECT_EQ(r.error, ENOMEM);
    EXPECT_EQ(r.oldlen, SYSCTL_DESC_RECSIZE(6) + SYSCTL_DESC_RECSIZE(101) + SYSCTL_DESC_RECSIZE(2));
    EXPECT_EQ(r.old[SYSCTL_DESC_RECSIZE(6)], 0xa5);
}

// ---- createv, destroyv, stability ------------------------------------------------------------

TEST_F(Engine, CreatevFindsTheSameNodeAgain)
{
    const struct sysctlnode *a = make(nullptr, {TOP, 35}, "again", CTLTYPE_NODE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(make(nullptr, {TOP, 35}, "again", CTLTYPE_NODE), a) << "same name and number: success, same node";
    int error = 0;
    // A clash in either the number or the name is EEXIST; only a full match counts as the same
    // node. The next call tries it the other way round, with the name taken and the number free.
    EXPECT_EQ(make(nullptr, {TOP, 35}, "different", CTLTYPE_NODE, 0, nullptr, 0, 0, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(make(nullptr, {TOP, 36}, "again", CTLTYPE_NODE, 0, nullptr, 0, 0, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(make(nullptr, {TOP, 35}, "again", CTLTYPE_NODE, 0, nullptr, 0, 0, nullptr, "now described", &error),
              nullptr)
        << "another description is another node";
}

TEST_F(Engine, CreatevPathRules)
{
    const struct sysctlnode *none = nullptr;
    // A null start argument means the root, but a pointer to a null node is an error. A caller
    // whose earlier create failed thus does not add its nodes at the root by mistake.
    EXPECT_EQ(sysctl_createv(nullptr, 0, &none, nullptr, 0, CTLTYPE_NODE, "x", nullptr, nullptr, 0, nullptr, 0, 1,
                             CTL_EOL),
              EINVAL)
        << "a start-node pointer holding none";
    EXPECT_EQ(sysctl_createv(nullptr, 1, nullptr, nullptr, 0, CTLTYPE_NODE, "x", nullptr, nullptr, 0, nullptr, 0, 1,
                             CTL_EOL),
              EINVAL);
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, 0, CTLTYPE_NODE, "x", nullptr, nullptr, 0, nullptr, 0, TOP,
                             CTL_CREATESYM, CTL_EOL),
              EINVAL);
    // Thirteen components are one more than a name may have.
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, 0, CTLTYPE_NODE, "x", nullptr, nullptr, 0, nullptr, 0, 1, 2,
                             3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, CTL_EOL),
              ENAMETOOLONG);
    // 32 characters leave no room for the zero. This call answers ENAMETOOLONG, while a client's
    // create with a full name field gets EINVAL.
    std::string longname(32, 'n');
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, 0, CTLTYPE_NODE, longname.c_str(), nullptr, nullptr, 0,
                             nullptr, 0, TOP, 37, CTL_EOL),
              ENAMETOOLONG);
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, nullptr, 0, CTLTYPE_STRING, "s", nullptr, nullptr, 0, nullptr, 0,
                             TOP, 37, CTL_EOL),
              EINVAL)
        << "a string without text, size or handler";
    const struct sysctlnode *picked = nullptr;
    // CTL_CREATE ends the path by itself, so no CTL_EOL follows. It asks for a free number, and
    // the new node is handed back through the fourth argument.
    ASSERT_EQ(sysctl_createv(nullptr, 0, nullptr, &picked, 0, CTLTYPE_NODE, "picked", nullptr, nullptr, 0, nullptr, 0,
                             TOP, CTL_CREATE),
              0);
    EXPECT_GT(picked->sysctl_num, CREATE_BASE);
    // A start node: the path is relative to it.
    const struct sysctlnode *start = picked;
    const struct sysctlnode *below = nullptr;
    ASSERT_EQ(sysctl_createv(nullptr, 0, &start, &below, 0, CTLTYPE_NODE, "below", nullptr, nullptr, 0, nullptr, 0, 3,
                             CTL_EOL),
              0);
    EXPECT_EQ(below->sysctl_parent, picked);
}

TEST_F(Engine, NodesStayWhereTheyAreWhenSiblingsComeAndGo)
{
    // Subsystems keep the nodes createv gives them; adding siblings before and after them, far
    // beyond the first child array, and removing some, never moves them.
    const struct sysctlnode *dir = make(nullptr, {TOP, 70}, "dir", CTLTYPE_NODE);
    ASSERT_NE(dir, nullptr);
    std::vector<const struct sysctlnode *> kept;
    // The kept nodes take the even numbers 100 to 138 and are not logged. The logged siblings then
    // take the odd numbers between them, so every insertion shifts entries of the child array.
    for (int i = 0; i < 40; i += 2) {
        std::string name = "k" + std::to_string(i);
        kept.push_back(make(nullptr, {TOP, 70, 100 + i}, name.c_str(), CTLTYPE_NODE));
        ASSERT_NE(kept.back(), nullptr);
    }
    struct sysctllog *log = nullptr;
    for (int i = 1; i < 40; i += 2) {
        std::string name = "s" + std::to_string(i);
        ASSERT_NE(make(&log, {TOP, 70, 100 + i}, name.c_str(), CTLTYPE_NODE), nullptr);
    }
    // Number 1 sorts before the others and moves the whole array along by one.
    ASSERT_NE(make(&log, {TOP, 70, 1}, "first", CTLTYPE_NODE), nullptr);
    for (size_t k = 0; k < kept.size(); k++) {
        EXPECT_EQ(kept[k]->sysctl_num, 100 + static_cast<int>(2 * k));
        EXPECT_EQ(kept[k]->sysctl_parent, dir);
        const struct sysctlnode *found = nullptr;
        int ni;
        int name[2] = {70, 100 + static_cast<int>(2 * k)};
        const struct sysctlnode *start = sysctl_root.sysctl_child[0];
        // sysctl_locate reads this variable as the node to start from and writes its result into
        // it, so it has to be set again on each pass. As the start is TOP, the path begins with
        // 70.
        found = start;
        ASSERT_EQ(sysctl_locate(nullptr, name, 2, &found, &ni), 0);
        EXPECT_EQ(found, kept[k]);
    }
    // Removes the 21 logged nodes, from the front and from between the kept ones. Those must close
    // up in their old order, at the same addresses.
    sysctl_teardown(&log);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(dir->sysctl_clen, kept.size());
    for (size_t k = 0; k < kept.size(); k++)
        EXPECT_EQ(dir->sysctl_child[k], kept[k]);
}

TEST_F(Engine, TeardownRemovesWhatTheLogHolds)
{
    struct sysctllog *log = nullptr;
    static int32_t v = 1;
    // The log receives parents before their children, three levels deep, so teardown must take the
    // children away first or their parents would count as not empty. The nodes cover plain data,
    // own data and an own description.
    ASSERT_NE(make(&log, {TOP, 80}, "mod", CTLTYPE_NODE, CTLFLAG_PERMANENT), nullptr);
    ASSERT_NE(make(&log, {TOP, 80, 1}, "a", CTLTYPE_INT, 0, &v, 4), nullptr);
    ASSERT_NE(make(&log, {TOP, 80, 2}, "b", CTLTYPE_INT, CTLFLAG_OWNDATA, nullptr, 4), nullptr);
    ASSERT_NE(make(&log, {TOP, 80, 3}, "c", CTLTYPE_NODE), nullptr);
    ASSERT_NE(make(&log, {TOP, 80, 3, 1}, "d", CTLTYPE_STRING, CTLFLAG_OWNDESC, const_cast<char *>("text"), 0, 0,
                   nullptr, "described"),
              nullptr);
    ASSERT_NE(log, nullptr);
    sysctl_teardown(&log);
    EXPECT_EQ(log, nullptr);
    Client root(0);
    EXPECT_EQ(root.call({TOP, 80, 1}, 4).error, ENOENT);
    // Only the seven nodes of SetUp remain.
    EXPECT_EQ(root.query({TOP}).size(), 7u) << "the log's permanent flag was dropped: the node went too";
    sysctl_teardown(&log);  // a cleared log is left alone
}

TEST_F(Engine, DestroyvKeepsADescriptionTheModuleTakesAway)
{
    struct sysctllog *log = nullptr;
    // A heap copy stands for text in a module that is about to be unloaded.
    char *moddesc = strdup("module text");
    ASSERT_NE(make(&log, {TOP, 81}, "shared", CTLTYPE_NODE, 0, nullptr, 0, 0, nullptr, moddesc), nullptr);
    // This child is not in the log and keeps its parent from being removed, so the call below
    // succeeds without destroying node 81. It then has to take its own copy of the description.
    ASSERT_NE(make(nullptr, {TOP, 81, 1}, "stays", CTLTYPE_INT, CTLFLAG_IMMEDIATE), nullptr);
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 81, CTL_EOL), 0);
    // Overwriting the text before freeing it makes a kept pointer show up as X's, even where the
    // freed memory would still hold the old bytes.
    std::memset(moddesc, 'X', std::strlen(moddesc));
    free(moddesc);
    Client root(0);
    struct sysctlnode d = record(nullptr, 81, 0);
    Reply r = root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(parse_descriptions(r.old, r.oldlen).at(0).text, "module text");
    sysctl_teardown(&log);
}

// A module's teardown meets a node of its log that something else hangs below (a client made a
// child under the writable node): the node stays, and keeps a copy of the module's text.
TEST_F(Engine, TeardownKeepsADescriptionTheModuleTakesAway)
{
    struct sysctllog *log = nullptr;
    char *moddesc = strdup("module text");
    ASSERT_NE(make(&log, {TOP, 82}, "shared", CTLTYPE_NODE, CTLFLAG_READWRITE, nullptr, 0, 0, nullptr, moddesc),
              nullptr);
    ASSERT_NE(make(nullptr, {TOP, 82, 1}, "stays", CTLTYPE_INT, CTLFLAG_IMMEDIATE), nullptr);
    // The log is emptied although node 82 could not be removed, so nothing will clean it up later.
    // The test removes the child and then the parent itself at the end.
    sysctl_teardown(&log);
    EXPECT_EQ(log, nullptr);
    std::memset(moddesc, 'X', std::strlen(moddesc));
    free(moddesc);
    Client root(0);
    struct sysctlnode d = record(nullptr, 82, 0);
    Reply r = root.call({TOP, CTL_DESCRIBE}, 1024, &d, sizeof(d));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(parse_descriptions(r.old, r.oldlen).at(0).text, "module text");
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 82, 1, CTL_EOL), 0);
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 82, CTL_EOL), 0);
}

TEST_F(Engine, VersionsRiseAlongTheChangedPath)
{
    const struct sysctlnode *top = sysctl_root.sysctl_child[0];
    // Copied as values before the change, because the nodes are updated in place.
    uint32_t before_root = sysctl_root.sysctl_ver;
    uint32_t before_top = top->sysctl_ver;
    const struct sysctlnode *n = make(nullptr, {TOP, 90}, "v", CTLTYPE_NODE);
    ASSERT_NE(n, nullptr);
    EXPECT_GT(sysctl_root.sysctl_ver, before_root);
    EXPECT_GT(top->sysctl_ver, before_top);
    // A change stamps one new version on the path from the root down to the changed node, so all
    // three are equal afterwards.
    EXPECT_EQ(n->sysctl_ver, sysctl_root.sysctl_ver);
    // The first child of TOP is N_INT, which lies beside the changed path.
    const struct sysctlnode *sib = sysctl_root.sysctl_child[0]->sysctl_child[0];
    uint32_t sib_ver = sib->sysctl_ver;
    EXPECT_EQ(sysctl_destroyv(nullptr, TOP, 90, CTL_EOL), 0);
    EXPECT_EQ(top->sysctl_ver, sysctl_root.sysctl_ver);
    EXPECT_EQ(sib->sysctl_ver, sib_ver) << "siblings off the path keep their version";
}

}  // namespace

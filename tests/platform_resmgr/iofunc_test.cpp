// The iofunc defaults on their own: the access check against a client's ids, the stat record
// and time marks, and the notification lists (actions, thresholds, one registration per
// client connection and waiting thread, the strict forms for a closing connection).
#include <algorithm>

#include "rm_fixture.h"

using namespace rmtest;

namespace {

// Sets the real and effective ids alike. The structure starts zeroed, so ngroups counts up from 0
// as the supplementary groups are appended; they must fit grouplist.
struct _client_info client(uint32_t euid, uint32_t egid, std::initializer_list<uint32_t> groups = {})
{
    struct _client_info ci{};
    ci.cred.euid = ci.cred.ruid = euid;
    ci.cred.egid = ci.cred.rgid = egid;
    for (uint32_t g : groups)
        ci.cred.grouplist[ci.cred.ngroups++] = g;
    return ci;
}

TEST(IofuncAccess, OwnerGroupOtherAndRoot)
{
    // The file belongs to uid 100 and gid 200. The first class that fits the client decides alone:
    // with 0604 a client in group 200 is refused reading, although others may read. S_ISUID_ACC
    // asks for ownership instead of permission bits and fails with EPERM, not EACCES; root passes
    // every check.
    struct Case {
        uint32_t mode;
        struct _client_info who;
        uint32_t check;
        int want;
    } cases[] = {
        {0640, client(100, 200), S_IREAD_ACC | S_IWRITE_ACC, 0},      // owner
        {0440, client(100, 200), S_IWRITE_ACC, EACCES},               // owner without write
        {0640, client(101, 200), S_IREAD_ACC, 0},                     // group by egid
        {0640, client(101, 200), S_IWRITE_ACC, EACCES},
        {0640, client(101, 7, {9, 200}), S_IREAD_ACC, 0},             // group by a supplementary one
        {0640, client(101, 7, {9}), S_IREAD_ACC, EACCES},             // other
        {0604, client(101, 7), S_IREAD_ACC, 0},
        {0604, client(101, 200), S_IREAD_ACC, EACCES},                // the group bits decide for the group
        {0000, client(0, 0), S_IREAD_ACC | S_IWRITE_ACC, 0},          // root
        {0600, client(101, 7), S_ISUID_ACC, EPERM},                   // "owns it"
        {0600, client(100, 7), S_ISUID_ACC, 0},
        {0600, client(0, 0), S_ISUID_ACC, 0},
    };
    for (auto &k : cases) {
        iofunc_attr_t attr;
        iofunc_attr_init(&attr, PLAT_S_IFREG | k.mode, nullptr, nullptr);
        // Set after iofunc_attr_init, which fills in the owner itself and would overwrite them.
        attr.uid = 100;
        attr.gid = 200;
        EXPECT_EQ(iofunc_check_access(nullptr, &attr, k.check, &k.who), k.want)
            << std::oct << "mode " << k.mode << " euid " << std::dec << k.who.cred.euid << " check " << std::oct << k.check;
    }
}

TEST(IofuncAttr, StatRecordAndTimeMarks)
{
    iofunc_attr_t dattr;
    iofunc_attr_init(&dattr, PLAT_S_IFDIR | 0755, nullptr, nullptr);
    dattr.uid = 5;
    dattr.gid = 6;
    iofunc_attr_t attr;
    struct _client_info who = client(1000, 1001);
    iofunc_attr_init(&attr, PLAT_S_IFSOCK | 0666, &dattr, &who);
    EXPECT_EQ(attr.uid, 1000u) << "the client's ids come before the directory's";
    EXPECT_EQ(attr.gid, 1001u);
    EXPECT_NE(attr.inode, dattr.inode);
    attr.nbytes = 1025;
    // A value far in the past makes any update visible; atime is left unmarked to show that it
    // stays at 1.
    attr.mtime = attr.atime = attr.ctime = 1;
    attr.flags = IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    ASSERT_EQ(iofunc_time_update(&attr), 0);
    EXPECT_GT(attr.mtime, 1u);
    EXPECT_EQ(attr.atime, 1u) << "only the marked times move";
    EXPECT_GT(attr.ctime, 1u);
    // The update also clears the marks, so the same change isn't stamped again later.
    EXPECT_EQ(attr.flags & IOFUNC_ATTR_TIMES, 0u);

    struct plat_stat st;
    // Filled with ones so that a checked field iofunc_stat fails to write can't pass by being zero
    // already.
    memset(&st, 0xff, sizeof st);
    ASSERT_EQ(iofunc_stat(nullptr, &attr, &st), 0);
    // The record is read as bytes at fixed offsets, which pins the layout a client sees rather
    // than the names of the members. The 64-bit inode is joined from two little-endian halves.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&st);
    EXPECT_EQ(le32(b + 0) | uint64_t(le32(b + 4)) << 32, attr.inode);
    EXPECT_EQ(le32(b + 8), 1025u);
    EXPECT_EQ(le32(b + 24), 1000u);
    EXPECT_EQ(le32(b + 28), 1001u);
    EXPECT_EQ(le32(b + 32), attr.mtime);
    EXPECT_EQ(le32(b + 36), 1u);
    EXPECT_EQ(le32(b + 44), PLAT_S_IFSOCK | 0666u);
    EXPECT_EQ(le32(b + 48), 1u);
    EXPECT_EQ(le32(b + 52), 512u);
    // Two blocks hold 1024 bytes, so the last byte needs a third: sizes round up.
    EXPECT_EQ(le32(b + 56), 3u) << "1025 bytes are three 512-byte blocks";
    EXPECT_EQ(le32(b + 64), 3u);
}

// A channel of this process that notification pulses are delivered to (receive id 0 delivers
// within the process).
class Notify : public ::testing::Test {
protected:
    int chid = -1, coid = -1;
    // Three lists, in the order input, output, out-of-band; each keeps its own registrations and
    // count.
    iofunc_notify_t nop[3] = {};
    void SetUp() override
    {
        chid = ChannelCreate(0);
        ASSERT_GT(chid, 0);
        coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        ASSERT_GE(coid, 0);
    }
    void TearDown() override
    {
        // Registrations are dropped before the connection their events name is detached.
        iofunc_notify_clear(nop, 3);
        ConnectDetach(coid);
        ChannelDestroy(chid);
    }
    // A client connection is told apart by scoid and coid together, so a change in either one
    // stands for another registrant.
    resmgr_context_t ctx(int32_t scoid, int32_t client_coid)
    {
        resmgr_context_t c{};
        c.rcvid = 0;
        c.info.scoid = scoid;
        c.info.coid = client_coid;
        return c;
    }
    // Arms (or polls) with an event whose pulse value names the registrant.
    int arm(resmgr_context_t &c, int action, uint32_t conds, int trig, int value, const int *counts = nullptr,
            struct _io_notify_reply *rep = nullptr, int32_t kind = PEV_PULSE, int target = -1)
    {
        // Code 5 separates these pulses from the marker of delivered(), which has code 6. The
        // event goes to coid unless target names another connection; counts gives a threshold per
        // list, and trig says which conditions hold now.
        io_notify_t m{};
        m.type = _IO_NOTIFY;
        m.action = action;
        m.flags = conds;
        m.event.notify = kind;
        m.event.coid = target >= 0 ? target : coid;
        m.event.code = 5;
        m.event.value = uint64_t(value);
        m.event.priority = 10;
        int r = iofunc_notify(&c, &m, nop, trig, counts, nullptr);
        // The reply is there only when the call returns one part; after an error rep stays as the
        // caller set it.
        if (rep && r == _RESMGR_NPARTS(1)) {
            EXPECT_EQ(c.iov[0].iov_len, sizeof *rep);
            memcpy(rep, c.iov[0].iov_base, sizeof *rep);
        }
        return r;
    }
    // The values of the pulses delivered so far: every pulse up to a marker sent now.
    std::vector<int> delivered()
    {
        // MsgReceive would block on an empty channel, so the marker guarantees an end. It has
        // priority 10 like the events: pulses of equal priority arrive in the order sent, while a
        // higher one would overtake them and cut the list short.
        EXPECT_EQ(MsgSendPulse(coid, 10, 6, -1), 0);
        std::vector<int> got;
        for (;;) {
            struct _pulse p;
            EXPECT_EQ(MsgReceive(chid, &p, sizeof p, nullptr), 0);
            if (p.code == 6)
                return got;
            EXPECT_EQ(p.code, 5);
            got.push_back(p.value.sival_int);
        }
    }
};

TEST_F(Notify, ActionsArmAsTheyShould)
{
    const uint32_t in_out = _NOTIFY_COND_INPUT | _NOTIFY_COND_OUTPUT;
    // With output true and both conditions asked for, POLLARM answers at once and arms neither,
    // TRANARM arms both, since it waits for the next change, and CONDARM arms just input, the one
    // not yet true. POLL never arms.
    struct Case {
        int action;
        int trig;
        uint32_t flags;       // reply: conditions true now
        uint32_t armed;
        int on_input, on_output;
    } cases[] = {
        {_NOTIFY_ACTION_POLL, 0, 0, 0, 0, 0},
        {_NOTIFY_ACTION_POLL, _NOTIFY_COND_INPUT, _NOTIFY_COND_INPUT, 0, 0, 0},
        {_NOTIFY_ACTION_POLLARM, 0, 0, 1, 1, 1},
        {_NOTIFY_ACTION_POLLARM, _NOTIFY_COND_OUTPUT, _NOTIFY_COND_OUTPUT, 0, 0, 0},
        {_NOTIFY_ACTION_TRANARM, _NOTIFY_COND_OUTPUT, _NOTIFY_COND_OUTPUT, 1, 1, 1},
        {_NOTIFY_ACTION_CONDARM, _NOTIFY_COND_OUTPUT, _NOTIFY_COND_OUTPUT, 1, 1, 0},
    };
    for (auto &k : cases) {
        // Every case uses the same connection, so leftovers of the previous one would distort the
        // counts.
        iofunc_notify_clear(nop, 3);
        resmgr_context_t c = ctx(3, 1);
        struct _io_notify_reply rep{};
        ASSERT_EQ(arm(c, k.action, in_out | _NOTIFY_COND_EXTEN, k.trig, 1, nullptr, &rep), _RESMGR_NPARTS(1));
        EXPECT_EQ(rep.flags, k.flags) << "action " << k.action;
        EXPECT_EQ(rep.armed, k.armed) << "action " << k.action;
        EXPECT_EQ(nop[0].cnt, k.on_input) << "action " << k.action;
        EXPECT_EQ(nop[1].cnt, k.on_output) << "action " << k.action;
        EXPECT_EQ(nop[2].cnt, 0);
    }
}

TEST_F(Notify, OneRegistrationPerConnectionAndThresholds)
{
    resmgr_context_t a = ctx(3, 1), a_again = ctx(3, 1), b = ctx(4, 1);
    // One threshold per list: a wants at least 5 on input, while b passes no counts and is
    // notified at 3.
    const int counts[3] = {5, 1, 1};
    ASSERT_EQ(arm(a, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT, 0, 100, counts), _RESMGR_NPARTS(1));
    ASSERT_EQ(arm(a_again, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT, 0, 101, counts), _RESMGR_NPARTS(1));
    ASSERT_EQ(arm(b, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT, 0, 200), _RESMGR_NPARTS(1));
    EXPECT_EQ(nop[0].cnt, 2) << "arming again replaces the connection's registration";

    iofunc_notify_trigger(nop, 3, IOFUNC_NOTIFY_INPUT);
    EXPECT_EQ(delivered(), std::vector<int>{200}) << "a's threshold of 5 is not reached by 3";
    iofunc_notify_trigger(nop, 5, IOFUNC_NOTIFY_OUTPUT);
    EXPECT_TRUE(delivered().empty()) << "another list";
    // Now a's threshold is met. The value is 101 and not 100, so the second arming replaced the
    // first one's event too.
    iofunc_notify_trigger(nop, 5, IOFUNC_NOTIFY_INPUT);
    EXPECT_EQ(delivered(), std::vector<int>{101});
    EXPECT_EQ(nop[0].cnt, 0) << "delivered registrations are gone";
}

// Threads of one process share the connection but wait on channels of their own: each keeps its
// registration and each is woken; a thread arming again replaces only its own, and what one
// connection may hold is bounded.
TEST_F(Notify, EachWaitingThreadOfAConnectionIsWoken)
{
    // Each connection to the channel gets its own number. As the event's target it stands for a
    // thread, while ctx stays the same for the whole client.
    std::vector<int> targets;
    for (int t = 0; t < 70; ++t) {
        int c = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        ASSERT_GE(c, 0);
        targets.push_back(c);
    }
    resmgr_context_t a = ctx(3, 1), b = ctx(4, 1);
    auto arm_as = [&](resmgr_context_t &c, int target, int value) {
        return arm(c, _NOTIFY_ACTION_POLLARM, _NOTIFY_COND_INPUT, 0, value, nullptr, nullptr, PEV_PULSE, target);
    };
    ASSERT_EQ(arm_as(a, targets[0], 10), _RESMGR_NPARTS(1));
    ASSERT_EQ(arm_as(a, targets[1], 11), _RESMGR_NPARTS(1));
    ASSERT_EQ(arm_as(a, targets[0], 12), _RESMGR_NPARTS(1));
    EXPECT_EQ(nop[0].cnt, 2) << "the first thread's second arm replaced only its own";
    iofunc_notify_trigger(nop, 1, IOFUNC_NOTIFY_INPUT);
    std::vector<int> got = delivered();
    // The order in which the list is delivered isn't part of the check, so the values are sorted
    // first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{11, 12})) << "both threads are woken";

    ASSERT_EQ(arm_as(b, targets[0], 500), _RESMGR_NPARTS(1));
    // Values 100 to 169 arrive from 70 targets. The first 64 fill the allowance, and each of the
    // last six pushes out the oldest, so 100 to 105 go and 106 to 169 remain. With b's 500 that
    // makes 65, and 105 is the last one dropped.
    for (int t = 0; t < 70; ++t)
        ASSERT_EQ(arm_as(a, targets[size_t(t)], 100 + t), _RESMGR_NPARTS(1));
    EXPECT_EQ(nop[0].cnt, 65) << "one connection holds at most 64, another's stays";
    iofunc_notify_trigger(nop, 1, IOFUNC_NOTIFY_INPUT);
    got = delivered();
    EXPECT_EQ(got.size(), 65u);
    EXPECT_EQ(std::count(got.begin(), got.end(), 500), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 105), 0) << "the oldest went";
    EXPECT_EQ(std::count(got.begin(), got.end(), 169), 1) << "the newest stays";
    // Detached only after the trigger, because the pulses travel over these connections.
    for (int c : targets)
        ConnectDetach(c);
}

TEST_F(Notify, StrictFormsTouchOnlyTheClosingConnection)
{
    // Both share scoid 3 and differ in coid alone, the case in which a looser match would hit the
    // neighbour as well.
    resmgr_context_t a = ctx(3, 1), b = ctx(3, 2);
    ASSERT_EQ(arm(a, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT | _NOTIFY_COND_OBAND, 0, 1), _RESMGR_NPARTS(1));
    ASSERT_EQ(arm(b, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT | _NOTIFY_COND_OBAND, 0, 2), _RESMGR_NPARTS(1));
    // Both wait on input, yet only b is notified; a's registration stays for the next step to
    // remove.
    iofunc_notify_trigger_strict(&b, nop, 1, IOFUNC_NOTIFY_INPUT);
    EXPECT_EQ(delivered(), std::vector<int>{2});
    // The limit of 2 covers the input and output lists. It takes a's input registration, the last
    // on that list, and doesn't get to out-of-band.
    iofunc_notify_remove_strict(&a, nop, 2);
    EXPECT_EQ(nop[0].cnt, 0);
    EXPECT_EQ(nop[2].cnt, 2) << "lists past the limit keep theirs";
    // Without a limit all three lists are searched, which leaves b alone on the out-of-band list.
    iofunc_notify_remove(&a, nop);
    EXPECT_EQ(nop[2].cnt, 1);
    iofunc_notify_trigger(nop, 1, IOFUNC_NOTIFY_OBAND);
    EXPECT_EQ(delivered(), std::vector<int>{2});
}

TEST_F(Notify, AnEventOfNoKnownKindArmsNothing)
{
    resmgr_context_t c = ctx(3, 1);
    // The event's kind is checked before anything is put on a list, so a refused request leaves no
    // registration behind.
    EXPECT_EQ(arm(c, _NOTIFY_ACTION_TRANARM, _NOTIFY_COND_INPUT, 0, 1, nullptr, nullptr, 77), EINVAL);
    EXPECT_EQ(nop[0].cnt, 0);
    EXPECT_EQ(arm(c, _NOTIFY_ACTION_POLL, _NOTIFY_COND_INPUT, 0, 1, nullptr, nullptr, 77), _RESMGR_NPARTS(1))
        << "a poll delivers nothing, so its event is not looked at";
}

}  // namespace

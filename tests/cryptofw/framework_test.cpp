// The framework with drivers of the tests' own beside the software driver: which driver a
// session lands on, sessions that move when their driver goes, busy drivers whose requests are
// held back and resubmitted, completions that are never lost, and asymmetric requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "crypto_env.h"
#include "fake_hw.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/kern/intrq.h"
#include "sys/mem/malloc.h"

namespace {

using namespace cryptotest;

struct Completion {
    intptr_t tag;
    int etype;
    int olen;
    uint64_t sid;
};
std::vector<Completion> completions;
const Bytes kKey = repeat(0x42, 16);
uint8_t flatbuf[4096][32];

// Records the completion and frees the request, as a transform's callback does.
int record_cb(struct cryptop *crp)
{
    completions.push_back({reinterpret_cast<intptr_t>(crp->crp_opaque), crp->crp_etype, crp->crp_olen, crp->crp_sid});
    crypto_freereq(crp);
    return 0;
}

// Resubmits on EAGAIN (the session moved), as the IPsec transforms do; records the rest.
int resubmit_cb(struct cryptop *crp)
{
    if (crp->crp_etype == EAGAIN) {
        crp->crp_etype = 0;
        int err = crypto_dispatch(crp);
        EXPECT_EQ(err, 0);
        return err;
    }
    return record_cb(crp);
}

// An AES request over 32 bytes of a flat buffer, which every driver here can do.
struct cryptop *aes_request(uint64_t sid, intptr_t tag, int (*cb)(struct cryptop *) = record_cb)
{
    struct cryptop *crp = crypto_getreq(1);
    EXPECT_NE(crp, nullptr);
    struct cryptodesc *crd = crp->crp_desc;
    crd->crd_alg = CRYPTO_AES_CBC;
    crd->crd_klen = 128;
    crd->crd_key = const_cast<uint8_t *>(kKey.data());
    crd->crd_len = 32;
    crd->crd_flags = CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT;
    crp->crp_sid = sid;
    crp->crp_ilen = 32;
    crp->crp_buf = flatbuf[tag % 4096];
    crp->crp_callback = cb;
    crp->crp_opaque = reinterpret_cast<void *>(tag);
    return crp;
}

class Framework : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        completions.clear();
    }
    static int aes_session(uint64_t *sid, int pref) { return open_session({{CRYPTO_AES_CBC, kKey}}, sid, pref); }
};

TEST_F(Framework, PreferenceAndDriverKind)
{
    FakeHw hw({CRYPTO_AES_CBC, CRYPTO_SHA1_HMAC});
    ASSERT_GE(hw.id(), 0);
    struct Case {
        std::vector<Elem> chain;
        int pref;
        int want;  // the driver, or -errno
    } const cases[] = {
        {{{CRYPTO_BLF_CBC, kKey}, {CRYPTO_SHA1_HMAC, repeat(1, 20)}}, 0, swcr_id},
        {{{CRYPTO_BLF_CBC, kKey}, {CRYPTO_SHA1_HMAC, repeat(1, 20)}}, -1, swcr_id},
        {{{CRYPTO_BLF_CBC, kKey}, {CRYPTO_SHA1_HMAC, repeat(1, 20)}}, 1, -EINVAL},
        {{{CRYPTO_AES_CBC, kKey}, {CRYPTO_SHA1_HMAC, repeat(1, 20)}}, 0, hw.id()},
        {{{CRYPTO_AES_CBC, kKey}}, 1, hw.id()},
        {{{CRYPTO_AES_CBC, kKey}}, -1, swcr_id},
        {{{CRYPTO_ARC4, kKey}}, 0, -EINVAL},
        {{{CRYPTO_ARC4, kKey}}, -1, -EINVAL},
    };
    for (const Case &c : cases) {
        uint64_t sid = 0;
        int err = open_session(c.chain, &sid, c.pref);
        if (c.want < 0) {
            EXPECT_EQ(err, -c.want) << "preference " << c.pref;
            continue;
        }
        ASSERT_EQ(err, 0) << "preference " << c.pref;
        EXPECT_EQ(CRYPTO_DRIVERID(sid), c.want) << "preference " << c.pref;
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

TEST_F(Framework, FewestSessionsWinTheLaterEntryOnATie)
{
    FakeHw a({CRYPTO_AES_CBC}), b({CRYPTO_AES_CBC});
    std::vector<uint64_t> sids(6);
    for (auto &sid : sids)
        ASSERT_EQ(aes_session(&sid, 1), 0);
    ASSERT_EQ(crypto_drivers[a.id()].cc_sessions, 3u);
    ASSERT_EQ(crypto_drivers[b.id()].cc_sessions, 3u);
    uint64_t next = 0;
    ASSERT_EQ(aes_session(&next, 1), 0);
    EXPECT_EQ(CRYPTO_DRIVERID(next), std::max(a.id(), b.id())) << "3 and 3: the later entry";
    uint64_t other = 0;
    ASSERT_EQ(aes_session(&other, 1), 0);
    EXPECT_EQ(CRYPTO_DRIVERID(other), std::min(a.id(), b.id())) << "4 and 3: the one with fewer";
    sids.push_back(next);
    sids.push_back(other);
    for (uint64_t sid : sids)
        EXPECT_EQ(crypto_freesession(sid), 0);
}

TEST_F(Framework, TheDriverTableDoublesWhenFull)
{
    std::vector<std::unique_ptr<FakeHw>> hws;
    int32_t before = crypto_drivers_num;
    // Take entries until the table is full; the next one doubles it and gets the old size.
    for (;;) {
        int32_t free_left = 0;
        for (int32_t i = 0; i < crypto_drivers_num; i++)
            if (crypto_drivers[i].cc_process == nullptr && crypto_drivers[i].cc_sessions == 0 &&
                !(crypto_drivers[i].cc_flags & CRYPTOCAP_F_CLEANUP))
                free_left++;
        if (free_left == 0)
            break;
        hws.push_back(std::make_unique<FakeHw>(std::vector<int>{CRYPTO_AES_CBC}));
    }
    int32_t full = crypto_drivers_num;
    EXPECT_EQ(full, before);
    FakeHw more({CRYPTO_AES_CBC});
    EXPECT_EQ(more.id(), full);
    EXPECT_EQ(crypto_drivers_num, 2 * full);
    // The earlier entries kept what they had.
    EXPECT_NE(crypto_drivers[swcr_id].cc_process, nullptr);
    EXPECT_EQ(crypto_drivers[swcr_id].cc_flags, CRYPTOCAP_F_SOFTWARE);
}

TEST_F(Framework, UnregisteringWithSessionsOpenKeepsTheEntryUntilTheyClose)
{
    FakeHw hw({CRYPTO_AES_CBC, CRYPTO_SHA1});
    uint64_t s1 = 0, s2 = 0;
    ASSERT_EQ(aes_session(&s1, 1), 0);
    ASSERT_EQ(aes_session(&s2, 1), 0);
    EXPECT_EQ(crypto_unregister(hw.id(), CRYPTO_SHA1), 0);
    EXPECT_NE(crypto_drivers[hw.id()].cc_process, nullptr) << "an algorithm remains";
    EXPECT_EQ(crypto_unregister(hw.id(), CRYPTO_SHA1), EINVAL) << "not registered any more";
    EXPECT_EQ(crypto_unregister(hw.id(), CRYPTO_AES_CBC), 0);
    const struct crypto_driver &d = crypto_drivers[hw.id()];
    EXPECT_EQ(d.cc_flags, CRYPTOCAP_F_CLEANUP);
    EXPECT_EQ(d.cc_sessions, 2u);
    EXPECT_EQ(d.cc_process, nullptr);
    uint64_t s3 = 0;
    EXPECT_EQ(aes_session(&s3, 1), EINVAL) << "no session on a driver being cleaned up";
    EXPECT_EQ(crypto_freesession(s1), 0);
    EXPECT_EQ(crypto_drivers[hw.id()].cc_flags, CRYPTOCAP_F_CLEANUP);
    EXPECT_EQ(crypto_freesession(s2), 0);
    EXPECT_EQ(crypto_drivers[hw.id()].cc_flags, 0) << "zeroed with its last session";
    EXPECT_EQ(crypto_drivers[hw.id()].cc_sessions, 0u);
    EXPECT_EQ(crypto_freesession(static_cast<uint64_t>(crypto_drivers_num) << 32), ENOENT);
    EXPECT_EQ(crypto_unregister_all(static_cast<uint32_t>(crypto_drivers_num)), EINVAL);
    EXPECT_EQ(crypto_register(static_cast<uint32_t>(crypto_drivers_num), CRYPTO_AES_CBC, 0, 0, nullptr, nullptr,
                              nullptr, nullptr),
              EINVAL);
    EXPECT_EQ(crypto_register(static_cast<uint32_t>(swcr_id), 20, 0, 0, nullptr, nullptr, nullptr, nullptr), EINVAL);
}

// A request whose driver went completes with EAGAIN and a new session; its submitter resubmits
// and the new driver does it.
TEST_F(Framework, RequestsMoveWhenTheirDriverGoes)
{
    auto hw = std::make_unique<FakeHw>(std::vector<int>{CRYPTO_AES_CBC});
    uint64_t sid = 0;
    ASSERT_EQ(aes_session(&sid, 0), 0);
    ASSERT_EQ(CRYPTO_DRIVERID(sid), hw->id());
    ASSERT_EQ(crypto_dispatch(aes_request(sid, 1, resubmit_cb)), 0);
    drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].olen, hw->marker());
    hw->go();
    ASSERT_EQ(crypto_dispatch(aes_request(sid, 2, resubmit_cb)), 0);
    drain();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].etype, 0);
    EXPECT_EQ(CRYPTO_DRIVERID(completions[1].sid), swcr_id) << "the session moved to the software driver";
    EXPECT_EQ(cryptostats.cs_migrations > 0, true);
    EXPECT_EQ(crypto_drivers[hw->id()].cc_sessions, 0u) << "the old session was let go";
    EXPECT_EQ(crypto_freesession(completions[1].sid), 0);

    // A session id naming an entry beyond the table.
    uint64_t stray = (static_cast<uint64_t>(crypto_drivers_num) + 3) << 32;
    ASSERT_EQ(crypto_dispatch(aes_request(stray, 3)), 0);
    drain();
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[2].etype, EAGAIN);
    EXPECT_EQ(CRYPTO_DRIVERID(completions[2].sid), swcr_id);
    EXPECT_EQ(crypto_freesession(completions[2].sid), 0);
}

// With no driver left for its algorithms, the request ends with that error, not EAGAIN: a
// submitter that resubmits on EAGAIN would otherwise go round for ever.
TEST_F(Framework, ARequestWithNowhereToGoEnds)
{
    FakeHw hw({CRYPTO_ARC4});
    uint64_t sid = 0;
    ASSERT_EQ(open_session({{CRYPTO_ARC4, kKey}}, &sid, 0), 0);
    hw.go();
    struct cryptop *crp = aes_request(sid, 7, resubmit_cb);
    crp->crp_desc->crd_alg = CRYPTO_ARC4;
    ASSERT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].etype, EINVAL);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

// A busy driver: the submitter is told the request was taken, the request waits, and later
// requests wait behind it; when the driver unblocks they run in order, each callback once.
TEST_F(Framework, BusyDriversHoldRequestsUntilTheyUnblock)
{
    FakeHw hw({CRYPTO_AES_CBC});
    uint64_t sid = 0;
    ASSERT_EQ(aes_session(&sid, 1), 0);
    hw.set_busy(true);
    for (intptr_t tag = 1; tag <= 5; tag++)
        EXPECT_EQ(crypto_dispatch(aes_request(sid, tag)), 0) << "never ERESTART to a submitter";
    drain();
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(hw.refused, 1) << "the later requests waited behind the first";
    EXPECT_EQ(crypto_held_requests(), 5);
    EXPECT_EQ(crypto_drivers[hw.id()].cc_qblocked, 1);
    hw.set_busy(false);
    EXPECT_EQ(crypto_unblock(hw.id(), CRYPTO_SYMQ), 0);
    drain();
    ASSERT_EQ(completions.size(), 5u);
    for (intptr_t tag = 1; tag <= 5; tag++) {
        EXPECT_EQ(completions[tag - 1].tag, tag);
        EXPECT_EQ(completions[tag - 1].olen, hw.marker());
    }
    EXPECT_EQ(crypto_held_requests(), 0);
    EXPECT_EQ(crypto_unblock(static_cast<uint32_t>(crypto_drivers_num), CRYPTO_SYMQ), EINVAL);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

// The driver unblocks from a thread of its own: the holder resubmits at its next drain.
TEST_F(Framework, UnblockFromTheDriversThread)
{
    FakeHw hw({CRYPTO_AES_CBC});
    uint64_t sid = 0;
    ASSERT_EQ(aes_session(&sid, 1), 0);
    hw.set_busy(true);
    ASSERT_EQ(crypto_dispatch(aes_request(sid, 1)), 0);
    ASSERT_EQ(crypto_dispatch(aes_request(sid, 2)), 0);
    hw.set_busy(false);
    memtest::OtherThreads others(1);
    std::thread t([&] { EXPECT_EQ(crypto_unblock(hw.id(), CRYPTO_SYMQ), 0); });
    t.join();
    EXPECT_TRUE(completions.empty());
    drain();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].tag, 1);
    EXPECT_EQ(completions[1].tag, 2);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

// Held-back requests of a driver that goes move with their sessions.
TEST_F(Framework, HeldRequestsMoveWhenTheBusyDriverGoes)
{
    FakeHw hw({CRYPTO_AES_CBC});
    uint64_t sid = 0;
    ASSERT_EQ(aes_session(&sid, 0), 0);
    hw.set_busy(true);
    for (intptr_t tag = 1; tag <= 3; tag++)
        ASSERT_EQ(crypto_dispatch(aes_request(sid, tag, resubmit_cb)), 0);
    hw.go();
    drain();
    ASSERT_EQ(completions.size(), 3u);
    for (const Completion &c : completions) {
        EXPECT_EQ(c.etype, 0);
        EXPECT_EQ(CRYPTO_DRIVERID(c.sid), swcr_id);
    }
    EXPECT_EQ(crypto_held_requests(), 0);
    // Each request opened a session of its own on the way (the submitters own them now).
    for (const Completion &c : completions)
        EXPECT_EQ(crypto_freesession(c.sid), 0);
}

// More completions than any input-queue limit before the holder drains once: none is lost,
// whether the software driver finished them or a driver's thread did.
TEST_F(Framework, ABurstOfCompletionsBeforeOneDrain)
{
    uint64_t sw = 0;
    ASSERT_EQ(aes_session(&sw, -1), 0);
    for (intptr_t tag = 0; tag < 1000; tag++)
        ASSERT_EQ(crypto_dispatch(aes_request(sw, tag)), 0);
    EXPECT_EQ(crypto_intrq.drops, 0);
    EXPECT_EQ(drain(), 1000);
    ASSERT_EQ(completions.size(), 1000u);
    for (intptr_t tag = 0; tag < 1000; tag++)
        ASSERT_EQ(completions[static_cast<size_t>(tag)].tag, tag) << "in order";
    EXPECT_EQ(crypto_freesession(sw), 0);

    completions.clear();
    FakeHw hw({CRYPTO_AES_CBC});
    hw.set_hold(true);
    uint64_t hs = 0;
    ASSERT_EQ(aes_session(&hs, 1), 0);
    for (intptr_t tag = 0; tag < 600; tag++)
        ASSERT_EQ(crypto_dispatch(aes_request(hs, tag)), 0);
    ASSERT_EQ(hw.held(), 600);
    memtest::OtherThreads others(1);
    std::thread t([&] { EXPECT_EQ(hw.finish_held(), 600); });
    t.join();
    EXPECT_EQ(drain(), 600);
    EXPECT_EQ(completions.size(), 600u);
    EXPECT_EQ(crypto_freesession(hs), 0);
}

TEST_F(Framework, ACompletionQueuedTwiceRunsOnce)
{
    FakeHw hw({CRYPTO_AES_CBC});
    hw.set_hold(true);
    uint64_t sid = 0;
    ASSERT_EQ(aes_session(&sid, 1), 0);
    struct cryptop *crp = aes_request(sid, 9);
    crp->crp_flags |= CRYPTO_F_BATCH;
    ASSERT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(hw.held(), 1) << "a batch request goes to the driver at once";
    crypto_done(crp);
    EXPECT_EQ(hw.finish_held(), 1);  // the driver's own crypto_done, a second time
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(crypto_freesession(sid), 0);
}

// Asymmetric requests: their callbacks run from the return queue, whatever became of them.
struct KeyDone {
    int calls = 0;
    int status = -1;
};

int key_cb(struct crypto_keyop *krp)
{
    auto *kd = reinterpret_cast<KeyDone *>(krp->krp_param[7].crp_p);
    kd->calls++;
    kd->status = krp->krp_status;
    free_bsd(krp, M_XDATA);
    return 0;
}

struct crypto_keyop *keyop(uint32_t op, int32_t hid, KeyDone *kd)
{
    auto *krp = static_cast<struct crypto_keyop *>(malloc_bsd(sizeof(struct crypto_keyop), M_XDATA, M_ZERO));
    krp->krp_op = op;
    krp->krp_hid = hid;
    krp->krp_callback = key_cb;
    krp->krp_param[7].crp_p = reinterpret_cast<uint8_t *>(kd);  // the test's own slot
    return krp;
}

TEST_F(Framework, AsymmetricRequestsAlwaysComeBack)
{
    KeyDone none;
    ASSERT_EQ(crypto_kdispatch(keyop(CRK_MOD_EXP, 0, &none)), 0);
    EXPECT_EQ(none.calls, 0) << "the callback runs from the stack's work list";
    drain();
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.status, ENODEV) << "no driver offers it";

    KeyDone stray;
    ASSERT_EQ(crypto_kdispatch(keyop(CRK_MOD_EXP, crypto_drivers_num + 5, &stray)), 0);
    drain();
    EXPECT_EQ(stray.calls, 1) << "a request naming no driver is not held for ever";

    int feat = -1;
    FakeHw hw({CRYPTO_AES_CBC}, {CRK_MOD_EXP, CRK_DH_COMPUTE_KEY});
    FakeHw soft({CRYPTO_AES_CBC}, {CRK_DSA_SIGN}, CRYPTOCAP_F_SOFTWARE);
    EXPECT_EQ(crypto_getfeat(&feat), 0);
    EXPECT_EQ(feat, (1 << CRK_MOD_EXP) | (1 << CRK_DH_COMPUTE_KEY)) << "software drivers need crypto_devallowsoft";
    crypto_devallowsoft = 1;
    EXPECT_EQ(crypto_getfeat(&feat), 0);
    EXPECT_EQ(feat, (1 << CRK_MOD_EXP) | (1 << CRK_DH_COMPUTE_KEY) | (1 << CRK_DSA_SIGN));
    KeyDone sign;
    ASSERT_EQ(crypto_kdispatch(keyop(CRK_DSA_SIGN, 0, &sign)), 0);
    crypto_devallowsoft = 0;
    drain();
    EXPECT_EQ(sign.status, 0);
    EXPECT_EQ(soft.kprocessed, 1);
    crypto_userasymcrypto = 0;
    EXPECT_EQ(crypto_getfeat(&feat), 0);
    EXPECT_EQ(feat, 0);
    crypto_userasymcrypto = 1;

    KeyDone ok;
    ASSERT_EQ(crypto_kdispatch(keyop(CRK_DH_COMPUTE_KEY, 0, &ok)), 0);
    drain();
    EXPECT_EQ(ok.calls, 1);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(hw.kprocessed, 1);

    // A blocked asymmetric queue holds the request until the driver unblocks it.
    crypto_drivers[hw.id()].cc_kqblocked = 1;
    KeyDone held;
    ASSERT_EQ(crypto_kdispatch(keyop(CRK_MOD_EXP, hw.id(), &held)), 0);
    drain();
    EXPECT_EQ(held.calls, 0);
    EXPECT_EQ(crypto_held_keyops(), 1);
    EXPECT_EQ(crypto_unblock(hw.id(), CRYPTO_ASYMQ), 0);
    drain();
    EXPECT_EQ(held.calls, 1);
    EXPECT_EQ(crypto_held_keyops(), 0);

    EXPECT_EQ(crypto_kregister(hw.id(), CRK_ALGORITHM_MAX + 1, 0, nullptr, nullptr), EINVAL);
    EXPECT_EQ(crypto_kdispatch(nullptr), EINVAL);
}

// Without a driver index the software driver cannot attach, and the process stops.
TEST(FrameworkDeath, SoftwareDriverWithoutADriverId)
{
    EXPECT_DEATH(
        {
            memtest::ThreadRecord rec(true);
            crypto_init();
            while (crypto_get_driverid(0) != crypto_drivers_num - 1) {
            }  // the table is full now
            malloc_bsd_heap_hook = [](void *, size_t) -> void * { return nullptr; };
            swcryptoattach(1);
        },
        "Software crypto device cannot initialize!");
}

}  // namespace

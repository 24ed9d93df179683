// Authorisation: the decision table of the security model (every row of the superuser rules,
// the securelevel rules, the all-defer case, the state before the model starts), credentials
// and their ids, scopes and listeners.
#include "sysctl_fixture.h"

#include <cstdint>
#include <string>

using namespace sysctl_test;

namespace {

enum Scope { GEN, SYS, NET };
enum Who { ROOT, USER, NOBODY };

// The authorize functions return 0 to allow and EPERM to refuse, so a table column can be compared
// directly with what they return.
constexpr int OK = 0;
constexpr int NO = EPERM;

// One row is one question plus the answer expected for each of three callers. The numbers in a1
// and a2 travel as pointers: the raw inet socket row hands 2 and 3 to the network scope as its
// domain and type.
struct Decision {
    const char *what;
    Scope scope;
    int action;
    int req;
    intptr_t a1, a2;  // further arguments (numbers); a1 == -1 with action 6: a routing message
    // Expected results for uid 0, for uid 1000 and for a client whose ids could not be fetched. In
    // every row the last two agree, so failing to learn a client's ids never gives it more than an
    // ordinary user has.
    int root, user, nobody;
};

// Routing messages begin {u16 length, u8 version, u8 type}.
uint8_t rtm_get[4] = {4, 0, 5, 4};
// Differs from rtm_get only in the type byte, 1 instead of 4. Neither array can be const, because
// decide() passes them through a plain void pointer.
uint8_t rtm_add[4] = {4, 0, 5, 1};

// Both parameterised tests run over every row, and the expected columns hold for a securelevel of
// -1 with the model started. A new row therefore also has to be allowed before the model starts.
const Decision decisions[] = {
    // generic
    {"see another's objects", GEN, 1, 0, 0, 0, OK, OK, OK},
    {"is superuser", GEN, 2, 0, 0, 0, OK, NO, NO},
    {"generic action nobody decides", GEN, 3, 0, 0, 0, NO, NO, NO},
    // system: superuser rules
    {"system 1", SYS, 1, 0, 0, 0, OK, NO, NO},
    {"system 2", SYS, 2, 5, 0, 0, OK, NO, NO},
    {"system 4", SYS, 4, 0, 0, 0, OK, NO, NO},
    {"system 6", SYS, 6, 0, 0, 0, OK, NO, NO},
    {"system 7", SYS, 7, 0, 0, 0, OK, NO, NO},
    {"system 9", SYS, 9, 0, 0, 0, OK, NO, NO},
    {"sysctl add", SYS, 10, 4, 0, 0, OK, NO, NO},
    {"sysctl delete", SYS, 10, 5, 0, 0, OK, NO, NO},
    {"sysctl describe", SYS, 10, 6, 0, 0, OK, NO, NO},
    {"sysctl private", SYS, 10, 7, 0, 0, OK, NO, NO},
    {"system 11/8", SYS, 11, 8, 0, 0, OK, NO, NO},
    {"system 11/10", SYS, 11, 10, 0, 0, OK, NO, NO},
    {"system 11/12", SYS, 11, 12, 0, 0, OK, NO, NO},
    // system: what only the securelevel rules answer (allow at -1), for everyone
    {"system 3/3", SYS, 3, 3, 0, 0, OK, OK, OK},
    {"system 5", SYS, 5, 0, 0, 0, OK, OK, OK},
    {"system 8", SYS, 8, 0, 0, 0, OK, OK, OK},
    {"system 11/9", SYS, 11, 9, 0, 0, OK, OK, OK},
    {"system 11/11", SYS, 11, 11, 0, 0, OK, OK, OK},
    // system: all defer
    {"system 3/1", SYS, 3, 1, 0, 0, NO, NO, NO},
    {"system 11/1", SYS, 11, 1, 0, 0, NO, NO, NO},
    {"system 12", SYS, 12, 0, 0, 0, NO, NO, NO},
    // network: queueing disciplines
    {"altq afmap", NET, 1, 1, 0, 0, OK, NO, NO},
    {"altq blue", NET, 1, 2, 0, 0, OK, NO, NO},
    {"altq cbq", NET, 1, 3, 0, 0, OK, NO, NO},
    {"altq cdnr", NET, 1, 4, 0, 0, OK, NO, NO},
    {"altq conf", NET, 1, 5, 0, 0, OK, NO, NO},
    {"altq fifoq", NET, 1, 6, 0, 0, OK, NO, NO},
    {"altq hfsc", NET, 1, 7, 0, 0, OK, NO, NO},
    {"altq 8", NET, 1, 8, 0, 0, OK, NO, NO},
    {"altq priq", NET, 1, 9, 0, 0, OK, NO, NO},
    {"altq red", NET, 1, 10, 0, 0, OK, NO, NO},
    {"altq rio", NET, 1, 11, 0, 0, OK, NO, NO},
    {"altq wfq", NET, 1, 12, 0, 0, OK, NO, NO},
    {"altq 13", NET, 1, 13, 0, 0, NO, NO, NO},
    // network: bind
    {"bind a reserved port", NET, 2, 14, 0, 0, OK, NO, NO},
    {"bind", NET, 2, 0, 0, 0, OK, OK, OK},
    // network: interfaces
    {"interface get", NET, 4, 17, 0, 0, OK, OK, OK},
    {"interface privileged data", NET, 4, 18, 0, 0, OK, NO, NO},
    {"interface set", NET, 4, 19, 0, 0, OK, OK, OK},
    {"interface privileged ioctl", NET, 4, 20, 0, 0, OK, NO, NO},
    {"interface other", NET, 4, 21, 0, 0, NO, NO, NO},
    // network: routing messages
    {"routing get", NET, 6, 0, -1, 4, OK, OK, OK},
    {"routing add", NET, 6, 0, -1, 1, OK, NO, NO},
    {"routing without a message", NET, 6, 0, 0, 0, OK, NO, NO},
    // network: sockets {domain, type}
    {"raw inet socket", NET, 7, 21, 2, 3, OK, NO, NO},
    {"raw inet6 socket", NET, 7, 21, 24, 3, OK, NO, NO},
    {"raw routing socket", NET, 7, 21, 17, 3, OK, OK, OK},
    {"raw socket of domain 31", NET, 7, 21, 31, 3, OK, OK, OK},
    {"stream inet socket", NET, 7, 21, 2, 1, OK, OK, OK},
    {"datagram inet socket", NET, 7, 21, 2, 2, OK, OK, OK},
    {"socket 22", NET, 7, 22, 0, 0, OK, NO, NO},
    {"list control blocks", NET, 7, 23, 0, 0, OK, OK, OK},
    // network: securelevel rules
    {"network 3/15", NET, 3, 15, 0, 0, OK, OK, OK},
    {"network 3/16", NET, 3, 16, 0, 0, OK, OK, OK},
    {"forwarding of source-routed packets", NET, 5, 0, 0, 0, OK, OK, OK},
    {"network 3/1", NET, 3, 1, 0, 0, NO, NO, NO},
    {"network 8", NET, 8, 0, 0, 0, NO, NO, NO},
};

// googletest finds this overload by argument type and prints the row's name when a case fails;
// without it the struct would be shown as raw bytes.
void PrintTo(const Decision &d, std::ostream *os) { *os << d.what; }

// Puts a row's question to its scope and returns the raw answer. Generic rows use only the action;
// their req, a1 and a2 are dropped.
int decide(const Decision &d, kauth_cred_t cred)
{
    void *a1 = reinterpret_cast<void *>(d.a1);
    void *a2 = reinterpret_cast<void *>(d.a2);
    // Here a2 only selects the message: 4 passes rtm_get, and any other value passes rtm_add. The
    // row without a message has a1 of 0, so it skips this branch and the listener receives a null
    // pointer.
    if (d.scope == NET && d.action == KAUTH_NETWORK_ROUTE && d.a1 == -1) {
        a1 = d.a2 == 4 ? rtm_get : rtm_add;
        // The selector has done its work and must not reach the listeners as if it were a pointer.
        a2 = nullptr;
    }
    switch (d.scope) {
    case GEN:
        return kauth_authorize_generic(cred, d.action, nullptr);
    case SYS:
        return kauth_authorize_system(cred, d.action, d.req, a1, a2, nullptr);
    default:
        return kauth_authorize_network(cred, d.action, d.req, a1, a2, nullptr);
    }
}

class KauthDecision : public SysctlTest, public ::testing::WithParamInterface<Decision> {};

TEST_P(KauthDecision, AfterTheModelStarts)
{
    const Decision &d = GetParam();
    Client root(0), user(1000), nobody(-1);
    EXPECT_EQ(decide(d, root.proc()->l_cred), d.root) << "root";
    EXPECT_EQ(decide(d, user.proc()->l_cred), d.user) << "uid 1000";
    EXPECT_EQ(decide(d, nobody.proc()->l_cred), d.nobody) << "ids that could not be fetched";
    // Reserved credentials are never looked at and always pass.
    EXPECT_EQ(decide(d, NOCRED), 0);
    // Zero is expected even in rows that refuse root, such as generic action 3.
    EXPECT_EQ(decide(d, FSCRED), 0);
}

TEST_P(KauthDecision, BeforeTheModelStartsEverythingIsAllowed)
{
    // No listener is registered at this point, so even the rows that are refused to all three
    // callers in the table must give 0 here.
    fresh_kauth(false);
    const Decision &d = GetParam();
    Client user(1000), nobody(-1);
    EXPECT_EQ(decide(d, user.proc()->l_cred), 0);
    EXPECT_EQ(decide(d, nobody.proc()->l_cred), 0);
}

// Instances are numbered by their position in the table, so inserting a row in the middle renames
// every case after it.
INSTANTIATE_TEST_SUITE_P(Table, KauthDecision, ::testing::ValuesIn(decisions));

// At securelevel -1 the table allows root each of these actions, so every refusal here comes from
// the raised level alone. For example, system 5 passes at 0 and fails at 1, while system 11/9
// still passes at 1 and fails at 2.
TEST_F(SysctlTest, SecurelevelRaisedRefusesEvenRoot)
{
    Client root(0);
    kauth_cred_t c = root.proc()->l_cred;
    struct Case {
        int level;
        Scope scope;
        int action, req;
        int expect;
    } cases[] = {
        {0, SYS, 5, 0, OK},       {1, SYS, 5, 0, NO},       {1, SYS, 11, 9, OK},
        {2, SYS, 11, 9, NO},      {1, SYS, 10, 4, NO},      {1, SYS, 10, 7, OK},
        {1, NET, 3, 15, OK},      {2, NET, 3, 16, NO},      {1, NET, 5, 0, NO},
        {1, SYS, 3, 3, NO},       {1, SYS, 8, 0, NO},       {1, SYS, 11, 11, NO},
    };
    for (const Case &k : cases) {
        // The level changes between questions while the credential stays the same, so the rules
        // have to read it at each decision.
        securelevel = k.level;
        // decide() never reads the three expected columns, so they stay zero and the answer is
        // checked against k.expect instead.
        Decision d{"", k.scope, k.action, k.req, 0, 0, 0, 0, 0};
        EXPECT_EQ(decide(d, c), k.expect) << "securelevel " << k.level << " action " << k.action << "/" << k.req;
    }
    // The table's rows are written for this level, so it is put back once the raised levels are
    // done.
    securelevel = -1;
}

TEST_F(SysctlTest, CredentialsCountReferencesAndKeepTheirIds)
{
    kauth_cred_t c = kauth_cred_alloc();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 1u);
    // Made outside any client's request: no ids to take, and never those of whoever comes later.
    EXPECT_EQ(kauth_cred_geteuid(c), KAUTH_NOBODY_ID);
    EXPECT_EQ(kauth_cred_getegid(c), KAUTH_NOBODY_ID);
    // Hold returns its argument and adds one reference, which needs a free of its own.
    EXPECT_EQ(kauth_cred_hold(c), c);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 2u);
    // Drops only the extra reference; the credential made above is still alive and is used below.
    kauth_cred_free(c);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 1u);

    struct uucred u = {};
    u.cr_uid = 4321;
    u.cr_gid = 8765;
    // The one uid and one gid overwrite the effective, real and saved ids together, replacing the
    // nobody ids. The same object comes back with its count still 1, so the caller owes no extra
    // free.
    EXPECT_EQ(kauth_uucred_to_cred(c, &u), c);
    EXPECT_EQ(kauth_cred_getrefcnt(c), 1u);
    EXPECT_EQ(kauth_cred_geteuid(c), 4321u);
    EXPECT_EQ(kauth_cred_getuid(c), 4321u);
    EXPECT_EQ(kauth_cred_getegid(c), 8765u);
    EXPECT_EQ(kauth_cred_getgid(c), 8765u);
    EXPECT_EQ(c->cr_svuid, 4321u);
    EXPECT_EQ(c->cr_svgid, 8765u);
    kauth_cred_free(c);

    // Reserved credentials are never touched.
    kauth_cred_free(NOCRED);
    EXPECT_EQ(kauth_cred_hold(FSCRED), FSCRED);
    EXPECT_EQ(kauth_cred_geteuid(NOCRED), 0u);
}

TEST_F(SysctlTest, IdleProcDoesNotLendItsLastClient)
{
    // A proc that finished a request keeps the request's words; a credential made while it is
    // idle (message type 0) or runs a pulse (receive id 0) must not take that old client.
    struct lwp p;
    // Only the fields that choose the client are filled in; zeroing keeps stack garbage out of the
    // rest.
    std::memset(&p, 0, sizeof(p));
    p.l_ctp.rcvid = 17;
    p.l_ctp.info.scoid = 3;
    p.l_msgtype = 0;
    struct lwp *saved = curlwp;
    // kauth_cred_alloc() takes no argument and finds the client through the current proc.
    curlwp = &p;
    kauth_cred_t idle = kauth_cred_alloc();
    // The second case reverses the first: the message type now says busy, but there is no receive
    // id. Each condition alone must keep the old client out, although scoid still holds 3.
    p.l_msgtype = 0x107;
    p.l_ctp.rcvid = 0;
    kauth_cred_t pulse = kauth_cred_alloc();
    // Restored before the checks, since p lives on this function's stack and must not stay the
    // current proc after it returns.
    curlwp = saved;
    EXPECT_EQ(idle->cr_idsvalid, 0u);
    EXPECT_EQ(pulse->cr_idsvalid, 0u);
    EXPECT_EQ(kauth_cred_geteuid(idle), KAUTH_NOBODY_ID);
    kauth_cred_free(idle);
    kauth_cred_free(pulse);
}

// ---- scopes and listeners -------------------------------------------------------------------

int calls;
int allow_cb(kauth_cred_t, int, void *, void *, void *, void *, void *) { return calls++, KAUTH_RESULT_ALLOW; }
int deny_cb(kauth_cred_t, int, void *, void *, void *, void *, void *) { return calls++, KAUTH_RESULT_DENY; }
int defer_cb(kauth_cred_t, int, void *, void *, void *, void *, void *) { return calls++, KAUTH_RESULT_DEFER; }
void *seen_cookie;
// Stores the cookie so that the test can compare it with the pointer given when the scope was
// registered.
int cookie_cb(kauth_cred_t, int, void *cookie, void *, void *, void *, void *)
{
    seen_cookie = cookie;
    return KAUTH_RESULT_ALLOW;
}

// The order of the steps matters: the question with no listener anywhere must come before the
// first successful kauth_listen_scope(), because from then on a scope without listeners refuses.
TEST_F(SysctlTest, ScopesAndTheDecisionRule)
{
    fresh_kauth(false);
    Client user(1000);
    kauth_cred_t c = user.proc()->l_cred;
    EXPECT_EQ(kauth_register_scope(KAUTH_SCOPE_GENERIC, nullptr, nullptr), nullptr) << "registered twice";
    EXPECT_EQ(kauth_register_scope(nullptr, nullptr, nullptr), nullptr);
    // This failed attempt must not count as a listener, since test.scope is still expected to
    // allow afterwards.
    EXPECT_EQ(kauth_listen_scope("no.such.scope", allow_cb), nullptr);
    EXPECT_EQ(kauth_ifindscope(KAUTH_SCOPE_NETWORK), kauth_builtin_scope_network);

    int cookie = 0;
    kauth_scope_t s = kauth_register_scope("test.scope", nullptr, &cookie);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kauth_ifindscope("test.scope"), s);
    EXPECT_EQ(kauth_ifindscope("test.scop"), nullptr) << "exact match only";
    EXPECT_EQ(kauth_authorize_action(s, c, 1, nullptr, nullptr, nullptr, nullptr), 0) << "no listener ever: allowed";

    // One deny refuses whatever the other listeners say and wherever it stands; otherwise one
    // allow is enough, and all defer refuses. So allow, deny, allow gives EPERM, while defer,
    // allow gives 0.
    struct Case {
        std::vector<kauth_scope_callback_t> listeners;
        int expect;
    } cases[] = {
        {{defer_cb}, NO},
        {{defer_cb, allow_cb}, OK},
        {{allow_cb, deny_cb, allow_cb}, NO},
        {{deny_cb, allow_cb}, NO},
        {{allow_cb, defer_cb}, OK},
    };
    int n = 0;
    for (const Case &k : cases) {
        // Each case gets its own scope, case.0 to case.4, because listeners add up on a scope and
        // an id cannot be registered twice.
        std::string id = "case." + std::to_string(n++);
        kauth_scope_t cs = kauth_register_scope(id.c_str(), nullptr, nullptr);
        for (auto cb : k.listeners)
            ASSERT_NE(kauth_listen_scope(id.c_str(), cb), nullptr);
        EXPECT_EQ(kauth_authorize_action(cs, c, 1, nullptr, nullptr, nullptr, nullptr), k.expect) << id;
    }
    // A scope without listeners refuses once any listener exists anywhere.
    EXPECT_EQ(kauth_authorize_action(s, c, 1, nullptr, nullptr, nullptr, nullptr), EPERM);
    // The first listener of this scope allows, which turns the refusal just seen into 0.
    ASSERT_NE(kauth_listen_scope("test.scope", cookie_cb), nullptr);
    EXPECT_EQ(kauth_authorize_action(s, c, 1, nullptr, nullptr, nullptr, nullptr), 0);
    // Compares addresses: the listener must receive the very pointer that was registered with the
    // scope.
    EXPECT_EQ(seen_cookie, &cookie);
}

}  // namespace

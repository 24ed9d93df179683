// The key timer on a stepped clock: SA lifetimes by time, bytes and first use with their
// expire messages, larval SAs timing out, policy lifetimes, acquires with their rate limit and
// proposals, and the SA output chooses when two could serve.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "key_env.h"
#include "log_capture.h"
#include "stack_child.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/key_debug.h"
#include "sys/netipsec/key_var.h"

using namespace key_test;
using pfk::Bytes;
using pfk::Message;
using pfk::Reply;
using pfk::Socket;
using stack_test::in_stack;

namespace {

union sockaddr_union slot(const Bytes &sa)
{
    union sockaddr_union u = {};
    std::memcpy(&u, sa.data(), sa.size());
    return u;
}

// Traffic through the SA from kA to kB with that SPI, as IPsec accounts it.
void traffic(uint32_t spi, int bytes, unsigned proto = 50)
{
    in_stack([&] {
        union sockaddr_union dst = slot(kB);
        struct secasv *sav = KEY_ALLOCSA(&dst, proto, hton32(spi), 0, 0);
        ASSERT_NE(sav, nullptr);
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
        ASSERT_NE(m, nullptr);
        m->m_pkthdr.len = bytes;
        key_sa_recordxfer(sav, m);
        m_freem(m);
        KEY_FREESAV(&sav);
    });
}

// The SA's state (0 larval ... 3 dead), or -1 when GET finds none.
int state_of(Socket &s, uint32_t spi, const Bytes &dst = kB)
{
    Reply r;
    if (!s.call(Message(GET, ESP, 100 + spi % 1000).sa(spi).address(X_SRC, kA).address(X_DST, dst).bytes(), &r))
        return -2;
    return r.error != 0 ? -1 : r.at(X_SA)[9];
}

Message esp_with_lifetimes(uint32_t spi, uint64_t soft_add, uint64_t hard_add, uint64_t soft_bytes = 0,
                           uint64_t hard_bytes = 0, uint64_t soft_use = 0, uint64_t hard_use = 0)
{
    Message m(ADD, ESP, spi, 1);
    m.sa(spi, 4, A_SHA1, E_AES)
        .lifetime(X_HARD, hard_bytes, hard_add, hard_use)
        .lifetime(X_SOFT, soft_bytes, soft_add, soft_use)
        .address(X_SRC, kA)
        .address(X_DST, kB)
        .key(X_AUTH, key20())
        .key(X_ENC, key16());
    return m;
}

// The expires a registered socket heard: 'S' soft, 'H' hard, per message.
std::string expires(Socket &reg)
{
    std::string out;
    Reply r;
    while (reg.read(&r, 200))
        if (r.type == EXPIRE)
            out += r.has(X_HARD) ? 'H' : r.has(X_SOFT) ? 'S' : '?';
    return out;
}

TEST(KeyLifetimes, SoftAndHardByTimeBytesAndFirstUse)
{
    with_engine([] {
        freeze_clock();
        Socket reg, s;
        Reply r;
        ASSERT_TRUE(reg.call(Message(REGISTER, ESP, 1).bytes(), &r));
        ASSERT_EQ(s.write(esp_with_lifetimes(0x1101, 10, 20).bytes()), 0);   // by time, used
        ASSERT_EQ(s.write(esp_with_lifetimes(0x1102, 0, 5).bytes()), 0);     // hard only
        ASSERT_EQ(s.write(esp_with_lifetimes(0x1103, 0, 0, 1000, 2000).bytes()), 0);
        ASSERT_EQ(s.write(esp_with_lifetimes(0x1104, 0, 0, 0, 0, 5, 10).bytes()), 0);
        ASSERT_EQ(s.write(esp_with_lifetimes(0x1105, 10, 20).bytes()), 0);   // never used
        s.drain();
        reg.drain();
        traffic(0x1101, 100);

        // Second 6: the hard-only SA dies at its hard limit, with its hard expire.
        advance(5);
        EXPECT_EQ(expires(reg), "");
        advance(1);
        EXPECT_EQ(expires(reg), "H");
        EXPECT_EQ(state_of(s, 0x1102), -1);
        // Bytes: past the soft count, then past the hard one.
        traffic(0x1103, 1200);
        advance(1);
        EXPECT_EQ(expires(reg), "S");
        EXPECT_EQ(state_of(s, 0x1103), 2) << "dying";
        traffic(0x1103, 900);
        advance(1);
        EXPECT_EQ(expires(reg), "H");
        EXPECT_EQ(state_of(s, 0x1103), -1);
        // Second 11: the used SA goes dying with a soft expire; the never-used one goes silently.
        advance(2);
        EXPECT_EQ(expires(reg), "");
        advance(1);
        EXPECT_EQ(expires(reg), "S");
        EXPECT_EQ(state_of(s, 0x1101), 2);
        EXPECT_EQ(state_of(s, 0x1105), -1);
        // First use counts from the first packet: nothing happened to the unused 0x1104 so far.
        EXPECT_EQ(state_of(s, 0x1104), 1);
        traffic(0x1104, 10);
        advance(5);
        EXPECT_EQ(expires(reg), "");
        advance(1);
        EXPECT_EQ(expires(reg), "S");
        advance(4);
        EXPECT_EQ(expires(reg), "H") << "second 21: the time-limited SA's hard expire as well";
        EXPECT_EQ(state_of(s, 0x1101), -1);
        EXPECT_EQ(state_of(s, 0x1104), 2);
        advance(1);
        EXPECT_EQ(expires(reg), "H");
        EXPECT_EQ(state_of(s, 0x1104), -1);
    });
}

TEST(KeyLifetimes, LarvalSasAndPoliciesExpire)
{
    with_engine([] {
        freeze_clock();
        Socket reg, s;
        Reply r;
        ASSERT_TRUE(reg.call(Message(REGISTER, ESP, 1).bytes(), &r));
        ASSERT_TRUE(s.call(Message(GETSPI, ESP, 2, 1).address(X_SRC, kA).address(X_DST, kB).spirange(777, 777).bytes(),
                           &r));
        ASSERT_EQ(r.error, 0);
        Message p(SPDADD, 0, 3, 1);
        p.policy(0, 2).lifetime(X_HARD, 0, 5).address(X_SRC, kA).address(X_DST, kB);
        ASSERT_TRUE(s.call(p.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        reg.drain();
        advance(5);
        EXPECT_TRUE(reg.quiet(200));
        advance(1);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(r.type, SPDEXPIRE);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_CURRENT, X_HARD, X_SRC, X_DST, X_POLICY}));
        EXPECT_EQ(r.u64(X_HARD, 16), 5u);
        EXPECT_TRUE(reg.quiet(200)) << "one policy expire";
        advance(1);
        EXPECT_EQ(dump(s, SPDDUMP).front().error, ENOENT);
        // The larval SA lives its 30 seconds.
        advance(23);
        EXPECT_EQ(state_of(s, 777), 0);
        advance(1);
        EXPECT_EQ(state_of(s, 777), -1);
    });
}

// ---- acquires ------------------------------------------------------------------------------------

struct secasindex index_of(uint16_t proto, const Bytes &src = kA, const Bytes &dst = kB)
{
    struct secasindex saidx = {};
    saidx.proto = proto;
    saidx.mode = 1;
    saidx.src = slot(src);
    saidx.dst = slot(dst);
    return saidx;
}

// key_checkrequest for the first request of policy `id`, as output asks it.
int checkrequest(uint32_t id, uint16_t proto, uint32_t *spi = nullptr)
{
    int error = -1;
    in_stack([&] {
        struct secpolicy *sp = key_getspbyid(id);
        ASSERT_NE(sp, nullptr);
        struct secasindex saidx = index_of(proto);
        error = key_checkrequest(sp->req, &saidx);
        if (spi != nullptr)
            *spi = sp->req->sav != nullptr ? ntoh32(sp->req->sav->spi) : 0;
        KEY_FREESP(&sp);
    });
    return error;
}

// An outbound policy protecting kA to kB by `proto`; each protocol's selector names another
// upper-layer protocol, so that they stand side by side.
uint32_t add_policy(Socket &s, uint16_t proto, uint32_t seq)
{
    Reply r;
    Message p(SPDADD, 0, seq, 1);
    uint8_t ulp = proto == 50 ? 255 : proto == 51 ? 6 : 17;
    p.policy(2, 2, pfk::request(proto, 1, 2)).address(X_SRC, kA, 32, ulp).address(X_DST, kB, 32, ulp);
    EXPECT_TRUE(s.call(p.bytes(), &r));
    EXPECT_EQ(r.error, 0);
    return r.has(X_POLICY) ? r.u32(X_POLICY, 8) : 0;
}

struct Comb {
    uint8_t auth, enc;
    uint16_t amin, amax, emin, emax;
    bool operator==(const Comb &o) const
    {
        return auth == o.auth && enc == o.enc && amin == o.amin && amax == o.amax && emin == o.emin && emax == o.emax;
    }
};

std::vector<Comb> proposal(const Reply &r)
{
    std::vector<Comb> out;
    const Bytes &p = r.at(X_PROP);
    for (size_t off = 8; off + 72 <= p.size(); off += 72) {
        auto u16 = [&](size_t o) { return static_cast<uint16_t>(p[off + o] | p[off + o + 1] << 8); };
        auto u64 = [&](size_t o) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; i--)
                v = v << 8 | p[off + o + size_t(i)];
            return v;
        };
        EXPECT_EQ(u64(48), 86400u) << "hard add time";
        EXPECT_EQ(u64(40), 69120u) << "soft add time";
        EXPECT_EQ(u64(56), 28800u) << "soft use time";
        out.push_back({p[off], p[off + 1], u16(4), u16(6), u16(8), u16(10)});
    }
    return out;
}

TEST(KeyAcquire, RateLimitSequenceAndProposals)
{
    with_engine([] {
        freeze_clock();
        Socket reg, s;
        Reply r;
        for (uint8_t t : {ESP, AH, IPCOMP})
            ASSERT_TRUE(reg.call(Message(REGISTER, t, t).bytes(), &r));
        uint32_t id = add_policy(s, 50, 10);
        reg.drain();

        EXPECT_EQ(checkrequest(id, 50), ENOENT) << "require level, no SA";
        ASSERT_TRUE(reg.read(&r));
        ASSERT_EQ(r.type, ACQUIRE);
        uint32_t seq = r.seq;
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SRC, X_DST, X_POLICY, X_PROP}));
        EXPECT_EQ(r.u32(X_POLICY, 8), id);
        EXPECT_EQ(r.at(X_PROP)[4], 32u) << "replay window";
        // Authenticated ciphers of at least 256 bits, never the null cipher.
        std::vector<Comb> esp = proposal(r);
        std::vector<Comb> want = {{2, 7, 128, 128, 256, 448}, {3, 7, 160, 160, 256, 448},
                                  {2, 12, 128, 128, 256, 256}, {3, 12, 160, 160, 256, 256}};
        EXPECT_EQ(esp, want);
        // Ten more are suppressed, the eleventh too; the twelfth after the first goes out with
        // the same sequence.
        for (int i = 0; i < 11; i++)
            EXPECT_EQ(checkrequest(id, 50), ENOENT);
        EXPECT_TRUE(reg.quiet(200));
        EXPECT_EQ(checkrequest(id, 50), ENOENT);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(r.seq, seq);
        // The record lives 20 seconds: then a new sequence.
        advance(21);
        EXPECT_EQ(checkrequest(id, 50), ENOENT);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_NE(r.seq, seq);
        // AH and IPComp proposals.
        uint32_t ah = add_policy(s, 51, 11), comp = add_policy(s, 108, 12);
        reg.drain();
        checkrequest(ah, 51);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(proposal(r), (std::vector<Comb>{{2, 0, 128, 128, 0, 0}, {3, 0, 160, 160, 0, 0}}));
        checkrequest(comp, 108);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(proposal(r), (std::vector<Comb>{{0, 2, 0, 0, 0, 0}}));

        // A key manager's acquire with a proposal is passed on to registered sockets, and one
        // for a pair that has an SA is refused.
        Message acq(ACQUIRE, ESP, 50, 1);
        acq.address(X_SRC, pfk::sin4(198, 51, 100, 1)).address(X_DST, pfk::sin4(198, 51, 100, 2)).raw(X_PROP,
                                                                                                    Bytes(4, 0));
        ASSERT_EQ(s.write(acq.bytes()), 0);
        std::vector<uint8_t> seen;
        while (reg.read(&r, 300))
            seen.push_back(r.type);
        EXPECT_EQ(seen, (std::vector<uint8_t>{ACQUIRE, ACQUIRE})) << "the engine's own and the one passed on";
        ASSERT_EQ(s.write(esp_add(0x900).bytes()), 0);
        s.drain();
        Message acq2(ACQUIRE, ESP, 51, 1);
        acq2.address(X_SRC, kA).address(X_DST, kB).raw(X_PROP, Bytes(4, 0));
        Reply e;
        ASSERT_TRUE(s.call(acq2.bytes(), &e));
        EXPECT_EQ(e.error, EEXIST);
        // With the SA, output gets it and nobody is asked.
        reg.drain();
        uint32_t spi = 0;
        EXPECT_EQ(checkrequest(id, 50, &spi), 0);
        EXPECT_EQ(spi, 0x900u);
        EXPECT_TRUE(reg.quiet(200));

        // A policy installed by set-index has no requests: traffic asks for its contents with a
        // policy acquire, as rate-limited as an SA's.
        Message idx(SPDSETIDX, 0, 60, 1);
        idx.policy(2, 2).address(X_SRC, kA, 32, 47).address(X_DST, kB, 32, 47);
        ASSERT_TRUE(s.call(idx.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        uint32_t sid = r.u32(X_POLICY, 8);
        reg.drain();
        auto spdacquire = [&] {
            int error = -1;
            in_stack([&] {
                struct secpolicy *sp = key_getspbyid(sid);
                ASSERT_NE(sp, nullptr);
                EXPECT_EQ(sp->req, nullptr);
                error = key_spdacquire(sp);
                KEY_FREESP(&sp);
            });
            return error;
        };
        EXPECT_EQ(spdacquire(), 0);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(r.type, SPDACQUIRE);
        EXPECT_EQ(r.raw.size(), 16u);
        for (int i = 0; i < 11; i++)
            EXPECT_EQ(spdacquire(), 0);
        EXPECT_TRUE(reg.quiet(200));
        EXPECT_EQ(spdacquire(), 0);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(r.type, SPDACQUIRE);
    });
}

// Two mature SAs in one head: output takes the newer and the older is superseded with a
// SADB_DELETE, unless the oldest is preferred.
TEST(KeyChoice, NewerSaSupersedesTheOlderUnlessOldIsPreferred)
{
    with_engine([] {
        freeze_clock();
        Socket reg, s;
        Reply r;
        ASSERT_TRUE(reg.call(Message(REGISTER, ESP, 1).bytes(), &r));
        uint32_t id = add_policy(s, 50, 2);
        ASSERT_EQ(s.write(esp_add(0xa01).bytes()), 0);
        advance(1);
        ASSERT_EQ(s.write(esp_add(0xa02, 2).bytes()), 0);
        s.drain();
        reg.drain();
        in_stack([] { key_prefered_oldsa = 1; });
        uint32_t spi = 0;
        EXPECT_EQ(checkrequest(id, 50, &spi), 0);
        EXPECT_EQ(spi, 0xa01u);
        EXPECT_TRUE(reg.quiet(200));
        in_stack([] { key_prefered_oldsa = 0; });
        EXPECT_EQ(checkrequest(id, 50, &spi), 0);
        EXPECT_EQ(spi, 0xa02u);
        ASSERT_TRUE(reg.read(&r));
        EXPECT_EQ(r.type, DELETE);
        EXPECT_EQ(r.spi(), 0xa01u);
        EXPECT_EQ(r.order, (std::vector<uint16_t>{X_SRC, X_DST, X_SA}));
        EXPECT_EQ(Bytes(r.at(X_DST).begin() + 8, r.at(X_DST).end()), kB) << "the head's destination";
        EXPECT_EQ(r.at(X_DST)[5], 32u);
        EXPECT_EQ(state_of(s, 0xa01), -1);
    });
}

TEST(KeyLookup, InputFindsSasBySpiAndWellKnownCpi)
{
    with_engine([] {
        Socket s;
        Reply r;
        ASSERT_TRUE(s.call(esp_add(0xb01).bytes(), &r));
        Message comp(ADD, IPCOMP, 2, 1);
        comp.sa(0x4242, 0, 0, 2).address(X_SRC, kA).address(X_DST, kB);
        ASSERT_TRUE(s.call(comp.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        in_stack([] {
            union sockaddr_union dst = slot(kB);
            struct secasv *sav = KEY_ALLOCSA(&dst, 50, hton32(0xb01), 0, 0);
            ASSERT_NE(sav, nullptr);
            EXPECT_EQ(sav->refcnt, 2u);
            KEY_FREESAV(&sav);
            EXPECT_EQ(KEY_ALLOCSA(&dst, 51, hton32(0xb01), 0, 0), nullptr) << "another protocol";
            union sockaddr_union other = slot(kA);
            EXPECT_EQ(KEY_ALLOCSA(&other, 50, hton32(0xb01), 0, 0), nullptr) << "another destination";
            // A CPI below 256 names the algorithm.
            sav = KEY_ALLOCSA(&dst, 108, hton32(2), 0, 0);
            ASSERT_NE(sav, nullptr);
            EXPECT_EQ(ntoh32(sav->spi), 0x4242u);
            KEY_FREESAV(&sav);
            // NAT traversal: the ports are compared when both are given, and set on dst.
            sav = KEY_ALLOCSA(&dst, 50, hton32(0xb01), hton16(4500), hton16(4500));
            EXPECT_EQ(sav, nullptr) << "the SA's head has no ports";
            EXPECT_EQ(ntoh16(dst.sin.sin_port), 4500u);
            union sockaddr_union lo4 = slot(pfk::sin4(127, 0, 0, 1)), peer = slot(kB);
            union sockaddr_union lo6 = slot(pfk::sin6("::1")), far6 = slot(pfk::sin6("2001:db8::9"));
            EXPECT_TRUE(key_ismyaddr(&lo4.sa));
            EXPECT_FALSE(key_ismyaddr(&peer.sa));
            EXPECT_TRUE(key_ismyaddr(&lo6.sa));
            EXPECT_FALSE(key_ismyaddr(&far6.sa));
            // lo0's link-local address and a group it has joined, named by their zone.
            struct ifnet *lo = ifunit("lo0");
            ASSERT_NE(lo, nullptr);
            union sockaddr_union ll = slot(pfk::sin6("fe80::1", 0, lo->if_index));
            union sockaddr_union group = slot(pfk::sin6("ff02::1", 0, lo->if_index));
            union sockaddr_union other_zone = slot(pfk::sin6("fe80::1", 0, lo->if_index + 7));
            EXPECT_TRUE(key_ismyaddr(&ll.sa));
            EXPECT_TRUE(key_ismyaddr(&group.sa));
            EXPECT_FALSE(key_ismyaddr(&other_zone.sa));
            EXPECT_EQ(key_havesp(0), 1);
        });
        // NAT traversal: the ports of the NAT-T extensions go into the SA's head; GET shows them
        // and input finds the SA by them.
        Message natt(ADD, ESP, 3, 1);
        natt.sa(0xb02, 4, A_SHA1, E_AES).sa2(2, 0).address(X_SRC, kA).address(X_DST, kB).natt(1, 4500, 4501);
        natt.key(X_AUTH, key20()).key(X_ENC, key16());
        ASSERT_TRUE(s.call(natt.bytes(), &r));
        ASSERT_EQ(r.error, 0);
        ASSERT_TRUE(s.call(Message(GET, ESP, 4).sa(0xb02).address(X_SRC, kA).address(X_DST, kB).natt(1, 4500, 4501)
                               .bytes(),
                           &r));
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.at(X_NATTYPE)[4], 1u);
        EXPECT_EQ(r.at(X_NATSPORT)[4] << 8 | r.at(X_NATSPORT)[5], 4500);
        EXPECT_EQ(r.at(X_NATDPORT)[4] << 8 | r.at(X_NATDPORT)[5], 4501);
        in_stack([] {
            union sockaddr_union dst = slot(kB);
            struct secasv *sav = KEY_ALLOCSA(&dst, 50, hton32(0xb02), hton16(4500), hton16(4501));
            ASSERT_NE(sav, nullptr);
            EXPECT_EQ(sav->natt_type, 1u);
            KEY_FREESAV(&sav);
        });
    });
}

// ---- the debug trace -------------------------------------------------------------------------

TEST(KeyDebug, TracesShowNoKeyBytes)
{
    with_engine([] {
        korvan_test::LogCapture log;
        in_stack([] { key_debug_level = 0xff; });
        Socket s;
        Reply r;
        Message m(ADD, ESP, 1, 1);
        Bytes secret = {0xde, 0xad, 0xbe, 0xef, 0x5e, 0xc2, 0xe7, 0x01, 0xde, 0xad, 0xbe, 0xef, 0x5e, 0xc2, 0xe7, 0x02};
        m.sa(0xc01, 4, 0, E_AES).address(X_SRC, kA).address(X_DST, kB).key(X_ENC, secret);
        ASSERT_TRUE(s.call(m.bytes(), &r));
        EXPECT_EQ(r.error, 0);
        in_stack([] {
            struct secpolicyindex pkt = {};
            pkt.src = slot(kA);
            pkt.dst = slot(kB);
            pkt.dir = 2;
            EXPECT_EQ(KEY_ALLOCSP(&pkt, 2), nullptr);
            key_debug_level = 0x40;
            EXPECT_EQ(KEY_ALLOCSP(&pkt, 2), nullptr);
            key_debug_level = 0;
            static const uint8_t bytes[40] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                              20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
            ipsec_hexdump(bytes, 36);
            printf("\n");
            union sockaddr_union a = slot(kB);
            kdebug_sockaddr(&a.sa);
            // A message with a NAT-T extension prints up to it.
            Message n(ADD, ESP);
            n.sa(0x42).natt(1, 4500, 4500);
            Bytes nb = n.bytes();
            kdebug_sadb(nb.data(), nb.size());
        });
        std::string text = log.text();
    EXPECT_TRUE(log.contains("key_output:")) << text;
    EXPECT_EQ(text.find("deadbeef"), std::string::npos) << "no key byte in the trace";
    EXPECT_EQ(log.count("DP key_allocsp from "), 1);
    EXPECT_EQ(log.count("DP key_allocsp return SP:"), 1);
    EXPECT_TRUE(log.contains(" 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f")) << text;
    EXPECT_TRUE(log.contains(" 20212223")) << text;
    EXPECT_TRUE(log.contains("sockaddr{ len=16 family=2 port=0")) << text;
    EXPECT_TRUE(log.contains("sadb_sa{ spi=66 replay=0 state=0")) << text;
        EXPECT_TRUE(log.contains("kdebug_sadb: invalid ext_type 20 was passed.")) << text;
    });
}

}  // namespace

// The synchronous layer's interface on a fake synchronous line. Output: interactive traffic
// overtakes bulk, a packet from an unconfigured address is refused or dropped, headers are read
// only where the buffer holds them. The authentication record: names and secrets
// travel inline after the record, each entry its presence bit's tag byte and its string with the
// terminating zero, in the order own name, own secret, peer name, peer secret. The walk to an
// entry stays within the record; lengths a wire length cannot carry are refused, not cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sppp_line.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

struct entry {
    uint32_t tag;
    std::string text;     // stored with its terminating zero
    uint32_t length = 0;  // the length field, 0: the text's length with its zero
    bool present = true;  // the presence field non-zero
};

// A record naming protocols PAP both ways and carrying these entries in the order given.
struct spppauthcfg record(const std::vector<entry> &entries, uint32_t presence_extra = 0, uint32_t presence_drop = 0)
{
    struct spppauthcfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.hisauth = cfg.myauth = SPPP_AUTHPROTO_PAP;
    size_t at = 0;
    for (const entry &e : entries) {
        uint32_t len = e.length != 0 ? e.length : static_cast<uint32_t>(e.text.size() + 1);
        uint32_t *length = e.tag == SPPP_INLINE_MYNAME     ? &cfg.myname_length
                           : e.tag == SPPP_INLINE_MYSECRET ? &cfg.mysecret_length
                           : e.tag == SPPP_INLINE_HISNAME  ? &cfg.hisname_length
                                                           : &cfg.hissecret_length;
        uint32_t *field = e.tag == SPPP_INLINE_MYNAME     ? &cfg.myname
                          : e.tag == SPPP_INLINE_MYSECRET ? &cfg.mysecret
                          : e.tag == SPPP_INLINE_HISNAME  ? &cfg.hisname
                                                          : &cfg.hissecret;
        *length = len;
        *field = e.present ? 1 : 0;
        cfg.presence |= e.tag;
        if (at + 1 + e.text.size() + 1 > sizeof cfg.inline_area)
            continue;  // a length that claims more than is there
        cfg.inline_area[at] = static_cast<uint8_t>(e.tag);
        std::memcpy(cfg.inline_area + at + 1, e.text.c_str(), e.text.size() + 1);
        at += 1 + e.text.size() + 1;
    }
    cfg.presence = (cfg.presence | presence_extra) & ~presence_drop;
    return cfg;
}

class SpppAuthRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    void SetUp() override { line = sppp_test::attach("sync", 0); }
    void TearDown() override { sppp_test::detach(line); }
    int set(struct spppauthcfg cfg) { return sppp_ioctl(line->ifp(), SPPPSETAUTHCFG, &cfg); }
    std::string stored(const char *p, uint8_t len) { return p == nullptr ? "(none)" : std::string(p, len); }
    sppp_test::sync_line *line = nullptr;
};

TEST_F(SpppAuthRecord, InlineEntriesLengthsAndOrder)
{
    const std::string n255(255, 'n'), n256(256, 'n');
    struct row {
        const char *what;
        struct spppauthcfg cfg;
        int error;
        std::string myname, mysecret, hisname, hissecret;  // stored after
    } rows[] = {
        {"all four in order",
         record({{SPPP_INLINE_MYNAME, "us"},
                 {SPPP_INLINE_MYSECRET, "our-secret"},
                 {SPPP_INLINE_HISNAME, "peer"},
                 {SPPP_INLINE_HISSECRET, "s3cret"}}),
         0, "us", "our-secret", "peer", "s3cret"},
        {"the peer's alone", record({{SPPP_INLINE_HISNAME, "peer"}, {SPPP_INLINE_HISSECRET, "s3cret"}}), 0, "(none)",
         "(none)", "peer", "s3cret"},
        {"a 255-byte name", record({{SPPP_INLINE_MYNAME, n255}}), 0, n255, "(none)", "(none)", "(none)"},
        {"a 256-byte name: refused, not cut", record({{SPPP_INLINE_MYNAME, n256}}), ENAMETOOLONG, "", "", "", ""},
        {"a length far past the record", record({{SPPP_INLINE_HISNAME, "peer", 5000}}), ENAMETOOLONG, "", "", "", ""},
        {"out of order", record({{SPPP_INLINE_HISSECRET, "s3cret"}, {SPPP_INLINE_HISNAME, "peer"}}), EINVAL, "", "", "",
         ""},
        {"present but its bit clear", record({{SPPP_INLINE_HISNAME, "peer"}}, 0, SPPP_INLINE_HISNAME), EINVAL, "", "",
         "", ""},
        {"an earlier entry's length not its string's",
         record({{SPPP_INLINE_MYNAME, "us", 200}, {SPPP_INLINE_HISNAME, "peer"}}, 0, 0), EINVAL, "", "", "", ""},
        {"a bit set for an entry that is not there", record({{SPPP_INLINE_HISNAME, "peer"}}, SPPP_INLINE_MYNAME),
         EINVAL, "", "", "", ""},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        // What was there before stays when a record is refused.
        ASSERT_EQ(set(record({{SPPP_INLINE_MYNAME, "old"}, {SPPP_INLINE_HISNAME, "oldpeer"}})), 0);
        EXPECT_EQ(set(r.cfg), r.error);
        struct sppp *sp = &line->sp;
        if (r.error == 0) {
            EXPECT_EQ(stored(sp->myauth.name, sp->myauth.name_len), r.myname);
            EXPECT_EQ(stored(sp->myauth.secret, sp->myauth.secret_len), r.mysecret);
            EXPECT_EQ(stored(sp->hisauth.name, sp->hisauth.name_len), r.hisname);
            EXPECT_EQ(stored(sp->hisauth.secret, sp->hisauth.secret_len), r.hissecret);
        } else {
            EXPECT_EQ(stored(sp->myauth.name, sp->myauth.name_len), "old");
            EXPECT_EQ(stored(sp->hisauth.name, sp->hisauth.name_len), "oldpeer");
        }
    }
}

// A get with a length of 0 reports the length a name needs (its zero included); secrets are
// never reported.
TEST_F(SpppAuthRecord, GetReportsNeededLengthsAndNoSecrets)
{
    ASSERT_EQ(set(record({{SPPP_INLINE_MYNAME, "us"},
                          {SPPP_INLINE_MYSECRET, "our-secret"},
                          {SPPP_INLINE_HISNAME, "peer"},
                          {SPPP_INLINE_HISSECRET, "s3cret"}})),
              0);
    struct spppauthcfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.mysecret_length = cfg.hissecret_length = 99;
    ASSERT_EQ(sppp_ioctl(line->ifp(), SPPPGETAUTHCFG, &cfg), 0);
    EXPECT_EQ(cfg.myname_length, 3u);
    EXPECT_EQ(cfg.hisname_length, 5u);
    EXPECT_EQ(cfg.mysecret_length, 0u);
    EXPECT_EQ(cfg.hissecret_length, 0u);
    EXPECT_EQ(cfg.myauth, static_cast<uint32_t>(SPPP_AUTHPROTO_PAP));
    EXPECT_EQ(cfg.hisauth, static_cast<uint32_t>(SPPP_AUTHPROTO_PAP));
}

// An IPv4 packet: protocol, source, type of service, the two ports after a header of `ihl`
// words of which `have` bytes are given.
sppp_test::Bytes ipv4(uint8_t proto, uint32_t src, uint8_t tos, uint16_t sport, uint16_t dport, uint8_t ihl = 5,
                      size_t have = 0)
{
    sppp_test::Bytes p(static_cast<size_t>(ihl) * 4 + 8, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    p[1] = tos;
    put_be16(p.data(), 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = proto;
    put_be32(p.data(), 12, src);
    put_be32(p.data(), 16, 0xc0000202);
    put_be16(p.data(), static_cast<size_t>(ihl) * 4, sport);
    put_be16(p.data(), static_cast<size_t>(ihl) * 4 + 2, dport);
    if (have != 0)
        p.resize(have);
    return p;
}

class SpppOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sppp_test::start(); }
    // Cisco framing: data flows without a network control protocol to wait for.
    void SetUp() override { line = sppp_test::attach("sync", PP_CISCO); }
    void TearDown() override { sppp_test::detach(line); }
    int output(const sppp_test::Bytes &p, int family = AF_INET)
    {
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
        if (m == nullptr)
            return -1;
        m->m_data += 16;  // room for the header, as the stack leaves it
        std::memcpy(mtod(m, uint8_t *), p.data(), p.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
        struct sockaddr_in dst;
        std::memset(&dst, 0, sizeof dst);
        dst.sin_family = static_cast<uint8_t>(family);
        dst.sin_len = sizeof dst;
        return sppp_output(line->ifp(), m, reinterpret_cast<struct sockaddr *>(&dst), nullptr);
    }
    sppp_test::sync_line *line = nullptr;
};

TEST_F(SpppOutput, InteractiveOvertakesBulkAndUnconfiguredSourcesStop)
{
    constexpr uint32_t kSrc = 0xc0000201;
    struct row {
        const char *what;
        sppp_test::Bytes packet;
        int family;
        int error;
        bool sent;
        bool fast;
    } rows[] = {
        {"bulk TCP", ipv4(6, kSrc, 0, 40000, 80), AF_INET, 0, true, false},
        {"telnet", ipv4(6, kSrc, 0, 40001, 23), AF_INET, 0, true, true},
        {"from the FTP control port", ipv4(6, kSrc, 0, 21, 40002), AF_INET, 0, true, true},
        {"rlogin", ipv4(6, kSrc, 0, 40003, 513), AF_INET, 0, true, true},
        {"low delay UDP", ipv4(17, kSrc, 0x10, 5000, 5001), AF_INET, 0, true, true},
        {"TCP port 0", ipv4(6, kSrc, 0, 40004, 0), AF_INET, 0, true, false},
        {"TCP port 31 (23 plus 8)", ipv4(6, kSrc, 0, 40005, 31), AF_INET, 0, true, false},
        {"ports beyond the first buffer's bytes", ipv4(6, kSrc, 0, 40006, 23, 15, 24), AF_INET, 0, true, false},
        {"TCP from 0.0.0.0", ipv4(6, 0, 0, 40007, 80), AF_INET, EADDRNOTAVAIL, false, false},
        {"UDP from 0.0.0.0", ipv4(17, 0, 0, 5000, 53), AF_INET, 0, false, false},
        {"another family", ipv4(6, kSrc, 0, 1, 2), AF_UNSPEC, EAFNOSUPPORT, false, false},
    };
    // Output held: everything queues, then goes in the order the queues give.
    line->ifp()->if_flags |= IFF_OACTIVE;
    std::vector<std::string> fast, bulk;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(output(r.packet, r.family), r.error);
        if (r.sent)
            (r.fast ? fast : bulk).push_back(r.what);
    }
    EXPECT_TRUE(line->take().empty());
    line->ifp()->if_flags &= ~IFF_OACTIVE;
    sppp_start_output(&line->sp);
    std::vector<sppp_test::Bytes> sent = line->take();
    std::vector<std::string> want = fast;
    want.insert(want.end(), bulk.begin(), bulk.end());
    ASSERT_EQ(sent.size(), want.size());
    size_t i = 0;
    for (const row &r : rows)
        if (r.sent) {
            // Find where this packet went out.
            size_t at = 0;
            for (; at < sent.size(); at++)
                if (sent[at].size() == r.packet.size() + 4 &&
                    std::equal(r.packet.begin(), r.packet.end(), sent[at].begin() + 4))
                    break;
            ASSERT_LT(at, sent.size()) << r.what;
            EXPECT_EQ(want[at], r.what) << "its place in the output";
            EXPECT_EQ(sent[at][0], 0x0f) << "Cisco unicast";
            EXPECT_EQ(get_be16(sent[at].data(), 2), 0x0800);
            i++;
        }
    EXPECT_EQ(i, want.size());
}

}  // namespace

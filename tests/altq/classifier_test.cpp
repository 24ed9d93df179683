// The classifier: how filters are stored (normalised masks, buckets, handles, order), what
// matches (IPv4 and IPv6 fields, the TOS-only and ports-only paths), flows of fragments through
// the cache, the IPv6 extension-header walk, headers that do not fit the first buffer, a table
// of 10 000 filters, and the DS field with its checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "altq_harness.h"
#include "plat/byteorder.h"
#include "sys/altq/altq_classify.h"
#include "sys/mem/mbuf.h"

using namespace altq_test;

namespace {

// Drives the packet classifier through its own calls: filters go in with acc_add_filter, packets
// go through acc_classify, and the class that comes back is compared with the one expected.
// Classes are plain integers wrapped by altq_token and unwrapped by altq_token_handle, so 0 can
// stand for no match and real classes start at 1. The wrapper ties acc_table_init and
// acc_table_fini to a scope, which gives each table its own filters, while the fragment cache is
// outside it and has to be reset separately. Tests of header parsing and of the DS field skip the
// table and call altq_extractflow, read_dsfield and write_dsfield directly.
struct table {
    struct acc_table t;
    table() { acc_table_init(&t); }
    ~table() { acc_table_fini(&t); }
    // Takes the filter by value, so the caller's copy stays as written whatever the add does to
    // its argument. A failed add is recorded but does not stop the test; filters meant to be
    // refused must go to acc_add_filter directly.
    uint32_t add(union altq_filter f, uint32_t cls)
    {
        uint32_t h = 0;
        EXPECT_EQ(acc_add_filter(&t, &f, altq_token(cls), &h), 0);
        return h;
    }
    // Builds the packet, classifies it and frees it, so callers own nothing afterwards. The result
    // is 0 when no filter matched.
    uint32_t classify(const pkt_spec &s, size_t split = 0)
    {
        struct mbuf *m = make_packet(s, split);
        uint32_t c = altq_token_handle(acc_classify(&t, m, s.family == 4 ? ALTQ_AF_INET : ALTQ_AF_INET6));
        m_freem(m);
        return c;
    }
    // Returns the head of the bucket's list, or null when the bucket is empty. More filters may
    // stand behind it, so a test using this relies on the order of insertion.
    const struct acc_filter *only(int bucket) { return t.acc_filters[bucket]; }
};

TEST(AltqClassifier, FiltersAreNormalisedIntoBuckets)
{
    in_fresh_stack([] {
        table tb;
        uint32_t h = tb.add(filter4("10.0.0.1", 24), 1);
        const struct acc_filter *f = tb.only(ACC_WILDCARD_INDEX);
        ASSERT_NE(f, nullptr);
        uint8_t want[4] = {10, 0, 0, 0};
        EXPECT_EQ(std::memcmp(&f->f_filter.v4.ff_flow.fi_dst, want, 4), 0) << "10.0.0.1/24 is kept as 10.0.0.0/24";
        // The bucket number sits in the handle from bit 20 upwards, and 256 is the wildcard
        // bucket. A /24 cannot be found by hashing one address, so it belongs there.
        EXPECT_EQ(h >> 20, 256u);
        // A zero mask on a given address means the whole address, and a hashed bucket.
        union altq_filter full = filter4("10.0.0.1", 0);
        uint32_t h2 = tb.add(full, 2);
        uint32_t addr;
        addr_from_text(4, "10.0.0.1", &addr);
        EXPECT_EQ(h2 >> 20, static_cast<uint32_t>(acc_hash32(addr)));
        const struct acc_filter *g = tb.only(acc_hash32(addr));
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->f_filter.v4.ff_mask_dst, 0xffffffffu);
        // A zero address forces its mask to zero.
        union altq_filter any = filter4("", 32, "", 32, 80);
        any.v4.ff_mask_dst = 0x00ffffff;
        tb.add(any, 3);
        EXPECT_EQ(tb.only(ACC_WILDCARD_INDEX)->f_filter.v4.ff_mask_dst, 0u);
        // IPv6: a flow label hashes, an address alone goes to the wildcard bucket.
        uint32_t h6 = tb.add(filter6("2001:db8::1", 64), 4);
        EXPECT_EQ(h6 >> 20, 256u);
        uint32_t hl = tb.add(filter6("", 128, 0, 0, 0x12345), 5);
        // The label is hashed in network byte order, hence the hton32 on the expected side.
        EXPECT_EQ(hl >> 20, static_cast<uint32_t>(acc_hash32(hton32(0x12345))));
        union altq_filter bad = filter4("192.0.2.1");
        bad.bytes[5] = 0;
        uint32_t hb = 0;
        EXPECT_EQ(acc_add_filter(&tb.t, &bad, altq_token(9), &hb), EINVAL);
    });
}

TEST(AltqClassifier, WhatMatchesFirst)
{
    in_fresh_stack([] {
        table tb;
        // Same rule number: the later filter is tried first; higher rule numbers before lower.
        tb.add(filter4("192.0.2.0", 24, "", 32, 0, 0, 0, 0, 0, 5), 1);
        tb.add(filter4("192.0.2.0", 24, "", 32, 0, 0, 0, 0, 0, 5), 2);
        tb.add(filter4("192.0.2.0", 24, "", 32, 0, 0, 0, 0, 0, 1), 3);
        pkt_spec s;
        s.dst = "192.0.2.9";
        EXPECT_EQ(tb.classify(s), 2u);
        tb.add(filter4("192.0.2.0", 24, "", 32, 0, 0, 0, 0, 0, 9), 4);
        EXPECT_EQ(tb.classify(s), 4u);
        s.dst = "198.51.100.1";
        EXPECT_EQ(tb.classify(s), 0u) << "nothing matches";

        struct row {
            union altq_filter f;
            pkt_spec p;
            bool match;
        };
        pkt_spec base;
        base.src = "203.0.113.5";
        base.dst = "192.0.2.1";
        base.sport = 4000;
        base.dport = 80;
        // 0xb9 is 0xb8 with the lowest bit set. Under mask 0xfc it becomes 0xb8 and matches; under
        // 0xff it stays 0xb9 and does not. The two TOS rows below depend on this.
        base.tos = 0xb9;
        pkt_spec other_port = base;
        other_port.dport = 81;
        pkt_spec tcp = base;
        tcp.proto = 6;
        // filter4 takes destination and prefix length, source and prefix length, destination port,
        // source port, protocol, then TOS and its mask. The negative rows differ from a matching
        // one in a single field, so a failure points at that field.
        std::vector<row> rows = {
            {filter4("192.0.2.1"), base, true},
            {filter4("192.0.2.2"), base, false},
            {filter4("", 32, "203.0.113.0", 24), base, true},
            {filter4("", 32, "203.0.112.0", 24), base, false},
            {filter4("", 32, "", 32, 80), base, true},
            {filter4("", 32, "", 32, 80), other_port, false},
            {filter4("", 32, "", 32, 0, 4000), base, true},
            {filter4("", 32, "", 32, 0, 0, 17), base, true},
            {filter4("", 32, "", 32, 0, 0, 17), tcp, false},
            {filter4("", 32, "", 32, 0, 0, 0, 0xb8, 0xfc), base, true},
            {filter4("", 32, "", 32, 0, 0, 0, 0xb8, 0xff), base, false},
            {filter4("192.0.2.1", 32, "203.0.113.5", 32, 80, 4000, 17), base, true},
        };
        for (size_t i = 0; i < rows.size(); i++) {
            // A new table for each row keeps an earlier row's filter from answering for this one.
            table one;
            one.add(rows[i].f, 7);
            EXPECT_EQ(one.classify(rows[i].p), rows[i].match ? 7u : 0u) << "row " << i;
        }

        // IPv6: addresses under masks, ports, the flow label.
        table six;
        six.add(filter6("2001:db8:1::", 48, 443), 1);
        six.add(filter6("", 128, 0, 0, 0xabcde), 2);
        pkt_spec p6;
        p6.family = 6;
        p6.src = "2001:db8:9::1";
        p6.dst = "2001:db8:1:2::3";
        p6.dport = 443;
        EXPECT_EQ(six.classify(p6), 1u);
        p6.dport = 444;
        EXPECT_EQ(six.classify(p6), 0u);
        // The port is still 444, so the address filter stays out and only the label filter can
        // give class 2.
        p6.flowlabel = 0xabcde;
        EXPECT_EQ(six.classify(p6), 2u);
    });
}

TEST(AltqClassifier, DeleteKeepsTheUnionDiscardResetsIt)
{
    in_fresh_stack([] {
        table tb;
        uint32_t a = tb.add(filter4("", 32, "", 32, 80), 1);
        uint32_t b = tb.add(filter4("192.0.2.1"), 2);
        // Taken with both filters present, so the later comparisons show that no bits were
        // dropped.
        uint32_t before = tb.t.acc_fbmask;
        EXPECT_EQ(acc_delete_filter(&tb.t, b), 0);
        EXPECT_EQ(acc_delete_filter(&tb.t, b), EINVAL) << "gone already";
        EXPECT_EQ(acc_delete_filter(&tb.t, 300u << 20), EINVAL) << "no such bucket";
        EXPECT_EQ(tb.t.acc_fbmask, before);
        acc_discard_filters(&tb.t, altq_token(1), 0);
        EXPECT_EQ(acc_delete_filter(&tb.t, a), EINVAL) << "discarded with its class";
        // The table is empty by now, one filter deleted and the other discarded, yet the mask
        // still has its old bits. Only the discard of everything, with a null class and a last
        // argument of 1, clears it.
        EXPECT_EQ(tb.t.acc_fbmask, before) << "a class's discard keeps the union";
        tb.add(filter4("", 32, "", 32, 22), 3);
        acc_discard_filters(&tb.t, nullptr, 1);
        EXPECT_EQ(tb.t.acc_fbmask, 0u);
        EXPECT_EQ(acc_filter_count(&tb.t), 0);
    });
}

TEST(AltqClassifier, FragmentsInheritTheirFirstFragmentsPorts)
{
    in_fresh_stack([] {
        // The cache outlives any one table. Flows left from earlier traffic would change which
        // entry the seventeenth flow pushes out.
        altq_fragcache_reset();
        table tb;
        tb.add(filter4("", 32, "", 32, 5001), 1);
        // 17 fragmented flows: the first fragment of each, then the later fragments.
        for (int flow = 0; flow < 17; flow++) {
            pkt_spec first;
            first.dport = 5001;
            first.id = static_cast<uint16_t>(100 + flow);
            first.frag = 0x2000;  // more fragments
            EXPECT_EQ(tb.classify(first), 1u);
        }
        // Builds a fragment at offset 185, counted in units of 8 bytes, so 1480 bytes into the
        // datagram. Its port is 0, so a match on 5001 can only come from the cache entry with the
        // same id.
        auto later = [&](int flow, bool last) {
            pkt_spec s;
            s.dport = 0;  // no ports in a later fragment
            s.id = static_cast<uint16_t>(100 + flow);
            s.frag = static_cast<uint16_t>((last ? 0 : 0x2000) | 185);
            return tb.classify(s);
        };
        EXPECT_EQ(later(0, false), 0u) << "the oldest flow was evicted by the seventeenth";
        EXPECT_EQ(later(1, false), 1u);
        // The order of these two checks matters: the last fragment is still classified through the
        // entry and then releases it, so the same flow finds nothing afterwards.
        EXPECT_EQ(later(16, true), 1u) << "its last fragment";
        EXPECT_EQ(later(16, false), 0u) << "the last fragment freed the entry";
    });
}

// Lays out a 40-byte IPv6 header, the given extension headers and an 8-byte UDP header. Each
// extension's first byte must already name the header after it; only the fixed header's
// next-header byte is filled in here, from first. The payload length is set last because it counts
// all that follows the fixed header.
std::vector<uint8_t> ipv6_with(std::vector<std::vector<uint8_t>> exts, uint8_t first, uint8_t last_proto,
                               uint16_t dport)
{
    pkt_spec s;
    s.family = 6;
    s.src = "2001:db8::2";
    s.dst = "2001:db8::1";
    s.len = 40;
    std::vector<uint8_t> p = packet_bytes(s);
    p.resize(40);
    p[6] = first;
    for (auto &e : exts)
        p.insert(p.end(), e.begin(), e.end());
    std::vector<uint8_t> udp(8, 0);
    put_be16(udp.data(), 0, 1234);
    put_be16(udp.data(), 2, dport);
    p.insert(p.end(), udp.begin(), udp.end());
    put_be16(p.data(), 4, static_cast<uint16_t>(p.size() - 40));
    (void)last_proto;
    return p;
}

TEST(AltqClassifier, TheIpv6HeaderWalk)
{
    in_fresh_stack([] {
        // Hop-by-hop (8 bytes), routing (24 bytes), destination options (8), AH (16) and UDP.
        std::vector<uint8_t> hop = {43, 0, 1, 4, 0, 0, 0, 0};
        std::vector<uint8_t> rt = {60, 2, 0, 0, 0, 0, 0, 0};
        rt.resize(24, 0);
        std::vector<uint8_t> dst = {51, 0, 1, 4, 0, 0, 0, 0};
        std::vector<uint8_t> ah = {17, 2, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0, 0, 0};
        std::vector<uint8_t> bytes = ipv6_with({hop, rt, dst, ah}, 0, 17, 8080);
        // 48 is the end of the hop-by-hop header (40 + 8) and 72 the end of the routing header (48
        // + 24), so the walk must carry on into the next buffer exactly at a header boundary.
        for (size_t split : {size_t(0), size_t(48), size_t(72)}) {
            struct mbuf *m = make_packet_bytes(bytes, split);
            struct flowinfo flow;
            ASSERT_EQ(altq_extractflow(m, ALTQ_AF_INET6, &flow, FIMB6_DPORT), 1);
            struct flowinfo_in6 f6;
            std::memcpy(&f6, &flow, sizeof f6);
            EXPECT_EQ(f6.fi6_proto, 17);
            EXPECT_EQ(ntoh16(f6.fi6_dport), 8080) << "split at " << split;
            EXPECT_EQ(ntoh32(f6.fi6_gpi), 0x11223344u) << "the AH SPI";
            // Filters only on the protocol with a next header of 41 or below: no walk at all.
            ASSERT_EQ(altq_extractflow(m, ALTQ_AF_INET6, &flow, FIMB6_PROTO), 1);
            std::memcpy(&f6, &flow, sizeof f6);
            EXPECT_EQ(f6.fi6_proto, 0) << "the first next header (hop-by-hop) is what is seen";
            // The same flow variable held port 8080 after the first call, so 0 also shows that old
            // contents do not survive.
            EXPECT_EQ(f6.fi6_dport, 0);
            m_freem(m);
        }
    });
}

TEST(AltqClassifier, HeadersThatDoNotFitAreNotRead)
{
    in_fresh_stack([] {
        // An IPv4 header shorter than 20 bytes in the first buffer, or with options that run
        // past it: no flow, nothing read beyond the buffer.
        pkt_spec s;
        std::vector<uint8_t> b = packet_bytes(s);
        for (size_t split : {size_t(12), size_t(19)}) {
            struct mbuf *m = make_packet_bytes(b, split);
            struct flowinfo flow;
            EXPECT_EQ(altq_extractflow(m, ALTQ_AF_INET, &flow, FIMB4_ALL), 0);
            // The variable starts uninitialised, so the family of 0 must have been written by the
            // failed call itself.
            EXPECT_EQ(flow.fi_family, 0);
            m_freem(m);
        }
        b[0] = 0x4f;  // 60 bytes of header
        // 24 bytes hold the fixed 20-byte header but not the 60 that the length nibble claims (15
        // * 4).
        struct mbuf *m = make_packet_bytes(b, 24);
        struct flowinfo flow;
        EXPECT_EQ(altq_extractflow(m, ALTQ_AF_INET, &flow, FIMB4_ALL), 0);
        m_freem(m);
        // Ports beyond the chain: a flow without them.
        pkt_spec tiny;
        // 20 bytes of header and 2 more: the source port fits, but the destination port would
        // begin at offset 22, just past the end.
        tiny.len = 22;
        std::vector<uint8_t> t = packet_bytes(tiny);
        t.resize(22);
        m = make_packet_bytes(t);
        m->m_pkthdr.len = m->m_len = 22;
        EXPECT_EQ(altq_extractflow(m, ALTQ_AF_INET, &flow, FIMB4_ALL), 1);
        struct flowinfo_in fin;
        std::memcpy(&fin, &flow, sizeof fin);
        EXPECT_EQ(fin.fi_dport, 0);
        m_freem(m);
    });
}

TEST(AltqClassifier, TenThousandFilters)
{
    in_fresh_stack([] {
        table tb;
        std::vector<uint32_t> handles;
        for (int i = 0; i < 10000; i++) {
            char a[32];
            // 250 values for the third octet and 40 for the second give 10000 distinct addresses;
            // 4321, for example, becomes 10.17.71.1. The class is i + 1 because 0 means no match.
            std::snprintf(a, sizeof a, "10.%d.%d.1", i / 250, i % 250);
            handles.push_back(tb.add(filter4(a), static_cast<uint32_t>(i + 1)));
        }
        EXPECT_EQ(acc_filter_count(&tb.t), 10000);
        for (int i : {0, 4321, 9999}) {
            char a[32];
            std::snprintf(a, sizeof a, "10.%d.%d.1", i / 250, i % 250);
            pkt_spec s;
            s.dst = a;
            EXPECT_EQ(tb.classify(s), static_cast<uint32_t>(i + 1));
        }
        // adjacent_find sees only neighbouring duplicates, so the handles must be sorted first.
        // The deletes below then run in handle order, not in the order of insertion.
        std::sort(handles.begin(), handles.end());
        EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end()) << "handles are unique";
        for (uint32_t h : handles)
            EXPECT_EQ(acc_delete_filter(&tb.t, h), 0);
        EXPECT_EQ(acc_filter_count(&tb.t), 0);
    });
}

TEST(AltqClassifier, TheDsFieldAndItsChecksum)
{
    in_fresh_stack([] {
        // The expected byte is the upper six bits of ds joined to the lower two of the old TOS:
        // 0x01 with 0xb8 gives 0xb9, and 0xff with 0x00 leaves 0x03. The two low bits are the ECN
        // field, which a new code point must not disturb.
        struct row {
            uint8_t tos, ds, want;
        } rows[] = {{0x01, 0xb8, 0xb9}, {0x00, 0x28, 0x28}, {0xff, 0x00, 0x03}, {0xb8, 0xb8, 0xb8}, {0x02, 0xfc, 0xfe}};
        for (const row &r : rows) {
            pkt_spec s;
            s.tos = r.tos;
            struct mbuf *m = make_packet(s);
            struct altq_pktattr pa{nullptr, ALTQ_AF_INET, mtod(m, char *)};
            EXPECT_EQ(read_dsfield(m, &pa), r.tos);
            write_dsfield(m, &pa, r.ds);
            std::vector<uint8_t> b = packet_data(m);
            EXPECT_EQ(b[1], r.want);
            EXPECT_TRUE(ipv4_checksum_ok(b)) << "the incremental update agrees with a full recomputation";
            m_freem(m);
        }
        // IPv6: the traffic class changes, version and flow label stay.
        pkt_spec s6;
        s6.family = 6;
        s6.tos = 0x01;
        s6.flowlabel = 0xfedcb;
        s6.src = "2001:db8::1";
        s6.dst = "2001:db8::2";
        struct mbuf *m = make_packet(s6);
        struct altq_pktattr pa{nullptr, ALTQ_AF_INET6, mtod(m, char *)};
        write_dsfield(m, &pa, 0xb8);
        EXPECT_EQ(read_dsfield(m, &pa), 0xb9);
        // The traffic class straddles the first two bytes, sharing one with the version and the
        // other with the flow label. The whole first word is therefore compared: 0x6b9fedcb.
        EXPECT_EQ(get_be32(mtod(m, uint8_t *), 0), (6u << 28) | (0xb9u << 20) | 0xfedcbu);
        // A header pointer outside the packet is never followed.
        char elsewhere[40] = {};
        struct altq_pktattr bad{nullptr, ALTQ_AF_INET, elsewhere};
        EXPECT_EQ(read_dsfield(m, &bad), 0);
        // The stray buffer is all zeros, so a result of 0 alone would say little; pattr_af going
        // from ALTQ_AF_INET to 0 shows that the pointer was refused.
        EXPECT_EQ(bad.pattr_af, 0);
        m_freem(m);
    });
}

}  // namespace

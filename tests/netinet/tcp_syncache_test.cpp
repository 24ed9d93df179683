// The syn cache on the scripted wire: a running stack with a hand-stepped clock and the test
// playing the peers. The SYN+ACK's retransmission times and the entry's expiry, repeated SYNs,
// third segments that do not complete the handshake, resets and ICMP unreachables for a
// pending entry, the window scale a listener's buffer calls for, a closing listener, and the
// table's limits: 105 entries a bucket, 10255 in all, with the oldest evicted and the memory
// held flat past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "pktcheck.h"
#include "sys/mem/pool.h"
#include "sys/netinet/in.h"
#include "sys/netinet/tcp_syncache.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"
#include "tcp_wire_env.h"

using namespace tcpw;

namespace {

constexpr uint8_t SYN = TH_SYN, ACK = TH_ACK, RST = TH_RST;

Seg syn_from(uint16_t sport, uint32_t irs, const Bytes &opts = {}, uint32_t src = kPeerAddr)
{
    Seg s;
    s.sport = sport;
    s.seq = irs;
    s.flags = SYN;
    s.opts = opts;
    s.src = src;
    return s;
}

Out only(const std::vector<Out> &outs)
{
    EXPECT_EQ(outs.size(), 1u);
    if (outs.empty())
        return {};
    EXPECT_TRUE(outs[0].well_formed) << outs[0].problems;
    return outs[0];
}

int cache_count()
{
    int n = 0;
    in_stack([&] { n = syn_cache_count; });
    return n;
}

uint32_t pool_out(struct pool *pp)
{
    uint32_t n = 0;
    in_stack([&] { n = pp->pr_nout; });
    return n;
}

// The bucket (sch_first ... ) a peer's SYN to our port 80 lands in, and whether it has an entry.
struct Where {
    struct syn_cache_head *bucket = nullptr;
    bool present = false;
};
Where where_is(uint16_t sport, uint32_t src = kPeerAddr, uint16_t dport = 80)
{
    Where w;
    in_stack([&] {
        struct sockaddr_in s, d;
        sockaddr_in_init(&s, hton32(src), hton16(sport));
        sockaddr_in_init(&d, hton32(kOurAddr), hton16(dport));
        w.present = syn_cache_lookup(sintosa(&s), sintosa(&d), &w.bucket) != nullptr;
    });
    return w;
}

// The buckets of many of the peer's ports at once.
std::vector<struct syn_cache_head *> buckets_of(const std::vector<uint16_t> &ports)
{
    std::vector<struct syn_cache_head *> out(ports.size());
    in_stack([&] {
        struct sockaddr_in s, d;
        sockaddr_in_init(&d, hton32(kOurAddr), hton16(80));
        for (size_t i = 0; i < ports.size(); i++) {
            sockaddr_in_init(&s, hton32(kPeerAddr), hton16(ports[i]));
            (void)syn_cache_lookup(sintosa(&s), sintosa(&d), &out[i]);
        }
    });
    return out;
}

uint16_t bucket_length(struct syn_cache_head *b)
{
    uint16_t n = 0;
    in_stack([&] { n = b->sch_length; });
    return n;
}

// The third segment of a handshake from sport, acknowledging our SYN+ACK.
Seg ack_of(const Out &synack, uint16_t sport, uint32_t irs)
{
    Seg a;
    a.sport = sport;
    a.seq = irs + 1;
    a.ack = synack.tcp.seq + 1;
    a.flags = ACK;
    return a;
}

// An ICMP host-unreachable from the peer quoting our segment with this sequence number.
Bytes unreachable_quoting(uint16_t our_port, uint16_t peer_port, uint32_t seq)
{
    using korvan_test::pkt::internet_checksum;
    auto put16 = [](Bytes &b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    };
    auto put32 = [&](Bytes &b, size_t at, uint32_t v) {
        put16(b, at, static_cast<uint16_t>(v >> 16));
        put16(b, at + 2, static_cast<uint16_t>(v));
    };
    Bytes f(14, 0);
    std::copy(kOurMac.begin(), kOurMac.end(), f.begin());
    std::copy(kPeerMac.begin(), kPeerMac.end(), f.begin() + 6);
    f[12] = 0x08;
    size_t ip = 14;
    const size_t quoted = 20 + 20;
    f.resize(ip + 20 + 8 + quoted, 0);
    f[ip] = 0x45;
    put16(f, ip + 2, static_cast<uint16_t>(20 + 8 + quoted));
    f[ip + 8] = 64;
    f[ip + 9] = 1;
    put32(f, ip + 12, kPeerAddr);
    put32(f, ip + 16, kOurAddr);
    put16(f, ip + 10, internet_checksum(std::span<const uint8_t>(f.data() + ip, 20)));
    size_t icmp = ip + 20;
    f[icmp] = 3;       // destination unreachable
    f[icmp + 1] = 1;   // host
    size_t q = icmp + 8;
    f[q] = 0x45;
    put16(f, q + 2, 44);
    f[q + 8] = 64;
    f[q + 9] = 6;
    put32(f, q + 12, kOurAddr);
    put32(f, q + 16, kPeerAddr);
    put16(f, q + 10, internet_checksum(std::span<const uint8_t>(f.data() + q, 20)));
    put16(f, q + 20, our_port);
    put16(f, q + 22, peer_port);
    put32(f, q + 24, seq);
    f[q + 32] = 0x50;
    f[q + 33] = SYN | ACK;
    put16(f, icmp + 2, internet_checksum(std::span<const uint8_t>(f.data() + icmp, 8 + quoted)));
    return f;
}

// With the default intervals the SYN+ACK goes out at 0, 3, 9, 21 and 45 s, always the same,
// and the entry is gone at 93 s: its ACK then meets only the listener, which resets it.
TEST(TcpSynCache, SynAckIsResentAtBackedOffTimesThenTheEntryExpires)
{
    run([] {
        (void)listen_on(80);
        Seg syn = syn_from(40000, 0x1000, cat({opt_mss(1460), opt_ts(500, 0)}));
        inject(syn);
        Out first = only(sent());
        ASSERT_EQ(first.tcp.flags, SYN | ACK);
        uint64_t rexmt = stat(TCP_STAT_SC_RETRANSMITTED), expired = stat(TCP_STAT_SC_TIMED_OUT);
        std::vector<unsigned> resent_at;   // slow ticks of 500 ms
        unsigned gone_at = 0;
        for (unsigned t = 1; t <= 190 && gone_at == 0; t++) {
            advance_slow(1);
            for (const Out &o : sent()) {
                resent_at.push_back(t);
                EXPECT_TRUE(o.well_formed) << o.problems;
                EXPECT_EQ(o.tcp.flags, SYN | ACK);
                EXPECT_EQ(o.tcp.seq, first.tcp.seq) << "a retransmission keeps the ISS";
                EXPECT_EQ(o.tcp.ack, 0x1001u);
                EXPECT_EQ(o.tcp.options.size(), first.tcp.options.size());
            }
            if (stat(TCP_STAT_SC_TIMED_OUT) != expired)
                gone_at = t;
        }
        EXPECT_EQ(resent_at, (std::vector<unsigned>{6, 18, 42, 90})) << "3, 9, 21 and 45 seconds";
        EXPECT_EQ(gone_at, 186u) << "93 seconds";
        EXPECT_EQ(stat(TCP_STAT_SC_RETRANSMITTED) - rexmt, 4u);
        EXPECT_EQ(cache_count(), 0);
        inject(ack_of(first, 40000, 0x1000));
        Out r = only(sent());
        EXPECT_EQ(r.tcp.flags, RST) << "no entry is left to complete";
    });
}

// A repeated SYN gets the same SYN+ACK at once, and the entry's timer goes on as it was.
TEST(TcpSynCache, RepeatedSynIsAnsweredAgainWithoutRestartingTheTimer)
{
    run([] {
        (void)listen_on(80);
        Seg syn = syn_from(40000, 0x2000, opt_mss(1200));
        inject(syn);
        Out a = only(sent());
        advance_slow(4);
        EXPECT_TRUE(sent().empty());
        uint64_t dupes = stat(TCP_STAT_SC_DUPESYN), added = stat(TCP_STAT_SC_ADDED);
        inject(syn);
        Out b = only(sent());
        EXPECT_EQ(b.tcp.flags, SYN | ACK);
        EXPECT_EQ(b.tcp.seq, a.tcp.seq);
        EXPECT_EQ(b.tcp.options, a.tcp.options);
        EXPECT_EQ(stat(TCP_STAT_SC_DUPESYN) - dupes, 1u);
        EXPECT_EQ(stat(TCP_STAT_SC_ADDED), added);
        EXPECT_EQ(cache_count(), 1);
        advance_slow(1);
        EXPECT_TRUE(sent().empty());
        advance_slow(1);
        EXPECT_EQ(sent().size(), 1u) << "the first retransmission still comes 3 s after the first SYN";
    });
}

// A third segment that does not acknowledge our ISS + 1, or lies outside the window, gets the
// SYN+ACK again (not a reset) and leaves the entry; the right one then completes it.
TEST(TcpSynCache, ThirdSegmentsThatDoNotCompleteGetTheSynAckAgain)
{
    run([] {
        struct socket *l = listen_on(80);
        struct Row {
            const char *what;
            int64_t ack_off;   // from ISS + 1
            int64_t seq_off;   // from IRS + 1
        } rows[] = {
            {"acknowledges the ISS itself", -1, 0},
            {"acknowledges past the SYN+ACK", 1, 0},
            {"acknowledges far off", 100000, 0},
            {"sequence at the IRS (the SYN's own)", 0, -1},
            {"sequence past the window offered", 0, 40000},
        };
        uint16_t port = 41000;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            uint32_t irs = 0x30000000u + port;
            inject(syn_from(port, irs));
            Out sa = only(sent());
            Seg bad = ack_of(sa, port, irs);
            bad.ack += static_cast<uint32_t>(r.ack_off);
            bad.seq += static_cast<uint32_t>(r.seq_off);
            uint64_t completed = stat(TCP_STAT_SC_COMPLETED);
            inject(bad);
            Out again = only(sent());
            EXPECT_EQ(again.tcp.flags, SYN | ACK);
            EXPECT_EQ(again.tcp.seq, sa.tcp.seq);
            EXPECT_TRUE(where_is(port).present);
            EXPECT_EQ(accepted(l), nullptr);
            inject(ack_of(sa, port, irs));
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(stat(TCP_STAT_SC_COMPLETED) - completed, 1u);
            EXPECT_NE(accepted(l), nullptr) << "the right third segment completes the entry";
            port++;
        }
    });
}

// A reset removes a pending entry only with a sequence number of IRS or IRS + 1.
TEST(TcpSynCache, ResetsRemoveAnEntryOnlyAtItsSequence)
{
    run([] {
        struct socket *l = listen_on(80);
        struct Row {
            int64_t seq_off;   // from IRS
            bool removes;
        } rows[] = {{1, true}, {0, true}, {2, false}, {-1, false}, {70000, false}};
        uint16_t port = 42000;
        for (const Row &r : rows) {
            SCOPED_TRACE("RST at IRS + " + std::to_string(r.seq_off));
            uint32_t irs = 0x50000000u + port;
            inject(syn_from(port, irs));
            Out sa = only(sent());
            uint64_t resets = stat(TCP_STAT_SC_RESET);
            Seg rst;
            rst.sport = port;
            rst.seq = irs + static_cast<uint32_t>(r.seq_off);
            rst.flags = RST;
            inject(rst);
            EXPECT_TRUE(sent().empty()) << "a reset is never answered";
            EXPECT_EQ(stat(TCP_STAT_SC_RESET) - resets, r.removes ? 1u : 0u);
            EXPECT_EQ(where_is(port).present, !r.removes);
            inject(ack_of(sa, port, irs));
            if (r.removes) {
                EXPECT_EQ(only(sent()).tcp.flags, RST);
                EXPECT_EQ(accepted(l), nullptr);
            } else {
                EXPECT_TRUE(sent().empty());
                EXPECT_NE(accepted(l), nullptr);
            }
            port++;
        }
    });
}

// One unreachable may be passing: an entry goes only at a second one that comes after three
// retransmissions, and only when the quoted segment carries its ISS.
TEST(TcpSynCache, UnreachablesRemoveAnEntryOnlyTheSecondTimeAfterThreeRetransmissions)
{
    run([] {
        (void)listen_on(80);
        struct Row {
            const char *what;
            std::vector<unsigned> icmp_at;   // slow ticks after the SYN
            bool quote_iss;
            bool removes;
        } rows[] = {
            {"two before any retransmission", {1, 2}, true, false},
            {"one after three retransmissions", {43}, true, false},
            {"one early, one after three retransmissions", {1, 43}, true, true},
            {"two after three retransmissions", {43, 44}, true, true},
            {"two after three, quoting another sequence", {43, 44}, false, false},
        };
        uint16_t port = 43000;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            uint32_t irs = 0x60000000u + port;
            inject(syn_from(port, irs));
            Out sa = only(sent());
            uint64_t unreach = stat(TCP_STAT_SC_UNREACH);
            unsigned now = 0;
            for (unsigned at : r.icmp_at) {
                advance_slow(at - now);
                now = at;
                (void)sent();
                inject_frame(unreachable_quoting(80, port, r.quote_iss ? sa.tcp.seq : sa.tcp.seq + 7));
            }
            EXPECT_EQ(stat(TCP_STAT_SC_UNREACH) - unreach, r.removes ? 1u : 0u);
            EXPECT_EQ(where_is(port).present, !r.removes);
            // Clear the row's entry before the next one.
            Seg rst;
            rst.sport = port;
            rst.seq = irs + 1;
            rst.flags = RST;
            inject(rst);
            (void)sent();
            port++;
        }
    });
}

// The shift offered is the smallest that lets a 16-bit window cover the listener's receive
// buffer, and only to a peer that offered scaling; the window itself is at most 65535. A buffer
// past the largest one the default kern.sbmax allows (233016 bytes) needs kern.sbmax raised.
TEST(TcpSynCache, WindowScaleFollowsTheListenersBuffer)
{
    struct Row {
        int rcvbuf;          // 0: the default
        unsigned long sbmax; // 0: the default
        bool peer_scales;
        int shift;           // -1: no window-scale option
        uint16_t window;
    } rows[] = {
        {0, 0, true, 0, 32768},
        {65535, 0, true, 0, 65535},
        {100000, 0, true, 1, 65535},
        {131072, 0, true, 2, 65535},
        {233016, 0, true, 2, 65535},
        {262144, 1ul << 20, true, 3, 65535},
        {262144, 1ul << 20, false, -1, 65535},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("receive buffer " + std::to_string(r.rcvbuf) + (r.peer_scales ? ", peer scales" : ""));
        run([&] {
            if (r.sbmax != 0)
                in_stack([&] { ASSERT_EQ(sb_max_set(r.sbmax), 0); });
            struct socket *l = listen_on(80);
            if (r.rcvbuf != 0) {
                ASSERT_EQ(set_option(l, SOL_SOCKET, SO_RCVBUF, &r.rcvbuf, sizeof r.rcvbuf), 0);
            }
            inject(syn_from(40000, 0x7000, r.peer_scales ? cat({opt_mss(1460), opt_wscale(2)}) : opt_mss(1460)));
            Out sa = only(sent());
            EXPECT_EQ(sa.tcp.window, r.window);
            Bytes want = opt_mss(1460);
            if (r.shift >= 0)
                want = cat({want, opt_wscale(static_cast<uint8_t>(r.shift))});
            EXPECT_EQ(sa.tcp.options, want);
            inject(ack_of(sa, 40000, 0x7000));
            struct socket *so = accepted(l);
            ASSERT_NE(so, nullptr);
            in_stack([&] {
                struct tcpcb *tp = tcb(so);
                EXPECT_EQ(tp->rcv_scale, r.shift >= 0 ? r.shift : 0);
                EXPECT_EQ(tp->snd_scale, r.shift >= 0 ? 2 : 0);
            });
        });
    }
}

// Closing a listener removes its pending entries without counting them as anything, and
// nothing is resent for them afterwards.
TEST(TcpSynCache, ClosingTheListenerDropsItsEntriesSilently)
{
    run([] {
        struct socket *l = listen_on(80);
        struct socket *other = listen_on(81);
        uint32_t out_before = pool_out(&syn_cache_pool);
        for (uint16_t p = 44000; p < 44003; p++)
            inject(syn_from(p, 0x8000 + p));
        Seg to81 = syn_from(44100, 0x9000);
        to81.dport = 81;
        inject(to81);
        EXPECT_EQ(sent().size(), 4u);
        EXPECT_EQ(cache_count(), 4);
        std::vector<uint64_t> before;
        const tcp_stat counted[] = {TCP_STAT_SC_TIMED_OUT, TCP_STAT_SC_RESET, TCP_STAT_SC_UNREACH,
                                    TCP_STAT_SC_ABORTED, TCP_STAT_SC_OVERFLOWED, TCP_STAT_SC_BUCKETOVERFLOW};
        for (tcp_stat s : counted)
            before.push_back(stat(s));
        close_socket(l);
        EXPECT_EQ(cache_count(), 1) << "the other listener's entry stays";
        EXPECT_EQ(pool_out(&syn_cache_pool), out_before + 1);
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(stat(counted[i]), before[i]) << "counter " << counted[i];
        advance_slow(7);
        auto outs = sent();
        ASSERT_EQ(outs.size(), 1u) << "only the other listener's entry is resent";
        EXPECT_EQ(outs[0].tcp.sport, 81);
        close_socket(other);
        EXPECT_EQ(pool_out(&syn_cache_pool), out_before);
    });
}

// Handshakes pending while the accept queue fills: those completing after it is full cannot
// have a socket, so the peer gets a reset and the entry goes (counted as aborted). While the
// queue is full, new SYNs are not answered at all.
TEST(TcpSynCache, AFullAcceptQueueResetsTheCompletingPeer)
{
    run([] {
        struct socket *l = listen_on(80, 1);
        uint64_t aborted = stat(TCP_STAT_SC_ABORTED), completed = stat(TCP_STAT_SC_COMPLETED);
        std::vector<Out> synacks;
        for (uint16_t port = 45000; port < 45010; port++) {
            inject(syn_from(port, 0xa000u + port));
            synacks.push_back(only(sent()));
        }
        EXPECT_EQ(cache_count(), 10);
        int resets = 0;
        for (uint16_t port = 45000; port < 45010; port++) {
            const Out &sa = synacks[port - 45000];
            inject(ack_of(sa, port, 0xa000u + port));
            auto outs = sent();
            if (!outs.empty()) {
                EXPECT_EQ(outs.size(), 1u);
                EXPECT_EQ(outs[0].tcp.flags, RST);
                EXPECT_EQ(outs[0].tcp.seq, sa.tcp.seq + 1) << "the reset sits at the acknowledgement";
                resets++;
            }
        }
        int queued = 0;
        in_stack([&] { queued = l->so_qlen; });
        EXPECT_GT(resets, 0) << "a backlog of 1 took ten connections";
        EXPECT_EQ(queued + resets, 10);
        EXPECT_EQ(stat(TCP_STAT_SC_ABORTED) - aborted, static_cast<uint64_t>(resets));
        EXPECT_EQ(stat(TCP_STAT_SC_COMPLETED) - completed, static_cast<uint64_t>(queued));
        EXPECT_EQ(cache_count(), 0);
        inject(syn_from(46000, 0xb000));
        EXPECT_TRUE(sent().empty()) << "a SYN answered while the accept queue is full";
        EXPECT_EQ(cache_count(), 0);
        EXPECT_NE(accepted(l), nullptr);
        inject(syn_from(46001, 0xb100));
        EXPECT_EQ(sent().size(), 1u) << "room again once the application accepted";
    });
}

// A bucket holds 105 entries: the 106th that hashes there evicts the bucket's oldest. The
// keys are random, so the test asks the table which of the peer's ports share a bucket.
TEST(TcpSynCache, AFullBucketEvictsItsOldestEntry)
{
    run([] {
        struct socket *l = listen_on(80);
        const uint16_t first_port = 20000;
        inject(syn_from(first_port, 0x1234));
        Out first_sa = only(sent());
        struct syn_cache_head *bucket = where_is(first_port).bucket;
        std::vector<uint16_t> ports;
        for (uint32_t p = 1; p < 65536; p++)
            if (p != first_port)
                ports.push_back(static_cast<uint16_t>(p));
        std::vector<struct syn_cache_head *> homes = buckets_of(ports);
        std::vector<uint16_t> same;
        for (size_t i = 0; i < ports.size() && same.size() < TCP_SYN_BUCKET_LIMIT; i++)
            if (homes[i] == bucket)
                same.push_back(ports[i]);
        ASSERT_EQ(same.size(), static_cast<size_t>(TCP_SYN_BUCKET_LIMIT));
        uint64_t bucket_over = stat(TCP_STAT_SC_BUCKETOVERFLOW), over = stat(TCP_STAT_SC_OVERFLOWED);
        for (size_t i = 0; i + 1 < same.size(); i++)
            inject(syn_from(same[i], 0x100000u + i));
        EXPECT_EQ(sent().size(), same.size() - 1);
        EXPECT_EQ(bucket_length(bucket), TCP_SYN_BUCKET_LIMIT);
        EXPECT_EQ(stat(TCP_STAT_SC_BUCKETOVERFLOW), bucket_over);
        EXPECT_TRUE(where_is(first_port).present);

        inject(syn_from(same.back(), 0x200000));
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(stat(TCP_STAT_SC_BUCKETOVERFLOW) - bucket_over, 1u);
        EXPECT_EQ(stat(TCP_STAT_SC_OVERFLOWED), over);
        EXPECT_EQ(bucket_length(bucket), TCP_SYN_BUCKET_LIMIT);
        EXPECT_EQ(cache_count(), TCP_SYN_BUCKET_LIMIT);
        EXPECT_FALSE(where_is(first_port).present) << "the oldest entry was evicted";
        EXPECT_TRUE(where_is(same[0]).present);
        EXPECT_TRUE(where_is(same.back()).present);
        inject(ack_of(first_sa, first_port, 0x1234));
        EXPECT_EQ(only(sent()).tcp.flags, RST);
        EXPECT_EQ(accepted(l), nullptr);
    });
}

// The table holds 10255 entries in all; past that each new SYN evicts the oldest entry of the
// first non-empty bucket from its own onwards, and the entries' memory stays where it was.
TEST(TcpSynCache, AFullTableEvictsAndItsMemoryStaysFlat)
{
    run([] {
        (void)listen_on(80);
        // Sources: the peer's ports from 1024 up.
        const int limit = TCP_SYN_CACHE_LIMIT;
        const int more = 1000;
        std::vector<uint16_t> ports;
        for (int i = 0; i < limit + more; i++)
            ports.push_back(static_cast<uint16_t>(1024 + i));
        // The keys are drawn at the first entry; a draw that crowds one bucket past its limit
        // with these sources would test the other limit, so the table is emptied and redrawn.
        bool spread = false;
        for (int attempt = 0; attempt < 4 && !spread; attempt++) {
            inject(syn_from(ports[0], 1));
            std::map<struct syn_cache_head *, int> per_bucket;
            for (struct syn_cache_head *b : buckets_of(ports))
                per_bucket[b]++;
            int most = 0;
            for (auto &[b, n] : per_bucket)
                most = std::max(most, n);
            spread = most < TCP_SYN_BUCKET_LIMIT - 5;
            if (!spread) {
                Seg rst;
                rst.sport = ports[0];
                rst.seq = 2;
                rst.flags = RST;
                inject(rst);
                ASSERT_EQ(cache_count(), 0);
            }
        }
        ASSERT_TRUE(spread) << "no draw of the keys spread the sources";
        (void)sent();
        uint32_t pool_base = pool_out(&syn_cache_pool) - 1;
        uint64_t over = stat(TCP_STAT_SC_OVERFLOWED), bucket_over = stat(TCP_STAT_SC_BUCKETOVERFLOW);
        for (int i = 1; i < limit; i++)
            inject(syn_from(ports[size_t(i)], static_cast<uint32_t>(i)));
        EXPECT_EQ(sent().size(), static_cast<size_t>(limit - 1));
        EXPECT_EQ(cache_count(), limit);
        EXPECT_EQ(stat(TCP_STAT_SC_OVERFLOWED), over);
        EXPECT_EQ(pool_out(&syn_cache_pool) - pool_base, static_cast<uint32_t>(limit));

        // The next one: the victim is the oldest entry of the first non-empty bucket from the
        // new entry's bucket on.
        uint16_t np = ports[size_t(limit)];
        struct syn_cache_head *home = where_is(np).bucket;
        uint16_t victim_port = 0;
        uint32_t victim_addr = 0;
        in_stack([&] {
            for (int k = 0; k < TCP_SYN_CACHE_SIZE; k++) {
                struct syn_cache_head *b = &tcp_syn_cache[(home - tcp_syn_cache + k) % TCP_SYN_CACHE_SIZE];
                if (b->sch_first != nullptr) {
                    victim_port = ntoh16(b->sch_first->sc_src.sin.sin_port);
                    victim_addr = ntoh32(b->sch_first->sc_src.sin.sin_addr.s_addr);
                    break;
                }
            }
        });
        ASSERT_NE(victim_port, 0);
        inject(syn_from(np, 0x77777));
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(stat(TCP_STAT_SC_OVERFLOWED) - over, 1u);
        EXPECT_EQ(cache_count(), limit);
        EXPECT_FALSE(where_is(victim_port, victim_addr).present) << "the victim stays";
        EXPECT_TRUE(where_is(np).present);

        for (int i = limit + 1; i < limit + more; i++)
            inject(syn_from(ports[size_t(i)], static_cast<uint32_t>(i)));
        (void)sent();
        EXPECT_EQ(cache_count(), limit);
        EXPECT_EQ(stat(TCP_STAT_SC_OVERFLOWED) - over, static_cast<uint64_t>(more));
        EXPECT_EQ(stat(TCP_STAT_SC_BUCKETOVERFLOW), bucket_over);
        EXPECT_EQ(pool_out(&syn_cache_pool) - pool_base, static_cast<uint32_t>(limit)) << "memory grew past the limit";
    });
}

}  // namespace

// scripts/bench altq: packets a second through the queueing disciplines against the plain send
// queue, and Linux's htb against its pfifo, in the same run. Needs root (for Linux's side).
//
// Ours: a stack started in a child process; an interface whose start takes every packet off
// its send queue at once and frees it (a sink, so that only the queue's own work is measured).
// The stack context makes 64-byte IPv4 UDP packets to eight destination ports in turn and
// sends each as a protocol does: the queue's classify, then put and start. Disciplines: CBQ
// with a root and eight classes of an eighth each (borrowing, one filter a port), PRIQ with
// eight priorities (one filter a port), HFSC with eight link-sharing classes (one filter a
// port), RED with its defaults. The links are fast enough that no discipline holds a packet
// back: what is measured is the cost of classifying, queueing and scheduling.
// Linux's: a namespace with a veth pair; a UDP socket sends the same packets (sendmmsg,
// batches of 64, the eight ports in turn) through pfifo, then through htb with the same tree
// (a 10 Gbit/s root, eight classes of 1.25 Gbit/s that may borrow up to 10, u32 filters on the
// ports) to a neighbour that is nobody, so the peer end drops them at once.
// Each round measures every case in turn; the medians are printed. ALTQ_BENCH_ONLY=hfsc,red (say)
// measures the plain queue and those disciplines alone, without Linux's side (for profiling).
//
//   plain_pps, cbq_pps, priq_pps, hfsc_pps, red_pps     ours
//   linux_pfifo_pps, linux_htb_pps                      Linux's
//   ns_per_pkt_<disc>                                   what a discipline adds to a packet
//   ratio_htb_pps_vs_pfifo                              Linux's own cost of htb
//   ratio_cbq_pps_vs_htb                                our CBQ over Linux's htb
//   ratio_<disc>_pps_vs_plain                           against the plain send queue
//   ratio_cbq_pps_vs_plain                              last (target at least 0.5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "altq_harness.h"
#include "linux_side.h"
#include "fake_if.h"
#include "stack_child.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

using namespace altq_test;
using stack_test::in_stack;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kPorts = altq_bench::kPorts;
constexpr int kFirstPort = altq_bench::kFirstPort;
constexpr int kPacketLen = altq_bench::kPacketLen;
constexpr long kPackets = altq_bench::kPackets;
constexpr int kRounds = 5;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- Ours ---------------------------------------------------------------------------------------------

uint64_t sunk;

void sink_start(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        if_snd_leave(ifp, wtp);
        m_freem_wtp(m, wtp);
        sunk++;
        if_snd_enter(ifp, wtp);
    }
    if_snd_leave(ifp, wtp);
}

const char *const kIf = "bq0";
std::vector<std::vector<uint8_t>> packets;

// Packets a second that left the queue, sent from the stack context.
double our_round()
{
    double pps = 0;
    in_stack([&] {
        struct ifnet *ifp = ifunit(kIf);
        struct work_thread *wtp = nw_thread_istracked_fast();
        uint64_t before = sunk;
        auto t0 = clock_type::now();
        for (long i = 0; i < kPackets; i++) {
            struct mbuf *m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, wtp);
            if (m == nullptr)
                continue;
            std::memcpy(m->m_data, packets[static_cast<size_t>(i % kPorts)].data(), kPacketLen);
            m->m_len = m->m_pkthdr.len = kPacketLen;
            struct altq_pktattr pa;
            ifq_classify(&ifp->if_snd, m, AF_INET, &pa);
            ifq_enqueue_wtp(ifp, m, &pa, wtp);
        }
        pps = static_cast<double>(sunk - before) / seconds_since(t0);
    });
    return pps;
}

uint16_t port(int i)
{
    return static_cast<uint16_t>(kFirstPort + i);
}

void setup_cbq()
{
    auto a = rec<altq_ifreq>(kIf);
    command(cbqioctl, CBQ_IF_ATTACH, &a);
    auto add = [](uint32_t parent, uint32_t npb, int flags) {
        auto c = rec<cbq_add_class>(kIf);
        c.spec = {parent == 0 ? 0u : 1u, npb, 30, 20, -100, 10, parent, parent, 1000, flags};
        command(cbqioctl, CBQ_ADD_CLASS, &c);
        return c.class_handle;
    };
    // 1 ns a byte: 8 Gbit/s, more than these packets reach; each class an eighth.
    uint32_t root = add(0, 1, CBQCLF_ROOTCLASS | CBQCLF_WRR);
    for (int i = 0; i < kPorts; i++) {
        int flags = i == 0 ? CBQCLF_DEFCLASS : i == 1 ? CBQCLF_CTLCLASS : 0;
        uint32_t cl = add(root, 8, flags);
        auto f = rec<altq_add_filter>(kIf);
        f.handle = cl;
        f.filter = filter4("", 32, "", 32, port(i), 0, 17);
        command(cbqioctl, CBQ_ADD_FILTER, &f);
    }
    command(cbqioctl, CBQ_ENABLE, &a);
}

void setup_priq()
{
    auto a = rec<altq_ifreq_arg>(kIf);
    a.arg = 1000000000;
    command(priqioctl, PRIQ_IF_ATTACH, &a);
    for (int i = 0; i < kPorts; i++) {
        auto c = rec<priq_add_class>(kIf);
        c.pri = i;
        c.flags = i == 0 ? PRCF_DEFAULTCLASS : 0;
        command(priqioctl, PRIQ_ADD_CLASS, &c);
        auto f = rec<priq_add_filter>(kIf);
        f.class_handle = c.class_handle;
        f.filter = filter4("", 32, "", 32, port(i), 0, 17);
        command(priqioctl, PRIQ_ADD_FILTER, &f);
    }
    command(priqioctl, PRIQ_ENABLE, &a);
}

void setup_hfsc()
{
    auto a = rec<altq_ifreq_arg>(kIf);
    a.arg = 4000000000u;
    command(hfscioctl, HFSC_IF_ATTACH, &a);
    auto add = [](uint32_t parent, uint32_t ls, int flags) {
        auto c = rec<hfsc_add_class>(kIf);
        c.parent_handle = parent;
        c.flags = flags;
        command(hfscioctl, HFSC_ADD_CLASS, &c);
        auto m = rec<hfsc_modify_class>(kIf);
        m.class_handle = c.class_handle;
        m.service_curve = {0, 0, ls};
        m.sctype = HFSC_LINKSHARINGSC;
        command(hfscioctl, HFSC_MOD_CLASS, &m);
        return c.class_handle;
    };
    uint32_t root = add(0, 4000000000u, 0);
    for (int i = 0; i < kPorts; i++) {
        uint32_t cl = add(root, 500000000u, i == 0 ? HFCF_DEFAULTCLASS : 0);
        auto f = rec<altq_add_filter>(kIf);
        f.handle = cl;
        f.filter = filter4("", 32, "", 32, port(i), 0, 17);
        command(hfscioctl, HFSC_ADD_FILTER, &f);
    }
    auto e = rec<altq_ifreq>(kIf);
    command(hfscioctl, HFSC_ENABLE, &e);
}

void setup_red()
{
    auto a = rec<altq_ifreq>(kIf);
    command(redioctl, RED_IF_ATTACH, &a);
    command(redioctl, RED_ENABLE, &a);
}

struct discipline {
    const char *name;
    void (*setup)();
    int (*close)(uint32_t, int, int, struct lwp *);
};
const discipline kDisciplines[] = {
    {"cbq", setup_cbq, cbqclose},
    {"priq", setup_priq, priqclose},
    {"hfsc", setup_hfsc, hfscclose},
    {"red", setup_red, redclose},
};

// With a discipline set up for the round and closed after it; the type it was in force as.
double discipline_round(const discipline &d, int *type)
{
    in_stack([&] {
        d.setup();
        *type = ifunit(kIf)->if_snd.altq_type;
    });
    double pps = our_round();
    in_stack([&] { d.close(0, 0, 0, root_proc()); });
    return pps;
}

// The disciplines ALTQ_BENCH_ONLY names (a comma-separated list), or every one without it.
bool selected(const char *name)
{
    const char *only = std::getenv("ALTQ_BENCH_ONLY");
    if (only == nullptr || *only == '\0')
        return true;
    std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

void bench_altq()
{
    for (int i = 0; i < kPorts; i++) {
        pkt_spec s;
        s.src = "198.51.100.1";
        s.dst = "198.51.100.2";
        s.dport = port(i);
        s.len = kPacketLen;
        packets.push_back(packet_bytes(s));
    }
    in_stack([] {
        const std::array<uint8_t, 6> mac = {0x02, 0, 0, 0, 0x0b, 0x01};
        korvan_test::fake_if *fif = korvan_test::fake_if_attach(kIf, mac);
        struct ifnet *ifp = fif->ifp();
        ifp->if_start = sink_start;
        ifp->if_snd.altq_flags |= ALTQF_READY;
        ifp->if_snd.ifq_maxlen = 1000;
    });
    altq_bench::linux_side lx(selected("linux"));
    if (!lx.ok() && selected("linux"))
        std::printf("linux side skipped (it needs root for a namespace)\n");
    std::map<std::string, std::vector<double>> pps;
    std::map<std::string, std::vector<double>> ratio;
    for (int r = 0; r < kRounds; r++) {
        double plain = our_round();
        pps["plain"].push_back(plain);
        for (const discipline &d : kDisciplines) {
            if (!selected(d.name))
                continue;
            int type = 0;
            double p = discipline_round(d, &type);
            if (type == 0)
                std::printf("%s was not in force\n", d.name);
            pps[d.name].push_back(p);
            ratio[d.name].push_back(p / plain);
        }
        if (lx.ok() && lx.pfifo()) {
            double f = lx.round();
            if (lx.htb()) {
                double h = lx.round();
                pps["linux_pfifo"].push_back(f);
                pps["linux_htb"].push_back(h);
                ratio["htb_vs_pfifo"].push_back(h / f);
                ratio["cbq_vs_htb"].push_back(pps["cbq"].back() / h);
            }
        }
    }
    for (const char *k : {"plain", "cbq", "priq", "hfsc", "red", "linux_pfifo", "linux_htb"})
        if (!pps[k].empty())
            std::printf("%s_pps %.0f\n", k, median(pps[k]));
    for (const discipline &d : kDisciplines)
        if (!pps[d.name].empty())
            std::printf("ns_per_pkt_%s %.1f\n", d.name, 1e9 / median(pps[d.name]) - 1e9 / median(pps["plain"]));
    if (!ratio["htb_vs_pfifo"].empty()) {
        std::printf("ratio_htb_pps_vs_pfifo %.3f\n", median(ratio["htb_vs_pfifo"]));
        std::printf("ratio_cbq_pps_vs_htb %.3f\n", median(ratio["cbq_vs_htb"]));
    }
    for (const char *k : {"priq", "red", "hfsc", "cbq"})
        if (!ratio[k].empty())
            std::printf("ratio_%s_pps_vs_plain %.3f\n", k, median(ratio[k]));
}

}  // namespace

// The stack's child is this program again, running the one test by name: the benchmark is a
// test whose printer is silenced, so that the figures are all it prints.
TEST(Bench, Altq)
{
    int status = stack_test::run_stack(
        {"-t", "2"}, [] { bench_altq(); }, 900);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status 0x" << std::hex << status;
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    return RUN_ALL_TESTS();
}

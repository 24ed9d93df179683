// scripts/bench ifq: the interface send queue and the TAP driver's transmit, in a stack started
// in a child process (four receive threads), with Linux's own write(2) to a TAP device measured
// in the same run as the yardstick.
//
//   ifq_pps_1                packets a second through ifq_enqueue + start into a sink driver,
//                            one sending thread (the stack context)
//   ifq_pps_4                the same from four receive threads at once (one interface, one lock)
//   tap_tx_fps               1514-byte frames a second through the TAP interface's output:
//                            ether_output, the send queue, start, write(2) (needs root)
//   write_fps                a plain loop of write(2) of the same frames on another TAP device
//   ratio_tap_tx_vs_write    tap_tx_fps / write_fps, the median of rounds taken in turn
//                            (target at least 0.8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "bench_tap.h"
#include "build_dir.h"
#include "fake_if.h"
#include "mod_env.h"
#include "stack_child.h"
#include "sys/device/device.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"

using stack_test::in_stack;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The sink: start takes everything and frees it, keeping the start contract.
void sink_start(struct ifnet *ifp)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    while (struct mbuf *m = if_snd_dequeue(ifp)) {
        if_snd_leave(ifp, wtp);
        m_freem_wtp(m, wtp);
        if_snd_enter(ifp, wtp);
    }
    if_snd_leave(ifp, wtp);
}

void send_some(struct ifnet *ifp, long n)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    for (long i = 0; i < n; i++) {
        struct mbuf *m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, wtp);
        if (m == nullptr)
            continue;
        m->m_len = m->m_pkthdr.len = 64;
        ifq_enqueue_wtp(ifp, m, nullptr, wtp);
    }
}

constexpr long kPerThread = 500000;

void bench_ifq()
{
    korvan_test::fake_if *fif = nullptr;
    korvan_test::fake_source *src[4] = {};
    in_stack([&] {
        const std::array<uint8_t, 6> mac = {0x02, 0, 0, 0, 0, 0x01};
        fif = korvan_test::fake_if_attach("sink0", mac);
        fif->ifp()->if_start = sink_start;
        for (auto &s : src) {
            s = korvan_test::fake_if_add_source(fif, {}, 0);
            s->work = [](korvan_test::fake_if *f) { send_some(f->ifp(), kPerThread); };
        }
    });
    std::vector<double> one;
    for (int r = 0; r < 5; r++) {
        double secs = 0;
        in_stack([&] {
            auto t0 = clock_type::now();
            send_some(fif->ifp(), kPerThread);
            secs = seconds_since(t0);
        });
        one.push_back(kPerThread / secs);
    }
    std::vector<double> four;
    for (int r = 0; r < 5; r++) {
        uint64_t base = 0;
        for (auto *s : src)
            base += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
        auto t0 = clock_type::now();
        for (auto *s : src)
            s->kick();
        for (;;) {
            uint64_t n = 0;
            for (auto *s : src)
                n += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
            if (n >= base + 4)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        four.push_back(4.0 * kPerThread / seconds_since(t0));
    }
    in_stack([&] {
        for (auto *s : src)
            korvan_test::fake_if_remove_source(s);
        korvan_test::fake_if_detach(fif);
    });
    std::printf("ifq_pps_1 %.0f\n", median(one));
    std::printf("ifq_pps_4 %.0f\n", median(four));
}

constexpr long kFrames = 200000;
constexpr int kFrameLen = 1514;

// Frames through the TAP interface's output, from the stack context.
double tap_round()
{
    double secs = 0, written = 0;
    in_stack([&] {
        struct ifnet *ifp = ifunit("ltap0");
        struct sockaddr dst;
        std::memset(&dst, 0, sizeof dst);
        dst.sa_len = sizeof dst;
        dst.sa_family = AF_UNSPEC;
        const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x77};
        std::memcpy(dst.sa_data, other, 6);
        dst.sa_data[12] = static_cast<char>(0x88);
        dst.sa_data[13] = static_cast<char>(0xb5);
        struct work_thread *wtp = nw_thread_istracked_fast();
        long sent = 0;
        uint64_t written0 = ifp->if_opackets;
        auto t0 = clock_type::now();
        while (sent < kFrames) {
            struct mbuf *m = m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, wtp);
            if (m == nullptr)
                continue;
            // Room for the header in front, as a protocol's packet has it.
            m->m_data += 16;
            m->m_len = m->m_pkthdr.len = kFrameLen - ETHER_HDR_LEN;
            if (ifp->if_output(ifp, m, &dst, nullptr) == 0)
                sent++;
        }
        // Frames the driver wrote, counted when the queue has drained.
        while (__atomic_load_n(&ifp->if_snd.ifq_len, __ATOMIC_ACQUIRE) > 0 && seconds_since(t0) < 30)
            std::this_thread::yield();
        secs = seconds_since(t0);
        written = static_cast<double>(__atomic_load_n(&ifp->if_opackets, __ATOMIC_RELAXED) - written0);
    });
    return written / secs;
}

void bench_tap_tx()
{
    if (geteuid() != 0) {
        std::printf("tap_tx_fps skipped (needs root for TAP devices)\n");
        return;
    }
    std::string ours = "kb" + std::to_string(getpid() % 1000000) + "a";
    std::string plain = "kb" + std::to_string(getpid() % 1000000) + "b";
    int err = -1;
    err = mod_test::load(korvan_test::build_path("modules/nmod-ltap.so"), ("ifname=" + ours).c_str());
    if (err == 0)
        in_stack([&] {
            struct ifreq ifr;
            std::memset(&ifr, 0, sizeof ifr);
            std::strcpy(ifr.ifr_name, "ltap0");
            ifr.ifr_flags = IFF_UP;
            err = ifioctl(nullptr, SIOCSIFFLAGS, &ifr, nullptr);
        });
    int fd = bench_tap::open_up(ours, plain);
    if (err != 0 || fd < 0) {
        std::printf("tap_tx_fps failed (driver %d, device %d)\n", err, fd);
        bench_tap::remove(ours, plain);
        return;
    }
    std::vector<double> tx, wr, ratio;
    for (int r = 0; r < 5; r++) {
        double a = tap_round();
        double b = bench_tap::write_round(fd, kFrames, kFrameLen);
        tx.push_back(a);
        wr.push_back(b);
        ratio.push_back(a / b);
    }
    bench_tap::close_fd(fd);
    in_stack([&] { dev_detach_name("ltap0", 0); });
    bench_tap::remove(ours, plain);
    std::printf("tap_tx_fps %.0f\n", median(tx));
    std::printf("write_fps %.0f\n", median(wr));
    std::printf("ratio_tap_tx_vs_write %.3f\n", median(ratio));
}

}  // namespace

// The stack's child is this program again, running the one test by name: the benchmark is a
// test whose printer is silenced, so that the figures are all it prints.
TEST(Bench, Ifq)
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack({"-t", "5"}, [] {
        bench_ifq();
        bench_tap_tx();
    }, 600);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status 0x" << std::hex << status;
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    return RUN_ALL_TESTS();
}

// The capture path under load: several receive threads tap frames of their own into one
// descriptor while the stack context drains its buffers, as a reader does. Every record read
// must be whole and one of the frames sent, and the counts must add up: every frame the tap saw
// was captured (the filter takes all), and each capture was either read or counted as a drop.
// Wake-ups from the receive threads go through the stack's queue. Also: a tap on the null link
// type, the ordering of taps of two link types, and an interface that goes while a descriptor
// listens.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>

#include "netif_env.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/malloc.h"
#include "sys/netif/bpf_impl.h"
#include "sys/netif/if_ether.h"

using namespace netif_test;
using korvan_test::fake_if;
using korvan_test::fake_if_attach;
using korvan_test::fake_if_detach;
using stack_test::in_stack;

namespace {

constexpr int kPerRun = 25;

struct bpf_if *tap_of(struct ifnet *ifp, uint32_t dlt)
{
    for (struct bpf_if *bp = bpf_iflist; bp != nullptr; bp = bp->bif_next)
        if (bp->bif_ifp == ifp && bp->bif_dlt == dlt)
            return bp;
    return nullptr;
}

// A descriptor as an open makes it, bound to the tap (stack context).
struct bpf_d *listen_on(struct bpf_if *bp, uint32_t bufsize)
{
    auto *d = static_cast<struct bpf_d *>(malloc_bsd(sizeof(struct bpf_d), M_DEVBUF, M_ZERO));
    d->bd_bufsize = bufsize;
    d->bd_seesent = 1;
    d->bd_immediate = 1;
    d->bd_sbuf = static_cast<uint8_t *>(malloc_bsd(bufsize, M_DEVBUF, M_ZERO));
    d->bd_fbuf = static_cast<uint8_t *>(malloc_bsd(bufsize, M_DEVBUF, M_ZERO));
    callout_init(&d->bd_callout);
    bpf_attachd(d, bp);
    return d;
}

void forget(struct bpf_d *d)
{
    if (d->bd_bif != nullptr)
        bpf_detachd(d);
    bpf_wakeq_remove(d);
    free_bsd(d->bd_sbuf, M_DEVBUF);
    free_bsd(d->bd_hbuf, M_DEVBUF);
    free_bsd(d->bd_fbuf, M_DEVBUF);
    free_bsd(d, M_DEVBUF);
}

// What a read takes: the hold buffer, or the store buffer's records (stack context).
Bytes take(struct bpf_d *d)
{
    ex_section lock(&bpf_mutex, wtp_self());
    if (d->bd_hbuf == nullptr) {
        if (d->bd_slen == 0)
            return {};
        bpf_rotate(d);
    }
    Bytes out(d->bd_hbuf, d->bd_hbuf + d->bd_hlen);
    d->bd_fbuf = d->bd_hbuf;
    d->bd_hbuf = nullptr;
    d->bd_hlen = 0;
    return out;
}

struct parsed {
    std::map<Bytes, uint64_t> frames;   // each distinct frame and how often it came
    uint64_t records = 0;
    std::string trouble;
};

void parse_into(const Bytes &buf, uint32_t hdrlen, parsed *p)
{
    for (size_t off = 0; off < buf.size();) {
        if (off % 4 != 0 || off + SIZEOF_BPF_HDR > buf.size()) {
            p->trouble = "a record at " + std::to_string(off) + " of " + std::to_string(buf.size());
            return;
        }
        struct bpf_hdr h;
        std::memcpy(&h, buf.data() + off, sizeof h);
        if (h.bh_hdrlen != hdrlen || h.bh_caplen != h.bh_datalen || off + h.bh_hdrlen + h.bh_caplen > buf.size()) {
            p->trouble = "a broken record at " + std::to_string(off);
            return;
        }
        for (uint32_t i = SIZEOF_BPF_HDR; i < h.bh_hdrlen; i++)
            if (buf[off + i] != 0) {
                p->trouble = "padding not zero";
                return;
            }
        p->frames[Bytes(buf.begin() + static_cast<long>(off + h.bh_hdrlen),
                        buf.begin() + static_cast<long>(off + h.bh_hdrlen + h.bh_caplen))]++;
        p->records++;
        off += BPF_WORDALIGN(h.bh_hdrlen + h.bh_caplen);
    }
}

TEST(BpfCapture, ReceiveThreadsCaptureIntoOneDescriptorWhileTheStackReads)
{
    run({"-t", "4"}, [] {
        fake_if *fif = nullptr;
        struct bpf_d *d = nullptr;
        std::vector<korvan_test::fake_source *> srcs;
        std::vector<Bytes> sent;
        in_stack([&] {
            fif = fake_if_attach("fake0", kOurMac);
            struct bpf_if *bp = tap_of(fif->ifp(), DLT_EN10MB);
            ASSERT_NE(bp, nullptr);
            // Room for a few records: rotations and drops both happen.
            d = listen_on(bp, 1024);
            for (uint8_t i = 0; i < 3; i++) {
                Bytes f = frame(kOurMac, kPeerMac, 0x88b5, 40 + 13 * i);
                f[20] = i;
                sent.push_back(f);
                // Each source's receive work taps its frame, as a multi-queue driver taps on
                // each of its receive threads (the interface's own counters stay out of it).
                auto *src = korvan_test::fake_if_add_source(fif, f, 0);
                src->work = [f](fake_if *on) {
                    for (int n = 0; n < kPerRun; n++) {
                        struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(f.data())),
                                                  static_cast<int>(f.size()), 0, on->ifp(), nullptr);
                        if (m == nullptr)
                            continue;
                        bpf_callout(BPF_TAP_MBUF, &on->ifp()->if_bpf, m);
                        m_freem(m);
                    }
                };
                srcs.push_back(src);
            }
        });
        parsed got;
        for (int round = 0; round < 60; round++) {
            for (auto *s : srcs)
                s->kick();
            in_stack([&] { parse_into(take(d), 18, &got); });
        }
        // Counted with the receive threads parked, so that no run is under way, then the
        // sources go.
        uint64_t runs = 0;
        in_stack([&] {
            quiesce_all();
            for (auto *s : srcs)
                runs += __atomic_load_n(&s->runs, __ATOMIC_RELAXED);
            for (auto *s : srcs)
                korvan_test::fake_if_remove_source(s);
            unquiesce_all();
        });
        in_stack([&] {
            parse_into(take(d), 18, &got);
            parse_into(take(d), 18, &got);
            EXPECT_EQ(got.trouble, "");
            for (const auto &f : got.frames)
                EXPECT_NE(std::find(sent.begin(), sent.end(), f.first), sent.end()) << "a frame nobody sent";
            uint64_t injected = runs * kPerRun;
            EXPECT_GT(injected, 0u);
            EXPECT_EQ(d->bd_rcount, injected) << "every frame passed the tap";
            EXPECT_EQ(d->bd_ccount, injected) << "no filter: every frame captured";
            EXPECT_EQ(got.records + d->bd_dcount, d->bd_ccount) << "each capture read or dropped";
            EXPECT_GT(got.records, 0u);
            forget(d);
            fake_if_detach(fif);
        });
    });
}

// A tap with a 4-byte family word as its link header: records carry a 20-byte capture header
// so that the network header is aligned; frames tapped with a family or an Ethernet type get
// their prepended header; frames the host sends are kept only with see-sent.
TEST(BpfCapture, PrependedHeadersAndSeeSent)
{
    run({}, [] {
        in_stack([&] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct ifnet *ifp = fif->ifp();
            void *slot = nullptr;
            struct bpf_if *null_tap = bpfattach2(ifp, DLT_NULL, 4, &slot);
            EXPECT_EQ(null_tap->bif_hdrlen, 20u);
            struct bpf_d *d = listen_on(null_tap, 4096);
            EXPECT_EQ(slot, null_tap) << "a listener publishes the tap";
            struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
            const uint8_t ip[] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
            std::memcpy(mtod(m, void *), ip, sizeof ip);
            m->m_len = m->m_pkthdr.len = sizeof ip;
            m->m_pkthdr.rcvif = ifp;
            bpf_callout(BPF_TAP_AF, &slot, 2, m);
            bpf_callout(BPF_TAP_ETHER, &slot, 0x0800, m);
            m->m_pkthdr.rcvif = nullptr;   // the host's own
            d->bd_seesent = 0;
            bpf_callout(BPF_TAP_AF, &slot, 24, m);
            d->bd_seesent = 1;
            bpf_callout(BPF_TAP_DATA, &slot, const_cast<uint8_t *>(ip), 4u, m);
            Bytes buf = take(d);
            std::vector<Bytes> recs;
            for (size_t off = 0; off < buf.size();) {
                struct bpf_hdr h;
                std::memcpy(&h, buf.data() + off, sizeof h);
                EXPECT_EQ(h.bh_hdrlen, 20u);
                recs.emplace_back(buf.begin() + static_cast<long>(off + h.bh_hdrlen),
                                  buf.begin() + static_cast<long>(off + h.bh_hdrlen + h.bh_caplen));
                off += BPF_WORDALIGN(h.bh_hdrlen + h.bh_caplen);
            }
            ASSERT_EQ(recs.size(), 3u) << "see-sent off skipped one";
            EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), (Bytes{2, 0, 0, 0})) << "family, host order";
            EXPECT_EQ(Bytes(recs[0].begin() + 4, recs[0].end()), Bytes(ip, ip + sizeof ip));
            EXPECT_EQ(recs[1].size(), 14u + sizeof ip);
            EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}));
            EXPECT_EQ(Bytes(recs[2].begin(), recs[2].begin() + 4), Bytes(ip, ip + 4)) << "data in front";
            EXPECT_EQ(d->bd_rcount, 3u);
            forget(d);
            EXPECT_EQ(slot, nullptr) << "no listener: no tap published";
            m_freem(m);
            fake_if_detach(fif);   // both taps go with it
            EXPECT_EQ(tap_of(ifp, DLT_NULL), nullptr);
        });
    });
}

// The interface goes while a descriptor listens: the descriptor loses its tap (a reader then
// gets ENXIO) and captures nothing more; nothing is touched after the interface is freed.
TEST(BpfCapture, InterfaceDetachLeavesTheDescriptorUnbound)
{
    run({}, [] {
        in_stack([&] {
            fake_if *fif = fake_if_attach("fake0", kOurMac);
            struct bpf_d *d = listen_on(tap_of(fif->ifp(), DLT_EN10MB), 4096);
            fif->inject(frame(kOurMac, kPeerMac, 0x88b5, 40));
            EXPECT_EQ(d->bd_ccount, 1u);
            fake_if_detach(fif);
            EXPECT_EQ(d->bd_bif, nullptr);
            parsed got;
            parse_into(take(d), 18, &got);
            EXPECT_EQ(got.records, 1u) << "what was captured stays readable";
            forget(d);
        });
    });
}

}  // namespace
